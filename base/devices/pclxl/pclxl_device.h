// The PCL XL writer devices "pxlmono" (8-bit gray) and "pxlcolor" (24-bit
// RGB): each job becomes a PJL header and one PCL XL session; each page a
// BeginPage, the page's drawing as PCL XL paths, colours, raster operations
// and line attributes, and an EndPage with the copy count.
//
// They are writers on the vector base: the base breaks fills and strokes
// into path elements and state changes and calls `pclxl_vector_procs`; all
// bytes go out through the primitives of pxl_write.h.  Path points are
// gathered (up to 40) and written as one LinePath / BezierPath, in relative
// byte form when the steps allow it.  Coordinates beyond the sint16 range
// are brought in with a page origin move and a page scale around the data.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/devices/vector/vector_device.h"

namespace corvane {

inline constexpr int pclxl_max_points = 40;
inline constexpr int pclxl_char_slots = 600;
inline constexpr int pclxl_char_entries = 400;

// Kinds of points waiting in the point buffer.
enum : int {
    pclxl_points_none = 0,
    pclxl_points_lines = 1,
    pclxl_points_curves = 2,
};

struct pclxl_int_point {
    int x, y;
};

struct kx_device_pclxl : kx_device_vector {
    int media_code;               // the media code of the last page (97 after open)
    int media_position;           // "MediaPosition"
    int media_position_set;       // 1 once "MediaPosition" was given
    int page;                     // pages begun so far
    int duplex, tumble;           // "Duplex", "Tumble"
    int fill_rule, clip_rule;     // 0 nonzero winding, kx_path_type_even_odd
    int color_space;              // 0 none, eGray, eRGB
    int palette_size;             // bytes of the palette last sent
    std::uint8_t palette[768];
    struct {
        pclxl_int_point current;  // where the buffered points start
        int type;                 // pclxl_points_*
        int count;
        pclxl_int_point data[pclxl_max_points];
    } points;
    struct {
        std::uint16_t table[pclxl_char_slots];
        struct {
            std::uint64_t id;
            std::uint32_t size;
        } data[pclxl_char_entries];
        int next_in, next_out, count;
        std::uint64_t used;
    } chars;                      // downloaded characters
    int font_set;                 // SetFont sent on this page
    int state_rotated;            // 0, 1 (+90), -1 (-90), 2 (180) while an image is written
    int CompressMode;             // 3 delta row, else run-length
    int scaled;                   // a page scale is in force
    double x_scale, y_scale;
    int pen_null, brush_null;     // a null pen / brush sent since the last colour
};
static_assert(std::is_trivially_copyable_v<kx_device_pclxl>);

extern const kx_device_pclxl kq_pxlmono_device;
extern const kx_device_pclxl kq_pxlcolor_device;
extern const vector_procs pclxl_vector_procs;

// ---- Device procedures ------------------------------------------------------------

int pclxl_open_device(kx_device* dev);
int pclxl_output_page(kx_device* dev, int num_copies, int flush);
int pclxl_close_device(kx_device* dev);
int pclxl_get_params(kx_device* dev, kq_param_list* plist);
int pclxl_put_params(kx_device* dev, kq_param_list* plist);

// Back to the state of a fresh page: the vector base's written state, no
// page open, nothing sent (rules, colour space, palette, font, scale, nulls).
void pclxl_page_init(kx_device_pclxl* xdev);

// ---- Writer procedures --------------------------------------------------------------

int pclxl_beginpage(kx_device_vector* vdev);
int pclxl_setlinewidth(kx_device_vector* vdev, double width);
int pclxl_setlinecap(kx_device_vector* vdev, kq_line_cap cap);
int pclxl_setlinejoin(kx_device_vector* vdev, kq_line_join join);
int pclxl_setmiterlimit(kx_device_vector* vdev, double limit);
int pclxl_setdash(kx_device_vector* vdev, const float* pattern, std::uint32_t count, double offset);
int pclxl_setlogop(kx_device_vector* vdev, kq_logical_operation lop, kq_logical_operation diff);
int pclxl_can_handle_hl_color(kx_device_vector* vdev, const kq_imager_state* pis,
                              const kx_device_color* pdc);
int pclxl_setfillcolor(kx_device_vector* vdev, const kq_imager_state* pis,
                       const kx_device_color* pdc);
int pclxl_setstrokecolor(kx_device_vector* vdev, const kq_imager_state* pis,
                         const kx_device_color* pdc);
int pclxl_dorect(kx_device_vector* vdev, fixed x0, fixed y0, fixed x1, fixed y1,
                 vector_path_type type);
int pclxl_beginpath(kx_device_vector* vdev, vector_path_type type);
int pclxl_moveto(kx_device_vector* vdev, double x0, double y0, double x, double y,
                 vector_path_type type);
int pclxl_lineto(kx_device_vector* vdev, double x0, double y0, double x, double y,
                 vector_path_type type);
int pclxl_curveto(kx_device_vector* vdev, double x0, double y0, double x1, double y1, double x2,
                  double y2, double x3, double y3, vector_path_type type);
int pclxl_closepath(kx_device_vector* vdev, double x0, double y0, double x_start, double y_start,
                    vector_path_type type);
int pclxl_endpath(kx_device_vector* vdev, vector_path_type type);

// Raster operations with a source are not written (they report success).
int pclxl_strip_copy_rop(kx_device* dev, const std::uint8_t* sdata, int sourcex,
                         std::uint32_t sraster, kx_bitmap_id id, const kx_color_index* scolors,
                         const kx_strip_bitmap* textures, const kx_color_index* tcolors, int x,
                         int y, int width, int height, int phase_x, int phase_y,
                         kq_logical_operation lop);

// ---- Shared with the image and text writer -------------------------------------------

// SetColorSpace when the space differs from the one last set (the palette
// is then forgotten).
void pclxl_set_color_space(kx_device_pclxl* xdev, int space);
// SetColorSpace with an 8-bit palette of n bytes, unless the same space and
// palette were sent last.
void pclxl_set_color_palette(kx_device_pclxl* xdev, int space, const std::uint8_t* palette, int n);
// Writes the buffered points; -1 for an unknown buffer kind.
int pclxl_flush_points(kx_device_pclxl* xdev);
// SetCursor, scaled down around the call when a coordinate is beyond ±32767.
void pclxl_set_cursor(kx_device_pclxl* xdev, int x, int y);

// ---- Images, masks, bitmaps and downloaded characters (pclxl_image.cpp,
// pclxl_text.cpp) ---------------------------------------------------------------------------

// An image written as PCL XL: rows are gathered and sent one buffer at a time.
struct pclxl_image_enum_t : kdev_vector_image_enum_t {
    kq_matrix mat;               // image space to the (turned) page
    std::uint8_t* buffer;        // rows waiting to be written (owned)
    int rows_in_buffer;          // capacity in rows: at most 500000 bytes, at least 1 row
    int y;                       // image row of the buffer's first row
    std::uint32_t row_size;      // bytes per source row
    int bits_per_pixel;          // 1, 4, 8 or 24
};
static_assert(std::is_trivially_copyable_v<pclxl_image_enum_t>);
extern const kq_struct_type_t st_pclxl_image_enum;   // "pclxl_image_enum_t"
extern const kx_image_procs_table pclxl_image_enum_procs;

int pclxl_begin_image(kx_device* dev, const kq_imager_state* pis, const kq_image1_t* pim,
                      kq_image_format_t format, const kq_int_rect* prect,
                      const kx_device_color* pdcolor, const clip_path* pcpath,
                      kq_memory_t* memory, kx_image_enum_common_t** pinfo);
int pclxl_fill_mask(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                    kx_bitmap_id id, int x, int y, int w, int h, const kx_device_color* pdcolor,
                    int depth, kq_logical_operation lop, const clip_path* pcpath);
int pclxl_copy_mono(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                    kx_bitmap_id id, int x, int y, int w, int h, kx_color_index zero,
                    kx_color_index one);
int pclxl_copy_color(kx_device* dev, const std::uint8_t* data, int source_x, int raster,
                     kx_bitmap_id id, int x, int y, int w, int h);
// One ReadImage block of `height` rows of `width_bits` bits from `base`
// (rows `raster` bytes apart, starting at `first_bit`, a multiple of 8),
// as image lines y onwards: delta row (2 or more rows under CompressMode
// 3), else run-length when that is smaller, else uncompressed.
void pclxl_write_image_data(kx_device_pclxl* xdev, const std::uint8_t* base, int first_bit,
                            std::uint32_t raster, std::uint32_t width_bits, int y, int height);

// Prints a character bitmap through the downloaded font "@", downloading
// it first when it is not cached.  0, or -1 when the bitmap is larger than
// 5000 bytes (the caller draws it as an image).
int pclxl_copy_text_char(kx_device_pclxl* xdev, const std::uint8_t* data, int raster,
                         kx_bitmap_id id, int w, int h);
// The slot of bitmap `id` in the character table: its own, or where it
// would go.
int pclxl_char_index(const kx_device_pclxl* xdev, kx_bitmap_id id);

}  // namespace corvane
