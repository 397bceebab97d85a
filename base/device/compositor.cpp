// Compositor defaults and the default create_compositor device procedure.
#include "base/device/compositor.h"

#include "base/core/errors.h"
#include "base/device/device.h"

namespace corvane {

// Handing back dev itself tells the caller that no new device was put in front for writing.
int kx_default_composite_clist_write_update(const kq_composite_t*, kx_device* dev,
                                            kx_device** pcdev, kq_imager_state*, kq_memory_t*) {
    *pcdev = dev;
    return 0;
}

int kx_default_composite_clist_read_update(kq_composite_t*, kx_device*, kx_device*,
                                           kq_imager_state*, kq_memory_t*) {
    return 0;
}

int kx_default_composite_adjust_ctm(kq_composite_t*, int, int, kq_imager_state*) { return 0; }

// The answer is always 0, and *ppcte is not touched.
int kx_default_composite_is_closing(const kq_composite_t*, kq_composite_t**, kx_device*) {
    return 0;
}

int kx_default_composite_is_friendly(const kq_composite_t*, std::uint8_t, std::uint8_t) {
    return 0;
}

// Returns 0 without writing *ry or *rheight, so a caller must not read them after this answer.
int kx_default_composite_get_cropping(const kq_composite_t*, int*, int*) { return 0; }

// Refuses every compositor and leaves *pcdev as it was.
int kx_no_create_compositor(kx_device*, kx_device**, const kq_composite_t*, kq_imager_state*,
                            kq_memory_t*, kx_device*) {
    return kq_error_unknownerror;
}

int kx_null_create_compositor(kx_device* dev, kx_device** pcdev, const kq_composite_t*,
                              kq_imager_state*, kq_memory_t*, kx_device*) {
    *pcdev = dev;
    return 0;
}

// The work is passed to the compositor's class, with the compositor now first and the last device
// argument dropped.
int kx_default_create_compositor(kx_device* dev, kx_device** pcdev, const kq_composite_t* pcte,
                                 kq_imager_state* pis, kq_memory_t* memory, kx_device*) {
    // A class may leave its creation procedure null; that is refused here, before *pcdev is
    // written.
    if (!pcte || !pcte->type || !pcte->type->procs.create_default_compositor)
        return kq_error_rangecheck;
    return pcte->type->procs.create_default_compositor(pcte, pcdev, dev, pis, memory);
}

}  // namespace corvane
