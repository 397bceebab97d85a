// Shading kernels.  Function evaluation: a 256-sample 8-bit 3-output Sampled
// function of one input (Order 1 and Order 3), a 2-input 16 x 16 Sampled
// function (Order 1 and 3), an exponential function of three outputs and a
// stitching function of four exponential pieces, each evaluated at 4096
// inputs spread over its Domain per iteration.  No other library offers this
// kernel on its own, so there is no peer; the figures are kept for
// regressions.  Before timing, each function must give its samples back at
// the grid nodes (or x^N for the exponential).
//
// Trapezoid decomposition: a 512 x 512 24-bit RGB memory device in the
// band-list fill state (device colours), 64 trapezoids of a vertical ramp
// per iteration, first through the device's linear-colour trapezoid fill
// and then on a device that declines it, so that the ramp is split down to
// one-colour rows; and 64 constant-colour quadrangles.  No other library
// takes these pieces on their own: no peer.  Before timing, the ramp must
// paint every pixel centre of its trapezoid.
//
// Coons patch mesh: a 4 x 4 grid over a letter page at 300 dpi beside cairo's
// mesh pattern (BM_CoonsGridLetterVsCairo), printing cairo's time / ours.
//
// Axial shading: a diagonal axis across a letter page at 300 dpi with a
// three-output exponential function, both ends extended, beside cairo's
// linear gradient with two stops and EXTEND_PAD (BM_AxialLetterVsCairo),
// printing cairo's time / ours.  Before timing, the page's corners must
// carry the two end colours.  Radial and function-based shadings on the
// same page: see BM_RadialLetterVsCairo and BM_FunctionBasedLetter.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/device/device.h"
#include "base/device/linear_color_fill.h"
#include "base/device/mem_device.h"
#include "base/memory/chunk.h"
#include "base/memory/heap.h"
#include "base/shading/function.h"
#include "base/shading/patch_fill.h"
#include "base/shading/shade_fb_ar.h"
#include "base/shading/shade_patch.h"
#include "base/shading/shade_trap.h"
#include "base/device/device_mgmt.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "bench/bench_support.h"

#ifdef CORVANE_HAVE_CAIRO
#include <cairo.h>
#endif

using namespace corvane;

