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

// ---- Whole bytes at a time ----------------------------------------------------------------
//
// Every code is bitwise, so where the destination, the source and the
// texture hold the same pixels at the same byte offsets (8- and 24-bit rows;
// 1-bit rows in one bit phase) a code runs on 16 bytes at a time.
using rop_vec = std::uint64_t __attribute__((vector_size(16)));
inline rop_vec load_vec(const std::uint8_t* p) {
    rop_vec v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store_vec(std::uint8_t* p, rop_vec v) { std::memcpy(p, &v, sizeof v); }

// How a span reads a texture that repeats: from a ring of `ring_len` bytes
// followed by its first 16 bytes again (so 16 bytes can be read from any
// offset below ring_len), from ring offset `t_first` for the span's first
// byte and `t_last` for its last 16 bytes.
struct rop_span_geometry {
    std::size_t n = 0;          // bytes in the span
    std::size_t ring_len = 1;
    std::size_t t_first = 0;
    std::size_t t_last = 0;

    // A span of n bytes whose byte 0 reads ring offset `first`.
    static rop_span_geometry of(std::size_t n, std::size_t ring_len, std::size_t first) {
        rop_span_geometry g;
        g.n = n;
        g.ring_len = ring_len;
        g.t_first = first % ring_len;
        g.t_last = n >= 16 ? (first + n - 16) % ring_len : g.t_first;
        return g;
    }
};

// How the texture operand is read: not at all, from the ring, or as one
// 16-byte value (a ring whose period divides 16: every 16 bytes of the
// span read the same texture bytes).
enum class rop_t_read { none, ring, repeat16 };

// Applies op to the n bytes of d, with the source s (n bytes, when HasS)
// and the texture read from ring as g says.  op takes and returns bytes
// and rop_vec alike.
template <bool HasS, rop_t_read TR, class Op>
inline void rop_span(std::uint8_t* d, const std::uint8_t* s, const std::uint8_t* ring,
                     const rop_span_geometry& g, Op op) {
    const std::size_t n = g.n;
    if (n < 16) {
        std::size_t k = g.t_first;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t sv = HasS ? s[i] : std::uint8_t{0};
            const std::uint8_t tv = TR != rop_t_read::none ? ring[k] : std::uint8_t{0};
            d[i] = static_cast<std::uint8_t>(op(d[i], sv, tv));
            if (++k == g.ring_len) k = 0;
        }
        return;
    }
    auto sat = [s](std::size_t i) { return HasS ? load_vec(s + i) : rop_vec{}; };
    // The last 16 bytes are worked out first, from the destination as it
    // was, and stored after the loop: the bytes both cover get the same
    // value either way.
    const rop_vec last = op(load_vec(d + n - 16), sat(n - 16),
                            TR != rop_t_read::none ? load_vec(ring + g.t_last) : rop_vec{});
    std::size_t i = 0;
    if constexpr (TR == rop_t_read::ring) {
        // Pieces up to the ring's end, then back by its length.
        const std::uint8_t* t = ring + g.t_first;
        const std::uint8_t* const tend = ring + g.ring_len;
        while (i + 16 < n) {
            const std::size_t steps = std::min((n - 1 - i) / 16, (static_cast<std::size_t>(tend - t) + 15) / 16);
            for (std::size_t k = 0; k < steps; ++k, i += 16, t += 16)
                store_vec(d + i, op(load_vec(d + i), sat(i), load_vec(t)));
            if (t >= tend) t -= g.ring_len;
        }
    } else {
        const rop_vec tv = TR == rop_t_read::repeat16 ? load_vec(ring + g.t_first) : rop_vec{};
        for (; i + 32 < n; i += 32) {
            const rop_vec a = op(load_vec(d + i), sat(i), tv);
            const rop_vec b = op(load_vec(d + i + 16), sat(i + 16), tv);
            store_vec(d + i, a);
            store_vec(d + i + 16, b);
        }
        if (i + 16 < n) store_vec(d + i, op(load_vec(d + i), sat(i), tv));
    }
    store_vec(d + n - 16, last);
}

// A texture laid out across a whole row, once per stored texture row: the
// run engine then takes each destination row in one run instead of one run
// per tile repetition, and rop_span reads it as a ring.  `bits` is 1 (bit
// rows, most significant bit first; bit 0 of the row is page column x & ~7)
// or 8 per byte (B bytes a pixel, byte 0 is page column x).  Used when the
// texture repeats without shifts.  Rows are built lazily: first one period
// (the bytes after which the laid out row repeats), then as much of the row
// as a caller asks for.
struct expanded_texture {
    scratch<32768> store;
    std::uint8_t* rows = nullptr;      // rep_height rows of `stride` bytes
    std::uint32_t* built = nullptr;    // per stored row: bytes laid out so far
    std::size_t row_len = 0;           // bytes of a whole row
    std::size_t ring_len = 0;          // a whole number of periods, at least 16
    std::size_t stride = 0;
    int first_col = 0;      // page column of the row's first pixel
    int period = 0;         // bytes after which the expanded row repeats
    int B = 0;              // bytes per pixel; 0 for bit rows
    int col0 = -1;          // texture column of the row's first pixel, once known
    bool ok = false;

