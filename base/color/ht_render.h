// Rendering device components into halftone levels.
#pragma once

#include "base/color/color_encode.h"
#include "base/geom/fixed.h"

namespace corvane {

struct kx_device;
struct kx_device_color;
struct kx_device_halftone;

// Turns one fraction per device component into a device colour: a pure
// colour when every component lands on a level the device has, otherwise a
// halftone.  0 when the colour is complete, 1 when it must still be loaded,
// negative on error.
int kx_render_device_DeviceN(const frac* pcolor, kx_device_color* pdevc, kx_device* dev,
                             const kx_device_halftone* pdht, const kq_int_point* ht_phase);

}  // namespace corvane
