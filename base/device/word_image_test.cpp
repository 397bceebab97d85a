// Tests of image devices made from a palette and a matrix.
#include "base/device/word_image.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

// Drives kq_makewordimagedevice with small palettes and matrices and checks the depth, colour
// mapping, resolution and byte order of the memory device that comes back. make() stores the
// result in the fixture's dev, the tests read it there or through mdev(), and drop() gives up the
// reference. make() clears dev first, so a failed call is seen as a null dev, and a device from an
// earlier call has to be dropped before the next one.
class WordImage : public corvane::testing::env_fixture {
protected:
    int make(const std::vector<std::uint8_t>& pal, int size, bool word,
             const kq_matrix& m = {1, 0, 0, 1, 0, 0}, int w = 40, int h = 3) {
        dev = nullptr;
        return kq_makewordimagedevice(&dev, &m, w, h, pal.empty() ? nullptr : pal.data(), size,
                                      word, false, env.mem());
    }
    void drop() {
        if (dev) kx_device_retain(dev, false);
        dev = nullptr;
    }
    // The device was allocated from env's memory, so it is released before the base fixture is
    // torn down.
    void TearDown() override {
        drop();
        env_fixture::TearDown();
    }
    kx_device_memory* mdev() { return static_cast<kx_device_memory*>(dev); }
    kx_device* dev = nullptr;
};

// n must be at least 2, since the ramp divides by n - 1. gray_ramp(4) gives 0, 85, 170, 255: black
// first, white last.
std::vector<std::uint8_t> gray_ramp(int n) {
    std::vector<std::uint8_t> p(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) p[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 255 / (n - 1));
    return p;
}

// entries must be at least 8. The low three bits of the index pick red, green and blue, so entry 4
// is pure red and entry 1 pure blue; entries from 8 on stay mid-gray.
std::vector<std::uint8_t> cube_corners(int entries) {
    std::vector<std::uint8_t> p(static_cast<std::size_t>(entries) * 3, 0x80);
    for (int i = 0; i < 8; ++i) {
        p[3 * i] = i & 4 ? 255 : 0;
        p[3 * i + 1] = i & 2 ? 255 : 0;
        p[3 * i + 2] = i & 1 ? 255 : 0;
    }
    return p;
}

TEST_F(WordImage, PaletteSizeChoosesTheDepth) {
    // size counts palette bytes, one per entry for gray or three for RGB, and a negative size asks
    // for that many bits with no palette: 48 bytes are 16 triples, hence depth 4. depth and ncomp
    // are not looked at in rows with an error code.
    const struct {
        std::vector<std::uint8_t> pal;
        int size;
        bool word;
        int code;
        int depth;
        int ncomp;
    } cases[] = {
        {gray_ramp(2), 2, false, 0, 1, 1},
        {gray_ramp(4), 4, true, 0, 2, 1},
        {gray_ramp(16), 16, false, 0, 4, 1},
        {gray_ramp(256), 256, true, 0, 8, 1},
        {{0, 0, 0, 255, 255, 255}, 6, false, 0, 1, 1},
        {{0, 0, 0, 255, 255, 255, 9, 9, 9, 70, 70, 70}, 12, true, 0, 2, 1},   // all gray
        {cube_corners(16), 48, false, 0, 4, 4},   // the 4-bit prototype's model
        {cube_corners(256), 768, true, 0, 8, 3},
        {{}, -16, false, 0, 16, 3},
        {{}, -16, true, kq_error_rangecheck, 0, 0},   // no word-oriented 16-bit device
        {{}, -24, true, 0, 24, 3},
        {{}, -32, false, 0, 32, 4},
        {gray_ramp(3), 3, false, kq_error_rangecheck, 0, 0},
        {{}, -8, false, kq_error_rangecheck, 0, 0},
        {{0, 10, 20, 30}, 4, false, kq_error_rangecheck, 0, 0},   // no white
        {{255, 10, 20, 30}, 4, false, kq_error_rangecheck, 0, 0},  // no black
        // Not gray, and without the red corner.
        {{0, 0, 0, 255, 255, 255, 0, 255, 0, 0, 0, 255}, 12, false, kq_error_rangecheck, 0, 0},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(make(c.pal, c.size, c.word), c.code) << "size " << c.size;
        if (c.code < 0) {
            EXPECT_EQ(dev, nullptr);
            continue;
        }
        EXPECT_EQ(dev->color_info.depth, c.depth) << "size " << c.size;
        EXPECT_EQ(dev->color_info.num_components, c.ncomp) << "size " << c.size;
        EXPECT_EQ(dev->rc.ref_count, 1);
        EXPECT_EQ(dev->is_open, 0);
        EXPECT_EQ(kq_device_is_memory(dev), 1);
        // At depth 2 the copy is 3 << 2 = 12 bytes, even when the caller gave 4 gray bytes.
        if (c.depth > 1 && c.depth <= 8) {
            // The palette is the device's own RGB copy.
            ASSERT_EQ(mdev()->palette.size, 3u << c.depth);
            // Entry 1 as RGB, whether given as one gray byte or as a triple.
            const bool gray_bytes = c.pal.size() == (1u << c.depth);
            for (int k = 0; k < 3; ++k)
                EXPECT_EQ(mdev()->palette.data[3 + k], gray_bytes ? c.pal[1] : c.pal[3 + k]);
            EXPECT_NE(mdev()->palette.data, c.pal.data());
        }
        drop();
    }
}

