// Mesh shadings: the data reader (packed and float data), triangle
// subdivision on recording devices, the free-form and lattice fills, and
// the band-list entry for declined linear-colour triangles.
#include "base/shading/shade_mesh.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "base/color/cmap_procs.h"
#include "base/color/color_encode.h"
#include "base/color/color_remap.h"
#include "base/color/indexed_cspace.h"
#include "base/core/errors.h"
#include "base/device/default_bitmap_test_device.h"
#include "base/device/device.h"
#include "base/device/device_color_defaults.h"
#include "base/path/path.h"
#include "base/shading/function_test_support.h"
#include "base/shading/shade_patch.h"
#include "base/shading/shade_reader.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/state/imager_state.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

constexpr fixed smt_px = 256;

// ---- The reader ---------------------------------------------------------------------------

class ShadeReaderTest : public testing::env_fixture {
protected:
    void SetUp() override {
        pgs = kq_state_alloc(env.mem());
        ASSERT_NE(pgs, nullptr);
        const kq_matrix identity{1, 0, 0, 1, 0, 0};
        ASSERT_EQ(kq_setmatrix(pgs, &identity), 0);
        gray = kq_cspace_new_DeviceGray(env.mem());
        rgb = kq_cspace_new_DeviceRGB(env.mem());
        kq_shading_FfGt_params_init(&params);
        params.ColorSpace = gray;
    }
    void TearDown() override {
        rc_decrement_cs(gray, "test");
        rc_decrement_cs(rgb, "test");
        kq_state_free_chain(pgs);
        env_fixture::TearDown();
    }
    void packed(std::vector<std::uint8_t> data, int bpc, int bpcomp, std::vector<float> decode) {
        bytes = std::move(data);
        dec = std::move(decode);
        data_source_init_bytes(&params.DataSource, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        params.BitsPerCoordinate = bpc;
        params.BitsPerComponent = bpcomp;
        params.Decode = dec.empty() ? nullptr : dec.data();
        params.num_Decode = static_cast<int>(dec.size());
        shade_next_init(&cs, &params, pgs);
    }
    void floats(std::vector<float> data) {
        nums = std::move(data);
        data_source_init_floats(&params.DataSource, nums.data(), static_cast<std::uint32_t>(nums.size()));
        params.BitsPerCoordinate = 32;
        params.BitsPerComponent = 16;
        params.Decode = nullptr;
        params.num_Decode = 0;
        shade_next_init(&cs, &params, pgs);
    }
    kq_state* pgs = nullptr;
    kq_color_space* gray = nullptr;
    kq_color_space* rgb = nullptr;
    kq_shading_FfGt_params_t params{};
    shade_coord_stream cs{};
    std::vector<std::uint8_t> bytes;
    std::vector<float> dec, nums;
};

TEST_F(ShadeReaderTest, PackedFieldsRunAcrossBytesAndFlagsStartOnAByte) {
    // 12-bit x = 0xabc and y = 0x123 take three bytes; the 8-bit colour is
    // the fourth byte; a flag after the vertex is the fifth.
    packed({0xab, 0xc1, 0x23, 0x66, 0x02}, 12, 8, {0, 4095, 0, 4095, 0, 1});
    patch_color c{};
    fill_vertex v{{0, 0}, &c};
    ASSERT_EQ(shade_next_vertex(&cs, &v, &c), 0);
    EXPECT_EQ(v.p.x, 0xabc * smt_px);
    EXPECT_EQ(v.p.y, 0x123 * smt_px);
    EXPECT_FLOAT_EQ(c.cc.paint.values[0], 0x66 / 255.0f);
    EXPECT_EQ(shade_next_flag(&cs, 8), 2);
    EXPECT_FALSE(cs_eod(&cs));
    // Past the end: -15 with at_end.
    EXPECT_EQ(shade_next_flag(&cs, 8), kq_error_rangecheck);
    EXPECT_TRUE(cs_eod(&cs));

    // 4-bit coordinates and a 4-bit colour end mid-byte: the flag skips the
    // rest of that byte.
    packed({0x12, 0x3f, 0x05}, 4, 4, {0, 15, 0, 15, 0, 15});
    kq_fixed_point pt;
    ASSERT_EQ(shade_next_coords(&cs, &pt, 1), 0);
    EXPECT_EQ(pt.x, 1 * smt_px);
    EXPECT_EQ(pt.y, 2 * smt_px);
    float col[shading_max_components] = {};
    ASSERT_EQ(shade_next_color(&cs, col), 0);
    EXPECT_FLOAT_EQ(col[0], 3);
    EXPECT_EQ(shade_next_flag(&cs, 8), 5);

    // Decode ends: 32 bits of ones are the max, 1-bit 1 and 0 max and min.
    packed({0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00}, 32, 8, {0, 100, -7, 50, 0, 1});
    ASSERT_EQ(shade_next_coords(&cs, &pt, 1), 0);
    EXPECT_EQ(pt.x, 100 * smt_px);
    EXPECT_EQ(pt.y, -7 * smt_px);
    packed({0x80}, 1, 8, {10, 20, 30, 40, 0, 1});
    ASSERT_EQ(shade_next_coords(&cs, &pt, 1), 0);
    EXPECT_EQ(pt.x, 20 * smt_px);
    EXPECT_EQ(pt.y, 30 * smt_px);

    // Data ending in the middle of a value.
    packed({0xab}, 12, 8, {0, 4095, 0, 4095, 0, 1});
    EXPECT_EQ(shade_next_coords(&cs, &pt, 1), kq_error_rangecheck);
    EXPECT_TRUE(cs_eod(&cs));
    // Packed data without Decode are refused, not read.
    packed({0xab, 0xcd, 0xef}, 12, 8, {});
    EXPECT_EQ(shade_next_coords(&cs, &pt, 1), kq_error_rangecheck);
    EXPECT_EQ(shade_next_color(&cs, col), kq_error_rangecheck);
}

TEST_F(ShadeReaderTest, FloatDataFlagsCoordinatesAndColours) {
    const struct {
        float value;
        int bits;
        int expect;
    } flags[] = {{1.0f, 2, 1}, {3.0f, 2, 3}, {1.5f, 2, kq_error_rangecheck}, {4.0f, 2, kq_error_rangecheck},
                 {-1.0f, 8, kq_error_rangecheck}, {255.0f, 8, 255}};
    for (const auto& f : flags) {
        SCOPED_TRACE(f.value);
        floats({f.value});
        EXPECT_EQ(shade_next_flag(&cs, f.bits), f.expect);
        EXPECT_FALSE(cs_eod(&cs)) << "a malformed value is not the end of the data";
    }
    // Coordinates and colours pass unchanged (no Decode in float data).
    floats({-3.25f, 7.5f, 0.25f, 9.0f});
    kq_fixed_point pt;
    ASSERT_EQ(shade_next_coords(&cs, &pt, 1), 0);
    EXPECT_EQ(pt.x, -832);
    EXPECT_EQ(pt.y, 1920);
    float col[shading_max_components] = {};
    ASSERT_EQ(shade_next_color(&cs, col), 0);
    EXPECT_FLOAT_EQ(col[0], 0.25f);
    // NaN and infinities are refused, not passed on.
    floats({std::nanf(""), 1.0f});
    EXPECT_EQ(shade_next_coords(&cs, &pt, 1), kq_error_rangecheck);
    floats({HUGE_VALF});
    EXPECT_EQ(shade_next_color(&cs, col), kq_error_rangecheck);
    // Three bytes of a fourth float: the end of the data.
    nums = {1.0f};
    data_source_init_bytes(&params.DataSource, reinterpret_cast<const std::uint8_t*>(nums.data()), 3);
    params.DataSource.type = data_source_type_floats;
    shade_next_init(&cs, &params, pgs);
    EXPECT_EQ(shade_next_flag(&cs, 2), kq_error_rangecheck);
    EXPECT_TRUE(cs_eod(&cs));
}

TEST_F(ShadeReaderTest, IndexedEntriesAndFunctionDomain) {
    // Four RGB entries; 2.7 selects entry 2, 4.0 and -0.5 are outside.
    const std::uint8_t palette[12] = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};
    std::uint8_t* table = kq_alloc_string(env.mem(), 12, "test palette");
    std::memcpy(table, palette, 12);
    kq_color_space* indexed = nullptr;
    ASSERT_EQ(kq_cspace_build_Indexed(&indexed, rgb, 4, table, 12, env.mem()), 0);
    params.ColorSpace = indexed;
    const struct {
        float index;
        int code;
        float green;
    } cases[] = {{2.7f, 0, 1.0f}, {1.0f, 0, 0.0f}, {4.0f, kq_error_rangecheck, 0}, {-0.5f, kq_error_rangecheck, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        floats({c.index});
        float col[shading_max_components] = {};
        ASSERT_EQ(shade_next_color(&cs, col), c.code);
        if (c.code == 0) {
            EXPECT_FLOAT_EQ(col[1], c.green);
        }
    }
    rc_decrement_cs(indexed, "test");

    // With a Function one value is read and held to its Domain.
    kq_function_t* fn = testing::fnt_exponential(env.mem(), 0, 1, 1, 0.25f, 0.75f);
    ASSERT_NE(fn, nullptr);
    params.ColorSpace = gray;
    params.Function = fn;
    floats({0.9f, 0.1f, 0.5f});
    for (float expect : {0.75f, 0.25f, 0.5f}) {
        float col[shading_max_components] = {};
        ASSERT_EQ(shade_next_color(&cs, col), 0);
        EXPECT_FLOAT_EQ(col[0], expect);
    }
    params.Function = nullptr;
    kq_function_free(fn, true, env.mem());
}

TEST_F(ShadeReaderTest, StreamDataIsReadFromItsStart) {
    const std::uint8_t data[] = {0x40, 0x80};
    stream s;
    s_init(&s, env.mem());
    sread_string(&s, data, 2);
    ASSERT_EQ(sgetc(&s), 0x40);   // already read once
    data_source_init_stream(&params.DataSource, &s);
    params.BitsPerCoordinate = 8;
    dec = {0, 255, 0, 255, 0, 1};
    params.Decode = dec.data();
    params.num_Decode = 6;
    shade_next_init(&cs, &params, pgs);
    kq_fixed_point pt;
    ASSERT_EQ(shade_next_coords(&cs, &pt, 1), 0);
    EXPECT_EQ(pt.x, 0x40 * smt_px);
    EXPECT_EQ(pt.y, 0x80 * smt_px);
}


// ---- Triangles and meshes on a recording device ------------------------------------------------

struct smt_triangle {
    kq_fixed_point p[3];
    frac31 c0[3];
};

struct smt_device : testing::rec_device {
    std::vector<smt_triangle>* triangles;
    std::vector<kx_color_index>* trapezoid_colors;
    std::vector<fixed>* trapezoid_heights;
    std::vector<std::pair<fixed, fixed>>* trapezoid_spans;   // ybot, ytop (unswapped ones)
    std::vector<kq_fixed_rect>* paths;
    bool decline_triangles;
    bool decline_trapezoids;
    int declined;
    int linear_trapezoids;
    int area_as_path;   // the answer to pattern_manage query 4
};

int smt_fill_triangle(kx_device* dev, const kx_linear_fill_attrs* fa, const kq_fixed_point* p0,
                      const kq_fixed_point* p1, const kq_fixed_point* p2, const frac31* c0, const frac31* c1,
                      const frac31* c2) {
    auto* d = static_cast<smt_device*>(dev);
    if (d->decline_triangles) {
        ++d->declined;
        return 0;
    }
    const int code = kx_default_fill_linear_color_triangle(dev, fa, p0, p1, p2, c0, c1, c2);
    if (code == 1) d->triangles->push_back(smt_triangle{{*p0, *p1, *p2}, {c0[0], c0[1], c0[2]}});
    return code;
}

int smt_fill_linear_trapezoid(kx_device* dev, const kx_linear_fill_attrs* fa, const kq_fixed_point* p0,
                              const kq_fixed_point* p1, const kq_fixed_point* p2, const kq_fixed_point* p3,
                              const frac31* c0, const frac31* c1, const frac31* c2, const frac31* c3) {
    auto* d = static_cast<smt_device*>(dev);
    if (d->decline_trapezoids) {
        ++d->declined;
        return 0;
    }
    const int code = kx_default_fill_linear_color_trapezoid(dev, fa, p0, p1, p2, p3, c0, c1, c2, c3);
    if (code == 1) ++d->linear_trapezoids;
    return code;
}

int smt_fill_trapezoid(kx_device* dev, const kq_fixed_edge* left, const kq_fixed_edge* right, fixed ybot,
                       fixed ytop, int swap_axes, const kx_device_color* pdcolor, kq_logical_operation lop) {
    auto* d = static_cast<smt_device*>(dev);
    d->trapezoid_colors->push_back(pdcolor->colors.pure.color);
    d->trapezoid_heights->push_back(ytop - ybot);
    if (!swap_axes) d->trapezoid_spans->push_back({ybot, ytop});
    return kx_default_fill_trapezoid(dev, left, right, ybot, ytop, swap_axes, pdcolor, lop);
}

int smt_pattern_manage(kx_device* dev, kx_bitmap_id, kq_pattern_instance*, int query) {
    return query == 4 ? static_cast<smt_device*>(dev)->area_as_path : 0;
}

int smt_fill_path(kx_device* dev, const kq_imager_state* pis, path* ppath, const kx_fill_params* params,
                  const kx_device_color* pdcolor, const clip_path*) {
    EXPECT_EQ(pis, nullptr);
    EXPECT_EQ(params, nullptr);
    EXPECT_EQ(pdcolor, nullptr);
    kq_fixed_rect box;
    const int code = kx_path_bbox(ppath, &box);
    if (code < 0) return code;
    static_cast<smt_device*>(dev)->paths->push_back(box);
    return 0;
}

// An RGB device of 8 bits a component taking linear colour (or, halftoned,
// not), with an imager state of identity CTM.
class MeshFillTest : public testing::env_fixture {
protected:
    void SetUp() override {
        pgs = kq_state_alloc(env.mem());
        ASSERT_NE(pgs, nullptr);
        const kq_matrix identity{1, 0, 0, 1, 0, 0};
        ASSERT_EQ(kq_setmatrix(pgs, &identity), 0);
        kq_setsmoothness(pgs, 0.02);
        gray = kq_cspace_new_DeviceGray(env.mem());
        rgb = kq_cspace_new_DeviceRGB(env.mem());
        use_device(64, 64, true);
    }
    void TearDown() override {
        if (pfs_started) {
            EXPECT_FALSE(term_patch_fill_state(&pfs)) << "colour stack left unbalanced";
        }
        if (psh) kq_shading_free(psh, env.mem());
        rc_decrement_cs(gray, "test");
        rc_decrement_cs(rgb, "test");
        kq_state_free_chain(pgs);
        env_fixture::TearDown();
    }
    void use_device(int w, int h, bool linear) {
        rec.reset(w, h);
        static_cast<testing::rec_device&>(dev) = testing::make_rec_device(&rec, w, h, 24, 3);
        dev.procs.fill_linear_color_triangle = smt_fill_triangle;
        dev.procs.fill_trapezoid = smt_fill_trapezoid;
        dev.procs.fill_linear_color_trapezoid = smt_fill_linear_trapezoid;
        dev.linear_trapezoids = 0;
        dev.procs.pattern_manage = smt_pattern_manage;
        dev.procs.fill_path = smt_fill_path;
        dev.procs.get_color_mapping_procs = kx_default_DevRGB_get_color_mapping_procs;
        dev.procs.encode_color = kx_default_encode_color;
        dev.procs.decode_color = kx_default_decode_color;
        set_linear_color_bits_mask_shift(&dev);
        dev.color_info.separable_and_linear = linear ? kx_cinfo_sep_lin : kx_cinfo_unknown_sep_lin;
        dev.triangles = &triangles;
        dev.trapezoid_colors = &trap_colors;
        dev.trapezoid_heights = &trap_heights;
        dev.trapezoid_spans = &trap_spans;
        dev.paths = &paths;
        dev.decline_triangles = false;
        dev.decline_trapezoids = false;
        dev.declined = 0;
        dev.area_as_path = 0;
        pgs->cmap_procs = kx_default_get_cmap_procs(pgs, &dev);
        triangles.clear();
        trap_colors.clear();
        trap_heights.clear();
        trap_spans.clear();
        paths.clear();
    }
    // A fill state of the engine for the space, as a mesh fill makes it.
    void start_state(const kq_color_space* pcs, const kq_function_t* fn = nullptr) {
        pfs = patch_fill_state{};
        pfs.device = &dev;
        pfs.imager_state = pgs;
        pfs.color_space = pcs;
        pfs.num_components = kq_color_space_num_components(pcs);
        pfs.color_device = &dev;
        pfs.function = fn;
        pfs.rect = kq_fixed_rect{{0, 0}, {dev.width * smt_px, dev.height * smt_px}};
        ASSERT_EQ(init_patch_fill_state(&pfs), 0);
        pfs_started = true;
    }
    void stop_state() {
        EXPECT_FALSE(term_patch_fill_state(&pfs)) << "colour stack left unbalanced";
        pfs_started = false;
    }
    // A free-form (flags) or lattice (vertices_per_row > 0) mesh of float data.
    int fill_mesh(std::vector<float> data, const kq_color_space* pcs, int vertices_per_row = 0,
                  kq_function_t* fn = nullptr) {
        mesh_data = std::move(data);
        if (psh) kq_shading_free(psh, env.mem());
        psh = nullptr;
        int code;
        if (vertices_per_row) {
            kq_shading_LfGt_params_t p;
            kq_shading_LfGt_params_init(&p);
            p.ColorSpace = const_cast<kq_color_space*>(pcs);
            p.Function = fn;
            p.VerticesPerRow = vertices_per_row;
            data_source_init_floats(&p.DataSource, mesh_data.data(), static_cast<std::uint32_t>(mesh_data.size()));
            code = kq_shading_LfGt_init(&psh, &p, env.mem());
        } else {
            kq_shading_FfGt_params_t p;
            kq_shading_FfGt_params_init(&p);
            p.ColorSpace = const_cast<kq_color_space*>(pcs);
            p.Function = fn;
            data_source_init_floats(&p.DataSource, mesh_data.data(), static_cast<std::uint32_t>(mesh_data.size()));
            code = kq_shading_FfGt_init(&psh, &p, env.mem());
        }
        if (code < 0) return code;
        const kq_fixed_rect clip{{0, 0}, {dev.width * smt_px, dev.height * smt_px}};
        return psh->head.procs.fill_rectangle(psh, nullptr, &clip, &dev, pgs);
    }
    // The points of each triangle the device filled, in pixels.
    std::vector<std::vector<std::pair<int, int>>> triangle_points() const {
        std::vector<std::vector<std::pair<int, int>>> out;
        for (const auto& t : triangles) {
            std::vector<std::pair<int, int>> v;
            for (const auto& p : t.p) v.emplace_back(p.x / smt_px, p.y / smt_px);
            std::sort(v.begin(), v.end());
            out.push_back(v);
        }
        return out;
    }

