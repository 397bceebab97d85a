// Curve flattening: sample counts, the forward-difference iterator,
// subdivision into lines, the flattening copy of a path and the overflow
// checks.
//
// The iterator keeps every quantity as a count of 2^(-3k) units, where 2^k
// is the step count.  With N = 2^k every difference of the cubic is a
// multiple of 1/N^3, so the walk is exact: the floor of the position after
// i steps is the floor of the true curve point at t = i/N, and stepping
// back undoes each addition exactly.
#include "base/path/flatten.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <initializer_list>

#include "base/core/errors.h"
#include "base/path/curve_split.h"
#include "base/state/imager_state.h"

namespace corvane {

namespace {

using i64 = std::int64_t;

inline i64 abs64(i64 v) { return v < 0 ? -v : v; }
inline i64 max64(i64 a, i64 b) { return a > b ? a : b; }

// A polyline through the path's procedures when the path is a bounding-box
// accumulator (the storing polyline call needs a segment list).
int add_lines(path* ppath, const kq_fixed_point* pts, int count, segment_notes notes) {
    if (ppath->segment_list) return kx_path_add_lines_notes(ppath, pts, count, notes);
    for (int i = 0; i < count; ++i) {
        int code = kx_path_add_line_notes(ppath, pts[i].x, pts[i].y, notes);
        if (code < 0) return code;
    }
    return 0;
}

// Midpoint that rounds up when both halves drop a bit, and never overflows.
inline fixed mid_round(fixed a, fixed b) { return (a >> 1) + (b >> 1) + ((a | b) & 1); }

}  // namespace

// ---- the iterator ---------------------------------------------------------------

bool kx_flattened_iterator__init(kx_flattened_iterator* it, fixed x0, fixed y0, const curve* pc, int k) {
    return kx_flattened_iterator__init_points(it, x0, y0, pc->p1.x, pc->p1.y, pc->p2.x, pc->p2.y,
                                              pc->point.x, pc->point.y, k);
}

bool kx_flattened_iterator__init_points(kx_flattened_iterator* it, fixed x0, fixed y0, fixed x1,
                                        fixed y1, fixed x2, fixed y2, fixed x3, fixed y3, int k) {
    it->x0 = x0;
    it->y0 = y0;
    it->x3 = x3;
    it->y3 = y3;
    const kq_fixed_point p0{x0, y0};   // written whole, never read back in halves
    it->prev_point = p0;
    it->point = p0;
    it->steps_left = 0;   // a refused iterator cannot be stepped
    if (k < -1) return false;
    if (!curve_coeffs_ranged(x0, x1, x2, x3, y0, y1, y2, y3, &it->ax, &it->bx, &it->cx, &it->ay,
                             &it->by, &it->cy, k))
        return false;
    it->is_curve = 1;
    it->k = k;
    if (k == -1) return true;   // range test only: the curve is not walked
    const int k2 = 2 * k, k3 = 3 * k;
    it->shift = k3;
    it->steps_left = 1u << k;
    it->px = i64{x0} * (i64{1} << k3);
    it->py = i64{y0} * (i64{1} << k3);
    // first = c/N + b/N^2 + a/N^3, second = 2b/N^2 + 6a/N^3, third = 6a/N^3,
    // each an integer count of 2^(-3k) units (the largest, c 2^(2k), stays
    // under 2^49).  For k < 2 they are not used by the walk.
    const i64 n1 = i64{1} << k, n2 = i64{1} << k2;
    it->d1x = i64{it->cx} * n2 + i64{it->bx} * n1 + it->ax;
    it->d1y = i64{it->cy} * n2 + i64{it->by} * n1 + it->ay;
    it->d2x = 2 * i64{it->bx} * n1 + 6 * i64{it->ax};
    it->d2y = 2 * i64{it->by} * n1 + 6 * i64{it->ay};
    it->d3x = 6 * i64{it->ax};
    it->d3y = 6 * i64{it->ay};
    return true;
}

namespace {
// Undoes one forward step of the differences and of the position.
inline void step_back(kx_flattened_iterator* it) {
    it->d2x -= it->d3x;
    it->d2y -= it->d3y;
    it->d1x -= it->d2x;
    it->d1y -= it->d2y;
    it->px -= it->d1x;
    it->py -= it->d1y;
}
}  // namespace

int kx_flattened_iterator__prev(kx_flattened_iterator* it) {
    if (it->k < 0) return kq_error_unregistered;
    const std::uint32_t n = 1u << it->k;
    // The piece held is the (n - steps_left)th; nothing lies before the first,
    // and an iterator that has not been stepped holds none.
    if (it->steps_left + 1 >= n) return kq_error_unregistered;
    it->point = it->prev_point;
    if (it->k < 2) {
        it->steps_left++;
        it->prev_point = {it->x0, it->y0};
        return 0;
    }
    step_back(it);
    it->steps_left++;
    it->prev_point = {static_cast<fixed>(it->px >> it->shift), static_cast<fixed>(it->py >> it->shift)};
    if (it->steps_left + 1 == n) {
        const i64 unit = i64{1} << it->shift;
        if (it->px != it->x0 * unit || it->py != it->y0 * unit)
            return kq_error_unregistered;
        return 0;
    }
    return 1;
}

void kx_flattened_iterator__switch_to_backscan(kx_flattened_iterator* it, bool not_first) {
    // Only a walk stopped between inner steps needs it: there the position is
    // the point just returned, one step ahead of what walking back expects.
    if (!not_first || it->steps_left == 0 || it->k < 2 || it->steps_left >= (1u << it->k)) return;
    step_back(it);
}

// ---- subdivision ------------------------------------------------------------------

namespace {

// Whether the curve from p0 lies wholly beyond one side of the box, and so
// may become one line.  Not a curve closing on itself: its line would have
// no length, and a stroke would leave it out where it drew the curve's
// flattened lines.
bool curve_outside(fixed x0, fixed y0, const curve& c, const kq_fixed_rect& box) {
    if (c.point.x == x0 && c.point.y == y0) return false;
    const fixed xs[4] = {x0, c.p1.x, c.p2.x, c.point.x}, ys[4] = {y0, c.p1.y, c.p2.y, c.point.y};
    const fixed xmin = *std::min_element(xs, xs + 4), xmax = *std::max_element(xs, xs + 4);
    const fixed ymin = *std::min_element(ys, ys + 4), ymax = *std::max_element(ys, ys + 4);
    return xmax < box.p.x || xmin > box.q.x || ymax < box.p.y || ymin > box.q.y;
}

// A step to b that the fill engine cannot take at once goes via the
// midpoint: the line to it, when needed.
int add_midpoint_if_long(path* to, kq_fixed_point b, segment_notes notes) {
    const kq_fixed_point a = to->position;
    if (!kx_check_fixed_diff_overflow(a.x, b.x) && !kx_check_fixed_diff_overflow(a.y, b.y)) return 0;
    const fixed mx = fixed_add_overflows(a.x, b.x) ? (a.x >> 1) + (b.x >> 1) : (a.x + b.x) >> 1;
    const fixed my = fixed_add_overflows(a.y, b.y) ? (a.y >> 1) + (b.y >> 1) : (a.y + b.y) >> 1;
    return kx_path_add_line_notes(to, mx, my, notes);
}

// Points still wanted by a copy cut short (see kx_path_copy_reducing_start):
// null for a whole copy, else the count, lowered by every point added.
inline void spend(int* budget, int points) {
    if (budget) *budget -= points;
}
inline bool spent(const int* budget) { return budget && *budget <= 0; }

// A line to b, in two steps when one is too long.
int add_short_line(path* to, kq_fixed_point b, segment_notes notes, int* budget = nullptr) {
    const kq_fixed_point a = to->position;
    int code = add_midpoint_if_long(to, b, notes);
    if (code < 0) return code;
    if (to->position.x != a.x || to->position.y != a.y) spend(budget, 1);   // the midpoint
    spend(budget, 1);
    return kx_path_add_line_notes(to, b.x, b.y, notes);
}

int subdivide_curve(path* ppath, int k, const curve* pc, segment_notes notes, const kq_fixed_rect* keep,
                    int* budget, bool exact_end = false, bool exact_start = false, bool far = false);

// A curve left whole beyond the box to keep, marked with its step count (at
// most 32, from kx_curve_log2_samples: within the notes' six bits).
int add_far_curve(path* to, const curve& c, int k, segment_notes notes) {
    notes = static_cast<segment_notes>((notes & ~(sn_far_curve | sn_far_k_mask)) | sn_far_curve |
                                       (k << sn_far_k_shift));
    return kx_path_add_curve_notes(to, c.p1.x, c.p1.y, c.p2.x, c.p2.y, c.point.x, c.point.y, notes);
}

// The two halves of the curve from (x0, y0), as the flattening halves it;
// the second starts at the first's end.
void halve_curve(fixed x0, fixed y0, const curve& c, curve* first, curve* second) {
    const fixed x01 = mid_round(x0, c.p1.x), y01 = mid_round(y0, c.p1.y);
    const fixed x12 = mid_round(c.p1.x, c.p2.x), y12 = mid_round(c.p1.y, c.p2.y);
    const fixed x23 = mid_round(c.p2.x, c.point.x), y23 = mid_round(c.p2.y, c.point.y);
    const fixed x012 = mid_round(x01, x12), y012 = mid_round(y01, y12);
    const fixed x123 = mid_round(x12, x23), y123 = mid_round(y12, y23);
    const fixed xm = mid_round(x012, x123), ym = mid_round(y012, y123);
    *first = c;
    first->p1 = {x01, y01};
    first->p2 = {x012, y012};
    first->point = {xm, ym};
    *second = c;
    second->p1 = {x123, y123};
    second->p2 = {x23, y23};
}

}  // namespace

int kx_subdivide_curve(path* ppath, int k, const curve* pc, segment_notes notes) {
    return subdivide_curve(ppath, k, pc, notes, nullptr, nullptr);
}

void kx_curve_line_walk_init(kx_curve_line_walk* w, kq_fixed_point p0, const curve* pc, int k,
                             segment_notes notes) {
    w->depth = 0;
    w->current = {p0, pc->p1, pc->p2, pc->point, k, notes};
    w->has_current = true;
    w->walking = false;
    w->first_line = false;
    w->walk_notes = notes;
}

int kx_curve_line_walk_next(kx_curve_line_walk* w, kq_fixed_point* pt, segment_notes* notes) {
    for (;;) {
        if (w->walking) {
            const int code = kx_flattened_iterator__next(&w->it);
            if (code < 0) return code;
            *pt = w->it.point;
            *notes = w->first_line ? w->walk_notes : static_cast<segment_notes>(w->walk_notes | sn_not_first);
            w->first_line = false;
            if (code == 0) w->walking = false;
            return 1;
        }
        if (!w->has_current) {
            if (w->depth == 0) return 0;
            w->current = w->pending[--w->depth];
            w->has_current = true;
        }
        kx_curve_line_walk::half& h = w->current;
        if (h.k < 0) return kq_error_rangecheck;   // a curve kept as a curve has no lines
        curve c{};
        c.p1 = h.p1;
        c.p2 = h.p2;
        c.point = h.p3;
        if (kx_flattened_iterator__init(&w->it, h.p0.x, h.p0.y, &c, h.k)) {
            w->walking = true;
            w->first_line = true;
            w->walk_notes = h.notes;
            w->has_current = false;
            continue;
        }
        // Halved as subdivide_curve halves it: the first half now, the
        // second (continuing the curve) once the first is walked.
        if (h.k > 0) --h.k;
        if (w->depth == kx_curve_line_walk::max_depth) return kq_error_limitcheck;
        curve first, second;
        halve_curve(h.p0.x, h.p0.y, c, &first, &second);
        w->pending[w->depth++] = {first.point, second.p1, second.p2, second.point, h.k,
                                  static_cast<segment_notes>(h.notes | sn_not_first)};
        h = {h.p0, first.p1, first.p2, first.point, h.k, h.notes};
    }
}

namespace {

// With a budget the lines stop once it is spent: the result is then 1 when
// the curve's end was not reached, 0 when it was.  The first halves are
// flattened before the second ones, so a huge curve cut short is only
// halved down its first halves and walked for as many points as are wanted.
// With exact_end the halves ending at the curve's end are never made lines:
// the last lines are those of the whole flattening; with exact_start the
// same for the halves starting at the curve's start and the first lines.
// With far the halves beyond the box stay curves marked for the dasher.
int subdivide_curve(path* ppath, int k, const curve* pc, segment_notes notes, const kq_fixed_rect* keep,
                    int* budget, bool exact_end, bool exact_start, bool far) {
    if (spent(budget)) return 1;
    fixed x0 = ppath->position.x, y0 = ppath->position.y;
    curve c = *pc;
    kx_flattened_iterator it;
    int code;
    bool at_start = exact_start;
    for (;;) {
        if (keep && k != -1 && !exact_end && !at_start && curve_outside(x0, y0, c, *keep))
            return far ? add_far_curve(ppath, c, k, notes) : add_short_line(ppath, c.point, notes, budget);
        if (kx_flattened_iterator__init(&it, x0, y0, &c, k)) break;
        // Too many steps, or coefficients too large: halve the curve.  The
        // step count halves with it, but a flattened half keeps at least one
        // line (k stays at 0), and a kept curve stays a curve (k = -1).
        if (k > 0)
            --k;
        else if (k < -1)
            k = -1;
        curve first, second;
        halve_curve(x0, y0, c, &first, &second);
        if ((code = subdivide_curve(ppath, k, &first, notes, keep, budget, false, at_start, far)) != 0) return code;
        if (spent(budget)) return 1;
        at_start = false;
        c = second;
        x0 = first.point.x;
        y0 = first.point.y;
        notes |= sn_not_first;
    }
    if (k == -1) {
        spend(budget, 1);
        return kx_path_add_curve_notes(ppath, c.p1.x, c.p1.y, c.p2.x, c.p2.y, c.point.x, c.point.y, notes);
    }
    // Lines go in batches; the first line carries the curve's notes, the rest
    // are marked as continuing it.
    constexpr int batch = 48;
    kq_fixed_point pts[batch];
    int count = 0;
    bool first = true;
    for (;;) {
        code = kx_flattened_iterator__next(&it);
        if (code < 0) return code;
        pts[count++] = it.point;
        spend(budget, 1);
        const bool stop = code != 0 && spent(budget);
        if (count == batch || code == 0 || stop) {
            int done = 0;
            if (first) {
                int c1 = add_lines(ppath, pts, 1, notes);
                if (c1 < 0) return c1;
                done = 1;
                first = false;
            }
            if (count > done) {
                int c2 = add_lines(ppath, pts + done, count - done, notes | sn_not_first);
                if (c2 < 0) return c2;
            }
            count = 0;
        }
        if (code == 0) return 0;
        if (stop) return 1;
    }
}

// ---- the flattening copy -------------------------------------------------------------

// Moves s's point a quarter of the way toward the projection of `next` onto
// the line from s's point toward `aim`, so that the short piece from (or to)
// s follows the tangent given by aim.
void adjust_point_to_tangent(segment* s, kq_fixed_point next, kq_fixed_point aim) {
    const i64 x0 = s->point.x, y0 = s->point.y;
    const i64 fx = aim.x - x0, fy = aim.y - y0;
    if (fx == 0 && fy == 0) return;
    if (fx == 0) {
        const i64 dy = (next.y - y0) >> 2;
        if (dy != 0 && (dy < 0) == (fy < 0)) s->point.y = static_cast<fixed>(y0 + dy);
        return;
    }
    if (fy == 0) {
        const i64 dx = (next.x - x0) >> 2;
        if (dx != 0 && (dx < 0) == (fx < 0)) s->point.x = static_cast<fixed>(x0 + dx);
        return;
    }
    const double dfx = static_cast<double>(fx), dfy = static_cast<double>(fy);
    double h = (static_cast<double>(next.x - x0) * dfx + static_cast<double>(next.y - y0) * dfy) /
               (dfx * dfx + dfy * dfy);
    if (h > 0) {
        if (h > 1) h = 1;
        s->point.x = static_cast<fixed>(x0 + (static_cast<i64>(std::trunc(dfx * h)) >> 2));
        s->point.y = static_cast<fixed>(y0 + (static_cast<i64>(std::trunc(dfy * h)) >> 2));
    }
}

inline bool same_point(kq_fixed_point a, kq_fixed_point b) { return a.x == b.x && a.y == b.y; }

// Flattens with tangent-exact ends: a zero-length line at each end, moved
// afterwards along the curve's end tangents.  A curve wholly beyond one side
// of keep becomes one line: every point of the flattening, the moved ends
// too (each stays between its end point and a control point or a flattened
// point), lies beyond that side, so the region between the two does.  One
// through the box has its halves beyond a side made lines, but not those at
// its ends: the moved ends follow the first and the last flattened points,
// which are then those of the whole flattening.
// With a budget (see subdivide_curve) the flattening runs one point past it:
// the moved start needs the first flattened point, and when the points
// wanted do not reach the curve's end the last flattened point, which the
// end tangent moves, lies beyond them.  Every point added is then the one a
// whole flattening adds in its place.
// With far (curves kept for the dasher) a curve wholly beyond one side keeps
// its end halves flattened too: the dasher walks no moved ends.
int flatten_accurate(path* to, int k, const curve* pc, segment_notes notes, const kq_fixed_rect* keep,
                     int* budget, bool exact_end, bool far) {
    const kq_fixed_point p0 = to->position;
    if (keep && !exact_end && !far && curve_outside(p0.x, p0.y, *pc, *keep))
        return add_short_line(to, pc->point, notes, budget);
    int code = kx_path_add_line_notes(to, p0.x, p0.y, notes);
    if (code < 0) return code;
    spend(budget, 1);
    subpath* sp = kx_path_current_subpath(to);
    segment* start_seg = sp->last_segment;
    spend(budget, -1);   // the point past the budget
    if ((code = subdivide_curve(to, k, pc, notes | sn_not_first, keep, budget, true, true, far)) < 0) return code;
    spend(budget, 1);
    const kq_fixed_point p1 = pc->p1, p2 = pc->p2, p3 = pc->point;
    // A control point on its end point gives no direction: use the next one.
    const kq_fixed_point start_aim = !same_point(p0, p1) ? p1 : !same_point(p0, p2) ? p2 : p3;
    if (code == 1) {   // cut short before the end
        adjust_point_to_tangent(start_seg, start_seg->next->point, start_aim);
        return 0;
    }
    if ((code = kx_path_add_line_notes(to, pc->point.x, pc->point.y, notes | sn_not_first)) < 0) return code;
    spend(budget, 1);
    segment* last_flat = sp->last_segment->prev;

    adjust_point_to_tangent(start_seg, start_seg->next->point, start_aim);
    const kq_fixed_point end_aim = !same_point(p3, p2) ? p2 : !same_point(p3, p1) ? p1 : start_seg->point;
    adjust_point_to_tangent(last_flat, last_flat->prev->point, end_aim);
    return 0;
}

// floor(f * e / (e + grow)) for an extent e > 0 and grow >= 0, in 64 bits.
inline fixed scale_flatness(fixed f, i64 e, i64 grow) {
    const i64 num = static_cast<i64>(f) * e, den = e + grow;
    i64 q = num / den;
    if ((num % den != 0) && ((num < 0) != (den < 0))) --q;
    return static_cast<fixed>(q);
}

// A stroke width expansion in fixed units, kept far from overflow.
inline i64 stroke_expansion(double coeff_sum, double half_width) {
    const double v = 2.0 * std::trunc(coeff_sum * half_width * fixed_scale);
    if (!(v > 0)) return 0;
    return v > 1e15 ? static_cast<i64>(1e15) : static_cast<i64>(v);
}

// When the current subpath of to is open and the line that would close it
// is too long for one step, a line to its midpoint (the closing line itself
// stays implicit, so the subpath's open/closed state is kept).
int shorten_open_close(path* to) {
    const subpath* sp = kx_path_current_subpath(to);
    if (!sp || sp->last_segment->type == s_line_close || sp->last_segment == sp) return 0;
    const kq_fixed_point a = to->position, b = sp->point;
    if (!kx_check_fixed_diff_overflow(a.x, b.x) && !kx_check_fixed_diff_overflow(a.y, b.y)) return 0;
    const fixed mx = static_cast<fixed>((std::int64_t{a.x} + b.x) >> 1);
    const fixed my = static_cast<fixed>((std::int64_t{a.y} + b.y) >> 1);
    return kx_path_add_line_notes(to, mx, my, sn_none);
}

// With a budget the copy stops once that many points are in (subpath
// starts, line and curve ends; a close adds none).  A moveto is counted when
// copied: in a path every subpath start is followed by a segment, so each
// one copied becomes a start of the copy.
int copy_reducing_segments(const path* from, path* to, fixed fixed_flat, const kq_imager_state* pis,
                           int options, const kq_fixed_rect* keep, int* budget) {
    i64 ex = 0, ey = 0;
    if ((options & pco_small_curves) && pis) {
        const kq_matrix& m = pis->ctm;
        const double w = pis->line_params.half_width;
        ex = stroke_expansion(std::fabs(m.xx) + std::fabs(m.yx), w);
        ey = stroke_expansion(std::fabs(m.xy) + std::fabs(m.yy), w);
    }
    // The last curve, when its end is to stay exact.
    const segment* last_curve = nullptr;
    if (keep && (options & pco_exact_last_end))
        for (const segment* s = kx_path_first_subpath(from); s; s = s->next)
            if (s->type == s_curve) last_curve = s;
    int code = 0;
    for (const segment* s = kx_path_first_subpath(from); s; s = s->next) {
        if (spent(budget)) return 0;
        const kq_fixed_point before = to->position;
        const auto moved = [&] { return to->position.x != before.x || to->position.y != before.y; };
        switch (s->type) {
            case s_start:
                if ((options & pco_short_closes) && (code = shorten_open_close(to)) < 0) break;
                if (moved()) spend(budget, 1);   // the line toward the close
                code = kx_path_add_point(to, s->point.x, s->point.y);
                spend(budget, 1);
                break;
            case s_line:
            case s_line_close: {
                const kq_fixed_point b = s->point;
                if ((code = add_midpoint_if_long(to, b, s->notes)) < 0) break;
                if (moved()) spend(budget, 1);   // the midpoint
                code = s->type == s_line ? kx_path_add_line_notes(to, b.x, b.y, s->notes)
                                         : kx_path_close_subpath_notes(to, sn_none);
                if (s->type == s_line) spend(budget, 1);
                break;
            }
            case s_curve: {
                const curve* pc = static_cast<const curve*>(s);
                if (s->notes & sn_far_curve) {
                    // Flattened already: it stands for its lines.
                    spend(budget, 1);
                    code = kx_path_add_curve_notes(to, pc->p1.x, pc->p1.y, pc->p2.x, pc->p2.y, pc->point.x,
                                                   pc->point.y, s->notes);
                    break;
                }
                if (fixed_flat == max_fixed) {
                    spend(budget, 1);   // at least one curve
                    code = (options & pco_monotonize)
                               ? kx_curve_monotonize(to, pc)
                               : kx_path_add_curve_notes(to, pc->p1.x, pc->p1.y, pc->p2.x, pc->p2.y,
                                                         pc->point.x, pc->point.y, s->notes);
                    break;
                }
                const kq_fixed_point p0 = to->position;
                fixed flat = fixed_flat;
                int k = -1;
                if (options & pco_small_curves) {
                    i64 xmin = p0.x, xmax = p0.x, ymin = p0.y, ymax = p0.y;
                    for (kq_fixed_point q : {pc->p1, pc->p2, pc->point}) {
                        if (q.x < xmin) xmin = q.x;
                        if (q.x > xmax) xmax = q.x;
                        if (q.y < ymin) ymin = q.y;
                        if (q.y > ymax) ymax = q.y;
                    }
                    const i64 w = xmax - xmin, h = ymax - ymin;
                    if (w == 0 && h == 0)
                        k = 0;
                    else if (w == 0)
                        flat = scale_flatness(fixed_flat, h, ey);
                    else if (h == 0)
                        flat = scale_flatness(fixed_flat, w, ex);
                    else {
                        const fixed fw = scale_flatness(fixed_flat, w, ex);
                        const fixed fh = scale_flatness(fixed_flat, h, ey);
                        flat = fw < fh ? fw : fh;
                    }
                }
                if (k < 0) k = kx_curve_log2_samples(p0.x, p0.y, pc, flat);
                const bool exact_end = s == last_curve;
                const bool far = keep && (options & pco_far_curves);
                code = (options & pco_accurate)
                           ? flatten_accurate(to, k, pc, s->notes, keep, budget, exact_end, far)
                           : subdivide_curve(to, k, pc, s->notes, keep, budget, exact_end, false, far);
                if (code > 0) code = 0;   // cut short: the budget is spent
                break;
            }
            case s_dash: {
                const dash* d = static_cast<const dash*>(s);
                code = kx_path_add_dash_notes(to, d->point.x, d->point.y, d->tangent.x, d->tangent.y, s->notes);
                spend(budget, 1);
                break;
            }
            default:
                code = kq_error_unregistered;
                break;
        }
        if (code < 0) return code;
    }
    if (spent(budget)) return 0;
    if ((options & pco_short_closes) && (code = shorten_open_close(to)) < 0) return code;
    // A trailing moveto carries over.
    if ((from->state_flags & ~psf_position_out_of_range) == psf_last_moveto)
        code = kx_path_add_point(to, from->position.x, from->position.y);
    return code;
}

int copy_reducing(const path* from, path* to, fixed fixed_flat, const kq_imager_state* pis, int options,
                  const kq_fixed_rect* keep, int* budget) {
    // A bounding-box accumulator (no segment list) only sees the points.
    const bool storing = to->segment_list != nullptr;
    if (!storing) options &= ~pco_accurate;
    int code = storing ? kx_path_unshare(to) : 0;
    if (code < 0) return code;
    code = copy_reducing_segments(from, to, fixed_flat, pis, options, keep, budget);
    if (code < 0) {
        if (storing) kx_path_new(to);
        return code;
    }
    if (from->bbox_set) {
        if (!to->bbox_set) {
            to->bbox = from->bbox;
            to->bbox_set = 1;
        } else {
            if (from->bbox.p.x < to->bbox.p.x) to->bbox.p.x = from->bbox.p.x;
            if (from->bbox.p.y < to->bbox.p.y) to->bbox.p.y = from->bbox.p.y;
            if (from->bbox.q.x > to->bbox.q.x) to->bbox.q.x = from->bbox.q.x;
            if (from->bbox.q.y > to->bbox.q.y) to->bbox.q.y = from->bbox.q.y;
        }
    }
    return 0;
}

}  // namespace

int kx_path_copy_reducing(const path* from, path* to, fixed fixed_flat, const kq_imager_state* pis,
                          int options, const kq_fixed_rect* keep) {
    return copy_reducing(from, to, fixed_flat, pis, options, keep, nullptr);
}

int kx_path_copy_reducing_start(const path* from, path* to, fixed fixed_flat, const kq_imager_state* pis,
                                int options, int points) {
    if (points <= 0) return 0;
    return copy_reducing(from, to, fixed_flat, pis, options, nullptr, &points);
}

// ---- overflow checks ----------------------------------------------------------------

bool kx_check_fixed_sum_overflow(fixed a, fixed b) {
    const i64 s = i64{a} + b;
    return s > max_fixed || s < min_fixed;
}

bool kx_path_has_long_closes(const path* ppath) {
    for (const subpath* sp = kx_path_first_subpath(ppath); sp;
         sp = static_cast<const subpath*>(sp->last_segment->next)) {
        const segment* last = sp->last_segment;
        if (last->type != s_line_close &&
            (kx_check_fixed_diff_overflow(last->point.x, sp->point.x) ||
             kx_check_fixed_diff_overflow(last->point.y, sp->point.y)))
            return true;
    }
    return false;
}

bool kx_path_has_long_segments(const path* ppath) {
    kq_fixed_point prev = {0, 0};
    for (const segment* s = kx_path_first_subpath(ppath); s; s = s->next) {
        if (s->type != s_start &&
            (kx_check_fixed_diff_overflow(s->point.x, prev.x) || kx_check_fixed_diff_overflow(s->point.y, prev.y)))
            return true;
        prev = s->point;
    }
    return false;
}

namespace {

// Whether a curve passes the checks below without computing them: true
// only when it does.  With every control and end point within m of the
// start in both directions, the coefficients are at most 9m (|b| =
// 3|(x2 - x0) - 2(x1 - x0)|, |a| <= 7m, |c| <= 3m), the end is a short step
// away, and the deviation d of kx_curve_log2_samples is at most 8m: below
// 4^10 f (f the flatness, halved at most once) the step count is 2^10 at
// most.  Glyph-sized curves at the usual flatness all pass.
inline bool surely_walkable(kq_fixed_point p0, const curve* pc, fixed fixed_flat) {
    const i64 m = max64(max64(max64(abs64(i64{pc->p1.x} - p0.x), abs64(i64{pc->p2.x} - p0.x)),
                              max64(abs64(i64{pc->point.x} - p0.x), abs64(i64{pc->p1.y} - p0.y))),
                        max64(abs64(i64{pc->p2.y} - p0.y), abs64(i64{pc->point.y} - p0.y)));
    return kx_curves_within_surely_walkable(m, fixed_flat);
}

}  // namespace

bool kx_curves_within_surely_walkable(i64 m, fixed fixed_flat) {
    const fixed f = fixed_flat >> 1;
    if (f <= 0 || m < 0) return false;
    return 9 * m <= kx_curve_coeff_limit && 8 * m < (i64{1} << 20) * f;
}

int kx_path__check_curves(const path* ppath, int options, fixed fixed_flat) {
    kq_fixed_point prev = {0, 0};
    for (const segment* s = kx_path_first_subpath(ppath); s; s = s->next) {
        switch (s->type) {
            case s_start: {
                const subpath* sp = static_cast<const subpath*>(s);
                if (sp->curve_count == 0) s = sp->last_segment;   // lines only: nothing to check
                break;
            }
            case s_curve: {
                const curve* pc = static_cast<const curve*>(s);
                if (options & pco_monotonize) {
                    double t[2];
                    if (kx_curve_monotonic_points(prev.y, pc->p1.y, pc->p2.y, pc->point.y, t) > 0 ||
                        kx_curve_monotonic_points(prev.x, pc->p1.x, pc->p2.x, pc->point.x, t) > 0)
                        return 0;
                }
                if ((options & pco_check_curves) && !surely_walkable(prev, pc, fixed_flat)) {
                    const int k = kx_curve_log2_samples(prev.x, prev.y, pc, fixed_flat);
                    fixed ax, bx, cx, ay, by, cy;
                    if (!curve_coeffs_ranged(prev.x, pc->p1.x, pc->p2.x, pc->point.x, prev.y, pc->p1.y,
                                             pc->p2.y, pc->point.y, &ax, &bx, &cx, &ay, &by, &cy, k))
                        return 0;
                    if (kx_check_fixed_diff_overflow(pc->point.x, prev.x) ||
                        kx_check_fixed_diff_overflow(pc->point.y, prev.y))
                        return 0;
                }
                break;
            }
            case s_line:
            case s_line_close:
                if (kx_check_fixed_diff_overflow(s->point.x, prev.x) ||
                    kx_check_fixed_diff_overflow(s->point.y, prev.y))
                    return 0;
                break;
            default:
                break;
        }
        prev = s->point;
    }
    return 1;
}

}  // namespace corvane
