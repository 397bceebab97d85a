// The PDF writer's model of the graphics state a viewer holds at the
// current point of a content stream, its stack of 11 saved copies that
// mirrors the q / Q nesting the writer produces, and the operations that
// bring the viewer up to date before a fill, a stroke or an image: the
// ExtGState dictionary and the fill and stroke colours.
//
// Every q the writer writes goes through pdf_save_viewer_state and every Q
// through pdf_restore_viewer_state, so after a Q the model again describes
// what the viewer holds.  An ExtGState is opened only when an entry
// differs, and shared with an equal one made earlier.
#include <cstdio>
#include <cstring>

#include "base/clip/clip_path.h"
#include "base/color/ht_install.h"
#include "base/core/errors.h"
#include "base/devices/pdf/cos.h"
#include "base/devices/pdf/pdf_colorspace.h"
#include "base/devices/pdf/pdf_gstate.h"
#include "base/devices/pdf/pdf_halftone.h"
#include "base/devices/pdf/pdf_pattern.h"
#include "base/devices/pdf/pdf_shading.h"
#include "base/shading/pattern2.h"
#include "base/devices/pdf/pdf_text_seam.h"
#include "base/param/param_print.h"
#include "base/path/path.h"
#include "base/pattern/pattern_dc.h"
#include "base/state/imager_state.h"
#include "base/stream/stream.h"
#include "base/stream/stream_print.h"

namespace corvane {

// Indexed directly by the blend_mode value of the imager state, so the order of the names must
// follow the numbering of the modes. pdf_prepare_drawing puts a slash in front to make the /BM
// name and falls back to "Normal" for a value outside the table.
const char* const bm_names[pdf_blend_mode_count] = {
    "Normal",    "Multiply",  "Screen",     "Difference", "Darken",     "Lighten",
    "ColorDodge", "ColorBurn", "Exclusion", "HardLight",  "Overlay",    "SoftLight",
    "Luminosity", "Hue",      "Saturation", "Color",      "Compatible",
};

// ---- The viewer-state stack ---------------------------------------------------------------

namespace {

// Takes the snapshot that pdf_save_viewer_state pushes. The model is spread over written_state and
// separate written_* fields of the device, and pdf_load_viewer_state is the exact inverse: a field
// added to one of the two must be added to the other, or a Q would leave it at the value set
// inside the q.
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
    // The pattern pointer of the live line state aims at the device's own written_dash, which
    // later dash changes overwrite. The snapshot therefore drops the pointer and keeps the numbers
    // themselves; pattern_size still tells whether there is a dash.
    pvs->line_params.dash_params.pattern = nullptr;
    std::memcpy(pvs->dash_pattern, pdev->written_dash, sizeof pvs->dash_pattern);
}

// Some ExtGState entries are written only in the page's own content, not in nested substreams such
// as forms or pattern cells. With resources_first the page content itself counts as one level of
// substream, so depth 1 is the page there and depth 0 is the page otherwise.
bool pdf_at_page_level(const kx_device_pdf* pdev) {
    return pdev->substream_stack_depth == (pdev->resources_first ? 1 : 0);
}

}  // namespace

// Makes the model equal to a snapshot without writing anything. The caller must make sure that the
// viewer really holds this state, either because a Q has just been written or because a new
// content stream starts with it.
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
    // Must point at the device's copy, not into the snapshot, because a stack slot is reused by
    // the next q. A pattern size of 0 means a solid line and gets a null pointer.
    ws.line_params.dash_params.pattern =
        pvs->line_params.dash_params.pattern_size ? pdev->written_dash : nullptr;
}

// Pushes the model and writes the matching q. A full stack is refused before anything changes, so
// model and stream stay in step. With a null stream only the model is pushed, and the caller
// answers for the q itself.
int pdf_save_viewer_state(kx_device_pdf* pdev, stream* s) {
    if (pdev->viewer_depth >= pdf_viewer_stack_size) return_error(kq_error_unregistered);
    pdf_viewer_state_from_device(pdev, &pdev->viewer_stack[pdev->viewer_depth]);
    pdev->viewer_depth++;
    if (s) stream_puts(s, "q\n");
    return 0;
}

// Pops the model and writes the matching Q. viewer_bottom is the floor for the current stream:
// with a bottom of 2 and a depth of 3, slot 2 is popped, but at depth 2 the index would be 1 and
// the call fails with neither the stack nor the stream touched. This keeps a nested stream from
// popping states saved outside it.
int pdf_restore_viewer_state(kx_device_pdf* pdev, stream* s) {
    const int i = pdev->viewer_depth - 1;
    if (i < pdev->viewer_bottom || i < 0) return_error(kq_error_unregistered);
    pdev->viewer_depth = i;
    if (s) stream_puts(s, "Q\n");
    pdf_load_viewer_state(pdev, &pdev->viewer_stack[i]);
    return 0;
}

// Fills a viewer state from an imager state, except for the two saved colours and the two
// process-colour flags, which it leaves alone; both callers set those themselves. Overprint,
// overprint mode and stroke adjustment start at 0 whatever the imager state says, so a differing
// wish is written out at the next preparation.
void pdf_viewer_state_from_imager_state_aux(pdf_viewer_state* pvs, const kq_imager_state* pis) {
    const kx_transfer_map* maps[4] = {pis->transfer.red.map, pis->transfer.green.map,
                                      pis->transfer.blue.map, pis->transfer.gray.map};
    // One bit per map in the order red, green, blue, gray: if only the gray map differs from
    // identity, the result is 8. A missing map leaves its bit clear and its id 0.
    pvs->transfer_not_identity = 0;
    for (int i = 0; i < 4; ++i) {
        if (maps[i] && maps[i]->proc != kq_identity_transfer) pvs->transfer_not_identity |= 1 << i;
        pvs->transfer_ids[i] = maps[i] ? maps[i]->id : 0;
    }
    pvs->opacity_alpha = pis->opacity_alpha;
    pvs->shape_alpha = pis->shape_alpha;
    pvs->blend_mode = pis->blend_mode;
    pvs->halftone_id = pis->device_halftone ? pis->device_halftone->id : 0;
    pvs->black_generation_id = pis->black_generation ? pis->black_generation->id : 0;
    pvs->undercolor_removal_id = pis->undercolor_removal ? pis->undercolor_removal->id : 0;
    pvs->overprint_mode = 0;
    pvs->smoothness = pis->smoothness;
    pvs->flatness = pis->flatness;
    pvs->text_knockout = pis->text_knockout;
    pvs->fill_overprint = 0;
    pvs->stroke_overprint = 0;
    pvs->stroke_adjust = 0;
    line_params& lp = pvs->line_params;
    // The line parameters start from PDF's own initial values rather than the imager's: a half
    // width of 0.5 is a line width of 1, the miter limit is 10, and zeroed caps, joins and dash
    // mean butt caps, miter joins and a solid line. Only the dot settings, which have no PDF
    // operator, come from the imager state.
    std::memset(&lp, 0, sizeof lp);
    lp.half_width = 0.5f;
    lp.miter_limit = 10.0f;
    lp.dot_length = pis->line_params.dot_length;
    lp.dot_length_absolute = pis->line_params.dot_length_absolute;
    lp.dot_orientation = pis->line_params.dot_orientation;
    std::memset(pvs->dash_pattern, 0, sizeof pvs->dash_pattern);
}

