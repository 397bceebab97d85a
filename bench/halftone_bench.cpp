// Halftoned gray fills of a US letter page at 600 dpi on a 1-bit memory
// device: 64 bands, each at its own level of a 16 x 16 threshold order,
// painted as binary halftone colours (tile cache, tile rendering and the
// device's tiling).  There is no peer; the figure is kept for regressions.
// Before timing, the painted pixels must equal a threshold-compare model.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"

#include "base/color/halftone.h"
#include "base/color/ht_cache.h"

using namespace corvane;

namespace {

constexpr int bands = 64;

std::vector<std::uint8_t> thresholds() {
    // A 16 x 16 dispersed (recursive Bayer) matrix, values 1 ... 255.
    std::vector<std::uint8_t> t(256);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            int v = 0;
            for (int bit = 0; bit < 4; ++bit) {
                const int xb = (x >> bit) & 1, yb = (y >> bit) & 1;
                v |= ((xb ^ yb) << (2 * (3 - bit) + 1)) | (yb << (2 * (3 - bit)));
            }
            t[static_cast<std::size_t>(y * 16 + x)] = static_cast<std::uint8_t>(v == 0 ? 1 : v);
        }
    return t;
}

struct halftone {
    kx_device_halftone dht{};
    kq_memory_t* mem;
    explicit halftone(kq_memory_t* m) : mem(m) {
        const std::vector<std::uint8_t> t = thresholds();
        if (kx_ht_alloc_threshold_order(&dht.order, 16, 16, 256, mem) < 0 ||
            kx_ht_construct_threshold_order(&dht.order, t.data()) < 0)
            std::abort();
        kx_ht_cache* c = kx_ht_alloc_cache(mem, 257, 257 * 128);
        if (!c) std::abort();
        kx_ht_init_cache(mem, c, &dht.order);
        dht.order.cache = c;
        dht.lcm_width = dht.lcm_height = 16;
    }
    ~halftone() { kx_device_halftone_release(&dht, mem); }
};

int level_of(int band) { return band * 255 / (bands - 1); }

void fill_page(kx_device_memory& md, const kx_device_halftone& dht) {
    const int bh = bench::page_h / bands;
    for (int b = 0; b < bands; ++b) {
        kx_device_color dc{};
        color_set_binary_halftone_component(&dc, &dht, 0, 1, level_of(b), -1);
        if (dc.type->load(&dc, nullptr, &md, 0) < 0 ||
            dc.type->fill_rectangle(&dc, 0, b * bh, bench::page_w, bh, &md, 252, nullptr) < 0)
            std::abort();
    }
}

void check(kx_device_memory& md) {
    const std::vector<std::uint8_t> t = thresholds();
    const int bh = bench::page_h / bands;
    for (int y = 0; y < bands * bh; ++y) {
        const int level = level_of(y / bh);
        for (int x = 0; x < bench::page_w; ++x) {
            // Level n shows the pixels whose threshold is at most n.
            const bool on = t[static_cast<std::size_t>((y % 16) * 16 + x % 16)] <= level;
            const bool got = (md.line_ptrs[y][x >> 3] >> (7 - (x & 7))) & 1;
            if (on != got) {
                std::fprintf(stderr, "pixel %d,%d: %d, model %d\n", x, y, got, on);
                std::abort();
            }
        }
    }
}

void BM_HalftonedGrayBands1Bit(benchmark::State& state) {
    bench::page pg(1);
    halftone ht(pg.mem);
    fill_page(pg.md, ht.dht);
    check(pg.md);
    for (auto _ : state) {
        fill_page(pg.md, ht.dht);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_HalftonedGrayBands1Bit)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
