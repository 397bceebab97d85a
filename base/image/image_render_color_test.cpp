// Tests of the colour renderers: RGB images through an identity link land
// byte for byte, Decode inversions are applied on the way, converted CMYK
// rows keep their primaries, colour keys leave pixels unpainted, skewed
// images paint every pixel, a failing fill reports where the row must
// resume; 16-bit rows go through the link at two bytes per channel, 12-bit
// samples map as fractions with equal neighbours merged.
#include <gtest/gtest.h>

#include <array>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/color/cie.h"
#include "base/color/icc_manager.h"
#include "base/color/icc_manager_cspace.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/device/mem_device.h"
#include "base/image/image4.h"
#include "base/clip/clip_ops.h"
#include "base/state/state_color.h"
#include "base/image/image_client.h"
#include "base/image/image_data.h"
#include "base/image/image_render.h"
#include "base/image/image_runs.h"
#include "base/image/image_scale.h"
#include "base/image/image_test_support.h"
#include "base/memory/heap.h"
#include "base/state/gstate.h"
#include "base/stream/iodev.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

constexpr int page_w = 40, page_h = 30, background = 77;

// A 24-bit RGB memory page filled with one gray.
struct rgb_page {
    kx_device_memory md{};
    explicit rgb_page(kq_memory_t* mem, int width = page_w, int height = page_h) {
        kq_make_mem_device(&md, &mem_true24_device, mem, -1, nullptr);
        md.width = width;
        md.height = height;
        md.bitmap_allocator = mem;
        EXPECT_EQ(md.procs.open_device(&md), 0);
        for (int y = 0; y < height; ++y) std::memset(md.line_ptrs[y], background, 3 * static_cast<std::size_t>(width));
    }
    ~rgb_page() {
        rc_decrement(md.icc_profile, "test");
        md.icc_profile = nullptr;
        md.procs.close_device(&md);
    }
    std::array<int, 3> at(int x, int y) const {
        const std::uint8_t* p = md.line_ptrs[y] + 3 * x;
        return {p[0], p[1], p[2]};
    }
};

struct ColorImage : testing::env_fixture {
    kq_state* pgs = nullptr;
    void SetUp() override {
        ASSERT_EQ(kq_iodev_init(env.mem()), 0);   // the default profiles
        pgs = kq_state_alloc(env.mem());
        ASSERT_NE(pgs, nullptr);
    }
    void TearDown() override {
        if (pgs) kq_state_free_chain(pgs);
        kq_iodev_finit(env.mem());
        env_fixture::TearDown();
    }
    kq_memory_t* mem() { return env.mem(); }

    // Draws a w x h image of `spp` interleaved 8-bit samples through the
    // standard renderer classes; the render procedure chosen goes to *render.
    int draw(kx_device* dev, kq_color_space* pcs, int w, int h, const std::vector<std::uint8_t>& data,
             const kq_matrix& ctm, int decode_pairs, kx_image_render_proc* render = nullptr,
             kx_image_enum** kept = nullptr, int bps = 8, bool interpolate = false,
             const std::vector<float>& decode = {}) {
        kq_image1_t im;
        kq_image_t_init(&im, pcs);
        im.Width = w;
        im.Height = h;
        im.BitsPerComponent = bps;
        im.Interpolate = interpolate;
        im.ImageMatrix = kq_matrix{1, 0, 0, 1, 0, 0};
        if (decode_pairs < 0)
            for (int c = 0; c < -decode_pairs; ++c) im.Decode[2 * c] = 1, im.Decode[2 * c + 1] = 0;
        for (std::size_t i = 0; i < decode.size(); ++i) im.Decode[i] = decode[i];
        kx_image_enum* penum = nullptr;
        int code = kx_image_enum_alloc(&im, nullptr, mem(), &penum);
        if (code < 0) return code;
        kx_device_color black;
        set_nonclient_dev_color(&black, 0);
        code = kx_image_enum_begin(dev, pgs, &ctm, &im, &black, nullptr, mem(), penum);
        if (code < 0) return code;
        if (render) *render = penum->render;
        const std::uint8_t* planes[1] = {data.data()};
        const std::uint32_t row = static_cast<std::uint32_t>(data.size()) / static_cast<std::uint32_t>(h);
        code = kx_image_data(penum, planes, 0, row, h);
        if (kept && code < 0) {
            *kept = penum;
            return code;
        }
        const int end = kx_image_end(penum, code >= 0);
        return code < 0 ? code : end;
    }
};

std::vector<std::uint8_t> random_pixels(int count, int spp, unsigned seed) {
    std::vector<std::uint8_t> v(static_cast<std::size_t>(count) * spp);
    for (auto& b : v) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(seed >> 16);
    }
    return v;
}

// The sample pixel of image column u, row v in an RGB test image.
std::array<int, 3> pixel_of(const std::vector<std::uint8_t>& data, int w, int u, int v) {
    const std::uint8_t* p = data.data() + 3 * (static_cast<std::size_t>(v) * w + u);
    return {p[0], p[1], p[2]};
}

