// Strokes painted on a counting device and compared with a reference model
// of the stroke's area at pixel centres; the stroke's choices of primitive
// (thin lines, parallelograms, polygons), raster-operation handling,
// clipping, expansion bounds and error propagation.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "base/clip/clip_path.h"
#include "base/core/errors.h"
#include "base/fill/fill_path.h"
#include "base/memory/heap.h"
#include "base/path/dash.h"
#include "base/path/flatten.h"
#include "base/path/stroke.h"
#include "base/path/stroke_test_support.h"
#include "base/state/coord_ops.h"
#include "base/state/imager_state.h"
#include "base/state/line_params.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using namespace stroke_testing;

constexpr fixed P = 256;
constexpr double poly_margin = 3.0 / 256;   // corners are truncated to fixed units
constexpr double round_margin = 0.08;       // arcs are Bezier curves, flattened

fixed fx(double v) { return static_cast<fixed>(std::lround(v * 256)); }

// A line to p1, or a curve through p1 and p2 to p3 (device pixels).
struct curve_step {
    bool curve;
    vec p1, p2, p3;
};

class StrokeTest : public testing::env_fixture {
protected:
    void SetUp() override {
        pis = kx_imager_state_template();
        set_ctm({1, 0, 0, 1, 0, 0});
        pis.fill_adjust = {0, 0};
        pis.log_op = lop_default;
        pis.flatness = 1.0f;
        set_nonclient_dev_color(&black, 1);
        params = {1.0f, 0};
    }
    void set_ctm(kq_matrix m) { kq_imager_setmatrix(&pis, &m); }
    void set_line(double hw, int cap, int join, double miter = 10) {
        pis.line_params.half_width = static_cast<float>(hw);
        pis.line_params.start_cap = pis.line_params.end_cap = pis.line_params.dash_cap = cap;
        pis.line_params.join = join;
        kx_set_miter_limit(&pis.line_params, miter);
    }
    // A polyline in device pixels.
    void build(path* p, const std::vector<vec>& pts, bool closed) {
        kx_path_init_local(p, env.mem());
        ASSERT_GE(kx_path_add_point(p, fx(pts[0].x), fx(pts[0].y)), 0);
        for (std::size_t i = 1; i < pts.size(); ++i)
            ASSERT_GE(kx_path_add_line(p, fx(pts[i].x), fx(pts[i].y)), 0);
        if (closed) {
            ASSERT_GE(kx_path_close_subpath(p), 0);
        }
    }
    int stroke(stroke_target& t, const std::vector<vec>& pts, bool closed,
               const clip_path* pcpath = nullptr) {
        path p;
        build(&p, pts, closed);
        const int code = kx_stroke_path_only(&p, nullptr, &t.dev, &pis, &params, &black, pcpath);
        kx_path_free(&p, "test");
        return code;
    }
    // A path of lines and curves from `start`, in device pixels moved by d
    // in x and y, stroked into t through clip (none: unclipped).
    int stroke_steps(stroke_target& t, vec start, const std::vector<curve_step>& steps, bool closed, double d,
                     const clip_path* clip) {
        path p;
        kx_path_init_local(&p, env.mem());
        auto at = [&](vec v) { return kq_fixed_point{fx(v.x + d), fx(v.y + d)}; };
        int code = kx_path_add_point(&p, at(start).x, at(start).y);
        for (const curve_step& s : steps) {
            const kq_fixed_point a = at(s.p1), b = at(s.p2), e = at(s.p3);
            if (code >= 0)
                code = s.curve ? kx_path_add_curve(&p, a.x, a.y, b.x, b.y, e.x, e.y) : kx_path_add_line(&p, a.x, a.y);
        }
        if (code >= 0 && closed) code = kx_path_close_subpath(&p);
        if (code >= 0) code = kx_stroke_path_only(&p, nullptr, &t.dev, &pis, &params, &black, clip);
        kx_path_free(&p, "test");
        return code;
    }
    kq_imager_state pis;
    kx_device_color black;
    kx_stroke_params params;
};

// Pixels whose coverage disagrees with the model (away from its boundary).
std::string mismatches(const stroke_target& t, const stroke_model& m, double margin) {
    std::ostringstream os;
    int bad = 0;
    for (int y = 0; y < t.dev.height; ++y)
        for (int x = 0; x < t.dev.width; ++x) {
            const int want = m.classify({x + 0.5, y + 0.5}, margin);
            if (want == 0) continue;
            if ((t.at(x, y) > 0) != (want > 0)) {
                if (bad++ < 8) os << " (" << x << "," << y << (want > 0 ? " missing)" : " extra)");
            }
        }
    if (bad) os << " total " << bad;
    return os.str();
}

// ---- Areas ---------------------------------------------------------------------

struct area_case {
    const char* name;
    std::vector<vec> pts;
    bool closed;
    double hw;
    int cap, join;
    double miter;
};

TEST_F(StrokeTest, AreasMatchTheModelUnderEveryOrientation) {
    const std::vector<area_case> cases = {
        {"open square, butt, miter", {{10, 10}, {40, 10}, {40, 40}, {10, 40}, {10, 10}}, false, 3, 0, 0, 10},
        {"closed square, butt, miter", {{10, 10}, {40, 10}, {40, 40}, {10, 40}}, true, 3, 0, 0, 10},
        {"closed square, bevel", {{10, 10}, {40, 10}, {40, 40}, {10, 40}}, true, 3, 0, 2, 10},
        {"zigzag, square caps, miter", {{8, 8}, {30, 20.3}, {12, 30.7}, {44, 42}}, false, 2.5, 2, 0, 10},
        {"sharp turn past the miter limit", {{6, 10}, {46, 20}, {6, 30}}, false, 2.2, 0, 0, 2},
        {"sharp turn within the miter limit", {{6, 10}, {46, 16}, {20, 30}}, false, 2.2, 2, 0, 10},
        {"round caps and joins", {{9.3, 9.1}, {40.2, 14.7}, {18.4, 38.6}, {44, 44}}, false, 3.4, 1, 1, 10},
        {"round joins, closed triangle", {{10, 10}, {44, 14}, {26, 42}}, true, 2.7, 0, 1, 10},
        {"collinear pieces, round join", {{8, 25}, {25, 25}, {44, 25}}, false, 3, 0, 1, 10},
    };
    const kq_matrix ctms[] = {
        {1, 0, 0, 1, 0, 0},      // uniform
        {-1, 0, 0, 1, 0, 0},     // reflected
        {0, 1, 1, 0, 0, 0},      // axes exchanged
        {0.8660254f, 0.5f, -0.5f, 0.8660254f, 0, 0},   // rotated: pen taken through user space
    };
    for (const area_case& c : cases) {
        for (const kq_matrix& m : ctms) {
            set_ctm(m);
            set_line(c.hw, c.cap, c.join, c.miter);
            stroke_target t(52, 52);
            ASSERT_EQ(stroke(t, c.pts, c.closed), 0) << c.name;
            const stroke_model model = model_polyline(c.pts, c.closed, c.hw, c.cap, c.join, c.miter);
            const double margin = (c.cap == 1 || c.join == 1) ? round_margin : poly_margin;
            EXPECT_EQ(mismatches(t, model, margin), "") << c.name << " ctm " << m.xx << " " << m.xy;
        }
    }
}

TEST_F(StrokeTest, ClosedSquareHasJoinsWhereTheOpenOneHasCaps) {
    set_line(3, 0, 0);
    const std::vector<vec> sq = {{10, 10}, {40, 10}, {40, 40}, {10, 40}};
    stroke_target closed(52, 52), open(52, 52);
    ASSERT_EQ(stroke(closed, sq, true), 0);
    std::vector<vec> open_pts = sq;
    open_pts.push_back(sq[0]);
    ASSERT_EQ(stroke(open, open_pts, false), 0);
    // The outer corner at the start vertex: mitred when closed, notched open.
    EXPECT_GT(closed.at(7, 7), 0);
    EXPECT_EQ(open.at(7, 7), 0);
    // The other corners are mitred in both.
    for (auto [x, y] : {std::pair{42, 7}, {42, 42}, {7, 42}}) {
        EXPECT_GT(closed.at(x, y), 0);
        EXPECT_GT(open.at(x, y), 0);
    }
}

