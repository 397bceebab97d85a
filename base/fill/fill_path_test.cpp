// Fills checked against the reference rasteriser, and the fill's promises
// about the path, banding, clipping and errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>

#include "base/clip/clip_path.h"
#include "base/device/mem_device.h"
#include "base/fill/fill_path.h"
#include "base/fill/fill_scan.h"
#include "base/fill/paint_dispatch.h"
#include "base/state/gstate.h"
#include "base/state/state_color.h"
#include "base/fill/fill_test_support.h"
#include "base/path/flatten.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using namespace fill_testing;

constexpr fixed P = 256;   // one pixel

class FillTest : public fill_fixture {
protected:
    // Fills poly into t; the result code.
    int fill(test_target& t, const polygon& poly, const kx_fill_params& params,
             const clip_path* pcpath = nullptr) {
        path p;
        kx_path_init_local(&p, env.mem());
        int code = polygon_to_path(&p, poly);
        if (code >= 0) code = kx_general_fill_path(&t.dev, &pis, &p, &params, &black, pcpath);
        kx_path_free(&p, "test");
        return code;
    }
};

contour rect(fixed x0, fixed y0, fixed x1, fixed y1, bool ccw = true) {
    if (ccw) return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
    return {{x0, y0}, {x0, y1}, {x1, y1}, {x1, y0}};
}

polygon star(int points, double cx, double cy, double r_out, double r_in, int step = 1) {
    contour c;
    const int n = points * (r_in > 0 ? 2 : 1);
    for (int i = 0; i < n; ++i) {
        const int k = (i * step) % n;
        const double a = 2 * M_PI * k / n;
        const double r = (r_in > 0 && (k & 1)) ? r_in : r_out;
        c.push_back({static_cast<fixed>(std::lround((cx + r * std::cos(a)) * 256)),
                     static_cast<fixed>(std::lround((cy + r * std::sin(a)) * 256))});
    }
    return {c};
}

// The one contour a single-subpath path flattens to at flatness 1.
polygon flattened_outline(path* p, kq_memory_t* mem) {
    path flat;
    kx_path_init_local(&flat, mem);
    polygon poly(1);
    EXPECT_EQ(kx_path_copy_reducing(p, &flat, float2fixed(1.0), nullptr, 0), 0);
    for (const segment* s = kx_path_first_subpath(&flat); s; s = s->next)
        if (s->type != s_line_close) poly[0].push_back(s->point);
    kx_path_free(&flat, "test");
    return poly;
}

polygon random_polygon(std::mt19937& rng, int contours, int vertices, int size) {
    std::uniform_int_distribution<fixed> coord(-2 * P, (size + 2) * P);
    polygon poly;
    for (int c = 0; c < contours; ++c) {
        contour k;
        for (int i = 0; i < vertices; ++i) k.push_back({coord(rng), coord(rng)});
        poly.push_back(k);
    }
    return poly;
}

// Compares a fill with the reference: exactly without adjust (each pixel
// painted at most once), between the references with the adjust box
// shrunk and grown by one fixed unit otherwise (ties on the box's edge).
void expect_matches_reference(const test_target& t, const polygon& poly, int rule, fixed adj,
                              const std::string& what) {
    const int w = t.dev.width, h = t.dev.height;
    int bad = 0;
    if (adj == 0) {
        const std::vector<int> ref = reference_raster(poly, w, h, rule, 0, 0);
        for (int i = 0; i < w * h; ++i) {
            if (t.counts[i] != ref[i] && bad++ < 5)
                ADD_FAILURE() << what << ": pixel (" << i % w << "," << i / w << ") painted "
                              << t.counts[i] << " times, reference " << ref[i];
        }
    } else {
        const std::vector<int> lo = reference_raster(poly, w, h, rule, adj, adj, -1);
        const std::vector<int> hi = reference_raster(poly, w, h, rule, adj, adj, 1);
        for (int i = 0; i < w * h; ++i) {
            const int got = t.counts[i] != 0;
            if ((got < lo[i] || got > hi[i]) && bad++ < 5)
                ADD_FAILURE() << what << ": pixel (" << i % w << "," << i / w << ") painted "
                              << got << ", reference " << lo[i] << ".." << hi[i];
        }
    }
    EXPECT_EQ(bad, 0) << what;
}

struct shape_case {
    std::string name;
    polygon poly;
};

TEST_F(FillTest, ShapesMatchTheReferenceUnderBothRulesAndEveryAdjust) {
    std::vector<shape_case> shapes = {
        {"square in square, same turn",
         {rect(2 * P + 40, 3 * P + 10, 30 * P + 77, 28 * P + 200), rect(9 * P + 5, 10 * P, 20 * P + 128, 19 * P + 128)}},
        {"square in square, opposite turn",
         {rect(2 * P + 40, 3 * P + 10, 30 * P + 77, 28 * P + 200),
          rect(9 * P + 5, 10 * P, 20 * P + 128, 19 * P + 128, false)}},
        {"pixel-aligned squares", {rect(4 * P, 4 * P, 20 * P, 20 * P), rect(8 * P, 8 * P, 12 * P, 12 * P)}},
        {"five-pointed star", star(5, 16.3, 15.7, 14.2, 0, 2)},
        {"spiky star", star(23, 16.1, 16.4, 15.0, 4.3)},
        {"thin slivers", {{{P, P}, {30 * P, P + 90}, {2 * P, P + 60}}, {{3 * P, 5 * P}, {3 * P + 60, 29 * P}, {3 * P + 20, 2 * P}}}},
    };
    std::mt19937 rng(12345);
    const int extra = std::getenv("FILL_STRESS") ? std::atoi(std::getenv("FILL_STRESS")) : 0;
    for (int i = 0; i < 12 + extra; ++i)
        shapes.push_back({"random polygon", random_polygon(rng, 1 + i % 3, 5 + 4 * i, 32)});
    for (const shape_case& sc : shapes) {
        for (int rule : {kx_rule_winding_number, kx_rule_even_odd}) {
            for (fixed adj : {0, 76, 128}) {
                test_target t(34, 34);
                ASSERT_EQ(fill(t, sc.poly, fill_params(rule, adj, adj)), 0) << sc.name;
                expect_matches_reference(t, sc.poly, rule, adj,
                                         std::string(sc.name) + " rule " + std::to_string(rule) +
                                             " adjust " + std::to_string(adj));
            }
        }
    }
}

// Coordinates near the ends of the fixed range: 2^22 pixels is 2^30 fixed
// units, so an edge from -2^22 to +2^22 pixels spans 2^31 units, more than
// one step of a line walk; 2^23 and 2^24 pixels arrive clamped to the
// largest fixed values.
TEST_F(FillTest, HugeCoordinatesFillWhatTheReferenceSays) {
    const fixed e22 = fixed{1} << 30, e23 = max_fixed_clamped, top = max_fixed;
    std::vector<shape_case> shapes;
    for (fixed e : {e22, e23, top}) {
        const fixed lo = e == top ? min_fixed : -e;
        const std::string tag = e == e22 ? " 2^22" : e == e23 ? " clamped" : " full range";
        shapes.push_back({"rectangle", {rect(lo, lo, e, e)}});
        shapes.push_back({"rectangle, reversed", {rect(lo, lo, e, e, false)}});
        shapes.push_back({"rectangle right of the page", {rect(lo, 3 * P, 9 * P + 40, e)}});
        shapes.push_back({"triangle", {{{lo, lo}, {e, 7 * P + 19}, {5 * P, e}}}});
        shapes.push_back({"thin triangle through the page", {{{lo, lo}, {e, e}, {e, e - 3 * (e / 64)}}}});
        shapes.push_back({"strip", {{{lo, 10 * P}, {e, 20 * P + 77}, {e, 24 * P}, {lo, 14 * P + 3}}}});
        shapes.push_back({"vertical strip", {{{6 * P + 9, lo}, {11 * P, lo}, {13 * P + 200, e}, {7 * P, e}}}});
        shapes.push_back({"frame with a hole",
                          {rect(lo, lo, e, e), rect(4 * P, 5 * P, 20 * P + 100, 25 * P, false)}});
        for (auto* s = &shapes[shapes.size() - 8]; s != shapes.data() + shapes.size(); ++s)
            s->name += tag;
    }
    for (const shape_case& sc : shapes) {
        for (bool close : {true, false}) {
            for (int rule : {kx_rule_winding_number, kx_rule_even_odd}) {
                for (fixed adj : {0, 76}) {
                    test_target t(30, 30);
                    path p;
                    kx_path_init_local(&p, env.mem());
                    ASSERT_EQ(polygon_to_path(&p, sc.poly, close), 0);
                    const kx_fill_params params = fill_params(rule, adj, adj);
                    EXPECT_EQ(kx_general_fill_path(&t.dev, &pis, &p, &params, &black, nullptr), 0);
                    kx_path_free(&p, "test");
                    expect_matches_reference(t, sc.poly, rule, adj,
                                             std::string(sc.name) + (close ? "" : " open") +
                                                 " rule " + std::to_string(rule) + " adjust " +
                                                 std::to_string(adj));
                }
            }
        }
    }
}

