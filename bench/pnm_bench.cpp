// Portable anymap page writing: a US letter page at 600 dpi written by the
// "pbmraw" device's print_page and one at 300 dpi by "ppmraw", each beside
// netpbm's pamtopnm converting the same raster (saved once as a PAM file)
// to the same format.  Before timing, both outputs' pixel data must equal
// each other.  The peer includes starting a process and reading the PAM
// file; the ratios printed are pamtopnm's time over ours.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"

#include "base/device/device_mgmt.h"
#include "base/devices/pnm/pnm_device.h"
#include "base/memory/chunk.h"
#include "base/memory/heap.h"

using namespace corvane;

namespace {

// Draws a synthetic page into a printer device, saves its raster as a PAM file and lets two
// writers turn that raster into PNM files in the same temporary directory. The constructor does
// all the setup, and the two page functions each keep one static page that the checks and
// benchmarks share. main compares the outputs first, which also builds both pages, so no setup
// falls inside a timed loop. The reporter then pairs the timings by benchmark name.
struct bench_page {
    kx_device_printer* dev = nullptr;
    std::string dir;
    std::string pam;   // the raster as a PAM file
    bench_page(const kx_device& proto, int dpi, const char* tag) {
        kq_malloc_memory_t* heap = kq_malloc_init();
        kq_memory_t* mem = nullptr;
        if (!heap || kq_memory_chunk_wrap(&mem, heap) < 0) std::abort();
        kx_device* d = nullptr;
        if (kq_copydevice(&d, &proto, mem) < 0) std::abort();
        dev = prn_dev(d);
        // Multiplying before dividing keeps the 8.5-inch width exact in integers: 85 * 600 / 10 =
        // 5100 and 11 * 600 = 6600; 300 dpi gives 2550 x 3300.
        const int w = 85 * dpi / 10, h = 11 * dpi;
        kx_device_set_resolution(dev, dpi, dpi);
        kx_device_set_width_height(dev, w, h);
        if (kq_opendevice(dev) < 0) std::abort();
        // A one-bit device takes 0 as white and 1 as ink; otherwise the index is 24-bit RGB, where
        // white is 0xffffff and ink is 0.
        const bool mono = dev->color_info.depth == 1;
        // Bands and text-like marks on white.
        const auto white = mono ? 0 : 0xffffff;
        const auto ink = mono ? 1 : 0;
        dev->procs.fill_rectangle(dev, 0, 0, w, h, static_cast<kx_color_index>(white));
        // Forty bands, each about a quarter of its spacing: at 600 dpi they start 165 rows apart
        // and are 41 rows high. On the mono page only odd bands are black.
        for (int i = 0; i < 40; ++i)
            dev->procs.fill_rectangle(dev, 0, h / 40 * i, w, h / 160,
                                      mono ? static_cast<kx_color_index>(i & 1)
                                           : static_cast<kx_color_index>(i * 0x061a2b) & 0xffffff);
        // At 600 dpi each mark is 28 x 37 pixels, repeated every 46 pixels across and 60 down. The
        // marks start below the top quarter and half an inch in from the left.
        for (int y = h / 4; y < h - h / 10; y += dpi / 10)
            for (int x = dpi / 2; x < w - dpi / 2; x += dpi / 13)
                dev->procs.fill_rectangle(dev, x, y, dpi / 21, dpi / 16,
                                          static_cast<kx_color_index>(ink));

        // mkdtemp replaces the X characters in place, so the template must be a writable array.
        char tmpl[] = "/tmp/corvane_pnm_bench_XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        dir = tmpl;
        pam = dir + "/" + tag + ".pam";
        // print_page is called directly: the name only has to be a real one.
        std::snprintf(dev->fname, sizeof dev->fname, "%s/ours.pnm", dir.c_str());
        std::FILE* f = std::fopen(pam.c_str(), "wb");
        std::fprintf(f, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL %d\nTUPLTYPE %s\nENDHDR\n", w,
                     h, mono ? 1 : 3, mono ? 1 : 255, mono ? "BLACKANDWHITE" : "RGB");
        std::vector<std::uint8_t> line(kx_device_raster(dev, true));
        std::vector<std::uint8_t> samples(static_cast<std::size_t>(w));
        for (int y = 0; y < h; ++y) {
            kdev_prn_get_bits(dev, y, line.data(), nullptr);
            // The device packs eight pixels to a byte, high bit first, while PAM wants one byte
            // per sample. Pixel 10 is in byte 1, shifted right by 7 - 2 = 5.
            if (mono) {
                // PAM black and white: 0 is black.
                for (int x = 0; x < w; ++x)
                    samples[x] = ((line[x >> 3] >> (7 - (x & 7))) & 1) ? 0 : 1;
                std::fwrite(samples.data(), 1, samples.size(), f);
            } else {
                // Exactly three bytes per pixel go out, 7650 per row at 300 dpi, however long the
                // line buffer is.
                std::fwrite(line.data(), 1, std::size_t{3} * w, f);
            }
        }
        // Closing flushes the last rows, so pamtopnm later reads a complete file.
        std::fclose(f);
    }
    // The pages are function statics, so this runs at normal program end, including the std::exit
    // in check_outputs.
    ~bench_page() { std::system(("rm -rf " + dir).c_str()); }
};

bench_page& pbm_page() {
    static bench_page p(kq_pbmraw_device, 600, "mono");
    return p;
}
bench_page& ppm_page() {
    static bench_page p(kq_ppmraw_device, 300, "rgb");
    return p;
}

// Opening and closing the file are part of each call, so the timing includes creating the file and
// flushing it.
void write_ours(bench_page& p, const std::string& out) {
    std::FILE* f = std::fopen(out.c_str(), "wb");
    const int code = p.dev->color_info.depth == 1 ? pbm_print_page(p.dev, f)
                                                  : ppm_print_page(p.dev, f);
    if (!f || code < 0) std::abort();
    std::fclose(f);
}

// pamtopnm picks the output format from the PAM header: the one-bit page becomes PBM and the RGB
// page PPM.
void write_peer(bench_page& p, const std::string& out) {
    const std::string cmd = "pamtopnm < " + p.pam + " > " + out + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) std::abort();
}

