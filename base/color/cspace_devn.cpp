// Separation, DeviceN and DevicePixel colour spaces: construction, tint
// transforms, installation (the imager state's component map), remapping,
// overprint set-up and the band-list form.
#include "base/color/cspace_devn.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/color/cie.h"
#include "base/color/color_remap.h"
#include "base/color/dc_pure.h"
#include "base/color/icc_cspace.h"
#include "base/color/icc_link_cache.h"
#include "base/color/icc_manager.h"
#include "base/core/errors.h"
#include "base/core/unique_id.h"
#include "base/device/device.h"
#include "base/shading/function.h"
#include "base/state/gstate.h"
#include "base/state/state_color.h"
#include "base/stream/stream.h"

namespace corvane {

// Type descriptors that the allocator is given for these two reference-counted records.
// alloc_device_n_map and kq_attachattributecolorspace each pass the matching one, and both set up
// the reference count themselves after allocation.
const kq_struct_type_t st_device_n_map = kq_make_struct_type<kq_device_n_map>("kq_device_n_map");
const kq_struct_type_t st_device_n_attributes =
    kq_make_struct_type<kq_device_n_attributes>("kq_device_n_attributes");

namespace {

constexpr int max_comps = KX_DEVICE_COLOR_MAX_COMPONENTS;

bool is_separation(const kq_color_space* pcs) {
    return pcs && pcs->type->index == kq_color_space_index_Separation;
}
bool is_device_n(const kq_color_space* pcs) {
    return pcs && pcs->type->index == kq_color_space_index_DeviceN;
}

// Folds a write into 0 or a negative code. A short write that sputs does not itself report as
// negative becomes kq_error_ioerror, so the serializers below need only test for code < 0. The
// bytes go out exactly as they lie in memory, so a reader has to use the same layout.
int put(stream* s, const void* data, std::uint32_t n) {
    std::uint32_t written = 0;
    const int code = sputs(s, static_cast<const std::uint8_t*>(data), n, &written);
    if (code < 0) return code;
    return written == n ? 0 : kq_error_ioerror;
}

// The alternate through which colours are concretised: a PostScript CIE
// space goes through its ICC equivalent (built on first use).
const kq_color_space* alternate_for_colors(const kq_color_space* alt, const kq_imager_state* pis) {
    // Null comes back in two cases: the equivalent is missing and there is no imager state to
    // supply an allocator, or building it fails. Callers have to test for that. Once built, the
    // equivalent is kept in the alternate space, which is why the const is cast away, and later
    // calls reuse it.
    if (alt && kq_color_space_is_PSCIE(alt)) {
        if (!alt->icc_equivalent && pis) {
            int islab = 0;
            if (kq_colorspace_set_icc_equivalent(const_cast<kq_color_space*>(alt), &islab, pis->memory) < 0)
                return nullptr;
        }
        return alt->icc_equivalent;
    }
    return alt;
}

// Runs the tint transform and concretises its result in the alternate.
// CIELAB alternates take L in [0, 1] and a, b as (v + 128) / 255.
int concretize_through_alternate(const float* tints, const kq_color_space* pcs,
                                 const kq_device_n_map* map, frac* pconc,
                                 const kq_imager_state* pis, kx_device* dev) {
    // A space whose tint transform has not been set yet cannot be concretized through its
    // alternate. The constructors leave the transform null, so one of the set_function entry
    // points or other code has to supply it first.
    if (!map || !map->tint_transform) return kq_error_undefined;
    kq_client_color cc{};
    const int tcode = map->tint_transform(tints, cc.paint.values, pis, map->tint_transform_data);
    if (tcode < 0) return tcode;
    const kq_color_space* alt = alternate_for_colors(pcs->base_space, pis);
    if (!alt) return kq_error_undefined;
    // The transform delivers natural Lab values, while the alternate's concretize procedure wants
    // each in 0 to 1. For example L = 50, a = 0, b = -128 becomes 0.5, 128/255 or about 0.502, and
    // 0. The test looks at the resolved alternate, so it also covers the ICC equivalent of a
    // PostScript CIE space.
    if (alt->icc_profile && alt->icc_profile->data_space == kqicc_space_lab) {
        cc.paint.values[0] /= 100.0f;
        cc.paint.values[1] = (cc.paint.values[1] + 128.0f) / 255.0f;
        cc.paint.values[2] = (cc.paint.values[2] + 128.0f) / 255.0f;
    }
    const int code = alt->type->concretize_color(&cc, alt, pconc, pis, dev);
    // A positive code from the tint transform is not an error, but it is handed on to the caller
    // if concretizing succeeded. An error from the alternate takes precedence over it.
    if (code < 0 || tcode == 0) return code;
    return tcode;
}

// The bytes of a colorant name, or false.
bool name_bytes(kq_callback_get_colorname_string proc, kq_memory_t* mem, kq_separation_name name,
                const std::uint8_t** str, std::uint32_t* len) {
    *str = nullptr;
    *len = 0;
    // Without a callback the name is unreadable and the outputs stay null and zero. A callback
    // that succeeds but leaves the string null counts as a failure too, so a true result means
    // that str can be used.
    if (!proc) return false;
    return proc(mem, name, str, len) >= 0 && *str;
}

// The device component for a colorant name (name type 1): the lookup's
// answer, 64 meaning known but not painted; negative when unknown.
int comp_index_of(kx_device* dev, kq_callback_get_colorname_string proc, kq_separation_name name) {
    const std::uint8_t* str;
    std::uint32_t len;
    if (!name_bytes(proc, dev->memory, name, &str, &len)) return -1;
    // An unreadable name and a device without a lookup procedure both look like an unknown
    // colorant. The install procedures then fall back to the alternate space instead of failing.
    if (!dev->procs.get_color_comp_index) return -1;
    return dev->procs.get_color_comp_index(dev, reinterpret_cast<const char*>(str), static_cast<int>(len), 1);
}

int update_spot_equivalents(kx_device* dev, kq_state* pgs) {
    // The procedure is optional. A device without it counts as success, so installation can return
    // this value directly.
    return dev->procs.update_spot_equivalent_colors ? dev->procs.update_spot_equivalent_colors(dev, pgs) : 0;
}

// Drops one reference instead of freeing outright, so a map that is still held elsewhere survives
// the end of this space.
void map_free(kq_device_n_map* map, const char* cname) { rc_decrement(map, cname); }

}  // namespace

// ---- Construction ------------------------------------------------------------------

int alloc_device_n_map(kq_device_n_map** ppmap, kq_memory_t* mem, const char* cname) {
    auto* m = kq_alloc_struct_object<kq_device_n_map>(mem, &st_device_n_map, cname);
    *ppmap = m;
    if (!m) return kq_error_vmerror;
    // The clearing has to come before rc_init, since it would otherwise wipe the reference count.
    // It also leaves tint_transform null and cache_valid zero, which the rest of the code reads as
    // having no transform and no cached result.
    std::memset(static_cast<void*>(m), 0, sizeof *m);
    rc_init(m, mem, 1);
    return 0;
}

// Builds a Separation space over palt_cspace and gives the caller one reference to it. Only the
// map and the alternate are filled in here; the separation type, the name and the name callback
// have to be set before the space is installed. On failure *ppcs stays null.
int kq_cspace_new_Separation(kq_color_space** ppcs, kq_color_space* palt_cspace, kq_memory_t* pmem) {
    *ppcs = nullptr;
    if (!palt_cspace || !palt_cspace->type->can_be_alt_space) return_error(kq_error_rangecheck);
    kq_color_space* pcs = kq_cspace_alloc(pmem, &kq_color_space_type_Separation);
    if (!pcs) return_error(kq_error_vmerror);
    kq_device_n_map* map = nullptr;
    if (alloc_device_n_map(&map, pmem, "kq_cspace_build_Separation") < 0) {
        rc_decrement(pcs, "kq_cspace_build_Separation");
        return_error(kq_error_vmerror);
    }
    pcs->params.separation.map = map;
    pcs->base_space = palt_cspace;
    // The space takes its own reference to the alternate and the caller keeps the one it had. This
    // happens only after both allocations have succeeded, so the error paths above have no count
    // on the alternate to give back.
    rc_increment_cs(palt_cspace);
    *ppcs = pcs;
    return 0;
}

// Works like kq_cspace_new_Separation, with an additional array for the colorant names. The array
// is zeroed, not filled: the caller writes the num_components names and sets the name callback
// before installation.
int kq_cspace_new_DeviceN(kq_color_space** ppcs, std::uint32_t num_components,
                          kq_color_space* palt_cspace, kq_memory_t* pmem) {
    *ppcs = nullptr;
    if (!palt_cspace || !palt_cspace->type->can_be_alt_space) return_error(kq_error_rangecheck);
    kq_color_space* pcs = kq_cspace_alloc(pmem, &kq_color_space_type_DeviceN);
    if (!pcs) return_error(kq_error_vmerror);
    kq_device_n_map* map = nullptr;
    int code = alloc_device_n_map(&map, pmem, "kq_cspace_build_DeviceN");
    if (code < 0) {
        rc_decrement(pcs, "kq_cspace_new_DeviceN");
        return code;
    }
    // At least one element is requested even for zero components, so that a null result can only
    // mean that memory ran out. The names come from pmem, and kx_final_DeviceN frees them through
    // the memory recorded in the space's reference count.
    auto* names = static_cast<kq_separation_name*>(kq_alloc_byte_array(
        pmem, num_components ? num_components : 1, sizeof(kq_separation_name), ".kq_cspace_build_DeviceN(names)"));
    if (!names) {
        // The map has not been attached to the space yet, so it has to be released separately.
        // Releasing the space alone would leak it.
        rc_decrement(map, ".kq_cspace_build_DeviceN(map)");
        rc_decrement(pcs, "kq_cspace_new_DeviceN");
        return_error(kq_error_vmerror);
    }
    std::memset(names, 0, sizeof(kq_separation_name) * (num_components ? num_components : 1));
    kq_device_n_params& p = pcs->params.device_n;
    p.names = names;
    p.num_components = num_components;
    p.map = map;
    p.colorants = nullptr;
    pcs->base_space = palt_cspace;
    rc_increment_cs(palt_cspace);
    *ppcs = pcs;
    return 0;
}

int kq_cspace_new_DevicePixel(kq_memory_t* mem, kq_color_space** ppcs, int depth) {
    *ppcs = nullptr;
    // Only these pixel depths are accepted. The check comes before allocation, so a bad depth
    // leaves nothing to clean up, and kx_restrict_DevicePixel can rely on a depth between 1 and 32
    // for its upper limit.
    switch (depth) {
    case 1: case 2: case 4: case 8: case 16: case 24: case 32: break;
    default: return_error(kq_error_rangecheck);
    }
    kq_color_space* pcs = kq_cspace_alloc(mem, &kq_color_space_type_DevicePixel);
    if (!pcs) return_error(kq_error_vmerror);
    pcs->params.pixel.depth = depth;
    *ppcs = pcs;
    return 0;
}

// ---- Tint transforms ------------------------------------------------------------------

int map_devn_using_function(const float* in, float* out, const kq_imager_state*, const void* data) {
    // Adapter that lets a function object serve as a tint transform; data is the function itself.
    // No sizes are checked on each call, because set_function has already matched the inputs and
    // outputs to the space. The address of this procedure also serves as a tag: get_function
    // compares against it.
    return kq_function_evaluate(static_cast<const kq_function_t*>(data), in, out);
}

namespace {
int set_function(kq_device_n_map* map, const kq_color_space* alt, int inputs, kq_function_t* pfn) {
    // The function must take one input for each colorant and produce one output for each component
    // of the alternate. For instance, two colorants over a four-component alternate need m = 2 and
    // n = 4. A mismatch would make the function read or write the wrong number of floats in every
    // later colour conversion.
    if (!map || !pfn || !alt || pfn->params.m != inputs ||
        pfn->params.n != kq_color_space_num_components(alt))
        return_error(kq_error_rangecheck);
    map->tint_transform = map_devn_using_function;
    // The map keeps the bare pointer and takes no reference, so the function has to outlive its
    // use through this map. The cached result is marked invalid because it belonged to the
    // previous transform.
    map->tint_transform_data = pfn;
    map->cache_valid = 0;
    return 0;
}
kq_function_t* get_function(const kq_device_n_map* map) {
    // The data pointer is a function only when the transform is map_devn_using_function. With
    // another transform it could be anything, so the answer is null and the cast is not reached.
    if (!map || map->tint_transform != map_devn_using_function) return nullptr;
    return const_cast<kq_function_t*>(static_cast<const kq_function_t*>(map->tint_transform_data));
}
}  // namespace

// The function must have exactly one input, the single tint. The space is const here, yet its map
// is changed through the pointer, so all spaces sharing that map see the new transform.
int kq_cspace_set_sepr_function(const kq_color_space* pcspace, kq_function_t* pfn) {
    if (!is_separation(pcspace)) return_error(kq_error_rangecheck);
    return set_function(pcspace->params.separation.map, pcspace->base_space, 1, pfn);
}

int kq_cspace_set_devn_function(kq_color_space* pcspace, kq_function_t* pfn) {
    if (!is_device_n(pcspace)) return_error(kq_error_rangecheck);
    const kq_device_n_params& p = pcspace->params.device_n;
    // The number of inputs is the number of colorants, so the function can be set only once
    // num_components has its final value.
    return set_function(p.map, pcspace->base_space, static_cast<int>(p.num_components), pfn);
}

kq_function_t* kq_cspace_get_sepr_function(const kq_color_space* pcspace) {
    return is_separation(pcspace) ? get_function(pcspace->params.separation.map) : nullptr;
}

kq_function_t* kq_cspace_get_devn_function(const kq_color_space* pcspace) {
    return is_device_n(pcspace) ? get_function(pcspace->params.device_n.map) : nullptr;
}

int kq_attachattributecolorspace(kq_separation_name sep_name, kq_state* pgs) {
    // The attribute goes to the DeviceN space that is current in the saved graphics state, while
    // the space being attached is current in pgs itself. The caller therefore has to save the
    // state with the DeviceN space set, then set the colorant's own space, and then call this.
    kq_state* saved = pgs->saved;
    if (!saved) return_error(kq_error_rangecheck);
    kq_color_space* devn = saved->color[0].color_space;
    if (!is_device_n(devn)) return_error(kq_error_rangecheck);
    auto* attr = kq_alloc_struct_object<kq_device_n_attributes>(pgs->memory, &st_device_n_attributes,
                                                                "kq_attachattributrescolorspace");
    if (!attr) return_error(kq_error_vmerror);
    rc_init(attr, pgs->memory, 1);
    attr->colorant_name = sep_name;
    attr->cspace = pgs->color[0].color_space;
    // The attribute holds its own reference to the colorant's space, which kx_final_DeviceN gives
    // back. The new entry goes to the front of the list, so attaching A and then B leaves the list
    // as B, A.
    rc_increment_cs(attr->cspace);
    attr->next = devn->params.device_n.colorants;
    devn->params.device_n.colorants = attr;
    return 0;
}

// Reports the decision made at the last installation of a Separation or DeviceN space. It
// describes the imager state's component map and is not worked out again for the current space.
int using_alt_color_space(const kq_imager_state* pis) { return pis->component_map.use_alt_cspace; }

// ---- Components, initial colours, clamping ---------------------------------------------

int kx_num_components_DeviceN(const kq_color_space* pcs) {
    return static_cast<int>(pcs->params.device_n.num_components);
}

void kx_init_Separation(kq_client_color* pcc, const kq_color_space*) { pcc->paint.values[0] = 1.0f; }

void kx_init_DeviceN(kq_client_color* pcc, const kq_color_space* pcs) {
    // The loop is limited to the size of the client colour array, because num_components comes
    // from the caller of the constructor and is not checked there.
    const int n = std::min(kx_num_components_DeviceN(pcs), kq_client_color_max_components);
    for (int i = 0; i < n; ++i) pcc->paint.values[i] = 1.0f;
}

void kx_restrict_DeviceN(kq_client_color* pcc, const kq_color_space* pcs) {
    const int n = std::min(kx_num_components_DeviceN(pcs), kq_client_color_max_components);
    for (int i = 0; i < n; ++i) {
        float& v = pcc->paint.values[i];
        if (v < 0.0f) v = 0.0f;
        else if (v > 1.0f) v = 1.0f;
    }
}

void kx_restrict_DevicePixel(kq_client_color* pcc, const kq_color_space* pcs) {
    // The largest pixel value for the depth: at depth 8 the limit is 2^8 - 1 = 255, so 300 becomes
    // 255 and -3 becomes 0. The comparison is done in double because a float cannot hold 2^32 - 1
    // exactly.
    const double max_value = std::ldexp(1.0, pcs->params.pixel.depth) - 1.0;
    float& v = pcc->paint.values[0];
    if (v < 0.0f) v = 0.0f;
    else if (double(v) > max_value) v = static_cast<float>(max_value);
}

// ---- Concrete spaces and concretisation --------------------------------------------------

const kq_color_space* kx_concrete_space_Separation(const kq_color_space* pcs, const kq_imager_state* pis) {
    // While the colorants go straight to the device, the space is its own concrete space.
    // Otherwise the answer is what the alternate finally resolves to, which for a PostScript CIE
    // alternate is its ICC equivalent, or null if that cannot be built.
    if (!pis || !pis->component_map.use_alt_cspace) return pcs;
    const kq_color_space* alt = pcs->base_space;
    if (kq_color_space_is_PSCIE(alt)) return alternate_for_colors(alt, pis);
    return alt->type->concrete_space(alt, pis);
}

const kq_color_space* kx_concrete_space_DeviceN(const kq_color_space* pcs, const kq_imager_state* pis) {
    // Sharing the procedure works because it reads only the component map and base_space and
    // touches none of the Separation parameters.
    return kx_concrete_space_Separation(pcs, pis);
}

int kx_concretize_Separation(const kq_client_color* pcc, const kq_color_space* pcs, frac* pconc,
                             const kq_imager_state* pis, kx_device* dev) {
    const kq_separation_params& p = pcs->params.separation;
    const float tint = pcc->paint.values[0];
    // Types other than named, and named colorants that the device knows, give one concrete value:
    // the tint itself. The flag comes from the space, where kx_install_Separation leaves a copy,
    // and not from the imager state, so the space must have been installed first.
    if (p.sep_type != kq_separation_type_named || !p.use_alt_cspace) {
        pconc[0] = kx_unit_frac(tint);
        return 0;
    }
    kqicc_manager* manager = pis ? pis->icc_manager : nullptr;
    // A named colour profile takes precedence over the tint transform. It needs a device profile
    // as its target. An unreadable name or a nonzero result from the lookup is not an error:
    // control falls through to the alternate below.
    if (manager && manager->named_color_profile && dev && dev->icc_profile) {
        const std::uint8_t* str;
        std::uint32_t len;
        if (name_bytes(p.get_colorname_string, dev->memory, p.sep_name, &str, &len)) {
            std::uint16_t values[max_comps] = {};
            kqicc_rendering_param params = kx_icc_color_params(pis);
            if (kqicc_transform_named_color(tint, reinterpret_cast<const char*>(str), static_cast<int>(len), values,
                                            pis, dev, dev->icc_profile, &params) == 0) {
                // The 16-bit results are scaled to frac for each channel of the device profile, up
                // to the size of the local array. The cast truncates, so a small amount is added
                // first to keep a product that lands just under a whole number from losing a unit.
                const int n = std::min<int>(dev->icc_profile->channels_in, max_comps);
                for (int i = 0; i < n; ++i)
                    pconc[i] = static_cast<frac>((values[i] / 65535.0 + 1.0 / 65520.0) * frac_1);
                return 0;
            }
        }
    }
    return concretize_through_alternate(&tint, pcs, p.map, pconc, pis, dev);
}

int kx_concretize_DeviceN(const kq_client_color* pcc, const kq_color_space* pcs, frac* pconc,
                          const kq_imager_state* pis, kx_device* dev) {
    const kq_device_n_params& p = pcs->params.device_n;
    const int n = std::min(static_cast<int>(p.num_components), kq_client_color_max_components);
    // Here the decision is read from the imager state's component map, which has to be the one set
    // by installing this space. Without the alternate, each tint becomes one concrete value, in
    // the order of the space's colorants.
    if (pis && pis->component_map.use_alt_cspace)
        return concretize_through_alternate(pcc->paint.values, pcs, p.map, pconc, pis, dev);
    for (int i = 0; i < n; ++i) pconc[i] = kx_unit_frac(pcc->paint.values[i]);
    return 0;
}

int kx_concretize_DevicePixel(const kq_client_color* pcc, const kq_color_space*, frac* pconc,
                              const kq_imager_state*, kx_device*) {
    // The fraction is dropped before the range test, so -0.5 becomes zero and passes, while -1 is
    // rejected. The test is written as a negated condition so that a NaN, for which both
    // comparisons are false, is rejected as well instead of reaching the integer cast.
    const double v = std::trunc(double(pcc->paint.values[0]));
    if (!(v >= 0.0 && v <= 65535.0)) return_error(kq_error_rangecheck);
    pconc[0] = static_cast<frac>(static_cast<std::uint16_t>(v));
    return 0;
}

// ---- Remapping ------------------------------------------------------------------------------

int kx_remap_concrete_Separation(const frac* pconc, const kq_color_space* pcs, kx_device_color* pdc,
                                 const kq_imager_state* pis, kx_device* dev, int select) {
    // The flag has to be the same as when pconc was produced, because it decides what pconc holds:
    // values for the alternate, or a single tint. In the first case the alternate finishes the
    // job.
    if (pis->component_map.use_alt_cspace) {
        const kq_color_space* alt = pcs->base_space;
        return alt->type->remap_concrete_color(pconc, alt, pdc, pis, dev, select);
    }
    // An imager state without mapping procedures uses cmap_many. The chosen procedure gets only
    // the tint; the colorant's place on the device is in the component map of pis.
    const kx_color_map_procs* procs = pis->cmap_procs ? pis->cmap_procs : &cmap_many;
    procs->map_separation(pconc[0], pdc, pis, dev, select);
    return 0;
}

int kx_remap_concrete_DeviceN(const frac* pconc, const kq_color_space* pcs, kx_device_color* pdc,
                              const kq_imager_state* pis, kx_device* dev, int select) {
    // As for Separation, pconc holds alternate values when the flag is set and one tint for each
    // colorant otherwise. In the second case map_devicen gets the whole array and finds the
    // colorants' positions through the component map.
    if (pis->component_map.use_alt_cspace) {
        const kq_color_space* alt = pcs->base_space;
        return alt->type->remap_concrete_color(pconc, alt, pdc, pis, dev, select);
    }
    const kx_color_map_procs* procs = pis->cmap_procs ? pis->cmap_procs : &cmap_many;
    procs->map_devicen(pconc, pdc, pis, dev, select);
    return 0;
}

int kx_remap_concrete_DevicePixel(const frac* pconc, const kq_color_space*, kx_device_color* pdc,
                                  const kq_imager_state*, kx_device* dev, int) {
    // The slot holds the 16-bit pattern of the value; the mask is computed
    // in 64 bits so that a device of depth 32 keeps all its bits.
    const int depth = dev->color_info.depth;
    // Shifting a 64-bit value by 64 or more is undefined, so such depths get the full mask
    // directly. On a device of depth 8 the mask is 255, and a value of 300 comes out as 300 & 255
    // = 44.
    const std::uint64_t mask = depth >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << depth) - 1;
    const std::uint64_t value = static_cast<std::uint16_t>(pconc[0]);
    color_set_pure(pdc, value & mask);
    return 0;
}

