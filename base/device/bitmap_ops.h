// Bitmap primitives on packed rasters: pattern fills, byte-rectangle fills
// and copies, tile replication, the bounding box of set bits, plane
// extraction and expansion between packed pixel formats, and the reduction
// of an oversampled 1-bit bitmap to alpha.
//
// A bitmap is a sequence of rows `raster` bytes apart.  Within a row pixel 0
// is the most significant bit of the first byte; pixels wider than 8 bits
// occupy whole bytes, most significant byte first.
#pragma once

#include <cstdint>

#include "base/device/bit_tables.h"

namespace corvane {

// A view of a bitmap used by plane extraction and expansion.
struct bits_plane {
    std::uint8_t* data;  // first row
    int raster;          // bytes between rows
    int depth;           // bits per pixel
    int x;               // first pixel of each row
};

// The exact box of the set bits: [x0, x1) x [y0, y1); all 0 when empty.
struct bits_box {
    int x0, y0, x1, y1;
};

// Sets bits [dest_bit, dest_bit + width_bits) of each of `height` rows to
// the pattern's bits at those positions.  `dest` is 4-byte aligned in the
// sense of the chunk grid (dest_bit counts from it): the pattern repeats
// every chunk, and only the chunks the span touches are read and written.
void bits_fill_rectangle(std::uint8_t* dest, int dest_bit, int raster,
                         mono_fill_chunk pattern, int width_bits, int height);

// The same over the rows lines[0] .. lines[height - 1], wherever they lie.
void bits_fill_lines(std::uint8_t* const* lines, int dest_bit, mono_fill_chunk pattern,
                     int width_bits, int height);

// The same, leaving unchanged every bit set in `src_mask` (a chunk mask
// applied to every chunk of the span).
void bits_fill_rectangle_masked(std::uint8_t* dest, int dest_bit, int raster,
                                mono_fill_chunk pattern, mono_fill_chunk src_mask,
                                int width_bits, int height);

void bytes_fill_rectangle(std::uint8_t* dest, int raster, std::uint8_t value,
                          int width_bytes, int height);
void bytes_copy_rectangle(std::uint8_t* dest, int dest_raster, const std::uint8_t* src,
                          int src_raster, int width_bytes, int height);
// Copies, then zeroes each destination row from width_bytes up to
// |dest_raster| bytes.  A negative raster walks upward.
void bytes_copy_rectangle_zero_padding(std::uint8_t* dest, int dest_raster,
                                       const std::uint8_t* src, int src_raster,
                                       int width_bytes, int height);

// Turns a width x height tile stored at `raster` into rows of
// `replicated_width` bits stored at `replicated_raster`, in place.
// replicated_width must be a multiple of width and replicated_raster at
// least raster; returns 0, or -15 for arguments that break those rules.
int bits_replicate_horizontally(std::uint8_t* data, int width, int height, int raster,
                                int replicated_width, int replicated_raster);

// Copies the first `height` rows downward until `replicated_height` rows
// are filled; replicated_height must be a multiple of height (else -15).
int bits_replicate_vertically(std::uint8_t* data, int height, int raster,
                              int replicated_height);

// The box of the set bits of a bitmap whose raster is a multiple of 8 and
// whose padding bits are zero.
void bits_bounding_box(const std::uint8_t* data, int height, int raster, bits_box* box);

// dest pixel = (source pixel >> shift) masked to the dest depth.  Source
// depths 1, 2, 4, 8, 12, 16, 24, 32, 40, 48, 56, 64; dest depths 1, 2, 4, 8.
// Returns 0 or -15.  Dest bits outside the written pixels are kept.
int bits_extract_plane(const bits_plane* dest, const bits_plane* source, int shift,
                       int width, int height);

// dest pixel = source value << shift, other bits 0.  Source depths 1, 2, 4,
// 8; dest depths as the source depths of extraction.  Returns 0 or -15.
int bits_expand_plane(const bits_plane* dest, const bits_plane* source, int shift,
                      int width, int height);

// Reduces an oversampled 1-bit bitmap to alpha samples of 2^log2_alpha_bits
// bits, each covering 2^log2_x x 2^log2_y source bits, keeping thin lines
// that cross cell borders from dropping out.  Returns 0, or -15 when no
// table exists for the combination or the size is not a whole number of
// cells.
int bits_compress_scaled(const std::uint8_t* src, int src_x, int width, int height,
                         int src_raster, std::uint8_t* dest, int dest_raster,
                         int log2_x, int log2_y, int log2_alpha_bits);

}  // namespace corvane
