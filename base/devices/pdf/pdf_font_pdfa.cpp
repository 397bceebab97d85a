// PDF/A and TrueType fonts: a simple TrueType font whose codes differ from
// its base encoding cannot carry Differences there, so at document end it
// becomes a CIDFontType 2 font whose CIDs are the one-byte codes, mapped to
// glyphs by a CIDToGIDMap, under a Type 0 font with the one-byte identity
// CMap "OneByteIdentityH".  The Type 0 font takes over the object number
// the pages already refer to.
#include <cstdio>
#include <cstring>

#include "base/core/errors.h"
#include "base/devices/pdf/cos.h"
#include "base/devices/pdf/pdf_font_write.h"
#include "base/font/cid_system_info.h"
#include "base/param/param_print.h"
#include "base/stream/stream.h"
#include "base/stream/stream_print.h"
#include "base/truetype/type42.h"

namespace corvane {

namespace {

const kq_cid_system_info_t pfa_cidsi = {
    {reinterpret_cast<const std::uint8_t*>("Adobe"), 5},
    {reinterpret_cast<const std::uint8_t*>("Identity"), 8},
    0,
};

const char* const pfa_OneByteIdentityH[24] = {
    "/CIDInit /ProcSet findresource begin",
    "12 dict begin",
    "begincmap",
    "/CIDSystemInfo 3 dict dup begin",
    "/Registry (Adobe) def",
    "/Ordering (Identity) def",
    "/Supplement 0 def",
    "end def",
    "/CMapName /OneByteIdentityH def",
    "/CMapVersion 1.000 def",
    "/CMapType 1 def",
    "/UIDOffset 0 def",
    "/XUID [1 10 25404 9999] def",
    "/WMode 0 def",
    "1 begincodespacerange",
    "<00> <FF>",
    "endcodespacerange",
    "1 begincidrange",
    "<00> <FF> 0",
    "endcidrange",
    "endcmap",
    "CMapName currentdict /CMap defineresource pop",
    "end",
    "end",
};

const kq_const_string pfa_cmap_name = {reinterpret_cast<const std::uint8_t*>("OneByteIdentityH"), 16};

}  // namespace

int pdf_write_OneByteIdentityH(kx_device_pdf* pdev) {
    if (pdev->OneByteIdentityH_CIDSystemInfo_id == 0) {
        std::int64_t id = 0;
        const int code = pdf_write_cid_systemInfo_separate(pdev, &pfa_cidsi, &id);
        if (code < 0) return code;
        pdev->OneByteIdentityH_CIDSystemInfo_id = id;
    }
    if (pdev->OneByteIdentityH_id != 0) return 0;
    pdf_data_writer_t writer{};
    int code = pdf_begin_data_stream(pdev, &writer, pdev->CompressFonts ? DATA_STREAM_COMPRESS : 0, 0);
    if (code < 0) return code;
    cos_dict_t* pcd = cos_stream_dict(writer.pres->object);
    char ref[32];
    std::snprintf(ref, sizeof ref, "%ld 0 R", static_cast<long>(pdev->OneByteIdentityH_CIDSystemInfo_id));
    code = cos_dict_put_c_strings(pcd, "/CMapName", "/OneByteIdentityH");
    if (code >= 0) code = cos_dict_put_string_copy(pcd, "/CIDSystemInfo", ref);
    if (code >= 0) code = cos_dict_put_c_strings(pcd, "/Type", "/CMap");
    for (const char* line : pfa_OneByteIdentityH) {
        if (code < 0) break;
        stream_puts(writer.binary.strm, line);
        stream_puts(writer.binary.strm, "\n");
    }
    const std::int64_t id = pdf_resource_id(writer.pres);
    const int end = pdf_end_data(&writer);
    if (code < 0) return code;
    if (end < 0) return end;
    pdev->OneByteIdentityH_id = id;
    return 0;
}

int pdf_convert_truetype_font_descriptor(kx_device_pdf* pdev, pdf_font_resource_t* pdfont) {
    kq_memory_t* mem = pdev->memory;
    pdf_font_descriptor_t* pfd = pdfont->FontDescriptor;
    if (!pfd || !pfd->base_font) return_error(kq_error_rangecheck);
    pdf_base_font_t* pbfont = pfd->base_font;
    const int n = pbfont->num_glyphs < 0 ? 0 : pbfont->num_glyphs;
    // The map covers every code as well as every glyph: a code at or above
    // the glyph count keeps glyph 0 there and gets no CIDSet bit.
    const int map_count = n > pdfont->count ? n : pdfont->count;
    const std::uint32_t cidset_size = static_cast<std::uint32_t>((n + 7) / 8);
    auto* cidset = static_cast<std::uint8_t*>(
        kq_alloc_bytes(mem, cidset_size ? cidset_size : 1, "pdf_convert_truetype_font_descriptor"));
    auto* map = static_cast<std::uint16_t*>(kq_alloc_bytes(
        mem, static_cast<std::uint32_t>(map_count > 0 ? map_count : 1) * sizeof(std::uint16_t),
        "pdf_convert_truetype_font_descriptor"));
    if (!cidset || !map) {
        if (cidset) kq_free_object(mem, cidset, "pdf_convert_truetype_font_descriptor");
        if (map) kq_free_object(mem, map, "pdf_convert_truetype_font_descriptor");
        return_error(kq_error_vmerror);
    }
    std::memset(cidset, 0, cidset_size ? cidset_size : 1);
    std::memset(map, 0, static_cast<std::size_t>(map_count > 0 ? map_count : 1) * sizeof(std::uint16_t));
    pfd->FontType = ft_CID_TrueType;
    kq_font* font = pdf_base_font_font(pbfont, false);
    pdf_encoding_element_t* enc = pdfont->u.simple.Encoding;
    int first = pdfont->u.simple.FirstChar, last = pdfont->u.simple.LastChar;
    if (first < 0) first = 0;
    if (last > 255) last = 255;
    for (int ch = first; enc && font && ch <= last; ++ch) {
        if (enc[ch].glyph == kq_no_glyph) continue;
        kq_glyph g = font->procs.encode_char(font, static_cast<kq_char>(ch), GLYPH_SPACE_INDEX);
        // A font shown by glyph index has no encoding in its copy: the
        // resource's own element holds the index.
        if (g == kq_no_glyph && enc[ch].glyph >= kq_min_glyph_index) g = enc[ch].glyph;
        if (ch >= n) continue;   // no place in the CIDSet; the map keeps glyph 0
        std::uint32_t gid = 0;
        if (g != kq_no_glyph && g >= kq_min_glyph_index && g - kq_min_glyph_index < 0x10000)
            gid = static_cast<std::uint32_t>(g - kq_min_glyph_index);
        cidset[ch >> 3] |= static_cast<std::uint8_t>(0x80 >> (ch & 7));
        map[ch] = static_cast<std::uint16_t>(gid);
    }
    if (pbfont->CIDSet) kq_free_object(mem, pbfont->CIDSet, "pdf_base_font_t(CIDSet)");
    pbfont->CIDSet = cidset;
    pbfont->CIDSet_size = cidset_size;
    // The simple part of the record gives way to the CIDFont part.
    if (enc) kq_free_object(mem, enc, "font_resource_encoded_alloc");
    if (pdfont->u.simple.v) kq_free_object(mem, pdfont->u.simple.v, "pdf_font_simple_alloc");
    std::memset(static_cast<void*>(&pdfont->u), 0, sizeof pdfont->u);
    pdfont->u.cidfont.CIDToGIDMap = map;
    pdfont->u.cidfont.Widths2 = nullptr;
    pdfont->u.cidfont.v = nullptr;
    pdfont->u.cidfont.used2 = nullptr;
    return 0;
}

int pdf_convert_truetype_font(kx_device_pdf* pdev, pdf_font_resource_t* pdfont) {
    if (!pdev->PDFA || pdfont->FontType != ft_TrueType || pdf_font_id(pdfont) <= 0) return 0;
    const int ch = pdfont->u.simple.Encoding ? pdf_different_encoding_index(pdfont, 0) : 256;
    if (ch < 0) return ch;
    if (ch == 256) return 0;
    // The Type 0 font is made first: its failure leaves the TrueType font as it was.
    pdf_font_resource_t* pdfont0 = nullptr;
    int code = pdf_font_type0_alloc(pdev, &pdfont0, pdfont->common.rid + 1, pdfont, &pfa_cmap_name);
    if (code < 0) return code;
    code = pdf_convert_truetype_font_descriptor(pdev, pdfont);
    if (code < 0) {
        pdf_forget_resource(pdev, &pdfont0->common, rt_font);
        return code;
    }
    pdfont->FontType = ft_CID_TrueType;
    pdfont->write_contents = pdf_write_contents_cid2;
    pdfont->u.cidfont.parent = pdfont0;
    const std::int64_t id = pdf_font_id(pdfont);
    pdf_reserve_object_id(pdev, &pdfont0->common, id);
    pdf_reserve_object_id(pdev, &pdfont->common, 0);
    pdfont0->common.where_used = pdfont->common.where_used;
    pdfont0->common.global = pdfont->common.global;
    code = pdf_write_OneByteIdentityH(pdev);
    if (code < 0) return code;
    pdfont->u.cidfont.CIDSystemInfo_id = pdev->OneByteIdentityH_CIDSystemInfo_id;
    std::snprintf(pdfont0->u.type0.Encoding_name, sizeof pdfont0->u.type0.Encoding_name, "%ld 0 R",
                  static_cast<long>(pdev->OneByteIdentityH_id));
    pdfont0->res_ToUnicode = pdfont->res_ToUnicode;
    pdfont0->cmap_ToUnicode = pdfont->cmap_ToUnicode;
    pdfont->res_ToUnicode = nullptr;
    pdfont->cmap_ToUnicode = nullptr;
    return 0;
}

}  // namespace corvane
