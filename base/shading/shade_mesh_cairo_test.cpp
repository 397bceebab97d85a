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
#include "base/shading/shade_patch.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/state/imager_state.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

// Paints meshes and patches into a 24-bit memory page, draws the same geometry with cairo, and
// compares both with colours worked out independently. The fixture owns the device, graphics state
// and colour space; a test builds float vertex data, makes a shading from it, passes it to fill
// and then reads the page. Triangle tests go through compare and smc_expect, while the patch test
// has its own comparison loop, with smc_coons_exact as the reference for its Coons half. Pixels
// near an edge are left out, so the checks concern colour and coverage inside shapes and not the
// exact outline.
constexpr int smc_size = 160;
constexpr float smc_smoothness = 0.02f;

// Positions are in device pixels, as the fixture sets an identity matrix; colour components run
// from 0 to 1.
struct smc_vertex {
    double x, y;
    double rgb[3];
};
using smc_triangle = std::array<smc_vertex, 3>;

class ShadeMeshCairoTest : public testing::env_fixture {
public:
    // Size and allocator are set before the device is opened, since line_ptrs and raster are used
    // straight afterwards. The rows are zeroed so that the page starts black like the cairo
    // surface.
    void SetUp() override {
        ASSERT_EQ(kq_make_mem_device_with_copydevice(&dev, mem_devices[24], env.mem(), 0, nullptr), 0);
        dev->width = dev->height = smc_size;
        dev->bitmap_allocator = env.mem();
        ASSERT_GE(kq_opendevice(dev), 0);
        for (int y = 0; y < smc_size; ++y) std::memset(dev->line_ptrs[y], 0, dev->raster);
        pgs = kq_state_alloc(env.mem());
        ASSERT_NE(pgs, nullptr);
        kq_setdevice_no_erase(pgs, dev);
        // With the identity matrix one unit is one pixel and row y of the page is line_ptrs[y],
        // the same layout as a cairo image surface, so no flip is needed in the comparison.
        const kq_matrix identity{1, 0, 0, 1, 0, 0};
        ASSERT_EQ(kq_setmatrix(pgs, &identity), 0);
        kq_setsmoothness(pgs, smc_smoothness);
        rgb = kq_cspace_new_DeviceRGB(env.mem());
    }
    // The objects were made with the environment's allocator, so the base fixture is torn down
    // after they are released.
    void TearDown() override {
        rc_decrement_cs(rgb, "test");
        kq_state_free_chain(pgs);
        rc_decrement(dev, "test");
        env_fixture::TearDown();
    }
    // Consumes the shading: it is freed whether or not the fill succeeds, so the caller must not
    // use psh afterwards.
    int fill(kq_shading_t* psh) {
        // The clip is in fixed units, 256 to a pixel: 160 pixels become 40960.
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
        // Differences are in colour levels of 0 to 255. The worst values are per channel and the
        // means are taken over three channels of the compared pixels.
        int worst_exact = 0, worst_cairo = 0;
        double mean_exact = 0, mean_cairo = 0;
        int compared = 0, compared_cairo = 0;
    };
    // Draws the triangles with cairo in the same order as the fill, then walks the page once and
    // gathers both comparisons. Everything cairo allocates here is destroyed before returning.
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
                // The fourth corner repeats the first: i = 0, 1, 2, 3 takes vertices 0, 1, 2, 0,
                // so the zero-length side has a single colour.
                const smc_vertex& v = t[i % 3];
                cairo_mesh_pattern_set_corner_color_rgb(mesh, static_cast<unsigned>(i), v.rgb[0], v.rgb[1], v.rgb[2]);
            }
            cairo_mesh_pattern_end_patch(mesh);
        }
        cairo_set_source(cr, mesh);
        cairo_paint(cr);
        // Drawing may still be pending in cairo; the flush must come before the pixels are read
        // through the data pointer.
        cairo_surface_flush(surface);
        const unsigned char* data = cairo_image_surface_get_data(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        smc_result r;
        double sum_exact = 0, sum_cairo = 0;
        for (int y = 0; y < smc_size; ++y)
            for (int x = 0; x < smc_size; ++x) {
                const double px = x + 0.5, py = y + 0.5;
                // Near an edge the two rasterisers may give a pixel to different sides, and our
                // padding strips reach past the triangle, so such pixels say nothing about colour.
                if (near_edge(tris, px, py)) continue;
                double exact[3];
                if (!exact_color(tris, px, py, exact)) continue;
                std::uint32_t c;
                // An RGB24 pixel is a 32-bit word in native byte order with red in bits 16 to 23,
                // so it is loaded whole and shifted. Our page holds three bytes a pixel, red
                // first.
                std::memcpy(&c, data + y * stride + 4 * x, 4);
                const std::uint8_t* ours = dev->line_ptrs[y] + 3 * x;
                const int theirs[3] = {static_cast<int>((c >> 16) & 0xff), static_cast<int>((c >> 8) & 0xff),
                                       static_cast<int>(c & 0xff)};
                bool cairo_exact = true;
                for (int k = 0; k < 3; ++k) {
                    const double d = std::fabs(ours[k] - exact[k]);
                    // Rounds to the nearest level with halves going down: a difference of 2.5
                    // counts as 2, and 2.6 as 3. The sum for the mean keeps the unrounded value.
                    r.worst_exact = std::max(r.worst_exact, static_cast<int>(std::ceil(d - 0.5)));
                    sum_exact += d;
                    // One channel more than 2 levels off is enough to drop the pixel from the
                    // cairo comparison; it still counts against the exact colour.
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
        // Each compared pixel added three channel differences, hence the 3; with no pixel compared
        // the mean is 0 and not a division by zero.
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
            // A triangle without area would divide by zero and has no inside.
            if (det == 0) continue;
            const double l1 = ((px - t[0].x) * (t[2].y - t[0].y) - (t[2].x - t[0].x) * (py - t[0].y)) / det;
            const double l2 = ((t[1].x - t[0].x) * (py - t[0].y) - (px - t[0].x) * (t[1].y - t[0].y)) / det;
            if (l1 < 0 || l2 < 0 || l1 + l2 > 1) continue;
            // There is no early return: a later triangle overwrites the colour, as it does on the
            // page.
            for (int k = 0; k < 3; ++k) out[k] = 255 * ((1 - l1 - l2) * t[0].rgb[k] + l1 * t[1].rgb[k] + l2 * t[2].rgb[k]);
            found = true;
        }
        return found;
    }
    // Measures the distance to every side as a segment, including sides hidden under later
    // triangles. That drops some usable pixels but none that matter for the edges.
    static bool near_edge(const std::vector<smc_triangle>& tris, double px, double py) {
        for (const auto& t : tris)
            for (int i = 0; i < 3; ++i) {
                const smc_vertex &a = t[i], &b = t[(i + 1) % 3];
                const double dx = b.x - a.x, dy = b.y - a.y, len2 = dx * dx + dy * dy;
                // The clamp keeps the nearest point on the segment. For the side (0,0)-(10,0) and
                // the point (12, 0.5), u would be 1.2 and becomes 1, giving a distance of about
                // 2.06 and not the 0.5 to the endless line. A side of zero length is treated as
                // its start point.
                const double u = len2 > 0 ? std::clamp(((px - a.x) * dx + (py - a.y) * dy) / len2, 0.0, 1.0) : 0;
                if (std::hypot(px - (a.x + u * dx), py - (a.y + u * dy)) <= 1.0) return true;
            }
        return false;
    }
    // The three objects below belong to the fixture: made in SetUp and released in TearDown.
    kx_device_memory* dev = nullptr;
    kq_state* pgs = nullptr;
    kq_color_space* rgb = nullptr;
};

