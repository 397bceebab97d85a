// Byte helpers: big-endian load, byte-string ordering and the 8x8 bit
// transpose used when turning pixel rows into plane columns.
#pragma once

#include <cstdint>

namespace corvane {

// The big-endian 32-bit value at p.
std::uint32_t get_u32_msb(const std::uint8_t *p);

// -1, 0 or 1: unsigned bytewise order; on a common prefix the shorter string
// sorts first.
int bytes_compare(const std::uint8_t *a, std::uint32_t alen, const std::uint8_t *b,
                  std::uint32_t blen);

// Transposes an 8x8 block of bits: bit 7-i of output byte j is bit 7-j of
// input byte i.  Input bytes are taken every in_stride bytes, output bytes
// written every out_stride bytes.
void memflip8x8(const std::uint8_t *in, int in_stride, std::uint8_t *out, int out_stride);

} // namespace corvane