TEST_F(StrokeTest, DashEndingExactlyOnAMitredCornerStrokesOn) {
    // The first dash is as long as the first side: it ends on the corner,
    // where the next dash begins after the gap.  The stroke must go on (a
    // join against the piece of no length left there is a bevel).
    set_line(2, 0, 0);
    float pattern[2] = {30, 10};
    pis.line_params.dash_params.pattern = pattern;   // caller storage: no memory
    ASSERT_EQ(kx_set_dash(&pis.line_params.dash_params, pattern, 2, 0, nullptr), 0);
    stroke_target t(60, 60);
    ASSERT_EQ(stroke(t, {{10, 10}, {40, 10}, {40, 50}}, false), 0);
    EXPECT_GT(t.at(25, 10), 0);   // the first dash
    EXPECT_EQ(t.at(41, 17), 0);   // the gap down the second side
    EXPECT_GT(t.at(40, 45), 0);   // the second dash
    kx_set_dash(&pis.line_params.dash_params, nullptr, 0, 0, nullptr);
}

// A dash pattern whose whole period is under a device pixel, whichever way
// the line runs, cannot be resolved: the line is stroked solid, with the
// same pixels as the undashed stroke (and without walking a piece per
// dash: the finest of these would take millions).  A period of a pixel or
// more in some direction keeps its dashes.
TEST_F(StrokeTest, DashesFinerThanAPixelStrokeSolid) {
    struct fine_case {
        const char* name;
        kq_matrix ctm;
        double hw;
        int cap, join;
        std::vector<float> pattern;
        bool adapt;
        std::vector<vec> pts;
        bool closed;
        bool solid;   // expected to equal the undashed stroke
    };
    const std::vector<vec> zigzag = {{8, 8}, {30, 20.3}, {12, 30.7}, {44, 42}};
    const std::vector<vec> square = {{10, 10}, {40, 10}, {40, 40}, {10, 40}};
    const std::vector<vec> across = {{10, 20}, {44, 20}};
    const kq_matrix identity{1, 0, 0, 1, 0, 0};
    const std::vector<fine_case> cases = {
        {"thin pen", identity, 0, 0, 0, {0.3f, 0.3f}, false, zigzag, false, true},
        {"wide pen, millions of dashes", identity, 3, 0, 0, {1e-4f, 1e-4f}, false, zigzag, false, true},
        {"closed square, round caps and joins", identity, 2.5, 1, 1, {0.2f, 0.1f, 0, 0.1f}, false, square,
         true, true},
        {"adaptive", identity, 2, 0, 2, {0.3f, 0.3f}, true, zigzag, false, true},
        {"odd count, two rounds under a pixel", identity, 2, 0, 0, {0.45f}, false, across, false, true},
        {"odd count, two rounds over a pixel", identity, 2, 0, 0, {0.6f}, false, across, false, false},
        {"rotated and scaled", {1.7320508f, 1, -1, 1.7320508f, 0, 0}, 1.5, 2, 0, {0.2f, 0.2f}, false,
         zigzag, false, true},
        {"squeezed one way, under a pixel the other", {4, 0, 0, 0.25f, 0, 0}, 0.8, 0, 0, {0.1f, 0.1f},
         false, zigzag, false, true},
        {"squeezed one way, over a pixel the other", {4, 0, 0, 0.25f, 0, 0}, 0.8, 0, 0, {0.15f, 0.15f},
         false, across, false, false},
    };
    for (const fine_case& c : cases) {
        set_ctm(c.ctm);
        set_line(c.hw, c.cap, c.join);
        stroke_target solid(52, 52), dashed(52, 52);
        ASSERT_EQ(stroke(solid, c.pts, c.closed), 0) << c.name;
        ASSERT_EQ(kx_set_dash(&pis.line_params.dash_params, c.pattern.data(),
                              static_cast<std::uint32_t>(c.pattern.size()), 0, env.mem()),
                  0);
        pis.line_params.dash_params.adapt = c.adapt;
        const int code = stroke(dashed, c.pts, c.closed);
        kx_set_dash(&pis.line_params.dash_params, nullptr, 0, 0, env.mem());
        ASSERT_EQ(code, 0) << c.name;
        pis.line_params.dash_params.adapt = 0;
        ASSERT_GT(solid.painted(), 30) << c.name;
        if (c.solid) {
            EXPECT_EQ(dashed.counts, solid.counts) << c.name;
            EXPECT_EQ(dashed.rects.size(), solid.rects.size()) << c.name;
        } else {
            int gaps = 0;
            for (int y = 0; y < 52; ++y)
                for (int x = 0; x < 52; ++x) gaps += solid.at(x, y) > 0 && dashed.at(x, y) == 0;
            EXPECT_GT(gaps, 0) << c.name;
            EXPECT_GT(dashed.painted(), 0) << c.name;
        }
    }
}

TEST_F(StrokeTest, ZeroLengthSegmentsMakeDotsOnlyWhenAsked) {
    const std::vector<vec> dot = {{20.5, 20.5}, {20.5, 20.5}};
    {
        set_line(3, 0, 0);   // butt caps, no dot length: nothing
        stroke_target t(40, 40);
        ASSERT_EQ(stroke(t, dot, false), 0);
        EXPECT_EQ(t.painted(), 0);
    }
    {
        set_line(2.5, 1, 0);   // round caps: a disc (an odd width keeps it on the pixel centre)
        stroke_target t(40, 40);
        ASSERT_EQ(stroke(t, dot, false), 0);
        stroke_model disc;
        disc.discs.push_back({{20.5, 20.5}, 2.5});
        EXPECT_EQ(mismatches(t, disc, round_margin), "");
        EXPECT_GT(t.painted(), 20);
    }
    {
        // Butt caps with a tiny dot length: still one pixel long, the pen wide.
        set_line(0.5, 0, 0);
        kx_set_dot_length(&pis.line_params, 0.001, 0);
        stroke_target t(40, 40);
        ASSERT_EQ(stroke(t, {{20.3, 20.3}, {20.3, 20.3}}, false), 0);
        EXPECT_EQ(t.painted(), 1);
        EXPECT_EQ(t.at(20, 20), 1);
    }
    {
        // A dot length far beyond the page (the largest float): a round-capped
        // dot reaches off the page at the fixed range's end, and paints the
        // pen's half disc at its start.
        set_line(2.5, 1, 0);
        kx_set_dot_length(&pis.line_params, 3.4e38, 0);
        stroke_target t(40, 40);
        ASSERT_EQ(stroke(t, dot, false), 0);
        EXPECT_GT(t.painted(), 10);
        EXPECT_EQ(t.at(20, 20), 1);
        EXPECT_EQ(t.at(39, 20), 1);
        EXPECT_EQ(t.at(10, 20), 0);
        kx_set_dot_length(&pis.line_params, 0, 0);
    }
    {
        // A thin pen paints such a dot as the one pixel holding the middle
        // of that pixel-long dot, wherever the point lies in its pixel.
        set_line(0.2, 0, 0);
        kx_set_dot_length(&pis.line_params, 0.001, 0);
        const struct {
            vec at;
            int x, y;
        } thin_dots[] = {{{20.3, 20.3}, 20, 20}, {{20.7, 20.3}, 21, 20}, {{20.1, 20.9}, 20, 20},
                         {{20.5, 20.5}, 21, 20}, {{20.98, 20.02}, 21, 20}};
        for (const auto& d : thin_dots) {
            stroke_target t(40, 40);
            ASSERT_EQ(stroke(t, {d.at, d.at}, false), 0);
            EXPECT_EQ(t.painted(), 1) << d.at.x << "," << d.at.y;
            EXPECT_EQ(t.at(d.x, d.y), 1) << d.at.x << "," << d.at.y;
        }
    }
}

