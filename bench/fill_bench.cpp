// Path filling: complex paths filled into a page-sized 1-bit memory device
// (US letter at 600 dpi), side by side with cairo filling the same path
// into an A1 image surface of the same size with antialiasing off.  Three
// scenes: a 1000-vertex star, lines of text-like glyph outlines made of
// curves, and a page of small rectangles.  The ratios (ours / cairo) are
// printed at the end.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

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

// One drawing operation of a scene, in pixels.
struct op {
    enum kind { move, line, curve, close } k;
    double v[6];
};
struct scene {
    std::vector<std::vector<op>> paths;   // each filled on its own
    int rule;                             // -1 nonzero, 1 even-odd
};

scene star_scene() {
    scene s;
    s.rule = kx_rule_even_odd;
    std::vector<op> p;
    const int n = 1000;
    for (int i = 0; i < n; ++i) {
        // Every 499th vertex of a 1000-gon (odd radius alternation): a dense
        // self-intersecting star.
        const int k = (i * 499) % n;
        const double a = 2 * M_PI * k / n, r = (k & 1) ? 2300.0 : 2450.0;
        const double x = 2550 + r * std::cos(a), y = 3300 + r * std::sin(a);
        p.push_back({i == 0 ? op::move : op::line, {x, y}});
    }
    p.push_back({op::close, {}});
    s.paths.push_back(p);
    return s;
}

// A glyph-like outline at (x, y), about 40 pixels high: a ring made of
// curves ("o"), a stem with a curved shoulder ("n"), or a plain stem ("l").
void add_glyph(std::vector<op>& p, int which, double x, double y) {
    const double k = 0.5523;
    auto ellipse = [&](double cx, double cy, double rx, double ry, bool reverse) {
        const double s = reverse ? -1 : 1;
        p.push_back({op::move, {cx + rx, cy}});
        p.push_back({op::curve, {cx + rx, cy + s * k * ry, cx + k * rx, cy + s * ry, cx, cy + s * ry}});
        p.push_back({op::curve, {cx - k * rx, cy + s * ry, cx - rx, cy + s * k * ry, cx - rx, cy}});
        p.push_back({op::curve, {cx - rx, cy - s * k * ry, cx - k * rx, cy - s * ry, cx, cy - s * ry}});
        p.push_back({op::curve, {cx + k * rx, cy - s * ry, cx + rx, cy - s * k * ry, cx + rx, cy}});
        p.push_back({op::close, {}});
    };
    switch (which % 3) {
    case 0:
        ellipse(x + 14, y + 14, 13, 14.5, false);
        ellipse(x + 14, y + 14, 8.5, 10.5, true);
        break;
    case 1:
        p.push_back({op::move, {x + 1, y}});
        p.push_back({op::line, {x + 6.5, y}});
        p.push_back({op::line, {x + 6.5, y + 19}});
        p.push_back({op::curve, {x + 9, y + 24, x + 13, y + 25, x + 16, y + 25}});
        p.push_back({op::curve, {x + 20, y + 25, x + 21, y + 22, x + 21, y + 18}});
        p.push_back({op::line, {x + 21, y}});
        p.push_back({op::line, {x + 26.5, y}});
        p.push_back({op::line, {x + 26.5, y + 20}});
        p.push_back({op::curve, {x + 26.5, y + 26, x + 23, y + 29.5, x + 17.5, y + 29.5}});
        p.push_back({op::curve, {x + 12.5, y + 29.5, x + 8.5, y + 27, x + 6.5, y + 23}});
        p.push_back({op::line, {x + 6.5, y + 28.8}});
        p.push_back({op::line, {x + 1, y + 28.8}});
        p.push_back({op::close, {}});
        break;
    default:
        p.push_back({op::move, {x + 2, y}});
        p.push_back({op::line, {x + 7.5, y}});
        p.push_back({op::line, {x + 7.5, y + 41}});
        p.push_back({op::line, {x + 2, y + 41}});
        p.push_back({op::close, {}});
        break;
    }
}

scene text_scene() {
    scene s;
    s.rule = kx_rule_winding_number;
    // 100 lines of 120 glyphs, each word (6 glyphs) one path as a text
    // renderer would fill it.
    for (int line = 0; line < 100; ++line) {
        for (int word = 0; word < 20; ++word) {
            std::vector<op> p;
            for (int g = 0; g < 6; ++g)
                add_glyph(p, line * 7 + word * 3 + g, 120 + word * 240 + g * 32.3, 150 + line * 63.7);
            s.paths.push_back(p);
        }
    }
    return s;
}

scene rect_scene() {
    scene s;
    s.rule = kx_rule_winding_number;
    // A page of 60 x 80 small rectangles in one path (a form's boxes).
    std::vector<op> p;
    for (int j = 0; j < 80; ++j)
        for (int i = 0; i < 60; ++i) {
            const double x = 100 + i * 81.3, y = 120 + j * 79.7;
            p.push_back({op::move, {x, y}});
            p.push_back({op::line, {x + 52.4, y}});
            p.push_back({op::line, {x + 52.4, y + 40.6}});
            p.push_back({op::line, {x, y + 40.6}});
            p.push_back({op::close, {}});
        }
    s.paths.push_back(p);
    return s;
}

const scene& get_scene(int which) {
    static const scene scenes[3] = {star_scene(), text_scene(), rect_scene()};
    return scenes[which];
}

fixed to_fixed(double v) { return static_cast<fixed>(std::lround(v * 256)); }

