// Installing device halftones: components from the default order, tile
// caches, colorant names, effective transfer and screen phases.
#include "base/color/ht_install.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/color/cmap_procs.h"
#include "base/color/ht_cache.h"
#include "base/color/transfer_map.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/state/gstate.h"
#include "base/state/imager_state.h"
#include "base/state/state_color.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using testing::env_fixture;

// Exercises halftone installation end to end against small RGB and CMYK devices with one bit per
// component. The helpers build threshold orders in the test memory, and the fixture owns a
// graphics state that each install writes into. One test follows order bitmaps by pointer, to tell
// a moved order from a copied one. The others check colorant names, and how a client halftone, its
// transfer maps and the screen phases are read back from the state.
kx_device device_of(int comps) {
    kx_device d = kx_make_prototype(
        sizeof(kx_device), "ht", 10, 10, 72, 72,
        kx_make_color_info(comps, comps, comps == 4 ? kx_cinfo_polarity_subtractive : kx_cinfo_polarity_additive,
                           comps, comps == 4 ? 3 : kx_cinfo_no_gray_index, 1, 1, 2, 2, "t"),
        {.get_color_mapping_procs = comps == 4 ? kx_default_DevCMYK_get_color_mapping_procs
                                               : kx_default_DevRGB_get_color_mapping_procs,
         .get_color_comp_index = comps == 4 ? kx_default_DevCMYK_get_color_comp_index
                                            : kx_default_DevRGB_get_color_comp_index});
    kx_device_fill_in_procs(&d);
    return d;
}

// Returns void because the ASSERT macros need that. A failed one leaves only this helper, and the
// calling test goes on.
void threshold_order(kx_ht_order* o, std::uint32_t w, std::uint32_t h, kq_memory_t* mem) {
    ASSERT_EQ(kx_ht_alloc_threshold_order(o, w, h, 256, mem), 0);
    std::vector<std::uint8_t> t(w * h);
    // The product is reduced before 1 is added, so thresholds run from 1 to 250 and none is 0. A 2
    // x 2 order gets 1, 8, 15, 22, and a 4 x 4 order ends at 106.
    for (std::uint32_t i = 0; i < w * h; ++i) t[i] = static_cast<std::uint8_t>(1 + i * 7 % 250);
    ASSERT_EQ(kx_ht_construct_threshold_order(o, t.data()), 0);
}

class HalftoneInstall : public env_fixture {
protected:
    void SetUp() override {
        pgs = kq_state_alloc(env.mem());
        ASSERT_NE(pgs, nullptr);
    }
    void TearDown() override {
        // TearDown also runs when SetUp failed its assertion, so pgs may be null. The state goes
        // before the base class teardown because it was allocated from env.mem().
        if (pgs) kq_state_free_chain(pgs);
        env_fixture::TearDown();
    }
    // A halftone with a 4 x 4 default and a 2 x 2 order for component 0.
    void make_halftone(kx_device_halftone* h, kx_ht_order_component* comps) {
        std::memset(static_cast<void*>(h), 0, sizeof *h);
        threshold_order(&h->order, 4, 4, env.mem());
        threshold_order(&comps[0].corder, 2, 2, env.mem());
        comps[0].comp_number = 0;
        // The array stays the caller's and has to outlive h; the tests keep it on the stack.
        h->components = comps;
        h->num_comp = 1;
        h->num_dev_comp = 3;
    }
    kq_state* pgs = nullptr;
};

TEST_F(HalftoneInstall, MissingComponentsComeFromTheDefaultMovedOnceThenCopied) {
    kx_device_halftone h;
    kx_ht_order_component own[1]{};
    make_halftone(&h, own);
    const void* default_bits = h.order.bit_data;
    const void* cyan_bits = own[0].corder.bit_data;
    ASSERT_EQ(kx_imager_dev_ht_install(pgs, &h, kq_ht_type_multiple), 0);
    const kx_device_halftone* d = pgs->device_halftone;
    ASSERT_NE(d, nullptr);
    // One order was supplied for component 0, so the other two components have to be filled from
    // the default.
    ASSERT_EQ(d->num_comp, 3u);
    EXPECT_EQ(d->components[0].corder.bit_data, cyan_bits);
    EXPECT_EQ(d->components[1].corder.bit_data, default_bits);   // moved
    EXPECT_NE(d->components[2].corder.bit_data, default_bits);   // copied
    // The orders were built with 256 levels of four bytes each, so this compares the whole level
    // table of the copy.
    EXPECT_EQ(std::memcmp(d->components[2].corder.levels, d->components[1].corder.levels, 256 * 4), 0);
    for (std::uint32_t j = 0; j < 3; ++j) {
        EXPECT_EQ(d->components[j].comp_number, static_cast<int>(j));
        EXPECT_NE(d->components[j].corder.cache, nullptr) << j;
    }
    // The least common multiple of the 4 x 4 and 2 x 2 orders is 4 in both directions.
    EXPECT_EQ(d->lcm_width, 4u);
    EXPECT_EQ(d->lcm_height, 4u);
    EXPECT_EQ(d->type, kq_ht_type_multiple);
    // The installed halftone gave up what was moved.
    EXPECT_EQ(h.order.bit_data, nullptr);
    EXPECT_EQ(own[0].corder.bit_data, nullptr);
    // A binary colour of component 2 finds its tile through the state.
    kx_device_color dc{};
    color_set_binary_halftone_component(&dc, d, 0, 1, 100, 2);
    EXPECT_EQ(kx_dc_ht_binary_load_cache(&dc), 0);
    // Installing again into a record held once reuses it.
    kx_device_halftone* record = pgs->device_halftone;
    kx_device_halftone h2;
    kx_ht_order_component own2[1]{};
    make_halftone(&h2, own2);
    ASSERT_EQ(kx_imager_dev_ht_install(pgs, &h2, kq_ht_type_multiple), 0);
    EXPECT_EQ(pgs->device_halftone, record);
    kx_device_halftone_release(&h2, env.mem());
    kx_device_halftone_release(&h, env.mem());
}

