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

// The largest uncoloured tile (1-bit mask) accumulated; beyond it nothing
// is drawn.  Coloured tiles at or above "MaxPatternBitmap" go to a band list.
inline constexpr std::uint64_t kx_pattern_tile_hard_cap = std::uint64_t{128} << 20;
// "MaxPatternBitmap" when the device gives 0.
inline constexpr std::int64_t kx_pattern_bitmap_default_limit = 8388608;

// A new accumulator for the instance: the memory accumulator
// (kx_device_pattern_accum) or, for a coloured tile whose raster reaches
// "MaxPatternBitmap", the band-list accumulator ("pattern-clist", a
// kx_device_clist holding one band of the whole tile).  None when out of
// memory or when an uncoloured tile is beyond the hard cap.
kx_device* kx_pattern_accum_alloc(kq_memory_t* mem, kq_memory_t* storage_memory,
                                  kq_pattern1_instance_t* pinst, const char* cname);

// The band-list accumulator's open procedure (by which it is recognised):
// the band list's own open.
int pattern_clist_open_device(kx_device* dev);
bool kx_device_is_pattern_clist(const kx_device* dev);
// Frees a band-list accumulator or tile: its band files, band buffer, ICC
// table, link cache, target and record.
void kx_pattern_clist_free(kx_device* dev, const char* cname);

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
