// The Type 1 hinter: turns one glyph outline, given as relative moves, lines
// and curves in glyph space together with stem hints, into a grid-fitted
// outline appended to a device-space path.
//
// A client resets the record (t1_hinter__init), sets the mapping and the font
// data, then imports the glyph operator by operator and ends it with
// t1_hinter__endglyph.  In pass-through mode (`direct_output`) every segment is
// mapped and appended at once; in accumulating mode the outline is kept as
// poles and hints and fitted when the glyph ends.
//
// Coordinates: glyph space is `fixed`-format (256 per character unit);
// outline space is an integer space in which one device pixel is
// 2^outline_fraction_bits; device space is `fixed`.  All grid arithmetic is
// integer: 32-bit coordinates, 64-bit products rounded by fixed shifts.
//
// The record is meant to live inside its client's own record (usually on the
// stack).  The arrays start embedded in it and grow from the output path's
// memory; t1_hinter__endglyph releases what grew, after which the record must
// be reset before it serves another glyph.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/geom/fixed.h"
#include "base/geom/matrix.h"
#include "base/memory/memory.h"

namespace corvane {

struct path;

// A 2x2 matrix in fixed point: an entry's value is entry / denominator, and
// denominator = 2^bitshift (0 when the matrix could not be represented).
struct fraction_matrix {
    std::int32_t xx, xy, yx, yy;
    std::int32_t denominator;
    std::int32_t bitshift;
};

// Pole kinds.
enum : std::int32_t {
    t1_offcurve = 0,
    t1_oncurve = 1,
    t1_closepath = 2,
    t1_moveto = 3,
};

// Hint kinds.
enum : std::int32_t {
    t1_hstem = 0,   // positions are y values
    t1_vstem = 1,   // positions are x values
    t1_dot = 2,
};

// Zone kinds.
enum : std::int32_t {
    t1_topzone = 0,
    t1_botzone = 1,
};

struct t1_hinter_pole {
    std::int32_t glyph_x, glyph_y;
    std::int32_t fit_x, fit_y;
    std::int32_t kind;            // t1_offcurve ... t1_moveto
    std::int32_t contour;
    std::int32_t fit_level_x, fit_level_y;
    std::int32_t edge_length_x, edge_length_y;
};

struct t1_hinter_hint {
    std::int32_t kind;
    std::int32_t edge0, edge1;
    std::int32_t fit_edge0, fit_edge1;
    std::int32_t real_edge0, real_edge1;
    std::int32_t level0, level1;
    std::int32_t quality0, quality1;
    std::int32_t first_range;     // newest range, -1 when none
    std::int32_t real_sides;      // bit 0: edge0 real, bit 1: edge1 real
    std::int16_t snap_first, snap_last;
    std::int32_t edge_length0, edge_length1;
};

struct t1_hinter_zone {
    std::int32_t kind;
    std::int32_t flat, overshoot;
    std::int32_t low, high;
};

// Pole indices are held in 32 bits (a 16-bit index would wrap on glyphs with
// more than 32767 poles, which a job can supply).
struct t1_hinter_range {
    std::int32_t first_pole;
    std::int32_t last_pole;       // -1 while open
    std::int32_t next;            // previous range of the same hint, -1 at the end
};

struct t1_hinter_applying {
    std::int32_t pole;
    std::int32_t partner;         // -1, or 1 once an opposite pole was found
};

// Embedded capacities and growth increments.
inline constexpr int t1_max_poles = 110;
inline constexpr int t1_max_hints = 30;
inline constexpr int t1_max_zones = 6;
inline constexpr int t1_max_contours = 10;
inline constexpr int t1_max_subglyphs = 10;
inline constexpr int t1_max_hint_ranges = 30;
inline constexpr int t1_max_hint_applyings = 120;
inline constexpr int t1_max_stem_snaps = 13;

inline constexpr int t1_pole_increment = 110;
inline constexpr int t1_hint_increment = 30;
inline constexpr int t1_contour_increment = 10;
inline constexpr int t1_subglyph_increment = 3;
inline constexpr int t1_range_increment = 30;
inline constexpr int t1_applying_increment = 30;

// No array grows beyond this many elements (a job cannot make the hinter ask
// for unbounded memory).
inline constexpr int t1_array_limit = 1 << 22;

inline constexpr std::int32_t t1_quality_none = 0x7fffffff;

struct t1_hinter {
    fraction_matrix forward, inverse;
    std::int32_t outline_fraction_bits;   // signed: see t1_hinter__set_mapping
    std::uint64_t import_limit;
    std::int32_t outline_pixel;
    std::int32_t origin_x, origin_y;
    std::int32_t subglyph_origin_x, subglyph_origin_y;
    fixed device_origin_x, device_origin_y;
    std::int32_t outline_origin_x, outline_origin_y;
    std::int32_t width_x, width_y;
    std::int32_t current_x, current_y;
    std::int32_t contour_start_x, contour_start_y;
    std::int32_t pixel_shift_x, pixel_shift_y;
    std::int32_t subpixel_shift_x, subpixel_shift_y;
    std::int32_t axes_swapped, whole_pixels, hinting_off, direct_output;
    std::int32_t fit_x_axis, fit_y_axis, subpath_open, auto_stems, orient_contours;
    std::int32_t zone_fuzz;