int kx_remap_Separation(const kq_client_color* pcc, const kq_color_space* pcs, kx_device_color* pdc,
                        const kq_imager_state* pis, kx_device* dev, int select) {
    int code = 0;
    // A separation of type none must leave no marks, so it gets the null pattern and skips colour
    // conversion altogether. Both branches then record the client's tint in the device colour.
    if (pcs->params.separation.sep_type == kq_separation_type_none)
        color_set_null_pattern(pdc);
    else
        code = kx_default_remap_color(pcc, pcs, pdc, pis, dev, select);
    pdc->client_color.paint.values[0] = pcc->paint.values[0];
    pdc->client_color_valid = 1;
    return code;
}

int kx_remap_DeviceN(const kq_client_color* pcc, const kq_color_space* pcs, kx_device_color* pdc,
                     const kq_imager_state* pis, kx_device* dev, int select) {
    const kqicc_profile* profile = pcs->icc_profile;
    // With a matching profile the tint transform is bypassed. Installation has replaced base_space
    // by an ICC space over that profile, so the tints can be given to it directly as profile
    // channels.
    if (profile && pis->component_map.use_alt_cspace) {
        const kq_color_space* alt = pcs->base_space;
        if (!profile->reorder_needed) return alt->type->remap_color(pcc, alt, pdc, pis, dev, select);
        // colorant_order[i] is the profile channel of the space's colorant
        // i: the client component i goes to that channel.
        kq_client_color cc = *pcc;
        const int n = std::min(static_cast<int>(pcs->params.device_n.num_components), kq_client_color_max_components);
        // With colorant_order {2, 0, 1}, tints (0.1, 0.2, 0.3) become (0.2, 0.3, 0.1). Reading
        // from *pcc and writing to the copy keeps a tint from being overwritten before it has been
        // moved.
        for (int i = 0; i < n; ++i) {
            const int to = profile->colorant_order[i];
            if (to >= 0 && to < n) cc.paint.values[to] = pcc->paint.values[i];
        }
        return alt->type->remap_color(&cc, alt, pdc, pis, dev, select);
    }
    return kx_default_remap_color(pcc, pcs, pdc, pis, dev, select);
}

