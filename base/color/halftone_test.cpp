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

#include "base/color/ht_cache.h"
#include "base/color/transfer_map.h"
#include "base/device/device.h"
#include "base/device/mem_device.h"
#include "base/state/imager_state.h"
#include "base/core/errors.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using testing::env_fixture;

class HalftoneOrder : public env_fixture {};

// The four sizes sit on both sides of the limits for the short form. 100 x 20 is 2000 pixels, one
// below the lower limit, and 255 x 257 is exactly 65535, the highest position count that still
// takes 2-byte elements.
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
        // Rows are padded to whole 64-bit units: a width of 100 gives 163 / 64 = 2 units, so 16
        // bytes.
        EXPECT_EQ(order.raster, (c.w + 63) / 64 * 8);
        EXPECT_EQ(order.cell.area, std::uint64_t{c.w} * c.h);
        kx_ht_order_release(&order, env.mem(), true);
    }
}

// Builds a threshold order in the given form from bytes.
void build(kx_ht_order* order, int form, std::uint32_t w, std::uint32_t h,
           const std::vector<std::uint8_t>& t, kq_memory_t* mem) {
    // The form is passed in directly, which bypasses the choice by size, so a test can build the
    // same tile in either form. The ASSERT macros return without a value, so the helper has to
    // return void and hand the order back through its pointer.
    ASSERT_EQ(kx_ht_alloc_ht_order(order, w, h, 256, w * h, 0, &ht_order_procs_table[form], mem), 0);
    // The order reads w * h bytes from t, so the vector must hold at least that many.
    ASSERT_EQ(kx_ht_construct_threshold_order(order, t.data()), 0);
}

