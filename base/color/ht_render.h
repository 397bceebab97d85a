// Rendering device components into halftone levels, and the coloured
// halftone device colour: per component a base level and how many pixels of
// its order show the next level up, painted by combining one tile per
// varying component.
#pragma once

#include <cstdint>

#include "base/color/color_encode.h"
#include "base/color/dc_pure.h"
#include "base/geom/fixed.h"

namespace corvane {

struct kx_device;
struct kx_device_halftone;

// Turns one fraction per device component (0 ... 32760) into a device
// colour: a pure colour when no component of at most 30 levels falls between
// two levels, else a halftone.  0 when the colour is complete (pure), the
// reduction's result when one component varies (1: a binary halftone to be
// loaded), 1 for a coloured halftone; negative on error (a pure colour the
// device refuses is -15).
int kx_render_device_DeviceN(const frac* pcolor, kx_device_color* pdevc, kx_device* dev,
                             const kx_device_halftone* pdht, const kq_int_point* ht_phase);

// Rewrites a coloured halftone colour with at most one varying component as
// a pure colour (0) or a binary halftone colour (1).
int kx_devn_reduce_colored_halftone(kx_device_color* pdc, kx_device* dev);

// The 16-bit value of level k of a component whose largest level is m:
// round-half-up(k * 65535 / m).
kx_color_value kx_ht_level_value(std::uint32_t k, std::uint32_t m);
// Exact tables of those values for m = 0 ... 7.
extern const std::uint16_t* const fc_color_quo[8];

extern const kx_device_color_type kx_dc_type_data_ht_colored;
inline constexpr const kx_device_color_type* kx_dc_type_ht_colored = &kx_dc_type_data_ht_colored;

int kx_dc_ht_colored_fill_rectangle(const kx_device_color* pdc, int x, int y, int w, int h, kx_device* dev,
                                    kq_logical_operation lop, const kx_rop_source* source);
bool kx_dc_ht_colored_equal(const kx_device_color* a, const kx_device_color* b);
int kx_dc_ht_colored_write(const kx_device_color* pdc, const kx_device_color_saved* psdc, const kx_device* dev,
                           std::int64_t offset, std::uint8_t* data, std::uint32_t* psize);
int kx_dc_ht_colored_read(kx_device_color* pdc, const kq_imager_state* pis, const kx_device_color* prior,
                          const kx_device* dev, std::int64_t offset, const std::uint8_t* data, std::uint32_t size,
                          kq_memory_t* memory);

}  // namespace corvane
