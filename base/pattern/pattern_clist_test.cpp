// Large coloured tiles kept as band lists: which accumulator a tile gets,
// band-list tiles painting exactly what memory tiles paint (simple, gapped
// and rotated steps, on gray and RGB devices), copies kept inside their
// rectangle, and a playback failure reported by the fill.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "base/clist/clist_device.h"
#include "base/core/errors.h"
#include "base/path/path_construct.h"
#include "base/pattern/pattern_accum.h"
#include "base/pattern/pattern_test_support.h"
#include "base/state/paint_ops.h"

namespace corvane {
namespace {

using pattern_testing::mem_dev;
using pattern_testing::state_on;

// Checks that a coloured tile kept as a band list behaves like one kept in memory. The tests build
// a pattern from one shared cell, steer the choice of storage through the device's
// MaxPatternBitmap, load the colour and then fill with it. Results are compared pixel by pixel
// with the memory form or with a known background. The fixture sets up the I/O devices before each
// test and shuts them down before the base fixture's own teardown.
class PatternClist : public testing::env_fixture {
protected:
    void SetUp() override { ASSERT_EQ(kq_iodev_init(env.mem()), 0); }
    void TearDown() override {
        kq_iodev_finit(env.mem());
        testing::env_fixture::TearDown();
    }
};

// A coloured cell: two gray rectangles, a triangle and a wide diagonal
// stroke that runs past the cell's corner.
int pclist_paint_cell(const kq_client_color*, kq_state* pgs) {
    // Once a call fails, the remaining steps are skipped and its negative code is returned, so a
    // painting error reaches the pattern loader.
    int code = kq_setgray(pgs, 0.25);
    const kq_rect r1{{1, 1}, {9, 7}};
    if (code >= 0) code = kq_rectfill(pgs, &r1, 1);
    if (code >= 0) code = kq_setgray(pgs, 0.6);
    if (code >= 0) code = kq_moveto(pgs, 10, 2);
    if (code >= 0) code = kq_lineto(pgs, 22.5, 14);
    if (code >= 0) code = kq_lineto(pgs, 4, 16.3);
    if (code >= 0) code = kq_closepath(pgs);
    if (code >= 0) code = kq_fill(pgs);
    if (code >= 0) code = kq_setgray(pgs, 0);
    if (code >= 0) code = kq_setlinewidth(pgs, 1.5);
    if (code >= 0) code = kq_moveto(pgs, 0, 19);
    if (code >= 0) code = kq_lineto(pgs, 24, -1);
    if (code >= 0) code = kq_stroke(pgs);
    const kq_rect r2{{15, 16}, {23, 20}};
    if (code >= 0) code = kq_setgray(pgs, 0.85);
    if (code >= 0) code = kq_rectfill(pgs, &r2, 1);
    return code;
}

kq_pattern1_template_t pclist_template(int paint_type, double step_x, double step_y) {
    kq_pattern1_template_t t{};
    kq_pattern1_init(&t);
    t.PaintType = paint_type;
    t.TilingType = 1;
    // The cell is fixed at 24 by 20, so the steps decide the layout: equal steps abut, larger ones
    // leave gaps and smaller ones overlap.
    t.BBox = kq_rect{{0, 0}, {24, 20}};
    t.XStep = static_cast<float>(step_x);
    t.YStep = static_cast<float>(step_y);
    t.PaintProc = pclist_paint_cell;
    return t;
}

// Selects and loads the pattern colour on the state.
kx_device_color* pclist_load(kq_state* pgs, kq_client_color* cc) {
    // EXPECT is used because ASSERT cannot return from a function that has a result.
    EXPECT_EQ(kq_setpattern(pgs, cc), 0);
    EXPECT_EQ(paint_remap_color(pgs), 0);
    kx_device_color* pdc = pgs->color[0].device_color;
    // Loading puts the tile in the state's cache, so the tile pointers in the colour may be read
    // only after this call. The returned colour belongs to the state.
    EXPECT_EQ(pdc->type->load(pdc, pgs, pgs->device, 0), 0);
    return pdc;
}

// Frees an accumulator that was only allocated.
void pclist_drop_unopened(kx_device* adev) {
    if (kx_device_is_pattern_clist(adev)) {
        // The band-list form owns more than its record, so it has its own release function and
        // must not go through the steps below.
        kx_pattern_clist_free(adev, "test");
        return;
    }
    // The target and the profile are let go while the record that points to them still exists; the
    // record itself is freed last.
    kx_device_set_target(static_cast<kx_device_forward*>(adev), nullptr);
    rc_decrement(adev->icc_profile, "test");
    adev->icc_profile = nullptr;
    kq_free_object(adev->memory, adev, "test");
}

TEST_F(PatternClist, LargeColouredTilesGoToABandList) {
    mem_dev dev(env.mem(), 8, 16, 16);
    state_on s(env.mem(), dev.md);
    // At 8 bits, 4096 x 2048 is 8388608 bytes, exactly the default limit, and reaching it is
    // enough. 37 x 27 gives 999, so row padding is not counted: rows of 40 bytes would make 1080.
    // The 65535 x 1100 mask needs 8192 x 1100 = 9011200 bytes, over the coloured limit, yet stays
    // in memory. At 65535 rows it needs 536862720, beyond the hard cap of 134217728.
    struct choice_case {
        const char* what;
        int max_pattern_bitmap;
        int paint_type;
        int w, h;
        bool band_list;
        bool made;
    } cases[] = {
        {"exactly 8 MiB at 8 bits, the default limit", 0, 1, 4096, 2048, true, true},
        {"one row less", 0, 1, 4096, 2047, false, true},
        {"uncoloured: 1 bit per pixel, always in memory", 0, 2, 65535, 1100, false, true},
        {"limit 1000: 1000 bytes", 1000, 1, 40, 25, true, true},
        {"limit 1000: 999 bytes", 1000, 1, 37, 27, false, true},
        {"uncoloured beyond the hard cap: refused", 1000, 2, 65535, 65535, false, false},
    };
    for (const choice_case& c : cases) {
        SCOPED_TRACE(c.what);
        // A value of 0 selects the default limit.
        dev.md->MaxPatternBitmap = c.max_pattern_bitmap;
        const kq_pattern1_template_t t = pclist_template(c.paint_type, 24, 20);
        const kq_matrix at{1, 0, 0, 1, 0, 0};
        kq_client_color cc{};
        ASSERT_EQ(kq_makepattern(&cc, &t, &at, s.pgs, nullptr), 0);
        auto* inst = static_cast<kq_pattern1_instance_t*>(cc.pattern);
        // The extent is overwritten after the pattern is made, so large sizes can be tried without
        // painting such a tile.
        inst->tile_extent = kq_int_point{c.w, c.h};
        kx_device* adev = kx_pattern_accum_alloc(env.mem(), env.mem(), inst, "test");
        EXPECT_EQ(adev != nullptr, c.made);
        // A refused tile yields no accumulator, so there is nothing to inspect or free, but the
        // pattern reference below must still be dropped.
        if (adev) {
            EXPECT_EQ(kx_device_is_pattern_clist(adev), c.band_list);
            EXPECT_EQ(inst->as_band_list, c.band_list ? 1 : 0);
            if (c.band_list) {
                EXPECT_STREQ(adev->name, "pattern-clist");
                EXPECT_EQ(adev->width, c.w);
                EXPECT_EQ(adev->height, c.h);
                // The list records at the target's depth, here the 8 bits of the memory device.
                EXPECT_EQ(adev->color_info.depth, 8);
            }
            pclist_drop_unopened(adev);
        }
        kq_pattern_reference(&cc, -1);
    }
}

// The same pattern fills on two devices, one keeping its tiles in memory,
// the other (MaxPatternBitmap 1) as band lists: equal pixels.
TEST_F(PatternClist, BandListTilesPaintWhatMemoryTilesPaint) {
    // The last case turns the cell by 30 degrees and scales it by 1.5, giving matrix terms of
    // about 1.299 and 0.75.
    const double c30 = std::cos(30 * 3.14159265358979 / 180), s30 = std::sin(30 * 3.14159265358979 / 180);
    struct fill_case {
        const char* what;
        int depth;
        // Against the 24 by 20 cell, steps of 31 and 26 leave gaps of 7 and 6, while 17 and 13
        // overlap by 7 both ways.
        double step_x, step_y;
        kq_matrix at;
    } cases[] = {
        {"simple step, gray", 8, 24, 20, {1, 0, 0, 1, 3.3f, 5.6f}},
        {"gapped step, gray", 8, 31, 26, {1, 0, 0, 1, 0, 0}},
        {"overlapping step, RGB", 24, 17, 13, {1, 0, 0, 1, 2, 1}},
        {"rotated and scaled, RGB", 24, 24, 20,
         {float(1.5 * c30), float(1.5 * s30), float(-1.5 * s30), float(1.5 * c30), 40, 7}},
    };
    for (const fill_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> pixels[2];
        for (const bool band_list : {false, true}) {
            mem_dev dev(env.mem(), c.depth, 173, 131);
            // A limit of 1 byte sends any coloured tile to a band list; 0 keeps these small ones
            // in memory under the default limit.
            dev.md->MaxPatternBitmap = band_list ? 1 : 0;
            state_on s(env.mem(), dev.md);
            const kq_pattern1_template_t t = pclist_template(1, c.step_x, c.step_y);
            kq_client_color cc{};
            ASSERT_EQ(kq_makepattern(&cc, &t, &c.at, s.pgs, nullptr), 0);
            kx_device_color* pdc = pclist_load(s.pgs, &cc);
            ASSERT_EQ(pdc->type, &kx_dc_pattern);
            ASSERT_NE(pdc->colors.pattern.p_tile, nullptr);
            // Without this check the comparison could pass with both runs using the same kind of
            // tile.
            EXPECT_EQ(kx_pattern_tile_is_clist(pdc->colors.pattern.p_tile), band_list);
            // A rectangle and a polygon, both through the state's fill.
            const kq_rect r{{5, 3}, {160.5, 70}};
            ASSERT_EQ(kq_rectfill(s.pgs, &r, 1), 0);
            ASSERT_EQ(kq_moveto(s.pgs, 10, 128), 0);
            ASSERT_EQ(kq_lineto(s.pgs, 90, 75), 0);
            ASSERT_EQ(kq_lineto(s.pgs, 170, 130), 0);
            ASSERT_EQ(kq_closepath(s.pgs), 0);
            ASSERT_EQ(kq_fill(s.pgs), 0);
            // The pixels of each row, not the padding after them (never painted).
            const int row_bytes = dev.md->width * c.depth / 8;
            for (int y = 0; y < dev.md->height; ++y)
                pixels[band_list].insert(pixels[band_list].end(), dev.md->line_ptrs[y],
                                         dev.md->line_ptrs[y] + row_bytes);
            kq_pattern_reference(&cc, -1);
        }
        // Guards against two equally blank pages: over 1000 bytes must differ from white before
        // equality means anything.
        int painted = 0;
        for (const std::uint8_t v : pixels[0]) painted += v != 0xff;
        EXPECT_GT(painted, 1000);
        // Rows were stored without padding, so dividing by the 131 rows gives the row length, used
        // to turn an index into a row and byte for the message.
        const std::size_t raster = pixels[0].size() / 131;
        int bad = 0;
        // All differences are counted, but only the first three are printed.
        for (std::size_t i = 0; i < pixels[0].size(); ++i)
            if (pixels[0][i] != pixels[1][i] && ++bad <= 3)
                ADD_FAILURE() << "row " << i / raster << " byte " << i % raster << ": memory tile "
                              << int(pixels[0][i]) << ", band list " << int(pixels[1][i]);
        EXPECT_EQ(bad, 0);
    }
}

TEST_F(PatternClist, CopiesStayInsideTheirRectangle) {
    // A narrow rectangle filled directly with the colour: the band list
    // holds whole tiles, yet nothing outside the rectangle changes.
    std::vector<std::uint32_t> want;
    for (const bool band_list : {false, true}) {
        mem_dev dev(env.mem(), 8, 90, 70);
        dev.md->MaxPatternBitmap = band_list ? 1 : 0;
        state_on s(env.mem(), dev.md);
        // Steps of 29 and 23 leave gaps of 5 and 3 around the cell, so unpainted places are
        // compared too.
        const kq_pattern1_template_t t = pclist_template(1, 29, 23);
        const kq_matrix at{1, 0, 0, 1, 4, 2};
        kq_client_color cc{};
        ASSERT_EQ(kq_makepattern(&cc, &t, &at, s.pgs, nullptr), 0);
        kx_device_color* pdc = pclist_load(s.pgs, &cc);
        ASSERT_EQ(kx_pattern_tile_is_clist(pdc->colors.pattern.p_tile), band_list);
        // The background is set after loading, just before the fill, so that any other value
        // outside the rectangle must come from the fill.
        dev.fill(77);
        ASSERT_EQ(pdc->type->fill_rectangle(pdc, 13, 9, 3, 50, dev.md, lop_default, nullptr), 0);
        std::vector<std::uint32_t> got;
        int outside = 0;
        for (int y = 0; y < 70; ++y)
            for (int x = 0; x < 90; ++x) {
                got.push_back(dev.get(x, y));
                // The far edges are exclusive: 13 + 3 = 16 and 9 + 50 = 59.
                const bool inside = x >= 13 && x < 16 && y >= 9 && y < 59;
                if (!inside && dev.get(x, y) != 77 && ++outside <= 3)
                    ADD_FAILURE() << "pixel " << x << "," << y << " outside the rectangle changed";
            }
        EXPECT_EQ(outside, 0);
        // The memory tile runs first and supplies the reference; the band list must then match it
        // over the whole page, background included.
        if (!band_list)
            want = got;
        else
            EXPECT_EQ(got, want);
        kq_pattern_reference(&cc, -1);
    }
}

TEST_F(PatternClist, APlaybackFailureIsTheFillsError) {
    mem_dev dev(env.mem(), 8, 60, 40);
    dev.md->MaxPatternBitmap = 1;
    state_on s(env.mem(), dev.md);
    const kq_pattern1_template_t t = pclist_template(1, 24, 20);
    const kq_matrix at{1, 0, 0, 1, 0, 0};
    kq_client_color cc{};
    ASSERT_EQ(kq_makepattern(&cc, &t, &at, s.pgs, nullptr), 0);
    kx_device_color* pdc = pclist_load(s.pgs, &cc);
    // This is the cache's own entry, so damage done to its band list is what the later fill plays
    // back.
    const kx_color_tile* tile = pdc->colors.pattern.p_tile;
    ASSERT_TRUE(kx_pattern_tile_is_clist(tile));
    auto* cdev = clist_dev(tile->cdev);
    // Every command byte of the band's run becomes an operation that does
    // not exist.
    const std::int64_t size = clist_data_size(cdev, 1);
    // An empty run would leave nothing to damage, and the test would prove nothing.
    ASSERT_GT(size, 0);
    const std::vector<std::uint8_t> junk(static_cast<std::size_t>(size), 0x09);
    cdev->page_info.io_procs->rewind(cdev->page_info.cfile, false, cdev->page_info.cfname);
    // Writing exactly the recorded size from offset 0 leaves no valid command of the run behind.
    EXPECT_EQ(clist_put_data(cdev, 1, 0, junk.data(), size), size);
    dev.fill(77);
    // The colour loaded without error, so a negative code here has to come from playing back the
    // list during the fill.
    EXPECT_LT(pdc->type->fill_rectangle(pdc, 0, 0, 60, 40, dev.md, lop_default, nullptr), 0);
    kq_pattern_reference(&cc, -1);
}

}  // namespace
}  // namespace corvane
