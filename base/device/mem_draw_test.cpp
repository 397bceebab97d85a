// Tests of drawing into memory devices of every depth against a per-pixel
// model of the raster.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

#include "base/device/mem_device.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

constexpr kx_color_index none = kx_no_color_index;
constexpr int depths[] = {1, 2, 4, 8, 16, 24, 32, 40, 48, 56, 64};

kx_color_index depth_mask(int depth) {
    return depth == 64 ? ~kx_color_index{0} : (kx_color_index{1} << depth) - 1;
}

// Pixel x of a row at `depth` bits, most significant first.
kx_color_index get_pixel(const std::uint8_t* row, int x, int depth) {
    kx_color_index v = 0;
    for (int k = 0; k < depth; ++k) {
        const std::size_t b = static_cast<std::size_t>(x) * depth + k;
        v = (v << 1) | ((row[b >> 3] >> (7 - (b & 7))) & 1);
    }
    return v;
}
void put_pixel(std::uint8_t* row, int x, int depth, kx_color_index v) {
    for (int k = depth - 1; k >= 0; --k, v >>= 1) {
        const std::size_t b = static_cast<std::size_t>(x) * depth + k;
        const std::uint8_t m = static_cast<std::uint8_t>(0x80 >> (b & 7));
        row[b >> 3] = static_cast<std::uint8_t>((v & 1) ? row[b >> 3] | m : row[b >> 3] & ~m);
    }
}

// A memory device of the depth with its own bitmap, and the model raster.
struct mem_fixture : corvane::testing::env_fixture {
    kx_device_memory md{};
    int depth = 0, W = 0, H = 0;
    std::vector<kx_color_index> model;
    std::mt19937_64 rng{2024};

    void open(int d, int w, int h) {
        depth = d, W = w, H = h;
        kq_make_mem_device(&md, mem_devices[d], env.mem(), -1, nullptr);
        md.width = w;
        md.height = h;
        md.bitmap_allocator = env.mem();
        ASSERT_EQ(md.procs.open_device(&md), 0);
        // Random initial pixels, mirrored in the model.
        model.assign(static_cast<std::size_t>(w) * h, 0);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const kx_color_index v = rng() & depth_mask(d);
                put_pixel(md.line_ptrs[y], x, d, v);
                model[static_cast<std::size_t>(y) * w + x] = v;
            }
    }
    void TearDown() override {
        if (md.line_ptrs || md.bitmap) md.procs.close_device(&md);
        env_fixture::TearDown();
    }
    kx_color_index& at(int x, int y) { return model[static_cast<std::size_t>(y) * W + x]; }
    kx_color_index random_color() { return rng() & depth_mask(depth); }
    // True when the device matches the model; reports the first difference.
    ::testing::AssertionResult matches() {
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                if (get_pixel(md.line_ptrs[y], x, depth) != at(x, y))
                    return ::testing::AssertionFailure()
                           << "depth " << depth << " pixel " << x << "," << y << " is "
                           << get_pixel(md.line_ptrs[y], x, depth) << ", model " << at(x, y);
        return ::testing::AssertionSuccess();
    }
    // Rectangles that often cross the device's edges, negative corners included.
    void random_rect(int& x, int& y, int& w, int& h) {
        x = static_cast<int>(rng() % (W + 16)) - 8;
        y = static_cast<int>(rng() % (H + 6)) - 3;
        w = static_cast<int>(rng() % (W + 4));
        h = static_cast<int>(rng() % (H + 2));
    }
};

TEST_F(mem_fixture, FillRectangleEveryDepth) {
    for (int d : depths) {
        open(d, 77, 9);
        for (int iter = 0; iter < 200; ++iter) {
            int x, y, w, h;
            random_rect(x, y, w, h);
            // Colours with equal bytes take the byte-fill paths.
            kx_color_index c = iter % 5 == 0 ? depth_mask(d) & 0x8080808080808080ull
                                             : random_color();
            if (iter % 7 == 0) c = 0;
            ASSERT_EQ(md.procs.fill_rectangle(&md, x, y, w, h, c), 0);
            for (int j = std::max(y, 0); j < std::min(y + h, H); ++j)
                for (int i = std::max(x, 0); i < std::min(x + w, W); ++i) at(i, j) = c;
            ASSERT_TRUE(matches()) << "fill " << x << "," << y << " " << w << "x" << h;
        }
        md.procs.close_device(&md);
    }
}

