// Curve flattening: sample counts, the exactness of the forward-difference
// walk in both directions (checked against an exact rational oracle), the
// halving of curves the iterator refuses, and the flattening copy.
#include "base/path/flatten.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "base/core/errors.h"
#include "base/memory/heap.h"
#include "base/path/curve_split.h"
#include "base/path/path_enum.h"
#include "base/path/path_test_support.h"
#include "base/state/imager_state.h"

namespace corvane {
namespace {

using testing::rec_close;
using testing::rec_curve;
using testing::rec_dash;
using testing::rec_line;
using testing::rec_start;
using testing::segments_of;
using testing::seg_rec;

curve make_curve(fixed x1, fixed y1, fixed x2, fixed y2, fixed x3, fixed y3, segment_notes notes = 0) {
    curve c{};
    c.type = s_curve;
    c.notes = notes;
    c.p1 = {x1, y1};
    c.p2 = {x2, y2};
    c.point = {x3, y3};
    return c;
}

// ---- sample counts -----------------------------------------------------------------

TEST(CurveSamples, Table) {
    struct row {
        const char* what;
        fixed x0, y0;
        curve c;
        fixed flat;
        int k;
    };
    // A bump of height 512 in y (control polygon second differences 512, none
    // in x) over a chord of length L along x: d = 512.  At flatness 128,
    // ceil(0.75 * 512 / 128) = 3 gives k = 1; at half that, 6 gives k = 2.
    auto bump = [](fixed len) { return make_curve(len / 3, 512, 2 * len / 3, 512, len, 0); };
    const row rows[] = {
        {"control points on the chord", 0, 0, make_curve(1000, 1000, 2000, 2000, 3000, 3000), 64, 0},
        {"short curve: half the flatness", 0, 0, bump(2048), 128, 2},
        {"just under 16 pixels", 0, 0, bump(4095), 128, 2},
        {"16 pixels in x: full flatness", 0, 0, bump(4096), 128, 1},
        {"16 pixels in y only", 0, 0, make_curve(512, 1365, 512, 2730, 0, 4096), 128, 1},
        {"just under 16 pixels in y", 0, 0, make_curve(512, 1365, 512, 2730, 0, 4095), 128, 2},
        {"flatness 0, 1000 pixels", 0, 0, make_curve(0, 0, 0, 0, 256000, 0), 0, 11},
        {"flatness 0, one pixel", 0, 0, make_curve(0, 0, 0, 0, 256, 0), 0, 1},
        {"flatness 0, 32768 pixels", 0, 0, make_curve(0, 0, 0, 0, 256 << 15, 0), 0, 16},
        {"flatness 0, past 32768 pixels: no more lines", 0, 0, make_curve(0, 0, 0, 0, (256 << 15) + 1, 0), 0, 16},
        {"flatness 0, across the fixed range", min_fixed + 1, 0, make_curve(0, 0, 0, 0, max_fixed, 0), 0, 16},
        {"flatness 1 halves to 0 on a short curve", 0, 0, make_curve(0, 0, 0, 0, 1024, 0), 1, 3},
        {"large deviation", 0, 0, make_curve(0, 1 << 20, 1 << 20, 1 << 20, 1 << 20, 0), 64, 8},
        // d = 4096 + h: ceil(0.75 d / 64) reaches 4^10 exactly, then one more
        // (counted up to 2^10 steps, divided beyond).
        {"2^10 steps at most", 0, 0, make_curve(0, 89478485 - 4096, 4096, 89478485 - 4096, 4096, 0), 64, 10},
        {"just past 2^10 steps", 0, 0, make_curve(0, 89478486 - 4096, 4096, 89478486 - 4096, 4096, 0), 64, 11},
    };
    for (const row& r : rows) EXPECT_EQ(kx_curve_log2_samples(r.x0, r.y0, &r.c, r.flat), r.k) << r.what;
}

TEST(CurveSamples, CoefficientRange) {
    fixed ax, bx, cx, ay, by, cy;
    // With the first three points at 0 the cubic coefficient is the end point.
    EXPECT_TRUE(curve_coeffs_ranged(0, 0, 0, 357913940, 0, 0, 0, 0, &ax, &bx, &cx, &ay, &by, &cy, 10));
    EXPECT_EQ(ax, 357913940);
    EXPECT_FALSE(curve_coeffs_ranged(0, 0, 0, 357913941, 0, 0, 0, 0, &ax, &bx, &cx, &ay, &by, &cy, 10));
    EXPECT_FALSE(curve_coeffs_ranged(0, 0, 0, 0, 0, 0, 0, -357913941, &ax, &bx, &cx, &ay, &by, &cy, 0));
    EXPECT_FALSE(curve_coeffs_ranged(0, 1, 2, 3, 0, 1, 2, 3, &ax, &bx, &cx, &ay, &by, &cy, 11));
    // Extreme control points overflow 32 bits in the products; still refused.
    EXPECT_FALSE(curve_coeffs_ranged(min_fixed, max_fixed, min_fixed, max_fixed, 0, 0, 0, 0, &ax, &bx, &cx, &ay,
                                     &by, &cy, 2));
    EXPECT_TRUE(curve_coeffs_ranged(10, 20, 40, 70, 5, 5, 5, 5, &ax, &bx, &cx, &ay, &by, &cy, 3));
    EXPECT_EQ(cx, 30);
    EXPECT_EQ(bx, 30);
    EXPECT_EQ(ax, 0);
    EXPECT_EQ(cy, 0);
}

// ---- the iterator ---------------------------------------------------------------------

// floor of the curve's coordinate at t = i / 2^k, exactly.
fixed exact_floor(fixed q0, fixed a, fixed b, fixed c, int k, std::int64_t i) {
    const __int128 n = __int128{1} << k;
    const __int128 num = __int128{q0} * n * n * n + __int128{a} * i * i * i + __int128{b} * i * i * n +
                         __int128{c} * i * n * n;
    const __int128 den = n * n * n;
    __int128 q = num / den;
    if (num % den != 0 && num < 0) --q;
    return static_cast<fixed>(q);
}

struct walk_case {
    fixed x0, y0;
    curve c;
    int k;
};

// Walks forward, checking each point against the oracle, then all the way
// back, checking that the points retrace the forward walk.
void check_walk(const walk_case& w) {
    kx_flattened_iterator it;
    ASSERT_TRUE(kx_flattened_iterator__init(&it, w.x0, w.y0, &w.c, w.k));
    const std::uint32_t n = 1u << w.k;
    std::vector<kq_fixed_point> pts{{w.x0, w.y0}};
    for (std::uint32_t i = 1; i <= n; ++i) {
        const int code = kx_flattened_iterator__next(&it);
        ASSERT_EQ(code, i < n ? 1 : 0) << "step " << i;
        EXPECT_TRUE(testing::same_point(it.prev_point, pts.back()));
        if (i == n) {
            EXPECT_POINT(it.point, w.c.point.x, w.c.point.y);
        } else if (w.k >= 2) {
            ASSERT_EQ(it.point.x, exact_floor(w.x0, it.ax, it.bx, it.cx, w.k, i)) << "k " << w.k << " step " << i;
            ASSERT_EQ(it.point.y, exact_floor(w.y0, it.ay, it.by, it.cy, w.k, i)) << "k " << w.k << " step " << i;
        } else {
            // The midpoint of a two-piece walk, within rounding of the curve.
            const double xm = w.x0 + it.cx / 2.0 + it.bx / 4.0 + it.ax / 8.0;
            const double ym = w.y0 + it.cy / 2.0 + it.by / 4.0 + it.ay / 8.0;
            EXPECT_NEAR(it.point.x, xm, 2.0);
            EXPECT_NEAR(it.point.y, ym, 2.0);
        }
        pts.push_back(it.point);
    }
    EXPECT_EQ(kx_flattened_iterator__next(&it), kq_error_unregistered);
    // Back: each step holds the piece before the one held.
    for (std::uint32_t j = 1; j < n; ++j) {
        const int code = kx_flattened_iterator__prev(&it);
        ASSERT_EQ(code, j < n - 1 ? 1 : 0) << "back step " << j;
        EXPECT_TRUE(testing::same_point(it.point, pts[n - j])) << "back step " << j;
        EXPECT_TRUE(testing::same_point(it.prev_point, pts[n - j - 1])) << "back step " << j;
    }
    EXPECT_POINT(it.prev_point, w.x0, w.y0);
    EXPECT_EQ(kx_flattened_iterator__prev(&it), kq_error_unregistered);
}

TEST(FlattenedIterator, WalksAreExactBothWays) {
    std::mt19937 rng(12345);
    int walked = 0;
    for (int round = 0; round < 400; ++round) {
        // Spans from a few pixels up to near the coefficient limit.
        const int bits = 8 + static_cast<int>(rng() % 19);
        std::uniform_int_distribution<fixed> coord(-(1 << bits), 1 << bits);
        walk_case w{coord(rng), coord(rng),
                    make_curve(coord(rng), coord(rng), coord(rng), coord(rng), coord(rng), coord(rng)),
                    static_cast<int>(rng() % 11)};
        kx_flattened_iterator probe;
        if (!kx_flattened_iterator__init(&probe, w.x0, w.y0, &w.c, w.k)) continue;
        SCOPED_TRACE(::testing::Message() << "round " << round);
        check_walk(w);
        if (::testing::Test::HasFatalFailure()) return;
        ++walked;
    }
    EXPECT_GT(walked, 300);   // the range filter left most cases in
}

// The fill walks a downward curve from its end by walking the reversed
// curve forward: the points must be those of the forward walk, exactly, in
// the opposite order (k = 1 included, whose midpoint is not a difference
// walk).
TEST(FlattenedIterator, ReversedCurveRetracesTheWalk) {
    std::mt19937 rng(777);
    int walked = 0;
    for (int round = 0; round < 400; ++round) {
        const int bits = 6 + static_cast<int>(rng() % 20);
        std::uniform_int_distribution<fixed> coord(-(1 << bits), 1 << bits);
        const fixed x0 = coord(rng), y0 = coord(rng);
        const curve c = make_curve(coord(rng), coord(rng), coord(rng), coord(rng), coord(rng), coord(rng));
        const int k = static_cast<int>(rng() % 11);
        kx_flattened_iterator fwd, rev;
        if (!kx_flattened_iterator__init(&fwd, x0, y0, &c, k)) continue;
        if (!kx_flattened_iterator__init_points(&rev, c.point.x, c.point.y, c.p2.x, c.p2.y, c.p1.x,
                                                c.p1.y, x0, y0, k))
            continue;
        std::vector<kq_fixed_point> ahead{{x0, y0}}, back{c.point};
        while (kx_flattened_iterator__next(&fwd) > 0) ahead.push_back(fwd.point);
        ahead.push_back(fwd.point);
        while (kx_flattened_iterator__next(&rev) > 0) back.push_back(rev.point);
        back.push_back(rev.point);
        ASSERT_EQ(ahead.size(), (std::size_t{1} << k) + 1) << "round " << round;
        ASSERT_EQ(back.size(), ahead.size()) << "round " << round;
        for (std::size_t i = 0; i < ahead.size(); ++i)
            ASSERT_TRUE(testing::same_point(ahead[i], back[back.size() - 1 - i]))
                << "round " << round << " k " << k << " point " << i;
        ++walked;
    }
    EXPECT_GT(walked, 300);
}

TEST(FlattenedIterator, NearTheCoefficientLimit) {
    // ax at the limit, steps of the full 1024.
    check_walk({0, 0, make_curve(0, 0, 0, 0, kx_curve_coeff_limit, -kx_curve_coeff_limit), 10});
    check_walk({-1000, 7, make_curve(119303646, 0, 238608192, 1, 0, 5), 10});
}

TEST(FlattenedIterator, TurnsRoundMidWalk) {
    const walk_case w{100, -50, make_curve(30000, 90000, -20000, 70000, 60000, 0), 5};
    for (std::uint32_t stop = 1; stop < 32; ++stop) {
        kx_flattened_iterator it;
        ASSERT_TRUE(kx_flattened_iterator__init(&it, w.x0, w.y0, &w.c, w.k));
        std::vector<kq_fixed_point> pts{{w.x0, w.y0}};
        for (std::uint32_t i = 0; i < stop; ++i) {
            ASSERT_EQ(kx_flattened_iterator__next(&it), 1);
            pts.push_back(it.point);
        }
        kx_flattened_iterator__switch_to_backscan(&it, true);
        // The points returned are untouched; walking back retraces them.
        EXPECT_TRUE(testing::same_point(it.point, pts[stop]));
        for (std::uint32_t j = stop - 1; j >= 1; --j) {
            ASSERT_EQ(kx_flattened_iterator__prev(&it), j > 1 ? 1 : 0) << "stop " << stop << " j " << j;
            EXPECT_TRUE(testing::same_point(it.point, pts[j]));
            EXPECT_TRUE(testing::same_point(it.prev_point, pts[j - 1]));
        }
        EXPECT_EQ(kx_flattened_iterator__prev(&it), kq_error_unregistered) << "stop " << stop;
    }
}

TEST(FlattenedIterator, EdgesOfTheWalk) {
    const curve c = make_curve(256, 512, 512, 512, 768, 0);
    kx_flattened_iterator it;
    // Nothing stepped yet: nothing to step back over.
    ASSERT_TRUE(kx_flattened_iterator__init(&it, 0, 0, &c, 3));
    EXPECT_EQ(kx_flattened_iterator__prev(&it), kq_error_unregistered);
    // One piece: the end at once, and no way back.
    ASSERT_TRUE(kx_flattened_iterator__init(&it, 0, 0, &c, 0));
    EXPECT_EQ(kx_flattened_iterator__next(&it), 0);
    EXPECT_POINT(it.point, 768, 0);
    EXPECT_EQ(kx_flattened_iterator__prev(&it), kq_error_unregistered);
    // Two pieces: the midpoint comes from the power form.
    check_walk({0, 0, c, 1});
    // k = -1 tests the range only; the iterator cannot be stepped.
    ASSERT_TRUE(kx_flattened_iterator__init(&it, 0, 0, &c, -1));
    EXPECT_EQ(kx_flattened_iterator__next(&it), kq_error_unregistered);
    // Refusals.
    EXPECT_FALSE(kx_flattened_iterator__init(&it, 0, 0, &c, 11));
    const curve wide = make_curve(1 << 30, 0, -(1 << 30), 0, 0, 0);
    EXPECT_FALSE(kx_flattened_iterator__init(&it, 0, 0, &wide, 2));
}

TEST(FlattenedIterator, Lines) {
    kx_flattened_iterator it;
    ASSERT_TRUE(kx_flattened_iterator__init_line(&it, 10, 20, 3000, -4000));
    EXPECT_EQ(it.is_curve, 0);
    EXPECT_EQ(kx_flattened_iterator__next(&it), 0);
    EXPECT_POINT(it.point, 3000, -4000);
    EXPECT_EQ(kx_flattened_iterator__next(&it), kq_error_unregistered);

    // A line whose x step overflows 32 bits goes in four steps, each of which
    // fits, and lands exactly on the end both ways.
    const fixed x0 = min_fixed + 5, x1 = max_fixed - 3;
    ASSERT_TRUE(kx_flattened_iterator__init_line(&it, x0, 100, x1, 901));
    EXPECT_EQ(it.k, 2);
    std::vector<kq_fixed_point> pts{{x0, 100}};
    for (int i = 1; i <= 4; ++i) {
        ASSERT_EQ(kx_flattened_iterator__next(&it), i < 4 ? 1 : 0);
        EXPECT_FALSE(kx_check_fixed_diff_overflow(it.point.x, it.prev_point.x)) << "step " << i;
        EXPECT_GT(it.point.x, it.prev_point.x);
        pts.push_back(it.point);
    }
    EXPECT_POINT(it.point, x1, 901);
    for (int j = 1; j <= 3; ++j) {
        ASSERT_EQ(kx_flattened_iterator__prev(&it), j < 3 ? 1 : 0);
        EXPECT_TRUE(testing::same_point(it.prev_point, pts[3 - j]));
    }
}

// ---- subdivision --------------------------------------------------------------------

class Subdivide : public testing::path_fixture {};

// Point of the curve at t, in doubles.
kq_point bezier_at(kq_fixed_point p0, const curve& c, double t) {
    const double u = 1 - t;
    const double b0 = u * u * u, b1 = 3 * u * u * t, b2 = 3 * u * t * t, b3 = t * t * t;
    return {b0 * p0.x + b1 * c.p1.x + b2 * c.p2.x + b3 * c.point.x,
            b0 * p0.y + b1 * c.p1.y + b2 * c.p2.y + b3 * c.point.y};
}

TEST_F(Subdivide, LinesInBatchesWithNotes) {
    path* p = new_path();
    ASSERT_EQ(kx_path_add_point(p, 1000, 2000), 0);
    const curve c = make_curve(30000, 90000, 80000, -20000, 120000, 5000, sn_from_arc);
    ASSERT_EQ(kx_subdivide_curve(p, 7, &c, sn_from_arc), 0);
    const auto segs = segments_of(p);
    ASSERT_EQ(segs.size(), 1u + 128u);   // more than two batches of 48
    EXPECT_EQ(segs[1].notes, sn_from_arc);
    for (std::size_t i = 2; i < segs.size(); ++i) ASSERT_EQ(segs[i].notes, sn_from_arc | sn_not_first) << i;
    EXPECT_TRUE(testing::same_point(segs.back().pt, c.point));
    for (std::size_t i = 1; i < segs.size(); ++i) {
        const kq_point b = bezier_at({1000, 2000}, c, i / 128.0);
        ASSERT_NEAR(segs[i].pt.x, b.x, 1.0) << i;
        ASSERT_NEAR(segs[i].pt.y, b.y, 1.0) << i;
    }
}

TEST_F(Subdivide, RefusedCurvesAreHalved) {
    // Control points far out: 3 (y1 - y0) is 1.6e9, several times the
    // iterator's limit, so the curve is halved until the halves fit.
    path* p = new_path();
    ASSERT_EQ(kx_path_add_point(p, 0, 0), 0);
    const curve c = make_curve(0, 1 << 29, 1 << 29, 1 << 29, 1 << 29, 0);
    kx_flattened_iterator it;
    ASSERT_FALSE(kx_flattened_iterator__init(&it, 0, 0, &c, 5));
    ASSERT_EQ(kx_subdivide_curve(p, 5, &c, sn_none), 0);
    const auto segs = segments_of(p);
    ASSERT_EQ(segs.size(), 1u + 32u);   // each halving halves the steps of each half
    EXPECT_EQ(segs[1].notes, sn_none);
    for (std::size_t i = 2; i < segs.size(); ++i) EXPECT_EQ(segs[i].notes, sn_not_first) << i;
    EXPECT_TRUE(testing::same_point(segs.back().pt, c.point));
    // The second half starts at the curve's midpoint (rounded halving).
    const kq_point mid = bezier_at({0, 0}, c, 0.5);
    EXPECT_NEAR(segs[16].pt.x, mid.x, 2.0);
    EXPECT_NEAR(segs[16].pt.y, mid.y, 2.0);
    for (std::size_t i = 1; i < segs.size(); ++i) {
        const kq_point b = bezier_at({0, 0}, c, i / 32.0);
        EXPECT_NEAR(segs[i].pt.x, b.x, 8.0) << i;
        EXPECT_NEAR(segs[i].pt.y, b.y, 8.0) << i;
    }
}

TEST_F(Subdivide, FlatHugeCurveStaysLines) {
    // A straight curve (k = 0) whose coefficients do not fit: the halves are
    // still flattened, one line each, never stored as curves.
    path* p = new_path();
    ASSERT_EQ(kx_path_add_point(p, -(1 << 30), 0), 0);
    const curve c = make_curve(-(1 << 29), 0, 1 << 29, 0, 1 << 30, 0);
    ASSERT_EQ(kx_subdivide_curve(p, 0, &c, sn_none), 0);
    const auto segs = segments_of(p);
    ASSERT_GT(segs.size(), 2u);
    for (std::size_t i = 1; i < segs.size(); ++i) {
        EXPECT_EQ(segs[i].type, s_line);
        EXPECT_EQ(segs[i].pt.y, 0);
        EXPECT_GT(segs[i].pt.x, segs[i - 1].pt.x);
    }
    EXPECT_EQ(p->curve_count, 0);
    EXPECT_TRUE(testing::same_point(segs.back().pt, c.point));
}

TEST_F(Subdivide, KeptCurvesAreHalvedUntilTheyFit) {
    path* p = new_path();
    ASSERT_EQ(kx_path_add_point(p, 0, 0), 0);
    const curve c = make_curve(0, 1 << 29, 1 << 29, 1 << 29, 1 << 29, 0, sn_from_arc);
    ASSERT_EQ(kx_subdivide_curve(p, -1, &c, sn_from_arc), 0);
    const auto segs = segments_of(p);
    ASSERT_GT(segs.size(), 2u);
    kq_fixed_point prev = segs[0].pt;
    for (std::size_t i = 1; i < segs.size(); ++i) {
        ASSERT_EQ(segs[i].type, s_curve);
        EXPECT_EQ(segs[i].notes, i == 1 ? sn_from_arc : (sn_from_arc | sn_not_first));
        fixed ax, bx, cx, ay, by, cy;
        EXPECT_TRUE(curve_coeffs_ranged(prev.x, segs[i].p1.x, segs[i].p2.x, segs[i].pt.x, prev.y, segs[i].p1.y,
                                        segs[i].p2.y, segs[i].pt.y, &ax, &bx, &cx, &ay, &by, &cy, -1));
        prev = segs[i].pt;
    }
    EXPECT_TRUE(testing::same_point(prev, c.point));
}

// The walk gives the lines the subdivision appends, notes and all, one at a
// time: curves the iterator takes at once, in batches, refused for their
// step count or for their coefficients (at k = 0 too), and huge ones.
TEST_F(Subdivide, LineWalkGivesTheSubdivisionsLines) {
    const struct {
        const char* what;
        kq_fixed_point p0;
        curve c;
        int k;
    } rows[] = {
        {"one line", {0, 0}, make_curve(100, 300, 200, 300, 300, 0, sn_from_arc), 0},
        {"batches", {1000, 2000}, make_curve(30000, 90000, 80000, -20000, 120000, 5000, sn_from_arc), 7},
        {"coefficients too large", {0, 0}, make_curve(0, 1 << 29, 1 << 29, 1 << 29, 1 << 29, 0), 5},
        {"too large at one line", {-(1 << 30), 0}, make_curve(-(1 << 29), 0, 1 << 29, 0, 1 << 30, 0), 0},
        {"too many steps", {-4200000, 5000}, make_curve(-1000000, 30000, 1000000, -30000, 4200000, 12800), 16},
        {"closing on itself", {500, 500}, make_curve(90000, 500, 90000, 90000, 500, 500, sn_not_first), 12},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        path* p = new_path();
        ASSERT_EQ(kx_path_add_point(p, r.p0.x, r.p0.y), 0);
        ASSERT_EQ(kx_subdivide_curve(p, r.k, &r.c, r.c.notes), 0);
        std::vector<seg_rec> want = segments_of(p);
        want.erase(want.begin());
        ASSERT_GT(want.size(), 0u);
        kx_curve_line_walk w;
        kx_curve_line_walk_init(&w, r.p0, &r.c, r.k, r.c.notes);
        std::vector<seg_rec> got;
        kq_fixed_point pt;
        segment_notes n;
        int code;
        while ((code = kx_curve_line_walk_next(&w, &pt, &n)) > 0) {
            got.push_back(rec_line(pt.x, pt.y, n));
            ASSERT_EQ(kx_curve_line_walk_more(&w), got.size() < want.size());
        }
        EXPECT_EQ(code, 0);
        EXPECT_EQ(got, want);
    }
}

// ---- the flattening copy -----------------------------------------------------------------

class CopyReducing : public testing::path_fixture {};

TEST_F(CopyReducing, KeepsCurvesAtLargestFlatness) {
    path* from = new_path();
    ASSERT_EQ(kx_path_add_point(from, 0, 0), 0);
    ASSERT_EQ(kx_path_add_line_notes(from, 2560, 0, sn_not_first), 0);
    ASSERT_EQ(kx_path_add_curve_notes(from, 3000, 1000, 4000, 1000, 5120, 0, sn_from_arc), 0);
    ASSERT_EQ(kx_path_add_dash_notes(from, 6000, 0, 256, 0, sn_dash_head), 0);
    ASSERT_EQ(kx_path_close_subpath_notes(from, sn_dash_tail), 0);
    ASSERT_EQ(kx_path_add_point(from, 77, 88), 0);   // trailing moveto
    from->bbox = {{-1, -1}, {10000, 10000}};
    from->bbox_set = 1;

    path* to = new_path();
    ASSERT_EQ(kx_path_copy_reducing(from, to, max_fixed, nullptr, 0), 0);
    const std::vector<seg_rec> want = {
        rec_start(0, 0),
        rec_line(2560, 0, sn_not_first),
        rec_curve(3000, 1000, 4000, 1000, 5120, 0, sn_from_arc),
        rec_dash(6000, 0, 256, 0, sn_dash_head),
        rec_close(0, 0, 0),   // the close loses its notes
    };
    EXPECT_EQ(segments_of(to), want);
    EXPECT_EQ(to->state_flags, psf_last_moveto);
    EXPECT_POINT(to->position, 77, 88);
    EXPECT_EQ(to->bbox_set, 1);
    EXPECT_EQ(to->bbox.q.x, 10000);
}

TEST_F(CopyReducing, FlattensAtTheSampleCount) {
    path* from = new_path();
    ASSERT_EQ(kx_path_add_point(from, 0, 0), 0);
    const curve c = make_curve(0, 25600, 25600, 25600, 25600, 0, sn_from_arc);
    ASSERT_EQ(kx_path_add_curve_notes(from, 0, 25600, 25600, 25600, 25600, 0, sn_from_arc), 0);
    const fixed flat = 128;
    const int k = kx_curve_log2_samples(0, 0, &c, flat);
    ASSERT_GE(k, 3);
    path* to = new_path();
    ASSERT_EQ(kx_path_copy_reducing(from, to, flat, nullptr, 0), 0);
    const auto segs = segments_of(to);
    ASSERT_EQ(segs.size(), 1u + (1u << k));
    EXPECT_EQ(to->curve_count, 0);
    EXPECT_EQ(segs[1].notes, sn_from_arc);
    EXPECT_EQ(segs[2].notes, sn_from_arc | sn_not_first);
    EXPECT_TRUE(testing::same_point(segs.back().pt, c.point));
}

TEST_F(CopyReducing, WideStrokesFlattenFiner) {
    path* from = new_path();
    ASSERT_EQ(kx_path_add_point(from, 0, 0), 0);
    ASSERT_EQ(kx_path_add_curve(from, 0, 25600, 25600, 25600, 25600, 0), 0);
    kq_imager_state pis = kx_imager_state_template();
    pis.line_params.half_width = 150;   // 300 pixels wide against a 100-pixel curve

    path* plain = new_path();
    path* wide = new_path();
    ASSERT_EQ(kx_path_copy_reducing(from, plain, 128, &pis, 0), 0);
    ASSERT_EQ(kx_path_copy_reducing(from, wide, 128, &pis, pco_small_curves), 0);
    // ex = ey = 2 * 150 * 256, three times the extents: a quarter of the
    // flatness, one more quartering of the deviation: k + 1 (twice the lines).
    EXPECT_EQ(segments_of(wide).size() - 1, 2 * (segments_of(plain).size() - 1));

    // A curve that is a single point needs one line whatever the width.
    path* dot = new_path();
    ASSERT_EQ(kx_path_add_point(dot, 500, 500), 0);
    ASSERT_EQ(kx_path_add_curve(dot, 500, 500, 500, 500, 500, 500), 0);
    path* out = new_path();
    ASSERT_EQ(kx_path_copy_reducing(dot, out, 128, &pis, pco_small_curves), 0);
    EXPECT_EQ(segments_of(out).size(), 2u);
}

TEST_F(CopyReducing, AccurateEndsFollowTheTangents) {
    struct tcase {
        fixed x1, y1, x2, y2, x3, y3;
    };
    const tcase cases[] = {
        {0, 25600, 25600, 25600, 25600, 0},       // vertical tangents at both ends
        {10000, 20000, 30000, 2000, 40000, 0},    // oblique tangents
        {0, 0, 30000, 20000, 40000, 0},           // p1 on p0: the start aims at p2
    };
    for (const tcase& t : cases) {
        path* from = new_path();
        ASSERT_EQ(kx_path_add_point(from, 0, 0), 0);
        ASSERT_EQ(kx_path_add_curve(from, t.x1, t.y1, t.x2, t.y2, t.x3, t.y3), 0);
        path* to = new_path();
        ASSERT_EQ(kx_path_copy_reducing(from, to, 64, nullptr, pco_accurate), 0);
        const auto segs = segments_of(to);
        ASSERT_GE(segs.size(), 5u);
        // start, short piece along the start tangent, the flattened lines, and a
        // short piece along the end tangent ending exactly at the end point.
        EXPECT_EQ(segs[1].notes, sn_none);
        for (std::size_t i = 2; i < segs.size(); ++i) EXPECT_EQ(segs[i].notes, sn_not_first);
        EXPECT_POINT(segs.back().pt, t.x3, t.y3);
        const kq_fixed_point aim = (t.x1 == 0 && t.y1 == 0) ? kq_fixed_point{t.x2, t.y2} : kq_fixed_point{t.x1, t.y1};
        const double sx = segs[1].pt.x, sy = segs[1].pt.y;
        EXPECT_TRUE(sx != 0 || sy != 0) << "start piece moved";
        const double cross0 = (sx * aim.y - sy * aim.x) / std::hypot(aim.x, aim.y);
        EXPECT_LE(std::fabs(cross0), 1.5) << "start piece off its tangent";
        EXPECT_GT(sx * aim.x + sy * aim.y, 0);
        const seg_rec& lf = segs[segs.size() - 2];
        const double ex = lf.pt.x - t.x3, ey = lf.pt.y - t.y3;
        const double ax = t.x2 - t.x3, ay = t.y2 - t.y3;
        EXPECT_TRUE(ex != 0 || ey != 0) << "end piece moved";
        EXPECT_LE(std::fabs((ex * ay - ey * ax) / std::hypot(ax, ay)), 1.5) << "end piece off its tangent";
        EXPECT_GT(ex * ax + ey * ay, 0);
    }
}

TEST_F(CopyReducing, IntoABoxAccumulator) {
    path* from = new_path();
    ASSERT_EQ(kx_path_add_point(from, 0, 0), 0);
    ASSERT_EQ(kx_path_add_curve(from, 0, 25600, 25600, 25600, 25600, 0), 0);
    path acc;
    kx_path_init_bbox_accumulator(&acc);
    ASSERT_EQ(kx_path_copy_reducing(from, &acc, 64, nullptr, pco_accurate), 0);
    kq_fixed_rect box;
    ASSERT_EQ(kx_path_bbox(&acc, &box), 0);
    // The box of the drawn lines (the moveto does not count in an
    // accumulator): the flattened outline reaches 3/4 of the control height.
    EXPECT_EQ(box.p.y, 0);
    EXPECT_EQ(box.q.x, 25600);
    EXPECT_NEAR(box.q.y, 19200, 1);
}

TEST_F(CopyReducing, SplitsOverlongLines) {
    path* from = new_path();
    ASSERT_EQ(kx_path_add_point(from, min_fixed + 2, 0), 0);
    ASSERT_EQ(kx_path_add_line_notes(from, max_fixed - 2, 0, sn_from_arc), 0);
    ASSERT_EQ(kx_path_add_line(from, max_fixed - 2, max_fixed), 0);
    ASSERT_EQ(kx_path_add_line(from, 0, 0), 0);
    path* to = new_path();
    ASSERT_EQ(kx_path_copy_reducing(from, to, max_fixed, nullptr, 0), 0);
    const std::vector<seg_rec> want = {
        rec_start(min_fixed + 2, 0),
        rec_line(-1, 0, sn_from_arc),   // via the midpoint
        rec_line(max_fixed - 2, 0, sn_from_arc),
        rec_line(max_fixed - 2, max_fixed),
        rec_line(0, 0),
    };
    EXPECT_EQ(segments_of(to), want);
    EXPECT_FALSE(kx_path_has_long_segments(to));
    EXPECT_TRUE(kx_path_has_long_segments(from));
}

TEST_F(CopyReducing, MonotonizesWhenAsked) {
    path* from = new_path();
    ASSERT_EQ(kx_path_add_point(from, 0, 0), 0);
    ASSERT_EQ(kx_path_add_curve(from, 0, 25600, 25600, 25600, 25600, 0), 0);
    path* to = new_path();
    ASSERT_EQ(kx_path_copy_reducing(from, to, max_fixed, nullptr, pco_monotonize), 0);
    EXPECT_EQ(to->curve_count, 2);
    EXPECT_EQ(kx_path__check_curves(to, pco_monotonize, max_fixed), 1);
    EXPECT_EQ(kx_path__check_curves(from, pco_monotonize, max_fixed), 0);
}

TEST_F(CopyReducing, FailureEmptiesTheTarget) {
    path* from = new_path();
    ASSERT_EQ(kx_path_add_point(from, 0, 0), 0);
    ASSERT_EQ(kx_path_add_line(from, 100, 0), 0);
    ASSERT_EQ(kx_path_add_line(from, 100, 100), 0);
    // A segment of no known kind.
    kx_path_current_subpath(from)->last_segment->type = 9;
    path* to = new_path();
    ASSERT_EQ(kx_path_add_point(to, 5, 5), 0);
    ASSERT_EQ(kx_path_add_line(to, 6, 6), 0);
    EXPECT_EQ(kx_path_copy_reducing(from, to, max_fixed, nullptr, 0), kq_error_unregistered);
    EXPECT_TRUE(kx_path_is_null(to));
    kx_path_current_subpath(from)->last_segment->type = s_line;
}

// With a box to keep, a curve beyond one side becomes a line, but not one
// closing on itself; a long curve through the box is flattened only near it,
// and with pco_exact_last_end the last curve still ends in the lines of its
// whole flattening.
TEST_F(CopyReducing, KeepBoxTurnsCurvesBeyondASideIntoLines) {
    const kq_fixed_rect box{{0, 0}, {25600, 25600}};
    auto copy = [&](const curve& c, fixed flat, int options, bool with_box, kq_fixed_point p0 = {-256000, 1000}) {
        path* from = new_path();
        EXPECT_EQ(kx_path_add_point(from, p0.x, p0.y), 0);
        EXPECT_EQ(kx_path_add_curve(from, c.p1.x, c.p1.y, c.p2.x, c.p2.y, c.point.x, c.point.y), 0);
        path* to = new_path();
        EXPECT_EQ(kx_path_copy_reducing(from, to, flat, nullptr, options, with_box ? &box : nullptr), 0);
        return segments_of(to);
    };
    for (const int accurate : {0, int{pco_accurate}}) {
        SCOPED_TRACE(::testing::Message() << "options " << accurate);
        // Wholly left of the box: one line to its end.
        const auto left = copy(make_curve(-200000, 90000, -100000, -90000, -30000, 5000), 64, accurate, true);
        const std::vector<seg_rec> want = {rec_start(-256000, 1000), rec_line(-30000, 5000)};
        EXPECT_EQ(left, want);
        // A loop left of the box is flattened as without it.
        const curve loop = make_curve(-100000, 90000, -100000, -90000, -256000, 1000);
        EXPECT_EQ(copy(loop, 64, accurate, true), copy(loop, 64, accurate, false));
    }
    // 2^16 lines at flatness 0, crossing the box near its left edge.
    const kq_fixed_point p0{-4200000, 5000};
    const curve across = make_curve(-1000000, 30000, 1000000, -30000, 4200000, 12800);
    ASSERT_EQ(kx_curve_log2_samples(p0.x, p0.y, &across, 0), 16);
    const auto whole = copy(across, 0, 0, false, p0);
    const auto near = copy(across, 0, 0, true, p0);
    const auto exact = copy(across, 0, pco_exact_last_end, true, p0);
    ASSERT_EQ(whole.size(), 1u + (1u << 16));
    EXPECT_LT(near.size(), whole.size() / 8);
    EXPECT_LT(exact.size(), whole.size() / 4);
    // Every point inside the box is the whole flattening's.
    auto inside = [&](const std::vector<seg_rec>& v) {
        std::vector<seg_rec> out;
        for (const seg_rec& r : v)
            if (r.pt.x >= 0 && r.pt.x <= 25600 && r.pt.y >= 0 && r.pt.y <= 25600) out.push_back(r);
        return out;
    };
    EXPECT_EQ(inside(near), inside(whole));
    EXPECT_FALSE(inside(whole).empty());
    // The last lines: a single line from far outside without the flag.
    const std::size_t tail = 16;
    EXPECT_TRUE(std::equal(exact.end() - tail, exact.end(), whole.end() - tail));
    EXPECT_FALSE(std::equal(near.end() - tail, near.end(), whole.end() - tail));
    // Accurate: the halves at both ends are flattened as without the box, so
    // the moved start and end are the whole flattening's too.
    const auto whole_acc = copy(across, 0, pco_accurate, false, p0);
    const auto near_acc = copy(across, 0, pco_accurate, true, p0);
    EXPECT_LT(near_acc.size(), whole_acc.size() / 4);
    EXPECT_EQ(inside(near_acc), inside(whole_acc));
    EXPECT_FALSE(inside(whole_acc).empty());
    EXPECT_TRUE(std::equal(near_acc.begin(), near_acc.begin() + tail, whole_acc.begin()));
    EXPECT_TRUE(std::equal(near_acc.end() - tail, near_acc.end(), whole_acc.end() - tail));
}

// The lines a far curve stands for: each one walked where it lies, the rest
// of the path as it is.
std::vector<seg_rec> far_curves_walked(const std::vector<seg_rec>& segs) {
    std::vector<seg_rec> out;
    for (std::size_t i = 0; i < segs.size(); ++i) {
        const seg_rec& r = segs[i];
        if (r.type != s_curve || !(r.notes & sn_far_curve)) {
            out.push_back(r);
            continue;
        }
        const curve c = make_curve(r.p1.x, r.p1.y, r.p2.x, r.p2.y, r.pt.x, r.pt.y);
        kx_curve_line_walk w;
        kx_curve_line_walk_init(&w, segs[i - 1].pt, &c, (r.notes & sn_far_k_mask) >> sn_far_k_shift,
                                static_cast<segment_notes>(r.notes & ~(sn_far_curve | sn_far_k_mask)));
        kq_fixed_point pt;
        segment_notes n;
        while (kx_curve_line_walk_next(&w, &pt, &n) > 0) out.push_back(rec_line(pt.x, pt.y, n));
    }
    return out;
}

// For a dasher, curves and halves beyond one side of the box stay curves that
// stand for their lines: walked, they give back the whole flattening exactly
// (accurate curves keep their ends flattened, a curve closing on itself is
// flattened), while the copy holds only what lies near the box.  A second
// copy leaves them as they are.
TEST_F(CopyReducing, FarCurvesStandForTheLinesOfTheWholeFlattening) {
    const kq_fixed_rect box{{0, 0}, {25600, 25600}};
    struct step {
        bool curve;
        kq_fixed_point p1, p2, p3;   // a line goes to p1
    };
    const struct {
        const char* what;
        kq_fixed_point start;
        std::vector<step> steps;
        bool closed;
    } rows[] = {
        {"across the box, 2^16 lines", {-4200000, 5000},
         {{true, {-1000000, 30000}, {1000000, -30000}, {4200000, 12800}}}, false},
        {"wholly left, then a line in", {-256000, 1000},
         {{true, {-200000, 90000}, {-100000, -90000}, {-30000, 5000}}, {false, {12800, 12800}, {}, {}}}, false},
        {"a loop left of the box, closed", {-256000, 1000},
         {{true, {-100000, 90000}, {-100000, -90000}, {-256000, 1000}}, {false, {12800, 1000}, {}, {}}}, true},
        {"two subpaths, far below", {12800, 12800},
         {{true, {12800, 900000}, {20000, 900000}, {20000, 30000}}, {false, {-300, 300}, {}, {}}}, true},
    };
    const kq_fixed_point far_left{-256000, 1000};
    for (const auto& r : rows) {
        for (const fixed flat : {0, 64}) {
            for (const int opts : {0, int{pco_accurate}, int{pco_exact_last_end}}) {
                SCOPED_TRACE(::testing::Message() << r.what << ", flatness " << flat << ", options " << opts);
                path* from = new_path();
                ASSERT_EQ(kx_path_add_point(from, r.start.x, r.start.y), 0);
                for (const step& st : r.steps)
                    ASSERT_EQ(st.curve ? kx_path_add_curve(from, st.p1.x, st.p1.y, st.p2.x, st.p2.y, st.p3.x, st.p3.y)
                                       : kx_path_add_line(from, st.p1.x, st.p1.y),
                              0);
                if (r.closed) {
                    ASSERT_EQ(kx_path_close_subpath(from), 0);
                    ASSERT_EQ(kx_path_add_point(from, far_left.x, far_left.y), 0);
                    ASSERT_EQ(kx_path_add_curve(from, -250000, 500000, -20000, 400000, -20000, 9000), 0);
                }
                path* whole = new_path();
                path* kept = new_path();
                ASSERT_EQ(kx_path_copy_reducing(from, whole, flat, nullptr, opts), 0);
                ASSERT_EQ(kx_path_copy_reducing(from, kept, flat, nullptr, opts | pco_far_curves, &box), 0);
                const std::vector<seg_rec> w = segments_of(whole), k = segments_of(kept);
                EXPECT_EQ(far_curves_walked(k), w);
                int far = 0;
                for (const seg_rec& sr : k) far += sr.type == s_curve && (sr.notes & sn_far_curve);
                if (flat == 0 && &r == &rows[0]) {
                    EXPECT_GT(far, 0);
                }
                if (w.size() > 4096) {
                    EXPECT_LT(k.size(), w.size() / 8);
                }
                path* again = new_path();
                ASSERT_EQ(kx_path_copy_reducing(kept, again, 16, nullptr, opts), 0);
                EXPECT_EQ(segments_of(again), k);
            }
        }
    }
}

// The points of a path as a polygon reads them through the enumerator:
// moves (a trailing one too) and line ends, closes left out.
std::vector<kq_fixed_point> points_of(const path* p) {
    std::vector<kq_fixed_point> out;
    kq_path_enum e;
    if (kx_path_enum_init(&e, p) < 0) return out;
    kq_fixed_point seg[3];
    for (int t; (t = kx_path_enum_next(&e, seg)) > 0;)
        if (t == kx_pe_moveto || t == kx_pe_lineto) out.push_back(seg[0]);
    return out;
}

// The start of a copy against the whole copy: for every count, the copy cut
// short holds at least that many points (or all of them) and is the whole
// copy's segments up to where it stops.
TEST_F(CopyReducing, StartMatchesTheWholeCopy) {
    struct shape {
        const char* what;
        int lines_before;   // lines between the start and the curve
        curve c;
        bool then_close;    // a close and a second subpath after the curve
    };
    const shape shapes[] = {
        {"bump", 0, make_curve(0, 25600, 25600, 25600, 25600, 0, sn_from_arc), false},
        {"oblique after a line", 1, make_curve(10000, 20000, 30000, 2000, 40000, 0), true},
        {"p1 on the start, after two lines", 2, make_curve(0, 0, 30000, 20000, 40000, 0), false},
        {"one pixel: few lines", 0, make_curve(100, 200, 200, 200, 256, 0), true},
        {"a point", 1, make_curve(0, 0, 0, 0, 0, 0), true},
        // 2^16 lines at flatness 0: the iterator takes 2^10, so the curve is
        // halved six times over.
        {"long chord", 0, make_curve(1 << 22, 1 << 21, 3 << 22, -(1 << 21), 1 << 24, 0), false},
        // Control points too far out for the iterator's coefficients.
        {"far control points", 1, make_curve(0, 1 << 29, 1 << 22, 1 << 29, 1 << 22, 0), false},
    };
    for (const shape& sh : shapes) {
        path* from = new_path();
        ASSERT_EQ(kx_path_add_point(from, 0, 0), 0);
        for (int i = 1; i <= sh.lines_before; ++i) ASSERT_EQ(kx_path_add_line(from, -300 * i, 500 * i), 0);
        const kq_fixed_point p0 = from->position;
        // The curve is drawn from where the lines end.
        const curve& c = sh.c;
        ASSERT_EQ(kx_path_add_curve_notes(from, p0.x + c.p1.x, p0.y + c.p1.y, p0.x + c.p2.x, p0.y + c.p2.y,
                                          p0.x + c.point.x, p0.y + c.point.y, c.notes),
                  0);
        if (sh.then_close) {
            ASSERT_EQ(kx_path_close_subpath(from), 0);
            ASSERT_EQ(kx_path_add_point(from, 7000, 7000), 0);
            ASSERT_EQ(kx_path_add_line(from, 9000, 7000), 0);
            ASSERT_EQ(kx_path_add_line(from, 9000, 9000), 0);
        }
        for (const fixed flat : {0, 1, 64}) {
            for (const int options : {0, int{pco_accurate}}) {
                path* whole = new_path();
                ASSERT_EQ(kx_path_copy_reducing(from, whole, flat, nullptr, options), 0);
                const auto all = segments_of(whole);
                const auto want = points_of(whole);
                const std::size_t total = want.size();
                for (int n = 1; n <= 7; ++n) {
                    SCOPED_TRACE(::testing::Message() << sh.what << ", flatness " << flat << ", options "
                                                      << options << ", " << n << " points");
                    path* start = new_path();
                    ASSERT_EQ(kx_path_copy_reducing_start(from, start, flat, nullptr, options, n), 0);
                    const auto got = segments_of(start);
                    ASSERT_LE(got.size(), all.size());
                    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], all[i]) << "segment " << i;
                    // The points, a move still pending at the stop among them.
                    const auto have = points_of(start);
                    EXPECT_GE(have.size(), std::min<std::size_t>(n, total));
                    EXPECT_LE(have.size(), std::size_t(n) + 2);
                    for (std::size_t i = 0; i < have.size() && i < total; ++i)
                        EXPECT_TRUE(testing::same_point(have[i], want[i])) << "point " << i;
                }
            }
        }
    }
}

