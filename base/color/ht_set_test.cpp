// Setting client halftones: threshold and two-rectangle threshold arrays,
// mask orders, multiple halftones and the piece-by-piece interface.
#include "base/color/ht_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/color/cmap_procs.h"
#include "base/color/ht_install.h"
#include "base/color/transfer_map.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/memory/heap.h"
#include "base/state/gstate.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using testing::env_fixture;

// Picks the colour model from the component count: 4 gives subtractive CMYK with black at index 3,
// 1 gives gray at index 0, and other counts get the additive RGB procs with no gray index. The
// device is returned by value, so a test keeps it in a local variable.
kx_device ht_set_device_of(int comps) {
    kx_device d = kx_make_prototype(
        sizeof(kx_device), "ht", 10, 10, 72, 72,
        kx_make_color_info(comps, comps, comps == 4 ? kx_cinfo_polarity_subtractive : kx_cinfo_polarity_additive,
                           comps, comps == 4 ? 3 : comps == 1 ? 0 : kx_cinfo_no_gray_index, 1, 1, 2, 2, "t"),
        {.get_color_mapping_procs = comps == 4   ? kx_default_DevCMYK_get_color_mapping_procs
                                    : comps == 1 ? kx_default_DevGray_get_color_mapping_procs
                                                 : kx_default_DevRGB_get_color_mapping_procs,
         .get_color_comp_index = comps == 4   ? kx_default_DevCMYK_get_color_comp_index
                                 : comps == 1 ? kx_default_DevGray_get_color_comp_index
                                              : kx_default_DevRGB_get_color_comp_index});
    kx_device_fill_in_procs(&d);
    return d;
}

// The pixel of each order bit, in turn-on order, as y * width + x.
std::vector<int> pixels_of(const kx_ht_order& o) {
    // Asks the order's own procs where each bit lies, so the same check serves threshold and mask
    // orders whatever form their bit data takes. With a width of 3, the point (2, 0) becomes 2 and
    // (0, 1) becomes 3.
    std::vector<int> out;
    for (std::uint32_t i = 0; i < o.num_bits; ++i) {
        kq_int_point p{};
        o.procs->bit_index(&o, i, &p);
        out.push_back(p.y * o.width + p.x);
    }
    return out;
}

float invert_closure(double v, const kx_transfer_map*, const void*) { return static_cast<float>(1 - v); }
// Takes its factor through data, which must point to a double that is still alive whenever the
// closure is called.
float half_closure(double v, const kx_transfer_map*, const void* data) {
    return static_cast<float>(v * *static_cast<const double*>(data));
}

// Gives each test its own graphics state. The device passed to use() is a local of the test body
// and is gone by the time TearDown runs, so the state's first device is put back before the chain
// is freed. saved stays null in a test that never calls use().
class HalftoneSet : public env_fixture {
protected:
    void SetUp() override {
        pgs = kq_state_alloc(env.mem());
        ASSERT_NE(pgs, nullptr);
    }
    void TearDown() override {
        if (pgs) {
            if (saved) pgs->device = saved;
            kq_state_free_chain(pgs);
        }
        env_fixture::TearDown();
    }
    void use(kx_device* d) {
        // Two references, one for the state and one for the test's variable, keep the count above
        // zero when the state lets go; a local device must not be freed.
        rc_init(d, nullptr, 2);
        // The pointers are swapped without touching the old device's count, so saved carries the
        // reference the state held. A second call in one test would save the local device instead
        // of the first one.
        saved = pgs->device;
        pgs->device = d;
    }
    kq_state* pgs = nullptr;
    kx_device* saved = nullptr;
};

