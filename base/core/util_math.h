// Floating-point helpers: sine and cosine of angles in degrees (exact at
// multiples of 90), and the crossing of two short fixed-point segments.
#pragma once

#include "base/core/errors.h"
#include "base/core/imath.h"

namespace corvane {

struct kq_sincos_t {
    double sin;
    double cos;
    int orthogonal; // 1 when both came from the exact table (a multiple of 90)
};

// Exact 0, 1 or -1 when angle / 90 is a whole number, otherwise the C
// library's value for angle converted to radians.
double kq_sin_degrees(double angle);
double kq_cos_degrees(double angle);
void kq_sincos_degrees(double angle, kq_sincos_t *out);

// The angle of (x, y) in degrees, in [0, 360): 0 on success, -23 (logged)
// when x and y are both 0.
int kq_atan2_degrees(double y, double x, double *angle);

// The square root; with debug flag '~' each call is traced with the caller's
// source position first.
double kq_sqrt(double value, const char *file, int line);
#define kq_sqrt_here(value) ::corvane::kq_sqrt((value), KQ_SOURCE_FILE, __LINE__)

// 1 when segment q0q1 crosses segment q2q3, with the crossing's y in *ry and
// *inexact set to 1 when that y was rounded down; else 0.  Meant for short
// segments ("bars"); the arithmetic is exact whatever the coordinates.
int kx_intersect_small_bars(fixed q0x, fixed q0y, fixed q1x, fixed q1y, fixed q2x, fixed q2y,
                            fixed q3x, fixed q3y, fixed *ry, int *inexact);

} // namespace corvane
