// Image devices: memory devices made from a palette and a matrix, in the
// byte-oriented or the word-oriented layout (mem_device.h).
#pragma once

#include <cstdint>

#include "base/device/mem_device.h"

namespace corvane {

// Allocates a memory device ("kq_makeimagedevice(device)") and initialises
// it with kq_initialize_wordimagedevice; the device is freed again when
// that fails.  The result is retained with one reference and closed.
int kq_makewordimagedevice(kx_device** pnew_dev, const kq_matrix* pmat, int width, int height,
                           const std::uint8_t* colors, int colors_size, bool word_oriented,
                           bool page_device, kq_memory_t* memory);

// Initialises a memory device record for a width x height image seen
// through `pmat` (a scale, or a scale with the axes exchanged: else -23).
//
// colors_size chooses the depth: 2, 4, 16 or 256 gray bytes, or 6, 12, 48
// or 768 bytes of RGB triples, give 1, 2, 4 or 8 bits with that palette
// (which must hold black and white, and every corner of the RGB cube when it
// is not all gray: else -15); -16, -24 and -32 give true colour of that
// depth with no palette.  Anything else, or a depth without a prototype in
// the chosen layout, is -15; a negative size -15; no memory for the palette
// -25.  Nothing is changed on an error.
//
// A palette of more than 1 bit is copied into memory owned by the device
// and freed with it.  Bitmaps are allocated from `memory` when the device
// is opened.
int kq_initialize_wordimagedevice(kx_device_memory* new_dev, const kq_matrix* pmat, int width,
                                  int height, const std::uint8_t* colors, int colors_size,
                                  bool word_oriented, bool page_device, kq_memory_t* memory);

}  // namespace corvane
