// Band-list files: writing and reading an in-memory band file of 32 MB of
// band-list-like data (runs and noise), uncompressed and compressed.  For the
// compressed file the peer is zlib itself deflating and inflating the same
// 16224-byte blocks one by one (compress2 / uncompress, the same zlib format,
// window and level); the side-by-side lines print the peer's time over ours.
//
// The tile cache: tiles made current in the bands of a 600-dpi letter band
// list, a few reused often (index commands) among many new ones (cached,
// evicted, bits sent); no peer does this work.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include "bench/bench_support.h"

#include "base/clist/clist_memfile.h"
#include "base/clist/clist_playback.h"
#include "base/color/color_remap.h"
#include "base/color/dc_pure.h"
#include "base/color/icc_manager_cspace.h"
#include "base/core/diag.h"
#include "base/core/sync.h"
#include "base/image/image_types.h"
#include "base/fill/paint_dispatch.h"
#include "base/path/path.h"
#include "base/path/stroke.h"
#include "base/state/coord_ops.h"
#include "base/clist/clist_read.h"
#include "base/clist/clist_tile.h"
#include "base/device/device_mgmt.h"
#include "base/devices/printer.h"
#include "base/devices/pnm/pnm_device.h"
#include "base/stream/iodev.h"
#include "base/memory/chunk.h"
#include "base/memory/heap.h"

using namespace corvane;