// ---- Installation ---------------------------------------------------------------------------

int kx_install_Separation(kq_color_space* pcs, kq_state* pgs) {
    kx_device* dev = pgs->device;
    kq_separation_params& p = pcs->params.separation;
    kx_devicen_color_map& map = pgs->component_map;
    map.num_components = 1;
    map.cspace_id = pcs->id;
    map.num_colorants = dev->color_info.num_components;
    map.sep_type = p.sep_type;
    map.use_alt_cspace = 0;
    if (p.sep_type == kq_separation_type_named) {
        // An additive device is not asked about the colorant; its colours come from the alternate.
        // On other devices an unknown name has the same effect.
        if (dev->color_info.polarity == kx_cinfo_polarity_additive) {
            map.use_alt_cspace = 1;
        } else {
            const int index = comp_index_of(dev, p.get_colorname_string, p.sep_name);
            if (index < 0)
                map.use_alt_cspace = 1;
            else
                map.color_map[0] = index == kx_max_components ? -1 : index;
        }
    }
    // The copy in the space is what kx_concretize_Separation tests. It has to be written before
    // the alternate is installed, after the choice is final.
    p.use_alt_cspace = map.use_alt_cspace;
    if (p.use_alt_cspace) {
        kq_color_space* alt = pcs->base_space;
        const int code = alt->type->install_cspace(alt, pgs);
        if (code < 0) return code;
    }
    return update_spot_equivalents(dev, pgs);
}

