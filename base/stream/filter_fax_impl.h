// Row helpers shared by the fax encoder and decoder: run scanning a word at
// a time, the reference-row changing elements of two-dimensional
// coding, and black fills.  Rows here are internal rows: 1 bits black, pixel
// 0 in the most significant bit of byte 0.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace corvane::cf_detail {

inline int pixel(const std::uint8_t* row, int x) { return (row[x >> 3] >> (7 - (x & 7))) & 1; }

// The 8 bytes at p as a big-endian word: pixel 0 of p[0] in bit 63.
inline std::uint64_t load_be64(const std::uint8_t* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    return w;
}

// The bytes from p up to `end` (fewer than 8) as a big-endian word, the
// rest zero.
inline std::uint64_t load_be64_part(const std::uint8_t* p, const std::uint8_t* end) {
    std::uint64_t w = 0;
    for (int shift = 56; p < end; ++p, shift -= 8) w |= std::uint64_t{*p} << shift;
    return w;
}

// Length of the run of pixels of `color` (0 white, 1 black) from x, stopped
// at `end`.  Works 64 pixels at a time.  Rows keep 8 spare bytes after their
// last byte, so a word that starts inside the row may be read whole (pixels
// past `end` are cut off by the clamp); with `Bounded` the row may end at
// the byte holding pixel end - 1 and nothing past it is read.
template <bool Bounded = false>
inline int run_length(const std::uint8_t* row, int x, int end, int color) {
    const int start = x;
    const std::uint64_t flip = color ? ~std::uint64_t{0} : 0;   // the run's pixels become 0 bits
    [[maybe_unused]] const std::uint8_t* row_end = row + ((end + 7) >> 3);
    while (x < end) {
        const std::uint8_t* p = row + (x >> 3);
        std::uint64_t w;
        if constexpr (Bounded)
            w = row_end - p >= 8 ? load_be64(p) : load_be64_part(p, row_end);
        else
            w = load_be64(p);
        w = (w ^ flip) << (x & 7);
        if (w) {
            x += __builtin_clzll(w);
            break;
        }
        x += 64 - (x & 7);
    }
    return std::min(x, end) - start;
}

// The changing elements b1 and b2 of the reference row for a0 (-1 before the
// first pixel) and the colour at a0: b1 is the first pixel right of a0 whose
// colour is the opposite of `color` and whose left neighbour has `color`
// (pixel -1 is white); b2 the next change after b1.  Both are at most
// `columns`.
template <bool Bounded = false>
inline void find_b1_b2(const std::uint8_t* ref, int a0, int color, int columns, int* pb1, int* pb2) {
    int p = a0 < 0 ? 0 : a0 + 1;
    if (p > columns) p = columns;
    const int before = a0 < 0 ? 0 : pixel(ref, a0);
    if (before != color) p += run_length<Bounded>(ref, p, columns, color ^ 1);
    const int b1 = p + run_length<Bounded>(ref, p, columns, color);
    *pb1 = b1;
    *pb2 = b1 + run_length<Bounded>(ref, b1, columns, color ^ 1);
}

// ORs the big-endian word `bits` into the 8 bytes at p.
inline void or_be64(std::uint8_t* p, std::uint64_t bits) {
    if constexpr (std::endian::native == std::endian::little) bits = __builtin_bswap64(bits);
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    w |= bits;
    std::memcpy(p, &w, 8);
}

// Sets pixels [x0, x1) to black (0 <= x0, x1 <= the row's width).  Spans
// within one 64-bit word take one word store; rows keep 8 spare bytes after
// their last byte, so the word may reach past the row (those bits stay 0).
inline void fill_black(std::uint8_t* row, int x0, int x1) {
    if (x0 >= x1) return;
    std::uint8_t* p = row + (x0 >> 3);
    const int s = x0 & 7;
    const int end = x1 - (x0 & ~7);   // bits from p[0]'s first pixel to x1
    if (end <= 64) {
        or_be64(p, (~std::uint64_t{0} >> s) & (~std::uint64_t{0} << (64 - end)));
        return;
    }
    or_be64(p, ~std::uint64_t{0} >> s);
    const int i1 = (x1 - 1) >> 3;
    int i = (x0 >> 3) + 8;
    for (; i + 8 <= i1; i += 8) std::memset(row + i, 0xFF, 8);
    while (i < i1) row[i++] = 0xFF;
    row[i1] |= static_cast<std::uint8_t>(0xFF << (7 - ((x1 - 1) & 7)));
}

}  // namespace corvane::cf_detail
