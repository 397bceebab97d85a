// Cap and join geometry, stroke adjustment, expansion bounds and errors
// inside joins, worked by hand on small pieces.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "base/core/errors.h"
#include "base/path/path_enum.h"
#include "base/path/stroke.h"
#include "base/path/stroke_adjust.h"
#include "base/path/stroke_join.h"
#include "base/path/stroke_test_support.h"
#include "base/state/coord_ops.h"
#include "base/state/imager_state.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using namespace stroke_testing;

constexpr fixed P = 256;

bool operator==(kq_fixed_point a, kq_fixed_point b) { return a.x == b.x && a.y == b.y; }

// A piece from a to b with the pen half width hw (fixed), width on the
// right of the direction, as the stroker builds it on a mirrored device.
line_piece piece(kq_fixed_point a, kq_fixed_point b, double hw) {
    line_piece lp{};
    lp.start.p = a;
    lp.end.p = b;
    lp.vector = {b.x - a.x, b.y - a.y};
    const double l = std::hypot(double(lp.vector.x), double(lp.vector.y));
    lp.end.cap_delta = {fixed(lp.vector.x * hw / l), fixed(lp.vector.y * hw / l)};
    lp.width = {lp.end.cap_delta.y, -lp.end.cap_delta.x};
    compute_caps(&lp);
    return lp;
}

class StrokeGeometryTest : public testing::env_fixture {
protected:
    void SetUp() override {
        pis = kx_imager_state_template();
        const kq_matrix id{1, 0, 0, 1, 0, 0};
        kq_imager_setmatrix(&pis, &id);
        pis.fill_adjust = {0, 0};
        lp = &pis.line_params;
    }
    kq_imager_state pis;
    line_params* lp;
};

TEST_F(StrokeGeometryTest, CapPoints) {
    const line_piece p = piece({0, 0}, {10 * P, 0}, 2 * P);
    kq_fixed_point pts[3];
    ASSERT_EQ(cap_points(0, &p.end, pts), 2);
    EXPECT_TRUE(pts[0] == p.end.corner1 && pts[1] == p.end.corner2);
    // Square: half a width beyond the end.
    ASSERT_EQ(cap_points(2, &p.end, pts), 2);
    EXPECT_TRUE(pts[0] == (kq_fixed_point{12 * P, 2 * P}) && pts[1] == (kq_fixed_point{12 * P, -2 * P}));
    // Triangle: one point half a width beyond the end.
    ASSERT_EQ(cap_points(3, &p.end, pts), 3);
    EXPECT_TRUE(pts[1] == (kq_fixed_point{12 * P, 0}));
    // At the start the cap points backward.
    ASSERT_EQ(cap_points(2, &p.start, pts), 2);
    EXPECT_EQ(pts[0].x, -2 * P);
    EXPECT_EQ(cap_points(1, &p.end, pts), kq_error_unregistered);
    EXPECT_EQ(cap_points(7, &p.end, pts), kq_error_unregistered);
}

TEST_F(StrokeGeometryTest, MiterBevelAndTriangleJoins) {
    kq_fixed_point pts[5];
    // A right angle: miter limit 10 keeps the miter point at the square corner.
    const line_piece a = piece({0, 0}, {10 * P, 0}, 2 * P);
    const line_piece b = piece({10 * P, 0}, {10 * P, 10 * P}, 2 * P);
    kx_set_miter_limit(lp, 10);
    ASSERT_EQ(line_join_points(lp, &a, &b, pts, nullptr, 0, true), 4);
    bool has_corner = false;
    for (int i = 0; i < 4; ++i) has_corner |= pts[i] == (kq_fixed_point{12 * P, -2 * P});
    EXPECT_TRUE(has_corner);
    // The same as a bevel: the four corners and the centre, no corner point.
    ASSERT_EQ(line_join_points(lp, &a, &b, pts, nullptr, 2, true), 4);
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(pts[i] == (kq_fixed_point{12 * P, -2 * P}));
    EXPECT_TRUE(pts[0] == a.end.corner1 && pts[3] == a.end.corner2);
    // Triangle join: the tip is outer corner + partner - centre.
    ASSERT_EQ(line_join_points(lp, &a, &b, pts, nullptr, 4, true), 5);
    bool has_tip = false;
    for (int i = 0; i < 5; ++i) has_tip |= pts[i] == (kq_fixed_point{12 * P, -2 * P});
    EXPECT_TRUE(has_tip);

    // A 10-degree turn back with miter limit 1.5: a bevel.
    const double r = 10 * M_PI / 180;
    const line_piece c = piece({10 * P, 0}, {fixed(10 * P - 10 * P * std::cos(r)), fixed(10 * P * std::sin(r))}, 2 * P);
    kx_set_miter_limit(lp, 1.5);
    kq_fixed_point mpt;
    ASSERT_EQ(line_join_points(lp, &a, &c, pts, nullptr, 0, true), 4);
    EXPECT_EQ(check_miter(lp, &a, &c, nullptr, &a.end.corner2, &c.start.corner1, &mpt,
                          stroke_widths_ccw(&a, &c)), 1);
    // The right angle with limit 1.5 still mitres (its ratio is 1.41).
    EXPECT_EQ(check_miter(lp, &a, &b, nullptr, &a.end.corner2, &b.start.corner1, &mpt,
                          stroke_widths_ccw(&a, &b)), 0);
    EXPECT_TRUE(mpt == (kq_fixed_point{12 * P, -2 * P}));

    // A successor of no length (a dash ending exactly on the corner): a
    // bevel either way round; only two zero vectors are refused.
    line_piece z = b;
    z.vector = {0, 0};
    EXPECT_EQ(check_miter(lp, &a, &z, nullptr, &a.end.corner2, &z.start.corner1, &mpt, true), 1);
    EXPECT_EQ(check_miter(lp, &z, &b, nullptr, &z.end.corner2, &b.start.corner1, &mpt, true), 1);
    EXPECT_EQ(check_miter(lp, &z, &z, nullptr, &z.end.corner2, &z.start.corner1, &mpt, true),
              kq_error_unregistered);
}