TEST_F(HalftoneSet, ThresholdHalftoneIsCopiedAndInstalledOnEveryComponent) {
    kx_device rgb = ht_set_device_of(3);
    use(&rgb);
    const std::uint8_t t[6] = {10, 200, 0, 90, 90, 255};
    kq_halftone ht{};
    ht.type = kq_ht_type_threshold;
    ht.params.threshold = {3, 2, {invert_closure, nullptr}, {t, 6}, nullptr};
    ASSERT_EQ(kq_sethalftone(pgs, &ht), 0);
    EXPECT_EQ(ht.rc.memory, nullptr);   // the caller's record is untouched
    EXPECT_EQ(pgs->halftone->type, kq_ht_type_threshold);
    EXPECT_EQ(pgs->halftone->params.threshold.width, 3u);
    const kx_device_halftone* d = pgs->device_halftone;
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->num_comp, 3u);
    for (std::uint32_t c = 0; c < 3; ++c) {
        const kx_ht_order& o = d->components[c].corder;
        ASSERT_EQ(o.num_levels, 256u);
        // Bytes 0 and 1 turn on at level 1; ties go by position.
        EXPECT_EQ(pixels_of(o), (std::vector<int>{2, 0, 3, 4, 1, 5})) << c;
        // levels[i]: the pixels whose byte is at most i.
        const std::uint32_t want[][2] = {{0, 0}, {1, 1}, {9, 1}, {10, 2}, {89, 2}, {90, 4}, {200, 5}, {255, 6}};
        for (const auto& w : want) EXPECT_EQ(o.levels[w[0]], w[1]) << c << " level " << w[0];
        // The closure is the transfer of every component.
        ASSERT_NE(o.transfer, nullptr);
        // Index 0 holds the closure's value for input 0 and index 255 its value for input 1, so 1
        // - v swaps the two ends.
        EXPECT_EQ(o.transfer->values[0], frac_1);
        EXPECT_EQ(o.transfer->values[255], 0);
        EXPECT_EQ(pgs->effective_transfer[c], o.transfer);
    }
    EXPECT_EQ(d->lcm_width, 3u);
    EXPECT_EQ(d->lcm_height, 2u);
    // A short threshold array is refused and the installed halftone stays.
    ht.params.threshold.thresholds.size = 5;
    // A 3 x 2 tile needs 6 bytes and the array now claims 5. The pointer check that follows shows
    // that the same record is still in force.
    EXPECT_EQ(kq_sethalftone(pgs, &ht), kq_error_rangecheck);
    EXPECT_EQ(pgs->device_halftone, d);
    EXPECT_EQ(d->components[0].corder.width, 3u);
}

// Puts a small halftone in place, then tries to replace it with a larger one under a growing
// memory limit. Until the call succeeds, the old 2 x 2 halftone must still be there.
TEST_F(HalftoneSet, FailedInstallationsLeaveTheStateAsItWasAndLeakNothing) {
    kx_device rgb = ht_set_device_of(3);
    use(&rgb);
    const std::uint8_t a[4] = {1, 2, 3, 4};
    kq_halftone first{};
    first.type = kq_ht_type_threshold;
    first.params.threshold = {2, 2, {}, {a, 4}, nullptr};
    ASSERT_EQ(kq_sethalftone(pgs, &first), 0);
    std::vector<std::uint8_t> b(36);
    // The largest value is 35 * 7 = 245, so no byte wraps and the 36 thresholds are distinct.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7);
    kq_halftone second{};
    second.type = kq_ht_type_multiple;
    kq_halftone_component comps[2]{};
    comps[0].comp_number = 64;
    comps[0].type = kq_ht_type_threshold;
    comps[0].params.threshold = {6, 6, {invert_closure, nullptr}, {b.data(), 36}, nullptr};
    comps[1].comp_number = 1;
    comps[1].type = kq_ht_type_threshold;
    comps[1].params.threshold = {3, 3, {}, {b.data(), 9}, nullptr};
    second.params.multiple = {comps, 2};
    // Allow a little more memory each time until the installation succeeds:
    // every failure point in between must give vmerror and change nothing.
    kq_malloc_memory_t* heap = env.heap_record();
    int failures = 0, code = -1;
    for (std::int64_t extra = 0; extra < (std::int64_t{16} << 20) && code < 0; extra += 8192) {
        // The limit is set from what is in use at that moment, so extra is the room this one
        // attempt has. It grows by 8192 bytes a round and stays below 16 MiB.
        heap->limit = heap->used + extra;
        code = kq_sethalftone(pgs, &second);
        // Lifted before the checks, so that only the call under test runs short of memory.
        heap->limit = INT64_MAX;
        if (code < 0) {
            ++failures;
            ASSERT_EQ(code, kq_error_vmerror) << extra;
            const kx_device_halftone* d = pgs->device_halftone;
            ASSERT_EQ(d->num_comp, 3u);
            for (int c = 0; c < 3; ++c) {
                // Width 2, and all 4 pixels on at level 4 for the bytes 1 to 4, are the marks of
                // the first halftone; the second one has widths 6 and 3.
                ASSERT_EQ(d->components[c].corder.width, 2u) << extra;
                ASSERT_EQ(d->components[c].corder.levels[4], 4u) << extra;
            }
            ASSERT_EQ(pgs->halftone->params.threshold.width, 2u);
        }
    }
    ASSERT_EQ(code, 0);
    // More than three failures means the call still ran out at 24576 extra bytes, so the loop met
    // the shortage at several limits and not just at zero.
    EXPECT_GT(failures, 3);
    const kx_device_halftone* d = pgs->device_halftone;
    EXPECT_EQ(d->components[0].corder.width, 6u);
    EXPECT_EQ(d->components[1].corder.width, 3u);
    EXPECT_EQ(d->components[2].corder.width, 6u);
}

