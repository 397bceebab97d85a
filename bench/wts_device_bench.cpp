// The well-tempered printer devices' row halftoning: a US letter CMYK page at
// 600 dpi, 8 bits per colorant, halftoned row by row into four 1-bit planes
// through four well-tempered screens (60 lpi at 15, 75, 0 and 45 degrees,
// loaded from screen files as the devices load them), beside the ordinary
// threshold halftoning of the same rows (a 16 x 16 threshold array per
// colorant, indexed by x and y modulo 16).  There is no outside program to
// compare with: both sides are this project's own code, and the figures say
// what the per-pixel cell lookup costs against a plain tiled threshold.
// Each side reports rows per second; before timing, both are checked to ink
// a flat 50 % row as their thresholds say (the device's cooked cell maps the
// screen's samples onto 0 .. 226, so it inks 56 % there).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"

#include "base/color/wts.h"
#include "base/devices/wts/wts_device.h"

using namespace corvane;

namespace {

constexpr int wdb_src_rows = 256;   // distinct contone rows, repeated down the page

// A contone CMYK row set: four different gradients, changing with the row.
std::vector<std::uint8_t> wdb_source() {
    std::vector<std::uint8_t> src(static_cast<std::size_t>(wdb_src_rows) * bench::page_w * 4);
    for (int y = 0; y < wdb_src_rows; ++y)
        for (int x = 0; x < bench::page_w; ++x) {
            std::uint8_t* p = src.data() + (static_cast<std::size_t>(y) * bench::page_w + x) * 4;
            p[0] = static_cast<std::uint8_t>(x * 255 / bench::page_w);
            p[1] = static_cast<std::uint8_t>(y);
            p[2] = static_cast<std::uint8_t>((x + y) & 255);
            p[3] = static_cast<std::uint8_t>(255 - x * 255 / bench::page_w);
        }
    return src;
}

// Writes the four screens as "wts_plane_<n>" files into dir.
void wdb_write_screens(const std::filesystem::path& dir) {
    const float angles[4] = {15, 75, 0, 45};
    const kq_matrix m{600.0f / 72, 0, 0, -600.0f / 72, 0, 0};
    for (int i = 0; i < 4; ++i) {
        kq_screen_params ph{60, angles[i], nullptr, 0, 0};
        wts_screen_enum* e = kq_wts_screen_enum_new(wts_pick_cell_size(&ph, &m));
        if (!e) std::abort();
        kq_point pt;
        while (kq_wts_screen_enum_currentpoint(e, &pt) == 0)
            if (kq_wts_screen_enum_next(e, 1 - (pt.x * pt.x + pt.y * pt.y) / 2) < 0) std::abort();
        wts_screen* s = wts_screen_from_enum(e);
        kq_wts_free_enum(e);
        if (!s) std::abort();
        std::vector<std::uint8_t> buf(kq_wts_buf_size(s));
        if (kq_wts_to_buf(s, buf.data(), buf.size()) != buf.size()) std::abort();
        kq_wts_free_screen(s);
        std::ofstream(dir / ("wts_plane_" + std::to_string(i)), std::ios::binary)
            .write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
    }
}

// The ordinary threshold halftoning of one row, in the same plane layout.
struct wdb_threshold {
    std::uint8_t t[4][16 * 16];
    wdb_threshold() {
        for (int c = 0; c < 4; ++c)
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 16; ++x) {
                    // A dispersed (Bayer) order, shifted per colorant.
                    const int xs = (x + 4 * c) & 15, ys = (y + 8 * c) & 15;
                    int v = 0;
                    for (int bit = 0; bit < 4; ++bit) {
                        const int xb = (xs >> bit) & 1, yb = (ys >> bit) & 1;
                        v |= ((xb ^ yb) << (2 * (3 - bit) + 1)) | (yb << (2 * (3 - bit)));
                    }
                    t[c][y * 16 + x] = static_cast<std::uint8_t>(v);
                }
    }
    void line(int y, int width, std::uint8_t* dst, const std::uint8_t* src) const {
        const int plane_bytes = (width + 7) / 8;
        for (int c = 0; c < 4; ++c) {
            std::uint8_t* plane = dst + static_cast<std::size_t>(c) * plane_bytes;
            std::memset(plane, 0, static_cast<std::size_t>(plane_bytes));
            const std::uint8_t* trow = t[c] + (y & 15) * 16;
            for (int x = 0; x < width; ++x)
                if (src[static_cast<std::size_t>(x) * 4 + c] > trow[x & 15])
                    plane[x >> 3] |= static_cast<std::uint8_t>(0x80 >> (x & 7));
        }
    }
};

