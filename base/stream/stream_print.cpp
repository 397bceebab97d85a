// Formatted output to write streams.  Numbers are converted with
// std::to_chars, which formats exactly as printf does in the "C" locale, so
// the result never depends on the process's locale and no separator has to
// be patched afterwards.
#include "base/stream/stream_print.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace corvane {

const char* pprintf_scan(stream* s, const char* format) {
    const char* fp = format;
    for (; *fp != 0; ++fp) {
        if (*fp == '%') {
            if (fp[1] != '%') break;
            ++fp;   // "%%" writes one '%'
        }
        sputc(s, static_cast<std::uint8_t>(*fp));
    }
    return fp;
}

void pputs_short(stream* s, const char* text) {
    for (; *text != 0; ++text) sputc(s, static_cast<std::uint8_t>(*text));
}

// Steps over a specifier of `length` characters, never past the format's end.
static const char* skip_specifier(const char* fp, int length) {
    for (int i = 0; i < length && *fp != 0; ++i) ++fp;
    return fp;
}

static void put_chars(stream* s, const char* p, const char* end) {
    for (; p < end; ++p) sputc(s, static_cast<std::uint8_t>(*p));
}

// Writes the format up to its next specifier, then (unless the format ended
// there) the value `put` writes in place of that specifier of `length`
// characters, then the format up to the specifier after.
template <class Put>
static const char* print_one(stream* s, const char* format, int length, Put put) {
    const char* fp = pprintf_scan(s, format);
    if (*fp == 0) return fp;
    put();
    return pprintf_scan(s, skip_specifier(fp, length));
}

template <class Int>
static void put_integer(stream* s, Int v) {
    char str[25];
    const auto r = std::to_chars(str, str + sizeof(str), v);
    put_chars(s, str, r.ptr);
}

// ---- Strings ----------------------------------------------------------------

const char* pprints1(stream* s, const char* format, const char* str1) {
    return print_one(s, format, 2, [&] { pputs_short(s, str1); });
}
const char* pprints2(stream* s, const char* format, const char* str1, const char* str2) {
    return pprints1(s, pprints1(s, format, str1), str2);
}
const char* pprints3(stream* s, const char* format, const char* str1, const char* str2, const char* str3) {
    return pprints1(s, pprints2(s, format, str1, str2), str3);
}

// ---- Integers -------------------------------------------------------------------

const char* pprintd1(stream* s, const char* format, int v1) {
    return print_one(s, format, 2, [&] { put_integer(s, v1); });
}
const char* pprintd2(stream* s, const char* format, int v1, int v2) {
    return pprintd1(s, pprintd1(s, format, v1), v2);
}
const char* pprintd3(stream* s, const char* format, int v1, int v2, int v3) {
    return pprintd1(s, pprintd2(s, format, v1, v2), v3);
}
const char* pprintd4(stream* s, const char* format, int v1, int v2, int v3, int v4) {
    return pprintd1(s, pprintd3(s, format, v1, v2, v3), v4);
}

const char* pprintld1(stream* s, const char* format, long v1) {
    return print_one(s, format, 3, [&] { put_integer(s, v1); });
}
const char* pprintld2(stream* s, const char* format, long v1, long v2) {
    return pprintld1(s, pprintld1(s, format, v1), v2);
}
const char* pprintld3(stream* s, const char* format, long v1, long v2, long v3) {
    return pprintld1(s, pprintld2(s, format, v1, v2), v3);
}

// ---- Numbers ----------------------------------------------------------------------

int pprint_format_double(char* buf, double v) {
    char* const end = buf + pprint_double_max;
    // Whole numbers of up to six digits, the commonest, are written as
    // integers, as "%g" writes them ("-0" keeps its sign).
    if (std::fabs(v) < 1e6) {
        const auto i = static_cast<long>(v);
        if (static_cast<double>(i) == v && (i != 0 || !std::signbit(v)))
            return static_cast<int>(std::to_chars(buf, end, i).ptr - buf);
    }
    // "%g": six significant digits, trailing zeros dropped.
    auto r = std::to_chars(buf, end, v, std::chars_format::general, 6);
    if (std::memchr(buf, 'e', static_cast<std::size_t>(r.ptr - buf)) != nullptr) {
        // Readers of the output do not accept exponents: write it out in
        // full.  The widest case, the largest double with one decimal, needs
        // 312 characters, well inside the area.
        if (std::fabs(v) > 1)
            r = std::to_chars(buf, end, v, std::chars_format::fixed, 1);
        else
            r = std::to_chars(buf, end, v, std::chars_format::fixed, 8);
    }
    return static_cast<int>(r.ptr - buf);
}

const char* pprintg1(stream* s, const char* format, double v1) {
    return print_one(s, format, 2, [&] {
        char str[pprint_double_max];
        const int n = pprint_format_double(str, v1);
        put_chars(s, str, str + n);
    });
}
const char* pprintg2(stream* s, const char* format, double v1, double v2) {
    return pprintg1(s, pprintg1(s, format, v1), v2);
}
const char* pprintg3(stream* s, const char* format, double v1, double v2, double v3) {
    return pprintg1(s, pprintg2(s, format, v1, v2), v3);
}
const char* pprintg4(stream* s, const char* format, double v1, double v2, double v3, double v4) {
    return pprintg1(s, pprintg3(s, format, v1, v2, v3), v4);
}
const char* pprintg6(stream* s, const char* format, double v1, double v2, double v3, double v4, double v5,
                     double v6) {
    return pprintg1(s, pprintg1(s, pprintg4(s, format, v1, v2, v3, v4), v5), v6);
}

}  // namespace corvane
