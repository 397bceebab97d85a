// Composite-font text on the PDF writer.
//
// A Type 0 font that picks descendants by escapes, shifts or code ranges is
// cut into runs of one-byte codes, one run per descendant, each shown as a
// simple-font string.  A Type 0 font with a CMap keeps its codes: each code
// is decoded to a CID of a CIDFont descendant, the CID's glyph, width and
// glyph index go into a CIDFont resource, and the codes are shown in a Type 0
// resource over it whose Encoding names the CMap (a predefined name, an
// identity, or the CMap written as a stream).  Runs of a Type 3 descendant
// are shown in its own resource by the codes of their glyph procedures; a
// text with a Type 3 glyph not captured yet goes whole to the library's
// show, which builds and captures it.  Glyphs given as CIDs are shown as
// 2-byte codes through a Type 0 wrapper with an identity CMap.
//
// Positions: every character's advance as the viewer will compute it (the
// stored width) is compared with the source font's real advance, and the
// difference becomes a move of the text state, as for simple fonts.
#include "base/devices/pdf/pdf_text_cid.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/core/lib_ctx.h"
#include "base/devices/pdf/pdf_font_write.h"
#include "base/devices/pdf/pdf_text.h"
#include "base/devices/pdf/pdf_text_encode.h"
#include "base/font/cid_font.h"
#include "base/font/type0.h"
#include "base/path/path.h"
#include "base/state/imager_state.h"