// Declares that the viewer already holds the state and colour given, so that drawing with the same
// values writes nothing. The one colour is recorded for both fill and stroke.
void pdf_viewer_state_from_imager_state(kx_device_pdf* pdev, const kq_imager_state* pis,
                                        const kx_device_color* pdevc) {
    pdf_viewer_state vs;
    // Cleared as raw memory first, because the helper below fills only part of the structure.
    std::memset(static_cast<void*>(&vs), 0, sizeof vs);
    pdf_viewer_state_from_imager_state_aux(&vs, pis);
    kx_hld_save_color(pis, pdevc, &vs.saved_fill_color);
    kx_hld_save_color(pis, pdevc, &vs.saved_stroke_color);
    vs.fill_used_process_color = 0;
    vs.stroke_used_process_color = 0;
    pdf_load_viewer_state(pdev, &vs);
}

// Records black as the current colour for fill and stroke, which is what a PDF content stream
// starts with. The black and white indices are taken from the device anew each time. The colour is
// saved without an imager state, as pdf_set_pure_color does, so that setting pure black right
// after a reset compares equal and writes nothing.
void pdf_set_initial_color(kx_device_pdf* pdev, kx_hl_saved_color* saved_fill_color,
                           kx_hl_saved_color* saved_stroke_color, int* fill_used_process_color,
                           int* stroke_used_process_color) {
    pdev->black_index = kx_device_black(pdev);
    pdev->white_index = kx_device_white(pdev);
    kx_device_color black;
    set_nonclient_dev_color(&black, pdev->black_index);
    kx_hld_save_color(nullptr, &black, saved_fill_color);
    kx_hld_save_color(nullptr, &black, saved_stroke_color);
    *fill_used_process_color = 1;
    *stroke_used_process_color = 1;
}

// Builds the state that later calls of pdf_reset_graphics load. Until this has run,
// initial_state_set is clear and the reset uses its built-in defaults instead.
void pdf_prepare_initial_viewer_state(kx_device_pdf* pdev, const kq_imager_state* pis) {
    pdf_viewer_state* pvs = &pdev->initial_viewer_state;
    pdf_set_initial_color(pdev, &pvs->saved_fill_color, &pvs->saved_stroke_color,
                          &pvs->fill_used_process_color, &pvs->stroke_used_process_color);
    pdf_viewer_state_from_imager_state_aux(pvs, pis);
    pdev->initial_state_set = 1;
}

// Brings the model back to the start of a content stream; nothing is written. The text state is
// reset along with it in both branches, since it belongs to the same stream.
void pdf_reset_graphics(kx_device_pdf* pdev) {
    if (pdev->initial_state_set) {
        pdf_load_viewer_state(pdev, &pdev->initial_viewer_state);
    } else {
        pdf_set_initial_color(pdev, &pdev->written_fill_colour, &pdev->written_stroke_colour,
                              &pdev->fill_process_used, &pdev->stroke_process_used);
        // Flatness in PDF runs from 0 to 100, so -1 equals no real setting and marks the value as
        // not yet known.
        pdev->written_state.flatness = -1;
        line_params& lp = pdev->written_state.line_params;
        lp = kx_line_params_initial();   // half width 0, caps 0, join 0, curve join -1
        kx_set_miter_limit(&lp, 10.0);
        pdev->written_fill_overprint = pdev->written_stroke_overprint = 0;
    }
    pdf_reset_text(pdev);
}

// ---- ExtGState ----------------------------------------------------------------------------

int pdf_open_gstate(kx_device_pdf* pdev, pdf_resource_t** ppres) {
    // Callers ask for the dictionary before each entry, and only the first request creates it; the
    // later ones return here. So all differences found in one preparation share one ExtGState, and
    // a null *ppres at the end means that nothing differed.
    if (*ppres) return 0;
    // This test comes before any allocation, so a refused request leaves no resource behind.
    // pdf_prepare_in_context catches the code, opens the stream context and runs the preparation
    // again.
    if (pdev->context != PDF_IN_STREAM) return kq_error_interrupt;   // -6: move and retry
    pdf_resource_t* pres = nullptr;
    int code = pdf_alloc_resource(pdev, rt_ext_gstate, 0, &pres, -1);
    if (code < 0) return code;
    code = cos_become(pres->object, &cos_dict_procs);
    if (code < 0) return code;
    *ppres = pres;
    return cos_dict_put_c_key_string(pres->object, "/Type",
                                     reinterpret_cast<const std::uint8_t*>("/ExtGState"), 10);
}

// Finishes what pdf_open_gstate began: the dictionary is shared or kept, listed in the resources
// of the current stream and selected with gs. A null resource means that no entry differed, and
// then not even the page is opened.
int pdf_end_gstate(kx_device_pdf* pdev, pdf_resource_t* pres) {
    if (!pres) return 0;
    // May exchange pres for an equal resource made earlier. The resource entry and the number in
    // the gs operator must therefore use pres as it stands after this call.
    int code = pdf_substitute_resource(pdev, &pres, rt_ext_gstate, nullptr, true);
    if (code < 0) return code;
    pres->where_used |= pdev->used_mask;
    code = pdf_open_page(pdev, PDF_IN_STREAM);
    if (code < 0) return code;
    code = pdf_add_resource(pdev, pdev->substream_resources, "/ExtGState", pres);
    if (code < 0) return code;
    pprintld1(pdev->output_stream, "/R%ld gs\n", static_cast<long>(pdf_resource_id(pres)));
    pres->where_used |= pdev->used_mask;
    return 0;
}

// Halftone and transfer-function objects are written in pdf_halftone.cpp.

