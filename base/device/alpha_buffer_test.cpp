// The alpha buffer against a target that records every copy_alpha, and the
// alpha device.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/device/alpha_buffer.h"
#include "base/device/device_mgmt.h"
#include "base/testing/test_env.h"
#include "base/core/errors.h"

namespace corvane {
namespace {

// One copy_alpha call with its samples decoded.
struct alpha_call {
    int x, y, w, h, depth;
    kx_color_index color;
    std::vector<int> samples;   // w of them
};

struct recording_target : kx_device {
    std::vector<alpha_call>* calls;
    int fail;   // copy_alpha answers this when non-zero
};

int record_copy_alpha(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                      kx_bitmap_id, int x, int y, int w, int h, kx_color_index color, int depth) {
    auto* t = static_cast<recording_target*>(dev);
    if (t->fail) return t->fail;
    alpha_call c{x, y, w, h, depth, color, {}};
    for (int i = 0; i < w; ++i) {
        const int bit = (data_x + i) * depth;
        const int byte = data[bit >> 3];
        c.samples.push_back((byte >> (8 - depth - (bit & 7))) & ((1 << depth) - 1));
    }
    (void)raster;
    t->calls->push_back(c);
    return 0;
}

class AlphaBufferTest : public testing::env_fixture {
protected:
    std::vector<alpha_call> calls;
    recording_target target{};
    kx_device_memory abuf{};

    void SetUp() override {
        kx_device_procs procs{};
        procs.copy_alpha = record_copy_alpha;
        static_cast<kx_device&>(target) =
            kx_make_prototype(sizeof(recording_target), "alpha target", 100, 50, 72, 72,
                              kx_color_info_gray(8), procs);
        kx_device_fill_in_procs(&target);
        target.calls = &calls;
        target.fail = 0;
        rc_init(static_cast<kx_device*>(&target), nullptr, 1);
    }
    // An open buffer: sx = sy = 2, 4 alpha bits, `blocks` blocks high.
    void open(int width, int blocks, int origin_x = 0) {
        kq_make_mem_abuf_device(&abuf, env.mem(), &target, 2, 2, 4, origin_x);
        abuf.width = width;
        abuf.height = 4 * blocks;
        abuf.bitmap_allocator = env.mem();
        ASSERT_GE(kq_opendevice(&abuf), 0);
    }
    void TearDown() override {
        kq_closedevice(&abuf);
        kx_device_free_local(&abuf);
        testing::env_fixture::TearDown();
    }
    // The sample a call left at device pixel (x, y), or -1.
    int sample_at(int x, int y) const {
        int v = -1;
        for (const alpha_call& c : calls)
            if (c.y == y && x >= c.x && x < c.x + c.w) v = c.samples[x - c.x];
        return v;
    }
};

TEST_F(AlphaBufferTest, MakeSetsTheBufferUp) {
    open(64, 2, 8);
    EXPECT_EQ(kq_device_is_abuf(&abuf), 1);
    EXPECT_EQ(kq_device_is_abuf(&target), 0);
    EXPECT_STREQ(abuf.name, "image(alpha buffer)");
    EXPECT_EQ(abuf.max_fill_band, 4);
    EXPECT_EQ(abuf.alpha_shift, 2);
    EXPECT_EQ(abuf.color_info.anti_alias.graphics_bits, 4);
    EXPECT_EQ(abuf.ring_height, 0);
    // The clipping box is the target's in oversampled coordinates.
    kq_fixed_rect box;
    ASSERT_EQ(abuf.procs.get_clipping_box(&abuf, &box), 0);
    EXPECT_EQ(box.q.x - box.p.x, 400 * 256);
    EXPECT_EQ(box.q.y - box.p.y, 200 * 256);
}

// Full and partial cells: a covered 4 x 4 cell is 15 at (x >> 2, y >> 2);
// half a cell is in between; the origin moves everything.
TEST_F(AlphaBufferTest, CellsReduceToAlphaSamples) {
    open(64, 2, 16);
    ASSERT_EQ(abuf.procs.fill_rectangle(&abuf, 16 + 8, 4, 4, 4, 7), 0);   // full cell
    ASSERT_EQ(abuf.procs.fill_rectangle(&abuf, 16 + 12, 4, 2, 4, 7), 0);  // half a cell
    ASSERT_EQ(kq_closedevice(&abuf), 0);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(sample_at(6, 1), 15);
    const int half = sample_at(7, 1);
    EXPECT_GT(half, 0);
    EXPECT_LT(half, 15);
    EXPECT_LE(sample_at(8, 1), 0);   // beyond the span sent, or zero
    for (const alpha_call& c : calls) {
        EXPECT_EQ(c.depth, 4);
        EXPECT_EQ(c.h, 1);
        EXPECT_EQ(c.color, 7u);
    }
}

// A fill above the ring flushes the whole ring and starts it again at the
// fill's first block.
TEST_F(AlphaBufferTest, FillAboveTheRingRestartsIt) {
    open(32, 4);
    ASSERT_EQ(abuf.procs.fill_rectangle(&abuf, 0, 40, 8, 4, 1), 0);
    EXPECT_EQ(abuf.ring_y, 40);
    EXPECT_TRUE(calls.empty());
    ASSERT_EQ(abuf.procs.fill_rectangle(&abuf, 0, 9, 8, 2, 1), 0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].y, 10);
    EXPECT_EQ(abuf.ring_y, 8);
    EXPECT_EQ(abuf.ring_height, 4);
}

// Rows past the end of the buffer continue at row 0 once the oldest block
// is out; every block reaches the target once, in order.
TEST_F(AlphaBufferTest, TallFillsWrapAroundTheRing) {
    open(32, 2);
    ASSERT_EQ(abuf.procs.fill_rectangle(&abuf, 0, 0, 8, 20, 3), 0);
    EXPECT_EQ(calls.size(), 3u);   // blocks 0..2 left; 3 and 4 still held
    EXPECT_EQ(abuf.ring_start, 4);
    ASSERT_EQ(kq_closedevice(&abuf), 0);
    ASSERT_EQ(calls.size(), 5u);
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(calls[k].y, k);
        EXPECT_EQ(sample_at(0, k), 15);
        EXPECT_EQ(sample_at(1, k), 15);
    }
}

