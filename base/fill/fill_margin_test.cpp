// Contiguity margins: thin glyph parts between pixel-centre rows stay
// connected, and the margin lists merge column ranges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "base/fill/fill_margin.h"
#include "base/fill/fill_path.h"
#include "base/fill/fill_test_support.h"
#include "base/testing/test_env.h"
#include "base/core/errors.h"

namespace corvane {
namespace {

using namespace fill_testing;

constexpr fixed P = 256;

class MarginTest : public fill_fixture {
protected:
    // Fills a polygon as a glyph outline (pseudo-rasterized).
    int fill_glyph(test_target& t, const polygon& poly) {
        path p;
        kx_path_init_local(&p, env.mem());
        int code = polygon_to_path(&p, poly);
        const kx_fill_params params = fill_params(kx_rule_winding_number, -1, 0);
        if (code >= 0) code = kx_general_fill_path(&t.dev, &pis, &p, &params, &black, nullptr);
        kx_path_free(&p, "test");
        return code;
    }
};

// For each column in [x0, x1): the one painted row, or -1 when the column
// has none; fails on a column painted more than once.
std::vector<int> painted_rows(const test_target& t, int x0, int x1) {
    std::vector<int> rows;
    for (int x = x0; x < x1; ++x) {
        int row = -1, n = 0;
        for (int y = 0; y < t.dev.height; ++y)
            if (t.at(x, y)) {
                row = y;
                n += t.at(x, y);
            }
        EXPECT_LE(n, 1) << "column " << x;
        rows.push_back(row);
    }
    return rows;
}

// Hairlines a tenth of a pixel thick lying between the centre lines of
// rows 10 and 11 cover no pixel centre; the margins give each column one
// pixel, in the row holding more of the line, and keep it connected.
TEST_F(MarginTest, HairlinesBetweenCentreLinesStayConnected) {
    struct {
        fixed y_left, y_right;   // bottom edge at x = 1 and x = 30 pixels
        int row_left, row_right;
    } cases[] = {
        {10 * P + 180, 10 * P + 200, 10, 10},   // flat, under the row boundary
        {11 * P + 40, 11 * P + 60, 11, 11},     // flat, over it
        {10 * P + 150, 11 * P + 70, 10, 11},    // rising across it
    };
    for (const auto& c : cases) {
        test_target t(34, 16);
        const polygon line = {{{1 * P, c.y_left}, {30 * P, c.y_right},
                               {30 * P, c.y_right + 26}, {1 * P, c.y_left + 26}}};
        ASSERT_EQ(fill_glyph(t, line), 0);
        const std::vector<int> rows = painted_rows(t, 2, 29);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            ASSERT_GE(rows[i], 10) << "column " << i + 2 << " (case " << c.y_left << ")";
            ASSERT_LE(rows[i], 11) << "column " << i + 2;
            if (i > 0) {
                EXPECT_LE(std::abs(rows[i] - rows[i - 1]), 1);
            }
        }
        EXPECT_EQ(rows.front(), c.row_left);
        EXPECT_EQ(rows.back(), c.row_right);
    }
}

// Hairlines rising across one centre line (a band over one line, its
// parts on both sides of it) or across three (a band over several) stay
// connected: every column has a pixel in the rows the line passes, each
// column's pixels touch the previous column's, and every row passed gets
// some.
TEST_F(MarginTest, HairlinesRisingAcrossCentreLinesStayConnected) {
    struct {
        fixed y_left, y_right;   // bottom edge at x = 1 and x = 30 pixels
        int row_low, row_high;   // the rows the line passes
    } cases[] = {
        {10 * P + 60, 11 * P + 20, 10, 11},   // across the centre line of row 10
        {9 * P + 60, 12 * P + 20, 9, 12},     // across those of rows 9 to 11
        {11 * P + 20, 10 * P + 60, 10, 11},   // falling across row 10's
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.y_left);
        test_target t(34, 16);
        const polygon line = {{{1 * P, c.y_left}, {30 * P, c.y_right},
                               {30 * P, c.y_right + 26}, {1 * P, c.y_left + 26}}};
        ASSERT_EQ(fill_glyph(t, line), 0);
        std::vector<bool> row_seen(16, false);
        int prev_lo = -1, prev_hi = -1;
        for (int x = 1; x < 30; ++x) {
            int lo = 16, hi = -1;
            for (int y = 0; y < 16; ++y)
                if (t.at(x, y)) {
                    lo = std::min(lo, y);
                    hi = std::max(hi, y);
                    row_seen[static_cast<std::size_t>(y)] = true;
                }
            ASSERT_LE(lo, hi) << "column " << x << " has no pixel";
            EXPECT_GE(lo, c.row_low) << "column " << x;
            EXPECT_LE(hi, c.row_high) << "column " << x;
            if (prev_hi >= 0) {
                EXPECT_TRUE(lo <= prev_hi + 1 && hi >= prev_lo - 1) << "column " << x << " apart";
            }
            prev_lo = lo;
            prev_hi = hi;
        }
        for (int y = c.row_low; y <= c.row_high; ++y) EXPECT_TRUE(row_seen[static_cast<std::size_t>(y)]) << "row " << y;
    }
}

