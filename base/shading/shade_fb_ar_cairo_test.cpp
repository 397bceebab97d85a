// Axial shadings against cairo's linear gradients, an independent
// rasteriser: 30 generated cases (long and short axes, axes reaching far
// off the page, two-stop exponential and stitched n-stop functions, with
// and without Extend) on a 24-bit memory page and an RGB24 image surface.
// Pixels within a pixel of the ends of the axis are not compared.
#include <gtest/gtest.h>

#if __has_include(<cairo/cairo.h>)

#include <cairo/cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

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

constexpr int sfc_size = 96;
constexpr std::uint8_t sfc_blank = 0x5a;

struct sfc_stop {
    double offset;
    double rgb[3];
};

// An exponential function of one input, three outputs, from c0 to c1.
kq_function_t* sfc_segment(kq_memory_t* mem, const double* c0, const double* c1) {
    kq_function_ElIn_params_t p{};
    p.m = 1;
    p.n = 3;
    p.Domain = testing::fnt_array<float>(mem, {0, 1});
    p.C0 = testing::fnt_array<float>(
        mem, {static_cast<float>(c0[0]), static_cast<float>(c0[1]), static_cast<float>(c0[2])});
    p.C1 = testing::fnt_array<float>(
        mem, {static_cast<float>(c1[0]), static_cast<float>(c1[1]), static_cast<float>(c1[2])});
    p.N = 1;
    kq_function_t* f = nullptr;
    if (kq_function_ElIn_init(&f, &p, mem) < 0) kq_function_ElIn_free_params(&p, mem);
    return f;
}

// Two stops: one exponential function; more: a stitching function of one
// segment between each pair of stops.
kq_function_t* sfc_function(kq_memory_t* mem, const std::vector<sfc_stop>& stops) {
    if (stops.size() == 2) return sfc_segment(mem, stops[0].rgb, stops[1].rgb);
    const int k = static_cast<int>(stops.size()) - 1;
    kq_function_t** parts = nullptr;
    if (alloc_function_array(k, &parts, mem) < 0) return nullptr;
    std::vector<float> bounds, encode;
    for (std::size_t i = 0; i + 1 < stops.size(); ++i) {
        parts[i] = sfc_segment(mem, stops[i].rgb, stops[i + 1].rgb);
        if (i > 0) bounds.push_back(static_cast<float>(stops[i].offset));
        encode.push_back(0);
        encode.push_back(1);
    }
    kq_function_1ItSg_params_t p{};
    p.m = 1;
    p.n = 3;
    p.Domain = testing::fnt_array<float>(mem, {0, 1});
    p.k = k;
    p.Functions = parts;
    p.Bounds = testing::fnt_array<float>(mem, bounds);
    p.Encode = testing::fnt_array<float>(mem, encode);
    kq_function_t* f = nullptr;
    if (kq_function_1ItSg_init(&f, &p, mem) < 0) kq_function_1ItSg_free_params(&p, mem);
    return f;
}

class ShadeFbArCairoTest : public testing::env_fixture {
public:
    void SetUp() override {
        ASSERT_EQ(kq_make_mem_device_with_copydevice(&dev, mem_devices[24], env.mem(), 0, nullptr), 0);
        dev->width = dev->height = sfc_size;
        dev->bitmap_allocator = env.mem();
        ASSERT_GE(kq_opendevice(dev), 0);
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
        env_fixture::TearDown();
    }

    kx_device_memory* dev = nullptr;
    kq_state* pgs = nullptr;
    kq_color_space* rgb = nullptr;
};

