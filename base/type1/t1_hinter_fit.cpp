// The end of a glyph in the Type 1 hinter: stems and zones are aligned to
// the device grid, the poles on stem edges follow them, dots are centred on
// the half-pixel grid, and (t1_hinter_output.cpp) the remaining poles are
// interpolated, contour signs fixed and the outline written to the path.
//
// Alignment levels: 0 none, 1 weak (fixed only because its stem is), 2 a stem
// edge on the grid, 3 a top zone, 4 a bottom zone.  A higher level wins; a
// lower quality number is a better fit.
#include <algorithm>
#include <cstdlib>
#include <utility>

#include "base/core/errors.h"
#include "base/type1/t1_hinter.h"
#include "base/type1/t1_hinter_internal.h"

namespace corvane {

// Read by stem_index::make, edge_groups::make and the partner search in align_stem_poles. The
// first two also fall back to the plain walks when their tables cannot be allocated; the partner
// search depends on this flag alone.
bool t1_hinter_plain_walks = false;

namespace {

// Takes 64 bits because two 32-bit coordinates can differ by nearly 2^32; callers widen an operand
// before they subtract, not after.
std::int64_t iabs(std::int64_t v) { return v < 0 ? -v : v; }

// The coordinate measured across a stem, the one its edges are given in. Every kind but t1_hstem
// is read as vertical, so callers filter out t1_dot first.
std::int32_t across_of(const t1_hinter_pole& p, int kind) { return kind == t1_hstem ? p.glyph_y : p.glyph_x; }
std::int32_t along_of(const t1_hinter_pole& p, int kind) { return kind == t1_hstem ? p.glyph_x : p.glyph_y; }

// ---- Extent and simplification ---------------------------------------------------

void compute_y_span(t1_hinter* h) {
    const int n = h->pole_count - 1;
    // An empty glyph leaves the three span fields as they were.
    if (h->pole_count == 0) return;
    if (n <= 1) {
        h->bottom_y = h->top_y = h->pole[0].glyph_y;
    } else {
        // The last two poles stay out of the span: in a closed outline they are the closepath and
        // the pole after it, as in last_real_pole, and the latter would stretch the height if it
        // lay off the outline.
        h->bottom_y = h->top_y = h->pole[0].glyph_y;
        for (int i = 0; i <= h->pole_count - 3; i++) {
            h->bottom_y = std::min(h->bottom_y, h->pole[i].glyph_y);
            h->top_y = std::max(h->top_y, h->pole[i].glyph_y);
        }
    }
    // Summed in 64 bits so that two large coordinates cannot overflow. A span from -5120 to 179200
    // gives 174080 / 2 = 87040.
    h->middle_y = static_cast<std::int32_t>((std::int64_t{h->bottom_y} + h->top_y) / 2);
}

// Index of the last pole that belongs to the drawn outline. With 12 poles and a closepath at index
// 10 the result is 9; with no closepath in that place it is 11.
int last_real_pole(const t1_hinter* h) {
    if (h->pole_count > 2 && h->pole[h->pole_count - 2].kind == t1_closepath) return h->pole_count - 3;
    return h->pole_count - 1;
}

void simplify_representation(t1_hinter* h) {
    // With no more than one pole there is no segment to tidy; ranges that are still open keep
    // their -1.
    if (h->pole_count <= 1) return;
    // 1. Hints of an axis that is not fitted go.
    int k = 0;
    for (int i = 0; i < h->hint_count; i++) {
        const int kind = h->hint[i].kind;
        // Dots go through whatever the axes, since align_dots may still place them along one axis.
        const bool drop = (kind == t1_vstem && !h->fit_x_axis) || (kind == t1_hstem && !h->fit_y_axis);
        if (drop) {
            if (i < h->first_range_count) h->first_range_count--;
            continue;
        }
        // The list is compacted in place: k never passes i, so no hint is overwritten before it
        // has been read. Ranges of a dropped hint stay in hint_range but are no longer reached
        // through a first_range.
        h->hint[k++] = h->hint[i];
    }
    h->hint_count = k;
    const int L = last_real_pole(h);
    // 2. Range ends onto on-curve poles.
    for (int i = 0; i < h->hint_range_count; i++) {
        // A curve puts two off-curve poles between its end points, so two steps are enough to
        // leave it. With poles on 4, off 5, off 6, on 7, a first_pole of 6 goes back to 4 and a
        // last_pole of 5 goes forward to 7. The range grows outward, so a curve it cuts is taken
        // whole.
        t1_hinter_range* r = &h->hint_range[i];
        if (pole_kind(h, r->first_pole) == t1_closepath) r->first_pole++;
        if (pole_kind(h, r->first_pole) == t1_offcurve) {
            r->first_pole--;
            if (pole_kind(h, r->first_pole) == t1_offcurve) r->first_pole--;
        }
        // A range that was never closed runs to the end of the outline.
        if (r->last_pole == -1) r->last_pole = L;
        if (pole_kind(h, r->last_pole) == t1_offcurve) {
            r->last_pole++;
            if (pole_kind(h, r->last_pole) == t1_offcurve) r->last_pole++;
        }
    }
    // 3. Contour starts become on-curve.
    for (int c = 0; c <= h->contour_count; c++) {
        // The loop includes contour_count itself because contour[] has one entry more than there
        // are contours: the index just past the last one, which the walks read as contour[c + 1].
        const int p = h->contour[c];
        if (pole_kind(h, p) == t1_moveto) h->pole[p].kind = t1_oncurve;
    }
    // 4. A range starting inside a segment starts at that segment's start.
    for (int i = 0; i < h->hint_range_count; i++) {
        t1_hinter_range* r = &h->hint_range[i];
        const int p = r->first_pole;
        // Checked before the pole is read, since step 2 moves the index without testing it against
        // the pole array.
        if (p < 0 || p >= h->pole_count || p >= L) continue;
        const int c = h->pole[p].contour;
        if (c >= h->contour_count || p <= h->contour[c]) continue;
        // By now first_pole is on-curve, so this takes in the whole segment that ends there. Its
        // start is a pole the stem may need as well. A range that begins at its contour's first
        // pole was left alone above.
        r->first_pole = prev_on_curve(h, p);
    }
}

// Settles which poles each range covers before any walk. For FontType 1 the leading ranges are
// widened to the whole outline; a first_range_count of -1 means there is no limit and all ranges
// are widened.
void compute_stem_ranges(t1_hinter* h) {
    if (h->FontType == 1) {
        if (h->hint_count == 0) return;
        const int n = h->first_range_count == -1 ? h->hint_range_count
                                                 : std::clamp(h->first_range_count, 0, h->hint_range_count);
        for (int i = 0; i < n; i++) {
            h->hint_range[i].first_pole = 0;
            // Stops before the last two poles. In a glyph of fewer than three poles this is
            // negative, and range_walk_start then rejects the range because it ends before it
            // begins.
            h->hint_range[i].last_pole = h->pole_count - 3;
        }
    } else {
        for (int i = 0; i < h->hint_range_count; i++)
            if (h->hint_range[i].last_pole == -1) h->hint_range[i].last_pole = h->pole_count - 2;
    }
}

// First pole of a range walk, or -1 when the range is to be skipped.
int range_walk_start(const t1_hinter* h, const t1_hinter_range& r) {
    // A result other than -1 lies inside both the range and the pole array, so callers may index
    // with it at once. A range of just pole 7, where pole 7 is a closepath, steps to 8, which is
    // past its end, and gives -1.
    int j = r.first_pole;
    if (r.last_pole < j || j < 0) return -1;
    if (pole_kind(h, j) == t1_closepath) j++;
    if (j > r.last_pole || j >= h->pole_count) return -1;
    return j;
}

// The walk's next pole after j (-1 past the glyph).
int range_walk_next(const t1_hinter* h, int j) {
    // Steps from one on-curve pole to the next within a contour, then jumps to the following
    // contour. With on-curve poles 0, 3 and 4, a closepath at 5 and contour[1] = 6, the walk goes
    // 0, 3, 4, 6. The result is always greater than j or -1; mark_chain relies on that to extend a
    // chain without starting again.
    if (j < 0 || j >= h->pole_count) return -1;
    const int c = h->pole[j].contour;
    // Poles outside a contour's ring have no ring neighbours to follow, so the walk passes them
    // one index at a time.
    if (c >= h->contour_count || !in_ring(h, j)) return j + 1;
    const int n = next_on_curve(h, j);
    // A next on-curve pole that is not after j means the ring has wrapped to its start, so this
    // contour is done.
    if (n > j) return n;
    return h->contour[c + 1];
}

// ---- Poles near stem edges ---------------------------------------------------------------
//
// The stem walks act only at poles whose across coordinate lies within
// zone_fuzz of one of the stem's edges; every other pole they visit is
// passed over.  A glyph of thousands of stems and poles would make the
// plain walks quadratic, so the poles are sorted by x and by y once per
// glyph, and each range's walk visits only the poles near its stem's edges,
// in pole order.  A range walk's next pole always lies after the current
// one, so the poles a walk from a given start reaches form one chain, marked
// once per start and extended as later ranges reach further.

struct pole_key {
    std::int32_t v;
    std::int32_t pole;
};

// Built once per glyph in t1_hinter__endglyph, after simplify_representation has settled pole
// kinds and ranges. It stays valid through the stem passes because they write fitted values and
// levels, never glyph coordinates. It owns its tables through raw pointers, so it must not be
// copied.
struct stem_index {
    t1_hinter* h = nullptr;
    pole_key* by_coord[2] = {nullptr, nullptr};   // 0 by y (horizontal stems), 1 by x (vertical stems)
    std::int32_t* cand = nullptr;                 // the near poles of one range, in pole order
    std::uint32_t* chain = nullptr;               // chain_mark where the walk from chain_start reaches
    std::uint32_t chain_mark = 0;
    // The walk being marked and the pole where it resumes; -1 in chain_start matches no real
    // start, so the first call begins a new chain.
    std::int32_t chain_start = -1, chain_next = -1;
    int n = 0;

