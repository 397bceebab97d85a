// DeviceN support of output devices: colorant lookup, the order-map colour
// model, the separation parameters and the sample rendering dictionary.
#include "base/color/devn_params.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "base/color/cie.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/device/device_color_defaults.h"
#include "base/device/device_mgmt.h"
#include "base/devices/printer.h"
#include "base/param/param_list.h"
#include "base/transparency/pdf14_color.h"

namespace corvane {

// Resolves colorant names to device components, converts gray, RGB and CMYK colours to those
// components, and reads and reports the separation parameters. A name resolves first to an index,
// process colorants before separations, and order_map then turns that index into an output
// position or marks it as not painted. Parameter changes are worked out on a copy and then
// committed, because the name strings are owned by the separation list and have to be freed
// exactly once. The last part builds a sample colour rendering dictionary on request.
const char* const DeviceCMYKComponents[5] = {"Cyan", "Magenta", "Yellow", "Black", nullptr};

void devn_identity_order_map(kx_devn_order_map& map) {
    for (int i = 0; i < kx_max_process_names + kx_max_separations; ++i) map[i] = i;
}

namespace {

constexpr int order_map_size = kx_max_process_names + kx_max_separations;

bool same_name(const std::uint8_t* a, int alen, const char* b, int blen) {
    // Names carry a length and need no terminator, so the lengths are compared first. Two empty
    // names match without memcmp, whose pointers could be null in that case.
    return alen == blen && (blen == 0 || std::memcmp(a, b, static_cast<std::size_t>(blen)) == 0);
}

int standard_index(const kx_devn_params* p, const char* name, int size) {
    if (!p->process_names) return -1;
    // The name list ends at a null entry. The match is exact, including case and length, so "cyan"
    // does not find "Cyan".
    for (int i = 0; p->process_names[i] && i < kx_max_process_names; ++i) {
        const char* std_name = p->process_names[i];
        if (static_cast<int>(std::strlen(std_name)) == size &&
            std::memcmp(std_name, name, static_cast<std::size_t>(size)) == 0)
            return i;
    }
    return -1;
}

// Separation names live in the stable memory of the device's memory.
kq_memory_t* names_memory(const kx_device* dev) {
    // Without device memory this gives null; copy_name then reports failure, and the functions
    // that free names skip the release.
    return dev->memory ? kq_memory_stable(dev->memory) : nullptr;
}

bool copy_name(kq_memory_t* mem, const std::uint8_t* data, std::uint32_t size, devn_separation_name* out,
               const char* cname) {
    if (!mem) return false;
    // An empty name still gets one byte, so every stored name has a pointer of its own.
    // free_new_names relies on that, as it tells names apart by pointer.
    auto* copy = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, size ? size : 1, cname));
    if (!copy) return false;
    if (size) std::memcpy(copy, data, size);
    out->size = static_cast<int>(size);
    out->data = copy;
    return true;
}

// Called when slot k receives a new name, since a CMYK equivalent known for the previous name says
// nothing about the new one. The overall flag drops even when k is out of range; a null eq means
// the device tracks no equivalents.
void clear_equivalent(equivalent_cmyk_color_params* eq, int k) {
    if (!eq) return;
    if (k >= 0 && k < kx_max_separations) eq->color[k].known = 0;
    eq->all_known = 0;
}

int device_comps(const kx_device* dev) {
    // The cap also bounds the writes of clear_out and place, so an output array needs room for
    // this many values.
    return std::min(dev->color_info.num_components, KX_DEVICE_COLOR_MAX_COMPONENTS);
}

kx_devn_params* devn_of(kx_device* dev) {
    return dev->procs.ret_devn_params ? dev->procs.ret_devn_params(dev) : nullptr;
}

}  // namespace

// ---- Colorant names -----------------------------------------------------------------

