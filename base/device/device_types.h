// Small value types shared by the device model, the colour code and the
// drawing defaults: colour values and indices, bitmap ids, logical
// operations, tiles and the RasterOp source operand.
#pragma once

#include <cstdint>
#include <type_traits>

namespace corvane {

// A 16-bit colour component value, 0 .. 65535.
using kx_color_value = std::uint16_t;
inline constexpr kx_color_value kx_max_color_value = 0xffff;
// A pixel value in the device's encoding.  All bits set means no colour.
using kx_color_index = std::uint64_t;
inline constexpr kx_color_index kx_no_color_index = ~kx_color_index{0};
// Most colour components a device can have.
inline constexpr int KX_DEVICE_COLOR_MAX_COMPONENTS = 64;

// Identifies a bitmap for caches and band lists; 0 means none.
using kx_bitmap_id = std::uint64_t;
inline constexpr kx_bitmap_id kx_no_bitmap_id = 0;

// Bits 0-7 the RasterOp code, 0x100 source transparent, 0x200 texture
// transparent.  252 (S OR T) paints the source or the colour.
using kq_logical_operation = std::uint32_t;
inline constexpr kq_logical_operation lop_default = 252;
inline constexpr kq_logical_operation lop_S_transparent = 0x100;
inline constexpr kq_logical_operation lop_T_transparent = 0x200;

// A tile in memory: pattern tiles, halftone tiles and RasterOp textures.
// The plain tile has the first six fields; the strip tile adds shifts.
struct kx_tile_bitmap {
    std::uint8_t* data;        // stored rows, most significant bit first
    std::uint32_t raster;      // bytes per stored row
    struct {
        int x, y;
    } size;                    // stored width and height in pixels
    kx_bitmap_id id;           // 0 for none
    std::uint16_t rep_width;   // one repetition
    std::uint16_t rep_height;
};

struct kx_strip_bitmap {
    std::uint8_t* data;
    std::uint32_t raster;
    struct {
        int x, y;
    } size;
    kx_bitmap_id id;
    std::uint16_t rep_width;
    std::uint16_t rep_height;
    std::uint16_t rep_shift;   // horizontal shift of each successive repetition in y
    std::uint16_t shift;       // shift after each band of size.y stored rows
};

// The source operand handed to a device colour's fill_rectangle.
struct kx_rop_source {
    const std::uint8_t* sdata;    // source rows, or none
    int sourcex;                  // first source pixel of each row
    std::uint32_t sraster;        // bytes per source row
    kx_bitmap_id id;
    kx_color_index scolors[2];    // colours for 0 and 1 source bits
    int use_scolors;              // the source is 1-bit, in scolors
};

static_assert(std::is_trivially_copyable_v<kx_tile_bitmap>);
static_assert(std::is_trivially_copyable_v<kx_strip_bitmap>);
static_assert(std::is_trivially_copyable_v<kx_rop_source>);

}  // namespace corvane