// 1-bit fills on a page whose line table is not in address order: lines 1
// and 5 swapped (so lines 0 and 2 lie two rasters apart with line 1
// elsewhere), then the upper half reversed.  Rectangles of every span shape
// (narrow, within a word, long middles) at every start bit, clipped at all
// four edges; both colours, and copy_mono's fill modes, which end in the
// same fill.
TEST_F(mem_fixture, MonoFillsWithLinesInAnyOrder) {
    open(1, 300, 12);
    std::swap(md.line_ptrs[1], md.line_ptrs[5]);
    std::reverse(md.line_ptrs + 7, md.line_ptrs + H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) at(x, y) = get_pixel(md.line_ptrs[y], x, 1);
    const int widths[] = {1, 3, 7, 8, 9, 31, 33, 40, 63, 64, 65, 97, 130, 161, 200, 299, 300, 320};
    const std::uint8_t src[2] = {0, 0};
    int n = 0;
    for (int w : widths)
        for (int x = -70; x < W; x += 13, ++n) {
            const int y = n % 15 - 2, h = 1 + n % 9;  // some start above, some end below
            const kx_color_index c = n % 2;
            if (n % 3 == 0) {
                // Fill through copy_mono with equal colours: a one-row
                // source, clipped the same way.
                ASSERT_EQ(md.procs.copy_mono(&md, src, 0, 0, 0, x, y, w, h, c, c), 0);
            } else {
                ASSERT_EQ(md.procs.fill_rectangle(&md, x, y, w, h, c), 0);
            }
            for (int j = std::max(y, 0); j < std::min(y + h, H); ++j)
                for (int i = std::max(x, 0); i < std::min(x + w, W); ++i) at(i, j) = c;
            ASSERT_TRUE(matches()) << "fill " << x << "," << y << " " << w << "x" << h << " colour "
                                   << c;
        }
}

TEST_F(mem_fixture, CopyMonoEveryDepthAndColourPair) {
    std::vector<std::uint8_t> src(13 * 12);
    for (int d : depths) {
        open(d, 70, 10);
        for (int iter = 0; iter < 300; ++iter) {
            for (auto& b : src) b = static_cast<std::uint8_t>(rng());
            int x, y, w, h;
            random_rect(x, y, w, h);
            w = std::min(w, 13 * 8 - 7);
            h = std::min(h, 12);
            const int data_x = static_cast<int>(rng() % 7);
            const kx_color_index a = random_color(), b = random_color();
            const kx_color_index choice[3] = {none, a, b};
            const kx_color_index zero = choice[iter % 3], one = choice[(iter / 3) % 3];
            // The source rows that stay after a negative y are the later ones.
            const int code = md.procs.copy_mono(&md, src.data(), data_x, 13, 0, x, y, w, h, zero,
                                                one);
            if (zero == none && one == none && d == 1) {
                ASSERT_EQ(code, -1);
            } else {
                ASSERT_EQ(code, 0);
            }
            for (int j = std::max(y, 0); j < std::min(y + h, H); ++j)
                for (int i = std::max(x, 0); i < std::min(x + w, W); ++i) {
                    const int sbit = data_x + (i - x);
                    const std::uint8_t* row = src.data() + 13 * (j - y);
                    const kx_color_index c = (row[sbit >> 3] >> (7 - (sbit & 7))) & 1 ? one : zero;
                    if (c != none) at(i, j) = c;
                }
            ASSERT_TRUE(matches()) << "copy_mono " << x << "," << y << " " << w << "x" << h
                                   << " data_x " << data_x << " colours " << iter % 3 << ","
                                   << (iter / 3) % 3;
        }
        md.procs.close_device(&md);
    }
}

// Narrow 1-bit copies (a cached character's rows) at every source and
// destination bit offset, in each colour pair, with widths either side of
// the 64-bit word a row may be copied through.  Each source is exactly as
// long as its rows' bytes, so a read past the copied span is caught by
// the address sanitizer.
TEST_F(mem_fixture, NarrowMonoCopiesAtEveryBitOffset) {
    open(1, 96, 3);
    const kx_color_index pairs[6][2] = {{none, 1}, {1, none}, {0, 1}, {1, 0}, {0, none}, {none, 0}};
    for (const int w : {1, 2, 7, 8, 9, 15, 16, 17, 31, 33, 48, 56, 57, 58, 63, 64, 65, 72})
        for (int data_x = 0; data_x < 8; ++data_x)
            for (int x = 0; x < 16; ++x)
                for (const auto& pair : pairs) {
                    const int raster = (data_x + w + 7) / 8, h = 2;
                    std::vector<std::uint8_t> src(static_cast<std::size_t>(raster) * h);
                    for (auto& b : src) b = static_cast<std::uint8_t>(rng());
                    ASSERT_EQ(md.procs.copy_mono(&md, src.data(), data_x, raster, 0, x, 1, w, h, pair[0], pair[1]),
                              0);
                    for (int j = 0; j < h; ++j)
                        for (int i = 0; i < w; ++i) {
                            const int sbit = data_x + i;
                            const bool one = (src[static_cast<std::size_t>(raster) * j + (sbit >> 3)] >> (7 - (sbit & 7))) & 1;
                            const kx_color_index c = one ? pair[1] : pair[0];
                            if (c != none) at(x + i, 1 + j) = c;
                        }
                    ASSERT_TRUE(matches()) << "w " << w << " data_x " << data_x << " x " << x << " colours "
                                           << pair[0] << "," << pair[1];
                }
}