int check_pcm_and_separation_names(const kx_device*, const kx_devn_params* pparams, const char* pname,
                                   int name_size, int) {
    // Process names win: a separation that shares its name with a process colorant is never
    // reached. With a process_count of 4, the second separation (k = 1) resolves to 5.
    const int std_index = standard_index(pparams, pname, name_size);
    if (std_index >= 0) return std_index;
    const kx_separations& seps = pparams->separations;
    for (int k = 0; k < seps.num_separations && k < kx_max_separations; ++k) {
        if (same_name(seps.names[k].data, seps.names[k].size, pname, name_size))
            return pparams->process_count + k;
    }
    return -1;
}

int devn_get_color_comp_index(kx_device* dev, kx_devn_params* pparams,
                              equivalent_cmyk_color_params* pequiv_colors, const char* pname, int name_size,
                              int component_type, int auto_spot_colors) {
    const int index = check_pcm_and_separation_names(dev, pparams, pname, name_size, component_type);
    if (index >= 0) {
        // With a separation order in force the map decides, and a known colorant left out of the
        // order gives kx_devn_not_painted instead of -1, so callers can tell it from an unknown
        // name.
        if (pparams->order_count != 0) return index < order_map_size ? pparams->order_map[index] : kx_devn_not_painted;
        return index < dev->color_info.num_components ? index : kx_devn_not_painted;
    }
    // An unknown name is added only for component type 1, with automatic spot colours on and no
    // separation order set; an order fixes the set of outputs, so nothing may be appended to it.
    if (component_type != 1 || auto_spot_colors == 0 || pparams->order_count != 0) return -1;
    // Mode 1 allows only as many separations as the device has components left: 6 components with
    // a process_count of 4 leave room for 2. Other nonzero modes use the fixed limit, so names can
    // be stored beyond the current component count.
    const int limit = auto_spot_colors == 1 ? dev->color_info.num_components - pparams->process_count
                                            : kx_devn_auto_spot_limit;
    kx_separations& seps = pparams->separations;
    if (seps.num_separations >= limit || seps.num_separations >= kx_max_separations || name_size < 0) return -1;
    const int k = seps.num_separations;
    // A name that cannot be copied cannot be stored: the colorant stays unknown.
    if (!copy_name(names_memory(dev), reinterpret_cast<const std::uint8_t*>(pname),
                   static_cast<std::uint32_t>(name_size), &seps.names[k], "devn_get_color_comp_index"))
        return -1;
    // Raised only after the copy has succeeded, so a failed allocation leaves the list as it was.
    seps.num_separations = k + 1;
    clear_equivalent(pequiv_colors, k);
    const int c = pparams->process_count + k;
    // A separation stored past the current component count is known but not painted. Later lookups
    // of the same name take the path for known names above and give the same answer.
    if (c < dev->color_info.num_components) {
        pparams->order_map[c] = c;
        return c;
    }
    return kx_devn_not_painted;
}

// ---- Colour model ---------------------------------------------------------------------

namespace {
void place(kx_device* dev, const int* map, int i, frac v, frac out[]) {
    // An entry that is negative, not painted or beyond the device's components drops the value
    // silently. This is how a colorant missing from the separation order disappears from the
    // output.
    const int j = map[i];
    if (j >= 0 && j < device_comps(dev) && j != kx_devn_not_painted) out[j] = v;
}
void clear_out(kx_device* dev, frac out[]) {
    // Runs before any place call, so components that the source colour does not feed end up as 0
    // and keep no stale value.
    for (int i = 0; i < device_comps(dev); ++i) out[i] = 0;
}
}  // namespace

void gray_cs_to_devn_cm(kx_device* dev, const int* map, frac gray, frac out[]) {
    clear_out(dev, out);
    // Gray goes to the black colorant alone, inverted because the components are subtractive:
    // white (frac_1) gives 0 and black (0) gives frac_1.
    place(dev, map, 3, static_cast<frac>(frac_1 - gray), out);
}

void cmyk_cs_to_devn_cm(kx_device* dev, const int* map, frac c, frac m, frac y, frac k, frac out[]) {
    // Map entries 0 to 3 stand for cyan, magenta, yellow and black, so the map must have at least
    // four entries and the process colorants must come in that order.
    clear_out(dev, out);
    place(dev, map, 0, c, out);
    place(dev, map, 1, m, out);
    place(dev, map, 2, y, out);
    place(dev, map, 3, k, out);
}

