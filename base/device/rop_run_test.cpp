// The run engine against a per-pixel model: every depth it specialises,
// every operand kind, random codes, positions and lengths, transparency.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "base/device/rop_procs.h"
#include "base/device/rop_run.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

// Reads n bits from bit position pos, highest bit of each byte first, so a multi-byte pixel comes
// out with its first byte on top. For the bytes 0x12 0x34, pos 4 and n 8 give 0x23. With n 1 it
// doubles as a single-bit probe.
std::uint64_t get_px(const std::uint8_t* row, std::int64_t pos, int n) {
    std::uint64_t v = 0;
    for (int k = 0; k < n; ++k, ++pos) v = (v << 1) | ((row[pos >> 3] >> (7 - (pos & 7))) & 1);
    return v;
}

// Exactly sized heap blocks, so that a read past the end is caught.
struct block {
    std::unique_ptr<std::uint8_t[]> p;
    std::size_t n;
    // A zero size still allocates one byte, but n stays 0, so nothing is filled, copied or
    // compared for it.
    explicit block(std::size_t size, std::mt19937_64& rng) : p(new std::uint8_t[size ? size : 1]), n(size) {
        for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(rng());
    }
};

enum kind { k_const, k_bitmap, k_1bit };

// One source or texture as the model sees it. at() works the pixel value out bit by bit,
// independently of the run engine that reads the same storage.
struct operand {
    kind k = k_const;
    std::uint64_t c = 0;
    std::unique_ptr<block> bits;
    int pos = 0;
    // Two colours back to back, colour 0 first, each taking the depth's number of bytes. At depth
    // 24 a 1 bit selects bytes 3 to 5.
    std::uint8_t colors[16] = {};
    // Value of pixel i at the depth.
    std::uint64_t at(int i, int depth) const {
        const int nb = depth < 8 ? 1 : depth / 8;
        switch (k) {
        case k_const: return c;
        case k_bitmap: return get_px(bits->p.get(), pos + static_cast<std::int64_t>(i) * depth, depth);
        default: {
            const int which = static_cast<int>(get_px(bits->p.get(), pos + i, 1));
            std::uint64_t v = 0;
            for (int b = 0; b < nb; ++b) v = (v << 8) | colors[which * nb + b];
            return v;
        }
        }
    }
};

struct run_case {
    // The seed is fixed, so a failing iteration repeats on the next run.
    std::mt19937_64 rng{99};
    int depth = 8;
    std::uint64_t all = 0xff;

    // Fills o with random content for the current depth. white forces all-ones pixels in, because
    // random 24-bit values would hardly ever hit the transparent case.
    void make(operand& o, kind k, int len, bool white) {
        o.k = k;
        const int nb = depth < 8 ? 1 : depth / 8;
        o.c = white ? all : rng() & all;
        o.pos = depth < 8 || k == k_1bit ? static_cast<int>(rng() % 8) : 0;
        // Rounds the offset down to a whole pixel: at depth 4 an offset of 7 becomes 4.
        if (depth < 8 && k == k_bitmap) o.pos = o.pos / depth * depth;
        // The size counts the leading offset too: depth 4, pos 4 and len 3 need 16 bits, so
        // exactly two bytes.
        const std::int64_t bits = o.pos + static_cast<std::int64_t>(len) * (k == k_1bit ? 1 : depth);
        if (k != k_const) o.bits = std::make_unique<block>(static_cast<std::size_t>((bits + 7) / 8), rng);
        for (int i = 0; i < 2 * nb; ++i) o.colors[i] = static_cast<std::uint8_t>(rng());
        if (white && k == k_1bit)
            for (int i = 0; i < nb; ++i) o.colors[nb + i] = 0xff;   // colour 1 white
        // Stepping by two pixels whitens every other one, so a single run mixes transparent and
        // painted pixels.
        if (white && k == k_bitmap && depth >= 8)
            for (std::size_t i = 0; i < o.bits->n; i += static_cast<std::size_t>(nb) * 2)
                for (int b = 0; b < nb && i + b < o.bits->n; ++b) o.bits->p[i + b] = 0xff;
    }
    // The op receives pointers into o, so o must outlive the run. Operands are given under their
    // original roles even when selection has exchanged S and T.
    void set(rop_run_op* op, const operand& o, bool is_s) {
        rop_operand v{};
        if (o.k == k_const) v.c = o.c;
        else v.b = {o.bits->p.get(), o.pos};
        (is_s ? op->s : op->t) = v;
        (is_s ? op->scolors : op->tcolors) = o.colors;
    }
};

