// CCITTFaxDecode: reads EOLs and row tags at each row start, decodes rows
// (one-dimensional runs or two-dimensional modes against the reference row)
// into a white row, and delivers each finished row.  Decoding can suspend at
// any code boundary; the row position lives in the state.
//
// Damaged rows (an invalid code, a run past the row's end, a missing or
// doubled EOL, truncated data) either end decoding with an error or, when
// EOLs make resynchronisation possible and the tolerance allows, are kept as
// decoded so far while the decoder skips to the next EOL.
#include <bit>
#include <cstring>

#include "base/device/bit_tables.h"
#include "base/stream/filter_fax.h"
#include "base/stream/filter_fax_impl.h"

namespace corvane {
namespace {

using cf_detail::fill_black;
using cf_detail::find_b1_b2;
using cf_detail::pixel;
using cf_detail::run_length;

// b1 alone (see find_b1_b2): vertical modes need no b2.
inline int find_b1(const std::uint8_t* ref, int a0, int color, int columns) {
    int p = a0 < 0 ? 0 : a0 + 1;
    if (p > columns) p = columns;
    const int before = a0 < 0 ? 0 : pixel(ref, a0);
    if (before != color) p += run_length(ref, p, columns, color ^ 1);
    return p + run_length(ref, p, columns, color);
}

// Lists the changing elements of `row` into `changes` (see
// stream_CFD_state::ref_changes): entry i is where the row turns black for
// even i, white for odd i.
// Notes a colour change at x in a row's change list (of n entries): a
// change where the last one was (a run of length 0) cancels it; the row's
// end is no change.
inline void note_change(std::int32_t* changes, int& n, int x, int columns) {
    if (x >= columns) return;
    if (n > 0 && changes[n - 1] == x)
        --n;
    else
        changes[n++] = x;
}

void list_changes(const std::uint8_t* row, int columns, std::int32_t* changes) {
    int n = 0, x = 0, color = 0;
    for (;;) {
        x += run_length(row, x, columns, color);
        if (x >= columns) break;
        changes[n++] = x;
        color ^= 1;
    }
    for (int i = 0; i < 4; ++i) changes[n + i] = columns;
}

// Longest code of any table: black make-up codes.
constexpr int max_code_length = 13;

// Outcomes of the steps below.
enum : int {
    step_need_input = 0,
    step_done = 1,      // a row (or the EOLs before it) is complete
    step_damaged = 2,
    step_eod = 3,
};

// Code bits, left-aligned in a 32-bit buffer with `count` valid bits (the
// bits below them are zero), refilled a byte at a time from the input.
struct bit_reader {
    const std::uint8_t* p;
    const std::uint8_t* limit;
    std::uint32_t buf;
    int count;
    bool reverse;

    void fill() {
        if (count > 24) return;
        if (!reverse && limit - p >= 4) {
            // As many whole bytes as fit, from one big-endian word.
            std::uint32_t w;
            std::memcpy(&w, p + 1, 4);
            if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap32(w);
            const int n = (32 - count) >> 3;
            buf |= (w >> (32 - 8 * n)) << (32 - count - 8 * n);
            p += n;
            count += 8 * n;
            return;
        }
        while (count <= 24 && p < limit) {
            std::uint8_t b = *++p;
            if (reverse) b = byte_reverse_bits[b];
            buf |= static_cast<std::uint32_t>(b) << (24 - count);
            count += 8;
        }
    }
    bool input_left() const { return p < limit; }
    void consume(int n) {
        buf = n >= 32 ? 0 : buf << n;
        count -= n;
    }
};

// The bit reader of the row decoders: the same bits in a 64-bit buffer, so a
// refill brings up to 7 bytes and several codes are read between refills.
// Made from the state's reader at the start of a step and handed back at its
// end with the bytes past the state's 32 bits put back into the input.
struct row_reader {
    const std::uint8_t* p;
    const std::uint8_t* limit;
    std::uint64_t buf;
    int count;
    bool reverse;

