// The PCL XL writer devices (see pclxl_device.h).
#include "base/devices/pclxl/pclxl_device.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/color/dc_pure.h"
#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/core/lib_ctx.h"
#include "base/devices/pclxl/pxl_write.h"
#include "base/param/param_list.h"
#include "base/stream/stream.h"

namespace corvane {

namespace {

// Plain downcasts with no run-time check. They hold only for devices built from the prototypes
// below, which is what the procedure tables of this driver are installed in.
kx_device_pclxl* xdev_of(kx_device* dev) { return static_cast<kx_device_pclxl*>(dev); }
kx_device_pclxl* xdev_of(kx_device_vector* vdev) { return static_cast<kx_device_pclxl*>(vdev); }

constexpr std::uint32_t pclxl_stream_buffer = 512;
// Applied to magnitudes, so the range is symmetric: -32768 counts as out of range although 16 bits
// could hold it.
constexpr int pclxl_coord_limit = 32767;

// Device pixels (as doubles) to the integers written: plus 0.5, truncated.
int pclxl_coord(double v) { return static_cast<int>(v + 0.5); }

// Built once at compile time and shared by both devices. The two colour-mapping entries are not
// set here because they differ per device; make_pclxl fills them in.
constexpr kx_device_procs pclxl_procs = [] {
    kx_device_procs p{};
    p.open_device = pclxl_open_device;
    p.output_page = pclxl_output_page;
    p.close_device = pclxl_close_device;
    p.fill_rectangle = kdev_vector_fill_rectangle;
    p.get_params = pclxl_get_params;
    p.put_params = pclxl_put_params;
    p.get_page_device = kx_page_device_get_page_device;
    p.fill_path = kdev_vector_fill_path;
    p.stroke_path = kdev_vector_stroke_path;
    p.fill_trapezoid = kdev_vector_fill_trapezoid;
    p.fill_parallelogram = kdev_vector_fill_parallelogram;
    p.fill_triangle = kdev_vector_fill_triangle;
    p.strip_copy_rop = pclxl_strip_copy_rop;
    p.copy_mono = pclxl_copy_mono;
    p.copy_color = pclxl_copy_color;
    p.fill_mask = pclxl_fill_mask;
    p.begin_image = pclxl_begin_image;
    return p;
}();

constexpr kx_device_color_info pclxl_rgb_info =
    kx_make_color_info(3, 3, kx_cinfo_polarity_additive, 24, kx_cinfo_no_gray_index, 255, 255,
                       256, 256, "DeviceRGB");

// Builds a device prototype from a name, a colour description and a pair of mapping functions. All
// else is the same for the mono and colour devices, including the default page of 5100 x 6600
// pixels at 600 dpi, 8.5 x 11 inches.
constexpr kx_device_pclxl make_pclxl(const char* name, const kx_device_color_info& ci,
                                     dev_proc_map_rgb_color map_rgb,
                                     dev_proc_map_color_rgb map_color_rgb) {
    kx_device_procs procs = pclxl_procs;
    procs.map_rgb_color = map_rgb;
    procs.map_color_rgb = map_color_rgb;
    kx_device_pclxl d{};
    // Assigns only the base part of the device; the members added by the PCL XL type keep the
    // values they got from d{}.
    static_cast<kx_device&>(d) =
        kx_make_prototype(sizeof(kx_device_pclxl), name, 5100, 6600, 600, 600, ci, procs);
    d.struct_type = &st_device_vector;
    return d;
}

// ---- Colours ----------------------------------------------------------------------

// A null brush or pen, written only when not already in force.
void pclxl_set_cached_nulls(kx_device_pclxl* xdev, std::uint8_t null_source, std::uint8_t op) {
    // The reference picks the flag that belongs to the operator. pclxl_set_color clears it when it
    // writes a real colour and pclxl_page_init clears it for a new page, so the null source is
    // written again when it is next needed.
    int& flag = op == pxtSetBrushSource ? xdev->brush_null : xdev->pen_null;
    if (flag) return;
    flag = 1;
    stream* s = kdev_vector_stream(xdev);
    px_put_uba(s, 0, null_source);
    spputc(s, op);
}

// A pure colour is written as gray or RGB, and a missing, null or unset one as the null source.
// Other kinds are refused with a rangecheck before anything reaches the stream.
int pclxl_set_color(kx_device_pclxl* xdev, const kx_device_color* pdc, std::uint8_t null_source,
                    std::uint8_t op) {
    if (pdc && color_is_pure(pdc)) {
        const kx_color_index color = pdc->colors.pure.color;
        // The null source stops being in force once a colour is written. If the flag stayed set, a
        // later request for the null source would be skipped and the old colour would go on
        // painting.
        if (op == pxtSetBrushSource) {
            xdev->brush_null = 0;
        } else if (op == pxtSetPenSource) {
            xdev->pen_null = 0;
        }
        stream* s = kdev_vector_stream(xdev);
        // The index is read as 0xRRGGBB. On the one-component device the gray level is in the low
        // byte alone.
        const std::uint8_t r = static_cast<std::uint8_t>(color >> 16);
        const std::uint8_t g = static_cast<std::uint8_t>(color >> 8);
        const std::uint8_t b = static_cast<std::uint8_t>(color);
        // The component count is tested first because a mono index such as 0x80 unpacks to r = 0,
        // g = 0, b = 0x80 and would not look gray. On the colour device 0x808080 also goes out as
        // a single gray byte.
        if (xdev->color_info.num_components == 1 || (r == g && g == b)) {
            pclxl_set_color_space(xdev, eGray);
            px_put_uba(s, b, pxaGrayLevel);
        } else {
            pclxl_set_color_space(xdev, eRGB);
            const std::uint8_t rgb[3] = {r, g, b};
            px_put_string(s, rgb, 3, false);
            px_put_a(s, pxaRGBColor);
        }
        spputc(s, op);
        return 0;
    }
    if (!pdc || color_is_null(pdc) || !color_is_set(pdc)) {
        // Only the brush and pen operators have a flag to consult; with another operator the null
        // source is written each time.
        if (op == pxtSetBrushSource || op == pxtSetPenSource) {
            pclxl_set_cached_nulls(xdev, null_source, op);
        } else {
            stream* s = kdev_vector_stream(xdev);
            px_put_uba(s, 0, null_source);
            spputc(s, op);
        }
        return 0;
    }
    return kq_error_rangecheck;   // halftones and patterns: drawn by the default means
}

// What a path that is not filled (stroked) paints with: the null brush (pen).
void pclxl_set_paints(kx_device_pclxl* xdev, vector_path_type type) {
    // Forgetting the saved fill colour goes with writing the null brush. Without it, a later fill
    // in the same colour as the previous one could be taken as already set and would paint with
    // the null brush.
    if (!(type & kx_path_type_fill)) {
        pclxl_set_cached_nulls(xdev, pxaNullBrush, pxtSetBrushSource);
        kx_hld_saved_color_init(&xdev->written_fill_colour);
        xdev->fill_rule = type & kx_path_type_even_odd;
    }
    // The same for the pen: a fill-only path must not be outlined with the last stroke colour.
    if (!(type & kx_path_type_stroke)) {
        pclxl_set_cached_nulls(xdev, pxaNullPen, pxtSetPenSource);
        kx_hld_saved_color_init(&xdev->written_stroke_colour);
    }
}

void pclxl_put_page_scale(stream* s, double x, double y) {
    px_put_rpa(s, pxaPageScale, x, y);
    spputc(s, pxtSetPageScale);
}

// Back to no page scale.
void pclxl_unset_page_scale(kx_device_pclxl* xdev, stream* s) {
    if (!xdev->scaled) return;
    // A page scale multiplies the one in force, so it is undone by writing the reciprocals: a
    // scale of 2 is cancelled by 0.5. With no scale in force the function writes nothing, so
    // callers can call it unconditionally.
    pclxl_put_page_scale(s, 1.0 / xdev->x_scale, 1.0 / xdev->y_scale);
    xdev->scaled = 0;
    xdev->x_scale = xdev->y_scale = 1.0;
}

// Low byte first. The casts keep the low 16 bits, so a negative value comes out in two's
// complement: -2 becomes 0xfe, 0xff.
void pclxl_put_le16(stream* s, int v) {
    spputc(s, static_cast<std::uint8_t>(v));
    spputc(s, static_cast<std::uint8_t>(v >> 8));
}

}  // namespace

// The mono device has one 8-bit component and the colour device three, and pclxl_set_color relies
// on that count to read the colour index. These are constant prototypes.
const kx_device_pclxl kq_pxlmono_device = make_pclxl(
    "pxlmono", kx_color_info_gray(8), kx_default_gray_map_rgb_color, kx_default_gray_map_color_rgb);
const kx_device_pclxl kq_pxlcolor_device = make_pclxl(
    "pxlcolor", pclxl_rgb_info, kx_default_rgb_map_rgb_color, kx_default_rgb_map_color_rgb);

// The entries are positional, so their order must follow the members of vector_procs. Curve
// flatness and path walking use the general vector routines; the rest come from this driver.
const vector_procs pclxl_vector_procs = {
    pclxl_beginpage,            // beginpage
    pclxl_setlinewidth,         // setlinewidth
    pclxl_setlinecap,           // setlinecap
    pclxl_setlinejoin,          // setlinejoin
    pclxl_setmiterlimit,        // setmiterlimit
    pclxl_setdash,              // setdash
    kdev_vector_setflat,        // setflat
    pclxl_setlogop,             // setlogop
    pclxl_can_handle_hl_color,  // can_handle_hl_color
    pclxl_setfillcolor,         // setfillcolor
    pclxl_setstrokecolor,       // setstrokecolor
    kdev_vector_dopath,         // dopath
    pclxl_dorect,               // dorect
    pclxl_beginpath,            // beginpath
    pclxl_moveto,               // moveto
    pclxl_lineto,               // lineto
    pclxl_curveto,              // curveto
    pclxl_closepath,            // closepath
    pclxl_endpath,              // endpath
    nullptr,                    // pad
};

// ---- Opening, pages, closing ---------------------------------------------------------

void pclxl_page_init(kx_device_pclxl* xdev) {
    // Resets what the driver remembers about the printer's state. The setters skip an operator
    // when the remembered value already matches, so values left over from the previous page would
    // suppress operators that the new page needs.
    kdev_vector_init(xdev);
    xdev->page_marked = 0;
    xdev->fill_rule = 0;
    xdev->clip_rule = 0;
    xdev->color_space = 0;
    xdev->palette_size = 0;
    xdev->font_set = 0;
    xdev->state_rotated = 0;
    xdev->scaled = 0;
    xdev->x_scale = 1.0;
    xdev->y_scale = 1.0;
    xdev->pen_null = 0;
    xdev->brush_null = 0;
}

int pclxl_open_device(kx_device* dev) {
    kx_device_pclxl* xdev = xdev_of(dev);
    // The memory and the procedure table are put in place before the file is opened and the vector
    // state is set up.
    xdev->output_memory = dev->memory;
    xdev->vector_procedures = &pclxl_vector_procs;
    const int code =
        kdev_vector_open_file_options(xdev, pclxl_stream_buffer, kx_vector_open_file_sequential);
    // On failure nothing has been written and the page state is untouched.
    if (code < 0) return code;
    pclxl_page_init(xdev);
    // The file header is written once per open; page headers follow in pclxl_beginpage.
    px_write_file_header(xdev->output_stream, dev);
    xdev->media_code = 97;
    std::memset(&xdev->chars, 0, sizeof xdev->chars);
    xdev->chars.next_in = xdev->chars.next_out = 2;
    return 0;
}

int pclxl_beginpage(kx_device_vector* vdev) {
    kx_device_pclxl* xdev = xdev_of(vdev);
    // Takes the output stream directly, where the drawing routines go through kdev_vector_stream.
    stream* s = vdev->output_stream;
    // Counted before the media selection below, which is passed the number of the page being
    // started.
    ++xdev->page;
    px_write_page_header(s, vdev);
    // The position is used only if a parameter set it and it is not negative; otherwise the
    // printer chooses the tray.
    const std::uint8_t media_source =
        xdev->media_position_set && xdev->media_position >= 0
            ? static_cast<std::uint8_t>(xdev->media_position)
            : std::uint8_t{eAutoSelect};
    // media_code is passed by address and lives in the device, so it carries over from one page to
    // the next.
    px_write_select_media(s, vdev, &xdev->media_code, &media_source, xdev->page,
                          xdev->duplex != 0, xdev->tumble != 0);
    spputc(s, pxtBeginPage);
    return 0;
}

int pclxl_output_page(kx_device* dev, int num_copies, int flush) {
    kx_device_pclxl* xdev = xdev_of(dev);
    // A page that drew nothing is still a page.
    stream* s = kdev_vector_stream(xdev);
    // In PCL XL an operator comes after its attributes, and each attribute is a value followed by
    // its tag. The copy count therefore has to precede EndPage.
    px_put_usa(s, static_cast<unsigned>(num_copies), pxaPageCopies);
    spputc(s, pxtEndPage);
    // The flush comes before the ferror check below, so that an error in writing the buffered end
    // of the page is seen for this page.
    sflush(s);
    // Done before the error check, so the remembered state is that of a fresh page even when an
    // I/O error is returned.
    pclxl_page_init(xdev);
    if (std::ferror(xdev->output_file)) return kq_error_ioerror;
    return kx_finish_output_page(dev, num_copies, flush);
}

int pclxl_close_device(kx_device* dev) {
    kx_device_pclxl* xdev = xdev_of(dev);
    // The bytes below go straight to the file and not through the stream. The stream must be
    // emptied first, or its remaining data would land after the trailer.
    if (xdev->output_stream) sflush(xdev->output_stream);
    if (xdev->output_file) {
        // Ends a page that was marked but not finished by pclxl_output_page, so that the trailer
        // does not fall inside an open page.
        if (xdev->page_marked) std::fputc(pxtEndPage, xdev->output_file);
        px_write_file_trailer(xdev->output_file);
    }
    return kdev_vector_close_file(xdev);
}

// ---- Parameters ---------------------------------------------------------------------------

int pclxl_get_params(kx_device* dev, kq_param_list* plist) {
    kx_device_pclxl* xdev = xdev_of(dev);
    int code = kdev_vector_get_params(dev, plist);
    if (code < 0) return code;
    // Duplex and tumble are kept as ints, while the parameter list takes the address of a bool,
    // hence the local copies.
    const bool duplex = xdev->duplex != 0;
    const bool tumble = xdev->tumble != 0;
    if ((code = param_write_bool(plist, "Duplex", &duplex)) < 0) return code;
    if ((code = param_write_int(plist, "MediaPosition", &xdev->media_position)) < 0) return code;
    if ((code = param_write_bool(plist, "Tumble", &tumble)) < 0) return code;
    if ((code = param_write_int(plist, "CompressMode", &xdev->CompressMode)) < 0) return code;
    return 0;
}

namespace {

// A boolean, or null for false.  0 or 1 (absent), or the signalled error.
int pclxl_read_bool_or_null(kq_param_list* plist, const char* key, int* out) {
    // Tries a boolean first, and null only when that read reports an error. An absent key returns
    // the positive code at once and leaves *out as it was.
    bool b = false;
    int code = param_read_bool(plist, key, &b);
    if (code == 0) {
        *out = b ? 1 : 0;
        return 0;
    }
    if (code > 0) return code;
    code = param_read_null(plist, key);
    if (code == 0) {
        *out = 0;
        return 0;
    }
    // Neither a boolean nor null: the error is recorded against the key with the code from the
    // second read.
    if (code < 0) return param_signal_error(plist, key, code);
    return code;
}

}  // namespace

int pclxl_put_params(kx_device* dev, kq_param_list* plist) {
    kx_device_pclxl* xdev = xdev_of(dev);
    // The driver's own keys are read before the general ones are handed to kdev_vector_put_params.
    // The first error ends the call, and the keys after it are not looked at.
    int code = pclxl_read_bool_or_null(plist, "Duplex", &xdev->duplex);
    if (code < 0) return code;
    int value = 0;
    code = param_read_int(plist, "MediaPosition", &value);
    if (code == 0) {
        xdev->media_position = value;
        // Remembers that a position was given, since the number alone does not tell a chosen tray
        // from the initial value. pclxl_beginpage tests both.
        xdev->media_position_set = 1;
    } else if (code < 0) {
        return param_signal_error(plist, "MediaPosition", code);
    }
    code = pclxl_read_bool_or_null(plist, "Tumble", &xdev->tumble);
    if (code < 0) return code;
    // value is shared with MediaPosition, so it is used only when the read returns 0; an absent
    // key must not store the earlier number.
    code = param_read_int(plist, "CompressMode", &value);
    if (code == 0) {
        xdev->CompressMode = value;
    } else if (code < 0) {
        return param_signal_error(plist, "CompressMode", code);
    }
    code = kdev_vector_put_params(dev, plist);
    // A positive code is not an error and is reported as success.
    return code > 0 ? 0 : code;
}

// ---- Colours, raster operations, line attributes ------------------------------------------

int pclxl_can_handle_hl_color(kx_device_vector*, const kq_imager_state*, const kx_device_color*) {
    // Answers no for all colours, so high-level colours are not passed to this driver.
    return 0;
}

int pclxl_setfillcolor(kx_device_vector* vdev, const kq_imager_state*,
                       const kx_device_color* pdc) {
    // The result may be a rangecheck for a halftone or pattern; the caller then has to draw by
    // other means.
    return pclxl_set_color(xdev_of(vdev), pdc, pxaNullBrush, pxtSetBrushSource);
}

int pclxl_setstrokecolor(kx_device_vector* vdev, const kq_imager_state*,
                         const kx_device_color* pdc) {
    return pclxl_set_color(xdev_of(vdev), pdc, pxaNullPen, pxtSetPenSource);
}

void pclxl_set_color_space(kx_device_pclxl* xdev, int space) {
    // Colours in an unchanged space cost no extra operator, which is the usual case in a run of
    // gray or RGB objects.
    if (xdev->color_space == space) return;
    stream* s = kdev_vector_stream(xdev);
    px_put_uba(s, static_cast<std::uint8_t>(space), pxaColorSpace);
    spputc(s, pxtSetColorSpace);
    xdev->color_space = space;
    // The space was set without a palette, so a later request for one must not match what was
    // remembered before.
    xdev->palette_size = 0;
}

void pclxl_set_color_palette(kx_device_pclxl* xdev, int space, const std::uint8_t* palette, int n) {
    // Limits the length to the device's own palette buffer, because the bytes are copied there
    // below. The written length and the remembered length are therefore the same.
    n = std::clamp(n, 0, static_cast<int>(sizeof xdev->palette));
    // Space, length and contents must all match for the write to be skipped. An empty palette is
    // settled by its length, and memcmp is not called for it.
    if (xdev->color_space == space && xdev->palette_size == n &&
        (n == 0 || std::memcmp(xdev->palette, palette, static_cast<std::size_t>(n)) == 0))
        return;
    stream* s = kdev_vector_stream(xdev);
    px_put_ub(s, static_cast<std::uint8_t>(space));
    px_put_a(s, pxaColorSpace);
    px_put_uba(s, e8Bit, pxaPaletteDepth);
    px_put_string(s, palette, static_cast<std::uint32_t>(n), false);
    px_put_a(s, pxaPaletteData);
    spputc(s, pxtSetColorSpace);
    xdev->color_space = space;
    xdev->palette_size = n;
    // Keeps a copy and not the pointer, so the next comparison holds even if the caller reuses its
    // array.
    if (n) std::memcpy(xdev->palette, palette, static_cast<std::size_t>(n));
}

int pclxl_setlogop(kx_device_vector* vdev, kq_logical_operation lop, kq_logical_operation diff) {
    stream* s = kdev_vector_stream(vdev);
    // diff holds the bits that changed and lop the new values, so only the changed settings are
    // written. Source and paint transparency are separate operators, and the low eight bits are
    // the raster operation code.
    if (diff & lop_S_transparent) {
        px_put_uba(s, (lop & lop_S_transparent) ? eTransparent : eOpaque, pxaTxMode);
        spputc(s, pxtSetSourceTxMode);
    }
    if (diff & lop_T_transparent) {
        px_put_uba(s, (lop & lop_T_transparent) ? eTransparent : eOpaque, pxaTxMode);
        spputc(s, pxtSetPaintTxMode);
    }
    if (diff & 0xff) {
        px_put_uba(s, static_cast<std::uint8_t>(lop & 0xff), pxaROP3);
        spputc(s, pxtSetROP);
    }
    return 0;
}

int pclxl_setlinewidth(kx_device_vector* vdev, double width) {
    stream* s = kdev_vector_stream(vdev);
    // Rounds to the nearest whole unit, so 2.4 becomes 2 and 0.3 becomes 0. The width must not be
    // negative, since it is converted to unsigned.
    px_put_usa(s, static_cast<unsigned>(width + 0.5), pxaPenWidth);
    spputc(s, pxtSetPenWidth);
    return 0;
}

int pclxl_setlinecap(kx_device_vector* vdev, kq_line_cap cap) {
    stream* s = kdev_vector_stream(vdev);
    px_put_uba(s, static_cast<std::uint8_t>(cap), pxaLineCapStyle);
    spputc(s, pxtSetLineCap);
    return 0;
}

int pclxl_setlinejoin(kx_device_vector* vdev, kq_line_join join) {
    const int j = static_cast<int>(join);
    // An unknown join is reported but not treated as an error. Nothing is written, so the join
    // already in force stays and drawing goes on.
    if (j < 0 || j > 3) {
        emprintf_program_ident(vdev->memory, kq_program_name(), kq_revision_number());
        errprintf(vdev->memory, "Igoring invalid linejoin enumerator %d\n", j);
        return 0;
    }
    stream* s = kdev_vector_stream(vdev);
    px_put_uba(s, static_cast<std::uint8_t>(j), pxaLineJoinStyle);
    spputc(s, pxtSetLineJoin);
    return 0;
}

int pclxl_setmiterlimit(kx_device_vector* vdev, double limit) {
    stream* s = kdev_vector_stream(vdev);
    int value = static_cast<int>(limit + 0.5);
    // The limit is rounded and then held to at least 1: 2.4 becomes 2, and 0.2 would round to 0
    // but is sent as 1.
    if (value < 1) value = 1;
    px_put_u(s, static_cast<unsigned>(value));
    px_put_ac(s, pxaMiterLength, pxtSetMiterLimit);
    return 0;
}

int pclxl_setdash(kx_device_vector* vdev, const float* pattern, std::uint32_t count,
                  double offset) {
    // The element count is written as a single byte. The check stands before the first write, so a
    // refused pattern leaves no half-written attribute in the stream.
    if (count >= 256) return kq_error_limitcheck;
    stream* s = kdev_vector_stream(vdev);
    // An empty pattern means a solid line, and its offset is not sent.
    if (count == 0) {
        px_put_uba(s, 0, pxaSolidLine);
    } else {
        // An array is a type tag, a count with its own tag, and then the bare elements of two
        // bytes each. Dash lengths are truncated, so 3.7 is sent as 3.
        spputc(s, pxt_uint16_array);
        px_put_ub(s, static_cast<std::uint8_t>(count));
        for (std::uint32_t i = 0; i < count; ++i)
            pclxl_put_le16(s, static_cast<int>(pattern[i]));
        px_put_a(s, pxaLineDashStyle);
        if (offset != 0) px_put_usa(s, static_cast<unsigned>(static_cast<int>(offset)), pxaDashOffset);
    }
    spputc(s, pxtSetLineDash);
    return 0;
}

// ---- Paths --------------------------------------------------------------------------------

void pclxl_set_cursor(kx_device_pclxl* xdev, int x, int y) {
    // Sets the current point, with a temporary page scale when a coordinate does not fit in 16
    // bits. For x = 65534 the scale is 65534 / 32767 = 2 and the point is written as 32767, which
    // lands on the same spot.
    stream* s = kdev_vector_stream(xdev);
    double xs = 1.0, ys = 1.0;
    bool scale = false;
    if (std::abs(x) > pclxl_coord_limit) {
        xs = std::abs(x) / static_cast<double>(pclxl_coord_limit);
        x = x < 0 ? -pclxl_coord_limit : pclxl_coord_limit;
        scale = true;
    }
    if (std::abs(y) > pclxl_coord_limit) {
        ys = std::abs(y) / static_cast<double>(pclxl_coord_limit);
        y = y < 0 ? -pclxl_coord_limit : pclxl_coord_limit;
        scale = true;
    }
    // An axis that is in range keeps a scale of 1. The factors are stored because
    // pclxl_unset_page_scale needs them to write the reciprocals.
    if (scale) {
        xdev->scaled = 1;
        xdev->x_scale = xs;
        xdev->y_scale = ys;
        pclxl_put_page_scale(s, xs, ys);
    }
    px_put_ssp(s, x, y);
    px_put_ac(s, pxaPoint, pxtSetCursor);
    // Undone at once, so that the scale covers the cursor and not the points that follow.
    pclxl_unset_page_scale(xdev, s);
}

// Writes the buffered lines or curves as one operator where it can, and empties the buffer.
// Callers run it before anything that must come after those points in the stream, such as a new
// cursor, a close or a paint.
int pclxl_flush_points(kx_device_pclxl* xdev) {
    auto& pts = xdev->points;
    const int count = pts.count;
    if (count == 0) return 0;
    // Points without a known type cannot be written; reported as an error with the buffer left as
    // it is.
    if (pts.type != pclxl_points_lines && pts.type != pclxl_points_curves) return -1;
    stream* s = kdev_vector_stream(xdev);
    // Taken before any scaling, because the points are scaled in place below and the next batch
    // needs the end point in page coordinates.
    const pclxl_int_point last = pts.data[count - 1];

    // Points beyond the sint16 range need a page scale around the data,
    // about the last in-range point.
    bool need_scale = false;
    pclxl_int_point ref{0, 0};
    int changes = 0;
    // ref ends as the last in-range point, starting from the origin. changes stays 0 when the
    // in-range points all lie at (0, 0), and then the page origin need not be moved.
    for (int i = 0; i < count; ++i) {
        const pclxl_int_point p = pts.data[i];
        if (std::abs(p.x) > pclxl_coord_limit || std::abs(p.y) > pclxl_coord_limit) {
            need_scale = true;
        } else if (p.x != ref.x || p.y != ref.y) {
            ref = p;
            ++changes;
        }
    }
    bool origin_moved = false;
    if (need_scale) {
        if (changes) {
            px_put_ssp(s, ref.x, ref.y);
            px_put_ac(s, pxaPageOrigin, pxtSetPageOrigin);
            origin_moved = true;
        }
        double xs = 1.0, ys = 1.0;
        for (int i = 0; i < count; ++i) {
            // The factor is the largest distance from ref divided by the limit, and at least 1.
            // With ref.x = 30000 and a point at 95534 the distance is 65534, so xs = 2 and the
            // point becomes 32767. Converting to double first avoids integer overflow in the
            // subtraction.
            xs = std::max(xs, std::abs(static_cast<double>(pts.data[i].x) - ref.x) / pclxl_coord_limit);
            ys = std::max(ys, std::abs(static_cast<double>(pts.data[i].y) - ref.y) / pclxl_coord_limit);
        }
        auto scale_point = [&](pclxl_int_point& p) {
            p.x = static_cast<int>((static_cast<double>(p.x) - ref.x) / xs + 0.5);
            p.y = static_cast<int>((static_cast<double>(p.y) - ref.y) / ys + 0.5);
        };
        for (int i = 0; i < count; ++i) scale_point(pts.data[i]);
        // The starting point is scaled with the rest, since the relative forms below measure from
        // it.
        scale_point(pts.current);
        xdev->scaled = 1;
        xdev->x_scale = xs;
        xdev->y_scale = ys;
        pclxl_put_page_scale(s, xs, ys);
    }

    // One or two line points are written as separate LinePath operators with an end point each,
    // which needs no point count, type or data block.
    if (pts.type == pclxl_points_lines && count <= 2) {
        for (int i = 0; i < count; ++i) {
            px_put_ssp(s, pts.data[i].x, pts.data[i].y);
            px_put_ac(s, pxaEndPoint, pxtLinePath);
        }
    } else {
        const bool curves = pts.type == pclxl_points_curves;
        // Two entries per point. pclxl_lineto and pclxl_curveto flush before the buffer could
        // exceed pclxl_max_points, which bounds count.
        int diffs[2 * pclxl_max_points];
        bool ubyte = true, sbyte = true;
        // A line point is relative to the point before it, but all three points of a curve are
        // relative to the curve's start. From (10, 10), the points (12, 10), (15, 14), (20, 20)
        // give 2 0, 5 4, 10 10, and the next curve measures from (20, 20).
        pclxl_int_point run = pts.current;
        const int step = curves ? 3 : 1;
        for (int i = 0; i < count; i += step) {
            const int n = std::min(step, count - i);
            for (int k = 0; k < n; ++k) {
                diffs[2 * (i + k)] = pts.data[i + k].x - run.x;
                diffs[2 * (i + k) + 1] = pts.data[i + k].y - run.y;
            }
            run = pts.data[i + n - 1];
        }
        // One type must suit the whole batch, both axes included. Differences of 200 and -5 fit
        // neither byte type together, so such a batch is sent as absolute 16-bit points.
        for (int i = 0; i < 2 * count; ++i) {
            if (diffs[i] < 0 || diffs[i] > 255) ubyte = false;
            if (diffs[i] < -128 || diffs[i] > 127) sbyte = false;
        }
        if (ubyte || sbyte) {
            px_put_np(s, count, ubyte ? eUByte : eSByte);
            spputc(s, curves ? pxtBezierRelPath : pxtLineRelPath);
            // The data length counts bytes: two per point in the byte forms and four per point in
            // the 16-bit form below.
            px_put_data_length(s, static_cast<std::uint32_t>(2 * count));
            for (int i = 0; i < 2 * count; ++i) spputc(s, static_cast<std::uint8_t>(diffs[i]));
        } else {
            px_put_np(s, count, eSInt16);
            spputc(s, curves ? pxtBezierPath : pxtLinePath);
            px_put_data_length(s, static_cast<std::uint32_t>(4 * count));
            for (int i = 0; i < count; ++i) {
                pclxl_put_le16(s, pts.data[i].x);
                pclxl_put_le16(s, pts.data[i].y);
            }
        }
    }

    // Undone in the reverse order of setting: the scale first, then the origin. The offset -ref is
    // in unscaled units and would move the origin too far if the scale were still in force.
    pclxl_unset_page_scale(xdev, s);
    if (origin_moved) {
        px_put_ssp(s, -ref.x, -ref.y);
        px_put_ac(s, pxaPageOrigin, pxtSetPageOrigin);
    }
    pts.current = last;
    pts.count = 0;
    pts.type = pclxl_points_none;
    return 0;
}

int pclxl_beginpath(kx_device_vector* vdev, vector_path_type) {
    kx_device_pclxl* xdev = xdev_of(vdev);
    // Begins an empty path in the printer and drops any points still buffered, so that none of
    // them leak into the new path.
    spputc(kdev_vector_stream(vdev), pxtNewPath);
    xdev->points.type = pclxl_points_none;
    xdev->points.count = 0;
    return 0;
}

int pclxl_moveto(kx_device_vector* vdev, double, double, double x, double y, vector_path_type) {
    kx_device_pclxl* xdev = xdev_of(vdev);
    // Buffered points belong to the previous subpath and must be written before the cursor moves.
    const int code = pclxl_flush_points(xdev);
    if (code < 0) return code;
    xdev->points.current = {pclxl_coord(x), pclxl_coord(y)};
    pclxl_set_cursor(xdev, xdev->points.current.x, xdev->points.current.y);
    return 0;
}

int pclxl_lineto(kx_device_vector* vdev, double x0, double y0, double x, double y,
                 vector_path_type) {
    kx_device_pclxl* xdev = xdev_of(vdev);
    auto& pts = xdev->points;
    // A batch holds one kind of segment, so a line after curves writes the curves first. A full
    // buffer is written for the same reason that the next point needs room.
    if (pts.type == pclxl_points_curves || pts.count >= pclxl_max_points) {
        const int code = pclxl_flush_points(xdev);
        if (code < 0) return code;
    }
    // The start point matters only for the first segment of a batch; later ones begin where the
    // one before ended.
    if (pts.count == 0) {
        pts.current = {pclxl_coord(x0), pclxl_coord(y0)};
        pts.type = pclxl_points_lines;
    }
    pts.data[pts.count++] = {pclxl_coord(x), pclxl_coord(y)};
    return 0;
}

int pclxl_curveto(kx_device_vector* vdev, double x0, double y0, double x1, double y1, double x2,
                  double y2, double x3, double y3, vector_path_type) {
    kx_device_pclxl* xdev = xdev_of(vdev);
    auto& pts = xdev->points;
    // A curve adds three points at once, so the flush comes early enough to leave room for all of
    // them. This also keeps the count a multiple of 3, as the grouping in pclxl_flush_points
    // expects.
    if (pts.type == pclxl_points_lines || pts.count >= pclxl_max_points - 3) {
        const int code = pclxl_flush_points(xdev);
        if (code < 0) return code;
    }
    if (pts.count == 0) {
        pts.current = {pclxl_coord(x0), pclxl_coord(y0)};
        pts.type = pclxl_points_curves;
    }
    pts.data[pts.count++] = {pclxl_coord(x1), pclxl_coord(y1)};
    pts.data[pts.count++] = {pclxl_coord(x2), pclxl_coord(y2)};
    pts.data[pts.count++] = {pclxl_coord(x3), pclxl_coord(y3)};
    return 0;
}

int pclxl_closepath(kx_device_vector* vdev, double, double, double x_start, double y_start,
                    vector_path_type) {
    kx_device_pclxl* xdev = xdev_of(vdev);
    const int code = pclxl_flush_points(xdev);
    if (code < 0) return code;
    spputc(kdev_vector_stream(vdev), pxtCloseSubPath);
    // Closing returns to the start of the subpath, so that is the current point from here on.
    xdev->points.current = {pclxl_coord(x_start), pclxl_coord(y_start)};
    return 0;
}

int pclxl_endpath(kx_device_vector* vdev, vector_path_type type) {
    kx_device_pclxl* xdev = xdev_of(vdev);
    // The last segments are still in the buffer at this point; painting before the flush would
    // lose them from the shape.
    const int code = pclxl_flush_points(xdev);
    if (code < 0) return code;
    stream* s = kdev_vector_stream(vdev);
    const int rule = type & kx_path_type_even_odd;
    if (type & (kx_path_type_fill | kx_path_type_stroke)) {
        // The fill mode is written only when it differs from the one in force, and the clip mode
        // below is remembered separately. Both start at 0, nonzero winding, on a new page.
        if (rule != xdev->fill_rule) {
            px_put_uba(s, rule ? eEvenOdd : eNonZeroWinding, pxaFillMode);
            spputc(s, pxtSetFillMode);
            xdev->fill_rule = rule;
        }
        // The unwanted brush or pen is nulled before PaintPath, because that one operator both
        // fills and strokes.
        pclxl_set_paints(xdev, type);
        spputc(s, pxtPaintPath);
    }
    // Painting and clipping are tested separately, so a path may do both. Painting comes first,
    // under the clip that was in force before.
    if (type & kx_path_type_clip) {
        if (rule != xdev->clip_rule) {
            px_put_uba(s, rule ? eEvenOdd : eNonZeroWinding, pxaClipMode);
            spputc(s, pxtSetClipMode);
            xdev->clip_rule = rule;
        }
        px_put_uba(s, eInterior, pxaClipRegion);
        spputc(s, pxtSetClipReplace);
    }
    return 0;
}

int pclxl_dorect(kx_device_vector* vdev, fixed x0, fixed y0, fixed x1, fixed y1,
                 vector_path_type type) {
    // The box is written as uint16 pixels.
    for (const fixed v : {x0, y0, x1, y1}) {
        // All four edges are checked before the first write, so a refused rectangle leaves the
        // stream as it was.
        if (v < 0 || v > 0xFFFFFF) return kq_error_rangecheck;
    }
    kx_device_pclxl* xdev = xdev_of(vdev);
    stream* s = kdev_vector_stream(vdev);
    // Here too the unused brush or pen is nulled first, since the rectangle operator paints with
    // both. The box is sent again for the clip below, as each operator takes its own attributes.
    if (type & (kx_path_type_fill | kx_path_type_stroke)) {
        pclxl_set_paints(xdev, type);
        px_put_usq_fixed(s, x0, y0, x1, y1);
        px_put_ac(s, pxaBoundingBox, pxtRectangle);
    }
    if (type & kx_path_type_clip) {
        px_put_usq_fixed(s, x0, y0, x1, y1);
        px_put_a(s, pxaBoundingBox);
        px_put_uba(s, eInterior, pxaClipRegion);
        spputc(s, pxtSetClipRectangle);
    }
    return 0;
}

int pclxl_strip_copy_rop(kx_device*, const std::uint8_t*, int, std::uint32_t, kx_bitmap_id,
                         const kx_color_index*, const kx_strip_bitmap*, const kx_color_index*, int,
                         int, int, int, int, int, kq_logical_operation) {
    return 0;
}

}  // namespace corvane
