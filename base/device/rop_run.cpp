// The RasterOp run engine: selection of a run procedure and the run
// procedures themselves.
//
// Depths 1, 2 and 4 work on the run's bits 64 at a time: each operand is
// aligned to the destination word by shifting, constants are replicated
// over the word, and the first and last words are masked so that bits
// outside the run keep their values.  Depths 8 and 24 work on groups of 8
// pixels (one or three words): bitmaps are loaded as they lie, 1-bit
// operands are expanded through a table of byte masks into their two
// colours, and transparent pixels are found with word arithmetic; the
// operation itself is called once per word.  Only the bytes and bits that
// belong to the run are ever read from an operand.
#include "base/device/rop_run.h"

#include <array>
#include <bit>
#include <cstring>

#include "base/core/diag.h"
#include "base/core/lib_ctx.h"
#include "base/device/rop_procs.h"

namespace corvane {

namespace {

// ---- Bits, most significant first -------------------------------------------------

inline std::uint64_t load_be64(const std::uint8_t* p) {
    // memcpy allows any alignment of p. After the swap the top bit of p[0] is bit 63 on either
    // byte order, so shifting the word left moves towards earlier pixels.
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    return w;
}
inline void store_be64(std::uint8_t* p, std::uint64_t w) {
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    std::memcpy(p, &w, 8);
}
// n bytes (1 to 8) into the top of a word.
inline std::uint64_t load_be(const std::uint8_t* p, int n) {
    if (n == 8) return load_be64(p);
    std::uint64_t w = 0;
    // With n = 3 the bytes land at shifts 56, 48 and 40 and the rest of the word stays zero;
    // nothing past p[n - 1] is read.
    for (int i = 0; i < n; ++i) w |= static_cast<std::uint64_t>(p[i]) << (56 - 8 * i);
    return w;
}
inline void store_be(std::uint8_t* p, int n, std::uint64_t w) {
    if (n == 8) return store_be64(p, w);
    // Mirror of load_be: only the top n bytes of w are written, so memory after the run's last
    // byte is not touched.
    for (int i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(w >> (56 - 8 * i));
}

// 64 bits of a bitmap starting at bit `pos` of p, reading only the bytes
// that hold bits of [lo, hi); bits outside that range are unspecified.
inline std::uint64_t fetch_bits(const std::uint8_t* p, std::int64_t pos, std::int64_t lo,
                                std::int64_t hi) {
    // Fast path for a window wholly inside the range. An unaligned window covers nine bytes, and
    // the ninth is read only when b is not 0, because otherwise it may lie past the operand. With
    // pos = 3 the word is shifted left by 3 and filled with the top 3 bits of q[8].
    if (pos >= lo && pos + 64 <= hi) {
        const std::uint8_t* q = p + (pos >> 3);
        const int b = static_cast<int>(pos & 7);
        std::uint64_t w = load_be64(q);
        if (b) w = (w << b) | (q[8] >> (8 - b));
        return w;
    }
    // At the ends of a run the window is cut to [a, e) and gathered byte by byte. With pos = -3,
    // lo = 0 and hi = 20, bytes 0 to 2 are read and go in at shifts 53, 45 and 37, so the
    // operand's first bit lands three bits below the top of the word.
    const std::int64_t a = pos > lo ? pos : lo;
    const std::int64_t e = pos + 64 < hi ? pos + 64 : hi;
    std::uint64_t w = 0;
    if (a >= e) return 0;
    for (std::int64_t k = a >> 3; k <= (e - 1) >> 3; ++k) {
        const std::uint64_t v = p[k];
        // The first byte may begin before the window; its surplus top bits then fall off the end
        // of the 64-bit shift. A byte that begins after word bit 56 is shifted right instead, and
        // loses its low bits.
        const std::int64_t off = k * 8 - pos;   // word bit of the byte's top bit, -7 .. 63
        if (off <= 56)
            w |= v << (56 - off);
        else
            w |= v >> (off - 56);
    }
    return w;
}

// A pixel value of depth 1, 2 or 4 repeated over a word.
inline std::uint64_t replicate_low(std::uint64_t c, int depth) {
    // Bits of c above the depth are dropped, then the multiplication copies the value into each
    // field: depth 2 with c = 2 gives 0xaaaaaaaaaaaaaaaa.
    switch (depth) {
    case 1: return (c & 1) ? ~std::uint64_t{0} : 0;
    case 2: return (c & 3) * 0x5555555555555555ull;
    default: return (c & 15) * 0x1111111111111111ull;
    }
}

// invert uses neither operand and xor_t only T; both compute the result directly instead of
// calling through the table.
enum class low_kind { generic, invert, xor_t };

// Depths 1, 2 and 4.
template <low_kind K, bool s_const, bool t_const>
void run_low(rop_run_op* op, std::uint8_t* d, int len) {
    if (len <= 0) return;
    const int depth = op->depth;
    // Positions are bits counted from the top bit of d[0]. Depth 2 with dpos 2 and 5 pixels gives
    // nbits = 10, end = 12 and nbytes = 2.
    const std::int64_t start = op->dpos;
    const std::int64_t nbits = static_cast<std::int64_t>(len) * depth;
    const std::int64_t end = start + nbits;
    const std::int64_t nbytes = (end + 7) >> 3;
    const rop_proc proc = rop_proc_table[static_cast<std::size_t>(op->rop & 0xff)];
    std::uint64_t sc = 0, tc = 0;
    std::int64_t s_lo = 0, t_lo = 0;
    if constexpr (s_const) sc = replicate_low(op->s.c, depth);
    else s_lo = op->s.b.pos;
    if constexpr (t_const) tc = replicate_low(op->t.c, depth);
    else t_lo = op->t.b.pos;
    // Words are counted from d itself, not from the first pixel, so the destination never needs
    // shifting; the operands are shifted to fit it.
    for (std::int64_t j = 0; j < end; j += 64) {
        std::uint8_t* dp = d + (j >> 3);
        // The last word may be short: only bytes that hold bits of the run are loaded and stored.
        const int nb = nbytes - (j >> 3) >= 8 ? 8 : static_cast<int>(nbytes - (j >> 3));
        const std::uint64_t D = load_be(dp, nb);
        std::uint64_t R;
        if constexpr (K == low_kind::invert) {
            R = ~D;
        } else {
            std::uint64_t S = sc, T = tc;
            // The operand bit that belongs to destination bit j. In the first word this can lie
            // before s_lo, and in the last the window can pass the end; fetch_bits reads nothing
            // there, and the mask below discards those bits.
            if constexpr (!s_const) S = fetch_bits(op->s.b.ptr, j - start + s_lo, s_lo, s_lo + nbits);
            if constexpr (!t_const) T = fetch_bits(op->t.b.ptr, j - start + t_lo, t_lo, t_lo + nbits);
            if constexpr (K == low_kind::xor_t) R = D ^ T;
            else R = proc(D, S, T);
        }
        // Ones mark the bits of the run. With start = 2 and end = 12 the first word keeps bits 2
        // to 11 from the top: a right shift by 2 and a left shift by 52. The left shift stays
        // between 1 and 63 because j < end, and the right shift needs dpos below 64.
        std::uint64_t mask = ~std::uint64_t{0};
        if (j < start) mask >>= start;
        if (j + 64 > end) mask &= ~std::uint64_t{0} << (j + 64 - end);
        store_be(dp, nb, (D & ~mask) | (R & mask));
    }
}

// ---- Depths 8 and 24: groups of 8 pixels -------------------------------------------

enum kind { k_const, k_bitmap, k_1bit };

// Byte masks in memory order: byte i of the group is 0xff when pixel i's
// bit (from the top of the byte) is set.
constexpr std::array<std::uint64_t, 256> make_expand8() {
    // The masks are built as bytes and then bit_cast, so they match pixels loaded with a plain
    // memcpy on either byte order. v = 0x81 gives 0xff in bytes 0 and 7 and zero between them.
    std::array<std::uint64_t, 256> t{};
    for (int v = 0; v < 256; ++v) {
        std::array<std::uint8_t, 8> bytes{};
        for (int i = 0; i < 8; ++i) bytes[i] = ((v >> (7 - i)) & 1) ? 0xff : 0;
        t[static_cast<std::size_t>(v)] = std::bit_cast<std::uint64_t>(bytes);
    }
    return t;
}
constexpr std::array<std::array<std::uint64_t, 3>, 256> make_expand24() {
    std::array<std::array<std::uint64_t, 3>, 256> t{};
    for (int v = 0; v < 256; ++v) {
        std::array<std::uint8_t, 24> bytes{};
        // i / 3 is the pixel that byte i belongs to, so one bit of v sets three bytes in a row; v
        // = 0x80 sets bytes 0 to 2. The 24 bytes are then cut into three words.
        for (int i = 0; i < 24; ++i) bytes[i] = ((v >> (7 - i / 3)) & 1) ? 0xff : 0;
        for (int k = 0; k < 3; ++k) {
            std::array<std::uint8_t, 8> part{};
            for (int i = 0; i < 8; ++i) part[i] = bytes[8 * k + i];
            t[static_cast<std::size_t>(v)][k] = std::bit_cast<std::uint64_t>(part);
        }
    }
    return t;
}
constexpr auto expand8 = make_expand8();
constexpr auto expand24 = make_expand24();

// The words of 8 pixels all of one colour (B bytes, most significant first).
template <int B>
void color_words(const std::uint8_t* color, std::uint64_t w[B]) {
    // With B = 3 the colour's three bytes are laid down eight times, 24 bytes in all, which fill
    // exactly three words. A pixel may straddle two words, which does no harm to bitwise
    // operations.
    std::uint8_t bytes[8 * B];
    for (int i = 0; i < 8; ++i) std::memcpy(bytes + B * i, color, B);
    std::memcpy(w, bytes, sizeof bytes);
}
template <int B>
void const_words(std::uint64_t c, std::uint64_t w[B]) {
    std::uint8_t color[B];
    // Bytes are peeled from the low end and stored backwards, so 0x112233 becomes 11 22 33 in
    // memory, and bits above the pixel size are ignored.
    for (int k = B - 1; k >= 0; --k, c >>= 8) color[k] = static_cast<std::uint8_t>(c);
    color_words<B>(color, w);
}

// One operand read group by group.
template <int B, kind K>
struct group_operand {
    // Which members are used depends on K: a pixel bitmap needs only p, a constant only c0, and a
    // 1-bit operand all four.
    std::uint64_t c0[B], c1[B];   // constant in c0; the two colours of a 1-bit operand
    const std::uint8_t* p = nullptr;
    std::int64_t bit = 0;

    // Must run before the first next. For a 1-bit operand the colour of bit 0 comes first in
    // colors and that of bit 1 follows B bytes later. For a pixel bitmap pos plays no part:
    // reading begins at ptr.
    void init(const rop_operand& o, const std::uint8_t* colors) {
        if constexpr (K == k_const) {
            const_words<B>(o.c, c0);
        } else if constexpr (K == k_bitmap) {
            p = o.b.ptr;
        } else {
            p = o.b.ptr;
            bit = o.b.pos;
            color_words<B>(colors, c0);
            color_words<B>(colors + B, c1);
        }
    }
    // The next n pixels (1 to 8); bytes past n are unspecified.
    void next(std::uint64_t w[B], int n) {
        if constexpr (K == k_const) {
            for (int k = 0; k < B; ++k) w[k] = c0[k];
        } else if constexpr (K == k_bitmap) {
            // The short case copies only the bytes of the n pixels, so the read does not pass the
            // end of the bitmap.
            if (n == 8) {
                std::memcpy(w, p, 8 * B);
            } else {
                std::memset(w, 0, 8 * B);
                std::memcpy(w, p, static_cast<std::size_t>(n) * B);
            }
            p += static_cast<std::ptrdiff_t>(n) * B;
        } else {
            // p stays put for a 1-bit operand and bit moves on. With bit = 5 and n = 8 the group
            // is the low 3 bits of q[0] followed by the top 5 of q[1]; q[1] is read only if the
            // group really reaches into it.
            const std::uint8_t* q = p + (bit >> 3);
            const int b = static_cast<int>(bit & 7);
            unsigned v = static_cast<unsigned>(q[0]) << b;
            if (b + n > 8) v |= q[1] >> (8 - b);
            // Drops the bits shifted above the byte, which keeps the table index within 0 to 255.
            v &= 0xff;
            bit += n;
            if constexpr (B == 1) {
                // Selection without a branch: where the mask is 0 this yields c0, and where it is
                // 0xff the two c0 terms cancel and c1 remains.
                w[0] = c0[0] ^ ((c0[0] ^ c1[0]) & expand8[v]);
            } else {
                for (int k = 0; k < B; ++k) w[k] = c0[k] ^ ((c0[k] ^ c1[k]) & expand24[v][k]);
            }
        }
    }
};

// Byte mask (memory order) of the pixels that are all ones.
template <int B>
void white_mask(const std::uint64_t w[B], std::uint64_t m[B]) {
    if constexpr (B == 1) {
        // Finds the zero bytes of x, the complement. Adding 0x7f to the low seven bits sets a
        // byte's top bit if any of them is set, and cannot carry into the next byte, as 0x7f +
        // 0x7f = 0xfe. For 0xff, x is 0 and hi gets 0x80; for 0xfe, x is 1 and hi gets 0.
        constexpr std::uint64_t lo7 = 0x7f7f7f7f7f7f7f7full;
        const std::uint64_t x = ~w[0];
        const std::uint64_t hi = ~(((x & lo7) + lo7) | x | lo7);
        // Each 0x80 is moved down to 0x01 and multiplied out to 0xff, again without a carry
        // between bytes.
        m[0] = (hi >> 7) * 0xff;
    } else {
        // Pixels of several bytes are judged as a whole: ff ff 00 is not white, and its mask is
        // zero in all three bytes, so a pixel is never kept in part.
        std::uint8_t bytes[8 * B], out[8 * B];
        std::memcpy(bytes, w, sizeof bytes);
        for (int i = 0; i < 8; ++i) {
            bool white = true;
            for (int k = 0; k < B; ++k) white = white && bytes[B * i + k] == 0xff;
            for (int k = 0; k < B; ++k) out[B * i + k] = white ? 0xff : 0;
        }
        std::memcpy(m, out, sizeof out);
    }
}

bool const_is_white(std::uint64_t c, int B) {
    // Only the bits that reach the pixel are compared, so higher bits in c do not matter.
    const std::uint64_t all = B == 1 ? 0xff : 0xffffff;
    return (c & all) == all;
}

// TR: 1 source transparent, 2 texture transparent.
template <int B, kind SK, kind TK, int TR>
void run_bytes(rop_run_op* op, std::uint8_t* d, int len) {
    // Each group goes through the same steps: load D, fetch S and T, combine, store. Kinds and
    // transparency are template arguments, so the branches on them are settled at compile time.
    if (len <= 0) return;
    // A transparent white constant covers every pixel, so the whole run is left alone. Past these
    // tests a transparent constant is known not to be white, and combine need not look at it
    // again.
    if constexpr (SK == k_const && (TR & 1))
        if (const_is_white(op->s.c, B)) return;
    if constexpr (TK == k_const && (TR & 2))
        if (const_is_white(op->t.c, B)) return;
    const rop_proc proc = rop_proc_table[static_cast<std::size_t>(op->rop & 0xff)];
    group_operand<B, SK> s;
    group_operand<B, TK> t;
    s.init(op->s, op->scolors);
    t.init(op->t, op->tcolors);
    constexpr int G = 8 * B;
    std::uint64_t D[B], S[B], T[B], R[B];
    // The operation is computed for all pixels first; then D is put back where a transparent
    // operand is white. If both are transparent the two masks are joined, so either one being
    // white is enough to keep the pixel.
    auto combine = [&] {
        for (int k = 0; k < B; ++k) R[k] = proc(D[k], S[k], T[k]);
        if constexpr (TR != 0) {
            std::uint64_t keep[B] = {}, m[B];
            if constexpr ((TR & 1) && SK != k_const) {
                white_mask<B>(S, m);
                for (int k = 0; k < B; ++k) keep[k] |= m[k];
            }
            if constexpr ((TR & 2) && TK != k_const) {
                white_mask<B>(T, m);
                for (int k = 0; k < B; ++k) keep[k] |= m[k];
            }
            for (int k = 0; k < B; ++k) R[k] = (R[k] & ~keep[k]) | (D[k] & keep[k]);
        }
    };
    int i = 0;
    for (; i + 8 <= len; i += 8, d += G) {
        std::memcpy(D, d, G);
        s.next(S, 8);
        t.next(T, 8);
        combine();
        std::memcpy(d, R, G);
    }
    // The last 1 to 7 pixels go through the same full-width arithmetic. Whatever is computed past
    // pixel n is dropped, because only n * B bytes are copied back. next is called with n below 8
    // only here, at the end of the run.
    if (i < len) {
        const int n = len - i;
        std::memset(D, 0, G);
        std::memcpy(D, d, static_cast<std::size_t>(n) * B);
        s.next(S, n);
        t.next(T, n);
        combine();
        std::memcpy(d, R, static_cast<std::size_t>(n) * B);
    }
}

// Runtime choice among the transparency variants.
template <int B, kind SK, kind TK>
void run_bytes_trans(rop_run_op* op, std::uint8_t* d, int len) {
    // Bits 8 and 9 of rop are the source and texture transparency flags and map straight onto TR.
    switch ((op->rop >> 8) & 3) {
    case 0: return run_bytes<B, SK, TK, 0>(op, d, len);
    case 1: return run_bytes<B, SK, TK, 1>(op, d, len);
    case 2: return run_bytes<B, SK, TK, 2>(op, d, len);
    default: return run_bytes<B, SK, TK, 3>(op, d, len);
    }
}
// Runtime choice of a non-constant operand kind from the flags.
template <int B, kind SK>
void run_bytes_t(rop_run_op* op, std::uint8_t* d, int len) {
    // T is never constant here: constant T is handled by the procedures that fix its kind as
    // k_const, or moved to S by the selection.
    if (op->flags & rop_t_1bit) return run_bytes_trans<B, SK, k_1bit>(op, d, len);
    return run_bytes_trans<B, SK, k_bitmap>(op, d, len);
}

// ---- Any depth, one pixel at a time ---------------------------------------------------

std::uint64_t get_px(const std::uint8_t* row, std::int64_t pos, int nbits) {
    std::uint64_t v = 0;
    // Reads from the top bit down and leaves the value in the low bits, so a 24-bit pixel comes
    // out with its first byte most significant, like the constants.
    for (int k = 0; k < nbits; ++k, ++pos) v = (v << 1) | ((row[pos >> 3] >> (7 - (pos & 7))) & 1);
    return v;
}
void put_px(std::uint8_t* row, std::int64_t pos, int nbits, std::uint64_t v) {
    // Works from the pixel's last bit back to its first, taking v from the low end; neighbouring
    // pixels in the same byte are unchanged.
    for (int k = nbits - 1; k >= 0; --k, v >>= 1) {
        const std::int64_t b = pos + k;
        const auto m = static_cast<std::uint8_t>(0x80 >> (b & 7));
        row[b >> 3] = static_cast<std::uint8_t>((v & 1) ? row[b >> 3] | m : row[b >> 3] & ~m);
    }
}
// A colour of a 1-bit operand: depth / 8 bytes, most significant first
// (one byte holding the value below depth 8).
std::uint64_t color_at(const std::uint8_t* colors, int which, int depth) {
    // At depth 24, which = 1 reads bytes 3 to 5 of colors; at depths below 8 it reads byte 1.
    const int nb = depth < 8 ? 1 : depth / 8;
    std::uint64_t v = 0;
    for (int k = 0; k < nb; ++k) v = (v << 8) | colors[which * nb + k];
    return v;
}

}  // namespace

// ---- The named procedures ---------------------------------------------------------------

void rop_run_swapped(rop_run_op* op, std::uint8_t* d, int len) {
    // Works on a copy, so the caller's record keeps its own order of operands and can be run
    // again. flags and rop are not exchanged here because rop_get_run_op has already stored them
    // in the exchanged order.
    rop_run_op swapped = *op;
    swapped.s = op->t;
    swapped.t = op->s;
    swapped.scolors = op->tcolors;
    swapped.tcolors = op->scolors;
    swapped.runswap(&swapped, d, len);
}

void invert_rop_run1(rop_run_op* op, std::uint8_t* d, int len) {
    // Marking both operands constant means that no operand pointer is ever followed.
    run_low<low_kind::invert, true, true>(op, d, len);
}
void invert_rop_run8(rop_run_op*, std::uint8_t* d, int len) {
    int i = 0;
    for (; i + 8 <= len; i += 8, d += 8) {
        std::uint64_t w;
        std::memcpy(&w, d, 8);
        w = ~w;
        std::memcpy(d, &w, 8);
    }
    for (; i < len; ++i, ++d) *d = static_cast<std::uint8_t>(~*d);
}
void invert_rop_run24(rop_run_op* op, std::uint8_t* d, int len) {
    // Inversion does not care where pixels begin, so a 24-bit run is simply three times as many
    // bytes.
    invert_rop_run8(op, d, len * 3);
}
void xor_rop_run1_const_s(rop_run_op* op, std::uint8_t* d, int len) {
    // D XOR T does not depend on S, which is declared constant so that no bitmap is read for it.
    run_low<low_kind::xor_t, true, false>(op, d, len);
}
void xor_rop_run8_const_st(rop_run_op* op, std::uint8_t* d, int len) {
    const auto s = static_cast<std::uint8_t>(op->s.c);
    // XOR with zero changes nothing. Otherwise the byte is copied into all eight places: 0x12
    // becomes 0x1212121212121212.
    if (s == 0) return;
    const std::uint64_t w8 = s * 0x0101010101010101ull;
    int i = 0;
    for (; i + 8 <= len; i += 8, d += 8) {
        std::uint64_t w;
        std::memcpy(&w, d, 8);
        w ^= w8;
        std::memcpy(d, &w, 8);
    }
    for (; i < len; ++i, ++d) *d = static_cast<std::uint8_t>(*d ^ s);
}
void xor_rop_run24_const_st(rop_run_op* op, std::uint8_t* d, int len) {
    if ((op->s.c & 0xffffff) == 0) return;
    std::uint64_t w3[3];
    const_words<3>(op->s.c, w3);
    int i = 0;
    for (; i + 8 <= len; i += 8, d += 24) {
        std::uint64_t w[3];
        std::memcpy(w, d, 24);
        for (int k = 0; k < 3; ++k) w[k] ^= w3[k];
        std::memcpy(d, w, 24);
    }
    // The remaining pixels use the same byte order as const_words: most significant byte first.
    const std::uint8_t c[3] = {static_cast<std::uint8_t>(op->s.c >> 16),
                               static_cast<std::uint8_t>(op->s.c >> 8),
                               static_cast<std::uint8_t>(op->s.c)};
    for (; i < len; ++i, d += 3)
        for (int k = 0; k < 3; ++k) d[k] = static_cast<std::uint8_t>(d[k] ^ c[k]);
}
void sort_rop_run24_const_st(rop_run_op* op, std::uint8_t* d, int len) {
    // S OR T does not involve D, so the destination is never read, only filled. S = 0x0f0000 with
    // T = 0x0000ff writes 0f 00 ff for each pixel.
    const std::uint64_t c = (op->s.c | op->t.c) & 0xffffff;
    std::uint64_t w3[3];
    const_words<3>(c, w3);
    int i = 0;
    for (; i + 8 <= len; i += 8, d += 24) std::memcpy(d, w3, 24);
    const std::uint8_t b[3] = {static_cast<std::uint8_t>(c >> 16), static_cast<std::uint8_t>(c >> 8),
                               static_cast<std::uint8_t>(c)};
    for (; i < len; ++i, d += 3) std::memcpy(d, b, 3);
}

void generic_rop_run1(rop_run_op* op, std::uint8_t* d, int len) {
    // Serves depths 1, 2 and 4 alike, since run_low takes the depth from the record.
    run_low<low_kind::generic, false, false>(op, d, len);
}
void generic_rop_run1_const_s(rop_run_op* op, std::uint8_t* d, int len) {
    run_low<low_kind::generic, true, false>(op, d, len);
}
void generic_rop_run1_const_st(rop_run_op* op, std::uint8_t* d, int len) {
    run_low<low_kind::generic, true, true>(op, d, len);
}

void generic_rop_run8(rop_run_op* op, std::uint8_t* d, int len) {
    run_bytes<1, k_bitmap, k_bitmap, 0>(op, d, len);
}
void generic_rop_run8_trans_S(rop_run_op* op, std::uint8_t* d, int len) {
    // The transparency is fixed by the template here and in the next two, so they do not look at
    // the flag bits of rop.
    run_bytes<1, k_bitmap, k_bitmap, 1>(op, d, len);
}
void generic_rop_run8_trans_T(rop_run_op* op, std::uint8_t* d, int len) {
    run_bytes<1, k_bitmap, k_bitmap, 2>(op, d, len);
}
void generic_rop_run8_trans_ST(rop_run_op* op, std::uint8_t* d, int len) {
    run_bytes<1, k_bitmap, k_bitmap, 3>(op, d, len);
}
void generic_rop_run8_const_s(rop_run_op* op, std::uint8_t* d, int len) {
    run_bytes<1, k_const, k_bitmap, 0>(op, d, len);
}
void generic_rop_run8_const_s_trans(rop_run_op* op, std::uint8_t* d, int len) {
    // One procedure serves all the flag combinations; they are told apart once per run, not once
    // per pixel.
    run_bytes_trans<1, k_const, k_bitmap>(op, d, len);
}
void generic_rop_run8_const_st(rop_run_op* op, std::uint8_t* d, int len) {
    run_bytes<1, k_const, k_const, 0>(op, d, len);
}
void generic_rop_run8_const_st_trans(rop_run_op* op, std::uint8_t* d, int len) {
    run_bytes_trans<1, k_const, k_const>(op, d, len);
}
void generic_rop_run8_1bit(rop_run_op* op, std::uint8_t* d, int len) {
    // At least one operand is 1-bit when this is selected. S is decided here and T in run_bytes_t,
    // which covers all three mixtures with a bitmap.
    if (op->flags & rop_s_1bit) return run_bytes_t<1, k_1bit>(op, d, len);
    return run_bytes_t<1, k_bitmap>(op, d, len);
}
void generic_rop_run8_const_s_1bit(rop_run_op* op, std::uint8_t* d, int len) {
    run_bytes_t<1, k_const>(op, d, len);
}

void generic_rop_run24(rop_run_op* op, std::uint8_t* d, int len) {
    run_bytes<3, k_bitmap, k_bitmap, 0>(op, d, len);
}
void generic_rop_run24_trans(rop_run_op* op, std::uint8_t* d, int len) {
    run_bytes_trans<3, k_bitmap, k_bitmap>(op, d, len);
}
void generic_rop_run24_const_s(rop_run_op* op, std::uint8_t* d, int len) {
    run_bytes<3, k_const, k_bitmap, 0>(op, d, len);
}
void generic_rop_run24_const_s_trans(rop_run_op* op, std::uint8_t* d, int len) {
    run_bytes_trans<3, k_const, k_bitmap>(op, d, len);
}
void generic_rop_run24_const_st(rop_run_op* op, std::uint8_t* d, int len) {
    run_bytes<3, k_const, k_const, 0>(op, d, len);
}
void generic_rop_run24_const_st_trans(rop_run_op* op, std::uint8_t* d, int len) {
    run_bytes_trans<3, k_const, k_const>(op, d, len);
}
void generic_rop_run24_1bit(rop_run_op* op, std::uint8_t* d, int len) {
    if (op->flags & rop_s_1bit) return run_bytes_t<3, k_1bit>(op, d, len);
    return run_bytes_t<3, k_bitmap>(op, d, len);
}
void generic_rop_run24_const_s_1bit(rop_run_op* op, std::uint8_t* d, int len) {
    run_bytes_t<3, k_const>(op, d, len);
}

void generic_rop_run_any(rop_run_op* op, std::uint8_t* d, int len) {
    const int depth = op->depth;
    const rop_proc proc = rop_proc_table[static_cast<std::size_t>(op->rop & 0xff)];
    // Depth 64 is handled apart because shifting a 64-bit value by 64 is undefined.
    const std::uint64_t all = depth >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << depth) - 1;
    // Transparency plays a part only at whole-byte depths.
    const bool s_trans = depth >= 8 && (op->rop & lop_S_transparent);
    const bool t_trans = depth >= 8 && (op->rop & lop_T_transparent);
    // dpos has meaning only below depth 8; from there on a run begins at a whole byte.
    const std::int64_t d0 = depth < 8 ? op->dpos : 0;
    // Fetches pixel i of an operand as a number in the low bits. The constant flag is tested
    // first, then the 1-bit flag. A 1-bit operand advances one bit per pixel, a bitmap depth bits.
    auto operand = [&](const rop_operand& o, int cflag, int oneflag, const std::uint8_t* colors,
                       int i) -> std::uint64_t {
        if (op->flags & cflag) return o.c & all;
        if (op->flags & oneflag)
            return color_at(colors, static_cast<int>(get_px(o.b.ptr, o.b.pos + i, 1)), depth) & all;
        return get_px(o.b.ptr, static_cast<std::int64_t>(o.b.pos) + static_cast<std::int64_t>(i) * depth,
                      depth);
    };
    for (int i = 0; i < len; ++i) {
        const std::int64_t pos = d0 + static_cast<std::int64_t>(i) * depth;
        const std::uint64_t S = operand(op->s, rop_s_constant, rop_s_1bit, op->scolors, i);
        const std::uint64_t T = operand(op->t, rop_t_constant, rop_t_1bit, op->tcolors, i);
        // A white transparent pixel is skipped before the destination is read or written.
        if ((s_trans && S == all) || (t_trans && T == all)) continue;
        const std::uint64_t D = get_px(d, pos, depth);
        put_px(d, pos, depth, proc(D, S, T) & all);
    }
}

// ---- Selection --------------------------------------------------------------------------

rop_run_proc rop_get_run_op(rop_run_op* op, kq_logical_operation lop, int depth, int flags) {
    // Selection first reduces the cases: unused operands become constants and a lone constant is
    // moved to S. Then it tries the special operations, next the generic procedures by operand
    // kinds, and last the per-pixel one.
    const int code = static_cast<int>(lop & 0xff);
    // An operand the code ignores is treated as a constant, so its bitmap is never read and fewer
    // cases remain. Its transparency flag goes too, as otherwise the pixels of an unused operand
    // could hold back the result.
    if (!rop3_uses_S(code)) {
        flags = (flags & ~rop_s_1bit) | rop_s_constant;
        lop &= ~lop_S_transparent;
    }
    if (!rop3_uses_T(code)) {
        flags = (flags & ~rop_t_1bit) | rop_t_constant;
        lop &= ~lop_T_transparent;
    }
    // A constant operand is read as a constant whatever else is said of it.
    if (flags & rop_s_constant) flags &= ~rop_s_1bit;
    if (flags & rop_t_constant) flags &= ~rop_t_1bit;
    bool swapped = false;
    // Each T flag is twice the matching S flag, so shifting by one exchanges them. This happens at
    // most once per selection: the first use leaves only S constant, while the second needs both
    // constant.
    auto swap = [&] {
        flags = ((flags & rop_s_constant) << 1) | ((flags & rop_t_constant) >> 1) |
                ((flags & rop_s_1bit) << 1) | ((flags & rop_t_1bit) >> 1);
        lop = lop_swap_S_T(lop);
        swapped = true;
    };
    // From here on a single constant operand is always S, which is why there are no procedures for
    // a constant T alone.
    if ((flags & 3) == rop_t_constant) swap();

    const bool low = depth == 1 || depth == 2 || depth == 4;
    const bool trans = (lop & (lop_S_transparent | lop_T_transparent)) != 0;
    const bool const_st = (flags & 3) == 3;
    rop_run_proc proc = nullptr;
    if (!trans) {
        const int c = static_cast<int>(lop & 0xff);
        // 0x55 is NOT D. It uses neither operand, so the folding above has already made both
        // constant.
        if (c == 0x55 && const_st) {
            proc = low ? invert_rop_run1 : depth == 8 ? invert_rop_run8
                                         : depth == 24 ? invert_rop_run24 : nullptr;
        } else if (c == 0x5a && low && flags == rop_s_constant) {
            // 0x5a is D XOR T, and S became constant by folding. flags equal to rop_s_constant
            // means that T is a bitmap in the pixel format.
            proc = xor_rop_run1_const_s;
        } else if (c == 0x5a && (depth == 8 || depth == 24) && const_st) {
            swap();   // D XOR T becomes D XOR S
        }
        // Read again because the exchange may just have turned 0x5a into 0x66, which lets one
        // procedure serve both.
        const int c2 = static_cast<int>(lop & 0xff);
        if (!proc && c2 == 0x66 && const_st)
            proc = depth == 8 ? xor_rop_run8_const_st : depth == 24 ? xor_rop_run24_const_st : nullptr;
        // 0xfc is S OR T.
        if (!proc && c2 == 0xfc && const_st && depth == 24) proc = sort_rop_run24_const_st;
    }
    if (!proc) {
        const bool ts = (lop & lop_S_transparent) != 0, tt = (lop & lop_T_transparent) != 0;
        if (low) {
            // 1-bit operands have no procedure at these depths, so proc stays null and the general
            // one is taken below.
            if (flags == 0) proc = generic_rop_run1;
            else if (flags == rop_s_constant) proc = generic_rop_run1_const_s;
            else if (flags == 3) proc = generic_rop_run1_const_st;
        } else if (depth == 8) {
            // The order of tests matters. Once the first three have failed, a constant S can only
            // be paired with a 1-bit T, and the last branch has no constant and at least one 1-bit
            // operand.
            if (flags == 0)
                proc = !trans ? generic_rop_run8 : ts && tt ? generic_rop_run8_trans_ST
                                               : ts ? generic_rop_run8_trans_S : generic_rop_run8_trans_T;
            else if (flags == rop_s_constant)
                proc = trans ? generic_rop_run8_const_s_trans : generic_rop_run8_const_s;
            else if (const_st)
                proc = trans ? generic_rop_run8_const_st_trans : generic_rop_run8_const_st;
            else if (flags & rop_s_constant)
                proc = generic_rop_run8_const_s_1bit;
            else
                proc = generic_rop_run8_1bit;
        } else if (depth == 24) {
            // Same order as at depth 8, but all transparency variants of two bitmaps share one
            // procedure.
            if (flags == 0)
                proc = trans ? generic_rop_run24_trans : generic_rop_run24;
            else if (flags == rop_s_constant)
                proc = trans ? generic_rop_run24_const_s_trans : generic_rop_run24_const_s;
            else if (const_st)
                proc = trans ? generic_rop_run24_const_st_trans : generic_rop_run24_const_st;
            else if (flags & rop_s_constant)
                proc = generic_rop_run24_const_s_1bit;
            else
                proc = generic_rop_run24_1bit;
        }
    }
    if (!proc) {
        // No procedure is specialised for this: say so, and run it one
        // pixel at a time rather than leave the record without one.
        const long key = static_cast<long>(lop & 0x3ff) * 128 + 64 + (depth >> 3) * 16 + flags;
        // For a plain copy of an S bitmap at depth 16, T is folded and the operands are exchanged,
        // so lop is 0xf0 and flags is 1: the key is 240 * 128 + 64 + 2 * 16 + 1 = 30817, printed
        // as 7861.
        eprintf_program_ident(kq_program_name(), kq_revision_number());
        errprintf_nomem("This should never happen! key=%lx\n", key);
        proc = generic_rop_run_any;
    }
    // The stored flags and rop describe the operands as the chosen procedure sees them, after
    // folding and exchange, not as the caller passed them.
    op->flags = static_cast<std::uint8_t>(flags & 15);
    op->depth = static_cast<std::uint8_t>(depth);
    op->rop = static_cast<int>(lop & 0x3ff);
    // With no release procedure set, rop_release_run_op does nothing for this record.
    op->release = nullptr;
    if (low && proc != generic_rop_run_any) {
        op->dpos = 0;
        if (!(flags & rop_s_constant)) op->s.b.pos = 0;
        if (!(flags & rop_t_constant)) op->t.b.pos = 0;
    }
    if (swapped) {
        // The wrapper becomes the entry point and the real procedure goes into runswap, so the
        // caller goes on setting S and T in the original order.
        op->runswap = proc;
        op->run = rop_run_swapped;
    } else {
        op->run = proc;
    }
    return op->run;
}

}  // namespace corvane
