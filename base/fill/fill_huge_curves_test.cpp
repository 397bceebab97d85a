// Curves far larger than the page: the fill flattens only what can reach the
// page, and paints exactly what the fully flattened path paints.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "base/fill/fill_path.h"
#include "base/fill/fill_test_support.h"
#include "base/path/flatten.h"
#include "base/state/gstate.h"
#include "base/state/state_color.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using namespace fill_testing;

constexpr fixed P = 256;   // one pixel

class HugeCurves : public fill_fixture {
protected:
    // A circle of four curves, radius r pixels, centre (cx, cy) pixels.
    static int add_circle(path* p, double cx, double cy, double r) {
        const double k = 0.5522847498 * r;
        auto f = [](double v) { return static_cast<fixed>(std::lround(v * P)); };
        int code = kx_path_add_point(p, f(cx + r), f(cy));
        const double pts[4][6] = {
            {cx + r, cy + k, cx + k, cy + r, cx, cy + r},
            {cx - k, cy + r, cx - r, cy + k, cx - r, cy},
            {cx - r, cy - k, cx - k, cy - r, cx, cy - r},
            {cx + k, cy - r, cx + r, cy - k, cx + r, cy},
        };
        for (const auto& c : pts)
            if (code >= 0)
                code = kx_path_add_curve(p, f(c[0]), f(c[1]), f(c[2]), f(c[3]), f(c[4]), f(c[5]));
        return code >= 0 ? kx_path_close_subpath(p) : code;
    }
    // The scene: huge circles whose edges cross a 64 x 48 page or pass it by,
    // and a small one on the page.
    int scene(path* p) {
        int code = add_circle(p, 40 - 3.0e6, 20, 3.0e6);            // right edge on the page
        if (code >= 0) code = add_circle(p, 10, 30 + 2.5e6, 2.5e6);   // top edge on the page
        if (code >= 0) code = add_circle(p, 2.0e6, -2.0e6, 1.0e6);    // far away
        if (code >= 0) code = add_circle(p, 30, 24, 9.5);
        return code;
    }
    static int segments(const path* p) {
        int n = 0;
        for (const segment* s = kx_path_first_subpath(p); s; s = s->next) ++n;
        return n;
    }
};

TEST_F(HugeCurves, OnlyWhatReachesTheBoxIsFlattened) {
    path p, all, kept;
    kx_path_init_local(&p, env.mem());
    kx_path_init_local(&all, env.mem());
    kx_path_init_local(&kept, env.mem());
    ASSERT_EQ(scene(&p), 0);
    const fixed flat = P / 4;
    const kq_fixed_rect box{{-4 * P, -4 * P}, {68 * P, 52 * P}};
    ASSERT_EQ(kx_path_copy_reducing(&p, &all, flat, nullptr, pco_short_closes), 0);
    ASSERT_EQ(kx_path_copy_reducing(&p, &kept, flat, nullptr, pco_short_closes, &box), 0);
    const int n_all = segments(&all), n_kept = segments(&kept);
    EXPECT_GT(n_all, 20000);
    EXPECT_LT(n_kept, n_all / 5);
    // Every curve piece left out lies outside the box: both copies have the
    // same lines inside it, so the small circle comes through whole.
    EXPECT_EQ(kept.subpath_count, 4);
    kx_path_free(&p, "test");
    kx_path_free(&all, "test");
    kx_path_free(&kept, "test");
}

// The fill flattens with the box of the page it paints (grown by a margin);
// what it paints from such a copy is what the whole flattened path paints.
TEST_F(HugeCurves, TheReducedCopyPaintsWhatTheWholeFlattenedPathPaints) {
    const kq_fixed_rect box{{-3 * P, -3 * P}, {67 * P, 51 * P}};
    for (fixed flat : {P, P / 4}) {
        path p, all, kept;
        kx_path_init_local(&p, env.mem());
        kx_path_init_local(&all, env.mem());
        kx_path_init_local(&kept, env.mem());
        int code = scene(&p);
        if (code >= 0) code = kx_path_copy_reducing(&p, &all, flat, nullptr, pco_short_closes);
        if (code >= 0) code = kx_path_copy_reducing(&p, &kept, flat, nullptr, pco_short_closes, &box);
        for (int rule : {kx_rule_winding_number, kx_rule_even_odd}) {
            for (fixed adj : {0, 128}) {
                const kx_fill_params params = fill_params(rule, adj, adj);
                test_target got(64, 48), want(64, 48);
                if (code >= 0) code = kx_general_fill_path(&got.dev, &pis, &kept, &params, &black, nullptr);
                if (code >= 0) code = kx_general_fill_path(&want.dev, &pis, &all, &params, &black, nullptr);
                ASSERT_EQ(code, 0);
                int painted = 0, differ = 0;
                for (int y = 0; y < 48; ++y)
                    for (int x = 0; x < 64; ++x) {
                        differ += got.at(x, y) != want.at(x, y);
                        painted += got.at(x, y) != 0;
                    }
                EXPECT_EQ(differ, 0) << "flatness " << flat << " rule " << rule << " adjust " << adj;
                // Some of the page is covered, some not.
                EXPECT_GT(painted, 200);
                EXPECT_LT(painted, 64 * 48 - 200);
            }
        }
        kx_path_free(&p, "test");
        kx_path_free(&all, "test");
        kx_path_free(&kept, "test");
    }
}

}  // namespace
}  // namespace corvane