// A curve whose chord spans the fixed range, at flatness 0: flattened whole
// it is 2^16 lines (several megabytes).  Its start takes a few points, close
// to the curve at the first steps of 2^-16, with the accurate start moved
// along the start tangent, and the heap barely grows.
TEST_F(CopyReducing, StartOfACurveAcrossTheFixedRange) {
    const fixed x0 = min_fixed + 1000, x3 = max_fixed - 1000;
    path* from = new_path();
    ASSERT_EQ(kx_path_add_point(from, x0, 0), 0);
    const curve c = make_curve(x0, 1 << 28, x3, -(1 << 28), x3, 0);
    ASSERT_EQ(kx_path_add_curve(from, c.p1.x, c.p1.y, c.p2.x, c.p2.y, c.point.x, c.point.y), 0);
    ASSERT_EQ(kx_curve_log2_samples(x0, 0, &c, 0), 16);
    kq_malloc_memory_t* heap = env.heap_record();
    for (const int options : {0, int{pco_accurate}}) {
        SCOPED_TRACE(::testing::Message() << "options " << options);
        heap->max_used = heap->used;
        const std::int64_t before = heap->used;
        path* start = new_path();
        ASSERT_EQ(kx_path_copy_reducing_start(from, start, 0, nullptr, options, 4), 0);
        EXPECT_LT(heap->max_used - before, std::int64_t{1} << 20);
        const auto pts = points_of(start);
        ASSERT_GE(pts.size(), 4u);
        ASSERT_LE(pts.size(), 6u);
        EXPECT_POINT(pts[0], x0, 0);
        // The flattened points, at t = i / 2^16 (the halved curves round
        // their control points by a unit or so).
        const std::size_t first_flat = options ? 2 : 1;
        for (std::size_t i = first_flat; i < pts.size(); ++i) {
            const kq_point b = bezier_at({x0, 0}, c, double(i + 1 - first_flat) / (1 << 16));
            EXPECT_NEAR(pts[i].x, b.x, 8.0) << i;
            EXPECT_NEAR(pts[i].y, b.y, 8.0) << i;
        }
        if (options) {
            // The start moved straight up, the start tangent, by about a
            // quarter of the first step's rise.
            EXPECT_EQ(pts[1].x, x0);
            EXPECT_NEAR(pts[1].y, pts[2].y / 4.0, 1.0);
            EXPECT_GT(pts[1].y, 0);
        }
    }
}

