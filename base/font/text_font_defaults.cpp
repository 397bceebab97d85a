// The text procedures every font's table starts with: no composite-font
// stack, characters taken one element of the text at a time, and no build
// procedure of the library's own (the client builds the glyph).
#include "base/core/errors.h"
#include "base/font/text.h"

namespace corvane {

int kq_default_init_fstack(kq_text_enum_t* pte, kq_font*) {
    pte->font_stack.depth = -1;
    return 0;
}

int kq_default_next_char_glyph(kq_text_enum_t* pte, kq_char* pchr, kq_glyph* pglyph) {
    const kq_text_params_t& t = pte->text;
    if (pte->index >= t.size) return 2;
    const std::uint32_t op = t.operation;
    if (op & (TEXT_FROM_STRING | TEXT_FROM_BYTES)) {
        *pchr = t.data.bytes[pte->index];
        *pglyph = pte->composite_cid;
    } else if (op & TEXT_FROM_SINGLE_GLYPH) {
        *pchr = kq_no_char;
        *pglyph = t.data.d_glyph;
    } else if (op & TEXT_FROM_GLYPHS) {
        *pchr = kq_no_char;
        *pglyph = t.data.glyphs[pte->index];
    } else if (op & TEXT_FROM_SINGLE_CHAR) {
        *pchr = t.data.d_char;
        *pglyph = kq_no_glyph;
    } else if (op & TEXT_FROM_CHARS) {
        *pchr = t.data.chars[pte->index];
        *pglyph = kq_no_glyph;
    } else {
        return kq_error_rangecheck;
    }
    pte->index++;
    return 0;
}

int kq_no_build_char(kq_text_enum_t*, kq_state*, kq_font*, kq_char, kq_glyph) { return 1; }

}  // namespace corvane