TEST_F(mem_fixture, CopyColorEveryDepth) {
    for (int d : depths) {
        open(d, 50, 8);
        const int src_w = 64, src_raster = (src_w * d + 7) / 8 + 3;
        std::vector<std::uint8_t> src(static_cast<std::size_t>(src_raster) * 10);
        for (int iter = 0; iter < 150; ++iter) {
            for (auto& b : src) b = static_cast<std::uint8_t>(rng());
            int x, y, w, h;
            random_rect(x, y, w, h);
            h = std::min(h, 10);
            const int data_x = static_cast<int>(rng() % 5);
            w = std::min(w, src_w - data_x - 8);
            ASSERT_EQ(md.procs.copy_color(&md, src.data(), data_x, src_raster, 0, x, y, w, h), 0);
            for (int j = std::max(y, 0); j < std::min(y + h, H); ++j)
                for (int i = std::max(x, 0); i < std::min(x + w, W); ++i)
                    at(i, j) = get_pixel(src.data() + static_cast<std::size_t>(src_raster) * (j - y),
                                         data_x + (i - x), d);
            ASSERT_TRUE(matches()) << "copy_color " << x << "," << y << " " << w << "x" << h;
        }
        md.procs.close_device(&md);
    }
}

TEST_F(mem_fixture, GroupFillsUseTheColourCache) {
    // 24 bits: 7 pixels at x = 1 are three single pixels and one group of
    // four, whose words come from the cache.
    open(24, 16, 2);
    ASSERT_EQ(md.procs.fill_rectangle(&md, 1, 0, 7, 1, 0x123456), 0);
    EXPECT_EQ(md.color24.abcd, 0x123456u);
    const std::uint8_t expect[12] = {0x12, 0x34, 0x56, 0x12, 0x34, 0x56,
                                     0x12, 0x34, 0x56, 0x12, 0x34, 0x56};
    EXPECT_EQ(std::memcmp(&md.color24.abcd_words, expect, 12), 0);
    for (int x = 1; x < 8; ++x) EXPECT_EQ(get_pixel(md.line_ptrs[0], x, 24), 0x123456u);
    // Equal bytes: a byte fill that leaves the cache alone.
    ASSERT_EQ(md.procs.fill_rectangle(&md, 0, 1, 9, 1, 0x808080), 0);
    EXPECT_EQ(md.color24.abcd, 0x123456u);
    md.procs.close_device(&md);
    // 48 bits at odd x: one pixel, then pairs, then one trailing pixel.
    open(48, 16, 1);
    ASSERT_EQ(md.procs.fill_rectangle(&md, 3, 0, 8, 1, 0x0102030405a6ull), 0);
    EXPECT_EQ(md.color48.abcdef, 0x0102030405a6ull);
    for (int x = 0; x < 16; ++x)
        if (x >= 3 && x < 11) { EXPECT_EQ(get_pixel(md.line_ptrs[0], x, 48), 0x0102030405a6ull); }
        else EXPECT_EQ(get_pixel(md.line_ptrs[0], x, 48), at(x, 0));
}

TEST_F(mem_fixture, MonoStripTile) {
    open(1, 40, 12);
    // A 5 x 3 tile stored twice as wide (10 bits a row).
    const std::uint8_t tile[3][2] = {{0b10110101, 0b10000000},
                                     {0b01101011, 0b01000000},
                                     {0b11000110, 0b00000000}};
    const kx_strip_bitmap strip{const_cast<std::uint8_t*>(&tile[0][0]), 2, {10, 3}, 0, 5, 3, 0,
                                0};
    for (auto [c0, c1] : {std::pair<kx_color_index, kx_color_index>{0, 1}, {1, 0}, {1, 1}}) {
        ASSERT_EQ(md.procs.strip_tile_rectangle(&md, &strip, -2, 1, 37, 10, c0, c1, 3, 4), 0);
        for (int y = 1; y < 11; ++y)
            for (int x = 0; x < 35; ++x) {
                const int col = (x + 3) % 5, row = (y + 4) % 3;
                const int bit = (tile[row][col >> 3] >> (7 - (col & 7))) & 1;
                at(x, y) = bit ? c1 : c0;
            }
        ASSERT_TRUE(matches()) << c0 << "," << c1;
    }
}