// The smoothness expressed in levels plus a margin of 2: 0.02 * 255 is 5.1, cut to 5, so the bound
// is 7.
const int smc_bound = static_cast<int>(smc_smoothness * 255) + 2;

void smc_expect(const ShadeMeshCairoTest::smc_result& r, int min_compared) {
    // Without a minimum count the other checks could pass on a page where hardly a pixel was
    // compared.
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
    // The fixed seed repeats the same triangles from run to run with a given standard library.
    std::mt19937 rng(178);
    // Staying 2 pixels inside the page keeps the triangles clear of the clip.
    std::uniform_real_distribution<double> coord(2, smc_size - 2), level(0, 1);
    std::vector<smc_triangle> tris;
    std::vector<float> data;
    for (int i = 0; i < 20; ++i) {
        smc_triangle t;
        for (auto& v : t) {
            // Sixteenths of a pixel are whole fixed units, so the page and the reference use the
            // same geometry: 37.43 becomes 37.4375, which is 9584 units of 1/256.
            v.x = std::round(coord(rng) * 16) / 16;
            v.y = std::round(coord(rng) * 16) / 16;
            // Components are whole levels divided by 255, so the corner colours can be met exactly
            // in 8 bits.
            for (double& c : v.rgb) c = std::round(level(rng) * 255) / 255;
            // Six floats a vertex: the flag, x, y and three components. Flag 0 on the first vertex
            // starts a fresh triangle, and the fill reads and ignores those of the other two.
            // Twenty triangles make 360 floats.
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
    // At least an eighth of the page, 3200 pixels, has to be compared.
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
            // Columns 0 and 5 get no shift in x, and rows 0 and 5 none in y, so the lattice fills
            // exactly the square from 10 to 150. Elsewhere the jitter is at most 6 against a
            // spacing of 28, which keeps horizontal neighbours at least 16 pixels apart in x.
            v.x = std::round((10 + c * 28 + (c % 5 ? jitter(rng) : 0)) * 16) / 16;
            v.y = std::round((10 + r * 28 + (r % 5 ? jitter(rng) : 0)) * 16) / 16;
            // Red rises by 51 levels a column and green by 51 a row; blue cycles through 0, 128
            // and 255 along the diagonals.
            v.rgb[0] = std::round(255 * c / 5.0) / 255;
            v.rgb[1] = std::round(255 * r / 5.0) / 255;
            v.rgb[2] = std::round(255 * ((r + c) % 3) / 2.0) / 255;
            // Lattice data has no flags: five floats a vertex, row after row.
            data.insert(data.end(), {static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.rgb[0]),
                                     static_cast<float>(v.rgb[1]), static_cast<float>(v.rgb[2])});
        }
    std::vector<smc_triangle> tris;
    for (int r = 1; r < 6; ++r)
        for (int c = 1; c < 6; ++c) {
            // Each cell is cut along the diagonal from its upper right to its lower left vertex,
            // in the same order as the lattice fill does it. The other diagonal would interpolate
            // different colours inside the cell, and the comparison would fail.
            tris.push_back({grid[r - 1][c - 1], grid[r - 1][c], grid[r][c - 1]});
            tris.push_back({grid[r - 1][c], grid[r][c - 1], grid[r][c]});
        }
    kq_shading_LfGt_params_t p;
    kq_shading_LfGt_params_init(&p);
    p.ColorSpace = rgb;
    // Must equal the width of grid, or the fill would join vertices from different rows.
    p.VerticesPerRow = 6;
    data_source_init_floats(&p.DataSource, data.data(), static_cast<std::uint32_t>(data.size()));
    kq_shading_t* psh = nullptr;
    ASSERT_EQ(kq_shading_LfGt_init(&psh, &p, env.mem()), 0);
    ASSERT_EQ(fill(psh), 0);
    const smc_result r = compare(tris);
    // The lattice covers 140 x 140 = 19600 pixels, so about half must remain once those near the
    // sides are dropped.
    smc_expect(r, 10000);
}

