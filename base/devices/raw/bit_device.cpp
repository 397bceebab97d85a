// Raw bitmap devices.
#include "base/devices/raw/bit_device.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/color/cmap_procs.h"
#include "base/color/color_encode.h"
#include "base/core/errors.h"
#include "base/core/unique_id.h"
#include "base/device/device_color_defaults.h"
#include "base/device/device_mgmt.h"
#include "base/param/c_param_list.h"
#include "base/param/param_list.h"

namespace corvane {

namespace {

// Builds four printer devices that write a page's pixel rows out as raw bytes, with the colour,
// parameter and page procedures behind them. make_bit makes the constant prototypes;
// bit_put_params later changes pixel depth, component count and the rows to print, and closes the
// device when the pixel layout changes. The gray and CMYK colour functions take their field widths
// from color_info.depth, so a pixel must be decoded under the depth it was encoded with. At print
// time write_rows fetches the rows FirstLine and LastLine select. The tagged device instead keeps
// 32-bit pixels with an object tag in the top byte.
bit_printer* bdev_of(kx_device* dev) { return static_cast<bit_printer*>(dev); }

// The component count the device's name gives: "bitc..." 4, "bitr..." 3.
int natural_components(const kx_device* dev) {
    // The fourth letter decides: "bitcmyk" gives 4, "bitrgb" and "bitrgbtags" give 3, and "bit" is
    // too short and gives 1. ForceMono changes num_components but not the name, so this is how the
    // parameter code finds the colour count again.
    const char* n = dev->name;
    if (!n || std::strlen(n) < 4) return 1;
    return n[3] == 'c' ? 4 : n[3] == 'r' ? 3 : 1;
}

// Whatever space a colour comes from, it becomes RGB here, which is the form
// bittag_rgb_map_rgb_color packs.
const kx_cm_color_map_procs bittag_cm_procs = {
    gray_cs_to_rgb_cm,   // map_gray
    rgb_cs_to_rgb_cm,    // map_rgb
    cmyk_cs_to_rgb_cm,   // map_cmyk
};

const kx_cm_color_map_procs* bittag_get_color_mapping_procs(const kx_device*) {
    return &bittag_cm_procs;
}

// One function serves as RGB mapping, CMYK mapping and encode_color, so it has to read cv[] as the
// device's own components in their own order.
constexpr kx_device_procs bit_procs(dev_proc_map_rgb_color map_rgb,
                                    dev_proc_map_color_rgb map_color_rgb) {
    kx_device_procs p = prn_std_procs;
    p.map_rgb_color = map_rgb;
    p.map_color_rgb = map_color_rgb;
    p.map_cmyk_color = map_rgb;
    p.encode_color = map_rgb;
    p.decode_color = map_color_rgb;
    p.get_params = bit_get_params;
    p.put_params = bit_put_params;
    return p;
}

// The tagged device uses the plain printer get_params because its depth is fixed and it has no
// ForceMono or line keys to report.
constexpr kx_device_procs bittag_procs() {
    kx_device_procs p = bit_procs(bittag_rgb_map_rgb_color, bittag_map_color_rgb);
    p.get_params = kdev_prn_get_params;
    p.put_params = bittag_put_params;
    p.get_color_mapping_procs = bittag_get_color_mapping_procs;
    p.put_image = bit_put_image;
    return p;
}

constexpr bit_printer make_bit(const char* name, const kx_device_color_info& ci,
                               const kx_device_procs& procs,
                               int (*print_page)(kx_device_printer*, std::FILE*),
                               int duplex_set) {
    // Value initialisation leaves FirstLine and LastLine at 0, which write_rows reads as the whole
    // page. The assignment below fills the printer base part alone.
    bit_printer d{};
    static_cast<kx_device_printer&>(d) = kx_make_prn_prototype(
        sizeof(bit_printer), name, 612, 792, 72, 72, ci, procs,
        prn_default_page_procs(print_page));
    d.Duplex_set = duplex_set;
    return d;
}

// Depth by component count (1, 3, 4) and bits per component.
constexpr int bpc_values[7] = {1, 2, 4, 5, 8, 12, 16};
// Columns follow bpc_values. A pixel can be wider than its components need: RGB at 1 bit uses 3
// bits of a 4-bit pixel, and at 5 bits it uses 15 of 16.
constexpr int depth_table[3][7] = {
    {1, 2, 4, 8, 8, 16, 16},
    {4, 8, 16, 16, 24, 40, 48},
    {4, 8, 16, 32, 32, 48, 64},
};

// Gives the column in depth_table, or -1 for a width the table lacks; the caller must test for -1
// before indexing.
int bpc_index(int bpc) {
    for (int i = 0; i < 7; ++i)
        if (bpc_values[i] == bpc) return i;
    return -1;
}

}  // namespace

const bit_printer kq_bit_device = make_bit(
    "bit", kx_make_color_info(1, 1, kx_cinfo_polarity_additive, 1, 0, 1, 0, 2, 0, "DeviceGray"),
    bit_procs(bit_mono_map_color, bit_map_color_rgb), bit_print_page, -1);

const bit_printer kq_bitrgb_device = make_bit(
    "bitrgb",
    kx_make_color_info(3, 3, kx_cinfo_polarity_additive, 4, kx_cinfo_no_gray_index, 1, 1, 2, 2,
                       "DeviceRGB"),
    bit_procs(kx_default_rgb_map_rgb_color, bit_map_color_rgb), bit_print_page, -1);

// Subtractive, with component 3 (black) as the gray component. Depth 4 matches the 1-bit column of
// the CMYK row in depth_table.
const bit_printer kq_bitcmyk_device = make_bit(
    "bitcmyk",
    kx_make_color_info(4, 4, kx_cinfo_polarity_subtractive, 4, 3, 1, 1, 2, 2, "DeviceCMYK"),
    bit_procs(bit_map_cmyk_color, bit_map_color_rgb), bit_print_page, -1);

// Depth 32 is 8 bits each for tag, R, G and B, although the device counts 3 components: the tag is
// not a colour.
const bit_printer kq_bitrgbtags_device = make_bit(
    "bitrgbtags",
    kx_make_color_info(3, 3, kx_cinfo_polarity_additive, 32, kx_cinfo_no_gray_index, 255, 255,
                       256, 256, "DeviceRGB"),
    bittag_procs(), bittags_print_page, 0);

// ---- Colours ----------------------------------------------------------------------

kx_color_index bit_mono_map_color(kx_device* dev, const kx_color_value cv[]) {
    const int depth = dev->color_info.depth;
    if (depth == 1) return cv[0] < 32768 ? 1 : 0;   // 1 is black
    // Keeps the top bits, so larger values are lighter, the reverse of the 1-bit case. The shift
    // uses the depth, as bit_map_color_rgb does for gray; the cap at 16 keeps it from going
    // negative.
    return static_cast<kx_color_index>(cv[0]) >> (16 - std::min(depth, 16));
}

kx_color_index bit_map_cmyk_color(kx_device* dev, const kx_color_value cv[]) {
    const int bpc = dev->color_info.depth / 4;
    if (bpc <= 0) return 0;
    // Each component keeps its top bpc bits, and cyan ends up highest, black lowest. At depth 32,
    // full cyan alone is 0xffff >> 8 = 0xff, moved up three times by 8 to 0xff000000.
    const int drop = 16 - bpc;
    kx_color_index color = 0;
    for (int i = 0; i < 4; ++i) color = (color << bpc) | (cv[i] >> drop);
    // kx_no_color_index is reserved to mean no colour, so a real pixel that comes out equal to it
    // gives up one step of black.
    return color == kx_no_color_index ? color - 1 : color;
}

int bit_map_color_rgb(kx_device* dev, kx_color_index color, kx_color_value rgb[3]) {
    const int depth = dev->color_info.depth;
    const int ncomp = natural_components(dev);
    if (ncomp == 4) {
        const int bpc = depth / 4;
        const std::uint64_t mask = (std::uint64_t{1} << bpc) - 1;
        const std::uint64_t k = color & mask, y = (color >> bpc) & mask,
                            m = (color >> 2 * bpc) & mask, c = (color >> 3 * bpc) & mask;
        // Black scales down what each ink leaves of the light, then the result is stretched to 16
        // bits. At 8 bits with k = 127 and no cyan: 128 * 255 / 255 = 128, and 128 * 65535 / 255 =
        // 32896.
        const auto comp = [&](std::uint64_t v) {
            return static_cast<kx_color_value>((mask - k) * (mask - v) / mask * 65535 / mask);
        };
        rgb[0] = comp(c);
        rgb[1] = comp(m);
        rgb[2] = comp(y);
    } else if (ncomp == 3) {
        const int bpc = depth / 3;
        const std::uint64_t mask = (std::uint64_t{1} << bpc) - 1;
        // Red sits in the highest field. Multiplying before dividing makes a full field come out
        // as exactly 65535.
        rgb[0] = static_cast<kx_color_value>(((color >> 2 * bpc) & mask) * 65535 / mask);
        rgb[1] = static_cast<kx_color_value>(((color >> bpc) & mask) * 65535 / mask);
        rgb[2] = static_cast<kx_color_value>((color & mask) * 65535 / mask);
    } else if (depth == 1) {
        rgb[0] = rgb[1] = rgb[2] = color ? 0 : 0xffff;
    } else {
        const std::uint64_t max = (std::uint64_t{1} << depth) - 1;
        rgb[0] = rgb[1] = rgb[2] = static_cast<kx_color_value>((color & max) * 65535 / max);
    }
    return 0;
}

// The tag is the one current in the device's memory when the colour is mapped, so the same RGB
// under two tags gives two different pixels.
kx_color_index bittag_rgb_map_rgb_color(kx_device* dev, const kx_color_value cv[]) {
    const auto tag = static_cast<kx_color_index>(kq_current_object_tag(dev->memory) & 0xff);
    return tag << 24 | static_cast<kx_color_index>(cv[0] >> 8) << 16 |
           static_cast<kx_color_index>(cv[1] >> 8) << 8 | (cv[2] >> 8);
}

int bittag_map_color_rgb(kx_device*, kx_color_index color, kx_color_value rgb[3]) {
    // 65535 / 255 is 257, so a byte is repeated in both halves: 0x80 becomes 0x8080. The tag byte
    // is dropped.
    rgb[0] = static_cast<kx_color_value>(((color >> 16) & 0xff) * 65535 / 255);
    rgb[1] = static_cast<kx_color_value>(((color >> 8) & 0xff) * 65535 / 255);
    rgb[2] = static_cast<kx_color_value>((color & 0xff) * 65535 / 255);
    return 0;
}

// ---- Parameters ---------------------------------------------------------------------

int bit_get_params(kx_device* dev, kq_param_list* plist) {
    bit_printer* bdev = bdev_of(dev);
    const int ncomps = dev->color_info.num_components;
    const int natural = natural_components(dev);
    // The printer code reports on the device with its natural component count; the count in force
    // is put back right after, whatever the result.
    dev->color_info.num_components = natural;
    const int pcode = kdev_prn_get_params(dev, plist);
    dev->color_info.num_components = ncomps;
    const int force_mono = ncomps != natural ? 1 : 0;
    const int fmcode = param_write_int(plist, "ForceMono", &force_mono);
    const int flcode = param_write_int(plist, "FirstLine", &bdev->FirstLine);
    const int llcode = param_write_int(plist, "LastLine", &bdev->LastLine);
    // All the keys are written even after an error, and the first negative code in this order is
    // returned, so a LastLine error hides an earlier one.
    for (const int c : {llcode, flcode, fmcode, pcode})
        if (c < 0) return c;
    return 0;
}

int bit_put_params(kx_device* dev, kq_param_list* plist) {
    bit_printer* bdev = bdev_of(dev);
    const int old_ncomps = dev->color_info.num_components;
    const int old_depth = dev->color_info.depth;
    int ncomps = old_ncomps;
    int first_line = bdev->FirstLine, last_line = bdev->LastLine;
    const int natural = natural_components(dev);
    dev->color_info.num_components = natural;
    int ecode = 0;
    int code;

    // Bits per component from the first of the Values keys present.
    int bpc = 0;
    // Absent keys (code 1) are skipped and the first one present settles the width. A value is a
    // number of levels: 256 gives 8 bits, while 100 is a range error.
    for (const char* key : {"GrayValues", "RedValues", "GreenValues", "BlueValues"}) {
        int v = 0;
        code = param_read_int(plist, key, &v);
        if (code == 1) continue;
        if (code == 0) {
            switch (v) {
            case 2: bpc = 1; break;
            case 4: bpc = 2; break;
            case 16: bpc = 4; break;
            case 32: bpc = 5; break;
            case 256: bpc = 8; break;
            case 4096: bpc = 12; break;
            case 65536: bpc = 16; break;
            default: code = kq_error_rangecheck; break;
            }
        }
        if (code < 0) ecode = param_signal_error(plist, key, code);
        // Leaves the key loop; the breaks above leave just the switch.
        break;
    }
    // With no key the present width is kept. Integer division drops the padding: a 4-bit RGB pixel
    // gives 4 / 3 = 1.
    if (bpc == 0) bpc = dev->color_info.depth / natural;

    int force_mono = 0;
    code = param_read_int(plist, "ForceMono", &force_mono);
    if (code == 0) {
        if (force_mono == 1)
            ncomps = 1;
        else if (force_mono == 0)
            ncomps = natural;
        else
            ecode = param_signal_error(plist, "ForceMono", kq_error_rangecheck);
    } else if (code < 0) {
        ecode = param_signal_error(plist, "ForceMono", code);
    }
    if (ecode >= 0) {
        if ((code = param_read_int(plist, "FirstLine", &first_line)) < 0 ||
            (code = param_read_int(plist, "LastLine", &last_line)) < 0)
            ecode = param_signal_error(plist, code == 0 ? "LastLine" : "FirstLine", code);
    }
    const int bi = bpc_index(bpc);
    if (ecode >= 0 && bi < 0) ecode = kq_error_rangecheck;   // a depth from no key we know
    if (ecode < 0) {
        // Up to here the component count is the one field of the device that has changed, so
        // putting it back undoes the whole call.
        dev->color_info.num_components = old_ncomps;
        return ecode;
    }

    const kx_device_color_info save_info = dev->color_info;
    const int row = natural == 1 ? 0 : natural == 3 ? 1 : 2;
    // The row goes by the natural count, so ForceMono does not shrink the pixel. The new depth and
    // levels are in place before the printer reads its own keys.
    dev->color_info.depth = static_cast<std::uint8_t>(depth_table[row][bi]);
    const std::uint32_t levels = std::uint32_t{1} << bpc;
    dev->color_info.max_gray = dev->color_info.max_color = levels - 1;
    dev->color_info.dither_grays = dev->color_info.dither_colors = levels;
    code = kdev_prn_put_params(dev, plist);
    if (code < 0) {
        // save_info was taken while the natural count was set, so the old count has to be restored
        // separately.
        dev->color_info = save_info;
        dev->color_info.num_components = old_ncomps;
        return code;
    }

    dev->color_info.num_components = ncomps;
    // A page buffer laid out for the old pixels cannot hold the new ones, so the device is closed
    // and must be opened again.
    if (dev->color_info.depth != old_depth || ncomps != old_ncomps) kq_closedevice(dev);
    if (natural == 4) {
        // Depths 4 and 32 have mappings of their own; bit_map_cmyk_color works out the field width
        // for the others.
        const dev_proc_map_cmyk_color map = dev->color_info.depth == 4 ? cmyk_1bit_map_cmyk_color
                                            : dev->color_info.depth == 32
                                                ? cmyk_8bit_map_cmyk_color
                                                : bit_map_cmyk_color;
        dev->procs.map_cmyk_color = map;
        // When orig_procs is filled in, it gets the same mapping, so the two tables agree.
        if (bdev->orig_procs.open_device) bdev->orig_procs.map_cmyk_color = map;
    }
    // Has to come after the final depth and component count are set, since the masks and shifts
    // describe that layout.
    set_linear_color_bits_mask_shift(dev);
    dev->color_info.separable_and_linear = kx_cinfo_sep_lin;
    // Rows before the first one do not exist.
    bdev->FirstLine = std::max(first_line, 0);
    // Stored at the very end, so a failed call leaves the old rows in force. A negative pair
    // becomes 0 and 0, the whole page.
    bdev->LastLine = std::max(last_line, 0);
    return 0;
}

// Tagging is switched on before the keys are read and stays on if one of them fails.
int bittag_put_params(kx_device* dev, kq_param_list* plist) {
    kq_enable_object_tagging(dev->memory);
    return kdev_prn_put_params(dev, plist);
}

namespace {

// Four planes of `count` bytes laid out as tag, R, G, B per pixel.
void interleave_tag_rgb(const std::uint8_t* t, const std::uint8_t* r, const std::uint8_t* g, const std::uint8_t* b,
                        int count, std::uint8_t* out) {
    int i = 0;
#if defined(__SSE2__)
    // Takes 16 pixels a turn and writes 64 bytes. The loads and stores are the unaligned kind
    // because a clipped rectangle can start at any byte.
    for (; i + 16 <= count; i += 16, out += 64) {
        const __m128i tv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i));
        const __m128i rv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + i));
        const __m128i gv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(g + i));
        const __m128i bv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
        // Pairing bytes gives t0 r0 t1 r1 and g0 b0 g1 b1; pairing those as 16-bit units gives t0
        // r0 g0 b0 t1 r1 g1 b1.
        const __m128i tr_lo = _mm_unpacklo_epi8(tv, rv), tr_hi = _mm_unpackhi_epi8(tv, rv);
        const __m128i gb_lo = _mm_unpacklo_epi8(gv, bv), gb_hi = _mm_unpackhi_epi8(gv, bv);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(tr_lo, gb_lo));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi16(tr_lo, gb_lo));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), _mm_unpacklo_epi16(tr_hi, gb_hi));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 48), _mm_unpackhi_epi16(tr_hi, gb_hi));
    }