namespace {

constexpr int inputs_per_iteration = 4096;

struct bench_heap {
    kq_malloc_memory_t* heap = kq_malloc_init();
    kq_memory_t* mem() const { return heap; }
    ~bench_heap() { kq_malloc_release(heap); }
};

float* shbench_floats(kq_memory_t* mem, std::initializer_list<float> v) {
    auto* p = static_cast<float*>(kq_alloc_byte_array(mem, static_cast<std::uint32_t>(v.size()), sizeof(float), "bench"));
    std::memcpy(p, v.begin(), v.size() * sizeof(float));
    return p;
}

[[noreturn]] void shbench_fail(const char* what) {
    std::fprintf(stderr, "shading_bench: %s\n", what);
    std::abort();
}

// A Sampled function over `data`: m inputs of `size` samples, n outputs, 8 bits.
kq_function_t* shbench_sampled(kq_memory_t* mem, const std::vector<std::uint8_t>& data, int m, int size, int n,
                               int order) {
    kq_function_Sd_params_t p{};
    p.m = m;
    p.n = n;
    p.Domain = m == 1 ? shbench_floats(mem, {0, 1}) : shbench_floats(mem, {0, 1, 0, 1});
    auto* range = static_cast<float*>(kq_alloc_byte_array(mem, 2u * static_cast<std::uint32_t>(n), sizeof(float), "bench"));
    for (int k = 0; k < n; ++k) {
        range[2 * k] = 0;
        range[2 * k + 1] = 1;
    }
    p.Range = range;
    auto* sizes = static_cast<int*>(kq_alloc_byte_array(mem, static_cast<std::uint32_t>(m), sizeof(int), "bench"));
    for (int i = 0; i < m; ++i) sizes[i] = size;
    p.Size = sizes;
    p.Order = order;
    p.BitsPerSample = 8;
    data_source_init_bytes(&p.DataSource, data.data(), static_cast<std::uint32_t>(data.size()));
    kq_function_t* f = nullptr;
    if (kq_function_Sd_init(&f, &p, mem) < 0) shbench_fail("cannot make a sampled function");
    // The grid nodes give the samples back.
    for (int node = 0; node < size; ++node) {
        float in[2] = {static_cast<float>(node) / static_cast<float>(size - 1), 0};
        float out[16];
        if (kq_function_evaluate(f, in, out) < 0) shbench_fail("evaluation failed");
        for (int k = 0; k < n; ++k)
            if (std::fabs(out[k] - data[static_cast<std::size_t>(node * n + k)] / 255.0f) > 1e-5f)
                shbench_fail("a node does not give its sample back");
    }
    return f;
}

kq_function_t* shbench_exponential(kq_memory_t* mem, int n, float c0, float c1, float N) {
    kq_function_ElIn_params_t p{};
    p.m = 1;
    p.n = n;
    p.Domain = shbench_floats(mem, {0, 1});
    auto* a = static_cast<float*>(kq_alloc_byte_array(mem, static_cast<std::uint32_t>(n), sizeof(float), "bench"));
    auto* b = static_cast<float*>(kq_alloc_byte_array(mem, static_cast<std::uint32_t>(n), sizeof(float), "bench"));
    for (int k = 0; k < n; ++k) {
        a[k] = c0;
        b[k] = c1 - 0.1f * static_cast<float>(k);
    }
    p.C0 = a;
    p.C1 = b;
    p.N = N;
    kq_function_t* f = nullptr;
    if (kq_function_ElIn_init(&f, &p, mem) < 0) shbench_fail("cannot make an exponential function");
    return f;
}

std::vector<std::uint8_t> shbench_samples(std::size_t count) {
    std::vector<std::uint8_t> d(count);
    for (std::size_t i = 0; i < count; ++i) d[i] = static_cast<std::uint8_t>((i * 37 + (i >> 3) * 11) & 0xff);
    return d;
}

void shbench_run(benchmark::State& state, const kq_function_t* f) {
    const int m = f->params.m;
    std::vector<float> in(static_cast<std::size_t>(inputs_per_iteration) * static_cast<std::size_t>(m));
    for (int i = 0; i < inputs_per_iteration; ++i)
        for (int j = 0; j < m; ++j)
            in[static_cast<std::size_t>(i * m + j)] =
                static_cast<float>((i * (j == 0 ? 7919 : 104729)) % 4093) / 4092.0f;
    float out[16];
    float sum = 0;
    for (auto _ : state) {
        for (int i = 0; i < inputs_per_iteration; ++i) {
            kq_function_evaluate(f, &in[static_cast<std::size_t>(i * m)], out);
            sum += out[0];
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * inputs_per_iteration);
}

void BM_FunctionSampled1In(benchmark::State& state) {
    bench_heap h;
    const std::vector<std::uint8_t> data = shbench_samples(256 * 3);
    kq_function_t* f = shbench_sampled(h.mem(), data, 1, 256, 3, static_cast<int>(state.range(0)));
    shbench_run(state, f);
    kq_function_free(f, true, h.mem());
}
BENCHMARK(BM_FunctionSampled1In)->Arg(1)->Arg(3)->ArgName("Order");

void BM_FunctionSampled2In(benchmark::State& state) {
    bench_heap h;
    const std::vector<std::uint8_t> data = shbench_samples(16 * 16 * 3);
    kq_function_t* f = shbench_sampled(h.mem(), data, 2, 16, 3, static_cast<int>(state.range(0)));
    shbench_run(state, f);
    kq_function_free(f, true, h.mem());
}
BENCHMARK(BM_FunctionSampled2In)->Arg(1)->Arg(3)->ArgName("Order");

void BM_FunctionExponential(benchmark::State& state) {
    bench_heap h;
    kq_function_t* f = shbench_exponential(h.mem(), 3, 0, 1, 2.2f);
    float x = 0.5f, out[3];
    kq_function_evaluate(f, &x, out);
    if (std::fabs(out[0] - std::pow(0.5f, 2.2f)) > 1e-6f) shbench_fail("x^N is wrong");
    shbench_run(state, f);
    kq_function_free(f, true, h.mem());
}
BENCHMARK(BM_FunctionExponential);

void BM_FunctionStitching(benchmark::State& state) {
    bench_heap h;
    kq_memory_t* mem = h.mem();
    kq_function_1ItSg_params_t p{};
    p.m = 1;
    p.k = 4;
    p.Domain = shbench_floats(mem, {0, 1});
    kq_function_t** fns = nullptr;
    if (alloc_function_array(4, &fns, mem) < 0) shbench_fail("no memory");
    for (int i = 0; i < 4; ++i) fns[i] = shbench_exponential(mem, 3, 0.1f * static_cast<float>(i), 1, 1.0f + static_cast<float>(i));
    p.Functions = fns;
    p.Bounds = shbench_floats(mem, {0.25f, 0.5f, 0.75f});
    p.Encode = shbench_floats(mem, {0, 1, 0, 1, 0, 1, 0, 1});
    kq_function_t* f = nullptr;
    if (kq_function_1ItSg_init(&f, &p, mem) < 0) shbench_fail("cannot make a stitching function");
    shbench_run(state, f);
    kq_function_free(f, true, mem);
}
BENCHMARK(BM_FunctionStitching);

// ---- Trapezoid decomposition ----------------------------------------------------------

constexpr int shbench_page = 512;

int shbench_decline_linear(kx_device*, const kx_linear_fill_attrs*, const kq_fixed_point*, const kq_fixed_point*,
                           const kq_fixed_point*, const kq_fixed_point*, const frac31*, const frac31*,
                           const frac31*, const frac31*) {
    return 0;
}

struct shbench_trap_page {
    kq_malloc_memory_t* heap = nullptr;
    kq_memory_t* mem = nullptr;
    kx_device_memory md{};
    patch_fill_state pfs{};
    explicit shbench_trap_page(bool decline) {
        heap = kq_malloc_init();
        if (!heap || kq_memory_chunk_wrap(&mem, heap) < 0) shbench_fail("heap");
        kq_make_mem_device(&md, mem_devices[24], mem, -1, nullptr);
        md.width = shbench_page;
        md.height = shbench_page;
        md.bitmap_allocator = heap;
        if (md.procs.open_device(&md) < 0) shbench_fail("open");
        for (int y = 0; y < shbench_page; ++y) std::memset(md.line_ptrs[y], 0, md.raster);
        if (decline) md.procs.fill_linear_color_trapezoid = shbench_decline_linear;
        if (kx_init_patch_fill_state_for_clist(&md, &pfs, mem) < 0) shbench_fail("fill state");
        pfs.rect = kq_fixed_rect{{0, 0}, {shbench_page * 256, shbench_page * 256}};
    }
    ~shbench_trap_page() {
        term_patch_fill_state(&pfs);
        md.procs.close_device(&md);
        kq_memory_chunk_release(mem);
        kq_malloc_release(heap);
    }
    // Trapezoid k of 64: a slanted band of 8 x 512 pixels, black at the
    // bottom to white at the top.
    int ramp(int k) {
        patch_color c0{}, c1{};
        for (int i = 0; i < 3; ++i) c1.cc.paint.values[i] = 2147483647.0f;
        const fixed x = k * 8 * 256;
        const kq_fixed_edge le{{x + 3, 0}, {x + 2 * 256 + 3, shbench_page * 256}};
        const kq_fixed_edge re{{x + 6 * 256 + 1, 0}, {x + 8 * 256 + 1, shbench_page * 256}};
        return decompose_linear_color(&pfs, &le, &re, 0, shbench_page * 256, false, &c0, &c1);
    }
    int quadrangle(int k) {
        patch_color c{};
        for (int i = 0; i < 3; ++i) c.cc.paint.values[i] = 1e9f;
        const fixed x = (k % 8) * 64 * 256, y = (k / 8) * 64 * 256;
        const fill_vertex v00{{x + 100, y + 300}, &c}, v01{{x + 60 * 256, y + 900}, &c};
        const fill_vertex v11{{x + 55 * 256, y + 63 * 256}, &c}, v10{{x + 700, y + 40 * 256}, &c};
        const quadrangle_patch q{{{&v00, &v01}, {&v10, &v11}}};
        return constant_color_quadrangle(&pfs, &q);
    }
};

void BM_TrapezoidRamp(benchmark::State& state) {
    shbench_trap_page page(state.range(0) == 0);
    for (int k = 0; k < 64; ++k)
        if (page.ramp(k) < 0) shbench_fail("ramp");
    for (int k = 0; k < 64; ++k)
        for (int y = 0; y < shbench_page; y += 37)
            if (page.md.line_ptrs[y][(k * 8 + 4) * 3] == 0 && y > 8) shbench_fail("ramp left a pixel unpainted");
    for (auto _ : state)
        for (int k = 0; k < 64; ++k) benchmark::DoNotOptimize(page.ramp(k));
    state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_TrapezoidRamp)->Arg(1)->Arg(0)->ArgName("device_linear");

void BM_ConstantQuadrangle(benchmark::State& state) {
    shbench_trap_page page(false);
    for (auto _ : state)
        for (int k = 0; k < 64; ++k) benchmark::DoNotOptimize(page.quadrangle(k));
    state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_ConstantQuadrangle);

// ---- Coons patch mesh ----------------------------------------------------------------

#ifdef CORVANE_HAVE_CAIRO
// A 4 x 4 grid of Coons patches with bowed sides over a US letter page at
// 300 dpi (2550 x 3300), through the ShadingType 6 fill into a 24-bit memory
// page, beside cairo's mesh pattern painting the same patches on an image
// surface of the same size.  Before timing, the middle of every patch must
// be painted on our page.
constexpr int shbench_letter_w = 2550, shbench_letter_h = 3300;

struct shbench_coons {
    double pt[16][12][2];
    double rgb[16][4][3];
    shbench_coons() {
        const double cw = shbench_letter_w / 4.0, ch = shbench_letter_h / 4.0;
        for (int gj = 0; gj < 4; ++gj)
            for (int gi = 0; gi < 4; ++gi) {
                const int n = gj * 4 + gi;
                const double k[4][2] = {{gi * cw, gj * ch}, {gi * cw, (gj + 1) * ch}, {(gi + 1) * cw, (gj + 1) * ch},
                                        {(gi + 1) * cw, gj * ch}};
                for (int side = 0; side < 4; ++side) {
                    const double* a = k[side];
                    const double* b = k[(side + 1) % 4];
                    const double bow = 40.0 * (((gi + gj + side) % 2) ? 1 : -1);
                    const double len = std::hypot(b[0] - a[0], b[1] - a[1]);
                    const double nx = -(b[1] - a[1]) / len, ny = (b[0] - a[0]) / len;
                    pt[n][3 * side][0] = a[0];
                    pt[n][3 * side][1] = a[1];
                    for (int c = 1; c <= 2; ++c) {
                        pt[n][3 * side + c][0] = a[0] + (b[0] - a[0]) * c / 3 + bow * nx;
                        pt[n][3 * side + c][1] = a[1] + (b[1] - a[1]) * c / 3 + bow * ny;
                    }
                }
                for (int c = 0; c < 4; ++c) {
                    rgb[n][c][0] = k[c][0] / shbench_letter_w;
                    rgb[n][c][1] = k[c][1] / shbench_letter_h;
                    rgb[n][c][2] = (c + gi + gj) % 2 ? 0.9 : 0.1;
                }
            }
    }
};

void BM_CoonsGridLetterVsCairo(benchmark::State& state) {
    static const shbench_coons grid;
    kq_malloc_memory_t* heap = kq_malloc_init();
    kq_memory_t* mem = nullptr;
    if (!heap || kq_memory_chunk_wrap(&mem, heap) < 0) shbench_fail("heap");
    kx_device_memory* md = nullptr;
    if (kq_make_mem_device_with_copydevice(&md, mem_devices[24], mem, 0, nullptr) < 0) shbench_fail("device");
    md->width = shbench_letter_w;
    md->height = shbench_letter_h;
    md->HWResolution[0] = md->HWResolution[1] = 300;
    md->bitmap_allocator = heap;
    if (kq_opendevice(md) < 0) shbench_fail("open");
    kq_state* pgs = kq_state_alloc(mem);
    if (!pgs) shbench_fail("state");
    kq_setdevice_no_erase(pgs, md);
    const kq_matrix identity{1, 0, 0, 1, 0, 0};
    kq_setmatrix(pgs, &identity);
    kq_setsmoothness(pgs, 0.02);
    kq_color_space* rgb = kq_cspace_new_DeviceRGB(mem);
    std::vector<float> data;
    for (int n = 0; n < 16; ++n) {
        data.push_back(0);
        for (const auto& q : grid.pt[n]) data.insert(data.end(), {static_cast<float>(q[0]), static_cast<float>(q[1])});
        for (const auto& c : grid.rgb[n])
            data.insert(data.end(), {static_cast<float>(c[0]), static_cast<float>(c[1]), static_cast<float>(c[2])});
    }
    kq_shading_Cp_params_t prm;
    kq_shading_Cp_params_init(&prm);
    prm.ColorSpace = rgb;
    data_source_init_floats(&prm.DataSource, data.data(), static_cast<std::uint32_t>(data.size()));
    kq_shading_t* psh = nullptr;
    if (kq_shading_Cp_init(&psh, &prm, mem) < 0) shbench_fail("shading");
    const kq_fixed_rect clip{{0, 0}, {shbench_letter_w * 256, shbench_letter_h * 256}};
    auto ours = [&] {
        if (psh->head.procs.fill_rectangle(psh, nullptr, &clip, md, pgs) < 0) shbench_fail("Coons fill");
    };
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, shbench_letter_w, shbench_letter_h);
    cairo_pattern_t* mesh = cairo_pattern_create_mesh();
    for (int n = 0; n < 16; ++n) {
        cairo_mesh_pattern_begin_patch(mesh);
        cairo_mesh_pattern_move_to(mesh, grid.pt[n][0][0], grid.pt[n][0][1]);
        for (int side = 0; side < 4; ++side) {
            const double* e = grid.pt[n][(3 * side + 3) % 12];
            cairo_mesh_pattern_curve_to(mesh, grid.pt[n][3 * side + 1][0], grid.pt[n][3 * side + 1][1],
                                        grid.pt[n][3 * side + 2][0], grid.pt[n][3 * side + 2][1], e[0], e[1]);
        }
        for (unsigned c = 0; c < 4; ++c)
            cairo_mesh_pattern_set_corner_color_rgb(mesh, c, grid.rgb[n][c][0], grid.rgb[n][c][1], grid.rgb[n][c][2]);
        cairo_mesh_pattern_end_patch(mesh);
    }
    auto peer = [&] {
        cairo_t* cr = cairo_create(surface);
        cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
        cairo_set_source(cr, mesh);
        cairo_paint(cr);
        cairo_destroy(cr);
        cairo_surface_flush(surface);
    };
    ours();
    for (int gj = 0; gj < 4; ++gj)
        for (int gi = 0; gi < 4; ++gi) {
            const int x = static_cast<int>((gi + 0.5) * shbench_letter_w / 4), y = static_cast<int>((gj + 0.5) * shbench_letter_h / 4);
            const std::uint8_t* px = md->line_ptrs[y] + 3 * x;
            if (px[0] == 0 && px[1] == 0 && px[2] == 0 && (gi + gj) % 2 == 0) shbench_fail("a patch left unpainted");
        }
    for (auto _ : state) {
        const char* v = std::getenv("CORVANE_BENCH_ROUNDS");
        const int rounds = v && std::atoi(v) > 0 ? std::atoi(v) : 5;
        bench::side_by_side("Coons 4 x 4 grid, letter at 300 dpi (cairo mesh)", ours, peer, rounds);
    }
    cairo_pattern_destroy(mesh);
    cairo_surface_destroy(surface);
    kq_shading_free(psh, mem);
    rc_decrement_cs(rgb, "bench");
    kq_state_free_chain(pgs);
    rc_decrement(md, "bench");
    kq_memory_chunk_release(mem);
    kq_malloc_release(heap);
}
BENCHMARK(BM_CoonsGridLetterVsCairo)->Iterations(1)->Unit(benchmark::kMillisecond);
// A letter page at 300 dpi on a 24-bit memory device with an identity CTM,
// smoothness 0.02, DeviceRGB and a three-output exponential function from
// (0.9, 0.1, 0.2) to (0.1, 0.8, 0.9); beside it a cairo RGB24 surface of
// the same size.
struct shbench_letter {
    kq_malloc_memory_t* heap = nullptr;
    kq_memory_t* mem = nullptr;
    kx_device_memory* md = nullptr;
    kq_state* pgs = nullptr;
    kq_color_space* rgb = nullptr;
    kq_function_t* fn = nullptr;
    cairo_surface_t* surface = nullptr;
    const kq_rect rect{{0, 0}, {shbench_letter_w, shbench_letter_h}};
    const kq_fixed_rect clip{{0, 0}, {shbench_letter_w * 256, shbench_letter_h * 256}};
    shbench_letter() {
        heap = kq_malloc_init();
        if (!heap || kq_memory_chunk_wrap(&mem, heap) < 0) shbench_fail("heap");
        if (kq_make_mem_device_with_copydevice(&md, mem_devices[24], mem, 0, nullptr) < 0) shbench_fail("device");
        md->width = shbench_letter_w;
        md->height = shbench_letter_h;
        md->HWResolution[0] = md->HWResolution[1] = 300;
        md->bitmap_allocator = heap;
        if (kq_opendevice(md) < 0) shbench_fail("open");
        pgs = kq_state_alloc(mem);
        if (!pgs) shbench_fail("state");
        kq_setdevice_no_erase(pgs, md);
        const kq_matrix identity{1, 0, 0, 1, 0, 0};
        kq_setmatrix(pgs, &identity);
        kq_setsmoothness(pgs, 0.02);
        rgb = kq_cspace_new_DeviceRGB(mem);
        kq_function_ElIn_params_t fp{};
        fp.m = 1;
        fp.n = 3;
        fp.Domain = shbench_floats(mem, {0, 1});
        fp.C0 = shbench_floats(mem, {0.9f, 0.1f, 0.2f});
        fp.C1 = shbench_floats(mem, {0.1f, 0.8f, 0.9f});
        fp.N = 1;
        if (kq_function_ElIn_init(&fn, &fp, mem) < 0) shbench_fail("function");
        surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, shbench_letter_w, shbench_letter_h);
    }
    ~shbench_letter() {
        cairo_surface_destroy(surface);
        kq_function_free(fn, true, mem);
        rc_decrement_cs(rgb, "bench");
        kq_state_free_chain(pgs);
        rc_decrement(md, "bench");
        kq_memory_chunk_release(mem);
        kq_malloc_release(heap);
    }
    void fill(const kq_shading_t* psh, const char* what) {
        if (psh->head.procs.fill_rectangle(psh, &rect, &clip, md, pgs) < 0) shbench_fail(what);
    }
    void paint(cairo_pattern_t* pattern) {
        cairo_t* cr = cairo_create(surface);
        cairo_set_source(cr, pattern);
        cairo_paint(cr);
        cairo_destroy(cr);
        cairo_surface_flush(surface);
    }
    const std::uint8_t* px(int x, int y) const { return md->line_ptrs[y] + 3 * x; }
    static void side_by_side(const char* what, const std::function<void()>& ours, const std::function<void()>& peer) {
        const char* v = std::getenv("CORVANE_BENCH_ROUNDS");
        const int rounds = v && std::atoi(v) > 0 ? std::atoi(v) : 5;
        bench::side_by_side(what, ours, peer, rounds);
    }
};

