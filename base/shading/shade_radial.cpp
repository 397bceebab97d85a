// Radial (kind 3) shading fill: the annulus between the two circles as four
// patches, the Extend regions as cones, cylinders and nested discs, and,
// for shadings much larger than the rectangle, the range of the circle
// parameter that can reach it.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "base/core/errors.h"
#include "base/path/arc.h"
#include "base/shading/function.h"
#include "base/shading/shade_fb_ar.h"
#include "base/shading/shade_mesh.h"
#include "base/shading/shade_patch.h"
#include "base/state/imager_state.h"

namespace corvane {

namespace {

constexpr double radial_pi = 3.14159265358979323846;

const kq_shading_R_params_t* radial_params(const patch_fill_state* pfs) {
    return &reinterpret_cast<const kq_shading_R_t*>(pfs->shading)->params;
}

// A shading-space point in fixed device space; points the exact conversion
// refuses (outside the fixed range) are clamped instead.
void radial_to_fixed(const patch_fill_state* pfs, double x, double y, kq_fixed_point* pt) {
    const kq_matrix_fixed* fm = &pfs->imager_state->ctm;
    if (kq_point_transform2fixed(fm, x, y, pt) < 0) kq_point_transform2fixed_clamped(fm, x, y, pt);
}

// ---- The visible range --------------------------------------------------------------

struct radial_interval {
    double min, max;
    bool valid;
    bool outward;   // a root at which the rectangle lies outside the circle
};

struct radial_span {
    double x0, y0, x1, y1;
    radial_interval interval[2];
    double apex;
    bool have_apex;
    kq_point corner[6];   // the rectangle's corners, cyclically
};

void store_root(radial_span* rs, int i, double t, double ra, const kq_point* p, const kq_point* pprev,
                const kq_point* pnext, bool is_corner) {
    if (rs->have_apex) {
        if (rs->apex <= 0 || ra == 0) {
            if (t < rs->apex) return;
        } else if (t > rs->apex) {
            return;
        }
    }
    const double cx = rs->x0 + (rs->x1 - rs->x0) * t, cy = rs->y0 + (rs->y1 - rs->y0) * t;
    const double dx = p->x - cx, dy = p->y - cy;
    const double ppx = pprev->x - p->x, ppy = pprev->y - p->y;
    radial_interval* in = &rs->interval[i];
    if (is_corner) {
        const double pnx = pnext->x - p->x, pny = pnext->y - p->y;
        if (dx * pnx + dy * pny >= 0 && dx * ppx + dy * ppy >= 0) in->outward = true;
    } else if (dx * ppy - dy * ppx < 0) {
        in->outward = true;
    }
    if (!in->valid) {
        in->min = in->max = t;
        in->valid = true;
    } else {
        in->min = std::min(in->min, t);
        in->max = std::max(in->max, t);
    }
}

// The circles of the family through corner k: 15 with two roots, 11 with
// one (the family's circles touch one another), -1 with none.
int radial_span_point(radial_span* rs, double ra, double rb, int k) {
    const kq_point* p = &rs->corner[k];
    const double dx = rs->x1 - rs->x0, dy = rs->y1 - rs->y0;
    const double px = p->x - rs->x0, py = p->y - rs->y0;
    const double dr = rb - ra;
    const double A = dx * dx + dy * dy - dr * dr;
    const double B = dx * px + dy * py + dr * ra;
    const double C = px * px + py * py - ra * ra;
    if (std::fabs(A) >= 1e-8) {
        const double D = B * B - A * C;
        if (D < 0) return -1;
        const double sd = std::sqrt(D);
        double r0 = (B - sd) / A, r1 = (B + sd) / A;
        if (r0 > r1) std::swap(r0, r1);
        store_root(rs, 0, r0, ra, p, &rs->corner[k - 1], &rs->corner[k + 1], true);
        store_root(rs, 1, r1, ra, p, &rs->corner[k - 1], &rs->corner[k + 1], true);
        return 15;
    }
    // A = 0: -2 B t + C = 0, the one circle of the family through p.
    if (B == 0) return -1;
    store_root(rs, 0, C / (2 * B), ra, p, &rs->corner[k - 1], &rs->corner[k + 1], true);
    return 11;
}

// The circles of the family tangent to the line of side k (corner k to
// corner k + 1) whose centre lies beside the side.
void radial_span_side(radial_span* rs, double ra, double rb, int k) {
    const kq_point* p = &rs->corner[k];
    const kq_point* q = &rs->corner[k + 1];
    const bool vertical = p->x == q->x;
    double g, h;
    if (vertical) {
        g = p->x - rs->x0;
        h = rs->x1 - rs->x0;
    } else {
        g = p->y - rs->y0;
        h = rs->y1 - rs->y0;
    }
    double t[2] = {(g - ra) / (h + rb - ra), (g + ra) / (h - rb + ra)};
    if (t[0] > t[1]) std::swap(t[0], t[1]);
    const double lo = vertical ? std::min(p->y, q->y) : std::min(p->x, q->x);
    const double hi = vertical ? std::max(p->y, q->y) : std::max(p->x, q->x);
    for (int i = 0; i < 2; ++i) {
        if (!std::isfinite(t[i])) continue;
        const double c = vertical ? rs->y0 + (rs->y1 - rs->y0) * t[i] : rs->x0 + (rs->x1 - rs->x0) * t[i];
        if (c >= lo && c <= hi) store_root(rs, i, t[i], ra, p, &rs->corner[k - 1], q, false);
    }
}

int radial_span_run(radial_span* rs, double ra, double rb) {
    int result = 0;
    for (int k = 1; k <= 4; ++k) {
        const int code = radial_span_point(rs, ra, rb, k);
        if (code < 0) return code;
        if (k == 1) {
            result = code;
        } else if (code != result) {
            return -1;
        }
    }
    for (int k = 1; k <= 4; ++k) radial_span_side(rs, ra, rb, k);
    return result;
}

// Two circles and their colour parameters.
struct radial_annulus {
    double x0, y0, r0, t0, x1, y1, r1, t1;
};

// Whether the parameter range [a, b], clamped to [0, 1], shortens the
// annulus: not when it is empty or longer than 0.3.
bool is_shortened(double a, double b) {
    a = std::clamp(a, 0.0, 1.0);
    b = std::clamp(b, 0.0, 1.0);
    return !(b - a <= 0 || b - a > 0.3);
}

// The annulus reduced to the range [a, b]: circles and colour parameters
// interpolated at its ends, or the whole annulus when it is not shortened.
radial_annulus shorten_radial_shading(const radial_annulus& whole, double a, double b) {
    if (!is_shortened(a, b)) return whole;
    a = std::clamp(a, 0.0, 1.0);
    b = std::clamp(b, 0.0, 1.0);
    auto at = [&](double s, double v0, double v1) { return v0 + (v1 - v0) * s; };
    return {at(a, whole.x0, whole.x1), at(a, whole.y0, whole.y1), at(a, whole.r0, whole.r1),
            at(a, whole.t0, whole.t1), at(b, whole.x0, whole.x1), at(b, whole.y0, whole.y1),
            at(b, whole.r0, whole.r1), at(b, whole.t0, whole.t1)};
}

int fill_annulus(patch_fill_state* pfs, const radial_annulus& a) {
    return R_tensor_annulus(pfs, a.x0, a.y0, a.r0, a.t0, a.x1, a.y1, a.r1, a.t1);
}

int radial_plain_order(patch_fill_state* pfs, const kq_rect* rect) {
    const kq_shading_R_params_t* p = radial_params(pfs);
    const double d0 = p->Domain[0], d1 = p->Domain[1];
    int code = R_extensions(pfs, rect, p->Extend[0], false, d0, d1);
    if (code >= 0)
        code = R_tensor_annulus(pfs, p->Coords[0], p->Coords[1], p->Coords[2], d0, p->Coords[3], p->Coords[4],
                                p->Coords[5], d1);
    if (code >= 0) code = R_extensions(pfs, rect, false, p->Extend[1], d0, d1);
    return code;
}

int radial_visible_order(patch_fill_state* pfs, const kq_rect* rect) {
    const kq_shading_R_params_t* p = radial_params(pfs);
    const double r0 = p->Coords[2], r1 = p->Coords[5];
    const double d0 = p->Domain[0], d1 = p->Domain[1];
    radial_span rs{};
    rs.x0 = p->Coords[0];
    rs.y0 = p->Coords[1];
    rs.x1 = p->Coords[3];
    rs.y1 = p->Coords[4];
    rs.have_apex = std::fabs(r1 - r0) > 1e-7 * std::fabs(r0 + r1);
    rs.apex = rs.have_apex ? -r0 / (r1 - r0) : 0;
    const kq_point cp = {rect->p.x, rect->p.y}, cq = {rect->q.x, rect->q.y};
    rs.corner[0] = {cp.x, cp.y};
    rs.corner[1] = {cp.x, cq.y};
    rs.corner[2] = {cq.x, cq.y};
    rs.corner[3] = {cq.x, cp.y};
    rs.corner[4] = rs.corner[0];
    rs.corner[5] = rs.corner[1];
    const double k = 1.02;
    const int first = radial_span_run(&rs, r0 / k, k * r1);
    const int second = first < 0 ? first : radial_span_run(&rs, r0 / k, r1 / k);
    const int third = first < 0 ? first : radial_span_run(&rs, k * r0, k * r1);
    const int fourth = first < 0 ? first : radial_span_run(&rs, k * r0, r1 / k);
    if (first < 0 || second != first || third != first || fourth < 0) return radial_plain_order(pfs, rect);
    // Intervals the rectangle is not outside of reach back to the apex (only
    // a family with an apex has one to reach to).
    if (rs.have_apex)
        for (radial_interval& in : rs.interval) {
            if (!in.valid || in.outward) continue;
            if (r1 > r0) in.min = rs.apex;
            else if (r0 > r1) in.max = rs.apex;
        }
    const radial_interval& i0 = rs.interval[0];
    const radial_interval& i1 = rs.interval[1];
    int flags = 0;
    for (const radial_interval& in : rs.interval) {
        if (in.valid && in.min < 0) flags |= 1;
        if (in.valid && in.max > 1) flags |= 8;
    }
    if (i0.valid && i0.max > 0 && i0.min < 1) flags |= 2;
    if (i1.valid && i1.max > 0 && i1.min < 1) flags |= 4;
    if (flags == 1) return p->Extend[0] ? R_fill_rect_with_const_color(pfs, &pfs->rect, d0) : 0;
    if (flags == 8) return p->Extend[1] ? R_fill_rect_with_const_color(pfs, &pfs->rect, d1) : 0;
    int code = 0;
    if (flags & 1) code = R_extensions(pfs, rect, p->Extend[0], false, d0, d1);
    if (code < 0) return code;
    const radial_annulus whole = {p->Coords[0], p->Coords[1], r0, d0, p->Coords[3], p->Coords[4], r1, d1};
    if ((flags & 2) && (flags & 4) && i0.max >= i1.min) {
        code = fill_annulus(pfs, shorten_radial_shading(whole, i0.min, i1.max));
    } else if (flags & 2) {
        code = fill_annulus(pfs, shorten_radial_shading(whole, i0.min, i0.max));
        if (code >= 0 && is_shortened(i0.min, i0.max) && (flags & 4))
            code = fill_annulus(pfs, shorten_radial_shading(whole, i1.min, i1.max));
    } else if (flags & 4) {
        code = fill_annulus(pfs, shorten_radial_shading(whole, i1.min, i1.max));
    }
    if (code >= 0 && (flags & 8)) code = R_extensions(pfs, rect, false, p->Extend[1], d0, d1);
    return code;
}

}  // namespace

double R_rect_radius(const kq_rect* rect, double x, double y) {
    const double dx = std::max(std::fabs(rect->p.x - x), std::fabs(rect->q.x - x));
    const double dy = std::max(std::fabs(rect->p.y - y), std::fabs(rect->q.y - y));
    return std::hypot(dx, dy);
}

namespace {

// The parameters strictly between lo and hi at which a function of one
// input passes from one piece to the next: the bounds of a stitching
// function, the ends of a domain inputs are clamped to, and the same inside
// the parts of stitching and arrayed functions, appended to out[n..max).
// The new count, or -1 when there are more than max.
int function_breaks(const kq_function_t* f, double lo, double hi, double* out, int n, int max) {
    if (!f || f->params.m != 1 || !(lo < hi)) return n;
    auto add = [&](double x) {
        if (n < 0 || !(x > lo && x < hi)) return;
        if (n == max) {
            n = -1;
            return;
        }
        out[n++] = x;
    };
    const float* domain = f->params.Domain;
    if (domain) {
        add(domain[0]);
        add(domain[1]);
        lo = std::max(lo, static_cast<double>(domain[0]));
        hi = std::min(hi, static_cast<double>(domain[1]));
        if (!(lo < hi)) return n;
    }
    switch (f->head.FunctionType) {
        case function_type_1InputStitching: {
            const auto* p = &reinterpret_cast<const kq_function_1ItSg_t*>(f)->params;
            for (int i = 0; i < p->k && n >= 0; ++i) {
                const double b0 = i == 0 ? p->Domain[0] : p->Bounds[i - 1];
                const double b1 = i == p->k - 1 ? p->Domain[1] : p->Bounds[i];
                if (i > 0) add(b0);
                if (!(b1 > b0) || b1 <= lo || b0 >= hi || n < 0) continue;
                // The part's own breaks, mapped back from its encoded input.
                const double e0 = p->Encode[2 * i], e1 = p->Encode[2 * i + 1];
                if (e0 == e1) continue;
                double sub[64];
                const double a = e0 + (std::max(lo, b0) - b0) * (e1 - e0) / (b1 - b0);
                const double b = e0 + (std::min(hi, b1) - b0) * (e1 - e0) / (b1 - b0);
                const int k = function_breaks(p->Functions[i], std::min(a, b), std::max(a, b), sub, 0, 64);
                if (k < 0) return -1;
                for (int j = 0; j < k; ++j) add(b0 + (sub[j] - e0) * (b1 - b0) / (e1 - e0));
            }
            break;
        }
        case function_type_ArrayedOutput: {
            const auto* p = &reinterpret_cast<const kq_function_AdOt_t*>(f)->params;
            for (int i = 0; i < p->n && n >= 0; ++i) {
                n = function_breaks(p->Functions[i], lo, hi, out, n, max);
            }
            break;
        }
        default:
            break;
    }
    return n;
}

// The rate at which the colour changes across the circles of an annulus,
// in fractions of the components' ranges per device pixel: the steepest
// change of the function between its breaks (sampled at a few points in
// each piece) over the typical distance between the circles, |r1 - r0|, or
// half the distance between the centres where that is larger, as the CTM
// shortens it at most.  0 for one colour.
int annulus_color_rate(const patch_fill_state* pfs, double x0, double y0, double r0, double t0, double x1,
                       double y1, double r1, double t1, const double* breaks, int n, double* rate) {
    *rate = 0;
    if (t0 == t1 || !pfs->function) return 0;
    const kq_matrix& m = pfs->imager_state->ctm;
    // The smaller singular value of the CTM's linear part.
    const double a = m.xx, b = m.xy, c = m.yx, d = m.yy;
    const double s1 = a * a + b * b + c * c + d * d, det = std::fabs(a * d - b * c);
    const double scale = std::sqrt(std::max(0.0, (s1 - std::sqrt(std::max(0.0, s1 * s1 - 4 * det * det))) / 2));
    const double gap = std::max(std::fabs(r1 - r0), std::hypot(x1 - x0, y1 - y0) / 2) * scale;
    if (!(gap > 0)) return 0;
    constexpr int samples = 4;
    double steepest = 0;   // fractions per unit of t
    double from = t0;
    for (int i = 0; i <= n; ++i) {
        const double to = i < n ? breaks[i] : t1;
        patch_color prev{}, next{};
        prev.t[0] = static_cast<float>(from);
        int code = patch_resolve_color(&prev, pfs);
        for (int j = 1; j <= samples && code >= 0; ++j) {
            const double t = from + (to - from) * j / samples;
            next.t[0] = static_cast<float>(t);
            code = patch_resolve_color(&next, pfs);
            if (code < 0) break;
            const double dt = std::fabs(to - from) / samples;
            for (int k = 0; k < pfs->num_components && dt > 0; ++k)
                steepest = std::max(steepest, std::fabs(next.cc.paint.values[k] - prev.cc.paint.values[k]) /
                                                  pfs->component_range.paint.values[k] / dt);
            prev = next;
        }
        if (code < 0) return code;
        from = to;
    }
    *rate = steepest * std::fabs(t1 - t0) / gap;
    return 0;
}

// One piece of an annulus: the four quadrant patches from circle c0 to
// circle c1, the first quadrant starting in direction a and circle 0's arc
// at side position k.
int annulus_quadrants(patch_fill_state* pfs, int k, kq_point a, const kq_point& c0, double r0, double t0,
                      const kq_point& c1, double r1, double t1, bool inner0, bool inner1) {
    // The arcs' side positions: circle 0's at k, circle 1's at k + 2.
    // The straight sides are shared with the neighbouring quadrants, the
    // circles where the annulus was cut at a bend with the next piece.
    const unsigned inner = (1u << ((k + 1) % 4)) | (1u << ((k + 3) % 4)) | (inner0 ? 1u << k : 0u) |
                           (inner1 ? 1u << ((k + 2) % 4) : 0u);
    for (int quadrant = 0; quadrant < 4; ++quadrant) {
        const kq_point b = {-a.y, a.x};
        kq_point arc0[4], arc1[4];
        if (quadrant == 0 || quadrant == 3) {
            make_quadrant_arc(arc0, &c0, &b, &a, r0);
            make_quadrant_arc(arc1, &c1, &a, &b, r1);
        } else {
            make_quadrant_arc(arc0, &c0, &a, &b, r0);
            make_quadrant_arc(arc1, &c1, &b, &a, r1);
        }
        // The four sides in shading space: circle-0 arc, straight side to
        // circle 1, circle-1 arc, straight side back.
        kq_point side[4][3];
        double tpar[4];
        side[0][0] = arc0[0];
        side[0][1] = arc0[1];
        side[0][2] = arc0[2];
        tpar[0] = t0;
        side[2][0] = arc1[0];
        side[2][1] = arc1[1];
        side[2][2] = arc1[2];
        tpar[2] = t1;
        auto straight = [](kq_point s[3], const kq_point& from, const kq_point& to) {
            s[0] = from;
            s[1] = {(2 * from.x + to.x) / 3, (2 * from.y + to.y) / 3};
            s[2] = {(from.x + 2 * to.x) / 3, (from.y + 2 * to.y) / 3};
        };
        straight(side[1], arc0[3], arc1[0]);
        tpar[1] = t0;
        straight(side[3], arc1[3], arc0[0]);
        tpar[3] = t1;
        patch_curve curve[4]{};
        for (int j = 0; j < 4; ++j) {
            patch_curve* c = &curve[(k + j) % 4];
            radial_to_fixed(pfs, side[j][0].x, side[j][0].y, &c->vertex.p);
            radial_to_fixed(pfs, side[j][1].x, side[j][1].y, &c->control[0]);
            radial_to_fixed(pfs, side[j][2].x, side[j][2].y, &c->control[1]);
            c->vertex.cc[0] = static_cast<float>(tpar[j]);
            c->vertex.cc[1] = 0;
        }
        for (int j = 0; j < 4; ++j) curve[j].straight = ((k + j) % 2) != 0;
        pfs->inner_sides = inner;
        const int code = patch_fill(pfs, curve, nullptr, Cp_transform);
        pfs->inner_sides = 0;
        if (code < 0) return code;
        a = b;
    }
    return 0;
}

}  // namespace

int R_tensor_annulus(patch_fill_state* pfs, double x0, double y0, double r0, double t0, double x1, double y1,
                     double r1, double t1) {
    const double dx = x1 - x0, dy = y1 - y0, d = std::hypot(dx, dy);
    int k;
    kq_point a;
    if (r1 >= r0 + d || r0 >= d + r1) {
        k = 1;
        a = {0, -1};
    } else {
        // The quadrants start across the axis (the second one starts along
        // it), so that a point reached by two circles is reached by both in
        // the left half or both in the right: the back quadrants, painted
        // after the front ones, then carry the larger parameter, as they
        // must.  Quadrants split along the nearest coordinate axis instead
        // would let a smaller circle paint over a larger one on a slanted
        // cone.
        k = 0;
        a = {dy / d, -dx / d};
    }
    // Where the function passes from one piece to the next (a stitching
    // function's bounds), the colour bends: a patch across the bend is not
    // monotonic and would be divided down to the smallest pieces, each in
    // one colour.  The annulus is cut along the family's circle at each
    // bend instead (every circle between the two belongs to the family),
    // and the pieces are painted from circle 0 towards circle 1, so that
    // where they overlap the larger parameter still lands last.
    double breaks[64];
    int n = t0 == t1 ? 0 : function_breaks(pfs->function, std::min(t0, t1), std::max(t0, t1), breaks, 0, 64);
    if (n < 0) n = 0;
    if (t1 > t0) {
        std::sort(breaks, breaks + n);
    } else {
        std::sort(breaks, breaks + n, [](double u, double v) { return u > v; });
    }
    // The arcs are flattened into chords, and a point of a chord lies up to
    // the flatness inside its circle: where the colour changes steeply
    // across the circles that puts it off by the flatness times that rate.
    // The flatness is narrowed so that this stays within the smoothness.
    const fixed saved_flatness = pfs->flatness_fixed;
    double rate = 0;
    const int code = annulus_color_rate(pfs, x0, y0, r0, t0, x1, y1, r1, t1, breaks, n, &rate);
    if (code < 0) return code;
    if (rate > 0 && saved_flatness > 0) {
        const double flat = pfs->smoothness / rate * 256, limit = saved_flatness;
        pfs->flatness_fixed = static_cast<fixed>(std::clamp(flat, limit / 8, limit));
    }
    kq_point from = {x0, y0};
    double from_r = r0, from_t = t0, from_s = 0;
    for (int i = 0; i <= n; ++i) {
        const bool last = i == n;
        const double s = last ? 1 : (breaks[i] - t0) / (t1 - t0);
        // Slivers thinner than a millionth of the annulus are left to their
        // neighbours.
        if (!last && (s - from_s < 1e-6 || s > 1 - 1e-6)) continue;
        const kq_point to = last ? kq_point{x1, y1} : kq_point{x0 + dx * s, y0 + dy * s};
        const double to_r = last ? r1 : r0 + (r1 - r0) * s;
        const double to_t = last ? t1 : breaks[i];
        const int code = annulus_quadrants(pfs, k, a, from, from_r, from_t, to, to_r, to_t, from_s > 0, !last);
        if (code < 0) {
            pfs->flatness_fixed = saved_flatness;
            return code;
        }
        from = to;
        from_r = to_r;
        from_t = to_t;
        from_s = s;
    }
    pfs->flatness_fixed = saved_flatness;
    return 0;
}

int R_tensor_cone_apex(patch_fill_state* pfs, double xa, double ya, double ra, double xb, double yb, double rb,
                       double t) {
    const double c = ra / (ra - rb);
    return R_tensor_annulus(pfs, xb, yb, rb, t, xa + (xb - xa) * c, ya + (yb - ya) * c, 0, t);
}

int R_obtuse_cone(patch_fill_state* pfs, bool fill_disc, double xa, double ya, double ra, double xb, double yb,
                  double rb, double t, double R) {
    const double dx = xb - xa, dy = yb - ya, dist = std::hypot(dx, dy);
    const double h = ra / (ra - rb);
    const double L = std::sqrt(std::max(0.0, dx * dx + dy * dy - (rb - ra) * (rb - ra))) * h;
    R *= 1.4143;
    if (ra * 1e-7 > L) {
        // The cone is nearly a half plane: two triangles from the apex.
        const double ax = xa + dx * h, ay = ya + dy * h;
        const double fx = dx * R / dist, fy = dy * R / dist;
        int code = R_fill_triangle_new(pfs, ax, ay, ax - fy, ay + fx, ax - fx, ay - fy, t);
        if (code >= 0) code = R_fill_triangle_new(pfs, ax, ay, ax - fx, ay - fy, ax + fy, ay - fx, t);
        return code;
    }
    // The circle whose tangent from the apex is R long can stop short of
    // circles that still cross the rectangle (inside circle a, towards its
    // far side): a point within R0 of circle a's centre lies on no circle
    // of the family further from it than (ra + R0) / (dist - |ra - rb|)
    // times the distance between the centres.  The cone reaches that far
    // (at most 16 times as far as the tangent rule, past which only slivers
    // along the cone's sides remain).
    double s = h - R * h / L;
    const double e = std::fabs(ra - rb);
    if (dist > e) {
        const double reach = (ra + R / 1.4143) / (dist - e);
        s = std::min(s, std::max(-reach, 16 * s));
    }
    const double ex = xa + dx * s, ey = ya + dy * s, er = ra + (rb - ra) * s;   // R ra / L at the tangent rule
    int code = R_tensor_annulus(pfs, xa, ya, ra, t, ex, ey, er, t);
    if (code >= 0 && fill_disc) code = R_tensor_annulus(pfs, ex, ey, er, t, ex, ey, 0, t);
    return code;
}

int R_outer_circle(patch_fill_state* pfs, const kq_rect* rect, double xa, double ya, double ra, double xb,
                   double yb, double rb, double* x1, double* y1, double* r1) {
    static_cast<void>(pfs);
    const double dx = xb - xa, dy = yb - ya;
    double m, l;
    if (std::fabs(dx) > std::fabs(dy)) {
        const double o = dx + rb - ra, q = dx - rb + ra;
        if (o == 0 || q == 0) return kq_error_unregistered;
        m = (rect->q.x - xa + ra) / q;
        l = (rect->p.x - xa - ra) / o;
    } else {
        const double o = dy + rb - ra, q = dy - rb + ra;
        if (o == 0 || q == 0) return kq_error_unregistered;
        m = (rect->q.y - ya + ra) / q;
        l = (rect->p.y - ya - ra) / o;
    }
    double s = l >= 1 ? ((m >= 1 && m >= l) ? m : l) : (m >= 1 ? m : 1);
    double r = ra + (rb - ra) * s;
    if (r < 0) {
        r = 0;
        s = ra / (ra - rb);
    }
    *x1 = xa + dx * s;
    *y1 = ya + dy * s;
    *r1 = r;
    return 0;
}

int R_extensions(patch_fill_state* pfs, const kq_rect* rect, bool start, bool end, double d0, double d1) {
    const kq_shading_R_params_t* p = radial_params(pfs);
    const double x0 = p->Coords[0], y0 = p->Coords[1], r0 = p->Coords[2];
    const double x1 = p->Coords[3], y1 = p->Coords[4], r1 = p->Coords[5];
    const double d = std::hypot(x1 - x0, y1 - y0), e = std::fabs(r1 - r0);
    int code = 0;
    if (e >= d - 1e-7 * (e + d)) {
        // One circle inside the other.  When they touch (d > 0 and e no
        // more than d), every circle of the growing side touches them at the
        // same point, and the circles never reach past the tangent there: a
        // disc about the larger circle's centre would paint that half plane
        // too.  The circles themselves are swept instead, out to one whose
        // radius is 64 times the rectangle's (past it, only a sliver along
        // the tangent is left).
        const bool touching = d > 0 && e <= d + 1e-7 * (e + d);
        if (r1 < r0) {
            if (start) {
                const double R = R_rect_radius(rect, x0, y0);
                if (touching) {
                    const double s = -(64 * R) / e;
                    code = R_tensor_annulus(pfs, x0 + (x1 - x0) * s, y0 + (y1 - y0) * s, r0 + (r1 - r0) * s, d0,
                                            x0, y0, r0, d0);
                } else if (r0 < R) {
                    code = R_tensor_annulus(pfs, x0, y0, R, d0, x0, y0, r0, d0);
                }
            }
            if (code >= 0 && end && r1 > 0) code = R_tensor_annulus(pfs, x1, y1, r1, d1, x1, y1, 0, d1);
        } else {
            if (end) {
                const double R = R_rect_radius(rect, x1, y1);
                if (touching) {
                    const double s = 1 + (64 * R) / e;
                    code = R_tensor_annulus(pfs, x1, y1, r1, d1, x0 + (x1 - x0) * s, y0 + (y1 - y0) * s,
                                            r0 + (r1 - r0) * s, d1);
                } else if (r1 < R) {
                    code = R_tensor_annulus(pfs, x1, y1, R, d1, x1, y1, r1, d1);
                }
            }
            if (code >= 0 && start && r0 > 0) code = R_tensor_annulus(pfs, x0, y0, r0, d0, x0, y0, 0, d0);
        }
    } else if (e > d / 3) {
        // A cone.
        if (r1 < r0) {
            if (start) code = R_obtuse_cone(pfs, true, x0, y0, r0, x1, y1, r1, d0, R_rect_radius(rect, x0, y0));
            if (code >= 0 && end && r1 != 0) code = R_tensor_cone_apex(pfs, x0, y0, r0, x1, y1, r1, d1);
        } else {
            if (end) code = R_obtuse_cone(pfs, false, x1, y1, r1, x0, y0, r0, d1, R_rect_radius(rect, x1, y1));
            if (code >= 0 && start && r0 != 0) code = R_tensor_cone_apex(pfs, x1, y1, r1, x0, y0, r0, d0);
        }
    } else {
        // Nearly a cylinder.
        double x, y, r;
        if (start) {
            code = R_outer_circle(pfs, rect, x1, y1, r1, x0, y0, r0, &x, &y, &r);
            if (code >= 0) code = R_tensor_annulus(pfs, x0, y0, r0, d0, x, y, r, d0);
        }
        if (code >= 0 && end) {
            code = R_outer_circle(pfs, rect, x0, y0, r0, x1, y1, r1, &x, &y, &r);
            if (code >= 0) code = R_tensor_annulus(pfs, x1, y1, r1, d1, x, y, r, d1);
            if (code > 0) code = 0;
        }
    }
    return code;
}

int R_fill_rect_with_const_color(patch_fill_state* pfs, const kq_fixed_rect* rect, double t) {
    patch_color* c[1];
    std::uint8_t* saved = reserve_colors(pfs, c, 1);
    if (!saved) return kq_error_unregistered;
    c[0]->t[0] = static_cast<float>(t);
    c[0]->t[1] = 0;
    int code = patch_resolve_color(c[0], pfs);
    if (code >= 0) {
        const fill_vertex v00{{rect->p.x, rect->p.y}, c[0]}, v01{{rect->q.x, rect->p.y}, c[0]};
        const fill_vertex v10{{rect->p.x, rect->q.y}, c[0]}, v11{{rect->q.x, rect->q.y}, c[0]};
        quadrangle_patch quad;
        quad.p[0][0] = &v00;
        quad.p[0][1] = &v01;
        quad.p[1][0] = &v10;
        quad.p[1][1] = &v11;
        code = constant_color_quadrangle(pfs, &quad);
    }
    release_colors(pfs, saved);
    return code;
}

int R_fill_triangle_new(patch_fill_state* pfs, double x0, double y0, double x1, double y1, double x2, double y2,
                        double t) {
    patch_color* c[1];
    std::uint8_t* saved = reserve_colors(pfs, c, 1);
    if (!saved) return kq_error_unregistered;
    fill_vertex p0{{}, c[0]}, p1{{}, c[0]}, p2{{}, c[0]};
    const kq_matrix_fixed* fm = &pfs->imager_state->ctm;
    int code = kq_point_transform2fixed(fm, x0, y0, &p0.p);
    if (code >= 0) code = kq_point_transform2fixed(fm, x1, y1, &p1.p);
    if (code >= 0) code = kq_point_transform2fixed(fm, x2, y2, &p2.p);
    if (code >= 0) {
        c[0]->t[0] = c[0]->t[1] = static_cast<float>(t);
        code = patch_resolve_color(c[0], pfs);
    }
    if (code >= 0) code = mesh_triangle(pfs, &p0, &p1, &p2);
    release_colors(pfs, saved);
    return code;
}

int kq_shading_R_fill_rectangle(const kq_shading_t* psh, const kq_rect* rect, const kq_fixed_rect* rect_clip,
                                kx_device* dev, kq_imager_state* pis) {
    const auto* p = &reinterpret_cast<const kq_shading_R_t*>(psh)->params;
    if (!p->Function) return kq_error_rangecheck;
    const double x0 = p->Coords[0], y0 = p->Coords[1], r0 = p->Coords[2];
    const double x1 = p->Coords[3], y1 = p->Coords[4], r1 = p->Coords[5];
    if (r0 == 0 && r1 == 0) return 0;
    patch_fill_state pfs{};
    int code = fb_ar_init_fill_state(&pfs, psh, rect_clip, dev, pis, p->Function);
    if (code < 0) return code;
    pfs.function_arg_shift = 1;
    pfs.may_self_intersect = false;
    const double area = radial_pi * r0 * r0 / 2 + radial_pi * r1 * r1 / 2 +
                        (r0 + r1) / 2 * std::hypot(x1 - x0, y1 - y0);
    const double w = rect->q.x - rect->p.x, h = rect->q.y - rect->p.y;
    if (area <= 8 * w * w && area <= 8 * h * h) {
        code = radial_plain_order(&pfs, rect);
    } else {
        code = radial_visible_order(&pfs, rect);
    }
    return fb_ar_term_fill_state(&pfs, code);
}

}  // namespace corvane