int pdf_string_to_cos_name(kx_device_pdf* pdev, const std::uint8_t* str, std::uint32_t len,
                           cos_value_t* pvalue) {
    // One byte more than the text for the leading slash, and no terminator: the 3 bytes of "Foo"
    // become the 4 bytes "/Foo". An empty text gives the name "/" alone. The string is not freed
    // here when the call succeeds; it goes out with the value.
    auto* chars = static_cast<std::uint8_t*>(
        kq_alloc_string(pdev->memory, len + 1, "pdf_string_to_cos_name"));
    if (!chars) return_error(kq_error_vmerror);
    chars[0] = '/';
    if (len) std::memcpy(chars + 1, str, len);
    cos_string_value(pvalue, chars, len + 1);
    return 0;
}

// Compares the wanted state with the model entry by entry, puts each difference into the ExtGState
// and then records it in the model. The dictionary is handed back through ppres unfinished, so
// that the fill and stroke code can add overprint or stroke adjustment before pdf_end_gstate
// selects it. Some model fields are updated before the dictionary is opened, so a failure can
// leave the model ahead of the viewer; pdf_prepare_in_context undoes that for the -6 case.
int pdf_prepare_drawing(kx_device_pdf* pdev, const kq_imager_state* pis, pdf_resource_t** ppres) {
    int code = 0;
    kq_imager_state& ws = pdev->written_state;
    const distiller_params& dp = pdev->params;
    if (pdev->CompatibilityLevel >= 1.4) {
        if (pis->blend_mode != ws.blend_mode) {
            if ((code = pdf_open_gstate(pdev, ppres)) < 0) return code;
            char buf[20];
            const int bm = pis->blend_mode;
            // The buffer of 20 holds the slash, at most 18 characters of name and the terminator.
            std::snprintf(buf, sizeof buf, "/%.18s",
                          bm >= 0 && bm < pdf_blend_mode_count ? bm_names[bm] : "Normal");
            code = cos_dict_put_string_copy((*ppres)->object, "/BM", buf);
            if (code < 0) return code;
            ws.blend_mode = pis->blend_mode;
        }
        if (pis->soft_mask_id != ws.soft_mask_id) {
            char buf[32];
            // The id of a soft mask is the number of its object, written as a reference; 0 stands
            // for no mask and must be written as /None to switch off one set before.
            if (pis->soft_mask_id == 0)
                std::snprintf(buf, sizeof buf, "/None");
            else
                std::snprintf(buf, sizeof buf, "%ld 0 R", static_cast<long>(pis->soft_mask_id));
            if ((code = pdf_open_gstate(pdev, ppres)) < 0) return code;
            code = cos_dict_put_string_copy((*ppres)->object, "/SMask", buf);
            if (code < 0) return code;
            ws.soft_mask_id = pis->soft_mask_id;
        }
        bool write_alpha = false, ais = false;
        float alpha = 0;
        if (pis->opacity_alpha != ws.opacity_alpha) {
            // One dictionary can carry only one kind of alpha, because /AIS says whether /CA and
            // /ca mean shape or opacity. If both have changed, the state cannot be expressed in a
            // single ExtGState and the caller gets a range error.
            if (pis->shape_alpha != ws.shape_alpha) return_error(kq_error_rangecheck);
            ws.opacity_alpha = pis->opacity_alpha;
            alpha = pis->opacity_alpha;
            write_alpha = true;
        } else if (pis->shape_alpha != ws.shape_alpha) {
            ws.shape_alpha = pis->shape_alpha;
            alpha = pis->shape_alpha;
            ais = true;
            write_alpha = true;
        }
        if (write_alpha) {
            if ((code = pdf_open_gstate(pdev, ppres)) < 0) return code;
            // /AIS is written with each alpha, false for opacity and true for shape, because a
            // value left by an earlier ExtGState would otherwise still apply. The same alpha goes
            // to /CA for strokes and /ca for fills.
            if ((code = cos_dict_put_c_key_bool((*ppres)->object, "/AIS", ais)) < 0 ||
                (code = cos_dict_put_c_key_real((*ppres)->object, "/CA", alpha)) < 0 ||
                (code = cos_dict_put_c_key_real((*ppres)->object, "/ca", alpha)) < 0)
                return code;
        }
    } else if (pis->opacity_alpha != 1.0f || pis->shape_alpha != 1.0f || pis->soft_mask_id != 0) {
        // Soft masks and constant alpha came with PDF 1.4, so at lower levels there is no entry
        // for them. The error tells the caller that this drawing cannot be written as it stands.
        return_error(kq_error_rangecheck);
    }
    if (pdf_at_page_level(pdev)) {
        // The entries are collected as text first, and an empty string means that there is no
        // change. Writing the objects and building the dictionary are thus separate steps, and the
        // ExtGState is opened only if at least one string was filled.
        char hts[32] = "", trs[160] = "", bgs[64] = "", ucrs[64] = "";
        const std::uint64_t ht_id = pis->device_halftone ? pis->device_halftone->id : 0;
        if (dp.PreserveHalftoneInfo && ht_id != pdev->written_halftone_id && !pdev->PDFX) {
            std::int64_t id = 0;
            code = pdf_write_halftone_hook(pdev, pis, &id);
            if (code < 0) return code;
            if (id > 0) std::snprintf(hts, sizeof hts, "%ld 0 R", static_cast<long>(id));
            // Recorded even if the hook gave no object (id 0), so that the same halftone is not
            // offered to it again for every drawing operation.
            pdev->written_halftone_id = ht_id;
        }
        if (dp.TransferFunctionInfo == tfi_Preserve && !pdev->PDFX && !pdev->PDFA) {
            const kx_transfer_map* maps[4] = {pis->transfer.red.map, pis->transfer.green.map,
                                              pis->transfer.blue.map, pis->transfer.gray.map};
            std::uint64_t ids[4];
            bool changed = false, multiple = false;
            std::int64_t first = -1;
            int last = -1;
            for (int i = 0; i < 4; ++i) {
                // A missing map gets an id of all ones but is passed over by the comparison below,
                // so it cannot cause a change by itself. The loop finds out whether a present map
                // differs from the one written last and whether the present maps differ among
                // themselves: ids 7, 7, 7, 7 give one function, 7, 7, 7, 9 need an array.
                ids[i] = maps[i] ? maps[i]->id : static_cast<std::uint64_t>(-1);
                if (!maps[i]) continue;
                if (ids[i] != pdev->written_transfer_ids[i]) changed = true;
                if (first < 0)
                    first = static_cast<std::int64_t>(ids[i]);
                else if (static_cast<std::uint64_t>(first) != ids[i])
                    multiple = true;
                last = i;
            }
            if (changed) {
                if (multiple) {
                    // The array is built in place: each map is written with the same buffer, and
                    // the closing bracket goes at the end of whatever is there by then. The
                    // identity bits are rebuilt from 0 in the same pass.
                    std::snprintf(trs, sizeof trs, "[");
                    pdev->transfer_not_identity = 0;
                    for (int i = 0; i < 4; ++i) {
                        if (!maps[i]) continue;
                        code = pdf_write_transfer_map(pdev, maps[i], 0, true, " ", trs, sizeof trs);
                        if (code < 0) return code;
                        if (maps[i]->proc != kq_identity_transfer)
                            pdev->transfer_not_identity |= 1 << i;
                    }
                    const std::size_t n = std::strlen(trs);
                    std::snprintf(trs + n, sizeof trs - n, "]");
                } else if (last >= 0) {
                    code = pdf_write_transfer_map(pdev, maps[last], 0, true, "", trs, sizeof trs);
                    if (code < 0) return code;
                    // With one function for all maps the field is just 0 or 1, not a bit per map
                    // as in the array case above.
                    pdev->transfer_not_identity = maps[last]->proc != kq_identity_transfer ? 1 : 0;
                }
                std::memcpy(pdev->written_transfer_ids, ids, sizeof ids);
            }
        }
        if (dp.UCRandBGInfo == ucrbg_Preserve) {
            if (pis->black_generation && pis->black_generation->id != pdev->written_bg_id) {
                code = pdf_write_transfer_map(pdev, pis->black_generation, 0, false, "", bgs,
                                              sizeof bgs);
                if (code < 0) return code;
                pdev->written_bg_id = pis->black_generation->id;
            }
            if (pis->undercolor_removal && pis->undercolor_removal->id != pdev->written_ucr_id) {
                // Undercolor removal passes -1 where black generation passes 0, because its
                // function may also give negative values: PDF lets it range from -1 to 1.
                code = pdf_write_transfer_map(pdev, pis->undercolor_removal, -1, false, "", ucrs,
                                              sizeof ucrs);
                if (code < 0) return code;
                pdev->written_ucr_id = pis->undercolor_removal->id;
            }
        }
        if (hts[0] || trs[0] || bgs[0] || ucrs[0]) {
            if ((code = pdf_open_gstate(pdev, ppres)) < 0) return code;
            // Each put runs only if its string is filled, and the first one that fails ends the
            // chain with its code.
            if ((hts[0] && (code = cos_dict_put_string_copy((*ppres)->object, "/HT", hts)) < 0) ||
                (trs[0] && (code = cos_dict_put_string_copy((*ppres)->object, "/TR", trs)) < 0) ||
                (bgs[0] && (code = cos_dict_put_string_copy((*ppres)->object, "/BG", bgs)) < 0) ||
                (ucrs[0] && (code = cos_dict_put_string_copy((*ppres)->object, "/UCR", ucrs)) < 0))
                return code;
        }
        if (!pdev->PDFX) {
            kq_int_point phase, wphase;
            // The phase is written only when both states can report one and the two differ. The
            // model's own phase is then moved along, as for the other entries.
            if (kq_currentscreenphase_pis(pis, &phase, 0) >= 0 &&
                kq_currentscreenphase_pis(&ws, &wphase, 0) >= 0 &&
                (phase.x != wphase.x || phase.y != wphase.y)) {
                if ((code = pdf_open_gstate(pdev, ppres)) < 0) return code;
                char buf[48];
                std::snprintf(buf, sizeof buf, "[%d %d]", phase.x, phase.y);
                code = cos_dict_put_string_copy((*ppres)->object, "/HTP", buf);
                if (code < 0) return code;
                kx_imager_setscreenphase(&ws, phase.x, phase.y, -1);
            }
        }
    }
    // Overprint mode and smoothness exist from PDF 1.3, text knockout from 1.4. The overprint mode
    // is compared with the device parameter OPM, not with the imager state, so it normally goes
    // out once and then stays as it is.
    if (pdev->CompatibilityLevel >= 1.3 && pdf_at_page_level(pdev)) {
        if (pdev->written_overprint_mode != dp.OPM) {
            if ((code = pdf_open_gstate(pdev, ppres)) < 0) return code;
            code = cos_dict_put_c_key_int((*ppres)->object, "/OPM", dp.OPM);
            if (code < 0) return code;
            pdev->written_overprint_mode = dp.OPM;
        }
        if (pis->smoothness != ws.smoothness) {
            if ((code = pdf_open_gstate(pdev, ppres)) < 0) return code;
            code = cos_dict_put_c_key_real((*ppres)->object, "/SM", pis->smoothness);
            if (code < 0) return code;
            ws.smoothness = pis->smoothness;
        }
        if (pdev->CompatibilityLevel >= 1.4 && pis->text_knockout != ws.text_knockout) {
            if ((code = pdf_open_gstate(pdev, ppres)) < 0) return code;
            code = cos_dict_put_c_key_bool((*ppres)->object, "/TK", pis->text_knockout != 0);
            if (code < 0) return code;
            ws.text_knockout = pis->text_knockout;
        }
    }
    return code;
}

