// Range lists against a set model, and scan-line fills: which columns a
// strip paints, and that each pixel is painted at most once.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <utility>
#include <vector>

#include "base/fill/fill_path.h"
#include "base/fill/fill_test_support.h"
#include "base/fill/range_list.h"
#include "base/path/flatten.h"
#include "base/path/stroke.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using namespace fill_testing;

constexpr fixed P = 256;

std::vector<std::pair<int, int>> ranges_of(const range_list& rl) {
    std::vector<std::pair<int, int>> out;
    for (const coord_range_t* r = rl.first.next; r != &rl.last; r = r->next)
        out.emplace_back(r->low, r->high);
    return out;
}

class RangeListTest : public testing::env_fixture {
protected:
    coord_range_t local[20];
    range_list rl;
    void SetUp() override { range_list_init(&rl, local, 20, env.mem()); }
    void TearDown() override {
        range_list_free(&rl);
        testing::env_fixture::TearDown();
    }
};

TEST_F(RangeListTest, TouchingAndEmptyRanges) {
    ASSERT_EQ(range_list_add(&rl, 1, 5), 0);
    ASSERT_EQ(range_list_add(&rl, 7, 9), 0);
    ASSERT_EQ(range_list_add(&rl, 5, 5), 0);   // empty: nothing
    EXPECT_EQ(ranges_of(rl), (std::vector<std::pair<int, int>>{{1, 5}, {7, 9}}));
    ASSERT_EQ(range_list_add(&rl, 5, 7), 0);   // touches both sides
    EXPECT_EQ(ranges_of(rl), (std::vector<std::pair<int, int>>{{1, 9}}));
    ASSERT_EQ(range_list_add(&rl, -20, -10), 0);
    ASSERT_EQ(range_list_add(&rl, -12, 2), 0);  // overlaps both
    EXPECT_EQ(ranges_of(rl), (std::vector<std::pair<int, int>>{{-20, 9}}));
}

// Random additions in random order, far more than the local ranges, match
// a model of the covered columns; reset keeps the ranges for reuse.
TEST_F(RangeListTest, MatchesASetModelAndAllocatesBeyondTheLocalRanges) {
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        std::set<int> model;
        for (int k = 0; k < 60; ++k) {
            const int a = static_cast<int>(rng() % 400) - 100;
            const int b = a + static_cast<int>(rng() % 6);
            ASSERT_EQ(range_list_add(&rl, a, b), 0);
            for (int c = a; c < b; ++c) model.insert(c);
        }
        std::vector<std::pair<int, int>> expect;
        for (int c : model) {
            if (!expect.empty() && expect.back().second == c)
                expect.back().second = c + 1;
            else
                expect.emplace_back(c, c + 1);
        }
        ASSERT_EQ(ranges_of(rl), expect) << "round " << round;
        range_list_reset(&rl);
        EXPECT_TRUE(range_list_is_empty(&rl));
    }
    EXPECT_NE(rl.allocated, nullptr);
}

// ---- Scan-line fills ------------------------------------------------------------

// A device colour whose fill_rectangle counts every pixel it is asked to
// paint, whatever the raster operation.
std::vector<int>* g_counts = nullptr;
int g_width = 0, g_height = 0;
int g_rows_above = 0;   // rectangles asked for above the row over the device
int counting_color_fill(const kx_device_color*, int x, int y, int w, int h, kx_device*,
                        kq_logical_operation, const kx_rop_source*) {
    if (y + h < -1) ++g_rows_above;
    for (int j = std::max(y, 0); j < std::min(y + h, g_height); ++j)
        for (int i = std::max(x, 0); i < std::min(x + w, g_width); ++i)
            (*g_counts)[static_cast<std::size_t>(j) * g_width + i] += 1;
    return 0;
}
int no_load(kx_device_color*, const kq_imager_state*, kx_device*, int) { return 0; }
const kx_device_color_type counting_type = {.load = no_load,
                                            .fill_rectangle = counting_color_fill,
                                            .fill_masked = kx_dc_default_fill_masked};

