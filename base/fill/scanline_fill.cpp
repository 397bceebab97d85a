// Scan-line filling: the fill decided one pixel row at a time.
//
// Used where trapezoids will not do (curves flattened finer than a pixel,
// raster operations that must not touch a pixel twice together with fill
// adjust).  For each row the columns to paint are gathered in a range list:
// the spans inside the path on the row's sample line, the x extents the
// lines sweep inside the row's window, and the horizontal edges met in it.
// When the scan leaves the row the merged ranges are painted as one-row
// rectangles, so every pixel is painted once at most.
#include <algorithm>

#include "base/color/dc_pure.h"
#include "base/core/errors.h"
#include "base/fill/fill_scan.h"
#include "base/fill/range_list.h"

namespace corvane {

namespace {

constexpr int local_ranges = 20;

// The range a span or a swept extent from xl to xr adds: a pixel whose
// centre lies exactly on either edge is included.
int add_span(range_list* rl, const fill_setup* fo, std::int64_t xl, std::int64_t xr) {
    return range_list_add(rl, fill_pixround(xl - fo->adjust_left),
                          static_cast<int>((xr + fo->adjust_right + 128) >> 8));
}

// The row being decided: its ranges and the y window that counts for it.
struct row_window {
    range_list* rl;
    std::int64_t y0, y1;   // inclusive
};

// A point where a line leaves the x list (the top of its contour) counts
// for the row when it lies in the row's window.
int add_top_point(const fill_setup* fo, const row_window* w, kq_fixed_point pt) {
    if (pt.y < w->y0 || pt.y > w->y1) return 0;
    return add_span(w->rl, fo, pt.x, pt.x);
}

// Steps a line past pieces that end at or below y.  1 when it left the x
// list, 0 when it stays, or an error.
int step_past(fill_scan_state* ll, active_line* alp, fixed y, const row_window* w) {
    while (alp->end.y <= y) {
        if (alp->more_pieces) {
            const int code = step_al(alp, true);
            if (code < 0) return code;
            if (alp->end.y < alp->start.y) {
                // A turn inside a curve: the contour goes down from here.
                unlink_x_line(alp);
                const int c2 = add_top_point(ll->fo, w, alp->start);
                return c2 < 0 ? c2 : 1;
            }
            continue;
        }
        const kq_fixed_point top = alp->end;
        const int code = end_x_line(alp, ll);
        if (code < 0) return code;
        if (code > 0) {
            const int c2 = add_top_point(ll->fo, w, top);
            return c2 < 0 ? c2 : 1;
        }
    }
    return 0;
}

// Moves every active line to y: x_bottom becomes its x there, and the list
// is put back in x order.
int move_lines_to(fill_scan_state* ll, fixed y, const row_window* w) {
    fixed x_max = min_fixed;
    bool first = true;
    // The line moved back last, and the line after it then: when that is
    // the next line moved, no line stayed in place in between.
    active_line* last_moved = nullptr;
    const active_line* after_move = nullptr;
    active_line* next;
    for (active_line* alp = ll->x_head.next; alp; alp = next) {
        next = alp->next;
        const int code = step_past(ll, alp, y, w);
        if (code < 0) return code;
        if (code > 0) continue;
        alp->x_bottom = y <= alp->start.y ? alp->start.x : al_x_at_y(alp, y);
        if (first || alp->x_bottom >= x_max) {
            x_max = alp->x_bottom;
            first = false;
            continue;
        }
        // Out of order: back to just after the nearest line at or left of it.
        // Every line between the line moved just before and this one is one
        // it moved past, right of it: when the two are at one x, this one
        // goes right after it (a run of lines at one x crossing another
        // costs one walk, not one per line).
        active_line* prev = alp->prev;
        unlink_x_line(alp);
        if (alp == after_move && last_moved->x_bottom == alp->x_bottom) {
            prev = last_moved;
        } else {
            while (prev != &ll->x_head && prev->x_bottom > alp->x_bottom) {
                prev = prev->prev;
                ++ll->order_steps;
            }
        }
        last_moved = alp;
        after_move = next;
        alp->prev = prev;
        alp->next = prev->next;
        if (prev->next) prev->next->prev = alp;
        prev->next = alp;
    }
    return 0;
}

// Takes the pending lines that start at y.
void take_pending(fill_scan_state* ll, fixed y, x_insert_hint* hint) {
    active_line* yll;
    hint->next_row();
    while ((yll = ll->y_list) != nullptr && yll->start.y == y) {
        ll->y_list = yll->next;
        if (ll->y_list) ll->y_list->prev = nullptr;
        if (ll->y_line == yll) ll->y_line = ll->y_list;
        if (yll->direction == al_dir_horizontal) {
            yll->next = ll->h_list0;
            ll->h_list0 = yll;
        } else {
            insert_x_new(yll, ll, hint);
        }
    }
}

int paint_row(const fill_setup* fo, range_list* rl, int iy) {
    for (coord_range_t* r = rl->first.next; r != &rl->last; r = r->next) {
        const int w = r->high - r->low;
        const int code =
            fo->paint_direct
                ? fo->rect_proc(fo->dev, r->low, iy, w, 1, fo->pdevc->colors.pure.color)
                : fo->pdevc->type->fill_rectangle(fo->pdevc, r->low, iy, w, 1, fo->dev, fo->lop,
                                                  nullptr);
        if (code < 0) return code;
    }
    range_list_reset(rl);
    return 0;
}

}  // namespace

// The x extents that the lines starting at or above y_min sweep up to
// y_top, added to the row's ranges.  A line whose segment ends inside the
// window goes on along its contour (every piece and segment up to y_top is
// swept here): the scan's next y need not stop where a line passes from one
// segment to the next, as it does not for a curve walked backward.
int merge_ranges(range_list* rl, fill_scan_state* ll, fixed y_min, fixed y_top) {
    const fill_setup* fo = ll->fo;
    rl->current = rl->first.next;
    active_line* next;
    for (active_line* alp = ll->x_head.next; alp; alp = next) {
        next = alp->next;
        if (alp->start.y < y_min) continue;   // counted already in this row
        fixed xmin = alp->x_bottom, xmax = alp->x_bottom;
        int code;
        for (;;) {
            // A horizontal line has no x at another height (its end is
            // its extent): met when the fill is cut to a one-row band.
            const fixed x = y_top >= alp->end.y || alp->delta.y == 0 ? alp->end.x : al_x_at_y(alp, y_top);
            xmin = std::min(xmin, x);
            xmax = std::max(xmax, x);
            if (y_top < alp->end.y) break;
            if (alp->more_pieces) {
                if ((code = step_al(alp, true)) < 0) return code;
                if (alp->end.y < alp->start.y) {
                    // A turn inside a curve: the contour goes down from here.
                    unlink_x_line(alp);
                    break;
                }
                continue;
            }
            // The segment ends inside the window: on to the next one.
            if ((code = end_x_line(alp, ll)) < 0) return code;
            if (code > 0) break;   // the contour turns down: the line is gone
        }
        if ((code = add_span(rl, fo, xmin, xmax)) < 0) return code;
    }
    return 0;
}

int spot_into_scan_lines(fill_scan_state* ll, fixed /*band_mask*/) {
    const fill_setup* fo = ll->fo;
    if (!ll->y_list) return 0;
    coord_range_t local[local_ranges];
    range_list rl;
    range_list_init(&rl, local, local_ranges, ll->memory);
    ll->x_head.next = nullptr;
    ll->x_head.x_bottom = min_fixed;
    ll->h_list0 = ll->h_list1 = nullptr;

    // Each row is decided inside its window: with fill adjust 0.5 the window
    // of row k runs from 256 k + 1 to 256 k + 255; without, it is the centre
    // line 256 k + 128 alone.
    const fixed frac_min = fo->adjust_above == 0 ? fixed_half : fixed_half + 1 - fo->adjust_above;
    const fixed frac_max = fixed_half + fo->adjust_below;
    fixed y = min_fixed;
    int iy = min_fixed >> fixed_shift;
    std::int64_t sample_y = min_fixed;
    std::int64_t window_end = min_fixed;
    bool new_row = false;
    x_insert_hint hint;   // where the lines taken at each y went
    int code = 0;
    // Rows above the one over the clip's top are not painted: the scan
    // steps over them to that row's sample line, stopping only where a line
    // starts or a segment ends.
    const std::int64_t first_sample =
        (std::int64_t{fo->y_min >> fixed_shift} - 1) * fixed_1 + frac_min;
    for (;;) {
        // The next y: the next sample line, line start or segment end.
        if (ll->x_head.next) {
            std::int64_t ny = std::max(sample_y + fixed_1, first_sample);
            if (ll->y_list) ny = std::min<std::int64_t>(ny, ll->y_list->start.y);
            for (active_line* alp = ll->x_head.next; alp; alp = alp->next)
                ny = std::min<std::int64_t>(ny, std::max({alp->fi.y0, alp->fi.y3, alp->end.y}));
            y = static_cast<fixed>(ny);
            take_pending(ll, y, &hint);
        } else if (ll->y_list) {
            y = ll->y_list->start.y;
            take_pending(ll, y, &hint);
        } else {
            // Nothing left: this ends the fill at the row change below.
            y = std::max(ll->y_break, fo->y_max);
        }
        // The row whose window holds y is found first, so that lines ending
        // at y leave their top points in it.  At the path's top that row is
        // still decided there (its horizontal top edges belong to it), then
        // painted.
        const bool at_end = y >= fo->y_max;
        if (y > window_end) {
            if ((code = paint_row(fo, &rl, iy)) < 0) break;
            iy = (y & fixed_fraction_bits) < frac_min ? (y >> fixed_shift) - 1 : y >> fixed_shift;
            sample_y = std::int64_t{iy} * fixed_1 + frac_min;
            window_end = std::int64_t{iy} * fixed_1 + frac_max;
            new_row = true;
        }
        const row_window w{&rl, sample_y, window_end};
        if ((code = move_lines_to(ll, y, &w)) < 0) break;
        if (y <= window_end) {
            fixed y_min = y;
            if (new_row) {
                // The spans at y, walked with the winding sum.
                int s = 0;
                fixed xl = 0;
                for (active_line* alp = ll->x_head.next; alp && code >= 0; alp = alp->next) {
                    const bool was_inside = (s & fo->rule) != 0;
                    s += alp->direction;
                    const bool inside = (s & fo->rule) != 0;
                    if (!was_inside && inside)
                        xl = alp->x_bottom;
                    else if (was_inside && !inside)
                        code = add_span(&rl, fo, xl, alp->x_bottom);
                }
                if (code < 0) break;
                y_min = min_fixed;
                new_row = false;
            }
            for (active_line* h = ll->h_list0; h && code >= 0; h = h->next) {
                const std::int64_t xa = std::min(h->start.x, h->end.x);
                const std::int64_t xb = std::max(h->start.x, h->end.x);
                code = range_list_add(&rl, static_cast<int>((xa - fo->adjust_left + 128) >> 8),
                                      static_cast<int>((xb + fo->adjust_right + 128) >> 8));
            }
            if (code < 0) break;
            if ((code = merge_ranges(&rl, ll, y_min, static_cast<fixed>(window_end))) < 0) break;
        }
        ll->h_list0 = nullptr;
        if (at_end) {
            code = paint_row(fo, &rl, iy);
            break;
        }
    }
    range_list_free(&rl);
    return code;
}

}  // namespace corvane