TEST_F(HalftoneSet, ThresholdTwoTilesBothRectanglesAndShiftsWideSamples) {
    kx_device gray = ht_set_device_of(1);
    use(&gray);
    // bytes is what the client passes and values is the tile expected from it. In the cases below
    // levels is the largest tile sample plus one: samples up to 9 give 10, and the all-zero tile,
    // counted as ones, gives 2. The tile covers both rectangles, so 1 x 2 and 1 x 4 make 6 pixels
    // as 3 x 2.
    struct Case {
        const char* what;
        std::uint32_t w, h, w2, h2;
        int bps;
        std::vector<std::uint8_t> bytes;
        std::uint32_t width, height, shift, levels;
        std::vector<std::uint32_t> values;   // tile samples, row by row
    };
    const Case cases[] = {
        // 2 x 2 then 1 x 1: one row of 5, the next copy moved by 2.
        {"two rectangles", 2, 2, 1, 1, 1, {5, 6, 7, 8, 9}, 5, 1, 2, 10, {5, 6, 7, 8, 9}},
        // 16-bit samples that are multiples of 256, one of them odd: shifted by 8.
        {"16-bit", 2, 1, 0, 0, 2, {0x02, 0x00, 0x03, 0x00}, 2, 1, 0, 4, {2, 3}},
        // Only zeros: two levels, every pixel on at level 1.
        {"zeros", 3, 1, 0, 0, 1, {0, 0, 0}, 3, 1, 0, 2, {1, 1, 1}},
        // Columns of 2 and 4 rows (d = 2): each row of 3 takes a row of the
        // first rectangle, then two of the second.
        {"interleaved", 1, 2, 1, 4, 1, {1, 2, 10, 20, 30, 40}, 3, 2, 2, 41, {1, 30, 10, 2, 40, 20}},
    };
    for (const Case& c : cases) {
        kq_halftone ht{};
        ht.type = kq_ht_type_threshold2;
        ht.params.threshold2 = {c.w, c.h, {}, c.w2, c.h2, c.bps,
                                {c.bytes.data(), static_cast<std::uint32_t>(c.bytes.size())}};
        // Preparation fills this local record, which the test owns and releases at the end of the
        // round.
        kx_device_halftone dht{};
        ASSERT_EQ(kq_sethalftone_prepare(pgs, &ht, &dht), 0) << c.what;
        const kx_ht_order& o = dht.order;
        EXPECT_EQ(o.width, c.width) << c.what;
        EXPECT_EQ(o.height, c.height) << c.what;
        EXPECT_EQ(o.shift, c.shift) << c.what;
        EXPECT_EQ(o.num_levels, c.levels) << c.what;
        EXPECT_EQ(o.transfer, nullptr) << c.what;
        // Each pixel turns on at its sample's level.
        const std::vector<int> px = pixels_of(o);
        for (std::uint32_t lv = 1; lv < c.levels; ++lv) {
            std::uint32_t want = 0;
            for (std::uint32_t v : c.values) want += v <= lv;
            EXPECT_EQ(o.levels[lv], want) << c.what << " level " << lv;
            // The count alone would not show which pixels are on. Each of the first levels[lv]
            // pixels must have a sample of at most lv, and there are exactly that many such
            // samples, so the set is right.
            for (std::uint32_t i = 0; i < o.levels[lv]; ++i)
                EXPECT_LE(c.values[static_cast<std::size_t>(px[i])], lv) << c.what;
        }
        kx_device_halftone_release(&dht, env.mem());
    }
    kq_halftone bad{};
    bad.type = kq_ht_type_threshold2;
    bad.params.threshold2 = {2, 1, {}, 0, 0, 3, {nullptr, 0}};
    kx_device_halftone dht{};
    EXPECT_EQ(kq_sethalftone_prepare(pgs, &bad, &dht), kq_error_rangecheck);
}

