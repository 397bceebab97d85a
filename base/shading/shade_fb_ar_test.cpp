// Axial and function-based shading fills on a 24-bit memory page: the
// regions before, inside and after the axis, the visible part of a long
// axis, a function-based shading against its function evaluated at each
// pixel centre, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/device/mem_device.h"
#include "base/shading/function_test_support.h"
#include "base/shading/shade_fb_ar.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/state/imager_state.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

// The expected colours come from arithmetic on the pixel centre or from evaluating the function
// itself, without another rasteriser. The fixture opens a small page under an identity CTM and
// blanks it; a test builds a function and a shading, paints through fill and reads the bytes back
// with px and painted. Tests that paint several times call blank between passes, while the others
// rely on the blank page left by SetUp. Shadings are freed before the function they refer to. The
// last test needs no page and checks the coordinate conversion alone.
constexpr int sfa_size = 64;
constexpr std::uint8_t sfa_blank = 0x5a;   // the page before painting; blue stays 0 where painted

// An exponential function of one input over [d0, d1] with three outputs.
kq_function_t* sfa_rgb_function(kq_memory_t* mem, std::initializer_list<float> c0, std::initializer_list<float> c1,
                                float d0 = 0, float d1 = 1) {
    kq_function_ElIn_params_t p{};
    p.m = 1;
    p.n = 3;
    p.Domain = testing::fnt_array<float>(mem, {d0, d1});
    p.C0 = testing::fnt_array<float>(mem, c0);
    p.C1 = testing::fnt_array<float>(mem, c1);
    p.N = 1;
    kq_function_t* f = nullptr;
    if (kq_function_ElIn_init(&f, &p, mem) < 0) kq_function_ElIn_free_params(&p, mem);
    return f;
}

class ShadeFbArTest : public testing::env_fixture {
public:
    void SetUp() override {
        ASSERT_EQ(kq_make_mem_device_with_copydevice(&dev, mem_devices[24], env.mem(), 0, nullptr), 0);
        dev->width = dev->height = sfa_size;
        dev->bitmap_allocator = env.mem();
        ASSERT_GE(kq_opendevice(dev), 0);
        // Needs the open device, since line_ptrs belongs to its page. Attaching the device to the
        // graphics state below must not erase this, as several tests paint or check without
        // blanking again.
        blank();
        pgs = kq_state_alloc(env.mem());
        ASSERT_NE(pgs, nullptr);
        kq_setdevice_no_erase(pgs, dev);
        const kq_matrix identity{1, 0, 0, 1, 0, 0};
        ASSERT_EQ(kq_setmatrix(pgs, &identity), 0);
        kq_setsmoothness(pgs, 0.004f);
        rgb = kq_cspace_new_DeviceRGB(env.mem());
    }
    void TearDown() override {
        rc_decrement_cs(rgb, "test");
        kq_state_free_chain(pgs);
        rc_decrement(dev, "test");
        // The base class comes last, because the objects released above were allocated from its
        // memory.
        env_fixture::TearDown();
    }
    void blank() {
        for (int y = 0; y < sfa_size; ++y) std::memset(dev->line_ptrs[y], sfa_blank, dev->raster);
    }
    const std::uint8_t* px(int x, int y) const { return dev->line_ptrs[y] + 3 * x; }
    // Looks at the blue byte alone, which is enough for the axial functions here, whose blue
    // output is 0. Where blue can take other values, as with the sampled function, the other two
    // bytes must be checked as well.
    bool painted(int x, int y) const { return px(x, y)[2] != sfa_blank; }
    // Paints the whole page through the procedure the shading carries, so its wiring is exercised
    // too. The clip is in 1/256 pixel, 64 * 256 = 16384.
    int fill(kq_shading_t* psh) {
        const kq_rect rect{{0, 0}, {sfa_size, sfa_size}};
        const kq_fixed_rect clip{{0, 0}, {sfa_size * 256, sfa_size * 256}};
        return psh->head.procs.fill_rectangle(psh, &rect, &clip, dev, pgs);
    }
    // The caller keeps fn, and one function can serve several shadings in turn. A failure is
    // reported with EXPECT, since ASSERT cannot be used in a function that returns a value, so
    // callers check the result for null.
    kq_shading_t* axial(float x0, float y0, float x1, float y1, float d0, float d1, bool e0, bool e1,
                        kq_function_t* fn) {
        kq_shading_A_params_t p;
        kq_shading_A_params_init(&p);
        p.ColorSpace = rgb;
        p.Coords[0] = x0;
        p.Coords[1] = y0;
        p.Coords[2] = x1;
        p.Coords[3] = y1;
        p.Domain[0] = d0;
        p.Domain[1] = d1;
        p.Function = fn;
        p.Extend[0] = e0;
        p.Extend[1] = e1;
        kq_shading_t* psh = nullptr;
        EXPECT_EQ(kq_shading_A_init(&psh, &p, env.mem()), 0);
        return psh;
    }