    t1_hinter_pole* pole;
    t1_hinter_hint* hint;
    t1_hinter_zone* zone;
    std::int32_t* contour;
    std::int32_t* subglyph;
    t1_hinter_range* hint_range;
    t1_hinter_applying* hint_applying;
    std::int32_t* stem_snap[2];           // 0 horizontal, 1 vertical
    std::int32_t* stem_snap_vote;

    std::int32_t pole_count, max_pole_count;
    std::int32_t hint_count, max_hint_count;
    std::int32_t zone_count, max_zone_count;
    std::int32_t contour_count, max_contour_count;
    std::int32_t subglyph_count, max_subglyph_count;
    std::int32_t hint_range_count, max_hint_range_count;
    std::int32_t hint_applying_count, max_hint_applying_count;
    std::int32_t stem_snap_count[2], max_stem_snap_count[2];
    std::int32_t stem_snap_vote_count, max_stem_snap_vote_count;

    std::int32_t first_range_count;
    std::int32_t flex_points;
    std::int32_t FontType;
    std::int32_t flex_used;
    std::int32_t snap_stem_widths;
    std::int32_t flatten_overshoots;
    double height_coefficient, width_coefficient;
    std::int32_t width_coefficient_scaled, height_coefficient_scaled;
    std::int32_t width_coefficient_inverse, height_coefficient_inverse;
    std::int32_t pixel_outline_x;
    std::int32_t pixel_glyph_width, pixel_glyph_height;
    std::int32_t overshoot_limit;
    std::int32_t bottom_y, top_y, middle_y;
    path* out_path;
    kq_memory_t* memory;

