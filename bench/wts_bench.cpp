// Filling a US letter page at 600 dpi in 64 gray bands through a
// well-tempered screen (60 lpi at 0 degrees, an H cell, and at 15 degrees,
// a J cell) with the well-tempered device colour, beside the same bands
// through the ordinary 16 x 16 threshold halftone (binary halftone colours
// with their tile cache).  Both sides are this project's own code: the
// comparison shows what the per-pixel threshold lookup costs against tiled
// halftones.  Before timing, the well-tempered page is checked against the
// screen's own drawing of sample rows.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "bench/bench_support.h"

#include "base/color/dc_pure.h"
#include "base/color/halftone.h"
#include "base/color/ht_cache.h"
#include "base/color/ht_render.h"
#include "base/color/wts.h"
#include "base/device/device.h"

using namespace corvane;

namespace {

constexpr int wb_bands = 64;

// Returns a screen the caller owns and must release with kq_wts_free_screen. The enumerator is
// only a builder, freed before the null test so that it goes on either outcome.
wts_screen* wb_screen(float angle) {
    kq_screen_params ph{60, angle, nullptr, 0, 0};
    // 600/72 turns points into pixels; the negative y scale makes device y run down the page.
    const kq_matrix m{600.0f / 72, 0, 0, -600.0f / 72, 0, 0};
    wts_screen_enum* e = kq_wts_screen_enum_new(wts_pick_cell_size(&ph, &m));
    if (!e) std::abort();
    kq_point pt;
    // The spot function peaks at 1 in the cell centre and falls to 0 at the corner (1, 1), so dots
    // grow as round spots from the centre.
    while (kq_wts_screen_enum_currentpoint(e, &pt) == 0)
        if (kq_wts_screen_enum_next(e, 1 - (pt.x * pt.x + pt.y * pt.y) / 2) < 0) std::abort();
    wts_screen* s = wts_screen_from_enum(e);
    kq_wts_free_enum(e);
    if (!s) std::abort();
    return s;
}

// Spreads the bands evenly over 0 .. 32760, both ends included: band 1 gets 520, band 63 gets
// 32760.
std::uint16_t wb_level(int b) { return static_cast<std::uint16_t>(b * 32760 / (wb_bands - 1)); }

// The band height is rounded down: 6600 rows give 103 per band, and the last 8 rows stay
// unpainted. wb_check has to use the same division to find a row's band.
void wb_fill(kx_device_memory& md, kx_device_halftone& ht) {
    const int bh = bench::page_h / wb_bands;
    for (int b = 0; b < wb_bands; ++b) {
        kx_dc_wts d{};
        d.w_ht = &ht;
        d.num_components = 1;
        d.levels[0] = wb_level(b);
        d.plane_vector[0] = 1;
        kx_device_color dc{};
        kx_dc_wts_set(&dc, d);
        if (dc.type->fill_rectangle(&dc, 0, b * bh, bench::page_w, bh, &md, 0xf0, nullptr) < 0) std::abort();
    }
}

void wb_check(kx_device_memory& md, wts_screen* s) {
    const int bh = bench::page_h / wb_bands;
    const int raster = (bench::page_w + 7) / 8;
    std::vector<std::uint8_t> row(static_cast<std::size_t>(raster));
    // A step of 97 is smaller than the 103-row band, so every band is sampled at least once.
    for (int y = 0; y < wb_bands * bh; y += 97) {
        wts_draw(s, wb_level(y / bh), row.data(), raster, 0, y, bench::page_w, 1);
        for (int x = 0; x < bench::page_w; ++x) {
            // The leftmost pixel is the top bit of its byte: x = 10 is byte 1, shifted right by 5.
            const int want = (row[static_cast<std::size_t>(x >> 3)] >> (7 - (x & 7))) & 1;
            const int got = (md.line_ptrs[y][x >> 3] >> (7 - (x & 7))) & 1;
            if (want != got) {
                std::fprintf(stderr, "pixel %d,%d differs from the screen\n", x, y);
                std::abort();
            }
        }
    }
}

void BM_WtsGrayBands1Bit(benchmark::State& state) {
    bench::page pg(1);
    wts_screen* s = wb_screen(static_cast<float>(state.range(0)));
    kx_device_halftone ht{};
    ht.order.wts_screen = s;
    // This untimed fill gives wb_check a page to compare.
    wb_fill(pg.md, ht);
    wb_check(pg.md, s);
    for (auto _ : state) {
        wb_fill(pg.md, ht);
        benchmark::ClobberMemory();
    }
    kq_wts_free_screen(s);
}
// The argument is the screen angle and becomes the name suffix, /0 or /15, that main uses to look
// up the results.
BENCHMARK(BM_WtsGrayBands1Bit)->Arg(0)->Arg(15)->Unit(benchmark::kMillisecond);

// The ordinary threshold halftone: a 16 x 16 dispersed matrix.
void BM_ThresholdGrayBands1Bit(benchmark::State& state) {
    bench::page pg(1);
    std::vector<std::uint8_t> t(256);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            // Interleaves the coordinate bits with the lowest ones most significant, so neighbours
            // get distant thresholds: (1, 0) gives 128, (0, 1) 192 and (1, 1) 64.
            int v = 0;
            for (int bit = 0; bit < 4; ++bit) {
                const int xb = (x >> bit) & 1, yb = (y >> bit) & 1;
                v |= ((xb ^ yb) << (2 * (3 - bit) + 1)) | (yb << (2 * (3 - bit)));
            }
            // Threshold 0 is raised to 1, so cells (0, 0) and (8, 8) share the value 1.
            t[static_cast<std::size_t>(y * 16 + x)] = static_cast<std::uint8_t>(v == 0 ? 1 : v);
        }
    kx_device_halftone dht{};
    if (kx_ht_alloc_threshold_order(&dht.order, 16, 16, 256, pg.mem) < 0 ||
        kx_ht_construct_threshold_order(&dht.order, t.data()) < 0)
        std::abort();
    kx_ht_cache* c = kx_ht_alloc_cache(pg.mem, 257, 257 * 128);
    if (!c) std::abort();
    kx_ht_init_cache(pg.mem, c, &dht.order);
    dht.order.cache = c;
    // With a single component the common tile size is just the 16 x 16 tile.
    dht.lcm_width = dht.lcm_height = 16;
    const int bh = bench::page_h / wb_bands;
    for (auto _ : state) {
        for (int b = 0; b < wb_bands; ++b) {
            kx_device_color dc{};
            // The level runs over 0 .. 255, rounded down: band 1 gets 4, band 63 gets 255.
            color_set_binary_halftone_component(&dc, &dht, 0, 1, b * 255 / (wb_bands - 1), -1);
            // The colour is loaded before each fill, and a failed load skips the fill and aborts.
            if (dc.type->load(&dc, nullptr, &pg.md, 0) < 0 ||
                dc.type->fill_rectangle(&dc, 0, b * bh, bench::page_w, bh, &pg.md, 252, nullptr) < 0)
                std::abort();
        }
        benchmark::ClobberMemory();
    }
    kx_device_halftone_release(&dht, pg.mem);
}
BENCHMARK(BM_ThresholdGrayBands1Bit)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The screens' persistent cache goes to a private directory.
    char dir[] = "/tmp/wts_bench_XXXXXX";
    if (!mkdtemp(dir)) return 1;
    // Must precede the run, because the screens are built inside the benchmarks.
    setenv("KQ_CACHE_DIR", dir, 1);
    benchmark::Initialize(&argc, argv);
    bench::ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    reporter.print_ratio("page fill, 1 bit, H cell", "BM_WtsGrayBands1Bit/0", "BM_ThresholdGrayBands1Bit",
                         "well-tempered / threshold halftone");
    reporter.print_ratio("page fill, 1 bit, J cell", "BM_WtsGrayBands1Bit/15", "BM_ThresholdGrayBands1Bit",
                         "well-tempered / threshold halftone");
    // The error_code overload keeps a failed cleanup from throwing after the results are printed.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
