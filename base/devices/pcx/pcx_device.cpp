// PCX file devices.
#include "base/devices/pcx/pcx_device.h"

#include <cstring>

#include "base/color/color_encode.h"
#include "base/core/errors.h"
#include "base/devices/pc_palette.h"

namespace corvane {

// Writes printer pages as PCX images in six layouts. Each device prototype at the end ties a
// colour description and its mapping procedures to a print_page function, which chooses a header
// template and passes it to pcx_write_page. That function fills in the size, resolution and row
// length in its own copy, fetches the rows one by one, splits them into planes where the layout
// asks for it, and sends the bytes through pcx_write_rle. The two layouts with 8-bit pixels in a
// single plane add a 256-entry palette once the rows have been written without error.
const std::uint8_t pcx_cmyk_palette[48] = {
    0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0xff, 0xff, 0x00, 0x0f, 0x0f, 0x00,
    0xff, 0x00, 0xff, 0x0f, 0x00, 0x0f, 0xff, 0x00, 0x00, 0x0f, 0x00, 0x00,
    0x00, 0xff, 0xff, 0x00, 0x0f, 0x0f, 0x00, 0xff, 0x00, 0x00, 0x0f, 0x00,
    0x00, 0x00, 0xff, 0x00, 0x00, 0x0f, 0x1f, 0x1f, 0x1f, 0x0f, 0x0f, 0x0f,
};

// Sixteen entries of three bytes, which is exactly the 48 bytes make_header copies, so the length
// here and the length there must agree.
const std::uint8_t pcx_ega_palette[48] = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0xaa, 0x00, 0xaa, 0x00, 0x00, 0xaa, 0xaa,
    0xaa, 0x00, 0x00, 0xaa, 0x00, 0xaa, 0xaa, 0xaa, 0x00, 0xaa, 0xaa, 0xaa,
    0x55, 0x55, 0x55, 0x55, 0x55, 0xff, 0x55, 0xff, 0x55, 0x55, 0xff, 0xff,
    0xff, 0x55, 0x55, 0xff, 0x55, 0xff, 0xff, 0xff, 0x55, 0xff, 0xff, 0xff,
};

