// PCL XL colours, paints and halftones, and the raster-pattern and image
// services they share: making a brush or pen the library's current colour,
// the references a paint holds, the device's 16 x 16 threshold matrix or a
// downloaded dither matrix as the halftone, the colour space of a bitmap,
// and the raster pattern records with their dictionaries and cache purges.
#pragma once

#include <cstdint>

#include "pclxl/pxl_state.h"

namespace corvane {

struct kq_image1_t;
struct kq_pattern_instance;

// The device's built-in threshold matrix, 16 x 16 bytes row by row.
extern const std::uint8_t order16x16[256];

// Makes the paint the current colour of the graphics state: 0 or an error
// (-992 for a paint of no known kind).
int px_set_paint(const px_paint_t* paint, px_state_t* pxs);
// Adds `delta` to the references a pattern paint holds (its library
// pattern colour and its raster pattern, freed at 0); other paints hold
// none.
void px_paint_rc_adjust(px_paint_t* paint, int delta, kq_memory_t* memory);
// Drops the paint's references and makes it `type` (a plain colour).
void px_paint_release(px_paint_t* paint, kq_memory_t* memory);
// Installs the level's halftone unless it is installed already.
int px_set_halftone(px_state_t* pxs);
// The paint procedure of PCL XL tiling patterns: one cell of the raster
// pattern (the template's client data) drawn as images.
int px_paint_pattern(const kq_client_color* pcc, kq_state* pgs);

// The largest value of an integer element type (ubyte 255 ... sint32).
std::uint32_t int_type_max(std::uint32_t type);
// The least common multiple, in 64 bits.
std::uint64_t ilcm(std::uint64_t a, std::uint64_t b);

// ---- Bitmaps and raster patterns --------------------------------------------------------

// Components per sample in a bitmap's data: 1 when indexed or gray, else 3.
inline int px_bitmap_components(const px_bitmap_params_t* params) {
    return params->indexed || params->color_space == 1 ? 1 : 3;
}
// Bytes of one unpadded row, computed in 64 bits.
inline std::uint64_t px_bitmap_row_bytes(const px_bitmap_params_t* params) {
    return (std::uint64_t{params->width} * static_cast<std::uint64_t>(params->depth) *
                static_cast<std::uint64_t>(px_bitmap_components(params)) +
            7) /
           8;
}
// The image record and its colour space (counted, the caller's) for a
// bitmap: gray, RGB or sRGB, Indexed over it with a copy of the palette
// when indexed.  -992 for another space, -998 when memory is short.
int px_image_color_space(kq_image1_t* image, const px_bitmap_params_t* params, const std::uint8_t* palette,
                         std::uint32_t palette_size, kq_state* pgs);
// The free procedure of the pattern dictionaries: drops one reference.
void px_free_pattern(kq_memory_t* memory, void* pattern, const char* client_name);
// Frees a pattern whose count reached 0: its palette, data and record.
void rc_free_px_pattern(kq_memory_t* memory, void* pattern, const char* client_name);
// Removes from the pattern cache the tiles whose id modulo 3 is at most
// `level` (0 at PopGS, 1 at the end of a page, 2 every tile).
void px_purge_pattern_cache(px_state_t* pxs, int level);
// The 4-byte dictionary key of a pattern id.
void px_pattern_key(std::int32_t id, std::uint8_t key[4]);
// Frees an image or pattern definition left open when a job ends.
void px_image_cleanup(px_state_t* pxs);

}  // namespace corvane
