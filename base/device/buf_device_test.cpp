// Tests of the printer devices' default band buffers: the buffer takes the
// target's depth, width, colours and matrix, opens with the right raster,
// and the sizing answers the same layout.
#include "base/device/buf_device.h"

#include <gtest/gtest.h>

#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using testing::env_fixture;

class BufDevice : public env_fixture {};

TEST_F(BufDevice, BufferFollowsTheTarget) {
    kx_device_memory* target = nullptr;
    ASSERT_EQ(kq_make_mem_device_with_copydevice(&target, &mem_true24_device, env.mem(), 1,
                                                 nullptr),
              0);
    target->width = 100;
    target->height = 50;
    target->initial_matrix = {2, 0, 0, -2, 0, 100};
    kx_device* buf = nullptr;
    ASSERT_EQ(kx_default_create_buf_device(&buf, target, 32, nullptr, env.mem(), nullptr), 0);
    auto* mbuf = static_cast<kx_device_memory*>(buf);
    EXPECT_EQ(mbuf->color_info.depth, 24);
    EXPECT_EQ(mbuf->width, 100);
    EXPECT_EQ(mbuf->band_first_row, 32);
    EXPECT_EQ(mbuf->initial_matrix.yy, -2.0f);
    EXPECT_EQ(mbuf->target, target);
    EXPECT_EQ(target->rc.ref_count, 2);
    EXPECT_EQ(buf->procs.get_page_device(buf), target);

    kx_device_buf_space_t space{};
    ASSERT_EQ(kx_default_size_buf_device(&space, target, nullptr, 16), 0);
    EXPECT_EQ(space.raster, 304u);   // 2400 bits padded to 2432
    EXPECT_EQ(space.bits, 304u * 16);
    EXPECT_EQ(space.line_ptrs, 8u * 16);

    mbuf->height = 16;
    mbuf->bitmap_allocator = env.mem();
    ASSERT_EQ(kq_opendevice(buf), 1);
    EXPECT_EQ(mbuf->raster, space.raster);
    kq_free_object(env.mem(), buf, "test");   // closes, drops the target
    EXPECT_EQ(target->rc.ref_count, 1);
    rc_decrement(static_cast<kx_device*>(target), "test");
}

TEST_F(BufDevice, RefusalsAndOverflow) {
    kx_device_memory target;
    kq_make_mem_device(&target, &mem_true24_device, env.mem(), 1, nullptr);
    target.width = 10;
    kx_device* buf = nullptr;
    target.color_info.depth = 12;   // no memory device of 12 bits
    EXPECT_EQ(kx_default_create_buf_device(&buf, &target, 0, nullptr, env.mem(), nullptr),
              kq_error_rangecheck);
    target.color_info.depth = 24;
    const kx_render_plane_t plane = {8, 16, 0};
    // A render plane needs allocated devices: caller storage is refused.
    EXPECT_EQ(kx_default_create_buf_device(&buf, &target, 0, &plane, nullptr, nullptr),
              kq_error_rangecheck);
    EXPECT_EQ(buf, nullptr);
    // Sizing a plane uses the plane's depth.
    kx_device_buf_space_t space{};
    ASSERT_EQ(kx_default_size_buf_device(&space, &target, &plane, 2), 0);
    EXPECT_EQ(space.raster, 16u);
    target.width = 0x7fffffff;
    target.color_info.depth = 64;
    EXPECT_EQ(kx_default_size_buf_device(&space, &target, nullptr, 2), kq_error_vmerror);
}

// A band buffer drawn into caller memory: its lines point at the rows
// asked for, its own line-pointer array is freed with it, and a buffer of
// one plane is taken apart with the memory device under it.
TEST_F(BufDevice, SetupAndDestroy) {
    kx_device_memory target;
    kq_make_mem_device(&target, &mem_true24_device, env.mem(), 1, nullptr);
    target.width = 10;
    target.height = 8;
    kx_device* buf = nullptr;
    ASSERT_EQ(kx_default_create_buf_device(&buf, &target, 0, nullptr, env.mem(), nullptr), 0);
    std::uint8_t bits[32 * 4] = {};
    ASSERT_EQ(kx_default_setup_buf_device(buf, bits, 32, nullptr, 1, 2, 4), 0);
    auto* mbuf = static_cast<kx_device_memory*>(buf);
    EXPECT_EQ(buf->height, 2);
    EXPECT_EQ(mbuf->line_ptrs[0], bits + 32);
    EXPECT_EQ(mbuf->line_ptrs[1], bits + 64);
    ASSERT_EQ(buf->procs.fill_rectangle(buf, 1, 1, 2, 1, 0x0a0b0c), 0);
    EXPECT_EQ(bits[64 + 3], 0x0a);
    EXPECT_EQ(bits[64 + 8], 0x0c);
    EXPECT_EQ(bits[32 + 3], 0x00);
    // Set up again over other rows: the old array is replaced, not leaked.
    ASSERT_EQ(kx_default_setup_buf_device(buf, bits, 32, nullptr, 0, 4, 4), 0);
    EXPECT_EQ(mbuf->line_ptrs[3], bits + 96);
    // A raster too short for a line is refused.
    EXPECT_EQ(kx_default_setup_buf_device(buf, bits, 16, nullptr, 0, 4, 4), kq_error_rangecheck);
    kx_default_destroy_buf_device(buf);

    const kx_render_plane_t plane = {8, 8, 1};
    ASSERT_EQ(kx_default_create_buf_device(&buf, &target, 0, &plane, env.mem(), nullptr), 0);
    std::uint8_t plane_bits[16 * 2] = {};
    ASSERT_EQ(kx_default_setup_buf_device(buf, plane_bits, 16, nullptr, 0, 2, 2), 0);
    ASSERT_EQ(buf->procs.fill_rectangle(buf, 2, 1, 1, 1, 0x0a0b0c), 0);
    EXPECT_EQ(plane_bits[16 + 2], 0x0b);
    kx_default_destroy_buf_device(buf);
    kx_device_free_local(&target);
}

}  // namespace
}  // namespace corvane
