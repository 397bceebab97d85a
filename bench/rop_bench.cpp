// RasterOp benchmarks: the common codes (copy, paint, XOR, and the default
// S OR T paint) drawn with strip_copy_rop into page-sized 1-bit and 24-bit
// memory devices (US letter at 600 dpi), with a bitmap source and a small
// pattern tile as texture.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/device/mem_device.h"
#include "base/memory/heap.h"

namespace corvane {
namespace {

constexpr int page_w = 5100, page_h = 6600;

struct page {
    kq_malloc_memory_t* mem = nullptr;
    kx_device_memory md{};
    explicit page(int depth) {
        mem = kq_malloc_init();
        if (!mem) std::abort();
        kq_make_mem_device(&md, mem_devices[depth], mem, -1, nullptr);
        md.width = page_w;
        md.height = page_h;
        md.bitmap_allocator = mem;
        if (md.procs.open_device(&md) < 0) std::abort();
        for (int y = 0; y < page_h; ++y) std::memset(md.line_ptrs[y], 0x5a, md.raster);
    }
    ~page() {
        md.procs.close_device(&md);
        kq_malloc_release(mem);
    }
};

// Codes: 0xcc copy S, 0xf0 paint T, 0x66 D XOR S, 0xfc S OR T (the default).
void BM_strip_copy_rop(benchmark::State& state) {
    const int depth = static_cast<int>(state.range(0));
    const int code = static_cast<int>(state.range(1));
    const bool constant_texture = state.range(2) != 0;
    page pg(depth);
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

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
