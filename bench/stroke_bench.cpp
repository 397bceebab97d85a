// Stroking into a page-sized 1-bit memory device (US letter at 600 dpi),
// side by side with cairo stroking the same path into an A1 image surface
// of the same size with antialiasing off.  Two scenes: a 10,000-segment
// polyline with round joins and caps, and a dashed curve (a long chain of
// Bezier curves with a dash pattern).  The ratios (ours / cairo) are
// printed at the end.  First, 100,000 separate width-1 segments side by
// side (paths built inside the timed calls, peer time / our time printed).
#include <benchmark/benchmark.h>

#include "bench/bench_support.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/color/dc_pure.h"
#include "base/device/mem_device.h"
#include "base/memory/chunk.h"
#include "base/memory/heap.h"
#include "base/path/path.h"
#include "base/path/stroke.h"
#include "base/state/coord_ops.h"
#include "base/state/imager_state.h"

#ifdef CORVANE_HAVE_CAIRO
#include <cairo.h>
#endif

namespace corvane {
namespace {

// Strokes prebuilt paths again and again on each side and compares the times; one extra row counts
// path building too. Scenes are kept as plain move, line and curve records in pixels, and each
// benchmark function replays them into its own library's path before its timing loop, so both
// sides stroke the same shapes. The loops do not clear the page, so later passes paint over
// earlier ones. main runs the extra row first, then the registered benchmarks through a reporter,
// which it finally asks for ratios by benchmark name.
constexpr int page_w = 5100, page_h = 6600;

// A move or line uses only v[0] and v[1]; a curve uses all six, two control points and then the
// end point.
struct op {
    enum kind { move, line, curve } k;
    double v[6];
};
struct scene {
    std::vector<op> ops;
    double width;            // line width, pixels
    int cap, join;           // 1 round, 0 butt / 0 miter, 1 round, 2 bevel
    std::vector<double> dash;
};

// A random walk of 10,000 segments over the page.
scene polyline_scene() {
    scene s;
    s.width = 6;
    s.cap = 1;
    s.join = 1;
    std::uint32_t seed = 12345;
    // Unsigned arithmetic wraps modulo 2^32, so the sequence repeats exactly from run to run. The
    // top 24 bits over 2^24 give a value in [0, 1): seed 12345 steps to 87628868, and 342300 /
    // 16777216 is about 0.0204.
    auto rnd = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) / 16777216.0;
    };
    double x = page_w / 2.0, y = page_h / 2.0;
    s.ops.push_back({op::move, {x, y}});
    for (int i = 0; i < 10000; ++i) {
        // A step is at most 80 pixels per axis, and the clamp keeps points 20 pixels inside the
        // page, more than the 3-pixel half width needs. The first draw, 0.0204, moves x from 2550
        // to about 2473.3.
        x = std::fmin(page_w - 20.0, std::fmax(20.0, x + (rnd() - 0.5) * 160));
        y = std::fmin(page_h - 20.0, std::fmax(20.0, y + (rnd() - 0.5) * 160));
        s.ops.push_back({op::line, {x, y}});
    }
    return s;
}

// A spiral of 200 curves, dashed.
scene dashed_curve_scene() {
    scene s;
    s.width = 4;
    s.cap = 0;
    s.join = 2;
    s.dash = {30, 12, 4, 12};
    const double cx = page_w / 2.0, cy = page_h / 2.0;
    // The 200 half-radian steps take t from 0 to 100, nearly 16 turns, so the radius ends at 1000
    // and the spiral stays on the page.
    auto at = [&](double t) {
        const double r = 100 + 9 * t;
        return std::pair{cx + r * std::cos(t), cy + r * std::sin(t)};
    };
    auto [x0, y0] = at(0);
    s.ops.push_back({op::move, {x0, y0}});
    const double step = 0.5;
    for (int i = 0; i < 200; ++i) {
        const double t0 = i * step, t1 = t0 + step;
        auto [ax, ay] = at(t0);
        auto [bx, by] = at(t1);
        // Control points along the tangents (a close enough cubic for a bench).
        const double h = step / 3, e = 1e-4;
        // Tangents are finite differences over e. A cubic's control points lie a third of the
        // parameter span along the tangent, so the differences are scaled by h / e, about 1667.
        // The one at t1 is taken backwards, which puts its control point before the end point.
        auto [adx, ady] = at(t0 + e);
        auto [bdx, bdy] = at(t1 - e);
        const double ta = h / e, tb = h / e;
        s.ops.push_back({op::curve,
                         {ax + (adx - ax) * ta, ay + (ady - ay) * ta, bx + (bdx - bx) * tb,
                          by + (bdy - by) * tb, bx, by}});
    }
    return s;
}

