// Clip paths: rectangle set-up, sharing and assignment, visibility, the
// rectangle road of intersection, outlines of rectangle regions and scaling.
#include "base/clip/clip_path.h"

#include <climits>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/state/imager_state.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using ::testing::HasSubstr;

// Converts pixels to `fixed`, which has 8 fraction bits: 10.5 becomes 2688. The cast drops the
// rest toward zero, so px(9.99) is 2557, still below px(10) = 2560. The edge tests rely on that
// gap.
constexpr fixed px(double v) { return static_cast<fixed>(v * 256); }

// Keeps the corners in the order given, without sorting them, so a test can also build a reversed
// box.
kq_fixed_rect box_px(double x0, double y0, double x1, double y1) {
    return {{px(x0), px(y0)}, {px(x1), px(y1)}};
}

// The expected values are in fixed, so callers wrap pixel numbers in px().
void expect_box(const kq_fixed_rect& b, fixed x0, fixed y0, fixed x1, fixed y1) {
    EXPECT_EQ(b.p.x, x0);
    EXPECT_EQ(b.p.y, y0);
    EXPECT_EQ(b.q.x, x1);
    EXPECT_EQ(b.q.y, y1);
}

// Expects pixel numbers, not fixed. A list of one rectangle keeps it in `single`, and the list's
// own xmin and xmax must agree with it. The ASSERT leaves this helper but not the calling test,
// which goes on.
void expect_single(const clip_path* c, int xmin, int ymin, int xmax, int ymax) {
    const clip_list* l = kx_cpath_list(c);
    ASSERT_EQ(l->count, 1);
    EXPECT_EQ(l->single.xmin, xmin);
    EXPECT_EQ(l->single.ymin, ymin);
    EXPECT_EQ(l->single.xmax, xmax);
    EXPECT_EQ(l->single.ymax, ymax);
    EXPECT_EQ(l->xmin, xmin);
    EXPECT_EQ(l->xmax, xmax);
}

// A path holding one closed rectangle, in caller storage.
struct rect_path {
    // The check is an EXPECT because ASSERT macros return from the function, which a constructor
    // does not allow.
    explicit rect_path(kq_memory_t* mem, const kq_fixed_rect& b) {
        kx_path_init_local(&p, mem);
        EXPECT_EQ(kx_path_add_rectangle(&p, b.p.x, b.p.y, b.q.x, b.q.y), 0);
    }
    // The record is in caller storage, so this lets go of the segments; a clip that shares them
    // keeps its own reference.
    ~rect_path() { kx_path_free(&p, "test"); }
    path p;
};

// A clip path on the heap that frees itself.
struct heap_clip {
    // `c` is none when the allocation fails or when `shared` cannot be shared, so the destructor
    // tests it first.
    explicit heap_clip(kq_memory_t* mem, const clip_path* shared = nullptr)
        : c(kx_cpath_alloc_shared(shared, mem, "test")) {}
    ~heap_clip() {
        if (c) kx_cpath_free(c, "test");
    }
    clip_path* c;
};

class ClipPathTest : public testing::env_fixture {
protected:
    // googletest builds a new fixture for each test, so a test may change the CTM here without
    // affecting the others.
    kq_imager_state pis_ = kx_imager_state_template();
};

TEST_F(ClipPathTest, RectangleRoundsOutwardToPixelsAndKeepsTheFixedBox) {
    heap_clip h(env.mem());
    ASSERT_NE(h.c, nullptr);
    // A new clip is the empty box at the origin.
    expect_single(h.c, 0, 0, 0, 0);
    EXPECT_EQ(h.c->path_list, nullptr);

    const std::uint64_t id0 = h.c->id;
    kq_fixed_rect b = box_px(10.5, 20, 30, 40.25);
    ASSERT_EQ(kx_cpath_from_rectangle(h.c, &b), 0);
    // Low edges round down and high edges round up: 10.5 gives 10 and 40.25 gives 41, while the
    // whole values 20 and 30 stay.
    expect_single(h.c, 10, 20, 30, 41);
    kq_fixed_rect inner;
    EXPECT_EQ(kx_cpath_inner_box(h.c, &inner), 1);
    expect_box(inner, px(10.5), px(20), px(30), px(40.25));
    kq_fixed_rect outer;
    EXPECT_EQ(kx_cpath_outer_box(h.c, &outer), 1);
    expect_box(outer, px(10), px(20), px(30), px(41));
    EXPECT_NE(h.c->id, id0);
    // The result points into the clip path itself, not to a copy, so it must not be used after the
    // clip is freed.
    EXPECT_EQ(cpath_is_rectangle(h.c), &h.c->inner_box);

    // Corners given the wrong way round are put in order, in the caller's box too.
    kq_fixed_rect rev = box_px(8, 9, 2, 3);
    ASSERT_EQ(kx_cpath_from_rectangle(h.c, &rev), 0);
    expect_box(rev, px(2), px(3), px(8), px(9));
    expect_single(h.c, 2, 3, 8, 9);
}

