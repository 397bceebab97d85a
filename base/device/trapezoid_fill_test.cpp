// Tests of the trapezoid, parallelogram and triangle fills and thin lines
// against exact models of the pixel-centre rule.
#include "base/device/trapezoid_fill.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <utility>

#include "base/core/imath.h"
#include "base/device/default_bitmap_test_device.h"
#include "base/fill/fill_test_support.h"

namespace corvane {
namespace {

using testing::make_rec_device;
using testing::pure_color;
using testing::rec_device;
using testing::rect_call;
using testing::rect_recorder;

using i128 = __int128;

i128 floor_div(i128 a, i128 b) {
    i128 q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}
i128 ceil_div(i128 a, i128 b) { return -floor_div(-a, b); }

// The first pixel whose centre lies at or right of the edge line at height
// cy, computed exactly with rationals.
int ref_first_pixel(const kq_fixed_edge& e, std::int64_t cy) {
    const i128 h = std::int64_t{e.end.y} - e.start.y;
    if (h == 0) return static_cast<int>(floor_div(i128{e.start.x} + 127, 256));
    const i128 dx = std::int64_t{e.end.x} - e.start.x;
    const i128 n = i128{e.start.x} * h + dx * (cy - e.start.y);  // X * h
    const i128 p = ceil_div(n - 128 * h, 256 * h);
    return p < -(i128{1} << 29) ? -(1 << 29) : p > (i128{1} << 29) ? (1 << 29) : static_cast<int>(p);
}

struct ref_span {
    int l, r;
};
// The scan lines of the trapezoid and their exact spans.
std::vector<std::pair<int, ref_span>> ref_spans(const kq_fixed_edge& l, const kq_fixed_edge& r,
                                                fixed ybot, fixed ytop) {
    std::vector<std::pair<int, ref_span>> out;
    for (std::int64_t iy = floor_div(i128{ybot} - 128 + 255, 256);; ++iy) {
        const std::int64_t cy = iy * 256 + 128;
        if (cy >= ytop) break;
        out.push_back({static_cast<int>(iy), {ref_first_pixel(l, cy), ref_first_pixel(r, cy)}});
    }
    return out;
}

// Every scan line is covered by exactly one recorded call whose span is the
// exact one; no call covers another line.  (Swapped: calls are transposed.)
void expect_exact_spans(const std::vector<rect_call>& calls, const kq_fixed_edge& l,
                        const kq_fixed_edge& r, fixed ybot, fixed ytop, bool swapped = false) {
    const auto spans = ref_spans(l, r, ybot, ytop);
    std::size_t covered_rows = 0;
    for (const rect_call& c0 : calls) {
        rect_call c = c0;
        if (swapped) std::swap(c.x, c.y), std::swap(c.w, c.h);
        covered_rows += c.h;
    }
    EXPECT_EQ(covered_rows, spans.size());
    for (const auto& [iy, s] : spans) {
        int found = 0;
        for (const rect_call& c0 : calls) {
            rect_call c = c0;
            if (swapped) std::swap(c.x, c.y), std::swap(c.w, c.h);
            if (iy < c.y || iy >= c.y + c.h) continue;
            ++found;
            EXPECT_EQ(c.x, s.l) << "line " << iy;
            EXPECT_EQ(c.x + c.w, s.r) << "line " << iy;
        }
        EXPECT_EQ(found, 1) << "line " << iy;
    }
}

struct trap_fixture : ::testing::Test {
    rect_recorder rec;
    rec_device dev;
    kx_device_color black = pure_color(1);
    void SetUp() override {
        rec.reset(64, 64);
        dev = make_rec_device(&rec, 64, 64);
        // The recorder logs calls anywhere, also off its page: every line
        // the fill walks is seen.
        dev.procs.get_clipping_box = kx_get_largest_clipping_box;
    }
    std::set<int> rows() const {
        std::set<int> s;
        for (const rect_call& c : rec.calls)
            for (int y = c.y; y < c.y + c.h; ++y)
                if (c.w > 0) s.insert(y);
        return s;
    }
};

kq_fixed_edge edge(fixed x0, fixed y0, fixed x1, fixed y1) { return {{x0, y0}, {x1, y1}}; }

TEST_F(trap_fixture, ScanLinesFollowPixelCentres) {
    // Vertical sides at 0 and 512: two pixels wide.
    const kq_fixed_edge l = edge(0, -1000, 0, 5000), r = edge(512, -1000, 512, 5000);
    struct {
        fixed ybot, ytop;
        std::set<int> rows;
    } cases[] = {
        {128, 384, {0}},      // ybot on a centre includes it; ytop on a centre excludes it
        {128, 385, {0, 1}},
        {129, 384, {}},       // first centre at or above ybot is not below ytop
        {0, 128, {}},
        {-200, 129, {-1, 0}},
        {300, 300, {}},
    };
    for (const auto& c : cases) {
        rec.calls.clear();
        EXPECT_EQ(kx_default_fill_trapezoid(&dev, &l, &r, c.ybot, c.ytop, 0, &black, lop_default), 0);
        EXPECT_EQ(rows(), c.rows) << c.ybot << ".." << c.ytop;
        if (c.rows.empty()) {
            EXPECT_TRUE(rec.calls.empty());
        } else {
            // Both sides vertical: one call for the whole rectangle.
            ASSERT_EQ(rec.calls.size(), 1u);
            EXPECT_EQ(rec.calls[0].x, 0);
            EXPECT_EQ(rec.calls[0].w, 2);
        }
    }
}

TEST_F(trap_fixture, CentreOnLeftEdgePaintedOnRightEdgeNot) {
    // Sides through the centres of pixels 0 and 2.
    kq_fixed_edge l = edge(128, 0, 128, 2560), r = edge(640, 0, 640, 2560);
    ASSERT_EQ(kx_default_fill_trapezoid(&dev, &l, &r, 0, 256, 0, &black, lop_default), 0);
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0], (rect_call{0, 0, 2, 1, 1}));
    // The same with slanted sides that pass exactly through centres on line 1:
    // left through (128, 384) and right through (640, 384).
    rec.calls.clear();
    l = edge(0, 0, 256, 768);   // x = y / 3: at y = 384, x = 128
    r = edge(512, 0, 768, 768); // at y = 384, x = 640
    ASSERT_EQ(kx_default_fill_trapezoid(&dev, &l, &r, 300, 500, 0, &black, lop_default), 0);
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0], (rect_call{0, 1, 2, 1, 1}));
}