int kx_install_DeviceN(kq_color_space* pcs, kq_state* pgs) {
    kx_device* dev = pgs->device;
    kq_device_n_params& p = pcs->params.device_n;
    kx_devicen_color_map& map = pgs->component_map;
    // Installation has three steps that must stay in order: map the colorants, look for a DeviceN
    // profile, then prepare the alternate. The last step depends on the results of both others.
    const int n = static_cast<int>(p.num_components);
    map.num_components = n;
    map.cspace_id = pcs->id;
    map.num_colorants = dev->color_info.num_components;
    map.sep_type = kq_separation_type_named;
    if (dev->color_info.polarity == kx_cinfo_polarity_additive) {
        map.use_alt_cspace = 1;
    } else {
        // One unknown colorant sends the whole space to the alternate, since the tint transform
        // needs all tints together. Of three colorants with two known, none is painted directly,
        // even though color_map has been filled in for those two.
        bool all_match = true;
        for (int i = 0; i < n; ++i) {
            const int index = comp_index_of(dev, p.get_colorname_string, p.names[i]);
            if (index < 0) {
                all_match = false;
                continue;
            }
            // Entries beyond the size of color_map are not stored, though their lookup still
            // counts towards all_match.
            if (i < kx_max_components) map.color_map[i] = index == kx_max_components ? -1 : index;
        }
        map.use_alt_cspace = all_match ? 0 : 1;
    }
    kqicc_manager* manager = pgs->icc_manager;
    if (manager && manager->devicen_profiles && manager->devicen_profiles->count > 0) {
        kqicc_profile* found = kqicc_finddevicen(pcs, manager);
        // The profile's count moves by the number of references to the space, as each of those is
        // taken to hold one on the profile too. With three references to the space, the new
        // profile gains 3 and the old one loses 3. If no profile matches, the space ends up with
        // none.
        if (found != pcs->icc_profile) {
            kqicc_profile* old = pcs->icc_profile;
            pcs->icc_profile = found;
            if (found) kqicc_profile_reference(found, static_cast<int>(rc_count(pcs)));
            if (old) kqicc_profile_reference(old, -static_cast<int>(rc_count(pcs)));
        }
    }
    p.use_alt_cspace = map.use_alt_cspace;
    if (p.use_alt_cspace) {
        if (pcs->icc_profile) {
            kq_color_space* icc = nullptr;
            const int code = kq_cspace_build_ICC(&icc, nullptr, pgs->memory);
            // If the ICC space cannot be built, the old alternate is still in place and the space
            // remains usable. It is replaced only after the new one is complete.
            if (code < 0) return code;
            // One count for the new space's reference and one that its free
            // procedure gives back.
            icc->icc_profile = pcs->icc_profile;
            kqicc_profile_reference(pcs->icc_profile, 2);
            // The profile gets its new references before the old alternate is released. After an
            // earlier installation that alternate may itself be an ICC space holding the same
            // profile.
            rc_decrement_cs(pcs->base_space, "kx_install_DeviceN");
            pcs->base_space = icc;
        } else {
            kq_color_space* alt = pcs->base_space;
            const int code = alt->type->install_cspace(alt, pgs);
            if (code < 0) return code;
        }
    }
    return update_spot_equivalents(dev, pgs);
}

