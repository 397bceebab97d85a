// The clipping device: which calls reach the target, the cursor, the source
// offsets of bitmap pieces, the clipping box, and fill_mask through a clip.
#include "base/clip/clip_device.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "base/clip/clip_path.h"
#include "base/clip/clip_test_support.h"
#include "base/color/dc_pure.h"
#include "base/device/device_mgmt.h"
#include "base/fill/fill_test_support.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace fill_testing {
// Comparing and printing the calls a target recorded.
inline bool operator==(const rect_call& a, const rect_call& b) {
    return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h;
}
inline std::ostream& operator<<(std::ostream& os, const rect_call& r) {
    return os << "(" << r.x << "," << r.y << " " << r.w << "x" << r.h << ")";
}
}  // namespace fill_testing

namespace {

using namespace clip_testing;
using fill_testing::rect_call;
using fill_testing::test_target;

class ClipDeviceTest : public testing::env_fixture {};

TEST_F(ClipDeviceTest, FillRectangleCallsTheTargetOncePerVisiblePiece) {
    struct {
        const char* name;
        std::vector<irect> list;
        rect_call fill;
        std::vector<rect_call> expect;
    } cases[] = {
        {"cut to one rectangle", {{0, 0, 10, 10}}, {5, 5, 10, 10}, {{5, 5, 5, 5}}},
        {"stacked full-width pieces merge", {{0, 0, 10, 5}, {0, 5, 10, 10}}, {2, 0, 4, 10}, {{2, 0, 4, 10}}},
        {"wider than the bands: one piece per band",
         {{0, 0, 10, 5}, {0, 5, 10, 10}},
         {0, 0, 20, 10},
         {{0, 0, 10, 5}, {0, 5, 10, 5}}},
        {"nothing for zero width", {{0, 0, 10, 10}}, {2, 2, 0, 4}, {}},
        {"nothing for negative height", {{0, 0, 10, 10}, {20, 0, 30, 10}}, {2, 2, 3, -4}, {}},
        {"nothing above the list", {{0, 0, 10, 5}, {0, 5, 10, 10}}, {0, 12, 4, 3}, {}},
        {"nothing below the list", {{0, 10, 10, 15}, {12, 10, 14, 15}}, {0, 0, 20, 10}, {}},
        {"a gap between bands", {{0, 0, 10, 2}, {0, 6, 10, 9}}, {1, 1, 3, 7}, {{1, 1, 3, 1}, {1, 6, 3, 2}}},
        {"several rectangles in a band",
         {{0, 0, 3, 4}, {5, 0, 7, 4}, {9, 0, 12, 4}},
         {2, 1, 8, 2},
         {{2, 1, 1, 2}, {5, 1, 2, 2}, {9, 1, 1, 2}}},
        {"an empty list", {}, {0, 0, 5, 5}, {}},
    };
    for (const auto& c : cases) {
        hand_clip h(env.mem(), c.list);
        test_target t(40, 40);
        kx_device_clip cdev;
        kx_make_clip_device_on_stack(&cdev, &h.cp, &t.dev);
        ASSERT_EQ(cdev.procs.fill_rectangle(&cdev, c.fill.x, c.fill.y, c.fill.w, c.fill.h, 1), 0) << c.name;
        EXPECT_EQ(t.rects, c.expect) << c.name;
    }
}

TEST_F(ClipDeviceTest, CursorFollowsTheDrawing) {
    hand_clip h(env.mem(), {{0, 0, 10, 5}, {0, 5, 10, 10}, {0, 10, 4, 12}});
    test_target t(40, 40);
    kx_device_clip cdev;
    kx_make_clip_device_on_stack(&cdev, &h.cp, &t.dev);
    EXPECT_EQ(cdev.current, h.cp.local_list.list.head);
    // Below the last band: nothing drawn, the cursor at the tail.
    ASSERT_EQ(cdev.procs.fill_rectangle(&cdev, 0, 20, 5, 5, 1), 0);
    EXPECT_TRUE(t.rects.empty());
    EXPECT_EQ(cdev.current, h.cp.local_list.list.tail);
    // Back up the page: found from the tail.
    ASSERT_EQ(cdev.procs.fill_rectangle(&cdev, 1, 6, 2, 2, 1), 0);
    EXPECT_EQ(t.rects, (std::vector<rect_call>{{1, 6, 2, 2}}));
    EXPECT_EQ(cdev.current, &h.nodes[2]);
    // Above the list: nothing, the cursor on the first band.
    ASSERT_EQ(cdev.procs.fill_rectangle(&cdev, 0, -9, 5, 5, 1), 0);
    EXPECT_EQ(t.rects.size(), 1u);
    EXPECT_EQ(cdev.current, &h.nodes[1]);
}

// Random regions and random fills: every pixel inside both is painted once,
// nothing else is, while the cursor moves back and forth between calls.
TEST_F(ClipDeviceTest, RandomFillsPaintExactlyTheIntersection) {
    constexpr int W = 40, H = 40;
    std::mt19937 rng(99);
    for (int trial = 0; trial < 60; ++trial) {
        std::vector<irect> rs;
        for (int i = 0, n = 1 + static_cast<int>(rng() % 10); i < n; ++i) {
            const int x = static_cast<int>(rng() % 32), y = static_cast<int>(rng() % 32);
            rs.push_back({x, y, x + 1 + static_cast<int>(rng() % 8), y + 1 + static_cast<int>(rng() % 8)});
        }
        clip_path cp;
        ASSERT_EQ(kx_cpath_init_local(&cp, env.mem()), 0);
        ASSERT_EQ(clip_from_rects(&cp, env.mem(), rs), 0);
        const std::vector<int> region = coverage(kx_cpath_list(&cp), W, H);
        test_target t(W, H);
        kx_device_clip cdev;
        kx_make_clip_device_on_stack(&cdev, &cp, &t.dev);
        for (int k = 0; k < 8; ++k) {
            t.clear();
            const int x = static_cast<int>(rng() % W) - 4, y = static_cast<int>(rng() % H) - 4;
            const int w = static_cast<int>(rng() % 20), h = static_cast<int>(rng() % 20);
            ASSERT_EQ(cdev.procs.fill_rectangle(&cdev, x, y, w, h, 1), 0);
            for (int py = 0; py < H; ++py)
                for (int px = 0; px < W; ++px) {
                    const bool in_fill = px >= x && px < x + w && py >= y && py < y + h;
                    ASSERT_EQ(t.at(px, py), in_fill && region[py * W + px] ? 1 : 0)
                        << "trial " << trial << " fill " << k << " at " << px << "," << py;
                }
        }
        kx_cpath_free(&cp, "test");
    }
}

// Bitmap pieces start at the right place in the source: each painted pixel
// is a set bit of the mask at its own position.
TEST_F(ClipDeviceTest, CopyMonoAndFillMaskAdvanceTheSource) {
    constexpr int W = 24, H = 16;
    hand_clip h(env.mem(), {{2, 1, 9, 4}, {12, 1, 20, 4}, {0, 4, 6, 9}, {3, 11, 22, 14}});
    const std::vector<int> region = coverage(&h.cp.local_list.list, W, H);
    // A 20 x 14 mask of a diagonal pattern, 3 bytes a row, read from bit 3.
    constexpr int mw = 20, mh = 14, raster = 4, sx = 3;
    std::vector<std::uint8_t> mask(raster * mh, 0);
    auto bit = [&](int col, int row) { return (col * 3 + row * 5) % 7 < 3; };
    for (int r = 0; r < mh; ++r)
        for (int c = 0; c < mw; ++c)
            if (bit(c, r)) mask[r * raster + (sx + c) / 8] |= static_cast<std::uint8_t>(0x80 >> ((sx + c) % 8));
    const int x0 = 1, y0 = 0;
    auto expect_painted = [&](const test_target& t, const char* what) {
        for (int py = 0; py < H; ++py)
            for (int px = 0; px < W; ++px) {
                const int c = px - x0, r = py - y0;
                const bool set = c >= 0 && c < mw && r >= 0 && r < mh && bit(c, r);
                EXPECT_EQ(t.at(px, py), set && region[py * W + px] ? 1 : 0) << what << " at " << px << "," << py;
            }
    };
    {
        test_target t(W, H);
        kx_device_clip cdev;
        kx_make_clip_device_on_stack(&cdev, &h.cp, &t.dev);
        ASSERT_EQ(cdev.procs.copy_mono(&cdev, mask.data(), sx, raster, 7, x0, y0, mw, mh, kx_no_color_index, 1), 0);
        expect_painted(t, "copy_mono");
    }
    {
        // The default fill_mask given a clip path puts a clipping device in
        // front of the target itself.
        test_target t(W, H);
        kx_device_color black;
        set_nonclient_dev_color(&black, 1);
        ASSERT_EQ(kx_default_fill_mask(&t.dev, mask.data(), sx, raster, 7, x0, y0, mw, mh, &black, 1,
                                       lop_default, &h.cp),
                  0);
        expect_painted(t, "fill_mask");
    }
}

TEST_F(ClipDeviceTest, ClippingBoxIsTheListExtentInFixed) {
    test_target t(40, 40);
    t.dev.procs.get_clipping_box = kx_get_largest_clipping_box;
    {
        hand_clip h(env.mem(), {{1, 2, 3, 4}});
        kx_device_clip cdev;
        kx_make_clip_device_on_stack(&cdev, &h.cp, &t.dev);
        kq_fixed_rect b;
        ASSERT_EQ(cdev.procs.get_clipping_box(&cdev, &b), 0);
        EXPECT_EQ(b.p.x, 256);
        EXPECT_EQ(b.p.y, 512);
        EXPECT_EQ(b.q.x, 768);
        EXPECT_EQ(b.q.y, 1024);
    }
    {
        // Several rectangles: x from the list's extent, y from the first
        // and last bands; a bounded target cuts it further.
        t.dev.procs.get_clipping_box = kx_default_get_clipping_box;   // 0..40 each way
        hand_clip h(env.mem(), {{5, -3, 9, 2}, {-2, 2, 50, 6}});
        kx_device_clip cdev;
        kx_make_clip_device_on_stack(&cdev, &h.cp, &t.dev);
        kq_fixed_rect b;
        ASSERT_EQ(cdev.procs.get_clipping_box(&cdev, &b), 0);
        EXPECT_EQ(b.p.x, 0);
        EXPECT_EQ(b.p.y, 0);
        EXPECT_EQ(b.q.x, 40 * 256);
        EXPECT_EQ(b.q.y, 6 * 256);
    }
}

TEST_F(ClipDeviceTest, TargetErrorsStopTheWalk) {
    hand_clip h(env.mem(), {{0, 0, 3, 4}, {5, 0, 7, 4}, {9, 0, 12, 4}});
    test_target t(20, 20);
    t.dev.fail_after = 1;   // the second call fails
    kx_device_clip cdev;
    kx_make_clip_device_on_stack(&cdev, &h.cp, &t.dev);
    EXPECT_EQ(cdev.procs.fill_rectangle(&cdev, 0, 0, 12, 4, 1), -13);
    EXPECT_EQ(t.rects.size(), 1u);
}

TEST_F(ClipDeviceTest, HeapDeviceCountsItsTarget) {
    hand_clip h(env.mem(), {{0, 0, 10, 10}});
    test_target t(20, 20);
    rc_init(&t.dev, nullptr, 1);
    auto* cdev = static_cast<kx_device_clip*>(kq_alloc_struct(env.mem(), &st_device_clip, "test"));
    ASSERT_NE(cdev, nullptr);
    kx_make_clip_device_in_heap(cdev, &h.cp, &t.dev, env.mem());
    EXPECT_EQ(t.dev.rc.ref_count, 2);
    EXPECT_EQ(cdev->rc.ref_count, 1);
    ASSERT_EQ(cdev->procs.fill_rectangle(cdev, 8, 8, 5, 5, 1), 0);
    EXPECT_EQ(t.rects, (std::vector<rect_call>{{8, 8, 2, 2}}));
    kx_device_retain(cdev, false);   // the last reference: freed, target released
    EXPECT_EQ(t.dev.rc.ref_count, 1);
}

}  // namespace
}  // namespace corvane