    ~stem_index() {
        // h is still null when make was never called, and then nothing was allocated.
        if (!h) return;
        for (pole_key* k : by_coord)
            if (k) kq_free_object(h->memory, k, "t1_hinter stem index");
        if (cand) kq_free_object(h->memory, cand, "t1_hinter stem index");
        if (chain) kq_free_object(h->memory, chain, "t1_hinter stem index");
    }

    // False when the tables cannot be had: the plain walks then run.
    bool make(t1_hinter* hh) {
        // Set before the first allocation, so that the destructor can release whatever a make that
        // fails halfway has obtained.
        h = hh;
        n = h->pole_count;
        if (t1_hinter_plain_walks || !h->memory || n <= 0) return false;
        const auto un = static_cast<std::uint32_t>(n);
        for (int axis = 0; axis < 2; axis++) {
            by_coord[axis] = static_cast<pole_key*>(
                kq_alloc_byte_array(h->memory, un, sizeof(pole_key), "t1_hinter stem index"));
            if (!by_coord[axis]) return false;
            for (int i = 0; i < n; i++) by_coord[axis][i] = {axis ? h->pole[i].glyph_x : h->pole[i].glyph_y, i};
            // The index breaks ties so that equal coordinates have one fixed order on every run.
            // The lookup in near_poles needs only the coordinate to be ascending.
            std::sort(by_coord[axis], by_coord[axis] + n, [](const pole_key& a, const pole_key& b) {
                return a.v != b.v ? a.v < b.v : a.pole < b.pole;
            });
        }
        cand = static_cast<std::int32_t*>(
            kq_alloc_byte_array(h->memory, un, sizeof(std::int32_t), "t1_hinter stem index"));
        chain = static_cast<std::uint32_t*>(
            kq_alloc_byte_array(h->memory, un, sizeof(std::uint32_t), "t1_hinter stem index"));
        if (!cand || !chain) return false;
        // Zero means never marked: chain_mark starts at 0 but is raised before the first use, so a
        // fresh table matches no chain.
        std::fill(chain, chain + n, 0u);
        return true;
    }

    // The poles in [lo, hi] whose across coordinate is near an edge of the
    // hint, in pole order (each once); their count.
    int near_poles(const t1_hinter_hint& hint, int lo, int hi) {
        const pole_key* keys = by_coord[hint.kind == t1_hstem ? 0 : 1];
        int count = 0;
        for (const std::int32_t e : {hint.edge0, hint.edge1}) {
            // The band has the same inclusive bounds as is_stem_boundary_near, and the two must
            // stay alike or the indexed and plain walks would part. With an edge at 5120 and a
            // zone_fuzz of 256 it covers 4864 to 5376. The 64-bit bounds keep an edge near the
            // integer limits from wrapping.
            const std::int64_t from = std::int64_t{e} - h->zone_fuzz, to = std::int64_t{e} + h->zone_fuzz;
            const pole_key* p = std::lower_bound(keys, keys + n, from, [](const pole_key& k, std::int64_t v) {
                return k.v < v;
            });
            for (; p < keys + n && p->v <= to; ++p)
                if (p->pole >= lo && p->pole <= hi) cand[count++] = p->pole;
            // When both edges have the same value the second band would repeat the first.
            if (hint.edge1 == hint.edge0) break;
        }
        // The table yields poles by coordinate, but next_near in align_stem_commands moves a
        // cursor forward by pole index, so pole order has to be restored here.
        std::sort(cand, cand + count);
        return static_cast<int>(std::unique(cand, cand + count) - cand);
    }

