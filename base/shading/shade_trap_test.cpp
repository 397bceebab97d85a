// Trapezoid output and wedges: what reaches a recording device (every
// trapezoid and linear-colour trapezoid with its colours), coverage of
// pixel centres across shared sides, and the same pieces on a device that
// declines linear colour.
#include "base/shading/shade_trap.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "base/color/dc_pure.h"
#include "base/core/errors.h"
#include "base/device/default_bitmap_test_device.h"
#include "base/device/device.h"
#include "base/device/linear_color_fill.h"
#include "base/state/imager_state.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using testing::rect_recorder;

struct st_trap_call {
    kq_fixed_edge left, right;
    fixed ybot, ytop;
    int swap_axes;
    kx_color_index color;   // of a constant trapezoid
    bool linear;            // a linear-colour trapezoid
};

struct st_rec_device : testing::rec_device {
    std::vector<st_trap_call>* log;
    bool decline_linear;
};

int st_fill_trapezoid(kx_device* dev, const kq_fixed_edge* left, const kq_fixed_edge* right, fixed ybot,
                      fixed ytop, int swap_axes, const kx_device_color* pdcolor, kq_logical_operation lop) {
    auto* d = static_cast<st_rec_device*>(dev);
    d->log->push_back({*left, *right, ybot, ytop, swap_axes, pdcolor->colors.pure.color, false});
    return kx_default_fill_trapezoid(dev, left, right, ybot, ytop, swap_axes, pdcolor, lop);
}

int st_fill_linear_trapezoid(kx_device* dev, const kx_linear_fill_attrs* fa, const kq_fixed_point* p0,
                             const kq_fixed_point* p1, const kq_fixed_point* p2, const kq_fixed_point* p3,
                             const frac31* c0, const frac31* c1, const frac31* c2, const frac31* c3) {
    auto* d = static_cast<st_rec_device*>(dev);
    if (d->decline_linear) return 0;
    d->log->push_back({{*p0, *p1}, {*p2, *p3}, fa->ystart, fa->yend, fa->swap_axes, 0, true});
    return kx_default_fill_linear_color_trapezoid(dev, fa, p0, p1, p2, p3, c0, c1, c2, c3);
}

constexpr fixed st_px = 256;
constexpr float st_max = 2147483647.0f;

// A band-list style fill state (device frac31 colours, linear colour
// allowed) over a recording gray device.
class ShadeTrapTest : public testing::env_fixture {
protected:
    void SetUp() override { use_device(8, 1, 64, 64); }
    void TearDown() override {
        if (started) {
            EXPECT_FALSE(term_patch_fill_state(&pfs)) << "colour stack left unbalanced";
        }
        env_fixture::TearDown();
    }
    void use_device(int depth, int ncomp, int w, int h) {
        if (started) term_patch_fill_state(&pfs);
        rec.reset(w, h);
        static_cast<testing::rec_device&>(dev) = testing::make_rec_device(&rec, w, h, depth, ncomp);
        dev.procs.fill_trapezoid = st_fill_trapezoid;
        dev.procs.fill_linear_color_trapezoid = st_fill_linear_trapezoid;
        dev.log = &calls;
        dev.decline_linear = false;
        calls.clear();
        pfs = patch_fill_state{};
        ASSERT_EQ(kx_init_patch_fill_state_for_clist(&dev, &pfs, env.mem()), 0);
        pfs.rect = kq_fixed_rect{{0, 0}, {w * st_px, h * st_px}};
        started = true;
    }
    patch_color gray(float v) {
        patch_color c{};
        c.cc.paint.values[0] = v;
        return c;
    }
    kx_color_index encoded(double frac) {
        kx_color_value cv[KX_DEVICE_COLOR_MAX_COMPONENTS] = {};
        cv[0] = static_cast<kx_color_value>(static_cast<std::uint32_t>(frac) >> 15);
        return dev.procs.encode_color(&dev, cv);
    }

    rect_recorder rec;
    st_rec_device dev{};
    std::vector<st_trap_call> calls;
    patch_fill_state pfs{};
    bool started = false;
};

TEST_F(ShadeTrapTest, WedgeTrapezoidNeedsARowOfPixelCentres) {
    const patch_color c0 = gray(0), c1 = gray(st_max);
    const struct {
        fixed ybot, ytop;
        bool fills;
    } cases[] = {{130, 380, false}, {100, 400, true}, {300, 300, false}, {-200, 100, true}, {-300, -140, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ybot);
        calls.clear();
        const kq_fixed_point q[4] = {{2 * st_px, c.ybot}, {2 * st_px, c.ytop}, {20 * st_px, c.ybot}, {20 * st_px, c.ytop}};
        pfs.rect = kq_fixed_rect{{0, -4 * st_px}, {64 * st_px, 64 * st_px}};
        ASSERT_EQ(wedge_trap_decompose(&pfs, q, c.ybot, c.ytop, &c0, &c1, false), 0);
        EXPECT_EQ(!calls.empty(), c.fills);
        if (!calls.empty()) {
            // The side (q0, q1) is the left one whichever order they come in.
            EXPECT_EQ(calls[0].left.start.x, 2 * st_px);
            EXPECT_EQ(calls[0].right.start.x, 20 * st_px);
        }
    }
    // Given the other way round, the left side is still found.
    calls.clear();
    const kq_fixed_point r[4] = {{20 * st_px, 100}, {20 * st_px, 900}, {2 * st_px, 100}, {2 * st_px, 900}};
    ASSERT_EQ(wedge_trap_decompose(&pfs, r, 100, 900, &c0, &c1, false), 0);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].left.start.x, 2 * st_px);
}

