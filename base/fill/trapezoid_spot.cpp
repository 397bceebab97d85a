// Trapezoid spotting: the scan loop that climbs through the pending lines
// and cuts the fill into horizontal bands in which no line starts, ends or
// crosses another.  Inside a band every stretch between two active lines
// that is inside by the fill rule is one trapezoid, or one rectangle when
// both lines are vertical.
//
// The loop is a template instantiated once per combination of fill adjust,
// direct painting and pseudo-rasterization, so that those choices are made
// once per fill and not per span.
#include <algorithm>
#include <limits>

#include "base/clip/fill_params.h"
#include "base/color/dc_pure.h"
#include "base/core/errors.h"
#include "base/core/imath.h"
#include "base/device/trapezoid_fill.h"
#include "base/fill/fill_scan.h"
#include "base/fill/spot_analyzer.h"

namespace corvane {

namespace {

inline bool al_vertical(const active_line* alp) { return alp->start.x == alp->end.x; }

// The smallest y at or above the crossing of the lines through the current
// pieces of a and b (exact, in 128-bit arithmetic); max_fixed + 1 when the
// lines are parallel.
std::int64_t crossing_ceiling(const active_line* a, const active_line* b) {
    using i128 = __int128;
    const i128 dax = a->delta.x, day = a->delta.y, dbx = b->delta.x, dby = b->delta.y;
    i128 den = dax * dby - dbx * day;
    if (den == 0) return std::int64_t{max_fixed} + 1;
    i128 num = i128{b->start.x} * dby * day - i128{b->start.y} * dbx * day -
               i128{a->start.x} * day * dby + i128{a->start.y} * dax * dby;
    if (den < 0) {
        den = -den;
        num = -num;
    }
    i128 q = num / den;
    if (num % den != 0 && num > 0) ++q;   // ceiling
    if (q > max_fixed) return std::int64_t{max_fixed} + 1;
    if (q < min_fixed) return min_fixed;
    return static_cast<std::int64_t>(q);
}

template <bool Direct>
inline int paint_rect(const fill_setup* fo, int x, int y, int w, int h) {
    if (w <= 0 || h <= 0) return 0;
    if constexpr (Direct) {
        if (const mem_row_spans spans = fo->spans) {
            // Rows of a plain memory device written in place, cut to the
            // device as its fill_rectangle cuts them.
            const int first = std::max(y, 0);
            const int end = static_cast<int>(std::min<std::int64_t>(std::int64_t{y} + h, spans.height));
            const int x1 = static_cast<int>(std::min<std::int64_t>(std::int64_t{x} + w, std::numeric_limits<int>::max()));
            for (int j = first; j < end; ++j) spans.span(spans.lines[j], x, x1);
            return 0;
        }
        return fo->rect_proc(fo->dev, x, y, w, h, fo->pdevc->colors.pure.color);
    }
    return fo->pdevc->type->fill_rectangle(fo->pdevc, x, y, w, h, fo->dev, fo->lop, nullptr);
}

inline int paint_trap(const fill_setup* fo, const kq_fixed_edge& le, const kq_fixed_edge& re,
                      fixed ybot, fixed ytop) {
    return fo->trap_proc(fo->dev, &le, &re, ybot, ytop, 0, fo->pdevc, fo->lop);
}

inline kq_fixed_edge al_edge(const active_line* alp, fixed dx, fixed dy) {
    using i64 = std::int64_t;
    return kq_fixed_edge{{fill_sat(i64{alp->start.x} + dx), fill_sat(i64{alp->start.y} + dy)},
                         {fill_sat(i64{alp->end.x} + dx), fill_sat(i64{alp->end.y} + dy)}};
}

// A slanted span grown by the adjust when both sides lean the same way: the
// span is cut into a lower piece, a middle with both sides slanted and an
// upper piece, each widened on the side the lean exposes.
int fill_slant_adjust(const fill_scan_state* ll, const active_line* flp, const active_line* alp,
                      fixed y, fixed y1) {
    const fill_setup* fo = ll->fo;
    const fixed Yb = fill_sat(std::int64_t{y} - fo->adjust_below);
    const fixed Ya = fill_sat(std::int64_t{y} + fo->adjust_above);
    const fixed Y1 = fill_sat(std::int64_t{y1} - fo->adjust_below);
    const fixed Yb1 = fill_sat(std::int64_t{y1} + fo->adjust_above);
    const fixed ybox0 = fo->pbox->p.y, ybox1 = fo->pbox->q.y;
    kq_fixed_edge vert_left, slant_left, vert_right, slant_right;
    const kq_fixed_edge *plbot, *prbot, *pltop, *prtop;
    if (flp->start.x < flp->end.x) {
        vert_left.start = {fill_sat(std::int64_t{flp->x_bottom} - fo->adjust_left), Yb};
        vert_left.end = {fill_sat(std::int64_t{flp->x_bottom} - fo->adjust_left), Ya};
        vert_right.start = {fill_sat(std::int64_t{alp->x_top} + fo->adjust_right), Y1};
        vert_right.end = {fill_sat(std::int64_t{alp->x_top} + fo->adjust_right), Yb1};
        slant_left = al_edge(flp, -fo->adjust_left, fo->adjust_above);
        slant_right = al_edge(alp, fo->adjust_right, -fo->adjust_below);
        plbot = &vert_left, prbot = &slant_right;
        pltop = &slant_left, prtop = &vert_right;
    } else {
        vert_left.start = {fill_sat(std::int64_t{flp->x_top} - fo->adjust_left), Y1};
        vert_left.end = {fill_sat(std::int64_t{flp->x_top} - fo->adjust_left), Yb1};
        vert_right.start = {fill_sat(std::int64_t{alp->x_bottom} + fo->adjust_right), Yb};
        vert_right.end = {fill_sat(std::int64_t{alp->x_bottom} + fo->adjust_right), Ya};
        slant_left = al_edge(flp, -fo->adjust_left, -fo->adjust_below);
        slant_right = al_edge(alp, fo->adjust_right, fo->adjust_above);
        plbot = &slant_left, prbot = &vert_right;
        pltop = &vert_left, prtop = &slant_right;
    }
    int code = 0;
    if (Ya < Y1) {
        fixed ymid = ybox0;
        if (ybox0 < Ya) {
            code = paint_trap(fo, *plbot, *prbot, Yb, Ya);
            if (code < 0) return code;
            ymid = Ya;
        }
        if (Y1 < ybox1) {
            code = paint_trap(fo, slant_left, slant_right, ymid, Y1);
            if (code < 0) return code;
            code = paint_trap(fo, *pltop, *prtop, Y1, Yb1);
        } else {
            code = paint_trap(fo, slant_left, slant_right, ymid, ybox1);
        }
    } else {
        // The band is thinner than the two adjusts together.
        if (fill_pixround(Yb) < fill_pixround(Y1)) {
            code = paint_trap(fo, *plbot, *prbot, Yb, Y1);
            if (code < 0) return code;
        }
        const int iy = fill_pixround(Y1), ih = fill_pixround(Ya) - iy;
        if (ih > 0) {
            const int ix = fill_pixround(vert_left.start.x);
            const int iw = fill_pixround(vert_right.start.x) - ix;
            if (iw > 0) {
                code = fo->pdevc->type->fill_rectangle(fo->pdevc, ix, iy, iw, ih, fo->dev, fo->lop,
                                                       nullptr);
                if (code < 0) return code;
            }
        }
        if (fill_pixround(Ya) < fill_pixround(Yb1)) code = paint_trap(fo, *pltop, *prtop, Ya, Yb1);
    }
    return code;
}

// The span between flp and alp over the band y..y1, with the fill adjust.
template <bool Direct>
int paint_adjusted_span(const fill_scan_state* ll, const active_line* flp,
                        const active_line* alp, fixed y, fixed y1) {
    const fill_setup* fo = ll->fo;
    const kq_fixed_rect* pbox = fo->pbox;
    if (al_vertical(flp) && al_vertical(alp)) {
        const std::int64_t ybot = std::max<std::int64_t>(std::int64_t{y} - fo->adjust_below, pbox->p.y);
        const std::int64_t ytop = std::min<std::int64_t>(std::int64_t{y1} + fo->adjust_above, pbox->q.y);
        if (ybot >= ytop) return 0;
        const int x0 = fill_pixround(std::int64_t{flp->start.x} - fo->adjust_left);
        const int x1 = fill_pixround(std::int64_t{alp->start.x} + fo->adjust_right);
        const int iy = fill_pixround(ybot);
        return paint_rect<Direct>(fo, x0, iy, x1 - x0, fill_pixround(ytop) - iy);
    }
    if (fo->adjust_below == 0 && fo->adjust_above == 0) {
        const fixed ybot = std::max(y, pbox->p.y), ytop = std::min(y1, pbox->q.y);
        if (ybot >= ytop) return 0;
        return paint_trap(fo, al_edge(flp, 0, 0), al_edge(alp, 0, 0), ybot, ytop);
    }
    using i64 = std::int64_t;
    const i64 L0 = i64{flp->start.x} - fo->adjust_left, L1 = i64{flp->end.x} - fo->adjust_left;
    const i64 R0 = i64{alp->start.x} + fo->adjust_right, R1 = i64{alp->end.x} + fo->adjust_right;
    if ((L0 < L1 && R0 < R1) || (L1 < L0 && R1 < R0)) return fill_slant_adjust(ll, flp, alp, y, y1);
    const fixed adj_sum = fo->adjust_above + fo->adjust_below;
    int code = 0;
    if (L1 <= L0 && R1 >= R0) {
        // Widening upward: the sides move down by the lower adjust.
        if (((i64{y1} + fo->adjust_above + 127) & 255) < adj_sum) {
            const int x0 = fill_pixround(std::int64_t{flp->x_top} - fo->adjust_left);
            const int x1 = fill_pixround(std::int64_t{alp->x_top} + fo->adjust_right);
            code = paint_rect<Direct>(fo, x0, fill_pixround(std::int64_t{y1} - fo->adjust_below),
                                      x1 - x0, 1);
            if (code < 0) return code;
        }
        const fixed ybot = std::max(fill_sat(i64{y} - fo->adjust_below), pbox->p.y);
        const fixed ytop = std::min(fill_sat(i64{y1} - fo->adjust_below), pbox->q.y);
        if (ybot < ytop)
            code = paint_trap(fo, al_edge(flp, -fo->adjust_left, -fo->adjust_below),
                              al_edge(alp, fo->adjust_right, -fo->adjust_below), ybot, ytop);
    } else {
        // Narrowing upward: the sides move up by the upper adjust.
        if (((i64{y} + fo->adjust_above + 127) & 255) < adj_sum) {
            const int x0 = fill_pixround(std::int64_t{flp->x_bottom} - fo->adjust_left);
            const int x1 = fill_pixround(std::int64_t{alp->x_bottom} + fo->adjust_right);
            code = paint_rect<Direct>(fo, x0, fill_pixround(std::int64_t{y} - fo->adjust_below),
                                      x1 - x0, 1);
            if (code < 0) return code;
        }
        const fixed ybot = std::max(fill_sat(i64{y} + fo->adjust_above), pbox->p.y);
        const fixed ytop = std::min(fill_sat(i64{y1} + fo->adjust_above), pbox->q.y);
        if (ybot < ytop)
            code = paint_trap(fo, al_edge(flp, -fo->adjust_left, fo->adjust_above),
                              al_edge(alp, fo->adjust_right, fo->adjust_above), ybot, ytop);
    }
    return code;
}

template <bool Direct>
int paint_plain_span(const fill_scan_state* ll, const active_line* flp, const active_line* alp,
                     fixed y, fixed y1) {
    const fill_setup* fo = ll->fo;
    const fixed ybot = std::max(y, fo->pbox->p.y), ytop = std::min(y1, fo->pbox->q.y);
    if (ybot >= ytop) return 0;
    if (al_vertical(flp) && al_vertical(alp)) {
        const int x0 = fill_pixround(flp->start.x);
        const int iy = fill_pixround(ybot);
        return paint_rect<Direct>(fo, x0, iy, fill_pixround(alp->start.x) - x0,
                                  fill_pixround(ytop) - iy);
    }
    const kq_fixed_edge le = al_edge(flp, 0, 0), re = al_edge(alp, 0, 0);
    if constexpr (Direct) {
        // The default filler's rows written straight into a memory device.
        if (fo->rows_for_traps && fo->spans)
            return kx_fill_trapezoid_spans(fo->spans, &le, &re, ybot, ytop);
    }
    return paint_trap(fo, le, re, ybot, ytop);
}

template <bool Direct>
int paint_pseudo_span(fill_scan_state* ll, const active_line* flp, const active_line* alp,
                      fixed y, fixed y1) {
    const fill_setup* fo = ll->fo;
    const fixed ybot = std::max(y, fo->pbox->p.y), ytop = std::min(y1, fo->pbox->q.y);
    if (ybot >= ytop) return 0;
    if (al_vertical(flp) && al_vertical(alp)) {
        int xl = fill_pixround(flp->start.x);
        const int xr = fill_pixround(alp->start.x);
        int w = xr - xl;
        if (w == 0) {
            // A stem between two pixel centres keeps the column holding more of it.
            const std::int64_t b = std::int64_t{xl} * 256;
            if (!(b - flp->start.x < alp->start.x - b)) xl -= 1;
            w = 1;
        }
        const int iy = fill_pixround(ybot);
        return paint_rect<Direct>(fo, xl, iy, w, fill_pixround(ytop) - iy);
    }
    int flags = 4;
    if (flp->start.x == alp->start.x && flp->start.y == y && alp->start.y == y) flags |= 1;
    if (flp->end.x == alp->end.x && flp->end.y == y1 && alp->end.y == y1) flags |= 2;
    const kq_fixed_edge le = al_edge(flp, 0, 0), re = al_edge(alp, 0, 0);
    if constexpr (Direct) {
        if (fo->spans) return kx_fill_trapezoid_cf_spans(fo->spans, &le, &re, ybot, ytop, flags);
        return kx_fill_trapezoid_cf_fd(fo->dev, &le, &re, ybot, ytop, flags, fo->pdevc, fo->lop);
    }
    return kx_fill_trapezoid_cf_nd(fo->dev, &le, &re, ybot, ytop, flags, fo->pdevc, fo->lop);
}

// Sets up the line's exact x at y (within its current piece, which has
// height) and its change per pixel row.
inline void row_setup(active_line* alp, fixed y) {
    const std::int64_t dy = alp->delta.y;
    const std::int64_t num = (std::int64_t{y} - alp->start.y) * alp->delta.x;
    const std::int64_t step = std::int64_t{alp->delta.x} * 256;
    std::int64_t q, r, dq, dr;
    if (num == static_cast<std::int32_t>(num) && step == static_cast<std::int32_t>(step)) {
        // Short pieces (nearly all of a curve's): 32-bit divisions, which
        // cost far less than 64-bit ones.
        const std::int32_t n32 = static_cast<std::int32_t>(num), s32 = static_cast<std::int32_t>(step);
        const std::int32_t d32 = alp->delta.y;
        q = n32 / d32;
        r = n32 % d32;
        dq = s32 / d32;
        dr = s32 % d32;
    } else {
        q = num / dy;
        r = num % dy;
        dq = step / dy;
        dr = step % dy;
    }
    if (r < 0) {
        q -= 1;
        r += dy;
    }
    if (dr < 0) {
        dq -= 1;
        dr += dy;
    }
    alp->row_x = alp->start.x + q;
    alp->row_r = r;
    alp->row_dq = dq;
    alp->row_dr = dr;
    alp->row_ready = 1;
}

inline void row_step(active_line* alp) {
    // Without a branch: the carry is as likely as not.
    const std::int64_t dy = alp->delta.y;
    const std::int64_t r = alp->row_r + alp->row_dr;
    const std::int64_t carry = r >= dy ? 1 : 0;
    alp->row_r = r - (dy & -carry);
    alp->row_x += alp->row_dq + carry;
}

// The first pixel whose centre lies at or right of the line at the
// stepper's row.
inline int row_first_centre(const active_line* alp) {
    return static_cast<int>((alp->row_x + 127 + (alp->row_r != 0 ? 1 : 0)) >> 8);
}

// The spans of one pixel row, each run of touching spans painted as one
// rectangle, or written straight into the row's scan line when the device
// has a span writer.  The device, its procedure and the colour are held
// here, so that a call does not have to fetch them again.
template <bool Direct>
struct row_runs {
    static constexpr int none = std::numeric_limits<int>::min();   // no run yet
    const fill_setup* fo;
    kx_device* dev;
    dev_proc_fill_rectangle proc;
    kx_color_index color;
    int iy;
    const mem_row_spans spans;      // the device's span writer, if any
    std::uint8_t* line = nullptr;   // with a span writer: the row's scan line, if on the device
    int x0 = 0, x1 = none;   // [x0, x1) waits to be painted unless x1 is none