// A stem that covers pixel centres gets no margin pixels above or below
// the rows its centres are in.
TEST_F(MarginTest, CoveredCentresGetNoExtraPixels) {
    test_target t(12, 12);
    const polygon stem = {{{2 * P, 3 * P}, {8 * P, 3 * P}, {8 * P, 6 * P}, {2 * P, 6 * P}}};
    ASSERT_EQ(fill_glyph(t, stem), 0);
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 12; ++x)
            EXPECT_EQ(t.at(x, y), (x >= 2 && x < 8 && y >= 3 && y < 6) ? 1 : 0) << x << "," << y;
}

// Margin records merge column ranges that touch and keep them in order
// whichever came last; a range outside the box or a fill that is not
// pseudo-rasterized is refused.
TEST_F(MarginTest, StoreMarginMergesTouchingRanges) {
    auto ll = std::make_unique<fill_scan_state>();
    fill_setup fo{};
    fo.pseudo_rasterize = 1;
    ll->fo = &fo;
    ll->memory = env.mem();
    ll->bbox_width = 10;
    ll->free_margin_list = nullptr;
    ll->local_margin_alloc_count = 0;
    ll->margin_set0 = margin_set{0, nullptr, nullptr, ll->local_section0};
    ll->margin_set1 = margin_set{0, nullptr, nullptr, ll->local_section1};
    margin_set* set = &ll->margin_set0;
    ASSERT_EQ(store_margin(ll.get(), set, 5, 8), 0);
    ASSERT_EQ(store_margin(ll.get(), set, 1, 3), 0);
    ASSERT_NE(set->margin_list->next, nullptr);
    ASSERT_EQ(store_margin(ll.get(), set, 3, 5), 0);
    ASSERT_NE(set->margin_list, nullptr);
    EXPECT_EQ(set->margin_list->ibeg, 1);
    EXPECT_EQ(set->margin_list->iend, 8);
    EXPECT_EQ(set->margin_list->next, nullptr);
    // A range between two margins, stored after the right one: it goes
    // between them, and a range over all three merges them into one.
    free_all_margins(ll.get());
    ll->bbox_width = 20;
    ASSERT_EQ(store_margin(ll.get(), set, 0, 2), 0);
    ASSERT_EQ(store_margin(ll.get(), set, 10, 12), 0);
    ASSERT_EQ(store_margin(ll.get(), set, 5, 7), 0);
    std::vector<std::pair<int, int>> ranges;
    for (const margin* m = set->margin_list; m; m = m->next) {
        ranges.push_back({m->ibeg, m->iend});
        if (m->next) {
            EXPECT_EQ(m->next->prev, m);
        }
    }
    EXPECT_EQ(ranges, (std::vector<std::pair<int, int>>{{0, 2}, {5, 7}, {10, 12}}));
    ASSERT_EQ(store_margin(ll.get(), set, 1, 11), 0);
    ASSERT_NE(set->margin_list, nullptr);
    EXPECT_EQ(set->margin_list->ibeg, 0);
    EXPECT_EQ(set->margin_list->iend, 12);
    EXPECT_EQ(set->margin_list->next, nullptr);
    ll->bbox_width = 10;
    EXPECT_EQ(store_margin(ll.get(), set, 8, 11), kq_error_unregistered);
    EXPECT_EQ(store_margin(ll.get(), set, -1, 2), kq_error_unregistered);
    fo.pseudo_rasterize = 0;
    EXPECT_EQ(store_margin(ll.get(), set, 2, 3), kq_error_unregistered);
    free_all_margins(ll.get());
    EXPECT_EQ(ll->free_margin_list, nullptr);
}