namespace {

using bytes_t = std::vector<std::uint8_t>;

constexpr std::size_t band_bench_size = 32u << 20;

// Runs of one byte (most of a band list: repeated commands, blank rows) and
// stretches of noise (bitmaps).
const bytes_t& band_bench_data() {
    static const bytes_t data = [] {
        std::mt19937 rng(17);
        bytes_t out;
        out.reserve(band_bench_size);
        while (out.size() < band_bench_size) {
            const std::size_t len = std::min<std::size_t>(band_bench_size - out.size(), 1 + rng() % 6000);
            if (rng() % 4 == 0) {
                for (std::size_t i = 0; i < len; ++i) out.push_back(static_cast<std::uint8_t>(rng() & 0x3f));
            } else {
                out.insert(out.end(), len, static_cast<std::uint8_t>(rng()));
            }
        }
        return out;
    }();
    return data;
}

struct band_bench_memory {
    kq_malloc_memory_t* heap = nullptr;
    kq_memory_t* mem = nullptr;
    band_bench_memory() {
        heap = kq_malloc_init();
        if (!heap || kq_memory_chunk_wrap(&mem, heap) < 0) std::abort();
    }
    ~band_bench_memory() {
        kq_memory_chunk_release(mem);
        kq_malloc_release(heap);
    }
};

// One band file written whole in 4000-byte pieces (about a command buffer).
struct band_bench_file {
    char name[clist_file_name_size] = {};
    clist_file_ptr f = nullptr;
    explicit band_bench_file(kq_memory_t* mem) {
        if (memfile_fopen(name, "w+", &f, mem, mem, true) < 0) std::abort();
    }
    ~band_bench_file() { memfile_fclose(f, name, true); }
    void write_all(const bytes_t& data) {
        memfile_rewind(f, true, name);
        for (std::size_t at = 0; at < data.size(); at += 4000) {
            const std::int64_t n = static_cast<std::int64_t>(std::min<std::size_t>(4000, data.size() - at));
            if (memfile_fwrite_chars(data.data() + at, n, f) != n) std::abort();
        }
    }
    std::int64_t read_all(bytes_t& out) {
        memfile_rewind(f, false, name);
        std::int64_t total = 0;
        for (;;) {
            const std::int64_t n = memfile_fread_chars(out.data() + total, 4000, f);
            if (n <= 0) break;
            total += n;
        }
        return total;
    }
};

struct band_bench_threshold {
    std::int64_t saved = memfile_compress_threshold;
    explicit band_bench_threshold(bool compressed) {
        if (compressed) memfile_compress_threshold = 0;   // compress from the second block on
    }
    ~band_bench_threshold() { memfile_compress_threshold = saved; }
};

void BM_band_file_write(benchmark::State& state) {
    band_bench_threshold t(state.range(0) != 0);
    band_bench_memory m;
    band_bench_file file(m.mem);
    const bytes_t& data = band_bench_data();
    for (auto _ : state) file.write_all(data);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_band_file_write)->Arg(0)->Arg(1)->ArgNames({"compressed"})->Unit(benchmark::kMillisecond);

void BM_band_file_read(benchmark::State& state) {
    band_bench_threshold t(state.range(0) != 0);
    band_bench_memory m;
    band_bench_file file(m.mem);
    const bytes_t& data = band_bench_data();
    file.write_all(data);
    bytes_t out(data.size());
    for (auto _ : state) {
        // A fresh reader each time, so that compressed blocks are inflated
        // again rather than found in the raw buffers.
        clist_file_ptr r = nullptr;
        if (memfile_fopen(file.name, "r", &r, m.mem, m.mem, true) != 1) std::abort();
        std::int64_t total = 0;
        for (;;) {
            const std::int64_t n = memfile_fread_chars(out.data() + total, 4000, r);
            if (n <= 0) break;
            total += n;
        }
        memfile_fclose(r, file.name, false);
        if (total != static_cast<std::int64_t>(data.size())) std::abort();
    }
    if (std::memcmp(out.data(), data.data(), data.size()) != 0) std::abort();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_band_file_read)->Arg(0)->Arg(1)->ArgNames({"compressed"})->Unit(benchmark::kMillisecond);

// ---- Tile cache ------------------------------------------------------------------

int band_bench_print_nothing(kx_device_printer*, std::FILE*) { return 0; }
const kx_device_printer k_band_bench_letter = kx_make_prn_prototype(
    sizeof(kx_device_printer), "bandbench", 5100, 6600, 600, 600,
    kx_make_color_info(1, 1, kx_cinfo_polarity_subtractive, 1, 0, 1, 0, 2, 0, "DeviceGray"), prn_std_procs,
    prn_default_page_procs(band_bench_print_nothing));

// A printer that bands, opened over the band list.
struct band_bench_printer {
    band_bench_memory m;
    kx_device_printer* dev = nullptr;
    band_bench_printer() {
        if (kq_iodev_init(m.mem) < 0) std::abort();
        kx_prn_banding_seam = {nullptr, clist_open_band_list};
        kx_device* d = nullptr;
        if (kq_copydevice(&d, &k_band_bench_letter, m.mem) < 0) std::abort();
        dev = prn_dev(d);
        dev->space_params.banding_type = kx_banding_always;
        if (kq_opendevice(dev) < 0 || !prn_is_banded(dev)) std::abort();
    }
    ~band_bench_printer() {
        clist_close(dev);
        kq_closedevice(dev);
        rc_decrement(static_cast<kx_device*>(dev), "band_bench");
        kx_prn_banding_seam = {nullptr, nullptr};
        kq_iodev_finit(m.mem);
    }
};

// range(0): distinct tiles in the stream.  Every fourth selection is one of
// eight hot tiles; the others walk through the rest.
void BM_band_tile_cache(benchmark::State& state) {
    band_bench_printer p;
    kx_device_clist* cdev = clist_dev(p.dev);
    const int distinct = static_cast<int>(state.range(0));
    std::vector<std::uint8_t> rows(distinct * 32);
    std::mt19937 rng(5);
    for (auto& b : rows) b = static_cast<std::uint8_t>(rng());
    constexpr int per_page = 4096;
    std::int64_t selections = 0;
    for (auto _ : state) {
        for (int i = 0; i < per_page; ++i) {
            const int k = (i % 4 == 0) ? i / 4 % 8 : 8 + i % (distinct - 8);
            const int side = 8 << (k % 3);   // 8, 16 or 32 pixels square
            kx_strip_bitmap t{};
            t.data = rows.data() + k * 32;
            t.raster = 4;
            t.size = {side, std::min(side, 8)};
            t.rep_width = static_cast<std::uint16_t>(side);
            t.rep_height = static_cast<std::uint16_t>(std::min(side, 8));
            t.id = static_cast<std::uint64_t>(k) + 1;
            band_state* band = &cdev->writer.states[i % cdev->nbands];
            if (clist_change_tile(cdev, band, &t, 1) < 0) std::abort();
        }
        selections += per_page;
        state.PauseTiming();
        if (clist_finish_page(p.dev, true) < 0) std::abort();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(selections);
}
BENCHMARK(BM_band_tile_cache)->Arg(64)->Arg(4096)->ArgNames({"tiles"})->Unit(benchmark::kMicrosecond);

// ---- A banded page against the same page full ----------------------------------------

// Reads every line back, as a driver does.
std::uint64_t g_band_bench_checksum = 0;
int band_bench_read_lines(kx_device_printer* pdev, std::FILE*) {
    std::vector<std::uint8_t> line(kx_device_raster(pdev, false));
    for (int y = 0; y < pdev->height; ++y) {
        std::uint8_t* actual = nullptr;
        const int code = kdev_prn_get_bits(pdev, y, line.data(), &actual);
        if (code < 0) return code;
        g_band_bench_checksum += actual[static_cast<std::size_t>(y) % line.size()];
    }
    return 0;
}
const kx_device_printer k_band_bench_page_mono = kx_make_prn_prototype(
    sizeof(kx_device_printer), "bandpgm", 5100, 6600, 600, 600,
    kx_make_color_info(1, 1, kx_cinfo_polarity_subtractive, 1, 0, 1, 0, 2, 0, "DeviceGray"), prn_std_procs,
    prn_default_page_procs(band_bench_read_lines));
const kx_device_printer k_band_bench_page_rgb = kx_make_prn_prototype(
    sizeof(kx_device_printer), "bandprgb", 5100, 6600, 600, 600,
    kx_make_color_info(3, 3, kx_cinfo_polarity_additive, 24, kx_cinfo_no_gray_index, 255, 255, 256, 256, "DeviceRGB"),
    prn_std_procs, prn_default_page_procs(band_bench_read_lines));

// A dense page: 3000 glyph-sized masks, 400 thin vector strokes (as
// rectangles), 200 rectangles and 100 tiled areas; then every line read.
struct band_bench_page {
    band_bench_memory m;
    kx_device_printer* dev = nullptr;
    std::vector<std::uint8_t> glyph = std::vector<std::uint8_t>(6 * 48);
    std::vector<std::uint8_t> tile = std::vector<std::uint8_t>(8 * 4);
    // proto: a printer of the device list (rendering threads find their
    // device's prototype there), at 600 dpi letter; none: the local ones.
    // band_height: lines per band, 0 for the band list's choice.
    band_bench_page(bool rgb, bool banded, const kx_device_printer* proto = nullptr, int threads = 0,
                    int band_height = 0) {
        if (kq_iodev_init(m.mem) < 0) std::abort();
        kx_device* d = nullptr;
        if (kq_copydevice(&d, proto ? proto : rgb ? &k_band_bench_page_rgb : &k_band_bench_page_mono, m.mem) < 0)
            std::abort();
        dev = prn_dev(d);
        if (proto) {
            kx_device_set_resolution(d, 600, 600);
            kx_device_set_width_height(d, 5100, 6600);
            dev->num_render_threads_requested = threads;
        }
        std::strcpy(dev->fname, "nul:");
        dev->space_params.banding_type = banded ? kx_banding_always : kx_banding_never;
        dev->space_params.MaxBitmap = std::int64_t{1} << 31;
        dev->space_params.BandHeight = band_height;
        if (kq_opendevice(dev) < 0 || prn_is_banded(dev) != banded) std::abort();
        std::mt19937 rng(3);
        for (auto& b : glyph) b = static_cast<std::uint8_t>(rng() & 0x7e);
        for (auto& b : tile) b = static_cast<std::uint8_t>(rng());
    }
    ~band_bench_page() {
        kq_closedevice(dev);
        rc_decrement(static_cast<kx_device*>(dev), "band_bench");
        kq_iodev_finit(m.mem);
    }
    void draw_and_print() {
        draw();
        if (dev->procs.output_page(dev, 1, 1) < 0) std::abort();
    }
    void draw() {
        kx_device* d = dev;
        const kx_color_index ink = d->color_info.depth == 24 ? 0x2040c0 : 1;
        const kx_color_index paper = d->color_info.depth == 24 ? 0xffffff : 0;
        d->procs.fill_rectangle(d, 0, 0, d->width, d->height, paper);
        std::mt19937 rng(11);
        for (int i = 0; i < 3000; ++i)
            d->procs.copy_mono(d, glyph.data(), 0, 6, kx_no_bitmap_id, static_cast<int>(rng() % 5000),
                               static_cast<int>(rng() % 6500), 48, 48, kx_no_color_index, ink);
        for (int i = 0; i < 400; ++i) {
            const bool across = rng() & 1;
            d->procs.fill_rectangle(d, static_cast<int>(rng() % 4000), static_cast<int>(rng() % 5500),
                                    across ? 1000 : 4, across ? 4 : 1000, ink);
        }
        for (int i = 0; i < 200; ++i)
            d->procs.fill_rectangle(d, static_cast<int>(rng() % 4800), static_cast<int>(rng() % 6300), 300, 300,
                                    ink ^ (rng() & 1));
        kx_strip_bitmap t{};
        t.data = tile.data();
        t.raster = 4;
        t.size = {32, 8};
        t.rep_width = 32;
        t.rep_height = 8;
        t.id = 77;
        for (int i = 0; i < 100; ++i)
            d->procs.strip_tile_rectangle(d, &t, static_cast<int>(rng() % 4600), static_cast<int>(rng() % 6100), 500,
                                          500, paper, ink, 0, 0);
    }
};

// range(0): bits per pixel; range(1): banded.
void BM_band_page(benchmark::State& state) {
    band_bench_page page(state.range(0) == 24, state.range(1) != 0);
    for (auto _ : state) page.draw_and_print();
    if (page.dev->buffer_space) {
        kx_device_clist* cdev = clist_dev(page.dev);
        state.counters["bands"] = cdev->nbands;
    }
}
BENCHMARK(BM_band_page)
    ->Args({1, 0})->Args({1, 1})->Args({24, 0})->Args({24, 1})
    ->ArgNames({"bpp", "banded"})->Unit(benchmark::kMillisecond);

// range(0): bits per pixel (pbmraw or ppmraw); range(1): rendering threads,
// -1 for the full page; range(2): lines per band, 0 for the band list's
// choice.  The page is drawn with the timer stopped; the time is the reading
// of every line (the rendering), then the end of the page.
void BM_band_threads(benchmark::State& state) {
    const bool rgb = state.range(0) == 24;
    const int threads = static_cast<int>(state.range(1));
    band_bench_page page(rgb, threads >= 0, rgb ? &kq_ppmraw_device : &kq_pbmraw_device, std::max(threads, 0),
                         static_cast<int>(state.range(2)));
    std::vector<std::uint8_t> line(kx_device_raster(page.dev, false));
    for (auto _ : state) {
        state.PauseTiming();
        page.draw();
        state.ResumeTiming();
        for (int y = 0; y < page.dev->height; ++y) {
            std::uint8_t* actual = nullptr;
            if (kdev_prn_get_bits(page.dev, y, line.data(), &actual) < 0) std::abort();
            g_band_bench_checksum += actual[static_cast<std::size_t>(y) % line.size()];
        }
        if (threads >= 0 && clist_finish_page(page.dev, true) < 0) std::abort();
    }
    // At most one worker per band: the page's band count bounds the workers.
    if (threads >= 0) state.counters["bands"] = clist_dev(page.dev)->nbands;
}
// The band list cuts the 1-bit page into 2 bands (its buffer holds 4938
// lines), which bounds the speed-up of any number of threads by 2; it is
// also measured cut into bands of 222 lines, the 30 bands of the 24-bit page.
// The speed-ups divide one figure by another measured at another moment:
// each is the median of several runs, and main() interleaves the runs of
// all rows (a machine whose load drifts then weighs on both alike).
constexpr int band_bench_thin_band = 222;
constexpr int band_bench_thread_runs = 5;
BENCHMARK(BM_band_threads)
    ->ArgsProduct({{1, 24}, {0, 1, 2, 4, 8}, {0}})
    ->ArgsProduct({{1}, {0, 1, 2, 4, 8}, {band_bench_thin_band}})
    ->ArgNames({"bpp", "threads", "band"})->Repetitions(band_bench_thread_runs)->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// The full page: only the lines are timed, the drawing (tens of ms at 24
// bits) is not, so a fixed count of pages keeps the row short.
constexpr int band_bench_full_pages = 20;
BENCHMARK(BM_band_threads)
    ->ArgsProduct({{1, 24}, {-1}, {0}})
    ->ArgNames({"bpp", "threads", "band"})->Iterations(band_bench_full_pages)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The whole job (drawing and reading every line) banded with 4 threads, and
// as a full page.
void BM_band_threads_job(benchmark::State& state) {
    const bool rgb = state.range(0) == 24;
    const int threads = static_cast<int>(state.range(1));
    band_bench_page page(rgb, threads >= 0, rgb ? &kq_ppmraw_device : &kq_pbmraw_device, std::max(threads, 0));
    std::vector<std::uint8_t> line(kx_device_raster(page.dev, false));
    for (auto _ : state) {
        page.draw();
        for (int y = 0; y < page.dev->height; ++y) {
            std::uint8_t* actual = nullptr;
            if (kdev_prn_get_bits(page.dev, y, line.data(), &actual) < 0) std::abort();
            g_band_bench_checksum += actual[static_cast<std::size_t>(y) % line.size()];
        }
        if (threads >= 0 && clist_finish_page(page.dev, true) < 0) std::abort();
    }
}
BENCHMARK(BM_band_threads_job)
    ->ArgsProduct({{1, 24}, {-1, 4}})
    ->ArgNames({"bpp", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();

// The ratio reporter that also keeps each run's real time (in the
// benchmark's unit, milliseconds here) for the thread figures.
class band_bench_reporter : public bench::ratio_reporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            ms_[r.benchmark_name()] = r.GetAdjustedRealTime();
            const auto bands = r.counters.find("bands");
            if (bands != r.counters.end()) bands_[r.benchmark_name()] = bands->second.value;
        }
        ratio_reporter::ReportRuns(runs);
    }
    // With repetitions, the median of the runs.
    double real_ms(const std::string& name) const {
        auto it = ms_.find(name + "_median");
        if (it == ms_.end()) it = ms_.find(name);
        return it == ms_.end() ? 0.0 : it->second;
    }
    // Whether a benchmark whose name starts so ran.
    bool ran(const std::string& prefix) const {
        const auto it = ms_.lower_bound(prefix);
        return it != ms_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
    }
    double bands(const std::string& name) const {
        auto it = bands_.find(name + "_median");
        if (it == bands_.end()) it = bands_.find(name);
        return it == bands_.end() ? 0.0 : it->second;
    }

private:
    std::map<std::string, double> ms_;
    std::map<std::string, double> bands_;
};

// The rendering threads hand bands over in order and each holds one band:
// the page goes at the pace of its slowest worker.  A virtual machine's
// processors need not be equally fast (a host shares them out), so the
// one-thread rendering of the 1-bit page of thin bands is timed on each
// processor the process may use, this thread pinned to it in turn: the
// spread shows how far the slowest processor holds the threads back.
void band_bench_processor_speeds() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    band_bench_page page(false, true, &kq_pbmraw_device, 0, band_bench_thin_band);
    std::vector<std::uint8_t> line(kx_device_raster(page.dev, false));
    std::printf("  one-thread rendering of that page on each processor (median of 7):");
    double fastest = 0, slowest = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) continue;
        std::vector<double> ms;
        for (int run = 0; run < 7; ++run) {
            page.draw();
            const auto start = std::chrono::steady_clock::now();
            for (int y = 0; y < page.dev->height; ++y) {
                std::uint8_t* actual = nullptr;
                if (kdev_prn_get_bits(page.dev, y, line.data(), &actual) < 0) std::abort();
                g_band_bench_checksum += actual[static_cast<std::size_t>(y) % line.size()];
            }
            if (clist_finish_page(page.dev, true) < 0) std::abort();
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        std::nth_element(ms.begin(), ms.begin() + 3, ms.end());
        const double median = ms[3];
        std::printf(" cpu%d %.1f ms", cpu, median);
        fastest = fastest == 0 ? median : std::min(fastest, median);
        slowest = std::max(slowest, median);
    }
    sched_setaffinity(0, sizeof allowed, &allowed);
    if (fastest > 0) std::printf("; slowest / fastest x%.2f\n", slowest / fastest);
}

