// Tests of forwarding devices (counted targets, fallbacks without a target,
// page counts, parameter results, colour mapping down a chain) and of the
// null devices.
#include "base/device/forward_device.h"

#include <gtest/gtest.h>

#include "base/color/cmap_procs.h"
#include "base/core/errors.h"
#include "base/device/compositor.h"
#include "base/device/device_mgmt.h"
#include "base/device/null_device.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using testing::env_fixture;

// A target whose procedures record what reached them.
struct probe_device : kx_device {
    // The counters lie beyond the kx_device part, so the prototype has to give
    // sizeof(probe_device) for a copy to include them.
    int fills;
    int closes_on_put;   // put_params closes the device (a size change)
    int gray_maps;
};

// The cast holds only if the forwarder passes its target as dev and not itself, so the counter
// shows which device was reached as well as that a call came through.
int probe_fill(kx_device* dev, int, int, int, int, kx_color_index) {
    ++static_cast<probe_device*>(dev)->fills;
    return 0;
}
int probe_output_page(kx_device* dev, int copies, int) {
    dev->PageCount += copies;
    return 0;
}
// Ignores the parameter list, which lets the tests pass null for it.
int probe_put_params(kx_device* dev, kq_param_list*) {
    if (static_cast<probe_device*>(dev)->closes_on_put) dev->is_open = 0;
    return 0;
}
void probe_map_gray(kx_device* dev, frac gray, frac out[]) {
    ++static_cast<probe_device*>(dev)->gray_maps;
    out[0] = static_cast<frac>(frac_1 - gray);   // recognisably not the identity
}
// The RGB and CMYK entries are left null on purpose of the identity check: a forwarder has to cope
// with a table that lacks them.
const kx_cm_color_map_procs probe_cmap = {probe_map_gray, nullptr, nullptr};
const kx_cm_color_map_procs* probe_get_cmap(const kx_device*) { return &probe_cmap; }

const kx_device_procs probe_procs = {
    .output_page = probe_output_page,           // output_page
    .fill_rectangle = probe_fill,               // fill_rectangle
    .put_params = probe_put_params,             // put_params
    .get_color_mapping_procs = probe_get_cmap,  // get_color_mapping_procs
};

// Shared by all the tests in the file, so a test sets it to 0 just before the step whose frees it
// counts.
int probes_freed = 0;
void counting_free(kq_memory_t* mem, void* obj, const char* cname) {
    ++probes_freed;
    rc_free_struct_only(mem, obj, cname);
}

class Forward : public env_fixture {
protected:
    // A counted probe allocated from the test heap (count 1, the test's).
    probe_device* new_probe() {
        // The braces zero the counters; the assignment below covers only the kx_device part.
        probe_device proto{};
        static_cast<kx_device&>(proto) = kx_make_prototype(
            sizeof(probe_device), "probe", 10, 10, 72, 72, kx_color_info_gray(8), probe_procs);
        kx_device* dev = nullptr;
        EXPECT_EQ(kq_copydevice(&dev, &proto, env.mem()), 0);
        // Slots that probe_procs does not name are null until this call, and the forwarder calls
        // straight into them.
        kx_device_fill_in_procs(dev);
        // Set by hand, since put_params reports a closed target only if it was open before.
        dev->is_open = 1;
        dev->rc.free = counting_free;
        return static_cast<probe_device*>(dev);
    }
    // A forwarding device in test storage.
    void init_forward(kx_device_forward* f) {
        kx_device proto = kx_make_prototype(sizeof(kx_device_forward), "fwd", 10, 10, 72, 72,
                                            kx_color_info_gray(8), {});
        *f = kx_device_forward{};
        // Assigns the base part alone, so target keeps the null from the line above.
        static_cast<kx_device&>(*f) = proto;
        rc_init(f, nullptr, 0);   // caller storage: nothing to free
        // Goes in before the fill-in, which writes only to empty slots and so keeps it.
        f->procs.fill_rectangle = kx_forward_fill_rectangle;
        kx_device_forward_fill_in_procs(f);
    }
};

TEST_F(Forward, TargetReferencesAreCounted) {
    probe_device* a = new_probe();
    probe_device* b = new_probe();
    kx_device_forward f;
    init_forward(&f);
    kx_device_set_target(&f, a);
    kx_device_set_target(&f, a);   // the same target twice: one reference
    // One reference is the test's and one the forwarder's; counting the repeated call again would
    // give 3.
    EXPECT_EQ(a->rc.ref_count, 2);
    EXPECT_EQ(f.finalize, kx_device_forward_finalize);
    // Takes a from 2 to 1, so that the next change of target drops the count to 0 and frees it.
    rc_decrement(static_cast<kx_device*>(a), "test");   // the forwarder holds the last one
    probes_freed = 0;
    kx_device_set_target(&f, b);   // replacing the last reference frees a
    EXPECT_EQ(probes_freed, 1);
    EXPECT_EQ(b->rc.ref_count, 2);
    kx_device_forward_finalize(&f);
    EXPECT_EQ(f.target, nullptr);
    EXPECT_EQ(b->rc.ref_count, 1);
    rc_decrement(static_cast<kx_device*>(b), "test");
}

