// Graphics services shared by the page-description interpreters (see
// pl_services.h).

#include "pl/pl_services.h"

#include "base/color/icc_manager_cspace.h"
#include "base/core/errors.h"
#include "base/state/gstate.h"
#include "base/state/state_color.h"

namespace corvane {

// Stateless helpers that let sRGB stand for device RGB, handing the components on unchanged; a
// space from pl_cspace_init_SRGB comes with a reference that the caller gives up with
// rc_decrement.
bool pl_device_does_color_conversion() { return true; }

int pl_setSRGBcolor(kq_state* pgs, float r, float g, float b) {
    return kq_setrgbcolor(pgs, r, g, b);
}

int pl_cspace_init_SRGB(kq_color_space** ppcs, const kq_state* pgs) {
    *ppcs = kq_cspace_new_DeviceRGB(pgs->memory);
    return *ppcs != nullptr ? 0 : kq_error_vmerror;
}

}  // namespace corvane