TEST_F(ShadeTrapTest, ThinPiecesTakeTheAverageColourAndLinearOnesGoToTheDevice) {
    const kq_fixed_edge le{{st_px, 0}, {st_px, 40 * st_px}}, re{{30 * st_px, 0}, {30 * st_px, 40 * st_px}};
    const patch_color c0 = gray(0), c1 = gray(st_max / 2);
    // Thinner than the limit, on a device taking linear colour: still the
    // device's linear fill (one colour would be off by half the span at
    // the band's edges).
    ASSERT_EQ(decompose_linear_color(&pfs, &le, &re, 3 * st_px, 3 * st_px + 200, false, &c0, &c1), 0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].linear);
    // Where linear colour is not allowed: one trapezoid of the average colour.
    calls.clear();
    pfs.linear_forbidden = true;
    ASSERT_EQ(decompose_linear_color(&pfs, &le, &re, 3 * st_px, 3 * st_px + 200, false, &c0, &c1), 0);
    pfs.linear_forbidden = false;
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls[0].linear);
    EXPECT_EQ(calls[0].color, encoded(st_max / 4));
    EXPECT_EQ(calls[0].ybot, 3 * st_px);
    EXPECT_EQ(calls[0].ytop, 3 * st_px + 200);
    // Taller: the device's linear fill, once, over the whole range.
    calls.clear();
    ASSERT_EQ(decompose_linear_color(&pfs, &le, &re, 0, 40 * st_px, false, &c0, &c1), 0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].linear);
    EXPECT_EQ(calls[0].ybot, 0);
    EXPECT_EQ(calls[0].ytop, 40 * st_px);
    // Where the device cannot take linear colour, a span above smoothness
    // splits and an even one is one trapezoid.
    calls.clear();
    pfs.linear_forbidden = true;
    pfs.linear = false;
    pfs.smoothness = 0.01;
    ASSERT_EQ(decompose_linear_color(&pfs, &le, &re, 0, 40 * st_px, false, &c0, &c1), 0);
    EXPECT_GT(calls.size(), 8u);
    for (const auto& c : calls) {
        EXPECT_FALSE(c.linear);
    }
    calls.clear();
    const patch_color near = gray(0.005f * st_max);
    ASSERT_EQ(decompose_linear_color(&pfs, &le, &re, 0, 40 * st_px, false, &c0, &near), 0);
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_FALSE(pfs.linear) << "flags restored";
    // Wholly outside the rectangle: nothing.
    calls.clear();
    const kq_fixed_edge fl{{-90 * st_px, 0}, {-90 * st_px, 9 * st_px}}, fr{{-80 * st_px, 0}, {-80 * st_px, 9 * st_px}};
    ASSERT_EQ(decompose_linear_color(&pfs, &fl, &fr, 0, 9 * st_px, false, &c0, &c1), 0);
    EXPECT_TRUE(calls.empty());
}

