// Helpers shared by the RasterOp drawing procedures: clipping a RasterOp
// rectangle to the device, locating texture pixels and scratch buffers
// that live on the stack when small.  Internal to the RasterOp files.
#pragma once

#include <cstddef>
#include <cstdint>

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

// A colour index as B bytes, most significant first.
inline void index_bytes(kx_color_index c, int B, std::uint8_t* out) {
    for (int k = B - 1; k >= 0; --k, c >>= 8) out[k] = static_cast<std::uint8_t>(c);
}

}  // namespace corvane::rop_detail