// A zero-size box still gives a list with count 1, which differs from a list with count 0.
// Visibility compares edges inclusively, so a query ending at 0, 0 touches it, while one starting
// at x = 1 does not.
TEST_F(ClipPathTest, EmptyBoxIsOneZeroSizeRectangleStillTouchingItsCorner) {
    heap_clip h(env.mem());
    kq_fixed_rect b = box_px(0, 0, 0, 0);
    ASSERT_EQ(kx_cpath_from_rectangle(h.c, &b), 0);
    expect_single(h.c, 0, 0, 0, 0);
    struct {
        kq_int_rect r;
        int visible;
    } cases[] = {
        {{{0, 0}, {0, 0}}, 1},     // the corner itself
        {{{-3, -3}, {0, 0}}, 1},   // touching from below left
        {{{1, 0}, {4, 4}}, 0},
        {{{0, 1}, {4, 4}}, 0},
    };
    for (const auto& tc : cases)
        EXPECT_EQ(kx_cpath_rect_visible(h.c, &tc.r), tc.visible)
            << tc.r.p.x << "," << tc.r.p.y << " " << tc.r.q.x << "," << tc.r.q.y;

    // A genuinely empty list shows nothing.
    clip_list saved = h.c->rect_list->list;
    // This overwrites the list in place behind the clip's back, so the saved copy is put back
    // before the clip is used or freed again.
    kx_clip_list_init(&h.c->rect_list->list);
    // The widest possible query: a result of 0 can then come only from the list having no
    // rectangle.
    kq_int_rect all{{INT_MIN, INT_MIN}, {INT_MAX, INT_MAX}};
    EXPECT_EQ(kx_cpath_rect_visible(h.c, &all), 0);
    h.c->rect_list->list = saved;
}

TEST_F(ClipPathTest, IncludesRectangleTakesCornersInEitherOrderEdgesIncluded) {
    heap_clip h(env.mem());
    kq_fixed_rect b = box_px(10, 10, 20, 20);
    ASSERT_EQ(kx_cpath_from_rectangle(h.c, &b), 0);
    EXPECT_EQ(kx_cpath_includes_rectangle(h.c, px(10), px(10), px(20), px(20)), 1);
    EXPECT_EQ(kx_cpath_includes_rectangle(h.c, px(20), px(20), px(10), px(10)), 1);
    // Both axes are reversed here; once sorted they are x 11..12 and y 15..19, inside 10..20.
    EXPECT_EQ(kx_cpath_includes_rectangle(h.c, px(12), px(19), px(11), px(15)), 1);
    EXPECT_EQ(kx_cpath_includes_rectangle(h.c, px(9.99), px(12), px(15), px(15)), 0);
    // px(20.01) is 5122, two units past the edge at 5120, which is enough to fail even though the
    // other corner is inside.
    EXPECT_EQ(kx_cpath_includes_rectangle(h.c, px(12), px(20.01), px(15), px(15)), 0);
}

TEST_F(ClipPathTest, SharingCountsTheListAndCopyOnWriteLeavesTheSharerAlone) {
    heap_clip a(env.mem());
    kq_fixed_rect b = box_px(1, 2, 3, 4);
    ASSERT_EQ(kx_cpath_from_rectangle(a.c, &b), 0);
    {
        heap_clip s(env.mem(), a.c);
        ASSERT_NE(s.c, nullptr);
        EXPECT_EQ(s.c->rect_list, a.c->rect_list);
        EXPECT_EQ(a.c->rect_list->rc.ref_count, 2);
        // The id stands for the region, so a sharer that has not been changed carries the same
        // one.
        EXPECT_EQ(s.c->id, a.c->id);

        // Writing the sharer gives it a list of its own.
        kq_fixed_rect b2 = box_px(5, 5, 6, 6);
        // The shared list has two holders, so writing into it would change `a` as well. The sharer
        // drops its reference, which takes the count from 2 back to 1.
        ASSERT_EQ(kx_cpath_from_rectangle(s.c, &b2), 0);
        EXPECT_NE(s.c->rect_list, a.c->rect_list);
        EXPECT_EQ(a.c->rect_list->rc.ref_count, 1);
        expect_single(a.c, 1, 2, 3, 4);
        expect_single(s.c, 5, 5, 6, 6);
    }
    EXPECT_EQ(a.c->rect_list->rc.ref_count, 1);
}

