// Wrapper devices over the X11 display device: other pixel layouts (1-bit
// black and white, 2- or 4-bit gray, CMYK with 1 to 8 bits per component,
// packed 16- or 32-bit RGB) shown through an "x11" device that the wrapper
// creates on first use.  Every colour index of the wrapper's layout is
// turned into RGB and then into an X pixel by that target.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/device/forward_device.h"

namespace corvane {

// RGB of one of the wrapper's colour indexes: -1 (map the RGB through the
// target) or an X pixel to use as it is.
using x_alt_map_color_proc = std::int64_t (*)(kx_device* dev, kx_color_index color,
                                              kx_color_value rgb[3]);

inline constexpr int X_WRAP_CACHE_SIZE = 16;

struct kx_device_X_wrapper : kx_device_forward {
    kx_color_index color_cache[X_WRAP_CACHE_SIZE];   // X pixels of indexes 0-15; all bits = none
    x_alt_map_color_proc alt_map_color;
};
static_assert(std::is_trivially_copyable_v<kx_device_X_wrapper>);

extern const kq_struct_type_t st_device_X_wrapper;   // "kx_device_X_wrapper"

extern const kx_device_X_wrapper kq_x11cmyk_device;    // "x11cmyk": CMYK, 1 bit each
extern const kx_device_X_wrapper kq_x11cmyk2_device;   // "x11cmyk2": CMYK, 2 bits each
extern const kx_device_X_wrapper kq_x11cmyk4_device;   // "x11cmyk4": CMYK, 4 bits each
extern const kx_device_X_wrapper kq_x11cmyk8_device;   // "x11cmyk8": CMYK, 8 bits each
extern const kx_device_X_wrapper kq_x11mono_device;    // "x11mono": 1-bit black and white
extern const kx_device_X_wrapper kq_x11gray2_device;   // "x11gray2": 2-bit gray
extern const kx_device_X_wrapper kq_x11gray4_device;   // "x11gray4": 4-bit gray
extern const kx_device_X_wrapper kq_x11rg16x_device;   // "x11rg16x": packed 16-bit RGB
extern const kx_device_X_wrapper kq_x11rg32x_device;   // "x11rg32x": packed 32-bit RGB

// ---- Target and colour cache ------------------------------------------------------

// The wrapper's target, made from the "x11" prototype when there is none.
int get_dev_target(kx_device** ptarget, kx_device* dev);
// The X pixel of a wrapper colour index (the no-colour index maps to itself).
kx_color_index x_alt_map_color(kx_device* dev, kx_color_index color);
void x_clear_color_cache(kx_device* dev);
// Size, resolution, media, margins (and, for RGB wrappers, colours) from the target.
void get_target_info(kx_device* dev);

// ---- Procedures -----------------------------------------------------------------------

int x_wrap_open(kx_device* dev);
int x_cmyk_open(kx_device* dev);
int x_wrap_close(kx_device* dev);
int x_wrap_put_params(kx_device* dev, kq_param_list* plist);
int x_cmyk_put_params(kx_device* dev, kq_param_list* plist);
int x_wrap_get_params(kx_device* dev, kq_param_list* plist);
int x_wrap_fill_rectangle(kx_device* dev, int x, int y, int w, int h, kx_color_index color);
int x_wrap_copy_mono(kx_device* dev, const std::uint8_t* base, int sourcex, int raster,
                     kx_bitmap_id id, int x, int y, int w, int h, kx_color_index zero,
                     kx_color_index one);
int x_wrap_copy_color(kx_device* dev, const std::uint8_t* base, int sourcex, int raster,
                      kx_bitmap_id id, int x, int y, int w, int h);
int x_wrap_get_bits(kx_device* dev, int y, std::uint8_t* buffer, std::uint8_t** actual_data);
int x_wrap_map_color_rgb(kx_device* dev, kx_color_index color, kx_color_value rgb[3]);
int x_forward_sync_output(kx_device* dev);
int x_forward_output_page(kx_device* dev, int num_copies, int flush);
int x_forward_copy_color(kx_device* dev, const std::uint8_t* base, int sourcex, int raster,
                         kx_bitmap_id id, int x, int y, int w, int h);
int x_forward_get_bits(kx_device* dev, int y, std::uint8_t* buffer, std::uint8_t** actual_data);

// ---- Colour layouts ----------------------------------------------------------------

std::int64_t x_cmyk_alt_map_color(kx_device* dev, kx_color_index color, kx_color_value rgb[3]);
std::int64_t x_mono_alt_map_color(kx_device* dev, kx_color_index color, kx_color_value rgb[3]);
std::int64_t x_gray_alt_map_color(kx_device* dev, kx_color_index color, kx_color_value rgb[3]);
std::int64_t x_rg16x_alt_map_color(kx_device* dev, kx_color_index color, kx_color_value rgb[3]);
std::int64_t x_rg32x_alt_map_color(kx_device* dev, kx_color_index color, kx_color_value rgb[3]);
kx_color_index x_cmyk_map_cmyk_color(kx_device* dev, const kx_color_value cv[]);
kx_color_index x_rg16x_map_rgb_color(kx_device* dev, const kx_color_value cv[]);
kx_color_index x_rg32x_map_rgb_color(kx_device* dev, const kx_color_value cv[]);
kx_color_index x_alpha_map_rgb_alpha_color(kx_device* dev, kx_color_value r, kx_color_value g,
                                           kx_color_value b, kx_color_value alpha);

}  // namespace corvane
