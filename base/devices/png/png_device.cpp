// PNG file devices.
#include "base/devices/png/png_device.h"

#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/color/color_encode.h"
#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/core/lib_ctx.h"
#include "base/device/device_mgmt.h"
#include "base/devices/png/png_write.h"
#include "base/param/c_param_list.h"
#include "base/param/param_list.h"

namespace corvane {

namespace {

// Sets up printer devices that write a page buffer as PNG, one per pixel layout, and adds the
// drawing procedures of a variant with transparency. png_print_page turns the device depth into a
// page descriptor and hands it to png_write_page, which pulls rows back through next_row. The
// pngalpha pixel is 32 bits: red, green and blue from the top, then transparency (0 = opaque) in
// the low byte, which its encode, fill and blend code must all agree on. Opening that device puts
// its own fill procedure in front of the page buffer's, so the saved pointer is only usable after
// pngalpha_open.
constexpr kx_device_procs png_procs(dev_proc_map_rgb_color map_rgb,
                                    dev_proc_map_color_rgb map_color_rgb) {
    kx_device_procs p = prn_std_procs;
    p.map_rgb_color = map_rgb;
    p.map_color_rgb = map_color_rgb;
    return p;
}

constexpr kx_device_printer make_png(const char* name, const kx_device_color_info& ci,
                                     const kx_device_procs& procs) {
    return kx_make_prn_prototype(sizeof(kx_device_printer), name, 612, 792, 72, 72, ci, procs,
                                 prn_default_page_procs(png_print_page));
}

int pngalpha_map_color_rgb(kx_device* dev, kx_color_index color, kx_color_value rgb[3]) {
    return pngalpha_decode_color(dev, color, rgb);
}

// The fill procedure is not set here: pngalpha_open puts it in place once there is a page buffer
// procedure to save.
constexpr pngalpha_device make_pngalpha() {
    kx_device_procs p = prn_std_procs;
    p.open_device = pngalpha_open;
    p.map_rgb_color = pngalpha_encode_color;
    p.map_color_rgb = pngalpha_map_color_rgb;
    p.encode_color = pngalpha_encode_color;
    p.decode_color = pngalpha_decode_color;
    p.get_params = pngalpha_get_params;
    p.put_params = pngalpha_put_params;
    pngalpha_device d{};
    // The assignment fills only the base part of d, yet the size passed is that of the whole
    // derived struct, so that it covers the two added fields.
    static_cast<kx_device_printer&>(d) = kx_make_prn_prototype(
        sizeof(pngalpha_device), "pngalpha", 612, 792, 72, 72,
        kx_make_color_info(3, 3, kx_cinfo_polarity_additive, 32, kx_cinfo_no_gray_index, 255,
                           255, 256, 256, "DeviceRGB"),
        p, prn_default_page_procs(png_print_page));
    d.background = 0xffffff;
    return d;
}

// max is passed twice and max + 1 twice: 5 gives 5 and 6, 65535 gives 65535 and 65536. The last no
// longer fits 16 bits, hence the 32-bit parameter.
constexpr kx_device_color_info rgb_info(int depth, std::uint32_t max) {
    return kx_make_color_info(3, 3, kx_cinfo_polarity_additive, depth, kx_cinfo_no_gray_index,
                              max, max, max + 1, max + 1, "DeviceRGB");
}

}  // namespace

const kx_device_printer kq_png16m_device =
    make_png("png16m", rgb_info(24, 255),
             png_procs(kx_default_rgb_map_rgb_color, kx_default_rgb_map_color_rgb));
// One gray component read as black and white (1 = black through the b/w
// map), as on the other 1-bit printers: the colour model stays the additive
// gray one, for which the mapping procedures exist.
const kx_device_printer kq_pngmono_device = make_png(
    "pngmono",
    kx_make_color_info(1, 1, kx_cinfo_polarity_additive, 1, 0, 1, 0, 2, 0, "DeviceGray"),
    prn_std_procs);
const kx_device_printer kq_png16_device =
    make_png("png16", rgb_info(4, 1), png_procs(pc_4bit_map_rgb_color, pc_4bit_map_color_rgb));
const kx_device_printer kq_png256_device =
    make_png("png256", rgb_info(8, 5), png_procs(pc_8bit_map_rgb_color, pc_8bit_map_color_rgb));
// Has the same depth as png256; png_print_page tells them apart by component count and gray index,
// so this colour info must keep one component and a gray index to be written without a palette.
const kx_device_printer kq_pnggray_device =
    make_png("pnggray", kx_color_info_gray(8),
             png_procs(kx_default_gray_map_rgb_color, kx_default_gray_map_color_rgb));
const kx_device_printer kq_png48_device =
    make_png("png48", rgb_info(48, 65535),
             png_procs(kx_default_rgb_map_rgb_color, kx_default_rgb_map_color_rgb));
const pngalpha_device kq_pngalpha_device = make_pngalpha();

// ---- Pages ------------------------------------------------------------------------------

namespace {

// Rows are read into two buffers in turn, so that the row before stays for
// the writer to compare with.
struct row_source {
    kx_device_printer* pdev;
    // Two halves of one allocation that png_print_page owns and frees.
    std::uint8_t* rows[2];
    std::uint32_t line;
};

// Row callback for png_write_page. Row 5 goes to rows[1] while row 4 is still in rows[0], and row
// 6 then overwrites row 4, so a returned pointer holds for one further call. With a single buffer
// the writer would compare each row with itself.
int next_row(void* ctx, int y, std::uint8_t** row) {
    auto* src = static_cast<row_source*>(ctx);
    std::uint8_t* buf = src->rows[y & 1];
    const int code = kdev_prn_copy_scan_lines(src->pdev, y, buf, src->line);
    // A negative code ends the writer's row loop and comes back as the result of png_write_page.
    if (code < 0) return code;
    *row = buf;
    return 0;
}

// Recognises the device by its get_params procedure. Only then may the pointer be cast to
// pngalpha_device, since a plain printer has no background field; replacing that procedure in a
// pngalpha device would break the test.
bool is_pngalpha(const kx_device* dev) { return dev->procs.get_params == pngalpha_get_params; }

}  // namespace

int png_print_page(kx_device_printer* pdev, std::FILE* file) {
    kx_device* dev = pdev;
    // A PNG file holds one image: a second page in the same file (a name
    // without a page number) would make it invalid.  The page is refused;
    // the file keeps the first one.  Output that is thrown away takes any
    // number of pages.
    if (!kdev_prn_file_is_new(pdev) && !kdev_prn_output_is_null(pdev->fname)) {
        errprintf(dev->memory,
                  "**** %s: page %ld not written: the PNG file %s holds one page; put %%d in OutputFile "
                  "for one file per page.\n",
                  dev->name, static_cast<long>(dev->PageCount) + 1, pdev->fname);
        return_error(kq_error_limitcheck);
    }
    const int depth = dev->color_info.depth;
    // Value-initialised because each case sets only what differs, while the writer tests the
    // palette, background and invert fields on every page.
    png_page_desc d{};
    d.file = file;
    d.width = dev->width;
    d.height = dev->height;
    switch (depth) {
    case 1:
        d.bit_depth = 1;
        d.color_type = PNG_COLOR_TYPE_GRAY;
        // In the page buffer 1 is black, in PNG gray 1 is white.
        d.invert_mono = true;
        break;
    case 4:
        d.bit_depth = 4;
        d.color_type = PNG_COLOR_TYPE_PALETTE;
        break;
    case 8:
        d.bit_depth = 8;
        d.color_type = dev->color_info.num_components > 1 ||
                               dev->color_info.gray_index == kx_cinfo_no_gray_index
                           ? PNG_COLOR_TYPE_PALETTE
                           : PNG_COLOR_TYPE_GRAY;
        break;
    case 24:
        d.bit_depth = 8;
        d.color_type = PNG_COLOR_TYPE_RGB;
        break;
    case 32: {
        d.bit_depth = 8;
        d.color_type = PNG_COLOR_TYPE_RGB_ALPHA;
        // The low byte holds transparency and PNG wants opacity: 0 must reach the file as 255.
        d.invert_alpha = true;
        d.has_bkgd = true;
        const int bg = is_pngalpha(dev) ? static_cast<pngalpha_device*>(pdev)->background
                                        : 0xffffff;
        // Splits 0xRRGGBB: 0x336699 gives 0x33, 0x66, 0x99.
        d.bkgd_rgb[0] = static_cast<std::uint8_t>(bg >> 16);
        d.bkgd_rgb[1] = static_cast<std::uint8_t>(bg >> 8);
        d.bkgd_rgb[2] = static_cast<std::uint8_t>(bg);
        break;
    }
    case 48:
        // The page buffer holds samples most significant byte first, as
        // PNG does: no byte swapping.
        d.bit_depth = 16;
        d.color_type = PNG_COLOR_TYPE_RGB;
        break;
    default:
        // Nothing has been allocated yet, so there is nothing to free on this return.
        return_error(kq_error_rangecheck);
    }
    // Dots per inch times inches per metre, cut to an integer: 72 dpi gives 2834.
    d.x_pixels_per_metre = static_cast<std::uint32_t>(dev->HWResolution[0] * 39.37007874015748);
    d.y_pixels_per_metre = static_cast<std::uint32_t>(dev->HWResolution[1] * 39.37007874015748);
    char software[80];
    const long rev = kq_revision_number();
    // The last two digits are the minor part: a revision of 1003 prints as 10.03.
    std::snprintf(software, sizeof software, "%s %d.%02d", kq_program_name(),
                  static_cast<int>(rev / 100), static_cast<int>(rev % 100));
    // Points into a local array, so the descriptor must not outlive this call.
    d.software = software;

    const std::uint32_t line = kx_device_raster(dev, false);
    const std::uint32_t padded = kx_device_raster(dev, true);
    // The buffers are spaced by the padded raster, though rows are read and written at the
    // unpadded length. A raster of zero still gets 8 bytes per buffer.
    const std::uint32_t row_size = padded ? padded : 8;
    auto* row = static_cast<std::uint8_t*>(
        kq_alloc_bytes(dev->memory, 2 * row_size, "png raster buffer"));
    if (!row) return_error(kq_error_vmerror);
    std::uint8_t* palette = nullptr;
    if (d.color_type == PNG_COLOR_TYPE_PALETTE) {
        // Room for 256 entries of 3 bytes, the most that the palette depths need: depth 4 uses 16
        // entries, depth 8 all 256.
        palette = static_cast<std::uint8_t*>(kq_alloc_bytes(dev->memory, 768, "png palette"));
        if (!palette) {
            kq_free_object(dev->memory, row, "png raster buffer");
            return_error(kq_error_vmerror);
        }
        d.palette_entries = 1 << depth;
        // The palette is the device's own decoding of every possible pixel value, so pixels can go
        // to the file unchanged as indexes.
        for (int i = 0; i < d.palette_entries; ++i) {
            kx_color_value rgb[3] = {0, 0, 0};
            dev->procs.map_color_rgb(dev, static_cast<kx_color_index>(i), rgb);
            // Colour values have 16 bits, palette entries 8: the high byte is kept.
            for (int c = 0; c < 3; ++c) palette[3 * i + c] = static_cast<std::uint8_t>(rgb[c] >> 8);
        }
        d.palette = palette;
    }
    row_source src{pdev, {row, row + row_size}, line};
    d.row_bytes = line;
    d.get_row = next_row;
    d.ctx = &src;
    // Rows are fetched during this call, so src, both buffers and the palette must stay alive
    // until it returns. libpng errors are caught inside it and come back as a code, which is why
    // the two frees below are reached on failure too.
    const int code = png_write_page(&d);
    if (palette) kq_free_object(dev->memory, palette, "png palette");
    kq_free_object(dev->memory, row, "png raster buffer");
    return code;
}

// ---- pngalpha ------------------------------------------------------------------------------

kx_color_index pngalpha_encode_color(kx_device*, const kx_color_value cv[]) {
    // Opaque: transparency 0 in the low byte.
    return static_cast<kx_color_index>(cv[0] >> 8) << 24 |
           static_cast<kx_color_index>(cv[1] >> 8) << 16 |
           static_cast<kx_color_index>(cv[2] >> 8) << 8;
}

// Multiplying by 257 repeats the byte in both halves: 0x80 becomes 0x8080 and 0xff becomes 0xffff,
// so encoding the result gives the same byte again. Transparency is dropped.
int pngalpha_decode_color(kx_device*, kx_color_index color, kx_color_value out[]) {
    out[0] = static_cast<kx_color_value>(((color >> 24) & 0xff) * 257);
    out[1] = static_cast<kx_color_value>(((color >> 16) & 0xff) * 257);
    out[2] = static_cast<kx_color_value>(((color >> 8) & 0xff) * 257);
    return 0;
}

namespace {

// Makes the default buffer device, then swaps in the blending copy_alpha. *pbdev is touched only
// when creation succeeded.
int pngalpha_create_buf_device(kx_device** pbdev, kx_device* target, int y,
                               const kx_render_plane_t* render_plane, kq_memory_t* mem,
                               kx_band_complexity_t* band_complexity) {
    const int code =
        kx_default_create_buf_device(pbdev, target, y, render_plane, mem, band_complexity);
    if (code >= 0) (*pbdev)->procs.copy_alpha = pngalpha_copy_alpha;
    return code;
}

void install_fill(pngalpha_device* adev) {
    // Without this test a second call would save pngalpha_fill_rectangle as its own original, and
    // the next fill would recurse without end.
    if (adev->procs.fill_rectangle == pngalpha_fill_rectangle) return;
    adev->orig_fill_rectangle = adev->procs.fill_rectangle;
    adev->procs.fill_rectangle = pngalpha_fill_rectangle;
}

}  // namespace

int pngalpha_open(kx_device* dev) {
    auto* adev = static_cast<pngalpha_device*>(dev);
    // Set before the open call so that buffer devices created from then on get the blending
    // procedure. The fill procedure has to wait until after it, because the one to save is the one
    // the opened device ends up with.
    adev->printer_procs.create_buf_device = pngalpha_create_buf_device;
    const int code = kdev_prn_open(dev);
    if (code < 0) return code;
    install_fill(adev);
    return code;
}

// Only a fill of the exact page rectangle in opaque white is changed. A smaller white rectangle,
// or a full page in another colour, is painted as given.
int pngalpha_fill_rectangle(kx_device* dev, int x, int y, int w, int h, kx_color_index color) {
    auto* adev = static_cast<pngalpha_device*>(dev);
    // Erasing the page to opaque white makes it transparent white instead.
    if (x == 0 && y == 0 && w == dev->width && h == dev->height && color == 0xffffff00)
        color = 0xffffffff;
    return adev->orig_fill_rectangle(dev, x, y, w, h, color);
}

// Paints a colour through a coverage mask of 1, 2 or 4 bits per pixel. For 2 and 4 bits, each page
// row is read back, blended into lout and written again, with the transparency byte updated along
// with the colour.
int pngalpha_copy_alpha(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                        kx_bitmap_id id, int x, int y, int w, int h, kx_color_index color,
                        int depth) {
    // One-bit masks need no blending: 0 bits are passed as no colour and leave the page as it is,
    // 1 bits paint.
    if (depth == 1)
        return dev->procs.copy_mono(dev, data, data_x, raster, id, x, y, w, h,
                                    kx_no_color_index, color);
    if (dev->color_info.depth != 32 || (depth != 2 && depth != 4)) return_error(kq_error_rangecheck);
    // Clip to the page.
    if (x < 0) data_x -= x, w += x, x = 0;
    // With y = -2 the data pointer moves forward two mask rows and h shrinks by two.
    if (y < 0) data -= static_cast<std::ptrdiff_t>(y) * raster, h += y, y = 0;
    w = std::min(w, dev->width - x);
    h = std::min(h, dev->height - y);
    if (w <= 0 || h <= 0) return 0;
    const std::uint32_t line = kx_device_raster(dev, true);
    auto* lin = static_cast<std::uint8_t*>(kq_alloc_bytes(dev->memory, line, "copy_alpha(lin)"));
    auto* lout = static_cast<std::uint8_t*>(
        kq_alloc_bytes(dev->memory, static_cast<std::uint32_t>(w) * 4, "copy_alpha(lout)"));
    int code = 0;
    // Both results are tested together; the loop is then skipped and the frees at the end release
    // whichever buffer was obtained.
    if (!lin || !lout) code = kq_error_vmerror;
    const std::uint32_t nr = (color >> 24) & 0xff, ng = (color >> 16) & 0xff,
                        nb = (color >> 8) & 0xff;
    for (int r = 0; code >= 0 && r < h; ++r) {
        // get_bits receives the address of cur and may point it elsewhere, so old pixels are read
        // through cur and not lin.
        std::uint8_t* cur = lin;
        code = dev->procs.get_bits(dev, y + r, lin, &cur);
        if (code < 0) break;
        const std::uint8_t* src = data + static_cast<std::ptrdiff_t>(r) * raster;
        for (int i = 0; i < w; ++i) {
            const int sx = data_x + i;
            int a;
            // Both depths are brought to coverage 0 to 15; two-bit values become 0, 5, 10 or 15.
            // For sx = 5 at depth 2, the pixel is in byte 1, shifted down by 4.
            if (depth == 2)
                a = ((src[sx >> 2] >> (6 - 2 * (sx & 3))) & 3) * 5;
            else
                a = (src[sx >> 1] >> ((sx & 1) ? 0 : 4)) & 15;
            const std::uint8_t* old = cur + 4 * static_cast<std::size_t>(x + i);
            std::uint8_t* out = lout + 4 * static_cast<std::size_t>(i);
            if (a == 15) {
                out[0] = static_cast<std::uint8_t>(nr);
                out[1] = static_cast<std::uint8_t>(ng);
                out[2] = static_cast<std::uint8_t>(nb);
                out[3] = static_cast<std::uint8_t>(color & 0xff);
            } else if (a == 0) {
                std::memcpy(out, old, 4);
            } else {
                // t is the old transparency, u the old opacity still showing (times 15), v the new
                // opacity. On a fully transparent pixel with a = 5, u is 0 and v is 85: the colour
                // comes out as the pure new one, with transparency 170. On an opaque pixel v is
                // 255 and the colours mix 10 to 5. Since a is at least 1 here, v is at least 17
                // and the division below never meets zero.
                const std::uint32_t t = old[3];
                const std::uint32_t u = static_cast<std::uint32_t>(15 - a) * (255 - t);
                const std::uint32_t v = (static_cast<std::uint32_t>(a) * 255 + u) / 15;
                const std::uint32_t nc[3] = {nr * 257, ng * 257, nb * 257};
                for (int c = 0; c < 3; ++c) {
                    const std::uint64_t o = old[c] * 257u;
                    std::uint64_t val = (o * u + static_cast<std::uint64_t>(a) * nc[c] * 255) /
                                        (static_cast<std::uint64_t>(v) * 15);
                    // The division that gave v rounds down, so the quotient can pass the top: a =
                    // 1 and t = 254 give v = 17, and white on white yields 69133.
                    if (val > 65535) val = 65535;
                    out[c] = static_cast<std::uint8_t>(val >> 8);
                }
                out[3] = static_cast<std::uint8_t>(255 - std::min<std::uint32_t>(v, 255));
            }
        }
        // Sent without a bitmap id, as lout holds different pixels on each row.
        code = dev->procs.copy_color(dev, lout, 0, w * 4, kx_no_bitmap_id, x, y + r, w, 1);
    }
    if (lin) kq_free_object(dev->memory, lin, "copy_alpha(lin)");
    if (lout) kq_free_object(dev->memory, lout, "copy_alpha(lout)");
    return code < 0 ? code : 0;
}

int pngalpha_put_params(kx_device* dev, kq_param_list* plist) {
    auto* adev = static_cast<pngalpha_device*>(dev);
    // Starts from the current value, so that it is kept if the list supplies none, and stays local
    // until the printer parameters are accepted; a failure there leaves the device's background
    // unchanged.
    int background = adev->background;
    int code = param_read_int(plist, "BackgroundColor", &background);
    if (code < 0) return param_signal_error(plist, "BackgroundColor", code);
    code = kdev_prn_put_params(dev, plist);
    if (code < 0) return code;
    // Keeps the 24 colour bits, so get_params reports the masked value.
    adev->background = background & 0xffffff;
    // A reallocation gives the page buffer's own fill procedure back.
    if (dev->is_open) install_fill(adev);
    return code;
}

int pngalpha_get_params(kx_device* dev, kq_param_list* plist) {
    const int code = kdev_prn_get_params(dev, plist);
    if (code < 0) return code;
    return param_write_int(plist, "BackgroundColor", &static_cast<pngalpha_device*>(dev)->background);
}

}  // namespace corvane