// Segments held inside the clip's own record have no separate counted owner, so another clip could
// not keep them alive. Both the init and the heap allocation must refuse, the first with -100 and
// the second with none.
TEST_F(ClipPathTest, LocalStorageCannotBeSharedAndSaysSo) {
    clip_path local;
    ASSERT_EQ(kx_cpath_init_local(&local, env.mem()), 0);
    clip_path other;
    EXPECT_EQ(kx_cpath_init_local_shared(&other, &local, env.mem()), -100);
    EXPECT_THAT(env.take_err(), HasSubstr("Attempt to share (local) segments of clip path 0x"));
    EXPECT_EQ(kx_cpath_alloc_shared(&local, env.mem(), "test"), nullptr);
    EXPECT_THAT(env.take_err(), HasSubstr("Attempt to share (local) segments of clip path"));
    kx_cpath_free(&local, "test");
}

TEST_F(ClipPathTest, AssignFromALocalClipMovesItsRectanglesIntoASharedHeapList) {
    heap_clip to(env.mem());
    clip_path local;
    ASSERT_EQ(kx_cpath_init_local(&local, env.mem()), 0);
    kq_fixed_rect b = box_px(4, 5, 6, 7);
    ASSERT_EQ(kx_cpath_from_rectangle(&local, &b), 0);
    // Set by hand so that the check below shows the rule travelling with the region.
    local.rule = 1;
    ASSERT_EQ(kx_cpath_assign_preserve(to.c, &local), 0);
    EXPECT_EQ(to.c->rect_list, local.rect_list);
    // The source is changed too: it leaves its embedded list and becomes the second holder of the
    // new heap list. That is why the assignment takes a non-const `from`.
    EXPECT_NE(local.rect_list, &local.local_list);
    EXPECT_EQ(to.c->rect_list->rc.ref_count, 2);
    EXPECT_EQ(to.c->rule, 1);
    EXPECT_EQ(to.c->id, local.id);
    expect_single(to.c, 4, 5, 6, 7);
    // Freeing the source drops one of the two references. Had `to` pointed at the embedded list,
    // its rectangles would have gone with the caller's storage.
    kx_cpath_free(&local, "test");
    EXPECT_EQ(to.c->rect_list->rc.ref_count, 1);
    expect_single(to.c, 4, 5, 6, 7);

    // Assign and free: the heap source goes, its region stays in `to`.
    clip_path* from = kx_cpath_alloc(env.mem(), "test");
    kq_fixed_rect b2 = box_px(0, 0, 2, 2);
    ASSERT_EQ(kx_cpath_from_rectangle(from, &b2), 0);
    ASSERT_EQ(kx_cpath_assign_free(to.c, from), 0);
    expect_single(to.c, 0, 0, 2, 2);
    // The source's reference went with the source, so `to` is the sole holder of the list it took
    // over.
    EXPECT_EQ(to.c->rect_list->rc.ref_count, 1);
}

