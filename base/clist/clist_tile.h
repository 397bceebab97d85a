// The band-list writer's cache of bitmaps and tiles.
//
// Tiles (tiled fills, raster-operation textures) and masks (mask fills) are
// written to a band once and then selected by a small slot index.  The
// writer keeps what it sent in the band buffer: a hash table of (mask + 1)
// slot offsets probed with a fixed step of 413, and a circular bits cache of
// slots, each recording in a band mask which bands already hold it.  The
// reader keeps a mirror of the cache at the same slot offsets (from the
// chunk's start), filled by the commands that carry the bits.
//
// Every offset and size is checked against the tile area before bytes are
// copied into it: a bitmap that does not fit is -13, never a write past it.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/clist/clist_device.h"

namespace corvane {

struct kx_transfer_map;

// One cached bitmap.  Its first two fields are the bits cache's block
// header; the band mask and the bits follow.
struct tile_slot {
    std::uint32_t size;          // block size, kept by the bits cache
    std::uint32_t depth;         // bits per pixel (never 0: 0 marks a free block)
    std::uint16_t width;         // stored width (rep_width)
    std::uint16_t height;        // stored height (rep_height)
    std::uint16_t shift;
    std::uint16_t raster;        // bytes per stored row
    std::uint64_t id;            // bitmap identifier
    std::uint8_t x_reps, y_reps;
    std::uint16_t rep_shift;
    std::uint16_t index;         // its entry in the tile table
    std::uint16_t num_bands;     // bands holding it; 65535: all bands at once
};
static_assert(sizeof(tile_slot) == 32 && std::is_trivially_copyable_v<tile_slot>);

inline constexpr std::uint16_t clist_all_bands_count = 65535;

// The open procedure of the pattern band list (a band list that records one
// pattern tile), or none while that device is not part of the program.  A
// band list whose device opens with it holds a pattern tile: its tile-size
// commands carry the tile's id, and every new tile recomputes the tile
// parameters.
extern dev_proc_open_device clist_pattern_open_procedure;
inline bool clist_holds_pattern_tile(const kx_device_clist* cdev) {
    return clist_pattern_open_procedure && cdev->procs.open_device == clist_pattern_open_procedure;
}
inline constexpr std::uint32_t clist_tile_probe_step = 413;
inline constexpr std::uint32_t known_tile_params = 0x8000;

// Compression mask bits.
inline constexpr int decompress_rle = 0x2;
inline constexpr int decompress_cfe = 0x4;
inline constexpr int decompress_into_cache = 0x100;
inline constexpr int decompress_spread = 0x200;

struct tile_loc {
    std::uint32_t index;
    tile_slot* tile;   // none when not found
};

inline std::uint8_t* ts_mask(tile_slot* slot) { return reinterpret_cast<std::uint8_t*>(slot + 1); }
inline std::uint8_t* ts_bits(const kx_device_clist* cdev, tile_slot* slot) {
    return ts_mask(slot) + cdev->tile_band_mask_size;
}
// Offset of a slot from the tile area's start, as carried in commands.
inline std::uint32_t ts_offset(const kx_device_clist* cdev, const tile_slot* slot) {
    return static_cast<std::uint32_t>(reinterpret_cast<const std::uint8_t*>(slot) - cdev->chunk.data);
}

// Bytes of a stored bitmap; width_bytes is the stored row length and
// raster the full raster.
std::uint32_t clist_bitmap_bytes(std::uint32_t width_bits, std::uint32_t height, int compression_mask,
                                 std::uint32_t* width_bytes, std::uint32_t* raster);

// Whether `bytes` bytes at `offset` from the tile area's start lie inside it.
bool clist_tile_area_holds(const kx_device_clist* cdev, std::uint64_t offset, std::uint64_t bytes);

// 1 with the slot when the bitmap is cached, 0 with the free index.
int clist_find_bits(kx_device_clist* cdev, std::uint64_t id, tile_loc* loc);
// The tile size to store for a tile of `depth` bits.
void clist_new_tile_params(kx_strip_bitmap* new_tile, const kx_strip_bitmap* tiles, int depth,
                           const kx_device_clist* cdev);
// Caches a tile (its size as computed by clist_new_tile_params, its rows at
// source raster sraster); 0 or -13 when it cannot fit.
int clist_add_tile(kx_device_clist* cdev, const kx_strip_bitmap* tiles, std::uint32_t sraster, int depth);
void clist_delete_tile(kx_device_clist* cdev, tile_slot* slot);

// Makes a tile (clist_change_tile) or a mask (clist_change_bits) current in
// a band; clist_change_bits with no band state sends the mask to all bands.
int clist_change_tile(kx_device_clist* cdev, band_state* pcls, const kx_strip_bitmap* tiles, int depth);
int clist_change_bits(kx_device_clist* cdev, band_state* pcls, const kx_strip_bitmap* tiles, int depth);

// Room for op_size bytes of command followed by a bitmap (rows `raster`
// bytes apart) in a band's list, or all bands' without a band state; the
// bitmap is written (compressed when allowed and it halves it), the caller
// fills the first op_size bytes.  The compression used, or -13 when the
// bitmap cannot fit a command, or the writer's error.
int cmd_put_bits(kx_device_clist* cdev, band_state* pcls, const std::uint8_t* data, std::uint32_t width_bits,
                 std::uint32_t height, std::uint32_t raster, std::uint32_t op_size, int compression_mask,
                 std::uint8_t** pdp, std::uint32_t* psize);

// Transfer, black-generation and undercolour-removal maps, to all bands.
int cmd_put_color_map(kx_device_clist* cdev, int map_index, int comp_num, const kx_transfer_map* map,
                      std::uint64_t* pid);

}  // namespace corvane
