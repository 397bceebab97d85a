// Radial shading fill on a 24-bit memory page, against the colour the
// shading gives each pixel centre worked out exactly: small shadings
// painted whole, shadings far larger than the page whose visible range is
// worked out first, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/device/mem_device.h"
#include "base/shading/function_test_support.h"
#include "base/shading/radial_test_support.h"
#include "base/shading/shade_fb_ar.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/state/imager_state.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

constexpr int srt_size = 64;
constexpr std::uint8_t srt_blank = 0x5a;   // blue stays 0 where painted

// Red at t = 0 to green at t = 1.
kq_function_t* srt_red_green(kq_memory_t* mem) {
    kq_function_ElIn_params_t p{};
    p.m = 1;
    p.n = 3;
    p.Domain = testing::fnt_array<float>(mem, {0, 1});
    p.C0 = testing::fnt_array<float>(mem, {1, 0, 0});
    p.C1 = testing::fnt_array<float>(mem, {0, 1, 0});
    p.N = 1;
    kq_function_t* f = nullptr;
    if (kq_function_ElIn_init(&f, &p, mem) < 0) kq_function_ElIn_free_params(&p, mem);
    return f;
}

// Red and green in turn, full on and off, over three equal pieces of a
// stitching function: 0 to 255 and back within a third of the range.
constexpr float srt_zigzag[4][2] = {{0, 1}, {1, 0}, {0, 1}, {1, 0}};

kq_function_t* srt_zigzag_function(kq_memory_t* mem) {
    kq_function_t** parts = nullptr;
    if (alloc_function_array(3, &parts, mem) < 0) return nullptr;
    for (int i = 0; i < 3; ++i) {
        kq_function_ElIn_params_t e{};
        e.m = 1;
        e.n = 3;
        e.Domain = testing::fnt_array<float>(mem, {0, 1});
        e.C0 = testing::fnt_array<float>(mem, {srt_zigzag[i][0], srt_zigzag[i][1], 0});
        e.C1 = testing::fnt_array<float>(mem, {srt_zigzag[i + 1][0], srt_zigzag[i + 1][1], 0});
        e.N = 1;
        if (kq_function_ElIn_init(&parts[i], &e, mem) < 0) kq_function_ElIn_free_params(&e, mem);
    }
    kq_function_1ItSg_params_t p{};
    p.m = 1;
    p.n = 3;
    p.Domain = testing::fnt_array<float>(mem, {0, 1});
    p.k = 3;
    p.Functions = parts;
    p.Bounds = testing::fnt_array<float>(mem, {1.0f / 3, 2.0f / 3});
    p.Encode = testing::fnt_array<float>(mem, {0, 1, 0, 1, 0, 1});
    kq_function_t* f = nullptr;
    if (kq_function_1ItSg_init(&f, &p, mem) < 0) kq_function_1ItSg_free_params(&p, mem);
    return f;
}

// The zigzag's red and green at t, in levels.
void srt_zigzag_at(double t, double out[2]) {
    const double st = std::clamp(t, 0.0, 1.0) * 3;
    const int i = std::min(static_cast<int>(st), 2);
    const double f = st - i;
    for (int k = 0; k < 2; ++k) out[k] = 255 * (srt_zigzag[i][k] + f * (srt_zigzag[i + 1][k] - srt_zigzag[i][k]));
}

struct srt_tally {
    int compared = 0, wrong_area = 0, worst = 0;
};