// The figures of the threaded rendering and its bars: with k = min(4, nproc)
// threads the rendering is at least 0.6 k times faster than with none, and
// the whole job banded with 4 threads is no slower than the full page.  The
// speed-up bar is read on a page of at least 4 k bands (the 1-bit page cut
// into bands of 222 lines); the band list's own cut is printed beside it.
void band_bench_thread_bars(const band_bench_reporter& reporter) {
    // The processors this process may run on, as `nproc` counts them (a
    // run under taskset gets the bar of its processors).
    const unsigned cores = static_cast<unsigned>(kp_processors_available());
    const int k = static_cast<int>(std::min(4u, cores));
    // Threads only help with idle processors: the load is printed with them.
    double load[1] = {-1};
    getloadavg(load, 1);
    std::printf("\nrendering threads (nproc %u, load average %.1f)\n", cores, load[0]);
    const auto row = [&](int bpp, int band) {
        const std::string base = "BM_band_threads/bpp:" + std::to_string(bpp) + "/threads:";
        const std::string tail =
            "/band:" + std::to_string(band) + "/repeats:" + std::to_string(band_bench_thread_runs) + "/real_time";
        const double none = reporter.real_ms(base + "0" + tail);
        std::printf("%2d bits, %s: full page %.1f ms", bpp,
                    band ? ("bands of " + std::to_string(band) + " lines").c_str() : "bands as the band list cuts them",
                    reporter.real_ms(base + "-1/band:0/iterations:" + std::to_string(band_bench_full_pages) + "/real_time"));
        for (const int t : {0, 1, 2, 4, 8}) {
            const double ms = reporter.real_ms(base + std::to_string(t) + tail);
            std::printf(", %d threads %.1f ms (x%.2f)", t, ms, ms > 0 ? none / ms : 0.0);
        }
        std::printf("\n");
        // Per band (less sensitive to the load than the speed-ups): the
        // time a band takes with none, and what one thread adds to it (the
        // hand-over of every band and the page's set-up of the worker).
        const double bands = reporter.bands(base + "0" + tail);
        const double one = reporter.real_ms(base + "1" + tail);
        if (bands > 0 && none > 0 && one > 0)
            std::printf("  per band (%.0f bands): %.0f us with no thread; 1 thread adds %.0f us a band\n", bands,
                        none * 1000 / bands, (one - none) * 1000 / bands);
        const double with_k = reporter.real_ms(base + std::to_string(k) + tail);
        return with_k > 0 ? none / with_k : 0.0;
    };
    for (const int bpp : {1, 24}) {
        double speedup = row(bpp, 0);
        if (bpp == 1) speedup = row(bpp, band_bench_thin_band);
        std::printf("  bar: %d threads render x%.2f faster than none, wanted >= x%.2f: %s\n", k, speedup, 0.6 * k,
                    speedup >= 0.6 * k ? "met" : "NOT met");
        if (bpp == 1) band_bench_processor_speeds();
        const std::string job = "BM_band_threads_job/bpp:" + std::to_string(bpp) + "/threads:";
        if (!reporter.ran(job)) continue;
        const double job4 = reporter.real_ms(job + "4/real_time");
        const double job_full = reporter.real_ms(job + "-1/real_time");
        std::printf("  bar: whole job banded with 4 threads %.1f ms, full page %.1f ms: %s\n", job4, job_full,
                    job4 > 0 && job4 <= job_full ? "met" : "NOT met");
    }
}

