// CID-keyed fonts: CIDFontType 0 (FontType 9, Type 1-style subfonts chosen
// per glyph), CIDFontType 1 (FontType 10, client-built glyphs) and
// CIDFontType 2 (FontType 11, a Type 42 font with a CID-to-glyph map), their
// CIDSystemInfo, and the conversion of a Type 42 font into a CIDFontType 2
// font with an identity map.
//
// Glyph values of CID fonts are 0x80000000 + CID.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/font/cid_system_info.h"
#include "base/font/font.h"
#include "base/truetype/type42.h"

namespace corvane {

struct kq_font_type1;

// What every CID font kind carries.
struct kq_font_cid_data {
    kq_cid_system_info_t CIDSystemInfo;
    int CIDCount;
    int GDBytes;
};
extern const kq_struct_type_t st_kq_font_cid_data;   // "kq_font_cid_data"

// ---- CIDFontType 0 -------------------------------------------------------------------

// (font, glyph, &data, &FDArray index) -> 0 or an error.
using kq_cid0_glyph_data_proc = int (*)(kq_font_base* font, kq_glyph glyph, kq_glyph_data_t* pgd,
                                        int* pfidx);

struct kq_font_cid0_data : kq_font_cid_data {
    int FDBytes;
    kq_font_type1** FDArray;   // Type 1-style (usually Type 2) subfonts
    std::uint32_t FDArray_size;
    kq_cid0_glyph_data_proc glyph_data;
    void* proc_data;
};

struct kq_font_cid0 : kq_font_base {
    kq_font_cid0_data cidata;
};
static_assert(std::is_trivially_copyable_v<kq_font_cid0>);
extern const kq_struct_type_t st_kq_font_cid0;                // "kq_font_cid0"
extern const kq_struct_type_t st_kq_font_type1_ptr_element;   // "kq_font_type1_ptr[]"

// ---- CIDFontType 1 -------------------------------------------------------------------

struct kq_font_cid1 : kq_font_base {
    kq_cid_system_info_t CIDSystemInfo;
};
static_assert(std::is_trivially_copyable_v<kq_font_cid1>);
extern const kq_struct_type_t st_kq_font_cid1;   // "kq_font_cid1"

// ---- CIDFontType 2 -------------------------------------------------------------------

struct kq_font_cid2;

// Vertical substitutes of CIDs: two arrays of (CID, substitute) pairs, one
// per writing mode, shared by counted reference; the finalize frees them.
struct kq_subst_CID_on_WMode {
    rc_header rc;
    kq_memory_t* memory;
    int* data[2];
    int size[2];   // number of ints in each array
};
static_assert(std::is_trivially_copyable_v<kq_subst_CID_on_WMode>);
extern const kq_struct_type_t st_subst_CID_on_WMode;   // "kq_subst_CID_on_WMode"

struct kq_font_cid2_data : kq_font_cid_data {
    int MetricsCount;
    // glyph (0x80000000 + CID) -> glyph index, or an error.
    int (*CIDMap_proc)(kq_font_cid2* font, kq_glyph glyph);
};

struct kq_font_cid2 : kq_font_type42 {
    kq_font_cid2_data cidata;
    kq_subst_CID_on_WMode* subst_CID_on_WMode;
};
static_assert(std::is_trivially_copyable_v<kq_font_cid2>);
extern const kq_struct_type_t st_kq_font_cid2;   // "kq_font_cid2"

// ---- Functions -----------------------------------------------------------------------

// The CIDSystemInfo of a CID font (FontType 9, 10, 11), else none.
kq_cid_system_info_t* kq_font_cid_system_info(kq_font* font);
// Same Registry and Ordering (the Supplement is not compared); false when
// either is none.
bool kq_is_CIDSystemInfo_compatible(const kq_cid_system_info_t* a, const kq_cid_system_info_t* b);

// The subfont of FDArray index i of a CIDFontType 0 font (the caller keeps
// i below FDArray_size); for other fonts a message and none.
kq_font_type1* kq_cid0_indexed_font(kq_font* font, int i);
// True when a subfont of a CIDFontType 0 font has FontType 2; for other
// fonts a message and false.
bool kq_cid0_has_type2(kq_font* font);
// Enumerates the CIDs that have glyph data (not empty): glyph 0x80000000 +
// CID; *pindex becomes 0 when the enumeration is finished.  Always 0.
int kq_font_cid0_enumerate_glyph(kq_font* font, int* pindex, kq_glyph_space_t glyph_space,
                                 kq_glyph* pglyph);

// The FDArray index of a CIDFontType 0 glyph from the font's glyph data,
// else that of CID 0 (glyph data freed as `client_name`): -10 when neither
// has one inside FDArray (or the font is no CIDFontType 0 font).
int kq_cid0_glyph_font_index(kq_font* font, kq_glyph glyph, int* pfidx, const char* client_name);

// CID = glyph - 0x80000000, the CID itself when below CIDCount, else -15.
int identity_CIDMap_proc(kq_font_cid2* font, kq_glyph glyph);

// A CIDFontType 2 font made from a copy of a Type 42 font, with the
// identity CID map and writing mode `wmode`.  The copy shares the Type 42
// font's data (glyph-length table, GSUB copy, client data): it must be
// freed before the Type 42 font.  0 or -25.
int kq_font_cid2_from_type42(kq_font_cid2** ppfont, kq_font_type42* font, int wmode, kq_memory_t* mem);

}  // namespace corvane