    t1_hinter_pole pole0[t1_max_poles];
    t1_hinter_hint hint0[t1_max_hints];
    t1_hinter_zone zone0[t1_max_zones];
    std::int32_t contour0[t1_max_contours];
    std::int32_t subglyph0[t1_max_subglyphs];
    t1_hinter_range hint_range0[t1_max_hint_ranges];
    t1_hinter_applying hint_applying0[t1_max_hint_applyings];
    std::int32_t stem_snap0[2][t1_max_stem_snaps];
    std::int32_t stem_snap_vote0[t1_max_stem_snaps];
};
static_assert(std::is_trivially_copyable_v<t1_hinter>);

// The hint values of a Type 1 font that the hinter reads (character-space
// units; a count and its values).
struct t1_hinter_font_values {
    std::int32_t BlueFuzz;
    float BlueScale;
    struct { std::int32_t count; float values[14]; } BlueValues;
    struct { std::int32_t count; float values[14]; } FamilyBlues;
    struct { std::int32_t count; float values[10]; } FamilyOtherBlues;
    struct { std::int32_t count; float values[10]; } OtherBlues;
    struct { std::int32_t count; float values[1]; } StdHW;
    struct { std::int32_t count; float values[1]; } StdVW;
    struct { std::int32_t count; float values[12]; } StemSnapH;
    struct { std::int32_t count; float values[12]; } StemSnapV;
};

// ---- Fraction matrices --------------------------------------------------------

// Rounded 12-bit product of a coordinate and a matrix entry.
inline std::int32_t fraction_mul(std::int32_t v, std::int32_t e) {
    return static_cast<std::int32_t>((((static_cast<std::int64_t>(v) * e) >> 11) + 1) >> 1);
}
void fraction_matrix__set(fraction_matrix* m, double xx, double xy, double yx, double yy);
void fraction_matrix__drop_bits(fraction_matrix* m, int n);
// (x, y) mapped through m, each product rounded by 12 bits.
void fraction_matrix__apply(const fraction_matrix* m, std::int32_t x, std::int32_t y, std::int32_t* ox,
                            std::int32_t* oy);

// ---- Set-up -------------------------------------------------------------------

int t1_hinter__init(t1_hinter* h, path* output_path);
int t1_hinter__set_mapping(t1_hinter* h, const kq_matrix_fixed* char_matrix, const kq_matrix* FontMatrix,
                           const kq_matrix* baseFontMatrix, int log2_pixels_x, int log2_pixels_y,
                           int log2_subpixels_x, int log2_subpixels_y, fixed origin_x, fixed origin_y,
                           bool align_to_pixels);
int t1_hinter__set_font_data(t1_hinter* h, int FontType, const t1_hinter_font_values* values,
                             bool no_grid_fitting, bool is_resource);
// TrueType client: the font data is not read.
int t1_hinter__set_font42_data(t1_hinter* h, int FontType, const void* font_data, bool no_grid_fitting);

// ---- Import ---------------------------------------------------------------------

int t1_hinter__sbw(t1_hinter* h, fixed sbx, fixed sby, fixed wx, fixed wy);
int t1_hinter__sbw_seac(t1_hinter* h, fixed dx, fixed dy);
int t1_hinter__setcurrentpoint(t1_hinter* h, fixed x, fixed y);
int t1_hinter__hstem(t1_hinter* h, fixed y, fixed dy);
int t1_hinter__vstem(t1_hinter* h, fixed x, fixed dx);
int t1_hinter__overall_hstem(t1_hinter* h, fixed y, fixed dy, int side_mask);
int t1_hinter__hstem3(t1_hinter* h, fixed y0, fixed dy0, fixed y1, fixed dy1, fixed y2, fixed dy2);
int t1_hinter__vstem3(t1_hinter* h, fixed x0, fixed dx0, fixed x1, fixed dx1, fixed x2, fixed dx2);
int t1_hinter__dotsection(t1_hinter* h);
// mask: bit j of the mask is bit 7 - (j mod 8) of byte j / 8; mask_bytes is
// the number of bytes available (bits beyond them count as clear).  A null
// mask switches every hint off.
int t1_hinter__hint_mask(t1_hinter* h, const std::uint8_t* mask, int mask_bytes);
int t1_hinter__drop_hints(t1_hinter* h);
int t1_hinter__rmoveto(t1_hinter* h, fixed dx, fixed dy);
int t1_hinter__rlineto(t1_hinter* h, fixed dx, fixed dy);
int t1_hinter__rcurveto(t1_hinter* h, fixed dx1, fixed dy1, fixed dx2, fixed dy2, fixed dx3, fixed dy3);
int t1_hinter__closepath(t1_hinter* h);
int t1_hinter__flex_beg(t1_hinter* h);
int t1_hinter__flex_point(t1_hinter* h);
int t1_hinter__flex_end(t1_hinter* h, fixed flex_height);
int t1_hinter__end_subglyph(t1_hinter* h);
int t1_hinter__endglyph(t1_hinter* h);
// When set, the end of a glyph walks every pole of every stem's range,
// compares every pair of stems and every pair of poles on a stem's edges, as
// the fitting rules are written, and the repair of missed flex dips walks
// from every start to every candidate end of its run; otherwise (the default)
// it looks up the poles near each stem's edges, the stems sharing an edge and
// the poles facing each other across a stem in sorted tables, and the repair
// walks each start once and shares the walk between the starts on one line,
// with the same result.  The plain walks are kept as the reference that tests
// and benchmarks compare against.
extern bool t1_hinter_plain_walks;
// How many poles the repair of missed flex dips may visit in one contour
// and direction before it stops repairing.  The plain walks' visits grow as
// the cube of a contour's length; the default walk's stay linear on the
// contours fonts draw and reach this only on contours shaped against it.
// A setting for tests.
extern std::int64_t t1_hinter_flex_repair_budget;
int t1_hinter__is_x_fitting(const t1_hinter* h);
int t1_hinter__paint_glyph(t1_hinter* h, bool enable);
void enable_draw_import();

// ---- Shared with the fitting code ------------------------------------------------

// Glyph-space point to device space (`fixed`).
void t1_hinter__glyph_to_device(const t1_hinter* h, std::int32_t gx, std::int32_t gy, fixed* dx, fixed* dy);
// Trades fraction bits for range until both magnitudes are below import_limit.
void t1_hinter__adjust_matrix_precision(t1_hinter* h, std::int32_t xx, std::int32_t yy);
void t1_hinter__compute_rat_transform_coef(t1_hinter* h);
// Frees the arrays that grew and clears every array pointer.
void t1_hinter__free_arrays(t1_hinter* h);
// Grows the applying list by its increment (-25 on failure).
int t1_hinter__grow_applying(t1_hinter* h);

}  // namespace corvane
