// PCL XL colour on a 1-bit page in memory: colour spaces and palettes, the
// errors of the paint sources, halftones (the device matrix and downloaded
// dither matrices, turned for landscape pages), when a colour installs a
// halftone, and raster-pattern brushes tiled in step with the halftone.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/pattern/pattern1.h"
#include "base/state/gstate.h"
#include "pclxl/pxl_color.h"
#include "pclxl/pxl_interp.h"
#include "pclxl/pxl_operators.h"
#include "pclxl/testing/pxl_instance_fixture.h"

namespace corvane {
namespace {

using testing::pxl_job;

class PxlColor : public testing::pxl_instance_fixture {
protected:
    void SetUp() override {
        pxl_instance_fixture::SetUp();
        begin(ePortraitOrientation);
    }
    void begin(int orientation) {
        pxl_job j;
        j.begin_session().ub(0).attr(pxaMediaSize).ub(static_cast<std::uint8_t>(orientation)).attr(pxaOrientation);
        j.op(pxtBeginPage);
        ASSERT_EQ(feed(stream(j)), std::vector<int>{0});
        pxs->pxgs->pen.type = pxpNull;   // fills alone: whole pixels
    }
    void restart(int orientation = ePortraitOrientation) {
        pl_dnit_job(inst);
        ASSERT_EQ(pl_init_job(inst), 0);
        begin(orientation);
        clear_page();
    }
    int run(const pxl_job& j) { return feed(j.data()).back(); }
    bool black(int x, int y) const { return (md->line_ptrs[y][x >> 3] >> (7 - (x & 7))) & 1; }
    void clear_page() {
        for (int y = 0; y < md->height; ++y) std::memset(md->line_ptrs[y], 0, (md->width + 7) / 8);
    }
    // Pixels of the box (device pixels) that differ from the model.
    template <class Model>
    int differing(int x0, int y0, int x1, int y1, Model model) const {
        int bad = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                if (black(x, y) != model(x, y)) ++bad;
        return bad;
    }
    // A raster pattern record entered directly into the page dictionary.
    px_pattern_t* add_pattern(std::int32_t id, int space, int w, int h, const std::vector<std::uint8_t>& rows) {
        auto* p = kq_alloc_struct_object<px_pattern_t>(pxs->memory, &st_px_pattern, "test pattern");
        *p = px_pattern_t{};
        rc_init_free(p, pxs->memory, 1, rc_free_px_pattern);
        p->params = {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), 8, space, false, 2.0 * w, 2.0 * h};
        p->data = static_cast<std::uint8_t*>(kq_alloc_bytes(pxs->memory, rows.size(), "test pattern data"));
        std::memcpy(p->data, rows.data(), rows.size());
        p->id = kq_next_ids(pxs->memory, 1);
        std::uint8_t key[4];
        px_pattern_key(id, key);
        EXPECT_GE(pl_dict_put(&pxs->page_pattern_dict, key, 4, p), 0);
        return p;
    }
};

pxl_job& gray_space(pxl_job& j) { return j.ub(eGray).attr(pxaColorSpace).op(pxtSetColorSpace); }

TEST_F(PxlColor, SourceErrors) {
    struct error_case {
        const char* name;
        void (*build)(pxl_job& j);
        int code;
    };
    const error_case cases[] = {
        {"RGBColor in a gray space",
         [](pxl_job& j) { gray_space(j).array(pxt_ubyte_array, {255, 0, 0}).attr(pxaRGBColor).op(pxtSetBrushSource); },
         errorColorSpaceMismatch},
        {"GrayLevel in an RGB space", [](pxl_job& j) { j.ub(128).attr(pxaGrayLevel).op(pxtSetBrushSource); },
         errorColorSpaceMismatch},
        {"RGBColor with NullBrush",
         [](pxl_job& j) {
             j.array(pxt_ubyte_array, {1, 2, 3}).attr(pxaRGBColor).ub(0).attr(pxaNullBrush).op(pxtSetBrushSource);
         },
         errorIllegalAttributeCombination},
        {"PatternOrigin alone", [](pxl_job& j) { j.ssp(1, 1).attr(pxaPatternOrigin).op(pxtSetBrushSource); },
         errorIllegalAttributeCombination},
        {"no colour at all", [](pxl_job& j) { j.op(pxtSetBrushSource); }, errorMissingAttribute},
        {"PrimaryArray of 2 bytes in RGB",
         [](pxl_job& j) {
             j.string(std::string("\x10\x20", 2)).attr(pxaPrimaryArray).ub(e8Bit).attr(pxaPrimaryDepth);
             j.op(pxtSetBrushSource);
         },
         errorIllegalArraySize},
        {"an undefined pattern", [](pxl_job& j) { j.ss(77).attr(pxaPatternSelectID).op(pxtSetBrushSource); },
         errorRasterPatternUndefined},
        {"a 47-byte RGB palette",
         [](pxl_job& j) {
             j.ub(eRGB).attr(pxaColorSpace).ub(e8Bit).attr(pxaPaletteDepth);
             j.string(std::string(47, '\x40')).attr(pxaPaletteData).op(pxtSetColorSpace);
         },
         errorIllegalAttributeValue},
        {"palette data without depth",
         [](pxl_job& j) {
             j.ub(eGray).attr(pxaColorSpace).string(std::string(2, '\x40')).attr(pxaPaletteData).op(pxtSetColorSpace);
         },
         errorMissingAttribute},
        {"colour space 5", [](pxl_job& j) { j.ub(5).attr(pxaColorSpace).op(pxtSetColorSpace); }, errorMissingAttribute},
    };
    for (const error_case& c : cases) {
        restart();
        const px_paint_t before = pxs->pxgs->brush;
        pxl_job j;
        c.build(j);
        EXPECT_EQ(run(j), c.code) << c.name;
        EXPECT_EQ(pxs->pxgs->brush.type, before.type) << c.name;
        EXPECT_EQ(pxs->pxgs->brush.rgb[0], before.rgb[0]) << c.name;
    }
    // A pattern defined in another space.
    restart();
    add_pattern(9, 1, 2, 2, {0, 255, 255, 0});
    pxl_job other;
    other.ss(9).attr(pxaPatternSelectID).op(pxtSetBrushSource);
    EXPECT_EQ(run(other), errorColorSpaceMismatch);
}

TEST_F(PxlColor, ColoursAndPrimaryArrays) {
    pxl_job j;
    j.array(pxt_ubyte_array, {255, 0, 51}).attr(pxaRGBColor).op(pxtSetBrushSource);
    ASSERT_EQ(run(j), 0);
    EXPECT_EQ(pxs->pxgs->brush.type, pxpRGB);
    EXPECT_FLOAT_EQ(pxs->pxgs->brush.rgb[2], 0.2f);
    pxl_job k;
    gray_space(k).ub(128).attr(pxaGrayLevel).op(pxtSetPenSource);
    ASSERT_EQ(run(k), 0);
    EXPECT_EQ(pxs->pxgs->pen.type, pxpGray);
    EXPECT_FLOAT_EQ(pxs->pxgs->pen.rgb[0], 128 / 255.0f);
    pxl_job p;
    p.string(std::string("\x33\x66\x99", 3)).attr(pxaPrimaryArray).ub(e8Bit).attr(pxaPrimaryDepth);
    p.op(pxtSetBrushSource).ub(0).attr(pxaNullPen).op(pxtSetPenSource);
    ASSERT_EQ(run(p), 0);
    EXPECT_EQ(pxs->pxgs->brush.type, pxpGray);   // the gray space takes the first byte
    EXPECT_FLOAT_EQ(pxs->pxgs->brush.rgb[0], 0.2f);
    EXPECT_EQ(pxs->pxgs->pen.type, pxpNull);
}

TEST_F(PxlColor, PalettesAreSharedAcrossLevels) {
    pxl_job j;
    j.ub(eRGB).attr(pxaColorSpace).ub(e8Bit).attr(pxaPaletteDepth);
    j.string(std::string(48, '\x11')).attr(pxaPaletteData).op(pxtSetColorSpace);
    ASSERT_EQ(run(j), 0);
    const std::uint8_t* first = pxs->pxgs->palette_data;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(pxs->pxgs->palette_size, 48u);
    // The same length again is written over in place.
    pxl_job same;
    same.ub(eRGB).attr(pxaColorSpace).ub(e8Bit).attr(pxaPaletteDepth);
    same.string(std::string(48, '\x22')).attr(pxaPaletteData).op(pxtSetColorSpace);
    ASSERT_EQ(run(same), 0);
    EXPECT_EQ(pxs->pxgs->palette_data, first);
    EXPECT_EQ(first[47], 0x22);
    // A pushed level shares it, replaces its own, and pops back to the first.
    pxl_job push;
    push.op(pxtPushGS).ub(eGray).attr(pxaColorSpace).ub(e8Bit).attr(pxaPaletteDepth);
    push.string(std::string(2, '\x33')).attr(pxaPaletteData).op(pxtSetColorSpace);
    ASSERT_EQ(run(push), 0);
    EXPECT_NE(pxs->pxgs->palette_data, first);
    EXPECT_EQ(pxs->pxgs->palette_size, 2u);
    pxl_job pop;
    pop.op(pxtPushGS).op(pxtPopGS).op(pxtPopGS);
    ASSERT_EQ(run(pop), 0);
    EXPECT_EQ(pxs->pxgs->palette_data, first);
    EXPECT_EQ(first[0], 0x22);
    EXPECT_FALSE(pxs->pxgs->palette_shared);
    // A space without a palette frees it (the leak check of the fixture
    // and the sanitizer see every palette freed exactly once).
    pxl_job none;
    none.ub(eRGB).attr(pxaColorSpace).op(pxtSetColorSpace);
    ASSERT_EQ(run(none), 0);
    EXPECT_EQ(pxs->pxgs->palette_data, nullptr);
}

// A 50 % gray on the 1-bit page shows the device matrix: black exactly
// where the threshold is above the level (cells at the level itself may
// go either way).
TEST_F(PxlColor, HalfGrayShowsTheDeviceMatrix) {
    pxl_job j;
    gray_space(j).ub(128).attr(pxaGrayLevel).op(pxtSetBrushSource);
    j.box(pxt_uint16_box, {0, 0, 128, 128}).attr(pxaBoundingBox).op(pxtRectangle);
    ASSERT_EQ(run(j), 0);
    EXPECT_TRUE(pxs->pxgs->halftone_set);
    int black_count = 0, unsure = 0;
    const int bad = differing(0, 0, 64, 64, [&](int x, int y) {
        const int t = order16x16[(y % 16) * 16 + x % 16];
        black_count += black(x, y);
        const bool model = t > 128;
        if (t == 128 || t == 129) unsure += black(x, y) != model;
        return t == 128 || t == 129 ? black(x, y) : model;
    });
    EXPECT_EQ(bad, 0);
    EXPECT_GT(black_count, 0);
}

// A downloaded 5 x 6 matrix: rows of 5 thresholds padded to 8 bytes; at
// 50 % the cells of 250 print and those of 10 do not.
std::vector<std::uint8_t> dither_rows_5x6() {
    std::vector<std::uint8_t> rows;
    for (int e = 0; e < 6; ++e)
        for (int c = 0; c < 8; ++c) rows.push_back(c >= 5 ? 250 : ((c * 7 + e * 3) % 4 == 0 ? 250 : 10));
    return rows;
}
bool dither_cell_5x6(int c, int e) { return (c * 7 + e * 3) % 4 == 0; }

pxl_job& download_5x6(pxl_job& j) {
    j.ub(0).attr(pxaDitherMatrixDataType).usp(5, 6).attr(pxaDitherMatrixSize).ub(e8Bit).attr(pxaDitherMatrixDepth);
    j.op(pxtSetHalftoneMethod).data(dither_rows_5x6());
    return j;
}

TEST_F(PxlColor, DownloadedDitherMatrixTurnsWithThePage) {
    for (int orientation : {ePortraitOrientation, eLandscapeOrientation}) {
        restart(orientation);
        pxl_job j;
        download_5x6(gray_space(j)).ub(128).attr(pxaGrayLevel).op(pxtSetBrushSource);
        j.box(pxt_uint16_box, {0, 0, 120, 120}).attr(pxaBoundingBox).op(pxtRectangle);
        ASSERT_EQ(run(j), 0) << orientation;
        EXPECT_EQ(pxs->pxgs->halftone_method, -1);
        // A landscape page's user origin is the device's lower left corner
        // (the page height is a multiple of 5 and 6 pixels: no phase).
        const int y0 = orientation == ePortraitOrientation ? 0 : md->height - 60;
        const int bad = differing(0, y0, 60, y0 + 60, [&](int x, int y) {
            // Landscape: the stored matrix is 6 wide and 5 high, input row
            // x, column 4 - y.
            return orientation == ePortraitOrientation ? dither_cell_5x6(x % 5, y % 6)
                                                       : dither_cell_5x6(4 - y % 5, x % 6);
        });
        EXPECT_EQ(bad, 0) << orientation;
    }
}

TEST_F(PxlColor, WhenAHalftoneIsInstalled) {
    struct ht_case {
        std::vector<double> rgb;
        bool installs;
    };
    for (const ht_case& c : {ht_case{{255, 0, 255}, false}, ht_case{{255, 128, 255}, true},
                             ht_case{{0, 0, 0}, false}}) {
        restart();
        pxl_job j;
        j.array(pxt_ubyte_array, c.rgb).attr(pxaRGBColor).op(pxtSetBrushSource);
        ASSERT_EQ(run(j), 0);
        EXPECT_EQ(pxs->pxgs->halftone_set, c.installs) << c.rgb[1];
    }
    // Object-type attributes make SetHalftoneMethod do nothing.
    restart();
    pxl_job t;
    download_5x6(t);
    t.ub(0).attr(pxaTextObjects).op(pxtSetHalftoneMethod);
    ASSERT_EQ(run(t), 0);
    const int method = pxs->pxgs->halftone_method;
    pxl_job u;
    u.ub(0).attr(pxaDeviceMatrix).ub(0).attr(pxaTextObjects).op(pxtSetHalftoneMethod);
    ASSERT_EQ(run(u), 0);
    EXPECT_EQ(pxs->pxgs->halftone_method, method);
    EXPECT_EQ(method, -1);
    EXPECT_EQ(pxs->pxgs->dither_width, 5);
}

TEST_F(PxlColor, PatternBrushTilesInStepWithTheHalftone) {
    // 4 x 4 gray pattern of pure values drawn one pattern pixel per device
    // pixel (8 units at 600 per inch on 300 dpi).
    const std::vector<std::uint8_t> rows = {0, 255, 255, 255, 0, 0, 255, 255, 255, 0, 255, 0, 255, 255, 0, 0};
    add_pattern(4, 1, 4, 4, rows);
    pxl_job k;
    k.ub(0).attr(pxaDitherMatrixDataType).usp(6, 6).attr(pxaDitherMatrixSize).ub(e8Bit).attr(pxaDitherMatrixDepth);
    k.op(pxtSetHalftoneMethod).data(std::vector<std::uint8_t>(48, 128));
    gray_space(k).ss(4).attr(pxaPatternSelectID).op(pxtSetBrushSource);
    ASSERT_EQ(run(k), 0);
    ASSERT_EQ(pxs->pxgs->brush.type, pxpPattern);
    const kq_pattern1_template_t* t = kq_getpattern(&pxs->pxgs->brush.pattern_color);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->XStep, 12);
    EXPECT_EQ(t->YStep, 12);
    EXPECT_EQ(pxs->pxgs->brush.pattern->rc.ref_count, 2);   // the dictionary and the brush
    pxl_job r;
    r.box(pxt_uint16_box, {0, 0, 200, 160}).attr(pxaBoundingBox).op(pxtRectangle);
    ASSERT_EQ(run(r), 0);
    EXPECT_EQ(differing(0, 0, 100, 80, [&](int x, int y) { return rows[(y % 4) * 4 + x % 4] == 0; }), 0);
    EXPECT_EQ(differing(100, 0, 140, 80, [](int, int) { return false; }), 0);
    // A pushed level shares the brush; popping it leaves the count as it was.
    pxl_job push;
    push.op(pxtPushGS).op(pxtPopGS);
    ASSERT_EQ(run(push), 0);
    EXPECT_EQ(pxs->pxgs->brush.pattern->rc.ref_count, 2);
}

