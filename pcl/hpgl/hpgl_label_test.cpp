// HP-GL/2 labels drawn by whole PCL jobs onto a 300-dpi 1-bit page: where
// the ink lands, where the pen ends, terminators, directions, origins, the
// buffer's cap, and bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/path/path.h"
#include "base/state/gstate.h"
#include "base/state/coord_ops.h"
#include "pcl/hpgl/hpgl_commands.h"
#include "pcl/hpgl/hpgl_coords.h"
#include "pcl/hpgl/hpgl_font.h"
#include "pcl/hpgl/hpgl_label.h"
#include "pcl/testing/pcl_instance_fixture.h"

namespace corvane::testing {
namespace {

constexpr double plu_per_point = 1016.0 / 72.0;
constexpr double px_per_plu = 300.0 / 1016.0;
// The default stick font: 9 characters per inch drawn from a 10.8-cpi cell,
// so the em is 1.5 pitches.
constexpr double stick_pitch = 8 * plu_per_point;     // 112.89 plotter units
constexpr double stick_em = 1.5 * stick_pitch;         // 169.33
constexpr double stick_cap = 992.0 / 1024 * 0.667 * stick_em;   // capital height, 109.4
constexpr double stick_cell = 1.28 * stick_em;         // line step, 216.7

struct box {
    int x0 = 0, y0 = 0, x1 = -1, y1 = -1;
    bool empty() const { return x1 < x0; }
};

class hpgl_label_test : public pcl_instance_fixture {
protected:
    // Feeds bytes as they stand, in pieces; the first error.
    int feed(const std::vector<std::string>& pieces)
    {
        for (const std::string& s : pieces) {
            pl_read_window_t w;
            pl_read_window_set(&w, reinterpret_cast<const std::uint8_t*>(s.data()),
                               static_cast<std::uint32_t>(s.size()));
            const int code = pl_process(inst, &w);
            if (code < 0)
                return code;
        }
        return 0;
    }
    // A plot inside HP-GL/2 mode; the pen is read before leaving it.
    int gl(const std::string& plot) { return feed({"\033%0B" + plot}); }
    int gl_pieces(const std::string& plot, std::size_t piece)
    {
        std::vector<std::string> pieces{"\033%0B"};
        for (std::size_t at = 0; at < plot.size(); at += piece)
            pieces.push_back(plot.substr(at, piece));
        return feed(pieces);
    }
    double pen_x() const { return pcs->g.pos_x; }
    double pen_y() const { return pcs->g.pos_y; }

