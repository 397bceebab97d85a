// The RasterOp texture device: fills and copies through it equal RasterOps
// with the texture colour on the target.
#include <gtest/gtest.h>

#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/device/mem_device.h"
#include "base/device/rop_texture.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

struct texture_fixture : corvane::testing::env_fixture {
    kx_device_memory md{};
    void SetUp() override {
        env_fixture::SetUp();
        kq_make_mem_device(&md, &mem_true24_device, env.mem(), -1, nullptr);
        md.width = 8;
        md.height = 2;
        md.bitmap_allocator = env.mem();
        ASSERT_EQ(md.procs.open_device(&md), 0);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 8; ++x) put(x, y, 0x102030u * static_cast<unsigned>(x + 1));
    }
    void TearDown() override {
        md.procs.close_device(&md);
        kx_device_free_local(&md);
        env_fixture::TearDown();
    }
    std::uint32_t get(int x, int y) {
        const std::uint8_t* p = md.line_ptrs[y] + 3 * x;
        return (p[0] << 16) | (p[1] << 8) | p[2];
    }
    void put(int x, int y, std::uint32_t v) {
        std::uint8_t* p = md.line_ptrs[y] + 3 * x;
        p[0] = static_cast<std::uint8_t>(v >> 16), p[1] = static_cast<std::uint8_t>(v >> 8),
        p[2] = static_cast<std::uint8_t>(v);
    }
};

TEST_F(texture_fixture, DrawsWithTheOperationAndTextureColour) {
    kx_device_rop_texture* rt = nullptr;
    ASSERT_EQ(kx_alloc_rop_texture_device(&rt, env.mem(), "test"), 0);
    kx_device_color tex;
    set_nonclient_dev_color(&tex, 0x0000ffu);
    // S AND T: a fill of colour c paints c AND texture.
    kx_make_rop_texture_device(rt, &md, 0xc0, &tex);
    EXPECT_STREQ(rt->name, "rop source");
    EXPECT_EQ(rt->target, &md);
    ASSERT_EQ(rt->procs.fill_rectangle(rt, 0, 0, 2, 1, 0x123456u), 0);
    EXPECT_EQ(get(0, 0), 0x000056u);
    EXPECT_EQ(get(1, 0), 0x000056u);
    EXPECT_EQ(get(2, 0), 0x306090u);

    // copy_mono with colour 0 none leaves the destination where S is 0.
    kx_make_rop_texture_device(rt, &md, 0xcc, &tex);
    const std::uint8_t bits[1] = {0xa0};   // 1 0 1 0
    ASSERT_EQ(rt->procs.copy_mono(rt, bits, 0, 1, 0, 4, 0, 4, 1, kx_no_color_index, 0xff00ffu), 0);
    EXPECT_EQ(get(4, 0), 0xff00ffu);
    EXPECT_EQ(get(5, 0), 0x102030u * 6);
    EXPECT_EQ(get(6, 0), 0xff00ffu);
    EXPECT_EQ(get(7, 0), 0x102030u * 8);
    // copy_mono with colour 1 none leaves it where S is 1.
    ASSERT_EQ(rt->procs.copy_mono(rt, bits, 0, 1, 0, 4, 0, 4, 1, 0x000001u, kx_no_color_index), 0);
    EXPECT_EQ(get(4, 0), 0xff00ffu);
    EXPECT_EQ(get(5, 0), 0x000001u);

    // copy_color: a source in the target's format, XORed with D.
    kx_make_rop_texture_device(rt, &md, 0x66, &tex);
    const std::uint8_t pix[6] = {0xff, 0xff, 0xff, 0x00, 0x00, 0x01};
    ASSERT_EQ(rt->procs.copy_color(rt, pix, 0, 6, 0, 0, 1, 2, 1), 0);
    EXPECT_EQ(get(0, 1), 0xefdfcfu);
    EXPECT_EQ(get(1, 1), 0x204061u);
    EXPECT_EQ(rt->procs.copy_rop(rt, nullptr, 0, 0, 0, nullptr, nullptr, nullptr, 0, 0, 1, 1, 0, 0,
                                 0xcc),
              kq_error_unknownerror);
    rc_decrement(static_cast<kx_device*>(rt), "test");
}

// Every drawing procedure of the device honours the operation, not only the
// three it defines: a mask renderer paints its runs as parallelograms, a
// pattern tiles, paths fill through trapezoids.
TEST_F(texture_fixture, EveryDrawingProcedureTakesTheOperation) {
    kx_device_rop_texture* rt = nullptr;
    ASSERT_EQ(kx_alloc_rop_texture_device(&rt, env.mem(), "test"), 0);
    kx_device_color tex, paint;
    set_nonclient_dev_color(&tex, 0x0000ffu);
    set_nonclient_dev_color(&paint, 0x123456u);
    // S AND T, with the painted colour as source: 0x000056 wherever drawn.
    kx_make_rop_texture_device(rt, &md, 0xc0, &tex);
    ASSERT_EQ(rt->procs.fill_parallelogram(rt, 0, 0, int2fixed(2), 0, 0, int2fixed(1), &paint, 240),
              0);
    EXPECT_EQ(get(0, 0), 0x000056u);
    EXPECT_EQ(get(1, 0), 0x000056u);
    EXPECT_EQ(get(2, 0), 0x306090u);
    ASSERT_EQ(rt->procs.fill_triangle(rt, int2fixed(2), 0, int2fixed(2), 0, 0, int2fixed(1), &paint,
                                      240),
              0);
    EXPECT_EQ(get(2, 0), 0x000056u);
    const kq_fixed_edge left{{int2fixed(3), 0}, {int2fixed(3), int2fixed(1)}};
    const kq_fixed_edge right{{int2fixed(4), 0}, {int2fixed(4), int2fixed(1)}};
    ASSERT_EQ(rt->procs.fill_trapezoid(rt, &left, &right, 0, int2fixed(1), 0, &paint, 240), 0);
    EXPECT_EQ(get(3, 0), 0x000056u);
    EXPECT_EQ(get(4, 0), 0x102030u * 5);
    // A 1-bit tile in two colours: each becomes the source of its pixels.
    const std::uint8_t tile_bits[8] = {0x80};
    kx_strip_bitmap tile{};
    tile.data = const_cast<std::uint8_t*>(tile_bits);
    tile.raster = 8;
    tile.size = {2, 1};
    tile.rep_width = 2;
    tile.rep_height = 1;
    tile.id = kx_no_bitmap_id;
    ASSERT_EQ(rt->procs.strip_tile_rectangle(rt, &tile, 4, 1, 2, 1, 0xffffffu, 0x00ff00u, 0, 0), 0);
    EXPECT_EQ(get(4, 1), 0x000000u);   // S = 0x00ff00 AND T = 0x0000ff
    EXPECT_EQ(get(5, 1), 0x0000ffu);   // S = 0xffffff
    EXPECT_EQ(get(6, 1), 0x102030u * 7);
    rc_decrement(static_cast<kx_device*>(rt), "test");
}

}  // namespace
}  // namespace corvane
