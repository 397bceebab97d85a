// The end of a glyph in the Type 1 hinter: stem and zone alignment, dots,
// interpolation, contour orientation and output, checked geometrically on
// the output path.
#include <cmath>
#include <cstdlib>
#include <random>
#include <utility>
#include <vector>

#include "base/core/errors.h"
#include "base/type1/t1_hinter_internal.h"
#include "base/type1/t1_hinter_test_support.h"

namespace corvane::testing {
namespace {

// At 20 pixels per 1000 units one pixel is 50 units, 256 device units.
constexpr double kPpem = 20;

class HinterFit : public hinter_fixture {
protected:
    int move(double x, double y) {
        return t1_hinter__rmoveto(&h(), gu(x) - h().current_x, gu(y) - h().current_y);
    }
    int line(double x, double y) {
        return t1_hinter__rlineto(&h(), gu(x) - h().current_x, gu(y) - h().current_y);
    }
    // A rectangle run counter-clockwise (y up) or clockwise.
    void rect(double x0, double y0, double x1, double y1, bool ccw = true) {
        ASSERT_EQ(move(x0, y0), 0);
        if (ccw) {
            ASSERT_EQ(line(x1, y0), 0);
            ASSERT_EQ(line(x1, y1), 0);
            ASSERT_EQ(line(x0, y1), 0);
        } else {
            ASSERT_EQ(line(x0, y1), 0);
            ASSERT_EQ(line(x1, y1), 0);
            ASSERT_EQ(line(x1, y0), 0);
        }
        ASSERT_EQ(t1_hinter__closepath(&h()), 0);
    }
    // TrueType-client set-up (stems with both edges real, no zones).
    void start_tt(double ppem = kPpem) {
        map_scale(ppem);
        ASSERT_EQ(font42(), 0);
        ASSERT_EQ(t1_hinter__sbw(&h(), 0, 0, gu(1000), 0), 0);
    }
    void start_font(const t1_hinter_font_values& v, int font_type = 1) {
        map_scale(kPpem);
        ASSERT_EQ(t1_hinter__set_font_data(&h(), font_type, &v, false, false), 0);
        ASSERT_EQ(t1_hinter__sbw(&h(), 0, 0, gu(1000), 0), 0);
    }
    std::vector<seg_rec> end() {
        EXPECT_EQ(t1_hinter__endglyph(&h()), 0);
        return segments_of(out);
    }
    // Distinct x (or y) values of the output points, sorted.
    static std::vector<fixed> coords(const std::vector<seg_rec>& s, bool x) {
        std::vector<fixed> v;
        for (const seg_rec& r : s) v.push_back(x ? r.pt.x : r.pt.y);
        std::sort(v.begin(), v.end());
        v.erase(std::unique(v.begin(), v.end()), v.end());
        return v;
    }
};

// Nearest distance of v from the pixel grid (or the half-pixel grid).
int off_grid(fixed v, int unit = 256) {
    const int r = ((v % unit) + unit) % unit;
    return std::min(r, unit - r);
}

TEST_F(HinterFit, SpaceIsOneMoveToTheAdvance) {
    start_tt();
    ASSERT_EQ(t1_hinter__endglyph(&h()), 0);
    EXPECT_TRUE(segments_of(out).empty());
    kq_fixed_point p;
    ASSERT_EQ(kx_path_current_point(out, &p), 0);
    EXPECT_NEAR(p.x, 20 * 256, 1);
    EXPECT_EQ(p.y, 0);
    EXPECT_EQ(h().pole, nullptr);   // arrays released
}

TEST_F(HinterFit, StemWidthsRoundToWholePixelsWhenSnapping) {
    struct Case {
        double width;   // units (50 per pixel)
        bool snap;
        double expect_px;
    } cases[] = {
        {80, true, 2},   // 1.6 px
        {70, true, 1},   // 1.4 px
        {15, true, 1},   // 0.3 px: never below one pixel
        {80, false, 1.6},
        {70, false, 1.4},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(kx_path_new(out), 0);
        start_tt();
        h().snap_stem_widths = c.snap;
        ASSERT_EQ(t1_hinter__vstem(&h(), gu(110), gu(c.width)), 0);
        rect(110, 0, 110 + c.width, 500);
        const std::vector<fixed> xs = coords(end(), true);
        ASSERT_EQ(xs.size(), 2u) << c.width;
        EXPECT_NEAR(xs[1] - xs[0], c.expect_px * 256, 1.5) << c.width << " " << c.snap;
        // One edge at least is on the pixel grid; with snapping both are.
        EXPECT_LE(std::min(off_grid(xs[0]), off_grid(xs[1])), 1) << c.width;
        if (c.snap) {
            EXPECT_LE(off_grid(xs[0]), 1);
            EXPECT_LE(off_grid(xs[1]), 1);
        }
    }
}

TEST_F(HinterFit, StemSnapWindowIsMinus70PlusThirtyFivePercent) {
    struct Case {
        double width, snap, expect_px;
    } cases[] = {
        {130, 95, 2},    // 2.6 px, snap 1.9 px inside the window (>= width - 0.7 px)
        {130, 94, 3},    // just outside: the width itself rounds
        {110, 127, 3},   // 2.2 px, snap 2.54 px inside (<= width + 0.35 px)
        {110, 128, 2},   // just outside
    };
    for (const Case& c : cases) {
        ASSERT_EQ(kx_path_new(out), 0);
        t1_hinter_font_values v{};
        v.BlueScale = 0.039625f;
        v.StdVW = {1, {static_cast<float>(c.snap)}};
        start_font(v);
        ASSERT_EQ(h().snap_stem_widths, 1);
        ASSERT_EQ(t1_hinter__vstem(&h(), gu(100), gu(c.width)), 0);
        rect(100, 0, 100 + c.width, 500);
        const std::vector<fixed> xs = coords(end(), true);
        ASSERT_EQ(xs.size(), 2u);
        EXPECT_NEAR(xs[1] - xs[0], c.expect_px * 256, 1.5) << c.width << " " << c.snap;
    }
}

TEST_F(HinterFit, OvershootBetweenLimitAndTwiceItGoesToFlatPlusTwiceTheLimit) {
    // Top zone flat at 745 units (14.9 px); the stem's top edge at 772.5
    // overshoots by 0.55 px, between the limit (half a pixel) and twice it.
    for (bool flatten : {false, true}) {
        ASSERT_EQ(kx_path_new(out), 0);
        t1_hinter_font_values v{};
        v.BlueScale = flatten ? 0.05f : 0.01f;
        v.BlueValues = {4, {-15, 0, 745, 790}};
        start_font(v);
        ASSERT_EQ(h().flatten_overshoots, flatten ? 1 : 0);
        ASSERT_EQ(h().overshoot_limit, gu(25));
        ASSERT_EQ(t1_hinter__hstem(&h(), gu(672.5), gu(100)), 0);
        rect(100, 0, 400, 772.5);
        const std::vector<fixed> ys = coords(end(), false);
        ASSERT_EQ(ys.size(), 2u);
        EXPECT_NEAR(ys[0], 0, 1);
        // flat + 2L = 15.9 px rounds to 16; flattened: 14.9 px rounds to 15
        // (the overshoot kept would have given 15.45 -> 15 as well, so the
        // unflattened case tells the rules apart).
        EXPECT_NEAR(ys[1], (flatten ? 15 : 16) * 256, 1) << flatten;
    }
}

TEST_F(HinterFit, TopZoneStemLowerEdgeFollowsAtTheSnappedWidth) {
    // A bar from 650 to 730 units (1.6 px wide) whose top is in a zone; its
    // lower edge is not in any zone.
    t1_hinter_font_values v{};
    v.BlueScale = 0.01f;
    v.BlueValues = {4, {-15, 0, 724, 735}};
    start_font(v);
    ASSERT_EQ(t1_hinter__hstem(&h(), gu(650), gu(80)), 0);
    rect(100, 650, 400, 730);
    ASSERT_EQ(t1_hinter__endglyph(&h()), 0);
    const std::vector<fixed> ys = coords(segments_of(out), false);
    ASSERT_EQ(ys.size(), 2u);
    // 724 units is 14.48 px: the top edge goes to the flat and snaps to 14 px;
    // the lower edge follows 2 px below (the width 1.6 px snapped).
    EXPECT_NEAR(ys[1], 14 * 256, 1);
    EXPECT_NEAR(ys[0], 12 * 256, 1);
}

TEST_F(HinterFit, SharedEdgeTakesTheBetterFit) {
    // Two horizontal stems share their lower edge at 30 units (0.6 px).  Alone,
    // the full stem 30..110 is fitted by width: 0..2 px.  The other stem's
    // edge has a stronger level and snaps to 1 px; the shared edge takes that
    // fit and the full stem's top follows at 3 px.
    t1_hinter_font_values v{};
    v.BlueScale = 0.039625f;
    for (bool shared : {false, true}) {
        ASSERT_EQ(kx_path_new(out), 0);
        start_font(v);
        ASSERT_EQ(t1_hinter__hstem(&h(), gu(30), gu(80)), 0);
        if (shared) {
            ASSERT_EQ(t1_hinter__overall_hstem(&h(), gu(30), gu(270), 1), 0);
        }
        rect(0, 30, 100, 110);
        rect(200, 30, 300, 300);
        ASSERT_EQ(t1_hinter__endglyph(&h()), 0);
        const std::vector<seg_rec> s = segments_of(out);
        ASSERT_EQ(s.size(), 10u);
        // The first rectangle: start, three lines, close.
        const fixed bottom = s[0].pt.y, top = s[2].pt.y;
        if (!shared) {
            EXPECT_NEAR(bottom, 0, 1);
            EXPECT_NEAR(top, 2 * 256, 1);
        } else {
            EXPECT_NEAR(bottom, 256, 1);
            EXPECT_NEAR(top, 3 * 256, 1);
            EXPECT_NEAR(s[5].pt.y, 256, 1);   // the other rectangle's bottom
        }
    }
}

TEST_F(HinterFit, DotBesideAStemMovesOnlyVertically) {
    t1_hinter_font_values v{};
    v.BlueScale = 0.039625f;
    start_font(v, 2);
    ASSERT_EQ(t1_hinter__vstem(&h(), gu(100), gu(80)), 0);   // fitted to 100..200 units
    rect(100, 0, 180, 400);
    ASSERT_EQ(move(130, 500), 0);
    ASSERT_EQ(t1_hinter__dotsection(&h()), 0);
    ASSERT_EQ(line(170, 500), 0);
    ASSERT_EQ(line(170, 540), 0);
    ASSERT_EQ(line(130, 540), 0);
    ASSERT_EQ(t1_hinter__closepath(&h()), 0);
    ASSERT_EQ(t1_hinter__dotsection(&h()), 0);
    const std::vector<seg_rec> s = end();
    ASSERT_EQ(s.size(), 10u);
    // The dot: x kept (2.6 and 3.4 px); its centre (10.4 px) goes to 10.5 px.
    const fixed x0 = s[5].pt.x, x1 = s[6].pt.x;
    EXPECT_NEAR(x0, 2.6 * 256, 1);
    EXPECT_NEAR(x1, 3.4 * 256, 1);
    EXPECT_NEAR((s[5].pt.y + s[7].pt.y) / 2.0, 10.5 * 256, 1);
    EXPECT_NEAR(s[7].pt.y - s[5].pt.y, 0.8 * 256, 1);
}

TEST_F(HinterFit, DotAwayFromStemsCentresOnTheHalfPixelGrid) {
    t1_hinter_font_values v{};
    v.BlueScale = 0.039625f;
    start_font(v, 2);
    ASSERT_EQ(move(312, 510), 0);
    ASSERT_EQ(t1_hinter__dotsection(&h()), 0);
    ASSERT_EQ(line(352, 510), 0);
    ASSERT_EQ(line(352, 550), 0);
    ASSERT_EQ(line(312, 550), 0);
    ASSERT_EQ(t1_hinter__closepath(&h()), 0);
    const std::vector<seg_rec> s = end();
    ASSERT_EQ(s.size(), 5u);
    const double cx = (s[0].pt.x + s[1].pt.x) / 2.0, cy = (s[0].pt.y + s[2].pt.y) / 2.0;
    EXPECT_LE(off_grid(static_cast<fixed>(cx), 128), 1);   // 6.64 px -> 6.5
    EXPECT_LE(off_grid(static_cast<fixed>(cy), 128), 1);   // 10.6 px -> 10.5
    EXPECT_NEAR(cx, 6.5 * 256, 1);
    EXPECT_NEAR(cy, 10.5 * 256, 1);
    EXPECT_NEAR(s[1].pt.x - s[0].pt.x, 0.8 * 256, 1);   // size kept
}

// ---- Interpolation ------------------------------------------------------------------

// A record holding one closed contour of the given x values (y spread a
// little so that runs are not taken whole), with anchors.
struct ring_case {
    std::vector<double> x;
    std::vector<double> fit;     // fitted x, or NAN for free poles
    std::vector<int> edge;       // edge lengths
};

void load_ring(t1_hinter* h, const ring_case& rc) {
    const int n = static_cast<int>(rc.x.size());
    for (int i = 0; i <= n; i++) {
        t1_hinter_pole& p = h->pole[i];
        p = {};
        const int k = i % n;
        p.glyph_x = gu(rc.x[k]);
        p.glyph_y = gu(k * 3);
        p.fit_x = std::isnan(rc.fit[k]) ? p.glyph_x : gu(rc.fit[k]);
        p.fit_y = p.glyph_y;
        p.fit_level_x = std::isnan(rc.fit[k]) ? 0 : 2;
        p.edge_length_x = rc.edge.empty() ? 0 : rc.edge[k];
        p.kind = i == n ? t1_closepath : t1_oncurve;
    }
    h->pole_count = n + 1;
    h->contour_count = 1;
    h->contour[0] = 0;
    h->contour[1] = n + 1;
}

TEST_F(HinterFit, SingleAnchorShiftFadesToTheExtremes) {
    start_tt();
    load_ring(&h(), {{500, 700, 1000, 600, 0, 300}, {520, NAN, NAN, NAN, NAN, NAN}, {}});
    t1_hinter__interpolate_other_poles(&h());
    const double expect[6] = {520, 520 + 200 * 480 / 500.0, 1000, 600, 0, 300 * 520 / 500.0};
    // The ratio is taken in 12-bit fixed point: 1/8 unit of slack.
    for (int i = 0; i < 6; i++) EXPECT_NEAR(h().pole[i].fit_x, gu(expect[i]), 32) << i;
    EXPECT_EQ(h().pole[1].fit_level_x, 0);   // levels unchanged
}

TEST_F(HinterFit, TwoAnchorsAtOneCoordinateTakeTheLongerEdgesFit) {
    start_tt();
    for (int longer : {0, 1}) {
        load_ring(&h(), {{100, 100, 300, 400, 200}, {110, 90, NAN, NAN, NAN}, {longer ? 50 : 200, longer ? 200 : 50, 0, 0, 0}});
        t1_hinter__interpolate_other_poles(&h());
        const double f = longer ? 90 : 110;
        EXPECT_EQ(h().pole[0].fit_x, gu(f)) << longer;
        EXPECT_EQ(h().pole[1].fit_x, gu(f)) << longer;
    }
}

// ---- Orientation ------------------------------------------------------------------------

// Signed areas (y up) of the output subpaths.
std::vector<double> subpath_areas(const std::vector<seg_rec>& s) {
    std::vector<double> areas;
    std::vector<kq_fixed_point> pts;
    auto flush = [&] {
        if (pts.size() < 3) {
            pts.clear();
            return;
        }
        double a = 0;
        for (std::size_t i = 0; i < pts.size(); i++) {
            const kq_fixed_point p = pts[i], q = pts[(i + 1) % pts.size()];
            a += static_cast<double>(p.x) * q.y - static_cast<double>(p.y) * q.x;
        }
        areas.push_back(a / 2);
        pts.clear();
    };
    for (const seg_rec& r : s) {
        if (r.type == s_start) flush();
        if (r.type == s_curve) {
            pts.push_back(r.p1);
            pts.push_back(r.p2);
        }
        if (r.type != s_line_close) pts.push_back(r.pt);
    }
    flush();
    return areas;
}

TEST_F(HinterFit, RingOrientationCases) {
    struct Case {
        const char* name;
        bool inner_first, outer_ccw, inner_ccw;
        int subglyph_ends;   // extra subglyph ends before the glyph's own
        bool crossing;
        bool outer_ccw_after, inner_ccw_after;
    } cases[] = {
        {"outer first, both positive", false, true, true, 0, false, true, false},
        {"outer first, both negative", false, false, false, 0, false, true, false},
        {"inner first", true, true, true, 0, false, true, true},
        {"opposite signs", false, true, false, 0, false, true, false},
        {"three subglyphs", false, true, true, 2, false, true, true},
        {"crossing", false, true, true, 0, true, true, true},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(kx_path_new(out), 0);
        t1_hinter_font_values v{};
        v.BlueScale = 0.039625f;
        start_font(v);
        ASSERT_EQ(h().orient_contours, 1);
        const double in0 = c.crossing ? 300 : 200, in1 = c.crossing ? 900 : 600;
        if (c.inner_first) rect(in0, in0, in1, in1, c.inner_ccw);
        rect(100, 100, 700, 700, c.outer_ccw);
        if (!c.inner_first) rect(in0, in0, in1, in1, c.inner_ccw);
        for (int i = 0; i < c.subglyph_ends; i++) ASSERT_EQ(t1_hinter__end_subglyph(&h()), 0);
        const std::vector<double> a = subpath_areas(end());
        ASSERT_EQ(a.size(), 2u) << c.name;
        const int outer = c.inner_first ? 1 : 0, inner = 1 - outer;
        EXPECT_EQ(a[outer] > 0, c.outer_ccw_after) << c.name;
        EXPECT_EQ(a[inner] > 0, c.inner_ccw_after) << c.name;
    }
}

TEST_F(HinterFit, CurvedRingIsOrientedToo) {
    // An "O" made of two curved contours running the same way: the inner one
    // is reversed, and its curves stay curves.
    t1_hinter_font_values v{};
    v.BlueScale = 0.039625f;
    start_font(v);
    auto ellipse = [&](double cx, double cy, double rx, double ry) {
        const double k = 0.5523;
        ASSERT_EQ(move(cx + rx, cy), 0);
        const double pts[4][6] = {{cx + rx, cy + k * ry, cx + k * rx, cy + ry, cx, cy + ry},
                                  {cx - k * rx, cy + ry, cx - rx, cy + k * ry, cx - rx, cy},
                                  {cx - rx, cy - k * ry, cx - k * rx, cy - ry, cx, cy - ry},
                                  {cx + k * rx, cy - ry, cx + rx, cy - k * ry, cx + rx, cy}};
        for (const auto& p : pts) {
            const std::int32_t x1 = gu(p[0]), y1 = gu(p[1]), x2 = gu(p[2]), y2 = gu(p[3]), x3 = gu(p[4]),
                               y3 = gu(p[5]);
            ASSERT_EQ(t1_hinter__rcurveto(&h(), x1 - h().current_x, y1 - h().current_y, x2 - x1, y2 - y1, x3 - x2,
                                          y3 - y2),
                      0);
        }
        ASSERT_EQ(t1_hinter__closepath(&h()), 0);
    };
    ellipse(400, 350, 300, 350);
    ellipse(400, 350, 200, 250);
    const std::vector<seg_rec> s = end();
    const std::vector<double> a = subpath_areas(s);
    ASSERT_EQ(a.size(), 2u);
    EXPECT_GT(a[0], 0);
    EXPECT_LT(a[1], 0);
    int curves = 0;
    for (const seg_rec& r : s) curves += r.type == s_curve;
    EXPECT_EQ(curves, 8);
}

// ---- Curve routines ---------------------------------------------------------------------

TEST(HinterCurves, SegmentAndCurveIntersections) {
    auto P = [](std::int64_t x, std::int64_t y) { return t1_point{x, y}; };
    EXPECT_EQ(t1_segments_meet(P(0, 0), P(100, 100), P(0, 100), P(100, 0)), 1);      // crossing
    EXPECT_EQ(t1_segments_meet(P(0, 0), P(100, 0), P(50, -10), P(50, 10)), 1);       // horizontal vs vertical
    EXPECT_EQ(t1_segments_meet(P(0, 0), P(100, 0), P(50, 0), P(50, 10)), 1);         // touching
    EXPECT_EQ(t1_segments_meet(P(0, 0), P(100, 0), P(0, 1), P(100, 1)), 0);          // parallel
    EXPECT_EQ(t1_segments_meet(P(0, 0), P(100, 0), P(101, -5), P(101, 5)), 0);       // beyond the end
    EXPECT_EQ(bar_samples(0, 0), 0);
    EXPECT_EQ(bar_samples(256, 0), 1);
    EXPECT_EQ(bar_samples(-1024, 300), 3);
    // A curve bulging through a line crosses it; one staying on one side does not.
    const t1_point bulge[4] = {P(0, 0), P(0, gu(100)), P(gu(100), gu(100)), P(gu(100), 0)};
    const int m = curve_log2_samples(bulge);
    EXPECT_GE(m, 2);
    t1_point rel[4];
    for (int i = 0; i < 4; i++) rel[i] = {bulge[i].x - gu(50), bulge[i].y - gu(50)};   // line from (50, 50)
    EXPECT_EQ(intersect_curve_bar_rec(m, bar_samples(0, gu(100)), 0, gu(100), rel), 1);
    for (int i = 0; i < 4; i++) rel[i] = {bulge[i].x - gu(50), bulge[i].y - gu(90)};   // line from (50, 90) up
    EXPECT_EQ(intersect_curve_bar_rec(m, bar_samples(0, gu(100)), 0, gu(100), rel), 0);
    const t1_point mirror[4] = {P(0, gu(80)), P(0, -gu(20)), P(gu(100), -gu(20)), P(gu(100), gu(80))};
    EXPECT_EQ(intersect_curve_curve_rec(m, curve_log2_samples(mirror), bulge, mirror), 1);
    const t1_point far[4] = {P(gu(300), 0), P(gu(300), gu(100)), P(gu(400), gu(100)), P(gu(400), 0)};
    EXPECT_EQ(intersect_curve_curve_rec(m, m, bulge, far), 0);
    // Winding: the arch seen from just above its chord's middle turns by
    // pi + 2 atan(1/5) (it passes over the point); from far below by ~0.
    for (int i = 0; i < 4; i++) rel[i] = {bulge[i].x - gu(50), bulge[i].y - gu(10)};
    EXPECT_NEAR(std::fabs(curve_winding_angle_rec(m, rel)), M_PI + 2 * std::atan(0.2), 0.01);
    for (int i = 0; i < 4; i++) rel[i] = {bulge[i].x - gu(50), bulge[i].y + gu(1000)};
    EXPECT_LT(std::fabs(curve_winding_angle_rec(m, rel)), 0.2);
    for (int i = 0; i < 4; i++) rel[i] = bulge[i];   // the test point is the curve's start
    EXPECT_EQ(curve_winding_angle_rec(m, rel), t1_winding_marker);
}

// ---- Failure --------------------------------------------------------------------------------

TEST_F(HinterFit, FailingPoleAlignmentSkipsOutputAndReleases) {
    start_tt();
    failing_memory fm(env.mem(), 1);   // the pole array may grow once
    h().memory = &fm.base;
    ASSERT_EQ(t1_hinter__hstem(&h(), 0, gu(80)), 0);
    ASSERT_EQ(move(0, 0), 0);
    for (int i = 1; i <= 130; i++) ASSERT_EQ(line(5 * i, 0), 0);   // 130 poles on the stem's lower edge
    ASSERT_EQ(line(650, 80), 0);
    ASSERT_EQ(line(0, 80), 0);
    ASSERT_EQ(t1_hinter__closepath(&h()), 0);
    EXPECT_EQ(t1_hinter__endglyph(&h()), kq_error_vmerror);
    EXPECT_TRUE(segments_of(out).empty());
    EXPECT_EQ(h().pole, nullptr);
    EXPECT_EQ(h().hint_applying, nullptr);
}

TEST_F(HinterFit, GrownApplyingListAligns) {
    start_tt();
    ASSERT_EQ(t1_hinter__hstem(&h(), gu(10), gu(80)), 0);
    ASSERT_EQ(move(0, 10), 0);
    for (int i = 1; i <= 130; i++) ASSERT_EQ(line(5 * i, 10), 0);
    ASSERT_EQ(line(650, 90), 0);
    ASSERT_EQ(line(0, 90), 0);
    ASSERT_EQ(t1_hinter__closepath(&h()), 0);
    const std::vector<fixed> ys = coords(end(), false);
    ASSERT_EQ(ys.size(), 2u);
    EXPECT_LE(off_grid(ys[0]), 1);
    EXPECT_NEAR(ys[1] - ys[0], 2 * 256, 1);
}

// A pole on one edge of a stem takes the stem's full alignment level only
// when a pole on the other edge lies within 1.25 stem widths along it;
// otherwise it is fixed weakly, and a pole shared with another stem then
// follows that stem instead.  The sorted pairing must decide as comparing
// every pair does: combs whose teeth face each other in part, on stems that
// share edges, in both directions.
TEST_F(HinterFit, PolesPairAcrossStemsAsWithThePlainWalks) {
    struct restore {
        ~restore() { t1_hinter_plain_walks = false; }
    } reset;
    std::mt19937 rng(4242);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    struct comb {
        int e0, e1;                 // across: the two edges
        std::vector<int> low, high; // along: teeth on e0 (rising), on e1 (falling)
    };
    int rounds_with_weak = 0;
    for (int round = 0; round < 80; round++) {
        const int ppem = pick(9, 60);
        const bool vertical = round % 2;
        // Stems stacked edge to edge or apart, widths of a few pixels.
        std::vector<std::pair<int, int>> stems;
        int at = pick(0, 40);
        for (int k = pick(1, 4); k > 0; k--) {
            const int w = pick(20, 160);
            stems.push_back({at, at + w});
            at += w + (pick(0, 1) ? 0 : pick(5, 60));
        }
        std::vector<comb> combs;
        bool weak = false;
        for (const auto& [e0, e1] : stems) {
            comb c{e0, e1, {}, {}};
            const int reach = 5 * (e1 - e0) / 4;
            // Low teeth over [0, 1200]; high teeth over a window of it, so
            // that low teeth far outside the window have no partner.
            int x = pick(0, 30);
            while (x < 1200) {
                c.low.push_back(x);
                x += pick(1, 3 * reach / 2 + 2);
            }
            const int w0 = pick(0, 900), w1 = w0 + pick(0, 300);
            for (int y = w1; y >= w0; y -= pick(1, 2 * reach + 2)) c.high.push_back(y);
            if (c.high.empty()) c.high.push_back(w0);
            for (const int l : c.low) {
                bool near = false;
                for (const int hgh : c.high) near |= std::abs(l - hgh) < reach;
                weak |= !near;
            }
            combs.push_back(std::move(c));
        }
        rounds_with_weak += weak;
        auto run = [&](bool plain) {
            t1_hinter_plain_walks = plain;
            EXPECT_EQ(kx_path_new(out), 0);
            start_tt(ppem);
            for (const auto& [e0, e1] : stems) {
                const int code = vertical ? t1_hinter__vstem(&h(), gu(e0), gu(e1 - e0))
                                          : t1_hinter__hstem(&h(), gu(e0), gu(e1 - e0));
                EXPECT_EQ(code, 0);
            }
            auto pt = [&](int along, int across, bool first) {
                const double x = vertical ? across : along, y = vertical ? along : across;
                EXPECT_EQ(first ? move(x, y) : line(x, y), 0);
            };
            for (const comb& c : combs) {
                pt(c.low.front(), c.e0, true);
                for (std::size_t i = 1; i < c.low.size(); i++) pt(c.low[i], c.e0, false);
                pt(1250, c.e0, false);
                pt(1250, c.e1, false);
                for (const int v : c.high) pt(v, c.e1, false);
                pt(c.low.front(), c.e1, false);
                EXPECT_EQ(t1_hinter__closepath(&h()), 0);
            }
            return end();
        };
        const std::vector<seg_rec> plain = run(true), sorted = run(false);
        ASSERT_EQ(plain.size(), sorted.size()) << round;
        for (std::size_t i = 0; i < plain.size(); i++) {
            ASSERT_EQ(plain[i].type, sorted[i].type) << round << " " << i;
            ASSERT_EQ(plain[i].pt.x, sorted[i].pt.x) << round << " " << i;
            ASSERT_EQ(plain[i].pt.y, sorted[i].pt.y) << round << " " << i;
        }
    }
    EXPECT_GT(rounds_with_weak, 20);   // the unpaired case is exercised
}

// Thousands of small contours on one stem's two edges (a composite glyph
// can repeat one contour thousands of times): its poles pair up across the
// stem without comparing every pole with every other, which took seconds.
TEST_F(HinterFit, ThousandsOfContoursOnOneStemAlign) {
    start_tt();
    ASSERT_EQ(t1_hinter__hstem(&h(), gu(10), gu(80)), 0);
    constexpr int kBoxes = 5000;
    for (int i = 0; i < kBoxes; i++) rect(0.125 * i, 10, 0.125 * i + 60, 90);
    const std::vector<seg_rec> s = end();
    ASSERT_EQ(s.size(), 5u * kBoxes);
    const std::vector<fixed> ys = coords(s, false);
    ASSERT_EQ(ys.size(), 2u);
    EXPECT_LE(off_grid(ys[0]), 1);
    EXPECT_NEAR(ys[1] - ys[0], 2 * 256, 1);
}

// ---- Unhinted outlines survive the accumulating round trip -------------------------------

TEST_F(HinterFit, RandomOutlinesWithoutHintsComeOutUnchanged) {
    std::mt19937 rng(777);
    std::uniform_int_distribution<int> step(-gu(200), gu(200));
    std::uniform_real_distribution<float> coef(-0.05f, 0.05f);
    path* expect = new_path();
    for (int round = 0; round < 60; round++) {
        ASSERT_EQ(kx_path_new(out), 0);
        ASSERT_EQ(kx_path_new(expect), 0);
        const kq_matrix_fixed m = char_matrix(coef(rng), coef(rng), coef(rng), coef(rng), 50.0f, 300.0f);
        map(m);
        if (h().direct_output) continue;   // a nearly singular draw
        ASSERT_EQ(font42(), 0);
        ASSERT_EQ(t1_hinter__sbw(&h(), 0, 0, gu(600), 0), 0);
        auto dev = [&](std::int32_t gx, std::int32_t gy) {
            kq_fixed_point p;
            EXPECT_EQ(kq_point_transform2fixed(&m, gx / 256.0, gy / 256.0, &p), 0);
            return p;
        };
        const int contours = std::uniform_int_distribution<int>(1, 4)(rng);
        for (int c = 0; c < contours; c++) {
            const int dx = step(rng), dy = step(rng);
            ASSERT_EQ(t1_hinter__rmoveto(&h(), dx, dy), 0);
            kq_fixed_point p = dev(h().current_x, h().current_y);
            ASSERT_EQ(kx_path_add_point(expect, p.x, p.y), 0);
            const int segs = std::uniform_int_distribution<int>(2, 8)(rng);
            for (int k = 0; k < segs; k++) {
                if (rng() % 2) {
                    ASSERT_EQ(t1_hinter__rlineto(&h(), step(rng), step(rng)), 0);
                    p = dev(h().current_x, h().current_y);
                    ASSERT_EQ(kx_path_add_line(expect, p.x, p.y), 0);
                } else {
                    const std::int32_t x0 = h().current_x, y0 = h().current_y;
                    const int d[6] = {step(rng), step(rng), step(rng), step(rng), step(rng), step(rng)};
                    ASSERT_EQ(t1_hinter__rcurveto(&h(), d[0], d[1], d[2], d[3], d[4], d[5]), 0);
                    const kq_fixed_point p1 = dev(x0 + d[0], y0 + d[1]);
                    const kq_fixed_point p2 = dev(x0 + d[0] + d[2], y0 + d[1] + d[3]);
                    p = dev(h().current_x, h().current_y);
                    ASSERT_EQ(kx_path_add_curve(expect, p1.x, p1.y, p2.x, p2.y, p.x, p.y), 0);
                }
            }
            ASSERT_EQ(t1_hinter__closepath(&h()), 0);
            ASSERT_EQ(kx_path_close_subpath(expect), 0);
        }
        ASSERT_EQ(t1_hinter__endglyph(&h()), 0);
        const std::vector<seg_rec> got = segments_of(out), want = segments_of(expect);
        ASSERT_EQ(got.size(), want.size()) << round;
        for (std::size_t i = 0; i < got.size(); i++) {
            ASSERT_EQ(got[i].type, want[i].type) << round << " " << i;
            EXPECT_NEAR(got[i].pt.x, want[i].pt.x, 3) << round << " " << i;
            EXPECT_NEAR(got[i].pt.y, want[i].pt.y, 3) << round << " " << i;
            EXPECT_NEAR(got[i].p1.x, want[i].p1.x, 3);
            EXPECT_NEAR(got[i].p1.y, want[i].p1.y, 3);
            EXPECT_NEAR(got[i].p2.x, want[i].p2.x, 3);
            EXPECT_NEAR(got[i].p2.y, want[i].p2.y, 3);
        }
        kq_fixed_point adv;
        ASSERT_EQ(kx_path_current_point(out, &adv), 0);
        const kq_fixed_point want_adv = dev(gu(600), 0);
        EXPECT_NEAR(adv.x, want_adv.x, 3);
        EXPECT_NEAR(adv.y, want_adv.y, 3);
    }
}

// ---- Property: random stemmed glyphs ---------------------------------------------------------

TEST_F(HinterFit, RandomStemmedGlyphsLandOnTheGrid) {
    std::mt19937 rng(2024);
    for (int round = 0; round < 150; round++) {
        ASSERT_EQ(kx_path_new(out), 0);
        const int ppem = std::uniform_int_distribution<int>(8, 40)(rng);
        const double px = 1000.0 / ppem;   // units per pixel
        start_tt(ppem);
        auto units = [&](double lo, double hi) {
            return std::round(std::uniform_real_distribution<double>(lo, hi)(rng) * 4) / 4;
        };
        struct bar {
            bool vertical;
            double a0, a1;   // across
        };
        std::vector<bar> bars;
        // Vertical bars in the left half, horizontal bars in the right half.
        double x = units(20, 60);
        const int nv = std::uniform_int_distribution<int>(1, 3)(rng);
        for (int i = 0; i < nv; i++) {
            const double w = units(0.2 * px, 3 * px);
            bars.push_back({true, x, x + w});
            x += w + units(1.5 * px, 4 * px);
        }
        double y = units(20, 60);
        const int nh = std::uniform_int_distribution<int>(0, 3)(rng);
        for (int i = 0; i < nh; i++) {
            const double w = units(0.2 * px, 3 * px);
            bars.push_back({false, y, y + w});
            y += w + units(1.5 * px, 4 * px);
        }
        const double right = x + 50;
        for (const bar& b : bars) {
            if (b.vertical)
                ASSERT_EQ(t1_hinter__vstem(&h(), gu(b.a0), gu(b.a1) - gu(b.a0)), 0);
            else
                ASSERT_EQ(t1_hinter__hstem(&h(), gu(b.a0), gu(b.a1) - gu(b.a0)), 0);
        }
        for (const bar& b : bars) {
            if (b.vertical)
                rect(b.a0, 0, b.a1, 700);
            else
                rect(right, b.a0, right + 400, b.a1);
        }
        // A dot (after the hints were dropped, so that it keeps its own range).
        ASSERT_EQ(t1_hinter__drop_hints(&h()), 0);
        const double dot = units(0.3 * px, 0.8 * px), dx0 = right + 500, dy0 = units(100, 600);
        ASSERT_EQ(move(dx0, dy0), 0);
        ASSERT_EQ(t1_hinter__dotsection(&h()), 0);
        ASSERT_EQ(line(dx0 + dot, dy0), 0);
        ASSERT_EQ(line(dx0 + dot, dy0 + dot), 0);
        ASSERT_EQ(line(dx0, dy0 + dot), 0);
        ASSERT_EQ(t1_hinter__closepath(&h()), 0);
        ASSERT_EQ(t1_hinter__dotsection(&h()), 0);
        // An unhinted curved contour far away keeps its segments.
        ASSERT_EQ(move(right + 600, 100), 0);
        ASSERT_EQ(t1_hinter__rcurveto(&h(), gu(50), gu(10), gu(40), gu(60), gu(-20), gu(70)), 0);
        ASSERT_EQ(line(right + 600, 300), 0);
        ASSERT_EQ(t1_hinter__closepath(&h()), 0);
        const std::vector<seg_rec> s = end();
        // Contours and segments: 4 lines + close per bar and for the dot,
        // 1 curve + 1 line + close.
        ASSERT_EQ(s.size(), bars.size() * 5 + 5 + 4) << round;
        for (std::size_t i = 0; i < bars.size(); i++) {
            const bar& b = bars[i];
            const seg_rec* r = &s[i * 5];
            ASSERT_EQ(r[0].type, s_start);
            const fixed e0 = b.vertical ? r[0].pt.x : r[0].pt.y;
            const fixed e1 = b.vertical ? r[1].pt.x : r[2].pt.y;
            EXPECT_LE(off_grid(e0), 2) << round << " bar " << i << " ppem " << ppem;
            EXPECT_LE(off_grid(e1), 2) << round << " bar " << i;
            EXPECT_GE(e1 - e0, 256 - 2) << round << " bar " << i;
            // Rounded width: within half a pixel of the original, never below one.
            const double w_px = (b.a1 - b.a0) / px;
            EXPECT_NEAR((e1 - e0) / 256.0, std::max(1.0, std::floor(w_px + 0.5)), 0.02) << round << " " << w_px;
        }
        const seg_rec* d = &s[bars.size() * 5];
        EXPECT_LE(off_grid((d[0].pt.x + d[1].pt.x) / 2, 128), 2) << round << " dot";
        EXPECT_LE(off_grid((d[0].pt.y + d[2].pt.y) / 2, 128), 2) << round << " dot";
        EXPECT_NEAR(d[1].pt.x - d[0].pt.x, dot / px * 256, 2);   // the dot keeps its size
        const seg_rec* c = &s[bars.size() * 5 + 5];
        EXPECT_EQ(c[0].type, s_start);
        EXPECT_EQ(c[1].type, s_curve);
        EXPECT_EQ(c[2].type, s_line);
        EXPECT_EQ(c[3].type, s_line_close);
    }
}

}  // namespace
}  // namespace corvane::testing

