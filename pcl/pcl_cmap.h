// Raster colour remapping: the library's images and patterns accept one
// transparent index, so pixels whose palette entry is white are rewritten to
// the first white entry, and values beyond the palette wrap into it.
#pragma once

#include <cstdint>

#include "base/memory/memory.h"

namespace corvane {

struct pcl_state_t;
struct pcl_cs_indexed_t;

// A pixmap of indices: rows of `raster` bytes, `depth` bits per pixel.
struct pcl_cmap_pixmap_t {
    std::uint8_t* data;
    std::uint32_t raster;
    std::uint32_t width;
    std::uint32_t height;
    int depth;
};

// The remapping table of `bits`-bit pixels for a palette of n entries
// (bytes 3 per entry): 1 with the table filled (a byte table for 1, 2 and
// 4 bits), 0 when none is needed.  *pwhite = the first white entry (m when none).
int pcl_cmap_build_remap_array(const std::uint8_t* palette, int n, std::uint8_t table[256], int* pwhite, int bits);

// The table for rasters in the current palette, owned by the caller (freed
// with kq_free_object), or none.  *pwhite = the palette size when no table
// is considered, else the first white index.
std::uint8_t* pcl_cmap_create_remap_ary(pcl_state_t* pcs, int* pwhite);

// Remaps a row of `count` pixels of `bits` bits in place.
void pcl_cmap_int_apply_ary(const std::uint8_t* table, std::uint8_t* row, int bits, std::uint32_t count);

// Remaps a coloured pattern's pixels: *pout starts as a copy of *pin; when a
// table is needed the pixels are rewritten in place, or (new_buffer) into a
// new buffer of packed rows owned by the caller.  0 or -25.
int pcl_cmap_map_raster(const pcl_cs_indexed_t* pindexed, int* pwhite, const pcl_cmap_pixmap_t* pin,
                        pcl_cmap_pixmap_t* pout, bool new_buffer, kq_memory_t* memory);

}  // namespace corvane
