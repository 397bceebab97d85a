// The PDF writer's text hooks not yet built: text is shown by the library's
// default text_begin, so glyphs reach the writer as bitmaps and fills; the
// document hook has nothing to write.
//
// The text code replaces this file.
#include <cstring>

#include "base/core/errors.h"
#include "base/devices/pdf/pdf_font.h"
#include "base/devices/pdf/pdf_text_seam.h"
#include "base/memory/memory.h"

namespace corvane {

int kdev_pdf_text_begin(kx_device* dev, kq_imager_state* pis, const kq_text_params_t* text,
                        kq_font* font, path* ppath, const kx_device_color* pdcolor,
                        const clip_path* pcpath, kq_memory_t* memory, kq_text_enum_t** ppte) {
    return kx_default_text_begin(dev, pis, text, font, ppath, pdcolor, pcpath, memory, ppte);
}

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

}  // namespace corvane
