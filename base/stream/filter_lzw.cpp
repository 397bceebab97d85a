// LZW compression and decompression.
#include "base/stream/filter_lzw.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>

#include "base/core/errors.h"

namespace corvane {

const kq_struct_type_t st_LZW_state = kq_make_struct_type<stream_LZW_state>("LZWDecode state");
const kq_struct_type_t st_lzwe_table = kq_make_struct_type<lzw_encode_table>("lzw_encode_table");
const kq_struct_type_t st_lzw_decode = kq_make_struct_type<lzw_decode>("lzw_decode");

const stream_template s_LZWE_template = {
    &st_LZW_state,        // stype
    s_LZWE_init,          // init
    s_LZWE_process,       // process
    1,                    // min_in_size
    4,                    // min_out_size
    s_LZW_release,        // release
    s_LZW_set_defaults,   // set_defaults
    nullptr,              // reinit
};
const stream_template s_LZWD_template = {
    &st_LZW_state,        // stype
    s_LZWD_init,          // init
    s_LZWD_process,       // process
    3,                    // min_in_size
    1,                    // min_out_size
    s_LZW_release,        // release
    s_LZW_set_defaults,   // set_defaults
    s_LZWD_reset,         // reinit
};

namespace {

constexpr int code_clear = 256;
constexpr int code_eod = 257;
constexpr int code_first_free = 258;
constexpr std::uint16_t hash_empty = 257;

}  // namespace

void s_LZW_set_defaults(stream_state* st) {
    auto* ss = static_cast<stream_LZW_state*>(st);
    ss->initial_code_length = 8;
    ss->low_bit_first = 0;
    ss->block_data = 0;
    ss->early_change = 1;
    ss->codes = nullptr;
}

void s_LZW_release(stream_state* st) {
    auto* ss = static_cast<stream_LZW_state*>(st);
    if (ss->codes) {
        kq_free_object(ss->memory, ss->codes, "LZW(close)");
        ss->codes = nullptr;
    }
}

// ---- Encoding ------------------------------------------------------------------

static inline int lzw_hash(int code, int byte) { return (byte * 19 + code * 59) % lzw_hash_size; }

static void lzw_reset_encode(stream_LZW_state* ss) {
    auto* table = static_cast<lzw_encode_table*>(ss->codes);
    ss->next_code = code_first_free;
    ss->code_bits = 9;
    ss->last_code = code_eod;   // no string yet
    std::fill(std::begin(table->hashed), std::end(table->hashed), hash_empty);
    for (int j = 0; j < 256; ++j) {
        table->encode[j] = {static_cast<std::uint8_t>(j), code_eod};
        int slot = lzw_hash(code_eod, j);
        while (table->hashed[slot] != hash_empty) slot = (slot + 1) % lzw_hash_size;
        table->hashed[slot] = static_cast<std::uint16_t>(j);
    }
    // No lookup of a string may match the end-of-data entry.
    table->encode[code_eod].prefix_code = code_clear;
}

static inline int lzw_limit(const stream_LZW_state* ss) {
    return std::min((1 << ss->code_bits) - ss->early_change, lzw_encode_max);
}

// Appends a code most significant bit first; `bit_count` is the number of
// free bits in the byte being built in `bit_buffer`.
static inline std::uint8_t* lzw_put_code(stream_LZW_state* ss, std::uint8_t* q, int code) {
    int bits = ss->code_bits;
    std::uint32_t buffer = ss->bit_buffer;
    int free_bits = ss->bit_count;
    while (bits >= free_bits) {
        bits -= free_bits;
        *++q = static_cast<std::uint8_t>(buffer | ((code >> bits) & ((1u << free_bits) - 1)));
        buffer = 0;
        free_bits = 8;
    }
    if (bits > 0) {
        free_bits -= bits;
        buffer |= (code & ((1u << bits) - 1)) << free_bits;
    }
    ss->bit_buffer = buffer;
    ss->bit_count = free_bits;
    return q;
}

int s_LZWE_init(stream_state* st) {
    auto* ss = static_cast<stream_LZW_state*>(st);
    if (ss->early_change != 0 && ss->early_change != 1) return kq_error_rangecheck;
    ss->codes = kq_alloc_struct(ss->memory, &st_lzwe_table, "LZWEncode(init)");
    if (!ss->codes) return status_error;
    ss->bit_buffer = 0;
    ss->bit_count = 8;
    ss->clear_pending = 1;
    lzw_reset_encode(ss);
    return 0;
}

int s_LZWE_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool last) {
    auto* ss = static_cast<stream_LZW_state*>(st);
    auto* table = static_cast<lzw_encode_table*>(ss->codes);
    const std::uint8_t* p = pr->ptr;
    const std::uint8_t* const rlimit = pr->limit;
    std::uint8_t* q = pw->ptr;
    std::uint8_t* const wlimit = pw->limit;
    int status = 0;
    int limit = lzw_limit(ss);
    int last_code = ss->last_code;

    if (ss->clear_pending) {
        if (wlimit - q < 2) return 1;
        q = lzw_put_code(ss, q, code_clear);
        ss->clear_pending = 0;
    }
    while (p < rlimit) {
        const int byte = p[1];
        int slot = lzw_hash(last_code, byte);
        int code;
        while ((code = table->hashed[slot]) != hash_empty) {
            const lzw_encode_entry& e = table->encode[code];
            if (e.prefix_code == last_code && e.last_byte == byte) break;
            slot = slot + 1 == lzw_hash_size ? 0 : slot + 1;
        }
        if (code != hash_empty) {   // the string goes on
            last_code = code;
            ++p;
            continue;
        }
        // A code, and a Clear after it, take at most 24 bits on top of the
        // (at most 7) bits already held: 3 bytes.  Asking for more would
        // stall behind a target of the class's minimum output size (4).
        if (wlimit - q < 3) {
            status = 1;
            break;
        }
        q = lzw_put_code(ss, q, last_code);
        ++p;
        if (ss->next_code == limit) {
            if (limit == lzw_encode_max) {
                // Table full: start a new one with this byte.
                q = lzw_put_code(ss, q, code_clear);
                lzw_reset_encode(ss);
                limit = lzw_limit(ss);
                last_code = byte;
                continue;
            }
            ++ss->code_bits;
            limit = lzw_limit(ss);
        }
        table->encode[ss->next_code] = {static_cast<std::uint8_t>(byte), static_cast<std::uint16_t>(last_code)};
        table->hashed[slot] = static_cast<std::uint16_t>(ss->next_code);
        ++ss->next_code;
        last_code = byte;
    }
    if (status == 0 && last) {
        if (wlimit - q <= 3) {
            status = 1;
        } else {
            if (last_code != code_eod) {
                q = lzw_put_code(ss, q, last_code);
                // The reader adds an entry for this code too; follow its
                // code length so that the end code is read at the same width.
                if (ss->next_code == limit && limit != lzw_encode_max) ++ss->code_bits;
                last_code = code_eod;
            }
            q = lzw_put_code(ss, q, code_eod);
            if (ss->bit_count < 8) {
                *++q = static_cast<std::uint8_t>(ss->bit_buffer);
                ss->bit_buffer = 0;
                ss->bit_count = 8;
            }
        }
    }
    ss->last_code = last_code;
    pr->ptr = p;
    pw->ptr = q;
    return status;
}

