// Shading records: parameters, constructors with their checks, smoothness,
// the box-to-path helper and the set-up shared by every shading fill.
#include "base/shading/shading.h"

#include <algorithm>
#include <cstring>

#include "base/clip/fill_params.h"
#include "base/color/cie.h"
#include "base/color/halftone.h"
#include "base/color/icc_link_cache.h"
#include "base/color/icc_manager.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/path/path.h"
#include "base/shading/function.h"
#include "base/shading/shade_fb_ar.h"
#include "base/shading/shade_mesh.h"
#include "base/shading/shade_patch.h"
#include "base/state/gstate.h"
#include "base/state/imager_state.h"

namespace corvane {

// Builds shading records and prepares the state their fills work from. Each constructor runs the
// checks for its kind, allocates the record through one shared template and copies in the
// parameters and the kind's fill procedure. The initializers give only some fields a value, so a
// caller runs one first, sets the rest, and then calls the constructor. At paint time
// shade_init_fill_state turns smoothness, device depth, halftone and colour space into a tolerance
// per component and a colour link. shade_fill_path then paints single paths from that state.
const kq_struct_type_t st_shading = kq_make_struct_type<kq_shading_t>("kq_shading_t");
const kq_struct_type_t st_shading_Fb = kq_make_struct_type<kq_shading_Fb_t>("kq_shading_Fb_t");
const kq_struct_type_t st_shading_A = kq_make_struct_type<kq_shading_A_t>("kq_shading_A_t");
const kq_struct_type_t st_shading_R = kq_make_struct_type<kq_shading_R_t>("kq_shading_R_t");
const kq_struct_type_t st_shading_FfGt = kq_make_struct_type<kq_shading_FfGt_t>("kq_shading_FfGt_t");
const kq_struct_type_t st_shading_LfGt = kq_make_struct_type<kq_shading_LfGt_t>("kq_shading_LfGt_t");
const kq_struct_type_t st_shading_Cp = kq_make_struct_type<kq_shading_Cp_t>("kq_shading_Cp_t");
const kq_struct_type_t st_shading_Tpp = kq_make_struct_type<kq_shading_Tpp_t>("kq_shading_Tpp_t");

// shading_alloc copies these tables by value into each record, so a later change to a table
// reaches only the shadings made after it.
kq_shading_procs shading_Fb_procs = {kq_shading_Fb_fill_rectangle};
kq_shading_procs shading_A_procs = {kq_shading_A_fill_rectangle};
kq_shading_procs shading_R_procs = {kq_shading_R_fill_rectangle};
kq_shading_procs shading_FfGt_procs = {kq_shading_FfGt_fill_rectangle};
kq_shading_procs shading_LfGt_procs = {kq_shading_LfGt_fill_rectangle};
kq_shading_procs shading_Cp_procs = {kq_shading_Cp_fill_rectangle};
kq_shading_procs shading_Tpp_procs = {kq_shading_Tpp_fill_rectangle};

// ---- Parameters --------------------------------------------------------------------

void shading_params_init(kq_shading_params_t* params) {
    // A null ColorSpace makes check_CBFD fail, so the caller has to set one before constructing.
    // BBox itself stays unset, which is harmless while have_BBox is false.
    params->ColorSpace = nullptr;
    params->cie_joint_caches = nullptr;
    params->Background = nullptr;
    params->have_BBox = false;
    params->AntiAlias = false;
}

// BitsPerCoordinate and BitsPerComponent are not set here. A caller who switches to packed data
// must supply both, together with a Decode array.
void mesh_shading_params_init(kq_shading_mesh_params_t* params) {
    shading_params_init(params);
    // An empty array of numbers.
    params->DataSource.access = data_source_access_bytes;
    params->DataSource.type = data_source_type_floats;
    params->DataSource.data.str.data = nullptr;
    params->DataSource.data.str.size = 0;
    params->Decode = nullptr;
    params->num_Decode = 0;
    params->Function = nullptr;
}

void kq_shading_Fb_params_init(kq_shading_Fb_params_t* params) {
    shading_params_init(params);
    // The pairs are x0, x1 and y0, y1, so the default domain is the unit square.
    params->Domain[0] = params->Domain[2] = 0;
    params->Domain[1] = params->Domain[3] = 1;
    // The identity matrix is invertible, so the default passes the inversion test in
    // kq_shading_Fb_init.
    params->Matrix = kq_matrix{1, 0, 0, 1, 0, 0};
    params->Function = nullptr;
}

// Coords gets no default; the caller must fill in both end points.
void kq_shading_A_params_init(kq_shading_A_params_t* params) {
    shading_params_init(params);
    params->Domain[0] = 0;
    params->Domain[1] = 1;
    params->Function = nullptr;
    params->Extend[0] = params->Extend[1] = false;
}

// Coords gets no default here either, and kq_shading_R_init reads both radii from it. The default
// Domain of 0 to 1 meets that constructor's rule that the two ends differ.
void kq_shading_R_params_init(kq_shading_R_params_t* params) {
    shading_params_init(params);
    params->Domain[0] = 0;
    params->Domain[1] = 1;
    params->Function = nullptr;
    params->Extend[0] = params->Extend[1] = false;
}

// The field that each kind adds, BitsPerFlag or VerticesPerRow, is left for the caller to set in
// all four of these.
void kq_shading_FfGt_params_init(kq_shading_FfGt_params_t* params) { mesh_shading_params_init(params); }
void kq_shading_LfGt_params_init(kq_shading_LfGt_params_t* params) { mesh_shading_params_init(params); }
void kq_shading_Cp_params_init(kq_shading_Cp_params_t* params) { mesh_shading_params_init(params); }
void kq_shading_Tpp_params_init(kq_shading_Tpp_params_t* params) { mesh_shading_params_init(params); }

// ---- Checks ----------------------------------------------------------------------------

int check_CBFD(const kq_shading_params_t* params, const kq_function_t* function, int m) {
    // A missing space is given the count -1, so it is refused by the same test as a space that
    // reports a negative count.
    const int ncomp = params->ColorSpace ? kq_color_space_num_components(params->ColorSpace) : -1;
    if (ncomp < 0) return kq_error_rangecheck;
    // Only reversed corners are refused; a box of zero width or height passes.
    if (params->have_BBox && (params->BBox.p.x > params->BBox.q.x || params->BBox.p.y > params->BBox.q.y))
        return kq_error_rangecheck;
    // The function must take m inputs and give one output per colour component: with a
    // three-component space and m = 1, it needs m = 1 and n = 3. A null function skips the test.
    if (function && (function->params.m != m || function->params.n != ncomp)) return kq_error_rangecheck;
    return 0;
}

namespace {

bool is_bits(int v, std::initializer_list<int> allowed) {
    return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

// The Decode values a reader of packed data takes: x and y pairs, then one
// pair per colour value (one with a Function or an Indexed space).
int mesh_decode_count(const kq_shading_mesh_params_t* params) {
    // Dereferences nothing itself but needs a ColorSpace already accepted by check_CBFD. Three
    // components without a Function need 4 + 2 * 3 = 10 values; with a Function the count drops to
    // 4 + 2 = 6.
    int colors = kq_color_space_num_components(params->ColorSpace);
    if (params->Function || kq_color_space_get_index(params->ColorSpace) == kq_color_space_index_Indexed) colors = 1;
    return 4 + 2 * colors;
}

}  // namespace

int check_mesh(const kq_shading_mesh_params_t* params) {
    // Bit widths matter only for packed data, so they are not looked at for an array of numbers.
    if (!data_source_is_array(&params->DataSource)) {
        if (!is_bits(params->BitsPerCoordinate, {1, 2, 4, 8, 12, 16, 24, 32})) return kq_error_rangecheck;
        if (!is_bits(params->BitsPerComponent, {1, 2, 4, 8, 12, 16})) return kq_error_rangecheck;
    }
    // This has to come before mesh_decode_count, which uses ColorSpace without testing it for
    // null.
    const int code = check_CBFD(params, params->Function, 1);
    if (code < 0) return code;
    // The reader indexes Decode by coordinate and colour value: it must hold
    // every pair, and packed data cannot be read without it.
    const bool packed = !data_source_is_array(&params->DataSource);
    // An array source may leave Decode null, but a Decode that is present is measured for either
    // kind of source. With 10 values needed, num_Decode of 8 is refused and 12 is accepted.
    if ((packed && !params->Decode) || (params->Decode && params->num_Decode < mesh_decode_count(params)))
        return kq_error_rangecheck;
    return 0;
}

int check_BPF(const kq_data_source_t* pds, int bpf) {
    if (data_source_is_array(pds)) return 2;
    if (bpf == 2 || bpf == 4 || bpf == 8) return bpf;
    return kq_error_rangecheck;
}

// ---- Constructors --------------------------------------------------------------------

namespace {

// Record must start with the head followed by its params, as kq_shading_t does, because the result
// is handed out through a cast to that common type. The parameter copy is shallow, so the pointers
// inside must outlive the record. *ppsh is written only on success; callers clear it beforehand so
// that a failure leaves null.
template <class Record, class Params>
int shading_alloc(kq_shading_t** ppsh, const Params* params, int type, const kq_shading_procs* procs,
                  const kq_struct_type_t* st, const char* cname, kq_memory_t* mem) {
    auto* psh = kq_alloc_struct_object<Record>(mem, st, cname);
    if (!psh) return kq_error_vmerror;
    psh->head.type = type;
    psh->head.procs = *procs;
    psh->params = *params;
    *ppsh = reinterpret_cast<kq_shading_t*>(psh);
    return 0;
}

}  // namespace

int kq_shading_Fb_init(kq_shading_t** ppsh, const kq_shading_Fb_params_t* params, kq_memory_t* mem) {
    *ppsh = nullptr;
    // Kind 1 is the only one whose function takes two inputs, the x and y of the domain.
    int code = check_CBFD(params, params->Function, 2);
    if (code < 0) return code;
    kq_matrix inverse;
    // The inverse is thrown away; the call serves only to refuse a Matrix that cannot be inverted.
    code = kq_matrix_invert(&params->Matrix, &inverse);
    if (code < 0) return code;
    return shading_alloc<kq_shading_Fb_t>(ppsh, params, shading_type_Function_based, &shading_Fb_procs,
                                          &st_shading_Fb, "kq_shading_Fb_init", mem);
}

int kq_shading_A_init(kq_shading_t** ppsh, const kq_shading_A_params_t* params, kq_memory_t* mem) {
    *ppsh = nullptr;
    const int code = check_CBFD(params, params->Function, 1);
    if (code < 0) return code;
    return shading_alloc<kq_shading_A_t>(ppsh, params, shading_type_Axial, &shading_A_procs, &st_shading_A,
                                         "kq_shading_A_init", mem);
}

int kq_shading_R_init(kq_shading_t** ppsh, const kq_shading_R_params_t* params, kq_memory_t* mem) {
    *ppsh = nullptr;
    const int code = check_CBFD(params, params->Function, 1);
    if (code < 0) return code;
    // Coords[2] and Coords[5] are the two radii. Zero is allowed for either, so a circle may
    // shrink to a point, but a Domain of zero length is refused.
    if (params->Domain[0] == params->Domain[1] || params->Coords[2] < 0 || params->Coords[5] < 0)
        return kq_error_rangecheck;
    return shading_alloc<kq_shading_R_t>(ppsh, params, shading_type_Radial, &shading_R_procs, &st_shading_R,
                                         "kq_shading_R_init", mem);
}

namespace {

// Shared by the three kinds that carry BitsPerFlag. When both checks fail, the code from
// check_mesh is the one returned.
template <class Record, class Params>
int mesh_init_with_flag(kq_shading_t** ppsh, const Params* params, int type, const kq_shading_procs* procs,
                        const kq_struct_type_t* st, const char* cname, kq_memory_t* mem) {
    *ppsh = nullptr;
    int code = check_mesh(params);
    const int bpf = check_BPF(&params->DataSource, params->BitsPerFlag);
    if (code < 0) return code;
    if (bpf < 0) return bpf;
    code = shading_alloc<Record>(ppsh, params, type, procs, st, cname, mem);
    // Replaces the copied value with the one check_BPF settled on. For an array source that is 2,
    // whatever the caller had stored; for packed data it is unchanged. The caller's own params are
    // const and stay as they were.
    if (code >= 0) reinterpret_cast<Record*>(*ppsh)->params.BitsPerFlag = bpf;
    return code;
}

}  // namespace

int kq_shading_FfGt_init(kq_shading_t** ppsh, const kq_shading_FfGt_params_t* params, kq_memory_t* mem) {
    return mesh_init_with_flag<kq_shading_FfGt_t>(ppsh, params, shading_type_Free_form_Gouraud_triangle,
                                                  &shading_FfGt_procs, &st_shading_FfGt, "kq_shading_FfGt_init", mem);
}

int kq_shading_LfGt_init(kq_shading_t** ppsh, const kq_shading_LfGt_params_t* params, kq_memory_t* mem) {
    *ppsh = nullptr;
    // The lattice kind has no edge flag, so check_BPF is not involved.
    const int code = check_mesh(params);
    if (code < 0) return code;
    // A row needs at least two vertices to form a cell with the next row.
    if (params->VerticesPerRow < 2) return kq_error_rangecheck;
    return shading_alloc<kq_shading_LfGt_t>(ppsh, params, shading_type_Lattice_form_Gouraud_triangle,
                                            &shading_LfGt_procs, &st_shading_LfGt, "kq_shading_LfGt_init", mem);
}

int kq_shading_Cp_init(kq_shading_t** ppsh, const kq_shading_Cp_params_t* params, kq_memory_t* mem) {
    return mesh_init_with_flag<kq_shading_Cp_t>(ppsh, params, shading_type_Coons_patch, &shading_Cp_procs,
                                                &st_shading_Cp, "kq_shading_Cp_init", mem);
}

int kq_shading_Tpp_init(kq_shading_t** ppsh, const kq_shading_Tpp_params_t* params, kq_memory_t* mem) {
    return mesh_init_with_flag<kq_shading_Tpp_t>(ppsh, params, shading_type_Tensor_product_patch,
                                                 &shading_Tpp_procs, &st_shading_Tpp, "kq_shading_Tpp_init", mem);
}

// One function serves all kinds, since the pointer handed out is the start of the allocated
// record.
void kq_shading_free(kq_shading_t* psh, kq_memory_t* mem) { kq_free_object(mem, psh, "kq_shading_free"); }

// ---- Smoothness and boxes --------------------------------------------------------------

int kq_setsmoothness(kq_state* pgs, double smoothness) {
    // For example -0.5 is stored as 0 and 3 as 1. A stored 0 does not mean zero tolerance, because
    // shade_init_fill_state raises it to one device colour step.
    pgs->smoothness = smoothness < 0 ? 0.0f : (smoothness > 1 ? 1.0f : static_cast<float>(smoothness));
    return 0;
}

float kq_currentsmoothness(const kq_state* pgs) { return pgs->smoothness; }

// The corners run (p.x, p.y), (q.x, p.y), (q.x, q.y), (p.x, q.y). Each is transformed separately,
// so a rotating or skewing matrix gives a proper parallelogram. No closing segment is added. If a
// later corner fails, the starting point is already in the path.
int kq_shading_path_add_box(path* ppath, const kq_rect* pbox, const kq_matrix_fixed* pmat) {
    kq_fixed_point pt, pts[3];
    int code = kq_point_transform2fixed(pmat, pbox->p.x, pbox->p.y, &pt);
    if (code < 0) return code;
    code = kx_path_add_point(ppath, pt.x, pt.y);
    if (code < 0) return code;
    code = kq_point_transform2fixed(pmat, pbox->q.x, pbox->p.y, &pts[0]);
    if (code >= 0) code = kq_point_transform2fixed(pmat, pbox->q.x, pbox->q.y, &pts[1]);
    if (code >= 0) code = kq_point_transform2fixed(pmat, pbox->p.x, pbox->q.y, &pts[2]);
    if (code >= 0) code = kx_path_add_lines_notes(ppath, pts, 3, sn_none);
    return code;
}

// ---- Fill set-up -------------------------------------------------------------------------

namespace {

// The legal range of each component of the space, when it has ranges.
bool space_ranges(const kq_color_space* pcs, int n, float* lo, float* hi) {
    // A false result leaves lo and hi unwritten, so the caller may read them only after true. The
    // loops stop at n as well as at the space's own component count, keeping the writes within the
    // caller's arrays.
    switch (kq_color_space_get_index(pcs)) {
    case kq_color_space_index_CIEDEFG:
        for (int i = 0; i < n && i < 4; ++i) {
            lo[i] = pcs->params.cie_defg->RangeDEFG.ranges[i].rmin;
            hi[i] = pcs->params.cie_defg->RangeDEFG.ranges[i].rmax;
        }
        return true;
    case kq_color_space_index_CIEDEF:
        for (int i = 0; i < n && i < 3; ++i) {
            lo[i] = pcs->params.cie_def->RangeDEF.ranges[i].rmin;
            hi[i] = pcs->params.cie_def->RangeDEF.ranges[i].rmax;
        }
        return true;
    case kq_color_space_index_CIEABC:
        for (int i = 0; i < n && i < 3; ++i) {
            lo[i] = pcs->params.cie_abc->RangeABC.ranges[i].rmin;
            hi[i] = pcs->params.cie_abc->RangeABC.ranges[i].rmax;
        }
        return true;
    case kq_color_space_index_CIEA:
        lo[0] = pcs->params.cie_a->RangeA.rmin;
        hi[0] = pcs->params.cie_a->RangeA.rmax;
        return true;
    case kq_color_space_index_ICC:
        // Without a profile there are no ranges to read, and the caller falls back to an unscaled
        // tolerance.
        if (!pcs->icc_profile) return false;
        for (int i = 0; i < n && i < KQICC_MAX_CHAN; ++i) {
            lo[i] = pcs->icc_profile->ranges[i].rmin;
            hi[i] = pcs->icc_profile->ranges[i].rmax;
        }
        return true;
    default:
        return false;
    }
}

}  // namespace

void shade_init_fill_state(shading_fill_state* pfs, const kq_shading_t* psh, kx_device* dev, kq_imager_state* pis) {
    const kq_color_space* pcs = psh->params.ColorSpace;
    // Caps the error at 0.2 of a component's range, however coarse the smoothness setting.
    float max_error = std::min(pis->smoothness, 0.2f);
    // Counts the levels of the deeper of gray and colour: a maximum value of 255 gives 256, and a
    // maximum of 1 gives 2.
    long num_colors = static_cast<long>(std::max(dev->color_info.max_gray, dev->color_info.max_color)) + 1;
    pfs->device = dev;
    pfs->imager_state = pis;
    while (kq_color_space_get_index(pcs) == kq_color_space_index_Indexed && pcs->base_space) pcs = pcs->base_space;
    // From here on everything refers to the base space, so component count, ranges and link
    // describe real colours and not palette indices.
    pfs->color_space = pcs;
    const int ci = std::min(kq_color_space_num_components(pcs), shading_max_components);
    pfs->num_components = ci;
    float lo[shading_max_components], hi[shading_max_components];
    const bool ranged = space_ranges(pcs, ci, lo, hi);
    // With few native levels, halftoning supplies the intermediate shades, so they are counted
    // too. Two device levels with a 64-level order give 128. Without a halftone the native count
    // stands.
    if (num_colors <= 32) {
        // The levels of the first component's order (of the default order
        // when the halftone has no per-component orders).
        const kx_device_halftone* pdht = pis->device_halftone;
        if (pdht) {
            const kx_ht_order* order = pdht->components && pdht->num_comp ? &pdht->components[0].corder : &pdht->order;
            // These orders do not go by num_levels here; a fixed count of 256 replaces the
            // product.
            if (order->wts_screen || order->wts_enum) {
                num_colors = 256;
            } else if (order->num_levels) {
                num_colors *= order->num_levels;
            }
        }
    }
    // Axial and radial fills get a tighter tolerance. Smoothness 0.02 becomes 0.005, and doubling
    // the level count halves the floor applied next, so that 256 levels allow errors down to
    // 1/512.
    if (psh->head.type == shading_type_Axial || psh->head.type == shading_type_Radial) {
        max_error *= 0.25f;
        num_colors *= 2;
    }
    // An error below one colour step would only cost work without a visible gain. With 256 levels
    // and smoothness 0 the error becomes 1/256.
    if (max_error < 1.0f / static_cast<float>(num_colors)) max_error = 1.0f / static_cast<float>(num_colors);
    // The error is a fraction of the range, so it is scaled to the component's units: 0.02 over a
    // range of -100 to 100 gives 4. Spaces without ranges use the fraction as it is.
    for (int i = 0; i < ci; ++i) pfs->component_tolerance[i] = ranged ? max_error * (hi[i] - lo[i]) : max_error;
    for (int i = ci; i < shading_max_components; ++i) pfs->component_tolerance[i] = 0;
    pfs->color_device = pis->transparency_in_use && pis->transparency_device ? pis->transparency_device : dev;
    kq_color_space* space = const_cast<kq_color_space*>(pcs);
    // The ICC equivalent is stored in the colour space itself, hence the const_cast, and a space
    // that already has one is left alone. This must precede the link set-up, which looks for
    // icc_equivalent.
    if (kq_color_space_is_PSCIE(space) && !space->icc_equivalent) {
        int islab = 0;
        kq_colorspace_set_icc_equivalent(space, &islab, pis->memory);
    }
    pfs->color_link = nullptr;
    // The link stays null for a space with neither a profile nor an equivalent, so users of
    // color_link must allow for that. When both exist, the space's own profile wins.
    if (space->icc_profile || space->icc_equivalent) {
        kqicc_rendering_param params{pis->rendering_intent, 8, 0};
        kq_color_space* input = space->icc_profile ? space : space->icc_equivalent;
        // The link goes to the device whose model decodes the colours.
        pfs->color_link = kqicc_get_link(pis, pfs->color_device, input, nullptr, &params, pis->memory, 0);
    }
}

int shade_fill_path(const shading_fill_state* pfs, path* ppath, const kx_device_color* pdevc,
                    const kq_fixed_point* fill_adjust) {
    // Value initialization zeroes whatever fields are not set below.
    kx_fill_params params{};
    params.rule = kx_rule_winding_number;
    // fill_adjust is dereferenced unconditionally, so callers must pass a point even when no
    // adjustment is wanted.
    params.adjust = *fill_adjust;
    params.flatness = 0;
    // Painting goes to device, not to color_device, which may be a different one while
    // transparency is in use. The device's return code is passed straight back.
    return pfs->device->procs.fill_path(pfs->device, pfs->imager_state, ppath, &params, pdevc, nullptr);
}

}  // namespace corvane