class ShadeRadialTest : public testing::env_fixture {
public:
    void SetUp() override {
        ASSERT_EQ(kq_make_mem_device_with_copydevice(&dev, mem_devices[24], env.mem(), 0, nullptr), 0);
        dev->width = dev->height = srt_size;
        dev->bitmap_allocator = env.mem();
        ASSERT_GE(kq_opendevice(dev), 0);
        blank();
        pgs = kq_state_alloc(env.mem());
        ASSERT_NE(pgs, nullptr);
        kq_setdevice_no_erase(pgs, dev);
        const kq_matrix identity{1, 0, 0, 1, 0, 0};
        ASSERT_EQ(kq_setmatrix(pgs, &identity), 0);
        kq_setsmoothness(pgs, 0.004f);
        // The annulus's arcs are cut into quadrangles along their flattened
        // sides: a fine flatness keeps the positions, and so the colours,
        // close to the circles.
        kq_setflat(pgs, 0.1);
        rgb = kq_cspace_new_DeviceRGB(env.mem());
        fn = srt_red_green(env.mem());
        ASSERT_NE(fn, nullptr);
    }
    void TearDown() override {
        if (fn) kq_function_free(fn, true, env.mem());
        rc_decrement_cs(rgb, "test");
        kq_state_free_chain(pgs);
        rc_decrement(dev, "test");
        env_fixture::TearDown();
    }
    void blank() {
        for (int y = 0; y < srt_size; ++y) std::memset(dev->line_ptrs[y], srt_blank, dev->raster);
    }
    const std::uint8_t* px(int x, int y) const { return dev->line_ptrs[y] + 3 * x; }
    bool painted(int x, int y) const { return px(x, y)[2] != srt_blank; }
    int painted_count() const {
        int n = 0;
        for (int y = 0; y < srt_size; ++y)
            for (int x = 0; x < srt_size; ++x) n += painted(x, y) ? 1 : 0;
        return n;
    }

    // Fills the page with the radial shading of g, Domain [0 1].
    int fill(const testing::radial_case_geometry& g, kq_function_t* function) {
        kq_shading_R_params_t p;
        kq_shading_R_params_init(&p);
        p.ColorSpace = rgb;
        const float coords[6] = {static_cast<float>(g.x0), static_cast<float>(g.y0), static_cast<float>(g.r0),
                                 static_cast<float>(g.x1), static_cast<float>(g.y1), static_cast<float>(g.r1)};
        std::memcpy(p.Coords, coords, sizeof coords);
        p.Function = function;
        p.Extend[0] = g.extend0;
        p.Extend[1] = g.extend1;
        kq_shading_t* psh = nullptr;
        const int made = kq_shading_R_init(&psh, &p, env.mem());
        EXPECT_EQ(made, 0);
        if (made < 0) return made;
        const kq_rect rect{{0, 0}, {srt_size, srt_size}};
        const kq_fixed_rect clip{{0, 0}, {srt_size * 256, srt_size * 256}};
        const int code = psh->head.procs.fill_rectangle(psh, &rect, &clip, dev, pgs);
        kq_shading_free(psh, env.mem());
        return code;
    }

    // Every pixel whose neighbours a pixel away agree with it on being
    // painted (and by which of the two circles through them): unpainted where the shading gives no circle, else within
    // reach of the exact colour.
    srt_tally compare_exact(const testing::radial_case_geometry& g) const {
        srt_tally tally;
        for (int y = 0; y < srt_size; ++y)
            for (int x = 0; x < srt_size; ++x) {
                const double cx = x + 0.5, cy = y + 0.5;
                const auto s = testing::radial_exact_s(g, cx, cy);
                const bool edge = testing::radial_near_edge(g, cx, cy);
                if (edge) continue;
                if (!s) {
                    if (painted(x, y)) ++tally.wrong_area;
                    continue;
                }
                if (!painted(x, y)) {
                    ++tally.wrong_area;
                    continue;
                }
                // The circles are flattened to a tenth of a pixel: the
                // colour may be the one a third of a pixel away.
                int lo[2] = {255, 255}, hi[2] = {0, 0};
                for (const auto& [ox, oy] : {std::pair{0.0, 0.0}, {0.34, 0.0}, {-0.34, 0.0}, {0.0, 0.34}, {0.0, -0.34}}) {
                    const auto so = testing::radial_exact_s(g, cx + ox, cy + oy);
                    const double t = std::clamp(so.value_or(*s), 0.0, 1.0);
                    const int c[2] = {static_cast<int>(std::lround(255 * (1 - t))), static_cast<int>(std::lround(255 * t))};
                    for (int k = 0; k < 2; ++k) {
                        lo[k] = std::min(lo[k], c[k]);
                        hi[k] = std::max(hi[k], c[k]);
                    }
                }
                for (int k = 0; k < 2; ++k) {
                    const int v = px(x, y)[k];
                    const int e = v < lo[k] ? lo[k] - v : v > hi[k] ? v - hi[k] : 0;
                    tally.worst = std::max(tally.worst, e);
                }
                tally.worst = std::max(tally.worst, static_cast<int>(px(x, y)[2]));
                ++tally.compared;
            }
        return tally;
    }

