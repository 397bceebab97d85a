// Floating-point helpers (see util_math.h).
#include "base/core/util_math.h"

#include <cmath>

#include "base/core/diag.h"
#include "base/core/errors.h"

namespace corvane {

static const double degrees_to_radians = 0.017453292519943295;

// Quadrant of angle when angle / 90 is whole (0 to 3), else -1.
static int exact_quadrant(double angle)
{
    double quot = angle / 90;
    if (!std::isfinite(quot) || std::floor(quot) != quot)
        return -1;
    // fmod is exact, and stays clear of converting a huge double to int.
    double q = std::fmod(quot, 4.0);
    if (q < 0)
        q += 4;
    return static_cast<int>(q);
}

static const double quadrant_sin[4] = {0, 1, 0, -1};
static const double quadrant_cos[4] = {1, 0, -1, 0};

double kq_sin_degrees(double angle)
{
    int q = exact_quadrant(angle);
    return q >= 0 ? quadrant_sin[q] : std::sin(angle * degrees_to_radians);
}

double kq_cos_degrees(double angle)
{
    int q = exact_quadrant(angle);
    return q >= 0 ? quadrant_cos[q] : std::cos(angle * degrees_to_radians);
}

void kq_sincos_degrees(double angle, kq_sincos_t *out)
{
    int q = exact_quadrant(angle);
    if (q >= 0) {
        out->sin = quadrant_sin[q];
        out->cos = quadrant_cos[q];
        out->orthogonal = 1;
    } else {
        double r = angle * degrees_to_radians;
        out->sin = std::sin(r);
        out->cos = std::cos(r);
        out->orthogonal = 0;
    }
}

int kq_atan2_degrees(double y, double x, double *angle)
{
    if (y != 0) {
        double a = std::atan2(y, x) * 57.29577951308232;
        *angle = a < 0 ? a + 360 : a;
        return 0;
    }
    if (x == 0)
        return kq_log_error(kq_error_undefinedresult, "base/kqmisc", 944);
    *angle = x < 0 ? 180 : 0;
    return 0;
}

double kq_sqrt(double value, const char *file, int line)
{
    if (kq_debug_c('~')) {
        errprintf_nomem("[~]sqrt(%g) at %s:%d\n", value, file, line);
        dflush();
    }
    return std::sqrt(value);
}

using wide = __int128; // triple products of 33-bit differences need ~100 bits

static int sign_of(wide v)
{
    return v > 0 ? 1 : v < 0 ? -1 : 0;
}

// a lies strictly between lo and hi, in either order.
static bool strictly_between(wide a, wide lo, wide hi)
{
    return lo < hi ? (lo < a && a < hi) : (hi < a && a < lo);
}

int kx_intersect_small_bars(fixed q0x, fixed q0y, fixed q1x, fixed q1y, fixed q2x, fixed q2y,
                            fixed q3x, fixed q3y, fixed *ry, int *inexact)
{
    wide d1x = wide(q1x) - q0x, d1y = wide(q1y) - q0y;
    wide d2x = wide(q2x) - q0x, d2y = wide(q2y) - q0y;
    wide d3x = wide(q3x) - q0x, d3y = wide(q3y) - q0y;

    if ((d1x == 0 && d1y == 0) || (d2x == 0 && d2y == 0) || (d3x == 0 && d3y == 0))
        return 0;
    if ((q1x == q2x && q1y == q2y) || (q1x == q3x && q1y == q3y) || (q2x == q3x && q2y == q3y))
        return 0;

    int s2 = sign_of(d1x * d2y - d1y * d2x);
    int s3 = sign_of(d1x * d3y - d1y * d3x);

    // An end of the second segment on the line of the first: it is the
    // crossing when it lies within the first segment's box from q0.
    if (s2 == 0) {
        if (s3 != 0 && 0 <= d2x && d2x <= d1x && 0 <= d2y && d2y <= d1y) {
            *ry = q2y;
            *inexact = 0;
            return 1;
        }
        return 0;
    }
    if (s3 == 0) {
        if (0 <= d3x && d3x <= d1x && 0 <= d3y && d3y <= d1y) {
            *ry = q3y;
            *inexact = 0;
            return 1;
        }
        return 0;
    }
    if (s2 == s3)
        return 0; // both ends on the same side

    wide ex = wide(q3x) - q2x, ey = wide(q3y) - q2y;
    wide v = d1x * ey - d1y * ex; // non-zero: the ends lie on opposite sides
    wide w = d1y * (d2x * ey - d2y * ex);
    if (v < 0) {
        v = -v;
        w = -w;
    }
    // a = floor(w / v): the crossing's height above q0.
    wide a = w / v;
    if (w % v != 0 && w < 0)
        --a;
    if (a < INT32_MIN || a > INT32_MAX)
        return 0;
    if (!strictly_between(a, 0, d1y) || !strictly_between(a, d2y, d3y))
        return 0;
    wide y = wide(q0y) + a;
    if (y < INT32_MIN || y > INT32_MAX)
        return 0;
    *ry = static_cast<fixed>(y);
    *inexact = v * a < w ? 1 : 0;
    return 1;
}

} // namespace corvane