// ---- Decoding -----------------------------------------------------------------

int s_LZWD_reset(stream_state* st) {
    auto* ss = static_cast<stream_LZW_state*>(st);
    auto* table = static_cast<lzw_decode*>(ss->codes);
    const int c = 1 << ss->initial_code_length;
    ss->next_code = c + 2;
    ss->code_bits = ss->initial_code_length + 1;
    ss->bit_buffer = 0;
    ss->bit_count = 0;
    ss->block_left = 0;
    ss->last_code = -1;
    ss->last_len = 0;
    ss->pending_code = -1;
    ss->pending_len = 0;
    ss->pending_left = 0;
    const auto none = static_cast<std::uint16_t>(c + 1);
    for (int i = 0; i < c; ++i) {
        const auto b = static_cast<std::uint8_t>(i);
        table[i] = {b, b, 1, none, none, none, none, b};
    }
    table[c] = {0, 0, 0, none, none, none, none, 0};
    table[c + 1] = table[c];
    return 0;
}

int s_LZWD_init(stream_state* st) {
    auto* ss = static_cast<stream_LZW_state*>(st);
    // Literal codes of 2 to 8 bits; the early change is one code or none.
    if (ss->initial_code_length < 2 || ss->initial_code_length > 8 ||
        (ss->early_change != 0 && ss->early_change != 1))
        return kq_error_rangecheck;
    ss->codes = kq_alloc_struct_array(ss->memory, lzw_decode_entries, &st_lzw_decode, "LZWDecode(init)");
    if (!ss->codes) return status_error;
    ss->look_ahead = 1;
    return s_LZWD_reset(st);
}

