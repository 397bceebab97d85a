// Tracing the outline of a clip region from its rectangle list.
//
// Going up a left side, the trace looks for the rectangle above that the
// side runs into: the first rectangle after the cursor that is neither in
// its band nor in the band directly above and entirely left of it.  When
// there is none, the outline turns right across the cursor's top and down
// its right side; when the rectangle above reaches back over the cursor's
// left neighbour in the band, it turns down that neighbour's right side;
// otherwise it steps onto the rectangle above.  Going down a right side is
// the mirror image, walking back through the list.
#include "base/clip/clip_outline.h"

#include <cstring>

#include "base/clip/clip_path.h"
#include "base/core/errors.h"

namespace corvane {

namespace {

inline kq_fixed_point pixel_point(std::int32_t x, std::int32_t y) {
    return kq_fixed_point{static_cast<fixed>(static_cast<std::uint32_t>(x) << fixed_shift),
                          static_cast<fixed>(static_cast<std::uint32_t>(y) << fixed_shift)};
}

inline void set_pending(kx_cpath_enum* e, std::int32_t x, std::int32_t y) {
    e->pending_line = 1;
    e->pending_end[0] = x;
    e->pending_end[1] = y;
}

}  // namespace

int kx_cpath_enum_init(kx_cpath_enum* cenum, const clip_path* pcpath) {
    std::memset(static_cast<void*>(cenum), 0, sizeof *cenum);
    if (pcpath->path_valid) {
        cenum->using_path = 1;
        return kx_path_enum_init(&cenum->path_enum, &pcpath->path);
    }
    // The marks are written even when the list is shared: they matter only
    // while one trace runs.
    clip_list* list = const_cast<clip_list*>(kx_cpath_list(pcpath));
    clip_rect* start = list->count <= 1 ? &list->single : list->head;
    for (clip_rect* r = start; r; r = r->next)
        r->to_visit = (r->xmin < r->xmax && r->ymin < r->ymax) ? (visit_left | visit_right) : 0;
    cenum->using_path = 0;
    cenum->scan_start = start;
    cenum->cursor = nullptr;
    cenum->first_side = 0;
    cenum->state = cpe_scan;
    cenum->pending_line = 0;
    cenum->any_rectangle = 0;
    return 0;
}

int kx_cpath_enum_notes(const kx_cpath_enum*) { return 0; }

int kx_cpath_enum_next(kx_cpath_enum* cenum, kq_fixed_point ppts[3]) {
    if (cenum->using_path) return kx_path_enum_next(&cenum->path_enum, ppts);
    if (cenum->pending_line) {
        cenum->pending_line = 0;
        ppts[0] = pixel_point(cenum->pending_end[0], cenum->pending_end[1]);
        return kx_pe_lineto;
    }
    clip_rect* const scan_start = cenum->scan_start;
    const int first_side = cenum->first_side;
    clip_rect* c = cenum->cursor;
    switch (cenum->state) {
    case cpe_scan:
        for (clip_rect* r = scan_start; r; r = r->next) {
            if (r->to_visit & visit_left) {
                ppts[0] = pixel_point(r->xmin, r->ymin);
                cenum->state = cpe_left;
                cenum->first_side = 1;
            } else if (r->to_visit & visit_right) {
                ppts[0] = pixel_point(r->xmax, r->ymax);
                cenum->state = cpe_right;
                cenum->first_side = 2;
            } else {
                continue;
            }
            cenum->scan_start = cenum->cursor = r;
            cenum->any_rectangle = 1;
            return kx_pe_moveto;
        }
        cenum->state = cpe_done;
        if (!cenum->any_rectangle) {
            // An empty region still has a current point.
            cenum->any_rectangle = 1;
            ppts[0] = pixel_point(0, 0);
            return kx_pe_moveto;
        }
        return kx_pe_end;

    case cpe_left:
        for (;;) {
            c->to_visit &= static_cast<std::uint8_t>(~visit_left);
            clip_rect* l = c->next;
            while (l && (l->ymin == c->ymin || (l->ymin == c->ymax && l->xmax <= c->xmin))) l = l->next;
            ppts[0] = pixel_point(c->xmin, c->ymax);
            if (!l || l->ymin > c->ymax || l->xmin >= c->xmax) {
                // Nothing above: across the top and down the right side.
                if (c == scan_start && first_side == 2) {
                    cenum->state = cpe_close;
                } else {
                    set_pending(cenum, c->xmax, c->ymax);
                    cenum->state = cpe_right;
                }
                break;
            }
            clip_rect* p = c->prev;
            if (p && p->ymax == c->ymax && p->ymin == c->ymin && l->xmin < p->xmax) {
                // The rectangle above covers the gap to the left neighbour.
                cenum->cursor = p;
                if (p == scan_start && first_side == 2) {
                    cenum->state = cpe_close;
                } else {
                    set_pending(cenum, p->xmax, p->ymax);
                    cenum->state = cpe_right;
                }
                break;
            }
            cenum->cursor = l;
            if (l == scan_start && first_side == 1) {
                cenum->state = cpe_close;
                break;
            }
            if (l->xmin == c->xmin) {
                c = l;   // the side goes straight on
                continue;
            }
            set_pending(cenum, l->xmin, l->ymin);
            break;
        }
        return kx_pe_lineto;

    case cpe_right:
        for (;;) {
            c->to_visit &= static_cast<std::uint8_t>(~visit_right);
            clip_rect* l = c->prev;
            while (l && (l->ymax == c->ymax || (l->ymax == c->ymin && l->xmin >= c->xmax))) l = l->prev;
            ppts[0] = pixel_point(c->xmax, c->ymin);
            if (!l || l->ymax < c->ymin || l->xmax <= c->xmin) {
                // Nothing below: across the bottom and up the left side.
                if (c == scan_start && first_side == 1) {
                    cenum->state = cpe_close;
                } else {
                    set_pending(cenum, c->xmin, c->ymin);
                    cenum->state = cpe_left;
                }
                break;
            }
            clip_rect* n = c->next;
            if (n && n->ymin == c->ymin && n->ymax == c->ymax && n->xmin < l->xmax) {
                // The rectangle below covers the gap to the right neighbour.
                cenum->cursor = n;
                if (n == scan_start && first_side == 1) {
                    cenum->state = cpe_close;
                } else {
                    set_pending(cenum, n->xmin, n->ymin);
                    cenum->state = cpe_left;
                }
                break;
            }
            cenum->cursor = l;
            if (l == scan_start && first_side == 2) {
                cenum->state = cpe_close;
                break;
            }
            if (l->xmax == c->xmax) {
                c = l;
                continue;
            }
            set_pending(cenum, l->xmax, l->ymax);
            break;
        }
        return kx_pe_lineto;

    case cpe_close:
        cenum->state = cpe_scan;
        return kx_pe_closepath;

    case cpe_done:
        return kx_pe_end;

    default:
        return kq_error_unknownerror;
    }
}

int kx_cpath_synthesise_outline(clip_path* pcpath) {
    path outline;
    kx_path_init_local(&outline, pcpath->path.memory);
    kx_cpath_enum cenum;
    int code = kx_cpath_enum_init(&cenum, pcpath);
    kq_fixed_point pts[3];
    while (code >= 0) {
        const int kind = kx_cpath_enum_next(&cenum, pts);
        if (kind == kx_pe_moveto)
            code = kx_path_add_point(&outline, pts[0].x, pts[0].y);
        else if (kind == kx_pe_lineto)
            code = kx_path_add_line_notes(&outline, pts[0].x, pts[0].y, sn_none);
        else if (kind == kx_pe_curveto)
            code = kx_path_add_curve_notes(&outline, pts[0].x, pts[0].y, pts[1].x, pts[1].y,
                                           pts[2].x, pts[2].y, sn_none);
        else if (kind == kx_pe_closepath)
            code = kx_path_close_subpath_notes(&outline, sn_none);
        else
            break;   // the end, or a state that cannot go on
    }
    if (code >= 0) {
        // The clip's box stays what it was: the outline only traces it.
        const kq_fixed_rect bbox = pcpath->path.bbox;
        code = kx_path_assign_free(&pcpath->path, &outline);
        if (code >= 0) {
            pcpath->path.bbox = bbox;
            pcpath->path_valid = 1;
            return 0;
        }
    }
    kx_path_free(&outline, "kx_cpath_to_path");
    return code;
}

}  // namespace corvane
