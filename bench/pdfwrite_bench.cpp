// The PDF writer on vector pages: 200 letter pages of plot-like drawing
// (polylines of several widths and colours, circles and arcs as Bezier
// curves, filled polygons, wedges and filled rectangles as a PCL page
// has them) through the graphics library into "pdfwrite", side by side with
// cairo's PDF surface drawing the same paths, recorded once.  Prints the
// time ratio (ours / cairo) and the output size ratio.
//
// Also a 100-page text job as glyph bitmaps: 64 glyph masks placed 1500
// times a page through the device's fill_mask (as the character cache
// paints them), beside cairo's PDF surface painting the same masks with
// cairo_mask_surface; pages per second and the size ratio.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/device/device_mgmt.h"
#include "base/color/dc_pure.h"
#include "base/devices/pdf/pdf_device.h"
#include "base/memory/heap.h"
#include "base/path/path_construct.h"
#include "base/state/gstate.h"
#include "base/state/paint_ops.h"
#include "base/state/state_color.h"
#include "base/stream/iodev.h"
#include "bench/bench_support.h"

#ifdef CORVANE_HAVE_CAIRO
#include <cairo-pdf.h>
#include <cairo.h>
#endif

namespace {

using namespace corvane;

constexpr int pdfb_pages = 200;

// One drawing: a path in points from the page's bottom left, filled or
// stroked with a width and an RGB colour.
struct pdfb_op {
    enum kind { move, line, curve, close } k;
    double v[6];
};
struct pdfb_shape {
    std::vector<pdfb_op> path;
    bool fill;
    double width;
    double rgb[3];
};
using pdfb_page = std::vector<pdfb_shape>;

void pdfb_circle(pdfb_shape* s, double cx, double cy, double r) {
    const double k = 0.5522847498 * r;
    s->path.push_back({pdfb_op::move, {cx + r, cy}});
    s->path.push_back({pdfb_op::curve, {cx + r, cy + k, cx + k, cy + r, cx, cy + r}});
    s->path.push_back({pdfb_op::curve, {cx - k, cy + r, cx - r, cy + k, cx - r, cy}});
    s->path.push_back({pdfb_op::curve, {cx - r, cy - k, cx - k, cy - r, cx, cy - r}});
    s->path.push_back({pdfb_op::curve, {cx + k, cy - r, cx + r, cy - k, cx + r, cy}});
    s->path.push_back({pdfb_op::close, {}});
}

// The recorded job: every page different, the same for both writers.
const std::vector<pdfb_page>& pdfb_job() {
    static const std::vector<pdfb_page> job = [] {
        std::vector<pdfb_page> pages;
        std::mt19937 rng(20261215);
        std::uniform_real_distribution<double> x(36, 576), y(36, 756), u(0, 1);
        const double pens[4][3] = {{0, 0, 0}, {1, 0, 0}, {0, 0.5, 0}, {0, 0, 1}};
        for (int p = 0; p < pdfb_pages; ++p) {
            pdfb_page page;
            // A frame and 60 polylines of 2 to 9 points.
            pdfb_shape frame{{}, false, 1.0, {0, 0, 0}};
            frame.path = {{pdfb_op::move, {36, 36}}, {pdfb_op::line, {576, 36}},
                          {pdfb_op::line, {576, 756}}, {pdfb_op::line, {36, 756}},
                          {pdfb_op::close, {}}};
            page.push_back(frame);
            for (int i = 0; i < 60; ++i) {
                const int pen = static_cast<int>(u(rng) * 4) & 3;
                pdfb_shape s{{}, false, 0.25 + static_cast<int>(u(rng) * 4) * 0.5,
                             {pens[pen][0], pens[pen][1], pens[pen][2]}};
                s.path.push_back({pdfb_op::move, {x(rng), y(rng)}});
                const int n = 1 + static_cast<int>(u(rng) * 8);
                for (int k = 0; k < n; ++k) s.path.push_back({pdfb_op::line, {x(rng), y(rng)}});
                page.push_back(s);
            }
            // Circles stroked, polygons and wedges filled.
            for (int i = 0; i < 10; ++i) {
                pdfb_shape c{{}, false, 1.0, {0, 0, 1}};
                pdfb_circle(&c, x(rng), y(rng), 5 + u(rng) * 40);
                page.push_back(c);
                pdfb_shape poly{{}, true, 0, {0.5 * u(rng), 0.5, 0.8}};
                poly.path.push_back({pdfb_op::move, {x(rng), y(rng)}});
                for (int k = 0; k < 4; ++k) poly.path.push_back({pdfb_op::line, {x(rng), y(rng)}});
                poly.path.push_back({pdfb_op::close, {}});
                page.push_back(poly);
            }
            // 30 rectangles, as a PCL page fills them.
            for (int i = 0; i < 30; ++i) {
                const double x0 = x(rng), y0 = y(rng), w = 5 + u(rng) * 100, h = 2 + u(rng) * 30;
                pdfb_shape r{{}, true, 0, {0, 0, 0}};
                r.path = {{pdfb_op::move, {x0, y0}}, {pdfb_op::line, {x0 + w, y0}},
                          {pdfb_op::line, {x0 + w, y0 + h}}, {pdfb_op::line, {x0, y0 + h}},
                          {pdfb_op::close, {}}};
                page.push_back(r);
            }
            pages.push_back(std::move(page));
        }
        return pages;
    }();
    return job;
}

std::string pdfb_dir() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/corvane_pdfbench_XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        return std::string(tmpl);
    }();
    return dir;
}