void rgb_cs_to_devn_cm(kx_device* dev, const int* map, const kq_imager_state* pis, frac r, frac g, frac b,
                       frac out[]) {
    frac cmyk[4];
    // RGB has no path of its own to the components: it becomes CMYK under the imager state first
    // and then follows the CMYK route, order map included.
    color_rgb_to_cmyk(r, g, b, pis, cmyk, dev->memory);
    cmyk_cs_to_devn_cm(dev, map, cmyk[0], cmyk[1], cmyk[2], cmyk[3], out);
}

namespace {
// Points into the device's own parameters, so a caller sees the current order and must not keep
// the pointer beyond the device. A device without DeviceN parameters gets the identity for the
// four process colorants.
const int* order_map_of(kx_device* dev) {
    static const int identity[4] = {0, 1, 2, 3};
    const kx_devn_params* p = devn_of(dev);
    return p ? p->order_map : identity;
}
}  // namespace

void gray_cs_to_spotcmyk_cm(kx_device* dev, frac gray, frac out[]) {
    // The map is fetched on every call, so a new separation order applies from the next colour
    // converted.
    gray_cs_to_devn_cm(dev, order_map_of(dev), gray, out);
}
void rgb_cs_to_spotcmyk_cm(kx_device* dev, const kq_imager_state* pis, frac r, frac g, frac b, frac out[]) {
    rgb_cs_to_devn_cm(dev, order_map_of(dev), pis, r, g, b, out);
}
void cmyk_cs_to_spotcmyk_cm(kx_device* dev, frac c, frac m, frac y, frac k, frac out[]) {
    cmyk_cs_to_devn_cm(dev, order_map_of(dev), c, m, y, k, out);
}

const kx_cm_color_map_procs spotCMYK_procs = {
    .map_gray = gray_cs_to_spotcmyk_cm,
    .map_rgb = rgb_cs_to_spotcmyk_cm,
    .map_cmyk = cmyk_cs_to_spotcmyk_cm,
};

// ---- Parameters --------------------------------------------------------------------------

void free_separation_names(kq_memory_t* mem, kx_separations* pseparation) {
    // Clears each pointer and then the count, so a second call on the same list does nothing. With
    // a null mem the entries are forgotten without being released.
    for (int k = 0; k < pseparation->num_separations && k < kx_max_separations; ++k) {
        devn_separation_name& n = pseparation->names[k];
        if (n.data && mem) kq_free_object(mem, n.data, "free_separation_names");
        n.data = nullptr;
        n.size = 0;
    }
    pseparation->num_separations = 0;
}