TEST_F(FillTest, HugeClipRegionsLimitThePaintExactly) {
    const fixed e = fixed{1} << 30;
    const polygon clips[] = {
        {rect(-e, -e, e, e)},
        {{{-e, -e}, {e, 9 * P + 100}, {4 * P, e}}},
        {{{min_fixed, 3 * P}, {max_fixed, 17 * P}, {max_fixed, 19 * P}, {min_fixed, 8 * P}}},
    };
    for (const polygon& cpoly : clips) {
        clip_path cp;
        ASSERT_EQ(kx_cpath_init_local(&cp, env.mem()), 0);
        kq_fixed_rect box{{-4 * P, -4 * P}, {28 * P, 28 * P}};
        ASSERT_EQ(kx_cpath_from_rectangle(&cp, &box), 0);
        path cpp;
        kx_path_init_local(&cpp, env.mem());
        ASSERT_EQ(polygon_to_path(&cpp, cpoly), 0);
        kq_imager_state cpis = pis;
        cpis.fill_adjust = {0, 0};
        ASSERT_GE(kx_cpath_intersect(&cp, &cpp, kx_rule_winding_number, &cpis), 0);
        kx_path_free(&cpp, "test");
        test_target t(24, 24);
        const polygon page = {rect(-2 * P, -2 * P, 26 * P, 26 * P)};
        ASSERT_EQ(fill(t, page, fill_params(kx_rule_winding_number, 0, 0), &cp), 0);
        expect_matches_reference(t, cpoly, kx_rule_winding_number, 0, "huge clip");
        kx_cpath_free(&cp, "test");
    }
}

TEST_F(FillTest, EvenOddLeavesAHoleWhereNonzeroFillsSolid) {
    const polygon poly = {rect(2 * P, 2 * P, 14 * P, 14 * P), rect(6 * P, 6 * P, 10 * P, 10 * P)};
    test_target nz(16, 16), eo(16, 16);
    ASSERT_EQ(fill(nz, poly, fill_params(kx_rule_winding_number, 0, 0)), 0);
    ASSERT_EQ(fill(eo, poly, fill_params(kx_rule_even_odd, 0, 0)), 0);
    EXPECT_EQ(nz.at(8, 8), 1);
    EXPECT_EQ(eo.at(8, 8), 0);
    EXPECT_EQ(eo.at(3, 8), 1);
    EXPECT_EQ(nz.at(1, 1), 0);
}

TEST_F(FillTest, CoincidentOppositeEdgesDoNotSplitTheSpan) {
    // Two squares side by side, the same turn: the shared edge is walked
    // once downward and once upward.
    const polygon poly = {rect(2 * P, 2 * P, 6 * P, 6 * P), rect(6 * P, 2 * P, 10 * P, 6 * P)};
    test_target t(12, 8);
    ASSERT_EQ(fill(t, poly, fill_params(kx_rule_winding_number, 0, 0)), 0);
    ASSERT_EQ(t.rects.size(), 1u);
    EXPECT_EQ(t.rects[0].x, 2);
    EXPECT_EQ(t.rects[0].w, 8);
    EXPECT_EQ(t.rects[0].h, 4);
}

TEST_F(FillTest, CrossingLinesSplitTheBandAtTheCrossing) {
    // A bow tie: its two slanted sides cross at (8, 8) pixels.
    const polygon poly = {{{2 * P, 2 * P}, {14 * P, 14 * P}, {14 * P, 2 * P}, {2 * P, 14 * P}}};
    test_target t(16, 16);
    ASSERT_EQ(fill(t, poly, fill_params(kx_rule_winding_number, 0, 0)), 0);
    expect_matches_reference(t, poly, kx_rule_winding_number, 0, "bow tie");
    bool below = false, above = false;
    for (const trap_call& c : t.traps) {
        EXPECT_FALSE(c.ybot < 8 * P && c.ytop > 8 * P) << "a band runs through the crossing";
        below |= c.ytop == 8 * P;
        above |= c.ybot == 8 * P;
    }
    EXPECT_TRUE(below && above);
}

TEST_F(FillTest, MaxFillBandSplitsAtBandMultiples) {
    test_target t(8, 40, 4);
    const polygon poly = {rect(P, 3 * P + 100, 6 * P, 37 * P)};
    ASSERT_EQ(fill(t, poly, fill_params(kx_rule_winding_number, 0, 0)), 0);
    ASSERT_FALSE(t.rects.empty());
    for (const rect_call& r : t.rects) {
        EXPECT_LE(r.h, 4);
        EXPECT_EQ(r.y / 4, (r.y + r.h - 1) / 4) << "a rectangle crosses a band boundary at row " << r.y;
    }
    expect_matches_reference(t, poly, kx_rule_winding_number, 0, "banded rectangle");
}

TEST_F(FillTest, OnePixelStripWithHalfPixelAdjustPaintsOneColumn) {
    const polygon poly = {rect(P, P, 2 * P, 6 * P)};
    test_target t(4, 8);
    ASSERT_EQ(fill(t, poly, fill_params(kx_rule_winding_number, 128, 128)), 0);
    for (int y = 0; y < 8; ++y) {
        EXPECT_EQ(t.at(0, y), 0);
        EXPECT_EQ(t.at(2, y), 0);
    }
    EXPECT_EQ(t.at(1, 1), 1);
    EXPECT_EQ(t.at(1, 5), 1);
    EXPECT_EQ(t.at(1, 6), 0);
}

// XOR-like raster operations are painted so that no pixel is touched twice:
// a rectangle as one call.
int recording_copy_rop(kx_device* dev, const std::uint8_t*, int, std::uint32_t, kx_bitmap_id,
                       const kx_color_index*, const kx_tile_bitmap*, const kx_color_index*, int x,
                       int y, int w, int h, int, int, kq_logical_operation) {
    return counting_fill_rectangle(dev, x, y, w, h, 1);
}

TEST_F(FillTest, NonIdempotentOperationPaintsARectangleAtOnce) {
    test_target t(8, 8);
    t.dev.procs.copy_rop = recording_copy_rop;
    pis.log_op = 0x66;   // source XOR destination
    ASSERT_EQ(fill(t, {rect(P, P, 2 * P, 6 * P)}, fill_params(kx_rule_winding_number, 128, 128)), 0);
    ASSERT_EQ(t.rects.size(), 1u);
    EXPECT_EQ(t.rects[0].x, 1);
    EXPECT_EQ(t.rects[0].w, 1);
    EXPECT_EQ(t.rects[0].y, 1);
    EXPECT_EQ(t.rects[0].h, 5);
    EXPECT_TRUE(t.traps.empty());
    // A triangle without adjust goes through trapezoids, each pixel once.
    t.clear();
    const polygon tri = {{{P, P}, {7 * P, 2 * P}, {3 * P, 7 * P}}};
    ASSERT_EQ(fill(t, tri, fill_params(kx_rule_winding_number, 0, 0)), 0);
    EXPECT_FALSE(t.traps.empty());
    expect_matches_reference(t, tri, kx_rule_winding_number, 0, "xor triangle");
}

TEST_F(FillTest, PathsOutsideTheClippingBoxPaintNothing) {
    test_target t(8, 8);
    EXPECT_EQ(fill(t, {rect(20 * P, 20 * P, 30 * P, 30 * P)}, fill_params(kx_rule_winding_number, 76, 76)), 0);
    EXPECT_TRUE(t.rects.empty());
    EXPECT_TRUE(t.traps.empty());
    // Touching the box's right edge from outside: the adjust keeps the box
    // from being empty, but nothing lands on the device.
    EXPECT_EQ(fill(t, {rect(8 * P, 2 * P, 9 * P, 3 * P)}, fill_params(kx_rule_winding_number, 76, 76)), 0);
    for (int c : t.counts) EXPECT_EQ(c, 0);
}

TEST_F(FillTest, ClipPathLimitsThePaint) {
    test_target t(20, 20);
    clip_path cp;
    ASSERT_EQ(kx_cpath_init_local(&cp, env.mem()), 0);
    kq_fixed_rect box{{5 * P, 6 * P}, {12 * P, 15 * P}};
    ASSERT_EQ(kx_cpath_from_rectangle(&cp, &box), 0);
    const polygon poly = star(7, 10.2, 9.8, 9.5, 3.1);
    ASSERT_EQ(fill(t, poly, fill_params(kx_rule_winding_number, 0, 0), &cp), 0);
    const std::vector<int> ref = reference_raster(poly, 20, 20, kx_rule_winding_number, 0, 0);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x) {
            const bool in_clip = x >= 5 && x < 12 && y >= 6 && y < 15;
            EXPECT_EQ(t.at(x, y), in_clip ? ref[y * 20 + x] : 0) << x << "," << y;
        }
    kx_cpath_free(&cp, "test");
}

// Segments of a path as a flat record, pointers included.
struct seg_snapshot {
    const segment* self;
    const segment* prev;
    const segment* next;
    int type;
    kq_fixed_point pt;
};
std::vector<seg_snapshot> snapshot(const path& p) {
    std::vector<seg_snapshot> out;
    for (const segment* s = kx_path_first_subpath(&p); s; s = s->next)
        out.push_back({s, s->prev, s->next, s->type, s->point});
    return out;
}

