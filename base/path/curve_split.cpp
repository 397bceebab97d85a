// Monotonic splitting of cubic curves.
//
// The turning points of one coordinate are the roots of the derivative
// A t^2 + 2B t + C (A = 3a of the power form, B = b, C = c).  The common
// degenerate shapes (no cubic term, a zero start or end derivative) are
// solved directly, which keeps their roots exact; the general case uses the
// discriminant, computed in 128 bits since B^2 reaches 2^70.
#include "base/path/curve_split.h"

#include <cmath>
#include <cstdint>

namespace corvane {

namespace {

using i64 = std::int64_t;

inline i64 abs64(i64 v) { return v < 0 ? -v : v; }
inline bool opposite_signs(i64 a, i64 b) { return (a < 0 && b > 0) || (a > 0 && b < 0); }

// Nearest fixed value of v, a half rounding up, clamped to the fixed range.
inline fixed round_fixed(double v) {
    const double r = std::floor(v + 0.5);
    if (!(r > static_cast<double>(min_fixed))) return r != r ? 0 : min_fixed;   // NaN gives 0
    if (r >= static_cast<double>(max_fixed)) return max_fixed;
    return static_cast<fixed>(r);
}

// A coordinate of the curve in power form, relative to its start.
struct coord_poly {
    double a, b, c, q0;   // q(t) = a t^3 + b t^2 + c t + q0
    double at(double t) const { return ((a * t + b) * t + c) * t + q0; }
    double slope(double t) const { return (3 * a * t + 2 * b) * t + c; }
};

coord_poly make_poly(fixed q0, fixed q1, fixed q2, fixed q3) {
    const i64 c = 3 * (i64{q1} - q0);
    const i64 b = 3 * (i64{q0} - 2 * i64{q1} + q2);
    const i64 a = i64{q3} - b - c - q0;
    return {static_cast<double>(a), static_cast<double>(b), static_cast<double>(c), static_cast<double>(q0)};
}

// A control vector that points away from the chord (start to end) turns round.
inline kq_fixed_point toward_chord(kq_fixed_point base, kq_fixed_point cp, kq_fixed_point other) {
    const i64 vx = i64{cp.x} - base.x, vy = i64{cp.y} - base.y;
    const double dot = static_cast<double>(vx) * static_cast<double>(i64{other.x} - base.x) +
                       static_cast<double>(vy) * static_cast<double>(i64{other.y} - base.y);
    if (dot >= 0) return cp;
    return {round_fixed(static_cast<double>(base.x) - static_cast<double>(vx)),
            round_fixed(static_cast<double>(base.y) - static_cast<double>(vy))};
}

struct split_root {
    double t;
    int tags;   // 1 turns in x, 2 turns in y
};

}  // namespace

int kx_curve_monotonic_points(fixed q0, fixed q1, fixed q2, fixed q3, double pst[2]) {
    const i64 c = 3 * (i64{q1} - q0);
    const i64 b = 3 * (i64{q2} - q1) - c;
    const i64 a3 = 3 * (i64{q3} - 3 * (i64{q2} - q1) - q0);
    int n = 0;
    if (a3 == 0) {
        // Quadratic: the derivative 2b t + c is linear.
        if (c != 0 && opposite_signs(c, b) && abs64(c) < abs64(2 * b))
            pst[n++] = -static_cast<double>(c) / (2.0 * static_cast<double>(b));
    } else if (c == 0) {
        // Flat at the start: the other root of a3 t^2 + 2b t.
        if (b != 0 && opposite_signs(a3, b) && abs64(2 * b) < abs64(a3))
            pst[n++] = -2.0 * static_cast<double>(b) / static_cast<double>(a3);
    } else if (q3 == q2) {
        // Flat at the end: the root other than t = 1.
        if (opposite_signs(a3, b) && abs64(a3) < abs64(2 * b) && abs64(2 * b) < 2 * abs64(a3))
            pst[n++] = static_cast<double>(-2 * b - a3) / static_cast<double>(a3);
    } else {
        const i64 dv1 = a3 + 2 * b + c;   // derivative at t = 1
        if (opposite_signs(c, dv1) || (opposite_signs(a3, b) && abs64(b) < abs64(a3))) {
            const __int128 d = static_cast<__int128>(b) * b - static_cast<__int128>(a3) * c;
            if (d >= 0) {
                const double sq = std::sqrt(static_cast<double>(d));
                const double da = static_cast<double>(a3), db = static_cast<double>(b);
                double r1 = (-db - sq) / da, r2 = (-db + sq) / da;
                if (r1 > r2) {
                    const double t = r1;
                    r1 = r2;
                    r2 = t;
                }
                if (r1 > 0 && r1 < 1) pst[n++] = r1;
                if (d != 0 && r2 > 0 && r2 < 1) pst[n++] = r2;
            }
        }
    }
    return n;
}

int kx_curve_monotonize(path* ppath, const curve* pc) {
    const kq_fixed_point p0 = ppath->position, p1 = pc->p1, p2 = pc->p2, p3 = pc->point;
    segment_notes notes = pc->notes;
    double tx[2], ty[2];
    const int nx = kx_curve_monotonic_points(p0.x, p1.x, p2.x, p3.x, tx);
    const int ny = kx_curve_monotonic_points(p0.y, p1.y, p2.y, p3.y, ty);

    // Sorted roots with their tags; near-duplicates merge, roots at the ends go.
    split_root all[4];
    int n = 0;
    for (int i = 0; i < nx; ++i) all[n++] = {tx[i], 1};
    for (int i = 0; i < ny; ++i) all[n++] = {ty[i], 2};
    for (int i = 1; i < n; ++i)
        for (int j = i; j > 0 && all[j].t < all[j - 1].t; --j) {
            const split_root r = all[j];
            all[j] = all[j - 1];
            all[j - 1] = r;
        }
    constexpr double eps = 1e-7;
    int first = 0;
    while (first < n && all[first].t < eps) ++first;
    while (n > first && all[n - 1].t > 1 - eps) --n;
    split_root roots[4];
    int count = 0;
    for (int i = first; i < n; ++i) {
        if (count > 0 && all[i].t - roots[count - 1].t < eps) {
            roots[count - 1].t = (roots[count - 1].t + all[i].t) / 2;
            roots[count - 1].tags |= all[i].tags;
        } else {
            roots[count++] = all[i];
        }
    }
    if (count == 0) return kx_path_add_curve_notes(ppath, p1.x, p1.y, p2.x, p2.y, p3.x, p3.y, notes);

    const coord_poly px = make_poly(p0.x, p1.x, p2.x, p3.x);
    const coord_poly py = make_poly(p0.y, p1.y, p2.y, p3.y);
    kq_fixed_point start = p0;
    double dsx = 0, dsy = 0;   // rounded derivative at the piece's start
    double s = 0;
    for (int i = 0; i < count; ++i) {
        const double t = roots[i].t, third = (t - s) / 3;
        const kq_fixed_point end = {round_fixed(px.at(t)), round_fixed(py.at(t))};
        const double dx = (roots[i].tags & 1) ? 0.0 : std::floor(px.slope(t) + 0.5);
        const double dy = (roots[i].tags & 2) ? 0.0 : std::floor(py.slope(t) + 0.5);
        kq_fixed_point c1;
        if (i == 0)
            c1 = {round_fixed(p0.x + (static_cast<double>(p1.x) - p0.x) * t),
                  round_fixed(p0.y + (static_cast<double>(p1.y) - p0.y) * t)};
        else
            c1 = {round_fixed(start.x + dsx * third), round_fixed(start.y + dsy * third)};
        kq_fixed_point c2 = {round_fixed(end.x - dx * third), round_fixed(end.y - dy * third)};
        c1 = toward_chord(start, c1, end);
        c2 = toward_chord(end, c2, start);
        int code = kx_path_add_curve_notes(ppath, c1.x, c1.y, c2.x, c2.y, end.x, end.y, notes);
        if (code < 0) return code;
        notes |= sn_not_first;
        start = end;
        dsx = dx;
        dsy = dy;
        s = t;
    }
    const double rest = 1 - s;
    kq_fixed_point c1 = {round_fixed(start.x + dsx * rest / 3), round_fixed(start.y + dsy * rest / 3)};
    kq_fixed_point c2 = {round_fixed(p3.x - (static_cast<double>(p3.x) - p2.x) * rest),
                         round_fixed(p3.y - (static_cast<double>(p3.y) - p2.y) * rest)};
    c1 = toward_chord(start, c1, p3);
    c2 = toward_chord(p3, c2, start);
    return kx_path_add_curve_notes(ppath, c1.x, c1.y, c2.x, c2.y, p3.x, p3.y, notes);
}

}  // namespace corvane