namespace {

// Reads a name array; a read error is signalled and the key counts as
// absent.  0 read, 1 absent, or the signalled (negative) code.
int read_names(kq_param_list* plist, const char* key, kq_param_string_array* out, bool* present) {
    *out = {};
    *present = false;
    int code = param_read_name_array(plist, key, out);
    if (code < 0) return param_signal_error(plist, key, code);
    *present = code == 0;
    return code;
}

int read_int_key(kq_param_list* plist, const char* key, int* value, bool* present) {
    *present = false;
    // Gives the same codes as read_names: 0 read, 1 absent, negative for a signalled error.
    // Callers look at present before using the value.
    int code = param_read_int(plist, key, value);
    if (code < 0) return param_signal_error(plist, key, code);
    *present = code == 0;
    return code;
}

// Frees the names of `now` that `before` does not hold (by data pointer).
void free_new_names(kq_memory_t* mem, const kx_separations& before, kx_separations& now) {
    // Pointers are compared because an edited list starts as a struct copy and may still share
    // strings with the old one; those must survive. The entries of now keep their pointers after
    // the release, so callers have to discard or overwrite that list straight away.
    for (int k = 0; k < now.num_separations && k < kx_max_separations; ++k) {
        std::uint8_t* d = now.names[k].data;
        bool old = false;
        for (int j = 0; j < before.num_separations && j < kx_max_separations; ++j)
            if (before.names[j].data == d) old = true;
        if (!old && d && mem) kq_free_object(mem, d, "devn_put_params");
    }
}

// The work of devn_put_params: everything is computed aside and committed
// only when no error was found.  The separation list it replaces is handed
// back in *replaced (not freed), so that a caller that must undo the change
// still has it.
int devn_put_params_commit(kx_device* pdev, kq_param_list* plist, kx_devn_params* pparams,
                           equivalent_cmyk_color_params* pequiv, kx_separations* replaced) {
    // Emptied first, so that on every early return the caller can free the list without effect.
    replaced->num_separations = 0;
    kq_param_string_array sona, scna;
    bool have_order, have_names;
    read_names(plist, "SeparationOrder", &sona, &have_order);
    // Both array sizes are checked before any name is copied, so these returns have nothing to
    // undo. The limit also keeps the name loop below within the slots of the separation list.
    if (have_order && sona.size > kx_max_separations) return_error(kq_error_rangecheck);
    const int scna_code = read_names(plist, "SeparationColorNames", &scna, &have_names);
    if (have_names && scna.size > kx_max_separations) return_error(kq_error_rangecheck);
    // On a device that is not subtractive the two arrays are read and size-checked, but nothing is
    // stored.
    if (pdev->color_info.polarity != kx_cinfo_polarity_subtractive) return scna_code;

    // A struct copy: the name pointers in next are still those of pparams, which goes on owning
    // them until the commit.
    kx_devn_params next = *pparams;
    equivalent_cmyk_color_params next_equiv{};
    if (pequiv) next_equiv = *pequiv;
    kq_memory_t* mem = names_memory(pdev);
    int code = 0;
    if (have_names) {
        // Only the count in the copy is reset. The old strings stay reachable through pparams,
        // both for the error path and for handing them back in replaced.
        next.separations.num_separations = 0;
        for (std::uint32_t i = 0; i < scna.size; ++i) {
            const kq_param_string& s = scna.data[i];
            // Process colorants are not stored as separations, so k follows the stored count and
            // not i. For a CMYK device, "Cyan" then "Gold" puts "Gold" in slot 0.
            if (standard_index(&next, reinterpret_cast<const char*>(s.data), static_cast<int>(s.size)) >= 0)
                continue;
            const int k = next.separations.num_separations;
            if (!copy_name(mem, s.data, s.size, &next.separations.names[k], "devicen_put_params_no_sep_order")) {
                code = kq_error_vmerror;
                break;
            }
            next.separations.num_separations = k + 1;
            clear_equivalent(pequiv ? &next_equiv : nullptr, k);
            next_equiv.all_known = 0;
        }
        // A new name list changes what the separation indices stand for, so the old map cannot be
        // kept. A SeparationOrder in the same parameter list overrides this below.
        devn_identity_order_map(next.order_map);
    }
    int order_count = next.order_count;
    if (code == 0 && have_order) {
        // Everything starts as not painted and only listed names get a position. With CMYK process
        // names, the order "Black", "Cyan" gives order_map[3] = 0, order_map[0] = 1 and a count of
        // 2. A name listed twice keeps its later position.
        std::fill(std::begin(next.order_map), std::end(next.order_map), kx_devn_not_painted);
        for (std::uint32_t j = 0; j < sona.size; ++j) {
            const kq_param_string& s = sona.data[j];
            // Looks in next and not in pparams, so the order may use names that arrive in the same
            // parameter list.
            const int i = check_pcm_and_separation_names(pdev, &next, reinterpret_cast<const char*>(s.data),
                                                         static_cast<int>(s.size), 0);
            if (i < 0 || i >= order_map_size) {
                code = kq_error_rangecheck;
                break;
            }
            next.order_map[i] = static_cast<int>(j);
        }
        order_count = static_cast<int>(sona.size);
    }
    int max_sep = next.max_separations;
    if (code == 0) {
        bool present;
        int value = 0;
        read_int_key(plist, "MaxSeparations", &value, &present);
        if (present) {
            if (value < 1 || value > kx_max_separations) code = kq_error_rangecheck;
            else max_sep = value;
        }
    }
    int page_spot = next.page_spot_colors;
    int ps_code = 0;
    if (code == 0) {
        bool present;
        int value = 0;
        ps_code = read_int_key(plist, "PageSpotColors", &value, &present);
        if (present) {
            // Accepts -1 and up; large values are cut to the automatic spot limit instead of being
            // rejected. -1 later selects the device's full component maximum.
            if (value < -1) code = kq_error_rangecheck;
            else page_spot = std::min(value, kx_devn_auto_spot_limit);
        }
    }
    if (code < 0) {
        // pparams has not been touched yet, so freeing the fresh copies is all the undoing needed
        // here.
        if (have_names) free_new_names(mem, pparams->separations, next.separations);
        return_error(code);
    }

    // Commit.
    if (have_names) *replaced = pparams->separations;
    kx_device_color_info& ci = pdev->color_info;
    if (ci.num_components == 0) ci.num_components = 1;
    // A new order of the same length counts as unchanged, yet its map is still committed just
    // below. Only the component count is left alone, and that depends on the length of the order,
    // not on its sequence.
    const bool unchanged = !have_names && max_sep == pparams->max_separations &&
                           order_count == pparams->order_count && page_spot == pparams->page_spot_colors;
    *pparams = next;
    if (pequiv) *pequiv = next_equiv;
    if (unchanged) return ps_code;
    // next still carries the old scalar settings, because the new ones were kept in locals for the
    // comparison above, so they are stored after the struct copy.
    pparams->order_count = order_count;
    pparams->max_separations = max_sep;
    pparams->page_spot_colors = page_spot;
    // Comes before the count is worked out, since max_components is the cap applied at the end.
    if (max_sep) ci.max_components = max_sep;
    int n;
    // The first setting present wins: order length, then MaxSeparations, then the page spot
    // colours. With 4 process colorants, 2 separations and 1 page spot colour the count is 7,
    // unless max_components is lower.
    if (order_count) n = order_count;
    else if (max_sep) n = max_sep;
    else if (page_spot == -1) n = ci.max_components;
    else n = pparams->process_count + pparams->separations.num_separations + page_spot;
    ci.num_components = std::min(n, ci.max_components);
    return ps_code;
}

}  // namespace

