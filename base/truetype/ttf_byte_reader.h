// A TrueType reader over font bytes held in memory: the whole font (or one
// font of a collection) as one contiguous array.  Glyphs are found through
// 'loca' and 'glyf', metrics through 'hmtx'/'vmtx'.  Any read outside the
// data sets the sticky error and delivers zeros; loading a glyph clears it
// (an error belongs to the glyph or table read that met it).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/truetype/ttf_common.h"

namespace corvane {

struct ttfByteReader : ttfReader {
    const std::uint8_t* data;
    std::int32_t size;
    std::int32_t pos;
    int error;
    // The glyph loaded by LoadGlyph, or none (index −1).
    std::int32_t glyph_index;
    const std::uint8_t* glyph;
    std::int32_t glyph_size;
    // Tables located at init (offset, length; 0 when absent).
    std::uint32_t head, loca, loca_len, glyf, glyf_len, hmtx, hmtx_len, vmtx, vmtx_len;
    std::uint16_t index_to_loc_format;
    std::uint16_t long_hor_metrics, long_ver_metrics;
};

// Binds the reader to `size` bytes of font data and locates the tables of
// font `subfont` (of a collection; 0 otherwise).
void ttfByteReader__init(ttfByteReader* r, const std::uint8_t* data, std::size_t size, unsigned subfont);
// Number of glyphs that 'loca' describes.
std::int32_t ttfByteReader__glyph_count(const ttfByteReader* r);

}  // namespace corvane