// ---- Overprint ------------------------------------------------------------------------------

int kx_Separation_overprint_params(const kq_color_space* pcs, kq_state* pgs, kq_overprint_params_t* params) {
    // When the alternate is in use the separation has no device component of its own, so the
    // general spot colour rules apply instead.
    if (pgs->component_map.use_alt_cspace) return kx_spot_colors_overprint_params(pcs, pgs, params);
    const kq_separation_params& p = pcs->params.separation;
    *params = {};
    // With overprint on, all components are retained except the one being drawn: index 4 gives
    // drawn_comps 0x10. For type none, or a stored -1, no bit is set and nothing is drawn. Type
    // all keeps the cleared parameters, so it retains nothing.
    if (pgs->overprint && p.sep_type != kq_separation_type_all) {
        params->retain_any_comps = 1;
        params->retain_spot_comps = 0;
        const int index = pgs->component_map.color_map[0];
        // The separate test on the type is needed because installation does not write color_map[0]
        // for types other than named, so it may still hold the position of an earlier space's
        // colorant.
        if (p.sep_type == kq_separation_type_named && index >= 0 && index < 64)
            params->drawn_comps = std::uint64_t{1} << index;
    }
    pgs->effective_overprint_mode = 0;
    return 0;
}

int kx_DeviceN_overprint_params(const kq_color_space* pcs, kq_state* pgs, kq_overprint_params_t* params) {
    if (pgs->component_map.use_alt_cspace) {
        const kq_color_space* alt = pcs->base_space;
        // A DeviceCMYK alternate has overprint rules of its own, so it is asked with itself as the
        // space. Other alternates are treated as spot colours.
        if (alt->type->index == kq_color_space_index_DeviceCMYK)
            return kx_DeviceCMYK_overprint_params(alt, pgs, params);
        return kx_spot_colors_overprint_params(pcs, pgs, params);
    }
    *params = {};
    params->retain_any_comps = pgs->overprint;
    if (params->retain_any_comps) {
        params->retain_spot_comps = 0;
        const int n = std::min(static_cast<int>(pcs->params.device_n.num_components), kx_max_components);
        for (int i = 0; i < n; ++i) {
            const int index = pgs->component_map.color_map[i];
            // Builds one bit for each painted colorant. A color_map of {0, -1, 5} gives 1 | 32 =
            // 0x21. The range test drops the unpainted entries and keeps the shift below the width
            // of the 64-bit mask.
            if (index >= 0 && index < 64) params->drawn_comps |= std::uint64_t{1} << index;
        }
    }
    pgs->effective_overprint_mode = 0;
    return 0;
}