namespace {

// Adds the fill overprint to the common entries and selects the finished ExtGState. It may run
// twice for one fill, so whatever it stores in the model must be among the values that
// pdf_prepare_in_context puts back.
int pdf_try_prepare_fill(kx_device_pdf* pdev, const kq_imager_state* pis) {
    pdf_resource_t* pres = nullptr;
    int code = pdf_prepare_drawing(pdev, pis, &pres);
    if (code < 0) return code;
    if (pdev->params.PreserveOverprintSettings && !pdev->skip_colours &&
        (pdev->written_fill_overprint != pis->overprint || pdev->font3 != nullptr)) {
        if ((code = pdf_open_gstate(pdev, &pres)) < 0) return code;
        // Before PDF 1.3 there is only /OP, which governs strokes and fills together, so the
        // stroke side of the model has to follow. From 1.3 on /op sets the fill alone and the
        // stroke value stays untouched.
        if (pdev->CompatibilityLevel < 1.3) {
            code = cos_dict_put_c_key_bool(pres->object, "/OP", pis->overprint != 0);
            if (code < 0) return code;
            pdev->written_stroke_overprint = pis->overprint;
        } else {
            code = cos_dict_put_c_key_bool(pres->object, "/op", pis->overprint != 0);
            if (code < 0) return code;
        }
        pdev->written_fill_overprint = pis->overprint;
    }
    return pdf_end_gstate(pdev, pres);
}

// The stroke counterpart of pdf_try_prepare_fill, with stroke adjustment as an extra entry.
int pdf_try_prepare_stroke(kx_device_pdf* pdev, const kq_imager_state* pis) {
    pdf_resource_t* pres = nullptr;
    int code = pdf_prepare_drawing(pdev, pis, &pres);
    if (code < 0) return code;
    if (pdev->params.PreserveOverprintSettings &&
        pdev->written_stroke_overprint != pis->overprint && !pdev->skip_colours) {
        if ((code = pdf_open_gstate(pdev, &pres)) < 0) return code;
        code = cos_dict_put_c_key_bool(pres->object, "/OP", pis->overprint != 0);
        if (code < 0) return code;
        // An /OP without an /op in the same dictionary sets both parameters in the viewer, so both
        // are recorded. If only the stroke value were stored, a later fill wanting the old setting
        // would find no difference and be painted with the wrong overprint.
        pdev->written_stroke_overprint = pdev->written_fill_overprint = pis->overprint;
    }
    if (pis->stroke_adjust != pdev->written_state.stroke_adjust) {
        if ((code = pdf_open_gstate(pdev, &pres)) < 0) return code;
        code = cos_dict_put_c_key_bool(pres->object, "/SA", pis->stroke_adjust != 0);
        if (code < 0) return code;
        pdev->written_state.stroke_adjust = pis->stroke_adjust;
    }
    return pdf_end_gstate(pdev, pres);
}

// One try in the current context; only when an ExtGState must be written
// (-6) is the stream context opened and the preparation tried again.  A
// half-built ExtGState of a failed try is dropped by the resource code's
// sharing (an equal one is found or it is written), so the retry starts
// from the model as the first try left it.
int pdf_prepare_in_context(kx_device_pdf* pdev, const kq_imager_state* pis,
                           int (*proc)(kx_device_pdf*, const kq_imager_state*)) {
    // In the stream context pdf_open_gstate does not ask for a retry, so no copy of the model is
    // needed.
    if (pdev->context == PDF_IN_STREAM) return proc(pdev, pis);
    // Keep the model: a try that fails with -6 may already have stored values.
    kq_imager_state ws = pdev->written_state;
    std::uint64_t wtr[4];
    std::memcpy(wtr, pdev->written_transfer_ids, sizeof wtr);
    const std::uint64_t wht = pdev->written_halftone_id, wbg = pdev->written_bg_id,
                        wucr = pdev->written_ucr_id;
    const int wtni = pdev->transfer_not_identity, wopm = pdev->written_overprint_mode,
              wfop = pdev->written_fill_overprint, wsop = pdev->written_stroke_overprint;
    // The first try runs before the context is changed, so that a drawing whose state already
    // matches does not break off a text object, for example.
    int code = proc(pdev, pis);
    if (code != kq_error_interrupt) return code;
    // Without this the second try would miss differences. An opacity change, for instance, is
    // stored in written_state before the dictionary is asked for; seen again, it would compare
    // equal and /ca would not be written. The same holds for the halftone, transfer, black
    // generation and undercolor ids, whose references live only in local buffers of the failed
    // try.
    pdev->written_state = ws;
    std::memcpy(pdev->written_transfer_ids, wtr, sizeof wtr);
    pdev->written_halftone_id = wht;
    pdev->written_bg_id = wbg;
    pdev->written_ucr_id = wucr;
    pdev->transfer_not_identity = wtni;
    pdev->written_overprint_mode = wopm;
    pdev->written_fill_overprint = wfop;
    pdev->written_stroke_overprint = wsop;
    code = pdf_open_contents(pdev, PDF_IN_STREAM);
    if (code < 0) return code;
    return proc(pdev, pis);
}

}  // namespace