namespace corvane::testing {
namespace {

// Random operation sequences, as a hostile font could issue them: every call
// returns 0 or an error code, the glyph always ends with its arrays released
// (the fixture checks for leaks), and the sanitizers see no fault.
TEST_F(HinterFit, RandomOperationSequencesAreSafe) {
    std::mt19937 rng(99);
    bool wild = false;   // half of the rounds stay within glyph-sized values
    auto arg = [&]() -> fixed {
        switch (rng() % 6) {
            case 0: return wild ? static_cast<fixed>(rng()) : gu(5);       // anything
            case 1: return 0;
            default: return std::uniform_int_distribution<int>(-gu(400), gu(400))(rng);
        }
    };
    for (int round = 0; round < 300; round++) {
        ASSERT_EQ(kx_path_new(out), 0);
        wild = round % 2 == 1;
        const int mode = round % 3;
        const float s = std::uniform_real_distribution<float>(0.001f, 0.06f)(rng);
        map(char_matrix(s, (rng() % 4 == 0) ? s / 3 : 0, 0, s));
        t1_hinter_font_values v{};
        v.BlueScale = 0.039625f;
        v.BlueValues = {4, {-15, 0, 700, 715}};
        v.StemSnapH = {3, {40, 80, 120}};
        if (mode == 0)
            ASSERT_EQ(font42(), 0);
        else
            ASSERT_EQ(font_data(v, mode == 2), 0);
        ASSERT_EQ(t1_hinter__sbw(&h(), arg(), 0, gu(600), 0), 0);
        const int ops = std::uniform_int_distribution<int>(0, 120)(rng);
        for (int k = 0; k < ops; k++) {
            int code = 0;
            const std::uint8_t mask[2] = {static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng())};
            switch (rng() % 14) {
                case 0: code = t1_hinter__rmoveto(&h(), arg(), arg()); break;
                case 1: case 2: case 3: code = t1_hinter__rlineto(&h(), arg(), arg()); break;
                case 4: case 5: code = t1_hinter__rcurveto(&h(), arg(), arg(), arg(), arg(), arg(), arg()); break;
                case 6: code = t1_hinter__closepath(&h()); break;
                case 7: code = t1_hinter__hstem(&h(), arg(), arg()); break;
                case 8: code = t1_hinter__vstem(&h(), arg(), arg()); break;
                case 9: code = t1_hinter__hint_mask(&h(), mask, 2); break;
                case 10: code = t1_hinter__dotsection(&h()); break;
                case 11: code = rng() % 2 ? t1_hinter__flex_beg(&h()) : t1_hinter__flex_point(&h()); break;
                case 12: code = t1_hinter__flex_end(&h(), arg()); break;
                default: code = rng() % 2 ? t1_hinter__drop_hints(&h()) : t1_hinter__end_subglyph(&h()); break;
            }
            EXPECT_LE(code, 0);
        }
        EXPECT_LE(t1_hinter__endglyph(&h()), 0);
        EXPECT_EQ(h().pole, nullptr);
    }
}

}  // namespace
}  // namespace corvane::testing
