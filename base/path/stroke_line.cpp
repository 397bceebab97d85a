// The three line procedures of the stroker.
//
// stroke_fill paints on a device: a thin piece as a thin line; a straight
// piece with butt or square caps and a miter, bevel or no join as a
// parallelogram plus the bevel triangle of its join (when the raster
// operation allows painting a pixel twice and there is no fill adjust);
// everything else as a closed polygon in the walk's path, which the walk
// fills.  stroke_add_fast builds one outline per run of joined pieces, its
// two sides in two paths joined at the end.  stroke_add_compat emits every
// piece, cap and join as a separate closed polygon.
#include <cstdint>

#include "base/path/stroke.h"
#include "base/path/stroke_adjust.h"
#include "base/path/stroke_join.h"
#include "base/state/imager_state.h"

namespace corvane {

namespace {

using i64 = std::int64_t;

inline bool same(kq_fixed_point a, kq_fixed_point b) { return a.x == b.x && a.y == b.y; }
inline bool diff_overflows(kq_fixed_point a, kq_fixed_point b) {
    const i64 dx = i64{a.x} - b.x, dy = i64{a.y} - b.y;
    return dx != static_cast<fixed>(dx) || dy != static_cast<fixed>(dy);
}
inline kq_fixed_point add(kq_fixed_point a, kq_fixed_point b) {
    return {static_cast<fixed>(static_cast<std::uint32_t>(i64{a.x} + b.x)),
            static_cast<fixed>(static_cast<std::uint32_t>(i64{a.y} + b.y))};
}
inline kq_fixed_point sub(kq_fixed_point a, kq_fixed_point b) {
    return {static_cast<fixed>(static_cast<std::uint32_t>(i64{a.x} - b.x)),
            static_cast<fixed>(static_cast<std::uint32_t>(i64{a.y} - b.y))};
}
inline kq_fixed_point neg(kq_fixed_point a) { return sub({0, 0}, a); }

inline int line_to(path* p, kq_fixed_point pt) { return kx_path_add_line(p, pt.x, pt.y); }
inline int move_to(path* p, kq_fixed_point pt) { return kx_path_add_point(p, pt.x, pt.y); }

inline bool cap_is_butt_or_square(int cap) { return cap == 0 || cap == 2; }

inline const kq_matrix* join_matrix(const kq_imager_state* pis, int uniform) {
    return uniform ? nullptr : &pis->ctm;
}

// The start and end caps of a piece: the dash cap where a dash starts or
// ends, the line's own caps elsewhere.
inline int start_cap_of(const line_params& lp, int flags) {
    return (flags & nf_dash_head) ? lp.dash_cap : lp.start_cap;
}
inline int end_cap_of(const line_params& lp, int flags) {
    return (flags & nf_dash_tail) ? lp.dash_cap : lp.end_cap;
}

// A thin piece drawn as an outline gets a one-pixel pen on the grid.
void prepare_thin(kx_device* dev, line_piece* plp, const kq_imager_state* pis, int first,
                  const line_piece* nplp, int flags) {
    set_thin_widths(plp);
    adjust_stroke(dev, plp, pis, true, first == 0 && nplp == nullptr, flags);
    compute_caps(plp);
}

// The pie slice that fills the inner side of a turn between two pieces of a
// curve when the pen is wider than the curve is round.  The first failure
// of the slice is returned.
int add_inner_pie_slice(path* ppath, const line_piece* plp, const line_piece* nplp,
                        bool reflected) {
    const bool ccw = stroke_widths_ccw(plp, nplp);
    kq_fixed_point meet;
    int code;
    if (reflected != ccw) {
        const kq_fixed_point d1 = neg(plp->width), d2 = neg(nplp->width);
        if (line_intersect(&plp->start.corner1, &d1, &nplp->end.corner2, &d2, &meet) != 0) return 0;
        if ((code = kx_path_close_subpath(ppath)) < 0 || (code = move_to(ppath, meet)) < 0 ||
            (code = line_to(ppath, plp->start.corner1)) < 0)
            return code;
        return do_pie_join(ppath, &plp->end, plp->start.corner1, plp->start.cap_delta,
                           nplp->end.corner2, nplp->end.cap_delta, !reflected, &plp->width);
    }
    if (line_intersect(&plp->start.corner2, &plp->width, &nplp->end.corner1, &nplp->width,
                       &meet) != 0)
        return 0;
    if ((code = kx_path_close_subpath(ppath)) < 0 || (code = move_to(ppath, meet)) < 0 ||
        (code = line_to(ppath, nplp->end.corner1)) < 0)
        return code;
    return do_pie_join(ppath, &plp->end, nplp->end.corner1, nplp->end.cap_delta,
                       plp->start.corner2, plp->start.cap_delta, !reflected, &plp->width);
}

}  // namespace

bool kx_lop_is_idempotent(kq_logical_operation lop) {
    // Some texture and source turn a 0 destination into 1 but a 1 into 0.
    if (((~lop & (lop << 1)) & 0xaa) != 0) return false;
    return (lop & 0x400) == 0;
}

int stroke_fill(path* ppath, path* /*rpath*/, bool /*ensure_closed*/, int first, line_piece* plp,
                line_piece* nplp, const kx_device_color* pdevc, kx_device* dev,
                const kq_imager_state* pis, const kx_stroke_params* /*params*/,
                const kq_fixed_rect* /*pbbox*/, int uniform, int join, bool reflected,
                int flags) {
    const line_params& lp = pis->line_params;
    const kq_logical_operation lop = pis->log_op;
    if (plp->thin) {
        return dev->procs.draw_thin_line(dev, plp->start.p.x, plp->start.p.y, plp->end.p.x,
                                         plp->end.p.y, pdevc, lop, pis->fill_adjust.x,
                                         pis->fill_adjust.y);
    }
    const int start_cap = start_cap_of(lp, flags);
    const int end_cap = end_cap_of(lp, flags);
    kq_fixed_point points[8];
    int code;

    const bool direct = (!nplp || !nplp->thin) &&
                        (first != 0 || cap_is_butt_or_square(start_cap)) &&
                        (nplp || cap_is_butt_or_square(end_cap)) &&
                        (join == 0 || join == 2 || join == 3) && pis->fill_adjust.x == 0 &&
                        pis->fill_adjust.y == 0 && kx_lop_is_idempotent(lop);
    if (direct) {
        const int ns = cap_points(first == 0 ? start_cap : 0, &plp->start, points);
        const int ne = nplp ? line_join_points(&lp, plp, nplp, points + ns,
                                               join_matrix(pis, uniform), join, reflected)
                            : cap_points(end_cap, &plp->end, points + ns);
        if (ns >= 0 && ne >= 0 && !diff_overflows(points[0], points[1]) &&
            !diff_overflows(points[ns], points[1])) {
            if (nplp && join == 0 &&
                (!same(points[ns], plp->end.corner1) ||
                 !same(points[ns + ne - 1], plp->end.corner2))) {
                // A miter: the body and its point as one polygon.
                if ((code = add_points(ppath, points, ns + ne, true)) < 0) return code;
                return kx_path_close_subpath(ppath);
            }
            if (nplp) {
                const kq_fixed_point* t =
                    same(points[ns + 1], nplp->start.p) ? points + ns + 1 : points + ns;
                const kq_fixed_point a = sub(t[1], t[0]), b = sub(t[2], t[0]);
                code = dev->procs.fill_triangle(dev, t[0].x, t[0].y, a.x, a.y, b.x, b.y, pdevc,
                                                lop);
                if (code < 0) return code;
            }
            const kq_fixed_point a = sub(points[0], points[1]), b = sub(points[ns], points[1]);
            return dev->procs.fill_parallelogram(dev, points[1].x, points[1].y, a.x, a.y, b.x,
                                                 b.y, pdevc, lop);
        }
    }

    // A closed polygon in the path.
    if (first == 0 && start_cap == 1) {
        if ((code = move_to(ppath, plp->start.corner1)) < 0 ||
            (code = add_pie_cap(ppath, &plp->start)) < 0)
            return code;
    } else {
        const int n = cap_points(first == 0 ? start_cap : 0, &plp->start, points);
        if (n < 0) return n;
        if ((code = add_points(ppath, points, n, true)) < 0) return code;
    }
    if (nplp && !nplp->thin) {
        if (join == 1 || (flags & nf_all_from_arc)) {
            if ((code = line_to(ppath, plp->end.corner1)) < 0 ||
                (code = add_pie_join(ppath, plp, nplp, reflected, join == 1)) < 0)
                return code;
        } else {
            const int n = line_join_points(&lp, plp, nplp, points, join_matrix(pis, uniform),
                                           join, reflected);
            if (n < 0) return n;
            if ((code = add_points(ppath, points, n, false)) < 0) return code;
        }
    } else if (nplp) {
        const int n = cap_points(0, &plp->end, points);
        if ((code = add_points(ppath, points, n, false)) < 0) return code;
    } else if (end_cap == 1) {
        if ((code = line_to(ppath, plp->end.corner1)) < 0 ||
            (code = add_pie_cap(ppath, &plp->end)) < 0)
            return code;
    } else {
        const int n = cap_points(end_cap, &plp->end, points);
        if (n < 0) return n;
        if ((code = add_points(ppath, points, n, false)) < 0) return code;
    }
    if ((flags & nf_some_from_arc) && nplp && !nplp->thin &&
        static_cast<double>(plp->width.x) * nplp->width.y !=
            static_cast<double>(nplp->width.x) * plp->width.y) {
        if ((code = add_inner_pie_slice(ppath, plp, nplp, reflected)) < 0) return code;
    }
    return kx_path_close_subpath(ppath);
}

int stroke_add_fast(path* ppath, path* rpath, bool ensure_closed, int first, line_piece* plp,
                    line_piece* nplp, const kx_device_color* /*pdevc*/, kx_device* dev,
                    const kq_imager_state* pis, const kx_stroke_params* /*params*/,
                    const kq_fixed_rect* /*pbbox*/, int uniform, int join, bool reflected,
                    int flags) {
    const line_params& lp = pis->line_params;
    if (plp->thin) prepare_thin(dev, plp, pis, first, nplp, flags);
    int start_cap = start_cap_of(lp, flags);
    int end_cap = end_cap_of(lp, flags);
    kq_fixed_point points[5];
    int code;
    const bool reverse_started = kx_path_first_subpath(rpath) != nullptr;

    // The start: both sides simply continue, or a new outline begins.
    if (!(reverse_started && first != 0)) {
        if (first != 0) start_cap = 0, end_cap = 0;   // a run begun in the middle of a subpath
        if (first == 0 && start_cap == 1) {
            if ((code = move_to(ppath, plp->start.corner1)) < 0 ||
                (code = add_pie_cap(ppath, &plp->start)) < 0)
                return code;
        } else {
            const int n = cap_points(first == 0 ? start_cap : 0, &plp->start, points);
            if (n < 0) return n;
            if ((code = add_points(ppath, points, n, true)) < 0) return code;
        }
        if ((code = move_to(rpath, plp->start.corner1)) < 0) return code;
    }
    if ((code = line_to(ppath, plp->end.corner1)) < 0 ||
        (code = line_to(rpath, plp->end.corner2)) < 0)
        return code;

    // The end.
    if (!nplp) {
        if (end_cap == 1) {
            code = add_pie_cap(ppath, &plp->end);
        } else {
            const int n = cap_points(end_cap, &plp->end, points);
            code = n < 0 ? n : add_points(ppath, points, n, false);
        }
    } else if (nplp->thin) {
        const int n = cap_points(0, &plp->end, points);
        code = add_points(ppath, points, n, false);
    } else {
        const bool parallel = static_cast<double>(plp->width.x) * nplp->width.y ==
                              static_cast<double>(nplp->width.x) * plp->width.y;
        if (parallel && join == 1) {
            if ((code = add_pie_cap(ppath, &plp->end)) >= 0)
                code = line_to(ppath, plp->end.corner1);
        } else {
            const bool ccw = stroke_widths_ccw(plp, nplp);
            const bool outer_is_reverse = reflected == ccw;
            path* outer = outer_is_reverse ? rpath : ppath;
            path* inner = outer_is_reverse ? ppath : rpath;
            const kq_fixed_point ocorner = outer_is_reverse ? plp->end.corner2 : plp->end.corner1;
            const kq_fixed_point opartner =
                outer_is_reverse ? nplp->start.corner1 : nplp->start.corner2;
            const kq_fixed_point ipartner =
                outer_is_reverse ? nplp->start.corner2 : nplp->start.corner1;
            const kq_fixed_point centre = plp->end.p;
            switch (join) {
            case 1:   // round
                code = same(ocorner, opartner)
                           ? 0
                           : do_pie_join(outer, &plp->end, ocorner, plp->end.cap_delta, opartner,
                                         nplp->start.cap_delta, reflected, &plp->width);
                break;
            case 4:   // triangle
                code = line_to(outer, sub(add(ocorner, opartner), centre));
                if (code >= 0) code = line_to(outer, opartner);
                break;
            default: {   // miter, bevel
                code = 0;
                if (join == 0 && ((ocorner.x >> 7) != (opartner.x >> 7) ||
                                  (ocorner.y >> 7) != (opartner.y >> 7))) {
                    kq_fixed_point mpt;
                    code = check_miter(&lp, plp, nplp, join_matrix(pis, uniform), &ocorner,
                                       &opartner, &mpt, ccw);
                    if (code == 0) code = line_to(outer, mpt);
                }
                if (code >= 0) code = line_to(outer, opartner);
            }
            }
            if (code >= 0 && !(flags & nf_some_from_arc)) code = line_to(inner, centre);
            if (code >= 0) code = line_to(inner, ipartner);
        }
    }
    if (code < 0) return code;
    if (ensure_closed) return kx_join_path_and_reverse(ppath, rpath);
    return 0;
}

int stroke_add_compat(path* ppath, path* /*rpath*/, bool /*ensure_closed*/, int first,
                      line_piece* plp, line_piece* nplp, const kx_device_color* /*pdevc*/,
                      kx_device* dev, const kq_imager_state* pis,
                      const kx_stroke_params* /*params*/, const kq_fixed_rect* /*pbbox*/,
                      int uniform, int join, bool reflected, int flags) {
    const line_params& lp = pis->line_params;
    if (plp->thin) prepare_thin(dev, plp, pis, first, nplp, flags);
    kq_fixed_point points[6];
    int code;
    // The body.
    const kq_fixed_point body[4] = {plp->start.corner2, plp->end.corner1, plp->end.corner2,
                                    plp->start.corner1};
    if ((code = add_points(ppath, body, 4, true)) < 0 ||
        (code = kx_path_close_subpath(ppath)) < 0)
        return code;
    if (!nplp) {
        // Both ends of an open subpath take the start cap.
        const int cap = lp.start_cap;
        if (cap == 0) return 0;
        if (cap == 1) {
            if ((code = move_to(ppath, plp->end.corner1)) < 0 ||
                (code = add_round_cap(ppath, &plp->end)) < 0)
                return code;
            return kx_path_close_subpath(ppath);
        }
        points[0] = plp->end.corner2;
        points[1] = plp->end.corner1;
        const int n = cap_points(cap, &plp->end, points + 2);
        if (n < 0) return n;
        if ((code = add_points(ppath, points, n + 2, true)) < 0) return code;
        return kx_path_close_subpath(ppath);
    }
    if (join == 1) {
        if ((code = move_to(ppath, plp->end.corner1)) < 0 ||
            (code = add_round_cap(ppath, &plp->end)) < 0)
            return code;
        return kx_path_close_subpath(ppath);
    }
    if (nplp->thin) return 0;
    const int n =
        line_join_points(&lp, plp, nplp, points, join_matrix(pis, uniform), join, reflected);
    if (n < 0) return n;
    // Begin with the end corner on the inner side of the turn.  A miter
    // point replaces the outer corner among the join points; the polygon
    // keeps the corner as well, or it would lose the part of the miter
    // between the corner and the centre.
    kq_fixed_point ordered[6];
    int count = 0;
    const bool inner_first = reflected == stroke_widths_ccw(plp, nplp);
    if (inner_first) {
        for (int i = 0; i < n; ++i) ordered[count++] = points[i];
        if (!same(points[n - 1], plp->end.corner2)) ordered[count++] = plp->end.corner2;
    } else {
        ordered[count++] = points[n - 1];
        if (!same(points[0], plp->end.corner1)) ordered[count++] = plp->end.corner1;
        for (int i = 0; i < n - 1; ++i) ordered[count++] = points[i];
    }
    if ((code = add_points(ppath, ordered, count, true)) < 0) return code;
    return kx_path_close_subpath(ppath);
}

}  // namespace corvane
