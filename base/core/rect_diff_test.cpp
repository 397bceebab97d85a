/*
 * Checks int_rect_difference in two ways: fixed cases compare the pieces and the shrunken outer
 * with known coordinates, and random pairs are compared cell by cell with a simple membership
 * test. The local irect has just the p and q corners that the template reads and writes.
 */
#include "base/core/rect_diff.h"

#include <gtest/gtest.h>

#include <random>

namespace corvane {
namespace {

struct ipoint {
    int x, y;
};
struct irect {
    ipoint p, q;
};

// High edges are exclusive, so two pieces that share an edge never both claim a cell.
bool inside(const irect &r, int x, int y)
{
    return x >= r.p.x && x < r.q.x && y >= r.p.y && y < r.q.y;
}

TEST(RectDifference, Tables)
{
    irect out[4];
    {
        // outer lies within inner, so none of the four edge comparisons holds and nothing is
        // written.
        irect outer{{2, 2}, {5, 5}}, inner{{0, 0}, {10, 10}};
        EXPECT_EQ(int_rect_difference(&outer, &inner, out), 0);
    }
    {
        irect outer{{0, 0}, {10, 10}}, inner{{3, 4}, {6, 7}};
        ASSERT_EQ(int_rect_difference(&outer, &inner, out), 4);
        // The strips for y 0 to 4 and 7 to 10 come first at full width; they cut outer to y 4 to
        // 7, which is the height of both side pieces.
        const irect want[4] = {{{0, 0}, {10, 4}}, {{0, 7}, {10, 10}}, {{0, 4}, {3, 7}}, {{6, 4}, {10, 7}}};
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(out[i].p.x, want[i].p.x) << i;
            EXPECT_EQ(out[i].p.y, want[i].p.y) << i;
            EXPECT_EQ(out[i].q.x, want[i].q.x) << i;
            EXPECT_EQ(out[i].q.y, want[i].q.y) << i;
        }
        // outer has shrunk to the part inner covers
        EXPECT_EQ(outer.p.x, 3);
        EXPECT_EQ(outer.p.y, 4);
        EXPECT_EQ(outer.q.x, 6);
        EXPECT_EQ(outer.q.y, 7);
    }
    {
        // inner wholly above outer: outer comes back whole, nothing empty after it
        irect outer{{0, 0}, {10, 10}}, inner{{3, 20}, {6, 30}};
        ASSERT_EQ(int_rect_difference(&outer, &inner, out), 1);
        // The strip ends at the smaller of 10 and 20. That leaves outer with y from 10 to 10, so
        // the function returns before the side pieces.
        EXPECT_EQ(out[0].q.y, 10);
    }
}

// Against a per-cell model: the pieces are disjoint, non-empty and cover
// exactly the cells of outer that are not in inner.
TEST(RectDifference, CoversExactlyOuterMinusInner)
{
    // The fixed seed makes a failing iteration repeatable, and the small coordinate range makes
    // shared edges, containment and disjoint pairs common.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> coord(0, 12);
    for (int iter = 0; iter < 3000; ++iter) {
        irect outer, inner;
        for (irect *r : {&outer, &inner}) {
            int x0 = coord(rng), x1 = coord(rng), y0 = coord(rng), y1 = coord(rng);
            // Widens an empty side by one, so a high edge can reach 13.
            if (x0 == x1)
                ++x1;
            if (y0 == y1)
                ++y1;
            *r = {{std::min(x0, x1), std::min(y0, y1)}, {std::max(x0, x1), std::max(y0, y1)}};
        }
        // The call shrinks outer, so the model needs a copy of it from before.
        irect original = outer, out[4];
        int n = int_rect_difference(&outer, &inner, out);
        ASSERT_GE(n, 0);
        ASSERT_LE(n, 4);
        for (int i = 0; i < n; ++i) {
            ASSERT_LT(out[i].p.x, out[i].q.x);
            ASSERT_LT(out[i].p.y, out[i].q.y);
        }
        // Cells -1 and 13 lie outside any generated rectangle, so a piece that spills over an edge
        // is caught.
        for (int y = -1; y < 14; ++y)
            for (int x = -1; x < 14; ++x) {
                int hits = 0;
                for (int i = 0; i < n; ++i)
                    hits += inside(out[i], x, y);
                // hits is a count, so a cell covered by two pieces gives 2 and fails, as does a
                // missed cell with 0.
                int want = inside(original, x, y) && !inside(inner, x, y);
                ASSERT_EQ(hits, want) << "cell " << x << "," << y << " iter " << iter;
            }
    }
}

} // namespace
} // namespace corvane
