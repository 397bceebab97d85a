// The PostScript writer devices (see pswrite.h): prototypes, opening and
// closing, pages, parameters, colours, paths, bitmaps and images.
#include "base/devices/ps/pswrite.h"

#include <cmath>
#include <cstring>

#include "base/clip/clip_path.h"
#include "base/clip/fill_params.h"
#include "base/color/dc_pure.h"
#include "base/color/icc_manager_cspace.h"
#include "base/core/errors.h"
#include "base/device/device_color_defaults.h"
#include "base/device/device_mgmt.h"
#include "base/fill/paint_dispatch.h"
#include "base/param/param_list.h"
#include "base/path/path.h"
#include "base/stream/filter_ascii.h"
#include "base/stream/iodev.h"
#include "base/stream/stream.h"
#include "base/stream/stream_print.h"

namespace corvane {

// Turns drawing calls into PostScript text, as page files or EPS, using short operators from a
// procset written in the file header. The header is written at the first page, or at close when
// nothing was drawn. Drawing first releases a held-back page erase, then settles clip and colour,
// then writes operators, while the bounding-box device, if present, follows the marks. Page
// contents pass through a buffering stream but the file header and page trailers go straight to
// the FILE, so the stream is flushed before a trailer. Path operators share path_state; bitmaps
// and images share one image_writer.
const kq_struct_type_t st_device_pswrite = kq_make_struct_type_procs(
    sizeof(kx_device_pswrite), "kx_device_pswrite", kq_no_struct_enum_ptrs,
    kq_no_struct_reloc_ptrs, kx_device_finalize);

namespace {

kx_device_pswrite* pdev_of(kx_device* dev) { return static_cast<kx_device_pswrite*>(dev); }
// The vector layer hands its callbacks a kx_device_vector, the device interface a kx_device; both
// overloads are unchecked downcasts, valid only for devices made from the prototypes below.
kx_device_pswrite* pdev_of(kx_device_vector* vdev) { return static_cast<kx_device_pswrite*>(vdev); }

// This is the buffer size given to the output stream when the file is opened. Up to this much page
// text may still be waiting when something is written directly to the FILE.
constexpr std::uint32_t psw_stream_buffer_size = 512;
// Sequential output is allowed; the bounding-box device runs beside it.
constexpr int psw_open_options = kx_vector_open_file_sequential_ok | kx_vector_open_file_bbox;
constexpr int psw_page_dict_size = 197;
// The points of a piece stay on the interpreter's operand stack until the piece is ended, two
// numbers each. At 240 points that is 480 numbers, so raising this limit risks a stack overflow in
// the program that reads the file.
constexpr int psw_max_piece_points = 240;

// These three are declared ahead because psw_procs below takes their addresses; the definitions
// follow the stroke code and must keep the same signatures.
int psw_fill_trapezoid(kx_device* dev, const kq_fixed_edge* left, const kq_fixed_edge* right,
                       fixed ybot, fixed ytop, int swap_axes, const kx_device_color* pdcolor,
                       kq_logical_operation lop);
int psw_fill_parallelogram(kx_device* dev, fixed px, fixed py, fixed ax, fixed ay, fixed bx,
                           fixed by, const kx_device_color* pdcolor, kq_logical_operation lop);
int psw_fill_triangle(kx_device* dev, fixed px, fixed py, fixed ax, fixed ay, fixed bx, fixed by,
                      const kx_device_color* pdcolor, kq_logical_operation lop);

constexpr kx_device_procs psw_procs = [] {
    // Value initialisation leaves the entries not assigned below null. A procedure this device
    // draws with itself has to be listed here, because one that bypasses psw_check_erasepage would
    // paint before the held-back erase.
    kx_device_procs p{};
    p.open_device = psw_open;
    p.get_initial_matrix = kx_upright_get_initial_matrix;
    p.output_page = psw_output_page;
    p.close_device = psw_close;
    p.map_rgb_color = kx_default_rgb_map_rgb_color;
    p.map_color_rgb = kx_default_rgb_map_color_rgb;
    p.fill_rectangle = psw_fill_rectangle;
    p.copy_mono = psw_copy_mono;
    p.copy_color = psw_copy_color;
    p.get_bits = psdf_get_bits;
    p.get_params = psw_get_params;
    p.put_params = psw_put_params;
    p.get_page_device = kx_page_device_get_page_device;
    p.fill_path = psw_fill_path;
    p.stroke_path = psw_stroke_path;
    p.fill_mask = psw_fill_mask;
    p.fill_trapezoid = psw_fill_trapezoid;
    p.fill_parallelogram = psw_fill_parallelogram;
    p.fill_triangle = psw_fill_triangle;
    p.begin_image = psw_begin_image;
    p.get_bits_rectangle = psdf_get_bits_rectangle;
    p.create_compositor = psdf_create_compositor;
    return p;
}();

constexpr kx_device_color_info psw_rgb_info =
    kx_make_color_info(3, 3, kx_cinfo_polarity_additive, 24, kx_cinfo_no_gray_index, 255, 255,
                       256, 256, "DeviceRGB");

// A device freed without being closed still owns its parameter strings.
void psw_finalize(kx_device* dev) {
    if (!dev->is_open) psdf_release_params(pdev_of(dev));
}

// Builds a prototype in layers: the general device part is assigned first as a whole, and the
// fields set after it would be overwritten if the order were reversed. The page is 6120 by 7920
// units at 720 per inch, that is 8.5 by 11 inches. The two devices differ in their name and in
// ProduceEPS.
kx_device_pswrite make_pswrite(const char* name, bool eps) {
    kx_device_pswrite d{};
    static_cast<kx_device&>(d) = kx_make_prototype(sizeof(kx_device_pswrite), name, 6120, 7920,
                                                   720, 720, psw_rgb_info, psw_procs);
    d.struct_type = &st_device_pswrite;
    d.finalize = psw_finalize;
    psdf_init_device(&d, psdf_version_level2, false);
    d.pswrite_common.LanguageLevel = 2.0f;
    d.pswrite_common.ProduceEPS = eps ? 1 : 0;
    d.pswrite_common.ProcSet = 1001;
    d.pswrite_common.bbox_position = 0;
    d.pswrite_common.clock = nullptr;
    // No colour in page_fill is the mark for "no fill held back"; a zeroed field would instead
    // read as a held-back fill with colour 0, which is black.
    d.page_fill.color = kx_no_color_index;
    return d;
}

}  // namespace

const kx_device_pswrite kq_pswrite_device = make_pswrite("pswrite", false);
const kx_device_pswrite kq_epswrite_device = make_pswrite("epswrite", true);

// The entries are matched by position alone, so their order has to follow the declaration of
// vector_procs. Both colour slots hold psw_setcolors, since one PostScript colour serves filling
// and stroking.
const vector_procs psw_vector_procs = {
    psw_beginpage,            // beginpage
    psdf_setlinewidth,        // setlinewidth
    psdf_setlinecap,          // setlinecap
    psdf_setlinejoin,         // setlinejoin
    psdf_setmiterlimit,       // setmiterlimit
    psdf_setdash,             // setdash
    psdf_setflat,             // setflat
    psdf_setlogop,            // setlogop
    psw_can_handle_hl_color,  // can_handle_hl_color
    psw_setcolors,            // setfillcolor
    psw_setcolors,            // setstrokecolor
    kdev_vector_dopath,       // dopath
    psw_dorect,               // dorect
    psw_beginpath,            // beginpath
    psw_moveto,               // moveto
    psw_lineto,               // lineto
    psw_curveto,              // curveto
    psw_closepath,            // closepath
    psw_endpath,              // endpath
    nullptr,                  // pad
};

namespace {

// Turns the stream's sticky end status into an error code: -2 becomes an I/O error, while other
// values and a null stream give 0. The writing calls above it can therefore go unchecked, with one
// test at the end of each procedure.
int psw_stream_status(const stream* s) { return s && s->end_status == -2 ? kq_error_ioerror : 0; }

// The language version of a LanguageLevel.  Level 3 writes what level 2
// writes.
int psw_version_of(float level) {
    if (level < 1.5f) return psdf_version_level1;
    if (level < 2.0f) return psw_version_level1_color;
    return psdf_version_level2;
}

// ---- Opening the output ----------------------------------------------------------------

int psw_open_printer(kx_device_pswrite* pdev) {
    if (pdev->output_stream) return 0;
    const int code = kdev_vector_open_file_options(pdev, psw_stream_buffer_size, psw_open_options);
    if (code < 0) return code;
    pdev->first_page = 1;
    return 0;
}

// The file header and prolog, once per file: at the first page (the box
// not known yet) or at close when no page was drawn (the box known).
int psw_begin_file(kx_device_pswrite* pdev, const kq_rect* pbbox) {
    std::FILE* f = pdev->output_file;
    int code = psw_begin_file_header(f, pdev, pbbox, &pdev->pswrite_common,
                                     pdev->params.ASCII85EncodePages != 0);
    if (code < 0) return code;
    const float level = pdev->pswrite_common.LanguageLevel;
    psw_print_lines(f, psw_procset);
    // The procset parts are chosen to match the level: 3.0 and 2.0 take the 1_5 and 2 parts, 1.5
    // takes 1_x and 1_5, and 1.0 takes 1_x and 1. An operator used elsewhere in this code at some
    // level has to be defined by the parts loaded for that level.
    if (level > 1.5f) {
        psw_print_lines(f, psw_1_5_procset);
        psw_print_lines(f, psw_2_procset);
    } else if (level == 1.5f) {
        psw_print_lines(f, psw_1_x_procset);
        psw_print_lines(f, psw_1_5_procset);
    } else {
        psw_print_lines(f, psw_1_x_procset);
        psw_print_lines(f, psw_1_procset);
    }
    return psw_end_file_header(f);
}

// The accumulated marks in points (all zero without a bounding-box device).
kq_rect psw_document_bbox(kx_device_pswrite* pdev) {
    kq_rect box{};
    if (pdev->extent_device) kx_device_bbox_bbox(pdev->extent_device, &box);
    return box;
}

// Ends the file: a page still open is finished (one copy), then the
// trailer; the file is closed.
int psw_close_printer(kx_device_pswrite* pdev) {
    // The box is read before the file is closed, while the bounding-box device is still there to
    // be asked.
    const kq_rect bbox = psw_document_bbox(pdev);
    std::FILE* f = pdev->output_file;
    int code = 0;
    // A file whose header was never written gets it now, this time with the known box. Without
    // this an unused device would leave a trailer with no header before it.
    if (pdev->first_page && !pdev->page_marked) code = psw_begin_file(pdev, &bbox);
    long pages_here = 0;
    if (code >= 0 && pdev->page_marked) {
        // The trailer goes to the FILE and the page text sits in the stream's buffer, so without
        // the flush the trailer would land in front of the last drawing operators.
        sflush(pdev->output_stream);
        code = psw_write_page_trailer(f, 1, 1);
        pdev->page_marked = 0;
        ++pdev->PageCount;
        pages_here = 1;
    }
    if (code >= 0) {
        // One file per page: the file holds at most the page just ended.
        const long pages = psw_is_separate_pages(pdev) ? pages_here : static_cast<long>(pdev->PageCount);
        code = psw_end_file(f, pdev, &pdev->pswrite_common, &bbox, pages);
    }
    // The file is closed even after a failure, and the earlier error is the one reported.
    const int close_code = kdev_vector_close_file(pdev);
    return code < 0 ? code : close_code;
}

// ---- The held-back page fill --------------------------------------------------------------

void psw_forget_page_fill(kx_device_pswrite* pdev) { pdev->page_fill.color = kx_no_color_index; }

// Draws the held-back fill if there is one, and reports failure before the caller writes anything.
// An empty rectangle is dropped without output.
int psw_check_erasepage(kx_device_pswrite* pdev) {
    // Every drawing procedure passes here first: without an output (the
    // next file of a page-per-file output could not be opened) it fails
    // instead of writing to no stream.
    if (!pdev->output_stream) {
        const int code = psw_open_printer(pdev);
        if (code < 0) return code;
    }
    if (pdev->page_fill.color == kx_no_color_index) return 0;
    // The fill is copied out and forgotten before it is drawn. psw_dorect and psw_beginpath call
    // this function again, and a fill still on record would be drawn from inside itself without
    // end.
    const kq_int_rect r = pdev->page_fill.rect;
    const kx_color_index color = pdev->page_fill.color;
    psw_forget_page_fill(pdev);
    if (r.q.x <= r.p.x || r.q.y <= r.p.y) return 0;
    return kdev_vector_fill_rectangle(pdev, r.p.x, r.p.y, r.q.x - r.p.x, r.q.y - r.p.y, color);
}

// ---- Paths ------------------------------------------------------------------------------------

double psw_round(double v) { return std::floor(100 * v + 0.5) / 100; }

// Writes a pair followed by a space and, when str is given, an operator after it. A null str
// leaves the pair on the operand stack for a later operator.
void print_coord2(stream* s, double x, double y, const char* str) {
    pprintg2(s, "%g %g ", psw_round(x), psw_round(y));
    if (str) pputs_short(s, str);
}

// Ends the current piece of points: "P" when it began with a moveto, else "p".
void psw_end_piece(stream* s, const psw_path_state& ps) { pputs_short(s, ps.move ? "P\n" : "p\n"); }

}  // namespace

// Tells whether the output name holds a page-number format, as in "out%d.ps", in which case each
// page becomes a complete file of its own. A name that cannot be parsed counts as a single file.
bool psw_is_separate_pages(const kx_device_pswrite* pdev) {
    kq_parsed_file_name parsed{};
    const char* fmt = nullptr;
    const int code = kx_parse_output_file_name(
        &parsed, &fmt, pdev->output_file_name,
        static_cast<std::uint32_t>(std::strlen(pdev->output_file_name)), pdev->memory);
    return code >= 0 && fmt != nullptr;
}

// ---- Device procedures --------------------------------------------------------------------

int psw_open(kx_device* dev) {
    kx_device_pswrite* pdev = pdev_of(dev);
    kq_memory_t* mem = kq_memory_stable(dev->memory);
    pdev->output_memory = mem;
    pdev->vector_procedures = &psw_vector_procs;
    kdev_vector_init(pdev);
    pdev->fill_type_bits = pdev->stroke_type_bits = kx_path_type_optimize;
    // Binary image data are allowed only when pages need not be ASCII; the bitmap and image code
    // read this flag to choose their data form.
    pdev->binary_allowed = pdev->params.ASCII85EncodePages ? 0 : 1;
    pdev->image_writer = static_cast<psdf_binary_writer*>(
        kq_alloc_struct(mem, &st_psdf_binary_writer, "psw_open(image_writer)"));
    if (!pdev->image_writer) return_error(kq_error_vmerror);
    std::memset(static_cast<void*>(pdev->image_writer), 0, sizeof *pdev->image_writer);
    image_cache_reset(pdev);
    psw_forget_page_fill(pdev);
    pdev->path_state = psw_path_state{};
    const int code = psw_open_printer(pdev);
    if (code < 0) {
        // A failed open gives the writer back and clears the pointer, so that a later psw_close
        // does not free it a second time.
        kq_free_object(mem, pdev->image_writer, "psw_open(image_writer)");
        pdev->image_writer = nullptr;
    }
    return code;
}

// Called by the vector layer when a page begins. On the first page of a file the header goes out
// before the page header, and the page header is the first thing to enter the stream.
int psw_beginpage(kx_device_vector* vdev) {
    kx_device_pswrite* pdev = pdev_of(vdev);
    int code = psw_open_printer(pdev);
    if (code < 0) return code;
    if (pdev->first_page) {
        code = psw_begin_file(pdev, nullptr);
        if (code < 0) return code;
    }
    // The page ordinal restarts at 1 in each file of a page-per-file output. Otherwise it is the
    // count of finished pages plus one, so after two pages the next is numbered 3.
    const long ord = psw_is_separate_pages(pdev) ? 1 : static_cast<long>(pdev->PageCount + 1);
    code = psw_write_page_header(pdev->output_stream, pdev, &pdev->pswrite_common, true, ord,
                                 psw_page_dict_size);
    // A new page starts with no fill held back. psw_check_erasepage has already copied its fill to
    // local variables when drawing it starts the page, so that fill is not lost here.
    psw_forget_page_fill(pdev);
    return code;
}

// Finishes the page, then either stays in the same file or completes this file and opens the next.
// The order matters: page text is flushed, the trailer written, the page state reset, and only a
// page without errors is counted.
int psw_output_page(kx_device* dev, int num_copies, int flush) {
    kx_device_pswrite* pdev = pdev_of(dev);
    stream* s = kdev_vector_stream(pdev);
    if (!s) return_error(kq_error_ioerror);
    int code = psw_check_erasepage(pdev);
    if (code < 0) return code;
    sflush(s);
    std::FILE* f = pdev->output_file;
    code = psw_write_page_trailer(f, num_copies, flush);
    pdev->page_marked = 0;
    pdev->first_page = 0;
    // The next page starts from a fresh graphics state, so what the vector layer remembers as
    // already written no longer holds, and neither do the names of cached bitmaps.
    kdev_vector_reset(pdev);
    image_cache_reset(pdev);
    // Three places can hold a write error: the trailer call, the FILE and the stream. They are
    // checked together before PageCount changes, so a failed page is not counted.
    if (code < 0 || std::ferror(f) || psw_stream_status(s) < 0) return_error(kq_error_ioerror);
    // A page counts once, whatever its copy count: %%Pages counts page sections.
    ++pdev->PageCount;
    if (psw_is_separate_pages(pdev)) {
        const kq_rect bbox = psw_document_bbox(pdev);
        code = psw_end_file(f, pdev, &pdev->pswrite_common, &bbox, 1);
        const int close_code = kdev_vector_close_file(pdev);
        if (code < 0) return code;
        if (close_code < 0) return close_code;
        // Opening the next file sets first_page again, so the next page writes a full header. If
        // the opening fails, the device is left without a stream and psw_check_erasepage tries
        // again at the next drawing call.
        code = psw_open_printer(pdev);
        if (code < 0) return code;
    }
    return 0;
}

int psw_close(kx_device* dev) {
    kx_device_pswrite* pdev = pdev_of(dev);
    // output_memory is set by psw_open; a device that never got that far falls back to its own
    // allocator.
    kq_memory_t* mem = pdev->output_memory ? pdev->output_memory : dev->memory;
    if (pdev->image_writer) {
        kq_free_object(mem, pdev->image_writer, "psw_close(image_writer)");
        pdev->image_writer = nullptr;
    }
    // Without a stream there is no file to complete, so header and trailer are skipped and only
    // the vector layer's closing is run.
    if (!pdev->output_stream) return kdev_vector_close_file(pdev);
    return psw_close_printer(pdev);
}

int psw_get_params(kx_device* dev, kq_param_list* plist) {
    kx_device_pswrite* pdev = pdev_of(dev);
    const int code = kdev_psdf_get_params(dev, plist);
    if (code < 0) return code;
    return param_write_float(plist, "LanguageLevel", &pdev->pswrite_common.LanguageLevel);
}

// Only the levels 1, 1.5, 2 and 3 are accepted. When the list has no LanguageLevel, the present
// value is kept and the general parameters are still processed.
int psw_put_params(kx_device* dev, kq_param_list* plist) {
    kx_device_pswrite* pdev = pdev_of(dev);
    const char* const key = "LanguageLevel";
    float level = pdev->pswrite_common.LanguageLevel;
    int code = param_read_float(plist, key, &level);
    if (code == 0) {
        if (level != 1.0f && level != 1.5f && level != 2.0f && level != 3.0f)
            return param_signal_error(plist, key, kq_error_rangecheck);
    } else if (code < 0) {
        return param_signal_error(plist, key, code);
    }
    // language_version is changed before the general parameters are handled, so that they are
    // judged against the new level. If they are refused it is put back, and LanguageLevel itself
    // is stored only after success, so the two fields stay in step.
    const int save_version = pdev->language_version;
    pdev->language_version = psw_version_of(level);
    code = kdev_psdf_put_params(dev, plist);
    if (code < 0) {
        pdev->language_version = save_version;
        return code;
    }
    pdev->pswrite_common.LanguageLevel = level;
    return code;
}

int psw_fill_rectangle(kx_device* dev, int x, int y, int w, int h, kx_color_index color) {
    kx_device_pswrite* pdev = pdev_of(dev);
    // A fill before anything else on a later page (its erase) is held back:
    // drawn only when something else is drawn.
    if (!pdev->page_marked && !pdev->first_page && pdev->page_fill.color == kx_no_color_index) {
        // The rectangle is kept as two corners: x 10, y 20, w 5, h 6 becomes (10,20) to (15,26).
        // psw_check_erasepage subtracts them again to get width and height.
        pdev->page_fill.rect = kq_int_rect{{x, y}, {x + w, y + h}};
        pdev->page_fill.color = color;
        return 0;
    }
    const int code = psw_check_erasepage(pdev);
    if (code < 0) return code;
    return kdev_vector_fill_rectangle(dev, x, y, w, h, color);
}

int psw_fill_path(kx_device* dev, const kq_imager_state* pis, path* ppath,
                  const kx_fill_params* params, const kx_device_color* pdcolor,
                  const clip_path* pcpath) {
    kx_device_pswrite* pdev = pdev_of(dev);
    // A void path returns before the held-back fill is touched, so a call that draws nothing does
    // not start a page.
    if (kx_path_is_void(ppath)) return 0;
    int code = psw_check_erasepage(pdev);
    if (code < 0) return code;
    // The clip comes after the held-back fill, since the erase must cover its whole rectangle and
    // not just the part inside the new clip.
    code = kdev_vector_update_clip_path(pdev, pcpath);
    if (code < 0) return code;
    return kdev_vector_fill_path(dev, pis, ppath, params, pdcolor, pcpath);
}

// Writes the stroke as a PostScript path with line parameters, and hands it to the default
// stroking, which works without this operator, when the colour is not pure, the parameters cannot
// be expressed or the path cannot be written.
int psw_stroke_path(kx_device* dev, const kq_imager_state* pis, path* ppath,
                    const kx_stroke_params* params, const kx_device_color* pdcolor,
                    const clip_path* pcpath) {
    kx_device_pswrite* pdev = pdev_of(dev);
    if (kx_path_is_void(ppath)) return 0;
    if (!color_is_pure(pdcolor))
        return kx_default_stroke_path(dev, pis, ppath, params, pdcolor, pcpath);
    int code = psw_check_erasepage(pdev);
    if (code < 0) return code;
    code = kdev_vector_update_clip_path(pdev, pcpath);
    if (code < 0) return code;
    double scale;
    kq_matrix mat;
    // When the CTM distorts the pen, set_ctm is true and mat holds the transformation to write
    // around the path. The same mat goes to kdev_vector_dopath, so that the points are expressed
    // in the coordinates that the written matrix sets up.
    const bool set_ctm = kdev_vector_stroke_scaling(pdev, pis, &scale, &mat) != 0;
    code = kdev_vector_prepare_stroke(pdev, pis, params, pdcolor, scale);
    if (code < 0) return kx_default_stroke_path(dev, pis, ppath, params, pdcolor, pcpath);
    stream* s = kdev_vector_stream(pdev);
    if (set_ctm) {
        // A matrix with only xx and yy is written as the shorter scale; with skew, rotation or an
        // offset the six numbers are needed.
        if (mat.xy != 0 || mat.yx != 0 || mat.tx != 0 || mat.ty != 0) {
            pprintg6(s, "q [%g %g %g %g %g %g]", mat.xx, mat.xy, mat.yx, mat.yy, mat.tx, mat.ty);
            pputs_short(s, " concat\n");
        } else {
            pprintg2(s, "q %g %g scale\n", mat.xx, mat.yy);
        }
    }
    code = kdev_vector_dopath(pdev, ppath, kx_path_type_stroke | pdev->stroke_type_bits,
                              set_ctm ? &mat : nullptr);
    // The closing Q is written before the result is tested, so q and Q stay balanced and a
    // fallback stroke is not drawn under the extra matrix.
    if (set_ctm) pputs_short(s, "Q\n");
    if (code < 0) return kx_default_stroke_path(dev, pis, ppath, params, pdcolor, pcpath);
    if (pdev->extent_device) {
        // The stroke went out as operators, so the bounding-box device is given the original path
        // and parameters to work out the area it marks.
        kx_device* bbox = pdev->extent_device;
        code = bbox->procs.stroke_path(bbox, pis, ppath, params, pdcolor, pcpath);
        if (code < 0) return code;
    }
    return psw_stream_status(s);
}

namespace {

// This and the two functions after it let the vector layer do the drawing and add only the release
// of the held-back fill. If that fails, the shape is not attempted.
int psw_fill_trapezoid(kx_device* dev, const kq_fixed_edge* left, const kq_fixed_edge* right,
                       fixed ybot, fixed ytop, int swap_axes, const kx_device_color* pdcolor,
                       kq_logical_operation lop) {
    const int code = psw_check_erasepage(pdev_of(dev));
    if (code < 0) return code;
    return kdev_vector_fill_trapezoid(dev, left, right, ybot, ytop, swap_axes, pdcolor, lop);
}

int psw_fill_parallelogram(kx_device* dev, fixed px, fixed py, fixed ax, fixed ay, fixed bx,
                           fixed by, const kx_device_color* pdcolor, kq_logical_operation lop) {
    const int code = psw_check_erasepage(pdev_of(dev));
    if (code < 0) return code;
    return kdev_vector_fill_parallelogram(dev, px, py, ax, ay, bx, by, pdcolor, lop);
}

int psw_fill_triangle(kx_device* dev, fixed px, fixed py, fixed ax, fixed ay, fixed bx, fixed by,
                      const kx_device_color* pdcolor, kq_logical_operation lop) {
    const int code = psw_check_erasepage(pdev_of(dev));
    if (code < 0) return code;
    return kdev_vector_fill_triangle(dev, px, py, ax, ay, bx, by, pdcolor, lop);
}

}  // namespace

// ---- Colours ----------------------------------------------------------------------------------

int psw_can_handle_hl_color(kx_device_vector*, const kq_imager_state*, const kx_device_color*) {
    return 0;
}

int psw_setcolors(kx_device_vector* vdev, const kq_imager_state*, const kx_device_color* pdc) {
    if (!color_is_pure(pdc)) return kq_note_error(kq_error_rangecheck);
    // PostScript has one current colour: it is the fill and the stroke colour.
    kx_hld_save_color(nullptr, pdc, &vdev->written_fill_colour);
    // Both saved colours are updated on each call. If only one were, a stroke after a fill could
    // be taken to have its colour already set when the file's current colour is a different one.
    kx_hld_save_color(nullptr, pdc, &vdev->written_stroke_colour);
    stream* s = kdev_vector_stream(vdev);
    const kx_color_index color = pdc->colors.pure.color;
    // The index holds red, green and blue in eight bits each, from the top down: 0xff8000 splits
    // into 255, 128 and 0.
    const int r = static_cast<int>((color >> 16) & 0xff);
    const int g = static_cast<int>((color >> 8) & 0xff);
    const int b = static_cast<int>(color & 0xff);
    // Equal components are written once to shorten the file. 0x000000 gives "K", 0x808080 gives
    // "128 G", 0xffff00 gives "0 255 r6", 0xff8080 gives "255 128 r3" and 0xff00ff gives "0 255
    // r5". The operand order differs from the plain r g b order, so these lines must agree with
    // the procset.
    if (r == g && g == b) {
        if (r == 0) {
            pputs_short(s, "K\n");
        } else {
            pprintd1(s, "%d G\n", r);
        }
    } else if (r == g) {
        pprintd2(s, "%d %d r6\n", b, r);
    } else if (g == b) {
        pprintd2(s, "%d %d r3\n", r, g);
    } else if (r == b) {
        pprintd2(s, "%d %d r5\n", g, r);
    } else {
        pprintd3(s, "%d %d %d rG\n", r, g, b);
    }
    return psw_stream_status(s);
}

// ---- Path procedures ----------------------------------------------------------------------------

int psw_dorect(kx_device_vector* vdev, fixed x0, fixed y0, fixed x1, fixed y1,
               vector_path_type type) {
    // The compact form is used only for a rectangle that is filled and nothing else; stroked or
    // clipping rectangles take the general route through the path operators.
    if ((type & (kx_path_type_fill | kx_path_type_stroke | kx_path_type_clip)) != kx_path_type_fill)
        return psdf_dorect(vdev, x0, y0, x1, y1, type);
    kx_device_pswrite* pdev = pdev_of(vdev);
    const int code = psw_check_erasepage(pdev);
    if (code < 0) return code;
    stream* s = kdev_vector_stream(vdev);
    // Fixed values carry eight fraction bits, so 2560 is written as 10 and 2688 as 10.5. The
    // operands are the corner followed by width and height, not two corners.
    pprintg4(s, "%g %g %g %g rf\n", x0 / 256.0, y0 / 256.0, (x1 - x0) / 256.0, (y1 - y0) / 256.0);
    return psw_stream_status(s);
}

// Starts a path with no points pending. A pure clip path does not release the held-back fill, as
// it marks nothing by itself.
int psw_beginpath(kx_device_vector* vdev, vector_path_type type) {
    kx_device_pswrite* pdev = pdev_of(vdev);
    if (type & (kx_path_type_fill | kx_path_type_stroke)) {
        const int code = psw_check_erasepage(pdev);
        if (code < 0) return code;
    }
    pdev->path_state = psw_path_state{};
    if (type & kx_path_type_clip) {
        // A new clip replaces the old one: back to the page's saved state,
        // which forgets everything written since.
        pputs_short(kdev_vector_stream(vdev), "Q q\n");
        // The reset makes the vector layer write colour, line parameters and the like again after
        // "Q q" has undone them. Callers therefore settle the clip before the colour.
        kdev_vector_reset(vdev);
    }
    return 0;
}

// Coordinates are left on the stack with no operator, and the operator that ends the piece
// consumes them. num_points counts the pairs waiting and move tells whether the first of them is
// this absolute point; the following pairs are relative.
int psw_moveto(kx_device_vector* vdev, double, double, double x, double y, vector_path_type) {
    kx_device_pswrite* pdev = pdev_of(vdev);
    psw_path_state& ps = pdev->path_state;
    stream* s = kdev_vector_stream(vdev);
    // With a moveto pending, more than one point means lines follow it and the piece must be
    // drawn. A lone moveto draws nothing, so its two numbers are removed instead; left in place,
    // they would be taken as operands of the next operator.
    if (ps.num_points > (ps.move ? 1 : 0)) {
        psw_end_piece(s, ps);
    } else if (ps.move) {
        pputs_short(s, "pop pop\n");   // a moveto with nothing after it
    }
    print_coord2(s, x, y, nullptr);
    ps.num_points = 1;
    ps.move = 1;
    return psw_stream_status(s);
}

int psw_lineto(kx_device_vector* vdev, double x0, double y0, double x, double y,
               vector_path_type type) {
    kx_device_pswrite* pdev = pdev_of(vdev);
    psw_path_state& ps = pdev->path_state;
    const double dx = x - x0, dy = y - y0;
    // A line of no length draws nothing unless it is stroked (a dot).
    if (dx == 0 && dy == 0 && !(type & kx_path_type_stroke)) return 0;
    stream* s = kdev_vector_stream(vdev);
    // A full piece is ended and the line continues from the current point in a new piece without a
    // moveto, which later ends with "p". Counting restarts at 0, so the old dprev values are not
    // used until two new lines have been written.
    if (ps.num_points >= psw_max_piece_points) {
        psw_end_piece(s, ps);
        ps.num_points = 0;
        ps.move = 0;
    } else if (ps.num_points > 0 && ps.num_points % 8 == 0) {
        spputc(s, '\n');
    }
    // Two relative points on the stack: the negation of the one two places
    // back is "^".
    if (ps.num_points - ps.move >= 2 && dx == -ps.dprev[1].x && dy == -ps.dprev[1].y) {
        pputs_short(s, "^ ");
    } else {
        print_coord2(s, dx, dy, nullptr);
    }
    ++ps.num_points;
    ps.dprev[1] = ps.dprev[0];
    ps.dprev[0] = kq_point{dx, dy};
    return psw_stream_status(s);
}

// Writes the curve relative to its starting point, so points still pending must first be turned
// into path segments. A lone moveto is finished with "m"; a longer piece with "P" or "p".
int psw_curveto(kx_device_vector* vdev, double x0, double y0, double x1, double y1, double x2,
                double y2, double x3, double y3, vector_path_type) {
    kx_device_pswrite* pdev = pdev_of(vdev);
    psw_path_state& ps = pdev->path_state;
    stream* s = kdev_vector_stream(vdev);
    if (ps.num_points > 0) {
        if (ps.move && ps.num_points == 1) {
            pputs_short(s, "m\n");
        } else {
            psw_end_piece(s, ps);
        }
    }
    const double dx1 = x1 - x0, dy1 = y1 - y0;
    const double dx2 = x2 - x0, dy2 = y2 - y0;
    const double dx3 = x3 - x0, dy3 = y3 - y0;
    // Short forms drop a redundant control point: "v" when the first one equals the start, "y"
    // when the second one equals the end. They take two pairs where "c" takes three. For a start
    // of (10,10) and an end of (30,15), the last pair written is 20 5.
    if (dx1 == 0 && dy1 == 0) {
        print_coord2(s, dx2, dy2, nullptr);
        print_coord2(s, dx3, dy3, "v\n");
    } else if (x2 == x3 && y2 == y3) {
        print_coord2(s, dx1, dy1, nullptr);
        print_coord2(s, dx2, dy2, "y\n");
    } else {
        print_coord2(s, dx1, dy1, nullptr);
        print_coord2(s, dx2, dy2, nullptr);
        print_coord2(s, dx3, dy3, "c\n");
    }
    // The curve operator has used up its operands, so a following line starts a piece of its own
    // without a moveto.
    ps.num_points = 0;
    ps.move = 0;
    return psw_stream_status(s);
}

int psw_closepath(kx_device_vector* vdev, double, double, double, double, vector_path_type) {
    kx_device_pswrite* pdev = pdev_of(vdev);
    psw_path_state& ps = pdev->path_state;
    stream* s = kdev_vector_stream(vdev);
    // "H" is written when the pending points began with a moveto, "h" when they did not or when
    // nothing is pending, matching the choice between "P" and "p".
    pputs_short(s, ps.num_points > 0 && ps.move ? "H\n" : "h\n");
    ps.num_points = 0;
    ps.move = 0;
    return psw_stream_status(s);
}

// Writes the painting operators in the order fill, stroke, clip. The even-odd rule adds a star to
// the fill and clip operators; stroking has no such rule.
int psw_endpath(kx_device_vector* vdev, vector_path_type type) {
    kx_device_pswrite* pdev = pdev_of(vdev);
    psw_path_state& ps = pdev->path_state;
    stream* s = kdev_vector_stream(vdev);
    const char* star = (type & kx_path_type_even_odd) ? "*" : "";
    // Pending points that continue an earlier piece are ended here; those that began with a moveto
    // are still pending when the painting operator is written.
    if (ps.num_points > 0 && !ps.move) pputs_short(s, "p ");
    if (type & kx_path_type_fill) {
        // Painting consumes the current path, so a fill that is followed by a stroke or a clip is
        // wrapped in q and Q to bring the path back for the next operator. A stroke before a clip
        // is wrapped for the same reason.
        if (type & (kx_path_type_stroke | kx_path_type_clip)) {
            pprints1(s, "q f%s Q ", star);
        } else {
            pprints1(s, "f%s\n", star);
        }
    }
    if (type & kx_path_type_stroke) {
        pputs_short(s, (type & kx_path_type_clip) ? "q S Q " : "S\n");
    }
    if (type & kx_path_type_clip) pprints1(s, "Y%s\n", star);
    ps.num_points = 0;
    ps.move = 0;
    return psw_stream_status(s);
}

// ---- Bitmaps -------------------------------------------------------------------------------

namespace {

// One row of `bits` bits from bit offset data_x, as whole bytes with the
// bits past the end cleared.
int psw_put_bits(stream* s, const std::uint8_t* data, int data_x, int bits) {
    if (bits <= 0) return 0;
    const std::uint8_t* src = data + data_x / 8;
    const int shift = data_x % 8;
    const int nbytes = (bits + 7) / 8;
    const int rem = bits % 8;
    const std::uint8_t last_mask = rem ? static_cast<std::uint8_t>(0xff << (8 - rem)) : 0xff;
    std::uint8_t buf[256];
    int n = 0;
    std::uint32_t written;
    for (int i = 0; i < nbytes; ++i) {
        std::uint8_t b = src[i];
        if (shift) {
            b = static_cast<std::uint8_t>(b << shift);
            // The next source byte is read only when bits of this output byte lie in it.
            if (i * 8 + 8 - shift < bits) b = static_cast<std::uint8_t>(b | (src[i + 1] >> (8 - shift)));
        }
        if (i == nbytes - 1) b &= last_mask;
        buf[n++] = b;
        // Rows longer than 256 bytes leave in pieces; the remainder goes out after the loop.
        if (n == static_cast<int>(sizeof buf)) {
            if (sputs(s, buf, static_cast<std::uint32_t>(n), &written) < 0) return_error(kq_error_ioerror);
            n = 0;
        }
    }
    if (n && sputs(s, buf, static_cast<std::uint32_t>(n), &written) < 0) return_error(kq_error_ioerror);
    return 0;
}

// Begins the image writer on the device's current output stream; 1 when
// the data will be ASCII.  Level 1 without binary data writes hexadecimal
// (read exactly, so with no end marker); otherwise ASCII85 or binary.
int psw_image_stream_setup(kx_device_pswrite* pdev, bool binary_ok) {
    psdf_binary_writer* bw = pdev->image_writer;
    // binary_allowed is changed only to steer psdf_begin_binary and is put back at once on success
    // and failure alike, since the rest of the device reads it as a setting.
    const int save = pdev->binary_allowed;
    int code;
    if (pdev->pswrite_common.LanguageLevel >= 2 || binary_ok) {
        pdev->binary_allowed = binary_ok ? 1 : 0;
        code = psdf_begin_binary(pdev, bw);
        pdev->binary_allowed = save;
        if (code < 0) return code;
        return binary_ok ? 0 : 1;
    }
    // The writer is begun as binary here so that no ASCII85 stage is added, as level 1 has no
    // decoder for it. The hexadecimal encoder is then put on top.
    pdev->binary_allowed = 1;
    code = psdf_begin_binary(pdev, bw);
    pdev->binary_allowed = save;
    if (code < 0) return code;
    kq_memory_t* mem = bw->memory;
    stream_state* ss = s_alloc_state(mem, s_AXE_template.stype, "psw_image_stream_setup");
    if (!ss) return_error(kq_error_vmerror);
    s_init_state(ss, &s_AXE_template, mem);
    code = psdf_encode_binary(bw, &s_AXE_template, ss);
    if (code < 0) {
        kq_free_object(mem, ss, "psw_image_stream_setup");
        return code;
    }
    static_cast<stream_AXE_state*>(bw->strm->state)->write_eod = 0;
    return 1;
}

// Ends an image writer that was begun.
void psw_image_cleanup(kx_device_pswrite* pdev) {
    psdf_binary_writer* bw = pdev->image_writer;
    if (bw && bw->strm && bw->target) psdf_end_binary(bw);
    if (bw) std::memset(static_cast<void*>(bw), 0, sizeof *bw);
}

// The data chain of a bitmap: the lead line, then every row through the
// image writer (with the CCITT fax encoder for encoding 2).
int psw_put_image(kx_device_pswrite* pdev, const char* lead, int encode,
                  const std::uint8_t* data, int data_x_bits, std::uint32_t raster, int width,
                  int height, int depth) {
    psdf_binary_writer* bw = pdev->image_writer;
    int code = psw_image_stream_setup(pdev, !(encode & 1));
    if (code < 0) return code;
    if (encode & 2) {
        code = psdf_CFE_binary(bw, width, height, false);
        if (code < 0) {
            psw_image_cleanup(pdev);
            return code;
        }
    }
    // The lead line goes to the stream beneath the writer, and before the first row, because the
    // reading operator expects it ahead of the data.
    stream* s = pdev->output_stream;
    pputs_short(s, lead);
    spputc(s, '\n');
    for (int y = 0; y < height && code >= 0; ++y)
        code = psw_put_bits(bw->strm, data + static_cast<std::size_t>(y) * raster, data_x_bits,
                            width * depth);
    // The writer is ended even when a row failed, which pushes out buffered data and releases its
    // streams; clearing the structure marks it as not begun. An error in a row takes precedence
    // over one from ending.
    const int end_code = psdf_end_binary(bw);
    std::memset(static_cast<void*>(bw), 0, sizeof *bw);
    if (code < 0) return code;
    if (end_code < 0) return end_code;
    return psw_stream_status(s);
}

// Runs the data chain into a stream that only counts, to learn its length.
std::int64_t psw_count_image(kx_device_pswrite* pdev, const char* lead, int encode,
                             const std::uint8_t* data, int data_x_bits, std::uint32_t raster,
                             int width, int height, int depth, int* pcode) {
    stream count;
    s_init(&count, pdev->output_memory);
    swrite_position_only(&count);
    stream* save = pdev->output_stream;
    pdev->output_stream = &count;
    *pcode = psw_put_image(pdev, lead, encode, data, data_x_bits, raster, width, height, depth);
    pdev->output_stream = save;
    sflush(&count);
    return stell(&count);
}

// Indexed by the encode value: 0 is plain binary, 1 ASCII, 2 fax binary and 3 fax ASCII. The two
// tables must keep the same order, and their operators have to exist in the procset of the level
// in use.
constexpr const char* psw_uncached_forms[4] = {"@", "@X", "@F", "@C"};
constexpr const char* psw_cached_forms[4] = {"$", "$X", "$F", "$C"};

}  // namespace

// Writes one bitmap, imagestr being the operator that paints it. A bitmap already in the cache is
// painted by name; a small one with an id is defined under a name and then painted; others are
// written with their data in place. The caller must have settled clip and colour, because nothing
// but the image is written here.
int psw_image_write(kx_device_pswrite* pdev, const char* imagestr, const std::uint8_t* data,
                    int data_x, std::uint32_t raster, kx_bitmap_id id, int x, int y, int width,
                    int height, int depth) {
    stream* s = kdev_vector_stream(pdev);
    const int bits_per_row = width * depth;
    char name[4];
    int index = image_cache_lookup(pdev, id, bits_per_row, height, false);
    if (index >= 0) {
        image_cache_name(index, name);
        pprintd2(s, "%d %d ", x, y);
        pprints2(s, "%s %s\n", name, imagestr);
        return psw_stream_status(s);
    }
    pprintd4(s, "%d %d %d %d ", x, y, width, height);
    int encode = pdev->binary_allowed ? 0 : 1;
    // Fax compression is used for one-bit rows wider than 16 at level 2 or higher: it needs a
    // level 2 decoder, and narrow bitmaps gain little from it.
    if (depth == 1 && width > 16 && pdev->pswrite_common.LanguageLevel >= 2) encode += 2;
    const char* lead;
    bool cached = false;
    // Only a bitmap with an id can be recognised again, so one without an id is not entered in the
    // cache. The size limit counts bits, for example 24 * 10 * 8 = 1920 for a 10 by 8 bitmap in
    // 24-bit colour.
    if (id != kx_no_bitmap_id &&
        static_cast<long>(bits_per_row) * height <= psw_image_cache_max_bits) {
        index = image_cache_lookup(pdev, id, bits_per_row, height, true);
        cached = index >= 0;
    }
    if (cached) {
        image_cache_name(index, name);
        pprints1(s, "/%s", name);
        // Deeper bitmaps also state their size in bytes with each row rounded up: 5 pixels of 24
        // bits are 15 bytes, and 4 such rows give 60.
        if (depth > 1) pprintld1(s, " %ld", static_cast<long>((bits_per_row + 7) / 8) * height);
        lead = psw_cached_forms[encode];
    } else {
        pputs_short(s, psw_uncached_forms[encode]);
        // An uncached bitmap is painted as it is read, so its painting operator is the lead line.
        // For a cached one the lead line stores the data, and the painting operator follows after
        // them.
        lead = imagestr;
    }
    const int data_x_bits = data_x * depth;
    int code;
    if (encode & 1) {
        spputc(s, '\n');
        code = psw_put_image(pdev, lead, encode, data, data_x_bits, raster, width, height, depth);
    } else {
        const std::int64_t length = psw_count_image(pdev, lead, encode, data, data_x_bits, raster,
                                                    width, height, depth, &code);
        if (code < 0) return code;
        // Binary data may contain byte sequences that look like comments or line ends, so their
        // length is announced for programs that scan the file. The doubled percent signs are for
        // the print format and come out as two; the plain string below is not a format and has
        // just two.
        pprintld1(s, "\n%%%%BeginData: %ld\n", static_cast<long>(length));
        code = psw_put_image(pdev, lead, encode, data, data_x_bits, raster, width, height, depth);
        pputs_short(s, "\n%%EndData");
    }
    if (code < 0) return code;
    if (cached) {
        spputc(s, '\n');
        pputs_short(s, imagestr);
    }
    spputc(s, '\n');
    return psw_stream_status(s);
}

// Maps the two colours to three cases: a mask in the zero colour, a plain black and white image,
// or a mask in the one colour over an optional background. A no-colour index means those pixels
// stay as they are, and when both are transparent nothing is written.
int psw_copy_mono(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                  kx_bitmap_id id, int x, int y, int w, int h, kx_color_index zero,
                  kx_color_index one) {
    kx_device_pswrite* pdev = pdev_of(dev);
    if (w <= 0 || h <= 0) return 0;
    int code = psw_check_erasepage(pdev);
    if (code < 0) return code;
    if (pdev->extent_device) {
        kx_device* bbox = pdev->extent_device;
        code = bbox->procs.copy_mono(bbox, data, data_x, raster, id, x, y, w, h, zero, one);
        if (code < 0) return code;
    }
    const char* op;
    kx_color_index color = kx_no_color_index;
    if (one == kx_no_color_index) {
        if (zero == kx_no_color_index) return 0;
        color = zero;
        // Here the zero bits are the ones to paint, so the operator differs from the "," used when
        // the one bits are painted.
        op = "If";
    } else if (zero == pdev->black_index && one == pdev->white_index) {
        op = "1 I";
    } else {
        if (zero != kx_no_color_index) {
            // Painting the whole rectangle in the zero colour first lets the mask that follows add
            // only the one pixels, giving a two-colour bitmap from two simple operations.
            code = kdev_vector_fill_rectangle(dev, x, y, w, h, zero);
            if (code < 0) return code;
        }
        color = one;
        op = ",";
    }
    // The clip first: a new clip goes back to the page's saved state ("Q q"),
    // which drops a colour written before it.
    code = kdev_vector_update_clip_path(pdev, nullptr);
    if (code < 0) return code;
    if (color != kx_no_color_index) {
        kx_device_color dc{};
        set_nonclient_dev_color(&dc, color);
        if (kdev_vector_update_fill_color(pdev, nullptr, &dc) < 0) return 0;
    }
    return psw_image_write(pdev, op, data, data_x, static_cast<std::uint32_t>(raster), id, x, y,
                           w, h, 1);
}

int psw_copy_color(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                   kx_bitmap_id id, int x, int y, int w, int h) {
    kx_device_pswrite* pdev = pdev_of(dev);
    if (w <= 0 || h <= 0) return 0;
    const int depth = dev->color_info.depth;
    int code = psw_check_erasepage(pdev);
    if (code < 0) return code;
    if (h == 1) {
        // A single row of one colour is a rectangle.
        const int bytes = depth / 8;
        const std::uint8_t* row = data + static_cast<std::size_t>(data_x) * bytes;
        bool same = true;
        for (int i = 1; i < w && same; ++i)
            same = std::memcmp(row, row + static_cast<std::size_t>(i) * bytes, bytes) == 0;
        if (same) {
            kx_color_index color = 0;
            for (int b = 0; b < bytes; ++b) color = (color << 8) | row[b];
            return kdev_vector_fill_rectangle(dev, x, y, w, 1, color);
        }
    }
    // Level 1 has no colorimage: the default breaks the bitmap into fills.
    if (pdev->pswrite_common.LanguageLevel < 1.5f)
        return kx_default_copy_color(dev, data, data_x, raster, id, x, y, w, h);
    if (pdev->extent_device) {
        kx_device* bbox = pdev->extent_device;
        code = bbox->procs.copy_color(bbox, data, data_x, raster, id, x, y, w, h);
        if (code < 0) return code;
    }
    code = kdev_vector_update_clip_path(pdev, nullptr);
    if (code < 0) return code;
    char op[16];
    // The operator is given the bits per component: a depth of 24 yields "8 Ic".
    std::snprintf(op, sizeof op, "%d Ic", depth / 3);
    return psw_image_write(pdev, op, data, data_x, static_cast<std::uint32_t>(raster), id, x, y,
                           w, h, depth);
}

int psw_fill_mask(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                  kx_bitmap_id id, int x, int y, int w, int h, const kx_device_color* pdcolor,
                  int depth, kq_logical_operation lop, const clip_path* pcpath) {
    kx_device_pswrite* pdev = pdev_of(dev);
    if (w <= 0 || h <= 0) return 0;
    int code = psw_check_erasepage(pdev);
    if (code < 0) return code;
    // The tests run from left to right and stop at the first failure, and the clip is set before
    // the colour because a new clip discards the colour. Masks deeper than one bit carry opacity,
    // which the mask operator cannot express, so they go to the default.
    if (depth > 1 || kdev_vector_update_clip_path(pdev, pcpath) < 0 ||
        kdev_vector_update_fill_color(pdev, nullptr, pdcolor) < 0 ||
        kdev_vector_update_log_op(pdev, lop) < 0)
        return kx_default_fill_mask(dev, data, data_x, raster, id, x, y, w, h, pdcolor, depth, lop,
                                    pcpath);
    if (pdev->extent_device) {
        kx_device* bbox = pdev->extent_device;
        code = bbox->procs.fill_mask(bbox, data, data_x, raster, id, x, y, w, h, pdcolor, depth,
                                     lop, pcpath);
        if (code < 0) return code;
    }
    return psw_image_write(pdev, ",", data, data_x, static_cast<std::uint32_t>(raster), id, x, y,
                           w, h, 1);
}

// ---- Images -----------------------------------------------------------------------------------

namespace {

// State of one image between its beginning and its end. For binary data the buffer and its stream
// belong to the image and come from output_memory; for ASCII data both are null and the samples go
// straight to the page.
struct psw_image_enum_t : kdev_vector_image_enum_t {
    stream* buffer_stream;     // the memory buffer the data go to, or none
    std::uint8_t* buffer;
    std::uint32_t buffer_size;
    std::uint8_t pad;          // the byte of rows that never arrive
};
static_assert(std::is_trivially_copyable_v<psw_image_enum_t>);
const kq_struct_type_t st_psw_image_enum = kq_make_struct_type<psw_image_enum_t>("psw_image_enum_t");

int psw_image_plane_data(kx_image_enum_common_t* info, const kx_image_plane* planes, int height,
                         int* rows_used);
int psw_image_end_image(kx_image_enum_common_t* info, int draw_last);

void psw_put_matrix(stream* s, const kq_matrix& m) {
    pprintg6(s, "[%g %g %g %g %g %g]", m.xx, m.xy, m.yx, m.yy, m.tx, m.ty);
}

// Null means that the space has no direct PostScript device name here; psw_begin_image uses that
// as its test for what it can write itself.
const char* psw_base_space_name(const kq_color_space* pcs) {
    switch (kq_color_space_get_index(pcs)) {
    case kq_color_space_index_DeviceGray: return "DeviceGray";
    case kq_color_space_index_DeviceRGB: return "DeviceRGB";
    case kq_color_space_index_DeviceCMYK: return "DeviceCMYK";
    default: return nullptr;
    }
}

// The memory buffer of an image written as binary data.
void psw_free_buffer(kq_memory_t* mem, psw_image_enum_t* pie) {
    if (pie->buffer_stream) kq_free_object(mem, pie->buffer_stream, "psw_begin_image(buffer stream)");
    if (pie->buffer) kq_free_object(mem, pie->buffer, "psw_begin_image(buffer)");
    pie->buffer_stream = nullptr;
    pie->buffer = nullptr;
}

}  // namespace

const kx_image_procs_table psw_image_enum_procs = {psw_image_plane_data, psw_image_end_image,
                                                   nullptr, nullptr};

// Writes the image as a PostScript image if its form allows, otherwise passes it to the default.
// Everything that can force the fallback is settled before the first operator is written. On
// success the samples arrive through psw_image_plane_data and the image is closed by
// psw_image_end_image.
int psw_begin_image(kx_device* dev, const kq_imager_state* pis, const kq_image1_t* pim,
                    kq_image_format_t format, const kq_int_rect* prect,
                    const kx_device_color* pdcolor, const clip_path* pcpath,
                    kq_memory_t* memory, kx_image_enum_common_t** pinfo) {
    kx_device_pswrite* pdev = pdev_of(dev);
    const auto fallback = [&] {
        return kx_default_begin_image(dev, pis, pim, format, prect, pdcolor, pcpath, memory, pinfo);
    };
    int code = psw_check_erasepage(pdev);
    if (code < 0) return code;
    const float level = pdev->pswrite_common.LanguageLevel;
    const kq_color_space* pcs = pim->ImageMask ? nullptr : pim->ColorSpace;
    const kq_color_space* base = nullptr;
    int num_components = 1;
    bool indexed = false;
    // Only whole images, chunky or one plane per component.
    bool can_do = format != kq_image_format_bit_planar &&
                  (!prect || (prect->p.x == 0 && prect->p.y == 0 && prect->q.x == pim->Width &&
                              prect->q.y == pim->Height)) &&
                  pim->Width > 0 && pim->Height > 0 && !pim->Alpha;
    if (can_do && !pim->ImageMask) {
        if (!pcs) {
            can_do = false;
        } else if (kq_color_space_get_index(pcs) == kq_color_space_index_Indexed) {
            const kq_indexed_params& ip = pcs->params.indexed;
            // The highest sample value, 15 for four bits. An indexed image may decode to this or
            // to the last table index, the two ranges accepted for writing its samples unchanged;
            // the table must also hold (hival + 1) entries in full, as it is copied out below.
            const double top = static_cast<double>((1 << pim->BitsPerComponent) - 1);
            base = pcs->base_space;
            indexed = true;
            can_do = level >= 2 && base && psw_base_space_name(base) && !ip.use_proc &&
                     ip.lookup.table && pim->BitsPerComponent <= 8 && pim->Decode[0] == 0 &&
                     (pim->Decode[1] == ip.hival || pim->Decode[1] == top) &&
                     ip.table_size >= static_cast<std::uint32_t>((ip.hival + 1) * ip.n_comps);
        } else if (psw_base_space_name(pcs)) {
            num_components = kq_color_space_num_components(pcs);
            // Samples are written as they come, so a Decode other than 0 to 1 is left to the
            // default. Several components need colorimage, which level 1 lacks.
            can_do = !pim->combine_with_color && pim->BitsPerComponent <= 8 &&
                     (num_components == 1 || level >= 1.5f);
            for (int i = 0; i < num_components && can_do; ++i)
                can_do = pim->Decode[2 * i] == 0 && pim->Decode[2 * i + 1] == 1;
        } else {
            can_do = false;
        }
    }
    // Planar data are read by the procedures "B" makes, with readstring:
    // below level 2 the ASCII form "@X" is a procedure, not a file, so
    // planar images there need binary data.
    const bool planar_needs_file =
        format == kq_image_format_component_planar && num_components > 1 && level < 2.0f;
    if (planar_needs_file && !pdev->binary_allowed) can_do = false;
    if (!can_do) return fallback();

    auto* pie = kq_alloc_struct_object<psw_image_enum_t>(memory, &st_psw_image_enum, "psw_begin_image");
    if (!pie) return_error(kq_error_vmerror);
    pie->buffer_stream = nullptr;
    pie->buffer = nullptr;
    pie->buffer_size = 0;
    code = kdev_vector_begin_image(pdev, pis, pim, format, prect, pdcolor, pcpath, memory,
                                   &psw_image_enum_procs, pie);
    if (code < 0) {
        // The beginning can fail after the bounding-box device has started its own image; that one
        // is ended first, then the enumerator is freed, and only then does the default start
        // afresh.
        if (pie->extent_enum) kx_image_end(pie->extent_enum, 0);
        kq_free_object(memory, pie, "psw_begin_image");
        return fallback();
    }
    // Rows that never arrive are passed as rows that paint nothing (masks)
    // or white, so that the data in the file are always complete.
    pie->pad = pim->ImageMask && pim->Decode[0] != 0 ? 0x00 : 0xff;
    kq_memory_t* mem = pdev->output_memory;
    if (pdev->binary_allowed) {
        // Sums the rounded-up row bytes of the planes, times the height, plus 16: a 100 by 50
        // image with one 24-bit plane needs 300 * 50 + 16 = 15016. The extra bytes hold the
        // operator line, which goes into the buffer too and is at most 11 bytes, "colorimage" and
        // a newline. The 64-bit sum avoids overflow before the limit is tested.
        std::uint64_t bytes = 0;
        for (int i = 0; i < pie->plane_count; ++i)
            bytes += (static_cast<std::uint64_t>(pie->width) * pie->plane_bits[i] + 7) / 8;
        bytes = bytes * static_cast<std::uint64_t>(pie->height) + 16;
        if (bytes < 0x7fffffff) {
            pie->buffer_size = static_cast<std::uint32_t>(bytes);
            pie->buffer = static_cast<std::uint8_t*>(
                kq_alloc_bytes(mem, pie->buffer_size, "psw_begin_image(buffer)"));
            pie->buffer_stream = s_alloc(mem, "psw_begin_image(buffer stream)");
        }
        // An image too large for the buffer, or one for which memory ran out, is not an error: it
        // is written as ASCII data, which needs no length in advance.
        if (!pie->buffer || !pie->buffer_stream) {
            psw_free_buffer(mem, pie);
        } else {
            swrite_string(pie->buffer_stream, pie->buffer, pie->buffer_size);
        }
    }
    const bool binary = pie->buffer_stream != nullptr;
    if (planar_needs_file && !binary) {
        kdev_vector_end_image(pdev, pie, 0, kx_no_color_index);
        return fallback();
    }
    stream* s = kdev_vector_stream(pdev);
    // Image space to the page: the CTM after the page's own scaling.
    kq_matrix initial, scaled, inverse, mat;
    kq_deviceinitialmatrix(pdev, &initial);
    // If the initial matrix scales by 10 at 720 units per inch, multiplying by 72/720 gives 1, and
    // mat is then the CTM itself. The image thus uses the same device units as the path operators.
    kq_matrix_scale(&initial, 72.0 / pdev->HWResolution[0], 72.0 / pdev->HWResolution[1], &scaled);
    if (kq_matrix_invert(&scaled, &inverse) < 0 ||
        kq_matrix_multiply(&static_cast<const kq_matrix&>(pis->ctm), &inverse, &mat) < 0) {
        // The buffer is released before the enumerator is ended, because its pointers live in the
        // enumerator, which does not outlast that call.
        psw_free_buffer(mem, pie);
        kdev_vector_end_image(pdev, pie, 0, kx_no_color_index);
        return fallback();
    }
    // The data chain, into the buffer (binary) or the page (ASCII), is set
    // up before anything is written, so that a failure leaves no trace.
    stream* save = pdev->output_stream;
    // The writer attaches itself to whatever output_stream holds at that moment, so the buffer
    // takes its place just for the setup. The real stream is restored before errors are looked at.
    if (binary) pdev->output_stream = pie->buffer_stream;
    code = psw_image_stream_setup(pdev, binary);
    pdev->output_stream = save;
    if (code < 0) {
        psw_image_cleanup(pdev);
        psw_free_buffer(mem, pie);
        kdev_vector_end_image(pdev, pie, 0, kx_no_color_index);
        return fallback();
    }
    pputs_short(s, "q");
    psw_put_matrix(s, mat);
    pprintd2(s, "concat\n%d %d ", pie->width, pie->height);
    const char* data_form = binary ? "@" : "@X";
    const char* op;
    if (pim->ImageMask) {
        // The polarity follows Decode: with Decode[0] equal to 0 the zero samples are painted,
        // which is false in PostScript; otherwise the one samples are.
        pputs_short(s, pim->Decode[0] == 0 ? "false" : "true");
        psw_put_matrix(s, pim->ImageMatrix);
        pprints1(s, " %s", data_form);
        op = "imagemask";
    } else if (indexed) {
        const kq_indexed_params& ip = pcs->params.indexed;
        pprintd1(s, "%d", pim->BitsPerComponent);
        psw_put_matrix(s, pim->ImageMatrix);
        pprints1(s, "[/Indexed /%s ", psw_base_space_name(base));
        pprintd1(s, "%d\n<", ip.hival);
        // The colour table goes out as a hexadecimal string: hival 3 over an RGB base makes 4 * 3
        // = 12 bytes, or 24 digits. Lines break after 48 bytes, but not after the last one.
        const int table_bytes = (ip.hival + 1) * ip.n_comps;
        for (int i = 0; i < table_bytes; ++i) {
            static const char hex[] = "0123456789abcdef";
            spputc(s, static_cast<std::uint8_t>(hex[ip.lookup.table[i] >> 4]));
            spputc(s, static_cast<std::uint8_t>(hex[ip.lookup.table[i] & 15]));
            if (i % 48 == 47 && i + 1 < table_bytes) spputc(s, '\n');
        }
        pprintd1(s, ">\n]setcolorspace[0 %d]", static_cast<int>(pim->Decode[1]));
        pprints2(s, "%s %s", pim->Interpolate ? "true" : "false", data_form);
        op = "IC";
    } else {
        pprintd1(s, "%d", pim->BitsPerComponent);
        psw_put_matrix(s, pim->ImageMatrix);
        pprints1(s, " %s", data_form);
        if (num_components > 1) {
            if (format == kq_image_format_component_planar) {
                // The "B" operator gets the bytes in one row of one component and the number of
                // components: 100 samples of 4 bits give (400 + 7) / 8 = 50.
                pprintd2(s, " %d %d B", (pie->width * pim->BitsPerComponent + 7) / 8,
                         num_components);
            } else {
                pputs_short(s, " false");
            }
            pprintd1(s, " %d", num_components);
            op = "colorimage";
        } else {
            op = "image";
        }
    }
    spputc(s, '\n');
    // The operator is the first part of the announced binary data, so it goes into the buffer. For
    // ASCII data it goes to the page directly, ahead of the samples because none has reached the
    // writer yet.
    stream* target = binary ? pie->buffer_stream : s;
    pputs_short(target, op);
    spputc(target, '\n');
    *pinfo = pie;
    return psw_stream_status(s);
}

namespace {

// Takes whole rows only, each plane having row_bits bits. The rows go to the bounding-box device
// first and then to the image writer. Returns 1 once the full height has arrived and 0 while more
// is expected.
int psw_image_plane_data(kx_image_enum_common_t* info, const kx_image_plane* planes, int height,
                         int* rows_used) {
    auto* pie = static_cast<psw_image_enum_t*>(info);
    kx_device_pswrite* pdev = pdev_of(info->device);
    psdf_binary_writer* bw = pdev->image_writer;
    for (int i = 0; i < pie->plane_count; ++i) {
        if (pie->plane_bits[i] * pie->width != pie->row_bits) return_error(kq_error_rangecheck);
    }
    if (pie->extent_enum) {
        int used = 0;
        const int code = kx_image_plane_data_rows(pie->extent_enum, planes, height, &used);
        if (code < 0) return code;
    }
    // Surplus rows are ignored: with 10 rows still missing and 16 offered, 10 are written. More
    // data than announced would be read as PostScript by the interpreter.
    const int rows = std::min(height, pie->height - pie->rows_done);
    for (int y = 0; y < rows; ++y) {
        // Planes are interleaved row by row, one row of each component in turn, which is the order
        // in which the planar reading procedures ask for them.
        for (int i = 0; i < pie->plane_count; ++i) {
            const kx_image_plane& pl = planes[i];
            const int code = psw_put_bits(bw->strm, pl.data + static_cast<std::size_t>(y) * pl.raster,
                                          pl.data_x * pie->plane_bits[i], pie->row_bits);
            if (code < 0) return code;
        }
    }
    pie->rows_done += rows;
    *rows_used = rows;
    if (psw_stream_status(bw->strm) < 0 || psw_stream_status(pdev->output_stream) < 0)
        return_error(kq_error_ioerror);
    return pie->rows_done >= pie->height ? 1 : 0;
}

int psw_image_end_image(kx_image_enum_common_t* info, int draw_last) {
    auto* pie = static_cast<psw_image_enum_t*>(info);
    kx_device_pswrite* pdev = pdev_of(info->device);
    kq_memory_t* mem = pdev->output_memory;
    // The enumerator goes with the end below; keep what is needed after it.
    stream* buffer_stream = pie->buffer_stream;
    std::uint8_t* buffer = pie->buffer;
    pie->buffer_stream = nullptr;
    pie->buffer = nullptr;
    // This call must come before the writer is ended, since the rows that never arrived are filled
    // with the pad byte and still have to pass through the writer.
    int code = kdev_vector_end_image(pdev, pie, draw_last, pie->pad);
    const int end_code = psdf_end_binary(pdev->image_writer);
    std::memset(static_cast<void*>(pdev->image_writer), 0, sizeof *pdev->image_writer);
    if (code >= 0 && end_code < 0) code = end_code;
    stream* s = pdev->output_stream;
    if (buffer_stream) {
        // The length is taken only after the writer has been ended, when its encoders have
        // delivered everything into the buffer. It counts the operator line as well as the
        // samples.
        const std::int64_t length = stell(buffer_stream);
        pprintld1(s, "%%%%BeginData: %ld\n", static_cast<long>(length));
        std::uint32_t written = 0;
        if (length > 0) sputs(s, buffer, static_cast<std::uint32_t>(length), &written);
        pputs_short(s, "\n%%EndData");
        kq_free_object(mem, buffer_stream, "psw_begin_image(buffer stream)");
        kq_free_object(mem, buffer, "psw_begin_image(buffer)");
    }
    // Closes the q opened in psw_begin_image, also when an error is about to be returned, so the
    // page's graphics state stays balanced.
    pputs_short(s, "\nQ\n");
    if (code < 0) return code;
    return psw_stream_status(s) < 0 ? psw_stream_status(s) : 0;
}

}  // namespace

}  // namespace corvane
