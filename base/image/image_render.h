// The renderer classes and the render procedures they hand out.
#pragma once

#include "base/image/image_enum.h"

namespace corvane {

// A device colour type that paints nothing (keyed-out sample values).
extern const kx_device_color_type image_dc_type_data_null;

kx_image_render_proc kq_image_class_1_simple(kx_image_enum* penum);
kx_image_render_proc kq_image_class_3_mono(kx_image_enum* penum);
int image_render_simple(kx_image_enum* penum, const std::uint8_t* buffer, int data_x,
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
kx_device_color* image_mono_color_of(kx_image_enum* penum, int v, kx_device* dev, int* pcode);

}  // namespace corvane
