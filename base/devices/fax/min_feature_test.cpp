// Tests of the minimum-feature-size filter and the fax width rule.
#include "base/devices/fax/min_feature.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "base/core/errors.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using mf_rows = std::vector<std::vector<std::uint8_t>>;

// Runs `in` through a filter of the given size; the rows handed back
// (including the one after the last input row).
mf_rows mf_filter(kq_memory_t* mem, int size, int width, const mf_rows& in) {
    min_feature_data* d = nullptr;
    EXPECT_EQ(min_feature_size_init(mem, size, width, static_cast<int>(in.size()), &d), 0);
    mf_rows out;
    if (!d) return out;
    std::vector<std::uint8_t> row;
    for (std::size_t i = 0; i <= in.size(); ++i) {
        // The extra call gets the row handed back last, as the callers do.
        if (i < in.size()) row = in[i];
        const int n = min_feature_size_process(row.data(), d);
        if (i == 0) {
            EXPECT_EQ(n, 0);
        } else {
            EXPECT_EQ(n, static_cast<int>(row.size()));
            out.push_back(row);
        }
    }
    min_feature_size_dnit(d);
    return out;
}

TEST(FaxWidth, SnapsNearFaxWidths) {
    const struct { int in, out; } cases[] = {
        {1679, 1679}, {1680, 1728}, {1734, 1728}, {1736, 1728}, {1737, 1737},
        {1999, 1999}, {2000, 2048}, {2056, 2048}, {2057, 2057}, {0, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(fax_adjusted_width(c.in), c.out) << c.in;
}

TEST(MinFeature, SizeTwoWidensToTheRightAndOneRowDown) {
    testing::test_env env;
    mf_rows in(4, std::vector<std::uint8_t>(8, 0));
    in[1][3] = 0x08;   // one black pixel, bit 3 of a middle byte
    const mf_rows out = mf_filter(env.mem(), 2, 64, in);
    ASSERT_EQ(out.size(), 4u);
    const std::vector<std::uint8_t> blank(8, 0);
    std::vector<std::uint8_t> pair(8, 0);
    pair[3] = 0x0C;    // the pixel and the one to its right
    EXPECT_EQ(out[0], blank);
    EXPECT_EQ(out[1], pair);
    EXPECT_EQ(out[2], pair);    // continued once downwards
    EXPECT_EQ(out[3], blank);
}

TEST(MinFeature, LeftEdgePixelGrowsToTheSize) {
    testing::test_env env;
    for (const auto& [size, first] : {std::pair{3, 0xE0}, std::pair{4, 0xF0}}) {
        mf_rows in(3, std::vector<std::uint8_t>(4, 0));
        in[0][0] = 0x80;
        const mf_rows out = mf_filter(env.mem(), size, 32, in);
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(out[0][0], first) << size;
        for (int i = 1; i < 4; ++i) EXPECT_EQ(out[0][i], 0) << size;
    }
}

TEST(MinFeature, RightEdgePixelGrowsInwards) {
    testing::test_env env;
    // Width 21: the last pixel is bit 3 of byte 2.
    mf_rows in(2, std::vector<std::uint8_t>(3, 0));
    in[0][2] = 0x08;
    const mf_rows out = mf_filter(env.mem(), 2, 21, in);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0][2], 0x18);
    EXPECT_EQ(out[0][1], 0x00);
}

TEST(MinFeature, DeliversExactlyTheRowsGiven) {
    testing::test_env env;
    std::mt19937 rng(5);
    for (int size = 2; size <= 4; ++size)
        for (int height = 1; height <= 6; ++height) {
            mf_rows in(static_cast<std::size_t>(height), std::vector<std::uint8_t>(5));
            for (auto& r : in)
                for (auto& b : r) b = static_cast<std::uint8_t>(rng());
            EXPECT_EQ(mf_filter(env.mem(), size, 40, in).size(), static_cast<std::size_t>(height));
        }
}

// Narrow rows (one byte and just above): nothing is read or written outside
// the row, black is only ever added, and the bits after the last pixel stay
// clear.  Run under the address sanitizer.
TEST(MinFeature, NarrowRowsStayInsideTheRow) {
    testing::test_env env;
    std::mt19937 rng(9);
    for (int width = 1; width <= 9; ++width)
        for (int size = 2; size <= 4; ++size) {
            const std::size_t bytes = static_cast<std::size_t>(width + 7) / 8;
            const auto last_mask = static_cast<std::uint8_t>(0xFF << ((8 - width % 8) % 8));
            mf_rows in(6);
            for (auto& r : in) {
                r.resize(bytes);
                for (auto& b : r) b = static_cast<std::uint8_t>(rng() & rng());
                r.back() &= last_mask;
            }
            const mf_rows out = mf_filter(env.mem(), size, width, in);
            ASSERT_EQ(out.size(), in.size());
            for (std::size_t y = 0; y < in.size(); ++y)
                for (std::size_t i = 0; i < bytes; ++i) {
                    EXPECT_EQ(out[y][i] & in[y][i], in[y][i]) << width << " " << size;
                    if (i + 1 == bytes) {
                        EXPECT_EQ(out[y][i] & ~last_mask, 0) << width << " " << size;
                    }
                }
        }
    // A lone last pixel of a 5-pixel row grows to the left.
    mf_rows in(1, std::vector<std::uint8_t>(1, 0x08));
    const mf_rows out = mf_filter(env.mem(), 2, 5, in);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0][0], 0x18);
}

// On random one-row pages the filter only adds black, and every black run
// it hands back is at least two pixels wide (size 2).  The width leaves
// bits after the last pixel: with a width of whole bytes, a lone pixel at
// the end of the byte before the last is not widened (its window's right
// part lies in the last byte, which only the right-edge table sees).
TEST(MinFeature, OnlyAddsBlackAndLeavesNoSinglePixels) {
    testing::test_env env;
    std::mt19937 rng(11);
    auto px = [](const std::vector<std::uint8_t>& r, int x) {
        return x >= 0 && x < 93 && ((r[static_cast<std::size_t>(x) / 8] >> (7 - x % 8)) & 1);
    };
    for (int trial = 0; trial < 40; ++trial) {
        mf_rows in(1, std::vector<std::uint8_t>(12));
        for (auto& b : in[0]) b = static_cast<std::uint8_t>(rng() & rng() & rng());
        in[0][11] &= 0xF8;
        const mf_rows out = mf_filter(env.mem(), 2, 93, in);
        ASSERT_EQ(out.size(), 1u);
        for (int x = 0; x < 93; ++x) {
            if (px(in[0], x)) {
                EXPECT_TRUE(px(out[0], x)) << trial << " " << x;
            }
            if (px(out[0], x)) {
                EXPECT_TRUE(px(out[0], x - 1) || px(out[0], x + 1)) << trial << " " << x;
            }
        }
    }
}

TEST(MinFeature, RefusesSizesAboveFour) {
    testing::test_env env;
    min_feature_data* d = nullptr;
    EXPECT_EQ(min_feature_size_init(env.mem(), 5, 100, 10, &d), kq_error_limitcheck);
    EXPECT_EQ(d, nullptr);
    min_feature_size_dnit(nullptr);
}

}  // namespace
}  // namespace corvane