TEST_F(HalftoneSet, MaskOrdersTurnOnTheDifferingPixels) {
    // Three 3 x 2 masks: none, pixel (1,0), then (1,0), (0,1) and (2,1).
    const std::uint8_t masks[6] = {0x00, 0x00, 0x40, 0x00, 0x40, 0xa0};
    // A row takes one byte with the leftmost pixel in the top bit, and a mask takes two rows. In
    // the second mask 0x40 is x = 1 of row 0; the third adds 0xa0, which is x = 0 and x = 2 of row
    // 1.
    kq_client_order_params p{3, 2, 3, &mask_order_procs, masks, {}};
    kx_ht_order o{};
    ASSERT_EQ(create_mask_order(&o, pgs, &p, env.mem()), 0);
    EXPECT_EQ(o.num_levels, 3u);
    // Only pixels that change between masks get a bit, 3 of the tile's 6 here. They stand at 0 * 3
    // + 1, 1 * 3 + 0 and 1 * 3 + 2, which are 1, 3 and 5.
    EXPECT_EQ(o.num_bits, 3u);
    EXPECT_EQ(o.levels[0], 0u);
    EXPECT_EQ(o.levels[1], 1u);
    EXPECT_EQ(o.levels[2], 3u);
    EXPECT_EQ(pixels_of(o), (std::vector<int>{1, 3, 5}));
    kx_ht_order_release(&o, env.mem(), true);
}

