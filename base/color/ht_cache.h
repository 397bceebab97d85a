// Halftone tile caches and the binary halftone device colour: tile bitmaps
// of one order at the levels in use, rendered incrementally by flipping the
// order bits between two levels, and a colour of two device colours and one
// level of one component order, painted by tiling.
#pragma once

#include <cstdint>

#include "base/color/dc_pure.h"
#include "base/color/halftone.h"
#include "base/device/device_types.h"

namespace corvane {

struct kq_imager_state;

struct kx_ht_tile {
    kx_strip_bitmap tiles;
    int level;                 // order bits on in the bitmap
    std::uint32_t index;       // position in ht_tiles
};

struct kx_ht_cache;
using kx_render_ht_proc = kx_ht_tile* (*)(kx_ht_cache* pcache, int b_level);

struct kx_ht_cache {
    std::uint8_t* bits;
    std::uint32_t bits_size;
    kx_ht_tile* ht_tiles;
    std::uint32_t num_tiles;
    kx_ht_order order;         // copy of the order last initialised for
    std::uint32_t num_cached;
    std::uint32_t levels_per_tile;
    int tiles_fit;
    std::uint64_t base_id;
    kx_render_ht_proc render_ht;
};

extern const kq_struct_type_t st_ht_cache;   // "ht cache"

inline constexpr std::uint32_t kx_ht_cache_default_bits_size = 1048576;
inline constexpr std::uint32_t kx_ht_cache_default_tiles = 8192;

// None when any of the three allocations fails (nothing stays allocated).
kx_ht_cache* kx_ht_alloc_cache(kq_memory_t* memory, std::uint32_t max_tiles, std::uint32_t max_bits);
void kx_ht_free_cache(kq_memory_t* memory, kx_ht_cache* pcache);
void kx_ht_init_cache(kq_memory_t* memory, kx_ht_cache* pcache, const kx_ht_order* porder);
// The tile of the cache's order at a level, rendered when needed; none on failure.
kx_ht_tile* kx_render_ht_default(kx_ht_cache* pcache, int b_level);
// Flips the order bits between the tile's count and n, then replicates the
// cell over the tile.  0 or an error.
int render_ht(kx_ht_tile* pbt, int level, const kx_ht_order* porder, kx_bitmap_id new_id);
int kx_check_tile_cache_current(const kq_imager_state* pis);
int kx_check_tile_cache(const kq_imager_state* pis);
int kx_check_tile_size();

// ---- The binary halftone colour ---------------------------------------------------

extern const kx_device_color_type kx_dc_type_data_ht_binary;
inline constexpr const kx_device_color_type* kx_dc_type_ht_binary = &kx_dc_type_data_ht_binary;

// Sets a binary halftone: colours for off and on pixels, the level of
// component comp_index (-1 the default order), no tile yet.
void color_set_binary_halftone_component(kx_device_color* pdc, const kx_device_halftone* ht,
                                         kx_color_index color0, kx_color_index color1, int level,
                                         int comp_index);
// Makes the tile of the colour's level current; 0 or -100.
int kx_dc_ht_binary_load_cache(kx_device_color* pdc);

}  // namespace corvane
