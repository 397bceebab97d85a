// Setting colour spaces, colours and transfer maps on a graphics state.
#include "base/state/state_color.h"

#include <cstring>

#include "base/color/ht_install.h"
#include "base/color/overprint.h"
#include "base/color/icc_manager.h"
#include "base/core/errors.h"
#include "base/core/unique_id.h"
#include "base/device/device.h"
#include "base/device/device_mgmt.h"
#include "base/state/gstate.h"

namespace corvane {

// ---- Colour spaces and colours --------------------------------------------------

int kq_setcolorspace_only(kq_state* pgs, kq_color_space* pcs) {
    // The old space and a copy of the old colour are kept from the start. The space goes back into
    // the state if installing the new one fails, and on success both are needed to give back the
    // counts they hold.
    kq_color_space* cs_old = pgs->color[0].color_space;
    const kq_client_color cc_old = *pgs->color[0].client_color;
    if (pgs->in_cachedevice) return kq_error_undefined;
    // Spaces are compared by id, not by address. A different object with the same id leaves the
    // state's own space in place, and pcs gains no count.
    if (cs_old && pcs->id == cs_old->id) return 0;
    // The state's count is taken before install_cspace runs, and the failure branch below gives it
    // back. The caller's own count on pcs is untouched either way.
    rc_increment_cs(pcs);
    pgs->color[0].color_space = pcs;
    int code = pcs->type->install_cspace(pcs, pgs);
    if (code >= 0 && pgs->overprint) code = kq_do_set_overprint(pgs);
    if (code < 0) {
        pgs->color[0].color_space = cs_old;
        rc_decrement_only_cs(pcs, "kq_setcolorspace");
        return code;
    }
    if (cs_old) {
        // The colour's count goes first because the call is made through cs_old->type, and the
        // next line may drop the last count on cs_old.
        cs_old->type->adjust_color_count(&cc_old, cs_old, -1);
        rc_decrement_only_cs(cs_old, "kq_setcolorspace");
    }
    return code;
}

// Unlike kq_setcolorspace_only, this also resets the client colour to the space's initial one and
// unsets the device colour, so the next paint has to remap. On an error it returns before either
// is touched.
int kq_setcolorspace(kq_state* pgs, kq_color_space* pcs) {
    kq_color_space* before = pgs->color[0].color_space;
    const kq_client_color cc_old = *pgs->color[0].client_color;
    const int code = kq_setcolorspace_only(pgs, pcs);
    if (code < 0) return code;
    kq_color_space* cur = pgs->color[0].color_space;
    // The same space kept: the colour is replaced below all the same, so
    // what it counted (a pattern) is given back here, as a new space does.
    if (cur == before) cur->type->adjust_color_count(&cc_old, cur, -1);
    // When the ids matched, cur is the space already in the state and may be a different object
    // from pcs, so the caller's client_data has to be carried over.
    cur->client_data = pcs->client_data;
    kq_client_color* pcc = pgs->color[0].client_color;
    // No count is given back here. The old colour's count was returned either by
    // kq_setcolorspace_only or by the same-space case above.
    pcc->pattern = nullptr;
    cur->type->init_color(pcc, cur);
    color_set_null(pgs->color[0].device_color);
    return code;
}

kq_color_space* kq_currentcolorspace(const kq_state* pgs) { return pgs->color[0].color_space; }
const kq_client_color* kq_currentcolor(const kq_state* pgs) { return pgs->color[0].client_color; }
const kx_device_color* kq_currentdevicecolor(const kq_state* pgs) { return pgs->color[0].device_color; }

// The colour is read in the current space, and pcc is copied into the state and then restricted
// there, so the caller's record keeps its unrestricted values.
int kq_setcolor(kq_state* pgs, const kq_client_color* pcc) {
    if (pgs->in_cachedevice) return kq_error_undefined;
    kq_color_space* pcs = pgs->color[0].color_space;
    kq_client_color* cur = pgs->color[0].client_color;
    color_set_null(pgs->color[0].device_color);
    const kq_client_color old = *cur;
    // The new colour is counted before the old one is released. If both name the same pattern, the
    // reverse order could drop its last count while it is still wanted. The copy in old also keeps
    // the release correct when pcc is the state's own colour.
    pcs->type->adjust_color_count(pcc, pcs, 1);
    *cur = *pcc;
    pcs->type->restrict_color(cur, pcs);
    pcs->type->adjust_color_count(&old, pcs, -1);
    return 0;
}

int kq_includecolorspace(kq_state* pgs, const std::uint8_t* res_name, int name_length) {
    kx_device* dev = pgs->device;
    return dev->procs.include_color_space(dev, pgs->color[0].color_space, res_name, name_length);
}

namespace {

// Limits a component to 0..1: -0.5 gives 0, 0.25 stays, 3 gives 1. The first test is negated
// because every comparison with NaN is false, so v <= 0 would let NaN through.
float clamp01(double v) {
    if (!(v > 0)) return 0.0f;   // also NaN
    if (v >= 1) return 1.0f;
    return static_cast<float>(v);
}

// Shared body of the gray, RGB and CMYK setters. It takes over the caller's count on pcs, so a
// freshly made space can be passed straight in; a null pcs is reported as a failed allocation.
// values must hold n entries.
int set_device_color(kq_state* pgs, kq_color_space* pcs, const double* values, int n,
                     const char* cname) {
    if (!pcs) return kq_error_vmerror;
    const int code = kq_setcolorspace(pgs, pcs);
    if (code >= 0) {
        // Read back from the state, since a space with the same id is kept and may not be the pcs
        // passed in.
        kq_color_space* cur = pgs->color[0].color_space;
        kq_client_color* pcc = pgs->color[0].client_color;
        cur->type->adjust_color_count(pcc, cur, -1);
        for (int i = 0; i < n; ++i) pcc->paint.values[i] = clamp01(values[i]);
        pcc->pattern = nullptr;
        color_set_null(pgs->color[0].device_color);
    }
    // Gives back the creation count on success and failure alike. After a success the state's
    // space is held by the state's own count.
    rc_decrement_only_cs(pcs, cname);
    return code;
}

}  // namespace

int kq_setgray(kq_state* pgs, double gray) {
    return set_device_color(pgs, kq_cspace_new_DeviceGray(pgs->memory), &gray, 1, "kq_setgray");
}

int kq_setrgbcolor(kq_state* pgs, double r, double g, double b) {
    const double v[3] = {r, g, b};
    return set_device_color(pgs, kq_cspace_new_DeviceRGB(pgs->memory), v, 3, "kq_setrgbcolor");
}

int kq_setcmykcolor(kq_state* pgs, double c, double m, double y, double k) {
    const double v[4] = {c, m, y, k};
    return set_device_color(pgs, kq_cspace_new_DeviceCMYK(pgs->memory), v, 4, "kq_setcmykcolor");
}

int kq_setnullcolor(kq_state* pgs) {
    if (pgs->in_cachedevice) return kq_error_undefined;
    kq_setgray(pgs, 0.0);
    // Has to follow kq_setgray, which leaves the device colour unset and would wipe out the null
    // pattern.
    color_set_null_pattern(pgs->color[0].device_color);
    return 0;
}

// Puts the state into a plain condition for painting with device colour 1: overprint off, a gray
// space and the default logical operation.
int kx_set_device_color_1(kq_state* pgs) {
    kq_setoverprint(pgs, 0);
    kq_setoverprintmode(pgs, 0);
    // If no gray space can be allocated, the state carries on with the space it has; only a state
    // with no space at all gets the error.
    if (kq_color_space* gray = kq_cspace_new_DeviceGray(pgs->memory)) {
        kq_setcolorspace(pgs, gray);
        rc_decrement_only_cs(gray, "kx_set_device_color_1");
    } else if (!pgs->color[0].color_space) {
        return kq_error_vmerror;   // a state must have a space
    }
    // Comes after the space change, because kq_setcolorspace unsets the device colour.
    set_nonclient_dev_color(pgs->color[0].device_color, 1);
    pgs->log_op = kq_lop_default;
    if (pgs->effective_overprint_mode == 1) return kq_do_set_overprint(pgs);
    return 0;
}

// ---- Transfer maps ---------------------------------------------------------------------

namespace {

// Makes the map the state's own: a new one (count 1, the state's memory)
// when it is absent, shared or of another memory; the old one loses a count
// without being freed.  false when memory runs out.
bool own_map(kq_state* pgs, kx_transfer_map*& map, const char* cname) {
    // Only a map that no one else counts may be changed in place; writing to a shared one would
    // alter the other holders' transfer too.
    if (map && rc_count(map) == 1 && map->rc.memory == pgs->memory) return true;
    auto* fresh = kq_alloc_struct_object<kx_transfer_map>(pgs->memory, &st_transfer_map, cname);
    if (!fresh) return false;
    rc_init(fresh, pgs->memory, 1);
    fresh->proc = nullptr;
    fresh->closure.proc = nullptr;
    fresh->closure.data = nullptr;
    fresh->id = 0;
    if (map) {
        // Only the table is carried over; proc and id start empty and are set by the callers. A
        // caller that does not remap therefore still has the earlier table values.
        std::memcpy(fresh->values, map->values, sizeof fresh->values);
        if (rc_count(map) > 1) rc_drop_count(map);
    } else {
        kx_set_identity_transfer(fresh);
    }
    map = fresh;
    return true;
}

}  // namespace

void kx_set_effective_transfer(kq_imager_state* pis) { kx_imager_set_effective_xfer(pis); }

int kq_settransfer(kq_state* pgs, kq_mapping_proc proc) { return kq_settransfer_remap(pgs, proc, true); }

int kq_settransfer_remap(kq_state* pgs, kq_mapping_proc proc, bool remap) {
    kx_transfer& t = pgs->transfer;
    kx_transfer_map* red = t.red.map;
    kx_transfer_map* green = t.green.map;
    kx_transfer_map* blue = t.blue.map;
    // The colour maps are dropped; they are taken back when the gray map
    // cannot be had.
    rc_increment(red);
    // These extra counts keep the three maps alive through the decrements below, and on failure
    // they become the state's counts again.
    rc_increment(green);
    rc_increment(blue);
    rc_decrement(t.red.map, "kq_settransfer");
    rc_decrement(t.green.map, "kq_settransfer");
    rc_decrement(t.blue.map, "kq_settransfer");
    t.red.map = t.green.map = t.blue.map = nullptr;
    // A gray map shared with the colour slots still shows their held counts, so it is copied
    // rather than reused. If all four slots share one map with count 4, the count goes to 7, back
    // to 4, to 3 when own_map replaces gray, and to 0 with the three releases below.
    if (!own_map(pgs, t.gray.map, "kq_settransfer")) {
        t.red.map = red;
        t.green.map = green;
        t.blue.map = blue;
        return kq_error_vmerror;
    }
    rc_decrement(red, "kq_settransfer");
    rc_decrement(green, "kq_settransfer");
    rc_decrement(blue, "kq_settransfer");
    t.red.comp = t.green.comp = t.blue.comp = -1;
    t.gray.comp = -1;
    t.gray.map->proc = proc;
    t.gray.map->id = kq_next_ids(pgs->memory, 1);
    // Without remap the table keeps its earlier values and the device colour stays as it is; only
    // proc, id and the effective transfer are renewed.
    if (remap) {
        load_transfer_map(pgs, t.gray.map, 0.0f);
        kx_set_effective_transfer(pgs);
        color_set_null(pgs->color[0].device_color);
    } else {
        kx_set_effective_transfer(pgs);
    }
    return 0;
}

// Reports the gray map's procedure only, even when kq_setcolortransfer gave the colours different
// ones.
kq_mapping_proc kq_currenttransfer(const kq_state* pgs) {
    return pgs->transfer.gray.map ? pgs->transfer.gray.map->proc : nullptr;
}

namespace {
// Shared by black generation and undercolor removal. minimum is the lower limit passed to
// load_transfer_map: 0 for the first, -1 for the second, whose results may be negative.
int set_bg_ucr(kq_state* pgs, kx_transfer_map*& map, kq_mapping_proc proc, bool remap, float minimum,
               const char* cname) {
    if (!own_map(pgs, map, cname)) return kq_error_vmerror;
    map->proc = proc;
    map->id = kq_next_ids(pgs->memory, 1);
    if (remap) {
        load_transfer_map(pgs, map, minimum);
        color_set_null(pgs->color[0].device_color);
    }
    return 0;
}
}  // namespace

int kq_setblackgeneration(kq_state* pgs, kq_mapping_proc proc) {
    return kq_setblackgeneration_remap(pgs, proc, true);
}
int kq_setblackgeneration_remap(kq_state* pgs, kq_mapping_proc proc, bool remap) {
    return set_bg_ucr(pgs, pgs->black_generation, proc, remap, 0.0f, "kq_setblackgeneration");
}
kq_mapping_proc kq_currentblackgeneration(const kq_state* pgs) {
    return pgs->black_generation ? pgs->black_generation->proc : nullptr;
}
int kq_setundercolorremoval(kq_state* pgs, kq_mapping_proc proc) {
    return kq_setundercolorremoval_remap(pgs, proc, true);
}
int kq_setundercolorremoval_remap(kq_state* pgs, kq_mapping_proc proc, bool remap) {
    return set_bg_ucr(pgs, pgs->undercolor_removal, proc, remap, -1.0f, "kq_setundercolorremoval");
}
kq_mapping_proc kq_currentundercolorremoval(const kq_state* pgs) {
    return pgs->undercolor_removal ? pgs->undercolor_removal->proc : nullptr;
}

int kq_setcolortransfer(kq_state* pgs, kq_mapping_proc red, kq_mapping_proc green,
                        kq_mapping_proc blue, kq_mapping_proc gray) {
    return kq_setcolortransfer_remap(pgs, red, green, blue, gray, true);
}

int kq_setcolortransfer_remap(kq_state* pgs, kq_mapping_proc red, kq_mapping_proc green,
                              kq_mapping_proc blue, kq_mapping_proc gray, bool remap) {
    kx_transfer& t = pgs->transfer;
    // Four consecutive ids, handed out in slot order: if the first is 100, gray gets 100, red 101,
    // green 102 and blue 103.
    const std::uint64_t id = kq_next_ids(pgs->memory, 4);
    kx_transfer_map** slots[4] = {&t.gray.map, &t.red.map, &t.green.map, &t.blue.map};
    kx_transfer_map* old[4];
    for (int i = 0; i < 4; ++i) {
        old[i] = *slots[i];
        // With this extra count own_map never finds a map at count 1, so each slot gets a new map
        // and the old ones stay unmodified for the way back.
        rc_increment(old[i]);   // held until the call succeeds
    }
    for (int i = 0; i < 4; ++i) {
        if (!own_map(pgs, *slots[i], "kq_setcolortransfer")) {
            // Only slots before i were replaced, as own_map leaves its slot alone when it fails.
            // For a map with count 1, the hold made it 2, own_map took it to 1, the increment here
            // restores 2, and the loop below returns it to 1.
            for (int j = 0; j < i; ++j) {
                if (*slots[j] != old[j]) {
                    rc_decrement(*slots[j], "kq_setcolortransfer");
                    if (old[j]) rc_increment(old[j]);   // the count own_map took away
                }
                *slots[j] = old[j];
            }
            for (int j = 0; j < 4; ++j) rc_decrement(old[j], "kq_setcolortransfer");
            return kq_error_vmerror;
        }
    }
    for (int j = 0; j < 4; ++j) rc_decrement(old[j], "kq_setcolortransfer");
    // The order must match slots above: gray first, unlike the parameter list.
    const kq_mapping_proc procs[4] = {gray, red, green, blue};
    for (int i = 0; i < 4; ++i) {
        (*slots[i])->proc = procs[i];
        (*slots[i])->id = id + static_cast<std::uint64_t>(i);
    }
    // Gives -1 when there is no device, no lookup procedure, or an index outside
    // 0..kx_max_components - 1, so an out-of-range index is never stored in comp.
    auto comp = [pgs](const char* name, int len) {
        kx_device* dev = pgs->device;
        if (!dev || !dev->procs.get_color_comp_index) return -1;
        const int c = dev->procs.get_color_comp_index(dev, name, len, 2);
        return c >= 0 && c < kx_max_components ? c : -1;
    };
    t.red.comp = comp("Red", 3);
    t.green.comp = comp("Green", 5);
    t.blue.comp = comp("Blue", 4);
    t.gray.comp = comp("Gray", 4);
    if (remap) {
        for (kx_transfer_map** s : slots) load_transfer_map(pgs, *s, 0.0f);
        kx_set_effective_transfer(pgs);
        color_set_null(pgs->color[0].device_color);
    } else {
        kx_set_effective_transfer(pgs);
    }
    return 0;
}

// Fills procs as red, green, blue, gray, which is not the gray-first order used inside
// kq_setcolortransfer_remap. An absent map gives a null entry.
void kq_currentcolortransfer(const kq_state* pgs, kq_mapping_proc procs[4]) {
    const kx_transfer& t = pgs->transfer;
    procs[0] = t.red.map ? t.red.map->proc : nullptr;
    procs[1] = t.green.map ? t.green.map->proc : nullptr;
    procs[2] = t.blue.map ? t.blue.map->proc : nullptr;
    procs[3] = t.gray.map ? t.gray.map->proc : nullptr;
}

// ---- Overprint and counts ---------------------------------------------------------------

// The compositor goes to the device whether overprint is on or off: an
// ordinary device makes nothing for "off", but a device that records it (a
// band list) must see the "off" too, or what it plays back keeps
// overprinting after it.
int kq_state_update_overprint(kq_state* pgs, const kq_overprint_params_t* params) {
    kx_device* dev = pgs->device;
    if (!dev || !dev->procs.create_compositor) return 0;
    kq_composite_t* pct = nullptr;
    int code = kq_create_overprint(&pct, params, pgs->memory);
    if (code < 0) return code;
    kx_device* ovptdev = nullptr;
    code = dev->procs.create_compositor(dev, &ovptdev, pct, pgs, pgs->memory, nullptr);
    // This function's own count on the compositor is dropped whether or not the device accepted
    // it.
    rc_decrement(pct, "kq_state_update_overprint");
    // The state changes device only when the call succeeded and returned a different one; a null
    // or identical result leaves pgs->device alone.
    if (code >= 0 && ovptdev && ovptdev != dev) kx_set_device_only(pgs, ovptdev);
    // A device that takes no compositor has nothing to undo for "off".
    if (code == kq_error_unknownerror && !params->retain_any_comps) return 0;
    return code;
}

// Applies delta to everything the current colour holds: the profile, what the colour counts, and
// the space.
void cs_adjust_counts_icc(kq_state* pgs, int delta) {
    kq_color_space* pcs = pgs->color[0].color_space;
    if (!pcs) return;
    if (pcs->icc_profile) {
        // A true result clears the pointer, so the space does not go on naming a profile whose
        // last count has gone.
        if (rc_adjust(pcs->icc_profile, delta, "cs_adjust_counts_icc")) pcs->icc_profile = nullptr;
    }
    pcs->type->adjust_color_count(pgs->color[0].client_color, pcs, delta);
    // The space comes last, since the steps above still read through pcs and a negative delta may
    // release it here.
    rc_adjust(pcs, delta, "cs_adjust_counts");
}

}  // namespace corvane
