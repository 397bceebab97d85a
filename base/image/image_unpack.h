// Sample unpackers: one plane row of packed samples (1 to 16 bits, most
// significant bit first) into the uniform row the renderers read: a byte
// per sample through the component's map up to 8 bits, a 16-bit fraction
// (0 .. 32760) per sample above.
#pragma once

#include "base/image/image_enum.h"

namespace corvane {

// Turns packed rows of one image plane into evenly stored samples that renderers can index without
// knowing the source depth. The functions differ in sample width and layout but share one
// parameter list and return type, so a caller can choose one per image and call them all alike.
// Source data is const, and both the row pointer and a position can come back, through the return
// value and the int pointer.
const std::uint8_t* sample_unpack_1(std::uint8_t* bptr, int* pdata_x, const std::uint8_t* data,
                                    int data_x, std::uint32_t dsize, const kx_component_map* smap,
                                    int spread, int num_components_per_plane);
const std::uint8_t* sample_unpack_2(std::uint8_t*, int*, const std::uint8_t*, int, std::uint32_t,
                                    const kx_component_map*, int, int);
// High bits come first, so a byte 0x5C holds sample 5 and then sample 12, and one packed byte
// becomes two output bytes.
const std::uint8_t* sample_unpack_4(std::uint8_t*, int*, const std::uint8_t*, int, std::uint32_t,
                                    const kx_component_map*, int, int);
const std::uint8_t* sample_unpack_8(std::uint8_t*, int*, const std::uint8_t*, int, std::uint32_t,
                                    const kx_component_map*, int, int);
// Two samples share three packed bytes, and each becomes a two-byte fraction, so three bytes in
// give four bytes out.
const std::uint8_t* sample_unpack_12(std::uint8_t*, int*, const std::uint8_t*, int, std::uint32_t,
                                     const kx_component_map*, int, int);
const std::uint8_t* sample_unpack_16(std::uint8_t*, int*, const std::uint8_t*, int, std::uint32_t,
                                     const kx_component_map*, int, int);
const std::uint8_t* sample_unpackicc_16(std::uint8_t*, int*, const std::uint8_t*, int,
                                        std::uint32_t, const kx_component_map*, int, int);
const std::uint8_t* sample_unpack_copy(std::uint8_t*, int*, const std::uint8_t*, int,
                                       std::uint32_t, const kx_component_map*, int, int);
const std::uint8_t* sample_unpack_1_interleaved(std::uint8_t*, int*, const std::uint8_t*, int,
                                                std::uint32_t, const kx_component_map*, int, int);
const std::uint8_t* sample_unpack_2_interleaved(std::uint8_t*, int*, const std::uint8_t*, int,
                                                std::uint32_t, const kx_component_map*, int, int);
const std::uint8_t* sample_unpack_4_interleaved(std::uint8_t*, int*, const std::uint8_t*, int,
                                                std::uint32_t, const kx_component_map*, int, int);
const std::uint8_t* sample_unpack_8_interleaved(std::uint8_t*, int*, const std::uint8_t*, int,
                                                std::uint32_t, const kx_component_map*, int, int);

// A const at namespace scope is private to its source file by default; extern makes these three
// name one shared object each, so their definitions must see these declarations or repeat extern.
extern const kx_sample_unpack_proc sample_unpack_12_proc;
extern const kx_sample_unpack_proc sample_unpack_16_proc;
extern const kx_sample_unpack_proc sample_unpackicc_16_proc;

}  // namespace corvane