TEST(RopRun, MatchesPerPixelModel) {
    run_case rc;
    // k_1bit must stay last, as the shallow depths draw from the first two entries only.
    const kind kinds[] = {k_const, k_bitmap, k_1bit};
    for (int depth : {1, 2, 4, 8, 24}) {
        rc.depth = depth;
        rc.all = (std::uint64_t{1} << depth) - 1;
        for (int iter = 0; iter < 3000; ++iter) {
            auto& rng = rc.rng;
            int code = static_cast<int>(rng() & 0xff);
            static const int specials[] = {0x55, 0x5a, 0x66, 0xfc, 0xcc, 0xf0};
            // 11 and 6 share no factor, so successive hits visit all six codes, in the order 0, 5,
            // 4, 3, 2, 1.
            if (iter % 11 == 0) code = specials[iter % 6];
            kq_logical_operation lop = static_cast<kq_logical_operation>(code);
            if (depth >= 8 && iter % 3 == 0) lop |= (rng() % 3 + 1) << 8;
            // 1-bit operands only at the whole-byte depths.
            const kind sk = kinds[rng() % (depth >= 8 ? 3 : 2)];
            const kind tk = kinds[rng() % (depth >= 8 ? 3 : 2)];
            // Every fifth iteration allows length 0; the others run from 1 to 70.
            const int len = static_cast<int>(rng() % 70) + (iter % 5 == 0 ? 0 : 1);
            operand s, t;
            rc.make(s, sk, len, iter % 4 == 1);
            rc.make(t, tk, len, iter % 4 == 2);
            const int flags = (sk == k_const ? rop_s_constant : sk == k_1bit ? rop_s_1bit : 0) |
                              (tk == k_const ? rop_t_constant : tk == k_1bit ? rop_t_1bit : 0);
            const int dpos = depth < 8 ? static_cast<int>(rng() % (8 / depth)) * depth : 0;
            const std::int64_t dbits = dpos + static_cast<std::int64_t>(len) * depth;
            block dest(static_cast<std::size_t>((dbits + 7) / 8), rng);
            // The run overwrites dest in place, so the old pixels are kept both as D for the model
            // and for the untouched-bits check.
            std::vector<std::uint8_t> before(dest.p.get(), dest.p.get() + dest.n);

            rop_run_op op{};
            ASSERT_NE(rop_get_run_op(&op, lop, depth, flags), nullptr);
            rc.set(&op, s, true);
            rc.set(&op, t, false);
            rop_run_subbyte(&op, dest.p.get(), dpos, len);
            rop_release_run_op(&op);

            // Indexed by the eight-bit code alone; lop may also carry transparency bits above it.
            const rop_proc proc = rop_proc_table[static_cast<std::size_t>(code)];
            for (std::int64_t b = 0; b < static_cast<std::int64_t>(dest.n) * 8; ++b) {
                // Bits outside the run are untouched.
                if (b >= dpos && b < dbits) continue;
                ASSERT_EQ(get_px(dest.p.get(), b, 1), get_px(before.data(), b, 1))
                    << "depth " << depth << " code " << code << " bit " << b;
            }
            for (int i = 0; i < len; ++i) {
                const std::int64_t pos = dpos + static_cast<std::int64_t>(i) * depth;
                const std::uint64_t D = get_px(before.data(), pos, depth);
                const std::uint64_t S = s.at(i, depth) & rc.all, T = t.at(i, depth) & rc.all;
                // The mask matters for codes that invert: at depth 1 the complement of 0 has to
                // compare as 1, not as a full word of ones.
                std::uint64_t want = proc(D, S, T) & rc.all;
                if (depth >= 8) {
                    // Transparency overrides the computed result, and only for an operand the code
                    // reads. White S then leaves D whatever the code says.
                    if ((lop & lop_S_transparent) && rop3_uses_S(code) && S == rc.all) want = D;
                    if ((lop & lop_T_transparent) && rop3_uses_T(code) && T == rc.all) want = D;
                }
                ASSERT_EQ(get_px(dest.p.get(), pos, depth), want)
                    << "depth " << depth << " code " << code << " lop " << lop << " kinds " << sk
                    << "," << tk << " pixel " << i << " of " << len;
            }
        }
    }
}