    kq_state* pgs = nullptr;
    kq_color_space* gray = nullptr;
    kq_color_space* rgb = nullptr;
    testing::rect_recorder rec;
    smt_device dev{};
    std::vector<smt_triangle> triangles;
    std::vector<kx_color_index> trap_colors;
    std::vector<fixed> trap_heights;
    std::vector<std::pair<fixed, fixed>> trap_spans;
    std::vector<kq_fixed_rect> paths;
    patch_fill_state pfs{};
    bool pfs_started = false;
    kq_shading_t* psh = nullptr;
    std::vector<float> mesh_data;
};

using smt_points = std::vector<std::pair<int, int>>;

// Whether the pixel centre (x + 0.5, y + 0.5) lies inside the triangle by
// more than `margin` pixels.
bool smt_inside(const kq_fixed_point t[3], int x, int y, double margin) {
    const double px = x + 0.5, py = y + 0.5;
    double sign = 0;
    for (int i = 0; i < 3; ++i) {
        const double ax = t[i].x / 256.0, ay = t[i].y / 256.0;
        const double bx = t[(i + 1) % 3].x / 256.0, by = t[(i + 1) % 3].y / 256.0;
        const double cross = (bx - ax) * (py - ay) - (by - ay) * (px - ax);
        const double len = std::hypot(bx - ax, by - ay);
        const double d = cross / len;
        if (i == 0) sign = d < 0 ? -1 : 1;
        if (d * sign <= margin) return false;
    }
    return true;
}

TEST_F(MeshFillTest, FreeFormFlagsShareVertices) {
    // P, Q, R, S, T with flags 0, 0, 0, 1, 2, all one colour: each triangle
    // reaches the device's linear fill whole.
    const float P[2] = {10, 10}, Q[2] = {40, 10}, R[2] = {10, 40}, S[2] = {40, 40}, T[2] = {60, 20};
    std::vector<float> data;
    auto vertex = [&](float flag, const float* v) {
        data.insert(data.end(), {flag, v[0], v[1], 0.2f, 0.4f, 0.6f});
    };
    vertex(0, P);
    vertex(0, Q);
    vertex(0, R);
    vertex(1, S);
    vertex(2, T);
    ASSERT_EQ(fill_mesh(data, rgb), 0);
    const std::vector<smt_points> expect = {{{10, 10}, {10, 40}, {40, 10}},
                                            {{10, 40}, {40, 10}, {40, 40}},
                                            {{40, 10}, {40, 40}, {60, 20}}};
    EXPECT_EQ(triangle_points(), expect);
    // Inside a triangle every pixel is painted; the colour is the vertices'.
    ASSERT_NE(rec.at(20, 20), testing::rect_recorder::unpainted);
    EXPECT_EQ(rec.at(20, 20), rec.at(45, 25));

    // Flag 3 ends the fill at once with -15, after the first triangle.
    triangles.clear();
    data.clear();
    vertex(0, P);
    vertex(0, Q);
    vertex(0, R);
    vertex(3, S);
    vertex(1, T);
    EXPECT_EQ(fill_mesh(data, rgb), kq_error_rangecheck);
    EXPECT_EQ(triangles.size(), 1u);

    // Data ending inside a vertex: the last step fails with -15; the
    // triangles before it are painted.
    triangles.clear();
    data.clear();
    vertex(0, P);
    vertex(0, Q);
    vertex(0, R);
    vertex(1, S);
    data.insert(data.end(), {2, 30, 30});
    EXPECT_EQ(fill_mesh(data, rgb), kq_error_rangecheck);
    EXPECT_EQ(triangles.size(), 2u);

    // A malformed flag value in the data (not its end) is -15 too; an empty
    // mesh paints nothing and succeeds.
    EXPECT_EQ(fill_mesh({0.5f}, rgb), kq_error_rangecheck);
    triangles.clear();
    EXPECT_EQ(fill_mesh({}, rgb), 0);
    EXPECT_TRUE(triangles.empty());
}

TEST_F(MeshFillTest, LatticeRowsMakeTwoTrianglesPerColumnPair) {
    // Two vertices a row, three rows: four triangles, in the order
    // (upper left, upper right, lower left), (upper right, lower left,
    // lower right) for each pair of rows.
    std::vector<float> data;
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 2; ++col) data.insert(data.end(), {10.0f + 30 * col, 10.0f + 20 * row, 0.5f});
    ASSERT_EQ(fill_mesh(data, gray, 2), 0);
    const std::vector<smt_points> expect = {{{10, 10}, {10, 30}, {40, 10}},
                                            {{10, 30}, {40, 10}, {40, 30}},
                                            {{10, 30}, {10, 50}, {40, 30}},
                                            {{10, 50}, {40, 30}, {40, 50}}};
    EXPECT_EQ(triangle_points(), expect);