// ---- Patches ----------------------------------------------------------------------------------

struct smc_patch {
    // Side s uses points 3s to 3s + 3, the last taken modulo 12, so corners sit at 0, 3, 6 and 9
    // and neighbouring sides share one.
    double pt[12][2];        // corner 0, two controls, corner 1, ... (the data order)
    double interior[4][2];   // tensor patches only
    double rgb[4][3];        // corner colours
};

// The patch's boundary as a polyline of 4 x 64 segments.
std::vector<std::array<double, 2>> smc_outline(const smc_patch& p) {
    std::vector<std::array<double, 2>> out;
    for (int side = 0; side < 4; ++side) {
        const double* a = p.pt[3 * side];
        const double* b = p.pt[3 * side + 1];
        const double* c = p.pt[3 * side + 2];
        // Side 3 uses points 9, 10, 11 and then 0, which closes the outline.
        const double* d = p.pt[(3 * side + 3) % 12];
        for (int i = 0; i < 64; ++i) {
            // t stops at 63/64 because the next side begins with the end point, so no corner is
            // stored twice. The user of the polyline joins its last point to its first.
            const double t = i / 64.0, u = 1 - t;
            out.push_back({u * u * u * a[0] + 3 * u * u * t * b[0] + 3 * u * t * t * c[0] + t * t * t * d[0],
                           u * u * u * a[1] + 3 * u * u * t * b[1] + 3 * u * t * t * c[1] + t * t * t * d[1]});
        }
    }
    return out;
}

