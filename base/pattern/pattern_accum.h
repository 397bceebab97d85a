// The pattern accumulator: the device a tile is painted on.  It records the
// drawing as colour bits (a memory device of the target's depth; none for
// uncoloured tiles) and a 1-bit mask of painted pixels, which the pattern
// cache then takes over.  kx_pattern_load drives painting and insertion.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/device/forward_device.h"
#include "base/device/mem_device.h"
#include "base/pattern/pattern1.h"
#include "base/pattern/pattern_cache.h"

namespace corvane {

struct kx_device_pattern_accum : kx_device_forward {
    kq_memory_t* bitmap_memory;          // the cache's memory: bits, mask, transparency
    kq_pattern1_instance_t* instance;
    kx_device_memory* bits;              // colour bits, or none
    kx_device_memory* mask;              // painted pixels, or none
    kx_pattern_trans* trans_record;      // transparent tiles, or none
};
static_assert(std::is_trivially_copyable_v<kx_device_pattern_accum>);
extern const kq_struct_type_t st_device_pattern_accum;   // "pattern accumulator"
extern const kx_device_pattern_accum kq_pattern_accum_device;

// The largest tile raster accumulated in memory.  Without a band list,
// coloured tiles at or above "MaxPatternBitmap" stay in memory up to this.
inline constexpr std::uint64_t kx_pattern_tile_hard_cap = std::uint64_t{128} << 20;

// A memory accumulator for the instance, or none when it cannot be
// allocated or its tile is beyond the hard cap.
kx_device_pattern_accum* kx_pattern_accum_alloc(kq_memory_t* mem, kq_memory_t* storage_memory,
                                                kq_pattern1_instance_t* pinst, const char* cname);

int pattern_accum_open(kx_device* dev);
int pattern_accum_close(kx_device* dev);
int pattern_accum_fill_rectangle(kx_device* dev, int x, int y, int w, int h,
                                 kx_color_index color);
int pattern_accum_copy_mono(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                            kx_bitmap_id id, int x, int y, int w, int h, kx_color_index color0,
                            kx_color_index color1);
int pattern_accum_copy_color(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                             kx_bitmap_id id, int x, int y, int w, int h);
int pattern_accum_get_bits_rectangle(kx_device* dev, const kq_int_rect* prect,
                                     kx_get_bits_params* params, kq_int_rect** unread);

// Paints the tile area white before a coloured PaintProc runs.
int kx_erase_colored_pattern(kq_state* pgs);

}  // namespace corvane
