// Path filling side by side with cairo (antialiasing off, A1 or A8 image
// surface of the same size) on a page-sized memory device (US letter at
// 600 dpi), each into 1-bit and 8-bit pages: a 1000-vertex star, 10,000
// small rectangles in one path, the same rectangles as 10,000 paths of one
// rectangle each, and lines of text-like glyph outlines made of curves.  Both sides build their paths inside the timed call; the painted
// pixel counts of one fill on a clear page are printed for both; each row
// prints the minimum and median of alternating rounds and peer time / our
// time (above 1: ours is faster).
#include <benchmark/benchmark.h>

#include "bench/bench_support.h"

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
    // A page of 100 x 100 small rectangles in one path (a form's boxes).
    std::vector<op> p;
    for (int j = 0; j < 100; ++j)
        for (int i = 0; i < 100; ++i) {
            const double x = 60 + i * 49.7, y = 80 + j * 64.3;
            p.push_back({op::move, {x, y}});
            p.push_back({op::line, {x + 31.4, y}});
            p.push_back({op::line, {x + 31.4, y + 40.6}});
            p.push_back({op::line, {x, y + 40.6}});
            p.push_back({op::close, {}});
        }
    s.paths.push_back(p);
    return s;
}

// The same rectangles, each filled on its own (a form drawn box by box).
scene rect_fills_scene() {
    scene s;
    s.rule = kx_rule_winding_number;
    const scene one_path = rect_scene();
    const std::vector<op>& all = one_path.paths[0];
    for (std::size_t i = 0; i + 5 <= all.size(); i += 5) s.paths.emplace_back(all.begin() + long(i), all.begin() + long(i) + 5);
    return s;
}

const scene& get_scene(int which) {
    static const scene scenes[4] = {star_scene(), text_scene(), rect_scene(), rect_fills_scene()};
    return scenes[which];
}

fixed to_fixed(double v) { return static_cast<fixed>(std::lround(v * 256)); }

// Our side: each path is built from the scene in the chunk sub-allocator
// over the heap (the memory the program draws with), filled and freed, all
// inside the timed call.
struct our_fill {
    kq_malloc_memory_t* heap = nullptr;
    kq_memory_t* mem = nullptr;
    kx_device_memory md{};
    int depth;
    explicit our_fill(int d) : depth(d) {
        heap = kq_malloc_init();
        if (!heap || kq_memory_chunk_wrap(&mem, heap) < 0) std::abort();
        kq_make_mem_device(&md, mem_devices[depth], mem, -1, nullptr);
        md.width = page_w;
        md.height = page_h;
        md.bitmap_allocator = heap;
        if (md.procs.open_device(&md) < 0) std::abort();
        clear();
    }
    ~our_fill() {
        md.procs.close_device(&md);
        kq_memory_chunk_release(mem);
        kq_malloc_release(heap);
    }
    void clear() {
        for (int y = 0; y < page_h; ++y) std::memset(md.line_ptrs[y], 0, md.raster);
    }
    void fill(const scene& s) {
        kq_imager_state pis = kx_imager_state_template();
        pis.log_op = lop_default;
        kx_device_color dc{};
        set_nonclient_dev_color(&dc, depth == 1 ? 1 : 255);
        kx_fill_params params{};
        params.rule = s.rule;
        params.adjust = {0, 0};
        params.flatness = 1.0f;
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
            if (md.procs.fill_path(&md, &pis, p, &params, &dc, nullptr) < 0) std::abort();
            kx_path_free(p, "bench path");
        }
    }
    // A hash of the page, to see that a change to the fill leaves every
    // pixel as it was.
    std::uint64_t checksum() const {
        std::uint64_t h = 1469598103934665603ull;
        const std::uint32_t bytes = depth == 1 ? (page_w + 7) / 8 : md.raster;
        for (int y = 0; y < page_h; ++y)
            for (std::uint32_t i = 0; i < bytes; ++i) h = (h ^ md.line_ptrs[y][i]) * 1099511628211ull;
        return h;
    }
    std::int64_t painted() const {
        std::int64_t n = 0;
        for (int y = 0; y < page_h; ++y) {
            const std::uint8_t* row = md.line_ptrs[y];
            if (depth == 1)
                for (std::uint32_t i = 0; i < md.raster; ++i) n += __builtin_popcount(row[i]);
            else
                for (int x = 0; x < page_w; ++x) n += row[x] != 0;
        }
        return n;
    }
};

