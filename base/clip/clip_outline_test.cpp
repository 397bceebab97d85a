// Outlines traced from rectangle lists: the exact element sequences of small
// regions, and, for random regions, that filling the outline gives back the
// region's pixels under either fill rule.
#include "base/clip/clip_outline.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "base/clip/clip_path.h"
#include "base/clip/clip_test_support.h"
#include "base/color/dc_pure.h"
#include "base/fill/fill_path.h"
#include "base/fill/fill_test_support.h"
#include "base/path/path_enum.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using namespace clip_testing;

// One element: kind and point in whole pixels.
struct elem {
    int kind, x, y;
    bool operator==(const elem& o) const { return kind == o.kind && x == o.x && y == o.y; }
};
// Lives beside elem so that a failed EXPECT_EQ on vectors of elements prints readable kinds and
// points.
std::ostream& operator<<(std::ostream& os, const elem& e) {
    return os << "{" << e.kind << " " << e.x << "," << e.y << "}";
}

constexpr int M = kx_pe_moveto, L = kx_pe_lineto, C = kx_pe_closepath;

// Runs the enumerator to its end and returns the elements in pixels, 512 in fixed becoming 2. A
// closepath is stored with the point 0,0, so its point is never compared.
std::vector<elem> enumerate(const clip_path* pcpath) {
    kx_cpath_enum e;
    EXPECT_EQ(kx_cpath_enum_init(&e, pcpath), 0);
    std::vector<elem> out;
    kq_fixed_point pts[3];
    // The bound turns an enumeration that never ends into a failed comparison instead of a hang.
    for (int guard = 0; guard < 1000; ++guard) {
        const int k = kx_cpath_enum_next(&e, pts);
        if (k <= 0) {
            // A corrupted enumerator's -1 ends the loop as the normal 0 does, but fails here.
            EXPECT_EQ(k, 0);
            break;
        }
        // Checked before the division, which would silently drop a fraction of a pixel.
        EXPECT_EQ(pts[0].x % 256, 0);
        out.push_back({k, k == C ? 0 : pts[0].x / 256, k == C ? 0 : pts[0].y / 256});
    }
    return out;
}

class OutlineTest : public testing::env_fixture {};

TEST_F(OutlineTest, SmallRegionsTraceTheirBoundary) {
    // Sides that line up across bands come out as one line, and the last horizontal edge is left
    // to the closepath. For the L: up the left from 0,0 to 0,2, across to 1,2, down to 1,1, across
    // to 3,1, down to 3,0, and the closepath returns to 0,0. An empty list gives a lone moveto.
    struct {
        const char* name;
        std::vector<irect> list;
        std::vector<elem> expect;
    } cases[] = {
        {"two bands of one width", {{0, 0, 2, 1}, {0, 1, 2, 2}},
         {{M, 0, 0}, {L, 0, 2}, {L, 2, 2}, {L, 2, 0}, {C, 0, 0}}},
        {"two apart in one band", {{0, 0, 2, 1}, {3, 0, 4, 1}},
         {{M, 0, 0}, {L, 0, 1}, {L, 2, 1}, {L, 2, 0}, {C, 0, 0},
          {M, 3, 0}, {L, 3, 1}, {L, 4, 1}, {L, 4, 0}, {C, 0, 0}}},
        {"empty", {}, {{M, 0, 0}}},
        {"an L", {{0, 0, 3, 1}, {0, 1, 1, 2}},
         {{M, 0, 0}, {L, 0, 2}, {L, 1, 2}, {L, 1, 1}, {L, 3, 1}, {L, 3, 0}, {C, 0, 0}}},
        {"a step to the right going up", {{0, 0, 2, 1}, {1, 1, 3, 2}},
         {{M, 0, 0}, {L, 0, 1}, {L, 1, 1}, {L, 1, 2}, {L, 3, 2}, {L, 3, 1}, {L, 2, 1}, {L, 2, 0}, {C, 0, 0}}},
    };
    for (const auto& c : cases) {
        hand_clip h(env.mem(), c.list);
        EXPECT_EQ(enumerate(&h.cp), c.expect) << c.name;
    }
}