TEST_F(FillTest, PathIsUnchangedAfterTheFill) {
    // Open subpaths (a triangle and a quadrilateral with a curve) are closed
    // only while filling.
    path p;
    kx_path_init_local(&p, env.mem());
    ASSERT_EQ(kx_path_add_point(&p, P, P), 0);
    ASSERT_EQ(kx_path_add_line(&p, 9 * P, 2 * P), 0);
    ASSERT_EQ(kx_path_add_line(&p, 4 * P, 8 * P), 0);
    ASSERT_EQ(kx_path_add_point(&p, 10 * P, 10 * P), 0);
    ASSERT_EQ(kx_path_add_curve(&p, 14 * P, 9 * P, 16 * P, 15 * P, 11 * P, 16 * P), 0);
    ASSERT_EQ(kx_path_add_line(&p, 10 * P, 14 * P), 0);
    kq_fixed_rect box;
    ASSERT_EQ(kx_path_bbox(&p, &box), 0);
    const std::vector<seg_snapshot> before = snapshot(p);
    std::vector<std::uint8_t> record(sizeof p);
    std::memcpy(record.data(), &p, sizeof p);
    std::vector<subpath> starts;
    for (subpath* s = kx_path_first_subpath(&p); s; s = static_cast<subpath*>(s->last_segment->next))
        starts.push_back(*s);

    test_target t(20, 20);
    const kx_fill_params params = fill_params(kx_rule_even_odd, 0, 0);
    ASSERT_EQ(kx_general_fill_path(&t.dev, &pis, &p, &params, &black, nullptr), 0);
    EXPECT_FALSE(t.rects.empty());

    const std::vector<seg_snapshot> after = snapshot(p);
    ASSERT_EQ(before.size(), after.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(before[i].self, after[i].self);
        EXPECT_EQ(before[i].prev, after[i].prev);
        EXPECT_EQ(before[i].next, after[i].next);
        EXPECT_EQ(before[i].type, after[i].type);
    }
    EXPECT_EQ(std::memcmp(record.data(), &p, sizeof p), 0);
    std::size_t i = 0;
    for (subpath* s = kx_path_first_subpath(&p); s; s = static_cast<subpath*>(s->last_segment->next), ++i)
        EXPECT_EQ(s->last_segment, starts[i].last_segment);
    kx_path_free(&p, "test");
}

TEST_F(FillTest, CurvesFillAsTheirFlattenedOutline) {
    // At flatness 1 a curved path is filled by trapezoids from the same
    // pieces the flattening copy makes.
    path p;
    kx_path_init_local(&p, env.mem());
    ASSERT_EQ(kx_path_add_point(&p, 2 * P, 10 * P), 0);
    ASSERT_EQ(kx_path_add_curve(&p, 2 * P, 30 * P, 30 * P, 30 * P, 30 * P + 50, 10 * P), 0);
    ASSERT_EQ(kx_path_add_curve(&p, 30 * P, -8 * P, 10 * P, 40 * P, 2 * P, 10 * P), 0);
    ASSERT_EQ(kx_path_close_subpath(&p), 0);
    const polygon poly = flattened_outline(&p, env.mem());
    for (int rule : {kx_rule_winding_number, kx_rule_even_odd}) {
        test_target t(34, 34);
        const kx_fill_params params = fill_params(rule, 0, 0, 1.0f);
        ASSERT_EQ(kx_general_fill_path(&t.dev, &pis, &p, &params, &black, nullptr), 0);
        expect_matches_reference(t, poly, rule, 0, "curved outline");
    }
    kx_path_free(&p, "test");
}

TEST_F(FillTest, RandomCurvedContoursFillAsTheirFlattenedOutline) {
    // Random control points give curves that turn inside themselves, dip
    // below their ends and run up and down: lines walk curves both ways,
    // from their ends and from turns inside them, and the pieces must be
    // the ones the flattening copy makes.
    std::mt19937 rng(4711);
    std::uniform_int_distribution<fixed> coord(-P, 33 * P);
    for (int round = 0; round < 24; ++round) {
        path p;
        kx_path_init_local(&p, env.mem());
        const int contours = 1 + round % 3;
        for (int c = 0; c < contours; ++c) {
            ASSERT_EQ(kx_path_add_point(&p, coord(rng), coord(rng)), 0);
            for (int i = 0; i < 2 + round % 4; ++i) {
                const fixed x1 = coord(rng), y1 = coord(rng), x2 = coord(rng), y2 = coord(rng);
                ASSERT_EQ(kx_path_add_curve(&p, x1, y1, x2, y2, coord(rng), coord(rng)), 0);
            }
            if (round % 2) {
                ASSERT_EQ(kx_path_add_line(&p, coord(rng), coord(rng)), 0);
            }
            ASSERT_EQ(kx_path_close_subpath(&p), 0);
        }
        // One polygon contour per subpath of the flattened copy.
        path flat;
        kx_path_init_local(&flat, env.mem());
        ASSERT_EQ(kx_path_copy_reducing(&p, &flat, float2fixed(1.0), nullptr, 0), 0);
        polygon poly;
        for (const segment* s = kx_path_first_subpath(&flat); s; s = s->next) {
            if (s->type == s_start) poly.emplace_back();
            if (s->type != s_line_close) poly.back().push_back(s->point);
        }
        kx_path_free(&flat, "test");
        for (int rule : {kx_rule_winding_number, kx_rule_even_odd}) {
            test_target t(34, 34);
            const kx_fill_params params = fill_params(rule, 0, 0, 1.0f);
            ASSERT_EQ(kx_general_fill_path(&t.dev, &pis, &p, &params, &black, nullptr), 0);
            expect_matches_reference(t, poly, rule, 0,
                                     "random curves round " + std::to_string(round) + " rule " + std::to_string(rule));
        }
        kx_path_free(&p, "test");
    }
}

// One copy of a small outline, reversed or not: an M whose feet stand on
// one row (four lines start there, between flat edges), a corner given
// twice (a segment of no length) at the top of a stem, a bow tie whose
// sides cross just above the M's peak, below a row's centre line (the
// trapezoid scan goes row by row there), and a second one crossing two rows
// higher (crossed between two rows); with `curved`, a dome of one curve
// above them.
int add_outline_copy(path* p, bool reversed, bool curved) {
    const std::vector<contour> lines = {
        {{2 * P + 40, 2 * P + 10}, {4 * P, 2 * P + 10}, {6 * P + 100, 8 * P}, {8 * P + 30, 2 * P + 10},
         {10 * P, 2 * P + 10}, {10 * P, 13 * P}, {10 * P, 13 * P}, {6 * P, 10 * P + 60}, {2 * P + 40, 13 * P}},
        {{11 * P + 20, 3 * P + 100}, {17 * P, 13 * P + 100}, {17 * P, 3 * P + 100}, {11 * P + 20, 13 * P + 100}},
        {{17 * P + 60, 6 * P + 10}, {19 * P + 200, 14 * P + 50}, {19 * P + 200, 6 * P + 10}, {17 * P + 60, 14 * P + 50}},
    };
    for (contour c : lines) {
        if (reversed) std::reverse(c.begin(), c.end());
        int code = kx_path_add_point(p, c[0].x, c[0].y);
        for (std::size_t i = 1; code >= 0 && i < c.size(); ++i) code = kx_path_add_line(p, c[i].x, c[i].y);
        if (code >= 0) code = kx_path_close_subpath(p);
        if (code < 0) return code;
    }
    if (!curved) return 0;
    // The dome always runs one way: a curve reversed may flatten to other points.
    int code = kx_path_add_point(p, 3 * P, 14 * P + 30);
    if (code >= 0) code = kx_path_add_curve(p, 3 * P, 17 * P + 100, 15 * P + 70, 17 * P + 100, 15 * P + 70, 14 * P + 30);
    if (code >= 0) code = kx_path_close_subpath(p);
    return code;
}