    // Three vertices a row: 2 (n - 1) = 4 triangles per pair of rows.
    triangles.clear();
    data.clear();
    for (int row = 0; row < 2; ++row)
        for (int col = 0; col < 3; ++col) data.insert(data.end(), {5.0f + 20 * col, 5.0f + 20 * row, 0.5f});
    ASSERT_EQ(fill_mesh(data, gray, 3), 0);
    EXPECT_EQ(triangles.size(), 4u);

    // Data ending inside the third row: -15 after the complete triangles
    // (the two of rows 1-2 and the first one the third row's vertex closes).
    triangles.clear();
    data.clear();
    for (int row = 0; row < 2; ++row)
        for (int col = 0; col < 2; ++col) data.insert(data.end(), {10.0f + 30 * col, 10.0f + 20 * row, 0.5f});
    data.insert(data.end(), {10, 50, 0.5f, 40});
    EXPECT_EQ(fill_mesh(data, gray, 2), kq_error_rangecheck);
    EXPECT_EQ(triangles.size(), 3u);
}

TEST_F(MeshFillTest, FunctionGivesEachVertexItsColour) {
    // Colour = t^2: every vertex at t = 0.5 is 0.25, not 0.5.
    kq_function_t* fn = testing::fnt_exponential(env.mem(), 0, 1, 2);
    ASSERT_NE(fn, nullptr);
    std::vector<float> data = {0, 10, 10, 0.5f, 0, 40, 10, 0.5f, 0, 10, 40, 0.5f};
    ASSERT_EQ(fill_mesh(data, gray, 0, fn), 0);
    ASSERT_EQ(triangles.size(), 1u);
    for (frac31 c : triangles[0].c0) EXPECT_NEAR(c >> 23, 64, 1);   // 0.25 of 255
    kq_shading_free(psh, env.mem());
    psh = nullptr;
    kq_function_free(fn, true, env.mem());
}

