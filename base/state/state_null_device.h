// Installing a fresh null device in a graphics state: what a new state
// draws on until the interpreter gives it a real device.
#pragma once

namespace corvane {

struct kq_state;

// Unless the state's device is already a null device: copies the null
// prototype (unreferenced, freed with its last state), shares the current
// device's ICC profile, installs it and resets the matrix and the clip to
// it.  0 or an error (-25 when the copy cannot be allocated).
int kx_state_install_null_device(kq_state* pgs);

}  // namespace corvane
