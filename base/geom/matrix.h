// Affine matrices: construction, products, inverses, point/distance/box
// transforms, user-to-fixed device conversion, integer coefficients for
// fixed-point products, and the compact byte encoding of a matrix that the
// band list and image records write and read.
//
// Where a value is rounded to float or kept in double is part of the contract:
// stored coefficients are float32, intermediate products double unless a
// comment says otherwise.  Every operation returns 0 or a negative error code
// (-23 singular matrix, -13 coordinate outside the fixed range, -12 stream
// read failure).
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/geom/fixed.h"

namespace corvane {

struct stream;

// A point (x, y) maps to (x*xx + y*yx + tx, x*xy + y*yy + ty).
struct kq_matrix {
    float xx, xy, yx, yy, tx, ty;
};

struct kq_matrix_double {
    double xx, xy, yx, yy, tx, ty;
};

// The form in which a graphics state keeps its CTM and character matrix: the
// float matrix, then its translation in device fixed point.  tx_fixed and
// ty_fixed hold tx and ty converted to fixed only while translation_fixed_valid
// is non-zero (which requires both to fit in fixed).
struct kq_matrix_fixed : kq_matrix {
    fixed tx_fixed, ty_fixed;
    int translation_fixed_valid;
};

// Integer coefficients for multiplying fixed values without floating point.
struct fixed_coeff {
    std::int64_t xx, xy, yx, yy;  // coefficients scaled by 2^(shift + 8)
    int has_skew;                 // xy or yx non-zero
    int shift;                    // right shift that undoes the scaling
    int max_bits;                 // integer bits of the values multiplied
    fixed round;                  // half of the last bit shifted out, or 0
};

static_assert(std::is_trivially_copyable_v<kq_matrix>);
static_assert(std::is_trivially_copyable_v<kq_matrix_double>);
static_assert(std::is_trivially_copyable_v<kq_matrix_fixed>);
static_assert(sizeof(kq_matrix) == 24);

// A coefficient is zero only when it compares equal to 0.0 (-0.0 is zero, NaN
// is not).
inline bool is_fzero(float v) { return v == 0.0f; }
inline bool is_xxyy(const kq_matrix* m) { return is_fzero(m->xy) && is_fzero(m->yx); }  // diagonal
inline bool is_xyyx(const kq_matrix* m) { return is_fzero(m->xx) && is_fzero(m->yy); }  // anti-diagonal

// Construction.
int kq_make_identity(kq_matrix* m);
int kq_make_translation(double dx, double dy, kq_matrix* m);
int kq_make_scaling(double sx, double sy, kq_matrix* m);
int kq_make_rotation(double angle_degrees, kq_matrix* m);

// Products and inverses.  Results may alias the inputs.
int kq_matrix_multiply(const kq_matrix* a, const kq_matrix* b, kq_matrix* r);  // a then b
int kq_matrix_multiply_double(const kq_matrix_double* a, const kq_matrix* b,
                              kq_matrix_double* r);
int kq_matrix_invert(const kq_matrix* m, kq_matrix* r);
int kq_matrix_invert_to_double(const kq_matrix* m, kq_matrix_double* r);
int kq_matrix_scale(const kq_matrix* m, double sx, double sy, kq_matrix* r);
int kq_matrix_translate(const kq_matrix* m, double dx, double dy, kq_matrix* r);
int kq_matrix_rotate(const kq_matrix* m, double angle_degrees, kq_matrix* r);

// Point, distance and box transforms (results in double).
int kq_point_transform(double x, double y, const kq_matrix* m, kq_point* out);
int kq_point_transform_inverse(double x, double y, const kq_matrix* m, kq_point* out);
int kq_distance_transform(double dx, double dy, const kq_matrix* m, kq_point* out);
int kq_distance_transform_inverse(double dx, double dy, const kq_matrix* m, kq_point* out);
int kq_points_bbox(const kq_point pts[4], kq_rect* out);
int kq_bbox_transform(const kq_rect* in, const kq_matrix* m, kq_rect* out);
int kq_bbox_transform_only(const kq_rect* in, const kq_matrix* m, kq_point pts[4]);
int kq_bbox_transform_inverse(const kq_rect* in, const kq_matrix* m, kq_rect* out);

// Fixed-point device conversion.
int kq_matrix_fixed_from_matrix(kq_matrix_fixed* fm, const kq_matrix* m);
int kq_point_transform2fixed(const kq_matrix_fixed* fm, double x, double y, kq_fixed_point* pt);
int kq_point_transform2fixed_rounding(const kq_matrix_fixed* fm, double x, double y,
                                      kq_fixed_point* pt);
int kq_distance_transform2fixed(const kq_matrix_fixed* fm, double dx, double dy,
                                kq_fixed_point* pt);

// Integer coefficients.
int kx_matrix_to_fixed_coeff(const kq_matrix* m, fixed_coeff* fc, int max_bits);
fixed fixed_coeff_mult(fixed value, std::int64_t coeff, const fixed_coeff* fc, int maxb);

// Compact encoding: one control byte and 0 to 6 native-order float32 values.
inline constexpr int kq_matrix_max_encoded_size = 1 + 6 * 4;
// Encodes m into buf (room for kq_matrix_max_encoded_size bytes); returns the
// number of bytes used.
int kx_matrix_encode(const kq_matrix* m, std::uint8_t* buf);
// Decodes a record from buf[0..size); returns the bytes consumed, or -15 when
// the record is longer than size (m is then untouched).
int kx_matrix_decode(const std::uint8_t* buf, std::uint32_t size, kq_matrix* m);
// The same through streams: one write of the whole record (returns the
// stream's write status); reads a control byte then 4-byte values.
int sput_matrix(stream* s, const kq_matrix* m);
int sget_matrix(stream* s, kq_matrix* m);

}  // namespace corvane
