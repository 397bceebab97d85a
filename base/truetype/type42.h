// Type 42 fonts: font records whose glyphs come from TrueType ("sfnt") data
// held by a client and read through its string procedure.
//
// Init scans the table directory (collections included), takes the tables
// it needs, builds the glyph-length table from 'loca' (repairing tables
// whose entries are out of order or run past 'glyf'), and installs the data
// procedures (glyph index, raw glyph data, metrics) and the font procedures.
// Font data is outside input: every read goes through the string procedure
// with its range, and every offset inside a table copy or glyph is checked
// against the bytes held.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/core/errors.h"
#include "base/font/font.h"

namespace corvane {

struct kq_font_type42;
struct kq_show_enum;
struct kq_imager_state;
struct kq_state;

// (font, offset, length, &data) -> 0 all there, n > 0 only the first n
// bytes there, or an error.
using kq_type42_string_proc = int (*)(kq_font_type42* pfont, std::uint64_t offset, std::uint32_t length,
                                      const std::uint8_t** pdata);

struct kq_type42_mtx {
    std::uint32_t numMetrics;
    std::uint64_t offset;
    std::uint32_t length;
};

struct kq_font_type42 : kq_font_base {
    kq_type42_string_proc string_proc;
    void* proc_data;
    std::uint32_t (*get_glyph_index)(kq_font_type42* pfont, kq_glyph glyph);
    int (*get_outline)(kq_font_type42* pfont, std::uint32_t glyph_index, kq_glyph_data_t* pgd);
    int (*get_metrics)(kq_font_type42* pfont, std::uint32_t glyph_index, int mode, float sbw[8]);
    std::uint32_t (*substitute_glyph_index_vertical)(kq_font_type42* pfont, std::uint32_t glyph_index,
                                                     int vertical, kq_glyph glyph);
    std::uint64_t cmap;
    std::uint64_t glyf;
    std::uint32_t unitsPerEm;
    std::uint32_t indexToLocFormat;
    kq_type42_mtx metrics[2];
    std::uint64_t loca;
    std::uint64_t name_offset;
    std::uint64_t os2_offset;
    std::uint32_t trueNumGlyphs;
    std::uint32_t numGlyphs;
    std::uint32_t* len_glyphs;
    void* gdcache;
    int warned_patented;
    int warned_bad_instruction;
    int warned_broken_glyph;   // set on the base font once a glyph with broken data was skipped
    std::uint8_t* gsub;
    std::uint64_t gsub_size;
};
static_assert(std::is_trivially_copyable_v<kq_font_type42>);
extern const kq_struct_type_t st_kq_font_type42;   // "kq_font_type42"

inline constexpr kq_glyph kq_min_glyph_index = 0xc0000000u;

int kq_type42_font_init(kq_font_type42* pfont, int subfont_index);
int kq_type42_read_data(kq_font_type42* pfont, std::uint64_t offset, std::uint32_t length, std::uint8_t* buf);
int kq_type42_get_metrics(kq_font_type42* pfont, std::uint32_t glyph_index, float sbw[8]);
// The outline procedure Init installs: glyph `glyph_index`'s bytes in 'glyf'
// at its 'loca' entry, with the length from the glyph-length table (empty
// for glyphs 'loca' does not describe).  Callers that find it installed may
// read those bytes themselves.
int kq_type42_default_get_outline(kq_font_type42* pfont, std::uint32_t glyph_index, kq_glyph_data_t* pgd);
int kq_type42_default_get_metrics(kq_font_type42* pfont, std::uint32_t glyph_index, int mode, float sbw[8]);
// What kq_type42_default_get_metrics gives for a glyph whose bytes (as the
// font's outline procedure gives them) the caller already holds: the same
// answer without reading the glyph again.
int kq_type42_metrics_of_glyph(kq_font_type42* pfont, std::uint32_t glyph_index, int mode,
                               const std::uint8_t* glyph, std::uint32_t glyph_size, float sbw[8]);
std::uint32_t kq_type42_substitute_glyph_index_vertical(kq_font_type42* pfont, std::uint32_t glyph_index,
                                                        int vertical, kq_glyph glyph);
int kq_type42_enumerate_glyph(kq_font* font, int* pindex, kq_glyph_space_t glyph_space, kq_glyph* pglyph);
int kq_type42_glyph_info(kq_font* font, kq_glyph glyph, const kq_matrix* pmat, int members,
                         kq_glyph_info_t* info);
int kq_type42_glyph_info_by_gid(kq_font* font, kq_glyph glyph, const kq_matrix* pmat, int members,
                                kq_glyph_info_t* info, std::uint32_t glyph_index);
int kq_type42_glyph_outline(kq_font* font, int WMode, kq_glyph glyph, const kq_matrix* pmat, path* ppath,
                            double sbw[4]);
int kq_type42_font_info(kq_font* font, const kq_point* pscale, int members, kq_font_info_t* info);
int kq_truetype_font_info(kq_font* font, const kq_point* pscale, int members, kq_font_info_t* info);
int kq_type42_append(std::uint32_t glyph_index, kq_state* pgs, path* ppath, kq_show_enum* penum,
                     kq_font* font, bool charpath_mode);
// The same, but a failure leaves the show's cached-character slot to the
// caller: a glyph builder that skips a broken glyph keeps the slot, so that
// the glyph is cached as drawing nothing, with its width.
int kq_type42_append_outline(std::uint32_t glyph_index, kq_state* pgs, path* ppath, kq_show_enum* penum,
                             kq_font* font, bool charpath_mode);
// True for the results of outlining that mean the glyph's own data is
// broken (a component cycle, too many component loads, a glyph program
// that failed inside a composite): the glyph can be skipped and the text
// go on.
inline bool kq_type42_glyph_is_broken(int code) { return code == kq_error_invalidfont; }
// Prints, once per base font, that a glyph with broken data is skipped.
void kq_type42_warn_broken_glyph(kq_font_type42* pfont, std::uint32_t glyph_index);
// One component record at *pcursor (bounded by end): 0, or -10 when it runs
// past the glyph's bytes.
int kq_type42_parse_component(const std::uint8_t** pcursor, const std::uint8_t* end, std::uint32_t* pflags,
                              kq_matrix* pmat, int anchors[2], const kq_font_type42* pfont,
                              const kq_matrix* base_matrix, std::uint32_t* pglyph_index);
double kq_char_flatness(const kq_imager_state* pis, double default_scale);

// The bridge to the TrueType interpreter (base/truetype/ttf_bridge.cpp):
// appends the outline of a glyph, in device space, to a path.  The reader
// must be bound to the font for the call; -21 when the pair has no
// interpreter objects.
int kx_ttf_outline(ttfFont* ttf, kx_ttfReader* r, kq_font_type42* pfont, int glyph_index,
                   const kq_matrix* m, const kq_int_point* log2_scale, path* ppath, bool design_grid);

}  // namespace corvane
