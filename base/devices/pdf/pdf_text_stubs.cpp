// The PDF writer's text hooks while the writer has no text code of its own:
// text is shown by the library's default text_begin, so glyphs reach the
// writer as bitmaps and fills; the page and document hooks have nothing to
// write; the text data holds only the standard-font table.
//
// The text code replaces this file.
#include <cstring>

#include "base/core/errors.h"
#include "base/devices/pdf/pdf_font.h"
#include "base/devices/pdf/pdf_text_seam.h"
#include "base/memory/memory.h"

namespace corvane {

// The standard-font table; nothing else of the text code's own yet.
struct pdf_text_data_t {
    pdf_outline_fonts_t* outline_fonts;
};

int kdev_pdf_text_begin(kx_device* dev, kq_imager_state* pis, const kq_text_params_t* text,
                        kq_font* font, path* ppath, const kx_device_color* pdcolor,
                        const clip_path* pcpath, kq_memory_t* memory, kq_text_enum_t** ppte) {
    return kx_default_text_begin(dev, pis, text, font, ppath, pdcolor, pcpath, memory, ppte);
}

int pdf_from_stream_to_text(kx_device_pdf*) { return 0; }
int pdf_from_string_to_text(kx_device_pdf*) { return 0; }
void pdf_close_text_contents(kx_device_pdf*) {}
int pdf_close_text_document(kx_device_pdf*) { return 0; }
int pdf_close_text_page(kx_device_pdf*) { return 0; }
void pdf_reset_text_page(pdf_text_data_t*) {}
void pdf_reset_text_state(pdf_text_data_t*) {}

// No text operation of the writer's own: glyphs are image masks.
bool pdf_text_glyph_in_progress(kx_device_pdf*, double*, double*, double*) { return false; }
// Never reached while no glyph is in progress.
int pdf_begin_char_proc(kx_device_pdf*, int, int, int, int, int, std::uint64_t, pdf_char_proc_t**,
                        std::int64_t*) {
    return_error(kq_error_unregistered);
}
int pdf_end_char_proc(kx_device_pdf*, std::int64_t*) { return_error(kq_error_unregistered); }
int pdf_charproc_x_offset(const pdf_char_proc_t*) { return 0; }
int pdf_charproc_y_offset(const pdf_char_proc_t*) { return 0; }
int pdf_do_char_image(kx_device_pdf*, const pdf_char_proc_t*, const kq_matrix*) {
    return_error(kq_error_unregistered);
}

pdf_text_data_t* pdf_text_data_alloc(kq_memory_t* mem) {
    auto* ptd = static_cast<pdf_text_data_t*>(
        kq_alloc_bytes(mem, sizeof(pdf_text_data_t), "pdf_text_data_alloc"));
    if (!ptd) return nullptr;
    std::memset(static_cast<void*>(ptd), 0, sizeof *ptd);
    ptd->outline_fonts = pdf_outline_fonts_alloc(mem);
    if (!ptd->outline_fonts) {
        kq_free_object(mem, ptd, "pdf_text_data_alloc");
        return nullptr;
    }
    return ptd;
}

void pdf_text_data_free(kq_memory_t* mem, pdf_text_data_t* ptd) {
    if (!ptd) return;
    pdf_outline_fonts_free(mem, ptd->outline_fonts);
    kq_free_object(mem, ptd, "pdf_text_data_alloc");
}

pdf_outline_fonts_t* pdf_text_outline_fonts(pdf_text_data_t* ptd) {
    return ptd ? ptd->outline_fonts : nullptr;
}

}  // namespace corvane
