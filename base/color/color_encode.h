// Colour encoding and decoding formulas of devices: the generic encoder and
// decoder of separable, linear colour indices, the gray, RGB, white/black and
// CMYK encoders that device classes name in their procedure tables, and the
// fraction type that colour-model mapping works in.
#pragma once

#include <cstdint>

#include "base/device/device_types.h"

namespace corvane {

struct kx_device;

// Colour-model mapping works on fractions: 0 .. frac_1 (32760 means 1).
using frac = std::int16_t;
inline constexpr frac frac_0 = 0;
inline constexpr frac frac_1 = 32760;
// A 31-bit fraction (linear-colour fills).
using frac31 = std::int32_t;

// Conversions between 16-bit colour values and fractions: a frac f is the
// colour value (f << 1) + (f >> 11), a colour value c the frac
// (c >> 1) - (c >> 13); 32760 and 65535 correspond.
constexpr kx_color_value frac2cv(frac f) {
    return static_cast<kx_color_value>((f << 1) + (f >> 11));
}
constexpr frac cv2frac(kx_color_value v) {
    return static_cast<frac>((v >> 1) - (v >> 13));
}
static_assert(frac2cv(frac_1) == 65535 && cv2frac(65535) == frac_1);

// ---- Generic separable encoding (comp_shift / comp_bits / comp_mask) ------

kx_color_index kx_default_encode_color(kx_device* dev, const kx_color_value cv[]);
int kx_default_decode_color(kx_device* dev, kx_color_index color, kx_color_value out[]);
kx_color_index kx_error_encode_color(kx_device* dev, const kx_color_value cv[]);
int kx_error_decode_color(kx_device* dev, kx_color_index color, kx_color_value out[]);

// ---- Gray ------------------------------------------------------------------

kx_color_index kx_default_gray_fast_encode(kx_device* dev, const kx_color_value cv[]);
kx_color_index kx_default_gray_encode(kx_device* dev, const kx_color_value cv[]);
kx_color_index kx_backwards_compatible_gray_encode(kx_device* dev, const kx_color_value cv[]);
kx_color_index kx_default_gray_map_rgb_color(kx_device* dev, const kx_color_value cv[]);
int kx_default_gray_map_color_rgb(kx_device* dev, kx_color_index color, kx_color_value rgb[3]);

// ---- White / black (index 0 black, 1 white) ------------------------------

kx_color_index kx_default_w_b_map_rgb_color(kx_device* dev, const kx_color_value cv[]);
int kx_default_w_b_map_color_rgb(kx_device* dev, kx_color_index color, kx_color_value rgb[3]);
// Black / white (index 1 black, 0 white).
kx_color_index kx_default_b_w_map_rgb_color(kx_device* dev, const kx_color_value cv[]);
int kx_default_b_w_map_color_rgb(kx_device* dev, kx_color_index color, kx_color_value rgb[3]);
// 8-bit gray.
kx_color_index kx_default_8bit_map_gray_color(kx_device* dev, const kx_color_value cv[]);
int kx_default_8bit_map_color_gray(kx_device* dev, kx_color_index color, kx_color_value gray[1]);

// ---- RGB -------------------------------------------------------------------

kx_color_index kx_default_rgb_map_rgb_color(kx_device* dev, const kx_color_value cv[]);
int kx_default_rgb_map_color_rgb(kx_device* dev, kx_color_index color, kx_color_value rgb[3]);

// ---- CMYK ------------------------------------------------------------------

kx_color_index cmyk_1bit_map_cmyk_color(kx_device* dev, const kx_color_value cv[]);
int cmyk_1bit_map_color_rgb(kx_device* dev, kx_color_index color, kx_color_value rgb[3]);
kx_color_index cmyk_8bit_map_cmyk_color(kx_device* dev, const kx_color_value cv[]);
int cmyk_8bit_map_color_rgb(kx_device* dev, kx_color_index color, kx_color_value rgb[3]);
int cmyk_1bit_map_color_cmyk(kx_device* dev, kx_color_index color, kx_color_value cmyk[4]);
int cmyk_8bit_map_color_cmyk(kx_device* dev, kx_color_index color, kx_color_value cmyk[4]);
// 16 bits per component; an index equal to the no-colour value becomes that
// value minus 1.
kx_color_index cmyk_16bit_map_cmyk_color(kx_device* dev, const kx_color_value cv[]);
int cmyk_16bit_map_color_cmyk(kx_device* dev, kx_color_index color, kx_color_value cmyk[4]);
// CMYK to RGB through fractions (color_cmyk_to_rgb without a graphics
// state), then the device's map_rgb_color.
kx_color_index kx_default_map_cmyk_color(kx_device* dev, const kx_color_value cv[]);

// ---- Alpha variants --------------------------------------------------------

kx_color_index kx_default_map_rgb_alpha_color(kx_device* dev, kx_color_value r, kx_color_value g,
                                              kx_color_value b, kx_color_value alpha);
int kx_default_map_color_rgb_alpha(kx_device* dev, kx_color_index color, kx_color_value rgba[4]);

// ---- PC display palettes: 4-bit (8 + RGB corners) and 8-bit (6x6x6 cube) ---

kx_color_index pc_4bit_map_rgb_color(kx_device* dev, const kx_color_value cv[]);
int pc_4bit_map_color_rgb(kx_device* dev, kx_color_index color, kx_color_value rgb[3]);
kx_color_index pc_8bit_map_rgb_color(kx_device* dev, const kx_color_value cv[]);
int pc_8bit_map_color_rgb(kx_device* dev, kx_color_index color, kx_color_value rgb[3]);

}  // namespace corvane
