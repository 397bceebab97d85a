// Graphics services shared by the page-description interpreters (see
// pl_services.h).

#include "pl/pl_services.h"

#include "base/clip/clip_ops.h"
#include "base/color/color_remap.h"
#include "base/color/icc_manager_cspace.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/image/image_types.h"
#include "base/state/gstate.h"
#include "base/state/state_color.h"

namespace corvane {

int pl_begin_image(kq_state* pgs, const kq_image1_t* pim, kx_image_enum_common_t** pinfo) {
    kx_device_color* pdc = pgs->color[0].device_color;
    int code = 0;
    if ((pim->ImageMask || pim->combine_with_color) && !color_is_set(pdc) &&
        (code = kx_remap_color(pgs)) < 0)
        return code;
    clip_path* pcpath = nullptr;
    if ((code = kx_effective_clip_path(pgs, &pcpath)) < 0)
        return code;
    kx_device* dev = pgs->device;
    return dev->procs.begin_typed_image(dev, pgs, nullptr, pim, nullptr, pdc, pcpath, pgs->memory,
                                        pinfo);
}

bool pl_device_does_color_conversion() { return true; }

int pl_setSRGBcolor(kq_state* pgs, float r, float g, float b) {
    return kq_setrgbcolor(pgs, r, g, b);
}

int pl_cspace_init_SRGB(kq_color_space** ppcs, const kq_state* pgs) {
    *ppcs = kq_cspace_new_DeviceRGB(pgs->memory);
    return *ppcs != nullptr ? 0 : kq_error_vmerror;
}

}  // namespace corvane
