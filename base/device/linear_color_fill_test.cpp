// Tests of the linear-colour fills: per-pixel colour models for the scan
// line, the ordinary trapezoid and triangle fills as coverage oracles, and
// a recording scan-line procedure to see what the edges hand over.
#include "base/device/linear_color_fill.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/device/default_bitmap_test_device.h"
#include "base/device/device_color_defaults.h"

namespace corvane {
namespace {

using testing::make_rec_device;
using testing::pure_color;
using testing::rec_device;
using testing::rect_call;
using testing::rect_recorder;

constexpr frac31 one = 0x7fffffff;

// What the trapezoid fills hand to the scan-line procedure.
struct line_call {
    int i, j, w;
    std::vector<frac31> c;
    std::vector<std::int32_t> num;
    std::int32_t den;
};
std::vector<line_call>* g_lines = nullptr;

int recording_scanline(kx_device* dev, const kx_linear_fill_attrs* fa, int i, int j, int w,
                       const frac31* c, const std::int32_t* f, const std::int32_t* num,
                       std::int32_t den) {
    const int n = dev->color_info.num_components;
    if (g_lines)
        g_lines->push_back({i, j, w, std::vector<frac31>(c, c + n),
                            std::vector<std::int32_t>(num, num + n), den});
    return kx_default_fill_linear_color_scanline(dev, fa, i, j, w, c, f, num, den);
}

struct lc_fixture : ::testing::Test {
    rect_recorder rec;
    rec_device dev;
    kq_fixed_rect clip{{-(1 << 30), -(1 << 30)}, {1 << 30, 1 << 30}};
    kx_linear_fill_attrs fa{&clip, 0, 0, 0, nullptr, 0};
    std::vector<line_call> lines;

