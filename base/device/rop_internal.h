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
// Rows are built lazily: first one period (the bytes after which the laid
// out row repeats), then the whole row only when a caller asks for it.
struct expanded_texture {
    scratch<32768> store;
    std::uint8_t* rows = nullptr;      // rep_height rows of row_len bytes
    std::uint8_t* patterns = nullptr;  // rep_height words of 16 bytes (see pattern_at)
    std::uint8_t* state = nullptr;     // per stored row: what is built (the flags below)
    static constexpr std::uint8_t have_period = 1, have_row = 2, have_pattern = 4;
    std::size_t row_len = 0;
    int first_col = 0;      // page column of the row's first pixel
    int period = 0;         // bytes after which the expanded row repeats
    int B = 0;              // bytes per pixel; 0 for bit rows
    int col0 = -1;          // texture column of the row's first pixel, once known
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
        const std::uint64_t n = (std::uint64_t{row_len} + 17) * t->rep_height;
        if (store.alloc(mem, n, "RasterOp texture row") < 0) return false;
        rows = store.p;
        patterns = rows + std::uint64_t{row_len} * t->rep_height;
        state = patterns + std::uint64_t{16} * t->rep_height;
        std::memset(state, 0, t->rep_height);
        ok = true;
        return true;
    }
    // True when the period divides 8 bytes: every row is then one 64-bit
    // word repeated, and pattern_at serves instead of whole rows.
    bool word_pattern() const { return period <= 8 && 8 % period == 0; }

    // The expanded row for a texture row.
    const std::uint8_t* row(const kx_strip_bitmap* t, const texture_row& tr) {
        return row_at(t, static_cast<std::size_t>((tr.row - t->data) / t->raster), tr.offset);
    }
    // The same by stored row index r (0 <= r < rep_height) and x offset.
    const std::uint8_t* row_at(const kx_strip_bitmap* t, std::size_t r, std::int64_t offset) {
        std::uint8_t* out = rows + r * row_len;
        if (state[r] & have_row) return out;
        if (!(state[r] & have_period)) build_period(t, r, offset);
        // Doubling copies: what is filled is always a whole number of periods.
        for (std::size_t filled = static_cast<std::size_t>(period); filled < row_len;) {
            const std::size_t n = std::min(filled, row_len - filled);
            std::memcpy(out + filled, out, n);
            filled += n;
        }
        state[r] |= have_row;
        return out;
    }
    // With word_pattern(): 16 bytes, the row's first 8 bytes twice, so that
    // the 8 bytes from row byte i are the 8 bytes from pattern byte i & 7.
    const std::uint8_t* pattern_at(const kx_strip_bitmap* t, std::size_t r, std::int64_t offset) {
        std::uint8_t* pat = patterns + r * 16;
        if (state[r] & have_pattern) return pat;
        if (!(state[r] & have_period)) build_period(t, r, offset);
        // The period is 1, 2, 4 or 8 here.
        const std::uint8_t* out = rows + r * row_len;
        const int pm = period - 1;
        std::uint8_t w[8];
        for (int k = 0; k < 8; ++k) w[k] = out[k & pm];
        std::memcpy(pat, w, 8);
        std::memcpy(pat + 8, w, 8);
        state[r] |= have_pattern;
        return pat;
    }

private:
    // The first period bytes of stored row r.  The texture column of the
    // row's first pixel is the same on every row (no shifts).
    void build_period(const kx_strip_bitmap* t, std::size_t r, std::int64_t offset) {
        std::uint8_t* out = rows + r * row_len;
        const std::uint8_t* src = t->data + r * t->raster;
        const int rw = t->rep_width;
        if (col0 < 0) col0 = static_cast<int>(floor_mod(std::int64_t{first_col} + offset, rw));
        int col = col0;
        if (B == 0 && rw % 8 == 0) {
            // Whole texture bytes: each output byte is two neighbours shifted.
            const int nb = rw / 8, sh = col & 7;
            int b = col >> 3;
            for (int k = 0; k < period; ++k) {
                const int b1 = b + 1 == nb ? 0 : b + 1;
                out[k] = static_cast<std::uint8_t>(sh ? (src[b] << sh) | (src[b1] >> (8 - sh)) : src[b]);
                b = b1;
            }
        } else if (B == 0) {
            for (int k = 0; k < period; ++k) {
                unsigned v = 0;
                for (int i = 0; i < 8; ++i) {
                    v = (v << 1) | ((src[col >> 3] >> (7 - (col & 7))) & 1u);
                    if (++col == rw) col = 0;
                }
                out[k] = static_cast<std::uint8_t>(v);
            }
        } else {
            for (int k = 0; k < rw; ++k) {
                std::memcpy(out + static_cast<std::size_t>(k) * B, src + static_cast<std::size_t>(col) * B, B);
                if (++col == rw) col = 0;
            }
        }
        state[r] |= have_period;
    }
};

// A colour index as B bytes, most significant first.
inline void index_bytes(kx_color_index c, int B, std::uint8_t* out) {
    for (int k = B - 1; k >= 0; --k, c >>= 8) out[k] = static_cast<std::uint8_t>(c);
}

}  // namespace corvane::rop_detail