// A pattern drawn at a huge size (a cell of 120000 device pixels a side on
// the 1-bit page): its tile raster stays within the page, so selecting and
// painting it allocate no more than a page.
TEST_F(PxlColor, HugePatternCellsStayWithinThePage) {
    add_pattern(3, 1, 4, 4, std::vector<std::uint8_t>(16, 0));
    pxl_job j;
    gray_space(j).ss(3).attr(pxaPatternSelectID).usp(60000, 60000).attr(pxaNewDestinationSize).op(pxtSetBrushSource);
    ASSERT_EQ(run(j), 0);
    ASSERT_EQ(pxs->pxgs->brush.type, pxpPattern);
    const auto* inst = static_cast<const kq_pattern1_instance_t*>(pxs->pxgs->brush.pattern_color.pattern);
    ASSERT_NE(inst, nullptr);
    EXPECT_LE(inst->tile_extent.x, md->width);
    EXPECT_LE(inst->tile_extent.y, md->height);
    pxl_job r;
    r.box(pxt_uint16_box, {0, 0, 200, 200}).attr(pxaBoundingBox).op(pxtRectangle);
    ASSERT_EQ(run(r), 0);
    EXPECT_EQ(differing(0, 0, 100, 100, [](int, int) { return true; }), 0);   // an all-black pattern
}

}  // namespace
}  // namespace corvane