// The new box takes the larger p and the smaller q on each axis. Overlapping: x is max(10,
// 15)..min(20, 25) = 15..20 and y is max(10, 5)..min(20, 12) = 10..12. Disjoint: p would be 30 and
// q 20, so p is pulled back to q, leaving a zero-size box at 20, 20.
TEST_F(ClipPathTest, RectangleIntersectionTable) {
    // Clip 10..20 x 10..20 pixels, intersected with rectangle paths.
    struct {
        const char* what;
        kq_fixed_rect path_box;
        // An equal box counts as a change, giving 1 and a new id, although the region is the same.
        // A strictly larger one gives 0 and leaves the clip untouched.
        int result;
        kq_fixed_rect expect;   // new inner box
        bool same_id;
        // The outline stays valid only where the result is exactly the path's own rectangle; for a
        // cut-down box no existing path describes it.
        bool outline_valid;
    } cases[] = {
        {"larger covers the clip", box_px(0, 0, 30, 30), 0, box_px(10, 10, 20, 20), true, false},
        {"equal box", box_px(10, 10, 20, 20), 1, box_px(10, 10, 20, 20), false, true},
        {"inside", box_px(12, 13, 15, 16.5), 1, box_px(12, 13, 15, 16.5), false, true},
        {"overlapping", box_px(15, 5, 25, 12), 1, box_px(15, 10, 20, 12), false, false},
        {"disjoint collapses to q", box_px(30, 30, 40, 40), 1, box_px(20, 20, 20, 20), false,
         false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        heap_clip h(env.mem());
        kq_fixed_rect b = box_px(10, 10, 20, 20);
        ASSERT_EQ(kx_cpath_from_rectangle(h.c, &b), 0);
        const std::uint64_t id = h.c->id;
        rect_path rp(env.mem(), tc.path_box);
        EXPECT_EQ(kx_cpath_intersect(h.c, &rp.p, -1, &pis_), tc.result);
        expect_box(h.c->inner_box, tc.expect.p.x, tc.expect.p.y, tc.expect.q.x, tc.expect.q.y);
        EXPECT_EQ(h.c->id == id, tc.same_id);
        EXPECT_EQ(h.c->path_valid != 0, tc.outline_valid);
        if (tc.outline_valid) {
            // The rectangle is the clip's outline, shared with the given path.
            EXPECT_EQ(h.c->path.segment_list, rp.p.segment_list);
        }
    }
}

TEST_F(ClipPathTest, EmptyPathCollapsesTheClipToTheCurrentPointOrTheOrigin) {
    heap_clip h(env.mem());
    kq_fixed_rect b = box_px(0, 0, 100, 100);
    ASSERT_EQ(kx_cpath_from_rectangle(h.c, &b), 0);
    path p;
    kx_path_init_local(&p, env.mem());
    // This sets a current point without starting a subpath, so the path has a position but no
    // area.
    ASSERT_EQ(kx_path_add_point(&p, px(7), px(8)), 0);
    EXPECT_EQ(kx_cpath_intersect(h.c, &p, -1, &pis_), 1);
    expect_box(h.c->inner_box, px(7), px(8), px(7), px(8));
    expect_single(h.c, 7, 8, 7, 8);
    kx_path_free(&p, "test");

    // No current point: the device-space origin of the CTM.
    ASSERT_EQ(kx_cpath_from_rectangle(h.c, &b), 0);
    kx_path_init_local(&p, env.mem());
    // The CTM maps the origin to its translation, so 3.5 and 40 become the fixed point 896, 10240.
    pis_.ctm.tx = 3.5f;
    pis_.ctm.ty = 40.0f;
    EXPECT_EQ(kx_cpath_intersect(h.c, &p, -1, &pis_), 1);
    expect_box(h.c->inner_box, px(3.5), px(40), px(3.5), px(40));
    kx_path_free(&p, "test");
}

TEST_F(ClipPathTest, FillAdjustWidensToThePixelsWhoseCentresAreCovered) {
    // Rectangle x 10.5 .. 20.5 pixels, y 3 .. 5, clipped to a large clip.
    struct {
        fixed ax;
        fixed x0, x1;   // resulting x range in pixels
    } cases[] = {
        {128, 10, 21},   // half a pixel each side: both end centres covered
        {0, 10, 20},     // centre 20.5 lies on the open right edge
        {-1, 10, 20},    // glyph outlines are not widened
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.ax);
        heap_clip h(env.mem());
        kq_fixed_rect big = box_px(0, 0, 100, 100);
        ASSERT_EQ(kx_cpath_from_rectangle(h.c, &big), 0);
        rect_path rp(env.mem(), box_px(10.5, 3, 20.5, 5));
        // The -1 goes into both axes here. Passing params makes the new box whole pixels, unlike
        // the plain intersections above, where 16.5 survives.
        kx_fill_params params{-1, {tc.ax, tc.ax}, 1.0f};
        EXPECT_EQ(kx_cpath_intersect_with_params(h.c, &rp.p, -1, &pis_, &params), 1);
        EXPECT_EQ(h.c->inner_box.p.x, int2fixed(tc.x0));
        EXPECT_EQ(h.c->inner_box.q.x, int2fixed(tc.x1));
    }
}