// Thousands of copies of one outline on top of each other paint what one
// copy paints under the nonzero rule (also when every other copy runs the
// other way and one more copy is added), and under even-odd what one or two
// copies do, by the count's parity; in every way of filling: bands of
// trapezoids with and without fill adjust, a glyph's pseudo-rasterized
// fill, and scan lines (curves flattened finer than a pixel).  The work of
// keeping the lines in x order grows with the lines, not their square: the
// copies' lines start and cross in runs that rank alike.
TEST_F(FillTest, ThousandsOfCoincidentContoursPaintWhatOneDoes) {
    struct mode {
        const char* name;
        fixed adjust;
        bool curved;
        float flatness;
    };
    const mode modes[] = {
        {"trapezoids", 0, false, 1.0f},    {"adjust 76", 76, false, 1.0f},
        {"adjust 128", 128, false, 1.0f},  {"character", -1, false, 0.2f},
        {"scan lines", 0, true, 0.5f},     {"scan lines adjust 128", 128, true, 0.5f},
    };
    struct copies {
        int count;
        bool alternate;   // every other copy reversed
    };
    const int W = 20, H = 20;
    auto painted = [&](const mode& m, int rule, copies c, std::uint64_t* steps) {
        test_target t(W, H);
        path p;
        kx_path_init_local(&p, env.mem());
        for (int k = 0; k < c.count; ++k)
            EXPECT_EQ(add_outline_copy(&p, c.alternate && k % 2 == 1, m.curved), 0);
        std::uint64_t tally = 0;
        fill_order_steps_tally = &tally;
        const kx_fill_params params = fill_params(rule, m.adjust, m.adjust, m.flatness);
        EXPECT_EQ(kx_general_fill_path(&t.dev, &pis, &p, &params, &black, nullptr), 0) << m.name;
        fill_order_steps_tally = nullptr;
        kx_path_free(&p, "test");
        if (steps) *steps = tally;
        std::vector<int> out(t.counts.size());
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = t.counts[i] != 0;
        return out;
    };
    const std::vector<int> none(static_cast<std::size_t>(W) * H, 0);
    for (const mode& m : modes) {
        for (int rule : {kx_rule_winding_number, kx_rule_even_odd}) {
            const std::vector<int> one = painted(m, rule, {1, false}, nullptr);
            EXPECT_NE(one, none) << m.name;
            const bool nonzero = rule == kx_rule_winding_number;
            // Two copies under even-odd: nothing inside, but the adjust
            // and a glyph's fill still paint flat edges.
            const std::vector<int> two = painted(m, rule, {2, false}, nullptr);
            if (m.adjust == 0) {
                EXPECT_EQ(two == none, !nonzero) << m.name;
            }
            const copies cases[] = {{1000, false}, {1001, false}, {1001, true}};
            for (const copies& c : cases) {
                std::uint64_t steps = 0;
                const std::vector<int> many = painted(m, rule, c, &steps);
                const std::vector<int>& want = nonzero || c.count % 2 ? one : two;
                const std::string what = std::string(m.name) + (nonzero ? " nonzero " : " even-odd ") +
                                         std::to_string(c.count) + (c.alternate ? " alternating" : "");
                int bad = 0;
                for (int i = 0; i < W * H; ++i)
                    if (many[i] != want[i] && bad++ < 5)
                        ADD_FAILURE() << what << ": pixel (" << i % W << "," << i / W << ") painted "
                                      << many[i] << ", one or two copies' fill " << want[i];
                // A few steps a copy, where walks along the runs took thousands.
                EXPECT_LT(steps, 64u * c.count) << what;
            }
        }
    }
}

TEST_F(FillTest, ManySubpathsAndManyLinesAllocateAndFreeCleanly) {
    // 60 subpaths (scanned from a merged copy) and more active lines than
    // the local records hold.
    polygon grid;
    for (int j = 0; j < 6; ++j)
        for (int i = 0; i < 10; ++i)
            grid.push_back(rect(i * 3 * P + 100, j * 5 * P + 30, i * 3 * P + 2 * P + 7, j * 5 * P + 4 * P));
    for (int rule : {kx_rule_winding_number, kx_rule_even_odd}) {
        test_target t(32, 32);
        ASSERT_EQ(fill(t, grid, fill_params(rule, 0, 0)), 0);
        expect_matches_reference(t, grid, rule, 0, "grid of 60 rectangles");
    }
    const polygon comb = star(40, 16, 16, 15.5, 2.0);
    test_target t(32, 32);
    ASSERT_EQ(fill(t, comb, fill_params(kx_rule_even_odd, 0, 0)), 0);
    expect_matches_reference(t, comb, kx_rule_even_odd, 0, "40-point star");
}

// Painted rows whose centre lies in no trapezoid handed to the device:
// rows the scan painted straight from its line list.
int rows_painted_without_trapezoids(const test_target& t) {
    int n = 0;
    for (int y = 0; y < t.dev.height; ++y) {
        bool painted = false;
        for (int x = 0; x < t.dev.width && !painted; ++x) painted = t.at(x, y) != 0;
        const std::int64_t centre = std::int64_t{y} * 256 + 128;
        bool in_trap = false;
        for (const trap_call& c : t.traps) in_trap |= c.ybot <= centre && centre < c.ytop;
        n += painted && !in_trap;
    }
    return n;
}

TEST_F(FillTest, DenseCrossingsArePaintedRowByRowAsTheReferenceSays) {
    // Where lines cross more often than once a pixel row, the scan paints
    // row by row; where the crossings stop it goes back to trapezoids.
    std::mt19937 rng(4242);
    const polygon dense = star(60, 40.3, 39.6, 38.2, 35.1, 59);
    polygon with_bar = dense;
    with_bar.push_back(rect(70 * P + 31, 20 * P + 5, 76 * P + 200, 126 * P + 77));
    // Eight thin strands that all cross near the top, run apart without a
    // crossing for 50 rows (the scan goes back to trapezoids) and converge
    // to cross again near the bottom (rows again, on the same lines).
    polygon strands;
    auto px = [](double v) { return static_cast<fixed>(std::lround(v * 256)); };
    for (int k = 0; k < 8; ++k) {
        const double a = 10 + 7 * k, c = 10 + 7 * (7 - k), f = 40 + 0.3 * k + 0.05 * (k % 3);
        const double e = c + (f - c) * 66 / 60, w = 1.5;
        strands.push_back({{px(a), px(2)}, {px(c), px(10)}, {px(e), px(76)},
                           {px(e + w), px(76)}, {px(c + w), px(10)}, {px(a + w), px(2)}});
    }
    struct dense_case {
        std::string name;
        polygon poly;
        int width, height, band;
        bool back_to_trapezoids;
    };
    const std::vector<dense_case> cases = {
        {"dense star", dense, 82, 82, 0, false},
        {"dense star cut by the page", star(60, 30.5, 25.2, 38.2, 35.1, 59), 64, 48, 0, false},
        {"dense star in bands of 4 rows", dense, 82, 82, 4, false},
        {"dense star over a tall bar", with_bar, 82, 128, 0, true},
        {"random polygon of 200 vertices", random_polygon(rng, 2, 100, 60), 64, 64, 0, false},
        {"strands crossing, apart, crossing again", strands, 80, 80, 0, false},
    };
    for (const dense_case& dc : cases) {
        for (int rule : {kx_rule_winding_number, kx_rule_even_odd}) {
            const std::string what = dc.name + " rule " + std::to_string(rule);
            test_target t(dc.width, dc.height, dc.band);
            ASSERT_EQ(fill(t, dc.poly, fill_params(rule, 0, 0)), 0) << what;
            expect_matches_reference(t, dc.poly, rule, 0, what);
            EXPECT_GT(rows_painted_without_trapezoids(t), 10) << what;
            if (dc.band != 0) {
                for (const rect_call& r : t.rects)
                    EXPECT_EQ(r.y / dc.band, (r.y + r.h - 1) / dc.band) << what << " row " << r.y;
            }
            if (dc.back_to_trapezoids) {
                // The bar above the star is painted in rectangles of many rows.
                bool tall = false;
                for (const rect_call& r : t.rects) tall |= r.y >= 50 && r.h > 8;
                EXPECT_TRUE(tall) << what;
            }
        }
    }
    // A failing paint in the middle of the rows ends the fill with its error
    // and leaves the path as it was.
    int calls = 0;
    {
        test_target t(82, 82);
        ASSERT_EQ(fill(t, dense, fill_params(kx_rule_even_odd, 0, 0)), 0);
        calls = static_cast<int>(t.rects.size());
        ASSERT_GT(calls, 100);
    }
    for (int fail_after : {0, calls / 3, 2 * calls / 3, calls - 1}) {
        test_target t(82, 82);
        t.dev.fail_after = fail_after;
        path p;
        kx_path_init_local(&p, env.mem());
        ASSERT_EQ(polygon_to_path(&p, dense, false), 0);
        const std::vector<seg_snapshot> before = snapshot(p);
        const kx_fill_params params = fill_params(kx_rule_even_odd, 0, 0);
        EXPECT_EQ(kx_general_fill_path(&t.dev, &pis, &p, &params, &black, nullptr), -13) << fail_after;
        const std::vector<seg_snapshot> after = snapshot(p);
        ASSERT_EQ(before.size(), after.size());
        for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(before[i].next, after[i].next);
        kx_path_free(&p, "test");
    }
}

TEST_F(FillTest, PathsMuchLargerThanThePageReturnSuccessAndMatchTheReference) {
    // The scan stops at the top of the page with lines still crossing
    // there; the fill's result is still plain success.
    std::mt19937 rng(777);
    for (int i = 0; i < 40; ++i) {
        const int size = 8 + i % 20;
        const polygon poly = random_polygon(rng, 1 + i % 3, 3 + i % 13, size);
        for (int rule : {kx_rule_winding_number, kx_rule_even_odd}) {
            for (fixed adj : {0, 76, 128}) {
                const std::string what = "polygon " + std::to_string(i) + " rule " +
                                         std::to_string(rule) + " adjust " + std::to_string(adj);
                test_target t(size / 2 + 1, size / 2 + 1);
                ASSERT_EQ(fill(t, poly, fill_params(rule, adj, adj)), 0) << what;
                expect_matches_reference(t, poly, rule, adj, what);
            }
        }
    }
}

