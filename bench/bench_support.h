// Pieces the benchmark programs share: a page-sized memory device on its own
// heap, and a console reporter that remembers each benchmark's time so that
// a program can print ours-to-peer ratios after the run.
#pragma once

#include <benchmark/benchmark.h>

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

}  // namespace corvane::bench
