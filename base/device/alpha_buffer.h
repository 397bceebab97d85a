// Anti-aliasing through oversampling.
//
// The alpha buffer is a 1-bit memory device in front of a real device (its
// target).  Fills and glyph copies are drawn into it at 2^sx by 2^sy times
// the device resolution; it holds a ring of oversampled rows, and whenever
// the ring must move on, its oldest block of 2^sy rows is reduced to one row
// of alpha samples (1, 2 or 4 bits per device pixel) and painted on the
// target with copy_alpha in the colour of the last drawing.  Only the span
// of set bits of each block is reduced and sent.
//
// Everything drawn between two flushes is taken to be in the colour of the
// most recent call, so a client draws one colour per buffer.
//
// The alpha device is the other kind: a memory device whose pixels are
// alpha samples themselves (glyphs cached anti-aliased are kept in one).
#pragma once

#include "base/device/mem_device.h"

namespace corvane {

// "image(alpha buffer)": the 1-bit memory prototype with the alpha-buffer
// drawing procedures.
extern const kx_device_memory mem_alpha_buffer_device;

// Makes adev an alpha buffer over target with oversampling 2^scale_x by
// 2^scale_y, alpha_bits (1, 2 or 4) per output sample, and buffer column 0
// standing for oversampled x origin_x.  The client then sets width and
// height (a multiple of 2^scale_y) and the bitmap allocator, and opens it.
void kq_make_mem_abuf_device(kx_device_memory* adev, kq_memory_t* mem, kx_device* target,
                             int scale_x, int scale_y, int alpha_bits, int origin_x);
// 1 when the device is an alpha buffer.
int kq_device_is_abuf(const kx_device* dev);

// The alpha buffer's procedures.
int mem_abuf_fill_rectangle(kx_device* dev, int x, int y, int w, int h, kx_color_index color);
int mem_abuf_copy_mono(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                       kx_bitmap_id id, int x, int y, int w, int h, kx_color_index zero,
                       kx_color_index one);
// Flushes what the ring holds, then closes like any memory device.  A flush
// failure is returned and leaves the bitmap allocated.
int mem_abuf_close(kx_device* dev);
// The target's clipping box in oversampled coordinates.
int mem_abuf_get_clipping_box(kx_device* dev, kq_fixed_rect* pbox);
// Paints every block the ring holds and empties it.
int abuf_flush(kx_device_memory* mdev);

// Makes adev a memory device of alpha_bits depth whose pixels are alpha.
void kq_make_mem_alpha_device(kx_device_memory* adev, kq_memory_t* mem, kx_device* target,
                              int alpha_bits);
int mem_alpha_copy_alpha(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                         kx_bitmap_id id, int x, int y, int w, int h, kx_color_index color,
                         int depth);
int mem_alpha_map_color_rgb(kx_device* dev, kx_color_index color, kx_color_value rgb[3]);
kx_color_index mem_alpha_map_rgb_color(kx_device* dev, const kx_color_value cv[]);
kx_color_index mem_alpha_map_rgb_alpha_color(kx_device* dev, kx_color_value r, kx_color_value g,
                                             kx_color_value b, kx_color_value alpha);

}  // namespace corvane