    kx_device_memory* dev = nullptr;
    kq_state* pgs = nullptr;
    kq_color_space* rgb = nullptr;
};

// Paints the same axis with and without Extend. Columns outside 16 to 48 must be blank in the
// first pass and carry the end colours in the second.
TEST_F(ShadeFbArTest, AxialPaintsItsEndsOnlyWhenExtended) {
    // Red to green along x from 16 to 48.
    kq_function_t* fn = sfa_rgb_function(env.mem(), {1, 0, 0}, {0, 1, 0});
    ASSERT_NE(fn, nullptr);
    for (const bool extend : {false, true}) {
        SCOPED_TRACE(extend ? "Extend both" : "no Extend");
        blank();
        kq_shading_t* psh = axial(16, 0, 48, 0, 0, 1, extend, extend, fn);
        ASSERT_NE(psh, nullptr);
        ASSERT_EQ(fill(psh), 0);
        kq_shading_free(psh, env.mem());
        int worst = 0, wrong_area = 0;
        for (int y = 0; y < sfa_size; ++y)
            for (int x = 0; x < sfa_size; ++x) {
                const double cx = x + 0.5;
                // Columns within a pixel of either end are left out, as their coverage depends on
                // rounding.
                if (std::fabs(cx - 16) < 1 || std::fabs(cx - 48) < 1) continue;
                const bool inside = cx > 16 && cx < 48;
                if (!inside && !extend) {
                    if (painted(x, y)) ++wrong_area;
                    continue;
                }
                if (!painted(x, y)) {
                    ++wrong_area;
                    continue;
                }
                // The clamp gives the end colours beyond the axis. At x = 32, t = 16.5 / 32 =
                // 0.516, so red should be 124 and green 131.
                const double t = std::clamp((cx - 16) / 32, 0.0, 1.0);
                // The blue byte is compared with 0 directly, so a stray blue value counts as an
                // error like the others.
                worst = std::max({worst, std::abs(px(x, y)[0] - static_cast<int>(std::lround(255 * (1 - t)))),
                                  std::abs(px(x, y)[1] - static_cast<int>(std::lround(255 * t))),
                                  static_cast<int>(px(x, y)[2])});
            }
        EXPECT_EQ(wrong_area, 0);
        EXPECT_LE(worst, 3);
    }
    kq_function_free(fn, true, env.mem());
}

TEST_F(ShadeFbArTest, AxialVisibleRangeRunsOverItsPartOfTheDomain) {
    // The page covers the axis from 0.4 to 0.6; Domain [1 0] runs t from
    // 1 - 0.4 to 1 - 0.6 across it (red = 1 - t, green = t).
    kq_function_t* fn = sfa_rgb_function(env.mem(), {1, 0, 0}, {0, 1, 0});
    kq_shading_t* psh = axial(-128, 5, 192, 5, 1, 0, false, false, fn);
    ASSERT_NE(psh, nullptr);
    ASSERT_EQ(fill(psh), 0);
    kq_shading_free(psh, env.mem());
    int worst = 0, unpainted = 0;
    for (int y = 0; y < sfa_size; ++y)
        for (int x = 0; x < sfa_size; ++x) {
            if (!painted(x, y)) {
                ++unpainted;
                continue;
            }
            // The axis is 320 long and starts at -128, so w is the position along it; the reversed
            // Domain makes t = 1 - w, and red, being 1 - t, equals w.
            const double w = (x + 0.5 + 128) / 320, t = 1 - w;
            worst = std::max({worst, std::abs(px(x, y)[0] - static_cast<int>(std::lround(255 * (1 - t)))),
                              std::abs(px(x, y)[1] - static_cast<int>(std::lround(255 * t)))});
        }
    EXPECT_EQ(unpainted, 0);
    EXPECT_LE(worst, 3);
    // Fixes the direction with plain numbers: the centre of column 0 has w = 128.5 / 320 = 0.402,
    // so red is 102; column 63 has w = 191.5 / 320 = 0.598, so red is 153.
    EXPECT_NEAR(px(0, 30)[0], 102, 3);
    EXPECT_NEAR(px(63, 30)[0], 153, 3);
    kq_function_free(fn, true, env.mem());
}

