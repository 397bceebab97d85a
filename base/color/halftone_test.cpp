// Halftone orders: forms, threshold orders against a counting model, masks,
// cell geometry, copy, move and release.
#include "base/color/halftone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "base/color/transfer_map.h"
#include "base/core/errors.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using testing::env_fixture;

class HalftoneOrder : public env_fixture {};

TEST_F(HalftoneOrder, ThresholdOrdersTakeTheFormTheirSizeAsks) {
    struct Case {
        std::uint32_t w, h;
        std::uint32_t element_size;
    };
    for (const Case& c : {Case{100, 20, 8}, Case{50, 41, 2}, Case{300, 300, 8}, Case{255, 257, 2}}) {
        kx_ht_order order{};
        ASSERT_EQ(kx_ht_alloc_threshold_order(&order, c.w, c.h, 256, env.mem()), 0);
        EXPECT_EQ(order.procs->element_size, c.element_size) << c.w << "x" << c.h;
        EXPECT_EQ(order.num_bits, c.w * c.h);
        EXPECT_EQ(order.raster, (c.w + 63) / 64 * 8);
        EXPECT_EQ(order.cell.area, std::uint64_t{c.w} * c.h);
        kx_ht_order_release(&order, env.mem(), true);
    }
}

// Builds a threshold order in the given form from bytes.
void build(kx_ht_order* order, int form, std::uint32_t w, std::uint32_t h,
           const std::vector<std::uint8_t>& t, kq_memory_t* mem) {
    ASSERT_EQ(kx_ht_alloc_ht_order(order, w, h, 256, w * h, 0, &ht_order_procs_table[form], mem), 0);
    ASSERT_EQ(kx_ht_construct_threshold_order(order, t.data()), 0);
}

TEST_F(HalftoneOrder, BothFormsTurnOnThePixelsACountingModelSays) {
    constexpr std::uint32_t W = 50, H = 41;
    std::mt19937 rng(7);
    std::vector<std::uint8_t> t(W * H);
    for (auto& b : t) b = static_cast<std::uint8_t>(rng());
    t[0] = 0;
    t[1] = 1;
    t[2] = 255;
    for (int form : {kx_ht_order_procs_default, kx_ht_order_procs_short}) {
        kx_ht_order order{};
        build(&order, form, W, H, t, env.mem());
        EXPECT_EQ(order.levels[0], 0u);
        for (int level : {1, 2, 100, 254, 255}) {
            std::set<std::pair<int, int>> want, got;
            for (std::uint32_t i = 0; i < W * H; ++i)
                if (std::max<int>(t[i], 1) <= level) want.insert({static_cast<int>(i % W), static_cast<int>(i / W)});
            ASSERT_EQ(order.levels[level], want.size()) << form << " " << level;
            for (std::uint32_t k = 0; k < order.levels[level]; ++k) {
                kq_int_point p;
                ASSERT_EQ(order.procs->bit_index(&order, k, &p), 0);
                got.insert({p.x, p.y});
            }
            EXPECT_EQ(got, want) << form << " " << level;
        }
        // Bytes 0 and 1 turn on together, at level 1.
        std::uint32_t zeros_and_ones = 0;
        for (auto b : t) zeros_and_ones += b <= 1;
        EXPECT_EQ(order.levels[1], zeros_and_ones);
        EXPECT_EQ(order.levels[255], W * H);
        kx_ht_order_release(&order, env.mem(), true);
    }
}

int mask_bits(const kx_ht_bit& bit) {
    std::uint8_t b[4];
    std::memcpy(b, &bit.mask, 4);
    int n = 0;
    for (std::uint8_t x : b) n += __builtin_popcount(x);
    return n;
}

TEST(HalftoneMasks, NarrowTilesRepeatInTheWord) {
    kx_ht_bit bit{};
    kx_ht_construct_bit(&bit, 5, 0);
    EXPECT_EQ(bit.offset, 0u);
    EXPECT_EQ(mask_bits(bit), 6);
    std::uint8_t b[4];
    std::memcpy(b, &bit.mask, 4);
    // Pixels 0, 5, 10, 15, 20, 25 of the word, most significant bit first.
    const std::uint32_t m = std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
    std::uint32_t want = 0;
    for (int k = 0; k < 6; ++k) want |= 0x80000000u >> (5 * k);
    EXPECT_EQ(m, want);
    kx_ht_construct_bit(&bit, 17, 3);
    EXPECT_EQ(mask_bits(bit), 1);
    kx_ht_construct_bit(&bit, 16, 3);
    EXPECT_EQ(mask_bits(bit), 2);
    // Row 1 of a 70-pixel tile starts at padded bit 128 (byte 16).
    kx_ht_construct_bit(&bit, 70, 70 + 33);
    EXPECT_EQ(bit.offset, 20u);
    EXPECT_EQ(mask_bits(bit), 1);
}

TEST(HalftoneCells, GeometryOfTheCellLattice) {
    kx_ht_cell_params c{};
    c.a_x = 7;
    c.a_y = 7;
    c.b_negx = 7;
    c.b_y = 7;
    kx_compute_cell_values(&c);
    EXPECT_EQ(c.area, 98u);
    EXPECT_EQ(c.brick_height, 7);
    EXPECT_EQ(c.brick_width, 14u);
    EXPECT_EQ(c.brick_shift, 7u);
    kx_ht_cell_params r{};
    r.a_x = 10;
    r.b_y = 10;
    kx_compute_cell_values(&r);
    EXPECT_EQ(r.area, 100u);
    EXPECT_EQ(r.brick_shift, 0u);
}

TEST_F(HalftoneOrder, CopyMoveAndRelease) {
    std::vector<std::uint8_t> t(16);
    for (int i = 0; i < 16; ++i) t[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 16);
    kx_ht_order a{};
    build(&a, kx_ht_order_procs_default, 4, 4, t, env.mem());
    a.transfer = kx_transfer_map_new_identity(env.mem(), "test");
    kx_ht_order b{};
    ASSERT_EQ(kx_ht_copy_ht_order(&b, &a, env.mem()), 0);
    EXPECT_NE(b.levels, a.levels);
    EXPECT_TRUE(std::equal(a.levels, a.levels + 256, b.levels));
    EXPECT_EQ(a.transfer->rc.ref_count, 2);
    kx_ht_order c{};
    kx_ht_move_ht_order(&c, &b);
    EXPECT_EQ(c.bit_data, b.bit_data);
    EXPECT_EQ(c.full_height, 4u);
    kx_ht_order_release(&c, env.mem(), true);
    kx_ht_order_release(&a, env.mem(), true);
    EXPECT_EQ(a.levels, nullptr);
    // A shifted order repeats unshifted after width / gcd(width, shift) bands.
    kx_ht_order s{};
    ASSERT_EQ(kx_ht_alloc_ht_order(&s, 14, 7, 0, 0, 7, &ht_order_procs_table[0], env.mem()), 0);
    EXPECT_EQ(s.full_height, 14u);
    kx_ht_order_release(&s, env.mem(), true);
    // Impossible sizes are refused without allocating.
    kx_ht_order z{};
    EXPECT_EQ(kx_ht_alloc_ht_order(&z, 0, 4, 2, 0, 0, &ht_order_procs_table[0], env.mem()), kq_error_rangecheck);
    EXPECT_EQ(kx_ht_alloc_ht_order(&z, 70000, 4, 2, 0, 0, &ht_order_procs_table[0], env.mem()), kq_error_rangecheck);
}

}  // namespace
}  // namespace corvane