TEST_F(ColorImage, RgbThroughAnIdentityLinkLandsExactlyAndDecodeInverts) {
    image_testing::space rgb(kq_cspace_new_DeviceRGB(mem()));
    const int w = 7, h = 5;
    std::vector<std::uint8_t> data = random_pixels(w * h, 3, 7);
    // Runs of equal pixels in the middle row.
    for (int u = 2; u < 5; ++u) std::memcpy(&data[3 * (2 * w + u)], &data[3 * (2 * w + 1)], 3);
    const kq_matrix ctm{3, 0, 0, 4, 5, 2};
    for (const bool inverted : {false, true}) {
        SCOPED_TRACE(inverted ? "Decode [1 0 1 0 1 0]" : "Decode [0 1 0 1 0 1]");
        rgb_page page(mem());
        kx_image_render_proc render = nullptr;
        ASSERT_EQ(draw(&page.md, rgb.pcs, w, h, data, ctm, inverted ? -3 : 3, &render), 0) << env.err();
        EXPECT_EQ(render, image_render_color_icc);
        for (int y = 0; y < page_h; ++y)
            for (int x = 0; x < page_w; ++x) {
                const int u = (x - 5) / 3, v = (y - 2) / 4;
                std::array<int, 3> want{background, background, background};
                if (x >= 5 && y >= 2 && u < w && v < h) {
                    want = pixel_of(data, w, u, v);
                    if (inverted)
                        for (int& c : want) c = 255 - c;
                }
                ASSERT_EQ(page.at(x, y), want) << x << "," << y;
            }
    }
}

TEST_F(ColorImage, CmykRowsAreConvertedKeepingPrimaries) {
    image_testing::space cmyk(kq_cspace_new_DeviceCMYK(mem()));
    // White, black (K), cyan, magenta, yellow.
    const std::vector<std::uint8_t> data = {0, 0, 0, 0,   0, 0, 0, 255, 255, 0, 0, 0,
                                            0, 255, 0, 0, 0, 0, 255, 0};
    rgb_page page(mem());
    ASSERT_EQ(draw(&page.md, cmyk.pcs, 5, 1, data, kq_matrix{2, 0, 0, 2, 0, 0}, 4), 0) << env.err();
    const auto white = page.at(1, 1), black = page.at(3, 1), cyan = page.at(5, 1),
               magenta = page.at(7, 1), yellow = page.at(9, 1);
    for (int c = 0; c < 3; ++c) {
        EXPECT_GE(white[c], 240) << c;
        EXPECT_LE(black[c], 80) << c;
    }
    EXPECT_LT(cyan[0], 100);
    EXPECT_GT(cyan[2], 150);
    EXPECT_LT(magenta[1], 100);
    EXPECT_GT(magenta[0], 150);
    EXPECT_LT(yellow[2], 100);
    EXPECT_GT(yellow[1], 150);
    EXPECT_EQ(page.at(12, 1), (std::array<int, 3>{background, background, background}));
}

TEST_F(ColorImage, ColorKeyedPixelsStayUnpainted) {
    image_testing::space rgb(kq_cspace_new_DeviceRGB(mem()));
    const std::vector<std::uint8_t> data = {10, 20, 30, 200, 0, 0, 12, 22, 29, 0, 0, 255};
    struct key_case {
        std::vector<std::uint32_t> key;
        std::vector<bool> painted;
    };
    const key_case cases[] = {
        {{10, 12, 20, 22, 29, 30}, {false, true, false, true}},   // a range around two pixels
        {{200, 200, 0, 0, 0, 0}, {true, false, true, true}},      // exactly one pixel
        {{0, 255, 0, 255, 0, 255}, {false, false, false, false}}, // everything
        {{240, 255, 0, 255, 0, 255}, {true, true, true, true}},   // nothing
    };
    for (const key_case& c : cases) {
        rgb_page page(mem());
        kq_image4_t im;
        kq_image4_t_init(&im, rgb.pcs);
        im.Width = 4;
        im.Height = 1;
        im.BitsPerComponent = 8;
        im.ImageMatrix = kq_matrix{1, 0, 0, 1, 0, 0};
        im.color_key_is_range = 1;
        for (std::size_t i = 0; i < c.key.size(); ++i) im.color_key[i] = c.key[i];
        const kq_matrix ctm{1, 0, 0, 1, 0, 0};
        kx_image_enum_common_t* info = nullptr;
        ASSERT_EQ(kx_default_begin_typed_image(&page.md, pgs, &ctm, &im, nullptr, nullptr, nullptr,
                                               mem(), &info),
                  0);
        EXPECT_EQ(static_cast<kx_image_enum*>(info)->render, image_render_color_DeviceN);
        const std::uint8_t* planes[1] = {data.data()};
        EXPECT_EQ(kx_image_data(info, planes, 0, 12, 1), 1);
        EXPECT_EQ(kx_image_end(info, 1), 0);
        for (int x = 0; x < 4; ++x) {
            const std::array<int, 3> want =
                c.painted[x] ? std::array<int, 3>{data[3 * x], data[3 * x + 1], data[3 * x + 2]}
                             : std::array<int, 3>{background, background, background};
            EXPECT_EQ(page.at(x, 0), want) << x;
        }
    }
}