TEST_F(ShadeTrapTest, TrapezoidsAreClippedToTheRectangle) {
    kx_device_color dc = testing::pure_color(7);
    pfs.rect = kq_fixed_rect{{10 * st_px, 0}, {40 * st_px, 60 * st_px}};
    // Wholly right: dropped.
    const kq_fixed_point right_of[4] = {{45 * st_px, 0}, {50 * st_px, 20 * st_px}, {55 * st_px, 0}, {60 * st_px, 20 * st_px}};
    ASSERT_EQ(kx_shade_trapezoid(&pfs, right_of, 0, 1, 2, 3, 0, 20 * st_px, false, &dc, false), 0);
    EXPECT_TRUE(calls.empty());
    // Left side wholly left: filled from the rectangle's left edge.
    const kq_fixed_point left_of[4] = {{2 * st_px, 0}, {4 * st_px, 20 * st_px}, {20 * st_px, 0}, {24 * st_px, 20 * st_px}};
    ASSERT_EQ(kx_shade_trapezoid(&pfs, left_of, 0, 1, 2, 3, 0, 20 * st_px, false, &dc, false), 0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].left.start.x, 10 * st_px);
    EXPECT_EQ(calls[0].left.end.x, 10 * st_px);
    EXPECT_EQ(calls[0].right.end.x, 24 * st_px);
    // orient exchanges the sides.
    calls.clear();
    ASSERT_EQ(kx_shade_trapezoid(&pfs, left_of, 2, 3, 0, 1, 0, 20 * st_px, false, &dc, true), 0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].left.start.x, 10 * st_px);
    // A side crossing the edge: bands with vertical sides put in, none
    // empty, every painted pixel inside the rectangle, and all of the
    // trapezoid's pixel centres inside it painted.
    calls.clear();
    rec.reset(64, 64);
    const kq_fixed_point slant[4] = {{0, 0}, {30 * st_px + 17, 50 * st_px}, {20 * st_px + 3, 0}, {50 * st_px, 50 * st_px}};
    ASSERT_EQ(kx_shade_trapezoid(&pfs, slant, 0, 1, 2, 3, 0, 50 * st_px, false, &dc, false), 0);
    EXPECT_GE(calls.size(), 2u);
    for (const auto& c : calls) {
        EXPECT_LT(c.ybot, c.ytop);
    }
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            const double cx = (x + 0.5) * st_px, cy = (y + 0.5) * st_px;
            const double lx = slant[0].x + (slant[1].x - slant[0].x) * cy / (50.0 * st_px);
            const double rx = slant[2].x + (slant[3].x - slant[2].x) * cy / (50.0 * st_px);
            const bool inside_rect = cx > 10 * st_px && cx < 40 * st_px;
            const bool inside_trap = cy < 50 * st_px && cx > lx + 1 && cx < rx - 1;
            if (!inside_rect) {
                EXPECT_EQ(rec.painted(x, y), 0) << x << "," << y;
            } else if (inside_trap && cx > 10 * st_px + 1 && cx < 40 * st_px - 1) {
                EXPECT_EQ(rec.painted(x, y), 1) << x << "," << y;
            }
        }
}

// Two pieces on either side of one slanted side that leaves the rectangle:
// each is cut at the rectangle's edge, and the cut keeps to the outside of
// the side, so no pixel centre between them is left out.
TEST_F(ShadeTrapTest, PiecesCutAtTheRectangleLeaveNoCrack) {
    kx_device_color dc = testing::pure_color(7);
    pfs.rect = kq_fixed_rect{{3 * st_px, 0}, {40 * st_px, 64 * st_px}};
    // Shallow sides (a pixel up for every 4 to 16 across) leaving on either
    // side, at odd fixed positions: a cut rounded the wrong way moves the
    // side by up to that many 256ths of a pixel.
    struct side_case {
        kq_fixed_point s0, s1;   // the shared side, bottom to top
    };
    std::vector<side_case> sides;
    std::uint32_t seed = 180;
    auto next = [&seed](int m) {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<int>((seed >> 8) % static_cast<std::uint32_t>(m));
    };
    for (int i = 0; i < 600; ++i) {
        const fixed x0 = 10 * st_px + next(25 * st_px), y0 = next(50 * st_px);
        const int run = 4 + next(13), rise = 2 + next(3);
        const int dir = i % 2 ? 1 : -1;
        sides.push_back({{x0, y0}, {x0 + dir * run * rise * st_px + next(st_px), y0 + rise * st_px + next(st_px)}});
    }
    int inside = 0, cracks = 0;
    for (const side_case& sc : sides) {
        rec.reset(64, 64);
        calls.clear();
        const fixed lo = std::min(sc.s0.y, sc.s1.y), hi = std::max(sc.s0.y, sc.s1.y);
        // Left piece: a vertical side far left, the shared side on its right;
        // right piece: the shared side on its left, a vertical side far right.
        const kq_fixed_point left_piece[4] = {{-100 * st_px, lo}, {-100 * st_px, hi}, sc.s0, sc.s1};
        const kq_fixed_point right_piece[4] = {sc.s0, sc.s1, {200 * st_px, lo}, {200 * st_px, hi}};
        ASSERT_EQ(kx_shade_trapezoid(&pfs, left_piece, 0, 1, 2, 3, lo, hi, false, &dc, false), 0);
        ASSERT_EQ(kx_shade_trapezoid(&pfs, right_piece, 0, 1, 2, 3, lo, hi, false, &dc, false), 0);
        for (int y = 0; y < 64; ++y)
            for (int x = 3; x < 40; ++x) {
                const double cy = (y + 0.5) * st_px;
                if (cy <= lo + 1 || cy >= hi - 1) continue;
                ++inside;
                if (rec.painted(x, y) == 0) ++cracks;
            }
    }
    EXPECT_EQ(cracks, 0);
    EXPECT_GT(inside, 10000);
}

