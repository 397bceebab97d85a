// The common layer of the high-level writers (PDF and its PostScript mode,
// the PostScript writer, the PCL XL writer).  Such a device does not
// rasterise: it turns fills, strokes, rectangles, trapezoids and images into
// the path and state operators of its output language.
//
// The base owns the output file and its buffered stream, remembers what it
// has already written (line parameters, raster operation, flatness, fill and
// stroke colours, clip path) so that only changes reach the output, and
// breaks paths into move, line, curve and close elements in output
// coordinates (device coordinates divided by output_scale).  Everything
// language-specific goes through one table of procedures, `vector_procs`,
// which each writer fills.  Optionally a standing-alone bounding-box device
// runs beside the output so that a writer can learn each page's extent.
//
// Drawing that a writer cannot express (its procedures fail) is redone by
// the library's default rasterising procedures on the same device, which
// break it into simpler calls (rectangles, fills of outlines).
#pragma once

#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "base/color/dc_pure.h"
#include "base/device/bbox_device.h"
#include "base/device/device.h"
#include "base/device/output_file.h"
#include "base/geom/fixed.h"
#include "base/geom/matrix.h"
#include "base/image/image_types.h"
#include "base/state/imager_state.h"
#include "base/state/line_params.h"

namespace corvane {

struct kx_device_vector;
struct kx_fill_params;
struct kx_stroke_params;
struct clip_path;
struct path;
struct stream;

// ---- Path types ------------------------------------------------------------

// Bits passed with every path to the writer's procedures.
using vector_path_type = int;
enum : int {
    kx_path_type_none = 0,
    kx_path_type_fill = 1,           // the path is filled
    kx_path_type_stroke = 2,         // the path is stroked
    kx_path_type_clip = 4,           // the path becomes the clip path
    kx_path_type_even_odd = 8,       // even-odd rule (absent: nonzero winding)
    kx_path_type_optimize = 16,      // merge collinear horizontal and vertical runs
    kx_path_type_always_close = 32,  // write closepath elements even when filling
};

// Bits of open_mode.
enum : int {
    kx_vector_open_file_ascii = 1,              // text rather than binary
    kx_vector_open_file_sequential = 2,         // not positionable
    kx_vector_open_file_sequential_ok = 4,      // fall back to sequential
    kx_vector_open_file_bbox = 8,               // also create the extent device
};

// The number of dash elements the base remembers (and the writers accept).
inline constexpr int kx_vector_max_dash = 11;

// ---- The writer's procedures ----------------------------------------------

// 19 procedures in this slot order and one null pad.  Coordinates are in
// output units, except dorect's, which are fixed device coordinates.
struct vector_procs {
    // Slot 0: the stream is asked for while page_marked is 0 (result ignored).
    int (*beginpage)(kx_device_vector* vdev);
    int (*setlinewidth)(kx_device_vector* vdev, double width);                       // 1
    int (*setlinecap)(kx_device_vector* vdev, kq_line_cap cap);                      // 2
    int (*setlinejoin)(kx_device_vector* vdev, kq_line_join join);                   // 3
    int (*setmiterlimit)(kx_device_vector* vdev, double limit);                      // 4
    int (*setdash)(kx_device_vector* vdev, const float* pattern, std::uint32_t count,
                   double offset);                                                   // 5
    int (*setflat)(kx_device_vector* vdev, double flatness);                         // 6
    int (*setlogop)(kx_device_vector* vdev, kq_logical_operation lop,
                    kq_logical_operation diff);                                      // 7
    // Slot 8: a boolean, asked before each colour comparison.
    int (*can_handle_hl_color)(kx_device_vector* vdev, const kq_imager_state* pis,
                               const kx_device_color* pdc);
    int (*setfillcolor)(kx_device_vector* vdev, const kq_imager_state* pis,
                        const kx_device_color* pdc);                                 // 9
    int (*setstrokecolor)(kx_device_vector* vdev, const kq_imager_state* pis,
                          const kx_device_color* pdc);                               // 10
    int (*dopath)(kx_device_vector* vdev, const path* ppath, vector_path_type type,
                  const kq_matrix* pmat);                                            // 11
    // Slot 12: a negative result makes dopath write the general path.
    int (*dorect)(kx_device_vector* vdev, fixed x0, fixed y0, fixed x1, fixed y1,
                  vector_path_type type);
    int (*beginpath)(kx_device_vector* vdev, vector_path_type type);                 // 13
    int (*moveto)(kx_device_vector* vdev, double x0, double y0, double x, double y,
                  vector_path_type type);                                            // 14
    int (*lineto)(kx_device_vector* vdev, double x0, double y0, double x, double y,
                  vector_path_type type);                                            // 15
    int (*curveto)(kx_device_vector* vdev, double x0, double y0, double x1, double y1,
                   double x2, double y2, double x3, double y3, vector_path_type type);  // 16
    int (*closepath)(kx_device_vector* vdev, double x0, double y0, double x_start,
                     double y_start, vector_path_type type);                         // 17
    // Slot 18: a positive result counts as success.
    int (*endpath)(kx_device_vector* vdev, vector_path_type type);
    void (*reserved)();                                                              // pad, null
};
inline constexpr int vector_procs_count = 19;
static_assert(sizeof(vector_procs) == (vector_procs_count + 1) * sizeof(void (*)()));
static_assert(offsetof(vector_procs, beginpage) == 0 * sizeof(void (*)()));
static_assert(offsetof(vector_procs, can_handle_hl_color) == 8 * sizeof(void (*)()));
static_assert(offsetof(vector_procs, dopath) == 11 * sizeof(void (*)()));
static_assert(offsetof(vector_procs, beginpath) == 13 * sizeof(void (*)()));
static_assert(offsetof(vector_procs, endpath) == 18 * sizeof(void (*)()));

// ---- The device record ------------------------------------------------------

struct kx_device_vector : kx_device {
    kq_memory_t* output_memory;              // stream, buffer and extent device come from here
    const vector_procs* vector_procedures;
    char output_file_name[kx_output_file_name_size];   // "OutputFile", NUL-terminated
    // Who set the name: commands ("|cmd") run only for names given on the
    // command line.
    kx_output_file_origin output_file_origin;
    std::FILE* output_file;                  // none when closed
    stream* output_stream;                   // write stream over output_file
    std::uint8_t* stream_buffer;
    std::uint32_t stream_buffer_size;        // kept so that the output can be reopened
    int open_mode;                           // kx_vector_open_file_* bits of the last open
    kq_imager_state written_state;           // the drawing state as last written
    float written_dash[kx_vector_max_dash];  // output units
    int fill_process_used;                   // kept for the PDF writer
    int stroke_process_used;
    kx_hl_saved_color written_fill_colour;
    kx_hl_saved_color written_stroke_colour;
    std::uint64_t unclipped_id;              // stands for no clipping
    std::uint64_t written_clip_id;
    vector_path_type fill_type_bits;         // ORed into every fill's type
    vector_path_type stroke_type_bits;
    struct {
        double x, y;
    } output_scale;                          // output = device / output_scale
    int page_marked;                         // the page has been started in the output
    kx_device_bbox* extent_device;           // fed with every mark, or none
    kx_color_index black_index, white_index;  // cached at init
};
static_assert(std::is_trivially_copyable_v<kx_device_vector>);
extern const kq_struct_type_t st_device_vector;   // "kx_device_vector"

// ---- The image enumerator ------------------------------------------------------

struct kdev_vector_image_enum_t : kx_image_enum_common_t {
    kx_image_enum_common_t* fallback_enum;   // the default code's enumerator, or none
    kx_image_enum_common_t* extent_enum;     // the extent device's, or none
    int width, height;                       // the rectangle actually passed
    int pixel_bits;                          // bits per pixel in one plane
    int row_bits;                            // width * pixel_bits
    int rows_done;                           // rows received
};
static_assert(std::is_trivially_copyable_v<kdev_vector_image_enum_t>);
extern const kq_struct_type_t st_vector_image_enum;   // "kdev_vector_image_enum_t"

// ---- Set-up and parameters -----------------------------------------------------

// Resets the written state, output_scale 1, 1, page_marked 0, caches black
// and white.  The writer sets output_memory and vector_procedures itself.
void kdev_vector_init(kx_device_vector* vdev);
// Everything as never written: line state, raster operation 252, flatness
// 1, null colours, and a fresh id that stands for "no clipping" (taken as
// written).
void kdev_vector_reset(kx_device_vector* vdev);
// Opens output_file_name with a buffer of buffer_size bytes; 0, the open's
// error, or -25 (the file closed again).
int kdev_vector_open_file_options(kx_device_vector* vdev, std::uint32_t buffer_size, int options);
inline int kdev_vector_open_file(kx_device_vector* vdev, std::uint32_t buffer_size) {
    return kdev_vector_open_file_options(vdev, buffer_size, 0);
}
// Frees the extent device and the stream, closes the file; -12 when the
// file had an error or could not be closed.
int kdev_vector_close_file(kx_device_vector* vdev);
// The output stream; starts the page (beginpage) on the first request.
stream* kdev_vector_stream(kx_device_vector* vdev);
int kdev_vector_get_params(kx_device* dev, kq_param_list* plist);
int kdev_vector_put_params(kx_device* dev, kq_param_list* plist);

// ---- Drawing-state updates -------------------------------------------------------
// Each compares before it writes and stores the value only after the
// writer's procedure succeeded.

int kdev_vector_update_log_op(kx_device_vector* vdev, kq_logical_operation lop);
int kdev_vector_update_color(kx_device_vector* vdev, const kq_imager_state* pis,
                             const kx_device_color* pdc, kx_hl_saved_color* written,
                             int (*setcolor)(kx_device_vector*, const kq_imager_state*,
                                             const kx_device_color*));
int kdev_vector_update_fill_color(kx_device_vector* vdev, const kq_imager_state* pis,
                                  const kx_device_color* pdc);
int kdev_vector_update_clip_path(kx_device_vector* vdev, const clip_path* pcpath);
// Where lines have butt caps a zero-length dash paints nothing in a viewer,
// while the library's stroker draws it, with a pen at least a pixel wide, as
// a dot one device pixel long.  So that the dots are seen where the raster
// has them, each zero "on" element of `pattern` becomes `pixel` long (one
// device pixel in the pattern's units), taken from the gap after it.  An
// odd pattern with such an element is doubled first when it fits
// (`pattern` holds kx_vector_max_dash elements).  Returns the element count
// to write.  kdev_vector_prepare_stroke applies it to butt-capped strokes
// whose pen is not drawn as a thin line.
std::uint32_t kdev_vector_widen_dots(float* pattern, std::uint32_t count, double pixel);
int kdev_vector_prepare_stroke(kx_device_vector* vdev, const kq_imager_state* pis,
                               const kx_stroke_params* params, const kx_device_color* pdc,
                               double scale);
int kdev_vector_prepare_fill(kx_device_vector* vdev, const kq_imager_state* pis,
                             const kx_fill_params* params, const kx_device_color* pdc);
// 1 when the stroke needs a matrix of its own (then *pmat is it), else 0;
// *pscale is always set.
int kdev_vector_stroke_scaling(const kx_device_vector* vdev, const kq_imager_state* pis,
                               double* pscale, kq_matrix* pmat);

// ---- Paths and polygons -----------------------------------------------------------

struct kdev_vector_dopath_state_t {
    kx_device_vector* vdev;
    vector_path_type type;
    int first;                 // no moveto yet
    kq_matrix scale_mat;       // output coordinates -> device / 256
    kq_point start;            // the subpath start (output units)
    kq_point prev;             // the previous point (output units)
};

int kdev_vector_dopath(kx_device_vector* vdev, const path* ppath, vector_path_type type,
                       const kq_matrix* pmat);
void kdev_vector_dopath_init(kdev_vector_dopath_state_t* state, kx_device_vector* vdev,
                             vector_path_type type, const kq_matrix* pmat);
// One element (kx_pe_* kind) with its fixed points; -1 for another kind.
int kdev_vector_dopath_segment(kdev_vector_dopath_state_t* state, int pe_op,
                               const kq_fixed_point* vs);
int kdev_vector_write_polygon(kx_device_vector* vdev, const kq_fixed_point* points,
                              std::uint32_t count, bool close, vector_path_type type);
// direction 0: x first, 1: y first.
int kdev_vector_write_rectangle(kx_device_vector* vdev, fixed x0, fixed y0, fixed x1, fixed y1,
                                bool close, int direction);
int kdev_vector_dorect(kx_device_vector* vdev, fixed x0, fixed y0, fixed x1, fixed y1,
                       vector_path_type type);
// A setflat that writes nothing.
int kdev_vector_setflat(kx_device_vector* vdev, double flatness);

// ---- Device procedures a writer may install -----------------------------------------

int kdev_vector_fill_rectangle(kx_device* dev, int x, int y, int w, int h, kx_color_index color);
int kdev_vector_fill_path(kx_device* dev, const kq_imager_state* pis, path* ppath,
                          const kx_fill_params* params, const kx_device_color* pdcolor,
                          const clip_path* pcpath);
int kdev_vector_stroke_path(kx_device* dev, const kq_imager_state* pis, path* ppath,
                            const kx_stroke_params* params, const kx_device_color* pdcolor,
                            const clip_path* pcpath);
int kdev_vector_fill_trapezoid(kx_device* dev, const kq_fixed_edge* left,
                               const kq_fixed_edge* right, fixed ybot, fixed ytop, int swap_axes,
                               const kx_device_color* pdcolor, kq_logical_operation lop);
int kdev_vector_fill_parallelogram(kx_device* dev, fixed px, fixed py, fixed ax, fixed ay,
                                   fixed bx, fixed by, const kx_device_color* pdcolor,
                                   kq_logical_operation lop);
int kdev_vector_fill_triangle(kx_device* dev, fixed px, fixed py, fixed ax, fixed ay, fixed bx,
                              fixed by, const kx_device_color* pdcolor, kq_logical_operation lop);

// ---- Images -----------------------------------------------------------------------

// The common part of a writer's begin_image: fills the enumerator (which
// the writer allocated), updates raster operation, clip and (for masks and
// images combined with the colour through the texture) the fill colour, and
// begins the image on the extent device.
int kdev_vector_begin_image(kx_device_vector* vdev, const kq_imager_state* pis,
                            const kq_image1_t* pim, kq_image_format_t format,
                            const kq_int_rect* prect, const kx_device_color* pdcolor,
                            const clip_path* pcpath, kq_memory_t* memory,
                            const kx_image_procs_table* pprocs, kdev_vector_image_enum_t* pie);
// Ends the image: rows that never arrived are passed as rows of the pad byte
// (result 1) unless pad is kx_no_color_index; the enumerator is freed.
int kdev_vector_end_image(kx_device_vector* vdev, kdev_vector_image_enum_t* pie, int draw_last,
                          kx_color_index pad);

}  // namespace corvane
