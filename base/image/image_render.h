// The renderer classes and the render procedures they hand out.
#pragma once

#include "base/image/image_enum.h"

namespace corvane {

kx_image_render_proc kq_image_class_1_simple(kx_image_enum* penum);
kx_image_render_proc kq_image_class_3_mono(kx_image_enum* penum);
int image_render_simple(kx_image_enum* penum, const std::uint8_t* buffer, int data_x,
                        std::uint32_t w, int h, kx_device* dev);
int image_render_landscape(kx_image_enum* penum, const std::uint8_t* buffer, int data_x,
                           std::uint32_t w, int h, kx_device* dev);
// Scales w bits of a row into a line of device bits from bit line_x; the
// rest of the line is `zero`, the scaled 1 bits its complement.
void image_simple_expand(std::uint8_t* line, int line_x, std::uint32_t raster,
                         const std::uint8_t* buffer, int data_x, std::uint32_t w, fixed xcur,
                         fixed x_extent, std::uint8_t zero);
int copy_portrait(kx_image_enum* penum, const std::uint8_t* data, int dx, int raster, int x,
                  int y, int w, int h, kx_device* dev);
int image_render_mono(kx_image_enum* penum, const std::uint8_t* buffer, int data_x,
                      std::uint32_t w, int h, kx_device* dev);
// Colour images of 1 to 8 bits per sample: whole rows through the ICC link,
// or pixel by pixel through the colour space's remapping.
kx_image_render_proc kq_image_class_4_color(kx_image_enum* penum);
int image_render_color_icc(kx_image_enum* penum, const std::uint8_t* buffer, int data_x,
                           std::uint32_t w, int h, kx_device* dev);
int image_render_color_DeviceN(kx_image_enum* penum, const std::uint8_t* buffer, int data_x,
                               std::uint32_t w, int h, kx_device* dev);
// Portrait images with Interpolate: resampled through a scaling filter.
kx_image_render_proc kq_image_class_0_interpolate(kx_image_enum* penum);
int image_render_interpolate(kx_image_enum* penum, const std::uint8_t* buffer, int data_x,
                             std::uint32_t w, int h, kx_device* dev);
int image_render_interpolate_icc(kx_image_enum* penum, const std::uint8_t* buffer, int data_x,
                                 std::uint32_t w, int h, kx_device* dev);
// Releases and frees the enumerator's scaling filter and its line.
void kx_image_scaler_free(kx_image_enum* penum);
// Images of 12 and 16 bits per sample: fractions mapped pixel by pixel, or
// raw 16-bit rows through the ICC link.
kx_image_render_proc kq_image_class_2_fracs(kx_image_enum* penum);
int image_render_frac(kx_image_enum* penum, const std::uint8_t* buffer, int data_x,
                      std::uint32_t w, int h, kx_device* dev);
int image_render_icc16(kx_image_enum* penum, const std::uint8_t* buffer, int data_x,
                       std::uint32_t w, int h, kx_device* dev);
// 1 when each of the first n samples lies within its colour-key bounds
// (samples read as signed 16-bit values); 1 for n <= 0.
int mask_color12_matches(const std::uint16_t* samples, const kx_image_enum* penum, int n);
// Decodes 16-bit samples (native order) as image_decode_color_row does bytes.
void image_decode_row16(const kx_image_enum* penum, const std::uint8_t* src, int spp,
                        std::uint8_t* dst, const std::uint8_t* dst_end);
// Decodes the bytes of interleaved pixels of spp samples into dst .. dst_end
// through the components' Decode maps (and CIE ranges).
void image_decode_color_row(const kx_image_enum* penum, const std::uint8_t* src, int spp,
                            std::uint8_t* dst, const std::uint8_t* dst_end);
kx_device_color* image_mono_color_of(kx_image_enum* penum, int v, kx_device* dev, int* pcode);

}  // namespace corvane
