// The pixel arithmetic of transparency: the sixteen blend modes on 8-bit
// (and, for the separable ones, 16-bit) components, source-over compositing
// with alpha, the group, knockout and shape operations that compose one
// transparency buffer into another, the conversions that turn a rendered
// soft-mask buffer into a one-channel mask, and the generic conversion of a
// planar colour buffer between gray, RGB and CMYK.
//
// A pixel is n colour bytes followed by one alpha byte (n at most 64).
// Colour bytes are additive (0 no light, 255 full): callers complement the
// colour bytes of subtractive spaces before and after; alpha, shape and tag
// bytes are never complemented.  Nothing here keeps state.
#pragma once

#include <cstdint>

#include "base/geom/fixed.h"

namespace corvane {

struct kqiccmanage_link;

enum kq_blend_mode_t : int {
    BLEND_MODE_Normal = 0,
    BLEND_MODE_Multiply = 1,
    BLEND_MODE_Screen = 2,
    BLEND_MODE_Difference = 3,
    BLEND_MODE_Darken = 4,
    BLEND_MODE_Lighten = 5,
    BLEND_MODE_ColorDodge = 6,
    BLEND_MODE_ColorBurn = 7,
    BLEND_MODE_Exclusion = 8,
    BLEND_MODE_HardLight = 9,
    BLEND_MODE_Overlay = 10,
    BLEND_MODE_SoftLight = 11,
    BLEND_MODE_Luminosity = 12,
    BLEND_MODE_Hue = 13,
    BLEND_MODE_Saturation = 14,
    BLEND_MODE_Color = 15,
    BLEND_MODE_CompatibleOverprint = 16,
};

inline constexpr int art_max_components = 64;

// a * b / 255, rounded.
constexpr int mul8(int a, int b) {
    const int t = a * b + 128;
    return (t + (t >> 8)) >> 8;
}
// 255 - (255 - a)(255 - b) / 255.
constexpr int union8(int a, int b) { return 255 - mul8(255 - a, 255 - b); }

// The non-separable modes' helpers of a colour model: dst gets the colour
// of the backdrop with the luminosity (or saturation) of the source.
using art_blend_nonsep_proc = void (*)(int n, std::uint8_t* dst, const std::uint8_t* backdrop,
                                       const std::uint8_t* src);
struct pdf14_nonseparable_blending_procs_t {
    art_blend_nonsep_proc blend_luminosity;
    art_blend_nonsep_proc blend_saturation;
};

void art_blend_luminosity_rgb_8(int n, std::uint8_t* dst, const std::uint8_t* backdrop, const std::uint8_t* src);
void art_blend_saturation_rgb_8(int n, std::uint8_t* dst, const std::uint8_t* backdrop, const std::uint8_t* src);
void art_blend_luminosity_cmyk_8(int n, std::uint8_t* dst, const std::uint8_t* backdrop, const std::uint8_t* src);
void art_blend_saturation_cmyk_8(int n, std::uint8_t* dst, const std::uint8_t* backdrop, const std::uint8_t* src);
void art_blend_luminosity_custom_8(int n, std::uint8_t* dst, const std::uint8_t* backdrop,
                                   const std::uint8_t* src);
void art_blend_saturation_custom_8(int n, std::uint8_t* dst, const std::uint8_t* backdrop,
                                   const std::uint8_t* src);

extern const pdf14_nonseparable_blending_procs_t rgb_blending_procs;
extern const pdf14_nonseparable_blending_procs_t cmyk_blending_procs;
extern const pdf14_nonseparable_blending_procs_t gray_blending_procs;
extern const pdf14_nonseparable_blending_procs_t custom_blending_procs;

// floor((x - x^2 / 255) * 65536 / 255 + 0.5), and the soft-light correction
// added to a backdrop byte when the source is light.
extern const std::uint32_t art_blend_sq_diff_8[256];
extern const std::uint8_t art_blend_soft_light_8[256];

// n blended bytes of backdrop and src into dst.
void art_blend_pixel_8(std::uint8_t* dst, const std::uint8_t* backdrop, const std::uint8_t* src, int n,
                       int blend_mode, const pdf14_nonseparable_blending_procs_t* procs);
// The 16-bit form: the separable modes 0 to 10 and 16; the others are
// reported and copy the source.
void art_blend_pixel(std::uint16_t* dst, const std::uint16_t* backdrop, const std::uint16_t* src, int n,
                     int blend_mode);

// ---- Compositing (pixels of n colours and alpha) --------------------------------------

// src over dst in the blend mode.
void art_pdf_composite_pixel_alpha_8(std::uint8_t* dst, const std::uint8_t* src, int n, int blend_mode,
                                     const pdf14_nonseparable_blending_procs_t* procs);
// An isolated group's pixel over dst, with the group alpha; dst_alpha_g
// (or none) gathers the alpha used.
void art_pdf_composite_group_8(std::uint8_t* dst, std::uint8_t* dst_alpha_g, const std::uint8_t* src, int n,
                               int alpha, int blend_mode, const pdf14_nonseparable_blending_procs_t* procs);
// A non-isolated group's pixel (with its own alpha_g) over dst.
void art_pdf_recomposite_group_8(std::uint8_t* dst, std::uint8_t* dst_alpha_g, const std::uint8_t* src,
                                 int src_alpha_g, int n, int alpha, int blend_mode,
                                 const pdf14_nonseparable_blending_procs_t* procs);
// The group's own colour with the backdrop removed.
void art_pdf_uncomposite_group_8(std::uint8_t* dst, const std::uint8_t* backdrop, const std::uint8_t* src,
                                 int src_alpha_g, int n);
void art_pdf_knockoutisolated_group_8(std::uint8_t* dst, const std::uint8_t* src, int n);
void art_pdf_composite_knockout_simple_8(std::uint8_t* dst, std::uint8_t* dst_shape, std::uint8_t* dst_tag,
                                         const std::uint8_t* src, std::uint8_t tag, int n, int opacity);
void art_pdf_composite_knockout_isolated_8(std::uint8_t* dst, std::uint8_t* dst_shape, std::uint8_t* dst_tag,
                                           const std::uint8_t* src, int n, int shape, std::uint8_t tag,
                                           int alpha_mask, int shape_mask);
std::uint8_t art_pdf_union_8(std::uint8_t a, std::uint8_t b);
std::uint8_t art_pdf_union_mul_8(std::uint8_t dst_shape, std::uint8_t src_shape, std::uint8_t shape_mask);

// ---- Soft masks (planar buffers; the result is one plane) --------------------------------

// Plane 0 composed over black with the alpha of plane 1, in place.
void smask_blend(std::uint8_t* data, int width, int height, int rowstride, int planestride);
void smask_copy(int num_rows, int num_cols, int rowstride, const std::uint8_t* src, std::uint8_t* dst);
// The luminosity of the colour planes where the alpha plane (the last) is
// not 0; subtype 0 copies the alpha plane, 1 the second plane.
void smask_luminosity_mapping(int num_rows, int num_cols, int n_chan, int rowstride, int planestride,
                              const std::uint8_t* src, std::uint8_t* dst, bool additive, int subtype);
// The n - 1 colour planes through a colour link into the one plane dst.
int smask_icc(int num_rows, int num_cols, int n_chan, int rowstride, int planestride, const std::uint8_t* src,
              std::uint8_t* dst, kqiccmanage_link* link);

// ---- Generic colour-buffer conversion ---------------------------------------------------

// Rewrites a planar 8-bit buffer of num_comp colour planes (gray, RGB or
// CMYK) and num_noncolor_planes further planes (alpha first) into
// outputbuf with num_comp_out colour planes and the same further planes,
// over the rectangle's size.  Pixels of alpha 0 are not converted.
void kq_transform_color_buffer_generic(const std::uint8_t* inputbuf, int row_stride, int plane_stride,
                                       int num_comp, const kq_int_rect& rect, std::uint8_t* outputbuf,
                                       int num_comp_out, int num_noncolor_planes);

// The per-pixel converters (one byte per component).
void rgb_to_cmyk(const std::uint8_t* in, std::uint8_t* out);
void rgb_to_gray(const std::uint8_t* in, std::uint8_t* out);
void cmyk_to_rgb(const std::uint8_t* in, std::uint8_t* out);
void cmyk_to_gray(const std::uint8_t* in, std::uint8_t* out);
void gray_to_cmyk(const std::uint8_t* in, std::uint8_t* out);
void gray_to_rgb(const std::uint8_t* in, std::uint8_t* out);

}  // namespace corvane
