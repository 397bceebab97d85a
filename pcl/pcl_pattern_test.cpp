// Patterns and rectangle fills, run through a real interpreter instance
// drawing into a 300-dpi 1-bit letter page in memory (1 = ink).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "base/device/mem_device.h"
#include "base/path/path_construct.h"
#include "base/state/coord_ops.h"
#include "base/pattern/pattern.h"
#include "base/state/gstate.h"
#include "pcl/pcl_indexed.h"
#include "pcl/pcl_palette.h"
#include "pcl/pcl_pattern.h"
#include "pcl/pcl_rect.h"
#include "pcl/pcl_state.h"
#include "pcl/pcl_xfm.h"
#include "pcl/testing/pcl_text_fixture.h"

namespace corvane::testing {
namespace {

int mod(int a, int n) { return ((a % n) + n) % n; }

// The text fixture's instance and page; these tests draw no text.
class pcl_pattern_test : public pcl_text_fixture {
protected:
    // Device pixel of the cursor (its dots are checked against the cursor).
    void corner_of(int dots_x, int dots_y, int* x, int* y)
    {
        EXPECT_EQ(pcs->cap_x, dots_x * 24);
        EXPECT_EQ(pcs->cap_y - pcs->margins.top, dots_y * 24);
        kq_point p;
        kq_point_transform(pcs->cap_x, pcs->cap_y, &pcs->xfm_state.pd2dev_mtx, &p);
        *x = static_cast<int>(std::floor(p.x + 0.5));
        *y = static_cast<int>(std::floor(p.y + 0.5));
    }
    // Pixels of the box [x0, x1) × [y0, y1) grown by 3 that differ from the
    // model (outside the box the page must stay as `outside`).
    long mismatches(int x0, int y0, int x1, int y1, const std::function<bool(int, int)>& model, bool outside = false)
    {
        long bad = 0;
        for (int y = y0 - 3; y < y1 + 3; ++y)
            for (int x = x0 - 3; x < x1 + 3; ++x) {
                const bool in = x >= x0 && x < x1 && y >= y0 && y < y1;
                const bool want = in ? model(x, y) : outside;
                if (ink(x, y) != want && ++bad <= 5)
                    ADD_FAILURE() << "pixel " << x << "," << y << " want " << want;
            }
        return bad;
    }
    bool bi_bit(int indx, int x, int y) const
    {
        static const std::uint16_t rows[13][16] = {
            {}, {}, {},
            {0xc1c1, 0xc1c1, 0x8080, 0x0808, 0x1c1c, 0x1c1c, 0x0808, 0x8080,
             0xc1c1, 0xc1c1, 0x8080, 0x0808, 0x1c1c, 0x1c1c, 0x0808, 0x8080},
            {}, {}, {}, {}, {},
            {0x8003, 0x0007, 0x000e, 0x001c, 0x0038, 0x0070, 0x00e0, 0x01c0,
             0x0380, 0x0700, 0x0e00, 0x1c00, 0x3800, 0x7000, 0xe000, 0xc001},
        };
        return (rows[indx][mod(y, 16)] >> (15 - mod(x, 16))) & 1;
    }
    int refx() const { return static_cast<int>(pcs->dev_pat_ref_pt[0]); }
    int refy() const { return static_cast<int>(pcs->dev_pat_ref_pt[1]); }
};

// A downloaded pattern: header (format, 0, bits, 0, height, width) and rows.
std::string download(int format, int bits, int height, int width, const std::string& rows, int xres = -1)
{
    std::string h = {char(format), 0, char(bits), 0, char(height >> 8), char(height), char(width >> 8), char(width)};
    if (xres >= 0)
        h += std::string{char(xres >> 8), char(xres), char(xres >> 8), char(xres)};
    h += rows;
    return "\033*c" + std::to_string(h.size()) + "W" + h;
}

TEST_F(pcl_pattern_test, ShadeAndCrossHatchTiles)
{
    ASSERT_EQ(run("\033*p300x300Y\033*c600a300b\033*c25g2P"), 0);
    int x0, y0;
    corner_of(300, 300, &x0, &y0);
    EXPECT_EQ(mismatches(x0, y0, x0 + 600, y0 + 300, [&](int x, int y) { return bi_bit(3, x - refx(), y - refy()); }), 0);
    EXPECT_TRUE(pcs->have_page);

    clear_page();
    ASSERT_EQ(run("\033*c3g3P"), 0);
    EXPECT_EQ(mismatches(x0, y0, x0 + 600, y0 + 300, [&](int x, int y) { return bi_bit(9, x - refx(), y - refy()); }), 0);

    // Shade 0 paints white, 100 solid; an unknown cross-hatch draws nothing.
    clear_page();
    ASSERT_EQ(run("\033*c100g2P"), 0);
    EXPECT_EQ(mismatches(x0, y0, x0 + 600, y0 + 300, [](int, int) { return true; }), 0);
    ASSERT_EQ(run("\033*c0g2P"), 0);
    EXPECT_EQ(mismatches(x0, y0, x0 + 600, y0 + 300, [](int, int) { return false; }), 0);
    ASSERT_EQ(run("\033*c0P\033*c9g3P"), 0);
    EXPECT_EQ(mismatches(x0, y0, x0 + 600, y0 + 300, [](int, int) { return true; }), 0);
}

TEST_F(pcl_pattern_test, UserPatternTransparencyAndRenderingCache)
{
    // A 5 × 3 pattern: rows 10100, 01000, 11111.
    const std::string rows = {char(0xa0), char(0x40), char(0xf8)};
    auto bit = [&](int x, int y) {
        static const int r[3] = {0xa0, 0x40, 0xf8};
        return ((r[mod(y - refy(), 3)] >> (7 - mod(x - refx(), 5))) & 1) != 0;
    };
    ASSERT_EQ(run("\033*c7G" + download(0, 1, 3, 5, rows)), 0);
    pcl_pattern_t* pptrn = pcl_pattern_get_pcl_uptrn(pcs, 7);
    ASSERT_NE(pptrn, nullptr);
    EXPECT_EQ(pptrn->ppat_data->xres, 300);
    ASSERT_EQ(run("\033*p100x100Y\033*c200a100b\033*c4P"), 0);
    int x0, y0;
    corner_of(100, 100, &x0, &y0);
    EXPECT_EQ(mismatches(x0, y0, x0 + 200, y0 + 100, bit), 0);

    // Over a black box: transparent keeps the black under the 0 bits,
    // opaque paints them white.
    const std::uint64_t made = pcl_pattern_renderings_made();
    ASSERT_EQ(run("\033*c0P\033*c4P"), 0);
    EXPECT_EQ(pcl_pattern_renderings_made(), made);   // same key: not rendered again
    EXPECT_EQ(mismatches(x0, y0, x0 + 200, y0 + 100, [](int, int) { return true; }), 0);
    ASSERT_EQ(run("\033*v1O\033*c0P\033*c4P"), 0);
    EXPECT_EQ(mismatches(x0, y0, x0 + 200, y0 + 100, bit), 0);
    EXPECT_EQ(pcl_pattern_renderings_made(), made + 1);   // the transparency changed

    // Moving the reference point renders the pattern again.
    ASSERT_EQ(run("\033*p101x102Y\033*p0R"), 0);
    clear_page();
    ASSERT_EQ(run("\033*p100x100Y\033*c4P"), 0);
    EXPECT_EQ(pcl_pattern_renderings_made(), made + 2);
    EXPECT_EQ(refx() - x0, 1);
    EXPECT_EQ(mismatches(x0, y0, x0 + 200, y0 + 100, bit), 0);

    // ESC*c#P 5 uses what ESC*v#T selected, with the id of that moment.
    clear_page();
    ASSERT_EQ(run("\033*v4T\033*c3G\033*v5T\033*c5P"), 0);
    EXPECT_EQ(pcs->pattern_type, 4);
    EXPECT_EQ(pcs->pattern_id, 7);
    EXPECT_EQ(mismatches(x0, y0, x0 + 200, y0 + 100, bit), 0);
}

TEST_F(pcl_pattern_test, DownloadsAndControl)
{
    auto defined = [&](int id) { return pcl_pattern_get_pcl_uptrn(pcs, id) != nullptr; };
    // Malformed: 8 bits in format 0; width 0 in format 1; an unknown format;
    // a header asking for 4 GB.
    ASSERT_EQ(run("\033*c1G" + download(0, 8, 2, 2, "abcd")), 0);
    ASSERT_EQ(run("\033*c2G" + download(1, 8, 2, 0, "abcd")), 0);
    ASSERT_EQ(run("\033*c3G" + download(5, 1, 2, 2, "ab")), 0);
    ASSERT_EQ(run("\033*c4G" + download(1, 8, 0xffff, 0xffff, "")), 0);
    EXPECT_FALSE(defined(1) || defined(2) || defined(3) || defined(4));
    // Short data: only the rows that arrived are kept, a short last row
    // padded with zeros; format 20 carries its resolution (0 → 300).
    ASSERT_EQ(run("\033*c5G" + download(20, 1, 2, 16, "\xff", 150)), 0);
    ASSERT_TRUE(defined(5));
    const pcl_pattern_data_t* d = pcl_pattern_get_pcl_uptrn(pcs, 5)->ppat_data;
    EXPECT_EQ(d->xres, 150);
    EXPECT_EQ(d->height, 2);
    ASSERT_EQ(d->stored_height, 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d->data), 2), std::string("\xff\0", 2));
    ASSERT_EQ(run("\033*c6G" + download(20, 1, 1, 8, "\x01", 0)), 0);
    EXPECT_EQ(pcl_pattern_get_pcl_uptrn(pcs, 6)->ppat_data->xres, 300);
    // Coloured 8-bit patterns are accepted.
    ASSERT_EQ(run("\033*c8G" + download(1, 8, 1, 2, "\x01\x00")), 0);
    EXPECT_TRUE(pcl_pattern_get_pcl_uptrn(pcs, 8)->ppat_data->colored);

