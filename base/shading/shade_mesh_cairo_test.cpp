// Gouraud triangle meshes against cairo, an independent rasteriser: random
// free-form triangles and a 6 x 6 lattice painted into a 24-bit memory page
// and by cairo's mesh pattern into an image surface (one patch a triangle,
// its fourth side of zero length ending where it began, which is exactly a
// Gouraud triangle; no antialiasing).  Away from the triangles' edges the
// two pages agree within the colour tolerance.
#include <gtest/gtest.h>

#if __has_include(<cairo/cairo.h>)

#include <cairo/cairo.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "base/device/device_mgmt.h"
#include "base/device/mem_device.h"
#include "base/shading/shade_mesh.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/state/imager_state.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

constexpr int smc_size = 160;
constexpr float smc_smoothness = 0.02f;

struct smc_vertex {
    double x, y;
    double rgb[3];
};
using smc_triangle = std::array<smc_vertex, 3>;

class ShadeMeshCairoTest : public testing::env_fixture {
public:
    void SetUp() override {
        ASSERT_EQ(kq_make_mem_device_with_copydevice(&dev, mem_devices[24], env.mem(), 0, nullptr), 0);
        dev->width = dev->height = smc_size;
        dev->bitmap_allocator = env.mem();
        ASSERT_GE(kq_opendevice(dev), 0);
        for (int y = 0; y < smc_size; ++y) std::memset(dev->line_ptrs[y], 0, dev->raster);
        pgs = kq_state_alloc(env.mem());
        ASSERT_NE(pgs, nullptr);
        kq_setdevice_no_erase(pgs, dev);
        const kq_matrix identity{1, 0, 0, 1, 0, 0};
        ASSERT_EQ(kq_setmatrix(pgs, &identity), 0);
        kq_setsmoothness(pgs, smc_smoothness);
        rgb = kq_cspace_new_DeviceRGB(env.mem());
    }
    void TearDown() override {
        rc_decrement_cs(rgb, "test");
        kq_state_free_chain(pgs);
        rc_decrement(dev, "test");
        env_fixture::TearDown();
    }
    int fill(kq_shading_t* psh) {
        const kq_fixed_rect clip{{0, 0}, {smc_size * 256, smc_size * 256}};
        const int code = psh->head.procs.fill_rectangle(psh, nullptr, &clip, dev, pgs);
        kq_shading_free(psh, env.mem());
        return code;
    }
    // Compares the page, at pixel centres more than a pixel away from every
    // edge, with the exact Gouraud colour (the last triangle holding the
    // centre, as both paint in order) and with cairo's page.  cairo's mesh
    // rasteriser itself strays from the exact colour by several levels in
    // places; the comparison with cairo counts the pixels where cairo is
    // within 2 levels of the exact colour.
    struct smc_result {
        int worst_exact = 0, worst_cairo = 0;
        double mean_exact = 0, mean_cairo = 0;
        int compared = 0, compared_cairo = 0;
    };
    smc_result compare(const std::vector<smc_triangle>& tris) {
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, smc_size, smc_size);
        cairo_t* cr = cairo_create(surface);
        cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_paint(cr);
        cairo_pattern_t* mesh = cairo_pattern_create_mesh();
        for (const auto& t : tris) {
            cairo_mesh_pattern_begin_patch(mesh);
            cairo_mesh_pattern_move_to(mesh, t[0].x, t[0].y);
            cairo_mesh_pattern_line_to(mesh, t[1].x, t[1].y);
            cairo_mesh_pattern_line_to(mesh, t[2].x, t[2].y);
            cairo_mesh_pattern_line_to(mesh, t[0].x, t[0].y);
            for (int i = 0; i < 4; ++i) {
                const smc_vertex& v = t[i % 3];
                cairo_mesh_pattern_set_corner_color_rgb(mesh, static_cast<unsigned>(i), v.rgb[0], v.rgb[1], v.rgb[2]);
            }
            cairo_mesh_pattern_end_patch(mesh);
        }
        cairo_set_source(cr, mesh);
        cairo_paint(cr);
        cairo_surface_flush(surface);
        const unsigned char* data = cairo_image_surface_get_data(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        smc_result r;
        double sum_exact = 0, sum_cairo = 0;
        for (int y = 0; y < smc_size; ++y)
            for (int x = 0; x < smc_size; ++x) {
                const double px = x + 0.5, py = y + 0.5;
                if (near_edge(tris, px, py)) continue;
                double exact[3];
                if (!exact_color(tris, px, py, exact)) continue;
                std::uint32_t c;
                std::memcpy(&c, data + y * stride + 4 * x, 4);
                const std::uint8_t* ours = dev->line_ptrs[y] + 3 * x;
                const int theirs[3] = {static_cast<int>((c >> 16) & 0xff), static_cast<int>((c >> 8) & 0xff),
                                       static_cast<int>(c & 0xff)};
                bool cairo_exact = true;
                for (int k = 0; k < 3; ++k) {
                    const double d = std::fabs(ours[k] - exact[k]);
                    r.worst_exact = std::max(r.worst_exact, static_cast<int>(std::ceil(d - 0.5)));
                    sum_exact += d;
                    cairo_exact = cairo_exact && std::fabs(theirs[k] - exact[k]) <= 2;
                }
                ++r.compared;
                if (!cairo_exact) continue;
                for (int k = 0; k < 3; ++k) {
                    const int d = std::abs(ours[k] - theirs[k]);
                    r.worst_cairo = std::max(r.worst_cairo, d);
                    sum_cairo += d;
                }
                ++r.compared_cairo;
            }
        r.mean_exact = r.compared ? sum_exact / (3.0 * r.compared) : 0;
        r.mean_cairo = r.compared_cairo ? sum_cairo / (3.0 * r.compared_cairo) : 0;
        cairo_pattern_destroy(mesh);
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
        return r;
    }
    // The colour (0-255) of the last triangle holding the point; false
    // outside them all.
    static bool exact_color(const std::vector<smc_triangle>& tris, double px, double py, double out[3]) {
        bool found = false;
        for (const auto& t : tris) {
            const double det = (t[1].x - t[0].x) * (t[2].y - t[0].y) - (t[2].x - t[0].x) * (t[1].y - t[0].y);
            if (det == 0) continue;
            const double l1 = ((px - t[0].x) * (t[2].y - t[0].y) - (t[2].x - t[0].x) * (py - t[0].y)) / det;
            const double l2 = ((t[1].x - t[0].x) * (py - t[0].y) - (px - t[0].x) * (t[1].y - t[0].y)) / det;
            if (l1 < 0 || l2 < 0 || l1 + l2 > 1) continue;
            for (int k = 0; k < 3; ++k) out[k] = 255 * ((1 - l1 - l2) * t[0].rgb[k] + l1 * t[1].rgb[k] + l2 * t[2].rgb[k]);
            found = true;
        }
        return found;
    }
    static bool near_edge(const std::vector<smc_triangle>& tris, double px, double py) {
        for (const auto& t : tris)
            for (int i = 0; i < 3; ++i) {
                const smc_vertex &a = t[i], &b = t[(i + 1) % 3];
                const double dx = b.x - a.x, dy = b.y - a.y, len2 = dx * dx + dy * dy;
                const double u = len2 > 0 ? std::clamp(((px - a.x) * dx + (py - a.y) * dy) / len2, 0.0, 1.0) : 0;
                if (std::hypot(px - (a.x + u * dx), py - (a.y + u * dy)) <= 1.0) return true;
            }
        return false;
    }
    kx_device_memory* dev = nullptr;
    kq_state* pgs = nullptr;
    kq_color_space* rgb = nullptr;
};

