// The renderer classes and the render procedures they hand out.
#pragma once

#include "base/image/image_enum.h"

namespace corvane {

// A device colour type that paints nothing (keyed-out sample values).
extern const kx_device_color_type image_dc_type_data_null;

kx_image_render_proc kq_image_class_3_mono(kx_image_enum* penum);
int image_render_mono(kx_image_enum* penum, const std::uint8_t* buffer, int data_x,
                      std::uint32_t w, int h, kx_device* dev);
kx_device_color* image_mono_color_of(kx_image_enum* penum, int v, kx_device* dev, int* pcode);

}  // namespace corvane
