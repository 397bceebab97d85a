// Clipping operators on a graphics state.
#include "base/clip/clip_ops.h"

#include <cmath>
#include <utility>

#include "base/clip/clip_path.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/device/device_mgmt.h"
#include "base/device/mem_device.h"
#include "base/path/path.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"

namespace corvane {

const kq_struct_type_t st_clip_stack = kq_make_struct_type<kx_clip_stack_t>("kx_clip_stack_t");

namespace {

// A device-space coordinate in points-turned-pixels to a whole pixel in
// fixed: truncated to fixed, then rounded to the nearest pixel.  Values
// beyond the fixed range are held at its ends (the top one a whole pixel
// below, so that rounding cannot wrap).
fixed grid_round(double v) {
    const double t = v * fixed_scale;
    constexpr double hi = static_cast<double>(max_fixed - fixed_half);
    constexpr double lo = static_cast<double>(min_fixed);
    if (!(t >= lo)) return t != t ? 0 : min_fixed;
    if (t > hi) return fixed_pixround(static_cast<fixed>(hi));
    return fixed_pixround(static_cast<fixed>(t));
}

}  // namespace

path* kx_current_path(const kq_state* pgs) { return pgs->path; }

int kx_default_clip_box(const kq_state* pgs, kq_fixed_rect* pbox) {
    kx_device* dev = pgs->device;
    if (!dev) return kq_error_Fatal;   // every state has a device once built
    kq_matrix imat;
    kq_rect bbox;
    int code;
    if (dev->ImagingBBox_set) {
        if ((code = kq_defaultmatrix(pgs, &imat)) < 0) return code;
        bbox.p = {dev->ImagingBBox[0], dev->ImagingBBox[1]};
        bbox.q = {dev->ImagingBBox[2], dev->ImagingBBox[3]};
    } else {
        if ((code = kq_deviceinitialmatrix(dev, &imat)) < 0) return code;
        if (dev->MarginsHWResolution[0] != 0.0f)
            imat.tx += dev->Margins[0] * dev->HWResolution[0] / dev->MarginsHWResolution[0];
        if (dev->MarginsHWResolution[1] != 0.0f)
            imat.ty += dev->Margins[1] * dev->HWResolution[1] / dev->MarginsHWResolution[1];
        // The page in user space is MediaSize, unless the initial matrix
        // exchanges the axes while MediaSize describes the raster as it
        // lies (a device that prints portrait pages turned): then the page
        // runs along user x as far as the raster does along device y.
        float mw = dev->MediaSize[0], mh = dev->MediaSize[1];
        if (imat.xx == 0 && imat.yy == 0 && mw != mh) {
            const auto misfit = [&](float w, float h) {
                return std::fabs(std::fabs(imat.yx) * h - static_cast<float>(dev->width)) +
                       std::fabs(std::fabs(imat.xy) * w - static_cast<float>(dev->height));
            };
            if (misfit(mh, mw) < misfit(mw, mh)) std::swap(mw, mh);
        }
        bbox.p = {dev->HWMargins[0], dev->HWMargins[1]};
        bbox.q = {mw - dev->HWMargins[2], mh - dev->HWMargins[3]};
    }
    if ((code = kq_bbox_transform(&bbox, &imat, &bbox)) < 0) return code;
    pbox->p = {grid_round(bbox.p.x), grid_round(bbox.p.y)};
    pbox->q = {grid_round(bbox.q.x), grid_round(bbox.q.y)};
    return 0;
}

int kx_clip_to_rectangle(kq_state* pgs, kq_fixed_rect* pbox) {
    int code = kx_cpath_from_rectangle(pgs->clip_path, pbox);
    if (code < 0) return code;
    pgs->clip_path->rule = kx_rule_winding_number;
    return 0;
}

int kq_initclip(kq_state* pgs) {
    kq_fixed_rect box;
    int code = kx_default_clip_box(pgs, &box);
    if (code < 0) return code;
    return kx_clip_to_rectangle(pgs, &box);
}

namespace {

int common_clip(kq_state* pgs, int rule) {
    int code = kx_cpath_clip(pgs, pgs->clip_path, pgs->path, rule);
    if (code < 0) return code;
    pgs->clip_path->rule = rule;
    return 0;
}

}  // namespace

int kq_clip(kq_state* pgs) { return common_clip(pgs, kx_rule_winding_number); }
int kq_eoclip(kq_state* pgs) { return common_clip(pgs, kx_rule_even_odd); }

int kx_clip_to_path(kq_state* pgs) {
    kq_fixed_rect bbox;
    int code = kx_path_bbox(pgs->path, &bbox);
    if (code < 0 || (code = kx_clip_to_rectangle(pgs, &bbox)) < 0) return code;
    return kq_clip(pgs);
}

int kq_clippath(kq_state* pgs) {
    path cpath;
    kx_path_init_local(&cpath, pgs->path->memory);
    int code = kx_cpath_to_path(pgs->clip_path, &cpath);
    if (code >= 0) code = kx_path_assign_free(pgs->path, &cpath);
    if (code < 0) {
        kx_path_free(&cpath, "kq_clippath");
        return code;
    }
    pgs->current_point.x = fixed2double(pgs->path->position.x);
    pgs->current_point.y = fixed2double(pgs->path->position.y);
    pgs->current_point_valid = 1;
    return 0;
}

// ---- The effective clip ----------------------------------------------------------

namespace {

void free_owned_effective_clip(kq_state* pgs) {
    if (pgs->effective_clip_path && !pgs->effective_clip_shared)
        kx_cpath_free(pgs->effective_clip_path, "kx_effective_clip_path");
}

// The clip path intersected with the view clip, built into the owned
// effective clip (a new one when the present one is shared).
int intersect_with_view_clip(kq_state* pgs) {
    kq_memory_t* const memory = pgs->memory;
    const bool fresh = pgs->effective_clip_shared != 0;
    clip_path* target = fresh ? kx_cpath_alloc(memory, "kx_effective_clip_path") : pgs->effective_clip_path;
    if (!target) return kq_error_vmerror;
    clip_path ipath;
    path vpath;
    kx_cpath_init_local(&ipath, memory);
    kx_path_init_local(&vpath, memory);
    int code = kx_cpath_assign_preserve(&ipath, pgs->clip_path);
    if (code >= 0) code = kx_cpath_to_path(pgs->view_clip, &vpath);
    if (code >= 0) code = kx_cpath_clip(pgs, &ipath, &vpath, kx_rule_winding_number);
    if (code >= 0) code = kx_cpath_assign_free(target, &ipath);
    kx_path_free(&vpath, "kx_effective_clip_path");
    if (code < 0) {
        kx_cpath_free(&ipath, "kx_effective_clip_path");
        if (fresh) kx_cpath_free(target, "kx_effective_clip_path");
        return code;
    }
    pgs->effective_clip_path = target;
    pgs->effective_clip_shared = 0;
    return 0;
}

}  // namespace

int kx_effective_clip_path(kq_state* pgs, clip_path** ppcpath) {
    clip_path* const view = pgs->view_clip;
    const bool view_active = view && view->rule != 0;
    const std::uint64_t view_id = view_active ? view->id : 0;
    if (kq_device_is_memory(pgs->device)) {
        *ppcpath = pgs->clip_path;
        return 0;
    }
    // The cache holds while the clip path and the view clip keep their
    // identifiers, and the effective clip is the kind of record the view
    // clip calls for: the clip path itself without a view clip, another
    // record with one.  (A new level shares its own clip path as its
    // effective clip even when the level it came from used the view clip.)
    const bool right_kind = view_active ? pgs->effective_clip_path != pgs->clip_path
                                        : pgs->effective_clip_path == pgs->clip_path;
    if (pgs->effective_clip_id == pgs->clip_path->id && pgs->effective_view_clip_id == view_id &&
        right_kind) {
        *ppcpath = pgs->effective_clip_path;
        return 0;
    }
    if (!view_active) {
        free_owned_effective_clip(pgs);
        pgs->effective_clip_path = pgs->clip_path;
        pgs->effective_clip_shared = 1;
    } else {
        kq_fixed_rect inner, vouter;
        kx_cpath_inner_box(pgs->clip_path, &inner);
        kx_cpath_outer_box(view, &vouter);
        if (vouter.q.y <= inner.q.y && vouter.q.x <= inner.q.x && vouter.p.y >= inner.p.y &&
            vouter.p.x >= inner.p.x) {
            // The view clip lies within the clip's one rectangle.
            free_owned_effective_clip(pgs);
            pgs->effective_clip_path = view;
            pgs->effective_clip_shared = 1;
        } else {
            int code = intersect_with_view_clip(pgs);
            if (code < 0) return code;
        }
    }
    // The identifier of the clip path it was made from: an intersection has
    // an identifier of its own, which would never match again.
    pgs->effective_clip_id = pgs->clip_path->id;
    pgs->effective_view_clip_id = view_id;
    *ppcpath = pgs->effective_clip_path;
    return 0;
}

// ---- Clip stack ----------------------------------------------------------------

void rc_free_clip_stack(kq_memory_t* memory, void* vstack, const char* cname) {
    auto* cs = static_cast<kx_clip_stack_t*>(vstack);
    if (cs->rc.ref_count > 1) return;
    clip_path* pcpath = cs->clip_path;
    if (memory) kq_free_object(memory, cs, cname);
    kx_cpath_free(pcpath, "rc_free_clip_stack");
}

void clip_stack_rc_adjust(kx_clip_stack_t* cs, int delta, const char* cname) {
    while (cs) {
        kx_clip_stack_t* next = cs->next;   // cs may be freed below
        rc_adjust(cs, delta, cname);
        cs = next;
    }
}

int kq_clipsave(kq_state* pgs) {
    kq_memory_t* memory = pgs->memory;
    clip_path* copy = kx_cpath_alloc_shared(pgs->clip_path, memory, "kq_clipsave(clip_path)");
    auto* cs = static_cast<kx_clip_stack_t*>(kq_alloc_struct(memory, &st_clip_stack, "kq_clipsave(stack)"));
    if (!copy || !cs) {
        if (cs) kq_free_object(memory, cs, "kq_clipsave(stack)");
        if (copy) kx_cpath_free(copy, "kq_clipsave(clip_path)");
        return kq_error_vmerror;
    }
    rc_init_free(cs, memory, 1, rc_free_clip_stack);
    cs->clip_path = copy;
    cs->next = pgs->clip_stack;
    pgs->clip_stack = cs;
    return 0;
}

int kq_cliprestore(kq_state* pgs) {
    kx_clip_stack_t* cs = pgs->clip_stack;
    if (!cs) {
        // Nothing saved on this level: the clip comes from the level below.
        // The bottom level has none to take it from.
        if (!pgs->saved) return kq_error_rangecheck;
        return kx_cpath_assign_preserve(pgs->clip_path, pgs->saved->clip_path);
    }
    kx_clip_stack_t* next = cs->next;
    clip_path* saved_clip = cs->clip_path;
    int code;
    if (cs->rc.ref_count == 1) {
        // This level holds the only reference: the saved clip moves over.
        code = kx_cpath_assign_preserve(pgs->clip_path, saved_clip);
        if (code < 0) return code;
        kq_free_object(cs->rc.memory, cs, "cliprestore");
        kx_cpath_free(saved_clip, "cliprestore");
    } else {
        code = kx_cpath_assign_preserve(pgs->clip_path, saved_clip);
        if (code < 0) return code;
        rc_decrement(cs, "cliprestore");
    }
    pgs->clip_stack = next;
    return 0;
}

}  // namespace corvane
