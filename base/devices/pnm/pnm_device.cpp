// Portable anymap devices.
#include "base/devices/pnm/pnm_device.h"

#include <algorithm>
#include <cstring>

#include "base/color/color_encode.h"
#include "base/core/errors.h"
#include "base/core/lib_ctx.h"
#include "base/device/device_color_defaults.h"
#include "base/device/device_mgmt.h"
#include "base/color/icc_manager_cspace.h"
#include "base/image/image_types.h"
#include "base/param/c_param_list.h"
#include "base/param/param_list.h"

namespace corvane {

namespace {

// Renders pages as portable anymap files: bitmap, gray, colour, CMYK and separated planes, as text
// or raw samples. One device record serves the whole family; its magic digit, raw flag and print
// routine set the format. While a page is painted, the colour mapping, alpha and image procedures
// raise marks in uses_color, and at print time the optimizing gray and colour devices read them to
// choose a simpler format. A print routine picks a row procedure, and a shared loop writes the
// header, fetches each row and hands it over. Opening and parameter changes both reinstall the
// painting hooks, and a flushed page clears the marks.
pbm_printer* bdev_of(kx_device* dev) { return static_cast<pbm_printer*>(dev); }

// Starts from the standard printer table and replaces just the entries that differ here.
// ppm_output_page and ppm_put_params go into every table built this way, so a bitmap device runs
// them too.
constexpr kx_device_procs pnm_table(dev_proc_open_device open, dev_proc_map_rgb_color map_rgb,
                                    dev_proc_map_color_rgb map_color_rgb,
                                    dev_proc_get_params get_params) {
    kx_device_procs p = prn_std_procs;
    p.open_device = open;
    p.output_page = ppm_output_page;
    p.map_rgb_color = map_rgb;
    p.map_color_rgb = map_color_rgb;
    p.get_params = get_params;
    p.put_params = ppm_put_params;
    return p;
}

// A CMYK device has no RGB mapping, hence the null. The same function serves as map_cmyk_color and
// encode_color, and ppm_set_dev_procs keeps the two equal when the depth changes.
constexpr kx_device_procs cmyk_table(dev_proc_map_cmyk_color map_cmyk,
                                     dev_proc_map_color_rgb map_color_rgb) {
    kx_device_procs p = pnm_table(ppm_open, nullptr, map_color_rgb, ppm_get_params);
    p.map_cmyk_color = map_cmyk;
    p.encode_color = map_cmyk;
    return p;
}

// Opens with the plain printer procedure, not ppm_open: pbm_print_page does not consult
// uses_color, so there is no mark to reset on opening.
constexpr kx_device_procs pbm_procs =
    pnm_table(kdev_prn_open, kx_default_b_w_map_rgb_color, kx_default_b_w_map_color_rgb,
              kdev_prn_get_params);
constexpr kx_device_procs pgm_procs =
    pnm_table(ppm_open, pgm_map_rgb_color, pgm_map_color_rgb, kdev_prn_get_params);
// The default RGB mapping leaves uses_color alone, which suits the devices built on this table:
// they are made with optimize off and print in full colour whatever the marks say.
constexpr kx_device_procs ppm_procs =
    pnm_table(ppm_open, kx_default_rgb_map_rgb_color, ppm_map_color_rgb, ppm_get_params);
// Differs from ppm_procs in the RGB mapping: ppm_map_rgb_color records gray and colour as it
// encodes, and the optimizing pnm devices depend on that when they choose an output format.
constexpr kx_device_procs pnm_procs =
    pnm_table(ppm_open, ppm_map_rgb_color, ppm_map_color_rgb, ppm_get_params);
constexpr kx_device_procs pkm_procs = cmyk_table(cmyk_1bit_map_cmyk_color, cmyk_1bit_map_color_rgb);
constexpr kx_device_procs pam_procs = cmyk_table(cmyk_8bit_map_cmyk_color, cmyk_8bit_map_color_rgb);

constexpr kx_device_color_info mono_info =
    kx_make_color_info(1, 1, kx_cinfo_polarity_additive, 1, 0, 1, 0, 2, 0, "DeviceGray");
constexpr kx_device_color_info gray_info = kx_color_info_gray(8);
constexpr kx_device_color_info rgb_info =
    kx_make_color_info(3, 3, kx_cinfo_polarity_additive, 24, kx_cinfo_no_gray_index, 255, 255,
                       256, 256, "DeviceRGB");
constexpr kx_device_color_info cmyk1_info =
    kx_make_color_info(4, 4, kx_cinfo_polarity_subtractive, 4, 3, 1, 1, 2, 2, "DeviceCMYK");
constexpr kx_device_color_info cmyk8_info =
    kx_make_color_info(4, 4, kx_cinfo_polarity_subtractive, 32, 3, 255, 255, 256, 256,
                       "DeviceCMYK");

// Builds a device prototype at compile time. The default 612 x 792 at 72 dpi is an 8.5 x 11 inch
// page; the 850 x 1100 at 100 dpi given for plan9bm is the same page.
constexpr pbm_printer make_pnm(const char* name, const kx_device_color_info& ci,
                               const kx_device_procs& procs,
                               int (*print_page)(kx_device_printer*, std::FILE*), char magic,
                               bool optimize, int width = 612, int height = 792,
                               float dpi = 72) {
    pbm_printer d{};
    static_cast<kx_device_printer&>(d) = kx_make_prn_prototype(
        sizeof(pbm_printer), name, width, height, dpi, dpi, ci, procs,
        prn_default_page_procs(print_page));
    d.magic = magic;
    // Magic digits '1' to '3' are the text formats and those from '4' up hold binary samples, so
    // the raw flag follows from the digit and the two cannot disagree in a prototype.
    d.is_raw = magic >= '4' ? 1 : 0;
    d.optimize = optimize ? 1 : 0;
    return d;
}

}  // namespace

const pbm_printer kq_pbm_device = make_pnm("pbm", mono_info, pbm_procs, pbm_print_page, '1', false);
const pbm_printer kq_pbmraw_device =
    make_pnm("pbmraw", mono_info, pbm_procs, pbm_print_page, '4', false);
const pbm_printer kq_pgm_device = make_pnm("pgm", gray_info, pgm_procs, pgm_print_page, '2', false);
const pbm_printer kq_pgmraw_device =
    make_pnm("pgmraw", gray_info, pgm_procs, pgm_print_page, '5', false);
const pbm_printer kq_pgnm_device = make_pnm("pgnm", gray_info, pgm_procs, pgm_print_page, '2', true);
const pbm_printer kq_pgnmraw_device =
    make_pnm("pgnmraw", gray_info, pgm_procs, pgm_print_page, '5', true);
const pbm_printer kq_ppm_device = make_pnm("ppm", rgb_info, ppm_procs, ppm_print_page, '3', false);
const pbm_printer kq_ppmraw_device =
    make_pnm("ppmraw", rgb_info, ppm_procs, ppm_print_page, '6', false);
const pbm_printer kq_pnm_device = make_pnm("pnm", rgb_info, pnm_procs, ppm_print_page, '3', true);
const pbm_printer kq_pnmraw_device =
    make_pnm("pnmraw", rgb_info, pnm_procs, ppm_print_page, '6', true);
const pbm_printer kq_pkm_device = make_pnm("pkm", cmyk1_info, pkm_procs, pkm_print_page, '3', false);
const pbm_printer kq_pkmraw_device =
    make_pnm("pkmraw", cmyk1_info, pkm_procs, pkm_print_page, '6', false);
const pbm_printer kq_pksm_device =
    make_pnm("pksm", cmyk1_info, pkm_procs, psm_print_page, '1', false);
const pbm_printer kq_pksmraw_device =
    make_pnm("pksmraw", cmyk1_info, pkm_procs, psm_print_page, '4', false);
const pbm_printer kq_pamcmyk32_device =
    make_pnm("pamcmyk32", cmyk8_info, pam_procs, pam_print_page, '7', false);
const pbm_printer kq_pam_device = make_pnm("pam", cmyk8_info, pam_procs, pam_print_page, '7', false);
const pbm_printer kq_plan9bm_device =
    make_pnm("plan9bm", mono_info, pbm_procs, pbm_print_page, '9', true, 850, 1100, 100);

// ---- Opening and procedures ------------------------------------------------------------

void ppm_set_dev_procs(kx_device* dev) {
    // Runs on opening and again after each parameter change, so it must be repeatable. Each hook
    // is saved and replaced only when ours is not already in place; saving our own hook as the
    // next one would make it call itself without end.
    pbm_printer* bdev = bdev_of(dev);
    // Alpha copying is watched only above 4 bits a pixel. At lower depths the device keeps the
    // procedure it has.
    if (dev->color_info.depth > 4 && dev->procs.copy_alpha != pnm_copy_alpha) {
        bdev->save_copy_alpha = dev->procs.copy_alpha;
        dev->procs.copy_alpha = pnm_copy_alpha;
    }
    if (dev->procs.begin_typed_image != pnm_begin_typed_image) {
        bdev->save_begin_typed_image = dev->procs.begin_typed_image;
        dev->procs.begin_typed_image = pnm_begin_typed_image;
    }
    // Four-component devices get mappings that fit the present depth: the 8-bit pair for magic
    // '7', the 1-bit pair at 4 bits a pixel, and the general pkm pair otherwise. The choice is
    // made afresh each time because ppm_put_params can change the depth.
    if (dev->color_info.num_components == 4) {
        dev_proc_map_color_rgb to_rgb;
        dev_proc_map_cmyk_color from_cmyk;
        if (bdev->magic == '7') {
            to_rgb = cmyk_8bit_map_color_rgb;
            from_cmyk = cmyk_8bit_map_cmyk_color;
        } else if (dev->color_info.depth == 4) {
            to_rgb = cmyk_1bit_map_color_rgb;
            from_cmyk = cmyk_1bit_map_cmyk_color;
        } else {
            to_rgb = pkm_map_color_rgb;
            from_cmyk = pkm_map_cmyk_color;
        }
        dev->procs.map_color_rgb = to_rgb;
        dev->procs.map_cmyk_color = from_cmyk;
        dev->procs.encode_color = from_cmyk;
        // The printer's own table too, so that the next page memory keeps them.
        if (bdev->orig_procs.open_device) {
            bdev->orig_procs.map_color_rgb = to_rgb;
            bdev->orig_procs.map_cmyk_color = from_cmyk;
            bdev->orig_procs.encode_color = from_cmyk;
        }
    }
}

// The printer is opened first, so that the hooks installed at the end wrap whatever procedures the
// device has once it is open. If the opening fails, neither the colour layout nor the hooks are
// touched.
int ppm_open(kx_device* dev) {
    pbm_printer* bdev = bdev_of(dev);
    const int code = kdev_prn_open_planar(dev, bdev->UsePlanarBuffer);
    if (code < 0) return code;
    dev->color_info.separable_and_linear = kx_cinfo_sep_lin;
    set_linear_color_bits_mask_shift(dev);
    // A newly opened device has nothing painted, so the page starts as black and white and the
    // marks can only be raised by what is drawn.
    bdev->uses_color = 0;
    ppm_set_dev_procs(dev);
    return code;
}

int ppm_output_page(kx_device* dev, int num_copies, int flush) {
    const int code = kdev_prn_output_page(dev, num_copies, flush);
    // The marks are dropped only when the page went out and was flushed. After a failure or an
    // output without flush they stay, since they still describe what has been painted.
    if (code >= 0 && flush) bdev_of(dev)->uses_color = 0;
    return code;
}

// ---- Colours --------------------------------------------------------------------------------

// The level nearest the colour value: colour values come from fractions of
// 32760, which put an exact 8-bit level v just below v x 257, so a truncating
// division would print every such level one lower.
kx_color_index pgm_map_rgb_color(kx_device* dev, const kx_color_value cv[]) {
    const std::uint64_t max = dev->color_info.max_gray;
    // Adding 32767 before the division rounds to nearest. With max 255 and a value of 25699, one
    // below 100 x 257, the sum is 6586012 and the result 100; without the addition it would be 99.
    const kx_color_index gray = static_cast<kx_color_index>((max * cv[0] + 32767) / 65535);
    // Black and full white can be printed as a bitmap, so only a level strictly between them marks
    // the page as needing gray.
    if (gray != 0 && gray != max) bdev_of(dev)->uses_color = 1;
    return gray;
}

int pgm_map_color_rgb(kx_device* dev, kx_color_index color, kx_color_value rgb[3]) {
    // The maximum is held to at least 1 so the division below cannot be by zero, and the colour is
    // clamped to it so the result stays within 65535.
    const std::uint64_t max = std::max<std::uint32_t>(dev->color_info.max_gray, 1);
    rgb[0] = rgb[1] = rgb[2] = static_cast<kx_color_value>(std::min<std::uint64_t>(color, max) *
                                                           65535 / max);
    return 0;
}

kx_color_index ppm_map_rgb_color(kx_device* dev, const kx_color_value cv[]) {
    const int depth = dev->color_info.depth;
    kx_color_index r, g, b, max;
    int bpc;
    if (depth == 24) {
        bpc = 8;
        r = cv[0] >> 8, g = cv[1] >> 8, b = cv[2] >> 8, max = 255;
    } else {
        // Below 24 bits the three fields share the depth equally, with any spare bits left on top.
        // At depth 16 each field has 5 bits: the colour values are shifted down by 11 and the
        // largest level is 31.
        bpc = depth / 3;
        const int drop = 16 - bpc;
        r = cv[0] >> drop, g = cv[1] >> drop, b = cv[2] >> drop;
        max = (kx_color_index{1} << bpc) - 1;
    }
    pbm_printer* bdev = bdev_of(dev);
    // Unequal components set the mark to 2. A gray between black and white adds bit 1 instead of
    // assigning it, so a gray painted after a colour gives 3, which ppm_print_page still prints as
    // colour, and not 1, which would lose the colour.
    if (r != g || g != b)
        bdev->uses_color = 2;
    else if (r != 0 && r != max)
        bdev->uses_color |= 1;
    return r << (2 * bpc) | g << bpc | b;
}

int ppm_map_color_rgb(kx_device* dev, kx_color_index color, kx_color_value rgb[3]) {
    const int bpc = dev->color_info.depth / 3;
    const std::uint64_t mask = (std::uint64_t{1} << bpc) - 1;
    const std::uint64_t max = std::max<std::uint64_t>(dev->color_info.max_color, 1);
    for (int i = 0; i < 3; ++i) {
        // Red is in the highest field, so component i is shifted down by (2 - i) fields. A field
        // can hold more than max_color when the number of levels is not a power of two, hence the
        // clamp. At 8 bits a component, 128 becomes 128 x 65535 / 255 = 32896.
        const std::uint64_t v = std::min<std::uint64_t>((color >> (2 - i) * bpc) & mask, max);
        rgb[i] = static_cast<kx_color_value>(v * 65535 / max);
    }
    return 0;
}

kx_color_index pkm_map_cmyk_color(kx_device* dev, const kx_color_value cv[]) {
    const int bpc = dev->color_info.depth / 4;
    const std::uint64_t max = dev->color_info.max_color;
    kx_color_index color = 0;
    // Each turn shifts the earlier components up one field, so the first, cyan, ends highest and
    // black lowest. pkm_map_color_rgb relies on this order.
    for (int i = 0; i < 4; ++i) color = color << bpc | static_cast<kx_color_index>(cv[i] * max / 65535);
    return color;
}

int pkm_map_color_rgb(kx_device* dev, kx_color_index color, kx_color_value rgb[3]) {
    const int bpc = dev->color_info.depth / 4;
    const std::uint64_t mask = (std::uint64_t{1} << bpc) - 1;
    const std::uint64_t max = std::max<std::uint64_t>(dev->color_info.max_color, 1);
    const auto field = [&](int i) { return std::min<std::uint64_t>((color >> i * bpc) & mask, max); };
    const std::uint64_t k = field(0);
    // Each of red, green and blue is what remains after black and its own ink, multiplied
    // together. With max 255, black 128 and no cyan, red is 127 x 255 / 255 = 127, scaled to
    // 32639. The product is divided by max before scaling, to bring it back into the range of one
    // component.
    for (int i = 0; i < 3; ++i)   // c, m, y in fields 3, 2, 1
        rgb[i] = static_cast<kx_color_value>((max - k) * (max - field(3 - i)) / max * 65535 / max);
    return 0;
}

// Marks the page before passing the call on, because blending by alpha can produce levels between
// the paint and what lies under it. Even black text drawn this way needs at least gray output.
int pnm_copy_alpha(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                   kx_bitmap_id id, int x, int y, int w, int h, kx_color_index color, int depth) {
    pbm_printer* bdev = bdev_of(dev);
    const bool gray = ((color >> 16) & 0xff) == ((color >> 8) & 0xff) &&
                      ((color >> 8) & 0xff) == (color & 0xff);
    // Below 24 bits the byte-wise comparison does not match the pixel's fields, so such a call
    // adds the gray mark alone. Both marks are added with or, so an earlier colour mark survives.
    if (dev->color_info.depth < 24 || gray)
        bdev->uses_color |= 1;
    else
        bdev->uses_color |= 2;
    // The saved procedure is the one the hook replaced. The default stands in when none was saved.
    const dev_proc_copy_alpha next =
        bdev->save_copy_alpha ? bdev->save_copy_alpha : kx_default_copy_alpha;
    return next(dev, data, data_x, raster, id, x, y, w, h, color, depth);
}

// Judges an image by its description, before any sample is read: 0 adds nothing to the marks, 1
// asks for gray and 2 for colour. What it cannot judge, such as a missing type or a type other
// than 1, 3 and 4, counts as colour, which costs a larger file but loses nothing.
int pnm_image_color_use(const kq_image_common_t* pic) {
    const int type = pic && pic->type ? pic->type->index : 0;
    if (type != 1 && type != 3 && type != 4) return 2;
    // Types 1, 3 and 4 begin with the pixel-image record.
    const auto* pim = static_cast<const kq_pixel_image_t*>(pic);
    const kq_color_space* pcs = pim->ColorSpace;
    if (!pcs) return 0;   // a mask: painted in the current colour, already seen
    const int index = kq_color_space_get_index(pcs);
    const bool gray = index == kq_color_space_index_DeviceGray ||
                      (index == kq_color_space_index_ICC && kq_color_space_num_components(pcs) == 1);
    // A one-component ICC space is treated like DeviceGray. At one bit a component the image
    // leaves a black-and-white page as it is; with more bits it asks for gray.
    if (gray) return pim->BitsPerComponent > 1 ? 1 : 0;
    return 2;
}

// Image samples may reach the page without passing through the device's colour mapping, so the
// marks are raised here, from the image's description, before the call goes on to the saved or
// default procedure.
int pnm_begin_typed_image(kx_device* dev, const kq_imager_state* pis, const kq_matrix* pmat,
                          const kq_image_common_t* pic, const kq_int_rect* prect,
                          const kx_device_color* pdcolor, const clip_path* pcpath,
                          kq_memory_t* memory, kx_image_enum_common_t** pinfo) {
    pbm_printer* bdev = bdev_of(dev);
    const int use = pnm_image_color_use(pic);
    if (use >= 2)
        bdev->uses_color = 2;
    else
        bdev->uses_color |= static_cast<std::uint8_t>(use);
    const dev_proc_begin_typed_image next = bdev->save_begin_typed_image
                                                ? bdev->save_begin_typed_image
                                                : kx_default_begin_typed_image;
    return next(dev, pis, pmat, pic, prect, pdcolor, pcpath, memory, pinfo);
}

// ---- Parameters --------------------------------------------------------------------------------

int ppm_put_params(kx_device* dev, kq_param_list* plist) {
    pbm_printer* bdev = bdev_of(dev);
    // Kept so that a refused parameter list leaves the colour description as it was. The depth and
    // the maxima are changed below before the printer's own parameters have been accepted.
    const kx_device_color_info save_info = dev->color_info;
    const int ncomps = dev->color_info.num_components;
    int ecode = 0;
    int code;

    kq_param_string_array intent{};
    code = param_read_string_array(plist, "OutputIntent", &intent);
    // The null that get_params writes is taken back.
    if (code == kq_error_typecheck && param_read_null(plist, "OutputIntent") == 0) code = 0;
    if (code < 0) ecode = param_signal_error(plist, "OutputIntent", code);

    // The first key present decides and the loop then stops, so GrayValues outranks the other
    // three. A single count applies to all components. A return of 1 means the key is absent and
    // the next is tried.
    for (const char* key : {"GrayValues", "RedValues", "GreenValues", "BlueValues"}) {
        std::int64_t v = 0;
        code = param_read_long(plist, key, &v);
        if (code == 1) continue;
        if (code == 0) {
            // Text gray output can print levels up to 65535. Raw rows hold one byte a sample, and
            // the depths chosen for several components stop at 8 bits each, so those are limited
            // to 256 levels. Fewer than 2 levels are refused.
            const std::int64_t most = ncomps == 1 && !bdev->is_raw ? 65536 : 256;
            if (v <= 1 || v > most) code = kq_error_rangecheck;
        }
        if (code < 0) {
            ecode = param_signal_error(plist, key, code);
            break;
        }
        // Picks the smallest supported field that holds the levels. Five bits are offered only for
        // three components, where they fill a 16-bit pixel: 32 levels of RGB take 5 bits, but 32
        // levels of gray take 8.
        const int bpc = v == 2 ? 1 : v <= 4 ? 2 : v <= 16 ? 4 : v <= 32 && ncomps == 3 ? 5
                      : v <= 256 ? 8 : 16;
        int depth;
        // For RGB, 2, 4, 32 and 256 levels give depths 4, 8, 16 and 24. The mapping and row
        // procedures divide the depth by 3 and get back 1, 2, 5 and 8 bits a component, so the two
        // calculations must be changed together.
        if (ncomps == 1)
            depth = bpc;
        else if (ncomps == 3)
            depth = bpc == 1 ? 4 : bpc == 2 ? 8 : bpc <= 5 ? 16 : 24;
        else
            depth = bpc * 4 < 4 ? 4 : bpc * 4;
        dev->color_info.depth = static_cast<std::uint8_t>(depth);
        // The largest level is one less than the count: 200 levels give a maximum of 199 in an
        // 8-bit pixel. The file headers print this maximum, not the largest value the field could
        // hold.
        dev->color_info.max_gray = dev->color_info.max_color = static_cast<std::uint32_t>(v - 1);
        dev->color_info.dither_grays = dev->color_info.dither_colors = static_cast<std::uint32_t>(v);
        break;
    }
    if (ecode >= 0) {
        // The printer's parameters are put while the new depth is already in force. A failure here
        // also leads to the restore below.
        code = kdev_prn_put_params_planar(dev, plist, &bdev->UsePlanarBuffer);
        if (code < 0) ecode = code;
    }
    if (ecode < 0) {
        dev->color_info = save_info;
    } else {
        // An open device is closed when its depth has changed, so that it is not used at a depth
        // it was not opened with. A change in the number of levels alone leaves it open.
        if (dev->color_info.depth != save_info.depth && dev->is_open) kq_closedevice(dev);
        set_linear_color_bits_mask_shift(dev);
    }
    // Done on success and on failure alike: the hooks depend on the depth now in force, whether
    // new or restored.
    ppm_set_dev_procs(dev);
    return ecode;
}

int ppm_get_params(kx_device* dev, kq_param_list* plist) {
    const int code = kdev_prn_get_params_planar(dev, plist, &bdev_of(dev)->UsePlanarBuffer);
    if (code < 0) return code;
    return param_write_null(plist, "OutputIntent");
}

// ---- Rows ------------------------------------------------------------------------------------------

namespace {

int put_bytes(const std::uint8_t* p, std::size_t n, std::FILE* file) {
    return std::fwrite(p, 1, n, file) == n ? 0 : kq_error_ioerror;
}

// The stream's error flag stays set once a write fails, so one test at the end of a row covers all
// the character and formatted writes before it.
int put_status(std::FILE* file) { return std::ferror(file) ? kq_error_ioerror : 0; }

// The value of pixel x of a row: packed most significant first below
// depth 8, else depth / 8 bytes big-endian.
std::uint64_t pixel_at(const std::uint8_t* data, int x, int depth) {
    // Below 8 bits the shift counts from the top of the byte. At depth 4, pixel 3 starts at bit
    // 12: byte 1, shift 8 - 4 - 4 = 0, so it is the low half.
    if (depth < 8) {
        const std::size_t bit = static_cast<std::size_t>(x) * depth;
        return (data[bit >> 3] >> (8 - depth - (bit & 7))) & ((1u << depth) - 1);
    }
    const int n = depth / 8;
    const std::uint8_t* p = data + static_cast<std::size_t>(x) * n;
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

// Takes the place of a real row procedure when the output is discarded, so that the page loops
// still fetch the rows.
int nop_row_proc(pbm_printer*, std::uint8_t*, int, std::FILE*) { return 0; }

int pbm_print_row(pbm_printer* bdev, std::uint8_t* data, int, std::FILE* file) {
    const int w = bdev->width;
    // Raw rows are padded to a whole byte: 37 pixels take 5 bytes. As text, lines break after 64
    // digits and at the end of the row, which keeps them short for readers of the plain format.
    if (bdev->is_raw) return put_bytes(data, (static_cast<std::size_t>(w) + 7) / 8, file);
    for (int x = 0; x < w; ++x) {
        std::putc((data[x >> 3] >> (7 - (x & 7))) & 1 ? '1' : '0', file);
        if ((x + 1) % 64 == 0 || x + 1 == w) std::putc('\n', file);
    }
    return put_status(file);
}

int pgm_print_row(pbm_printer* bdev, std::uint8_t* data, int depth, std::FILE* file) {
    const int w = bdev->width;
    // On a subtractive device more means more ink, while a graymap's larger values are lighter, so
    // samples are turned over. psm_print_page relies on this for its planes: with 8 bits, a sample
    // of 0, no ink, is written as 255.
    const bool invert = bdev->color_info.polarity == kx_cinfo_polarity_subtractive;
    if (bdev->is_raw && depth == 8) {
        if (!invert) return put_bytes(data, static_cast<std::size_t>(w), file);
        for (int x = 0; x < w; ++x) std::putc(255 - data[x], file);
        return put_status(file);
    }
    const std::uint64_t top = depth >= 16 ? 65535 : (std::uint64_t{1} << depth) - 1;
    for (int x = 0; x < w; ++x) {
        std::uint64_t v = pixel_at(data, x, depth) & top;
        if (invert) v = top - v;
        // Raw output spends one byte on each pixel even when the device packs several into a byte.
        // ppm_put_params allows a raw device at most 256 levels, so the byte holds the value.
        if (bdev->is_raw)
            std::putc(static_cast<int>(v & 0xff), file);
        else
            std::fprintf(file, "%d%c", static_cast<int>(v), (x + 1) % 16 == 0 || x + 1 == w ? '\n' : ' ');
    }
    return put_status(file);
}

// Serves both colour and gray output from the same RGB pixels. In the gray case only blue is
// written, which stands for all three because ppm_print_page asks for it only when the page is
// marked as having gray but no colour.
int ppgm_print_row(pbm_printer* bdev, std::uint8_t* data, int depth, std::FILE* file,
                   bool color) {
    const int w = bdev->width;
    if (bdev->is_raw && depth == 24 && color)
        return put_bytes(data, std::size_t{3} * static_cast<std::size_t>(w), file);
    const int bpc = depth / 3;
    const std::uint64_t mask = bpc >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bpc) - 1;
    const int per_line = color ? 8 : 16;
    for (int x = 0; x < w; ++x) {
        unsigned r = 0, g = 0, b = 0;
        if (depth < 40) {
            const std::uint64_t pix = pixel_at(data, x, depth);
            r = static_cast<unsigned>((pix >> 2 * bpc) & mask);
            g = static_cast<unsigned>((pix >> bpc) & mask);
            b = static_cast<unsigned>(pix & mask);
        }
        const char end = (x + 1) % per_line == 0 || x + 1 == w ? '\n' : ' ';
        if (bdev->is_raw) {
            if (color) {
                std::putc(static_cast<int>(r & 0xff), file);
                std::putc(static_cast<int>(g & 0xff), file);
            }
            std::putc(static_cast<int>(b & 0xff), file);
        } else if (color) {
            std::fprintf(file, "%u %u %u%c", r, g, b, end);
        } else {
            std::fprintf(file, "%u%c", b, end);
        }
    }
    return put_status(file);
}

int ppm_print_row(pbm_printer* bdev, std::uint8_t* data, int depth, std::FILE* file) {
    return ppgm_print_row(bdev, data, depth, file, true);
}

int ppm_pgm_print_row(pbm_printer* bdev, std::uint8_t* data, int depth, std::FILE* file) {
    return ppgm_print_row(bdev, data, depth, file, false);
}

// A black-and-white PGM or PPM row as PBM: black where the lowest bit of the
// pixel's value is 0.  Bit x lies no later than pixel x, so the row is
// converted where it stands.
int pxm_pbm_print_row(pbm_printer* bdev, std::uint8_t* data, int depth, std::FILE* file) {
    const int w = bdev->width;
    std::uint8_t out = 0;
    for (int x = 0; x < w; ++x) {
        const bool black = (pixel_at(data, x, depth) & 1) == 0;
        out = static_cast<std::uint8_t>(out << 1 | (black ? 1 : 0));
        if ((x & 7) == 7) data[x >> 3] = out, out = 0;
    }
    // The last pixels of a row that does not end on a byte are moved up to the top bits. With 37
    // pixels, 5 are left over and shifted up by 3, which leaves zeros as padding.
    if (w & 7) data[w >> 3] = static_cast<std::uint8_t>(out << (8 - (w & 7)));
    return pbm_print_row(bdev, data, 1, file);
}

int pkm_print_row_4(pbm_printer* bdev, std::uint8_t* data, int, std::FILE* file) {
    std::uint8_t rgb[16][3];
    // A 1-bit CMYK pixel has just 16 possible values, so their colours are worked out once for
    // each row and then looked up. Each component is stored as 0 or 255, to agree with the 255
    // that ppm_maxval gives for such a page.
    for (int i = 0; i < 16; ++i) {
        kx_color_value v[3];
        cmyk_1bit_map_color_rgb(bdev, static_cast<kx_color_index>(i), v);
        for (int c = 0; c < 3; ++c) rgb[i][c] = v[c] ? 255 : 0;
    }
    const int w = bdev->width;
    if (bdev->is_raw) {
        // Raw pixels are gathered in groups of up to 50, so that the file is written in blocks of
        // at most 150 bytes and a failed write ends the row at once.
        std::uint8_t chunk[50 * 3];
        for (int x = 0; x < w;) {
            const int n = std::min(50, w - x);
            for (int i = 0; i < n; ++i) {
                const int px = x + i;
                // Two pixels share a byte, the even one in the high half.
                const int idx = (data[px >> 1] >> ((px & 1) ? 0 : 4)) & 15;
                std::memcpy(chunk + 3 * i, rgb[idx], 3);
            }
            if (const int code = put_bytes(chunk, 3 * static_cast<std::size_t>(n), file); code < 0)
                return code;
            x += n;
        }
        return 0;
    }
    for (int x = 0; x < w; ++x) {
        const int idx = (data[x >> 1] >> ((x & 1) ? 0 : 4)) & 15;
        std::fprintf(file, "%d %d %d%c", rgb[idx][0], rgb[idx][1], rgb[idx][2],
                     (x + 1) % 8 == 0 || x + 1 == w ? '\n' : ' ');
    }
    return put_status(file);
}

int pkm_print_row(pbm_printer* bdev, std::uint8_t* data, int depth, std::FILE* file) {
    const int w = bdev->width;
    const std::uint64_t max = bdev->color_info.max_color;
    for (int x = 0; x < w; ++x) {
        kx_color_value v[3];
        pkm_map_color_rgb(bdev, static_cast<kx_color_index>(pixel_at(data, x, depth)), v);
        unsigned s[3];
        // Brings the 16-bit colour back to the scale announced in the header. With max 255, a
        // value of 32639 becomes 32639 x 255 / 65535 = 127.
        for (int c = 0; c < 3; ++c) s[c] = static_cast<unsigned>(v[c] * max / 65535);
        if (bdev->is_raw) {
            for (unsigned c : s) std::putc(static_cast<int>(c & 0xff), file);
        } else {
            std::fprintf(file, "%u %u %u%c", s[0], s[1], s[2],
                         (x + 1) % 8 == 0 || x + 1 == w ? '\n' : ' ');
        }
    }
    return put_status(file);
}

int pam_print_row(pbm_printer* bdev, std::uint8_t* data, int depth, std::FILE* file) {
    if (depth != 32) return 0;
    return put_bytes(data, std::size_t{4} * static_cast<std::size_t>(bdev->width), file);
}

// The output goes nowhere: the rows are rendered but not written.
bool null_output(const kx_device_printer* pdev) {
    const std::size_t n = std::strlen(pdev->fname);
    return std::strncmp(pdev->fname, "nul:", std::min<std::size_t>(n, 4)) == 0 ||
           std::strncmp(pdev->fname, "/dev/null", std::min<std::size_t>(n, 9)) == 0;
}

int write_comment(pbm_printer* bdev, std::FILE* file) {
    if (bdev->comment[0])
        return std::fprintf(file, "# %s\n", bdev->comment);
    return std::fprintf(file, "# Image generated by %s (device=%s)\n", kq_product, bdev->name);
}

// The maxval of a PPM header: the largest value the rows hold.
int ppm_maxval(const pbm_printer* bdev) {
    // The rows of a 1-bit-per-colorant CMYK page are shown as 0 or 255.
    if (bdev->color_info.num_components == 4 && bdev->color_info.depth < 8) return 255;
    return static_cast<int>(bdev->color_info.max_color);
}

int write_header(pbm_printer* bdev, char magic, std::FILE* file) {
    const int w = bdev->width, h = bdev->height;
    const int ncomp = bdev->color_info.num_components;
    bool ok = true;
    if (magic == '9') {
        // This format has no magic letters or comment, just five right-aligned numbers. Each takes
        // 11 columns and a space, so the header is 60 bytes whatever the page size.
        ok = std::fprintf(file, "%11d %11d %11d %11d %11d ", 0, 0, 0, w, h) > 0;
    } else if (magic == '7') {
        // The comment must come before ENDHDR, because sample data begins straight after that
        // line.
        ok = std::fprintf(file, "P%c\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL %d\nTUPLTYPE %s\n",
                          magic, w, h, ncomp, static_cast<int>(bdev->color_info.max_gray),
                          ncomp == 4 ? "CMYK" : ncomp == 3 ? "RGB" : "GRAYSCALE") > 0 &&
             write_comment(bdev, file) > 0 && std::fputs("ENDHDR\n", file) >= 0;
    } else {
        ok = std::fprintf(file, "P%c\n", magic) > 0 && write_comment(bdev, file) > 0 &&
             std::fprintf(file, "%d %d\n", w, h) > 0;
        // Bitmaps carry no maxval line. Colour formats take theirs from ppm_maxval, and gray ones
        // from max_gray.
        if (ok && magic != '1' && magic != '4')
            ok = std::fprintf(file, "%d\n",
                              magic == '3' || magic == '6'
                                  ? ppm_maxval(bdev)
                                  : static_cast<int>(bdev->color_info.max_gray)) > 0;
    }
    return ok ? 0 : kq_error_ioerror;
}

}  // namespace

// The magic is passed in and not read from the device because an optimized page is written under a
// different one. It must match what row_proc writes. The first error ends the loop, and the row
// buffer is freed on the way out in either case.
int pbm_print_page_loop(pbm_printer* bdev, char magic, std::FILE* file, pnm_row_proc row_proc) {
    kx_device* dev = bdev;
    const std::uint32_t raster = kx_device_raster(dev, true);
    auto* row = static_cast<std::uint8_t*>(
        kq_alloc_bytes(dev->memory, raster ? raster : 8, "pbm_print_page_loop"));
    if (!row) return_error(kq_error_vmerror);
    int code = 0;
    if (null_output(bdev))
        row_proc = nop_row_proc;
    else
        code = write_header(bdev, magic, file);
    const int depth = dev->color_info.depth;
    // Raw 24-bit colour rows go to the file as the device holds them.
    const bool rows_unchanged = row_proc == ppm_print_row && bdev->is_raw && depth == 24;
    for (int y = 0; code >= 0 && y < dev->height; ++y) {
        std::uint8_t* data = row;
        // The row may come back in our buffer or as a pointer to storage elsewhere, and data tells
        // which.
        code = kdev_prn_get_bits(bdev, y, row, &data);
        if (code < 0) break;
        // The other row procedures may change the row: they work on our own copy.
        if (data != row && !rows_unchanged) std::memcpy(row, data, raster), data = row;
        code = row_proc(bdev, data, depth, file);
    }
    kq_free_object(dev->memory, row, "pbm_print_page_loop");
    return code < 0 ? code : 0;
}

int pbm_print_page(kx_device_printer* pdev, std::FILE* file) {
    pbm_printer* bdev = static_cast<pbm_printer*>(pdev);
    return pbm_print_page_loop(bdev, bdev->magic, file, pbm_print_row);
}

int pam_print_page(kx_device_printer* pdev, std::FILE* file) {
    pbm_printer* bdev = static_cast<pbm_printer*>(pdev);
    return pbm_print_page_loop(bdev, bdev->magic, file, pam_print_row);
}

int pgm_print_page(kx_device_printer* pdev, std::FILE* file) {
    pbm_printer* bdev = static_cast<pbm_printer*>(pdev);
    // Unmarked pages become bitmaps: the digit one lower is the bitmap of the same kind, '2' to
    // '1' for text and '5' to '4' for raw.
    if (bdev->optimize && bdev->uses_color == 0)
        return pbm_print_page_loop(bdev, static_cast<char>(bdev->magic - 1), file,
                                   pxm_pbm_print_row);
    return pbm_print_page_loop(bdev, bdev->magic, file, pgm_print_row);
}

int ppm_print_page(kx_device_printer* pdev, std::FILE* file) {
    pbm_printer* bdev = static_cast<pbm_printer*>(pdev);
    // The digits run bitmap, gray, colour, first for text and then for raw. So pnmraw, magic '6',
    // writes '4' for an unmarked page, '5' for gray alone and '6' for anything else. The row
    // procedure changes with the digit.
    if (bdev->optimize && bdev->uses_color == 0)
        return pbm_print_page_loop(bdev, static_cast<char>(bdev->magic - 2), file,
                                   pxm_pbm_print_row);
    if (bdev->optimize && bdev->uses_color == 1)
        return pbm_print_page_loop(bdev, static_cast<char>(bdev->magic - 1), file,
                                   ppm_pgm_print_row);
    return pbm_print_page_loop(bdev, bdev->magic, file, ppm_print_row);
}

int pkm_print_page(kx_device_printer* pdev, std::FILE* file) {
    pbm_printer* bdev = static_cast<pbm_printer*>(pdev);
    return pbm_print_page_loop(bdev, bdev->magic, file,
                               pdev->color_info.depth < 8 ? pkm_print_row_4 : pkm_print_row);
}

// Writes four complete images one after another, one for each plane, each with its own header. The
// page is gone through once per plane, and one row buffer is reused throughout.
int psm_print_page(kx_device_printer* pdev, std::FILE* file) {
    pbm_printer* bdev = static_cast<pbm_printer*>(pdev);
    kx_device* dev = pdev;
    const int plane_depth = dev->color_info.depth / 4;
    // The size of one plane's row, rounded up to whole bytes: 37 pixels at 1 bit take 5. The
    // product is formed in 64 bits so that a wide page does not overflow it.
    const std::uint32_t row_bytes =
        static_cast<std::uint32_t>((static_cast<std::uint64_t>(dev->width) * plane_depth + 7) / 8);
    auto* row = static_cast<std::uint8_t*>(
        kq_alloc_bytes(dev->memory, row_bytes ? row_bytes : 8, "pksm_print_page"));
    if (!row) return_error(kq_error_vmerror);
    const bool discard = null_output(pdev);
    const pnm_row_proc row_proc =
        discard ? nop_row_proc : plane_depth > 1 ? pgm_print_row : pbm_print_row;
    // Planes deeper than one bit are written as graymaps, whose digit is one above the bitmap's:
    // '1' becomes '2' and '4' becomes '5'.
    const char magic = static_cast<char>(bdev->magic + (plane_depth > 1 ? 1 : 0));
    int code = 0;
    for (int plane = 0; code >= 0 && plane < 4; ++plane) {
        if (!discard) {
            const bool ok = std::fprintf(file, "P%c\n", magic) > 0 &&
                            write_comment(bdev, file) > 0 &&
                            std::fprintf(file, "%d %d\n", dev->width, dev->height) > 0 &&
                            (plane_depth == 1 ||
                             std::fprintf(file, "%d\n", static_cast<int>(dev->color_info.max_gray)) > 0);
            if (!ok) {
                code = kq_error_ioerror;
                break;
            }
        }
        kx_render_plane_t rp{};
        code = kx_render_plane_init(&rp, dev, plane);
        if (code < 0) break;
        const kx_color_index plane_mask = dev->color_info.comp_mask[plane];
        for (int y = 0; code >= 0 && y < dev->height;) {
            kx_color_index used = 0;
            int slow = 0, start = y;
            int lines = kdev_prn_colors_used(dev, y, dev->height - y, &used, &slow, &start);
            // The count returned runs from start, which may lie above y, so the rows already
            // passed are taken off: with y 10, start 8 and 20 lines, 18 remain. The limits keep
            // the band inside the page and at least one row high, so that the loop moves on.
            lines = std::max(1, std::min(lines - (y - start), dev->height - y));
            // When no colour in the band uses this plane, its rows are filled with zeros, meaning
            // no ink, and need not be rendered. A plane mask of 0 says nothing about use, so those
            // rows are fetched.
            const bool empty = plane_mask != 0 && (used & plane_mask) == 0;
            for (int i = 0; code >= 0 && i < lines; ++i, ++y) {
                std::uint8_t* data = row;
                if (empty) {
                    std::memset(row, 0, row_bytes);
                } else {
                    code = kdev_prn_get_lines(pdev, y, 1, row, row_bytes, &data, nullptr, &rp);
                    if (code < 0) break;
                    // Rows returned by pointer are copied, so the row procedure works on our
                    // buffer and not on the device's storage.
                    if (data != row) std::memcpy(row, data, row_bytes), data = row;
                }
                code = row_proc(bdev, data, plane_depth, file);
            }
        }
    }
    kq_free_object(dev->memory, row, "pksm_print_page");
    return code < 0 ? code : 0;
}

}  // namespace corvane
