// Completion of a device's colour procedures and the separability test.
//
// A device class may describe its colour encoding with the current
// procedures (encode_color, decode_color, get_color_mapping_procs,
// get_color_comp_index) or the older ones (map_rgb_color, map_cmyk_color,
// map_color_rgb).  The completion chooses what the class left empty so that
// every device answers all of them consistently.
#pragma once

#include "base/device/device.h"

namespace corvane {

// Chooses the empty colour procedures and settles opmode; runs inside
// kx_device_fill_in_procs.
void kx_device_fill_in_color_procs(kx_device* dev);

// Decides separable_and_linear when still unknown, and on success records
// every component's shift, bits and mask.
void check_device_separable(kx_device* dev);

// comp_shift / comp_bits / comp_mask for components stored in order from the
// most significant end.
void set_linear_color_bits_mask_shift(kx_device* dev);

// Sets polarity only while it is unknown.
void set_cinfo_polarity(kx_device* dev, int polarity);

// Decoders the completion may choose.
int kx_default_1_add_decode_color(kx_device* dev, kx_color_index color, kx_color_value out[]);
int kx_default_1_sub_decode_color(kx_device* dev, kx_color_index color, kx_color_value out[]);
int kx_1bit_cmyk_decode_color(kx_device* dev, kx_color_index color, kx_color_value out[]);
int kx_default_cmyk_decode_color(kx_device* dev, kx_color_index color, kx_color_value out[]);

}  // namespace corvane