// Our paths for a scene, built once.
// Paths and the device come from the chunk sub-allocator over the heap,
// the memory the program draws with.
struct our_paths {
    kq_malloc_memory_t* heap;
    kq_memory_t* mem = nullptr;
    std::vector<path*> paths;
    explicit our_paths(const scene& s) {
        heap = kq_malloc_init();
        if (!heap || kq_memory_chunk_wrap(&mem, heap) < 0) std::abort();
        for (const auto& ops : s.paths) {
            path* p = kx_path_alloc(mem, "bench path");
            if (!p) std::abort();
            for (const op& o : ops) {
                int code = 0;
                switch (o.k) {
                case op::move: code = kx_path_add_point(p, to_fixed(o.v[0]), to_fixed(o.v[1])); break;
                case op::line: code = kx_path_add_line(p, to_fixed(o.v[0]), to_fixed(o.v[1])); break;
                case op::curve:
                    code = kx_path_add_curve(p, to_fixed(o.v[0]), to_fixed(o.v[1]), to_fixed(o.v[2]),
                                             to_fixed(o.v[3]), to_fixed(o.v[4]), to_fixed(o.v[5]));
                    break;
                case op::close: code = kx_path_close_subpath(p); break;
                }
                if (code < 0) std::abort();
            }
            paths.push_back(p);
        }
    }
    ~our_paths() {
        for (path* p : paths) kx_path_free(p, "bench path");
        kq_memory_chunk_release(mem);
        kq_malloc_release(heap);
    }
};

void BM_fill_ours(benchmark::State& state) {
    const scene& s = get_scene(static_cast<int>(state.range(0)));
    our_paths ps(s);
    kx_device_memory md{};
    kq_make_mem_device(&md, mem_devices[1], ps.mem, -1, nullptr);
    md.width = page_w;
    md.height = page_h;
    md.bitmap_allocator = ps.heap;
    if (md.procs.open_device(&md) < 0) std::abort();
    for (int y = 0; y < page_h; ++y) std::memset(md.line_ptrs[y], 0, md.raster);
    kq_imager_state pis = kx_imager_state_template();
    pis.log_op = lop_default;
    kx_device_color dc{};
    set_nonclient_dev_color(&dc, 1);
    kx_fill_params params{};
    params.rule = s.rule;
    params.adjust = {0, 0};
    params.flatness = 1.0f;
    for (auto _ : state) {
        for (path* p : ps.paths) {
            const int code = md.procs.fill_path(&md, &pis, p, &params, &dc, nullptr);
            if (code < 0) {
                state.SkipWithError("fill failed");
                break;
            }
        }
    }
    md.procs.close_device(&md);
}
BENCHMARK(BM_fill_ours)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

#ifdef CORVANE_HAVE_CAIRO
void BM_fill_cairo(benchmark::State& state) {
    const scene& s = get_scene(static_cast<int>(state.range(0)));
    cairo_surface_t* surf = cairo_image_surface_create(CAIRO_FORMAT_A1, page_w, page_h);
    cairo_t* cr = cairo_create(surf);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo_set_tolerance(cr, 1.0);
    cairo_set_fill_rule(cr, s.rule == kx_rule_even_odd ? CAIRO_FILL_RULE_EVEN_ODD
                                                       : CAIRO_FILL_RULE_WINDING);
    cairo_set_source_rgba(cr, 0, 0, 0, 1);
    // The same coordinates, rounded to 1/256 pixel as ours are.
    auto q = [](double v) { return std::lround(v * 256) / 256.0; };
    std::vector<cairo_path_t*> paths;
    for (const auto& ops : s.paths) {
        cairo_new_path(cr);
        for (const op& o : ops) {
            switch (o.k) {
            case op::move: cairo_move_to(cr, q(o.v[0]), q(o.v[1])); break;
            case op::line: cairo_line_to(cr, q(o.v[0]), q(o.v[1])); break;
            case op::curve:
                cairo_curve_to(cr, q(o.v[0]), q(o.v[1]), q(o.v[2]), q(o.v[3]), q(o.v[4]), q(o.v[5]));
                break;
            case op::close: cairo_close_path(cr); break;
            }
        }
        paths.push_back(cairo_copy_path(cr));
    }
    cairo_new_path(cr);
    for (auto _ : state) {
        for (cairo_path_t* p : paths) {
            cairo_append_path(cr, p);
            cairo_fill(cr);
        }
        cairo_surface_flush(surf);
    }
    for (cairo_path_t* p : paths) cairo_path_destroy(p);
    cairo_destroy(cr);
    cairo_surface_destroy(surf);
}
BENCHMARK(BM_fill_cairo)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
#endif

// Keeps each run's time per iteration so that the ratios can be printed.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void print_ratio(const char* what, const std::string& ours, const std::string& theirs) const {
        const auto a = times_.find(ours), b = times_.find(theirs);
        if (a == times_.end() || b == times_.end() || b->second <= 0) return;
        std::printf("%s: ours / cairo = %.3f\n", what, a->second / b->second);
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    corvane::ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const char* names[3] = {"1000-vertex star", "text-like glyph outlines", "page of small rectangles"};
    for (int i = 0; i < 3; ++i)
        reporter.print_ratio(names[i], "BM_fill_ours/" + std::to_string(i),
                             "BM_fill_cairo/" + std::to_string(i));
    benchmark::Shutdown();
    return 0;
}
