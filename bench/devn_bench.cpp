// Spot-colour output: compressed colour indices (encoding colours of 20
// colorants, unpacking a row of indices into bytes) and the PCX file of one
// 8-bit separation of a US letter page at 300 dpi, written beside netpbm's
// ppmtopcx converting the same plane (saved once as a PGM file) to an 8-bit
// PCX file.  Before timing, pcxtoppm must read the same pixels from both
// files.  The peer includes starting a process; the ratio printed is
// ppmtopcx's time over ours.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"

#include "base/color/devn_compress.h"
#include "base/device/device_mgmt.h"
#include "base/devices/spot/spot_devices.h"
#include "base/memory/chunk.h"
#include "base/memory/heap.h"

using namespace corvane;

namespace {

constexpr int comps = 20;

struct devn_setup {
    kx_device* dev = nullptr;
    std::vector<std::vector<kx_color_value>> colours;
    std::vector<std::uint8_t> row;   // 8-byte indices, most significant byte first
    std::string dir, raw, pgm;
    int w = 2550, h = 3300;

    devn_setup() {
        kq_malloc_memory_t* heap = kq_malloc_init();
        kq_memory_t* mem = nullptr;
        if (!heap || kq_memory_chunk_wrap(&mem, heap) < 0) std::abort();
        if (kq_copydevice(&dev, &devicen_device_prototype, mem) < 0) std::abort();
        dev->color_info.num_components = comps;
        // Colours of up to 7 colorants among 20, each family seen often.
        std::uint32_t seed = 12345;
        auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
        for (int i = 0; i < 512; ++i) {
            std::vector<kx_color_value> c(comps, 0);
            const int first = int(next() % 14);
            for (int k = 0; k < 1 + int(next() % 7); ++k) c[std::size_t(first + k)] = kx_color_value(next() | 0x100);
            colours.push_back(c);
        }
        for (int x = 0; x < 5100; ++x) {
            const kx_color_index ix = devn_encode_compressed_color(dev, colours[std::size_t(x) % colours.size()].data(),
                                                                   params());
            for (int j = 7; j >= 0; --j) row.push_back(std::uint8_t(ix >> (8 * j)));
        }

        char tmpl[] = "/tmp/corvane_devn_bench_XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        dir = tmpl;
        raw = dir + "/sep";
        pgm = dir + "/sep.pgm";
        dev->width = w;
        dev->height = h;
        std::FILE* f = std::fopen(raw.c_str(), "wb");
        std::FILE* g = std::fopen(pgm.c_str(), "wb");
        std::fprintf(g, "P5\n%d %d\n255\n", w, h);
        std::vector<std::uint8_t> line(std::size_t(w), 0);
        for (int y = 0; y < h; ++y) {
            // Paper, bands and marks: long runs with short ones between.
            for (int x = 0; x < w; ++x)
                line[std::size_t(x)] = (y / 40) % 5 == 0 ? std::uint8_t(y) : (x / 17 + y / 23) % 9 == 0 ? 200 : 0;
            std::fwrite(line.data(), 1, line.size(), f);
            std::fwrite(line.data(), 1, line.size(), g);
        }
        std::fclose(f);
        std::fclose(g);
    }
    ~devn_setup() { std::system(("rm -rf " + dir).c_str()); }
    kx_devn_params* params() { return &static_cast<kq_spotcmyk_device*>(dev)->devn_params; }
};

devn_setup& setup() {
    static devn_setup s;
    return s;
}

void write_ours() {
    if (devn_write_pcx_file(setup().dev, setup().raw.c_str(), 1, 8, setup().w) < 0) std::abort();
}
void write_peer() {
    const std::string cmd = "ppmtopcx -8bit " + setup().pgm + " > " + setup().dir + "/peer.pcx 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) std::abort();
}

void check_outputs() {
    write_ours();
    write_peer();
    auto pixels = [](const std::string& file) {
        std::string out;
        std::FILE* p = popen(("pcxtoppm " + file + " 2>/dev/null").c_str(), "r");
        char buf[65536];
        std::size_t n;
        while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        if (p) pclose(p);
        return out;
    };
    const std::string a = pixels(setup().raw + ".pcx"), b = pixels(setup().dir + "/peer.pcx");
    if (a.empty() || a != b) {
        std::fprintf(stderr, "the two PCX files read back differently (%zu and %zu bytes)\n", a.size(), b.size());
        std::exit(1);
    }
}

void BM_DevnEncodeCompressed(benchmark::State& state) {
    devn_setup& s = setup();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(devn_encode_compressed_color(s.dev, s.colours[i].data(), s.params()));
        i = (i + 1) % s.colours.size();
    }
}
BENCHMARK(BM_DevnEncodeCompressed);

void BM_DevnUnpackRow(benchmark::State& state) {
    devn_setup& s = setup();
    std::vector<std::uint8_t> out(std::size_t(5100) * comps);
    for (auto _ : state) benchmark::DoNotOptimize(devn_unpack_row(s.dev, comps, s.params(), 5100, s.row.data(), out.data()));
    state.SetItemsProcessed(state.iterations() * 5100);
}
BENCHMARK(BM_DevnUnpackRow);

void BM_SeparationPcxOurs(benchmark::State& state) {
    for (auto _ : state) write_ours();
}
BENCHMARK(BM_SeparationPcxOurs)->Unit(benchmark::kMillisecond);

void BM_SeparationPcxPeer(benchmark::State& state) {
    for (auto _ : state) write_peer();
}
BENCHMARK(BM_SeparationPcxPeer)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    check_outputs();
    bench::ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratio("8-bit separation PCX", "BM_SeparationPcxPeer", "BM_SeparationPcxOurs",
                         "ppmtopcx / ours");
    benchmark::Shutdown();
    return 0;
}