// ---- overflow checks --------------------------------------------------------------------

TEST(FixedOverflow, DiffAndSum) {
    struct row {
        fixed a, b;
        bool diff, sum;
    };
    const row rows[] = {
        {0, 0, false, false},
        {max_fixed, 0, false, false},
        {max_fixed, -1, true, false},
        {min_fixed, 0, true, false},   // the distance either way is what counts
        {min_fixed, 1, true, false},
        {min_fixed, -1, false, true},
        {max_fixed, 1, false, true},
        {1 << 30, -(1 << 30), true, false},
        {(1 << 30) - 1, -(1 << 30), false, false},
        {1 << 30, 1 << 30, false, true},
        {5, min_fixed, true, false},     // 5 + min fits; 5 - min does not
        {-5, min_fixed, false, true},
    };
    for (const row& r : rows) {
        EXPECT_EQ(kx_check_fixed_diff_overflow(r.a, r.b), r.diff) << r.a << " - " << r.b;
        EXPECT_EQ(kx_check_fixed_sum_overflow(r.a, r.b), r.sum) << r.a << " + " << r.b;
    }
}

class CheckCurves : public testing::path_fixture {};

TEST_F(CheckCurves, Options) {
    path* empty = new_path();
    EXPECT_EQ(kx_path__check_curves(empty, pco_monotonize | pco_check_curves, 64), 1);

    // Curves that turn, or whose coefficients do not fit at the sample count.
    path* p = new_path();
    ASSERT_EQ(kx_path_add_point(p, 0, 0), 0);
    ASSERT_EQ(kx_path_add_curve(p, 0, 2560, 2560, 2560, 2560, 0), 0);   // turns in y
    EXPECT_EQ(kx_path__check_curves(p, pco_monotonize, 64), 0);
    EXPECT_EQ(kx_path__check_curves(p, pco_check_curves, 64), 1);
    EXPECT_EQ(kx_path__check_curves(p, 0, 64), 1);

    path* big = new_path();
    ASSERT_EQ(kx_path_add_point(big, 0, 0), 0);
    ASSERT_EQ(kx_path_add_curve(big, 1 << 28, 0, 1 << 29, 0, 3 << 28, 0), 0);   // monotonic, huge
    EXPECT_EQ(kx_path__check_curves(big, pco_monotonize, 64), 1);
    EXPECT_EQ(kx_path__check_curves(big, pco_check_curves, 64), 0);

    // At the largest step count: a curve from 0 through (m, m) and (-m, -m)
    // back to (m, m) has d = 8m, so at flatness 64 it needs 2^10 steps up to
    // m = 11184810 and 2^11 from the next; its coefficients (9m at most)
    // fit throughout.  Small and mid-sized ones pass too.
    for (const auto& [m, ok] : {std::pair{fixed{5000}, 1}, std::pair{fixed{4000000}, 1},
                                std::pair{fixed{11184810}, 1}, std::pair{fixed{11184811}, 0}}) {
        path* q = new_path();
        ASSERT_EQ(kx_path_add_point(q, 0, 0), 0);
        ASSERT_EQ(kx_path_add_curve(q, m, m, -m, -m, m, m), 0);
        EXPECT_EQ(kx_path__check_curves(q, pco_check_curves, 64), ok) << m;
        // The quick answer from a bound on the points' distance from the
        // start (a fill takes its path's box for it) is yes only where the
        // walk of the path passes.
        if (kx_curves_within_surely_walkable(m, 64)) {
            EXPECT_EQ(ok, 1) << m;
        }
    }
    EXPECT_TRUE(kx_curves_within_surely_walkable(5000, 64));   // glyph sizes
    EXPECT_FALSE(kx_curves_within_surely_walkable(11184811, 64));
    EXPECT_FALSE(kx_curves_within_surely_walkable(5000, 1));   // the flatness halves to none
    EXPECT_FALSE(kx_curves_within_surely_walkable(-1, 64));

    // A subpath of lines only is not looked at; with a curve, its lines are.
    path* lines = new_path();
    ASSERT_EQ(kx_path_add_point(lines, min_fixed, 0), 0);
    ASSERT_EQ(kx_path_add_line(lines, max_fixed, 0), 0);
    EXPECT_EQ(kx_path__check_curves(lines, 0, 64), 1);
    ASSERT_EQ(kx_path_add_curve(lines, max_fixed, 10, max_fixed, 20, max_fixed, 30), 0);
    EXPECT_EQ(kx_path__check_curves(lines, 0, 64), 0);
}

}  // namespace
}  // namespace corvane
