// Private helpers shared by the hinter's fitting and output code: walking a
// contour's ring of poles, grid alignment, and the steps of the end of a
// glyph that live in t1_hinter_output.cpp.
//
// A contour that starts at pole b and whose closing pole is e forms the ring
// b .. e - 1: the pole after e - 1 is b, the pole before b is e - 1.  The
// closing pole itself belongs to no ring.
#pragma once

#include <cstdint>

#include "base/type1/t1_hinter.h"

namespace corvane {

inline int pole_kind(const t1_hinter* h, int i) {
    return i >= 0 && i < h->pole_count ? h->pole[i].kind : -1;
}

inline int ring_first(const t1_hinter* h, int j) { return h->contour[h->pole[j].contour]; }
inline int ring_close(const t1_hinter* h, int j) { return h->contour[h->pole[j].contour + 1] - 1; }

// True when pole j lies in a non-empty ring of a closed contour.
inline bool in_ring(const t1_hinter* h, int j) {
    if (j < 0 || j >= h->pole_count) return false;
    const int c = h->pole[j].contour;
    if (c < 0 || c >= h->contour_count) return false;
    return j >= h->contour[c] && j < h->contour[c + 1] - 1;
}

inline int ring_next(const t1_hinter* h, int j) { return j == ring_close(h, j) - 1 ? ring_first(h, j) : j + 1; }
inline int ring_prev(const t1_hinter* h, int j) { return j == ring_first(h, j) ? ring_close(h, j) - 1 : j - 1; }

// The next pole of j's ring that is not off-curve (j itself when none is).
inline int next_on_curve(const t1_hinter* h, int j) {
    int n = ring_next(h, j);
    while (n != j && h->pole[n].kind == t1_offcurve) n = ring_next(h, n);
    return n;
}

// The nearest pole at or before p (within its contour) that is not off-curve.
inline int prev_on_curve(const t1_hinter* h, int p) {
    const int b = ring_first(h, p);
    int j = p - 1;
    while (j > b && h->pole[j].kind == t1_offcurve) j--;
    return j;
}

std::int32_t t1_hinter__align_stem_width(const t1_hinter* h, std::int32_t w, const t1_hinter_hint* hint);
void t1_hinter__align_to_grid__general(const t1_hinter* h, std::int32_t unit, std::int32_t x, std::int32_t y,
                                       std::int32_t* rx, std::int32_t* ry, bool whole_pixels, bool origin);
void t1_hinter__align_to_grid__final(const t1_hinter* h, std::int32_t* x, std::int32_t* y, std::int32_t rx,
                                     std::int32_t ry);
void t1_hinter__align_to_grid(const t1_hinter* h, std::int32_t unit, std::int32_t* x, std::int32_t* y,
                              bool whole_pixels);

void t1_hinter__interpolate_other_poles(t1_hinter* h);
int t1_hinter__fix_contour_signs(t1_hinter* h);
int t1_hinter__export(t1_hinter* h);

// Curve routines on integer glyph coordinates.
struct t1_point {
    std::int64_t x, y;
};
int bar_samples(std::int64_t dx, std::int64_t dy);
int curve_log2_samples(const t1_point p[4]);
// Whether segments a0-a1 and b0-b1 meet (crossing or touching), exactly.
int t1_segments_meet(t1_point a0, t1_point a1, t1_point b0, t1_point b1);
int intersect_curve_bar_rec(int m, int n, std::int64_t X, std::int64_t Y, const t1_point c[4]);
int intersect_curve_curve_rec(int a, int b, const t1_point c1[4], const t1_point c2[4]);
// Winding angle of a curve (points relative to the test point) around the
// origin, or t1_winding_marker when the origin lies on it.
double curve_winding_angle_rec(int depth, const t1_point c[4]);
inline constexpr double t1_winding_marker = -100000;

}  // namespace corvane
