// The plane-extraction device: stands in front of a device that holds one
// colour component of a page (the plane device, usually a memory device of
// the plane's depth).  It takes drawing in the full colour of its target,
// reduces every colour to the one component and passes the operation on to
// the plane device.  Band lists rendered one separation at a time put one
// in front of each band buffer.
//
// Drawing that would leave the plane white is skipped for as long as
// nothing else has been drawn, so that a separation that stays empty costs
// nothing.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/device/mem_device.h"

namespace corvane {

struct kx_device_plane_extract : kx_device_forward {
    kx_device* plane_device;     // receives the plane (counted)
    kx_render_plane_t plane;     // the plane within the target's colour index
    kx_color_index white_value;  // white on the plane device
    std::uint32_t value_mask;    // 2^plane depth - 1
    int plane_is_memory;         // colour data may go straight into its bitmap
    int has_marks;               // something other than white has been drawn
};
static_assert(std::is_trivially_copyable_v<kx_device_plane_extract>);

extern const kq_struct_type_t st_device_plane_extract;   // "kx_device_plane_extract"
extern const kx_device_plane_extract kq_plane_extract_device;   // "plane_extract"

// Sets up an extraction device (its memory already set) in front of
// plane_dev for `target`, and opens it; with `clear` the whole plane device
// is filled with white and has_marks becomes 0.  -15 when the plane device
// is shallower than the plane.
int plane_device_init(kx_device_plane_extract* edev, kx_device* target, kx_device* plane_dev,
                      const kx_render_plane_t* render_plane, bool clear);

int plane_open_device(kx_device* dev);

// Reduces a drawing colour to the plane: 0 nothing to draw (white into a
// plane without marks), 1 draw with *out (and *lop, possibly changed), 2
// the colour cannot be reduced (the caller breaks the operation down).
int reduce_drawing_color(kx_device_color* out, kx_device_plane_extract* edev,
                         const kx_device_color* pdcolor, kq_logical_operation* lop);

}  // namespace corvane
