// BMP file devices.
#include "base/devices/bmp/bmp_device.h"

#include <cstring>

#include "base/color/color_encode.h"
#include "base/core/errors.h"

namespace corvane {

namespace {

// Writes printed pages as BMP images and defines the printer prototypes that do so. A prototype
// joins colour info, colour mappings and a page procedure; the page procedure gets a row buffer,
// has a header written, then copies rows from the printer, last row first. bmp_print_page stores
// the device's pixels as one image, while bmp_cmyk_print_page writes one gray image per colorant.
// Both paths end in write_bmp_depth_header, which refuses oversized images before writing a byte.
constexpr kx_device_procs bmp_procs(dev_proc_map_rgb_color map_rgb,
                                    dev_proc_map_color_rgb map_color_rgb) {
    kx_device_procs p = prn_std_procs;
    p.map_rgb_color = map_rgb;
    p.map_color_rgb = map_color_rgb;
    return p;
}

// The copied standard table brings its own map_rgb_color, so that entry is cleared for CMYK.
// map_cmyk_color and encode_color share one function, so both give the same pixel value.
constexpr kx_device_procs bmp_cmyk_procs(dev_proc_map_cmyk_color map_cmyk,
                                         dev_proc_map_color_rgb map_color_rgb) {
    kx_device_procs p = prn_std_procs;
    p.map_rgb_color = nullptr;
    p.map_cmyk_color = map_cmyk;
    p.encode_color = map_cmyk;
    p.map_color_rgb = map_color_rgb;
    return p;
}

constexpr kx_device_printer make_bmp(const char* name, const kx_device_color_info& ci,
                                     const kx_device_procs& procs,
                                     int (*print_page)(kx_device_printer*, std::FILE*)) {
    return kx_make_prn_prototype(sizeof(kx_device_printer), name, 612, 792, 72, 72, ci, procs,
                                 prn_default_page_procs(print_page));
}

// max is the highest value of a component and max + 1 its number of levels: bmp256 passes 5, so
// six levels each and 6 * 6 * 6 = 216 colours, which fit in 8 bits.
constexpr kx_device_color_info rgb_info(int depth, std::uint32_t max) {
    return kx_make_color_info(3, 3, kx_cinfo_polarity_additive, depth, kx_cinfo_no_gray_index,
                              max, max, max + 1, max + 1, "DeviceRGB");
}

constexpr kx_device_color_info cmyk_info(int depth, std::uint32_t max) {
    return kx_make_color_info(4, 4, kx_cinfo_polarity_subtractive, depth, 3, max, max, max + 1,
                              max + 1, "DeviceCMYK");
}

void le16(std::uint8_t* p, unsigned v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

void le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> 8 * i);
}

// Rounds up to a multiple of 4, as 77 to 80. Above 0xfffffffc the sum wraps, which
// write_bmp_depth_header checks for.
std::uint32_t padded_row(std::uint32_t row_bytes) { return (row_bytes + 3) & ~3u; }

// Inches to metres, rounded to nearest: 72 dpi is 2834.65, stored as 2835.
std::uint32_t pixels_per_metre(float dpi) {
    return static_cast<std::uint32_t>(dpi * 39.37007874015748 + 0.5);
}

}  // namespace

const kx_device_printer kq_bmpmono_device =
    make_bmp("bmpmono",
             kx_make_color_info(1, 1, kx_cinfo_polarity_additive, 1, 0, 1, 0, 2, 0, "DeviceGray"),
             prn_std_procs, bmp_print_page);
const kx_device_printer kq_bmpgray_device =
    make_bmp("bmpgray", kx_color_info_gray(8),
             bmp_procs(kx_default_gray_map_rgb_color, kx_default_gray_map_color_rgb),
             bmp_print_page);
const kx_device_printer kq_bmp16_device = make_bmp(
    "bmp16", rgb_info(4, 1), bmp_procs(pc_4bit_map_rgb_color, pc_4bit_map_color_rgb), bmp_print_page);
const kx_device_printer kq_bmp256_device = make_bmp(
    "bmp256", rgb_info(8, 5), bmp_procs(pc_8bit_map_rgb_color, pc_8bit_map_color_rgb), bmp_print_page);
const kx_device_printer kq_bmp16m_device =
    make_bmp("bmp16m", rgb_info(24, 255), bmp_procs(bmp_map_16m_rgb_color, bmp_map_16m_color_rgb),
             bmp_print_page);
const kx_device_printer kq_bmp32b_device =
    make_bmp("bmp32b", cmyk_info(32, 255),
             bmp_cmyk_procs(cmyk_8bit_map_cmyk_color, cmyk_8bit_map_color_rgb), bmp_print_page);