int devn_put_params(kx_device* pdev, kq_param_list* plist, kx_devn_params* pdevn_params,
                    equivalent_cmyk_color_params* pequiv_colors) {
    kx_separations replaced{};
    const int code = devn_put_params_commit(pdev, plist, pdevn_params, pequiv_colors, &replaced);
    // Freed after the commit, when the parameters no longer point at the old names. The list is
    // empty when no new names came in.
    free_separation_names(names_memory(pdev), &replaced);
    return code;
}

int devn_printer_put_params(kx_device* pdev, kq_param_list* plist, kx_devn_params* pdevn_params,
                            equivalent_cmyk_color_params* pequiv_colors) {
    const kx_device_color_info save_info = pdev->color_info;
    // This snapshot shares its name pointers with the live list, so the old strings must stay
    // allocated until the printer parameters have been accepted too.
    const kx_devn_params save_params = *pdevn_params;
    equivalent_cmyk_color_params save_equiv{};
    if (pequiv_colors) save_equiv = *pequiv_colors;
    kx_separations replaced{};
    int code = devn_put_params_commit(pdev, plist, pdevn_params, pequiv_colors, &replaced);
    if (code >= 0) code = kdev_prn_put_params(pdev, plist);
    if (code < 0) {
        // Has to come before the snapshot is restored, which overwrites the only pointers to the
        // new strings. If no names were supplied, both lists hold the same pointers and nothing is
        // freed.
        free_new_names(names_memory(pdev), save_params.separations, pdevn_params->separations);
        pdev->color_info = save_info;
        *pdevn_params = save_params;
        if (pequiv_colors) *pequiv_colors = save_equiv;
        return code;
    }
    // From here on the change is not undone, so the old names can go.
    free_separation_names(names_memory(pdev), &replaced);
    // A comparison of bytes, pointers included: sending the same separation names again counts as
    // a change, because the names were copied to new addresses while the old ones were still
    // allocated.
    const bool changed = std::memcmp(&save_info, &pdev->color_info, sizeof save_info) != 0 ||
                         std::memcmp(&save_params, pdevn_params, sizeof save_params) != 0 ||
                         (pequiv_colors && std::memcmp(&save_equiv, pequiv_colors, sizeof save_equiv) != 0);
    if (changed) {
        // The device was opened for the previous colour setup, so it is closed before the bit
        // layout is set for the new one.
        kq_closedevice(pdev);
        set_linear_color_bits_mask_shift(pdev);
    }
    // Last the spot colours a transparency compositor on a band list hands
    // to the device.
    return pdf14_put_devn_params(pdev, pdevn_params, plist);
}