TEST_F(FillTest, DenseCurvesFillAsTheirFlattenedOutline) {
    // Curves crossing each other many times a row: the rows follow each
    // curve from piece to piece.
    path p;
    kx_path_init_local(&p, env.mem());
    const int n = 31;
    for (int i = 0; i <= n; ++i) {
        const double a0 = 2 * M_PI * (i % n) * 15 / n, a1 = 2 * M_PI * ((i + 1) % n) * 15 / n;
        auto px = [](double a, double r) { return static_cast<fixed>(std::lround((32.3 + r * std::cos(a)) * 256)); };
        auto py = [](double a, double r) { return static_cast<fixed>(std::lround((31.7 + r * std::sin(a)) * 256)); };
        if (i == 0) {
            ASSERT_EQ(kx_path_add_point(&p, px(a0, 30), py(a0, 30)), 0);
        } else {
            ASSERT_EQ(kx_path_add_curve(&p, px(a0 + 0.4, 12), py(a0 + 0.4, 12), px(a1 - 0.4, 12),
                                        py(a1 - 0.4, 12), px(a1, 30), py(a1, 30)),
                      0);
        }
    }
    ASSERT_EQ(kx_path_close_subpath(&p), 0);
    const polygon poly = flattened_outline(&p, env.mem());
    for (int rule : {kx_rule_winding_number, kx_rule_even_odd}) {
        test_target t(66, 66);
        const kx_fill_params params = fill_params(rule, 0, 0, 1.0f);
        ASSERT_EQ(kx_general_fill_path(&t.dev, &pis, &p, &params, &black, nullptr), 0);
        expect_matches_reference(t, poly, rule, 0, "dense curves rule " + std::to_string(rule));
        EXPECT_GT(rows_painted_without_trapezoids(t), 10) << rule;
    }
    kx_path_free(&p, "test");
}

TEST_F(FillTest, RectangleSetsMatchTheReferenceAndPaintEachPixelOnce) {
    // Paths of axis-aligned rectangles: the same or mixed turning, apart,
    // touching, overlapping in their pixels or only between pixel centres,
    // with corners on pixel edges, centres and anywhere between, under both
    // rules and with a clip.
    std::mt19937 rng(2024);
    std::uniform_int_distribution<int> coarse(0, 60);
    std::uniform_int_distribution<int> frac(0, 3);
    const fixed fracs[4] = {0, 128, 127, 77};
    auto coord = [&] { return static_cast<fixed>(coarse(rng) * P / 2 + fracs[frac(rng)]); };
    for (int round = 0; round < 120; ++round) {
        // 0: one rectangle in each of 16 cells, the same turn, corners
        // anywhere in the cell (neighbours may touch); 1: 16 to 24
        // rectangles anywhere, the same turn (their pixels overlap); 2: as
        // 0 with mixed turns; 3: a grid of touching squares.
        const int kind = round % 4;
        polygon poly;
        if (kind == 0 || kind == 2) {
            std::uniform_int_distribution<int> in_cell(0, 16);
            auto cell_coord = [&](int cell) {
                return static_cast<fixed>(cell * 8 * P + in_cell(rng) * P / 2 + (in_cell(rng) < 8 ? 0 : fracs[frac(rng)]));
            };
            for (int j = 0; j < 4; ++j)
                for (int i = 0; i < 4; ++i) {
                    fixed x0 = std::min(cell_coord(i), (i + 1) * 8 * P), x1 = std::min(cell_coord(i), (i + 1) * 8 * P);
                    fixed y0 = std::min(cell_coord(j), (j + 1) * 8 * P), y1 = std::min(cell_coord(j), (j + 1) * 8 * P);
                    if (x0 > x1) std::swap(x0, x1);
                    if (y0 > y1) std::swap(y0, y1);
                    poly.push_back(rect(x0, y0, x1, y1, kind == 0 ? (round & 8) != 0 : ((i + j) & 1) != 0));
                }
        } else if (kind == 1) {
            const int n = 16 + round % 9;
            for (int k = 0; k < n; ++k) {
                fixed x0 = coord(), x1 = coord(), y0 = coord(), y1 = coord();
                if (x0 > x1) std::swap(x0, x1);
                if (y0 > y1) std::swap(y0, y1);
                poly.push_back(rect(x0, y0, x1, y1));
            }
        } else {
            const fixed w = 3 * P + fracs[(round / 4) % 4];
            for (int j = 0; j < 5; ++j)
                for (int i = 0; i < 6; ++i)
                    poly.push_back(rect(i * w + 40, j * w + 90, i * w + 40 + w, j * w + 90 + w, round & 4));
        }
        for (int rule : {kx_rule_winding_number, kx_rule_even_odd}) {
            test_target t(32, 32);
            ASSERT_EQ(fill(t, poly, fill_params(rule, 0, 0)), 0);
            expect_matches_reference(t, poly, rule, 0, "rectangles, round " + std::to_string(round));
        }
    }
    // A clip path cuts the rectangles as it cuts any fill.
    polygon two, clipped;
    for (int k = 0; k < 16; ++k) {
        const fixed y = k * 2 * P;
        two.push_back(rect(2 * P, y, 12 * P, y + P + 100));
        two.push_back(rect(14 * P, y, 30 * P, y + P + 100));
        clipped.push_back(rect(5 * P, y, 12 * P, y + P + 100));
        clipped.push_back(rect(14 * P, y, 20 * P, y + P + 100));
    }
    clip_path cp;
    ASSERT_EQ(kx_cpath_init_local(&cp, env.mem()), 0);
    kq_fixed_rect box{{5 * P, 0}, {20 * P, 32 * P}};
    ASSERT_EQ(kx_cpath_from_rectangle(&cp, &box), 0);
    test_target t(32, 32);
    ASSERT_EQ(fill(t, two, fill_params(kx_rule_winding_number, 0, 0), &cp), 0);
    expect_matches_reference(t, clipped, kx_rule_winding_number, 0, "clipped rectangles");
    kx_cpath_free(&cp, "test");
}

TEST_F(FillTest, OneRectanglePathsArePaintedAsOneRectangle) {
    // A path of one axis-aligned rectangle, corners on pixel edges, centres
    // and anywhere between, either turn, both rules: the reference's pixels,
    // painted by one rectangle and no trapezoid.  A path of one other shape
    // still takes the general fill.
    std::mt19937 rng(77);
    std::uniform_int_distribution<int> coarse(0, 60);
    std::uniform_int_distribution<int> frac(0, 3);
    const fixed fracs[4] = {0, 128, 127, 77};
    auto coord = [&] { return static_cast<fixed>(coarse(rng) * P / 2 + fracs[frac(rng)]); };
    for (int round = 0; round < 60; ++round) {
        fixed x0 = coord(), x1 = coord(), y0 = coord(), y1 = coord();
        if (x0 > x1) std::swap(x0, x1);
        if (y0 > y1) std::swap(y0, y1);
        const polygon poly = {rect(x0, y0, x1, y1, (round & 1) != 0)};
        for (int rule : {kx_rule_winding_number, kx_rule_even_odd}) {
            test_target t(32, 32);
            ASSERT_EQ(fill(t, poly, fill_params(rule, 0, 0)), 0);
            const std::string what = "rectangle, round " + std::to_string(round);
            expect_matches_reference(t, poly, rule, 0, what);
            EXPECT_TRUE(t.traps.empty()) << what;
            EXPECT_LE(t.rects.size(), 1u) << what;
        }
    }
    const polygon triangle = {{{2 * P, 2 * P}, {20 * P + 77, 3 * P}, {6 * P, 19 * P + 128}}};
    test_target t(32, 32);
    ASSERT_EQ(fill(t, triangle, fill_params(kx_rule_winding_number, 0, 0)), 0);
    expect_matches_reference(t, triangle, kx_rule_winding_number, 0, "triangle");
    EXPECT_GT(t.rects.size() + t.traps.size(), 1u);
}

TEST_F(FillTest, PaintErrorsAreReturnedAndThePathRestored) {
    test_target t(32, 32);
    t.dev.fail_after = 3;
    const polygon poly = star(30, 16, 16, 15, 3);
    path p;
    kx_path_init_local(&p, env.mem());
    ASSERT_EQ(polygon_to_path(&p, poly, false), 0);
    const std::vector<seg_snapshot> before = snapshot(p);
    const kx_fill_params params = fill_params(kx_rule_winding_number, 0, 0);
    EXPECT_EQ(kx_general_fill_path(&t.dev, &pis, &p, &params, &black, nullptr), -13);
    const std::vector<seg_snapshot> after = snapshot(p);
    ASSERT_EQ(before.size(), after.size());
    for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(before[i].next, after[i].next);
    kx_path_free(&p, "test");
}