    // Marks the chain of the walk from `start` up to pole `hi`.
    void mark_chain(int start, int hi) {
        if (start != chain_start) {
            // A new mark value makes all older marks stale at once, so changing the start costs
            // nothing per pole. Only when the 32-bit counter wraps to 0 is the table cleared,
            // since old marks could then match again.
            if (++chain_mark == 0) {
                std::fill(chain, chain + n, 0u);
                chain_mark = 1;
            }
            chain_start = start;
            chain_next = start;
        }
        // With the same start the walk goes on where it stopped, so ranges that share a start pay
        // for the longest of them only. Marks beyond a later, smaller hi do no harm, because
        // near_poles already limits the candidates to lo and hi.
        while (chain_next >= 0 && chain_next <= hi && chain_next < n) {
            chain[chain_next] = chain_mark;
            chain_next = range_walk_next(h, chain_next);
        }
    }
    // Answers for the start last given to mark_chain, and only for poles up to the furthest hi
    // asked for with that start.
    bool on_chain(int j) const { return chain[j] == chain_mark; }
};

// ---- Applicability ---------------------------------------------------------------------

bool is_stem_boundary_near(const t1_hinter* h, std::int32_t g, std::int32_t edge) {
    return iabs(std::int64_t{g} - edge) <= h->zone_fuzz;
}

// Tells whether pole j can carry an edge of the stem: 0 for no, 1 for edge0, 2 for edge1, with
// edge0 winning when both are near. A neighbour must lead away more along the stem than across it.
// *quality is the slope in percent, lower being better, and means something only when the result
// is not 0.
int is_stem_hint_applicable(const t1_hinter* h, const t1_hinter_hint* hint, int j, std::int32_t* quality) {
    if (hint->kind != t1_hstem && hint->kind != t1_vstem) return 0;
    const t1_hinter_pole& p = h->pole[j];
    const std::int32_t g = across_of(p, hint->kind);
    int result = is_stem_boundary_near(h, g, hint->edge0) ? 1 : is_stem_boundary_near(h, g, hint->edge1) ? 2 : 0;
    if (result == 0 || !in_ring(h, j)) return 0;
    std::int32_t best = t1_quality_none;
    bool any = false;
    const int nb[2] = {ring_prev(h, j), ring_next(h, j)};
    for (int i = 0; i < 2; i++) {
        const t1_hinter_pole& q = h->pole[nb[i]];
        const std::int64_t dx = std::int64_t{q.glyph_x} - p.glyph_x, dy = std::int64_t{q.glyph_y} - p.glyph_y;
        // A neighbour at the same point gives no direction; skipping it also keeps it from
        // counting as a flat segment.
        if (dx == 0 && dy == 0) continue;
        const std::int64_t across = hint->kind == t1_hstem ? dy : dx, along = hint->kind == t1_hstem ? dx : dy;
        // Compared in whole character units. A neighbour 25600 along and 1280 across gives l = 100
        // and t = 5, so its quality is 5. A 45 degree segment has t equal to l and is refused.
        // Requiring t < l also keeps l above 0 for the division below.
        const std::int64_t t = iabs(across >> 8), l = iabs(along >> 8);
        if (!(t < l) || !(t / 10 <= l / 9)) continue;
        const std::int32_t q_i = static_cast<std::int32_t>(100 * t / l);
        // No quality is better than 0, so a level segment before the pole settles the matter
        // without a look at the one after it.
        if (i == 0 && q_i == 0) {
            *quality = 0;
            return result;
        }
        any = true;
        best = std::min(best, q_i);
    }
    *quality = best;
    return any ? result : 0;
}

// Records which edges of each stem the outline really touches. align_stem_commands weighs both
// edges against each other only when both flags are set, so this pass has to be complete before
// that one starts. The flags are only ever set here, and they add up over all ranges of the hint.
void mark_existing_stems(t1_hinter* h, stem_index* ix) {
    for (int k = 0; k < h->hint_count; k++) {
        t1_hinter_hint* hint = &h->hint[k];
        if (hint->kind != t1_hstem && hint->kind != t1_vstem) continue;
        for (int r = hint->first_range; r >= 0; r = h->hint_range[r].next) {
            const t1_hinter_range& range = h->hint_range[r];
            if (ix) {
                const int start = range_walk_start(h, range);
                if (start < 0) continue;
                const int hi = std::min(range.last_pole, h->pole_count - 1);
                ix->mark_chain(start, hi);
                const int count = ix->near_poles(*hint, start, hi);
                for (int c = 0; c < count; c++) {
                    const int j = ix->cand[c];
                    // A near pole off the chain, such as a curve's control point, is one the plain
                    // walk would step over, so it must not count here either.
                    if (!ix->on_chain(j)) continue;
                    std::int32_t q;
                    const int a = is_stem_hint_applicable(h, hint, j, &q);
                    if (a == 1) hint->real_edge0 = 1;
                    if (a == 2) hint->real_edge1 = 1;
                }
                continue;
            }
            // A fixed limit on the steps, so that the loop ends whatever the ring links hold.
            int guard = 4 * h->pole_count + 4;
            for (int j = range_walk_start(h, range); j >= 0 && j <= range.last_pole && j < h->pole_count && guard-- > 0;
                 j = range_walk_next(h, j)) {
                std::int32_t q;
                const int a = is_stem_hint_applicable(h, hint, j, &q);
                if (a == 1) hint->real_edge0 = 1;
                if (a == 2) hint->real_edge1 = 1;
            }
        }
    }
}

// ---- Stem snaps and widths -----------------------------------------------------------------

void compute_stem_snap_range_hv(t1_hinter* h, int hv) {
    // Picks for each stem of one direction the standard width it should take. The first pass lets
    // every stem vote for all the snaps within a pixel of its width; the second chooses among them
    // by votes and distance. hv equals the hint kind, 0 for horizontal and 1 for vertical. With
    // fewer than two snaps there is nothing to choose, and snap_first stays as it was.
    const int count = h->stem_snap_count[hv];
    if (count <= 1) return;
    const std::int64_t P = hv == 0 ? h->pixel_glyph_height : h->pixel_glyph_width;
    const std::int32_t* snap = h->stem_snap[hv];
    std::int32_t* votes = h->stem_snap_vote;
    for (int k = 0; k < count; k++) votes[k] = 0;
    for (int i = 0; i < h->hint_count; i++) {
        t1_hinter_hint* hint = &h->hint[i];
        if (hint->kind != hv) continue;
        const std::int64_t w = iabs(std::int64_t{hint->edge1} - hint->edge0);
        // The scan expects the snaps in ascending order. With P = 1000 and a width of 2300 it
        // accepts 1301 to 3299, so of the snaps 1200, 1900, 2500 and 3400 the entries 1 and 2 get
        // a vote.
        int k = 0;
        while (k < count && snap[k] < w - P + 1) k++;
        hint->snap_first = static_cast<std::int16_t>(k);
        // Stays -1 when no snap lies in the window; the loops over first to last then do not run.
        hint->snap_last = -1;
        for (; k < count && snap[k] <= w + P - 1; k++) hint->snap_last = static_cast<std::int16_t>(k);
        for (k = hint->snap_first; k <= hint->snap_last; k++) votes[k]++;
    }
    for (int i = 0; i < h->hint_count; i++) {
        t1_hinter_hint* hint = &h->hint[i];
        if (hint->kind != hv) continue;
        const std::int64_t w = iabs(std::int64_t{hint->edge1} - hint->edge0);
        // The aim is a fifth of a pixel below the real width, which favours the narrower of two
        // similar snaps. For P = 1000 and a width of 2300 the target is 2100, so 1900 is 200 away
        // and 2500 is 400 away.
        const std::int64_t target = w - P / 5;
        std::int64_t best_dist = 2 * P;
        std::int32_t best_votes = 0;
        int choice = -1;
        for (int k = hint->snap_first; k <= hint->snap_last; k++) {
            const std::int64_t d = iabs(target - snap[k]);
            // Either more votes or a smaller distance is enough, and both records are then
            // replaced. A nearer snap with fewer votes therefore also lowers the votes the next
            // one has to beat.
            if (votes[k] > best_votes || d < best_dist) {
                choice = k;
                best_dist = d;
                best_votes = votes[k];
            }
        }
        // From here on snap_first is the chosen index and no longer the start of a window; -1
        // means none, which t1_hinter__align_stem_width checks for.
        hint->snap_first = static_cast<std::int16_t>(choice);
    }
}

}  // namespace

// Turns a stem width, passed as a non-negative number, into the width it should have on the grid:
// first the chosen snap if it is close, then a whole number of pixels, at least one.
// compute_stem_snap_range_hv has to run first, because snap_first is read here as a choice.
std::int32_t t1_hinter__align_stem_width(const t1_hinter* h, std::int32_t w, const t1_hinter_hint* hint) {
    const int hv = hint->kind == t1_hstem ? 0 : 1;
    const std::int64_t P = hv == 0 ? h->pixel_glyph_height : h->pixel_glyph_width;
    // A pixel size of 0 would divide by zero in the remainder below; the width is then left alone.
    if (!h->snap_stem_widths || P == 0) return w;
    std::int64_t v = w;
    if (hint->snap_first >= 0 && hint->snap_first < h->stem_snap_count[hv]) {
        const std::int64_t s = h->stem_snap[hv][hint->snap_first];
        // The snap may be up to 0.7 pixel narrower but only 0.35 pixel wider. With P = 1000 and a
        // width of 2300 the limits are 1600 and 2650, so a snap of 1900 is taken and then rounds
        // to 2000.
        if (v - 70 * P / 100 <= s && s <= v + 35 * P / 100) v = s;
    }
    if (v < P) {
        v = P;
    } else {
        // Rounds to the nearest multiple of P, with the halfway case going up: for P = 1000, 1499
        // becomes 1000 and 1500 becomes 2000.
        const std::int64_t r = v % P;
        v = r < P / 2 ? v - r : v - r + P;
    }
    return static_cast<std::int32_t>(std::min<std::int64_t>(v, INT32_MAX));
}

// ---- Grid --------------------------------------------------------------------------------------

void t1_hinter__align_to_grid__general(const t1_hinter* h, std::int32_t unit, std::int32_t x, std::int32_t y,
                                       std::int32_t* rx, std::int32_t* ry, bool whole_pixels, bool origin) {
    // Grid spacing is the unit scaled by a signed power of two: a unit of 64 gives 256 for shift 2
    // and 32 for shift -1. Shifts of 32 or more either way give 0, which residue treats as no
    // grid, so the point does not move.
    auto grid = [unit](int shift) -> std::int64_t {
        if (shift >= 0) return shift >= 32 ? 0 : std::int64_t{unit} << shift;
        return shift <= -32 ? 0 : std::int64_t{unit} >> -shift;
    };
    const std::int64_t gx = grid(whole_pixels ? h->pixel_shift_x : h->subpixel_shift_x);
    const std::int64_t gy = grid(whole_pixels ? h->pixel_shift_y : h->subpixel_shift_y);
    std::int32_t ox, oy;
    fraction_matrix__apply(&h->forward, x, y, &ox, &oy);
    if (origin) {
        // Wrapping is harmless: only the residue modulo a power of two is kept.
        ox = static_cast<std::int32_t>(static_cast<std::uint32_t>(ox) + static_cast<std::uint32_t>(h->outline_origin_x));
        oy = static_cast<std::int32_t>(static_cast<std::uint32_t>(oy) + static_cast<std::uint32_t>(h->outline_origin_y));
    }
    // Signed distance from the nearest grid line, at most half a cell either way. For g = 256, 300
    // gives 44, 200 gives -56 and -200 gives 56. Both corrections are needed because the remainder
    // takes the sign of the dividend.
    auto residue = [](std::int64_t o, std::int64_t g) -> std::int32_t {
        if (g <= 0) return 0;
        std::int64_t r = o % g;
        if (r > g / 2) r -= g;
        if (r < -(g / 2)) r += g;
        return static_cast<std::int32_t>(r);
    };
    *rx = residue(ox, gx);
    *ry = residue(oy, gy);
}

// Takes the distances found by the general step back to glyph space through the inverse matrix and
// subtracts them from the point. Callers may alter a distance in between, as align_stem_commands
// does to place the opposite edge instead.
void t1_hinter__align_to_grid__final(const t1_hinter* h, std::int32_t* x, std::int32_t* y, std::int32_t rx,
                                     std::int32_t ry) {
    const int s = h->inverse.bitshift + h->outline_fraction_bits - 21;
    // Removes s + 1 bits in all, the last one with rounding: for s = 3, 100 becomes 12 and then 6,
    // while 104 becomes 13 and then 7. A negative s multiplies instead, and shift counts are
    // limited because larger ones would be undefined.
    auto back = [s](std::int64_t v) -> std::int64_t {
        const std::int64_t t = s >= 0 ? (s >= 63 ? (v < 0 ? -1 : 0) : v >> s) : v * (std::int64_t{1} << std::min(-s, 30));
        return (t + 1) >> 1;
    };
    // Rounds to a multiple of 16, a sixteenth of a character unit, with the halfway case going
    // down: 8 gives 0 and 9 gives 16. The clamp keeps the result within 32 bits.
    auto snap16 = [](std::int64_t v) {
        const std::int64_t r = (v + 7) & ~std::int64_t{15};
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(r, INT32_MIN + 16, INT32_MAX - 16));
    };
    // An axis that is not fitted keeps its coordinate exactly. Each axis adds up both distances,
    // since under a rotated or swapped mapping one glyph axis depends on both outline axes.
    if (h->fit_x_axis) {
        const std::int64_t bx = back(std::int64_t{fraction_mul(ry, h->inverse.yx)} + fraction_mul(rx, h->inverse.xx));
        *x = snap16(std::int64_t{*x} - bx);
    }
    if (h->fit_y_axis) {
        const std::int64_t by = back(std::int64_t{fraction_mul(ry, h->inverse.yy)} + fraction_mul(rx, h->inverse.xy));
        *y = snap16(std::int64_t{*y} - by);
    }
}