TEST(HalftoneNames, ColorantNumbers) {
    kx_device cmyk = device_of(4);
    struct Case {
        const char* name;
        int type;
        int want;
    };
    // On this device black is component 3, so "Gray" under type 2 must give 3. The -1 rows use
    // types 1, 4 and 6 to show that the additive names are not accepted there.
    const Case cases[] = {
        {"Black", 1, 3},   {"Default", 1, 64}, {"Red", 2, 0},     {"Green", 7, 1},
        {"Gray", 2, 3},    {"Red", 1, -1},     {"Red", 6, -1},    {"Blue", 4, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kq_color_name_component_number(&cmyk, c.name, static_cast<int>(std::strlen(c.name)), c.type), c.want)
            << c.name << " " << c.type;
}

TEST_F(HalftoneInstall, ClientHalftoneTransferAndPhase) {
    kx_device rgb = device_of(3);
    // The device lives on the stack. Starting its count at two with no memory keeps a single
    // release from bringing it to zero.
    rc_init(&rgb, nullptr, 2);
    kx_device* saved = pgs->device;
    pgs->device = &rgb;
    kx_device_halftone* h = kq_alloc_struct_object<kx_device_halftone>(env.mem(), &st_device_halftone, "test");
    std::memset(static_cast<void*>(h), 0, sizeof *h);
    rc_init(h, env.mem(), 1);
    threshold_order(&h->order, 4, 4, env.mem());
    h->order.transfer = kx_transfer_map_new_identity(env.mem(), "test");
    kq_halftone client{};
    client.type = kq_ht_type_threshold;
    // Makes the current colour a set one, so that finding it unset below shows that the install
    // discarded it.
    set_nonclient_dev_color(pgs->color[0].device_color, 1);
    ASSERT_EQ(kx_ht_install(pgs, &client, h), 0);
    // Only the record is freed here; its order and transfer map now serve the state.
    kq_free_object(env.mem(), h, "test");
    EXPECT_EQ(pgs->halftone->type, kq_ht_type_threshold);
    EXPECT_FALSE(color_is_set(pgs->color[0].device_color));
    EXPECT_EQ(kq_currentscreenlevels(pgs), 256);
    kq_halftone out{};
    EXPECT_EQ(kq_currenthalftone(pgs, &out), 0);
    EXPECT_EQ(out.type, kq_ht_type_threshold);
    // Each component's order transfer becomes its effective map.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(pgs->effective_transfer[i], pgs->device_halftone->components[i].corder.transfer) << i;
    // Index 5 lies beyond the three device components, so the map falls back to the state's gray
    // transfer.
    EXPECT_EQ(pgs->effective_transfer[5], pgs->transfer.gray.map);
    // Screen phases.
    EXPECT_EQ(kq_setscreenphase(pgs, 3, 5, -1), 0);
    kq_int_point p;
    EXPECT_EQ(kq_currentscreenphase(pgs, &p, 1), 0);
    EXPECT_EQ(p.x, 3);
    EXPECT_EQ(p.y, 5);
    // A select of -1 above set every phase at once, but reading needs one definite index, so -1 is
    // refused there, as 2 is when setting.
    EXPECT_EQ(kq_setscreenphase(pgs, 0, 0, 2), kq_error_rangecheck);
    EXPECT_EQ(kq_currentscreenphase(pgs, &p, -1), kq_error_rangecheck);
    // Puts the original device back before rgb goes out of scope and the fixture frees the state.
    pgs->device = saved;
}

}  // namespace
}  // namespace corvane