class ScanLineTest : public fill_fixture {
protected:
    // Fills a path built by `build` with flatness 0.5 (scan lines for paths
    // with curves).
    template <class Build>
    int fill(test_target& t, Build build, fixed adjust, const kx_device_color* pdc) {
        path p;
        kx_path_init_local(&p, env.mem());
        int code = build(&p);
        const kx_fill_params params = fill_params(kx_rule_winding_number, adjust, adjust, 0.5f);
        if (code >= 0) code = kx_general_fill_path(&t.dev, &pis, &p, &params, pdc, nullptr);
        kx_path_free(&p, "test");
        return code;
    }
    // Fills poly (winding rule, fill adjust 128) with a colour that counts
    // what it paints on a 14 x 13 device: every pixel is painted at most
    // once, those two pixels inside the shape once and those two outside
    // none.  The pixels painted.
    int xor_fill_paints_once(const polygon& poly) {
        constexpr int W = 14, H = 13;
        kx_device_color counting{};
        counting.type = &counting_type;
        std::vector<int> counts(W * H, 0);
        g_counts = &counts;
        g_width = W;
        g_height = H;
        test_target t(W, H);
        path p;
        kx_path_init_local(&p, env.mem());
        EXPECT_EQ(polygon_to_path(&p, poly), 0);
        const kx_fill_params params = fill_params(kx_rule_winding_number, 128, 128);
        EXPECT_EQ(kx_general_fill_path(&t.dev, &pis, &p, &params, &counting, nullptr), 0);
        kx_path_free(&p, "test");
        g_counts = nullptr;
        const auto inner = reference_raster(poly, W, H, kx_rule_winding_number, 128, 128, -2);
        const auto outer = reference_raster(poly, W, H, kx_rule_winding_number, 128, 128, 2);
        int painted = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const std::size_t at = static_cast<std::size_t>(y) * W + x;
                painted += counts[at];
                EXPECT_LE(counts[at], 1) << x << "," << y;
                if (inner[at]) {
                    EXPECT_EQ(counts[at], 1) << x << "," << y;
                }
                if (!outer[at]) {
                    EXPECT_EQ(counts[at], 0) << x << "," << y;
                }
            }
        return painted;
    }
};

// A strip from x = 1 to 2 pixels whose right side is a (straight) curve, so
// that a flatness below a pixel selects scan lines.
int strip_path(path* p) {
    int code;
    if ((code = kx_path_add_point(p, 1 * P, 1 * P)) < 0 ||
        (code = kx_path_add_line(p, 2 * P, 1 * P)) < 0 ||
        (code = kx_path_add_curve(p, 2 * P, 3 * P, 2 * P, 5 * P, 2 * P, 7 * P)) < 0 ||
        (code = kx_path_add_line(p, 1 * P, 7 * P)) < 0)
        return code;
    return kx_path_close_subpath(p);
}

TEST_F(ScanLineTest, StripColumnsWithAndWithoutAdjust) {
    struct {
        fixed adjust;
        std::vector<int> columns;
    } cases[] = {{0, {1}}, {128, {1, 2}}};
    for (const auto& c : cases) {
        test_target t(6, 10);
        ASSERT_EQ(fill(t, strip_path, c.adjust, &black), 0);
        EXPECT_TRUE(t.traps.empty()) << "scan lines paint rows, not trapezoids";
        for (int x = 0; x < 6; ++x) {
            const bool want = std::find(c.columns.begin(), c.columns.end(), x) != c.columns.end();
            EXPECT_EQ(t.at(x, 4) > 0, want) << "adjust " << c.adjust << " column " << x;
        }
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 6; ++x) EXPECT_LE(t.at(x, y), 1) << x << "," << y;
    }
}

// Under an XOR operation with fill adjust, shapes go through scan lines and
// each pixel is painted exactly once, also where the grown spans of
// neighbouring edges overlap; what is painted lies between the reference
// area shrunk and grown by a hair.
TEST_F(ScanLineTest, XorPaintsEveryPixelExactlyOnce) {
    const polygon shapes[] = {
        {{{300, 300}, {2900, 520}, {1700, 2600}}},                        // triangle
        {{{260, 700}, {3000, 610}, {700, 2700}, {1500, 200}, {2500, 2800}}},   // star
        {{{400, 400}, {2600, 400}, {2600, 2600}, {400, 2600}},
         {{1000, 1000}, {1000, 1900}, {1900, 1900}, {1900, 1000}}},            // frame
        {{{300, 1200}, {3000, 1210}, {3000, 1290}, {300, 1300}}},              // thin sliver
    };
    pis.log_op = 0x66;   // destination XOR source
    for (const polygon& poly : shapes) xor_fill_paints_once(poly);
}

