// Run-length encoding and decoding filters.
#include "base/stream/filter_rle.h"

#include <algorithm>
#include <cstring>

namespace corvane {

const kq_struct_type_t st_RLE_state = kq_make_struct_type<stream_RLE_state>("RunLengthEncode state");
const kq_struct_type_t st_RLD_state = kq_make_struct_type<stream_RLD_state>("RunLengthDecode state");

const stream_template s_RLE_template = {
    &st_RLE_state,        // stype
    s_RLE_init,           // init
    s_RLE_process,        // process
    129,                  // min_in_size
    2,                    // min_out_size
    nullptr,              // release
    s_RLE_set_defaults,   // set_defaults
    s_RLE_init,           // reinit
};

const stream_template s_RLD_template = {
    &st_RLD_state,        // stype
    s_RLD_init,           // init
    s_RLD_process,        // process
    1,                    // min_in_size
    1,                    // min_out_size
    nullptr,              // release
    s_RLD_set_defaults,   // set_defaults
    nullptr,              // reinit
};

// ---- Encoding ------------------------------------------------------------

void s_RLE_set_defaults(stream_state* st) {
    auto* ss = static_cast<stream_RLE_state*>(st);
    ss->write_eod = 1;
    ss->record_length = 0;
}

int s_RLE_init(stream_state* st) {
    auto* ss = static_cast<stream_RLE_state*>(st);
    if (ss->record_length == 0) ss->record_length = ~std::uint64_t{0};
    ss->record_remaining = ss->record_length;
    ss->pending_count = 0;
    return 0;
}

// Counts the bytes consumed against the current record.
static inline void rle_consume(stream_RLE_state* ss, std::uint64_t n) {
    ss->record_remaining -= n;
    if (ss->record_remaining == 0) ss->record_remaining = ss->record_length;
}

int s_RLE_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool last) {
    auto* ss = static_cast<stream_RLE_state*>(st);
    const std::uint8_t* p = pr->ptr;
    const std::uint8_t* const rlimit = pr->limit;
    std::uint8_t* q = pw->ptr;
    std::uint8_t* const wlimit = pw->limit;
    int status = 0;

    // A literal whose bytes did not all fit last time.
    if (ss->pending_count > 0) {
        std::uint64_t n = std::min<std::uint64_t>(ss->pending_count, rlimit - p);
        n = std::min<std::uint64_t>(n, wlimit - q);
        n = std::min(n, ss->record_remaining);
        std::memcpy(q + 1, p + 1, n);
        p += n;
        q += n;
        ss->pending_count -= static_cast<std::int32_t>(n);
        rle_consume(ss, n);
        if (ss->pending_count > 0) {
            status = (q == wlimit) ? 1 : 0;
            goto out;
        }
    }

    while (p < rlimit) {
        const std::uint64_t avail = rlimit - p;
        const std::uint64_t chunk = std::min<std::uint64_t>({avail, 128, ss->record_remaining});
        // The chunk ends where more input could extend it, unless this is the
        // last input or the record ends there: such a chunk is held back.
        const bool open_end = chunk == avail && chunk < 128 && !last && chunk != ss->record_remaining;
        const std::uint8_t* s = p + 1;

        if (chunk >= 3 && s[0] == s[1] && s[1] == s[2]) {
            std::uint64_t n = 3;
            while (n < chunk && s[n] == s[0]) ++n;
            if (n == chunk && open_end) break;
            if (wlimit - q < 2) {
                status = 1;
                break;
            }
            *++q = static_cast<std::uint8_t>(257 - n);
            *++q = s[0];
            p += n;
            rle_consume(ss, n);
            continue;
        }
        if (chunk < 3) {
            if (open_end) break;
            if (chunk == 2 && s[0] == s[1]) {
                if (wlimit - q < 2) {
                    status = 1;
                    break;
                }
                *++q = 255;
                *++q = s[0];
                p += 2;
                rle_consume(ss, 2);
                continue;
            }
        }
        // A literal up to the first place where three equal bytes begin.
        std::uint64_t n = 1;
        while (n < chunk && !(n + 2 < chunk && s[n] == s[n + 1] && s[n + 1] == s[n + 2])) ++n;
        if (n == chunk && open_end) break;
        if (q == wlimit) {
            status = 1;
            break;
        }
        *++q = static_cast<std::uint8_t>(n - 1);
        const std::uint64_t fit = std::min<std::uint64_t>(n, wlimit - q);
        std::memcpy(q + 1, s, fit);
        q += fit;
        p += fit;
        rle_consume(ss, fit);
        if (fit < n) {
            ss->pending_count = static_cast<std::int32_t>(n - fit);
            status = 1;
            break;
        }
    }

    if (status == 0 && p == rlimit && last && ss->write_eod) {
        if (q == wlimit)
            status = 1;
        else
            *++q = 128;
    }
out:
    pr->ptr = p;
    pw->ptr = q;
    return status;
}