#endif
    // Finishes what the wide loop left, or does everything without SSE2: of 20 pixels, the last 4.
    // A count of zero or less writes nothing.
    for (; i < count; ++i) {
        *out++ = t[i];
        *out++ = r[i];
        *out++ = g[i];
        *out++ = b[i];
    }
}

}  // namespace

int bit_put_image(kx_device* dev, const std::uint8_t** planes, int num_chan, int x, int y,
                  int width, int height, int row_stride, int plane_stride, int alpha_plane,
                  int tag_plane) {
    // Alpha index 0 (or none) is data already blended: taken; an alpha
    // plane still to apply is not.
    if (alpha_plane > 0 || plane_stride == 0) return 0;
    // Exactly three colour planes are taken, and the tag plane must have an index above 0, since
    // planes 0 to 2 are read as R, G and B.
    if (num_chan != 3 || tag_plane <= 0) return -1;
    kx_device_printer* pdev = prn_dev(dev);
    // Rows are stored straight into the page's memory, which needs an unbanded page, its line
    // pointers and 4-byte pixels.
    kx_device_memory* mdev = prn_as_memory(pdev);
    if (prn_is_banded(pdev) || !mdev->line_ptrs || dev->color_info.depth != 32)
        return_error(kq_error_rangecheck);
    // Only the part of the rectangle on the page is stored.
    const int x0 = std::max(x, 0), y0 = std::max(y, 0);
    // The sum is made in 64 bits so that a large x plus width cannot overflow before it is cut to
    // the page.
    const int x1 = static_cast<int>(std::min<std::int64_t>(std::int64_t{x} + width, dev->width));
    const int y1 = static_cast<int>(std::min<std::int64_t>(std::int64_t{y} + height, dev->height));
    for (int row = y0; row < y1; ++row) {
        std::uint8_t* out = mdev->line_ptrs[row] + std::size_t{4} * x0;
        // Skips the source rows and columns that were clipped away. With x = -3 and width 10, x0
        // is 0, reading starts at source column 3 and 7 pixels are stored on a wide enough page.
        const std::size_t off = static_cast<std::size_t>(row - y) * row_stride;
        const std::size_t o = off + static_cast<std::size_t>(x0 - x);
        interleave_tag_rgb(planes[tag_plane] + o, planes[0] + o, planes[1] + o, planes[2] + o, x1 - x0, out);
    }
    // The full height is returned even if rows fell off the page: those count as dealt with.
    return height;
}

