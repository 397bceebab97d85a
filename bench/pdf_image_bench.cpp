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
//
// Image writer: a 50-page job of 300-dpi colour rasters (a 4 x 3 inch RGB
// image a page, each page's different) begun on "pdfwrite" through its
// begin_typed_image and written as image XObjects, beside cairo's PDF
// surface painting the same images (cairo_set_source_surface + paint) in
// the same run; prints the time and output size ratios (with the filters
// our images were written with, to show the sizes compare lossless with
// lossless), then times the two again taking turns.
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
#include "base/color/dc_pure.h"
#include "base/device/device_mgmt.h"
#include "base/devices/pdf/pdf_device.h"
#include "base/image/image_types.h"
#include "base/state/gstate.h"
#include "base/stream/iodev.h"

#include <sys/stat.h>
#include <unistd.h>

#ifdef CORVANE_HAVE_CAIRO
#include <cairo-pdf.h>
#include <cairo.h>
#endif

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

// ---- The image writer: 50 pages of 300-dpi colour rasters ---------------------------------

constexpr int pib_pages = 50;
constexpr int pib_w = 1200, pib_h = 900;   // 4 x 3 inches at 300 dpi

// Page p's image: smooth gradients with a little texture, different per page.
const std::vector<std::uint8_t>& pib_image(int p) {
    static std::vector<std::vector<std::uint8_t>> pages(pib_pages);
    std::vector<std::uint8_t>& img = pages[static_cast<std::size_t>(p)];
    if (img.empty()) {
        img.resize(std::size_t{pib_w} * pib_h * 3);
        std::uint32_t seed = 12345u + static_cast<std::uint32_t>(p);
        for (int y = 0; y < pib_h; ++y) {
            for (int x = 0; x < pib_w; ++x) {
                seed = seed * 1103515245u + 12345u;
                const int noise = static_cast<int>((seed >> 16) & 7);
                std::uint8_t* px = &img[(std::size_t{static_cast<std::size_t>(y)} * pib_w + x) * 3];
                px[0] = static_cast<std::uint8_t>((x * 255 / pib_w + p * 5 + noise) & 255);
                px[1] = static_cast<std::uint8_t>((y * 255 / pib_h + noise) & 255);
                px[2] = static_cast<std::uint8_t>(((x + y) * 128 / (pib_w + pib_h) + 64 + noise) & 255);
            }
        }
    }
    return img;
}

std::string pib_dir() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/corvane_pib_XXXXXX";
        return std::string(mkdtemp(tmpl) ? tmpl : "/tmp");
    }();
    return dir;
}