TEST_F(ShadeTrapTest, ConstantTrianglesAndQuadrangles) {
    patch_color ca = gray(0), cb = gray(st_max / 2), cc = gray(st_max);
    // Flat bottom: filled once from each lowest vertex.
    fill_vertex a{{4 * st_px, 2 * st_px}, &ca}, b{{30 * st_px, 2 * st_px}, &cb}, c{{12 * st_px, 40 * st_px}, &cc};
    ASSERT_EQ(constant_color_triangle(&pfs, &a, &b, &c), 0);
    ASSERT_EQ(calls.size(), 2u);
    // The colour is the average of c with the average of a and b.
    EXPECT_EQ(calls[0].color, encoded((st_max / 4.0 + st_max) / 2));
    EXPECT_EQ(calls[1].color, calls[0].color);
    // A triangle with one lowest vertex goes once, as two bands.
    calls.clear();
    fill_vertex d{{20 * st_px, 0}, &ca};
    ASSERT_EQ(constant_color_triangle(&pfs, &d, &b, &c), 0);
    EXPECT_EQ(calls.size(), 2u);

    // A bow tie: cut at the corners' heights only, never at the crossing.
    calls.clear();
    fill_vertex p00{{4 * st_px, 4 * st_px}, &ca}, p01{{44 * st_px, 44 * st_px}, &ca};
    fill_vertex p11{{44 * st_px, 4 * st_px}, &cc}, p10{{4 * st_px, 44 * st_px}, &cc};
    const quadrangle_patch bow{{{&p00, &p01}, {&p10, &p11}}};
    ASSERT_EQ(constant_color_quadrangle(&pfs, &bow), 0);
    ASSERT_FALSE(calls.empty());
    for (const auto& k : calls) {
        EXPECT_TRUE(k.ybot == 4 * st_px || k.ybot == 44 * st_px) << k.ybot;
        EXPECT_TRUE(k.ytop == 4 * st_px || k.ytop == 44 * st_px) << k.ytop;
        EXPECT_EQ(k.color, encoded(st_max / 2.0));
    }
    // An ordinary convex quadrangle covers its pixel centres exactly once.
    calls.clear();
    rec.reset(64, 64);
    fill_vertex q00{{10 * st_px + 5, 3 * st_px + 9}, &ca}, q01{{50 * st_px + 1, 8 * st_px + 3}, &cb};
    fill_vertex q11{{44 * st_px + 7, 51 * st_px + 1}, &cc}, q10{{6 * st_px + 3, 30 * st_px + 11}, &cb};
    const quadrangle_patch convex{{{&q00, &q01}, {&q10, &q11}}};
    ASSERT_EQ(constant_color_quadrangle(&pfs, &convex), 0);
    const kq_fixed_point ring[4] = {q00.p, q01.p, q11.p, q10.p};
    int inside = 0;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            const double cx = (x + 0.5) * st_px, cy = (y + 0.5) * st_px;
            int sign = 0;
            bool in = true;
            for (int i = 0; i < 4 && in; ++i) {
                const auto& u = ring[i];
                const auto& v = ring[(i + 1) % 4];
                const double cr = (v.x - u.x) * (cy - u.y) - (v.y - u.y) * (cx - u.x);
                const int s = cr > 0 ? 1 : -1;
                if (sign == 0) sign = s;
                in = s == sign && std::abs(cr) > 256.0 * 64;   // away from the edges
            }
            if (in) {
                ++inside;
                EXPECT_EQ(rec.painted(x, y), 1) << x << "," << y;
            }
            EXPECT_LE(rec.painted(x, y), 1);
        }
    EXPECT_GT(inside, 500);
}

TEST_F(ShadeTrapTest, PaddingAndBackground) {
    const patch_color c0 = gray(0), c1 = gray(st_max);
    // Mostly vertical: no swap, ±128 around the segment, bottom colour first.
    const kq_fixed_point a{10 * st_px, 40 * st_px}, b{12 * st_px, 2 * st_px};
    ASSERT_EQ(mesh_padding(&pfs, &a, &b, &c0, &c1), 0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].swap_axes, 0);
    EXPECT_EQ(calls[0].left.start.x, 12 * st_px - 128);
    EXPECT_EQ(calls[0].right.start.x, 12 * st_px + 128);
    EXPECT_EQ(calls[0].ybot, 2 * st_px - 128);
    EXPECT_EQ(calls[0].ytop, 40 * st_px + 128);
    // Mostly horizontal: swapped, +129 on the far side.
    calls.clear();
    const kq_fixed_point h0{50 * st_px, 10 * st_px}, h1{2 * st_px, 11 * st_px};
    ASSERT_EQ(mesh_padding(&pfs, &h0, &h1, &c0, &c1), 0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].swap_axes, 1);
    EXPECT_EQ(calls[0].left.start.x, 11 * st_px - 128);
    EXPECT_EQ(calls[0].right.start.x, 11 * st_px + 129);
    EXPECT_EQ(calls[0].ybot, 2 * st_px - 128);
    // Background: one trapezoid half a pixel beyond the rectangle.
    calls.clear();
    kx_device_color dc = testing::pure_color(9);
    const kq_fixed_rect r{{st_px, 2 * st_px}, {5 * st_px, 6 * st_px}};
    ASSERT_EQ(kx_shade_background(&dev, &r, &dc, kq_lop_default), 0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].left.start.x, st_px - 128);
    EXPECT_EQ(calls[0].right.end.x, 5 * st_px + 128);
    EXPECT_EQ(calls[0].ybot, 2 * st_px - 128);
    EXPECT_EQ(calls[0].ytop, 6 * st_px + 128);
    EXPECT_EQ(calls[0].color, 9u);
}