// Edges followed far beyond their own ends (nearly flat edges running 2^32
// units in one) leave the 32-bit pixel range: the spans stay exact on the
// device and no arithmetic wraps (UBSan watches the differences).
TEST(TrapezoidFillEdges, EdgesExtendedFarBeyondTheirEndsKeepExactSpans) {
    struct trap_case {
        kq_fixed_edge l, r;
        fixed ybot, ytop;
    } cases[] = {
        {edge(-max_fixed, 0, max_fixed, 1), edge(max_fixed, 0, max_fixed, 256), 0, 40 * 256},
        {edge(min_fixed, 0, min_fixed, 256), edge(max_fixed, 0, -max_fixed, 1), 0, 40 * 256},
        {edge(0, 0, 10 * 256, 256 * 20), edge(max_fixed, 100, -max_fixed, 101), 0, 30 * 256},
        {edge(-max_fixed, 3000, max_fixed, 3001), edge(max_fixed, 3000, -max_fixed, 3001), 0, 30 * 256},
        {edge(-max_fixed, 5000, max_fixed, 5001), edge(max_fixed, 0, max_fixed, 9), 0, 30 * 256},
    };
    const kx_device_color black = pure_color(1);
    for (const trap_case& c : cases) {
        fill_testing::test_target t(64, 64);
        ASSERT_EQ(kx_default_fill_trapezoid(&t.dev, &c.l, &c.r, c.ybot, c.ytop, 0, &black, lop_default), 0);
        for (const auto& [iy, sp] : ref_spans(c.l, c.r, c.ybot, c.ytop)) {
            if (iy < 0 || iy >= 64) continue;
            for (int x = 0; x < 64; ++x)
                EXPECT_EQ(t.at(x, iy), x >= sp.l && x < sp.r ? 1 : 0) << "row " << iy << " column " << x;
        }
    }
}

TEST_F(trap_fixture, SwappedVariantExchangesAxes) {
    const kq_fixed_edge l = edge(0, 0, 0, 2560), r = edge(768, 0, 768, 2560);
    ASSERT_EQ(kx_default_fill_trapezoid(&dev, &l, &r, 128, 1000, 1, &black, lop_default), 0);
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0], (rect_call{0, 0, 4, 3, 1}));  // columns 0..3, rows 0..2
    rec.calls.clear();
    const kq_fixed_edge sl = edge(0, 0, 1000, 3000), sr = edge(900, 0, 2500, 3000);
    ASSERT_EQ(kx_fill_trapezoid_as_fd(&dev, &sl, &sr, 100, 2900, 0, &black, lop_default), 0);
    expect_exact_spans(rec.calls, sl, sr, 100, 2900, true);
}

