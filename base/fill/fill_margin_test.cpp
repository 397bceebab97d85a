// Contiguity margins: thin glyph parts between pixel-centre rows stay
// connected, and the margin lists merge column ranges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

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

// Margin records merge column ranges that touch; a range outside the box or
// a fill that is not pseudo-rasterized is refused.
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
    EXPECT_EQ(store_margin(ll.get(), set, 8, 11), kq_error_unregistered);
    EXPECT_EQ(store_margin(ll.get(), set, -1, 2), kq_error_unregistered);
    fo.pseudo_rasterize = 0;
    EXPECT_EQ(store_margin(ll.get(), set, 2, 3), kq_error_unregistered);
    free_all_margins(ll.get());
    EXPECT_EQ(ll->free_margin_list, nullptr);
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