    explicit row_reader(const bit_reader& rd)
        : p(rd.p), limit(rd.limit), buf(static_cast<std::uint64_t>(rd.buf) << 32), count(rd.count), reverse(rd.reverse) {}

    // Back to the 32-bit reader.  Every byte read since the start is still
    // in the input (bytes are read whole and the start held at most 32 bits),
    // so the bits past 32 are returned to it a byte at a time.
    void hand_back(bit_reader& rd) {
        while (count > 32) {
            --p;
            count -= 8;
        }
        const std::uint64_t kept = count == 0 ? 0 : buf & (~std::uint64_t{0} << (64 - count));
        rd.p = p;
        rd.buf = static_cast<std::uint32_t>(kept >> 32);
        rd.count = count;
    }

    void fill() {
        if (!reverse && limit - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p + 1, 8);
            if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
            const int n = (64 - count) >> 3;   // whole bytes that fit (count < 64 here)
            buf |= (w >> (64 - 8 * n)) << (64 - count - 8 * n);
            p += n;
            count += 8 * n;
            return;
        }
        while (count <= 56 && p < limit) {
            std::uint8_t b = *++p;
            if (reverse) b = byte_reverse_bits[b];
            buf |= static_cast<std::uint64_t>(b) << (56 - count);
            count += 8;
        }
    }
};

// Decodes one code of a table whose first level is indexed by `FirstBits`
// bits.  step_done with *pe set (and the code consumed); step_need_input
// when more bits are needed to tell; step_damaged for a bit pattern that is
// no code of the table.
template <int FirstBits>
inline int decode_code(row_reader& rd, const cf_decode_entry* table, cf_decode_entry* pe) {
    if (rd.count < max_code_length) rd.fill();
    const std::uint32_t peek = static_cast<std::uint32_t>(rd.buf >> 48);
    cf_decode_entry e = table[peek >> (16 - FirstBits)];
    if (e.kind == cf_entry_link) {
        const std::uint32_t rest = (peek >> (16 - FirstBits - e.length)) & ((1u << e.length) - 1);
        e = table[e.value + static_cast<int>(rest)];
    }
    if (e.kind == cf_entry_invalid) [[unlikely]] {
        // The missing bits were read as zeros; with fewer bits than the
        // longest code the pattern may still become a code.
        if (rd.count < max_code_length) return step_need_input;
        return step_damaged;
    }
    if (e.length > rd.count) [[unlikely]]
        return step_need_input;
    // A code is shorter than the buffer: no whole-buffer shift.
    rd.buf <<= e.length;
    rd.count -= e.length;
    *pe = e;
    return step_done;
}

// The white and black run tables, by colour.
struct run_tables {
    const cf_decode_entry* white = cf_white_decode().entries;
    const cf_decode_entry* black = cf_black_decode().entries;
};

// Reads one run of `color` (make-up codes, then a terminating code) into
// *prun.  The run so far is kept in `acc` (the state's run_acc, held in a
// local by the caller while a row is decoded); a run reaching past `room`
// pixels is damaged.
inline int decode_run(int& acc, row_reader& rd, const run_tables& tables, int color, int room, int* prun) {
    for (;;) {
        cf_decode_entry e;
        const int r = color ? decode_code<cf_black_first_bits>(rd, tables.black, &e)
                            : decode_code<cf_white_first_bits>(rd, tables.white, &e);
        if (r != step_done) return r;
        acc += e.value;
        if (acc > room) return step_damaged;
        if (e.kind == cf_entry_terminating) {
            *prun = acc;
            acc = 0;
            return step_done;
        }
    }
}

int decode_1d(stream_CFD_state* ss, bit_reader& rd_state) {
    const int columns = ss->params.Columns;
    std::uint8_t* const row = ss->row_buf;
    std::int32_t* const cur = ss->cur_changes;
    row_reader rd(rd_state);
    int a0 = ss->a0;
    int color = ss->color;
    int acc = ss->run_acc;
    int n = ss->cur_count;
    const run_tables tables;
    int result = step_done;
    while (a0 < columns) {
        int run;
        const int r = decode_run(acc, rd, tables, color, columns - a0, &run);
        if (r != step_done) {
            result = r;
            break;
        }
        if (color) fill_black(row, a0, a0 + run);
        a0 += run;
        color ^= 1;
        if (cur) note_change(cur, n, a0, columns);
    }
    rd.hand_back(rd_state);
    ss->a0 = a0;
    ss->color = color;
    ss->run_acc = acc;
    ss->cur_count = n;
    return result;
}

// The row position, the bit reader and the run in progress are kept in
// locals while decoding (the row writes would otherwise make the compiler
// reload them from memory after every fill) and stored back whenever the step
// returns.
int decode_2d(stream_CFD_state* ss, bit_reader& rd_state) {
    const int columns = ss->params.Columns;
    std::uint8_t* const row = ss->row_buf;
    const std::uint8_t* const ref = ss->prev_row;
    int a0 = ss->a0;
    int color = ss->color;
    int run_state = ss->run_state;
    int h_first = ss->h_first;
    // With the reference row's changes listed, b1 is found from j, the first
    // change right of a0 (a0 only grows within a row, and so does j).
    const std::int32_t* const changes = ss->ref_changes;
    int j = ss->ref_index;
    std::int32_t* const cur = ss->cur_changes;
    int n = ss->cur_count;
    row_reader rd(rd_state);
    int acc = ss->run_acc;
    const run_tables tables;
    const cf_decode_entry* const modes = cf_2d_decode().entries;
    int result = step_done;
    while (a0 < columns) {
        const int start = a0 < 0 ? 0 : a0;
        if (run_state != 0) {
            // Horizontal mode: two runs, of the current colour and its opposite.
            int run;
            if (run_state == 1) {
                const int r = decode_run(acc, rd, tables, color, columns - start, &run);
                if (r != step_done) {
                    result = r;
                    break;
                }
                h_first = run;
                run_state = 2;
            }
            const int r = decode_run(acc, rd, tables, color ^ 1, columns - start - h_first, &run);
            if (r != step_done) {
                result = r;
                break;
            }
            const int a1 = start + h_first;
            if (color)
                fill_black(row, start, a1);
            else
                fill_black(row, a1, a1 + run);
            a0 = a1 + run;
            if (cur) {
                note_change(cur, n, a1, columns);
                note_change(cur, n, a0, columns);
            }
            run_state = 0;
            h_first = -1;
            continue;
        }
        cf_decode_entry e;
        const int r = decode_code<cf_mode_first_bits>(rd, modes, &e);
        if (r != step_done) {
            result = r;
            break;
        }
        if (e.value == cf_mode_horizontal) {
            run_state = 1;
            continue;
        }
        // The first change right of a0 of the colour opposite to a0's
        // (black changes are at even entries), and the change after it.
        int b1, b2;
        if (changes) {
            while (changes[j] <= a0) ++j;
            const int k = j + ((j & 1) ^ color);
            b1 = changes[k];
            b2 = changes[k + 1];
        } else if (e.value == cf_mode_pass) {
            find_b1_b2(ref, a0, color, columns, &b1, &b2);
        } else {
            b1 = find_b1(ref, a0, color, columns);
            b2 = columns;   // unused
        }
        if (e.value == cf_mode_pass) {
            if (color) fill_black(row, start, b2);
            a0 = b2;
        } else {
            static constexpr int offset[9] = {0, 0, 0, 1, 2, 3, -1, -2, -3};
            const int a1 = b1 + offset[e.value];
            // a1 must lie right of a0 (at or after the first pixel at a row
            // start, where a0 is -1) and within the row.
            if (static_cast<unsigned>(a1 - a0 - 1) > static_cast<unsigned>(columns - a0 - 1)) {
                result = step_damaged;
                break;
            }
            if (color) fill_black(row, start, a1);
            a0 = a1;
            color ^= 1;
            // Right of every change noted so far: nothing to cancel.
            if (cur && a1 < columns) cur[n++] = a1;
        }
    }
    rd.hand_back(rd_state);
    ss->run_acc = acc;
    ss->a0 = a0;
    ss->color = color;
    ss->run_state = run_state;
    ss->h_first = h_first;
    ss->ref_index = j;
    ss->cur_count = n;
    return result;
}

// At a row start: reads the EOLs (with any fill before them) and tag bits.
// step_done when a row follows (row_is_2d set), step_eod at the end of the
// data, step_damaged when the EOLs do not fit the parameters.
int read_row_start(stream_CFD_state* ss, bit_reader& rd, bool last) {
    const stream_CF_params& prm = ss->params;
    const int end_eols = prm.K < 0 ? 2 : 6;
    for (;;) {
        rd.fill();
        if (ss->reading_tag) {
            if (rd.count < 1) return last ? step_eod : step_need_input;
            ss->row_is_2d = (rd.buf >> 31) == 0;
            rd.consume(1);
            ss->reading_tag = 0;
            continue;
        }
        if (ss->zeros >= 11) {
            // Inside an EOL: zeros are fill until its 1 bit.
            if (rd.count == 0) return last ? step_eod : step_need_input;
            const int lz = rd.buf ? __builtin_clz(rd.buf) : 32;
            if (lz >= rd.count) {
                rd.consume(rd.count);
                continue;
            }
            rd.consume(lz + 1);
            ss->zeros = 0;
            ++ss->eol_count;
            if (prm.K > 0) ss->reading_tag = 1;
            if (ss->eol_count >= end_eols) return step_eod;
            continue;
        }
        // Is an EOL next?  11 zero bits say so.  (Bits past `count` are zero,
        // so an empty tail reads as all zeros.)
        if (rd.count < 11) {
            if (rd.buf == 0) return last ? step_eod : step_need_input;
        } else if ((rd.buf >> 21) == 0) {
            rd.consume(11);
            ss->zeros = 11;
            continue;
        }
        break;
    }
    // Row data follows.
    if (ss->rows_left == 0) return step_eod;
    const int eols = ss->eol_count;
    ss->eol_count = 0;
    if (eols > 1 || (eols == 0 && prm.EndOfLine)) return step_damaged;
    if (prm.K < 0) {
        ss->row_is_2d = 1;
    } else if (prm.K == 0) {
        ss->row_is_2d = 0;
    } else if (eols == 0) {
        // No tag: the rows follow the K pattern.
        ss->row_is_2d = ss->k_left > 1;
    }
    if (prm.K > 0) {
        if (ss->row_is_2d)
            ss->k_left = ss->k_left > 1 ? ss->k_left - 1 : 1;
        else
            ss->k_left = prm.K;
    }
    return step_done;
}

// While resynchronising: looks for the next EOL (11 or more zeros, then a 1)
// and consumes it.
int skip_to_eol(stream_CFD_state* ss, bit_reader& rd) {
    for (;;) {
        rd.fill();
        if (rd.count == 0) return step_need_input;
        while (rd.count > 0) {
            const int lz = rd.buf ? __builtin_clz(rd.buf) : 32;
            if (lz >= rd.count) {
                ss->zeros = std::min(ss->zeros + rd.count, 11);
                rd.consume(rd.count);
                break;
            }
            ss->zeros = std::min(ss->zeros + lz, 11);
            rd.consume(lz + 1);
            if (ss->zeros >= 11) {
                ss->zeros = 0;
                return step_done;
            }
            ss->zeros = 0;
        }
    }
}

void start_row(stream_CFD_state* ss) {
    ss->row_pos = 0;
    ss->a0 = ss->row_is_2d ? -1 : 0;
    ss->color = 0;
    ss->run_acc = 0;
    ss->run_state = 0;
    ss->h_first = -1;
    ss->ref_index = 0;
    ss->cur_count = 0;
}

// After a row is delivered: the next row starts white; the row becomes the
// reference for two-dimensional rows.
void finish_row(stream_CFD_state* ss, bit_reader& rd) {
    ss->row_ready = 0;
    ss->copied = 0;
    ++ss->row_count;
    if (ss->rows_left > 0) --ss->rows_left;
    if (ss->params.K != 0) {
        std::swap(ss->row_buf, ss->prev_row);
        if (ss->ref_changes) {
            // The changes noted while decoding; a damaged row keeps only its
            // pixels decoded so far, so its changes are read from its bits.
            std::swap(ss->ref_changes, ss->cur_changes);
            if (ss->row_damaged)
                list_changes(ss->prev_row, ss->params.Columns, ss->ref_changes);
            else
                for (int i = 0; i < 4; ++i) ss->ref_changes[ss->cur_count + i] = ss->params.Columns;
        }
    }
    ss->row_damaged = 0;
    std::memset(ss->row_buf, 0, ss->raster + 8);
    if (ss->params.EncodedByteAlign && !ss->params.EndOfLine) rd.consume(rd.count & 7);
    ss->row_pos = -1;
}

}  // namespace

