// Linear-colour fills: trapezoids, triangles and scan lines whose colour
// varies linearly, as handed down by smooth shadings.
//
// Colours are 31-bit fractions per device colour component (0 .. 2^31 - 1
// for 0 .. 1).  Trapezoids and triangles are scan-converted with the edge
// arithmetic and pixel rule of the ordinary trapezoid fills; each scan
// line's colour is interpolated along both edges and the line goes to the
// device's fill_linear_color_scanline, whose default turns the colour run
// into constant-index rectangles.  A trapezoid or triangle too wide for the
// 64-bit gradient arithmetic is declined (result 0) so that the shading
// code subdivides it.
//
// The defaults of the three device slots are declared in device.h.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/device/device.h"

namespace corvane {

// The attributes of a linear-colour fill, built by the shading code.  Only
// the fields below are read by the device defaults.
struct kx_linear_fill_attrs {
    const kq_fixed_rect* clip;   // in the fill's own (possibly swapped) coordinates; none = no clip
    int swap_axes;               // x and y are exchanged in the fill's coordinates
    fixed ystart, yend;          // y range of colours taken from the whole fill
    const void* ht;              // halftone (not read here)
    kq_logical_operation lop;    // logical operation (not read here)
};
static_assert(std::is_trivially_copyable_v<kx_linear_fill_attrs>);

// A side of a linear-colour trapezoid: the line from start to end (end.y >=
// start.y) and the colours at its two ends, each one fraction per device
// colour component, or none.
struct kx_color_edge {
    kq_fixed_point start, end;
    const frac31* c0;
    const frac31* c1;
};

// The scan-conversion of a linear-colour trapezoid between ybot and ytop.
// The two behave the same: the axis swap is done by the scan-line procedure
// from fa->swap_axes.  `flags` and `pdcolor` are not read.  0, or the first
// negative result of the device's fill_linear_color_scanline.
int kx_fill_trapezoid_as_lc(kx_device* dev, const kx_color_edge* left,
                            const kx_color_edge* right, fixed ybot, fixed ytop, int flags,
                            const kx_device_color* pdcolor, const kx_linear_fill_attrs* fa);
int kx_fill_trapezoid_ns_lc(kx_device* dev, const kx_color_edge* left,
                            const kx_color_edge* right, fixed ybot, fixed ytop, int flags,
                            const kx_device_color* pdcolor, const kx_linear_fill_attrs* fa);

// The colour index of a colour: the top comp_bits[k] bits of each
// component's fraction placed at comp_shift[k].
kx_color_index kx_linear_color_index(const kx_device* dev, const frac31* c);

}  // namespace corvane
