// RasterOp on any device: the default copy_rop and strip_copy_rop are
// declared with the other defaults in device.h; this header adds the
// adapters for source rows that are not aligned to 8 bytes.
#pragma once

#include <cstdint>

#include "base/device/device.h"

namespace corvane {

int kx_copy_rop_unaligned(kx_device* dev, const std::uint8_t* sdata, int sourcex,
                          std::uint32_t sraster, kx_bitmap_id id, const kx_color_index* scolors,
                          const kx_tile_bitmap* texture, const kx_color_index* tcolors, int x,
                          int y, int w, int h, int phase_x, int phase_y, kq_logical_operation lop);
int kx_strip_copy_rop_unaligned(kx_device* dev, const std::uint8_t* sdata, int sourcex,
                                std::uint32_t sraster, kx_bitmap_id id,
                                const kx_color_index* scolors, const kx_strip_bitmap* textures,
                                const kx_color_index* tcolors, int x, int y, int w, int h,
                                int phase_x, int phase_y, kq_logical_operation lop);

}  // namespace corvane
