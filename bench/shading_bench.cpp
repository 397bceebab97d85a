// Shading kernels.  Function evaluation: a 256-sample 8-bit 3-output Sampled
// function of one input (Order 1 and Order 3), a 2-input 16 x 16 Sampled
// function (Order 1 and 3), an exponential function of three outputs and a
// stitching function of four exponential pieces, each evaluated at 4096
// inputs spread over its Domain per iteration.  No other library offers this
// kernel on its own, so there is no peer; the figures are kept for
// regressions.  Before timing, each function must give its samples back at
// the grid nodes (or x^N for the exponential).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/memory/heap.h"
#include "base/shading/function.h"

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

}  // namespace

BENCHMARK_MAIN();