const int smc_bound = static_cast<int>(smc_smoothness * 255) + 2;

void smc_expect(const ShadeMeshCairoTest::smc_result& r, int min_compared) {
    EXPECT_GT(r.compared, min_compared);
    EXPECT_LE(r.worst_exact, smc_bound);
    EXPECT_LT(r.mean_exact, 1.0);
    // Where cairo is within 2 levels of the exact colour (a fifth of the
    // pixels at least), the two pages agree within the same bound; the mean
    // allows for our colours being truncated where cairo's are rounded.
    EXPECT_GT(r.compared_cairo, r.compared / 5);
    EXPECT_LE(r.worst_cairo, smc_bound);
    EXPECT_LT(r.mean_cairo, 1.5);
    std::printf("compared %d pixels: worst %d, mean %.3f from the exact colour; %d of them with cairo: worst %d, "
                "mean %.3f\n",
                r.compared, r.worst_exact, r.mean_exact, r.compared_cairo, r.worst_cairo, r.mean_cairo);
}

TEST_F(ShadeMeshCairoTest, RandomFreeFormTrianglesMatchCairo) {
    std::mt19937 rng(178);
    std::uniform_real_distribution<double> coord(2, smc_size - 2), level(0, 1);
    std::vector<smc_triangle> tris;
    std::vector<float> data;
    for (int i = 0; i < 20; ++i) {
        smc_triangle t;
        for (auto& v : t) {
            v.x = std::round(coord(rng) * 16) / 16;
            v.y = std::round(coord(rng) * 16) / 16;
            for (double& c : v.rgb) c = std::round(level(rng) * 255) / 255;
            data.insert(data.end(), {0.0f, static_cast<float>(v.x), static_cast<float>(v.y),
                                     static_cast<float>(v.rgb[0]), static_cast<float>(v.rgb[1]),
                                     static_cast<float>(v.rgb[2])});
        }
        tris.push_back(t);
    }
    kq_shading_FfGt_params_t p;
    kq_shading_FfGt_params_init(&p);
    p.ColorSpace = rgb;
    data_source_init_floats(&p.DataSource, data.data(), static_cast<std::uint32_t>(data.size()));
    kq_shading_t* psh = nullptr;
    ASSERT_EQ(kq_shading_FfGt_init(&psh, &p, env.mem()), 0);
    ASSERT_EQ(fill(psh), 0);
    const smc_result r = compare(tris);
    smc_expect(r, smc_size * smc_size / 8);
}