TEST_F(OutlineTest, KeptOutlineIsEnumeratedAsItIs) {
    clip_path* cp = kx_cpath_alloc(env.mem(), "test");
    ASSERT_NE(cp, nullptr);
    path p;
    kx_path_init_local(&p, env.mem());
    ASSERT_EQ(kx_path_add_point(&p, 0, 0), 0);
    // The sloping lines could not come from tracing rectangles, so the expected sequence shows
    // that the kept path was read.
    ASSERT_EQ(kx_path_add_line(&p, 512, 256), 0);
    ASSERT_EQ(kx_path_add_line(&p, 0, 512), 0);
    ASSERT_EQ(kx_path_close_subpath(&p), 0);
    ASSERT_EQ(kx_path_assign_preserve(&cp->path, &p), 0);
    // Set by hand because the assignment above touches only the inner path; at 0 the rectangle
    // list would be traced instead.
    cp->path_valid = 1;
    EXPECT_EQ(enumerate(cp), (std::vector<elem>{{M, 0, 0}, {L, 2, 1}, {L, 0, 2}, {C, 0, 0}}));
    kx_path_free(&p, "test");
    kx_cpath_free(cp, "test");
}

// Random regions, holes included: the traced outline filled by either rule
// covers exactly the region's pixels.
TEST_F(OutlineTest, FilledOutlineGivesBackTheRegion) {
    constexpr int W = 32, H = 32;
    // The fixed seed and plain remainders, rather than library distributions, give the same
    // regions on every run.
    std::mt19937 rng(7);
    kq_imager_state pis = kx_imager_state_template();
    pis.log_op = lop_default;
    kx_device_color black;
    set_nonclient_dev_color(&black, 1);
    for (int trial = 0; trial < 80; ++trial) {
        std::vector<irect> rs;
        for (int i = 0, n = 1 + static_cast<int>(rng() % 14); i < n; ++i) {
            const int x = static_cast<int>(rng() % 26), y = static_cast<int>(rng() % 26);
            // The largest corner is 25 + 1 + 5 = 31, so each region fits the 32 by 32 target.
            rs.push_back({x, y, x + 1 + static_cast<int>(rng() % 6), y + 1 + static_cast<int>(rng() % 6)});
        }
        clip_path cp;
        ASSERT_EQ(kx_cpath_init_local(&cp, env.mem()), 0);
        ASSERT_EQ(clip_from_rects(&cp, env.mem(), rs), 0);
        // The expected pixels come from the rectangle list, independently of the outline under
        // test.
        const std::vector<int> region = coverage(kx_cpath_list(&cp), W, H);
        path outline;
        kx_path_init_local(&outline, env.mem());
        ASSERT_EQ(kx_cpath_to_path(&cp, &outline), 0);
        EXPECT_EQ(cp.path_valid, 1);
        // The rules agree only if holes run opposite to their surroundings: a hole traced the same
        // way would have winding number 2 and be filled by the winding rule alone.
        for (int rule : {kx_rule_winding_number, kx_rule_even_odd}) {
            // A new target for each rule keeps the first fill from hiding pixels the second one
            // misses.
            fill_testing::test_target t(W, H);
            const kx_fill_params params = fill_testing::fill_params(rule, 0, 0);
            ASSERT_EQ(kx_general_fill_path(&t.dev, &pis, &outline, &params, &black, nullptr), 0);
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x)
                    ASSERT_EQ(t.at(x, y), region[y * W + x])
                        << "trial " << trial << " rule " << rule << " at " << x << "," << y;
        }
        kx_path_free(&outline, "test");
        kx_cpath_free(&cp, "test");
    }
}

}  // namespace
}  // namespace corvane