    // 5Q makes 6 permanent, 2Q deletes the current id, 1Q the temporary ones.
    ASSERT_EQ(run("\033*c6G\033*c5Q\033*c8G\033*c2Q"), 0);
    EXPECT_FALSE(defined(8));
    EXPECT_TRUE(defined(5));
    ASSERT_EQ(run("\033*c1Q"), 0);
    EXPECT_FALSE(defined(5));
    EXPECT_TRUE(defined(6));
    ASSERT_EQ(run("\033*c0Q"), 0);
    EXPECT_FALSE(defined(6));
}

TEST_F(pcl_pattern_test, RectangleEdgesAndPrintModel)
{
    // Past the right edge: cut at the page width.
    ASSERT_EQ(run("\033*p2400x10Y\033*c400a20b\033*c0P"), 0);
    int x0, y0;
    corner_of(2400, 10, &x0, &y0);
    kq_point edge;
    kq_point_transform(pcs->xfm_state.pd_size_x, 0, &pcs->xfm_state.pd2dev_mtx, &edge);
    const int x1 = static_cast<int>(std::floor(edge.x + 0.5));
    ASSERT_LT(x1 + 3, page_w);
    EXPECT_EQ(mismatches(x0, y0, x1, y0 + 20, [](int, int) { return true; }), 0);

    // Nothing selected: ESC*c5P fills solid; decipoint sizes.
    clear_page();
    ASSERT_EQ(run("\033*p300x300Y\033*c240h120V\033*c5P"), 0);
    corner_of(300, 300, &x0, &y0);
    EXPECT_EQ(mismatches(x0, y0, x0 + 100, y0 + 50, [](int, int) { return true; }), 0);
    // Pixel placement 1 takes one pixel off the far edges.
    clear_page();
    ASSERT_EQ(run("\033*l1R\033*c0P\033*l0R"), 0);
    EXPECT_EQ(mismatches(x0, y0, x0 + 99, y0 + 49, [](int, int) { return true; }), 0);
    // Negative and unknown kinds draw nothing; huge sizes are clamped.
    clear_page();
    ASSERT_EQ(run("\033*c-1P\033*c6P\033*c9999999999a-9999999999B"), 0);
    EXPECT_EQ(mismatches(x0, y0, x0 + 100, y0 + 50, [](int, int) { return false; }), 0);
    EXPECT_EQ(pcs->rectangle_width, INT32_MAX);
    EXPECT_EQ(pcs->rectangle_height, INT32_MAX);

    // ESC*l#O: kept outside raster mode, ignored inside and above 255.
    ASSERT_EQ(run("\033*l204O"), 0);
    EXPECT_EQ(pcs->logical_op, 204);
    ASSERT_EQ(run("\033*l300O\033*r1A\033*l0O"), 0);
    EXPECT_EQ(pcs->logical_op, 204);
    ASSERT_EQ(run("\033*rB\033*l252O"), 0);
    EXPECT_EQ(pcs->logical_op, 252);
}