// ---- Wedges ---------------------------------------------------------------------------

TEST_F(ShadeTrapTest, WedgesFollowTheDivideCount) {
    const patch_color c0 = gray(0), c1 = gray(st_max);
    const kq_fixed_point p0{0, 0}, p1{3 * 3 + 1, 16 * st_px + 1};
    const kq_fixed_point m{(p0.x + p1.x) / 2, (p0.y + p1.y) / 2};   // off the chord by rounding
    const kq_fixed_point m2{(p0.x + m.x) / 2, (p0.y + m.y) / 2};
    // Divided by one piece: a wedge.
    wedge_vertex_list side{false, nullptr, nullptr}, half{};
    ASSERT_EQ(make_wedge_median(&pfs, &half, &side, true, &p0, &p1, &m), 0);
    EXPECT_EQ(half.first, side.first);
    EXPECT_EQ(half.last->p.y, m.y);
    ASSERT_EQ(fill_wedge_from_list(&pfs, &side, &c0, &c1), 0);
    const std::size_t one_level = calls.size();
    EXPECT_GT(one_level, 0u);
    // The second piece divides the side at the same point: no wedge.
    calls.clear();
    side.last_side = true;
    wedge_vertex_list half2{};
    ASSERT_EQ(make_wedge_median(&pfs, &half2, &side, true, &p1, &p0, &m), 0);
    EXPECT_EQ(side.first->next->divide_count, 2);
    ASSERT_EQ(fill_wedge_from_list(&pfs, &side, &c0, &c1), 0);
    EXPECT_TRUE(calls.empty());
    // A different median from the second piece is an inconsistency.
    const kq_fixed_point wrong{m.x + 1, m.y};
    EXPECT_EQ(make_wedge_median(&pfs, &half2, &side, true, &p1, &p0, &wrong), kq_error_unregistered);
    ASSERT_EQ(terminate_wedge_vertex_list(&pfs, &side, &c0, &c1), 0);
    EXPECT_EQ(side.first, nullptr);

    // Two levels by one piece: a wedge per level.
    calls.clear();
    wedge_vertex_list s2{false, nullptr, nullptr}, h{}, hh{};
    ASSERT_EQ(make_wedge_median(&pfs, &h, &s2, true, &p0, &p1, &m), 0);
    ASSERT_EQ(make_wedge_median(&pfs, &hh, &h, true, &p0, &m, &m2), 0);
    ASSERT_EQ(terminate_wedge_vertex_list(&pfs, &s2, &c0, &c1), 0);
    EXPECT_GT(calls.size(), one_level);

    // A median on its chord: nothing.
    calls.clear();
    const kq_fixed_point v0{0, 0}, v1{0, 20 * st_px}, vm{0, 10 * st_px};
    wedge_vertex_list s3{false, nullptr, nullptr}, h3{};
    ASSERT_EQ(make_wedge_median(&pfs, &h3, &s3, false, &v0, &v1, &vm), 0);
    EXPECT_EQ(h3.first->p.y, vm.y) << "the other half when forth differs";
    ASSERT_EQ(terminate_wedge_vertex_list(&pfs, &s3, &c0, &c1), 0);
    EXPECT_TRUE(calls.empty());
    // A median outside the side's box, or a list with one end: -28.
    wedge_vertex_list s4{false, nullptr, nullptr}, h4{};
    const kq_fixed_point outside{5, 30 * st_px};
    EXPECT_EQ(make_wedge_median(&pfs, &h4, &s4, true, &v0, &v1, &outside), kq_error_unregistered);
    wedge_vertex_list half_set{false, s4.first, nullptr};
    EXPECT_EQ(terminate_wedge_vertex_list(&pfs, &half_set, &c0, &c1), kq_error_unregistered);
}

TEST_F(ShadeTrapTest, WedgePoolHoldsNineThousandTwoHundredSixteenVertices) {
    const patch_color c0 = gray(0), c1 = gray(st_max);
    const kq_fixed_point a{0, 0}, b{0, 512}, mid{0, 256};
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::vector<wedge_vertex_list> lists(wedge_vertex_pool_size / 3, wedge_vertex_list{false, nullptr, nullptr});
        for (auto& l : lists) {
            wedge_vertex_list h{};
            ASSERT_EQ(make_wedge_median(&pfs, &h, &l, true, &a, &b, &mid), 0);
        }
        // The 9217th live vertex.
        wedge_vertex_list extra{false, nullptr, nullptr}, h{};
        EXPECT_EQ(make_wedge_median(&pfs, &h, &extra, true, &a, &b, &mid), kq_error_unregistered);
        EXPECT_EQ(extra.first, nullptr);
        EXPECT_EQ(wedge_vertex_list_elem_reserve(&pfs), nullptr);
        for (auto& l : lists) ASSERT_EQ(terminate_wedge_vertex_list(&pfs, &l, &c0, &c1), 0);
    }
    // All back: the pool gives its whole size again.
    int n = 0;
    while (wedge_vertex_list_elem_reserve(&pfs)) ++n;
    EXPECT_EQ(n, wedge_vertex_pool_size);
}