// The exact colour of Coons patches at pixel centres, found by sampling each
// patch's surface densely (u and v in steps of 1/512) and keeping for each
// pixel the sample of the last patch (patches paint in order) nearest its
// centre, within a tenth of a pixel; -1 where no sample comes that near.
std::vector<std::array<double, 3>> smc_coons_exact(const std::vector<smc_patch>& patches) {
    // A negative first component marks a pixel that no sample came near.
    std::vector<std::array<double, 3>> col(smc_size * smc_size, {-1, -1, -1});
    std::vector<double> best(smc_size * smc_size, 0.1);
    std::vector<int> owner(smc_size * smc_size, -1);
    int index = -1;
    auto bez = [](const double* a, const double* b, const double* c, const double* d, double t, int k) {
        const double u = 1 - t;
        return u * u * u * a[k] + 3 * u * u * t * b[k] + 3 * u * t * t * c[k] + t * t * t * d[k];
    };
    for (const auto& p : patches) {
        ++index;
        const double *k0 = p.pt[0], *k1 = p.pt[3], *k2 = p.pt[6], *k3 = p.pt[9];
        // For a cell 36 pixels wide, 512 steps put samples about 0.07 pixel apart, close enough
        // for the limit of 0.1 to be met at pixel centres.
        for (int iu = 0; iu <= 512; ++iu)
            for (int iv = 0; iv <= 512; ++iv) {
                const double u = iu / 512.0, v = iv / 512.0;
                double q[2];
                for (int k = 0; k < 2; ++k) {
                    // u runs from corner 0 to corner 3 and v from corner 0 to corner 1. The data
                    // goes round the boundary, so the sides k0-k3 and k3-k2 are read backwards:
                    // points 0, 11, 10, 9 and 9, 8, 7, 6.
                    const double U0 = bez(k0, p.pt[11], p.pt[10], k3, u, k), U1 = bez(k1, p.pt[4], p.pt[5], k2, u, k);
                    const double V0 = bez(k0, p.pt[1], p.pt[2], k1, v, k), V1 = bez(k3, p.pt[8], p.pt[7], k2, v, k);
                    // The surface is the sum of the two blends between opposite sides less the
                    // bilinear blend of the corners, which the sum counts twice. At u = v = 0 it
                    // gives k0 + k0 - k0 = k0.
                    q[k] = U0 * (1 - v) + U1 * v + V0 * (1 - u) + V1 * u -
                           ((k0[k] * (1 - u) + k3[k] * u) * (1 - v) + (k1[k] * (1 - u) + k2[k] * u) * v);
                }
                const int x = static_cast<int>(std::floor(q[0])), y = static_cast<int>(std::floor(q[1]));
                // Samples off the page have no pixel to colour and would index outside the arrays.
                if (x < 0 || y < 0 || x >= smc_size || y >= smc_size) continue;
                const double d = std::hypot(q[0] - (x + 0.5), q[1] - (y + 0.5));
                const std::size_t at = static_cast<std::size_t>(y) * smc_size + x;
                // Within one patch only a nearer sample replaces the stored one, but a later patch
                // takes over the pixel at any distance below 0.1: its sample at 0.09 beats an
                // earlier patch's at 0.02, because it is painted on top.
                if (d >= 0.1 || (owner[at] == index && d >= best[at])) continue;
                owner[at] = index;
                best[at] = d;
                // The colour is bilinear in u and v, with corner 1 at u = 0, v = 1 and corner 3 at
                // u = 1, v = 0, matching the corners of the surface above.
                for (int c = 0; c < 3; ++c)
                    col[at][c] = 255 * ((p.rgb[0][c] * (1 - u) + p.rgb[3][c] * u) * (1 - v) +
                                        (p.rgb[1][c] * (1 - u) + p.rgb[2][c] * u) * v);
            }
    }
    return col;
}

