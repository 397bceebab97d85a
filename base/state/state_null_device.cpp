// Installing a null device in a graphics state.
//
// A new graphics state draws on a copy of the null prototype until the
// interpreter installs its device.
#include "base/state/state_null_device.h"

#include <cstring>

#include "base/clip/clip_ops.h"
#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/device/null_device.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"

namespace corvane {

namespace {

bool is_null_device(const kx_device* dev) {
    return dev && dev->name && std::strcmp(dev->name, kq_null_device.name) == 0;
}

}  // namespace

int kx_state_install_null_device(kq_state* pgs) {
    kx_device* old = pgs->device;
    if (is_null_device(old)) return 0;
    kx_device* dev = nullptr;
    int code = kq_copydevice(&dev, &kq_null_device, pgs->memory);
    if (code < 0) return code;
    // Owned by the states that install it: freed with the last one.
    rc_init_free(dev, pgs->memory, 0, rc_free_struct_only);
    if (old && old->icc_profile) {
        dev->icc_profile = old->icc_profile;
        rc_increment(dev->icc_profile);
    }
    // Free the copy again when it cannot be installed.
    auto drop_new = [dev] {
        rc_increment(dev);
        rc_decrement(dev, "kq_nulldevice");
    };
    if ((code = kq_opendevice(dev)) < 0) {
        drop_new();
        return code;
    }
    // A device that only this state uses is closed as it goes.
    if (old && old->rc.ref_count == 1 && (code = kq_closedevice(old)) < 0) {
        drop_new();
        return code;
    }
    rc_increment(dev);
    rc_decrement(old, "kq_setdevice_no_init");
    pgs->device = dev;
    // The device colour must be computed again for the new device.
    color_set_null(pgs->color[0].device_color);
    if (pgs->overprint && (code = kq_do_set_overprint(pgs)) < 0) return code;
    pgs->default_matrix_set = 0;
    if ((code = kq_initmatrix(pgs)) < 0 || (code = kq_initclip(pgs)) < 0) return code;
    pgs->in_cachedevice = 0;
    pgs->in_charpath = 0;
    return 0;
}

}  // namespace corvane
