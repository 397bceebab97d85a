// Helpers shared by the RasterOp drawing procedures: clipping a RasterOp
// rectangle to the device, locating texture pixels and scratch buffers
// that live on the stack when small.  Internal to the RasterOp files.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/memory/memory.h"

namespace corvane::rop_detail {

// Clips (x, y, w, h) to width x height; the source start follows a clipped
// left or top edge.  False when nothing is left.
inline bool clip_rop(int dev_w, int dev_h, const std::uint8_t*& sdata, int& sourcex,
                     std::uint32_t sraster, int& x, int& y, int& w, int& h) {
    if (x < 0) {
        if (sdata) sourcex -= x;
        w += x;
        x = 0;
    }
    if (y < 0) {
        if (sdata) sdata += static_cast<std::ptrdiff_t>(-static_cast<std::int64_t>(y)) * sraster;
        h += y;
        y = 0;
    }
    if (w > dev_w - x) w = dev_w - x;
    if (h > dev_h - y) h = dev_h - y;
    return w > 0 && h > 0;
}

inline std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
inline std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

// A texture that can be read: a repetition exists and is stored.
inline bool texture_ok(const kx_strip_bitmap* t) {
    return t && t->data && t->rep_width > 0 && t->rep_height > 0 && t->size.x >= t->rep_width &&
           t->size.y >= t->rep_height;
}

// Where page row py reads the texture: the stored row and the column
// offset (phase x plus the shift of the whole repetitions above).
struct texture_row {
    const std::uint8_t* row;
    std::int64_t offset;
};
inline texture_row texture_row_at(const kx_strip_bitmap* t, int py, int phase_x, int phase_y) {
    const std::int64_t ty = static_cast<std::int64_t>(py) + phase_y;
    const std::int64_t q = floor_div(ty, t->rep_height);
    const std::int64_t r = ty - q * t->rep_height;
    return {t->data + static_cast<std::uint64_t>(r) * t->raster,
            static_cast<std::int64_t>(phase_x) + q * t->rep_shift};
}
// The texture column of page column px and how many pixels can be read
// from it before the stored row ends.
inline void texture_column(const kx_strip_bitmap* t, const texture_row& tr, int px,
                           int* column, int* avail) {
    const auto c = static_cast<int>(floor_mod(px + tr.offset, t->rep_width));
    *column = c;
    *avail = t->size.x - c;
}

// Bytes from the stack when at most N, else from a memory.
template <std::size_t N>
struct scratch {
    alignas(8) std::uint8_t local[N];
    std::uint8_t* p = nullptr;
    kq_memory_t* mem = nullptr;
    const char* cname = nullptr;
    // 0 or -25.
    int alloc(kq_memory_t* m, std::uint64_t n, const char* name) {
        if (n <= N) {
            p = local;
            return 0;
        }
        if (!m || n > 0xffffffffu) return kq_error_vmerror;
        p = static_cast<std::uint8_t*>(kq_alloc_bytes(m, static_cast<std::uint32_t>(n), name));
        if (!p) return kq_error_vmerror;
        mem = m;
        cname = name;
        return 0;
    }
    ~scratch() {
        if (mem && p) kq_free_object(mem, p, cname);
    }
};

// A texture laid out across a whole row, once per stored texture row: the
// run engine then takes each destination row in one run instead of one run
// per tile repetition.  `bits` is 1 (bit rows, most significant bit first;
// bit 0 of the row is page column x & ~7) or 8 per byte (B bytes a pixel,
// byte 0 is page column x).  Used when the texture repeats without shifts.
struct expanded_texture {
    scratch<32768> store;
    std::uint8_t* valid = nullptr;
    std::size_t row_len = 0;
    int first_col = 0;      // page column of the row's first pixel
    int period = 0;         // bytes after which the expanded row repeats
    int B = 0;              // bytes per pixel; 0 for bit rows
    bool ok = false;

    // Sets up for w pixels from page column x; false when not worth it or
    // no memory (the caller goes by pieces then).
    bool init(const kx_strip_bitmap* t, kq_memory_t* mem, int x, int w, int bytes_per_pixel) {
        if (t->rep_shift != 0 || t->shift != 0 || t->size.x != t->rep_width || t->rep_width == 0 ||
            t->rep_height == 0 || w < 2 * t->rep_width || t->rep_width > 4096)
            return false;
        B = bytes_per_pixel;
        const int rw = t->rep_width;
        if (B == 0) {
            first_col = x & ~7;
            int l = rw;   // lcm(rw, 8) bits
            while (l % 8) l += rw;
            period = l / 8;
            row_len = static_cast<std::size_t>(((x & 7) + w + 7) >> 3);
        } else {
            first_col = x;
            period = rw * B;
            row_len = static_cast<std::size_t>(w) * B;
        }
        if (row_len < static_cast<std::size_t>(period)) row_len = static_cast<std::size_t>(period);
        const std::uint64_t n = std::uint64_t{row_len} * t->rep_height + t->rep_height;
        if (store.alloc(mem, n, "RasterOp texture row") < 0) return false;
        valid = store.p + std::uint64_t{row_len} * t->rep_height;
        std::memset(valid, 0, t->rep_height);
        ok = true;
        return true;
    }
    // The expanded row for a texture row.
    const std::uint8_t* row(const kx_strip_bitmap* t, const texture_row& tr) {
        return row_at(t, static_cast<std::size_t>((tr.row - t->data) / t->raster), tr.offset);
    }
    // The same by stored row index r (0 <= r < rep_height) and x offset.
    const std::uint8_t* row_at(const kx_strip_bitmap* t, std::size_t r, std::int64_t offset) {
        std::uint8_t* out = store.p + r * row_len;
        if (valid[r]) return out;
        const texture_row tr{t->data + r * t->raster, offset};
        const int rw = t->rep_width;
        if (B == 0) {
            for (int k = 0; k < period * 8; ++k) {
                const auto col = static_cast<int>(floor_mod(std::int64_t{first_col} + k + tr.offset, rw));
                const int bit = (tr.row[col >> 3] >> (7 - (col & 7))) & 1;
                if ((k & 7) == 0) out[k >> 3] = 0;
                out[k >> 3] |= static_cast<std::uint8_t>(bit << (7 - (k & 7)));
            }
        } else {
            for (int k = 0; k < rw; ++k) {
                const auto col = static_cast<int>(floor_mod(std::int64_t{first_col} + k + tr.offset, rw));
                std::memcpy(out + static_cast<std::size_t>(k) * B, tr.row + static_cast<std::size_t>(col) * B, B);
            }
        }
        // Doubling copies: what is filled is always a whole number of periods.
        for (std::size_t filled = static_cast<std::size_t>(period); filled < row_len;) {
            const std::size_t n = std::min(filled, row_len - filled);
            std::memcpy(out + filled, out, n);
            filled += n;
        }
        valid[r] = 1;
        return out;
    }
};

// A colour index as B bytes, most significant first.
inline void index_bytes(kx_color_index c, int B, std::uint8_t* out) {
    for (int k = B - 1; k >= 0; --k, c >>= 8) out[k] = static_cast<std::uint8_t>(c);
}

}  // namespace corvane::rop_detail
