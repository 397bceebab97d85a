// The spot analyzer: stems found in filled outlines (the fill engine hands it
// its trapezoids), the pool limit, and the lock count with its messages.
#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include <vector>

#include "base/clip/fill_params.h"
#include "base/color/dc_pure.h"
#include "base/core/errors.h"
#include "base/fill/spot_analyzer.h"
#include "base/path/path.h"
#include "base/state/imager_state.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using ::testing::HasSubstr;

struct stems_seen {
    std::vector<kx_san_stem> stems;
};
int collect(void* client, const kx_san_stem* stem) {
    static_cast<stems_seen*>(client)->stems.push_back(*stem);
    return 0;
}

class SpotAnalyzer : public testing::env_fixture {
protected:
    kx_device_spot_analyzer* sa = nullptr;
    void SetUp() override { ASSERT_EQ(kx_san__obtain(env.mem(), &sa), 0); }
    void TearDown() override {
        if (sa) kx_san__release(&sa);
        testing::env_fixture::TearDown();
    }

    // Fills a polygon (pixel coordinates) on the analyzer and returns the
    // stems it then finds.
    std::vector<kx_san_stem> stems_of(const std::vector<std::vector<kq_point>>& polys, int* fill_code = nullptr) {
        path p;
        kx_path_init_local(&p, env.mem());
        for (const auto& poly : polys) {
            EXPECT_EQ(kx_path_add_point(&p, float2fixed(poly[0].x), float2fixed(poly[0].y)), 0);
            for (std::size_t i = 1; i < poly.size(); ++i)
                EXPECT_EQ(kx_path_add_line(&p, float2fixed(poly[i].x), float2fixed(poly[i].y)), 0);
            EXPECT_EQ(kx_path_close_subpath(&p), 0);
        }
        kq_imager_state is{};
        is.memory = env.mem();
        kx_fill_params params{};
        params.rule = -1;
        params.flatness = 0.1f;
        kx_device_color dc{};
        set_nonclient_dev_color(&dc, 1);
        kx_san_begin(sa);
        const int code = sa->procs.fill_path(sa, &is, &p, &params, &dc, nullptr);
        kx_san_end(sa);
        if (fill_code) *fill_code = code;
        stems_seen seen;
        if (code >= 0) { EXPECT_EQ(kx_san_generate_stems(sa, 0, &seen, collect), 0); }
        kx_path_free(&p, "test");
        return seen.stems;
    }
};

TEST_F(SpotAnalyzer, IsRecognisedByTheFillAndNeverPainted) {
    EXPECT_TRUE(kx_device_is_spot_analyzer(sa));
    kq_fixed_rect box;
    ASSERT_EQ(sa->procs.get_clipping_box(sa, &box), 0);
    EXPECT_EQ(box.p.x, min_fixed);
    EXPECT_EQ(box.q.y, max_fixed);
}

TEST_F(SpotAnalyzer, UprightBarGivesOneStemAtItsEdges) {
    // A sans-serif "l": 10.25 .. 14.5 wide, 0 .. 50 high.
    const auto stems = stems_of({{{10.25, 0}, {14.5, 0}, {14.5, 50}, {10.25, 50}}});
    ASSERT_EQ(stems.size(), 1u);
    EXPECT_EQ(stems[0].side_mask, 3);
    EXPECT_EQ(stems[0].x0, float2fixed(10.25));
    EXPECT_EQ(stems[0].x1, float2fixed(14.5));
    EXPECT_NE(stems[0].l, nullptr);
    EXPECT_NE(stems[0].r, nullptr);
    // The extent covers what was stored.
    EXPECT_EQ(sa->xmin, float2fixed(10.25));
    EXPECT_EQ(sa->xmax, float2fixed(14.5));
}

TEST_F(SpotAnalyzer, TwoBarsGiveTwoStemsAndAnHGivesNone) {
    // Two separate bars: one stem each.
    auto stems = stems_of({{{0, 0}, {4, 0}, {4, 40}, {0, 40}}, {{20, 0}, {24, 0}, {24, 40}, {20, 40}}});
    ASSERT_EQ(stems.size(), 2u);
    EXPECT_EQ(stems[0].x0 + stems[1].x0, float2fixed(20));
    // The same bars joined by a crossbar: each stem's chain of single contacts
    // stops at the bar, so the parts below and above the bar are stems of
    // their own (four), never the bar.
    stems = stems_of({{{0, 0}, {4, 0}, {4, 18}, {20, 18}, {20, 0}, {24, 0}, {24, 40}, {20, 40}, {20, 22}, {4, 22},
                       {4, 40}, {0, 40}}});
    for (const auto& s : stems) EXPECT_TRUE(s.x1 - s.x0 == float2fixed(4)) << s.x0 << " " << s.x1;
    EXPECT_EQ(stems.size(), 4u);
}

