// Bitmap primitives.  Fills work on 32-bit chunks (four bitmap bytes loaded
// little-endian, matching the chunk masks; the unmasked fill also on eight
// bytes loaded the same way from a chunk's start), the bounding box on 64-bit
// words, plane conversion a row at a time with fast paths for the common
// layouts; bit-by-bit work is left to the edges and odd depths.
#include "base/device/bitmap_ops.h"

#include "base/core/errors.h"

#include <bit>
#include <cstddef>
#include <cstring>

namespace corvane {
namespace {

constexpr int k_rangecheck = kq_error_rangecheck;

inline std::uint32_t load_chunk(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}

inline void store_chunk(std::uint8_t* p, std::uint32_t v) {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

inline std::uint64_t load_be64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
}

inline std::uint32_t load_be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 |
           std::uint32_t{p[2]} << 8 | p[3];
}

inline std::uint8_t* row_at(std::uint8_t* base, int raster, int y) {
    return base + static_cast<std::ptrdiff_t>(raster) * y;
}
inline const std::uint8_t* row_at(const std::uint8_t* base, int raster, int y) {
    return base + static_cast<std::ptrdiff_t>(raster) * y;
}

inline void merge_chunk(std::uint8_t* p, std::uint32_t pattern, std::uint32_t mask) {
    store_chunk(p, (load_chunk(p) & ~mask) | (pattern & mask));
}

// The masked pattern fill: `keep` holds the chunk bits to leave alone.
void fill_span_masked(std::uint8_t* dest, int dest_bit, int raster, std::uint32_t pattern,
                      std::uint32_t keep, int width, int height) {
    if (width <= 0 || height <= 0 || dest_bit < 0) return;
    std::uint8_t* row = dest + static_cast<std::size_t>(dest_bit >> 5) * 4;
    const int bit = dest_bit & 31;
    const int end = bit + width;
    if (end <= 32) {
        const std::uint32_t m = mono_fill_masks[bit] & ~mono_fill_masks[end] & ~keep;
        for (int y = 0; y < height; ++y, row += raster) merge_chunk(row, pattern, m);
        return;
    }
    const std::uint32_t lmask = mono_fill_masks[bit] & ~keep;
    const int inner = end / 32 - 1;  // whole chunks after the first
    const int rem = end & 31;
    const std::uint32_t rmask = ~mono_fill_masks[rem] & ~keep;
    const std::uint32_t imask = ~keep;
    for (int y = 0; y < height; ++y, row += raster) {
        std::uint8_t* p = row;
        merge_chunk(p, pattern, lmask);
        p += 4;
        for (int i = 0; i < inner; ++i, p += 4) merge_chunk(p, pattern, imask);
        if (rem) merge_chunk(p, pattern, rmask);
    }
}

inline std::uint64_t load_le64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

inline void store_le64(std::uint8_t* p, std::uint64_t v) {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

// Bit positions [from, to) of eight bytes (0 <= from < to <= 64, in bitmap
// order) as a mask over the bytes loaded little-endian.
inline std::uint64_t window_mask(int from, int to) {
    const std::uint64_t all = ~std::uint64_t{0};
    const std::uint64_t after = to == 64 ? 0 : all >> to;
    return __builtin_bswap64((all >> from) & ~after);
}

// Rows `raster` bytes apart.
struct raster_rows {
    std::uint8_t* p;
    std::ptrdiff_t raster;
    std::uint8_t* next() {
        std::uint8_t* r = p;
        p += raster;
        return r;
    }
};

// Rows from a table of line pointers, each at the same byte offset.
struct listed_rows {
    std::uint8_t* const* lines;
    std::size_t offset;
    std::uint8_t* next() { return *lines++ + offset; }
};

// How a fill stores its bits into a word `v` under the mask `m` of the
// span's bits: solid fills take one operation.
struct set_ones {
    template <class W> static W merge(W v, W m, W) { return v | m; }
};
struct set_zeros {
    template <class W> static W merge(W v, W m, W) { return v & ~m; }
};
struct set_pattern {
    template <class W> static W merge(W v, W m, W pat) { return v ^ ((v ^ pat) & m); }
};

// Spans reaching past the second chunk: 8-byte merges at both ends (the
// right one the last eight bytes of the chunks touched; it overlaps the
// left one when the span touches only three or four chunks, which is
// harmless as both store the pattern's bits) and the whole bytes between.
template <class Merge, class Rows>
[[gnu::noinline]] void fill_long_span(Rows rows, int bit, std::uint32_t pattern, int end,
                                      int height) {
    const std::uint64_t pat = pattern | std::uint64_t{pattern} << 32;
    const int right = ((end + 31) / 32 - 2) * 4;
    const std::uint64_t lm = window_mask(bit, 64), rm = window_mask(0, end - right * 8);
    auto ends = [&](std::uint8_t* p) {
        store_le64(p, Merge::merge(load_le64(p), lm, pat));
        store_le64(p + right, Merge::merge(load_le64(p + right), rm, pat));
    };
    if (right <= 8) {
        for (int y = 0; y < height; ++y) ends(rows.next());
        return;
    }
    // The whole bytes between the ends: a multiple of 4, at least 4.
    const int mid = right - 8;
    if (mid <= 16) {
        // One 4-byte store, or two 8-byte stores that may overlap.
        for (int y = 0; y < height; ++y) {
            std::uint8_t* p = rows.next();
            ends(p);
            if (mid < 8) {
                store_chunk(p + 8, pattern);
            } else {
                store_le64(p + 8, pat);
                store_le64(p + right - 8, pat);
            }
        }
        return;
    }
    const auto first_byte = static_cast<std::uint8_t>(pattern);
    if (pattern == first_byte * 0x01010101u) {
        for (int y = 0; y < height; ++y) {
            std::uint8_t* p = rows.next();
            ends(p);
            std::memset(p + 8, first_byte, static_cast<std::size_t>(mid));
        }
        return;
    }
    for (int y = 0; y < height; ++y) {
        std::uint8_t* p = rows.next();
        ends(p);
        int i = 8;
        for (; i + 8 <= right; i += 8) store_le64(p + i, pat);
        if (i < right) store_chunk(p + i, pattern);
    }
}

// The unmasked pattern fill.  `rows` yields each row's chunk holding the
// first bit; `bit` (0..31) is that bit's place in the chunk.  The masks are
// worked out once and each shape of span has its own row loop: a span
// inside one chunk is one 4-byte merge a row, inside two chunks one 8-byte
// merge.  Every access stays inside the chunks the span touches and every
// 8-byte access starts on a chunk, so the pattern keeps to the chunk grid.
template <class Merge, class Rows>
inline void fill_span(Rows rows, int bit, std::uint32_t pattern, int width, int height) {
    const int end = bit + width;
    if (end <= 32) {
        const std::uint32_t m = mono_fill_masks[bit] & ~mono_fill_masks[end];
        for (int y = 0; y < height; ++y) {
            std::uint8_t* p = rows.next();
            store_chunk(p, Merge::merge(load_chunk(p), m, pattern));
        }
    } else if (end <= 64) {
        const std::uint64_t m = window_mask(bit, end);
        const std::uint64_t pat = pattern | std::uint64_t{pattern} << 32;
        for (int y = 0; y < height; ++y) {
            std::uint8_t* p = rows.next();
            store_le64(p, Merge::merge(load_le64(p), m, pat));
        }
    } else {
        fill_long_span<Merge>(rows, bit, pattern, end, height);
    }
}

template <class Rows>
void fill_span(Rows rows, int bit, std::uint32_t pattern, int width, int height) {
    if (pattern == ~std::uint32_t{0})
        fill_span<set_ones>(rows, bit, pattern, width, height);
    else if (pattern == 0)
        fill_span<set_zeros>(rows, bit, pattern, width, height);
    else
        fill_span<set_pattern>(rows, bit, pattern, width, height);
}

}  // namespace

void bits_fill_rectangle(std::uint8_t* dest, int dest_bit, int raster,
                         mono_fill_chunk pattern, int width_bits, int height) {
    if (width_bits <= 0 || height <= 0 || dest_bit < 0) return;
    fill_span(raster_rows{dest + static_cast<std::size_t>(dest_bit >> 5) * 4, raster},
              dest_bit & 31, pattern, width_bits, height);
}

void bits_fill_lines(std::uint8_t* const* lines, int dest_bit, mono_fill_chunk pattern,
                     int width_bits, int height) {
    if (width_bits <= 0 || height <= 0 || dest_bit < 0) return;
    fill_span(listed_rows{lines, static_cast<std::size_t>(dest_bit >> 5) * 4}, dest_bit & 31,
              pattern, width_bits, height);
}

void bits_fill_rectangle_masked(std::uint8_t* dest, int dest_bit, int raster,
                                mono_fill_chunk pattern, mono_fill_chunk src_mask,
                                int width_bits, int height) {
    fill_span_masked(dest, dest_bit, raster, pattern, src_mask, width_bits, height);
}

void bytes_fill_rectangle(std::uint8_t* dest, int raster, std::uint8_t value,
                          int width_bytes, int height) {
    if (width_bytes <= 0) return;
    for (int y = 0; y < height; ++y)
        std::memset(row_at(dest, raster, y), value, static_cast<std::size_t>(width_bytes));
}

void bytes_copy_rectangle(std::uint8_t* dest, int dest_raster, const std::uint8_t* src,
                          int src_raster, int width_bytes, int height) {
    if (width_bytes <= 0 || height <= 0) return;
    if (dest_raster == width_bytes && src_raster == width_bytes) {
        // Both contiguous: one copy.
        std::memcpy(dest, src, static_cast<std::size_t>(width_bytes) * height);
        return;
    }
    for (int y = 0; y < height; ++y)
        std::memcpy(row_at(dest, dest_raster, y), row_at(src, src_raster, y),
                    static_cast<std::size_t>(width_bytes));
}

void bytes_copy_rectangle_zero_padding(std::uint8_t* dest, int dest_raster,
                                       const std::uint8_t* src, int src_raster,
                                       int width_bytes, int height) {
    if (width_bytes < 0 || height <= 0) return;
    const int full = dest_raster < 0 ? -dest_raster : dest_raster;
    for (int y = 0; y < height; ++y) {
        std::uint8_t* d = row_at(dest, dest_raster, y);
        std::memcpy(d, row_at(src, src_raster, y), static_cast<std::size_t>(width_bytes));
        if (full > width_bytes)
            std::memset(d + width_bytes, 0, static_cast<std::size_t>(full - width_bytes));
    }
}

int bits_replicate_horizontally(std::uint8_t* data, int width, int height, int raster,
                                int replicated_width, int replicated_raster) {
    if (width <= 0 || height < 0 || replicated_width < width ||
        replicated_width % width != 0 || replicated_raster < raster ||
        (width + 7) / 8 > raster || (replicated_width + 7) / 8 > replicated_raster)
        return k_rangecheck;
    // Rows are rebuilt from the last to the first: row y's new place starts at
    // or after its old place and never reaches into a lower row's source.
    if (width % 8 == 0) {
        const int wb = width / 8, rb = replicated_width / 8;
        for (int y = height - 1; y >= 0; --y) {
            std::uint8_t* dst = row_at(data, replicated_raster, y);
            std::memmove(dst + rb - wb, row_at(data, raster, y), static_cast<std::size_t>(wb));
            // Double the filled tail leftwards, then finish the start.
            int start = rb - wb, filled = wb;
            while (start >= filled) {
                std::memcpy(dst + start - filled, dst + start, static_cast<std::size_t>(filled));
                start -= filled;
                filled *= 2;
            }
            if (start > 0) std::memcpy(dst, dst + start, static_cast<std::size_t>(start));
        }
        return 0;
    }
    // Copy in pieces of the largest power of two (1, 2 or 4 bits) dividing
    // the width; pieces never straddle a byte.  Repetitions are written from
    // the last to the first and pieces right to left, so the only overlap
    // with the source (repetition 0, moving forward) reads before it writes.
    const int piece = width % 4 == 0 ? 4 : width % 2 == 0 ? 2 : 1;
    const unsigned pmask = (1u << piece) - 1;
    const int pieces = width / piece;
    const int reps = replicated_width / width;
    for (int y = height - 1; y >= 0; --y) {
        const std::uint8_t* src = row_at(data, raster, y);
        std::uint8_t* dst = row_at(data, replicated_raster, y);
        for (int k = reps - 1; k >= 0; --k) {
            const int base = k * width;
            for (int j = pieces - 1; j >= 0; --j) {
                const int sp = j * piece, dp = base + j * piece;
                const unsigned v = (src[sp >> 3] >> (8 - piece - (sp & 7))) & pmask;
                const int shift = 8 - piece - (dp & 7);
                std::uint8_t& b = dst[dp >> 3];
                b = static_cast<std::uint8_t>((b & ~(pmask << shift)) | (v << shift));
            }
        }
    }
    return 0;
}

int bits_replicate_vertically(std::uint8_t* data, int height, int raster,
                              int replicated_height) {
    if (height <= 0 || raster < 0 || replicated_height < height ||
        replicated_height % height != 0)
        return k_rangecheck;
    // Double the filled block each step: every copy is a whole number of tiles.
    int filled = height;
    while (filled < replicated_height) {
        const int n = filled < replicated_height - filled ? filled : replicated_height - filled;
        std::memcpy(row_at(data, raster, filled), data,
                    static_cast<std::size_t>(n) * static_cast<std::size_t>(raster));
        filled += n;
    }
    return 0;
}

void bits_bounding_box(const std::uint8_t* data, int height, int raster, bits_box* box) {
    *box = bits_box{0, 0, 0, 0};
    const int words = raster > 0 ? raster / 8 : 0;
    if (words == 0 || height <= 0) return;
    auto row_nonzero = [&](int y) {
        const std::uint8_t* r = row_at(data, raster, y);
        for (int i = 0; i < words; ++i)
            if (load_be64(r + 8 * i)) return true;
        return false;
    };
    int y0 = 0;
    while (y0 < height && !row_nonzero(y0)) ++y0;
    if (y0 == height) return;
    int y1 = height;
    while (!row_nonzero(y1 - 1)) --y1;
    // Leftmost and rightmost nonzero word positions, with the words found
    // there ORed over all rows; their extreme bits give x0 and x1.  Each row
    // is only scanned up to the best positions found so far.
    int lw = words, rw = -1;
    std::uint64_t lbits = 0, rbits = 0;
    for (int y = y0; y < y1; ++y) {
        const std::uint8_t* r = row_at(data, raster, y);
        const int lim = lw < words ? lw : words - 1;
        for (int i = 0; i <= lim; ++i) {
            const std::uint64_t w = load_be64(r + 8 * i);
            if (!w) continue;
            if (i < lw) lw = i, lbits = w;
            else lbits |= w;
            break;
        }
        for (int j = words - 1; j >= rw && j >= 0; --j) {
            const std::uint64_t w = load_be64(r + 8 * j);
            if (!w) continue;
            if (j > rw) rw = j, rbits = w;
            else rbits |= w;
            break;
        }
    }
    box->x0 = lw * 64 + std::countl_zero(lbits);
    box->x1 = rw * 64 + 64 - std::countr_zero(rbits);
    box->y0 = y0;
    box->y1 = y1;
}

namespace {

bool plane_depth_ok(int d) {
    switch (d) {
    case 1: case 2: case 4: case 8: case 12: case 16:
    case 24: case 32: case 40: case 48: case 56: case 64:
        return true;
    default:
        return false;
    }
}

// Pixel i of a row at depth D (any plane depth).
template <int D>
inline std::uint64_t read_pixel(const std::uint8_t* row, int i) {
    if constexpr (D <= 8) {
        const unsigned bitpos = static_cast<unsigned>(i) * D;
        return (row[bitpos >> 3] >> (8 - D - (bitpos & 7))) & ((1u << D) - 1);
    } else if constexpr (D == 12) {
        const std::uint8_t* p = row + static_cast<std::size_t>(i) * 3 / 2;
        return (i & 1) ? (std::uint64_t{p[0] & 0x0fu} << 8) | p[1]
                       : (std::uint64_t{p[0]} << 4) | (p[1] >> 4);
    } else {
        const std::uint8_t* p = row + static_cast<std::size_t>(i) * (D / 8);
        std::uint64_t v = 0;
        for (int k = 0; k < D / 8; ++k) v = (v << 8) | p[k];
        return v;
    }
}

// Store pixel i of a row at depth D, leaving other bits alone.
template <int D>
inline void write_pixel(std::uint8_t* row, int i, std::uint64_t v) {
    if constexpr (D <= 8) {
        const unsigned bitpos = static_cast<unsigned>(i) * D;
        const unsigned shift = 8 - D - (bitpos & 7);
        const unsigned m = ((1u << D) - 1) << shift;
        std::uint8_t& b = row[bitpos >> 3];
        b = static_cast<std::uint8_t>((b & ~m) | ((static_cast<unsigned>(v) << shift) & m));
    } else if constexpr (D == 12) {
        std::uint8_t* p = row + static_cast<std::size_t>(i) * 3 / 2;
        if (i & 1) {
            p[0] = static_cast<std::uint8_t>((p[0] & 0xf0) | ((v >> 8) & 0x0f));
            p[1] = static_cast<std::uint8_t>(v);
        } else {
            p[0] = static_cast<std::uint8_t>(v >> 4);
            p[1] = static_cast<std::uint8_t>((p[1] & 0x0f) | ((v & 0x0f) << 4));
        }
    } else {
        std::uint8_t* p = row + static_cast<std::size_t>(i) * (D / 8);
        for (int k = D / 8 - 1; k >= 0; --k, v >>= 8) p[k] = static_cast<std::uint8_t>(v);
    }
}

// Packs pixels of depth dd (1, 2, 4 or 8) into a row, keeping the bits of
// the first and last byte that lie outside the written pixels.
class bit_writer {
public:
    bit_writer(std::uint8_t* row, int x, int dd) : dd_(dd) {
        const unsigned bitpos = static_cast<unsigned>(x) * dd;
        p_ = row + (bitpos >> 3);
        nbits_ = bitpos & 7;
        acc_ = nbits_ ? (*p_ >> (8 - nbits_)) : 0;
    }
    void put(unsigned v) {
        acc_ = (acc_ << dd_) | v;
        nbits_ += dd_;
        if (nbits_ == 8) {
            *p_++ = static_cast<std::uint8_t>(acc_);
            acc_ = 0;
            nbits_ = 0;
        }
    }
    void flush() {
        if (nbits_ == 0) return;
        const int keep = 8 - nbits_;
        *p_ = static_cast<std::uint8_t>((acc_ << keep) | (*p_ & ((1u << keep) - 1)));
        nbits_ = 0;
    }
    std::uint8_t* at() const { return p_; }  // next byte, when byte-aligned

private:
    std::uint8_t* p_;
    unsigned acc_;
    int nbits_;
    int dd_;
};

template <int SD>
void extract_rows(const bits_plane& dest, const bits_plane& src, int shift, int width,
                  int height) {
    const unsigned dmask = (1u << dest.depth) - 1;
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* srow = row_at(static_cast<const std::uint8_t*>(src.data), src.raster, y);
        std::uint8_t* drow = row_at(dest.data, dest.raster, y);
        int i = 0;
        bit_writer w(drow, dest.x, dest.depth);
        if constexpr (SD == 4) {
            // Eight 4-bit pixels per step into one 1-bit byte: pick the
            // shifted bit of each nibble, gather it as a c e g b d f h and
            // reorder through the table.
            if (dest.depth == 1 && shift < 4 && (src.x & 1) == 0 && (dest.x & 7) == 0 &&
                (src.raster & 3) == 0) {
                const std::uint8_t* sp = srow + src.x / 2;
                std::uint8_t* dp = w.at();
                for (; i + 8 <= width; i += 8, sp += 4) {
                    const std::uint32_t v = (load_be32(sp) >> shift) & 0x11111111u;
                    const unsigned t = (v >> 21 | v >> 14 | v >> 7 | v) & 0xff;
                    *dp++ = byte_acegbdfh_to_abcdefgh[t];
                }
                w = bit_writer(drow, dest.x + i, 1);
            }
        }
        if constexpr (SD == 32) {
            // Byte planes of 32-bit pixels: every fourth byte.
            if (dest.depth == 8 && shift % 8 == 0 && shift < 32) {
                const std::uint8_t* sp = srow + static_cast<std::size_t>(src.x) * 4 + (3 - shift / 8);
                std::uint8_t* dp = drow + dest.x;
                for (; i < width; ++i, sp += 4) *dp++ = *sp;
                continue;
            }
        }
        for (; i < width; ++i)
            w.put(static_cast<unsigned>(read_pixel<SD>(srow, src.x + i) >> shift) & dmask);
        w.flush();
    }
}

template <int DD>
void expand_rows(const bits_plane& dest, const bits_plane& src, int shift, int width,
                 int height) {
    const std::uint64_t dmask = DD == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << DD) - 1;
    const unsigned smask = (1u << src.depth) - 1;
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* srow = row_at(static_cast<const std::uint8_t*>(src.data), src.raster, y);
        std::uint8_t* drow = row_at(dest.data, dest.raster, y);
        if constexpr (DD == 32) {
            // A byte plane into 32-bit pixels: one byte set, three cleared.
            if (src.depth == 8 && shift % 8 == 0 && shift < 32) {
                const std::uint8_t* sp = srow + src.x;
                std::uint8_t* dp = drow + static_cast<std::size_t>(dest.x) * 4;
                const int at = 3 - shift / 8;
                for (int i = 0; i < width; ++i, dp += 4) {
                    std::memset(dp, 0, 4);
                    dp[at] = sp[i];
                }
                continue;
            }
        }
        if constexpr (DD <= 8) {
            bit_writer w(drow, dest.x, DD);
            for (int i = 0; i < width; ++i) {
                const unsigned bitpos = static_cast<unsigned>(src.x + i) * src.depth;
                const unsigned v = (srow[bitpos >> 3] >> (8 - src.depth - (bitpos & 7))) & smask;
                w.put(static_cast<unsigned>((std::uint64_t{v} << shift) & dmask));
            }
            w.flush();
        } else {
            for (int i = 0; i < width; ++i) {
                const unsigned bitpos = static_cast<unsigned>(src.x + i) * src.depth;
                const unsigned v = (srow[bitpos >> 3] >> (8 - src.depth - (bitpos & 7))) & smask;
                write_pixel<DD>(drow, dest.x + i, (std::uint64_t{v} << shift) & dmask);
            }
        }
    }
}

}  // namespace

