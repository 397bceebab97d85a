// Mask and tile clipping devices: forwarding devices that draw only where
// a 1-bit bitmap has a 1.  The mask clipper places its bitmap once (the
// mask of a masked image); the tile clipper repeats it as a tile in both
// directions (the mask of a pattern tile).  A 16384-byte strip inside the
// record holds rows for the copy_mono procedures, so clipping allocates
// nothing.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/device/forward_device.h"
#include "base/device/mem_device.h"

namespace corvane {

inline constexpr std::uint32_t kx_mask_clip_buffer_size = 16384;

struct kx_device_mask_clip : kx_device_forward {
    kx_strip_bitmap tiles;             // the clipping bitmap
    kx_device_memory mdev;             // 1-bit strip device over buffer
    kq_int_point phase;
    alignas(8) std::uint8_t buffer[kx_mask_clip_buffer_size];
};
static_assert(std::is_trivially_copyable_v<kx_device_mask_clip>);
extern const kq_struct_type_t st_device_mask_clip;   // "kx_device_mask_clip"

extern const kx_device_mask_clip kq_mask_clip_device;   // "mask clipper"
extern const kx_device_mask_clip kq_tile_clip_device;   // "tile clipper"

// Sets up either kind over the bitmap; the target is not counted (the
// clipper lives for one drawing call).  0, or -25 when not one bitmap row
// fits into the strip.
int kx_mask_clip_initialize(kx_device_mask_clip* cdev, const kx_device_mask_clip* proto,
                            const kx_strip_bitmap* bits, kx_device* target, int tx, int ty,
                            kq_memory_t* mem);
int tile_clip_initialize(kx_device_mask_clip* cdev, const kx_strip_bitmap* tiles,
                         kx_device* target, int px, int py, kq_memory_t* mem);
void tile_clip_set_phase(kx_device_mask_clip* cdev, int px, int py);

}  // namespace corvane
