// Band buffers of printer devices: the memory device a page or a band is
// drawn into before it is printed, and the sizes such a buffer needs.
// These are the printer devices' default buffer procedures; a printer
// device may replace them (planar buffers do).
#pragma once

#include <cstdint>

#include "base/device/mem_device.h"

namespace corvane {

// What a band buffer needs: bitmap bytes, line-pointer bytes and the padded
// bytes per line.
struct kx_device_buf_space_t {
    std::uint64_t bits;
    std::uint64_t line_ptrs;
    std::uint32_t raster;
};

struct kx_band_complexity_t;   // owned by the band list; passed through

// Makes a band buffer for `target`: a memory device of the target's depth
// (or of the render plane's depth when a plane with index 0 or more is
// given) with the target's width, colour description, ICC profile and
// initial matrix, and band_first_row = y.  With a memory the record is
// allocated there ("kx_default_create_buf_device"); without one *pbdev
// must point at caller storage for a kx_device_memory.  The height is left
// for the caller to set before opening.  0, -15 when no memory prototype
// fits the depth (or a render plane is asked for: plane extraction is not
// available yet), -25 when memory is short.
int kx_default_create_buf_device(kx_device** pbdev, kx_device* target, int y,
                                 const kx_render_plane_t* render_plane, kq_memory_t* mem,
                                 kx_band_complexity_t* band_complexity);

// The sizes of a chunky buffer of the target's width and `height` lines at
// the target's depth (or the render plane's); -25 on overflow.
int kx_default_size_buf_device(kx_device_buf_space_t* space, const kx_device* target,
                               const kx_render_plane_t* render_plane, int height);

}  // namespace corvane
