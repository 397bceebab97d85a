// Planar memory devices: a memory device that keeps each colour component
// of its pixels in a plane of its own (a CMYK page of 8 bits per component
// as four 8-bit planes instead of one 32-bit raster).
//
// The record is the ordinary kx_device_memory with plane_count, planes and
// common_plane_depth set.  Drawing splits each request by plane: the device
// is made to look like a chunky device of the plane's depth and the chunky
// procedure of that depth runs on it with the colour reduced to the plane.
// Reading bits merges the planes back into chunky pixels.  A plane's field
// in a chunky colour index is (index >> shift) & (2^depth - 1).
//
// Band buffers of printer devices become planar with kdev_prn_set_planar
// (one plane per colour component of the target).
#pragma once

#include <cstdint>

#include "base/device/buf_device.h"
#include "base/device/mem_device.h"

namespace corvane {

// Validates the planes (1 to 64 planes; shifts not negative; depths 1, 2,
// 4, 8 or 16; fields not overlapping; depths adding up to no more than the
// colour depth) and turns the device into a planar one.  0 or -15.
int kdev_mem_set_planar(kx_device_memory* mdev, int count, const kx_render_plane_t* planes);

// The planar procedures installed by kdev_mem_set_planar.
int mem_planar_open(kx_device* dev);
int mem_planar_fill_rectangle(kx_device* dev, int x, int y, int w, int h, kx_color_index color);
int mem_planar_copy_mono(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                         kx_bitmap_id id, int x, int y, int w, int h, kx_color_index color0,
                         kx_color_index color1);
int mem_planar_copy_color(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                          kx_bitmap_id id, int x, int y, int w, int h);
int mem_planar_strip_tile_rectangle(kx_device* dev, const kx_strip_bitmap* tiles, int x, int y,
                                    int w, int h, kx_color_index color0, kx_color_index color1,
                                    int phase_x, int phase_y);
int mem_planar_get_bits_rectangle(kx_device* dev, const kq_int_rect* prect,
                                  kx_get_bits_params* params, kq_int_rect** unread);

// Merges the planes of rows y .. y + height - 1, pixels x .. x + width - 1,
// into chunky pixels at the device's colour depth: row r goes to dest + r *
// dest_raster starting at pixel dest_x.  Bits of the destination before the
// first and after the last pixel of a row are kept.  0 or -15.
int planar_to_chunky(kx_device_memory* mdev, int x, int y, int width, int height, int dest_x,
                     std::uint32_t dest_raster, std::uint8_t* dest);

// Printer band buffers: planes for a target of 3 or 4 components, each of
// the target's depth divided by the component count rounded up to a power
// of 2, plane 0 at the most significant field.  0 or -15.
int kdev_prn_set_planar(kx_device_memory* mdev, const kx_device* target);
// The sizes of a planar band buffer of the target's width (the default
// sizing when a render plane of index 0 or more is given); -25 on overflow.
int kdev_prn_size_buf_planar(kx_device_buf_space_t* space, const kx_device* target,
                             const kx_render_plane_t* render_plane, int height);
// The default band buffer, made planar when it is a memory device.
int kdev_prn_create_buf_planar(kx_device** pbdev, kx_device* target, int y,
                               const kx_render_plane_t* render_plane, kq_memory_t* mem,
                               kx_band_complexity_t* band_complexity);

}  // namespace corvane