TEST_F(MeshFillTest, AreaAsPathForDevicesThatAskForIt) {
    dev.area_as_path = 1;
    std::vector<float> data = {0, 10, 12, 0, 0, 0, 0, 50, 20, 1, 1, 1, 0, 30, 44, 1, 0, 0};
    ASSERT_EQ(fill_mesh(data, rgb), 0);
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0].p.x, 10 * smt_px);
    EXPECT_EQ(paths[0].p.y, 12 * smt_px);
    EXPECT_EQ(paths[0].q.x, 50 * smt_px);
    EXPECT_EQ(paths[0].q.y, 44 * smt_px);
    EXPECT_FALSE(triangles.empty()) << "the shading is painted as well";
}

TEST_F(MeshFillTest, EqualColoursGoWholeAndHalftonedSmallTrianglesTakeOneColour) {
    start_state(rgb);
    patch_color c[3]{};
    for (auto& pc : c) pc.cc.paint.values[0] = pc.cc.paint.values[1] = pc.cc.paint.values[2] = 0.5f;
    const fill_vertex a{{5 * smt_px + 17, 5 * smt_px + 3}, &c[0]}, b{{60 * smt_px + 1, 9 * smt_px}, &c[1]},
        d{{20 * smt_px, 58 * smt_px + 99}, &c[2]};
    ASSERT_EQ(mesh_triangle(&pfs, &a, &b, &d), 0);
    ASSERT_EQ(triangles.size(), 1u);
    EXPECT_EQ(triangles[0].p[0].x, a.p.x);
    EXPECT_EQ(triangles[0].p[2].y, d.p.y);
    stop_state();

    // Halftoned: a triangle under 4 pixels with black and white corners is
    // one colour, without a linear fill.
    use_device(64, 64, false);
    start_state(rgb);
    ASSERT_TRUE(pfs.linear_forbidden);
    c[1].cc.paint.values[0] = c[1].cc.paint.values[1] = c[1].cc.paint.values[2] = 1;
    c[2].cc.paint.values[0] = c[2].cc.paint.values[1] = c[2].cc.paint.values[2] = 0;
    const fill_vertex e{{10 * smt_px, 10 * smt_px}, &c[0]}, f{{13 * smt_px + 200, 10 * smt_px}, &c[1]},
        g{{10 * smt_px, 13 * smt_px + 200}, &c[2]};
    ASSERT_EQ(mesh_triangle(&pfs, &e, &f, &g), 0);
    EXPECT_TRUE(triangles.empty());
    ASSERT_FALSE(trap_colors.empty());
    for (kx_color_index ci : trap_colors) EXPECT_EQ(ci, trap_colors[0]);
    // A large one with the same corners is broken into several colours.
    trap_colors.clear();
    const fill_vertex h{{50 * smt_px, 10 * smt_px}, &c[1]}, k{{10 * smt_px, 50 * smt_px}, &c[2]};
    ASSERT_EQ(mesh_triangle(&pfs, &e, &h, &k), 0);
    ASSERT_FALSE(trap_colors.empty());
    EXPECT_GT(std::count_if(trap_colors.begin(), trap_colors.end(),
                            [&](kx_color_index ci) { return ci != trap_colors[0]; }),
              0);
    stop_state();
}

TEST_F(MeshFillTest, HugeTrianglesAreSplitFirstAndLeaveNoGaps) {
    // A side of 10000 pixels: split in four (and further) before any test,
    // so no linear fill sees a side of 8192 pixels; the thin wedges along the
    // rounded midpoints leave no pixel centre inside it unpainted.
    use_device(10016, 48, true);
    start_state(rgb);
    patch_color c[3]{};
    c[0].cc.paint.values[0] = 1;
    c[1].cc.paint.values[1] = 1;
    c[2].cc.paint.values[2] = 1;
    const fill_vertex a{{131, 333}, &c[0]}, b{{10000 * smt_px + 177, 20 * smt_px + 45}, &c[1]},
        d{{30 * smt_px + 51, 46 * smt_px + 229}, &c[2]};
    ASSERT_EQ(mesh_triangle(&pfs, &a, &b, &d), 0);
    EXPECT_GE(triangles.size(), 4u);
    for (const auto& t : triangles)
        for (int i = 0; i < 3; ++i) {
            const kq_fixed_point &u = t.p[i], &v = t.p[(i + 1) % 3];
            EXPECT_LT(std::max(std::abs(u.x - v.x), std::abs(u.y - v.y)), fixed{1} << 21);
        }
    const kq_fixed_point tri[3] = {a.p, b.p, d.p};
    int unpainted = 0, inside = 0;
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 10016; ++x)
            if (smt_inside(tri, x, y, 0)) {
                ++inside;
                if (rec.painted(x, y) == 0) ++unpainted;
            }
    EXPECT_GT(inside, 100000);
    EXPECT_EQ(unpainted, 0);
    stop_state();
}

TEST_F(MeshFillTest, DeclinedBandListTriangleEndsInOneColourPieces) {
    // Band-list playback: device colours, a device that declines linear
    // triangles of every size.
    use_device(64, 64, true);
    dev.decline_triangles = true;
    ASSERT_EQ(kx_init_patch_fill_state_for_clist(&dev, &pfs, env.mem()), 0);
    pfs_started = true;
    pfs.rect = kq_fixed_rect{{0, 0}, {64 * smt_px, 64 * smt_px}};
    const frac31 black[3] = {0, 0, 0}, white[3] = {0x7fffffff, 0x7fffffff, 0x7fffffff},
                 red[3] = {0x7fffffff, 0, 0};
    const kq_fixed_point p0{3 * smt_px + 7, 2 * smt_px + 100}, p1{61 * smt_px + 33, 20 * smt_px + 1},
        p2{25 * smt_px + 200, 60 * smt_px + 250};
    const kx_linear_fill_attrs fa{&pfs.rect, 0, 0, 0, nullptr, 0};
    ASSERT_EQ(kx_fill_triangle_small(&pfs, &fa, &p0, &p1, &p2, black, white, red), 0);
    EXPECT_GT(dev.declined, 16);
    ASSERT_FALSE(trap_heights.empty());
    for (fixed h : trap_heights) EXPECT_LE(h, pfs.subdivision_limit);
    const kq_fixed_point tri[3] = {p0, p1, p2};
    int unpainted = 0;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            if (smt_inside(tri, x, y, 0) && rec.painted(x, y) == 0) ++unpainted;
    EXPECT_EQ(unpainted, 0);
    // Near each corner the colour is the corner's.
    auto red_of = [&](int x, int y) { return static_cast<int>((rec.at(x, y) >> 16) & 0xff); };
    auto blue_of = [&](int x, int y) { return static_cast<int>(rec.at(x, y) & 0xff); };
    EXPECT_LT(red_of(5, 4), 40);
    EXPECT_GT(blue_of(58, 20), 200);
    EXPECT_GT(red_of(26, 57), 200);
    EXPECT_LT(blue_of(26, 57), 60);
}

