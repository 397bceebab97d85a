// The PCL XL graphics state record that rides along with every level of the
// library graphics state as its client data (its allocation, copies on
// save and restore, and reset), the graphics reset of every page, and the
// operators that push, pop and set the graphics state.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/clip/clip_ops.h"
#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/geom/matrix.h"
#include "base/memory/memory.h"
#include "base/path/path_construct.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/state/imager_state.h"
#include "base/state/state_rop.h"
#include "pclxl/pxl_operators.h"
#include "pclxl/pxl_state.h"

namespace corvane {

namespace {

const kq_struct_type_t st_px_gstate = kq_make_struct_type<px_gstate_t>("px_gstate_t");

// PushGS refuses to nest deeper than this.
constexpr int px_max_gs_levels = 1000;

px_gstate_t* new_record(kq_memory_t* memory) {
    auto* pxgs = kq_alloc_struct_object<px_gstate_t>(memory, &st_px_gstate, "px_gstate_alloc");
    if (!pxgs) return nullptr;
    *pxgs = px_gstate_t{};
    pxgs->memory = memory;
    pxgs->brush.type = pxpNull;
    pxgs->pen.type = pxpNull;
    pl_dict_init(&pxgs->temp_pattern_dict, memory, nullptr);
    return pxgs;
}

void* px_gstate_client_alloc(kq_memory_t* memory) { return new_record(memory); }

void px_gstate_client_free(void* record, kq_memory_t* memory) {
    auto* pxgs = static_cast<px_gstate_t*>(record);
    pl_dict_release(&pxgs->temp_pattern_dict);
    if (pxgs->thresholds) kq_free_object(memory, pxgs->thresholds, "px_gstate_free(halftone.thresholds)");
    if (pxgs->dither_matrix) kq_free_object(memory, pxgs->dither_matrix, "px_gstate_free(dither_matrix)");
    kq_free_object(memory, pxgs, "px_gstate_free");
}

// A private copy of the thresholds `pxgs` points at (shared until now).
int copy_thresholds(px_gstate_t* pxgs) {
    if (!pxgs->thresholds) return 0;
    auto* copy = static_cast<std::uint8_t*>(
        kq_alloc_bytes(pxgs->memory, pxgs->thresholds_size, "px_gstate_client_copy(thresholds)"));
    if (!copy) {
        pxgs->thresholds = nullptr;
        pxgs->thresholds_size = 0;
        return errorInsufficientMemory;
    }
    std::memcpy(copy, pxgs->thresholds, pxgs->thresholds_size);
    pxgs->thresholds = copy;
    return 0;
}

int px_gstate_client_copy_for(void* vto, const void* vfrom, kq_state_copy_reason reason) {
    auto* to = static_cast<px_gstate_t*>(vto);
    // A save moves the current level's own items to the saved copy.
    auto* from = const_cast<px_gstate_t*>(static_cast<const px_gstate_t*>(vfrom));
    const px_gstate_t old = *to;
    *to = *from;
    to->memory = old.memory;
    switch (reason) {
    case copy_for_gsave:
        // `to` is the saved copy: it keeps what the current level had; the
        // current level goes on with an empty dictionary above it.
        from->temp_pattern_dict = old.temp_pattern_dict;
        pl_dict_set_parent(&from->temp_pattern_dict, &to->temp_pattern_dict);
        from->dither_matrix = nullptr;
        from->dither_matrix_size = 0;
        return copy_thresholds(from);
    case copy_for_gstate:
        to->temp_pattern_dict = old.temp_pattern_dict;
        to->dither_matrix = old.dither_matrix;
        to->dither_matrix_size = old.dither_matrix_size;
        if (old.thresholds) kq_free_object(old.memory, old.thresholds, "px_gstate_free(halftone.thresholds)");
        return copy_thresholds(to);
    default:
        // The two records exchange their own items: the one thrown away
        // frees the old ones.
        from->temp_pattern_dict = old.temp_pattern_dict;
        from->dither_matrix = old.dither_matrix;
        from->dither_matrix_size = old.dither_matrix_size;
        from->thresholds = old.thresholds;
        from->thresholds_size = old.thresholds_size;
        return 0;
    }
}

const kq_state_client_procs px_gstate_procs = {
    px_gstate_client_alloc,       // alloc
    nullptr,                      // copy
    px_gstate_client_free,        // free
    px_gstate_client_copy_for,    // copy_for
};

}  // namespace

// ---- Set-up -------------------------------------------------------------------------

px_gstate_t* px_gstate_alloc(kq_memory_t* memory) {
    px_gstate_t* pxgs = new_record(memory);
    if (!pxgs) return nullptr;
    pxgs->stack_depth = 0;
    px_gstate_init(pxgs, nullptr);
    return pxgs;
}

void px_gstate_release(px_gstate_t* pxgs) { px_gstate_client_free(pxgs, pxgs->memory); }

void px_gstate_init(px_gstate_t* pxgs, kq_state* pgs) {
    pxgs->halftone_method = 0;
    pxgs->halftone_set = false;
    pxgs->dither_origin[0] = pxgs->dither_origin[1] = 0;
    px_gstate_reset(pxgs);
    if (pgs) kq_state_set_client(pgs, pxgs, &px_gstate_procs, 0);
}

void px_gstate_reset(px_gstate_t* pxgs) {
    pxgs->brush = {pxpGray, {0, 0, 0}};
    pxgs->pen = {pxpGray, {0, 0, 0}};
    pxgs->char_angle = 0;
    pxgs->char_bold_value = 0;
    pxgs->char_scale[0] = pxgs->char_scale[1] = 1;
    pxgs->char_shear[0] = pxgs->char_shear[1] = 0;
    pxgs->char_transforms[0] = pxct_rotate;
    pxgs->char_transforms[1] = pxct_shear;
    pxgs->char_transforms[2] = pxct_scale;
    pxgs->char_sub_mode = 0;
    pxgs->writing_mode = 0;
    pxgs->clip_mode = 0;
    pxgs->color_space = 2;
    pxgs->palette_data = nullptr;
    pxgs->palette_size = 0;
    pxgs->palette_shared = false;
    pxgs->base_font = nullptr;
    pxgs->fill_mode = 0;
    pxgs->char_matrix_set = false;
    pxgs->symbol_map = nullptr;
}

int px_initgraphics(px_state_t* pxs) {
    kq_state* pgs = pxs->pgs;
    px_gstate_reset(pxs->pxgs);
    int code = kq_initgraphics(pgs);
    if (code < 0) return code;
    kq_setfilladjust(pgs, 0.5, 0.5);
    // At 150 dpi and above strokes are not adjusted to whole pixels.
    kq_matrix ctm;
    kq_currentmatrix(pgs, &ctm);
    kq_point d;
    kq_distance_transform(72.0, 0.0, &ctm, &d);
    if (std::fabs(d.x) + std::fabs(d.y) >= 150) kq_setstrokeadjust(pgs, 0);
    kq_setdotlength(pgs, 0.24, 1);
    kq_setlimitclamp(pgs, 1);
    return 0;
}

int px_initclip(px_state_t* pxs) { return kq_initclip(pxs->pgs); }

// ---- Push and pop ------------------------------------------------------------------------

int pxPushGS(px_args_t*, px_state_t* pxs) {
    if (pxs->pxgs->stack_depth >= px_max_gs_levels) return errorMaxGSLevelsExceeded;
    const int code = kq_gsave(pxs->pgs);
    if (code < 0) return code;
    pxs->pxgs = static_cast<px_gstate_t*>(kq_state_client_data(pxs->pgs));
    if (pxs->pxgs->palette_data) pxs->pxgs->palette_shared = true;
    pxs->pxgs->stack_depth++;
    return 0;
}

int pxPopGS(px_args_t*, px_state_t* pxs) {
    px_gstate_t* pxgs = pxs->pxgs;
    if (pxgs->stack_depth <= 0) return 0;
    if (pxgs->palette_data && !pxgs->palette_shared) {
        kq_free_object(pxs->memory, pxgs->palette_data, "pxPopGS(palette)");
        pxgs->palette_data = nullptr;
    }
    const int code = kq_grestore(pxs->pgs);
    pxs->pxgs = static_cast<px_gstate_t*>(kq_state_client_data(pxs->pgs));
    return code;
}

}  // namespace corvane
