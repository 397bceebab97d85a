// CID-keyed fonts.  See cid_font.h.
#include "base/font/cid_font.h"

#include <cstring>

#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/core/lib_ctx.h"
#include "base/core/unique_id.h"
#include "base/type1/t1_interp.h"

namespace corvane {

namespace {

// Implements the operations on CID-keyed fonts, which mostly choose a layout by FontType and read
// the CID data behind it. For FontType 9 the font's own glyph_data procedure is the source:
// enumeration and subfont choice both load a glyph, take what they need and free the data again. A
// Type 42 font can be turned into a FontType 11 font, whose glyph numbers then go through the
// identity map. The struct types tie the fonts and the shared vertical substitutes to their
// finalizers.
void cid_font_finalize(kq_memory_t* memory, void* vfont) { kq_font_finalize(memory, vfont); }

void subst_CID_on_WMode_finalize(kq_memory_t*, void* vsubst) {
    auto* subst = static_cast<kq_subst_CID_on_WMode*>(vsubst);
    // Taken by reference so that the null below reaches the struct; a second finalize then finds
    // nothing to free.
    for (int*& d : subst->data) {
        if (d && subst->memory) kq_free_object(subst->memory, d, "subst_CID_on_WMode_finalize");
        d = nullptr;
    }
}

void print_unexpected_font_type(const kq_font* font) {
    emprintf_program_ident(font->memory, kq_program_name(), kq_revision_number());
    errprintf(font->memory, "Unexpected font type: %d\n", font->FontType);
}

}  // namespace

const kq_struct_type_t st_kq_font_cid_data = kq_make_struct_type<kq_font_cid_data>("kq_font_cid_data");
const kq_struct_type_t st_kq_font_cid0 = kq_make_struct_type<kq_font_cid0>("kq_font_cid0", cid_font_finalize);
// Has no finalizer, so freeing an array of this type leaves the subfonts it points to alone.
const kq_struct_type_t st_kq_font_type1_ptr_element =
    kq_make_struct_type<kq_font_type1*>("kq_font_type1_ptr[]");
const kq_struct_type_t st_kq_font_cid1 = kq_make_struct_type<kq_font_cid1>("kq_font_cid1", cid_font_finalize);
const kq_struct_type_t st_kq_font_cid2 = kq_make_struct_type<kq_font_cid2>("kq_font_cid2", cid_font_finalize);
const kq_struct_type_t st_subst_CID_on_WMode =
    kq_make_struct_type<kq_subst_CID_on_WMode>("kq_subst_CID_on_WMode", subst_CID_on_WMode_finalize);

kq_cid_system_info_t* kq_font_cid_system_info(kq_font* font) {
    if (!font) return nullptr;
    // The info sits at a different place in each font kind, so FontType must be right before the
    // cast. The result points into the font and lasts no longer than it.
    switch (font->FontType) {
        case ft_CID_encrypted:
            return &static_cast<kq_font_cid0*>(font)->cidata.CIDSystemInfo;
        case ft_CID_user_defined:
            return &static_cast<kq_font_cid1*>(font)->CIDSystemInfo;
        case ft_CID_TrueType:
            return &static_cast<kq_font_cid2*>(font)->cidata.CIDSystemInfo;
        default:
            return nullptr;
    }
}

bool kq_is_CIDSystemInfo_compatible(const kq_cid_system_info_t* a, const kq_cid_system_info_t* b) {
    if (!a || !b) return false;
    const auto same = [](const kq_const_string& x, const kq_const_string& y) {
        // Sizes are compared first, and empty strings match without memcmp, whose pointers must be
        // valid even for a length of 0.
        return x.size == y.size && (x.size == 0 || std::memcmp(x.data, y.data, x.size) == 0);
    };
    return same(a->Registry, b->Registry) && same(a->Ordering, b->Ordering);
}

kq_font_type1* kq_cid0_indexed_font(kq_font* font, int i) {
    if (font->FontType != ft_CID_encrypted) {
        print_unexpected_font_type(font);
        return nullptr;
    }
    return static_cast<kq_font_cid0*>(font)->cidata.FDArray[i];
}

bool kq_cid0_has_type2(kq_font* font) {
    if (font->FontType != ft_CID_encrypted) {
        print_unexpected_font_type(font);
        return false;
    }
    const auto* cid0 = static_cast<kq_font_cid0*>(font);
    for (std::uint32_t i = 0; i < cid0->cidata.FDArray_size; ++i) {
        const kq_font_type1* sub = cid0->cidata.FDArray[i];
        // FDArray may hold null entries, which are skipped.
        if (sub && sub->FontType == ft_encrypted2) return true;
    }
    return false;
}

int kq_font_cid0_enumerate_glyph(kq_font* font, int* pindex, kq_glyph_space_t, kq_glyph* pglyph) {
    auto* cid0 = static_cast<kq_font_cid0*>(font);
    // A negative index or one at CIDCount ends the enumeration, and *pglyph is then left unset, so
    // the caller must check the index for 0 first.
    while (*pindex >= 0 && *pindex < cid0->cidata.CIDCount) {
        const kq_glyph glyph = kq_min_cid_glyph + static_cast<kq_glyph>(*pindex);
        // Moves on before loading, so the next call resumes after this CID. If CID 0 is empty and
        // CID 1 is not, a start at 0 returns 0x80000001 and leaves the index at 2.
        ++*pindex;
        kq_glyph_data_t gdata;
        kq_glyph_data_from_null(&gdata);
        gdata.proc_data = font;
        int fidx = 0;
        const int code = cid0->cidata.glyph_data(cid0, glyph, &gdata, &fidx);
        if (code < 0) continue;
        // Read before the free, after which gdata should no longer be used.
        const bool empty = gdata.bits.size == 0;
        kq_glyph_data_free(&gdata, "kq_font_cid0_enumerate_glyphs");
        if (!empty) {
            *pglyph = glyph;
            return 0;
        }
    }
    *pindex = 0;
    return 0;
}

int kq_cid0_glyph_font_index(kq_font* font, kq_glyph glyph, int* pfidx, const char* client_name) {
    auto* cid0 = static_cast<kq_font_cid0*>(font);
    if (font->FontType != ft_CID_encrypted || !cid0->cidata.glyph_data) return kq_error_invalidfont;
    // Tries the glyph itself, then CID 0 if its data cannot be loaded.
    for (const kq_glyph g : {glyph, kq_glyph{kq_min_cid_glyph}}) {
        if (g == kq_no_glyph) continue;
        kq_glyph_data_t gd;
        kq_glyph_data_from_null(&gd);
        gd.proc_data = font;
        // Starts at -1 so that a procedure that sets no index fails the range check below.
        int fidx = -1;
        const int code = cid0->cidata.glyph_data(cid0, g, &gd, &fidx);
        if (code < 0) continue;
        // Freed before the index is checked, so neither return below leaves data behind.
        kq_glyph_data_free(&gd, client_name);
        if (fidx < 0 || static_cast<std::uint32_t>(fidx) >= cid0->cidata.FDArray_size) return kq_error_invalidfont;
        *pfidx = fidx;
        return 0;
    }
    return kq_error_invalidfont;
}

int identity_CIDMap_proc(kq_font_cid2* font, kq_glyph glyph) {
    // Must come before the subtraction, which is unsigned and would wrap for smaller glyphs.
    if (glyph < kq_min_cid_glyph) return kq_error_rangecheck;
    const kq_glyph cid = glyph - kq_min_cid_glyph;
    // A negative count is ruled out first, since the cast would make it huge. With CIDCount 10,
    // 0x80000009 gives 9 and 0x8000000A is an error.
    if (font->cidata.CIDCount < 0 || cid >= static_cast<kq_glyph>(font->cidata.CIDCount))
        return kq_error_rangecheck;
    return static_cast<int>(cid);
}

int kq_font_cid2_from_type42(kq_font_cid2** ppfont, kq_font_type42* font, int wmode, kq_memory_t* mem) {
    void* p = kq_alloc_struct(mem, &st_kq_font_cid2, "kq_font_cid2_from_type42");
    if (!p) return kq_error_vmerror;
    std::memset(p, 0, sizeof(kq_font_cid2));
    auto* cid2 = ::new (p) kq_font_cid2{};
    // Copies just the Type 42 part, including fields that belong to the source font alone; the
    // lines below replace those.
    static_cast<kq_font_type42&>(*cid2) = *font;
    cid2->memory = mem;
    // The copied links would point at the source font's neighbours, although the new font is in no
    // list.
    cid2->next = cid2->prev = nullptr;
    // A list of its own, so that notifications registered on the source do not run for the copy.
    kq_notify_init(&cid2->notify_list, kq_memory_stable(mem));
    cid2->id = kq_next_ids(mem, 1);
    cid2->base = cid2;
    cid2->is_cached = 0;
    cid2->FontType = ft_CID_TrueType;
    cid2->WMode = wmode;
    cid_system_info_set_null(&cid2->cidata.CIDSystemInfo);
    // One CID for each glyph, so the identity map stays within the font's glyph indexes.
    cid2->cidata.CIDCount = static_cast<int>(font->trueNumGlyphs);
    cid2->cidata.GDBytes = 2;
    cid2->cidata.MetricsCount = 0;
    cid2->cidata.CIDMap_proc = identity_CIDMap_proc;
    cid2->subst_CID_on_WMode = nullptr;
    *ppfont = cid2;
    return 0;
}

}  // namespace corvane