int pdf_prepare_fill(kx_device_pdf* pdev, const kq_imager_state* pis) {
    return pdf_prepare_in_context(pdev, pis, pdf_try_prepare_fill);
}

int pdf_prepare_stroke(kx_device_pdf* pdev, const kq_imager_state* pis) {
    return pdf_prepare_in_context(pdev, pis, pdf_try_prepare_stroke);
}

// Images are painted with the nonstroking parameters, so the preparation for a fill serves them
// too.
int pdf_prepare_image(kx_device_pdf* pdev, const kq_imager_state* pis) {
    return pdf_prepare_fill(pdev, pis);
}

// A mask has no colours of its own and is painted in the current fill colour, so the colour is set
// after the state. Both must be in the stream before the image is.
int pdf_prepare_imagemask(kx_device_pdf* pdev, const kq_imager_state* pis,
                          const kx_device_color* pdcolor) {
    const int code = pdf_prepare_image(pdev, pis);
    if (code < 0) return code;
    return pdf_set_drawing_color(pdev, pis, pdcolor, &pdev->written_fill_colour,
                                 &pdev->fill_process_used, &psdf_set_fill_color_commands);
}

// ---- Colours ------------------------------------------------------------------------------

namespace {

// The first `n` components of a client colour, rounded to 8 bits.
void pdf_write_ccolor_n(kx_device_pdf* pdev, int n, const kq_client_color* pcc) {
    stream* s = pdev->output_stream;
    // Values are separated by single blanks with none at the end, so the callers write their
    // operator with a leading blank: components 1, 0, 0 and an rg operator give "1 0 0 rg". The
    // count is capped at the size of the value array.
    for (int i = 0; i < n && i < kq_client_color_max_components; ++i) {
        const double v = psdf_round(pcc->paint.values[i], 255, 8);
        pprintg1(s, i == 0 ? "%g" : " %g", v);
    }
}

}  // namespace

int pdf_write_ccolor(kx_device_pdf* pdev, const kq_imager_state* pis,
                     const kq_client_color* pcc) {
    pdf_write_ccolor_n(pdev, kx_hld_get_number_color_components(pis), pcc);
    return 0;
}

