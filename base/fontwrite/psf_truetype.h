// The TrueType font writer: the sfnt data of a Type 42 font (or of a
// CIDFontType 2 font, which shares its record) as a self-contained
// TrueType file.  The font's tables that stay valid are copied; glyf and
// loca are rebuilt from the font's glyph data (a subset keeps the glyph
// indices, the glyphs left out being empty); cmap, name, OS/2 and post are
// generated when the font lacks them and hmtx/vmtx when asked.
//
// The output is planned from the source, measured in a first pass (table
// checksums, lengths) and then written: the same font and options always
// give the same bytes, and a failure is reported before any byte is
// written.  Every read of the source goes through the font's string
// procedure with its range.
#pragma once

#include <cstdint>

#include "base/fontwrite/psf_enum.h"
#include "base/memory/memory.h"
#include "base/truetype/type42.h"

namespace corvane {

struct stream;

// Option bits.
enum : int {
    WRITE_TRUETYPE_CMAP = 0x1,          // generate a cmap from the encoding; drop the font's
    WRITE_TRUETYPE_NAME = 0x2,          // generate a name table when the font has none
    WRITE_TRUETYPE_POST = 0x4,          // a generated post is format 2.0 (glyph names)
    WRITE_TRUETYPE_NO_TRIMMED_TABLE = 0x8,   // no format 6 cmap subtable
    WRITE_TRUETYPE_HVMTX = 0x10,        // generate hmtx/vmtx from the metrics
    WRITE_TRUETYPE_UNICODE_CMAP = 0x20, // the generated cmap maps Unicode
    WRITE_TRUETYPE_STRIPPED = 0x1000,   // no glyph data, no generated tables
    WRITE_TRUETYPE_CID = 0x2000,        // a CIDFontType 2 font
};

// A TrueType font; with a list, only its glyphs (with the pieces of its
// composite glyphs, at most 768 in all), else every glyph of the font.
int psf_write_truetype_font(stream* s, kq_font_type42* pfont, int options, const kq_glyph* orig_subset_glyphs,
                            std::uint32_t orig_subset_size, const kq_const_string* alt_font_name);
// The tables of a Type 42 font without glyph data.
int psf_write_truetype_stripped(stream* s, kq_font_type42* pfont);
// A CIDFontType 2 font: the CIDs set in the bit vector (CID = glyph index),
// or all the font's glyphs without one.
int psf_write_cid2_font(stream* s, kq_font_type42* pfont, int options, const std::uint8_t* subset_bits,
                        std::uint32_t subset_size, const kq_const_string* alt_font_name);
int psf_write_cid2_stripped(stream* s, kq_font_type42* pfont);
// The common writer: the glyphs of the enumerator (glyph indices or CIDs).
int psf_write_truetype_data(stream* s, kq_font_type42* pfont, int options, psf_glyph_enumerator* penum,
                            bool is_subset, const kq_const_string* alt_font_name);

}  // namespace corvane