int bits_extract_plane(const bits_plane* dest, const bits_plane* source, int shift,
                       int width, int height) {
    const int dd = dest->depth;
    if (!(dd == 1 || dd == 2 || dd == 4 || dd == 8) || !plane_depth_ok(source->depth) ||
        shift < 0 || shift >= 64 || width < 0 || height < 0 || dest->x < 0 || source->x < 0)
        return k_rangecheck;
    switch (source->depth) {
    case 1: extract_rows<1>(*dest, *source, shift, width, height); break;
    case 2: extract_rows<2>(*dest, *source, shift, width, height); break;
    case 4: extract_rows<4>(*dest, *source, shift, width, height); break;
    case 8: extract_rows<8>(*dest, *source, shift, width, height); break;
    case 12: extract_rows<12>(*dest, *source, shift, width, height); break;
    case 16: extract_rows<16>(*dest, *source, shift, width, height); break;
    case 24: extract_rows<24>(*dest, *source, shift, width, height); break;
    case 32: extract_rows<32>(*dest, *source, shift, width, height); break;
    case 40: extract_rows<40>(*dest, *source, shift, width, height); break;
    case 48: extract_rows<48>(*dest, *source, shift, width, height); break;
    case 56: extract_rows<56>(*dest, *source, shift, width, height); break;
    case 64: extract_rows<64>(*dest, *source, shift, width, height); break;
    }
    return 0;
}

