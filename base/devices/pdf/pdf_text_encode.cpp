// Text in simple fonts (Type 1, CFF, Type 3, TrueType) on the PDF writer:
// each byte becomes a code of a font resource whose encoding records the
// glyph and its name, the glyph is copied into the resource's font copy, a
// ToUnicode value is kept, and the widths the viewer will use (the
// resource's Widths plus Tc and Tw) are compared with the source font's real
// advances.  When they agree the whole string is appended at once;
// otherwise character by character, the difference becoming a TJ number.
// Strings wholly outside the clip are skipped (their width still counts).
#include <cmath>
#include <cstring>

#include "base/clip/clip_path.h"
#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/core/lib_ctx.h"
#include "base/devices/pdf/cos.h"
#include "base/devices/pdf/pdf_gstate.h"
#include "base/devices/pdf/pdf_text_encode.h"
#include "base/font/cid_font.h"
#include "base/font/cmap.h"
#include "base/fontwrite/copied_font.h"
#include "base/path/path.h"
#include "base/state/imager_state.h"
#include "base/truetype/type42.h"

namespace corvane {

namespace {

kx_device_pdf* pte_pdev(const kq_text_enum_t* pte) { return static_cast<kx_device_pdf*>(pte->dev); }

// Strings in these four types are handled one byte per character. Composite and CID fonts fail the
// test, and the functions that ask then return an error, or in adjust_first_last_char simply do
// nothing.
bool pte_is_simple_type(int t) {
    return t == ft_encrypted || t == ft_encrypted2 || t == ft_user_defined || t == ft_TrueType;
}

// Bits run from the high end of each byte: n = 10 tests bits[1] against 0x20. This must stay the
// order in which pdf_encode_string_element sets the used bits. There is no bounds check, so the
// caller has to know that n lies inside the array.
bool bit_of(const std::uint8_t* bits, int n) { return (bits[n >> 3] & (0x80 >> (n & 7))) != 0; }

// Lower-case digits give -1 on purpose of the caller's rule: a glyph name such as uni00e9 is not
// taken as a character value, while uni00E9 is.
int hex_upper(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void pdf_glyph_width_clear(pdf_glyph_width_t* w) { *w = {}; }

// Converts one advance into the units of scale. A result of 1 means the advance has a part across
// the writing direction, which a single width number cannot express; pwidth is then left as the
// caller cleared it. The origin vector is taken from pinfo only when the bit for this writing mode
// is set, otherwise it is zero.
int store_glyph_width(pdf_glyph_width_t* pwidth, int wmode, const kq_matrix* scale, const kq_glyph_info_t* pinfo) {
    const kq_point xy = pdf_distance(pinfo->width[wmode].x, pinfo->width[wmode].y, scale);
    if (wmode ? xy.x != 0 : xy.y != 0) return 1;
    pwidth->xy = xy;
    pwidth->w = wmode ? xy.y : xy.x;
    if (pinfo->members & (GLYPH_INFO_VVECTOR0 << wmode)) {
        pwidth->v = pdf_distance(pinfo->v.x, pinfo->v.y, scale);
    } else {
        pwidth->v = {0, 0};
    }
    return 0;
}

// Returns 1 on success, not 0, so callers can tell a substitute width from one the glyph supplied.
// A font that reports no MissingWidth counts as width 0. In vertical mode the advance points down:
// a MissingWidth of 500 at scale 1 gives an advance of (0, -500) and an origin vector of (250,
// 500).
int get_missing_width(kq_font* font, int wmode, const kq_matrix* scale, pdf_glyph_widths_t* pwidths) {
    kq_font_info_t finfo{};
    const int code = font->procs.font_info(font, nullptr, FONT_INFO_MISSING_WIDTH, &finfo);
    if (code < 0) return code;
    const double mw = (finfo.members & FONT_INFO_MISSING_WIDTH) ? finfo.MissingWidth : 0;
    if (wmode) {
        pwidths->Width.xy = pdf_distance(0, -mw, scale);
        pwidths->Width.w = pwidths->Width.xy.y;
        pwidths->Width.v = {-0.5 * pwidths->Width.w, -pwidths->Width.w};
    } else {
        pwidths->Width.xy = pdf_distance(mw, 0, scale);
        pwidths->Width.w = pwidths->Width.xy.x;
        pwidths->Width.v = {0, 0};
    }
    return 1;
}

bool is_cid_type(int t) { return t == ft_CID_encrypted || t == ft_CID_TrueType; }

// The message of a glyph missing from its source font under PDF/A.
void pdfa_missing_glyph_message(kx_device_pdf* pdev, const char* tail) {
    emprintf_program_ident(pdev->memory, kq_program_name(), kq_revision_number());
    errprintf(pdev->memory, "Requested glyph not present in source font,\n not permitted in PDF/A, %s", tail);
}

}  // namespace

// ---- Codes ------------------------------------------------------------------------------

int pdf_encode_glyph(kq_font* bfont, kq_glyph glyph0, std::uint8_t* buf, int buf_size, int* char_code_length) {
    *char_code_length = 1;
    if (buf_size < 1) return_error(kq_error_rangecheck);
    // Code 255 is not tried: it stays free for codes given out later.
    for (int c = 0; c < 255; ++c) {
        // A linear search through the font's own encoding, so a glyph encoded at several codes
        // gets the lowest one. A glyph found at none of the codes 0 to 254 ends in a rangecheck,
        // which process_plain_text takes as the sign to ask for a resource with codes of its own.
        if (bfont->procs.encode_char(bfont, static_cast<kq_char>(c), GLYPH_SPACE_NAME) == glyph0) {
            buf[0] = static_cast<std::uint8_t>(c);
            return 0;
        }
    }
    return_error(kq_error_rangecheck);
}

// Records the Unicode value of a code. A glyph without a known value, or a code outside the map,
// is no error: the result is 0 and the map stays as it was. Negative results come from allocating
// the map.
int pdf_add_ToUnicode(kx_device_pdf* pdev, kq_font* font, pdf_font_resource_t* pdfont, kq_glyph glyph, kq_char ch,
                      const kq_const_string* gnstr) {
    if (glyph == kq_no_glyph) return 0;
    kq_char unicode = font->procs.decode_glyph(font, glyph, static_cast<int>(ch));
    if (unicode == kq_no_char) {
        // A name "uniXXXX" with upper-case hexadecimal digits names its value.
        if (!gnstr || gnstr->size != 7 || std::memcmp(gnstr->data, "uni", 3) != 0) return 0;
        unsigned v = 0;
        for (int i = 3; i < 7; ++i) {
            const int d = hex_upper(gnstr->data[i]);
            if (d < 0) return 0;
            v = v * 16 + static_cast<unsigned>(d);
        }
        // The digits are folded in from the left: uni20AC gives 2, 32, 522 and then 8364, which is
        // 0x20AC.
        unicode = v;
    }
    int num_codes = 256, key_size = 1;
    // The map's size follows the resource type: simple fonts get 256 one-byte codes, the two CID
    // types get two-byte codes. These sizes are fixed when the map is first allocated, so the
    // range check below must use the same num_codes.
    if (pdfont->FontType == ft_CID_encrypted) {
        num_codes = pdfont->count;
        key_size = 2;
    } else if (pdfont->FontType == ft_CID_TrueType) {
        num_codes = 65536;
        key_size = 2;
    }
    if (ch >= static_cast<kq_char>(num_codes)) return 0;   // no such code in the map
    // The map is created at the first code that has a value, so a resource whose glyphs have none
    // keeps a null cmap_ToUnicode.
    if (!pdfont->cmap_ToUnicode) {
        const int code = kq_cmap_ToUnicode_alloc(pdev->memory, 0, num_codes, key_size, &pdfont->cmap_ToUnicode);
        if (code < 0) return code;
    }
    kq_cmap_ToUnicode_add_pair(pdfont->cmap_ToUnicode, static_cast<int>(ch), static_cast<unsigned>(unicode));
    return 0;
}

int pdf_encode_string_element(kx_device_pdf* pdev, kq_font* font, pdf_font_resource_t* pdfont, kq_char ch,
                              const kq_glyph* gdata) {
    pdf_encoding_element_t* enc = pdfont->u.simple.Encoding;
    // A code the resource has no element for goes to the default machinery.
    if (!pte_is_simple_type(pdfont->FontType) || !enc || ch > 255) return_error(kq_error_undefined);
    // Makes sure the resource's code c stands for this glyph. The outcome is 0 when the code
    // already holds it or could be given it, and a rangecheck when the code belongs to another
    // glyph. The string loops below react to an error by ending the run before that character.
    const int c = static_cast<int>(ch);
    const kq_glyph glyph = gdata ? *gdata : font->procs.encode_char(font, ch, GLYPH_SPACE_NAME);
    // A code with no glyph succeeds without being recorded. The width functions then fall back to
    // the font's missing width.
    if (glyph == kq_no_glyph) return 0;
    // A filled element means that copying, ToUnicode and naming were done earlier, so repeated
    // characters leave here. This is why the element is filled in last on the normal path.
    if (enc[c].glyph == glyph) return 0;
    if (enc[c].glyph != kq_no_glyph) return_error(kq_error_rangecheck);
    kq_const_string_name name{};
    int code = font->procs.glyph_name(font, glyph, &name);
    if (code < 0) return code;
    kq_const_string gnstr{name.data, name.size};

    // Type 3 glyphs are procedures, so there is no outline to copy into a base font or descriptor
    // font. They still go through the encoding, name and ToUnicode steps further down.
    if (pdfont->FontType != ft_user_defined) {
        if (pdfont->base_font) {
            code = pdf_base_font_copy_glyph(pdfont->base_font, glyph, font);
        } else if (pdfont->FontDescriptor) {
            code = pdf_font_used_glyph(pdfont->FontDescriptor, glyph, font);
        } else {
            code = 0;
        }
        // Undefined is kept apart from other failures because it means that the source font has no
        // such glyph, a case the output can survive outside PDF/A and PDF/X.
        if (code < 0 && code != kq_error_undefined) return code;
        if (code == kq_error_undefined) {
            // The source font lacks the glyph.
            if (pdev->PDFA || pdev->PDFX) {
                // Policies 1 and 2 return an error before the encoding element is touched, so the
                // code remains unassigned. Policy 0 and unknown values print their message and
                // carry on to the lines below, which give up PDF/A conformance.
                switch (pdev->PDFACompatibilityPolicy) {
                case 1:
                    pdfa_missing_glyph_message(pdev, "glyph will not be present in output file\n\n");
                    return_error(kq_error_unknownerror);
                case 2:
                    pdfa_missing_glyph_message(pdev, "aborting conversion\n");
                    return_error(kq_error_invalidfont);
                case 0:
                    pdfa_missing_glyph_message(pdev, "reverting to normal PDF output\n");
                    break;
                default:
                    pdfa_missing_glyph_message(pdev,
                                               "unrecognised PDFACompatibilityLevel,\nreverting to normal PDF output\n");
                    break;
                }
                pdev->PDFA = 0;
                pdev->pdfax_abandoned = 1;
            }
            // A missing glyph other than .notdef still claims its code, so the name reaches the
            // encoding although nothing was copied. A missing .notdef leaves the element empty and
            // the code available for another glyph. Both return before the ToUnicode step.
            if (!(gnstr.size == 7 && std::memcmp(gnstr.data, ".notdef", 7) == 0)) {
                enc[c].glyph = glyph;
                enc[c].str = gnstr;
                enc[c].is_difference = true;
            }
            return 0;
        }
        if (!pdfont->base_font && pdfont->FontDescriptor) {
            kq_font* complete = pdf_font_descriptor_font(pdfont->FontDescriptor, true);
            kq_font* subset = pdf_font_descriptor_font(pdfont->FontDescriptor, false);
            // The descriptor may hold a complete copy of the font beside the subset. The glyph is
            // offered to it with COPY_GLYPH_NO_NEW, and any result but 1, or a failure to add the
            // encoding, makes the complete copy unusable for this text, so it is dropped and the
            // subset remains. When both pointers are the same font there is nothing more to do.
            if (complete && complete != subset) {
                if (kq_copy_glyph_options(font, glyph, complete, COPY_GLYPH_NO_NEW) != 1 ||
                    kq_copied_font_add_encoding(complete, ch, glyph) < 0)
                    pdf_font_descriptor_drop_complete_font(pdfont->FontDescriptor);
            }
        }
    }
    kq_font* cfont = pdf_font_resource_font(pdfont, false);
    if (cfont) {
        // The copied font should encode the code as the same glyph. If it does not and the pair
        // cannot be added, the element is flagged as a difference instead of failing the whole
        // call.
        if (cfont->procs.encode_char(cfont, ch, GLYPH_SPACE_NAME) != glyph &&
            kq_copied_font_add_encoding(cfont, ch, glyph) < 0)
            enc[c].is_difference = true;
        // The copy's own name lives as long as the resource; the source's may not.
        kq_const_string_name cname{};
        if (cfont->procs.glyph_name(cfont, glyph, &cname) >= 0 && cname.data && cname.size == gnstr.size)
            gnstr = {cname.data, cname.size};
    }
    // Marks the code as used, high bit first as bit_of reads it. The test against count keeps the
    // write inside the array. Type 3 resources are left out, and pdf_char_widths expects their
    // bits to be set already.
    if (pdfont->FontType != ft_user_defined && pdfont->used && c < pdfont->count)
        pdfont->used[c >> 3] |= static_cast<std::uint8_t>(0x80 >> (c & 7));
    // This comes before the element is filled in. If it fails, enc[c].glyph is still kq_no_glyph,
    // and a later call goes through the steps again instead of leaving early with the value
    // missing.
    code = pdf_add_ToUnicode(pdev, font, pdfont, glyph, ch, &gnstr);
    if (code < 0) return code;
    enc[c].glyph = glyph;
    enc[c].str = gnstr;
    return 0;
}

// ---- Matrices and widths ----------------------------------------------------------------

int pdf_font_orig_matrix(const kq_font* font, kq_matrix* pmat) {
    switch (font->FontType) {
    case ft_composite:
    case ft_CID_TrueType:
    case ft_TrueType:
        // Metrics of these types are used with no built-in scaling, so one unit is the whole em.
        // The other types carry a factor such as 0.001 in their matrix.
        kq_make_identity(pmat);
        return 0;
    case ft_encrypted:
    case ft_encrypted2:
    case ft_user_defined:
    case ft_CID_encrypted: {
        // A font scaled for use has its size mixed into FontMatrix. Following base to the root
        // font reaches the unscaled matrix; the root is the font whose base is null or itself.
        const kq_font* base = font;
        while (base->base && base->base != base) base = base->base;
        if (font->FontType == ft_user_defined) {
            *pmat = base->FontMatrix;
            return 0;
        }
        const kq_matrix& o = base->orig_FontMatrix;
        const kq_matrix& f = base->FontMatrix;
        // An orig_FontMatrix with any nonzero linear part wins. Failing that, a root FontMatrix of
        // exactly 1/2048 is kept, with yy of either sign, and anything else is treated as the
        // usual 0.001. Without the 2048 case an advance of 1024 units would come out as 1024
        // thousandths of an em instead of 500.
        if (o.xx != 0 || o.xy != 0 || o.yx != 0 || o.yy != 0) {
            *pmat = o;
        } else if (f.xy == 0 && f.yx == 0 && f.xx == 1.0f / 2048 && (f.yy == 1.0f / 2048 || f.yy == -1.0f / 2048)) {
            *pmat = f;
        } else {
            kq_make_scaling(0.001, 0.001, pmat);
        }
        return 0;
    }
    default:
        return_error(kq_error_rangecheck);
    }
}

// Extends pdf_font_orig_matrix for CID fonts of type ft_CID_encrypted, where each glyph belongs to
// a font in FDArray with a matrix of its own. Other types, and CID fonts without glyph data or
// FDArray, get the font-level matrix unchanged.
int glyph_orig_matrix(const kq_font* font, kq_glyph cid, kq_matrix* pmat) {
    int code = pdf_font_orig_matrix(font, pmat);
    if (code < 0 || font->FontType != ft_CID_encrypted) return code;
    auto* cid0 = const_cast<kq_font_cid0*>(static_cast<const kq_font_cid0*>(font));
    if (!cid0->cidata.glyph_data || cid0->cidata.FDArray_size == 0) return 0;
    const kq_glyph glyph = cid < kq_min_cid_glyph ? kq_min_cid_glyph : cid;
    kq_glyph_data_t gd{};
    int fidx = 0;
    // The glyph data is fetched just to learn fidx, the index into FDArray, and is freed again
    // below. If the glyph cannot be read, kq_min_cid_glyph is tried in its place; if that fails
    // too, the font-level matrix stands and the result is still 0.
    code = cid0->cidata.glyph_data(cid0, glyph, &gd, &fidx);
    if (code < 0) {
        fidx = 0;
        if (cid0->cidata.glyph_data(cid0, kq_min_cid_glyph, &gd, &fidx) < 0) return 0;
    }
    kq_glyph_data_free(&gd, "glyph_orig_matrix");
    if (fidx < 0 || static_cast<std::uint32_t>(fidx) >= cid0->cidata.FDArray_size) return 0;
    // pmat is both an input and the result of the product, so its old value is copied first. The
    // matrix from FDArray is applied before the font-level one: 0.001 under an identity gives
    // 0.001.
    const kq_matrix base = *pmat;
    return kq_matrix_multiply(&reinterpret_cast<kq_font*>(cid0->cidata.FDArray[fidx])->FontMatrix, &base, pmat);
}

int pdf_glyph_widths(pdf_font_resource_t* pdfont, int wmode, kq_glyph glyph, kq_font* orig_font,
                     pdf_glyph_widths_t* pwidths, const double cdevproc_result[10]) {
    // Fills Width from the resource's copied font, which is what the viewer will use, and
    // real_width from the source font. A result of 0 means both fit one number along the writing
    // direction, 1 that one was missing or slanted, and 3 that a CID font wants its metrics
    // procedure run first. Negative results are errors.
    if (orig_font->FontType == ft_composite) return_error(kq_error_unregistered);
    kq_font* ofont = pdf_font_resource_font(pdfont, false);
    if (!ofont) ofont = orig_font;
    const bool cid = is_cid_type(orig_font->FontType);
    kq_matrix scale_c, scale_o;
    int code = glyph_orig_matrix(ofont, glyph, &scale_c);
    if (code < 0) return code;
    code = glyph_orig_matrix(orig_font, glyph, &scale_o);
    if (code < 0) return code;
    // Scaling by 1000 puts both widths in thousandths of the em, the unit of a PDF Widths array.
    // An advance of 600 under a 0.001 matrix stays 600, and 0.6 under an identity matrix also
    // becomes 600. Each font has its own scale because the copy and the source may have different
    // matrices.
    kq_matrix_scale(&scale_c, 1000, 1000, &scale_c);
    kq_matrix_scale(&scale_o, 1000, 1000, &scale_o);
    pdf_glyph_width_clear(&pwidths->Width);
    pdf_glyph_width_clear(&pwidths->real_width);
    pwidths->replaced_v = false;
    // The horizontal width is requested in vertical mode too, because a CID font's vertical origin
    // is placed at half the horizontal advance.
    const int members = (GLYPH_INFO_WIDTH0 << wmode) | (GLYPH_INFO_VVECTOR0 << wmode) | GLYPH_INFO_WIDTH0;
    if (glyph == kq_no_glyph) {
        code = get_missing_width(ofont, wmode, &scale_c, pwidths);
        if (code < 0) return code;
    } else {
        kq_glyph_info_t info{};
        code = ofont->procs.glyph_info(ofont, glyph, nullptr, members, &info);
        if (code < 0 && code != kq_error_undefined) return code;
        if (code >= 0 && (info.members & (GLYPH_INFO_WIDTH0 << wmode))) {
            code = store_glyph_width(&pwidths->Width, wmode, &scale_c, &info);
            if (cid && wmode) {
                const kq_point h = pdf_distance(info.width[0].x, info.width[0].y, &scale_c);
                // Replaces whatever x the glyph gave for the origin: a horizontal advance of 1000
                // puts it at 500, centring the glyph on the vertical line.
                pwidths->Width.v.x = h.x / 2;
            }
        } else {
            code = get_missing_width(ofont, wmode, &scale_c, pwidths);
            if (code < 0) return code;
            if (cid && wmode) {
                pdf_glyph_widths_t h{};
                if (get_missing_width(ofont, 0, &scale_c, &h) >= 0) pwidths->Width.v.x = h.Width.w / 2;
            }
        }
    }
    // For simple fonts a missing or slanted width is reported as zero. The real advance, where
    // there is one, then differs from it, and the positive code makes pdf_process_string_aux place
    // the characters one by one. The origin vector is left alone.
    if (code > 0 && !cid) {
        pwidths->Width.w = 0;
        pwidths->Width.xy = {0, 0};
    }
    // The ten numbers are in the order of a CDevProc result: 0 and 1 are the horizontal advance, 6
    // and 7 the vertical one, 8 and 9 the vertical origin. They are stored as given, without
    // scale_o, so they must already be in thousandths.
    if (cdevproc_result) {
        pwidths->real_width.w = wmode ? cdevproc_result[7] : cdevproc_result[0];
        pwidths->real_width.xy = wmode ? kq_point{cdevproc_result[6], cdevproc_result[7]}
                                       : kq_point{cdevproc_result[0], cdevproc_result[1]};
        if (wmode) pwidths->real_width.v = {cdevproc_result[8], cdevproc_result[9]};
        return code;
    }
    if (glyph == kq_no_glyph) {
        pwidths->real_width = pwidths->Width;
        return code;
    }
    // A CID font may change its metrics through its own procedure: the
    // caller then asks it and comes back with its values.
    kq_glyph_info_t rinfo{};
    const int rcode = orig_font->procs.glyph_info(orig_font, glyph, nullptr,
                                                  members | (cid ? GLYPH_INFO_CDEVPROC : 0), &rinfo);
    // When the source font does not know the glyph there is no second width to honour. Copying
    // Width makes the two agree, so no correction arises from this glyph.
    if (rcode == kq_error_undefined) {
        pwidths->real_width = pwidths->Width;
        return code;
    }
    if (rcode < 0) return rcode;
    if (rinfo.members & GLYPH_INFO_CDEVPROC) {
        if (!cid) return_error(kq_error_rangecheck);
        // At this point Width is filled but real_width is still zero. The caller has to call again
        // with cdevproc_result before it uses either as a pair.
        return 3;
    }
    if (rinfo.members & (GLYPH_INFO_WIDTH0 << wmode)) {
        pwidths->replaced_v = (rinfo.members & (GLYPH_INFO_VVECTOR0 << wmode)) != 0;
        // The codes are combined with an or, so a 1 from the copied font's width is not lost when
        // the source font's width is fine.
        code |= store_glyph_width(&pwidths->real_width, wmode, &scale_o, &rinfo);
    } else {
        pwidths->real_width = pwidths->Width;
    }
    return code;
}

int pdf_char_widths(kx_device_pdf* pdev, pdf_font_resource_t* pdfont, int ch, kq_font* font,
                    pdf_glyph_widths_t* pwidths) {
    // Gives both widths of a code, from the arrays attached to the font and its resource when they
    // are there, otherwise computed and stored. A caller that just wants the arrays filled may
    // pass a null pwidths.
    pdf_glyph_widths_t local{};
    if (!pwidths) pwidths = &local;
    pdf_font_resource_t* cached = nullptr;
    std::uint8_t* usage = nullptr;
    double* real_widths = nullptr;
    int num_chars = 0, num_widths = 0;
    int code = pdf_attached_font_resource(pdev, font, &cached, &usage, &real_widths, &num_chars, &num_widths);
    if (code < 0) return code;
    // The width arrays belong to the pairing of this font with one resource. If the font is
    // attached to another resource, the numbers would describe different glyphs, so the call fails
    // instead.
    if (cached != pdfont) return_error(kq_error_unregistered);
    if (ch < 0 || ch > 255) return_error(kq_error_rangecheck);
    if (ch >= num_widths || !real_widths || !pdfont->Widths || ch >= pdfont->count)
        return_error(kq_error_unregistered);
    const bool type3 = pdfont->FontType == ft_user_defined;
    if (type3) {
        // Type 3 widths are not computed here; they must have been stored when the glyph procedure
        // was captured. The used bit is required in each case, while charproc_just_accumulated
        // lifts the test of the cached bit for a glyph that has just been captured.
        if (!pdfont->used || !bit_of(pdfont->used, ch)) return_error(kq_error_undefined);
        if (!pdev->charproc_just_accumulated && !bit_of(pdfont->u.simple.s.type3.cached, ch))
            return_error(kq_error_undefined);
    } else if (real_widths[ch] == 0) {
        // The glyph the resource holds at the code (glyph texts get codes of
        // the resource's own), else the font's encoding of it.
        kq_glyph glyph = pdfont->u.simple.Encoding ? pdfont->u.simple.Encoding[ch].glyph : kq_no_glyph;
        if (glyph == kq_no_glyph) glyph = font->procs.encode_char(font, static_cast<kq_char>(ch), GLYPH_SPACE_NAME);
        const int wmode = font->WMode;
        code = pdf_glyph_widths(pdfont, wmode, glyph, font, pwidths, nullptr);
        if (code < 0) return code;
        kq_point v{0, 0};
        // In vertical mode a code of 1 means no usable vertical advance. If the source font
        // supplied its own origin vector, the difference between the two origins is kept as v. If
        // not, the metrics are fetched again as horizontal ones, and the code from that call
        // decides whether they are stored.
        if (wmode && code == 1) {
            if (pwidths->replaced_v) {
                v = {pwidths->real_width.v.x - pwidths->Width.v.x, pwidths->real_width.v.y - pwidths->Width.v.y};
            } else {
                code = pdf_glyph_widths(pdfont, 0, glyph, font, pwidths, nullptr);
                if (code < 0) return code;
            }
        } else if (pwidths->replaced_v) {
            v = {pwidths->real_width.v.x - pwidths->Width.v.x, pwidths->real_width.v.y - pwidths->Width.v.y};
        }
        if (pdfont->u.simple.v) pdfont->u.simple.v[ch] = v;
        // Widths are stored for a code of 0 alone, so a missing or slanted width is worked out
        // again at each use and its positive code reaches the caller each time. A real width of 0
        // marks an empty slot in real_widths, so a glyph with zero advance is also recomputed.
        if (code == 0) {
            pdfont->Widths[ch] = pwidths->Width.w;
            real_widths[ch] = pwidths->real_width.w;
        }
        return code;
    }
    // Reached for Type 3 codes and for codes with a stored real width. The result is rebuilt from
    // the arrays in the same thousandths, or in glyph units for Type 3.
    const double w = pdfont->Widths[ch];
    const kq_point v = pdfont->u.simple.v ? pdfont->u.simple.v[ch] : kq_point{0, 0};
    pwidths->Width.w = w;
    pwidths->Width.v = v;
    pwidths->replaced_v = false;
    if (type3) {
        // Type 3 keeps two numbers per code in real_widths, x and then y, while other fonts keep
        // one: code 65 is at 130 and 131 here but at 65 in the branch below.
        pwidths->real_width.xy = {real_widths[2 * ch], real_widths[2 * ch + 1]};
        pwidths->real_width.w = font->WMode ? pwidths->real_width.xy.y : pwidths->real_width.xy.x;
        pwidths->Width.xy = font->WMode ? kq_point{0, w} : kq_point{w, 0};
    } else {
        pwidths->real_width.w = real_widths[ch];
        if (font->WMode) {
            pwidths->Width.xy = {0, w};
            pwidths->real_width.xy = {0, real_widths[ch]};
        } else {
            pwidths->Width.xy = {w, 0};
            pwidths->real_width.xy = {real_widths[ch], 0};
        }
    }
    pwidths->real_width.v = v;
    return 0;
}

// Brings the xy pairs to text space for size 1, so that multiplying by the font size gives the
// advance: 500 becomes 0.5, which is 6 at size 12. Type 3 widths go through the resource's
// FontMatrix instead, where 8 with xx = 0.125 becomes 1. The w and v fields keep their old units,
// so code after this call must use xy.
void pdf_char_widths_to_uts(const pdf_font_resource_t* pdfont, pdf_glyph_widths_t* pwidths) {
    if (pdfont && pdfont->FontType == ft_user_defined) {
        const kq_matrix* m = &pdfont->u.simple.s.type3.FontMatrix;
        pwidths->Width.xy = {pwidths->Width.xy.x * m->xx, 0};
        pwidths->real_width.xy = pdf_distance(pwidths->real_width.xy.x, pwidths->real_width.xy.y, m);
    } else {
        pwidths->Width.xy.x /= 1000;
        pwidths->Width.xy.y /= 1000;
        pwidths->real_width.xy.x /= 1000;
        pwidths->real_width.xy.y /= 1000;
    }
}

// ---- Resources of glyph procedures --------------------------------------------------------

namespace {

// The state handed through cos_dict_forall. An error is kept in code because
// pdf_used_charproc_resources does not look at the result of the walk itself.
struct charproc_res_walk {
    kx_device_pdf* pdev;
    int rtype;
    int code;
};

// Finds the resource that a dictionary entry refers to and marks it with the device's current
// mask. Entries come either as objects, whose number is read directly, or as text, whose leading
// digits are the number: "12 0 R" gives 12. A reference that matches no resource of the expected
// type ends as kq_error_unregistered.
int mark_named_resource(void* data, const std::uint8_t*, std::uint32_t, const cos_value_t* v) {
    auto* w = static_cast<charproc_res_walk*>(data);
    std::int64_t id = -1;
    if (v->kind == COS_VALUE_OBJECT || v->kind == COS_VALUE_RESOURCE) {
        if (v->contents.object) id = v->contents.object->object_number;
    } else {
        id = 0;
        const std::uint8_t* p = v->contents.chars.data;
        for (std::uint32_t i = 0; i < v->contents.chars.size && p[i] >= '0' && p[i] <= '9'; ++i)
            id = id * 10 + (p[i] - '0');
    }
    pdf_resource_t* pres = w->rtype >= 0 ? pdf_find_resource_by_resource_id(w->pdev, w->rtype, id) : nullptr;
    if (!pres) {
        w->code = kq_error_unregistered;
        return w->code;
    }
    pres->where_used |= w->pdev->used_mask;
    return 0;
}

}  // namespace

// Before PDF 1.2 a Type 3 font had no Resources entry of its own, and names in its glyph
// procedures were looked up on the page that uses the font. For such output the resources must
// therefore be marked along with the font. The mask is tested and set first, so the dictionaries
// are walked once per mask.
int pdf_used_charproc_resources(kx_device_pdf* pdev, pdf_font_resource_t* pdfont) {
    if (pdfont->common.where_used & pdev->used_mask) return 0;
    pdfont->common.where_used |= pdev->used_mask;
    if (pdev->CompatibilityLevel >= 1.2 || pdfont->FontType != ft_user_defined ||
        !pdfont->u.simple.s.type3.Resources)
        return 0;
    static const struct {
        const char* key;
        int rtype;
    } kinds[] = {
        {"/ColorSpace", rt_color_space}, {"/ExtGState", rt_ext_gstate},
        {"/Pattern", rt_pattern},        {"/Shading", rt_shading},
        {"/XObject", rt_xobject},        {"/Font", rt_font},
        {"/CMap", rt_cmap},              {"/FontDescriptor", rt_font_descriptor},
        {"/Group", rt_group},            {"/Mask", rt_soft_mask},
    };
    for (const auto& k : kinds) {
        const cos_value_t* v = cos_dict_find_c_key(pdfont->u.simple.s.type3.Resources, k.key);
        if (!v || v->kind != COS_VALUE_OBJECT || !v->contents.object) continue;
        charproc_res_walk w{pdev, k.rtype, 0};
        cos_dict_forall(v->contents.object, &w, mark_named_resource);
        if (w.code < 0) return w.code;
    }
    return 0;
}

// ---- Showing strings --------------------------------------------------------------------------

void adjust_first_last_char(pdf_font_resource_t* pdfont, const std::uint8_t* str, int size) {
    // Widens FirstChar to LastChar so that it covers the given bytes: a range of 70 to 80 becomes
    // 65 to 90 after codes 65 and 90. The range is never narrowed. Callers pass the count that was
    // really processed, so codes after a break do not enter it.
    if (!pte_is_simple_type(pdfont->FontType)) return;
    for (int i = 0; i < size; ++i) {
        const int c = str[i];
        if (c < pdfont->u.simple.FirstChar) pdfont->u.simple.FirstChar = c;
        if (c > pdfont->u.simple.LastChar) pdfont->u.simple.LastChar = c;
    }
}

int pdf_shift_text_currentpoint(pdf_text_enum_t* penum, const kq_point* wpt) {
    kq_imager_state* pis = penum->imager_state;
    // Moves the current point to the end of the shown text. It starts from penum->origin, which
    // pdf_process_string_aux must have filled beforehand, and wpt is in device space.
    if (!penum->path || !pis) return_error(kq_error_unregistered);
    // The origin is a fixed-point number with 8 fraction bits: 2560 is 10.0, and an advance of 6.5
    // leads to 16.5. The path gets the fixed-point value and the imager state the unrounded one,
    // and both must be updated together.
    const double x = penum->origin.x / 256.0 + wpt->x;
    const double y = penum->origin.y / 256.0 + wpt->y;
    const int code = kx_path_add_point(penum->path, float2fixed(x), float2fixed(y));
    if (code < 0) return code;
    pis->current_point = {x, y};
    pis->subpath_start = {x, y};
    pis->current_point_valid = 1;
    return 0;
}

int process_text_modify_width(pdf_text_enum_t* pte, kq_font* font, pdf_text_process_state_t* ppts,
                              const kq_const_string* pstr, kq_point* pdpt, const kq_glyph* gdata, bool composite) {
    // Shows a string character by character, comparing where the viewer's position will be with
    // where the source font puts it. The enumerator is pointed at pstr for the duration and put
    // back at the end, so errors inside the loop leave through break, not return.
    kx_device_pdf* pdev = pte_pdev(pte);
    const kq_text_params_t saved_text = pte->text;
    const std::uint32_t saved_index = pte->index;
    // The source bits are replaced by TEXT_FROM_STRING and the rest of the operation is kept.
    // Later tests read saved_text, which still holds the caller's deltas and widths.
    pte->text.operation = TEXT_FROM_STRING | (saved_text.operation & ~TEXT_FROM_ANY);
    pte->text.data.bytes = pstr->data;
    pte->text.size = pstr->size;
    pte->index = 0;
    pdf_font_resource_t* pdfont = ppts->values.pdfont;
    const kq_matrix ctm = pdf_ctm_linear(pte->imager_state);
    // Positions are computed as this start plus the running total, so the rounding to float in the
    // matrix does not add up along the string.
    const kq_point start{ppts->values.matrix.tx, ppts->values.matrix.ty};
    const double size = ppts->values.size;
    const int wmode = font->WMode;
    kq_point total{0, 0};
    int code = 0;
    for (;;) {
        kq_char chr = kq_no_char;
        kq_glyph glyph = kq_no_glyph;
        const std::uint32_t i = pte->index;
        int r = pdf_next_char_glyph(pte, font, &chr, &glyph);
        if (r == 2) break;
        if (r >= 0 && gdata) glyph = gdata[i];
        pdf_glyph_widths_t cw{};
        if (r >= 0) r = pdf_encode_string_element(pdev, font, pdfont, chr, gdata ? &gdata[i] : nullptr);
        if (r >= 0) r = pdf_char_widths(pdev, pdfont, static_cast<int>(chr), font, &cw);
        if (r < 0) {
            // An error on the first character is returned, since nothing was shown. On a later one
            // the loop ends with code 0 and the index is set back to the failing character,
            // because pdf_next_char_glyph has moved past it. The caller sees from the index how
            // much was done.
            if (i == 0) code = r;
            pte->index = i;
            break;
        }
        kq_point v = pdfont->u.simple.v ? pdfont->u.simple.v[chr] : kq_point{0, 0};
        if (wmode) v = {-v.x, -v.y};
        if (v.x != 0 || v.y != 0) {
            // v is in thousandths of the em. A Type 1 FontMatrix at size 12 is 0.012 and already
            // includes that factor, while a TrueType one is 12 and needs it added: a v of 100
            // gives 1.2 in both cases.
            const double k = (pdfont->FontType == ft_TrueType || pdfont->FontType == ft_CID_TrueType) ? 0.001 : 1;
            kq_point u = pdf_distance(v.x * k, v.y * k, &font->FontMatrix);
            u = pdf_distance(u.x, u.y, &ctm);
            ppts->values.matrix.tx = static_cast<float>(start.x + total.x + u.x);
            ppts->values.matrix.ty = static_cast<float>(start.y + total.y + u.y);
            r = pdf_set_text_state_values(pdev, &ppts->values);
            if (r < 0) {
                code = r;
                break;
            }
        }
        pdf_char_widths_to_uts(pdfont, &cw);
        const bool is_space = chr == 32;
        // This is the distance the viewer will move by itself. It stays zero when nothing is
        // written, so a nonzero real advance then goes entirely into the matrix.
        kq_point wanted{0, 0};
        if (saved_text.operation & (TEXT_DO_DRAW | TEXT_RENDER_MODE_3)) {
            // Viewers add Tc after each character and Tw after the single-byte code 32, whatever
            // character the source text calls its space. With width 0.5, size 12, Tc 0.2 and Tw 1,
            // a space moves 7.2 and another character 6.2. The extra goes along the writing
            // direction.
            const double extra = ppts->values.character_spacing + (is_space ? ppts->values.word_spacing : 0);
            wanted = wmode ? pdf_distance(cw.Width.xy.x * size, cw.Width.xy.y * size + extra, &ppts->values.matrix)
                           : pdf_distance(cw.Width.xy.x * size + extra, cw.Width.xy.y * size, &ppts->values.matrix);
            const std::uint8_t byte = static_cast<std::uint8_t>(chr);
            r = pdf_append_chars(pdev, &byte, 1, wanted.x, wanted.y, composite);
            if (r < 0) {
                code = r;
                break;
            }
        }
        kq_point real{};
        if (saved_text.operation & TEXT_REPLACE_WIDTHS) {
            kq_point rw{};
            // i counts from the start of this string. pdf_process_string_aux sets the index to 0
            // and moves the width pointers before the call, so the sum addresses the right entry.
            kq_text_replaced_width(&saved_text, saved_index + i, &rw);
            real = pdf_distance(rw.x, rw.y, &ctm);
        } else {
            real = pdf_distance(cw.real_width.xy.x * size, cw.real_width.xy.y * size, &ppts->values.matrix);
            if (saved_text.operation & TEXT_ADD_TO_ALL_WIDTHS) {
                const kq_point d = pdf_distance(saved_text.delta_all.x, saved_text.delta_all.y, &ctm);
                real.x += d.x;
                real.y += d.y;
            }
            if ((saved_text.operation & TEXT_ADD_TO_SPACE_WIDTH) && chr == saved_text.space) {
                const kq_point d = pdf_distance(saved_text.delta_space.x, saved_text.delta_space.y, &ctm);
                real.x += d.x;
                real.y += d.y;
            }
        }
        total.x += real.x;
        total.y += real.y;
        // When both advances are equal the viewer is already in the right place. Otherwise the
        // matrix is set to the start plus the sum of real advances, so one character's difference
        // is not carried into the next.
        if (real.x != wanted.x || real.y != wanted.y) {
            ppts->values.matrix.tx = static_cast<float>(start.x + total.x);
            ppts->values.matrix.ty = static_cast<float>(start.y + total.y);
            r = pdf_set_text_state_values(pdev, &ppts->values);
            if (r < 0) {
                code = r;
                break;
            }
        }
    }
    const std::uint32_t processed = pte->index;
    pte->text = saved_text;
    // The caller's text comes back unchanged, and the index moves on by the characters processed,
    // including after an error.
    pte->index = saved_index + processed;
    *pdpt = total;
    return code;
}

int pdf_process_string_aux(pdf_text_enum_t* penum, kq_const_string* pstr, const kq_glyph* gdata,
                           const kq_matrix* pfmat, pdf_text_process_state_t* pts) {
    kx_device_pdf* pdev = pte_pdev(penum);
    kq_font* font = penum->current_font;
    if (!pte_is_simple_type(font->FontType)) return_error(kq_error_rangecheck);
    pdf_font_resource_t* pdfont = nullptr;
    // Shows one run of bytes: it obtains the resource, tries the clip test, then the single
    // append, and falls back to process_text_modify_width. It may process fewer characters than
    // given, and penum->index tells how far it came.
    int code = pdf_obtain_font_resource(penum, pstr, &pdfont);
    if (code < 0) return code;
    if (!pfmat) pfmat = &font->FontMatrix;
    const std::uint32_t op = penum->text.operation;
    if (op & TEXT_RETURN_WIDTH) {
        // Saved before anything is shown, because pdf_shift_text_currentpoint adds the final
        // advance to this point.
        code = kx_path_current_point(penum->path, &penum->origin);
        if (code < 0) return code;
    }
    if (pstr->size == 0) return 0;
    const kq_matrix ctm = pdf_ctm_linear(penum->imager_state);
    const int wmode = font->WMode;
    kq_point advance{0, 0};
    bool shown = false;

    // Strings wholly outside the clip are not written.
    const kq_rect fbox = static_cast<const kq_font_base*>(font)->FontBBox;
    const int render_mode = penum->imager_state->text_rendering_mode;
    // The test is skipped for render mode 3, which paints nothing, and for an empty FontBBox,
    // which says nothing about where the glyphs are.
    if (render_mode != 3 && (op & TEXT_DO_DRAW) && fbox.q.x > fbox.p.x && fbox.q.y > fbox.p.y && penum->clip_path) {
        kq_fixed_point cpt{};
        bool usable = kx_path_current_point(penum->path, &cpt) >= 0;
        kq_matrix m{};
        kq_matrix_multiply(pfmat, &penum->imager_state->ctm, &m);
        m.tx = static_cast<float>(cpt.x / 256.0);
        m.ty = static_cast<float>(cpt.y / 256.0);
        kq_rect all{};
        kq_point adv{0, 0};
        // The clip's box first: the walk stops at the first glyph box that
        // meets it (the string is then drawn), so text inside the clip costs
        // one glyph's metrics, not every glyph's.
        kq_fixed_rect clip{};
        usable = usable && kx_cpath_outer_box(penum->clip_path, &clip) >= 0;
        const auto meets_clip = [&clip](const kq_rect& r) {
            return r.q.x >= clip.p.x / 256.0 && r.p.x <= clip.q.x / 256.0 && r.q.y >= clip.p.y / 256.0 &&
                   r.p.y <= clip.q.y / 256.0;
        };
        for (std::uint32_t i = 0; i < pstr->size && usable; ++i) {
            const kq_glyph glyph = gdata ? gdata[i]
                                         : font->procs.encode_char(font, pstr->data[i], GLYPH_SPACE_NAME);
            kq_glyph_info_t info{};
            // Without a glyph or its width the positions of the following characters are unknown,
            // so the test is abandoned and the string goes the normal way.
            if (glyph == kq_no_glyph ||
                font->procs.glyph_info(font, glyph, nullptr, GLYPH_INFO_WIDTH0 << wmode, &info) < 0) {
                usable = false;
                break;
            }
            kq_matrix mg = m;
            mg.tx = static_cast<float>(m.tx + adv.x);
            mg.ty = static_cast<float>(m.ty + adv.y);
            kq_rect b{};
            kq_bbox_transform(&fbox, &mg, &b);
            if (meets_clip(b)) {
                usable = false;
                break;
            }
            if (i == 0) {
                all = b;
            } else {
                all.p.x = std::min(all.p.x, b.p.x);
                all.p.y = std::min(all.p.y, b.p.y);
                all.q.x = std::max(all.q.x, b.q.x);
                all.q.y = std::max(all.q.y, b.q.y);
            }
            kq_point step{};
            if (op & TEXT_REPLACE_WIDTHS) {
                kq_point rw{};
                kq_text_replaced_width(&penum->text, penum->index + i, &rw);
                step = pdf_distance(rw.x, rw.y, &ctm);
            } else {
                // m includes the font matrix and the CTM, so the width becomes a device distance
                // at once. Replaced widths and deltas are in user space and go through ctm alone.
                step = pdf_distance(info.width[wmode].x, info.width[wmode].y, &m);
                if (op & TEXT_ADD_TO_ALL_WIDTHS) {
                    const kq_point d = pdf_distance(penum->text.delta_all.x, penum->text.delta_all.y, &ctm);
                    step.x += d.x;
                    step.y += d.y;
                }
                if ((op & TEXT_ADD_TO_SPACE_WIDTH) && pstr->data[i] == penum->text.space) {
                    const kq_point d = pdf_distance(penum->text.delta_space.x, penum->text.delta_space.y, &ctm);
                    step.x += d.x;
                    step.y += d.y;
                }
            }
            adv.x += step.x;
            adv.y += step.y;
        }
        if (usable) {
            // The union is tested as well as the single boxes. With a clip from 100 to 200, one
            // glyph ending at 90 and the next starting at 210, neither box meets the clip but
            // their union does, and the string is drawn.
            if (!meets_clip(all)) {
                // The characters count as processed and the advance is kept, so the current point
                // and returned width below come out as if the text had been drawn.
                penum->index += pstr->size;
                advance = adv;
                shown = true;
            }
        }
    }

    if (!shown) {
        pdf_text_process_state_t& ts = *pts;
        int mask = pdf_update_text_state(&ts, penum, pdfont, pfmat);
        if (mask < 0) return mask;
        // Bits left in mask force the slower path. A space adjustment has no effect on a string
        // without the space character, so its bit is cleared and such a string can still be
        // appended whole.
        if (mask & TEXT_ADD_TO_SPACE_WIDTH) {
            bool has_space = false;
            for (std::uint32_t i = 0; i < pstr->size && !has_space; ++i) has_space = pstr->data[i] == penum->text.space;
            if (!has_space) mask &= ~TEXT_ADD_TO_SPACE_WIDTH;
        }
        kq_const_string str = *pstr;
        if (!(op & TEXT_REPLACE_WIDTHS) && mask == 0) {
            if (!(op & (TEXT_DO_DRAW | TEXT_RETURN_WIDTH))) return 0;
            kq_point sum{0, 0};
            for (std::uint32_t i = 0; i < str.size; ++i) {
                const std::uint8_t ch = str.data[i];
                code = pdf_encode_string_element(pdev, font, pdfont, ch, gdata ? &gdata[i] : nullptr);
                // A Type 3 glyph can be shown once its procedure is cached. The exception is the
                // first character straight after its procedure was captured; it does not extend to
                // later characters of the string.
                if (code >= 0 && pdfont->FontType == ft_user_defined &&
                    !(i == 0 && pdev->charproc_just_accumulated) &&
                    !bit_of(pdfont->u.simple.s.type3.cached, ch))
                    code = kq_error_undefined;
                pdf_glyph_widths_t cw{};
                if (code >= 0) code = pdf_char_widths(pdev, pdfont, ch, font, &cw);
                if (code < 0) {
                    if (i == 0) return code;
                    // The good part is still shown: if the fourth character of five fails, size
                    // becomes 3 and the index later moves by 3. The rest comes up in a further
                    // call, where the failing character is first and its error is returned.
                    str.size = i;
                    code = 0;
                    break;
                }
                if (code > 0) mask = 1;
                pdf_char_widths_to_uts(pdfont, &cw);
                sum.x += cw.real_width.xy.x;
                sum.y += cw.real_width.xy.y;
                // The comparison is made in text space, after conversion. Here mask serves as a
                // plain flag: 1 sends the string to the path below, and nothing has been appended
                // yet, so no character is written twice.
                if (cw.Width.xy.x != cw.real_width.xy.x || cw.Width.xy.y != cw.real_width.xy.y) mask = 1;
            }
            if (mask == 0) {
                advance = pdf_distance(sum.x * ts.values.size, sum.y * ts.values.size, &ts.values.matrix);
                // sum holds glyph advances alone. With mask zero the deltas are already expressed
                // in the text state, but the total distance still needs them: a delta of 0.5 over
                // 4 characters adds 2.
                if (op & TEXT_ADD_TO_ALL_WIDTHS) {
                    const kq_point d = pdf_distance(penum->text.delta_all.x, penum->text.delta_all.y, &ctm);
                    advance.x += d.x * str.size;
                    advance.y += d.y * str.size;
                }
                if (op & TEXT_ADD_TO_SPACE_WIDTH) {
                    const kq_point d = pdf_distance(penum->text.delta_space.x, penum->text.delta_space.y, &ctm);
                    for (std::uint32_t i = 0; i < str.size; ++i) {
                        if (str.data[i] == penum->text.space) {
                            advance.x += d.x;
                            advance.y += d.y;
                        }
                    }
                }
                if ((op & TEXT_DO_DRAW) || ts.values.render_mode == 3) {
                    code = pdf_append_chars(pdev, str.data, str.size, advance.x, advance.y, false);
                    if (code < 0) return code;
                    adjust_first_last_char(pdfont, str.data, static_cast<int>(str.size));
                    // The index moves by str.size, which may have been cut above, and not by
                    // pstr->size.
                    penum->index += str.size;
                } else if (op & TEXT_DO_NONE) {
                    penum->index += str.size;
                }
            }
        }
        if ((op & TEXT_REPLACE_WIDTHS) || mask != 0) {
            const std::uint32_t before = penum->index;
            const float* xw = penum->text.x_widths;
            const float* yw = penum->text.y_widths;
            const std::uint32_t wsize = penum->text.widths_size;
            if (op & TEXT_REPLACE_WIDTHS) {
                // The widths of this string begin at the current width index.
                const std::uint32_t off = penum->width_index * (xw == yw ? 2 : 1);
                // When both pointers are equal the array holds x and y in turn, two numbers per
                // character, so width index 3 starts at element 6. Separate arrays have one number
                // per character and start at 3.
                if (xw) penum->text.x_widths = xw + off;
                if (yw) penum->text.y_widths = yw + off;
                penum->text.widths_size = wsize > off ? wsize - off : 0;
            }
            penum->index = 0;
            code = process_text_modify_width(penum, font, &ts, &str, &advance, gdata, false);
            const std::uint32_t processed = penum->index;
            // The shifted pointers and size are put back before the error check, so a failure does
            // not leave the enumerator with moved arrays. The width index advances separately
            // because the arrays were addressed from it.
            penum->text.x_widths = xw;
            penum->text.y_widths = yw;
            penum->text.widths_size = wsize;
            if (op & TEXT_REPLACE_WIDTHS) penum->width_index += processed;
            penum->index = before + processed;
            adjust_first_last_char(pdfont, str.data, static_cast<int>(processed));
            if (code < 0) return code;
        }
    }

    if (op & TEXT_RETURN_WIDTH) {
        kq_point user{};
        // advance is in device space, while the returned width is in user space. With TEXT_DO_NONE
        // the widths of successive calls are summed; otherwise the value of this call replaces the
        // last one.
        kq_distance_transform_inverse(advance.x, advance.y, &ctm, &user);
        if (op & TEXT_DO_NONE) {
            penum->returned.total_width.x += user.x;
            penum->returned.total_width.y += user.y;
        } else {
            penum->returned.total_width = user;
        }
        code = pdf_shift_text_currentpoint(penum, &advance);
        if (code < 0) return code;
    }
    return 0;
}

int process_plain_text(kq_text_enum_t* pte, void* vbuf, std::uint32_t bsize) {
    auto* penum = static_cast<pdf_text_enum_t*>(pte);
    auto* buf = static_cast<std::uint8_t*>(vbuf);
    // Turns each kind of text source into a run of bytes in vbuf, with the glyphs kept beside them
    // when the source gave glyphs, and hands both to pdf_process_string_aux. It starts at the
    // current index, so it can be called again for what an earlier call left over.
    const std::uint32_t op = pte->text.operation;
    kq_font* font = pte->current_font;
    std::uint32_t count = 0;
    const kq_glyph* gdata = nullptr;
    if (op & (TEXT_FROM_STRING | TEXT_FROM_BYTES)) {
        count = pte->text.size - pte->index;
        if (bsize < count) return_error(kq_error_unregistered);
        std::memcpy(buf, pte->text.data.bytes + pte->index, count);
    } else if (op & (TEXT_FROM_CHARS | TEXT_FROM_SINGLE_CHAR)) {
        const kq_char* chars = (op & TEXT_FROM_CHARS) ? pte->text.data.chars + pte->index : &pte->text.data.d_char;
        count = (op & TEXT_FROM_CHARS) ? pte->text.size - pte->index : 1;
        // The buffer must have room for 8 bytes per item. The product is taken in 64 bits because
        // a count of 0x20000000 times 8 would wrap to 0 in 32 bits and pass the test.
        if (std::uint64_t{bsize} < std::uint64_t{count} * 8) return_error(kq_error_unregistered);
        for (std::uint32_t i = 0; i < count; ++i) {
            // A simple font has one-byte codes, so a larger value cannot be narrowed to a byte
            // without naming a different character.
            if (chars[i] > 255) return_error(kq_error_rangecheck);
            buf[i] = static_cast<std::uint8_t>(chars[i]);
        }
    } else if (op & (TEXT_FROM_GLYPHS | TEXT_FROM_SINGLE_GLYPH)) {
        if (!pdf_is_simple_font(font)) return_error(kq_error_unregistered);
        gdata = (op & TEXT_FROM_GLYPHS) ? pte->text.data.glyphs + pte->index : &pte->text.data.d_glyph;
        count = (op & TEXT_FROM_GLYPHS) ? pte->text.size - pte->index : 1;
        if (std::uint64_t{bsize} < std::uint64_t{count} * 8) return_error(kq_error_unregistered);
        bool unencoded = (op & TEXT_INTERVENE) != 0;
        for (std::uint32_t i = 0; i < count && !unencoded; ++i) {
            int len = 0;
            if (pdf_encode_glyph(font, gdata[i], buf + i, 1, &len) < 0) unencoded = true;
        }
        // One glyph without a code in the font sends the whole run to this call, not just that
        // glyph. With TEXT_INTERVENE the search above is skipped and the run comes here directly.
        if (unencoded) {
            kq_const_string s{buf, count};
            pdf_font_resource_t* pdfont = nullptr;
            const int code = pdf_obtain_font_resource_unencoded(penum, &s, &pdfont, gdata);
            if (code < 0) return code;
        }
    } else {
        return_error(kq_error_rangecheck);
    }
    kq_const_string str{buf, count};
    pdf_text_process_state_t text_state{};
    // With TEXT_INTERVENE a single character is shown and 2 is returned, so the caller can act
    // between characters, with the character and glyph left in returned. The last character takes
    // the normal path below, since nothing follows it.
    if ((op & TEXT_INTERVENE) && count > 1) {
        str.size = 1;
        const int code = pdf_process_string_aux(penum, &str, gdata, nullptr, &text_state);
        if (code < 0) return code;
        pte->returned.current_char = buf[0];
        pte->returned.current_glyph = gdata ? gdata[0] : font->procs.encode_char(font, buf[0], GLYPH_SPACE_NAME);
        return 2;
    }
    return pdf_process_string_aux(penum, &str, gdata, nullptr, &text_state);
}

}  // namespace corvane
