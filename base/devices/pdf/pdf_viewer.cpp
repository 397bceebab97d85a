// The PDF writer's model of the graphics state a viewer holds at the
// current point of a content stream, and its stack of 11 saved copies that
// mirrors the q / Q nesting the writer produces.  Every q the writer writes
// goes through pdf_save_viewer_state and every Q through
// pdf_restore_viewer_state, so after a Q the model again describes what the
// viewer holds.  Also the copy of the clip path last written.
#include <cstring>

#include "base/clip/clip_path.h"
#include "base/core/errors.h"
#include "base/devices/pdf/pdf_text_seam.h"
#include "base/param/param_print.h"
#include "base/path/path.h"
#include "base/state/imager_state.h"

namespace corvane {

namespace {

// Keeps the device's record of what the viewer holds in step with the q and Q operators. The live
// record is spread over the written fields of the device and written_state; a save packs it into
// the next stack slot, and a restore unpacks the top slot again. The packing and unpacking
// functions must cover the same fields, or a value changed between q and Q would stay in the
// record after the viewer has dropped it. The same unpacking serves pdf_reset_graphics when an
// initial state has been set. The remembered clip path is held apart and is not copied by saves or
// restores.
void pdf_viewer_state_from_device(const kx_device_pdf* pdev, pdf_viewer_state* pvs) {
    const kq_imager_state& ws = pdev->written_state;
    pvs->transfer_not_identity = pdev->transfer_not_identity;
    std::memcpy(pvs->transfer_ids, pdev->written_transfer_ids, sizeof pvs->transfer_ids);
    pvs->opacity_alpha = ws.opacity_alpha;
    pvs->shape_alpha = ws.shape_alpha;
    pvs->blend_mode = ws.blend_mode;
    pvs->halftone_id = pdev->written_halftone_id;
    pvs->black_generation_id = pdev->written_bg_id;
    pvs->undercolor_removal_id = pdev->written_ucr_id;
    pvs->overprint_mode = pdev->written_overprint_mode;
    pvs->smoothness = ws.smoothness;
    pvs->flatness = ws.flatness;
    pvs->text_knockout = ws.text_knockout;
    pvs->fill_overprint = pdev->written_fill_overprint;
    pvs->stroke_overprint = pdev->written_stroke_overprint;
    pvs->stroke_adjust = ws.stroke_adjust;
    pvs->fill_used_process_color = pdev->fill_process_used;
    pvs->stroke_used_process_color = pdev->stroke_process_used;
    pvs->saved_fill_color = pdev->written_fill_colour;
    pvs->saved_stroke_color = pdev->written_stroke_colour;
    pvs->line_params = ws.line_params;
    // The dash numbers are copied into the slot's own array below. A kept pointer would lead to
    // the device's live array, which can change after the save; the pattern size stays in
    // line_params.
    pvs->line_params.dash_params.pattern = nullptr;
    std::memcpy(pvs->dash_pattern, pdev->written_dash, sizeof pvs->dash_pattern);
}

}  // namespace

// Changes the record only and writes nothing to a stream, so the caller must see to it that the
// viewer really is in this state.
void pdf_load_viewer_state(kx_device_pdf* pdev, const pdf_viewer_state* pvs) {
    kq_imager_state& ws = pdev->written_state;
    pdev->transfer_not_identity = pvs->transfer_not_identity;
    std::memcpy(pdev->written_transfer_ids, pvs->transfer_ids, sizeof pvs->transfer_ids);
    ws.opacity_alpha = pvs->opacity_alpha;
    ws.shape_alpha = pvs->shape_alpha;
    ws.blend_mode = pvs->blend_mode;
    pdev->written_halftone_id = pvs->halftone_id;
    pdev->written_bg_id = pvs->black_generation_id;
    pdev->written_ucr_id = pvs->undercolor_removal_id;
    pdev->written_overprint_mode = pvs->overprint_mode;
    ws.smoothness = pvs->smoothness;
    ws.flatness = pvs->flatness;
    ws.text_knockout = pvs->text_knockout;
    pdev->written_fill_overprint = pvs->fill_overprint;
    pdev->written_stroke_overprint = pvs->stroke_overprint;
    ws.stroke_adjust = pvs->stroke_adjust;
    pdev->fill_process_used = pvs->fill_used_process_color;
    pdev->stroke_process_used = pvs->stroke_used_process_color;
    pdev->written_fill_colour = pvs->saved_fill_color;
    pdev->written_stroke_colour = pvs->saved_stroke_color;
    // The written dash lives in written_dash; the line state points at it.
    ws.line_params = pvs->line_params;
    std::memcpy(pdev->written_dash, pvs->dash_pattern, sizeof pvs->dash_pattern);
    // Has to follow the line_params assignment, which brings in the saved null pointer. A pattern
    // size of 0 means no dash and leaves the pointer null.
    ws.line_params.dash_params.pattern = pvs->line_params.dash_params.pattern_size ? pdev->written_dash
                                                                                  : nullptr;
}

int pdf_save_viewer_state(kx_device_pdf* pdev, stream* s) {
    // Checked before anything changes, so a full stack leaves both the record and the stream as
    // they were.
    if (pdev->viewer_depth >= pdf_viewer_stack_size) return_error(kq_error_unregistered);
    pdf_viewer_state_from_device(pdev, &pdev->viewer_stack[pdev->viewer_depth]);
    // The depth is both the number of saved states and the index of the next free slot.
    pdev->viewer_depth++;
    // With a null stream only the record is saved and no operator is written.
    if (s) stream_puts(s, "q\n");
    return 0;
}

int pdf_restore_viewer_state(kx_device_pdf* pdev, stream* s) {
    const int i = pdev->viewer_depth - 1;
    // viewer_bottom is a floor below which this function will not pop. With depth 3 and bottom 2,
    // slot 2 is restored and the depth becomes 2; a second call finds index 1 and fails, writing
    // no Q.
    if (i < pdev->viewer_bottom || i < 0) return_error(kq_error_unregistered);
    pdev->viewer_depth = i;
    if (s) stream_puts(s, "Q\n");
    pdf_load_viewer_state(pdev, &pdev->viewer_stack[i]);
    return 0;
}

// Brings the record back to the start of a content stream, from the stored initial state if there
// is one and otherwise from fixed defaults. It writes no operators. The text state is reset in
// both cases.
void pdf_reset_graphics(kx_device_pdf* pdev) {
    if (pdev->initial_state_set) {
        pdf_load_viewer_state(pdev, &pdev->initial_viewer_state);
    } else {
        // Black fill and stroke, as a viewer starts a page.
        kx_hld_saved_color_init(&pdev->written_fill_colour);
        kx_hld_saved_color_init(&pdev->written_stroke_colour);
        pdev->fill_process_used = pdev->stroke_process_used = 1;
        // PDF flatness runs from 0 to 100, so -1 matches no real setting.
        pdev->written_state.flatness = -1;
        line_params& lp = pdev->written_state.line_params;
        lp = kx_line_params_initial();
        // 10 is PDF's default miter limit; it is set after the whole structure has been replaced,
        // which would otherwise overwrite it.
        kx_set_miter_limit(&lp, 10.0);
        pdev->written_fill_overprint = pdev->written_stroke_overprint = 0;
    }
    pdf_reset_text(pdev);
}

// The device owns the remembered path, and the old one is freed first. A null pcpath just forgets
// it and succeeds. If the allocation fails, the pointer is already null, so no freed path is left
// behind.
int pdf_remember_clip_path(kx_device_pdf* pdev, const clip_path* pcpath) {
    if (pdev->written_clip_path) {
        kx_path_free(pdev->written_clip_path, "pdf clip path");
        pdev->written_clip_path = nullptr;
    }
    if (!pcpath) return 0;
    path* ppath = kx_path_alloc(pdev->memory, "pdf clip path");
    if (!ppath) return_error(kq_error_vmerror);
    // Stored before the conversion, so the device owns the new path even when the conversion
    // fails, and the next call frees it.
    pdev->written_clip_path = ppath;
    return kx_cpath_to_path(const_cast<clip_path*>(pcpath), ppath);
}

}  // namespace corvane
