// eexec encryption and decryption.
#include "base/stream/filter_eexec.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/font/type1_cipher.h"
#include "base/stream/filter_ascii.h"

namespace corvane {

// Runs bytes through the Type 1 cipher in either direction, as stream filters that are called
// again and again with a read and a write cursor. A cursor points at the last byte handled, so the
// next one is ptr[1] and limit - ptr is the count left. The running key lives in the state and
// carries over between calls, so the data must pass through it once and in order. The decoder
// needs its defaults, then init, then process, which settles between raw and hexadecimal before it
// deciphers.
const kq_struct_type_t st_exE_state = kq_make_struct_type<stream_exE_state>("eexecEncode state");
const kq_struct_type_t st_exD_state = kq_make_struct_type<stream_exD_state>("eexecDecode state");

const stream_template s_exE_template = {
    &st_exE_state,        // stype
    nullptr,              // init
    s_exE_process,        // process
    1,                    // min_in_size
    2,                    // min_out_size
    nullptr,              // release
    nullptr,              // set_defaults
    nullptr,              // reinit
};
const stream_template s_exD_template = {
    &st_exD_state,        // stype
    s_exD_init,           // init
    s_exD_process,        // process
    8,                    // min_in_size
    132,                  // min_out_size
    nullptr,              // release
    s_exD_set_defaults,   // set_defaults
    nullptr,              // reinit
};

int s_exE_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool) {
    auto* ss = static_cast<stream_exE_state*>(st);
    const std::ptrdiff_t in = pr->limit - pr->ptr;
    const std::ptrdiff_t n = std::min(in, pw->limit - pw->ptr);
    kq_type1_encrypt(pw->ptr + 1, pr->ptr + 1, static_cast<std::uint32_t>(n), &ss->key);
    pr->ptr += n;
    pw->ptr += n;
    // 1 means input is left over for want of output room, 0 that all of it was used: 10 bytes in
    // with room for 6 moves 6 and returns 1.
    return n < in ? 1 : 0;
}

void s_exD_set_defaults(stream_state* st) {
    auto* ss = static_cast<stream_exD_state*>(st);
    ss->key = crypt_eexec_seed;
    ss->kind = -1;
    ss->drop_count = 4;
    ss->segment_reader = nullptr;
    ss->keep_white = 0;
    ss->hex_remaining = std::numeric_limits<std::int64_t>::max();
    ss->after_white = 1;
}

int s_exD_init(stream_state* st) {
    auto* ss = static_cast<stream_exD_state*>(st);
    ss->pending_digit = -1;
    // drop_count has to be final before init, since process counts down only this copy; a negative
    // count drops nothing.
    ss->drop_left = std::max(ss->drop_count, 0);
    return 0;
}

static inline bool exd_white(std::uint8_t c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

int s_exD_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool last) {
    auto* ss = static_cast<stream_exD_state*>(st);
    std::uint8_t* const q0 = pw->ptr;
    int status;

    if (ss->kind < 0) {
        if (!ss->segment_reader && !ss->keep_white)
            while (pr->ptr < pr->limit && exd_white(pr->ptr[1])) ++pr->ptr;
        const std::ptrdiff_t avail = pr->limit - pr->ptr;
        // With fewer than 8 bytes and more to come, kind stays -1 and the next call looks again.
        if (avail < 8 && !last) return 0;
        if (avail == 0) return 0;
        // Looking consumes nothing: the bytes examined are ciphertext and are read again below.
        ss->kind = 0;
        for (std::ptrdiff_t i = 1; i <= std::min<std::ptrdiff_t>(avail, 8); ++i)
            if (kq_hex_ctype[pr->ptr[i]] == ctype_other) ss->kind = 1;
    }

    if (ss->kind == 1) {
        // Raw: the bytes to drop need no output room.
        while (ss->drop_left > 0 && pr->ptr < pr->limit) {
            std::uint8_t scratch[16];
            const auto n = static_cast<std::uint32_t>(
                std::min<std::ptrdiff_t>({ss->drop_left, pr->limit - pr->ptr, 16}));
            // Bytes to be dropped are still deciphered, because each one changes the key for those
            // after it.
            kq_type1_decrypt(scratch, pr->ptr + 1, n, &ss->key);
            pr->ptr += n;
            ss->drop_left -= static_cast<std::int32_t>(n);
        }
        const std::ptrdiff_t in = pr->limit - pr->ptr;
        const std::ptrdiff_t n = std::min(in, pw->limit - pw->ptr);
        kq_type1_decrypt(pw->ptr + 1, pr->ptr + 1, static_cast<std::uint32_t>(n), &ss->key);
        pr->ptr += n;
        pw->ptr += n;
        return n < in ? 1 : 0;
    }

    // Hexadecimal: at most hex_remaining characters, then raw data follows.
    const std::uint8_t* const p0 = pr->ptr;
    const std::uint8_t* const saved_limit = pr->limit;
    // The shortened limit keeps the hex reader out of the raw bytes that follow; the true limit is
    // put back right after.
    if (pr->limit - pr->ptr > ss->hex_remaining) pr->limit = pr->ptr + ss->hex_remaining;
    status = s_hex_process(pr, pw, &ss->pending_digit,
                           ss->after_white ? hex_break_on_whitespace : hex_break_always);
    pr->limit = saved_limit;
    // Each character consumed counts, white space included. At 0 the next call takes the raw
    // branch, with key and drop_left carried on.
    ss->hex_remaining -= pr->ptr - p0;
    if (ss->hex_remaining == 0) ss->kind = 1;
    if (status == 2) {
        ss->after_white = 1;
        status = 1;
    } else {
        ss->after_white = 0;
    }
    // Whole bytes made before a bad character are handed on first, so the error is held back for
    // this call.
    if (status == status_error && ss->pending_digit < 0 && pw->ptr > q0) status = 0;

    // Decipher what was read, in place, and drop the leading bytes.
    const auto made = static_cast<std::uint32_t>(pw->ptr - q0);
    kq_type1_decrypt(q0 + 1, q0 + 1, made, &ss->key);
    if (ss->drop_left > 0) {
        // The drop can span calls: with 4 to drop and 3 bytes made, all 3 go, nothing is output
        // and drop_left becomes 1.
        const auto drop = static_cast<std::uint32_t>(std::min<std::int64_t>(ss->drop_left, made));
        std::memmove(q0 + 1, q0 + 1 + drop, made - drop);
        pw->ptr -= drop;
        ss->drop_left -= static_cast<std::int32_t>(drop);
    }
    return status;
}

}  // namespace corvane
