// Halftoned fills of a US letter page at 600 dpi, 64 bands each at its own
// colour: gray on a 1-bit device as binary halftone colours (tile cache,
// tile rendering and the device's tiling), set directly and rendered from
// fractions; and CMYK mixtures on a 1-bit-per-component CMYK device (depth
// 4) rendered into coloured halftones of four 16 x 16 orders.  There is no
// peer; the figures are kept for regressions.  Before timing, the painted
// pixels must equal a threshold-compare model.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"

#include "base/color/halftone.h"
#include "base/color/ht_cache.h"
#include "base/color/ht_render.h"
#include "base/device/device.h"
#include "base/device/device_color_defaults.h"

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

// The same bands from fractions through the renderer.
void BM_RenderedGrayBands1Bit(benchmark::State& state) {
    bench::page pg(1);
    halftone ht(pg.mem);
    const kx_color_value white_cv[1] = {65535};
    const bool white_is_one = pg.md.procs.encode_color(&pg.md, white_cv) == 1;
    auto fill = [&] {
        const int bh = bench::page_h / bands;
        const kq_int_point phase{0, 0};
        for (int b = 0; b < bands; ++b) {
            kx_device_color dc{};
            const frac f[1] = {static_cast<frac>(b * 32760 / (bands - 1))};
            int code = kx_render_device_DeviceN(f, &dc, &pg.md, &ht.dht, &phase);
            if (code == 1) code = dc.type->load(&dc, nullptr, &pg.md, 0);
            if (code < 0 || dc.type->fill_rectangle(&dc, 0, b * bh, bench::page_w, bh, &pg.md, 252, nullptr) < 0)
                std::abort();
        }
    };
    fill();
    // Check: band b shows white where the threshold is at most q mod 256.
    const std::vector<std::uint8_t> t = thresholds();
    const int bh = bench::page_h / bands;
    for (int b = 0; b < bands; ++b) {
        const std::uint64_t q = 257ull * static_cast<std::uint64_t>(b * 32760 / (bands - 1)) / 32761;
        for (int y = b * bh; y < b * bh + bh; y += 13)
            for (int x = 0; x < bench::page_w; ++x) {
                const bool white = q >= 256 || t[static_cast<std::size_t>((y % 16) * 16 + x % 16)] <= q % 256;
                const int bit = (pg.md.line_ptrs[y][x >> 3] >> (7 - (x & 7))) & 1;
                if ((bit == 1) != (white == white_is_one)) {
                    std::fprintf(stderr, "gray pixel %d,%d differs from the model\n", x, y);
                    std::abort();
                }
            }
    }
    for (auto _ : state) {
        fill();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RenderedGrayBands1Bit)->Unit(benchmark::kMillisecond);

// Four components, each its own 16 x 16 order (the thresholds moved along).
struct cmyk_halftone {
    kx_device_halftone dht{};
    kq_memory_t* mem;
    std::vector<std::uint8_t> t[4];
    explicit cmyk_halftone(kq_memory_t* m) : mem(m) {
        auto* comps = kq_alloc_struct_array_object<kx_ht_order_component>(mem, 4, &st_ht_order_component, "bench");
        if (!comps) std::abort();
        std::memset(static_cast<void*>(comps), 0, sizeof(kx_ht_order_component) * 4);
        const std::vector<std::uint8_t> base = thresholds();
        for (int c = 0; c < 4; ++c) {
            t[c].resize(256);
            for (int i = 0; i < 256; ++i) t[c][static_cast<std::size_t>(i)] = base[static_cast<std::size_t>((i + 37 * c) % 256)];
            kx_ht_order& o = comps[c].corder;
            if (kx_ht_alloc_threshold_order(&o, 16, 16, 256, mem) < 0 || kx_ht_construct_threshold_order(&o, t[c].data()) < 0)
                std::abort();
            kx_ht_cache* cache = kx_ht_alloc_cache(mem, 257, 257 * 128);
            if (!cache) std::abort();
            kx_ht_init_cache(mem, cache, &o);
            o.cache = cache;
            comps[c].comp_number = c;
        }
        dht.components = comps;
        dht.num_comp = dht.num_dev_comp = 4;
        dht.order = comps[0].corder;
        dht.lcm_width = dht.lcm_height = 16;
    }
    ~cmyk_halftone() { kx_device_halftone_release(&dht, mem); }
};

void cmyk_fracs(int b, frac f[4]) {
    f[0] = static_cast<frac>(b * 512);
    f[1] = static_cast<frac>((63 - b) * 512);
    f[2] = 16380;
    f[3] = static_cast<frac>(b % 3 == 0 ? 8000 : 0);
}

void BM_HalftonedCmykBands1Bit(benchmark::State& state) {
    bench::page pg(4);
    // 1-bit C, M, Y and K in a nibble, C in the high bit.
    kx_device model = kx_make_prototype(sizeof(kx_device), "cmyk", 10, 10, 600, 600,
                                        kx_make_color_info(4, 4, kx_cinfo_polarity_subtractive, 4, 3, 1, 1, 2, 2,
                                                           "DeviceCMYK"),
                                        {});
    set_linear_color_bits_mask_shift(&model);
    pg.md.color_info = model.color_info;
    pg.md.procs.encode_color = kx_default_encode_color;
    cmyk_halftone ht(pg.mem);
    const int bh = bench::page_h / bands;
    auto fill = [&] {
        const kq_int_point phase{0, 0};
        for (int b = 0; b < bands; ++b) {
            kx_device_color dc{};
            frac f[4];
            cmyk_fracs(b, f);
            int code = kx_render_device_DeviceN(f, &dc, &pg.md, &ht.dht, &phase);
            if (code == 1) code = dc.type->load(&dc, nullptr, &pg.md, 0);
            if (code < 0 || dc.type->fill_rectangle(&dc, 0, b * bh, bench::page_w, bh, &pg.md, 252, nullptr) < 0)
                std::abort();
        }
    };
    fill();
    // Check: a component's ink shows where its tile for 256 - level is off.
    for (int b = 0; b < bands; ++b) {
        frac f[4];
        cmyk_fracs(b, f);
        for (int y = b * bh; y < b * bh + bh; y += 11)
            for (int x = 0; x < bench::page_w; ++x) {
                int want = 0;
                for (int c = 0; c < 4; ++c) {
                    const std::uint64_t q = 257ull * static_cast<std::uint64_t>(f[c]) / 32761;
                    const std::uint64_t lv = q % 256;
                    int thr = ht.t[c][static_cast<std::size_t>((y % 16) * 16 + x % 16)];
                    if (thr < 1) thr = 1;
                    const bool ink = q >= 256 || (lv != 0 && static_cast<std::uint64_t>(thr) > 256 - lv);
                    if (ink) want |= 8 >> c;
                }
                const int got = (pg.md.line_ptrs[y][x >> 1] >> ((x & 1) ? 0 : 4)) & 15;
                if (got != want) {
                    std::fprintf(stderr, "CMYK pixel %d,%d: %x, model %x\n", x, y, got, want);
                    std::abort();
                }
            }
    }
    for (auto _ : state) {
        fill();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_HalftonedCmykBands1Bit)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