TEST(RopRun, SelectionFoldsAndExchangesOperands) {
    rop_run_op op{};
    // A copy of S needs no T: T becomes constant, then S and T trade places.
    EXPECT_EQ(rop_get_run_op(&op, 0xcc, 1, 0), rop_run_swapped);
    EXPECT_EQ(op.flags, rop_s_constant);
    // Exchanging S and T swaps bits 2 and 3 of the code with bits 4 and 5, which turns 0xcc into
    // 0xf0.
    EXPECT_EQ(op.rop, 0xf0);
    EXPECT_EQ(op.runswap, generic_rop_run1_const_s);
    // Specials only without transparency.
    EXPECT_EQ(rop_get_run_op(&op, 0x55, 8, 0), invert_rop_run8);
    EXPECT_EQ(rop_get_run_op(&op, 0x5a, 1, rop_s_constant), xor_rop_run1_const_s);
    // 0x5a is D XOR T, so with both operands constant the exchange moves T into the S place.
    EXPECT_EQ(rop_get_run_op(&op, 0x5a, 24, rop_s_constant | rop_t_constant), rop_run_swapped);
    EXPECT_EQ(op.runswap, xor_rop_run24_const_st);
    EXPECT_EQ(rop_get_run_op(&op, 0xfc, 24, 3), sort_rop_run24_const_st);
    EXPECT_EQ(rop_get_run_op(&op, 0xfc | lop_S_transparent, 24, 3), generic_rop_run24_const_st_trans);
    // An operand the code does not use loses its transparency bit.
    EXPECT_EQ(rop_get_run_op(&op, 0xf0 | lop_S_transparent, 8, 0), generic_rop_run8_const_s);
    EXPECT_EQ(op.rop, 0xf0);
    // A 1-bit texture the code does not read is folded away too.
    EXPECT_EQ(rop_get_run_op(&op, 0xee | lop_T_transparent, 8, rop_t_1bit), rop_run_swapped);
    EXPECT_EQ(op.runswap, generic_rop_run8_const_s);
    EXPECT_EQ(op.flags, rop_s_constant);
    // 0xe8 is 1 where at least two of D, S and T are 1. It reads both operands, so neither can be
    // folded away.
    EXPECT_EQ(rop_get_run_op(&op, 0xe8, 24, rop_s_1bit), generic_rop_run24_1bit);
    EXPECT_EQ(rop_get_run_op(&op, 0xe8, 8, rop_s_constant | rop_t_1bit), generic_rop_run8_const_s_1bit);
}

TEST(RopRun, SubByteRunTouchesOnlyItsBits) {
    std::uint8_t d[2] = {0x00, 0x00};
    rop_run_op op{};
    // 0xff yields ones whatever the operands hold, so none are set here.
    rop_get_run_op(&op, 0xff, 1, 0);
    // Bits 6 to 10 are covered: the low two of the first byte and the top three of the second.
    rop_run_subbyte(&op, d, 6, 5);
    EXPECT_EQ(d[0], 0x03);
    EXPECT_EQ(d[1], 0xe0);
}

TEST(RopRun, TextureTransparencyAtDepth24KeepsWhitePixels) {
    std::uint8_t d[4 * 3];
    for (int i = 0; i < 12; ++i) d[i] = static_cast<std::uint8_t>(0x10 + i);
    const std::uint8_t bits[1] = {0x50};   // 0 1 0 1
    const std::uint8_t colors[6] = {0, 0, 0, 0xff, 0xff, 0xff};
    rop_run_op op{};
    rop_get_run_op(&op, 0xf0 | lop_T_transparent, 24, rop_s_constant | rop_t_1bit);
    rop_set_s_constant(&op, 0);
    rop_set_t_bitmap(&op, bits);
    rop_set_t_colors(&op, colors);
    // The code copies T. Pixels 0 and 2 take black, while 1 and 3 select white and keep their old
    // bytes, such as 0x13 to 0x15 for pixel 1.
    rop_run(&op, d, 4);
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(d[3 * i + k], (i & 1) ? 0x10 + 3 * i + k : 0) << i;
}

TEST(RopRun, UnspecialisedDepthWarnsAndStillRuns) {
    testing::test_env env;
    rop_run_op op{};
    const rop_run_proc p = rop_get_run_op(&op, 0x66, 16, rop_s_constant | rop_t_constant);
    EXPECT_EQ(p, generic_rop_run_any);
    EXPECT_NE(env.err().find("This should never happen! key="), std::string::npos);
    std::uint8_t d[4] = {0x12, 0x34, 0xff, 0x00};
    // 0x66 is D XOR S, so T needs no value. Pixels are read high byte first: 0x1234 becomes 0x1d3b
    // and 0xff00 becomes 0xf00f.
    rop_set_s_constant(&op, 0x0f0f);
    rop_run(&op, d, 2);
    EXPECT_EQ(d[0], 0x1d);
    EXPECT_EQ(d[1], 0x3b);
    EXPECT_EQ(d[2], 0xf0);
    EXPECT_EQ(d[3], 0x0f);
}

}  // namespace
}  // namespace corvane