namespace {

// An ICC space with a profile is judged by the device space its profile stands for, so that the
// strategy and operator tests treat it like that space. Without a profile it keeps the ICC index.
int space_index(const kq_color_space* pcs) {
    int index = pcs->type->index;
    if (index == kq_color_space_index_ICC && pcs->icc_profile)
        index = kqicc_get_default_type(pcs->icc_profile);
    return index;
}

// Tells whether a space may be written as it is under the colour conversion strategy. Gray passes
// under each of the three converting strategies; any other strategy converts nothing and lets
// every space through.
bool strategy_allows(int strategy, int index) {
    switch (strategy) {
    case ccs_CMYK:
        return index == kq_color_space_index_DeviceCMYK || index == kq_color_space_index_DeviceGray;
    case ccs_sRGB:
        return index == kq_color_space_index_DeviceRGB || index == kq_color_space_index_DeviceGray;
    case ccs_Gray:
        return index == kq_color_space_index_DeviceGray;
    default:
        return true;
    }
}

// Spaces which cannot serve as the base of a Separation or Indexed space at level 1.2 and below;
// pdf_write_color_parts turns such colours into process colours.
bool is_special_space(int index) {
    return index == kq_color_space_index_DevicePixel || index == kq_color_space_index_DeviceN ||
           index == kq_color_space_index_ICC;
}

}  // namespace

namespace {

// A tiling-pattern (coloured or uncoloured) or shading colour: the resource,
// its colour space and, after the pattern writer, its name with "scn".
int pdf_put_pattern_color(kx_device_pdf* pdev, const kq_imager_state* pis,
                          const kx_device_color* pdc, const kq_color_space* pcs,
                          const psdf_set_color_commands_t* ppscc) {
    // Without an imager state, the pattern writers are told that there are no client pattern
    // streams.
    const bool streams = pis && pis->client_pattern_streams;
    pdf_resource_t* pres = nullptr;
    int code;
    if (pdc->type == &kx_dc_pattern) {
        code = pdf_put_colored_pattern(pdev, pdc, pcs, ppscc, streams, &pres);
    } else if (pdc->type == &kx_dc_pattern2) {
        code = pdf_put_pattern2(pdev, pdc, ppscc, &pres);
    } else {
        code = pdf_put_uncolored_pattern(pdev, pdc, pcs, ppscc, streams, &pres);
        // The uncoloured pattern writer may succeed without giving a resource. There is then no
        // name to write, and its code goes back as it is.
        if (code < 0 || !pres) return code;
    }
    if (code < 0) return code;
    cos_value_t name;
    // The name follows whatever the pattern writer has put out, such as the colour space and the
    // components of an uncoloured pattern, because scn takes the pattern name as its last operand.
    const int c2 = cos_value_write(cos_resource_value(&name, pres->object), pdev);
    if (c2 < 0) return c2;
    pprints1(pdev->output_stream, " %s\n", ppscc->setcolorn);
    const int c3 = pdf_add_resource(pdev, pdev->substream_resources, "/Pattern", pres);
    return c3 < 0 ? c3 : code;
}

}  // namespace

namespace {

// Writes a colour given by its parts: `temp` its saved form, `kind` and
// `pcs` what the high-level colour query gave (0 with a space, 1 a
// pattern, 2 none), `ncomps` the components of its client colour (the one
// in `pdc`).  `pis` serves only pattern colours.
int pdf_write_color_parts(kx_device_pdf* pdev, const kq_imager_state* pis,
                          const kx_device_color* pdc, const kx_hl_saved_color& temp, int kind,
                          const kq_color_space* pcs, int ncomps, kx_hl_saved_color* psc,
                          int* used_process_color, const psdf_set_color_commands_t* ppscc) {
    // A colour of kind 2 has no client colour. It keeps route 1 below, which does not read pcc, so
    // the null pointer is not followed.
    const kq_client_color* pcc = kind == 2 ? nullptr : &pdc->client_color;
    // Tiling-pattern colours become Pattern resources.
    if (pdc->type == &kx_dc_pattern || pdc->type == &kx_dc_pure_masked) {
        const int code = pdf_put_pattern_color(pdev, pis, pdc, pcs, ppscc);
        if (code < 0) return code;
        *used_process_color = 0;
        // The saved form of a pattern colour does not tell one tile from
        // another (nor an uncoloured tile's colour), so the next colour is
        // always written again.
        kx_hld_saved_color_init(psc);
        return 0;
    }
    // Shading colours, where the level has shadings and the strategy allows
    // the shading's space; otherwise the fill code paints them.
    if (pdc->type == &kx_dc_pattern2) {
        // Refused before anything is written, so that the caller can still paint the shading in
        // another way.
        if (pdev->CompatibilityLevel <= 1.2 ||
            !strategy_allows(pdev->params.ColorConversionStrategy,
                             space_index(kx_dc_pattern2_get_color_space(pdc))))
            return_error(kq_error_rangecheck);
        const int code = pdf_put_pattern_color(pdev, pis, pdc, pcs, ppscc);
        if (code < 0) return code;
        *used_process_color = 0;
        kx_hld_saved_color_init(psc);
        return 0;
    }
    if (kind == 1) return_error(kq_error_rangecheck);   // other pattern colours: the default road
    // A colour in a Pattern space that is not a pattern instance (a PCL
    // pattern painted by the library) has no components to write either.
    if (pcs && space_index(pcs) == kq_color_space_index_Pattern) return_error(kq_error_rangecheck);
    stream* s = pdev->output_stream;
    const int strategy = pdev->params.ColorConversionStrategy;
    const double level = pdev->CompatibilityLevel;
    // 0 components with a device operator, 1 process colour, 2 the colour-space route.
    int route = 1;
    const char* op = nullptr;
    // Picks the route. A colour without a known space stays on route 1, the process colour of the
    // device. Under ccs_CMYK, for example, a DeviceRGB colour takes route 1 and a DeviceGray one
    // keeps its own operator on route 0.
    if (kind == 0 && pcs) {
        const int index = space_index(pcs);
        switch (index) {
        case kq_color_space_index_DeviceGray:
            route = 0;
            op = ppscc->setgray;
            break;
        case kq_color_space_index_DeviceRGB:
            route = strategy == ccs_CMYK || strategy == ccs_Gray ? 1 : 0;
            op = ppscc->setrgbcolor;
            break;
        case kq_color_space_index_DeviceCMYK:
            route = strategy == ccs_sRGB || strategy == ccs_Gray ? 1 : 0;
            op = ppscc->setcmykcolor;
            break;
        case kq_color_space_index_DevicePixel:
        case kq_color_space_index_DeviceN:
        case kq_color_space_index_ICC:
            route = level <= 1.2 ? 1 : 2;
            break;
        case kq_color_space_index_Separation:
        case kq_color_space_index_Indexed: {
            if (level <= 1.2) {
                // At level 1.2 and below the base space decides. For an Indexed space the raw
                // index of the base is taken, so an ICC base counts as ICC and is special; for a
                // Separation it is first mapped by its profile. A missing base is treated as
                // DevicePixel, which is special too, and so ends as a process colour.
                const kq_color_space* base = pcs->base_space;
                const int bi = base ? (index == kq_color_space_index_Indexed ? base->type->index
                                                                             : space_index(base))
                                    : kq_color_space_index_DevicePixel;
                route = !strategy_allows(strategy, bi) || is_special_space(bi) ? 1 : 2;
            } else {
                route = 2;
            }
            break;
        }
        default:
            // Any other space, such as a CIE-based one, can be written by itself only when no
            // conversion is asked for.
            route = strategy == ccs_sRGB || strategy == ccs_CMYK || strategy == ccs_Gray ? 1 : 2;
            break;
        }
    }
    int code = 0;
    if (route == 2) {
        // The space is written only if it differs from that of the last colour; otherwise the
        // components alone are enough. But if the last colour went out as a process colour, the
        // viewer is in a device space although the saved spaces agree, so bare components would be
        // read in the wrong space. Such a colour goes the process way again.
        if (!kx_hld_saved_color_same_cspace(&temp, psc)) {
            cos_value_t cs_value;
            code = pdf_color_space_named(pdev, &cs_value, nullptr, pcs, &pdf_color_space_names,
                                         true, nullptr, 0);
            // A range error here means that the space cannot be expressed in the file. This is not
            // a failure: the colour falls back to route 1.
            if (code == kq_error_rangecheck) {
                route = 1;
                code = 0;
            } else if (code < 0) {
                return code;
            } else {
                code = cos_value_write(&cs_value, pdev);
                if (code < 0) return code;
                pprints1(s, " %s\n", ppscc->setcolorspace);
            }
        } else if (*used_process_color) {
            route = 1;
        }
        if (route == 2) {
            pdf_write_ccolor_n(pdev, ncomps, pcc);
            pprints1(s, " %s\n", ppscc->setcolorn);
            *used_process_color = 0;
        }
    } else if (route == 0) {
        pdf_write_ccolor_n(pdev, ncomps, pcc);
        pprints1(s, " %s\n", op);
        *used_process_color = 0;
    }
    // A separate test rather than a further else, because route 2 may have turned into route 1 on
    // the way. The saved colour is replaced only after everything was written, so after an error
    // the next attempt does not take the colour for already set.
    if (route == 1) {
        code = psdf_set_color(pdev, pdc, ppscc);
        if (code < 0) return code;
        *used_process_color = 1;
    }
    *psc = temp;
    return 0;
}

}  // namespace

