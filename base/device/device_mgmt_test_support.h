// A small raster device for the device-management, parameter and bit
// retrieval tests: it keeps its page in memory (allocated when opened, in
// the standard padded layout), counts opens and closes, and answers
// get_bits with a copy or a pointer into its rows.
#pragma once

#include <cstdint>
#include <cstring>

#include "base/color/color_encode.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/device/device_mgmt.h"

namespace corvane::testing {

struct test_raster_device : kx_device {
    std::uint8_t* bits;    // height rows of kx_device_raster(dev, true) bytes
    int opens;
    int closes;
    int open_result;       // what open_device answers (0 or an error)
    int get_bits_calls;
    std::uint8_t* last_get_bits_data;  // the buffer get_bits was last given
};

inline test_raster_device* as_raster(kx_device* dev) { return static_cast<test_raster_device*>(dev); }

inline int trd_open(kx_device* dev) {
    auto* t = as_raster(dev);
    ++t->opens;
    if (t->open_result < 0) return t->open_result;
    const std::uint32_t size = kx_device_raster(dev, true) * static_cast<std::uint32_t>(dev->height);
    t->bits = static_cast<std::uint8_t*>(kq_alloc_bytes(dev->memory, size ? size : 1, "trd bits"));
    if (!t->bits) return kq_error_vmerror;
    std::memset(t->bits, 0, size);
    return 0;
}

inline int trd_close(kx_device* dev) {
    auto* t = as_raster(dev);
    ++t->closes;
    if (t->bits) kq_free_object(dev->memory, t->bits, "trd bits");
    t->bits = nullptr;
    return 0;
}

inline void trd_put_pixel(kx_device* dev, int x, int y, kx_color_index color) {
    auto* t = as_raster(dev);
    const int depth = dev->color_info.depth;
    std::uint8_t* row = t->bits + static_cast<std::size_t>(y) * kx_device_raster(dev, true);
    if (depth < 8) {
        const int bit = x * depth;
        const int shift = 8 - depth - (bit & 7);
        const auto mask = static_cast<std::uint8_t>(((1 << depth) - 1) << shift);
        row[bit >> 3] = static_cast<std::uint8_t>((row[bit >> 3] & ~mask) |
                                                  ((color << shift) & mask));
    } else {
        const int bytes = depth / 8;
        for (int i = 0; i < bytes; ++i)
            row[x * bytes + i] = static_cast<std::uint8_t>(color >> (8 * (bytes - 1 - i)));
    }
}

inline int trd_fill_rectangle(kx_device* dev, int x, int y, int w, int h, kx_color_index color) {
    for (int j = y; j < y + h; ++j)
        for (int i = x; i < x + w; ++i)
            if (i >= 0 && j >= 0 && i < dev->width && j < dev->height) trd_put_pixel(dev, i, j, color);
    return 0;
}

inline int trd_get_bits(kx_device* dev, int y, std::uint8_t* data, std::uint8_t** actual) {
    auto* t = as_raster(dev);
    ++t->get_bits_calls;
    t->last_get_bits_data = data;
    if (y < 0 || y >= dev->height || !t->bits) return kq_error_rangecheck;
    const std::uint32_t raster = kx_device_raster(dev, true);
    std::uint8_t* row = t->bits + static_cast<std::size_t>(y) * raster;
    if (actual)
        *actual = row;
    else
        std::memcpy(data, row, kx_device_raster(dev, false));
    return 0;
}

// A prototype of the test device: gray of `depth` bits or RGB of 24 bits
// (rgb set), width x height pixels at dpi.
inline test_raster_device make_test_raster_proto(const char* name, int width, int height, float dpi,
                                                 int depth, bool rgb = false) {
    kx_device_procs procs{};
    procs.open_device = trd_open;
    procs.close_device = trd_close;
    procs.fill_rectangle = trd_fill_rectangle;
    procs.get_bits = trd_get_bits;
    kx_device_color_info ci = kx_color_info_gray(depth);
    if (rgb) {
        ci = kx_make_color_info(3, 3, kx_cinfo_polarity_additive, 24, 255, 255, 255, 256, 256,
                                "DeviceRGB");
        procs.map_rgb_color = kx_default_rgb_map_rgb_color;
        procs.map_color_rgb = kx_default_rgb_map_color_rgb;
    }
    test_raster_device d{};
    static_cast<kx_device&>(d) = kx_make_prototype(static_cast<std::int32_t>(sizeof(test_raster_device)),
                                                   name, width, height, dpi, dpi, ci, procs);
    return d;
}

}  // namespace corvane::testing