// Writes the whole string of `code` (len bytes) after q, from its end: 4
// bytes a step while more than 4 are left, then the last 1 to 4.
static inline void lzw_write_whole(const lzw_decode* table, int code, std::uint32_t len, std::uint8_t* q) {
    std::uint8_t* end = q + 1 + len;
    while (len > 4) {
        const std::uint32_t t = table[code].tail;
        end[-4] = static_cast<std::uint8_t>(t >> 24);
        end[-3] = static_cast<std::uint8_t>(t >> 16);
        end[-2] = static_cast<std::uint8_t>(t >> 8);
        end[-1] = static_cast<std::uint8_t>(t);
        end -= 4;
        len -= 4;
        code = table[code].up4_code;
    }
    std::uint32_t t = table[code].tail;
    for (std::uint32_t k = 1; k <= len; ++k, t >>= 8) end[-static_cast<std::ptrdiff_t>(k)] = static_cast<std::uint8_t>(t);
}

// Writes the bytes [len - left, len - left + n) of the string of `code`
// after q: the string is stored backwards along its prefix chain, so the
// tail beyond what is written is skipped first.
static inline void lzw_write_string(const lzw_decode* table, int code, std::uint32_t left, std::uint32_t n,
                                    std::uint8_t* q) {
    for (std::uint32_t i = n; i < left; ++i) code = table[code].prefix_code;
    for (std::uint32_t i = n; i > 0; --i) {
        q[i] = table[code].last_byte;
        code = table[code].prefix_code;
    }
}

