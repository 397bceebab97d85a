// Active lines and the contour walk that makes them.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "base/core/errors.h"
#include "base/fill/fill_scan.h"
#include "base/fill/fill_test_support.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using namespace fill_testing;

constexpr fixed P = 256;

active_line line_from(kq_fixed_point a, kq_fixed_point b) {
    active_line l{};
    l.direction = al_dir_up;
    kx_flattened_iterator__init_line(&l.fi, a.x, a.y, b.x, b.y);
    EXPECT_EQ(step_al(&l, true), 0);
    l.x_bottom = l.x_top = l.start.x;
    return l;
}

TEST(ActiveLine, XAtYIsTheFloorOfTheExactValue) {
    // Negative slope: at y 1 the exact x is -1/3, whose floor is -1.
    const active_line l = line_from({0, 0}, {-256, 768});
    EXPECT_EQ(al_x_at_y(&l, 1), -1);
    EXPECT_EQ(al_x_at_y(&l, 3), -1);
    EXPECT_EQ(al_x_at_y(&l, 768), -256);
    // Against a wide reference over both the fast and the slow range.
    for (const auto& [a, b] : std::vector<std::pair<kq_fixed_point, kq_fixed_point>>{
             {{100, -5000}, {-70000, 900000}},
             {{-2000000000, 0}, {2000000000, 1000}},
             {{5, 7}, {123456, 2000000000}}}) {
        const active_line m = line_from(a, b);
        for (std::int64_t y = a.y; y <= b.y; y += (std::int64_t{b.y} - a.y) / 97 + 1) {
            const __int128 num = static_cast<__int128>(y - a.y) * (std::int64_t{b.x} - a.x);
            const std::int64_t dy = std::int64_t{b.y} - a.y;
            __int128 q = num / dy;
            if (num % dy != 0 && num < 0) --q;
            EXPECT_EQ(al_x_at_y(&m, static_cast<fixed>(y)), static_cast<std::int64_t>(q) + a.x)
                << "y " << y;
        }
    }
    // Right at the end of the 32-bit range and just past it, for slopes of
    // either sign whose |dx| lies on and beside powers of two.
    for (int k = 1; k < 31; k += 3)
        for (const std::int64_t dx : {(std::int64_t{1} << k) - 1, std::int64_t{1} << k, -(std::int64_t{1} << k) - 1}) {
            const kq_fixed_point a{7, -300}, b{static_cast<fixed>(7 + dx), 2000000000};
            const active_line m = line_from(a, b);
            for (const std::int64_t y : {std::int64_t{m.fast_y_limit} - 1, std::int64_t{m.fast_y_limit},
                                         std::int64_t{m.fast_y_limit} + 1}) {
                if (y < a.y || y > b.y) continue;
                const __int128 num = static_cast<__int128>(y - a.y) * dx;
                const std::int64_t dy = std::int64_t{b.y} - a.y;
                __int128 q = num / dy;
                if (num % dy != 0 && num < 0) --q;
                EXPECT_EQ(al_x_at_y(&m, static_cast<fixed>(y)), static_cast<std::int64_t>(q) + a.x)
                    << "dx " << dx << " y " << y;
            }
        }
}

TEST(ActiveLine, OrderAtEqualBottoms) {
    active_line up_right = line_from({0, 0}, {100, 256});
    active_line straight = line_from({0, 0}, {0, 256});
    active_line up_left = line_from({0, 0}, {-100, 256});
    active_line steeper_left = line_from({0, 0}, {-50, 256});
    EXPECT_EQ(x_order(&up_right, &straight), 1);
    EXPECT_EQ(x_order(&straight, &up_right), -1);
    EXPECT_EQ(x_order(&up_left, &steeper_left), -1);
    active_line parallel = line_from({0, 512}, {-100, 768});
    parallel.x_bottom = up_left.x_bottom;
    EXPECT_EQ(x_order(&up_left, &parallel), 0);
    // Exact order: lines whose floored x is the same but whose exact x is not.
    active_line a = line_from({0, 0}, {3, 256});     // x at 128: 1.5
    active_line b = line_from({1, 0}, {1, 256});     // x at 128: 1
    EXPECT_EQ(x_order_at(&a, &b, 128), 1);
    EXPECT_EQ(x_order_at(&b, &a, 0), 1);
    // Long lines far out, half a unit apart: their cross products leave
    // 64 bits, and the order is still exact.
    const fixed big = 1 << 30;
    active_line far_a = line_from({big, 0}, {big + 1, big});   // x at big / 2: big + 1/2
    active_line far_b = line_from({big, 0}, {big, big - 1});   // x: big
    EXPECT_EQ(x_order_at(&far_a, &far_b, big / 2), 1);
    EXPECT_EQ(x_order_at(&far_b, &far_a, big / 2), -1);
    EXPECT_EQ(x_order_at(&far_a, &far_b, 0), 1);   // meeting: the one leaning right comes after
}

