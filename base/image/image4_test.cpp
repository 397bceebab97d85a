// Tests of ImageType 4 colour-key images: keyed pixels stay unpainted,
// impossible keys draw everything, out-of-range keys are refused, and the
// band-list form keeps keys and the range flag.
#include "base/image/image4.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/image/image_test_support.h"
#include "base/stream/stream.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using image_testing::gray_device;

struct Image4 : testing::env_fixture {
    kq_memory_t* mem() { return env.mem(); }
    // Draws a keyed gray image on an 8-bit page of 77; the page afterwards.
    std::vector<int> draw(int bps, const std::vector<std::uint8_t>& data, int w,
                          std::vector<std::uint32_t> key, bool range, int* code) {
        image_testing::space gray(kq_cspace_new_DeviceGray(mem()));
        gray_device d(mem(), 8, w, 1, 77);
        kq_image4_t im;
        kq_image4_t_init(&im, gray.pcs);
        im.Width = w;
        im.Height = 1;
        im.BitsPerComponent = bps;
        im.ImageMatrix = kq_matrix{1, 0, 0, 1, 0, 0};
        im.color_key_is_range = range;
        for (std::size_t i = 0; i < key.size(); ++i) im.color_key[i] = key[i];
        const kq_matrix ident{1, 0, 0, 1, 0, 0};
        kx_image_enum_common_t* info = nullptr;
        *code = kx_default_begin_typed_image(&d.md, nullptr, &ident, &im, nullptr, nullptr,
                                             nullptr, mem(), &info);
        if (*code < 0) return {};
        const std::uint8_t* planes[1] = {data.data()};
        EXPECT_EQ(kx_image_data(info, planes, 0, static_cast<std::uint32_t>(data.size()), 1), 1);
        EXPECT_EQ(kx_image_end(info, 1), 0);
        return d.pixels();
    }
};

TEST_F(Image4, KeysHidePixels) {
    int code = 0;
    const std::vector<std::uint8_t> row = {0, 10, 0, 255, 200};
    // Key 0..0: black stays unpainted, the rest is drawn.
    EXPECT_EQ(draw(8, row, 5, {0, 0}, true, &code), (std::vector<int>{77, 10, 77, 255, 200}));
    // A single key value 10.
    EXPECT_EQ(draw(8, row, 5, {10}, false, &code), (std::vector<int>{0, 77, 0, 255, 200}));
    // Low 200, high 100: nothing can match, everything is drawn.
    EXPECT_EQ(draw(8, row, 5, {200, 100}, true, &code), (std::vector<int>{0, 10, 0, 255, 200}));
    // A 4-bit key of 16 is outside the samples.
    EXPECT_TRUE(draw(4, {0x12}, 2, {16}, false, &code).empty());
    EXPECT_EQ(code, kq_error_rangecheck);
    // 1-bit: key [0 1] draws nothing; key 1 leaves the white samples out.
    const std::vector<std::uint8_t> bits = {0xa0};   // 1 0 1 0
    EXPECT_EQ(draw(1, bits, 4, {0, 1}, true, &code), (std::vector<int>{77, 77, 77, 77}));
    EXPECT_EQ(draw(1, bits, 4, {1}, false, &code), (std::vector<int>{77, 0, 77, 0}));
    EXPECT_EQ(draw(1, bits, 4, {0}, false, &code), (std::vector<int>{255, 77, 255, 77}));
}

TEST_F(Image4, BandListFormKeepsKeysAndRangeFlag) {
    image_testing::space rgb(kq_cspace_new_DeviceRGB(mem()));
    for (bool range : {false, true}) {
        kq_image4_t im;
        kq_image4_t_init(&im, rgb.pcs);
        im.Width = 3;
        im.Height = 2;
        im.BitsPerComponent = 8;
        kx_image_matrix_set_default(&im);
        im.color_key_is_range = range;
        for (int i = 0; i < 6; ++i) im.color_key[i] = 40u * i + 1;
        std::uint8_t buf[64];
        stream w;
        s_init(&w, mem());
        swrite_string(&w, buf, sizeof buf);
        kq_color_space* pcs = nullptr;
        ASSERT_EQ(kq_image_type_4.sput(&im, &w, &pcs), 0);
        EXPECT_EQ(pcs, rgb.pcs);
        const auto size = static_cast<std::uint32_t>(stell(&w));
        // Range: a two-byte control word and six keys (161 and 201 take two bytes).
        EXPECT_EQ(size, range ? 4u + 8 : 3u + 3);
        stream r;
        s_init(&r, mem());
        sread_string(&r, buf, size);
        kq_image4_t back{};
        ASSERT_EQ(kq_image_type_4.sget(&back, &r, rgb.pcs), 0);
        EXPECT_EQ(back.type, &kq_image_type_4);
        EXPECT_EQ(back.color_key_is_range, range ? 1 : 0);
        for (int i = 0; i < (range ? 6 : 3); ++i) EXPECT_EQ(back.color_key[i], 40u * i + 1) << i;
        EXPECT_EQ(back.Width, 3);
    }
    EXPECT_EQ(kx_image_type_table[1], &kq_image_type_4);
}

}  // namespace
}  // namespace corvane