TEST_F(StrokeGeometryTest, MiterInOneHalfPixelCellIsNotComputed) {
    // A pen 0.2 pixel wide turning a right angle: the outer corners share a
    // half-pixel cell, so the join stays a bevel even with a huge limit.
    kx_set_miter_limit(lp, 1000);
    const fixed cx = 10 * P + 64, cy = P + 64;
    const line_piece a = piece({P, cy}, {cx, cy}, 50);
    const line_piece b = piece({cx, cy}, {cx, 10 * P}, 50);
    kq_fixed_point pts[5];
    ASSERT_EQ(line_join_points(lp, &a, &b, pts, nullptr, 0, true), 4);
    EXPECT_TRUE(pts[0] == a.end.corner1 && pts[3] == a.end.corner2);
    EXPECT_TRUE(pts[1] == a.end.p || pts[2] == a.end.p);
}

TEST_F(StrokeGeometryTest, LineIntersection) {
    kq_fixed_point p;
    const kq_fixed_point o{0, 0}, dx{256, 0}, q{10 * P, 5 * P}, dy{0, -256}, up{0, 256};
    EXPECT_EQ(line_intersect(&o, &dx, &q, &dy, &p), 0);
    EXPECT_TRUE(p == (kq_fixed_point{10 * P, 0}));
    const kq_fixed_point back{-256, 0};
    EXPECT_EQ(line_intersect(&o, &back, &q, &dy, &p), 1);   // behind the first line
    EXPECT_EQ(line_intersect(&o, &dx, &q, &dx, &p), -1);     // parallel
    (void)up;
}

TEST_F(StrokeGeometryTest, CollinearRoundJoinIsAHalfCircle) {
    path pp;
    kx_path_init_local(&pp, env.mem());
    const line_piece a = piece({0, 0}, {10 * P, 0}, 2 * P);
    const line_piece b = piece({10 * P, 0}, {20 * P, 0}, 2 * P);
    ASSERT_EQ(kx_path_add_point(&pp, a.end.corner1.x, a.end.corner1.y), 0);
    ASSERT_EQ(add_pie_join(&pp, &a, &b, true, true), 0);
    kq_fixed_rect box;
    ASSERT_EQ(kx_path_bbox(&pp, &box), 0);
    EXPECT_EQ(pp.curve_count, 2);
    EXPECT_GE(box.q.x, 12 * P - 2);   // reaches a half width past the vertex
    EXPECT_LE(box.q.x, 12 * P);
    // Without the cap flag (the arc join of a curve) it only crosses the end.
    path q;
    kx_path_init_local(&q, env.mem());
    ASSERT_EQ(kx_path_add_point(&q, a.end.corner1.x, a.end.corner1.y), 0);
    ASSERT_EQ(add_pie_join(&q, &a, &b, true, false), 0);
    EXPECT_EQ(q.curve_count, 0);
    kx_path_free(&q, "test");
    kx_path_free(&pp, "test");
}

// ---- Traditional outlines --------------------------------------------------------------