// bit_data lists pixels in turn-on order and levels[n] counts those lit at level n, so the lit
// pixels are the first levels[n] entries. The test rebuilds that set straight from the threshold
// bytes and compares the two.
TEST_F(HalftoneOrder, BothFormsTurnOnThePixelsACountingModelSays) {
    constexpr std::uint32_t W = 50, H = 41;
    std::mt19937 rng(7);
    std::vector<std::uint8_t> t(W * H);
    for (auto& b : t) b = static_cast<std::uint8_t>(rng());
    // The random bytes need not contain the extremes, so they are planted: 0 and 1 must share
    // level 1, and 255 must come on only at the last level.
    t[0] = 0;
    t[1] = 1;
    t[2] = 255;
    for (int form : {kx_ht_order_procs_default, kx_ht_order_procs_short}) {
        kx_ht_order order{};
        build(&order, form, W, H, t, env.mem());
        // Level 0 is blank even though t holds a 0 byte, because a threshold of 0 counts as 1.
        EXPECT_EQ(order.levels[0], 0u);
        for (int level : {1, 2, 100, 254, 255}) {
            std::set<std::pair<int, int>> want, got;
            for (std::uint32_t i = 0; i < W * H; ++i)
                if (std::max<int>(t[i], 1) <= level) want.insert({static_cast<int>(i % W), static_cast<int>(i / W)});
            // Together with the set comparison below, this count rules out duplicates: if two
            // entries gave the same pixel, got would end up smaller than want.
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

// The count does not depend on byte order, so it holds for the mask's tile byte order on any host.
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
    // Only whole copies of the tile are marked: 32 / 5 = 6, covering bits 0 to 29. Bit 30 would be
    // pixel 0 of a seventh copy, but that copy does not fit, so it stays clear.
    EXPECT_EQ(mask_bits(bit), 6);
    std::uint8_t b[4];
    // Reading the mask as bytes and joining them with the first byte on top makes the comparison
    // independent of the host's byte order.
    std::memcpy(b, &bit.mask, 4);
    // Pixels 0, 5, 10, 15, 20, 25 of the word, most significant bit first.
    const std::uint32_t m = std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
    std::uint32_t want = 0;
    for (int k = 0; k < 6; ++k) want |= 0x80000000u >> (5 * k);
    EXPECT_EQ(m, want);
    // Two copies of a 17-pixel tile would need 34 bits, so just one bit is set. At width 16 two
    // copies fill the word exactly, and column 3 sets bits 3 and 19.
    kx_ht_construct_bit(&bit, 17, 3);
    EXPECT_EQ(mask_bits(bit), 1);
    kx_ht_construct_bit(&bit, 16, 3);
    EXPECT_EQ(mask_bits(bit), 2);
    // Row 1 of a 70-pixel tile starts at padded bit 128 (byte 16).
    kx_ht_construct_bit(&bit, 70, 70 + 33);
    // Column 33 lies in the second 32-bit word of the row, so the offset is 16 + 4 = 20.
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
    // The cell vectors are (7, 7) and (-7, 7), whose cross product is 7 * 7 + 7 * 7 = 98. The 14 x
    // 7 brick covers the same area.
    EXPECT_EQ(c.area, 98u);
    EXPECT_EQ(c.brick_height, 7);
    EXPECT_EQ(c.brick_width, 14u);
    EXPECT_EQ(c.brick_shift, 7u);
    // The fields left at zero make the vectors (10, 0) and (0, 10), an upright square that repeats
    // without a sideways shift.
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
    // The arrays are duplicated but the transfer map is shared, so the copy adds its own reference
    // to the one held by a.
    EXPECT_EQ(a.transfer->rc.ref_count, 2);
    kx_ht_order c{};
    // After the move b still points at the arrays that c now owns. Only c is released below;
    // releasing b too would free them twice.
    kx_ht_move_ht_order(&c, &b);
    EXPECT_EQ(c.bit_data, b.bit_data);
    EXPECT_EQ(c.full_height, 4u);
    kx_ht_order_release(&c, env.mem(), true);
    kx_ht_order_release(&a, env.mem(), true);
    EXPECT_EQ(a.levels, nullptr);
    // A shifted order repeats unshifted after width / gcd(width, shift) bands.
    kx_ht_order s{};
    // Zero levels and zero bits ask for the geometry alone. Here 14 / gcd(14, 7) = 2 bands of 7
    // rows give a full height of 14.
    ASSERT_EQ(kx_ht_alloc_ht_order(&s, 14, 7, 0, 0, 7, &ht_order_procs_table[0], env.mem()), 0);
    EXPECT_EQ(s.full_height, 14u);
    kx_ht_order_release(&s, env.mem(), true);
    // Impossible sizes are refused without allocating.
    kx_ht_order z{};
    EXPECT_EQ(kx_ht_alloc_ht_order(&z, 0, 4, 2, 0, 0, &ht_order_procs_table[0], env.mem()), kq_error_rangecheck);
    // The width field has 16 bits, where 70000 would wrap to 4464, so it has to be refused before
    // it is stored.
    EXPECT_EQ(kx_ht_alloc_ht_order(&z, 70000, 4, 2, 0, 0, &ht_order_procs_table[0], env.mem()), kq_error_rangecheck);
}


// ---- Tile caches and binary halftone colours --------------------------------------------

// A 4 x 4 threshold order with thresholds 1..16 in a fixed scatter.
const std::vector<std::uint8_t> k_thresholds = {1, 9, 3, 11, 13, 5, 15, 7, 4, 12, 2, 10, 16, 8, 14, 6};

// Holds a device halftone with just a default order and that order's tile cache. A test must call
// make() first, because TearDown releases dht unconditionally and the member has no initial value
// of its own.
class HalftoneTiles : public env_fixture {
protected:
    void make(std::uint32_t tiles, std::uint32_t bytes) {
        std::memset(static_cast<void*>(&dht), 0, sizeof dht);
        // The thresholds are 1 to 16, once each, so level n lights exactly n of the 16 pixels. The
        // tests below use level and pixel count interchangeably for this reason.
        build(&dht.order, kx_ht_order_procs_default, 4, 4, k_thresholds, env.mem());
        dht.order.cache = kx_ht_alloc_cache(env.mem(), tiles, bytes);
        ASSERT_NE(dht.order.cache, nullptr);
        kx_ht_init_cache(env.mem(), dht.order.cache, &dht.order);
        dht.lcm_width = dht.lcm_height = 4;
    }
    void TearDown() override {
        // The halftone's memory came from env, so it goes back before the base fixture shuts down.
        kx_device_halftone_release(&dht, env.mem());
        env_fixture::TearDown();
    }
    // Counts the lit pixels in one 4 x 4 copy of the cell, numbered from the left. Copy 3 covers
    // columns 12 to 15, the low half of each row's second byte.
    static int cell_bits(const kx_ht_tile* t, int copy) {
        int n = 0;
        for (int y = 0; y < 4; ++y)
            for (int x = 4 * copy; x < 4 * copy + 4; ++x)
                n += (t->tiles.data[y * t->tiles.raster + x / 8] >> (7 - x % 8)) & 1;
        return n;
    }
    kx_device_halftone dht;
};

TEST_F(HalftoneTiles, CacheLayoutWidensWhenThereIsRoom) {
    make(69, 2208);
    kx_ht_cache* c = dht.order.cache;
    // Sixteen pixels allow 17 different tiles, from blank to full, so 17 of the 69 slots are used.
    // Each can have 2208 / 17 = 129 bytes, and four rows of 32 bytes take 128, which gives the
    // 256-pixel width.
    EXPECT_EQ(c->num_cached, 17u);
    EXPECT_EQ(c->levels_per_tile, 1u);
    EXPECT_EQ(c->ht_tiles[0].tiles.size.x, 256);
    EXPECT_EQ(c->ht_tiles[0].tiles.raster, 32u);
    EXPECT_EQ(c->ht_tiles[16].tiles.data, c->bits + 16 * 128);
    // Every copy of the cell is drawn across the widened tile.
    kx_ht_tile* t = c->render_ht(c, 9);
    ASSERT_NE(t, nullptr);
    for (int copy = 0; copy < 64; ++copy) ASSERT_EQ(cell_bits(t, copy), 9) << copy;
}

TEST_F(HalftoneTiles, SmallCacheKeeps32PixelsAndRendersIncrementally) {
    make(17, 600);
    kx_ht_cache* c = dht.order.cache;
    kx_ht_tile* t = &c->ht_tiles[0];
    // 600 / 17 leaves 35 bytes per tile, enough for four rows of 8 bytes but for no larger raster.
    EXPECT_EQ(t->tiles.size.x, 32);
    EXPECT_EQ(t->tiles.raster, 8u);
    ASSERT_EQ(render_ht(t, 10, &dht.order, 1), 0);
    // The tile is redrawn in place, so its 32 bytes are saved before the next call overwrites
    // them.
    std::vector<std::uint8_t> at10(t->tiles.data, t->tiles.data + 32);
    for (int copy = 0; copy < 8; ++copy) EXPECT_EQ(cell_bits(t, copy), 10);
    ASSERT_EQ(render_ht(t, 3, &dht.order, 2), 0);
    // In each copy of the cell exactly seven pixels went off, none came on.
    for (int copy = 0; copy < 8; ++copy) {
        int off = 0, on = 0;
        for (int y = 0; y < 4; ++y)
            for (int x = 4 * copy; x < 4 * copy + 4; ++x) {
                const int before = (at10[y * 8 + x / 8] >> (7 - x % 8)) & 1;
                const int after = (t->tiles.data[y * 8 + x / 8] >> (7 - x % 8)) & 1;
                off += before && !after;
                on += !before && after;
            }
        // Going from level 10 to level 3 must clear 10 - 3 = 7 pixels. None may come on, since the
        // pixels lit at a lower level are a subset of those lit at a higher one.
        EXPECT_EQ(off, 7) << copy;
        EXPECT_EQ(on, 0) << copy;
    }
    EXPECT_EQ(t->level, 3);
    EXPECT_EQ(t->tiles.id, 2u);
}

TEST_F(HalftoneTiles, BinaryColoursFillAsAThresholdModelSays) {
    make(69, 2208);
    struct Case {
        const kx_device_memory* proto;
        kx_color_index c0, c1;
    };
    for (const Case& dc_case : {Case{&mem_mono_device, 0, 1}, Case{&mem_mapped8_device, 0x10, 0xf0}}) {
        kx_device_memory m;
        kq_make_mem_device(&m, dc_case.proto, env.mem(), -1, nullptr);
        m.width = 11;
        m.height = 9;
        m.bitmap_allocator = env.mem();
        ASSERT_EQ(mem_open(&m), 0);
        kx_device_fill_in_procs(&m);
        for (int level : {0, 5, 12, 16}) {
            kx_device_color dc{};
            color_set_binary_halftone_component(&dc, &dht, dc_case.c0, dc_case.c1, level, -1);
            ASSERT_EQ(dc.type->load(&dc, nullptr, &m, 0), 0);
            // The rectangle covers columns 1 to 9 and rows 2 to 7, so it starts and ends away from
            // byte and tile boundaries.
            ASSERT_EQ(dc.type->fill_rectangle(&dc, 1, 2, 9, 6, &m, 252, nullptr), 0);
            const int depth = m.color_info.depth;
            for (int y = 2; y < 8; ++y)
                for (int x = 1; x < 10; ++x) {
                    // The pattern is anchored to the device origin, not to the rectangle's corner.
                    // Pixel (1, 2) uses entry 2 * 4 + 1 = 9, threshold 12, so it is off at level 5
                    // and on at level 12.
                    const bool on = k_thresholds[static_cast<std::size_t>((y % 4) * 4 + x % 4)] <= level;
                    std::uint64_t v = 0;
                    for (int b = 0; b < depth; ++b) {
                        // The pixel is gathered bit by bit from the most significant end, so one
                        // loop serves both the 1-bit and the 8-bit device.
                        const int bit = x * depth + b;
                        v = v << 1 | ((m.line_ptrs[y][bit >> 3] >> (7 - (bit & 7))) & 1);
                    }
                    ASSERT_EQ(v, on ? dc_case.c1 : dc_case.c0) << m.name << " level " << level << " " << x << "," << y;
                }
            // Masked fills paint only the mask's pixels.
            std::memset(m.line_ptrs[0], 0, m.raster);
            const std::uint8_t mask[1] = {0xf0};
            ASSERT_EQ(dc.type->fill_masked(&dc, mask, 0, 1, 0, 0, 0, 8, 1, &m, 252, false), 0);
            // At depth 8 a byte is a pixel. The off colour 0x10 differs from the cleared
            // background, so a pixel painted with c0 can be told from one the mask left alone.
            if (depth == 8) {
                for (int x = 0; x < 8; ++x) {
                    const bool on = k_thresholds[static_cast<std::size_t>(x % 4)] <= level;
                    EXPECT_EQ(m.line_ptrs[0][x], x < 4 ? (on ? dc_case.c1 : dc_case.c0) : 0u) << x;
                }
            }
        }
        EXPECT_EQ(mem_close(&m), 0);
    }
}

TEST_F(HalftoneTiles, BandListForm) {
    make(69, 2208);
    kx_device d = kx_make_prototype(sizeof(kx_device), "g", 10, 10, 72, 72, kx_color_info_gray(8), {});
    kx_device_color dc{};
    color_set_binary_halftone_component(&dc, &dht, 3, 9, 200, -1);
    std::uint8_t buf[32];
    std::uint32_t size = 0;
    // size is the room available on entry and the bytes needed or used on return. With no room the
    // call fails but reports the length, which the second call then uses.
    EXPECT_EQ(dc.type->write(&dc, nullptr, &d, 0, buf, &size), kq_error_rangecheck);
    EXPECT_EQ(size, 1u + 9 + 9 + 2 + 1);
    ASSERT_EQ(dc.type->write(&dc, nullptr, &d, 0, buf, &size), 0);
    EXPECT_EQ(buf[0], 15);
    // The level is stored seven bits at a time, low bits first, with the top bit set when more
    // follow: 200 = 1 * 128 + 72, so 0x80 | 72 = 0xc8 and then 1.
    EXPECT_EQ(buf[19], 0xc8);
    EXPECT_EQ(buf[20], 0x01);
    kx_device_color_saved saved{};
    dc.type->save_dc(&dc, &saved);
    std::uint32_t none = 8;
    // Nothing differs from the saved colour, so the result is 1 and no bytes are written.
    EXPECT_EQ(dc.type->write(&dc, &saved, &d, 0, buf, &none), 1);
    EXPECT_EQ(none, 0u);
    kx_device_color other = dc;
    other.colors.binary.b_index = 0;
    size = sizeof buf;
    ASSERT_EQ(other.type->write(&other, &saved, &d, 0, buf, &size), 0);
    // Only the component index changed, so the output is the flag byte 8 and one index byte.
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(buf[0], 8);
    // Read back against the previous colour.
    kq_imager_state is = kx_imager_state_template();
    is.device_halftone = &dht;
    is.screen_phase[0] = {1, 6};
    dht.num_comp = 0;
    kx_device_color back{};
    // The earlier write left size at 2, so it is set back to the whole buffer before the full form
    // is written again.
    size = sizeof buf;
    ASSERT_EQ(dc.type->write(&dc, nullptr, &d, 0, buf, &size), 0);
    ASSERT_EQ(kx_dc_type_ht_binary->read(&back, &is, nullptr, &d, 0, buf, size, env.mem()), static_cast<int>(size));
    EXPECT_TRUE(back.type->equal(&back, &back));
    EXPECT_EQ(back.colors.binary.color[1], 9u);
    EXPECT_EQ(back.colors.binary.b_level, 200);
    // The phase is the negated screen phase modulo the 4 x 4 tile: -1 gives 3 and -6 gives 2.
    EXPECT_EQ(back.phase.x, 3);
    EXPECT_EQ(back.phase.y, 2);
    // A level announced with no data, no halftone, a non-zero offset.
    const std::uint8_t truncated[1] = {4};
    EXPECT_EQ(kx_dc_type_ht_binary->read(&back, &is, nullptr, &d, 0, truncated, 1, env.mem()), kq_error_rangecheck);
    EXPECT_EQ(kx_dc_type_ht_binary->read(&back, &is, nullptr, &d, 0, buf, 0, env.mem()), kq_error_rangecheck);
    EXPECT_EQ(kx_dc_type_ht_binary->read(&back, &is, nullptr, &d, 1, buf, size, env.mem()), kq_error_unregistered);
    is.device_halftone = nullptr;
    EXPECT_EQ(kx_dc_type_ht_binary->read(&back, &is, nullptr, &d, 0, buf, size, env.mem()), kq_error_unregistered);
    // A component index beyond the installed orders is refused.
    is.device_halftone = &dht;
    kx_ht_order_component comps[1]{};
    dht.components = comps;
    dht.num_comp = 1;
    // Flag 8 announces just a component index, here 5, while a single component order is
    // installed.
    const std::uint8_t far[2] = {8, 5};
    EXPECT_EQ(kx_dc_type_ht_binary->read(&back, &is, &dc, &d, 0, far, 2, env.mem()), kq_error_rangecheck);
    // comps lives on the stack, so it must be detached before TearDown, whose release would
    // otherwise try to free it.
    dht.components = nullptr;
    dht.num_comp = 0;
    EXPECT_EQ(kx_get_dc_type_index(&dc), 4);
}


// A 2-byte element cannot hold the offset and mask pair of the default form, so no ready-made mask
// repeats a narrow tile across the word. The test checks that both 16-pixel copies in a 32-pixel
// tile are drawn.
TEST_F(HalftoneOrder, NarrowShortFormTilesDrawEveryCopy) {
    constexpr std::uint32_t W = 16, H = 126;   // 2016 pixels: short form
    std::vector<std::uint8_t> t(W * H);
    std::mt19937 rng(3);
    for (auto& b : t) b = static_cast<std::uint8_t>(rng());
    kx_ht_order order{};
    ASSERT_EQ(kx_ht_alloc_threshold_order(&order, W, H, 256, env.mem()), 0);
    ASSERT_EQ(order.procs->element_size, 2u);
    ASSERT_EQ(kx_ht_construct_threshold_order(&order, t.data()), 0);
    // This is room for four tiles of 126 rows at 8 bytes a row, 4032 bytes in all, so the tile
    // stays at 32 pixels.
    order.cache = kx_ht_alloc_cache(env.mem(), 4, 4 * 8 * H);
    ASSERT_NE(order.cache, nullptr);
    kx_ht_init_cache(env.mem(), order.cache, &order);
    kx_ht_tile* tile = order.cache->render_ht(order.cache, 128);
    ASSERT_NE(tile, nullptr);
    EXPECT_EQ(tile->tiles.size.x, 32);
    for (std::uint32_t y = 0; y < H; ++y)
        for (std::uint32_t x = 0; x < W; ++x) {
            auto bit = [&](std::uint32_t xx) { return (tile->tiles.data[y * tile->tiles.raster + xx / 8] >> (7 - xx % 8)) & 1; };
            const int want = std::max<int>(t[y * W + x], 1) <= 128;
            ASSERT_EQ(bit(x), want) << x << "," << y;
            ASSERT_EQ(bit(x + W), want) << x << "," << y;
        }
    kx_ht_order_release(&order, env.mem(), true);
}

}  // namespace
}  // namespace corvane