// Dots of a dash pattern whose ink elements have no length.  Every dot is
// painted, each with the same pixels as the others, whatever the pen, the
// resolution and the place the dots fall within their pixels; a dot is the
// pixel-long piece from its point along the line, so its pixels are those
// holding that piece's middle.
TEST_F(StrokeTest, ZeroLengthDashesPaintEqualDotsAtEveryPhase) {
    struct pen_case {
        double hw;        // user units
        double scale;     // device pixels per user unit
        int across;       // pixels across the line each dot covers
    };
    const pen_case pens[] = {
        {0, 1, 1},            // zero width: thin
        {0.2, 1, 1},          // thin
        {0.2, 300.0 / 72, 2}, // 1.67 pixels wide, rounded to 2
        {1, 1, 2},
        {1, 300.0 / 72, 8},
        {0.7, 0.6, 1},
    };
    constexpr float period = 7.25f;   // user units
    constexpr int dots = 21;
    for (const pen_case& pen : pens) {
        for (const bool vertical : {false, true}) {
            for (const double phase : {0.0, 0.13, 0.5, 0.77, 0.996}) {
                std::ostringstream what;
                what << "hw " << pen.hw << " scale " << pen.scale << (vertical ? " vertical" : " horizontal")
                     << " phase " << phase;
                set_ctm({static_cast<float>(pen.scale), 0, 0, static_cast<float>(pen.scale), 0, 0});
                set_line(pen.hw, 0, 0);
                float pattern[2] = {0, period};
                pis.line_params.dash_params.pattern = pattern;
                ASSERT_EQ(kx_set_dash(&pis.line_params.dash_params, pattern, 2, 0, nullptr), 0);
                const double step = period * pen.scale;   // device pixels between dots
                const double start = 3 + phase, across = 12 + phase;
                const int length = static_cast<int>(start + step * (dots - 1)) + 4;
                stroke_target t(vertical ? 24 : length, vertical ? length : 24);
                const vec a = vertical ? vec{across, start} : vec{start, across};
                const vec b = vertical ? vec{across, start + step * (dots - 1)}
                                       : vec{start + step * (dots - 1), across};
                ASSERT_EQ(stroke(t, {a, b}, false), 0) << what.str();
                kx_set_dash(&pis.line_params.dash_params, nullptr, 0, 0, nullptr);
                // Runs of painted positions along the line, with their pixel counts.
                std::vector<std::pair<int, int>> runs;   // first position, pixels
                bool in_run = false;
                for (int i = 0; i < length; ++i) {
                    int n = 0;
                    for (int j = 0; j < 24; ++j) n += vertical ? t.at(j, i) > 0 : t.at(i, j) > 0;
                    if (n == 0) {
                        in_run = false;
                        continue;
                    }
                    if (!in_run) runs.push_back({i, 0});
                    in_run = true;
                    runs.back().second += n;
                }
                ASSERT_EQ(runs.size(), static_cast<std::size_t>(dots)) << what.str();
                for (int k = 0; k < dots; ++k) {
                    EXPECT_EQ(runs[k].second, pen.across) << what.str() << " dot " << k;
                    // The middle of the pixel-long dot, where it is not too
                    // near a pixel edge for the float pattern to decide.
                    const double middle = start + step * k + 0.5;
                    if (std::fabs(middle - std::round(middle)) > 0.02) {
                        EXPECT_EQ(runs[k].first, static_cast<int>(std::floor(middle))) << what.str() << " dot " << k;
                    }
                }
            }
        }
    }
}

// On a slanted line such a dot is a pixel long too, as the written stroke
// of a document draws it; before, it had no length and painted nothing.
TEST_F(StrokeTest, ZeroLengthDashesOnASlantAreAPixelLong) {
    float pattern[2] = {0, 10};
    const vec dir{0.8, 0.6};
    for (const double hw : {1.0, 1.5, 2.5}) {
        for (const double phase : {0.0, 0.3, 0.5}) {
            set_line(hw, 0, 0);
            pis.line_params.dash_params.pattern = pattern;
            ASSERT_EQ(kx_set_dash(&pis.line_params.dash_params, pattern, 2, 0, nullptr), 0);
            const vec a{8 + phase, 8 + phase / 2};
            stroke_target t(90, 70);
            ASSERT_EQ(stroke(t, {a, a + dir * 80}, false), 0);
            kx_set_dash(&pis.line_params.dash_params, nullptr, 0, 0, nullptr);
            // The model: a pixel-long rectangle of the pen's width at each dot.
            stroke_model m;
            const vec across{-dir.y * hw, dir.x * hw};
            for (int k = 0; k <= 8; ++k) {
                const vec p = a + dir * (10.0 * k), q = p + dir;
                m.add_poly({p + across, q + across, q - across, p - across});
            }
            EXPECT_EQ(mismatches(t, m, poly_margin), "") << "hw " << hw << " phase " << phase;
            // Each dot shows.
            for (int k = 0; k <= 8; ++k) {
                const vec c = a + dir * (10.0 * k + 0.5);
                int n = 0;
                for (int y = static_cast<int>(c.y) - 4; y <= static_cast<int>(c.y) + 4; ++y)
                    for (int x = static_cast<int>(c.x) - 4; x <= static_cast<int>(c.x) + 4; ++x) n += t.at(x, y) > 0;
                EXPECT_GT(n, 0) << "hw " << hw << " phase " << phase << " dot " << k;
            }
        }
    }
}

TEST_F(StrokeTest, ThinLinesGoToTheDevicesThinLineProcedure) {
    set_line(0.2, 0, 0);
    stroke_target t(40, 40);
    ASSERT_EQ(stroke(t, {{5.2, 5.7}, {30.1, 12.4}, {12, 33}}, false), 0);
    EXPECT_EQ(t.dev.thin_lines, 2);
    EXPECT_EQ(t.dev.parallelograms, 0);
    EXPECT_EQ(t.dev.fill_paths, 0);
    EXPECT_GT(t.painted(), 40);
    // A zero width is thin under any transform.
    set_line(0, 0, 0);
    set_ctm({30, 0, 0, 30, 0, 0});
    stroke_target z(40, 40);
    ASSERT_EQ(stroke(z, {{5, 5}, {30, 5}}, false), 0);
    EXPECT_EQ(z.dev.thin_lines, 1);
}

TEST_F(StrokeTest, SimplePiecesArePaintedDirectlyAndOthersAsPolygons) {
    set_line(2, 0, 2);   // butt caps, bevel joins
    stroke_target t(50, 50);
    ASSERT_EQ(stroke(t, {{5, 5}, {40, 5}, {40, 40}}, false), 0);
    EXPECT_EQ(t.dev.parallelograms, 2);
    EXPECT_EQ(t.dev.triangles, 1);
    EXPECT_EQ(t.dev.fill_paths, 0);
    // With fill adjust nothing is painted directly.
    pis.fill_adjust = {76, 76};
    stroke_target a(50, 50);
    ASSERT_EQ(stroke(a, {{5, 5}, {40, 5}, {40, 40}}, false), 0);
    EXPECT_EQ(a.dev.parallelograms, 0);
    EXPECT_GE(a.dev.fill_paths, 1);
    EXPECT_GE(a.painted(), t.painted());
}

TEST_F(StrokeTest, ExclusiveOrPaintsOverlapsOnce) {
    // A polyline that crosses itself and turns sharply: its pieces overlap.
    const std::vector<vec> pts = {{6, 6}, {44, 30}, {40, 8}, {8, 40}, {30, 44}};
    set_line(3, 2, 0, 10);
    stroke_target copy(52, 52);
    ASSERT_EQ(stroke(copy, pts, false), 0);
    EXPECT_GT(copy.max_count(), 1) << "the overlaps this test is about";
    pis.log_op = 0x66;   // source xor destination
    stroke_target x(52, 52);
    ASSERT_EQ(stroke(x, pts, false), 0);
    EXPECT_EQ(x.max_count(), 1);
    EXPECT_EQ(x.dev.fill_paths, 1);
    EXPECT_GT(x.dev.rops, 0);
    EXPECT_EQ(mismatches(x, model_polyline(pts, false, 3, 2, 0, 10), poly_margin), "");
}

TEST_F(StrokeTest, JoinNoneCapsBothPieces) {
    set_line(3, 2, 3);   // square caps, no join
    stroke_target t(52, 52);
    ASSERT_EQ(stroke(t, {{10, 10}, {30, 10}, {30, 40}}, false), 0);
    stroke_model m = model_polyline({{10, 10}, {30, 10}}, false, 3, 2, 0, 10);
    const stroke_model m2 = model_polyline({{30, 10}, {30, 40}}, false, 3, 2, 0, 10);
    m.polys.insert(m.polys.end(), m2.polys.begin(), m2.polys.end());
    EXPECT_EQ(mismatches(t, m, poly_margin), "");
    EXPECT_GT(t.at(32, 7), 0);   // square cap of the first piece past the corner
    EXPECT_GT(t.at(27, 7), 0);   // and the second piece's cap below its start
}