TEST_F(StrokeGeometryTest, TraditionalRoundEndsAreFullCirclesOfTheStartCap) {
    lp->half_width = 2;
    lp->start_cap = 1;   // round
    lp->end_cap = 2;     // square: not used in traditional mode
    lp->dash_cap = 1;
    path p, out;
    kx_path_init_local(&p, env.mem());
    kx_path_init_local(&out, env.mem());
    ASSERT_EQ(kx_path_add_point(&p, 10 * P, 10 * P), 0);
    ASSERT_EQ(kx_path_add_line(&p, 30 * P, 10 * P), 0);
    stroke_target owner(8, 8);
    const kx_stroke_params params{1.0f, 1};
    ASSERT_EQ(kx_stroke_path_only(&p, &out, &owner.dev, &pis, &params, nullptr, nullptr), 0);
    // Body, a full circle at the end (4 arcs), a full circle at the start (4 arcs).
    EXPECT_EQ(out.subpath_count, 3);
    EXPECT_EQ(out.curve_count, 8);
    kq_fixed_rect box;
    ASSERT_EQ(kx_path_bbox(&out, &box), 0);
    EXPECT_NEAR(box.p.x, 8 * P, 2);
    EXPECT_NEAR(box.q.x, 32 * P, 2);
    kx_path_free(&out, "test");
    kx_path_free(&p, "test");
}

// ---- Failures inside joins ---------------------------------------------------------

int refuse_curve(path*, fixed, fixed, fixed, fixed, fixed, fixed, segment_notes) {
    return kq_error_vmerror;
}

TEST_F(StrokeGeometryTest, FailuresInsideJoinsEndTheStroke) {
    lp->half_width = 3;
    lp->join = 1;   // round: the join adds arcs
    path p;
    kx_path_init_local(&p, env.mem());
    ASSERT_EQ(kx_path_add_point(&p, 10 * P, 10 * P), 0);
    ASSERT_EQ(kx_path_add_line(&p, 30 * P, 10 * P), 0);
    ASSERT_EQ(kx_path_add_line(&p, 30 * P, 30 * P), 0);
    stroke_target owner(40, 40);
    for (int traditional = 0; traditional < 2; ++traditional) {
        path out;
        kx_path_init_local(&out, env.mem());
        kx_path_procs procs = *out.procs;
        procs.add_curve = refuse_curve;
        out.procs = &procs;
        const kx_stroke_params params{1.0f, traditional};
        EXPECT_EQ(kx_stroke_path_only(&p, &out, &owner.dev, &pis, &params, nullptr, nullptr),
                  kq_error_vmerror);
        kx_path_free(&out, "test");
    }
    // A device whose triangle fill fails: the bevel of a directly painted join.
    lp->join = 2;
    owner.dev.fail_triangles = kq_error_ioerror;
    kx_device_color black;
    set_nonclient_dev_color(&black, 1);
    const kx_stroke_params params{1.0f, 0};
    EXPECT_EQ(kx_stroke_path_only(&p, nullptr, &owner.dev, &pis, &params, &black, nullptr),
              kq_error_ioerror);
    kx_path_free(&p, "test");
}

// ---- Expansion -------------------------------------------------------------------