// Writes the colour to the output stream as it stands, without opening the page or the stream
// context. Callers must have done that; pdf_set_drawing_color does it for the usual case.
int pdf_reset_color(kx_device_pdf* pdev, const kq_imager_state* pis, const kx_device_color* pdc,
                    kx_hl_saved_color* psc, int* used_process_color,
                    const psdf_set_color_commands_t* ppscc) {
    if (pdev->skip_colours) return 0;
    kx_hl_saved_color temp;
    kx_hld_save_color(pis, pdc, &temp);
    if (kx_hld_saved_color_equal(&temp, psc)) return 0;
    const kq_color_space* pcs = nullptr;
    const kq_client_color* pcc = nullptr;
    const int kind = kx_hld_get_color_space_and_ccolor(pis, pdc, &pcs, &pcc);
    return pdf_write_color_parts(pdev, pis, pdc, temp, kind, pcs,
                                 kx_hld_get_number_color_components(pis), psc, used_process_color,
                                 ppscc);
}

namespace {

// Colours written as a Pattern resource and its name.
bool pdf_color_is_pattern(const kq_imager_state* pis, const kx_device_color* pdc) {
    if (pdc->type == &kx_dc_pattern || pdc->type == &kx_dc_pure_masked ||
        pdc->type == &kx_dc_pattern2)
        return true;
    const kq_color_space* pcs = nullptr;
    const kq_client_color* pcc = nullptr;
    // Without an imager state the query is skipped, and only the device colour types tested above
    // count as patterns.
    return pis && kx_hld_get_color_space_and_ccolor(pis, pdc, &pcs, &pcc) == 1;
}

// Writes a pattern fill colour and keeps the text that selected it: the
// colour space, an uncoloured pattern's components and the pattern's
// name, as written (the resources they name stay in this content
// stream's resources).
int pdf_set_and_keep_pattern_fill(kx_device_pdf* pdev, const kq_imager_state* pis,
                                  const kx_device_color* pdc, pdf_kept_color* pkc) {
    // Leaves the kept colour invalid, as its caller cleared it, and pdf_set_kept_fill_color then
    // does nothing with it.
    if (pdev->skip_colours) return 0;
    // Has to come before the streams are exchanged, since opening the page may write to the output
    // stream and the pointer saved below must be that of the open content stream.
    int code = pdf_open_page(pdev, PDF_IN_STREAM);
    if (code < 0) return code;
    // Written whatever was written last, so that the text is all here.
    kx_hld_saved_color_init(&pdev->written_fill_colour);
    // One byte larger than the selection that can be kept, so that a text one byte too long still
    // shows up as too long instead of looking like an exact fit.
    std::uint8_t text[sizeof pkc->selection + 1];
    stream capture;
    s_init(&capture, nullptr);
    swrite_string(&capture, text, sizeof text);
    stream* out = pdev->output_stream;
    pdev->output_stream = &capture;
    // pdf_reset_color rather than pdf_set_drawing_color, because the latter would open the page
    // while the capture stream is in place. The real stream is put back directly afterwards,
    // before the code is looked at, so that no error path leaves the device writing into this
    // local buffer.
    code = pdf_reset_color(pdev, pis, pdc, &pdev->written_fill_colour, &pdev->fill_process_used,
                           &psdf_set_fill_color_commands);
    pdev->output_stream = out;
    const std::int64_t length = stell(&capture);
    if (code >= 0 && (length < 0 || length > static_cast<std::int64_t>(sizeof pkc->selection)))
        code = kq_error_limitcheck;
    if (code < 0) {
        // Nothing reached the content stream.
        kx_hld_saved_color_init(&pdev->written_fill_colour);
        return code;
    }
    std::uint32_t written = 0;
    sputs(out, text, static_cast<std::uint32_t>(length), &written);
    std::memcpy(pkc->selection, text, static_cast<std::size_t>(length));
    pkc->selection_length = static_cast<std::uint32_t>(length);
    pkc->kind = pdf_kept_selection;
    pkc->valid = true;
    return 0;
}

}  // namespace

