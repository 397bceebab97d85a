// Function-based and axial shading fills: the visible part of the shading
// as one or a few large patches handed to the patch fill.
#pragma once

#include "base/geom/matrix.h"
#include "base/shading/shading.h"

namespace corvane {

// Transforms (x, y) in floating point and converts each coordinate to
// fixed, clamped to +-8387607.99609375 device units (1000 pixels inside
// the fixed range); values inside are multiplied by 256 and truncated.  0.
int kq_point_transform2fixed_clamped(const kq_matrix_fixed* fm, double x, double y, kq_fixed_point* pt);

int kq_shading_Fb_fill_rectangle(const kq_shading_t* psh, const kq_rect* rect, const kq_fixed_rect* rect_clip,
                                 kx_device* dev, kq_imager_state* pis);
int kq_shading_A_fill_rectangle(const kq_shading_t* psh, const kq_rect* rect, const kq_fixed_rect* rect_clip,
                                kx_device* dev, kq_imager_state* pis);

}  // namespace corvane