int kx_set_overprint_Separation(const kq_color_space* pcs, kq_state* pgs) {
    kq_overprint_params_t params;
    const int code = kx_Separation_overprint_params(pcs, pgs, &params);
    if (code < 0) return code;
    return kq_state_update_overprint(pgs, &params);
}

int kx_set_overprint_DeviceN(const kq_color_space* pcs, kq_state* pgs) {
    // The alternate's own set_overprint runs here instead of only its parameter procedure, so it
    // also does the update of the state.
    if (pgs->component_map.use_alt_cspace &&
        pcs->base_space->type->index == kq_color_space_index_DeviceCMYK)
        return pcs->base_space->type->set_overprint(pcs->base_space, pgs);
    kq_overprint_params_t params;
    const int code = kx_DeviceN_overprint_params(pcs, pgs, &params);
    if (code < 0) return code;
    return kq_state_update_overprint(pgs, &params);
}

int kx_set_overprint_DevicePixel(const kq_color_space*, kq_state* pgs) {
    kq_overprint_params_t params{};
    // Raw pixel values have no colorants that could be kept apart, so nothing is retained whatever
    // the state's overprint setting is.
    params.retain_any_comps = 0;
    pgs->effective_overprint_mode = 0;
    return kq_state_update_overprint(pgs, &params);
}

