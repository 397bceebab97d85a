// Automatic grid fitting of a TrueType glyph without hints: one glyph of
// 4,000 thin vertical bars outlined through the Type 42 bridge at grid-fit
// mode 2 (spot analyzer, stems, hinter) at 500 pixels per em, where each
// bar is one pixel wide.  The hinter's stem walks look up the poles near
// each stem's edges in sorted tables; the plain walks, which visit every
// pole of every stem's range, run beside them in the same program as the
// reference.  Before timing, both outlines are filled and must set the same
// pixels; the run prints the ratio of the two times.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/bench_support.h"

#include "base/clip/fill_params.h"
#include "base/color/dc_pure.h"
#include "base/font/char_cache.h"
#include "base/font/truetype_writer_test_support.h"
#include "base/path/path.h"
#include "base/state/imager_state.h"
#include "base/truetype/ttf_bridge.h"
#include "base/truetype/ttf_test_support.h"
#include "base/truetype/type42.h"
#include "base/type1/t1_hinter.h"

using namespace corvane;

namespace {

constexpr int kBars = 4000;
constexpr int kPpem = 500;

// Bar k spans x = 4k .. 4k + 2 and y = 0 .. 700 (units per em 1000).
std::vector<std::uint8_t> bars_font() {
    ttf_testing::synth_font sf;
    std::vector<std::vector<ttf_testing::synth_point>> contours;
    for (int k = 0; k < kBars; ++k) {
        const int x = 4 * k;
        contours.push_back({{x, 0, true}, {x, 700, true}, {x + 2, 700, true}, {x + 2, 0, true}});
    }
    sf.glyphs.push_back({});
    sf.glyphs.push_back(ttf_testing::simple_glyph(contours));
    sf.metrics = {{500, 0}, {4 * kBars, 0}};
    sf.maxPoints = sf.maxCompositePoints = 4 * kBars;
    sf.maxContours = sf.maxCompositeContours = kBars;
    return sf.build();
}

}  // namespace

int main(int argc, char** argv) {
    tt_testing::bytes data = bars_font();
    kq_malloc_memory_t* mem = kq_malloc_init();
    kq_font_dir* dir = kq_font_dir_alloc2(mem, mem);
    auto* f = static_cast<kq_font_type42*>(
        static_cast<kq_font*>(kq_font_base_alloc(mem, &st_kq_font_type42, &kq_font_procs_default, dir, "bench font")));
    f->FontType = ft_TrueType;
    f->FontMatrix = {1, 0, 0, 1, 0, 0};
    f->proc_data = &data;
    f->string_proc = tt_testing::bytes_string_proc;
    if (!dir || kq_type42_font_init(f, 0) < 0) {
        std::printf("ttf_grid_fit_bench: the font could not be opened\n");
        return 1;
    }
    kq_setgridfittt(dir, 2);
    const kq_matrix m{static_cast<float>(kPpem), 0, 0, static_cast<float>(kPpem), 10, 100};
    const kq_int_point l0{0, 0};
    cached_fm_pair* pair = nullptr;
    if (kx_lookup_fm_pair(f, &m, &l0, 0, &pair) < 0) return 1;
    kx_ttfReader__set_font(pair->tt_reader, f);

    // A device that holds the whole glyph.
    const int width = 2 * kBars * kPpem / 1000 + 40, height = 400;
    kx_device_memory md{};
    kq_make_mem_mono_device(&md, mem, nullptr);
    md.width = width;
    md.height = height;
    md.bitmap_allocator = mem;
    if (md.procs.open_device(&md) < 0) return 1;
    kq_imager_state is{};
    is.memory = mem;
    is.log_op = kq_lop_default;
    kx_device_color dc{};
    set_nonclient_dev_color(&dc, 1);
    kx_fill_params params{};
    params.rule = -1;
    params.adjust = {-1, -1};
    params.flatness = 0.2f;

    auto outline = [&](bool plain, bool fill) {
        t1_hinter_plain_walks = plain;
        path p;
        kx_path_init_local(&p, mem);
        int code = kx_ttf_outline(pair->tt_font, pair->tt_reader, f, 1, &m, &l0, &p, false);
        if (code >= 0 && fill) code = md.procs.fill_path(&md, &is, &p, &params, &dc, nullptr);
        kx_path_free(&p, "bench");
        return code;
    };
    auto pixels = [&](bool plain, long* ink) {
        for (int y = 0; y < height; ++y) std::memset(md.line_ptrs[y], 0, md.raster);
        if (outline(plain, true) < 0) return std::vector<std::uint8_t>{};
        std::vector<std::uint8_t> bits;
        *ink = 0;
        for (int y = 0; y < height; ++y) {
            bits.insert(bits.end(), md.line_ptrs[y], md.line_ptrs[y] + md.raster);
            for (std::uint32_t b = 0; b < md.raster; ++b) *ink += __builtin_popcount(md.line_ptrs[y][b]);
        }
        return bits;
    };
    long ink_indexed = 0, ink_plain = 0;
    const std::vector<std::uint8_t> indexed = pixels(false, &ink_indexed);
    const std::vector<std::uint8_t> plain = pixels(true, &ink_plain);
    std::printf("%d bars at %d ppem, grid-fit mode 2: %ld pixels set (indexed walks), %ld (plain walks): %s\n", kBars,
                kPpem, ink_indexed, ink_plain, !indexed.empty() && indexed == plain ? "the same pixels" : "DIFFERENT");
    if (indexed.empty() || indexed != plain) return 1;

    benchmark::Initialize(&argc, argv);
    benchmark::RegisterBenchmark("grid-fit 4000 bars: indexed stem walks", [&](benchmark::State& st) {
        for (auto _ : st) benchmark::DoNotOptimize(outline(false, false));
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("grid-fit 4000 bars: plain stem walks", [&](benchmark::State& st) {
        for (auto _ : st) benchmark::DoNotOptimize(outline(true, false));
    })->Unit(benchmark::kMillisecond);
    corvane::bench::ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratio("grid-fit 4000 bars", "grid-fit 4000 bars: plain stem walks",
                         "grid-fit 4000 bars: indexed stem walks", "plain / indexed");
    t1_hinter_plain_walks = false;

    kx_ttfReader__set_font(pair->tt_reader, nullptr);
    md.procs.close_device(&md);
    kq_purge_font_from_char_caches_completely(f);
    kq_free_object(mem, f, "bench font");
    kq_font_dir_free(dir);
    kq_malloc_release(mem);
    return 0;
}