TEST_F(ColorImage, SkewedImagesPaintEveryPixel) {
    image_testing::space rgb(kq_cspace_new_DeviceRGB(mem()));
    const int w = 4, h = 3;
    std::vector<std::uint8_t> data(3 * w * h);
    for (int i = 0; i < w * h; ++i) {
        data[3 * i] = static_cast<std::uint8_t>(20 * i);
        data[3 * i + 1] = static_cast<std::uint8_t>(255 - 20 * i);
        data[3 * i + 2] = 100;
    }
    // Turned by 30 degrees, 6 device pixels per image pixel.
    const float c = 6 * std::cos(0.5236f), s = 6 * std::sin(0.5236f);
    const kq_matrix ctm{c, s, -s, c, 15, 2};
    rgb_page page(mem());
    kx_image_render_proc render = nullptr;
    ASSERT_EQ(draw(&page.md, rgb.pcs, w, h, data, ctm, 3, &render), 0) << env.err();
    EXPECT_EQ(render, image_render_color_icc);
    // The device pixel nearest each image pixel's centre has its colour.
    for (int v = 0; v < h; ++v)
        for (int u = 0; u < w; ++u) {
            const double cx = ctm.tx + (u + 0.5) * ctm.xx + (v + 0.5) * ctm.yx;
            const double cy = ctm.ty + (u + 0.5) * ctm.xy + (v + 0.5) * ctm.yy;
            EXPECT_EQ(page.at(static_cast<int>(cx), static_cast<int>(cy)), pixel_of(data, w, u, v))
                << u << "," << v;
        }
}

// A page whose second fill fails.
int g_fills = 0;
dev_proc_fill_rectangle g_real_fill = nullptr;
int failing_fill(kx_device* dev, int x, int y, int w, int h, kx_color_index color) {
    if (++g_fills == 2) return kq_error_ioerror;
    return g_real_fill(dev, x, y, w, h, color);
}

// Run edges round to pixels halves up, out to the ends of the fixed range
// (an edge there came from an image reaching past them).
TEST(ImageRuns, EdgesRoundHalvesUpToTheEndsOfTheFixedRange) {
    const struct {
        fixed v;
        int pixel;
    } cases[] = {{0, 0},   {127, 0},  {128, 1}, {-128, 0}, {-129, -1}, {max_fixed - 127, 8388608},
                 {max_fixed, 8388608}, {min_fixed, -8388608}};
    for (const auto& c : cases) EXPECT_EQ(image_snapr(c.v), c.pixel) << c.v;
}

TEST_F(ColorImage, AFailedRunReportsWhereTheRowResumes) {
    image_testing::space rgb(kq_cspace_new_DeviceRGB(mem()));
    // Runs: pixels 0-1, 2-4, 5.
    const std::vector<std::uint8_t> data = {1, 1, 1, 1, 1, 1, 9, 9, 9, 9, 9, 9, 9, 9, 9, 4, 4, 4};
    rgb_page page(mem());
    g_real_fill = page.md.procs.fill_rectangle;
    page.md.procs.fill_rectangle = failing_fill;
    page.md.procs.copy_color = nullptr;   // runs are filled one by one
    g_fills = 0;
    kx_image_enum* penum = nullptr;
    EXPECT_EQ(draw(&page.md, rgb.pcs, 6, 1, data, kq_matrix{1, 0, 0, 1, 0, 0}, 3, nullptr, &penum),
              kq_error_ioerror);
    ASSERT_NE(penum, nullptr);
    EXPECT_EQ(penum->consumed.x, 2);
    EXPECT_EQ(penum->consumed.y, 0);
    EXPECT_EQ(kx_image_end(penum, 0), 0);
    EXPECT_EQ(page.at(0, 0), (std::array<int, 3>{1, 1, 1}));
    EXPECT_EQ(page.at(3, 0), (std::array<int, 3>{background, background, background}));
}

// A row of plain colours goes to the page as copied device lines, mirrored
// or not, clipped to the page; a failing copy reports that nothing of the
// row was consumed, and the row comes out whole when drawn again.
int g_plain_copies = 0;
dev_proc_copy_color g_real_plain_copy = nullptr;
int failing_plain_copy(kx_device* dev, const std::uint8_t* data, int dx, int raster, kx_bitmap_id id, int x, int y, int w,
                 int h) {
    if (++g_plain_copies == 2) return kq_error_ioerror;
    return g_real_plain_copy(dev, data, dx, raster, id, x, y, w, h);
}

