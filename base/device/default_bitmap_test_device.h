// A recording device for the tests of the drawing defaults: it has only
// fill_rectangle (plus get_bits for read-back), keeps one colour index per
// pixel of a page whose origin may be offset so that negative coordinates
// stay visible, counts how often each pixel is painted and logs every call.
#pragma once

#include <cstdint>
#include <vector>

#include "base/color/dc_pure.h"
#include "base/device/device.h"

namespace corvane::testing {

struct rect_call {
    int x, y, w, h;
    kx_color_index color;
    bool operator==(const rect_call&) const = default;
};

struct rect_recorder {
    int w = 0, h = 0;          // page size
    int ox = 0, oy = 0;        // device coordinate of page pixel (0, 0)
    std::vector<kx_color_index> pix;
    std::vector<int> count;
    std::vector<rect_call> calls;
    int fail_at = -1;          // the call with this index returns -7

    static constexpr kx_color_index unpainted = 0xdeadbeef;

    void reset(int width, int height, int origin_x = 0, int origin_y = 0) {
        w = width, h = height, ox = origin_x, oy = origin_y;
        pix.assign(static_cast<std::size_t>(w) * h, unpainted);
        count.assign(static_cast<std::size_t>(w) * h, 0);
        calls.clear();
    }
    kx_color_index at(int x, int y) const {
        return pix[static_cast<std::size_t>(y - oy) * w + (x - ox)];
    }
    int painted(int x, int y) const { return count[static_cast<std::size_t>(y - oy) * w + (x - ox)]; }
};

struct rec_device : kx_device {
    rect_recorder* rec;
};

inline int rec_fill_rectangle(kx_device* dev, int x, int y, int w, int h, kx_color_index color) {
    rect_recorder& r = *static_cast<rec_device*>(dev)->rec;
    const int index = static_cast<int>(r.calls.size());
    r.calls.push_back({x, y, w, h, color});
    if (index == r.fail_at) return -7;
    for (int j = y; j < y + h; ++j)
        for (int i = x; i < x + w; ++i) {
            const int px = i - r.ox, py = j - r.oy;
            if (px < 0 || py < 0 || px >= r.w || py >= r.h) continue;
            r.pix[static_cast<std::size_t>(py) * r.w + px] = color;
            r.count[static_cast<std::size_t>(py) * r.w + px] += 1;
        }
    return 0;
}

// Reads row y of the page (device coordinates with origin 0) packed at the
// device depth: 8, 16, 24 or 32 bits, most significant byte first.
inline int rec_get_bits(kx_device* dev, int y, std::uint8_t* data, std::uint8_t** actual) {
    rect_recorder& r = *static_cast<rec_device*>(dev)->rec;
    const int bytes = dev->color_info.depth / 8;
    for (int x = 0; x < dev->width; ++x) {
        kx_color_index v = r.at(x, y);
        if (v == rect_recorder::unpainted) v = 0;
        for (int k = 0; k < bytes; ++k)
            data[x * bytes + k] = static_cast<std::uint8_t>(v >> (8 * (bytes - 1 - k)));
    }
    if (actual) *actual = data;
    return 0;
}

// A device of `depth` bits (8 to 32, whole bytes) with `ncomp` components,
// page origin at the device origin.
inline rec_device make_rec_device(rect_recorder* rec, int width, int height, int depth = 8,
                                  int ncomp = 1) {
    const std::uint32_t max = depth / ncomp >= 32 ? 0xffffffffu : (1u << (depth / ncomp)) - 1;
    kx_device_color_info ci =
        ncomp == 1 ? kx_color_info_gray(depth)
                   : kx_make_color_info(ncomp, ncomp, kx_cinfo_polarity_additive, depth, 255,
                                        max, max, max + 1, max + 1, "DeviceRGB");
    rec_device d{};
    static_cast<kx_device&>(d) = kx_make_prototype(sizeof(rec_device), "recorder", width, height,
                                                   72, 72, ci,
                                                   {.fill_rectangle = rec_fill_rectangle,
                                                    .get_bits = rec_get_bits});
    d.rec = rec;
    kx_device_fill_in_procs(&d);
    return d;
}

inline kx_device_color pure_color(kx_color_index c) {
    kx_device_color dc{};
    set_nonclient_dev_color(&dc, c);
    return dc;
}

}  // namespace corvane::testing