TEST_F(MeshFillTest, SplitBudgetStopsTheSubdivision) {
    // The same declining band-list device: with no subdivision left the
    // triangle is painted at once in one colour, still covering its
    // interior; with five left it is split five times and no more.
    const kq_fixed_rect half_page{{0, 0}, {64 * smt_px, 32 * smt_px}};
    EXPECT_EQ(patch_split_budget(&half_page), 4 * 64 * 32 + 16384);
    use_device(64, 64, true);
    dev.decline_triangles = true;
    ASSERT_EQ(kx_init_patch_fill_state_for_clist(&dev, &pfs, env.mem()), 0);
    pfs_started = true;
    pfs.rect = kq_fixed_rect{{0, 0}, {64 * smt_px, 64 * smt_px}};
    patch_color c[3]{};
    const float level[3][3] = {{0, 0, 0}, {2147483647.0f, 2147483647.0f, 2147483647.0f}, {2147483647.0f, 0, 0}};
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) c[i].cc.paint.values[k] = level[i][k];
    const fill_vertex v0{{3 * smt_px, 2 * smt_px}, &c[0]}, v1{{61 * smt_px, 20 * smt_px}, &c[1]},
        v2{{25 * smt_px, 60 * smt_px}, &c[2]};
    const kq_fixed_point tri[3] = {v0.p, v1.p, v2.p};
    for (const int budget : {0, 5}) {
        SCOPED_TRACE(budget);
        dev.declined = 0;
        rec.reset(64, 64);
        pfs.splits_left = budget;
        ASSERT_EQ(small_mesh_triangle(&pfs, &v0, &v1, &v2), 0);
        EXPECT_EQ(pfs.splits_left, 0);
        EXPECT_EQ(dev.declined, 1 + 4 * budget);
        int unpainted = 0;
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x)
                if (smt_inside(tri, x, y, 0) && rec.painted(x, y) == 0) ++unpainted;
        EXPECT_EQ(unpainted, 0);
    }
}

TEST_F(MeshFillTest, DeclinedTriangleOfOneColourIsFilledWhole) {
    // A device that declines linear colour: a triangle whose colour is the
    // same everywhere (equal corners, or a function constant over their
    // arguments) is asked for once and painted whole in that colour; one
    // whose corners agree but whose function bumps between them is still
    // cut down and painted in the bump's colours.
    kq_function_t* flat = testing::fnt_exponential(env.mem(), 0.25f, 0.75f, 0);   // 0.75 at every t
    ASSERT_NE(flat, nullptr);
    std::vector<std::uint8_t> samples = {0, 255, 0};
    kq_function_Sd_params_t fp{};
    fp.m = 1;
    fp.n = 1;
    fp.Domain = testing::fnt_array<float>(env.mem(), {0, 1});
    fp.Range = testing::fnt_array<float>(env.mem(), {0, 1});
    fp.Size = testing::fnt_array<int>(env.mem(), {3});
    fp.Order = 1;
    fp.BitsPerSample = 8;
    data_source_init_bytes(&fp.DataSource, samples.data(), static_cast<std::uint32_t>(samples.size()));
    kq_function_t* bump = nullptr;
    ASSERT_EQ(kq_function_Sd_init(&bump, &fp, env.mem()), 0);
    const struct {
        const char* name;
        kq_function_t* fn;
        float value[3];   // t with a function, else the grey level
        bool whole;
    } cases[] = {
        {"equal corners", nullptr, {0.5f, 0.5f, 0.5f}, true},
        {"constant function", flat, {0, 0.5f, 1}, true},
        {"function equal at the corners, bumping between", bump, {0, 1, 1}, false},
        {"different corners", nullptr, {0.5f, 0.5f, 0.25f}, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        use_device(64, 64, true);
        dev.decline_triangles = dev.decline_trapezoids = true;
        start_state(gray, k.fn);
        patch_color c[3]{};
        for (int i = 0; i < 3; ++i) {
            if (k.fn) {
                c[i].t[0] = k.value[i];
                ASSERT_EQ(patch_resolve_color(&c[i], &pfs), 0);
            } else {
                c[i].cc.paint.values[0] = k.value[i];
            }
        }
        const fill_vertex a{{3 * smt_px + 7, 2 * smt_px + 100}, &c[0]}, b{{61 * smt_px + 33, 20 * smt_px + 1}, &c[1]},
            d{{25 * smt_px + 200, 60 * smt_px + 250}, &c[2]};
        ASSERT_EQ(mesh_triangle(&pfs, &a, &b, &d), 0);
        const kq_fixed_point tri[3] = {a.p, b.p, d.p};
        int unpainted = 0;
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x)
                if (smt_inside(tri, x, y, 0) && rec.painted(x, y) == 0) ++unpainted;
        EXPECT_EQ(unpainted, 0);
        ASSERT_FALSE(trap_colors.empty());
        const bool one_colour = std::all_of(trap_colors.begin(), trap_colors.end(),
                                            [&](kx_color_index ci) { return ci == trap_colors[0]; });
        if (k.whole) {
            EXPECT_EQ(dev.declined, 1);
            EXPECT_TRUE(one_colour);
        } else {
            EXPECT_GT(dev.declined, 16);
            EXPECT_FALSE(one_colour);
        }
        stop_state();
    }
    kq_function_free(flat, true, env.mem());
    kq_function_free(bump, true, env.mem());
}

// A function that counts its evaluations: the colour work the engine does.
int smt_evaluations = 0;
fn_evaluate_proc_t smt_counted_evaluate = nullptr;
int smt_count_evaluate(const kq_function_t* pfn, const float* in, float* out) {
    ++smt_evaluations;
    return smt_counted_evaluate(pfn, in, out);
}

TEST_F(MeshFillTest, HugeTriangleMostlyOffThePageIsWorkedOnlyNearIt) {
    // A triangle four million pixels across whose far corner lies way off
    // the 64 x 64 page, and one of whose sides crosses the page.  Its parts
    // far from the page fill nothing: they are neither split nor coloured,
    // and the wedges along the long side are not cut into single rows along
    // its whole length where the device declines linear colour, so the work
    // is that of the page.
    kq_function_t* fn = testing::fnt_exponential(env.mem(), 0, 1, 1);
    ASSERT_NE(fn, nullptr);
    smt_counted_evaluate = fn->head.evaluate;
    fn->head.evaluate = smt_count_evaluate;
    const struct {
        const char* name;
        bool linear, decline;
    } devices[] = {{"linear colour", true, false}, {"halftoned", false, false}, {"declining", true, true}};
    for (const auto& m : devices) {
        SCOPED_TRACE(m.name);
        use_device(64, 64, m.linear);
        dev.decline_triangles = dev.decline_trapezoids = m.decline;
        start_state(gray, fn);
        patch_color c[3]{};
        c[0].t[0] = 0, c[1].t[0] = 0.5f, c[2].t[0] = 1;
        for (auto& pc : c) ASSERT_EQ(patch_resolve_color(&pc, &pfs), 0);
        // The side from a to d runs through the page near its diagonal; the
        // odd coordinates leave a wedge along every split side.
        const fill_vertex a{{-4000000 * smt_px + 77, -4000000 * smt_px - 3001}, &c[0]},
            b{{-4000000 * smt_px + 1, 4000000 * smt_px + 3}, &c[1]},
            d{{4000000 * smt_px + 13, 4000000 * smt_px + 5}, &c[2]};
        smt_evaluations = 0;
        ASSERT_EQ(mesh_triangle(&pfs, &a, &b, &d), 0);
        // Dozens of colours a pixel at most: the declining device has every
        // piece on the page tested and cut down to a pixel.
        EXPECT_LT(smt_evaluations, 32 * 64 * 64);
        const std::size_t pieces = triangles.size() + trap_heights.size() + dev.linear_trapezoids;
        EXPECT_LE(pieces, static_cast<std::size_t>(patch_split_budget(&pfs.rect)));
        // Still every pixel of the page inside the triangle is painted.
        const kq_fixed_point tri[3] = {a.p, b.p, d.p};
        int inside = 0, unpainted = 0;
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x)
                if (smt_inside(tri, x, y, 0)) {
                    ++inside;
                    if (rec.painted(x, y) == 0) ++unpainted;
                }
        EXPECT_GT(inside, 1000);
        EXPECT_EQ(unpainted, 0);
        stop_state();
    }
    kq_function_free(fn, true, env.mem());
}

