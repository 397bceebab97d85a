// Services shared by the font-program writers: a glyph enumerator over a
// list, a range of CIDs, a bit vector or the whole font; sorted glyph lists
// used as subsets; the completion of a subset with the pieces of composite
// glyphs; and the check that a font's outline glyphs can be written.
// Nothing here writes output.
#pragma once

#include <cstdint>

#include "base/font/font.h"

namespace corvane {

struct kq_font_type1;
struct psf_glyph_enumerator;
using psf_enumerate_next_proc = int (*)(psf_glyph_enumerator* ppge, kq_glyph* pglyph);

struct psf_glyph_enumerator {
    kq_font* font;
    const void* subset;        // glyph list or bit vector, by form; none for the others
    std::uint32_t size;        // list length, bit count, or CID count of the range form
    kq_glyph_space_t glyph_space;
    std::uint64_t index;       // next list entry, bit or CID, or the font's cursor
    psf_enumerate_next_proc enumerate_next;
};

// A glyph-data procedure: the charstring bytes of a glyph, and the font
// whose private values apply (the font itself, or a CIDFont's member).
using psf_glyph_data_proc = int (*)(kq_font* font, kq_glyph glyph, kq_glyph_data_t* pgd, kq_font** ppfont);

struct psf_outline_glyphs_t {
    kq_glyph notdef;
    kq_glyph* subset_data;       // storage the caller provides
    std::uint32_t subset_capacity;
    kq_glyph* subset_glyphs;     // none, or subset_data holding the sorted subset
    std::uint32_t subset_size;
};

// List given: list form over `count` glyphs; else count > 0: CIDs 0..count-1;
// else the font's own enumeration.
void psf_enumerate_list_begin(psf_glyph_enumerator* ppge, kq_font* font, const kq_glyph* subset_list,
                              std::uint32_t list_size, kq_glyph_space_t glyph_space);
// Bits given: the set bits (most significant first) as CIDs; else as above.
void psf_enumerate_bits_begin(psf_glyph_enumerator* ppge, kq_font* font, const std::uint8_t* subset_bits,
                              std::uint32_t bit_size, kq_glyph_space_t glyph_space);
void psf_enumerate_glyphs_reset(psf_glyph_enumerator* ppge);
// 0 and a glyph, 1 at the end, or an error of the font's enumeration.
int psf_enumerate_glyphs_next(psf_glyph_enumerator* ppge, kq_glyph* pglyph);

// Appends the pieces of composite glyphs (pieces of pieces too): 0, or -15
// when they would not fit in max_count.
int psf_add_subset_pieces(kq_glyph* glyphs, std::uint32_t* pcount, std::uint32_t max_count,
                          std::uint32_t max_pieces, kq_font* font);
// Sorts ascending and removes duplicates in place; returns the new count.
int psf_sort_glyphs(kq_glyph* glyphs, int count);
int psf_sorted_glyphs_index_of(const kq_glyph* glyphs, int count, kq_glyph glyph);
bool psf_sorted_glyphs_include(const kq_glyph* glyphs, int count, kq_glyph glyph);

// 0 when at least one glyph of the enumeration has usable outline data and
// width, -10 when none has, or the first other error.
int psf_check_outline_glyphs(kq_font* pfont, psf_glyph_enumerator* ppge, psf_glyph_data_proc glyph_data);
// Checks the font (or the subset) and completes the subset with composite
// pieces and the .notdef, sorted.
int psf_get_outline_glyphs(psf_outline_glyphs_t* pglyphs, kq_font* font, const kq_glyph* subset_glyphs,
                           std::uint32_t subset_size, psf_glyph_data_proc glyph_data);

// The glyph-data procedure of Type 1 fonts: the font's own charstring
// procedure, the font itself being the font whose private values apply.
int psf_type1_glyph_data(kq_font* font, kq_glyph glyph, kq_glyph_data_t* pgd, kq_font** ppfont);
// psf_get_outline_glyphs over a Type 1 font's charstrings.
int psf_get_type1_glyphs(psf_outline_glyphs_t* pglyphs, kq_font_type1* font, const kq_glyph* subset_glyphs,
                         std::uint32_t subset_size);

}  // namespace corvane