void t1_hinter__align_to_grid(const t1_hinter* h, std::int32_t unit, std::int32_t* x, std::int32_t* y,
                              bool whole_pixels) {
    // Without a positive unit there is no grid, and the point stays where it is.
    if (unit <= 0) return;
    std::int32_t rx, ry;
    t1_hinter__align_to_grid__general(h, unit, *x, *y, &rx, &ry, whole_pixels, true);
    t1_hinter__align_to_grid__final(h, x, y, rx, ry);
}

namespace {

// ---- Stem alignment --------------------------------------------------------------------------------

// The zone that applies to pole j (with working point y py), or -1.
int find_zone(const t1_hinter* h, int j, bool* smooth_out) {
    // Decides whether pole j sits at a top or bottom that a zone should catch, from its neighbours
    // up to two poles away. The pole must be in a ring, which holds for any pole
    // is_stem_hint_applicable accepted. *smooth_out is written only once the shape test has
    // passed, so callers initialise it.
    const t1_hinter_pole& p = h->pole[j];
    const int pv = ring_prev(h, j), nx = ring_next(h, j);
    const int pv2 = ring_prev(h, pv), nx2 = ring_next(h, nx);
    const t1_hinter_pole &prev = h->pole[pv], &next = h->pole[nx];
    const std::int32_t y = p.glyph_y;
    const bool top_ext = next.glyph_y < y && prev.glyph_y < y;
    const bool bot_ext = next.glyph_y > y && prev.glyph_y > y;
    auto flat = [&](const t1_hinter_pole& q) {
        // A neighbour counts as level when its rise is within a tenth of its run or within
        // zone_fuzz, whichever is larger. At a distance of 6400 and a zone_fuzz of 256 a rise of
        // up to 640 still passes.
        return iabs(std::int64_t{q.glyph_y} - y) <=
               std::max<std::int64_t>(iabs(std::int64_t{q.glyph_x} - p.glyph_x) / 10, h->zone_fuzz);
    };
    const bool has_flat = flat(prev) || flat(next);
    if (!top_ext && !bot_ext && !has_flat) return -1;
    const bool smooth = prev.kind == t1_offcurve && next.kind == t1_offcurve;
    // Between two control points the pole is compared with the poles beyond them, so the crown of
    // a curve counts as a top even when its own handles are exactly level and the strict test
    // above fails.
    bool top_like = smooth && y >= h->pole[pv2].glyph_y && y >= h->pole[nx2].glyph_y;
    bool bot_like = smooth && y <= h->pole[pv2].glyph_y && y <= h->pole[nx2].glyph_y;
    // Here only a level neighbour got the pole this far, and a level segment says nothing about up
    // or down, so zones of both kinds may match.
    if (!top_ext && !bot_ext && !smooth) top_like = bot_like = true;
    *smooth_out = smooth;
    for (int z = 0; z < h->zone_count; z++) {
        const t1_hinter_zone& zone = h->zone[z];
        const bool kind_ok = (zone.kind == t1_topzone && (top_ext || top_like)) ||
                             (zone.kind == t1_botzone && (bot_ext || bot_like));
        // The first zone of a fitting kind that contains y decides, bounds included; zones after
        // it are not tried even if they overlap.
        if (!kind_ok || y < zone.low || y > zone.high) continue;
        // Without a level neighbour the extreme must point the same way as the zone: a strict
        // bottom that passed as top-like through its second neighbours gets no top zone.
        if (has_flat || (top_ext && zone.kind == t1_topzone) || (bot_ext && zone.kind == t1_botzone)) return z;
        return -1;
    }
    return -1;
}

// The pole reached by following the straight edge through j (or j itself).
int follow_edge(const t1_hinter* h, int j, int kind) {
    // Much stricter than the slope test in is_stem_hint_applicable: one unit across per 1000
    // along. In whole units this means an edge shorter than 1000 must have no across difference at
    // all.
    auto parallel = [&](int a, int b) {
        const std::int64_t dx = std::int64_t{h->pole[b].glyph_x} - h->pole[a].glyph_x;
        const std::int64_t dy = std::int64_t{h->pole[b].glyph_y} - h->pole[a].glyph_y;
        const std::int64_t t = iabs((kind == t1_hstem ? dy : dx) >> 8), l = iabs((kind == t1_hstem ? dx : dy) >> 8);
        if (dx == 0 && dy == 0) return false;
        return t < l && t <= l / 1000;
    };
    // Advances while both the next pole and the next on-curve pole lie in line, so a curve ends
    // the edge unless its first control point is in line too. The ring may carry the result past
    // the contour's start, to an index below j, and the caller has to allow for that.
    int i = j;
    for (int guard = 0; guard < h->pole_count; guard++) {
        const int n = ring_next(h, i), no = next_on_curve(h, i);
        if (!parallel(i, n) || !parallel(i, no)) break;
        if (no == j) break;
        i = no;
    }
    return i;
}

// Proposes a grid position for each stem edge from the poles lying on it. Each accepted pole is
// aligned by a zone, by weighing both edges, or simply to the nearest pixel, and its move goes to
// the edge it is closer to. Edges keep the best proposal by level and quality. The edges may still
// disagree on the stem's width here; align_opposite_edges settles that.
void align_stem_commands(t1_hinter* h, stem_index* ix) {
    for (int k = 0; k < h->hint_count; k++) {
        t1_hinter_hint* hint = &h->hint[k];
        if (hint->kind != t1_hstem && hint->kind != t1_vstem) continue;
        const int kind = hint->kind;
        const bool horiz = kind == t1_hstem;
        // Cleared once per stem and not per range, so the lengths add up over all its ranges.
        hint->edge_length0 = hint->edge_length1 = 0;
        for (int r = hint->first_range; r >= 0; r = h->hint_range[r].next) {
            const t1_hinter_range range = h->hint_range[r];
            std::int32_t quality = t1_quality_none;
            int guard = 4 * h->pole_count + 4;
            int j = range_walk_start(h, range);
            // With the index, the walk goes from near pole to near pole: a
            // pole passed over by the plain walk changes nothing.
            int count = 0, c = 0;
            if (ix && j >= 0) {
                const int hi = std::min(range.last_pole, h->pole_count - 1);
                ix->mark_chain(j, hi);
                count = ix->near_poles(*hint, j, hi);
            }
            // The cursor c only moves forward, so calls must come with rising values of from.
            // Candidates before from, already covered by a followed edge, and those off the chain
            // are dropped. A -1 ends the walk of this range.
            auto next_near = [&](int from) {
                while (c < count && (ix->cand[c] < from || !ix->on_chain(ix->cand[c]))) c++;
                return c < count ? ix->cand[c++] : -1;
            };
            if (ix && j >= 0) j = next_near(j);
            while (j >= 0 && j <= range.last_pole && j < h->pole_count && guard-- > 0) {
                const int a0 = is_stem_hint_applicable(h, hint, j, &quality);
                if (a0 == 0) {
                    j = ix ? next_near(j + 1) : range_walk_next(h, j);
                    continue;
                }
                const t1_hinter_pole pj = h->pole[j];
                // 2. A long straight edge parallel to the stem is fitted by its middle.
                const int n = ring_next(h, j);
                // The working point starts as the pole itself. On a long edge that is nearly level
                // it becomes the middle, so a slight tilt is shared between the two ends.
                std::int32_t px = pj.glyph_x, py = pj.glyph_y;
                if (n != j) {
                    const t1_hinter_pole& pn = h->pole[n];
                    const std::int64_t t = iabs((std::int64_t{across_of(pj, kind)} - across_of(pn, kind)) >> 8);
                    const std::int64_t l = iabs((std::int64_t{along_of(pj, kind)} - along_of(pn, kind)) >> 8);
                    // A tilt below one percent: 300 units long and 2 across passes (200 < 300),
                    // while 3 across does not.
                    if (100 * t < l && pn.kind != t1_offcurve) {
                        px = static_cast<std::int32_t>((std::int64_t{pj.glyph_x} + pn.glyph_x) / 2);
                        py = static_cast<std::int32_t>((std::int64_t{pj.glyph_y} + pn.glyph_y) / 2);
                    }
                }
                const std::int32_t p_across = horiz ? py : px;
                // 3. Alignment type.
                int a = 0;
                // Type 3 or 4 ties the proposal to one side and outranks the plain level 2. With
                // both sides real this happens only for automatic horizontal stems, at a pole
                // exactly on edge0, and the type tells whether that edge is the upper or the lower
                // one. With one real side that side alone decides.
                if (hint->real_sides == 3) {
                    if (h->auto_stems && horiz && pj.glyph_y == hint->edge0) a = hint->edge1 < hint->edge0 ? 3 : 4;
                } else if (hint->real_sides == 1 || hint->real_sides == 2) {
                    a = (hint->real_sides & 2) ? 3 : 4;
                }
                // Needs the flags from mark_existing_stems. An edge the outline never touches has
                // no pole to place, so it is not weighed.
                const bool both_edges = a == 0 && hint->real_edge0 && hint->real_edge1;
                std::int32_t sx = px, sy = py;
                bool zoned = false;
                // Zones are ranges of y, so only horizontal stems look for one.
                if (horiz) {
                    bool smooth = false;
                    const int z = find_zone(h, j, &smooth);
                    if (z >= 0) {
                        const t1_hinter_zone& zone = h->zone[z];
                        const bool top = zone.kind == t1_topzone;
                        std::int64_t fy;
                        if (h->flatten_overshoots) {
                            fy = zone.flat;
                        } else {
                            // o is how far the pole lies beyond the flat line, positive outward
                            // for both kinds of zone.
                            const std::int64_t o = top ? std::int64_t{pj.glyph_y} - zone.flat
                                                       : std::int64_t{zone.flat} - pj.glyph_y;
                            // For L = 300, a pole that is not smooth with o = 200 goes to the flat
                            // line and a smooth one keeps its own height. With o = 450 either goes
                            // to exactly 600 beyond the flat line, and with o = 700 either keeps
                            // its height again. The grid alignment below then rounds the result.
                            const std::int64_t L = h->overshoot_limit;
                            if (!smooth && o < L)
                                fy = zone.flat;
                            else if (o <= L || o >= 2 * L)
                                fy = py;
                            else
                                fy = top ? zone.flat + 2 * L : zone.flat - 2 * L;
                        }
                        // The zone overrides the type found from the stem's real sides.
                        a = top ? 3 : 4;
                        sy = static_cast<std::int32_t>(std::clamp<std::int64_t>(fy, INT32_MIN / 2, INT32_MAX / 2));
                        t1_hinter__align_to_grid(h, h->outline_pixel, &sx, &sy, true);
                        zoned = true;
                    }
                }
                if (!zoned && both_edges) {
                    const bool near0 = is_stem_boundary_near(h, p_across, hint->edge0);
                    const bool near1 = is_stem_boundary_near(h, p_across, hint->edge1);
                    const std::int32_t o = near0 != near1 ? (near0 ? hint->edge1 : hint->edge0) : 0;
                    // Signed distance to the other position being weighed; its sign becomes sigma
                    // and its size the width to be aligned.
                    const std::int64_t w = std::int64_t{o} - p_across;
                    const std::int32_t ox = horiz ? px : o, oy = horiz ? o : py;
                    std::int32_t r0x, r0y, r1x, r1y;
                    t1_hinter__align_to_grid__general(h, h->outline_pixel, px, py, &r0x, &r0y, true, true);
                    t1_hinter__align_to_grid__general(h, h->outline_pixel, ox, oy, &r1x, &r1y, true, true);
                    const std::int64_t aw = iabs(w);
                    const std::int64_t W =
                        t1_hinter__align_stem_width(h, static_cast<std::int32_t>(std::min<std::int64_t>(aw, INT32_MAX)), hint);
                    const std::int64_t c = horiz ? h->height_coefficient_scaled : h->width_coefficient_scaled;
                    // The change in width that alignment asks for, brought to outline space so
                    // that it can be set against the grid distances.
                    std::int64_t kk = ((W - aw) * c) >> 12;
                    const std::int32_t entry = horiz ? (h->axes_swapped ? h->forward.xy : h->forward.yy)
                                                     : (h->axes_swapped ? h->forward.yx : h->forward.xx);
                    // A negative entry means the outline axis runs against the glyph axis, so a
                    // widening there counts the other way.
                    if (entry < 0) kk = -kk;
                    const std::int64_t sigma = w >= 0 ? 1 : -1;
                    const std::int64_t r0 = horiz ? r0y : r0x, r1 = horiz ? r1y : r1x;
                    std::int64_t ra = r0;
                    // Placing this edge on the grid moves the two edges by -r0 and -r0 + sigma *
                    // kk; placing the other moves them by -r1 - sigma * kk and -r1. The smaller
                    // sum shifts the stem's centre less and wins. With r0 = 100, r1 = -20, kk = 40
                    // and sigma = 1 it is 160 against 0, so ra = 20: this edge moves by -20 and
                    // the other by +20, onto its grid line.
                    if (iabs(2 * r0 - sigma * kk) > iabs(2 * r1 + sigma * kk)) ra = r1 + sigma * kk;
                    const std::int32_t rax = static_cast<std::int32_t>(std::clamp<std::int64_t>(ra, INT32_MIN, INT32_MAX));
                    if (horiz)
                        t1_hinter__align_to_grid__final(h, &sx, &sy, r0x, rax);
                    else
                        t1_hinter__align_to_grid__final(h, &sx, &sy, rax, r0y);
                } else if (!zoned) {
                    t1_hinter__align_to_grid(h, h->outline_pixel, &sx, &sy, true);
                }
                // 8. The edge of the pole's side takes the move.
                const std::int64_t m = std::int64_t{horiz ? sy : sx} - p_across;
                const std::int32_t g = across_of(pj, kind);
                // The nearer edge takes the move; a pole exactly between them counts for edge1.
                const int side = iabs(std::int64_t{hint->edge0} - g) < iabs(std::int64_t{hint->edge1} - g) ? 0 : 1;
                const int lambda = a != 0 ? a : 2;
                std::int32_t* level = side == 0 ? &hint->level0 : &hint->level1;
                std::int32_t* qual = side == 0 ? &hint->quality0 : &hint->quality1;
                // Both tests must hold: a level at least as high and a strictly better quality.
                // Among equal proposals the first one found therefore stays.
                if (lambda >= *level && quality < *qual) {
                    (side == 0 ? hint->fit_edge0 : hint->fit_edge1) =
                        static_cast<std::int32_t>(std::clamp<std::int64_t>(g + m, INT32_MIN, INT32_MAX));
                    *level = lambda;
                    *qual = quality;
                }
                // 9. Edge length.
                const int i = follow_edge(h, j, kind);
                // Control points next to the edge's ends are counted in, so an edge that runs into
                // curves measures as longer than its straight part.
                int start = j, end = i;
                if (h->pole[ring_prev(h, j)].kind == t1_offcurve) start = ring_prev(h, j);
                if (h->pole[ring_next(h, i)].kind == t1_offcurve) end = ring_next(h, i);
                // Measured between the end points only, whatever the number of segments in
                // between; the running total stops at the largest 32-bit value.
                const std::int64_t len = iabs(std::int64_t{along_of(h->pole[end], kind)} - along_of(h->pole[start], kind));
                std::int32_t* el = side == 0 ? &hint->edge_length0 : &hint->edge_length1;
                *el = static_cast<std::int32_t>(std::min<std::int64_t>(*el + len, INT32_MAX));
                // 10. Continue after the edge.
                if (i < j)
                    j = h->contour[h->pole[j].contour + 1];
                else
                    j = range_walk_next(h, i);
                // When the edge wrapped past its contour's start, every pole from j to the
                // contour's end lies on it, so the walk went on at the next contour. With the
                // index, that position is only a lower bound and the next near pole after it is
                // taken.
                if (ix && j >= 0) j = next_near(j);
            }
        }
    }
}

// The stems of one kind that share an edge value on one side: the hints
// sorted by (kind, edge, index), and for each hint the run of its group.
struct edge_groups {
    kq_memory_t* mem = nullptr;
    std::int32_t* order = nullptr;   // hint indices, grouped
    std::int32_t* at = nullptr;      // hint index -> its position in order
    std::int32_t* end = nullptr;     // position -> end of its group
    ~edge_groups() {
        for (std::int32_t* a : {order, at, end})
            if (a) kq_free_object(mem, a, "t1_hinter edge groups");
    }
    bool make(t1_hinter* h, int side) {
        const int n = h->hint_count;
        if (t1_hinter_plain_walks || !h->memory || n <= 0) return false;
        // Set before the allocations, because the destructor frees through it even when only some
        // of the arrays were obtained.
        mem = h->memory;
        for (std::int32_t** a : {&order, &at, &end}) {
            *a = static_cast<std::int32_t*>(kq_alloc_byte_array(mem, static_cast<std::uint32_t>(n),
                                                                sizeof(std::int32_t), "t1_hinter edge groups"));
            if (!*a) return false;
        }
        auto edge = [h, side](int i) { return side == 0 ? h->hint[i].edge0 : h->hint[i].edge1; };
        for (int i = 0; i < n; i++) order[i] = i;
        // The index comes last in the order, so a group lists its hints just as the plain loop
        // meets them, and ties for the best level fall the same way. Levels and fitted positions
        // are not part of the key, so the groups stay valid while align_shared_edges changes them.
        std::sort(order, order + n, [&](std::int32_t a, std::int32_t b) {
            if (h->hint[a].kind != h->hint[b].kind) return h->hint[a].kind < h->hint[b].kind;
            if (edge(a) != edge(b)) return edge(a) < edge(b);
            return a < b;
        });
        // Runs backwards because each entry copies the group end from its successor. For edge
        // values 10, 10, 20 the ends are 2, 2, 3.
        for (int p = n - 1; p >= 0; p--) {
            at[order[p]] = p;
            const bool same_as_next = p + 1 < n && h->hint[order[p + 1]].kind == h->hint[order[p]].kind &&
                                      edge(order[p + 1]) == edge(order[p]);
            end[p] = same_as_next ? end[p + 1] : p + 1;
        }
        return true;
    }
};

// Makes stems that start from the same edge value end at the same fitted position; otherwise two
// hints for one outline edge could pull it to different pixels. It runs after the edges have their
// proposals and before align_opposite_edges, which derives each stem's second edge from the levels
// left here.
void align_shared_edges(t1_hinter* h) {
    for (int side = 0; side < 2; side++) {
        auto edge = [side](const t1_hinter_hint& t) { return side == 0 ? t.edge0 : t.edge1; };
        auto level = [side](t1_hinter_hint& t) -> std::int32_t& { return side == 0 ? t.level0 : t.level1; };
        auto other_level = [side](t1_hinter_hint& t) -> std::int32_t& { return side == 0 ? t.level1 : t.level0; };
        auto fit = [side](t1_hinter_hint& t) -> std::int32_t& { return side == 0 ? t.fit_edge0 : t.fit_edge1; };
        // The stems compared with stem i: every hint, or (with the groups)
        // only those of i's kind and edge, in the same order.
        edge_groups g;
        const bool grouped = g.make(h, side);
        for (int i = 0; i < h->hint_count; i++) {
            t1_hinter_hint& s = h->hint[i];
            if (s.kind != t1_hstem && s.kind != t1_vstem) continue;
            // Only a stem with both edges at the same level, above 1, starts the sharing. Levels
            // changed for an earlier stem are seen by later ones, so the order of the hints
            // matters.
            if (s.level0 != s.level1 || s.level0 <= 1) continue;
            int from = 0, to = h->hint_count;
            if (grouped) {
                // end[] gives the group's end directly; its start is found by stepping back while
                // the entries have that same end.
                const int p = g.at[i];
                to = g.end[p];
                from = p;
                while (from > 0 && g.end[from - 1] == to) from--;
            }
            auto member = [&](int q) { return grouped ? g.order[q] : q; };
            // The stem itself is the first candidate and only a strictly higher level replaces it,
            // so a tie leaves its own position in force.
            int best = i, found = 0;
            for (int q = from; q < to; q++) {
                const int j = member(q);
                if (j == i || h->hint[j].kind != s.kind || edge(h->hint[j]) != edge(s)) continue;
                found++;
                if (level(h->hint[j]) > level(h->hint[best])) best = j;
            }
            // With no other stem on this edge there is nothing to bring into line.
            if (found == 0) continue;
            const std::int32_t best_level = level(h->hint[best]), best_fit = fit(h->hint[best]);
            const std::int32_t e = edge(s);
            for (int q = from; q < to; q++) {
                t1_hinter_hint& t = h->hint[member(q)];
                if (t.kind != s.kind || edge(t) != e) continue;
                level(t) = best_level;
                fit(t) = best_fit;
                // Lowers the far edge from 2 to 1 so that the shared edge outranks it. A stem at 2
                // and 2 becomes 2 and 1, and align_opposite_edges then keeps the shared edge and
                // moves the other. Levels 3 and 4 stay, since a zone or a real side fixed them.
                if (other_level(t) == 2) other_level(t) = 1;
            }
        }
    }
}

// Gives every stem its final width: one edge stays where it was fitted and the other is set at the
// aligned width from it. The higher level stays; on equal levels the branches below choose.
void align_opposite_edges(t1_hinter* h) {
    for (int i = 0; i < h->hint_count; i++) {
        t1_hinter_hint& s = h->hint[i];
        if (s.kind != t1_hstem && s.kind != t1_vstem) continue;
        const std::int64_t aw = iabs(std::int64_t{s.edge1} - s.edge0);
        std::int64_t W = t1_hinter__align_stem_width(h, static_cast<std::int32_t>(std::min<std::int64_t>(aw, INT32_MAX)), &s);
        // W takes the direction from edge0 to edge1, so one formula serves both orders: with
        // fit_edge0 at 10000 and W = -2000, fit_edge1 becomes 8000.
        if (s.edge1 < s.edge0) W = -W;
        auto set1 = [&] { s.fit_edge1 = static_cast<std::int32_t>(std::clamp<std::int64_t>(s.fit_edge0 + W, INT32_MIN, INT32_MAX)); };
        auto set0 = [&] { s.fit_edge0 = static_cast<std::int32_t>(std::clamp<std::int64_t>(s.fit_edge1 - W, INT32_MIN, INT32_MAX)); };
        if (s.level0 > s.level1) {
            set1();
        } else if (s.level0 < s.level1) {
            set0();
        } else if (s.level0 == 3) {
            // Both edges are held as tops, so the upper one stays: with W above 0 that is edge1,
            // and edge0 is recomputed.
            if (W > 0) set0(); else set1();
        } else if (s.level0 == 4) {
            // The reverse for two bottoms: the lower edge stays.
            if (W < 0) set0(); else set1();
        } else if (s.kind == t1_hstem &&
                   std::min(iabs(std::int64_t{s.edge0} - h->middle_y), iabs(std::int64_t{s.edge1} - h->middle_y)) >
                       (std::int64_t{h->top_y} - h->bottom_y) / 5) {
            // Applies when both edges are more than a fifth of the glyph's height from its middle.
            // In a glyph from 0 to 700 units a stem at 650 to 690 is at least 300 from the middle,
            // more than 140, and keeps edge1. A stem in the lower part keeps edge0.
            if (h->middle_y < (std::int64_t{s.edge0} + s.edge1) / 2) set0(); else set1();
        } else {
            // Near the middle, and for vertical stems, the edge that moved less stays; on a tie it
            // is edge1.
            if (iabs(std::int64_t{s.fit_edge0} - s.edge0) < iabs(std::int64_t{s.fit_edge1} - s.edge1)) set1(); else set0();
        }
    }
}

// Growing can move the array, so callers keep indices and take pointers into it only once the list
// for the stem is complete. A failure leaves the count unchanged.
int store_hint_applying(t1_hinter* h, int pole) {
    if (h->hint_applying_count >= h->max_hint_applying_count) {
        const int code = t1_hinter__grow_applying(h);
        if (code < 0) return code;
    }
    h->hint_applying[h->hint_applying_count++] = {pole, -1};
    return 0;
}

// Hands the fitted edges over to the poles lying on them. For each stem it lists the poles near
// either edge, finds which have a counterpart on the other edge, and then writes position and
// level to each pole. Stems compete for a pole through its level.
int align_stem_poles(t1_hinter* h, stem_index* ix) {
    for (int k = 0; k < h->hint_count; k++) {
        t1_hinter_hint& s = h->hint[k];
        if (s.kind != t1_hstem && s.kind != t1_vstem) continue;
        const int kind = s.kind;
        h->hint_applying_count = 0;
        for (int r = s.first_range; r >= 0; r = h->hint_range[r].next) {
            const t1_hinter_range& range = h->hint_range[r];
            const int first = std::max(range.first_pole, 0), last = std::min(range.last_pole, h->pole_count - 1);
            if (ix) {
                // The plain loop here visits every pole of the range and not just those
                // range_walk_next reaches, so the chain is not consulted.
                const int count = first <= last ? ix->near_poles(s, first, last) : 0;
                for (int c = 0; c < count; c++) {
                    const int j = ix->cand[c];
                    // Control points are not tied to an edge themselves; they are left to
                    // t1_hinter__interpolate_other_poles.
                    if (h->pole[j].kind == t1_offcurve || h->pole[j].kind == t1_closepath) continue;
                    const int code = store_hint_applying(h, j);
                    if (code < 0) return code;
                }
                continue;
            }
            for (int j = first; j <= last; j++) {
                if (h->pole[j].kind == t1_offcurve || h->pole[j].kind == t1_closepath) continue;
                const std::int32_t g = across_of(h->pole[j], kind);
                if (is_stem_boundary_near(h, g, s.edge0) || is_stem_boundary_near(h, g, s.edge1)) {
                    const int code = store_hint_applying(h, j);
                    if (code < 0) return code;
                }
            }
        }
        const int n = h->hint_applying_count;
        auto side_of = [&](int pole) {
            const std::int32_t g = across_of(h->pole[pole], kind);
            return iabs(std::int64_t{s.edge0} - g) > iabs(std::int64_t{s.edge1} - g) ? 1 : 0;
        };
        // Poles face each other when they are less than one and a quarter stem widths apart along
        // the stem. Edges 4000 apart give a reach of 5000, so a pole at 10000 pairs with 5001 to
        // 14999. A stem of no width has a reach of 0 and pairs nothing.
        const std::int64_t reach = 5 * iabs(std::int64_t{s.edge1} - s.edge0) / 4;
        if (t1_hinter_plain_walks) {
            // Every pair compared: quadratic in the poles on the stem's edges.
            for (int a = 0; a < n; a++) {
                const int j = h->hint_applying[a].pole;
                const int sj = side_of(j);
                int found = -1;
                for (int b = 0; b < n; b++) {
                    const int kp = h->hint_applying[b].pole;
                    if (side_of(kp) != sj &&
                        iabs(std::int64_t{along_of(h->pole[kp], kind)} - along_of(h->pole[j], kind)) < reach)
                        found = b;
                }
                if (found >= 0) {
                    h->hint_applying[a].partner = 1;
                    h->hint_applying[found].partner = 1;
                }
            }
        } else {
            // A pole has a partner when some pole on the other edge lies
            // within reach along the stem (the relation is symmetric).  The
            // records are sorted by edge and along coordinate, and each one
            // looks for the nearest along value on the other edge.  Their
            // order does not matter below: each pole's records are alike.
            t1_hinter_applying* rec = h->hint_applying;
            auto key = [&](const t1_hinter_applying& r) {
                return std::make_pair(side_of(r.pole), along_of(h->pole[r.pole], kind));
            };
            std::sort(rec, rec + n, [&](const t1_hinter_applying& x, const t1_hinter_applying& y) {
                const auto kx = key(x), ky = key(y);
                return kx != ky ? kx < ky : x.pole < y.pole;
            });
            // Records of edge0 come first, so each half is sorted by along coordinate on its own
            // and can be searched by bisection.
            const int split = static_cast<int>(
                std::partition_point(rec, rec + n, [&](const t1_hinter_applying& r) { return side_of(r.pole) == 0; }) -
                rec);
            for (int a = 0; a < n; a++) {
                const std::int64_t v = along_of(h->pole[rec[a].pole], kind);
                const int from = a < split ? split : 0, to = a < split ? n : split;
                // The first record on the other edge whose along value exceeds v - reach.
                const t1_hinter_applying* q =
                    std::partition_point(rec + from, rec + to, [&](const t1_hinter_applying& r) {
                        return along_of(h->pole[r.pole], kind) <= v - reach;
                    });
                // q has the smallest along value above v - reach; if even that is not below v +
                // reach, no other record on that edge can be.
                if (q < rec + to && along_of(h->pole[q->pole], kind) < v + reach) rec[a].partner = 1;
            }
        }
        for (int a = 0; a < n; a++) {
            t1_hinter_pole& p = h->pole[h->hint_applying[a].pole];
            const int sd = side_of(h->hint_applying[a].pole);
            // A pole with no counterpart gets only level 1 whatever its edge has, so a stem that
            // really crosses at that pole can still take it over.
            const std::int32_t lambda = h->hint_applying[a].partner == -1 ? 1 : (sd == 0 ? s.level0 : s.level1);
            std::int32_t& plevel = kind == t1_hstem ? p.fit_level_y : p.fit_level_x;
            // Strictly higher, so among stems of equal level the first hint in the list keeps the
            // pole, and an edge of level 0 never writes a position.
            if (lambda > plevel) {
                (kind == t1_hstem ? p.fit_y : p.fit_x) = sd == 0 ? s.fit_edge0 : s.fit_edge1;
                plevel = lambda;
                (kind == t1_hstem ? p.edge_length_y : p.edge_length_x) = sd == 0 ? s.edge_length1 : s.edge_length0;
            }
        }
    }
    return 0;
}

void align_dots(t1_hinter* h) {
    for (int k = 0; k < h->hint_count; k++) {
        const t1_hinter_hint& dot = h->hint[k];
        if (dot.kind != t1_dot || dot.first_range < 0) continue;
        // The dot's newest range only serves to name a contour; the whole of that contour is then
        // treated as the dot.
        const int p0 = h->hint_range[dot.first_range].first_pole;
        if (p0 < 0 || p0 >= h->pole_count) continue;
        const int c = h->pole[p0].contour;
        if (c >= h->contour_count) continue;
        // The last entry of a contour is its closepath, so the last real pole is two before the
        // next contour's start.
        const int b = h->contour[c], e = h->contour[c + 1] - 2;
        if (e < b) continue;
        std::int32_t xmin = h->pole[b].glyph_x, xmax = xmin, ymin = h->pole[b].glyph_y, ymax = ymin;
        for (int i = b; i <= e; i++) {
            xmin = std::min(xmin, h->pole[i].glyph_x);
            xmax = std::max(xmax, h->pole[i].glyph_x);
            ymin = std::min(ymin, h->pole[i].glyph_y);
            ymax = std::max(ymax, h->pole[i].glyph_y);
        }
        // Centre of the box around all the contour's poles, control points included.
        const std::int32_t cx = static_cast<std::int32_t>((std::int64_t{xmin} + xmax) / 2);
        const std::int32_t cy = static_cast<std::int32_t>((std::int64_t{ymin} + ymax) / 2);
        bool xlo = false, xhi = false, ylo = false, yhi = false;
        for (int i = b; i <= e; i++) {
            const t1_hinter_pole& p = h->pole[i];
            if (p.fit_level_x && p.glyph_x == xmin) xlo = true;
            if (p.fit_level_x && p.glyph_x == xmax) xhi = true;
            if (p.fit_level_y && p.glyph_y == ymin) ylo = true;
            if (p.fit_level_y && p.glyph_y == ymax) yhi = true;
        }
        // An axis counts as settled only when stems have fitted both of its extremes; one fitted
        // side alone does not fix the centre.
        const bool x_fixed = xlo && xhi, y_fixed = ylo && yhi;
        if (x_fixed && y_fixed) continue;
        // Half a pixel lets the centre fall on a pixel boundary or a pixel centre, whichever is
        // nearer.
        const std::int32_t half = h->outline_pixel / 2;
        std::int64_t dx = 0, dy = 0;
        bool x_kept = false;
        if (x_fixed) {
            std::int32_t sx = cx, sy = cy;
            t1_hinter__align_to_grid(h, half, &sx, &sy, true);
            dy = std::int64_t{sy} - cy;
            x_kept = true;
        } else {
            int best = -1;
            std::int64_t best_d = 0;
            for (int j = 0; j < h->hint_count; j++) {
                const t1_hinter_hint& v = h->hint[j];
                if (v.kind != t1_vstem) continue;
                // Uses the fitted edges, so the stems must have passed align_opposite_edges
                // already.
                const std::int64_t mid = (std::int64_t{v.fit_edge0} + v.fit_edge1) / 2;
                const std::int64_t d = iabs(mid - cx);
                if (best < 0 || d < best_d) {
                    best = j;
                    best_d = d;
                }
            }
            // 256 is one character unit: a vertical stem whose fitted middle is that close to the
            // dot's centre supplies the x at which the centre is aligned.
            if (best >= 0 && best_d < 256) {
                std::int32_t sx = static_cast<std::int32_t>((std::int64_t{h->hint[best].fit_edge0} + h->hint[best].fit_edge1) / 2);
                std::int32_t sy = cy;
                t1_hinter__align_to_grid(h, half, &sx, &sy, true);
                dy = std::int64_t{sy} - cy;
                x_kept = true;
            } else {
                std::int32_t sx = cx, sy = cy;
                t1_hinter__align_to_grid(h, half, &sx, &sy, true);
                dx = std::int64_t{sx} - cx;
                dy = std::int64_t{sy} - cy;
            }
        }
        if (y_fixed) dy = 0;
        for (int i = b; i <= e; i++) {
            t1_hinter_pole& p = h->pole[i];
            p.fit_x = static_cast<std::int32_t>(std::clamp<std::int64_t>(p.glyph_x + dx, INT32_MIN, INT32_MAX));
            p.fit_y = static_cast<std::int32_t>(std::clamp<std::int64_t>(p.glyph_y + dy, INT32_MIN, INT32_MAX));
            if (!x_kept) p.fit_level_x++;
            if (!y_fixed) p.fit_level_y++;
        }
    }
}

}  // namespace

