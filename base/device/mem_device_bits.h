// The request and answer record of get_bits_rectangle and its option bits.
//
// A request names the acceptable formats as a set of option bits; the
// device answers with the format it chose, either copying into the
// caller's buffers or pointing into its own memory.
#pragma once

#include <cstdint>

namespace corvane {

inline constexpr int KX_GET_BITS_MAX_PLANES = 32;

struct kx_get_bits_params {
    std::uint64_t options;                          // request: acceptable; answer: delivered
    std::uint8_t* data[KX_GET_BITS_MAX_PLANES];     // plane pointers
    int x_offset;                                   // first pixel when the offset is specified
    std::uint32_t raster;                           // row distance when specified
};

enum : std::uint64_t {
    GETBITS_COLORS_NATIVE = 0x1,
    GETBITS_COLORS_GRAY = 0x2,
    GETBITS_COLORS_RGB = 0x4,
    GETBITS_COLORS_CMYK = 0x8,
    GETBITS_COLORS_STANDARD_ALL = 0xe,
    GETBITS_COLORS_ALL = 0xf,
    GETBITS_ALPHA_NONE = 0x10,
    GETBITS_ALPHA_FIRST = 0x20,
    GETBITS_ALPHA_LAST = 0x40,
    GETBITS_ALPHA_ALL = 0x70,
    GETBITS_DEPTH_1 = 0x100,
    GETBITS_DEPTH_2 = 0x200,
    GETBITS_DEPTH_4 = 0x400,
    GETBITS_DEPTH_8 = 0x800,
    GETBITS_DEPTH_12 = 0x1000,
    GETBITS_DEPTH_16 = 0x2000,
    GETBITS_DEPTH_ALL = 0x3f00,
    GETBITS_PACKING_CHUNKY = 0x10000,
    GETBITS_PACKING_PLANAR = 0x20000,
    GETBITS_PACKING_BIT_PLANAR = 0x40000,
    GETBITS_PACKING_ALL = 0x70000,
    GETBITS_SELECT_PLANES = 0x80000,
    GETBITS_RETURN_COPY = 0x100000,
    GETBITS_RETURN_POINTER = 0x200000,
    GETBITS_RETURN_ALL = 0x300000,
    GETBITS_ALIGN_STANDARD = 0x400000,
    GETBITS_ALIGN_ANY = 0x800000,
    GETBITS_ALIGN_ALL = 0xc00000,
    GETBITS_OFFSET_0 = 0x1000000,
    GETBITS_OFFSET_SPECIFIED = 0x2000000,
    GETBITS_OFFSET_ANY = 0x4000000,
    GETBITS_OFFSET_ALL = 0x7000000,
    GETBITS_RASTER_STANDARD = 0x10000000,
    GETBITS_RASTER_SPECIFIED = 0x20000000,
    GETBITS_RASTER_ANY = 0x40000000,
    GETBITS_RASTER_ALL = 0x70000000,
};

// What a chunky memory device can deliver.
inline constexpr std::uint64_t mem_get_bits_supported_options = 0x77f10011;

}  // namespace corvane
