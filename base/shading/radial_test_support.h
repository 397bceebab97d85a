// The colour parameter a radial shading gives a point, worked out exactly:
// the largest s of the family of circles (centre c0 + s (c1 - c0), radius
// r0 + s (r1 - r0)) through the point with a radius of 0 or more, s in
// [0, 1] or, with the Extend flags, below 0 or above 1.  Shared by the
// radial fill's tests.
#pragma once

#include <cmath>
#include <optional>

namespace corvane::testing {

struct radial_case_geometry {
    double x0, y0, r0, x1, y1, r1;
    bool extend0, extend1;
};

// The parameter s (not clamped), or none when no circle of the family
// within the allowed range passes through (x, y).  which (when given) is
// set to 0 when s is the larger root of the circles' equation, 1 the
// smaller, -1 none: the painted area's parts where it changes are edges.
inline std::optional<double> radial_exact_s(const radial_case_geometry& g, double x, double y,
                                            int* which = nullptr) {
    const double dx = g.x1 - g.x0, dy = g.y1 - g.y0, dr = g.r1 - g.r0;
    const double px = x - g.x0, py = y - g.y0;
    const double a = dx * dx + dy * dy - dr * dr;
    const double b = px * dx + py * dy + g.r0 * dr;
    const double c = px * px + py * py - g.r0 * g.r0;
    double roots[2];
    int n = 0;
    if (std::fabs(a) < 1e-9 * (dx * dx + dy * dy + dr * dr + 1)) {
        if (b == 0) return std::nullopt;
        roots[n++] = c / (2 * b);
    } else {
        const double disc = b * b - a * c;
        if (disc < 0) return std::nullopt;
        const double sq = std::sqrt(disc);
        roots[n++] = (b + sq) / a;
        roots[n++] = (b - sq) / a;
    }
    std::optional<double> best;
    if (which) *which = -1;
    for (int i = 0; i < n; ++i) {
        const double s = roots[i];
        if (g.r0 + s * dr < 0) continue;
        if (s < 0 && !g.extend0) continue;
        if (s > 1 && !g.extend1) continue;
        if (!best || s > *best) {
            best = s;
            if (which) *which = (a < 0 && n == 2) ? 1 - i : i;
        }
    }
    return best;
}

// Whether (x, y) lies within a pixel of circle 0 or circle 1, or a point up
// to a pixel away from it (on a half-pixel grid) lies on another part of
// the shading: beyond an edge of the painted area or on the other root.
inline bool radial_near_edge(const radial_case_geometry& g, double x, double y) {
    int branch = -1, other = -1;
    const auto s = radial_exact_s(g, x, y, &branch);
    auto part = [](const std::optional<double>& v) { return !v ? 0 : *v < 0 ? 1 : *v <= 1 ? 2 : 3; };
    // Circle 0 and circle 1 themselves (the edges of slivers thinner than
    // the steps below too).
    if (std::fabs(std::hypot(x - g.x0, y - g.y0) - g.r0) < 1) return true;
    if (std::fabs(std::hypot(x - g.x1, y - g.y1) - g.r1) < 1) return true;
    for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx) {
            const auto n = radial_exact_s(g, x + 0.5 * dx, y + 0.5 * dy, &other);
            if (other != branch || part(n) != part(s)) return true;
        }
    return false;
}

}  // namespace corvane::testing
