// Image colours through the device spaces: gray, RGB and CMYK client
// values map straight to the device's colour index.  The colour-mapping
// code (halftones, transfer, ICC links) takes this over for the general
// case; only this file then changes.
#include "base/image/image_color.h"

#include <algorithm>
#include <cmath>

#include "base/color/dc_pure.h"
#include "base/color/icc_manager_cspace.h"
#include "base/core/errors.h"
#include "base/device/device.h"

namespace corvane {

namespace {
kx_color_value to_cv(float v) {
    return static_cast<kx_color_value>(std::lround(std::clamp(v, 0.0f, 1.0f) * 65535.0f));
}
}  // namespace

int image_remap_client_color(const float* values, const kq_color_space* pcs,
                             kx_device_color* pdc, const kq_imager_state*, kx_device* dev) {
    if (!pcs) return kq_error_rangecheck;
    kx_color_value cv[KX_DEVICE_COLOR_MAX_COMPONENTS] = {};
    kx_color_index index;
    switch (pcs->type->index) {
        case kq_color_space_index_DeviceGray:
            cv[0] = cv[1] = cv[2] = to_cv(values[0]);
            index = dev->procs.map_rgb_color(dev, cv);
            break;
        case kq_color_space_index_DeviceRGB:
            for (int i = 0; i < 3; ++i) cv[i] = to_cv(values[i]);
            index = dev->procs.map_rgb_color(dev, cv);
            break;
        case kq_color_space_index_DeviceCMYK:
            for (int i = 0; i < 4; ++i) cv[i] = to_cv(values[i]);
            index = dev->procs.map_cmyk_color(dev, cv);
            break;
        default:
            return kq_error_undefined;
    }
    if (index == kx_no_color_index) return kq_error_rangecheck;
    set_nonclient_dev_color(pdc, index);
    return 0;
}

int image_remap_client_value(float value, const kq_color_space* pcs, kx_device_color* pdc,
                             const kq_imager_state* pis, kx_device* dev) {
    float values[KX_DEVICE_COLOR_MAX_COMPONENTS];
    std::fill(values, values + KX_DEVICE_COLOR_MAX_COMPONENTS, value);
    return image_remap_client_color(values, pcs, pdc, pis, dev);
}

bool image_color_space_is_device(const kq_color_space* pcs) {
    return pcs && pcs->icc_profile == nullptr;
}

}  // namespace corvane
