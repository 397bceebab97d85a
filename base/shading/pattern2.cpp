// Shading patterns and their device colour; the general shading fill entry
// and the fill of the clip region with a shading.
#include "base/shading/pattern2.h"

#include <algorithm>

#include "base/clip/clip_path.h"
#include "base/color/cie.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/fill/paint_dispatch.h"
#include "base/path/path.h"
#include "base/shading/shade_trap.h"
#include "base/state/gstate.h"
#include "base/state/imager_state.h"
#include "base/state/state_color.h"

namespace corvane {

// Connects shadings to the pattern and device colour machinery, so that filling with a shading
// works like filling with any colour. An instance keeps a copy of the template, the saved graphics
// state and the shfill flag; a device colour only points at that instance, and the queries and
// clipping helpers read the shading and its matrix through it. Rectangles filled with such a
// colour reach kq_shading_do_fill_rectangle, which paints the Background if wanted and then calls
// the shading's own fill procedure. kq_shfill builds a temporary instance, marks it, turns it into
// a device colour and fills the clip region's path with it. The instance must therefore outlive
// every use of the device colour.
const kq_struct_type_t st_pattern2_template = kq_make_struct_type<kq_pattern2_template_t>("kq_pattern2_template_t");
const kq_struct_type_t st_pattern2_instance = kq_make_struct_type<kq_pattern2_instance_t>("kq_pattern2_instance_t");
const kq_struct_type_t st_dc_pattern2 = kq_make_struct_type<kx_device_color>("dc_pattern2");

// The address of this table also identifies the type: kq_pattern2_set_shfill compares an
// instance's type pointer with it before casting.
const kq_pattern_type kq_pattern2_type = {
    .PatternType = 2,
    .uses_base_space = kq_pattern2_uses_base_space,
    .make_pattern = kq_pattern2_make_pattern,
    .get_pattern = kq_pattern2_get_pattern,
    .remap_color = kq_pattern2_remap_color,
    .set_color = kq_pattern2_set_color,
};

namespace {

// The pattern_manage queries answered here.
constexpr int pattern2_query_shading_area = 4;   // the device takes the whole shading area
constexpr int pattern2_query_is_cpath_accum = 5;
constexpr int pattern2_select_texture = 1;        // colour selection of textures (screen phase 1)

// A device without a pattern_manage procedure answers 0 to every query, so it gets ordinary
// painting and BBox clipping.
int pattern2_manage(kx_device* dev, int query) {
    return dev->procs.pattern_manage ? dev->procs.pattern_manage(dev, kx_no_bitmap_id, nullptr, query) : 0;
}

// The cast is unchecked: the colour must be of type kx_dc_pattern2 with a pattern set. Callers
// that may receive other colours test kx_dc_is_pattern2_color first.
const kq_pattern2_instance_t* pattern2_instance(const kx_device_color* pdevc) {
    return static_cast<const kq_pattern2_instance_t*>(pdevc->client_color.pattern);
}

const kq_shading_t* pattern2_shading(const kx_device_color* pdevc) {
    return pattern2_instance(pdevc)->pattern_template.Shading;
}

// The state held by the instance, not the one current at painting time. BBox transformations use
// its ctm, so a later matrix change does not move the shading.
const kq_imager_state* pattern2_saved(const kx_device_color* pdevc) {
    return pattern2_instance(pdevc)->saved;
}

// With no pattern the id is saved as 0 and the flag as 0. A marked instance gives phase (1, 0), an
// ordinary one (0, 0), so the two differ once saved.
void kx_dc_pattern2_save_dc(const kx_device_color* pdevc, kx_device_color_saved* psdc) {
    psdc->type = pdevc->type;
    psdc->colors.pattern.id = pdevc->client_color.pattern ? pdevc->client_color.pattern->pattern_id : 0;
    // The shfill flag rides in the phase, which a shading colour has no use for.
    psdc->phase = kq_int_point{pdevc->client_color.pattern && pattern2_instance(pdevc)->shfill ? 1 : 0, 0};
}

const kx_device_halftone* kx_dc_pattern2_get_dev_halftone(const kx_device_color* pdevc) {
    return pattern2_saved(pdevc)->device_halftone;
}

// Nothing to prepare: the shading's colours are worked out when a rectangle is filled.
int kx_dc_pattern2_load(kx_device_color*, const kq_imager_state*, kx_device*, int) { return 0; }

// The logical operation and source arguments are ignored; the Background is painted with the
// log_op of the saved state instead.
int kx_dc_pattern2_fill_rectangle(const kx_device_color* pdevc, int x, int y, int w, int h, kx_device* dev,
                                  kq_logical_operation, const kx_rop_source*) {
    // A clip accumulator only needs the area, so it gets the plain rectangle with colour 0. The
    // shading is not evaluated, and one that could not be painted still yields its area.
    if (pattern2_manage(dev, pattern2_query_is_cpath_accum)) return dev->procs.fill_rectangle(dev, x, y, w, h, 0);
    // The far corner is exclusive: x = 3 and w = 5 give a box from 3 to 8 in fixed coordinates.
    const kq_fixed_rect rect{{int2fixed(x), int2fixed(y)}, {int2fixed(x + w), int2fixed(y + h)}};
    const kq_pattern2_instance_t* pinst = pattern2_instance(pdevc);
    return kq_shading_do_fill_rectangle(pinst->pattern_template.Shading, &rect, dev, pinst->saved, !pinst->shfill);
}

// Compares instance pointers, not shadings: two instances made from the same shading are unequal,
// while two device colours made from one client colour are equal.
bool kx_dc_pattern2_equal(const kx_device_color* a, const kx_device_color* b) {
    return a->type == b->type && a->type == &kx_dc_pattern2 && a->client_color.pattern == b->client_color.pattern;
}

int kx_dc_pattern2_get_nonzero_comps(const kx_device_color*, const kx_device*, kx_color_index*) { return 1; }

}  // namespace

// The address of this table is the type tag that kx_dc_is_pattern2_color and the equal procedure
// test.
const kx_device_color_type kx_dc_pattern2 = {
    .stype = &st_dc_pattern2,
    .save_dc = kx_dc_pattern2_save_dc,
    .get_dev_halftone = kx_dc_pattern2_get_dev_halftone,
    .get_phase = kx_dc_ht_get_phase,
    .load = kx_dc_pattern2_load,
    .fill_rectangle = kx_dc_pattern2_fill_rectangle,
    .fill_masked = kx_dc_default_fill_masked,
    .equal = kx_dc_pattern2_equal,
    .write = kx_dc_cannot_write,
    .read = kx_dc_cannot_read,
    .get_nonzero_comps = kx_dc_pattern2_get_nonzero_comps,
};

// ---- The pattern type ----------------------------------------------------------------

void kq_pattern2_init(kq_pattern2_template_t* ptemp) {
    kq_pattern_common_init(ptemp, &kq_pattern2_type);
    ptemp->Shading = nullptr;
}

// No base space is needed, since the shading carries its own ColorSpace in its parameters.
bool kq_pattern2_uses_base_space(const kq_pattern_template_t*) { return false; }

// The common part allocates the instance using the structure type passed to it; the fields
// specific to shadings are filled in only after it succeeds.
int kq_pattern2_make_pattern(kq_client_color* pcc, const kq_pattern_template_t* ptemp, const kq_matrix* pmat,
                             kq_state* pgs, kq_memory_t* mem) {
    const int code = kq_make_pattern_common(pcc, ptemp, pmat, pgs, mem, &st_pattern2_instance);
    if (code < 0) return code;
    auto* pinst = static_cast<kq_pattern2_instance_t*>(pcc->pattern);
    // The template is copied by value, so the caller's may be a local variable. Shading is still
    // only a pointer, and the shading must outlive the instance.
    pinst->pattern_template = *static_cast<const kq_pattern2_template_t*>(ptemp);
    pinst->shfill = false;
    return 0;
}

const kq_pattern_template_t* kq_pattern2_get_pattern(const kq_pattern_instance_t* pinst) {
    return &static_cast<const kq_pattern2_instance_t*>(pinst)->pattern_template;
}

int kq_pattern2_remap_color(const kq_client_color* pcc, const kq_color_space*, kx_device_color* pdc,
                            const kq_imager_state*, kx_device*, int) {
    pdc->type = &kx_dc_pattern2;
    // Takes no reference of its own: the caller must keep the one held by pcc for as long as the
    // device colour is in use.
    pdc->client_color = *pcc;
    pdc->client_color_valid = 1;
    return 0;
}

int kq_pattern2_set_color(const kq_client_color* pcc, kq_state* pgs) {
    const auto* ptemp = static_cast<const kq_pattern2_template_t*>(kq_get_pattern(pcc));
    const kq_color_space* pcs = ptemp->Shading->params.ColorSpace;
    const int saved_mode = pgs->overprint_mode;
    // set_overprint works from the state it is given, so the mode is changed there for the call
    // and put back afterwards, also when the call fails.
    pgs->overprint_mode = 0;
    const int code = pcs->type->set_overprint(pcs, pgs);
    pgs->overprint_mode = saved_mode;
    return code;
}

// The flag is set in the shared instance, so device colours already made from this client colour
// see it too.
int kq_pattern2_set_shfill(kq_client_color* pcc) {
    if (!pcc->pattern || pcc->pattern->type != &kq_pattern2_type) return kq_error_unregistered;
    static_cast<kq_pattern2_instance_t*>(pcc->pattern)->shfill = true;
    return 0;
}

// ---- Painting a shading ----------------------------------------------------------------

int kq_shading_do_fill_rectangle(const kq_shading_t* psh, const kq_fixed_rect* rect, kx_device* dev,
                                 kq_imager_state* pis, bool fill_background) {
    kq_fixed_rect box{};
    if (dev->procs.get_clipping_box) dev->procs.get_clipping_box(dev, &box);
    // The rectangle can only narrow the clipping box: a box of 0 to 32 and a rectangle of 8 to 40
    // leave 8 to 32.
    if (rect) {
        box.p.x = std::max(box.p.x, rect->p.x);
        box.p.y = std::max(box.p.y, rect->p.y);
        box.q.x = std::min(box.q.x, rect->q.x);
        box.q.y = std::min(box.q.y, rect->q.y);
    }
    const kq_shading_params_t& params = psh->params;
    if (params.Background && fill_background) {
        const kq_color_space* pcs = params.ColorSpace;
        // Works on a copy because restrict_color changes the colour in place, and the shading's
        // Background must stay as given.
        kq_client_color cc = *params.Background;
        pcs->type->restrict_color(&cc, pcs);
        kx_device_color dev_color{};
        int code = pcs->type->remap_color(&cc, pcs, &dev_color, pis, dev, pattern2_select_texture);
        // The Background covers the whole box and has to come first, so that the shading is
        // painted over it. Where the shading paints nothing, as beyond an axis without Extend, the
        // Background remains.
        if (code >= 0) code = kx_shade_background(dev, &box, &dev_color, pis->log_op);
        if (code < 0) return code;
    }
    const kq_rect dbox{{fixed2float(box.p.x), fixed2float(box.p.y)}, {fixed2float(box.q.x), fixed2float(box.q.y)}};
    kq_rect rect_shading;
    // The fill procedure gets the area twice: as a rectangle in the shading's space and as the
    // device box. With a ctm that scales by 2, a device box of 0 to 32 becomes 0 to 16.
    const int code = kq_bbox_transform_inverse(&dbox, &pis->ctm, &rect_shading);
    if (code < 0) return code;
    return psh->head.procs.fill_rectangle(psh, &rect_shading, &box, dev, pis);
}

int kq_shfill(kq_state* pgs, const kq_shading_t* psh) {
    if (kq_setcolorspace(pgs, psh->params.ColorSpace) < 0) return 0;
    if (psh->params.cie_joint_caches) {
        // Incremented before the old caches are released, so that the count cannot drop to zero in
        // between if both pointers are the same.
        rc_increment(psh->params.cie_joint_caches);
        rc_decrement(pgs->cie_joint_caches, "kq_shfill");
        pgs->cie_joint_caches = psh->params.cie_joint_caches;
    }
    kq_pattern2_template_t ptemp;
    kq_pattern2_init(&ptemp);
    ptemp.Shading = psh;
    kq_client_color cc{};
    const kq_matrix identity{1, 0, 0, 1, 0, 0};
    // From here on cc holds a reference to the new instance, and each later return must release
    // it.
    int code = kq_make_pattern(&cc, &ptemp, &identity, pgs, pgs->memory);
    if (code < 0) return code;
    code = kq_pattern2_set_shfill(&cc);
    if (code < 0) {
        kq_pattern_reference(&cc, -1);
        return code;
    }
    kq_color_space* pcs = kq_cspace_alloc(pgs->memory, &kq_color_space_type_Pattern);
    if (!pcs) {
        kq_pattern_reference(&cc, -1);
        return kq_error_vmerror;
    }
    pcs->params.pattern.has_base_space = 0;
    kx_device_color devc{};
    code = pcs->type->remap_color(&cc, pcs, &devc, pgs, pgs->device, pattern2_select_texture);
    if (code >= 0) {
        // The clip region as a path, also for a device that would take the
        // fill without one (pattern_manage query 6): the fill code here
        // always needs the path.
        const fixed ax = pgs->fill_adjust.x, ay = pgs->fill_adjust.y;
        // The path is freed whether the conversion or the fill fails or not; code keeps the first
        // error for the return below.
        path cpath;
        kx_path_init_local(&cpath, pgs->memory);
        code = kx_cpath_to_path(pgs->clip_path, &cpath);
        if (code >= 0) code = kx_fill_path(&cpath, &devc, pgs, -1, ax, ay);
        kx_path_free(&cpath, "kq_shfill");
    }
    rc_decrement_cs(pcs, "kq_shfill");
    kq_pattern_reference(&cc, -1);
    return code;
}

// ---- Queries ----------------------------------------------------------------------------

bool kx_dc_is_pattern2_color(const kx_device_color* pdevc) { return pdevc->type == &kx_dc_pattern2; }

bool kx_dc_pattern2_color_has_bbox(const kx_device_color* pdevc) { return pattern2_shading(pdevc)->params.have_BBox; }

const kq_color_space* kx_dc_pattern2_get_color_space(const kx_device_color* pdevc) {
    return pattern2_shading(pdevc)->params.ColorSpace;
}

// The type test comes first because the shading can be reached only through a pattern colour's
// instance.
bool kx_dc_pattern2_can_overlap(const kx_device_color* pdevc) {
    if (!kx_dc_is_pattern2_color(pdevc)) return false;
    const int type = ShadingType(pattern2_shading(pdevc));
    return type == shading_type_Radial || type == shading_type_Coons_patch || type == shading_type_Tensor_product_patch;
}

// Uses the same two conditions under which the fill paints a Background: an unmarked instance and
// a shading that has one.
bool kx_dc_pattern2_has_background(const kx_device_color* pdevc) {
    if (!kx_dc_is_pattern2_color(pdevc)) return false;
    return !pattern2_instance(pdevc)->shfill && pattern2_shading(pdevc)->params.Background != nullptr;
}

// rfixed is written only on success. With a ctm that scales by 2, the box (4, 6) to (20, 12)
// becomes (8, 12) to (40, 24).
int kx_dc_pattern2_shade_bbox_transform2fixed(const kq_rect* rect, const kq_imager_state* pis,
                                              kq_fixed_rect* rfixed) {
    kq_rect dev_rect;
    const int code = kq_bbox_transform(rect, &pis->ctm, &dev_rect);
    if (code < 0) return code;
    rfixed->p.x = float2fixed(dev_rect.p.x);
    rfixed->p.y = float2fixed(dev_rect.p.y);
    rfixed->q.x = float2fixed(dev_rect.q.x);
    rfixed->q.y = float2fixed(dev_rect.q.y);
    return 0;
}

int kx_dc_pattern2_get_bbox(const kx_device_color* pdevc, kq_fixed_rect* bbox) {
    const kq_shading_t* psh = pattern2_shading(pdevc);
    if (!psh->params.have_BBox) return 0;
    const int code = kx_dc_pattern2_shade_bbox_transform2fixed(&psh->params.BBox, pattern2_saved(pdevc), bbox);
    return code < 0 ? code : 1;
}

int kx_dc_pattern2_is_rectangular_cell(const kx_device_color* pdevc, kx_device* dev, kq_fixed_rect* rect) {
    if (!kx_dc_is_pattern2_color(pdevc) || !kx_dc_pattern2_color_has_bbox(pdevc) ||
        pattern2_manage(dev, pattern2_query_shading_area))
        return 0;
    const kq_imager_state* pis = pattern2_saved(pdevc);
    // Any skew or rotation gives 0. That includes a quarter turn, although its device box would
    // still have sides along the axes.
    if (!is_fzero(pis->ctm.xy) || !is_fzero(pis->ctm.yx)) return 0;
    const kq_rect& b = pattern2_shading(pdevc)->params.BBox;
    kq_fixed_point p, q;
    int code = kq_point_transform2fixed(&pis->ctm, b.p.x, b.p.y, &p);
    if (code >= 0) code = kq_point_transform2fixed(&pis->ctm, b.q.x, b.q.y, &q);
    if (code < 0) return code;
    // A ctm with a negative scale swaps the corners, so they are sorted. With yy = -1 and ty = 32,
    // y from 6 to 12 maps to 26 and 20, and is stored as 20 to 26.
    rect->p.x = std::min(p.x, q.x);
    rect->q.x = std::max(p.x, q.x);
    rect->p.y = std::min(p.y, q.y);
    rect->q.y = std::max(p.y, q.y);
    return 1;
}

int kx_dc_shading_path_add_box(path* ppath, const kx_device_color* pdevc) {
    const kq_shading_t* psh = pattern2_shading(pdevc);
    if (!psh->params.have_BBox) return kq_error_unregistered;
    return kq_shading_path_add_box(ppath, &psh->params.BBox, &pattern2_saved(pdevc)->ctm);
}

// Callers can compare *ppcpath with cpath_local to see whether the local clip was put to use. When
// no clipping is needed, or the box exceeds the fixed range, cpath_local is left untouched and
// must not be freed.
int kx_dc_pattern2_clip_with_bbox(const kx_device_color* pdevc, kx_device* dev, clip_path* cpath_local,
                                  const clip_path** ppcpath) {
    if (!kx_dc_is_pattern2_color(pdevc) || !kx_dc_pattern2_color_has_bbox(pdevc) ||
        pattern2_manage(dev, pattern2_query_shading_area))
        return 0;
    kq_memory_t* mem = *ppcpath ? (*ppcpath)->path.memory : dev->memory;
    path box_path;
    kx_path_init_local(&box_path, mem);
    int code = kx_dc_shading_path_add_box(&box_path, pdevc);
    // A box too large for fixed coordinates, such as one reaching to 1e9, is not an error here:
    // the existing clip is kept as it is.
    if (code == kq_error_limitcheck) {
        code = 0;
    } else if (code >= 0) {
        code = kx_cpath_init_local_shared(cpath_local, *ppcpath, mem);
        if (code >= 0) {
            // *ppcpath is switched even if the intersection fails, so after such an error the
            // caller still finds the local clip there and can release it.
            code = kx_cpath_intersect(cpath_local, &box_path, -1,
                                      const_cast<kq_imager_state*>(pattern2_saved(pdevc)));
            *ppcpath = cpath_local;
        }
    }
    kx_path_free(&box_path, "kx_default_fill_path(path_bbox)");
    return code < 0 ? code : 0;
}

// Same tests as kx_dc_pattern2_clip_with_bbox, but cpath itself is narrowed, so the caller must
// own a clip path it may change.
int kx_dc_pattern2_clip_with_bbox_simple(const kx_device_color* pdevc, kx_device* dev, clip_path* cpath) {
    if (!kx_dc_is_pattern2_color(pdevc) || !kx_dc_pattern2_color_has_bbox(pdevc) ||
        pattern2_manage(dev, pattern2_query_shading_area))
        return 0;
    path box_path;
    kx_path_init_local(&box_path, cpath->path.memory);
    int code = kx_dc_shading_path_add_box(&box_path, pdevc);
    if (code == kq_error_limitcheck) {
        code = 0;
    } else if (code >= 0) {
        code = kx_cpath_intersect(cpath, &box_path, -1, const_cast<kq_imager_state*>(pattern2_saved(pdevc)));
    }
    kx_path_free(&box_path, "kx_default_fill_path(path_bbox)");
    return code < 0 ? code : 0;
}

}  // namespace corvane
