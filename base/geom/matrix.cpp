// Matrix operations, transforms and the compact matrix encoding.
//
// Coefficients are stored as float32 and every product is computed in double
// before it is stored, except where a comment says a step is done in single
// precision: those roundings are what keeps device coordinates identical from
// one run (and one machine) to the next, so they are spelled out with explicit
// float casts.  The build disables contraction, so no step is fused.
#include "base/geom/matrix.h"
#include "base/core/util_math.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/core/errors.h"

namespace corvane {

namespace {

// Sine and cosine in degrees, exact (0, 1, -1) at whole multiples of 90.
void sincos_degrees(double angle, double* s, double* c) {
    kq_sincos_t sc;
    kq_sincos_degrees(angle, &sc);
    *s = sc.sin;
    *c = sc.cos;
}

inline bool dzero(double v) { return v == 0.0; }

}  // namespace

int kq_make_identity(kq_matrix* m) {
    *m = kq_matrix{1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f};
    return 0;
}

int kq_make_translation(double dx, double dy, kq_matrix* m) {
    *m = kq_matrix{1.0f, 0.0f, 0.0f, 1.0f, static_cast<float>(dx), static_cast<float>(dy)};
    return 0;
}

int kq_make_scaling(double sx, double sy, kq_matrix* m) {
    *m = kq_matrix{static_cast<float>(sx), 0.0f, 0.0f, static_cast<float>(sy), 0.0f, 0.0f};
    return 0;
}

int kq_make_rotation(double angle, kq_matrix* m) {
    double s, c;
    sincos_degrees(angle, &s, &c);
    *m = kq_matrix{static_cast<float>(c), static_cast<float>(s), static_cast<float>(-s),
                   static_cast<float>(c), 0.0f, 0.0f};
    return 0;
}

// The product a then b, shared by the float and double forms.  A is read
// completely before R is written, so R may alias A or B.
template <class A, class R>
static void multiply_into(const A* pa, const kq_matrix* pb, R* pr) {
    using T = decltype(pr->xx);
    const double axx = pa->xx, axy = pa->xy, ayx = pa->yx, ayy = pa->yy, atx = pa->tx,
                 aty = pa->ty;
    const double bxx = pb->xx, bxy = pb->xy, byx = pb->yx, byy = pb->yy, btx = pb->tx,
                 bty = pb->ty;
    double xx, xy, yx, yy, tx, ty;
    if (dzero(axy) && dzero(ayx)) {
        // Diagonal a: four multiplications fewer.
        tx = atx * bxx + btx;
        ty = aty * byy + bty;
        if (dzero(bxy)) {
            xy = 0.0;
        } else {
            xy = axx * bxy;
            ty += atx * bxy;
        }
        xx = axx * bxx;
        if (dzero(byx)) {
            yx = 0.0;
        } else {
            yx = ayy * byx;
            tx += aty * byx;
        }
        yy = ayy * byy;
    } else {
        xx = axx * bxx + axy * byx;
        xy = axx * bxy + axy * byy;
        yx = ayx * bxx + ayy * byx;
        yy = ayx * bxy + ayy * byy;
        tx = atx * bxx + aty * byx + btx;
        ty = atx * bxy + aty * byy + bty;
    }
    pr->xx = static_cast<T>(xx);
    pr->xy = static_cast<T>(xy);
    pr->yx = static_cast<T>(yx);
    pr->yy = static_cast<T>(yy);
    pr->tx = static_cast<T>(tx);
    pr->ty = static_cast<T>(ty);
}

int kq_matrix_multiply(const kq_matrix* a, const kq_matrix* b, kq_matrix* r) {
    multiply_into(a, b, r);
    return 0;
}

int kq_matrix_multiply_double(const kq_matrix_double* a, const kq_matrix* b,
                              kq_matrix_double* r) {
    multiply_into(a, b, r);
    return 0;
}

int kq_matrix_invert(const kq_matrix* m, kq_matrix* r) {
    const float xx = m->xx, xy = m->xy, yx = m->yx, yy = m->yy, tx = m->tx, ty = m->ty;
    if (is_fzero(xy) && is_fzero(yx)) {
        if (is_fzero(xx) || is_fzero(yy)) return kq_error_undefinedresult;
        const float rxx = 1.0f / xx, ryy = 1.0f / yy;
        r->xx = rxx;
        r->yy = ryy;
        r->tx = -(rxx * tx);
        r->ty = -(ryy * ty);
        r->xy = r->yx = 0.0f;
        return 0;
    }
    // Determinant and numerators in single precision, divisions in double.
    const float det = xx * yy - xy * yx;
    if (det == 0.0f) return kq_error_undefinedresult;
    const double d = det;
    const float ntx = yx * ty - yy * tx;
    const float nty = xy * tx - xx * ty;
    r->xx = static_cast<float>(yy / d);
    r->xy = static_cast<float>(-xy / d);
    r->yx = static_cast<float>(-yx / d);
    r->yy = static_cast<float>(xx / d);
    r->tx = static_cast<float>(ntx / d);
    r->ty = static_cast<float>(nty / d);
    return 0;
}

int kq_matrix_invert_to_double(const kq_matrix* m, kq_matrix_double* r) {
    const double xx = m->xx, xy = m->xy, yx = m->yx, yy = m->yy, tx = m->tx, ty = m->ty;
    if (dzero(xy) && dzero(yx)) {
        if (dzero(xx) || dzero(yy)) return kq_error_undefinedresult;
        r->xx = 1.0 / xx;
        r->yy = 1.0 / yy;
        r->tx = -(r->xx * tx);
        r->ty = -(r->yy * ty);
        r->xy = r->yx = 0.0;
        return 0;
    }
    const double det = xx * yy - xy * yx;
    if (det == 0.0) return kq_error_undefinedresult;
    r->xx = yy / det;
    r->xy = -xy / det;
    r->yx = -yx / det;
    r->yy = xx / det;
    r->tx = (yx * ty - yy * tx) / det;
    r->ty = (xy * tx - xx * ty) / det;
    return 0;
}

int kq_matrix_scale(const kq_matrix* m, double sx, double sy, kq_matrix* r) {
    r->xx = static_cast<float>(m->xx * sx);
    r->xy = static_cast<float>(m->xy * sx);
    r->yx = static_cast<float>(m->yx * sy);
    r->yy = static_cast<float>(m->yy * sy);
    if (r != m) {
        r->tx = m->tx;
        r->ty = m->ty;
    }
    return 0;
}

int kq_matrix_translate(const kq_matrix* m, double dx, double dy, kq_matrix* r) {
    kq_point e;
    kq_distance_transform(dx, dy, m, &e);
    const double tx = m->tx + e.x, ty = m->ty + e.y;
    if (r != m) *r = *m;
    r->tx = static_cast<float>(tx);
    r->ty = static_cast<float>(ty);
    return 0;
}

int kq_matrix_rotate(const kq_matrix* m, double angle, kq_matrix* r) {
    double s, c;
    sincos_degrees(angle, &s, &c);
    const double xx = m->xx, xy = m->xy, yx = m->yx, yy = m->yy;
    r->xx = static_cast<float>(xx * c + yx * s);
    r->xy = static_cast<float>(xy * c + yy * s);
    r->yx = static_cast<float>(yx * c - xx * s);
    r->yy = static_cast<float>(yy * c - xy * s);
    if (r != m) {
        r->tx = m->tx;
        r->ty = m->ty;
    }
    return 0;
}

int kq_point_transform(double x, double y, const kq_matrix* m, kq_point* out) {
    // The diagonal terms and the translation are added in single precision;
    // the cross terms, when present, are added in double.
    double xp = static_cast<float>(x * m->xx) + m->tx;
    double yp = static_cast<float>(y * m->yy) + m->ty;
    if (!is_fzero(m->yx)) xp += static_cast<float>(y * m->yx);
    if (!is_fzero(m->xy)) yp += static_cast<float>(x * m->xy);
    out->x = xp;
    out->y = yp;
    return 0;
}

int kq_distance_transform(double dx, double dy, const kq_matrix* m, kq_point* out) {
    double xp = dx * m->xx, yp = dy * m->yy;
    if (!is_fzero(m->yx)) xp += dy * m->yx;
    if (!is_fzero(m->xy)) yp += dx * m->xy;
    out->x = xp;
    out->y = yp;
    return 0;
}

int kq_point_transform_inverse(double x, double y, const kq_matrix* m, kq_point* out) {
    if (is_xxyy(m)) {
        if (is_fzero(m->xx) || is_fzero(m->yy)) return kq_error_undefinedresult;
        out->x = (x - m->tx) / m->xx;
        out->y = (y - m->ty) / m->yy;
        return 0;
    }
    if (is_xyyx(m)) {
        if (is_fzero(m->xy) || is_fzero(m->yx)) return kq_error_undefinedresult;
        const double ox = (y - m->ty) / m->xy;
        const double oy = (x - m->tx) / m->yx;
        out->x = ox;
        out->y = oy;
        return 0;
    }
    kq_matrix inv;
    int code = kq_matrix_invert(m, &inv);
    if (code < 0) return code;
    return kq_point_transform(x, y, &inv, out);
}

int kq_distance_transform_inverse(double dx, double dy, const kq_matrix* m, kq_point* out) {
    if (is_xxyy(m)) {
        if (is_fzero(m->xx) || is_fzero(m->yy)) return kq_error_undefinedresult;
        out->x = dx / m->xx;
        out->y = dy / m->yy;
        return 0;
    }
    if (!is_fzero(m->xx) || !is_fzero(m->yy)) {
        const float det = m->xx * m->yy - m->xy * m->yx;
        if (det == 0.0f) return kq_error_undefinedresult;
        const double ox = (m->yy * dx - m->yx * dy) / det;
        const double oy = (m->xx * dy - m->xy * dx) / det;
        out->x = ox;
        out->y = oy;
        return 0;
    }
    if (is_fzero(m->xy) || is_fzero(m->yx)) return kq_error_undefinedresult;
    const double ox = dy / m->xy;
    const double oy = dx / m->yx;
    out->x = ox;
    out->y = oy;
    return 0;
}

int kq_points_bbox(const kq_point pts[4], kq_rect* out) {
    double minx = pts[0].x, maxx = pts[0].x, miny = pts[0].y, maxy = pts[0].y;
    for (int i = 1; i < 4; ++i) {
        if (pts[i].x < minx) minx = pts[i].x;
        if (pts[i].x > maxx) maxx = pts[i].x;
        if (pts[i].y < miny) miny = pts[i].y;
        if (pts[i].y > maxy) maxy = pts[i].y;
    }
    out->p = {minx, miny};
    out->q = {maxx, maxy};
    return 0;
}

using point_xform = int (*)(double, double, const kq_matrix*, kq_point*);

static int bbox_corners(const kq_rect* in, const kq_matrix* m, kq_point pts[4], point_xform f) {
    const kq_rect r = *in;
    int code;
    if ((code = f(r.p.x, r.p.y, m, &pts[0])) < 0 || (code = f(r.p.x, r.q.y, m, &pts[1])) < 0 ||
        (code = f(r.q.x, r.p.y, m, &pts[2])) < 0 || (code = f(r.q.x, r.q.y, m, &pts[3])) < 0)
        return code;
    return 0;
}

int kq_bbox_transform_only(const kq_rect* in, const kq_matrix* m, kq_point pts[4]) {
    return bbox_corners(in, m, pts, kq_point_transform);
}

int kq_bbox_transform(const kq_rect* in, const kq_matrix* m, kq_rect* out) {
    kq_point pts[4];
    int code = bbox_corners(in, m, pts, kq_point_transform);
    if (code < 0) return code;
    return kq_points_bbox(pts, out);
}

int kq_bbox_transform_inverse(const kq_rect* in, const kq_matrix* m, kq_rect* out) {
    kq_point pts[4];
    int code = bbox_corners(in, m, pts, kq_point_transform_inverse);
    if (code < 0) return code;
    return kq_points_bbox(pts, out);
}

int kq_matrix_fixed_from_matrix(kq_matrix_fixed* fm, const kq_matrix* m) {
    static_cast<kq_matrix&>(*fm) = *m;
    if (fits_in_fixed(fm->tx) && fits_in_fixed(fm->ty)) {
        // The product is taken in single precision, then truncated; the float
        // translation is snapped onto the fixed grid.
        fm->tx_fixed = static_cast<fixed>(fm->tx * static_cast<float>(fixed_scale));
        fm->ty_fixed = static_cast<fixed>(fm->ty * static_cast<float>(fixed_scale));
        fm->tx = fixed2float(fm->tx_fixed);
        fm->ty = fixed2float(fm->ty_fixed);
        fm->translation_fixed_valid = 1;
    } else {
        fm->translation_fixed_valid = 0;
    }
    return 0;
}

namespace {

// One product term of the fixed-point transform: must fit, then truncated.
inline bool fixed_term(double v, fixed* out) {
    if (!fits_in_fixed(v)) return false;
    *out = float2fixed(v);
    return true;
}

inline bool fixed_add(fixed* acc, fixed v) {
    if (fixed_add_overflows(*acc, v)) return false;
    *acc = static_cast<fixed>(static_cast<ufixed>(*acc) + static_cast<ufixed>(v));
    return true;
}

}  // namespace

int kq_point_transform2fixed(const kq_matrix_fixed* fm, double x, double y, kq_fixed_point* pt) {
    if (!fm->translation_fixed_valid) {
        kq_point p;
        kq_point_transform(x, y, fm, &p);
        if (!fits_in_fixed(p.x) || !fits_in_fixed(p.y)) return kq_error_limitcheck;
        pt->x = float2fixed(p.x);
        pt->y = float2fixed(p.y);
        return 0;
    }
    // Integer path: each product term checked, then fixed additions checked,
    // so successive points of one path agree to the last fixed bit.
    fixed X, Y, t;
    if (!is_fzero(fm->xy)) {
        if (!fixed_term(y * fm->yx, &X) || !fixed_term(x * fm->xy, &Y)) return kq_error_limitcheck;
        if (!is_fzero(fm->xx) && (!fixed_term(x * fm->xx, &t) || !fixed_add(&X, t)))
            return kq_error_limitcheck;
        if (!is_fzero(fm->yy) && (!fixed_term(y * fm->yy, &t) || !fixed_add(&Y, t)))
            return kq_error_limitcheck;
    } else {
        if (!fixed_term(x * fm->xx, &X) || !fixed_term(y * fm->yy, &Y)) return kq_error_limitcheck;
        if (!is_fzero(fm->yx) && (!fixed_term(y * fm->yx, &t) || !fixed_add(&X, t)))
            return kq_error_limitcheck;
    }
    // The translation step writes a clamped coordinate before failing, which
    // callers in limit-clamp mode rely on.
    if (fixed_add_overflows(X, fm->tx_fixed)) {
        pt->x = X >= 0 ? max_fixed : min_fixed;
        return kq_error_limitcheck;
    }
    pt->x = X + fm->tx_fixed;
    if (fixed_add_overflows(Y, fm->ty_fixed)) {
        pt->y = Y >= 0 ? max_fixed : min_fixed;
        return kq_error_limitcheck;
    }
    pt->y = Y + fm->ty_fixed;
    return 0;
}

int kq_point_transform2fixed_rounding(const kq_matrix_fixed* fm, double x, double y,
                                      kq_fixed_point* pt) {
    kq_point p;
    kq_point_transform(x, y, fm, &p);
    if (!fits_in_fixed(p.x) || !fits_in_fixed(p.y)) return kq_error_limitcheck;
    pt->x = float2fixed_rounded(p.x);
    pt->y = float2fixed_rounded(p.y);
    return 0;
}

int kq_distance_transform2fixed(const kq_matrix_fixed* fm, double dx, double dy,
                                kq_fixed_point* pt) {
    fixed X, Y, t;
    if (!fixed_term(dx * fm->xx, &X) || !fixed_term(dy * fm->yy, &Y)) return kq_error_limitcheck;
    if (!is_fzero(fm->yx) && (!fixed_term(dy * fm->yx, &t) || !fixed_add(&X, t)))
        return kq_error_limitcheck;
    if (!is_fzero(fm->xy) && (!fixed_term(dx * fm->xy, &t) || !fixed_add(&Y, t)))
        return kq_error_limitcheck;
    pt->x = X;
    pt->y = Y;
    return 0;
}

int kx_matrix_to_fixed_coeff(const kq_matrix* m, fixed_coeff* fc, int max_bits) {
    const float c[4] = {m->xx, m->xy, m->yx, m->yy};
    int scale = -10000;
    for (float v : c) {
        if (!is_fzero(v)) {
            int e;
            std::frexp(static_cast<double>(v), &e);
            if (e > scale) scale = e;
        }
    }
    fc->has_skew = !is_fzero(m->xy) || !is_fzero(m->yx);
    if (max_bits < fixed_shift) max_bits = fixed_shift;
    scale = 63 - max_bits - scale;
    int shift = scale - fixed_shift;
    if (shift > 0) {
        fc->shift = shift;
        // Shifts reach 63 only for coefficients far below one fixed step;
        // beyond that the rounding bit is of no use and left 0.
        fc->round = shift - 1 < 63 ? std::int64_t{1} << (shift - 1) : 0;
    } else {
        fc->shift = 0;
        fc->round = 0;
        scale = fixed_shift;
    }
    // Coefficients too large for the fixed scale (the shift fell to 0) are
    // held at the int64 limits rather than converted out of range.
    auto conv = [scale](float v) -> std::int64_t {
        if (is_fzero(v)) return 0;
        const double d = std::ldexp(static_cast<double>(v), scale);
        if (d >= 9223372036854775807.0) return INT64_MAX;
        if (d <= -9223372036854775808.0) return INT64_MIN;
        return static_cast<std::int64_t>(d);
    };
    fc->xx = conv(m->xx);
    fc->xy = conv(m->xy);
    fc->yx = conv(m->yx);
    fc->yy = conv(m->yy);
    fc->max_bits = max_bits;
    return 0;
}

namespace {

// Arithmetic right shift that stays defined for any non-negative count.
inline std::int64_t asr64(std::int64_t v, int s) {
    if (s >= 63) return v < 0 ? -1 : 0;
    return v >> s;
}

}  // namespace

fixed fixed_coeff_mult(fixed value, std::int64_t coeff, const fixed_coeff* fc, int maxb) {
    const std::int64_t v = value;
    const std::int64_t lim = std::int64_t{fixed_1} << (maxb - 1);
    const std::int64_t mask = -(std::int64_t{fixed_1} << maxb);
    if (((v + lim) & mask) != 0) {
        // The value may have more integer bits than the coefficients were
        // scaled for: floor(value * |coeff| / 2^(8 + shift)), computed exactly.
        const __int128 mag = coeff < 0 ? -static_cast<__int128>(coeff) : coeff;
        const __int128 prod = static_cast<__int128>(v) * mag;
        const int s = fixed_shift + fc->shift;
        __int128 q = s >= 127 ? (prod < 0 ? -1 : 0) : (prod >> s);
        if (coeff < 0) q = -q;
        return static_cast<fixed>(static_cast<std::int64_t>(q));
    }
    // coeff * floor(value) + round + (coeff * fraction(value)) >> 8, then the
    // scaling shifted out.  64-bit arithmetic, wrapping as the hardware does
    // (done unsigned).  The fraction term is kept in 64 bits: coefficients
    // scaled for 16-bit values make it far larger than 32 bits.
    const std::uint64_t uc = static_cast<std::uint64_t>(coeff);
    const std::uint64_t hi = uc * static_cast<std::uint64_t>(std::int64_t{fixed2int_var(value)});
    const std::int64_t lo =
        static_cast<std::int64_t>(uc * static_cast<std::uint64_t>(value & fixed_fraction_bits)) >>
        fixed_shift;
    const std::uint64_t sum =
        hi + static_cast<std::uint64_t>(fc->round) + static_cast<std::uint64_t>(lo);
    return static_cast<fixed>(asr64(static_cast<std::int64_t>(sum), fc->shift));
}

// ---- compact encoding ------------------------------------------------------

namespace {

// Pair code: 0 both zero, 1 v == u, 2 v == -u, 3 otherwise (NaN always 3).
inline int pair_code(float u, float v) {
    if (u == 0.0f && v == 0.0f) return 0;
    if (v == u) return 1;
    if (v == -u) return 2;
    return 3;
}

inline std::uint8_t* put_float(std::uint8_t* p, float v) {
    std::memcpy(p, &v, 4);
    return p + 4;
}

inline float get_float(const std::uint8_t* p) {
    float v;
    std::memcpy(&v, p, 4);
    return v;
}

// Number of values following a control byte.
inline int encoded_values(std::uint8_t b) {
    static const int per_code[4] = {0, 1, 1, 2};
    return per_code[b >> 6] + per_code[(b >> 4) & 3] + ((b >> 3) & 1) + ((b >> 2) & 1);
}

// Fills m from a control byte and its values.
void decode_values(std::uint8_t b, const float* vals, kq_matrix* m) {
    kq_matrix r{};
    int i = 0;
    auto pair = [&](int code, float* u, float* v) {
        switch (code) {
            case 0: *u = *v = 0.0f; break;
            case 1: *u = *v = vals[i++]; break;
            case 2: *u = vals[i++]; *v = -*u; break;
            default: *u = vals[i++]; *v = vals[i++]; break;
        }
    };
    pair(b >> 6, &r.xx, &r.yy);
    pair((b >> 4) & 3, &r.yx, &r.xy);
    r.tx = (b & 8) ? vals[i++] : 0.0f;
    r.ty = (b & 4) ? vals[i++] : 0.0f;
    *m = r;
}

}  // namespace

int kx_matrix_encode(const kq_matrix* m, std::uint8_t* buf) {
    std::uint8_t* p = buf + 1;
    const int c1 = pair_code(m->xx, m->yy);
    const int c2 = pair_code(m->yx, m->xy);
    std::uint8_t b = static_cast<std::uint8_t>(c1 << 6 | c2 << 4);
    if (c1 != 0) p = put_float(p, m->xx);
    if (c1 == 3) p = put_float(p, m->yy);
    if (c2 != 0) p = put_float(p, m->yx);
    if (c2 == 3) p = put_float(p, m->xy);
    if (m->tx != 0.0f) {
        b |= 8;
        p = put_float(p, m->tx);
    }
    if (m->ty != 0.0f) {
        b |= 4;
        p = put_float(p, m->ty);
    }
    buf[0] = b;
    return static_cast<int>(p - buf);
}

int kx_matrix_decode(const std::uint8_t* buf, std::uint32_t size, kq_matrix* m) {
    if (size < 1) return kq_error_rangecheck;
    const std::uint8_t b = buf[0];
    const int n = encoded_values(b);
    if (size < 1u + 4u * static_cast<std::uint32_t>(n)) return kq_error_rangecheck;
    float vals[6];
    for (int i = 0; i < n; ++i) vals[i] = get_float(buf + 1 + 4 * i);
    decode_values(b, vals, m);
    return 1 + 4 * n;
}

}  // namespace corvane
