// Pieces the benchmark programs share: a page-sized memory device on its own
// heap, and a console reporter that remembers each benchmark's time so that
// a program can print ours-to-peer ratios after the run.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/device/mem_device.h"
#include "base/memory/heap.h"

namespace corvane::bench {

// US letter at 600 dpi.
inline constexpr int page_w = 5100, page_h = 6600;

// A page-sized memory device of the given depth, opened on its own heap,
// every byte set to `fill` so that timings exclude first-use page faults.
struct page {
    kq_malloc_memory_t* mem = nullptr;
    kx_device_memory md{};
    explicit page(int depth, int fill = 0) {
        mem = kq_malloc_init();
        if (!mem) std::abort();
        kq_make_mem_device(&md, mem_devices[depth], mem, -1, nullptr);
        md.width = page_w;
        md.height = page_h;
        md.bitmap_allocator = mem;
        if (md.procs.open_device(&md) < 0) std::abort();
        for (int y = 0; y < page_h; ++y) std::memset(md.line_ptrs[y], fill, md.raster);
    }
    ~page() {
        md.procs.close_device(&md);
        kq_malloc_release(mem);
    }
    page(const page&) = delete;
    page& operator=(const page&) = delete;
};

// Keeps each run's time per iteration so that ratios can be printed.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    // Prints "<what>: <label> = ratio" when both benchmarks ran.
    void print_ratio(const char* what, const std::string& ours, const std::string& theirs,
                     const char* label = "ours / peer") const {
        const auto a = times_.find(ours), b = times_.find(theirs);
        if (a == times_.end() || b == times_.end() || b->second <= 0) return;
        std::printf("%s: %s = %.3f\n", what, label, a->second / b->second);
    }

private:
    std::map<std::string, double> times_;
};


// Side by side: `rounds` rounds, each timing our work and the peer's (the
// same work, inputs built inside the timed call on both sides), the two
// taking turns at going first (whichever runs first in a round was seen to
// run a little slower on short rows).  Prints the minimum and median of
// each and peer time / our time for both (above 1: ours is faster).
// Returns the median ratio.
template <class Ours, class Peer>
double side_by_side(const char* what, Ours&& ours, Peer&& peer, int rounds = 7) {
    std::vector<double> a, b;
    a.reserve(static_cast<std::size_t>(rounds));
    b.reserve(static_cast<std::size_t>(rounds));
    auto timed = [](auto& work) {
        const auto t0 = std::chrono::steady_clock::now();
        work();
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    };
    for (int r = 0; r < rounds; ++r) {
        if (r % 2 == 0) {
            a.push_back(timed(ours));
            b.push_back(timed(peer));
        } else {
            b.push_back(timed(peer));
            a.push_back(timed(ours));
        }
    }
    auto med = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double amin = *std::min_element(a.begin(), a.end()), bmin = *std::min_element(b.begin(), b.end());
    const double amed = med(a), bmed = med(b);
    std::printf("%-44s ours %9.3f / %9.3f ms  peer %9.3f / %9.3f ms  peer/ours min %.2fx median %.2fx\n",
                what, amin, amed, bmin, bmed, bmin / amin, bmed / amed);
    std::fflush(stdout);
    return bmed / amed;
}

}  // namespace corvane::bench
