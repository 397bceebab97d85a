// Devices and graphics states: installing a device (opening it and erasing
// its page when needed), the null device, page output and the parameter
// entry points that refresh a state's colour mapping.
#include <cstring>

#include "base/clip/clip_ops.h"
#include "base/color/dc_pure.h"
#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/device/device_params.h"
#include "base/device/mem_device.h"
#include "base/device/null_device.h"
#include "base/path/path_construct.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/state/paint_ops.h"
#include "base/state/state_color.h"

namespace corvane {

namespace {

// The imager state's colour-mapping procedures for its device.
void set_cmap_procs(kq_imager_state* pis, const kx_device* dev) {
    if (!pis->get_cmap_procs) return;
    if (const kx_color_map_procs* procs = pis->get_cmap_procs(pis, dev)) pis->cmap_procs = procs;
}

// Erases the page of a device just installed; the erase leaves the chain
// of saved levels as it was.
int erase_new_page(kq_state* pgs) { return kq_erasepage(pgs); }

bool is_null_device_copy(const kx_device* dev) {
    return dev && dev->name && std::strcmp(dev->name, kq_null_device.name) == 0;
}

}  // namespace

void kq_state_update_device(kq_state* pgs) {
    set_cmap_procs(pgs, pgs->device);
    if (pgs->color[0].device_color) color_set_null(pgs->color[0].device_color);
}

void kx_set_device_only(kq_state* pgs, kx_device* dev) {
    rc_increment(dev);
    rc_decrement(pgs->device, "kx_set_device_only");
    pgs->device = dev;
}

int kq_setdevice_no_init(kq_state* pgs, kx_device* dev) {
    kx_device* old = pgs->device;
    if (old && old->rc.ref_count == 1) {
        if (old == dev) {
            kq_state_update_device(pgs);
            return pgs->overprint ? kq_do_set_overprint(pgs) : 0;
        }
        // This state holds the last reference: the device goes with it.
        const int code = kq_closedevice(old);
        if (code < 0) return code;
    }
    if (dev != old) {
        rc_increment(dev);
        rc_decrement(old, "kq_setdevice_no_init");
        pgs->device = dev;
    }
    kq_state_update_device(pgs);
    return pgs->overprint ? kq_do_set_overprint(pgs) : 0;
}

int kq_setdevice_no_erase(kq_state* pgs, kx_device* dev) {
    bool opened = false;
    if (!dev->is_open) {
        kx_device_fill_in_procs(dev);
        if (kq_device_is_memory(dev)) {
            // A memory device draws for the device below it: the state's
            // device, or the first one down its chain that is not memory.
            kx_device* target = pgs->device;
            while (target && target != dev && kq_device_is_memory(target))
                target = static_cast<kx_device_forward*>(target)->target;
            if (target == dev) target = nullptr;
            kx_device_set_target(static_cast<kx_device_forward*>(dev), target);
        }
        const int code = kq_opendevice(dev);
        if (code < 0) return code;
        opened = code == 1;
    }
    int code = kq_setdevice_no_init(pgs, dev);
    if (code < 0) return code;
    pgs->default_matrix_set = 0;
    if ((code = kq_initmatrix(pgs)) < 0 || (code = kq_initclip(pgs)) < 0) return code;
    pgs->in_cachedevice = 0;
    pgs->in_charpath = 0;
    return opened ? 1 : 0;
}

int kq_setdevice(kq_state* pgs, kx_device* dev) {
    const int code = kq_setdevice_no_erase(pgs, dev);
    if (code == 1) return erase_new_page(pgs);
    return code;
}

kx_device* kq_currentdevice(const kq_state* pgs) { return pgs->device; }

int kq_nulldevice(kq_state* pgs) {
    if (is_null_device_copy(pgs->device)) return 0;
    kx_device* ndev = nullptr;
    int code = kq_copydevice(&ndev, &kq_null_device, pgs->memory);
    if (code < 0) return code;
    // Owned by the states that install it: freed with the last one.
    ndev->retained = 0;
    rc_init_free(ndev, pgs->memory, 0, rc_free_struct_only);
    if (pgs->device && pgs->device->icc_profile) {
        ndev->icc_profile = pgs->device->icc_profile;
        rc_increment(ndev->icc_profile);
    }
    code = kq_setdevice_no_erase(pgs, ndev);
    if (code < 0) {
        if (pgs->device != ndev) kq_free_object(pgs->memory, ndev, "kq_nulldevice");
        return code;
    }
    return 0;
}

int kq_output_page(kq_state* pgs, int num_copies, int flush) {
    kx_device* dev = pgs->device;
    // An empty fill makes every pending drawing reach the device.  Its
    // results do not matter; the level it saves is dropped exactly (see
    // erase_new_page), so the state's chain is left as it was.
    if (kq_gsave(pgs) >= 0) {
        kq_newpath(pgs);
        kq_moveto(pgs, 0, 0);
        kx_set_device_color_1(pgs);   // gray 0 with a pure device colour: no remapping
        kq_fill(pgs);
        kq_grestore_only(pgs);
    }
    dev = pgs->device;
    if (!dev->procs.output_page) return_error(kq_error_Fatal);
    return dev->procs.output_page(dev, dev->IgnoreNumCopies ? 1 : num_copies, flush);
}

int kq_copypage(kq_state* pgs) { return kq_output_page(pgs, 1, 0); }

int kq_flushpage(kq_state* pgs) {
    kx_device* dev = pgs->device;
    return dev->procs.sync_output ? dev->procs.sync_output(dev) : 0;
}

int kq_state_putdeviceparams(kq_state* pgs, kq_param_list* plist) {
    const int code = kq_putdeviceparams(pgs->device, plist);
    if (code >= 0) kq_state_update_device(pgs);
    return code;
}

int kq_imager_putdeviceparams(kq_imager_state* pis, kx_device* dev, kq_param_list* plist) {
    const int code = kq_putdeviceparams(dev, plist);
    if (code >= 0) set_cmap_procs(pis, dev);
    return code;
}

}  // namespace corvane