// On a device whose trapezoid slot is the default filler the scan paints
// slanted spans row by row itself: the rectangles must be the very ones the
// filler gives (same calls in the same order), the pixels the reference's,
// and a failing paint call must reach the caller.
TEST_F(FillTest, SpansPaintedByRowsGiveTheDefaultFillersRectangles) {
    const fixed big = fixed{1} << 30;
    std::vector<shape_case> shapes = {
        {"spiky star", star(23, 16.1, 16.4, 15.0, 4.3)},
        {"five-pointed star", star(5, 16.3, 15.7, 14.2, 0, 2)},
        {"dense star", star(61, 16, 16, 15.5, 14.8, 29)},
        {"thin slivers", {{{P, P}, {30 * P, P + 90}, {2 * P, P + 60}}, {{3 * P, 5 * P}, {3 * P + 60, 29 * P}, {3 * P + 20, 2 * P}}}},
        {"huge thin triangle", {{{-big, -big}, {big, big}, {big, big - 3 * (big / 64)}}}},
        {"huge strip", {{{-big, 10 * P}, {big, 20 * P + 77}, {big, 24 * P}, {-big, 14 * P + 3}}}},
    };
    std::mt19937 rng(777);
    for (int i = 0; i < 6; ++i) shapes.push_back({"random polygon", random_polygon(rng, 1 + i % 2, 7 + 9 * i, 32)});
    for (const shape_case& sc : shapes) {
        for (int rule : {kx_rule_winding_number, kx_rule_even_odd}) {
            const std::string what = sc.name + " rule " + std::to_string(rule);
            const kx_fill_params params = fill_params(rule, 0, 0);
            test_target through_filler(34, 34), by_rows(34, 34);
            by_rows.dev.procs.fill_trapezoid = kx_default_fill_trapezoid;
            ASSERT_EQ(fill(through_filler, sc.poly, params), 0) << what;
            ASSERT_EQ(fill(by_rows, sc.poly, params), 0) << what;
            EXPECT_TRUE(by_rows.traps.empty()) << what;
            ASSERT_EQ(by_rows.rects.size(), through_filler.rects.size()) << what;
            for (std::size_t i = 0; i < by_rows.rects.size(); ++i) {
                const rect_call a = by_rows.rects[i], b = through_filler.rects[i];
                ASSERT_TRUE(a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h)
                    << what << ": call " << i << " is (" << a.x << "," << a.y << " " << a.w << "x"
                    << a.h << "), the filler's (" << b.x << "," << b.y << " " << b.w << "x" << b.h << ")";
            }
            expect_matches_reference(by_rows, sc.poly, rule, 0, what);
            const int n = static_cast<int>(by_rows.rects.size());
            for (int fail : {0, n / 2, n - 1}) {
                if (fail < 0) continue;
                test_target failing(34, 34);
                failing.dev.procs.fill_trapezoid = kx_default_fill_trapezoid;
                failing.dev.fail_after = fail;
                EXPECT_EQ(fill(failing, sc.poly, params), -13) << what << " failing call " << fail;
            }
        }
    }
}

TEST_F(FillTest, DefaultFillPathRunsTheGeneralFill) {
    test_target t(16, 16);
    EXPECT_EQ(t.dev.procs.fill_path, kx_default_fill_path);
    const polygon poly = star(5, 8, 8, 7, 0, 2);
    path p;
    kx_path_init_local(&p, env.mem());
    ASSERT_EQ(polygon_to_path(&p, poly), 0);
    const kx_fill_params params = fill_params(kx_rule_even_odd, 0, 0);
    ASSERT_EQ(t.dev.procs.fill_path(&t.dev, &pis, &p, &params, &black, nullptr), 0);
    expect_matches_reference(t, poly, kx_rule_even_odd, 0, "default fill_path");
    kx_path_free(&p, "test");
}

// What the dispatch handed to the device.
struct dispatch_record {
    int calls = 0;
    kx_fill_params fill{};
    kx_stroke_params stroke{};
    const kx_device_color* colour = nullptr;
    const clip_path* clip = nullptr;
};
dispatch_record g_dispatch;
int recording_fill_path(kx_device*, const kq_imager_state*, path*, const kx_fill_params* params,
                        const kx_device_color* pdc, const clip_path* pcpath) {
    g_dispatch.calls++;
    g_dispatch.fill = *params;
    g_dispatch.colour = pdc;
    g_dispatch.clip = pcpath;
    return 7;
}
int recording_stroke_path(kx_device*, const kq_imager_state*, path*,
                          const kx_stroke_params* params, const kx_device_color* pdc,
                          const clip_path* pcpath) {
    g_dispatch.calls++;
    g_dispatch.stroke = *params;
    g_dispatch.colour = pdc;
    g_dispatch.clip = pcpath;
    return 8;
}

TEST_F(FillTest, PaintDispatchHandsTheStateToTheDevice) {
    kq_state* pgs = kq_state_alloc(env.mem());
    ASSERT_NE(pgs, nullptr);
    test_target t(8, 8);
    t.dev.procs.fill_path = recording_fill_path;
    t.dev.procs.stroke_path = recording_stroke_path;
    kx_device* saved = pgs->device;
    pgs->device = &t.dev;
    pgs->flatness = 0.75f;
    path p;
    kx_path_init_local(&p, env.mem());
    g_dispatch = {};
    EXPECT_EQ(kx_fill_path(&p, &black, pgs, kx_rule_even_odd, 76, 128), 7);
    EXPECT_EQ(g_dispatch.calls, 1);
    EXPECT_EQ(g_dispatch.fill.rule, kx_rule_even_odd);
    EXPECT_EQ(g_dispatch.fill.adjust.x, 76);
    EXPECT_EQ(g_dispatch.fill.adjust.y, 128);
    EXPECT_EQ(g_dispatch.fill.flatness, 0.75f);
    EXPECT_EQ(g_dispatch.colour, &black);
    EXPECT_EQ(g_dispatch.clip, pgs->clip_path);
    g_dispatch = {};
    EXPECT_EQ(kx_stroke_fill(&p, pgs), 8);
    EXPECT_EQ(g_dispatch.stroke.flatness, 0.75f);
    EXPECT_EQ(g_dispatch.stroke.traditional, 0);
    EXPECT_EQ(g_dispatch.colour, pgs->color[0].device_color);
    // Drawing into the character cache: curves are flattened exactly.
    pgs->in_cachedevice = 2;
    pgs->font = reinterpret_cast<kq_font*>(&p);   // any font: only its presence is read
    g_dispatch = {};
    EXPECT_EQ(kx_fill_path(&p, &black, pgs, kx_rule_winding_number, 0, 0), 7);
    EXPECT_EQ(g_dispatch.fill.flatness, 0.0f);
    pgs->font = nullptr;
    pgs->in_cachedevice = 0;
    pgs->device = saved;
    kx_path_free(&p, "test");
    kq_state_free(pgs);
}

// The same fills into 1-bit and 8-bit memory devices, read back pixel by
// pixel: the painting background is 0 and the colour a depth-wide pattern.
TEST_F(FillTest, MemoryDevicesMatchTheReference) {
    std::mt19937 rng(99);
    std::vector<polygon> shapes = {
        {rect(3 * P + 10, 2 * P + 100, 60 * P + 5, 30 * P + 77), rect(20 * P, 8 * P, 40 * P + 128, 20 * P + 3)},
        star(9, 33.4, 16.2, 15.5, 6.1),
        star(7, 33.1, 15.8, 15.0, 0, 3),
    };
    for (int i = 0; i < 4; ++i) shapes.push_back(random_polygon(rng, 2, 9 + 3 * i, 32));
    for (int depth : {1, 8}) {
        const kx_color_index colour = depth == 1 ? 1 : 0xa5;
        kx_device_color dc;
        set_nonclient_dev_color(&dc, colour);
        for (std::size_t si = 0; si < shapes.size(); ++si) {
            const polygon& poly = shapes[si];
            for (int rule : {kx_rule_winding_number, kx_rule_even_odd}) {
                for (fixed adj : {0, 76, 128}) {
                    kx_device_memory md{};
                    kq_make_mem_device(&md, mem_devices[depth], env.mem(), -1, nullptr);
                    md.width = 67;
                    md.height = 33;
                    md.bitmap_allocator = env.mem();
                    ASSERT_EQ(md.procs.open_device(&md), 0);
                    for (int y = 0; y < md.height; ++y) std::memset(md.line_ptrs[y], 0, md.raster);
                    path p;
                    kx_path_init_local(&p, env.mem());
                    ASSERT_EQ(polygon_to_path(&p, poly), 0);
                    const kx_fill_params params = fill_params(rule, adj, adj);
                    ASSERT_EQ(md.procs.fill_path(&md, &pis, &p, &params, &dc, nullptr), 0);
                    kx_path_free(&p, "test");
                    // Read back into a counting raster for the comparison.
                    test_target t(md.width, md.height);
                    for (int y = 0; y < md.height; ++y)
                        for (int x = 0; x < md.width; ++x) {
                            const std::uint8_t* row = md.line_ptrs[y];
                            const kx_color_index v =
                                depth == 1 ? (row[x >> 3] >> (7 - (x & 7))) & 1 : row[x];
                            ASSERT_TRUE(v == 0 || v == colour) << "pixel value " << v;
                            t.counts[static_cast<std::size_t>(y) * md.width + x] = v == colour;
                        }
                    md.procs.close_device(&md);
                    expect_matches_reference(t, poly, rule, adj,
                                             "shape " + std::to_string(si) + " depth " +
                                                 std::to_string(depth) + " rule " +
                                                 std::to_string(rule) + " adjust " + std::to_string(adj));
                }
            }
        }
    }
}