TEST_F(ShadeMeshCairoTest, LatticeMatchesCairo) {
    // 6 x 6 vertices on a jittered grid, colours varying smoothly.
    std::mt19937 rng(6);
    std::uniform_real_distribution<double> jitter(-6, 6);
    smc_vertex grid[6][6];
    std::vector<float> data;
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 6; ++c) {
            smc_vertex& v = grid[r][c];
            v.x = std::round((10 + c * 28 + (c % 5 ? jitter(rng) : 0)) * 16) / 16;
            v.y = std::round((10 + r * 28 + (r % 5 ? jitter(rng) : 0)) * 16) / 16;
            v.rgb[0] = std::round(255 * c / 5.0) / 255;
            v.rgb[1] = std::round(255 * r / 5.0) / 255;
            v.rgb[2] = std::round(255 * ((r + c) % 3) / 2.0) / 255;
            data.insert(data.end(), {static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.rgb[0]),
                                     static_cast<float>(v.rgb[1]), static_cast<float>(v.rgb[2])});
        }
    std::vector<smc_triangle> tris;
    for (int r = 1; r < 6; ++r)
        for (int c = 1; c < 6; ++c) {
            tris.push_back({grid[r - 1][c - 1], grid[r - 1][c], grid[r][c - 1]});
            tris.push_back({grid[r - 1][c], grid[r][c - 1], grid[r][c]});
        }
    kq_shading_LfGt_params_t p;
    kq_shading_LfGt_params_init(&p);
    p.ColorSpace = rgb;
    p.VerticesPerRow = 6;
    data_source_init_floats(&p.DataSource, data.data(), static_cast<std::uint32_t>(data.size()));
    kq_shading_t* psh = nullptr;
    ASSERT_EQ(kq_shading_LfGt_init(&psh, &p, env.mem()), 0);
    ASSERT_EQ(fill(psh), 0);
    const smc_result r = compare(tris);
    smc_expect(r, 10000);
}

}  // namespace
}  // namespace corvane

#endif
