// Type 3 bitmap fonts made from cached glyph bitmaps, and their glyph
// procedures.
#include <cstring>

#include "base/core/errors.h"
#include "base/devices/pdf/pdf_text.h"
#include "base/memory/memory.h"
#include "base/param/param_print.h"
#include "base/stream/stream.h"
#include "base/stream/stream_print.h"

namespace corvane {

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

}  // namespace corvane