// Band-file bytes of the dense page.
void band_bench_page_sizes() {
    for (const bool rgb : {false, true}) {
        band_bench_page page(rgb, true);
        page.draw();
        kx_device_clist* cdev = clist_dev(page.dev);
        if (clist_close_writer_and_init_reader(cdev) < 0) std::abort();
        std::printf("dense 600-dpi page, %d bits: %d bands of %d lines, command file %lld bytes, block file %lld bytes\n",
                    rgb ? 24 : 1, cdev->nbands, cdev->page_info.band_params.BandHeight,
                    static_cast<long long>(clist_data_size(cdev, 1)), static_cast<long long>(clist_data_size(cdev, 0)));
        if (page.dev->procs.output_page(page.dev, 1, 1) < 0) std::abort();
    }
}

// ---- Vectors: paths in the band list, or the trapezoids they make --------------------

// range(0): path recording on.  A 600-dpi letter page of 100,000 short
// vectors (pen about 0.35 mm, polylines of ten) stroked on a banded 1-bit
// printer; with recording off (as the ',' debug switch does) the strokes
// reach the bands as the fill engine's rectangles and trapezoids.
struct band_bench_vector_page {
    band_bench_memory m;
    kx_device_printer* dev = nullptr;
    kq_imager_state pis = clist_imager_state_initial();
    explicit band_bench_vector_page(bool paths) {
        if (kq_iodev_init(m.mem) < 0) std::abort();
        kx_device* d = nullptr;
        if (kq_copydevice(&d, &k_band_bench_page_mono, m.mem) < 0) std::abort();
        dev = prn_dev(d);
        std::strcpy(dev->fname, "nul:");
        dev->space_params.banding_type = kx_banding_always;
        if (kq_opendevice(dev) < 0 || !prn_is_banded(dev)) std::abort();
        if (!paths) clist_dev(dev)->disable_mask |= clist_disable_fill_path | clist_disable_stroke_path;
        const kq_matrix ctm{600.0f / 72, 0, 0, -600.0f / 72, 0, 6600};
        kq_imager_setmatrix(&pis, &ctm);
        pis.line_params.half_width = 0.5f;   // 1 point wide: 8 pixels
    }
    ~band_bench_vector_page() {
        kq_closedevice(dev);
        rc_decrement(static_cast<kx_device*>(dev), "band_bench");
        kq_iodev_finit(m.mem);
    }
    void draw() {
        kx_device* d = dev;
        kx_device_color ink, paper;
        color_set_pure(&ink, 1);
        color_set_pure(&paper, 0);
        d->procs.fillpage(d, &pis, &paper);
        const kx_stroke_params params{pis.flatness, 0};
        std::mt19937 rng(23);
        path p;
        kx_path_init_local(&p, m.mem);
        for (int line = 0; line < 10000; ++line) {
            kx_path_new(&p);
            fixed x = static_cast<fixed>(rng() % 5000) << 8, y = static_cast<fixed>(rng() % 6500) << 8;
            kx_path_add_point(&p, x, y);
            for (int v = 0; v < 10; ++v) {
                x = std::clamp<fixed>(x + static_cast<fixed>(rng() % 8001) - 4000, 0, 5099 << 8);
                y = std::clamp<fixed>(y + static_cast<fixed>(rng() % 8001) - 4000, 0, 6599 << 8);
                kx_path_add_line(&p, x, y);
            }
            d->procs.stroke_path(d, &pis, &p, &params, &ink, nullptr);
        }
        kx_path_free(&p, "band_bench");
    }
};

