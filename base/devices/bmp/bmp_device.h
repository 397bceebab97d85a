// BMP file devices: each page an uncompressed BMP image (40-byte info
// header, rows bottom-up, each padded to 4 bytes); every page of a job is
// appended to the same file unless the output name has a page number.
//
//   "bmpmono"  1 bit, 1 = black (listed)     "bmpgray"  8-bit gray
//   "bmp16"    4-bit palette                   "bmp256"   8-bit colour cube
//   "bmp16m"   24-bit BGR (listed)             "bmp32b"   32-bit CMYK
//   "bmpsep1"  CMYK, 1 bit per colorant        "bmpsep8"  CMYK, 8 bits per colorant (listed)
// The two "sep" devices write a page as four gray images, one per colorant
// (cyan, magenta, yellow, black), more ink darker.
#pragma once

#include <cstdint>
#include <cstdio>

#include "base/devices/printer.h"

namespace corvane {

extern const kx_device_printer kq_bmpmono_device;
extern const kx_device_printer kq_bmpgray_device;
extern const kx_device_printer kq_bmp16_device;
extern const kx_device_printer kq_bmp256_device;
extern const kx_device_printer kq_bmp16m_device;
extern const kx_device_printer kq_bmp32b_device;
extern const kx_device_printer kq_bmpsep1_device;
extern const kx_device_printer kq_bmpsep8_device;

// The file and info headers for `depth` bits per pixel, then the palette
// (4 bytes per entry, 2^depth entries for depths up to 8, none above);
// row_bytes is the unpadded row length.  -12 when a write falls short.
int write_bmp_depth_header(kx_device_printer* pdev, std::FILE* file, int depth,
                           const std::uint8_t* palette, std::uint32_t row_bytes);
// The header of the device's own pixels (palette from its map_color_rgb).
int write_bmp_header(kx_device_printer* pdev, std::FILE* file);
// The header of one colorant plane (a gray palette, index 0 white).
int write_bmp_separated_header(kx_device_printer* pdev, std::FILE* file);

kx_color_index bmp_map_16m_rgb_color(kx_device* dev, const kx_color_value cv[]);
int bmp_map_16m_color_rgb(kx_device* dev, kx_color_index color, kx_color_value rgb[3]);

int bmp_print_page(kx_device_printer* pdev, std::FILE* file);
int bmp_cmyk_print_page(kx_device_printer* pdev, std::FILE* file);

}  // namespace corvane