long pib_size(const std::string& file) {
    struct stat st;
    return stat(file.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

long pib_ours = 0, pib_cairo = 0;

// What the images of a written file became: how many image XObjects there
// are, how many are DCT-encoded (lossy), and how many keep the full
// 1200-sample width.
std::string pib_filters(const std::string& file) {
    std::ifstream f(file, std::ios::binary);
    const std::string pdf((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto count = [&](const char* what) {
        int n = 0;
        for (std::size_t at = pdf.find(what); at != std::string::npos; at = pdf.find(what, at + 1)) ++n;
        return n;
    };
    return "images " + std::to_string(count("/Subtype/Image")) + ", DCTDecode " +
           std::to_string(count("/DCTDecode")) + ", full width " + std::to_string(count("/Width 1200"));
}
std::string pib_ours_filters;

// The job written by "pdfwrite" with its default image parameters; the
// file's size.
long pib_run_ours(const std::string& file) {
    using namespace corvane;
    kq_malloc_memory_t* mem = kq_malloc_init();
    kq_iodev_init(mem);
    kx_device* d = nullptr;
    if (kq_copydevice(&d, &kq_pdfwrite_device, mem) < 0) std::abort();
    auto* pdev = static_cast<kx_device_pdf*>(d);
    std::snprintf(pdev->output_file_name, sizeof pdev->output_file_name, "%s", file.c_str());
    kq_state* pgs = kq_state_alloc(mem);
    if (!pgs || kq_setdevice_no_erase(pgs, d) < 0) std::abort();
    kq_color_space* rgb = kq_cspace_new_DeviceRGB(mem);
    kx_device_color black;
    set_nonclient_dev_color(&black, 0);
    for (int p = 0; p < pib_pages; ++p) {
        kq_image1_t im;
        kq_image_t_init(&im, rgb);
        im.Width = pib_w;
        im.Height = pib_h;
        im.BitsPerComponent = 8;
        // Placed at (72, 72) points, 288 x 216 points.
        im.ImageMatrix = {pib_w / 288.0f, 0, 0, -pib_h / 216.0f, -72.0f * pib_w / 288.0f,
                          288.0f * pib_h / 216.0f};
        kx_image_enum_common_t* info = nullptr;
        if (d->procs.begin_typed_image(d, pgs, nullptr, &im, nullptr, &black, nullptr, mem,
                                       &info) < 0)
            std::abort();
        const std::uint8_t* planes[1] = {pib_image(p).data()};
        if (kx_image_data(info, planes, 0, pib_w * 3, pib_h) < 0) std::abort();
        if (kx_image_end(info, 1) < 0) std::abort();
        if (kq_output_page(pgs, 1, 1) < 0) std::abort();
    }
    rc_decrement_cs(rgb, "pdf_image_bench");
    kq_state_free_chain(pgs);
    if (kq_closedevice(d) < 0) std::abort();
    rc_decrement(d, "pdf_image_bench");
    kq_iodev_finit(mem);
    kq_malloc_release(mem);
    return pib_size(file);
}

void BM_PdfwriteImages(benchmark::State& state) {
    for (int p = 0; p < pib_pages; ++p) pib_image(p);
    const std::string file = pib_dir() + "/ours.pdf";
    for (auto _ : state) pib_ours = pib_run_ours(file);
    pib_ours_filters = pib_filters(file);
    state.counters["bytes"] = static_cast<double>(pib_ours);
}
BENCHMARK(BM_PdfwriteImages)->Unit(benchmark::kMillisecond);

#ifdef CORVANE_HAVE_CAIRO
// The same pages through cairo's PDF surface; the file's size.
long pib_run_cairo(const std::string& file) {
    cairo_surface_t* surf = cairo_pdf_surface_create(file.c_str(), 612, 792);
    cairo_pdf_surface_restrict_to_version(surf, CAIRO_PDF_VERSION_1_4);
    cairo_t* cr = cairo_create(surf);
    for (int p = 0; p < pib_pages; ++p) {
        cairo_surface_t* img = cairo_image_surface_create(CAIRO_FORMAT_RGB24, pib_w, pib_h);
        cairo_surface_flush(img);
        unsigned char* data = cairo_image_surface_get_data(img);
        const int stride = cairo_image_surface_get_stride(img);
        const std::vector<std::uint8_t>& src = pib_image(p);
        for (int y = 0; y < pib_h; ++y) {
            auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
            const std::uint8_t* s = &src[std::size_t{static_cast<std::size_t>(y)} * pib_w * 3];
            for (int x = 0; x < pib_w; ++x)
                row[x] = (std::uint32_t{s[3 * x]} << 16) | (std::uint32_t{s[3 * x + 1]} << 8) |
                         s[3 * x + 2];
        }
        cairo_surface_mark_dirty(img);
        cairo_save(cr);
        // The same place: (72, 72) from the bottom left, 288 x 216 points.
        cairo_translate(cr, 72, 792 - 72 - 216);
        cairo_scale(cr, 288.0 / pib_w, 216.0 / pib_h);
        cairo_set_source_surface(cr, img, 0, 0);
        cairo_paint(cr);
        cairo_restore(cr);
        cairo_surface_destroy(img);
        cairo_show_page(cr);
    }
    cairo_destroy(cr);
    cairo_surface_finish(surf);
    cairo_surface_destroy(surf);
    return pib_size(file);
}

void BM_PdfwriteImagesCairo(benchmark::State& state) {
    for (int p = 0; p < pib_pages; ++p) pib_image(p);
    const std::string file = pib_dir() + "/cairo.pdf";
    for (auto _ : state) pib_cairo = pib_run_cairo(file);
    state.counters["bytes"] = static_cast<double>(pib_cairo);
}
BENCHMARK(BM_PdfwriteImagesCairo)->Unit(benchmark::kMillisecond);
#endif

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
    reporter.print_ratio("50 pages of 300-dpi colour rasters to PDF", "BM_PdfwriteImagesCairo",
                         "BM_PdfwriteImages", "time cairo / ours (above 1: ours faster)");
    if (pib_ours > 0 && pib_cairo > 0)
        std::printf("50 pages of 300-dpi colour rasters to PDF: size ours / cairo = %.3f (%ld / %ld bytes; ours: %s)\n",
                    static_cast<double>(pib_ours) / pib_cairo, pib_ours, pib_cairo, pib_ours_filters.c_str());
    // The same pairs taking turns, which evens out a busy machine.
    corvane::bench::side_by_side("chain with Flate / pamscale", [] { run_chain(true); },
                                 [] { run_pamscale("/dev/null"); }, 5);
    corvane::bench::side_by_side("chain without compression / pamscale", [] { run_chain(false); },
                                 [] { run_pamscale("/dev/null"); }, 5);
#ifdef CORVANE_HAVE_CAIRO
    if (pib_ours > 0 && pib_cairo > 0)
        corvane::bench::side_by_side("50 image pages to PDF / cairo",
                                     [] { pib_run_ours(pib_dir() + "/ours.pdf"); },
                                     [] { pib_run_cairo(pib_dir() + "/cairo.pdf"); }, 3);
#endif
    std::system(("rm -rf '" + pib_dir() + "'").c_str());
    return 0;
}