TEST_F(Forward, PassesOnAndFollowsThePageCount) {
    probe_device* t = new_probe();
    kx_device_forward f;
    init_forward(&f);
    kx_device_set_target(&f, t);
    EXPECT_EQ(f.procs.fill_rectangle(&f, 0, 0, 1, 1, 0), 0);
    EXPECT_EQ(t->fills, 1);
    t->PageCount = 4;
    EXPECT_EQ(f.procs.output_page(&f, 2, 0), 0);
    // The target's 4 plus 2 copies. The forwarder started from 0, so adding the copies to its own
    // count would give 2 instead.
    EXPECT_EQ(f.PageCount, 6);

    // put_params: 1 when the target was open and closed on the change.
    f.cached_colors = {3, 4};
    // The probe stays open here, hence 0; the cached colours must be cleared even so.
    EXPECT_EQ(f.procs.put_params(&f, nullptr), 0);
    EXPECT_EQ(f.cached_colors.black, kx_no_color_index);
    t->closes_on_put = 1;
    EXPECT_EQ(f.procs.put_params(&f, nullptr), 1);
    // close_device closes the target and marks it closed.
    t->is_open = 1;
    // The put_params call before this left the target closed, so it is marked open again;
    // otherwise the check of is_open below would pass without any work done.
    EXPECT_EQ(kx_forward_close_device(&f), 0);
    EXPECT_EQ(t->is_open, 0);
    kx_device_forward_finalize(&f);
    rc_decrement(static_cast<kx_device*>(t), "test");
}

TEST_F(Forward, FallbacksWithoutTarget) {
    kx_device_forward f;
    init_forward(&f);
    EXPECT_EQ(f.procs.fill_rectangle(&f, 0, 0, 1, 1, 0), kq_error_Fatal);
    EXPECT_EQ(kx_forward_copy_mono(&f, nullptr, 0, 0, 0, 0, 0, 1, 1, 0, 1), kq_error_Fatal);
    EXPECT_EQ(kx_forward_copy_color(&f, nullptr, 0, 0, 0, 0, 0, 1, 1), kq_error_Fatal);
    EXPECT_EQ(kx_forward_copy_alpha(&f, nullptr, 0, 0, 0, 0, 0, 1, 1, 0, 1), kq_error_Fatal);
    const kx_color_value cv[4] = {1, 2, 3, 4};
    EXPECT_EQ(f.procs.map_rgb_color(&f, cv), kx_no_color_index);
    EXPECT_EQ(f.procs.encode_color(&f, cv), kx_no_color_index);
    // The device is itself gray, so -1 shows that the fallback does not look at the forwarder's
    // own colour model.
    EXPECT_EQ(f.procs.get_color_comp_index(&f, "Gray", 4, 0), -1);
    EXPECT_EQ(f.procs.get_color_mapping_procs(&f), &DeviceGray_procs);
    kx_color_value out[KX_DEVICE_COLOR_MAX_COMPONENTS];
    // Starts from a value other than 0, so that the zeros expected below must have been written by
    // the call.
    for (auto& v : out) v = 7;
    EXPECT_EQ(f.procs.decode_color(&f, 5, out), 0);
    for (auto v : out) EXPECT_EQ(v, 0);
    EXPECT_EQ(f.procs.fill_rectangle_hl_color(&f, nullptr, nullptr, nullptr, nullptr),
              kq_error_rangecheck);
    // The slot holds the refusing procedure and not a forwarding one, so a compositor request does
    // not reach the target.
    EXPECT_EQ(f.procs.create_compositor, kx_no_create_compositor);
    EXPECT_EQ(f.procs.get_page_device(&f), nullptr);
    kq_matrix m;
    EXPECT_EQ(kx_forward_upright_get_initial_matrix(&f, &m), 0);
    EXPECT_EQ(m.yy, 1.0f);   // y up
    f.PageCount = 0;
    EXPECT_EQ(f.procs.output_page(&f, 3, 0), 0);
    EXPECT_EQ(f.PageCount, 3);
    // Pattern queries: 6 answers whether the default path fill is in use.
    f.procs.fill_path = kx_default_fill_path;
    // The slot was set to the default just above, which makes the answer 1; query 7 has 0 as its
    // answer in the same state.
    EXPECT_EQ(f.procs.pattern_manage(&f, 0, nullptr, 6), 1);
    EXPECT_EQ(f.procs.pattern_manage(&f, 0, nullptr, 7), 0);
}

