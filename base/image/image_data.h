// The ImageType 1 data path: rows in, unpacked, stepped, clipped and handed
// to the renderer; flush and end_image.
#pragma once

#include "base/image/image_enum.h"

namespace corvane {

extern const kx_image_procs_table image1_enum_procs;

int kx_image1_plane_data(kx_image_enum_common_t* info, const kx_image_plane* planes, int height,
                         int* rows_used);
int kx_image1_flush(kx_image_enum_common_t* info);
int kx_image1_end_image(kx_image_enum_common_t* info, int draw_last);

// The device renderers draw on: RasterOp device, then clipping device,
// then the target.
kx_device* setup_image_device(kx_image_enum* penum);
void update_strip(kx_image_enum* penum);
int image_render_skip(kx_image_enum* penum, const std::uint8_t* buffer, int data_x,
                      std::uint32_t w, int h, kx_device* dev);

}  // namespace corvane
