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
// for a result alpha a_r in 1..255 (0 for a_r 0), computed two ways, both
// exact for every pair of alphas:
// - one pixel at a time, by a reciprocal: num * ceil(2^33 / a_r) >> 33 is
//   exact for num < 2^32 / a_r, and num stays below 2^24 (the shortest
//   chain of dependent steps);
// - in loops meant to vectorise, by a single-precision quotient (num and a_r
//   are exact in float, the quotient is rounded once, so its integer part
//   is the true one or one above) corrected by one comparison (no table to
//   gather from, no 64-bit product).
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

inline int art_composite_src_scale(int a_s, int a_r) {
    const std::uint64_t num = (static_cast<std::uint64_t>(a_s) << 16) + static_cast<std::uint64_t>(a_r >> 1);
    return static_cast<int>((num * art_detail::composite_recip.v[a_r]) >> 33);
}
inline int art_composite_src_scale_f(int a_s, int a_r) {
    const int num = (a_s << 16) + (a_r >> 1);
    const int d = a_r > 1 ? a_r : 1;
    int q = static_cast<int>(static_cast<float>(num) / static_cast<float>(d));
    q -= q * d > num;
    return q;
}

// The steps of source-over compositing, one colour at a time; every form
// below (one pixel, a row, a row of RGB words) is built from these.
namespace art_detail {
// The source share, by the quotient that suits the loop around it.
template <bool Vectorised>
inline int source_share(int a_s, int a_r) {
    if constexpr (Vectorised) {
        return art_composite_src_scale_f(a_s, a_r);
    } else {
        return art_composite_src_scale(a_s, a_r);
    }
}
// The result alpha: a_s + a_b - a_s a_b.
constexpr int result_alpha(int a_s, int a_b) { return 255 - mul8(255 - a_s, 255 - a_b); }
// The source colour moved toward the blended colour by the backdrop alpha.
constexpr int mix_blend(int c_s, int blend, int a_b) {
    const int t = a_b * (blend - c_s) + 128;
    return c_s + ((t + (t >> 8)) >> 8);
}
// The backdrop colour moved toward c by the source share (at most 65536;
// times a colour difference of at most 255 it stays in 32 bits).
constexpr int over(int c_b, int c, int share) { return c_b + ((share * (c - c_b) + 0x8000) >> 16); }
// The colour a separable mode gives before the alphas: Normal keeps the
// source, Multiply mixes in the product.
template <bool Multiply>
constexpr int mix_separable(int c_s, int c_b, int a_b) {
    if constexpr (Multiply) {
        return mix_blend(c_s, mul8(c_s, c_b), a_b);
    } else {
        (void)c_b, (void)a_b;
        return c_s;
    }
}

// One pixel of n colours and alpha, src over dst, Normal or Multiply, with
// no branch on the alphas: alpha 0 over anything gives a share of 0 (the
// backdrop stays), anything over alpha 0 a share of 65536 and a mix equal
// to the source (the source is copied).
template <bool Multiply, bool Vectorised>
[[gnu::always_inline]] inline void composite_separable(std::uint8_t* dst, const std::uint8_t* src, int n) {
    const int a_s = src[n], a_b = dst[n];
    const int a_r = result_alpha(a_s, a_b);
    const int share = source_share<Vectorised>(a_s, a_r);
    for (int k = 0; k < n; ++k)
        dst[k] = static_cast<std::uint8_t>(over(dst[k], mix_separable<Multiply>(src[k], dst[k], a_b), share));
    dst[n] = static_cast<std::uint8_t>(a_r);
}

// The same for an RGB pixel held as a little-endian word (colours in the
// low three bytes, alpha in the high one): each byte is taken out with a
// shift and a mask, so that loops of it vectorise on whole 32-bit lanes.
template <bool Multiply>
[[gnu::always_inline]] inline std::uint32_t composite_separable_rgb(std::uint32_t sw, std::uint32_t dw) {
    const int a_s = static_cast<int>(sw >> 24), a_b = static_cast<int>(dw >> 24);
    const int a_r = result_alpha(a_s, a_b);
    const int share = source_share<true>(a_s, a_r);
    std::uint32_t out = static_cast<std::uint32_t>(a_r) << 24;
    for (int k = 0; k < 3; ++k) {
        const int c_s = static_cast<int>(sw >> (8 * k) & 255), c_b = static_cast<int>(dw >> (8 * k) & 255);
        out |= static_cast<std::uint32_t>(over(c_b, mix_separable<Multiply>(c_s, c_b, a_b), share)) << (8 * k);
    }
    return out;
}

// Modes whose blended colour is the source's (the overprint mode blends as
// Normal) composite as Normal.
constexpr bool composites_as_normal(int blend_mode) {
    return blend_mode == BLEND_MODE_Normal || blend_mode == BLEND_MODE_CompatibleOverprint;
}
}  // namespace art_detail

// src over dst in a mode other than Normal and Multiply (any mode is
// accepted): the blended colour, mixed by the backdrop alpha, then over.
void art_pdf_composite_pixel_blended_8(std::uint8_t* dst, const std::uint8_t* src, int n, int blend_mode,
                                       const pdf14_nonseparable_blending_procs_t* procs);

// src over dst in the blend mode.  Normal and Multiply are computed here
// (a source of alpha 0 leaves dst, an opaque Normal source is copied); the
// other modes are one call away.
inline void art_pdf_composite_pixel_alpha_8(std::uint8_t* dst, const std::uint8_t* src, int n, int blend_mode,
                                            const pdf14_nonseparable_blending_procs_t* procs) {
    const bool normal = art_detail::composites_as_normal(blend_mode);
    if (!normal && blend_mode != BLEND_MODE_Multiply) {
        art_pdf_composite_pixel_blended_8(dst, src, n, blend_mode, procs);
        return;
    }
    const int a_s = src[n];
    if (a_s == 0) return;
    if (!normal) {
        art_detail::composite_separable<true, false>(dst, src, n);
    } else if (a_s == 255) {
        std::memcpy(dst, src, static_cast<std::size_t>(n) + 1);
    } else {
        art_detail::composite_separable<false, false>(dst, src, n);
    }
}

// A row of `width` pixels of src over the row dst (each pixel n colours and
// alpha, as above): the same bytes as art_pdf_composite_pixel_alpha_8 pixel
// by pixel, with the common modes computed many pixels at a time.
void art_pdf_composite_row_alpha_8(std::uint8_t* dst, const std::uint8_t* src, int n, int width, int blend_mode,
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