// The first call builds both scenes, whichever is asked for; the callers make it ahead of their
// loops, so that work is not timed. which must be 0 or 1.
const scene& get_scene(int which) {
    static const scene scenes[2] = {polyline_scene(), dashed_curve_scene()};
    return scenes[which];
}

// Rounds to the nearest 1/256 pixel: 2550.5 becomes 652928, and 1.3 becomes 333 where a plain cast
// would give 332.
fixed to_fixed(double v) { return static_cast<fixed>(std::lround(v * 256)); }

// Path, page and state are set up once, and only stroke_path is timed. A setup failure aborts the
// process, while a failed stroke is reported and leaves by break, so the releases at the end still
// run.
void BM_stroke_ours(benchmark::State& state) {
    const scene& s = get_scene(static_cast<int>(state.range(0)));
    kq_malloc_memory_t* heap = kq_malloc_init();
    kq_memory_t* mem = nullptr;
    if (!heap || kq_memory_chunk_wrap(&mem, heap) < 0) std::abort();
    path* p = kx_path_alloc(mem, "bench path");
    if (!p) std::abort();
    for (const op& o : s.ops) {
        int code = 0;
        switch (o.k) {
        case op::move: code = kx_path_add_point(p, to_fixed(o.v[0]), to_fixed(o.v[1])); break;
        case op::line: code = kx_path_add_line(p, to_fixed(o.v[0]), to_fixed(o.v[1])); break;
        case op::curve:
            code = kx_path_add_curve(p, to_fixed(o.v[0]), to_fixed(o.v[1]), to_fixed(o.v[2]),
                                     to_fixed(o.v[3]), to_fixed(o.v[4]), to_fixed(o.v[5]));
            break;
        }
        if (code < 0) std::abort();
    }
    kx_device_memory md{};
    kq_make_mem_device(&md, mem_devices[1], mem, -1, nullptr);
    // Size and allocator must be in place before open_device; line_ptrs and raster are read only
    // after it.
    md.width = page_w;
    md.height = page_h;
    md.bitmap_allocator = heap;
    if (md.procs.open_device(&md) < 0) std::abort();
    for (int y = 0; y < page_h; ++y) std::memset(md.line_ptrs[y], 0, md.raster);

    kq_imager_state pis = kx_imager_state_template();
    const kq_matrix ident{1, 0, 0, 1, 0, 0};
    kq_imager_setmatrix(&pis, &ident);
    pis.log_op = lop_default;
    pis.fill_adjust = {0, 0};
    // Matches cairo_set_tolerance(cr, 1.0) on the other side. A finer value on one side alone
    // would give it more line pieces per curve to stroke and skew the ratio.
    pis.flatness = 1.0f;
    pis.line_params.half_width = static_cast<float>(s.width / 2);
    pis.line_params.start_cap = pis.line_params.end_cap = pis.line_params.dash_cap = s.cap;
    pis.line_params.join = s.join;
    if (!s.dash.empty()) {
        std::vector<float> d(s.dash.begin(), s.dash.end());
        if (kx_set_dash(&pis.line_params.dash_params, d.data(), static_cast<std::uint32_t>(d.size()),
                        0, mem) < 0)
            std::abort();
    }
    kx_device_color dc{};
    set_nonclient_dev_color(&dc, 1);
    const kx_stroke_params params{1.0f, 0};
    for (auto _ : state) {
        const int code = md.procs.stroke_path(&md, &pis, p, &params, &dc, nullptr);
        if (code < 0) {
            state.SkipWithError("stroke failed");
            break;
        }
    }
    // Only the dashed scene sets a pattern, hence the test. Pattern, device and path go before the
    // chunk allocator, and that goes before the heap it wraps.
    if (pis.line_params.dash_params.pattern)
        kq_free_object(mem, pis.line_params.dash_params.pattern, "bench dash");
    md.procs.close_device(&md);
    kx_path_free(p, "bench path");
    kq_memory_chunk_release(mem);
    kq_malloc_release(heap);
}
// The argument is the scene index and also ends up in the name, giving BM_stroke_ours/0 and
// BM_stroke_ours/1, the strings main builds for print_ratio.
BENCHMARK(BM_stroke_ours)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

