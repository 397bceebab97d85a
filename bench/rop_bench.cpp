// RasterOp benchmarks: the common codes (copy, paint, XOR, and the default
// S OR T paint) drawn with strip_copy_rop into page-sized 1-bit and 24-bit
// memory devices (US letter at 600 dpi), with a bitmap source and a small
// pattern tile as texture; and the same work side by side with a plain C
// loop on another page (outputs compared byte for byte, peer time / our
// time printed).
#include <benchmark/benchmark.h>

#include "bench/bench_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/device/mem_device.h"
#include "base/memory/heap.h"

namespace corvane {
namespace {

using bench::page;
using bench::page_w;
using bench::page_h;

// Rounds of each side-by-side row: `usual` (many for rows that take a
// fraction of a millisecond, where a few rounds are mostly noise), or
// CORVANE_BENCH_ROUNDS (for profiling).
int rounds(int usual) {
    const char* v = std::getenv("CORVANE_BENCH_ROUNDS");
    const int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : usual;
}

// Codes: 0xcc copy S, 0xf0 paint T, 0x66 D XOR S, 0xfc S OR T (the default).
void BM_strip_copy_rop(benchmark::State& state) {
    const int depth = static_cast<int>(state.range(0));
    const int code = static_cast<int>(state.range(1));
    const bool constant_texture = state.range(2) != 0;
    page pg(depth, 0x5a);
    const int w = 1000, h = 64;
    // Source: a bitmap in the device's format; texture: an 8 x 8 tile.
    const std::uint32_t sraster = kdev_mem_plane_raster(w + 64, depth);
    std::vector<std::uint8_t> src(static_cast<std::size_t>(sraster) * h);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    const std::uint32_t traster = kdev_mem_plane_raster(8, depth);
    std::vector<std::uint8_t> tile(static_cast<std::size_t>(traster) * 8);
    for (std::size_t i = 0; i < tile.size(); ++i) tile[i] = static_cast<std::uint8_t>(0x33 ^ i);
    const kx_strip_bitmap strip{tile.data(), traster, {8, 8}, 0, 8, 8, 0, 0};
    const kx_color_index tcolors[2] = {depth == 1 ? 1u : 0x3366ccu, depth == 1 ? 1u : 0x3366ccu};
    std::uint32_t seed = 1;
    std::int64_t pixels = 0;
    for (auto _ : state) {
        seed = seed * 1664525u + 1013904223u;
        const int x = static_cast<int>(seed % (page_w - w));
        const int y = static_cast<int>((seed >> 8) % (page_h - h));
        benchmark::DoNotOptimize(pg.md.procs.strip_copy_rop(
            &pg.md, src.data(), static_cast<int>(seed & 7), sraster, 0, nullptr,
            constant_texture ? nullptr : &strip, constant_texture ? tcolors : nullptr, x, y, w, h,
            0, 0, static_cast<kq_logical_operation>(code)));
        pixels += static_cast<std::int64_t>(w) * h;
    }
    state.counters["pixels/s"] = benchmark::Counter(static_cast<double>(pixels),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_strip_copy_rop)->ArgsProduct({{1, 24}, {0xcc, 0xf0, 0x66, 0xfc}, {0, 1}});

// Side by side with a plain C loop doing the same RasterOp byte by byte on
// another page: 300 rectangles of 1000 x 64 pixels at byte-aligned random
// places, source bitmap and an 8 x 8 tile with phase 0.  The pages are
// compared after one batch: every byte must agree.
template <int Code>
inline std::uint8_t apply_code(std::uint8_t d, std::uint8_t s, std::uint8_t t) {
    if constexpr (Code == 0xcc) return s;
    if constexpr (Code == 0xf0) return t;
    if constexpr (Code == 0x66) return static_cast<std::uint8_t>(d ^ s);
    if constexpr (Code == 0xfc) return static_cast<std::uint8_t>(s | t);
    return d;
}

template <int code>
void rop_row(int depth) {
    page ours_pg(depth, 0x5a), peer_pg(depth, 0x5a);
    const int w = 1000, h = 64, bpp = depth == 1 ? 1 : 3;
    const std::uint32_t sraster = kdev_mem_plane_raster(w + 64, depth);
    std::vector<std::uint8_t> src(static_cast<std::size_t>(sraster) * h);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    const std::uint32_t traster = kdev_mem_plane_raster(8, depth);
    std::vector<std::uint8_t> tile(static_cast<std::size_t>(traster) * 8);
    for (std::size_t i = 0; i < tile.size(); ++i) tile[i] = static_cast<std::uint8_t>(0x33 ^ (i * 7));
    const kx_strip_bitmap strip{tile.data(), traster, {8, 8}, 0, 8, 8, 0, 0};
    struct place {
        int x, y;
    };
    std::vector<place> places;
    std::uint32_t seed = 7;
    for (int i = 0; i < 300; ++i) {
        seed = seed * 1664525u + 1013904223u;
        places.push_back({static_cast<int>(seed % (page_w - w)) & ~7, static_cast<int>((seed >> 8) % (page_h - h))});
    }
    auto ours = [&] {
        for (const place& pl : places)
            ours_pg.md.procs.strip_copy_rop(&ours_pg.md, src.data(), 0, sraster, 0, nullptr, &strip, nullptr,
                                            pl.x, pl.y, w, h, 0, 0, static_cast<kq_logical_operation>(code));
    };
    // The plain loop works on colour values, where 1 is white: the 1-bit
    // page stores black as 1, so its bytes are inverted around the code.
    std::vector<std::uint8_t> trow(static_cast<std::size_t>(w) * 3 + 24);
    auto plain = [&] {
        const int row_bytes = depth == 1 ? w / 8 : w * 3;
        for (const place& pl : places) {
            for (int j = 0; j < h; ++j) {
                const int y = pl.y + j;
                std::uint8_t* d = peer_pg.md.line_ptrs[y] + (depth == 1 ? pl.x / 8 : pl.x * 3);
                const std::uint8_t* sr = src.data() + static_cast<std::size_t>(j) * sraster;
                const std::uint8_t* tr = tile.data() + static_cast<std::size_t>(y & 7) * traster;
                if (depth == 1) {
                    const std::uint8_t t = static_cast<std::uint8_t>(~tr[0]);
                    for (int i = 0; i < row_bytes; ++i)
                        d[i] = static_cast<std::uint8_t>(
                            ~apply_code<code>(static_cast<std::uint8_t>(~d[i]), static_cast<std::uint8_t>(~sr[i]), t));
                } else {
                    // The tile row laid out from the rectangle's phase.
                    const int phase = pl.x & 7;
                    for (int i = 0; i < 8; ++i)
                        std::memcpy(&trow[static_cast<std::size_t>(i) * 3], tr + ((phase + i) & 7) * 3, 3);
                    for (int i = 24; i < row_bytes; ++i) trow[i] = trow[i - 24];
                    for (int i = 0; i < row_bytes; ++i) d[i] = apply_code<code>(d[i], sr[i], trow[i]);
                }
            }
        }
    };
    (void)bpp;
    ours();
    plain();
    std::int64_t differ = 0;
    for (int y = 0; y < page_h; ++y)
        for (std::uint32_t i = 0; i < ours_pg.md.raster; ++i)
            differ += ours_pg.md.line_ptrs[y][i] != peer_pg.md.line_ptrs[y][i];
    char what[96];
    std::snprintf(what, sizeof what, "strip_copy_rop %d-bit 8x8 tile, code 0x%02x", depth, code);
    std::printf("%-44s outputs %s (%lld bytes differ)\n", what, differ ? "DIFFER" : "agree",
                static_cast<long long>(differ));
    bench::side_by_side(what, ours, plain, rounds(depth == 1 ? 201 : 7));
}

// One row per (depth, code), so that a filter can pick rows.
void BM_rop_vs_plain_loop(benchmark::State& state) {
    const int depth = static_cast<int>(state.range(0));
    for (auto _ : state) {
        switch (state.range(1)) {
        case 0xcc: rop_row<0xcc>(depth); break;
        case 0xf0: rop_row<0xf0>(depth); break;
        case 0x66: rop_row<0x66>(depth); break;
        case 0xfc: rop_row<0xfc>(depth); break;
        default: break;
        }
    }
}
BENCHMARK(BM_rop_vs_plain_loop)
    ->Args({1, 0xf0})
    ->Args({1, 0xfc})
    ->Args({24, 0xcc})
    ->Args({24, 0xf0})
    ->Args({24, 0x66})
    ->Args({24, 0xfc})
    ->Iterations(1);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