// Lines starting on one row, inserted with the hint that carries what the
// insertions before did, land where a walk from the head puts each: runs
// of lines that rank alike coming in turn (copies of contours), now and
// then out of turn, with flat pieces among them, and the same with lines
// of their own mixed in; under both ways of ordering.  The runs cost a few
// steps a line, not a walk along each run.
TEST(ActiveLine, InsertionsOnOneRowLandWhereAWalkFromTheHeadPutsThem) {
    const fixed y = 40 * P;
    std::mt19937 rng(31);
    // The runs: a start, and a piece's end relative to it.
    const std::vector<std::pair<kq_fixed_point, kq_fixed_point>> runs = {
        {{2 * P, y}, {-300, 256}}, {{2 * P, y}, {300, 256}},  {{2 * P, y}, {0, 100}},
        {{2 * P, y}, {-600, 0}},   {{5 * P, y}, {600, 0}},    {{5 * P + 1, y}, {-150, 128}},
        {{2 * P, y}, {-150, 128}}, {{2 * P, y}, {-600, 512}},
    };
    std::uniform_int_distribution<int> pick(0, static_cast<int>(runs.size()) - 1), d(-400, 400), h(0, 300);
    const int n = 3000;
    for (const bool own_lines : {false, true}) {
        std::vector<active_line> lines;
        for (int i = 0; i < n; ++i) {
            active_line l{};
            l.direction = al_dir_up;
            kq_fixed_point a, e;
            if (own_lines && i % 7 == 3) {
                // A line of its own near the runs (not a point: a point ties
                // with lines leaning different ways, which rank apart).
                a = {static_cast<fixed>(2 * P + d(rng) % 3), y};
                do e = {static_cast<fixed>(d(rng)), static_cast<fixed>(h(rng))};
                while (e.x == 0 && e.y == 0);
            } else {
                const auto& r = runs[i % 11 == 0 ? pick(rng) : i % runs.size()];
                a = r.first;
                e = r.second;
            }
            set_al_piece(&l, a, {a.x + e.x, a.y + e.y});
            lines.push_back(l);
        }
        for (const bool floors : {false, true}) {
            const std::string what = std::string(own_lines ? "with lines of their own" : "runs") +
                                     (floors ? ", by floors" : "");
            fill_scan_state walked, hinted;
            init_fill_scan_state(&walked, nullptr);
            init_fill_scan_state(&hinted, nullptr);
            std::vector<active_line> a = lines, b = lines;
            x_insert_hint hint;
            for (int i = 0; i < n; ++i) {
                insert_x_new(&a[i], &walked, nullptr, floors);
                insert_x_new(&b[i], &hinted, &hint, floors);
            }
            std::vector<std::ptrdiff_t> order_a, order_b;
            for (const active_line* l = walked.x_head.next; l; l = l->next) order_a.push_back(l - a.data());
            for (const active_line* l = hinted.x_head.next; l; l = l->next) order_b.push_back(l - b.data());
            ASSERT_EQ(order_a.size(), static_cast<std::size_t>(n)) << what;
            EXPECT_EQ(order_a, order_b) << what;
            for (std::size_t i = 1; i < order_a.size(); ++i)
                ASSERT_LE(x_order_at(&a[order_a[i - 1]], &a[order_a[i]], y), 0) << what;
            EXPECT_GT(walked.order_steps, std::uint64_t{n} * n / 8) << what << ": the walks cross long runs";
            if (!own_lines) {
                EXPECT_LT(hinted.order_steps, 8u * n) << what;
            }
        }
    }
}

class ContourScan : public testing::env_fixture {
protected:
    void SetUp() override {
        init_fill_scan_state(&ll, env.mem());
        fo = fill_setup{};
        fo.fixed_flat = 256;
        fo.by_trapezoids = 1;
        fo.y_min = min_fixed;
        fo.y_max = max_fixed;
        ll.fo = &fo;
        kx_path_init_local(&p, env.mem());
    }
    void TearDown() override {
        unclose_path(&p, ll.close_count);
        for (active_line* a = ll.active_area; a;) {
            active_line* n = a->alloc_next;
            kq_free_object(env.mem(), a, "active line");
            a = n;
        }
        kx_path_free(&p, "test");
        env_fixture::TearDown();
    }
    std::vector<active_line*> pending() const {
        std::vector<active_line*> v;
        for (active_line* a = ll.y_list; a; a = a->next) v.push_back(a);
        return v;
    }
    fill_scan_state ll;
    fill_setup fo;
    path p;
};

TEST_F(ContourScan, MinimumInsideTheRangeMakesOnePair) {
    // A diamond: one minimum at (5, 1).
    ASSERT_EQ(polygon_to_path(&p, {{{5 * P, P}, {9 * P, 5 * P}, {5 * P, 9 * P}, {P, 5 * P}}}, false), 0);
    ASSERT_EQ(add_y_list(&p, &ll), 0);
    EXPECT_EQ(ll.close_count, 1);
    const auto v = pending();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0]->direction + v[1]->direction, 0);
    for (const active_line* a : v) {
        EXPECT_EQ(a->start.x, 5 * P);
        EXPECT_EQ(a->start.y, P);
        EXPECT_EQ(a->end.y, 5 * P);
    }
    EXPECT_EQ(ll.y_break, max_fixed);
}