// Random trapezoids that share edges, side by side and stacked: each one
// has exactly the spans of the model, and together they cover every pixel
// of the whole once.
TEST_F(trap_fixture, SharedEdgesNeverOverlapNorGap) {
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> xs(-2000, 14000), ys(-1500, 15000), frac(0, 255);
    const int ox = -16, oy = -16;
    rec.reset(96, 96, ox, oy);
    for (int iter = 0; iter < 400; ++iter) {
        rec.reset(96, 96, ox, oy);
        fixed y0 = ys(rng), y1 = ys(rng);
        if (y0 > y1) std::swap(y0, y1);
        if (y1 - y0 < 2) y1 = y0 + 2;
        int bot[3] = {xs(rng), xs(rng), xs(rng)}, top[3] = {xs(rng), xs(rng), xs(rng)};
        std::sort(bot, bot + 3);
        std::sort(top, top + 3);
        const kq_fixed_edge e0 = edge(bot[0], y0, top[0], y1), e1 = edge(bot[1], y0, top[1], y1),
                            e2 = edge(bot[2], y0, top[2], y1);
        // A split height inside the edges' range.
        fixed ya = y0 + static_cast<fixed>((std::int64_t{y1 - y0} * frac(rng)) / 256);
        fixed yb = y0 + static_cast<fixed>((std::int64_t{y1 - y0} * frac(rng)) / 256);
        if (ya > yb) std::swap(ya, yb);
        const fixed ym = ya + (yb - ya) / 2;
        for (auto [l, r] : {std::pair{e0, e1}, std::pair{e1, e2}}) {
            for (auto [lo, hi] : {std::pair{ya, ym}, std::pair{ym, yb}}) {
                const std::size_t first = rec.calls.size();
                ASSERT_EQ(kx_default_fill_trapezoid(&dev, &l, &r, lo, hi, 0, &black, lop_default),
                          0);
                std::vector<rect_call> mine(rec.calls.begin() + first, rec.calls.end());
                expect_exact_spans(mine, l, r, lo, hi);
            }
        }
        for (const auto& [iy, s] : ref_spans(e0, e2, ya, yb)) {
            if (iy < oy || iy >= oy + 96) continue;
            for (int ix = ox; ix < ox + 96; ++ix)
                ASSERT_EQ(rec.painted(ix, iy), ix >= s.l && ix < s.r ? 1 : 0)
                    << "pixel " << ix << "," << iy << " iter " << iter;
        }
        if (HasFailure()) break;
    }
}

TEST_F(trap_fixture, SteepEdgesAreExact) {
    // Slopes whose per-line remainders exceed 23 bits, edges reaching far
    // outside the page, and coordinates near the ends of the fixed range.
    struct {
        kq_fixed_edge l, r;
        fixed ybot, ytop;
    } cases[] = {
        {edge(-(1 << 30), 0, 1 << 30, 2560), edge(-(1 << 30) + 5000, 0, (1 << 30) + 5000, 2560),
         0, 2560},
        {edge(2000000000, -3, -2000000000, 1021), edge(2100000000, -3, -1900000000, 1021), -3,
         1021},
        {edge(-100, 0, 0x7ffffe * 3 + 17, 777), edge(0, 0, 0x7ffffe * 3 + 99, 777), 100, 700},
        // Remainders above 0x7ffffe: heights of a billion units.
        {edge(1000, -1000000000, 1000000999, 0), edge(7000, -1000000000, 1000009000, 0),
         -500000000, -500000000 + 5000},
        {edge(-300000000, 0, 700000001, 999999999), edge(-299990000, 0, 700010001, 999999999),
         123456789, 123456789 + 7000},
        {edge(min_fixed, 0, max_fixed - 300000, 511), edge(min_fixed + 300000, 0, max_fixed, 511),
         0, 511},
        {edge(min_fixed, 0, max_fixed - 300000, 511), edge(min_fixed + 300000, 0, max_fixed, 511),
         100, 300},
    };
    for (const auto& c : cases) {
        rec.calls.clear();
        ASSERT_GE(kx_default_fill_trapezoid(&dev, &c.l, &c.r, c.ybot, c.ytop, 0, &black,
                                            lop_default),
                  0);
        expect_exact_spans(rec.calls, c.l, c.r, c.ybot, c.ytop);
    }
}

