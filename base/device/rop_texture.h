// The RasterOp texture device: a forwarding device that paints everything
// it is given as the source of a RasterOp whose texture is a fixed device
// colour, so that ordinary drawing procedures (fills, mask and colour
// copies) can draw with a logical operation and a texture colour.  Images
// put one in front of their target when the logical operation needs it.
#pragma once

#include <type_traits>

#include "base/color/dc_pure.h"
#include "base/device/forward_device.h"

namespace corvane {

struct kx_device_rop_texture : kx_device_forward {
    kq_logical_operation log_op;
    kx_device_color texture;   // a copy
};
static_assert(std::is_trivially_copyable_v<kx_device_rop_texture>);

extern const kq_struct_type_t st_device_rop_texture;      // "kx_device_rop_texture"
extern const kx_device_rop_texture kq_rop_texture_device;  // "rop source"

// Allocates a record (not yet initialised); 0 or -25.
int kx_alloc_rop_texture_device(kx_device_rop_texture** pdev, kq_memory_t* mem,
                                const char* client_name);
// Makes dev draw on target with the operation and texture colour.
void kx_make_rop_texture_device(kx_device_rop_texture* dev, kx_device* target,
                                kq_logical_operation lop, const kx_device_color* texture);

}  // namespace corvane
