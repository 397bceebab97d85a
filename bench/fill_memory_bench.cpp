// Peak memory of a path fill, ours against cairo: 10,000 small rectangles
// in one path (a form's boxes) filled on a US letter page at 600 dpi, 1 bit
// a pixel (cairo: an A1 image surface, antialiasing off).  Each side runs
// in a fresh child process (this program run again), once with the page
// alone and once with the page and three fills; the parent reads each
// child's peak resident size from wait4 and prints both sides, the fill's
// own part (above the page alone) and the difference.  The children print
// their painted pixel counts, which must agree.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/color/dc_pure.h"
#include "base/device/mem_device.h"
#include "base/fill/fill_path.h"
#include "base/memory/chunk.h"
#include "base/memory/heap.h"
#include "base/path/path.h"
#include "base/state/imager_state.h"

#ifdef CORVANE_HAVE_CAIRO
#include <cairo.h>
#endif

namespace corvane {
namespace {

constexpr int page_w = 5100, page_h = 6600;
constexpr int fills = 3;

// The rectangles, in pixels: 100 x 100 boxes of 31.4 x 40.6 on a grid.
template <class F>
void each_rectangle(F f) {
    for (int j = 0; j < 100; ++j)
        for (int i = 0; i < 100; ++i) f(60 + i * 49.7, 80 + j * 64.3, 31.4, 40.6);
}

fixed to_fixed(double v) { return static_cast<fixed>(std::lround(v * 256)); }

std::int64_t count_bits(const std::uint8_t* row, int bytes) {
    std::int64_t n = 0;
    for (int i = 0; i < bytes; ++i) n += __builtin_popcount(row[i]);
    return n;
}

// Ours: the page on the heap, paths and fill temporaries from the chunk
// allocator over it, as the program draws.
// `fill`: 0 the page alone, 1 the page and the fills, 2 the page and the
// paths built and freed without filling (the path's own part).
int ours(int fill) {
    kq_malloc_memory_t* heap = kq_malloc_init();
    kq_memory_t* mem = nullptr;
    if (!heap || kq_memory_chunk_wrap(&mem, heap) < 0) return 2;
    kx_device_memory md{};
    kq_make_mem_device(&md, mem_devices[1], mem, -1, nullptr);
    md.width = page_w;
    md.height = page_h;
    md.bitmap_allocator = heap;
    if (md.procs.open_device(&md) < 0) return 2;
    for (int y = 0; y < page_h; ++y) std::memset(md.line_ptrs[y], 0, md.raster);
    if (fill) {
        kq_imager_state pis = kx_imager_state_template();
        pis.log_op = lop_default;
        kx_device_color dc{};
        set_nonclient_dev_color(&dc, 1);
        kx_fill_params params{};
        params.rule = kx_rule_winding_number;
        params.adjust = {0, 0};
        params.flatness = 1.0f;
        for (int k = 0; k < fills; ++k) {
            path* p = kx_path_alloc(mem, "bench path");
            if (!p) return 2;
            int code = 0;
            each_rectangle([&](double x, double y, double w, double h) {
                if (code < 0) return;
                if ((code = kx_path_add_point(p, to_fixed(x), to_fixed(y))) < 0) return;
                if ((code = kx_path_add_line(p, to_fixed(x + w), to_fixed(y))) < 0) return;
                if ((code = kx_path_add_line(p, to_fixed(x + w), to_fixed(y + h))) < 0) return;
                if ((code = kx_path_add_line(p, to_fixed(x), to_fixed(y + h))) < 0) return;
                code = kx_path_close_subpath(p);
            });
            if (code < 0 || (fill == 1 && md.procs.fill_path(&md, &pis, p, &params, &dc, nullptr) < 0)) return 2;
            kx_path_free(p, "bench path");
        }
        std::int64_t n = 0;
        for (int y = 0; y < page_h; ++y) n += count_bits(md.line_ptrs[y], static_cast<int>(md.raster));
        if (fill == 1) std::printf("  ours:  %lld pixels painted\n", static_cast<long long>(n));
    }
    std::fflush(stdout);
    md.procs.close_device(&md);
    kq_memory_chunk_release(mem);
    kq_malloc_release(heap);
    return 0;
}

#ifdef CORVANE_HAVE_CAIRO
int peer(bool fill) {
    cairo_surface_t* surf = cairo_image_surface_create(CAIRO_FORMAT_A1, page_w, page_h);
    cairo_t* cr = cairo_create(surf);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo_set_tolerance(cr, 1.0);
    cairo_set_source_rgba(cr, 0, 0, 0, 1);
    cairo_surface_flush(surf);
    std::uint8_t* data = cairo_image_surface_get_data(surf);
    const int stride = cairo_image_surface_get_stride(surf);
    std::memset(data, 0, static_cast<std::size_t>(stride) * page_h);
    cairo_surface_mark_dirty(surf);
    if (fill) {
        cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
        auto q = [](double v) { return std::lround(v * 256) / 256.0; };
        for (int k = 0; k < fills; ++k) {
            cairo_new_path(cr);
            each_rectangle([&](double x, double y, double w, double h) {
                cairo_move_to(cr, q(x), q(y));
                cairo_line_to(cr, q(x + w), q(y));
                cairo_line_to(cr, q(x + w), q(y + h));
                cairo_line_to(cr, q(x), q(y + h));
                cairo_close_path(cr);
            });
            cairo_fill(cr);
        }
        cairo_surface_flush(surf);
        std::int64_t n = 0;
        for (int y = 0; y < page_h; ++y) n += count_bits(data + static_cast<std::size_t>(y) * stride, (page_w + 7) / 8);
        std::printf("  cairo: %lld pixels painted\n", static_cast<long long>(n));
    }
    std::fflush(stdout);
    cairo_destroy(cr);
    cairo_surface_destroy(surf);
    return 0;
}
#endif

// Runs this program as a child for one case; its peak resident size in KB,
// or -1.
long child_peak_kb(const char* self, const char* what) {
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        execl(self, self, "--child", what, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return ru.ru_maxrss;
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
    using namespace corvane;
    if (argc == 3 && std::strcmp(argv[1], "--child") == 0) {
        const std::string what = argv[2];
        if (what == "ours-page") return ours(0);
        if (what == "ours-fill") return ours(1);
        if (what == "ours-path") return ours(2);
#ifdef CORVANE_HAVE_CAIRO
        if (what == "cairo-page") return peer(false);
        if (what == "cairo-fill") return peer(true);
#endif
        return 2;
    }
#ifndef CORVANE_HAVE_CAIRO
    std::printf("cairo not available\n");
    return 0;
#else
    const char* self = "/proc/self/exe";
    char path[4096];
    const ssize_t n = readlink(self, path, sizeof path - 1);
    if (n > 0) {
        path[n] = 0;
        self = path;
    }
    // Several runs; the smallest peak of each case is kept (the others
    // only add noise from the allocator's and the kernel's timing).
    const int runs = 3;
    long best[5] = {-1, -1, -1, -1, -1};
    const char* cases[5] = {"ours-page", "ours-fill", "cairo-page", "cairo-fill", "ours-path"};
    for (int r = 0; r < runs; ++r)
        for (int c = 0; c < 5; ++c) {
            const long kb = child_peak_kb(self, cases[c]);
            if (kb < 0) {
                std::printf("%s failed\n", cases[c]);
                return 1;
            }
            if (best[c] < 0 || kb < best[c]) best[c] = kb;
        }
    std::printf("peak resident size, 10,000 rectangles in one path, letter 1-bit page, %d fills (KB):\n", fills);
    std::printf("  ours  page alone %8ld  with fills %8ld  fill's part %7ld (paths alone %ld)\n", best[0], best[1],
                best[1] - best[0], best[4] - best[0]);
    std::printf("  cairo page alone %8ld  with fills %8ld  fill's part %7ld\n", best[2], best[3], best[3] - best[2]);
    const long over = best[1] - best[3];
    std::printf("  ours - cairo with fills: %+ld KB (%s cairo + 1 MB)\n", over, over <= 1024 ? "within" : "ABOVE");
    return 0;
#endif
}
