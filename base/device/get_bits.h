// Reading pixels back from devices.
//
// get_bits reads one row in the device's own format; get_bits_rectangle
// reads a rectangle in a format the caller describes with option bits (the
// formats it accepts).  On return the options describe the format delivered
// and data[] points at it: the caller's buffers for a copy, the device's own
// memory for a pointer.  Memory devices answer with the helpers below
// (pointers into their raster, or converted copies of it).
#pragma once

#include <cstdint>

#include "base/device/device.h"

namespace corvane {

// Colour form.
inline constexpr std::uint64_t GETBITS_COLORS_NATIVE = 0x1;
inline constexpr std::uint64_t GETBITS_COLORS_GRAY = 0x2;
inline constexpr std::uint64_t GETBITS_COLORS_RGB = 0x4;
inline constexpr std::uint64_t GETBITS_COLORS_CMYK = 0x8;
inline constexpr std::uint64_t GETBITS_COLORS_STANDARD_ALL = 0xe;
inline constexpr std::uint64_t GETBITS_COLORS_ALL = 0xf;
// Alpha.
inline constexpr std::uint64_t GETBITS_ALPHA_NONE = 0x10;
inline constexpr std::uint64_t GETBITS_ALPHA_FIRST = 0x20;
inline constexpr std::uint64_t GETBITS_ALPHA_LAST = 0x40;
inline constexpr std::uint64_t GETBITS_ALPHA_ALL = 0x70;
// Bits per component of standard colours.
inline constexpr std::uint64_t GETBITS_DEPTH_1 = 0x100;
inline constexpr std::uint64_t GETBITS_DEPTH_2 = 0x200;
inline constexpr std::uint64_t GETBITS_DEPTH_4 = 0x400;
inline constexpr std::uint64_t GETBITS_DEPTH_8 = 0x800;
inline constexpr std::uint64_t GETBITS_DEPTH_12 = 0x1000;
inline constexpr std::uint64_t GETBITS_DEPTH_16 = 0x2000;
inline constexpr std::uint64_t GETBITS_DEPTH_ALL = 0x3f00;
// Packing.
inline constexpr std::uint64_t GETBITS_PACKING_CHUNKY = 0x10000;
inline constexpr std::uint64_t GETBITS_PACKING_PLANAR = 0x20000;
inline constexpr std::uint64_t GETBITS_PACKING_BIT_PLANAR = 0x40000;
inline constexpr std::uint64_t GETBITS_PACKING_ALL = 0x70000;
inline constexpr std::uint64_t GETBITS_SELECT_PLANES = 0x80000;
// Copy or pointer.
inline constexpr std::uint64_t GETBITS_RETURN_COPY = 0x100000;
inline constexpr std::uint64_t GETBITS_RETURN_POINTER = 0x200000;
inline constexpr std::uint64_t GETBITS_RETURN_ALL = 0x300000;
// Row alignment.
inline constexpr std::uint64_t GETBITS_ALIGN_STANDARD = 0x400000;
inline constexpr std::uint64_t GETBITS_ALIGN_ANY = 0x800000;
inline constexpr std::uint64_t GETBITS_ALIGN_ALL = 0xc00000;
// Start offset.
inline constexpr std::uint64_t GETBITS_OFFSET_0 = 0x1000000;
inline constexpr std::uint64_t GETBITS_OFFSET_SPECIFIED = 0x2000000;
inline constexpr std::uint64_t GETBITS_OFFSET_ANY = 0x4000000;
inline constexpr std::uint64_t GETBITS_OFFSET_ALL = 0x7000000;
// Raster.
inline constexpr std::uint64_t GETBITS_RASTER_STANDARD = 0x10000000;
inline constexpr std::uint64_t GETBITS_RASTER_SPECIFIED = 0x20000000;
inline constexpr std::uint64_t GETBITS_RASTER_ANY = 0x40000000;
inline constexpr std::uint64_t GETBITS_RASTER_ALL = 0x70000000;

inline constexpr int KX_GET_BITS_MAX_PLANES = 32;

// A request and its answer.
struct kx_get_bits_params {
    std::uint64_t options;                        // acceptable formats / format delivered
    std::uint8_t* data[KX_GET_BITS_MAX_PLANES];   // plane pointers
    int x_offset;                                 // for a specified offset
    std::uint32_t raster;                         // for a specified raster
};
static_assert(std::is_trivially_copyable_v<kx_get_bits_params>);

// A cleared block with the options given.  Drivers read a page a row at a
// time and every read clears a block; compilers clear one of this size
// with a string instruction whose start-up costs more than the rest of the
// read, so the planes are cleared two at a time (the empty statement keeps
// the loop from being turned back into that instruction).
inline void kx_get_bits_params_clear(kx_get_bits_params& params, std::uint64_t options) {
    static_assert(KX_GET_BITS_MAX_PLANES % 2 == 0);
    params.options = options;
    for (int i = 0; i < KX_GET_BITS_MAX_PLANES; i += 2) {
        params.data[i] = params.data[i + 1] = nullptr;
        asm("");
    }
    params.x_offset = 0;
    params.raster = 0;
}

// Bytes of a row of `width` pixels of `depth` bits starting at pixel x0:
// aligned to 8 bytes when `align_standard`, else to a byte.
std::uint32_t kx_get_bits_standard_raster(int x0, int width, int depth, bool align_standard);

// Defaults (declared with the other defaults in device.h):
//   kx_default_get_bits(dev, y, data, actual_data)
//   kx_default_get_bits_rectangle(dev, rect, params, unread)

// Answer -1: the device cannot read bits.
int kx_no_get_bits(kx_device* dev, int y, std::uint8_t* data, std::uint8_t** actual_data);
int kx_no_get_bits_rectangle(kx_device* dev, const kq_int_rect* prect, kx_get_bits_params* params,
                             kq_int_rect** unread);

// True when the request accepts the stored format.
bool requested_includes_stored(const kx_device* dev, const kx_get_bits_params* requested,
                               const kx_get_bits_params* stored);

// Points the request at stored data (base: row y of the first plane) for
// pixels from x, h rows.  0 with the answer filled in, -1 when pointers
// cannot satisfy the request.
int kx_get_bits_return_pointer(kx_device* dev, int x, int h, kx_get_bits_params* params,
                               const kx_get_bits_params* stored, std::uint8_t* stored_base);

// Copies (converting where needed) w x h pixels starting at x of data stored
// in a known format at src_base, dev_raster bytes per row, into the
// request's buffers.  0, or -15 for requests that cannot be met.
int kx_get_bits_copy(kx_device* dev, int x, int w, int h, kx_get_bits_params* params,
                     const kx_get_bits_params* stored, const std::uint8_t* src_base,
                     std::uint32_t dev_raster);

}  // namespace corvane
