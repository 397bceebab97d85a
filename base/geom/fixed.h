// Fixed-point device coordinates and the coordinate records built on them.
//
// Every drawing coordinate ends up as a `fixed`: a signed 32-bit value with 8
// fraction bits (256 is one pixel).  The helpers here are the only place that
// says how doubles become fixed values and how fixed values round to pixels;
// paths, fills, strokes and devices all use them, so they are kept inline and
// free of floating-point surprises (the build uses -ffp-contract=off).
#pragma once

#include <cmath>
#include <cstdint>
#include <type_traits>

namespace corvane {

using fixed = std::int32_t;
using ufixed = std::uint32_t;

inline constexpr int fixed_shift = 8;
inline constexpr fixed fixed_scale = 1 << fixed_shift;  // 256: one pixel
inline constexpr fixed fixed_1 = fixed_scale;
inline constexpr fixed fixed_half = fixed_1 >> 1;       // 128: half a pixel
inline constexpr fixed fixed_epsilon = 1;               // smallest step
inline constexpr fixed fixed_fraction_bits = fixed_1 - 1;
inline constexpr fixed max_fixed = 0x7fffffff;
inline constexpr fixed min_fixed = -max_fixed - 1;
// Coordinates kept 1000 pixels inside the representable range; path
// construction in limit-clamp mode and shading clamp to these.
inline constexpr fixed max_fixed_clamped = max_fixed - 256000;  // 2147227647
inline constexpr fixed min_fixed_clamped = -max_fixed_clamped;  // -2147227647
static_assert(max_fixed_clamped == 2147227647);

// Pixel range that a fixed value can represent: [-2^23, 2^23).
inline constexpr double fixed_pixel_limit = 8388608.0;

// True when v pixels can be held in a fixed (NaN does not fit).
constexpr bool fits_in_fixed(double v) {
    return v >= -fixed_pixel_limit && v < fixed_pixel_limit;
}

// v pixels to fixed, truncating toward zero.  Only for values that fit.
constexpr fixed float2fixed(double v) { return static_cast<fixed>(v * fixed_scale); }

// v pixels to fixed, rounded to nearest (a half rounds up): floor(v*256 + 0.5).
// Only for values that fit.
inline fixed float2fixed_rounded(double v) {
    return static_cast<fixed>(std::floor(v * fixed_scale + 0.5));
}

// Fixed to pixels.
constexpr double fixed2double(fixed f) { return f * (1.0 / fixed_scale); }
constexpr float fixed2float(fixed f) { return static_cast<float>(f) * (1.0f / fixed_scale); }

// Whole pixels to fixed (the shift is done unsigned: wrapping, never UB).
constexpr fixed int2fixed(int i) {
    return static_cast<fixed>(static_cast<ufixed>(i) << fixed_shift);
}

// Fixed to whole pixels.  All of these take the exact integer result even at
// the ends of the range (the addition is done in 64 bits).
constexpr int fixed2int_var(fixed f) { return f >> fixed_shift; }  // floor
constexpr int fixed2int_var_ceiling(fixed f) {
    return static_cast<int>((static_cast<std::int64_t>(f) + fixed_fraction_bits) >> fixed_shift);
}
// Pixel holding a coordinate: a value exactly half-way between pixel centres
// rounds down.
constexpr int fixed2int_var_pixround(fixed f) {
    return static_cast<int>((static_cast<std::int64_t>(f) + (fixed_half - 1)) >> fixed_shift);
}

// Fixed floor and ceiling kept in fixed units.
constexpr fixed fixed_floor(fixed f) {
    return static_cast<fixed>(static_cast<ufixed>(f) & ~static_cast<ufixed>(fixed_fraction_bits));
}
constexpr fixed fixed_ceiling(fixed f) {
    return static_cast<fixed>((static_cast<ufixed>(f) + fixed_fraction_bits) &
                              ~static_cast<ufixed>(fixed_fraction_bits));
}
// Grid rounding: the nearest whole pixel in fixed units, (f + 128) with the low
// 8 bits cleared.  Computed unsigned: values within half a pixel of max_fixed
// wrap to min_fixed, as 32-bit arithmetic does.
constexpr fixed fixed_pixround(fixed f) {
    return static_cast<fixed>((static_cast<ufixed>(f) + fixed_half) &
                              ~static_cast<ufixed>(fixed_fraction_bits));
}
constexpr fixed fixed_fraction(fixed f) { return f & fixed_fraction_bits; }

// Signed overflow test for a + b of two fixed values: true when both operands
// have one sign and the (wrapped) sum the other.
constexpr bool fixed_add_overflows(fixed a, fixed b) {
    fixed s = static_cast<fixed>(static_cast<ufixed>(a) + static_cast<ufixed>(b));
    return ((a ^ s) & (b ^ s)) < 0;
}

// Coordinate records.
struct kq_point {
    double x, y;
};
struct kq_fixed_point {
    fixed x, y;
};
struct kq_int_point {
    std::int32_t x, y;
};
struct kq_rect {
    kq_point p, q;  // p the low corner, q the high corner
};
struct kq_fixed_rect {
    kq_fixed_point p, q;
};
struct kq_int_rect {
    kq_int_point p, q;
};

static_assert(std::is_trivially_copyable_v<kq_point>);
static_assert(std::is_trivially_copyable_v<kq_fixed_point>);
static_assert(std::is_trivially_copyable_v<kq_rect>);
static_assert(std::is_trivially_copyable_v<kq_fixed_rect>);
static_assert(std::is_trivially_copyable_v<kq_int_rect>);
static_assert(sizeof(kq_fixed_rect) == 16);

}  // namespace corvane
