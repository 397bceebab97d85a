/*
 * Writes a colour table as consecutive red, green, blue bytes, asking the device itself to decode
 * each index.
 */
#include "base/devices/pc_palette.h"

namespace corvane {

void pc_write_palette(kx_device* dev, int count, std::FILE* file) {
    for (int i = 0; i < count; ++i) {
        kx_color_value rgb[3] = {0, 0, 0};
        dev->procs.map_color_rgb(dev, static_cast<kx_color_index>(i), rgb);
        for (const kx_color_value v : rgb) std::fputc(v >> 8, file);
    }
}

}  // namespace corvane