    kx_device_memory* dev = nullptr;
    kq_state* pgs = nullptr;
    kq_color_space* rgb = nullptr;
    kq_function_t* fn = nullptr;
};

TEST_F(ShadeRadialTest, PaintsWhatTheCirclesCover) {
    const struct {
        const char* what;
        testing::radial_case_geometry g;
        int min_compared;
    } cases[] = {
        {"concentric, both Extends", {32, 32, 8, 32, 32, 20, true, true}, 3500},
        {"concentric, no Extend", {32, 32, 8, 32, 32, 20, false, false}, 800},
        {"circle 1 inside circle 0, both Extends", {30, 34, 28, 38, 30, 6, true, true}, 3400},
        {"a cone from a point", {10, 10, 0, 40, 36, 18, false, false}, 800},
        {"a cone, both Extends", {12, 20, 4, 40, 36, 16, true, true}, 1400},
        {"nearly a cylinder, both Extends", {10, 24, 10, 50, 30, 12, true, true}, 1000},
        {"internally tangent circles, Extend[0]", {-8, 32, 30, 8, 32, 46, true, false}, 2000},
        {"internally tangent circles, both Extends", {30, 32, 16, 46, 32, 32, true, true}, 2000},
        {"internally tangent, circle 1 inside, both Extends", {46, 32, 32, 30, 32, 16, true, true}, 2000},
        {"far larger than the page, a thin visible range", {32, -3000, 3000, 32, -3000, 3500, false, false}, 3600},
        // The family's circles touch in one of the perturbed runs of the
        // visible range: the corners' roots there come from the linear case.
        {"far larger, circles touching in a perturbed run", {-3560, 32, 400, 32, 32, 4080, false, false}, 3600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        blank();
        ASSERT_EQ(fill(c.g, fn), 0);
        const srt_tally tally = compare_exact(c.g);
        EXPECT_EQ(tally.wrong_area, 0);
        EXPECT_LE(tally.worst, 3);
        EXPECT_GE(tally.compared, c.min_compared);
    }
}

// A stitched function turning every third of the way, on circles whose
// colour changes by up to a hundred levels a pixel (towards the tangent
// point of internally tangent circles, and across a cone): each pixel
// centre away from the edges within 3 levels of the exact colour at that
// very centre.  Pieces straddling a turn, pieces and thin bands held to
// one colour, and chords standing off their circles by the usual
// flatness all miss by more there.
TEST_F(ShadeRadialTest, SteepStitchedColoursAtThePixelCentre) {
    kq_function_t* zigzag = srt_zigzag_function(env.mem());
    ASSERT_NE(zigzag, nullptr);
    const struct {
        const char* what;
        testing::radial_case_geometry g;
    } cases[] = {
        {"internally tangent circles", {30, 32, 16, 46, 32, 32, false, false}},
        {"circle 1 inside circle 0", {30, 34, 28, 38, 30, 6, false, false}},
        {"a cone", {12, 20, 4, 40, 36, 16, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        blank();
        ASSERT_EQ(fill(c.g, zigzag), 0);
        int worst = 0, compared = 0, wrong_area = 0;
        for (int y = 0; y < srt_size; ++y)
            for (int x = 0; x < srt_size; ++x) {
                const double cx = x + 0.5, cy = y + 0.5;
                if (testing::radial_near_edge(c.g, cx, cy)) continue;
                const auto s = testing::radial_exact_s(c.g, cx, cy);
                if (painted(x, y) != s.has_value()) ++wrong_area;
                if (!s || !painted(x, y)) continue;
                double exact[2];
                srt_zigzag_at(*s, exact);
                // Steeper than a hundred levels a pixel, a fiftieth of a
                // pixel (the circles' own approximation) is worth more than
                // 2 levels: such centres are left out.
                const auto sx = testing::radial_exact_s(c.g, cx + 0.05, cy);
                const auto sy = testing::radial_exact_s(c.g, cx, cy + 0.05);
                if (!sx || !sy || std::hypot(*sx - *s, *sy - *s) / 0.05 * 3 * 255 > 100) continue;
                for (int k = 0; k < 2; ++k)
                    worst = std::max(worst, static_cast<int>(std::lround(std::fabs(px(x, y)[k] - exact[k]))));
                ++compared;
            }
        EXPECT_EQ(wrong_area, 0);
        EXPECT_GT(compared, 600);
        EXPECT_LE(worst, 3);
    }
    kq_function_free(zigzag, true, env.mem());
}

TEST_F(ShadeRadialTest, ConcentricExtendsPaintTheEndColours) {
    ASSERT_EQ(fill({32, 32, 8, 32, 32, 20, true, true}, fn), 0);
    EXPECT_EQ(painted_count(), srt_size * srt_size);
    // The inner disc in the colour at 0, beyond circle 1 the colour at 1.
    for (const auto& [x, y] : {std::pair{32, 32}, {28, 34}, {35, 30}}) {
        EXPECT_NEAR(px(x, y)[0], 255, 1);
        EXPECT_NEAR(px(x, y)[1], 0, 1);
    }
    for (const auto& [x, y] : {std::pair{0, 0}, {63, 63}, {63, 0}, {5, 60}}) {
        EXPECT_NEAR(px(x, y)[0], 0, 1);
        EXPECT_NEAR(px(x, y)[1], 255, 1);
    }
}

TEST_F(ShadeRadialTest, PageInsideTheStartExtensionIsOneColourOrNothing) {
    const testing::radial_case_geometry shapes[] = {
        {32, 32, 1000, 32, 32, 2000, false, false},
        {2000, 32, 3000, 2100, 32, 4000, false, false},
    };
    for (testing::radial_case_geometry g : shapes) {
        for (const bool extend : {false, true}) {
            SCOPED_TRACE(::testing::Message() << g.x0 << (extend ? " with Extend" : " without Extend"));
            g.extend0 = extend;
            blank();
            ASSERT_EQ(fill(g, fn), 0);
            if (!extend) {
                EXPECT_EQ(painted_count(), 0);
                continue;
            }
            int off = 0;
            for (int y = 0; y < srt_size; ++y)
                for (int x = 0; x < srt_size; ++x)
                    if (px(x, y)[0] != 255 || px(x, y)[1] != 0 || px(x, y)[2] != 0) ++off;
            EXPECT_EQ(off, 0);
        }
    }
}

TEST_F(ShadeRadialTest, RefusalsAndEmptyShadings) {
    EXPECT_EQ(fill({32, 32, 0, 40, 40, 0, true, true}, fn), 0);
    EXPECT_EQ(painted_count(), 0);
    EXPECT_EQ(fill({32, 32, 4, 40, 40, 20, true, true}, nullptr), kq_error_rangecheck);
    EXPECT_EQ(painted_count(), 0);
    // A family moving by exactly its change of radius has no circle past
    // the rectangle to find.
    const kq_rect rect{{0, 0}, {64, 64}};
    double x = 0, y = 0, r = 0;
    EXPECT_EQ(R_outer_circle(nullptr, &rect, 0, 0, 10, 20, 0, 30, &x, &y, &r), kq_error_unregistered);
    EXPECT_EQ(R_outer_circle(nullptr, &rect, 0, 0, 10, 20, 1, 12, &x, &y, &r), 0);
    EXPECT_NEAR(x - r, 64, 1e-9);   // the circle found has just left the rectangle
}

}  // namespace
}  // namespace corvane