int devn_get_params(kx_device* pdev, kq_param_list* plist, kx_devn_params*, equivalent_cmyk_color_params*) {
    int code = sample_device_crd_get_params(pdev, plist, "CRDDefault");
    if (code < 0) return code;
    // Both arrays are reported empty and Separations as false, whatever separations the device
    // holds. The first failed write ends the call.
    const kq_param_string_array none{nullptr, 0, 1};
    if ((code = param_write_name_array(plist, "SeparationColorNames", &none)) < 0) return code;
    if ((code = param_write_name_array(plist, "SeparationOrder", &none)) < 0) return code;
    const bool seprs = false;
    return param_write_bool(plist, "Separations", &seprs);
}

// ---- The sample colour-rendering dictionary -----------------------------------------------

int bit_TransformPQR_proc(int, float in, const kx_cie_wbsd*, const kq_cie_render*, float* out) {
    *out = in <= 0.5f ? in : 0.5f + (in - 0.5f);
    return 0;
}
// Both branches return the input, apart from float rounding above 0.5.
float bit_EncodeLMN_proc(float in, const kq_cie_render*) { return in <= 0.5f ? in : 0.5f + (in - 0.5f); }
float bit_EncodeABC_proc(float in, const kq_cie_render*) {
    // Inputs at or below zero give 0, since pow with a fractional exponent has no real result for
    // a negative base.
    return in > 0.0f ? static_cast<float>(std::pow(in, 0.45f)) : 0.0f;
}
// Scales a table byte to a frac in integer arithmetic, rounding down: 0 stays 0 and 255 gives
// exactly frac_1.
frac bit_rt_proc(std::uint8_t in, const kq_cie_render*) { return static_cast<frac>(in * frac_1 / 255); }

