// PostScript string literal encoding and decoding; byte translation.
#include "base/stream/filter_pstring.h"

#include <algorithm>

namespace corvane {

// Converts bytes to and from the body of a PostScript string literal, and maps bytes through a
// table. The templates hand the process functions to the stream machinery, which calls them with
// read and write cursors. Each function consumes what it can, writes the cursors back and returns
// 0 when it wants input or 1 when output is full. The encoder writes the closing parenthesis but
// no opening one, and the decoder likewise starts inside the literal and ends at the unmatched
// closing one. Decoder state lasts between calls, so its init must run first.
const kq_struct_type_t st_PSSD_state = kq_make_struct_type<stream_PSSD_state>("PSStringDecode state");
const kq_struct_type_t st_BT_state = kq_make_struct_type<stream_BT_state>("ByteTranslateEncode/Decode state");

// The minimum output of 4 is the longest unit written, a backslash with three octal digits. The
// encoder keeps nothing between calls, so the plain stream state is enough.
const stream_template s_PSSE_template = {
    &st_stream_state,   // stype
    nullptr,            // init
    s_PSSE_process,     // process
    1,                  // min_in_size
    4,                  // min_out_size
    nullptr,            // release
    nullptr,            // set_defaults
    nullptr,            // reinit
};
// The minimum input of 4 lets a whole octal escape be seen at once.
const stream_template s_PSSD_template = {
    &st_PSSD_state,     // stype
    s_PSSD_init,        // init
    s_PSSD_process,     // process
    4,                  // min_in_size
    1,                  // min_out_size
    nullptr,            // release
    nullptr,            // set_defaults
    nullptr,            // reinit
};
// Encoding and decoding share one process function; the direction lies only in the map stored in
// the state.
const stream_template s_BTE_template = {
    &st_BT_state,       // stype
    nullptr,            // init
    s_BT_process,       // process
    1,                  // min_in_size
    1,                  // min_out_size
    nullptr,            // release
    nullptr,            // set_defaults
    nullptr,            // reinit
};
const stream_template s_BTD_template = {
    &st_BT_state,       // stype
    nullptr,            // init
    s_BT_process,       // process
    1,                  // min_in_size
    1,                  // min_out_size
    nullptr,            // release
    nullptr,            // set_defaults
    nullptr,            // reinit
};

// ---- Encoding -------------------------------------------------------------------

int s_PSSE_process(stream_state*, stream_cursor_read* pr, stream_cursor_write* pw, bool last) {
    // The cursor points at the byte before the next one, so p[1] is the next input and *++q the
    // next output.
    const std::uint8_t* p = pr->ptr;
    const std::uint8_t* const rlimit = pr->limit;
    std::uint8_t* q = pw->ptr;
    std::uint8_t* const wlimit = pw->limit;
    int status = 0;

    while (p < rlimit) {
        const std::uint8_t c = p[1];
        int letter = 0;   // the letter of a one-letter escape
        switch (c) {
        case '(': case ')': case '\\': letter = c; break;
        case '\n': letter = 'n'; break;
        case '\r': letter = 'r'; break;
        case '\t': letter = 't'; break;
        case '\b': letter = 'b'; break;
        case '\f': letter = 'f'; break;
        default: break;
        }
        if (letter) {
            // Room for the whole escape is checked first. When it is short, the loop ends with c
            // unconsumed, and the next call starts the escape afresh.
            if (wlimit - q < 2) { status = 1; break; }
            *++q = '\\';
            *++q = static_cast<std::uint8_t>(letter);
        } else if (c < 32 || c >= 127) {
            // Three digits are written every time, so a digit that follows in the text cannot join
            // the escape. Byte 233 becomes \351: 233 >> 6 is 3, the middle bits give 5 and the low
            // bits 1.
            if (wlimit - q < 4) { status = 1; break; }
            *++q = '\\';
            *++q = static_cast<std::uint8_t>('0' + (c >> 6));
            *++q = static_cast<std::uint8_t>('0' + ((c >> 3) & 7));
            *++q = static_cast<std::uint8_t>('0' + (c & 7));
        } else {
            if (q == wlimit) { status = 1; break; }
            *++q = c;
        }
        ++p;
    }
    // If the closing parenthesis does not fit, status 1 brings another call, which finds the input
    // used up and comes straight here.
    if (status == 0 && last) {
        if (q == wlimit)
            status = 1;
        else
            *++q = ')';
    }
    pr->ptr = p;
    pw->ptr = q;
    return status;
}

// ---- Decoding -------------------------------------------------------------------

int s_PSSD_init(stream_state* st) {
    auto* ss = static_cast<stream_PSSD_state*>(st);
    ss->literal_backslash = 0;
    ss->paren_depth = 0;
    return 0;
}

static inline bool is_octal(std::uint8_t c) { return c >= '0' && c <= '7'; }

int s_PSSD_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool last) {
    auto* ss = static_cast<stream_PSSD_state*>(st);
    const std::uint8_t* p = pr->ptr;
    const std::uint8_t* const rlimit = pr->limit;
    std::uint8_t* q = pw->ptr;
    std::uint8_t* const wlimit = pw->limit;
    int status = 0;

    while (p < rlimit) {
        const std::uint8_t c = p[1];
        if (c == '\\' && !ss->literal_backslash) {
            const std::ptrdiff_t avail = rlimit - p;
            // Jumping to cut leaves p on the backslash, so the whole escape is read again once
            // more input arrives.
            if (avail < 2) goto cut;
            const std::uint8_t d = p[2];
            // The mark for no byte is -1 because 0 is a real result, as from \000.
            int out = -1;   // the byte the escape stands for, or none
            std::ptrdiff_t used = 2;
            switch (d) {
            case 'n': out = '\n'; break;
            case 'r': out = '\r'; break;
            case 't': out = '\t'; break;
            case 'b': out = '\b'; break;
            case 'f': out = '\f'; break;
            case '\n': break;   // line continuation
            case '\r':
                // A CR at the end of the input may be half of a CR LF pair, which must be skipped
                // as one line end.
                if (avail < 3 && !last) goto cut;
                if (avail >= 3 && p[3] == '\n') used = 3;
                break;
            default:
                if (is_octal(d)) {
                    // Up to three digits; an escape cut by the input's end waits.
                    int value = d - '0';
                    // used counts the backslash and the digits, so 4 means three digits. For \1012
                    // the value goes 1, 8, 65, giving 'A', and the 2 stays as plain text.
                    while (used < 4) {
                        if (avail <= used) {
                            if (!last) goto cut;
                            break;
                        }
                        if (!is_octal(p[used + 1])) break;
                        value = value * 8 + (p[used + 1] - '0');
                        ++used;
                    }
                    // Values above one byte lose their high bit: \777 is 511 and becomes 255.
                    out = value & 0xff;
                } else {
                    // An escaped parenthesis or backslash stands for itself and leaves paren_depth
                    // alone; before any other character the backslash is simply dropped.
                    out = d;
                }
                break;
            }
            if (out >= 0) {
                if (q == wlimit) { status = 1; break; }
                *++q = static_cast<std::uint8_t>(out);
            }
            p += used;
            continue;
        }
        // The closing parenthesis is consumed but not output, and what follows it stays unread.
        if (c == ')' && ss->paren_depth == 0) {
            ++p;
            status = status_eod;
            break;
        }
        if (c == '\r') {
            // CR and CR LF both become LF.
            if (rlimit - p < 2 && !last) goto cut;
            if (q == wlimit) { status = 1; break; }
            *++q = '\n';
            p += (rlimit - p >= 2 && p[2] == '\n') ? 2 : 1;
            continue;
        }
        // Room is checked before the depth changes; otherwise a parenthesis retried after status 1
        // would be counted twice. With "a(b)c)" the depth goes 1, then 0, and the last parenthesis
        // ends the string.
        if (q == wlimit) { status = 1; break; }
        if (c == '(') ++ss->paren_depth;
        else if (c == ')') --ss->paren_depth;
        *++q = c;
        ++p;
    }
    goto done;
cut:
    // An escape or CR cut by the end of the input: wait for more, unless
    // no more will come.
    status = last ? status_error : 0;
done:
    pr->ptr = p;
    pw->ptr = q;
    return status;
}

// ---- Byte translation --------------------------------------------------------------

int s_BT_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool) {
    const auto* ss = static_cast<const stream_BT_state*>(st);
    // The smaller of input and output room bounds the run. The loop counts from 1 because both
    // pointers sit one byte before their data.
    const std::ptrdiff_t n = std::min(pr->limit - pr->ptr, pw->limit - pw->ptr);
    const std::uint8_t* p = pr->ptr;
    std::uint8_t* q = pw->ptr;
    for (std::ptrdiff_t i = 1; i <= n; ++i) q[i] = ss->map[p[i]];
    pr->ptr = p + n;
    pw->ptr = q + n;
    // Input left over means the output filled up first.
    return pr->ptr < pr->limit ? 1 : 0;
}

}  // namespace corvane