TEST_F(ClipPathTest, OutlineOfARectangleRegionIsTracedOnDemand) {
    heap_clip h(env.mem());
    kq_fixed_rect b = box_px(1.5, 2, 3, 4);
    ASSERT_EQ(kx_cpath_from_rectangle(h.c, &b), 0);
    path out;
    kx_path_init_local(&out, env.mem());
    ASSERT_EQ(kx_cpath_to_path(h.c, &out), 0);
    EXPECT_EQ(h.c->path_valid, 1);
    std::vector<std::pair<fixed, fixed>> pts;
    std::vector<int> types;
    for (const segment* s = kx_path_first_subpath(&out); s; s = s->next) {
        types.push_back(s->type);
        pts.push_back({s->point.x, s->point.y});
    }
    // Whole pixels: x 1..3, y 2..4, traced up the left side first.
    EXPECT_EQ(types, (std::vector<int>{s_start, s_line, s_line, s_line, s_line_close}));
    // The points come from the pixel list, not the fixed box: the left edge is 256, one pixel,
    // rather than 384 for 1.5. The closing segment repeats the start point.
    EXPECT_EQ(pts, (std::vector<std::pair<fixed, fixed>>{
                       {256, 512}, {256, 1024}, {768, 1024}, {768, 512}, {256, 512}}));
    // The fixed box of the region is unchanged by tracing.
    expect_box(h.c->path.bbox, px(1.5), px(2), px(3), px(4));
    kx_path_free(&out, "test");

    // An empty region traces to a lone moveto at the origin.
    kq_fixed_rect e = box_px(5, 5, 5, 5);
    // Setting a new rectangle drops the outline traced before, so the next call has to trace
    // again.
    ASSERT_EQ(kx_cpath_from_rectangle(h.c, &e), 0);
    kx_path_init_local(&out, env.mem());
    ASSERT_EQ(kx_cpath_to_path(h.c, &out), 0);
    // A moveto alone creates no segment, so the result shows only in the current point. That is 0,
    // 0 and not the clip's own corner at 5, 5.
    EXPECT_EQ(kx_path_first_subpath(&out), nullptr);
    kq_fixed_point cp;
    ASSERT_EQ(kx_path_current_point(&out, &cp), 0);
    EXPECT_EQ(cp.x, 0);
    EXPECT_EQ(cp.y, 0);
    kx_path_free(&out, "test");
}

TEST_F(ClipPathTest, ScalingByPowersOfTwoKeepsTheEndsOfTheRange) {
    heap_clip h(env.mem());
    kq_fixed_rect b = box_px(8, -16, 32, 64);
    ASSERT_EQ(kx_cpath_from_rectangle(h.c, &b), 0);
    const std::uint64_t id = h.c->id;
    ASSERT_EQ(kx_cpath_scale_exp2_shared(h.c, -2, 1, false, false), 0);
    // x is divided by 4, so 8..32 becomes 2..8; y is doubled, so -16..64 becomes -32..128.
    expect_single(h.c, 2, -32, 8, 128);
    expect_box(h.c->inner_box, px(2), px(-32), px(8), px(128));
    EXPECT_NE(h.c->id, id);

    // The unbounded y of an empty list stays unbounded.
    kx_clip_list_init(&h.c->rect_list->list);
    ASSERT_EQ(kx_cpath_scale_exp2_shared(h.c, -2, -2, false, false), 0);
    // INT_MIN and INT_MAX mean no limit here. Dividing them by 4 like ordinary coordinates would
    // turn them into real limits.
    EXPECT_EQ(h.c->rect_list->list.single.ymin, INT_MIN);
    EXPECT_EQ(h.c->rect_list->list.single.ymax, INT_MAX);

    // A list shared with a clip already scaled is left alone.
    ASSERT_EQ(kx_cpath_from_rectangle(h.c, &b), 0);
    ASSERT_EQ(kx_cpath_scale_exp2_shared(h.c, 1, 1, true, false), 0);
    expect_single(h.c, 8, -16, 32, 64);
    // The flag covers the list alone. The boxes belong to this clip's own record, so they are
    // still doubled: 8..32 becomes 16..64.
    expect_box(h.c->inner_box, px(16), px(-32), px(64), px(128));
}

TEST_F(ClipPathTest, ScalingAValidOutlineMovesItsSegments) {
    heap_clip h(env.mem());
    kq_fixed_rect big = box_px(0, 0, 100, 100);
    ASSERT_EQ(kx_cpath_from_rectangle(h.c, &big), 0);
    {
        // The path is released at the end of this block, before the scaling, so the clip must be
        // keeping the segments alive through its own reference.
        rect_path rp(env.mem(), box_px(4, 4, 8, 8));
        // The rectangle lies inside the clip, the case that adopts the path as outline; scaling
        // needs that valid outline to have segments to move.
        ASSERT_EQ(kx_cpath_intersect(h.c, &rp.p, -1, &pis_), 1);
    }
    ASSERT_EQ(h.c->path_valid, 1);
    ASSERT_EQ(kx_cpath_scale_exp2_shared(h.c, 1, -1, false, false), 0);
    const segment* s = kx_path_first_subpath(&h.c->path);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->point.x, px(8));
    EXPECT_EQ(s->point.y, px(2));
    // Outline and list must move together: x 4..8 doubles to 8..16 and y 4..8 halves to 2..4,
    // matching the start point at 8, 2.
    expect_single(h.c, 8, 2, 16, 4);
}

}  // namespace
}  // namespace corvane