TEST_F(ShadeTrapTest, CurveSplitting) {
    EXPECT_EQ(curve_mid(3, 4), 4);
    EXPECT_EQ(curve_mid(-3, -4), -3);
    EXPECT_EQ(curve_mid(-2, -3), -2);
    EXPECT_EQ(curve_mid(INT32_MAX, INT32_MAX - 1), INT32_MAX);
    const kq_fixed_point curve[4] = {{0, 0}, {1000, 3001}, {4001, 2999}, {5003, -7}};
    kq_fixed_point h0[4], h1[4];
    split_curve(curve, h0, h1);
    EXPECT_EQ(h0[0].x, 0);
    EXPECT_EQ(h1[3].y, -7);
    EXPECT_EQ(h0[3].x, h1[0].x);
    kq_fixed_point at_half;
    curve_eval(&at_half, &curve[0], &curve[1], &curve[2], &curve[3], 0.5);
    // Each of the three levels of averages rounds up by at most half a unit.
    EXPECT_LE(std::abs(at_half.x - h0[3].x), 2);
    EXPECT_LE(std::abs(at_half.y - h0[3].y), 2);
    // The first half at t = 0.5 is the whole curve at 0.25.
    kq_fixed_point q1, q2;
    curve_eval(&q1, &curve[0], &curve[1], &curve[2], &curve[3], 0.25);
    curve_eval(&q2, &h0[0], &h0[1], &h0[2], &h0[3], 0.5);
    EXPECT_LE(std::abs(q1.x - q2.x), 3);
    EXPECT_LE(std::abs(q1.y - q2.y), 3);
    // With a stride: a column of a 4 x 4 array.
    kq_fixed_point grid[16] = {}, g0[16] = {}, g1[16] = {};
    for (int i = 0; i < 4; ++i) grid[4 * i + 1] = curve[i];
    split_curve_s(&grid[1], &g0[1], &g1[1], 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(g0[4 * i + 1].x, h0[i].x);
        EXPECT_EQ(g1[4 * i + 1].y, h1[i].y);
        EXPECT_EQ(g0[4 * i].x, 0);
    }
}

TEST_F(ShadeTrapTest, WedgesAlongACurve) {
    const patch_color c0 = gray(0), c1 = gray(st_max);
    const kq_fixed_point bulge[4] = {{2 * st_px, 2 * st_px}, {30 * st_px, 10 * st_px}, {30 * st_px, 50 * st_px}, {4 * st_px, 60 * st_px}};
    // Same flattening on both sides and no strips: nothing.
    EXPECT_EQ(fill_wedges(&pfs, 4, 4, bulge, 1, &c0, &c1, wedge_kind_wedges), 0);
    EXPECT_TRUE(calls.empty());
    // Strips only: one padding strip per piece of the coarser side.
    EXPECT_EQ(fill_wedges(&pfs, 4, 4, bulge, 1, &c0, &c1, wedge_kind_edge_strips), 0);
    EXPECT_EQ(calls.size(), 4u);
    // Different flattening: wedges between the chord and the curve paint.
    calls.clear();
    rec.reset(64, 64);
    EXPECT_EQ(fill_wedges(&pfs, 1, 4, bulge, 1, &c0, &c1, wedge_kind_wedges), 0);
    EXPECT_FALSE(calls.empty());
    int painted = 0;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) painted += rec.painted(x, y) > 0;
    EXPECT_GT(painted, 100);
}

// ---- Seams and declined linear fills ------------------------------------------------------

// Whether a pixel centre lies inside a triangle, away from its edges by more
// than a margin (fixed units).
bool st_inside_triangle(const kq_fixed_point t[3], double cx, double cy, double margin) {
    int sign = 0;
    for (int i = 0; i < 3; ++i) {
        const auto& u = t[i];
        const auto& v = t[(i + 1) % 3];
        const double len = std::hypot(static_cast<double>(v.x - u.x), static_cast<double>(v.y - u.y));
        const double cr = ((v.x - u.x) * (cy - u.y) - (v.y - u.y) * (cx - u.x)) / len;
        const int s = cr > 0 ? 1 : -1;
        if (sign == 0) sign = s;
        if (s != sign || std::abs(cr) <= margin) return false;
    }
    return true;
}

