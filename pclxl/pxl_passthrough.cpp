// PCL5 passthrough (see pxl_passthrough.h).  The PCL5 state is a PCL5
// interpreter instance of the session's own, attached to the PCL XL
// device at the first use.  At the first run of a page it takes the page
// geometry: when PCL XL has drawn already, PCL5 page ends print nothing
// (snippet mode), else they print pages (full page mode).  Every run that
// does not directly follow another takes the PCL XL current point as its
// cursor, and PCL XL's character shear, scale and bold value are carried
// across runs.
#include "pclxl/pxl_passthrough.h"

#include <algorithm>
#include <cstring>

#include "base/color/icc_manager.h"
#include "base/core/diag.h"
#include "base/device/device_mgmt.h"
#include "base/font/font.h"
#include "base/geom/matrix.h"
#include "base/path/path_construct.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/state/state_color.h"
#include "pcl/pcl_font.h"
#include "pcl/pcl_interp.h"
#include "pcl/pcl_page.h"
#include "pcl/pcl_parser.h"
#include "pcl/pcl_state.h"
#include "pcl/pcl_xfm.h"
#include "pclxl/pxl_errors.h"
#include "pclxl/pxl_font.h"
#include "pclxl/pxl_interp.h"
#include "pclxl/pxl_operators.h"
#include "pclxl/pxl_state.h"
#include "pl/pl_dict.h"
#include "pl/pl_font.h"