TEST_F(MeshFillTest, PagePixelsDoNotDependOnHowFarTheRectangleReaches) {
    // Pieces and wedge bands beyond the fill rectangle are dropped early;
    // the page's pixels must be those of a fill whose rectangle holds the
    // whole mesh, where nothing is dropped.
    struct mesh_case {
        const char* name;
        bool linear, decline;
        kq_fixed_point p[3];
    };
    const mesh_case cases[] = {
        {"inside the page", true, false, {{5 * smt_px + 17, 3 * smt_px + 90}, {60 * smt_px + 1, 11 * smt_px}, {22 * smt_px, 61 * smt_px + 99}}},
        {"across the page's edges", true, false, {{-200 * smt_px + 3, 20 * smt_px + 7}, {90 * smt_px + 111, -150 * smt_px}, {40 * smt_px + 5, 300 * smt_px + 1}}},
        {"split first (a side of 10000 pixels)", true, false, {{-9000 * smt_px + 31, -20 * smt_px}, {1000 * smt_px + 7, 30 * smt_px + 130}, {20 * smt_px + 3, 70 * smt_px + 9}}},
        {"halftoned, across the edges", false, false, {{-120 * smt_px + 3, 20 * smt_px + 7}, {90 * smt_px + 111, -100 * smt_px}, {40 * smt_px + 5, 150 * smt_px + 1}}},
        {"declining, across the edges", true, true, {{-90 * smt_px + 3, 50 * smt_px + 7}, {100 * smt_px + 111, -60 * smt_px}, {10 * smt_px + 5, 130 * smt_px + 1}}},
    };
    patch_color c[3]{};
    c[0].cc.paint.values[0] = 1;
    c[1].cc.paint.values[1] = 1;
    c[2].cc.paint.values[2] = 1;
    c[2].cc.paint.values[0] = 0.4f;
    for (const auto& m : cases) {
        SCOPED_TRACE(m.name);
        std::vector<kx_color_index> pages[2];
        for (int run = 0; run < 2; ++run) {
            use_device(64, 64, m.linear);
            dev.decline_triangles = dev.decline_trapezoids = m.decline;
            start_state(rgb);
            if (run == 1) {
                // The page's budget, over a rectangle holding the mesh.
                pfs.rect = kq_fixed_rect{{-10000 * smt_px, -10000 * smt_px}, {10000 * smt_px, 10000 * smt_px}};
            }
            const fill_vertex v0{m.p[0], &c[0]}, v1{m.p[1], &c[1]}, v2{m.p[2], &c[2]};
            ASSERT_EQ(mesh_triangle(&pfs, &v0, &v1, &v2), 0);
            pages[run] = rec.pix;
            stop_state();
        }
        int painted = 0, differ = 0;
        for (std::size_t i = 0; i < pages[0].size(); ++i) {
            if (pages[0][i] != testing::rect_recorder::unpainted) ++painted;
            if (pages[0][i] != pages[1][i]) ++differ;
        }
        EXPECT_GT(painted, 400);
        EXPECT_EQ(differ, 0);
    }
}

// ---- Quadrangles and patches ------------------------------------------------------------------

TEST_F(MeshFillTest, QuadrangleChoices) {
    start_state(rgb);
    pfs.may_self_intersect = false;
    patch_color c[4]{};
    auto rgbc = [](patch_color& pc, float r, float g, float b) {
        pc.cc.paint.values[0] = r;
        pc.cc.paint.values[1] = g;
        pc.cc.paint.values[2] = b;
    };
    auto quad = [&](fixed x0, fixed y0, fixed size, fill_vertex v[4]) {
        v[0] = {{x0, y0}, &c[0]};
        v[1] = {{x0 + size, y0 + 37}, &c[1]};
        v[2] = {{x0 + 11, y0 + size}, &c[2]};
        v[3] = {{x0 + size + 5, y0 + size + 3}, &c[3]};
    };
    fill_vertex v[4];
    // Within the limit, on a device taking linear colour: two triangles of
    // linear colour on the diagonal p00-p11, not one colour.
    rgbc(c[0], 0, 0, 0);
    rgbc(c[1], 1, 0, 0);
    rgbc(c[2], 0, 1, 0);
    rgbc(c[3], 1, 1, 1);
    quad(10 * smt_px, 10 * smt_px, 200, v);
    const quadrangle_patch small{{{&v[0], &v[1]}, {&v[2], &v[3]}}};
    ASSERT_EQ(fill_quadrangle(&pfs, &small), 0);
    EXPECT_EQ(triangles.size(), 2u);
    EXPECT_TRUE(trap_colors.empty());
    // Where linear colour is not allowed: one colour, whatever the colours.
    triangles.clear();
    pfs.linear_forbidden = true;
    ASSERT_EQ(fill_quadrangle(&pfs, &small), 0);
    pfs.linear_forbidden = false;
    EXPECT_TRUE(triangles.empty());
    ASSERT_FALSE(trap_colors.empty());
    for (kx_color_index ci : trap_colors) EXPECT_EQ(ci, trap_colors[0]);
    triangles.clear();
    // With may_self_intersect: four triangles round the centre.
    pfs.may_self_intersect = true;
    ASSERT_EQ(fill_quadrangle(&pfs, &small), 0);
    EXPECT_EQ(triangles.size(), 4u);
    pfs.may_self_intersect = false;

    // Colour along u only: two triangles on the diagonal p00-p11.
    triangles.clear();
    rgbc(c[0], 0, 0, 0);
    rgbc(c[1], 1, 1, 1);
    rgbc(c[2], 0, 0, 0);
    rgbc(c[3], 1, 1, 1);
    quad(4 * smt_px, 4 * smt_px, 40 * smt_px, v);
    const quadrangle_patch big{{{&v[0], &v[1]}, {&v[2], &v[3]}}};
    ASSERT_EQ(fill_quadrangle(&pfs, &big), 0);
    ASSERT_EQ(triangles.size(), 2u);
    for (const auto& t : triangles) {
        const bool has00 = std::any_of(std::begin(t.p), std::end(t.p), [&](const kq_fixed_point& q) {
            return q.x == v[0].p.x && q.y == v[0].p.y;
        });
        const bool has11 = std::any_of(std::begin(t.p), std::end(t.p), [&](const kq_fixed_point& q) {
            return q.x == v[3].p.x && q.y == v[3].p.y;
        });
        EXPECT_TRUE(has00 && has11);
    }
    // Bilinear without twist: four triangles sharing the centre.
    triangles.clear();
    rgbc(c[0], 0, 0, 0);
    rgbc(c[1], 0.5f, 0, 0);
    rgbc(c[2], 0, 0.5f, 0);
    rgbc(c[3], 0.5f, 0.5f, 0);
    ASSERT_EQ(fill_quadrangle(&pfs, &big), 0);
    ASSERT_EQ(triangles.size(), 4u);
    const kq_fixed_point centre = triangles[0].p[2];
    for (const auto& t : triangles) {
        EXPECT_EQ(t.p[2].x, centre.x);
        EXPECT_EQ(t.p[2].y, centre.y);
    }
    // Every pixel centre well inside the quadrangle is painted.
    for (int y = 8; y < 40; ++y)
        for (int x = 8; x < 40; ++x) EXPECT_GT(rec.painted(x, y), 0) << x << "," << y;
    stop_state();
}

// A patch of four straight sides: the square (x0, y0) to (x0 + s, y0 + s),
// corners in the order of the sides.
void smt_square_patch(patch_curve curve[4], fixed x0, fixed y0, fixed s) {
    const kq_fixed_point k[4] = {{x0, y0}, {x0, y0 + s}, {x0 + s, y0 + s}, {x0 + s, y0}};
    for (int n = 0; n < 4; ++n) {
        const kq_fixed_point a = k[n], b = k[(n + 1) % 4];
        curve[n] = patch_curve{};
        curve[n].vertex.p = a;
        curve[n].control[0] = {a.x + (b.x - a.x) / 3, a.y + (b.y - a.y) / 3};
        curve[n].control[1] = {a.x + 2 * (b.x - a.x) / 3, a.y + 2 * (b.y - a.y) / 3};
    }
}

