// PNG page writing: a US letter page at 300 dpi, 24-bit RGB (2550 x 3300),
// written by the "png16m" device's print_page, and the same raster (saved
// once as a PPM file) encoded by netpbm's pnmtopng.  Both outputs are
// decoded by pngtopnm before timing and must equal the raster.  The peer
// includes starting a process and reading the PPM file; the ratio printed
// is pnmtopng's time over ours.
//
// After the benchmarks, whole pages through the corvane program at 600 dpi
// (examples/text.pcl and a colour raster page sent as three planes,
// ESC*r3U): png16m beside our ppmraw followed by pnmtopng -force (the PNG
// keeps 24-bit RGB, as ours), with the file sizes of ours, of pnmtopng
// -force and of plain pnmtopng (which may reduce the colours to a
// palette); then ppmraw beside one read and write of the finished PPM
// (cat).  Decoded PNGs must equal the PPM.  The program looks for corvane
// beside the bench folder of its build unless CORVANE is set.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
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

// ---- Whole pages ----------------------------------------------------------------------------

std::string corvane_program() {
    if (const char* env = std::getenv("CORVANE")) return env;
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "corvane";
    std::string path(self, static_cast<std::size_t>(n));
    path = path.substr(0, path.rfind('/'));   // .../bench
    return path.substr(0, path.rfind('/')) + "/corvane";
}

long file_size(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

int shell(const std::string& command) { return std::system(command.c_str()); }

// A letter page at 600 dpi as a three-plane colour raster (ESC*r3U), rows
// uncompressed: colour bands with noise, flat fills and white margins.
std::string colour_raster_job() {
    const int width = 4800, rows = 6000, bytes = width / 8;
    std::string job = "\x1b" "E\x1b*t600R\x1b*r3U\x1b*r" + std::to_string(width) + "S\x1b*p150x150Y\x1b*r1A";
    std::mt19937 rng(5);
    std::string plane(static_cast<std::size_t>(bytes), '\0');
    for (int y = 0; y < rows; ++y) {
        for (int p = 0; p < 3; ++p) {
            for (int i = 0; i < bytes; ++i) {
                const int band = (y / 200 + i / 100 + p) % 5;
                std::uint8_t v = band == 0 ? 0x00 : band == 1 ? 0xFF : band == 2 ? 0xAA : 0x00;
                if (band == 3) v = static_cast<std::uint8_t>(rng());
                if (y % 1500 < 300) v = 0;   // white stretches
                plane[static_cast<std::size_t>(i)] = static_cast<char>(v);
            }
            job += "\x1b*b" + std::to_string(bytes) + (p == 2 ? "W" : "V") + plane;
        }
    }
    job += "\x1b*rC\x1b" "E";
    return job;
}

void whole_pages() {
    const std::string corvane = corvane_program();
    if (access(corvane.c_str(), X_OK) != 0) {
        std::printf("whole pages: %s not found (build the corvane target, or set CORVANE)\n", corvane.c_str());
        return;
    }
    const std::string dir = page().dir;
    // The build folder is build/<name> in the source tree.
    const std::string text = corvane.substr(0, corvane.rfind('/')) + "/../../examples/text.pcl";
    if (access(text.c_str(), R_OK) != 0) {
        std::printf("whole pages: %s not found\n", text.c_str());
        return;
    }
    const std::string raster = dir + "/colour.pcl";
    std::ofstream(raster, std::ios::binary) << colour_raster_job();
    struct job {
        const char* what;
        std::string file;
    };
    for (const job& j : {job{"600-dpi text page", text}, job{"600-dpi colour raster page", raster}}) {
        const std::string run = corvane + " -dNOPAUSE -r600 ";
        const std::string png = dir + "/job.png", ppm = dir + "/job.ppm", copy = dir + "/copy.ppm",
                          peer = dir + "/peer.png", plain = dir + "/plain.png";
        const std::string ours_png = run + "-sDEVICE=png16m -sOutputFile=" + png + " " + j.file + " >/dev/null 2>&1";
        const std::string ours_ppm = run + "-sDEVICE=ppmraw -sOutputFile=" + ppm + " " + j.file + " >/dev/null 2>&1";
        const std::string peer_png = "pnmtopng -force " + ppm + " > " + peer + " 2>/dev/null";
        if (shell(ours_png) != 0 || shell(ours_ppm) != 0 || shell(peer_png) != 0 ||
            shell("pnmtopng " + ppm + " > " + plain + " 2>/dev/null") != 0) {
            std::printf("%s: a run failed\n", j.what);
            continue;
        }
        // The PPM with netpbm's own header (ours carries a comment).
        const std::string norm = dir + "/norm.ppm";
        if (shell("ppmtoppm < " + ppm + " > " + norm) != 0 || shell("pngtopnm " + png + " | cmp -s - " + norm) != 0 ||
            shell("pngtopnm " + peer + " | cmp -s - " + norm) != 0) {
            std::printf("%s: the PNG files do not decode to the PPM\n", j.what);
            continue;
        }
        std::printf("%s: png16m %ld bytes, pnmtopng -force %ld bytes, pnmtopng %ld bytes (ours / pnmtopng %.2f)\n",
                    j.what, file_size(png), file_size(peer), file_size(plain),
                    static_cast<double>(file_size(png)) / static_cast<double>(file_size(plain)));
        corvane::bench::side_by_side((std::string(j.what) + " png16m vs ppmraw+pnmtopng").c_str(),
                                     [&] { shell(ours_png); }, [&] { shell(ours_ppm), shell(peer_png); }, 5);
        corvane::bench::side_by_side((std::string(j.what) + " ppmraw vs cat of the PPM").c_str(),
                                     [&] { shell(ours_ppm); }, [&] { shell("cat " + ppm + " > " + copy); }, 5);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    check_outputs();
    corvane::bench::ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratio("PNG 300-dpi 24-bit page", "BM_PngPnmtopng", "BM_PngOurs",
                         "pnmtopng / ours");
    whole_pages();
    return 0;
}
