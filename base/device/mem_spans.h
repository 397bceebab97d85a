// Spans of pixel rows written straight into a memory device's scan lines.
//
// A fill that paints row by row would call the device's fill_rectangle
// once per span of height 1.  When that procedure is a plain memory
// device's own (chunky 1 or 8 bits, the byte-oriented family) the fill may
// write the spans itself: the same pixels, cut to the device the same way,
// without the call and its checks.  Every other device (clipping,
// bounding-box, recording, band-list, anti-aliasing and pattern devices,
// the other depths and the word-oriented family) gets no writer and keeps
// its fill_rectangle calls.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/device/mem_device.h"

namespace corvane {

// w > 0 bytes of v at p.  Fills draw many short spans: up to 64 bytes are
// a few overlapping stores inside the span, without a call.
inline void mem_fill_bytes(std::uint8_t* p, std::uint8_t v, int w) {
    if (w > 16) {
        if (w > 64) {
            std::memset(p, v, static_cast<std::size_t>(w));
            return;
        }
        // 16-byte stores: the first and last 16 bytes, and for more than 32
        // the first and last 32.
        const std::uint64_t word = 0x0101010101010101ull * v;
        const std::uint64_t block[2] = {word, word};
        std::memcpy(p, block, 16);
        std::memcpy(p + w - 16, block, 16);
        if (w > 32) {
            std::memcpy(p + 16, block, 16);
            std::memcpy(p + w - 32, block, 16);
        }
    } else if (w >= 8) {
        const std::uint64_t word = 0x0101010101010101ull * v;
        std::memcpy(p, &word, 8);
        std::memcpy(p + w - 8, &word, 8);
    } else if (w >= 4) {
        const std::uint32_t word = 0x01010101u * v;
        std::memcpy(p, &word, 4);
        std::memcpy(p + w - 4, &word, 4);
    } else if (w >= 2) {
        const std::uint16_t word = static_cast<std::uint16_t>(0x0101u * v);
        std::memcpy(p, &word, 2);
        std::memcpy(p + w - 2, &word, 2);
    } else {
        *p = v;
    }
}

// The same for spans that reach past the second 32-bit chunk of the line
// they start in.
void mem_mono_fill_long_span(std::uint8_t* line, int x0, int x1, kx_color_index color);

// Pixels [x0, x1) of a 1-bit scan line set to the colour's bit;
// 0 <= x0 < x1.  A span within the 32-bit chunk it starts in, or within
// that chunk and the next (a glyph's rows), is one load and one store
// here: bytes are read and written only in the chunks the span touches, as
// the bitmap fills do.  Pixel 0 is the most significant bit of byte 0.
inline void mem_mono_fill_span(std::uint8_t* line, int x0, int x1, kx_color_index color) {
    const int bit = x0 & 31, end = bit + (x1 - x0);
    if (end > 64) {
        mem_mono_fill_long_span(line, x0, x1, color);
        return;
    }
    std::uint8_t* p = line + static_cast<std::size_t>(x0 >> 5) * 4;
    // Bits [bit, end) counted from the top of a big-endian 64-bit word;
    // end >= 1, so that no shift reaches 64.
    const std::uint64_t mask = (~std::uint64_t{0} >> bit) & ~((~std::uint64_t{0} >> 1) >> (end - 1));
    const bool set = (color & 1) != 0;
    if (end <= 32) {
        std::uint32_t m = static_cast<std::uint32_t>(mask >> 32), v;
        if constexpr (std::endian::native == std::endian::little) m = __builtin_bswap32(m);
        std::memcpy(&v, p, 4);
        v = set ? v | m : v & ~m;
        std::memcpy(p, &v, 4);
    } else {
        std::uint64_t m = mask, v;
        if constexpr (std::endian::native == std::endian::little) m = __builtin_bswap64(m);
        std::memcpy(&v, p, 8);
        v = set ? v | m : v & ~m;
        std::memcpy(p, &v, 8);
    }
}

// What a span writer needs of the device, copied out of it once per fill
// (a copy held in locals stays in registers while bytes are written).
struct mem_row_spans {
    int depth = 0;                          // 1 or 8; 0: none, paint through fill_rectangle
    int width = 0, height = 0;
    std::uint8_t* const* lines = nullptr;   // the device's scan lines
    kx_color_index color = 0;

    explicit operator bool() const { return depth != 0; }
    // The scan line of row y, or none when the row lies off the device.
    std::uint8_t* line(int y) const { return y >= 0 && y < height ? lines[y] : nullptr; }
    // Pixels [x0, x1) of a row's scan line, cut to the device's width as
    // fill_rectangle cuts them (nothing when no pixel is left).
    void span(std::uint8_t* row, int x0, int x1) const {
        if (x0 < 0) x0 = 0;
        if (x1 > width) x1 = width;
        if (x0 >= x1) return;
        span_inside(row, x0, x1);
    }
    // Pixels [x0, x1) of a row's scan line, 0 <= x0 < x1 <= width.
    void span_inside(std::uint8_t* row, int x0, int x1) const {
        if (depth == 8) mem_fill_bytes(row + x0, static_cast<std::uint8_t>(color), x1 - x0);
        else mem_mono_fill_span(row, x0, x1, color);
    }
};

// The writer of `color` for dev, when dev's fill_rectangle is that of a
// chunky 1- or 8-bit memory device; an empty one otherwise.
mem_row_spans mem_row_spans_for(kx_device* dev, kx_color_index color);

}  // namespace corvane
