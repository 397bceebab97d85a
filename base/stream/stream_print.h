// Formatted output to write streams: a small printf-like family for the
// writers (PDF, PostScript, parameter printing).
//
// Each member takes a stream, a format and a fixed number of values of one
// kind; it writes the format up to the first specifier, the first value in
// place of that specifier, and so on, then the format on up to the next
// specifier after its last value, and returns where it stopped (the '%' of
// that specifier, or the format's terminating NUL), so calls can be chained
// over one format.  The characters of a specifier are not examined: "%s",
// "%d" and "%g" are skipped as 2 characters, "%ld" as 3.  "%%" writes '%'.
//
// Numbers for "%g" are written in the shortest form PDF and PostScript
// readers accept: as "%g" would, but never in exponent form (then "%1.1f"
// for magnitudes above 1, else "%1.8f"), and always with '.' as the decimal
// separator whatever the C library's locale.
#pragma once

#include "base/stream/stream.h"

namespace corvane {

// Writes format characters up to the first '%' that does not begin "%%"
// (each "%%" writes one '%'); returns that '%' or the terminating NUL.
const char* pprintf_scan(stream* s, const char* format);
// Writes a NUL-terminated text.
void pputs_short(stream* s, const char* text);

const char* pprints1(stream* s, const char* format, const char* str1);
const char* pprints2(stream* s, const char* format, const char* str1, const char* str2);
const char* pprints3(stream* s, const char* format, const char* str1, const char* str2, const char* str3);

const char* pprintd1(stream* s, const char* format, int v1);
const char* pprintd2(stream* s, const char* format, int v1, int v2);
const char* pprintd3(stream* s, const char* format, int v1, int v2, int v3);
const char* pprintd4(stream* s, const char* format, int v1, int v2, int v3, int v4);

const char* pprintld1(stream* s, const char* format, long v1);
const char* pprintld2(stream* s, const char* format, long v1, long v2);
const char* pprintld3(stream* s, const char* format, long v1, long v2, long v3);

const char* pprintg1(stream* s, const char* format, double v1);
const char* pprintg2(stream* s, const char* format, double v1, double v2);
const char* pprintg3(stream* s, const char* format, double v1, double v2, double v3);
const char* pprintg4(stream* s, const char* format, double v1, double v2, double v3, double v4);
const char* pprintg6(stream* s, const char* format, double v1, double v2, double v3, double v4, double v5,
                     double v6);

// The text "%g" writes for v, as described above.  `buf` must hold at least
// pprint_double_max bytes; returns the length (no NUL is written).
inline constexpr int pprint_double_max = 400;
int pprint_format_double(char* buf, double v);

}  // namespace corvane