// A walk of one scan line places each edge there without working out its
// steps.  The placement must be the stepped one exactly (position and
// remainder), for short edges and long ones, either lean, lines below,
// inside and above the edge, and products beyond 32 and 64 bits; and the
// span of a one-line walk must be the exact one.
TEST(TrapezoidFillEdges, OneLinePlacementIsTheSteppedOne) {
    std::mt19937 rng(99);
    struct range {
        std::int64_t coord, len;
    } ranges[] = {{3000, 600}, {40000, 9000}, {1 << 20, 1 << 17}, {std::int64_t{1} << 30, std::int64_t{1} << 30}};
    int placed = 0;
    for (const range& rg : ranges) {
        std::uniform_int_distribution<std::int64_t> c(-rg.coord, rg.coord), len(1, rg.len);
        for (int iter = 0; iter < 4000; ++iter) {
            const auto clamp = [](std::int64_t v) { return static_cast<fixed>(std::clamp<std::int64_t>(v, min_fixed, max_fixed)); };
            const fixed sx = clamp(c(rng)), sy = clamp(c(rng));
            const kq_fixed_edge e = edge(sx, sy, clamp(sx + c(rng)), clamp(std::int64_t{sy} + len(rng)));
            const std::int64_t ymin = ((std::int64_t{sy} + c(rng) % (2 * rg.len) + 127) & ~std::int64_t{255}) + 128;
            edge_stepper stepped, once;
            const bool a = edge_stepper_init(&stepped, &e, ymin, true), b = edge_stepper_init(&once, &e, ymin, false);
            ASSERT_EQ(a, b);
            if (!a) continue;
            ASSERT_EQ(stepped.vertical, once.vertical);
            EXPECT_EQ(stepped.x, once.x) << e.start.x << "," << e.start.y << " " << e.end.x << "," << e.end.y << " at " << ymin;
            EXPECT_EQ(stepped.xf, once.xf) << e.start.x << "," << e.start.y << " " << e.end.x << "," << e.end.y << " at " << ymin;
            EXPECT_EQ(stepped.h, once.h);
            // (An edge held to one pixel keeps it beyond its ends.)
            if (!once.vertical || (ymin >= e.start.y && ymin <= e.end.y)) {
                EXPECT_EQ(edge_stepper_pixel(once), ref_first_pixel(e, ymin));
            }
            ++placed;
            if (::testing::Test::HasFailure()) return;
        }
    }
    EXPECT_GT(placed, 10000);
}

// Walks of one and two scan lines give the exact spans, the first placed
// once, the second stepped.
TEST_F(trap_fixture, OneScanLineWalksAreExact) {
    struct {
        kq_fixed_edge l, r;
    } cases[] = {
        {edge(100, 0, 700, 900), edge(2000, 0, 1300, 900)},                  // short, leaning apart
        {edge(-5000, -40000, 9000, 40000), edge(30000, -40000, 6000, 40000)},   // lines far from the start
        {edge(0, 0, 70000, 30000), edge(90000, 0, 91000, 30000)},               // long runs across
        {edge(-(1 << 30), -1000, 1 << 30, 5000), edge(-(1 << 30) + 9000, -1000, (1 << 30) + 9000, 5000)},
        {edge(1000, -1000000000, 1000000999, 0), edge(7000, -1000000000, 1000009000, 0)},
        {edge(min_fixed, 0, max_fixed - 300000, 511), edge(min_fixed + 300000, 0, max_fixed, 511)},
    };
    for (const auto& c : cases) {
        const std::int64_t y0 = std::max(c.l.start.y, c.r.start.y), y1 = std::min(c.l.end.y, c.r.end.y);
        // Bands holding one centre each: every centre of short edges, a
        // spread of them on long ones.
        const std::int64_t step = std::max<std::int64_t>(256, (y1 - y0) / 200 & ~std::int64_t{255});
        for (std::int64_t centre = ((y0 + 127) & ~std::int64_t{255}) + 128; centre + 256 < y1; centre += step)
            for (const int lines : {1, 2}) {   // walks of one line, and the shortest stepped ones
                const fixed ybot = static_cast<fixed>(std::max(y0, centre - 100));
                const fixed ytop = static_cast<fixed>(centre + 256 * (lines - 1) + 1 + (centre & 127));
                rec.calls.clear();
                ASSERT_GE(kx_default_fill_trapezoid(&dev, &c.l, &c.r, ybot, ytop, 0, &black, lop_default), 0);
                expect_exact_spans(rec.calls, c.l, c.r, ybot, ytop);
                if (HasFailure()) return;
            }
    }
}

// A device colour whose fill_rectangle records through the device, marking
// the colour so that indirect calls can be told from direct ones.
int marked_fill_rectangle(const kx_device_color* pdc, int x, int y, int w, int h, kx_device* dev,
                          kq_logical_operation lop, const kx_rop_source* source) {
    EXPECT_EQ(source, nullptr);
    return testing::rec_fill_rectangle(dev, x, y, w, h, pdc->colors.pure.color + 1000 * lop);
}
const kx_device_color_type marked_type = {.fill_rectangle = marked_fill_rectangle};

int refusing_copy_rop(kx_device*, const std::uint8_t*, int, std::uint32_t, kx_bitmap_id,
                      const kx_color_index*, const kx_tile_bitmap*, const kx_color_index*, int,
                      int, int, int, int, int, kq_logical_operation) {
    return -99;
}

