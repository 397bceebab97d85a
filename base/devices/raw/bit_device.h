// Raw bitmap devices: each page's rows written exactly as the page buffer
// holds them, with a chosen number of bits per component.
//
//   "bit"         gray (unlisted), 1 bit by default
//   "bitrgb"      RGB, 1 bit per component (4-bit pixels)
//   "bitcmyk"     CMYK, 1 bit per component (4-bit pixels)
//   "bitrgbtags"  a "P6" header line, then tag, R, G, B bytes per pixel
//
// "GrayValues" (or Red/Green/BlueValues) sets the bits per component,
// "ForceMono" 1 makes a colour device render gray, "FirstLine" and
// "LastLine" pick the rows written (downwards when LastLine < FirstLine).
#pragma once

#include <type_traits>

#include "base/devices/printer.h"

namespace corvane {

struct bit_printer : kx_device_printer {
    int FirstLine;
    int LastLine;
};
static_assert(std::is_trivially_copyable_v<bit_printer>);

extern const bit_printer kq_bit_device;          // "bit"
extern const bit_printer kq_bitrgb_device;       // "bitrgb"
extern const bit_printer kq_bitcmyk_device;      // "bitcmyk"
extern const bit_printer kq_bitrgbtags_device;   // "bitrgbtags"

kx_color_index bit_mono_map_color(kx_device* dev, const kx_color_value cv[]);
kx_color_index bit_map_cmyk_color(kx_device* dev, const kx_color_value cv[]);
int bit_map_color_rgb(kx_device* dev, kx_color_index color, kx_color_value rgb[3]);
kx_color_index bittag_rgb_map_rgb_color(kx_device* dev, const kx_color_value cv[]);
int bittag_map_color_rgb(kx_device* dev, kx_color_index color, kx_color_value rgb[3]);
int bit_get_params(kx_device* dev, kq_param_list* plist);
int bit_put_params(kx_device* dev, kq_param_list* plist);
int bittag_put_params(kx_device* dev, kq_param_list* plist);
int bit_put_image(kx_device* dev, const std::uint8_t** planes, int num_chan, int x, int y,
                  int width, int height, int row_stride, int plane_stride, int alpha_plane,
                  int tag_plane);
int bit_print_page(kx_device_printer* pdev, std::FILE* file);
int bittags_print_page(kx_device_printer* pdev, std::FILE* file);

}  // namespace corvane
