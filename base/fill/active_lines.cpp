// Active lines: the edges of a fill.  A line is made at a local minimum of
// its contour (or where the contour enters the scanned range), waits in the
// y list ordered by start y, joins the x list when the scan reaches it, and
// follows its contour piece by piece and segment by segment until the
// contour turns down again.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/core/errors.h"
#include "base/fill/fill_scan.h"

namespace corvane {

const kq_struct_type_t st_active_line = kq_make_struct_type<active_line>("active_line");

int x_order(const active_line* lp1, const active_line* lp2) {
    if (lp1->x_bottom < lp2->x_bottom) return -1;
    if (lp1->x_bottom > lp2->x_bottom) return 1;
    // Same bottom: the line leaning further left comes first.
    const bool s1 = lp1->start.x < lp1->end.x;
    const bool s2 = lp2->start.x < lp2->end.x;
    if (s1 != s2) return s1 ? 1 : -1;
    const double diff = static_cast<double>(lp1->delta.x) * lp2->delta.y -
                        static_cast<double>(lp2->delta.x) * lp1->delta.y;
    return diff < 0 ? -1 : diff > 0 ? 1 : 0;
}

// x of a line at y as the fraction num / den (den > 0); a line of no height
// is taken at its start.
namespace {
inline void exact_x(const active_line* l, fixed y, __int128* num, __int128* den) {
    if (l->delta.y == 0) {
        *num = l->start.x;
        *den = 1;
        return;
    }
    *den = l->delta.y;
    *num = static_cast<__int128>(l->start.x) * l->delta.y +
           static_cast<__int128>(std::int64_t{y} - l->start.y) * l->delta.x;
}

// exact_x in 64 bits; false when a product or the sum leaves them.
inline bool exact_x64(const active_line* l, fixed y, std::int64_t* num, std::int64_t* den) {
    if (l->delta.y == 0) {
        *num = l->start.x;
        *den = 1;
        return true;
    }
    *den = l->delta.y;
    std::int64_t a, b;
    return !__builtin_mul_overflow(std::int64_t{l->start.x}, std::int64_t{l->delta.y}, &a) &&
           !__builtin_mul_overflow(std::int64_t{y} - l->start.y, std::int64_t{l->delta.x}, &b) &&
           !__builtin_add_overflow(a, b, num);
}
}  // namespace

int x_order_at(const active_line* lp1, const active_line* lp2, fixed y) {
    // The exact x compared as n1 / d1 against n2 / d2: in 64 bits when
    // everything fits there (any glyph's lines), in 128 otherwise.
    std::int64_t m1, e1, m2, e2, l64, r64;
    if (exact_x64(lp1, y, &m1, &e1) && exact_x64(lp2, y, &m2, &e2) &&
        !__builtin_mul_overflow(m1, e2, &l64) && !__builtin_mul_overflow(m2, e1, &r64)) {
        if (l64 != r64) return l64 < r64 ? -1 : 1;
    } else {
        __int128 n1, d1, n2, d2;
        exact_x(lp1, y, &n1, &d1);
        exact_x(lp2, y, &n2, &d2);
        const __int128 l = n1 * d2, r = n2 * d1;
        if (l != r) return l < r ? -1 : 1;
    }
    // Meeting at y: the one that goes further right above y comes after.
    const bool s1 = lp1->start.x < lp1->end.x;
    const bool s2 = lp2->start.x < lp2->end.x;
    if (s1 != s2) return s1 ? 1 : -1;
    const __int128 c = static_cast<__int128>(lp1->delta.x) * lp2->delta.y -
                       static_cast<__int128>(lp2->delta.x) * lp1->delta.y;
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

void insert_y_line(fill_scan_state* ll, active_line* alp) {
    active_line* yp = ll->y_line;
    active_line* nyp;
    const fixed y_start = alp->start.y;
    if (yp == nullptr) {
        alp->next = alp->prev = nullptr;
        ll->y_list = alp;
    } else if (y_start < yp->start.y) {
        // Walk back to the first line starting at or below this one.
        while ((nyp = yp->prev) != nullptr && y_start < nyp->start.y) yp = nyp;
        alp->next = yp;
        alp->prev = nyp;
        yp->prev = alp;
        if (nyp)
            nyp->next = alp;
        else
            ll->y_list = alp;
    } else {
        // Walk forward to the first line starting at or above this one.
        while ((nyp = yp->next) != nullptr && y_start > nyp->start.y) yp = nyp;
        alp->prev = yp;
        alp->next = nyp;
        yp->next = alp;
        if (nyp) nyp->prev = alp;
    }
    ll->y_line = alp;
}

void insert_x_new(active_line* alp, fill_scan_state* ll, x_insert_hint* hint, bool floors_at_y) {
    const fixed y = alp->start.y;
    alp->x_bottom = alp->x_top = alp->start.x;
    alp->row_ready = 0;
    // Exact orders, decided by the floors first where every x_bottom holds
    // the floor of its line's x at y (the scan-line filler takes new lines
    // before it moves the others' x_bottom to this y).
    auto before = [&](const active_line* l) {
        return (floors_at_y ? x_order_by_floor(l, alp, y) : x_order_at(l, alp, y)) < 0;
    };
    auto link_after = [&](active_line* prev) {
        active_line* const next = prev->next;
        alp->next = next;
        alp->prev = prev;
        if (next) next->prev = alp;
        prev->next = alp;
    };
    active_line* next;
    active_line* prev = &ll->x_head;
    std::uint64_t steps = 0;   // lines walked past, counted here and added at the end
    if (hint) {
        // A line that ranks alike with one inserted at this y goes just
        // before the latest of those, which leads their run (each new line
        // goes before the lines it ties with), once the line before that
        // one is seen to lie before it: the place every walk finds in the
        // ordered list, without walking the run.
        const std::uint64_t now = ++hint->count;
        x_insert_hint::run* lead = nullptr;
        for (int i = 0; i < hint->runs; ++i) {
            x_insert_hint::run& r = hint->run_leads[i];
            if (r.x == alp->start.x && rank_alike_at(r.lead, alp, y)) {
                lead = &r;
                break;
            }
        }
        if (lead) {
            active_line* const p = lead->lead->prev;
            ++ll->order_steps;
            *lead = {alp, alp->start.x, now};
            if (p == &ll->x_head || before(p)) {
                hint->last = alp;
                link_after(p);
                return;
            }
        } else if (hint->runs < x_insert_hint::max_runs) {
            hint->run_leads[hint->runs++] = {alp, alp->start.x, now};
        } else {
            // A new run, in the place of the one joined longest ago.
            x_insert_hint::run* oldest = &hint->run_leads[0];
            for (x_insert_hint::run& r : hint->run_leads)
                if (r.used < oldest->used) oldest = &r;
            *oldest = {alp, alp->start.x, now};
        }
    }
    // The x list is in order at this y: when the line inserted last lies
    // before this one, so does every line before it, and the walk can start
    // there (many lines starting on one row then cost one pass, not one
    // pass each).  When this line goes before the one inserted last, so it
    // does before every line after that one: the place is found walking
    // back from there (lines that start on one row in pairs out of order,
    // as the two sides of narrow bars do, then cost no more).
    if (hint && hint->last) {
        active_line* const h = hint->last;
        if (before(h)) {
            prev = h;
        } else {
            prev = h->prev;
            while (prev != &ll->x_head && !before(prev)) {
                prev = prev->prev;
                ++steps;
            }
        }
    }
    if (hint) hint->last = alp;
    while ((next = prev->next) != nullptr && before(next)) {
        prev = next;
        ++steps;
    }
    ll->order_steps += steps;
    link_after(prev);
}

active_line* make_al(fill_scan_state* ll) {
    active_line* alp = ll->next_active;
    if (alp == ll->limit) {
        // Beyond the local records, lines come from memory a block at a
        // time; the blocks are chained through their first lines.
        alp = static_cast<active_line*>(
            kq_alloc_struct_array(ll->memory, active_block_lines, &st_active_line, "active line"));
        if (!alp) return nullptr;
        alp->alloc_next = ll->active_area;
        ll->active_area = alp;
        ll->next_active = alp + 1;
        ll->limit = alp + active_block_lines;
    } else {
        ll->next_active++;
    }
    alp->contour_count = ll->contour_count;
    alp->more_pieces = 0;
    alp->walk_back = 0;
    alp->x_monotonic = alp->y_monotonic = 1;
    return alp;
}

namespace {

// Whether the four values never decrease, or never increase.
bool monotonic4(fixed a, fixed b, fixed c, fixed d) {
    return (a <= b && b <= c && c <= d) || (a >= b && b >= c && c >= d);
}

}  // namespace

int init_al(active_line* alp, segment* s0, segment* s1, const fill_scan_state* ll) {
    segment* ps = alp->direction == al_dir_up ? s1 : s0;   // the segment walked
    alp->walk_back = 0;
    if (ps->type == s_curve) {
        const curve* pc = static_cast<const curve*>(ps);
        if (alp->direction == al_dir_up) {
            const int k = kx_curve_log2_samples(s0->point.x, s0->point.y, pc, ll->fo->fixed_flat);
            if (!kx_flattened_iterator__init(&alp->fi, s0->point.x, s0->point.y, pc, k))
                return_error(kq_error_rangecheck);
            const int code = step_al(alp, true);
            if (code < 0) return code;
        } else {
            // The curve runs from s1's point down to its end: its reversal
            // gives the same points from the end back, walked forward.
            const int k = kx_curve_log2_samples(s1->point.x, s1->point.y, pc, ll->fo->fixed_flat);
            if (kx_flattened_iterator__init_points(&alp->fi, pc->point.x, pc->point.y, pc->p2.x, pc->p2.y,
                                                   pc->p1.x, pc->p1.y, s1->point.x, s1->point.y, k)) {
                const int code = step_al(alp, true);
                if (code < 0) return code;
            } else {
                // The reversal's coefficients are out of the iterator's range
                // (the curve's own may not be): walk to the end and back.
                if (!kx_flattened_iterator__init(&alp->fi, s1->point.x, s1->point.y, pc, k))
                    return_error(kq_error_rangecheck);
                int more = 0;
                for (;;) {
                    const int code = kx_flattened_iterator__next(&alp->fi);
                    if (code < 0) return code;
                    more |= code;
                    if (code == 0) break;
                }
                alp->more_pieces = more;
                alp->walk_back = 1;
                kx_flattened_iterator__switch_to_backscan(&alp->fi, more != 0);
                const int code = step_al(alp, false);
                if (code < 0) return code;
            }
        }
        if (!ll->fo->by_trapezoids) {
            const segment* from = alp->direction == al_dir_up ? s0 : s1;
            const bool yup = alp->direction == al_dir_up;
            const fixed y0 = from->point.y, y3 = pc->point.y;
            alp->y_monotonic = yup ? (y0 <= pc->p1.y && pc->p1.y <= pc->p2.y && pc->p2.y <= y3)
                                   : (y0 >= pc->p1.y && pc->p1.y >= pc->p2.y && pc->p2.y >= y3);
            alp->x_monotonic = monotonic4(from->point.x, pc->p1.x, pc->p2.x, pc->point.x);
        }
    } else if (!kx_check_fixed_diff_overflow(s0->point.x, s1->point.x) &&
               !kx_check_fixed_diff_overflow(s0->point.y, s1->point.y)) {
        // A line that is one piece: no iterator to step.  Its end points stay
        // in the iterator's record for the scan-line filler, which reads them.
        alp->fi.x0 = s0->point.x;
        alp->fi.y0 = s0->point.y;
        alp->fi.x3 = s1->point.x;
        alp->fi.y3 = s1->point.y;
        alp->fi.prev_point = s0->point;
        alp->fi.point = s1->point;
        alp->fi.steps_left = 0;
        alp->fi.k = 0;
        alp->fi.is_curve = 0;
        alp->more_pieces = 0;
        set_al_piece(alp, s0->point, s1->point);
        alp->x_monotonic = alp->y_monotonic = 1;
    } else {
        kx_flattened_iterator__init_line(&alp->fi, s0->point.x, s0->point.y, s1->point.x,
                                         s1->point.y);
        const int code = step_al(alp, true);
        if (code < 0) return code;
        alp->x_monotonic = alp->y_monotonic = 1;
    }
    alp->pseg = s1;
    return 0;
}

int add_y_line_aux(segment* prev_lp, segment* lp, const kq_fixed_point* curr,
                   const kq_fixed_point* prev, int dir, fill_scan_state* ll) {
    active_line* alp = make_al(ll);
    if (!alp) return_error(kq_error_vmerror);
    alp->direction = dir;
    int code = 0;
    switch (dir) {
    case al_dir_horizontal:
        alp->start = *prev;
        alp->end = *curr;
        alp->delta.x = curr->x - prev->x;
        alp->delta.y = 0;
        alp->floor_bias = 0;
        alp->fast_y_limit = min_fixed;
        alp->pseg = prev_lp;
        std::memset(&alp->fi, 0, sizeof alp->fi);
        break;
    case al_dir_up:
        code = init_al(alp, prev_lp, lp, ll);
        break;
    case al_dir_down:
        code = init_al(alp, lp, prev_lp, ll);
        break;
    default:
        return_error(kq_error_unregistered);
    }
    if (code < 0) return code;
    insert_y_line(ll, alp);
    return 0;
}

int end_x_line(active_line* alp, fill_scan_state* ll) {
    segment* pseg = alp->pseg;
    segment* next;
    if (alp->direction == al_dir_up) {
        next = pseg->type == s_line_close ? static_cast<line_close*>(pseg)->closed_subpath->next
                                          : pseg->next;
    } else {
        next = pseg->type == s_start ? static_cast<subpath*>(pseg)->last_segment->prev
                                     : pseg->prev;
    }
    if (alp->end.y >= alp->start.y) {
        if (alp->more_pieces) return 0;
        const int code = init_al(alp, pseg, next, ll);
        if (code < 0) return code;
        if (alp->end.y >= alp->start.y) {
            alp->x_bottom = alp->x_top = alp->start.x;
            return 0;
        }
    }
    unlink_x_line(alp);
    return 1;
}

}  // namespace corvane
