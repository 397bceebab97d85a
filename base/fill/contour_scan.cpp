// Contour scanning: before a fill is scanned every contour of the path is
// walked once to create the pending lines: an upward and a downward line at
// every local minimum inside the scanned range, one line wherever a contour
// enters the range from below or leaves it downward, and horizontal records
// where the fill needs them.  Lines then follow their contour by themselves
// (end_x_line), so the path is not looked at again.
//
// Open subpaths are closed for the time of the fill with closing lines from
// one block of the fill's memory; unclose_path takes them out again and
// frees the block.
#include <initializer_list>

#include "base/core/errors.h"
#include "base/fill/fill_scan.h"

namespace corvane {

namespace {

// A position in the walk of a contour: a segment with its predecessor and an
// iterator over its pieces.
struct contour_cursor {
    segment* prev;
    segment* pseg;
    int y_monotonic, x_monotonic;
    int first_piece;   // only the first piece has been delivered
    int more;          // the iterator's last result
    int dir;           // direction of the current piece
    kx_flattened_iterator fi;
};

// Direction of a piece from y0 to y1; 2 when it lies outside the range.
inline int compute_dir(const fill_scan_state* ll, fixed y0, fixed y1) {
    const fill_setup* fo = ll->fo;
    if ((y0 > y1 ? y0 : y1) < fo->y_min) return 2;
    if ((y0 < y1 ? y0 : y1) > fo->y_max) return 2;
    return y0 < y1 ? 1 : y0 > y1 ? -1 : 0;
}

int init_contour_cursor(const fill_scan_state* ll, contour_cursor* q) {
    const fill_setup* fo = ll->fo;
    const kq_fixed_point p0 = q->prev->point;
    if (q->pseg->type == s_curve) {
        const curve* pc = static_cast<const curve*>(q->pseg);
        fixed ymin = p0.y, ymax = p0.y;
        for (fixed v : {pc->p1.y, pc->p2.y, pc->point.y}) {
            if (v < ymin) ymin = v;
            if (v > ymax) ymax = v;
        }
        const bool in_band = ymin <= fo->y_max && ymax >= fo->y_min;
        const bool crossing = ymin < fo->y_min && fo->y_min <= ymax;
        const bool mono_y = (p0.y <= pc->p1.y && pc->p1.y <= pc->p2.y && pc->p2.y <= pc->point.y) ||
                            (p0.y >= pc->p1.y && pc->p1.y >= pc->p2.y && pc->p2.y >= pc->point.y);
        q->y_monotonic = !in_band || (!crossing && mono_y);
        q->x_monotonic =
            (p0.x <= pc->p1.x && pc->p1.x <= pc->p2.x && pc->p2.x <= pc->point.x) ||
            (p0.x >= pc->p1.x && pc->p1.x >= pc->p2.x && pc->p2.x >= pc->point.x);
        if (!q->y_monotonic) {
            const int k = kx_curve_log2_samples(p0.x, p0.y, pc, fo->fixed_flat);
            if (!kx_flattened_iterator__init(&q->fi, p0.x, p0.y, pc, k))
                return_error(kq_error_rangecheck);
            q->first_piece = 1;
            return 0;
        }
    } else {
        q->y_monotonic = 1;
    }
    // The chord of a y-monotonic curve is enough to tell its direction.
    kx_flattened_iterator__init_line(&q->fi, p0.x, p0.y, q->pseg->point.x, q->pseg->point.y);
    q->first_piece = 1;
    return 0;
}

// One step of a cursor's iterator; the direction of the piece in q->dir.
inline int step_cursor(const fill_scan_state* ll, contour_cursor* q, bool* first) {
    const int code = kx_flattened_iterator__next(&q->fi);
    if (code < 0) return code;
    if (*first)
        *first = false;
    else
        q->first_piece = 0;
    q->more = code;
    q->dir = compute_dir(ll, q->fi.prev_point.y, q->fi.point.y);
    return code;
}

// Starts a cursor on its segment and takes its first piece (as
// init_contour_cursor and a first step_cursor do).  A line that fits one
// step is taken from its end points at once, without setting up the
// iterator.
inline int start_cursor(const fill_scan_state* ll, contour_cursor* q) {
    const kq_fixed_point p0 = q->prev->point, p1 = q->pseg->point;
    if (q->pseg->type != s_curve && !kx_check_fixed_diff_overflow(p1.x, p0.x) &&
        !kx_check_fixed_diff_overflow(p1.y, p0.y)) {
        q->y_monotonic = 1;
        q->fi.prev_point = p0;
        q->fi.point = p1;
        q->fi.steps_left = 0;
        q->fi.k = 0;
        q->first_piece = 1;
        q->more = 0;
        q->dir = compute_dir(ll, p0.y, p1.y);
        return 0;
    }
    const int code = init_contour_cursor(ll, q);
    if (code < 0) return code;
    bool first = true;
    return step_cursor(ll, q, &first);
}

inline void update_y_break(fill_scan_state* ll, fixed y0, fixed y1) {
    const fixed y_max = ll->fo->y_max;
    if (y0 > y_max && y0 < ll->y_break) ll->y_break = y0;
    if (y1 > y_max && y1 < ll->y_break) ll->y_break = y1;
}

// A line from a part of a curve the cursor walks (its iterator copied in
// its current position).
int add_curve_part(fill_scan_state* ll, const contour_cursor* c, int dir, int more,
                   active_line** out = nullptr) {
    active_line* alp = make_al(ll);
    if (!alp) return_error(kq_error_vmerror);
    alp->pseg = dir == al_dir_up ? c->pseg : c->prev;
    alp->direction = dir;
    alp->fi = c->fi;
    alp->more_pieces = more;
    // A downward part is walked back from where the cursor stands.
    alp->walk_back = dir == al_dir_down && alp->fi.is_curve;
    if (dir == al_dir_down && more) kx_flattened_iterator__switch_to_backscan(&alp->fi, true);
    const int code = step_al(alp, false);
    if (code < 0) return code;
    alp->y_monotonic = 0;
    alp->x_monotonic = c->x_monotonic;
    if (out) {
        *out = alp;   // the caller inserts it
        return 0;
    }
    insert_y_line(ll, alp);
    return 0;
}

// A line from the cursor's segment, or from the part of its curve it holds.
int add_cursor_line(fill_scan_state* ll, const contour_cursor* c, int dir, int more) {
    if (c->y_monotonic)
        return add_y_line_aux(c->prev, c->pseg, &c->pseg->point, &c->prev->point, dir, ll);
    return add_curve_part(ll, c, dir, more);
}

// The rest of the pieces of a curve whose walk found a turn inside it.
int scan_curve_rest(fill_scan_state* ll, contour_cursor* p) {
    const fill_setup* fo = ll->fo;
    bool first = false;
    while (p->more) {
        int code = step_cursor(ll, p, &first);
        if (code < 0) return code;
        const int d = p->dir;
        const kq_fixed_point a = p->fi.prev_point, b = p->fi.point;
        update_y_break(ll, a.y, b.y);
        if (d == 1 && ll->main_dir == -1 && a.y >= fo->y_min) {
            // A minimum inside the curve: the piece before it goes down.
            active_line* alp = nullptr;
            code = add_curve_part(ll, p, al_dir_down, 1, &alp);
            if (code < 0) return code;
            do {
                code = step_al(alp, true);
                if (code < 0) return code;
            } while (alp->more_pieces && compute_dir(ll, alp->start.y, alp->end.y) == 2);
            insert_y_line(ll, alp);
            code = add_curve_part(ll, p, al_dir_up, p->more);
            if (code < 0) return code;
            ll->main_dir = 1;
            continue;
        }
        if (a.y < fo->y_min && fo->y_min <= b.y) {
            code = add_curve_part(ll, p, al_dir_up, p->more);
            if (code < 0) return code;
        } else if (b.y < fo->y_min && fo->y_min <= a.y) {
            code = add_curve_part(ll, p, al_dir_down, 1);
            if (code < 0) return code;
        }
        if (d == 1 || d == -1) ll->main_dir = d;
    }
    return 0;
}

int scan_contour(fill_scan_state* ll, subpath* start) {
    const fill_setup* fo = ll->fo;
    const bool pseudo = fo->pseudo_rasterize != 0;
    segment* plast = start->last_segment;   // the closing line
    if (pseudo && plast->prev != start && plast->prev->point.x == plast->point.x &&
        plast->prev->point.y == plast->point.y)
        plast = plast->prev;

    // Backward search for the direction the contour arrives at its start in.
    contour_cursor q{}, saved_q{};
    bool saved = false;
    bool only_horizontal = false;
    q.prev = plast->prev;
    q.pseg = plast;
    ll->main_dir = 0;
    for (;;) {
        int code = start_cursor(ll, &q);
        if (code < 0) return code;
        bool first = false;
        while (code > 0) {
            if (q.dir == 1 || q.dir == -1) ll->main_dir = q.dir;
            code = step_cursor(ll, &q, &first);
            if (code < 0) return code;
        }
        if (q.dir == 1 || q.dir == -1) {
            ll->main_dir = q.dir;
            break;
        }
        if (ll->main_dir != 0) break;
        if (!saved && q.dir == 0) {
            saved_q = q;
            saved = true;
        }
        if (q.prev == start) {
            only_horizontal = true;
            break;
        }
        q.pseg = q.prev;
        q.prev = q.prev->prev;
    }
    if (saved) q = saved_q;

    if (plast == start) return 0;
    contour_cursor p{};
    p.x_monotonic = 0;
    for (segment* seg = start->next;; seg = seg->next) {
        p.prev = seg->prev;
        p.pseg = seg;
        if (pseudo && !only_horizontal && seg->type != s_curve &&
            seg->point.x == seg->prev->point.x && seg->point.y == seg->prev->point.y) {
            if (seg == plast) break;
            continue;
        }
        int code = start_cursor(ll, &p);
        if (code < 0) return code;
        bool first = false;
        while (p.dir == 2 && code > 0) {
            code = step_cursor(ll, &p, &first);
            if (code < 0) return code;
        }
        const kq_fixed_point a = p.fi.prev_point, b = p.fi.point;
        update_y_break(ll, a.y, b.y);
        if (p.y_monotonic && p.dir == 0) {
            const bool add = pseudo ? only_horizontal
                                    : fill_pixround(std::int64_t{b.y} - fo->adjust_below) <
                                          fill_pixround(std::int64_t{b.y} + fo->adjust_above);
            if (add) {
                code = add_y_line_aux(p.prev, p.pseg, &p.pseg->point, &p.prev->point,
                                      al_dir_horizontal, ll);
                if (code < 0) return code;
            }
        }
        if (a.y >= fo->y_min && p.dir == 1 && ll->main_dir == -1) {
            // A local minimum: the line going down, then the one going up.
            code = add_cursor_line(ll, &q, al_dir_down, 1 - q.first_piece);
            if (code < 0) return code;
            code = add_cursor_line(ll, &p, al_dir_up, p.more);
            if (code < 0) return code;
        }
        if (a.y < fo->y_min && b.y >= fo->y_min) {
            code = add_cursor_line(ll, &p, al_dir_up, p.more);
            if (code < 0) return code;
        }
        if (a.y >= fo->y_min && b.y < fo->y_min) {
            code = add_cursor_line(ll, &p, al_dir_down, 0);
            if (code < 0) return code;
        }
        if (p.dir == 1 || p.dir == -1) ll->main_dir = p.dir;
        if (!p.y_monotonic && p.more) {
            code = scan_curve_rest(ll, &p);
            if (code < 0) return code;
            p.first_piece = 0;
        }
        if (p.dir == -1 || p.dir == 0) {
            // q takes p's place; its iterator is needed only for a part of a
            // curve (a segment's line is made from the segment itself).
            q.prev = p.prev;
            q.pseg = p.pseg;
            q.y_monotonic = p.y_monotonic;
            q.first_piece = p.first_piece;
            q.more = p.more;
            q.dir = p.dir;
            if (!p.y_monotonic) q.fi = p.fi;
        }
        if (seg == plast) break;
    }
    return 0;
}

// The block of a fill's temporary closing lines: a slot holding the memory it
// came from, then one closing line for each open subpath, in the order of the
// subpaths.  A temporary close carries the note sn_fill_close, which no close
// of the path procedures has.
union close_slot {
    kq_memory_t* memory;
    line_close close;
};

inline subpath* next_subpath(const subpath* sp) {
    return static_cast<subpath*>(sp->last_segment->next);
}
inline bool is_open(const subpath* sp) { return sp->last_segment->type != s_line_close; }
inline bool has_temporary_close(const subpath* sp) {
    const segment* last = sp->last_segment;
    return last->type == s_line_close && (last->notes & sn_fill_close) != 0;
}

// Closes every open subpath with a line from a new block; the path is left
// as it was when the block cannot be had.
int close_open_subpaths(path* ppath, fill_scan_state* ll) {
    std::uint32_t open = 0;
    for (const subpath* sp = kx_path_first_subpath(ppath); sp; sp = next_subpath(sp))
        if (is_open(sp)) ++open;
    if (open == 0) return 0;
    auto* slots = static_cast<close_slot*>(
        kq_alloc_byte_array(ll->memory, open + 1, sizeof(close_slot), "add_y_list"));
    if (!slots) return_error(kq_error_vmerror);
    slots[0].memory = ll->memory;
    close_slot* slot = slots + 1;
    for (subpath* start = kx_path_first_subpath(ppath); start; start = next_subpath(start)) {
        if (!is_open(start)) continue;
        segment* last = start->last_segment;
        line_close* lc = &(slot++)->close;
        lc->next = last->next;
        if (last->next) last->next->prev = lc;
        lc->prev = last;
        last->next = lc;
        lc->type = s_line_close;
        lc->notes = sn_fill_close;
        lc->point = start->point;
        lc->closed_subpath = start;
        start->last_segment = lc;
        ll->close_count++;
    }
    return 0;
}

}  // namespace

int add_y_list(path* ppath, fill_scan_state* ll) {
    int code = close_open_subpaths(ppath, ll);
    if (code < 0) return code;
    ll->scanned_path = ppath;
    ll->first_contour = ll->contour_count;
    for (subpath* start = kx_path_first_subpath(ppath); start; start = next_subpath(start)) {
        if ((code = scan_contour(ll, start)) < 0) return code;
        ll->contour_count++;
    }
    return 0;
}

int rescan_y_list(fill_scan_state* ll) {
    // The blocks taken so far stay chained (freed with the fill's lines).
    ll->next_active = ll->local_active;
    ll->limit = ll->local_active + max_local_active;
    ll->y_list = ll->y_line = nullptr;
    ll->y_break = max_fixed;
    ll->contour_count = ll->first_contour;
    for (subpath* start = kx_path_first_subpath(ll->scanned_path); start; start = next_subpath(start)) {
        const int code = scan_contour(ll, start);
        if (code < 0) return code;
        ll->contour_count++;
    }
    return 0;
}

void unclose_path(path* ppath, int count) {
    close_slot* slots = nullptr;
    for (subpath* start = kx_path_first_subpath(ppath); start && count > 0;
         start = next_subpath(start)) {
        if (!has_temporary_close(start)) continue;
        segment* last = start->last_segment;
        // The first one met is the block's first closing line.
        if (!slots) slots = reinterpret_cast<close_slot*>(last) - 1;
        segment* before = last->prev;
        before->next = last->next;
        if (last->next) last->next->prev = before;
        start->last_segment = before;
        --count;
    }
    if (slots) kq_free_object(slots[0].memory, slots, "add_y_list");
}

}  // namespace corvane