TEST_F(StrokeTest, StrokesOutsideTheClipDrawNothing) {
    clip_path* pc = kx_cpath_alloc(env.mem(), "test");
    ASSERT_NE(pc, nullptr);
    kq_fixed_rect r{{0, 0}, {20 * P, 20 * P}};
    ASSERT_EQ(kx_cpath_from_rectangle(pc, &r), 0);
    set_line(2, 0, 0);
    stroke_target t(52, 52);
    EXPECT_EQ(stroke(t, {{30, 30}, {45, 45}}, false, pc), 0);
    EXPECT_EQ(t.painted(), 0);
    // A stroke crossing the clip is cut to it.
    EXPECT_EQ(stroke(t, {{5, 10}, {45, 10}}, false, pc), 0);
    EXPECT_GT(t.at(19, 10), 0);
    EXPECT_EQ(t.at(20, 10), 0);
    EXPECT_GT(t.at(5, 10), 0);
    kx_cpath_free(pc, "test");
}

// A dashed stroke reaching far outside the clip leaves out the dashes that
// cannot show: the pixels inside the clip, and the stroke-adjustment memory
// left for the next stroke, are those of the same stroke painted whole on a
// device large enough to hold it (moved by whole pixels).
TEST_F(StrokeTest, DotsAtTheEndOfALineStayInsideTheClip) {
    // A dotted line that ends just inside a clip rectangle: its last dot,
    // a pixel long from the line's end, reaches past the clip's edge,
    // which must still cut it.
    clip_path* pc = kx_cpath_alloc(env.mem(), "test");
    ASSERT_NE(pc, nullptr);
    kq_fixed_rect r{{0, 0}, {30 * P, 30 * P}};
    ASSERT_EQ(kx_cpath_from_rectangle(pc, &r), 0);
    float pattern[2] = {0, 5};
    for (const double hw : {0.0, 0.3, 0.6}) {
        set_line(hw, 0, 0);
        pis.line_params.dash_params.pattern = pattern;
        ASSERT_EQ(kx_set_dash(&pis.line_params.dash_params, pattern, 2, 0, nullptr), 0);
        stroke_target t(40, 40);
        ASSERT_EQ(stroke(t, {{4.7, 10.5}, {29.7, 10.5}}, false, pc), 0);
        ASSERT_EQ(stroke(t, {{10.5, 4.7}, {10.5, 29.7}}, false, pc), 0);
        kx_set_dash(&pis.line_params.dash_params, nullptr, 0, 0, nullptr);
        EXPECT_GT(t.at(25, 10), 0) << hw;   // the last dots inside
        EXPECT_GT(t.at(10, 25), 0) << hw;
        for (int i = 0; i < 40; ++i) {
            EXPECT_EQ(t.at(30, i) + t.at(i, 30), 0) << hw << " at " << i;
        }
    }
    kx_cpath_free(pc, "test");
}

// The pixels of a 52 x 52 stroke drawn through the clip x 10..41, y 8..45
// that differ from the same stroke drawn whole, `shift` pixels further on,
// in a larger target (the first five are reported); `inside` counts the
// whole stroke's pixels in the clip.
int clipped_pixels_differing(const stroke_target& whole, const stroke_target& cut, int shift, int* inside) {
    int differ = 0;
    *inside = 0;
    for (int y = 0; y < 52; ++y)
        for (int x = 0; x < 52; ++x) {
            const bool in_clip = x >= 10 && x < 42 && y >= 8 && y < 46;
            const bool want = in_clip && whole.at(x + shift, y + shift) > 0;
            *inside += want;
            if ((cut.at(x, y) > 0) != want && ++differ <= 5) ADD_FAILURE() << "pixel " << x << "," << y;
        }
    return differ;
}

// The stroke cut by a clip (cut) gives the pixels of the whole stroke
// (whole, drawn moved by `shift` pixels) inside the clip, and stroke
// adjustment remembers the same pieces for the next stroke.
void expect_clipped_stroke_as_whole(const stroke_target& whole, const stroke_target& cut, int shift) {
    int inside = 0;
    EXPECT_EQ(clipped_pixels_differing(whole, cut, shift, &inside), 0);
    EXPECT_GT(inside, 20);
    const kx_stroke_adjust_memory& a = whole.dev.stroke_adjust_memory;
    const kx_stroke_adjust_memory& b = cut.dev.stroke_adjust_memory;
    EXPECT_EQ(a.stored, b.stored);
    if (a.stored && b.stored) {
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(a.computed[i].x, b.computed[i].x + shift * P);
            EXPECT_EQ(a.computed[i].y, b.computed[i].y + shift * P);
            EXPECT_EQ(a.adjusted[i].x, b.adjusted[i].x + shift * P);
            EXPECT_EQ(a.adjusted[i].y, b.adjusted[i].y + shift * P);
        }
    }
}

TEST_F(StrokeTest, DashesOutsideTheClipAreLeftOutWithoutChangingThePage) {
    struct dash_clip_case {
        const char* name;
        std::vector<vec> pts;
        bool closed;
        double hw;
        int cap, join;
        std::vector<float> pattern;
        float offset;
        bool adapt = false;
    };
    const std::vector<dash_clip_case> cases = {
        {"zigzag through the clip, wide, miter", {{-250, 3}, {30, 20.3}, {12, 31}, {330, 44}, {20, 300}},
         false, 2.5, 0, 0, {3, 2}, 0},
        {"ends outside, square caps", {{15, 15}, {300, 17.5}, {-200, 20}, {-200, 250}}, false, 1.5, 2, 0,
         {1.5, 1.25}, 0.7f},
        {"round caps, dots", {{-100, -100}, {25, 25}, {200, 60}, {27, 41}}, false, 2, 1, 1, {0, 3}, 0},
        {"closed, wrapping first dash", {{20, 20}, {320, 25}, {300, 300}, {30, 310}}, true, 2, 0, 2,
         {7, 3}, 0},
        {"thin pen", {{-280, 17}, {34, 30}, {40, 290}, {10, 12}}, false, 0, 0, 0, {2, 1}, 0},
        {"starts outside, first dash hidden", {{-290, 30}, {300, 31}, {25, 5}}, false, 2, 0, 0, {4, 4}, 1},
        // Long stretches outside are crossed a cycle at a time; these make
        // the cycles uneven and the stretches awkward.
        {"odd count, adaptive", {{-250, 3}, {30, 20.3}, {12, 31}, {330, 44}}, false, 2, 0, 0, {3, 1.5f, 2}, 0.4f,
         true},
        {"dots skirting a corner, round caps", {{-280, -240}, {290, 330}, {20, 20}}, false, 4, 1, 1, {0, 3}, 0},
        {"fine pattern, long slants", {{-300, -300}, {26, 27}, {330, 40}, {-300, 330}}, false, 1.5, 2, 0, {0.7f, 0.5f},
         0.3f},
        {"closed, odd count, starts far outside", {{-300, 20}, {300, 25}, {300, 300}, {-300, 310}}, true, 2, 0,
         1, {5}, 0},
        // One dash all round: drawn whole and closed, its start joined.
        {"closed, one dash all round", {{20, 20}, {320, 25}, {300, 300}, {30, 310}}, true, 2, 0, 2, {9000, 3}, 0},
    };
    constexpr int shift = 320, big = 660;
    clip_path* pc = kx_cpath_alloc(env.mem(), "test");
    ASSERT_NE(pc, nullptr);
    kq_fixed_rect r{{10 * P, 8 * P}, {42 * P, 46 * P}};
    ASSERT_EQ(kx_cpath_from_rectangle(pc, &r), 0);
    for (const dash_clip_case& c : cases) {
        set_line(c.hw, c.cap, c.join, 10);
        pis.stroke_adjust = 1;
        ASSERT_EQ(kx_set_dash(&pis.line_params.dash_params, c.pattern.data(),
                              static_cast<std::uint32_t>(c.pattern.size()), c.offset, env.mem()),
                  0);
        pis.line_params.dash_params.adapt = c.adapt;
        std::vector<vec> moved = c.pts;
        for (vec& v : moved) v = {v.x + shift, v.y + shift};
        stroke_target whole(big, big), cut(52, 52);
        ASSERT_EQ(stroke(whole, moved, c.closed), 0) << c.name;
        ASSERT_EQ(stroke(cut, c.pts, c.closed, pc), 0) << c.name;
        int inside = 0;
        EXPECT_EQ(clipped_pixels_differing(whole, cut, shift, &inside), 0) << c.name;
        EXPECT_GT(inside, 20) << c.name;
        // The same last piece is remembered for the next stroke.
        const kx_stroke_adjust_memory& a = whole.dev.stroke_adjust_memory;
        const kx_stroke_adjust_memory& b = cut.dev.stroke_adjust_memory;
        EXPECT_EQ(a.stored, b.stored) << c.name;
        if (a.stored && b.stored) {
            for (int i = 0; i < 2; ++i) {
                EXPECT_EQ(a.computed[i].x, b.computed[i].x + shift * P) << c.name;
                EXPECT_EQ(a.computed[i].y, b.computed[i].y + shift * P) << c.name;
                EXPECT_EQ(a.adjusted[i].x, b.adjusted[i].x + shift * P) << c.name;
                EXPECT_EQ(a.adjusted[i].y, b.adjusted[i].y + shift * P) << c.name;
            }
        }
        kx_set_dash(&pis.line_params.dash_params, nullptr, 0, 0, env.mem());
        pis.line_params.dash_params.adapt = 0;
    }
    kx_cpath_free(pc, "test");
}

