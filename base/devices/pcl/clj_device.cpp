// Colour LaserJet 5 drivers: paper and resolution checks, the turned page
// of cljet5pr, and the two page writers.
#include "base/devices/pcl/clj_device.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "base/color/color_encode.h"
#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/device/device_params.h"
#include "base/devices/pcl/pcl_drivers.h"
#include "base/param/c_param_list.h"
#include "base/param/param_list.h"

namespace corvane {

// Sizes and offsets are in points, with the long side as the width. The first number is the tag
// sent in the page size command. The sizes lie further apart than the matching tolerance, so at
// most one row fits a given page and the order does not affect the search.
const clj_paper_size clj_paper_sizes[clj_paper_size_count] = {
    {2, 792.0f, 612.0f, 14.40f, 0.0f},        // Letter
    {1, 756.0f, 522.0f, 14.40f, 0.0f},        // Executive
    {26, 841.68f, 595.44f, 14.184f, 0.0f},    // A4
};

namespace {

// Allowed on each side separately, so rounded sizes still match: 595 x 842 is taken as A4 turned.
constexpr float clj_size_tolerance = 5.0f;   // points

bool clj_supported_resolution(float x, float y) {
    // Both directions must agree, and the value must equal one of the four exactly.
    if (x != y) return false;
    for (const float r : {75.0f, 100.0f, 150.0f, 300.0f})
        if (x == r) return true;
    return false;
}

// Valid just for devices made by make_clj. The cljet5c prototype is a plain kx_device_printer
// without the rotated field and must not come here.
clj_printer* clj_of(kx_device* dev) { return static_cast<clj_printer*>(prn_dev(dev)); }

}  // namespace

// Finds the row for a page in either orientation. rotated is set to true when the short side comes
// first, may be null if the caller does not care, and is left alone when nothing matches.
const clj_paper_size* clj_get_paper_size(const float size[2], bool* rotated) {
    for (const clj_paper_size& row : clj_paper_sizes) {
        if (std::fabs(size[0] - row.width) <= clj_size_tolerance &&
            std::fabs(size[1] - row.height) <= clj_size_tolerance) {
            if (rotated) *rotated = false;
            return &row;
        }
        if (std::fabs(size[0] - row.height) <= clj_size_tolerance &&
            std::fabs(size[1] - row.width) <= clj_size_tolerance) {
            if (rotated) *rotated = true;
            return &row;
        }
    }
    return nullptr;
}

// ---- Parameters ---------------------------------------------------------------------------

int clj_media_size(const kx_device* dev, float size[2], kq_param_list* plist) {
    // Returns 1 with size filled in points when the list names a page size, 0 when it names none,
    // and a negative code on error. Nothing in the device is changed, so callers can reject a list
    // before the base acts on it.
    float res[2] = {dev->HWResolution[0], dev->HWResolution[1]};
    kq_param_float_array fa{};
    int code = param_read_float_array(plist, "HWResolution", &fa);
    if (code < 0) return code;
    if (code == 0) {
        if (fa.size != 2 || !clj_supported_resolution(fa.data[0], fa.data[1]))
            return_error(kq_error_rangecheck);
        // A resolution in the same list replaces the device's own for converting HWSize below.
        res[0] = fa.data[0];
        res[1] = fa.data[1];
    }
    int have = 0;
    code = param_read_float_array(plist, "PageSize", &fa);
    // .MediaSize is consulted only when PageSize is absent, which the read reports as 1.
    if (code == 1) code = param_read_float_array(plist, ".MediaSize", &fa);
    if (code < 0) return code;
    if (code == 0) {
        if (fa.size != 2) return_error(kq_error_rangecheck);
        size[0] = fa.data[0];
        size[1] = fa.data[1];
        have = 1;
    }
    kq_param_int_array ia{};
    code = param_read_int_array(plist, "HWSize", &ia);
    if (code < 0) return code;
    if (code == 0) {
        // Without a resolution in the list, the device's own converts it.
        if (ia.size != 2) return_error(kq_error_rangecheck);
        // Pixels to points: 3300 x 2550 at 300 dpi gives 792 x 612, Letter. Being read last,
        // HWSize overrides a size taken from PageSize or .MediaSize.
        size[0] = static_cast<float>(ia.data[0]) * 72.0f / res[0];
        size[1] = static_cast<float>(ia.data[1]) * 72.0f / res[1];
        have = 1;
    }
    return have;
}

int clj_put_params(kx_device* dev, kq_param_list* plist) {
    // Takes known sizes with the long side first only. The check precedes kdev_prn_put_params, so
    // a refused size never reaches the base.
    float size[2] = {0, 0};
    int code = clj_media_size(dev, size, plist);
    if (code < 0) return code;
    if (code == 1) {
        bool rotated = false;
        if (!clj_get_paper_size(size, &rotated) || rotated) return_error(kq_error_rangecheck);
    }
    return kdev_prn_put_params(dev, plist);
}

int clj_pr_put_params(kx_device* dev, kq_param_list* plist) {
    // Takes the known sizes in both orientations. The raster always has the long side across; a
    // page with the short side first is turned and remembered in rotated, which the matrix, the
    // page writer and clj_pr_get_params go by.
    clj_printer* cdev = clj_of(dev);
    float size[2] = {0, 0};
    int code = clj_media_size(dev, size, plist);
    if (code < 0) return code;
    if (code == 0) return kdev_prn_put_params(dev, plist);
    bool rotated = false;
    if (!clj_get_paper_size(size, &rotated)) return_error(kq_error_rangecheck);
    if (!rotated) {
        code = kdev_prn_put_params(dev, plist);
        // The flag changes only after the base has accepted the size, so that it keeps agreeing
        // with the stored MediaSize.
        if (code >= 0) cdev->rotated = false;
        return code;
    }
    // The turned size goes first, in a list whose other keys are the
    // caller's.
    const float turned[2] = {size[1], size[0]};
    kq_c_param_list list;
    kq_c_param_list_write(&list, dev->memory);
    const kq_param_float_array fa = {turned, 2, 0};
    code = param_write_float_array(&list, ".MediaSize", &fa);
    if (code >= 0) {
        kq_c_param_list_read(&list);
        kq_c_param_list_set_target(&list, plist);
        code = kdev_prn_put_params(dev, &list);
        if (code >= 0) cdev->rotated = true;
    }
    // Reached on failure as well, so the temporary list is released on each path. turned, which fa
    // points at, is still in scope.
    kq_c_param_list_release(&list);
    return code;
}

int clj_pr_get_params(kx_device* dev, kq_param_list* plist) {
    clj_printer* cdev = clj_of(dev);
    // The device stores the turned page. It is swapped for the duration of the base call so that
    // the caller reads back the orientation it set, and swapped again afterwards even if the call
    // failed, because the raster's layout depends on it.
    auto swap_page = [&] {
        std::swap(dev->MediaSize[0], dev->MediaSize[1]);
        std::swap(dev->width, dev->height);
    };
    if (cdev->rotated) swap_page();
    const int code = kdev_prn_get_params(dev, plist);
    if (cdev->rotated) swap_page();
    return code;
}

int clj_get_params(kx_device* dev, kq_param_list* plist) {
    int code = kdev_prn_get_params(dev, plist);
    if (code < 0) return code;
    kq_param_collection mdict{};
    code = kdev_begin_input_media(plist, &mdict, clj_paper_size_count);
    if (code < 0) return code;
    int ecode = 0;
    // A failed entry does not stop the loop: the collection opened above must still be closed by
    // kdev_end_input_media. The entry's error then takes precedence over the closing code.
    for (int i = 0; i < clj_paper_size_count; ++i) {
        code = kdev_write_input_page_size(i, &mdict, clj_paper_sizes[i].width,
                                          clj_paper_sizes[i].height);
        if (code < 0) ecode = code;
    }
    code = kdev_end_input_media(plist, &mdict);
    return ecode < 0 ? ecode : code;
}

int clj_get_initial_matrix(kx_device* dev, kq_matrix* pmat) {
    const float fs = dev->HWResolution[0] / 72.0f;
    const float ss = dev->HWResolution[1] / 72.0f;
    // MediaSize is kept with the long side first, also for a turned page, so the row is found
    // directly and the flag tells the two cases apart.
    const clj_paper_size* row = clj_get_paper_size(dev->MediaSize, nullptr);
    // An unknown size gets the plain flipped matrix without offsets. For known sizes the offset
    // moves the origin to the printable area: for Letter at 300 dpi, 14.40 points are 60 pixels,
    // so what lies 14.40 points in from that edge lands in column 0.
    if (!row) {
        *pmat = {fs, 0, 0, -ss, 0, dev->MediaSize[1] * ss};
    } else if (clj_of(dev)->rotated) {
        // User x runs down the raster, user y across it.
        *pmat = {0, ss, fs, 0, -row->offset_x * fs, -row->offset_y * ss};
    } else {
        *pmat = {fs, 0, 0, -ss, -row->offset_x * fs,
                 static_cast<float>(dev->height) + row->offset_y * ss};
    }
    return 0;
}

// ---- Pages -------------------------------------------------------------------------------

int clj_print_page(kx_device_printer* pdev, std::FILE* file) {
    // Writes one page as three one-bit planes per row, compressed in mode 2. Each row is read at a
    // byte per pixel, split into planes, stripped of trailing zeros and sent, while empty rows are
    // merged into vertical skips. An unknown page size is refused before anything is written.
    kx_device* dev = pdev;
    const clj_paper_size* row = clj_get_paper_size(dev->MediaSize, nullptr);
    if (!row) return_error(kq_error_unregistered);
    const bool rotated = clj_of(dev)->rotated;
    const float fs = dev->HWResolution[0] / 72.0f;
    const float ss = dev->HWResolution[1] / 72.0f;
    const int width = dev->width;
    int iw, ih;
    if (rotated) {
        // Turned Letter at 300 dpi: 3300 - 2 * 60 = 3180 columns, and all 2550 rows as offset_y is
        // 0.
        iw = static_cast<int>(static_cast<float>(width) - 2 * row->offset_x * fs);
        ih = static_cast<int>(static_cast<float>(dev->height) - 2 * row->offset_y * ss);
    } else {
        iw = static_cast<int>(static_cast<float>(width) - 2 * row->offset_y * ss);
        ih = static_cast<int>(static_cast<float>(dev->height) - 2 * row->offset_x * fs);
    }
    // A page narrower than its margins yields no columns, and the row loop never asks for rows
    // beyond the raster.
    if (iw < 0) iw = 0;
    if (ih > dev->height) ih = dev->height;

    // The pixels of a row, three bit planes in whole words, and each
    // plane's mode-2 output at its worst case.
    const std::size_t plane_bytes = (static_cast<std::size_t>(iw) + 63) / 64 * 8;
    const std::size_t cplane = kdev_pcl_mode2_worst_case(plane_bytes);
    const std::size_t data_size = static_cast<std::size_t>(width) + 8;
    const std::size_t total = data_size + 3 * plane_bytes;
    // The allocator takes 32-bit sizes, so the sums are made in size_t and checked before they are
    // narrowed.
    if (total > 0xffffffffu || 3 * cplane > 0xffffffffu) return_error(kq_error_limitcheck);
    auto* data = static_cast<std::uint8_t*>(
        kq_alloc_bytes(dev->memory, static_cast<std::uint32_t>(total), "clj_print_page(data)"));
    auto* cdata = static_cast<std::uint8_t*>(
        kq_alloc_bytes(dev->memory, static_cast<std::uint32_t>(3 * cplane), "clj_print_page(cdata)"));
    if (!data || !cdata) {
        if (data) kq_free_object(dev->memory, data, "clj_print_page(data)");
        if (cdata) kq_free_object(dev->memory, cdata, "clj_print_page(cdata)");
        return_error(kq_error_vmerror);
    }
    std::uint8_t* planes[3] = {data + data_size, data + data_size + plane_bytes,
                               data + data_size + 2 * plane_bytes};
    std::uint8_t* compressed[3] = {cdata, cdata + cplane, cdata + 2 * cplane};

    // Resets the printer, picks paper, orientation and resolution, and declares three planes and
    // the raster's size before raster graphics start. The cursor offsets count in 1/300 inch at
    // any resolution, because the unit is set beforehand.
    std::fprintf(file,
                 "\033E\033&u300D\033&l%da1x%dO\033*p0x0y+50x-100Y\033*t%dR\033*r-3U"
                 "\033*r0f%ds%dt1A\033*b2M",
                 row->tag, rotated ? 1 : 0, static_cast<int>(dev->HWResolution[0]), iw, ih);

    int blank = 0;
    for (int y = 0; y < ih; ++y) {
        // Clears the pixels and the planes together. The planes need it for each row, as the loop
        // below only ever sets bits.
        std::memset(data, 0, total);
        kdev_prn_copy_scan_lines(pdev, y, data, static_cast<std::uint32_t>(width));
        // Bit 0 of each pixel to plane 0 (cyan), bit 1 to plane 1, bit 2 to 2.
        for (int x = 0; x < iw; ++x) {
            const unsigned px = data[x];
            // The leftmost pixel is the highest bit: x = 10 goes to bit 0x20 of byte 1.
            const auto mask = static_cast<std::uint8_t>(0x80u >> (x & 7));
            const auto at = static_cast<std::size_t>(x >> 3);
            if (px & 1) planes[0][at] |= mask;
            if (px & 2) planes[1][at] |= mask;
            if (px & 4) planes[2][at] |= mask;
        }
        int lengths[3];
        for (int p = 0; p < 3; ++p) {
            // Drops zero words from the end of the plane; the printer fills a short row with
            // zeros. memcpy reads the word without requiring alignment.
            std::size_t end = plane_bytes;
            while (end > 0) {
                std::uint64_t w;
                std::memcpy(&w, planes[p] + end - 8, 8);
                if (w != 0) break;
                end -= 8;
            }
            lengths[p] = end == 0 ? 0
                                  : kdev_pcl_mode2compress(planes[p], planes[p] + end, compressed[p]);
        }
        // Empty rows are just counted, and the count goes out ahead of the next inked row. With
        // ink on rows 0 and 5 alone, a skip of 4 precedes row 5, and the rows after it send
        // nothing.
        if (lengths[0] == 0 && lengths[1] == 0 && lengths[2] == 0) {
            ++blank;
            continue;
        }
        if (blank > 0) {
            std::fprintf(file, "\033*b%dY", blank);
            blank = 0;
        }
        // Planes one and two end in V and the last in W, which completes the row. An empty plane
        // is still sent with length 0, or the following planes would be taken for the wrong
        // colours.
        std::fprintf(file, "\033*b%dV", lengths[0]);
        std::fwrite(compressed[0], 1, static_cast<std::size_t>(lengths[0]), file);
        std::fprintf(file, "\033*b%dV", lengths[1]);
        std::fwrite(compressed[1], 1, static_cast<std::size_t>(lengths[1]), file);
        std::fprintf(file, "\033*b%dW", lengths[2]);
        std::fwrite(compressed[2], 1, static_cast<std::size_t>(lengths[2]), file);
    }
    std::fputs("\033*rC\f", file);
    kq_free_object(dev->memory, cdata, "clj_print_page(cdata)");
    kq_free_object(dev->memory, data, "clj_print_page(data)");
    // The stream's error flag stays set once a write fails, so one test here covers the writes
    // above.
    if (std::ferror(file)) return_error(kq_error_ioerror);
    return 0;
}

int cljc_print_page(kx_device_printer* pdev, std::FILE* file) {
    // Writes the page as 24-bit RGB rows in mode 3, where each row is coded as its difference from
    // the one before.
    kx_device* dev = pdev;
    const std::uint32_t raster = kx_device_raster(dev, false);
    const std::size_t out_size = kdev_pcl_mode3_worst_case(raster);
    auto* data = static_cast<std::uint8_t*>(kq_alloc_bytes(dev->memory, raster, "cljc_print_page(data)"));
    auto* cdata = static_cast<std::uint8_t*>(
        kq_alloc_bytes(dev->memory, static_cast<std::uint32_t>(out_size), "cljc_print_page(cdata)"));
    auto* prow = static_cast<std::uint8_t*>(
        kq_alloc_bytes(dev->memory, static_cast<std::uint32_t>(out_size), "cljc_print_page(prow)"));
    if (!data || !cdata || !prow) {
        if (data) kq_free_object(dev->memory, data, "cljc_print_page(data)");
        if (cdata) kq_free_object(dev->memory, cdata, "cljc_print_page(cdata)");
        if (prow) kq_free_object(dev->memory, prow, "cljc_print_page(prow)");
        return_error(kq_error_vmerror);
    }
    std::fprintf(file, "\033E\033&u300D\033&l%dA", kdev_pcl_paper_size(dev));
    std::fputs("\033*v1N\033*v1O", file);
    std::fprintf(file, "\033*t4J\033*t%dR", static_cast<int>(dev->HWResolution[0]));
    static const std::uint8_t cid[6] = {0, 3, 0, 8, 8, 8};   // RGB, direct by pixel, 8 bits each
    // The 6 announces the length of cid and must change with it.
    std::fputs("\033*v6W", file);
    std::fwrite(cid, 1, sizeof cid, file);
    std::fputs("\033&l0e-180u36Z\033*p0x0Y\033*r1A\033*b3M", file);
    // The printer's seed row is zero when raster graphics start, so the first row has to be
    // compared with zeros too.
    std::memset(prow, 0, raster);

    int code = 0;
    for (int y = 0; y < dev->height; ++y) {
        code = kdev_prn_copy_scan_lines(pdev, y, data, raster);
        // Leaves the loop but not the function: the raster is still ended, the page ejected and
        // the buffers freed before code is returned.
        if (code < 0) break;
        // Nothing here copies data to prow; the compressor receives it both to compare with and to
        // bring up to date. Rows are sent even when unchanged, which keeps the printer's seed row
        // in step.
        const int count = kdev_pcl_mode3compress(static_cast<int>(raster), data, prow, cdata);
        std::fprintf(file, "\033*b%dW", count);
        std::fwrite(cdata, 1, static_cast<std::size_t>(count), file);
    }
    std::fputs("\033*rC\f", file);
    kq_free_object(dev->memory, prow, "cljc_print_page(prow)");
    kq_free_object(dev->memory, cdata, "cljc_print_page(cdata)");
    kq_free_object(dev->memory, data, "cljc_print_page(data)");
    if (code < 0) return code;
    if (std::ferror(file)) return_error(kq_error_ioerror);
    return code;
}

// ---- Prototypes ---------------------------------------------------------------------------

namespace {

// Shared by both three-bit devices, which differ in how they accept and report page sizes.
constexpr kx_device_procs clj_procs(dev_proc_get_params get_params,
                                    dev_proc_put_params put_params) {
    kx_device_procs p = prn_std_procs;
    p.get_initial_matrix = clj_get_initial_matrix;
    p.map_rgb_color = kdev_pcl_3bit_map_rgb_color;
    p.map_color_rgb = kdev_pcl_3bit_map_color_rgb;
    p.get_params = get_params;
    p.put_params = put_params;
    return p;
}

constexpr kx_device_procs cljet5pr_procs = clj_procs(clj_pr_get_params, clj_pr_put_params);
constexpr kx_device_procs cljet5_procs = clj_procs(clj_get_params, clj_put_params);

constexpr kx_device_procs cljc_procs() {
    // The standard parameter and matrix procedures stay, since the clj ones rely on the rotated
    // field that this device lacks.
    kx_device_procs p = prn_std_procs;
    p.map_rgb_color = kx_default_rgb_map_rgb_color;
    p.map_color_rgb = kx_default_rgb_map_color_rgb;
    return p;
}

// One bit of colour per component but a depth of 8, so a pixel fills a byte, as clj_print_page
// expects when it reads data[x].
constexpr kx_device_color_info clj_3bit_info =
    kx_make_color_info(3, 3, kx_cinfo_polarity_additive, 8, kx_cinfo_no_gray_index, 1, 1, 2, 2,
                       "DeviceRGB");
constexpr kx_device_color_info clj_rgb_info =
    kx_make_color_info(3, 3, kx_cinfo_polarity_additive, 24, kx_cinfo_no_gray_index, 255, 255,
                       256, 256, "DeviceRGB");

// 300 dpi, 0.167 inch of hardware margin all round, origin 50.1 pixels in.
constexpr kx_device_printer make_clj_base(std::int32_t size, const char* name, int w_pt, int h_pt,
                                          const kx_device_color_info& ci,
                                          const kx_device_procs& procs,
                                          int (*print_page)(kx_device_printer*, std::FILE*)) {
    // Multiplying before dividing keeps the integers exact: 792 * 300 / 72 is 3300, while 300 / 72
    // taken first would be 4 and give 3168.
    kx_device_printer d = kx_make_prn_prototype(size, name, w_pt * 300 / 72, h_pt * 300 / 72, 300,
                                                300, ci, procs, prn_default_page_procs(print_page));
    for (float& m : d.HWMargins) m = 12.024f;
    d.Margins[0] = d.Margins[1] = -50.1f;
    return d;
}

constexpr clj_printer make_clj(const char* name, const kx_device_procs& procs, bool rotated) {
    clj_printer d{};
    // The page is laid out with the long side across for both devices, and the size passed on
    // includes the rotated field.
    static_cast<kx_device_printer&>(d) =
        make_clj_base(sizeof(clj_printer), name, 792, 612, clj_3bit_info, procs, clj_print_page);
    d.rotated = rotated;
    return d;
}

}  // namespace

// Starts out turned, so until a size is set this device presents a 612 x 792 page over its 792 x
// 612 raster.
const clj_printer kq_cljet5pr_device = make_clj("cljet5pr", cljet5pr_procs, true);
const clj_printer kq_cljet5_device = make_clj("cljet5", cljet5_procs, false);
const kx_device_printer kq_cljet5c_device = make_clj_base(
    sizeof(kx_device_printer), "cljet5c", 612, 792, clj_rgb_info, cljc_procs(), cljc_print_page);

}  // namespace corvane