// Runs lists of component numbers through preparation and installs those that succeed. One entry
// numbered 64 is needed; with none or two the call gives rangecheck.
TEST_F(HalftoneSet, MultipleHalftonesNeedOneDefault) {
    kx_device cmyk = ht_set_device_of(4);
    use(&cmyk);
    const std::uint8_t t[4] = {1, 2, 3, 4};
    auto comp = [&](int number) {
        kq_halftone_component c{};
        c.comp_number = number;
        c.type = kq_ht_type_threshold;
        c.params.threshold = {2, 2, {}, {t, 4}, nullptr};
        return c;
    };
    struct Case {
        const char* what;
        std::vector<int> numbers;
        int code;
        std::uint32_t components;
    };
    const Case cases[] = {
        {"Default only", {64}, 0, 0},
        {"three without Default", {0, 1, 2}, kq_error_rangecheck, 0},
        {"two Defaults", {64, 1, 64}, kq_error_rangecheck, 0},
        {"Default last", {1, 3, 64}, 0, 3},
    };
    for (const Case& c : cases) {
        std::vector<kq_halftone_component> comps;
        for (int n : c.numbers) comps.push_back(comp(n));
        kq_halftone ht{};
        ht.type = kq_ht_type_multiple;
        ht.params.multiple = {comps.data(), static_cast<std::uint32_t>(comps.size())};
        kx_device_halftone dht{};
        ASSERT_EQ(kq_sethalftone_prepare(pgs, &ht, &dht), c.code) << c.what;
        EXPECT_EQ(dht.num_comp, c.components) << c.what;
        if (c.code == 0 && c.components) {
            EXPECT_EQ(dht.components[0].comp_number, 64);   // Default first
            EXPECT_EQ(dht.components[1].comp_number, 1);
            EXPECT_EQ(dht.components[2].comp_number, 3);
            // The record's own order shares the Default's bit data instead of holding a second
            // copy, so the two must not be freed separately.
            EXPECT_EQ(dht.order.bit_data, dht.components[0].corder.bit_data);
        }
        kx_device_halftone_release(&dht, env.mem());
        if (c.code == 0) { ASSERT_EQ(kq_sethalftone(pgs, &ht), 0) << c.what; }
    }
    // The last one installed: components 1 and 3 their own, 0 and 2 from the default.
    const kx_device_halftone* d = pgs->device_halftone;
    // Preparation gave three entries; installation widens them to one for each of the device's
    // four components.
    ASSERT_EQ(d->num_comp, 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(d->components[i].corder.width, 2u) << i;
    // An empty multiple halftone prepares to nothing.
    kq_halftone empty{};
    empty.type = kq_ht_type_multiple;
    kx_device_halftone dht{};
    EXPECT_EQ(kq_sethalftone_prepare(pgs, &empty, &dht), 0);
    EXPECT_EQ(dht.order.bit_data, nullptr);
    kq_halftone none{};
    EXPECT_EQ(kq_sethalftone(pgs, &none), kq_error_rangecheck);
    none.type = 9;
    EXPECT_EQ(kq_sethalftone(pgs, &none), kq_error_rangecheck);
}

// Walks through the piece-by-piece interface: build a record with empty slots, fill each slot
// once, install it and release it.
TEST_F(HalftoneSet, BuiltHalftonesSetEachComponentOnceAndInstall) {
    kx_device rgb = ht_set_device_of(3);
    use(&rgb);
    kq_halftone* pht = nullptr;
    EXPECT_EQ(kq_ht_build(&pht, 0, env.mem()), kq_error_rangecheck);
    ASSERT_EQ(kq_ht_build(&pht, 2, env.mem()), 0);
    EXPECT_EQ(pht->type, kq_ht_type_multiple);
    EXPECT_EQ(pht->params.multiple.components[1].comp_number, 1);
    const std::uint8_t t0[4] = {10, 20, 30, 40};
    const std::uint8_t t1[9] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
    const kq_ht_bytes b0{t0, 4}, b1{t1, 9};
    const double half = 0.5;
    EXPECT_EQ(kq_ht_set_threshold_comp(pht, 2, 2, 2, &b0, nullptr, nullptr), kq_error_rangecheck);
    EXPECT_EQ(kq_ht_set_threshold_comp(pht, -1, 2, 2, &b0, nullptr, nullptr), kq_error_rangecheck);
    ASSERT_EQ(kq_ht_set_threshold_comp(pht, 0, 2, 2, &b0, nullptr, nullptr), 0);
    // A slot can be filled once; the second call on slot 0 gives invalidaccess even though its
    // arguments are the same.
    EXPECT_EQ(kq_ht_set_threshold_comp(pht, 0, 2, 2, &b0, nullptr, nullptr), kq_error_invalidaccess);
    // A mask component cannot go through kq_ht_install.
    kq_halftone* masked = nullptr;
    ASSERT_EQ(kq_ht_build(&masked, 1, env.mem()), 0);
    const std::uint8_t masks[2] = {0x00, 0x80};
    ASSERT_EQ(kq_ht_set_mask_comp(masked, 0, 1, 1, 2, masks, nullptr, nullptr), 0);
    EXPECT_EQ(masked->params.multiple.components[0].params.client_order.procs, &mask_order_procs);
    EXPECT_EQ(kq_ht_install(pgs, masked), kq_error_unregistered);
    kq_ht_release(masked);
    ASSERT_EQ(kq_ht_set_threshold_comp(pht, 1, 3, 3, &b1, half_closure, &half), 0);
    // This reference and the release after it cancel out, which leaves the test with the one it
    // needs for the install and gives up in the last line.
    kq_ht_reference(pht);
    EXPECT_EQ(pht->rc.ref_count, 2);
    kq_ht_release(pht);
    ASSERT_EQ(kq_ht_install(pgs, pht), 0);
    const kx_device_halftone* d = pgs->device_halftone;
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->num_comp, 3u);
    EXPECT_EQ(d->components[0].corder.width, 2u);
    EXPECT_EQ(d->components[1].corder.width, 3u);
    EXPECT_EQ(d->components[2].corder.width, 2u);   // from the default
    // Maps sampled from the closures: identity, and half through the data.
    const kx_transfer_map* m0 = d->components[0].corder.transfer;
    const kx_transfer_map* m1 = d->components[1].corder.transfer;
    ASSERT_NE(m0, nullptr);
    ASSERT_NE(m1, nullptr);
    EXPECT_EQ(m0->values[255], frac_1);
    EXPECT_EQ(m0->values[0], 0);
    // At the last index the input is 1, and 0.5 * 1 gives frac_1 / 2; component 0 was set with a
    // null closure, which stands for the identity.
    EXPECT_EQ(m1->values[255], frac_1 / 2);
    EXPECT_EQ(m1->proc, kq_mapped_transfer);
    EXPECT_NE(d->components[1].corder.cache, nullptr);
    kq_ht_release(pht);
}

