// PCL raster output: the mode 2, 3 and 9 row compressors on 600-dpi letter
// rows (text-like and noisy), a whole 600-dpi letter page written by
// "ljet4" beside netpbm's pbmtolj (-resolution 600 -packbits -delta) on the
// same page saved as PBM, and a noisy 300-dpi colour page written by
// "cljet5c" beside ppmtolj (-resolution 300 -delta) on it as PPM; the peers
// are timed as whole processes.  Before timing, every printer file is
// decoded (with the interpreter's raster decompressors) and must hold the
// page.  Prints the peer's time over ours.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"

#include "base/device/device_mgmt.h"
#include "base/devices/pcl/clj_device.h"
#include "base/devices/pcl/hp_jet.h"
#include "base/devices/pcl/pcl_drivers.h"
#include "base/memory/chunk.h"
#include "base/memory/heap.h"
#include "pcl/pcl_rast_decomp.h"

using namespace corvane;

namespace {

constexpr int ljet_w = 5100, ljet_h = 6600, ljet_dpi = 600;
constexpr std::size_t ljet_row = (ljet_w + 7) / 8;            // 638
constexpr std::size_t ljet_padded = (ljet_row + 7) / 8 * 8;   // 640

// ---- Pages -------------------------------------------------------------------------------------

struct ljet_page {
    kx_device_printer* dev = nullptr;
    std::string dir, pbm;
    std::vector<std::string> rows;   // the page's bits, row by row

    ljet_page(bool noisy, const char* tag) {
        kq_malloc_memory_t* heap = kq_malloc_init();
        kq_memory_t* mem = nullptr;
        if (!heap || kq_memory_chunk_wrap(&mem, heap) < 0) std::abort();
        kx_device* d = nullptr;
        if (kq_copydevice(&d, &kq_ljet4_device, mem) < 0) std::abort();
        dev = prn_dev(d);
        char tmpl[] = "/tmp/corvane_ljet_bench_XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        dir = tmpl;
        std::snprintf(dev->fname, sizeof dev->fname, "%s/unused.prn", dir.c_str());
        if (kq_opendevice(dev) < 0) std::abort();
        dev->procs.fill_rectangle(dev, 0, 0, ljet_w, ljet_h, 0);
        std::mt19937 rng(7);
        // Text-like: lines of glyph-sized marks with word gaps, a rule, a
        // box; noisy: the same plus random bits over the middle third, with
        // repeated and slightly changed rows.
        for (int y = 400; y < ljet_h - 600; y += 100) {
            for (int x = 300; x < ljet_w - 400;) {
                const int word = 3 + static_cast<int>(rng() % 8);
                for (int c = 0; c < word; ++c, x += 50)
                    dev->procs.fill_rectangle(dev, x + static_cast<int>(rng() % 6), y + static_cast<int>(rng() % 10), 30 + static_cast<int>(rng() % 10), 40 + static_cast<int>(rng() % 25), 1);
                x += 60;
            }
        }
        dev->procs.fill_rectangle(dev, 300, 300, ljet_w - 700, 8, 1);
        if (noisy) {
            std::vector<std::uint8_t> bits(ljet_row);
            for (int y = ljet_h / 3; y < 2 * ljet_h / 3; ++y) {
                if (y % 7 != 3) {
                    for (auto& b : bits) b = static_cast<std::uint8_t>(rng());
                } else {
                    bits[rng() % ljet_row] ^= 0x10;
                }
                dev->procs.copy_mono(dev, bits.data(), 0, static_cast<int>(ljet_row), kx_no_bitmap_id, 0, y, ljet_w, 1, 0, 1);
            }
        }
        pbm = dir + "/" + tag + ".pbm";
        std::FILE* f = std::fopen(pbm.c_str(), "wb");
        std::fprintf(f, "P4\n%d %d\n", ljet_w, ljet_h);
        std::vector<std::uint8_t> line(kx_device_raster(dev, true));
        for (int y = 0; y < ljet_h; ++y) {
            kdev_prn_get_bits(dev, y, line.data(), nullptr);
            std::fwrite(line.data(), 1, ljet_row, f);
            rows.emplace_back(reinterpret_cast<const char*>(line.data()), ljet_row);
        }
        std::fclose(f);
    }
    ~ljet_page() { std::system(("rm -rf " + dir).c_str()); }
};

ljet_page& text_page() {
    static ljet_page p(false, "text");
    return p;
}
ljet_page& noisy_page() {
    static ljet_page p(true, "noisy");
    return p;
}

void write_ours(ljet_page& p, const std::string& out) {
    std::FILE* f = std::fopen(out.c_str(), "wb");
    if (!f || ljet4_print_page_copies(p.dev, f, 1) < 0) std::abort();
    std::fclose(f);
}

void write_peer(ljet_page& p, const std::string& out) {
    const std::string cmd =
        "pbmtolj -resolution 600 -packbits -delta < " + p.pbm + " > " + out + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) std::abort();
}

