// HP-GL/2 line and fill attributes and pen colours, driven through the
// HP-GL/2 parser on a real interpreter instance (300-dpi 1-bit page), and
// one whole job through the program onto a colour page.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/color/icc_manager_cspace.h"
#include "base/devices/pnm/pnm_device.h"
#include "base/state/line_params.h"
#include "base/state/state_color.h"
#include "pcl/hpgl/hpgl_draw_fixture.h"
#include "pcl/hpgl/hpgl_lineattrs.h"
#include "pcl/pcl_indexed.h"
#include "pcl/pcl_pattern.h"

namespace corvane::testing {
namespace {

class hpgl_attrs_test : public hpgl_draw_test {
protected:
    // The page is monochrome, which makes the instance PCL5E; the colour
    // commands are tried under PCL5C.
    void SetUp() override
    {
        hpgl_draw_test::SetUp();
        pcs->personality = pcl5c;
    }
    std::array<int, 3> entry(int pen) const
    {
        const std::uint8_t* p = pcl_cs_indexed_get_palette(pcs->ppalet->pindexed) + 3 * pen;
        return {p[0], p[1], p[2]};
    }
    int pens() const { return hpgl_number_of_pens(pcs); }
    float width(int pen) const { return hpgl_get_pen_width(pcs, pen); }
    bool has_rf(int id) { return pcl_pattern_get_gl_uptrn(pcs, id) != nullptr; }
};

// LT: the saved record of LT; comes back with LT99 only while the pen has
// not moved; bad lengths and modes are ignored; UL replaces both tables.
TEST_F(hpgl_attrs_test, LineTypesAndPatterns)
{
    hpgl_state_t& g = pcs->g;
    ASSERT_EQ(run("IN;"), 0);
    EXPECT_EQ(g.line_type.is_solid, 1);
    EXPECT_EQ(g.line_type.pattern_length, 4.0f);
    EXPECT_EQ(g.line_type.pattern_length_relative, 0);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(g.fixed_line_type[i].count, hpgl_fixed_pats[i].count);
        EXPECT_EQ(g.adaptive_line_type[i].count, hpgl_adaptive_pats[i].count);
    }
    EXPECT_EQ(g.fixed_line_type[3].gap[0], 0.8);
    EXPECT_EQ(g.adaptive_line_type[7].gap[8], 0.25);

    // Ignored forms leave LT3,5,1 in place.
    ASSERT_EQ(run("LT3,5,1;"), 0);
    for (const char* ignored : {"LT2,0;", "LT2,-1;", "LT2,4,2;", "LT9;", "LT-9;"}) {
        ASSERT_EQ(run(ignored), 0);
        EXPECT_EQ(g.line_type.type, 3) << ignored;
        EXPECT_EQ(g.line_type.pattern_length, 5.0f) << ignored;
        EXPECT_EQ(g.line_type.pattern_length_relative, 1) << ignored;
        EXPECT_EQ(g.line_type.is_solid, 0) << ignored;
    }
    // LT-4 keeps length and mode; LT0 is solid.
    ASSERT_EQ(run("LT-4;"), 0);
    EXPECT_EQ(g.line_type.type, -4);
    EXPECT_EQ(g.line_type.pattern_length, 5.0f);
    ASSERT_EQ(run("LT0;"), 0);
    EXPECT_EQ(g.line_type.is_solid, 1);

    // LT; saves, LT99 restores with the pen where it was ...
    ASSERT_EQ(run("LT3,5,1;PU100,100;LT;PD;LT99;"), 0);
    EXPECT_EQ(g.line_type.is_solid, 0);
    EXPECT_EQ(g.line_type.type, 3);
    ASSERT_EQ(run("PU;"), 0);
    // ... and does nothing once the pen has moved.
    ASSERT_EQ(run("LT2;PU100,100;LT;PU200,200;LT99;"), 0);
    EXPECT_EQ(g.line_type.is_solid, 1);
    // While a dashed type is current LT99 does nothing either.
    ASSERT_EQ(run("LT2;PU100,100;LT;LT4;LT99;"), 0);
    EXPECT_EQ(g.line_type.type, 4);

