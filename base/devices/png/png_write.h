// The PNG writer's contact with libpng.  libpng reports errors by a long
// jump; everything between its set-up and its jump target lives in
// png_write.cpp, in one function whose locals are plain data, so that no
// C++ object is alive across the jump.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace corvane {

// One page as libpng is asked to write it.
struct png_page_desc {
    std::FILE* file;
    int width, height;
    int bit_depth;                 // 1, 4, 8 or 16
    int color_type;                // PNG colour type: 0 gray, 2 RGB, 3 palette, 6 RGBA
    bool invert_mono;              // 1 = black in the rows, 0 = black in the file
    bool invert_alpha;             // rows carry transparency, the file alpha
    const std::uint8_t* palette;   // RGB triples for a palette type
    int palette_entries;
    bool has_bkgd;
    std::uint8_t bkgd_rgb[3];
    std::uint32_t x_pixels_per_metre, y_pixels_per_metre;
    const char* software;          // the "Software" text
    std::size_t row_bytes;         // bytes of one row as the file holds it
    // Gives row y (at least the row's bytes); 0 or an error code.  The row
    // stays as given until the next row is asked for and the one after it
    // is given (the row before is compared with the next one).
    int (*get_row)(void* ctx, int y, std::uint8_t** row);
    void* ctx;
};

// Writes one complete PNG stream: 0, the get_row error, or -25 when libpng
// could not be set up or failed.
int png_write_page(const png_page_desc* desc);

}  // namespace corvane