namespace {

// Header fields.
enum : int {
    // Byte offsets into the header. The version, the bits per pixel and the plane count take one
    // byte, the palette 48, and the remaining fields two bytes, low byte first.
    hdr_version = 1,
    hdr_bpp = 3,
    hdr_x2 = 8,
    hdr_y2 = 10,
    hdr_hres = 12,
    hdr_vres = 14,
    hdr_palette = 16,
    hdr_nplanes = 65,
    hdr_bpl = 66,
    hdr_palinfo = 68,
};

// Stores byte by byte, so the result does not depend on the machine's byte order; bits above the
// sixteenth are dropped. For example 0x0123 is stored as 0x23, 0x01.
void store_le16(std::uint8_t* p, unsigned v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

struct pcx_header {
    std::uint8_t bytes[128];
};

// The header of a device: manufacturer 10, encoding 1, the rest given.
pcx_header make_header(int version, int bpp, int planes, const std::uint8_t* palette,
                       int palette_kind) {
    // The zero fill matters: bytes 4 to 7, the left and top edges of the image, stay 0, which is
    // why pcx_write_page can give the right and bottom edges as width - 1 and height - 1.
    pcx_header h{};
    h.bytes[0] = 0x0a;
    h.bytes[hdr_version] = static_cast<std::uint8_t>(version);
    h.bytes[2] = 1;
    h.bytes[hdr_bpp] = static_cast<std::uint8_t>(bpp);
    if (palette) std::memcpy(h.bytes + hdr_palette, palette, 48);
    h.bytes[hdr_nplanes] = static_cast<std::uint8_t>(planes);
    store_le16(h.bytes + hdr_palinfo, static_cast<unsigned>(palette_kind));
    return h;
}

const std::uint8_t mono_palette[6] = {0x00, 0x00, 0x00, 0xff, 0xff, 0xff};

int pcxmono_print_page(kx_device_printer* pdev, std::FILE* file) {
    // The template is built once and shared by later calls. That works because pcx_write_page
    // changes a copy, so nothing from one page's size stays behind for the next.
    static const pcx_header h = [] {
        pcx_header m = make_header(2, 1, 1, nullptr, 2);
        std::memcpy(m.bytes + hdr_palette, mono_palette, sizeof mono_palette);
        return m;
    }();
    return pcx_write_page(pdev, file, h.bytes, false);
}

int pcxgray_print_page(kx_device_printer* pdev, std::FILE* file) {
    static const pcx_header h = make_header(5, 8, 1, nullptr, 2);
    const int code = pcx_write_page(pdev, file, h.bytes, false);
    // After a failed page the palette is left out and the error is passed on.
    if (code < 0) return code;
    // In the PCX format a byte of 12 announces the 256-colour palette behind the image data, so it
    // must come directly before the entries.
    std::fputc(12, file);
    pc_write_palette(pdev, 256, file);
    return code;
}

int pcxcmyk_print_page(kx_device_printer* pdev, std::FILE* file) {
    static const pcx_header h = make_header(2, 4, 1, pcx_cmyk_palette, 0);
    return pcx_write_page(pdev, file, h.bytes, false);
}

int pcx16_print_page(kx_device_printer* pdev, std::FILE* file) {
    static const pcx_header h = make_header(2, 1, 4, pcx_ega_palette, 0);
    return pcx_write_page(pdev, file, h.bytes, true);
}

int pcx256_print_page(kx_device_printer* pdev, std::FILE* file) {
    // Built anew for each page, unlike the other headers, because the palette kind depends on the
    // device: 1 for colour when it has several components, 2 for gray when it has one.
    pcx_header h = make_header(5, 8, 1, nullptr, pdev->color_info.num_components > 1 ? 1 : 2);
    const int code = pcx_write_page(pdev, file, h.bytes, false);
    if (code < 0) return code;
    std::fputc(12, file);
    pc_write_palette(pdev, 256, file);
    return code;
}

int pcx24b_print_page(kx_device_printer* pdev, std::FILE* file) {
    // Three planes of 8 bits make up the 24-bit pixel, so the header says 8 bits and not 24.
    // pcx_write_page takes its plane size from that figure.
    static const pcx_header h = make_header(5, 8, 3, nullptr, 1);
    return pcx_write_page(pdev, file, h.bytes, true);
}

constexpr kx_device_procs pcx_procs(dev_proc_map_rgb_color map_rgb,
                                    dev_proc_map_color_rgb map_color_rgb) {
    kx_device_procs p = prn_std_procs;
    p.map_rgb_color = map_rgb;
    p.map_color_rgb = map_color_rgb;
    return p;
}

// The device is addressed in CMYK: the RGB mapping is cleared and one function serves both as the
// CMYK mapping and as the colour encoder, which keeps the two in agreement.
constexpr kx_device_procs pcxcmyk_procs() {
    kx_device_procs p = prn_std_procs;
    p.map_rgb_color = nullptr;
    p.map_cmyk_color = cmyk_1bit_map_cmyk_color;
    p.encode_color = cmyk_1bit_map_cmyk_color;
    p.map_color_rgb = cmyk_1bit_map_color_rgb;
    return p;
}

constexpr kx_device_printer make_pcx(const char* name, const kx_device_color_info& ci,
                                     const kx_device_procs& procs,
                                     int (*print_page)(kx_device_printer*, std::FILE*)) {
    return kx_make_prn_prototype(sizeof(kx_device_printer), name, 612, 792, 72, 72, ci, procs,
                                 prn_default_page_procs(print_page));
}

}  // namespace

const kx_device_printer kq_pcxmono_device =
    make_pcx("pcxmono", kx_color_info_gray(1),
             pcx_procs(kx_default_w_b_map_rgb_color, kx_default_w_b_map_color_rgb),
             pcxmono_print_page);
const kx_device_printer kq_pcxgray_device =
    make_pcx("pcxgray", kx_color_info_gray(8),
             pcx_procs(kx_default_gray_map_rgb_color, kx_default_gray_map_color_rgb),
             pcxgray_print_page);
const kx_device_printer kq_pcxcmyk_device = make_pcx(
    "pcxcmyk",
    kx_make_color_info(4, 4, kx_cinfo_polarity_subtractive, 4, 3, 1, 1, 2, 2, "DeviceCMYK"),
    pcxcmyk_procs(), pcxcmyk_print_page);
const kx_device_printer kq_pcx16_device = make_pcx(
    "pcx16",
    kx_make_color_info(3, 3, kx_cinfo_polarity_additive, 4, kx_cinfo_no_gray_index, 1, 1, 2, 2,
                       "DeviceRGB"),
    pcx_procs(pc_4bit_map_rgb_color, pc_4bit_map_color_rgb), pcx16_print_page);
// A highest value of 5 gives each primary six levels, so the cube has 6 * 6 * 6 = 216 colours,
// which fit in an 8-bit pixel.
const kx_device_printer kq_pcx256_device = make_pcx(
    "pcx256",
    kx_make_color_info(3, 3, kx_cinfo_polarity_additive, 8, kx_cinfo_no_gray_index, 5, 5, 6, 6,
                       "DeviceRGB"),
    pcx_procs(pc_8bit_map_rgb_color, pc_8bit_map_color_rgb), pcx256_print_page);
const kx_device_printer kq_pcx24b_device = make_pcx(
    "pcx24b",
    kx_make_color_info(3, 3, kx_cinfo_polarity_additive, 24, kx_cinfo_no_gray_index, 255, 255,
                       256, 256, "DeviceRGB"),
    pcx_procs(kx_default_rgb_map_rgb_color, kx_default_rgb_map_color_rgb), pcx24b_print_page);

// Looks at every step-th byte, so one component of interleaved pixels can be coded without first
// copying it out. A count byte is 0xC0 plus the run length, and therefore a data byte of 0xC0 or
// more cannot stand alone.
void pcx_write_rle(const std::uint8_t* from, const std::uint8_t* end, int step,
                   std::FILE* file) {
    if (step <= 0 || end <= from) return;
    const auto total = static_cast<std::size_t>(end - from);
    const auto st = static_cast<std::size_t>(step);
    std::size_t i = 0;
    while (i < total) {
        const std::uint8_t d = from[i];
        i += st;
        if (i >= total || from[i] != d) {
            if (d >= 0xc0) std::fputc(0xc1, file);
            std::fputc(d, file);
            continue;
        }
        int n = 1;
        while (i < total && from[i] == d) {
            ++n;
            i += st;
        }
        // Takes off full runs of 15 while more than 15 remain, which leaves n between 1 and 15. A
        // run of 15 skips this loop and is coded below as 0xCF; a run of 16 becomes 0xCF and the
        // byte, then the single byte.
        while (n - 1 >= 15) {
            std::fputc(0xcf, file);
            std::fputc(d, file);
            n -= 15;
        }
        if (n >= 2 || d >= 0xc0) std::fputc(0xc0 + n, file);
        std::fputc(d, file);
    }
}

int pcx_write_page(kx_device_printer* pdev, std::FILE* file, const std::uint8_t header[128],
                   bool planar) {
    kx_device* dev = pdev;
    const int depth = dev->color_info.depth;
    // The planar branches below know two pixel layouts, 4 bits and 24 bits; other depths are
    // refused before anything is allocated or written.
    if (planar && depth != 4 && depth != 24) return_error(kq_error_rangecheck);
    // The header holds width - 1 and height - 1 in 16 bits, so 65536, stored as 65535, is the
    // largest size that fits.
    if (dev->width > 65536 || dev->height > 65536) return_error(kq_error_limitcheck);
    const std::uint32_t line = kx_device_raster(dev, false);
    const std::uint32_t padded = kx_device_raster(dev, true);
    const std::uint64_t bpp = header[hdr_bpp];
    // Bytes of one plane's row, rounded up to an even number. A width of 9 at 1 bit gives 2 bytes,
    // a width of 5 at 8 bits gives 6.
    const std::uint32_t rsize =
        static_cast<std::uint32_t>(((static_cast<std::uint64_t>(dev->width) * bpp + 7) / 8 + 1) & ~1ull);
    // The row (padded, with room for an extra byte and for whole groups of
    // four bytes), then one plane's bytes.
    const std::uint32_t row_size = padded + 8;
    const std::uint32_t total = row_size + rsize + 8;
    auto* buf = static_cast<std::uint8_t*>(kq_alloc_bytes(dev->memory, total, "pcx file buffer"));
    if (!buf) return_error(kq_error_vmerror);
    std::uint8_t* row = buf;
    std::uint8_t* plane = buf + row_size;

    std::uint8_t h[128];
    std::memcpy(h, header, 128);
    store_le16(h + hdr_x2, static_cast<unsigned>(dev->width - 1));
    store_le16(h + hdr_y2, static_cast<unsigned>(dev->height - 1));
    store_le16(h + hdr_hres, static_cast<unsigned>(static_cast<int>(dev->HWResolution[0])));
    store_le16(h + hdr_vres, static_cast<unsigned>(static_cast<int>(dev->HWResolution[1])));
    // This must equal the number of bytes each row or plane is decoded to, padding included, or a
    // reader loses its place. The branches below pad to the same even length.
    store_le16(h + hdr_bpl, (planar || depth == 1) ? rsize : line + (line & 1));
    int code = 0;
    if (std::fwrite(h, 1, 128, file) != 128) code = kq_error_ioerror;

    for (int y = 0; code >= 0 && y < dev->height; ++y) {
        // Clears the spare bytes too, since the 4-bit branch reads whole groups of four bytes and
        // may go past the end of the pixel data.
        std::memset(row, 0, row_size);
        code = kdev_prn_get_bits(pdev, y, row, nullptr);
        if (code < 0) break;
        if (!planar) {
            // An odd row is made even by repeating its last byte.
            std::uint32_t n = line;
            if (n & 1) row[n] = row[n - 1], ++n;
            pcx_write_rle(row, row + n, 1, file);
        } else if (depth == 4) {
            const std::uint32_t out_bytes = static_cast<std::uint32_t>((dev->width + 7) / 8);
            for (int p = 0; p < 4; ++p) {
                // Four input bytes hold eight pixels and give one byte of plane p. The high nibble
                // is the left pixel: for j = 0 its bit p goes to bit 7 and that of the low nibble
                // to bit 6, down to bits 1 and 0 for j = 3.
                for (std::uint32_t o = 0; o < out_bytes; ++o) {
                    const std::uint8_t* in = row + 4 * o;
                    unsigned b = 0;
                    for (int j = 0; j < 4; ++j)
                        b |= ((in[j] >> (p + 4)) & 1u) << (7 - 2 * j) |
                             ((in[j] >> p) & 1u) << (6 - 2 * j);
                    plane[o] = static_cast<std::uint8_t>(b);
                }
                std::uint32_t n = out_bytes;
                if (n + 1 == rsize) plane[n] = plane[n - 1], ++n;
                pcx_write_rle(plane, plane + n, 1, file);
            }
        } else {
            for (int c = 0; c < 3; ++c) {
                pcx_write_rle(row + c, row + c + std::size_t{3} * dev->width, 3, file);
                // The plane has width bytes, so an odd width needs one more to reach the even
                // length in the header.
                if (dev->width & 1) std::fputc(0, file);
            }
        }
    }
    kq_free_object(dev->memory, buf, "pcx file buffer");
    return code;
}

}  // namespace corvane
