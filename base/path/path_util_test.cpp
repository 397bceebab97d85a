// Path enumeration, scaling and translation, reversal, and the merging of
// contacting contours (checked against a winding-number model of the area).
#include "base/path/path_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/core/errors.h"
#include "base/path/path_enum.h"
#include "base/path/path_test_support.h"

namespace corvane {
namespace {

using testing::rec_close;
using testing::rec_curve;
using testing::rec_line;
using testing::rec_start;
using testing::seg_rec;
using testing::segments_of;

// Builds small paths through the path calls, runs enumeration, scaling, translation, reversal or
// merging on them, and compares the result with literal expected values. Segment lists are read
// back through segments_of, so an expected list pins the order, points and notes of the records
// together. The merge tests instead sample which points the path covers before and after, because
// a merge may reorder edges but must leave the filled area as it was. Set-up calls use ASSERT,
// since later checks mean nothing on a half-built path, and most results use EXPECT so that one
// mismatch doesn't hide the rest.
class PathUtil : public testing::path_fixture {};

// ---- enumeration ----------------------------------------------------------------------

struct enum_item {
    // Positive in every stored item, since enumerate stops at zero or below without storing that
    // code.
    int code;
    // Three points for a curve (both controls, then the end point), one for any other code.
    std::vector<kq_fixed_point> pts;
    int notes;
};

// Drains the enumerator into a list. The end code and a negative error both stop it and look the
// same to the caller, so a test has to check the item count to notice an early stop.
std::vector<enum_item> enumerate(kq_path_enum* e) {
    std::vector<enum_item> out;
    for (;;) {
        kq_fixed_point pts[3];
        const int code = kx_path_enum_next(e, pts);
        if (code <= 0) break;
        // The notes are read before the next call to kx_path_enum_next, while the enumerator still
        // stands at the element just returned.
        out.push_back({code, std::vector<kq_fixed_point>(pts, pts + (code == kx_pe_curveto ? 3 : 1)),
                       kx_path_enum_notes(e)});
    }
    return out;
}

// Covers a closed subpath, an open one and a final moveto. That moveto has no segment behind it,
// so the enumerator must report it from the path's state rather than from the chain.
TEST_F(PathUtil, EnumeratesWithTheTrailingMoveto) {
    path* p = new_path();
    ASSERT_EQ(kx_path_add_point(p, 0, 0), 0);
    ASSERT_EQ(kx_path_add_line_notes(p, 100, 0, sn_not_first), 0);
    ASSERT_EQ(kx_path_add_curve_notes(p, 150, 50, 150, 100, 100, 150, sn_from_arc), 0);
    ASSERT_EQ(kx_path_close_subpath(p), 0);
    ASSERT_EQ(kx_path_add_point(p, 500, 500), 0);
    ASSERT_EQ(kx_path_add_line(p, 600, 500), 0);
    ASSERT_EQ(kx_path_add_point(p, 77, 88), 0);   // trailing moveto

    kq_path_enum* e = kq_path_enum_alloc(env.mem(), "test");
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(kx_path_enum_init(e, p), 0);
    const auto items = enumerate(e);
    const int codes[] = {kx_pe_moveto, kx_pe_lineto, kx_pe_curveto, kx_pe_closepath,
                         kx_pe_moveto, kx_pe_lineto, kx_pe_moveto};
    // Fatal on a mismatch, because the lines below index items up to 6.
    ASSERT_EQ(items.size(), 7u);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(items[i].code, codes[i]) << i;
    EXPECT_EQ(items[1].notes, sn_not_first);
    EXPECT_EQ(items[2].notes, sn_from_arc);
    EXPECT_POINT(items[2].pts[0], 150, 50);
    EXPECT_POINT(items[2].pts[2], 100, 150);
    // A close carries the start point of its subpath, here (0, 0), not the vertex it leaves from.
    EXPECT_POINT(items[3].pts[0], 0, 0);
    EXPECT_POINT(items[6].pts[0], 77, 88);
    EXPECT_EQ(items[6].notes, 0);
    // enumerate has already consumed one end code, so this call checks that asking again past the
    // end gives the end code and not a second moveto.
    kq_fixed_point pts[3];
    EXPECT_EQ(kx_path_enum_next(e, pts), kx_pe_end);   // reported once only

    // Backing up over the moveto reports it again; one more step back
    // reports the last segment again.
    EXPECT_EQ(kx_path_enum_backup(e), 1);
    EXPECT_EQ(kx_path_enum_next(e, pts), kx_pe_moveto);
    EXPECT_POINT(pts[0], 77, 88);
    EXPECT_EQ(kx_path_enum_backup(e), 1);
    // The first step back undoes the moveto, the second the line to (600, 500), so the next two
    // calls replay both in order.
    EXPECT_EQ(kx_path_enum_backup(e), 1);
    EXPECT_EQ(kx_path_enum_next(e, pts), kx_pe_lineto);
    EXPECT_POINT(pts[0], 600, 500);
    EXPECT_EQ(kx_path_enum_next(e, pts), kx_pe_moveto);

    // At the beginning there is nothing to back up over.
    ASSERT_EQ(kx_path_enum_init(e, p), 0);
    EXPECT_EQ(kx_path_enum_backup(e), 0);
    EXPECT_EQ(kx_path_enum_next(e, pts), kx_pe_moveto);
    EXPECT_EQ(kx_path_enum_backup(e), 1);
    // One element was read since the init, so one step back succeeds and a second finds nothing.
    EXPECT_EQ(kx_path_enum_backup(e), 0);
    kq_free_object(env.mem(), e, "test");
}

// An enumerator on the stack works as well as an allocated one, and a new init lets it be used for
// another path. The two cases differ in state alone: neither path has a segment, but the second
// has a pending moveto to report.
TEST_F(PathUtil, EnumeratesEmptyPaths) {
    kq_path_enum e;
    kq_fixed_point pts[3];
    path* empty = new_path();
    ASSERT_EQ(kx_path_enum_init(&e, empty), 0);
    EXPECT_EQ(kx_path_enum_next(&e, pts), kx_pe_end);
    EXPECT_EQ(kx_path_enum_backup(&e), 0);

    path* moveto = new_path();
    ASSERT_EQ(kx_path_add_point(moveto, 3, 4), 0);
    ASSERT_EQ(kx_path_enum_init(&e, moveto), 0);
    EXPECT_EQ(kx_path_enum_next(&e, pts), kx_pe_moveto);
    EXPECT_POINT(pts[0], 3, 4);
    EXPECT_EQ(kx_path_enum_next(&e, pts), kx_pe_end);
}

// The path itself accepts a dash segment; the refusal comes at the step that reaches it, after the
// moveto before it was delivered normally.
TEST_F(PathUtil, EnumerationRefusesDashes) {
    path* p = new_path();
    ASSERT_EQ(kx_path_add_point(p, 0, 0), 0);
    ASSERT_EQ(kx_path_add_dash_notes(p, 10, 0, 1, 0, sn_none), 0);
    kq_path_enum e;
    ASSERT_EQ(kx_path_enum_init(&e, p), 0);
    kq_fixed_point pts[3];
    EXPECT_EQ(kx_path_enum_next(&e, pts), kx_pe_moveto);
    EXPECT_EQ(kx_path_enum_next(&e, pts), kq_error_Fatal);
    EXPECT_NE(env.err().find("base/kxpath2"), std::string::npos) << env.err();
    EXPECT_NE(env.err().find("bad type 4 in kx_path_enum_next!\n"), std::string::npos) << env.err();
}

// ---- scaling and translation --------------------------------------------------------

TEST(ScaleExp2, Points) {
    struct row {
        fixed x, y;
        int lx, ly;
        fixed ex, ey;
    };
    // Scaling up clamps before it shifts: 2147227647 >> 4 is 134201727, and shifting that back
    // gives 2147227632, so the low bits are lost but the sign can't flip. Scaling down rounds
    // toward minus infinity, so -5 halves to -3 while 5 halves to 2. In the last row a shift of 40
    // makes the clamp limit 0, giving 0, and a shift of -40 is cut to 31 places, which leaves -1
    // for a negative value.
    const row rows[] = {
        {2147227647, -2147227647, 4, 4, (2147227647 >> 4) << 4, -((2147227647 >> 4) << 4)},
        {max_fixed, min_fixed, 1, 1, (2147227647 >> 1) << 1, -((2147227647 >> 1) << 1)},
        {1000, -1000, 3, 0, 8000, -1000},
        {-5, 5, -1, -1, -3, 2},          // toward minus infinity
        {-1, -256, -8, -8, -1, -1},
        {12345, -12345, 0, 0, 12345, -12345},
        {7, -7, 40, -40, 0, -1},         // shifts beyond the width
    };
    for (const row& r : rows) {
        kq_fixed_point p{r.x, r.y};
        EXPECT_EQ(kx_point_scale_exp2(&p, r.lx, r.ly), 0);
        EXPECT_POINT(p, r.ex, r.ey);
    }
    kq_fixed_rect rect{{-256, 256}, {512, 1024}};
    // x doubles and y is quartered at both corners: (-256, 256) becomes (-512, 64).
    kx_rect_scale_exp2(&rect, 1, -2);
    EXPECT_POINT(rect.p, -512, 64);
    EXPECT_POINT(rect.q, 1024, 256);
}

TEST_F(PathUtil, ScalesAndTranslatesPaths) {
    path* p = new_path();
    ASSERT_EQ(kx_path_add_point(p, 100, 200), 0);
    ASSERT_EQ(kx_path_add_curve(p, 110, 210, 120, 220, 130, 230), 0);
    ASSERT_EQ(kx_path_add_line(p, -50, -60), 0);
    kq_fixed_rect box;
    // Computes the box first, because translation moves a box only once one has been computed, and
    // the checks on bbox below depend on it.
    ASSERT_EQ(kx_path_bbox(p, &box), 0);

    ASSERT_EQ(kx_path_scale_exp2_shared(p, 1, -1, false), 0);
    EXPECT_EQ(segments_of(p), (std::vector<seg_rec>{rec_start(200, 100), rec_curve(220, 105, 240, 110, 260, 115),
                                                  rec_line(-100, -30)}));
    EXPECT_POINT(p->position, -100, -30);
    EXPECT_POINT(p->bbox.p, -100, -30);

    // Shared segments are left alone; the box and position still scale.
    ASSERT_EQ(kx_path_scale_exp2_shared(p, 1, 1, true), 0);
    EXPECT_POINT(segments_of(p)[2].pt, -100, -30);
    EXPECT_POINT(p->position, -200, -60);

    // The shared scaling above left the position at (-200, -60) while the last segment stayed at
    // (-100, -30). Translation adds the same offset to each, so they end at (800, -1060) and (900,
    // -1030), still apart.
    ASSERT_EQ(kx_path_translate(p, 1000, -1000), 0);
    EXPECT_EQ(segments_of(p), (std::vector<seg_rec>{rec_start(1200, -900), rec_curve(1220, -895, 1240, -890, 1260, -885),
                                                  rec_line(900, -1030)}));
    EXPECT_POINT(p->position, 800, -1060);
    EXPECT_POINT(p->bbox.p, 800, -1060);
}

TEST_F(PathUtil, TranslateLeavesASharingPathAlone) {
    path* heap = kx_path_alloc(env.mem(), "test");
    ASSERT_NE(heap, nullptr);
    ASSERT_EQ(kx_path_add_point(heap, 0, 0), 0);
    ASSERT_EQ(kx_path_add_line(heap, 10, 10), 0);
    // Both paths now use one segment list. Translating the first has to copy that list before
    // changing points, or the second would move too.
    path* other = kx_path_alloc_shared(heap, env.mem(), "test");
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(kx_path_translate(heap, 5, 5), 0);
    EXPECT_POINT(segments_of(heap)[1].pt, 15, 15);
    EXPECT_POINT(segments_of(other)[1].pt, 10, 10);
    kx_path_free(other, "test");
    kx_path_free(heap, "test");
}

// ---- reversal ---------------------------------------------------------------------------

TEST_F(PathUtil, ReversesSubpaths) {
    path* from = new_path();
    // Closed triangle S, A, B.
    ASSERT_EQ(kx_path_add_point(from, 0, 0), 0);
    ASSERT_EQ(kx_path_add_line(from, 100, 0), 0);
    ASSERT_EQ(kx_path_add_line(from, 100, 100), 0);
    ASSERT_EQ(kx_path_close_subpath(from), 0);
    // Open polyline with a curve.
    ASSERT_EQ(kx_path_add_point(from, 500, 0), 0);
    ASSERT_EQ(kx_path_add_line(from, 600, 0), 0);
    ASSERT_EQ(kx_path_add_curve(from, 610, 10, 620, 20, 630, 30), 0);
    // Dropped because add_reversed looks for a pending moveto only when the source has no subpath
    // at all.
    ASSERT_EQ(kx_path_add_point(from, 9, 9), 0);   // trailing moveto: dropped

    path* to = new_path();
    ASSERT_EQ(kx_path_copy_reversed(from, to), 0);
    // The second subpath comes out first. Its curve swaps its control points and ends at (600, 0),
    // where the original began. The closed triangle restarts at its last vertex, (100, 100), the
    // point its closing line left from.
    const std::vector<seg_rec> want = {
        rec_start(630, 30), rec_curve(620, 20, 610, 10, 600, 0), rec_line(500, 0),
        rec_start(100, 100), rec_line(100, 0), rec_line(0, 0), rec_close(100, 100),
    };
    EXPECT_EQ(segments_of(to), want);
    // The triangle was first in the source, so it is written last and its close sets the final
    // state.
    EXPECT_EQ(to->state_flags, psf_last_closepath);
    EXPECT_EQ(to->curve_count, 1);
}

TEST_F(PathUtil, ReversalCarriesNotFirstBackward) {
    // Five lines, the 2nd, 3rd and 5th continuing their predecessors: read
    // backward, each line continues the one that followed it.
    path* from = new_path();
    ASSERT_EQ(kx_path_add_point(from, 0, 0), 0);
    // Only the not-first bit shifts to a neighbour; the other bits stay with their own line. The
    // fourth line has no notes but gains the bit from the fifth, while the third loses its own
    // because the fourth didn't have it.
    const segment_notes n[5] = {sn_from_arc, sn_not_first, sn_not_first, sn_none, sn_not_first | sn_dash_tail};
    for (int i = 0; i < 5; ++i) ASSERT_EQ(kx_path_add_line_notes(from, (i + 1) * 100, 0, n[i]), 0);
    path* to = new_path();
    ASSERT_EQ(kx_path_copy_reversed(from, to), 0);
    const std::vector<seg_rec> want = {
        rec_start(500, 0),
        rec_line(400, 0, sn_dash_tail | sn_none),   // the first takes the first line's bit (none)
        rec_line(300, 0, sn_not_first),             // ... followed by a continuing one
        rec_line(200, 0, sn_none),
        rec_line(100, 0, sn_not_first),
        rec_line(0, 0, sn_from_arc | sn_not_first),
    };
    EXPECT_EQ(segments_of(to), want);

    // Closed: the close's reversed notes go on the final close.
    path* closed = new_path();
    ASSERT_EQ(kx_path_add_point(closed, 0, 0), 0);
    ASSERT_EQ(kx_path_add_line_notes(closed, 100, 0, sn_not_first), 0);
    ASSERT_EQ(kx_path_add_line(closed, 100, 100), 0);
    // The reversed outline opens with a moveto, which takes no notes, so those of the old close
    // are kept aside until the new close is added.
    ASSERT_EQ(kx_path_close_subpath_notes(closed, sn_dash_head), 0);
    path* rc = new_path();
    ASSERT_EQ(kx_path_copy_reversed(closed, rc), 0);
    // The close is first reversed: it takes the bit of the first line.
    EXPECT_EQ(segments_of(rc), (std::vector<seg_rec>{rec_start(100, 100), rec_line(100, 0, 0), rec_line(0, 0, 0),
                                                   rec_close(100, 100, sn_dash_head | sn_not_first)}));
}

TEST_F(PathUtil, ReversalOfMovetosAndAppending) {
    path* lone = new_path();
    ASSERT_EQ(kx_path_add_point(lone, 7, 8), 0);
    path* to = new_path();
    ASSERT_EQ(kx_path_copy_reversed(lone, to), 0);
    // A lone moveto lives in the position and state flags, so the copy has no segments either.
    EXPECT_TRUE(segments_of(to).empty());
    EXPECT_EQ(to->state_flags, psf_last_moveto);
    EXPECT_POINT(to->position, 7, 8);

    // Appending joins an open subpath with a line.
    path* from = new_path();
    ASSERT_EQ(kx_path_add_point(from, 0, 0), 0);
    ASSERT_EQ(kx_path_add_line(from, 100, 0), 0);
    path* side = new_path();
    ASSERT_EQ(kx_path_add_point(side, 0, 50), 0);
    ASSERT_EQ(kx_path_add_line(side, 100, 50), 0);
    // The reversed source begins at (100, 0), so appending draws a line there from the current
    // point (100, 50) before walking back to (0, 0).
    ASSERT_EQ(kx_path_append_reversed(from, side), 0);
    EXPECT_EQ(segments_of(side), (std::vector<seg_rec>{rec_start(0, 50), rec_line(100, 50), rec_line(100, 0),
                                                     rec_line(0, 0)}));
    // ... and needs a current point for it.
    path* none = new_path();
    EXPECT_EQ(kx_path_append_reversed(from, none), kq_error_nocurrentpoint);

    path* dashed = new_path();
    ASSERT_EQ(kx_path_add_point(dashed, 0, 0), 0);
    ASSERT_EQ(kx_path_add_dash_notes(dashed, 10, 0, 1, 0, sn_none), 0);
    path* out = new_path();
    // The reversal handles lines, curves and closes; a dash ends it with an error after the
    // opening moveto has already gone to the output.
    EXPECT_EQ(kx_path_copy_reversed(dashed, out), kq_error_Fatal);
}

// ---- merging contacting contours ---------------------------------------------------------

// Winding number of a polygon path (open subpaths closed) at a point.
int winding_at(const path* p, double x, double y) {
    int w = 0;
    auto edge = [&](kq_fixed_point a, kq_fixed_point b) {
        // Half-open test: a vertex exactly at y is counted for one side only, and horizontal edges
        // drop out here, so the division below can't be by zero.
        if ((a.y <= y) == (b.y <= y)) return;
        const double xi = a.x + (y - a.y) * (double(b.x) - a.x) / (double(b.y) - a.y);
        if (xi > x) w += b.y > a.y ? 1 : -1;
    };
    kq_fixed_point start{}, prev{};
    for (const segment* s = kx_path_first_subpath(p); s; s = s->next) {
        if (s->type == s_start) {
            // A new start ends the previous subpath, so its closing edge is added now. For a
            // subpath already closed, that edge has no length and counts for nothing.
            if (s != kx_path_first_subpath(p)) edge(prev, start);
            start = prev = s->point;
            continue;
        }
        edge(prev, s->point);
        prev = s->point;
    }
    if (kx_path_first_subpath(p)) edge(prev, start);
    return w;
}

// ASSERT needs a function returning void, and a failure leaves this helper only, not the test that
// called it.
void add_square(path* p, fixed x0, fixed y0, fixed x1, fixed y1) {
    ASSERT_EQ(kx_path_add_rectangle(p, x0, y0, x1, y1), 0);
}

// Whether the path covers the same sample points (nonzero rule) as before.
std::vector<int> coverage(const path* p) {
    std::vector<int> out;
    for (int i = -2; i < 14; ++i)
        for (int j = -2; j < 14; ++j) out.push_back(winding_at(p, i * 64 + 32, j * 64 + 32) != 0);
    return out;
}

TEST_F(PathUtil, MergesSquaresSharingAnEdge) {
    struct mcase {
        const char* what;
        fixed b[4];
        int subpaths;
    };
    // At the corner, the edges on x = 256 span 0 to 256 and 256 to 512; sharing the single height
    // 256 is enough to merge. The stacked squares share x = 0 and x = 256 as well, but their edges
    // on the same x run the same way, and those running opposite ways lie on different x.
    const mcase cases[] = {
        {"side by side", {256, 0, 512, 256}, 1},
        {"touching at a corner", {256, 256, 512, 512}, 1},
        {"overlapping edge partly", {256, 128, 512, 384}, 1},
        {"a gap between", {384, 0, 640, 256}, 2},
        {"stacked: only horizontal contact", {0, 256, 256, 512}, 2},
    };
    for (const mcase& c : cases) {
        path* p = new_path();
        add_square(p, 0, 0, 256, 256);
        add_square(p, c.b[0], c.b[1], c.b[2], c.b[3]);
        // Taken now because the merge rewires the path in place.
        const auto before = coverage(p);
        ASSERT_EQ(kx_path_merge_contacting_contours(p), 0);
        EXPECT_EQ(p->subpath_count, c.subpaths) << c.what;
        int starts = 0;
        // Counts the start records left in the chain, separately from subpath_count, since a
        // splice updates the two in different steps.
        for (const seg_rec& s : segments_of(p)) starts += s.type == s_start;
        EXPECT_EQ(starts, c.subpaths) << c.what;
        EXPECT_EQ(coverage(p), before) << c.what;
        kq_fixed_rect box;
        EXPECT_EQ(kx_path_bbox(p, &box), 0);
    }
}

TEST_F(PathUtil, MergeNeedsOppositeDirections) {
    // The second square turns the other way: the shared edge runs the same
    // way in both, so nothing merges.
    path* p = new_path();
    add_square(p, 0, 0, 256, 256);
    ASSERT_EQ(kx_path_add_point(p, 256, 0), 0);
    ASSERT_EQ(kx_path_add_line(p, 512, 0), 0);
    ASSERT_EQ(kx_path_add_line(p, 512, 256), 0);
    ASSERT_EQ(kx_path_add_line(p, 256, 256), 0);
    // This close runs along x = 256 from y = 256 to 0. Position and height both fit the first
    // square's edge, so the direction test alone keeps the two apart.
    ASSERT_EQ(kx_path_close_subpath(p), 0);
    ASSERT_EQ(kx_path_merge_contacting_contours(p), 0);
    EXPECT_EQ(p->subpath_count, 2);
}

TEST_F(PathUtil, MergesARowOfContoursIntoOne) {
    // Six squares in a row, the last one open (its edge back to the start
    // comes from its start record), plus a near-vertical (1 unit off) edge.
    path* p = new_path();
    for (int i = 0; i < 5; ++i) add_square(p, i * 256, 0, (i + 1) * 256, 256);
    ASSERT_EQ(kx_path_add_point(p, 1280, 0), 0);
    // Off by 1 unit over a height of 512, more than the 256 that the near-vertical test asks for,
    // and its start on x = 1280 meets the fifth square's edge.
    ASSERT_EQ(kx_path_add_line(p, 1281, 512), 0);
    ASSERT_EQ(kx_path_add_line(p, 1536, 512), 0);
    ASSERT_EQ(kx_path_add_line(p, 1536, 0), 0);
    // Ends at (1300, 0), away from the start (1280, 0), so the splice must turn the start record
    // into a line back.
    ASSERT_EQ(kx_path_add_curve(p, 1500, -10, 1400, -10, 1300, 0), 0);
    const auto before = coverage(p);
    ASSERT_EQ(kx_path_merge_contacting_contours(p), 0);
    EXPECT_EQ(p->subpath_count, 1);
    // The curve came from the sixth contour, so its count has to move to the subpath that absorbed
    // it.
    EXPECT_EQ(kx_path_first_subpath(p)->curve_count, 1);
    // The absorbed sixth contour was the current subpath; the list must now name the surviving
    // start instead.
    EXPECT_EQ(kx_path_current_subpath(p), kx_path_first_subpath(p));
    EXPECT_EQ(kx_path_current_subpath(p)->last_segment->next, nullptr);
    // Every link is consistent both ways.
    const segment* prev = nullptr;
    for (const segment* s = kx_path_first_subpath(p); s; s = s->next) {
        // A splice rewrites next and prev separately, so walking forward while checking each prev
        // catches a link changed on one side only.
        EXPECT_EQ(s->prev, prev);
        prev = s;
    }
    EXPECT_EQ(coverage(p), before);
}

}  // namespace
}  // namespace corvane