TEST_F(ShadeFbArCairoTest, AxialMatchesCairoLinearGradients) {
    std::mt19937 rng(180);
    std::uniform_real_distribution<double> unit(0, 1), coord(-20, sfc_size + 20);
    int worst = 0, stray = 0;
    double sum = 0;
    long compared = 0;
    for (int n = 0; n < 30; ++n) {
        SCOPED_TRACE(n);
        double x0 = coord(rng), y0 = coord(rng), x1 = coord(rng), y1 = coord(rng);
        if (n % 5 == 3) {   // a short axis, under 3 pixels
            x1 = x0 + 3 * unit(rng) - 1.5;
            y1 = y0 + 3 * unit(rng) - 1.5;
        } else if (n % 5 == 4) {   // an axis reaching far off the page
            x1 = x0 + (x1 - x0) * 12;
            y1 = y0 + (y1 - y0) * 12;
        }
        const bool extend = n % 2 == 0;
        std::vector<sfc_stop> stops(n % 3 == 0 ? 4 : 2);
        for (std::size_t i = 0; i < stops.size(); ++i) {
            stops[i].offset = static_cast<double>(i) / static_cast<double>(stops.size() - 1);
            for (double& c : stops[i].rgb) c = unit(rng);
        }
        kq_function_t* fn = sfc_function(env.mem(), stops);
        ASSERT_NE(fn, nullptr);
        for (int y = 0; y < sfc_size; ++y) std::memset(dev->line_ptrs[y], sfc_blank, dev->raster);
        kq_shading_A_params_t p;
        kq_shading_A_params_init(&p);
        p.ColorSpace = rgb;
        const float coords[4] = {static_cast<float>(x0), static_cast<float>(y0), static_cast<float>(x1),
                                 static_cast<float>(y1)};
        std::memcpy(p.Coords, coords, sizeof coords);
        p.Function = fn;
        p.Extend[0] = p.Extend[1] = extend;
        kq_shading_t* psh = nullptr;
        ASSERT_EQ(kq_shading_A_init(&psh, &p, env.mem()), 0);
        const kq_rect rect{{0, 0}, {sfc_size, sfc_size}};
        const kq_fixed_rect clip{{0, 0}, {sfc_size * 256, sfc_size * 256}};
        ASSERT_EQ(psh->head.procs.fill_rectangle(psh, &rect, &clip, dev, pgs), 0);
        kq_shading_free(psh, env.mem());
        kq_function_free(fn, true, env.mem());

        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, sfc_size, sfc_size);
        cairo_t* cr = cairo_create(surface);
        cairo_pattern_t* lin = cairo_pattern_create_linear(coords[0], coords[1], coords[2], coords[3]);
        for (const auto& s : stops) cairo_pattern_add_color_stop_rgb(lin, s.offset, s.rgb[0], s.rgb[1], s.rgb[2]);
        cairo_pattern_set_extend(lin, extend ? CAIRO_EXTEND_PAD : CAIRO_EXTEND_NONE);
        cairo_set_source(cr, lin);
        cairo_paint(cr);
        cairo_surface_flush(surface);
        const unsigned char* data = cairo_image_surface_get_data(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        const double dx = coords[2] - coords[0], dy = coords[3] - coords[1], len = std::hypot(dx, dy);
        for (int y = 0; y < sfc_size; ++y)
            for (int x = 0; x < sfc_size; ++x) {
                const double w = ((x + 0.5 - coords[0]) * dx + (y + 0.5 - coords[1]) * dy) / (len * len);
                if (std::fabs(w) * len < 1 || std::fabs(w - 1) * len < 1) continue;
                const std::uint8_t* ours = dev->line_ptrs[y] + 3 * x;
                const bool ours_painted = !(ours[0] == sfc_blank && ours[1] == sfc_blank && ours[2] == sfc_blank);
                if (!extend && (w < 0 || w > 1)) {
                    if (ours_painted) ++stray;
                    continue;
                }
                if (!ours_painted) {
                    ++stray;
                    continue;
                }
                std::uint32_t c;
                std::memcpy(&c, data + y * stride + 4 * x, 4);
                const int theirs[3] = {static_cast<int>((c >> 16) & 0xff), static_cast<int>((c >> 8) & 0xff),
                                       static_cast<int>(c & 0xff)};
                for (int k = 0; k < 3; ++k) {
                    const int d = std::abs(ours[k] - theirs[k]);
                    worst = std::max(worst, d);
                    sum += d;
                }
                ++compared;
            }
        cairo_pattern_destroy(lin);
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
    }
    const double mean = compared ? sum / (3.0 * static_cast<double>(compared)) : 0;
    std::printf("axial against cairo: %ld pixels, worst %d, mean %.3f\n", compared, worst, mean);
    EXPECT_EQ(stray, 0);
    EXPECT_GT(compared, 30L * sfc_size * sfc_size / 4);
    EXPECT_LE(worst, 3);
    EXPECT_LT(mean, 1.0);
}

}  // namespace
}  // namespace corvane

#endif  // cairo
