// Path construction operators on a graphics state: the limit clamp, the
// current point, arcs and arcto, rectangles, boxes and user-space
// enumeration.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/clip/clip_ops.h"
#include "base/clip/clip_path.h"
#include "base/fill/fill_test_support.h"
#include "base/path/arc.h"
#include "base/path/path_construct.h"
#include "base/path/path_enum.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/testing/test_env.h"
#include "base/core/errors.h"

namespace corvane {
namespace {

// One element of a path as the enumerator reports it.
struct element {
    int kind;
    std::vector<kq_fixed_point> pts;
    int notes;
};

std::vector<element> elements(const path* p) {
    kq_path_enum e;
    kx_path_enum_init(&e, p);
    std::vector<element> out;
    kq_fixed_point pts[3];
    int code;
    while ((code = kx_path_enum_next(&e, pts)) > 0) {
        const int n = code == kx_pe_curveto ? 3 : code == kx_pe_closepath ? 0 : 1;
        out.push_back({code, std::vector<kq_fixed_point>(pts, pts + n), kx_path_enum_notes(&e)});
    }
    return out;
}

std::string kinds(const std::vector<element>& els) {
    std::string s;
    for (const element& e : els) s += "_MLCZ"[e.kind];
    return s;
}

class PathConstructTest : public testing::env_fixture {
protected:
    void SetUp() override {
        pgs = kq_state_alloc(env.mem());
        ASSERT_NE(pgs, nullptr);
        set_matrix(1, 0, 0, 1, 0, 0);
    }
    void TearDown() override {
        if (pgs) kq_state_free_chain(pgs);
        testing::env_fixture::TearDown();
    }
    void set_matrix(float xx, float xy, float yx, float yy, float tx, float ty) {
        const kq_matrix m{xx, xy, yx, yy, tx, ty};
        ASSERT_EQ(kq_setmatrix(pgs, &m), 0);
    }
    kq_state* pgs = nullptr;
};

TEST_F(PathConstructTest, LimitClampClampsBothCoordinatesByTruncation) {
    struct {
        double x, y;
        bool clamp;
        int code;
        fixed fx, fy;
    } cases[] = {
        {10.3, -10.3, false, 0, 2637, -2637},            // in range: rounded
        {9000000, 10.3, true, 0, 2147227647, 2636},       // y truncated, not rounded
        {-9000000, -10.3, true, 0, -2147227647, -2636},
        {9000000, 8387608.5, true, 0, 2147227647, 2147227647},   // y beyond the clamp too
        {8387608.5, 0, true, 0, 2147227776, 0},            // in range: rounded, not clamped
        {9000000, 10.3, false, kq_error_limitcheck, 0, 0},
        {NAN, 1, true, kq_error_limitcheck, 0, 0},
    };
    for (const auto& c : cases) {
        kq_newpath(pgs);
        kq_setlimitclamp(pgs, c.clamp);
        ASSERT_EQ(kq_moveto(pgs, c.x, c.y), c.code) << c.x << "," << c.y;
        if (c.code < 0) {
            EXPECT_FALSE(pgs->current_point_valid);
            EXPECT_TRUE(kx_path_is_null(pgs->path));
            continue;
        }
        EXPECT_EQ(pgs->path->position.x, c.fx) << c.x;
        EXPECT_EQ(pgs->path->position.y, c.fy) << c.y;
        // The current point keeps the unclamped device point.
        EXPECT_NEAR(pgs->current_point.x, c.x, 1e-5 * (1 + std::fabs(c.x)));
    }
}

TEST_F(PathConstructTest, CurrentPointFollowsThePath) {
    set_matrix(2, 0, 0, 2, 10, 20);
    kq_point cp;
    EXPECT_EQ(kq_currentpoint(pgs, &cp), kq_error_nocurrentpoint);
    EXPECT_EQ(kq_rlineto(pgs, 1, 1), kq_error_nocurrentpoint);
    EXPECT_EQ(kq_rmoveto(pgs, 1, 1), kq_error_nocurrentpoint);
    EXPECT_EQ(kq_rcurveto(pgs, 1, 1, 2, 2, 3, 3), kq_error_nocurrentpoint);
    EXPECT_EQ(kq_lineto(pgs, 1, 1), kq_error_nocurrentpoint);   // from the path
    ASSERT_EQ(kq_moveto(pgs, 1, 2), 0);
    ASSERT_EQ(kq_rlineto(pgs, 3, 0), 0);
    ASSERT_EQ(kq_currentpoint(pgs, &cp), 0);
    EXPECT_DOUBLE_EQ(cp.x, 4);
    EXPECT_DOUBLE_EQ(cp.y, 2);
    // Relative curve distances all count from the current point.
    ASSERT_EQ(kq_rcurveto(pgs, 1, 0, 1, 1, 0, 2), 0);
    ASSERT_EQ(kq_currentpoint(pgs, &cp), 0);
    EXPECT_DOUBLE_EQ(cp.x, 4);
    EXPECT_DOUBLE_EQ(cp.y, 4);
    ASSERT_EQ(kq_closepath(pgs), 0);
    ASSERT_EQ(kq_currentpoint(pgs, &cp), 0);
    EXPECT_DOUBLE_EQ(cp.x, 1);
    EXPECT_DOUBLE_EQ(cp.y, 2);
    const auto els = elements(pgs->path);
    EXPECT_EQ(kinds(els), "MLCZ");
    EXPECT_EQ(els[2].pts[0].x, (10 + 2 * 5) * 256);   // 4 + 1 user, scaled, moved
    kq_newpath(pgs);
    EXPECT_FALSE(pgs->current_point_valid);
}

// Piece counts of arcs, and the fast quadrants' exact control points.
TEST_F(PathConstructTest, ArcPieces) {
    struct {
        bool clockwise;
        double a1, a2;
        const char* kinds;
    } cases[] = {
        {false, 0, 360, "MCCCC"},
        {true, 90, 45, "MC"},
        {false, 30, 30, "MCLC"},   // the second degenerate piece repeats the lead-in
        {true, 30, 30, "MC"},
        {false, 30, 200, "MCCC"},   // to 90, to 180, to 200
        {true, -45, -400, "MCCCCC"},
        {false, 45, 45 + 720, "MCCCCCCCCC"},
    };
    for (const auto& c : cases) {
        kq_newpath(pgs);
        ASSERT_EQ(kq_arc_add(pgs, c.clockwise, true, 0, 0, 10, c.a1, c.a2), 0);
        EXPECT_EQ(kinds(elements(pgs->path)), c.kinds) << c.a1 << " to " << c.a2;
    }
    // The first quadrant of a full circle of radius 10 about (100, 100).
    kq_newpath(pgs);
    ASSERT_EQ(kq_arc(pgs, 100, 100, 10, 0, 360), 0);
    const auto els = elements(pgs->path);
    const fixed off = static_cast<fixed>(10 * 0.5522847498307933 * 256);
    ASSERT_EQ(els[1].pts.size(), 3u);
    EXPECT_EQ(els[1].pts[0].x, 110 * 256);
    EXPECT_EQ(els[1].pts[0].y, 100 * 256 + off);
    EXPECT_EQ(els[1].pts[1].x, 100 * 256 + off);
    EXPECT_EQ(els[1].pts[1].y, 110 * 256);
    EXPECT_EQ(els[1].pts[2].x, 100 * 256);
    EXPECT_EQ(els[1].pts[2].y, 110 * 256);
    EXPECT_NE(els[1].notes & sn_from_arc, 0);
    EXPECT_NE(els[2].notes & sn_not_first, 0);
    kq_point cp;
    ASSERT_EQ(kq_currentpoint(pgs, &cp), 0);
    EXPECT_NEAR(cp.x, 110, 1e-9);
    EXPECT_NEAR(cp.y, 100, 1e-9);
}

// With a current point the arc starts with a line; kq_arc_add without the
// line flag starts with a moveto.
TEST_F(PathConstructTest, ArcLeadIn) {
    ASSERT_EQ(kq_moveto(pgs, 0, 0), 0);
    ASSERT_EQ(kq_arc(pgs, 50, 0, 10, 90, 180), 0);
    EXPECT_EQ(kinds(elements(pgs->path)), "MLC");
    ASSERT_EQ(kq_arc_add(pgs, false, false, 50, 0, 10, 0, 90), 0);
    EXPECT_EQ(kinds(elements(pgs->path)), "MLCMC");
}

// Huge angles end with a short path or a clear error instead of looping.
TEST_F(PathConstructTest, HugeArcAnglesTerminate) {
    ASSERT_EQ(kq_arc(pgs, 0, 0, 10, 1e20, 1e20 + 90), 0);
    EXPECT_LE(elements(pgs->path).size(), 6u);
    kq_newpath(pgs);
    EXPECT_EQ(kq_arc(pgs, 0, 0, 10, 0, 1e20), kq_error_limitcheck);
    EXPECT_EQ(kq_arcn(pgs, 0, 0, 10, 1e20, -1e20), kq_error_limitcheck);
    EXPECT_EQ(kq_arc(pgs, 0, 0, 10, 0, INFINITY), kq_error_rangecheck);
    EXPECT_EQ(kq_arc(pgs, 0, 0, NAN, 0, 90), kq_error_rangecheck);
    // A large but finite sweep is drawn in full.
    kq_newpath(pgs);
    ASSERT_EQ(kq_arc(pgs, 0, 0, 10, 0, 36000), 0);
    EXPECT_EQ(elements(pgs->path).size(), 401u);
}

TEST_F(PathConstructTest, ArcTo) {
    float t[4];
    EXPECT_EQ(kq_arcto(pgs, 10, 0, 20, 0, 5, t), kq_error_nocurrentpoint);
    ASSERT_EQ(kq_moveto(pgs, 0, 0), 0);
    // Collinear: a line to the corner, which is both tangent points.
    ASSERT_EQ(kq_arcto(pgs, 10, 0, 20, 0, 5, t), 0);
    EXPECT_EQ(kinds(elements(pgs->path)), "ML");
    for (int i = 0; i < 4; ++i) EXPECT_EQ(t[i], i % 2 ? 0.0f : 10.0f);
    // A right-angle corner.
    ASSERT_EQ(kq_arcto(pgs, 20, 0, 20, 10, 5, t), 0);
    EXPECT_FLOAT_EQ(t[0], 15);
    EXPECT_FLOAT_EQ(t[1], 0);
    EXPECT_FLOAT_EQ(t[2], 20);
    EXPECT_FLOAT_EQ(t[3], 5);
    EXPECT_EQ(kinds(elements(pgs->path)), "MLLC");
    kq_point cp;
    ASSERT_EQ(kq_currentpoint(pgs, &cp), 0);
    EXPECT_DOUBLE_EQ(cp.x, 20);
    EXPECT_DOUBLE_EQ(cp.y, 5);
    // A leg of no length.
    EXPECT_EQ(kq_arcto(pgs, 20, 5, 30, 5, 5, nullptr), kq_error_undefinedresult);
}

// Signed area of a fixed-point polygon (the shoelace sum).
double signed_area(const std::vector<element>& els, std::size_t first, std::size_t n) {
    double a = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const kq_fixed_point p = els[first + i].pts[0];
        const kq_fixed_point q = els[first + (i + 1) % n].pts[0];
        a += double(p.x) * q.y - double(q.x) * p.y;
    }
    return a / 2;
}

TEST_F(PathConstructTest, RectanglesAllTurnTheSameWay) {
    const kq_rect rects[] = {
        {{0, 0}, {10, 10}},
        {{0, 0}, {-10, -10}},   // drawn from p unchanged
        {{0, 0}, {-10, 10}},    // x values exchanged first
        {{0, 0}, {10, -10}},
    };
    ASSERT_EQ(kq_rectappend(pgs, rects, 4), 0);
    const auto els = elements(pgs->path);
    ASSERT_EQ(kinds(els), "MLLLZMLLLZMLLLZMLLLZ");
    EXPECT_EQ(els[5].pts[0].x, 0);        // second starts at p
    EXPECT_EQ(els[6].pts[0].x, -2560);
    EXPECT_EQ(els[10].pts[0].x, -2560);   // third starts at x1
    for (int r = 0; r < 4; ++r) EXPECT_GT(signed_area(els, 5 * r, 4), 0) << "rectangle " << r;
}

// The fast route of rectfill: whole-pixel rectangles on the device, a
// rectangle of no height taking the row above it.
TEST_F(PathConstructTest, RectFillPaintsPixelRectangles) {
    fill_testing::test_target t(12, 12);
    kx_device* dev = &t.dev;
    rc_init(dev, nullptr, 1);
    rc_increment(dev);
    rc_decrement(pgs->device, "test");
    pgs->device = dev;
    kq_fixed_rect box{{0, 0}, {12 * 256, 12 * 256}};
    ASSERT_EQ(kx_clip_to_rectangle(pgs, &box), 0);
    ASSERT_EQ(kq_setfilladjust(pgs, 0, 0), 0);
    const kq_rect rects[] = {{{2, 5}, {6, 5}}, {{8.2, 1.4}, {9.6, 3.5}}};
    ASSERT_EQ(kq_rectfill(pgs, rects, 2), 0);
    ASSERT_EQ(t.rects.size(), 2u);
    EXPECT_EQ(t.rects[0].x, 2);
    EXPECT_EQ(t.rects[0].y, 4);
    EXPECT_EQ(t.rects[0].w, 4);
    EXPECT_EQ(t.rects[0].h, 1);
    EXPECT_EQ(t.rects[1].x, 8);   // centre rounding: 8.2 -> 8, 9.6 -> 10
    EXPECT_EQ(t.rects[1].y, 1);
    EXPECT_EQ(t.rects[1].w, 2);
    EXPECT_EQ(t.rects[1].h, 3);   // 1.4 -> 1, 3.5 -> 4
    // With a rotated CTM the rectangles go through the fill and the current
    // path is kept.
    t.clear();
    ASSERT_EQ(kq_moveto(pgs, 1, 1), 0);
    set_matrix(0.8f, 0.6f, -0.6f, 0.8f, 6, 1);
    const kq_rect r{{1, 1}, {4, 4}};
    ASSERT_EQ(kq_rectfill(pgs, &r, 1), 0);
    EXPECT_TRUE(t.rects.size() + t.traps.size() > 0);
    EXPECT_EQ(kinds(elements(pgs->path)), "M");
    // The state goes before the device it draws on.
    kq_state_free_chain(pgs);
    pgs = nullptr;
}

TEST_F(PathConstructTest, BoxesAndEnumeration) {
    EXPECT_EQ(kq_setbbox(pgs, 10, 0, 0, 10), kq_error_rangecheck);
    EXPECT_EQ(kq_setbbox(pgs, 0, 0, 1e7, 10), kq_error_limitcheck);
    ASSERT_EQ(kq_setbbox(pgs, 0, 0, 100, 100), 0);
    EXPECT_EQ(kq_moveto(pgs, 50, 50), 0);
    EXPECT_EQ(kq_lineto(pgs, 200, 50), kq_error_rangecheck);
    kq_newpath(pgs);
    pgs->path->bbox_set = 0;

    set_matrix(2, 0, 0, 2, 0, 0);
    kq_rect ub;
    EXPECT_EQ(kq_upathbbox(pgs, &ub, true), kq_error_nocurrentpoint);
    ASSERT_EQ(kq_moveto(pgs, 3, 4), 0);
    ASSERT_EQ(kq_upathbbox(pgs, &ub, true), 0);
    EXPECT_DOUBLE_EQ(ub.p.x, 3);
    EXPECT_DOUBLE_EQ(ub.q.y, 4);
    ASSERT_EQ(kq_lineto(pgs, 5, 8), 0);
    ASSERT_EQ(kq_curveto(pgs, 6, 8, 7, 9, 8, 8), 0);

    kq_path_enum e;
    ASSERT_EQ(kq_path_enum_copy_init(&e, pgs, false), 0);
    kq_point pts[3];
    EXPECT_EQ(kq_path_enum_next(&e, pts), kx_pe_moveto);
    EXPECT_DOUBLE_EQ(pts[0].x, 3);
    EXPECT_EQ(kq_path_enum_next(&e, pts), kx_pe_lineto);
    EXPECT_DOUBLE_EQ(pts[0].y, 8);
    EXPECT_EQ(kq_path_enum_next(&e, pts), kx_pe_curveto);
    EXPECT_DOUBLE_EQ(pts[1].x, 7);
    EXPECT_EQ(kq_path_enum_next(&e, pts), kx_pe_end);
    kq_path_enum_cleanup(&e);
    // The copying form flattens nothing at the largest flatness but owns a copy.
    ASSERT_EQ(kq_path_enum_copy_init(&e, pgs, true), 0);
    EXPECT_NE(e.owned_copy, nullptr);
    int n = 0;
    while (kq_path_enum_next(&e, pts) > 0) ++n;
    EXPECT_GE(n, 3);
    kq_path_enum_cleanup(&e);

    // Whole-path operators: flatten removes the curve, reverse ends where
    // the path began.
    ASSERT_EQ(kq_flattenpath(pgs), 0);
    EXPECT_FALSE(kx_path_has_curves(pgs->path));
    ASSERT_EQ(kq_reversepath(pgs), 0);
    kq_point cp;
    ASSERT_EQ(kq_currentpoint(pgs, &cp), 0);
    EXPECT_DOUBLE_EQ(cp.x, 3);
    EXPECT_DOUBLE_EQ(cp.y, 4);
}

}  // namespace
}  // namespace corvane