// ---- Finalisation ---------------------------------------------------------------------------

void kx_final_Separation(kq_color_space* pcs) {
    // Gives back the reference that the constructor put into the map. The alternate is not
    // released here, and the pointer is cleared so that the ended space no longer refers to the
    // map.
    map_free(pcs->params.separation.map, "kx_adjust_Separation");
    pcs->params.separation.map = nullptr;
}

void kx_final_DeviceN(kq_color_space* pcs) {
    kq_device_n_params& p = pcs->params.device_n;
    map_free(p.map, "kx_adjust_DeviceN");
    p.map = nullptr;
    for (kq_device_n_attributes* a = p.colorants; a;) {
        // The link is read before the reference is dropped, because that may free the entry. The
        // colorant's space is released first, while the entry still exists.
        kq_device_n_attributes* next = a->next;
        rc_decrement_cs(a->cspace, "kx_final_DeviceN");
        a->cspace = nullptr;
        rc_decrement(a, "kx_adjust_DeviceN");
        a = next;
    }
    p.colorants = nullptr;
    // Unlike the map and the attributes, the names array has no count of its own and belongs to
    // this space alone, so it is freed directly.
    if (p.names) kq_free_object(pcs->rc.memory, p.names, "kx_final_DeviceN");
    p.names = nullptr;
}

// ---- Band-list form -------------------------------------------------------------------------

int kx_serialize_device_n_map(const kq_color_space*, const kq_device_n_map* m, stream* s) {
    const kq_function_t* pfn = get_function(m);
    // Only a function object can be written to the stream. A space with another kind of tint
    // transform, or with none, cannot be put in band-list form, and the caller gets an error.
    if (!pfn) return_error(kq_error_unregistered);
    return kq_function_serialize(pfn, s);
}

// The order is type, name, alternate, tint function, separation type, and a reader has to follow
// it exactly. An error part way leaves what was already written in the stream. The use_alt_cspace
// flag is not written, as it results from installation on a particular device.
int kx_serialize_Separation(const kq_color_space* pcs, stream* s) {
    const kq_separation_params& p = pcs->params.separation;
    int code = kx_serialize_cspace_type(pcs, s);
    if (code < 0) return code;
    if ((code = put(s, &p.sep_name, sizeof p.sep_name)) < 0) return code;
    if ((code = pcs->base_space->type->serialize(pcs->base_space, s)) < 0) return code;
    if ((code = kx_serialize_device_n_map(pcs, p.map, s)) < 0) return code;
    // Copied to a fixed 32-bit integer so that the number of bytes written does not depend on the
    // size of the enumeration.
    const std::int32_t sep_type = p.sep_type;
    return put(s, &sep_type, sizeof sep_type);
}

int kx_serialize_DeviceN(const kq_color_space* pcs, stream* s) {
    const kq_device_n_params& p = pcs->params.device_n;
    int code = kx_serialize_cspace_type(pcs, s);
    if (code < 0) return code;
    if ((code = put(s, &p.num_components, sizeof p.num_components)) < 0) return code;
    // The count goes first so that a reader knows how many names follow. The names are written as
    // their stored values and not as text; attributes and any attached profile are left out.
    if ((code = put(s, p.names, static_cast<std::uint32_t>(sizeof(kq_separation_name) * p.num_components))) < 0)
        return code;
    if ((code = pcs->base_space->type->serialize(pcs->base_space, s)) < 0) return code;
    return kx_serialize_device_n_map(pcs, p.map, s);
}

int kx_serialize_DevicePixel(const kq_color_space* pcs, stream* s) {
    const int code = kx_serialize_cspace_type(pcs, s);
    if (code < 0) return code;
    const std::int32_t depth = pcs->params.pixel.depth;
    return put(s, &depth, sizeof depth);
}

// ---- The DeviceN profile of a space -----------------------------------------------------------

