// Dash expansion.
//
// Each subpath is walked segment by segment with the dash state (ink on or
// off, element index, length left in the element).  A closed subpath whose
// pattern starts in ink wraps: its first dash is drawn last, as the
// continuation of the dash that reaches the end, so that the start corner
// gets a join instead of two caps.  The first pass therefore draws nothing
// until the first gap; a second pass draws the initial dash and stops at its
// gap.
//
// With a visible box, a piece that lies wholly outside it (once something
// has been drawn, unless the first piece may go too) is left out: the walk
// goes on with the same dash state, and the next piece starts afresh at its
// end.  The last piece so left out is kept and drawn after everything else
// when nothing drawn followed it, so that the stroke's first and last
// pieces, which stroke adjustment remembers between strokes, are those of
// the whole expansion; a held piece that continued a run of pieces is drawn
// after a point of no length, so that it is not taken for a run of its own.
// A closed subpath that is one dash all round (no gap met) is drawn whole,
// its close joining its start; when it leaves pieces out, it is drawn from
// the end of its first piece left out round to that piece again, so that
// the start corner keeps its join and every break lies beyond the box.
// Stretches of a segment wholly beyond one side of the box are crossed
// whole cycles of the pattern at a time, with sums that are those of the
// element-by-element walk to the bit; once the rest of a subpath lies
// beyond one side and its last piece need not be drawn, the walk ends.
//
// A curve that a flattening copy left whole beyond the visible box
// (sn_far_curve) stands for the lines it flattens to: the walk meets those
// lines one at a time, as it would meet them in the whole flattening, so
// the pattern's phase after it is exact, and nothing of it is stored.
#include "base/path/dash.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "base/core/errors.h"
#include "base/path/flatten.h"
#include "base/state/imager_state.h"

namespace corvane {

namespace {

using i64 = std::int64_t;

inline i64 abs64(i64 v) { return v < 0 ? -v : v; }
inline bool same_point(kq_fixed_point a, kq_fixed_point b) { return a.x == b.x && a.y == b.y; }

// Whether some segment after s (before end) lies elsewhere than s; runs of
// segments at one point are scanned once.
struct later_points {
    const segment* stop = nullptr;   // first segment found at another point, or end
    kq_fixed_point pt{};
    bool valid = false;

    bool differ_after(const segment* s, const segment* end) {
        if (!valid || stop == s || !same_point(pt, s->point)) {
            const segment* t = s->next;
            while (t != end && same_point(t->point, s->point)) t = t->next;
            stop = t;
            pt = s->point;
            valid = true;
        }
        return stop != end;
    }
};

struct dash_state {
    path* to;                       // null: the walk only counts
    const kq_imager_state* pis;
    const kx_dash_params* dp;
    std::int64_t budget;
    const kq_fixed_rect* visible;   // null: every piece is drawn
    bool drawn = false;             // a drawing segment has gone out (or the first may go)
    bool after_piece = false;       // the last step of the expansion was a piece, not a move
    bool all_shown = false;         // nothing is left out (a closed subpath drawn whole)
    bool last_may_go = false;       // the last piece left out need not be drawn
    const kx_dash_sink* sink = nullptr;   // takes the finished subpaths of `to`, or none

    // The last drawing segment left out, while nothing drawn followed it.
    struct held_piece {
        bool valid = false;
        bool is_dash = false;
        kq_fixed_point from{}, pt{};
        fixed tx = 0, ty = 0;
        segment_notes notes = sn_none;
        bool continues = false;   // it continued a run of pieces
    } held;
    std::int64_t segments_left = 0;   // segments the walk may still meet
    std::int64_t steps = 0;           // elements crossed one by one