    // UL3,1,1: half dash, half gap for LT3 and LT-3; drawn as 80/80 of a
    // 4 mm pattern.
    ASSERT_EQ(run("UL3,1,1;"), 0);
    for (const hpgl_line_pattern_t* p : {&g.fixed_line_type[2], &g.adaptive_line_type[2]}) {
        EXPECT_EQ(p->count, 2);
        EXPECT_EQ(p->gap[0], 0.5);
        EXPECT_EQ(p->gap[1], 0.5);
    }
    ASSERT_EQ(run("LT3,4,1;PU0,0;PD1000,0;"), 0);
    ASSERT_EQ(hpgl_draw_current_path(pcs, hpgl_rm_vector), 0);
    ASSERT_EQ(kq_currentdash_length(pcs->pgs), 2u);
    EXPECT_NEAR(kq_currentdash_pattern(pcs->pgs)[0], 80, 1e-3);
    EXPECT_NEAR(kq_currentdash_pattern(pcs->pgs)[1], 80, 1e-3);
    // Ignored: index 0 or 9, a negative gap, no gaps, all gaps 0.
    for (const char* ignored : {"UL0,1,1;", "UL9,1;", "UL3,1,-1;", "UL3;", "UL3,0,0;"}) {
        ASSERT_EQ(run(ignored), 0);
        EXPECT_EQ(g.fixed_line_type[2].count, 2) << ignored;
    }
    // UL; puts every pattern back.
    ASSERT_EQ(run("UL;"), 0);
    EXPECT_EQ(g.fixed_line_type[2].count, 2);
    EXPECT_EQ(g.fixed_line_type[2].gap[0], 0.7);
    EXPECT_EQ(g.adaptive_line_type[2].count, 3);
}

// LA changes all or nothing; its pairs are bounded by the argument store.
TEST_F(hpgl_attrs_test, LineAttributes)
{
    hpgl_state_t& g = pcs->g;
    ASSERT_EQ(run("IN;LA1,2;"), 0);
    EXPECT_EQ(g.line_end, 2);
    EXPECT_EQ(g.line_join, 1);
    for (const char* ignored : {"LA1,2,2;", "LA1,5;", "LA2,7;", "LA4,1;", "LA2,3,1,0;"}) {
        ASSERT_EQ(run("LA1,3,2,4,3,7;"), 0);
        ASSERT_EQ(run(ignored), 0);
        EXPECT_EQ(g.line_end, 3) << ignored;
        EXPECT_EQ(g.line_join, 4) << ignored;
        EXPECT_EQ(g.miter_limit, 7.0f) << ignored;
    }
    ASSERT_EQ(run("LA3,0.5;"), 0);
    EXPECT_EQ(g.miter_limit, 1.0f);
    ASSERT_EQ(run("LA;"), 0);
    EXPECT_EQ(g.line_end, 1);
    EXPECT_EQ(g.line_join, 1);
    EXPECT_EQ(g.miter_limit, 5.0f);
    // Ten pairs are read; an eleventh (invalid here) is dropped unread.
    ASSERT_EQ(run("LA1,2,1,2,1,2,1,2,1,2,1,2,1,2,1,2,1,2,2,5,1,9;PU;"), 0);
    EXPECT_EQ(g.line_end, 2);
    EXPECT_EQ(g.line_join, 5);
}

// SP wraps pens past the last into 1 ... n-1 by modulo.
TEST_F(hpgl_attrs_test, SelectPen)
{
    hpgl_state_t& g = pcs->g;
    ASSERT_EQ(run("IN;NP8;"), 0);
    ASSERT_EQ(pens(), 8);
    const int cases[][2] = {{9, 2}, {15, 1}, {8, 1}, {14, 7}, {7, 7}, {0, 0}, {32767, 32766 % 7 + 1}};
    for (const auto& c : cases) {
        ASSERT_EQ(run("SP" + std::to_string(c[0]) + ";"), 0);
        EXPECT_EQ(g.selected_pen, c[1]) << c[0];
    }
    ASSERT_EQ(run("SP3;SP-1;"), 0);
    EXPECT_EQ(g.selected_pen, 3);
    ASSERT_EQ(run("SP;"), 0);
    EXPECT_EQ(g.selected_pen, 0);
    // Selecting another pen draws the pending path first.
    ASSERT_EQ(run("SP1;PU0,0;PD100,0;SP1;"), 0);
    EXPECT_EQ(elements(), "ML");
    ASSERT_EQ(run("SP2;"), 0);
    EXPECT_EQ(elements(), "");
}

// PW: metric, relative, one device pixel for 0, one pen or all; WU resets.
TEST_F(hpgl_attrs_test, PenWidths)
{
    hpgl_state_t& g = pcs->g;
    ASSERT_EQ(run("IN;NP8;"), 0);
    for (int p = 0; p < 8; ++p)
        EXPECT_FLOAT_EQ(width(p), 14.0f) << p;
    ASSERT_EQ(run("PW0.5,3;"), 0);
    EXPECT_FLOAT_EQ(width(3), 20.0f);
    EXPECT_FLOAT_EQ(width(2), 14.0f);
    ASSERT_EQ(run("PW1,8;PW1,-1;"), 0);   // no pen 8: ignored
    EXPECT_FLOAT_EQ(width(3), 20.0f);
    ASSERT_EQ(run("PW0;"), 0);
    for (int p = 0; p < 8; ++p)
        EXPECT_FLOAT_EQ(width(p), float(1016.0 / 300)) << p;
    const double diagonal = std::hypot(g.p2_x - g.p1_x, g.p2_y - g.p1_y);
    ASSERT_EQ(run("WU1;"), 0);
    for (int p = 0; p < 8; ++p)
        EXPECT_NEAR(width(p), 0.001 * diagonal, 1e-3) << p;
    ASSERT_EQ(run("PW2,1;"), 0);
    EXPECT_NEAR(width(1), 0.02 * diagonal, 1e-2);
    ASSERT_EQ(run("WU2;"), 0);   // ignored
    EXPECT_EQ(g.pen_width_relative, 1);
    ASSERT_EQ(run("WU;"), 0);
    EXPECT_EQ(g.pen_width_relative, 0);
    EXPECT_FLOAT_EQ(width(1), 14.0f);
    // A wide pen strokes wide on the page: 1 mm is about 11.8 pixels.
    clear_page();
    ASSERT_EQ(run("PW1;SP1;PU1000,1000;PD3000,1000;"), 0);
    ASSERT_EQ(hpgl_draw_current_path(pcs, hpgl_rm_vector), 0);
    const kq_point m = device_of(2000, 1000);
    EXPECT_NEAR(ink_in(int(m.x), int(m.y) - 20, int(m.x), int(m.y) + 20), 40 * px_per_plu, 1.0);
}

// FT and SV: every type's parameters, and the ignored forms.
TEST_F(hpgl_attrs_test, FillAndScreenTypes)
{
    hpgl_state_t& g = pcs->g;
    ASSERT_EQ(run("IN;FT3,100,45;FT4,50;"), 0);
    EXPECT_EQ(g.fill.type, 4);
    EXPECT_EQ(g.fill.hatch_spacing, 100);
    EXPECT_EQ(g.fill.hatch_angle, 45);
    EXPECT_EQ(g.fill.crosshatch_spacing, 50);
    EXPECT_EQ(g.fill.crosshatch_angle, 0);
    ASSERT_EQ(run("FT10,30;FT11,4,1;FT21,3;FT22,65535;"), 0);
    EXPECT_EQ(g.fill.type, 22);
    EXPECT_EQ(g.fill.shading, 30);
    EXPECT_EQ(g.fill.raster_fill_index, 4);
    EXPECT_EQ(g.fill.use_pen, 1);
    EXPECT_EQ(g.fill.pattern_type, 3);
    EXPECT_EQ(g.fill.pattern_id, 65535);
    for (const char* ignored : {"FT3,-5;", "FT10,101;", "FT10,-1;", "FT11,9;", "FT11,0;", "FT11,2,2;", "FT21,7;",
                                "FT22,65536;", "FT5;", "FT12;"}) {
        ASSERT_EQ(run(ignored), 0);
        EXPECT_EQ(g.fill.type, 22) << ignored;
        EXPECT_EQ(g.fill.shading, 30) << ignored;
        EXPECT_EQ(g.fill.raster_fill_index, 4) << ignored;
        EXPECT_EQ(g.fill.hatch_spacing, 100) << ignored;
    }
    // Missing numbers keep the current ones; FT1 resets them all.
    ASSERT_EQ(run("FT10;"), 0);
    EXPECT_EQ(g.fill.type, 10);
    EXPECT_EQ(g.fill.shading, 30);
    ASSERT_EQ(run("FT;"), 0);
    EXPECT_EQ(g.fill.type, 1);
    EXPECT_EQ(g.fill.shading, 100);
    EXPECT_EQ(g.fill.hatch_spacing, 0);
    EXPECT_EQ(g.fill.raster_fill_index, 1);
    EXPECT_EQ(g.fill.use_pen, 0);

    ASSERT_EQ(run("SV1,50;"), 0);
    EXPECT_EQ(g.screen.type, 1);
    EXPECT_EQ(g.screen.shading, 50);
    for (const char* ignored : {"SV1;", "SV1,101;", "SV2,9;", "SV21;", "SV21,7;", "SV22;", "SV3;", "SV23;"}) {
        ASSERT_EQ(run(ignored), 0);
        EXPECT_EQ(g.screen.type, 1) << ignored;
        EXPECT_EQ(g.screen.shading, 50) << ignored;
    }
    ASSERT_EQ(run("SV2,3,1;"), 0);
    EXPECT_EQ(g.screen.type, 2);
    EXPECT_EQ(g.screen.raster_fill_index, 3);
    EXPECT_EQ(g.screen.use_pen, 1);
    // SV; sets the type alone; SV0 also the parameters.
    ASSERT_EQ(run("SV;"), 0);
    EXPECT_EQ(g.screen.type, 0);
    EXPECT_EQ(g.screen.raster_fill_index, 3);
    ASSERT_EQ(run("SV0;"), 0);
    EXPECT_EQ(g.screen.raster_fill_index, 1);
    EXPECT_EQ(g.screen.shading, 100);
}

// AC, MC, PP, TR and SM.
TEST_F(hpgl_attrs_test, AnchorRasterOpPlacementTransparencySymbols)
{
    hpgl_state_t& g = pcs->g;
    ASSERT_EQ(run("IN;AC100,200;AC5;"), 0);
    EXPECT_EQ(g.anchor_corner_x, 100);
    EXPECT_EQ(g.anchor_corner_y, 200);
    ASSERT_EQ(run("AC;"), 0);
    EXPECT_EQ(g.anchor_corner_x, 0);

    struct {
        const char* mc;
        int op;
    } mc[] = {{"MC1;", 168}, {"MC1,300;", 252}, {"MC1,90;", 90}, {"MC2,90;", 90}, {"MC0;", 252},
              {"MC1,-1;", 255}, {"MC1,256;", 252}};
    for (const auto& c : mc) {
        ASSERT_EQ(run(c.mc), 0);
        EXPECT_EQ(pcs->logical_op, c.op) << c.mc;
    }
    ASSERT_EQ(run("PP1;PP2;"), 0);
    EXPECT_EQ(pcs->pp_mode, 1);
    ASSERT_EQ(run("PP;"), 0);
    EXPECT_EQ(pcs->pp_mode, 0);
    ASSERT_EQ(run("TR0;TR2;"), 0);
    EXPECT_EQ(g.source_transparent, 0);
    ASSERT_EQ(run("TR;"), 0);
    EXPECT_EQ(g.source_transparent, 1);

    // SM looks at the byte after it and leaves it to the parser.
    ASSERT_EQ(run("SM*;"), 0);
    EXPECT_EQ(g.symbol_mode, '*');
    ASSERT_EQ(run("SM;"), 0);
    EXPECT_EQ(g.symbol_mode, 0);
    ASSERT_EQ(run({"SM", "  ", "#PA1,1;"}), 0);   // cut by buffer ends
    EXPECT_EQ(g.symbol_mode, '#');
    EXPECT_EQ(g.pos_x, 1);
    ASSERT_EQ(run("SM\x01;"), 0);   // not a symbol: nothing changes
    EXPECT_EQ(g.symbol_mode, '#');
    ASSERT_EQ(run("SM\xb0;"), 0);
    EXPECT_EQ(g.symbol_mode, 0xb0);
    // The overlay reset (through IN) switches it off.
    ASSERT_EQ(run("IN;"), 0);
    EXPECT_EQ(g.symbol_mode, 0);
}

// PP1 moves polygon fills by a device pixel towards the default matrix's
// image of (-1, -1).  RQ fills with placement 0 and keeps PP1.
TEST_F(hpgl_attrs_test, PixelPlacement)
{
    auto box_of = [&](const std::string& plot) {
        clear_page();
        EXPECT_EQ(run(plot), 0);
        std::array<int, 4> b{};
        EXPECT_TRUE(page().bbox(b.data()));
        return b;
    };
    const auto centred = box_of("IN;SP1;PA1000,1000;RA2000,2000;");
    kq_matrix m;
    ASSERT_GE(kq_defaultmatrix(pcs->pgs, &m), 0);
    kq_point v;
    ASSERT_EQ(kq_distance_transform(-1, -1, &m, &v), 0);
    const int dx = v.x < 0 ? -1 : 1, dy = v.y < 0 ? -1 : 1;
    const auto grid = box_of("PP1;PA1000,1000;RA2000,2000;");
    EXPECT_EQ(grid[0], centred[0] + dx);
    EXPECT_EQ(grid[2], centred[2] + dx);
    EXPECT_EQ(grid[1], centred[1] + dy);
    EXPECT_EQ(grid[3], centred[3] + dy);
    EXPECT_EQ(box_of("PA1000,1000;RQ1000,1000;"), centred);
    EXPECT_EQ(pcs->pp_mode, 1);
    EXPECT_EQ(box_of("PP0;PA1000,1000;RA2000,2000;"), centred);
}

// PC, NP and CR change the palette's pens; PCL5E ignores them.
TEST_F(hpgl_attrs_test, PenColours)
{
    ASSERT_EQ(run("IN;"), 0);
    ASSERT_EQ(pens(), 8);
    const auto red = std::array<int, 3>{255, 0, 0};
    const auto pen1 = entry(1), pen3 = entry(3);
    ASSERT_NE(pen1, red);
    ASSERT_EQ(run("PC1,255,0,0;"), 0);
    EXPECT_EQ(entry(1), red);
    ASSERT_EQ(run("PC1;"), 0);
    EXPECT_EQ(entry(1), pen1);
    ASSERT_EQ(run("PC1,255,0,0;PC3,0,0,0;PC;"), 0);
    EXPECT_EQ(entry(1), pen1);
    EXPECT_EQ(entry(3), pen3);
    for (const char* nothing : {"PC1,255;", "PC1,255,0;", "PC8,255,0,0;", "PC-1,255,0,0;"}) {
        ASSERT_EQ(run(nothing), 0);
        EXPECT_EQ(entry(1), pen1) << nothing;
    }

    ASSERT_EQ(run("NP1;"), 0);
    EXPECT_EQ(pens(), 8);
    ASSERT_EQ(run("NP4;"), 0);
    EXPECT_EQ(pens(), 4);
    ASSERT_EQ(run("NP40000;"), 0);
    EXPECT_EQ(pens(), 4);
    ASSERT_EQ(run("NP;"), 0);
    EXPECT_EQ(pens(), 8);

    // A range of 0..51: 51 is full red; partial ranges change nothing;
    // CR; is 0..255 again.
    ASSERT_EQ(run("CR0,51,0,51,0,51;PC2,51,0,0;"), 0);
    EXPECT_EQ(entry(2), red);
    for (const char* nothing : {"CR0;", "CR0,1,2,3,4;"}) {
        ASSERT_EQ(run(nothing), 0);
        ASSERT_EQ(run("PC2,51,0,0;"), 0);
        EXPECT_EQ(entry(2), red) << nothing;
    }
    ASSERT_EQ(run("CR;PC2,51,0,0;"), 0);
    EXPECT_EQ(entry(2)[0], 51);

    // Under PCL5E none of the three does anything.
    pcs->personality = pcl5e;
    const int n = pens();
    const auto before = entry(1);
    ASSERT_EQ(run("PC1,1,2,3;NP4;CR0,1,0,1,0,1;PC1,1,1,1;"), 0);
    EXPECT_EQ(pens(), n);
    EXPECT_EQ(entry(1), before);
    pcs->personality = pcl5c;
}

// A pen past the palette's last entry wraps into 1 ... n-1, a negative pen
// takes entry 0; a white pen paints through the empty pattern.
TEST_F(hpgl_attrs_test, PenColourWrap)
{
    ASSERT_EQ(run("IN;NP8;"), 0);
    const int cases[][2] = {{8, 1}, {9, 2}, {14, 7}, {15, 1}, {3, 3}};
    for (const auto& c : cases) {
        ASSERT_EQ(hpgl_set_pen_color(pcs, c[0]), 0);
        const kq_client_color* cc = kq_currentcolor(pcs->pgs);
        EXPECT_EQ(cc->pattern, nullptr) << c[0];
        EXPECT_EQ(cc->paint.values[0], float(c[1])) << c[0];
    }
    for (int white : {-1, 0, 16}) {   // 16 wraps to 1: made white first
        if (white == 16) {
            ASSERT_EQ(run("PC1,255,255,255;"), 0);
        }
        ASSERT_EQ(hpgl_set_pen_color(pcs, white), 0);
        EXPECT_NE(kq_currentcolor(pcs->pgs)->pattern, nullptr) << white;
    }
}

// RF: a 0/1 pattern gets a mask too, a pen pattern only under PCL5E; RF1
// removes; bad sizes are ignored; a definition cut at any byte is the same.
TEST_F(hpgl_attrs_test, RasterFillPatterns)
{
    ASSERT_EQ(run("IN;RF1,2,2,1,0,0,1;"), 0);
    ASSERT_TRUE(has_rf(1));
    ASSERT_TRUE(has_rf(-1));
    const pcl_pattern_data_t* d = pcl_pattern_get_gl_uptrn(pcs, 1)->ppat_data;
    EXPECT_EQ(d->depth, 8);
    EXPECT_EQ(d->colored, 1);
    EXPECT_EQ(std::vector<int>(d->data, d->data + 4), (std::vector<int>{1, 0, 0, 1}));
    const pcl_pattern_data_t* m = pcl_pattern_get_gl_uptrn(pcs, -1)->ppat_data;
    EXPECT_EQ(m->depth, 1);
    EXPECT_EQ(m->colored, 0);
    EXPECT_EQ(m->data[0], 0x80);
    EXPECT_EQ(m->data[1], 0x40);

    // Pens other than 0 and 1: no mask, and the old mask of 1 goes.
    ASSERT_EQ(run("RF1,2,2,2,0,0,2;"), 0);
    EXPECT_TRUE(has_rf(1));
    EXPECT_FALSE(has_rf(-1));
    pcs->personality = pcl5e;
    ASSERT_EQ(run("RF2,2,2,2,0,0,2;"), 0);
    pcs->personality = pcl5c;
    EXPECT_TRUE(has_rf(2));
    EXPECT_TRUE(has_rf(-2));
    // Short data: the rest is 0.
    ASSERT_EQ(run("RF3,3,1,5;"), 0);
    EXPECT_EQ(std::vector<int>(pcl_pattern_get_gl_uptrn(pcs, 3)->ppat_data->data,
                               pcl_pattern_get_gl_uptrn(pcs, 3)->ppat_data->data + 3),
              (std::vector<int>{5, 0, 0}));

    for (const char* ignored : {"RF0,1,1,1;", "RF9,1,1,1;", "RF4,0,1;", "RF4,256,1;", "RF4,1;", "RF4,1,256;"}) {
        ASSERT_EQ(run(ignored), 0);
        EXPECT_FALSE(has_rf(4)) << ignored;
    }
    ASSERT_EQ(run("RF1;"), 0);
    EXPECT_FALSE(has_rf(1));
    EXPECT_TRUE(has_rf(2));
    ASSERT_EQ(run("RF;"), 0);
    for (int id : {2, -2, 3})
        EXPECT_FALSE(has_rf(id)) << id;

    // Cut at every byte: the same pattern.
    const std::string rf = "RF5,3,2,1,22,0,1,300,-4;PU;";
    for (std::size_t cut = 0; cut <= rf.size(); ++cut) {
        ASSERT_EQ(run("RF;"), 0);
        ASSERT_EQ(run({rf.substr(0, cut), rf.substr(cut)}), 0) << cut;
        ASSERT_TRUE(has_rf(5)) << cut;
        const pcl_pattern_data_t* p = pcl_pattern_get_gl_uptrn(pcs, 5)->ppat_data;
        EXPECT_EQ(std::vector<int>(p->data, p->data + 6), (std::vector<int>{1, 22, 0, 1, 300 & 0xff, 252})) << cut;
        EXPECT_FALSE(has_rf(-5)) << cut;
    }
}

// Raster fills on the page: the pen pattern tiles at device pixels (pen 1
// black, pen 0 left alone under TR1); its mask takes the pen with FT11,n,1.
TEST_F(hpgl_attrs_test, RasterFillOnThePage)
{
    const kq_point lo = device_of(1000, 1000), hi = device_of(2000, 2000);
    const int x0 = int(lo.x) + 4, x1 = x0 + 200, y0 = int(hi.y) + 4, y1 = y0 + 200;
    auto checker = [&] {
        long same = 0, differ = 0, on = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
                same += ink(x, y) == ink(x + 1, y + 1);
                differ += ink(x, y) != ink(x + 1, y);
                on += ink(x, y);
            }
        const long n = long(x1 - x0) * (y1 - y0);
        EXPECT_EQ(same, n);
        EXPECT_EQ(differ, n);
        EXPECT_EQ(on * 2, n);
    };
    ASSERT_EQ(run("IN;SP1;RF1,2,2,1,0,0,1;FT11,1;PA1000,1000;RA2000,2000;"), 0);
    checker();
    // The mask in pen 1 gives the same pixels.
    clear_page();
    ASSERT_EQ(run("FT11,1,1;PA1000,1000;RA2000,2000;"), 0);
    checker();
    // Removed: the pen paints solid (|pen| of the fallback).
    clear_page();
    ASSERT_EQ(run("RF1;FT11,1;PA1000,1000;RA2000,2000;"), 0);
    EXPECT_EQ(ink_in(x0, y0, x1, y1), long(x1 - x0 + 1) * (y1 - y0 + 1));
}

