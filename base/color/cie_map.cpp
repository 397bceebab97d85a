// The colour-space types of the CIE spaces: initial colour, clamping to the
// ranges, the concrete space, installation, concretisation and remapping.
#include "base/color/cie.h"
#include "base/color/color_remap.h"
#include "base/core/errors.h"
#include "base/state/imager_state.h"

namespace corvane {

namespace {
void restrict_to(kq_client_color* pcc, const kq_range* ranges, int n) {
    for (int i = 0; i < n; ++i) {
        float& v = pcc->paint.values[i];
        if (v <= ranges[i].rmin)
            v = ranges[i].rmin;
        else if (v >= ranges[i].rmax)
            v = ranges[i].rmax;
    }
}
}  // namespace

void kx_restrict_CIEA(kq_client_color* pcc, const kq_color_space* pcs) {
    restrict_to(pcc, &pcs->params.cie_a->RangeA, 1);
}
void kx_restrict_CIEABC(kq_client_color* pcc, const kq_color_space* pcs) {
    restrict_to(pcc, pcs->params.cie_abc->RangeABC.ranges, 3);
}
void kx_restrict_CIEDEF(kq_client_color* pcc, const kq_color_space* pcs) {
    restrict_to(pcc, pcs->params.cie_def->RangeDEF.ranges, 3);
}
void kx_restrict_CIEDEFG(kq_client_color* pcc, const kq_color_space* pcs) {
    restrict_to(pcc, pcs->params.cie_defg->RangeDEFG.ranges, 4);
}

void kx_init_CIE(kq_client_color* pcc, const kq_color_space* pcs) {
    for (int i = 0; i < 4; ++i) pcc->paint.values[i] = 0.0f;
    pcs->type->restrict_color(pcc, pcs);
}

const kq_color_space* kx_concrete_space_CIE(const kq_color_space*, const kq_imager_state* pis) {
    const kq_cie_render* pcrd = pis->color_rendering;
    if (pcrd && pcrd->RenderTable.lookup.table && pcrd->RenderTable.lookup.m != 3) return pis->device_cmyk_space;
    return pis->device_rgb_space;
}

namespace {
int concretize_CIEA(const kq_client_color* pcc, const kq_color_space* pcs, frac* pconc, const kq_imager_state* pis,
                    kx_device*) {
    return kx_psconcretize_CIEA(pcc, pcs, pconc, pis);
}
int concretize_CIEABC(const kq_client_color* pcc, const kq_color_space* pcs, frac* pconc,
                      const kq_imager_state* pis, kx_device*) {
    return kx_psconcretize_CIEABC(pcc, pcs, pconc, pis);
}
int concretize_CIEDEF(const kq_client_color* pcc, const kq_color_space* pcs, frac* pconc,
                      const kq_imager_state* pis, kx_device*) {
    return kx_psconcretize_CIEDEF(pcc, pcs, pconc, pis);
}
int concretize_CIEDEFG(const kq_client_color* pcc, const kq_color_space* pcs, frac* pconc,
                       const kq_imager_state* pis, kx_device*) {
    return kx_psconcretize_CIEDEFG(pcc, pcs, pconc, pis);
}

constexpr kq_color_space_type make_cie_type(int index, int (*num)(const kq_color_space*),
                                            void (*restrict_color)(kq_client_color*, const kq_color_space*),
                                            int (*concretize)(const kq_client_color*, const kq_color_space*, frac*,
                                                              const kq_imager_state*, kx_device*),
                                            int (*remap)(const kq_client_color*, const kq_color_space*,
                                                         kx_device_color*, const kq_imager_state*, kx_device*, int),
                                            void (*final)(kq_color_space*),
                                            int (*serialize)(const kq_color_space*, stream*)) {
    return kq_color_space_type{
        .index = index,
        .can_be_base_space = 1,
        .can_be_alt_space = 1,
        .stype = &st_color_space,
        .num_components = num,
        .init_color = kx_init_CIE,
        .restrict_color = restrict_color,
        .concrete_space = kx_concrete_space_CIE,
        .concretize_color = concretize,
        .remap_concrete_color = nullptr,
        .remap_color = remap,
        .install_cspace = kx_install_CIE,
        .set_overprint = kx_spot_colors_set_overprint,
        .final = final,
        .adjust_color_count = kx_no_adjust_color_count,
        .serialize = serialize,
        .is_linear = kx_cspace_is_linear_default,
    };
}
}  // namespace

const kq_color_space_type kq_color_space_type_CIEDEFG =
    make_cie_type(kq_color_space_index_CIEDEFG, kx_num_components_4, kx_restrict_CIEDEFG, concretize_CIEDEFG,
                  kx_default_remap_color, kx_final_CIEDEFG, kx_serialize_CIEDEFG);
const kq_color_space_type kq_color_space_type_CIEDEF =
    make_cie_type(kq_color_space_index_CIEDEF, kx_num_components_3, kx_restrict_CIEDEF, concretize_CIEDEF,
                  kx_default_remap_color, kx_final_CIEDEF, kx_serialize_CIEDEF);
const kq_color_space_type kq_color_space_type_CIEABC =
    make_cie_type(kq_color_space_index_CIEABC, kx_num_components_3, kx_restrict_CIEABC, concretize_CIEABC,
                  kx_default_remap_color, kx_final_CIEABC, kx_serialize_CIEABC);
const kq_color_space_type kq_color_space_type_CIEA =
    make_cie_type(kq_color_space_index_CIEA, kx_num_components_1, kx_restrict_CIEA, concretize_CIEA,
                  kx_default_remap_color, kx_final_CIEA, kx_serialize_CIEA);

}  // namespace corvane