// Prepares an image mask and keeps its colour so that pdf_set_kept_fill_color can set it again
// later, when the imager state and the tile may be gone. Ordinary colours are kept by their parts,
// patterns by the text that selected them. The structure is cleared without releasing what it
// held, so a colour kept earlier must go through pdf_release_kept_color first.
int pdf_prepare_imagemask_kept(kx_device_pdf* pdev, const kq_imager_state* pis,
                               const kx_device_color* pdc, pdf_kept_color* pkc) {
    std::memset(static_cast<void*>(pkc), 0, sizeof *pkc);
    if (!pdc || !pdf_color_is_pattern(pis, pdc)) {
        const int code = pdf_prepare_imagemask(pdev, pis, pdc);
        if (code < 0) return code;
        pdf_keep_fill_color(pis, pdc, pkc);
        return 0;
    }
    const int code = pdf_prepare_image(pdev, pis);
    if (code < 0) return code;
    return pdf_set_and_keep_pattern_fill(pdev, pis, pdc, pkc);
}

// Returns 1 if the colour was kept and 0 if there is none or it is a pattern; in the latter case
// pkc stays cleared and invalid.
int pdf_keep_fill_color(const kq_imager_state* pis, const kx_device_color* pdc,
                        pdf_kept_color* pkc) {
    std::memset(static_cast<void*>(pkc), 0, sizeof *pkc);
    if (!pdc) return 0;
    const kq_color_space* pcs = nullptr;
    const kq_client_color* pcc = nullptr;
    const int kind = kx_hld_get_color_space_and_ccolor(pis, pdc, &pcs, &pcc);
    // Pattern and shading colours name resources made from the live tile;
    // they are kept by their selection (pdf_prepare_imagemask_kept).
    if (kind == 1 || pdc->type == &kx_dc_pattern || pdc->type == &kx_dc_pure_masked ||
        pdc->type == &kx_dc_pattern2)
        return 0;
    kx_hld_save_color(pis, pdc, &pkc->saved);
    // The device colour is copied, and the component count is noted now because it is asked of the
    // imager state, which is not at hand when the colour is set again.
    pkc->dc = *pdc;
    pkc->kind = kind;
    pkc->ncomps = kx_hld_get_number_color_components(pis);
    if (pcs) {
        pkc->pcs = const_cast<kq_color_space*>(pcs);
        // The kept colour owns a reference of its own, so the space outlives the graphics state it
        // came from. pdf_release_kept_color gives it back.
        rc_increment_cs(pkc->pcs);
    }
    pkc->valid = true;
    return 1;
}

// Must be called once a kept colour is done with, or its colour space stays referenced. The
// pointer is cleared, so a second call does no harm; a kept selection has no space and is merely
// marked invalid.
void pdf_release_kept_color(pdf_kept_color* pkc) {
    if (pkc->pcs) rc_decrement_cs(pkc->pcs, "pdf_release_kept_color");
    pkc->pcs = nullptr;
    pkc->valid = false;
}

int pdf_set_kept_fill_color(kx_device_pdf* pdev, const pdf_kept_color* pkc) {
    if (pdev->skip_colours || !pkc->valid) return 0;
    if (pkc->kind == pdf_kept_selection) {
        // A pattern's saved form does not tell one pattern from another:
        // the selection is written again, and whatever comes next after it.
        const int code = pdf_open_page(pdev, PDF_IN_STREAM);
        if (code < 0) return code;
        std::uint32_t written = 0;
        sputs(pdev->output_stream, reinterpret_cast<const std::uint8_t*>(pkc->selection),
              pkc->selection_length, &written);
        // Forgets the last colour, as pdf_write_color_parts does after a pattern, so that the next
        // one is written whatever it is.
        kx_hld_saved_color_init(&pdev->written_fill_colour);
        pdev->fill_process_used = 0;
        return 0;
    }
    // Tested before the page is opened, so an unchanged colour causes no change of context.
    if (kx_hld_saved_color_equal(&pkc->saved, &pdev->written_fill_colour)) return 0;
    const int code = pdf_open_page(pdev, PDF_IN_STREAM);
    if (code < 0) return code;
    // No imager state is needed here: pattern colours, the only ones that would use it, are
    // refused by pdf_keep_fill_color and handled as selections above.
    return pdf_write_color_parts(pdev, nullptr, &pkc->dc, pkc->saved, pkc->kind, pkc->pcs,
                                 pkc->ncomps, &pdev->written_fill_colour, &pdev->fill_process_used,
                                 &psdf_set_fill_color_commands);
}

int pdf_set_drawing_color(kx_device_pdf* pdev, const kq_imager_state* pis,
                          const kx_device_color* pdc, kx_hl_saved_color* psc,
                          int* used_process_color, const psdf_set_color_commands_t* ppscc) {
    if (pdev->skip_colours) return 0;
    kx_hl_saved_color temp;
    kx_hld_save_color(pis, pdc, &temp);
    // Compared here already, although pdf_reset_color compares again, so that repeating a colour
    // does not force the stream context open.
    if (kx_hld_saved_color_equal(&temp, psc)) return 0;
    const int code = pdf_open_page(pdev, PDF_IN_STREAM);
    if (code < 0) return code;
    return pdf_reset_color(pdev, pis, pdc, psc, used_process_color, ppscc);
}

// Sets a colour known only by its device index. It has neither a client colour nor an imager
// state, so it is written as a process colour.
int pdf_set_pure_color(kx_device_pdf* pdev, kx_color_index color, kx_hl_saved_color* psc,
                       int* used_process_color, const psdf_set_color_commands_t* ppscc) {
    kx_device_color dc;
    set_nonclient_dev_color(&dc, color);
    return pdf_set_drawing_color(pdev, nullptr, &dc, psc, used_process_color, ppscc);
}

// ---- The written clip path ------------------------------------------------------------------

int pdf_remember_clip_path(kx_device_pdf* pdev, const clip_path* pcpath) {
    if (pdev->written_clip_path) {
        kx_path_free(pdev->written_clip_path, "pdf clip path");
        pdev->written_clip_path = nullptr;
    }
    if (!pcpath) return 0;
    path* ppath = kx_path_alloc(pdev->memory, "pdf clip path");
    if (!ppath) return_error(kq_error_vmerror);
    // Stored before it is filled, so the device owns the path even if the conversion fails, and
    // the next call frees it.
    pdev->written_clip_path = ppath;
    return kx_cpath_to_path(const_cast<clip_path*>(pcpath), ppath);
}

}  // namespace corvane
