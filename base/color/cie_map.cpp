// The colour-space types of the CIE spaces: initial colour, clamping to the
// ranges, the concrete space, installation, concretisation and remapping.
#include "base/color/cie.h"
#include "base/color/color_remap.h"
#include "base/color/dc_pure.h"
#include "base/color/icc_create.h"
#include "base/color/icc_cspace.h"
#include "base/color/icc_manager.h"
#include "base/core/errors.h"
#include "base/state/imager_state.h"

namespace corvane {

namespace {
// Clamps the first n components in place and leaves later ones alone. The count must not exceed
// the number of ranges the caller's space really has.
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

// Clears four values whatever the space, so no stale component is left behind in a space with
// fewer. The clamp then moves zero to the nearest permitted value, for example to 0.2 for a range
// of [0.2, 1].
void kx_init_CIE(kq_client_color* pcc, const kq_color_space* pcs) {
    for (int i = 0; i < 4; ++i) pcc->paint.values[i] = 0.0f;
    pcs->type->restrict_color(pcc, pcs);
}

// The answer depends on the current rendering dictionary, not on the space itself. CMYK is chosen
// only when there is a render table whose m is not 3; with no dictionary or no table the result is
// RGB.
const kq_color_space* kx_concrete_space_CIE(const kq_color_space*, const kq_imager_state* pis) {
    const kq_cie_render* pcrd = pis->color_rendering;
    if (pcrd && pcrd->RenderTable.lookup.table && pcrd->RenderTable.lookup.m != 3) return pis->device_cmyk_space;
    return pis->device_rgb_space;
}

// ---- The road through the ICC equivalent -------------------------------------------

bool check_range(const kq_range* ranges, int n) {
    // The comparison is exact on purpose: true means that the values can go to the profile
    // unscaled, so even a slightly different range must take the rescaling path.
    for (int i = 0; i < n; ++i)
        if (ranges[i].rmin != 0.0f || ranges[i].rmax != 1.0f) return false;
    return true;
}

// Maps each component from its range to [0, 1], so 50 in a range of [-100, 100] becomes 0.75.
// Values outside the range are not clamped and land outside [0, 1]. Only n components are written;
// the rest of dst is the caller's concern.
int rescale_input_color(const kq_range* ranges, int n, const kq_client_color* src, kq_client_color* dst) {
    // All ranges are checked before the first write, so a refusal leaves dst unchanged. The
    // negated comparison also turns away NaN bounds, and an empty range would otherwise divide by
    // zero.
    for (int i = 0; i < n; ++i)
        if (!(ranges[i].rmax > ranges[i].rmin)) return kq_error_rangecheck;
    for (int i = 0; i < n; ++i)
        dst->paint.values[i] = (src->paint.values[i] - ranges[i].rmin) / (ranges[i].rmax - ranges[i].rmin);
    return 0;
}

namespace {
// Tells build_equivalent which member of params to read and which profile writer to call. It must
// match the actual type of the space.
enum class cie_family { a, abc, def, defg };

// Builds the ICC-based equivalent: a profile written from the space's CIE
// parameters, marked with its kind.  Nothing is attached unless every step
// succeeded.
int build_equivalent(kq_color_space** ppcs_icc, kq_color_space* pcs, int* pislab, kq_memory_t* memory,
                     cie_family family) {
    // Cleared before anything can fail, so the caller never reads an unset flag. Only the abc
    // branch passes the pointer on, hence the other families leave it at 0.
    if (pislab) *pislab = 0;
    // The profile writers below are handed the decode caches, so these have to be filled first.
    int code = kx_cie_load_caches(pcs);
    if (code < 0) return code;
    std::uint8_t* data = nullptr;
    int size = 0;
    int match = 0;
    switch (family) {
    case cie_family::a: {
        const kq_cie_a* p = pcs->params.cie_a;
        code = kqicc_create_froma(pcs, &data, &size, memory, &p->caches.DecodeA, p->common.caches.DecodeLMN);
        match = kqicc_match_cie_a;
        break;
    }
    case cie_family::abc: {
        const kq_cie_abc* p = pcs->params.cie_abc;
        code = kqicc_create_fromabc(pcs, &data, &size, memory, &p->caches.DecodeABC, p->common.caches.DecodeLMN,
                                    pislab);
        match = kqicc_match_cie_abc;
        break;
    }
    case cie_family::def: {
        const kq_cie_def* p = pcs->params.cie_def;
        code = kqicc_create_fromdef(pcs, &data, &size, memory, &p->caches.DecodeABC, p->common.caches.DecodeLMN,
                                    p->caches_def.DecodeDEF);
        match = kqicc_match_cie_def;
        break;
    }
    case cie_family::defg: {
        const kq_cie_defg* p = pcs->params.cie_defg;
        code = kqicc_create_fromdefg(pcs, &data, &size, memory, &p->caches.DecodeABC, p->common.caches.DecodeLMN,
                                     p->caches_defg.DecodeDEFG);
        match = kqicc_match_cie_defg;
        break;
    }
    }
    if (code < 0) return code;
    // The profile bytes are released through the non-collected allocator. This matters only until
    // the profile takes them over.
    kq_memory_t* non_gc = memory->non_gc_memory;
    kqicc_profile* profile = kqicc_profile_new(nullptr, memory, nullptr, 0);
    if (!profile) {
        kq_free_object(non_gc, data, "kqicc_create");
        return kq_error_vmerror;
    }
    // From here on the profile holds the bytes, so the later error paths drop the profile and no
    // longer free data themselves.
    profile->data = data;
    profile->data_size = size;
    // Any failure here is reported as a range error, whatever code the call itself returned.
    if (kqicc_init_profile_info(profile) < 0) {
        rc_decrement(profile, "kx_cie_to_icc");
        return kq_error_rangecheck;
    }
    // Records which CIE family the profile was written from, since the profile replaces the
    // original parameters from here on.
    profile->match_code = match;
    kq_color_space* icc = nullptr;
    if ((code = kq_cspace_build_ICC(&icc, nullptr, memory)) < 0) {
        rc_decrement(profile, "kx_cie_to_icc");
        return code;
    }
    // The base space is now shared by two colour spaces, so its count is raised to match the
    // second pointer.
    icc->base_space = pcs->base_space;
    rc_increment_cs(icc->base_space);
    kqicc_set_kqcs_profile(icc, profile, memory);
    // Attaching comes last, which is why a failed build leaves the space without an equivalent and
    // the next use tries again. The same pointer is stored and handed back with no extra count
    // taken here, so the caller must not release it as its own.
    pcs->icc_equivalent = icc;
    *ppcs_icc = icc;
    return 0;
}

// Returns a pointer into the space's own parameters, valid only as long as they are. Any index
// other than the three listed is treated as DEFG, so the caller has to pass a CIE space.
const kq_range* family_ranges(const kq_color_space* pcs, int* n) {
    switch (kq_color_space_get_index(pcs)) {
    case kq_color_space_index_CIEA: *n = 1; return &pcs->params.cie_a->RangeA;
    case kq_color_space_index_CIEABC: *n = 3; return pcs->params.cie_abc->RangeABC.ranges;
    case kq_color_space_index_CIEDEF: *n = 3; return pcs->params.cie_def->RangeDEF.ranges;
    default: *n = 4; return pcs->params.cie_defg->RangeDEFG.ranges;
    }
}

// The space's equivalent, built on first use.
int equivalent_of(const kq_color_space* cpcs, const kq_imager_state* pis, kq_color_space** out) {
    // Callers hold the space as const, yet the equivalent is stored in it on first use. The cast
    // makes that possible, and later calls find the pointer set and skip the build.
    auto* pcs = const_cast<kq_color_space*>(cpcs);
    if (!pcs->icc_equivalent) {
        int islab = 0;
        const int code = kq_colorspace_set_icc_equivalent(pcs, &islab, pis->memory);
        if (code < 0) return code;
        // kq_colorspace_set_icc_equivalent returns 0 without building anything when the space is
        // not a CIE one. Success alone therefore does not prove that there is a pointer to use.
        if (!pcs->icc_equivalent) return kq_error_undefined;
    }
    *out = pcs->icc_equivalent;
    return 0;
}

// Converts the colour by letting the ICC equivalent do the work, after bringing the components
// into the range that its profile expects. Errors from building or rescaling return before the
// device colour is touched.
int remap_through_equivalent(const kq_client_color* pcc, const kq_color_space* pcs, kx_device_color* pdc,
                             const kq_imager_state* pis, kx_device* dev, int select) {
    kq_color_space* icc = nullptr;
    int code = equivalent_of(pcs, pis, &icc);
    if (code < 0) return code;
    int n = 0;
    const kq_range* ranges = family_ranges(pcs, &n);
    // Unit ranges need no scaling, so the caller's colour goes straight through and pdc needs no
    // correction afterwards.
    if (check_range(ranges, n)) return icc->type->remap_color(pcc, icc, pdc, pis, dev, select);
    // The profile was written for inputs scaled to [0, 1].
    kq_client_color scaled = *pcc;
    if ((code = rescale_input_color(ranges, n, pcc, &scaled)) < 0) return code;
    code = icc->type->remap_color(&scaled, icc, pdc, pis, dev, select);
    // The equivalent was given the scaled values, so the original ones are put back into the
    // device colour. With a range of [0, 2] and an input of 1, the profile sees 0.5 but
    // client_color again holds 1. This happens even if the remap failed, and its code is still
    // returned.
    for (int i = 0; i < n; ++i) pdc->client_color.paint.values[i] = pcc->paint.values[i];
    pdc->client_color_valid = 1;
    return code;
}

// Takes the same route as remap_through_equivalent but produces fractions. No device colour is
// involved, so there are no client values to restore.
int concretize_through_equivalent(const kq_client_color* pcc, const kq_color_space* pcs, frac* pconc,
                                  const kq_imager_state* pis, kx_device* dev) {
    kq_color_space* icc = nullptr;
    int code = equivalent_of(pcs, pis, &icc);
    if (code < 0) return code;
    int n = 0;
    const kq_range* ranges = family_ranges(pcs, &n);
    if (check_range(ranges, n)) return icc->type->concretize_color(pcc, icc, pconc, pis, dev);
    kq_client_color scaled = *pcc;
    if ((code = rescale_input_color(ranges, n, pcc, &scaled)) < 0) return code;
    return icc->type->concretize_color(&scaled, icc, pconc, pis, dev);
}
}  // namespace

// These four entry points build a new equivalent on every call and do not check whether one is
// already attached. kq_colorspace_set_icc_equivalent makes that check before calling them.
int kx_ciea_to_icc(kq_color_space** ppcs_icc, kq_color_space* pcs, kq_memory_t* memory) {
    return build_equivalent(ppcs_icc, pcs, nullptr, memory, cie_family::a);
}
int kx_cieabc_to_icc(kq_color_space** ppcs_icc, kq_color_space* pcs, int* pislab, kq_memory_t* memory) {
    return build_equivalent(ppcs_icc, pcs, pislab, memory, cie_family::abc);
}
int kx_ciedef_to_icc(kq_color_space** ppcs_icc, kq_color_space* pcs, kq_memory_t* memory) {
    return build_equivalent(ppcs_icc, pcs, nullptr, memory, cie_family::def);
}
int kx_ciedefg_to_icc(kq_color_space** ppcs_icc, kq_color_space* pcs, kq_memory_t* memory) {
    return build_equivalent(ppcs_icc, pcs, nullptr, memory, cie_family::defg);
}

// Does nothing and returns 0 if an equivalent exists or the space is not a CIE one. In that case
// the flag behind pislab is 0 whatever an earlier build reported, so it is meaningful only on the
// call that does the building.
int kq_colorspace_set_icc_equivalent(kq_color_space* pcs, int* pislab, kq_memory_t* memory) {
    if (pislab) *pislab = 0;
    if (pcs->icc_equivalent || !kq_color_space_is_PSCIE(pcs)) return 0;
    // The equivalent stays attached to the space after this call, so it is allocated from the
    // stable allocator and not from the one passed in.
    kq_memory_t* stable = kq_memory_stable(memory);
    kq_color_space* icc = nullptr;
    switch (kq_color_space_get_index(pcs)) {
    case kq_color_space_index_CIEDEFG: return kx_ciedefg_to_icc(&icc, pcs, stable);
    case kq_color_space_index_CIEDEF: return kx_ciedef_to_icc(&icc, pcs, stable);
    case kq_color_space_index_CIEABC: return kx_cieabc_to_icc(&icc, pcs, pislab, stable);
    // The CIE test above has excluded everything else, so only CIEA remains for this branch.
    default: return kx_ciea_to_icc(&icc, pcs, stable);
    }
}

// The four remap functions have the same body because family_ranges picks the ranges from the
// index of the space. They are separate so that each type table has its own entry.
int kx_remap_CIEA(const kq_client_color* pcc, const kq_color_space* pcs, kx_device_color* pdc,
                  const kq_imager_state* pis, kx_device* dev, int select) {
    return remap_through_equivalent(pcc, pcs, pdc, pis, dev, select);
}
int kx_remap_CIEABC(const kq_client_color* pcc, const kq_color_space* pcs, kx_device_color* pdc,
                    const kq_imager_state* pis, kx_device* dev, int select) {
    return remap_through_equivalent(pcc, pcs, pdc, pis, dev, select);
}
int kx_remap_CIEDEF(const kq_client_color* pcc, const kq_color_space* pcs, kx_device_color* pdc,
                    const kq_imager_state* pis, kx_device* dev, int select) {
    return remap_through_equivalent(pcc, pcs, pdc, pis, dev, select);
}
int kx_remap_CIEDEFG(const kq_client_color* pcc, const kq_color_space* pcs, kx_device_color* pdc,
                     const kq_imager_state* pis, kx_device* dev, int select) {
    return remap_through_equivalent(pcc, pcs, pdc, pis, dev, select);
}
// As with remapping, the family is found from the space itself, so the four concretize functions
// differ only in name.
int kx_concretize_CIEA(const kq_client_color* pcc, const kq_color_space* pcs, frac* pconc,
                       const kq_imager_state* pis, kx_device* dev) {
    return concretize_through_equivalent(pcc, pcs, pconc, pis, dev);
}
int kx_concretize_CIEABC(const kq_client_color* pcc, const kq_color_space* pcs, frac* pconc,
                         const kq_imager_state* pis, kx_device* dev) {
    return concretize_through_equivalent(pcc, pcs, pconc, pis, dev);
}
int kx_concretize_CIEDEF(const kq_client_color* pcc, const kq_color_space* pcs, frac* pconc,
                         const kq_imager_state* pis, kx_device* dev) {
    return concretize_through_equivalent(pcc, pcs, pconc, pis, dev);
}
int kx_concretize_CIEDEFG(const kq_client_color* pcc, const kq_color_space* pcs, frac* pconc,
                          const kq_imager_state* pis, kx_device* dev) {
    return concretize_through_equivalent(pcc, pcs, pconc, pis, dev);
}

namespace {
// Fills in what the four CIE types share and takes the rest as arguments. Being constexpr, it lets
// the tables below be built as constants. remap_concrete_color is null, so code that calls through
// a type must not expect that entry for these spaces.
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

// The component count, the restrict function and the count returned by family_ranges must agree
// for each type; here all three are four. A mismatch would leave components unclamped or read past
// the ranges.
const kq_color_space_type kq_color_space_type_CIEDEFG =
    make_cie_type(kq_color_space_index_CIEDEFG, kx_num_components_4, kx_restrict_CIEDEFG, kx_concretize_CIEDEFG,
                  kx_remap_CIEDEFG, kx_final_CIEDEFG, kx_serialize_CIEDEFG);
const kq_color_space_type kq_color_space_type_CIEDEF =
    make_cie_type(kq_color_space_index_CIEDEF, kx_num_components_3, kx_restrict_CIEDEF, kx_concretize_CIEDEF,
                  kx_remap_CIEDEF, kx_final_CIEDEF, kx_serialize_CIEDEF);
const kq_color_space_type kq_color_space_type_CIEABC =
    make_cie_type(kq_color_space_index_CIEABC, kx_num_components_3, kx_restrict_CIEABC, kx_concretize_CIEABC,
                  kx_remap_CIEABC, kx_final_CIEABC, kx_serialize_CIEABC);
// The single-component case: one range, one clamp and one rescaled value. Its index also selects
// the default branch when the equivalent is built.
const kq_color_space_type kq_color_space_type_CIEA =
    make_cie_type(kq_color_space_index_CIEA, kx_num_components_1, kx_restrict_CIEA, kx_concretize_CIEA,
                  kx_remap_CIEA, kx_final_CIEA, kx_serialize_CIEA);

}  // namespace corvane
