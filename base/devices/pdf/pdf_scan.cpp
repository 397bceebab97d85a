// The token scanner of pdfmark operands: PostScript-like tokens (literal
// and hex strings, names, brackets, "<<" and ">>", regular runs) and the
// escaped names in which COS values keep names with arbitrary bytes (two
// NULs, "/", the name, a NUL).  Nothing is allocated; every read stays
// inside [position, end).
#include <cstring>

#include "base/core/errors.h"
#include "base/devices/pdf/pdf_named.h"
#include "base/stream/filter_pstring.h"

namespace corvane {

namespace {

bool scan_is_white(std::uint8_t c) {
    return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

bool scan_is_regular(std::uint8_t c) {
    if (scan_is_white(c)) return false;
    if (c >= 128 && c <= 159) return false;
    switch (c) {
    case '(': case ')': case '<': case '>': case '[': case ']':
    case '{': case '}': case '/': case '%': case 4:
        return false;
    default:
        return true;
    }
}

// The end of a literal string whose "(" is at p: past its balanced ")", or
// the end of the text when it has none (*pclosed tells which).  The string
// decoder finds it, so escapes count exactly as they do when the string is
// read.
const std::uint8_t* literal_string_end(const std::uint8_t* p, const std::uint8_t* end,
                                       bool* pclosed) {
    stream_PSSD_state st{};
    s_PSSD_init(&st);
    std::uint8_t buf[65];
    stream_cursor_read r{p, end - 1};   // p: the "(", already consumed
    for (;;) {
        stream_cursor_write w{buf, buf + 64};
        const int status = s_PSSD_process(&st, &r, &w, true);
        if (status == 1) continue;           // output full: go on from here
        *pclosed = status == status_eod;
        return *pclosed ? r.ptr + 1 : end;
    }
}

}  // namespace

int pdf_scan_token(const std::uint8_t** pscan, const std::uint8_t* end,
                   const std::uint8_t** ptoken) {
    const std::uint8_t* p = *pscan;
    for (;;) {
        if (p == end) {
            *pscan = *ptoken = end;
            return 0;
        }
        if (*p == 0 && end - p >= 3 && p[1] == 0 && p[2] == '/') {
            // An escaped name: the NULs are white space, the name runs to
            // the next NUL.
            const void* nul = std::memchr(p + 3, 0, static_cast<std::size_t>(end - (p + 3)));
            if (!nul) {
                *pscan = p + 2;
                return_error(kq_error_rangecheck);
            }
            *ptoken = p + 2;
            *pscan = static_cast<const std::uint8_t*>(nul);
            return 1;
        }
        if (!scan_is_white(*p)) break;
        ++p;
    }
    const std::uint8_t* q = p + 1;
    switch (*p) {
    case '(': {
        bool closed;
        q = literal_string_end(p, end, &closed);
        break;
    }
    case '/':
        while (q < end && scan_is_regular(*q)) ++q;
        break;
    case '<':
        if (q == end) goto bad;
        if (*q == '<') {
            ++q;
        } else {
            const void* close = std::memchr(q, '>', static_cast<std::size_t>(end - q));
            if (!close) goto bad;
            q = static_cast<const std::uint8_t*>(close) + 1;
        }
        break;
    case '>':
        if (q == end || *q != '>') goto bad;
        ++q;
        break;
    case '[': case ']': case '{': case '}':
        break;
    default:
        if (!scan_is_regular(*p)) goto bad;
        while (q < end && scan_is_regular(*q)) ++q;
        break;
    }
    *ptoken = p;
    *pscan = q;
    return 1;
bad:
    *pscan = p;
    return_error(kq_error_rangecheck);
}

int pdf_scan_token_composite(const std::uint8_t** pscan, const std::uint8_t* end,
                             const std::uint8_t** ptoken) {
    int level = 0;
    const std::uint8_t* p = *pscan;
    const std::uint8_t* first = nullptr;
    do {
        const std::uint8_t* tok;
        const int code = pdf_scan_token(&p, end, &tok);
        if (code <= 0) {
            *pscan = p;
            if (code == 0 && level > 0) return_error(kq_error_rangecheck);
            if (code == 0) *ptoken = end;
            return code;
        }
        if (!first) first = tok;
        const std::size_t n = static_cast<std::size_t>(p - tok);
        if ((tok[0] == '<' && n == 2 && tok[1] == '<') || tok[0] == '[' || tok[0] == '{') {
            ++level;
        } else if ((tok[0] == '>' && n == 2) || tok[0] == ']' || tok[0] == '}') {
            if (level == 0) {
                *pscan = p;
                return_error(kq_error_rangecheck);
            }
            --level;
        }
    } while (level > 0);
    *pscan = p;
    *ptoken = first;
    return 1;
}

int pdf_objname_is_valid(const std::uint8_t* data, std::uint32_t size) {
    if (size < 2 || data[0] != '{') return 0;
    const void* close = std::memchr(data, '}', size);
    return close == data + size - 1 ? 1 : 0;
}

int pdf_is_one_literal_string(const std::uint8_t* data, std::uint32_t size) {
    const std::uint8_t* p = data;
    const std::uint8_t* const end = data + size;
    const std::uint8_t* tok;
    if (pdf_scan_token(&p, end, &tok) != 1 || tok[0] != '(') return 0;
    bool closed;
    if (literal_string_end(tok, end, &closed) != p || !closed) return 0;
    return pdf_scan_token(&p, end, &tok) == 0 ? 1 : 0;
}

}  // namespace corvane