std::string ljet_slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// ---- Decoding the printer files -----------------------------------------------------------------

// The rows of a PCL raster file: transfers in modes 0, 2 and 3, row skips
// ("\033*b#Y", which clear the seed row) and downward moves in dots
// ("\033*p+#Y", 600 dpi here); other commands are passed over.  With
// `empty_keeps_seed` a zero-length transfer in mode 0 or 2 prints a blank
// row and leaves the seed row alone (how pbmtolj's delta rows count on it);
// `empty_delta` marks the rows sent as zero-length transfers in mode 3.
struct decoded_rows {
    std::vector<std::string> rows;
    std::vector<bool> empty_delta;
};

decoded_rows decode_pcl_rows(const std::string& f, bool empty_keeps_seed, std::size_t row_size = ljet_row) {
    decoded_rows out;
    const std::string blank(row_size, '\0');
    std::vector<std::uint8_t> seed(row_size, 0);
    pcl_seed_row_t s{static_cast<std::uint32_t>(row_size), true, seed.data()};
    auto skip = [&](long n) {
        out.rows.resize(out.rows.size() + static_cast<std::size_t>(n), blank);
        out.empty_delta.resize(out.rows.size(), false);
    };
    int mode = 0;
    std::size_t i = 0;
    while (i < f.size()) {
        if (f[i] != '\033') {
            ++i;
            continue;
        }
        if (i + 2 >= f.size()) break;
        const char group = f[i + 1], kind = f[i + 2];
        std::size_t k = i + 3;
        if (group != '*' && group != '&') {
            i += 2;
            continue;
        }
        // Parameters: a value and a letter; a lower-case letter continues
        // the command.
        for (;;) {
            const bool plus = k < f.size() && f[k] == '+';
            if (plus) ++k;
            long v = 0;
            while (k < f.size() && f[k] >= '0' && f[k] <= '9') v = v * 10 + (f[k++] - '0');
            if (k >= f.size()) return out;
            const char letter = f[k++];
            const char upper = static_cast<char>(letter & ~0x20);
            if (group == '*' && kind == 'b' && upper == 'M') mode = static_cast<int>(v);
            if (group == '*' && kind == 'b' && upper == 'Y') {
                skip(v);
                std::fill(seed.begin(), seed.end(), 0);
            }
            if (group == '*' && kind == 'p' && upper == 'Y' && plus) skip(v);
            if (group == '*' && kind == 'b' && upper == 'W') {
                const auto* data = reinterpret_cast<const std::uint8_t*>(f.data() + k);
                const std::size_t n = static_cast<std::size_t>(v);
                if (n == 0 && mode != 3 && empty_keeps_seed) {
                    out.rows.push_back(blank);
                } else {
                    if (mode == 3)
                        uncompress_3(&s, data, n);
                    else if (mode == 2)
                        uncompress_2(&s, data, n);
                    else
                        uncompress_0(&s, data, n);
                    out.rows.emplace_back(reinterpret_cast<const char*>(seed.data()), row_size);
                }
                out.empty_delta.push_back(n == 0 && mode == 3);
                k += n;
            }
            if (letter == upper) break;
        }
        i = k;
    }
    return out;
}