namespace corvane {

namespace {

const kq_struct_type_t st_px_passthrough = kq_make_struct_type<px_passthrough_t>("px_passthrough_t");

// Centipoints per unit of Measure (inch, millimetre, tenth of a millimetre).
const double centipoints_per_measure[3] = {7200.0, 7200.0 / 25.4, 720.0 / 25.4};

bool debug_i() { return kq_debug_c('i') != 0; }

void reset_char_attributes(px_passthrough_t* pt) {
    pt->char_shear[0] = pt->char_shear[1] = 0;
    pt->char_scale[0] = pt->char_scale[1] = 1;
    pt->char_bold_value = 0;
}

// Frees the PCL5 instance (after detaching it from the device) and the record.
void free_passthrough(px_state_t* pxs, px_passthrough_t* pt) {
    if (pt->pcl) {
        if (pt->pcs && pt->pcs->pgs) pl_remove_device(pt->pcl);
        pl_deallocate_interp_instance(pt->pcl);
    }
    kq_free_object(pxs->memory, pt, "px_passthrough_t");
}

// The set-up at the first use in a session.
int pxPassthrough_init(px_state_t* pxs) {
    if (debug_i()) errprintf_nomem("passthrough: initializing global pcl state\n");
    auto* pt = kq_alloc_struct_object<px_passthrough_t>(pxs->memory, &st_px_passthrough, "px_passthrough_t");
    if (!pt) return errorInsufficientMemory;
    *pt = px_passthrough_t{};
    pt->pass_first = true;
    reset_char_attributes(pt);
    int code = pl_allocate_interp(&pt->pcl_interp, &pcl_implementation, pxs->memory);
    if (code >= 0) code = pl_allocate_interp_instance(&pt->pcl, pt->pcl_interp, pxs->memory);
    if (code < 0) {
        pt->pcl = nullptr;
        free_passthrough(pxs, pt);
        return code;
    }
    pl_interp_instance_t* pcl = pt->pcl;
    if (pxs->pjls) pl_set_client_instance(pcl, pxs->pjls, PJL_CLIENT);
    // Pages the PCL5 data end reach the driver as PCL XL pages do.
    if (auto* pxli = static_cast<pxl_interp_instance_t*>(pxs->client_data)) {
        pl_set_pre_page_action(pcl, pxli->pre_page_action, pxli->pre_page_closure);
        pl_set_post_page_action(pcl, pxli->post_page_action, pxli->post_page_closure);
    }
    std::strcpy(pcl->pcl_personality, "PCL5C");
    pcl->interpolate = false;
    pt->pcs = pcl_get_gstate(pcl);
    pt->pst = &static_cast<pcl_interp_instance_t*>(pcl)->pst;
    pcl_state_t* pcs = pt->pcs;
    // Attached to the PCL XL device, initial reset, a PCL graphics-state
    // level of its own.  Page ends print nothing yet: the reset must not
    // erase what PCL XL drew.
    pcs->end_page = pcl_end_page_noop;
    code = pl_set_device(pcl, kq_currentdevice(pxs->pgs));
    pcs->end_page = pcl_end_page_top;
    if (code < 0) {
        pl_deallocate_interp_instance(pcl);   // not attached: nothing to detach
        pt->pcl = nullptr;
        free_passthrough(pxs, pt);
        return code;
    }
    pcs->personality = pcl5c;
    pcs->interpolate = false;
    pcs->have_page = false;
    pl_init_job(pcl);
    pcl_process_init(pt->pst);
    pcs->uom_cp = 12;   // 600 units per inch
    kq_setgray(pcs->pgs, 0);
    pxs->passthrough = pt;
    return 0;
}

// Once per PCL XL page: the mode and the page geometry.
int pxPassthrough_setpagestate(px_state_t* pxs) {
    px_passthrough_t* pt = pxs->passthrough;
    pcl_state_t* pcs = pt->pcs;
    const int orientation = pxs->orientation == 4 ? 0 : pxs->orientation;
    if (pxs->have_page) {
        if (debug_i()) {
            errprintf_nomem("passthrough: snippet mode\n");
            if (pcs->xfm_state.lp_orient != orientation)
                errprintf_nomem("passthrough: snippet mode changing orientation from %d to %d\n",
                                pcs->xfm_state.lp_orient, orientation);
        }
        pcs->end_page = pcl_end_page_noop;
    } else {
        if (debug_i()) errprintf_nomem("passthrough: full page mode\n");
        pcs->end_page = pcl_end_page_top;
        pcs->have_page = false;
    }
    // A media size PCL5 does not know keeps its present logical page.
    pcl_new_logical_page_for_passthrough(pcs, orientation, pxs->media_dims);
    return 0;
}

// At the start of each run: the PCL5 transformation, the cursor from the
// PCL XL current point, the PCL XL character attributes kept.
int pxPassthrough_pcl_state_nonpage_exceptions(px_state_t* pxs) {
    px_passthrough_t* pt = pxs->passthrough;
    pcl_state_t* pcs = pt->pcs;
    int code = pcl_set_graphics_state(pcs);
    if (code < 0) return code;
    kq_point xl_point;
    if (kq_currentpoint(pxs->pgs, &xl_point) >= 0) {
        kq_matrix xl_ctm, pcl_ctm;
        kq_currentmatrix(pxs->pgs, &xl_ctm);
        kq_currentmatrix(pcs->pgs, &pcl_ctm);
        kq_point device{}, pcl_point{};
        kq_point_transform(xl_point.x, xl_point.y, &xl_ctm, &device);
        code = kq_point_transform_inverse(device.x, device.y, &pcl_ctm, &pcl_point);
        if (code < 0) return code;
        if (debug_i())
            errprintf_nomem("passthrough: changing cap from (%d,%d) (%d,%d) (%d, %d) (%d, %d) \n", pcs->cap_x,
                            pcs->cap_y, static_cast<int>(xl_point.x), static_cast<int>(xl_point.y),
                            static_cast<int>(device.x), static_cast<int>(device.y), static_cast<int>(pcl_point.x),
                            static_cast<int>(pcl_point.y));
        // Points beyond the int range stay at its ends.
        auto clamp = [](double v) {
            return v > 2147483647.0 ? 2147483647 : v < -2147483648.0 ? -2147483647 - 1 : static_cast<std::int32_t>(v);
        };
        pcs->cap_x = clamp(pcl_point.x);
        pcs->cap_y = clamp(pcl_point.y);
    } else {
        if (debug_i()) errprintf_nomem("passthrough: changing cap NO currentpoint (%d, %d) \n", pcs->cap_x, pcs->cap_y);
        pcs->cap_x = 0;
        pcs->cap_y = 2400;
    }
    if (pcs->underline_enabled) {
        pcs->underline_start_x = pcs->cap_x;
        pcs->underline_start_y = pcs->cap_y;
    }
    const px_gstate_t* pxgs = pxs->pxgs;
    if (pxgs->char_shear[0] != 0 || pxgs->char_shear[1] != 0) {
        pt->char_shear[0] = pxgs->char_shear[0];
        pt->char_shear[1] = pxgs->char_shear[1];
    }
    if (pxgs->char_scale[0] != 1 || pxgs->char_scale[1] != 1) {
        pt->char_scale[0] = pxgs->char_scale[0];
        pt->char_scale[1] = pxgs->char_scale[1];
    }
    if (pxgs->char_bold_value > 0.001f) pt->char_bold_value = pxgs->char_bold_value;
    return 0;
}

// PCL XL text sets a font's FontMatrix from its unscaled matrix for every
// run; PCL5 takes the FontMatrix as the unscaled one.  Fonts PCLSelectFont
// handed to PCL XL get their unscaled matrix back before PCL5 uses them.
void restore_pcl_font_matrices(pcl_state_t* pcs) {
    for (pl_dict_t* dict : {&pcs->soft_fonts, &pcs->built_in_fonts}) {
        pl_dict_enum_t e;
        pl_dict_enum_begin(dict, &e);
        const std::uint8_t* key;
        std::uint32_t key_size;
        void* value;
        while (pl_dict_enum_next(&e, &key, &key_size, &value)) {
            auto* plfont = static_cast<pl_font_t*>(value);
            if (plfont && plfont->pfont) plfont->pfont->FontMatrix = plfont->pfont->orig_FontMatrix;
        }
    }
}

// The start of a run, shared by Passthrough and PCLSelectFont.
int start_run(px_state_t* pxs) {
    if (!pxs->passthrough) {
        const int code = pxPassthrough_init(pxs);
        if (code < 0) return code;
    }
    px_passthrough_t* pt = pxs->passthrough;
    restore_pcl_font_matrices(pt->pcs);
    if (pt->pass_first) {
        int code = pxPassthrough_setpagestate(pxs);
        if (code >= 0) code = pxPassthrough_pcl_state_nonpage_exceptions(pxs);
        if (code < 0) return code;
        pt->pass_first = false;
    } else if (!pxs->passthrough_contiguous) {
        return pxPassthrough_pcl_state_nonpage_exceptions(pxs);
    }
    return 0;
}

// Runs PCL5 bytes.  With `complete`, the bytes end the data at hand (a
// block, a PCLSelectFont string): what the parser leaves undecided at
// their end is kept for the next run, so that a command may be split
// between runs.  The bytes consumed (all of them when complete), or an
// error.
int run_pcl(px_passthrough_t* pt, const std::uint8_t* data, std::uint32_t size, bool complete,
            std::uint32_t* consumed) {
    pcl_state_t* pcs = pt->pcs;
    pcs->useciecolor = false;
    std::uint32_t used = 0;
    // Bytes kept from the last run first, completed by the new ones.
    while (pt->pending_size && used < size) {
        std::uint8_t joined[sizeof pt->pending + 8];
        const std::uint32_t n = pt->pending_size;
        const std::uint32_t extra = std::min<std::uint32_t>(size - used, 8);
        std::memcpy(joined, pt->pending, n);
        std::memcpy(joined + n, data + used, extra);
        pl_read_window_t w;
        pl_read_window_set(&w, joined, n + extra);
        const int code = pcl_process(pt->pst, pcs, &w);
        const auto taken = static_cast<std::uint32_t>(w.ptr + 1 - joined);
        if (code < 0) {
            pt->pending_size = 0;
            *consumed = used;
            return code;
        }
        if (taken >= n) {
            pt->pending_size = 0;
            used += taken - n;
            break;
        }
        // Still undecided: what is left of the joined bytes waits again.
        const std::uint32_t left = n + extra - taken;
        if (left > sizeof pt->pending) {
            pt->pending_size = 0;   // no command is that long undecided
            break;
        }
        std::memmove(pt->pending, joined + taken, left);
        pt->pending_size = left;
        used += extra;
    }
    if (used < size) {
        pl_read_window_t w;
        pl_read_window_set(&w, data + used, size - used);
        const int code = pcl_process(pt->pst, pcs, &w);
        const auto taken = static_cast<std::uint32_t>(w.ptr + 1 - (data + used));
        used += taken;
        if (code < 0) {
            *consumed = used;
            return code;
        }
    }
    if (complete && used < size) {
        const std::uint32_t left = size - used;
        if (left <= sizeof pt->pending - pt->pending_size) {
            std::memcpy(pt->pending + pt->pending_size, data + used, left);
            pt->pending_size += left;
        }
        used = size;
    }
    *consumed = used;
    return 0;
}

bool font_of_dict(pl_dict_t* dict, const pl_font_t* font) {
    pl_dict_enum_t e;
    pl_dict_enum_begin(dict, &e);
    const std::uint8_t* key;
    std::uint32_t key_size;
    void* value;
    while (pl_dict_enum_next(&e, &key, &key_size, &value))
        if (value == font) return true;
    return false;
}

// Whether `font` is a font the PCL5 state still holds: one of its
// dictionaries' or one it has selected.
bool pcl_font_is_held(pcl_state_t* pcs, const pl_font_t* font) {
    if (font == pcs->font) return true;
    for (const pcl_font_selection_t& sel : pcs->font_selection)
        if (sel.font == font) return true;
    for (pl_dict_t* dict : {&pcs->soft_fonts, &pcs->built_in_fonts, &pcs->cartridge_fonts, &pcs->simm_fonts})
        if (dict->memory && font_of_dict(dict, font)) return true;
    return false;
}

// After a run in which PCL5 removed fonts: a level of the PCL XL graphics
// state whose font PCLSelectFont took from PCL5 and PCL5 has since freed
// (deleted, or a temporary font gone with a reset) is left with no font,
// as RemoveFont leaves the levels holding a removed PCL XL font.
void forget_fonts_pcl_freed(px_state_t* pxs) {
    px_passthrough_t* pt = pxs->passthrough;
    pcl_state_t* pcs = pt->pcs;
    if (pcs->font_removals == pt->font_removals) return;
    pt->font_removals = pcs->font_removals;
    for (kq_state* level = pxs->pgs; level; level = level->saved) {
        auto* g = static_cast<px_gstate_t*>(kq_state_client_data(level));
        if (!g || !g->base_font) continue;
        if (font_of_dict(&pxs->font_dict, g->base_font) || font_of_dict(&pxs->builtin_font_dict, g->base_font))
            continue;
        // A font held is read only once known to be live; a new font made
        // where a freed one was must also be the level's library font.
        if (pcl_font_is_held(pcs, g->base_font) &&
            (level->font == g->base_font->pfont || level->root_font == g->base_font->pfont))
            continue;
        kq_setfont(level, nullptr);
        g->base_font = nullptr;
    }
}

}  // namespace

int pcl_end_page_noop(pcl_state_t*, int, int) { return pxNeedDataInBlock; }

void pxpcl_passthroughcontiguous(px_state_t* pxs, bool contiguous) { pxs->passthrough_contiguous = contiguous; }

void pxpcl_endpassthroughcontiguous(px_state_t* pxs) {
    px_passthrough_t* pt = pxs->passthrough;
    if (!pt) return;
    pcl_state_t* pcs = pt->pcs;
    if (pcs->end_page == pcl_end_page_top && pcs->have_page && pcs->xfm_state.lp_orient != pxs->orientation) {
        pxs->orientation = pcs->xfm_state.lp_orient;
        pxBeginPageFromPassthrough(pxs);
    }
    px_gstate_t* pxgs = pxs->pxgs;
    pxgs->char_shear[0] = pt->char_shear[0];
    pxgs->char_shear[1] = pt->char_shear[1];
    pxgs->char_scale[0] = pt->char_scale[0];
    pxgs->char_scale[1] = pt->char_scale[1];
    pxgs->char_bold_value = pt->char_bold_value;
    pxgs->char_matrix_set = false;
}

void pxpcl_pagestatereset(px_state_t* pxs) {
    px_passthrough_t* pt = pxs->passthrough;
    if (!pt) return;
    pt->pass_first = true;
    pcl_state_t* pcs = pt->pcs;
    pcs->margins.left = 0;
    pcs->margins.top = 0;
    pcs->xfm_state.left_offset_cp = 0;
    pcs->xfm_state.top_offset_cp = 0;
}

void pxpcl_release(px_state_t* pxs) {
    px_passthrough_t* pt = pxs->passthrough;
    pxs->passthrough_contiguous = false;
    if (!pt) return;
    if (debug_i()) errprintf_nomem("passthrough: releasing global pcl state\n");
    // No level of the PCL XL graphics state keeps a font of the PCL5 state.
    for (kq_state* level = pxs->pgs; level; level = level->saved) {
        auto* g = static_cast<px_gstate_t*>(kq_state_client_data(level));
        if (!g || !g->base_font) continue;
        if (font_of_dict(&pxs->font_dict, g->base_font) || font_of_dict(&pxs->builtin_font_dict, g->base_font))
            continue;
        if (level->font == g->base_font->pfont || level->root_font == g->base_font->pfont) kq_setfont(level, nullptr);
        g->base_font = nullptr;
    }
    pxs->passthrough = nullptr;
    free_passthrough(pxs, pt);
}

int pxPassthrough(px_args_t* par, px_state_t* pxs) {
    if (!pxs->data_source_open) {
        if (debug_i()) errprintf_nomem("passthrough: data source not open upon entry\n");
        pxs->data_source_open = true;
        pxs->data_source_big_endian = true;
    }
    if (par->source.available) {
        px_passthrough_t* pt = pxs->passthrough;
        if (!pt) return errorMissingData;
        const std::uint32_t block_left = px_parser_data_left(par->parser);
        const bool complete = par->source.available >= block_left;
        std::uint32_t used = 0;
        const int code = run_pcl(pt, par->source.data, par->source.available, complete, &used);
        forget_fonts_pcl_freed(pxs);
        par->source.data += used;
        par->source.available -= used;
        par->source.position += used;
        if (code < 0) {
            errprintf_nomem("passthrough: error return %d\n", code);
            return code;
        }
        return used >= block_left ? 0 : pxNeedData;
    }
    if (par->phase != 0) {
        if (debug_i()) errprintf_nomem("passthrough starting getting more data\n");
        return pxNeedData;
    }
    const int code = start_run(pxs);
    if (code < 0) return code;
    par->phase = 1;
    return pxNeedData;
}

int pxpcl_selectfont(px_args_t* par, px_state_t* pxs) {
    int code = start_run(pxs);
    if (code < 0) return code;
    px_passthrough_t* pt = pxs->passthrough;
    pcl_state_t* pcs = pt->pcs;
    const px_value_t* select = par->pv[3];
    const std::uint32_t n = select->value.array.size;
    auto* bytes = static_cast<std::uint8_t*>(kq_alloc_bytes(pxs->memory, n ? n : 1, "pxpcl_selectfont"));
    if (!bytes) return errorInsufficientMemory;
    for (std::uint32_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(integer_elt(select, i));
    std::uint32_t used = 0;
    code = run_pcl(pt, bytes, n, true, &used);
    forget_fonts_pcl_freed(pxs);
    kq_free_object(pxs->memory, bytes, "pxpcl_selectfont");
    if (code < 0) return code;
    code = pcl_recompute_font(pcs, false);
    if (code < 0 || !pcs->font) return errorFontUndefinedNoSubstituteFound;
    pl_font_t* plfont = pcs->font;
    code = kq_setfont(pxs->pgs, plfont->pfont);
    if (code < 0) return code;
    px_gstate_t* pxgs = pxs->pxgs;
    double scale[2] = {0, 0};
    pcl_font_scale(pcs, scale);
    const int measure = pxs->measure >= 0 && pxs->measure <= 2 ? pxs->measure : 0;
    pxgs->char_size = static_cast<float>(scale[0] / centipoints_per_measure[measure] * pxs->units_per_measure[0]);
    pxgs->symbol_set = static_cast<int>(pcs->font_selection[pcs->font_selected].params.symbol_set);
    pxgs->base_font = plfont;
    if (pcl_downloaded_and_bound(plfont))
        pxgs->symbol_map = nullptr;
    else
        set_symbol_map(pxs, plfont->font_type == 3);
    pxgs->char_matrix_set = false;
    return 0;
}

}  // namespace corvane