#ifdef CORVANE_HAVE_CAIRO
// cairo_stroke consumes the current path, so the scene is built once, saved with cairo_copy_path
// and appended again on each pass; the append is part of the measured time.
void BM_stroke_cairo(benchmark::State& state) {
    const scene& s = get_scene(static_cast<int>(state.range(0)));
    cairo_surface_t* surf = cairo_image_surface_create(CAIRO_FORMAT_A1, page_w, page_h);
    cairo_t* cr = cairo_create(surf);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo_set_tolerance(cr, 1.0);
    cairo_set_source_rgba(cr, 0, 0, 0, 1);
    cairo_set_line_width(cr, s.width);
    cairo_set_line_cap(cr, s.cap == 1 ? CAIRO_LINE_CAP_ROUND : CAIRO_LINE_CAP_BUTT);
    cairo_set_line_join(cr, s.join == 1   ? CAIRO_LINE_JOIN_ROUND
                            : s.join == 2 ? CAIRO_LINE_JOIN_BEVEL
                                          : CAIRO_LINE_JOIN_MITER);
    if (!s.dash.empty()) cairo_set_dash(cr, s.dash.data(), static_cast<int>(s.dash.size()), 0);
    cairo_new_path(cr);
    for (const op& o : s.ops) {
        switch (o.k) {
        case op::move: cairo_move_to(cr, o.v[0], o.v[1]); break;
        case op::line: cairo_line_to(cr, o.v[0], o.v[1]); break;
        case op::curve: cairo_curve_to(cr, o.v[0], o.v[1], o.v[2], o.v[3], o.v[4], o.v[5]); break;
        }
    }
    cairo_path_t* path = cairo_copy_path(cr);
    cairo_new_path(cr);
    for (auto _ : state) {
        cairo_append_path(cr, path);
        cairo_stroke(cr);
        cairo_surface_flush(surf);
    }
    cairo_path_destroy(path);
    cairo_destroy(cr);
    cairo_surface_destroy(surf);
}
BENCHMARK(BM_stroke_cairo)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
#endif