TEST_F(trap_fixture, IndirectVariantUsesDeviceColourAndStopsOnError) {
    const kq_fixed_edge l = edge(0, 0, 2000, 4000), r = edge(3000, 0, 9000, 4000);
    kx_device_color marked{};
    marked.type = &marked_type;
    marked.colors.pure.color = 3;
    for (int swap = 0; swap < 2; ++swap) {
        rec.calls.clear();
        ASSERT_EQ(kx_default_fill_trapezoid(&dev, &l, &r, 0, 4000, swap, &marked, 0x66), 0);
        expect_exact_spans(rec.calls, l, r, 0, 4000, swap);
        for (const rect_call& c : rec.calls) EXPECT_EQ(c.color, 3u + 1000 * 0x66);
    }
    // A pure colour with an operation other than a plain paint also goes
    // through the colour's own procedure, which takes the RasterOp route.
    rec.calls.clear();
    kx_device_color pure = pure_color(5);
    dev.procs.copy_rop = refusing_copy_rop;
    EXPECT_EQ(kx_default_fill_trapezoid(&dev, &l, &r, 0, 4000, 0, &pure, 0x66), -99);
    EXPECT_TRUE(rec.calls.empty());
    // An error from fill_rectangle ends the fill at once.
    rec.fail_at = 2;
    EXPECT_EQ(kx_default_fill_trapezoid(&dev, &l, &r, 0, 4000, 0, &black, lop_default), -7);
    EXPECT_EQ(rec.calls.size(), 3u);
}

TEST_F(trap_fixture, ContiguousFillWidensSliversToTheirSide) {
    struct {
        fixed l, r;
        int expect_x;
    } cases[] = {
        {300, 350, 1},  // sliver inside pixel 1: widened rightward from boundary 256
        {200, 230, 0},  // inside pixel 0
        {250, 263, 0},  // straddles the boundary, middle just left of the tie point
        {252, 264, 1},
    };
    for (const auto& c : cases) {
        rec.calls.clear();
        const kq_fixed_edge l = edge(c.l, 0, c.l, 2560), r = edge(c.r, 0, c.r, 2560);
        // Plain variant: a zero-width call.
        ASSERT_EQ(kx_default_fill_trapezoid(&dev, &l, &r, 0, 700, 0, &black, lop_default), 0);
        ASSERT_EQ(rec.calls.size(), 1u);
        EXPECT_EQ(rec.calls[0].w, 0);
        rec.calls.clear();
        ASSERT_EQ(kx_fill_trapezoid_cf_fd(&dev, &l, &r, 0, 700, 0, &black, lop_default), 0);
        ASSERT_EQ(rec.calls.size(), 1u);
        EXPECT_EQ(rec.calls[0], (rect_call{c.expect_x, 0, 1, 3, 1})) << c.l << ".." << c.r;
    }
}

TEST_F(trap_fixture, ContiguousFillExemptsPeaks) {
    // Edges meeting at (1000, 50): the first line lies within half a pixel
    // of the vertex and its span is empty.
    const kq_fixed_edge l = edge(1000, 50, 0, 2610), r = edge(1000, 50, 2000, 2610);
    ASSERT_EQ(kx_fill_trapezoid_cf_fd(&dev, &l, &r, 50, 2610, ftf_peak_bottom, &black,
                                      lop_default),
              0);
    ASSERT_FALSE(rec.calls.empty());
    EXPECT_EQ(rec.calls[0].y, 0);
    EXPECT_EQ(rec.calls[0].w, 0);
    rec.calls.clear();
    ASSERT_EQ(kx_fill_trapezoid_cf_fd(&dev, &l, &r, 50, 2610, 0, &black, lop_default), 0);
    EXPECT_EQ(rec.calls[0].y, 0);
    EXPECT_EQ(rec.calls[0].w, 1);
}

// Thin slanted trapezoids through the contiguous fill: every scan line gets
// a non-empty span, consecutive spans touch at least at a corner, and no
// pixel is painted twice.
TEST_F(trap_fixture, ContiguousFillIsConnected) {
    std::mt19937 rng(777);
    std::uniform_int_distribution<int> xs(0, 12000), ys(0, 12000), w(0, 200);
    for (int iter = 0; iter < 300; ++iter) {
        rec.reset(64, 64);
        fixed y0 = ys(rng), y1 = ys(rng);
        if (y0 > y1) std::swap(y0, y1);
        y1 += 300;
        const fixed x0 = xs(rng), x1 = xs(rng), dw = w(rng);
        const kq_fixed_edge l = edge(x0, y0, x1, y1), r = edge(x0 + dw, y0, x1 + dw, y1);
        ASSERT_EQ(kx_fill_trapezoid_cf_fd(&dev, &l, &r, y0, y1, 0, &black, lop_default), 0);
        std::map<int, std::pair<int, int>> row_span;
        for (const rect_call& c : rec.calls)
            for (int y = c.y; y < c.y + c.h; ++y) {
                ASSERT_EQ(row_span.count(y), 0u) << "row painted twice";
                ASSERT_GT(c.w, 0);
                row_span[y] = {c.x, c.x + c.w};
            }
        ASSERT_EQ(row_span.size(), ref_spans(l, r, y0, y1).size());
        for (auto it = row_span.begin(); std::next(it) != row_span.end(); ++it) {
            const auto& a = it->second;
            const auto& b = std::next(it)->second;
            EXPECT_EQ(std::next(it)->first, it->first + 1);
            EXPECT_TRUE(b.first <= a.second && a.first <= b.second)
                << "rows " << it->first << " [" << a.first << "," << a.second << ") and ["
                << b.first << "," << b.second << ") iter " << iter;
        }
        if (HasFailure()) break;
    }
}

