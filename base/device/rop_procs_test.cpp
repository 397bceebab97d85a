// The 256 raster operations against the bit rule, the usage table against
// flipping operands, exchanging S and T, and folding transparency.
#include <gtest/gtest.h>

#include <random>

#include "base/device/rop_procs.h"

namespace corvane {
namespace {

// The result bit for inputs (t, s, d) is bit 4t + 2s + d of the code.
std::uint64_t by_rule(int code, std::uint64_t D, std::uint64_t S, std::uint64_t T) {
    std::uint64_t r = 0;
    // Bit by bit: the three input bits at position b form an index from 0 to 7 into the code. With
    // code 0x66 and t = 0, s = 1, d = 0 the index is 2, and bit 2 of 0x66 is 1.
    for (int b = 0; b < 64; ++b) {
        const int i = static_cast<int>(4 * ((T >> b) & 1) + 2 * ((S >> b) & 1) + ((D >> b) & 1));
        r |= static_cast<std::uint64_t>((code >> i) & 1) << b;
    }
    return r;
}

TEST(RopProcs, EveryCodeFollowsTheBitRule) {
    // Bit i of each byte has d = i & 1, s = (i >> 1) & 1 and t = i >> 2, so the eight bits run
    // through the whole truth table in order and every result byte must equal the code.
    const std::uint64_t D = 0xaaaaaaaaaaaaaaaaull, S = 0xccccccccccccccccull,
                        T = 0xf0f0f0f0f0f0f0f0ull;
    std::mt19937_64 rng(7);
    for (int code = 0; code < 256; ++code) {
        const std::uint64_t r = rop_proc_table[static_cast<std::size_t>(code)](D, S, T);
        for (int byte = 0; byte < 8; ++byte)
            ASSERT_EQ((r >> (8 * byte)) & 0xff, static_cast<std::uint64_t>(code)) << code;
        // Random words put the input triples in irregular positions; the fixed seed makes a
        // failure repeatable.
        for (int k = 0; k < 20; ++k) {
            const std::uint64_t d = rng(), s = rng(), t = rng();
            ASSERT_EQ(rop_proc_table[static_cast<std::size_t>(code)](d, s, t), by_rule(code, d, s, t))
                << code;
        }
    }
    EXPECT_EQ(rop0(rng(), rng(), rng()), 0u);
    EXPECT_EQ(rop255(rng(), rng(), rng()), ~std::uint64_t{0});
    EXPECT_EQ(rop_proc_table[0x66], rop102);
    EXPECT_EQ(rop102(0xf0, 0x3c, 0), 0xccu);   // D XOR S
}

TEST(RopProcs, UsageTableAndCodeTestsMatchFlippingOperands) {
    for (int code = 0; code < 256; ++code) {
        const rop_proc p = rop_proc_table[static_cast<std::size_t>(code)];
        const std::uint64_t D = 0xaaaaaaaaaaaaaaaaull, S = 0xccccccccccccccccull,
                            T = 0xf0f0f0f0f0f0f0f0ull;
        const std::uint64_t r = p(D, S, T);
        // The patterns hold all eight input triples, so an operand that matters anywhere in the
        // truth table changes r when it is inverted. Bit 1 stands for D, 2 for S and 4 for T.
        int usage = 0;
        if (p(~D, S, T) != r) usage |= 1;
        if (p(D, ~S, T) != r) usage |= 2;
        if (p(D, S, ~T) != r) usage |= 4;
        ASSERT_EQ(rop_usage_table[static_cast<std::size_t>(code)], usage) << code;
        ASSERT_EQ(rop3_uses_D(code), (usage & 1) != 0) << code;
        ASSERT_EQ(rop3_uses_S(code), (usage & 2) != 0) << code;
        ASSERT_EQ(rop3_uses_T(code), (usage & 4) != 0) << code;
        // Exchanging S and T in the code is the same as exchanging the inputs.
        ASSERT_EQ(rop_proc_table[static_cast<std::size_t>(rop3_swap_S_T(code))](D, T, S), r) << code;
    }
    // Codes 0 and 255 are constant and use nothing; 0xaa, 0xcc and 0xf0 are D, S and T themselves.
    EXPECT_EQ(rop_usage_table[0], 0);
    EXPECT_EQ(rop_usage_table[255], 0);
    EXPECT_EQ(rop_usage_table[0xaa], 1);
    EXPECT_EQ(rop_usage_table[0xcc], 2);
    EXPECT_EQ(rop_usage_table[0xf0], 4);
    EXPECT_EQ(lop_swap_S_T(0xcc | lop_S_transparent), 0xf0u | lop_T_transparent);
}

// Folding keeps the destination exactly where a transparent operand is 1.
TEST(RopProcs, TransparencyFoldingKeepsDestinationUnderWhite) {
    for (int code = 0; code < 256; ++code) {
        for (kq_logical_operation flags : {lop_S_transparent, lop_T_transparent,
                                           lop_S_transparent | lop_T_transparent}) {
            const int f = kq_transparent_rop(static_cast<kq_logical_operation>(code) | flags);
            // A flag counts only when the code reads that operand.
            const bool s_on = (flags & lop_S_transparent) && rop3_uses_S(code);
            const bool t_on = (flags & lop_T_transparent) && rop3_uses_T(code);
            for (int i = 0; i < 8; ++i) {
                const int t = i >> 2, s = (i >> 1) & 1, d = i & 1;
                int want = (code >> i) & 1;
                if (s_on && t_on) {
                    if (s || t) want = d;
                } else if (s_on) {
                    if (s) want = d;
                } else if (t_on) {
                    // T transparency alone keeps D only where T is 1 and S is 0; with both at 1
                    // the operation's own bit stands.
                    if (t && !s) want = d;
                }
                ASSERT_EQ((f >> i) & 1, want) << "code " << code << " flags " << flags << " bit " << i;
            }
        }
        EXPECT_EQ(kq_transparent_rop(static_cast<kq_logical_operation>(code)), code);
    }
    // S under S transparency: bits 2, 3, 6 and 7 have s = 1 and take d, which leaves bits 3 and 7,
    // that is 0x88 or D AND S.
    EXPECT_EQ(kq_transparent_rop(0xcc | lop_S_transparent), 0x88);
}

}  // namespace
}  // namespace corvane
