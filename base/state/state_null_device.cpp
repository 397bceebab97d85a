// Installing a null device in a graphics state.
//
// The device-management layer has the general operations for copying a
// prototype and installing a device; a new graphics state needs only the
// null device, which is open from the start, so the steps for that one case
// are done here.
#include "base/state/state_null_device.h"

#include <cstring>

#include "base/clip/clip_ops.h"
#include "base/core/errors.h"
#include "base/device/forward_device.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"

namespace corvane {

namespace {

bool is_null_device(const kx_device* dev) {
    return dev && dev->name && std::strcmp(dev->name, kq_null_device.name) == 0;
}

// A copy of the null prototype in the state's memory, with no references.
kx_device* copy_null_device(kq_memory_t* memory) {
    auto* dev = static_cast<kx_device_null*>(kq_alloc_struct(memory, &st_device_null, "kq_nulldevice"));
    if (!dev) return nullptr;
    static_assert(sizeof(kx_device_null) >= sizeof(kx_device));
    std::memcpy(static_cast<void*>(dev), &kq_null_device, sizeof *dev);
    dev->memory = memory;
    dev->struct_type = &st_device_null;
    dev->struct_type_is_dynamic = 0;
    dev->retained = 1;
    dev->target = nullptr;
    kx_device_set_procs(dev);
    kx_device_forward_fill_in_procs(dev);
    // Owned by the states that install it: freed with the last one.
    rc_init_free(dev, memory, 0, rc_free_struct_only);
    return dev;
}

}  // namespace

int kx_state_install_null_device(kq_state* pgs) {
    kx_device* old = pgs->device;
    if (is_null_device(old)) return 0;
    kx_device* dev = copy_null_device(pgs->memory);
    if (!dev) return kq_error_vmerror;
    if (old && old->icc_profile) {
        dev->icc_profile = old->icc_profile;
        rc_increment(dev->icc_profile);
    }
    // A device that only this state uses is closed as it goes.
    if (old && old->rc.ref_count == 1 && old->is_open && old->procs.close_device) {
        int code = old->procs.close_device(old);
        old->is_open = 0;
        if (code < 0) {
            rc_increment(dev);
            rc_decrement(dev, "kq_nulldevice");
            return code;
        }
    }
    rc_increment(dev);
    rc_decrement(old, "kq_setdevice_no_init");
    pgs->device = dev;
    // The device colour must be computed again for the new device.
    color_set_null(pgs->color[0].device_color);
    int code = 0;
    if (pgs->overprint && (code = kq_do_set_overprint(pgs)) < 0) return code;
    pgs->default_matrix_set = 0;
    if ((code = kq_initmatrix(pgs)) < 0 || (code = kq_initclip(pgs)) < 0) return code;
    pgs->in_cachedevice = 0;
    pgs->in_charpath = 0;
    return 0;
}

}  // namespace corvane
