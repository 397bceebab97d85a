// The PDF writer's text hooks not yet built: the writer does not write text
// operators of its own, so every text goes to the library's default
// machinery; a drawing text runs it under the writer's enumerator, so that
// the cached glyph bitmaps it paints meanwhile are known to be glyphs (they
// become glyphs of bitmap fonts).  The document hook has nothing to write.
//
// The text code replaces this file.
#include <cstring>

#include "base/core/errors.h"
#include "base/devices/pdf/pdf_font.h"
#include "base/devices/pdf/pdf_text.h"
#include "base/devices/pdf/pdf_text_encode.h"
#include "base/devices/pdf/pdf_text_seam.h"
#include "base/memory/memory.h"

namespace corvane {

namespace {

pdf_text_enum_t* pdf_route_enum(kq_text_enum_t* pte) { return static_cast<pdf_text_enum_t*>(pte); }
const pdf_text_enum_t* pdf_route_enum(const kq_text_enum_t* pte) {
    return static_cast<const pdf_text_enum_t*>(pte);
}

int pdf_route_resync(kq_text_enum_t* pte, const kq_text_enum_t* pfrom) {
    if ((pte->text.operation ^ pfrom->text.operation) & ~std::uint32_t{TEXT_FROM_ANY})
        return_error(kq_error_rangecheck);
    pdf_text_enum_t* penum = pdf_route_enum(pte);
    const int code = kq_text_resync(penum->pte_default, pfrom);
    if (code < 0) return code;
    pte->text = pfrom->text;
    kq_text_enum_copy_dynamic(pte, pfrom, false);
    return 0;
}

int pdf_route_process(kq_text_enum_t* pte) {
    pdf_text_enum_t* penum = pdf_route_enum(pte);
    auto* pdev = static_cast<kx_device_pdf*>(pte->dev);
    kq_text_enum_t* outer = pdev->pte;
    pdev->pte = penum->pte_default;
    const int code = kq_text_process(penum->pte_default);
    pdev->pte = outer;
    kq_text_enum_copy_dynamic(pte, penum->pte_default, true);
    return code;
}

int pdf_route_is_width_only(const kq_text_enum_t* pte) {
    return kq_text_is_width_only(pdf_route_enum(pte)->pte_default);
}

int pdf_route_current_width(const kq_text_enum_t* pte, kq_point* pwidth) {
    return kq_text_current_width(pdf_route_enum(pte)->pte_default, pwidth);
}

int pdf_route_set_cache(kq_text_enum_t* pte, const double* values, int control) {
    return kq_text_set_cache(pdf_route_enum(pte)->pte_default, values, control);
}

int pdf_route_retry(kq_text_enum_t* pte) { return kq_text_retry(pdf_route_enum(pte)->pte_default); }

void pdf_route_release(kq_text_enum_t* pte, const char* cname) {
    pdf_text_enum_t* penum = pdf_route_enum(pte);
    if (penum->pte_default) {
        kq_text_release(penum->pte_default, cname);
        penum->pte_default = nullptr;
    }
    pdf_free_text_glyphs_table(penum->memory, penum->cgp);
    penum->cgp = nullptr;
    kx_default_text_release(pte, cname);
}

const kq_text_enum_procs_t pdf_route_procs = {
    pdf_route_resync,        pdf_route_process, pdf_route_is_width_only, pdf_route_current_width,
    pdf_route_set_cache,     pdf_route_retry,   pdf_route_release,
};

}  // namespace

int kdev_pdf_text_begin(kx_device* dev, kq_imager_state* pis, const kq_text_params_t* text,
                        kq_font* font, path* ppath, const kx_device_color* pdcolor,
                        const clip_path* pcpath, kq_memory_t* memory, kq_text_enum_t** ppte) {
    // Only drawing texts have glyphs to keep.
    if (!(text->operation & TEXT_DO_DRAW) || !pdf_bitmap_fonts_of(static_cast<kx_device_pdf*>(dev)))
        return kx_default_text_begin(dev, pis, text, font, ppath, pdcolor, pcpath, memory, ppte);
    kq_text_enum_t* pte_default = nullptr;
    int code = kx_default_text_begin(dev, pis, text, font, ppath, pdcolor, pcpath, memory,
                                     &pte_default);
    if (code < 0) return code;
    pdf_text_enum_t* penum = nullptr;
    code = pdf_text_enum_alloc(dev, pis, text, font, ppath, pdcolor, pcpath, memory,
                               &pdf_route_procs, &penum);
    if (code < 0) {
        kq_text_release(pte_default, "kdev_pdf_text_begin");
        return code;
    }
    penum->pte_default = pte_default;
    *ppte = penum;
    return 0;
}

}  // namespace corvane
