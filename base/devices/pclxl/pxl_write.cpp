// PCL XL output primitives (see pxl_write.h).
#include "base/devices/pclxl/pxl_write.h"

#include <cmath>
#include <cstring>

#include "base/device/device.h"
#include "base/stream/stream.h"

namespace corvane {

namespace {

// The session start that follows the resolution pair: UnitsPerMeasure,
// Measure = inch, ErrorReport = 3, BeginSession, SourceType = 0, DataOrg =
// low byte first, OpenDataSource.
constexpr std::uint8_t stream_header[20] = {
    pxt_attr_ubyte, pxaUnitsPerMeasure,
    pxt_ubyte, eInch, pxt_attr_ubyte, pxaMeasure,
    pxt_ubyte, eBackChAndErrPage, pxt_attr_ubyte, pxaErrorReport,
    pxtBeginSession,
    pxt_ubyte, eDefaultDataSource, pxt_attr_ubyte, pxaSourceType,
    pxt_ubyte, eBinaryLowByteFirst, pxt_attr_ubyte, pxaDataOrg,
    pxtOpenDataSource,
};
// The value comes before the attribute that names it, as everywhere in this format: C0 00 is the
// ubyte 0 (portrait), F8 28 then says it was the Orientation, attribute 40.
constexpr std::uint8_t page_header_1[4] = {pxt_ubyte, ePortraitOrientation, pxt_attr_ubyte, pxaOrientation};
// Two operator bytes and the nine bytes of the exit sequence, 11 in all. They are spelled out as
// single characters because a string literal would add a NUL to the array and so to the file.
constexpr std::uint8_t file_trailer[11] = {pxtCloseDataSource, pxtEndSession,
                                           0x1B, '%', '-', '1', '2', '3', '4', '5', 'X'};
static_assert(sizeof stream_header == 20);

// The length comes from strlen, so the closing NUL is not written. Where the header line needs a
// NUL, the caller puts it with sputc.
void put_text(stream* s, const char* text) {
    px_put_bytes(s, reinterpret_cast<const std::uint8_t*>(text), static_cast<std::uint32_t>(std::strlen(text)));
}

// The PJL resolution text of one axis: the supported values as they are,
// anything else as 600.
const char* resolution_text(int r) {
    // Equality is exact, so 720 and 72 both come out as "600". This affects the PJL text alone;
    // the session's units carry the real resolution.
    switch (r) {
    case 150: return "150";
    case 300: return "300";
    case 1200: return "1200";
    case 2400: return "2400";
    default: return "600";
    }
}

}  // namespace

// Row order matters, because px_write_select_media searches by position: it skips row 0 (code 96,
// a nominal 1 by 1 inch) and the end marker in row 25. A new row belongs between those two and
// needs px_media_size_count raised with it. Codes 10 and 11 appear twice, once for each spelling
// of the name.
const px_media_size_t media_sizes[px_media_size_count] = {
    {96, "defaultpaper", 1.0f, 1.0f},
    {0, "letter", 8.5f, 11.0f},
    {1, "legal", 8.5f, 14.0f},
    {2, "a4", 8.2667f, 11.69f},
    {3, "executive", 7.25f, 10.5f},
    {4, "ledger", 11.0f, 17.0f},
    {5, "a3", 11.69f, 16.5333f},
    {6, "com10", 4.1233f, 9.5f},
    {7, "monarch", 3.8733f, 7.5f},
    {8, "c5", 6.3767f, 9.0133f},
    {9, "dl", 4.33f, 8.66f},
    {10, "jisb4", 10.1167f, 14.33f},
    {10, "jis b4", 10.1167f, 14.33f},
    {11, "jisb5", 7.1667f, 10.1167f},
    {11, "jis b5", 7.1667f, 10.1167f},
    {12, "b5", 6.9267f, 9.84f},
    {13, "b5paper", 7.1667f, 10.1167f},
    {14, "jpost", 3.9367f, 5.8267f},
    {15, "jpostd", 7.8733f, 5.8267f},
    {16, "a5", 5.8267f, 8.2667f},
    {17, "a6", 4.1333f, 5.8267f},
    {18, "jisb6", 5.04f, 7.1667f},
    {19, "jis8K", 10.5133f, 15.3533f},
    {20, "jis16K", 7.6767f, 10.5133f},
    {21, "jisexec", 8.5033f, 12.9933f},
    {97, nullptr, 0.0f, 0.0f},   // end marker
};

void px_put_bytes(stream* s, const std::uint8_t* data, std::uint32_t count) {
    std::uint32_t written = 0;
    sputs(s, data, count, &written);
}

void px_put_ub(stream* s, std::uint8_t b) {
    sputc(s, pxt_ubyte);
    sputc(s, b);
}

void px_put_s(stream* s, int v) {
    sputc(s, static_cast<std::uint8_t>(v & 0xff));
    std::uint8_t high = static_cast<std::uint8_t>((static_cast<unsigned>(v) >> 8) & 0xff);
    // This keeps the sign for values below -32768, whose low 16 bits may have a clear top bit:
    // -40000 is 63C0 in 16 bits and goes out as C0 E3. Within the sint16 range the bit is already
    // set.
    if (v < 0) high |= 0x80;
    sputc(s, high);
}

void px_put_us(stream* s, unsigned v) {
    sputc(s, pxt_uint16);
    // The mask keeps the argument non-negative, so px_put_s does not force bit 15 on. Without it,
    // an unsigned value with bit 31 set would turn into a negative int.
    px_put_s(s, static_cast<int>(v & 0xffff));
}

void px_put_ss(stream* s, int v) {
    sputc(s, pxt_sint16);
    px_put_s(s, v);
}

void px_put_u(stream* s, unsigned v) {
    if (v < 256)
        px_put_ub(s, static_cast<std::uint8_t>(v));
    else
        px_put_us(s, v);
}

void px_put_us_be(stream* s, unsigned v) {
    sputc(s, static_cast<std::uint8_t>((v >> 8) & 0xff));
    sputc(s, static_cast<std::uint8_t>(v & 0xff));
}

void px_put_l(stream* s, unsigned long v) {
    // Four bytes go out whatever the width of unsigned long; where it has 64 bits, the upper half
    // is dropped.
    for (int i = 0; i < 4; ++i) sputc(s, static_cast<std::uint8_t>((v >> (8 * i)) & 0xff));
}

std::uint32_t px_real32_bits(double x) {
    if (std::isnan(x)) return 0x7FC00000u;
    // Zero needs its own exit: frexp returns power 0 for it, and the formula below would then give
    // exponent 126 with an empty significand, which is the pattern of 0.5. Negative zero also
    // leaves here and loses its sign.
    if (x == 0) return 0;
    int power = 0;
    const double f = std::frexp(std::fabs(x), &power);   // |x| = f * 2^power, f in [0.5, 1)
    const std::uint32_t sign = x < 0 ? 0x80000000u : 0u;
    if (power < -126) return 0;
    // Beyond the largest exponent the pattern would run into the sign bit:
    // write an infinity of the right sign instead.
    if (std::isinf(x) || power + 126 > 254) return sign | 0x7F800000u;
    // Scaling by 2^24 turns f into an integer from 2^23 up to 2^24 - 1, so bit 23 is set. Real32
    // implies that bit, and the mask below removes it. For 1.0, f is 0.5 and power is 1: the
    // significand 0x800000 masks to 0, the exponent is 127, and the result is 0x3F800000.
    const auto significand = static_cast<std::uint32_t>(f * 16777216.0);   // truncated
    return sign | (static_cast<std::uint32_t>(power + 126) << 23) | (significand & 0x7FFFFFu);
}

void px_put_r(stream* s, double x) { px_put_l(s, px_real32_bits(x)); }

void px_put_rl(stream* s, double x) {
    sputc(s, pxt_real32);
    px_put_r(s, x);
}

void px_put_usp(stream* s, unsigned x, unsigned y) {
    sputc(s, pxt_uint16_xy);
    px_put_s(s, static_cast<int>(x & 0xffff));
    px_put_s(s, static_cast<int>(y & 0xffff));
}

void px_put_ssp(stream* s, int x, int y) {
    sputc(s, pxt_sint16_xy);
    px_put_s(s, x);
    px_put_s(s, y);
}

void px_put_rp(stream* s, double x, double y) {
    sputc(s, pxt_real32_xy);
    px_put_r(s, x);
    px_put_r(s, y);
}

void px_put_usq_fixed(stream* s, fixed x0, fixed y0, fixed x1, fixed y1) {
    sputc(s, pxt_uint16_box);
    // The shift drops the fraction instead of rounding: 0x2FF, just under 3 pixels, is written as
    // 2.
    px_put_s(s, x0 >> 8);
    px_put_s(s, y0 >> 8);
    px_put_s(s, x1 >> 8);
    px_put_s(s, y1 >> 8);
}

void px_put_a(stream* s, std::uint8_t attribute) {
    sputc(s, pxt_attr_ubyte);
    sputc(s, attribute);
}

void px_put_ac(stream* s, std::uint8_t attribute, std::uint8_t op) {
    px_put_a(s, attribute);
    sputc(s, op);
}

void px_put_uba(stream* s, std::uint8_t b, std::uint8_t attribute) {
    px_put_ub(s, b);
    px_put_a(s, attribute);
}

void px_put_usa(stream* s, unsigned v, std::uint8_t attribute) {
    px_put_us(s, v);
    px_put_a(s, attribute);
}

// The attribute is the second argument here, while px_put_uba and px_put_usa take it last. Mixing
// up the order still compiles, since the numbers convert implicitly.
void px_put_rpa(stream* s, std::uint8_t attribute, double x, double y) {
    px_put_rp(s, x, y);
    px_put_a(s, attribute);
}

void px_put_np(stream* s, int count, std::uint8_t point_type) {
    // The count travels in one byte, so a caller may pass at most 255 points; 256 would be written
    // as 0.
    px_put_uba(s, static_cast<std::uint8_t>(count), pxaNumberOfPoints);
    px_put_uba(s, point_type, pxaPointType);
}

void px_put_data_length(stream* s, std::uint32_t count) {
    if (count < 256) {
        sputc(s, pxt_dataLengthByte);
        sputc(s, static_cast<std::uint8_t>(count));
    } else {
        sputc(s, pxt_dataLength);
        px_put_l(s, count);
    }
}

void px_put_string(stream* s, const std::uint8_t* data, std::uint32_t count, bool wide) {
    sputc(s, wide ? pxt_uint16_array : pxt_ubyte_array);
    px_put_u(s, count);
    // count is in elements, so wide data takes two bytes for each. The bytes are copied as they
    // stand: the caller must already have wide elements low byte first.
    px_put_bytes(s, data, wide ? 2 * count : count);
}

void px_write_file_header(stream* s, const kx_device* dev) {
    put_text(s, "\033%-12345X@PJL SET RENDERMODE=");
    put_text(s, dev->color_info.num_components == 1 ? "GRAYSCALE" : "COLOR");
    put_text(s, "\n@PJL SET RESOLUTION=");
    // Rounded to the nearest integer, so 1199.6 dpi counts as 1200 and finds its PJL name.
    const int xres = static_cast<int>(dev->HWResolution[0] + 0.5);
    const int yres = static_cast<int>(dev->HWResolution[1] + 0.5);
    put_text(s, resolution_text(xres));
    if (yres != xres) {
        put_text(s, "x");
        put_text(s, resolution_text(yres));
    }
    put_text(s, "\n@PJL ENTER LANGUAGE = PCLXL\n");
    put_text(s, ") HP-PCL XL;1;1;Comment page data in device pixels");
    sputc(s, 0);
    sputc(s, '\n');
    // This pair is the value of the UnitsPerMeasure attribute that opens stream_header, so nothing
    // may be written between the two. At 72 dpi it says 72, even though the PJL line says 600.
    px_put_usp(s, static_cast<unsigned>(xres), static_cast<unsigned>(yres));
    px_put_bytes(s, stream_header, sizeof stream_header);
}

void px_write_page_header(stream* s, const kx_device*) { px_put_bytes(s, page_header_1, sizeof page_header_1); }

int px_write_select_media(stream* s, const kx_device* dev, int* out_media_code, const std::uint8_t* media_source,
                          long page, bool duplex, bool tumble) {
    // Each axis is divided by its own resolution: 5100 by 3300 pixels at 600 by 300 dpi is 8.5 by
    // 11 inches, which is letter. Width and height are not swapped when matching, so 11 by 8.5
    // inches becomes a custom size.
    const float w = static_cast<float>(dev->width) / dev->HWResolution[0];
    const float h = static_cast<float>(dev->height) / dev->HWResolution[1];
    int code = px_custom_media_code;
    bool matched = false;
    // From the end, so that of two rows of one size the later code wins.
    for (int i = px_media_size_count - 2; i > 0; --i) {
        if (std::fabs(media_sizes[i].width - w) < 0.05f && std::fabs(media_sizes[i].height - h) < 0.05f) {
            code = media_sizes[i].code;
            matched = true;
            break;
        }
    }
    if (matched) {
        px_put_uba(s, static_cast<std::uint8_t>(code), pxaMediaSize);
    } else {
        px_put_rpa(s, pxaCustomMediaSize, w, h);
        px_put_uba(s, eInch, pxaCustomMediaSizeUnits);
    }
    px_put_uba(s, media_source ? *media_source : std::uint8_t{eAutoSelect}, pxaMediaSource);
    if (duplex) {
        px_put_uba(s, tumble ? eDuplexHorizontalBinding : eDuplexVerticalBinding, pxaDuplexPageMode);
        // Odd pages are fronts, so the caller has to count pages from 1.
        px_put_uba(s, (page & 1) ? eFrontMediaSide : eBackMediaSide, pxaDuplexPageSide);
    } else {
        px_put_uba(s, eSimplexFrontSide, pxaSimplexPageMode);
    }
    if (out_media_code) *out_media_code = code;
    return 0;
}

int px_write_file_trailer(std::FILE* file) {
    // With an element size of 1, fwrite returns the bytes it accepted, and anything short of 11
    // gives -12. A 0 means stdio took them; they may still wait in its buffer until the file is
    // flushed or closed.
    return std::fwrite(file_trailer, 1, sizeof file_trailer, file) == sizeof file_trailer ? 0 : -12;
}

}  // namespace corvane
