// Graphics services shared by the page-description interpreters: the colour
// conversions they rely on and the sRGB colour space (treated as device RGB).
#pragma once

namespace corvane {

struct kq_state;
struct kq_color_space;
struct kq_image1_t;
struct kx_image_enum_common_t;

// Begins an image on the current device.  When the image is a mask or
// combines with the colour and the drawing colour is unset, the colour is
// remapped first (its error is returned).  Then the device's
// begin_typed_image is called with the state, the image, no source
// rectangle, the drawing colour, the effective clip path and the state's
// memory; its result is returned, with the enumerator in *pinfo.
int pl_begin_image(kq_state* pgs, const kq_image1_t* pim, kx_image_enum_common_t** pinfo);

// The device does the colour conversion: always true.
bool pl_device_does_color_conversion();

// Sets an sRGB colour, treated as device RGB: kq_setrgbcolor's result.
int pl_setSRGBcolor(kq_state* pgs, float r, float g, float b);

// A new DeviceRGB colour space (count 1) from the state's memory, standing
// for sRGB: 0, or kq_error_vmerror with *ppcs none.
int pl_cspace_init_SRGB(kq_color_space** ppcs, const kq_state* pgs);

}  // namespace corvane
