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
// Decodes the bytes of interleaved pixels of spp samples into dst .. dst_end
// through the components' Decode maps (and CIE ranges).
void image_decode_color_row(const kx_image_enum* penum, const std::uint8_t* src, int spp,
                            std::uint8_t* dst, const std::uint8_t* dst_end);
kx_device_color* image_mono_color_of(kx_image_enum* penum, int v, kx_device* dev, int* pcode);

}  // namespace corvane
