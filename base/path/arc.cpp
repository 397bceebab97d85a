// Circular arcs: cutting an arc into quadrants and partial pieces, and
// turning each piece into a Bezier curve on the path.
#include "base/path/arc.h"

#include <cmath>

#include "base/core/errors.h"
#include "base/geom/matrix.h"
#include "base/path/path_construct.h"
#include "base/state/gstate.h"

namespace corvane {

namespace {

// 4/3 (sqrt(2) - 1): the control-point fraction of a quarter circle.
constexpr double quadrant_fraction = 0.5522847498307933;
// pi / 360: half an angle in degrees, in radians.
constexpr double half_degree_radians = 0.008726646259971648;

bool path_has_position(const path* ppath) { return (ppath->state_flags & psf_position_valid) != 0; }

// A fixed coordinate moved by `offset` toward `toward` (left alone when equal).
fixed move_toward(fixed from, fixed toward, fixed offset) {
    if (from == toward) return toward;
    return toward > from ? from + offset : from - offset;
}

// from + trunc((toward - from) * f), computed in double so that far-apart
// points cannot overflow; the result lies between the two.
fixed control_point(fixed from, fixed toward, double f) {
    const double d = std::trunc((static_cast<double>(toward) - from) * f);
    return static_cast<fixed>(from + d);
}

// Adds the current piece (p0 .. p3 with tangent point tp) to the path.
int arc_add(arc_curve_state* arc, bool is_quadrant) {
    const kq_matrix_fixed* ctm = &arc->pis->ctm;
    path* ppath = arc->ppath;
    kq_fixed_point fp0{}, ftp, fp3;
    int code;
    if (arc->lead_in != arc_lead_in_none &&
        (code = kq_point_transform2fixed_rounding(ctm, arc->p0.x, arc->p0.y, &fp0)) < 0)
        return code;
    if ((code = kq_point_transform2fixed_rounding(ctm, arc->tp.x, arc->tp.y, &ftp)) < 0 ||
        (code = kq_point_transform2fixed_rounding(ctm, arc->p3.x, arc->p3.y, &fp3)) < 0)
        return code;
    const bool had_position = path_has_position(ppath);
    if (!had_position) {
        kq_point start;
        kq_point_transform(arc->p0.x, arc->p0.y, ctm, &start);
        arc->pis->subpath_start = start;
    }
    if (arc->lead_in == arc_lead_in_moveto ||
        (arc->lead_in == arc_lead_in_lineto && !had_position))
        code = kx_path_add_point(ppath, fp0.x, fp0.y);
    else if (arc->lead_in == arc_lead_in_lineto)
        code = kx_path_add_line_notes(ppath, fp0.x, fp0.y, sn_none);
    else
        fp0 = ppath->position;
    if (code < 0) return code;

    kq_fixed_point c1, c2;
    if (is_quadrant && arc->quadrant_mode > 0) {
        const fixed off = arc->quadrant_offset;
        c1 = {move_toward(fp0.x, ftp.x, off), move_toward(fp0.y, ftp.y, off)};
        c2 = {move_toward(fp3.x, ftp.x, off), move_toward(fp3.y, ftp.y, off)};
    } else {
        double f = quadrant_fraction;
        if (!is_quadrant) {
            const double dx = arc->p0.x - arc->tp.x, dy = arc->p0.y - arc->tp.y;
            const double d2 = dx * dx + dy * dy;
            const double r2 = arc->radius * arc->radius;
            // Nearly straight pieces (or radius 0) get their controls on the ends.
            f = d2 >= r2 * 1e8 ? 0.0 : (4.0 / 3.0) / (1.0 + std::sqrt(1.0 + d2 / r2));
        }
        c1 = {control_point(fp0.x, ftp.x, f), control_point(fp0.y, ftp.y, f)};
        c2 = {control_point(fp3.x, ftp.x, f), control_point(fp3.y, ftp.y, f)};
    }
    return kx_path_add_curve_notes(ppath, c1.x, c1.y, c2.x, c2.y, fp3.x, fp3.y,
                                   static_cast<segment_notes>(arc->notes | sn_from_arc));
}

// A general piece from the current angle to `angle`.
int next_arc_curve(arc_curve_state* arc, double angle) {
    const double r = arc->radius;
    arc->p0 = arc->p3;
    const double e = std::tan((angle - arc->angle) * half_degree_radians);
    arc->tp = {arc->p0.x - r * e * arc->sin_cos.sin, arc->p0.y + r * e * arc->sin_cos.cos};
    kq_sincos_degrees(angle, &arc->sin_cos);
    arc->p3 = {arc->center.x + r * arc->sin_cos.cos, arc->center.y + r * arc->sin_cos.sin};
    arc->angle = angle;
    return arc_add(arc, false);
}

// A quarter circle ending at `angle`, a multiple of 90.
int next_arc_quadrant(arc_curve_state* arc, double angle) {
    const double r = arc->radius;
    const double xc = arc->center.x, yc = arc->center.y;
    arc->p0 = arc->p3;
    if (arc->quadrant_mode == 0) {
        // Quadrants can be made directly in fixed when the CTM maps circles
        // to circles with axes along the device axes.
        const kq_matrix_fixed& m = arc->pis->ctm;
        double s = -1.0;
        if (is_xxyy(&m) && std::fabs(m.xx) == std::fabs(m.yy))
            s = std::fabs(m.xx);
        else if (is_xyyx(&m) && std::fabs(m.xy) == std::fabs(m.yx))
            s = std::fabs(m.xy);
        const double off = std::trunc(s * r * quadrant_fraction * fixed_scale);
        if (s >= 0 && off >= 0 && off < 2147483648.0) {
            arc->quadrant_mode = 1;
            arc->quadrant_offset = static_cast<fixed>(off);
        } else {
            arc->quadrant_mode = -1;
        }
    }
    // For multiples of 90 this is angle / 90 modulo 4.
    const int index = static_cast<int>((static_cast<long long>(angle) >> 1) & 3);
    switch (index) {
        case 0:
            arc->sin_cos = {0, 1, 1};
            arc->p3 = {xc + r, yc};
            break;
        case 1:
            arc->sin_cos = {1, 0, 1};
            arc->p3 = {xc, yc + r};
            break;
        case 2:
            arc->sin_cos = {0, -1, 1};
            arc->p3 = {xc - r, yc};
            break;
        default:
            arc->sin_cos = {-1, 0, 1};
            arc->p3 = {xc, yc - r};
            break;
    }
    if (index == 0 || index == 2)
        arc->tp = {arc->p3.x, arc->p0.y};
    else
        arc->tp = {arc->p0.x, arc->p3.y};
    arc->angle = angle;
    return arc_add(arc, true);
}

// After a piece other than the first: no lead-in, and the piece continues
// the same arc.
void piece_added(arc_curve_state* arc) {
    arc->lead_in = arc_lead_in_none;
    arc->notes = sn_not_first;
}

}  // namespace

int kq_imager_arc_add(path* ppath, kq_imager_state* pis, bool clockwise, bool add_line,
                      kq_point* pend, double xc, double yc, double r, double a1, double a2) {
    if (!std::isfinite(a1) || !std::isfinite(a2) || !std::isfinite(r))
        return kq_error_rangecheck;
    if (r < 0) {
        r = -r;
        a1 += 180;
        a2 += 180;
    }
    // Very large angles: whole turns off both, so that adding 90 degrees
    // still moves them; a sweep of more than the limit is refused.
    if (std::fabs(a1) > kx_arc_angle_limit) {
        const double turns = a1 - std::fmod(a1, 360.0);
        a1 -= turns;
        a2 -= turns;
    }
    if (std::fabs(a2 - a1) > kx_arc_angle_limit) return kq_error_limitcheck;

    arc_curve_state arc{};
    arc.ppath = ppath;
    arc.pis = pis;
    arc.center = {xc, yc};
    arc.radius = r;
    arc.lead_in = add_line ? arc_lead_in_lineto : arc_lead_in_moveto;
    arc.notes = sn_none;
    arc.quadrant_mode = 0;
    kq_sincos_degrees(std::fmod(a1, 360.0), &arc.sin_cos);
    arc.p3 = {xc + r * arc.sin_cos.cos, yc + r * arc.sin_cos.sin};

    if (clockwise) {
        while (a2 > a1) a2 -= 360;
        if (a2 < 0) {
            const double k = std::ceil(a2 / -360);
            a1 += 360 * k;
            a2 += 360 * k;
        }
    } else {
        while (a2 < a1) a2 += 360;
        if (a1 < 0) {
            const double k = std::ceil(a1 / -360);
            a1 += 360 * k;
            a2 += 360 * k;
        }
    }
    arc.angle = a1;

    int code = 0;
    if (a1 == a2) {
        code = next_arc_curve(&arc, a2);
        // A counter-clockwise arc of no length goes on through the steps
        // below, which may add a second degenerate piece with the same
        // lead-in; a clockwise one ends here.
        if (code < 0 || clockwise) goto done;
    }
    if (!arc.sin_cos.orthogonal) {
        const double next = clockwise ? std::floor(arc.angle / 90) * 90
                                      : std::ceil(arc.angle / 90) * 90;
        if (clockwise ? a2 > next : next > a2) {
            code = next_arc_curve(&arc, a2);
            goto done;
        }
        if ((code = next_arc_curve(&arc, next)) < 0) goto done;
        piece_added(&arc);
    }
    while (clockwise ? a2 <= arc.angle - 90 : a2 >= arc.angle + 90) {
        if ((code = next_arc_quadrant(&arc, clockwise ? arc.angle - 90 : arc.angle + 90)) < 0)
            goto done;
        piece_added(&arc);
    }
    if (a2 != arc.angle) code = next_arc_curve(&arc, a2);
done:
    if (pend) *pend = arc.p3;
    return code;
}

int kq_arc_add(kq_state* pgs, bool clockwise, bool add_line, double xc, double yc, double r,
               double a1, double a2) {
    kq_point end;
    int code = kq_imager_arc_add(pgs->path, pgs, clockwise, add_line, &end, xc, yc, r, a1, a2);
    if (code < 0) return code;
    kq_point dev;
    if ((code = kq_point_transform(end.x, end.y, &pgs->ctm, &dev)) < 0) return code;
    pgs->current_point = dev;
    pgs->current_point_valid = 1;
    return 0;
}

int kq_arc(kq_state* pgs, double xc, double yc, double r, double a1, double a2) {
    return kq_arc_add(pgs, false, true, xc, yc, r, a1, a2);
}

int kq_arcn(kq_state* pgs, double xc, double yc, double r, double a1, double a2) {
    return kq_arc_add(pgs, true, true, xc, yc, r, a1, a2);
}

int kq_arcto(kq_state* pgs, double x1, double y1, double x2, double y2, double r,
             float retxy[4]) {
    kq_point cp;
    int code = kq_currentpoint(pgs, &cp);
    if (code < 0) return code;
    const double dx0 = cp.x - x1, dy0 = cp.y - y1;
    const double dx2 = x2 - x1, dy2 = y2 - y1;
    if ((dx0 == 0 && dy0 == 0) || (dx2 == 0 && dy2 == 0)) return kq_error_undefinedresult;
    const double cross = dy0 * dx2 - dx0 * dy2;
    kq_point t0{x1, y1}, t3{x1, y1};
    if (cross == 0) {
        // Collinear: the corner itself, reached by a line.
        code = kq_lineto(pgs, x1, y1);
    } else {
        const double l0 = std::hypot(dx0, dy0), l2 = std::hypot(dx2, dy2);
        const double dot = dx0 * dx2 + dy0 * dy2;
        const double t = std::fabs(cross * r / (l0 * l2 - dot));
        double u0 = t / l0, u2 = t / l2;
        if (r < 0) {
            u0 = -u0;
            u2 = -u2;
        }
        t0 = {x1 + u0 * dx0, y1 + u0 * dy0};
        t3 = {x1 + u2 * dx2, y1 + u2 * dy2};
        arc_curve_state arc{};
        arc.ppath = pgs->path;
        arc.pis = pgs;
        arc.radius = r;
        arc.lead_in = arc_lead_in_lineto;
        arc.notes = sn_none;
        arc.p0 = t0;
        arc.p3 = t3;
        arc.tp = {x1, y1};
        code = arc_add(&arc, false);
        if (code >= 0) code = kx_setcurrentpoint_from_path(pgs, pgs->path);
    }
    if (retxy) {
        retxy[0] = static_cast<float>(t0.x);
        retxy[1] = static_cast<float>(t0.y);
        retxy[2] = static_cast<float>(t3.x);
        retxy[3] = static_cast<float>(t3.y);
    }
    return code;
}

void make_quadrant_arc(kq_point pts[4], const kq_point* center, const kq_point* a,
                       const kq_point* b, double r) {
    const double ax = r * a->x, ay = r * a->y, bx = r * b->x, by = r * b->y;
    pts[0] = {center->x + ax, center->y + ay};
    pts[3] = {center->x + bx, center->y + by};
    pts[1] = {pts[0].x + bx * quadrant_fraction, pts[0].y + by * quadrant_fraction};
    pts[2] = {pts[3].x + ax * quadrant_fraction, pts[3].y + ay * quadrant_fraction};
}

}  // namespace corvane