TEST_F(pcl_pattern_test, PatternsMadeInsideAMacroCallSurviveTheRestore)
{
    // Pattern 7 exists before the call; the macro deletes it, defines 9,
    // and fills with a cross-hatch built there for the first time.
    ASSERT_EQ(run("\033*c7G" + download(0, 1, 1, 8, "\x0f")), 0);
    ASSERT_NE(pcl_pattern_get_pcl_uptrn(pcs, 7), nullptr);   // the lookup cache holds 7
    // A fill with it sets the pattern reference point before the call.
    ASSERT_EQ(run("\033*p1000x1000Y\033*c8a8b\033*c4P"), 0);
    clear_page();
    ASSERT_EQ(pcs->bi_pattern_array[9], nullptr);
    const std::string body = "\033*c7G\033*c2Q\033*c9G" + download(0, 1, 1, 8, "\xf0") +
                             "\033*p300x300Y\033*c160a16b\033*c3g3P";
    ASSERT_EQ(run("\033&f5y0X" + body + "\033&f1X\033&f3X"), 0);
    // The call restores the pattern id, but not the dictionaries.
    EXPECT_EQ(pcs->current_pattern_id, 7);
    EXPECT_EQ(pcl_pattern_get_pcl_uptrn(pcs, 7), nullptr);
    pcl_pattern_t* p9 = pcl_pattern_get_pcl_uptrn(pcs, 9);
    ASSERT_NE(p9, nullptr);
    EXPECT_EQ(p9->ppat_data->data[0], 0xf0);
    EXPECT_NE(pcs->bi_pattern_array[9], nullptr);
    int x0, y0;
    corner_of(300, 300, &x0, &y0);
    EXPECT_EQ(mismatches(x0, y0, x0 + 160, y0 + 16, [&](int x, int y) { return bi_bit(9, x - refx(), y - refy()); }), 0);
    // The pattern made inside the macro fills afterwards.
    clear_page();
    ASSERT_EQ(run("\033*p300x300Y\033*c160a16b\033*c9G\033*c4P"), 0);
    EXPECT_EQ(mismatches(x0, y0, x0 + 160, y0 + 16, [&](int x, int) { return mod(x - refx(), 8) < 4; }), 0);
}

