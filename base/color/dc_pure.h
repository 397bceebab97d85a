// Device colours: a colour already reduced to what the device can paint.
// Every device colour begins with its type, whose operations load it and
// paint rectangles and masks in it.  This file defines the record and the
// two simplest types: a pure colour (one colour index) and "not set yet".
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/device/device_types.h"

namespace corvane {

struct kx_device;
struct kq_imager_state;
struct kx_device_color;

struct kx_device_color_type {
    // Prepares the colour for painting after it changed; 0 or an error.
    int (*load)(kx_device_color* pdc, const kq_imager_state* pis, kx_device* dev, int select);
    // Paints a rectangle of whole pixels under a logical operation, with an
    // optional source operand.
    int (*fill_rectangle)(const kx_device_color* pdc, int x, int y, int w, int h, kx_device* dev,
                          kq_logical_operation lop, const kx_rop_source* source);
    // Paints the set bits of a 1-bit mask (the clear bits when invert).
    int (*fill_masked)(const kx_device_color* pdc, const std::uint8_t* data, int data_x,
                       int raster, kx_bitmap_id id, int x, int y, int w, int h, kx_device* dev,
                       kq_logical_operation lop, bool invert);
};

struct kx_device_color {
    const kx_device_color_type* type;
    union {
        struct {
            kx_color_index color;
        } pure;
        struct {                                // binary halftone
            kx_color_index color[2];
            int b_level;
            const void* b_ht;
        } binary;
        struct {                                // per-component halftone
            std::uint16_t c_base[KX_DEVICE_COLOR_MAX_COMPONENTS];
            std::uint32_t c_level[KX_DEVICE_COLOR_MAX_COMPONENTS];
            kx_color_index plane_mask;
            int devn;                           // a DeviceN halftone
            const void* c_ht;
        } colored;
    } colors;
};
static_assert(std::is_trivially_copyable_v<kx_device_color>);

extern const kx_device_color_type kx_dc_type_data_pure;
extern const kx_device_color_type kx_dc_type_data_none;
inline constexpr const kx_device_color_type* kx_dc_type_pure = &kx_dc_type_data_pure;
inline constexpr const kx_device_color_type* kx_dc_type_none = &kx_dc_type_data_none;

inline void set_nonclient_dev_color(kx_device_color* pdc, kx_color_index color) {
    pdc->type = kx_dc_type_pure;
    pdc->colors.pure.color = color;
}
inline void color_set_null(kx_device_color* pdc) { pdc->type = kx_dc_type_none; }
inline bool color_is_pure(const kx_device_color* pdc) { return pdc->type == kx_dc_type_pure; }
inline bool color_is_set(const kx_device_color* pdc) { return pdc->type != kx_dc_type_none; }

// Paints each run of set bits (clear bits when invert) of each mask row
// with the colour's fill_rectangle, one row high; the first error wins.
int kx_dc_default_fill_masked(const kx_device_color* pdc, const std::uint8_t* data, int data_x,
                              int raster, kx_bitmap_id id, int x, int y, int w, int h,
                              kx_device* dev, kq_logical_operation lop, bool invert);

}  // namespace corvane
