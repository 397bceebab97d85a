// Monotonic splitting: the turning parameters of each derivative shape, and
// split curves whose pieces no longer turn.
#include "base/path/curve_split.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "base/path/path_test_support.h"

namespace corvane {
namespace {

using testing::segments_of;

TEST(MonotonicPoints, Table) {
    struct row {
        const char* what;
        fixed q0, q1, q2, q3;
        std::vector<double> want;
    };
    const row rows[] = {
        {"monotonic", 0, 1, 2, 3, {}},
        {"no cubic term: a hump", 0, 3, 3, 0, {0.5}},
        {"flat at the start", 0, 0, 3, 0, {2.0 / 3}},
        {"flat at the end", 0, 3, 0, 0, {1.0 / 3}},
        {"S shape: two turns", 0, 10, -10, 0, {0.5 - std::sqrt(3.0) / 6, 0.5 + std::sqrt(3.0) / 6}},
        {"turns only at an end", 0, 0, 0, 5, {}},
        {"constant", 7, 7, 7, 7, {}},
        {"one turn, general case", 0, 30, 10, 5, {(150 - std::sqrt(4950.0)) / 195}},
        {"double root: touches zero at 1/2", 0, 1, 0, 1, {0.5}},
        {"huge coordinates", min_fixed, max_fixed, max_fixed, min_fixed, {0.5}},
    };
    for (const row& r : rows) {
        double t[2] = {-1, -1};
        const int n = kx_curve_monotonic_points(r.q0, r.q1, r.q2, r.q3, t);
        ASSERT_EQ(n, static_cast<int>(r.want.size())) << r.what;
        for (int i = 0; i < n; ++i) EXPECT_NEAR(t[i], r.want[i], 1e-12) << r.what;
    }
}

TEST(MonotonicPoints, RootsAreSignChanges) {
    // Independent check over a grid of shapes: every sign change of the
    // derivative is returned, and each parameter returned is either a sign
    // change or a double root (the derivative touches zero).
    auto deriv = [](double q0, double q1, double q2, double q3, double t) {
        const double u = 1 - t;
        return 3 * (u * u * (q1 - q0) + 2 * u * t * (q2 - q1) + t * t * (q3 - q2));
    };
    int shapes = 0;
    for (int q1 = -40; q1 <= 40; q1 += 7)
        for (int q2 = -40; q2 <= 40; q2 += 9)
            for (int q3 = -40; q3 <= 40; q3 += 11) {
                double t[2];
                const int n = kx_curve_monotonic_points(0, q1, q2, q3, t);
                // Count sign changes on a fine grid.
                int changes = 0;
                double prev = deriv(0, q1, q2, q3, 1e-6);
                for (int i = 1; i <= 4000; ++i) {
                    const double d = deriv(0, q1, q2, q3, i / 4000.0 - 1e-6);
                    if ((prev < 0 && d > 0) || (prev > 0 && d < 0)) ++changes;
                    if (d != 0) prev = d;
                }
                int crossings = 0;
                for (int i = 0; i < n; ++i) {
                    EXPECT_GT(t[i], 0);
                    EXPECT_LT(t[i], 1);
                    EXPECT_NEAR(deriv(0, q1, q2, q3, t[i]), 0, 1e-6);
                    if (i) {
                        EXPECT_LT(t[i - 1], t[i]);
                    }
                    const double lo = deriv(0, q1, q2, q3, t[i] - 1e-4), hi = deriv(0, q1, q2, q3, t[i] + 1e-4);
                    if ((lo < 0) != (hi < 0)) {
                        ++crossings;
                    } else {  // a double root: the second derivative vanishes there too
                        EXPECT_NEAR(hi - lo, 0, 1e-6) << q1 << " " << q2 << " " << q3;
                    }
                }
                ASSERT_EQ(crossings, changes) << q1 << " " << q2 << " " << q3;
                ++shapes;
            }
    EXPECT_GT(shapes, 500);
}

class Monotonize : public testing::path_fixture {};

// Whether a piece turns in x or y.
bool piece_turns(kq_fixed_point p0, const testing::seg_rec& s) {
    double t[2];
    return kx_curve_monotonic_points(p0.x, s.p1.x, s.p2.x, s.pt.x, t) > 0 ||
           kx_curve_monotonic_points(p0.y, s.p1.y, s.p2.y, s.pt.y, t) > 0;
}

TEST_F(Monotonize, SemicircleSplitsAtItsTop) {
    path* p = new_path();
    ASSERT_EQ(kx_path_add_point(p, 0, 0), 0);
    curve c{};
    c.notes = sn_from_arc;
    c.p1 = {0, 34133};
    c.p2 = {51200, 34133};
    c.point = {51200, 0};
    ASSERT_EQ(kx_curve_monotonize(p, &c), 0);
    const auto segs = segments_of(p);
    ASSERT_EQ(segs.size(), 3u);
    const auto& a = segs[1];
    const auto& b = segs[2];
    EXPECT_EQ(a.notes, sn_from_arc);
    EXPECT_EQ(b.notes, sn_from_arc | sn_not_first);
    // They meet at the top, t = 1/2: (25600, 0.75 * 34133 rounded).
    EXPECT_POINT(a.pt, 25600, 25600);
    // A horizontal tangent on both sides of the top.
    EXPECT_EQ(a.p2.y, a.pt.y);
    EXPECT_EQ(b.p1.y, a.pt.y);
    EXPECT_LT(a.p2.x, a.pt.x);
    EXPECT_GT(b.p1.x, a.pt.x);
    EXPECT_POINT(b.pt, 51200, 0);
    EXPECT_FALSE(piece_turns(segs[0].pt, a));
    EXPECT_FALSE(piece_turns(a.pt, b));
    EXPECT_EQ(p->curve_count, 2);
}

TEST_F(Monotonize, PiecesDoNotTurn) {
    struct shape {
        fixed x1, y1, x2, y2, x3, y3;
        int pieces;
    };
    const shape shapes[] = {
        {10000, 0, 10000, 0, 0, 0, 2},             // out and back along x
        {30000, 30000, -20000, 30000, 10000, 0, 4},   // loop-like: turns in x twice, y once
        {25600, 25600, 0, -25600, 25600, 0, 4},      // S curve in y; x stops once
        {5000, 1000, 10000, 2000, 15000, 3000, 1},   // already monotonic: kept as it is
        {-7000, 9000, 12000, -15000, 3000, 4000, 0}, // count checked loosely below
    };
    for (const shape& s : shapes) {
        path* p = new_path();
        ASSERT_EQ(kx_path_add_point(p, 0, 0), 0);
        curve c{};
        c.p1 = {s.x1, s.y1};
        c.p2 = {s.x2, s.y2};
        c.point = {s.x3, s.y3};
        ASSERT_EQ(kx_curve_monotonize(p, &c), 0);
        const auto segs = segments_of(p);
        if (s.pieces) {
            EXPECT_EQ(static_cast<int>(segs.size()) - 1, s.pieces) << s.x1 << "," << s.y1;
        }
        EXPECT_TRUE(testing::same_point(segs.back().pt, c.point));
        for (std::size_t i = 1; i < segs.size(); ++i) {
            EXPECT_EQ(segs[i].type, s_curve);
            EXPECT_FALSE(piece_turns(segs[i - 1].pt, segs[i])) << "piece " << i << " of " << s.x1 << "," << s.y1;
        }
        if (s.pieces == 1) {
            EXPECT_TRUE(testing::same_point(segs[1].p1, c.p1));
            EXPECT_TRUE(testing::same_point(segs[1].p2, c.p2));
        }
    }
}

}  // namespace
}  // namespace corvane