kqicc_profile* kqicc_finddevicen(const kq_color_space* pcs, kqicc_manager* icc_manager) {
    // Looks for a registered profile whose channel count and colorant names fit the space. Besides
    // returning it, this records in the profile how the space's colorants map to its channels,
    // which kx_remap_DeviceN uses afterwards. No reference is taken; the caller does that.
    if (!icc_manager || !icc_manager->devicen_profiles || !is_device_n(pcs)) return nullptr;
    const kq_device_n_params& p = pcs->params.device_n;
    const int n = static_cast<int>(p.num_components);
    for (kqicc_devicen_entry* e = icc_manager->devicen_profiles->head; e; e = e->next) {
        kqicc_profile* profile = e->iccprofile;
        if (!profile || profile->channels_in != n) continue;
        if (n == 0) return profile;
        // Keeps the local order array within bounds.
        if (n > KQICC_MAX_CHAN) continue;
        const kqicc_colorname_list* names = profile->colorant_names;
        bool reorder = false;
        int order[KQICC_MAX_CHAN];
        for (int i = 0; i < n; ++i) {
            const std::uint8_t* str;
            std::uint32_t len;
            int found = -1;
            // A colorant's channel is its position in the profile's name list. If the list is
            // Cyan, Orange and the space has Orange, Cyan, the order becomes {1, 0} and reordering
            // is needed.
            if (names && name_bytes(p.get_colorname_string, icc_manager->memory, p.names[i], &str, &len)) {
                int j = 0;
                for (const kqicc_colorname* c = names->head; c; c = c->next, ++j) {
                    if (c->length >= 0 && static_cast<std::uint32_t>(c->length) >= len &&
                        std::memcmp(c->name, str, len) == 0) {
                        found = j;
                        break;
                    }
                }
            }
            if (found < 0) return nullptr;
            order[i] = found;
            if (found != i) reorder = true;
        }
        // The order is gathered locally and copied only after all colorants have been found, so a
        // failed match leaves the profile's previous order untouched.
        for (int i = 0; i < n; ++i) profile->colorant_order[i] = order[i];
        profile->reorder_needed = reorder ? 1 : 0;
        return profile;
    }
    return nullptr;
}

// ---- The types --------------------------------------------------------------------------------

const kq_color_space_type kq_color_space_type_Separation = {
    .index = kq_color_space_index_Separation,
    .can_be_base_space = 1,
    .can_be_alt_space = 0,
    .stype = &st_color_space,
    .num_components = kx_num_components_1,                     // num_components
    .init_color = kx_init_Separation,                          // init_color
    .restrict_color = kx_restrict01_paint_1,                   // restrict_color
    .concrete_space = kx_concrete_space_Separation,            // concrete_space
    .concretize_color = kx_concretize_Separation,              // concretize_color
    .remap_concrete_color = kx_remap_concrete_Separation,      // remap_concrete_color
    .remap_color = kx_remap_Separation,                        // remap_color
    .install_cspace = kx_install_Separation,                   // install_cspace
    .set_overprint = kx_set_overprint_Separation,              // set_overprint
    .final = kx_final_Separation,                              // final
    .adjust_color_count = kx_no_adjust_color_count,            // adjust_color_count
    .serialize = kx_serialize_Separation,                      // serialize
    .is_linear = kx_cspace_is_linear_default,                  // is_linear
};

// The alternate flag is zero here, as it is for the other two types, so the constructors reject
// such a space as an alternate. Most of the procedures depend on the component map, which
// install_cspace has to set before colours are remapped.
const kq_color_space_type kq_color_space_type_DeviceN = {
    .index = kq_color_space_index_DeviceN,
    .can_be_base_space = 1,
    .can_be_alt_space = 0,
    .stype = &st_color_space,
    .num_components = kx_num_components_DeviceN,               // num_components
    .init_color = kx_init_DeviceN,                             // init_color
    .restrict_color = kx_restrict_DeviceN,                     // restrict_color
    .concrete_space = kx_concrete_space_DeviceN,               // concrete_space
    .concretize_color = kx_concretize_DeviceN,                 // concretize_color
    .remap_concrete_color = kx_remap_concrete_DeviceN,         // remap_concrete_color
    .remap_color = kx_remap_DeviceN,                           // remap_color
    .install_cspace = kx_install_DeviceN,                      // install_cspace
    .set_overprint = kx_set_overprint_DeviceN,                 // set_overprint
    .final = kx_final_DeviceN,                                 // final
    .adjust_color_count = kx_no_adjust_color_count,            // adjust_color_count
    .serialize = kx_serialize_DeviceN,                         // serialize
    .is_linear = kx_cspace_is_linear_default,                  // is_linear
};

// This space owns no map, names or alternate, so it needs no final procedure. Its installation
// procedure is not one that fills the component map, and its concretize and remap procedures do
// not read it.
const kq_color_space_type kq_color_space_type_DevicePixel = {
    .index = kq_color_space_index_DevicePixel,
    .can_be_base_space = 1,
    .can_be_alt_space = 0,
    .stype = &st_base_color_space,
    .num_components = kx_num_components_1,                     // num_components
    .init_color = kx_init_paint_1,                             // init_color
    .restrict_color = kx_restrict_DevicePixel,                 // restrict_color
    .concrete_space = kx_same_concrete_space,                  // concrete_space
    .concretize_color = kx_concretize_DevicePixel,             // concretize_color
    .remap_concrete_color = kx_remap_concrete_DevicePixel,     // remap_concrete_color
    .remap_color = kx_default_remap_color,                     // remap_color
    .install_cspace = kx_no_install_cspace,                    // install_cspace
    .set_overprint = kx_set_overprint_DevicePixel,             // set_overprint
    .final = nullptr,                                          // final
    .adjust_color_count = kx_no_adjust_color_count,            // adjust_color_count
    .serialize = kx_serialize_DevicePixel,                     // serialize
    .is_linear = kx_cspace_is_linear_default,                  // is_linear
};

}  // namespace corvane