TEST_F(StrokeGeometryTest, Expansion) {
    struct row {
        const char* name;
        int cap, join;
        bool closed, diagonal;
        int expect_code;
        double factor;   // of the half width
    };
    const row rows[] = {
        {"open, butt: a bound", 0, 2, false, false, 1, 1},
        {"open, square caps: exact", 2, 0, false, false, 0, 1},
        {"closed, butt: exact", 0, 0, true, false, 0, 1},
        {"diagonal, miter: bound times the limit", 0, 0, false, true, 1, 10},
        {"diagonal, triangle join", 0, 4, false, true, 1, 2},
    };
    lp->half_width = 1.5f;
    kx_set_miter_limit(lp, 10);
    const kq_matrix scale{2, 0, 0, 3, 0, 0};
    kq_imager_setmatrix(&pis, &scale);
    for (const row& r : rows) {
        lp->start_cap = lp->end_cap = lp->dash_cap = r.cap;
        lp->join = r.join;
        path p;
        kx_path_init_local(&p, env.mem());
        ASSERT_EQ(kx_path_add_point(&p, 0, 0), 0);
        ASSERT_EQ(kx_path_add_line(&p, 10 * P, r.diagonal ? 7 * P : 0), 0);
        ASSERT_EQ(kx_path_add_line(&p, 10 * P, 10 * P), 0);
        if (r.closed) {
            ASSERT_EQ(kx_path_add_line(&p, 0, 10 * P), 0);
            ASSERT_EQ(kx_path_close_subpath(&p), 0);
        }
        kq_fixed_point e;
        EXPECT_EQ(kx_stroke_path_expansion(&pis, &p, &e), r.expect_code) << r.name;
        EXPECT_EQ(e.x, fixed(1.5 * r.factor * 2 * 256)) << r.name;
        EXPECT_EQ(e.y, fixed(1.5 * r.factor * 3 * 256)) << r.name;
        kx_path_free(&p, "test");
    }
    // One segment has no join: no factor even with a miter join.
    lp->join = 0;
    lp->start_cap = lp->end_cap = lp->dash_cap = 0;
    path one;
    kx_path_init_local(&one, env.mem());
    ASSERT_EQ(kx_path_add_point(&one, 0, 0), 0);
    ASSERT_EQ(kx_path_add_line(&one, 10 * P, 7 * P), 0);
    kq_fixed_point e;
    EXPECT_EQ(kx_stroke_path_expansion(&pis, &one, &e), 1);
    EXPECT_EQ(e.x, 3 * 256);
    // A width too large for fixed coordinates.
    lp->half_width = 1e7f;
    EXPECT_EQ(kx_stroke_path_expansion(&pis, &one, &e), kq_error_limitcheck);
    kx_path_free(&one, "test");

    // Miters whose reach leaves the fixed range: a pen under half a pixel
    // (0.3 by 0.45 pixels here) draws thin lines, which have no joins, so
    // its stroke stays within a pixel of the path; a wider one is unbounded.
    path corner;
    kx_path_init_local(&corner, env.mem());
    ASSERT_EQ(kx_path_add_point(&corner, 0, 0), 0);
    ASSERT_EQ(kx_path_add_line(&corner, 10 * P, 7 * P), 0);
    ASSERT_EQ(kx_path_add_line(&corner, 0, 9 * P), 0);
    lp->join = 0;
    kx_set_miter_limit(lp, 2e20f);
    lp->half_width = 0.15f;
    EXPECT_EQ(kx_stroke_path_expansion(&pis, &corner, &e), 1);
    EXPECT_EQ(e.x, 256);
    EXPECT_EQ(e.y, 256);
    lp->half_width = 0.2f;   // 0.6 pixels high
    EXPECT_EQ(kx_stroke_path_expansion(&pis, &corner, &e), kq_error_limitcheck);
    kx_path_free(&corner, "test");
}

// ---- Stroke adjustment -------------------------------------------------------------

line_piece axis_piece(fixed x0, fixed y0, fixed x1, fixed y1, fixed hw) {
    line_piece p{};
    p.start.p = {x0, y0};
    p.end.p = {x1, y1};
    p.vector = {x1 - x0, y1 - y0};
    if (y0 == y1) {
        p.end.cap_delta = {x1 >= x0 ? hw : -hw, 0};
        p.width = {0, x1 >= x0 ? -hw : hw};
    } else {
        p.end.cap_delta = {0, y1 >= y0 ? hw : -hw};
        p.width = {y1 >= y0 ? hw : -hw, 0};
    }
    return p;
}