TEST_F(ColorImage, PlainRowsAreCopiedAsDeviceLines) {
    image_testing::space rgb(kq_cspace_new_DeviceRGB(mem()));
    const std::vector<std::uint8_t> data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
    struct copy_case {
        const char* name;
        kq_matrix m;
        int first_x;   // the device column edge where pixel 0 starts
        int step;      // device columns per pixel, signed
    };
    const copy_case cases[] = {
        {"upright, 3 columns a pixel", {3, 0, 0, 2, 4, 5}, 4, 3},
        {"mirrored", {-3, 0, 0, 2, 30, 5}, 30, -3},
        {"off the left edge", {3, 0, 0, 2, -7, 5}, -7, 3},
        {"off the right edge", {3, 0, 0, 2, 25, 5}, 25, 3},
        {"one column a pixel", {1, 0, 0, 2, 4, 5}, 4, 1},
        {"one column a pixel, off the left edge", {1, 0, 0, 2, -3, 5}, -3, 1},
        {"one column a pixel, off the right edge", {1, 0, 0, 2, 37, 5}, 37, 1},
        {"one column a pixel, mirrored", {-1, 0, 0, 2, 30, 5}, 30, -1},
    };
    for (const copy_case& c : cases) {
        SCOPED_TRACE(c.name);
        rgb_page page(mem());
        g_real_plain_copy = page.md.procs.copy_color;
        page.md.procs.copy_color = failing_plain_copy;
        g_plain_copies = 0;
        kx_image_enum* penum = nullptr;
        EXPECT_EQ(draw(&page.md, rgb.pcs, 6, 1, data, c.m, 3, nullptr, &penum), kq_error_ioerror);
        ASSERT_NE(penum, nullptr);
        EXPECT_EQ(penum->consumed.x, 0);
        EXPECT_EQ(kx_image_end(penum, 0), 0);
        g_plain_copies = 10;   // no more failures
        ASSERT_EQ(draw(&page.md, rgb.pcs, 6, 1, data, c.m, 3), 0) << env.err();
        for (int u = 0; u < 6; ++u)
            for (int k = 0; k < std::abs(c.step); ++k) {
                const int x = c.first_x + u * c.step + (c.step > 0 ? k : -1 - k);
                if (x < 0 || x >= page_w) continue;
                for (int y = 5; y < 7; ++y) EXPECT_EQ(page.at(x, y), pixel_of(data, 6, u, 0)) << u << " " << x;
            }
        const int after = c.first_x + 6 * c.step + (c.step > 0 ? 0 : -1);
        if (after < page_w) {
            EXPECT_EQ(page.at(after, 5), (std::array<int, 3>{background, background, background}));
        }
        const int inside = c.step > 0 ? std::max(c.first_x, 0) + 1 : c.first_x - 2;
        EXPECT_EQ(page.at(inside, 7), (std::array<int, 3>{background, background, background}));
        EXPECT_NE(page.at(inside, 6), (std::array<int, 3>{background, background, background}));
    }
    // Two and a half columns a pixel: each pixel's centre column has its colour.
    rgb_page page(mem());
    ASSERT_EQ(draw(&page.md, rgb.pcs, 6, 1, data, kq_matrix{2.5f, 0, 0, 2, 3, 5}, 3), 0) << env.err();
    for (int u = 0; u < 6; ++u) EXPECT_EQ(page.at(static_cast<int>(3 + 2.5 * u + 1.25), 5), pixel_of(data, 6, u, 0)) << u;
    EXPECT_EQ(page.at(2, 5), (std::array<int, 3>{background, background, background}));
    EXPECT_EQ(page.at(18, 5), (std::array<int, 3>{background, background, background}));
}

// Big-endian 16-bit samples.
std::vector<std::uint8_t> be16(const std::vector<int>& v) {
    std::vector<std::uint8_t> out;
    for (int x : v) {
        out.push_back(static_cast<std::uint8_t>(x >> 8));
        out.push_back(static_cast<std::uint8_t>(x));
    }
    return out;
}

TEST_F(ColorImage, SixteenBitRgbThroughTheLinkAndDecoded) {
    image_testing::space rgb(kq_cspace_new_DeviceRGB(mem()));
    // Values b * 257 encode to the byte b.
    const std::vector<int> bytes = {0, 128, 255, 10, 20, 30, 10, 20, 30, 200, 100, 50};
    std::vector<int> samples;
    for (int b : bytes) samples.push_back(b * 257);
    for (const bool inverted : {false, true}) {
        SCOPED_TRACE(inverted ? "inverted" : "straight");
        rgb_page page(mem());
        kx_image_render_proc render = nullptr;
        ASSERT_EQ(draw(&page.md, rgb.pcs, 4, 1, be16(samples), kq_matrix{2, 0, 0, 1, 1, 3}, inverted ? -3 : 3,
                       &render, nullptr, 16),
                  0)
            << env.err();
        EXPECT_EQ(render, image_render_icc16);
        for (int x = 0; x < 4; ++x)
            for (int c = 0; c < 3; ++c) {
                const int want = inverted ? 255 - bytes[3 * x + c] : bytes[3 * x + c];
                EXPECT_EQ(page.at(1 + 2 * x, 3)[c], want) << x << " " << c;
                EXPECT_EQ(page.at(2 + 2 * x, 3)[c], want) << x << " " << c;
            }
        EXPECT_EQ(page.at(0, 3), (std::array<int, 3>{background, background, background}));
        EXPECT_EQ(page.at(9, 3), (std::array<int, 3>{background, background, background}));
    }
}

