// Rendering of device components for halftoning devices.  Until the
// halftone orders exist this renders only the extreme levels: each
// component is taken to 0 or to its full level, whichever is nearer, and the
// result is encoded as a pure colour.
#include "base/color/ht_render.h"

#include "base/color/dc_pure.h"
#include "base/core/errors.h"
#include "base/device/device.h"

namespace corvane {

int kx_render_device_DeviceN(const frac* pcolor, kx_device_color* pdevc, kx_device* dev,
                             const kx_device_halftone*, const kq_int_point* ht_phase) {
    const int n = dev->color_info.num_components;
    kx_color_value cv[KX_DEVICE_COLOR_MAX_COMPONENTS] = {};
    for (int i = 0; i < n && i < KX_DEVICE_COLOR_MAX_COMPONENTS; ++i)
        cv[i] = pcolor[i] >= frac_1 / 2 ? 65535 : 0;
    const kx_color_index color = dev->procs.encode_color(dev, cv);
    if (color == kx_no_color_index) return kq_error_rangecheck;
    color_set_pure(pdevc, color);
    if (ht_phase) pdevc->phase = *ht_phase;
    return 0;
}

}  // namespace corvane