int s_CFD_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool last) {
    auto* ss = static_cast<stream_CFD_state*>(st);
    const stream_CF_params& prm = ss->params;
    bit_reader rd{pr->ptr, pr->limit, ss->bit_buffer, ss->bit_count, ss->FirstBitLowOrder != 0};
    int status = status_needs_input;
    for (;;) {
        if (ss->row_ready) {
            const std::uint32_t left = ss->raster - static_cast<std::uint32_t>(ss->copied);
            const std::uint32_t room = static_cast<std::uint32_t>(pw->limit - pw->ptr);
            const std::uint32_t n = std::min(left, room);
            const std::uint8_t flip = static_cast<std::uint8_t>(ss->white_byte);
            const std::uint8_t* src = ss->row_buf + ss->copied;
            std::uint8_t* dst = pw->ptr + 1;
            for (std::uint32_t i = 0; i < n; ++i) dst[i] = static_cast<std::uint8_t>(src[i] ^ flip);
            pw->ptr += n;
            ss->copied += static_cast<std::int32_t>(n);
            if (n < left) {
                status = status_output_full;
                break;
            }
            finish_row(ss, rd);
        }
        if (ss->finished || ss->rows_left == 0) {
            ss->finished = 1;
            status = status_eod;
            break;
        }
        int r;
        if (ss->skip_to_eol) {
            r = skip_to_eol(ss, rd);
            if (r == step_need_input) {
                if (last) {
                    ss->finished = 1;
                    status = status_eod;
                } else {
                    status = status_needs_input;
                }
                break;
            }
            // The EOL found starts the next row.  The count of damaged rows
            // runs over the whole data and is never cleared when a call ends
            // for lack of input: cleared there, the tolerance would depend on
            // how the input happens to be cut into buffers (with one-byte
            // buffers it would never be reached), so the same data would
            // decode or fail depending on the reader.
            ss->skip_to_eol = 0;
            ++ss->damaged_rows;
            ss->eol_count = 1;
            if (prm.K > 0) ss->reading_tag = 1;
            continue;
        }
        if (ss->row_pos < 0) {
            r = read_row_start(ss, rd, last);
            if (r == step_eod) {
                ss->finished = 1;
                status = status_eod;
                break;
            }
            if (r == step_need_input) {
                status = status_needs_input;
                break;
            }
            start_row(ss);
            if (r == step_done) r = ss->row_is_2d ? decode_2d(ss, rd) : decode_1d(ss, rd);
        } else {
            r = ss->row_is_2d ? decode_2d(ss, rd) : decode_1d(ss, rd);
        }
        if (r == step_need_input && last && !rd.input_left()) r = step_damaged;   // truncated
        if (r == step_need_input) {
            status = status_needs_input;
            break;
        }
        if (r == step_damaged) {
            // Recoverable only where an EOL starts every row.
            if (!(prm.EndOfLine && prm.K >= 0 && ss->damaged_rows < prm.DamagedRowsBeforeError)) {
                status = status_error;
                break;
            }
            ss->skip_to_eol = 1;
            ss->zeros = 0;
            ss->row_damaged = 1;
        }
        // The row (whole, or as far as it was decoded) is delivered next.
        ss->row_ready = 1;
    }
    pr->ptr = rd.p;
    ss->bit_buffer = rd.buf;
    ss->bit_count = rd.count;
    return status;
}

}  // namespace corvane
