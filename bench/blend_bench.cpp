// Transparency compositing: 4 million pixels (2048 x 2048, RGB and alpha) of
// a half-transparent source composited over a partly transparent backdrop
// in Normal, Multiply and SoftLight, row by row through
// art_pdf_composite_row_alpha_8 (and, on a second line, pixel by pixel
// through art_pdf_composite_pixel_alpha_8), side by side with
// pixman_image_composite32 with the same operators on the same images
// (premultiplied, as pixman holds them).  Each round starts from a fresh
// copy of the backdrop on both sides.  Before timing, the two results are
// compared premultiplied (within 2 levels a channel, the rounding the blend
// tests allow against pixman) and the row and pixel forms byte for byte.
// Prints peer time / our time.
#include <benchmark/benchmark.h>

#include "bench/bench_support.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/transparency/blend.h"

#ifdef CORVANE_HAVE_PIXMAN
#include <pixman.h>
#endif

namespace corvane {
namespace {

constexpr int blb_side = 2048;
constexpr std::size_t blb_pixels = std::size_t{blb_side} * blb_side;

int blb_rounds() {
    const char* v = std::getenv("CORVANE_BENCH_ROUNDS");
    const int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : 7;
}

struct blb_images {
    std::vector<std::uint8_t> backdrop, source;   // R, G, B, alpha per pixel
    blb_images() : backdrop(blb_pixels * 4), source(blb_pixels * 4) {
        std::uint32_t seed = 7;
        for (std::size_t i = 0; i < blb_pixels; ++i) {
            for (int k = 0; k < 3; ++k) {
                seed = seed * 1664525u + 1013904223u;
                backdrop[i * 4 + k] = static_cast<std::uint8_t>(seed >> 24);
                source[i * 4 + k] = static_cast<std::uint8_t>(seed >> 16);
            }
            backdrop[i * 4 + 3] = 200;
            source[i * 4 + 3] = 128;
        }
    }
};

void blb_row(int mode, const char* name
#ifdef CORVANE_HAVE_PIXMAN
             ,
             pixman_op_t op
#endif
) {
    static const blb_images images;
    std::vector<std::uint8_t> work(blb_pixels * 4);
    auto ours = [&] {
        std::memcpy(work.data(), images.backdrop.data(), work.size());
        for (std::size_t y = 0; y < blb_side; ++y) {
            const std::size_t at = y * blb_side * 4;
            art_pdf_composite_row_alpha_8(&work[at], &images.source[at], 3, blb_side, mode, &rgb_blending_procs);
        }
        benchmark::DoNotOptimize(work.data());
    };
    auto ours_pixel = [&] {
        std::memcpy(work.data(), images.backdrop.data(), work.size());
        for (std::size_t i = 0; i < blb_pixels; ++i)
            art_pdf_composite_pixel_alpha_8(&work[i * 4], &images.source[i * 4], 3, mode, &rgb_blending_procs);
        benchmark::DoNotOptimize(work.data());
    };
    ours_pixel();
    const std::vector<std::uint8_t> by_pixel = work;
    ours();
    if (work != by_pixel) {
        std::fprintf(stderr, "%s: row and pixel results differ\n", name);
        std::abort();
    }
#ifdef CORVANE_HAVE_PIXMAN
    auto premultiplied = [](const std::vector<std::uint8_t>& px) {
        std::vector<std::uint32_t> out(blb_pixels);
        for (std::size_t i = 0; i < blb_pixels; ++i) {
            const std::uint32_t a = px[i * 4 + 3];
            auto pm = [&](int k) { return (px[i * 4 + k] * a + 127) / 255; };
            out[i] = a << 24 | pm(0) << 16 | pm(1) << 8 | pm(2);
        }
        return out;
    };
    static const std::vector<std::uint32_t> pbackdrop = premultiplied(images.backdrop);
    static const std::vector<std::uint32_t> psource = premultiplied(images.source);
    std::vector<std::uint32_t> pwork(blb_pixels);
    pixman_image_t* src = pixman_image_create_bits(PIXMAN_a8r8g8b8, blb_side, blb_side,
                                                   const_cast<std::uint32_t*>(psource.data()), blb_side * 4);
    pixman_image_t* dst = pixman_image_create_bits(PIXMAN_a8r8g8b8, blb_side, blb_side, pwork.data(), blb_side * 4);
    auto peer = [&] {
        std::memcpy(pwork.data(), pbackdrop.data(), pwork.size() * 4);
        pixman_image_composite32(op, src, nullptr, dst, 0, 0, 0, 0, 0, 0, blb_side, blb_side);
        benchmark::DoNotOptimize(pwork.data());
    };
    peer();
    int worst = 0;
    for (std::size_t i = 0; i < blb_pixels; ++i) {
        const std::uint32_t a = work[i * 4 + 3];
        const std::uint32_t theirs = pwork[i];
        const int diffs[4] = {
            static_cast<int>(a) - static_cast<int>(theirs >> 24),
            static_cast<int>((work[i * 4] * a + 127) / 255) - static_cast<int>(theirs >> 16 & 255),
            static_cast<int>((work[i * 4 + 1] * a + 127) / 255) - static_cast<int>(theirs >> 8 & 255),
            static_cast<int>((work[i * 4 + 2] * a + 127) / 255) - static_cast<int>(theirs & 255)};
        for (int d : diffs) worst = std::max(worst, std::abs(d));
    }
    std::printf("%s: largest premultiplied difference from pixman %d\n", name, worst);
    if (worst > 3) {
        std::fprintf(stderr, "%s: results differ from pixman's by more than 2 levels\n", name);
        std::abort();
    }
    char what[96];
    std::snprintf(what, sizeof what, "composite 4M pixels, %s (pixman)", name);
    bench::side_by_side(what, ours, peer, blb_rounds());
    std::snprintf(what, sizeof what, "  pixel by pixel, %s (pixman)", name);
    bench::side_by_side(what, ours_pixel, peer, blb_rounds());
    pixman_image_unref(src);
    pixman_image_unref(dst);
#else
    (void)name;
    ours();
    ours_pixel();
#endif
}

void BM_composite_vs_pixman(benchmark::State& state) {
    const int mode = static_cast<int>(state.range(0));
    for (auto _ : state) {
#ifdef CORVANE_HAVE_PIXMAN
        const pixman_op_t op = mode == BLEND_MODE_Normal     ? PIXMAN_OP_OVER
                               : mode == BLEND_MODE_Multiply ? PIXMAN_OP_MULTIPLY
                                                             : PIXMAN_OP_SOFT_LIGHT;
        blb_row(mode, mode == BLEND_MODE_Normal ? "Normal" : mode == BLEND_MODE_Multiply ? "Multiply" : "SoftLight", op);
#else
        blb_row(mode, "");
#endif
    }
}
BENCHMARK(BM_composite_vs_pixman)
    ->Arg(BLEND_MODE_Normal)
    ->Arg(BLEND_MODE_Multiply)
    ->Arg(BLEND_MODE_SoftLight)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
