// The PostScript writer devices "pswrite" and "epswrite" (the same with
// ProduceEPS set).  They turn drawing calls into a compact PostScript file
// that follows the Document Structuring Conventions 3.0: a header, a prolog
// holding one procset of short operator names (ps_prolog.cpp), one section
// per page and a trailer.
//
// Both are writers on the vector base and the distiller-family (psdf) layer:
// paths, colours and line parameters arrive through `psw_vector_procs` and
// are written with the procset's operators (paths as relative points in
// pieces of at most 240, ended by "P" or "p"); bitmaps and images become
// imagemask / image / colorimage calls with their data inline, and small
// bitmaps that come back (glyphs from the character cache) are kept on the
// page as named procedures through a 197-entry cache (ps_image_cache.cpp).
#pragma once

#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "base/devices/pdf/pdf_device.h"
#include "base/devices/psdf/psdf_device.h"

namespace corvane {

// The language version of LanguageLevel 1.5 (level 1 with the CMYK and
// colorimage extensions).
inline constexpr int psw_version_level1_color = 1100;

// ---- The image cache ---------------------------------------------------------

inline constexpr int psw_image_cache_size = 197;
inline constexpr int psw_image_cache_step = 121;
// Bitmaps above this many bits are never cached.
inline constexpr long psw_image_cache_max_bits = 8000;

struct psw_image_cache_entry {
    kx_bitmap_id id;          // kx_no_bitmap_id: empty
    std::uint16_t width;      // in bits (pixels times depth)
    std::uint16_t height;
};

// ---- The device record ------------------------------------------------------------

// What the document structure needs besides the device: the writer's own
// settings and where the bounding box goes.
struct psw_doc_settings {
    float LanguageLevel;         // 1, 1.5, 2 or 3
    int ProduceEPS;              // EPS output
    int ProcSet;                 // procset version, 1001
    // 0: written in the header; -1: at the trailer ("(atend)"); else the
    // file position of the two placeholder lines.
    std::int64_t bbox_position;
    pdf_clock_proc clock;        // dates the file; none: the real time
};
static_assert(std::is_trivially_copyable_v<psw_doc_settings>);

struct psw_path_state {
    int num_points;              // points written in the current piece
    int move;                    // the piece began with a moveto
    kq_point dprev[2];           // the last two relative points, latest first
};

struct kx_device_pswrite : kx_device_psdf {
    psw_doc_settings pswrite_common;
    int first_page;              // set when the file opens, cleared by the first page out
    psdf_binary_writer* image_writer;
    psw_image_cache_entry image_cache[psw_image_cache_size];
    int cache_toggle;            // true: the next insertion goes to the second place
    struct {
        kq_int_rect rect;
        kx_color_index color;    // kx_no_color_index: nothing held
    } page_fill;                 // a full-page fill held back at the start of a page
    psw_path_state path_state;
};
static_assert(std::is_trivially_copyable_v<kx_device_pswrite>);
extern const kq_struct_type_t st_device_pswrite;   // "kx_device_pswrite"

extern const kx_device_pswrite kq_pswrite_device;    // "pswrite"
extern const kx_device_pswrite kq_epswrite_device;   // "epswrite"
extern const vector_procs psw_vector_procs;
extern const kx_image_procs_table psw_image_enum_procs;

// ---- Device procedures (pswrite.cpp) -----------------------------------------------

int psw_open(kx_device* dev);
int psw_output_page(kx_device* dev, int num_copies, int flush);
int psw_close(kx_device* dev);
int psw_get_params(kx_device* dev, kq_param_list* plist);
int psw_put_params(kx_device* dev, kq_param_list* plist);
int psw_fill_rectangle(kx_device* dev, int x, int y, int w, int h, kx_color_index color);
int psw_copy_mono(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                  kx_bitmap_id id, int x, int y, int w, int h, kx_color_index zero,
                  kx_color_index one);
int psw_copy_color(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                   kx_bitmap_id id, int x, int y, int w, int h);
int psw_fill_path(kx_device* dev, const kq_imager_state* pis, path* ppath,
                  const kx_fill_params* params, const kx_device_color* pdcolor,
                  const clip_path* pcpath);
int psw_stroke_path(kx_device* dev, const kq_imager_state* pis, path* ppath,
                    const kx_stroke_params* params, const kx_device_color* pdcolor,
                    const clip_path* pcpath);
int psw_fill_mask(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                  kx_bitmap_id id, int x, int y, int w, int h, const kx_device_color* pdcolor,
                  int depth, kq_logical_operation lop, const clip_path* pcpath);
int psw_begin_image(kx_device* dev, const kq_imager_state* pis, const kq_image1_t* pim,
                    kq_image_format_t format, const kq_int_rect* prect,
                    const kx_device_color* pdcolor, const clip_path* pcpath,
                    kq_memory_t* memory, kx_image_enum_common_t** pinfo);

// True when OutputFile names one file per page (a page-number format).
bool psw_is_separate_pages(const kx_device_pswrite* pdev);

// ---- Writer procedures --------------------------------------------------------------

int psw_beginpage(kx_device_vector* vdev);
int psw_can_handle_hl_color(kx_device_vector* vdev, const kq_imager_state* pis,
                            const kx_device_color* pdc);
int psw_setcolors(kx_device_vector* vdev, const kq_imager_state* pis,
                  const kx_device_color* pdc);
int psw_dorect(kx_device_vector* vdev, fixed x0, fixed y0, fixed x1, fixed y1,
               vector_path_type type);
int psw_beginpath(kx_device_vector* vdev, vector_path_type type);
int psw_moveto(kx_device_vector* vdev, double x0, double y0, double x, double y,
               vector_path_type type);
int psw_lineto(kx_device_vector* vdev, double x0, double y0, double x, double y,
               vector_path_type type);
int psw_curveto(kx_device_vector* vdev, double x0, double y0, double x1, double y1, double x2,
                double y2, double x3, double y3, vector_path_type type);
int psw_closepath(kx_device_vector* vdev, double x0, double y0, double x_start, double y_start,
                  vector_path_type type);
int psw_endpath(kx_device_vector* vdev, vector_path_type type);

// Writes a bitmap (from its bit offset data_x, rows raster bytes apart)
// with the operator, through the image cache when it has an id.
int psw_image_write(kx_device_pswrite* pdev, const char* imagestr, const std::uint8_t* data,
                    int data_x, std::uint32_t raster, kx_bitmap_id id, int x, int y, int width,
                    int height, int depth);

// ---- The image cache (ps_image_cache.cpp) ---------------------------------------------

void image_cache_reset(kx_device_pswrite* pdev);
// The place of the bitmap, or -1.  With `enter` a missing bitmap is entered
// (id kx_no_bitmap_id never is) and its new place returned.
int image_cache_lookup(kx_device_pswrite* pdev, kx_bitmap_id id, int width, int height,
                       bool enter);
// The procedure name of place k ("7C" for 184): at most 3 characters.
void image_cache_name(int k, char name[4]);

// ---- Document structure (ps_prolog.cpp) -------------------------------------------------

extern const char* const psw_ps_header[];
extern const char* const psw_eps_header[];
extern const char* const psw_begin_prolog[];
extern const char* const psw_end_prolog[];
extern const char* const psw_ps_procset[];
extern const char* const psw_procset[];
extern const char* const psw_1_x_procset[];
extern const char* const psw_1_5_procset[];
extern const char* const psw_2_procset[];
extern const char* const psw_1_procset[];

// Writes every line of a null-ended array with a newline after each.
int psw_print_lines(std::FILE* f, const char* const lines[]);
// "KQ_pswrite_2_0_1001" and the like.
int psw_put_procset_name(stream* s, const kx_device* dev, const psw_doc_settings* pdpc);
int psw_print_procset_name(std::FILE* f, const kx_device* dev, const psw_doc_settings* pdpc);
// The two bounding-box comment lines.
int psw_print_bbox(std::FILE* f, const kq_rect* pbbox);
// Header comments through the prolog; pbbox given: the box is known (else
// "(atend)" or a placeholder, recorded in pdpc->bbox_position).
int psw_begin_file_header(std::FILE* f, const kx_device* dev, const kq_rect* pbbox,
                          psw_doc_settings* pdpc, bool ascii);
int psw_end_file_header(std::FILE* f);
int psw_write_page_header(stream* s, const kx_device* dev, const psw_doc_settings* pdpc,
                          bool do_scale, long page_ord, int dictsize);
int psw_write_page_trailer(std::FILE* f, int num_copies, int flush);
int psw_end_file(std::FILE* f, const kx_device* dev, const psw_doc_settings* pdpc,
                 const kq_rect* pbbox, long page_count);
// The page size in points and the name of the standard size within 5
// points of it ("/letter"), or "null".
void psw_page_size(const kx_device* dev, int* pwidth, int* pheight);
const char* psw_page_size_name(int width, int height);
// The "%%CreationDate:" value of the time t (seconds since 1970), in local time.
void psw_format_creation_date(char buf[64], std::int64_t t);

}  // namespace corvane
