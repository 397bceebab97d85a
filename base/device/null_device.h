// The null devices: they accept every drawing operation and draw nothing.
// "null" (0 by 0, not a page device) stands in a graphics state that must
// not draw and measures text; "nullpage" (72 by 72, a page device) is the
// output device that discards pages.  Colour questions go to the target
// when there is one.
#pragma once

#include <type_traits>

#include "base/device/forward_device.h"

namespace corvane {

// Same layout as a forwarding device; the target only serves colour handling.
struct kx_device_null : kx_device_forward {};
static_assert(std::is_trivially_copyable_v<kx_device_null>);

extern const kq_struct_type_t st_device_null;     // "kx_device_null"

extern const kx_device_null kq_null_device;       // "null"
extern const kx_device_null kq_nullpage_device;   // "nullpage"

// Forwarded put_params; a device that is not a page device keeps size 0 by 0.
int null_put_params(kx_device* dev, kq_param_list* plist);
// Component 0 is 65535 when bit 0 of the index is set, else 0.
int null_decode_color(kx_device* dev, kx_color_index color, kx_color_value out[]);

// The drawing procedures: do nothing, return 0.
int null_fill_rectangle(kx_device* dev, int x, int y, int w, int h, kx_color_index color);
int null_copy_mono(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                   kx_bitmap_id id, int x, int y, int w, int h, kx_color_index color0,
                   kx_color_index color1);
int null_copy_color(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                    kx_bitmap_id id, int x, int y, int w, int h);
int null_copy_alpha(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                    kx_bitmap_id id, int x, int y, int w, int h, kx_color_index color, int depth);
int null_copy_rop(kx_device* dev, const std::uint8_t* sdata, int sourcex, std::uint32_t sraster,
                  kx_bitmap_id id, const kx_color_index* scolors, const kx_tile_bitmap* texture,
                  const kx_color_index* tcolors, int x, int y, int w, int h, int phase_x,
                  int phase_y, kq_logical_operation lop);
int null_fill_path(kx_device* dev, const kq_imager_state* pis, path* ppath,
                   const kx_fill_params* params, const kx_device_color* pdcolor,
                   const clip_path* pcpath);
int null_stroke_path(kx_device* dev, const kq_imager_state* pis, path* ppath,
                     const kx_stroke_params* params, const kx_device_color* pdcolor,
                     const clip_path* pcpath);
int null_fill_trapezoid(kx_device* dev, const kq_fixed_edge* left, const kq_fixed_edge* right,
                        fixed ybot, fixed ytop, int swap_axes, const kx_device_color* pdcolor,
                        kq_logical_operation lop);
int null_fill_parallelogram(kx_device* dev, fixed px, fixed py, fixed ax, fixed ay, fixed bx,
                            fixed by, const kx_device_color* pdcolor, kq_logical_operation lop);
int null_fill_triangle(kx_device* dev, fixed px, fixed py, fixed ax, fixed ay, fixed bx, fixed by,
                       const kx_device_color* pdcolor, kq_logical_operation lop);
int null_draw_thin_line(kx_device* dev, fixed fx0, fixed fy0, fixed fx1, fixed fy1,
                        const kx_device_color* pdcolor, kq_logical_operation lop, fixed adjust_x,
                        fixed adjust_y);
int null_strip_copy_rop(kx_device* dev, const std::uint8_t* sdata, int sourcex,
                        std::uint32_t sraster, kx_bitmap_id id, const kx_color_index* scolors,
                        const kx_strip_bitmap* textures, const kx_color_index* tcolors, int x,
                        int y, int w, int h, int phase_x, int phase_y, kq_logical_operation lop);

}  // namespace corvane
