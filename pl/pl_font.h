// The font object of the page-description languages.
//
// `pl_font_t` is a font as PCL5 and PCL XL see it: the attributes font
// selection needs, the font's raw bytes (a downloaded header, or for a
// resident TrueType font 6 reserved bytes followed by the whole file), the
// downloaded characters in a hash table, and the library font (`kq_font`)
// the text machinery renders through.  The library font points back here
// through its client data; its procedures (encode, build, glyph name,
// decode and for TrueType the data access procedures) are the ones declared
// below.
//
// Three kinds are served: bitmap fonts (character bitmaps drawn as image
// masks, FontType 3), Intellifont fonts (contour characters drawn as
// polygons, FontType 51) and TrueType fonts (downloaded or resident, drawn
// from outlines through the Type 42 machinery, FontType 42).
//
// Downloaded character data are outside input: every read of them is bounded
// by the size stored with the data, never by numbers inside the data.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/font/font.h"
#include "base/memory/memory.h"
#include "base/truetype/type42.h"

namespace corvane {

struct kq_state;
struct stream;
struct pl_dict_t;
struct pl_font_t;

// ---- Attributes -----------------------------------------------------------------------

// The two forms of the pitch, always set together.
struct pl_font_pitch_t {
    double cp;              // width of one character: centipoints (bitmap fonts), or
                            // thousandths of an em (scalable fonts)
    double per_inch_x100;   // 720000 / cp
};

// The font attributes PCL font selection compares.
struct pl_font_params_t {
    std::uint32_t symbol_set;       // number x 32 + (letter - 64)
    bool proportional_spacing;
    pl_font_pitch_t pitch;
    std::uint32_t height_4ths;      // quarter points; 0 for scalable fonts
    std::uint32_t style;
    int stroke_weight;
    std::uint32_t typeface_family;
    int pjl_font_number;
};
static_assert(std::is_trivially_copyable_v<pl_font_params_t>);

// Sets both forms of the pitch from one of them (a zero pitch gives zeros).
void pl_fp_set_pitch_cp(pl_font_params_t* params, double cp);
void pl_fp_set_pitch_per_inch_x100(pl_font_params_t* params, double per_inch_x100);

// ---- Glyph tables ---------------------------------------------------------------------

// One downloaded character.  Never used: data none and key 0; deleted: data
// none and key 1; live otherwise.  `data_size` is the number of bytes held.
struct pl_font_glyph_t {
    kq_glyph key;                 // character code, or glyph index for TrueType fonts
    std::uint8_t* data;           // owned by the font (unless its data are permanent)
    std::uint32_t data_size;
};
static_assert(std::is_trivially_copyable_v<pl_font_glyph_t>);
extern const kq_struct_type_t st_pl_font_glyph_element;     // "pl_font_glyph_t[]"
extern const kq_struct_type_t st_pl_font_glyph_element_f;   // "pl_font_glyph_t[]"

// Open-addressed table of characters (`size` slots for `limit` live ones).
struct pl_glyph_table_t {
    pl_font_glyph_t* table;
    std::uint32_t used;      // live entries
    std::uint32_t limit;     // live entries allowed before the table grows
    std::uint32_t size;      // slots
    std::uint32_t skip;      // probe step, coprime with size
    std::uint32_t never_used;   // slots never used (the table is rebuilt before none is left)
};

// One character code of a downloaded TrueType font and its glyph index.
// Never used: chr all ones and glyph 0; deleted: chr all ones and glyph 1.
struct pl_tt_char_glyph_t {
    kq_char chr;
    std::uint32_t glyph;
};
static_assert(std::is_trivially_copyable_v<pl_tt_char_glyph_t>);

struct pl_tt_char_glyph_table_t {
    pl_tt_char_glyph_t* table;
    std::uint32_t used;
    std::uint32_t limit;
    std::uint32_t size;
    std::uint32_t skip;
    std::uint32_t never_used;
};

// ---- The font -------------------------------------------------------------------------

enum : int {
    plfst_Intellifont = 0,
    plfst_TrueType = 1,
    plfst_bitmap = 254,
};

// Width of a character in character units (ems for scalable fonts, dots for
// bitmap fonts): 0, 1 when the character is absent, or an error.
using pl_font_char_width_proc_t = int (*)(const pl_font_t* plfont, kq_state* pgs, kq_char char_code,
                                          kq_point* pwidth);
// Metrics {side bearing x, y, width x, y}: 0, 1 when absent, or an error.
using pl_font_char_metrics_proc_t = int (*)(const pl_font_t* plfont, kq_state* pgs, kq_char char_code,
                                            float metrics[4]);

struct pl_font_resolution_t {
    std::uint32_t x, y;
};

// Positions inside `header` of the optional segments, -1 when absent.
struct pl_font_segment_offsets_t {
    std::int64_t GC;   // galley characters
    std::int64_t GT;   // global TrueType data (a resident font has 0)
    std::int64_t VT;   // vertical substitutes
};

struct pl_font_t {
    kq_font* pfont;                       // the library font, none until filled in
    int storage;                          // as the interpreters use it
    bool data_are_permanent;              // header and characters are not owned
    char* font_file;                      // a resident font's file, or none
    bool font_file_loaded;                // the file's data are in `header`
    std::uint8_t* header;
    std::uint32_t header_size;
    bool header_in_image;                 // header is a TrueType file lying in the read-only file
                                          // system's image, from its first byte: shared, never freed
    int scaling_technology;               // plfst_*
    bool is_xl_format;                    // a PCL XL TrueType font
    int font_type;                        // the PCL font type
    bool allow_vertical_substitutes;
    pl_font_char_width_proc_t char_width;
    pl_font_char_metrics_proc_t char_metrics;
    bool large_sizes;                     // segment sizes are 32-bit
    pl_font_resolution_t resolution;      // dots per inch of bitmap characters
    float bold_fraction;                  // algorithmic emboldening, 0 for none
    int orientation;                      // quarter turns of bitmap characters
    pl_font_params_t params;
    std::uint8_t character_complement[8];
    pl_font_segment_offsets_t offsets;
    pl_glyph_table_t glyphs;
    pl_tt_char_glyph_table_t char_glyphs; // downloaded TrueType fonts only
    float pts_per_inch;
    kq_memory_t* memory;                  // where the tables and owned data live
};
static_assert(std::is_trivially_copyable_v<pl_font_t>);
extern const kq_struct_type_t st_pl_font;   // "pl_font_t"

// The nine codes the segment scanner reports, given by the caller.  A 0
// entry stands for `illegal_font_data`, except that a 0 for
// `illegal_font_segment` lets segments with other ids pass.
struct pl_font_offset_errors_t {
    int illegal_font_data;
    int illegal_font_segment;
    int illegal_font_header_fields;
    int illegal_null_segment_size;
    int missing_required_segment;
    int illegal_GT_segment;
    int illegal_GC_segment;
    int illegal_VT_segment;
    int illegal_BR_segment;
};
// PCL5: every error -10, unknown segments pass.  PCL XL: -966 ... -958.
extern const pl_font_offset_errors_t pl_font_offset_errors_pcl;
extern const pl_font_offset_errors_t pl_font_offset_errors_pxl;

// A new font: no library font, header or tables, proportional spacing,
// character complement all ones, segment offsets -1, 72 points per inch;
// none when memory is short.  The creator sets storage, permanence,
// technology, font type and sizes.
pl_font_t* pl_alloc_font(kq_memory_t* memory, const char* client_name);

// Binds the library font `pfont` to `plfont` and gives it the procedures
// common to every kind, a fresh unique id, and `font_name` (spaces become
// "-") as its font name and key name.  0.
int pl_fill_in_font(kq_font* pfont, pl_font_t* plfont, kq_font_dir* dir, kq_memory_t* memory,
                    const char* font_name);
// Kind-specific filling of a library font already bound by pl_fill_in_font.
void pl_fill_in_bitmap_font(kq_font_base* pfont, std::uint64_t unique_id);
void pl_fill_in_intelli_font(kq_font_base* pfont, std::uint64_t unique_id);
// `data` is the font's bytes for a resident font, none for a downloaded one
// (its data then come from the "GT" segment and the glyph table).  0 or the
// Type 42 initialisation's error.
int pl_fill_in_tt_font(kq_font_type42* pfont, void* data, std::uint64_t unique_id);

// Frees the font: its characters and header unless permanent, its tables, its
// library font (purged from the character caches first), its file name and
// itself.  The value-free procedure of the interpreters' font dictionaries.
void pl_free_font(kq_memory_t* memory, void* plfont, const char* client_name);

// An independent copy owning its own data and library font (not defined in
// a directory: the caller does that); none on failure.
pl_font_t* pl_clone_font(const pl_font_t* src, kq_memory_t* memory, const char* client_name);

// Checks and indexes the segments of a font header running from
// segments_start to segments_end inside plfont->header (header_size bytes).
// 0 or a code of `errors`.
int pl_font_scan_segments(kq_memory_t* memory, pl_font_t* plfont, int technology_offset,
                          std::int64_t segments_start, std::int64_t segments_end, bool large_sizes,
                          const pl_font_offset_errors_t* errors);

// The first font of `dict` or its parents with that PJL font number, or none.
pl_font_t* pl_lookup_font_by_pjl_number(pl_dict_t* dict, int pjl_font_number);

// Do nothing and succeed.
int pl_prepend_xl_dummy_header(kq_memory_t* memory, std::uint8_t** pheader, std::uint32_t* psize);
int pl_swap_header(std::uint8_t* header, std::uint32_t font_type);

// ---- Resident TrueType fonts ----------------------------------------------------------

// Reads a whole TrueType file from `in` into a new buffer of its length + 6
// bytes, the file from the 7th byte on; the stream is closed in every case.
// 0, or -25 when memory is short or the size does not fit 32 bits.
int pl_alloc_tt_fontfile_buffer(stream* in, kq_memory_t* memory, std::uint8_t** pbuffer,
                                std::uint32_t* psize);
void pl_free_tt_fontfile_buffer(kq_memory_t* memory, std::uint8_t* buffer);

// Loads a resident TrueType font from `in` (closed here), defines it in
// `dir`: 0 with *pplfont, or an error with nothing allocated.
int pl_load_tt_font(stream* in, kq_font_dir* dir, kq_memory_t* memory, std::uint64_t unique_id,
                    pl_font_t** pplfont, const char* font_name);
// The same from `data` as pl_alloc_tt_fontfile_buffer made it: the font's
// header points into `data`, which stays the caller's (it is not freed on
// failure either) and must outlive the header (fonts of one file share it
// until each drops its data).
int pl_load_tt_font_from_buffer(std::uint8_t* data, std::uint32_t size, kq_font_dir* dir, kq_memory_t* memory,
                                std::uint64_t unique_id, pl_font_t** pplfont, const char* font_name);

// The bytes of the TrueType file open on `in` (closed here) for fonts to be
// built on: in place when the file lies uncompressed in the read-only file
// system's image (*in_image true: the file from its first byte, nothing to
// free), else read as pl_alloc_tt_fontfile_buffer reads them.  0 or its error.
int pl_tt_fontfile_bytes(stream* in, kq_memory_t* memory, std::uint8_t** pdata, std::uint32_t* psize,
                         bool* in_image);
// pl_load_tt_font_from_buffer on bytes of either kind.
int pl_load_tt_font_from_bytes(std::uint8_t* data, std::uint32_t size, bool in_image, kq_font_dir* dir,
                               kq_memory_t* memory, std::uint64_t unique_id, pl_font_t** pplfont,
                               const char* font_name);

// Drops a resident font's data, remembering the file to reload them from.
// 0, or -1 when the name cannot be kept.
int pl_store_resident_font_data_in_file(const char* path, kq_memory_t* memory, pl_font_t* plfont);
// Reloads them when dropped: 0 (also when nothing was to be done), -1 when
// the file cannot be opened or read, -25 when memory is short.
int pl_load_resident_font_data_from_file(kq_memory_t* memory, pl_font_t* plfont);

// ---- Glyph names ----------------------------------------------------------------------

// The 258 standard Macintosh glyph names, ".notdef" first, then none.
extern const char* const pl_mac_names[259];

// The glyph's name: for a TrueType font from its "post" table (version 2.0),
// for other fonts the character code minus 29 indexes pl_mac_names.  0, or
// -1 with a message.  The name points into static or font data.
int pl_glyph_name(kq_font* pfont, kq_glyph glyph, kq_const_string_name* pstr);

// The character code of a glyph in the font asked: from the character-glyph
// table or the cmap of a TrueType font, the glyph itself for other kinds;
// kq_no_char when none maps to it.
kq_char pl_decode_glyph(kq_font* pfont, kq_glyph glyph, int ch);

// ---- Tables of downloaded characters --------------------------------------------------

// Create the tables for `n` characters (all entries never used).  0 or -25.
int pl_font_alloc_glyph_table(pl_font_t* plfont, std::uint32_t n, kq_memory_t* memory,
                              const char* client_name);
int pl_tt_alloc_char_glyphs(pl_font_t* plfont, std::uint32_t n, kq_memory_t* memory,
                            const char* client_name);

// The entry for a key: the live one, else the free slot where it would go
// (data none).  None only when the font has no table.
pl_font_glyph_t* pl_font_lookup_glyph(const pl_font_t* plfont, kq_glyph key);
pl_tt_char_glyph_t* pl_tt_lookup_char(const pl_font_t* plfont, kq_char chr);

// Stores a downloaded character of `size` bytes (allocated from the font's
// memory with kq_alloc_bytes); the font owns it from now on, also on error.
// Replaces and purges an earlier character with the key.  0, -25, or -10
// when a TrueType character's data are too short to hold its glyph index.
int pl_font_add_glyph(pl_font_t* plfont, kq_glyph key, std::uint8_t* data, std::uint32_t size);
// 1 when a character was removed, 0 when it was not there.
int pl_font_remove_glyph(pl_font_t* plfont, kq_glyph key);
// Clears USE_MY_METRICS in every component of a composite downloaded
// TrueType glyph: 0, or -1 when the font has no character-glyph table.
int pl_font_disable_composite_metrics(pl_font_t* plfont, kq_glyph key);

// ---- Widths, metrics and the kinds' procedures ----------------------------------------

int pl_font_char_width(const pl_font_t* plfont, kq_state* pgs, kq_char char_code, kq_point* pwidth);
int pl_font_char_metrics(const pl_font_t* plfont, kq_state* pgs, kq_char char_code, float metrics[4]);

// Install the library font procedures of a kind and the pl_font_t's width
// and metrics procedures (the font must be bound by pl_fill_in_font).
void pl_bitmap_init_procs(kq_font_base* pfont);
void pl_intelli_init_procs(kq_font_base* pfont);
void pl_tt_init_procs(kq_font_type42* pfont);
// Installs the TrueType data procedures and the bounding box from "head".
void pl_tt_finish_init(kq_font_type42* pfont, bool downloaded);

// Bitmap fonts.
kq_glyph pl_bitmap_encode_char(kq_font* pfont, kq_char chr, kq_glyph_space_t space);
int pl_bitmap_build_char(kq_text_enum_t* penum, kq_state* pgs, kq_font* pfont, kq_char chr,
                         kq_glyph glyph);
int pl_bitmap_char_width(const pl_font_t* plfont, kq_state* pgs, kq_char char_code, kq_point* pwidth);
int pl_bitmap_char_metrics(const pl_font_t* plfont, kq_state* pgs, kq_char char_code, float metrics[4]);

// Intellifont fonts (8782 design units per em).
kq_glyph pl_intelli_encode_char(kq_font* pfont, kq_char chr, kq_glyph_space_t space);
int pl_intelli_build_char(kq_text_enum_t* penum, kq_state* pgs, kq_font* pfont, kq_char chr,
                          kq_glyph glyph);
int pl_intelli_char_width(const pl_font_t* plfont, kq_state* pgs, kq_char char_code, kq_point* pwidth);
int pl_intelli_char_metrics(const pl_font_t* plfont, kq_state* pgs, kq_char char_code, float metrics[4]);
// Appends the outline of a character (compound characters component by
// component) to the current path: 0 (also when absent), -1 for a contour
// character without contours, or an error.
int pl_intelli_show_char(kq_state* pgs, const pl_font_t* plfont, kq_glyph glyph);

// TrueType fonts.
kq_glyph pl_tt_encode_char(kq_font* pfont, kq_char chr, kq_glyph_space_t space);
int pl_tt_build_char(kq_text_enum_t* penum, kq_state* pgs, kq_font* pfont, kq_char chr,
                     kq_glyph glyph);
int pl_tt_char_width(const pl_font_t* plfont, kq_state* pgs, kq_char char_code, kq_point* pwidth);
int pl_tt_char_metrics(const pl_font_t* plfont, kq_state* pgs, kq_char char_code, float metrics[4]);
int pl_tt_string_proc(kq_font_type42* pfont, std::uint64_t offset, std::uint32_t length,
                      const std::uint8_t** pdata);
std::uint32_t pl_tt_get_glyph_index(kq_font_type42* pfont, kq_glyph glyph);
int pl_tt_get_outline(kq_font_type42* pfont, std::uint32_t glyph_index, kq_glyph_data_t* pgd);
int pl_tt_get_metrics(kq_font_type42* pfont, std::uint32_t glyph_index, int wmode, float sbw[8]);
// The offset of a TrueType table (0 when absent), its length in *plength.
std::uint64_t tt_find_table(kq_font_type42* pfont, const char* tag, std::uint32_t* plength);
// Looks `code` up in one cmap subtable of `length` bytes (formats 0, 4, 6):
// 0 with the glyph, -21 when absent, -10 for another format or bad data.
int pl_cmap_lookup(std::uint32_t code, const std::uint8_t* subtable, std::uint32_t length,
                   std::uint32_t* pglyph);
// The vertical substitute of a glyph from the "VT" segment, kq_no_glyph
// (2147483647) when none.
kq_glyph pl_font_vertical_glyph(kq_glyph glyph, const pl_font_t* plfont);

// The library font's client.
inline pl_font_t* pl_font_of(const kq_font* pfont) {
    return static_cast<pl_font_t*>(pfont->client_data);
}

}  // namespace corvane