TEST_F(ContourScan, RangeLimitsWhichLinesAreMade) {
    // Two triangles: one entirely below the range, one crossing its bottom.
    ASSERT_EQ(polygon_to_path(&p, {{{P, P}, {4 * P, P}, {2 * P, 3 * P}},
                                   {{P, 8 * P}, {6 * P, 12 * P}, {2 * P, 30 * P}}}),
              0);
    fo.y_min = 10 * P;
    fo.y_max = 20 * P;
    ASSERT_EQ(add_y_list(&p, &ll), 0);
    const auto v = pending();
    // The second contour enters the range twice from below: two upward-
    // travelling lines (one along the path, one against it), no pair at its
    // minimum, which lies below the range.
    ASSERT_EQ(v.size(), 2u);
    for (const active_line* a : v) EXPECT_LT(a->start.y, 10 * P);
    // The y break: the lowest end above y_max.
    EXPECT_EQ(ll.y_break, 30 * P);
}

TEST_F(ContourScan, HorizontalRecordsOnlyWhereTheyCoverACentreRow) {
    // A flat contour at y = 2.5 pixels (a centre row) and one at 2.25.
    ASSERT_EQ(polygon_to_path(&p, {{{P, 2 * P + 128}, {5 * P, 2 * P + 128}}}), 0);
    ASSERT_EQ(add_y_list(&p, &ll), 0);
    EXPECT_TRUE(pending().empty()) << "no adjust: a zero-height edge covers no centre";
    fo.adjust_below = 127;
    fo.adjust_above = 128;
    ll.y_list = ll.y_line = nullptr;
    ASSERT_EQ(add_y_list(&p, &ll), 0);
    const auto v = pending();
    ASSERT_FALSE(v.empty());
    for (const active_line* a : v) {
        EXPECT_EQ(a->direction, al_dir_horizontal);
        EXPECT_EQ(a->start.y, 2 * P + 128);
    }
    // The record keeps its points as given: the first one runs from the
    // start to the far point.
    EXPECT_EQ(v.back()->start.x + v.back()->end.x, 6 * P);
}

TEST_F(ContourScan, CurveDippingBelowItsEndsMakesItsPairInside) {
    // A closed shape whose bottom is one curve dipping 4 pixels below its
    // end points.
    ASSERT_EQ(kx_path_add_point(&p, 2 * P, 10 * P), 0);
    ASSERT_EQ(kx_path_add_curve(&p, 4 * P, 4 * P, 10 * P, 4 * P, 12 * P, 10 * P), 0);
    ASSERT_EQ(kx_path_add_line(&p, 7 * P, 16 * P), 0);
    ASSERT_EQ(kx_path_close_subpath(&p), 0);
    ASSERT_EQ(add_y_list(&p, &ll), 0);
    const auto v = pending();
    ASSERT_EQ(v.size(), 2u);
    for (const active_line* a : v) {
        EXPECT_LT(a->start.y, 10 * P);
        EXPECT_GT(a->start.y, 5 * P);
        EXPECT_EQ(a->y_monotonic, 0);
        EXPECT_EQ(a->start.y, v[0]->start.y);
    }
    // The downward part walks the curve backward: its piece ends above its start.
    const active_line* down = v[0]->direction == al_dir_down ? v[0] : v[1];
    EXPECT_GT(down->end.y, down->start.y);
    EXPECT_LT(down->end.x, down->start.x);
}

TEST_F(ContourScan, DownwardLineOverACurveStartsAtItsLowestPiece) {
    // A contour that goes down along a curve to its minimum at the curve's end.
    ASSERT_EQ(kx_path_add_point(&p, 8 * P, 12 * P), 0);
    ASSERT_EQ(kx_path_add_curve(&p, 6 * P, 8 * P, 5 * P, 4 * P, 4 * P, 2 * P), 0);
    ASSERT_EQ(kx_path_add_line(&p, 10 * P, 6 * P), 0);
    ASSERT_EQ(kx_path_close_subpath(&p), 0);
    ASSERT_EQ(add_y_list(&p, &ll), 0);
    const auto v = pending();
    ASSERT_EQ(v.size(), 2u);
    const active_line* down = v[0]->direction == al_dir_down ? v[0] : v[1];
    EXPECT_EQ(down->start.x, 4 * P);
    EXPECT_EQ(down->start.y, 2 * P);
    EXPECT_GT(down->end.y, down->start.y);
    EXPECT_LT(down->end.y, 12 * P) << "the first piece, not the whole curve";
    EXPECT_EQ(down->more_pieces, 1);
}

TEST_F(ContourScan, BadDirectionIsRefused) {
    EXPECT_EQ(add_y_line_aux(nullptr, nullptr, nullptr, nullptr, 3, &ll), kq_error_unregistered);
}

}  // namespace
}  // namespace corvane