TEST_F(MeshFillTest, CoonsSquareHasInteriorPolesAtTheThirds) {
    start_state(rgb);
    patch_curve curve[4];
    smt_square_patch(curve, 0, 0, 3 * 3000);
    patch_color c[4]{};
    tensor_patch p;
    p.c[0][0] = &c[0];
    p.c[0][1] = &c[1];
    p.c[1][0] = &c[2];
    p.c[1][1] = &c[3];
    ASSERT_EQ(make_tensor_patch(&pfs, &p, curve, nullptr), 0);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            // Row i runs along the first side's direction (y here), column j along x.
            EXPECT_EQ(p.pole[i][j].x, 3000 * j) << i << "," << j;
            EXPECT_EQ(p.pole[i][j].y, 3000 * i) << i << "," << j;
        }
    EXPECT_FALSE(is_tensor_patch_folded(&p));
    // Crossing two columns folds the net.
    std::swap(p.pole[1][1], p.pole[1][2]);
    std::swap(p.pole[2][1], p.pole[2][2]);
    std::swap(p.pole[0][1], p.pole[0][2]);
    std::swap(p.pole[3][1], p.pole[3][2]);
    EXPECT_TRUE(is_tensor_patch_folded(&p));
    stop_state();
}

TEST_F(MeshFillTest, PatchEdgeFlagsShareSides) {
    // Float data, Coons: flag 0 patch, then flags 1, 2 and 3 each reusing a
    // side of the patch before.
    std::vector<float> data;
    auto pt = [&](float x, float y) { data.insert(data.end(), {x, y}); };
    auto col = [&](float g) { data.push_back(g); };
    data.push_back(0);
    for (int i = 0; i < 12; ++i) pt(static_cast<float>(i), static_cast<float>(100 + i));
    for (int i = 0; i < 4; ++i) col(0.1f * static_cast<float>(i));
    for (int flag = 1; flag <= 3; ++flag) {
        data.push_back(static_cast<float>(flag));
        for (int i = 0; i < 8; ++i) pt(static_cast<float>(20 * flag + i), static_cast<float>(200 + i));
        col(0.5f);
        col(0.6f);
    }
    kq_shading_Cp_params_t params;
    kq_shading_Cp_params_init(&params);
    params.ColorSpace = gray;
    mesh_data = data;
    data_source_init_floats(&params.DataSource, mesh_data.data(), static_cast<std::uint32_t>(mesh_data.size()));
    shade_coord_stream cs;
    shade_next_init(&cs, &params, pgs);
    patch_curve curve[4]{};
    ASSERT_EQ(shade_next_patch(&cs, 2, curve, nullptr), 0);
    EXPECT_EQ(curve[0].vertex.p.x, 0);
    EXPECT_EQ(curve[1].vertex.p.x, 3 * smt_px);
    EXPECT_EQ(curve[3].vertex.p.x, 9 * smt_px);
    EXPECT_FLOAT_EQ(curve[3].vertex.cc[0], 0.3f);
    patch_curve prev[4];
    std::copy(curve, curve + 4, prev);
    // Flag 1: curve 0 = previous curve 1; curve 1 starts at previous curve 2's vertex.
    ASSERT_EQ(shade_next_patch(&cs, 2, curve, nullptr), 0);
    EXPECT_EQ(curve[0].vertex.p.x, prev[1].vertex.p.x);
    EXPECT_EQ(curve[0].control[1].x, prev[1].control[1].x);
    EXPECT_EQ(curve[1].vertex.p.x, prev[2].vertex.p.x);
    EXPECT_FLOAT_EQ(curve[1].vertex.cc[0], prev[2].vertex.cc[0]);
    EXPECT_EQ(curve[1].control[0].x, 20 * smt_px);
    std::copy(curve, curve + 4, prev);
    // Flag 2: curve 0 = previous curve 2; curve 1 from previous curve 3.
    ASSERT_EQ(shade_next_patch(&cs, 2, curve, nullptr), 0);
    EXPECT_EQ(curve[0].vertex.p.x, prev[2].vertex.p.x);
    EXPECT_EQ(curve[1].vertex.p.x, prev[3].vertex.p.x);
    std::copy(curve, curve + 4, prev);
    // Flag 3: curve 1 starts at the previous patch's first corner.
    ASSERT_EQ(shade_next_patch(&cs, 2, curve, nullptr), 0);
    EXPECT_EQ(curve[1].vertex.p.x, prev[0].vertex.p.x);
    EXPECT_EQ(curve[1].vertex.p.y, prev[0].vertex.p.y);
    EXPECT_EQ(curve[0].vertex.p.x, prev[3].vertex.p.x);
    // The end of the data.
    EXPECT_EQ(shade_next_patch(&cs, 2, curve, nullptr), 1);
}

TEST_F(MeshFillTest, PatchMeshFills) {
    // Empty data: nothing, 0.
    kq_shading_Cp_params_t params;
    kq_shading_Cp_params_init(&params);
    params.ColorSpace = rgb;
    std::vector<float> none;
    data_source_init_floats(&params.DataSource, none.data(), 0);
    ASSERT_EQ(kq_shading_Cp_init(&psh, &params, env.mem()), 0);
    const kq_fixed_rect clip{{0, 0}, {64 * smt_px, 64 * smt_px}};
    EXPECT_EQ(psh->head.procs.fill_rectangle(psh, nullptr, &clip, &dev, pgs), 0);
    EXPECT_TRUE(triangles.empty());
    EXPECT_TRUE(trap_colors.empty());
    kq_shading_free(psh, env.mem());
    psh = nullptr;

    // One colour, curved sides: quadrangles through the linear procedures
    // and edge strips; every pixel centre inside painted.
    std::vector<float> data = {0};
    const float pts[12][2] = {{8, 8},   {6, 20},  {10, 40}, {8, 56},  {20, 58}, {40, 54},
                              {56, 56}, {58, 40}, {54, 20}, {56, 8},  {40, 10}, {20, 6}};
    for (const auto& q : pts) data.insert(data.end(), {q[0], q[1]});
    for (int i = 0; i < 4; ++i) data.insert(data.end(), {0.25f, 0.5f, 0.75f});
    mesh_data = data;
    data_source_init_floats(&params.DataSource, mesh_data.data(), static_cast<std::uint32_t>(mesh_data.size()));
    ASSERT_EQ(kq_shading_Cp_init(&psh, &params, env.mem()), 0);
    ASSERT_EQ(psh->head.procs.fill_rectangle(psh, nullptr, &clip, &dev, pgs), 0);
    EXPECT_FALSE(triangles.empty());
    EXPECT_GT(dev.linear_trapezoids, 0);
    for (int y = 12; y < 52; ++y)
        for (int x = 12; x < 52; ++x) EXPECT_GT(rec.painted(x, y), 0) << x << "," << y;
    // Truncated inside the patch and a bad flag value: errors, with the
    // colour stack balanced (no -28).
    mesh_data.resize(20);
    data_source_init_floats(&params.DataSource, mesh_data.data(), static_cast<std::uint32_t>(mesh_data.size()));
    kq_shading_free(psh, env.mem());
    ASSERT_EQ(kq_shading_Cp_init(&psh, &params, env.mem()), 0);
    EXPECT_EQ(psh->head.procs.fill_rectangle(psh, nullptr, &clip, &dev, pgs), kq_error_rangecheck);
    mesh_data = {2.5f};
    data_source_init_floats(&params.DataSource, mesh_data.data(), 1);
    kq_shading_free(psh, env.mem());
    ASSERT_EQ(kq_shading_Cp_init(&psh, &params, env.mem()), 0);
    EXPECT_EQ(psh->head.procs.fill_rectangle(psh, nullptr, &clip, &dev, pgs), kq_error_rangecheck);
}