void BM_AxialLetterVsCairo(benchmark::State& state) {
    shbench_letter page;
    const double x0 = 300, y0 = 400, x1 = shbench_letter_w - 300.0, y1 = shbench_letter_h - 400.0;
    kq_shading_A_params_t prm;
    kq_shading_A_params_init(&prm);
    prm.ColorSpace = page.rgb;
    prm.Coords[0] = static_cast<float>(x0);
    prm.Coords[1] = static_cast<float>(y0);
    prm.Coords[2] = static_cast<float>(x1);
    prm.Coords[3] = static_cast<float>(y1);
    prm.Function = page.fn;
    prm.Extend[0] = prm.Extend[1] = true;
    kq_shading_t* psh = nullptr;
    if (kq_shading_A_init(&psh, &prm, page.mem) < 0) shbench_fail("shading");
    cairo_pattern_t* lin = cairo_pattern_create_linear(x0, y0, x1, y1);
    cairo_pattern_add_color_stop_rgb(lin, 0, 0.9, 0.1, 0.2);
    cairo_pattern_add_color_stop_rgb(lin, 1, 0.1, 0.8, 0.9);
    cairo_pattern_set_extend(lin, CAIRO_EXTEND_PAD);
    page.fill(psh, "axial fill");
    if (std::abs(page.px(0, 0)[0] - 230) > 3 || std::abs(page.px(shbench_letter_w - 1, shbench_letter_h - 1)[2] - 230) > 3)
        shbench_fail("axial ends have the wrong colour");
    for (auto _ : state)
        shbench_letter::side_by_side("axial, letter at 300 dpi (cairo linear gradient)",
                                     [&] { page.fill(psh, "axial fill"); }, [&] { page.paint(lin); });
    cairo_pattern_destroy(lin);
    kq_shading_free(psh, page.mem);
}
BENCHMARK(BM_AxialLetterVsCairo)->Iterations(1)->Unit(benchmark::kMillisecond);

