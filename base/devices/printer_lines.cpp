// Scan-line access for printer drivers: what print_page uses to read the
// finished page back, line by line or as a block of lines, and the small
// questions drivers ask about the page (printable lines, colours used).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/device/get_bits.h"
#include "base/devices/printer.h"

namespace corvane {

namespace {

// Bits of one line of the page.
std::uint64_t line_bits(const kx_device* dev) {
    return static_cast<std::uint64_t>(dev->width > 0 ? dev->width : 0) * dev->color_info.depth;
}

// A float turned into an int without undefined behaviour: NaN is 0 and
// values outside the int range are clamped.
int clamp_to_int(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return 2147483647;
    if (v <= -2147483648.0) return -2147483647 - 1;
    return static_cast<int>(v);
}

}  // namespace

int kdev_prn_get_bits(kx_device_printer* pdev, int y, std::uint8_t* buffer,
                      std::uint8_t** actual_buffer) {
    kx_device* dev = pdev;
    const int code = dev->procs.get_bits(dev, y, buffer, actual_buffer);
    if (code < 0) return code;
    const std::uint64_t bits = line_bits(dev);
    if (bits & 7) {
        // Drivers compress whole bytes: the bits after the last pixel must
        // not carry stray marks.
        const std::uint32_t raster = kx_device_raster(dev, false);
        std::uint8_t* data = actual_buffer && *actual_buffer ? *actual_buffer : buffer;
        data[raster - 1] &= static_cast<std::uint8_t>(0xff << ((0 - bits) & 7));
    }
    return 0;
}

int kdev_prn_copy_scan_lines(kx_device_printer* pdev, int y, std::uint8_t* buffer,
                             std::uint32_t size) {
    kx_device* dev = pdev;
    if (y < 0 || y > dev->height) return_error(kq_error_rangecheck);
    const std::uint32_t line_size = kx_device_raster(dev, false);
    if (line_size == 0) return 0;
    const int count = static_cast<int>(
        std::min<std::uint64_t>(size / line_size, static_cast<std::uint64_t>(dev->height - y)));
    std::uint8_t* dest = buffer;
    for (int i = 0; i < count; ++i, dest += line_size) {
        const int code = kdev_prn_get_bits(pdev, y + i, dest, nullptr);
        if (code < 0) return code;
    }
    return count;
}

int kdev_prn_get_lines(kx_device_printer* pdev, int y, int height, std::uint8_t* buffer,
                       std::uint32_t bytes_per_line, std::uint8_t** actual_buffer,
                       std::uint32_t* actual_bytes_per_line,
                       const kx_render_plane_t* render_plane) {
    kx_device* dev = pdev;
    if (y < 0 || height < 0 || y > dev->height - height) return_error(kq_error_rangecheck);
    const kq_int_rect rect = {{0, y}, {dev->width, y + height}};
    kx_get_bits_params params;
    kx_get_bits_params_clear(params, 0);
    int index = 0;
    if (render_plane && render_plane->index >= 0) {
        index = render_plane->index;
        if (index >= KX_GET_BITS_MAX_PLANES) return_error(kq_error_rangecheck);
        // Planar packing, one selected plane, a pointer or a copy.
        params.options = 0x416a0011;
    } else {
        // Native chunky colours without alpha, a pointer or a copy.
        params.options = 0x41610011;
    }
    params.data[index] = buffer;
    params.x_offset = 0;
    params.raster = bytes_per_line;
    const kx_get_bits_params request = params;
    int code = dev->procs.get_bits_rectangle(dev, &rect, &params, nullptr);
    if (code < 0 && actual_buffer) {
        // Try once more with a copy at the caller's raster.
        params = request;
        params.options = (params.options & static_cast<std::uint64_t>(
                                               static_cast<std::int64_t>(std::int32_t(0x8FDFFFFF)))) |
                         0x20100000u;
        code = dev->procs.get_bits_rectangle(dev, &rect, &params, nullptr);
    }
    if (code < 0) return code;
    if (actual_buffer) *actual_buffer = params.data[index];
    if (actual_bytes_per_line) *actual_bytes_per_line = params.raster;
    return code;
}

int kdev_prn_print_scan_lines(kx_device* dev) {
    kq_matrix imat{};
    kq_deviceinitialmatrix(dev, &imat);
    const float yscale = 72.0f * imat.yy;
    const float mres = dev->MarginsHWResolution[1];
    const int top = mres != 0 ? clamp_to_int(dev->Margins[1] / mres * yscale) : 0;
    const int height = dev->height;
    std::int64_t end;
    if (!(yscale < 0)) {
        end = static_cast<std::int64_t>(top) + height -
              clamp_to_int(dev->HWMargins[3] / 72.0f * yscale);
    } else {
        end = static_cast<std::int64_t>(clamp_to_int(yscale * dev->HWMargins[1] / 72.0f)) - top +
              height;
    }
    return static_cast<int>(std::min<std::int64_t>(end, height));
}

int kdev_prn_colors_used(kx_device* dev, int y, int height, kx_color_index* or_colors,
                         int* slow_rop, int* range_start) {
    if (dev->procs.open_device == clist_open && prn_is_banded(prn_dev(dev))) {
        // A band list records its colours per group of bands.
        kx_device_clist* cdev = clist_dev(dev);
        if (cdev->page_info.scan_lines_per_colors_used == 0) clist_compute_colors_used(cdev);
        return kx_page_info_colors_used(dev, &cdev->page_info, y, height, or_colors, slow_rop, range_start);
    }
    // A full page says nothing about its colours: every bit may be used.
    const int depth = dev->color_info.depth;
    *range_start = 0;
    *or_colors = depth >= 64 ? ~kx_color_index{0} : (kx_color_index{1} << depth) - 1;
    return dev->height;
}

int kx_page_info_colors_used(const kx_device* dev, const kx_clist_page_info* page_info, int y, int height,
                             kx_color_index* or_colors, int* slow_rop, int* range_start) {
    if (y < 0 || height < 0 || height > dev->height - y) return -1;
    const int per = page_info->scan_lines_per_colors_used;
    if (per <= 0) {
        *range_start = 0;
        return dev->height;
    }
    const int first = y / per;
    const int end = static_cast<int>((static_cast<std::int64_t>(y) + height + per - 1) / per);
    kx_color_index used = 0;
    int slow = 0;
    for (int i = first; i < end && i < clist_color_usage_entries; ++i) {
        used |= page_info->color_usage_array[i].or_bits;
        slow |= page_info->color_usage_array[i].slow_rop;
    }
    *or_colors |= used;
    *slow_rop |= slow;
    *range_start = first * per;
    return static_cast<int>(std::min<std::int64_t>(static_cast<std::int64_t>(end) * per, dev->height)) - first * per;
}

void kdev_prn_clear_trailing_bits(std::uint8_t* data, std::uint32_t raster, int height,
                                  const kx_device* dev) {
    const std::uint64_t bits = line_bits(dev);
    const int pad = static_cast<int>((0 - bits) & 7);
    if (pad == 0 || height <= 0) return;
    // Byte by byte: the padding bits all lie in the last byte of the line,
    // and a word-wide fill could reach past the end of a short raster.
    const std::uint8_t keep = static_cast<std::uint8_t>(0xff << pad);
    std::uint8_t* last = data + bits / 8;
    for (int i = 0; i < height; ++i, last += raster) *last &= keep;
}

int kx_render_plane_init(kx_render_plane_t* render_plane, const kx_device* dev, int index) {
    const int num_comp = dev->color_info.num_components;
    if (index < 0 || index >= num_comp) return_error(kq_error_rangecheck);
    const int plane_depth = dev->color_info.depth / num_comp;
    render_plane->index = index;
    render_plane->depth = plane_depth;
    render_plane->shift = plane_depth * (num_comp - 1 - index);
    return 0;
}

}  // namespace corvane