// Curves reaching far outside the clip: those, and the halves of huge ones,
// that lie beyond one side of the clip grown by the stroke's reach are
// stroked as lines.  The pixels inside the clip and the stroke-adjustment
// memory left for the next stroke are those of the same stroke painted whole,
// curves flattened all along, on a device large enough to hold it (moved by
// whole pixels, which moves every flattened point by as much).
TEST_F(StrokeTest, CurvesOutsideTheClipGiveThePixelsOfTheWholeStroke) {
    struct curve_clip_case {
        const char* name;
        vec start;
        std::vector<curve_step> steps;
        bool closed;
        double hw;
        int cap, join;
        bool accurate = false;
    };
    const std::vector<curve_clip_case> cases = {
        {"through the clip, miter",
         {-250, 3}, {{true, {-100, 200}, {150, -150}, {300, 40}}, {false, {25, 30}, {}, {}}}, false, 2.5, 0, 0},
        {"beyond one side, then in, bevel",
         {-300, -200}, {{true, {-200, -300}, {-100, -250}, {-50, -20}}, {false, {25, 25}, {}, {}}, {false, {300, 30}, {}, {}}},
         false, 2, 0, 2},
        {"closed, curve first, round",
         {20, 20}, {{true, {300, -100}, {300, 300}, {30, 300}}, {false, {5, 40}, {}, {}}}, true, 2, 1, 1},
        {"thin pen", {-280, 30}, {{true, {-50, -200}, {100, 250}, {320, 12}}}, false, 0, 0, 0},
        {"square caps, both ends outside",
         {-280, 200}, {{true, {0, -250}, {60, 300}, {310, -100}}}, false, 1.5, 2, 0},
        // The last segment, remembered by stroke adjustment, lies far outside,
        // and the curve is long enough at flatness 0 to be halved: its second
        // half is beyond the clip's left side.
        {"ends in a long curve far outside",
         {25, 20}, {{false, {330, 30}, {}, {}}, {true, {200, 300}, {-300, 300}, {-300, -280}}}, false, 2, 0, 0},
        {"a loop beyond one side first",
         {-200, -200}, {{true, {-100, -300}, {-300, -300}, {-200, -200}}, {false, {25, 25}, {}, {}}}, false, 2, 0, 0},
        // Wholly above the clip, but a wide pen's stroke reaches into it.
        {"hugging the top, wide pen", {-200, 3}, {{true, {0, 7}, {60, 7}, {300, 3}}}, false, 4, 0, 0},
        {"accurate, through the clip",
         {-250, 3}, {{true, {-100, 200}, {150, -150}, {300, 40}}, {false, {25, 30}, {}, {}}}, false, 2.5, 0, 0, true},
    };
    constexpr int shift = 320, big = 660;
    clip_path* pc = kx_cpath_alloc(env.mem(), "test");
    ASSERT_NE(pc, nullptr);
    kq_fixed_rect r{{10 * P, 8 * P}, {42 * P, 46 * P}};
    ASSERT_EQ(kx_cpath_from_rectangle(pc, &r), 0);
    for (const float flatness : {0.0f, 0.5f}) {
        for (const curve_clip_case& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.name << ", flatness " << flatness);
            set_line(c.hw, c.cap, c.join, 10);
            pis.stroke_adjust = 1;
            pis.accurate_curves = c.accurate;
            params.flatness = flatness;
            stroke_target whole(big, big), cut(52, 52);
            ASSERT_EQ(stroke_steps(whole, c.start, c.steps, c.closed, shift, nullptr), 0);
            ASSERT_EQ(stroke_steps(cut, c.start, c.steps, c.closed, 0, pc), 0);
            expect_clipped_stroke_as_whole(whole, cut, shift);
        }
    }
    pis.accurate_curves = false;
    kx_cpath_free(pc, "test");
}

// A curve two million pixels long at flatness 0 crossing a small page: whole
// it flattens to 4 million lines (hundreds of megabytes); only the halves
// near the page are flattened, and the heap barely grows.
TEST_F(StrokeTest, HugeCurveAcrossThePageFlattensNearItOnly) {
    set_line(2, 0, 0);
    params.flatness = 0;
    stroke_target t(52, 52);
    path p;
    kx_path_init_local(&p, env.mem());
    ASSERT_EQ(kx_path_add_point(&p, fx(-1e6), fx(20)), 0);
    ASSERT_EQ(kx_path_add_curve(&p, fx(-3e5), fx(40), fx(3e5), fx(0), fx(1e6), fx(20)), 0);
    kq_malloc_memory_t* heap = env.heap_record();
    heap->max_used = heap->used;
    const std::int64_t before = heap->used;
    EXPECT_EQ(kx_stroke_path_only(&p, nullptr, &t.dev, &pis, &params, &black, nullptr), 0);
    EXPECT_LT(heap->max_used - before, std::int64_t{8} << 20);
    kx_path_free(&p, "test");
    // The curve is within a pixel of y = 20 across the page.
    for (const int x : {0, 25, 51}) {
        EXPECT_GT(t.at(x, 20), 0) << x;
        EXPECT_EQ(t.at(x, 15) + t.at(x, 25), 0) << x;
    }
}