int bits_expand_plane(const bits_plane* dest, const bits_plane* source, int shift,
                      int width, int height) {
    const int sd = source->depth;
    if (!(sd == 1 || sd == 2 || sd == 4 || sd == 8) || !plane_depth_ok(dest->depth) ||
        shift < 0 || shift >= 64 || width < 0 || height < 0 || dest->x < 0 || source->x < 0)
        return k_rangecheck;
    switch (dest->depth) {
    case 1: expand_rows<1>(*dest, *source, shift, width, height); break;
    case 2: expand_rows<2>(*dest, *source, shift, width, height); break;
    case 4: expand_rows<4>(*dest, *source, shift, width, height); break;
    case 8: expand_rows<8>(*dest, *source, shift, width, height); break;
    case 12: expand_rows<12>(*dest, *source, shift, width, height); break;
    case 16: expand_rows<16>(*dest, *source, shift, width, height); break;
    case 24: expand_rows<24>(*dest, *source, shift, width, height); break;
    case 32: expand_rows<32>(*dest, *source, shift, width, height); break;
    case 40: expand_rows<40>(*dest, *source, shift, width, height); break;
    case 48: expand_rows<48>(*dest, *source, shift, width, height); break;
    case 56: expand_rows<56>(*dest, *source, shift, width, height); break;
    case 64: expand_rows<64>(*dest, *source, shift, width, height); break;
    }
    return 0;
}

