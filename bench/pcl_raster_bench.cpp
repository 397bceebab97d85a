// PCL raster benchmarks: decompression of a 600-dpi letter page of rows by
// methods 2 (PackBits), 3 (delta) and 9 (delta with offsets), and the whole
// raster path (decompress, image, 1-bit page).  No peer: the figures are
// rows per second; each decoder's output is checked against the page first.
#include <benchmark/benchmark.h>

#include "bench/bench_support.h"

#include <cstdio>
#include <random>
#include <vector>

#include "base/clip/clip_ops.h"
#include "base/color/icc_manager.h"
#include "base/color/icc_manager_cspace.h"
#include "base/state/coord_ops.h"
#include "base/stream/iodev.h"
#include "base/state/gstate.h"
#include "pcl/pcl_rast_decomp.h"
#include "pcl/pcl_raster.h"

namespace corvane {
namespace {

using bench::page_h;
using bench::page_w;
using Bytes = std::vector<std::uint8_t>;
constexpr std::uint32_t row_bytes = (page_w + 7) / 8;

// A page of text-like rows: sparse marks, most of each row like the row above.
const std::vector<Bytes>& page_rows()
{
    static const std::vector<Bytes> rows = [] {
        std::mt19937 rng(51);
        std::vector<Bytes> out(page_h, Bytes(row_bytes, 0));
        for (int y = 0; y < page_h; ++y) {
            if (y > 0)
                out[y] = out[y - 1];
            if ((y / 60) % 2)   // blank bands between "lines"
                continue;
            for (int k = 0; k < 40; ++k)
                out[y][rng() % row_bytes] = static_cast<std::uint8_t>(rng());
        }
        return out;
    }();
    return rows;
}

void put_ext(Bytes& out, std::size_t v)
{
    for (; v >= 255; v -= 255)
        out.push_back(255);
    out.push_back(static_cast<std::uint8_t>(v));
}

Bytes encode2(const Bytes& row)
{
    Bytes out;
    std::size_t i = 0;
    while (i < row.size()) {
        std::size_t run = 1;
        while (i + run < row.size() && run < 128 && row[i + run] == row[i])
            ++run;
        if (run >= 2) {
            out.push_back(static_cast<std::uint8_t>(257 - run));
            out.push_back(row[i]);
            i += run;
            continue;
        }
        std::size_t lit = 1;
        while (i + lit < row.size() && lit < 128 && !(i + lit + 1 < row.size() && row[i + lit] == row[i + lit + 1]))
            ++lit;
        out.push_back(static_cast<std::uint8_t>(lit - 1));
        out.insert(out.end(), row.begin() + static_cast<long>(i), row.begin() + static_cast<long>(i + lit));
        i += lit;
    }
    return out;
}

// Delta rows: replacements of at most `chunk` bytes at offsets from the end
// of the previous one (method 3: 3-bit count, 5-bit offset; method 9: 3-bit
// count, 4-bit offset).
Bytes encode_delta(const Bytes& prev, const Bytes& row, int method)
{
    Bytes out;
    const std::size_t chunk = method == 3 ? 8 : 7, off_max = method == 3 ? 31 : 15;
    std::size_t last = 0, i = 0;
    while (i < row.size()) {
        if (row[i] == prev[i]) {
            ++i;
            continue;
        }
        std::size_t n = 1;
        while (i + n < row.size() && n < chunk && row[i + n] != prev[i + n])
            ++n;
        const std::size_t off = i - last;
        const std::size_t o = std::min(off, off_max);
        if (method == 3)
            out.push_back(static_cast<std::uint8_t>((n - 1) << 5 | o));
        else
            out.push_back(static_cast<std::uint8_t>(o << 3 | (n - 1)));
        if (o == off_max)
            put_ext(out, off - off_max);
        out.insert(out.end(), row.begin() + static_cast<long>(i), row.begin() + static_cast<long>(i + n));
        i += n;
        last = i;
    }
    return out;
}

const std::vector<Bytes>& encoded(int method)
{
    static std::vector<Bytes> cache[10];
    auto& c = cache[method];
    if (c.empty()) {
        const auto& rows = page_rows();
        Bytes prev(row_bytes, 0);
        for (const Bytes& r : rows) {
            c.push_back(method == 2 ? encode2(r) : encode_delta(prev, r, method));
            prev = r;
        }
    }
    return c;
}

// Decodes the page once and checks every row.
bool decodes_the_page(int method)
{
    Bytes seed(row_bytes, 0);
    pcl_seed_row_t s{row_bytes, true, seed.data()};
    const auto& enc = encoded(method);
    const auto& rows = page_rows();
    for (std::size_t y = 0; y < enc.size(); ++y) {
        pcl_decomp_proc_for(method)(&s, enc[y].data(), enc[y].size());
        if (seed != rows[y])
            return false;
    }
    return true;
}

void BM_decompress(benchmark::State& state)
{
    const int method = static_cast<int>(state.range(0));
    if (!decodes_the_page(method)) {
        state.SkipWithError("decoded page differs");
        return;
    }
    const auto& enc = encoded(method);
    std::size_t in = 0;
    for (const Bytes& e : enc)
        in += e.size();
    Bytes seed(row_bytes, 0);
    pcl_seed_row_t s{row_bytes, true, seed.data()};
    const pcl_decomp_proc_t proc = pcl_decomp_proc_for(method);
    for (auto _ : state) {
        for (const Bytes& e : enc)
            proc(&s, e.data(), e.size());
        benchmark::DoNotOptimize(seed.data());
    }
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(enc.size()) * state.iterations(),
                                                  benchmark::Counter::kIsRate);
    state.counters["compressed KB"] = static_cast<double>(in) / 1024;
}
BENCHMARK(BM_decompress)->Arg(2)->Arg(3)->Arg(9)->Unit(benchmark::kMillisecond);

// The whole path: rows by method 2 into a raster drawn on a 1-bit page.
void BM_raster_page(benchmark::State& state)
{
    bench::page pg(1);
    kq_memory_t* mem = pg.mem;
    if (kq_iodev_init(mem) < 0) {
        state.SkipWithError("no file system");
        return;
    }
    kq_state* pgs = kq_state_alloc(mem);
    if (!pgs || kqicc_init_iccmanager(pgs) < 0) {
        state.SkipWithError("no colour management");
        return;
    }
    // The page lives on this stack frame: a held reference keeps the
    // clipping device that forwards to it from freeing it.
    rc_increment(&pg.md);
    kx_device* saved = pgs->device;
    pgs->device = &pg.md;
    kq_initclip(pgs);
    kq_fixed_rect box{{0, 0}, {page_w * 256, page_h * 256}};
    kx_clip_to_rectangle(pgs, &box);
    kq_color_space* gray = kq_cspace_new_DeviceGray(mem);
    const auto& enc = encoded(2);
    bool ok = true;
    for (auto _ : state) {
        const kq_matrix ident{1, 0, 0, 1, 0, 0};
        kq_setmatrix(pgs, &ident);
        pcl_raster_t* r = nullptr;
        ok = ok && pcl_raster_create(mem, pgs, gray, 1, page_w, page_h, 0, false, &r) == 0;
        for (const Bytes& e : enc)
            ok = ok && pcl_raster_add_plane(r, 2, e.data(), e.size(), true) == 0;
        ok = ok && pcl_raster_complete(r) == 0;
    }
    // The page holds the rows.
    const auto& rows = page_rows();
    int bad = -1;
    for (int y = 0; y < page_h && ok; ++y)
        // Bits past the page width are not drawn.
        if (!std::equal(rows[y].begin(), rows[y].end() - 1, pg.md.line_ptrs[y]) ||
            ((rows[y].back() ^ pg.md.line_ptrs[y][row_bytes - 1]) & 0xF0)) {
            ok = false;
            bad = y;
        }
    if (!ok) {
        std::fprintf(stderr, "raster page: first differing row %d\n", bad);
        state.SkipWithError("page differs from the rows");
    }
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(page_h) * state.iterations(),
                                                  benchmark::Counter::kIsRate);
    rc_decrement(gray, "bench");
    pgs->device = saved;
    kq_state_free_chain(pgs);
}
BENCHMARK(BM_raster_page)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