// Shading and cross-hatch fills paint the pen through the built-in
// patterns; a white pen with TR0 paints white, with TR1 nothing.
TEST_F(hpgl_attrs_test, ShadedAndPatternFills)
{
    const kq_point lo = device_of(1000, 1000), hi = device_of(2000, 2000);
    const int x0 = int(lo.x) + 20, x1 = x0 + 255, y0 = int(hi.y) + 20, y1 = y0 + 255;   // 16 whole tiles
    const long area = 256L * 256;
    struct {
        const char* fill;
        double fraction;
    } cases[] = {{"FT10,30;", 64.0 / 256}, {"FT10,100;", 1.0}, {"FT10,0;", 0.0}, {"FT21,2;", 32.0 / 256}};
    for (const auto& c : cases) {
        clear_page();
        ASSERT_EQ(run(std::string("IN;SP1;") + c.fill + "PA1000,1000;RA2000,2000;"), 0);
        const double f = double(ink_in(x0, y0, x1, y1)) / area;
        EXPECT_NEAR(f, c.fraction, 1e-9) << c.fill;
    }
    // Pen 0 (white) shaded over black: TR0 whitens the pattern's pixels and
    // its gaps, TR1 leaves the black.
    for (int opaque = 0; opaque < 2; ++opaque) {
        for (int y = 0; y < page_h; ++y)
            std::memset(md->line_ptrs[y], 0xff, (page_w + 7) / 8);
        ASSERT_EQ(run(std::string("IN;") + (opaque ? "TR0;" : "") + "SP0;FT10,30;PA1000,1000;RA2000,2000;"), 0);
        EXPECT_EQ(ink_in(x0, y0, x1, y1), opaque ? 0 : area) << opaque;
    }
}