namespace {

inline int src_bit(const std::uint8_t* row, int col) {
    return (row[col >> 3] >> (7 - (col & 7))) & 1;
}

// n (1..16) bits of a row starting at col, most significant first; reads
// only the bytes the bits lie in.
inline unsigned src_bits(const std::uint8_t* row, int col, int n) {
    const int first = col >> 3, last = (col + n - 1) >> 3;
    unsigned w = 0;
    for (int b = first; b <= last; ++b) w = (w << 8) | row[b];
    const int tail = (last + 1) * 8 - (col + n);
    return (w >> tail) & ((1u << n) - 1);
}

}  // namespace

int bits_compress_scaled(const std::uint8_t* src, int src_x, int width, int height,
                         int src_raster, std::uint8_t* dest, int dest_raster,
                         int log2_x, int log2_y, int log2_alpha_bits) {
    if (log2_x < 0 || log2_y < 0 || log2_alpha_bits < 0 || log2_alpha_bits > 2)
        return k_rangecheck;
    const int sum = log2_x + log2_y;
    if (sum < 1 || sum > 4) return k_rangecheck;
    const bits_compress_table& table = compress_tables[log2_alpha_bits * 4 + sum];
    if (!table.alpha) return k_rangecheck;
    const int X = 1 << log2_x, Y = 1 << log2_y, A = 1 << log2_alpha_bits;
    if (width < 0 || height < 0 || src_x < 0 || width % X || height % Y) return k_rangecheck;
    const int out_w = width / X, out_h = height / Y;
    const int dfull = dest_raster < 0 ? -dest_raster : dest_raster;
    if ((static_cast<long long>(out_w) * A + 7) / 8 > dfull) return k_rangecheck;
    const std::uint8_t* T = table.alpha;
    const int cells = X * Y;
    const unsigned max_alpha = (1u << A) - 1;

    for (int r = 0; r < out_h; ++r) {
        std::uint8_t* drow = row_at(dest, dest_raster, r);
        // Clearing the row first leaves the padding after the samples zero.
        std::memset(drow, 0, static_cast<std::size_t>(dfull));
        bit_writer out(drow, 0, A);
        const int top = r * Y;
        auto srow = [&](int y) { return row_at(src, src_raster, y); };
        for (int i = 0; i < out_w; ++i) {
            const int x0 = src_x + i * X;
            // Uniform source bytes give their samples without counting.
            if (X <= 8 && X >= A && (x0 & 7) == 0 && i + 8 / X <= out_w) {
                const std::uint8_t b0 = srow(top)[x0 >> 3];
                if (b0 == 0 || b0 == 0xff) {
                    bool uniform = true;
                    for (int k = 1; k < Y && uniform; ++k) uniform = srow(top + k)[x0 >> 3] == b0;
                    if (uniform) {
                        const unsigned a = b0 ? max_alpha : 0;
                        for (int k = 0; k < 8 / X; ++k) out.put(a);
                        i += 8 / X - 1;
                        continue;
                    }
                }
            }
            int c = 0;
            for (int k = 0; k < Y; ++k) c += std::popcount(src_bits(srow(top + k), x0, X));
            if (c == 0 || T[c] != 0) {
                out.put(T[c]);
                continue;
            }
            // Too little coverage: count the ink that continues into the
            // neighbouring cells so thin lines crossing borders survive.
            const int v = c;
            if (Y >= 2 && r > 0) {
                int s = 0;
                for (int col = x0; col < x0 + X; ++col) {
                    if (!src_bit(srow(top), col)) continue;
                    for (int k = 1; k <= Y && src_bit(srow(top - k), col); ++k) ++s;
                }
                if (s <= v) c += s;
            }
            if (Y >= 2 && r < out_h - 1) {
                const int bottom = top + Y - 1;
                int s = 0;
                for (int col = x0; col < x0 + X; ++col) {
                    if (!src_bit(srow(bottom), col)) continue;
                    for (int k = 1; k <= Y && src_bit(srow(bottom + k), col); ++k) ++s;
                }
                if (s < v) c += s;
            }
            if (X >= 2 && i > 0) {
                int s = 0;
                for (int k = 0; k < Y; ++k) {
                    const std::uint8_t* row = srow(top + k);
                    if (!src_bit(row, x0)) continue;
                    for (int n = 1; n <= X && src_bit(row, x0 - n); ++n) ++s;
                }
                if (s < v) c += s;
            }
            if (X >= 2 && i < out_w - 1) {
                int s = 0;
                const int xl = x0 + X - 1;
                for (int k = 0; k < Y; ++k) {
                    const std::uint8_t* row = srow(top + k);
                    if (!src_bit(row, xl)) continue;
                    for (int n = 1; n <= X && src_bit(row, xl + n); ++n) ++s;
                }
                if (s <= v) c += s;
            }
            out.put(T[c < cells ? c : cells]);
        }
        out.flush();
    }
    return 0;
}

}  // namespace corvane