// The rows of the file against the page's first `rows_sent` rows; the rows
// that differ are counted, and must all be blank rows sent as zero-length
// delta rows when `allow_empty_delta` is set (otherwise none may differ).
long check_decodes(ljet_page& p, const std::string& file, int rows_sent, bool peer) {
    const decoded_rows got = decode_pcl_rows(ljet_slurp(file), peer);
    const std::string blank(ljet_row, '\0');
    long differ = 0;
    for (int y = 0; y < rows_sent; ++y) {
        const auto i = static_cast<std::size_t>(y);
        const std::string& have = i < got.rows.size() ? got.rows[i] : blank;
        const std::string& want = p.rows[i];
        if (have == want) continue;
        ++differ;
        if (!peer || want != blank || i >= got.rows.size() || !got.empty_delta[i]) {
            std::fprintf(stderr, "%s: row %d differs from the page\n", file.c_str(), y);
            std::exit(1);
        }
    }
    return differ;
}

// ---- Row compressors --------------------------------------------------------------------------

// Rows of a page, each padded to whole words, with the row before it as the
// seed.
struct ljet_rows {
    std::vector<std::uint8_t> data, seeds;
    int count = 0;
    explicit ljet_rows(const ljet_page& p, int from, int to) {
        count = to - from;
        data.assign(static_cast<std::size_t>(count) * ljet_padded, 0);
        seeds.assign(data.size(), 0);
        for (int i = 0; i < count; ++i) {
            const std::string& r = p.rows[static_cast<std::size_t>(from + i)];
            std::memcpy(&data[static_cast<std::size_t>(i) * ljet_padded], r.data(), ljet_row);
            if (from + i > 0) {
                const std::string& s = p.rows[static_cast<std::size_t>(from + i - 1)];
                std::memcpy(&seeds[static_cast<std::size_t>(i) * ljet_padded], s.data(), ljet_row);
            }
        }
    }
    const std::uint8_t* row(int i) const { return &data[static_cast<std::size_t>(i) * ljet_padded]; }
};

const ljet_rows& text_rows() {
    static const ljet_rows r(text_page(), 400, 1400);
    return r;
}
const ljet_rows& noisy_rows() {
    static const ljet_rows r(noisy_page(), ljet_h / 3, ljet_h / 3 + 1000);
    return r;
}

void run_mode2(benchmark::State& state, const ljet_rows& rows) {
    std::vector<std::uint8_t> out(kdev_pcl_mode2_worst_case(ljet_padded));
    std::int64_t bytes = 0;
    for (auto _ : state) {
        for (int i = 0; i < rows.count; ++i) {
            const std::uint8_t* r = rows.row(i);
            bytes += kdev_pcl_mode2compress(r, r + ljet_padded, out.data());
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(state.iterations() * rows.count * static_cast<std::int64_t>(ljet_row));
}

// Mode 3 changes its seed: each pass starts from a fresh copy of the seeds.
void run_mode3(benchmark::State& state, const ljet_rows& rows) {
    std::vector<std::uint8_t> out(kdev_pcl_mode3_worst_case(ljet_row));
    std::vector<std::uint8_t> seeds = rows.seeds;
    std::int64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        seeds = rows.seeds;
        state.ResumeTiming();
        for (int i = 0; i < rows.count; ++i)
            bytes += kdev_pcl_mode3compress(static_cast<int>(ljet_row), rows.row(i),
                                            &seeds[static_cast<std::size_t>(i) * ljet_padded], out.data());
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(state.iterations() * rows.count * static_cast<std::int64_t>(ljet_row));
}

void run_mode9(benchmark::State& state, const ljet_rows& rows) {
    std::vector<std::uint8_t> out(kdev_pcl_mode9_worst_case(ljet_row));
    std::int64_t bytes = 0;
    for (auto _ : state) {
        for (int i = 0; i < rows.count; ++i)
            bytes += kdev_pcl_mode9compress(static_cast<int>(ljet_row), rows.row(i),
                                            &rows.seeds[static_cast<std::size_t>(i) * ljet_padded], out.data());
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(state.iterations() * rows.count * static_cast<std::int64_t>(ljet_row));
}

void BM_Mode2Text(benchmark::State& s) { run_mode2(s, text_rows()); }
void BM_Mode2Noisy(benchmark::State& s) { run_mode2(s, noisy_rows()); }
void BM_Mode3Text(benchmark::State& s) { run_mode3(s, text_rows()); }
void BM_Mode3Noisy(benchmark::State& s) { run_mode3(s, noisy_rows()); }
void BM_Mode9Text(benchmark::State& s) { run_mode9(s, text_rows()); }
void BM_Mode9Noisy(benchmark::State& s) { run_mode9(s, noisy_rows()); }
BENCHMARK(BM_Mode2Text)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Mode2Noisy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Mode3Text)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Mode3Noisy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Mode9Text)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Mode9Noisy)->Unit(benchmark::kMicrosecond);

