// Cap and join geometry.
//
// A join is described by the corners of the two pens at the vertex: the
// piece's end corners and the successor's start corners.  On the outer side
// of the turn the two pens leave a notch; a bevel fills it with a triangle,
// a miter extends both outer edges to their intersection (unless the angle
// is too sharp for the miter limit), a triangle join adds a tip as far out
// as the two corners together, and a round join fills it with an arc.
// Round caps and joins are made of Bezier arcs: quarter circles with the
// usual control fraction, and for the remainder of a turn one arc whose
// fraction follows from its tangent length.
#include "base/path/stroke_join.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "base/core/errors.h"
#include "base/path/path_util.h"
#include "base/state/line_params.h"

namespace corvane {

namespace {

using i64 = std::int64_t;

inline fixed wrap(i64 v) { return static_cast<fixed>(static_cast<std::uint32_t>(v)); }
inline kq_fixed_point add(kq_fixed_point a, kq_fixed_point b) {
    return {wrap(i64{a.x} + b.x), wrap(i64{a.y} + b.y)};
}
inline kq_fixed_point sub(kq_fixed_point a, kq_fixed_point b) {
    return {wrap(i64{a.x} - b.x), wrap(i64{a.y} - b.y)};
}
inline kq_fixed_point neg(kq_fixed_point a) { return {wrap(-i64{a.x}), wrap(-i64{a.y})}; }
inline bool same(kq_fixed_point a, kq_fixed_point b) { return a.x == b.x && a.y == b.y; }

constexpr double quarter_arc_fraction = 0.5522847498307933;

// A cap delta too short to give a reliable direction is replaced by the
// segment vector scaled so that its larger component is 65536.
kq_fixed_point miter_direction(kq_fixed_point cap_delta, kq_fixed_point vector) {
    if (std::llabs(i64{cap_delta.x}) + std::llabs(i64{cap_delta.y}) > 15) return cap_delta;
    if (vector.x == 0 && vector.y == 0) return cap_delta;
    const i64 ax = std::llabs(i64{vector.x}), ay = std::llabs(i64{vector.y});
    const float scale = 65536.0f / static_cast<float>(ax > ay ? ax : ay);
    return {static_cast<fixed>(static_cast<float>(vector.x) * scale),
            static_cast<fixed>(static_cast<float>(vector.y) * scale)};
}

int add_arc(path* ppath, kq_fixed_point to, kq_fixed_point tangent, double fraction) {
    return kx_path_add_partial_arc_notes(ppath, to.x, to.y, tangent.x, tangent.y, fraction,
                                         sn_none);
}

}  // namespace

bool stroke_widths_ccw(const line_piece* plp, const line_piece* nplp) {
    return static_cast<double>(plp->width.x) * nplp->width.y >
           static_cast<double>(nplp->width.x) * plp->width.y;
}

int cap_points(int cap, const piece_end* pe, kq_fixed_point* out) {
    switch (cap) {
    case 0:   // butt
        out[0] = pe->corner1;
        out[1] = pe->corner2;
        return 2;
    case 2:   // square
        out[0] = add(pe->corner1, pe->cap_delta);
        out[1] = add(pe->corner2, pe->cap_delta);
        return 2;
    case 3:   // triangle
        out[0] = pe->corner1;
        out[1] = add(pe->p, pe->cap_delta);
        out[2] = pe->corner2;
        return 3;
    default:  // round caps are arcs, not points
        return kq_error_unregistered;
    }
}

int line_intersect(const kq_fixed_point* pp1, const kq_fixed_point* pd1,
                   const kq_fixed_point* pp2, const kq_fixed_point* pd2, kq_fixed_point* pi) {
    const double d1x = pd1->x, d1y = pd1->y, d2x = pd2->x, d2y = pd2->y;
    const double denom = d1x * d2y - d2x * d1y;
    const double dx = static_cast<double>(pp2->x) - pp1->x, dy = static_cast<double>(pp2->y) - pp1->y;
    const double max_ratio = std::fabs(denom) * 2147483647.0;
    if (std::fabs(dx) >= max_ratio || std::fabs(dy) >= max_ratio) return -1;
    const double u = (d2y * dx - d2x * dy) / denom;
    pi->x = wrap(i64{pp1->x} + static_cast<i64>(u * d1x));
    pi->y = wrap(i64{pp1->y} + static_cast<i64>(u * d1y));
    if (u < 0) return 1;
    if (d1y * dx >= d1x * dy) return denom < 0 ? 1 : 0;
    return denom >= 0 ? 1 : 0;
}

int check_miter(const line_params* lp, const line_piece* plp, const line_piece* nplp,
                const kq_matrix* pmat, const kq_fixed_point* outp, const kq_fixed_point* np,
                kq_fixed_point* mpt, bool ccw) {
    double ax = plp->vector.x, ay = plp->vector.y;
    double bx = -static_cast<double>(nplp->vector.x), by = -static_cast<double>(nplp->vector.y);
    if (pmat) {
        // A non-uniform transform: the angle that counts is the one in user space.
        kq_point ua, ub;
        int code = kq_distance_transform_inverse(ax, ay, pmat, &ua);
        if (code < 0) return code;
        code = kq_distance_transform_inverse(bx, by, pmat, &ub);
        if (code < 0) return code;
        ax = ua.x, ay = ua.y, bx = ub.x, by = ub.y;
        ccw = bx * ay > ax * by;
    }
    double cross = bx * ay - ax * by;
    if (!ccw) cross = -cross;
    double dot = ax * bx + ay * by;
    // Both zero: two zero vectors, which have no angle at all.  With one of
    // them zero (a dash ending exactly on a corner leaves a piece of no
    // length there) there is no corner to mitre: a bevel.
    if (cross == 0 && dot == 0) return (ax == 0 && ay == 0 && bx == 0 && by == 0) ? kq_error_unregistered : 1;
    if (dot < 0) cross = -cross, dot = -dot;
    const double check = lp->miter_check;
    const bool use_miter = check > 0 ? (cross < 0 || cross >= check * dot)
                                     : (cross < 0 && cross >= check * dot);
    if (!use_miter) return 1;
    const kq_fixed_point d1 = miter_direction(plp->end.cap_delta, plp->vector);
    const kq_fixed_point d2 = miter_direction(nplp->start.cap_delta, neg(nplp->vector));
    return line_intersect(outp, &d1, np, &d2, mpt) == 0 ? 0 : 1;
}

int line_join_points(const line_params* lp, const line_piece* plp, const line_piece* nplp,
                     kq_fixed_point* out, const kq_matrix* pmat, int join, bool reflected) {
    const bool ccw = stroke_widths_ccw(plp, nplp);
    const kq_fixed_point centre = plp->end.p;
    kq_fixed_point* outp;
    kq_fixed_point* np;
    out[0] = plp->end.corner1;
    if (reflected == ccw) {
        out[1] = centre;
        out[2] = nplp->start.corner1;
        out[3] = plp->end.corner2;
        outp = &out[3], np = &out[2];
    } else {
        out[1] = nplp->start.corner2;
        out[2] = centre;
        out[3] = plp->end.corner2;
        outp = &out[0], np = &out[1];
    }
    if (join == 4) {
        // Triangle join: a tip between the outer corner and its partner.
        const kq_fixed_point tip = sub(add(*outp, *np), centre);
        if (outp == &out[3]) {
            out[4] = out[3];
            out[3] = tip;
        } else {
            out[4] = out[3];
            out[3] = out[2];
            out[2] = out[1];
            out[1] = tip;
        }
        return 5;
    }
    if (join != 0) return 4;
    // Miter: not worth computing when the two corners share a half-pixel cell.
    if ((outp->x >> 7) == (np->x >> 7) && (outp->y >> 7) == (np->y >> 7)) return 4;
    kq_fixed_point mpt;
    const int code = check_miter(lp, plp, nplp, pmat, outp, np, &mpt, ccw);
    if (code < 0) return code;
    if (code == 0) *outp = mpt;
    return 4;
}

int add_points(path* ppath, const kq_fixed_point* points, int npoints, bool moveto_first) {
    if (moveto_first) {
        const int code = kx_path_add_point(ppath, points[0].x, points[0].y);
        if (code < 0) return code;
        return kx_path_add_lines_notes(ppath, points + 1, npoints - 1, sn_none);
    }
    return kx_path_add_lines_notes(ppath, points, npoints, sn_none);
}

int add_pie_cap(path* ppath, const piece_end* e) {
    const kq_fixed_point d = e->cap_delta;
    int code;
    if ((code = add_arc(ppath, add(e->p, d), add(e->corner1, d), quarter_arc_fraction)) < 0 ||
        (code = add_arc(ppath, e->corner2, add(e->corner2, d), quarter_arc_fraction)) < 0)
        return code;
    return kx_path_add_line(ppath, e->corner2.x, e->corner2.y);
}

int add_round_cap(path* ppath, const piece_end* e) {
    const kq_fixed_point d = e->cap_delta;
    int code;
    if ((code = add_arc(ppath, add(e->p, d), add(e->corner1, d), quarter_arc_fraction)) < 0 ||
        (code = add_arc(ppath, e->corner2, add(e->corner2, d), quarter_arc_fraction)) < 0 ||
        (code = add_arc(ppath, sub(e->p, d), sub(e->corner2, d), quarter_arc_fraction)) < 0 ||
        (code = add_arc(ppath, e->corner1, sub(e->corner1, d), quarter_arc_fraction)) < 0)
        return code;
    return kx_path_add_line(ppath, e->corner2.x, e->corner2.y);
}

int do_pie_join(path* ppath, const piece_end* e, kq_fixed_point cp, kq_fixed_point cd,
                kq_fixed_point np, kq_fixed_point nd, bool reflected,
                const kq_fixed_point* width) {
    int code;
    if (static_cast<double>(cd.x) * nd.x + static_cast<double>(cd.y) * nd.y > 0) {
        // More than a quarter turn: a quarter circle first.
        const kq_fixed_point to = add(e->p, cd);
        if ((code = add_arc(ppath, to, add(cp, cd), quarter_arc_fraction)) < 0) return code;
        // The tangent turns by a quarter toward the centre side: after a
        // quarter circle it points from the old position to the centre.
        // The reflected flag decides only when the geometry cannot (a
        // degenerate pen).
        const kq_fixed_point left{wrap(-i64{cd.y}), cd.x}, right{cd.y, wrap(-i64{cd.x})};
        const double inward_x = static_cast<double>(e->p.x) - cp.x;
        const double inward_y = static_cast<double>(e->p.y) - cp.y;
        const double toward_left = inward_x * left.x + inward_y * left.y;
        cd = toward_left > 0 ? left : toward_left < 0 ? right : reflected ? left : right;
        cp = to;
    }
    kq_fixed_point tangent;
    if (line_intersect(&cp, &cd, &np, &nd, &tangent) == 0) {
        const double ax = static_cast<double>(tangent.x) - cp.x;
        const double ay = static_cast<double>(tangent.y) - cp.y;
        const double w2 = static_cast<double>(width->x) * width->x +
                          static_cast<double>(width->y) * width->y;
        const double a2 = ax * ax + ay * ay;
        const double fraction =
            w2 > 0 ? (4.0 / 3.0) / (1.0 + std::sqrt(a2 / w2 + 1.0)) : quarter_arc_fraction;
        return add_arc(ppath, np, tangent, fraction);
    }
    return kx_path_add_line(ppath, np.x, np.y);
}

int add_pie_join(path* ppath, const line_piece* plp, const line_piece* nplp, bool reflected,
                 bool cap) {
    const double c1 = static_cast<double>(plp->width.x) * nplp->width.y;
    const double c2 = static_cast<double>(nplp->width.x) * plp->width.y;
    int code;
    if (c1 == c2) {
        // Parallel pens: a half circle round the end, or just across it.
        if (cap) return add_pie_cap(ppath, &plp->end);
        return kx_path_add_line(ppath, plp->end.corner2.x, plp->end.corner2.y);
    }
    const bool ccw = c1 > c2;
    const kq_fixed_point centre = plp->end.p;
    if (reflected == ccw) {
        if ((code = kx_path_add_line(ppath, centre.x, centre.y)) < 0 ||
            (code = kx_path_add_line(ppath, nplp->start.corner1.x, nplp->start.corner1.y)) < 0)
            return code;
        if (same(nplp->start.corner1, plp->end.corner2)) return 0;
        return do_pie_join(ppath, &plp->end, nplp->start.corner1, nplp->start.cap_delta,
                           plp->end.corner2, plp->end.cap_delta, !reflected, &plp->width);
    }
    if (same(plp->end.corner1, nplp->start.corner2))
        return kx_path_add_line(ppath, plp->end.corner2.x, plp->end.corner2.y);
    if ((code = do_pie_join(ppath, &plp->end, plp->end.corner1, plp->end.cap_delta,
                            nplp->start.corner2, nplp->start.cap_delta, !reflected,
                            &plp->width)) < 0 ||
        (code = kx_path_add_line(ppath, centre.x, centre.y)) < 0)
        return code;
    return kx_path_add_line(ppath, plp->end.corner2.x, plp->end.corner2.y);
}

int kx_join_path_and_reverse(path* ppath, path* rpath) {
    if (!kx_path_first_subpath(rpath)) return 0;
    int code = kx_path_append_reversed(rpath, ppath);
    if (code < 0) return code;
    // The reverse side is released and starts empty for the next outline.
    code = kx_path_new(rpath);
    if (code < 0) return code;
    return kx_path_close_subpath(ppath);
}

}  // namespace corvane
