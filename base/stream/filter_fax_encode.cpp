// CCITTFaxEncode: gathers unpacked rows, codes each one (one-dimensional
// Modified Huffman, two-dimensional Modified READ, or Group 4) and writes the
// code bits most significant first, optionally bit-reversed per byte.
//
// A row is coded straight into the output when the output has room for the
// worst case of a row; otherwise into code_buf, which is copied out as room
// allows.
#include <cstring>

#include "base/device/bit_tables.h"
#include "base/stream/filter_fax.h"
#include "base/stream/filter_fax_impl.h"

namespace corvane {
namespace {

using cf_detail::find_b1_b2;
using cf_detail::run_length;

// Collects code bits and stores whole bytes at p + 1, p + 2, ...
struct bit_writer {
    std::uint8_t* p;     // last byte written
    std::uint64_t acc;   // pending bits, right-aligned (only the low `n` count)
    int n;

    void put(std::uint32_t bits, int length) {
        acc = (acc << length) | bits;
        n += length;
        while (n >= 8) {
            n -= 8;
            *++p = static_cast<std::uint8_t>(acc >> n);
        }
    }
    void put(cf_code c) { put(c.bits, c.length); }
    // Zero bits up to the next byte boundary.
    void align() {
        if (n & 7) put(0, 8 - (n & 7));
    }
};

// A run of any length: make-up codes of 2560 while more than 2623 remain,
// then the make-up code of the multiple of 64 (when 64 or more) and the
// terminating code.
void put_long_run(bit_writer& w, const cf_run_codes& codes, int run) {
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

template <bool Bounded>
void encode_1d(bit_writer& w, const std::uint8_t* row, int columns) {
    int a0 = 0;
    int color = 0;
    while (a0 < columns) {
        const int run = run_length<Bounded>(row, a0, columns, color);
        put_long_run(w, run_codes(color), run);
        a0 += run;
        color ^= 1;
    }
}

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
            static constexpr std::uint8_t vmode[7] = {cf_mode_vl3, cf_mode_vl2, cf_mode_vl1, cf_mode_v0,
                                                      cf_mode_vr1, cf_mode_vr2, cf_mode_vr3};
            w.put(cf_mode_codes[vmode[d + 3]]);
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
    if (two_d)
        encode_2d<Bounded>(w, row, ref, columns);
    else
        encode_1d<Bounded>(w, row, columns);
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
    return code_row<true>(ss, row, ref ? ref : ss->prev_row, p);
}

std::uint32_t s_CFE_end_size(const stream_CFE_state* ss) { return end_bytes(ss); }

std::uint8_t* s_CFE_code_end(stream_CFE_state* ss, std::uint8_t* p) {
    p = write_end(ss, p);
    ss->finished = 1;
    return p;
}

}  // namespace corvane