TEST_F(pcl_pattern_test, MaskRenderingIsReColouredInPlace)
{
    pcs->personality = pcl5c;   // the foreground command is a colour one
    auto shade = [&](int x, int y) { return bi_bit(3, x - refx(), y - refy()); };
    ASSERT_EQ(run("\033E\033*p300x300Y\033*c600a300b\033*c25G"), 0);
    int x0, y0;
    corner_of(300, 300, &x0, &y0);
    // Black foreground, transparent: the 1 bits in black.
    ASSERT_EQ(run("\033*c2P"), 0);
    EXPECT_EQ(mismatches(x0, y0, x0 + 600, y0 + 300, shade), 0);
    const std::uint64_t made = pcl_pattern_renderings_made();
    // White foreground over a black box: the mask's 1 bits turn white, its
    // 0 bits leave the black, and the pattern is not rendered again.
    ASSERT_EQ(run("\033*c0P\033*v0S\033*c2P"), 0);
    EXPECT_EQ(mismatches(x0, y0, x0 + 600, y0 + 300, [&](int x, int y) { return !shade(x, y); }), 0);
    EXPECT_EQ(pcl_pattern_renderings_made(), made);
    clear_page();
    ASSERT_EQ(run("\033*v1S\033*c2P"), 0);
    EXPECT_EQ(mismatches(x0, y0, x0 + 600, y0 + 300, shade), 0);
    EXPECT_EQ(pcl_pattern_renderings_made(), made);
    // Opaque: an image rendering for each foreground.
    ASSERT_EQ(run("\033*v1O\033*v1S\033*c0P\033*c2P"), 0);
    EXPECT_EQ(mismatches(x0, y0, x0 + 600, y0 + 300, shade), 0);
    EXPECT_EQ(pcl_pattern_renderings_made(), made + 1);
    ASSERT_EQ(run("\033*v0S\033*c2P"), 0);
    EXPECT_EQ(mismatches(x0, y0, x0 + 600, y0 + 300, [](int, int) { return false; }), 0);
    EXPECT_EQ(pcl_pattern_renderings_made(), made + 2);
    // A new placement renders the mask again (and drops the image one).
    ASSERT_EQ(run("\033*v0O\033*v1S\033*p5x7Y\033*p0R\033*p300x300Y\033*c2P"), 0);
    EXPECT_EQ(pcl_pattern_renderings_made(), made + 3);
    EXPECT_EQ(pcl_pattern_get_shade(pcs, 25)->pcol_ccolor, nullptr);
    EXPECT_EQ(mismatches(x0, y0, x0 + 600, y0 + 300, shade), 0);
}