namespace {

// An array and not a pointer, so that sizeof minus one gives the name length of 14 when it is
// written as a parameter.
constexpr char bit_tpqr_name[] = "bitTPQRDefault";

const std::uint8_t bit_rt_data0[12] = {0, 0, 0, 0, 0, 255, 0, 255, 0, 0, 255, 255};
const std::uint8_t bit_rt_data1[12] = {255, 0, 0, 255, 0, 255, 255, 255, 0, 255, 255, 255};
// The table is 2 by 2 by 2 with three outputs, so 8 entries of 3 bytes, held as two strings of 12.
// The dims and m set in build_sample_crd have to agree with these sizes.
const kq_const_string bit_rt_data[2] = {{bit_rt_data0, 12}, {bit_rt_data1, 12}};

int build_sample_crd(kx_device* pdev, kq_cie_render** out) {
    *out = nullptr;
    kq_cie_render* pcrd = nullptr;
    int code = kq_cie_render1_build(&pcrd, pdev->memory, "sample_device_crd_get_params");
    if (code < 0) return code;
    static const kq_vector3 bit_WhitePoint = {0.9505f, 1.0f, 1.089f};
    static const kq_range3 bit_RangePQR = {{{0.0f, 0.9505f}, {0.0f, 1.0f}, {0.0f, 1.089f}}};
    static const kq_cie_render_proc3 bit_EncodeLMN = {{bit_EncodeLMN_proc, bit_EncodeLMN_proc, bit_EncodeLMN_proc}};
    static const kq_matrix3 bit_MatrixABC = {{3.24063f, -0.96893f, 0.05571f},
                                             {-1.53721f, 1.87576f, -0.20402f},
                                             {-0.49863f, 0.04152f, 1.057f},
                                             0};
    static const kq_cie_render_proc3 bit_EncodeABC = {{bit_EncodeABC_proc, bit_EncodeABC_proc, bit_EncodeABC_proc}};
    kq_cie_transform_proc bit_TransformPQR{};
    bit_TransformPQR.proc = bit_TransformPQR_proc;
    bit_TransformPQR.proc_name = bit_tpqr_name;
    // Together with proc_name this is the key for finding the procedure again, so it has to be the
    // same device name that sample_device_crd_get_params registers.
    bit_TransformPQR.driver_name = pdev->name;
    kq_cie_render_table bit_RenderTable{};
    bit_RenderTable.lookup.n = 3;
    bit_RenderTable.lookup.dims[0] = 2;
    bit_RenderTable.lookup.dims[1] = 2;
    bit_RenderTable.lookup.dims[2] = 2;
    bit_RenderTable.lookup.m = 3;
    bit_RenderTable.lookup.table = bit_rt_data;
    for (auto& t : bit_RenderTable.T.procs) t = bit_rt_proc;
    code = kq_cie_render1_initialize(pdev->memory, pcrd, nullptr, &bit_WhitePoint, nullptr, nullptr, &bit_RangePQR,
                                     &bit_TransformPQR, nullptr, &bit_EncodeLMN, &bit_RangePQR, &bit_MatrixABC,
                                     &bit_EncodeABC, nullptr, &bit_RenderTable);
    if (code < 0) {
        // Drops the only reference to the dictionary; *out is still null, so the caller has
        // nothing to release.
        rc_decrement(pcrd, "sample_device_crd_get_params");
        return code;
    }
    *out = pcrd;
    return 0;
}

}  // namespace

int sample_device_crd_get_params(kx_device* pdev, kq_param_list* plist, const char* crd_param_name) {
    // Collects a failure from the name or the dictionary without stopping, so the remaining keys
    // are still answered. A later failure replaces an earlier one, and a failed write of the
    // procedure name returns at once.
    int ecode = 0;
    if (param_requested(plist, "CRDName") > 0) {
        const kq_param_string cns{reinterpret_cast<const std::uint8_t*>(crd_param_name),
                                  static_cast<std::uint32_t>(std::strlen(crd_param_name)), 1};
        const int code = param_write_string(plist, "CRDName", &cns);
        if (code < 0) ecode = code;
    }
    // The dictionary's TransformPQR is found again by (device name,
    // procedure name) through the registry; no procedure address is ever
    // written into parameter data.
    const bool want_crd = param_requested(plist, crd_param_name) > 0;
    const bool want_tpqr = param_requested(plist, bit_tpqr_name) > 0;
    // Also done when only the procedure name is requested, and before either value is written, so
    // a reader can look the procedure up as soon as it has the parameters. A device without a name
    // has no key to register under.
    if ((want_crd || want_tpqr) && pdev->name) kq_cie_register_tpqr(pdev->name, bit_tpqr_name, bit_TransformPQR_proc);
    if (want_crd) {
        kq_cie_render* pcrd = nullptr;
        int code = build_sample_crd(pdev, &pcrd);
        if (code >= 0) {
            code = param_write_cie_render1(plist, crd_param_name, pcrd, pdev->memory);
            // The reference from build_sample_crd is dropped here whether or not the write
            // succeeded.
            rc_decrement(pcrd, "sample_device_crd_get_params");
        }
        if (code < 0) ecode = code;
    }
    if (want_tpqr) {
        const kq_param_string name{reinterpret_cast<const std::uint8_t*>(bit_tpqr_name),
                                   static_cast<std::uint32_t>(sizeof bit_tpqr_name - 1), 1};
        const int code = param_write_string(plist, bit_tpqr_name, &name);
        if (code < 0) return code;
    }
    return ecode;
}

}  // namespace corvane