// ---- cljet5c ---------------------------------------------------------------------------------

// A 300-dpi letter page in 24-bit RGB: coloured bands, text-like marks and
// a noisy third of the page; cljet5c writes it (every row in mode 3), the
// peer is ppmtolj -resolution 300 -delta on the same page as PPM.
struct clj_page {
    kx_device_printer* dev = nullptr;
    std::string dir, ppm;
    std::vector<std::string> rows;
    std::size_t raster = 0;
    clj_page() {
        kq_malloc_memory_t* heap = kq_malloc_init();
        kq_memory_t* mem = nullptr;
        if (!heap || kq_memory_chunk_wrap(&mem, heap) < 0) std::abort();
        kx_device* d = nullptr;
        if (kq_copydevice(&d, &kq_cljet5c_device, mem) < 0) std::abort();
        dev = prn_dev(d);
        char tmpl[] = "/tmp/corvane_clj_bench_XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        dir = tmpl;
        std::snprintf(dev->fname, sizeof dev->fname, "%s/unused.prn", dir.c_str());
        if (kq_opendevice(dev) < 0) std::abort();
        const int w = dev->width, h = dev->height;
        dev->procs.fill_rectangle(dev, 0, 0, w, h, 0xffffff);
        std::mt19937 rng(3);
        for (int i = 0; i < 12; ++i)
            dev->procs.fill_rectangle(dev, 0, h / 12 * i, w, h / 60, static_cast<kx_color_index>(i * 0x1f3a5b) & 0xffffff);
        for (int y = 200; y < h - 300; y += 50)
            for (int x = 150; x < w - 200; x += 25 + static_cast<int>(rng() % 12))
                dev->procs.fill_rectangle(dev, x, y, 15, 20 + static_cast<int>(rng() % 10), static_cast<kx_color_index>(rng() % 3) * 0x3f0000);
        std::vector<std::uint8_t> line(static_cast<std::size_t>(w) * 3);
        for (int y = h / 3; y < 2 * h / 3; ++y) {
            if (y % 5 != 0)
                for (auto& b : line) b = static_cast<std::uint8_t>(rng());
            dev->procs.copy_color(dev, line.data(), 0, w * 3, kx_no_bitmap_id, 0, y, w, 1);
        }
        raster = kx_device_raster(dev, false);
        ppm = dir + "/page.ppm";
        std::FILE* f = std::fopen(ppm.c_str(), "wb");
        std::fprintf(f, "P6\n%d %d\n255\n", w, h);
        std::vector<std::uint8_t> buf(kx_device_raster(dev, true));
        for (int y = 0; y < h; ++y) {
            kdev_prn_get_bits(dev, y, buf.data(), nullptr);
            std::fwrite(buf.data(), 1, raster, f);
            rows.emplace_back(reinterpret_cast<const char*>(buf.data()), raster);
        }
        std::fclose(f);
    }
    ~clj_page() { std::system(("rm -rf " + dir).c_str()); }
};

