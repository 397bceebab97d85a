// Imager state: template, initialisation, copies and reference counting.
#include "base/state/imager_state.h"

#include <cstring>

#include "base/core/errors.h"

namespace corvane {

// Builds the imager part of a graphics state and keeps its reference counts right as states are
// copied, overwritten and dropped. A state starts from the template and is completed by
// kq_imager_state_initialize. To make a new owner, copy the bytes and then call
// kq_imager_state_copied; to overwrite a state, call kq_imager_state_pre_assign first and copy the
// bytes after. The copied, pre_assign and release functions each walk the same counted members, so
// a new counted member must be added to all three or its count drifts.
const kq_struct_type_t st_imager_state = kq_make_struct_type<kq_imager_state>("kq_imager_state");


namespace {
// Valid only for records whose first member is an rc_header, since the pointer is cast without any
// check.
struct rc_view {
    rc_header rc;
};
// Counting helpers for records known only by a leading rc_header.
inline void rc_inc_opaque(void* p) { rc_increment(static_cast<rc_view*>(p)); }
inline void rc_dec_opaque(void* p, const char* cname) { rc_decrement(static_cast<rc_view*>(p), cname); }
}  // namespace

kq_imager_state kx_imager_state_template() {
    kq_imager_state s;
    // Clears everything first, so the lines below need to name only the members that do not start
    // at zero.
    std::memset(&s, 0, sizeof s);
    s.is_graphics_state = 1;
    s.line_params = kx_line_params_initial();
    s.ctm.xx = 1.0f;
    s.ctm.yy = -1.0f;
    s.ctm.translation_fixed_valid = 0;
    s.log_op = kq_lop_default;
    s.alpha = 65535;
    s.blend_mode = 16;
    s.opacity_alpha = 1.0f;
    s.shape_alpha = 1.0f;
    s.flatness = 1.0f;
    s.fill_adjust = {fixed_half, fixed_half};
    s.smoothness = 1.0f;
    s.rendering_intent = 1;
    s.get_cmap_procs = kx_default_get_cmap_procs;
    s.cmap_procs = &cmap_procs_default;
    s.transfer.red.comp = s.transfer.green.comp = s.transfer.blue.comp = s.transfer.gray.comp = -1;
    return s;
}

// Overwrites the pointers without releasing them, so the state must not hold references yet.
// Returns 0 or kq_error_vmerror.
int kq_imager_state_initialize(kq_imager_state* pis, kq_memory_t* memory) {
    pis->memory = memory;
    // The counted pointers are cleared before anything is created, because the failure path
    // releases every counted member and must find each one either null or owned.
    pis->client_data = nullptr;
    pis->transparency_stack = nullptr;
    pis->transparency_device = nullptr;
    pis->halftone = nullptr;
    pis->device_halftone = nullptr;
    pis->color_rendering = nullptr;
    pis->black_generation = nullptr;
    pis->undercolor_removal = nullptr;
    pis->screen_phase[0] = pis->screen_phase[1] = kq_int_point{0, 0};
    pis->cie_to_xyz = 0;

    kx_transfer_map* gray = kx_transfer_map_new_identity(memory, "kq_imager_state_init(transfer)");
    // Nothing has been created at this point, so there is nothing to release.
    if (!gray) return kq_error_vmerror;
    pis->transfer.gray.map = gray;
    pis->transfer.red.map = pis->transfer.green.map = pis->transfer.blue.map = nullptr;
    // All 64 entries borrow the gray map without counting it, so they are good only as long as
    // transfer.gray.map holds its reference.
    for (kx_transfer_map*& e : pis->effective_transfer) e = gray;

    pis->cie_joint_caches = nullptr;
    pis->cie_joint_caches_alt = nullptr;
    pis->cmap_procs = &cmap_procs_default;
    pis->pattern_cache = nullptr;
    pis->client_pattern_streams = 0;

    pis->device_rgb_space = kq_cspace_new_DeviceRGB(memory);
    pis->device_cmyk_space = kq_cspace_new_DeviceCMYK(memory);
    pis->icc_link_cache = kqicc_cache_new(memory);
    pis->icc_manager = kqicc_manager_new(memory);
    pis->icc_profile_cache = kqicc_profilecache_new(memory);
    // All five are created before the one check. Whichever failed is null, and the release below
    // gives back the others together with the gray map.
    if (!pis->device_rgb_space || !pis->device_cmyk_space || !pis->icc_link_cache ||
        !pis->icc_manager || !pis->icc_profile_cache) {
        // A state that cannot be completed keeps nothing: the caller frees
        // the record without releasing it.
        kq_imager_state_release(pis);
        return kq_error_vmerror;
    }
    return 0;
}

// The copy borrows the counted members until kq_imager_state_copied is called on it. Releasing it
// before that would give up references that belong to the source.
kq_imager_state* kq_imager_state_copy(const kq_imager_state* pis, kq_memory_t* memory) {
    auto* copy = static_cast<kq_imager_state*>(kq_alloc_struct(memory, &st_imager_state,
                                                               "kq_imager_state_copy"));
    if (!copy) return nullptr;
    std::memcpy(static_cast<void*>(copy), pis, sizeof *pis);
    // The stack stays with the source alone, as levels never share it.
    copy->transparency_stack = nullptr;
    return copy;
}

// Members may be null here, such as the red, green and blue maps of a new state. The effective
// maps and the pattern cache are left out because they are not counted.
void kq_imager_state_copied(kq_imager_state* pis) {
    rc_increment(pis->halftone);
    rc_increment(pis->device_halftone);
    rc_inc_opaque(pis->color_rendering);
    rc_increment(pis->black_generation);
    rc_increment(pis->undercolor_removal);
    rc_increment(pis->transfer.gray.map);
    rc_increment(pis->transfer.red.map);
    rc_increment(pis->transfer.green.map);
    rc_increment(pis->transfer.blue.map);
    rc_inc_opaque(pis->cie_joint_caches);
    rc_inc_opaque(pis->cie_joint_caches_alt);
    rc_increment(pis->device_rgb_space);
    rc_increment(pis->device_cmyk_space);
    rc_increment(pis->icc_link_cache);
    rc_increment(pis->icc_profile_cache);
    rc_increment(pis->icc_manager);
}

namespace {
const char* const pre_assign_cname = "kq_imager_state_pre_assign";

template <class T>
void move_ref(T* to, T* from) {
    // With the same record on both sides the count is already right for after the byte copy.
    if (to == from) return;
    // The new reference is taken before the old one is dropped, in case dropping the old record
    // gives up the last other hold on the new one.
    rc_increment(from);
    rc_decrement(to, pre_assign_cname);
}

// Drops a reference to a device halftone: the last owner frees its orders
// (with their maps and tile caches) before the record.
void drop_device_halftone(kx_device_halftone* dht, const char* cname) {
    // The count has to be read before the decrement, since the record may be gone afterwards. At a
    // count of 2 the orders stay, because the other owner still uses them.
    if (dht && rc_count(dht) == 1) kx_device_halftone_release(dht, dht->rc.memory);
    rc_decrement(dht, cname);
}

void move_ref_opaque(void* to, void* from) {
    if (to == from) return;
    rc_inc_opaque(from);
    rc_dec_opaque(to, pre_assign_cname);
}
}  // namespace

// Only counts change here. The fields of `to` keep their old pointers, which may now lead to freed
// records, so the byte copy must follow before `to` is used. If the two states hold different
// maps, each counted once, the source's map goes to 2 and the target's is freed.
void kq_imager_state_pre_assign(kq_imager_state* to, const kq_imager_state* from) {
    move_ref_opaque(to->cie_joint_caches, from->cie_joint_caches);
    move_ref_opaque(to->cie_joint_caches_alt, from->cie_joint_caches_alt);
    move_ref(to->transfer.blue.map, from->transfer.blue.map);
    move_ref(to->transfer.green.map, from->transfer.green.map);
    move_ref(to->transfer.red.map, from->transfer.red.map);
    move_ref(to->transfer.gray.map, from->transfer.gray.map);
    move_ref(to->undercolor_removal, from->undercolor_removal);
    move_ref(to->black_generation, from->black_generation);
    move_ref_opaque(to->color_rendering, from->color_rendering);
    // Kept apart from move_ref because the last owner must also free the halftone's orders.
    if (to->device_halftone != from->device_halftone) {
        rc_increment(from->device_halftone);
        drop_device_halftone(to->device_halftone, pre_assign_cname);
    }
    move_ref(to->halftone, from->halftone);
    move_ref(to->device_rgb_space, from->device_rgb_space);
    move_ref(to->device_cmyk_space, from->device_cmyk_space);
    move_ref(to->icc_link_cache, from->icc_link_cache);
    move_ref(to->icc_profile_cache, from->icc_profile_cache);
    move_ref(to->icc_manager, from->icc_manager);
}

// Leaves the record itself to the caller. Clearing each field as it is dropped keeps a later
// release from giving up the same reference twice.
void kq_imager_state_release(kq_imager_state* pis) {
    const char* const cname = "kq_imager_state_release";
    auto drop = [cname](auto*& field) {
        rc_decrement(field, cname);
        field = nullptr;
    };
    auto drop_opaque = [cname](auto*& field) {
        rc_dec_opaque(field, cname);
        field = nullptr;
    };
    drop_opaque(pis->cie_joint_caches);
    drop_opaque(pis->cie_joint_caches_alt);
    drop(pis->transfer.gray.map);
    drop(pis->transfer.blue.map);
    drop(pis->transfer.green.map);
    drop(pis->transfer.red.map);
    drop(pis->undercolor_removal);
    drop(pis->black_generation);
    drop_opaque(pis->color_rendering);
    drop_device_halftone(pis->device_halftone, cname);
    // The helper takes the pointer by value, so the field is cleared here and not by the helper.
    pis->device_halftone = nullptr;
    drop(pis->halftone);
    drop(pis->device_rgb_space);
    drop(pis->device_cmyk_space);
    drop(pis->icc_link_cache);
    drop(pis->icc_profile_cache);
    drop(pis->icc_manager);
    // The effective maps pointed at maps that may now be gone.
    for (kx_transfer_map*& e : pis->effective_transfer) e = nullptr;
}

}  // namespace corvane
