// CCITTFaxEncode: gathers unpacked rows, codes each one (one-dimensional
// Modified Huffman, two-dimensional Modified READ, or Group 4) and writes the
// code bits most significant first, optionally bit-reversed per byte.
//
// A row is coded straight into the output when the output has room for the
// worst case of a row; otherwise into code_buf, which is copied out as room
// allows.  Callers that keep their rows (the TIFF writer) code them in place
// through s_CFE_code_row, by the same coder.
//
// Rows are read 64 pixels at a time: the changing elements of a word come
// from the word and itself shifted by a pixel.  Two-dimensional rows are
// coded from the lists of changing elements of the row and its reference,
// and a row like its reference is coded from a count of its changes.  Code
// bits are stored 32 at a time.
#include <algorithm>
#include <bit>
#include <cstring>

#include "base/device/bit_tables.h"
#include "base/stream/filter_fax.h"
#include "base/stream/filter_fax_impl.h"

namespace corvane {
namespace {

using cf_detail::find_b1_b2;
using cf_detail::run_length;

// Collects code bits and stores them at p + 1, p + 2, ...: 32 bits at a
// time while coding, the whole bytes left by flush().
struct bit_writer {
    std::uint8_t* p;     // last byte written
    std::uint64_t acc;   // pending bits, right-aligned (only the low `n` count)
    int n;               // below 32 between calls

