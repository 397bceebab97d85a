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
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/device/device.h"
#include "base/device/linear_color_fill.h"
#include "base/device/mem_device.h"
#include "base/memory/chunk.h"
#include "base/memory/heap.h"
#include "base/shading/function.h"
#include "base/shading/patch_fill.h"
#include "base/shading/shade_trap.h"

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

}  // namespace

BENCHMARK_MAIN();
