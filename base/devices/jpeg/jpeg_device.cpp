// JPEG devices.
#include "base/devices/jpeg/jpeg_device.h"

#include <algorithm>
#include <cstring>

#include "base/color/color_encode.h"
#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/param/param_list.h"
#include "base/stream/file_stream.h"
#include "base/stream/filter_dct.h"
#include "base/stream/jpeg_glue.h"

namespace corvane {

namespace {

// The table for the RGB and gray devices, which differ here just in the two colour procedures
// passed in. Starting from a copy of prn_std_procs keeps the standard printer behaviour for
// whatever is not replaced below.
constexpr kx_device_procs jpeg_procs(dev_proc_map_rgb_color map_rgb,
                                     dev_proc_map_color_rgb map_color_rgb) {
    kx_device_procs p = prn_std_procs;
    p.get_initial_matrix = jpeg_get_initial_matrix;
    p.map_rgb_color = map_rgb;
    p.map_color_rgb = map_color_rgb;
    p.get_params = jpeg_get_params;
    p.put_params = jpeg_put_params;
    return p;
}

constexpr kx_device_procs jpegcmyk_procs() {
    kx_device_procs p = prn_std_procs;
    // Colours reach this device as CMYK. map_cmyk_color and encode_color share one inverting
    // function, so an index comes out the same whichever of the two made it; changing one alone
    // would mix two encodings in one raster.
    p.map_rgb_color = nullptr;
    p.map_cmyk_color = jpegcmyk_map_cmyk_color;
    p.encode_color = jpegcmyk_map_cmyk_color;
    p.map_color_rgb = jpegcmyk_map_color_rgb;
    p.get_params = jpeg_get_params;
    p.put_params = jpeg_put_params;
    return p;
}

constexpr jpeg_printer make_jpeg(const char* name, const kx_device_color_info& ci,
                                 const kx_device_procs& procs) {
    jpeg_printer d{};
    // The size handed over is that of the whole jpeg_printer, not of its base, because the fields
    // set below lie behind the base part. The view scales have to start at 1, since the matrix
    // multiplies by them.
    static_cast<kx_device_printer&>(d) = kx_make_prn_prototype(
        sizeof(jpeg_printer), name, 612, 792, 72, 72, ci, procs,
        prn_default_page_procs(jpeg_print_page));
    d.JPEGQ = 0;
    d.QFactor = 0.0f;
    d.ViewScaleX = d.ViewScaleY = 1.0;
    d.ViewTransX = d.ViewTransY = 0.0;
    return d;
}

// An unchecked downcast: dev must have been made from one of the jpeg_printer prototypes below.
jpeg_printer* jdev_of(kx_device* dev) { return static_cast<jpeg_printer*>(dev); }

// The largest image side a JPEG file can describe.
constexpr int jpeg_max_dimension = 65535;

}  // namespace

const jpeg_printer kq_jpeg_device = make_jpeg(
    "jpeg",
    kx_make_color_info(3, 3, kx_cinfo_polarity_additive, 24, kx_cinfo_no_gray_index, 255, 255, 256,
                       256, "DeviceRGB"),
    jpeg_procs(kx_default_rgb_map_rgb_color, kx_default_rgb_map_color_rgb));
const jpeg_printer kq_jpeggray_device =
    make_jpeg("jpeggray", kx_color_info_gray(8),
              jpeg_procs(kx_default_gray_map_rgb_color, kx_default_gray_map_color_rgb));
const jpeg_printer kq_jpegcmyk_device = make_jpeg(
    "jpegcmyk",
    kx_make_color_info(4, 4, kx_cinfo_polarity_subtractive, 32, 3, 255, 255, 256, 256, "DeviceCMYK"),
    jpegcmyk_procs());

// ---- Colours ------------------------------------------------------------------------------

kx_color_index jpegcmyk_map_cmyk_color(kx_device*, const kx_color_value cv[]) {
    // The high byte of each ink is packed with C on top and K at the bottom, then complemented.
    // Inks 0x4000, 0x8000, 0xC000, 0x2000 pack to 0x4080C020 and are stored as 0xBF7F3FDF; a pixel
    // without ink is 0xFFFFFFFF.
    const std::uint32_t packed = static_cast<std::uint32_t>(cv[0] >> 8) << 24 |
                                 static_cast<std::uint32_t>(cv[1] >> 8) << 16 |
                                 static_cast<std::uint32_t>(cv[2] >> 8) << 8 |
                                 static_cast<std::uint32_t>(cv[3] >> 8);
    // The complement is taken on the 32-bit value before the cast, so a wider kx_color_index gets
    // no stray bits above the four bytes.
    return static_cast<kx_color_index>(~packed);
}

int jpegcmyk_map_color_rgb(kx_device*, kx_color_index color, kx_color_value rgb[3]) {
    const int c = static_cast<int>((color >> 24) & 0xFF), m = static_cast<int>((color >> 16) & 0xFF),
              y = static_cast<int>((color >> 8) & 0xFF), k = static_cast<int>(color & 0xFF);
    const int stored[3] = {c, m, y};
    // Each stored byte is 255 minus its ink, so this works out as 255 - K - ink, held at 0 where
    // the inks add up to more than 255. Full cyan is stored as 0, 255, 255, 255: red is 255 - 255
    // = 0 and green 255 - 0 = 255. The factor 257 spreads 0..255 exactly over 0..65535.
    for (int i = 0; i < 3; ++i)
        rgb[i] = static_cast<kx_color_value>(std::max(0, k - (255 - stored[i])) * 257);
    return 0;
}

// ---- Initial matrix -------------------------------------------------------------------------

int jpeg_get_initial_matrix(kx_device* dev, kq_matrix* pmat) {
    const jpeg_printer* jdev = jdev_of(dev);
    // Pixels per point times the view scale. The sums are done in double and narrowed to float
    // just once, when the matrix is filled.
    const double fs = dev->HWResolution[0] / 72.0 * jdev->ViewScaleX;
    const double ss = dev->HWResolution[1] / 72.0 * jdev->ViewScaleY;
    // The size of the magnified page, not of the raster. A flipped axis starts at the far edge of
    // that page: with ViewScaleY 2 and 792 rows, h is 1584, so user y 792 lands on row 1584 - 2 *
    // 792 = 0.
    const double w = dev->width * jdev->ViewScaleX, h = dev->height * jdev->ViewScaleY;
    const double tx = jdev->ViewTransX, ty = jdev->ViewTransY;
    auto f = [](double v) { return static_cast<float>(v); };
    // Cases 1 and 3 exchange the axes, so user x drives the row and user y the column. The
    // translation is subtracted in all four cases, after scaling and turning, so it counts in
    // device pixels and a positive one moves the page left and up in the raster.
    switch (dev->LeadingEdge & LEADINGEDGE_MASK) {
    case 1: *pmat = {0, f(-ss), f(-fs), 0, f(w - tx), f(h - ty)}; break;
    case 2: *pmat = {f(-fs), 0, 0, f(ss), f(w - tx), f(-ty)}; break;
    case 3: *pmat = {0, f(ss), f(fs), 0, f(-tx), f(-ty)}; break;
    default: *pmat = {f(fs), 0, 0, f(-ss), f(-tx), f(h - ty)}; break;
    }
    return 0;
}

// ---- Parameters ---------------------------------------------------------------------------------

int jpeg_get_params(kx_device* dev, kq_param_list* plist) {
    jpeg_printer* jdev = jdev_of(dev);
    int code = kdev_prn_get_params(dev, plist);
    if (code < 0) return code;
    int ecode = 0;
    // Keeps the first failure but lets the remaining keys be written.
    auto keep = [&](int c) {
        if (c < 0 && ecode == 0) ecode = c;
    };
    keep(param_write_int(plist, "JPEGQ", &jdev->JPEGQ));
    keep(param_write_float(plist, "QFactor", &jdev->QFactor));
    // The view fields are doubles while param_write_float takes a float, hence the narrowed
    // copies.
    const float view[4] = {static_cast<float>(jdev->ViewScaleX), static_cast<float>(jdev->ViewScaleY),
                           static_cast<float>(jdev->ViewTransX), static_cast<float>(jdev->ViewTransY)};
    keep(param_write_float(plist, "ViewScaleX", &view[0]));
    keep(param_write_float(plist, "ViewScaleY", &view[1]));
    keep(param_write_float(plist, "ViewTransX", &view[2]));
    keep(param_write_float(plist, "ViewTransY", &view[3]));
    return ecode < 0 ? ecode : code;
}

int jpeg_put_params(kx_device* dev, kq_param_list* plist) {
    jpeg_printer* jdev = jdev_of(dev);
    int ecode = 0;
    // The new quality settings are collected in locals that start from the current values, so a
    // key missing from the list changes nothing. A read gives 0 for a key that was found, and a
    // negative code for an error.
    int jq = jdev->JPEGQ;
    int code = param_read_int(plist, "JPEGQ", &jq);
    // Just the upper bound is checked; jpeg_print_page treats a JPEGQ of 0 or less as not set.
    if (code == 0 && jq > 100) code = kq_error_limitcheck;
    if (code < 0) ecode = param_signal_error(plist, "JPEGQ", code);

    float qf = jdev->QFactor;
    code = param_read_float(plist, "QFactor", &qf);
    if (code == 0 && (qf < 0.0f || qf > 1.0e6f)) code = kq_error_limitcheck;
    if (code < 0) ecode = param_signal_error(plist, "QFactor", code);

    // A view scale below 1 is refused on the list only; the old one stays.
    for (const auto& [key, field] : {std::pair{"ViewScaleX", &jdev->ViewScaleX},
                                     std::pair{"ViewScaleY", &jdev->ViewScaleY}}) {
        float v = 0;
        code = param_read_float(plist, key, &v);
        if (code == 0) {
            if (v >= 1.0f)
                *field = v;
            else
                param_signal_error(plist, key, kq_error_limitcheck);
        } else if (code < 0) {
            ecode = param_signal_error(plist, key, code);
        }
    }
    for (const auto& [key, field] : {std::pair{"ViewTransX", &jdev->ViewTransX},
                                     std::pair{"ViewTransY", &jdev->ViewTransY}}) {
        float v = 0;
        code = param_read_float(plist, key, &v);
        if (code == 0)
            *field = v;
        else if (code < 0)
            ecode = param_signal_error(plist, key, code);
    }

    // An error from the base is returned ahead of ecode. JPEGQ and QFactor are stored when neither
    // failed, so a list with QFactor 0.25 and JPEGQ 300 leaves both fields as they were.
    code = kdev_prn_put_params(dev, plist);
    if (code < 0) return code;
    if (ecode < 0) return ecode;
    jdev->JPEGQ = jq;
    jdev->QFactor = qf;
    return code;
}

// ---- Pages -------------------------------------------------------------------------------------------

int jpeg_print_page(kx_device_printer* pdev, std::FILE* file) {
    // Rows travel from the printer's raster into js, the DCT filter, whose compressed output goes
    // to fs and on to file. The steps after the encoder exists share one exit: each is skipped
    // once code is negative, and the cleanup at the end frees what was obtained so far.
    kx_device* dev = pdev;
    jpeg_printer* jdev = jdev_of(dev);
    kq_memory_t* mem = dev->memory;
    // Checked ahead of any allocation or output, so a refused page leaves the file untouched.
    if (dev->width > jpeg_max_dimension || dev->height > jpeg_max_dimension || dev->width < 1 ||
        dev->height < 1) {
        errprintf(mem,
                  "**** %s: page %d x %d pixels not written: a JPEG image is 1 to 65535 pixels "
                  "in each direction.\n",
                  dev->name, dev->width, dev->height);
        return_error(kq_error_rangecheck);
    }
    // row_bytes is what the encoder takes for each line; line_size, computed with the other flag,
    // sizes the buffer lent to kdev_prn_get_bits.
    const std::uint32_t row_bytes = kx_device_raster(dev, false);
    const std::uint32_t line_size = kx_device_raster(dev, true);
    auto* in = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, line_size, "jpeg_print_page(in)"));
    auto* ss = static_cast<stream_DCT_state*>(
        s_alloc_state(mem, &st_DCT_state, "jpeg_print_page(s_DCTE)"));
    jpeg_compress_data* jcd = nullptr;
    if (ss) {
        s_init_state(ss, &s_DCTE_template, mem);
        s_DCTE_set_defaults(ss);
        ss->q_factor = 1.0f;
        // The encoder comes from the state's lib_memory, which is why it can be requested only
        // after the state has been set up.
        jcd = static_cast<jpeg_compress_data*>(kq_alloc_struct(
            ss->lib_memory, &st_jpeg_compress_data, "jpeg_print_page(jpeg_compress_data)"));
    }
    // One test covers the three allocations. jcd is freed ahead of ss, since its allocator is
    // reached through ss.
    if (!in || !ss || !jcd) {
        if (jcd) kq_free_object(ss->lib_memory, jcd, "jpeg_print_page(jpeg_compress_data)");
        if (ss) kq_free_object(mem, ss, "jpeg_print_page(s_DCTE)");
        if (in) kq_free_object(mem, in, "jpeg_print_page(in)");
        return_error(kq_error_vmerror);
    }
    // kq_alloc_struct's memory is cleared as a whole, and the template, memory and owner are
    // filled in before the encoder is created.
    std::memset(static_cast<void*>(jcd), 0, sizeof *jcd);
    jcd->template_copy = s_DCTE_template;
    jcd->memory = ss->lib_memory;
    jcd->owner = ss;
    int code = kq_jpeg_create_compress(jcd);
    // The state does not hold jcd yet, so the three blocks are freed by hand instead of through
    // s_DCTE_release.
    if (code < 0) {
        kq_free_object(ss->lib_memory, jcd, "jpeg_print_page(jpeg_compress_data)");
        kq_free_object(mem, ss, "jpeg_print_page(s_DCTE)");
        kq_free_object(mem, in, "jpeg_print_page(in)");
        return code;
    }
    // From here the state owns the encoder: its release destroys it.
    ss->compress = jcd;
    // Points into jcd itself, so the state's filter class is valid only while jcd lives.
    ss->filter_class = &jcd->template_copy;

    // Null until obtained, so the common cleanup can test each pointer whichever step failed.
    stream* fs = nullptr;
    stream* js = nullptr;
    std::uint8_t* fbuf = nullptr;
    std::uint8_t* jbuf = nullptr;
    const std::uint32_t fsize = std::max<std::uint32_t>(512, s_DCTE_template.min_out_size);
    // At least one full row, so that a scan line fits in the filter's input buffer.
    const std::uint32_t jsize = std::max<std::uint32_t>(row_bytes, s_DCTE_template.min_in_size);
    bool filter_open = false;

    jpeg_compress_struct& cinfo = jcd->cinfo;
    cinfo.image_width = static_cast<JDIMENSION>(dev->width);
    cinfo.image_height = static_cast<JDIMENSION>(dev->height);
    // The input colour space must be known before kq_jpeg_set_defaults, because libjpeg derives
    // its defaults from it.
    switch (dev->color_info.depth) {
    case 32: cinfo.input_components = 4; cinfo.in_color_space = JCS_CMYK; break;
    case 8: cinfo.input_components = 1; cinfo.in_color_space = JCS_GRAYSCALE; break;
    default: cinfo.input_components = 3; cinfo.in_color_space = JCS_RGB; break;
    }
    code = kq_jpeg_set_defaults(jcd);
    if (code >= 0) {
        // JPEGQ wins over QFactor; with neither set the library's defaults stand. QFactor becomes
        // a rounded percentage: 0.5 gives int(50.5) = 50, and 100 or more is held at 10000.
        if (jdev->JPEGQ > 0) {
            code = kq_jpeg_set_quality(jcd, jdev->JPEGQ, true);
        } else if (jdev->QFactor > 0.0f) {
            const int scale = jdev->QFactor >= 100.0f
                                  ? 10000
                                  : static_cast<int>(jdev->QFactor * 100.0f + 0.5f);
            code = kq_jpeg_set_linear_quality(jcd, scale, true);
        }
    }
    if (code >= 0) {
        // Density follows the defaults call, as libjpeg's defaults would overwrite it.
        cinfo.restart_interval = 0;
        cinfo.density_unit = 1;   // dots per inch
        // The resolutions truncated, kept within the field's 16 bits.
        cinfo.X_density = static_cast<UINT16>(std::clamp(dev->HWResolution[0], 0.0f, 65535.0f));
        cinfo.Y_density = static_cast<UINT16>(std::clamp(dev->HWResolution[1], 0.0f, 65535.0f));
        ss->row_size = row_bytes;

        fs = s_alloc(mem, "jpeg_print_page(fstrm)");
        js = s_alloc(mem, "jpeg_print_page(jstrm)");
        fbuf = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, fsize, "jpeg_print_page(fbuf)"));
        jbuf = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, jsize, "jpeg_print_page(jbuf)"));
        if (!fs || !js || !fbuf || !jbuf) code = kq_note_error(kq_error_vmerror);
    }
    if (code >= 0) {
        // fs has to be attached to the file before js, which is opened with fs as its target.
        swrite_file(fs, file, fbuf, fsize);
        if (s_init_filter(js, ss, jbuf, jsize, fs) < 0)
            code = kq_note_error(kq_error_ioerror);
        else
            filter_open = true;
    }
    for (int y = 0; code >= 0 && y < dev->height; ++y) {
        // kdev_prn_get_bits may point data at a row held elsewhere, so data and not in is what
        // gets written.
        std::uint8_t* data = in;
        code = kdev_prn_get_bits(pdev, y, in, &data);
        if (code < 0) break;
        std::uint32_t written = 0;
        const int status = sputs(js, data, row_bytes, &written);
        // A short write counts as a failure even when the status is not negative, because the
        // encoder needs whole rows.
        if (status < 0 || written != row_bytes) code = kq_note_error(kq_error_ioerror);
    }
    if (code >= 0) {
        // Closing the filter writes the end of the image and releases the
        // encoder and its state; the output file stays open.
        filter_open = false;
        if (sclose(js) < 0) {
            code = kq_note_error(kq_error_ioerror);   // the state is released below
        } else {
            ss = nullptr;   // released and freed by the close
            // The tail of the image can still sit in fbuf. Nothing further down writes it out, so
            // it must be flushed here before the stream is disabled and the buffer freed.
            if (sflush(fs) < 0) code = kq_note_error(kq_error_ioerror);
        }
    }
    if (ss) {
        // A failure: the encoder is destroyed and the state freed here.
        if (filter_open) s_disable(js);
        s_DCTE_release(ss);
        kq_free_object(mem, ss, "jpeg_print_page(s_DCTE)");
    }
    // The streams go before the buffers they work in.
    if (fs) {
        s_disable(fs);   // the file belongs to the printer
        kq_free_object(mem, fs, "jpeg_print_page(fstrm)");
    }
    if (js) {
        s_disable(js);
        kq_free_object(mem, js, "jpeg_print_page(jstrm)");
    }
    if (jbuf) kq_free_object(mem, jbuf, "jpeg_print_page(jbuf)");
    if (fbuf) kq_free_object(mem, fbuf, "jpeg_print_page(fbuf)");
    kq_free_object(mem, in, "jpeg_print_page(in)");
    return code;
}

}  // namespace corvane
