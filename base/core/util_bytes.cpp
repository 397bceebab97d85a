// Byte helpers (see util_bytes.h).
#include "base/core/util_bytes.h"

#include <cstring>

namespace corvane {

std::uint32_t get_u32_msb(const std::uint8_t *p)
{
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

int bytes_compare(const std::uint8_t *a, std::uint32_t alen, const std::uint8_t *b,
                  std::uint32_t blen)
{
    std::uint32_t n = alen < blen ? alen : blen;
    int c = n ? std::memcmp(a, b, n) : 0; // memcmp compares as unsigned char
    if (c != 0)
        return c < 0 ? -1 : 1;
    return alen < blen ? -1 : alen > blen ? 1 : 0;
}

void memflip8x8(const std::uint8_t *in, int in_stride, std::uint8_t *out, int out_stride)
{
    // Gather the 8 input bytes into one 64-bit word, row i in the top byte
    // downwards, then swap 4x4, 2x2 and 1x1 sub-blocks across the diagonal.
    std::uint64_t x = 0;
    for (int i = 0; i < 8; ++i)
        x = (x << 8) | in[static_cast<std::ptrdiff_t>(i) * in_stride];
    std::uint64_t t;
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
    x ^= t ^ (t << 28);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
    x ^= t ^ (t << 14);
    t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
    x ^= t ^ (t << 7);
    for (int j = 0; j < 8; ++j)
        out[static_cast<std::ptrdiff_t>(j) * out_stride] = static_cast<std::uint8_t>(x >> (56 - 8 * j));
}

} // namespace corvane