TEST_F(Forward, ColourMappingReachesTheFirstTableOfItsOwn) {
    probe_device* t = new_probe();
    kx_device_forward inner, outer;
    init_forward(&inner);
    init_forward(&outer);
    kx_device_set_target(&inner, t);
    // The target is a forwarder too, so a search that stopped after one step would find the
    // forwarding table again and not the probe's.
    kx_device_set_target(&outer, &inner);
    EXPECT_TRUE(fwd_uses_fwd_cmap_procs(&outer));
    EXPECT_TRUE(fwd_uses_fwd_cmap_procs(&inner));
    EXPECT_EQ(fwd_get_target_cmap_procs(&outer), &probe_cmap);
    const kx_cm_color_map_procs* cm = outer.procs.get_color_mapping_procs(&outer);
    frac out[4] = {};
    cm->map_gray(&outer, 1000, out);
    EXPECT_EQ(out[0], frac_1 - 1000);
    // The count is in the probe's own field, so it also proves that the mapping was called with t
    // and not with outer.
    EXPECT_EQ(t->gray_maps, 1);
    // The probe has no RGB mapping: identity.
    cm->map_rgb(&outer, nullptr, 1, 2, 3, out);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[2], 3);
    // Released from the top of the chain downwards; after both calls only the test's own reference
    // to t is left for the last line.
    kx_device_forward_finalize(&outer);
    kx_device_forward_finalize(&inner);
    rc_decrement(static_cast<kx_device*>(t), "test");
}

TEST_F(Forward, NullDevicesDrawNothing) {
    kx_device* null = nullptr;
    kx_device* page = nullptr;
    // ASSERT and not EXPECT, because the pointers are dereferenced right after and would be null
    // on failure.
    ASSERT_EQ(kq_copydevice(&null, &kq_null_device, env.mem()), 0);
    ASSERT_EQ(kq_copydevice(&page, &kq_nullpage_device, env.mem()), 0);
    EXPECT_EQ(null->width, 0);
    EXPECT_EQ(page->width, 72);
    EXPECT_EQ(page->MediaSize[1], 72.0f);
    // Checks the prototype and not the copy: the page-sized null device counts as open without an
    // open call.
    EXPECT_EQ(kq_nullpage_device.is_open, 1);
    EXPECT_EQ(null->procs.get_page_device(null), nullptr);
    EXPECT_EQ(page->procs.get_page_device(page), page);
    for (kx_device* d : {null, page}) {
        kx_device_fill_in_procs(d);
        EXPECT_EQ(d->procs.fill_rectangle(d, 0, 0, 10, 10, 1), 0);
        EXPECT_EQ(d->procs.copy_mono(d, nullptr, 0, 0, 0, 0, 0, 10, 10, 0, 1), 0);
        EXPECT_EQ(d->procs.fill_path(d, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(d->procs.stroke_path(d, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(d->procs.strip_copy_rop(d, nullptr, 0, 0, 0, nullptr, nullptr, nullptr, 0, 0,
                                          1, 1, 0, 0, 0),
                  0);
        kx_device* out = nullptr;
        // The null arguments show that the request is accepted without looking at the compositor.
        EXPECT_EQ(d->procs.create_compositor(d, &out, nullptr, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(out, d);   // compositors are absorbed
        // Room for the maximum number of components, although only the first is checked, because
        // decoding may write more than one.
        kx_color_value v[KX_DEVICE_COLOR_MAX_COMPONENTS] = {};
        EXPECT_EQ(d->procs.decode_color(d, 3, v), 0);
        // Odd 3 decodes to full intensity and even 2 to zero, the two ends of the 16-bit range.
        EXPECT_EQ(v[0], 65535);
        EXPECT_EQ(d->procs.decode_color(d, 2, v), 0);
        EXPECT_EQ(v[0], 0);
    }

    // put_params through a target: "null" stays 0 by 0, "nullpage" keeps its size.
    probe_device* t = new_probe();
    // The cast needs both null devices to be kx_device_forward records; they draw nothing
    // themselves but can still hold a target.
    kx_device_set_target(static_cast<kx_device_forward*>(null), t);
    kx_device_set_target(static_cast<kx_device_forward*>(page), t);
    // Gives the device a size other than 0, so the zeros checked below can only come from
    // put_params.
    null->width = 5;
    null->height = 5;
    EXPECT_EQ(null->procs.put_params(null, nullptr), 0);
    EXPECT_EQ(null->width, 0);
    EXPECT_EQ(null->height, 0);
    EXPECT_EQ(page->procs.put_params(page, nullptr), 0);
    EXPECT_EQ(page->width, 72);
    // Drops the only reference, so the device is freed and its clean-up releases the target.
    rc_decrement(null, "test");
    rc_decrement(page, "test");
    // The count went from 1 to 3 when both targets were set and must be back at the test's own 1;
    // a higher value would mean a reference leaked in the clean-up.
    EXPECT_EQ(t->rc.ref_count, 1);   // both references dropped when the null devices went
    rc_decrement(static_cast<kx_device*>(t), "test");
}

}  // namespace
}  // namespace corvane
