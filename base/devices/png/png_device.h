// PNG file devices: each page a complete PNG stream written through libpng
// (several pages follow each other in one file unless the output name has a
// page number).
//
//   "png16m"  RGB, 8 bits per sample     "pngmono"  1-bit gray (listed)
//   "png16"   4-bit palette              "png256"   8-bit palette
//   "pnggray" 8-bit gray                 "png48"    RGB, 16 bits per sample
//   "pngalpha" RGBA on a transparent page, with a background colour
#pragma once

#include <cstdio>
#include <type_traits>

#include "base/devices/printer.h"

namespace corvane {

// pngalpha: its fill procedure in front of the saved one, and the
// background colour written to bKGD.
struct pngalpha_device : kx_device_printer {
    dev_proc_fill_rectangle orig_fill_rectangle;
    int background;   // 0xRRGGBB
};
static_assert(std::is_trivially_copyable_v<pngalpha_device>);

extern const kx_device_printer kq_png16m_device;
extern const kx_device_printer kq_pngmono_device;
extern const kx_device_printer kq_png16_device;
extern const kx_device_printer kq_png256_device;
extern const kx_device_printer kq_pnggray_device;
extern const kx_device_printer kq_png48_device;
extern const pngalpha_device kq_pngalpha_device;

int png_print_page(kx_device_printer* pdev, std::FILE* file);

kx_color_index pngalpha_encode_color(kx_device* dev, const kx_color_value cv[]);
int pngalpha_decode_color(kx_device* dev, kx_color_index color, kx_color_value out[]);
int pngalpha_open(kx_device* dev);
int pngalpha_fill_rectangle(kx_device* dev, int x, int y, int w, int h, kx_color_index color);
int pngalpha_copy_alpha(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                        kx_bitmap_id id, int x, int y, int w, int h, kx_color_index color,
                        int depth);
int pngalpha_get_params(kx_device* dev, kq_param_list* plist);
int pngalpha_put_params(kx_device* dev, kq_param_list* plist);

}  // namespace corvane