TEST_F(ShadeMeshCairoTest, CoonsGridAndTensorPatchMatchCairo) {
    // Curved patches are cut into quadrangles along their flattened sides:
    // a fine flatness keeps the positions, and so the colours, close.
    const float smoothness = smc_smoothness;
    const int bound = static_cast<int>(smoothness * 255) + 2;
    kq_setflat(pgs, 0.1);
    for (int kind = 0; kind < 2; ++kind) {
        SCOPED_TRACE(kind == 0 ? "Coons grid" : "tensor patch");
        // The page still holds the previous kind's painting, which would hide unpainted pixels.
        for (int y = 0; y < smc_size; ++y) std::memset(dev->line_ptrs[y], 0, dev->raster);
        std::vector<smc_patch> patches;
        if (kind == 0) {
            // A 4 x 4 grid of cells 36 pixels wide whose inner sides bow.
            auto corner = [](int i, int j) {
                // Inner corners move 3 pixels in x on odd rows and 2 in y on odd columns, while
                // the outer ones keep to the square from 8 to 152: corner(1, 1) is (47, 46) and
                // corner(0, 1) is (8, 44).
                return std::array<double, 2>{8 + 36.0 * i + (i % 4 ? 3.0 * (j % 2) : 0), 8 + 36.0 * j + (j % 4 ? 2.0 * (i % 2) : 0)};
            };
            for (int gj = 0; gj < 4; ++gj)
                for (int gi = 0; gi < 4; ++gi) {
                    smc_patch p{};
                    // The corners go round the cell starting along y, the order in which the patch
                    // data lists them.
                    const std::array<double, 2> k[4] = {corner(gi, gj), corner(gi, gj + 1), corner(gi + 1, gj + 1),
                                                        corner(gi + 1, gj)};
                    for (int side = 0; side < 4; ++side) {
                        const auto a = k[side], b = k[(side + 1) % 4];
                        // Bow sides inside the grid by the same amount both ways.
                        const double nx = -(b[1] - a[1]) / 36, ny = (b[0] - a[0]) / 36;
                        // Both controls move 4 pixels along the perpendicular, which carries the
                        // middle of the curve 3 pixels out, as the two controls together weigh 3/4
                        // there.
                        const double bow = 4.0 * ((side + gi + gj) % 2 ? 1 : -1) * (side == 0 || side == 3 ? 1 : -1);
                        p.pt[3 * side][0] = a[0];
                        p.pt[3 * side][1] = a[1];
                        for (int c = 1; c <= 2; ++c) {
                            p.pt[3 * side + c][0] = a[0] + (b[0] - a[0]) * c / 3 + bow * nx;
                            p.pt[3 * side + c][1] = a[1] + (b[1] - a[1]) * c / 3 + bow * ny;
                        }
                    }
                    for (int c = 0; c < 4; ++c) {
                        const auto q = k[c];
                        p.rgb[c][0] = std::round(255 * q[0] / smc_size) / 255;
                        p.rgb[c][1] = std::round(255 * q[1] / smc_size) / 255;
                        // Blue stays between 0.2 and 0.8, so no point of the grid is black. The
                        // loop below takes a black cairo pixel to lie outside the patches and
                        // relies on this.
                        p.rgb[c][2] = ((c + gi) % 2) ? 0.8 : 0.2;
                    }
                    patches.push_back(p);
                }
        } else {
            smc_patch p{};
            // Corners are at entries 0, 3, 6 and 9, near the corners of the page; the other
            // entries are the controls that curve the sides.
            const double pts[12][2] = {{10, 10}, {20, 60}, {5, 110}, {12, 150}, {60, 140}, {100, 155},
                                       {150, 148}, {140, 100}, {155, 50}, {148, 12}, {100, 20}, {50, 5}};
            std::memcpy(p.pt, pts, sizeof pts);
            // Listed in corner order, each interior point lying towards the corner of the same
            // index. The same order goes into the float data and into cairo's control points.
            const double in[4][2] = {{60, 40}, {40, 110}, {110, 120}, {120, 45}};
            std::memcpy(p.interior, in, sizeof in);
            // Blending red, green, blue and yellow never gives black, so the black test for the
            // outside holds for this patch too.
            const double cols[4][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}};
            std::memcpy(p.rgb, cols, sizeof cols);
            patches.push_back(p);
        }
        // Float data: flag 0, twelve points, (tensor) four interior points, four colours.
        std::vector<float> data;
        for (const auto& p : patches) {
            // With flag 0 a patch stands alone and brings its complete outline: 1 + 24 + 12 = 37
            // floats for a Coons patch, and 8 more, 45 in all, for the tensor patch.
            data.push_back(0);
            for (const auto& q : p.pt) data.insert(data.end(), {static_cast<float>(q[0]), static_cast<float>(q[1])});
            if (kind == 1)
                for (const auto& q : p.interior) data.insert(data.end(), {static_cast<float>(q[0]), static_cast<float>(q[1])});
            for (const auto& c : p.rgb)
                data.insert(data.end(), {static_cast<float>(c[0]), static_cast<float>(c[1]), static_cast<float>(c[2])});
        }
        kq_shading_t* psh = nullptr;
        if (kind == 0) {
            kq_shading_Cp_params_t prm;
            kq_shading_Cp_params_init(&prm);
            prm.ColorSpace = rgb;
            data_source_init_floats(&prm.DataSource, data.data(), static_cast<std::uint32_t>(data.size()));
            ASSERT_EQ(kq_shading_Cp_init(&psh, &prm, env.mem()), 0);
        } else {
            kq_shading_Tpp_params_t prm;
            kq_shading_Tpp_params_init(&prm);
            prm.ColorSpace = rgb;
            data_source_init_floats(&prm.DataSource, data.data(), static_cast<std::uint32_t>(data.size()));
            ASSERT_EQ(kq_shading_Tpp_init(&psh, &prm, env.mem()), 0);
        }
        ASSERT_EQ(fill(psh), 0);

        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, smc_size, smc_size);
        cairo_t* cr = cairo_create(surface);
        cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_paint(cr);
        cairo_pattern_t* mesh = cairo_pattern_create_mesh();
        for (const auto& p : patches) {
            cairo_mesh_pattern_begin_patch(mesh);
            cairo_mesh_pattern_move_to(mesh, p.pt[0][0], p.pt[0][1]);
            // A curve starts at the current point, so only its two controls and its end are
            // passed; the fourth ends at point 0 and closes the patch.
            for (int side = 0; side < 4; ++side) {
                const double* e = p.pt[(3 * side + 3) % 12];
                cairo_mesh_pattern_curve_to(mesh, p.pt[3 * side + 1][0], p.pt[3 * side + 1][1], p.pt[3 * side + 2][0],
                                            p.pt[3 * side + 2][1], e[0], e[1]);
            }
            // For a Coons patch the interior points are left to cairo, which derives them from the
            // sides.
            if (kind == 1)
                for (unsigned i = 0; i < 4; ++i)
                    cairo_mesh_pattern_set_control_point(mesh, i, p.interior[i][0], p.interior[i][1]);
            for (unsigned c = 0; c < 4; ++c)
                cairo_mesh_pattern_set_corner_color_rgb(mesh, c, p.rgb[c][0], p.rgb[c][1], p.rgb[c][2]);
            cairo_mesh_pattern_end_patch(mesh);
        }
        cairo_set_source(cr, mesh);
        cairo_paint(cr);
        cairo_surface_flush(surface);
        const unsigned char* cdata = cairo_image_surface_get_data(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        std::vector<std::vector<std::array<double, 2>>> outlines;
        for (const auto& p : patches) outlines.push_back(smc_outline(p));
        std::vector<std::array<double, 3>> exact;
        // The table stays empty for the tensor patch, so it may be indexed only when kind is 0.
        if (kind == 0) exact = smc_coons_exact(patches);
        int worst = 0, compared = 0, unpainted = 0, worst_exact = 0, compared_exact = 0;
        double sum = 0, sum_exact = 0;
        for (int y = 0; y < smc_size; ++y)
            for (int x = 0; x < smc_size; ++x) {
                const double px = x + 0.5, py = y + 0.5;
                bool near = false;
                for (const auto& o : outlines) {
                    // The search stops at the first segment within a pixel. Inner sides between
                    // patches count as well, since neighbouring patches meet there and may differ
                    // in colour.
                    for (std::size_t i = 0; i < o.size() && !near; ++i) {
                        const auto& a = o[i];
                        // The wrap joins the last point to the first and so closes the polyline.
                        const auto& b = o[(i + 1) % o.size()];
                        const double dx = b[0] - a[0], dy = b[1] - a[1], len2 = dx * dx + dy * dy;
                        const double u = len2 > 0 ? std::clamp(((px - a[0]) * dx + (py - a[1]) * dy) / len2, 0.0, 1.0) : 0;
                        near = std::hypot(px - (a[0] + u * dx), py - (a[1] + u * dy)) <= 1.0;
                    }
                    if (near) break;
                }
                if (near) continue;
                std::uint32_t c;
                std::memcpy(&c, cdata + y * stride + 4 * x, 4);
                if ((c & 0xffffff) == 0) continue;   // outside the patches (cairo paints no black there)
                const std::uint8_t* ours = dev->line_ptrs[y] + 3 * x;
                // Cairo painted here and the pixel is more than a pixel from the outlines, so
                // black on our page means a hole in the fill. It is counted before the checks
                // below can skip the pixel.
                if (ours[0] == 0 && ours[1] == 0 && ours[2] == 0) ++unpainted;
                const int theirs[3] = {static_cast<int>((c >> 16) & 0xff), static_cast<int>((c >> 8) & 0xff),
                                       static_cast<int>(c & 0xff)};
                // Against the exact colour where it is known; against cairo
                // where cairo itself is within 2 levels of it (or, for the
                // tensor patch, everywhere).
                bool cairo_exact = true;
                if (kind == 0) {
                    const auto& e = exact[static_cast<std::size_t>(y) * smc_size + x];
                    // Testing the first component is enough, because a sample writes the three
                    // together.
                    if (e[0] < 0) continue;
                    for (int k = 0; k < 3; ++k) {
                        const double d = std::fabs(ours[k] - e[k]);
                        worst_exact = std::max(worst_exact, static_cast<int>(std::ceil(d - 0.5)));
                        sum_exact += d;
                        cairo_exact = cairo_exact && std::fabs(theirs[k] - e[k]) <= 2;
                    }
                    ++compared_exact;
                }
                if (!cairo_exact) continue;
                for (int k = 0; k < 3; ++k) {
                    const int d = std::abs(ours[k] - theirs[k]);
                    worst = std::max(worst, d);
                    sum += d;
                }
                ++compared;
            }
        cairo_pattern_destroy(mesh);
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
        const double mean = compared ? sum / (3.0 * compared) : 0;
        const double mean_exact = compared_exact ? sum_exact / (3.0 * compared_exact) : 0;
        std::printf("%s: %d pixels against the exact colour, worst %d, mean %.3f; %d with cairo, worst %d, mean %.3f; "
                    "unpainted %d\n",
                    kind == 0 ? "Coons grid" : "tensor patch", compared_exact, worst_exact, mean_exact, compared, worst,
                    mean, unpainted);
        if (kind == 0) {
            EXPECT_GT(compared_exact, 10000);
            EXPECT_LE(worst_exact, bound);
            EXPECT_LT(mean_exact, 1.0);
        }
        EXPECT_GT(compared, 3000);
        // A hole would also show as a large difference, but only at compared pixels; this count
        // covers the skipped ones too.
        EXPECT_EQ(unpainted, 0);
        EXPECT_LE(worst, bound);
        EXPECT_LT(mean, 1.5);
    }
}

}  // namespace
}  // namespace corvane

#endif