TEST_F(pcl_pattern_test, ColouredPatternPixelsAreRemappedForThePalette)
{
    pcs->personality = pcl5c;
    // The 8-colour RGB palette: entry 0 black, 7 white.  Pixels 8 and 15
    // lie past it and wrap to 0 and 7.
    ASSERT_EQ(run("\033E\033*r3U\033*c5G" + download(1, 8, 1, 4, std::string("\x00\x07\x08\x0f", 4))), 0);
    ASSERT_EQ(run("\033*p300x300Y\033*c400a20b"), 0);
    int x0, y0;
    corner_of(300, 300, &x0, &y0);
    auto black_px = [&](int x, int) { return mod(x - refx(), 4) % 2 == 0; };
    // Transparent: the white pixels leave the page alone.
    ASSERT_EQ(run("\033*c4P"), 0);
    EXPECT_EQ(mismatches(x0, y0, x0 + 400, y0 + 20, black_px), 0);
    ASSERT_EQ(run("\033*c0P\033*c4P"), 0);
    EXPECT_EQ(mismatches(x0, y0, x0 + 400, y0 + 20, [](int, int) { return true; }), 0);
    // Opaque: they paint white.
    ASSERT_EQ(run("\033*v1O\033*c0P\033*c4P"), 0);
    EXPECT_EQ(mismatches(x0, y0, x0 + 400, y0 + 20, black_px), 0);
    // The pattern keeps its own pixels; the rendering holds the remapped copy.
    const pcl_pattern_t* p = pcl_pattern_get_pcl_uptrn(pcs, 5);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p->ppat_data->data), 4), std::string("\x00\x07\x08\x0f", 4));
    ASSERT_NE(p->pcol_ccolor, nullptr);
    ASSERT_NE(p->pcol_ccolor->premap, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p->pcol_ccolor->premap), 4), std::string("\x00\x07\x00\x07", 4));
}

