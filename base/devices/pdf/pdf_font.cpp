// Font resources of the PDF writer: the record of every font kind, its
// allocators, the BaseFont name, object numbers, the growth of the per-CID
// arrays, the table of the 14 standard fonts and the CIDSystemInfo objects of
// CIDFonts.
#include <cstring>
#include <limits>

#include "base/core/errors.h"
#include "base/devices/pdf/pdf_font_write.h"
#include "base/devices/pdf/cos.h"
#include "base/devices/pdf/pdf_font.h"
#include "base/devices/pdf/pdf_text_seam.h"
#include "base/font/char_cache.h"
#include "base/font/cid_font.h"
#include "base/font/cmap.h"
#include "base/font/known_encodings.h"
#include "base/param/param_print.h"
#include "base/stream/stream_print.h"
#include "base/type1/t1_interp.h"

namespace corvane {

namespace {

void pdf_font_free_array(kq_memory_t* mem, void* p, const char* cname) {
    if (p) kq_free_object(mem, p, cname);
}

bool pdf_font_is_cid(int FontType) { return FontType == ft_CID_encrypted || FontType == ft_CID_TrueType; }

bool pdf_font_is_simple(int FontType) {
    return FontType == ft_encrypted || FontType == ft_encrypted2 || FontType == ft_user_defined ||
           FontType == ft_TrueType;
}

// Releases what the record owns. FontType tells which member of u is in use, so it must stay as it
// was when the arrays were stored. The FontDescriptor and a Type 0 font's DescendantFont are not
// released here.
void pdf_font_resource_finalize(kq_memory_t* mem, void* vptr) {
    auto* pdfont = static_cast<pdf_font_resource_t*>(vptr);
    pdf_font_free_array(mem, pdfont->Widths, "font_resource_alloc(Widths)");
    pdf_font_free_array(mem, pdfont->used, "font_resource_alloc(used)");
    // A static BaseFont points into standard_font_info and must not be handed to the allocator.
    if (!pdfont->BaseFont_static)
        pdf_font_free_array(mem, const_cast<std::uint8_t*>(pdfont->BaseFont.data), "pdf_compute_BaseFont");
    if (pdfont->base_font) pdf_base_font_free(mem, pdfont->base_font);
    if (pdf_font_is_cid(pdfont->FontType)) {
        pdf_font_free_array(mem, pdfont->u.cidfont.CIDToGIDMap, "CIDToGIDMap");
        pdf_font_free_array(mem, pdfont->u.cidfont.Widths2, "pdf_obtain_cidfont_widths_arrays");
        pdf_font_free_array(mem, pdfont->u.cidfont.v, "pdf_obtain_cidfont_widths_arrays");
        pdf_font_free_array(mem, pdfont->u.cidfont.used2, "pdf_font_cidfont_alloc");
        pdf_font_free_array(mem, pdfont->u.cidfont.missing_reported, "pdf_cid_missing_reported");
    } else if (pdfont->FontType == ft_composite) {
        if (pdfont->u.type0.CMapName_owned)
            pdf_font_free_array(mem, const_cast<std::uint8_t*>(pdfont->u.type0.CMapName.data),
                                "pdf_font_resource_t(CMapName)");
    } else if (pdf_font_is_simple(pdfont->FontType)) {
        pdf_font_free_array(mem, pdfont->u.simple.Encoding, "font_resource_encoded_alloc");
        pdf_font_free_array(mem, pdfont->u.simple.v, "pdf_font_simple_alloc");
    }
    // The ToUnicode map being collected and a Type 3 font's resource
    // dictionary belong to the resource.
    if (pdfont->cmap_ToUnicode) kq_cmap_free(pdfont->cmap_ToUnicode);
    if (pdfont->FontType == ft_user_defined && pdfont->u.simple.s.type3.Resources)
        cos_free(pdfont->u.simple.s.type3.Resources, "pdf_make_font3_resource");
}

// Returns null for a size of 0 as well as on failure, so callers with a possibly empty array must
// look at the count before they report an error. Sizes are computed in 64 bits and refused when
// they do not fit the allocator's 32.
void* pdf_font_alloc_zeroed(kq_memory_t* mem, std::uint64_t size, const char* cname) {
    if (size == 0 || size > std::numeric_limits<std::uint32_t>::max()) return nullptr;
    void* p = kq_alloc_bytes(mem, static_cast<std::uint32_t>(size), cname);
    if (p) std::memset(p, 0, size);
    return p;
}

// Unlinks and frees a resource that failed to be completed.
void pdf_font_cancel(kx_device_pdf* pdev, pdf_font_resource_t* pdfont, int rtype) {
    pdf_forget_resource(pdev, &pdfont->common, rtype);
}

}  // namespace

int pdf_compute_BaseFont(kx_device_pdf* pdev, pdf_font_resource_t* pdfont, bool finish);

namespace {

// The first BaseFont of a new resource; the resource is given up when that fails.
int pdf_font_first_BaseFont(kx_device_pdf* pdev, pdf_font_resource_t** ppfres, int rtype) {
    // With finish false the name gets no subset prefix yet; that waits until the resource is
    // finished.
    const int code = pdf_compute_BaseFont(pdev, *ppfres, false);
    if (code < 0) {
        pdf_font_cancel(pdev, *ppfres, rtype);
        *ppfres = nullptr;
    }
    return code;
}

}  // namespace

const kq_struct_type_t st_pdf_font_resource =
    kq_make_struct_type<pdf_font_resource_t>("pdf_font_resource_t", pdf_font_resource_finalize);

// The position in this table is the index used throughout for standard fonts, and the same index
// selects the entry of pdf_standard_fonts: Courier is 0, Helvetica 4, ZapfDingbats 13. Each size
// must equal the length of its name, because the lookup compares sizes first. The null entry ends
// the lookup.
const pdf_standard_font_info_t standard_font_info[PDF_NUM_STANDARD_FONTS + 1] = {
    {"Courier", 7, ENCODING_INDEX_STANDARD},
    {"Courier-Bold", 12, ENCODING_INDEX_STANDARD},
    {"Courier-Oblique", 15, ENCODING_INDEX_STANDARD},
    {"Courier-BoldOblique", 19, ENCODING_INDEX_STANDARD},
    {"Helvetica", 9, ENCODING_INDEX_STANDARD},
    {"Helvetica-Bold", 14, ENCODING_INDEX_STANDARD},
    {"Helvetica-Oblique", 17, ENCODING_INDEX_STANDARD},
    {"Helvetica-BoldOblique", 21, ENCODING_INDEX_STANDARD},
    {"Symbol", 6, ENCODING_INDEX_SYMBOL},
    {"Times-Roman", 11, ENCODING_INDEX_STANDARD},
    {"Times-Bold", 10, ENCODING_INDEX_STANDARD},
    {"Times-Italic", 12, ENCODING_INDEX_STANDARD},
    {"Times-BoldItalic", 16, ENCODING_INDEX_STANDARD},
    {"ZapfDingbats", 12, ENCODING_INDEX_DINGBATS},
    {nullptr, 0, -1},
};

const char* const encoding_names[7] = {
    "StandardEncoding", "ISOLatin1Encoding", "SymbolEncoding",    "DingbatsEncoding",
    "WinAnsiEncoding",  "MacRomanEncoding",  "MacExpertEncoding",
};

// ---- Allocation --------------------------------------------------------------------------

int font_resource_alloc(kx_device_pdf* pdev, pdf_font_resource_t** ppfres, int rtype, std::uint64_t rid,
                        int FontType, int count, pdf_font_write_contents_proc_t write_contents) {
    kq_memory_t* mem = pdev->memory;
    std::uint8_t* used = nullptr;
    double* Widths = nullptr;
    if (count < 0) return_error(kq_error_rangecheck);
    // A count of 0, as for Type 0 fonts, leaves both arrays null.
    if (count != 0) {
        // One bit for each character code or CID, rounded up to bytes: 256 codes take 32 bytes, 9
        // CIDs take 2.
        used = static_cast<std::uint8_t*>(
            pdf_font_alloc_zeroed(mem, (static_cast<std::uint64_t>(count) + 7) / 8, "font_resource_alloc(used)"));
        // CID fonts start without Widths; pdf_obtain_cidfont_widths_arrays makes the array when it
        // is first asked for.
        if (!pdf_font_is_cid(FontType)) {
            Widths = static_cast<double*>(pdf_font_alloc_zeroed(
                mem, static_cast<std::uint64_t>(count) * sizeof(double), "font_resource_alloc(Widths)"));
        }
        if (!used || (!Widths && !pdf_font_is_cid(FontType))) {
            pdf_font_free_array(mem, used, "font_resource_alloc(used)");
            pdf_font_free_array(mem, Widths, "font_resource_alloc(Widths)");
            return_error(kq_error_vmerror);
        }
    }
    pdf_resource_t* pres = nullptr;
    // The arrays are made before the record enters the resource chain, so running out of memory
    // for them leaves nothing to unlink. Until they are stored in the record they must be freed by
    // hand.
    const int code = pdf_alloc_aside(pdev, pdf_resource_chain(pdev, rtype, rid), &st_pdf_font_resource, &pres, -1);
    if (code < 0) {
        pdf_font_free_array(mem, used, "font_resource_alloc(used)");
        pdf_font_free_array(mem, Widths, "font_resource_alloc(Widths)");
        return code;
    }
    pres->rid = rid;
    // pdf_alloc_aside cleared the whole record.
    auto* pfres = reinterpret_cast<pdf_font_resource_t*>(pres);
    pfres->FontType = FontType;
    pfres->count = count;
    pfres->Widths = Widths;
    pfres->used = used;
    pfres->write_contents = write_contents;
    pfres->res_ToUnicode = nullptr;
    pfres->cmap_ToUnicode = nullptr;
    pfres->mark_glyph = nullptr;
    pfres->mark_glyph_data = nullptr;
    *ppfres = pfres;
    return 0;
}

int font_resource_simple_alloc(kx_device_pdf* pdev, pdf_font_resource_t** ppfres, std::uint64_t rid,
                               int FontType, int count, pdf_font_write_contents_proc_t write_contents) {
    pdf_font_resource_t* pfres;
    const int code = font_resource_alloc(pdev, &pfres, rt_font, rid, FontType, count, write_contents);
    if (code < 0) return code;
    // FirstChar 256 with LastChar -1 is an empty range: each code from 0 to 255 is below the one
    // and above the other, so the first code taken in by minimum and maximum sets both ends.
    pfres->u.simple.FirstChar = 256;
    pfres->u.simple.LastChar = -1;
    pfres->u.simple.BaseEncoding = -1;
    pfres->u.simple.preferred_encoding_index = -1;
    pfres->u.simple.last_reserved_char = -1;
    *ppfres = pfres;
    return 0;
}

// Adds the two 256-entry arrays of a simple font, Encoding and v, to the record. Both are made
// first and attached last, so each failure before that frees them here.
int font_resource_encoded_alloc(kx_device_pdf* pdev, pdf_font_resource_t** ppfres, std::uint64_t rid,
                                int FontType, pdf_font_write_contents_proc_t write_contents) {
    kq_memory_t* mem = pdev->memory;
    auto* Encoding = static_cast<pdf_encoding_element_t*>(
        pdf_font_alloc_zeroed(mem, 256 * sizeof(pdf_encoding_element_t), "font_resource_encoded_alloc"));
    auto* v = static_cast<kq_point*>(pdf_font_alloc_zeroed(mem, 256 * sizeof(kq_point), "pdf_font_simple_alloc"));
    if (!Encoding || !v) {
        pdf_font_free_array(mem, Encoding, "font_resource_encoded_alloc");
        pdf_font_free_array(mem, v, "pdf_font_simple_alloc");
        return_error(kq_error_vmerror);
    }
    pdf_font_resource_t* pdfont;
    const int code = font_resource_simple_alloc(pdev, &pdfont, rid, FontType, 256, write_contents);
    if (code < 0) {
        pdf_font_free_array(mem, Encoding, "font_resource_encoded_alloc");
        pdf_font_free_array(mem, v, "pdf_font_simple_alloc");
        return code;
    }
    // Marks all 256 codes as not yet assigned a glyph.
    for (int i = 0; i < 256; ++i) Encoding[i].glyph = kq_no_glyph;
    pdfont->u.simple.Encoding = Encoding;
    pdfont->u.simple.v = v;
    *ppfres = pdfont;
    return 0;
}

// The FontType test guards the cast to kq_font_type1 and the use of the type1 member; for other
// kinds of font the record is left untouched. An instance is recognised by a weight vector that is
// not empty.
void set_is_MM_instance(pdf_font_resource_t* pdfont, const kq_font_base* pfont) {
    switch (pfont->FontType) {
    case ft_encrypted:
    case ft_encrypted2:
        pdfont->u.simple.s.type1.is_MM_instance =
            static_cast<const kq_font_type1*>(pfont)->data.WeightVector.count > 0;
        break;
    default:
        break;
    }
}

// Makes a simple font that is described by a descriptor, whose FontType it takes over. The
// descriptor must be attached before the first BaseFont is computed, as the name comes from the
// descriptor's base font.
int pdf_font_simple_alloc(kx_device_pdf* pdev, pdf_font_resource_t** ppfres, std::uint64_t rid,
                          pdf_font_descriptor_t* pfd) {
    const int code = font_resource_encoded_alloc(pdev, ppfres, rid, pfd->FontType, pdf_write_contents_simple);
    if (code < 0) return code;
    pdf_font_resource_t* pdfont = *ppfres;
    pdfont->FontDescriptor = pfd;
    if (pfd->base_font) {
        const kq_font* font = pdf_base_font_font(pfd->base_font, false);
        // This has to precede pdf_font_first_BaseFont, which reads is_MM_instance to decide
        // whether spaces in the name become underscores.
        if (font) set_is_MM_instance(pdfont, static_cast<const kq_font_base*>(font));
    }
    return pdf_font_first_BaseFont(pdev, ppfres, rt_font);
}

// Makes the resource of standard font number index, with its own base font and no descriptor. Just
// an original is entered in the table of standard fonts; another resource for the same font takes
// the matrix the original left there.
int pdf_font_std_alloc(kx_device_pdf* pdev, pdf_font_resource_t** ppfres, bool is_original,
                       std::uint64_t rid, kq_font_base* pfont, int index) {
    if (index < 0 || index >= PDF_NUM_STANDARD_FONTS) return_error(kq_error_rangecheck);
    pdf_standard_font_t* psf_table = pdf_standard_fonts(pdev);
    if (!psf_table) return_error(kq_error_unregistered);
    pdf_font_resource_t* pdfont;
    int code = font_resource_encoded_alloc(pdev, &pdfont, rid, pfont->FontType, pdf_write_contents_std);
    if (code < 0) return code;
    pdf_standard_font_t* psf = &psf_table[index];
    // An entry that has had no original still holds a zeroed matrix, so is_original false needs an
    // entry filled before.
    const kq_matrix* orig_matrix = is_original ? &pfont->FontMatrix : &psf->orig_matrix;
    pdf_base_font_t* pbfont = nullptr;
    code = pdf_base_font_alloc(pdev, &pbfont, pfont, orig_matrix, true);
    if (code < 0) {
        pdf_font_cancel(pdev, pdfont, rt_font);
        return code;
    }
    pdfont->base_font = pbfont;
    // The name is borrowed from the constant table; BaseFont_static keeps both the finalizer and
    // pdf_compute_BaseFont from freeing it.
    pdfont->BaseFont.data = reinterpret_cast<const std::uint8_t*>(standard_font_info[index].fname);
    pdfont->BaseFont.size = static_cast<std::uint32_t>(standard_font_info[index].size);
    pdfont->BaseFont_static = 1;
    if (pfont->dir) pdfont->mark_glyph = pfont->dir->mark_glyph;
    set_is_MM_instance(pdfont, pfont);
    if (is_original) {
        psf->pdfont = pdfont;
        psf->orig_matrix = pfont->FontMatrix;
    }
    *ppfres = pdfont;
    return 0;
}

int pdf_font_cidfont_alloc(kx_device_pdf* pdev, pdf_font_resource_t** ppfres, std::uint64_t rid,
                           pdf_font_descriptor_t* pfd) {
    kq_memory_t* mem = pdev->memory;
    kq_font* font = pfd->base_font ? pdf_base_font_font(pfd->base_font, false) : nullptr;
    const int FontType = pfd->FontType;
    // The casts below rely on the descriptor and its copied font being of the same kind.
    if (!font || font->FontType != FontType) return_error(kq_error_rangecheck);
    int chars_count;
    const kq_cid_system_info_t* pcidsi;
    std::uint16_t* map = nullptr;
    pdf_font_write_contents_proc_t write_contents;
    switch (FontType) {
    case ft_CID_encrypted: {
        const auto* cid0 = static_cast<const kq_font_cid0*>(font);
        chars_count = cid0->cidata.CIDCount;
        pcidsi = &cid0->cidata.CIDSystemInfo;
        write_contents = pdf_write_contents_cid0;
        break;
    }
    case ft_CID_TrueType: {
        const auto* cid2 = static_cast<const kq_font_cid2*>(font);
        chars_count = cid2->cidata.CIDCount;
        pcidsi = &cid2->cidata.CIDSystemInfo;
        // The count is checked before it is converted: as an unsigned 64-bit number, -1 would
        // become an enormous size. The other branch leaves this check to font_resource_alloc.
        if (chars_count < 0) return_error(kq_error_rangecheck);
        map = static_cast<std::uint16_t*>(pdf_font_alloc_zeroed(
            mem, static_cast<std::uint64_t>(chars_count) * sizeof(std::uint16_t), "CIDToGIDMap"));
        // For a font with no CIDs the null map is correct and not a failure.
        if (!map && chars_count > 0) return_error(kq_error_vmerror);
        write_contents = pdf_write_contents_cid2;
        break;
    }
    default:
        return_error(kq_error_rangecheck);
    }
    pdf_font_resource_t* pdfont;
    int code = font_resource_alloc(pdev, &pdfont, rt_cid_font, rid, FontType, chars_count, write_contents);
    if (code < 0) {
        // The map is not part of any record yet, so it is freed here. Once stored in CIDToGIDMap
        // below it belongs to the resource, and the later failures just cancel that.
        pdf_font_free_array(mem, map, "CIDToGIDMap");
        return code;
    }
    pdfont->FontDescriptor = pfd;
    pdfont->u.cidfont.CIDToGIDMap = map;
    std::uint8_t* used2 = nullptr;
    if (chars_count > 0) {
        // A second bit array of the same size as used: 10 CIDs take 2 bytes.
        used2 = static_cast<std::uint8_t*>(pdf_font_alloc_zeroed(
            mem, (static_cast<std::uint64_t>(chars_count) + 7) / 8, "pdf_font_cidfont_alloc"));
        if (!used2) {
            pdf_font_cancel(pdev, pdfont, rt_cid_font);
            return_error(kq_error_vmerror);
        }
    }
    pdfont->u.cidfont.used2 = used2;
    std::int64_t cidsi_id = 0;
    // This writes the CIDSystemInfo object to the file at once and keeps its number for the font's
    // dictionary, which is written later.
    code = pdf_write_cid_systemInfo_separate(pdev, pcidsi, &cidsi_id);
    if (code < 0) {
        pdf_font_cancel(pdev, pdfont, rt_cid_font);
        return code;
    }
    pdfont->u.cidfont.CIDSystemInfo_id = cidsi_id;
    *ppfres = pdfont;
    return pdf_font_first_BaseFont(pdev, ppfres, rt_cid_font);
}

// Makes the Type 0 font over a descendant. It has a count of 0 and thus no arrays of its own, and
// both the descendant and the CMap name must be set before the first BaseFont, which is put
// together from them.
int pdf_font_type0_alloc(kx_device_pdf* pdev, pdf_font_resource_t** ppfres, std::uint64_t rid,
                         pdf_font_resource_t* DescendantFont, const kq_const_string* CMapName) {
    pdf_font_resource_t* pdfont;
    const int code = font_resource_alloc(pdev, &pdfont, rt_font, rid, ft_composite, 0, pdf_write_contents_type0);
    if (code < 0) return code;
    pdfont->u.type0.DescendantFont = DescendantFont;
    // This copies the pointer and not the bytes. CMapName_owned stays 0 from the cleared record,
    // so the finalizer leaves the bytes alone, and the caller must keep them alive as long as the
    // resource.
    pdfont->u.type0.CMapName = *CMapName;
    pdfont->u.type0.font_index = 0;
    *ppfres = pdfont;
    return pdf_font_first_BaseFont(pdev, ppfres, rt_font);
}

// A Type 3 font has 256 codes but gets neither an Encoding nor a v array here, and no BaseFont.
int pdf_font_type3_alloc(kx_device_pdf* pdev, pdf_font_resource_t** ppfres,
                         pdf_font_write_contents_proc_t write_contents) {
    return font_resource_simple_alloc(pdev, ppfres, 0, ft_user_defined, 256, write_contents);
}

// ---- BaseFont ----------------------------------------------------------------------------

int pdf_compute_BaseFont(kx_device_pdf* pdev, pdf_font_resource_t* pdfont, bool finish) {
    // Builds the name in a new block, adjusts it for the kind of font, adds a subset prefix if the
    // font is being finished, and then replaces the old name. Until that last step the resource
    // keeps its previous BaseFont, so a failure does not lose it.
    kq_memory_t* mem = pdev->memory;
    const std::uint8_t* base;
    std::uint32_t base_size, extra = 0;
    pdf_font_descriptor_t* pfd = pdfont->FontDescriptor;
    if (pdfont->FontType == ft_composite) {
        pdf_font_resource_t* pdsubf = pdfont->u.type0.DescendantFont;
        if (!pdsubf) return_error(kq_error_rangecheck);
        // The descendant's name is brought up to date first, since it is the beginning of this
        // one. A subset prefix made for the descendant thereby reaches the Type 0 name too.
        const int code = pdf_compute_BaseFont(pdev, pdsubf, finish);
        if (code < 0) return code;
        base = pdsubf->BaseFont.data;
        base_size = pdsubf->BaseFont.size;
        // Room for a hyphen and the CMap name: descendant "Abc" with CMap "Identity-H" needs 3 +
        // 11 = 14 bytes and gives "Abc-Identity-H". A descendant that is not a CID font passes its
        // name on unchanged.
        if (pdf_font_is_cid(pdsubf->FontType)) extra = pdfont->u.type0.CMapName.size + 1;
    } else {
        // Resources without a described base font, such as the standard fonts, keep the BaseFont
        // they have.
        if (!pfd || !pfd->base_font) return 0;
        base = pfd->base_font->font_name;
        base_size = pfd->base_font->font_name_size;
    }
    const std::uint64_t total = static_cast<std::uint64_t>(base_size) + extra;
    // Holding back 7 bytes lets a subset prefix, six letters and a plus sign, be added later
    // without overflowing the 32-bit size.
    if (total > std::numeric_limits<std::uint32_t>::max() - 7) return_error(kq_error_vmerror);
    // At least one byte, so that an empty name is still a block of its own.
    auto* data = static_cast<std::uint8_t*>(
        kq_alloc_bytes(mem, static_cast<std::uint32_t>(total == 0 ? 1 : total), "pdf_compute_BaseFont"));
    if (!data) return_error(kq_error_vmerror);
    if (base_size) std::memcpy(data, base, base_size);
    std::uint32_t size = base_size;
    switch (pdfont->FontType) {
    case ft_composite:
        if (extra) {
            data[size++] = '-';
            if (pdfont->u.type0.CMapName.size)
                std::memcpy(data + size, pdfont->u.type0.CMapName.data, pdfont->u.type0.CMapName.size);
            size += pdfont->u.type0.CMapName.size;
        }
        break;
    case ft_encrypted:
    case ft_encrypted2:
        // An instance that is not embedded has its spaces replaced one for one, so the length
        // stays: "Abc 300 500" becomes "Abc_300_500".
        if (pdfont->u.simple.s.type1.is_MM_instance && !pfd->embed) {
            for (std::uint32_t i = 0; i < size; ++i) {
                if (data[i] == ' ') data[i] = '_';
            }
        }
        break;
    case ft_CID_TrueType:
    case ft_TrueType: {
        std::uint32_t j = 0;
        // Spaces are squeezed out in place, which works because j never passes i: "Times New
        // Roman" shrinks from 15 bytes to the 13 of "TimesNewRoman".
        for (std::uint32_t i = 0; i < size; ++i) {
            if (data[i] != ' ') data[j++] = data[i];
        }
        // Shrinking just saves memory: if it fails, the larger block is kept with the smaller
        // size. A name made of spaces alone is not resized to 0 bytes.
        if (j < size && j > 0) {
            auto* shrunk = static_cast<std::uint8_t*>(kq_resize_object(mem, data, j, "pdf_compute_BaseFont"));
            if (shrunk) data = shrunk;
        }
        size = j;
        break;
    }
    default:
        break;
    }
    // The prefix is for embedded subsets, and not before the font is finished. A name that already
    // carries one keeps it, so a second prefix is not put in front.
    if (finish && pfd && pfd->base_font && pdf_base_font_is_subset(pfd->base_font) &&
        !pdf_has_subset_prefix(data, size) && pfd->embed) {
        // A resource finished before keeps its tag; a new one takes the next.
        const bool tagged = pdf_has_subset_prefix(pdfont->BaseFont.data, pdfont->BaseFont.size);
        int code;
        if (tagged) {
            // The old tag is read from pdfont->BaseFont, which is one reason why the old name is
            // freed further down and not earlier.
            code = pdf_put_subset_prefix(mem, &data, &size, reinterpret_cast<const char*>(pdfont->BaseFont.data));
            if (code < 0) code = kq_note_error(kq_error_vmerror);
        } else {
            code = pdf_add_subset_prefix(mem, &data, &size, pdfont->used, pdfont->count, pdev->subset_tags_made);
            // The counter goes into the making of the tag and advances just on success.
            if (code >= 0) ++pdev->subset_tags_made;
        }
        if (code < 0) {
            kq_free_object(mem, data, "pdf_compute_BaseFont");
            return code;
        }
        // No later comparison by UID may match the prefixed copy.
        kq_font* copied = pdf_base_font_font(pfd->base_font, false);
        if (copied) {
            auto* bcopied = static_cast<kq_font_base*>(copied);
            // An extended UID owns its array of values, which must be freed before uid_set_invalid
            // drops the pointer to it.
            if (uid_is_extended(&bcopied->UID) && bcopied->UID.xvalues)
                kq_free_object(copied->memory, bcopied->UID.xvalues, "kq_copy_font(UID)");
            uid_set_invalid(&bcopied->UID);
        }
    }
    // From here on nothing can fail. The old name is freed unless it is static, and the new one,
    // being allocated, clears the static flag.
    if (!pdfont->BaseFont_static && pdfont->BaseFont.data)
        kq_free_object(mem, const_cast<std::uint8_t*>(pdfont->BaseFont.data), "pdf_compute_BaseFont");
    pdfont->BaseFont.data = data;
    pdfont->BaseFont.size = size;
    pdfont->BaseFont_static = 0;
    // The descriptor gets the same name, cut to the size of its FontName array. A Type 0 font is
    // left out because its name carries the CMap's.
    if (pdfont->FontType != ft_composite && pfd) {
        const std::uint32_t n = size < sizeof pfd->FontName ? size : static_cast<std::uint32_t>(sizeof pfd->FontName);
        if (n) std::memcpy(pfd->FontName, data, n);
        pfd->FontName_size = n;
    }
    return 0;
}

// ---- Object numbers and sources -------------------------------------------------------------

int pdf_assign_font_object_id(kx_device_pdf* pdev, pdf_font_resource_t* pdfont) {
    // An id of -1 means that no object number has been reserved. Repeated calls therefore do
    // nothing, and the descriptor is marked as used at the moment its font first gets a number.
    if (pdf_resource_id(&pdfont->common) == -1) {
        pdf_reserve_object_id(pdev, &pdfont->common, 0);
        if (pdfont->FontDescriptor) {
            const int code = pdf_mark_font_descriptor_used(pdev, pdfont->FontDescriptor);
            if (code < 0) return code;
        }
        if (pdfont->FontType == ft_composite) {
            pdf_font_resource_t* pdfont1 = pdfont->u.type0.DescendantFont;
            // The descendant may have its number already, for instance from another Type 0 font
            // that shares it.
            if (pdfont1 && pdf_resource_id(&pdfont1->common) == -1) {
                pdf_reserve_object_id(pdev, &pdfont1->common, 0);
                if (pdfont1->FontDescriptor) {
                            const int code = pdf_mark_font_descriptor_used(pdev, pdfont1->FontDescriptor);
                    if (code < 0) return code;
                }
            }
        }
    }
    return 0;
}

// The resource's own base font, as the standard fonts have, goes before the one of the descriptor.
// The result is null when there is neither, so callers must test it.
kq_font* pdf_font_resource_font(const pdf_font_resource_t* pdfont, bool complete) {
    if (pdfont->base_font) return pdf_base_font_font(pdfont->base_font, complete);
    if (pdfont->FontDescriptor && pdfont->FontDescriptor->base_font)
        return pdf_base_font_font(pdfont->FontDescriptor->base_font, complete);
    return nullptr;
}

std::int64_t pdf_font_id(const pdf_font_resource_t* pdfont) { return pdf_resource_id(&pdfont->common); }

// ---- Arrays ------------------------------------------------------------------------------

namespace {

// One array to grow: its slot, its element size (bits when 0) and its name.
struct pdf_font_array_t {
    // Address of the pointer in the resource, so that the loops can replace arrays of different
    // types in the same way.
    void** slot;
    std::uint32_t elem_size;
    // The new block, or null while there is none; it stays null for an array the resource does not
    // have.
    void* grown;
};

// 20 bits take 3 bytes, while 20 widths of 8 bytes take 160.
std::uint64_t pdf_font_array_bytes(const pdf_font_array_t& a, std::uint64_t count) {
    return a.elem_size == 0 ? (count + 7) / 8 : count * a.elem_size;
}

}  // namespace

int pdf_resize_resource_arrays(kx_device_pdf* pdev, pdf_font_resource_t* pdfont, int chars_count) {
    kq_memory_t* mem = pdev->memory;
    // The arrays just grow; a smaller or equal count leaves them alone.
    if (chars_count <= pdfont->count) return 0;
    const bool cid = pdf_font_is_cid(pdfont->FontType);
    // Six is the most that can be entered, for a CID TrueType font: the two common arrays and four
    // of its own. A new array of the resource that is indexed by CID must be added here too, with
    // room for it.
    pdf_font_array_t arrays[6];
    int n = 0;
    arrays[n++] = {reinterpret_cast<void**>(&pdfont->Widths), sizeof(double), nullptr};
    arrays[n++] = {reinterpret_cast<void**>(&pdfont->used), 0, nullptr};
    if (cid) {
        arrays[n++] = {reinterpret_cast<void**>(&pdfont->u.cidfont.v), sizeof(kq_point), nullptr};
        arrays[n++] = {reinterpret_cast<void**>(&pdfont->u.cidfont.Widths2), sizeof(double), nullptr};
        if (pdfont->FontType == ft_CID_TrueType)
            arrays[n++] = {reinterpret_cast<void**>(&pdfont->u.cidfont.CIDToGIDMap), sizeof(std::uint16_t), nullptr};
        arrays[n++] = {reinterpret_cast<void**>(&pdfont->u.cidfont.used2), 0, nullptr};
    }
    const auto old_count = static_cast<std::uint64_t>(pdfont->count);
    const auto new_count = static_cast<std::uint64_t>(chars_count);
    // Every new array is made before any old one is given up, so a failure
    // leaves the resource as it was.
    for (int i = 0; i < n; ++i) {
        // An array that was not made yet stays null; whoever makes it later uses the new count.
        if (!*arrays[i].slot) continue;
        const std::uint64_t bytes = pdf_font_array_bytes(arrays[i], new_count);
        arrays[i].grown = pdf_font_alloc_zeroed(mem, bytes, "pdf_resize_array");
        if (!arrays[i].grown) {
            for (int k = 0; k < i; ++k) pdf_font_free_array(mem, arrays[k].grown, "pdf_resize_array");
            return_error(kq_error_vmerror);
        }
    }
    for (int i = 0; i < n; ++i) {
        if (!arrays[i].grown) continue;
        // Just the old part is copied; the rest is zero from the allocation. Going from 10 to 20
        // CIDs, 2 bytes of a bit array are copied and the third stays clear.
        std::memcpy(arrays[i].grown, *arrays[i].slot, pdf_font_array_bytes(arrays[i], old_count));
        // The old count need not end on a byte: bits past it are clear already.
        kq_free_object(mem, *arrays[i].slot, "pdf_resize_array");
        *arrays[i].slot = arrays[i].grown;
    }
    // The count changes last, when each array present has the new length.
    pdfont->count = chars_count;
    return 0;
}

// Hands out the width arrays for a writing mode and makes those still missing. In horizontal mode
// w is Widths; in vertical mode w is Widths2, w0 is Widths and v holds the points. The arrays stay
// the property of the resource, and pdf_resize_resource_arrays may replace them, so the pointers
// must not be kept across a resize.
int pdf_obtain_cidfont_widths_arrays(kx_device_pdf* pdev, pdf_font_resource_t* pdfont, int wmode,
                                     double** w, double** w0, kq_point** v) {
    kq_memory_t* mem = pdev->memory;
    const auto count = static_cast<std::uint64_t>(pdfont->count < 0 ? 0 : pdfont->count);
    double* ww = wmode ? pdfont->u.cidfont.Widths2 : pdfont->Widths;
    double* ww0 = wmode ? pdfont->Widths : nullptr;
    kq_point* vv = wmode ? pdfont->u.cidfont.v : nullptr;
    double* new_w = nullptr;
    double* new_w0 = nullptr;
    kq_point* new_v = nullptr;
    if (!ww) {
        ww = new_w = static_cast<double*>(
            pdf_font_alloc_zeroed(mem, count * sizeof(double), "pdf_obtain_cidfont_widths_arrays"));
    }
    if (wmode && !ww0) {
        ww0 = new_w0 = static_cast<double*>(
            pdf_font_alloc_zeroed(mem, count * sizeof(double), "pdf_obtain_cidfont_widths_arrays"));
    }
    if (wmode && !vv) {
        vv = new_v = static_cast<kq_point*>(
            pdf_font_alloc_zeroed(mem, count * sizeof(kq_point), "pdf_obtain_cidfont_widths_arrays"));
    }
    if (!ww || (wmode && (!ww0 || !vv))) {
        // The new_ pointers tell the blocks made in this call from those the resource already had,
        // which must survive the failure.
        pdf_font_free_array(mem, new_w, "pdf_obtain_cidfont_widths_arrays");
        pdf_font_free_array(mem, new_w0, "pdf_obtain_cidfont_widths_arrays");
        pdf_font_free_array(mem, new_v, "pdf_obtain_cidfont_widths_arrays");
        return_error(kq_error_vmerror);
    }
    if (wmode) {
        pdfont->u.cidfont.Widths2 = ww;
        pdfont->Widths = ww0;
        pdfont->u.cidfont.v = vv;
    } else {
        pdfont->Widths = ww;
    }
    *w = ww;
    // A caller that does not need w0 or v may pass null for them; in horizontal mode both are set
    // to null.
    if (w0) *w0 = ww0;
    if (v) *v = vv;
    return 0;
}

// ---- Standard fonts ----------------------------------------------------------------------

pdf_outline_fonts_t* pdf_outline_fonts_alloc(kq_memory_t* mem) {
    // Both blocks start as zeros, so each standard font begins with no resource. If one of the two
    // allocations fails, the other block is given back.
    auto* pofs = static_cast<pdf_outline_fonts_t*>(
        pdf_font_alloc_zeroed(mem, sizeof(pdf_outline_fonts_t), "pdf_outline_fonts_alloc(outline_fonts)"));
    auto* ppsf = static_cast<pdf_standard_font_t*>(pdf_font_alloc_zeroed(
        mem, PDF_NUM_STANDARD_FONTS * sizeof(pdf_standard_font_t), "pdf_outline_fonts_alloc(standard_fonts)"));
    if (!pofs || !ppsf) {
        pdf_font_free_array(mem, pofs, "pdf_outline_fonts_alloc(outline_fonts)");
        pdf_font_free_array(mem, ppsf, "pdf_outline_fonts_alloc(standard_fonts)");
        return nullptr;
    }
    pofs->standard_fonts = ppsf;
    return pofs;
}

void pdf_outline_fonts_free(kq_memory_t* mem, pdf_outline_fonts_t* pofs) {
    if (!pofs) return;
    // This frees the table alone; the font resources its entries point to are not freed here.
    pdf_font_free_array(mem, pofs->standard_fonts, "pdf_outline_fonts_alloc(standard_fonts)");
    kq_free_object(mem, pofs, "pdf_outline_fonts_alloc(outline_fonts)");
}

pdf_standard_font_t* pdf_standard_fonts(const kx_device_pdf* pdev) {
    // The table hangs from the device's text data; callers must be ready for null when there are
    // no outline fonts.
    pdf_outline_fonts_t* pofs = pdf_text_outline_fonts(pdev->text);
    return pofs ? pofs->standard_fonts : nullptr;
}

void pdf_clean_standard_fonts(const kx_device_pdf* pdev) {
    pdf_standard_font_t* ppsf = pdf_standard_fonts(pdev);
    // Forgets the resources and their saved matrices without freeing anything, after which the
    // entries can be filled again.
    if (ppsf) std::memset(static_cast<void*>(ppsf), 0, PDF_NUM_STANDARD_FONTS * sizeof(*ppsf));
}

// Returns the table index of an exactly matching name, or -1: "Helvetica" gives 4, "Arial" gives
// -1. As the sizes are compared first, memcmp reads no more bytes than either name has.
int pdf_find_standard_font_name(const std::uint8_t* str, std::uint32_t size) {
    for (int i = 0; standard_font_info[i].fname; ++i) {
        const pdf_standard_font_info_t& ppsf = standard_font_info[i];
        if (static_cast<std::uint32_t>(ppsf.size) == size && std::memcmp(ppsf.fname, str, size) == 0) return i;
    }
    return -1;
}

// ---- CIDSystemInfo -------------------------------------------------------------------------

int pdf_write_cid_system_info_to_stream(kx_device_pdf* pdev, stream* s, const kq_cid_system_info_t* pcidsi,
                                        std::int64_t object_id) {
    // Local copies, because encryption works in place and must not change the font's own strings.
    std::uint8_t Registry[32], Ordering[32];
    // A string of 32 bytes still fits; 33 gives limitcheck before anything is copied or written.
    if (pcidsi->Registry.size > sizeof Registry || pcidsi->Ordering.size > sizeof Ordering)
        return_error(kq_error_limitcheck);
    if (pcidsi->Registry.size) std::memcpy(Registry, pcidsi->Registry.data, pcidsi->Registry.size);
    if (pcidsi->Ordering.size) std::memcpy(Ordering, pcidsi->Ordering.data, pcidsi->Ordering.size);
    if (pdev->KeyLength && object_id > 0) {
        stream_arcfour_state sarc4;
        int code = pdf_encrypt_init(pdev, object_id, &sarc4);
        if (code < 0) return code;
        s_arcfour_process_buffer(&sarc4, Registry, pcidsi->Registry.size);
        // The cipher state has moved on while encrypting Registry. PDF encrypts each string from
        // the start of the key stream, so the state is set up again for Ordering.
        code = pdf_encrypt_init(pdev, object_id, &sarc4);
        if (code < 0) return code;
        s_arcfour_process_buffer(&sarc4, Ordering, pcidsi->Ordering.size);
    }
    stream_puts(s, "<<\n/Registry");
    s_write_ps_string(s, Registry, pcidsi->Registry.size, print_hex_not_ok);
    stream_puts(s, "\n/Ordering");
    s_write_ps_string(s, Ordering, pcidsi->Ordering.size, print_hex_not_ok);
    pprintd1(s, "\n/Supplement %d\n>>\n", pcidsi->Supplement);
    return 0;
}

int pdf_write_cid_system_info(kx_device_pdf* pdev, const kq_cid_system_info_t* pcidsi, std::int64_t object_id) {
    return pdf_write_cid_system_info_to_stream(pdev, pdev->output_stream, pcidsi, object_id);
}

int pdf_write_cid_systemInfo_separate(kx_device_pdf* pdev, const kq_cid_system_info_t* pcidsi, std::int64_t* id) {
    *id = pdf_begin_separate(pdev, rt_cid_system_info);
    // The number goes along because the strings are encrypted with a key that depends on the
    // object they stand in.
    const int code = pdf_write_cid_system_info(pdev, pcidsi, *id);
    // The object is ended even when writing it failed, so that each begin has its end; the earlier
    // error is the one reported.
    const int code1 = pdf_end_separate(pdev, rt_cid_system_info);
    return code < 0 ? code : code1;
}

}  // namespace corvane