// Finishes the glyph and releases its arrays. Each stem pass reads what the one before it wrote:
// touched edges, then snaps, proposed positions, shared edges, widths, poles and dots, and the
// remaining poles are interpolated last. Changing the order would feed a pass with values not yet
// set.
int t1_hinter__endglyph(t1_hinter* h) {
    if (h->pole == nullptr) return kq_error_Fatal;   // already released: the record needs a reset
    int code = 0;
    {
        // The glyph ends with a move from the current point to its advance width. Both are 32-bit,
        // so the difference is formed in 64 bits and refused if it does not fit.
        const std::int64_t dx = std::int64_t{h->width_x} - h->current_x, dy = std::int64_t{h->width_y} - h->current_y;
        if (dx < INT32_MIN || dx > INT32_MAX || dy < INT32_MIN || dy > INT32_MAX)
            code = kq_error_rangecheck;
        else
            code = t1_hinter__rmoveto(h, static_cast<fixed>(dx), static_cast<fixed>(dy));
    }
    if (code >= 0) code = t1_hinter__end_subglyph(h);
    if (code >= 0) {
        t1_hinter__adjust_matrix_precision(h, h->origin_x, h->origin_y);
        compute_y_span(h);
        simplify_representation(h);
        if (!h->hinting_off && (h->fit_x_axis || h->fit_y_axis)) {
            compute_stem_ranges(h);
            // Lives only in this block, so its tables are freed before the outline is exported. A
            // null ix sends all the passes down the plain walks.
            stem_index index;
            stem_index* ix = index.make(h) ? &index : nullptr;
            mark_existing_stems(h, ix);
            compute_stem_snap_range_hv(h, 0);
            compute_stem_snap_range_hv(h, 1);
            align_stem_commands(h, ix);
            align_shared_edges(h);
            align_opposite_edges(h);
            // The one stem pass that can fail, when its list cannot grow. Dots, interpolation and
            // output are then skipped, so no half-fitted outline reaches the path.
            code = align_stem_poles(h, ix);
            if (code >= 0) {
                align_dots(h);
                t1_hinter__interpolate_other_poles(h);
            }
        }
        // Pass-through output has been drawn already (an unfinished flex may
        // leave poles behind; they are not drawn).
        if (code >= 0 && h->pole_count > 0 && !h->direct_output) {
            if (h->orient_contours) t1_hinter__fix_contour_signs(h);
            code = t1_hinter__export(h);
        }
    }
    // Reached on failure as well as success, so grown arrays do not outlive the glyph. It clears
    // the pointers, which is what the test at the top detects on a second call.
    t1_hinter__free_arrays(h);
    return code;
}

}  // namespace corvane
