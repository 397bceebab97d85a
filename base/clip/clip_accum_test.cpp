// The clip-list accumulator: merging rectangles into bands, the empty
// result, the clip box, and agreement with the plain union of rectangles.
#include "base/clip/clip_accum.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "base/clip/clip_path.h"
#include "base/clip/clip_test_support.h"
#include "base/color/dc_pure.h"
#include "base/fill/fill_path.h"
#include "base/path/path.h"
#include "base/state/imager_state.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using namespace clip_testing;

class AccumTest : public testing::env_fixture {
protected:
    // Adds the rectangles (x, y, w, h) and returns the list as rectangles.
    std::vector<irect> accumulate(const std::vector<irect>& xywh) {
        kx_cpath_accum_begin(&acc, env.mem());
        for (const irect& r : xywh) EXPECT_EQ(accum_fill_rectangle(&acc, r.x0, r.y0, r.x1, r.y1, 1), 0);
        expect_band_order(&acc.list);
        return rects_of(&acc.list);
    }
    kx_device_cpath_accum acc;
};

TEST_F(AccumTest, MergesAndSplitsBands) {
    struct {
        const char* name;
        std::vector<irect> added;   // x, y, w, h
        std::vector<irect> expect;  // x0, y0, x1, y1
    } cases[] = {
        {"stacked rectangles of one width become one", {{0, 0, 10, 5}, {0, 5, 10, 5}}, {{0, 0, 10, 10}}},
        {"overlap in one band widens", {{0, 0, 10, 10}, {5, 0, 10, 10}}, {{0, 0, 15, 10}}},
        {"apart in one band", {{0, 0, 10, 10}, {20, 0, 5, 10}}, {{0, 0, 10, 10}, {20, 0, 25, 10}}},
        {"diagonal overlap splits into three bands",
         {{0, 0, 10, 10}, {5, 5, 10, 10}},
         {{0, 0, 10, 5}, {0, 5, 15, 10}, {5, 10, 15, 15}}},
        {"touching in x merges", {{0, 0, 4, 3}, {4, 0, 4, 3}}, {{0, 0, 8, 3}}},
        {"out of order below the last band",
         {{0, 10, 5, 5}, {0, 0, 5, 5}},
         {{0, 0, 5, 5}, {0, 10, 5, 15}}},
        {"a rectangle that bridges two others in a band",
         {{0, 0, 2, 4}, {6, 0, 2, 4}, {10, 0, 2, 4}, {1, 0, 6, 4}},
         {{0, 0, 8, 4}, {10, 0, 12, 4}}},
        {"inside an earlier band splits it three ways",
         {{0, 0, 10, 10}, {0, 20, 3, 2}, {12, 3, 2, 4}},
         {{0, 0, 10, 3}, {0, 3, 10, 7}, {12, 3, 14, 7}, {0, 7, 10, 10}, {0, 20, 3, 22}}},
        {"empty rectangles are ignored", {{0, 0, 0, 5}, {3, 3, 4, -1}}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(accumulate(c.added), c.expect) << c.name;
        EXPECT_EQ(acc.list.count, static_cast<int>(c.expect.size())) << c.name;
        kx_cpath_accum_discard(&acc);
    }
}

TEST_F(AccumTest, EmptyAndClippedAwayGiveTheEmptyRegion) {
    clip_path cp;
    ASSERT_EQ(kx_cpath_init_local(&cp, env.mem()), 0);
    // Nothing at all.
    kx_cpath_accum_begin(&acc, env.mem());
    ASSERT_EQ(kx_cpath_accum_end(&acc, &cp), 0);
    EXPECT_EQ(kx_cpath_list(&cp)->count, 0);
    kq_fixed_rect b;
    EXPECT_EQ(kx_cpath_inner_box(&cp, &b), 1);
    EXPECT_EQ(b.p.x, 0);
    EXPECT_EQ(b.q.y, 0);
    EXPECT_EQ(cp.path.bbox.p.x, 0);
    EXPECT_EQ(cp.path.bbox.q.x, 0);
    EXPECT_EQ(cp.path_valid, 0);

    // A rectangle wholly outside the clip box changes nothing; one across
    // its edge is cut to it.
    kx_cpath_accum_begin(&acc, env.mem());
    const kq_fixed_rect cbox{{10 * 256 + 1, 0}, {20 * 256 - 1, 20 * 256}};
    kx_cpath_accum_set_cbox(&acc, &cbox);   // widened to pixels 10..20
    EXPECT_EQ(accum_fill_rectangle(&acc, 0, 0, 5, 5, 1), 0);
    EXPECT_EQ(acc.list.count, 0);
    EXPECT_EQ(accum_fill_rectangle(&acc, 5, 2, 10, 30, 1), 0);
    EXPECT_EQ(rects_of(&acc.list), (std::vector<irect>{{10, 2, 15, 20}}));
    ASSERT_EQ(kx_cpath_accum_end(&acc, &cp), 0);
    EXPECT_EQ(kx_cpath_inner_box(&cp, &b), 1);
    EXPECT_EQ(b.p.x, 10 * 256);
    EXPECT_EQ(b.p.y, 2 * 256);
    EXPECT_EQ(b.q.x, 15 * 256);
    EXPECT_EQ(b.q.y, 20 * 256);
    kx_cpath_free(&cp, "test");
}

TEST_F(AccumTest, EndMakesTheListTheClipRegion) {
    clip_path cp;
    ASSERT_EQ(kx_cpath_init_local(&cp, env.mem()), 0);
    const std::uint64_t id0 = cp.id;
    const std::vector<irect> rs = {{0, 0, 4, 2}, {6, 0, 9, 2}, {1, 2, 8, 5}};
    ASSERT_EQ(clip_from_rects(&cp, env.mem(), rs), 0);
    EXPECT_EQ(rects_of(kx_cpath_list(&cp)), rs);
    EXPECT_NE(cp.id, id0);
    // Several rectangles: no inner box; the outer box and the list's x
    // extent cover them all.
    kq_fixed_rect b;
    EXPECT_EQ(kx_cpath_inner_box(&cp, &b), 0);
    EXPECT_EQ(b.q.x, 0);
    kx_cpath_outer_box(&cp, &b);
    EXPECT_EQ(b.p.x, 0);
    EXPECT_EQ(b.p.y, 0);
    EXPECT_EQ(b.q.x, 9 * 256);
    EXPECT_EQ(b.q.y, 5 * 256);
    EXPECT_EQ(kx_cpath_list(&cp)->xmin, 0);
    EXPECT_EQ(kx_cpath_list(&cp)->xmax, 9);
    // A local clip cannot share its own list: it now uses a heap one.
    EXPECT_NE(cp.rect_list, &cp.local_list);
    kx_cpath_free(&cp, "test");
}

// Rectangles of every kind (in order, out of order, overlapping, touching)
// give exactly their union, in band order.
TEST_F(AccumTest, RandomRectanglesGiveTheirUnion) {
    constexpr int W = 48, H = 48;
    std::mt19937 rng(1234);
    for (int trial = 0; trial < 300; ++trial) {
        const int n = 1 + static_cast<int>(rng() % 12);
        std::vector<irect> rs;
        int ybase = 0;
        for (int i = 0; i < n; ++i) {
            // Mostly moving down the page, as a fill delivers them.
            if (rng() % 3 != 0) ybase = std::min(H - 2, ybase + static_cast<int>(rng() % 4));
            const int y = rng() % 4 == 0 ? static_cast<int>(rng() % H) : ybase;
            const int x = static_cast<int>(rng() % W);
            const int w = 1 + static_cast<int>(rng() % 12), h = 1 + static_cast<int>(rng() % 8);
            rs.push_back({x, y, x + w, y + h});
        }
        kx_cpath_accum_begin(&acc, env.mem());
        // Rectangles never reach past WW, HH: the window covers them all.
        constexpr int WW = W + 12, HH = H + 8;
        std::vector<int> want(WW * HH, 0);
        for (const irect& r : rs) {
            ASSERT_EQ(accum_fill_rectangle(&acc, r.x0, r.y0, r.x1 - r.x0, r.y1 - r.y0, 1), 0);
            for (int y = r.y0; y < r.y1; ++y)
                for (int x = r.x0; x < r.x1; ++x) want[y * WW + x] = 1;
        }
        expect_band_order(&acc.list);
        const std::vector<int> got = coverage(&acc.list, WW, HH);
        for (int y = 0; y < HH; ++y)
            for (int x = 0; x < WW; ++x)
                ASSERT_EQ(got[y * WW + x], want[y * WW + x]) << "trial " << trial << " at " << x << "," << y;
        kx_cpath_accum_discard(&acc);
        EXPECT_EQ(acc.list.count, 0);
    }
}

// The clip box is the device's clipping box, so a fill reaching millions of
// rows beyond it is cut to it before it is walked, and the row-by-row fill
// steps over the rows above it: the region is the part inside the box, sent
// in about as many rectangles as the box has rows.
TEST_F(AccumTest, FillsAreCutToTheClipBoxBeforeTheyAreWalked) {
    kx_cpath_accum_begin(&acc, env.mem());
    kq_fixed_rect b;
    ASSERT_EQ(acc.procs.get_clipping_box(&acc, &b), 0);
    EXPECT_EQ(b.p.x, min_fixed);
    EXPECT_EQ(b.q.y, max_fixed);
    const kq_fixed_rect cbox{{0, 0}, {40 * 256, 30 * 256}};
    kx_cpath_accum_set_cbox(&acc, &cbox);
    ASSERT_EQ(acc.procs.get_clipping_box(&acc, &b), 0);
    EXPECT_EQ(b.p.x, 0);
    EXPECT_EQ(b.p.y, 0);
    EXPECT_EQ(b.q.x, 40 * 256);
    EXPECT_EQ(b.q.y, 30 * 256);

    static int rectangles;
    rectangles = 0;
    acc.procs.fill_rectangle = [](kx_device* dev, int x, int y, int w, int h, kx_color_index c) {
        ++rectangles;
        return accum_fill_rectangle(dev, x, y, w, h, c);
    };
    // A quadrilateral 8 million pixels tall whose slanted side crosses the
    // box at x = 32; that side is a straight curve, and under a flatness of
    // a pixel the fill goes row by row.
    path p;
    ASSERT_EQ(kx_path_init_local(&p, env.mem()), 0);
    ASSERT_EQ(kx_path_add_point(&p, 5 * 256, -(1 << 30)), 0);
    ASSERT_EQ(kx_path_add_line(&p, 20 * 256, -(1 << 30)), 0);
    ASSERT_EQ(kx_path_add_curve(&p, 28 * 256, -(1 << 30) / 3, 36 * 256, (1 << 30) / 3, 44 * 256, 1 << 30), 0);
    ASSERT_EQ(kx_path_add_line(&p, 5 * 256, 1 << 30), 0);
    ASSERT_EQ(kx_path_close_subpath(&p), 0);
    kq_imager_state pis = kx_imager_state_template();
    pis.fill_adjust = {0, 0};
    kx_device_color black;
    set_nonclient_dev_color(&black, 1);
    const kx_fill_params params{kx_rule_winding_number, {0, 0}, 0.5f};
    ASSERT_EQ(acc.procs.fill_path(&acc, &pis, &p, &params, &black, nullptr), 0);
    kx_path_free(&p, "test");
    EXPECT_LE(rectangles, 32);   // the box's rows and one on each side
    EXPECT_EQ(rects_of(&acc.list), (std::vector<irect>{{5, 0, 32, 30}}));
    kx_cpath_accum_discard(&acc);
}

TEST_F(AccumTest, AnswersTheAccumulatorQuery) {
    kx_cpath_accum_begin(&acc, env.mem());
    EXPECT_EQ(acc.procs.pattern_manage(&acc, 0, nullptr, 5), 1);
    EXPECT_EQ(acc.procs.pattern_manage(&acc, 0, nullptr, 4), 0);
    EXPECT_STREQ(acc.name, "clip list accumulator");
    kx_cpath_accum_discard(&acc);
}

}  // namespace
}  // namespace corvane
