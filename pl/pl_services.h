// Graphics services shared by the page-description interpreters: the colour
// conversions they rely on and the sRGB colour space (treated as device RGB).
#pragma once

namespace corvane {

struct kq_state;
struct kq_color_space;

// The device does the colour conversion: always true.
bool pl_device_does_color_conversion();

// Sets an sRGB colour, treated as device RGB: kq_setrgbcolor's result.
int pl_setSRGBcolor(kq_state* pgs, float r, float g, float b);

// A new DeviceRGB colour space (count 1) from the state's memory, standing
// for sRGB: 0, or kq_error_vmerror with *ppcs none.
int pl_cspace_init_SRGB(kq_color_space** ppcs, const kq_state* pgs);

}  // namespace corvane
