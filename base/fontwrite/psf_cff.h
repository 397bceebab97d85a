// The compact font (CFF 1.0) writer: a Type 1 or Type 2 font record
// (psf_write_type2_font) or a CIDFontType 0 font (psf_write_cid0_font)
// written out as one compact font program, optionally a subset.  Type 1
// charstrings can be converted to Type 2 on the way.
//
// Every offset a DICT holds depends on the sizes of what comes before it,
// and DICT integers change size with their values, so the font is laid out
// in passes into a counting stream: each pass plans with the positions the
// previous one measured, until a pass finds every section where it was
// planned.  Only then is the font written to the caller's stream.
#pragma once

#include <cstdint>

#include "base/font/font.h"
#include "base/fontwrite/psf_enum.h"
#include "base/geom/fixed.h"

namespace corvane {

struct stream;
struct kq_font_type1;
struct kq_font_cid0;

// Option bits.
enum : int {
    WRITE_TYPE2_NO_LENIV = 1,     // charstrings decrypted, lenIV lead-in dropped, no lenIV entry
    WRITE_TYPE2_CHARSTRINGS = 2,  // Type 1 charstrings converted to Type 2 (implies 1; no Subrs)
    WRITE_TYPE2_AR3 = 4,          // reduced Top DICT (no Copyright, isFixedPitch, ItalicAngle,
                                  // UnderlinePosition, UnderlineThickness, PaintType)
    WRITE_TYPE2_NO_GSUBRS = 8,    // no global subroutines
};

// Writes a Type 1 or Type 2 font (only the glyphs of the list, their accent
// pieces and the .notdef when a list is given).  FontBBox may be none.
// 0, or an error: -25 no memory, -15 no .notdef or a layout that does not
// settle, -13 too many strings or glyphs, -12 a stream error, or the error
// of a glyph procedure or the charstring converter (the caller discards
// what was written).
int psf_write_type2_font(stream* s, kq_font_type1* pfont, int options, const kq_glyph* subset_glyphs,
                         std::uint32_t subset_size, const kq_const_string* alt_font_name,
                         const kq_int_rect* FontBBox);

// Writes a CIDFontType 0 font (only the CIDs whose bits are set, most
// significant bit first, when a vector is given; it must include CID 0).
// 0 or an error as above; -15 also for an FDArray that is empty or holds
// more than 256 fonts.
int psf_write_cid0_font(stream* s, kq_font_cid0* pfont, int options, const std::uint8_t* subset_cids,
                        std::uint32_t subset_size, const kq_const_string* alt_font_name);

// ---- Pieces --------------------------------------------------------------------------------

// The string table: items appended in order; the item array doubles as the
// hash table (slot h holds 0 or 1 + the index of the item that hashed there).
struct cff_string_item {
    const std::uint8_t* data;   // not copied: the caller keeps the bytes
    std::uint32_t size;
    std::uint32_t index1;
};
struct cff_string_table {
    cff_string_item* items;
    std::uint32_t count;
    std::uint32_t capacity;
    std::uint32_t total;   // bytes of all items
    std::uint32_t reprobe;
};

void cff_string_table_init(cff_string_table* pcst, cff_string_item* items, std::uint32_t capacity);
// *pindex = the item's index: 0 when found or entered; -21 not found and
// only looking; -13 the table is full.
int cff_string_index(cff_string_table* pcst, const std::uint8_t* data, std::uint32_t size, bool enter,
                     std::uint32_t* pindex);

// The DICT encoders, writing to a stream: operators (32 + n for the escaped
// 12 n), integers in their shortest form, reals as an integer when whole,
// else as nibbles of their "%g" form.
void cff_put_op(stream* s, int op);
void cff_put_int(stream* s, std::int32_t v);
void cff_put_real(stream* s, double v);

}  // namespace corvane
