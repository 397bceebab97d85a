// PCX (Paintbrush) file devices: a 128-byte header, then every row
// run-length coded, plane by plane for the planar layouts.
//
//   "pcxmono"  1 bit, 1 = white            "pcx16"   4-bit EGA palette, 4 planes
//   "pcxgray"  8-bit gray, palette after   "pcx256"  8-bit colour cube, palette after
//   "pcxcmyk"  4-bit CMYK, 1 plane          "pcx24b"  24-bit RGB, 3 planes
// The last three are not in the device list.
#pragma once

#include <cstdint>
#include <cstdio>

#include "base/devices/printer.h"

namespace corvane {

extern const kx_device_printer kq_pcxmono_device;
extern const kx_device_printer kq_pcxgray_device;
extern const kx_device_printer kq_pcxcmyk_device;
extern const kx_device_printer kq_pcx16_device;
extern const kx_device_printer kq_pcx256_device;
extern const kx_device_printer kq_pcx24b_device;

extern const std::uint8_t pcx_cmyk_palette[48];
extern const std::uint8_t pcx_ega_palette[48];

// Run-length codes the bytes from, from + step, ... before end (runs of at
// most 15; a lone byte of 0xC0 or more gets a count of 1).
void pcx_write_rle(const std::uint8_t* from, const std::uint8_t* end, int step, std::FILE* file);

// Writes the page: the header (a copy of `header` with the size, the
// resolution and the bytes per line filled in), then the rows.
int pcx_write_page(kx_device_printer* pdev, std::FILE* file, const std::uint8_t header[128],
                   bool planar);

}  // namespace corvane