TEST_F(ShadeTrapTest, ASideDividedOnOneSideOnlyLeavesNoCrack) {
    for (int depth : {8, 24}) {
        SCOPED_TRACE(depth);
        use_device(depth, depth / 8, 64, 64);
        patch_color col[4] = {gray(0), gray(st_max / 3), gray(st_max), gray(st_max / 2)};
        if (depth == 24)
            for (auto& c : col) c.cc.paint.values[1] = c.cc.paint.values[2] = c.cc.paint.values[0] / 2;
        // Shared side P-Q; A = (P, Q, R) whole, B = (P, Q, S) divided at M,
        // a point pulled well off the side into B, so that B's two halves
        // leave a sliver (P, M, Q) that only the wedge covers.
        fill_vertex P{{6 * st_px + 13, 4 * st_px + 5}, &col[0]}, Q{{40 * st_px + 9, 58 * st_px + 77}, &col[1]};
        fill_vertex R{{2 * st_px + 3, 50 * st_px + 1}, &col[2]}, S{{60 * st_px + 1, 10 * st_px + 7}, &col[3]};
        const kq_fixed_point mid{(P.p.x + Q.p.x) / 2 + 3 * st_px, (P.p.y + Q.p.y) / 2 - 2 * st_px};
        patch_color mc{};
        ASSERT_EQ(patch_interpolate_color(&mc, P.c, Q.c, &pfs, 0.5), 0);
        fill_vertex M{mid, &mc};
        for (bool with_wedge : {false, true}) {
            SCOPED_TRACE(with_wedge);
            rec.reset(64, 64);
            ASSERT_EQ(constant_color_triangle(&pfs, &P, &Q, &R), 0);
            wedge_vertex_list side{false, nullptr, nullptr}, half{};
            ASSERT_EQ(make_wedge_median(&pfs, &half, &side, true, &P.p, &Q.p, &M.p), 0);
            ASSERT_EQ(constant_color_triangle(&pfs, &P, &M, &S), 0);
            ASSERT_EQ(constant_color_triangle(&pfs, &M, &Q, &S), 0);
            if (with_wedge) {
                ASSERT_EQ(terminate_wedge_vertex_list(&pfs, &side, P.c, Q.c), 0);
            } else {
                // Free the vertices without filling.
                for (auto* e : {side.first, side.first->next, side.last}) wedge_vertex_list_elem_release(&pfs, e);
            }
            const kq_fixed_point ta[3] = {P.p, Q.p, R.p}, tb[3] = {P.p, Q.p, S.p};
            int unpainted = 0;
            for (int y = 0; y < 64; ++y)
                for (int x = 0; x < 64; ++x) {
                    const double cx = (x + 0.5) * st_px, cy = (y + 0.5) * st_px;
                    // Inside the union: inside either triangle, or on the shared side.
                    const bool in = st_inside_triangle(ta, cx, cy, 0.5) || st_inside_triangle(tb, cx, cy, 0.5);
                    if (in && rec.painted(x, y) == 0) ++unpainted;
                }
            if (with_wedge) {
                EXPECT_EQ(unpainted, 0);
            } else {
                EXPECT_GT(unpainted, 0) << "the sliver is visible without its wedge";
            }
        }
    }
}

// A strip's colour is c0 at p0 and c1 at p1.  With linear colour each
// pixel centre takes the colour of its nearest point of the line (run on
// linearly over the half-pixel overhangs); when the device declines, the
// colour runs along y and the end colours are held over the overhangs.
TEST_F(ShadeTrapTest, PaddingColourFollowsTheSegment) {
    struct strip_case {
        const char* name;
        kq_fixed_point p0, p1;
    };
    const strip_case cases[] = {
        {"steep, leaning right", {20 * st_px, 6 * st_px}, {26 * st_px + 90, 30 * st_px + 40}},
        {"steep, leaning left", {40 * st_px + 17, 50 * st_px}, {30 * st_px, 20 * st_px + 200}},
        {"shallow (axes swapped)", {5 * st_px, 30 * st_px + 60}, {40 * st_px + 3, 21 * st_px}},
        {"short", {10 * st_px + 100, 10 * st_px}, {12 * st_px, 14 * st_px + 128}},
    };
    const float lo = 0.1f, hi = 0.9f;
    for (bool decline : {false, true}) {
        for (const strip_case& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.name << (decline ? ", declined" : ""));
            use_device(8, 1, 64, 64);
            dev.decline_linear = decline;
            const patch_color c0 = gray(lo * st_max), c1 = gray(hi * st_max);
            ASSERT_EQ(mesh_padding(&pfs, &c.p0, &c.p1, &c0, &c1), 0);
            const double ax = c.p0.x / 256.0, ay = c.p0.y / 256.0, bx = c.p1.x / 256.0, by = c.p1.y / 256.0;
            const double dx = bx - ax, dy = by - ay, len2 = dx * dx + dy * dy;
            const bool swapped = std::fabs(dx) > std::fabs(dy);
            int checked = 0;
            for (int y = 0; y < 64; ++y)
                for (int x = 0; x < 64; ++x) {
                    const kx_color_index v = rec.at(x, y);
                    if (v == rect_recorder::unpainted) continue;
                    const double cx = x + 0.5, cy = y + 0.5;
                    double u;
                    if (!decline) {
                        u = ((cx - ax) * dx + (cy - ay) * dy) / len2;
                    } else {
                        u = swapped ? (cx - ax) / dx : (cy - ay) / dy;
                    }
                    // Past the ends: run on with linear colour, held without.
                    if (decline) u = std::clamp(u, 0.0, 1.0);
                    // Declined, the colour is cut into pieces of one colour
                    // under a pixel long: half a pixel's change of colour.
                    const double step = (hi - lo) * 255.0 / std::fabs(swapped ? dx : dy);
                    EXPECT_NEAR(static_cast<double>(v), (lo + (hi - lo) * u) * 255.0, decline ? step / 2 + 1 : 1.5)
                        << x << "," << y;
                    ++checked;
                }
            EXPECT_GT(checked, 4);
        }
    }
}

