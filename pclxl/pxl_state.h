// The PCL XL state: one session of the interpreter (its measure, media,
// duplex and tray choices, the page's transformation, data source,
// dictionaries of fonts, patterns and streams, warnings) and, beside every
// level of the library graphics state, the PCL XL graphics state record
// (brush, pen, character attributes, fill and clip modes).
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/color/icc_manager_cspace.h"
#include "base/geom/matrix.h"
#include "base/memory/memory.h"
#include "pl/pl_dict.h"

namespace corvane {

struct kq_memory_t;
struct kq_state;
struct kq_font_dir;
struct kq_color_space_type;
struct pl_interp_instance_t;
struct pl_font_t;
struct px_state_t;
struct px_passthrough_t;

// ---- Paints -------------------------------------------------------------------

enum px_paint_type_t : int {
    pxpNull = 0,
    pxpGray = 1,
    pxpRGB = 2,
    pxpSRGB = 3,
    pxpPattern = 4,
};

// The parameters of a bitmap (an image or a raster pattern): its size in
// samples, bits per component (1, 4 or 8), colour space (1 gray, 2 RGB, 6
// sRGB, or a refused 0/3/4), whether samples index the palette, and the
// size it is drawn at in user units.
struct px_bitmap_params_t {
    std::uint32_t width, height;
    int depth;
    int color_space;
    bool indexed;
    double dest_width, dest_height;
};
static_assert(std::is_trivially_copyable_v<px_bitmap_params_t>);

// A raster pattern: counted (the dictionaries and every paint using it hold
// a reference), with its bitmap, a copy of the palette for indexed data,
// the rows (height x row bytes) and a unique id.
struct px_pattern_t {
    rc_header rc;
    px_bitmap_params_t params;
    std::uint8_t* palette;
    std::uint32_t palette_size;
    std::uint8_t* data;
    std::uint64_t id;
    // The bytes the pattern holds and the instance's count of raster
    // pattern bytes held, lowered when the pattern is freed.
    std::uint64_t bytes;
    std::uint64_t* bytes_held;
};
static_assert(std::is_trivially_copyable_v<px_pattern_t>);
extern const kq_struct_type_t st_px_pattern;   // "px_pattern_t"

// A brush or pen: its kind and colour (gray in rgb[0]); a pattern paint
// holds a reference to its raster pattern and the library pattern colour
// made from it.
struct px_paint_t {
    px_paint_type_t type;
    float rgb[3];
    px_pattern_t* pattern;
    kq_client_color pattern_color;
};
static_assert(std::is_trivially_copyable_v<px_paint_t>);

// ---- The graphics state record ---------------------------------------------------

// The three character transforms, in the order they were last set.
enum px_char_transform_t : int {
    pxct_rotate = 0,
    pxct_shear = 1,
    pxct_scale = 2,
};

struct px_gstate_t {
    kq_memory_t* memory;
    px_state_t* pxs;
    px_paint_t brush;
    float char_angle;
    float char_bold_value;
    double char_scale[2];
    double char_shear[2];
    int char_transforms[3];       // px_char_transform_t, most recently set first
    int char_sub_mode;
    int writing_mode;
    int clip_mode;                // 0 nonzero winding, 1 even-odd
    int color_space;              // 1 gray, 2 RGB, 6 sRGB
    std::uint8_t* palette_data;
    std::uint32_t palette_size;
    bool palette_shared;
    float char_size;
    int symbol_set;
    pl_font_t* base_font;
    int halftone_method;          // 0 device matrix, -1 downloaded dither matrix
    bool halftone_set;
    int dither_width, dither_height;
    double dither_origin[2];
    std::uint8_t* thresholds;
    std::uint32_t thresholds_size;
    std::uint8_t* dither_matrix;
    std::uint32_t dither_matrix_size;
    int fill_mode;                // 0 nonzero winding, 1 even-odd
    px_paint_t pen;
    pl_dict_t temp_pattern_dict;
    bool char_matrix_set;
    int stack_depth;              // levels pushed by PushGS
    const void* symbol_map;
    kq_matrix char_matrix;        // valid when char_matrix_set
};
static_assert(std::is_trivially_copyable_v<px_gstate_t>);

// ---- Media ---------------------------------------------------------------------

// A known media size: code, name, size and margins in 1/300 inch.
struct px_media_t {
    std::int32_t code;
    const char* name;
    std::int16_t width, height;
    std::int16_t m_left, m_top, m_right, m_bottom;
};
inline constexpr int px_known_media_count = 25;
extern const px_media_t known_media[px_known_media_count];

// Points per unit of Measure (inch, millimetre, tenth of a millimetre).
extern const double measure_to_points[3];

// ---- The session ---------------------------------------------------------------------

using px_end_page_proc_t = int (*)(px_state_t* pxs, int num_copies, int flush);

inline constexpr int px_max_error_line = 120;
inline constexpr int px_max_warning_message = 500;

inline constexpr std::uint64_t px_default_raster_pattern_budget = std::uint64_t{256} << 20;

struct px_state_t {
    kq_memory_t* memory;
    void* client_data;                 // the interpreter instance
    int measure;                       // 0 inch, 1 millimetre, 2 tenth of a millimetre
    double units_per_measure[2];
    int error_report;
    bool useciecolor;
    pl_dict_t session_pattern_dict;
    int orientation;
    int media_source;
    double media_dims[2];              // points
    bool duplex;
    int copies;
    bool duplex_page_mode;             // long-edge binding
    bool duplex_back_side;
    int media_destination;
    int media_type;
    const px_media_t* pm;
    int media_code;
    std::int16_t media_height, media_width;   // 1/300 inch
    px_end_page_proc_t end_page;
    pl_dict_t page_pattern_dict;
    // Raster patterns are stored at their declared size whatever data come,
    // so a short job could ask for any amount of memory: the bytes of all
    // raster patterns held (in every dictionary and paint) stay within a
    // budget that no real job reaches; past it a definition is refused
    // with InsufficientMemory, as a printer out of memory does.
    std::uint64_t raster_pattern_bytes;
    std::uint64_t raster_pattern_budget;
    bool have_page;                    // the page is marked
    kq_matrix initial_matrix;
    bool data_source_open;             // OpenDataSource ran, CloseDataSource not yet
    bool data_source_big_endian;       // DataOrg 0: high byte first
    pl_dict_t stream_dict;             // counted px_stream_t records by key
    int stream_level;                  // ExecStream nesting
    std::uint64_t stream_bytes_run;    // stored bytes run by ExecStream since the page began
    std::uint64_t stream_bytes_stored; // bytes of the streams defined since the session began
    std::uint64_t stream_bytes_budget; // the bytes a page may run besides a multiple of those
    // The stream being defined (BeginStream to EndStream): its key and bytes.
    std::uint8_t* stream_name;
    std::uint32_t stream_name_size;
    std::uint8_t* stream_data;
    std::uint32_t stream_data_size;
    pl_dict_t font_dict;               // downloaded fonts
    pl_dict_t builtin_font_dict;       // resident fonts
    kq_font_dir* font_dir;
    kq_state* pgs;
    px_gstate_t* pxgs;
    bool interpolate;
    char error_line[px_max_error_line + 1];
    char warnings[px_max_warning_message];
    std::uint32_t warning_length;
    pl_interp_instance_t* pjls;        // the PJL instance
    pl_interp_instance_t* pcls;        // the PCL5 instance
    // The kinds of colour space the brush and pen were last set in, so that
    // a colour already current is not set again.
    const kq_color_space_type* gray_space_type;
    const kq_color_space_type* rgb_space_type;
    // A dither matrix being read by SetHalftoneMethod (width x height bytes).
    std::uint8_t* download_dither;
    std::uint32_t download_dither_size;
    // Scan lines: the current x and the current line's y - 0.5 and y + 0.5.
    int scan_x;
    double scan_y0, scan_y1;
    std::uint32_t scan_lines_left;     // of the ScanLineRel being read
    std::uint32_t scan_pairs_left;     // of the current line
    int scan_pair_type;                // 0 ubyte pairs, 2 uint16 pairs
    // The image being read (BeginImage to EndImage) and the raster pattern
    // being defined (BeginRastPattern to EndRastPattern), or none.
    void* image_enum;
    void* pattern_enum;
    // The font being downloaded (BeginFontHeader to EndFontHeader, or the
    // font BeginChar named) and the header being collected.
    pl_font_t* download_font;
    std::uint8_t* download_bytes;
    std::uint32_t download_bytes_size;
    // PCL5 passthrough: its own PCL5 state, made at the first Passthrough or
    // PCLSelectFont of a session, or none; and whether the Passthrough being
    // run directly follows another.
    px_passthrough_t* passthrough;
    bool passthrough_contiguous;
};
static_assert(std::is_trivially_copyable_v<px_state_t>);

// ---- State set-up and clean-up ------------------------------------------------------------

// A state and its graphics state record, initialised without a graphics
// state; none when memory is short.
px_state_t* px_state_alloc(kq_memory_t* memory);
// Records the graphics state and puts every field to its starting value.
void px_state_init(px_state_t* pxs, kq_state* pgs);
void px_state_release(px_state_t* pxs);
void px_state_finit(px_state_t* pxs);
int px_default_end_page(px_state_t* pxs, int num_copies, int flush);
// The page's and the session's clean-up, both at the end of a job.
void px_end_page_cleanup(px_state_t* pxs);
void px_end_session_cleanup(px_state_t* pxs);
void px_state_cleanup(px_state_t* pxs);
void px_purge_character_cache(px_state_t* pxs);
// The page's transformation built again for the current orientation and
// media (PCL5 passthrough turned the page), and the page marked.
int pxBeginPageFromPassthrough(px_state_t* pxs);

// ---- Media ------------------------------------------------------------------------

const px_media_t* px_get_default_media(const px_state_t* pxs);
void px_get_default_media_size(const px_state_t* pxs, double size[2]);
int px_paper_string_to_media(const char* name);
// A matrix coefficient rounded to a whole number when that moves the far
// edge of `extent` device units by less than half a unit.
double px_adjust_scale(double value, double extent);

// ---- Errors and warnings ---------------------------------------------------------------

void px_reset_errors(px_state_t* pxs);
// 0, or 1 when the warning does not fit (dropped).
int px_record_warning(const char* message, bool always_append, px_state_t* pxs);

// ---- The graphics state record --------------------------------------------------------

px_gstate_t* px_gstate_alloc(kq_memory_t* memory);
void px_gstate_init(px_gstate_t* pxgs, kq_state* pgs);
void px_gstate_reset(px_gstate_t* pxgs);
void px_gstate_release(px_gstate_t* pxgs);
int px_initgraphics(px_state_t* pxs);
int px_initclip(px_state_t* pxs);

// Scale factors between the units of Measure: row the session's, column
// the given one (inch, millimetre, tenth of a millimetre).
extern const float units_conversion_table[3][3];

// The dash pattern SetLineDash makes of LineDashStyle and an offset: dashes
// and gaps alternating, negative dashes turned round and gaps that are not
// positive merged away; no elements for a solid line.  0, or -996 for more
// than 20 elements.  `pattern` holds 40 elements.
struct px_value_t;
int px_dash_pattern(const px_value_t* style, double offset, float* pattern, std::uint32_t* count,
                    double* offset_out);

}  // namespace corvane
