// JPEG devices: each page a baseline JPEG (JFIF) image written through the
// DCT encoding filter.
//
//   "jpeg"      24-bit RGB (listed)
//   "jpeggray"  8-bit gray
//   "jpegcmyk"  32-bit CMYK, stored inverted as Adobe-style CMYK files are
//
// "JPEGQ" (1-100) sets the quality, else "QFactor" a linear scale of the
// quantisation tables (1.0 = quality 50), else the library's default.
// "ViewScaleX/Y" (at least 1) and "ViewTransX/Y" (pixels) magnify and shift
// the page in the device's own initial matrix, to render a part of it.
#pragma once

#include <cstdio>
#include <type_traits>

#include "base/devices/printer.h"

namespace corvane {

struct jpeg_printer : kx_device_printer {
    int JPEGQ;            // 0: not set
    float QFactor;        // 0: not set
    double ViewScaleX;    // 1.0
    double ViewScaleY;
    double ViewTransX;    // 0
    double ViewTransY;
};
static_assert(std::is_trivially_copyable_v<jpeg_printer>);

extern const jpeg_printer kq_jpeg_device;
extern const jpeg_printer kq_jpeggray_device;
extern const jpeg_printer kq_jpegcmyk_device;

// The complement of the packed high bytes of C, M, Y and K.
kx_color_index jpegcmyk_map_cmyk_color(kx_device* dev, const kx_color_value cv[]);
int jpegcmyk_map_color_rgb(kx_device* dev, kx_color_index color, kx_color_value rgb[3]);

int jpeg_get_initial_matrix(kx_device* dev, kq_matrix* pmat);
int jpeg_put_params(kx_device* dev, kq_param_list* plist);
int jpeg_get_params(kx_device* dev, kq_param_list* plist);
// -15 for a page above 65535 pixels in either direction, -25 for memory,
// -12 when the encoder or the file fails.
int jpeg_print_page(kx_device_printer* pdev, std::FILE* file);

}  // namespace corvane