    // Whether every piece of the segment ending at s (for a far curve, of
    // its lines) lies wholly beyond one side of the visible box.
    bool hidden(const segment* s) const {
        kq_fixed_point lo = s->prev->point, hi = lo;
        auto take = [&](kq_fixed_point q) {
            lo = {std::min(lo.x, q.x), std::min(lo.y, q.y)};
            hi = {std::max(hi.x, q.x), std::max(hi.y, q.y)};
        };
        take(s->point);
        if (s->type == s_curve) {
            take(static_cast<const curve*>(s)->p1);
            take(static_cast<const curve*>(s)->p2);
        }
        const kq_fixed_rect& v = *visible;
        return hi.x < v.p.x || lo.x > v.q.x || hi.y < v.p.y || lo.y > v.q.y;
    }
    // Whether the piece from a to b is left out.
    bool leave(kq_fixed_point a, kq_fixed_point b) const {
        if (!visible || !drawn || all_shown) return false;
        const kq_fixed_rect& v = *visible;
        return std::max(a.x, b.x) < v.p.x || std::min(a.x, b.x) > v.q.x ||
               std::max(a.y, b.y) < v.p.y || std::min(a.y, b.y) > v.q.y;
    }
    // A piece left out: held, and the path's position moved to its end,
    // where a piece continuing it starts.
    int hold(bool is_dash, kq_fixed_point from, kq_fixed_point pt, i64 tx, i64 ty, segment_notes n) {
        held = {true, is_dash, from, pt, static_cast<fixed>(tx), static_cast<fixed>(ty), n, after_piece};
        after_piece = true;
        return to ? kx_path_add_point(to, pt.x, pt.y) : 0;
    }
    // A move: the next piece starts a run.  Every subpath already in `to`
    // is finished, so this is where they go to the sink.
    int move(kq_fixed_point pt) {
        after_piece = false;
        if (!to) return 0;
        if (sink && to->subpath_count >= sink->subpaths) {
            const int code = sink->take(sink->data, to);
            if (code < 0) return code;
        }
        return kx_path_add_point(to, pt.x, pt.y);
    }
    int line(kq_fixed_point from, kq_fixed_point pt, segment_notes n) {
        if (leave(from, pt)) return hold(false, from, pt, 0, 0, n);
        held.valid = false;
        drawn = after_piece = true;
        return to ? kx_path_add_line_notes(to, pt.x, pt.y, n) : 0;
    }
    int dash(kq_fixed_point from, kq_fixed_point pt, i64 tx, i64 ty, segment_notes n) {
        if (leave(from, pt)) return hold(true, from, pt, tx, ty, n);
        held.valid = false;
        drawn = after_piece = true;
        return to ? kx_path_add_dash_notes(to, pt.x, pt.y, static_cast<fixed>(tx), static_cast<fixed>(ty), n) : 0;
    }
    // A closing piece left out is kept as the line it draws.
    int close(kq_fixed_point from, kq_fixed_point start, segment_notes n) {
        if (leave(from, start)) return hold(false, from, start, 0, 0, n);
        held.valid = false;
        drawn = after_piece = true;
        return to ? kx_path_close_subpath_notes(to, n) : 0;
    }
    int draw_held() {
        if (!held.valid) return 0;
        held.valid = false;
        if (!to) return 0;
        int code = kx_path_add_point(to, held.from.x, held.from.y);
        if (code < 0) return code;
        if (held.continues && (code = kx_path_add_line_notes(to, held.from.x, held.from.y, held.notes)) < 0)
            return code;
        return held.is_dash ? kx_path_add_dash_notes(to, held.pt.x, held.pt.y, held.tx, held.ty, held.notes)
                            : kx_path_add_line_notes(to, held.pt.x, held.pt.y, held.notes);
    }
};

inline std::uint32_t next_index(std::uint32_t i, std::uint32_t size) { return i + 1 >= size ? 0 : i + 1; }

// The segments of a subpath as the walk meets them: the path's own, and for
// a far curve the lines of its flattening, each in turn in a line record of
// the cursor's own (its point and notes; its links are not used).
struct segment_cursor {
    const segment* s;          // the path's segment
    const segment* end;
    int code = 0;              // a failure of a curve's walk
    bool walking = false;      // s is a far curve: its lines are met
    line gen{};                // the line met
    std::int64_t index = 0;    // lines of s met so far
    kx_curve_line_walk walk;
    // Lines of s at one point: after line scan_from up to scan_stop all lie
    // at scan_pt; scan_stop is the first elsewhere (or none: -1).
    bool scan_valid = false;
    kq_fixed_point scan_pt{};
    std::int64_t scan_from = 0, scan_stop = 0;

    segment_cursor(const segment* first, const segment* stop) : s(first), end(stop) { enter(); }

    bool more() const { return s != end && code >= 0; }
    // Whether the line met is the first of the path's segment s.
    bool at_segment_start() const { return !walking || index == 1; }
    const segment* get() const { return walking ? &gen : s; }