// Counts the fills reaching a page.
int g_fill_count = 0;
dev_proc_fill_rectangle g_page_fill = nullptr;
int counting_fill(kx_device* dev, int x, int y, int w, int h, kx_color_index color) {
    ++g_fill_count;
    return g_page_fill(dev, x, y, w, h, color);
}

TEST_F(ColorImage, TwelveBitGrayMapsFractionsAndMergesEqualColours) {
    // A device space without a profile: samples go to the device's mapping as fractions.
    kq_color_space* gray = kq_cspace_new_DeviceGray(mem());
    ASSERT_NE(gray, nullptr);
    kqicc_profile* profile = gray->icc_profile;
    gray->icc_profile = nullptr;
    // 0, 4095, then two neighbours that land on one device gray, then 2048 again.
    const std::vector<int> samples = {0, 4095, 2048, 2049, 2048};
    std::vector<std::uint8_t> packed;   // 12-bit, big-endian, packed
    for (std::size_t i = 0; i < samples.size(); i += 2) {
        const int a = samples[i], b = i + 1 < samples.size() ? samples[i + 1] : 0;
        packed.push_back(static_cast<std::uint8_t>(a >> 4));
        packed.push_back(static_cast<std::uint8_t>(((a & 15) << 4) | (b >> 8)));
        packed.push_back(static_cast<std::uint8_t>(b));
    }
    packed.resize((12 * samples.size() + 7) / 8);
    rgb_page page(mem());
    g_page_fill = page.md.procs.fill_rectangle;
    page.md.procs.fill_rectangle = counting_fill;
    g_fill_count = 0;
    kx_image_render_proc render = nullptr;
    ASSERT_EQ(draw(&page.md, gray, 5, 1, packed, kq_matrix{1, 0, 0, 1, 0, 0}, 1, &render, nullptr, 12), 0)
        << env.err();
    EXPECT_EQ(render, image_render_frac);
    EXPECT_EQ(page.at(0, 0), (std::array<int, 3>{0, 0, 0}));
    EXPECT_EQ(page.at(1, 0), (std::array<int, 3>{255, 255, 255}));
    const auto mid = page.at(2, 0);
    EXPECT_NEAR(mid[0], 128, 2);
    EXPECT_EQ(page.at(3, 0), mid);
    EXPECT_EQ(page.at(4, 0), mid);
    EXPECT_EQ(g_fill_count, 3);   // black, white, one run of the three middle pixels
    gray->icc_profile = profile;
    rc_decrement(gray, "test");
}

TEST_F(ColorImage, SixteenBitKeyBoundsAreInFractions) {
    image_testing::space rgb(kq_cspace_new_DeviceRGB(mem()));
    rgb_page page(mem());
    kq_image4_t im;
    kq_image4_t_init(&im, rgb.pcs);
    im.Width = 3;
    im.Height = 1;
    im.BitsPerComponent = 16;
    im.ImageMatrix = kq_matrix{1, 0, 0, 1, 0, 0};
    im.color_key_is_range = 1;
    for (int c = 0; c < 3; ++c) im.color_key[2 * c] = 0, im.color_key[2 * c + 1] = 32767;
    const std::vector<std::uint8_t> data = be16({0, 0, 0, 32767, 32767, 100, 40000, 0, 0});
    const kq_matrix ctm{1, 0, 0, 1, 0, 0};
    kx_image_enum_common_t* info = nullptr;
    ASSERT_EQ(kx_default_begin_typed_image(&page.md, pgs, &ctm, &im, nullptr, nullptr, nullptr, mem(), &info), 0);
    EXPECT_EQ(static_cast<kx_image_enum*>(info)->render, image_render_frac);
    const std::uint8_t* planes[1] = {data.data()};
    EXPECT_EQ(kx_image_data(info, planes, 0, static_cast<std::uint32_t>(data.size()), 1), 1);
    EXPECT_EQ(kx_image_end(info, 1), 0);
    const std::array<int, 3> bg{background, background, background};
    EXPECT_EQ(page.at(0, 0), bg);
    EXPECT_EQ(page.at(1, 0), bg);
    EXPECT_NE(page.at(2, 0), bg);   // red above the key
    EXPECT_GT(page.at(2, 0)[0], 100);
}

// Counts the rows copied to a page.
int g_row_copies = 0;
dev_proc_copy_color g_page_copy = nullptr;
int counting_copy(kx_device* dev, const std::uint8_t* data, int data_x, int raster, kx_bitmap_id id, int x,
                  int y, int w, int h) {
    ++g_row_copies;
    return g_page_copy(dev, data, data_x, raster, id, x, y, w, h);
}

