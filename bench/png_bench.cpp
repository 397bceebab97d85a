// PNG page writing: a US letter page at 300 dpi, 24-bit RGB (2550 x 3300),
// written by the "png16m" device's print_page, and the same raster (saved
// once as a PPM file) encoded by netpbm's pnmtopng.  Both outputs are
// decoded by pngtopnm before timing and must equal the raster.  The peer
// includes starting a process and reading the PPM file; the ratio printed
// is pnmtopng's time over ours.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"

#include "base/device/device_mgmt.h"
#include "base/devices/png/png_device.h"
#include "base/memory/chunk.h"
#include "base/memory/heap.h"

using namespace corvane;

namespace {

constexpr int w = 2550, h = 3300;

struct bench_page {
    kx_device_printer* dev = nullptr;
    std::string dir;
    std::string ppm;   // the raster as a PPM file
    bench_page() {
        kq_malloc_memory_t* heap = kq_malloc_init();
        kq_memory_t* mem = nullptr;
        if (!heap || kq_memory_chunk_wrap(&mem, heap) < 0) std::abort();
        kx_device* d = nullptr;
        if (kq_copydevice(&d, &kq_png16m_device, mem) < 0) std::abort();
        dev = prn_dev(d);
        kx_device_set_resolution(dev, 300, 300);
        kx_device_set_width_height(dev, w, h);
        if (kq_opendevice(dev) < 0) std::abort();
        // A page of bands of colour with text-like marks on white.
        dev->procs.fill_rectangle(dev, 0, 0, w, h, 0xffffff);
        for (int i = 0; i < 40; ++i)
            dev->procs.fill_rectangle(dev, 0, 80 * i, w, 20,
                                      static_cast<kx_color_index>(i * 0x061a2b) & 0xffffff);
        for (int y = 900; y < 3000; y += 30)
            for (int x = 150; x < 2400; x += 23) dev->procs.fill_rectangle(dev, x, y, 14, 18, 0);

        char tmpl[] = "/tmp/corvane_png_bench_XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        dir = tmpl;
        ppm = dir + "/page.ppm";
        std::FILE* f = std::fopen(ppm.c_str(), "wb");
        std::fprintf(f, "P6\n%d %d\n255\n", w, h);
        std::vector<std::uint8_t> line(kx_device_raster(dev, true));
        for (int y = 0; y < h; ++y) {
            kdev_prn_get_bits(dev, y, line.data(), nullptr);
            std::fwrite(line.data(), 1, 3 * w, f);
        }
        std::fclose(f);
    }
    ~bench_page() { std::system(("rm -rf " + dir).c_str()); }
};

bench_page& page() {
    static bench_page p;
    return p;
}

void write_ours(const std::string& out) {
    std::FILE* f = std::fopen(out.c_str(), "wb");
    if (!f || png_print_page(page().dev, f) < 0) std::abort();
    std::fclose(f);
}

void write_peer(const std::string& out) {
    const std::string cmd = "pnmtopng < " + page().ppm + " > " + out + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) std::abort();
}

// Both encoders' output, decoded by pngtopnm, equals the raster.
void check_outputs() {
    const std::string ours = page().dir + "/ours.png", peer = page().dir + "/peer.png";
    write_ours(ours);
    write_peer(peer);
    for (const std::string& png : {ours, peer}) {
        const std::string back = png + ".ppm";
        if (std::system(("pngtopnm " + png + " > " + back + " 2>/dev/null").c_str()) != 0 ||
            std::system(("cmp -s " + back + " " + page().ppm).c_str()) != 0) {
            std::fprintf(stderr, "%s does not decode to the page\n", png.c_str());
            std::exit(1);
        }
    }
}

void BM_PngOurs(benchmark::State& state) {
    const std::string out = page().dir + "/ours.png";
    for (auto _ : state) write_ours(out);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 3 * w * h);
}
BENCHMARK(BM_PngOurs)->Unit(benchmark::kMillisecond);

void BM_PngPnmtopng(benchmark::State& state) {
    const std::string out = page().dir + "/peer.png";
    for (auto _ : state) write_peer(out);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 3 * w * h);
}
BENCHMARK(BM_PngPnmtopng)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    check_outputs();
    corvane::bench::ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratio("PNG 300-dpi 24-bit page", "BM_PngPnmtopng", "BM_PngOurs",
                         "pnmtopng / ours");
    return 0;
}
