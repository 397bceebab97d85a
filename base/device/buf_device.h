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
// must point at caller storage for a kx_device_memory.  When that storage
// is the target itself (a printer turning into its own full-page buffer),
// only the procedure table becomes the memory prototype's: the record keeps
// its name, colours and geometry.  With a render plane of index 0 or more
// the result is a plane-extraction device in front of a memory device of
// the plane's depth (both allocated in `mem`, which is then required).  The
// height is left for the caller to set before opening.  0, -15 when no
// memory prototype fits the depth, -25 when memory is short.
int kx_default_create_buf_device(kx_device** pbdev, kx_device* target, int y,
                                 const kx_render_plane_t* render_plane, kq_memory_t* mem,
                                 kx_band_complexity_t* band_complexity);

// The sizes of a chunky buffer of the target's width and `height` lines at
// the target's depth (or the render plane's); -25 on overflow.
int kx_default_size_buf_device(kx_device_buf_space_t* space, const kx_device* target,
                               const kx_render_plane_t* render_plane, int height);

// Points a buffer's lines into `buffer`: the lines of rows y .. y +
// setup_height - 1 of a buffer full_height rows tall.  Without a line-pointer
// array one is allocated in the memory device's memory (and owned by it).
// The device (and the memory device under a plane device) is left
// setup_height rows tall.  0, -25, or -15 for a buffer too narrow.
int kx_default_setup_buf_device(kx_device* bdev, std::uint8_t* buffer, int bytes_per_line,
                                std::uint8_t** line_ptrs, int y, int setup_height,
                                int full_height);

// Closes and frees a buffer made by kx_default_create_buf_device with a
// memory (a plane device and the memory device under it).
void kx_default_destroy_buf_device(kx_device* bdev);

}  // namespace corvane