// Share of set bits in the first plane after halftoning a flat 50 % row.
template <class Line>
double wdb_flat_share(Line&& line) {
    std::vector<std::uint8_t> flat(static_cast<std::size_t>(bench::page_w) * 4, 128);
    std::vector<std::uint8_t> planes(4 * static_cast<std::size_t>((bench::page_w + 7) / 8));
    long set = 0;
    for (int y = 0; y < 64; ++y) {
        line(y, planes.data(), flat.data());
        for (int i = 0; i < (bench::page_w + 7) / 8; ++i) set += __builtin_popcount(planes[static_cast<std::size_t>(i)]);
    }
    return static_cast<double>(set) / (64.0 * bench::page_w);
}

void wdb_check_share(const char* what, double share, double want) {
    if (share < want - 0.02 || share > want + 0.02) {
        std::fprintf(stderr, "%s inks %.3f of a flat 50 %% row, not %.3f\n", what, share, want);
        std::abort();
    }
}

// The share of the screen's samples (0 .. 32759, evenly used) whose device
// threshold, (sample x 254 + 32704) / 36848, lies below the contone value v:
// the share of pixels a flat row of v inks.
double wdb_cooked_share_below(int v) {
    int below = 0;
    for (int s = 0; s < 32760; ++s) below += (s * 254 + 32704) / 36848 < v;
    return below / 32760.0;
}

std::filesystem::path wdb_dir;

void BM_WtsHalftoneLine8(benchmark::State& state) {
    bench::page pg(1);
    wts_cooked_halftone wcooked[4]{};
    if (wts_init_halftones(&pg.md, wcooked, 4) < 0) std::abort();
    wdb_check_share("wts_halftone_line_8", wdb_flat_share([&](int y, std::uint8_t* d, const std::uint8_t* s) {
                        wts_halftone_line_8(wcooked, y, bench::page_w, 4, 0, 0, d, s);
                    }),
                    wdb_cooked_share_below(128));
    const std::vector<std::uint8_t> src = wdb_source();
    std::vector<std::uint8_t> planes(4 * static_cast<std::size_t>((bench::page_w + 7) / 8));
    for (auto _ : state) {
        for (int y = 0; y < bench::page_h; ++y)
            wts_halftone_line_8(wcooked, y, bench::page_w, 4, 0, 0, planes.data(),
                                src.data() + static_cast<std::size_t>(y % wdb_src_rows) * bench::page_w * 4);
        benchmark::DoNotOptimize(planes.data());
        benchmark::ClobberMemory();
    }
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(bench::page_h) * state.iterations(),
                                                  benchmark::Counter::kIsRate);
    wts_free_halftones(&pg.md, wcooked, 4);
}
BENCHMARK(BM_WtsHalftoneLine8)->Unit(benchmark::kMillisecond);

void BM_ThresholdLine8(benchmark::State& state) {
    const wdb_threshold th;
    wdb_check_share("the threshold halftoning", wdb_flat_share([&](int y, std::uint8_t* d, const std::uint8_t* s) {
                        th.line(y, bench::page_w, d, s);
                    }),
                    0.5);
    const std::vector<std::uint8_t> src = wdb_source();
    std::vector<std::uint8_t> planes(4 * static_cast<std::size_t>((bench::page_w + 7) / 8));
    for (auto _ : state) {
        for (int y = 0; y < bench::page_h; ++y)
            th.line(y, bench::page_w, planes.data(),
                    src.data() + static_cast<std::size_t>(y % wdb_src_rows) * bench::page_w * 4);
        benchmark::DoNotOptimize(planes.data());
        benchmark::ClobberMemory();
    }
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(bench::page_h) * state.iterations(),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ThresholdLine8)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The screens' persistent cache and the screen files go to a private
    // directory, which is also the current one (the devices look there first).
    char dir[] = "/tmp/wts_device_bench_XXXXXX";
    if (!mkdtemp(dir)) return 1;
    wdb_dir = dir;
    setenv("KQ_CACHE_DIR", dir, 1);
    std::ofstream(std::filesystem::path(dir) / "kq_cache", std::ios::binary) << "# index\n";
    const std::filesystem::path old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(wdb_dir);
    wdb_write_screens(wdb_dir);
    wts_set_screen_folder((wdb_dir.string() + "/").c_str());
    benchmark::Initialize(&argc, argv);
    bench::ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    reporter.print_ratio("CMYK page, 4 planes", "BM_WtsHalftoneLine8", "BM_ThresholdLine8",
                         "well-tempered / threshold halftoning time");
    std::filesystem::current_path(old_cwd);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
