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
#include "base/pattern/pattern_test_support.h"
#include "base/path/path_construct.h"
#include "base/state/paint_ops.h"
#include "base/stream/iodev.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using image_testing::gray_device;

// A 4x4 coloured cell whose two left columns are painted black: kept as a
// band list ("MaxPatternBitmap" 1), it paints only those columns.
int masked_fill_stripes(const kq_client_color*, kq_state* pgs) {
    const kq_rect r{{0, 0}, {2, 4}};
    const int code = kq_setgray(pgs, 0);
    return code < 0 ? code : kq_rectfill(pgs, &r, 1);
}

struct MaskedFill : testing::env_fixture {
    kq_memory_t* mem() { return env.mem(); }
    void SetUp() override { ASSERT_EQ(kq_iodev_init(env.mem()), 0); }
    void TearDown() override {
        TearDownState();
        kq_iodev_finit(env.mem());
        testing::env_fixture::TearDown();
    }
    // Drops the pattern and the state made by band_list_pattern.
    void TearDownState() {
        if (pattern.pattern) kq_pattern_reference(&pattern, -1);
        pattern = {};
        if (pgs) {
            if (kx_pattern_cache* pc = pgs->pattern_cache) {
                pgs->pattern_cache = nullptr;
                kx_pattern_cache_free(pc);
            }
            kq_state_free_chain(pgs);
            pgs = nullptr;
        }
    }
    // The stripes as a pattern colour loaded for dev, its tile a band list.
    kx_device_color band_list_pattern(kx_device* dev) {
        dev->MaxPatternBitmap = 1;
        pgs = kq_state_alloc(mem());
        kx_set_device_only(pgs, dev);
        kq_state_update_device(pgs);
        EXPECT_EQ(kq_initclip(pgs), 0);
        kq_matrix id;
        kq_make_identity(&id);
        EXPECT_EQ(kq_setmatrix(pgs, &id), 0);
        kq_pattern1_template_t t{};
        kq_pattern1_init(&t);
        t.PaintType = 1;
        t.TilingType = 1;
        t.BBox = kq_rect{{0, 0}, {4, 4}};
        t.XStep = t.YStep = 4;
        t.PaintProc = masked_fill_stripes;
        EXPECT_EQ(kq_makepattern(&pattern, &t, &id, pgs, nullptr), 0);
        EXPECT_EQ(kq_setpattern(pgs, &pattern), 0);
        EXPECT_EQ(paint_remap_color(pgs), 0);
        kx_device_color c = *pgs->color[0].device_color;
        EXPECT_EQ(c.type->load(&c, pgs, dev, 0), 0);
        EXPECT_TRUE(kx_dc_is_pattern1_color_clist_based(&c));
        return c;
    }
    kq_state* pgs = nullptr;
    kq_client_color pattern{};
};

// A 12x5 mask: an L shape and a separate dot.
constexpr int kW = 12, kH = 5;
const std::uint8_t kMask[kH][2] = {
    {0x80, 0x00}, {0x80, 0x00}, {0x80, 0x10}, {0x80, 0x00}, {0xFF, 0x00}};

TEST_F(MaskedFill, OnlyBandListPatternColoursAreCollectedFirst) {
    pattern_testing::mem_dev d(mem(), 8, 16, 8);
    kx_device_color black;
    set_nonclient_dev_color(&black, 0);
    kx_device* out = nullptr;
    ASSERT_EQ(kx_image_fill_masked_start(d.md, &black, nullptr, mem(), &out), 0);
    EXPECT_EQ(out, d.md);
    EXPECT_FALSE(kx_image_is_fill_accumulator(out));

    const kx_device_color pat = band_list_pattern(d.md);
    ASSERT_EQ(kx_image_fill_masked_start(d.md, &pat, nullptr, mem(), &out), 0);
    ASSERT_NE(out, d.md);
    EXPECT_TRUE(kx_image_is_fill_accumulator(out));
    EXPECT_EQ(out->width, d.md->width);
    EXPECT_EQ(out->height, d.md->height);
    // Nothing was collected: nothing is painted.
    EXPECT_EQ(kx_image_fill_masked_end(out, d.md, &pat), 0);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x) EXPECT_EQ(d.get(x, y), 255u) << x << "," << y;
}