TEST_F(WordImage, MatrixGivesResolutionAndImagingBox) {
    // The scale times 72 gives the resolution: 72 * 2 = 144 and 72 * 3 = 216. The sign of -3 is
    // lost there but kept in the initial matrix.
    ASSERT_EQ(make(gray_ramp(2), 2, false, {2, 0, 0, -3, 0, 30}, 10, 30), 0);
    EXPECT_EQ(dev->HWResolution[0], 144);
    EXPECT_EQ(dev->HWResolution[1], 216);
    EXPECT_EQ(dev->width, 10);
    EXPECT_EQ(dev->height, 30);
    EXPECT_EQ(dev->ImagingBBox_set, 1);
    // Device (0..10, 0..30) back through the matrix: x / 2, (30 - y) / 3.
    EXPECT_FLOAT_EQ(dev->ImagingBBox[0], 0);
    EXPECT_FLOAT_EQ(dev->ImagingBBox[1], 0);
    EXPECT_FLOAT_EQ(dev->ImagingBBox[2], 5);
    EXPECT_FLOAT_EQ(dev->ImagingBBox[3], 10);
    kq_matrix im;
    ASSERT_EQ(dev->procs.get_initial_matrix(dev, &im), 0);
    EXPECT_EQ(im.yy, -3);
    drop();
    // Axes exchanged: device x follows user y.
    ASSERT_EQ(make(gray_ramp(2), 2, false, {0, 4, 1, 0, 0, 0}), 0);
    EXPECT_EQ(dev->HWResolution[0], 72);
    EXPECT_EQ(dev->HWResolution[1], 288);
    drop();
    // A skewed matrix and an all-zero one are both refused. dev stays null, so no drop() follows.
    EXPECT_EQ(make(gray_ramp(2), 2, false, {1, 1, 0, 1, 0, 0}), kq_error_undefinedresult);
    EXPECT_EQ(make(gray_ramp(2), 2, false, {0, 0, 0, 0, 0, 0}), kq_error_undefinedresult);
}

TEST_F(WordImage, OneBitPolarityFollowsTheFirstEntry) {
    const kx_color_value black[3] = {0, 0, 0};
    ASSERT_EQ(make({255, 0}, 2, false), 0);
    EXPECT_EQ(dev->procs.map_rgb_color(dev, black), 1u);
    drop();
    ASSERT_EQ(make({0, 0, 0, 255, 255, 255}, 6, false), 0);
    EXPECT_EQ(dev->procs.map_rgb_color(dev, black), 0u);
    drop();
}

TEST_F(WordImage, WordOrientedDevicesDrawInWordOrder) {
    for (int size : {2, -24}) {
        ASSERT_EQ(make(size == 2 ? std::vector<std::uint8_t>{0, 255} : std::vector<std::uint8_t>{},
                       size, true),
                  0);
        ASSERT_EQ(kq_opendevice(dev), 1);
        EXPECT_NE(mdev()->bitmap, nullptr);
        if (size == 2) {
            ASSERT_EQ(dev->procs.fill_rectangle(dev, 0, 0, 40, 1, 0), 0);
            // Pixels 1 and 2 belong to the row's first byte, which word order puts last in its
            // 4-byte word, hence index 3.
            ASSERT_EQ(dev->procs.fill_rectangle(dev, 1, 0, 2, 1, 1), 0);   // bits 1-2: 0x60
            EXPECT_EQ(mdev()->line_ptrs[0][3], 0x60);
            EXPECT_EQ(mdev()->line_ptrs[0][0], 0);
        } else {
            ASSERT_EQ(dev->procs.fill_rectangle(dev, 0, 0, 40, 1, 0), 0);
            ASSERT_EQ(dev->procs.fill_rectangle(dev, 0, 0, 1, 1, 0x112233), 0);
            // Pixel 0 gives bytes 11 22 33 and the cleared pixel 1 starts with 00; reversed within
            // the 4-byte word they read 00 33 22 11.
            const std::uint8_t expect[4] = {0x00, 0x33, 0x22, 0x11};
            EXPECT_EQ(std::memcmp(mdev()->line_ptrs[0], expect, 4), 0);
        }
        drop();   // frees the bitmap and the device
    }
}

}  // namespace
}  // namespace corvane
