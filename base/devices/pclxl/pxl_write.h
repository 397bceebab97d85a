// PCL XL output primitives: typed values, arrays, attribute identifiers,
// operators and embedded-data lengths, the PJL job header and PCL XL stream
// header that start a file, the page header and media selection of each
// page, and the trailer that ends the file.
//
// Everything is written little-endian (the stream header declares "binary,
// low byte first"), byte by byte or in blocks to the device's output stream;
// only the trailer goes straight to the output file.  The tag values come
// from pxl_tags.h, the list the interpreter reads with.
#pragma once

#include <cstdint>
#include <cstdio>

#include "base/devices/pclxl/pxl_tags.h"
#include "base/geom/fixed.h"

namespace corvane {

struct stream;
struct kx_device;

// ---- Values ---------------------------------------------------------------

void px_put_bytes(stream* s, const std::uint8_t* data, std::uint32_t count);
void px_put_ub(stream* s, std::uint8_t b);              // C0 b
void px_put_us(stream* s, unsigned v);                  // C1, 2 bytes
void px_put_ss(stream* s, int v);                       // C3, 2 bytes
void px_put_u(stream* s, unsigned v);                   // ubyte below 256, else uint16
// Untagged 2 bytes: the low byte, then bits 8-15 with bit 7 set for a
// negative value.
void px_put_s(stream* s, int v);
void px_put_us_be(stream* s, unsigned v);               // untagged, high byte first
void px_put_l(stream* s, unsigned long v);              // untagged, 4 bytes
void px_put_r(stream* s, double x);                     // untagged real32
void px_put_rl(stream* s, double x);                    // C5, real32
void px_put_usp(stream* s, unsigned x, unsigned y);     // D1, two 2-byte values
void px_put_ssp(stream* s, int x, int y);               // D3, two 2-byte values
void px_put_rp(stream* s, double x, double y);          // D5, two real32
// E1, then each coordinate in whole pixels (shifted right by 8).
void px_put_usq_fixed(stream* s, fixed x0, fixed y0, fixed x1, fixed y1);

// ---- Attributes, operators, data ----------------------------------------------

void px_put_a(stream* s, std::uint8_t attribute);                          // F8 id
void px_put_ac(stream* s, std::uint8_t attribute, std::uint8_t op);       // F8 id op
void px_put_uba(stream* s, std::uint8_t b, std::uint8_t attribute);
void px_put_usa(stream* s, unsigned v, std::uint8_t attribute);
void px_put_rpa(stream* s, std::uint8_t attribute, double x, double y);
// The point count as NumberOfPoints and the point type as PointType.
void px_put_np(stream* s, int count, std::uint8_t point_type);
// FB and one length byte below 256, else FA and 4 length bytes.
void px_put_data_length(stream* s, std::uint32_t count);
// A ubyte array (or a uint16 array when wide, 2n bytes of data).
void px_put_string(stream* s, const std::uint8_t* data, std::uint32_t count, bool wide);

// The real32 bit pattern px_put_r writes: the significand is truncated to
// 24 bits, not rounded.
std::uint32_t px_real32_bits(double x);

// ---- File, page and media --------------------------------------------------

// One row of the media table: PCL XL media code, name, size in inches.
struct px_media_size_t {
    int code;
    const char* name;
    float width, height;
};
inline constexpr int px_media_size_count = 26;
extern const px_media_size_t media_sizes[px_media_size_count];

// The PJL job header, the PCL XL stream header line and the session start
// (units of one device pixel, BeginSession, OpenDataSource).
void px_write_file_header(stream* s, const kx_device* dev);
// Orientation = portrait.
void px_write_page_header(stream* s, const kx_device* dev);
// The media attributes of BeginPage: a known size within 0.05 inch (rows
// 24 down to 1 of the media table), else a custom size in inches and code
// 96; the media source (1 when none is given); duplex or simplex mode.  The
// media code goes to *out_media_code when that is given.  0.
int px_write_select_media(stream* s, const kx_device* dev, int* out_media_code, const std::uint8_t* media_source,
                          long page, bool duplex, bool tumble);
// CloseDataSource, EndSession and the universal exit language sequence,
// written to the file itself; the caller flushes the stream first.  0, or
// -12 when the file refuses the bytes.
int px_write_file_trailer(std::FILE* file);

}  // namespace corvane