// The pixel data of a raw PNM file (after its header and any comments).
std::string pnm_data(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    const std::string f = s.str();
    std::size_t pos = 0;
    int fields = 0;
    // A P4 header has three fields (magic, width, height); the other raw formats add a maximum
    // value as a fourth.
    const int wanted = f.compare(0, 2, "P4") == 0 ? 3 : 4;
    while (fields < wanted && pos < f.size()) {
        while (pos < f.size() && (f[pos] == ' ' || f[pos] == '\n' || f[pos] == '\t')) ++pos;
        // A comment runs to the end of its line and doesn't count as a field.
        if (f[pos] == '#') {
            while (pos < f.size() && f[pos] != '\n') ++pos;
            continue;
        }
        while (pos < f.size() && f[pos] != ' ' && f[pos] != '\n' && f[pos] != '\t') ++pos;
        ++fields;
    }
    // pos rests on the single whitespace byte that ends the header. Only that one is skipped,
    // since the first pixel bytes may themselves look like whitespace.
    return pos < f.size() ? f.substr(pos + 1) : std::string();
}

void check_outputs(bench_page& p) {
    const std::string ours = p.dir + "/ours.pnm", peer = p.dir + "/peer.pnm";
    write_ours(p, ours);
    write_peer(p, peer);
    const std::string a = pnm_data(ours), b = pnm_data(peer);
    // The empty test comes first because two files without pixel data would otherwise compare as
    // equal.
    if (a.empty() || a != b) {
        std::fprintf(stderr, "%s (%zu bytes of pixels) and %s (%zu) differ\n", ours.c_str(),
                     a.size(), peer.c_str(), b.size());
        std::exit(1);
    }
}

void BM_PbmrawOurs(benchmark::State& state) {
    const std::string out = pbm_page().dir + "/ours.pnm";
    for (auto _ : state) write_ours(pbm_page(), out);
}
BENCHMARK(BM_PbmrawOurs)->Unit(benchmark::kMillisecond);

void BM_PbmrawPamtopnm(benchmark::State& state) {
    const std::string out = pbm_page().dir + "/peer.pnm";
    for (auto _ : state) write_peer(pbm_page(), out);
}
BENCHMARK(BM_PbmrawPamtopnm)->Unit(benchmark::kMillisecond);

void BM_PpmrawOurs(benchmark::State& state) {
    const std::string out = ppm_page().dir + "/ours.pnm";
    for (auto _ : state) write_ours(ppm_page(), out);
}
BENCHMARK(BM_PpmrawOurs)->Unit(benchmark::kMillisecond);

void BM_PpmrawPamtopnm(benchmark::State& state) {
    const std::string out = ppm_page().dir + "/peer.pnm";
    for (auto _ : state) write_peer(ppm_page(), out);
}
BENCHMARK(BM_PpmrawPamtopnm)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    check_outputs(pbm_page());
    check_outputs(ppm_page());
    corvane::bench::ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The peer's name comes first, so a ratio above 1 means ours is faster. Both strings must
    // match the benchmark function names.
    reporter.print_ratio("pbmraw 600-dpi page", "BM_PbmrawPamtopnm", "BM_PbmrawOurs",
                         "pamtopnm / ours");
    reporter.print_ratio("ppmraw 300-dpi page", "BM_PpmrawPamtopnm", "BM_PpmrawOurs",
                         "pamtopnm / ours");
    return 0;
}