TEST_F(ColorImage, InterpolatedImagesAreResampledRowByRow) {
    image_testing::space rgb(kq_cspace_new_DeviceRGB(mem()));
    // A flat colour stays flat and covers the same pixels as the plain image,
    // upright or upside down.
    const std::vector<std::uint8_t> flat = {30, 140, 220, 30, 140, 220, 30, 140, 220, 30, 140, 220};
    for (const kq_matrix& m : {kq_matrix{3, 0, 0, 3, 5, 4}, kq_matrix{3, 0, 0, -3, 5, 20}}) {
        SCOPED_TRACE(::testing::Message() << "yy " << m.yy);
        rgb_page plain(mem()), smooth(mem());
        ASSERT_EQ(draw(&plain.md, rgb.pcs, 2, 2, flat, m, 3), 0);
        g_page_copy = smooth.md.procs.copy_color;
        smooth.md.procs.copy_color = counting_copy;
        g_row_copies = 0;
        kx_image_render_proc render = nullptr;
        ASSERT_EQ(draw(&smooth.md, rgb.pcs, 2, 2, flat, m, 3, &render, nullptr, 8, true), 0) << env.err();
        EXPECT_EQ(render, image_render_interpolate_icc);
        EXPECT_EQ(g_row_copies, 6);   // one copy_color per delivered row
        for (int y = 0; y < page_h; ++y)
            for (int x = 0; x < page_w; ++x) ASSERT_EQ(smooth.at(x, y), plain.at(x, y)) << x << "," << y;
    }
    // Black to white across two pixels: the row rises smoothly.
    const std::vector<std::uint8_t> ramp = {0, 0, 0, 255, 255, 255};
    rgb_page page(mem());
    ASSERT_EQ(draw(&page.md, rgb.pcs, 2, 1, ramp, kq_matrix{8, 0, 0, 2, 0, 0}, 3, nullptr, nullptr, 8, true), 0);
    int steps = 0;
    for (int x = 1; x < 16; ++x) {
        EXPECT_GE(page.at(x, 0)[0], page.at(x - 1, 0)[0]) << x;
        steps += page.at(x, 0)[0] != page.at(x - 1, 0)[0];
    }
    EXPECT_GT(steps, 4);   // more levels than the two of the source
    EXPECT_EQ(page.at(0, 0)[0], 0);
    EXPECT_EQ(page.at(15, 0)[0], 255);
}

// The resampler makes only the output the page shows: an interpolated image
// reaching past the page's edges paints the page as the same image does on a
// page large enough to hold it (moved by whole pixels), with one device row
// per row the page shows, and an image claiming 100,000 x 100,000 device
// pixels from 2 x 2 samples takes neither the memory nor the time of its
// whole output.
TEST_F(ColorImage, InterpolatedImagesMakeOnlyWhatThePageShows) {
    image_testing::space rgb(kq_cspace_new_DeviceRGB(mem()));
    struct window_case {
        const char* what;
        int w, h;
        kq_matrix m;   // on the page; the large page has it 30, 20 pixels on
        int rows;      // device rows the page shows
    } cases[] = {
        {"enlarged past the top left and bottom right", 5, 4, {9, 0, 0, 9, -7, -5}, 30},
        {"upside down", 5, 4, {9, 0, 0, -9, -7, 33}, 30},
        {"mirrored", 5, 4, {-9, 0, 0, 9, 38, -5}, 30},
        {"reduced, reaching past the right and bottom", 60, 50, {0.8f, 0, 0, 0.8f, 3, 2}, 28},
        {"enlarged, all inside", 5, 4, {5, 0, 0, 5, 4, 3}, 20},
        {"enormous", 2, 2, {50000, 0, 0, 50000, -1000, -1000}, 30},
    };
    for (const window_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::uint8_t> data = random_pixels(c.w * c.h, 3, 11);
        kq_malloc_memory_t* heap = env.heap_record();
        rgb_page page(mem()), large(mem(), page_w + 60, page_h + 40);
        const std::int64_t before = heap->used;
        heap->max_used = before;
        g_page_copy = page.md.procs.copy_color;
        page.md.procs.copy_color = counting_copy;
        g_row_copies = 0;
        kx_image_render_proc render = nullptr;
        ASSERT_EQ(draw(&page.md, rgb.pcs, c.w, c.h, data, c.m, 3, &render, nullptr, 8, true), 0) << env.err();
        EXPECT_EQ(render, image_render_interpolate_icc);
        EXPECT_EQ(g_row_copies, c.rows);
        EXPECT_LT(heap->max_used - before, 256 * 1024);
        if (c.m.xx > 1000) continue;   // the large page would show much of it
        kq_matrix moved = c.m;
        moved.tx += 30;
        moved.ty += 20;
        ASSERT_EQ(draw(&large.md, rgb.pcs, c.w, c.h, data, moved, 3, nullptr, nullptr, 8, true), 0) << env.err();
        int painted = 0;
        for (int y = 0; y < page_h; ++y)
            for (int x = 0; x < page_w; ++x) {
                ASSERT_EQ(page.at(x, y), large.at(x + 30, y + 20)) << x << "," << y;
                painted += page.at(x, y) != std::array<int, 3>{background, background, background};
            }
        EXPECT_GT(painted, 200);
    }
}

