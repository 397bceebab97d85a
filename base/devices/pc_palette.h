// Palettes written after PC image formats' pixel data.
#pragma once

#include <cstdio>

#include "base/device/device.h"

namespace corvane {

// For i in 0 .. count - 1 writes the high bytes of the red, green and blue
// that the device's map_color_rgb gives for i.
void pc_write_palette(kx_device* dev, int count, std::FILE* file);

}  // namespace corvane