TEST_F(MeshFillTest, PatchFillNeedsFourColourSlots) {
    start_state(rgb);
    patch_curve curve[4];
    smt_square_patch(curve, 4 * smt_px, 4 * smt_px, 40 * smt_px);
    // Leave three slots free.
    patch_color* hold[color_stack_slots - 3];
    std::uint8_t* saved = reserve_colors(&pfs, hold, color_stack_slots - 3);
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(patch_fill(&pfs, curve, nullptr, Cp_transform), kq_error_unregistered);
    EXPECT_TRUE(triangles.empty());
    EXPECT_TRUE(trap_colors.empty());
    release_colors(&pfs, saved);
    // With room, the same patch paints.
    ASSERT_EQ(patch_fill(&pfs, curve, nullptr, Cp_transform), 0);
    EXPECT_GT(rec.painted(20, 20), 0);
    stop_state();
}

TEST_F(MeshFillTest, FoldedPatchIsSplitUntilNarrowAndCovered) {
    // A tensor patch whose middle columns cross: folded, so it is split
    // across v; the result still covers the square's middle.
    start_state(rgb);
    patch_curve curve[4];
    smt_square_patch(curve, 4 * smt_px, 4 * smt_px, 48 * smt_px);
    const kq_fixed_point interior[4] = {{4 * smt_px + 40 * smt_px, 4 * smt_px + 16 * smt_px},
                                        {4 * smt_px + 40 * smt_px, 4 * smt_px + 32 * smt_px},
                                        {4 * smt_px + 8 * smt_px, 4 * smt_px + 32 * smt_px},
                                        {4 * smt_px + 8 * smt_px, 4 * smt_px + 16 * smt_px}};
    patch_color c[4]{};
    tensor_patch p;
    p.c[0][0] = &c[0];
    p.c[0][1] = &c[1];
    p.c[1][0] = &c[2];
    p.c[1][1] = &c[3];
    ASSERT_EQ(make_tensor_patch(&pfs, &p, curve, interior), 0);
    EXPECT_TRUE(is_tensor_patch_folded(&p));
    ASSERT_EQ(patch_fill(&pfs, curve, interior, Tpp_transform), 0);
    for (int y = 8; y < 48; ++y)
        for (int x = 8; x < 48; ++x) EXPECT_GT(rec.painted(x, y), 0) << x << "," << y;
    stop_state();
}

TEST_F(MeshFillTest, CoonsMeshLeavesNoCracksAtEveryResolution) {
    // A 2 x 2 Coons mesh with bowed inner sides over a square 0.8 inch
    // wide, at 72, 300 and 600 dpi: every pixel centre inside the square is
    // painted.
    for (float dpi : {72.0f, 300.0f, 600.0f}) {
        SCOPED_TRACE(dpi);
        const int side = static_cast<int>(0.8 * dpi) + 8;
        use_device(side, side, true);
        dev.HWResolution[0] = dev.HWResolution[1] = dpi;
        const double s = 0.8 * dpi / 2, x0 = 4;
        std::vector<float> data;
        for (int gj = 0; gj < 2; ++gj)
            for (int gi = 0; gi < 2; ++gi) {
                const double k[4][2] = {{x0 + gi * s, x0 + gj * s}, {x0 + gi * s, x0 + (gj + 1) * s},
                                        {x0 + (gi + 1) * s, x0 + (gj + 1) * s}, {x0 + (gi + 1) * s, x0 + gj * s}};
                data.push_back(0);
                for (int n = 0; n < 4; ++n) {
                    const double* a = k[n];
                    const double* b = k[(n + 1) % 4];
                    // Inner sides (not on the square's outline) bow by a tenth of a cell.
                    const bool outer = (a[0] == b[0] && (a[0] == x0 || a[0] == x0 + 2 * s)) ||
                                       (a[1] == b[1] && (a[1] == x0 || a[1] == x0 + 2 * s));
                    const double bow = outer ? 0 : s / 10;
                    data.insert(data.end(), {static_cast<float>(a[0]), static_cast<float>(a[1])});
                    for (int c = 1; c <= 2; ++c)
                        data.insert(data.end(), {static_cast<float>(a[0] + (b[0] - a[0]) * c / 3 + bow),
                                                 static_cast<float>(a[1] + (b[1] - a[1]) * c / 3 + bow)});
                }
                for (int c = 0; c < 4; ++c)
                    data.insert(data.end(), {static_cast<float>((c + gi) % 2), 0.5f, static_cast<float>((c + gj) % 3) / 2});
            }
        kq_shading_Cp_params_t params;
        kq_shading_Cp_params_init(&params);
        params.ColorSpace = rgb;
        mesh_data = data;
        data_source_init_floats(&params.DataSource, mesh_data.data(), static_cast<std::uint32_t>(mesh_data.size()));
        if (psh) kq_shading_free(psh, env.mem());
        psh = nullptr;
        ASSERT_EQ(kq_shading_Cp_init(&psh, &params, env.mem()), 0);
        const kq_fixed_rect clip{{0, 0}, {side * smt_px, side * smt_px}};
        ASSERT_EQ(psh->head.procs.fill_rectangle(psh, nullptr, &clip, &dev, pgs), 0);
        int unpainted = 0;
        for (int y = 4; y < static_cast<int>(x0 + 2 * s); ++y)
            for (int x = 4; x < static_cast<int>(x0 + 2 * s); ++x)
                if (rec.painted(x, y) == 0) ++unpainted;
        EXPECT_EQ(unpainted, 0);
    }
}

TEST_F(MeshFillTest, NonMonotonicFunctionSplitsAcrossVFirst) {
    // A two-input function with a bump in the middle (not monotonic in
    // either input) over a 40-pixel quadrangle, t0 along u (x) and t1 along
    // v (y): the first split is across v, so every piece of the upper half
    // is painted before any piece of the lower half.
    std::vector<std::uint8_t> samples = {0, 0, 0, 0, 255, 0, 0, 0, 0};
    kq_function_Sd_params_t fp{};
    fp.m = 2;
    fp.n = 1;
    fp.Domain = testing::fnt_array<float>(env.mem(), {0, 1, 0, 1});
    fp.Range = testing::fnt_array<float>(env.mem(), {0, 1});
    fp.Size = testing::fnt_array<int>(env.mem(), {3, 3});
    fp.Order = 1;
    fp.BitsPerSample = 8;
    data_source_init_bytes(&fp.DataSource, samples.data(), static_cast<std::uint32_t>(samples.size()));
    kq_function_t* fn = nullptr;
    ASSERT_EQ(kq_function_Sd_init(&fn, &fp, env.mem()), 0);
    start_state(gray, fn);
    pfs.color_arg_count = 2;
    ASSERT_FALSE(pfs.monotonic);
    patch_color c[4]{};
    const float t[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    for (int i = 0; i < 4; ++i) {
        c[i].t[0] = t[i][0];
        c[i].t[1] = t[i][1];
        ASSERT_EQ(patch_resolve_color(&c[i], &pfs), 0);
    }
    const fixed x0 = 8 * smt_px, y0 = 8 * smt_px, side = 40 * smt_px;
    const fill_vertex v00{{x0, y0}, &c[0]}, v01{{x0 + side, y0}, &c[1]}, v10{{x0, y0 + side}, &c[2]},
        v11{{x0 + side, y0 + side}, &c[3]};
    const quadrangle_patch q{{{&v00, &v01}, {&v10, &v11}}};
    ASSERT_EQ(fill_quadrangle(&pfs, &q), 0);
    // The pieces become monotonic and linear once split: they reach the
    // device as linear triangles, in painting order.
    const fixed middle = y0 + side / 2;
    int last_upper = -1, first_lower = -1, lower = 0;
    for (int i = 0; i < static_cast<int>(triangles.size()); ++i) {
        const auto& tp = triangles[static_cast<std::size_t>(i)].p;
        const fixed ymin = std::min({tp[0].y, tp[1].y, tp[2].y}), ymax = std::max({tp[0].y, tp[1].y, tp[2].y});
        if (ymax <= middle) last_upper = i;
        if (ymin >= middle) {
            ++lower;
            if (first_lower < 0) first_lower = i;
        }
    }
    ASSERT_GE(last_upper, 0);
    ASSERT_GT(lower, 0);
    EXPECT_LT(last_upper, first_lower);
    // The bump itself is painted near the middle.
    EXPECT_GT(rec.painted(28, 28), 0);
    stop_state();
    kq_function_free(fn, true, env.mem());
}

}  // namespace
}  // namespace corvane
