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

#include <cstddef>
#include <cstdint>
#include <cstring>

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

// The share of the source in a composited colour, ((a_s << 16) + (a_r >> 1)) / a_r
// for a result alpha a_r in 1..255, without a division: num * ceil(2^33 / a_r) >> 33
// is exact for num < 2^32 / a_r, and num stays below 2^24.
namespace art_detail {
constexpr auto make_composite_recip() {
    struct table {
        std::uint64_t v[256];
    } t{};
    for (std::uint64_t d = 1; d < 256; ++d) t.v[d] = ((std::uint64_t{1} << 33) + d - 1) / d;
    return t;
}
inline constexpr auto composite_recip = make_composite_recip();
}  // namespace art_detail

inline std::uint32_t art_composite_src_scale(int a_s, int a_r) {
    const std::uint64_t num = (static_cast<std::uint64_t>(a_s) << 16) + static_cast<std::uint64_t>(a_r >> 1);
    return static_cast<std::uint32_t>((num * art_detail::composite_recip.v[a_r]) >> 33);
}

// src over dst in the blend mode.
inline void art_pdf_composite_pixel_alpha_8(std::uint8_t* dst, const std::uint8_t* src, int n, int blend_mode,
                                            const pdf14_nonseparable_blending_procs_t* procs) {
    const int a_s = src[n];
    if (a_s == 0) return;
    const int a_b = dst[n];
    if (a_b == 0) {
        std::memcpy(dst, src, static_cast<std::size_t>(n) + 1);
        return;
    }
    const int a_r = 255 - mul8(255 - a_s, 255 - a_b);
    // At most 65536; times a colour difference of at most 255 it stays in 32 bits.
    const int src_scale = static_cast<int>(art_composite_src_scale(a_s, a_r));
    if (blend_mode == BLEND_MODE_Normal) {
        for (int i = 0; i < n; ++i) {
            const int c_b = dst[i], c_s = src[i];
            dst[i] = static_cast<std::uint8_t>(c_b + ((src_scale * (c_s - c_b) + 0x8000) >> 16));
        }
    } else {
        std::uint8_t blend[art_max_components];
        art_blend_pixel_8(blend, dst, src, n, blend_mode, procs);
        for (int i = 0; i < n; ++i) {
            const int c_s = src[i];
            const int t = a_b * (blend[i] - c_s) + 128;
            const int c_mix = c_s + ((t + (t >> 8)) >> 8);
            const int c_b = dst[i];
            dst[i] = static_cast<std::uint8_t>(c_b + ((src_scale * (c_mix - c_b) + 0x8000) >> 16));
        }
    }
    dst[n] = static_cast<std::uint8_t>(a_r);
}

// A row of `width` pixels of src over the row dst (each pixel n colours and
// alpha, as above): the same bytes as art_pdf_composite_pixel_alpha_8 pixel
// by pixel, with the common modes computed many pixels at a time.
void art_pdf_composite_row_alpha_8(std::uint8_t* dst, const std::uint8_t* src, int n, int width, int blend_mode,
                                   const pdf14_nonseparable_blending_procs_t* procs);
// The source share as the row loops compute it: a single-precision quotient
// (num and a_r are exact in float, the quotient is rounded once, so its
// integer part is the true one or one above) corrected by one comparison.
// a_r 0 (both alphas 0) gives 0.
inline int art_composite_src_scale_f(int a_s, int a_r) {
    const int num = (a_s << 16) + (a_r >> 1);
    const int d = a_r > 1 ? a_r : 1;
    int q = static_cast<int>(static_cast<float>(num) / static_cast<float>(d));
    q -= q * d > num;
    return q;
}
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
