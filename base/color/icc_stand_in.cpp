// Stand-ins for the colour-management code: default profiles that carry only
// their component counts, and an ICC space that maps its components straight
// through the device's colour model (no link, no transform).  Both are weak
// definitions: the colour-management code replaces them with its own.
#include "base/color/color_remap.h"
#include "base/color/dc_pure.h"
#include "base/color/icc_manager.h"
#include "base/color/icc_manager_cspace.h"
#include "base/color/icc_seam.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/state/gstate.h"

namespace corvane {

namespace {

// Supplies bare default ICC profiles and an ICC colour space type that treats its components as
// plain device gray, RGB or CMYK values. The component count stored in a profile drives the rest:
// it bounds the loops over colour values and picks the device mapping. A colour enters at
// icc_remap, is turned into fracs by icc_concretize, and leaves through icc_remap_concrete.
// kqicc_init_iccmanager fills the manager's empty profile slots through load_default, which leaves
// a filled slot alone, so a call repeated after a failure only fills the gaps.
int load_default(kq_memory_t* memory, kqicc_profile** slot, int ncomps) {
    if (*slot) return 0;
    kqicc_profile* p = kqicc_profile_new(memory, "kqicc_init_iccmanager");
    if (!p) return kq_error_vmerror;
    p->num_comps = ncomps;
    *slot = p;
    return 0;
}

// A space without a profile counts as 0 components: the value loops then do nothing and
// icc_remap_concrete answers with a rangecheck.
int icc_num_components(const kq_color_space* pcs) {
    return pcs->icc_profile ? pcs->icc_profile->num_comps : 0;
}

void icc_init_color(kq_client_color* pcc, const kq_color_space* pcs) {
    const int n = icc_num_components(pcs);
    for (int i = 0; i < n && i < kq_client_color_max_components; ++i) pcc->paint.values[i] = 0.0f;
    // CMYK starts black, like the device space it stands for.
    if (n == 4) pcc->paint.values[3] = 1.0f;
}

// Clamps in place, so 1.2 becomes 1 and -0.3 becomes 0; values past the component count are not
// touched.
void icc_restrict_color(kq_client_color* pcc, const kq_color_space* pcs) {
    const int n = icc_num_components(pcs);
    for (int i = 0; i < n && i < kq_client_color_max_components; ++i) {
        float& v = pcc->paint.values[i];
        if (v <= 0.0f) v = 0.0f;
        else if (v >= 1.0f) v = 1.0f;
    }
}

int icc_concretize(const kq_client_color* pcc, const kq_color_space* pcs, frac* pconc,
                   const kq_imager_state*, kx_device*) {
    const int n = icc_num_components(pcs);
    for (int i = 0; i < n && i < kq_client_color_max_components; ++i)
        pconc[i] = kx_unit_frac(pcc->paint.values[i]);
    return 0;
}

int icc_remap_concrete(const frac* pconc, const kq_color_space* pcs, kx_device_color* pdc,
                       const kq_imager_state* pis, kx_device* dev, int select) {
    // Only the count picks the device model, so a 3-component profile of whatever kind takes the
    // RGB path.
    switch (icc_num_components(pcs)) {
    case 1: return kx_remap_concrete_DGray(pconc, pcs, pdc, pis, dev, select);
    case 3: return kx_remap_concrete_DRGB(pconc, pcs, pdc, pis, dev, select);
    case 4: return kx_remap_concrete_DCMYK(pconc, pcs, pdc, pis, dev, select);
    default: return kq_error_rangecheck;
    }
}

int icc_remap(const kq_client_color* pcc, const kq_color_space* pcs, kx_device_color* pdc,
              const kq_imager_state* pis, kx_device* dev, int select) {
    frac conc[kq_client_color_max_components];
    int code = icc_concretize(pcc, pcs, conc, pis, dev);
    if (code < 0) return code;
    const int n = icc_num_components(pcs);
    for (int i = 0; i < n && i < kq_client_color_max_components; ++i)
        pdc->client_color.paint.values[i] = pcc->paint.values[i];
    // Set once the values are copied and before the device mapping runs, so the flag stays set
    // even if that mapping fails.
    pdc->client_color_valid = 1;
    return icc_remap_concrete(conc, pcs, pdc, pis, dev, select);
}

int icc_set_overprint(const kq_color_space* pcs, kq_state* pgs) {
    // The CMYK rule needs four components, overprint on in mode 1 and a device with a nonzero
    // opmode; other cases take the spot-colour rule. The device pointer is tested before its
    // color_info is read.
    if (icc_num_components(pcs) == 4 && pgs->overprint && pgs->overprint_mode == 1 && pgs->device &&
        pgs->device->color_info.opmode != 0)
        return kx_set_overprint_cmyk(pcs, pgs);
    return kx_spot_colors_set_overprint(pcs, pgs);
}

}  // namespace

__attribute__((weak)) int kqicc_init_iccmanager(kq_state* pgs) {
    kqicc_manager* m = pgs->icc_manager;
    if (!m) return kq_error_unknownerror;
    int code;
    // The chain stops at the first failure. Profiles stored before it stay in the manager.
    if ((code = load_default(m->memory, &m->default_gray, 1)) < 0 ||
        (code = load_default(m->memory, &m->default_rgb, 3)) < 0 ||
        (code = load_default(m->memory, &m->default_cmyk, 4)) < 0 ||
        (code = load_default(m->memory, &m->lab_profile, 3)) < 0)
        return code;
    return 0;
}

// A const at namespace scope has internal linkage by default in C++; extern gives the table the
// external linkage that a weak symbol needs.
__attribute__((weak)) extern const kq_color_space_type kq_color_space_type_ICC = {
    .index = kq_color_space_index_ICC,
    .can_be_base_space = 1,
    .can_be_alt_space = 1,
    .stype = &st_base_color_space,
    .num_components = icc_num_components,
    .init_color = icc_init_color,
    .restrict_color = icc_restrict_color,
    .concrete_space = kx_same_concrete_space,
    .concretize_color = icc_concretize,
    .remap_concrete_color = icc_remap_concrete,
    .remap_color = icc_remap,
    .install_cspace = kx_no_install_cspace,
    .set_overprint = icc_set_overprint,
    .final = nullptr,
    .adjust_color_count = kx_no_adjust_color_count,
    .serialize = kx_serialize_cspace_type,
    .is_linear = kx_cspace_is_linear_default,
};

}  // namespace corvane
