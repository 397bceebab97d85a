// Colour mapping from client colour to device colour: the remap entry point,
// the device spaces' remap and concretise procedures, and the two mapping
// sets with their common steps (colour model, alpha, transfer, encoding or
// halftoning).
#include "base/color/color_remap.h"

#include "base/color/cmap_procs.h"
#include "base/color/cmm_lcms.h"
#include "base/color/devn_params.h"
#include "base/color/icc_cspace.h"
#include "base/color/icc_link_cache.h"
#include "base/color/dc_pure.h"
#include "base/color/ht_render.h"
#include "base/color/icc_manager.h"
#include "base/color/transfer_map.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/device/forward_device.h"
#include "base/state/gstate.h"

namespace corvane {

namespace {

// The first halftone rendering failure since kx_remap_color began; the
// mapping procedures return nothing, so the failure waits here.
thread_local int render_error = 0;

// Size of the component arrays below. Loops over them are bounded by device_comps, never by the
// device's own count alone.
constexpr int max_comps = KX_DEVICE_COLOR_MAX_COMPONENTS;

int device_comps(const kx_device* dev) {
    const int n = dev->color_info.num_components;
    return n < max_comps ? n : max_comps;
}

// Applies the effective transfer of component i.
frac transfer_one(const kq_imager_state* pis, const kx_device* dev, int i, frac v) {
    // Without a state, or without a map for this component, the value passes through. The identity
    // is also skipped, which keeps the value exact instead of sending it through a sampled table.
    const kx_transfer_map* map = pis ? pis->effective_transfer[i] : nullptr;
    if (!map || map->proc == kq_identity_transfer) return v;
    if (dev->color_info.polarity == kx_cinfo_polarity_additive) return kx_map_color_frac(map, v);
    // Transfer functions work on light, not ink, so a subtractive component is turned over before
    // and after. With an inverting map, 0.75 of ink becomes 0.25, is mapped to 0.75 and ends as
    // 0.25.
    return static_cast<frac>(frac_1 - kx_map_color_frac(map, static_cast<frac>(frac_1 - v)));
}

// Works in place on device components, so the colour model must have run first. Running it twice
// on the same array would apply the transfer twice.
void apply_transfer(frac* cm, const kq_imager_state* pis, const kx_device* dev) {
    const int n = device_comps(dev);
    for (int i = 0; i < n; ++i) cm[i] = transfer_one(pis, dev, i, cm[i]);
}

// Gray on a subtractive device whose C, M, Y and K were found: only black
// takes its transfer.
void apply_transfer_gray(frac* cm, const kq_imager_state* pis, kx_device* dev) {
    kx_device_color_info& ci = dev->color_info;
    if (ci.polarity != kx_cinfo_polarity_additive) {
        // -1 means that the device's colour model has not been examined yet. The check records its
        // answer in color_info, so later colours skip it.
        if (ci.opmode == -1) check_cmyk_color_model_comps(dev);
        if (ci.opmode == 1) {
            const int k = ci.black_component;
            // When the black component lies outside the components handled here, none takes a
            // transfer. The return keeps the other inks from reaching apply_transfer, where an
            // inverting map would turn no ink into full ink.
            if (k >= 0 && k < device_comps(dev)) cm[k] = transfer_one(pis, dev, k, cm[k]);
            return;
        }
    }
    apply_transfer(cm, pis, dev);
}

const kx_cm_color_map_procs* model_of(kx_device* dev) {
    return dev->procs.get_color_mapping_procs(dev);
}

// Encodes the fractions; false when the device refuses (no colour).
bool encode_pure(const frac* cm, kx_device_color* pdc, kx_device* dev) {
    // Zero-filled because the encoder is handed a bare pointer and only the first n entries are
    // written here.
    kx_color_value cv[max_comps] = {};
    const int n = device_comps(dev);
    for (int i = 0; i < n; ++i) cv[i] = frac2cv(cm[i]);
    const kx_color_index color = dev->procs.encode_color(dev, cv);
    // pdc is left untouched on refusal, so the caller can still have it filled by the halftone
    // renderer.
    if (color == kx_no_color_index) return false;
    color_set_pure(pdc, color);
    return true;
}

// Common end of the halftoned mappings and of refused direct ones. cm must hold device components
// with alpha and transfer already applied, as neither is looked at again here.
void render_halftone(const frac* cm, kx_device_color* pdc, const kq_imager_state* pis,
                     kx_device* dev, int select) {
    // The lowest bit of select picks one of two screen phases. Without a state the renderer gets
    // neither phase nor halftone.
    const kq_int_point* phase = pis ? &pis->screen_phase[select & 1] : nullptr;
    int code = kx_render_device_DeviceN(cm, pdc, dev, pis ? pis->device_halftone : nullptr, phase);
    // A result of 1 means that the device colour was chosen but still has to be loaded through its
    // own type before use; a failure in that step counts like one in the rendering.
    if (code == 1) code = pdc->type->load(pdc, pis, dev, select);
    // Only the first failure is kept, so a later one cannot hide the cause. kx_remap_color
    // collects it; code that calls a space's remap procedure directly gets no sign of it from
    // here.
    if (code < 0 && render_error == 0) render_error = code;
}

// ---- Halftoned set ----

void cmap_gray_halftoned(frac gray, kx_device_color* pdc, const kq_imager_state* pis,
                         kx_device* dev, int select) {
    // The order of steps is shared by the whole set: colour model first, since transfer maps
    // belong to device components, then transfer, then rendering.
    frac cm[max_comps] = {};
    model_of(dev)->map_gray(dev, gray, cm);
    apply_transfer_gray(cm, pis, dev);
    render_halftone(cm, pdc, pis, dev, select);
}

void cmap_rgb_halftoned(frac r, frac g, frac b, kx_device_color* pdc, const kq_imager_state* pis,
                        kx_device* dev, int select) {
    frac cm[max_comps] = {};
    model_of(dev)->map_rgb(dev, pis, r, g, b, cm);
    apply_transfer(cm, pis, dev);
    render_halftone(cm, pdc, pis, dev, select);
}

void cmap_cmyk_halftoned(frac c, frac m, frac y, frac k, kx_device_color* pdc,
                         const kq_imager_state* pis, kx_device* dev, int select) {
    frac cm[max_comps] = {};
    model_of(dev)->map_cmyk(dev, c, m, y, k, cm);
    apply_transfer(cm, pis, dev);
    render_halftone(cm, pdc, pis, dev, select);
}

// Multiplies each component by alpha, so 16380 at an alpha of 8190 becomes 4095. The product is
// formed in 32 bits: at most 32760 * 32760 = 1073217600, which fits, where a frac would overflow.
void scale_alpha(frac* cm, frac alpha, const kx_device* dev) {
    if (alpha == frac_1) return;
    const int n = device_comps(dev);
    for (int i = 0; i < n; ++i) cm[i] = static_cast<frac>(static_cast<std::int32_t>(cm[i]) * alpha / frac_1);
}

void cmap_rgb_alpha_halftoned(frac r, frac g, frac b, frac alpha, kx_device_color* pdc,
                              const kq_imager_state* pis, kx_device* dev, int select) {
    frac cm[max_comps] = {};
    model_of(dev)->map_rgb(dev, pis, r, g, b, cm);
    // Alpha goes in before the transfer, so the transfer sees the scaled level. The direct variant
    // keeps the same order, which makes both give the same components.
    scale_alpha(cm, alpha, dev);
    apply_transfer(cm, pis, dev);
    render_halftone(cm, pdc, pis, dev, select);
}

// Separation and DeviceN tints placed by the state's component map.
void place_separation(frac tint, frac* cm, const kq_imager_state* pis, const kx_device* dev) {
    const kx_devicen_color_map& map = pis->component_map;
    // Marks every colorant with the same tint. The tint counts ink, so on an additive device it is
    // turned over: a full tint of 32760 becomes 0, no light.
    if (map.sep_type == 1) {   // all
        const frac v = dev->color_info.polarity == kx_cinfo_polarity_additive
                           ? static_cast<frac>(frac_1 - tint)
                           : tint;
        const int n = map.num_colorants < device_comps(dev) ? map.num_colorants : device_comps(dev);
        for (int i = 0; i < n; ++i) cm[i] = v;
        return;
    }
    // A colorant the device lacks has an index outside the range and marks nothing; cm then keeps
    // the zeros the caller filled it with.
    const int j = map.color_map[0];
    if (j >= 0 && j < device_comps(dev)) cm[j] = tint;
}

void place_devicen(const frac* in, frac* cm, const kq_imager_state* pis, const kx_device* dev) {
    const kx_devicen_color_map& map = pis->component_map;
    int n = map.num_components;
    if (n > kx_max_components) n = kx_max_components;
    // Runs from the last component down, so when two inputs are mapped to one device component the
    // earlier input wins. Inputs without a place on the device are dropped.
    for (int j = n - 1; j >= 0; --j) {
        const int d = map.color_map[j];
        if (d >= 0 && d < device_comps(dev)) cm[d] = in[j];
    }
}

// The conversion needs both a device that reports four process colorants and a profile that takes
// four channels; a missing profile rules it out.
bool devicen_needs_icc_cmyk(kx_device* dev) {
    return devicen_has_cmyk(dev) && dev->icc_profile && dev->icc_profile->channels_in == 4;
}

void cmap_separation_halftoned(frac tint, kx_device_color* pdc, const kq_imager_state* pis,
                               kx_device* dev, int select) {
    frac cm[max_comps] = {};
    place_separation(tint, cm, pis, dev);
    apply_transfer(cm, pis, dev);
    render_halftone(cm, pdc, pis, dev, select);
}

void cmap_devicen_halftoned(const frac* pcc, kx_device_color* pdc, const kq_imager_state* pis,
                            kx_device* dev, int select) {
    frac cm[max_comps] = {};
    place_devicen(pcc, cm, pis, dev);
    // Comes after the placing, because it converts the first four device components, and before
    // the transfer, which has to act on the converted values.
    if (devicen_needs_icc_cmyk(dev)) devicen_icc_cmyk(cm, pis, dev);
    apply_transfer(cm, pis, dev);
    render_halftone(cm, pdc, pis, dev, select);
}

// ---- Direct set ----

void cmap_gray_direct(frac gray, kx_device_color* pdc, const kq_imager_state* pis, kx_device* dev,
                      int select) {
    frac cm[max_comps] = {};
    model_of(dev)->map_gray(dev, gray, cm);
    apply_transfer_gray(cm, pis, dev);
    // Starts again from the client's gray, not from cm. cmap_gray_halftoned applies the transfer
    // itself, so passing it values that already carry one would apply it twice.
    if (!encode_pure(cm, pdc, dev)) cmap_gray_halftoned(gray, pdc, pis, dev, select);
}

void cmap_rgb_direct(frac r, frac g, frac b, kx_device_color* pdc, const kq_imager_state* pis,
                     kx_device* dev, int select) {
    frac cm[max_comps] = {};
    model_of(dev)->map_rgb(dev, pis, r, g, b, cm);
    apply_transfer(cm, pis, dev);
    if (!encode_pure(cm, pdc, dev)) cmap_rgb_halftoned(r, g, b, pdc, pis, dev, select);
}

void cmap_cmyk_direct(frac c, frac m, frac y, frac k, kx_device_color* pdc,
                      const kq_imager_state* pis, kx_device* dev, int select) {
    // This procedure is also the CMYK entry of cmap_few, so it has to ask the device itself
    // whether to halftone instead of relying on which set was chosen.
    if (kx_device_halftones(dev)) {
        cmap_cmyk_halftoned(c, m, y, k, pdc, pis, dev, select);
        return;
    }
    frac cm[max_comps] = {};
    model_of(dev)->map_cmyk(dev, c, m, y, k, cm);
    apply_transfer(cm, pis, dev);
    // cm already carries the transfer, so it goes straight to the renderer and no step is
    // repeated.
    if (!encode_pure(cm, pdc, dev)) render_halftone(cm, pdc, pis, dev, select);
}

void cmap_rgb_alpha_direct(frac r, frac g, frac b, frac alpha, kx_device_color* pdc,
                           const kq_imager_state* pis, kx_device* dev, int select) {
    frac cm[max_comps] = {};
    model_of(dev)->map_rgb(dev, pis, r, g, b, cm);
    scale_alpha(cm, alpha, dev);
    apply_transfer(cm, pis, dev);
    const kx_color_value cv_alpha = frac2cv(alpha);
    kx_color_index color;
    // A device without an alpha procedure of its own, or a fully opaque colour, is encoded like
    // any other colour. Alpha then shows only in the components, which scale_alpha has already
    // reduced.
    if (dev->procs.map_rgb_alpha_color == kx_default_map_rgb_alpha_color || cv_alpha == 65535) {
        kx_color_value cv[max_comps] = {};
        for (int i = 0; i < device_comps(dev); ++i) cv[i] = frac2cv(cm[i]);
        color = dev->procs.encode_color(dev, cv);
    } else {
        // This call takes exactly three components plus alpha. The components were already
        // multiplied by alpha, so the device must not scale them again.
        color = dev->procs.map_rgb_alpha_color(dev, frac2cv(cm[0]), frac2cv(cm[1]), frac2cv(cm[2]),
                                               cv_alpha);
    }
    if (color != kx_no_color_index) {
        color_set_pure(pdc, color);
        return;
    }
    // Both ways of encoding can refuse. The halftoned variant then works from the original r, g
    // and b, as cm has been scaled and has had its transfer.
    cmap_rgb_alpha_halftoned(r, g, b, alpha, pdc, pis, dev, select);
}

void cmap_separation_direct(frac tint, kx_device_color* pdc, const kq_imager_state* pis,
                            kx_device* dev, int select) {
    frac cm[max_comps] = {};
    place_separation(tint, cm, pis, dev);
    apply_transfer(cm, pis, dev);
    if (!encode_pure(cm, pdc, dev)) render_halftone(cm, pdc, pis, dev, select);
}

void cmap_devicen_direct(const frac* pcc, kx_device_color* pdc, const kq_imager_state* pis,
                         kx_device* dev, int select) {
    frac cm[max_comps] = {};
    place_devicen(pcc, cm, pis, dev);
    if (devicen_needs_icc_cmyk(dev)) devicen_icc_cmyk(cm, pis, dev);
    apply_transfer(cm, pis, dev);
    if (!encode_pure(cm, pdc, dev)) render_halftone(cm, pdc, pis, dev, select);
}

bool cmap_direct_is_halftoned(const kq_imager_state*, const kx_device*) { return false; }
bool cmap_halftoned_is_halftoned(const kq_imager_state*, const kx_device*) { return true; }

// A state on which no set was chosen yet, or no state at all, maps directly.
const kx_color_map_procs* procs_of(const kq_imager_state* pis) {
    return pis && pis->cmap_procs ? pis->cmap_procs : &cmap_many;
}

// Keeps the colour as the client gave it, before any conversion, next to the device colour. The
// second bound guards the fixed array when a space reports more components than it holds.
void save_client(const kq_client_color* pcc, int n, kx_device_color* pdc) {
    for (int i = 0; i < n && i < kq_client_color_max_components; ++i)
        pdc->client_color.paint.values[i] = pcc->paint.values[i];
    pdc->client_color_valid = 1;
}

bool opaque(const kq_imager_state* pis) { return !pis || pis->alpha == 65535; }
// Reads the state without a null test, so it may be called only after opaque has said no, which it
// never does for a null state.
frac alpha_frac(const kq_imager_state* pis) { return cv2frac(pis->alpha); }

}  // namespace

const kx_color_map_procs cmap_many = {
    .map_gray = cmap_gray_direct,
    .map_rgb = cmap_rgb_direct,
    .map_cmyk = cmap_cmyk_direct,
    .map_rgb_alpha = cmap_rgb_alpha_direct,
    .map_separation = cmap_separation_direct,
    .map_devicen = cmap_devicen_direct,
    .is_halftoned = cmap_direct_is_halftoned,
};

// For devices with few levels. CMYK shares the direct entry because that procedure tests the
// device and switches to halftoning by itself.
const kx_color_map_procs cmap_few = {
    .map_gray = cmap_gray_halftoned,
    .map_rgb = cmap_rgb_halftoned,
    .map_cmyk = cmap_cmyk_direct,
    .map_rgb_alpha = cmap_rgb_alpha_halftoned,
    .map_separation = cmap_separation_halftoned,
    .map_devicen = cmap_devicen_halftoned,
    .is_halftoned = cmap_halftoned_is_halftoned,
};

// A separate object with the same procedures: it behaves like cmap_many, but comparing its address
// with &cmap_many fails.
const kx_color_map_procs cmap_procs_default = cmap_many;

frac kx_unit_frac(float v) {
    if (v < 0.0f) return 0;
    if (v >= 1.0f) return frac_1;
    // The added 1/65520 is half a unit of 1/32760, so the cast rounds to nearest: 0.5 gives
    // 16380.5 and is stored as 16380. As v is below 1 here, the result cannot pass 32760.
    return static_cast<frac>(static_cast<int>((v + 1.0f / 65520) * frac_1));
}

// Remaps the state's current colour for its own device. It is the one entry that clears
// render_error first and reads it afterwards, so rendering failures reach the caller only this
// way.
int kx_remap_color(kq_state* pgs) {
    const kq_color_space* pcs = pgs->color[0].color_space;
    render_error = 0;
    int code = pcs->type->remap_color(pgs->color[0].client_color, pcs, pgs->color[0].device_color,
                                      pgs, pgs->device, 0);
    // An error from the remap itself takes precedence. Clearing the variable afterwards keeps this
    // failure from being reported for a later colour.
    if (code >= 0 && render_error < 0) code = render_error;
    render_error = 0;
    if (code < 0) return code;
    // Reached only with a valid device colour. In this mode the overprint setup follows each
    // remap, and its result becomes the result of the call.
    if (pgs->effective_overprint_mode == 1) return kq_do_set_overprint(pgs);
    return code;
}

// For spaces that are not device spaces themselves: the colour is first brought into the concrete
// space, and that space's own procedure then maps it to the device.
int kx_default_remap_color(const kq_client_color* pcc, const kq_color_space* pcs,
                           kx_device_color* pdc, const kq_imager_state* pis, kx_device* dev,
                           int select) {
    frac conc[max_comps];
    int n = kq_color_space_num_components(pcs);
    const kq_color_space* pconcs = pcs->type->concrete_space(pcs, pis);
    int code = pcs->type->concretize_color(pcc, pcs, conc, pis, dev);
    if (code < 0) return code;
    // Tested before the device colour is written, so a space without a usable concrete space
    // leaves pdc as it was.
    if (!pconcs || !pconcs->type->remap_concrete_color) return kq_error_rangecheck;
    code = pconcs->type->remap_concrete_color(conc, pconcs, pdc, pis, dev, select);
    // The component count may be negative for some spaces; only its size says how many values to
    // keep. It is the client space's count, not that of the concrete space.
    if (n < 0) n = -n;
    save_client(pcc, n, pdc);
    return code;
}

namespace {
// Clamps each value to 0..1 on the way, so later steps can rely on fractions within 0..32760.
int concretize_n(const kq_client_color* pcc, frac* pconc, int n) {
    for (int i = 0; i < n; ++i) pconc[i] = kx_unit_frac(pcc->paint.values[i]);
    return 0;
}
}  // namespace

int kx_concretize_DeviceGray(const kq_client_color* pcc, const kq_color_space*, frac* pconc,
                             const kq_imager_state*, kx_device*) {
    return concretize_n(pcc, pconc, 1);
}
int kx_concretize_DeviceRGB(const kq_client_color* pcc, const kq_color_space*, frac* pconc,
                            const kq_imager_state*, kx_device*) {
    return concretize_n(pcc, pconc, 3);
}
int kx_concretize_DeviceCMYK(const kq_client_color* pcc, const kq_color_space*, frac* pconc,
                             const kq_imager_state*, kx_device*) {
    return concretize_n(pcc, pconc, 4);
}

int kx_remap_concrete_DGray(const frac* pconc, const kq_color_space*, kx_device_color* pdc,
                            const kq_imager_state* pis, kx_device* dev, int select) {
    const kx_color_map_procs* procs = procs_of(pis);
    if (opaque(pis))
        procs->map_gray(pconc[0], pdc, pis, dev, select);
    else
        procs->map_rgb_alpha(pconc[0], pconc[0], pconc[0], alpha_frac(pis), pdc, pis, dev, select);
    return 0;
}

int kx_remap_concrete_DRGB(const frac* pconc, const kq_color_space*, kx_device_color* pdc,
                           const kq_imager_state* pis, kx_device* dev, int select) {
    const kx_color_map_procs* procs = procs_of(pis);
    if (opaque(pis))
        procs->map_rgb(pconc[0], pconc[1], pconc[2], pdc, pis, dev, select);
    else
        procs->map_rgb_alpha(pconc[0], pconc[1], pconc[2], alpha_frac(pis), pdc, pis, dev, select);
    return 0;
}

int kx_remap_concrete_DCMYK(const frac* pconc, const kq_color_space*, kx_device_color* pdc,
                            const kq_imager_state* pis, kx_device* dev, int select) {
    // Neither set has an alpha form for CMYK, so the state's alpha is not consulted here.
    procs_of(pis)->map_cmyk(pconc[0], pconc[1], pconc[2], pconc[3], pdc, pis, dev, select);
    return 0;
}

namespace {
// Shortcut for the three device spaces, which are their own concrete space: no lookup of another
// space is needed and concretising cannot fail. n must be at most 4, the size of conc.
int remap_device(const kq_client_color* pcc, const kq_color_space* pcs, kx_device_color* pdc,
                 const kq_imager_state* pis, kx_device* dev, int select, int n,
                 int (*concrete)(const frac*, const kq_color_space*, kx_device_color*,
                                 const kq_imager_state*, kx_device*, int)) {
    frac conc[4];
    concretize_n(pcc, conc, n);
    save_client(pcc, n, pdc);
    return concrete(conc, pcs, pdc, pis, dev, select);
}
}  // namespace

int kx_remap_DeviceGray(const kq_client_color* pcc, const kq_color_space* pcs, kx_device_color* pdc,
                        const kq_imager_state* pis, kx_device* dev, int select) {
    return remap_device(pcc, pcs, pdc, pis, dev, select, 1, kx_remap_concrete_DGray);
}
int kx_remap_DeviceRGB(const kq_client_color* pcc, const kq_color_space* pcs, kx_device_color* pdc,
                       const kq_imager_state* pis, kx_device* dev, int select) {
    return remap_device(pcc, pcs, pdc, pis, dev, select, 3, kx_remap_concrete_DRGB);
}
int kx_remap_DeviceCMYK(const kq_client_color* pcc, const kq_color_space* pcs, kx_device_color* pdc,
                        const kq_imager_state* pis, kx_device* dev, int select) {
    return remap_device(pcc, pcs, pdc, pis, dev, select, 4, kx_remap_concrete_DCMYK);
}

// ---- Choosing the set ---------------------------------------------------------------------

bool kx_device_halftones(const kx_device* dev) {
    const kx_device_color_info& ci = dev->color_info;
    // A single component counts as gray only when the device names a gray index; otherwise the
    // colour maximum decides, as it does with several components.
    if (ci.num_components > 1 || ci.gray_index == kx_cinfo_no_gray_index) return ci.max_color <= 30;
    return ci.max_gray <= 30;
}

const kx_color_map_procs* kx_default_get_cmap_procs(const kq_imager_state*, const kx_device* dev) {
    return kx_device_halftones(dev) ? &cmap_few : &cmap_many;
}

const kx_color_map_procs* kx_get_cmap_procs(const kq_imager_state* pis, const kx_device* dev) {
    // A state may bring its own chooser; without one the device's levels decide.
    return pis->get_cmap_procs ? pis->get_cmap_procs(pis, dev) : kx_default_get_cmap_procs(pis, dev);
}

// Stores the choice in the state, where the remap procedures read it. It belongs to one device and
// has to be made again when colours are to be mapped for another.
void kx_set_cmap_procs(kq_imager_state* pis, const kx_device* dev) {
    pis->cmap_procs = kx_get_cmap_procs(pis, dev);
}

// Finishes a colour that is already in device components, so no colour model is applied. The
// caller says which of the remaining steps are still due.
void cmap_transfer_halftone(const kx_color_value* pconc, kx_device_color* pdc,
                            const kq_imager_state* pis, kx_device* dev, bool has_transfer,
                            bool has_halftone, int select) {
    frac cm[max_comps] = {};
    const int n = device_comps(dev);
    for (int i = 0; i < n; ++i) cm[i] = cv2frac(pconc[i]);
    // Uses the gray rule: on a subtractive device in overprint mode 1 only black takes its
    // transfer, as it does for a gray colour.
    if (has_transfer) apply_transfer_gray(cm, pis, dev);
    if (has_halftone) {
        render_halftone(cm, pdc, pis, dev, select);
        return;
    }
    encode_pure(cm, pdc, dev);
}

int kx_device_uses_std_cmap_procs(kx_device* dev, const kq_imager_state*) {
    if (!dev->icc_profile) return 0;
    // A forwarding device (a band's memory device over its printer, for
    // one) maps colours as its target does: judge the target's table.
    const kx_cm_color_map_procs* procs = fwd_uses_fwd_cmap_procs(dev) ? fwd_get_target_cmap_procs(dev)
                                                                      : dev->procs.get_color_mapping_procs(dev);
    // Compares tables by address, so a device with a table of its own counts as non-standard even
    // if it maps alike. The table must also fit the profile: three channels with the CMYK table
    // gives 0.
    switch (dev->icc_profile->channels_in) {
    case 1: return procs == &DeviceGray_procs;
    case 3: return procs == &DeviceRGB_procs;
    case 4: return procs == &DeviceCMYK_procs;
    default: return 0;
    }
}

int devicen_has_cmyk(kx_device* dev) {
    // Devices without the procedure, or returning no parameters, count as having no CMYK process
    // colorants.
    const kx_devn_params* p = dev->procs.ret_devn_params ? dev->procs.ret_devn_params(dev) : nullptr;
    return p && p->process_count == 4 ? 1 : 0;
}

// The four process components through the link from the default CMYK
// profile to the device's; without a link they stay as they are.
int devicen_icc_cmyk(frac* pcc, const kq_imager_state* pis, kx_device* dev) {
    // Each way out returns 0, whether or not anything was converted, so callers need not check.
    // pcc must have at least four entries, with the process components first.
    if (!pis || !pis->icc_manager || !pis->icc_manager->cmyk_default) return 0;
    const kqicc_rendering_param params = kx_icc_color_params(pis);
    kqiccmanage_link* link = kqicc_get_link_profile(pis, dev, pis->icc_manager->cmyk_default, dev->icc_profile,
                                                    &params, pis->memory, 0);
    if (!link) return 0;
    // An identity link would change nothing, so the values skip the trip to 16 bits and back and
    // keep their precision.
    if (!link->is_identity) {
        std::uint16_t in[4], out[4] = {};
        for (int i = 0; i < 4; ++i) in[i] = frac2cv(pcc[i]);
        // The values are copied back only after a successful transform; on failure the originals
        // stand. The rounding is that of kx_unit_frac: 65535 gives 32760.5, stored as 32760.
        if (kqcms_transform_color(link->cmm_link, in, out, 2, nullptr) >= 0)
            for (int i = 0; i < 4; ++i) pcc[i] = static_cast<frac>((out[i] / 65535.0 + 1.0 / 65520.0) * frac_1);
    }
    // Reached with or without a transform, since every link obtained above must be given back.
    kqicc_release_link(link);
    return 0;
}

}  // namespace corvane
