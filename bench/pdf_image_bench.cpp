// PDF writer image work.
//
// Image filter chains: a 600-dpi 24-bit US letter image sent through the
// distiller image chain with averaging downsampling to 150 dpi (factor 4),
// beside netpbm's `pamscale -filter=box 0.25` shrinking the same image
// (saved once as a PPM file) the same way.  Our chain is timed whole (PNG
// predictor and Flate after the downsampler, as the writer runs it) and
// without compression; the peer includes starting a process, reading the
// PPM file and writing its result to /dev/null.  Before timing, the
// uncompressed output is compared with pamscale's.  The ratios printed are
// pamscale's time over ours (above 1: ours is faster), from Google
// Benchmark's runs and again from rounds in which the two take turns.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"

#include "base/color/icc_manager_cspace.h"
#include "base/devices/psdf/psdf_image.h"
#include "base/memory/chunk.h"
#include "base/memory/heap.h"

using namespace corvane;

namespace {

constexpr int img_w = corvane::bench::page_w, img_h = corvane::bench::page_h;   // 600 dpi letter
constexpr std::size_t img_row = std::size_t{img_w} * 3;

struct chain_image {
    kq_memory_t* mem = nullptr;
    std::vector<std::uint8_t> rgb;
    std::string dir, ppm;
    chain_image() {
        kq_malloc_memory_t* heap = kq_malloc_init();
        if (!heap || kq_memory_chunk_wrap(&mem, heap) < 0) std::abort();
        // Photograph-like content: smooth gradients with a little noise, and
        // flat blocks with sharp edges.
        rgb.resize(img_row * img_h);
        std::uint32_t noise = 12345;
        for (int y = 0; y < img_h; ++y) {
            std::uint8_t* p = rgb.data() + img_row * static_cast<std::size_t>(y);
            for (int x = 0; x < img_w; ++x) {
                noise = noise * 1664525u + 1013904223u;
                const int n = static_cast<int>(noise >> 29) - 4;
                const bool block = ((x / 400) + (y / 300)) % 5 == 0;
                const int r = block ? 30 : (x * 255) / img_w + n;
                const int g = block ? 200 : (y * 255) / img_h + n;
                const int b = block ? 90 : ((x + y) * 255) / (img_w + img_h) + n;
                p[3 * x] = static_cast<std::uint8_t>(std::clamp(r, 0, 255));
                p[3 * x + 1] = static_cast<std::uint8_t>(std::clamp(g, 0, 255));
                p[3 * x + 2] = static_cast<std::uint8_t>(std::clamp(b, 0, 255));
            }
        }
        char tmpl[] = "/tmp/corvane_pdf_image_bench_XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        dir = tmpl;
        ppm = dir + "/page.ppm";
        std::ofstream f(ppm, std::ios::binary);
        f << "P6\n" << img_w << " " << img_h << "\n255\n";
        f.write(reinterpret_cast<const char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
        if (!f) std::abort();
    }
    ~chain_image() { std::system(("rm -rf " + dir).c_str()); }
};

chain_image& image() {
    static chain_image im;
    return im;
}

// A distiller-family device at 600 dpi that downsamples colour images to
// 150 dpi by averaging.
struct chain_device {
    kx_device_psdf d{};
    stream out{};
    chain_device(kq_memory_t* mem, bool compress, std::vector<std::uint8_t>* capture) {
        static_cast<kx_device&>(d) = kx_make_prototype(sizeof(kx_device_psdf), "pdfimagebench", img_w, img_h, 600,
                                                       600, kx_color_info_gray(8), {});
        d.memory = mem;
        d.struct_type = &st_device_psdf;
        d.output_memory = mem;
        psdf_init_device(&d, psdf_version_ll3, true);
        image_params& ip = d.params.ColorImage;
        ip.Downsample = 1;
        ip.Resolution = 150;
        ip.DownsampleType = ds_Average;
        ip.Encode = compress;
        s_init(&out, mem);
        if (capture)
            swrite_string(&out, capture->data(), static_cast<std::uint32_t>(capture->size()));
        else
            swrite_position_only(&out);
        d.output_stream = &out;
    }
    ~chain_device() { psdf_release_params(&d); }
};

// Runs the chain over the image; the bytes that reached the output.
std::int64_t run_chain(bool compress, std::vector<std::uint8_t>* capture = nullptr) {
    chain_image& im = image();
    chain_device dev(im.mem, compress, capture);
    kq_image1_t pim;
    kq_image_t_init(&pim, kq_cspace_new_DeviceRGB(im.mem));
    pim.Width = img_w;
    pim.Height = img_h;
    pim.BitsPerComponent = 8;
    pim.ImageMatrix = kq_matrix{1, 0, 0, 1, 0, 0};
    const kq_matrix ctm = {1, 0, 0, 1, 0, 0};
    psdf_binary_writer pbw{};
    if (psdf_begin_binary(&dev.d, &pbw) < 0) std::abort();
    if (psdf_setup_image_filters(&dev.d, &pbw, &pim, &ctm, nullptr, true) < 0) std::abort();
    if (pim.Width != img_w / 4 || pim.Height != img_h / 4) std::abort();
    for (int y = 0; y < img_h; ++y) {
        std::uint32_t written = 0;
        if (sputs(pbw.strm, im.rgb.data() + img_row * static_cast<std::size_t>(y), img_row, &written) < 0)
            std::abort();
    }
    if (psdf_end_binary(&pbw) < 0) std::abort();
    rc_decrement_cs(pim.ColorSpace, "pdf_image_bench");
    return stell(&dev.out);
}

void run_pamscale(const std::string& out) {
    const std::string cmd = "pamscale -filter=box 0.25 " + image().ppm + " > " + out + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) std::abort();
}

// Our uncompressed result against pamscale's: the same size, and pixels
// that differ by at most a rounding step on average.
void check_outputs() {
    std::vector<std::uint8_t> ours(img_row / 4 * (img_h / 4));
    if (run_chain(false, &ours) != static_cast<std::int64_t>(ours.size())) std::abort();
    const std::string peer_file = image().dir + "/peer.ppm";
    run_pamscale(peer_file);
    std::ifstream f(peer_file, std::ios::binary);
    std::string magic;
    int w = 0, h = 0, maxval = 0;
    f >> magic >> w >> h >> maxval;
    f.get();
    std::vector<std::uint8_t> peer((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (magic != "P6" || w != img_w / 4 || h != img_h / 4 || maxval != 255 || peer.size() != ours.size()) {
        std::fprintf(stderr, "pamscale gave %s %dx%d/%d, %zu bytes\n", magic.c_str(), w, h, maxval, peer.size());
        std::abort();
    }
    double total = 0;
    int worst = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) {
        const int d = std::abs(int(ours[i]) - int(peer[i]));
        total += d;
        worst = std::max(worst, d);
    }
    const double mean = total / double(ours.size());
    std::printf("chain vs pamscale: mean difference %.3f, largest %d (of 255)\n", mean, worst);
    if (mean > 1.0) std::abort();
}

void BM_ChainFactor4Flate(benchmark::State& state) {
    image();
    std::int64_t bytes = 0;
    for (auto _ : state) bytes = run_chain(true);
    state.counters["out_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ChainFactor4Flate)->Unit(benchmark::kMillisecond);

void BM_ChainFactor4Plain(benchmark::State& state) {
    image();
    for (auto _ : state) benchmark::DoNotOptimize(run_chain(false));
}
BENCHMARK(BM_ChainFactor4Plain)->Unit(benchmark::kMillisecond);

void BM_PamscaleBox(benchmark::State& state) {
    image();
    for (auto _ : state) run_pamscale("/dev/null");
}
BENCHMARK(BM_PamscaleBox)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    check_outputs();
    corvane::bench::ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratio("600-dpi RGB letter to 150 dpi, chain with Flate", "BM_PamscaleBox",
                         "BM_ChainFactor4Flate", "pamscale / ours");
    reporter.print_ratio("600-dpi RGB letter to 150 dpi, chain without compression", "BM_PamscaleBox",
                         "BM_ChainFactor4Plain", "pamscale / ours");
    // The same pairs taking turns, which evens out a busy machine.
    corvane::bench::side_by_side("chain with Flate / pamscale", [] { run_chain(true); },
                                 [] { run_pamscale("/dev/null"); }, 5);
    corvane::bench::side_by_side("chain without compression / pamscale", [] { run_chain(false); },
                                 [] { run_pamscale("/dev/null"); }, 5);
    return 0;
}