// Trapezoids thousands of times taller (or, swapped, wider) than the device
// walk only the lines inside its clipping box: the pixels on the device are
// those of the same fill walked over every line (a device with no limit)
// and, for the plain variants, those of the trapezoid cut to the box.
TEST(TrapezoidFillClipBox, LinesOutsideTheBoxAreNotWalked) {
    using fill_fn = int (*)(kx_device*, const kq_fixed_edge*, const kq_fixed_edge*, fixed, fixed,
                            int, const kx_device_color*, kq_logical_operation);
    const auto plain = [](kx_device* d, const kq_fixed_edge* l, const kq_fixed_edge* r, fixed yb,
                          fixed yt, int, const kx_device_color* c, kq_logical_operation lop) {
        return kx_default_fill_trapezoid(d, l, r, yb, yt, 0, c, lop);
    };
    const auto swapped = [](kx_device* d, const kq_fixed_edge* l, const kq_fixed_edge* r, fixed yb,
                            fixed yt, int, const kx_device_color* c, kq_logical_operation lop) {
        return kx_default_fill_trapezoid(d, l, r, yb, yt, 1, c, lop);
    };
    struct variant {
        const char* name;
        fill_fn fill;
        bool swap, contig;
    } variants[] = {
        {"plain", plain, false, false},
        {"swapped", swapped, true, false},
        {"as_fd", kx_fill_trapezoid_as_fd, true, false},
        {"cf_fd", kx_fill_trapezoid_cf_fd, false, true},
        {"cf_nd", kx_fill_trapezoid_cf_nd, false, true},
    };
    const kx_device_color black = pure_color(1);
    std::mt19937 rng(4242);
    std::uniform_int_distribution<int> xs(-40 * 256, 100 * 256), tall(-20000 * 256, -100 * 256),
        top(200 * 256, 30000 * 256), w(0, 600), side(0, 3);
    for (const variant& v : variants) {
        for (int iter = 0; iter < 60; ++iter) {
            // Thin slanted strokes from far below the device to far above it,
            // some ending inside it.
            fixed y0 = tall(rng), y1 = top(rng);
            if (side(rng) == 0) y0 = 20 * 256 + 77;
            if (side(rng) == 0) y1 = 40 * 256 + 13;
            const fixed x0 = xs(rng), x1 = xs(rng), dw = w(rng);
            const kq_fixed_edge l = edge(x0, y0, x1, y1), r = edge(x0 + dw, y0, x1 + dw, y1);
            rect_recorder boxed, unbounded, cut;
            boxed.reset(64, 64), unbounded.reset(64, 64), cut.reset(64, 64);
            rec_device bdev = make_rec_device(&boxed, 64, 64);
            rec_device udev = make_rec_device(&unbounded, 64, 64);
            rec_device cdev = make_rec_device(&cut, 64, 64);
            udev.procs.get_clipping_box = kx_get_largest_clipping_box;
            cdev.procs.get_clipping_box = kx_get_largest_clipping_box;
            ASSERT_EQ(v.fill(&bdev, &l, &r, y0, y1, 0, &black, lop_default), 0);
            ASSERT_EQ(v.fill(&udev, &l, &r, y0, y1, 0, &black, lop_default), 0);
            EXPECT_EQ(boxed.pix, unbounded.pix) << v.name << " iter " << iter;
            // Only lines in the box (one more for the joins) were handed out.
            int lines = 0;
            for (const rect_call& c : boxed.calls) lines += v.swap ? c.w : c.h;
            if (v.contig) {
                // The joins look one line past the box's top.
                for (const rect_call& c : boxed.calls) EXPECT_LE(c.y + c.h, 65);
            } else {
                EXPECT_LE(lines, 64) << v.name;
                const fixed cy0 = std::max<fixed>(y0, 0), cy1 = std::min<fixed>(y1, 64 * 256);
                ASSERT_EQ(v.fill(&cdev, &l, &r, cy0, cy1, 0, &black, lop_default), 0);
                EXPECT_EQ(boxed.pix, cut.pix) << v.name << " iter " << iter;
            }
            if (::testing::Test::HasFailure()) return;
        }
    }
}

// Counts the trapezoid calls made by the parallelogram and triangle fills.
int trapezoid_calls = 0;
int counting_fill_trapezoid(kx_device* dev, const kq_fixed_edge* l, const kq_fixed_edge* r,
                            fixed ybot, fixed ytop, int swap, const kx_device_color* pdc,
                            kq_logical_operation lop) {
    ++trapezoid_calls;
    return kx_default_fill_trapezoid(dev, l, r, ybot, ytop, swap, pdc, lop);
}