    // `length` at most 32.
    void put(std::uint32_t bits, int length) {
        acc = (acc << length) | bits;
        n += length;
        if (n >= 32) {
            n -= 32;
            std::uint32_t word = static_cast<std::uint32_t>(acc >> n);
            if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap32(word);
            std::memcpy(p + 1, &word, 4);
            p += 4;
        }
    }
    void put(cf_code c) { put(c.bits, c.length); }
    // Zero bits up to the next byte boundary.
    void align() {
        if (n & 7) put(0, 8 - (n & 7));
    }
    // Stores the whole bytes pending; fewer than 8 bits stay.
    void flush() {
        while (n >= 8) {
            n -= 8;
            *++p = static_cast<std::uint8_t>(acc >> n);
        }
    }
};

// A run of any length: make-up codes of 2560 while more than 2623 remain,
// then the make-up code of the multiple of 64 (when 64 or more) and the
// terminating code.
// Inlined so that the writer stays in registers.
[[gnu::always_inline]] inline void put_long_run(bit_writer& w, const cf_run_codes& codes, int run) {
    if (run < 64) {
        w.put(codes.terminating[run]);
        return;
    }
    while (run > 2623) {
        w.put(codes.makeup[2560 / 64 - 1]);
        run -= 2560;
    }
    if (run >= 64) {
        w.put(codes.makeup[run / 64 - 1]);
        run &= 63;
    }
    w.put(codes.terminating[run]);
}

inline const cf_run_codes& run_codes(int color) { return color ? cf_black_codes : cf_white_codes; }

// Calls f(x) for each changing element x of the first `columns` pixels of
// `row` (a pixel whose colour differs from its left neighbour's; pixel -1 is
// white), left to right: the changes of a word are found together, from
// the word and itself shifted by a pixel.
template <bool Bounded, class F>
[[gnu::always_inline]] inline void for_each_change(const std::uint8_t* row, int columns, F&& f) {
    const int bytes = (columns + 7) >> 3;
    std::uint64_t before = 0;   // the pixel left of the word, in bit 63
    auto changes = [&](std::uint64_t a, std::uint64_t mask, int x0) {
        std::uint64_t t = (a ^ ((a >> 1) | before)) & mask;
        before = a << 63;
        while (t) {
            const int k = __builtin_clzll(t);
            f(x0 + k);
            t ^= (std::uint64_t{1} << 63) >> k;
        }
    };
    int i = 0;
    for (; (i + 8) * 8 <= columns; i += 8) changes(cf_detail::load_be64(row + i), ~std::uint64_t{0}, i * 8);
    if (i < bytes) {
        // The last pixels: fewer than 64.
        const std::uint64_t mask = ~(~std::uint64_t{0} >> (columns - i * 8));
        changes(Bounded ? cf_detail::load_be64_part(row + i, row + bytes) : cf_detail::load_be64(row + i),
                mask, i * 8);
    }
}

// Codes the runs between the row's changing elements; lists them in
// `changes` (then four copies of `columns`) when there is a list.
template <bool Bounded, bool Listed>
void encode_1d(bit_writer& w, const std::uint8_t* row, int columns, std::int32_t* changes) {
    const cf_run_codes* codes[2] = {&cf_white_codes, &cf_black_codes};
    int a0 = 0;
    int color = 0;
    int n = 0;
    for_each_change<Bounded>(row, columns, [&](int x) {
        put_long_run(w, *codes[color], x - a0);
        if constexpr (Listed) changes[n++] = x;
        a0 = x;
        color ^= 1;
    });
    put_long_run(w, *codes[color], columns - a0);
    if constexpr (Listed)
        for (int i = 0; i < 4; ++i) changes[n + i] = columns;
}

template <bool Bounded>
void list_changes(const std::uint8_t* row, int columns, std::int32_t* changes) {
    int n = 0;
    for_each_change<Bounded>(row, columns, [&](int x) { changes[n++] = x; });
    for (int i = 0; i < 4; ++i) changes[n + i] = columns;
}

// The 1 bits of t, without a library call where the target has no
// instruction for it.
inline int bit_count(std::uint64_t t) {
#ifdef __POPCNT__
    return std::popcount(t);
#else
    t -= (t >> 1) & 0x5555555555555555u;
    t = (t & 0x3333333333333333u) + ((t >> 2) & 0x3333333333333333u);
    t = (t + (t >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
    return static_cast<int>((t * 0x0101010101010101u) >> 56);
#endif
}

// The changing elements of the first `columns` pixels of `row` (pixel -1
// white) when `ref` holds the same pixels; -1 when the two differ.
template <bool Bounded>
int same_row_changes(const std::uint8_t* row, const std::uint8_t* ref, int columns) {
    const int bytes = (columns + 7) >> 3;
    int changes = 0;
    std::uint64_t before = 0;   // the pixel left of the word, in bit 63
    for (int i = 0; i < bytes; i += 8) {
        std::uint64_t a, b;
        if (Bounded && bytes - i < 8) {
            a = cf_detail::load_be64_part(row + i, row + bytes);
            b = cf_detail::load_be64_part(ref + i, ref + bytes);
        } else {
            a = cf_detail::load_be64(row + i);
            b = cf_detail::load_be64(ref + i);
        }
        const int valid = columns - i * 8;
        const std::uint64_t mask = valid >= 64 ? ~std::uint64_t{0} : ~(~std::uint64_t{0} >> valid);
        a &= mask;
        if (a != (b & mask)) return -1;
        const std::uint64_t t = (a ^ ((a >> 1) | before)) & mask;
        if (t) changes += bit_count(t);
        before = a << 63;
    }
    return changes;
}

// A vertical 0 at each changing element of a row like its reference, and
// one more at the end of the row.
void put_same_row(bit_writer& w, int changes) {
    for (int left = changes + 1; left > 0; left -= 24) {
        const int n = std::min(left, 24);
        w.put((1u << n) - 1, n);
    }
}

inline void put_vertical(bit_writer& w, int d) {
    static constexpr std::uint8_t vmode[7] = {cf_mode_vl3, cf_mode_vl2, cf_mode_vl1, cf_mode_v0,
                                              cf_mode_vr1, cf_mode_vr2, cf_mode_vr3};
    w.put(cf_mode_codes[vmode[d + 3]]);
}

// Two-dimensional coding from the changing elements of the row and of its
// reference: b1 is the first change right of a0 to the colour opposite
// a0's (even entries turn to black), b2 the change after it.
void encode_2d_lists(bit_writer& w, const std::int32_t* cur, const std::int32_t* ref, int columns) {
    const cf_run_codes* codes[2] = {&cf_white_codes, &cf_black_codes};
    int a0 = -1;
    int color = 0;
    int ci = 0;   // cur[ci] = a1, the row's first change right of a0
    int rj = 0;   // ref[rj], the reference's first change right of a0
    while (a0 < columns) {
        const int a1 = cur[ci];
        while (ref[rj] <= a0) ++rj;
        const int j = rj + ((rj & 1) != color);
        const int b1 = ref[j], b2 = ref[j + 1];
        if (b2 < a1) {
            w.put(cf_mode_codes[cf_mode_pass]);
            a0 = b2;
            continue;
        }
        const int d = a1 - b1;
        if (d >= -3 && d <= 3) {
            put_vertical(w, d);
            a0 = a1;
            color ^= 1;
            ++ci;
            continue;
        }
        const int a2 = cur[ci + 1];
        w.put(cf_mode_codes[cf_mode_horizontal]);
        put_long_run(w, *codes[color], a1 - (a0 < 0 ? 0 : a0));
        put_long_run(w, *codes[color ^ 1], a2 - a1);
        a0 = a2;
        ci += 2;
    }
}

// The same walking the bits of both rows (rows too wide for lists).
template <bool Bounded>
void encode_2d(bit_writer& w, const std::uint8_t* row, const std::uint8_t* ref, int columns) {
    int a0 = -1;
    int color = 0;
    while (a0 < columns) {
        const int start = a0 < 0 ? 0 : a0;
        const int a1 = start + run_length<Bounded>(row, start, columns, color);
        int b1, b2;
        find_b1_b2<Bounded>(ref, a0, color, columns, &b1, &b2);
        if (b2 < a1) {
            w.put(cf_mode_codes[cf_mode_pass]);
            a0 = b2;
            continue;
        }
        const int d = a1 - b1;
        if (d >= -3 && d <= 3) {
            put_vertical(w, d);
            a0 = a1;
            color ^= 1;
            continue;
        }
        const int a2 = a1 + run_length<Bounded>(row, a1, columns, color ^ 1);
        w.put(cf_mode_codes[cf_mode_horizontal]);
        put_long_run(w, run_codes(color), a1 - start);
        put_long_run(w, run_codes(color ^ 1), a2 - a1);
        a0 = a2;
    }
}

void reverse_bytes(std::uint8_t* from, std::uint8_t* to) {
    for (; from < to; ++from) *from = byte_reverse_bits[*from];
}

// Codes `row` (1 bits black) against the reference row `ref` (two-
// dimensional rows only) after the byte `p` (the last byte written) and
// returns the new last byte.  Whole bytes only; up to 7 bits stay pending.
// With `Bounded` nothing past the row's (Columns + 7) / 8 bytes is read.
template <bool Bounded>
std::uint8_t* code_row(stream_CFE_state* ss, const std::uint8_t* row, const std::uint8_t* ref,
                       std::uint8_t* p) {
    const stream_CF_params& prm = ss->params;
    const int columns = prm.Columns;
    bit_writer w{p, ss->bit_buffer, ss->bit_count};
    bool two_d = false;
    if (prm.K < 0) {
        two_d = true;
    } else if (prm.K > 0) {
        if (ss->k_left <= 1) {
            ss->k_left = prm.K;
        } else {
            --ss->k_left;
            two_d = true;
        }
    }
    if (prm.EndOfLine) {
        // Fill bits so that the EOL ends on a byte boundary.
        if (prm.EncodedByteAlign) w.put(0, (8 - ((w.n + cf_eol_code.length) & 7)) & 7);
        w.put(cf_eol_code);
        if (prm.K > 0) w.put(two_d ? 0 : 1, 1);
    } else if (prm.EncodedByteAlign) {
        w.align();
    }
    // With lists, the reference's changes are those of the row last coded
    // (kept in ref_changes); a row like its reference leaves them as they are.
    if (!two_d && ss->cur_changes) {
        encode_1d<Bounded, true>(w, row, columns, ss->cur_changes);
        std::swap(ss->cur_changes, ss->ref_changes);
    } else if (!two_d) {
        encode_1d<Bounded, false>(w, row, columns, nullptr);
    } else if (const int same = same_row_changes<Bounded>(row, ref, columns); same >= 0) {
        put_same_row(w, same);
    } else if (ss->ref_changes) {
        list_changes<Bounded>(row, columns, ss->cur_changes);
        encode_2d_lists(w, ss->cur_changes, ss->ref_changes, columns);
        std::swap(ss->cur_changes, ss->ref_changes);
    } else {
        encode_2d<Bounded>(w, row, ref, columns);
    }
    w.flush();
    ss->bit_buffer = static_cast<std::uint32_t>(w.acc & 0xFF);
    ss->bit_count = w.n;
    if (ss->FirstBitLowOrder) reverse_bytes(p + 1, w.p + 1);
    return w.p;
}

// The row gathered in row_buf, which becomes the next reference row.
std::uint8_t* code_row(stream_CFE_state* ss, std::uint8_t* p) {
    p = code_row<false>(ss, ss->row_buf, ss->prev_row, p);
    if (ss->params.K != 0) std::swap(ss->row_buf, ss->prev_row);
    return p;
}

// Bytes the end of the data needs: the end-of-block codes with their fill,
// and the pending bits.
std::uint32_t end_bytes(const stream_CFE_state* ss) {
    const stream_CF_params& prm = ss->params;
    int bits = ss->bit_count;
    if (prm.EndOfBlock) {
        bits += 7;   // alignment fill, at most
        const int eols = prm.K < 0 ? 2 : 6;
        bits += eols * (cf_eol_code.length + (prm.K > 0 ? 1 : 0));
    }
    return static_cast<std::uint32_t>((bits + 7) / 8);
}

std::uint8_t* write_end(stream_CFE_state* ss, std::uint8_t* p) {
    const stream_CF_params& prm = ss->params;
    bit_writer w{p, ss->bit_buffer, ss->bit_count};
    if (prm.EndOfBlock) {
        if (prm.EncodedByteAlign) w.align();
        const int eols = prm.K < 0 ? 2 : 6;
        for (int i = 0; i < eols; ++i) {
            w.put(cf_eol_code);
            if (prm.K > 0) w.put(1, 1);
        }
    }
    w.align();
    w.flush();
    ss->bit_buffer = 0;
    ss->bit_count = 0;
    if (ss->FirstBitLowOrder) reverse_bytes(p + 1, w.p + 1);
    return w.p;
}

}  // namespace

int s_CFE_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool last) {
    auto* ss = static_cast<stream_CFE_state*>(st);
    if (ss->finished) {
        // The end codes still being copied out of code_buf.
        const std::uint32_t room = static_cast<std::uint32_t>(pw->limit - pw->ptr);
        const std::uint32_t n = std::min(room, ss->write_left);
        std::memcpy(pw->ptr + 1, ss->code_buf + (ss->write_total - ss->write_left), n);
        pw->ptr += n;
        ss->write_left -= n;
        return ss->write_left ? status_output_full : status_eod;
    }
    const std::uint8_t flip = ss->params.BlackIs1 ? 0x00 : 0xFF;   // to 1 bits black
    for (;;) {
        // 1. The rest of a row coded into code_buf.
        if (ss->write_left) {
            const std::uint32_t room = static_cast<std::uint32_t>(pw->limit - pw->ptr);
            const std::uint32_t n = std::min(room, ss->write_left);
            std::memcpy(pw->ptr + 1, ss->code_buf + (ss->write_total - ss->write_left), n);
            pw->ptr += n;
            ss->write_left -= n;
            if (ss->write_left) return status_output_full;
        }
        // 2. Gather a row.
        const std::uint32_t avail = static_cast<std::uint32_t>(pr->limit - pr->ptr);
        if (avail == 0 || ss->read_left == 0) {
            if (ss->read_left != 0) {
                if (!last) return status_needs_input;
                if (ss->read_left == ss->raster) break;   // no partial row: end of data
                // A partial last row is completed with white.
                std::memset(ss->row_buf + (ss->raster - ss->read_left), 0, ss->read_left);
                ss->read_left = 0;
            }
        } else {
            const std::uint32_t n = std::min(avail, ss->read_left);
            std::uint8_t* dst = ss->row_buf + (ss->raster - ss->read_left);
            const std::uint8_t* src = pr->ptr + 1;
            for (std::uint32_t i = 0; i < n; ++i) dst[i] = static_cast<std::uint8_t>(src[i] ^ flip);
            pr->ptr += n;
            ss->read_left -= n;
            continue;   // back to check for a complete row or more input
        }
        // 3-7. Code the row.
        const std::uint32_t room = static_cast<std::uint32_t>(pw->limit - pw->ptr);
        if (room >= ss->code_buf_size) {
            pw->ptr = code_row(ss, pw->ptr);
        } else {
            std::uint8_t* end = code_row(ss, ss->code_buf - 1);
            ss->write_total = ss->write_left = static_cast<std::uint32_t>(end - (ss->code_buf - 1));
        }
        ss->read_left = ss->raster;
    }
    // 8. End of data: into the output when it has room, else through
    // code_buf (so that any output room, however small, makes progress).
    if (static_cast<std::uint32_t>(pw->limit - pw->ptr) >= end_bytes(ss)) {
        pw->ptr = write_end(ss, pw->ptr);
        ss->finished = 1;
        return status_eod;
    }
    std::uint8_t* end = write_end(ss, ss->code_buf - 1);
    ss->write_total = ss->write_left = static_cast<std::uint32_t>(end - (ss->code_buf - 1));
    ss->finished = 1;
    const std::uint32_t room = static_cast<std::uint32_t>(pw->limit - pw->ptr);
    std::memcpy(pw->ptr + 1, ss->code_buf, room);
    pw->ptr += room;
    ss->write_left -= room;
    return status_output_full;
}

std::uint8_t* s_CFE_code_row(stream_CFE_state* ss, const std::uint8_t* row, const std::uint8_t* ref,
                             std::uint8_t* p) {
    if (!ref) {
        // A white reference: prev_row is never written here.
        ref = ss->prev_row;
        if (ss->ref_changes)
            for (int i = 0; i < 4; ++i) ss->ref_changes[i] = ss->params.Columns;
    }
    return code_row<true>(ss, row, ref, p);
}

std::uint32_t s_CFE_end_size(const stream_CFE_state* ss) { return end_bytes(ss); }

std::uint8_t* s_CFE_code_end(stream_CFE_state* ss, std::uint8_t* p) {
    p = write_end(ss, p);
    ss->finished = 1;
    return p;
}

}  // namespace corvane
