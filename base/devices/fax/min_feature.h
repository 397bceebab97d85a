// The minimum-feature-size filter and the fax width rule: plain functions
// over 1-bit rows (1 = black, pixel 0 in the high bit of byte 0), used by
// the raw fax devices and the bilevel and contone TIFF devices.
//
// The filter widens black runs shorter than 2, 3 or 4 pixels and stretches
// black areas to at least two rows, so that thin strokes survive printing
// at fax resolutions.  It works one row behind: each call filters a row in
// place and hands back the filtered row before it; one call after the last
// input row hands back the last one.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/memory/memory.h"

namespace corvane {

// 1728 for widths 1680-1736, 2048 for 2000-2056, else the width.
int fax_adjusted_width(int width);

struct min_feature_data {
    kq_memory_t* memory;
    std::int32_t min_size;     // 2 to 4
    std::int32_t width;        // pixels
    std::int32_t height;       // rows
    std::int32_t cur_line;     // -1 before the first row
    std::int32_t bytes;        // per row
    std::uint8_t* lines;       // 2 * min_size rows of history
    std::uint8_t* line_ptrs[8];   // newest first
    std::uint8_t lval[256];    // left-edge widening
    std::uint8_t rval[256];    // right-edge widening
    std::uint8_t dval[65536];  // a byte widened within its 16-pixel window
};
static_assert(std::is_trivially_copyable_v<min_feature_data>);

// Sets up a filter for rows of `width` pixels, `height` rows.  -13 for a
// size above 4 (or below 2), -15 for a width or height below 1, -25 when
// memory fails.
int min_feature_size_init(kq_memory_t* memory, int min_size, int width, int height,
                          min_feature_data** pdata);
// Filters `row` (bytes of the width) and replaces it by the filtered
// previous row: the byte count when a row is handed back, 0 on the first
// call.  After the last row, one more call (with the handed-back row in the
// buffer) hands back the last row.
int min_feature_size_process(std::uint8_t* row, min_feature_data* data);
// Frees the filter; nothing for none.
void min_feature_size_dnit(min_feature_data* data);

}  // namespace corvane