// True when the centre of (ix, iy) is strictly inside (1) or strictly
// outside (-1) the convex polygon, 0 on its boundary.
int centre_side(const std::vector<std::pair<std::int64_t, std::int64_t>>& poly, int ix, int iy) {
    const std::int64_t cx = std::int64_t{ix} * 256 + 128, cy = std::int64_t{iy} * 256 + 128;
    int pos = 0, neg = 0, zero = 0;
    for (std::size_t i = 0; i < poly.size(); ++i) {
        const auto& a = poly[i];
        const auto& b = poly[(i + 1) % poly.size()];
        const std::int64_t cr = (b.first - a.first) * (cy - a.second) -
                                (b.second - a.second) * (cx - a.first);
        (cr > 0 ? pos : cr < 0 ? neg : zero)++;
    }
    if (zero == 0 && (pos == 0 || neg == 0)) return 1;
    if (pos && neg) return -1;
    return 0;
}

void expect_covers(const rect_recorder& rec,
                   const std::vector<std::pair<std::int64_t, std::int64_t>>& poly) {
    for (int iy = rec.oy; iy < rec.oy + rec.h; ++iy)
        for (int ix = rec.ox; ix < rec.ox + rec.w; ++ix) {
            const int side = centre_side(poly, ix, iy), n = rec.painted(ix, iy);
            ASSERT_LE(n, 1) << ix << "," << iy;
            if (side > 0) {
                ASSERT_EQ(n, 1) << "inside " << ix << "," << iy;
            }
            if (side < 0) {
                ASSERT_EQ(n, 0) << "outside " << ix << "," << iy;
            }
        }
}

TEST_F(trap_fixture, ParallelogramCallsAndCoverage) {
    dev.procs.fill_trapezoid = counting_fill_trapezoid;
    struct {
        fixed px, py, ax, ay, bx, by;
        int trapezoids;
    } cases[] = {
        {1000, 900, 3000, 0, 0, 2000, 0},    // axis-aligned: one rectangle
        {1000, 900, 0, 2000, 3000, 0, 0},
        {1000, 900, 3000, 500, 600, 4000, 3},
        {5000, 6000, -3000, -500, 600, 4000, 3},
        {1000, 900, 3000, 2000, 600, 2000, 2},  // equal heights: no middle band
        {1000, 900, 3000, 2000, -600, 2010, 2}, // tops within one pixel row
    };
    for (const auto& c : cases) {
        rec.reset(64, 64);
        trapezoid_calls = 0;
        ASSERT_EQ(kx_default_fill_parallelogram(&dev, c.px, c.py, c.ax, c.ay, c.bx, c.by, &black,
                                                lop_default),
                  0);
        EXPECT_EQ(trapezoid_calls, c.trapezoids) << c.ax << "," << c.ay;
        if (c.trapezoids == 0) {
            ASSERT_EQ(rec.calls.size(), 1u);
            // Corners rounded by (v + 127) >> 8.
            EXPECT_EQ(rec.calls[0].x, (c.px + 127) >> 8);
            EXPECT_EQ(rec.calls[0].y, (c.py + 127) >> 8);
            EXPECT_EQ(rec.calls[0].x + rec.calls[0].w, (c.px + c.ax + c.bx + 127) >> 8);
            EXPECT_EQ(rec.calls[0].y + rec.calls[0].h, (c.py + c.ay + c.by + 127) >> 8);
        }
        expect_covers(rec, {{c.px, c.py},
                            {c.px + c.ax, c.py + c.ay},
                            {c.px + c.ax + c.bx, c.py + c.ay + c.by},
                            {c.px + c.bx, c.py + c.by}});
    }
}

TEST_F(trap_fixture, TriangleCallsAndCoverage) {
    dev.procs.fill_trapezoid = counting_fill_trapezoid;
    struct {
        fixed px, py, ax, ay, bx, by;
        int trapezoids;
    } cases[] = {
        {1000, 1000, 6000, 0, 2000, 5000, 1},       // flat bottom
        {1000, 1000, 6000, 5000, 2000, 5000, 1},    // flat top
        {7000, 6000, -6000, 0, -2000, -5000, 1},    // flat top after moving the vertex
        {1000, 1000, 6000, 2000, 2000, 5000, 2},
        {8000, 1000, -6000, 2000, -2000, 5000, 2},
        {4000, 9000, 2000, -8000, -3000, -3000, 2},
    };
    for (const auto& c : cases) {
        rec.reset(64, 64);
        trapezoid_calls = 0;
        ASSERT_EQ(kx_default_fill_triangle(&dev, c.px, c.py, c.ax, c.ay, c.bx, c.by, &black,
                                           lop_default),
                  0);
        EXPECT_EQ(trapezoid_calls, c.trapezoids);
        expect_covers(rec, {{c.px, c.py}, {c.px + c.ax, c.py + c.ay}, {c.px + c.bx, c.py + c.by}});
    }
}

