// Installing an interpreter's threshold halftone (see pl_halftone.h).
#include "pl/pl_halftone.h"

#include <cstring>

#include "base/color/ht_install.h"
#include "base/color/ht_set.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/state/gstate.h"
#include "base/state/state_color.h"

namespace corvane {

// Sets the transfer function, then the threshold halftone, then its phase in the graphics state,
// returning at the first error without undoing the steps already made.
int pl_set_pcl_halftone(kq_state* pgs, kq_mapping_proc transfer, int width, int height, const std::uint8_t* thresholds,
                        std::uint32_t size, int phase_x, int phase_y) {
    const kx_device_color_info& ci = pgs->device->color_info;
    // Colour devices, and those with no gray component, are judged by their colour maximum.
    const std::uint32_t largest =
        ci.num_components > 1 || ci.gray_index == kx_cinfo_no_gray_index ? ci.max_color : ci.max_gray;
    // A maximum of 255, say, returns success here with the state untouched, even for a bad width
    // or height.
    if (largest > 30) return 0;
    if (width <= 0 || height <= 0) return kq_error_rangecheck;
    int code = kq_settransfer(pgs, transfer);
    if (code < 0) return code;
    kq_halftone ht;
    // Fields not assigned below are thus zero, not stack garbage.
    std::memset(static_cast<void*>(&ht), 0, sizeof ht);
    ht.type = kq_ht_type_threshold;
    ht.params.threshold.width = static_cast<std::uint32_t>(width);
    ht.params.threshold.height = static_cast<std::uint32_t>(height);
    ht.params.threshold.thresholds = {thresholds, size};
    code = kq_sethalftone(pgs, &ht);
    if (code < 0) return code;
    return kq_setscreenphase(pgs, phase_x, phase_y, -1);
}

}  // namespace corvane
