// What a fill takes from memory for its own duration: the closing lines it
// links into open subpaths (only open subpaths get one, and the path is as it
// was afterwards, also when the memory refuses them), and the rectangles of a
// path made only of rectangles.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/core/errors.h"
#include "base/fill/fill_path.h"
#include "base/fill/fill_scan.h"
#include "base/fill/fill_test_support.h"
#include "base/memory/heap.h"
#include "base/path/path_test_support.h"

namespace corvane {
namespace {

using namespace fill_testing;
using testing::segments_of;

constexpr fixed P = 256;

// Every segment with its links, and every subpath's last segment and flags:
// equal snapshots mean the fill gave the path back exactly as it was.
struct chain_snapshot {
    std::vector<const void*> links;
    std::vector<testing::seg_rec> records;
    bool operator==(const chain_snapshot&) const = default;
};
chain_snapshot snapshot(const path* p) {
    chain_snapshot s;
    for (const segment* seg = kx_path_first_subpath(p); seg; seg = seg->next) {
        s.links.insert(s.links.end(), {seg, seg->prev, seg->next});
        if (seg->type == s_start) {
            const auto* sp = static_cast<const subpath*>(seg);
            s.links.insert(s.links.end(), {sp->last_segment, reinterpret_cast<const void*>(
                                                                 std::uintptr_t{sp->closed})});
        }
    }
    s.records = segments_of(p);
    return s;
}

// Small triangles side by side, in rows of 40.
polygon triangles(int n) {
    polygon poly;
    for (int i = 0; i < n; ++i) {
        const fixed x = (i % 40) * 7 * P / 2, y = (i / 40) * 3 * P;
        poly.push_back({{x + 10, y + 20}, {x + 3 * P, y + P}, {x + P, y + 3 * P - 30}});
    }
    return poly;
}
// Their path: every third one closed by the path, the one at index 3 with
// the fill's own note passed in (which the path does not keep), the others
// left open.
int build(path* p, const polygon& poly) {
    for (std::size_t i = 0; i < poly.size(); ++i) {
        const contour& c = poly[i];
        int code = kx_path_add_point(p, c[0].x, c[0].y);
        for (std::size_t k = 1; code >= 0 && k < c.size(); ++k) code = kx_path_add_line(p, c[k].x, c[k].y);
        if (code >= 0 && i % 3 == 0) code = kx_path_close_subpath_notes(p, i == 3 ? sn_fill_close : sn_none);
        if (code < 0) return code;
    }
    return 0;
}

class FillTemporaries : public fill_fixture {
protected:
    void SetUp() override {
        fill_fixture::SetUp();
        kx_path_init_local(&p, env.mem());
    }
    void TearDown() override {
        kx_path_free(&p, "test");
        env_fixture::TearDown();
    }
    path p;
};

TEST_F(FillTemporaries, OnlyOpenSubpathsAreClosedAndAllAreTakenOutAgain) {
    const polygon poly = triangles(7);
    ASSERT_EQ(build(&p, poly), 0);
    const chain_snapshot before = snapshot(&p);
    fill_setup fo{};
    fo.fixed_flat = 256;
    fo.by_trapezoids = 1;
    fo.y_min = min_fixed;
    fo.y_max = max_fixed;
    // The heap itself as the fill's memory: storage past a block's end is
    // caught there, where the chunk allocator's rounding would hide it.
    fill_scan_state ll;
    init_fill_scan_state(&ll, env.heap());
    ll.fo = &fo;
    ASSERT_EQ(add_y_list(&p, &ll), 0);
    EXPECT_EQ(ll.close_count, 4);   // subpaths 1, 2, 4, 5
    EXPECT_EQ(ll.contour_count, 7);
    int i = 0;
    for (const subpath* sp = kx_path_first_subpath(&p); sp;
         sp = static_cast<const subpath*>(sp->last_segment->next), ++i) {
        SCOPED_TRACE(i);
        const auto* lc = static_cast<const line_close*>(sp->last_segment);
        ASSERT_EQ(lc->type, s_line_close);
        EXPECT_EQ(lc->closed_subpath, sp);
        EXPECT_POINT(lc->point, sp->point.x, sp->point.y);
        EXPECT_EQ(lc->prev->next, lc);
        if (lc->next) { EXPECT_EQ(lc->next->prev, lc); }
        EXPECT_EQ((lc->notes & sn_fill_close) != 0, i % 3 != 0);
    }
    // A second walk finds nothing open and takes nothing more.
    ll.y_list = ll.y_line = nullptr;
    ASSERT_EQ(add_y_list(&p, &ll), 0);
    EXPECT_EQ(ll.close_count, 4);
    unclose_path(&p, ll.close_count);
    EXPECT_TRUE(snapshot(&p) == before);
    for (active_line* a = ll.active_area; a;) {
        active_line* n = a->alloc_next;
        kq_free_object(ll.memory, a, "active line");
        a = n;
    }
}

TEST_F(FillTemporaries, RefusedMemoryLeavesThePathAsItWas) {
    // 1000 open triangles: their closing lines need a block of the heap.
    const polygon poly = triangles(1000);
    ASSERT_EQ(build(&p, poly), 0);
    const chain_snapshot before = snapshot(&p);
    test_target t(140, 80);
    const kx_fill_params params = fill_params(kx_rule_winding_number, 0, 0);
    env.heap_record()->limit = env.heap_used();
    const int code = kx_general_fill_path(&t.dev, &pis, &p, &params, &black, nullptr);
    env.heap_record()->limit = INT64_MAX;
    EXPECT_EQ(code, kq_error_vmerror);
    EXPECT_TRUE(t.rects.empty());
    EXPECT_TRUE(snapshot(&p) == before);
    env.clear_output();

    // With the memory back the same path fills as the polygon and is again
    // given back unchanged.
    ASSERT_EQ(kx_general_fill_path(&t.dev, &pis, &p, &params, &black, nullptr), 0);
    EXPECT_TRUE(snapshot(&p) == before);
    EXPECT_TRUE(t.counts == reference_raster(poly, 140, 80, kx_rule_winding_number, 0, 0));
}

TEST_F(FillTemporaries, RectanglesOpenSideBySideUpToTheSweepsLimit) {
    // Rectangles one pixel wide in one row: 4096 of them open at once are
    // painted as rectangles, one more sends the path to the scan.  Either
    // way each rectangle's pixels are painted once, whether the path gives
    // them left to right (walked as they come) or right to left (sorted).
    for (const int n : {4096, 4097})
        for (const bool backward : {false, true}) {
            SCOPED_TRACE(::testing::Message() << n << (backward ? " backward" : " forward"));
            polygon poly;
            for (int k = 0; k < n; ++k) {
                const fixed x0 = 2 * (backward ? n - 1 - k : k) * P, x1 = x0 + P;
                poly.push_back({{x0, 0}, {x1, 0}, {x1, 2 * P}, {x0, 2 * P}});
            }
            path r;
            kx_path_init_local(&r, env.mem());
            ASSERT_EQ(polygon_to_path(&r, poly), 0);
            test_target t(2 * n + 2, 2);
            const kx_fill_params params = fill_params(kx_rule_winding_number, 0, 0);
            EXPECT_EQ(kx_general_fill_path(&t.dev, &pis, &r, &params, &black, nullptr), 0);
            kx_path_free(&r, "test");
            int bad = 0;
            for (int y = 0; y < 2; ++y)
                for (int x = 0; x < t.dev.width; ++x)
                    if (t.at(x, y) != (x % 2 == 0 && x < 2 * n ? 1 : 0) && bad++ < 5)
                        ADD_FAILURE() << "pixel (" << x << "," << y << ") painted " << t.at(x, y) << " times";
            if (n == 4096) {
                // Painted as rectangles, left to right.
                ASSERT_EQ(t.rects.size(), static_cast<std::size_t>(n));
                int out_of_order = 0;
                for (int k = 0; k < n; ++k)
                    if (!(t.rects[k].x == 2 * k && t.rects[k].y == 0 && t.rects[k].w == 1 && t.rects[k].h == 2))
                        ++out_of_order;
                EXPECT_EQ(out_of_order, 0);
            }
        }
}

TEST_F(FillTemporaries, OverlapWithAnyOpenRectangleIsFound) {
    // 200 rectangles open side by side (more than the sweep holds before it
    // grows its room), then one starting a row lower over the first, the
    // last, or the last one held before the room grew: the overlap sends
    // the path to the scan, which paints it once.
    for (const int over : {0, 63, 199})
        for (const bool backward : {false, true}) {
            SCOPED_TRACE(::testing::Message() << over << (backward ? " backward" : " forward"));
            polygon poly;
            for (int k = 0; k < 200; ++k) {
                const fixed x0 = 2 * (backward ? 199 - k : k) * P;
                poly.push_back({{x0, 0}, {x0 + P, 0}, {x0 + P, 2 * P}, {x0, 2 * P}});
            }
            const fixed x0 = 2 * over * P;
            poly.push_back({{x0, P}, {x0 + 3 * P, P}, {x0 + 3 * P, 3 * P}, {x0, 3 * P}});
            path r;
            kx_path_init_local(&r, env.mem());
            ASSERT_EQ(polygon_to_path(&r, poly), 0);
            test_target t(402, 3);
            const kx_fill_params params = fill_params(kx_rule_winding_number, 0, 0);
            EXPECT_EQ(kx_general_fill_path(&t.dev, &pis, &r, &params, &black, nullptr), 0);
            kx_path_free(&r, "test");
            EXPECT_TRUE(t.counts == reference_raster(poly, 402, 3, kx_rule_winding_number, 0, 0));
        }
}

}  // namespace
}  // namespace corvane