#ifdef CORVANE_HAVE_CAIRO
// 100,000 separate segments (moveto, lineto), width 1, butt caps, side by
// side with cairo: both sides build the path inside the timed call; the
// painted pixel counts of one stroke on a clear page are printed.
void separate_segments_row() {
    std::vector<std::array<double, 4>> segs;
    std::uint32_t seed = 99;
    auto rnd = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) / 16777216.0;
    };
    for (int i = 0; i < 100000; ++i) {
        // Starts keep x in [20, 5040) and y in [20, 6540), and lengths stay under 45, so an end
        // may fall below 0 but never passes the right or bottom edge.
        const double x = 20 + rnd() * (page_w - 80), y = 20 + rnd() * (page_h - 80);
        const double a = rnd() * 6.283185307179586, len = 5 + rnd() * 40;
        segs.push_back({x, y, x + len * std::cos(a), y + len * std::sin(a)});
    }
    // Uses the same 1/256 grid as to_fixed but returns a double, so cairo gets exactly our
    // coordinates: 1.3 becomes 333 / 256 = 1.30078125.
    auto q = [](double v) { return std::lround(v * 256) / 256.0; };
    auto to_fixed = [](double v) { return static_cast<fixed>(std::lround(v * 256)); };

    kq_malloc_memory_t* heap = kq_malloc_init();
    kq_memory_t* mem = nullptr;
    if (!heap || kq_memory_chunk_wrap(&mem, heap) < 0) std::abort();
    kx_device_memory md{};
    kq_make_mem_device(&md, mem_devices[1], mem, -1, nullptr);
    md.width = page_w;
    md.height = page_h;
    md.bitmap_allocator = heap;
    if (md.procs.open_device(&md) < 0) std::abort();
    for (int y = 0; y < page_h; ++y) std::memset(md.line_ptrs[y], 0, md.raster);
    kq_imager_state pis = kx_imager_state_template();
    const kq_matrix ident{1, 0, 0, 1, 0, 0};
    kq_imager_setmatrix(&pis, &ident);
    pis.log_op = lop_default;
    pis.fill_adjust = {0, 0};
    pis.flatness = 1.0f;
    pis.line_params.half_width = 0.5f;
    pis.line_params.start_cap = pis.line_params.end_cap = pis.line_params.dash_cap = 0;
    pis.line_params.join = 0;
    kx_device_color dc{};
    set_nonclient_dev_color(&dc, 1);
    const kx_stroke_params params{1.0f, 0};
    auto ours = [&] {
        path* p = kx_path_alloc(mem, "bench path");
        if (!p) std::abort();
        for (const auto& sg : segs) {
            if (kx_path_add_point(p, to_fixed(sg[0]), to_fixed(sg[1])) < 0 ||
                kx_path_add_line(p, to_fixed(sg[2]), to_fixed(sg[3])) < 0)
                std::abort();
        }
        if (md.procs.stroke_path(&md, &pis, p, &params, &dc, nullptr) < 0) std::abort();
        kx_path_free(p, "bench path");
    };
    cairo_surface_t* surf = cairo_image_surface_create(CAIRO_FORMAT_A1, page_w, page_h);
    cairo_t* cr = cairo_create(surf);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo_set_tolerance(cr, 1.0);
    cairo_set_source_rgba(cr, 0, 0, 0, 1);
    cairo_set_line_width(cr, 1.0);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    auto peer = [&] {
        cairo_new_path(cr);
        for (const auto& sg : segs) {
            cairo_move_to(cr, q(sg[0]), q(sg[1]));
            cairo_line_to(cr, q(sg[2]), q(sg[3]));
        }
        cairo_stroke(cr);
        cairo_surface_flush(surf);
    };
    // Both pages are still blank here, so the bits counted below belong to a single stroke per
    // side. The count has to come before side_by_side, which paints on the same pages.
    ours();
    peer();
    std::int64_t a = 0, b = 0;
    for (int y = 0; y < page_h; ++y)
        for (std::uint32_t i = 0; i < md.raster; ++i) a += __builtin_popcount(md.line_ptrs[y][i]);
    const std::uint8_t* data = cairo_image_surface_get_data(surf);
    const int stride = cairo_image_surface_get_stride(surf);
    // Rows are stepped by stride, which may exceed the (5100 + 7) / 8 = 638 bytes that hold
    // pixels. Bit order within a byte does not affect the count.
    for (int y = 0; y < page_h; ++y)
        for (int i = 0; i < (page_w + 7) / 8; ++i) b += __builtin_popcount(data[static_cast<std::size_t>(y) * stride + i]);
    const char* what = "stroke 100k separate segments, width 1";
    std::printf("%-44s pixels ours %lld cairo %lld (difference %.3f%%)\n", what, static_cast<long long>(a),
                static_cast<long long>(b), b ? 100.0 * static_cast<double>(a - b) / static_cast<double>(b) : 0.0);
    bench::side_by_side(what, ours, peer);
    cairo_destroy(cr);
    cairo_surface_destroy(surf);
    md.procs.close_device(&md);
    kq_memory_chunk_release(mem);
    kq_malloc_release(heap);
}
#endif

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
#ifdef CORVANE_HAVE_CAIRO
    // Called directly and not registered, so --benchmark_filter does not skip it.
    corvane::separate_segments_row();
#endif
    corvane::bench::ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The order must follow the scenes array in get_scene, since i serves as the scene index in
    // both benchmark names.
    const char* names[2] = {"10,000-segment polyline, round joins", "dashed curve"};
    for (int i = 0; i < 2; ++i)
        reporter.print_ratio(names[i], "BM_stroke_ours/" + std::to_string(i),
                             "BM_stroke_cairo/" + std::to_string(i), "ours / cairo");
    benchmark::Shutdown();
    return 0;
}