TEST_F(pcl_pattern_test, ForegroundForImages)
{
    pcs->personality = pcl5c;
    const kq_rect box{{100, 100}, {164, 132}};
    auto fill = [&](bool for_image) {
        clear_page();
        EXPECT_EQ(pcl_set_drawing_color(pcs, pcl_pattern_solid_frgrnd, 0, for_image), 0);
        kq_matrix ctm;
        kq_currentmatrix(pcs->pgs, &ctm);
        const kq_matrix ident{1, 0, 0, 1, 0, 0};
        kq_setmatrix(pcs->pgs, &ident);
        EXPECT_EQ(kq_rectfill(pcs->pgs, &box, 1), 0);
        kq_setmatrix(pcs->pgs, &ctm);
        long n = 0;
        for (int y = 100; y < 132; ++y)
            for (int x = 100; x < 164; ++x)
                n += ink(x, y);
        return n;
    };
    auto is_pattern = [&] {
        return kq_color_space_get_index(pcs->pgs->color[0].color_space) == kq_color_space_index_Pattern;
    };
    // A cyan foreground taken from an RGB palette (1) while the current
    // palette (0) is CMY: images paint black, other drawing cyan.
    ASSERT_EQ(run("\033E\033*r-3U\033&p1I\033&p6C\033&p1S\033*r3U\033*v6S\033&p0S"), 0);
    ASSERT_EQ(pcs->sel_palette_id, 0);
    const long cyan = fill(false);
    EXPECT_GT(cyan, 0);
    EXPECT_LT(cyan, 64 * 32);
    EXPECT_EQ(fill(true), 64 * 32);
    // Foreground and palette of one kind: images paint the foreground too.
    ASSERT_EQ(run("\033&p1S"), 0);
    EXPECT_EQ(fill(true), cyan);

    // The palette's halftone changed after the foreground was taken: an
    // image paints the foreground through the solid pattern.
    ASSERT_EQ(run("\033E\033*v1S\033*t7J"), 0);
    const std::uint64_t made = pcl_pattern_renderings_made();
    EXPECT_EQ(fill(false), 64 * 32);
    EXPECT_FALSE(is_pattern());
    EXPECT_EQ(pcl_pattern_renderings_made(), made);
    EXPECT_EQ(fill(true), 64 * 32);
    EXPECT_TRUE(is_pattern());
    EXPECT_EQ(pcl_pattern_renderings_made(), made + 1);
    // A foreground taken now has the palette's halftone (index 1 of the
    // default palette would reuse the default foreground made before).
    ASSERT_EQ(run("\033*v0S"), 0);
    EXPECT_EQ(fill(true), 0);
    EXPECT_FALSE(is_pattern());
    EXPECT_EQ(pcl_pattern_renderings_made(), made + 1);
}

TEST_F(pcl_pattern_test, TransparencyCommands)
{
    ASSERT_EQ(run("\033*v0N\033*v1O"), 0);
    EXPECT_EQ(pcs->source_transparent, 1);
    EXPECT_EQ(pcs->pcl_pattern_transparent, 0);
    ASSERT_EQ(run("\033*v1N\033*v2O\033*v5T"), 0);
    EXPECT_EQ(pcs->source_transparent, 0);
    EXPECT_EQ(pcs->pcl_pattern_transparent, 0);
    EXPECT_EQ(pcs->pattern_type, 0);
}

}  // namespace
}  // namespace corvane::testing