    bool ink(int x, int y) const
    {
        return x >= 0 && y >= 0 && x < md->width && y < md->height && ((md->line_ptrs[y][x >> 3] >> (7 - (x & 7))) & 1);
    }
    box ink_box() const
    {
        box b{md->width, md->height, -1, -1};
        for (int y = 0; y < md->height; ++y) {
            const std::uint8_t* row = md->line_ptrs[y];
            for (int x = 0; x < md->width; ++x)
                if ((row[x >> 3] >> (7 - (x & 7))) & 1) {
                    b.x0 = std::min(b.x0, x), b.y0 = std::min(b.y0, y);
                    b.x1 = std::max(b.x1, x), b.y1 = std::max(b.y1, y);
                }
        }
        return b;
    }
    long ink_count() const
    {
        long n = 0;
        for (int y = 0; y < md->height; ++y)
            for (int x = 0; x < md->width; ++x)
                n += ink(x, y);
        return n;
    }
    // The ink pixels (x + y * width) of the page.
    std::vector<int> ink_pixels() const
    {
        std::vector<int> v;
        for (int y = 0; y < md->height; ++y)
            for (int x = 0; x < md->width; ++x)
                if (ink(x, y))
                    v.push_back(x + y * md->width);
        return v;
    }
    void clear_page()
    {
        for (int y = 0; y < md->height; ++y)
            std::fill(md->line_ptrs[y], md->line_ptrs[y] + (md->width + 7) / 8, 0);
    }
    // Device pixel of a plotter-unit point (scaling off).
    kq_point dev(double x, double y)
    {
        kq_point d{};
        EXPECT_EQ(hpgl_set_ctm(pcs), 0);
        kq_transform(pcs->pgs, x, y, &d);
        return d;
    }
    // The device box of a plotter-unit rectangle.
    box dev_box(double x0, double y0, double x1, double y1)
    {
        const kq_point a = dev(x0, y0), b = dev(x1, y1);
        return {int(std::lround(std::min(a.x, b.x))), int(std::lround(std::min(a.y, b.y))),
                int(std::lround(std::max(a.x, b.x))), int(std::lround(std::max(a.y, b.y)))};
    }
    // The ink lies inside `expected` grown by `slack` pixels and reaches
    // within `slack` of each of its edges.
    void expect_box(const box& got, const box& expected, int slack)
    {
        ASSERT_FALSE(got.empty());
        EXPECT_NEAR(got.x0, expected.x0, slack);
        EXPECT_NEAR(got.x1, expected.x1, slack);
        EXPECT_NEAR(got.y0, expected.y0, slack);
        EXPECT_NEAR(got.y1, expected.y1, slack);
    }
};

// The stick label's ink half a stroke beyond its glyphs: the default stroke
// is 0.06 em wide.
constexpr int stroke_px = 3;

// ---- Placing and advancing ----------------------------------------------------------

// LB ABC ETX with the defaults: the stick font, origin 1, path 0.  The ink
// sits on the baseline at the pen, the pen ends after the C, and a label cut
// at every byte draws the same page.
TEST_F(hpgl_label_test, LabelDrawsOnTheBaselineAndLeavesThePenAfterItsLastCharacter)
{
    const std::string plot = "IN;SP1;PA1000,1000;LBABC\003";
    ASSERT_EQ(gl(plot), 0);
    EXPECT_NEAR(pen_x(), 1000 + 3 * stick_pitch, 0.5);
    EXPECT_NEAR(pen_y(), 1000, 0.5);
    // 'A' starts at the cell's left edge; 'C' ends inside its cell.
    const box got = ink_box();
    const box cell = dev_box(1000, 1000, 1000 + 3 * stick_pitch, 1000 + stick_cap);
    EXPECT_NEAR(got.x0, cell.x0, stroke_px);
    EXPECT_NEAR(got.y0, cell.y0, stroke_px);
    EXPECT_NEAR(got.y1, cell.y1, stroke_px);
    EXPECT_LT(got.x1, cell.x1);
    EXPECT_GT(got.x1, dev(1000 + 2.4 * stick_pitch, 0).x);
    const auto whole = ink_pixels();
    const long n = ink_count();
    EXPECT_GT(n, 300);

    clear_page();
    ASSERT_EQ(gl_pieces(plot, 1), 0);
    EXPECT_NEAR(pen_x(), 1000 + 3 * stick_pitch, 0.5);
    EXPECT_TRUE(ink_pixels() == whole);
}

// Label origins: the ink moves by the offset the origin computes, and the
// pen then continues the line (can_concat) or goes to the carriage-return
// point.
TEST_F(hpgl_label_test, LabelOriginsPlaceTheLabelAndDecideWhereThePenGoes)
{
    const double W = 2 * stick_pitch;
    const double c = stick_cell / 1.6 / 1.4;   // the stick font's capital box
    const double o = 0.33 * c;
    struct row {
        int origin;
        double dx, dy;      // where the label's start lands, relative to the pen
        bool continues;     // the pen ends after the label
    };
    const row rows[] = {
        {1, 0, 0, true},          {2, 0, -c / 2, true},      {3, 0, -c, true},
        {4, -W / 2, 0, false},     {5, -W / 2, -c / 2, false}, {6, -W / 2, -c, false},
        {7, -W, 0, false},        {9, -W, -c, false},        {11, o, o, true},
        {13, o, -c - o, true},    {17, -W - o, o, false},    {19, -W - o, -c - o, false},
        {21, 0, 0, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.origin);
        clear_page();
        ASSERT_EQ(gl("IN;SP1;PA1000,1000;LO" + std::to_string(r.origin) + ";LBHH\003"), 0);
        // 'H' has stems at both ends of its ink; the ink runs from the
        // label's start to the second H's right stem.
        const box got = ink_box();
        const kq_point start = dev(1000 + r.dx, 1000 + r.dy);
        EXPECT_NEAR(got.x0, start.x, stroke_px);
        EXPECT_NEAR(got.y1, start.y, stroke_px);
        EXPECT_NEAR(got.y1 - got.y0, stick_cap * px_per_plu, 2 * stroke_px);
        if (r.continues) {
            // Moved back by the origin's offset: the next label continues
            // the line from the pen's first place.
            EXPECT_NEAR(pen_x(), 1000 + W, 0.5);
            EXPECT_NEAR(pen_y(), 1000, 0.5);
        } else {
            EXPECT_NEAR(pen_x(), 1000, 0.5);
            EXPECT_NEAR(pen_y(), 1000, 0.5);
        }
    }
    // An origin LO refuses stays as it was.
    ASSERT_EQ(gl("LO10;"), 0);
    EXPECT_EQ(pcs->g.label_origin, 21);
}

// A CR inside a label draws the first line at once and returns the pen; an
// LF steps down one stick cell (1.28 x the height); CP; is CR LF; CP with
// two numbers moves by cells, with one nothing.
TEST_F(hpgl_label_test, CarriageReturnLineFeedAndCharacterMoves)
{
    ASSERT_EQ(gl("IN;SP1;PA1000,1000;LBA\r\nB\003"), 0);
    EXPECT_NEAR(pen_x(), 1000 + stick_pitch, 0.5);
    EXPECT_NEAR(pen_y(), 1000 - stick_cell, 0.5);
    const box upper = [&] {
        box b = ink_box();
        return b;
    }();
    // Two capitals one above the other, each a pitch wide.
    expect_box(upper, dev_box(1000, 1000 - stick_cell, 1000 + 0.667 * 672 / 1024 * stick_em, 1000 + stick_cap),
               stroke_px);

    ASSERT_EQ(gl("CP;"), 0);
    EXPECT_NEAR(pen_x(), 1000, 0.5);
    EXPECT_NEAR(pen_y(), 1000 - 2 * stick_cell, 0.5);
    ASSERT_EQ(gl("CP2,1;"), 0);
    EXPECT_NEAR(pen_x(), 1000 + 2 * stick_pitch, 0.5);
    EXPECT_NEAR(pen_y(), 1000 - stick_cell, 0.5);
    ASSERT_EQ(gl("CP5;"), 0);
    EXPECT_NEAR(pen_x(), 1000 + 2 * stick_pitch, 0.5);
    // A tab is five spaces, a backspace one back.
    ASSERT_EQ(gl("PA1000,1000;LB\t\b\003"), 0);
    EXPECT_NEAR(pen_x(), 1000 + 4 * stick_pitch, 0.5);
    EXPECT_NEAR(pen_y(), 1000, 0.5);
}

// Directions and text paths: DI0,1 runs the label up the page, DV1 stacks it
// downwards; under SB1 the direction (1,1) is drawn at 0 degrees and (-1,2)
// at 90 degrees.
TEST_F(hpgl_label_test, DirectionsAndPaths)
{
    ASSERT_EQ(gl("IN;SP1;PA1000,1000;DI0,1;LBHH\003"), 0);
    EXPECT_NEAR(pen_x(), 1000, 0.5);
    EXPECT_NEAR(pen_y(), 1000 + 2 * stick_pitch, 0.5);
    // Turned a quarter left: the capitals' height runs towards -x.
    expect_box(ink_box(), dev_box(1000 - stick_cap, 1000, 1000, 1000 + stick_pitch + 0.667 * 672 / 1024 * stick_em),
               stroke_px);

    clear_page();
    ASSERT_EQ(gl("DI;DV1;PA1000,1000;LBHH\003"), 0);
    const double step = 0.96 * stick_em;
    // Path 1 places the label's top at the pen: the first H ends up one
    // cell above the last.
    const box down = ink_box();
    EXPECT_NEAR(down.y1 - down.y0, (step + stick_cap) * px_per_plu, 2 * stroke_px);
    EXPECT_NEAR((down.x1 - down.x0), 0.667 * 672 / 1024 * stick_em * px_per_plu, 2 * stroke_px);

    for (const char* dir : {"1,1", "-1,2"}) {
        SCOPED_TRACE(dir);
        clear_page();
        ASSERT_EQ(gl(std::string("DV;SB1;DI") + dir + ";PA1000,1000;LBHHHH\003"), 0);
        const box b = ink_box();
        ASSERT_FALSE(b.empty());
        const int w = b.x1 - b.x0, h = b.y1 - b.y0;
        if (dir[0] == '1') {
            EXPECT_GT(w, 3 * h);   // level
            EXPECT_NEAR(b.y1, dev(0, 1000).y, stroke_px);
        } else {
            EXPECT_GT(h, 3 * w);   // upright
            EXPECT_NEAR(b.x1, dev(1000, 0).x, stroke_px);
        }
    }
}

// ---- Terminators -----------------------------------------------------------------------

TEST_F(hpgl_label_test, Terminators)
{
    // DT*,0: the '*' is drawn, then ends the label; what follows is HP-GL/2.
    ASSERT_EQ(gl("IN;SP1;DT*,0;PA1000,1000;LBA*PA3000,3000;"), 0);
    EXPECT_EQ(pen_x(), 3000);
    const box star = ink_box();
    EXPECT_GT(star.x1, dev(1000 + 1.2 * stick_pitch, 0).x);   // two characters of ink
    // DT*,1 (not printed) and DT; back to ETX.
    clear_page();
    ASSERT_EQ(gl("DT*,1;PA1000,1000;LBA*"), 0);
    EXPECT_NEAR(pen_x(), 1000 + stick_pitch, 0.5);
    EXPECT_LT(ink_box().x1, dev(1000 + stick_pitch, 0).x);
    ASSERT_EQ(gl("DT;;PA1000,1000;LBA*\003"), 0);
    EXPECT_NEAR(pen_x(), 1000 + 2 * stick_pitch, 0.5);

    // Two-byte labels (LM1): ETX ends the label only as the second byte of
    // a pair whose first byte is 0.  The pairs 00 41 and 03 42 are
    // characters ('A', and a code the stick font does not print).
    clear_page();
    ASSERT_EQ(gl(std::string("LM1;PA1000,1000;LB\000A\003B\000\003PA2000,2000;", 36)), 0);
    EXPECT_EQ(pen_x(), 2000);
    const box a = ink_box();
    ASSERT_FALSE(a.empty());
    EXPECT_LT(a.x1, dev(1000 + stick_pitch, 0).x);
    // Single-byte again: the first ETX ends it.
    ASSERT_EQ(gl(std::string("LM0;PA1000,1000;LBA\003B\003", 22)), 0);
    EXPECT_NEAR(pen_x(), 1000 + stick_pitch, 0.5);
}

// ---- Characters -------------------------------------------------------------------------

// A code the font has no glyph for advances like a space; control codes
// the label does not act on print nothing and do not advance.
TEST_F(hpgl_label_test, MissingCharactersAreSpaces)
{
    ASSERT_EQ(gl("IN;SP1;PA1000,1000;LBH\x80H\x01\003"), 0);
    EXPECT_NEAR(pen_x(), 1000 + 3 * stick_pitch, 0.5);
    const box b = ink_box();
    const box gap = dev_box(1000 + stick_pitch * 0.95, 1000, 1000 + 1.95 * stick_pitch, 1000 + stick_cap);
    long in_gap = 0;
    for (int y = gap.y0; y <= gap.y1; ++y)
        for (int x = gap.x0; x <= gap.x1; ++x)
            in_gap += ink(x, y);
    EXPECT_EQ(in_gap, 0);
    EXPECT_GT(b.x1, dev(1000 + 2 * stick_pitch, 0).x);
}

// SI sizes the stick font: the em is 1.875 x the width and 1.5 x the height.
// A PCL font from SD prints at its requested height.
TEST_F(hpgl_label_test, CharacterSizesAndPclFonts)
{
    ASSERT_EQ(gl("IN;SP1;PA1000,1000;SI0.5,0.8;LBHH\003"), 0);
    const double sx = 200 * 1.875, sy = 320 * 1.5;
    EXPECT_NEAR(pen_x(), 1000 + 2 * 0.667 * sx, 0.5);
    expect_box(ink_box(),
               dev_box(1000, 1000, 1000 + 0.667 * sx + 0.667 * 672 / 1024 * sx, 1000 + 992.0 / 1024 * 0.667 * sy),
               4);

    clear_page();
    ASSERT_EQ(gl("SI;SD2,1,4,24,7,4101;PA1000,1000;LBHH\003"), 0);
    ASSERT_NE(pcs->g.font, nullptr);
    EXPECT_EQ(pcs->g.font->scaling_technology, plfst_TrueType);
    EXPECT_NE(pcs->g.font->params.typeface_family & 0xFFF, 48u);
    const box h = ink_box();
    ASSERT_FALSE(h.empty());
    // A capital H of a 24-point face: about 0.65 em tall, standing on the
    // baseline at the pen, starting within a tenth of an em after it.
    const double em_px = 24 * plu_per_point * px_per_plu;
    EXPECT_NEAR(h.y1, dev(0, 1000).y, 2);
    EXPECT_GT(h.y1 - h.y0, 0.55 * em_px);
    EXPECT_LT(h.y1 - h.y0, 0.8 * em_px);
    EXPECT_GE(h.x0, dev(1000, 0).x - 1);
    EXPECT_LT(h.x0, dev(1000, 0).x + 0.15 * em_px);
    // The pen advanced by the two characters' widths, past the ink.
    EXPECT_GT(dev(pen_x(), 0).x, h.x1);
    EXPECT_LT(dev(pen_x(), 0).x, h.x1 + 0.3 * em_px);
}

// One job with a stick label, a centred upward label and a PCL
// font label, each where the rules put it.
TEST_F(hpgl_label_test, ThreeLabelJob)
{
    ASSERT_EQ(gl("IN;SP1;PA1000,1000;SI0.5,0.8;LBHello\003"), 0);
    const double sx = 200 * 1.875, sy = 320 * 1.5;
    const double end1 = 1000 + 5 * 0.667 * sx;
    EXPECT_NEAR(pen_x(), end1, 0.5);
    const box hello = ink_box();
    EXPECT_NEAR(hello.x0, dev(1000, 0).x, 4);
    EXPECT_NEAR(hello.y1, dev(0, 1000).y, 4);
    EXPECT_LT(hello.x1, dev(end1, 0).x);

    clear_page();
    ASSERT_EQ(gl("LO5;DI0,1;LBUp\003"), 0);
    // Centred on the pen by the measured width (2 x the SI width) and half
    // the capital box, then turned up the page.
    const double W = 2 * 200, c = 1.28 * sy / 1.6 / 1.4;
    const box up = ink_box();
    ASSERT_FALSE(up.empty());
    EXPECT_NEAR(up.y1, dev(0, 1000 - W / 2).y, 4);         // the start, W/2 below the pen
    // The baseline c/2 right of the pen; the capital U reaches left of it.
    const double cap = 992.0 / 1024 * 0.667 * sy;
    EXPECT_NEAR(up.x0, dev(end1 + c / 2 - cap, 0).x, 4);
    EXPECT_GT(up.y1 - up.y0, (2 * 0.667 * sx - 0.5 * sx) * px_per_plu);
    EXPECT_NEAR(pen_x(), end1, 0.5);   // back at the carriage-return point
    EXPECT_NEAR(pen_y(), 1000, 0.5);

    clear_page();
    ASSERT_EQ(gl("SI;DI;LO1;SD2,1,4,24,7,4101;LBBig\003"), 0);
    const box big = ink_box();
    ASSERT_FALSE(big.empty());
    const double em_px = 24 * plu_per_point * px_per_plu;
    EXPECT_NEAR(big.x0, dev(end1, 0).x, 0.15 * em_px);
    // 'B' rises about 0.65 em above the baseline and 'g' descends below it.
    EXPECT_GT(big.y1, dev(0, 1000).y + 0.1 * em_px);
    EXPECT_NEAR(big.y0, dev(0, 1000).y - 0.66 * em_px, 0.1 * em_px);
}

// ---- Symbol mode and character fill ----------------------------------------------------

// SM* marks every point reached after it (pen up or down) with a '*'
// centred on it; the points before SM and after SM; get none, and the
// marks leave the pen where the plot put it.
TEST_F(hpgl_label_test, SymbolModeMarksLaterPoints)
{
    ASSERT_EQ(gl("IN;SP1;PU600,600;SM*;PU1000,1000,1500,1200;SM;PU2000,2000;"), 0);
    EXPECT_EQ(pen_x(), 2000);
    EXPECT_EQ(pen_y(), 2000);
    const double half_w = stick_pitch / 2, half_c = stick_cell / 1.6 / 1.4 / 2;
    auto ink_near = [&](double x, double y) {
        const box b = dev_box(x - half_w, y - half_c, x + half_w, y - half_c + stick_cap);
        long n = 0;
        for (int py = b.y0 - stroke_px; py <= b.y1 + stroke_px; ++py)
            for (int px = b.x0 - stroke_px; px <= b.x1 + stroke_px; ++px)
                n += ink(px, py);
        return n;
    };
    const long at1 = ink_near(1000, 1000), at2 = ink_near(1500, 1200);
    EXPECT_GT(at1, 20);
    EXPECT_EQ(at2, at1);   // the same mark
    EXPECT_EQ(ink_near(600, 600), 0);
    EXPECT_EQ(ink_near(2000, 2000), 0);
    EXPECT_EQ(ink_count(), at1 + at2);   // nothing else: pen-up moves draw no line

    // Pen down: the vector (drawn on leaving HP-GL/2, so the marks kept the
    // path) and a mark at each later vertex; PD with no point marks the pen
    // position.
    clear_page();
    ASSERT_EQ(gl("PU1000,1000;SM*;PD1500,1000;PU;PU2000,2000;PD;SM;\033%0A"), 0);
    const long line_only = [&] {
        long n = 0;
        const box b = dev_box(1000, 1000, 1500, 1000);
        for (int x = b.x0; x <= b.x1; ++x)
            n += ink(x, b.y0);
        return n;
    }();
    EXPECT_GT(line_only, 100);
    EXPECT_GT(ink_near(1500, 1000), at1);   // the mark plus the line's end
    EXPECT_GE(ink_near(2000, 2000), at1);
}

// The character fill modes on a large stick 'H' (strokes about 26 pixels
// wide): CF0 fills, CF1 draws only the edges of the stroke outlines, CF2
// fills with the fill type (shading, hatching), CF3 fills and edges; SB1
// leaves the edges out.
TEST_F(hpgl_label_test, CharacterFillModes)
{
    const double sx = 800 * 1.875;   // SI2,3
    const double half_stroke = 0.06 * sx / 2 * px_per_plu;
    auto draw = [&](const std::string& setup) {
        clear_page();
        EXPECT_EQ(gl("IN;SP1;SI2,3;" + setup + "PA1000,1000;LBH\003"), 0);
        return ink_count();
    };
    const long filled = draw("");
    const box h = ink_box();
    ASSERT_FALSE(h.empty());
    // The left stem's centre line, at mid height.
    const int stem_x = h.x0 + int(std::lround(half_stroke));
    const int mid_y = (h.y0 + h.y1) / 2 + (h.y1 - h.y0) / 4;   // below the crossbar
    EXPECT_TRUE(ink(stem_x, mid_y));

    const long edged = draw("CF1,1;");
    EXPECT_GT(edged, 0);
    EXPECT_LT(edged, filled * 3 / 4);
    EXPECT_FALSE(ink(stem_x, mid_y));          // hollow
    EXPECT_TRUE(ink(h.x0, mid_y) || ink(h.x0 + 1, mid_y));   // its edge

    const long both = draw("CF3,1;");
    EXPECT_GE(both, filled);
    EXPECT_TRUE(ink(stem_x, mid_y));

    const long shaded = draw("CF2;FT10,30;");
    EXPECT_GT(shaded, filled / 10);
    EXPECT_LT(shaded, filled / 2);

    const long hatched = draw("CF2;FT3,25,0;");
    EXPECT_GT(hatched, 0);
    EXPECT_LT(hatched, filled * 3 / 4);
    // Horizontal hatch lines cross the stem: ink and gaps along its centre.
    int runs = 0;
    for (int y = h.y0 + 1; y <= h.y1; ++y)
        runs += ink(stem_x, y) && !ink(stem_x, y - 1);
    EXPECT_GE(runs, 5);

    // Under SB1 no edges: CF1 paints nothing.
    EXPECT_EQ(draw("SB1;CF1,1;"), 0);
}

// ---- The buffer and bad input --------------------------------------------------------------

// The buffer grows past its first 128 bytes; at its cap later bytes are
// dropped until the terminator, which still ends the label.
TEST_F(hpgl_label_test, BufferGrowsToItsCap)
{
    ASSERT_EQ(gl("IN;SP1;PA1000,1000;LB" + std::string(1000, '\001') + "H\003"), 0);
    EXPECT_FALSE(ink_box().empty());
    EXPECT_EQ(pcs->g.label_buffer, nullptr);

    clear_page();
    ASSERT_EQ(gl("PA1000,1000;LB" + std::string(hpgl_label_buffer_max + 5000, '\001') + "H\003PA2000,2000;"), 0);
    EXPECT_TRUE(ink_box().empty());   // the H lay beyond the cap
    EXPECT_EQ(pen_x(), 2000);
    EXPECT_EQ(pcs->g.label_buffer, nullptr);

    // Directly: the size doubles up to the cap and stays there.
    ASSERT_EQ(hpgl_init_label_buffer(pcs), 0);
    for (int i = 0; i < hpgl_label_buffer_max + 10; ++i)
        ASSERT_EQ(hpgl_buffer_char(pcs, 'x'), 0);
    EXPECT_EQ(pcs->g.label_buffer_size, hpgl_label_buffer_max);
    EXPECT_EQ(pcs->g.label_char_count, hpgl_label_buffer_max);
    hpgl_destroy_label_buffer(pcs);
}

// A label cut by the end of the job is freed by the next printer reset.
TEST_F(hpgl_label_test, LabelCutByTheJobIsFreedByTheReset)
{
    ASSERT_EQ(gl("IN;LBunfinished"), 0);
    EXPECT_NE(pcs->g.label_buffer, nullptr);
    ASSERT_GE(pcl_do_resets(pcs, pcl_reset_printer), 0);
    EXPECT_EQ(pcs->g.label_buffer, nullptr);
}

std::string escaped(const std::string& s)
{
    std::string out;
    for (unsigned char c : s) {
        if (c >= 32 && c < 127) {
            out += char(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

// Random label settings and bytes, fed whole and in random pieces: nothing
// crashes, nothing leaks (the fixture checks), every call returns.
TEST_F(hpgl_label_test, BadInputNeverCrashes)
{
    std::mt19937 rng(78);
    const char* const words[] = {"LB", "CP", "DI", "DR", "DV", "LO", "SI", "SR", "SL", "ES", "DT", "LM", "TD",
                                 "SB", "SA", "SS", "SD", "AD", "CF", "SM", "PA", "PD", "SC", "IP",
                                 ";", ",", "-", "0", "1", "3", "21", "1e6", "-99999", "0.0001", "\003",
                                 "\r", "\n", "\b", "\t", "\016", "\017"};
    for (int round = 0; round < 60; ++round) {
        std::string plot = "IN;SP1;PA2000,2000;";
        const int n = 5 + static_cast<int>(rng() % 40);
        for (int i = 0; i < n; ++i) {
            if (rng() % 5 == 0) {
                const int b = static_cast<int>(rng() % 256);
                plot += static_cast<char>(b == 27 ? 'x' : b);
            } else {
                plot += words[rng() % (sizeof words / sizeof words[0])];
            }
        }
        plot += "\003;";
        const int code = rng() % 2 ? gl(plot) : gl_pieces(plot, 1 + rng() % 7);
        EXPECT_TRUE(code >= 0 || code == kq_error_rangecheck || code == kq_error_undefinedresult)
            << "code " << code << " for " << escaped(plot);
        ASSERT_GE(feed({"\033E"}), 0);
    }
}

}  // namespace
}  // namespace corvane::testing
