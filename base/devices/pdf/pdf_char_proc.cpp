// Type 3 bitmap fonts made from cached glyph bitmaps, their glyph
// procedures and the records tying glyph procedures to fonts; the writer's
// text-enumerator record.
#include <cstdio>
#include <cstring>

#include "base/core/errors.h"
#include "base/devices/pdf/pdf_font_write.h"
#include "base/devices/pdf/cos.h"
#include "base/devices/pdf/pdf_text.h"
#include "base/devices/pdf/pdf_text_encode.h"
#include "base/devices/psdf/psdf_device.h"
#include "base/font/font.h"
#include "base/font/show.h"
#include "base/memory/memory.h"
#include "base/path/path.h"
#include "base/state/gstate.h"
#include "base/param/param_print.h"
#include "base/stream/stream.h"
#include "base/stream/stream_print.h"

namespace corvane {

namespace {

// The ownership records belong to the glyph procedure: each is also on its
// font's list, which nothing walks once the resources are being freed.
void pdf_char_proc_finalize(kq_memory_t* mem, void* obj) {
    auto* pcp = static_cast<pdf_char_proc_t*>(obj);
    pdf_char_proc_ownership_t* o = pcp->owner_fonts;
    while (o) {
        pdf_char_proc_ownership_t* next = o->font_next;
        kq_free_object(mem, o, "pdf_attach_charproc");
        o = next;
    }
    pcp->owner_fonts = nullptr;
}

// Takes the glyph procedure off the lists of the fonts that own it.
void pdf_unlink_char_proc_owners(pdf_char_proc_t* pcp) {
    for (pdf_char_proc_ownership_t* o = pcp->owner_fonts; o; o = o->font_next) {
        pdf_char_proc_ownership_t** pp = &o->font->u.simple.s.type3.char_procs;
        while (*pp && *pp != o) pp = &(*pp)->char_next;
        if (*pp) *pp = o->char_next;
        o->char_next = nullptr;
    }
}

// Digits of the Length written into the blank field, whose first blank stays.
constexpr std::int64_t pdf_char_proc_max_length = 999999;
constexpr int pdf_char_proc_length_back = 15;

}  // namespace

const kq_struct_type_t st_pdf_char_proc =
    kq_make_struct_type<pdf_char_proc_t>("pdf_char_proc_t", pdf_char_proc_finalize);
const kq_struct_type_t st_pdf_text_enum = kq_make_struct_type<pdf_text_enum_t>("pdf_text_enum_t");

pdf_bitmap_fonts_t* pdf_bitmap_fonts_alloc(kq_memory_t* mem) {
    auto* pbfs = static_cast<pdf_bitmap_fonts_t*>(
        kq_alloc_bytes(mem, sizeof(pdf_bitmap_fonts_t), "pdf_bitmap_fonts_alloc"));
    if (!pbfs) return nullptr;
    std::memset(static_cast<void*>(pbfs), 0, sizeof *pbfs);
    pbfs->max_embedded_code = -1;
    return pbfs;
}

int pdf_find_glyph(const pdf_font_resource_t* pdfont, kq_glyph glyph) {
    if (pdfont->FontType != ft_user_defined) return -1;
    const int first = pdfont->u.simple.FirstChar, last = pdfont->u.simple.LastChar;
    if (first > last) return 0;
    const pdf_encoding_element_t* enc = pdfont->u.simple.Encoding;
    if (!enc) return -1;
    for (int c = first; c <= last; ++c) {
        if (enc[c].glyph == glyph) return c;
    }
    for (int c = first; c <= last; ++c) {
        if (enc[c].glyph == kq_no_glyph) return c;
    }
    return last < 255 ? last + 1 : -1;
}

int assign_char_code(kx_device_pdf* pdev, double x_width, bool text_bytes, int first_byte) {
    pdf_bitmap_fonts_t* pbfs = pdf_bitmap_fonts_of(pdev);
    if (!pbfs) return_error(kq_error_unregistered);
    if (pbfs->bitmap_encoding_id == 0) pbfs->bitmap_encoding_id = pdf_obj_ref(pdev);
    pdf_font_resource_t* pdfont = pbfs->open_font;
    if (!pdfont || pdfont->u.simple.LastChar == 255 || !pbfs->use_open_font) {
        const int code = pdf_font_type3_alloc(pdev, &pdfont, pdf_write_contents_bitmap);
        if (code < 0) return code;
        auto& t3 = pdfont->u.simple.s.type3;
        t3.bitmap_font = 1;
        t3.FontBBox = kq_rect{};
        t3.FontMatrix = kq_matrix{1, 0, 0, 1, 0, 0};
        pdfont->mark_glyph = nullptr;
        pdfont->u.simple.FirstChar = 255;
        pbfs->open_font = pdfont;
        pbfs->use_open_font = 1;
    }
    auto is_used = [&](int c) { return (pdfont->used[c >> 3] & (0x80 >> (c & 7))) != 0; };
    int c;
    if (text_bytes) {
        c = first_byte & 0xff;
        if (is_used(c)) {
            for (c = 0; c < 256 && is_used(c); ++c) {
            }
            // A full font never stays open (LastChar is 255), but a byte
            // code may have filled it out of order.
            if (c == 256) {
                pbfs->use_open_font = 0;
                return assign_char_code(pdev, x_width, text_bytes, first_byte);
            }
        }
    } else {
        c = pdfont->u.simple.LastChar + 1;
    }
    pdfont->used[c >> 3] |= static_cast<std::uint8_t>(0x80 >> (c & 7));
    if (c > pdfont->u.simple.LastChar) pdfont->u.simple.LastChar = c;
    if (c < pdfont->u.simple.FirstChar) pdfont->u.simple.FirstChar = c;
    pdfont->Widths[c] = psdf_round(x_width, 100, 10);
    if (c > pbfs->max_embedded_code) pbfs->max_embedded_code = c;
    return c;
}

int pdf_close_text_page(kx_device_pdf* pdev) {
    pdf_bitmap_fonts_t* pbfs = pdf_bitmap_fonts_of(pdev);
    // Fresh bitmap fonts on each page for old readers.
    if (pbfs && pdev->CompatibilityLevel <= 1.2) pbfs->use_open_font = 0;
    return 0;
}

// ---- Ownership ---------------------------------------------------------------------------------

int pdf_attach_charproc(kx_device_pdf* pdev, pdf_font_resource_t* pdfont, pdf_char_proc_t* pcp,
                        kq_glyph glyph, int char_code, const kq_const_string* gnstr) {
    auto& t3 = pdfont->u.simple.s.type3;
    bool duplicate = false;
    for (pdf_char_proc_ownership_t* o = t3.char_procs; o; o = o->char_next) {
        if (o->glyph == glyph && o->char_code == static_cast<kq_char>(char_code)) return 0;
        if (!t3.bitmap_font && gnstr && o->char_name.size == gnstr->size &&
            (gnstr->size == 0 || std::memcmp(o->char_name.data, gnstr->data, gnstr->size) == 0))
            duplicate = true;
    }
    auto* pcpo = static_cast<pdf_char_proc_ownership_t*>(
        kq_alloc_bytes(pdev->memory, sizeof(pdf_char_proc_ownership_t), "pdf_attach_charproc"));
    if (!pcpo) return_error(kq_error_vmerror);
    std::memset(static_cast<void*>(pcpo), 0, sizeof *pcpo);
    pcpo->char_proc = pcp;
    pcpo->font = pdfont;
    pcpo->char_code = static_cast<kq_char>(char_code);
    pcpo->glyph = glyph;
    if (gnstr) pcpo->char_name = *gnstr;
    pcpo->duplicate_char_name = duplicate;
    pcpo->char_next = t3.char_procs;
    t3.char_procs = pcpo;
    pcpo->font_next = pcp->owner_fonts;
    pcp->owner_fonts = pcpo;
    return 0;
}

// ---- Glyph procedures ----------------------------------------------------------------------

namespace {

// The text operations whose data are codes (bytes or characters).
constexpr std::uint32_t pdf_text_from_codes =
    TEXT_FROM_STRING | TEXT_FROM_BYTES | TEXT_FROM_CHARS | TEXT_FROM_SINGLE_CHAR;

// A glyph of a Type 3 source font drawn in device pixels (identity FontMatrix)
// goes into that font's own resource at the text's code, where the resource
// names a real glyph, so the text stays in its font.  The code is read again
// from a copy of the enumerator stepped back by one.  The resource, or null
// when the glyph goes to the bitmap fonts.
pdf_font_resource_t* pdf_source_font_slot(kx_device_pdf* pdev, int* pcode,
                                          const pdf_encoding_element_t** ppe) {
    const kq_text_enum_t* pte = pdev->pte;
    if (!pte || !(pte->text.operation & pdf_text_from_codes) || pte->index == 0) return nullptr;
    kq_font* font = pte->current_font;
    if (!font || font->FontType != ft_user_defined) return nullptr;
    const kq_matrix& m = font->FontMatrix;
    if (m.xx != 1 || m.xy != 0 || m.yx != 0 || m.yy != 1) return nullptr;
    pdf_font_resource_t* pdfont = nullptr;
    if (pdf_attached_font_resource(pdev, font, &pdfont, nullptr, nullptr, nullptr, nullptr) < 0 ||
        !pdfont || pdfont->FontType != ft_user_defined || !pdfont->u.simple.Encoding || !pdfont->Widths)
        return nullptr;
    kq_text_enum_t again = *pte;
    again.index--;
    kq_char chr = kq_no_char;
    kq_glyph ignored = kq_no_glyph;
    if (kq_default_next_char_glyph(&again, &chr, &ignored) != 0 || chr > 255) return nullptr;
    const int c = static_cast<int>(chr);
    const pdf_encoding_element_t* pe = &pdfont->u.simple.Encoding[c];
    if (pe->glyph == kq_no_glyph) return nullptr;
    if (pe->str.size == 7 && std::memcmp(pe->str.data, ".notdef", 7) == 0) return nullptr;
    for (const pdf_char_proc_ownership_t* o = pdfont->u.simple.s.type3.char_procs; o; o = o->char_next) {
        if (o->char_code == chr && o->glyph == pe->glyph) return nullptr;
    }
    *pcode = c;
    *ppe = pe;
    return pdfont;
}

// The first byte of a text given as codes (the low byte of a character).
int pdf_first_text_byte(const kq_text_params_t& t) {
    if (t.operation & (TEXT_FROM_STRING | TEXT_FROM_BYTES))
        return t.size && t.data.bytes ? t.data.bytes[0] : 0;
    if (t.operation & TEXT_FROM_CHARS)
        return t.size && t.data.chars ? static_cast<int>(t.data.chars[0] & 0xff) : 0;
    return static_cast<int>(t.data.d_char & 0xff);
}

}  // namespace

int pdf_begin_char_proc(kx_device_pdf* pdev, int w, int h, int /*x_width*/, int y_offset,
                        int x_offset, std::uint64_t id, pdf_char_proc_t** ppcp,
                        std::int64_t* ppos) {
    if (pdev->open_char_proc) return_error(kq_error_unregistered);   // one at a time
    int char_code = -1;
    kq_glyph glyph = kq_no_glyph;
    const kq_const_string* gnstr = nullptr;
    const pdf_encoding_element_t* pe = nullptr;
    pdf_font_resource_t* font = pdf_source_font_slot(pdev, &char_code, &pe);
    if (font) {
        glyph = pe->glyph;
        gnstr = &pe->str;
        if (char_code < font->u.simple.FirstChar) font->u.simple.FirstChar = char_code;
        if (char_code > font->u.simple.LastChar) font->u.simple.LastChar = char_code;
        font->u.simple.Encoding[char_code].is_difference = true;
        font->Widths[char_code] = psdf_round(pdev->char_width, 100, 10);
    } else {
        // A bitmap font; the code is the first byte of a text given as codes.
        const kq_text_enum_t* pte = pdev->pte;
        const bool text_bytes = pte && (pte->text.operation & pdf_text_from_codes);
        char_code = assign_char_code(pdev, pdev->char_width, text_bytes,
                                     text_bytes ? pdf_first_text_byte(pte->text) : 0);
        if (char_code < 0) return char_code;
        font = pdf_bitmap_fonts_of(pdev)->open_font;
    }
    pdf_resource_t* pres = nullptr;
    int code = pdf_begin_aside(pdev, pdf_resource_chain(pdev, rt_char_proc, id), &st_pdf_char_proc,
                               &pres, rt_char_proc);
    if (code < 0) return code;
    pres->rid = id;
    auto* pcp = reinterpret_cast<pdf_char_proc_t*>(pres);
    code = pdf_attach_charproc(pdev, font, pcp, glyph, char_code, gnstr);
    if (code < 0) {
        stream_puts(pdev->output_stream, "null\n");
        pdf_end_separate(pdev, rt_char_proc);
        pdf_forget_resource(pdev, pres, rt_char_proc);
        return code;
    }
    pres->object->written_flag = 1;
    stream* s = pdev->output_stream;
    stream_puts(s, "<</Length       >>stream\n");
    *ppos = stell(s);
    pcp->y_offset = y_offset;
    pcp->x_offset = x_offset;
    // The font's box grows to hold the glyph's own, the box of its d1 line:
    // x_offset to x_offset + w across, and from -y_offset - h up to
    // -y_offset (y_offset is the top row's distance below the origin).
    auto& t3 = font->u.simple.s.type3;
    kq_rect& fbox = t3.FontBBox;
    if (fbox.p.x > x_offset) fbox.p.x = x_offset;
    if (fbox.p.y > -y_offset - h) fbox.p.y = -y_offset - h;
    if (fbox.q.x < x_offset + w) fbox.q.x = x_offset + w;
    if (fbox.q.y < -y_offset) fbox.q.y = -y_offset;
    if (t3.max_y_offset < h + h / 4) t3.max_y_offset = h + h / 4;
    pdev->open_char_proc = pcp;
    code = pdf_begin_encrypt(pdev, &pdev->output_stream, pdf_resource_id(pres));
    if (code < 0) {
        pdf_abandon_char_proc(pdev);
        return code;
    }
    *ppcp = pcp;
    return 0;
}

int pdf_abandon_char_proc(kx_device_pdf* pdev) {
    pdf_char_proc_t* pcp = pdev->open_char_proc;
    if (!pcp) return_error(kq_error_unregistered);
    pdev->open_char_proc = nullptr;
    // Down to the asides file whatever is still stacked on it.
    int code = 0;
    while (pdev->output_stream && pdev->output_stream != pdev->asides_file.strm) {
        const int c = pdf_close_top_filter(&pdev->output_stream);
        if (code >= 0 && c < 0) code = c;
    }
    // The begun object is closed so that the file stays readable; its
    // number then points at a null object written after it.
    stream_puts(pdev->output_stream, "\nendstream\n");
    int c = pdf_end_separate(pdev, rt_char_proc);
    if (code >= 0 && c < 0) code = c;
    const std::int64_t id = pdf_resource_id(&pcp->common);
    pdf_open_separate(pdev, id, rt_none);
    stream_puts(pdev->output_stream, "null\n");
    c = pdf_end_separate(pdev, rt_none);
    if (code >= 0 && c < 0) code = c;
    pdf_unlink_char_proc_owners(pcp);
    pdf_forget_resource(pdev, &pcp->common, rt_char_proc);
    return code;
}

int pdf_end_char_proc(kx_device_pdf* pdev, std::int64_t* ppos) {
    if (!pdev->open_char_proc) return_error(kq_error_unregistered);
    int code = pdf_end_encrypt(pdev);
    stream* s = pdev->output_stream;
    if (code < 0 || s != pdev->asides_file.strm) {
        pdf_abandon_char_proc(pdev);
        return code < 0 ? code : kq_error_unregistered;
    }
    const std::int64_t length = stell(s) - *ppos;
    // The field holds six digits.
    if (length > pdf_char_proc_max_length) {
        pdf_abandon_char_proc(pdev);
        return_error(kq_error_limitcheck);
    }
    std::FILE* file = pdev->asides_file.file;
    if (sflush(s) < 0) code = kq_error_ioerror;
    const std::int64_t here = kp_ftell_64(file);
    char digits[8];
    const int n = std::snprintf(digits, sizeof digits, "%d", static_cast<int>(length));
    if (code < 0 || here < 0 ||
        kp_fseek_64(file, *ppos - pdf_char_proc_length_back, SEEK_SET) != 0 ||
        std::fwrite(digits, 1, static_cast<std::size_t>(n), file) != static_cast<std::size_t>(n) ||
        kp_fseek_64(file, here, SEEK_SET) != 0) {
        pdf_abandon_char_proc(pdev);
        return_error(kq_error_ioerror);
    }
    pdev->open_char_proc = nullptr;
    if (pdev->PDFA) stream_puts(s, "\n");
    stream_puts(s, "endstream\n");
    return pdf_end_separate(pdev, rt_char_proc);
}

int pdf_charproc_x_offset(const pdf_char_proc_t* pcp) { return pcp->x_offset; }
int pdf_charproc_y_offset(const pdf_char_proc_t* pcp) { return pcp->y_offset; }

int pdf_do_char_image(kx_device_pdf* pdev, const pdf_char_proc_t* pcp, const kq_matrix* pimat) {
    const pdf_char_proc_ownership_t* owner = pcp->owner_fonts;
    if (!owner) return_error(kq_error_unregistered);
    pdf_font_resource_t* pdfont = owner->font;
    const int c = static_cast<int>(owner->char_code);
    if (c < 0 || c > 255 || !pdfont->Widths) return_error(kq_error_unregistered);
    // The font is used where this glyph is shown.
    pdfont->common.where_used |= pdev->used_mask;
    pdf_text_settings_t settings{};
    settings.pdfont = pdfont;
    settings.size = 1;
    settings.matrix = *pimat;
    const int code = pdf_set_text_state_values(pdev, &settings);
    if (code < 0) return code;
    const std::uint8_t ch = static_cast<std::uint8_t>(c);
    return pdf_append_chars(pdev, &ch, 1, pimat->xx * pdfont->Widths[c], 0.0, false);
}

// ---- The text operation in progress ---------------------------------------------------------

bool pdf_text_glyph_in_progress(kx_device_pdf* pdev, double* cx, double* cy, double* advance) {
    kq_text_enum_t* pte = pdev->pte;
    if (!pte || !pte->memory || kq_object_type(pte->memory, pte) != &st_kq_show_enum) return false;
    const auto* penum = static_cast<const kq_show_enum*>(pte);
    if (penum->charpath_mode != 0 || !penum->state || !pdf_bitmap_fonts_of(pdev)) return false;
    kq_fixed_point pt;
    if (kx_path_current_point(penum->state->path, &pt) < 0) return false;
    *cx = fixed2double(pt.x) + penum->fixed_origin_x;
    *cy = fixed2double(pt.y) + penum->fixed_origin_y;
    *advance = fixed2double(penum->glyph_width.x);
    return true;
}

// ---- The writer's text enumerator -----------------------------------------------------------

int pdf_text_enum_alloc(kx_device* dev, kq_imager_state* pis, const kq_text_params_t* text,
                        kq_font* font, path* ppath, const kx_device_color* pdcolor,
                        const clip_path* pcpath, kq_memory_t* mem,
                        const kq_text_enum_procs_t* procs, pdf_text_enum_t** ppenum) {
    *ppenum = nullptr;
    auto* penum = static_cast<pdf_text_enum_t*>(
        kq_alloc_struct(mem, &st_pdf_text_enum, "kdev_pdf_text_begin"));
    if (!penum) return_error(kq_error_vmerror);
    std::memset(static_cast<void*>(penum), 0, sizeof *penum);
    rc_init_free(penum, mem, 1, rc_free_text_enum);
    penum->pte_default = nullptr;
    penum->charproc_accum = false;
    penum->cdevproc_callout = false;
    penum->cgp = nullptr;
    penum->outchar = -1;
    const int code =
        kq_text_enum_init(penum, procs, dev, pis, text, font, ppath, pdcolor, pcpath, mem);
    if (code < 0) {
        kq_free_object(mem, penum, "kdev_pdf_text_begin");
        return code;
    }
    *ppenum = penum;
    return 0;
}

}  // namespace corvane
