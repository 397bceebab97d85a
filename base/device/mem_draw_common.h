// Helpers shared by the memory-device drawing procedures: clipping to the
// device, scan-line access and big-endian pixel stores.  Internal to the
// mem_draw_*.cpp files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/device/mem_device.h"

namespace corvane::mem_draw {

inline kx_device_memory* mdev_of(kx_device* dev) { return static_cast<kx_device_memory*>(dev); }

inline std::uint8_t* scan_line(kx_device* dev, int y) { return mdev_of(dev)->line_ptrs[y]; }

// Clips a fill to the device; false when nothing is left.
inline bool fit_fill(const kx_device* dev, int& x, int& y, int& w, int& h) {
    if (x < 0) {
        w += x;
        x = 0;
    }
    if (y < 0) {
        h += y;
        y = 0;
    }
    if (w > dev->width - x) w = dev->width - x;
    if (h > dev->height - y) h = dev->height - y;
    return w > 0 && h > 0;
}

// Fills h rows of a narrow rectangle, bytes [b0, b1] of each scan line
// (b1 - b0 < 64, so the first and last byte name every cache line it
// touches), calling fill(j, n) for rows j .. j + n - 1 in blocks.  A page
// is far larger than the caches, and a short span on each of many rows
// touches a new line per row: the lines of the next block are asked for
// before the current one is written, so that the misses overlap instead of
// each store waiting for its own.
template <class Fill>
inline void fill_rows_ahead(std::uint8_t* const* lines, std::size_t b0, std::size_t b1, int h, Fill&& fill) {
    constexpr int block = 8;
    auto ask = [&](int from, int to) {
        for (int j = from; j < to; ++j) {
            __builtin_prefetch(lines[j] + b0, 1);
            __builtin_prefetch(lines[j] + b1, 1);
        }
    };
    ask(0, h < block ? h : block);
    for (int j = 0; j < h; j += block) {
        const int next = j + block;
        if (next < h) ask(next, next + block < h ? next + block : h);
        fill(j, h - j < block ? h - j : block);
    }
}

// Clips a copy to the device, moving the source start to match.
inline bool fit_copy(const kx_device* dev, const std::uint8_t*& data, int& data_x, int raster,
                     int& x, int& y, int& w, int& h) {
    if (x < 0) {
        data_x -= x;
        w += x;
        x = 0;
    }
    if (y < 0) {
        data -= static_cast<std::ptrdiff_t>(y) * raster;
        h += y;
        y = 0;
    }
    if (w > dev->width - x) w = dev->width - x;
    if (h > dev->height - y) h = dev->height - y;
    return w > 0 && h > 0;
}

// The B bytes of a colour, most significant first.
template <int B>
inline void color_bytes(kx_color_index c, std::uint8_t out[B]) {
    for (int k = B - 1; k >= 0; --k, c >>= 8) out[k] = static_cast<std::uint8_t>(c);
}

template <int B>
inline void store_pixel(std::uint8_t* p, const std::uint8_t bytes[B]) {
    std::memcpy(p, bytes, B);
}

// The 1-bit copy operations: source bits (after inversion) are stored,
// ORed or ANDed into the destination.
enum class mono_op { store, or_, and_ };

// Applies `op` with source bits [sx, sx + w) of each of h rows to
// destination bits [dx, dx + w) of lines y .. y + h - 1 (already clipped).
void mono_copy_bits(kx_device* dev, const std::uint8_t* data, int sx, int raster, int dx, int y,
                    int w, int h, mono_op op, std::uint8_t invert);

// 1-bit source to pixels of B whole bytes (B = 1 to 8); a colour that is
// none leaves its pixels alone.
template <int B>
int copy_mono_bytes(kx_device* dev, const std::uint8_t* data, int data_x, int raster, int x,
                    int y, int w, int h, kx_color_index zero, kx_color_index one);
// Pixels of B whole bytes copied row by row.
template <int B>
int copy_color_bytes(kx_device* dev, const std::uint8_t* data, int data_x, int raster, int x,
                     int y, int w, int h);

}  // namespace corvane::mem_draw
