/*
 * Checks the byte helpers against literal results and, for the bit transpose, against a bit-by-bit
 * model on random blocks.
 */
#include "base/core/util_bytes.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace corvane {
namespace {

TEST(UtilBytes, GetU32Msb)
{
    const std::uint8_t b[] = {0x12, 0x34, 0x56, 0x78, 0xff, 0x00, 0x00, 0x01};
    EXPECT_EQ(get_u32_msb(b), 0x12345678u);
    EXPECT_EQ(get_u32_msb(b + 4), 0xff000001u);
}

TEST(UtilBytes, BytesCompare)
{
    // Lengths are passed explicitly, so no terminator takes part in the ordering.
    auto cmp = [](const std::string &a, const std::string &b) {
        return bytes_compare(reinterpret_cast<const std::uint8_t *>(a.data()),
                             static_cast<std::uint32_t>(a.size()),
                             reinterpret_cast<const std::uint8_t *>(b.data()),
                             static_cast<std::uint32_t>(b.size()));
    };
    EXPECT_EQ(cmp("abc", "abc"), 0);
    EXPECT_EQ(cmp("abc", "abd"), -1);
    EXPECT_EQ(cmp("abd", "abc"), 1);
    EXPECT_EQ(cmp("ab", "abc"), -1);
    EXPECT_EQ(cmp("abc", "ab"), 1);
    EXPECT_EQ(cmp("", ""), 0);
    EXPECT_EQ(cmp("", "a"), -1);
    // 0x80 is 128 and sorts after 127; read as signed char it would be -128 and sort first.
    EXPECT_EQ(cmp("\x80", "\x7f"), 1); // unsigned byte order
}

TEST(UtilBytes, Memflip8x8MatchesBitModel)
{
    // The fixed seed makes a failing block repeatable.
    std::mt19937 rng(3);
    for (int iter = 0; iter < 200; ++iter) {
        std::uint8_t in[8 * 3], out[8 * 5] = {};
        for (auto &b : in)
            b = static_cast<std::uint8_t>(rng());
        // Strides of 3 and 5 differ, so swapping them would show up as wrong bits.
        memflip8x8(in, 3, out, 5);
        for (int i = 0; i < 8; ++i)
            for (int j = 0; j < 8; ++j)
                ASSERT_EQ((out[j * 5] >> (7 - i)) & 1, (in[i * 3] >> (7 - j)) & 1)
                    << "i=" << i << " j=" << j;
        // bytes between the strided outputs stay untouched
        for (int k = 0; k < 40; ++k) {
            // Outputs land on indexes 0, 5 and so on up to 35; the rest must keep their initial
            // zero.
            if (k % 5 != 0) {
                ASSERT_EQ(out[k], 0);
            }
        }
    }
}

} // namespace
} // namespace corvane