TEST_F(SpotAnalyzer, SlantAndProportionDecide) {
    struct slant_case {
        double lean;     // horizontal run per unit of height
        bool stem;
    };
    for (const slant_case c : {slant_case{0.1, true}, {0.19, true}, {0.25, false}, {0.5, false}}) {
        SCOPED_TRACE(c.lean);
        const double dx = 40 * c.lean;
        const auto stems = stems_of({{{10, 0}, {15, 0}, {15 + dx, 40}, {10 + dx, 40}}});
        EXPECT_EQ(stems.size(), c.stem ? 1u : 0u);
    }
    // A wide flat bar (length under half its mean width): no stem this way.
    EXPECT_TRUE(stems_of({{{0, 0}, {100, 0}, {100, 10}, {0, 10}}}).empty());
    // A square is long enough: L = 20 > 0.5 * 20.
    EXPECT_EQ(stems_of({{{0, 0}, {20, 0}, {20, 20}, {0, 20}}}).size(), 1u);
}

TEST_F(SpotAnalyzer, PoolHoldsAtMost10001RecordsPerPass) {
    segment seg{};
    kx_san_begin(sa);
    // Separate trapezoids side by side in one band: nothing merges.
    for (int i = 0; i < kx_san_max_records; ++i)
        ASSERT_EQ(kx_san_trap_store(sa, 0, 256, i * 1024, i * 1024 + 256, i * 1024, i * 1024 + 256, &seg, &seg, 1, -1), 0)
            << i;
    EXPECT_EQ(kx_san_trap_store(sa, 0, 256, 20000000, 20000256, 20000000, 20000256, &seg, &seg, 1, -1),
              kq_error_vmerror);
    EXPECT_EQ(sa->trap_buffer_count, kx_san_max_records);
    // The next pass reuses the records from the start.
    kx_san_begin(sa);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(kx_san_trap_store(sa, 0, 256, i * 1024, i * 1024 + 256, i * 1024, i * 1024 + 256, &seg, &seg, 1, -1),
                  0);
    EXPECT_EQ(sa->trap_buffer_count, kx_san_max_records);
    // A glyph too complex for the pools: the fill returns the error.
    std::vector<std::vector<kq_point>> many;
    for (int i = 0; i < 10100; ++i) {
        const double x = (i % 100) * 3, y = (i / 100) * 3;
        many.push_back({{x, y}, {x + 1, y}, {x + 1, y + 1}, {x, y + 1}});
    }
    int code = 0;
    stems_of(many, &code);
    EXPECT_EQ(code, kq_error_vmerror);
}

TEST_F(SpotAnalyzer, TouchingBandsMergeIntoOneTrapezoid) {
    // One bar cut into three bands (0-10, 10-30, 30-60) by a second
    // contour beside it: the bar's piece of a band merges into the piece
    // below when the next band begins, so the first two become one record;
    // the last band has no successor to trigger its merge.
    const auto stems = stems_of({{{0, 0}, {4, 0}, {4, 60}, {0, 60}}, {{10, 10}, {12, 10}, {12, 30}, {10, 30}}});
    std::vector<std::pair<fixed, fixed>> bar;
    for (kx_san_trap* t = sa->trap_buffer; t; t = t == sa->trap_current ? nullptr : t->link)
        if (t->xlbot == 0) bar.push_back({t->ybot, t->ytop});
    EXPECT_EQ(bar, (std::vector<std::pair<fixed, fixed>>{{0, float2fixed(30)}, {float2fixed(30), float2fixed(60)}}));
    // The chain still runs through both: one stem for the bar, one for the
    // small contour.
    ASSERT_EQ(stems.size(), 2u);
    EXPECT_EQ(stems[0].x0, 0);
    EXPECT_EQ(stems[0].x1, float2fixed(4));
}

TEST(SpotAnalyzerLock, ObtainAndReleaseCountAndReportExtraReleases) {
    testing::test_env env;
    kx_device_spot_analyzer* sa = nullptr;
    ASSERT_EQ(kx_san__obtain(env.mem(), &sa), 0);
    kx_device_spot_analyzer* first = sa;
    ASSERT_EQ(kx_san__obtain(env.mem(), &sa), 0);
    EXPECT_EQ(sa, first);
    EXPECT_EQ(sa->lock, 2);
    kx_san__release(&sa);
    EXPECT_EQ(sa, first);
    EXPECT_EQ(sa->lock, 1);
    kx_san__release(&sa);
    EXPECT_EQ(sa, nullptr);
    EXPECT_EQ(env.err(), "");
    kx_san__release(&sa);
    EXPECT_THAT(env.take_err(), HasSubstr("Extra call to kx_san__release."));
    EXPECT_EQ(sa, nullptr);
    EXPECT_EQ(env.leaked_bytes(), 0);
}

}  // namespace
}  // namespace corvane