long pdfb_size(const std::string& file) {
    struct stat st;
    return stat(file.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

long pdfb_ours_size = 0, pdfb_cairo_size = 0;

void BM_pdfwrite(benchmark::State& state) {
    const auto& job = pdfb_job();
    const std::string file = pdfb_dir() + "/ours.pdf";
    for (auto _ : state) {
        kq_malloc_memory_t* mem = kq_malloc_init();
        kq_iodev_init(mem);
        kx_device* d = nullptr;
        if (kq_copydevice(&d, &kq_pdfwrite_device, mem) < 0) std::abort();
        auto* pdev = static_cast<kx_device_pdf*>(d);
        std::snprintf(pdev->output_file_name, sizeof pdev->output_file_name, "%s", file.c_str());
        kq_state* pgs = kq_state_alloc(mem);
        if (!pgs || kq_setdevice_no_erase(pgs, d) < 0) std::abort();
        for (const pdfb_page& page : job) {
            for (const pdfb_shape& s : page) {
                kq_newpath(pgs);
                for (const pdfb_op& o : s.path) {
                    switch (o.k) {
                    case pdfb_op::move: kq_moveto(pgs, o.v[0], o.v[1]); break;
                    case pdfb_op::line: kq_lineto(pgs, o.v[0], o.v[1]); break;
                    case pdfb_op::curve:
                        kq_curveto(pgs, o.v[0], o.v[1], o.v[2], o.v[3], o.v[4], o.v[5]);
                        break;
                    case pdfb_op::close: kq_closepath(pgs); break;
                    }
                }
                kq_setrgbcolor(pgs, s.rgb[0], s.rgb[1], s.rgb[2]);
                if (s.fill) {
                    kq_fill(pgs);
                } else {
                    kq_setlinewidth(pgs, s.width);
                    kq_stroke(pgs);
                }
            }
            if (kq_output_page(pgs, 1, 1) < 0) std::abort();
        }
        kq_state_free_chain(pgs);
        if (kq_closedevice(d) < 0) std::abort();
        rc_decrement(d, "pdfwrite bench");
        kq_iodev_finit(mem);
        kq_malloc_release(mem);
    }
    pdfb_ours_size = pdfb_size(file);
    state.counters["bytes"] = static_cast<double>(pdfb_ours_size);
}
BENCHMARK(BM_pdfwrite)->Unit(benchmark::kMillisecond);

#ifdef CORVANE_HAVE_CAIRO
void BM_pdfwrite_cairo(benchmark::State& state) {
    const auto& job = pdfb_job();
    const std::string file = pdfb_dir() + "/cairo.pdf";
    for (auto _ : state) {
        cairo_surface_t* surf = cairo_pdf_surface_create(file.c_str(), 612, 792);
        cairo_pdf_surface_restrict_to_version(surf, CAIRO_PDF_VERSION_1_4);
        cairo_t* cr = cairo_create(surf);
        // The page's y axis upwards, as the job's coordinates are.
        cairo_translate(cr, 0, 792);
        cairo_scale(cr, 1, -1);
        for (const pdfb_page& page : job) {
            for (const pdfb_shape& s : page) {
                cairo_new_path(cr);
                for (const pdfb_op& o : s.path) {
                    switch (o.k) {
                    case pdfb_op::move: cairo_move_to(cr, o.v[0], o.v[1]); break;
                    case pdfb_op::line: cairo_line_to(cr, o.v[0], o.v[1]); break;
                    case pdfb_op::curve:
                        cairo_curve_to(cr, o.v[0], o.v[1], o.v[2], o.v[3], o.v[4], o.v[5]);
                        break;
                    case pdfb_op::close: cairo_close_path(cr); break;
                    }
                }
                cairo_set_source_rgb(cr, s.rgb[0], s.rgb[1], s.rgb[2]);
                if (s.fill) {
                    cairo_fill(cr);
                } else {
                    cairo_set_line_width(cr, s.width);
                    cairo_stroke(cr);
                }
            }
            cairo_show_page(cr);
        }
        cairo_destroy(cr);
        cairo_surface_finish(surf);
        cairo_surface_destroy(surf);
    }
    pdfb_cairo_size = pdfb_size(file);
    state.counters["bytes"] = static_cast<double>(pdfb_cairo_size);
}
BENCHMARK(BM_pdfwrite_cairo)->Unit(benchmark::kMillisecond);
#endif


// ---- Glyph masks ------------------------------------------------------------------------

constexpr int pdfb_text_pages = 100;
constexpr int pdfb_glyphs = 64;
constexpr int pdfb_glyph_w = 24, pdfb_glyph_h = 32;   // 720-dpi pixels (about 10 points)
constexpr int pdfb_glyph_raster = 4;                  // bytes a row

// 64 glyph bitmaps of random strokes, one bit a pixel.
const std::vector<std::vector<std::uint8_t>>& pdfb_glyph_bits() {
    static const std::vector<std::vector<std::uint8_t>> glyphs = [] {
        std::mt19937 rng(7);
        std::vector<std::vector<std::uint8_t>> g(pdfb_glyphs);
        for (auto& bits : g) {
            bits.assign(pdfb_glyph_raster * pdfb_glyph_h, 0);
            for (int stroke = 0; stroke < 4; ++stroke) {
                const bool vertical = rng() & 1;
                const int at = static_cast<int>(rng() % 20) + 2;
                for (int t = 2; t < (vertical ? pdfb_glyph_h : pdfb_glyph_w) - 2; ++t) {
                    for (int k = 0; k < 3; ++k) {
                        const int x = vertical ? at + k : t, y = vertical ? t : at + k;
                        bits[y * pdfb_glyph_raster + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
                    }
                }
            }
        }
        return g;
    }();
    return glyphs;
}

// Each page: 30 lines of 50 glyphs, chosen by a fixed sequence.
int pdfb_glyph_at(int page, int line, int col) { return (page * 31 + line * 7 + col * 13) % pdfb_glyphs; }

long pdfb_text_ours_size = 0, pdfb_text_cairo_size = 0;

void BM_pdfwrite_text(benchmark::State& state) {
    const auto& glyphs = pdfb_glyph_bits();
    const std::string file = pdfb_dir() + "/text.pdf";
    for (auto _ : state) {
        kq_malloc_memory_t* mem = kq_malloc_init();
        kq_iodev_init(mem);
        kx_device* d = nullptr;
        if (kq_copydevice(&d, &kq_pdfwrite_device, mem) < 0) std::abort();
        auto* pdev = static_cast<kx_device_pdf*>(d);
        std::snprintf(pdev->output_file_name, sizeof pdev->output_file_name, "%s", file.c_str());
        kq_state* pgs = kq_state_alloc(mem);
        if (!pgs || kq_setdevice_no_erase(pgs, d) < 0) std::abort();
        kx_device_color black;
        set_nonclient_dev_color(&black, 0);
        for (int page = 0; page < pdfb_text_pages; ++page) {
            for (int line = 0; line < 30; ++line) {
                for (int col = 0; col < 50; ++col) {
                    const int g = pdfb_glyph_at(page, line, col);
                    const int x = 500 + col * 100, y = 7300 - line * 220;
                    if (d->procs.fill_mask(d, glyphs[g].data(), 0, pdfb_glyph_raster,
                                           static_cast<kx_bitmap_id>(1000 + g), x, y, pdfb_glyph_w,
                                           pdfb_glyph_h, &black, 1, kq_logical_operation(0xFC),
                                           nullptr) < 0)
                        std::abort();
                }
            }
            if (kq_output_page(pgs, 1, 1) < 0) std::abort();
        }
        kq_state_free_chain(pgs);
        if (kq_closedevice(d) < 0) std::abort();
        rc_decrement(d, "pdfwrite bench");
        kq_iodev_finit(mem);
        kq_malloc_release(mem);
    }
    pdfb_text_ours_size = pdfb_size(file);
    state.counters["bytes"] = static_cast<double>(pdfb_text_ours_size);
    state.counters["pages/s"] = benchmark::Counter(static_cast<double>(pdfb_text_pages) * state.iterations(),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_pdfwrite_text)->Unit(benchmark::kMillisecond);

#ifdef CORVANE_HAVE_CAIRO
void BM_pdfwrite_text_cairo(benchmark::State& state) {
    const auto& glyphs = pdfb_glyph_bits();
    const std::string file = pdfb_dir() + "/text_cairo.pdf";
    for (auto _ : state) {
        // The masks as 1-bit cairo surfaces (cairo's A1 bit order is the
        // machine's: bits are placed one by one).
        std::vector<cairo_surface_t*> masks;
        for (const auto& bits : glyphs) {
            cairo_surface_t* m = cairo_image_surface_create(CAIRO_FORMAT_A1, pdfb_glyph_w, pdfb_glyph_h);
            cairo_surface_flush(m);
            unsigned char* data = cairo_image_surface_get_data(m);
            const int stride = cairo_image_surface_get_stride(m);
            for (int y = 0; y < pdfb_glyph_h; ++y) {
                auto* row = reinterpret_cast<std::uint32_t*>(data + y * stride);
                for (int x = 0; x < pdfb_glyph_w; ++x) {
                    if (bits[y * pdfb_glyph_raster + x / 8] & (0x80 >> (x % 8))) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
                        row[x / 32] |= 1u << (x % 32);
#else
                        row[x / 32] |= 0x80000000u >> (x % 32);
#endif
                    }
                }
            }
            cairo_surface_mark_dirty(m);
            masks.push_back(m);
        }
        cairo_surface_t* surf = cairo_pdf_surface_create(file.c_str(), 612, 792);
        cairo_pdf_surface_restrict_to_version(surf, CAIRO_PDF_VERSION_1_4);
        cairo_t* cr = cairo_create(surf);
        // Device pixels of 1/720 inch, y upwards as the device's.
        cairo_translate(cr, 0, 792);
        cairo_scale(cr, 0.1, -0.1);
        cairo_set_source_rgb(cr, 0, 0, 0);
        for (int page = 0; page < pdfb_text_pages; ++page) {
            for (int line = 0; line < 30; ++line) {
                for (int col = 0; col < 50; ++col) {
                    const int g = pdfb_glyph_at(page, line, col);
                    cairo_mask_surface(cr, masks[g], 500 + col * 100, 7300 - line * 220);
                }
            }
            cairo_show_page(cr);
        }
        cairo_destroy(cr);
        cairo_surface_finish(surf);
        cairo_surface_destroy(surf);
        for (cairo_surface_t* m : masks) cairo_surface_destroy(m);
    }
    pdfb_text_cairo_size = pdfb_size(file);
    state.counters["bytes"] = static_cast<double>(pdfb_text_cairo_size);
    state.counters["pages/s"] = benchmark::Counter(static_cast<double>(pdfb_text_pages) * state.iterations(),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_pdfwrite_text_cairo)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    corvane::bench::ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratio("200 vector pages to PDF", "BM_pdfwrite_cairo", "BM_pdfwrite",
                         "time cairo / ours (above 1: ours faster)");
    if (pdfb_ours_size > 0 && pdfb_cairo_size > 0)
        std::printf("200 vector pages to PDF: size ours / cairo = %.3f (%ld / %ld bytes)\n",
                    static_cast<double>(pdfb_ours_size) / pdfb_cairo_size, pdfb_ours_size,
                    pdfb_cairo_size);
    reporter.print_ratio("100 glyph-mask text pages to PDF", "BM_pdfwrite_text_cairo",
                         "BM_pdfwrite_text", "time cairo / ours (above 1: ours faster)");
    if (pdfb_text_ours_size > 0 && pdfb_text_cairo_size > 0)
        std::printf("100 glyph-mask text pages to PDF: size ours / cairo = %.3f (%ld / %ld bytes)\n",
                    static_cast<double>(pdfb_text_ours_size) / pdfb_text_cairo_size,
                    pdfb_text_ours_size, pdfb_text_cairo_size);
    std::system(("rm -rf '" + pdfb_dir() + "'").c_str());
    benchmark::Shutdown();
    return 0;
}