// Dashed curves reaching far outside the clip: the curves, and halves of
// huge ones, beyond one side of the clip grown by the stroke's reach are
// walked by the dasher line by line without being stored, and a pattern too
// fine to show is drawn solid, taking them as lines (dots or not).  The
// pixels inside the clip and the stroke-adjustment memory left for the next
// stroke are those of the same stroke painted whole on a device large enough
// to hold it (moved by whole pixels).
TEST_F(StrokeTest, DashedCurvesOutsideTheClipGiveThePixelsOfTheWholeStroke) {
    struct dashed_curve_case {
        const char* name;
        vec start;
        std::vector<curve_step> steps;
        bool closed;
        double hw;
        int cap, join;
        std::vector<float> pattern;
        float offset;
        bool accurate = false;
        float dot_length = 0;
    };
    const curve_step through{true, {-100, 200}, {150, -150}, {300, 40}};
    const std::vector<dashed_curve_case> cases = {
        {"through the clip, miter", {-250, 3}, {through, {false, {25, 30}, {}, {}}}, false, 2.5, 0, 0, {5, 3}, 0},
        {"accurate, round caps", {-250, 3}, {through, {false, {25, 30}, {}, {}}}, false, 2, 1, 1, {4, 2.5f}, 1, true},
        // The first dash, drawn last, runs along the whole curve.
        {"closed, wrapping, curve first", {20, 20},
         {{true, {300, -100}, {300, 300}, {30, 300}}, {false, {5, 40}, {}, {}}}, true, 2, 0, 2, {9000, 4, 3, 4}, 0},
        // One dash all round: no gap is met, and the subpath is drawn round
        // from a piece beyond the clip, its start corner joined inside a run.
        // A start corner with a long miter reaching into the clip:
        {"one dash all round, far curve, sharp miter at the start", {32, 25},
         {{false, {330, 60}, {}, {}}, {true, {340, 300}, {340, -250}, {330, -10}}}, true, 2, 0, 0, {9000, 5}, 0},
        {"one dash all round, far curve first, start inside, round", {25, 20},
         {{true, {-300, -250}, {-300, 300}, {20, 310}}, {false, {330, 30}, {}, {}}}, true, 2.5, 1, 1, {9000, 5}, 0},
        {"one dash all round, lines only, start inside", {20, 20},
         {{false, {320, 25}, {}, {}}, {false, {300, 300}, {}, {}}, {false, {30, 310}, {}, {}}}, true, 2, 0, 2,
         {9000, 3}, 0},
        // The start corner beyond the clip, pieces through it on both sides.
        {"one dash all round, start outside, miter", {-250, 30},
         {{false, {25, 25}, {}, {}}, {false, {300, 30}, {}, {}}, {true, {300, 300}, {30, 300}, {30, 40}},
          {false, {-250, 40}, {}, {}}},
         true, 2, 0, 0, {9000, 5}, 0.5f},
        {"one dash all round, start outside, odd count, thin pen", {-250, 200},
         {{true, {-200, -300}, {-100, -250}, {-50, -20}}, {false, {25, 25}, {}, {}}, {false, {300, 30}, {}, {}}},
         true, 0, 0, 0, {9000}, 0},
        // Only the close is beyond the clip, then only the first piece.
        {"one dash all round, only the close outside", {-250, 20},
         {{false, {25, 15}, {}, {}}, {false, {30, 40}, {}, {}}, {false, {-250, 45}, {}, {}}}, true, 2, 0, 0,
         {9000, 5}, 0},
        {"one dash all round, only the first piece outside", {-250, 20},
         {{false, {-250, 45}, {}, {}}, {false, {30, 40}, {}, {}}, {false, {25, 15}, {}, {}}}, true, 2, 0, 0,
         {9000, 5}, 0},
        {"thin pen, dots", {-280, 30}, {{true, {-50, -200}, {100, 250}, {320, 12}}}, false, 0, 1, 0, {0, 1.5f}, 0},
        {"ends in a long curve far outside", {25, 20},
         {{false, {330, 30}, {}, {}}, {true, {200, 300}, {-300, 300}, {-300, -280}}}, false, 2, 0, 0, {6, 2}, 0.5f},
        {"odd count, square caps", {-280, 200}, {{true, {0, -250}, {60, 300}, {310, -100}}}, false, 1.5, 2, 0,
         {3, 1.5f, 2}, 0},
        {"dashes and a dot length", {-250, 3}, {through, {false, {25, 30}, {}, {}}}, false, 2, 0, 0, {7, 3}, 0, false,
         0.5f},
        {"a pattern too fine to show, with a dot length", {-250, 3}, {through, {false, {25, 30}, {}, {}}}, false, 2, 0,
         0, {0.2f, 0.2f}, 0, false, 0.01f},
        {"too fine, thin pen, accurate", {-280, 30}, {{true, {-50, -200}, {100, 250}, {320, 12}}}, false, 0, 0, 0,
         {0.1f, 0.3f}, 0, true, 0.5f},
    };
    constexpr int shift = 320, big = 660;
    clip_path* pc = kx_cpath_alloc(env.mem(), "test");
    ASSERT_NE(pc, nullptr);
    kq_fixed_rect r{{10 * P, 8 * P}, {42 * P, 46 * P}};
    ASSERT_EQ(kx_cpath_from_rectangle(pc, &r), 0);
    // Without stroke adjustment (or with a thin pen) nothing is remembered
    // for the next stroke: the segments ending a subpath beyond the clip
    // are not walked once a piece has been drawn.
    for (const int adjust : {1, 0})
    for (const float flatness : {0.0f, 0.5f}) {
        for (const dashed_curve_case& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.name << ", flatness " << flatness << ", adjust " << adjust);
            set_line(c.hw, c.cap, c.join, 10);
            pis.stroke_adjust = adjust;
            pis.accurate_curves = c.accurate;
            pis.line_params.dot_length = c.dot_length;
            params.flatness = flatness;
            ASSERT_EQ(kx_set_dash(&pis.line_params.dash_params, c.pattern.data(),
                                  static_cast<std::uint32_t>(c.pattern.size()), c.offset, env.mem()),
                      0);
            stroke_target whole(big, big), cut(52, 52);
            ASSERT_EQ(stroke_steps(whole, c.start, c.steps, c.closed, shift, nullptr), 0);
            ASSERT_EQ(stroke_steps(cut, c.start, c.steps, c.closed, 0, pc), 0);
            kx_set_dash(&pis.line_params.dash_params, nullptr, 0, 0, env.mem());
            expect_clipped_stroke_as_whole(whole, cut, shift);
        }
    }
    pis.accurate_curves = false;
    pis.line_params.dot_length = 0;
    kx_cpath_free(pc, "test");
}

// A dashed curve two million pixels long at flatness 0 across a small page:
// whole it flattens to 4 million lines (hundreds of megabytes); the halves
// beyond the page are walked for the pattern's phase without being stored,
// and the heap barely grows.  With a pattern too fine to show and a dot
// length it is drawn solid, its far halves taken as lines.  Closed by lines
// from a corner on the page, under one dash longer than the whole round, no
// gap is met: the round is drawn from its first piece beyond the page, its
// far halves passed over.
TEST_F(StrokeTest, HugeDashedCurveAcrossThePageStoresNoFarLines) {
    set_line(2, 0, 0);
    params.flatness = 0;
    enum { dashes, fine, all_round };
    for (const int kind : {dashes, fine, all_round}) {
        SCOPED_TRACE(kind == fine ? "too fine to show" : kind == dashes ? "dashes of 6 and 4" : "one dash all round");
        std::vector<float> pattern = kind == fine        ? std::vector<float>{0.2f, 0.2f}
                                     : kind == dashes    ? std::vector<float>{6, 4}
                                                         : std::vector<float>{1e7f, 4};
        ASSERT_EQ(kx_set_dash(&pis.line_params.dash_params, pattern.data(), 2, 0, env.mem()), 0);
        pis.line_params.dot_length = kind == fine ? 1e-3f : 0;
        stroke_target t(52, 52);
        path p;
        kx_path_init_local(&p, env.mem());
        if (kind == all_round) {
            ASSERT_EQ(kx_path_add_point(&p, fx(25), fx(35)), 0);
            ASSERT_EQ(kx_path_add_line(&p, fx(-1e6), fx(20)), 0);
        } else {
            ASSERT_EQ(kx_path_add_point(&p, fx(-1e6), fx(20)), 0);
        }
        ASSERT_EQ(kx_path_add_curve(&p, fx(-3e5), fx(40), fx(3e5), fx(0), fx(1e6), fx(20)), 0);
        if (kind == all_round) {
            ASSERT_EQ(kx_path_close_subpath(&p), 0);
        }
        kq_malloc_memory_t* heap = env.heap_record();
        heap->max_used = heap->used;
        const std::int64_t before = heap->used;
        EXPECT_EQ(kx_stroke_path_only(&p, nullptr, &t.dev, &pis, &params, &black, nullptr), 0);
        EXPECT_LT(heap->max_used - before, std::int64_t{8} << 20);
        kx_path_free(&p, "test");
        kx_set_dash(&pis.line_params.dash_params, nullptr, 0, 0, env.mem());
        // Along row 20: solid, or runs of ink and gaps about 6 and 4 long.
        std::vector<int> runs;
        for (int x = 0, prev = -1; x < 52; ++x) {
            const int ink = t.at(x, 20) > 0;
            if (ink != prev) runs.push_back(0);
            ++runs.back();
            prev = ink;
        }
        if (kind == dashes) {
            ASSERT_GE(runs.size(), 8u);
            for (std::size_t i = 1; i + 1 < runs.size(); ++i) {
                EXPECT_GE(runs[i], 3) << i;
                EXPECT_LE(runs[i], 7) << i;
            }
        } else {
            EXPECT_EQ(runs, std::vector<int>{52});
            EXPECT_GT(t.at(0, 20), 0);
        }
        if (kind == all_round) {
            // The lines from the corner at (25, 35) run out along row 35 both
            // ways, joined at the corner; nothing between them and the curve.
            for (const int x : {0, 24, 25, 26, 51}) {
                EXPECT_GT(t.at(x, 35), 0) << x;
                EXPECT_EQ(t.at(x, 28), 0) << x;
            }
        }
    }
    pis.line_params.dot_length = 0;
}