TEST_F(MaskedFill, TheCollectedMaskIsPaintedExactly) {
    // Collect on an accumulator, then paint a pure colour through it: the
    // device gets exactly the mask's pixels, wherever the mask was placed.
    gray_device d(mem(), 1, 20, 10);
    pattern_testing::mem_dev pattern_dev(mem(), 8, 4, 4);
    const kx_device_color pat = band_list_pattern(pattern_dev.md);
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

// The mask's pixels in the stripes: black where the mask is set and the
// column is one of the tile's two left ones, the page elsewhere.
std::uint32_t masked_fill_model(int x, int y, int mx0, int my0) {
    const int mx = x - mx0, my = y - my0;
    const bool in = mx >= 0 && my >= 0 && mx < kW && my < kH && (kMask[my][mx >> 3] >> (7 - (mx & 7)) & 1);
    return in && x % 4 < 2 ? 0u : 255u;
}

TEST_F(MaskedFill, ABandListPatternPaintsThroughTheCollectedMask) {
    pattern_testing::mem_dev d(mem(), 8, 16, 8);
    const kx_device_color pat = band_list_pattern(d.md);
    EXPECT_EQ(kx_image_fill_masked(d.md, &kMask[0][0], 0, 2, kx_no_bitmap_id, 1, 2, kW, kH, &pat, 1,
                                   kq_logical_operation{0xf0}, nullptr),
              0);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x) EXPECT_EQ(d.get(x, y), masked_fill_model(x, y, 1, 2)) << x << "," << y;
}

TEST_F(MaskedFill, ImageMaskWithSuchAColourIsCompletedAtCleanup) {
    pattern_testing::mem_dev d(mem(), 8, 16, 8);
    const kx_device_color pat = band_list_pattern(d.md);
    ASSERT_EQ(kq_initclip(pgs), 0);
    kq_fixed_rect box{{0, 0}, {d.md->width * 256, d.md->height * 256}};
    ASSERT_EQ(kx_clip_to_rectangle(pgs, &box), 0);
    kx_device_color* pdc = pgs->color[0].device_color;
    *pdc = pat;

    kq_image1_t im;
    kq_image_t_init_mask_adjust(&im, true, false);
    im.Width = kW;
    im.Height = kH;
    im.ImageMatrix = kq_matrix{1, 0, 0, 1, -3, -1};
    kq_image_enum* ie = kq_image_enum_alloc(mem(), "test");
    ASSERT_NE(ie, nullptr);
    kx_image_enum_common_t* pie = nullptr;
    ASSERT_EQ(kq_image_begin_typed(&im, pgs, false, &pie), 0);
    ASSERT_EQ(kq_image_enum_init(ie, pie, &im, pgs), 0);
    // The image was begun on an accumulator, not on the page.
    ASSERT_NE(ie->info, nullptr);
    EXPECT_TRUE(kx_image_is_fill_accumulator(ie->info->device));
    std::uint32_t used = 0;
    EXPECT_EQ(kq_image_next(ie, &kMask[0][0], sizeof kMask, &used), 1);
    EXPECT_EQ(used, sizeof kMask);
    // Nothing reaches the page until cleanup, which paints the pattern
    // through what was collected.
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x) EXPECT_EQ(d.get(x, y), 255u) << x << "," << y;
    EXPECT_EQ(kq_image_cleanup_and_free_enum(ie, pgs), 0);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x) EXPECT_EQ(d.get(x, y), masked_fill_model(x, y, 3, 1)) << x << "," << y;
}

