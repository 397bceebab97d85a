// Image colours: client values through the colour space's remapping, or,
// for an image begun without an imager state, device gray, RGB and CMYK
// values straight to the device's colour index.
#include "base/image/image_color.h"

#include <algorithm>
#include <cmath>

#include "base/color/cie.h"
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
                             kx_device_color* pdc, const kq_imager_state* pis, kx_device* dev) {
    if (!pcs) return kq_error_rangecheck;
    // With an imager state the space's own remapping runs (transfer,
    // halftones, ICC links); without one, device spaces map directly.
    if (pis && pcs->type->remap_color) {
        kq_client_color cc{};
        const int n = std::clamp(kq_color_space_num_components(pcs), 0,
                                 kq_client_color_max_components);
        std::copy(values, values + n, cc.paint.values);
        return pcs->type->remap_color(&cc, pcs, pdc, pis, dev, 1);
    }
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

bool image_color_space_is_device(const kq_color_space* pcs, const kq_imager_state* pis) {
    if (!pcs || pcs->icc_profile) return false;
    // A space that converts through another one (CIE, Indexed) does not hold
    // device values, whatever its component count.
    if (pis && pcs->type->concrete_space) return pcs->type->concrete_space(pcs, pis) == pcs;
    return true;
}

const kq_range* image_cie_ranges(const kq_color_space* pcs, int* n) {
    *n = 0;
    if (!kq_color_space_is_PSCIE(pcs)) return nullptr;
    switch (kq_color_space_get_index(pcs)) {
        case kq_color_space_index_CIEA: *n = 1; return &pcs->params.cie_a->RangeA;
        case kq_color_space_index_CIEABC: *n = 3; return pcs->params.cie_abc->RangeABC.ranges;
        case kq_color_space_index_CIEDEF: *n = 3; return pcs->params.cie_def->RangeDEF.ranges;
        default: *n = 4; return pcs->params.cie_defg->RangeDEFG.ranges;
    }
}

}  // namespace corvane
