// Default bitmap procedures beyond those declared with the device record:
// the stubs a device installs for operations it cannot do, and adapters for
// source data whose rows do not start on an 8-byte boundary.
//
// The defaults themselves (tile, strip tile, copy_mono, copy_color,
// copy_alpha, fill_mask, fillpage) are declared in device.h; they reduce
// every operation to fill_rectangle, copy_mono, copy_color and get_bits of
// the same device, so a device needs only fill_rectangle to draw.
#pragma once

#include <cstdint>

#include "base/device/device.h"

namespace corvane {

// Refuse the operation: -1, nothing drawn.
int kx_no_copy_alpha(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                     kx_bitmap_id id, int x, int y, int w, int h, kx_color_index color,
                     int depth);
int kx_no_copy_rop(kx_device* dev, const std::uint8_t* sdata, int sourcex, std::uint32_t sraster,
                   kx_bitmap_id id, const kx_color_index* scolors, const kx_tile_bitmap* texture,
                   const kx_color_index* tcolors, int x, int y, int w, int h, int phase_x,
                   int phase_y, kq_logical_operation lop);
int kx_no_strip_copy_rop(kx_device* dev, const std::uint8_t* sdata, int sourcex,
                         std::uint32_t sraster, kx_bitmap_id id, const kx_color_index* scolors,
                         const kx_strip_bitmap* textures, const kx_color_index* tcolors, int x,
                         int y, int w, int h, int phase_x, int phase_y, kq_logical_operation lop);
int kx_no_begin_image(kx_device* dev, const kq_imager_state* pis, const kq_image1_t* pim,
                      kq_image_format_t format, const kq_int_rect* prect,
                      const kx_device_color* pdcolor, const clip_path* pcpath,
                      kq_memory_t* memory, kx_image_enum_common_t** pinfo);

// The device's copy procedures for source rows that may start anywhere: the
// pointer is moved back to an 8-byte boundary and the first pixel advanced
// to match; a raster that is not a multiple of 8 is copied row by row.
int kx_copy_mono_unaligned(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                           kx_bitmap_id id, int x, int y, int w, int h, kx_color_index zero,
                           kx_color_index one);
int kx_copy_color_unaligned(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                            kx_bitmap_id id, int x, int y, int w, int h);
int kx_copy_alpha_unaligned(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                            kx_bitmap_id id, int x, int y, int w, int h, kx_color_index color,
                            int depth);

}  // namespace corvane
