// Composite (Type 0) fonts: a root font whose strings select descendant
// fonts from FDepVector by one of the mapping algorithms (FMapType 2-9),
// the font stack a text operation keeps for them, and the Type 0 wrappers
// that put a CID font behind a CMap.
//
// The show loop uses kq_type0_init_fstack and kq_type0_next_char_glyph as
// the root font's init_fstack and next_char_glyph.  Every index taken from
// a string is checked against Encoding, FDepVector, SubsVector and FDArray
// before it is used.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/font/cmap.h"
#include "base/font/font.h"

namespace corvane {

struct kq_font_cid2;
struct kq_font_type42;

enum kq_fmap_type : int {
    fmap_8_8 = 2,
    fmap_escape = 3,
    fmap_1_7 = 4,
    fmap_9_7 = 5,
    fmap_SubsVector = 6,
    fmap_double_escape = 7,
    fmap_shift = 8,
    fmap_CMap = 9,
};

struct kq_font_type0 : kq_font {
    int FMapType;
    std::uint8_t EscChar, ShiftIn, ShiftOut;
    kq_const_string SubsVector;   // subs_size ranges of subs_width bytes each
    std::uint32_t subs_size;
    std::uint32_t subs_width;     // 1 to 4
    std::uint32_t* Encoding;      // indices into FDepVector
    std::uint32_t encoding_size;
    kq_font** FDepVector;
    std::uint32_t fdep_size;
    const kq_cmap_t* CMap;        // FMapType 9
};
static_assert(std::is_trivially_copyable_v<kq_font_type0>);
extern const kq_struct_type_t st_kq_font_type0;          // "kq_font_type0"
extern const kq_struct_type_t st_kq_font_ptr_element;    // "kq_font_ptr[]"

// ---- The font stack and decoding -----------------------------------------------------

// -10 unless the text is a string; stack = the root, then the modal
// descendants of index 0.
int kq_type0_init_fstack(kq_text_enum_t* pte, kq_font* font);
// Descends while the innermost font is composite with FMapType 3, 7 or 8,
// taking the descendant of Encoding entry 0: -10 past the depth limit.
int kq_stack_modal_fonts(kq_text_enum_t* pte);
// 0 (same fonts as before), 1 (the font stack changed), 2 (end of string)
// or an error.
int kq_type0_next_char_glyph(kq_text_enum_t* pte, kq_char* pchr, kq_glyph* pglyph);
// The EscChar of the root font.
std::uint8_t root_esc_char(const kq_text_enum_t* pte);

// ---- Font procedures -----------------------------------------------------------------

int kq_type0_define_font(kq_font_dir* dir, kq_font* font);
int kq_type0_make_font(kq_font_dir* dir, const kq_font* font, const kq_matrix* pmat, kq_font** ppfont);
// Gives the font its own FDepVector whose composite descendants are made
// with `pmat`; base descendants are shared.  0, -25 or a makefont error.
int kq_type0_adjust_matrix(kq_font_dir* dir, kq_font_type0* font, const kq_matrix* pmat);

// ---- Type 0 wrappers of CID fonts ----------------------------------------------------
//
// A wrapper is FMapType 9 with one descendant (the CID font) and the given
// CMap; the wrapper, its Encoding and FDepVector and the CMap belong to
// `mem`.  It is defined in the CID font's directory.

// With the identity CMap of 2-byte codes for `wmode`.
int kq_font_type0_from_cidfont(kq_font_type0** ppfont, kq_font* cidfont, int wmode, const kq_matrix* psmat,
                               kq_memory_t* mem);
// With the given CMap (not freed on failure).  0, -25 or an error of
// definefont (nothing stays allocated then).
int type0_from_cidfont_cmap(kq_font_type0** ppfont, kq_font* cidfont, kq_cmap_t* pcmap, int wmode,
                            const kq_matrix* psmat, kq_memory_t* mem);
// A TrueType font as a CIDFontType 2 font under a wrapper whose CMap is the
// font's Unicode subtable (use_cmap) or the identity.
int kq_font_type0_from_type42(kq_font_type0** ppfont, kq_font_type42* pfont, int wmode, bool use_cmap,
                              kq_memory_t* mem);

}  // namespace corvane
