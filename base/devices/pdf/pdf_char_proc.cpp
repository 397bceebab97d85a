// Type 3 bitmap fonts made from cached glyph bitmaps, and their glyph
// procedures.
#include <cstring>

#include "base/core/errors.h"
#include "base/devices/pdf/pdf_text.h"
#include "base/devices/psdf/psdf_device.h"
#include "base/memory/memory.h"
#include "base/param/param_print.h"
#include "base/stream/stream.h"
#include "base/stream/stream_print.h"

namespace corvane {

// Writes a bitmap font's dictionary at document end (defined with the font
// writers; a font made before they are linked in has no writer).
int pdf_write_contents_bitmap(kx_device_pdf* pdev, pdf_font_resource_t* pdfont)
    __attribute__((weak));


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

}  // namespace corvane