TEST_F(StrokeGeometryTest, SnappingAcrossAndAlong) {
    kx_device dev{};
    // A vertical line 1.5 pixels wide at x = 10.3: moved to the boundary 10
    // (rounded width 2 is even), width kept.
    line_piece a = axis_piece(fixed(10.3 * P), 2 * P, fixed(10.3 * P), 20 * P, 192);
    adjust_stroke(&dev, &a, &pis, false, false, 0);
    EXPECT_EQ(a.start.p.x, 10 * P);
    EXPECT_EQ(a.end.p.x, 10 * P);
    EXPECT_EQ(std::abs(a.width.x), 192);
    // One pixel wide: to the pixel centre 10.5.
    line_piece b = axis_piece(fixed(10.3 * P), 2 * P, fixed(10.3 * P), 20 * P, 128);
    adjust_stroke(&dev, &b, &pis, false, false, 0);
    EXPECT_EQ(b.start.p.x, 10 * P + 128);
    // 0.4 pixel wide: widened to a pixel, or to a pixel less twice the fill
    // adjust (which the fill gives back).
    line_piece c = axis_piece(2 * P, fixed(7.7 * P), 20 * P, fixed(7.7 * P), 51);
    adjust_stroke(&dev, &c, &pis, false, false, 0);
    EXPECT_EQ(std::abs(c.width.y), 128);
    EXPECT_EQ(c.start.p.y, 7 * P + 128);
    pis.fill_adjust = {76, 76};
    line_piece d = axis_piece(2 * P, fixed(7.7 * P), 20 * P, fixed(7.7 * P), 51);
    adjust_stroke(&dev, &d, &pis, false, false, 0);
    EXPECT_EQ(std::abs(d.width.y), (256 - 152) / 2);
    pis.fill_adjust = {0, 0};
    // A zero-length horizontal dot with butt caps, adjusted lengthwise:
    // exactly the pixel holding it.
    line_piece e = axis_piece(fixed(10.3 * P), fixed(5.6 * P), fixed(10.3 * P), fixed(5.6 * P), 128);
    e.end.cap_delta = {128, 0};
    e.width = {0, -128};
    adjust_stroke(&dev, &e, &pis, false, true, 0);
    EXPECT_EQ(std::min(e.start.p.x, e.end.p.x), 10 * P);
    EXPECT_EQ(std::max(e.start.p.x, e.end.p.x), 11 * P);
    // Stroke adjustment off: a diagonal pen stays; an axis-aligned one snaps.
    pis.stroke_adjust = 0;
    line_piece f = axis_piece(fixed(3.3 * P), 0, fixed(9.3 * P), 6 * P, 100);
    f.width = {70, -70};
    const line_piece f0 = f;
    adjust_stroke(&dev, &f, &pis, false, false, 0);
    EXPECT_TRUE(f.start.p == f0.start.p && f.width == f0.width);
    EXPECT_EQ(dev.stroke_adjust_memory.stored, 0);
    line_piece g = axis_piece(fixed(10.3 * P), 2 * P, fixed(10.3 * P), 20 * P, 192);
    adjust_stroke(&dev, &g, &pis, false, false, 0);
    EXPECT_EQ(g.start.p.x, 10 * P);
}

TEST_F(StrokeGeometryTest, ParallelStrokesAbut) {
    // Two horizontal lines 1.5 pixels wide whose centre lines lie 1.5 pixels
    // apart, at y = 10.4 and 11.9.  The first is snapped down to 10; the
    // second takes over that correction: its near edge moves to meet the
    // first one's edge, its far edge stays where it was computed.
    pis.stroke_adjust = 1;
    kx_device dev{};
    line_piece a = axis_piece(2 * P, fixed(10.4 * P), 25 * P, fixed(10.4 * P), 192);
    adjust_stroke(&dev, &a, &pis, false, false, 0);
    EXPECT_EQ(a.start.p.y, 10 * P);
    EXPECT_EQ(dev.stroke_adjust_memory.stored, 1);
    line_piece b = axis_piece(2 * P, fixed(11.9 * P), 25 * P, fixed(11.9 * P), 192);
    const fixed far_edge = b.start.p.y + 192;
    adjust_stroke(&dev, &b, &pis, false, false, 0);
    const fixed a_top = a.start.p.y + std::abs(a.width.y);
    const fixed b_bottom = b.start.p.y - std::abs(b.width.y);
    EXPECT_NEAR(b_bottom, a_top, 1) << "edges meet";
    EXPECT_NEAR(b.start.p.y + std::abs(b.width.y), far_edge, 1);
    EXPECT_EQ(b.start.p.y, b.end.p.y);
    // The same with the width pointing the other way (the lines drawn
    // right to left): the magnitudes change the same way.
    dev.stroke_adjust_memory.stored = 0;
    line_piece c = axis_piece(25 * P, fixed(10.4 * P), 2 * P, fixed(10.4 * P), 192);
    adjust_stroke(&dev, &c, &pis, false, false, 0);
    line_piece d = axis_piece(25 * P, fixed(11.9 * P), 2 * P, fixed(11.9 * P), 192);
    adjust_stroke(&dev, &d, &pis, false, false, 0);
    EXPECT_NEAR(d.start.p.y - std::abs(d.width.y), c.start.p.y + std::abs(c.width.y), 1);
    // Without stroke adjustment nothing is remembered: the second line is
    // snapped by itself, to 12, leaving half a pixel between the edges.
    pis.stroke_adjust = 0;
    line_piece e = axis_piece(2 * P, fixed(10.4 * P), 25 * P, fixed(10.4 * P), 192);
    adjust_stroke(&dev, &e, &pis, false, false, 0);
    line_piece f = axis_piece(2 * P, fixed(11.9 * P), 25 * P, fixed(11.9 * P), 192);
    adjust_stroke(&dev, &f, &pis, false, false, 0);
    EXPECT_EQ(f.start.p.y, 12 * P);
    EXPECT_EQ(std::abs(f.width.y), 192);
}

}  // namespace
}  // namespace corvane
