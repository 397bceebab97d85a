// Colour-space records: allocation, counting with the attached profile, the
// generic slot procedures, the device spaces and their installation,
// overprint set-up, the band-list type word and the linearity tests.
#include "base/color/icc_manager_cspace.h"

#include <cmath>
#include <cstring>

#include "base/color/cmap_procs.h"
#include "base/color/color_remap.h"
#include "base/color/dc_pure.h"
#include "base/color/icc_manager.h"
#include "base/color/icc_manager.h"
#include "base/core/errors.h"
#include "base/core/unique_id.h"
#include "base/device/device.h"
#include "base/state/gstate.h"
#include "base/state/state_color.h"
#include "base/stream/stream.h"

namespace corvane {

namespace {
void cspace_finalize(kq_memory_t*, void* object) { kq_cspace_final(static_cast<kq_color_space*>(object)); }
}  // namespace

const kq_struct_type_t st_color_space = kq_make_struct_type<kq_color_space>("kq_color_space", cspace_finalize);
const kq_struct_type_t st_base_color_space = kq_make_struct_type<kq_color_space>("kq_base_color_space");
const kq_struct_type_t st_client_color = kq_make_struct_type<kq_client_color>("kq_client_color");

// ---- Construction ------------------------------------------------------------------

kq_color_space* kq_cspace_alloc_with_id(kq_memory_t* memory, std::uint64_t id,
                                        const kq_color_space_type* type) {
    auto* pcs = kq_alloc_struct_object<kq_color_space>(memory, &st_color_space, "kq_cspace_alloc_with_id");
    if (!pcs) return nullptr;
    std::memset(static_cast<void*>(pcs), 0, sizeof *pcs);
    rc_init(pcs, memory, 1);
    pcs->type = type;
    pcs->id = id;
    return pcs;
}

kq_color_space* kq_cspace_alloc(kq_memory_t* memory, const kq_color_space_type* type) {
    return kq_cspace_alloc_with_id(memory, kq_next_ids(memory, 1), type);
}

kq_color_space* kq_cspace_new_DeviceGray(kq_memory_t* memory) {
    return kq_cspace_alloc_with_id(memory, 1, &kq_color_space_type_DeviceGray);
}
kq_color_space* kq_cspace_new_DeviceRGB(kq_memory_t* memory) {
    return kq_cspace_alloc_with_id(memory, 3, &kq_color_space_type_DeviceRGB);
}
kq_color_space* kq_cspace_new_DeviceCMYK(kq_memory_t* memory) {
    return kq_cspace_alloc_with_id(memory, 4, &kq_color_space_type_DeviceCMYK);
}

bool kq_color_space_is_CIE(const kq_color_space* pcs) {
    const int i = pcs->type->index;
    return (i >= kq_color_space_index_CIEDEFG && i <= kq_color_space_index_CIEA) ||
           i == kq_color_space_index_ICC;
}
bool kq_color_space_is_PSCIE(const kq_color_space* pcs) {
    const int i = pcs->type->index;
    return i >= kq_color_space_index_CIEDEFG && i <= kq_color_space_index_CIEA;
}
bool kq_color_space_is_ICC(const kq_color_space* pcs) {
    return pcs->type->index == kq_color_space_index_ICC;
}

// ---- Counting ------------------------------------------------------------------------

void rc_increment_cs(kq_color_space* pcs) {
    if (!pcs) return;
    rc_increment(pcs);
    if (pcs->icc_profile) rc_increment(pcs->icc_profile);
}

void rc_decrement_cs(kq_color_space* pcs, const char* cname) {
    if (!pcs) return;
    if (pcs->icc_profile && rc_decrement(pcs->icc_profile, cname)) pcs->icc_profile = nullptr;
    rc_decrement(pcs, cname);
}

void rc_decrement_only_cs(kq_color_space* pcs, const char* cname) { rc_decrement_cs(pcs, cname); }

void kq_cspace_final(kq_color_space* pcs) {
    if (pcs->type && pcs->type->final) pcs->type->final(pcs);
    rc_decrement_cs(pcs->base_space, "kq_cspace_final");
    pcs->base_space = nullptr;
}

// ---- Generic slots -------------------------------------------------------------------

int kx_num_components_1(const kq_color_space*) { return 1; }
int kx_num_components_3(const kq_color_space*) { return 3; }
int kx_num_components_4(const kq_color_space*) { return 4; }

void kx_init_paint_1(kq_client_color* pcc, const kq_color_space*) { pcc->paint.values[0] = 0.0f; }
void kx_init_paint_3(kq_client_color* pcc, const kq_color_space*) {
    pcc->paint.values[0] = pcc->paint.values[1] = pcc->paint.values[2] = 0.0f;
}
void kx_init_paint_4(kq_client_color* pcc, const kq_color_space*) {
    pcc->paint.values[0] = pcc->paint.values[1] = pcc->paint.values[2] = 0.0f;
    pcc->paint.values[3] = 1.0f;
}

namespace {
void restrict01(kq_client_color* pcc, int n) {
    for (int i = 0; i < n; ++i) {
        float& v = pcc->paint.values[i];
        if (v <= 0.0f)
            v = 0.0f;
        else if (v >= 1.0f)
            v = 1.0f;
        // A NaN compares false both ways and stays as it is.
    }
}
}  // namespace

void kx_restrict01_paint_1(kq_client_color* pcc, const kq_color_space*) { restrict01(pcc, 1); }
void kx_restrict01_paint_3(kq_client_color* pcc, const kq_color_space*) { restrict01(pcc, 3); }
void kx_restrict01_paint_4(kq_client_color* pcc, const kq_color_space*) { restrict01(pcc, 4); }

const kq_color_space* kx_same_concrete_space(const kq_color_space* pcs, const kq_imager_state*) {
    return pcs;
}
const kq_color_space* kx_no_concrete_space(const kq_color_space*, const kq_imager_state*) {
    return nullptr;
}
int kx_no_concretize_color(const kq_client_color*, const kq_color_space*, frac*,
                           const kq_imager_state*, kx_device*) {
    return kq_error_rangecheck;
}
int kx_no_install_cspace(kq_color_space*, kq_state*) { return 0; }
void kx_no_adjust_color_count(const kq_client_color*, const kq_color_space*, int) {}
int kx_cspace_no_linear(const kq_color_space*, const kq_imager_state*, kx_device*,
                        const kq_client_color*, const kq_client_color*, const kq_client_color*,
                        const kq_client_color*, float, void*) {
    return kq_error_rangecheck;
}

int kx_serialize_cspace_type(const kq_color_space* pcs, stream* s) {
    const std::int32_t index = pcs->type->index;
    std::uint8_t bytes[4];
    std::memcpy(bytes, &index, 4);   // the machine's byte order
    std::uint32_t written = 0;
    const int code = sputs(s, bytes, 4, &written);
    if (code < 0) return code;
    return written == 4 ? 0 : kq_error_ioerror;
}

// ---- Installation --------------------------------------------------------------------

namespace {
kqicc_profile* default_profile(const kqicc_manager* m, int ncomps) {
    if (!m) return nullptr;
    switch (ncomps) {
    case 1: return m->gray_default;
    case 3: return m->rgb_default;
    default: return m->cmyk_default;
    }
}

int install_device_space(kq_color_space* pcs, kq_state* pgs, int ncomps) {
    if (pcs->icc_profile) return 0;
    if (!default_profile(pgs->icc_manager, ncomps)) {
        // A manager that cannot load its defaults leaves the space as it is.
        if (kqicc_init_iccmanager(pgs) < 0) return 0;
    }
    kqicc_profile* profile = default_profile(pgs->icc_manager, ncomps);
    if (!profile) return 0;
    pcs->icc_profile = profile;
    pcs->type = &kq_color_space_type_ICC;
    rc_adjust(profile, rc_count(pcs), "kx_install_Device");
    return 0;
}
}  // namespace

int kx_install_DeviceGray(kq_color_space* pcs, kq_state* pgs) { return install_device_space(pcs, pgs, 1); }
int kx_install_DeviceRGB(kq_color_space* pcs, kq_state* pgs) { return install_device_space(pcs, pgs, 3); }
int kx_install_DeviceCMYK(kq_color_space* pcs, kq_state* pgs) { return install_device_space(pcs, pgs, 4); }

// ---- Overprint -------------------------------------------------------------------------

std::uint64_t check_cmyk_color_model_comps(kx_device* dev) {
    kx_device_color_info& ci = dev->color_info;
    if (ci.num_components < 4) return 0;
    static const char* const names[4] = {"Cyan", "Magenta", "Yellow", "Black"};
    int index[4];
    for (int i = 0; i < 4; ++i) {
        if (!dev->procs.get_color_comp_index) return 0;
        index[i] = dev->procs.get_color_comp_index(dev, names[i], static_cast<int>(std::strlen(names[i])), 0);
        if (index[i] < 0 || index[i] >= 64 || index[i] >= ci.num_components) return 0;
    }
    if (!dev->procs.get_color_mapping_procs) return 0;
    const kx_cm_color_map_procs* cm = dev->procs.get_color_mapping_procs(dev);
    if (!cm || !cm->map_cmyk) return 0;
    const int n = ci.num_components < KX_DEVICE_COLOR_MAX_COMPONENTS ? ci.num_components
                                                                     : KX_DEVICE_COLOR_MAX_COMPONENTS;
    constexpr frac quarter = frac_1 / 4;   // 8190
    for (int c = 0; c < 4; ++c) {
        frac in[4] = {0, 0, 0, 0};
        in[c] = quarter;
        frac out[KX_DEVICE_COLOR_MAX_COMPONENTS] = {};
        cm->map_cmyk(dev, in[0], in[1], in[2], in[3], out);
        for (int i = 0; i < n; ++i) {
            const frac want = i == index[c] ? quarter : frac_0;
            if (out[i] != want) return 0;
        }
    }
    std::uint64_t mask = 0;
    for (int i = 0; i < 4; ++i) mask |= std::uint64_t{1} << index[i];
    ci.opmode = 1;
    ci.process_comps = mask;
    ci.black_component = index[3];
    return mask;
}

int kx_spot_colors_overprint_params(const kq_color_space*, kq_state* pgs,
                                    kq_overprint_params_t* params) {
    *params = {};
    params->retain_any_comps = pgs->overprint;
    if (params->retain_any_comps) params->retain_spot_comps = 1;
    pgs->effective_overprint_mode = 0;
    return 0;
}

int kx_cmyk_overprint_params(const kq_color_space* pcs, kq_state* pgs,
                             kq_overprint_params_t* params) {
    kx_device* dev = pgs->device;
    std::uint64_t mask = dev->color_info.opmode == -1 ? check_cmyk_color_model_comps(dev)
                                                      : dev->color_info.process_comps;
    if (dev->color_info.opmode == 0) mask = 0;
    if (mask == 0) return kx_spot_colors_overprint_params(pcs, pgs, params);
    pgs->effective_overprint_mode = 1;
    const kx_device_color* pdc = pgs->color[0].device_color;
    if (pdc && color_is_set(pdc)) {
        kx_color_index nonzero = mask;
        const int code = pdc->type->get_nonzero_comps(pdc, dev, &nonzero);
        if (code < 0) return code;
        mask &= nonzero;
    }
    *params = {};
    params->retain_any_comps = 1;
    params->retain_spot_comps = 0;
    params->drawn_comps = mask;
    return 0;
}

int kx_DeviceCMYK_overprint_params(const kq_color_space* pcs, kq_state* pgs,
                                   kq_overprint_params_t* params) {
    if (pgs->overprint && pgs->overprint_mode == 1 && pgs->device && pgs->device->color_info.opmode != 0)
        return kx_cmyk_overprint_params(pcs, pgs, params);
    return kx_spot_colors_overprint_params(pcs, pgs, params);
}

namespace {
int set_overprint_with(int (*params_of)(const kq_color_space*, kq_state*, kq_overprint_params_t*),
                       const kq_color_space* pcs, kq_state* pgs) {
    kq_overprint_params_t params;
    const int code = params_of(pcs, pgs, &params);
    if (code < 0) return code;
    return kq_state_update_overprint(pgs, &params);
}
}  // namespace

int kx_spot_colors_set_overprint(const kq_color_space* pcs, kq_state* pgs) {
    return set_overprint_with(kx_spot_colors_overprint_params, pcs, pgs);
}
int kx_set_overprint_DeviceCMYK(const kq_color_space* pcs, kq_state* pgs) {
    return set_overprint_with(kx_DeviceCMYK_overprint_params, pcs, pgs);
}
int kx_set_overprint_cmyk(const kq_color_space* pcs, kq_state* pgs) {
    return set_overprint_with(kx_cmyk_overprint_params, pcs, pgs);
}

// ---- Linearity --------------------------------------------------------------------------

namespace {

kq_client_color blend(const kq_client_color* a, const kq_client_color* b, double wa, double wb, int n) {
    kq_client_color c{};
    for (int i = 0; i < n && i < kq_client_color_max_components; ++i)
        c.paint.values[i] = static_cast<float>(wa * a->paint.values[i] + wb * b->paint.values[i]);
    return c;
}

int remap(const kq_color_space* pcs, const kq_client_color* pcc, kx_device_color* pdc,
          const kq_imager_state* pis, kx_device* dev) {
    std::memset(static_cast<void*>(pdc), 0, sizeof *pdc);
    pdc->type = kx_dc_type_none;
    return pcs->type->remap_color(pcc, pcs, pdc, pis, dev, 0);
}

// 1 when the probe's colour is within tolerance of w1 * a + w2 * b, 0 not;
// `a` must be a pure colour.
int compare(const kx_device_color* probe, const kx_device_color* a, const kx_device_color* b,
            double w1, double w2, kx_device* dev, float smoothness) {
    if (!color_is_pure(a) || !color_is_pure(probe) || !color_is_pure(b)) return 0;
    const kx_device_color_info& ci = dev->color_info;
    for (int i = 0; i < ci.num_components && i < KX_DEVICE_COLOR_MAX_COMPONENTS; ++i) {
        const int bits = ci.comp_bits[i];
        const kx_color_index m = bits >= 64 ? ~kx_color_index{0} : (kx_color_index{1} << bits) - 1;
        auto v = [&](const kx_device_color* d) {
            return static_cast<double>((d->colors.pure.color >> ci.comp_shift[i]) & m);
        };
        const double max = i == ci.gray_index ? ci.max_gray : ci.max_color;
        double tol = max * smoothness;
        if (tol < 1) tol = 1;
        if (std::fabs(v(probe) - (w1 * v(a) + w2 * v(b))) > tol) return 0;
    }
    return 1;
}

}  // namespace

int kx_cspace_is_linear_in_triangle(const kq_color_space* pcs, const kq_imager_state* pis,
                                    kx_device* dev, const kq_client_color* c0,
                                    const kq_client_color* c1, const kq_client_color* c2,
                                    float smoothness) {
    const int n = kq_color_space_num_components(pcs);
    kx_device_color d0, d1, d2, p;
    int code;
    if ((code = remap(pcs, c0, &d0, pis, dev)) < 0 || (code = remap(pcs, c1, &d1, pis, dev)) < 0 ||
        (code = remap(pcs, c2, &d2, pis, dev)) < 0)
        return code;
    const kq_client_color p01 = blend(c0, c1, 0.5, 0.5, n);
    kx_device_color d01;
    if ((code = remap(pcs, &p01, &d01, pis, dev)) < 0) return code;
    if (!compare(&d01, &d0, &d1, 0.5, 0.5, dev, smoothness)) return 0;
    const kq_client_color p012 = blend(c2, &p01, 2.0 / 3, 1.0 / 3, n);
    if ((code = remap(pcs, &p012, &p, pis, dev)) < 0) return code;
    if (!compare(&p, &d2, &d01, 2.0 / 3, 1.0 / 3, dev, smoothness)) return 0;
    const kq_client_color p12 = blend(c1, c2, 0.5, 0.5, n);
    if ((code = remap(pcs, &p12, &p, pis, dev)) < 0) return code;
    if (!compare(&p, &d1, &d2, 0.5, 0.5, dev, smoothness)) return 0;
    const kq_client_color p20 = blend(c2, c0, 0.5, 0.5, n);
    if ((code = remap(pcs, &p20, &p, pis, dev)) < 0) return code;
    if (!compare(&p, &d2, &d0, 0.5, 0.5, dev, smoothness)) return 0;
    return 1;
}

int kx_cspace_is_linear_default(const kq_color_space* pcs, const kq_imager_state* pis,
                                kx_device* dev, const kq_client_color* c0,
                                const kq_client_color* c1, const kq_client_color* c2,
                                const kq_client_color* c3, float smoothness, void*) {
    if (dev->color_info.separable_and_linear != kx_cinfo_sep_lin) return kq_error_rangecheck;
    if (c2) {
        int code = kx_cspace_is_linear_in_triangle(pcs, pis, dev, c0, c1, c2, smoothness);
        if (code <= 0 || !c3) return code;
        return kx_cspace_is_linear_in_triangle(pcs, pis, dev, c1, c2, c3, smoothness);
    }
    const int n = kq_color_space_num_components(pcs);
    kx_device_color d0, d1, p;
    int code;
    if ((code = remap(pcs, c0, &d0, pis, dev)) < 0) return code;
    if ((code = remap(pcs, c1, &d1, pis, dev)) < 0) return code;
    if (!color_is_pure(&d0)) return 0;
    const kq_client_color p1 = blend(c0, c1, 0.3, 0.7, n);
    if ((code = remap(pcs, &p1, &p, pis, dev)) < 0) return code;
    if (!compare(&p, &d0, &d1, 0.3, 0.7, dev, smoothness)) return 0;
    const kq_client_color p2 = blend(c0, c1, 0.7, 0.3, n);
    if ((code = remap(pcs, &p2, &p, pis, dev)) < 0) return code;
    return compare(&p, &d0, &d1, 0.7, 0.3, dev, smoothness);
}

// ---- The device space types ---------------------------------------------------------------

const kq_color_space_type kq_color_space_type_DeviceGray = {
    .index = kq_color_space_index_DeviceGray,
    .can_be_base_space = 1,
    .can_be_alt_space = 1,
    .stype = &st_base_color_space,
    .num_components = kx_num_components_1,
    .init_color = kx_init_paint_1,
    .restrict_color = kx_restrict01_paint_1,
    .concrete_space = kx_same_concrete_space,
    .concretize_color = kx_concretize_DeviceGray,
    .remap_concrete_color = kx_remap_concrete_DGray,
    .remap_color = kx_remap_DeviceGray,
    .install_cspace = kx_install_DeviceGray,
    .set_overprint = kx_spot_colors_set_overprint,
    .final = nullptr,
    .adjust_color_count = kx_no_adjust_color_count,
    .serialize = kx_serialize_cspace_type,
    .is_linear = kx_cspace_is_linear_default,
};

const kq_color_space_type kq_color_space_type_DeviceRGB = {
    .index = kq_color_space_index_DeviceRGB,
    .can_be_base_space = 1,
    .can_be_alt_space = 1,
    .stype = &st_base_color_space,
    .num_components = kx_num_components_3,
    .init_color = kx_init_paint_3,
    .restrict_color = kx_restrict01_paint_3,
    .concrete_space = kx_same_concrete_space,
    .concretize_color = kx_concretize_DeviceRGB,
    .remap_concrete_color = kx_remap_concrete_DRGB,
    .remap_color = kx_remap_DeviceRGB,
    .install_cspace = kx_install_DeviceRGB,
    .set_overprint = kx_spot_colors_set_overprint,
    .final = nullptr,
    .adjust_color_count = kx_no_adjust_color_count,
    .serialize = kx_serialize_cspace_type,
    .is_linear = kx_cspace_is_linear_default,
};

const kq_color_space_type kq_color_space_type_DeviceCMYK = {
    .index = kq_color_space_index_DeviceCMYK,
    .can_be_base_space = 1,
    .can_be_alt_space = 1,
    .stype = &st_base_color_space,
    .num_components = kx_num_components_4,
    .init_color = kx_init_paint_4,
    .restrict_color = kx_restrict01_paint_4,
    .concrete_space = kx_same_concrete_space,
    .concretize_color = kx_concretize_DeviceCMYK,
    .remap_concrete_color = kx_remap_concrete_DCMYK,
    .remap_color = kx_remap_DeviceCMYK,
    .install_cspace = kx_install_DeviceCMYK,
    .set_overprint = kx_set_overprint_DeviceCMYK,
    .final = nullptr,
    .adjust_color_count = kx_no_adjust_color_count,
    .serialize = kx_serialize_cspace_type,
    .is_linear = kx_cspace_is_linear_default,
};

}  // namespace corvane