namespace corvane {

namespace {

kx_device_pdf* pte_pdev(const kq_text_enum_t* pte) { return static_cast<kx_device_pdf*>(pte->dev); }

// The predefined CMaps: each compatibility level may name the list from its
// starting point to the end.
const char* const standard_cmap_names[] = {
    // 1.5
    "UniGB-UTF16-H", "UniGB-UTF16-V", "GBKp-EUC-H", "GBKp-EUC-V", "HKscs-B5-H", "HKscs-B5-V",
    "UniCNS-UTF16-H", "UniCNS-UTF16-V", "UniJIS-UTF16-H", "UniJIS-UTF16-V", "UniKS-UTF16-H", "UniKS-UTF16-V",
    // 1.4
    "GBKp-EUC-H", "GBKp-EUC-V", "GBK2K-H", "GBK2K-V", "HKscs-B5-H", "HKscs-B5-V",
    // 1.3
    "GBpc-EUC-V", "GBK-EUC-H", "GBK-EUC-V", "UniGB-UCS2-H", "UniGB-UCS2-V", "ETenms-B5-H", "ETenms-B5-V",
    "UniCNS-UCS2-H", "UniCNS-UCS2-V", "90msp-RKSJ-H", "90msp-RKSJ-V", "EUC-H", "EUC-V", "UniJIS-UCS2-H",
    "UniJIS-UCS2-V", "UniJIS-UCS2-HW-H", "UniJIS-UCS2-HW-V", "KSCms-UHC-HW-H", "KSCms-UHC-HW-V", "UniKS-UCS2-H",
    "UniKS-UCS2-V",
    // every level
    "GB-EUC-H", "GB-EUC-V", "GBpc-EUC-H", "B5pc-H", "B5pc-V", "ETen-B5-H", "ETen-B5-V", "CNS-EUC-H", "CNS-EUC-V",
    "83pv-RKSJ-H", "90ms-RKSJ-H", "90ms-RKSJ-V", "90pv-RKSJ-H", "Add-RKSJ-H", "Add-RKSJ-V", "Ext-RKSJ-H",
    "Ext-RKSJ-V", "H", "V", "KSC-EUC-H", "KSC-EUC-V", "KSCms-UHC-H", "KSCms-UHC-V", "KSCpc-EUC-H", "Identity-H",
    "Identity-V",
};
constexpr int standard_cmap_count = static_cast<int>(sizeof standard_cmap_names / sizeof standard_cmap_names[0]);
static_assert(standard_cmap_count == 12 + 6 + 21 + 26);
constexpr int standard_cmaps_from_1_4 = 12;
constexpr int standard_cmaps_from_1_3 = 18;
constexpr int standard_cmaps_always = 39;

bool bit_of(const std::uint8_t* bits, std::uint32_t n) { return (bits[n >> 3] & (0x80 >> (n & 7))) != 0; }
void set_bit(std::uint8_t* bits, std::uint32_t n) { bits[n >> 3] |= static_cast<std::uint8_t>(0x80 >> (n & 7)); }

// The CIDCount of a CIDFont, 0 for other fonts.
int cid_count_of(const kq_font* font) {
    int n = 0;
    if (font->FontType == ft_CID_encrypted) n = static_cast<const kq_font_cid0*>(font)->cidata.CIDCount;
    else if (font->FontType == ft_CID_TrueType) n = static_cast<const kq_font_cid2*>(font)->cidata.CIDCount;
    return n < 0 ? 0 : n;
}

// Whether the source CIDFont has a glyph for the CID glyph: a CID below its
// CIDCount that its glyph index map or its glyph data knows.
bool source_has_cid(kq_font* font, kq_glyph glyph) {
    const std::uint64_t cid = glyph - kq_min_cid_glyph;
    if (glyph < kq_min_cid_glyph || cid >= static_cast<std::uint64_t>(cid_count_of(font)) || cid > 65535) return false;
    if (font->FontType == ft_CID_TrueType) {
        auto* cid2 = static_cast<kq_font_cid2*>(font);
        return cid2->cidata.CIDMap_proc && cid2->cidata.CIDMap_proc(cid2, glyph) >= 0;
    }
    auto* cid0 = static_cast<kq_font_cid0*>(font);
    if (!cid0->cidata.glyph_data) return false;
    kq_glyph_data_t gd{};
    int fidx = 0;
    if (cid0->cidata.glyph_data(cid0, glyph, &gd, &fidx) < 0) return false;
    kq_glyph_data_free(&gd, "source_has_cid");
    return true;
}

// One character of a composite text: where its bytes are, its code and
// glyph, the descendant that shows it and the descendant's index.
struct composite_char {
    std::uint32_t start, end;
    kq_char chr;
    kq_glyph glyph;
    kq_font* desc;
    int font_index;
};

// The next character of `scan` (a working copy of the enumerator): 0, 2 at
// the end of the text, or the decoding error.
int next_composite_char(kq_text_enum_t* scan, kq_font* root, composite_char* c) {
    c->start = scan->index;
    c->chr = kq_no_char;
    c->glyph = kq_no_glyph;
    const int code = root->procs.next_char_glyph(scan, &c->chr, &c->glyph);
    if (code < 0 || code == 2) return code;
    const int depth = scan->font_stack.depth;
    if (depth < 0 || depth > MAX_FONT_STACK) return_error(kq_error_invalidfont);
    c->desc = scan->font_stack.items[depth].font;
    c->font_index = depth > 0 ? scan->font_stack.items[depth - 1].index : 0;
    c->end = scan->index;
    return 0;
}

// The current point of the text's path moved to `p` (device pixels).
int move_current_point(pdf_text_enum_t* penum, const kq_point& p) {
    if (!penum->path) return 0;
    const int code = kx_path_add_point(penum->path, float2fixed(p.x), float2fixed(p.y));
    if (code < 0) return code;
    if (kq_imager_state* pis = penum->imager_state) {
        pis->current_point = p;
        pis->subpath_start = p;
        pis->current_point_valid = 1;
    }
    return 0;
}

// The extra advance of a character from the operation's spacing: device pixels.
kq_point spacing_of(const kq_text_params_t& text, kq_char chr, const kq_matrix* ctm) {
    kq_point d{0, 0};
    if (text.operation & TEXT_ADD_TO_ALL_WIDTHS) d = pdf_distance(text.delta_all.x, text.delta_all.y, ctm);
    if ((text.operation & TEXT_ADD_TO_SPACE_WIDTH) && chr == text.space) {
        const kq_point s = pdf_distance(text.delta_space.x, text.delta_space.y, ctm);
        d.x += s.x;
        d.y += s.y;
    }
    return d;
}

// A ToUnicode value of a composite code, from the descendant or else the
// Type 0 font, kept in the parent resource's map.
int add_composite_to_unicode(kx_device_pdf* pdev, pdf_font_resource_t* parent, kq_font* desc, kq_font* root,
                             kq_char chr, std::uint32_t code_size) {
    // A shared identity map serves a CMap of Unicode values already.
    if (parent->res_ToUnicode) return 0;
    if (chr == kq_no_char || chr > 0xffff) return 0;
    const kq_glyph glyph = kq_min_cid_glyph + chr;
    kq_char unicode = desc->procs.decode_glyph(desc, glyph, static_cast<int>(chr));
    if (unicode == kq_no_char) unicode = root->procs.decode_glyph(root, glyph, static_cast<int>(chr));
    if (unicode == kq_no_char) return 0;
    if (!parent->cmap_ToUnicode) {
        const int key_size = code_size <= 1 ? 1 : 2;
        const int code = kq_cmap_ToUnicode_alloc(pdev->memory, 0, key_size == 1 ? 256 : 65536, key_size,
                                                 &parent->cmap_ToUnicode);
        if (code < 0) return code;
    }
    const int num_codes = static_cast<const kq_cmap_ToUnicode_t*>(parent->cmap_ToUnicode)->num_codes;
    if (chr >= static_cast<kq_char>(num_codes)) return 0;
    kq_cmap_ToUnicode_add_pair(parent->cmap_ToUnicode, static_cast<int>(chr), static_cast<unsigned>(unicode));
    return 0;
}

// Whether the CMap's codes are Unicode values in one code-space range of
// 2-byte codes.
bool is_unicode_2byte_cmap(const kq_cmap_t* pcmap) {
    if (!pcmap->from_Unicode) return false;
    kq_cmap_ranges_enum_t e{};
    kq_cmap_ranges_enum_init(pcmap, &e);
    int ranges = 0;
    for (;;) {
        const int code = kq_cmap_enum_next_range(&e);
        if (code < 0) return false;
        if (code > 0) break;
        if (e.range.size != 2) return false;
        ++ranges;
    }
    return ranges == 1;
}

}  // namespace

// ---- Encodings of Type 0 resources ------------------------------------------------------------

bool pdf_is_standard_cmap_name(const std::uint8_t* name, std::uint32_t size, double level) {
    const int first = level >= 1.5 ? 0 : level >= 1.4 ? standard_cmaps_from_1_4
                                     : level >= 1.3 ? standard_cmaps_from_1_3
                                                    : standard_cmaps_always;
    for (int i = first; i < standard_cmap_count; ++i) {
        const char* n = standard_cmap_names[i];
        if (std::strlen(n) == size && std::memcmp(n, name, size) == 0) return true;
    }
    return false;
}

int pdf_type0_set_encoding(kx_device_pdf* pdev, pdf_font_resource_t* pdfont, const kq_cmap_t* pcmap,
                           int font_index) {
    auto& t0 = pdfont->u.type0;
    if (t0.Encoding_name[0]) return 0;
    const kq_const_string& name = pcmap->CMapName;
    if (name.size < sizeof t0.Encoding_name - 1 &&
        pdf_is_standard_cmap_name(name.data, name.size, pdev->CompatibilityLevel)) {
        t0.Encoding_name[0] = '/';
        std::memcpy(t0.Encoding_name + 1, name.data, name.size);
        t0.Encoding_name[name.size + 1] = 0;
        t0.cmap_is_standard = 1;
    } else if (kq_cmap_is_identity(pcmap, font_index) > 0) {
        std::snprintf(t0.Encoding_name, sizeof t0.Encoding_name, "%s",
                      pcmap->WMode ? "/Identity-V" : "/Identity-H");
    } else {
        // One stream per CMap and descendant: another Type 0 resource may
        // have written it already.
        const std::uint64_t key = pcmap->id + static_cast<std::uint64_t>(font_index) + 1;
        const pdf_font_resource_t* same = nullptr;
        for (int i = 0; i < NUM_RESOURCE_CHAINS && !same; ++i) {
            for (pdf_resource_t* pres = pdev->resources[rt_font][i]; pres; pres = pres->next) {
                const auto* p = reinterpret_cast<const pdf_font_resource_t*>(pres);
                if (p != pdfont && p->FontType == ft_composite && p->u.type0.cmap_key == key &&
                    p->u.type0.Encoding_name[0]) {
                    same = p;
                    break;
                }
            }
        }
        if (same) {
            std::memcpy(t0.Encoding_name, same->u.type0.Encoding_name, sizeof t0.Encoding_name);
        } else {
            pdf_resource_t* pres = nullptr;
            const int code = pdf_cmap_alloc(pdev, pcmap, &pres, font_index);
            if (code < 0) return code;
            std::snprintf(t0.Encoding_name, sizeof t0.Encoding_name, "%ld 0 R",
                          static_cast<long>(pdf_resource_id(pres)));
        }
        t0.cmap_key = key;
    }
    // The resource outlives the CMap: it keeps a copy of the name.
    if (!t0.CMapName_owned) {
        auto* copy = static_cast<std::uint8_t*>(
            kq_alloc_bytes(pdev->memory, name.size ? name.size : 1, "pdf_font_resource_t(CMapName)"));
        if (!copy) return_error(kq_error_vmerror);
        if (name.size) std::memcpy(copy, name.data, name.size);
        t0.CMapName = {copy, name.size};
        t0.CMapName_owned = 1;
    }
    if (!pdfont->res_ToUnicode && is_unicode_2byte_cmap(pcmap)) {
        const int w = pcmap->WMode ? 1 : 0;
        if (!pdev->Identity_ToUnicode_CMaps[w]) {
            kq_cmap_t* identity = nullptr;
            int code = kq_cmap_create_char_identity(&identity, 2, w, pdev->memory);
            if (code < 0) return code;
            pdf_resource_t* pres = nullptr;
            code = pdf_cmap_alloc(pdev, identity, &pres, -1);
            kq_cmap_free(identity);
            if (code < 0) return code;
            pdev->Identity_ToUnicode_CMaps[w] = pres;
        }
        pdfont->res_ToUnicode = pdev->Identity_ToUnicode_CMaps[w];
    }
    return 0;
}

// ---- Missing glyphs -------------------------------------------------------------------------

bool pdf_report_missing_cid(kx_device_pdf* pdev, pdf_font_resource_t* pdsubf, int count, std::uint32_t cid,
                            kq_glyph glyph, const kq_font* font) {
    if (count < 0) count = 0;
    if (count > 65536) count = 65536;
    auto& r = pdsubf->u.cidfont;
    if (!r.missing_reported || r.missing_count < count) {
        // count CIDs and one bit for every CID at or above count.
        const std::uint32_t bytes = (static_cast<std::uint32_t>(count) + 1 + 7) / 8;
        auto* bits = static_cast<std::uint8_t*>(kq_alloc_bytes(pdev->memory, bytes, "pdf_cid_missing_reported"));
        if (bits) {
            std::memset(bits, 0, bytes);
            if (r.missing_reported) {
                for (int i = 0; i < r.missing_count; ++i) {
                    if (bit_of(r.missing_reported, static_cast<std::uint32_t>(i)))
                        set_bit(bits, static_cast<std::uint32_t>(i));
                }
                kq_free_object(pdev->memory, r.missing_reported, "pdf_cid_missing_reported");
            }
            r.missing_reported = bits;
            r.missing_count = count;
        }
    }
    if (r.missing_reported) {
        const std::uint32_t n = cid < static_cast<std::uint32_t>(r.missing_count)
                                    ? cid
                                    : static_cast<std::uint32_t>(r.missing_count);
        if (bit_of(r.missing_reported, n)) return false;
        set_bit(r.missing_reported, n);
    }
    char name[48];
    const std::uint32_t n = font->font_name.size < 47 ? font->font_name.size : 47;
    std::memcpy(name, font->font_name.chars, n);
    name[n] = 0;
    emprintf_program_ident(pdev->memory, kq_program_name(), kq_revision_number());
    errprintf(pdev->memory,
              "Missing glyph CID=%d, glyph=%04x in the font %s . The output PDF may fail with some viewers.\n",
              static_cast<int>(cid), static_cast<unsigned>(glyph - kq_min_cid_glyph), name);
    return true;
}

// ---- CMap text ----------------------------------------------------------------------------

namespace {

// What one CID of a CIDFont resource gives the text: the CID written (0 for a
// missing glyph), the widths in thousandths of text space as the viewer and
// as the source font advance, and whether the viewer's advance is unknown.
struct cid_placement {
    int cid;
    kq_point width;      // stored width
    kq_point real;       // the source's advance
    bool unknown;        // a missing glyph: the viewer takes the default width
};

// Enters the CID of `glyph` into the CIDFont resource: arrays grown, glyph
// copied into the subset, widths, glyph index and used bits; a glyph the
// font lacks is reported and counts as CID 0.
int place_cid(kx_device_pdf* pdev, pdf_font_resource_t* pdsubf, kq_font* desc, kq_glyph glyph, int wmode,
              cid_placement* out) {
    std::uint8_t* glyph_usage = nullptr;
    double* real_widths = nullptr;
    int num_chars = 0, num_widths = 0;
    int code = pdf_attached_font_resource(pdev, desc, nullptr, &glyph_usage, &real_widths, &num_chars, &num_widths);
    if (code < 0) return code;
    const int cid_count = cid_count_of(desc);
    const std::uint64_t cid64 = glyph - kq_min_cid_glyph;
    // A CID beyond the font's CIDs (or the cache's) never reaches the arrays.
    bool missing = cid64 >= static_cast<std::uint64_t>(cid_count) || cid64 > 65535 ||
                   cid64 >= static_cast<std::uint64_t>(num_chars);
    int cid = missing ? 0 : static_cast<int>(cid64);
    code = pdf_resize_resource_arrays(pdev, pdsubf, cid + 1);
    if (code < 0) return code;
    double* w = nullptr;
    double* w0 = nullptr;
    kq_point* v = nullptr;
    code = pdf_obtain_cidfont_widths_arrays(pdev, pdsubf, wmode, &w, &w0, &v);
    if (code < 0) return code;
    if (!missing && pdsubf->FontDescriptor) {
        code = pdf_font_used_glyph(pdsubf->FontDescriptor, glyph, desc);
        if (code == kq_error_rangecheck) missing = true;
        else if (code < 0) return code;
    }
    out->unknown = missing;
    if (missing) {
        pdf_report_missing_cid(pdev, pdsubf, cid_count, static_cast<std::uint32_t>(std::min<std::uint64_t>(cid64, 0xffffffffu)),
                               glyph, desc);
        cid = 0;
        if (pdsubf->FontDescriptor) {
            code = pdf_font_used_glyph(pdsubf->FontDescriptor, kq_min_cid_glyph, desc);
            if (code < 0 && code != kq_error_rangecheck) return code;
        }
        glyph = kq_min_cid_glyph;
    }
    pdf_glyph_widths_t pw{};
    code = pdf_glyph_widths(pdsubf, wmode, glyph, desc, &pw, nullptr);
    if (code < 0) return code;
    if (wmode && code > 0) {
        // A glyph without vertical metrics advances down by the top of the
        // font's box with its origin where it is, as the glyph is drawn.
        kq_matrix m{};
        if (glyph_orig_matrix(desc, glyph, &m) >= 0) {
            kq_matrix_scale(&m, 1000, 1000, &m);
            const kq_point d = pdf_distance(0, -static_cast<const kq_font_base*>(desc)->FontBBox.q.y, &m);
            pw.Width.xy = {0, d.y};
            pw.Width.w = d.y;
            pw.Width.v = {0, 0};
            pw.real_width = pw.Width;
        }
    }
    // The widths of the CID written (CID 0 for a missing glyph: the missing
    // CID itself gets none).
    {
        w[cid] = pw.Width.w;
        if (wmode) {
            v[cid] = pw.Width.v;
            pdf_glyph_widths_t ph{};
            if (pdf_glyph_widths(pdsubf, 0, glyph, desc, &ph, nullptr) >= 0) w0[cid] = ph.Width.w;
        }
        if (real_widths && cid < num_widths) real_widths[cid] = pw.real_width.w;
    }
    if (!missing) {
        if (pdsubf->FontType == ft_CID_TrueType && pdsubf->u.cidfont.CIDToGIDMap && desc->FontType == ft_CID_TrueType) {
            auto* cid2 = static_cast<kq_font_cid2*>(desc);
            const int gid = cid2->cidata.CIDMap_proc ? cid2->cidata.CIDMap_proc(cid2, glyph) : -1;
            if (gid >= 0 && gid <= 0xffff) pdsubf->u.cidfont.CIDToGIDMap[cid] = static_cast<std::uint16_t>(gid);
        }
        if (glyph_usage && cid < num_chars) set_bit(glyph_usage, static_cast<std::uint32_t>(cid));
    }
    if (pdsubf->used) set_bit(pdsubf->used, static_cast<std::uint32_t>(cid));
    if (wmode && pdsubf->u.cidfont.used2) set_bit(pdsubf->u.cidfont.used2, static_cast<std::uint32_t>(cid));
    out->cid = cid;
    out->width = pw.Width.xy;
    out->real = pw.real_width.xy;
    return 0;
}

// The descendant's glyph of a composite character (a CMap gives CIDs or
// character codes, not this font's glyphs).
kq_glyph descendant_glyph(const composite_char& c) {
    if (c.glyph != kq_no_glyph && c.glyph < kq_min_cid_glyph) return c.glyph;
    return c.desc->procs.encode_char(c.desc, c.chr, GLYPH_SPACE_NAME);
}

// Shows the `n` codes gathered for one descendant (`glyphs` their glyphs,
// `ends` the text index after each) as a string of its resource, adding the
// advance to *total (device pixels) and moving the enumerator past what was
// written.  With `obtain` the descendant's resource is found or made first;
// otherwise the codes are already those of its resource.  `short_code` is
// returned when fewer codes were written than gathered.
int show_gathered_codes(pdf_text_enum_t* penum, kq_font* root, kq_font* desc, std::uint8_t* codes,
                        std::uint32_t n, kq_glyph* glyphs, const std::uint32_t* ends,
                        const kq_font_stack_t& end_stack, kq_point* total, const kq_matrix& ctm, bool obtain,
                        int short_code) {
    const std::uint32_t op = penum->text.operation;
    pdf_text_enum_t run = *penum;
    run.current_font = desc;
    run.cgp = nullptr;
    run.index = 0;
    run.text.operation = (op & ~std::uint32_t{TEXT_FROM_ANY}) | TEXT_FROM_STRING | TEXT_RETURN_WIDTH;
    run.text.data.bytes = codes;
    run.text.size = n;
    run.returned.total_width = {0, 0};
    kq_const_string str{codes, n};
    int code = 0;
    if (obtain) {
        pdf_font_resource_t* pdfont = nullptr;
        code = pdf_obtain_font_resource_unencoded(&run, &str, &pdfont, glyphs);
    }
    if (code >= 0) {
        kq_matrix fmat{};
        kq_matrix_multiply(&desc->FontMatrix, &root->FontMatrix, &fmat);
        pdf_text_process_state_t ts{};
        code = pdf_process_string_aux(&run, &str, glyphs, &fmat, &ts);
    }
    pdf_free_text_glyphs_table(penum->memory, run.cgp);
    const std::uint32_t processed = run.index < n ? run.index : n;
    if (processed > 0) {
        const kq_point d = pdf_distance(run.returned.total_width.x, run.returned.total_width.y, &ctm);
        total->x += d.x;
        total->y += d.y;
        penum->index = ends[processed - 1];
        if (processed == n) penum->font_stack = end_stack;
    }
    penum->width_index = run.width_index;
    if (code < 0) return code;
    return processed < n ? short_code : 0;
}

// A run of characters of a Type 1 or CFF descendant from `first` on (`scan`
// past it): their glyphs get codes of a resource of the descendant and are
// shown as a string of those codes at `origin` + *total (device pixels),
// which grows by the run's advance.  The enumerator moves past what was
// written.
int show_simple_run(pdf_text_enum_t* penum, kq_font* root, const composite_char& first, pdf_text_enum_t* scan,
                    std::uint8_t* buf, std::uint32_t bsize, const kq_point& origin, kq_point* total,
                    const kq_matrix& ctm) {
    kq_font* desc = first.desc;
    const std::uint32_t op = penum->text.operation;
    // A space of the run would no longer be the operation's space code.
    if (op & TEXT_ADD_TO_SPACE_WIDTH) return_error(kq_error_rangecheck);
    // The buffer: glyphs, the text index after each character, codes.
    const std::uint32_t capacity = bsize / (sizeof(kq_glyph) + sizeof(std::uint32_t) + 1);
    if (capacity == 0) return_error(kq_error_unregistered);
    auto* glyphs = reinterpret_cast<kq_glyph*>(buf);
    auto* ends = reinterpret_cast<std::uint32_t*>(buf + capacity * sizeof(kq_glyph));
    std::uint8_t* codes = buf + capacity * (sizeof(kq_glyph) + sizeof(std::uint32_t));
    std::uint32_t n = 0;
    kq_font_stack_t end_stack = scan->font_stack;
    composite_char c = first;
    for (;;) {
        const kq_glyph g = descendant_glyph(c);
        if (g == kq_no_glyph) {
            if (n == 0) return_error(kq_error_rangecheck);
            break;
        }
        glyphs[n] = g;
        ends[n] = c.end;
        ++n;
        end_stack = scan->font_stack;
        if (n == capacity) break;
        const pdf_text_enum_t before = *scan;
        if (next_composite_char(scan, root, &c) != 0 || c.desc != desc) {
            *scan = before;
            break;
        }
    }
    if (total->x != 0 || total->y != 0) {
        const int code = move_current_point(penum, {origin.x + total->x, origin.y + total->y});
        if (code < 0) return code;
    }
    return show_gathered_codes(penum, root, desc, codes, n, glyphs, ends, end_stack, total, ctm, true,
                               kq_error_rangecheck);
}

// The code of a Type 3 glyph in the font's resource when the resource holds
// its procedure already, else -1.
int captured_type3_code(kx_device_pdf* pdev, kq_font* font, kq_glyph g) {
    if (g == kq_no_glyph) return -1;
    pdf_font_resource_t* pdfont = nullptr;
    if (pdf_attached_font_resource(pdev, font, &pdfont, nullptr, nullptr, nullptr, nullptr) < 0 || !pdfont) return -1;
    const int ch = pdf_find_glyph(pdfont, g);
    if (ch < 0 || ch > 255 || ch >= pdfont->count || !pdfont->used || !pdfont->u.simple.Encoding) return -1;
    if (pdfont->u.simple.Encoding[ch].glyph != g) return -1;
    if (!bit_of(pdfont->used, static_cast<std::uint32_t>(ch)) ||
        !bit_of(pdfont->u.simple.s.type3.cached, static_cast<std::uint32_t>(ch)))
        return -1;
    return ch;
}

// Whether every glyph of the text's Type 3 descendants has its procedure
// in their resources.  The others are built and captured by the default
// machinery, which then takes the whole text: it is not handed over in the
// middle.
bool type3_glyphs_captured(kx_device_pdf* pdev, const pdf_text_enum_t* penum, kq_font* root) {
    pdf_text_enum_t scan = *penum;
    for (std::uint32_t guard = 0; guard <= scan.text.size; ++guard) {
        composite_char c{};
        if (next_composite_char(&scan, root, &c) != 0) return true;
        if (c.desc->FontType == ft_user_defined && captured_type3_code(pdev, c.desc, descendant_glyph(c)) < 0)
            return false;
    }
    return true;
}

// A run of characters of a Type 3 descendant from `first` on: the glyphs
// whose procedures its resource holds already are shown as a string of
// their codes there, at `origin` + *total (device pixels), which grows by
// the run's advance.  A glyph without a procedure gives -21 when it starts
// the run (the default machinery builds and captures it) and ends the run
// otherwise.  The enumerator moves past what was written.
int show_type3_run(pdf_text_enum_t* penum, kq_font* root, const composite_char& first, pdf_text_enum_t* scan,
                   std::uint8_t* buf, std::uint32_t bsize, const kq_point& origin, kq_point* total,
                   const kq_matrix& ctm) {
    kx_device_pdf* pdev = pte_pdev(penum);
    kq_font* desc = first.desc;
    const std::uint32_t op = penum->text.operation;
    if (op & TEXT_ADD_TO_SPACE_WIDTH) return_error(kq_error_rangecheck);
    int code = 0;
    const std::uint32_t capacity = bsize / (sizeof(kq_glyph) + sizeof(std::uint32_t) + 1);
    if (capacity == 0) return_error(kq_error_unregistered);
    auto* glyphs = reinterpret_cast<kq_glyph*>(buf);
    auto* ends = reinterpret_cast<std::uint32_t*>(buf + capacity * sizeof(kq_glyph));
    std::uint8_t* codes = buf + capacity * (sizeof(kq_glyph) + sizeof(std::uint32_t));
    std::uint32_t n = 0;
    kq_font_stack_t end_stack = scan->font_stack;
    composite_char c = first;
    for (;;) {
        const kq_glyph g = descendant_glyph(c);
        const int ch = captured_type3_code(pdev, desc, g);
        if (ch < 0) {
            if (n == 0) return_error(kq_error_undefined);
            break;
        }
        glyphs[n] = g;
        codes[n] = static_cast<std::uint8_t>(ch);
        ends[n] = c.end;
        ++n;
        end_stack = scan->font_stack;
        if (n == capacity) break;
        const pdf_text_enum_t before = *scan;
        if (next_composite_char(scan, root, &c) != 0 || c.desc != desc) {
            *scan = before;
            break;
        }
    }
    if (total->x != 0 || total->y != 0) {
        code = move_current_point(penum, {origin.x + total->x, origin.y + total->y});
        if (code < 0) return code;
    }
    return show_gathered_codes(penum, root, desc, codes, n, glyphs, ends, end_stack, total, ctm, false,
                               kq_error_undefined);
}

}  // namespace

int process_cmap_text(kq_text_enum_t* pte, void* vbuf, std::uint32_t bsize) {
    auto* penum = static_cast<pdf_text_enum_t*>(pte);
    kx_device_pdf* pdev = pte_pdev(pte);
    const std::uint32_t op = pte->text.operation;
    if (!(op & (TEXT_FROM_STRING | TEXT_FROM_BYTES)) || (op & TEXT_INTERVENE)) return_error(kq_error_rangecheck);
    kq_font* root = pte->current_font;
    if (root->FontType != ft_composite) return_error(kq_error_rangecheck);
    const auto* f0 = static_cast<const kq_font_type0*>(root);
    if (f0->FMapType != fmap_CMap || !f0->CMap) return_error(kq_error_rangecheck);
    const kq_cmap_t* pcmap = f0->CMap;
    const int wmode = pcmap->WMode ? 1 : 0;
    if (!type3_glyphs_captured(pdev, penum, root)) return_error(kq_error_undefined);

    kq_fixed_point cpt{};
    int code = kx_path_current_point(penum->path, &cpt);
    if (code < 0) return code;
    const kq_point origin{cpt.x / 256.0, cpt.y / 256.0};
    const kq_matrix ctm = pdf_ctm_linear(penum->imager_state);
    const bool draw = (op & (TEXT_DO_DRAW | TEXT_RENDER_MODE_3)) != 0;

    pdf_char_glyph_pairs_t* cgp = nullptr;
    code = pdf_alloc_text_glyphs_table(penum->memory, &cgp, 1);
    if (code < 0) return code;

    kq_point total{0, 0};
    pdf_text_process_state_t ts{};
    const pdf_font_resource_t* run_font = nullptr;
    const kq_font* run_desc = nullptr;
    bool moved = false;
    for (;;) {
        pdf_text_enum_t scan = *penum;
        composite_char c{};
        code = next_composite_char(&scan, root, &c);
        if (code == 2) {
            // Font selections after the last character.
            penum->index = scan.index;
            penum->font_stack = scan.font_stack;
            code = 0;
            break;
        }
        if (code < 0) break;
        kq_font* desc = c.desc;
        if (desc->FontType == ft_encrypted || desc->FontType == ft_encrypted2) {
            code = show_simple_run(penum, root, c, &scan, static_cast<std::uint8_t*>(vbuf), bsize, origin, &total,
                                   ctm);
            if (code < 0) break;
            // The CID text after it begins a new run.
            run_font = nullptr;
            run_desc = nullptr;
            moved = true;
            continue;
        }
        if (desc->FontType == ft_user_defined) {
            code = show_type3_run(penum, root, c, &scan, static_cast<std::uint8_t*>(vbuf), bsize, origin, &total,
                                  ctm);
            if (code < 0) break;
            run_font = nullptr;
            run_desc = nullptr;
            moved = true;
            continue;
        }
        if (desc->FontType != ft_CID_encrypted && desc->FontType != ft_CID_TrueType) {
            code = kq_error_rangecheck;
            break;
        }
        // A code without a CID shows CID 0.
        const kq_glyph glyph = c.glyph == kq_no_glyph ? kq_min_cid_glyph : c.glyph;
        if (glyph < kq_min_cid_glyph) {
            code = kq_error_rangecheck;
            break;
        }
        // The resource is chosen for a glyph the font has: CID 0 stands
        // for a missing one (reported below).
        const kq_glyph shown = source_has_cid(desc, glyph) ? glyph : kq_min_cid_glyph;
        // A CID the font's resource holds already is not offered again.
        std::uint8_t* glyph_usage = nullptr;
        int num_chars = 0;
        code = pdf_attached_font_resource(pdev, desc, nullptr, &glyph_usage, nullptr, &num_chars, nullptr);
        if (code < 0) break;
        cgp->num_all_chars = cgp->num_unused_chars = 0;
        code = store_glyphs(cgp, glyph_usage, num_chars, c.chr, shown, static_cast<int>(shown - kq_min_cid_glyph));
        if (code < 0) break;
        pdf_font_resource_t* pdsubf = nullptr;
        code = pdf_obtain_cidfont_resource(pdev, desc, &pdsubf, cgp);
        if (code < 0) break;
        cid_placement place{};
        code = place_cid(pdev, pdsubf, desc, glyph, wmode, &place);
        if (code < 0) break;
        pdf_font_resource_t* parent = nullptr;
        const kq_const_string cmap_name = pcmap->CMapName;
        code = pdf_obtain_parent_type0_font_resource(pdev, pdsubf, static_cast<std::uint32_t>(c.font_index),
                                                     &cmap_name, &parent);
        if (code < 0) break;
        code = pdf_type0_set_encoding(pdev, parent, pcmap, c.font_index);
        if (code < 0) break;
        code = add_composite_to_unicode(pdev, parent, desc, root, c.chr, c.end - c.start);
        if (code < 0) break;

        // A new run: the text state of the resource and the descendant.
        if (parent != run_font || desc != run_desc) {
            if (total.x != 0 || total.y != 0) {
                code = move_current_point(penum, {origin.x + total.x, origin.y + total.y});
                if (code < 0) break;
                moved = true;
            }
            kq_matrix fmat{};
            kq_matrix_multiply(&desc->FontMatrix, &root->FontMatrix, &fmat);
            penum->current_font = desc;
            // Spacing is added character by character below, never as Tc/Tw.
            penum->text.operation = op & ~std::uint32_t{TEXT_ADD_ANY};
            pdf_set_text_wmode(pdev, wmode);
            code = pdf_update_text_state(&ts, penum, parent, &fmat);
            penum->text.operation = op;
            penum->current_font = root;
            if (code < 0) break;
            run_font = parent;
            run_desc = desc;
        }

        const double size = ts.values.size;
        const kq_matrix& tm = ts.values.matrix;
        kq_point real{};
        if (op & TEXT_REPLACE_WIDTHS) {
            kq_point rw{};
            kq_text_replaced_width(&penum->text, penum->width_index, &rw);
            real = pdf_distance(rw.x, rw.y, &ctm);
        } else {
            real = pdf_distance(place.real.x / 1000 * size, place.real.y / 1000 * size, &tm);
            const kq_point d = spacing_of(penum->text, c.chr, &ctm);
            real.x += d.x;
            real.y += d.y;
        }
        const kq_point wanted = place.unknown ? real
                                              : pdf_distance(place.width.x / 1000 * size, place.width.y / 1000 * size, &tm);
        if (draw) {
            code = pdf_append_chars(pdev, pte->text.data.bytes + c.start, c.end - c.start, wanted.x, wanted.y, true);
            if (code < 0) break;
        }
        total.x += real.x;
        total.y += real.y;
        if (draw && place.unknown) {
            // The viewer advances a missing glyph by the default width, not
            // known yet: the text is written up to here and what follows is
            // placed by a move from the line's start.
            code = sync_text_state(pdev);
            if (code < 0) break;
        }
        if (draw && (place.unknown || real.x != wanted.x || real.y != wanted.y)) {
            ts.values.matrix.tx = static_cast<float>(origin.x + total.x);
            ts.values.matrix.ty = static_cast<float>(origin.y + total.y);
            code = pdf_set_text_state_values(pdev, &ts.values);
            if (code < 0) break;
        }
        penum->index = c.end;
        penum->font_stack = scan.font_stack;
        if (op & TEXT_REPLACE_WIDTHS) ++penum->width_index;
    }
    pdf_free_text_glyphs_table(penum->memory, cgp);
    penum->current_font = root;

    // The current point: after the text when its width is returned or the
    // rest goes elsewhere; else where it was.
    const bool advance = (op & TEXT_RETURN_WIDTH) || code < 0;
    if (advance || moved) {
        const int c2 = move_current_point(penum, advance ? kq_point{origin.x + total.x, origin.y + total.y} : origin);
        if (code >= 0 && c2 < 0) code = c2;
    }
    if ((op & TEXT_RETURN_WIDTH) && code >= 0) {
        kq_point user{};
        kq_distance_transform_inverse(total.x, total.y, &ctm, &user);
        penum->returned.total_width = user;
    }
    return code;
}

// ---- Composite text without a CMap ------------------------------------------------------------

int process_composite_text(kq_text_enum_t* pte, void* vbuf, std::uint32_t bsize) {
    auto* penum = static_cast<pdf_text_enum_t*>(pte);
    const std::uint32_t op = pte->text.operation;
    if (!(op & (TEXT_FROM_STRING | TEXT_FROM_BYTES)) || (op & TEXT_INTERVENE)) return_error(kq_error_rangecheck);
    kq_font* root = pte->current_font;
    if (root->FontType != ft_composite) return_error(kq_error_rangecheck);
    // The buffer holds a run's one-byte codes, then the text index after each.
    auto* codes = static_cast<std::uint8_t*>(vbuf);
    const std::uint32_t capacity = bsize / (1 + sizeof(std::uint32_t));
    auto* ends = reinterpret_cast<std::uint32_t*>(codes + ((capacity + 3) & ~3u));
    if (capacity == 0 || reinterpret_cast<std::uint8_t*>(ends + capacity) > codes + bsize)
        return_error(kq_error_unregistered);

    kq_fixed_point cpt{};
    int code = kx_path_current_point(penum->path, &cpt);
    if (code < 0) return code;
    const kq_point origin{cpt.x / 256.0, cpt.y / 256.0};
    kq_point total{0, 0};   // user space
    int result = 0;

    while (penum->index < penum->text.size) {
        // Collect a run of characters of one descendant.
        pdf_text_enum_t scan = *penum;
        kq_font* run_desc = nullptr;
        std::uint32_t n = 0;
        kq_char run_space = kq_no_char;
        kq_font_stack_t run_stack = scan.font_stack;
        int stop = 0;   // the error that ends the text after this run
        bool at_end = false;
        for (;;) {
            pdf_text_enum_t before = scan;
            composite_char c{};
            const int r = next_composite_char(&scan, root, &c);
            if (r == 2) {
                run_stack = scan.font_stack;
                if (n == 0) {
                    penum->index = scan.index;
                    penum->font_stack = scan.font_stack;
                }
                at_end = true;
                break;
            }
            if (r < 0) {
                stop = r;
                break;
            }
            if (n > 0 && c.desc != run_desc) {
                scan = before;
                break;
            }
            if (c.chr > 255) {
                stop = kq_error_rangecheck;
                break;
            }
            if (n == capacity) {
                if (n == 0) stop = kq_error_unregistered;
                scan = before;
                break;
            }
            run_desc = c.desc;
            // A space as a whole composite code: the bytes the character took.
            if ((op & TEXT_ADD_TO_SPACE_WIDTH) && c.end - c.start <= 4) {
                kq_char whole = 0;
                for (std::uint32_t i = c.start; i < c.end; ++i) whole = (whole << 8) | penum->text.data.bytes[i];
                if (whole == penum->text.space) run_space = c.chr;
            }
            codes[n] = static_cast<std::uint8_t>(c.chr);
            ends[n] = c.end;
            ++n;
            run_stack = scan.font_stack;
        }
        if (n == 0) {
            if (stop < 0) return stop;
            if (at_end) break;
            continue;
        }

        // Show the run as a one-byte string of the descendant.
        pdf_text_enum_t run = *penum;
        run.current_font = run_desc;
        run.index = 0;
        run.cgp = nullptr;
        run.text.operation = (op & ~std::uint32_t{TEXT_FROM_ANY}) | TEXT_FROM_STRING | TEXT_RETURN_WIDTH;
        run.text.data.bytes = codes;
        run.text.size = n;
        run.text.space = run_space;
        if (run_space == kq_no_char) run.text.operation &= ~std::uint32_t{TEXT_ADD_TO_SPACE_WIDTH};
        run.returned.total_width = {0, 0};
        kq_matrix fmat{};
        kq_matrix_multiply(&run_desc->FontMatrix, &root->FontMatrix, &fmat);
        kq_const_string str{codes, n};
        pdf_text_process_state_t ts{};
        code = pdf_process_string_aux(&run, &str, nullptr, &fmat, &ts);
        pdf_free_text_glyphs_table(penum->memory, run.cgp);
        if (code < 0) return code;
        const std::uint32_t processed = run.index;
        penum->width_index = run.width_index;
        total.x += run.returned.total_width.x;
        total.y += run.returned.total_width.y;
        if (processed < n) {
            penum->index = processed > 0 ? ends[processed - 1] : penum->index;
            result = 2;
            break;
        }
        penum->index = ends[n - 1];
        penum->font_stack = run_stack;
        if (at_end) {
            penum->index = scan.index;
            break;
        }
        if (stop < 0) return stop;
    }
    // The current point moves by the text's width only when it is asked for.
    if (op & TEXT_RETURN_WIDTH) {
        penum->returned.total_width = total;
    } else {
        code = move_current_point(penum, origin);
        if (code < 0) return code;
    }
    return result;
}

bool pdf_composite_meets_type3(const kq_text_params_t* text, kq_font* font) {
    if (font->FontType != ft_composite || static_cast<const kq_font_type0*>(font)->FMapType == fmap_CMap)
        return false;
    kq_text_enum_t trial{};
    trial.text = *text;
    if (kq_text_enum_init_dynamic(&trial, font) < 0) return false;
    for (std::uint32_t guard = 0; guard <= text->size; ++guard) {
        composite_char c{};
        if (next_composite_char(&trial, font, &c) != 0) return false;
        if (c.desc->FontType == ft_user_defined) return true;
    }
    return false;
}

// ---- CID text ---------------------------------------------------------------------------------

int process_cid_text(kq_text_enum_t* pte, void* vbuf, std::uint32_t bsize) {
    auto* penum = static_cast<pdf_text_enum_t*>(pte);
    const std::uint32_t op = pte->text.operation;
    kq_font* font = pte->current_font;
    if (font->FontType != ft_CID_encrypted && font->FontType != ft_CID_TrueType) return_error(kq_error_rangecheck);
    auto* buf = static_cast<std::uint8_t*>(vbuf);
    const kq_glyph* glyphs = nullptr;
    std::uint32_t count = 0;
    kq_glyph single = kq_no_glyph;
    if (op & TEXT_FROM_GLYPHS) {
        glyphs = pte->text.data.glyphs + pte->index;
        count = pte->text.size > pte->index ? pte->text.size - pte->index : 0;
    } else if (op & TEXT_FROM_SINGLE_GLYPH) {
        single = pte->text.data.d_glyph;
        glyphs = &single;
        count = pte->index == 0 ? 1 : 0;
    } else if (op & (TEXT_FROM_STRING | TEXT_FROM_BYTES)) {
        // A string shown with a CIDFont shows the CID of the outer composite code.
        single = pte->composite_cid;
        glyphs = &single;
        count = 1;
    } else {
        return_error(kq_error_rangecheck);
    }
    if (static_cast<std::uint64_t>(count) * 2 > bsize) return_error(kq_error_unregistered);
    for (std::uint32_t i = 0; i < count; ++i) {
        const kq_glyph g = glyphs[i];
        if (g == kq_no_glyph || g < kq_min_cid_glyph || g - kq_min_cid_glyph > 65535) return_error(kq_error_rangecheck);
        const std::uint32_t cid = static_cast<std::uint32_t>(g - kq_min_cid_glyph);
        buf[2 * i] = static_cast<std::uint8_t>(cid >> 8);
        buf[2 * i + 1] = static_cast<std::uint8_t>(cid);
    }
    if (count == 0) return 0;

    // A Type 0 wrapper with the identity CMap of the font's writing mode,
    // over the font at the end of the base chain at the font's scale.
    kq_font* base = font;
    while (base->base && base->base != base) base = base->base;
    kq_matrix inv{}, scale{};
    if (kq_matrix_invert(&base->FontMatrix, &inv) < 0) return_error(kq_error_rangecheck);
    kq_matrix_multiply(&inv, &font->FontMatrix, &scale);
    kq_font_type0* wrapper = nullptr;
    int code = kq_font_type0_from_cidfont(&wrapper, base, font->WMode, &scale, penum->memory);
    if (code < 0) return code;

    const kq_text_params_t saved_text = pte->text;
    const std::uint32_t saved_index = pte->index;
    const kq_font_stack_t saved_stack = pte->font_stack;
    pte->text.operation = (op & ~std::uint32_t{TEXT_FROM_ANY}) | TEXT_FROM_BYTES;
    pte->text.data.bytes = buf;
    pte->text.size = 2 * count;
    pte->index = 0;
    pte->current_font = wrapper;
    code = kq_type0_init_fstack(pte, wrapper);
    if (code >= 0) code = process_cmap_text(pte, buf, bsize);
    const std::uint32_t processed = pte->index;
    pte->text = saved_text;
    pte->index = saved_index + processed / 2;
    pte->font_stack = saved_stack;
    pte->current_font = font;
    kq_cmap_free(const_cast<kq_cmap_t*>(wrapper->CMap));
    kq_free_object(penum->memory, wrapper->Encoding, "kq_type0_from_cidfont(Encoding)");
    kq_free_object(penum->memory, wrapper->FDepVector, "kq_type0_from_cidfont(FDepVector)");
    kq_free_object(penum->memory, wrapper, "kq_type0_from_cidfont(font)");
    return code;
}

}  // namespace corvane