clj_page& colour_page() {
    static clj_page p;
    return p;
}

void clj_write_ours(clj_page& p, const std::string& out) {
    std::FILE* f = std::fopen(out.c_str(), "wb");
    if (!f || cljc_print_page(p.dev, f) < 0) std::abort();
    std::fclose(f);
}

void clj_write_peer(clj_page& p, const std::string& out) {
    const std::string cmd = "ppmtolj -resolution 300 -delta < " + p.ppm + " > " + out + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) std::abort();
}

// Both files must hold the page's rows; the number of rows of the peer's
// file that do not is returned (zero-length delta rows, as above).
long clj_check(clj_page& p, const std::string& file, bool peer) {
    const decoded_rows got = decode_pcl_rows(ljet_slurp(file), peer, p.raster);
    long differ = 0;
    for (std::size_t y = 0; y < p.rows.size(); ++y) {
        if (y < got.rows.size() && got.rows[y] == p.rows[y]) continue;
        ++differ;
        if (!peer || y >= got.rows.size() || !got.empty_delta[y]) {
            std::fprintf(stderr, "%s: row %zu differs from the page\n", file.c_str(), y);
            std::exit(1);
        }
    }
    return differ;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Both printer files must hold the page before anything is timed (ours
    // stops at the printer's bottom margin, pbmtolj sends every row).
    for (ljet_page* p : {&text_page(), &noisy_page()}) {
        const std::string ours = p->dir + "/ours.prn", peer = p->dir + "/peer.prn";
        write_ours(*p, ours);
        write_peer(*p, peer);
        check_decodes(*p, ours, kdev_prn_print_scan_lines(p->dev), false);
        const long wrong = check_decodes(*p, peer, ljet_h, true);
        std::printf("%s page: ours %zu bytes, pbmtolj %zu bytes; both hold the page's bits "
                    "(pbmtolj but for %ld blank rows sent as zero-length delta rows, which "
                    "repeat the row above)\n",
                    p == &text_page() ? "text" : "noisy", ljet_slurp(ours).size(),
                    ljet_slurp(peer).size(), wrong);
    }
    {
        clj_page& p = colour_page();
        const std::string ours = p.dir + "/ours.prn", peer = p.dir + "/peer.prn";
        clj_write_ours(p, ours);
        clj_write_peer(p, peer);
        clj_check(p, ours, false);
        const long wrong = clj_check(p, peer, true);
        std::printf("cljet5c page: ours %zu bytes, ppmtolj %zu bytes; both hold the page's rows "
                    "(ppmtolj but for %ld)\n",
                    ljet_slurp(ours).size(), ljet_slurp(peer).size(), wrong);
    }
    corvane::bench::ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (ljet_page* p : {&text_page(), &noisy_page()}) {
        const std::string ours = p->dir + "/ours.prn", peer = p->dir + "/peer.prn";
        corvane::bench::side_by_side(p == &text_page() ? "ljet4 600-dpi letter, text (pbmtolj / ours)"
                                                       : "ljet4 600-dpi letter, noisy (pbmtolj / ours)",
                                     [&] { write_ours(*p, ours); }, [&] { write_peer(*p, peer); }, 9);
    }
    {
        clj_page& p = colour_page();
        const std::string ours = p.dir + "/ours.prn", peer = p.dir + "/peer.prn";
        corvane::bench::side_by_side("cljet5c 300-dpi letter, noisy (ppmtolj / ours)",
                                     [&] { clj_write_ours(p, ours); }, [&] { clj_write_peer(p, peer); }, 7);
    }
    benchmark::Shutdown();
    return 0;
}