// Paints one sampled function under three matrices, comparing with kq_function_evaluate where the
// Domain falls on the page and expecting an untouched page where it does not.
TEST_F(ShadeFbArTest, FunctionBasedFollowsItsFunctionAndDomain) {
    // A 2 x 2 sampled function, bilinear, three outputs; Matrix maps the
    // unit Domain onto 40 x 40 pixels from (12, 12).
    std::vector<std::uint8_t> samples = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 0};
    kq_function_Sd_params_t fp{};
    fp.m = 2;
    fp.n = 3;
    fp.Domain = testing::fnt_array<float>(env.mem(), {0, 1, 0, 1});
    fp.Range = testing::fnt_array<float>(env.mem(), {0, 1, 0, 1, 0, 1});
    fp.Size = testing::fnt_array<int>(env.mem(), {2, 2});
    fp.Order = 1;
    fp.BitsPerSample = 8;
    data_source_init_bytes(&fp.DataSource, samples.data(), static_cast<std::uint32_t>(samples.size()));
    kq_function_t* fn = nullptr;
    ASSERT_EQ(kq_function_Sd_init(&fn, &fp, env.mem()), 0);
    const struct {
        const char* what;
        kq_matrix m;
        bool paints;
    } cases[] = {
        {"Domain on the page", {40, 0, 0, 40, 12, 12}, true},
        {"Domain right of the page", {40, 0, 0, 40, 80, 12}, false},
        {"Domain above the page", {40, 0, 0, 40, 12, -50}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        blank();
        kq_shading_Fb_params_t p;
        kq_shading_Fb_params_init(&p);
        p.ColorSpace = rgb;
        p.Matrix = c.m;
        p.Function = fn;
        kq_shading_t* psh = nullptr;
        ASSERT_EQ(kq_shading_Fb_init(&psh, &p, env.mem()), 0);
        ASSERT_EQ(fill(psh), 0);
        kq_shading_free(psh, env.mem());
        int worst = 0, wrong_area = 0, compared = 0;
        double sum = 0;
        for (int y = 0; y < sfa_size; ++y)
            for (int x = 0; x < sfa_size; ++x) {
                // Undoes the Matrix, a scale of 40 and a shift, to get the Domain position of the
                // pixel centre.
                const double u = (x + 0.5 - c.m.tx) / 40, v = (y + 0.5 - c.m.ty) / 40;
                // One pixel in Domain units. Pixels in the band this leaves around the border are
                // neither inside nor outside and go unchecked: column 12 of the first case has u =
                // 0.0125, below 0.025.
                const double margin = 1.0 / 40;
                const bool inside = u > margin && u < 1 - margin && v > margin && v < 1 - margin;
                const bool outside = u < -margin || u > 1 + margin || v < -margin || v > 1 + margin;
                if (outside && painted(x, y)) ++wrong_area;
                if (!inside) continue;
                // Blue may happen to equal the blank value in a painted pixel, so a pixel counts
                // as missed only if the three bytes are blank together.
                if (!painted(x, y) && px(x, y)[0] == sfa_blank && px(x, y)[1] == sfa_blank) {
                    ++wrong_area;
                    continue;
                }
                const float in[2] = {static_cast<float>(u), static_cast<float>(v)};
                float out[3];
                ASSERT_GE(kq_function_evaluate(fn, in, out), 0);
                for (int k = 0; k < 3; ++k) {
                    const int d = std::abs(px(x, y)[k] - static_cast<int>(std::lround(255 * out[k])));
                    worst = std::max(worst, d);
                    sum += d;
                }
                ++compared;
            }
        EXPECT_EQ(wrong_area, 0);
        EXPECT_LE(worst, 3);
        // The off-page cases compare no pixels, so the mean would divide by zero.
        if (compared > 0) {
            EXPECT_LT(sum / (3.0 * compared), 1.0);
        }
        // Ties the comparison to the case: the on-page Domain must have compared something, and
        // the others nothing.
        EXPECT_EQ(compared > 0, c.paints);
    }
    kq_function_free(fn, true, env.mem());
}

