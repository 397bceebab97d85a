// Routines shared by the drivers that write PCL raster data: the PCL
// paper-size code of a page, the 3-bit colour index of three-plane colour
// printers, and the raster row compressors (mode 2, run length; mode 3,
// delta row; mode 9, delta row with runs).
//
// The compressors are plain functions of their arguments: they allocate
// nothing and write nothing but their output buffer (mode 3 also brings its
// seed row up to date).  The output buffer must hold the mode's worst case,
// given by the *_worst_case functions below.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/device/device.h"

namespace corvane {

// ---- Paper size ------------------------------------------------------------

struct pcl_paper_size_row {
    float width, height;   // inches
    int code;              // PCL paper code ("\033&l%dA")
};
inline constexpr int pcl_paper_size_count = 19;
extern const pcl_paper_size_row pcl_paper_sizes[pcl_paper_size_count];

// The code of the narrowest paper that holds the page (the shortest of
// equally narrow ones), with 0.01 inch of tolerance; 2 (Letter) when none does.
int kdev_pcl_paper_size(const kx_device* dev);
// The same for a size in inches.
int kdev_pcl_paper_size_inches(float width, float height);

// ---- Three-plane colour ------------------------------------------------------

// Bit 0 cyan, bit 1 magenta, bit 2 yellow: 0 is white, 7 black.
kx_color_index kdev_pcl_3bit_map_rgb_color(kx_device* dev, const kx_color_value rgb[]);
int kdev_pcl_3bit_map_color_rgb(kx_device* dev, kx_color_index color, kx_color_value rgb[3]);

// ---- Row compression ---------------------------------------------------------

// The largest output of each mode for a row of n bytes.
constexpr std::size_t kdev_pcl_mode2_worst_case(std::size_t n) { return n + (n + 126) / 127; }
constexpr std::size_t kdev_pcl_mode3_worst_case(std::size_t n) { return n + (n + 7) / 8; }
// A literal command costs at most 1 + (its bytes + 254) / 255 bytes of
// header for its count, plus an offset extension once per changed span.
constexpr std::size_t kdev_pcl_mode9_worst_case(std::size_t n) {
    return n + 2 * ((n + 1) / 2) + n / 255 + 3;
}

// Mode 2 of the bytes [row, end_row), whose length is a whole number of
// 8-byte words (runs are found only on whole words aligned to `row`).
// Unless `pad` is set, up to 3 trailing zero bytes outside a run are not
// sent (the printer fills a short row with zeros).  The byte count written.
int kdev_pcl_mode2compress_padded(const std::uint8_t* row, const std::uint8_t* end_row,
                                  std::uint8_t* compressed, bool pad);
int kdev_pcl_mode2compress(const std::uint8_t* row, const std::uint8_t* end_row,
                           std::uint8_t* compressed);

// Mode 3 of `bytecount` bytes of `current` against `seed`, which becomes
// equal to `current`.  The byte count written (0: the rows were equal).
int kdev_pcl_mode3compress(int bytecount, const std::uint8_t* current, std::uint8_t* seed,
                           std::uint8_t* compressed);

// Mode 9 of `bytecount` bytes of `current` against `seed`, which is left
// unchanged.  The byte count written.
int kdev_pcl_mode9compress(int bytecount, const std::uint8_t* current, const std::uint8_t* seed,
                           std::uint8_t* compressed);

}  // namespace corvane
