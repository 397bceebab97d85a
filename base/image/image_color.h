// The colour work images ask of the colour library: turning one client
// component value of a colour space into a device colour, and telling
// whether a space's values are already device colour values.
#pragma once


namespace corvane {

struct kq_color_space;
struct kq_imager_state;
struct kx_device;
struct kx_device_color;

// Remaps a colour whose components all equal value (the end colours of a
// single-component image) into pdc.  0 or a negative code.
int image_remap_client_value(float value, const kq_color_space* pcs, kx_device_color* pdc,
                             const kq_imager_state* pis, kx_device* dev);
// Remaps the client colour values[0 .. n) of the space into pdc.
int image_remap_client_color(const float* values, const kq_color_space* pcs,
                             kx_device_color* pdc, const kq_imager_state* pis, kx_device* dev);
// True when the space has no ICC profile and is its own concrete space.
bool image_color_space_is_device(const kq_color_space* pcs);

}  // namespace corvane
