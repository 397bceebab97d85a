// Whole-path operations: translation, scaling by powers of two, reversal and
// merging of contacting contours.
#include "base/path/path_util.h"

#include <cstdint>

#include "base/core/errors.h"

namespace corvane {

namespace {

using i64 = std::int64_t;

inline fixed wadd(fixed a, fixed b) { return static_cast<fixed>(static_cast<ufixed>(a) + static_cast<ufixed>(b)); }

inline void move_point(kq_fixed_point& p, fixed dx, fixed dy) {
    p.x = wadd(p.x, dx);
    p.y = wadd(p.y, dy);
}

inline fixed scale_exp2(fixed v, int s) {
    if (s > 0) {
        const fixed lim = s >= 31 ? 0 : (max_fixed_clamped >> s);
        if (v > lim) v = lim;
        if (v < -lim) v = -lim;
        return static_cast<fixed>(static_cast<ufixed>(v) << (s >= 31 ? 31 : s));
    }
    if (s < 0) return v >> (s < -31 ? 31 : -s);
    return v;
}

inline bool ends_in_moveto(const path* p) {
    return (p->state_flags & ~psf_position_out_of_range) == psf_last_moveto;
}

}  // namespace

// ---- translation and scaling ----------------------------------------------------------

int kx_path_translate(path* ppath, fixed dx, fixed dy) {
    // The segments are changed in place: a shared list is copied first so
    // that the other paths keep theirs.
    if (ppath->segment_list) {
        int code = kx_path_unshare(ppath);
        if (code < 0) return code;
    }
    if (ppath->bbox_last_segment) {
        move_point(ppath->bbox.p, dx, dy);
        move_point(ppath->bbox.q, dx, dy);
    }
    if (ppath->state_flags & psf_position_valid) move_point(ppath->position, dx, dy);
    for (segment* s = kx_path_first_subpath(ppath); s; s = s->next) {
        move_point(s->point, dx, dy);
        if (s->type == s_curve) {
            curve* c = static_cast<curve*>(s);
            move_point(c->p1, dx, dy);
            move_point(c->p2, dx, dy);
        }
    }
    return 0;
}

int kx_point_scale_exp2(kq_fixed_point* pt, int log2_scale_x, int log2_scale_y) {
    pt->x = scale_exp2(pt->x, log2_scale_x);
    pt->y = scale_exp2(pt->y, log2_scale_y);
    return 0;
}

int kx_rect_scale_exp2(kq_fixed_rect* pr, int log2_scale_x, int log2_scale_y) {
    kx_point_scale_exp2(&pr->p, log2_scale_x, log2_scale_y);
    kx_point_scale_exp2(&pr->q, log2_scale_x, log2_scale_y);
    return 0;
}

int kx_path_scale_exp2_shared(path* ppath, int log2_scale_x, int log2_scale_y, bool segments_shared) {
    kx_rect_scale_exp2(&ppath->bbox, log2_scale_x, log2_scale_y);
    kx_point_scale_exp2(&ppath->position, log2_scale_x, log2_scale_y);
    if (segments_shared) return 0;
    for (segment* s = kx_path_first_subpath(ppath); s; s = s->next) {
        kx_point_scale_exp2(&s->point, log2_scale_x, log2_scale_y);
        if (s->type == s_curve) {
            curve* c = static_cast<curve*>(s);
            kx_point_scale_exp2(&c->p1, log2_scale_x, log2_scale_y);
            kx_point_scale_exp2(&c->p2, log2_scale_x, log2_scale_y);
        }
    }
    return 0;
}

// ---- reversal -----------------------------------------------------------------------------

namespace {

int add_reversed(const path* from, path* to, bool append) {
    const subpath* current = kx_path_current_subpath(from);
    if (!current) {
        // No subpaths: only a lone moveto carries over.
        return ends_in_moveto(from) ? kx_path_add_point(to, from->position.x, from->position.y) : 0;
    }
    int code;
    for (const segment* last = current->last_segment; last;) {
        const segment* start = last;
        while (start->type != s_start) start = start->prev;
        const bool closed = last->type == s_line_close;
        if (!closed) {
            code = append ? kx_path_add_line_notes(to, last->point.x, last->point.y, sn_none)
                          : kx_path_add_point(to, last->point.x, last->point.y);
            if (code < 0) return code;
        }
        // A reversed segment continues its successor when the segment that
        // followed it in `from` continued it; the first takes the bit of the
        // subpath's first drawing segment (its successor round a closed outline).
        segment_notes follow = (start != last) ? (start->next->notes & sn_not_first) : sn_none;
        segment_notes close_notes = sn_none;
        for (const segment* s = last; s != start; s = s->prev) {
            const segment* p = s->prev;
            const segment_notes notes = static_cast<segment_notes>((s->notes & ~sn_not_first) | follow);
            follow = s->notes & sn_not_first;
            switch (s->type) {
                case s_line:
                    code = kx_path_add_line_notes(to, p->point.x, p->point.y, notes);
                    break;
                case s_curve: {
                    const curve* c = static_cast<const curve*>(s);
                    code = kx_path_add_curve_notes(to, c->p2.x, c->p2.y, c->p1.x, c->p1.y, p->point.x, p->point.y,
                                                   notes);
                    break;
                }
                case s_line_close:
                    // The reversed closed outline starts at the last vertex.
                    code = kx_path_add_point(to, p->point.x, p->point.y);
                    close_notes = notes;
                    break;
                default:
                    return kq_error_Fatal;
            }
            if (code < 0) return code;
        }
        if (closed && (code = kx_path_close_subpath_notes(to, close_notes)) < 0) return code;
        last = start->prev;
    }
    return 0;
}

}  // namespace

int kx_path_copy_reversed(const path* from, path* to) { return add_reversed(from, to, false); }
int kx_path_append_reversed(const path* from, path* to) { return add_reversed(from, to, true); }

// ---- merging contacting contours -------------------------------------------------------------

namespace {

constexpr int merge_max_subpaths = 30;   // later subpaths tried per subpath
constexpr int merge_max_segments = 50;   // edges searched from each end

inline subpath* next_subpath(const subpath* sp) { return static_cast<subpath*>(sp->last_segment->next); }

// A line whose x equals its predecessor's, or is off by one unit over more
// than a pixel of height.
inline bool nearly_vertical(const segment* s) {
    if (s->type != s_line && s->type != s_line_close) return false;
    const i64 dx = i64{s->point.x} - s->prev->point.x, dy = i64{s->point.y} - s->prev->point.y;
    return dx == 0 || ((dx == 1 || dx == -1) && (dy > 256 || dy < -256));
}

inline bool edges_contact(const segment* q, const segment* r) {
    const fixed x0 = q->prev->point.x, y0 = q->prev->point.y, x1 = q->point.x, y1 = q->point.y;
    const fixed x2 = r->prev->point.x, y2 = r->prev->point.y, x3 = r->point.x, y3 = r->point.y;
    if (!(x0 == x2 || x1 == x3 || x1 == x2 || x0 == x3)) return false;
    if (!((y0 < y1 && y2 > y3) || (y0 > y1 && y2 < y3))) return false;
    const fixed qlo = y0 < y1 ? y0 : y1, qhi = y0 < y1 ? y1 : y0;
    const fixed rlo = y2 < y3 ? y2 : y3, rhi = y2 < y3 ? y3 : y2;
    return (qlo > rlo ? qlo : rlo) <= (qhi < rhi ? qhi : rhi);
}

// Splices B's outline into A's between q's predecessor and q, starting at r.
void splice(path* ppath, subpath* a, subpath* b, segment* q, segment* r) {
    path_segments* list = ppath->segment_list;
    const bool box_current = ppath->bbox_last_segment != nullptr;
    // Cut B out of the chain.
    segment* before = b->prev;
    segment* after = b->last_segment->next;
    before->next = after;
    if (after) after->prev = before;
    if (list->current_subpath_start == b) {
        segment* s = before;
        while (s->type != s_start) s = s->prev;
        list->current_subpath_start = static_cast<subpath*>(s);
    }
    // B becomes an open chain that returns to its start.
    segment* first = b->next;
    segment* last = b->last_segment;
    a->curve_count += b->curve_count;
    // A start record left out of the chain keeps its storage in the list's
    // blocks until the list is freed.
    if (last->type == s_line_close) {
        last->type = s_line;
    } else if (last->point.x == b->point.x && last->point.y == b->point.y) {
        // nothing more: the chain already ends at the start point
    } else {
        // The start record itself becomes the line back to the start.
        b->type = s_line;
        b->notes = sn_none;
        b->prev = last;
        last->next = b;
        last = b;
    }
    // Make it a ring and open it just before r.
    last->next = first;
    first->prev = last;
    segment* r_pred = r->prev;
    segment* q_pred = q->prev;
    q_pred->next = r;
    r->prev = q_pred;
    r_pred->next = q;
    q->prev = r_pred;
    ppath->subpath_count--;
    // The points are the same, so a computed box stays right; only where it
    // was computed up to has to name a segment still at the end.
    if (box_current) ppath->bbox_last_segment = list->current_subpath_start->last_segment;
}

bool try_merge(path* ppath, subpath* a, subpath* b) {
    segment* q = a->last_segment;
    for (int i = 0; i < merge_max_segments && q != a; ++i, q = q->prev) {
        if (!nearly_vertical(q)) continue;
        segment* r = b->last_segment;
        for (int j = 0; j < merge_max_segments && r != b; ++j, r = r->prev) {
            if (!nearly_vertical(r) || !edges_contact(q, r)) continue;
            splice(ppath, a, b, q, r);
            return true;
        }
    }
    return false;
}

}  // namespace

int kx_path_merge_contacting_contours(path* ppath) {
    if (!ppath->segment_list) return 0;
    int code = kx_path_unshare(ppath);
    if (code < 0) return code;
    for (subpath* a = kx_path_first_subpath(ppath); a; a = next_subpath(a)) {
        subpath* b = next_subpath(a);
        for (int tried = 0; b && tried < merge_max_subpaths; ++tried) {
            subpath* after_b = next_subpath(b);
            try_merge(ppath, a, b);
            b = after_b;
        }
    }
    return 0;
}

}  // namespace corvane