// ---- Pages ----------------------------------------------------------------------------

namespace {

int write_rows(kx_device_printer* pdev, std::FILE* file, const char* cname) {
    bit_printer* bdev = static_cast<bit_printer*>(pdev);
    kx_device* dev = pdev;
    // The buffer has the padded row size, while only the unpadded bytes reach the file.
    const std::uint32_t raster = kx_device_raster(dev, true);
    const std::uint32_t line = kx_device_raster(dev, false);
    auto* row = static_cast<std::uint8_t*>(kq_alloc_bytes(dev->memory, raster ? raster : 8, cname));
    if (!row) return_error(kq_error_vmerror);
    const int h = dev->height;
    // Lines past the page move to its last row: on 100 rows, 10 to 250 prints 10 to 99.
    int first = std::min(std::max(bdev->FirstLine, 0), h - 1);
    int last = std::min(std::max(bdev->LastLine, 0), h - 1);
    if (bdev->FirstLine == 0 && bdev->LastLine == 0) {
        first = 0;
        last = h - 1;
    }
    // The page is still rendered for the null file, only not written.
    const bool discard = std::strcmp(pdev->fname, "nul") == 0 ||
                         std::strcmp(pdev->fname, "/dev/null") == 0;
    // A LastLine above FirstLine on the page walks backwards: 20 to 10 writes 11 rows, row 20
    // first.
    const int step = last < first ? -1 : 1;
    if (h > 0) {
        // The end test follows the write, so both end rows are included and first == last gives
        // one row.
        for (int y = first;; y += step) {
            std::uint8_t* data = row;
            kdev_prn_get_bits(pdev, y, row, &data);
            if (!discard && data) std::fwrite(data, 1, line, file);
            if (y == last) break;
        }
    }
    kq_free_object(dev->memory, row, cname);
    return 0;
}

}  // namespace

int bit_print_page(kx_device_printer* pdev, std::FILE* file) {
    return write_rows(pdev, file, "bit_print_page(in)");
}

// The header gives the full height, and the rows match it because bittag_put_params reads no line
// keys. Each pixel is 4 bytes, so a reader has to allow for the tag before R, G and B.
int bittags_print_page(kx_device_printer* pdev, std::FILE* file) {
    std::fprintf(file, "P6\n%d %d\n255\n", pdev->width, pdev->height);
    return write_rows(pdev, file, "bit_print_page(in)");
}

}  // namespace corvane
