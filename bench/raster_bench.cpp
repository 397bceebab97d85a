// Raster fill benchmarks: rectangles and trapezoids drawn into page-sized
// 1-bit and 8-bit memory devices (US letter at 600 dpi), the paths every
// filled path and glyph ends in.
#include <benchmark/benchmark.h>

#include "bench/bench_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/color/dc_pure.h"
#include "base/device/mem_device.h"
#include "base/device/trapezoid_fill.h"
#include "base/memory/heap.h"

#ifdef CORVANE_HAVE_PIXMAN
#include <pixman.h>
#include <vector>
#endif

namespace corvane {
namespace {

using bench::page;
using bench::page_w;
using bench::page_h;

// Rounds of each side-by-side row: 51 (a round takes a millisecond or two,
// and a few rounds are mostly noise), or CORVANE_BENCH_ROUNDS (for profiling).
int rounds() {
    const char* v = std::getenv("CORVANE_BENCH_ROUNDS");
    const int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : 51;
}

// Rectangles of the given width scattered over the page.
void BM_fill_rectangle(benchmark::State& state) {
    page pg(static_cast<int>(state.range(0)));
    const int w = static_cast<int>(state.range(1)), h = 16;
    std::uint32_t seed = 1;
    std::int64_t pixels = 0;
    for (auto _ : state) {
        seed = seed * 1664525u + 1013904223u;
        const int x = static_cast<int>(seed % (page_w - w));
        const int y = static_cast<int>((seed >> 8) % (page_h - h));
        benchmark::DoNotOptimize(pg.md.procs.fill_rectangle(&pg.md, x, y, w, h, seed & 1));
        pixels += static_cast<std::int64_t>(w) * h;
    }
    state.counters["pixels/s"] = benchmark::Counter(static_cast<double>(pixels),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_fill_rectangle)->ArgsProduct({{1, 8}, {3, 40, 1000}});

// Spans of one row and 1 to 16 pixels, as a fill paints dense shapes: a
// few spans a row in a 256-pixel stretch, the rows in order.
void BM_fill_span(benchmark::State& state) {
    page pg(static_cast<int>(state.range(0)));
    std::uint32_t seed = 1;
    std::int64_t spans = 0;
    for (auto _ : state) {
        seed = seed * 1664525u + 1013904223u;
        const int w = static_cast<int>(seed >> 28) + 1;
        const int x = 2000 + static_cast<int>((seed >> 4) % 256);
        const int y = static_cast<int>((spans >> 2) % page_h);
        benchmark::DoNotOptimize(pg.md.procs.fill_rectangle(&pg.md, x, y, w, 1, seed & 0xff));
        ++spans;
    }
    state.counters["spans/s"] = benchmark::Counter(static_cast<double>(spans), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_fill_span)->Arg(1)->Arg(8);

// Slanted trapezoids of a few hundred scan lines through the default fill.
void BM_fill_trapezoid(benchmark::State& state) {
    page pg(static_cast<int>(state.range(0)));
    const fixed height = static_cast<fixed>(state.range(1)) * 256;
    kx_device_color dc{};
    set_nonclient_dev_color(&dc, 1);
    std::uint32_t seed = 7;
    std::int64_t lines = 0;
    for (auto _ : state) {
        seed = seed * 1664525u + 1013904223u;
        const fixed x0 = static_cast<fixed>(seed % 3000) * 256 + 77;
        const fixed y0 = static_cast<fixed>((seed >> 12) % 5000) * 256 + 31;
        const kq_fixed_edge left{{x0, y0}, {x0 + 300 * 256 + 13, y0 + height}};
        const kq_fixed_edge right{{x0 + 900 * 256, y0}, {x0 + 1500 * 256 + 101, y0 + height}};
        benchmark::DoNotOptimize(kx_default_fill_trapezoid(&pg.md, &left, &right, y0, y0 + height,
                                                           0, &dc, lop_default));
        lines += height >> 8;
    }
    state.counters["lines/s"] = benchmark::Counter(static_cast<double>(lines),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_fill_trapezoid)->ArgsProduct({{1, 8}, {16, 400}});

#ifdef CORVANE_HAVE_PIXMAN
// fill_rectangle on the 1-bit page side by side with pixman_fill on a 1-bit
// buffer of the same size: 20,000 rectangles of the given width and 16
// rows at the same random places; the painted pixel counts must agree.
void fill_rectangle_row(int w) {
    page pg(1);
    const int stride_words = (page_w + 31) / 32;
    std::vector<std::uint32_t> bits(static_cast<std::size_t>(stride_words) * page_h, 0);
    const int h = 16;
    struct place {
        int x, y;
    };
    std::vector<place> places;
    std::uint32_t seed = 3;
    for (int i = 0; i < 20000; ++i) {
        seed = seed * 1664525u + 1013904223u;
        places.push_back({static_cast<int>(seed % (page_w - w)), static_cast<int>((seed >> 8) % (page_h - h))});
    }
    auto ours = [&] {
        for (const place& pl : places) pg.md.procs.fill_rectangle(&pg.md, pl.x, pl.y, w, h, 1);
    };
    auto peer = [&] {
        for (const place& pl : places) pixman_fill(bits.data(), stride_words, 1, pl.x, pl.y, w, h, 1);
    };
    ours();
    peer();
    std::int64_t a = 0, b = 0;
    for (int y = 0; y < page_h; ++y)
        for (std::uint32_t i = 0; i < pg.md.raster; ++i) a += __builtin_popcount(pg.md.line_ptrs[y][i]);
    for (std::uint32_t v : bits) b += __builtin_popcount(v);
    char what[96];
    std::snprintf(what, sizeof what, "fill_rectangle 1-bit, %d x 16 (pixman_fill)", w);
    std::printf("%-44s pixels ours %lld pixman %lld %s\n", what, static_cast<long long>(a),
                static_cast<long long>(b), a == b ? "agree" : "DIFFER");
    bench::side_by_side(what, ours, peer, rounds());
}

void BM_fill_rectangle_vs_pixman(benchmark::State& state) {
    for (auto _ : state) fill_rectangle_row(static_cast<int>(state.range(0)));
}
BENCHMARK(BM_fill_rectangle_vs_pixman)->Arg(3)->Arg(40)->Arg(1000)->Iterations(1);
#endif

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
