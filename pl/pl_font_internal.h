// What the PDL font files share among themselves (and with their tests).
#pragma once

#include <cstdint>

#include "pl/pl_font.h"

namespace corvane {

struct kq_image1_t;

// The bytes of a downloaded character: true with the data and their stored
// size, false when absent.
bool pl_font_glyph_bytes(const pl_font_t* plfont, kq_glyph key, const std::uint8_t** pdata,
                         std::uint32_t* psize);

// The glyph index a downloaded TrueType character names (PCL XL form, first
// byte 1, or PCL5 form, first byte 15): 0, or -10 when the data are too
// short or of another form.
int pl_tt_char_data_glyph_index(const std::uint8_t* data, std::uint32_t size, std::uint32_t* pindex);

// Where the outline of a downloaded TrueType character lies in its data:
// true with offset and length (length > 0), false for an empty outline.
bool pl_tt_char_data_outline(const std::uint8_t* data, std::uint32_t size, std::uint32_t* poffset,
                             std::uint32_t* plength);

// Purges the cached bitmaps of one glyph of the font from its directory's
// cache, and those of every glyph drawn from other glyphs of the font
// (compound and composite glyphs), which may have been made with it.
void pl_font_purge_glyph(const pl_font_t* plfont, kq_glyph glyph);

// Bold rows: bold + 2 rows of (width + bold) bits, each padded to whole
// 64-bit words; none when memory is short.  Free with kq_free_object.
std::uint8_t* alloc_bold_lines(kq_memory_t* memory, int width, int bold, const char* client_name);
inline std::uint32_t bold_line_raster(int width, int bold) {
    return static_cast<std::uint32_t>((width + bold + 63) / 64) * 8;
}
// The most the bold rows of one character may take.
inline constexpr std::uint64_t max_bold_bytes = std::uint64_t{1} << 26;
// The most work one emboldened character may take, counted as if each
// output row merged bold + 1 widened rows of the bold row size (it merges
// at most three, amortized, since windows of rows are joined by block).
inline constexpr std::uint64_t max_bold_merge_bytes = std::uint64_t{1} << 28;
inline bool bold_work_too_large(int width, int height, int bold) {
    return static_cast<std::uint64_t>(height + bold) * static_cast<std::uint64_t>(bold + 1) *
               bold_line_raster(width, bold) > max_bold_merge_bytes;
}
// out = src widened: bit x of out is the OR of src bits x - bold to x (bits
// are taken first from the most significant of each byte).  src has `width`
// bits in `src_bytes` bytes; out holds `out_raster` bytes, a whole number of
// 64-bit words (bold_line_raster).  False when the row has no ink (out is
// then all 0).
bool widen_row(std::uint8_t* out, std::uint32_t out_raster, const std::uint8_t* src, std::uint32_t src_bytes,
               int width, int bold);
// dest |= src over (nbytes + 7) / 8 64-bit words.
void bits_merge(std::uint8_t* dest, const std::uint8_t* src, std::uint32_t nbytes);

// Draws `bits` (image->Height rows of `raster` bytes; with bold the image is
// already the emboldened size) as a mask through the state's device,
// dilated by `bold` pixels right and down.  0 or an error.
int image_bitmap_char(const kq_image1_t* image, const std::uint8_t* bits, std::uint32_t raster, int bold,
                      std::uint8_t* bold_lines, kq_state* pgs);

// The Intellifont design units per em.
inline constexpr double pl_intelli_units_per_em = 8782.0;

}  // namespace corvane