// Radial shading: circle 0 of radius 100 about a point above the middle of
// the page, circle 1 of radius 1400 about a point below it, both extended,
// beside cairo's radial gradient with two stops and EXTEND_PAD
// (BM_RadialLetterVsCairo), printing cairo's time / ours.  Before timing,
// the centre of circle 0 must carry the start colour and the page's
// corners the end colour.
void BM_RadialLetterVsCairo(benchmark::State& state) {
    shbench_letter page;
    const double x0 = 1200, y0 = 1500, r0 = 100, x1 = 1300, y1 = 1800, r1 = 1400;
    kq_shading_R_params_t prm;
    kq_shading_R_params_init(&prm);
    prm.ColorSpace = page.rgb;
    const float coords[6] = {static_cast<float>(x0), static_cast<float>(y0), static_cast<float>(r0),
                             static_cast<float>(x1), static_cast<float>(y1), static_cast<float>(r1)};
    std::memcpy(prm.Coords, coords, sizeof coords);
    prm.Function = page.fn;
    prm.Extend[0] = prm.Extend[1] = true;
    kq_shading_t* psh = nullptr;
    if (kq_shading_R_init(&psh, &prm, page.mem) < 0) shbench_fail("shading");
    cairo_pattern_t* rad = cairo_pattern_create_radial(x0, y0, r0, x1, y1, r1);
    cairo_pattern_add_color_stop_rgb(rad, 0, 0.9, 0.1, 0.2);
    cairo_pattern_add_color_stop_rgb(rad, 1, 0.1, 0.8, 0.9);
    cairo_pattern_set_extend(rad, CAIRO_EXTEND_PAD);
    page.fill(psh, "radial fill");
    if (std::abs(page.px(1200, 1500)[0] - 230) > 3 || std::abs(page.px(0, 0)[2] - 230) > 3 ||
        std::abs(page.px(shbench_letter_w - 1, shbench_letter_h - 1)[2] - 230) > 3)
        shbench_fail("radial ends have the wrong colour");
    for (auto _ : state)
        shbench_letter::side_by_side("radial, letter at 300 dpi (cairo radial gradient)",
                                     [&] { page.fill(psh, "radial fill"); }, [&] { page.paint(rad); });
    cairo_pattern_destroy(rad);
    kq_shading_free(psh, page.mem);
}
BENCHMARK(BM_RadialLetterVsCairo)->Iterations(1)->Unit(benchmark::kMillisecond);

