// Bitmap outlines: the traced path's subpaths, corners and extent, and its
// fill equal to the bitmap itself.
#include <gtest/gtest.h>

#include <vector>

#include "base/clip/clip_ops.h"
#include "base/image/image_path.h"
#include "base/image/image_test_support.h"
#include "base/state/paint_ops.h"
#include "base/path/path.h"
#include "base/path/path_construct.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

struct ImagePath : testing::env_fixture {
    kq_state* pgs = nullptr;
    void SetUp() override {
        env_fixture::SetUp();
        pgs = kq_state_alloc(env.mem());
        kq_matrix ident{1, 0, 0, 1, 0, 0};
        ASSERT_EQ(kq_setmatrix(pgs, &ident), 0);
        ASSERT_EQ(kq_newpath(pgs), 0);
    }
    void TearDown() override {
        kq_state_free_chain(pgs);
        env_fixture::TearDown();
    }
    // Every subpath as its list of points (the moveto first).
    std::vector<std::vector<std::pair<double, double>>> subpaths() {
        std::vector<std::vector<std::pair<double, double>>> out;
        kq_path_enum e;
        EXPECT_GE(kq_path_enum_copy_init(&e, pgs, true), 0);
        kq_point pts[3];
        for (int op; (op = kq_path_enum_next(&e, pts)) != 0;) {
            if (op == kx_pe_moveto) out.emplace_back();
            if (op == kx_pe_moveto || op == kx_pe_lineto) out.back().emplace_back(pts[0].x, pts[0].y);
        }
        kq_path_enum_cleanup(&e);
        return out;
    }
    // Shoelace area of a subpath (positive for either orientation).
    static double area(const std::vector<std::pair<double, double>>& p) {
        double a = 0;
        for (std::size_t i = 0; i < p.size(); ++i) {
            const auto& u = p[i];
            const auto& v = p[(i + 1) % p.size()];
            a += u.first * v.second - v.first * u.second;
        }
        return a / 2;
    }
};

TEST_F(ImagePath, OnePixelIsAnOctagonWithQuarterCuts) {
    const std::uint8_t bits[1] = {0x40};   // pixel (1, 0) of a 3x1 bitmap
    ASSERT_EQ(kq_imagepath(pgs, 3, 1, bits), 0);
    const auto sp = subpaths();
    ASSERT_EQ(sp.size(), 1u);
    EXPECT_EQ(sp[0].size(), 8u);
    double x0 = 9, y0 = 9, x1 = -9, y1 = -9;
    for (auto [x, y] : sp[0]) {
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
        // Every point lies on the pixel's border a quarter from a corner.
        const bool on_x = x == 1 || x == 2, on_y = y == 0 || y == 1;
        EXPECT_TRUE(on_x != on_y) << x << "," << y;
    }
    EXPECT_EQ(x0, 1);
    EXPECT_EQ(x1, 2);
    EXPECT_EQ(y0, 0);
    EXPECT_EQ(y1, 1);
    EXPECT_DOUBLE_EQ(std::abs(area(sp[0])), 1 - 4 * (0.25 * 0.25 / 2));
}

TEST_F(ImagePath, OutlinesHolesAndSeparateShapes) {
    struct shape {
        const char* name;
        int w, h;
        std::vector<std::uint8_t> bits;
        std::size_t subpaths;
        std::size_t points;   // all subpaths together
    };
    const shape shapes[] = {
        {"empty", 9, 2, {0, 0, 0, 0}, 0, 0},
        {"row of 10 across a byte", 10, 1, {0xFF, 0xC0}, 1, 8},
        {"two apart", 5, 1, {0x88}, 2, 16},
        {"ring with a hole", 3, 3, {0xE0, 0xA0, 0xE0}, 2, 16},
        {"L shape", 3, 3, {0x80, 0x80, 0xE0}, 1, 12},
        {"diagonal neighbours join", 2, 2, {0x80, 0x40}, 1, 16},
    };
    for (const auto& s : shapes) {
        SCOPED_TRACE(s.name);
        ASSERT_EQ(kq_newpath(pgs), 0);
        ASSERT_EQ(kq_imagepath(pgs, s.w, s.h, s.bits.data()), 0);
        const auto sp = subpaths();
        EXPECT_EQ(sp.size(), s.subpaths);
        std::size_t n = 0;
        for (const auto& p : sp) n += p.size();
        EXPECT_EQ(n, s.points);
    }
}

TEST_F(ImagePath, AreasFollowTheBitmap) {
    // A ring: outer 3x3 minus 4 quarter-corner cuts, and the one-pixel hole
    // traced the other way round (its area has the opposite sign).
    const std::uint8_t ring[3] = {0xE0, 0xA0, 0xE0};
    ASSERT_EQ(kq_imagepath(pgs, 3, 3, ring), 0);
    const auto sp = subpaths();
    ASSERT_EQ(sp.size(), 2u);
    const double a = area(sp[0]), b = area(sp[1]);
    EXPECT_LT(a * b, 0);
    const double cut = 0.25 * 0.25 / 2;
    EXPECT_DOUBLE_EQ(std::abs(a) + std::abs(b), 9 - 4 * cut + 1 - 4 * cut);
}

TEST_F(ImagePath, FilledOutlinesGiveBackTheBitmap) {
    // Random bitmaps: the outlines, filled, cover exactly the set pixels'
    // centres (the cut corners never reach a centre).
    std::uint32_t seed = 12345;
    auto rnd = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
    for (int round = 0; round < 40; ++round) {
        const int w = 1 + rnd() % 19, h = 1 + rnd() % 11, rb = (w + 7) / 8;
        std::vector<std::uint8_t> bits(static_cast<std::size_t>(rb * h));
        for (auto& b : bits) b = static_cast<std::uint8_t>(rnd() & rnd());
        image_testing::gray_device d(env.mem(), 1, w, h);
        kx_device* saved = pgs->device;
        pgs->device = &d.md;
        kq_fixed_rect box{{0, 0}, {w * 256, h * 256}};
        ASSERT_EQ(kx_clip_to_rectangle(pgs, &box), 0);
        kq_setfilladjust(pgs, 0, 0);
        ASSERT_EQ(kq_newpath(pgs), 0);
        ASSERT_EQ(kq_imagepath(pgs, w, h, bits.data()), 0);
        ASSERT_EQ(kq_fill(pgs), 0);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                ASSERT_EQ(d.get(x, y), (bits[y * rb + (x >> 3)] >> (7 - (x & 7))) & 1)
                    << "round " << round << " pixel " << x << "," << y;
        pgs->device = saved;
    }
}

}  // namespace
}  // namespace corvane