// A path filled into a fresh 1- or 8-bit memory device (where small fills
// are scanned row by row) and through the counting device (trapezoids
// handed to the device): both read back as 0/1 per pixel.
std::vector<int> mem_fill_pixels(kq_memory_t* mem, const kq_imager_state& pis, path* p, int rule,
                                 int depth, int width, int height) {
    const kx_color_index colour = depth == 1 ? 1 : 0x5a;
    kx_device_color dc;
    set_nonclient_dev_color(&dc, colour);
    kx_device_memory md{};
    kq_make_mem_device(&md, mem_devices[depth], mem, -1, nullptr);
    md.width = width;
    md.height = height;
    md.bitmap_allocator = mem;
    std::vector<int> out;
    EXPECT_EQ(md.procs.open_device(&md), 0);
    if (!md.line_ptrs) return out;
    for (int y = 0; y < md.height; ++y) std::memset(md.line_ptrs[y], 0, md.raster);
    const kx_fill_params params = fill_params(rule, 0, 0);
    kq_imager_state state = pis;
    EXPECT_EQ(md.procs.fill_path(&md, &state, p, &params, &dc, nullptr), 0);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const std::uint8_t* row = md.line_ptrs[y];
            const kx_color_index v = depth == 1 ? (row[x >> 3] >> (7 - (x & 7))) & 1 : row[x];
            out.push_back(v == colour ? 1 : v == 0 ? 0 : 2);
        }
    md.procs.close_device(&md);
    return out;
}

// Small fills (a word of glyphs) scanned row by row from the start paint
// the pixels the trapezoid scan paints: curves with turns inside, pieces
// shorter than a row, contours that start and end between two rows of
// centres, horizontal edges on a centre line, edges through centres,
// touching and crossing contours, and parts off the device.
TEST_F(FillTest, SmallFillsScannedByRowsPaintWhatTrapezoidsPaint) {
    const int w = 40, h = 36;
    struct shape {
        std::string what;
        polygon poly;
    };
    contour zigzag;   // a right side that turns every 40 units, a left side straight
    zigzag.push_back({2 * P + 3, 3 * P + 1});
    for (int i = 0; i <= 150; ++i) zigzag.push_back({(i & 1 ? 20 : 17) * P + i * 7, 3 * P + 1 + i * 40});
    zigzag.push_back({2 * P + 3, 3 * P + 1 + 150 * 40});
    std::vector<shape> shapes = {
        {"sliver between centres and a block", {{{2 * P + 10, 5 * P + 130}, {30 * P, 5 * P + 140}, {10 * P, 5 * P + 250}},
                                               rect(4 * P + 128, 8 * P + 128, 12 * P + 128, 20 * P + 128)}},
        {"edges through centres", {{{3 * P + 128, 2 * P + 128}, {20 * P + 128, 19 * P + 128}, {3 * P + 128, 30 * P + 128}},
                                   {{30 * P + 128, 2 * P + 128}, {10 * P + 128, 22 * P + 128}, {35 * P + 128, 30 * P + 128}}}},
        {"touching rectangles", {rect(2 * P + 60, 3 * P + 60, 15 * P + 77, 25 * P + 99),
                                 rect(15 * P + 77, 3 * P + 60, 28 * P + 1, 25 * P + 99, false),
                                 rect(15 * P + 77, 10 * P, 33 * P, 12 * P + 128)}},
        {"zigzag", {zigzag}},
        {"over every edge of the device", {{{-5 * P, -3 * P + 17}, {46 * P + 9, 4 * P}, {20 * P, 44 * P + 200}}}},
        {"over the left and right edges", {{{-5 * P, 3 * P + 17}, {46 * P + 9, 4 * P}, {20 * P, 30 * P + 200}}}},
        {"dense star", star(17, 20.3, 17.6, 17.2, 3.1, 7)},
    };
    // Combs: a local minimum at every tooth's tip, so two lines per tooth;
    // 200 lines, and 320, more than the row-by-row scan holds (those go by
    // trapezoids).
    for (int teeth : {100, 160}) {
        contour comb{{39 * P, 30 * P + 50}, {P, 30 * P + 50}};
        for (int i = 0; i <= 2 * teeth; ++i)
            comb.push_back({P + i * 38 * P / (2 * teeth), (i & 1) ? 3 * P + 20 + i : 5 * P + 100});
        shapes.push_back({"comb of " + std::to_string(teeth) + " teeth", {comb}});
    }
    std::mt19937 rng(1234);
    for (int i = 0; i < 6; ++i) shapes.push_back({"random " + std::to_string(i), random_polygon(rng, 1 + i % 3, 5 + 4 * i, 34)});
    for (const shape& s : shapes) {
        for (int rule : {kx_rule_winding_number, kx_rule_even_odd}) {
            test_target t(w, h);
            ASSERT_EQ(fill(t, s.poly, fill_params(rule, 0, 0)), 0);
            expect_matches_reference(t, s.poly, rule, 0, s.what + " (trapezoids)");
            for (int depth : {1, 8}) {
                path p;
                kx_path_init_local(&p, env.mem());
                ASSERT_EQ(polygon_to_path(&p, s.poly), 0);
                const std::vector<int> got = mem_fill_pixels(env.mem(), pis, &p, rule, depth, w, h);
                kx_path_free(&p, "test");
                ASSERT_EQ(got.size(), t.counts.size());
                int bad = 0;
                for (std::size_t i = 0; i < got.size(); ++i) {
                    if (got[i] != t.counts[i] && bad++ < 5) {
                        ADD_FAILURE() << s.what << " rule " << rule << " depth " << depth << ": pixel ("
                                      << i % w << "," << i / w << ") " << got[i] << ", trapezoids " << t.counts[i];
                    }
                }
            }
        }
    }
    // Random curves that turn inside themselves, walked both ways.
    std::uniform_int_distribution<fixed> coord(-P, 37 * P);
    for (int round = 0; round < 24; ++round) {
        path p;
        kx_path_init_local(&p, env.mem());
        for (int c = 0; c < 1 + round % 3; ++c) {
            ASSERT_EQ(kx_path_add_point(&p, coord(rng), coord(rng)), 0);
            for (int i = 0; i < 2 + round % 4; ++i) {
                const fixed x1 = coord(rng), y1 = coord(rng), x2 = coord(rng), y2 = coord(rng);
                ASSERT_EQ(kx_path_add_curve(&p, x1, y1, x2, y2, coord(rng), coord(rng)), 0);
            }
            if (round % 2) {
                ASSERT_EQ(kx_path_add_line(&p, coord(rng), coord(rng)), 0);
            }
            ASSERT_EQ(kx_path_close_subpath(&p), 0);
        }
        for (int rule : {kx_rule_winding_number, kx_rule_even_odd}) {
            test_target t(w, h);
            const kx_fill_params params = fill_params(rule, 0, 0, 1.0f);
            ASSERT_EQ(kx_general_fill_path(&t.dev, &pis, &p, &params, &black, nullptr), 0);
            for (int depth : {1, 8}) {
                const std::vector<int> got = mem_fill_pixels(env.mem(), pis, &p, rule, depth, w, h);
                ASSERT_EQ(got.size(), t.counts.size());
                int bad = 0;
                for (std::size_t i = 0; i < got.size(); ++i) {
                    if (got[i] != t.counts[i] && bad++ < 5) {
                        ADD_FAILURE() << "curves round " << round << " rule " << rule << " depth " << depth
                                      << ": pixel (" << i % w << "," << i / w << ") " << got[i]
                                      << ", trapezoids " << t.counts[i];
                    }
                }
            }
        }
        kx_path_free(&p, "test");
    }
}

// Two contours whose edges lie less than a fixed unit apart around a
// column of pixel centres: the band scan joins the spans on both sides
// where the edges agree to the unit at both ends of a band.  A small fill
// into a memory device paints the same pixels; also with many thin bars
// beside them, whose lines outnumber the fill's own records and the first
// block taken from memory (the second scan takes its lines anew).
TEST_F(FillTest, SmallFillsWithEdgesLessThanAUnitApartPaintWhatTrapezoidsPaint) {
    const polygon pair = {rect(3 * P, 2 * P, 10 * P + 128, 30 * P),
                          {{10 * P + 128, 2 * P}, {20 * P, 2 * P}, {20 * P, 40 * P}, {10 * P + 129, 40 * P}}};
    polygon with_bars = pair;
    for (int i = 0; i < 30; ++i) with_bars.push_back(rect(22 * P + i * (P / 2), 5 * P, 22 * P + i * (P / 2) + P / 4, 35 * P + i * 7));
    for (const polygon& poly : {pair, with_bars}) {
        for (int rule : {kx_rule_winding_number, kx_rule_even_odd}) {
            test_target t(40, 44);
            ASSERT_EQ(fill(t, poly, fill_params(rule, 0, 0)), 0);
            for (int depth : {1, 8}) {
                path p;
                kx_path_init_local(&p, env.mem());
                ASSERT_EQ(polygon_to_path(&p, poly), 0);
                const std::vector<int> got = mem_fill_pixels(env.mem(), pis, &p, rule, depth, 40, 44);
                kx_path_free(&p, "test");
                EXPECT_EQ(got, t.counts) << "rule " << rule << " depth " << depth << " contours " << poly.size();
            }
        }
    }
}


