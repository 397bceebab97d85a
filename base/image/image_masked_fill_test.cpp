// Masked fills through a clip-list accumulator: colours that cannot paint a
// mask directly (pattern colours whose tile is a band list) get their mask's
// rectangles collected first and are painted through them afterwards, both
// for a mask handed to kx_image_fill_masked and for an image mask begun by a
// client.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/clip/clip_accum.h"
#include "base/clip/clip_ops.h"
#include "base/color/dc_pure.h"
#include "base/core/errors.h"
#include "base/image/image_client.h"
#include "base/image/image_enum.h"
#include "base/image/image_test_support.h"
#include "base/pattern/pattern_cache.h"
#include "base/pattern/pattern_dc.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using image_testing::gray_device;

struct MaskedFill : testing::env_fixture {
    kq_memory_t* mem() { return env.mem(); }
    // A pattern colour whose tile says it is held as a band list.
    kx_color_tile tile{};
    kx_device_color band_list_pattern() {
        tile.id = 7;
        tile.cdev = reinterpret_cast<kx_device*>(&tile);   // only tested for presence
        kx_device_color c{};
        c.type = &kx_dc_pattern;
        c.colors.pattern.p_tile = &tile;
        return c;
    }
};

// A 12x5 mask: an L shape and a separate dot.
constexpr int kW = 12, kH = 5;
const std::uint8_t kMask[kH][2] = {
    {0x80, 0x00}, {0x80, 0x00}, {0x80, 0x10}, {0x80, 0x00}, {0xFF, 0x00}};

TEST_F(MaskedFill, OnlyBandListPatternColoursAreCollectedFirst) {
    gray_device d(mem(), 1, 16, 8);
    kx_device_color black;
    set_nonclient_dev_color(&black, 1);
    kx_device* out = nullptr;
    ASSERT_EQ(kx_image_fill_masked_start(&d.md, &black, nullptr, mem(), &out), 0);
    EXPECT_EQ(out, &d.md);
    EXPECT_FALSE(kx_image_is_fill_accumulator(out));

    const kx_device_color pat = band_list_pattern();
    ASSERT_EQ(kx_image_fill_masked_start(&d.md, &pat, nullptr, mem(), &out), 0);
    ASSERT_NE(out, &d.md);
    EXPECT_TRUE(kx_image_is_fill_accumulator(out));
    EXPECT_EQ(out->width, d.md.width);
    EXPECT_EQ(out->height, d.md.height);
    // Nothing was collected: the colour is never asked to paint.
    EXPECT_EQ(kx_image_fill_masked_end(out, &d.md, &pat), 0);
}

TEST_F(MaskedFill, TheCollectedMaskIsPaintedExactly) {
    // Collect on an accumulator, then paint a pure colour through it: the
    // device gets exactly the mask's pixels, wherever the mask was placed.
    gray_device d(mem(), 1, 20, 10);
    const kx_device_color pat = band_list_pattern();
    kx_device* acc = nullptr;
    ASSERT_EQ(kx_image_fill_masked_start(&d.md, &pat, nullptr, mem(), &acc), 0);
    kx_device_color one;
    set_nonclient_dev_color(&one, 1);
    ASSERT_EQ(acc->procs.fill_mask(acc, &kMask[0][0], 0, 2, kx_no_bitmap_id, 3, 2, kW, kH, &one,
                                   1, kq_logical_operation{0xf0}, nullptr),
              0);
    kx_device_color black;
    set_nonclient_dev_color(&black, 1);
    ASSERT_EQ(kx_image_fill_masked_end(acc, &d.md, &black), 0);
    for (int y = 0; y < d.md.height; ++y)
        for (int x = 0; x < d.md.width; ++x) {
            const int mx = x - 3, my = y - 2;
            const bool in = mx >= 0 && my >= 0 && mx < kW && my < kH &&
                            (kMask[my][mx >> 3] >> (7 - (mx & 7)) & 1);
            EXPECT_EQ(d.get(x, y), in ? 1 : 0) << x << "," << y;
        }
}

TEST_F(MaskedFill, ColoursThatCannotPaintReportTheirErrorAfterCollecting) {
    gray_device d(mem(), 1, 16, 8);
    const kx_device_color pat = band_list_pattern();
    // Through the whole road: collected, then the colour's own error.
    EXPECT_EQ(kx_image_fill_masked(&d.md, &kMask[0][0], 0, 2, kx_no_bitmap_id, 0, 0, kW, kH, &pat,
                                   1, kq_logical_operation{0xf0}, nullptr),
              kq_error_unregistered);
    for (int v : d.pixels()) EXPECT_EQ(v, 0);
}

TEST_F(MaskedFill, ImageMaskWithSuchAColourIsCompletedAtCleanup) {
    gray_device d(mem(), 1, 16, 8);
    kq_state* pgs = kq_state_alloc(mem());
    kx_device* saved = pgs->device;
    pgs->device = &d.md;
    ASSERT_EQ(kq_initclip(pgs), 0);
    kq_fixed_rect box{{0, 0}, {d.md.width * 256, d.md.height * 256}};
    ASSERT_EQ(kx_clip_to_rectangle(pgs, &box), 0);
    kx_device_color* pdc = pgs->color[0].device_color;
    const kx_device_color keep = *pdc;
    *pdc = band_list_pattern();

    kq_image1_t im;
    kq_image_t_init_mask_adjust(&im, true, false);
    im.Width = kW;
    im.Height = kH;
    im.ImageMatrix = kq_matrix{1, 0, 0, 1, 0, 0};
    kq_image_enum* ie = kq_image_enum_alloc(mem(), "test");
    ASSERT_NE(ie, nullptr);
    // Begun without loading the colour (loading would look the pattern up
    // in the cache, and no pattern of this system is held as a band list).
    kx_image_enum_common_t* pie = nullptr;
    ASSERT_EQ(kq_image_begin_typed(&im, pgs, false, &pie), 0);
    ASSERT_EQ(kq_image_enum_init(ie, pie, &im, pgs), 0);
    // The image was begun on an accumulator, not on the page.
    ASSERT_NE(ie->info, nullptr);
    EXPECT_TRUE(kx_image_is_fill_accumulator(ie->info->device));
    std::uint32_t used = 0;
    EXPECT_EQ(kq_image_next(ie, &kMask[0][0], sizeof kMask, &used), 1);
    EXPECT_EQ(used, sizeof kMask);
    // Nothing reaches the page until cleanup, which asks the colour to
    // paint through what was collected (and this colour cannot).
    for (int v : d.pixels()) EXPECT_EQ(v, 0);
    EXPECT_EQ(kq_image_cleanup_and_free_enum(ie, pgs), kq_error_unregistered);

    *pdc = keep;
    pgs->device = saved;
    kq_state_free_chain(pgs);
}

}  // namespace
}  // namespace corvane