const kx_device_printer kq_bmpsep1_device =
    make_bmp("bmpsep1", cmyk_info(4, 1),
             bmp_cmyk_procs(cmyk_1bit_map_cmyk_color, cmyk_1bit_map_color_rgb), bmp_cmyk_print_page);
// Same pixels and mappings as bmp32b; the page procedure alone makes the output four separate
// planes.
const kx_device_printer kq_bmpsep8_device =
    make_bmp("bmpsep8", cmyk_info(32, 255),
             bmp_cmyk_procs(cmyk_8bit_map_cmyk_color, cmyk_8bit_map_color_rgb), bmp_cmyk_print_page);

// ---- Colours --------------------------------------------------------------------------------

kx_color_index bmp_map_16m_rgb_color(kx_device*, const kx_color_value cv[]) {
    // Keeps the high byte of each component and puts blue on top. Pixels lie in memory high byte
    // first, so the row already has the blue, green, red order that BMP wants and needs no
    // swapping.
    return static_cast<kx_color_index>(cv[2] >> 8) << 16 |
           static_cast<kx_color_index>(cv[1] >> 8) << 8 | (cv[0] >> 8);
}

int bmp_map_16m_color_rgb(kx_device*, kx_color_index color, kx_color_value rgb[3]) {
    // Multiplying by 257 repeats the byte, so 0xff becomes 0xffff and 0x12 becomes 0x1212; mapping
    // back by the high byte is exact.
    rgb[0] = static_cast<kx_color_value>((color & 0xff) * 257);
    rgb[1] = static_cast<kx_color_value>(((color >> 8) & 0xff) * 257);
    rgb[2] = static_cast<kx_color_value>(((color >> 16) & 0xff) * 257);
    return 0;
}

// ---- Headers -----------------------------------------------------------------------------------

int write_bmp_depth_header(kx_device_printer* pdev, std::FILE* file, int depth,
                           const std::uint8_t* palette, std::uint32_t row_bytes) {
    kx_device* dev = pdev;
    const std::uint64_t palette_bytes = depth <= 8 ? std::uint64_t{4} << depth : 0;
    // Worked out in 64 bits so that an excess shows instead of wrapping: 70000 x 70000 at 24 bits
    // is 14.7e9 bytes. The separate limit on row_bytes is needed because 0xfffffffd would pad to 0
    // and pass as a tiny image.
    const std::uint64_t image_bytes =
        static_cast<std::uint64_t>(padded_row(row_bytes)) * static_cast<std::uint64_t>(dev->height);
    const std::uint64_t file_size = 54 + palette_bytes + image_bytes;
    // The header's 32-bit fields cannot describe a larger image.
    if (file_size > 0xffffffffu || row_bytes > 0xfffffffcu) return_error(kq_error_limitcheck);

    std::uint8_t fh[14] = {'B', 'M'};
    le32(fh + 2, static_cast<std::uint32_t>(file_size));
    le32(fh + 10, static_cast<std::uint32_t>(54 + palette_bytes));
    // Fields not set below stay 0, which in BMP means no compression and a full palette of 2^depth
    // colours.
    std::uint8_t ih[40] = {};
    le32(ih, 40);
    le32(ih + 4, static_cast<std::uint32_t>(dev->width));
    // A positive height declares the rows bottom-up, so the page procedures must write them in
    // that order.
    le32(ih + 8, static_cast<std::uint32_t>(dev->height));
    le16(ih + 12, 1);
    le16(ih + 14, static_cast<unsigned>(depth));
    le32(ih + 20, static_cast<std::uint32_t>(image_bytes));
    le32(ih + 24, pixels_per_metre(dev->HWResolution[0]));
    le32(ih + 28, pixels_per_metre(dev->HWResolution[1]));
    if (std::fwrite(fh, 1, 2, file) != 2 || std::fwrite(fh + 2, 1, 12, file) != 12 ||
        std::fwrite(ih, 1, 40, file) != 40)
        return_error(kq_error_ioerror);
    if (palette_bytes && std::fwrite(palette, 1, palette_bytes, file) != palette_bytes)
        return_error(kq_error_ioerror);
    return 0;
}

