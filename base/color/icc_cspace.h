// The ICC colour space (type index 12): the space every colour passes through
// on its way to a device.  It has no parameters of its own; everything lives
// in its profile.  A client colour is encoded as 16-bit values, converted
// through a cached link to the device's output profile, turned into
// fractions and mapped onto the device.
#pragma once

#include <cstdint>

#include "base/color/color_encode.h"
#include "base/color/icc_manager.h"
#include "base/color/icc_manager_cspace.h"

namespace corvane {

struct kq_client_color;
struct kx_device_color;
struct kqiccmanage_link;

// kq_color_space_type_ICC (icc_manager_cspace.h) is defined with these
// procedures in icc_cspace.cpp.

// A new counted ICC space without a profile (attached afterwards by the
// caller through kqicc_set_kqcs_profile).  0 or -25.
int kq_cspace_build_ICC(kq_color_space** space_out, void* client_data, kq_memory_t* memory);

int kx_num_components_ICC(const kq_color_space* pcs);
// Clamps each component into the profile's range.
void kx_restrict_ICC(kq_client_color* pcc, const kq_color_space* pcs);
// All components 0, then restricted.
void kx_init_ICC(kq_client_color* pcc, const kq_color_space* pcs);

// The rendering parameters of a space's own conversions.
kqicc_rendering_param kx_icc_color_params(const kq_imager_state* pis);

// Client colour -> device colour through the link to the device's output
// profile.  0; -1 without a profile, a device profile or a link, or when the
// device profile's channel count is not 1, 3 or 4.
int kx_remap_ICC(const kq_client_color* pcc, const kq_color_space* pcs, kx_device_color* pdc,
                 const kq_imager_state* pis, kx_device* dev, int select);
// Fractions of the device profile's channels -> device colour, by the device
// profile's channel count (1 gray, 3 RGB, 4 CMYK); -1 for any other count.
int kx_remap_concrete_ICC(const frac* pconc, const kq_color_space* pcs, kx_device_color* pdc,
                          const kq_imager_state* pis, kx_device* dev, int select);
// Client colour -> fractions of the device profile's channels; 0 or -1.
int kx_concretize_ICC(const kq_client_color* pcc, const kq_color_space* pcs, frac* pconc,
                      const kq_imager_state* pis, kx_device* dev);

// 16-bit link values <-> device fractions.
inline frac kx_icc_remap_frac(std::uint16_t v) { return static_cast<frac>((v >> 1) - (v >> 13)); }
inline frac kx_icc_concretize_frac(std::uint16_t v) {
    return static_cast<frac>((2u * v * 32760u + 65535u) / (2u * 65535u));
}

// Whether colours between the corner colours may be interpolated on the
// device side: 1 yes, 0 no, -15 for a device that is not separable and
// linear.  c2 and c3 may be none (a line, a triangle, two triangles).
int kx_cspace_is_linear_ICC(const kq_color_space* pcs, const kq_imager_state* pis, kx_device* dev,
                            const kq_client_color* c0, const kq_client_color* c1, const kq_client_color* c2,
                            const kq_client_color* c3, float smoothness, kqiccmanage_link* link);
int kx_set_overprint_ICC(const kq_color_space* pcs, kq_state* pgs);
// The type, then the first 216 bytes of the profile record.
int kx_serialize_ICC(const kq_color_space* pcs, stream* s);
int kx_icc_is_linear_in_triangle(const kq_color_space* pcs, const kq_imager_state* pis, kx_device* dev,
                                 const kq_client_color* c0, const kq_client_color* c1,
                                 const kq_client_color* c2, float smoothness, kqiccmanage_link* link);

}  // namespace corvane