// The records of a strip are kept and applied only when the strip closes
// with a column to paint, or applied as they come once a strip has no room
// left (eager).  Both roads must paint the same margin pixels: random
// spans over bands below, across and above a centre line, each band's
// margins recorded by the same calls into a kept pair of strips and an
// eager one, then both pairs closed.
TEST_F(MarginTest, KeptRecordsPaintWhatEagerOnesDo) {
    constexpr int W = 40, H = 16;
    const fixed Y = 8 * P + 128;   // the centre line between the two strips
    std::mt19937 rng(2024);
    std::uniform_int_distribution<int> xs(0, W * P - 1), dx(-3 * P, 3 * P), wide(0, 2 * P), ys(-255, 255);
    int painting_trials = 0;
    for (int trial = 0; trial < 300; ++trial) {
        test_target kept(W, H), eager(W, H);
        fill_setup fo[2]{};
        auto ll0 = std::make_unique<fill_scan_state>(), ll1 = std::make_unique<fill_scan_state>();
        fill_scan_state* lls[2] = {ll0.get(), ll1.get()};
        test_target* targets[2] = {&kept, &eager};
        for (int k = 0; k < 2; ++k) {
            fill_scan_state* ll = lls[k];
            init_fill_scan_state(ll, env.mem());
            fo[k].pseudo_rasterize = 1;
            fo[k].paint_direct = 1;
            fo[k].rect_proc = counting_fill_rectangle;
            fo[k].pdevc = &black;
            fo[k].dev = &targets[k]->dev;
            ll->fo = &fo[k];
            ll->bbox_left = 0;
            ll->bbox_width = W;
            init_margin_sets(ll, ll->local_section0, ll->local_section1);
            ll->margin_set0.y = Y;
            ll->margin_set1.y = Y - 256;
        }
        lls[1]->margin_set0.eager = lls[1]->margin_set1.eager = true;
        // Bands of one span each, between two slanted lines.
        const int bands = 1 + trial % 12;
        for (int b = 0; b < bands; ++b) {
            fixed y = Y + ys(rng), y1 = Y + ys(rng);
            if (y > y1) std::swap(y, y1);
            if (y == y1) y1 += 1;
            const bool covers = y <= Y && Y < y1;
            const fixed lx = xs(rng), ldx = dx(rng), w0 = wide(rng), w1 = wide(rng);
            active_line flp{}, alp{};
            set_al_piece(&flp, {lx, y}, {lx + ldx, y1});
            set_al_piece(&alp, {lx + w0, y}, {lx + ldx + w1, y1});
            flp.direction = 1;
            alp.direction = -1;
            for (active_line* l : {&flp, &alp}) {
                l->x_bottom = al_x_at_y(l, y);
                l->x_top = al_x_at_y(l, y1);
            }
            for (fill_scan_state* ll : lls) {
                // The box holds every line; a span left of it is not recorded.
                if (std::min(flp.x_bottom, flp.x_top) < 0 || std::max(alp.x_bottom, alp.x_top) >= W * P) continue;
                ASSERT_EQ(margin_span(ll, &flp, &alp, y, y1, covers), 0);
            }
        }
        for (int k = 0; k < 2; ++k) {
            ASSERT_EQ(close_margins(&targets[k]->dev, lls[k], &lls[k]->margin_set1), 0);
            ASSERT_EQ(close_margins(&targets[k]->dev, lls[k], &lls[k]->margin_set0), 0);
            free_all_margins(lls[k]);
        }
        ASSERT_EQ(kept.counts, eager.counts) << "trial " << trial;
        painting_trials += std::count(kept.counts.begin(), kept.counts.end(), 1) > 0 ? 1 : 0;
    }
    EXPECT_GT(painting_trials, 30);
}

// A glyph wider than the local sections allocates its own, and many short
// hairlines use more margins than the local ones; nothing is left behind.
TEST_F(MarginTest, WideGlyphsAllocateAndFreeTheirRecords) {
    test_target t(260, 8);
    polygon dashes;
    for (int k = 0; k < 40; ++k) {
        const fixed x = (2 + 6 * k) * P;
        dashes.push_back({{x, 3 * P + 150}, {x + 3 * P, 3 * P + 160}, {x + 3 * P, 3 * P + 186},
                          {x, 3 * P + 176}});
    }
    ASSERT_EQ(fill_glyph(t, dashes), 0);
    for (int k = 0; k < 40; ++k) EXPECT_EQ(t.at(3 + 6 * k, 3), 1) << "dash " << k;
}

}  // namespace
}  // namespace corvane