float nan_closure(double, const kx_transfer_map*, const void*) { return std::nanf(""); }
// Gives minus infinity below one half and plus infinity from there on, so one map tries both ends
// of the clamp.
float infinite_closure(double v, const kx_transfer_map*, const void*) {
    return v < 0.5 ? -HUGE_VALF : HUGE_VALF;
}

// Closures that give no number, or infinities, sample to the ends of the
// map in both ways of installing a halftone.
TEST_F(HalftoneSet, TransferClosuresThatAreNotFiniteSampleToTheEnds) {
    kx_device gray = ht_set_device_of(1);
    use(&gray);
    const std::uint8_t t[4] = {10, 20, 30, 40};
    const kq_ht_bytes bytes{t, 4};
    for (const kq_mapping_closure_proc closure : {nan_closure, infinite_closure}) {
        // A NaN counts as 0 at both ends, while the infinities are clamped: minus infinity to 0
        // and plus infinity to frac_1.
        const frac want_low = 0, want_high = closure == nan_closure ? 0 : frac_1;
        kq_halftone ht{};
        ht.type = kq_ht_type_threshold;
        ht.params.threshold = {2, 2, {closure, nullptr}, {t, 4}, nullptr};
        ASSERT_EQ(kq_sethalftone(pgs, &ht), 0);
        // The installed record may keep its map in a component or, with no component list, in its
        // own order; the test takes whichever is there.
        const kx_transfer_map* m = pgs->device_halftone->components
                                       ? pgs->device_halftone->components[0].corder.transfer
                                       : pgs->device_halftone->order.transfer;
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->values[0], want_low);
        EXPECT_EQ(m->values[255], want_high);

        kq_halftone* pht = nullptr;
        ASSERT_EQ(kq_ht_build(&pht, 1, env.mem()), 0);
        ASSERT_EQ(kq_ht_set_threshold_comp(pht, 0, 2, 2, &bytes, closure, nullptr), 0);
        ASSERT_EQ(kq_ht_install(pgs, pht), 0);
        m = pgs->device_halftone->components[0].corder.transfer;
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->values[0], want_low);
        EXPECT_EQ(m->values[255], want_high);
        kq_ht_release(pht);
    }
}

// A state copied over the only holder of its device halftone gives that
// halftone up whole: its orders, maps and tile caches with the record.
TEST_F(HalftoneSet, ACopiedStateFreesTheHalftoneItWasTheLastToHold) {
    kx_device gray = ht_set_device_of(1);
    use(&gray);
    const std::uint8_t t[4] = {10, 20, 30, 40};
    kq_halftone ht{};
    ht.type = kq_ht_type_threshold;
    ht.params.threshold = {2, 2, {invert_closure, nullptr}, {t, 4}, nullptr};
    const struct {
        const char* name;
        int (*copy)(kq_state*, kq_state*);
    } copies[] = {{"setgstate", kq_setgstate}, {"copygstate", kq_copygstate}, {"currentgstate", kq_currentgstate}};
    for (const auto& c : copies) {
        SCOPED_TRACE(c.name);
        // Made before the new halftone is set, so other keeps the former one and pgs alone holds
        // the new one. The count of 1 checked below is what makes the copy drop the last
        // reference.
        kq_state* other = kq_gstate(pgs);
        ASSERT_NE(other, nullptr);
        ASSERT_EQ(kq_sethalftone(pgs, &ht), 0);
        ASSERT_NE(pgs->device_halftone, other->device_halftone);
        ASSERT_EQ(rc_count(pgs->device_halftone), 1);
        ASSERT_EQ(c.copy(pgs, other), 0);
        EXPECT_EQ(pgs->device_halftone, other->device_halftone);
        kq_state_free(other);
    }
    // The fixture's tear-down finds any order left behind.
}

}  // namespace
}  // namespace corvane