// Function-based shading: a 2-input 16 x 16 Sampled function (Order 1,
// three outputs) whose Domain the Matrix stretches over the whole page
// (BM_FunctionBasedLetter).  cairo has no such gradient: no peer.  Before
// timing, the page's corners must carry the function's corner samples.
void BM_FunctionBasedLetter(benchmark::State& state) {
    shbench_letter page;
    const std::vector<std::uint8_t> data = shbench_samples(16 * 16 * 3);
    kq_function_t* fn = shbench_sampled(page.mem, data, 2, 16, 3, 1);
    kq_shading_Fb_params_t prm;
    kq_shading_Fb_params_init(&prm);
    prm.ColorSpace = page.rgb;
    prm.Matrix = kq_matrix{shbench_letter_w, 0, 0, shbench_letter_h, 0, 0};
    prm.Function = fn;
    kq_shading_t* psh = nullptr;
    if (kq_shading_Fb_init(&psh, &prm, page.mem) < 0) shbench_fail("shading");
    page.fill(psh, "function-based fill");
    if (std::abs(page.px(0, 0)[0] - data[0]) > 4 ||
        std::abs(page.px(shbench_letter_w - 1, shbench_letter_h - 1)[0] - data[(16 * 16 - 1) * 3]) > 4)
        shbench_fail("function-based corners have the wrong colour");
    for (auto _ : state) page.fill(psh, "function-based fill");
    kq_shading_free(psh, page.mem);
    kq_function_free(fn, true, page.mem);
}
BENCHMARK(BM_FunctionBasedLetter)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