TEST_F(trap_fixture, ThinLineEndDiamonds) {
    struct {
        fixed x0, y0, x1, y1;
        std::set<std::pair<int, int>> pixels;
    } cases[] = {
        // Horizontal: one rectangle over the centres in [100, 1000).
        {100, 130, 1000, 130, {{0, 0}, {1, 0}, {2, 0}, {3, 0}}},
        // The high end lies in pixel 4's diamond: painted too.
        {100, 140, 1050, 140, {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}}},
        // The low end at (250, 128) lies in pixel 0's diamond.
        {250, 128, 900, 128, {{0, 0}, {1, 0}, {2, 0}, {3, 0}}},
        // ... but not at (250, 200).
        {250, 200, 900, 200, {{1, 0}, {2, 0}, {3, 0}}},
        // Vertical, reversed ends.
        {400, 1000, 400, 100, {{1, 0}, {1, 1}, {1, 2}, {1, 3}}},
    };
    for (const auto& c : cases) {
        rec.reset(64, 64);
        ASSERT_EQ(kx_default_draw_thin_line(&dev, c.x0, c.y0, c.x1, c.y1, &black, lop_default, 0,
                                            0),
                  0);
        std::set<std::pair<int, int>> got;
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x)
                if (rec.painted(x, y)) got.insert({x, y});
        EXPECT_EQ(got, c.pixels) << c.x0 << "," << c.y0 << " " << c.x1 << "," << c.y1;
        if (c.y0 == c.y1) {
            EXPECT_EQ(rec.calls.back().h, 1);  // the body is one rectangle
        }
    }
}

// Slanted thin lines: on every major-axis centre in the body's range exactly
// the pixel holding the line there (less eps, taken in whole fixed units
// rounded up) is painted, plus end pixels.
TEST_F(trap_fixture, ThinLineBodyFollowsTheLine) {
    std::mt19937 rng(99);
    std::uniform_int_distribution<int> c(0, 60 * 256);
    for (int iter = 0; iter < 300; ++iter) {
        rec.reset(64, 64);
        const fixed x0 = c(rng), y0 = c(rng), x1 = c(rng), y1 = c(rng);
        const fixed adjust = iter % 2;
        const int eps = adjust ? 0 : 1;
        ASSERT_GE(kx_default_draw_thin_line(&dev, x0, y0, x1, y1, &black, lop_default, adjust, 0),
                  0);
        const bool xmaj = std::abs(x1 - x0) > std::abs(y1 - y0);
        std::int64_t a0 = xmaj ? x0 : y0, b0 = xmaj ? y0 : x0, a1 = xmaj ? x1 : y1,
                     b1 = xmaj ? y1 : x1;
        if (a1 < a0) std::swap(a0, a1), std::swap(b0, b1);
        std::set<std::pair<int, int>> expect;  // (major, minor)
        for (std::int64_t m = (a0 + 127) >> 8; m * 256 + 128 < a1; ++m) {
            const std::int64_t cm = m * 256 + 128;
            const i128 num = (b0 - eps) * (a1 - a0) + (b1 - b0) * (cm - a0);
            // The line's position in whole fixed units, rounded up.
            const i128 pos = ceil_div(num, a1 - a0);
            expect.insert({static_cast<int>(m), static_cast<int>(floor_div(pos, 256))});
        }
        std::set<std::pair<int, int>> got;
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x)
                if (rec.painted(x, y)) got.insert(xmaj ? std::pair{x, y} : std::pair{y, x});
        // Up to two end pixels may be added outside the body's range.
        std::set<std::pair<int, int>> extra;
        std::set_difference(got.begin(), got.end(), expect.begin(), expect.end(),
                            std::inserter(extra, extra.end()));
        for (const auto& e : expect)
            ASSERT_TRUE(got.count(e)) << "iter " << iter << " " << x0 << "," << y0 << " " << x1 << "," << y1 << " at " << e.first << "," << e.second;
        ASSERT_LE(extra.size(), 2u);
        for (const auto& e : extra)
            EXPECT_TRUE(e.first == (a0 >> 8) || e.first == (a1 >> 8)) << "iter " << iter;
    }
}

TEST(FixedMultRem, IsTheRemainderOfTheFloorQuotient) {
    const fixed cases[][3] = {{7, 5, 3}, {-7, 5, 3}, {256, 0x7fffff, 12345}, {1000, -3, 7},
                              {65536, 65535, 65537}};
    for (const auto& c : cases) {
        const std::int64_t prod = std::int64_t{c[0]} * c[1];
        const std::int64_t q = fixed_mult_quo(c[0], c[1], c[2]);
        EXPECT_EQ(fixed_mult_rem(c[0], c[1], c[2]), prod - q * c[2]);
        EXPECT_GE(fixed_mult_rem(c[0], c[1], c[2]), 0);
    }
}

}  // namespace
}  // namespace corvane