// fill_rectangle of the 1- and 8-bit memory devices behind another
// procedure: the fill must not write such a device's lines itself.
int forwarded_rects = 0;
int forwarding_mono_fill(kx_device* dev, int x, int y, int w, int h, kx_color_index color) {
    ++forwarded_rects;
    return mem_mono_fill_rectangle(dev, x, y, w, h, color);
}
int forwarding_mapped8_fill(kx_device* dev, int x, int y, int w, int h, kx_color_index color) {
    ++forwarded_rects;
    return mem_mapped8_fill_rectangle(dev, x, y, w, h, color);
}

// Fills into plain 1- and 8-bit memory devices write the spans they paint
// row by row straight into the scan lines.  The raster must be byte for
// byte the one the device's fill_rectangle gives (the same fill into a
// device whose procedure forwards to it), over shapes that are painted
// row by row and as trapezoid rows, reach past every page edge, or are one
// pixel wide; the background is random and both colours of the 1-bit
// device are painted.  Every shape is also filled as a character, whose
// contiguous trapezoids are written into the scan lines the same way.
// Through a clip path the fill reaches the device by the clipping device's
// calls: the clipped raster is the unclipped one inside the clip box and
// untouched outside.
TEST_F(FillTest, SpansWrittenIntoMemoryDevicesEqualItsFillRectangles) {
    const int W = 75, H = 41;
    std::vector<shape_case> shapes = {
        {"dense star", star(61, 37.3, 20.2, 19.5, 17.1, 29)},
        {"dense star past every edge", star(45, 37.6, 20.4, 50.0, 12.0, 23)},
        {"dense star past the left edge", star(31, 3.4, 20.1, 18.5, 16.0, 15)},
        {"dense star past the right edge", star(31, 71.2, 19.8, 18.5, 16.0, 15)},
        {"spiky star", star(23, 37.1, 20.4, 24.0, 4.3)},
        {"slanted strips one pixel wide", {{{10 * P, 2 * P}, {11 * P, 2 * P}, {40 * P + 30, 38 * P}, {39 * P + 30, 38 * P}},
                                           {{-P, 3 * P}, {0, 3 * P}, {75 * P, 30 * P + 9}, {74 * P, 30 * P + 9}}}},
        {"page-wide strip", {{{-9 * P, 10 * P}, {90 * P, 20 * P + 77}, {90 * P, 24 * P}, {-9 * P, 14 * P + 3}}}},
        // Between two column centres all the way up, leaning by less than a
        // pixel: a character keeps one column of it, chosen by where the
        // stem's sides start (a block beside it paints either way).
        {"leaning stem between centres", {{{2500, 5 * P + 10}, {2621, 5 * P + 10}, {2630, 20 * P}, {2510, 20 * P}},
                                          {{30 * P, 5 * P}, {33 * P, 5 * P}, {33 * P, 8 * P}, {30 * P, 8 * P}}}},
        // Thin slanted slivers: a character's rows widened to one pixel and
        // joined where they would not touch.
        {"thin slivers", {{{3 * P, 1 * P + 40}, {3 * P + 60, 1 * P + 40}, {60 * P + 90, 12 * P}, {60 * P + 20, 12 * P}},
                          {{70 * P, 14 * P}, {70 * P + 50, 14 * P}, {5 * P + 70, 39 * P + 3}, {5 * P, 39 * P + 3}}}},
    };
    std::mt19937 rng(4242);
    for (int i = 0; i < 4; ++i) shapes.push_back({"random polygon", random_polygon(rng, 1 + i % 2, 40 + 30 * i, 70)});
    clip_path cp;
    ASSERT_EQ(kx_cpath_init_local(&cp, env.mem()), 0);
    kq_fixed_rect clip_box{{11 * P, 7 * P}, {52 * P, 30 * P}};
    ASSERT_EQ(kx_cpath_from_rectangle(&cp, &clip_box), 0);
    struct depth_case {
        int depth;
        kx_color_index colour;
        dev_proc_fill_rectangle forwarding;
    };
    const depth_case depths[] = {{1, 1, forwarding_mono_fill},
                                 {1, 0, forwarding_mono_fill},
                                 {8, 0xa5, forwarding_mapped8_fill}};
    for (const depth_case& d : depths) {
        kx_device_color dc;
        set_nonclient_dev_color(&dc, d.colour);
        for (const shape_case& sc : shapes) {
            // A character (no adjust given) is pseudo-rasterized: its spans
            // follow the contiguous rule and its thin parts get margin pixels.
            struct fill_case {
                int rule;
                bool character;
            };
            for (const fill_case fc : {fill_case{kx_rule_winding_number, false}, fill_case{kx_rule_even_odd, false},
                                       fill_case{kx_rule_winding_number, true}, fill_case{kx_rule_even_odd, true}}) {
                const int rule = fc.rule;
                const bool character = fc.character;
                const std::string what = sc.name + " depth " + std::to_string(d.depth) + " colour " +
                                         std::to_string(d.colour) + " rule " + std::to_string(rule) +
                                         (character ? " character" : "");
                // 0: written, 1: through the forwarding procedure, 2: clipped.
                kx_device_memory md[3]{};
                std::vector<std::uint8_t> raster[3], background;
                for (int k = 0; k < 3; ++k) {
                    kq_make_mem_device(&md[k], mem_devices[d.depth], env.mem(), -1, nullptr);
                    md[k].width = W;
                    md[k].height = H;
                    md[k].bitmap_allocator = env.mem();
                    ASSERT_EQ(md[k].procs.open_device(&md[k]), 0);
                    std::mt19937 bg(7);
                    for (int y = 0; y < H; ++y)
                        for (std::uint32_t i = 0; i < md[k].raster; ++i)
                            md[k].line_ptrs[y][i] = static_cast<std::uint8_t>(bg());
                }
                md[1].procs.fill_rectangle = d.forwarding;
                for (int y = 0; y < H; ++y)
                    background.insert(background.end(), md[0].line_ptrs[y], md[0].line_ptrs[y] + md[0].raster);
                forwarded_rects = 0;
                for (int k = 0; k < 3; ++k) {
                    path p;
                    kx_path_init_local(&p, env.mem());
                    ASSERT_EQ(polygon_to_path(&p, sc.poly), 0);
                    const kx_fill_params params = character ? fill_params(rule, -1, -1, 0.2f) : fill_params(rule, 0, 0);
                    EXPECT_EQ(md[k].procs.fill_path(&md[k], &pis, &p, &params, &dc, k == 2 ? &cp : nullptr), 0)
                        << what;
                    kx_path_free(&p, "test");
                    for (int y = 0; y < H; ++y)
                        raster[k].insert(raster[k].end(), md[k].line_ptrs[y], md[k].line_ptrs[y] + md[k].raster);
                    md[k].procs.close_device(&md[k]);
                }
                EXPECT_GT(forwarded_rects, 0) << what;
                EXPECT_TRUE(raster[0] != background) << what << ": nothing painted";
                const std::size_t raster_bytes = raster[0].size() / H;
                int bad = 0;
                for (std::size_t i = 0; i < raster[0].size(); ++i) {
                    if (raster[0][i] != raster[1][i] && bad++ < 5)
                        ADD_FAILURE() << what << ": byte " << i % raster_bytes << " of row " << i / raster_bytes
                                      << " written " << int(raster[0][i]) << ", by fill_rectangle "
                                      << int(raster[1][i]);
                }
                // The clipped fill, pixel by pixel.  A character's fill is
                // cut to the clip's box before it is scanned, which may move
                // the pixels it keeps at the cut: compared unclipped only.
                const int bits = d.depth;
                if (character) {
                    EXPECT_EQ(bad, 0) << what;
                    continue;
                }
                for (int y = 0; y < H; ++y)
                    for (int x = 0; x < W; ++x) {
                        const std::size_t i = y * raster_bytes + (x * bits >> 3);
                        const int shift = bits == 8 ? 0 : 7 - (x & 7);
                        const int mask = bits == 8 ? 0xff : 1;
                        const bool inside = x >= 11 && x < 52 && y >= 7 && y < 30;
                        const int want = ((inside ? raster[0][i] : background[i]) >> shift) & mask;
                        if (((raster[2][i] >> shift) & mask) != want && bad++ < 5)
                            ADD_FAILURE() << what << ": clipped pixel (" << x << "," << y << ") is "
                                          << ((raster[2][i] >> shift) & mask) << ", expected " << want;
                    }
                EXPECT_EQ(bad, 0) << what;
            }
        }
    }
    kx_cpath_free(&cp, "test");
}

}  // namespace
}  // namespace corvane