// A dense pattern along a path of many long segments makes tens of
// thousands of dashes.  The stroke paints them as the dasher makes them, in
// batches, holding a few hundred kilobytes instead of every dash at once,
// and paints what the whole dashed path, stroked in one go, paints: the
// same pixels the same number of times.  A raster operation that reads
// the destination (exclusive or) fills all of the stroke's outlines as one
// union, so overlapping pieces are still painted once.
TEST_F(StrokeTest, ManyDashesAreStrokedInBatchesWithTheSamePixels) {
    struct dense_case {
        const char* name;
        double half_width;
        int cap;
        std::vector<float> pattern;
        kq_logical_operation lop;
        bool bounded;   // the memory held stays small
    };
    const dense_case cases[] = {
        {"thin pen", 0, 0, {0.5f, 0.5f}, lop_default, true},
        {"wide pen, square caps", 1.5, 2, {1, 1.5f}, lop_default, true},
        {"dots of round caps", 1, 1, {0, 1.5f}, lop_default, true},
        {"exclusive or", 1.5, 2, {1, 1.5f}, 0x66, false},
    };
    // A zigzag of 400 segments, each about 95 pixels long, across the page.
    std::vector<vec> pts;
    for (int i = 0; i <= 400; ++i) pts.push_back({5 + i * 0.97, i % 2 ? 97.0 : 3.0});
    for (const dense_case& c : cases) {
        SCOPED_TRACE(c.name);
        set_line(c.half_width, c.cap, 0);
        pis.log_op = c.lop;
        ASSERT_EQ(kx_set_dash(&pis.line_params.dash_params, c.pattern.data(),
                              static_cast<std::uint32_t>(c.pattern.size()), 0, env.mem()),
                  0);
        path p;
        build(&p, pts, false);
        // The whole dashed path, as the stroke would walk it unbatched.
        path whole;
        kx_path_init_local(&whole, env.mem());
        ASSERT_EQ(kx_path_add_dash_expansion(&p, &whole, &pis), 0);
        ASSERT_GT(whole.subpath_count, 3 * kx_stroke_dash_batch);

        stroke_target batched(400, 100);
        kq_malloc_memory_t* heap = env.heap_record();
        heap->max_used = heap->used;
        const std::int64_t before = heap->used;
        ASSERT_EQ(kx_stroke_path_only(&p, nullptr, &batched.dev, &pis, &params, &black, nullptr), 0);
        const std::int64_t held = heap->max_used - before;
        if (c.bounded) {
            EXPECT_LT(held, std::int64_t{512} << 10) << held;
        }

        // The dashed path stroked with the pattern taken away: its pieces
        // keep their dash notes, so they get the same caps.
        kx_set_dash(&pis.line_params.dash_params, nullptr, 0, 0, env.mem());
        stroke_target at_once(400, 100);
        ASSERT_EQ(kx_stroke_path_only(&whole, nullptr, &at_once.dev, &pis, &params, &black, nullptr), 0);
        EXPECT_GT(batched.max_count(), 0);
        EXPECT_TRUE(batched.counts == at_once.counts);
        EXPECT_EQ(batched.dev.fill_paths, at_once.dev.fill_paths);
        kx_path_free(&whole, "test");
        kx_path_free(&p, "test");
    }
    pis.log_op = lop_default;
}

// A raster operation that reads the destination fills the stroke's outline
// once, but a dashed stroke holds only so many dashes for that fill: the
// memory a stroke of many times that number takes does not grow with it, and
// dashes that do not overlap change each pixel once, as one fill would.
TEST_F(StrokeTest, AnExclusiveOrStrokeOfManyDashesHoldsABoundedOutline) {
    set_line(1.5, 0, 0);
    pis.log_op = 0x66;
    const float pattern[] = {1, 1.5f};
    ASSERT_EQ(kx_set_dash(&pis.line_params.dash_params, pattern, 2, 0, env.mem()), 0);
    // Lines 1990 pixels long, 5 apart: about 800 dashes each, butt-ended,
    // so that no two overlap.
    auto lines = [&](path* p, int n) {
        kx_path_init_local(p, env.mem());
        for (int i = 0; i < n; ++i) {
            ASSERT_GE(kx_path_add_point(p, fx(5), fx(3 + 5 * i)), 0);
            ASSERT_GE(kx_path_add_line(p, fx(1995), fx(3 + 5 * i)), 0);
        }
    };
    std::int64_t held[2] = {};
    const int counts[2] = {60, 180};
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(counts[k]);
        path p;
        lines(&p, counts[k]);
        path whole;
        kx_path_init_local(&whole, env.mem());
        ASSERT_EQ(kx_path_add_dash_expansion(&p, &whole, &pis), 0);
        const std::int64_t dashes = whole.subpath_count;
        ASSERT_GT(dashes, std::int64_t{kx_stroke_dash_union_most} * (k ? 4 : 1));

        stroke_target cut(2000, 5 * counts[k] + 6);
        kq_malloc_memory_t* heap = env.heap_record();
        heap->max_used = heap->used;
        const std::int64_t before = heap->used;
        ASSERT_EQ(kx_stroke_path_only(&p, nullptr, &cut.dev, &pis, &params, &black, nullptr), 0);
        held[k] = heap->max_used - before;
        EXPECT_EQ(cut.dev.fill_paths, (dashes + kx_stroke_dash_union_most - 1) / kx_stroke_dash_union_most);

        // The same outline in one fill paints the same pixels, each once.
        kx_set_dash(&pis.line_params.dash_params, nullptr, 0, 0, env.mem());
        stroke_target at_once(2000, 5 * counts[k] + 6);
        ASSERT_EQ(kx_stroke_path_only(&whole, nullptr, &at_once.dev, &pis, &params, &black, nullptr), 0);
        EXPECT_EQ(at_once.dev.fill_paths, 1);
        EXPECT_EQ(at_once.max_count(), 1);
        EXPECT_TRUE(cut.counts == at_once.counts);
        ASSERT_EQ(kx_set_dash(&pis.line_params.dash_params, pattern, 2, 0, env.mem()), 0);
        kx_path_free(&whole, "test");
        kx_path_free(&p, "test");
    }
    // Three times the dashes, about the same memory.
    EXPECT_LT(held[1], held[0] + held[0] / 4) << held[0] << " " << held[1];
    kx_set_dash(&pis.line_params.dash_params, nullptr, 0, 0, env.mem());
    pis.log_op = lop_default;
}

// A pen whose half width in device space leaves the fixed range is refused
// before anything is painted; smaller ones paint the page.
TEST_F(StrokeTest, PensWiderThanTheFixedRangeAreRefused) {
    struct pen_case {
        double half_width;
        kq_matrix ctm;
        int code;
    } cases[] = {
        {1e4, {1, 0, 0, 1, 0, 0}, 0},
        {8.5e6, {1, 0, 0, 1, 0, 0}, kq_error_limitcheck},
        {1e30, {1, 0, 0, 1, 0, 0}, kq_error_limitcheck},
        {3e6, {3, 0, 0, 1, 0, 0}, kq_error_limitcheck},   // 9e6 pixels along x
        {5e6, {0.5, 2, -2, 0.5, 0, 0}, kq_error_limitcheck},
        {1e4, {0.5, 2, -2, 0.5, 0, 0}, 0},
    };
    for (const pen_case& c : cases) {
        set_ctm(c.ctm);
        set_line(c.half_width, 0, 0);
        stroke_target t(20, 20);
        path p;
        build(&p, {{2, 3}, {15, 16}}, false);
        // The points are in device pixels whatever the matrix.
        EXPECT_EQ(kx_stroke_path_only(&p, nullptr, &t.dev, &pis, &params, &black, nullptr), c.code)
            << c.half_width;
        kx_path_free(&p, "test");
        if (c.code < 0) {
            EXPECT_EQ(t.painted(), 0) << c.half_width;
        } else {
            EXPECT_EQ(t.at(10, 10), 1) << c.half_width;
        }
    }
}