    void SetUp() override { use_device(8, 1); }
    void TearDown() override { g_lines = nullptr; }
    void use_device(int depth, int ncomp) {
        rec.reset(64, 64);
        dev = make_rec_device(&rec, 64, 64, depth, ncomp);
        dev.procs.fill_linear_color_scanline = recording_scanline;
        g_lines = &lines;
    }
    // Every pixel painted at most once.
    void expect_no_overlap() const {
        for (int y = 0; y < rec.h; ++y)
            for (int x = 0; x < rec.w; ++x) EXPECT_LE(rec.painted(x, y), 1) << x << "," << y;
    }
};

TEST_F(lc_fixture, ComponentIndexTakesTheTopBitsOfEachFraction) {
    EXPECT_EQ(dev.color_info.comp_bits[0], 8);
    frac31 c[1] = {one};
    EXPECT_EQ(kx_linear_color_index(&dev, c), 255u);
    c[0] = 0x40000000;   // one half
    EXPECT_EQ(kx_linear_color_index(&dev, c), 128u);
    use_device(24, 3);
    set_linear_color_bits_mask_shift(&dev);
    const frac31 rgb[3] = {one, 0, 0x00800000};
    EXPECT_EQ(kx_linear_color_index(&dev, rgb), 0xff0001u);
}

// The scan line against a per-pixel model: pixel i + k has colour
// c + floor((f + num * k) / den); runs of one index are single calls.
TEST_F(lc_fixture, ScanLineRunsFollowTheColourModel) {
    struct ramp {
        frac31 c;
        std::int32_t f, num, den;
        int w;
    };
    const ramp cases[] = {
        {0, 0, one / 40, 1, 40},                // steep: a new index almost every pixel
        {one, 0, -(one / 40), 1, 40},           // falling
        {0x10000000, 3, 0x00123457, 7, 60},     // remainders
        {0x20000000, 0, 0x01000000, 37, 64},    // shallow: long runs
        {0x30000000, 0, 0, 1, 50},              // constant
    };
    for (const ramp& r : cases) {
        rec.reset(64, 64);
        const frac31 c[1] = {r.c};
        const std::int32_t f[1] = {r.f}, num[1] = {r.num};
        ASSERT_GE(kx_default_fill_linear_color_scanline(&dev, &fa, 0, 5, r.w, c, f, num, r.den),
                  0);
        for (int k = 0; k < r.w; ++k) {
            const std::int64_t m = std::int64_t{r.f} + std::int64_t{r.num} * k;
            std::int64_t q = m / r.den;
            if (m % r.den < 0) q -= 1;
            const std::int64_t v = std::int64_t{r.c} + q;
            EXPECT_EQ(rec.at(k, 5), static_cast<kx_color_index>(v >> 23)) << "pixel " << k;
            EXPECT_EQ(rec.painted(k, 5), 1);
        }
        for (std::size_t k = 1; k < rec.calls.size(); ++k)
            EXPECT_NE(rec.calls[k].color, rec.calls[k - 1].color) << "runs are maximal";
        if (r.num == 0) {
            EXPECT_EQ(rec.calls.size(), 1u);
        }
    }
}

TEST_F(lc_fixture, ScanLineClipsAndSwaps) {
    const frac31 c[1] = {0};
    const std::int32_t f[1] = {0}, num[1] = {one / 20};
    // Outside the clip's rows: nothing, result 0.
    kq_fixed_rect small{{4 * 256, 10 * 256}, {12 * 256, 20 * 256}};
    fa.clip = &small;
    EXPECT_EQ(kx_default_fill_linear_color_scanline(&dev, &fa, 0, 9, 20, c, f, num, 1), 0);
    EXPECT_EQ(kx_default_fill_linear_color_scanline(&dev, &fa, 0, 21, 20, c, f, num, 1), 0);
    EXPECT_TRUE(rec.calls.empty());
    // Inside: only columns 4 .. 11, colours as unclipped.
    EXPECT_GE(kx_default_fill_linear_color_scanline(&dev, &fa, 0, 12, 20, c, f, num, 1), 0);
    for (const rect_call& k : rec.calls) {
        EXPECT_GE(k.x, 4);
        EXPECT_LE(k.x + k.w, 12);
    }
    EXPECT_EQ(rec.at(4, 12), static_cast<kx_color_index>(std::int64_t{one / 20} * 4 >> 23));
    EXPECT_EQ(rec.at(3, 12), rect_recorder::unpainted);
    // Swapped: the line is a column.
    rec.reset(64, 64);
    fa.clip = nullptr;
    fa.swap_axes = 1;
    EXPECT_GE(kx_default_fill_linear_color_scanline(&dev, &fa, 2, 7, 10, c, f, num, 1), 0);
    for (const rect_call& k : rec.calls) {
        EXPECT_EQ(k.x, 7);
        EXPECT_EQ(k.w, 1);
    }
    EXPECT_NE(rec.at(7, 11), rect_recorder::unpainted);
    EXPECT_EQ(rec.at(11, 7), rect_recorder::unpainted);
}

TEST_F(lc_fixture, ScanLineErrorsStopThePainting) {
    const frac31 c[1] = {0};
    const std::int32_t f[1] = {0}, num[1] = {one / 20};
    rec.fail_at = 1;
    EXPECT_EQ(kx_default_fill_linear_color_scanline(&dev, &fa, 0, 0, 20, c, f, num, 1), -7);
    EXPECT_EQ(rec.calls.size(), 2u);
    rec.reset(64, 64);
    EXPECT_EQ(kx_default_fill_linear_color_scanline(&dev, &fa, 0, 0, 20, c, f, num, 0), -15);
}

// A trapezoid of one colour paints each scan line with one rectangle, on
// exactly the pixels of the flat fill.
TEST_F(lc_fixture, ConstantColourTrapezoidIsOneRectanglePerLine) {
    const kq_fixed_point p0{300, 200}, p1{900, 40 * 256}, p2{30 * 256, 100}, p3{20 * 256, 41 * 256};
    const frac31 c[1] = {0x55555555};
    EXPECT_EQ(kx_default_fill_linear_color_trapezoid(&dev, &fa, &p0, &p1, &p2, &p3, c, c, c, c),
              1);
    std::vector<rect_call> shaded = rec.calls;
    for (const rect_call& k : shaded) {
        EXPECT_EQ(k.h, 1);
        EXPECT_EQ(k.color, 0xaau);
    }
    for (std::size_t k = 1; k < shaded.size(); ++k) EXPECT_NE(shaded[k].y, shaded[k - 1].y);

    rect_recorder flat;
    flat.reset(64, 64);
    rec_device fdev = make_rec_device(&flat, 64, 64);
    const kq_fixed_edge l{p0, p1}, r{p2, p3};
    const kx_device_color dc = pure_color(0xaa);
    ASSERT_GE(kx_default_fill_trapezoid(&fdev, &l, &r, 200, 40 * 256, 0, &dc, lop_default), 0);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            EXPECT_EQ(rec.at(x, y), flat.at(x, y)) << x << "," << y;
}

// Colour running from 0 on the left edge to 1 on the right: every pixel is
// within one index of the exact value at its centre.
TEST_F(lc_fixture, HorizontalGradientFollowsTheEdges) {
    const kq_fixed_point p0{2 * 256, 0}, p1{10 * 256, 32 * 256}, p2{50 * 256, 0},
        p3{60 * 256, 32 * 256};
    const frac31 zero[1] = {0}, full[1] = {one};
    EXPECT_EQ(kx_default_fill_linear_color_trapezoid(&dev, &fa, &p0, &p1, &p2, &p3, zero, zero,
                                                     full, full),
              1);
    expect_no_overlap();
    int checked = 0;
    for (int y = 0; y < 32; ++y) {
        const double cy = y * 256 + 128;
        const double xl = 512 + (10 * 256 - 512) * cy / (32 * 256);
        const double xr = 50 * 256 + (10 * 256) * cy / (32 * 256);
        for (int x = 0; x < 64; ++x) {
            const kx_color_index v = rec.at(x, y);
            if (v == rect_recorder::unpainted) continue;
            const double t = (x * 256 + 128 - xl) / (xr - xl);
            EXPECT_NEAR(static_cast<double>(v), t * 255.0, 1.5) << x << "," << y;
            ++checked;
        }
    }
    EXPECT_GT(checked, 1000);
}

// An edge that slants by less than a pixel keeps one first pixel centre
// all the way down, but its colour still sits where the edge really is on
// each line: the colours at the pixel centres follow the exact edges.
TEST_F(lc_fixture, EdgeSlantingWithinAPixelPlacesItsColourOnEachLine) {
    struct slant_case {
        const char* name;
        kq_fixed_point p0, p1, p2, p3;
    };
    const slant_case cases[] = {
        {"left edge leaning right", {10 * 256 + 20, 0}, {10 * 256 + 230, 32 * 256}, {22 * 256, 0}, {22 * 256, 32 * 256}},
        {"left edge leaning left", {10 * 256 + 230, 0}, {10 * 256 + 20, 32 * 256}, {22 * 256, 0}, {22 * 256, 32 * 256}},
        {"right edge leaning", {4 * 256, 0}, {4 * 256, 32 * 256}, {16 * 256 + 200, 0}, {16 * 256 + 10, 32 * 256}},
        {"both, a narrow span", {10 * 256 + 140, 0}, {10 * 256 + 250, 32 * 256}, {14 * 256 + 250, 0},
         {14 * 256 + 140, 32 * 256}},
    };
    for (const slant_case& c : cases) {
        SCOPED_TRACE(c.name);
        rec.reset(64, 64);
        const frac31 zero[1] = {0}, full[1] = {one};
        ASSERT_EQ(kx_default_fill_linear_color_trapezoid(&dev, &fa, &c.p0, &c.p1, &c.p2, &c.p3, zero, zero,
                                                         full, full),
                  1);
        int checked = 0;
        for (int y = 0; y < 32; ++y) {
            const double cy = y * 256 + 128, f = cy / (32 * 256);
            const double xl = c.p0.x + (c.p1.x - c.p0.x) * f, xr = c.p2.x + (c.p3.x - c.p2.x) * f;
            for (int x = 0; x < 64; ++x) {
                const kx_color_index v = rec.at(x, y);
                if (v == rect_recorder::unpainted) continue;
                const double t = (x * 256 + 128 - xl) / (xr - xl);
                EXPECT_NEAR(static_cast<double>(v), t * 255.0, 1.5) << x << "," << y;
                ++checked;
            }
        }
        EXPECT_GT(checked, 32 * 3);
    }
}

// Colours taken from the whole fill: an edge with its colours and one
// without; the colour varies over [ystart, yend] and is constant per line.
TEST_F(lc_fixture, OneColouredEdgeUsesTheFillRange) {
    fa.ystart = 0;
    fa.yend = 64 * 256;
    const kq_fixed_point p0{0, 0}, p1{0, 64 * 256}, p2{40 * 256, 0}, p3{40 * 256, 64 * 256};
    const frac31 lo[1] = {0}, hi[1] = {one};
    EXPECT_EQ(kx_default_fill_linear_color_trapezoid(&dev, &fa, &p0, &p1, &p2, &p3, lo, hi,
                                                     nullptr, nullptr),
              1);
    ASSERT_EQ(lines.size(), 64u);
    for (const line_call& l : lines) {
        EXPECT_EQ(l.num[0], 0);
        EXPECT_EQ(l.den, 1);
        EXPECT_NEAR(static_cast<double>(l.c[0]), (l.j * 256 + 128) / (64.0 * 256) * one, 2.0);
    }
}

TEST_F(lc_fixture, TooWideIsDeclinedUnpainted) {
    const kq_fixed_point p0{-0x40000000, 0}, p1{-0x40000000, 256 * 4}, p2{0x40000000, 0},
        p3{0x40000000, 256 * 4};
    const frac31 c[1] = {0};
    EXPECT_EQ(kx_default_fill_linear_color_trapezoid(&dev, &fa, &p0, &p1, &p2, &p3, c, c, c, c),
              0);
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(rec.calls.empty());
}

TEST_F(lc_fixture, OnePixelSpanTakesTheColourAtItsCentre) {
    const kq_fixed_point p0{10 * 256 + 50, 0}, p1{10 * 256 + 50, 256},
        p2{11 * 256 + 50, 0}, p3{11 * 256 + 50, 256};
    const frac31 lo[1] = {0}, hi[1] = {one};
    EXPECT_EQ(kx_default_fill_linear_color_trapezoid(&dev, &fa, &p0, &p1, &p2, &p3, lo, lo, hi,
                                                     hi),
              1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].i, 10);
    EXPECT_EQ(lines[0].w, 1);
    EXPECT_EQ(lines[0].den, 1);
    EXPECT_EQ(lines[0].num[0], 0);
    // The centre lies 78 / 256 of the way across.
    EXPECT_NEAR(static_cast<double>(rec.at(10, 0)), 78.0, 1.0);
}

// Triangles cover exactly the pixels of the flat triangle fill, once each,
// whether they take one trapezoid (a flat side) or two.
TEST_F(lc_fixture, TrianglesCoverTheFlatTriangle) {
    struct tri {
        kq_fixed_point a, b, c;
    };
    const tri cases[] = {
        {{256, 256}, {50 * 256, 256}, {20 * 256, 50 * 256}},          // flat bottom
        {{20 * 256, 300}, {2 * 256, 40 * 256}, {55 * 256, 40 * 256}},  // flat top
        {{5 * 256, 700}, {60 * 256, 20 * 256}, {30 * 256, 60 * 256}},  // B below C
        {{5 * 256, 700}, {60 * 256, 50 * 256}, {30 * 256, 20 * 256}},  // C below B
        {{30 * 256, 60 * 256}, {60 * 256, 20 * 256}, {5 * 256, 700}},  // clockwise order
    };
    const frac31 c0[1] = {0}, c1[1] = {one / 2}, c2[1] = {one};
    for (const tri& t : cases) {
        rec.reset(64, 64);
        lines.clear();
        ASSERT_EQ(kx_default_fill_linear_color_triangle(&dev, &fa, &t.a, &t.b, &t.c, c0, c1, c2),
                  1);
        rect_recorder flat;
        flat.reset(64, 64);
        rec_device fdev = make_rec_device(&flat, 64, 64);
        const kx_device_color dc = pure_color(1);
        ASSERT_GE(kx_default_fill_triangle(&fdev, t.a.x, t.a.y, t.b.x - t.a.x, t.b.y - t.a.y,
                                           t.c.x - t.a.x, t.c.y - t.a.y, &dc, lop_default),
                  0);
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x) {
                EXPECT_EQ(rec.painted(x, y), flat.painted(x, y)) << x << "," << y;
            }
        // Every pixel has the colour interpolated linearly from the vertices
        // at its centre (colours 0, 1/2 and 1 at a, b and c).
        const double ax = t.a.x, ay = t.a.y, bx = t.b.x, by = t.b.y, cx = t.c.x, cy = t.c.y;
        const double det = (bx - ax) * (cy - ay) - (cx - ax) * (by - ay);
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x) {
                if (!rec.painted(x, y)) continue;
                const double px = x * 256 + 128, py = y * 256 + 128;
                const double wb = ((px - ax) * (cy - ay) - (cx - ax) * (py - ay)) / det;
                const double wc = ((bx - ax) * (py - ay) - (px - ax) * (by - ay)) / det;
                EXPECT_NEAR(static_cast<double>(rec.at(x, y)), (wb * 0.5 + wc) * 255.0, 1.5)
                    << x << "," << y;
            }
    }
}

TEST_F(lc_fixture, TriangleStopsAfterAFailingFirstTrapezoid) {
    const kq_fixed_point a{5 * 256, 700}, b{60 * 256, 20 * 256}, c{30 * 256, 60 * 256};
    const frac31 c0[1] = {0}, c1[1] = {one / 2}, c2[1] = {one};
    rec.fail_at = 0;
    EXPECT_EQ(kx_default_fill_linear_color_triangle(&dev, &fa, &a, &b, &c, c0, c1, c2), -7);
    EXPECT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(lines.size(), 1u);
}

}  // namespace
}  // namespace corvane