    void enter() {
        walking = false;
        if (s == end || s->type != s_curve || !(s->notes & sn_far_curve)) return;
        const int k = (s->notes & sn_far_k_mask) >> sn_far_k_shift;
        const segment_notes notes = static_cast<segment_notes>(s->notes & ~(sn_far_curve | sn_far_k_mask));
        kx_curve_line_walk_init(&walk, s->prev->point, static_cast<const curve*>(s), k, notes);
        gen.type = s_line;
        index = 0;
        scan_valid = false;
        walking = true;
        next_line();
    }
    void next_line() {
        const int c = kx_curve_line_walk_next(&walk, &gen.point, &gen.notes);
        if (c > 0) {
            ++index;
            return;
        }
        code = c < 0 ? c : kq_error_unregistered;   // a curve of no lines
    }
    // The rest of the path's segment s is not met: advance() goes on to
    // the next one.
    void pass_segment() { walking = false; }
    void advance() {
        if (walking && kx_curve_line_walk_more(&walk)) return next_line();
        s = s->next;
        enter();
    }
    // Whether the segment met is the subpath's last.
    bool last() const { return s->next == end && !(walking && kx_curve_line_walk_more(&walk)); }
    // Whether some segment after the one met lies elsewhere than it.
    bool differ_after(later_points& later) {
        if (!walking) return later.differ_after(s, end);
        const kq_fixed_point pt = gen.point;
        // The curve's last line ends at its end point.
        if (!same_point(pt, s->point)) return true;
        if (!scan_valid || !same_point(scan_pt, pt) || index < scan_from ||
            (scan_stop >= 0 && index >= scan_stop)) {
            kx_curve_line_walk rest = walk;
            kq_fixed_point q;
            segment_notes n;
            std::int64_t i = index;
            scan_valid = true;
            scan_pt = pt;
            scan_from = index;
            scan_stop = -1;
            while (kx_curve_line_walk_next(&rest, &q, &n) > 0) {
                ++i;
                if (!same_point(q, pt)) {
                    scan_stop = i;
                    break;
                }
            }
        }
        // After the curve's lines, s stands at its end point, where pt lies.
        return scan_stop >= 0 || later.differ_after(s, end);
    }
};

// How many pattern elements the walk may cross at once from the boundary p
// (at distance `gone` along a segment with to_go still ahead): whole cycles
// over which the segment lies wholly to one side of the visible box, so
// that every piece there would be left out.  Two more cycles past them must
// be left out too: the walk resumes there piece by piece, and by the time
// anything shows it has crossed a gap and held a dash of its own, so what
// it draws and holds is exactly what the full walk would.  0: nothing to
// skip; -1: the skip runs past the walk's budget (the full walk would fail
// on the way).
template <class PointAt>
std::int64_t skip_hidden_cycles(const dash_state& ds, kq_fixed_point p, double gone, double to_go,
                                double cycle, std::uint32_t cycle_elements, PointAt point_at) {
    const double room = std::floor(to_go / cycle) - 3;
    if (!(room >= 1)) return 0;
    const std::int64_t most = room < 1e15 ? static_cast<std::int64_t>(room) : std::int64_t{1} << 50;
    auto hidden = [&](std::int64_t k) {
        return ds.leave(p, point_at(gone + static_cast<double>(k + 2) * cycle));
    };
    if (!hidden(1)) return 0;
    std::int64_t k = most;
    if (!hidden(most)) {
        std::int64_t lo = 1, hi = most;   // hidden(lo), !hidden(hi)
        while (hi - lo > 1) {
            const std::int64_t mid = lo + (hi - lo) / 2;
            (hidden(mid) ? lo : hi) = mid;
        }
        k = lo;
    }
    if (k > ds.budget / cycle_elements) return -1;
    return k * cycle_elements;
}

// The exponent of the lowest bit set in x (finite, not zero): x is a whole
// multiple of 2 to that power.
int low_bit_exponent(double x) {
    int e = 0;
    const double f = std::frexp(std::fabs(x), &e);
    const auto m = static_cast<std::uint64_t>(std::ldexp(f, 53));
    return e - 53 + std::countr_zero(m);
}

// x (not negative) to the nearest whole multiple of the power of two u;
// false for a tie (halfway between two), which rounding breaks by parity.
bool round_to_multiple(double x, double u, double* out) {
    const double q = x / u, whole = std::floor(q), frac = q - whole;
    if (frac == 0.5) return false;
    *out = (frac < 0.5 ? whole : whole + 1) * u;
    return true;
}

// Crosses `rest` whole cycles of the pattern (elements l, each the
// pattern's times factor) as the walk does: g += l and t -= l, each sum
// rounded.  While g stays within one binade [2^(e-1), 2^e) its doubles are
// the multiples of one unit u, and g + l rounds to g plus l rounded to a
// multiple of u: every cycle adds the same sum of rounded elements, exactly.
// So with t below.  The cycles that keep both within their binades (with a
// unit to spare) are crossed at once; one cycle crossed element by element
// (`cross`) then carries the values over a binade's edge.  An element
// halfway between two multiples, whose rounding depends on the value it is
// added to, makes the rest go element by element.  Returns the elements
// crossed one by one.
template <class Cross>
std::int64_t cross_by_binades(const kx_dash_params& dp, double factor, std::uint32_t cycle_elements,
                              std::int64_t rest, double& g, double& t, Cross cross) {
    const std::uint32_t size = dp.pattern_size;
    std::int64_t steps = 0;
    while (rest > 0) {
        bool ok = g > 0 && t > 0 && std::isfinite(g) && std::isfinite(t) && std::isfinite(factor);
        int eg = 0, et = 0;
        if (ok) {
            std::frexp(g, &eg);
            std::frexp(t, &et);
            ok = eg > -1000 && et > -1000;
        }
        if (!ok) {
            cross(rest * cycle_elements);
            return steps + rest * cycle_elements;
        }
        const double u = std::ldexp(1.0, eg - 53), g_top = std::ldexp(1.0, eg);
        const double v = std::ldexp(1.0, et - 53), t_low = std::ldexp(1.0, et - 1);
        // The order of a cycle's elements does not change its sums.
        double r_sum = 0, s_sum = 0;
        bool ties = false;
        for (std::uint32_t j = 0; j < cycle_elements && !ties; ++j) {
            const double e = dp.pattern[j % size] * factor;
            if (!(e >= 0) || !std::isfinite(e)) {
                cross(rest * cycle_elements);
                return steps + rest * cycle_elements;
            }
            double r = 0, s = 0;
            ties = !round_to_multiple(e, u, &r) || !round_to_multiple(e, v, &s);
            r_sum += r;
            s_sum += s;
        }
        // Cycles after which g stays a unit under the top of its binade and
        // t a unit above the foot of its own: every sum on the way rounds
        // as above.  The estimate is checked with the sums themselves.
        std::int64_t k = ties ? 0 : rest;
        auto fit = [&](double room, double per_cycle) {
            if (per_cycle > 0) {
                const double most = std::floor(room / per_cycle);
                k = most < 1 ? 0 : std::min(k, static_cast<std::int64_t>(std::min(most, 1e18)));
            }
        };
        fit(g_top - u - g, r_sum);
        fit(t - v - t_low, s_sum);
        for (int tries = 0; k > 0; ++tries) {
            const double kk = static_cast<double>(k);
            if (g + kk * r_sum <= g_top - u && t - kk * s_sum >= t_low + v) break;
            k = tries < 4 ? k - 1 : 0;
        }
        if (k > 0) {
            const double kk = static_cast<double>(k);
            g += kk * r_sum;
            t -= kk * s_sum;
            rest -= k;
        }
        if (rest > 0) {
            cross(cycle_elements);
            steps += cycle_elements;
            --rest;
        }
    }
    return steps;
}

// Crosses `cycles` whole cycles of the pattern from element `index` (with
// `left` of it to go) as the walk does, element by element: gone grows and
// to_go shrinks by each element in turn.  Where every element, gone and
// to_go are whole multiples of one power of two and every sum stays below
// 2^53 times it, each of those additions is exact, and so are the sums of
// whole cycles that cross all but the first cycle at once: the result is
// the walk's to the bit.  Otherwise the elements are crossed one by one.
// The elements of a cycle (it ends where it began, with the same ink) are
// the walk's own, the pattern's times factor.  Returns the elements crossed
// one by one.
std::int64_t cross_cycles(const kx_dash_params& dp, double factor, std::uint32_t index, std::int64_t cycles,
                          std::uint32_t cycle_elements, double& gone, double& to_go, double& left) {
    const std::uint32_t size = dp.pattern_size;
    double g = gone, t = to_go, l = left;
    std::uint32_t i = index;
    auto cross = [&](std::int64_t count) {
        for (std::int64_t k = 0; k < count; ++k) {
            g += l;
            t -= l;
            i = next_index(i, size);
            l = dp.pattern[i] * factor;
        }
    };
    // The first cycle starts with what is left of the element; after it
    // every cycle is whole.
    cross(cycle_elements);
    std::int64_t steps = cycle_elements;
    const std::int64_t rest = cycles - 1;
    if (rest > 0) {
        double sum = 0;
        int low = std::numeric_limits<int>::max();
        bool exact = std::isfinite(g) && std::isfinite(t) && std::isfinite(factor);
        auto take = [&](double v) {
            if (v != 0 && std::isfinite(v)) low = std::min(low, low_bit_exponent(v));
        };
        take(g);
        take(t);
        for (std::uint32_t k = 0; k < cycle_elements && exact; ++k) {
            const double e = dp.pattern[k % size] * factor;
            exact = std::isfinite(e) && e >= 0;
            take(e);
            sum += e;
        }
        if (exact && low != std::numeric_limits<int>::max() && low > -1000) {
            const double most = std::ldexp(1.0, low + 53);
            const double whole = static_cast<double>(rest) * sum;
            exact = std::fabs(t) < most && g + whole < most && rest < (std::int64_t{1} << 52);
            if (exact) {
                g += whole;
                t -= whole;
            }
        } else {
            exact = false;
        }
        if (!exact) steps += cross_by_binades(dp, factor, cycle_elements, rest, g, t, cross);
    }
    gone = g;
    to_go = t;
    left = l;
    return steps;
}

int expand_subpath(dash_state& ds, const subpath* psub) {
    const line_params& lp = ds.pis->line_params;
    const kx_dash_params& dp = *ds.dp;
    const std::uint32_t size = dp.pattern_size;
    const segment* const end = psub->last_segment->next;
    const bool wrap = dp.start_ink_on && psub->last_segment->type == s_line_close;
    int zero_cap = wrap ? lp.dash_cap : lp.start_cap;
    segment_notes mark = wrap ? sn_dash_head : sn_none;
    bool drawing = !wrap;
    segment_notes mask = static_cast<segment_notes>(~sn_not_first);
    ds.all_shown = false;
    int code = ds.move(psub->point);
    // The segments ending the subpath that lie wholly beyond one side of the
    // visible box.  Once the first pass reaches them with a piece drawn,
    // nothing more of it can show, whatever the pattern's phase; when the
    // last piece left out need not be drawn either, the walk moves to the
    // subpath's end without walking them (nor the lines of far curves).
    const segment* hidden_from = end;
    if (ds.visible && ds.last_may_go)
        for (const segment* t = psub->last_segment; t != psub && ds.hidden(t); t = t->prev) hidden_from = t;
    if (code < 0) return code;
    // One cycle of the pattern: back to the same element with the same ink,
    // which takes two rounds of a pattern with an odd count of elements.
    const std::uint32_t cycle_elements = size % 2 ? 2 * size : size;
    double cycle = 0;
    for (std::uint32_t i = 0; i < size; ++i) cycle += dp.pattern[i];
    cycle *= size % 2 ? 2 : 1;

    // One dash all round (the first pass met no gap): the second pass draws
    // the whole subpath and closes it, which joins its start.  Pieces left
    // out on the way would break the round at the start corner, so while
    // the order of the pieces does not matter to stroke adjustment (neither
    // end of the expansion is remembered) the round is drawn from the end
    // of its first piece left out, on past the close, and a third pass draws
    // the pieces before that one (round_before of them), continuing the run
    // through the start corner: every break then lies beyond the box.  A
    // segment wholly beyond one side is passed over, its lines unwalked.
    // With nothing left out, or when an end is remembered, the subpath is
    // drawn whole and closed.
    bool round = false;        // one dash all round, drawn from its first piece left out
    bool seeking = false;      // ... none met yet
    std::int64_t round_before = 0, drawn_again = 0;
    int passes = wrap ? 2 : 1;
    for (int pass = 0; pass < passes; ++pass) {
        const bool second = pass > 0;
        if (pass == 1) {
            if (!drawing) {
                if (ds.visible && ds.drawn && ds.last_may_go) {
                    round = seeking = true;
                    passes = 3;
                } else {
                    ds.all_shown = true;
                }
            }
            drawing = true;
        } else if (pass == 2) {
            mask = static_cast<segment_notes>(~sn_not_first);
            if (seeking) {
                // Nothing was left out: drawn whole.
                round = seeking = false;
                ds.all_shown = true;
            }
        }
        const bool closing_round = round && pass == 2;
        bool ink_on = dp.start_ink_on != 0;
        std::uint32_t index = static_cast<std::uint32_t>(dp.start_index) % size;
        double left = dp.start_distance_left;
        double factor = 1;
        kq_fixed_point p = psub->point;
        bool seen_nonzero = false;
        later_points later;
        segment_cursor cur(psub->next, end);
        for (; cur.more(); cur.advance()) {
            if (closing_round && drawn_again == round_before) return 0;
            if (round && pass == 1 && cur.at_segment_start() && ds.hidden(cur.s)) {
                seeking = false;
                if ((code = ds.move(cur.s->point)) < 0) return code;
                seen_nonzero = seen_nonzero || cur.s->type == s_curve || !same_point(p, cur.s->point);
                p = cur.s->point;
                mask = static_cast<segment_notes>(~0);
                cur.pass_segment();
                continue;
            }
            const segment* const s = cur.get();
            if (!second && cur.s == hidden_from && cur.at_segment_start() && ds.drawn && (drawing || !wrap)) {
                if ((code = ds.move(psub->last_segment->point)) < 0) return code;
                break;
            }
            // Every segment met counts toward a bound of its own (twice the
            // elements'): a far curve stands for up to millions of lines that
            // take no memory, and one dash longer than all of them would
            // otherwise meet them one by one, curve after curve, without a
            // pattern element to count.  A line of a far curve counts as the
            // same line of the whole flattening does, so both meet the bound
            // alike.
            if (--ds.segments_left < 0) return kq_error_limitcheck;
            const kq_fixed_point sp = s->point;
            const i64 dx = i64{sp.x} - p.x, dy = i64{sp.y} - p.y;
            double len = 0;
            // How far short of the segment's end an element may end and
            // still count as ending there: 1/256 of a unit, or one fixed
            // unit of the device along the segment when that is more (the
            // segment's ends were rounded to the device grid).
            double slack = 1.0 / fixed_scale;
            if (dx == 0 && dy == 0) {
                // A zero-length segment only matters where it can show as a dot.
                if (lp.dot_length == 0 && zero_cap != kq_cap_round &&
                    !(s->type == s_line_close && seen_nonzero)) {
                    zero_cap = lp.dash_cap;
                    continue;
                }
            } else {
                seen_nonzero = true;
                kq_point u;
                if ((code = kq_distance_transform_inverse(static_cast<double>(dx), static_cast<double>(dy),
                                                          &ds.pis->ctm, &u)) < 0)
                    return code;
                len = std::hypot(u.x, u.y) / fixed_scale;
                slack = std::max(slack, len / std::hypot(static_cast<double>(dx), static_cast<double>(dy)));
                if (dp.adapt) {
                    // Fit a whole number of patterns onto the segment.
                    const double r = len / dp.pattern_length, whole = std::ceil(r);
                    factor = (whole > 0 && std::isfinite(r)) ? r / whole : 1;
                    ink_on = dp.start_ink_on != 0;
                    index = static_cast<std::uint32_t>(dp.start_index) % size;
                    left = dp.start_distance_left * factor;
                }
            }
            // The segment's direction, for dash segments (reduced to fit).
            i64 tx = dx, ty = dy;
            while (tx > max_fixed || tx < min_fixed || ty > max_fixed || ty < min_fixed) {
                tx >>= 1;
                ty >>= 1;
            }
            double to_go = len;
            // Every boundary is placed from the segment's start by the
            // distance gone so far, so that rounding never accumulates along
            // a segment crossed by many elements.
            const kq_fixed_point seg_start = p;
            double gone = 0;
            auto point_at = [&](double distance) {
                const double t = distance / len;
                const i64 ox = static_cast<i64>(std::round(static_cast<double>(dx) * t));
                const i64 oy = static_cast<i64>(std::round(static_cast<double>(dy) * t));
                return kq_fixed_point{static_cast<fixed>(seg_start.x + ox), static_cast<fixed>(seg_start.y + oy)};
            };
            // Stretches that cannot show are crossed without making their
            // pieces: looked for at the segment's start and then every few
            // elements, while dashes are being drawn and left out (on a
            // closed subpath whose first dash is drawn last, from the first
            // gap on, wherever along the segment it comes).
            const bool may_skip = ds.visible && !second && cycle > 0 && len > 0;
            // When every segment after this one lies beyond the box (or
            // none follows) and the last piece left out need not be drawn,
            // the walk stops where the rest of this one comes to lie wholly
            // beyond one side too: nothing after it can show, whatever the
            // phase, just as for the segments ending the subpath.  A far
            // curve's lines are not cut short unless the whole curve lies
            // beyond the box.
            const bool rest_may_go = may_skip && ds.last_may_go && cur.s->next == hidden_from &&
                                     (!cur.walking || ds.hidden(cur.s));
            bool rest_hidden = false;
            int skip_wait = 0;
            while (left < to_go) {
                if (may_skip && drawing && --skip_wait < 0) {
                    skip_wait = 32;
                    if (rest_may_go && ds.leave(p, sp)) {
                        rest_hidden = true;
                        break;
                    }
                    const std::int64_t n =
                        skip_hidden_cycles(ds, p, gone, to_go, cycle * factor, cycle_elements, point_at);
                    if (n < 0) return kq_error_limitcheck;
                    if (n > 0) {
                        ds.budget -= n;
                        // The walk's own arithmetic without the pieces:
                        // every boundary after the stretch falls exactly
                        // where the full walk puts it.  Whole cycles bring
                        // back the same element with the same ink.
                        ds.steps += cross_cycles(dp, factor, index, n / cycle_elements, cycle_elements,
                                                 gone, to_go, left);
                        p = point_at(gone);
                        mark = sn_dash_head;
                        // As after the last boundary crossed: a gap begins
                        // after a dash's end, the next dash after a gap's.
                        mask = static_cast<segment_notes>(ink_on ? ~sn_not_first : ~0);
                        if ((code = ds.move(p)) < 0) return code;
                        if (!(left < to_go)) break;
                    }
                }
                if (--ds.budget < 0) return kq_error_limitcheck;
                ++ds.steps;
                const kq_fixed_point prev = p;
                gone += left;
                p = point_at(gone);
                if (ink_on) {
                    if (drawing) {
                        const segment_notes n = static_cast<segment_notes>(mark | sn_dash_tail | (s->notes & mask));
                        const i64 step = abs64(i64{p.x} - prev.x) + abs64(i64{p.y} - prev.y);
                        code = step <= 127 ? ds.dash(prev, p, tx, ty, n) : ds.line(prev, p, n);
                        if (code < 0) return code;
                        mask = static_cast<segment_notes>(~0);
                    }
                } else {
                    if ((code = ds.move(p)) < 0) return code;
                    mask = static_cast<segment_notes>(~sn_not_first);
                    drawing = true;
                }
                to_go -= left;
                ink_on = !ink_on;
                // The wrap's second pass draws the initial dash only.
                if (second && !ink_on) return 0;
                index = next_index(index, size);
                left = dp.pattern[index] * factor;
                mark = sn_dash_head;
            }
            if (rest_hidden) {
                if ((code = ds.move(psub->last_segment->point)) < 0) return code;
                break;
            }
            left -= to_go;
            const bool ends_here = cur.last();
            // The last piece of a segment ends a dash unless the subpath ends
            // there, where the end cap applies.
            const segment_notes e = (wrap || cur.differ_after(later)) ? sn_dash_tail : sn_none;
            if (!ink_on) {
                if ((code = ds.move(sp)) < 0) return code;
                mask = static_cast<segment_notes>(~sn_not_first);
                p = sp;   // anything drawn from here starts at the vertex
                if (left < slack && (ends_here || left == 0)) {
                    // The gap ends at the vertex: the next element starts here.
                    const std::uint32_t ni = next_index(index, size);
                    if (ends_here) {
                        index = ni;
                        left = dp.pattern[ni] * factor;
                        ink_on = true;
                    } else if (dp.pattern[ni] == 0) {
                        // A dot at the vertex, then the following gap.
                        code = ds.dash(sp, sp, tx, ty, static_cast<segment_notes>((s->notes & mask) | mark | e));
                        if (code < 0) return code;
                        index = next_index(ni, size);
                        left = dp.pattern[index] * factor;
                    }
                }
                drawing = true;
            }
            if (ink_on && drawing) {
                const segment_notes n = static_cast<segment_notes>((s->notes & mask) | mark | e);
                if (seeking && !ds.leave(p, sp)) {
                    ++round_before;   // drawn by the third pass
                } else {
                    seeking = false;
                    drawn_again += closing_round;
                    if (second && s->type == s_line_close)
                        code = round ? ds.line(p, sp, n) : ds.close(p, sp, n);
                    else if ((dx != 0 || dy != 0) && abs64(i64{sp.x} - p.x) + abs64(i64{sp.y} - p.y) < 128)
                        code = ds.dash(p, sp, tx, ty, n);
                    else
                        code = ds.line(p, sp, n);
                    if (code < 0) return code;
                }
                mask = static_cast<segment_notes>(~0);
            }
            zero_cap = lp.dash_cap;
            p = sp;
        }
        if (cur.code < 0) return cur.code;
    }
    return 0;
}

}  // namespace

bool kx_dash_below_device_pixel(const kq_imager_state* pis) {
    const kx_dash_params& dp = pis->line_params.dash_params;
    if (dp.pattern_size == 0 || !dp.pattern) return false;
    // The largest singular value of the CTM's linear part: the longest a
    // unit of user space becomes in device pixels, in any direction.
    const kq_matrix& m = pis->ctm;
    const double xx = m.xx, xy = m.xy, yx = m.yx, yy = m.yy;
    const double frob = xx * xx + xy * xy + yx * yx + yy * yy;
    const double det = xx * yy - xy * yx;
    const double stretch = std::sqrt((frob + std::sqrt(std::max(0.0, frob * frob - 4 * det * det))) * 0.5);
    // A pattern of an odd count of elements comes back to its first dash
    // only after two rounds, the second with ink and gaps swapped.
    const double cycle = std::fabs(static_cast<double>(dp.pattern_length)) * (dp.pattern_size % 2 ? 2 : 1);
    return cycle * stretch < 1.0;   // false for a NaN or infinite period
}

std::int64_t kx_dash_element_bound(const path* p) {
    std::int64_t bound = kx_dash_max_elements;
    kq_fixed_point at{};
    auto span = [&at](kq_fixed_point q) {
        const i64 d = abs64(i64{q.x} - at.x) + abs64(i64{q.y} - at.y);
        at = q;
        return d;
    };
    for (const segment* s = kx_path_first_subpath(p); s; s = s->next) {
        if (s->type != s_line && s->type != s_curve) {
            at = s->point;
            continue;
        }
        i64 length = 0;
        if (s->type == s_curve) {
            length += span(static_cast<const curve*>(s)->p1);
            length += span(static_cast<const curve*>(s)->p2);
        }
        length += span(s->point);
        const i64 pixels = (length >> fixed_shift) + 1;
        bound += std::min(kx_dash_elements_per_segment, kx_dash_elements_per_pixel * pixels);
    }
    return bound;
}

int kx_path_add_dash_expansion(const path* from, path* to, const kq_imager_state* pis) {
    return kx_path_add_dash_expansion_bounded(from, to, pis, kx_dash_element_bound(from));
}

int kx_path_add_dash_expansion_bounded(const path* from, path* to, const kq_imager_state* pis,
                                       std::int64_t max_elements) {
    return kx_path_add_dash_expansion_visible(from, to, pis, nullptr, false, max_elements);
}

int kx_path_add_dash_expansion_visible(const path* from, path* to, const kq_imager_state* pis,
                                       const kq_fixed_rect* visible, bool first_may_go,
                                       std::int64_t max_elements, bool last_may_go, std::int64_t* steps,
                                       const kx_dash_sink* sink) {
    const kx_dash_params* dp = &pis->line_params.dash_params;
    if (dp->pattern_size == 0 || !dp->pattern) return to ? kx_path_copy_reducing(from, to, max_fixed, nullptr, 0) : 0;
    dash_state ds{to, pis, dp, max_elements, visible, first_may_go, false, false, last_may_go, sink, {}};
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    ds.segments_left = max_elements > most / 2 ? most : 2 * max_elements;
    for (const subpath* sp = kx_path_first_subpath(from); sp;
         sp = static_cast<const subpath*>(sp->last_segment->next)) {
        int code = expand_subpath(ds, sp);
        if (code < 0) return code;
    }
    if (steps) *steps = ds.steps;
    return ds.draw_held();
}

}  // namespace corvane
