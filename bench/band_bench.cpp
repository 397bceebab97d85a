// Band-list files: writing and reading an in-memory band file of 32 MB of
// band-list-like data (runs and noise), uncompressed and compressed.  For the
// compressed file the peer is zlib itself deflating and inflating the same
// 16224-byte blocks one by one (compress2 / uncompress, the same zlib format,
// window and level); the side-by-side lines print the peer's time over ours.
//
// The tile cache: tiles made current in the bands of a 600-dpi letter band
// list, a few reused often (index commands) among many new ones (cached,
// evicted, bits sent); no peer does this work.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include "bench/bench_support.h"

#include "base/clist/clist_memfile.h"
#include "base/clist/clist_tile.h"
#include "base/device/device_mgmt.h"
#include "base/devices/printer.h"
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
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    band_bench_side_by_side();
    return 0;
}
