// Copied fonts: self-contained copies of Type 1/Type 2, TrueType (Type 42),
// CIDFontType 0 and CIDFontType 2 fonts into which glyphs are added one at
// a time.  A copy owns every byte it holds (glyph data, subroutines, names,
// the stripped TrueType file, metrics), so it outlives its source and can be
// written out later by the font-program writers.
//
// A copy is an ordinary font record of its source's structure type whose
// client data is a `kq_copied_font_data_t`; its procedures read the copied
// data, so writers and glyph queries work on it as on the source.  The copy
// is freed with kq_free_object(memory, copy, ...): a notification registered
// on the copy releases everything it owns (subfont copies included).
//
// Glyph slots: Type 1/2 copies hash names into a prime-sized table, Type 42
// copies use the glyph index (names found by linear search), CIDFontType 0
// copies the CID and CIDFontType 2 copies the glyph index (CIDs go through
// the copy's CIDMap).
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/font/font.h"
#include "base/geom/matrix.h"
#include "base/memory/memory.h"

namespace corvane {

struct kq_copied_font_data_t;

// The marker of extension glyph names ("a~KQ~1" is a variant of "a").
inline constexpr char kx_extendeg_glyph_name_separator[] = "~KQ~";

// Options of kq_copy_glyph_options.
enum : int {
    COPY_GLYPH_NO_OLD = 1,     // an already present glyph is an error (-7)
    COPY_GLYPH_NO_NEW = 2,     // no new glyph may be added (-21)
    COPY_GLYPH_BY_INDEX = 4,   // the glyph value is a glyph index (0xc0000000 + index)
};

// One glyph slot.  Bits of `used`: data present, horizontal metrics
// present, vertical metrics present (the last two for TrueType copies),
// and whether the source answered vertical requests along the x axis (a
// font without vertical metrics that gives its horizontal ones): the copy
// then answers them so too.
enum : std::uint8_t {
    COPIED_GLYPH_USED = 1,
    COPIED_GLYPH_HMETRICS = 2,
    COPIED_GLYPH_VMETRICS = 4,
    COPIED_GLYPH_VMETRICS_ACROSS = 8,
};
struct kq_copied_glyph_t {
    const std::uint8_t* data;   // owned
    std::uint32_t size;
    std::uint8_t used;
    std::int32_t order_index;   // -1 until the copy is ordered
};

// A glyph name: either one of the compiled-in names (not owned) or a copy.
struct kq_copied_glyph_name_t {
    kq_glyph glyph;
    kq_const_string str;
};

struct kq_copied_glyph_extra_name_t {
    kq_copied_glyph_name_t name;
    std::uint32_t gid;   // slot the name belongs to
    kq_copied_glyph_extra_name_t* next;
};

// Subroutines: count entries, subroutine i is data[starts[i] .. starts[i + 1]).
struct kq_copied_subrs_t {
    std::uint8_t* data;
    std::uint32_t* starts;   // count + 1 entries, or none when count is 0
    std::uint32_t count;
};

// The operations of one kind of copy.
struct kq_copied_font_procs_t {
    int (*copy_font)(kq_font* font, kq_font* copied);
    int (*copy_glyph)(kq_font* font, kq_glyph glyph, kq_font* copied, int options);
    int (*add_encoding)(kq_font* copied, kq_char chr, kq_glyph glyph);
    int (*named_glyph_slot)(kq_copied_font_data_t* cfdata, kq_glyph glyph, kq_copied_glyph_t** pslot);
    kq_glyph (*encode_char)(kq_font* copied, kq_char chr, kq_glyph_space_t glyph_space);
    int (*glyph_info)(kq_font* font, kq_glyph glyph, const kq_matrix* pmat, int members,
                      kq_glyph_info_t* info);
    int (*glyph_outline)(kq_font* font, int WMode, kq_glyph glyph, const kq_matrix* pmat, path* ppath,
                         double sbw[4]);
};
static_assert(sizeof(kq_copied_font_procs_t) == 7 * sizeof(void (*)()), "7 kind operations");

struct kq_copied_font_data_t {
    kq_font_info_t info;                  // strings owned by the copy
    const kq_copied_font_procs_t* procs;
    kq_copied_glyph_t* glyphs;            // glyphs_size slots (shared by CIDFontType 0 subfonts)
    std::uint32_t glyphs_size;
    std::uint32_t num_glyphs;
    kq_glyph notdef;
    kq_copied_glyph_name_t* names;        // parallel to glyphs, or none
    kq_copied_glyph_extra_name_t* extra_names;
    std::uint8_t* data;                   // TrueType copies: stripped file + metrics area
    std::uint32_t data_size;
    kq_glyph* Encoding;                   // 256 entries, or none
    std::uint16_t* CIDMap;                // CIDFontType 2 copies, CIDCount entries
    kq_copied_subrs_t subrs;
    kq_copied_subrs_t global_subrs;       // for a CIDFontType 0 subfont: the parent's
    kq_font* parent;                      // a CIDFontType 0 subfont's copied CIDFont
    kq_font_dir* dir;
    int ordered;
};
static_assert(std::is_trivially_copyable_v<kq_copied_font_data_t>);
extern const kq_struct_type_t st_kq_copied_font_data;          // "kq_copied_font_data_t"
extern const kq_struct_type_t st_kq_copied_glyph_extra_name;   // "kq_copied_glyph_extra_name_t"

// The common font procedures of every copy (encode_char, glyph_info and
// glyph_outline are replaced from the kind table).
extern const kq_font_procs copied_font_procs;

// ---- Making copies and adding glyphs --------------------------------------------------

// An empty copy of a font of FontType 1, 2, 9, 11 or 42 (others -15) with the
// FontMatrix `matrix`; max_reserved_glyphs limits the slots of a Type 1/2
// copy (-1: all glyphs of the font).  The .notdef glyph is copied at once
// when the source has one, and that result is returned.
int kq_copy_font(kq_font* font, const kq_matrix* orig_matrix, kq_memory_t* mem, kq_font** pfont,
                 int max_reserved_glyphs);
// Adds a glyph and the glyphs it is built from: 0 copied, 1 already present
// and identical, or an error (-7 present and different or COPY_GLYPH_NO_OLD,
// -21 missing with COPY_GLYPH_NO_NEW, -13 more than 64 pieces, -15 not a copy).
int kq_copy_glyph_options(kq_font* font, kq_glyph glyph, kq_font* copied, int options);
int kq_copy_glyph(kq_font* font, kq_glyph glyph, kq_font* copied);
// Every glyph and the 256-code encoding.
int kq_copy_font_complete(kq_font* font, kq_font* copied);
int kq_copied_font_add_encoding(kq_font* copied, kq_char chr, kq_glyph glyph);
// 1 when the listed glyphs of font may live in copied, 0 when not, or an
// error.  `glyphs` points at the first glyph value; the next is `stride`
// bytes further.
int kq_copied_can_copy_glyphs(const kq_font* copied, const kq_font* font, kq_glyph* glyphs, int num_glyphs,
                              int glyphs_step, int check_hinting);
// Fixes the glyph order of a Type 1/2 copy by name (-28 for a font that is
// not a copy; other kinds: 0).  No glyph, name or encoding may be added after.
int copied_order_font(kq_font* font);
// Removes the extension marker from glyph names: a variant identical to its
// base glyph disappears, a variant without a base glyph takes the base name.
// 0, or -25 when a base name cannot be stored.
int copied_drop_extension_glyphs(kq_font* copied);
kq_glyph copied_get_notdef(const kq_font* font);

// The copy's private data, or none when the font is not a copy.
kq_copied_font_data_t* kq_copied_font_data(const kq_font* font);

// ---- Font procedures of copies ----------------------------------------------------------

int copied_font_info(kq_font* font, const kq_point* pscale, int members, kq_font_info_t* info);
int copied_enumerate_glyph(kq_font* font, int* pindex, kq_glyph_space_t glyph_space, kq_glyph* pglyph);
int copied_glyph_name(kq_font* font, kq_glyph glyph, kq_const_string_name* pstr);
kq_glyph copied_encode_char(kq_font* copied, kq_char chr, kq_glyph_space_t glyph_space);
int copied_build_char(kq_text_enum_t* pte, kq_state* pgs, kq_font* font, kq_char chr, kq_glyph glyph);

// ---- Shared between the generic part and the kinds (copied_font_kinds.cpp) -------------

// The kind tables.
extern const kq_copied_font_procs_t copied_procs_type1;
extern const kq_copied_font_procs_t copied_procs_type42;
extern const kq_copied_font_procs_t copied_procs_cid0;
extern const kq_copied_font_procs_t copied_procs_cid2;

// The slot of a glyph: 0 used, -21 empty (the slot is still given), -15 none.
int copied_glyph_slot(kq_copied_font_data_t* cfdata, kq_glyph glyph, kq_copied_glyph_t** pslot);
// Stores glyph bytes (prefix + the glyph data's bytes) in the glyph's slot:
// 0 stored, 1 identical bytes were there, or an error.  The glyph data is
// released in every case.
int copy_glyph_data(kq_font* font, kq_glyph glyph, kq_font* copied, int options, kq_glyph_data_t* pgdata,
                    const std::uint8_t* prefix, int prefix_bytes);
// Names the glyph in slot `slot` with the source's name of `glyph`.
int copy_glyph_name(kq_font* font, kq_glyph glyph, kq_font* copied, kq_glyph copied_glyph);
// Empties a slot filled by the glyph copy that is being undone.
void copied_glyph_unfill(kq_font* copied, kq_copied_glyph_t* pslot);
int named_glyph_slot_hashed(kq_copied_font_data_t* cfdata, kq_glyph glyph, kq_copied_glyph_t** pslot);
int named_glyph_slot_linear(kq_copied_font_data_t* cfdata, kq_glyph glyph, kq_copied_glyph_t** pslot);
kq_glyph find_notdef(kq_font* font);
// Clears the pointers a byte copy of the source record shares with the
// source (CID system strings, FDArray, TrueType tables, substitutions).
void copied_font_detach(kq_font* copied);
// Frees what a copy owns (the notification registered on every copy).
void copied_font_release_data(kq_font* copied);

}  // namespace corvane