void BM_band_vectors(benchmark::State& state) {
    band_bench_vector_page page(state.range(0) != 0);
    for (auto _ : state) {
        page.draw();
        if (page.dev->procs.output_page(page.dev, 1, 1) < 0) std::abort();
    }
}
BENCHMARK(BM_band_vectors)->Arg(1)->Arg(0)->ArgNames({"paths"})->Unit(benchmark::kMillisecond);

void band_bench_vector_sizes() {
    for (const bool paths : {true, false}) {
        band_bench_vector_page page(paths);
        page.draw();
        kx_device_clist* cdev = clist_dev(page.dev);
        if (clist_close_writer_and_init_reader(cdev) < 0) std::abort();
        std::printf("100,000-vector page, path recording %s: command file %lld bytes\n", paths ? "on" : "off",
                    static_cast<long long>(clist_data_size(cdev, 1)));
        if (page.dev->procs.output_page(page.dev, 1, 1) < 0) std::abort();
    }
}

// ---- Text and a raster: recorded, or the default roads ('`') ---------------------------

// range(0): masks and images recorded as such (1), or with the '`' debug
// switch the default roads (masks as bitmaps, images as the copies and
// fills of the default image code).  A 600-dpi letter page of dense text:
// 80 glyphs of 24 x 32 pixels in 165 lines of 190 characters, drawn as
// cached masks; then every line read.
struct band_bench_text_page {
    band_bench_page page{false, true};
    std::vector<std::vector<std::uint8_t>> glyphs;
    band_bench_text_page() {
        std::mt19937 rng(5);
        for (int g = 0; g < 80; ++g) {
            std::vector<std::uint8_t> bits(4 * 32);
            for (int y = 0; y < 32; ++y)
                for (int x = 0; x < 3; ++x)
                    bits[y * 4 + x] = static_cast<std::uint8_t>((y > 3 && y < 29) ? rng() & rng() : 0);
            glyphs.push_back(std::move(bits));
        }
    }
    void draw() {
        kx_device* d = page.dev;
        kx_device_color ink;
        color_set_pure(&ink, 1);
        d->procs.fill_rectangle(d, 0, 0, d->width, d->height, 0);
        std::mt19937 rng(9);
        for (int line = 0; line < 165; ++line)
            for (int c = 0; c < 190; ++c) {
                const int g = static_cast<int>(rng() % 80);
                if (d->procs.fill_mask(d, glyphs[g].data(), 0, 4, 5000 + static_cast<kx_bitmap_id>(g), 40 + c * 26,
                                       40 + line * 39, 24, 32, &ink, 1, lop_default, nullptr) < 0)
                    std::abort();
            }
    }
};