    row_runs(const fill_setup* f, int y)
        : fo(f), dev(f->dev), proc(f->rect_proc), iy(y), spans(f->spans) {
        if constexpr (Direct) {
            color = f->pdevc->colors.pure.color;
            if (spans) line = spans.line(y);
        } else {
            color = 0;
        }
    }
    int paint() const {
        if constexpr (Direct) {
            if (spans) {
                if (line) spans.span(line, x0, x1);
                return 0;
            }
            return proc(dev, x0, iy, x1 - x0, 1, color);
        }
        return paint_rect<Direct>(fo, x0, iy, x1 - x0, 1);
    }
    int add(int left, int right) {
        if (right <= left) return 0;   // no centre inside
        if (left == x1) {
            x1 = right;
            return 0;
        }
        const int code = x1 != none ? paint() : 0;
        x0 = left;
        x1 = right;
        return code;
    }
    int flush() const { return x1 != none ? paint() : 0; }
};

// Moves `alp`, ranked before its predecessor `prev` at y1, back past every
// line ranked after it.  `last`, when given, is the line moved back just
// before (no line stayed in place since): every line between it and alp
// is one it moved past, ranked after it, so a line that ranks alike with
// it goes right after it, where the walk would stop.  A run of lines on
// one course crossing another run then costs one walk, not one per line.
inline void move_back_into_order(fill_scan_state* ll, active_line* alp, active_line* prev, fixed y1,
                                 const active_line* last) {
    unlink_x_line(alp);
    if (last && rank_alike_at(last, alp, y1)) {
        prev = last->next;
    } else {
        std::uint64_t steps = 0;   // counted here: the calls in the walk would reload a field
        while (prev->prev != &ll->x_head && x_order_by_floor(prev->prev, alp, y1) > 0) {
            prev = prev->prev;
            ++steps;
        }
        ll->order_steps += steps;
    }
    // Insert before prev.
    alp->next = prev;
    alp->prev = prev->prev;
    prev->prev->next = alp;
    prev->prev = alp;
}

// Moves a line that reached the end of its piece at y1.  1 when it left the
// list (its contour turned down), 0 otherwise, or an error.
inline int advance_line_end(fill_scan_state* ll, active_line* alp) {
    alp->row_ready = 0;   // a new piece or segment follows
    if (alp->more_pieces) {
        const int code = step_al(alp, true);
        if (code < 0) return code;
        if (alp->end.y < alp->start.y) {
            // A turn inside a curve: the contour goes down from here.
            unlink_x_line(alp);
            return 1;
        }
        alp->x_bottom = alp->x_top = alp->start.x;
        return 0;
    }
    return end_x_line(alp, ll);
}

// Moves a line that stays in the x list for the next band.  1 when it left
// the list (its contour turned down), 0 otherwise, or an error.
inline int advance_line(fill_scan_state* ll, active_line* alp, fixed y1) {
    alp->x_bottom = alp->x_top;
    if (alp->end.y != y1) return 0;
    return advance_line_end(ll, alp);
}

// Advances every active line to y1, keeping the x list ordered.  *min_end
// gets the lowest end of the lines that stay, and *verticals (when given)
// how many of them are vertical.  Returns how many lines moved back past
// others (crossings since the last band), or an error.
int move_al_by_y(fill_scan_state* ll, fixed y1, fixed* min_end, int* verticals = nullptr) {
    int moved = 0, vertical = 0;
    fixed lowest_end = max_fixed;
    fixed x_max = min_fixed;
    bool first = true;
    // The line moved back last, and the line after it then: when that is
    // the next line moved, no line stayed in place in between.
    const active_line* last_moved = nullptr;
    const active_line* after_move = nullptr;
    active_line* next;
    for (active_line* alp = ll->x_head.next; alp; alp = next) {
        next = alp->next;
        const int code = advance_line(ll, alp, y1);
        if (code < 0) return code;
        if (code > 0) continue;
        if (alp->end.y < lowest_end) lowest_end = alp->end.y;
        vertical += al_vertical(alp) ? 1 : 0;
        if (first || alp->x_bottom > x_max) {
            x_max = alp->x_bottom;
            first = false;
            continue;
        }
        // Out of order: move the line back past every line ranked after it.
        active_line* prev = alp->prev;
        if (x_order_by_floor(prev, alp, y1) <= 0) {
            if (alp->x_bottom > x_max) x_max = alp->x_bottom;
            continue;
        }
        ++moved;
        move_back_into_order(ll, alp, prev, y1, alp == after_move ? last_moved : nullptr);
        last_moved = alp;
        after_move = next;
    }
    *min_end = lowest_end;
    if (verticals) *verticals = vertical;
    return moved;
}

// One band of the row-by-row scan, from y to y1, at most the next pixel-row
// centre above y, in one walk of the x list.  When Paint is set, y is a
// centre and the row is painted from the list, which is in its exact order
// there: the pixels whose centres lie inside by the fill rule, the same the
// trapezoids of the bands around y paint on that row.  Each line then moves
// to y1 (stepped by a whole row when NextRow: y1 is the next centre) and
// back into its place in the order at y1.  *min_end gets the lowest end of
// the lines that stay.  Returns how many lines moved back past others, or
// an error.
template <bool Direct, bool Paint, bool NextRow, bool EvenOdd = false>
int row_band_t(fill_scan_state* ll, fixed y, fixed y1, fixed* min_end) {
    const int rule = ll->fo->rule;
    row_runs<Direct> runs{ll->fo, y >> 8};
    int s = 0, left = 0, moved = 0;
    bool inside = false;
    std::int64_t x_max = std::numeric_limits<std::int64_t>::min();
    fixed lowest_end = max_fixed;
    // The line moved back last, and the line after it then: when that is
    // the next line moved, no line stayed in place in between.
    const active_line* last_moved = nullptr;
    const active_line* after_move = nullptr;
    active_line* next;
    for (active_line* alp = ll->x_head.next; alp; alp = next) {
        next = alp->next;
        {
            // The lines lie all over memory: fetch the next one while this
            // one is worked on (a prefetch never faults, so the end of the
            // list needs no test).
            const auto n = reinterpret_cast<std::uintptr_t>(next);
            __builtin_prefetch(reinterpret_cast<const void*>(n));
            __builtin_prefetch(reinterpret_cast<const void*>(n + 64));
        }
        if constexpr (Paint || NextRow) {
            if (!alp->row_ready) row_setup(alp, y);
        }
        if constexpr (Paint) {
            // Even-odd: every line crosses from inside to outside or back.
            bool now;
            if constexpr (EvenOdd) {
                now = !inside;
            } else {
                s += alp->direction;
                now = (s & rule) != 0;
            }
            if (now != inside) {
                inside = now;
                const int ix = row_first_centre(alp);
                if (now) {
                    left = ix;
                } else {
                    const int code = runs.add(left, ix);
                    if (code < 0) return code;
                }
            }
        }
        if constexpr (NextRow)
            row_step(alp);
        else
            row_setup(alp, y1);
        const fixed x = static_cast<fixed>(alp->row_x);
        alp->x_bottom = alp->x_top = x;
        if (alp->end.y == y1) {
            const int code = advance_line_end(ll, alp);
            if (code < 0) return code;
            if (code > 0) continue;
        }
        if (alp->end.y < lowest_end) lowest_end = alp->end.y;
        if (alp->x_bottom > x_max) {
            x_max = alp->x_bottom;
            continue;
        }
        // Out of order at y1 (the first line never is): move the line back
        // past every line ranked after it.
        active_line* prev = alp->prev;
        if (x_order_by_floor(prev, alp, y1) <= 0) continue;
        ++moved;
        move_back_into_order(ll, alp, prev, y1, alp == after_move ? last_moved : nullptr);
        last_moved = alp;
        after_move = next;
    }
    *min_end = lowest_end;
    if constexpr (Paint) {
        const int code = runs.flush();
        if (code < 0) return code;
    }
    return moved;
}

template <bool Direct>
int row_band(fill_scan_state* ll, fixed y, fixed y1, bool paint, fixed* min_end) {
    const bool next_row = std::int64_t{y1} == std::int64_t{y} + 256;
    if (paint && ll->fo->rule == kx_rule_even_odd)
        return next_row ? row_band_t<Direct, true, true, true>(ll, y, y1, min_end)
                        : row_band_t<Direct, true, false, true>(ll, y, y1, min_end);
    if (paint)
        return next_row ? row_band_t<Direct, true, true>(ll, y, y1, min_end)
                        : row_band_t<Direct, true, false>(ll, y, y1, min_end);
    return next_row ? row_band_t<Direct, false, true>(ll, y, y1, min_end)
                    : row_band_t<Direct, false, false>(ll, y, y1, min_end);
}

// ---- Small fills, row by row from the start -----------------------------------------
//
// A fill only a few rows high made of many short pieces (a line of glyph
// outlines after flattening) cuts into about one band per pixel row when
// scanned by trapezoids, and every band walks all lines several times and
// divides afresh for each.  Such fills are scanned here from pixel-row
// centre to centre instead: each line keeps the exact x of its current
// piece at the centre and steps it by one row without dividing; a line
// whose piece ends before the next centre walks on through its pieces (and
// its contour) right there, and is set up again at that centre.  The list
// is kept in its exact order at each centre and the row is painted from it:
// the pixels whose centres lie inside by the fill rule, those the
// trapezoids would paint on that row.

// Fills at most this many rows high are scanned row by row from the start.
constexpr std::int64_t small_fill_rows = 160;

// The pixel-row centre at or above y.
inline std::int64_t centre_at_or_above(std::int64_t y) {
    return ((y + 127) & ~std::int64_t{255}) + 128;
}

// Moves a line on through its pieces and its contour until its current
// piece ends above t.  1 when it left the x list (its contour turned down),
// 0 when its piece now holds t, or an error.  The pieces inside a curve get
// their ends and deltas only: this scan reads nothing else of them (neither
// the floor bias nor the fast limit of al_x_at_y).
inline int advance_past(fill_scan_state* ll, active_line* alp, fixed t) {
    while (alp->end.y <= t) {
        if (alp->more_pieces) {
            const int code = alp->walk_back ? kx_flattened_iterator__prev(&alp->fi)
                                            : kx_flattened_iterator__next(&alp->fi);
            if (code < 0) return code;
            alp->more_pieces = code;
            const kq_fixed_point a = alp->walk_back ? alp->fi.point : alp->fi.prev_point;
            const kq_fixed_point b = alp->walk_back ? alp->fi.prev_point : alp->fi.point;
            alp->start = a;
            alp->end = b;
            alp->delta.x = b.x - a.x;
            alp->delta.y = b.y - a.y;
            if (b.y < a.y) {
                // A turn inside the curve: the contour goes down from here.
                unlink_x_line(alp);
                return 1;
            }
            continue;
        }
        const int code = end_x_line(alp, ll);
        if (code != 0) return code;
    }
    return 0;
}

// The line's exact x at the centre t (within its current piece) and, when
// the piece reaches past the next centre, its change per row.  A piece that
// ends by the next centre is never stepped: the next pass moves the line
// to a new piece before it would be.
// num / dy rounded down, with the remainder in [0, dy) (dy > 0).  When num
// fits 32 bits the quotient is taken in double precision, which pipelines
// better than an integer division and is exact here: a quotient of two
// 32-bit integers that is not whole lies at least 1/dy from the nearest
// whole number, farther than its rounding error |num / dy| 2^-53, so the
// truncated double is the truncated quotient.
inline void floor_div_rem(std::int64_t num, std::int32_t dy, std::int64_t* q, std::int64_t* r) {
    if (num == static_cast<std::int32_t>(num)) {
        *q = static_cast<std::int64_t>(static_cast<double>(num) / dy);
        *r = num - *q * dy;
    } else {
        *q = num / dy;
        *r = num % dy;
    }
    if (*r < 0) {
        *q -= 1;
        *r += dy;
    }
}

inline void small_row_setup(active_line* alp, fixed t) {
    std::int64_t q, r;
    floor_div_rem((std::int64_t{t} - alp->start.y) * alp->delta.x, alp->delta.y, &q, &r);
    alp->row_x = alp->start.x + q;
    alp->row_r = r;
    if (std::int64_t{alp->end.y} - t > 256) {
        std::int64_t dq, dr;
        floor_div_rem(std::int64_t{alp->delta.x} * 256, alp->delta.y, &dq, &dr);
        alp->row_dq = dq;
        alp->row_dr = dr;
    }
}

// Most lines a fill scanned row by row may have: they are held in an array
// on the stack, in their order at the current centre.
constexpr int small_fill_max_lines = 256;

// Whether a fill goes row by row from the start: no adjust, pure colour
// painted directly into a plain memory device (where trapezoids become the
// same rows), nothing cut off above the box (every line that starts is
// taken) or below it, a box only a few rows high and not too many lines.
bool small_fill_by_rows(const fill_scan_state* ll) {
    const fill_setup* fo = ll->fo;
    if ((fo->adjust_below | fo->adjust_above | fo->adjust_left | fo->adjust_right) != 0) return false;
    if (fo->pseudo_rasterize || fo->spot_analysis || ll->windings) return false;
    if (!fo->paint_direct || !fo->rows_for_traps || !fo->spans) return false;
    if (ll->y_break != max_fixed) return false;
    const std::int64_t y0 = fo->pbox->p.y, y1 = fo->pbox->q.y;
    // Far from the ends of the range, so that a centre one row beyond still fits.
    if (y0 < std::int64_t{min_fixed} / 2 || y1 > std::int64_t{max_fixed} / 2) return false;
    if (y1 - y0 > small_fill_rows * 256) return false;
    // Nothing cut off below either: a line that starts far below the box
    // (the path runs off the device) would be walked there row by row.
    if (ll->y_list && ll->y_list->start.y < y0) return false;
    int n = 0;
    for (const active_line* alp = ll->y_list; alp; alp = alp->next)
        if (++n > small_fill_max_lines) return false;
    return true;
}

// The order of two lines at the centre t, where both steppers stand: by
// the floors of their exact x, and exactly when those are equal.
inline bool before_at(const active_line* a, const active_line* b, fixed t) {
    if (a->row_x != b->row_x) return a->row_x < b->row_x;
    return x_order_at(a, b, t) < 0;
}

// The lines of a fill scanned row by row, in their order at the current
// centre.  The lines are not linked into the x list: their links point at
// a scratch record, so that a line leaving (which unlinks itself) changes
// nothing that is read.
struct small_rows {
    active_line* lines[small_fill_max_lines];
    int count = 0;
    active_line scratch{};

