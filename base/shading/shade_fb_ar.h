// Function-based, axial and radial shading fills: the visible part of the
// shading as one or a few large patches handed to the patch fill.
#pragma once

#include "base/geom/matrix.h"
#include "base/shading/patch_fill.h"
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
int kq_shading_R_fill_rectangle(const kq_shading_t* psh, const kq_rect* rect, const kq_fixed_rect* rect_clip,
                                kx_device* dev, kq_imager_state* pis);

// The set-up the three fills share: shade_init_fill_state, the shading,
// the fixed rectangle and the function, then init_patch_fill_state.  0, or
// the set-up's error with the state already released.
int fb_ar_init_fill_state(patch_fill_state* pfs, const kq_shading_t* psh, const kq_fixed_rect* rect_clip,
                          kx_device* dev, kq_imager_state* pis, const kq_function_t* function);
// Releases the state: -28 when the colour stack was left unbalanced, else
// code.
int fb_ar_term_fill_state(patch_fill_state* pfs, int code);

// ---- Radial building blocks ----------------------------------------------------------
// The fill state's shading is the radial shading; all geometry is in
// shading space and goes through the imager state's CTM.

// The region swept from circle 0 to circle 1, circle 0 carrying the
// colour parameter t0 and circle 1 t1, as four patches (one per quadrant).
int R_tensor_annulus(patch_fill_state* pfs, double x0, double y0, double r0, double t0, double x1, double y1,
                     double r1, double t1);
// The start and/or end Extend regions of the shading beyond circle 0 and
// circle 1, as far as they can reach the shading-space rectangle.
int R_extensions(patch_fill_state* pfs, const kq_rect* rect, bool start, bool end, double d0, double d1);
// The cone from circle a to its apex, colour t throughout.
int R_tensor_cone_apex(patch_fill_state* pfs, double xa, double ya, double ra, double xb, double yb, double rb,
                       double t);
// The cone beyond circle a, away from circle b (ra > rb), out to a circle
// reaching R; with fill_disc its inner disc too.
int R_obtuse_cone(patch_fill_state* pfs, bool fill_disc, double xa, double ya, double ra, double xb, double yb,
                  double rb, double t, double R);
// The circle of the family moving from circle a through circle b at which
// it has left the rectangle (at circle b at the earliest); -28 when a
// denominator is 0.
int R_outer_circle(patch_fill_state* pfs, const kq_rect* rect, double xa, double ya, double ra, double xb,
                   double yb, double rb, double* x1, double* y1, double* r1);
// The whole fixed rectangle in the colour at t.
int R_fill_rect_with_const_color(patch_fill_state* pfs, const kq_fixed_rect* rect, double t);
// A triangle in shading space in the colour at t.
int R_fill_triangle_new(patch_fill_state* pfs, double x0, double y0, double x1, double y1, double x2, double y2,
                        double t);
// The largest distance from (x, y) to a corner of the rectangle.
double R_rect_radius(const kq_rect* rect, double x, double y);

}  // namespace corvane
