// Output of the transparency compositor: the page buffer, flattened over an
// opaque background (white for additive models, no ink for subtractive
// ones), written to the target through its put_image procedure, as an
// 8-bit image, or pixel by pixel for the CMYK+spot and custom models.
#pragma once

#include <cstdint>

#include "base/color/devn_params.h"
#include "base/transparency/pdf14_device.h"

namespace corvane {

// put_image of the gray, RGB and CMYK models; 0 or a negative error.
int pdf14_put_image(kx_device* dev, kq_imager_state* pis, kx_device* target);
// put_image of the CMYK+spot and custom models.
int pdf14_cmykspot_put_image(kx_device* dev, kq_imager_state* pis, kx_device* target);
int pdf14_custom_put_image(kx_device* dev, kq_imager_state* pis, kx_device* target);

// Blends the colour planes of width x height pixels in place over bg; the
// alpha plane follows the num_comp colour planes.
void kx_blend_image_buffer(std::uint8_t* buf_ptr, int width, int height, int rowstride, int planestride,
                           int num_comp, std::uint8_t bg);
// One row blended over bg, the components of each pixel together.
void kx_build_blended_image_row(const std::uint8_t* buf_ptr, int planestride, int width, int num_comp,
                                std::uint8_t bg, std::uint8_t* linebuf);
// Per-pixel output: 0 or the first negative fill result.
int kx_put_blended_image_cmykspot(kx_device* target, const std::uint8_t* buf_ptr, int planestride, int rowstride,
                                  int x0, int y0, int width, int height, int num_comp, std::uint8_t bg,
                                  const kx_separations* pseparations);
int kx_put_blended_image_custom(kx_device* target, const std::uint8_t* buf_ptr, int planestride, int rowstride,
                                int x0, int y0, int width, int height, int num_comp, std::uint8_t bg);

}  // namespace corvane