    void detach(active_line* alp) {
        alp->prev = &scratch;
        alp->next = nullptr;
    }
};

// Whether b, at or right of a at the centre where both steppers stand,
// lies less than one fixed unit right of it.
inline bool closer_than_a_unit(const active_line* a, const active_line* b) {
    const std::int64_t d = b->row_x - a->row_x;
    if (d <= 0) return true;
    if (d > 1) return false;
    // 1 + rb / dyb - ra / dya < 1.
    return b->row_r * std::int64_t{a->delta.y} < a->row_r * std::int64_t{b->delta.y};
}

// Returned by a pass (and the scan) when a pixel centre of a painted row
// lies between two lines less than a fixed unit apart.  The band scan
// joins the spans on both sides of such lines when their x agree to the
// unit at both ends of a band, painting that pixel; which it does depends
// on where its bands end, so such a fill is painted again by the band
// scan (which paints every pixel the rows painted, and maybe that one).
constexpr int small_rows_unsure = 1;

// Paints row c (when paint is set) from the lines, which are in their exact
// order at c with every stepper there, then moves every line to the next
// centre t and back into order there.
template <bool EvenOdd, bool Paint>
int small_rows_pass(fill_scan_state* ll, small_rows& rows, fixed c, fixed t) {
    const int rule = ll->fo->rule;
    row_runs<true> runs{ll->fo, c >> 8};
    int s = 0, left = 0;
    int row_left = std::numeric_limits<int>::max(), row_right = 0;   // what the row paints
    bool inside = false;
    active_line** const a = rows.lines;
    const int n = rows.count;
    int kept = 0;
    const active_line* before = nullptr;   // the line before alp at c
    std::int64_t before_x = std::numeric_limits<std::int64_t>::min() / 2;   // its floor
    std::int64_t x_max = std::numeric_limits<std::int64_t>::min();   // of the lines kept
    for (int i = 0; i < n; ++i) {
        active_line* alp = a[i];
        if constexpr (Paint) {
            const int ix = row_first_centre(alp);
            if (alp->row_x - before_x <= 1 && ix > row_first_centre(before) && closer_than_a_unit(before, alp))
                return small_rows_unsure;
            before = alp;
            before_x = alp->row_x;
            bool now;
            if constexpr (EvenOdd) {
                now = !inside;
            } else {
                s += alp->direction;
                now = (s & rule) != 0;
            }
            if (now != inside) {
                inside = now;
                if (now) {
                    left = ix;
                    if (row_left == std::numeric_limits<int>::max()) row_left = ix;
                } else {
                    row_right = ix;
                    const int code = runs.add(left, ix);
                    if (code < 0) return code;
                }
            }
        }
        if (alp->end.y <= t) {
            const int code = advance_past(ll, alp, t);
            if (code < 0) return code;
            if (code > 0) continue;
            small_row_setup(alp, t);
        } else {
            row_step(alp);
        }
        // Back into order among the lines kept so far (crossings since c).
        if (alp->row_x > x_max) {
            x_max = alp->row_x;
            a[kept++] = alp;
            continue;
        }
        int j = kept++;
        while (j > 0 && before_at(alp, a[j - 1], t)) {
            a[j] = a[j - 1];
            --j;
        }
        a[j] = alp;
    }
    rows.count = kept;
    if constexpr (Paint) {
        if (runs.line && row_left < row_right) {
            // The rows above are painted about where this one is: their
            // bytes are fetched while the next rows are scanned, since a
            // fill of a few rows touches each of its rows' cache lines only
            // briefly.
            const mem_row_spans& spans = runs.spans;
            int b0 = std::max(row_left, 0), b1 = std::min(row_right, spans.width);
            if (spans.depth == 1) {
                b0 >>= 3;
                b1 = (b1 + 7) >> 3;
            }
            for (int ahead = 2; ahead <= 3; ++ahead)
                if (std::uint8_t* line = spans.line((c >> 8) + ahead))
                    for (int b = b0 & ~63; b < b1; b += 64) __builtin_prefetch(line + b, 1);
        }
        return runs.flush();
    }
    return 0;
}

int scan_small_by_rows(fill_scan_state* ll) {
    const fill_setup* fo = ll->fo;
    ll->x_head.next = nullptr;
    ll->x_head.x_bottom = min_fixed;
    ll->h_list0 = ll->h_list1 = nullptr;
    if (!ll->y_list) return 0;
    small_rows rows;
    const bool even_odd = fo->rule == kx_rule_even_odd;
    const std::int64_t paint_lo = fo->pbox->p.y, paint_hi = fo->pbox->q.y;
    std::int64_t t = centre_at_or_above(ll->y_list->start.y);
    for (;;) {
        if (rows.count) {
            const std::int64_t c = t - 256;
            const fixed fc = static_cast<fixed>(c), ft = static_cast<fixed>(t);
            int code;
            if (c >= paint_lo && c < paint_hi)
                code = even_odd ? small_rows_pass<true, true>(ll, rows, fc, ft)
                                : small_rows_pass<false, true>(ll, rows, fc, ft);
            else
                code = small_rows_pass<false, false>(ll, rows, fc, ft);
            if (code != 0) return code;
        }
        // The lines that start up to t, each walked to its piece holding t
        // and put in its place in the order there.
        active_line* yll;
        while ((yll = ll->y_list) != nullptr && yll->start.y <= t) {
            ll->y_list = yll->next;
            if (ll->y_list) ll->y_list->prev = nullptr;
            if (ll->y_line == yll) ll->y_line = ll->y_list;
            if (yll->direction == al_dir_horizontal) {
                const int x0 = fill_pixround(std::min(yll->start.x, yll->end.x));
                const int x1 = fill_pixround(std::max(yll->start.x, yll->end.x));
                const int code = paint_rect<true>(fo, x0, fill_pixround(yll->start.y), x1 - x0, 1);
                if (code < 0) return code;
                continue;
            }
            rows.detach(yll);
            const int code = advance_past(ll, yll, static_cast<fixed>(t));
            if (code < 0) return code;
            if (code > 0) continue;
            small_row_setup(yll, static_cast<fixed>(t));
            {
                // The first two rows a new line paints come before the
                // passes fetch rows ahead: fetch its bytes there now.
                const mem_row_spans& spans = fo->spans;
                const int ix = row_first_centre(yll), row = static_cast<int>(t >> 8);
                if (ix >= 0 && ix < spans.width) {
                    const int b = spans.depth == 1 ? ix >> 3 : ix;
                    if (std::uint8_t* line = spans.line(row)) __builtin_prefetch(line + b, 1);
                    if (std::uint8_t* line = spans.line(row + 1)) __builtin_prefetch(line + b, 1);
                }
            }
            int j = rows.count++;
            while (j > 0 && before_at(yll, rows.lines[j - 1], static_cast<fixed>(t))) {
                rows.lines[j] = rows.lines[j - 1];
                --j;
            }
            rows.lines[j] = yll;
        }
        if (!rows.count) {
            if (!ll->y_list) return 0;
            t = centre_at_or_above(ll->y_list->start.y);
            continue;
        }
        t += 256;
    }
}

int spot_into_trapezoids_direct(fill_scan_state* ll, fixed band_mask);

// A small fill row by row; painted again by the band scan, from the
// path's contours walked anew, when the rows cannot tell what it would
// paint (see small_rows_unsure).
int scan_small_by_rows_or_bands(fill_scan_state* ll, fixed band_mask) {
    const int code = scan_small_by_rows(ll);
    if (code != small_rows_unsure) return code;
    const int rescan = rescan_y_list(ll);
    if (rescan < 0) return rescan;
    return spot_into_trapezoids_direct(ll, band_mask);
}

// Neighbouring vertical lines at one x: the downward one first.
void swap_vertical_pairs(fill_scan_state* ll) {
    for (active_line* alp = ll->x_head.next; alp && alp->next; alp = alp->next) {
        active_line* n = alp->next;
        if (al_vertical(alp) && al_vertical(n) && alp->start.x == n->start.x &&
            n->direction < alp->direction) {
            // Swap alp and n in the list.
            active_line* p = alp->prev;
            active_line* nn = n->next;
            p->next = n;
            n->prev = p;
            n->next = alp;
            alp->prev = n;
            alp->next = nn;
            if (nn) nn->prev = alp;
            alp = n;
        }
    }
}

// Rows without a crossing after which the row-by-row scan goes back to
// trapezoids.
constexpr int rows_before_trapezoids = 32;

template <bool Adjust, bool Direct, bool Pseudo, bool Spotan = false>
int spot_into_trapezoids_t(fill_scan_state* ll, fixed band_mask) {
    const fill_setup* fo = ll->fo;
    const int rule = fo->rule;
    int code = 0;
    if (!ll->y_list) return 0;
    fixed y = ll->y_list->start.y;
    ll->x_head.next = nullptr;
    ll->x_head.x_bottom = min_fixed;
    ll->h_list0 = ll->h_list1 = nullptr;
    // Row by row: set where crossings come closer than the pixel rows, so
    // that bands cut at each crossing would be thinner than a row.
    bool by_rows = false;
    int quiet_rows = 0;
    // The lowest end of the active lines, when the walk that moved them
    // last (and the lines taken since) found it.
    fixed min_end = max_fixed;
    bool min_end_known = false;
    x_insert_hint hint;   // where the lines taken at each y went
    if constexpr (Pseudo) {
        ll->margin_set0.y = static_cast<fixed>(fill_pixround_fixed(y) - 128);
        ll->margin_set1.y = static_cast<fixed>(fill_pixround_fixed(y) - 384);
    }
    for (;;) {
        // Take the lines that start at y.
        active_line* yll;
        hint.next_row();
        while ((yll = ll->y_list) != nullptr && yll->start.y == y) {
            ll->y_list = yll->next;
            if (ll->y_list) ll->y_list->prev = nullptr;
            if (ll->y_line == yll) ll->y_line = ll->y_list;
            if (yll->direction == al_dir_horizontal) {
                if constexpr (Pseudo) {
                    yll->next = ll->h_list0;
                    ll->h_list0 = yll;
                } else if constexpr (Spotan) {
                    // The analyzer takes trapezoids only.
                } else {
                    const fixed xa = std::min(yll->start.x, yll->end.x);
                    const fixed xb = std::max(yll->start.x, yll->end.x);
                    const int x0 = fill_pixround(std::int64_t{xa} - fo->adjust_left);
                    const int x1 = fill_pixround(std::int64_t{xb} + fo->adjust_right);
                    code = paint_rect<Direct>(fo, x0, fill_pixround(std::int64_t{y} - fo->adjust_below),
                                              x1 - x0, 1);
                    if (code < 0) return code;
                }
            } else {
                insert_x_new(yll, ll, &hint, true);
                if (yll->end.y < min_end) min_end = yll->end.y;
            }
        }
        if (!ll->x_head.next) {
            if (!ll->y_list) break;
            y = ll->y_list->start.y;
            ll->h_list1 = ll->h_list0;
            ll->h_list0 = nullptr;
            continue;
        }
        // The top of the band.
        fixed y1 = ll->y_list ? ll->y_list->start.y : ll->y_break;
        if ((y | ~band_mask) < y1) y1 = (y | ~band_mask) + 1;
        if (min_end_known) {
            if (min_end < y1) y1 = min_end;
        } else {
            for (active_line* alp = ll->x_head.next; alp; alp = alp->next)
                if (alp->end.y < y1) y1 = alp->end.y;
        }
        min_end_known = false;
        if (y1 == y) {
            // Lines of no height at y: step past them without painting.
            bool any = false;
            for (active_line* alp = ll->x_head.next; alp; alp = alp->next) {
                if (alp->start.y == y && alp->end.y == y) {
                    any = true;
                    if constexpr (Pseudo) {
                        code = add_y_line_aux(alp->pseg, alp->pseg, &alp->start, &alp->end,
                                              al_dir_horizontal, ll);
                        if (code < 0) return code;
                    }
                }
            }
            if (any) {
                int verticals = 0;
                const int moved = move_al_by_y(ll, y1, &min_end, Pseudo ? &verticals : nullptr);
                if (moved < 0) return moved;
                min_end_known = true;
                // A pair to swap needs two vertical lines.
                if constexpr (Pseudo)
                    if (verticals >= 2) swap_vertical_pairs(ll);
                continue;
            }
        }
        if (y >= fo->y_max) break;
        if constexpr (!Adjust && !Pseudo && !Spotan) {
            if (by_rows) {
                // Bands from one row centre to the next (or to the next
                // event): the list is sorted at each centre, the row is
                // painted from it, and the crossings between two centres
                // are left to the sort.  After rows_before_trapezoids rows
                // without a crossing the scan goes back to trapezoids,
                // which can span many rows.
                const std::int64_t centre = ((std::int64_t{y} + 127) >> 8) * 256 + 128;
                const bool on_centre = centre == y;
                if (on_centre) {
                    if (centre + 256 < y1) y1 = static_cast<fixed>(centre + 256);
                } else if (centre < y1) {
                    y1 = static_cast<fixed>(centre);
                }
                const bool paint =
                    on_centre && y1 > y && y >= fo->pbox->p.y && y < fo->pbox->q.y;
                const int moved = row_band<Direct>(ll, y, y1, paint, &min_end);
                if (moved < 0) return moved;
                min_end_known = true;
                if (on_centre) {
                    quiet_rows = moved == 0 ? quiet_rows + 1 : 0;
                    if (quiet_rows >= rows_before_trapezoids) {
                        // The steppers are not kept up by trapezoids.
                        for (active_line* alp = ll->x_head.next; alp; alp = alp->next) alp->row_ready = 0;
                        by_rows = false;
                        quiet_rows = 0;
                    }
                }
                ll->h_list1 = ll->h_list0;
                ll->h_list0 = nullptr;
                y = y1;
                continue;
            }
        }
        bool covers = fill_pixround_fixed(std::int64_t{y} - fo->adjust_below) <
                      fill_pixround_fixed(std::int64_t{y1} + fo->adjust_above);
        if (y1 != y) {
            const fixed y1_events = y1;
            intersect_al(ll, y, &y1, covers ? 1 : -1, fo->spot_analysis != 0);
            if constexpr (!Adjust && !Pseudo) {
                // Without adjust only pixel centres are painted.  When the
                // band cut at a crossing holds none, the lines go straight
                // to the next centre (or event) and are sorted there: every
                // crossing in between changes no pixel, and a band per
                // crossing would walk all lines each time.
                if (covers && y1 < y1_events) {
                    const std::int64_t centre = ((std::int64_t{y} + 127) >> 8) * 256 + 128;
                    if (centre >= y1) {
                        if constexpr (!Spotan) by_rows = true;
                        y1 = static_cast<fixed>(std::min<std::int64_t>(centre, y1_events));
                        for (active_line* alp = ll->x_head.next; alp; alp = alp->next)
                            alp->x_top = al_x_at_y(alp, y1);
                    }
                }
            }
            covers = fill_pixround_fixed(std::int64_t{y} - fo->adjust_below) <
                     fill_pixround_fixed(std::int64_t{y1} + fo->adjust_above);
        }
        if constexpr (Pseudo) {
            code = start_margin_set(fo->dev, ll, y1);
            if (code < 0) return code;
        }
        // Walk the x list with the winding sum; paint what is inside.
        {
            int s = 0;
            active_line* flp = nullptr;
            active_line* plp = nullptr;   // right line of the previous span
            bool any_span = false;
            for (active_line* alp = ll->x_head.next; alp; alp = alp->next) {
                const bool was_inside = (s & rule) != 0;
                s += alp->direction;
                if (!was_inside) {
                    if (s & rule) flp = alp;
                    continue;
                }
                if (s & rule) continue;
                active_line* n = alp->next;
                if (n && n->x_bottom == alp->x_bottom && n->x_top == alp->x_top) {
                    // Coincident edges do not split the span.
                    alp = n;
                    s += alp->direction;
                    continue;
                }
                any_span = true;
                if constexpr (Pseudo) {
                    if (covers) {
                        code = paint_pseudo_span<Direct>(ll, flp, alp, y, y1);
                        if (code < 0) return code;
                    }
                    code = margin_span(ll, flp, alp, y, y1, covers);
                    if (code < 0) return code;
                    if (ll->h_list0 || ll->h_list1) {
                        code = process_h_lists(ll, plp, flp, alp, y, y1);
                        if (code < 0) return code;
                    }
                    plp = alp;
                } else if constexpr (Spotan) {
                    code = kx_san_trap_store(static_cast<kx_device_spot_analyzer*>(fo->dev), y, y1,
                                             flp->x_bottom, alp->x_bottom, flp->x_top, alp->x_top, flp->pseg,
                                             alp->pseg, flp->direction, alp->direction);
                    if (code < 0) return code;
                } else {
                    if (!covers) continue;
                    if constexpr (Adjust)
                        code = paint_adjusted_span<Direct>(ll, flp, alp, y, y1);
                    else
                        code = paint_plain_span<Direct>(ll, flp, alp, y, y1);
                    if (code < 0) return code;
                }
            }
            if constexpr (Pseudo) {
                if (any_span && (ll->h_list0 || ll->h_list1)) {
                    code = process_h_lists(ll, plp, nullptr, nullptr, y, y1);
                    if (code < 0) return code;
                }
            }
            (void)any_span;
        }
        int verticals = 0;
        const int moved = move_al_by_y(ll, y1, &min_end, Pseudo ? &verticals : nullptr);
        if (moved < 0) return moved;
        min_end_known = true;
        if constexpr (Pseudo)
            if (verticals >= 2) swap_vertical_pairs(ll);
        ll->h_list1 = ll->h_list0;
        ll->h_list0 = nullptr;
        y = y1;
    }
    if constexpr (Pseudo) {
        code = process_h_lists(ll, nullptr, nullptr, nullptr, y, y + 1);
        if (code < 0) return code;
        code = close_margins(fo->dev, ll, &ll->margin_set1);
        if (code < 0) return code;
        code = close_margins(fo->dev, ll, &ll->margin_set0);
    }
    return code;
}

int spot_into_trapezoids_direct(fill_scan_state* ll, fixed band_mask) {
    return spot_into_trapezoids_t<false, true, false>(ll, band_mask);
}

}  // namespace

void intersect_al(fill_scan_state* ll, fixed y, fixed* y_top, int draw, bool all_bands) {
    fixed A = *y_top;
    if (A == y) return;
    active_line* first = ll->x_head.next;
    if (draw < 0 && !ll->fo->pseudo_rasterize && !all_bands) {
        for (active_line* alp = first; alp; alp = alp->next) alp->x_top = al_x_at_y(alp, A);
        return;
    }
    // The lines are in their exact order at y, so the first crossing above
    // y is between neighbours: the band ends at the first fixed y at or
    // above the lowest such crossing, where the list is sorted again.
    // x_top holds the floor of each line's exact x at the top: different
    // floors order two lines at once, equal ones are decided exactly.
    const fixed top = A;
    for (active_line* alp = first; alp; alp = alp->next) {
        // The line before alp has its x_top already.
        alp->x_top = al_x_at_y(alp, top);
        active_line* r = alp->prev;
        if (r == &ll->x_head || r->x_top < alp->x_top) continue;
        if (r->x_top == alp->x_top && x_order_at(r, alp, top) <= 0) continue;   // still in order
        std::int64_t J = crossing_ceiling(alp, r);
        if (J <= y) J = std::int64_t{y} + 1;
        if (J < A) A = static_cast<fixed>(J);
    }
    if (A != top)
        for (active_line* alp = first; alp; alp = alp->next) alp->x_top = al_x_at_y(alp, A);
    *y_top = A;
}

int spot_into_trapezoids(fill_scan_state* ll, fixed band_mask) {
    const fill_setup* fo = ll->fo;
    const bool adjust =
        (fo->adjust_below | fo->adjust_above | fo->adjust_left | fo->adjust_right) != 0;
    if (fo->spot_analysis) return spot_into_trapezoids_t<false, false, false, true>(ll, band_mask);
    if (fo->pseudo_rasterize)
        return fo->paint_direct ? spot_into_trapezoids_t<false, true, true>(ll, band_mask)
                                : spot_into_trapezoids_t<false, false, true>(ll, band_mask);
    if (adjust)
        return fo->paint_direct ? spot_into_trapezoids_t<true, true, false>(ll, band_mask)
                                : spot_into_trapezoids_t<true, false, false>(ll, band_mask);
    if (small_fill_by_rows(ll)) return scan_small_by_rows_or_bands(ll, band_mask);
    return fo->paint_direct ? spot_into_trapezoids_t<false, true, false>(ll, band_mask)
                            : spot_into_trapezoids_t<false, false, false>(ll, band_mask);
}

}  // namespace corvane