#ifdef CORVANE_HAVE_CAIRO
// The peer: cairo with antialiasing off into an A1 or A8 image surface of
// the same size, the same coordinates rounded to 1/256 pixel, the path
// built with cairo's own calls inside the timed call.
struct cairo_fill {
    cairo_surface_t* surf;
    cairo_t* cr;
    int depth;
    explicit cairo_fill(int d) : depth(d) {
        surf = cairo_image_surface_create(d == 1 ? CAIRO_FORMAT_A1 : CAIRO_FORMAT_A8, page_w, page_h);
        cr = cairo_create(surf);
        cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
        cairo_set_tolerance(cr, 1.0);
        cairo_set_source_rgba(cr, 0, 0, 0, 1);
    }
    ~cairo_fill() {
        cairo_destroy(cr);
        cairo_surface_destroy(surf);
    }
    void clear() {
        cairo_surface_flush(surf);
        std::memset(cairo_image_surface_get_data(surf), 0,
                    static_cast<std::size_t>(cairo_image_surface_get_stride(surf)) * page_h);
        cairo_surface_mark_dirty(surf);
    }
    void fill(const scene& s) {
        cairo_set_fill_rule(cr, s.rule == kx_rule_even_odd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
        auto q = [](double v) { return std::lround(v * 256) / 256.0; };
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
            ::cairo_fill(cr);
        }
        cairo_surface_flush(surf);
    }
    std::int64_t painted() const {
        const std::uint8_t* data = cairo_image_surface_get_data(surf);
        const int stride = cairo_image_surface_get_stride(surf);
        std::int64_t n = 0;
        for (int y = 0; y < page_h; ++y) {
            const std::uint8_t* row = data + static_cast<std::size_t>(y) * stride;
            if (depth == 1)
                for (int i = 0; i < (page_w + 7) / 8; ++i) n += __builtin_popcount(row[i]);
            else
                for (int x = 0; x < page_w; ++x) n += row[x] != 0;
        }
        return n;
    }
};
#endif

// One row: both sides fill the scene once on a clear page and their painted
// pixel counts are compared, then the timed rounds run.
void fill_row(const char* what, int which, int depth) {
    const scene& s = get_scene(which);
    our_fill ours(depth);
#ifdef CORVANE_HAVE_CAIRO
    cairo_fill peer(depth);
    ours.fill(s);
    peer.fill(s);
    const std::int64_t a = ours.painted(), b = peer.painted();
    std::printf("%-44s pixels ours %lld cairo %lld (difference %.4f%%), our page hash %016llx\n", what,
                static_cast<long long>(a), static_cast<long long>(b),
                b ? 100.0 * static_cast<double>(a - b) / static_cast<double>(b) : 0.0,
                static_cast<unsigned long long>(ours.checksum()));
    bench::side_by_side(what, [&] { ours.fill(s); }, [&] { peer.fill(s); });
#else
    std::printf("%s: cairo not available\n", what);
#endif
}

}  // namespace
}  // namespace corvane

// With arguments, only the rows whose title contains one of them run
// (e.g. "star" or "8-bit").
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    auto row = [&](const char* what, int which, int depth) {
        bool run = argc < 2;
        for (int i = 1; i < argc && !run; ++i) run = std::strstr(what, argv[i]) != nullptr;
        if (run) corvane::fill_row(what, which, depth);
    };
    row("fill 1000-vertex star, 1-bit (cairo A1)", 0, 1);
    row("fill 1000-vertex star, 8-bit (cairo A8)", 0, 8);
    row("fill 10,000 rectangles in one path, 1-bit", 2, 1);
    row("fill 10,000 rectangles in one path, 8-bit", 2, 8);
    row("fill 10,000 one-rectangle paths, 1-bit", 3, 1);
    row("fill 10,000 one-rectangle paths, 8-bit", 3, 8);
    row("fill glyph-like outlines, 1-bit", 1, 1);
    row("fill glyph-like outlines, 8-bit", 1, 8);
    benchmark::Shutdown();
    return 0;
}