void BM_band_text(benchmark::State& state) {
    band_bench_text_page text;
    kq_debug_set_flags("`", state.range(0) == 0);
    for (auto _ : state) {
        text.draw();
        if (text.page.dev->procs.output_page(text.page.dev, 1, 1) < 0) std::abort();
    }
    kq_debug_set_flags("`", false);
}
BENCHMARK(BM_band_text)->Arg(1)->Arg(0)->ArgNames({"recorded"})->Unit(benchmark::kMillisecond);

// A full-page 24-bit RGB image at 600 dpi (5100 x 6600 samples, one image
// pixel per device pixel, as a PCL raster at 600 dpi arrives), fed in
// 64-row pieces; then every line read.
struct band_bench_raster_page {
    band_bench_page page{true, true};
    std::vector<std::uint8_t> rows;
    kq_color_space* rgb = nullptr;
    band_bench_raster_page() {
        rows.resize(std::size_t{5100} * 3 * 64);
        std::mt19937 rng(13);
        for (std::size_t i = 0; i < rows.size(); ++i)
            rows[i] = static_cast<std::uint8_t>((i / 3 / 97) * 29 + (rng() & 7));
        rgb = kq_cspace_new_DeviceRGB(page.m.mem);
        if (!rgb) std::abort();
    }
    ~band_bench_raster_page() { rc_decrement_cs(rgb, "band_bench"); }
    void draw() {
        kx_device* d = page.dev;
        d->procs.fill_rectangle(d, 0, 0, d->width, d->height, 0xffffff);
        kq_imager_state pis = clist_imager_state_initial();
        if (kq_imager_state_initialize(&pis, page.m.mem) < 0) std::abort();
        kx_set_cmap_procs(&pis, d);
        const kq_matrix id{1, 0, 0, 1, 0, 0};
        kq_imager_setmatrix(&pis, &id);
        kq_image1_t im;
        kq_image_t_init(&im, rgb);
        im.Width = 5100;
        im.Height = 6600;
        im.BitsPerComponent = 8;
        im.ImageMatrix = id;
        kx_device_color black;
        color_set_pure(&black, 0);
        kx_image_enum_common_t* info = nullptr;
        if (d->procs.begin_typed_image(d, &pis, nullptr, reinterpret_cast<const kq_image_common_t*>(&im), nullptr,
                                       &black, nullptr, page.m.mem, &info) < 0)
            std::abort();
        for (int y = 0; y < 6600; y += 64) {
            const kx_image_plane plane{rows.data(), 0, 5100 * 3};
            if (kx_image_plane_data(info, &plane, std::min(64, 6600 - y)) < 0) std::abort();
        }
        if (kx_image_end(info, 1) < 0) std::abort();
        kq_imager_state_release(&pis);
    }
};