// ---- Decoding -------------------------------------------------------------

void s_RLD_set_defaults(stream_state* st) {
    static_cast<stream_RLD_state*>(st)->stop_at_eod = 1;
}

int s_RLD_init(stream_state* st) {
    auto* ss = static_cast<stream_RLD_state*>(st);
    ss->pending_count = 0;
    ss->pending_byte = -1;
    return 0;
}

int s_RLD_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool) {
    auto* ss = static_cast<stream_RLD_state*>(st);
    const std::uint8_t* p = pr->ptr;
    const std::uint8_t* const rlimit = pr->limit;
    std::uint8_t* q = pw->ptr;
    std::uint8_t* const wlimit = pw->limit;
    int status = 0;

    for (;;) {
        if (ss->pending_count > 0) {
            if (ss->pending_byte == -2) {           // the repeat's data byte
                if (p == rlimit) break;
                ss->pending_byte = *++p;
            }
            std::int32_t n;
            if (ss->pending_byte >= 0) {
                n = static_cast<std::int32_t>(std::min<std::ptrdiff_t>(ss->pending_count, wlimit - q));
                std::memset(q + 1, ss->pending_byte, n);
            } else {
                n = static_cast<std::int32_t>(
                    std::min<std::ptrdiff_t>({ss->pending_count, wlimit - q, rlimit - p}));
                std::memcpy(q + 1, p + 1, n);
                p += n;
            }
            q += n;
            ss->pending_count -= n;
            if (ss->pending_count > 0) {
                status = (q == wlimit) ? 1 : 0;
                break;
            }
        }
        // Runs whose code and bytes are all here and whose output fits go
        // straight through; the rest take the general path below.
        for (;;) {
            if (p == rlimit) break;
            const int k = p[1];
            if (k < 128) {
                const std::ptrdiff_t n = k + 1;
                if (rlimit - p - 1 < n || wlimit - q < n) break;
                std::memcpy(q + 1, p + 2, static_cast<std::size_t>(n));
                p += n + 1;
                q += n;
            } else if (k > 128) {
                const std::ptrdiff_t n = 257 - k;
                if (rlimit - p < 2 || wlimit - q < n) break;
                std::memset(q + 1, p[2], static_cast<std::size_t>(n));
                p += 2;
                q += n;
            } else {
                break;
            }
        }
        if (p == rlimit) break;
        // With the output full only an end code is read ahead: the next
        // run's code waits for room, so the input taken does not depend on
        // where the caller's output ends (a reader that stops after its
        // last row leaves what follows unread however its input arrives).
        if (q == wlimit && !(ss->stop_at_eod && p[1] == 128)) {
            status = 1;
            break;
        }
        const int c = *++p;
        if (c < 128) {
            ss->pending_count = c + 1;
            ss->pending_byte = -1;
        } else if (c == 128) {
            if (ss->stop_at_eod) {
                status = status_eod;
                break;
            }
        } else {
            ss->pending_count = 257 - c;
            ss->pending_byte = -2;
        }
    }
    pr->ptr = p;
    pw->ptr = q;
    return status;
}

}  // namespace corvane