namespace {

// The decoding loop, made once for each way codes are packed.
template <bool BlockData, bool LowBitFirst>
int lzw_decode_codes(stream_LZW_state* ss, stream_cursor_read* pr, stream_cursor_write* pw) {
    auto* table = static_cast<lzw_decode*>(ss->codes);
    const std::uint8_t* p = pr->ptr;
    const std::uint8_t* const rlimit = pr->limit;
    std::uint8_t* q = pw->ptr;
    std::uint8_t* const wlimit = pw->limit;
    const int code_clear_d = 1 << ss->initial_code_length;
    const int code_eod_d = code_clear_d + 1;
    constexpr bool block_data = BlockData;
    constexpr bool low_bit_first = LowBitFirst;
    const int early_change = ss->early_change;
    int status = 0;

    // The state the loop changes lives in locals (the output bytes written
    // through q could otherwise alias it) and goes back at the end.
    // Codes packed most significant bit first in plain data take up to 7
    // bytes at once into a 64-bit buffer; bits above `bit_count` are then
    // left over from earlier codes and masked off when a code is read.
    constexpr bool wide_refill = !block_data && !low_bit_first;
    std::uint64_t bit_buffer = ss->bit_buffer;
    int bit_count = ss->bit_count;
    const std::uint8_t* const p_start = p;
    int code_bits = ss->code_bits;
    int next_code = ss->next_code;
    int last_code = ss->last_code;
    std::uint32_t last_len = ss->last_len;
    int block_left = ss->block_left;

    // A string that did not fit last time.
    if (ss->pending_code >= 0) {
        const std::uint32_t n = std::min<std::uint32_t>(ss->pending_left, wlimit - q);
        lzw_write_string(table, ss->pending_code, ss->pending_left, n, q);
        q += n;
        ss->pending_left -= n;
        if (ss->pending_left > 0) {
            status = 1;
            goto out;
        }
        ss->pending_code = -1;
    }

    for (;;) {
        // Gather the bits of the next code.
        if constexpr (wide_refill) {
            if (bit_count < code_bits && rlimit - p >= 8) {
                std::uint64_t next;
                std::memcpy(&next, p + 1, 8);
                if constexpr (std::endian::native == std::endian::little) next = __builtin_bswap64(next);
                const int n = (63 - bit_count) >> 3;
                bit_buffer = (bit_buffer << (8 * n)) | (next >> (64 - 8 * n));
                p += n;
                bit_count += 8 * n;
            }
        }
        while (bit_count < code_bits) {
            if constexpr (block_data) {
                if (block_left == 0) {
                    if (p == rlimit) goto out;
                    block_left = *++p;
                    if (block_left == 0) {
                        status = status_eod;
                        goto out;
                    }
                    continue;
                }
                --block_left;
            }
            if (p == rlimit) {
                if constexpr (block_data) ++block_left;
                goto input_end;
            }
            const std::uint64_t byte = *++p;
            if constexpr (low_bit_first)
                bit_buffer |= byte << bit_count;
            else
                bit_buffer = (bit_buffer << 8) | byte;
            bit_count += 8;
        }
        const std::uint32_t mask = (1u << code_bits) - 1;
        int code;
        bit_count -= code_bits;
        if constexpr (low_bit_first) {
            code = static_cast<int>(bit_buffer & mask);
            bit_buffer >>= code_bits;
        } else if constexpr (wide_refill) {
            code = static_cast<int>((bit_buffer >> bit_count) & mask);
        } else {
            code = static_cast<int>((bit_buffer >> bit_count) & mask);
            bit_buffer &= (1u << bit_count) - 1;
        }

        if (code == code_clear_d) {
            next_code = code_eod_d + 1;
            code_bits = ss->initial_code_length + 1;
            last_code = -1;
            continue;
        }
        if (code == code_eod_d) {
            status = status_eod;
            goto out;
        }
        if (code > next_code) {
            status = status_error;
            goto out;
        }
        std::uint32_t len;
        if (last_code < 0) {
            // The first code after a reset must be a literal: there is no
            // previous string to extend.
            if (code > code_eod_d) {
                status = status_error;
                goto out;
            }
            len = 1;
        } else {
            const bool extends_self = code == next_code;
            if (next_code < 4096) {
                // The new entry: the previous string plus the first byte of this one.
                const std::uint8_t first = table[extends_self ? last_code : code].first_byte;
                const lzw_decode& l = table[last_code];
                lzw_decode& e = table[next_code];
                e.last_byte = first;
                e.first_byte = l.first_byte;
                e.length = static_cast<std::uint16_t>(last_len + 1);
                e.prefix_code = static_cast<std::uint16_t>(last_code);
                e.up2_code = l.prefix_code;
                e.up3_code = l.up2_code;
                e.up4_code = l.up3_code;
                e.tail = (l.tail << 8) | first;
                ++next_code;
                if (next_code == (1 << code_bits) - early_change && next_code <= 4094) ++code_bits;
            } else if (extends_self) {
                status = status_error;   // cannot happen with 12-bit codes; refuse all the same
                goto out;
            }
            len = extends_self ? last_len + 1 : table[code].length;
        }
        last_code = code;
        last_len = len;

        const auto room = static_cast<std::uint32_t>(wlimit - q);
        if (len <= 4 && room >= 4) {
            // Short strings (most of them) with one 4-byte store of the
            // string's last bytes; what lands past the string is free room
            // that the next string overwrites.
            const std::uint32_t t = table[code].tail << (8 * (4 - len));
            q[1] = static_cast<std::uint8_t>(t >> 24);
            q[2] = static_cast<std::uint8_t>(t >> 16);
            q[3] = static_cast<std::uint8_t>(t >> 8);
            q[4] = static_cast<std::uint8_t>(t);
            q += len;
            continue;
        }
        if (len == 1 && room) {
            *++q = table[code].last_byte;
            continue;
        }
        if (len <= room) {
            lzw_write_whole(table, code, len, q);
            q += len;
            continue;
        }
        const std::uint32_t n = room;
        lzw_write_string(table, code, len, n, q);
        q += n;
        {
            ss->pending_code = code;
            ss->pending_len = static_cast<std::int32_t>(len);
            ss->pending_left = static_cast<std::int32_t>(len - n);
            status = 1;
            goto out;
        }
    }
out:
    if constexpr (wide_refill) {
        // After a code, whole bytes taken ahead go back to the input, so
        // that the input position and the bits held are what a reader
        // taking one byte at a time would have (fewer than 8 bits).
        while (bit_count >= 8 && p > p_start) {
            --p;
            bit_buffer >>= 8;
            bit_count -= 8;
        }
    }
input_end:
    // At the end of the input every byte is held (fewer bits than a code).
    if constexpr (wide_refill) bit_buffer &= (std::uint64_t{1} << bit_count) - 1;
    ss->bit_buffer = static_cast<std::uint32_t>(bit_buffer);
    ss->bit_count = bit_count;
    ss->code_bits = code_bits;
    ss->next_code = next_code;
    ss->last_code = last_code;
    ss->last_len = last_len;
    ss->block_left = block_left;
    pr->ptr = p;
    pw->ptr = q;
    return status;
}

}  // namespace

int s_LZWD_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool) {
    auto* ss = static_cast<stream_LZW_state*>(st);
    if (ss->block_data)
        return ss->low_bit_first ? lzw_decode_codes<true, true>(ss, pr, pw)
                                 : lzw_decode_codes<true, false>(ss, pr, pw);
    return ss->low_bit_first ? lzw_decode_codes<false, true>(ss, pr, pw)
                             : lzw_decode_codes<false, false>(ss, pr, pw);
}

}  // namespace corvane