    // Sets up for w pixels from page column x; false when not worth it or
    // no memory (the caller goes by pieces then).  Without `whole_rows`
    // only rings are asked for.
    bool init(const kx_strip_bitmap* t, kq_memory_t* mem, int x, int w, int bytes_per_pixel,
              bool whole_rows = true) {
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
        // Rings of whole periods: 16 bytes where the period divides 16 (read
        // as one value), else at least 256 (so that a span wraps around it
        // seldom).
        const auto p = static_cast<std::size_t>(period);
        ring_len = 16 % p == 0 ? 16 : (256 + p - 1) / p * p;
        stride = ring_len + 16;
        if (whole_rows) stride = std::max(stride, row_len);
        const std::uint64_t n = (std::uint64_t{stride} + sizeof(std::uint32_t)) * t->rep_height;
        if (store.alloc(mem, n, "RasterOp texture row") < 0) return false;
        built = reinterpret_cast<std::uint32_t*>(store.p);   // aligned: scratch and heap blocks are
        std::memset(built, 0, sizeof(std::uint32_t) * t->rep_height);
        rows = store.p + sizeof(std::uint32_t) * t->rep_height;
        ok = true;
        return true;
    }
    // True when the period divides 16 bytes: rop_span then reads one value.
    bool repeats16() const { return 16 % period == 0; }

    // The expanded row for a texture row.
    const std::uint8_t* row(const kx_strip_bitmap* t, const texture_row& tr) {
        return row_at(t, static_cast<std::size_t>((tr.row - t->data) / t->raster), tr.offset);
    }
    // The same by stored row index r (0 <= r < rep_height) and x offset.
    const std::uint8_t* row_at(const kx_strip_bitmap* t, std::size_t r, std::int64_t offset) {
        return build(t, r, offset, row_len);
    }
    // The first byte of stored row r's laid-out row.
    std::uint8_t first_byte(const kx_strip_bitmap* t, std::size_t r, std::int64_t offset) {
        if (B == 0 && t->rep_width == 8) {
            // The stored byte turned to the row's first column: nothing to lay out.
            const std::uint8_t b = t->data[r * t->raster];
            const int sh = start_col(t, offset);
            return sh ? static_cast<std::uint8_t>((b << sh) | (b >> (8 - sh))) : b;
        }
        if (built[r] == 0) {
            build_period(t, r, offset);
            built[r] = static_cast<std::uint32_t>(period);
        }
        return rows[r * stride];
    }
    // The ring of stored row r: ring_len + 16 bytes of its laid-out row.
    const std::uint8_t* ring_at(const kx_strip_bitmap* t, std::size_t r, std::int64_t offset) {
        return build(t, r, offset, ring_len + 16);
    }

private:
    // At least the first `want` bytes of stored row r (want <= stride).
    const std::uint8_t* build(const kx_strip_bitmap* t, std::size_t r, std::int64_t offset,
                              std::size_t want) {
        std::uint8_t* out = rows + r * stride;
        std::size_t filled = built[r];
        if (filled >= want) return out;
        if (filled == 0) {
            build_period(t, r, offset);
            filled = static_cast<std::size_t>(period);
        }
        // Copies of what is there: byte i is byte i - m for any m that is a
        // whole number of periods.  Short periods would take many small
        // copies: periods of 1, 2, 4 or 8 bytes are one 8-byte word stored
        // up to 64 bytes; others go one byte at a time up to 16 bytes and
        // then 8 at a time up to 64; then doubling copies.
        const auto p = static_cast<std::size_t>(period);
        const std::size_t small = std::min<std::size_t>(want, 64);
        if (p <= 8 && (p & (p - 1)) == 0) {
            std::uint8_t w8[8];
            for (std::size_t k = 0; k < 8; ++k) w8[k] = out[k & (p - 1)];
            std::size_t f = 0;
            for (; f + 8 <= small; f += 8) std::memcpy(out + f, w8, 8);
            filled = std::max(filled, f);
        } else {
            for (const std::size_t end = std::min<std::size_t>(want, 16); filled < end; ++filled)
                out[filled] = out[filled - p];
            const std::size_t m8 = (8 + p - 1) / p * p;   // <= filled here
            for (; filled + 8 <= small; filled += 8) std::memcpy(out + filled, out + filled - m8, 8);
        }
        while (filled < want) {
            const std::size_t m = filled / p * p;
            const std::size_t n = std::min(m, want - filled);
            std::memcpy(out + filled, out + filled - m, n);
            filled += n;
        }
        built[r] = static_cast<std::uint32_t>(filled);
        return out;
    }
    // The texture column of the row's first pixel, the same on every row (no
    // shifts): worked out once.
    int start_col(const kx_strip_bitmap* t, std::int64_t offset) {
        if (col0 < 0) col0 = static_cast<int>(floor_mod(std::int64_t{first_col} + offset, t->rep_width));
        return col0;
    }
    // The first period bytes of stored row r.
    void build_period(const kx_strip_bitmap* t, std::size_t r, std::int64_t offset) {
        std::uint8_t* out = rows + r * stride;
        const std::uint8_t* src = t->data + r * t->raster;
        const int rw = t->rep_width;
        int col = start_col(t, offset);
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
    }
};

// A colour index as B bytes, most significant first.
inline void index_bytes(kx_color_index c, int B, std::uint8_t* out) {
    for (int k = B - 1; k >= 0; --k, c >>= 8) out[k] = static_cast<std::uint8_t>(c);
}

}  // namespace corvane::rop_detail
