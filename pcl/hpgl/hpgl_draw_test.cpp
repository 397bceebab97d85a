// HP-GL/2 vector commands and painting, on a real interpreter instance
// drawing into a 300-dpi 1-bit letter page in memory.  Where a plot can be
// drawn by hp2xx as well, the two pages are compared.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/clip/clip_ops.h"
#include "base/core/diag.h"
#include "base/device/mem_device.h"
#include "base/path/path.h"
#include "base/path/path_enum.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/state/imager_state.h"
#include "base/state/state_rop.h"
#include "pcl/hpgl/hpgl_commands.h"
#include "pcl/hpgl/hpgl_coords.h"
#include "pcl/hpgl/hpgl_draw.h"
#include "pcl/pcl_job.h"
#include "pcl/pcl_palette.h"
#include "pcl/pcl_xfm.h"
#include "pcl/testing/pcl_fixture.h"
#include "pcl/hpgl/hpgl_draw_fixture.h"

namespace corvane::testing {
namespace {

// Device-pixel box of a plotter-unit rectangle.
struct pixel_box {
    double x0, y0, x1, y1;
};

// PU1000,1000;PD4000,1000,4000,4000; strokes two bars of the default 0.35 mm
// pen meeting in a mitred corner: their pixels are exactly the boxes that
// 1016 plotter units per inch give, within a pixel at the edges.
TEST_F(hpgl_draw_test, BarsOfTheDefaultPen)
{
    ASSERT_EQ(run("IN;SP1;PU1000,1000;PD4000,1000,4000,4000;"), 0);
    EXPECT_EQ(elements(), "MLL");
    ASSERT_EQ(hpgl_draw_current_path(pcs, hpgl_rm_vector), 0);
    EXPECT_EQ(elements(), "");
    EXPECT_TRUE(pcs->have_page);

    const kq_point o = device_of(0, 0);
    const double hw = 7.0;   // half of 14 plotter units
    auto box = [&](double x0, double y0, double x1, double y1) {
        return pixel_box{o.x + x0 * px_per_plu, o.y - y1 * px_per_plu, o.x + x1 * px_per_plu,
                         o.y - y0 * px_per_plu};
    };
    const pixel_box bars[2] = {box(1000, 1000 - hw, 4000 + hw, 1000 + hw), box(4000 - hw, 1000 - hw, 4000 + hw, 4000)};
    auto inside = [&](double x, double y, double grow) {
        for (const pixel_box& b : bars)
            if (x >= b.x0 - grow && x <= b.x1 + grow && y >= b.y0 - grow && y <= b.y1 + grow)
                return true;
        return false;
    };
    long outside = 0, missing = 0, total = 0;
    for (int y = 0; y < page_h; ++y)
        for (int x = 0; x < page_w; ++x) {
            const double cx = x + 0.5, cy = y + 0.5;
            const bool on = ink(x, y);
            total += on;
            if (on && !inside(cx, cy, 1.0))
                ++outside;
            if (!on && inside(cx, cy, -1.0))
                ++missing;
        }
    EXPECT_EQ(outside, 0);
    EXPECT_EQ(missing, 0);
    // 3000 plotter units at 300/1016 and about 4.1 pixels across.
    EXPECT_NEAR(total, 2 * 3000 * px_per_plu * 14 * px_per_plu, 0.1 * total);
}

// CI500 draws a ring whose ink lies within a pixel of the radius (plus the
// half pen width) all the way round, and leaves the pen at the centre.
TEST_F(hpgl_draw_test, CircleRadius)
{
    ASSERT_EQ(run("PU3000,3000;CI500;"), 0);
    EXPECT_EQ(pcs->g.pos_x, 3000);
    EXPECT_EQ(pcs->g.pos_y, 3000);
    EXPECT_EQ(pcs->g.pen_state, hpgl_pen_up);   // drawn whatever the pen state
    EXPECT_EQ(elements(), "");
    const kq_point c = device_of(3000, 3000);
    const double r = 500 * px_per_plu, half = 7 * px_per_plu;
    long far = 0;
    for (int y = 0; y < page_h; ++y)
        for (int x = 0; x < page_w; ++x)
            if (ink(x, y)) {
                const double d = std::hypot(x + 0.5 - c.x, y + 0.5 - c.y);
                far += std::fabs(d - r) > half + 1.0;
            }
    EXPECT_EQ(far, 0);
    int gaps = 0;
    for (int a = 0; a < 360; ++a) {
        const double t = a * M_PI / 180;
        gaps += !ink(int(c.x + r * std::cos(t)), int(c.y + r * std::sin(t)));
    }
    EXPECT_EQ(gaps, 0);
}

// A set of plots against hp2xx drawing the same HP-GL at 300 dpi, true size:
// after aligning the ink bounding boxes every ink pixel of either lies within
// two pixels of ink of the other.  The plain plots use hp2xx's pen of 0.3 mm
// (the nearest to our 0.35 mm); the plots with line types and pen widths run
// through IN on both sides and hp2xx takes PW from the plot.  Round ends and
// joins (LA) match hp2xx's for the wide pens.  (hp2xx does not finish
// three-point arcs, so AT is not among them; its adaptive line types and the
// dots of zero-length dashes differ, so those are not either.)
TEST_F(hpgl_draw_test, AgreesWithHp2xx)
{
    const std::string tool = hp2xx_path();
    if (tool.empty())
        GTEST_SKIP() << "hp2xx is not installed (tools/install-deps.sh installs it)";
    struct plot_case {
        const char* plot;
        bool attributes;   // run through IN on our side, hp2xx without -p
    };
    const plot_case plots[] = {
        {"PU1000,1000;PD4000,1000,4000,4000;", false},
        {"PU3000,3000;CI500;", false},
        {"PU2000,2000;PD2600,2000;AA2000,2000,135;", false},
        {"PU500,500;PR;PD300,900,600,-400,500,700,-1200,200;PA;", false},
        {"PU1000,3000;PD;BR300,600,900,-600,1200,0;", false},
        {"LT2,4,1;PU1000,1000;PD4900,1000;", true},
        {"LT3,5,1;PU1000,1000;PD4000,3000;", true},
        {"LT5,6,1;PU1000,1000;PD1000,4100;", true},
        {"IP0,0,8000,6000;LT2,2;PU1000,1000;PD4150,1000,4150,4150;", true},
        {"PW1;LA1,4,2,4;PU1000,1000;PD4000,1000,4000,4000;", true},
        {"PW0.7;LA1,4,2,4;PU3000,3000;CI800;", true},
        {"PW0.5;LA1,4,2,4;LT3,8,1;PU1000,1000;PD4000,1000;", true},
    };
    int index = 0;
    for (const plot_case& c : plots) {
        SCOPED_TRACE(c.plot);
        clear_page();
        pcs->g.pen_state = hpgl_pen_up;
        pcs->g.relative_coords = 0;
        ASSERT_EQ(run(c.attributes ? std::string("IN;SP1;") + c.plot : std::string(c.plot)), 0);
        ASSERT_EQ(hpgl_draw_current_path(pcs, hpgl_rm_vector), 0);
        const bitmap ours = page();

        const std::string in = file("plot" + std::to_string(index) + ".hpgl", std::string("IN;SP1;") + c.plot + "PU;");
        const std::string out = in + ".pbm";
        const std::string cmd = "timeout 60 " + tool + " -q -m pbm -d 300 -t " + (c.attributes ? "" : "-p 3 ") +
                                "-f '" + out + "' '" + in + "' >/dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        bitmap theirs;
        ASSERT_TRUE(read_pbm(out, &theirs));
        int a[4], b[4];
        ASSERT_TRUE(ours.bbox(a));
        ASSERT_TRUE(theirs.bbox(b));
        EXPECT_NEAR(a[2] - a[0], b[2] - b[0], 4);
        EXPECT_NEAR(a[3] - a[1], b[3] - b[1], 4);
        // hp2xx's dashes run a pixel or two longer at each end: the plots of
        // this set are aligned on their centres and matched within 3 pixels
        // (a dash period here is 47 pixels or more, a gap 7 or more).
        const int dx = c.attributes ? (b[0] + b[2] - a[0] - a[2]) / 2 : b[0] - a[0];
        const int dy = c.attributes ? (b[1] + b[3] - a[1] - a[3]) / 2 : b[1] - a[1];
        const int r = c.attributes ? 3 : 2;
        EXPECT_EQ(unmatched(ours, theirs, dx, dy, r), 0);
        EXPECT_EQ(unmatched(theirs, ours, -dx, -dy, r), 0);
        ++index;
        // The attribute plots leave the state as IN sets it for the next.
        if (c.attributes)
            set_line_patterns();
    }
}

// The point commands: a dot, nothing, out-of-range pairs, closing at the
// start, an arc without its sweep, Bezier groups.
TEST_F(hpgl_draw_test, PointCommands)
{
    hpgl_state_t& g = pcs->g;
    // PD; draws a dot at the pen.
    ASSERT_EQ(run("PU1000,1000;PD;"), 0);
    EXPECT_EQ(elements(), "ML");
    ASSERT_EQ(hpgl_draw_current_path(pcs, hpgl_rm_vector), 0);
    const kq_point p = device_of(1000, 1000);
    EXPECT_GT(ink_in(int(p.x) - 3, int(p.y) - 3, int(p.x) + 3, int(p.y) + 3), 0);
    // ... but nothing in relative mode.
    clear_page();
    ASSERT_EQ(run("PU;PR;PD;"), 0);
    EXPECT_EQ(elements(), "");
    EXPECT_EQ(page().count(), 0);
    ASSERT_EQ(run("PA;"), 0);

    // The second pair is out of range: the first stays, the rest is dropped.
    ASSERT_EQ(run("PU0,0;PD10,10,20,1073741824,30,30;"), 0);
    EXPECT_EQ(g.pos_x, 10);
    EXPECT_EQ(g.pos_y, 10);
    ASSERT_EQ(hpgl_clear_current_path(pcs), 0);

    // Pen up at the subpath's start closes it.
    ASSERT_EQ(run("PU0,0;PD100,0,100,100,0,0;PU200,200;"), 0);
    EXPECT_EQ(elements(), "MLLLZM");
    ASSERT_EQ(hpgl_clear_current_path(pcs), 0);
    ASSERT_EQ(run("PU0,0;PD100,0,100,100,0,1;PU200,200;"), 0);
    EXPECT_EQ(elements(), "MLLLM");
    ASSERT_EQ(hpgl_clear_current_path(pcs), 0);

    // An arc with no sweep is ignored; AR draws around the pen.
    ASSERT_EQ(run("PU500,500;PD;AA100,100;"), 0);
    EXPECT_EQ(g.pos_x, 500);
    EXPECT_EQ(elements(), "ML");
    ASSERT_EQ(hpgl_clear_current_path(pcs), 0);
    ASSERT_EQ(run("PU1000,500;PD;AR-500,0,90;"), 0);
    EXPECT_NEAR(g.pos_x, 500, 1e-9);
    EXPECT_NEAR(g.pos_y, 1000, 1e-9);
    EXPECT_EQ(g.carriage_return_x, g.pos_x);
    EXPECT_EQ(elements(), "");   // drawn at once

    // BZ with eight numbers: one curve, the last two dropped, nothing drawn.
    ASSERT_EQ(run("PU0,0;PD;BZ0,100,100,100,100,0,7,8;"), 0);
    EXPECT_EQ(elements(), "MLLC");
    EXPECT_EQ(g.pos_x, 100);
    EXPECT_EQ(g.pos_y, 0);
    ASSERT_EQ(hpgl_clear_current_path(pcs), 0);
    // A complete list is drawn at once.
    ASSERT_EQ(run("PU0,0;PD;BR0,100,100,100,100,0,0,-100,-100,-100,-100,0;"), 0);
    EXPECT_EQ(elements(), "");
    EXPECT_EQ(g.pos_x, 0);
    EXPECT_EQ(g.pos_y, 0);
}

// Encoded polylines: seven-bit mode, pairs cut by buffer ends, fraction
// bits that end the command.
TEST_F(hpgl_draw_test, EncodedPolyline)
{
    hpgl_state_t& g = pcs->g;
    // 7, the pair (1, 1) in seven-bit encoding, ';': a line of (1, 1) from
    // the pen, drawn.
    ASSERT_EQ(run("PU1000,1000;PE7aa;"), 0);
    EXPECT_EQ(g.pos_x, 1001);
    EXPECT_EQ(g.pos_y, 1001);
    EXPECT_EQ(g.relative_coords, 0);   // restored
    EXPECT_EQ(elements(), "");
    EXPECT_GT(page().count(), 0);

    // Each plot ends with the pen up at (5, 6), whatever byte the buffer
    // ends at.
    const std::string plots[] = {
        // (1000, -300) in eight-bit encoding, then a pen-up absolute pair.
        std::string("PE") + "O\xde" "X\xc8" "<=" "\xc9\xcb" ";PU;",
        // A byte that is no digit before a pair: dropped, and the ';' after
        // it still ends PE.
        "PE0;PU5,6;",
        "PE<=\xc9\xcb!;PU;",
        // Inside a pair such bytes, ';' among them, are dropped.
        "PE<=\xc9!;0\xcb;PU;",
    };
    for (const std::string& pe : plots) {
        for (std::size_t cut = 0; cut <= pe.size(); ++cut) {
            SCOPED_TRACE(::testing::Message() << pe << " cut at " << cut);
            ASSERT_EQ(run("PA;PU0,0;"), 0);
            ASSERT_EQ(run({pe.substr(0, cut), pe.substr(cut)}), 0);
            EXPECT_EQ(g.pos_x, 5);
            EXPECT_EQ(g.pos_y, 6);
            EXPECT_EQ(g.pen_state, hpgl_pen_up);
            EXPECT_EQ(pgls->command, nullptr);
        }
    }
    // The first pair went down, relative: (1000, -300).
    ASSERT_EQ(run("PU0,0;PEO\xde" "X\xc8"), 0);
    EXPECT_EQ(g.pos_x, 1000);
    EXPECT_EQ(g.pos_y, -300);
    EXPECT_EQ(g.pen_state, hpgl_pen_down);
    ASSERT_EQ(run(";PU;"), 0);

    // Fraction bits 30 (beyond 26) end PE: what follows is read as commands.
    ASSERT_EQ(run("PU0,0;PE>\xfbPA5,7;"), 0);
    EXPECT_EQ(pgls->command, nullptr);
    EXPECT_EQ(g.pos_x, 5);
    EXPECT_EQ(g.pos_y, 7);
    // Fraction bits 1 halve the coordinates.
    ASSERT_EQ(run("PU0,0;PE>\xc1" "=\xc3\xc5;"), 0);   // bits 1, absolute (2, 3) / 2
    EXPECT_EQ(g.pos_x, 1);
    EXPECT_EQ(g.pos_y, 1.5);

    // An ESC ends PE and is left for PCL, even inside a number.
    ASSERT_EQ(run("PU0,0;PEO\033PU9,9;"), 0);
    EXPECT_EQ(pgls->command, nullptr);
    EXPECT_EQ(g.pos_x, 9);
    // A number of many digits stops growing at 32 bits instead of overflowing.
    ASSERT_EQ(run("PA;PU0,0;PE=~~~~~~~~~~~~\xfe\xc0;"), 0);
    EXPECT_TRUE(std::isfinite(g.pos_x));
    EXPECT_EQ(g.pos_y, 0);
}

// Pen widths up to 0.35 mm stroke with butt ends and miter joins whatever LA
// says; wider pens use LA.
TEST_F(hpgl_draw_test, PenWidthAndLineAttributes)
{
    hpgl_state_t& g = pcs->g;
    g.line_join = 4;   // round
    g.line_end = 4;    // round
    struct {
        float width;
        int join, cap;
    } cases[] = {{14.0f, kq_join_miter, kq_cap_butt}, {20.0f, kq_join_round, kq_cap_round}};
    for (const auto& c : cases) {
        ASSERT_EQ(pcl_palette_PW(pcs, 1, c.width), 0);
        ASSERT_EQ(run("PU0,0;PD100,0,100,100;"), 0);
        ASSERT_EQ(hpgl_draw_current_path(pcs, hpgl_rm_vector), 0);
        EXPECT_EQ(kq_currentlinejoin(pcs->pgs), c.join) << c.width;
        EXPECT_EQ(kq_currentlinecap(pcs->pgs), c.cap) << c.width;
    }
    // LA3 (triangle join) and LA2 (square end) map onto the library's.
    g.line_join = 3;
    g.line_end = 2;
    ASSERT_EQ(run("PU0,0;PD100,0,100,100;"), 0);
    ASSERT_EQ(hpgl_draw_current_path(pcs, hpgl_rm_vector), 0);
    EXPECT_EQ(kq_currentlinejoin(pcs->pgs), kq_join_triangle);
    EXPECT_EQ(kq_currentlinecap(pcs->pgs), kq_cap_square);
    // The stroke width is in plotter units: 20 of them are about 5.9 pixels.
    clear_page();
    g.line_end = 1;
    ASSERT_EQ(run("PU1000,1000;PD2000,1000;"), 0);
    ASSERT_EQ(hpgl_draw_current_path(pcs, hpgl_rm_vector), 0);
    const kq_point m = device_of(1500, 1000);
    long column = 0;
    for (int y = int(m.y) - 10; y <= int(m.y) + 10; ++y)
        column += ink(int(m.x), y);
    EXPECT_NEAR(column, 20 * px_per_plu, 1.0);
}

// Line types become dash arrays of the pattern length: LT2, LT-2 (adaptive,
// the odd element folded into the first and the offset), LT4.
TEST_F(hpgl_draw_test, DashesFromTheLineType)
{
    hpgl_state_t& g = pcs->g;
    g.line_type.is_solid = 0;
    g.line_type.pattern_length = 4;
    g.line_type.pattern_length_relative = 1;   // 4 mm: 160 plotter units
    struct {
        int type;
        std::vector<float> dashes;
        float offset;
        int adapt;
    } cases[] = {
        {2, {80, 80}, 0, 0},
        {-2, {80, 80}, 40, 1},
        {4, {128, 16, 0, 16}, 0, 0},
    };
    for (const auto& c : cases) {
        g.line_type.type = c.type;
        ASSERT_EQ(run("PU0,0;PD1000,0;"), 0);
        ASSERT_EQ(hpgl_draw_current_path(pcs, hpgl_rm_vector), 0);
        const std::uint32_t n = kq_currentdash_length(pcs->pgs);
        ASSERT_EQ(n, c.dashes.size()) << c.type;
        const float* d = kq_currentdash_pattern(pcs->pgs);
        for (std::uint32_t i = 0; i < n; ++i)
            EXPECT_NEAR(d[i], c.dashes[i], 1e-3) << c.type << " " << i;
        EXPECT_NEAR(kq_currentdash_offset(pcs->pgs), c.offset, 1e-3) << c.type;
        EXPECT_EQ(kq_currentdashadapt(pcs->pgs), c.adapt) << c.type;
    }
    // Relative length: 4 percent of the P1-P2 diagonal.
    g.line_type.pattern_length_relative = 0;
    g.line_type.type = 2;
    g.p1_x = g.p1_y = 0;
    g.p2_x = 3000, g.p2_y = 4000;
    EXPECT_NEAR(hpgl_get_line_pattern_length(pcs), 200.0, 1e-9);
    // Dashes on the page: a line of LT2 has gaps.
    clear_page();
    g.line_type.pattern_length_relative = 1;
    ASSERT_EQ(run("PU1000,1000;PD3000,1000;"), 0);
    ASSERT_EQ(hpgl_draw_current_path(pcs, hpgl_rm_vector), 0);
    const kq_point a = device_of(1000, 1000), b = device_of(3000, 1000);
    long on = 0;
    for (int x = int(a.x) + 1; x < int(b.x); ++x)
        on += ink(x, int(a.y));
    EXPECT_NEAR(on, (b.x - a.x) / 2, 4 * 160 * px_per_plu / 2 / 4);
    // Solid lines print zero-length segments as dots.
    g.line_type.is_solid = 1;
    ASSERT_EQ(run("PU0,0;PD;"), 0);
    ASSERT_EQ(hpgl_draw_current_path(pcs, hpgl_rm_vector), 0);
    EXPECT_EQ(kq_currentdash_length(pcs->pgs), 0u);
    EXPECT_NEAR(kq_currentdotlength(pcs->pgs), 0.00098, 1e-7);
}

// A line type whose pattern is shorter than a device pixel cannot show its
// dashes: the plot prints as with a solid line, for thin and wide pens and
// any line ends.  A pattern just over a pixel keeps its gaps.  (A relative
// pen of 2 percent with a pattern of a millionth of the diagonal once drew
// millions of dashes, each a wide polygon.)
TEST_F(hpgl_draw_test, LineTypesFinerThanAPixelPrintSolid)
{
    const std::string plot = "PU1000,1000;PD5000,1500,3000,4000;PU6000,3000;CI1500;"
                             "PU2000,6000;PD7000,6300;PU;";
    struct {
        const char* attrs;   // pen and line ends
        const char* line_type;
        bool solid;
    } cases[] = {
        {"", "LT2,0.0001;", true},
        {"WU1;PW2,1;", "LT2,0.0001;", true},
        {"WU1;PW1.5,1;LA1,4,2,4;", "LT-4,0.0001;", true},
        // 1 mm is 11.8 pixels: 0.07 mm (0.83 pixel) is under a pixel, 0.1 mm over.
        {"PW0.5;", "LT2,0.07,1;", true},
        {"PW0.5;", "LT2,0.1,1;", false},
    };
    for (const auto& c : cases) {
        clear_page();
        ASSERT_EQ(run(std::string(c.attrs) + "LT;" + plot), 0) << c.attrs;
        ASSERT_EQ(hpgl_draw_current_path(pcs, hpgl_rm_vector), 0);
        const bitmap solid = page();
        clear_page();
        ASSERT_EQ(run(std::string(c.attrs) + c.line_type + plot), 0) << c.line_type;
        ASSERT_EQ(hpgl_draw_current_path(pcs, hpgl_rm_vector), 0);
        const bitmap dashed = page();
        ASSERT_GT(solid.count(), 1000) << c.attrs;
        if (c.solid) {
            EXPECT_TRUE(dashed.bits == solid.bits) << c.attrs << c.line_type;
        } else {
            EXPECT_LT(dashed.count(), solid.count() * 0.9) << c.attrs << c.line_type;
        }
        ASSERT_EQ(run("WU0;PW;LA;LT;"), 0);
    }
}

// Hatch lines that cannot show are left out, and only those: a line whose
// centre lies just outside the clip still paints the half of its width that
// reaches in.  Dashed lines every 100 units through the anchor, 1 mm (40
// units) wide, at several angles and in both fill types, under small
// windows in the box's middle, along its edges and in its corners (the
// first 10 units above the line at y = 2000).  Inside the small window the
// page is the page drawn through a large one, so a line left out that would
// show, or a line drawn with the dash phase of another, is caught.
TEST_F(hpgl_draw_test, HatchLinesOutsideTheClipAreLeftOutWithoutChangingThePage)
{
    const struct {
        const char* fill;
        const char* window;
    } cases[] = {
        {"FT3,100,0;", "IW2000,2010,6000,6010;"},
        {"FT3,100,90;", "IW2010,1500,2020,6500;"},
        {"FT3,100,30;", "IW5000,5000,5600,5600;"},
        {"FT3,100,45;", "IW1100,6300,1500,6900;"},
        {"FT3,100,135;", "IW6400,1100,6900,1500;"},
        {"FT4,100,60;", "IW3000,1200,3400,1600;"},
        {"FT4,150,20;", "IW1000,1000,1300,7000;"},
    };
    for (const auto& c : cases) {
        const std::string fill = std::string("PW1;LT2,4,1;") + c.fill + "AC0,0;PU1000,1000;RA7000,7000;";
        clear_page();
        ASSERT_EQ(run("IW1000,1000,7000,7000;" + fill), 0);
        const bitmap large_window = page();
        clear_page();
        ASSERT_EQ(run(c.window + fill), 0);
        const bitmap small_window = page();
        clear_page();
        ASSERT_EQ(run(std::string(c.window) + "FT1;LT;PU1000,1000;RA7000,7000;"), 0);
        const bitmap window = page();
        ASSERT_EQ(run("IW;FT;LT;PW;AC;"), 0);
        ASSERT_GT(small_window.count(), 100) << c.fill << c.window;
        long differ = 0;
        for (int y = 0; y < window.h; ++y)
            for (int x = 0; x < window.w; ++x)
                differ += small_window.at(x, y) != (large_window.at(x, y) && window.at(x, y));
        EXPECT_EQ(differ, 0) << c.fill << c.window;
    }
    // The line at y = 2000 shows inside the first window, along its lower edge.
    const std::string fill = "PW1;LT2,4,1;FT3,100,0;AC0,0;PU1000,1000;RA7000,7000;";
    clear_page();
    ASSERT_EQ(run("IW2000,2010,6000,6010;" + fill), 0);
    const bitmap small_window = page();
    ASSERT_EQ(run("IW;FT;LT;PW;AC;"), 0);
    const kq_point inside = device_of(4000, 2015);
    long edge = 0;
    for (int x = int(device_of(2100, 0).x); x < int(device_of(5900, 0).x); ++x)
        edge += small_window.at(x, int(inside.y));
    EXPECT_GT(edge, 100);
}

// Hatch fills: a pen wider than the spacing fills solid; FT4 draws two
// passes at right angles; TR0 paints the background white first.
TEST_F(hpgl_draw_test, HatchFills)
{
    hpgl_state_t& g = pcs->g;
    const kq_point lo = device_of(1000, 1000), hi = device_of(2000, 2000);
    const int x0 = int(lo.x) + 2, x1 = int(hi.x) - 2, y0 = int(hi.y) + 2, y1 = int(lo.y) - 2;
    const long area = long(x1 - x0 + 1) * (y1 - y0 + 1);

    // FT3,100,45 with a pen of 150: solid.
    g.fill.type = 3;
    g.fill.hatch_spacing = 100;
    g.fill.hatch_angle = 45;
    ASSERT_EQ(pcl_palette_PW(pcs, 1, 150), 0);
    square(1000, 1000, 1000);
    EXPECT_EQ(hpgl_get_poly_render_mode(pcs), hpgl_rm_hatch_fill);
    ASSERT_EQ(hpgl_draw_current_path(pcs, hpgl_rm_hatch_fill), 0);
    EXPECT_EQ(elements(), "");
    EXPECT_EQ(ink_in(x0, y0, x1, y1), area);

    // The default pen: 45-degree lines, about 14/100 of the area, nothing
    // outside the square.
    clear_page();
    ASSERT_EQ(pcl_palette_PW(pcs, 1, 14), 0);
    square(1000, 1000, 1000);
    ASSERT_EQ(hpgl_draw_current_path(pcs, hpgl_rm_hatch_fill), 0);
    const long hatched = ink_in(x0, y0, x1, y1);
    EXPECT_NEAR(double(hatched) / area, 0.14, 0.04);
    EXPECT_EQ(page().count(), ink_in(x0 - 4, y0 - 4, x1 + 4, y1 + 4));

    // FT4,100,0: horizontal and vertical lines every 100 plotter units.
    clear_page();
    g.fill.type = 4;
    g.fill.crosshatch_spacing = 100;
    g.fill.crosshatch_angle = 0;
    g.anchor_corner_x = g.anchor_corner_y = 0;
    square(1000, 1000, 1000);
    ASSERT_EQ(hpgl_draw_current_path(pcs, hpgl_rm_hatch_fill), 0);
    const kq_point row = device_of(1500, 1500), cell = device_of(1550, 1550);
    long across = 0, down = 0;
    for (int x = x0; x <= x1; ++x)
        across += ink(x, int(row.y));
    for (int y = y0; y <= y1; ++y)
        down += ink(int(row.x), y);
    EXPECT_EQ(across, x1 - x0 + 1);
    EXPECT_EQ(down, y1 - y0 + 1);
    EXPECT_FALSE(ink(int(cell.x), int(cell.y)));
    EXPECT_NEAR(double(ink_in(x0, y0, x1, y1)) / area, 1 - 0.86 * 0.86, 0.05);

    // TR0: the cells between the lines become white; TR1 leaves them.
    for (int opaque = 0; opaque < 2; ++opaque) {
        for (int y = 0; y < page_h; ++y)
            std::memset(md->line_ptrs[y], 0xff, (page_w + 7) / 8);
        g.source_transparent = opaque ? 0 : 1;
        square(1000, 1000, 1000);
        ASSERT_EQ(hpgl_draw_current_path(pcs, hpgl_rm_hatch_fill), 0);
        EXPECT_EQ(ink(int(cell.x), int(cell.y)), !opaque) << opaque;
        EXPECT_TRUE(ink(int(row.x), int(row.y)));
        // Outside the square nothing changes.
        EXPECT_TRUE(ink(x0 - 20, y0 - 20));
    }
    g.source_transparent = 1;

    // A spacing far below a pixel still ends: at most a line per pixel.
    clear_page();
    g.fill.type = 3;
    g.fill.hatch_spacing = 1e-9f;
    g.fill.hatch_angle = 30;
    ASSERT_EQ(pcl_palette_PW(pcs, 1, 0), 0);
    square(1000, 1000, 1000);
    ASSERT_EQ(hpgl_draw_current_path(pcs, hpgl_rm_hatch_fill), 0);
    EXPECT_GT(ink_in(x0, y0, x1, y1), area / 2);
}

// The lines of a hatch pass after the first share the state it set up;
// debug flag 'H' sets everything up for every line instead.  Both must give
// the same page: solid, dashed (fixed and adaptive, whose phase alternates
// between lines) and wide pens, screens and patterns in both transparency
// modes, raster operations that paint twice what two lines share, wedges,
// scaled units and hatched characters.
TEST_F(hpgl_draw_test, HatchLinesSharingTheirSetUpPaintWhatEachAloneWould)
{
    const struct {
        const char* plot;
        int rop;
    } cases[] = {
        {"PW0;FT3,20,30;PU1000,1000;RA3000,2500;", 252},
        {"PW0.5;LA1,4,2,4;LT4,3,1;FT4,60,20;PU1000,1000;RA4000,4000;", 252},
        {"PW0;LT-2,2;FT3,25,45;PU1000,1000;RA3000,3000;", 252},
        {"PW0.1;LT2,1;FT4,40,10;PU1000,1000;RA5000,2000;", 252},
        {"TR0;SV1,30;PW0;FT4,30,45;PU1000,1000;RA3000,3000;", 252},
        {"SV21,3;PW0;LT2,2;FT3,20,60;PU1000,1000;RA3000,3000;", 252},
        {"PW0;FT4,8,45;PU1000,1000;RA3000,3000;", 90},
        {"TR0;PW0.3;LT2,3;FT4,30,75;PU1000,1000;RA3000,3000;", 102},
        {"PW0;FT4,30,30;PA3000,3000;WG1500,0,270;", 252},
        {"SC0,100,0,100;PW0;LT2,4;FT4,2,33;PU10,10;RA60,60;", 252},
        {"CF2;FT3,15,45;SI1,1.5;PA1000,5000;LBHATCH\x03;", 252},
    };
    for (const auto& c : cases) {
        bitmap pages[2];
        for (int each_alone = 0; each_alone < 2; ++each_alone) {
            clear_page();
            pcs->logical_op = c.rop;
            kq_debug['H'] = static_cast<std::uint8_t>(each_alone);
            const int code = run(c.plot);
            kq_debug['H'] = 0;
            ASSERT_EQ(code, 0) << c.plot;
            ASSERT_EQ(run("PU;FT;LT;PW;LA;TR;SV;SC;CF;SI;AC;"), 0);
            pages[each_alone] = page();
        }
        pcs->logical_op = 252;
        EXPECT_GT(pages[0].count(), 1000) << c.plot;
        long differ = 0;
        for (int y = 0; y < page_h; ++y)
            for (int x = 0; x < page_w; ++x)
                differ += pages[0].at(x, y) != pages[1].at(x, y);
        EXPECT_EQ(differ, 0) << c.plot;
    }
}

// Raster operations: vectors use only the six plain ones (else 252), fills
// any.
TEST_F(hpgl_draw_test, RasterOperations)
{
    pcs->logical_op = 90;
    ASSERT_EQ(run("PU0,0;PD100,100;"), 0);
    ASSERT_EQ(hpgl_draw_current_path(pcs, hpgl_rm_vector), 0);
    EXPECT_EQ(kq_currentrasterop(pcs->pgs) & 0xff, 252);
    square(100, 100, 100);
    ASSERT_EQ(hpgl_draw_current_path(pcs, hpgl_rm_polygon), 0);
    EXPECT_EQ(kq_currentrasterop(pcs->pgs) & 0xff, 90);
    pcs->logical_op = 240;
    ASSERT_EQ(run("PU0,0;PD100,100;"), 0);
    ASSERT_EQ(hpgl_draw_current_path(pcs, hpgl_rm_vector), 0);
    EXPECT_EQ(kq_currentrasterop(pcs->pgs) & 0xff, 240);
}

// Pens: the selected pen wraps into the palette's range, pen 0 paints white
// and fills of an unknown type paint nothing.
TEST_F(hpgl_draw_test, PensAndFillTypes)
{
    hpgl_state_t& g = pcs->g;
    const int n = hpgl_number_of_pens(pcs);
    const int cases[][2] = {{1, 1}, {n, 0}, {n + 1, 1}, {2 * n + 1, 1}, {-1, n - 1}, {-n - 1, n - 1}};
    for (const auto& c : cases) {
        g.selected_pen = c[0];
        EXPECT_EQ(hpgl_get_selected_pen(pcs), c[1]) << c[0];
    }
    const kq_point inside = device_of(1500, 1500);
    // Pen 0 (white) fills white over black in opaque mode (TR0) and leaves
    // the black in transparent mode (TR1).
    for (int opaque = 0; opaque < 2; ++opaque) {
        for (int y = 0; y < page_h; ++y)
            std::memset(md->line_ptrs[y], 0xff, (page_w + 7) / 8);
        g.source_transparent = !opaque;
        g.selected_pen = 0;
        square(1000, 1000, 1000);
        ASSERT_EQ(hpgl_draw_current_path(pcs, hpgl_rm_polygon), 0);
        EXPECT_EQ(ink(int(inside.x), int(inside.y)), !opaque) << opaque;
    }
    g.source_transparent = 1;
    // Shading 0 is white, other levels the pen.
    g.selected_pen = 1;
    g.fill.type = 10;
    for (int level : {0, 50}) {
        square(1000, 1000, 1000);
        g.fill.shading = level;
        ASSERT_EQ(hpgl_draw_current_path(pcs, hpgl_rm_polygon), 0);
        EXPECT_EQ(ink(int(inside.x), int(inside.y)), level != 0);
    }
    // An impossible fill type: a message, nothing painted, no error.
    clear_page();
    g.fill.type = 7;
    square(1000, 1000, 1000);
    ASSERT_EQ(hpgl_draw_current_path(pcs, hpgl_rm_polygon), 0);
    EXPECT_FALSE(ink(int(inside.x), int(inside.y)));
    ASSERT_EQ(hpgl_clear_current_path(pcs), 0);
    // An unknown render mode likewise.
    square(1000, 1000, 1000);
    ASSERT_EQ(hpgl_draw_current_path(pcs, 9), 0);
    EXPECT_EQ(page().count(), 0);
}

// One vector drawn at once with render mode 4: no clipping of its own (the
// caller's clip holds), the pen moves to its end, an existing path is drawn
// with it.
TEST_F(hpgl_draw_test, VectorAbsolute)
{
    hpgl_state_t& g = pcs->g;
    ASSERT_EQ(hpgl_draw_vector_absolute(pcs, hpgl_rm_vector, 1000, 1000, 2000, 1000), 0);
    EXPECT_EQ(elements(), "");
    EXPECT_EQ(g.pos_x, 2000);
    EXPECT_EQ(g.pos_y, 1000);
    const kq_point a = device_of(1000, 1000), b = device_of(2000, 1000);
    long on = 0;
    for (int x = int(a.x) + 1; x < int(b.x); ++x)
        on += ink(x, int(a.y));
    EXPECT_EQ(on, int(b.x) - int(a.x) - 1);
    EXPECT_EQ(ink_in(int(a.x) - 20, int(a.y) - 20, int(b.x) + 20, int(a.y) + 20), page().count());

    // A clip set by the caller limits it: the frame's own clip is not set.
    clear_page();
    ASSERT_EQ(kq_gsave(pcs->pgs), 0);
    kq_fixed_rect half = {{0, 0}, {fixed((a.x + b.x) / 2) * 256, page_h * 256}};
    ASSERT_EQ(kx_clip_to_rectangle(pcs->pgs, &half), 0);
    ASSERT_EQ(hpgl_draw_vector_absolute(pcs, hpgl_rm_hatch_fill, 1000, 1000, 2000, 1000), 0);
    ASSERT_EQ(kq_grestore(pcs->pgs), 0);
    EXPECT_TRUE(ink(int(a.x) + 5, int(a.y)));
    EXPECT_FALSE(ink(int(b.x) - 5, int(a.y)));
}

// A zero frame or plot size: drawing marks nothing and returns no error.
TEST_F(hpgl_draw_test, ZeroFrameDrawsNothing)
{
    hpgl_state_t& g = pcs->g;
    for (int which = 0; which < 2; ++which) {
        SCOPED_TRACE(which);
        ASSERT_EQ(hpgl_clear_current_path(pcs), 0);
        pcs->have_page = false;
        if (which == 0)
            g.picture_frame.width = 0;
        else
            g.plot_width = 0, g.plot_size_horizontal_specified = 1;
        EXPECT_EQ(hpgl_width_scale(pcs), 0.0);
        EXPECT_EQ(run("PU1000,1000;PD2000,1000,2000,2000;CI300;"), 0);
        EXPECT_EQ(hpgl_draw_current_path(pcs, hpgl_rm_vector), 0);
        g.fill.type = 3;
        g.fill.hatch_spacing = 0;
        square(1000, 1000, 500);
        EXPECT_EQ(hpgl_draw_current_path(pcs, hpgl_rm_hatch_fill), 0);
        g.fill.type = 1;
        EXPECT_EQ(page().count(), 0);
        EXPECT_FALSE(pcs->have_page);
        hpgl_default_coordinate_system(pcs);
    }
}


// A printer reset with HP-GL/2 still active finishes the picture: the open
// path is drawn (the page is marked) and HP-GL/2 mode is left.
TEST_F(hpgl_draw_test, PrinterResetFinishesAnOpenPicture)
{
    auto feed = [&](const std::string& bytes) {
        pl_read_window_t w;
        pl_read_window_set(&w, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                           static_cast<std::uint32_t>(bytes.size()));
        return pl_process(inst, &w);
    };
    ASSERT_EQ(feed("\033E\033%0BIN;PA1000,1000;PD3000,1000,3000,3000;"), 0);
    ASSERT_NE(pcs->parse_other, nullptr);
    clear_page();
    const pcl_end_page_proc_t end_page = pcs->end_page;
    pcs->end_page = nullptr;   // keep the page here instead of printing it
    const int code = pcl_do_printer_reset(pcs);
    pcs->end_page = end_page;
    ASSERT_EQ(code, 0);
    EXPECT_EQ(pcs->parse_other, nullptr);
    EXPECT_GT(page().count(), 0);
}

// A plot wrapped in PCL: the frame placed at the cursor, 8 by 6 inches, P1/P2
// on its corners and user units 0..100; the square lands where that
// arithmetic puts it and the wedge is a quarter pie about the pen.
TEST_F(hpgl_draw_test, PlotInAPictureFrame)
{
    auto feed = [&](const std::string& bytes) {
        pl_read_window_t w;
        pl_read_window_set(&w, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                           static_cast<std::uint32_t>(bytes.size()));
        return pl_process(inst, &w);
    };
    ASSERT_EQ(feed("\033E\033*c5760x4320Y\033*c0T"), 0);
    const auto& f = pcs->g.picture_frame;
    ASSERT_EQ(f.width, 57600);
    ASSERT_EQ(f.height, 43200);
    // Device pixels of a frame fraction (fx from the left, fy from the bottom).
    auto at = [&](double fx, double fy) {
        kq_point d;
        pcl_set_ctm(pcs, false);
        kq_transform(pcs->pgs, f.anchor_x + fx * f.width, f.anchor_y + (1 - fy) * f.height, &d);
        return d;
    };
    clear_page();
    ASSERT_EQ(feed("\033%0BIN;IP;SC0,100,0,100;PA10,10;PM0;PD90,10,90,90,10,90,10,10;PM2;FP;WG20,0,90;\033%0A"), 0);
    EXPECT_EQ(pcs->parse_other, nullptr);
    const kq_point lo = at(0.1, 0.1), hi = at(0.9, 0.9);
    int box[4];
    ASSERT_TRUE(page().bbox(box));
    EXPECT_NEAR(box[0], std::min(lo.x, hi.x), 2);
    EXPECT_NEAR(box[2] + 1, std::max(lo.x, hi.x), 2);
    EXPECT_NEAR(box[1], std::min(lo.y, hi.y), 2);
    EXPECT_NEAR(box[3] + 1, std::max(lo.y, hi.y), 2);
    const long area = long(std::fabs(hi.x - lo.x) * std::fabs(hi.y - lo.y));
    EXPECT_NEAR(page().count(), area, area / 100);

    // The wedge alone: a quarter pie from the pen at (10, 10) up and right.
    clear_page();
    ASSERT_EQ(feed("\033%0BIN;IP;SC0,100,0,100;PA10,10;WG20,0,90;\033%0A"), 0);
    const kq_point c = at(0.1, 0.1), inside = at(0.15, 0.15), outside = at(0.05, 0.05), far = at(0.28, 0.28);
    EXPECT_TRUE(ink(int(inside.x), int(inside.y)));
    EXPECT_FALSE(ink(int(outside.x), int(outside.y)));
    EXPECT_FALSE(ink(int(far.x), int(far.y)));   // beyond the arc
    ASSERT_TRUE(page().bbox(box));
    EXPECT_NEAR(box[0], c.x, 2);
    EXPECT_NEAR(box[3] + 1, c.y, 2);
}

}  // namespace
}  // namespace corvane::testing