// Coincident ends must be accepted with a return of 0 and leave the page untouched, whatever
// Extend says. The page is not blanked between the passes because neither may change it.
TEST_F(ShadeFbArTest, AxialWithCoincidentEndsPaintsNothing) {
    kq_function_t* fn = sfa_rgb_function(env.mem(), {1, 0, 0}, {0, 1, 0});
    ASSERT_NE(fn, nullptr);
    for (const bool extend : {false, true}) {
        SCOPED_TRACE(extend ? "Extend both" : "no Extend");
        kq_shading_t* psh = axial(30, 20, 30, 20, 0, 1, extend, extend, fn);
        ASSERT_NE(psh, nullptr);
        EXPECT_EQ(fill(psh), 0);
        kq_shading_free(psh, env.mem());
        int painted_count = 0;
        for (int y = 0; y < sfa_size; ++y)
            for (int x = 0; x < sfa_size; ++x) painted_count += painted(x, y) ? 1 : 0;
        EXPECT_EQ(painted_count, 0);
    }
    kq_function_free(fn, true, env.mem());
}

// The axial shading can be created without a function, and the refusal comes when it is filled,
// before any painting.
TEST_F(ShadeFbArTest, ShadingWithoutFunctionIsRefused) {
    kq_shading_t* a = axial(0, 0, 64, 0, 0, 1, true, true, nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(fill(a), kq_error_rangecheck);
    kq_shading_free(a, env.mem());
    kq_shading_Fb_params_t p;
    kq_shading_Fb_params_init(&p);
    p.ColorSpace = rgb;
    p.Matrix = kq_matrix{64, 0, 0, 64, 0, 0};
    kq_shading_t* f = nullptr;
    // Creating this shading may itself be refused, which is acceptable; the fill is tested only if
    // creation succeeded.
    if (kq_shading_Fb_init(&f, &p, env.mem()) == 0) {
        EXPECT_EQ(fill(f), kq_error_rangecheck);
        kq_shading_free(f, env.mem());
    }
    int painted_count = 0;
    for (int y = 0; y < sfa_size; ++y)
        for (int x = 0; x < sfa_size; ++x) painted_count += painted(x, y) ? 1 : 0;
    EXPECT_EQ(painted_count, 0);
}

// Checks rounding and clamping with a matrix that gives 2x + 10 and 3y, so the expected values can
// be worked out by hand.
TEST(ShadeFbArTransform, ClampedTransformStaysInsideTheFixedRange) {
    kq_matrix_fixed fm{};
    const kq_matrix scale{2, 0, 0, 3, 10, 0};
    ASSERT_GE(kq_matrix_fixed_from_matrix(&fm, &scale), 0);
    const struct {
        double x, y;
        fixed fx, fy;
    } cases[] = {
        {1.5, 2, 13 * 256, 6 * 256},
        {0.00390625, -0.001, (10 * 256) + 2, 0},   // truncated towards zero
        {1e9, -1e9, 2147227647, -2147227647},
        {4193800, 2795870, 2147227647, 2147227647},   // 8387610 clamped
    };
    for (const auto& c : cases) {
        kq_fixed_point pt{};
        EXPECT_EQ(kq_point_transform2fixed_clamped(&fm, c.x, c.y, &pt), 0);
        EXPECT_EQ(pt.x, c.fx) << c.x;
        EXPECT_EQ(pt.y, c.fy) << c.y;
    }
}

}  // namespace
}  // namespace corvane