void BM_band_raster(benchmark::State& state) {
    band_bench_raster_page raster;
    kq_debug_set_flags("`", state.range(0) == 0);
    for (auto _ : state) {
        raster.draw();
        if (raster.page.dev->procs.output_page(raster.page.dev, 1, 1) < 0) std::abort();
    }
    kq_debug_set_flags("`", false);
}
BENCHMARK(BM_band_raster)->Arg(1)->Arg(0)->ArgNames({"recorded"})->Unit(benchmark::kMillisecond);

// ---- Side by side with zlib on the compressed path ----------------------------

void band_bench_side_by_side() {
    band_bench_threshold t(true);
    band_bench_memory m;
    band_bench_file file(m.mem);
    const bytes_t& data = band_bench_data();
    const std::size_t blocks = data.size() / memfile_block_size;
    std::vector<bytes_t> packed(blocks, bytes_t(compressBound(memfile_block_size)));
    std::vector<uLongf> packed_size(blocks);
    bytes_t out(data.size());

    auto peer_deflate = [&] {
        for (std::size_t i = 0; i < blocks; ++i) {
            packed_size[i] = packed[i].size();
            if (compress2(packed[i].data(), &packed_size[i], data.data() + i * memfile_block_size,
                          memfile_block_size, Z_DEFAULT_COMPRESSION) != Z_OK)
                std::abort();
        }
    };
    auto peer_inflate = [&] {
        for (std::size_t i = 0; i < blocks; ++i) {
            uLongf n = memfile_block_size;
            if (uncompress(out.data() + i * memfile_block_size, &n, packed[i].data(), packed_size[i]) != Z_OK ||
                n != static_cast<uLongf>(memfile_block_size))
                std::abort();
        }
    };
    auto ours_write = [&] { file.write_all(data); };
    auto ours_read = [&] {
        clist_file_ptr r = nullptr;
        if (memfile_fopen(file.name, "r", &r, m.mem, m.mem, true) != 1) std::abort();
        std::int64_t total = 0;
        for (;;) {
            const std::int64_t n = memfile_fread_chars(out.data() + total, 4000, r);
            if (n <= 0) break;
            total += n;
        }
        memfile_fclose(r, file.name, false);
        if (total != static_cast<std::int64_t>(data.size())) std::abort();
    };
    std::printf("\n32 MB band file, 16224-byte blocks (peer: zlib compress2/uncompress per block)\n");
    bench::side_by_side("compressed write (deflate)", ours_write, peer_deflate);
    peer_deflate();
    bench::side_by_side("compressed read (inflate)", ours_read, peer_inflate);
    if (std::memcmp(out.data(), data.data(), blocks * memfile_block_size) != 0) std::abort();
}

}  // namespace