// Shapes reaching a hundred thousand rows above the device, with corners up
// there: the rows above the clip are stepped over (only rows where a corner
// lies are met up there), and the device's rows are those of the reference,
// each painted once.
TEST_F(ScanLineTest, RowsFarAboveTheClipAreSteppedOver) {
    constexpr fixed far = -100000 * P;
    const polygon shapes[] = {
        {{{700, far}, {3000, 2400}, {300, 2600}}},                                 // a tall triangle
        {{{300, far}, {1500, far / 2}, {900, far / 4}, {3300, 2900}, {200, 2000}}},   // corners above
        {{{400, far}, {3400, far}, {3400, 2600}, {400, 2600}},
         {{1000, far / 3}, {1000, 1900}, {1900, 1900}, {1900, far / 3}}},          // a tall frame
    };
    pis.log_op = 0x66;   // destination XOR source: scan lines with the adjust
    for (const polygon& poly : shapes) {
        g_rows_above = 0;
        EXPECT_GT(xor_fill_paints_once(poly), 20);
        EXPECT_LE(g_rows_above, 4);
    }
}

// A sliver thinner than a pixel lying between two row centres: painted by
// the scan lines with fill adjust (its lines sweep x in the row's window),
// not without.
TEST_F(ScanLineTest, SliverBetweenCentresNeedsTheAdjust) {
    auto sliver = [](path* p) {
        int code;
        if ((code = kx_path_add_point(p, 1 * P, 3 * P + 160)) < 0 ||
            (code = kx_path_add_line(p, 8 * P, 3 * P + 170)) < 0 ||
            (code = kx_path_add_curve(p, 8 * P, 3 * P + 180, 8 * P, 3 * P + 190, 8 * P, 3 * P + 200)) < 0 ||
            (code = kx_path_add_line(p, 1 * P, 3 * P + 190)) < 0)
            return code;
        return kx_path_close_subpath(p);
    };
    test_target without(10, 6), with(10, 6);
    ASSERT_EQ(fill(without, sliver, 0, &black), 0);
    ASSERT_EQ(fill(with, sliver, 128, &black), 0);
    int painted_without = 0, painted_with = 0;
    for (int x = 0; x < 10; ++x) {
        for (int y = 0; y < 6; ++y) {
            painted_without += without.at(x, y);
            painted_with += with.at(x, y);
        }
    }
    EXPECT_EQ(painted_without, 0);
    EXPECT_GT(painted_with, 0);
    for (int x = 1; x < 8; ++x) EXPECT_EQ(with.at(x, 3), 1) << x;
}

// The contours of a path whose curves are flattened at `flat`, as the fill
// engine walks them.
polygon flattened_polygon(const path* src, fixed flat, kq_memory_t* mem) {
    path f;
    kx_path_init_local(&f, mem);
    polygon poly;
    if (kx_path_copy_reducing(src, &f, flat, nullptr, 0) >= 0) {
        for (const segment* s = kx_path_first_subpath(&f); s; s = s->next) {
            if (s->type == s_start) poly.emplace_back();
            if (s->type != s_line_close || !(s->point.x == poly.back()[0].x && s->point.y == poly.back()[0].y))
                poly.back().push_back(s->point);
        }
    }
    kx_path_free(&f, "test");
    return poly;
}

