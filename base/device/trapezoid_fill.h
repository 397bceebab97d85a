// Trapezoid, parallelogram and triangle fills and thin lines: the procedures
// that turn shapes given in fixed device coordinates into whole-pixel
// rectangles under the pixel-centre rule.
//
// A trapezoid is sampled at pixel centres: scan line iy (centre 256 iy + 128)
// is filled when ybot <= centre < ytop, and on it pixel ix is painted when
// X_left <= 256 ix + 128 < X_right, with X the exact position of each edge
// line at the centre.  The arithmetic keeps exact rational remainders, so two
// trapezoids that share an edge never paint a pixel twice and leave no gap.
//
// The default slots (kx_default_fill_trapezoid and friends) are declared in
// device.h; this header adds the named variants the fill engine calls and
// the edge stepper that the linear-colour fills reuse.
#pragma once

#include <cstdint>

#include "base/device/device.h"
#include "base/device/mem_spans.h"

namespace corvane {

// Per-edge state while scan lines advance.  The exact edge position X at the
// current scan-line centre satisfies X + 128 = x + (xf + h) / h, with
// -h <= xf < 0: x = floor(X + 128), and xf == -h exactly when X is a whole
// fixed value.  Kept in 64 bits so that steep edges and coordinates near the
// ends of the fixed range step without overflow; the values are the exact
// ones whatever the slope.
struct edge_stepper {
    std::int64_t h;         // height of the edge (1 for a vertical edge of height 0)
    std::int64_t ldi, ldf;  // change per scan line: 256 * dx = ldi * h + ldf, 0 <= ldf < h
    std::int64_t x, xf;
    bool vertical;          // every point has the same first pixel centre at or right of it
};

// Sets up an edge for the scan line whose centre is ymin.  Returns false
// for an edge that is not vertical but has no height (invalid input).
// Without steps the edge is placed on that line only and must not be
// stepped (a walk of one scan line).
bool edge_stepper_init(edge_stepper* e, const kq_fixed_edge* edge, std::int64_t ymin,
                       bool steps = true);

// The first pixel whose centre lies at or right of the edge (unbounded: as
// a 64-bit value).  An edge followed beyond its ends can leave the 32-bit pixel range; such
// positions are held at +-2^29, far outside any device, so that spans,
// their widths and midpoints stay in range.
inline std::int64_t edge_stepper_pixel_unbounded(const edge_stepper& e) {
    return (e.xf == -e.h ? e.x - 1 : e.x) >> 8;
}
inline int edge_stepper_pixel(const edge_stepper& e) {
    const std::int64_t p = edge_stepper_pixel_unbounded(e);
    constexpr std::int64_t lim = std::int64_t{1} << 29;
    return static_cast<int>(p < -lim ? -lim : p > lim ? lim : p);
}

// Moves the edge to the next scan line.  Without a branch: the carry is
// as likely as not on a slanted edge.
inline void edge_stepper_step(edge_stepper& e) {
    const std::int64_t xf = e.xf + e.ldf;
    const std::int64_t carry = xf >= 0 ? 1 : 0;
    e.xf = xf - (e.h & -carry);
    e.x += e.ldi + carry;
}

// Flags of the contiguous-fill variants: the bottom (top) of the trapezoid
// is a vertex where both edges meet.
inline constexpr int ftf_peak_bottom = 1;
inline constexpr int ftf_peak_top = 2;

// Swapped axes (x and y exchanged on input and output), the pure colour
// handed to the device's fill_rectangle.  The flags word is ignored.
int kx_fill_trapezoid_as_fd(kx_device* dev, const kq_fixed_edge* left,
                            const kq_fixed_edge* right, fixed ybot, fixed ytop, int flags,
                            const kx_device_color* pdcolor, kq_logical_operation lop);
// Contiguous fill, not swapped: empty spans widen to one pixel (except
// within half a pixel of a flagged peak) and the spans of neighbouring scan
// lines are joined so that the result is connected.  Direct (pure colour
// index to fill_rectangle) or through the device colour's fill_rectangle.
int kx_fill_trapezoid_cf_fd(kx_device* dev, const kq_fixed_edge* left,
                            const kq_fixed_edge* right, fixed ybot, fixed ytop, int flags,
                            const kx_device_color* pdcolor, kq_logical_operation lop);
int kx_fill_trapezoid_cf_nd(kx_device* dev, const kq_fixed_edge* left,
                            const kq_fixed_edge* right, fixed ybot, fixed ytop, int flags,
                            const kx_device_color* pdcolor, kq_logical_operation lop);
// The same contiguous fill written straight into the scan lines of the
// plain memory device spans was made for (see mem_spans.h): the pixels
// kx_fill_trapezoid_cf_fd paints there, without a call per rectangle.
int kx_fill_trapezoid_cf_spans(const mem_row_spans& spans, const kq_fixed_edge* left,
                               const kq_fixed_edge* right, fixed ybot, fixed ytop, int flags);
// The plain fill (not swapped, not contiguous) written the same way: the
// pixels kx_default_fill_trapezoid paints there in the spans' colour.
int kx_fill_trapezoid_spans(const mem_row_spans& spans, const kq_fixed_edge* left,
                            const kq_fixed_edge* right, fixed ybot, fixed ytop);

// a * b - c * fixed_mult_quo(a, b, c) in wrapping 32-bit arithmetic: the
// remainder of the floor division, which fits whenever the quotient does.
fixed fixed_mult_rem(fixed a, fixed b, fixed c);

}  // namespace corvane
