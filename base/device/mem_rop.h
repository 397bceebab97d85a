// RasterOp on memory devices: strip_copy_rop of each depth, and the
// conversion to a standard colour form that every other depth uses.
#pragma once

#include <cstdint>

#include "base/device/mem_device.h"

namespace corvane {

#define KX_MEM_STRIP_COPY_ROP(name)                                                              \
    int name(kx_device* dev, const std::uint8_t* sdata, int sourcex, std::uint32_t sraster,      \
             kx_bitmap_id id, const kx_color_index* scolors, const kx_strip_bitmap* textures,    \
             const kx_color_index* tcolors, int x, int y, int width, int height, int phase_x,    \
             int phase_y, kq_logical_operation lop)

// 1 bit: plain fills, copies and tiles where the code allows, else runs.
KX_MEM_STRIP_COPY_ROP(mem_mono_strip_copy_rop);
// 2 and 4 bits: as a 1-bit device of depth times the width when the device
// is gray and the operands allow, else the standard-form path.
KX_MEM_STRIP_COPY_ROP(mem_gray_strip_copy_rop);
// 8 and 24 bits: runs over the pixels (8-bit devices that are not plain
// gray do only the codes that copy or fill whole pixels).
KX_MEM_STRIP_COPY_ROP(mem_gray8_rgb24_strip_copy_rop);
// Any depth: converted to 8-bit gray or 24-bit RGB, combined, mapped back.
KX_MEM_STRIP_COPY_ROP(mem_default_strip_copy_rop);
#undef KX_MEM_STRIP_COPY_ROP

// Standard colours back to device pixels: `width` pixels of a standard row
// (8-bit gray or 24-bit RGB) stored at pixel x of a device row.  With
// `before` (the same row as it was read from the device), a pixel whose
// standard colour did not change keeps its device value.
void pack_from_standard(kx_device* dev, std::uint8_t* dest, int destx, const std::uint8_t* src,
                        int width, int depth, int src_depth, const std::uint8_t* before = nullptr);
// For 4-bit CMYK devices with one bit per component.
void pack_cmyk_1bit_from_standard(kx_device* dev, std::uint8_t* dest, int destx,
                                  const std::uint8_t* src, int width, int depth, int src_depth,
                                  const std::uint8_t* before = nullptr);
// Two colour indices to standard colours (gray byte or 0xRRGGBB).
void unpack_colors_to_standard(kx_device* dev, std::uint32_t real_colors[2],
                               const kx_color_index* colors, int depth);

}  // namespace corvane