TEST_F(ColorImage, InterpolationIsGivenUpWhereItCannotApply) {
    image_testing::space rgb(kq_cspace_new_DeviceRGB(mem()));
    const std::vector<std::uint8_t> data = random_pixels(4, 3, 3);
    // A rotated image: drawn by the colour renderer, pixel for pixel as without Interpolate.
    const kq_matrix turned{0, 3, 3, 0, 4, 4};
    rgb_page a(mem()), b(mem());
    kx_image_render_proc render = nullptr;
    ASSERT_EQ(draw(&a.md, rgb.pcs, 2, 2, data, turned, 3, &render, nullptr, 8, true), 0);
    EXPECT_EQ(render, image_render_color_icc);
    ASSERT_EQ(draw(&b.md, rgb.pcs, 2, 2, data, turned, 3), 0);
    for (int y = 0; y < page_h; ++y)
        for (int x = 0; x < page_w; ++x) ASSERT_EQ(a.at(x, y), b.at(x, y));
}

TEST_F(ColorImage, FewLevelDevicesDownScaleOrGiveUp) {
    image_testing::space gray(kq_cspace_new_DeviceGray(mem()));
    const std::vector<std::uint8_t> data(16 * 16, 40);
    struct scale_case {
        float scale;
        bool interpolated;
    };
    for (const scale_case c : {scale_case{0.5f, true}, scale_case{1.5f, false}}) {
        SCOPED_TRACE(c.scale);
        image_testing::gray_device d(mem(), 1, 40, 40);
        kq_image1_t im;
        kq_image_t_init(&im, gray.pcs);
        im.Width = im.Height = 16;
        im.BitsPerComponent = 8;
        im.Interpolate = true;
        im.ImageMatrix = kq_matrix{1, 0, 0, 1, 0, 0};
        kx_image_enum* penum = nullptr;
        ASSERT_EQ(kx_image_enum_alloc(&im, nullptr, mem(), &penum), 0);
        kx_device_color black;
        set_nonclient_dev_color(&black, 1);
        const kq_matrix m{c.scale, 0, 0, c.scale, 1, 1};
        ASSERT_EQ(kx_image_enum_begin(&d.md, pgs, &m, &im, &black, nullptr, mem(), penum), 0) << env.err();
        EXPECT_EQ(penum->interpolate != 0, c.interpolated);
        if (c.interpolated) {
            EXPECT_EQ(penum->render, image_render_interpolate_icc);
            EXPECT_EQ(static_cast<stream_state*>(penum->scaler)->filter_class, &s_ISpecialDownScale_template);
        }
        const std::uint8_t* planes[1] = {data.data()};
        EXPECT_EQ(kx_image_data(penum, planes, 0, 16, 16), 1);
        EXPECT_EQ(kx_image_end(penum, 1), 0);
        // A dark gray: the patch is mostly black.
        int black_pixels = 0;
        for (int y = 1; y < 9; ++y)
            for (int x = 1; x < 9; ++x) black_pixels += d.get(x, y);
        EXPECT_GT(black_pixels, 32);
        rc_decrement(d.md.icc_profile, "test");
        d.md.icc_profile = nullptr;
    }
}

TEST_F(ColorImage, AnImageWithoutASpaceIsGrayWhateverTheCurrentSpace) {
    rgb_page page(mem());
    kx_device* saved = pgs->device;
    pgs->device = &page.md;
    ASSERT_EQ(kq_initclip(pgs), 0);
    kq_fixed_rect box{{0, 0}, {page_w * 256, page_h * 256}};
    ASSERT_EQ(kx_clip_to_rectangle(pgs, &box), 0);
    ASSERT_EQ(kq_setrgbcolor(pgs, 1.0f, 0.0f, 0.0f), 0);   // the current space is RGB
    // An ImageType 1 image record whose space is left unset.
    image_testing::space gray(kq_cspace_new_DeviceGray(mem()));
    kq_image1_t im;
    kq_image_t_init(&im, gray.pcs);
    im.ColorSpace = nullptr;
    im.Width = 3;
    im.Height = 1;
    im.BitsPerComponent = 8;
    im.ImageMatrix = kq_matrix{1, 0, 0, 1, 0, 0};
    kq_image_enum* ie = kq_image_enum_alloc(mem(), "test image");
    ASSERT_NE(ie, nullptr);
    ASSERT_EQ(kq_image_init(ie, &im, false, pgs), 0) << env.err();
    const std::uint8_t row[3] = {0, 255, 0};
    std::uint32_t used = 0;
    EXPECT_EQ(kq_image_next(ie, row, 3, &used), 1);
    EXPECT_EQ(used, 3u);
    EXPECT_EQ(kq_image_cleanup_and_free_enum(ie, pgs), 0);
    EXPECT_EQ(page.at(0, 0), (std::array<int, 3>{0, 0, 0}));
    EXPECT_EQ(page.at(1, 0), (std::array<int, 3>{255, 255, 255}));
    EXPECT_EQ(page.at(2, 0), (std::array<int, 3>{0, 0, 0}));
    EXPECT_EQ(page.at(3, 0), (std::array<int, 3>{background, background, background}));
    pgs->device = saved;
}

