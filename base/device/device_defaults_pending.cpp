// Default device procedures that are not written yet.
//
// Each is already named by the fill-in so that every slot is set, but none
// of them draws or reads anything: each answers "cannot do" (-1, or none
// for procedures returning a pointer) until its implementation replaces it
// here.  Keeping them together shows at a glance what is missing.
//
//   text:                   text_begin
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/font/text_seam.h"

namespace corvane {
namespace {
constexpr int k_not_yet = kq_error_unknownerror;  // -1: the operation cannot be done
}  // namespace

// ---- Text --------------------------------------------------------------------

int kx_default_text_begin(kx_device*, kq_imager_state*, const kq_text_params_t*, kq_font*, path*,
                          const kx_device_color*, const clip_path*, kq_memory_t*,
                          kq_text_enum_t** ppte) {
    if (ppte) *ppte = nullptr;
    return k_not_yet;
}

}  // namespace corvane