TEST_F(ShadeTrapTest, BandsOfALongSideBeyondTheRectangleAreDropped) {
    // A trapezoid 200000 pixels tall through the 64 x 64 page whose colour
    // the device will not take linearly: it is halved down to rows of a
    // pixel only where the rows meet the page (in either axis), and the
    // rows drawn are those of the whole trapezoid drawn on a page tall
    // enough to hold it.
    const patch_color c0 = gray(0), c1 = gray(st_max);
    const fixed tall = 200000 * st_px;
    const kq_fixed_edge le{{-990 * st_px + 3, -tall / 2}, {1010 * st_px, tall / 2}},
        re{{-950 * st_px, -tall / 2}, {1050 * st_px + 9, tall / 2}};
    for (const bool swap : {false, true}) {
        SCOPED_TRACE(swap);
        use_device(8, 1, 64, 64);
        dev.decline_linear = true;
        ASSERT_EQ(decompose_linear_color(&pfs, &le, &re, -tall / 2, tall / 2, swap, &c0, &c1), 0);
        EXPECT_GT(calls.size(), 64u);
        EXPECT_LE(calls.size(), 2u * 64 + 64);
        EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                                [](const st_trap_call& c) { return c.ytop <= -st_px || c.ybot >= 65 * st_px; }),
                  0);
        const std::vector<kx_color_index> page = rec.pix;
        // The same with the rectangle holding the whole trapezoid.
        use_device(8, 1, 64, 64);
        dev.decline_linear = true;
        pfs.rect = kq_fixed_rect{{-tall, -tall}, {tall, tall}};
        pfs.splits_left = patch_split_budget(&pfs.rect);
        ASSERT_EQ(decompose_linear_color(&pfs, &le, &re, -tall / 2, tall / 2, swap, &c0, &c1), 0);
        EXPECT_GT(calls.size(), 100000u);
        EXPECT_EQ(rec.pix, page);
        EXPECT_GT(std::count_if(page.begin(), page.end(), [](kx_color_index v) { return v != rect_recorder::unpainted; }),
                  500);
    }
}

TEST_F(ShadeTrapTest, DecliningDevicePaintsTheSamePixels) {
    struct piece {
        kq_fixed_edge l, r;
        fixed ybot, ytop;
        float c0, c1;
        bool swap;
    };
    const piece pieces[] = {
        {{{st_px + 7, 0}, {10 * st_px, 60 * st_px}}, {{40 * st_px, 0}, {62 * st_px + 5, 60 * st_px}}, 3 * st_px + 11, 57 * st_px + 3, 0.1f, 0.35f, false},
        {{{0, 0}, {0, 64 * st_px}}, {{30 * st_px, 0}, {30 * st_px, 64 * st_px}}, 0, 64 * st_px, 0.6f, 0.4f, true},
    };
    std::vector<kx_color_index> reference;
    std::vector<int> ref_count;
    for (bool decline : {false, true}) {
        SCOPED_TRACE(decline);
        use_device(8, 1, 64, 64);
        dev.decline_linear = decline;
        for (const piece& p : pieces) {
            const patch_color c0 = gray(p.c0 * st_max), c1 = gray(p.c1 * st_max);
            ASSERT_EQ(decompose_linear_color(&pfs, &p.l, &p.r, p.ybot, p.ytop, p.swap, &c0, &c1), 0);
        }
        const kq_fixed_point a{5 * st_px, 60 * st_px}, b{50 * st_px, 3 * st_px};
        const patch_color pc0 = gray(0.2f * st_max), pc1 = gray(0.5f * st_max);
        ASSERT_EQ(mesh_padding(&pfs, &a, &b, &pc0, &pc1), 0);
        if (!decline) {
            reference = rec.pix;
            ref_count = rec.count;
            continue;
        }
        // smoothness is 0 in this state: one level.
        const int tolerance = static_cast<int>(pfs.smoothness * 255) + 1;
        for (std::size_t i = 0; i < rec.pix.size(); ++i) {
            ASSERT_EQ(rec.count[i] > 0, ref_count[i] > 0) << "pixel " << i;
            if (rec.count[i] > 0) {
                EXPECT_LE(std::abs(static_cast<int>(rec.pix[i]) - static_cast<int>(reference[i])), tolerance)
                    << "pixel " << i;
            }
        }
    }
}

}  // namespace
}  // namespace corvane