TEST_F(AlphaBufferTest, EmptyBlocksSendNoSamples) {
    open(32, 2);
    const std::uint8_t zeros[8 * 8] = {};
    ASSERT_EQ(abuf.procs.copy_mono(&abuf, zeros, 0, 8, kx_no_bitmap_id, 0, 0, 16, 4,
                                   kx_no_color_index, 5),
              0);
    ASSERT_EQ(kq_closedevice(&abuf), 0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].w, 0);
}

TEST_F(AlphaBufferTest, CopyMonoOrsTheOnesAndRefusesOtherColours) {
    open(32, 2);
    EXPECT_EQ(abuf.procs.copy_mono(&abuf, nullptr, 0, 8, kx_no_bitmap_id, 0, 0, 8, 8, 0, 1),
              kq_error_undefinedresult);
    EXPECT_EQ(abuf.procs.copy_mono(&abuf, nullptr, 0, 8, kx_no_bitmap_id, 0, 0, 8, 8,
                                   kx_no_color_index, kx_no_color_index),
              kq_error_undefinedresult);
    EXPECT_EQ(abuf.ring_height, 0);
    // Four rows of 0xF0: columns 0..3 set, a full cell at device (0, 1).
    std::uint8_t rows[4 * 8];
    std::memset(rows, 0, sizeof rows);
    for (int r = 0; r < 4; ++r) rows[r * 8] = 0xf0;
    ASSERT_EQ(abuf.procs.copy_mono(&abuf, rows, 0, 8, kx_no_bitmap_id, 0, 4, 8, 4,
                                   kx_no_color_index, 9),
              0);
    ASSERT_EQ(kq_closedevice(&abuf), 0);
    EXPECT_EQ(sample_at(0, 1), 15);
    EXPECT_EQ(sample_at(1, 1), 0);
    EXPECT_EQ(calls.back().color, 9u);
}

// A failing target stops the flush; closing returns the error.
TEST_F(AlphaBufferTest, TargetErrorsComeBackFromClose) {
    open(32, 2);
    ASSERT_EQ(abuf.procs.fill_rectangle(&abuf, 0, 0, 8, 4, 1), 0);
    target.fail = -12;
    EXPECT_EQ(abuf.procs.close_device(&abuf), -12);
    target.fail = 0;
    abuf.is_open = 1;   // still open: the bitmap is freed on the way out
    mem_close(&abuf);
    abuf.is_open = 0;
}

class AlphaDeviceTest : public testing::env_fixture {};

TEST_F(AlphaDeviceTest, CopyAlphaStoresSamplesOrClears) {
    kx_device_memory adev{};
    kq_make_mem_alpha_device(&adev, env.mem(), nullptr, 4);
    adev.width = 8;
    adev.height = 2;
    adev.bitmap_allocator = env.mem();
    ASSERT_GE(kq_opendevice(&adev), 0);
    EXPECT_EQ(adev.color_info.depth, 4);
    const std::uint8_t samples[8] = {0x3c, 0xf1};   // 3, 12, 15, 1
    ASSERT_EQ(adev.procs.copy_alpha(&adev, samples, 0, 8, kx_no_bitmap_id, 2, 1, 4, 1, 1, 4), 0);
    EXPECT_EQ(adev.line_ptrs[1][1], 0x3c);
    EXPECT_EQ(adev.line_ptrs[1][2], 0xf1);
    ASSERT_EQ(adev.procs.copy_alpha(&adev, samples, 0, 8, kx_no_bitmap_id, 3, 1, 2, 1, 0, 4), 0);
    EXPECT_EQ(adev.line_ptrs[1][1], 0x30);
    EXPECT_EQ(adev.line_ptrs[1][2], 0x01);
    kx_device_free_local(&adev);
}

}  // namespace
}  // namespace corvane
