// The colour work images ask of the colour library: turning one client
// component value of a colour space into a device colour, and telling
// whether a space's values are already device colour values.
#pragma once


namespace corvane {

struct kq_color_space;
struct kq_range;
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
// True when the space has no ICC profile and is its own concrete space (the
// concrete space is asked of the imager state when there is one).
bool image_color_space_is_device(const kq_color_space* pcs, const kq_imager_state* pis);
// The input ranges of a CIE-based space (RangeA, RangeABC, RangeDEF or
// RangeDEFG) and their count in *n; NULL with *n = 0 for other spaces.
const kq_range* image_cie_ranges(const kq_color_space* pcs, int* n);

}  // namespace corvane
