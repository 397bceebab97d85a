// The PDF writer's entry for text.  A text operation either becomes text
// operators with font resources (simple fonts; pdf_text_encode.cpp) or goes
// to the library's default machinery, which draws glyphs as paths, images
// or cached bitmaps; cached bitmaps painted while a text operation of the
// writer runs become glyphs of bitmap Type 3 fonts.  Glyphs of Type 3 fonts
// built by the client are captured as glyph procedures
// (pdf_charproc_accum.cpp).  Composite and CID fonts have processors of
// their own (pdf_text_cid.cpp).  Also the text parameters (size, matrix,
// spacing) that the text state receives.
#include <cmath>
#include <cstring>

#include "base/core/errors.h"
#include "base/devices/pdf/pdf_gstate.h"
#include "base/devices/pdf/pdf_text.h"
#include "base/devices/pdf/pdf_text_cid.h"
#include "base/devices/pdf/pdf_text_encode.h"
#include "base/font/show.h"
#include "base/font/type0.h"
#include "base/path/path.h"
#include "base/state/imager_state.h"

namespace corvane {

namespace {

kx_device_pdf* pte_pdev(const kq_text_enum_t* pte) { return static_cast<kx_device_pdf*>(pte->dev); }
// The casts are unchecked: they hold for enumerators that kdev_pdf_text_begin allocated as
// pdf_text_enum_t and that therefore carry pdf_text_procs.
pdf_text_enum_t* pdf_enum(kq_text_enum_t* pte) { return static_cast<pdf_text_enum_t*>(pte); }
const pdf_text_enum_t* pdf_enum(const kq_text_enum_t* pte) {
    return static_cast<const pdf_text_enum_t*>(pte);
}

bool is_type3(const kq_font* font) { return font && font->FontType == ft_user_defined; }

}  // namespace

// ---- Rotation statistics and the work buffer ------------------------------------------------

int pdf_text_rotation_bucket(double dx, double dy) {
    // The larger component decides the bucket. Text at 120 degrees runs along about (-0.5, 0.87),
    // and 0.87 > 0.5 puts it in bucket 1. The comparisons are strict, so exact diagonals and a
    // zero vector match none of them and end in bucket 4.
    if (dx > std::fabs(dy)) return 0;
    if (dx < -std::fabs(dy)) return 2;
    if (dy > std::fabs(dx)) return 1;
    if (dy < -std::fabs(dx)) return 3;
    return 4;
}

std::uint32_t pdf_text_buffer_size(std::uint32_t operation, std::uint32_t n, int font_type) {
    // Sizes are computed in 64 bits because n * 8 can pass 32 bits: n = 0x20000000 would wrap to
    // 0. The result saturates at 0xffffffff instead.
    std::uint64_t size;
    if (operation & (TEXT_FROM_STRING | TEXT_FROM_BYTES))
        size = std::max<std::uint64_t>(n, 8);
    else if (operation & (TEXT_FROM_CHARS | TEXT_FROM_GLYPHS))
        size = std::uint64_t{n} * 8;
    else
        size = 8;
    // A composite font needs 16 bytes for each unit of text whatever the source, so a string of 10
    // bytes asks for 160 rather than 10. Taking the maximum keeps the floor of 8 for very short
    // text.
    if (font_type == ft_composite) size = std::max<std::uint64_t>(size, std::uint64_t{n} * 16);
    return size > 0xffffffffu ? 0xffffffffu : static_cast<std::uint32_t>(size);
}

pdf_text_work_buffer::pdf_text_work_buffer(kq_memory_t* mem, std::uint32_t size) : mem_(mem), size_(size) {
    if (size <= pdf_text_stack_buffer_size) {
        // data_ points into this object itself, so the pointer is good only while the object lives
        // and stays where it is.
        data_ = stack_;
    } else {
        // A failed allocation is not reported here; it shows as a null data(), which the caller
        // has to test before running a processor, as pdf_run_processor does.
        heap_ = kq_alloc_bytes(mem, size, "pdf_text_process");
        data_ = heap_;
    }
}

pdf_text_work_buffer::~pdf_text_work_buffer() {
    if (heap_) kq_free_object(mem_, heap_, "pdf_text_process");
}

// ---- Text parameters ----------------------------------------------------------------------

int transform_delta_inverse(const kq_point* pdelta, const kq_matrix* pmat, kq_point* ppt) {
    kq_point d{};
    const int code = kq_distance_transform_inverse(pdelta->x, pdelta->y, pmat, &d);
    if (code < 0) return code;
    // Inverting the matrix can leave a tiny y where the distance really lies along the baseline.
    // If (d.x, 0) mapped forward lands within 0.01 of the original on both axes, y is dropped.
    // With a plain scale of 10, (5, 0.004) inverts to (0.5, 0.0004), maps back to (5, 0) and gives
    // (0.5, 0). This matters because pdf_update_text_state treats any nonzero y as spacing it
    // cannot state.
    if (d.y != 0) {
        const kq_point back = pdf_distance(d.x, 0, pmat);
        if (std::fabs(back.x - pdelta->x) < 0.01 && std::fabs(back.y - pdelta->y) < 0.01) d.y = 0;
    }
    *ppt = d;
    return 0;
}

// The size is measured against the font's original matrix: smat is the inverse of that matrix
// times pfmat, and tmat adds the linear part of the CTM. With an original scale of 0.001, a font
// scale of 0.012 and a CTM scale of 10 at 720 dpi, smat scales by 12, tmat by 120, and 120 / (720
// / 72) gives size 12.
float pdf_calculate_text_size(kq_imager_state* pis, pdf_font_resource_t* pdfont, const kq_matrix* pfmat,
                              kq_matrix* smat, kq_matrix* tmat, kq_font* font, kx_device_pdf* pdev) {
    kq_matrix orig{};
    kq_font* cfont = pdf_font_resource_font(pdfont, false);
    // A Type 3 resource carries its own FontMatrix. Other fonts use the matrix of the font the
    // resource holds, and when it holds none the matrix is worked out from the font being shown.
    if (pdfont->FontType == ft_user_defined) {
        orig = pdfont->u.simple.s.type3.FontMatrix;
    } else if (cfont) {
        orig = cfont->FontMatrix;
    } else {
        pdf_font_orig_matrix(font, &orig);
    }
    kq_matrix inv{};
    // A singular original matrix is replaced by the identity, so smat is then simply pfmat.
    if (kq_matrix_invert(&orig, &inv) < 0) kq_make_identity(&inv);
    kq_matrix_multiply(&inv, pfmat, smat);
    const kq_matrix ctm = pdf_ctm_linear(pis);
    kq_matrix_multiply(smat, &ctm, tmat);
    double size = std::hypot(tmat->yx, tmat->yy) / (pdev->HWResolution[1] / 72.0);
    // If the vertical axis collapses, the horizontal one gives the size, and if both do the size
    // is 1. The result is therefore not zero, which pdf_update_text_state relies on when it
    // divides the matrix by it.
    if (size < 0.01) size = std::hypot(tmat->xx, tmat->xy) / (pdev->HWResolution[0] / 72.0);
    if (size < 0.01) size = 1;
    return static_cast<float>(size);
}

int pdf_set_text_process_state(kx_device_pdf* pdev, const kq_text_enum_t* pte, pdf_text_process_state_t* ppts) {
    // These are the PDF render modes that stroke the glyph outlines, alone or with filling and
    // clipping. They depend on the line parameters of the graphics state, so those are brought up
    // to date before the text state is set; the other modes skip this.
    switch (ppts->values.render_mode) {
    case 1:
    case 2:
    case 5:
    case 6: {
        int code = pdf_open_contents(pdev, PDF_IN_STRING);
        if (code < 0) return code;
        code = pdf_prepare_stroke(pdev, pte->imager_state);
        if (code < 0) return code;
        break;
    }
    default:
        break;
    }
    return pdf_set_text_state_values(pdev, &ppts->values);
}

// Returns a negative error, or a mask of the width adjustments that could not be turned into
// character or word spacing. A mask of 0 means the text state covers them all; for a bit that is
// set, the corresponding spacing in the state stays 0.
int pdf_update_text_state(pdf_text_process_state_t* ppts, pdf_text_enum_t* penum, pdf_font_resource_t* pdfont,
                          const kq_matrix* pfmat) {
    kx_device_pdf* pdev = pte_pdev(penum);
    kq_font* font = penum->current_font;
    kq_fixed_point cpt{};
    int code = kx_path_current_point(penum->path, &cpt);
    if (code < 0) return code;
    kq_matrix smat{}, tmat{};
    const float size = pdf_calculate_text_size(penum->imager_state, pdfont, pfmat, &smat, &tmat, font, pdev);
    int mask = 0;
    float c_s = 0, w_s = 0;
    const std::uint32_t op = penum->text.operation;
    if (op & TEXT_ADD_TO_ALL_WIDTHS) {
        kq_point pt{};
        // Spacing can be stated only for horizontal writing and along the baseline. Vertical
        // writing, a matrix that cannot be inverted or a remaining y component puts the operation
        // in the mask instead.
        if (font->WMode) {
            mask |= TEXT_ADD_TO_ALL_WIDTHS;
        } else if (transform_delta_inverse(&penum->text.delta_all, &smat, &pt) < 0 || pt.y != 0) {
            mask |= TEXT_ADD_TO_ALL_WIDTHS;
        } else {
            // The inverse of smat gives the distance in units of the font size, and multiplying by
            // the size makes it text spacing. With smat scaling by 12 and size 12, a delta of 1.2
            // becomes 0.1 and then 1.2 again.
            c_s = static_cast<float>(pt.x * size);
        }
    }
    if (op & TEXT_ADD_TO_SPACE_WIDTH) {
        kq_point pt{};
        // PDF word spacing applies to character code 32 alone, so extra width tied to another code
        // cannot be expressed by it.
        if (font->WMode || penum->text.space != 32) {
            mask |= TEXT_ADD_TO_SPACE_WIDTH;
        } else if (transform_delta_inverse(&penum->text.delta_space, &smat, &pt) < 0 || pt.y != 0) {
            mask |= TEXT_ADD_TO_SPACE_WIDTH;
        } else {
            w_s = static_cast<float>(pt.x * size);
        }
    }
    // The size is stated separately from the matrix, so it is divided out of the linear part: a
    // scale of 120 at size 12 leaves 10. The translation is not divided. It takes the current
    // point, which is in fixed point with 256 steps to the unit, so 2560 adds 10.
    kq_matrix m = tmat;
    m.xx /= size;
    m.xy /= size;
    m.yx /= size;
    m.yy /= size;
    m.tx = static_cast<float>(tmat.tx + cpt.x / 256.0);
    m.ty = static_cast<float>(tmat.ty + cpt.y / 256.0);
    ppts->values.character_spacing = c_s;
    ppts->values.pdfont = pdfont;
    ppts->values.size = size;
    ppts->values.matrix = m;
    ppts->values.render_mode = penum->imager_state->text_rendering_mode;
    ppts->values.word_spacing = w_s;
    ppts->font = font;
    code = pdf_set_text_process_state(pdev, penum, ppts);
    return code < 0 ? code : mask;
}

// ---- Charpath of the text just shown ----------------------------------------------------------

bool pdf_compare_text_state_for_charpath(pdf_text_state_t* pts, kx_device_pdf* pdev, kq_imager_state* pis,
                                         const path* ppath, kq_font* font, const kq_text_params_t* text) {
    // Each test that follows can only reject; the charpath counts as a repeat when all of them
    // pass. Type 3 fonts are turned away first, since their charpaths are replayed by the default
    // machinery.
    if (!pts || !font || is_type3(font)) return false;
    if (!(text->operation & (TEXT_FROM_STRING | TEXT_FROM_BYTES))) return false;
    // The length is compared before the bytes, so memcmp reads no further than the buffered
    // characters. Empty text never matches.
    if (text->size != static_cast<std::uint32_t>(pts->buffer_count)) return false;
    if (text->size == 0 || std::memcmp(text->data.bytes, pts->chars, text->size) != 0) return false;
    pdf_font_resource_t* pdfont = nullptr;
    // Equal bytes mean the same glyphs only under the same font resource, so a font with no
    // attached resource, or with another one, is rejected.
    if (pdf_attached_font_resource(pdev, font, &pdfont, nullptr, nullptr, nullptr, nullptr) < 0 || !pdfont ||
        pdfont != pts->in.pdfont)
        return false;
    kq_fixed_point cpt{};
    if (!ppath || kx_path_current_point(ppath, &cpt) < 0) return false;
    // The charpath has to begin where the shown text began, not where it ended. The current point
    // is converted from 1/256 steps, and a difference of 0.01 is allowed on each axis.
    if (std::fabs(cpt.x / 256.0 - pts->start.x) > 0.01 || std::fabs(cpt.y / 256.0 - pts->start.y) > 0.01)
        return false;
    kq_matrix smat{}, tmat{};
    const float size = pdf_calculate_text_size(pis, pdfont, &font->FontMatrix, &smat, &tmat, font, pdev);
    // The comparison is exact: the size is computed by the same routine that served the shown
    // text, and any difference rejects the match.
    return static_cast<double>(size) == pts->in.size;
}

// ---- The enumerator ---------------------------------------------------------------------------

int pdf_default_text_begin(kq_text_enum_t* pte, const kq_text_params_t* text, kq_text_enum_t** ppte) {
    return kx_default_text_begin(pte->dev, pte->imager_state, text, pte->current_font, pte->path,
                                 pte->device_color, pte->clip_path, pte->memory, ppte);
}

// Clearing the pointer keeps pdf_text_release, which calls this again, from handing over a table
// that is already gone.
void pdf_text_release_cgp(pdf_text_enum_t* penum) {
    pdf_free_text_glyphs_table(penum->memory, penum->cgp);
    penum->cgp = nullptr;
}

namespace {

int pdf_text_resync(kq_text_enum_t* pte, const kq_text_enum_t* pfrom) {
    // The exclusive or leaves the bits that changed. A different text source is accepted, while
    // any other change, such as adding TEXT_DO_DRAW, gives a rangecheck.
    if ((pte->text.operation ^ pfrom->text.operation) & ~std::uint32_t{TEXT_FROM_ANY})
        return_error(kq_error_rangecheck);
    pdf_text_enum_t* penum = pdf_enum(pte);
    // The default enumerator is resynchronised first, so if it refuses, this enumerator still has
    // its old text.
    if (penum->pte_default) {
        const int code = kq_text_resync(penum->pte_default, pfrom);
        if (code < 0) return code;
    }
    pte->text = pfrom->text;
    kq_text_enum_copy_dynamic(pte, pfrom, false);
    return 0;
}

int pdf_text_is_width_only(const kq_text_enum_t* pte) {
    const pdf_text_enum_t* penum = pdf_enum(pte);
    // Width queries have an answer only while a default enumerator is running. Without one this
    // reports 0, and pdf_text_current_width and pdf_text_retry give a rangecheck.
    return penum->pte_default ? kq_text_is_width_only(penum->pte_default) : 0;
}

int pdf_text_current_width(const kq_text_enum_t* pte, kq_point* pwidth) {
    const pdf_text_enum_t* penum = pdf_enum(pte);
    if (penum->pte_default) return kq_text_current_width(penum->pte_default, pwidth);
    return_error(kq_error_rangecheck);
}

int pdf_text_retry(kq_text_enum_t* pte) {
    pdf_text_enum_t* penum = pdf_enum(pte);
    if (penum->pte_default) return kq_text_retry(penum->pte_default);
    return_error(kq_error_rangecheck);
}

// The order matters: an open capture is abandoned while the default enumerator still exists, then
// that enumerator is released, and the base release comes last because the steps before it still
// read this object.
void pdf_text_release(kq_text_enum_t* pte, const char* cname) {
    pdf_text_enum_t* penum = pdf_enum(pte);
    kx_device_pdf* pdev = pte_pdev(pte);
    // A capture the client never finished leaves no open glyph procedure.
    if (penum->charproc_accum && pdev) pdf_abandon_charproc_accum(penum);
    // A Type 3 charpath replayed by this operation ends with it.
    if (pdev && (is_type3(pte->current_font) || (pte->original_font && pte->original_font->FontType == ft_composite)) &&
        (pte->text.operation & TEXT_DO_ANY_CHARPATH))
        pdev->type3charpath = 0;
    if (penum->pte_default) {
        kq_text_release(penum->pte_default, cname);
        penum->pte_default = nullptr;
    }
    pdf_text_release_cgp(penum);
    kx_default_text_release(pte, cname);
}

int pdf_text_set_cache(kq_text_enum_t* pte, const double* pw, int control) {
    pdf_text_enum_t* penum = pdf_enum(pte);
    kx_device_pdf* pdev = pte_pdev(pte);
    // During a Type 3 charpath the glyph is not captured, so the call goes straight to the default
    // enumerator, ahead of the range check and the width record below.
    if (pdev->type3charpath) {
        if (!penum->pte_default) return_error(kq_error_unregistered);
        return kq_text_set_cache(penum->pte_default, pw, control);
    }
    if (control < 0 || control > 2) return_error(kq_error_rangecheck);
    {
        // Only the linear part of the CTM is applied, since a width is a distance and must not
        // pick up the translation. A horizontal width of 60 after the transform is stored as 0.6.
        const kq_matrix ctm = pdf_ctm_linear(pte->imager_state);
        const kq_point w = pdf_distance(pw[0], pw[1], &ctm);
        pdev->char_width = w.x * 0.01;
    }
    // When the processor has asked the client for metrics, the values are kept for it and go no
    // further. pw must hold as many doubles as cdevproc_result. The next pdf_text_process call
    // restores the original font and clears the flag.
    if (control == 2 && penum->cdevproc_callout) {
        std::memcpy(penum->cdevproc_result, pw, sizeof penum->cdevproc_result);
        return 0;
    }
    if (!penum->pte_default) return_error(kq_error_unregistered);
    // A glyph with a composite_cid was reached through a composite font and is not captured. For
    // the others, a charpath passes control 0 to the default enumerator, and an open capture takes
    // the metrics for its glyph procedure.
    if (is_type3(pte->current_font) && pte->composite_cid == kq_no_glyph) {
        if (pte->text.operation & TEXT_DO_ANY_CHARPATH) return kq_text_set_cache(penum->pte_default, pw, 0);
        if (penum->charproc_accum) return pdf_charproc_accum_set_cache(penum, pw, control);
    }
    const bool width_only = (penum->pte_default->text.operation & TEXT_DO_CHARWIDTH) != 0;
    return kq_text_set_cache(penum->pte_default, pw, width_only ? 0 : control);
}

// Brings clip, fill parameters and colours up to date before text
// operators are written.
int pdf_prepare_text_drawing(kx_device_pdf* pdev, pdf_text_enum_t* penum) {
    kq_imager_state* pis = penum->imager_state;
    const clip_path* pcpath = penum->clip_path;
    const std::uint32_t op = penum->text.operation;
    // Text that paints nothing needs no preparation, except in render mode 3, where invisible text
    // is still written as text operators.
    if ((op & TEXT_DO_NONE) && pis->text_rendering_mode != 3) return 0;
    int code = 0;
    if (pdf_must_put_clip_path(pdev, pcpath))
        code = pdf_unclip(pdev);
    else if (pdev->context == PDF_IN_NONE)
        code = pdf_open_page(pdev, PDF_IN_STREAM);
    if (code < 0) return code;
    // A rangecheck from the preparation is not final: pdf_text_process answers it by drawing
    // through the default machinery. Constant opacity of 0.5 at compatibility level 1.3 takes that
    // way.
    code = pdf_prepare_fill(pdev, pis);
    if (code < 0) return code;
    if (op & TEXT_DO_DRAW) {
        // The clip is tested again because the earlier step only removed the old one. The new clip
        // is written only when the text is really drawn, and before the colours.
        if (pdf_must_put_clip_path(pdev, pcpath)) {
            code = pdf_open_page(pdev, PDF_IN_STREAM);
            if (code >= 0) code = pdf_put_clip_path(pdev, pcpath);
            if (code < 0) return code;
        }
        // The same device colour is set for stroking and for filling, because the render mode may
        // use either one or both.
        code = pdf_set_drawing_color(pdev, pis, penum->device_color, &pdev->written_stroke_colour,
                                     &pdev->stroke_process_used, &psdf_set_stroke_color_commands);
        if (code < 0) return code;
        code = pdf_set_drawing_color(pdev, pis, penum->device_color, &pdev->written_fill_colour,
                                     &pdev->fill_process_used, &psdf_set_fill_color_commands);
        if (code < 0) return code;
    }
    return 0;
}

// Runs the font's text processor on the rest of the text.
int pdf_run_processor(pdf_text_enum_t* penum) {
    kq_font* font = penum->current_font;
    // Both values are unsigned, so the comparison guards the subtraction: an index of 5 in a text
    // of 3 would otherwise give 0xfffffffe.
    const std::uint32_t n = penum->text.size > penum->index ? penum->text.size - penum->index : 0;
    switch (font->FontType) {
    case ft_encrypted:
    case ft_encrypted2:
    case ft_user_defined:
    case ft_TrueType: {
        pdf_text_work_buffer buf(penum->memory, pdf_text_buffer_size(penum->text.operation, n, font->FontType));
        if (!buf.data()) return_error(kq_error_vmerror);
        return process_plain_text(penum, buf.data(), buf.size());
    }
    case ft_CID_encrypted:
    case ft_CID_TrueType:
    case ft_composite: {
        pdf_text_work_buffer buf(penum->memory, pdf_text_buffer_size(penum->text.operation, n, font->FontType));
        if (!buf.data()) return_error(kq_error_vmerror);
        // CID fonts have to leave here first, because FMapType exists only in a composite font and
        // the cast below is valid for nothing else.
        if (font->FontType != ft_composite) return process_cid_text(penum, buf.data(), buf.size());
        if (static_cast<const kq_font_type0*>(font)->FMapType == fmap_CMap)
            return process_cmap_text(penum, buf.data(), buf.size());
        return process_composite_text(penum, buf.data(), buf.size());
    }
    default:
        // The rangecheck makes pdf_text_process hand a font of any other type to the default
        // machinery.
        return kq_error_rangecheck;
    }
}

// Returns 0 when the text is done, 1 when the client has to build a glyph and call again, or
// another code from below. Progress between calls is kept in pte_default, charproc_accum and the
// index, so a repeated call resumes where the last one stopped.
int pdf_text_process(kq_text_enum_t* pte) {
    pdf_text_enum_t* penum = pdf_enum(pte);
    kx_device_pdf* pdev = pte_pdev(pte);
    int code;
    bool to_default = false;
    // Preparation is done only when the writer is about to write its own operators. On a call that
    // resumes the default enumerator or follows a captured glyph it is skipped, so nothing for the
    // page is written into an open glyph procedure.
    if (!penum->pte_default && !penum->charproc_accum) {
        code = pdf_prepare_text_drawing(pdev, penum);
        if (code == kq_error_rangecheck) {
            to_default = true;
        } else if (code < 0) {
            return code;
        }
        pdev->charproc_just_accumulated = 0;
        if (penum->cdevproc_callout) {
            pte->current_font = pte->original_font;
            penum->cdevproc_callout = false;
        }
    }
    // A charpath of a Type 3 font, or of a composite font with Type 3
    // descendants (the only composite charpaths given to the writer), is
    // replayed by the default machinery.
    if (!to_default && (is_type3(pte->current_font) || pte->current_font->FontType == ft_composite) &&
        (pte->text.operation & TEXT_DO_ANY_CHARPATH) && !pdev->type3charpath) {
        // The flag is tested above, so a resumed call does not enter this branch again. It also
        // tells pdf_text_set_cache to bypass the capture, and it is cleared when the text ends or
        // the enumerator is released.
        pdev->type3charpath = 1;
        if (!penum->charproc_accum) to_default = true;
    }
    for (;;) {
        if (to_default) {
            to_default = false;
            if (!penum->pte_default) {
                kq_text_enum_t* pdef = nullptr;
                code = pdf_default_text_begin(pte, &pte->text, &pdef);
                if (code < 0) return code;
                // The default enumerator is begun with the whole text, so the position reached so
                // far is copied into it; otherwise characters already shown would be drawn again.
                kq_text_enum_copy_dynamic(pdef, pte, false);
                penum->pte_default = pdef;
            }
        }
        if (penum->pte_default) {
            // An open capture at this point means the client has come back after building the
            // glyph. The procedure is finished before anything else, and the next pass goes on
            // with the default enumerator if it is still set, or with the processor if not.
            if (penum->charproc_accum) {
                code = pdf_charproc_accum_finish(penum);
                if (code < 0) return code;
                if (pdev->type3charpath) {
                    to_default = true;
                }
                continue;
            }
            kq_text_enum_t* pdef = penum->pte_default;
            kq_text_enum_t* outer = pdev->pte;
            // The device refers to the running default enumerator only for the length of this
            // call. The former value is put back before the result is looked at, so error returns
            // restore it too.
            pdev->pte = pdef;
            code = kq_text_process(pdef);
            pdev->pte = outer;
            pdev->charproc_just_accumulated = 0;
            // A result of 1 asks for a glyph to be built. For a Type 3 font not reached through a
            // composite one, and not merely measured, a capture is opened and the 1 is passed to
            // the client, whose drawing then goes into the glyph procedure. The next call finds
            // charproc_accum set and finishes it.
            if (code == 1 && !pdev->type3charpath) {
                pte->returned.current_char = pdef->returned.current_char;
                pte->returned.current_glyph = pdef->returned.current_glyph;
                pdev->charproc_ctm = pte->imager_state->ctm;
                kq_font* cur = pdef->current_font;
                if (is_type3(cur) && pdef->composite_cid == kq_no_glyph &&
                    !(pdef->text.operation & TEXT_DO_CHARWIDTH)) {
                    // pdf_text_set_cache looks at this enumerator's current font to decide on
                    // capturing, so it must name the Type 3 font that the default enumerator has
                    // reached.
                    pte->current_font = cur;
                    code = pdf_charproc_accum_start(penum);
                    if (code < 0) return code;
                    return 1;
                }
            }
            // Every other outcome brings the position and returned values back to the client's
            // enumerator, and this must happen before the default one is released.
            kq_text_enum_copy_dynamic(pte, pdef, true);
            if (code == 0) {
                kq_text_release(pdef, "pdf_text_process");
                penum->pte_default = nullptr;
                pdev->type3charpath = 0;
                return 0;
            }
            return code;
        }
        // Text operators of our own.
        const std::uint32_t before = pte->index;
        code = pdf_run_processor(penum);
        // These three errors end the operation. Any other error only means that the text cannot be
        // written as operators, and the rest goes to the default machinery from the current index.
        if (code == kq_error_unregistered || code == kq_error_vmerror || code == kq_error_ioerror) return code;
        if (code < 0) {
            to_default = true;
            continue;
        }
        if (code != 2 && pte->index < pte->text.size) {
            // The rest is drawn by the default machinery for a Type 3 font (its
            // glyphs are built by their procedures), or when nothing moved on.
            if (is_type3(pte->current_font) || pte->index == before) to_default = true;
            continue;
        }
        return code;
    }
}

}  // namespace

// The entries are positional, so their order has to follow the members of kq_text_enum_procs_t.
const kq_text_enum_procs_t pdf_text_procs = {
    pdf_text_resync,        pdf_text_process, pdf_text_is_width_only, pdf_text_current_width,
    pdf_text_set_cache,     pdf_text_retry,   pdf_text_release,
};

int kdev_pdf_text_begin(kx_device* dev, kq_imager_state* pis, const kq_text_params_t* text, kq_font* font,
                        path* ppath, const kx_device_color* pdcolor, const clip_path* pcpath, kq_memory_t* memory,
                        kq_text_enum_t** ppte) {
    auto* pdev = static_cast<kx_device_pdf*>(dev);
    const std::uint32_t op = text->operation;
    // Which way the text runs on the page.
    {
        kq_matrix tmat{};
        const kq_matrix ctm = pis->ctm;
        kq_matrix_multiply(&font->FontMatrix, &ctm, &tmat);
        // The baseline direction is the image of (1, 0) under the font matrix and CTM. Each unit
        // of text counts once, before the routing is decided: "ABA" turned by 90 degrees adds 3 to
        // bucket 1.
        const kq_point d = pdf_distance(1, 0, &tmat);
        if (pdf_page_t* page = pdf_current_page(pdev))
            page->text_rotation.counts[pdf_text_rotation_bucket(d.x, d.y)] += text->size;
    }
    // A charpath that repeats the text just shown becomes a render mode.
    pdev->last_charpath_op = 0;
    // The path must be void yet have a current point, since the comparison matches that point with
    // the start of the shown text. The field was cleared just before, so a charpath that does not
    // match leaves no earlier operation behind.
    if ((op & TEXT_DO_ANY_CHARPATH) && ppath && kx_path_is_void(ppath) &&
        pdf_compare_text_state_for_charpath(pdf_text_state_of(pdev), pdev, pis, ppath, font, text))
        pdev->last_charpath_op = static_cast<int>(op & TEXT_DO_ANY_CHARPATH);

    // A Type 3 charpath is replayed through the default machinery under
    // the writer's enumerator; so is that of a composite font without a
    // CMap whose text meets a Type 3 descendant (a trial walk finds out).
    const bool ours = (op & TEXT_DO_ANY_CHARPATH) && (is_type3(font) || pdf_composite_meets_type3(text, font));
    // The library's own enumerator takes what cannot become text operators: text neither drawn nor
    // in render mode 3 (a stringwidth, for example), text without a current point, remaining
    // charpaths, and text shown while a Type 3 charpath is being replayed.
    if (!ours) {
        kq_fixed_point cpt{};
        if ((!(op & TEXT_DO_DRAW) && !(op & TEXT_RENDER_MODE_3)) || !ppath ||
            kx_path_current_point(ppath, &cpt) < 0 || pdev->type3charpath || (op & TEXT_DO_ANY_CHARPATH))
            return kx_default_text_begin(dev, pis, text, font, ppath, pdcolor, pcpath, memory, ppte);
    }
    pdf_text_enum_t* penum = nullptr;
    const int code =
        pdf_text_enum_alloc(dev, pis, text, font, ppath, pdcolor, pcpath, memory, &pdf_text_procs, &penum);
    if (code < 0) return code;
    *ppte = penum;
    return 0;
}

}  // namespace corvane