// The dasher's walk bounded from the path alone: never below what the walk
// needs (a band list takes a stroke it calls bounded as one the stroker
// will not refuse), and not so far above that ordinary dashed strokes are
// doubted.  Each path is dashed as the stroke dashes it (flattened when it
// has curves, with the pen's cut flatness) under bounds from 4 to 2^17
// elements.
TEST_F(StrokeTest, DashWalkBoundIsNeverBelowTheWalk) {
    struct bound_case {
        const char* name;
        std::vector<float> pattern;
        bool adapt;
        kq_matrix ctm;
        double half_width;
        bool accurate;
        vec start;
        std::vector<curve_step> steps;
        bool closed;
    };
    const kq_matrix unit{1, 0, 0, 1, 0, 0};
    std::vector<curve_step> zigzag;
    for (int i = 1; i <= 60; ++i) zigzag.push_back({false, {10 + i * 1.3, i % 2 ? 11.0 : 12.2}, {}, {}});
    const std::vector<curve_step> curves = {{true, {40, 5}, {80, 90}, {120, 30}},
                                            {false, {150, 80}, {}, {}},
                                            {true, {160, 120}, {20, 140}, {30, 60}}};
    const bound_case cases[] = {
        {"open polyline", {3, 2}, false, unit, 1, false, {10, 10}, {{false, {200, 15}, {}, {}}, {false, {40, 90}, {}, {}}}, false},
        {"closed square starting in a dash, odd pattern", {4, 1, 2}, false, unit, 1, false, {10, 10},
         {{false, {90, 10}, {}, {}}, {false, {90, 90}, {}, {}}, {false, {10, 90}, {}, {}}}, true},
        {"dots on short segments", {0, 3}, false, unit, 1, false, {10, 10}, zigzag, false},
        {"adapted to short and long segments", {2, 1, 0.5}, true, unit, 1, false, {10, 10}, zigzag, false},
        {"curves under a wide pen", {2, 2}, false, unit, 6, false, {10, 10}, curves, false},
        {"accurate curves, closed, adapted", {1, 2, 3}, true, unit, 0.5, true, {10, 10}, curves, true},
        {"turned and stretched user space", {2, 1.5}, false, {0.3, 0.4, -0.8, 0.1, 0, 0}, 1, false, {10, 10},
         curves, false},
    };
    for (const bound_case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(kx_set_dash(&pis.line_params.dash_params, c.pattern.data(),
                              static_cast<std::uint32_t>(c.pattern.size()), 0.7, env.mem()),
                  0);
        pis.line_params.dash_params.adapt = c.adapt;
        pis.line_params.half_width = static_cast<float>(c.half_width);
        pis.accurate_curves = c.accurate;
        set_ctm(c.ctm);
        path p, walk;
        kx_path_init_local(&p, env.mem());
        kx_path_init_local(&walk, env.mem());
        ASSERT_GE(kx_path_add_point(&p, fx(c.start.x), fx(c.start.y)), 0);
        for (const curve_step& st : c.steps)
            ASSERT_GE(st.curve ? kx_path_add_curve(&p, fx(st.p1.x), fx(st.p1.y), fx(st.p2.x), fx(st.p2.y),
                                                   fx(st.p3.x), fx(st.p3.y))
                               : kx_path_add_line(&p, fx(st.p1.x), fx(st.p1.y)),
                      0);
        if (c.closed) {
            ASSERT_GE(kx_path_close_subpath(&p), 0);
        }
        const int options = pco_small_curves | (c.accurate ? pco_accurate : 0);
        ASSERT_GE(kx_path_copy_reducing(&p, &walk, static_cast<fixed>(256 * params.flatness), &pis, options), 0);
        bool bounded_somewhere = false;
        std::int64_t needed = 0;
        for (std::int64_t most = 4; most <= std::int64_t{1} << 17; most *= 2) {
            path out;
            kx_path_init_local(&out, env.mem());
            const bool walked = kx_path_add_dash_expansion_bounded(&walk, &out, &pis, most) >= 0;
            kx_path_free(&out, "test");
            if (walked && needed == 0) needed = most;
            const bool bounded = kx_stroke_dashes_surely_bounded(&pis, &p, params.flatness, most);
            EXPECT_TRUE(walked || !bounded) << "bounded at " << most << " elements, refused by the walk";
            bounded_somewhere = bounded_somewhere || bounded;
        }
        EXPECT_GT(needed, 4);   // the smallest bound is too small for every walk
        EXPECT_TRUE(bounded_somewhere);
        EXPECT_TRUE(kx_stroke_dashes_surely_bounded(&pis, &p, params.flatness, kx_dash_max_elements));
        kx_path_free(&walk, "test");
        kx_path_free(&p, "test");
    }
    // Without a dash, or with one too fine for the device, nothing is walked;
    // a matrix without an inverse tells no lengths.
    path p;
    build(&p, {{2, 3}, {15, 16}}, false);
    set_ctm(unit);
    const float fine[2] = {0.1f, 0.2f};
    ASSERT_EQ(kx_set_dash(&pis.line_params.dash_params, fine, 2, 0, env.mem()), 0);
    EXPECT_TRUE(kx_stroke_dashes_surely_bounded(&pis, &p, 1, 1));
    ASSERT_EQ(kx_set_dash(&pis.line_params.dash_params, nullptr, 0, 0, env.mem()), 0);
    EXPECT_TRUE(kx_stroke_dashes_surely_bounded(&pis, &p, 1, 1));
    const float coarse[2] = {3, 3};
    ASSERT_EQ(kx_set_dash(&pis.line_params.dash_params, coarse, 2, 0, env.mem()), 0);
    EXPECT_TRUE(kx_stroke_dashes_surely_bounded(&pis, &p, 1, 1000));
    set_ctm({2, 4, 1, 2, 0, 0});
    EXPECT_FALSE(kx_stroke_dashes_surely_bounded(&pis, &p, 1, 1000));
    ASSERT_EQ(kx_set_dash(&pis.line_params.dash_params, nullptr, 0, 0, env.mem()), 0);
    kx_path_free(&p, "test");
}

// ---- Outlines ---------------------------------------------------------------------

TEST_F(StrokeTest, OutlinesFillToTheStrokedArea) {
    const std::vector<area_case> cases = {
        {"zigzag miter", {{8, 8}, {30, 20.3}, {12, 30.7}, {44, 42}}, false, 2.5, 2, 0, 10},
        {"closed square", {{10, 10}, {40, 10}, {40, 40}, {10, 40}}, true, 3, 0, 0, 10},
        {"round", {{9.3, 9.1}, {40.2, 14.7}, {18.4, 38.6}, {44, 44}}, false, 3.4, 1, 1, 10},
        {"bevel, reflected turn", {{44, 8}, {10, 20}, {40, 40}}, false, 2.5, 0, 2, 10},
    };
    for (int traditional = 0; traditional < 2; ++traditional) {
        for (const area_case& c : cases) {
            set_line(c.hw, c.cap, c.join, c.miter);
            params.traditional = traditional;
            path p, out;
            build(&p, c.pts, c.closed);
            kx_path_init_local(&out, env.mem());
            stroke_target owner(8, 8);   // the device only answers its matrix
            ASSERT_EQ(kx_stroke_path_only(&p, &out, &owner.dev, &pis, &params, nullptr, nullptr), 0);
            stroke_target t(52, 52);
            const kx_fill_params fp{kx_rule_winding_number, {0, 0}, 1.0f};
            ASSERT_EQ(t.dev.procs.fill_path(&t.dev, &pis, &out, &fp, &black, nullptr), 0);
            const stroke_model model = model_polyline(c.pts, c.closed, c.hw, c.cap, c.join, c.miter);
            const double margin = (c.cap == 1 || c.join == 1) ? round_margin : poly_margin;
            EXPECT_EQ(mismatches(t, model, margin), "") << c.name << " traditional " << traditional;
            kx_path_free(&out, "test");
            kx_path_free(&p, "test");
        }
    }
}

}  // namespace
}  // namespace corvane