int write_bmp_header(kx_device_printer* pdev, std::FILE* file) {
    kx_device* dev = pdev;
    const int depth = dev->color_info.depth;
    std::uint8_t palette[4 * 256] = {};
    if (depth <= 8) {
        for (int i = 0; i < (1 << depth); ++i) {
            kx_color_value rgb[3] = {0, 0, 0};
            dev->procs.map_color_rgb(dev, static_cast<kx_color_index>(i), rgb);
            // Palette entries are blue, green, red and a fourth byte left at 0.
            palette[4 * i] = static_cast<std::uint8_t>(rgb[2] >> 8);
            palette[4 * i + 1] = static_cast<std::uint8_t>(rgb[1] >> 8);
            palette[4 * i + 2] = static_cast<std::uint8_t>(rgb[0] >> 8);
        }
    }
    return write_bmp_depth_header(pdev, file, depth, palette, kx_device_raster(dev, false));
}

int write_bmp_separated_header(kx_device_printer* pdev, std::FILE* file) {
    kx_device* dev = pdev;
    const int plane_depth = dev->color_info.depth / 4;
    // Depth 0 would make n - 1 zero in the division below, and more than 8 bits would overrun the
    // palette.
    if (plane_depth < 1 || plane_depth > 8) return_error(kq_error_rangecheck);
    std::uint8_t palette[4 * 256] = {};
    const int n = 1 << plane_depth;
    for (int i = 0; i < n; ++i) {
        // An even ramp, inverted so that more ink is darker: with 1 bit the entries are 255 and 0,
        // with 8 bits index 0x10 gives 0xef.
        const auto v = static_cast<std::uint8_t>((i * 255 / (n - 1)) ^ 255);
        palette[4 * i] = palette[4 * i + 1] = palette[4 * i + 2] = v;
    }
    const auto row_bytes = static_cast<std::uint32_t>(
        (static_cast<std::uint64_t>(plane_depth) * dev->width + 7) / 8);
    return write_bmp_depth_header(pdev, file, plane_depth, palette, row_bytes);
}

// ---- Pages ----------------------------------------------------------------------------------------

int bmp_print_page(kx_device_printer* pdev, std::FILE* file) {
    kx_device* dev = pdev;
    const std::uint32_t row_bytes = kx_device_raster(dev, false);
    const std::uint32_t padded = padded_row(row_bytes);
    auto* row = static_cast<std::uint8_t*>(
        kq_alloc_bytes(dev->memory, padded ? padded : 4, "bmp file buffer"));
    if (!row) return_error(kq_error_vmerror);
    const int code = write_bmp_header(pdev, file);
    if (code >= 0) {
        for (int y = dev->height - 1; y >= 0; --y) {
            // Clears the pad bytes, and keeps the previous row's pixels from showing if the read
            // below fails.
            std::memset(row, 0, padded);
            // A row that cannot be read is written as it stands.
            kdev_prn_copy_scan_lines(pdev, y, row, row_bytes);
            std::fwrite(row, 1, padded, file);
        }
    }
    kq_free_object(dev->memory, row, "bmp file buffer");
    return code;
}

// Goes through the page once per colorant, so the output is four complete BMP images end to end.
// Unlike in bmp_print_page, a row that cannot be read stops the page with its error code.
int bmp_cmyk_print_page(kx_device_printer* pdev, std::FILE* file) {
    kx_device* dev = pdev;
    const int plane_depth = dev->color_info.depth / 4;
    // Must agree with the length computed in write_bmp_separated_header, or the rows would not
    // match the sizes declared there.
    const auto row_bytes = static_cast<std::uint32_t>(
        (static_cast<std::uint64_t>(plane_depth) * dev->width + 7) / 8);
    const std::uint32_t padded = padded_row(row_bytes);
    auto* row = static_cast<std::uint8_t*>(
        kq_alloc_bytes(dev->memory, padded ? padded : 4, "bmp file buffer"));
    if (!row) return_error(kq_error_vmerror);
    int code = 0;
    for (int plane = 0; code >= 0 && plane < 4; ++plane) {
        code = write_bmp_separated_header(pdev, file);
        if (code < 0) break;
        kx_render_plane_t rp{};
        code = kx_render_plane_init(&rp, dev, plane);
        if (code < 0) break;
        for (int y = dev->height - 1; y >= 0; --y) {
            std::memset(row, 0, padded);
            std::uint8_t* data = row;
            code = kdev_prn_get_lines(pdev, y, 1, row, row_bytes, &data, nullptr, &rp);
            if (code < 0) break;
            // The printer may point data at its own storage instead of filling row. The bytes are
            // then copied, because the padded write needs the zeroed tail of row.
            if (data != row) std::memcpy(row, data, row_bytes);
            std::fwrite(row, 1, padded, file);
        }
    }
    kq_free_object(dev->memory, row, "bmp file buffer");
    return code < 0 ? code : 0;
}

}  // namespace corvane
