// The band list as stored: the block records of the block file, the command
// bytes of the command file, and an encoder and a decoder for every operand
// form, so that the writer and the reader share one definition of each layout.
//
// A band list lives for one page and is read back by the process that wrote
// it: multi-byte fields are little-endian (the order of the machines this
// runs on), floats are 4-byte IEEE single precision.
//
// Encoders write into a buffer the caller sized with the matching size
// function (or the stated maximum) and return the position after the bytes;
// those that can refuse a value return a byte count or a negative code.
// Decoders read between p and end and return the position after the operand,
// or none when the operand runs past end or is malformed.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/device/device_types.h"

namespace corvane {

// ---- Block file ----------------------------------------------------------------

// Colour and raster-operation complexity of a band.
struct band_complexity {
    std::int32_t color_flag;   // a colour other than 0 and 0xffffff was drawn
    std::int32_t rop_flag;     // a slow raster operation or a cropped compositor was used
};

// One run of the command file.
struct band_block_record {
    std::int32_t band_min;
    std::int32_t band_max;
    std::int64_t position;     // where the run starts in the command file
    band_complexity complexity;
};
static_assert(sizeof(band_block_record) == 24 && std::is_trivially_copyable_v<band_block_record>);

inline constexpr int band_block_record_size = 24;
// band_min = band_max = -1: the closing record of a page.
inline constexpr std::int32_t band_closing_band = -1;

void clist_copy_band_complexity(band_complexity* to, const band_complexity* from);
// The 24 bytes of a record, and back.
void cmd_put_block_record(const band_block_record& record, std::uint8_t out[band_block_record_size]);
void cmd_get_block_record(const std::uint8_t in[band_block_record_size], band_block_record* record);

// The ICC table that closes a page: int32 entry count, then per entry
// {int64 profile hash, int64 position, int64 size} of a serialised profile
// in the command file.
struct cmd_icc_table_entry {
    std::uint64_t hash;
    std::int64_t position;
    std::int64_t size;
};
inline constexpr int cmd_icc_table_entry_size = 24;
inline std::uint64_t cmd_icc_table_size(std::uint32_t count) {
    return 4 + std::uint64_t{count} * cmd_icc_table_entry_size;
}
std::uint8_t* cmd_put_icc_table(const cmd_icc_table_entry* entries, std::uint32_t count, std::uint8_t* p);
// The entry count, or -15 when the table does not fit between p and end.
int cmd_get_icc_table_count(const std::uint8_t* p, const std::uint8_t* end);
void cmd_get_icc_table_entry(const std::uint8_t* table, std::uint32_t index, cmd_icc_table_entry* entry);

// ---- Command bytes ----------------------------------------------------------------

using clist_opcode = std::uint8_t;

enum : clist_opcode {
    // Misc class.
    band_op_misc_class = 0x00,
    band_op_end_run = 0x00,
    band_op_tile_size = 0x01,
    band_op_tile_phase = 0x02,
    band_op_tile_bits = 0x03,
    band_op_bits = 0x04,
    band_op_tile_color = 0x05,
    band_op_misc = 0x06,
    band_op_lop_on = 0x07,
    band_op_lop_off = 0x08,
    band_op_end_page = 0x0b,
    band_op_delta_color0 = 0x0c,
    band_op_delta_color1 = 0x0d,
    band_op_copy_color = 0x0e,
    band_op_copy_alpha = 0x0f,
    // Classes with an operand in the low four bits.
    band_op_color0 = 0x10,
    band_op_color1 = 0x20,
    band_op_fill_rect = 0x30,
    band_op_fill_rect_short = 0x40,
    band_op_fill_rect_tiny = 0x50,
    band_op_tile_rect = 0x60,
    band_op_tile_rect_short = 0x70,
    band_op_tile_rect_tiny = 0x80,
    band_op_copy_mono = 0x90,
    band_op_copy_color_alpha = 0xa0,
    band_op_tile_index_delta = 0xb0,
    band_op_tile_index = 0xc0,
    // Extended class.
    band_op_fill_adjust = 0xd2,
    band_op_ctm = 0xd3,
    band_op_color_space = 0xd4,
    band_op_misc2 = 0xd5,
    band_op_dash = 0xd6,
    band_op_clip_on = 0xd7,
    band_op_clip_off = 0xd8,
    band_op_clip_begin = 0xd9,
    band_op_clip_end = 0xda,
    band_op_image_rect = 0xdb,
    band_op_image = 0xdc,
    band_op_image_data = 0xdd,
    band_op_image_plane_data = 0xde,
    band_op_extended = 0xdf,
    // Path class.
    band_op_rmoveto = 0xe0,
    band_op_rlineto = 0xe1,
    band_op_hlineto = 0xe2,
    band_op_vlineto = 0xe3,
    band_op_rmoveto_lineto = 0xe4,
    band_op_rmoveto_2lineto = 0xe5,
    band_op_rmoveto_3lineto = 0xe6,
    band_op_rrcurveto = 0xe7,
    band_op_hvcurveto = 0xe8,
    band_op_vhcurveto = 0xe9,
    band_op_curveto_from_start = 0xea,
    band_op_curveto_to_end = 0xeb,
    band_op_vquarter_curveto = 0xec,
    band_op_hquarter_curveto = 0xed,
    band_op_mirror_curveto = 0xee,
    band_op_closepath = 0xef,
    // Drawing class.
    band_op_fill = 0xf0,
    band_op_eofill = 0xf3,
    band_op_stroke = 0xf6,
    band_op_polyfill = 0xf9,
    band_op_fill_trapezoid = 0xfc,
};

// Sub-codes of band_op_extended.
enum : std::uint8_t {
    band_ext_put_params = 0x00,
    band_ext_compositor = 0x01,
    band_ext_halftone_size = 0x02,
    band_ext_halftone_segment = 0x03,
    band_ext_drawing_color = 0x04,
};

// Top two bits of band_op_misc's sub-byte.
enum : std::uint8_t {
    band_misc_lop = 0x00,
    band_misc_data_x = 0x40,
    band_misc_map = 0x80,
    band_misc_halftone = 0xc0,
};
// Map kinds (tt) and maps (iiii) of band_misc_map.
enum : std::uint8_t { band_map_none = 0, band_map_identity = 1, band_map_sampled = 2 };
enum : std::uint8_t {
    band_map_transfer = 0,
    band_map_transfer_red = 1,
    band_map_transfer_green = 2,
    band_map_transfer_blue = 3,
    band_map_transfer_gray = 4,
    band_map_black_generation = 5,
    band_map_undercolor_removal = 6,
};
inline constexpr int band_map_sampled_size = 512;   // 256 values of 16 bits

// Mask bits of band_op_misc2.
inline constexpr std::uint32_t band_misc2_cap_join = 1u << 0;
inline constexpr std::uint32_t band_misc2_curve_join = 1u << 1;
inline constexpr std::uint32_t band_misc2_flatness = 1u << 2;
inline constexpr std::uint32_t band_misc2_line_width = 1u << 3;
inline constexpr std::uint32_t band_misc2_miter_limit = 1u << 4;
inline constexpr std::uint32_t band_misc2_op_bm_tk = 1u << 5;
inline constexpr std::uint32_t band_misc2_segment_notes = 1u << 6;
inline constexpr std::uint32_t band_misc2_opacity_alpha = 1u << 7;
inline constexpr std::uint32_t band_misc2_shape_alpha = 1u << 8;
inline constexpr std::uint32_t band_misc2_alpha = 1u << 9;
inline constexpr std::uint32_t band_misc2_all = (1u << 10) - 1;

// Limits of the format.
inline constexpr int cmd_max_dash = 11;                 // dash elements in one command
inline constexpr int cmd_max_compositor_size = 417;     // bytes of a compositor record
inline constexpr int cmd_max_halftone_segment = 4064;   // bytes of one halftone segment
inline constexpr int cmd_max_bitmap_command = 4096;     // a command carrying a bitmap, operands included
inline constexpr int cmd_max_ctm_size = 25;             // the compact matrix
inline constexpr int cmd_icc_descriptor_size = 16;      // {int64 hash, int32 components, int32 is Lab}
inline constexpr int cmd_max_w_size = 5;
inline constexpr int cmd_max_frac31_size = 5;
inline constexpr int cmd_max_coord_size = 5;
inline constexpr int cmd_max_color_size = 1 + 8;        // op byte and up to 8 colour bytes

// Coordinate operands following each path command, by its low nibble.
extern const std::uint8_t op_num_operands[16];

// Whether a byte is a command.
bool cmd_opcode_is_valid(std::uint8_t op);

// ---- Primitive numbers -------------------------------------------------------------

// 7-bit groups, least significant first (0 is 0x00, 300 is 0xac 0x02).  A
// negative int is written as its 32-bit pattern.
int cmd_size_w(std::uint32_t value);
std::uint8_t* cmd_put_w(std::uint32_t value, std::uint8_t* p);
const std::uint8_t* cmd_get_w(const std::uint8_t* p, const std::uint8_t* end, std::uint32_t* value);

// Fixed values with 31 fraction bits, 7 bits per byte, bit 0 set while more follow.
int cmd_size_frac31(std::int32_t value);
std::uint8_t* cmd_put_frac31(std::int32_t value, std::uint8_t* p);
const std::uint8_t* cmd_get_frac31(const std::uint8_t* p, const std::uint8_t* end, std::int32_t* value);

// Little-endian fields.
std::uint8_t* cmd_put_int16(std::int16_t v, std::uint8_t* p);
std::uint8_t* cmd_put_int32(std::int32_t v, std::uint8_t* p);
std::uint8_t* cmd_put_int64(std::int64_t v, std::uint8_t* p);
std::uint8_t* cmd_put_float(float v, std::uint8_t* p);
std::int16_t cmd_load_int16(const std::uint8_t* p);
std::int32_t cmd_load_int32(const std::uint8_t* p);
std::int64_t cmd_load_int64(const std::uint8_t* p);
float cmd_load_float(const std::uint8_t* p);

// ---- Colours -------------------------------------------------------------------

// Offsets and masks of the delta form, by bytes per colour (0-8).
extern const std::uint64_t cmd_delta_offsets[9];
extern const std::uint64_t cmd_delta_masks[9];

// Bytes per colour of a device depth.
inline int cmd_color_bytes(int depth) { return (depth + 7) >> 3; }

// Writes colour as set_op + z and its bytes, or as delta_op and the delta
// from `remembered` when that is strictly shorter.  Returns the byte count
// (at most cmd_max_color_size).
int cmd_encode_color(std::uint8_t* out, std::uint8_t set_op, std::uint8_t delta_op, kx_color_index color,
                     kx_color_index remembered, int num_bytes);
// The size cmd_encode_color would write.
int cmd_size_color(kx_color_index color, kx_color_index remembered, int num_bytes);
// Reads the operands of a set-colour command whose low nibble is n.
const std::uint8_t* cmd_get_color(const std::uint8_t* p, const std::uint8_t* end, int n, int num_bytes,
                                  kx_color_index* color);
// Reads a colour delta and applies it to *color.
const std::uint8_t* cmd_get_color_delta(const std::uint8_t* p, const std::uint8_t* end, int num_bytes,
                                        kx_color_index* color);

// ---- Rectangles ------------------------------------------------------------------

struct cmd_rect {
    std::int32_t x, y, width, height;
    bool operator==(const cmd_rect&) const = default;
};

// Writes the shortest command of a rectangle family (band_op_fill_rect or
// band_op_tile_rect) that turns `prev` into `r`: tiny, short, relative or
// full.  A rectangle of all zeros is never written in a form that reads as a
// page fill; when only such a form would do, -15.  Returns the byte count
// (at most 1 + 4 x 5).
int cmd_encode_rect(std::uint8_t* out, std::uint8_t family, const cmd_rect& prev, const cmd_rect& r);
// The page fill: a full-form command with all four values 0.
int cmd_encode_fillpage(std::uint8_t* out, std::uint8_t family);
// Reads the operands of a rectangle command `op` (any of the six classes)
// and updates *rect; *fillpage is set when the command fills the page.
const std::uint8_t* cmd_get_rect(const std::uint8_t* p, const std::uint8_t* end, std::uint8_t op,
                                 cmd_rect* rect, bool* fillpage);

// ---- Tiles -----------------------------------------------------------------------

// The tile-index command from `prev` to `index` (below 4096): delta or full.
int cmd_encode_tile_index(std::uint8_t* out, std::uint32_t prev, std::uint32_t index);
// Applies the tile-index command op (with its operand byte when it has one).
const std::uint8_t* cmd_get_tile_index(const std::uint8_t* p, const std::uint8_t* end, std::uint8_t op,
                                       std::uint32_t* index);

struct cmd_tile_size {
    int depth;                 // 0-15, or a multiple of 8 up to 120
    bool has_id;               // only in the pattern band list
    std::uint32_t id;
    std::uint32_t rep_width, rep_height;
    std::uint32_t x_reps, y_reps;   // 1 when absent
    std::uint32_t rep_shift;        // 0 when absent
};
// Operands of band_op_tile_size (the command byte is not included).
int cmd_encode_tile_size(std::uint8_t* out, const cmd_tile_size& t);
const std::uint8_t* cmd_get_tile_size(const std::uint8_t* p, const std::uint8_t* end, bool has_id,
                                      cmd_tile_size* t);

// ---- Bitmaps ---------------------------------------------------------------------

enum : int { cmd_compress_none = 0, cmd_compress_rle = 1, cmd_compress_cfe = 2 };

// Full raster ((w x d + 63) / 64 x 8) and short width ((w x d + 7) / 8).
std::uint32_t cmd_bitmap_raster(std::uint32_t width, int depth);
std::uint32_t cmd_bitmap_short_width(std::uint32_t width, int depth);
// Whether an uncompressed bitmap stores every row at the short width.
bool cmd_bitmap_all_short(std::uint32_t width, int depth, std::uint32_t height, bool replicated);
// Bytes of an uncompressed bitmap as stored.
std::uint64_t cmd_bitmap_stored_size(std::uint32_t width, int depth, std::uint32_t height, bool replicated);
// Copies rows at full raster into the stored layout, and back.
void cmd_pack_bitmap(std::uint8_t* out, const std::uint8_t* rows, std::uint32_t raster, std::uint32_t width,
                     int depth, std::uint32_t height, bool replicated);
void cmd_unpack_bitmap(std::uint8_t* rows, std::uint32_t raster, const std::uint8_t* in, std::uint32_t width,
                       int depth, std::uint32_t height, bool replicated);
// A compressed form is used only when it takes at most half of the
// uncompressed size.
inline bool cmd_compression_pays(std::uint64_t compressed, std::uint64_t uncompressed) {
    return compressed * 2 <= uncompressed;
}

// ---- Misc sub-commands, bitmap and image headers ---------------------------------------

// The operands of band_op_misc: the sub-byte s and what follows it.
struct cmd_misc_op {
    std::uint8_t kind;               // band_misc_lop, _data_x, _map or _halftone
    std::uint32_t lop;               // band_misc_lop
    std::uint32_t data_x;            // band_misc_data_x
    std::uint8_t map_type;           // band_misc_map: band_map_none, _identity, _sampled
    std::uint8_t map_index;          // band_map_transfer ...
    std::uint8_t component;          // device component of maps 1 to 4
    const std::uint8_t* map_data;    // band_map_sampled: 512 bytes
    std::uint32_t num_comp;          // band_misc_halftone
};
// Operands after the band_op_misc byte: the byte count, or -15.
int cmd_encode_misc(std::uint8_t* out, const cmd_misc_op& m);
const std::uint8_t* cmd_get_misc(const std::uint8_t* p, const std::uint8_t* end, cmd_misc_op* m);

// band_op_bits and band_op_tile_bits headers (the bitmap follows).
struct cmd_bits_header {
    int depth;                       // 0-63 (band_op_bits)
    int compression;                 // cmd_compress_* (band_op_bits)
    std::uint32_t width, height;     // band_op_bits
    std::uint32_t slot_index;
    std::uint32_t slot_offset;
};
int cmd_encode_bits(std::uint8_t* out, const cmd_bits_header& h);          // with the command byte
int cmd_encode_tile_bits(std::uint8_t* out, const cmd_bits_header& h);     // with the command byte
const std::uint8_t* cmd_get_bits(const std::uint8_t* p, const std::uint8_t* end, cmd_bits_header* h);
const std::uint8_t* cmd_get_tile_bits(const std::uint8_t* p, const std::uint8_t* end, cmd_bits_header* h);

// band_op_copy_mono and band_op_copy_color_alpha headers (the bitmap follows
// unless the current tile is used).
inline constexpr std::uint8_t cmd_copy_use_tile = 8;   // n bit 3
inline constexpr std::uint8_t cmd_copy_mask_fill = 4;  // n bit 2
struct cmd_copy_header {
    std::uint8_t op;                 // band_op_copy_mono or band_op_copy_color_alpha
    int compression;                 // n & 3 when the bits follow
    bool use_tile;
    bool mask_fill;
    bool alpha;                      // class 0xa0 in alpha mode: a depth byte first
    int alpha_depth;
    std::int32_t x, y;
    std::uint32_t width, height;     // when the bits follow
};
int cmd_encode_copy(std::uint8_t* out, const cmd_copy_header& h);   // with the command byte
// Reads the operands of command op; `alpha_mode` says whether class 0xa0
// carries alpha values.
const std::uint8_t* cmd_get_copy(const std::uint8_t* p, const std::uint8_t* end, std::uint8_t op, bool alpha_mode,
                                 cmd_copy_header* h);

// band_op_image_rect's source rectangle after the image record.
struct cmd_image_rect {
    std::uint32_t x0, y0;
    std::uint32_t width_minus_x1, height_minus_y1;
};
std::uint8_t* cmd_put_image_rect(const cmd_image_rect& r, std::uint8_t* p);
const std::uint8_t* cmd_get_image_rect(const std::uint8_t* p, const std::uint8_t* end, cmd_image_rect* r);

// band_op_image_data header: height, and the raster when height is not 0.
int cmd_encode_image_data(std::uint8_t* out, std::uint32_t height, std::uint32_t raster);
const std::uint8_t* cmd_get_image_data(const std::uint8_t* p, const std::uint8_t* end, std::uint32_t* height,
                                       std::uint32_t* raster);
// band_op_image_plane_data header (read only: the writer does not produce
// it).  A plane whose flag bit is clear repeats the previous plane's raster
// and the current data_x; bit 0 must be set.
inline constexpr int cmd_max_image_planes = 64;
struct cmd_image_planes {
    std::uint32_t height;
    int num_planes;
    std::uint32_t raster[cmd_max_image_planes];
    std::uint32_t data_x[cmd_max_image_planes];
};
const std::uint8_t* cmd_get_image_plane_data(const std::uint8_t* p, const std::uint8_t* end, int num_planes,
                                             cmd_image_planes* planes);

// ---- Path coordinates ---------------------------------------------------------------

// The bytes of the shortest single form of v (2, 3, 4 or 5).
int cmd_size_coord(std::int32_t v);
std::uint8_t* cmd_put_coord(std::int32_t v, std::uint8_t* p);
// Both values in the 5-byte pair form; only when both fit 19 bits.
bool cmd_coord_pair_fits(std::int32_t a, std::int32_t b);
std::uint8_t* cmd_put_coord_pair(std::int32_t a, std::uint8_t* p, std::int32_t b);
// Writes `count` operands, pairing neighbours where the pair form is shorter.
std::uint8_t* cmd_put_coords(const std::int32_t* values, int count, std::uint8_t* p);
int cmd_size_coords(const std::int32_t* values, int count);
// Reads `count` operands; a pair form with one operand left is malformed.
const std::uint8_t* cmd_get_coords(const std::uint8_t* p, const std::uint8_t* end, int count,
                                   std::int32_t* values);

// ---- Extended commands -----------------------------------------------------------

struct cmd_misc2_fields {
    std::uint8_t cap_join;        // cap x 8 + join
    std::uint8_t curve_join;      // (curve join + 1) x 4 + accurate curves x 2 + stroke adjust
    float flatness;
    float line_width;
    float miter_limit;
    std::uint8_t op_bm_tk;        // blend mode x 8 + text knockout x 4 + overprint mode x 2 + overprint
    std::uint8_t segment_notes;   // low 6 bits
    float opacity_alpha;
    float shape_alpha;
    std::int16_t alpha;
};
// Operands of band_op_misc2 for the fields of `mask` (10 bits).
int cmd_size_misc2(std::uint32_t mask);
std::uint8_t* cmd_put_misc2(std::uint32_t mask, const cmd_misc2_fields& f, std::uint8_t* p);
const std::uint8_t* cmd_get_misc2(const std::uint8_t* p, const std::uint8_t* end, std::uint32_t* mask,
                                  cmd_misc2_fields* f);

struct cmd_dash {
    bool adapt;
    bool dot_length_absolute;
    // A dot with no direction of its own (a subpath of zero length) runs
    // along device y: the dot orientation turns x into y.
    bool dot_along_y;
    int count;                    // 0 .. cmd_max_dash
    float dot_length;
    float offset;
    float pattern[cmd_max_dash];
};
// Operands of band_op_dash (a flag byte: adapt 0x80, dot length absolute
// 0x40, dot along y 0x20, the element count below); -15 for more than 11
// elements.
int cmd_encode_dash(std::uint8_t* out, const cmd_dash& d);
const std::uint8_t* cmd_get_dash(const std::uint8_t* p, const std::uint8_t* end, cmd_dash* d);

// Base spaces of the colour-space record.
enum : std::uint8_t {
    cmd_cspace_gray = 0,
    cmd_cspace_rgb = 1,
    cmd_cspace_cmyk = 2,
    cmd_cspace_icc = 12,
};
struct cmd_color_space_record {
    std::uint8_t base;            // cmd_cspace_*
    bool indexed;
    bool use_proc;                // the Indexed lookup is floats
    std::uint64_t icc_hash;       // ICC-based bases only
    std::int32_t icc_components;
    std::int32_t icc_is_lab;
    std::uint32_t hival;          // Indexed only
    int base_components;          // per Indexed entry
    const std::uint8_t* lookup;   // (hival + 1) x base_components bytes, or as many floats
};
std::uint32_t cmd_size_color_space(const cmd_color_space_record& r);
// Operands of band_op_color_space; -15 for an unknown base.
int cmd_encode_color_space(std::uint8_t* out, const cmd_color_space_record& r);
// Reads the record; the lookup points into the command bytes.
const std::uint8_t* cmd_get_color_space(const std::uint8_t* p, const std::uint8_t* end,
                                        cmd_color_space_record* r);

// Operands of band_op_fill_adjust: two fixed values.
std::uint8_t* cmd_put_fill_adjust(std::int32_t x, std::int32_t y, std::uint8_t* p);
const std::uint8_t* cmd_get_fill_adjust(const std::uint8_t* p, const std::uint8_t* end, std::int32_t* x,
                                        std::int32_t* y);

// band_op_extended band_ext_put_params with its int32 length (6 bytes).
std::uint8_t* cmd_put_params_header(std::int32_t length, std::uint8_t* p);
// band_op_extended band_ext_compositor, identifier and record: the byte
// count, or -15 for a record longer than 417 bytes.
int cmd_encode_compositor(std::uint8_t* out, std::uint8_t id, const std::uint8_t* record, int size);
// A compositor record's size as a reader checks it: 0 or -15.
int cmd_check_compositor_size(int size);
// Halftone size and segment headers (the segment's bytes follow); a segment
// over 4064 bytes is -15.
int cmd_encode_halftone_size(std::uint8_t* out, std::uint32_t total);
int cmd_encode_halftone_segment_header(std::uint8_t* out, std::uint32_t size);
const std::uint8_t* cmd_get_halftone_segment(const std::uint8_t* p, const std::uint8_t* end,
                                             std::uint32_t* size);
// band_ext_drawing_color header: type index (0-127), optional offset, size.
int cmd_encode_drawing_color_header(std::uint8_t* out, int type_index, std::uint32_t offset,
                                    std::uint32_t size);
const std::uint8_t* cmd_get_drawing_color_header(const std::uint8_t* p, const std::uint8_t* end,
                                                 int* type_index, std::uint32_t* offset, std::uint32_t* size);

// ---- Drawing ---------------------------------------------------------------------

inline constexpr std::uint32_t cmd_trap_swap_axes = 1;
inline constexpr std::uint32_t cmd_trap_linear_color = 2;
inline constexpr std::uint32_t cmd_trap_triangle = 4;
struct cmd_trapezoid {
    std::int32_t left_start_x, left_start_y, left_end_x, left_end_y;
    std::int32_t right_start_x, right_start_y, right_end_x, right_end_y;
    std::uint32_t options;
    std::int32_t ybot, ytop;                  // without the triangle bit
    std::int32_t clip_px, clip_py, clip_qx, clip_qy;   // with linear colour
    std::uint32_t color_mask;                 // bit k: colour k present
    int num_components;                       // frac31 values per colour
    std::int32_t colors[4][KX_DEVICE_COLOR_MAX_COMPONENTS];
};
int cmd_size_trapezoid(const cmd_trapezoid& t);
std::uint8_t* cmd_put_trapezoid(const cmd_trapezoid& t, std::uint8_t* p);
// num_components must be set by the caller (the device's component count).
const std::uint8_t* cmd_get_trapezoid(const std::uint8_t* p, const std::uint8_t* end, cmd_trapezoid* t);

}  // namespace corvane