// Round-joined strokes filled at a flatness below a pixel with fill adjust
// take the scan lines; what they paint must lie between the references of
// the same flattened outline with the adjust box shrunk and grown by a hair
// (pieces walked backward down a curve included, and rows whose window
// begins at the outline's top).
TEST_F(ScanLineTest, RoundJoinedStrokesPaintWhatTheirOutlineCovers) {
    struct stroke_case {
        std::vector<kq_fixed_point> pts;
        float half_width;
        fixed adjust;
        float flatness;
    };
    std::vector<stroke_case> cases = {
        {{{6433, 4488}, {11529, 1943}, {14011, 3278}}, 2.625f, 76, 0.2f},
        {{{2000, 3000}, {9000, 3000}, {9000, 9000}}, 2.0f, 76, 0.3f},
    };
    std::mt19937 rng(28);
    std::uniform_int_distribution<fixed> coord(5 * P, 55 * P);
    for (int i = 0; i < 60; ++i) {
        stroke_case c;
        for (int k = 0; k < 3 + i % 3; ++k) c.pts.push_back({coord(rng), coord(rng)});
        c.half_width = 0.5f + static_cast<float>(rng() % 500) / 100.0f;
        c.adjust = i % 2 ? 76 : 128;
        c.flatness = 0.1f + static_cast<float>(rng() % 8) / 10.0f;
        cases.push_back(c);
    }
    constexpr int W = 64, H = 64;
    int case_no = 0;
    for (const stroke_case& c : cases) {
        SCOPED_TRACE(case_no++);
        test_target t(W, H);
        kq_imager_state spis = pis;
        spis.line_params.half_width = c.half_width;
        spis.line_params.join = kq_join_round;
        spis.line_params.start_cap = spis.line_params.end_cap = kq_cap_round;
        path p, outline;
        kx_path_init_local(&p, env.mem());
        kx_path_init_local(&outline, env.mem());
        ASSERT_EQ(kx_path_add_point(&p, c.pts[0].x, c.pts[0].y), 0);
        for (std::size_t k = 1; k < c.pts.size(); ++k)
            ASSERT_EQ(kx_path_add_line(&p, c.pts[k].x, c.pts[k].y), 0);
        const kx_stroke_params sparams{c.flatness, 0};
        ASSERT_EQ(kx_stroke_path_only(&p, &outline, &t.dev, &spis, &sparams, nullptr, nullptr), 0);
        ASSERT_TRUE(kx_path_has_curves(&outline));
        const kx_fill_params params = fill_params(kx_rule_winding_number, c.adjust, c.adjust, c.flatness);
        ASSERT_EQ(kx_general_fill_path(&t.dev, &pis, &outline, &params, &black, nullptr), 0);
        EXPECT_TRUE(t.traps.empty());
        const polygon poly = flattened_polygon(&outline, float2fixed(c.flatness), env.mem());
        const auto lo = reference_raster(poly, W, H, kx_rule_winding_number, c.adjust, c.adjust, -1);
        const auto hi = reference_raster(poly, W, H, kx_rule_winding_number, c.adjust, c.adjust, 1);
        int bad = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const std::size_t i = static_cast<std::size_t>(y) * W + x;
                const int got = t.counts[i] != 0;
                if ((got < lo[i] || got > hi[i]) && bad++ < 6)
                    ADD_FAILURE() << "pixel (" << x << "," << y << ") painted " << got
                                  << ", reference " << lo[i] << ".." << hi[i];
            }
        EXPECT_EQ(bad, 0);
        kx_path_free(&outline, "test");
        kx_path_free(&p, "test");
    }
}

// A flat top lying exactly where a row's window begins belongs to that row,
// as it does for the trapezoid filler: the scan lines must not stop at the
// path's top before deciding it.
TEST_F(ScanLineTest, FlatTopAtTheStartOfARowWindowIsPainted) {
    pis.log_op = 0x66;   // scan lines with the adjust
    kx_device_color counting{};
    counting.type = &counting_type;
    constexpr int W = 16, H = 9;
    for (fixed top : {5 * P + 53, 5 * P + 54, 6 * P + 53}) {
        const polygon poly = {{{2 * P + 10, 2 * P + 100}, {13 * P + 30, 2 * P + 100}, {10 * P, top}, {4 * P, top}}};
        std::vector<int> counts(W * H, 0);
        g_counts = &counts;
        g_width = W;
        g_height = H;
        test_target t(W, H);
        path p;
        kx_path_init_local(&p, env.mem());
        ASSERT_EQ(polygon_to_path(&p, poly), 0);
        const kx_fill_params params = fill_params(kx_rule_winding_number, 76, 76);
        ASSERT_EQ(kx_general_fill_path(&t.dev, &pis, &p, &params, &counting, nullptr), 0);
        kx_path_free(&p, "test");
        const auto lo = reference_raster(poly, W, H, kx_rule_winding_number, 76, 76, -1);
        const auto hi = reference_raster(poly, W, H, kx_rule_winding_number, 76, 76, 1);
        const int top_row = (top - 53) / P;
        for (int x = 4; x < 10; ++x) EXPECT_EQ(counts[top_row * W + x], 1) << "top " << top << " column " << x;
        for (int i = 0; i < W * H; ++i) {
            EXPECT_LE(counts[i], 1) << i;
            EXPECT_GE(counts[i] != 0, lo[i] != 0) << "top " << top << " pixel " << i % W << "," << i / W;
            EXPECT_LE(counts[i] != 0, hi[i] != 0) << "top " << top << " pixel " << i % W << "," << i / W;
        }
    }
    g_counts = nullptr;
}

TEST_F(ScanLineTest, PaintFailureEndsTheFillAndFreesTheRanges) {
    test_target t(6, 10);
    t.dev.fail_after = 2;
    EXPECT_EQ(fill(t, strip_path, 0, &black), -13);
}

}  // namespace
}  // namespace corvane