TEST_F(mem_fixture, ColourMapping) {
    open(1, 8, 1);
    const kx_color_value black[3] = {0, 0, 0}, white[3] = {65535, 65535, 65535};
    // Made without a target: 1 means black.
    EXPECT_EQ(md.procs.map_rgb_color(&md, black), 1u);
    EXPECT_EQ(md.procs.map_rgb_color(&md, white), 0u);
    kx_color_value rgb[3];
    ASSERT_EQ(md.procs.map_color_rgb(&md, 1, rgb), 0);
    EXPECT_EQ(rgb[0], 0);
    kdev_mem_mono_set_inverted(&md, false);
    EXPECT_EQ(md.procs.map_rgb_color(&md, black), 0u);
    ASSERT_EQ(md.procs.map_color_rgb(&md, 1, rgb), 0);
    EXPECT_EQ(rgb[2], 65535);
    md.procs.close_device(&md);

    const kx_color_value red[3] = {65535, 0, 0}, mid[3] = {0x8421, 0x4210, 0x0841};
    EXPECT_EQ(mem_true16_map_rgb_color(nullptr, red), 0xf800u);
    ASSERT_EQ(mem_true16_map_color_rgb(nullptr, 0xf800, rgb), 0);
    EXPECT_EQ(rgb[0], 65535);
    EXPECT_EQ(rgb[1], 0);
    const kx_color_index m = mem_true16_map_rgb_color(nullptr, mid);
    EXPECT_EQ(m, (0x10u << 11) | (0x10u << 5) | 0x01u);
    ASSERT_EQ(mem_true16_map_color_rgb(nullptr, m, rgb), 0);
    EXPECT_EQ(rgb[0], 0x8421);  // 5 bits repeated through 16
    EXPECT_EQ(rgb[1], 0x4104);  // 6 bits repeated through 16
}

TEST_F(mem_fixture, True24CopyAlpha) {
    open(24, 8, 2);
    ASSERT_EQ(md.procs.fill_rectangle(&md, 0, 0, 4, 2, 0x000000), 0);
    ASSERT_EQ(md.procs.fill_rectangle(&md, 4, 0, 4, 2, 0xffffff), 0);
    // 2-bit samples 1, 0, 3, 2 toward white over black, toward black over white.
    const std::uint8_t a2[] = {0b01001110};
    ASSERT_EQ(md.procs.copy_alpha(&md, a2, 0, 1, 0, 0, 0, 4, 1, 0xffffff, 2), 0);
    ASSERT_EQ(md.procs.copy_alpha(&md, a2, 0, 1, 0, 4, 0, 4, 1, 0x000000, 2), 0);
    EXPECT_EQ(get_pixel(md.line_ptrs[0], 0, 24), 0x555555u);  // 255 * 5 / 15 = 85
    EXPECT_EQ(get_pixel(md.line_ptrs[0], 1, 24), 0u);
    EXPECT_EQ(get_pixel(md.line_ptrs[0], 2, 24), 0xffffffu);
    EXPECT_EQ(get_pixel(md.line_ptrs[0], 3, 24), 0xaaaaaau);  // 10/15
    EXPECT_EQ(get_pixel(md.line_ptrs[0], 4, 24), 0xaaaaaau);  // 255 - 85
    EXPECT_EQ(get_pixel(md.line_ptrs[0], 6, 24), 0u);
    // 4-bit: 8/15 of the way per byte, truncated; clipped at x = -1.
    const std::uint8_t a4[] = {0x08, 0x8f};
    ASSERT_EQ(md.procs.copy_alpha(&md, a4, 0, 2, 0, -1, 1, 4, 1, 0x30f000, 4), 0);
    EXPECT_EQ(get_pixel(md.line_ptrs[1], 0, 24), 0x198000u);  // 0x30*8/15, 0xf0*8/15
    EXPECT_EQ(get_pixel(md.line_ptrs[1], 1, 24), 0x198000u);
    EXPECT_EQ(get_pixel(md.line_ptrs[1], 2, 24), 0x30f000u);
    EXPECT_EQ(get_pixel(md.line_ptrs[1], 3, 24), 0u);
}

}  // namespace
}  // namespace corvane