int main(int argc, char** argv) {
    // Repeated rows run interleaved in random order unless told otherwise.
    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    if (std::none_of(args.begin(), args.end(), [](const char* a) {
            return std::strncmp(a, "--benchmark_enable_random_interleaving", 38) == 0;
        }))
        args.insert(args.begin() + 1, interleave);
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    band_bench_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    reporter.print_ratio("dense 600-dpi page, 1 bit", "BM_band_page/bpp:1/banded:1", "BM_band_page/bpp:1/banded:0",
                         "banded / full page");
    reporter.print_ratio("dense 600-dpi page, 24 bits", "BM_band_page/bpp:24/banded:1",
                         "BM_band_page/bpp:24/banded:0", "banded / full page");
    reporter.print_ratio("100,000-vector 600-dpi page", "BM_band_vectors/paths:1", "BM_band_vectors/paths:0",
                         "paths / trapezoids");
    reporter.print_ratio("dense 600-dpi text page, banded", "BM_band_text/recorded:1", "BM_band_text/recorded:0",
                         "masks recorded / default road");
    reporter.print_ratio("600-dpi 24-bit raster page, banded", "BM_band_raster/recorded:1",
                         "BM_band_raster/recorded:0", "image recorded / default road");
    // The figures that follow belong to benchmarks: each is printed when
    // its benchmarks ran (a run filtered down to a few rows stays short).
    if (reporter.ran("BM_band_threads")) band_bench_thread_bars(reporter);
    if (reporter.ran("BM_band_page")) band_bench_page_sizes();
    if (reporter.ran("BM_band_vectors")) band_bench_vector_sizes();
    if (reporter.ran("BM_band_file_")) band_bench_side_by_side();
    return 0;
}