// The job of the issue through the program onto a 300-dpi colour page:
// red dashed line, hatched, shaded and raster-filled rectangles, each with
// the computed colours, dash period and hatch spacing.
TEST_F(hpgl_attrs_test, ColourPageThroughTheProgram)
{
    const kx_device* const list[] = {&kq_ppmraw_device, nullptr};
    devices = list;
    pcl_active_init_table = pcl_init_table;
    // RF1: a 4 x 4 tile of pens 1 (black), 2 (red) and 0 (white).
    const std::string job = std::string("\033E\033%0B") +
                            "IN;NP8;PC2,255,0,0;SP2;PW1;LT3,5,1;PA1016,1016;PD7112,1016;PU;"
                            "FT3,50,45;PA1016,2032;RA3048,4064;"
                            "FT10,30;PA4064,2032;RR2032,2032;"
                            "RF1,4,4,1,2,0,0,2,1,0,0,0,0,1,2,0,0,2,1;FT11,1;PA1016,5080;RA3048,7112;"
                            "\033%0A\f";
    const std::string out = (dir / "page.ppm").string();
    ASSERT_EQ(run_job(job, {"-sDEVICE=ppmraw", "-r300", "-sOutputFile=" + out}), 0);
    std::ifstream f(out, std::ios::binary);
    auto token = [&] {
        std::string t;
        for (f >> std::ws; f.peek() == '#';) {
            std::getline(f, t);
            f >> std::ws;
        }
        f >> t;
        return t;
    };
    const std::string magic = token();
    const int w = std::stoi(token()), h = std::stoi(token()), maxval = std::stoi(token());
    f.get();
    ASSERT_EQ(magic, "P6");
    ASSERT_EQ(maxval, 255);
    std::vector<unsigned char> px(std::size_t(w) * h * 3);
    f.read(reinterpret_cast<char*>(px.data()), std::streamsize(px.size()));
    ASSERT_TRUE(f);
    auto at = [&](int x, int y) {
        const unsigned char* p = &px[(std::size_t(y) * w + x) * 3];
        return std::array<int, 3>{p[0], p[1], p[2]};
    };
    auto is_red = [&](int x, int y) {
        const auto c = at(x, y);
        return c[0] > 200 && c[1] < 60 && c[2] < 60;
    };
    auto is_white = [&](int x, int y) {
        const auto c = at(x, y);
        return c[0] > 240 && c[1] > 240 && c[2] > 240;
    };
    auto is_black = [&](int x, int y) {
        const auto c = at(x, y);
        return c[0] < 30 && c[1] < 30 && c[2] < 30;
    };
    // Plotter units to pixels: the line (y 1016, the lowest thing drawn) is
    // found from the bottom of the page; it is 1 mm (11.8 px) thick.
    int line_y = -1;
    for (int y = h - 1; y >= 0 && line_y < 0; --y)
        for (int x = 0; x < w; ++x)
            if (is_red(x, y)) {
                line_y = y;
                break;
            }
    ASSERT_GE(line_y, 0);
    const double s = 300.0 / 1016.0;
    const int mid = line_y - 5;
    int line_x0 = 0;
    while (line_x0 < w && !is_red(line_x0, mid))
        ++line_x0;
    ASSERT_LT(line_x0, w);
    // Dash runs along the line: 0.7 of 5 mm (41.3 px), period 5 mm (59.06 px).
    std::vector<std::pair<int, int>> runs;
    for (int x = line_x0; x < line_x0 + int(6096 * s); ++x) {
        if (is_red(x, mid) && (runs.empty() || runs.back().second != x - 1))
            runs.push_back({x, x});
        else if (is_red(x, mid))
            runs.back().second = x;
    }
    ASSERT_GE(runs.size(), 15u);
    for (std::size_t i = 0; i + 1 < runs.size(); ++i) {
        EXPECT_NEAR(runs[i].second - runs[i].first + 1, 0.7 * 200 * s, 1.5) << i;
        EXPECT_NEAR(runs[i + 1].first - runs[i].first, 200 * s, 1.5) << i;
    }
    // Every pixel on the page is red, black or white.
    long other = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            other += !is_red(x, y) && !is_white(x, y) && !is_black(x, y);
    EXPECT_EQ(other, 0);

    // Plotter point (x, y) in pixels, from the line's left end (1016, 1016)
    // and its middle; y grows downwards on the page.
    const double ox = line_x0 - 1016 * s, oy = mid + 1016 * s;
    auto pix = [&](double x, double y) { return std::pair<int, int>{int(ox + x * s), int(oy - y * s)}; };

    // Hatch at 45 degrees every 50 plotter units: along a row, red runs
    // start a whole number of 50 / sin 45 plotter units apart.
    {
        const auto [xa, ya] = pix(1200, 3000);
        const auto [xb, yb] = pix(2900, 3000);
        (void)yb;
        const double step = 50 / std::sin(M_PI / 4) * s;
        std::vector<int> starts;
        for (int x = xa; x < xb; ++x)
            if (is_red(x, ya) && !is_red(x - 1, ya))
                starts.push_back(x);
        ASSERT_GE(starts.size(), 10u);
        for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
            const double k = (starts[i + 1] - starts[i]) / step;
            EXPECT_NEAR(k, std::round(k), 0.1) << i;
            EXPECT_GE(std::round(k), 1) << i;
        }
    }
    // Shading 30: 64 of every 256 pixels of the built-in 16 x 16 tile red.
    {
        const auto [xa, ya] = pix(4400, 3800);
        long red = 0;
        for (int y = ya; y < ya + 256; ++y)
            for (int x = xa; x < xa + 256; ++x)
                red += is_red(x, y);
        EXPECT_EQ(red, 64L * 256);
    }
    // The raster fill: the 4 x 4 tile of black, red and white repeats.
    {
        const auto [xa, ya] = pix(1400, 6800);
        const int tile[4][4] = {{1, 2, 0, 0}, {2, 1, 0, 0}, {0, 0, 1, 2}, {0, 0, 2, 1}};
        auto kind = [&](int x, int y) { return is_black(x, y) ? 1 : is_red(x, y) ? 2 : 0; };
        // Find the tile's phase, then every pixel of a 64 x 64 block.
        int phase_x = -1, phase_y = -1;
        for (int py = 0; py < 4 && phase_x < 0; ++py)
            for (int px0 = 0; px0 < 4; ++px0) {
                bool ok = true;
                for (int j = 0; j < 4 && ok; ++j)
                    for (int i = 0; i < 4 && ok; ++i)
                        ok = kind(xa + i, ya + j) == tile[(j + py) % 4][(i + px0) % 4];
                if (ok) {
                    phase_x = px0, phase_y = py;
                    break;
                }
            }
        ASSERT_GE(phase_x, 0);
        long wrong = 0;
        for (int j = 0; j < 64; ++j)
            for (int i = 0; i < 64; ++i)
                wrong += kind(xa + i, ya + j) != tile[(j + phase_y) % 4][(i + phase_x) % 4];
        EXPECT_EQ(wrong, 0);
    }
}

}  // namespace
}  // namespace corvane::testing