// Images in the CIE-based spaces convert through the space's ICC
// equivalent, built when the image begins: every image pixel gets the device
// colour that a rectangle filled in the same client colour gets.  The ABC
// space's matrix sends A to blue, B to red and C to green, so samples taken
// as device RGB would show at once.  The image route converts whole rows of
// bytes while a fill converts one 16-bit colour, so the two may differ by the
// rounding of one step per channel; samples of a [0 2] range are rescaled to
// bytes before the conversion, which costs them their lowest bit (two steps).
TEST_F(ColorImage, CieImagesMatchRectanglesOfTheirColours) {
    constexpr kq_vector3 d50{0.9642f, 1.0f, 0.8249f};
    const kq_vector3 red{0.4361f, 0.2225f, 0.0139f}, green{0.3851f, 0.7169f, 0.0971f},
        blue{0.1431f, 0.0606f, 0.7141f};
    struct Case {
        const char* name;
        bool one_component;
        int bps;
        float range_max;   // RangeABC or RangeA is [0, range_max]
    };
    const Case cases[] = {
        {"ABC, 8 bits", false, 8, 1.0f},
        {"ABC, 16 bits", false, 16, 1.0f},
        {"ABC ranged [0 2], 8 bits", false, 8, 2.0f},
        {"ABC ranged [0 2], 16 bits", false, 16, 2.0f},
        {"A, 8 bits", true, 8, 1.0f},
    };
    const int w = 4, h = 2, sx = 3, sy = 2, ox = 2, oy = 3;
    const std::vector<std::uint8_t> bytes3 = {255, 0,   0,   0,  255, 0,   0,   0,  255, 200, 150, 30,
                                              10,  240, 120, 90, 90,  90,  255, 255, 255, 0,   0,   0};
    const std::vector<std::uint8_t> bytes1 = {0, 40, 90, 128, 170, 200, 230, 255};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        kq_color_space* pcs = nullptr;
        if (k.one_component) {
            ASSERT_EQ(kq_cspace_build_CIEA(&pcs, nullptr, mem()), 0);
            kq_cie_a* p = pcs->params.cie_a;
            p->common.WhitePoint = d50;
            p->MatrixA = d50;
            p->RangeA = {0.0f, k.range_max};
        } else {
            ASSERT_EQ(kq_cspace_build_CIEABC(&pcs, nullptr, mem()), 0);
            kq_cie_abc* p = pcs->params.cie_abc;
            p->common.WhitePoint = d50;
            p->MatrixABC = {blue, red, green, 0};
            for (kq_range& r : p->RangeABC.ranges) r = {0.0f, k.range_max};
        }
        image_testing::space space(pcs);
        const int spp = k.one_component ? 1 : 3;
        const std::vector<std::uint8_t>& bytes = k.one_component ? bytes1 : bytes3;
        std::vector<std::uint8_t> data = bytes;
        if (k.bps == 16) {
            std::vector<int> wide;
            for (std::uint8_t b : bytes) wide.push_back(b * 257);
            data = be16(wide);
        }
        std::vector<float> decode;
        for (int c = 0; c < spp; ++c) decode.insert(decode.end(), {0.0f, k.range_max});

        // The space is handed to the image as it is, never installed.
        ASSERT_EQ(pcs->icc_equivalent, nullptr);
        rgb_page image_page(mem());
        kx_image_render_proc render = nullptr;
        ASSERT_EQ(draw(&image_page.md, pcs, w, h, data, kq_matrix{sx, 0, 0, sy, ox, oy}, spp, &render, nullptr,
                       k.bps, false, decode),
                  0)
            << env.err();
        EXPECT_NE(pcs->icc_equivalent, nullptr) << "the image begins by building the equivalent";
        // Colour rows go through the equivalent's link in one piece.
        if (!k.one_component) {
            EXPECT_EQ(render, k.bps == 8 ? image_render_color_icc : image_render_icc16);
        }

        rgb_page rect_page(mem());
        for (int v = 0; v < h; ++v)
            for (int u = 0; u < w; ++u) {
                kq_client_color cc{};
                for (int c = 0; c < spp; ++c)
                    cc.paint.values[c] = bytes[static_cast<std::size_t>((v * w + u) * spp + c)] / 255.0f * k.range_max;
                kx_device_color dc{};
                ASSERT_EQ(pcs->type->remap_color(&cc, pcs, &dc, pgs, &rect_page.md, 0), 0) << env.err();
                ASSERT_EQ(dc.type->fill_rectangle(&dc, ox + sx * u, oy + sy * v, sx, sy, &rect_page.md, lop_default,
                                                  nullptr),
                          0);
            }
        for (int y = 0; y < page_h; ++y)
            for (int x = 0; x < page_w; ++x) {
                const auto got = image_page.at(x, y), want = rect_page.at(x, y);
                for (int c = 0; c < 3; ++c)
                    ASSERT_NEAR(got[c], want[c], k.range_max == 1.0f ? 1 : 2) << x << "," << y << " channel " << c;
            }
        // The colours are not the samples read as device RGB: the first
        // pixel (A at its full value) is blue.
        if (!k.one_component && k.range_max == 1.0f) {
            const auto first = rect_page.at(ox, oy);
            EXPECT_GT(first[2], 200);
            EXPECT_LT(first[0], 60);
        }
    }
}

}  // namespace
}  // namespace corvane