// With a raster operation, an image mask in such a colour goes through the
// accumulator too and paints what kx_image_fill_masked paints for the same
// mask: the accumulator collects the area whatever the operation (one that
// reads the destination used to fail the image, the accumulator having no
// pixels to give).
TEST_F(MaskedFill, ImageMaskWithARasterOperationPaintsAsTheMaskedFill) {
    for (const kq_logical_operation lop : {0xf0u, 0x66u, 0xa0u, 0x5au}) {
        SCOPED_TRACE(lop);
        // A checkered page, so that an operation reading it could be seen.
        const auto checkered = [](pattern_testing::mem_dev& d) {
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 16; ++x)
                    d.md->procs.fill_rectangle(d.md, x, y, 1, 1, (x + y) & 1 ? 0x40 : 0xc0);
        };
        pattern_testing::mem_dev direct(mem(), 8, 16, 8);
        checkered(direct);
        {
            const kx_device_color pat = band_list_pattern(direct.md);
            ASSERT_EQ(kx_image_fill_masked(direct.md, &kMask[0][0], 0, 2, kx_no_bitmap_id, 3, 1, kW,
                                           kH, &pat, 1, lop, nullptr),
                      0);
        }
        TearDownState();

        pattern_testing::mem_dev d(mem(), 8, 16, 8);
        checkered(d);
        const kx_device_color pat = band_list_pattern(d.md);
        ASSERT_EQ(kq_initclip(pgs), 0);
        kq_fixed_rect box{{0, 0}, {d.md->width * 256, d.md->height * 256}};
        ASSERT_EQ(kx_clip_to_rectangle(pgs, &box), 0);
        *pgs->color[0].device_color = pat;
        pgs->log_op = lop;
        kq_image1_t im;
        kq_image_t_init_mask_adjust(&im, true, false);
        im.Width = kW;
        im.Height = kH;
        im.ImageMatrix = kq_matrix{1, 0, 0, 1, -3, -1};
        kq_image_enum* ie = kq_image_enum_alloc(mem(), "test");
        ASSERT_NE(ie, nullptr);
        kx_image_enum_common_t* pie = nullptr;
        ASSERT_EQ(kq_image_begin_typed(&im, pgs, false, &pie), 0);
        ASSERT_EQ(kq_image_enum_init(ie, pie, &im, pgs), 0);
        ASSERT_NE(ie->info, nullptr);
        EXPECT_TRUE(kx_image_is_fill_accumulator(ie->info->device));
        std::uint32_t used = 0;
        EXPECT_EQ(kq_image_next(ie, &kMask[0][0], sizeof kMask, &used), 1);
        EXPECT_EQ(kq_image_cleanup_and_free_enum(ie, pgs), 0);
        EXPECT_EQ(pgs->log_op, lop);   // the state's operation is left as it was
        int differing = 0, marked = 0;
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 16; ++x) {
                differing += d.get(x, y) != direct.get(x, y);
                marked += d.get(x, y) == 0;
            }
        EXPECT_EQ(differing, 0);
        EXPECT_GT(marked, 0);
        TearDownState();
    }
}

// An image mask with no rows or no columns in such a colour ends at once:
// the accumulator begun for it goes with it, and nothing is painted.
TEST_F(MaskedFill, AnEmptyImageMaskDropsItsAccumulator) {
    const struct {
        int w, h;
    } cases[] = {{0, kH}, {kW, 0}, {0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
        pattern_testing::mem_dev d(mem(), 8, 16, 8);
        const kx_device_color pat = band_list_pattern(d.md);
        *pgs->color[0].device_color = pat;
        kq_image1_t im;
        kq_image_t_init_mask_adjust(&im, true, false);
        im.Width = c.w;
        im.Height = c.h;
        kq_image_enum* ie = kq_image_enum_alloc(mem(), "test");
        ASSERT_NE(ie, nullptr);
        kx_image_enum_common_t* pie = nullptr;
        ASSERT_EQ(kq_image_begin_typed(&im, pgs, false, &pie), 0);
        ASSERT_TRUE(kx_image_is_fill_accumulator(pie->device));
        EXPECT_EQ(kq_image_enum_init(ie, pie, &im, pgs), 1);
        EXPECT_EQ(ie->info, nullptr);
        EXPECT_EQ(kq_image_cleanup_and_free_enum(ie, pgs), 0);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 16; ++x) EXPECT_EQ(d.get(x, y), 255u) << x << "," << y;
        TearDownState();
    }
    // The fixture's tear-down finds any accumulator left behind.
}

}  // namespace
}  // namespace corvane
