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
//
// And a 100-page text job in a TrueType font (LiberationSans, when
// installed): 30 lines of 50 letters a page shown through the graphics
// library into "pdfwrite" (real text in an embedded subset), beside cairo's
// PDF surface showing the same glyphs of the same file with
// cairo_show_glyphs and a FreeType face; pages per second and the size
// ratio.
//
// And two pages of area fills, 100 pages each, beside cairo: rectangles
// filled with 8 coloured tiles of 16 x 16 pixels (tiling patterns; cairo
// paints a repeating surface pattern), and rectangles filled with axial
// and radial shadings (shading patterns; cairo's linear and radial
// gradients).
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/device/device_mgmt.h"
#include "base/font/font.h"
#include "base/font/text.h"
#include "base/truetype/type42.h"
#include "base/color/dc_pure.h"
#include "base/devices/pdf/pdf_device.h"
#include "base/memory/heap.h"
#include "base/path/path_construct.h"
#include "base/pattern/pattern_cache.h"
#include "base/pattern/pattern_dc.h"
#include "base/shading/function.h"
#include "base/shading/pattern2.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/state/paint_ops.h"
#include "base/state/state_color.h"
#include "base/stream/iodev.h"
#include "bench/bench_support.h"

#ifdef CORVANE_HAVE_CAIRO
#include <cairo-ft.h>
#include <cairo-pdf.h>
#include <cairo.h>
#endif

namespace {

using namespace corvane;

// Sets how many pages pdfb_job records. The labels that main prints spell the count out as text
// ("200 vector pages to PDF"), so they have to be changed along with it.
constexpr int pdfb_pages = 200;

// One drawing: a path in points from the page's bottom left, filled or
// stroked with a width and an RGB colour.
struct pdfb_op {
    enum kind { move, line, curve, close } k;
    // How much of v counts depends on k: move and line use v[0] and v[1] as the point, curve uses
    // all six as two control points and then the end point, and close uses none.
    double v[6];
};
// Filled in by position with braces, as in {{}, false, 1.0, {0, 0, 1}}, so the order of the fields
// matters. Both replay loops read width only for strokes, and filled shapes carry 0 there.
struct pdfb_shape {
    std::vector<pdfb_op> path;
    bool fill;
    double width;
    double rgb[3];
};
using pdfb_page = std::vector<pdfb_shape>;

// Appends a full circle as four cubic quarter arcs, counterclockwise from (cx + r, cy), without
// clearing what the path already holds. The factor is 4/3 * (sqrt(2) - 1), the usual control arm
// for a quarter circle. With r = 10 the arm is about 5.52, so the first arc runs from (cx + 10,
// cy) by way of (cx + 10, cy + 5.52) and (cx + 5.52, cy + 10) to (cx, cy + 10).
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
    // Built on the first call and kept for the whole process. Both vector benchmarks fetch it
    // before their timing loops, so generating the shapes is not timed and the two writers replay
    // the very same numbers.
    static const std::vector<pdfb_page> job = [] {
        std::vector<pdfb_page> pages;
        // The fixed seed makes the job repeatable from run to run. The standard fixes the output
        // of mt19937 but not the algorithm of uniform_real_distribution, so another standard
        // library may record different shapes, and sizes are best compared between runs of the
        // same build.
        std::mt19937 rng(20261215);
        // Points fall inside the frame drawn below, half an inch (36 points) from the edges of a
        // 612 x 792 page. Only the drawn points are bounded: a circle of radius 40 or a rectangle
        // 100 points wide can reach past the frame and even past the page edge.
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
                // u gives values below 1, so the product truncates to 0 to 3. The mask keeps the
                // index inside pens even if rounding in the distribution should yield exactly 1,
                // when 4 & 3 becomes 0.
                const int pen = static_cast<int>(u(rng) * 4) & 3;
                // The cast comes before the multiplication by 0.5, so there are just four widths:
                // 0.25, 0.75, 1.25 and 1.75 points.
                pdfb_shape s{{}, false, 0.25 + static_cast<int>(u(rng) * 4) * 0.5,
                             {pens[pen][0], pens[pen][1], pens[pen][2]}};
                // Elements of a braced list are evaluated from left to right, so x is drawn from
                // the generator before y. Moving these calls into ordinary function arguments
                // would lose that guarantee and could change the recorded job.
                s.path.push_back({pdfb_op::move, {x(rng), y(rng)}});
                // Counts segments, not points: the move above has already set the first point.
                const int n = 1 + static_cast<int>(u(rng) * 8);
                for (int k = 0; k < n; ++k) s.path.push_back({pdfb_op::line, {x(rng), y(rng)}});
                page.push_back(s);
            }
            // Circles stroked, polygons and wedges filled.
            for (int i = 0; i < 10; ++i) {
                pdfb_shape c{{}, false, 1.0, {0, 0, 1}};
                // The radius runs from 5 to just under 45 points.
                pdfb_circle(&c, x(rng), y(rng), 5 + u(rng) * 40);
                page.push_back(c);
                pdfb_shape poly{{}, true, 0, {0.5 * u(rng), 0.5, 0.8}};
                poly.path.push_back({pdfb_op::move, {x(rng), y(rng)}});
                // With the move this makes five random vertices, so the outline can cross itself,
                // and what gets painted then depends on the fill rule. The cairo replay leaves
                // cairo's default in force, nonzero winding.
                for (int k = 0; k < 4; ++k) poly.path.push_back({pdfb_op::line, {x(rng), y(rng)}});
                poly.path.push_back({pdfb_op::close, {}});
                page.push_back(poly);
            }
            // 30 rectangles, as a PCL page fills them.
            for (int i = 0; i < 30; ++i) {
                // Separate declarators are evaluated in order, so the four draws come in a fixed
                // sequence. Sizes range from 5 x 2 to just under 105 x 32 points.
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

// Makes one scratch directory per process, on first use, and hands out the same name afterwards.
// All output files of the benchmarks below go there, and main deletes the directory by this name
// at the end.
std::string pdfb_dir() {
    static const std::string dir = [] {
        // Has to be a writable array, since mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/corvane_pdfbench_XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        return std::string(tmpl);
    }();
    return dir;
}

// Returns -1 when the file can't be examined. Together with the 0 that the size globals start
// from, this lets main's "> 0" tests leave out the ratio of a pair that has not produced both
// files.
long pdfb_size(const std::string& file) {
    struct stat st;
    return stat(file.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// Written after the timing loops and read by main once the benchmarks have run. Zero means the
// benchmark has not run. If the library calls a benchmark function several times, the last call's
// file counts.
long pdfb_ours_size = 0, pdfb_cairo_size = 0;

// Replays the recorded job into a new PDF on each pass. Heap, device and state are created and
// torn down inside the loop, so their cost and that of closing the file are part of the time, as
// creating and finishing the surface is on the cairo side. Each pass overwrites the same file.
void BM_pdfwrite(benchmark::State& state) {
    const auto& job = pdfb_job();
    const std::string file = pdfb_dir() + "/ours.pdf";
    for (auto _ : state) {
        kq_malloc_memory_t* mem = kq_malloc_init();
        kq_iodev_init(mem);
        kx_device* d = nullptr;
        if (kq_copydevice(&d, &kq_pdfwrite_device, mem) < 0) std::abort();
        auto* pdev = static_cast<kx_device_pdf*>(d);
        // The name goes into this run's own device, the one made by kq_copydevice, and it is set
        // before the device is attached to a graphics state.
        std::snprintf(pdev->output_file_name, sizeof pdev->output_file_name, "%s", file.c_str());
        kq_state* pgs = kq_state_alloc(mem);
        if (!pgs || kq_setdevice_no_erase(pgs, d) < 0) std::abort();
        for (const pdfb_page& page : job) {
            for (const pdfb_shape& s : page) {
                // No matrix is set in this benchmark, so the job's coordinates, which are points,
                // go through the matrix the state has once the device is attached.
                // BM_pdfwrite_shaded, in contrast, sets the identity to work in device pixels.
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
        // The teardown runs against the order of setup: first the state that uses the device, then
        // the device is closed, then the reference from kq_copydevice is dropped, and the heap
        // goes last because the objects above were allocated with it.
        kq_state_free_chain(pgs);
        if (kq_closedevice(d) < 0) std::abort();
        rc_decrement(d, "pdfwrite bench");
        kq_iodev_finit(mem);
        kq_malloc_release(mem);
    }
    // Measured only after the device has been closed, and outside the timed loop.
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
        // Holds cairo to PDF 1.4, so that its output size does not depend on features of later PDF
        // versions. Cairo wants this call before anything is drawn on the surface.
        cairo_pdf_surface_restrict_to_version(surf, CAIRO_PDF_VERSION_1_4);
        cairo_t* cr = cairo_create(surf);
        // The page's y axis upwards, as the job's coordinates are.
        cairo_translate(cr, 0, 792);
        // With the translation this maps y to 792 - y, so the job's point (36, 36) lands at 756 in
        // cairo's downward axis. The scale has size 1 in both directions, so line widths stay in
        // points.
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
        // Finishing the surface completes the file, and destroying it afterwards just gives up the
        // reference. The size is read after both.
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
// pdfb_glyph_at takes its result modulo this count, so its values can index pdfb_glyph_bits
// directly.
constexpr int pdfb_glyphs = 64;
constexpr int pdfb_glyph_w = 24, pdfb_glyph_h = 32;   // 720-dpi pixels (about 10 points)
// 24 pixels fill three bytes. The fourth is padding, and it stays zero because no stroke goes
// beyond column 23.
constexpr int pdfb_glyph_raster = 4;                  // bytes a row

// 64 glyph bitmaps of random strokes, one bit a pixel.
const std::vector<std::vector<std::uint8_t>>& pdfb_glyph_bits() {
    static const std::vector<std::vector<std::uint8_t>> glyphs = [] {
        // The raw generator output is used here, without a distribution, so the bitmaps are the
        // same with any conforming standard library.
        std::mt19937 rng(7);
        std::vector<std::vector<std::uint8_t>> g(pdfb_glyphs);
        for (auto& bits : g) {
            bits.assign(pdfb_glyph_raster * pdfb_glyph_h, 0);
            for (int stroke = 0; stroke < 4; ++stroke) {
                const bool vertical = rng() & 1;
                // Gives 2 to 21. Strokes are three pixels thick, so the last row or column they
                // touch is 23, which still fits the 24-pixel width. A narrower glyph or a thicker
                // stroke needs a smaller range here, or the write below would run into the padding
                // or the next row.
                const int at = static_cast<int>(rng() % 20) + 2;
                for (int t = 2; t < (vertical ? pdfb_glyph_h : pdfb_glyph_w) - 2; ++t) {
                    for (int k = 0; k < 3; ++k) {
                        const int x = vertical ? at + k : t, y = vertical ? t : at + k;
                        // The leftmost pixel is the highest bit of its byte: x = 10 falls in byte
                        // 1 with the mask 0x80 >> 2 = 0x20. Strokes that cross simply set the same
                        // bit twice.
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

// Paints the masks through the device's fill_mask directly. The graphics state is there to hold
// the device and to end pages, and takes no part in placing the glyphs. Positions are device
// pixels at 720 dpi, and one job makes 100 * 30 * 50 = 150,000 calls.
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
                    // At 720 dpi the page is 6120 x 7920 pixels. The last column starts at 5400
                    // and the last line at 920, so the whole grid lies on the page.
                    const int x = 500 + col * 100, y = 7300 - line * 220;
                    // The bitmap id goes with the glyph: a glyph has the same id on each page, and
                    // no two glyphs share one. Keep it so, since an id stands for one particular
                    // set of bits, and reusing it for others could make the device take one glyph
                    // for another.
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
    // kIsRate divides the value by the measured time, so it has to be the total over all passes: 3
    // passes give 300 pages.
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
        // The surfaces are rebuilt on each pass, so converting the bitmaps to cairo's layout is
        // part of cairo's time.
        for (const auto& bits : glyphs) {
            cairo_surface_t* m = cairo_image_surface_create(CAIRO_FORMAT_A1, pdfb_glyph_w, pdfb_glyph_h);
            // Cairo asks for a flush before its pixels are touched directly and for
            // cairo_surface_mark_dirty afterwards. A new image surface starts out all zero, so the
            // loop only has to set the ink bits.
            cairo_surface_flush(m);
            unsigned char* data = cairo_image_surface_get_data(m);
            const int stride = cairo_image_surface_get_stride(m);
            for (int y = 0; y < pdfb_glyph_h; ++y) {
                // Rows in A1 format are made of 32-bit words and the stride is a multiple of four
                // bytes, which is what allows a row to be addressed as words.
                auto* row = reinterpret_cast<std::uint32_t*>(data + y * stride);
                for (int x = 0; x < pdfb_glyph_w; ++x) {
                    if (bits[y * pdfb_glyph_raster + x / 8] & (0x80 >> (x % 8))) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
                        // On a little-endian machine pixel 0 is the lowest bit of the word, on a
                        // big-endian one the highest. Pixel 10 is therefore 1u << 10 here and
                        // 0x80000000u >> 10 in the other branch.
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
        // Ten units make one point, so the same numbers as in BM_pdfwrite_text can be used: (500,
        // 7300) comes out 50 points from the left and 792 - 730 = 62 points from the top.
        cairo_scale(cr, 0.1, -0.1);
        cairo_set_source_rgb(cr, 0, 0, 0);
        for (int page = 0; page < pdfb_text_pages; ++page) {
            for (int line = 0; line < 30; ++line) {
                for (int col = 0; col < 50; ++col) {
                    const int g = pdfb_glyph_at(page, line, col);
                    // The mask's first row lies at the given y and the following rows go upwards,
                    // because the axis is flipped. One mask pixel covers one unit, that is 1/720
                    // inch.
                    cairo_mask_surface(cr, masks[g], 500 + col * 100, 7300 - line * 220);
                }
            }
            cairo_show_page(cr);
        }
        cairo_destroy(cr);
        cairo_surface_finish(surf);
        cairo_surface_destroy(surf);
        // The masks are released once the surface that used them has been finished.
        for (cairo_surface_t* m : masks) cairo_surface_destroy(m);
    }
    pdfb_text_cairo_size = pdfb_size(file);
    state.counters["bytes"] = static_cast<double>(pdfb_text_cairo_size);
    state.counters["pages/s"] = benchmark::Counter(static_cast<double>(pdfb_text_pages) * state.iterations(),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_pdfwrite_text_cairo)->Unit(benchmark::kMillisecond);
#endif

// ---- Tiled and shaded areas --------------------------------------------------------------

constexpr int pdfb_fill_pages = 100;
constexpr int pdfb_tiles = 8, pdfb_tile_size = 16;
// With 100 pages this makes 4000 fills a job. 40 is also five times the number of tiles, so a page
// uses each tile equally often.
constexpr int pdfb_fills_a_page = 40;

// 8 RGB tiles of 16 x 16 pixels: two colours in a pattern of their own.
const std::vector<std::vector<std::uint8_t>>& pdfb_tile_bits() {
    static const std::vector<std::vector<std::uint8_t>> tiles = [] {
        std::vector<std::vector<std::uint8_t>> t(pdfb_tiles);
        for (int i = 0; i < pdfb_tiles; ++i) {
            // Starts the tile as plain white, and the loop below colours the chosen pixels.
            t[i].assign(pdfb_tile_size * pdfb_tile_size * 3, 255);
            for (int y = 0; y < pdfb_tile_size; ++y)
                for (int x = 0; x < pdfb_tile_size; ++x) {
                    // The divisor grows from 3 to 10 with the tile, so each tile gets a different
                    // texture. In tile 2 the pixel x = 3, y = 0 gives (5 * 1) % 5 = 0 and is
                    // painted (80, 195, 0).
                    if (((x + i) * (y + 1)) % (i + 3) == 0) {
                        std::uint8_t* p = &t[i][(y * pdfb_tile_size + x) * 3];
                        // For tile 7 the product is 280, which the cast reduces modulo 256 to 24.
                        p[0] = static_cast<std::uint8_t>(40 * i);
                        p[1] = static_cast<std::uint8_t>(255 - 30 * i);
                        p[2] = static_cast<std::uint8_t>(i & 1 ? 200 : 0);
                    }
                }
        }
        return t;
    }();
    return tiles;
}

// The rectangle of fill k of a page, in 720-dpi pixels.
void pdfb_fill_rect(int page, int k, int* x, int* y, int* w, int* h) {
    *x = 400 + ((page * 7 + k * 131) % 4800);
    *y = 400 + ((page * 11 + k * 173) % 6400);
    *w = 200 + (k * 37) % 600;
    *h = 100 + (k * 53) % 400;
}

// A pdfwrite device on `file` with a state over it.
struct pdfb_writer {
    kq_malloc_memory_t* mem = nullptr;
    kx_device* d = nullptr;
    kq_state* pgs = nullptr;
    // Does the setup that the earlier benchmarks write out in full and aborts on a failure, so a
    // constructed writer has a device attached to its state and is ready for painting.
    explicit pdfb_writer(const std::string& file) {
        mem = kq_malloc_init();
        kq_iodev_init(mem);
        if (kq_copydevice(&d, &kq_pdfwrite_device, mem) < 0) std::abort();
        auto* pdev = static_cast<kx_device_pdf*>(d);
        std::snprintf(pdev->output_file_name, sizeof pdev->output_file_name, "%s", file.c_str());
        pgs = kq_state_alloc(mem);
        if (!pgs || kq_setdevice_no_erase(pgs, d) < 0) std::abort();
    }
    // Closes the file, so a PDF is complete only when its writer goes out of scope. Whatever was
    // allocated from mem has to be given back before that, because the heap itself is released
    // here.
    ~pdfb_writer() {
        kq_state_free_chain(pgs);
        if (kq_closedevice(d) < 0) std::abort();
        rc_decrement(d, "pdfwrite bench");
        kq_iodev_finit(mem);
        kq_malloc_release(mem);
    }
    // Fills in device pixels and does not use the state's matrix for the rectangle. It calls
    // fill_rectangle_hl_color because the colour is a pattern, not a plain pixel value. The
    // rectangle is passed as two corners in fixed point: x = 400 with w = 200 becomes 400 to 600.
    void fill(const kx_device_color& dc, int x, int y, int w, int h) {
        const kq_fixed_rect r{{int2fixed(x), int2fixed(y)}, {int2fixed(x + w), int2fixed(y + h)}};
        if (d->procs.fill_rectangle_hl_color(d, &r, pgs, &dc, nullptr) < 0) std::abort();
    }
};

long pdfb_tiled_ours_size = 0, pdfb_tiled_cairo_size = 0;

void BM_pdfwrite_tiled(benchmark::State& state) {
    auto& bits = pdfb_tile_bits();
    const std::string file = pdfb_dir() + "/tiled.pdf";
    for (auto _ : state) {
        std::vector<kx_color_tile> tiles(pdfb_tiles);
        for (int i = 0; i < pdfb_tiles; ++i) {
            kx_color_tile& t = tiles[i];
            t = kx_color_tile{};
            t.id = static_cast<kx_bitmap_id>(5000 + i);
            t.depth = 24;
            t.tiling_type = 1;
            // The step equals the tile size, so copies touch without gaps or overlap. 16 device
            // pixels are 1.6 points on the page.
            t.step_matrix = kq_matrix{pdfb_tile_size, 0, 0, pdfb_tile_size, 0, 0};
            // The pixels still belong to the static table from pdfb_tile_bits, and the const_cast
            // is there only because the field is not const. A row is 48 bytes with no padding.
            t.tbits.data = const_cast<std::uint8_t*>(bits[i].data());
            t.tbits.raster = pdfb_tile_size * 3;
            t.tbits.size.x = t.tbits.size.y = pdfb_tile_size;
            t.tbits.id = t.id;
            t.tbits.rep_width = t.tbits.rep_height = pdfb_tile_size;
        }
        // Declared after tiles, so it is destroyed first: the device is closed while the tiles
        // that the colours pointed to still exist.
        pdfb_writer w(file);
        for (int page = 0; page < pdfb_fill_pages; ++page) {
            for (int k = 0; k < pdfb_fills_a_page; ++k) {
                kx_device_color dc{};
                dc.type = &kx_dc_pattern;
                // The starting tile moves on by one with each page. The cairo version picks its
                // pattern with the same expression, which keeps the pages alike.
                kx_color_tile& t = tiles[(page + k) % pdfb_tiles];
                dc.colors.pattern.p_tile = &t;
                // The pattern colour is put together by hand here, without a pattern instance.
                // This id, the tile's id and the id of its bits have to agree, so all three come
                // from t.id.
                dc.mask.id = t.id;
                int x, y, rw, rh;
                // By the formulas in pdfb_fill_rect, x + w stays below 6000 and y + h below 7300,
                // so no rectangle leaves the 6120 x 7920 pixel page.
                pdfb_fill_rect(page, k, &x, &y, &rw, &rh);
                w.fill(dc, x, y, rw, rh);
            }
            if (kq_output_page(w.pgs, 1, 1) < 0) std::abort();
        }
    }
    pdfb_tiled_ours_size = pdfb_size(file);
    state.counters["bytes"] = static_cast<double>(pdfb_tiled_ours_size);
}
BENCHMARK(BM_pdfwrite_tiled)->Unit(benchmark::kMillisecond);

long pdfb_shaded_ours_size = 0, pdfb_shaded_cairo_size = 0;

// Fill k of a page is axial when k is even, radial when odd; its colours.
void pdfb_shade_colors(int k, float c0[3], float c1[3]) {
    // The cast comes before the division, so red is 0, 0.5 or 1, and blue is what is left to 1.
    // For k = 7 the start colour is (0.5, 0.2, 0.5) and the end colour (1, 0.5, 0). The page
    // number plays no part.
    c0[0] = static_cast<float>(k % 3) / 2;
    c0[1] = 0.2f;
    c0[2] = 1 - c0[0];
    c1[0] = 1;
    c1[1] = static_cast<float>(k % 5) / 4;
    c1[2] = 0;
}

// Builds a function, a shading and a pattern instance anew for each of the 4000 fills, paints one
// rectangle with them and releases them again. The cairo version creates and destroys a gradient
// for each fill in the same way.
void BM_pdfwrite_shaded(benchmark::State& state) {
    const std::string file = pdfb_dir() + "/shaded.pdf";
    for (auto _ : state) {
        pdfb_writer w(file);
        kq_color_space* rgb = kq_cspace_new_DeviceRGB(w.mem);
        const kq_matrix identity{1, 0, 0, 1, 0, 0};
        // pdfb_fill_rect works in device pixels and fill() takes them as they are. With the
        // identity matrix the shading's coordinates are in the same space, so each gradient lines
        // up with its rectangle.
        if (kq_setmatrix(w.pgs, &identity) < 0) std::abort();
        for (int page = 0; page < pdfb_fill_pages; ++page) {
            for (int k = 0; k < pdfb_fills_a_page; ++k) {
                int x, y, rw, rh;
                pdfb_fill_rect(page, k, &x, &y, &rw, &rh);
                float c0[3], c1[3];
                pdfb_shade_colors(k, c0, c1);
                kq_function_ElIn_params_t fp{};
                fp.m = 1;
                fp.n = 3;
                // fp holds pointers to these three arrays, so they come from the writer's heap and
                // do not point at the local c0 and c1, which end with this pass of the loop.
                auto* domain = static_cast<float*>(kq_alloc_byte_array(w.mem, 2, sizeof(float), "bench"));
                auto* pc0 = static_cast<float*>(kq_alloc_byte_array(w.mem, 3, sizeof(float), "bench"));
                auto* pc1 = static_cast<float*>(kq_alloc_byte_array(w.mem, 3, sizeof(float), "bench"));
                domain[0] = 0;
                domain[1] = 1;
                std::memcpy(pc0, c0, sizeof c0);
                std::memcpy(pc1, c1, sizeof c1);
                fp.Domain = domain;
                fp.C0 = pc0;
                fp.C1 = pc1;
                // The function yields C0 + t^N * (C1 - C0). With exponent 1 that is a straight
                // blend, matching cairo's gradient between two colour stops: for k = 7 the middle
                // is (0.75, 0.35, 0.25).
                fp.N = 1;
                kq_function_t* fn = nullptr;
                if (kq_function_ElIn_init(&fn, &fp, w.mem) < 0) std::abort();
                kq_shading_t* psh = nullptr;
                if (k % 2 == 0) {
                    kq_shading_A_params_t p;
                    kq_shading_A_params_init(&p);
                    p.ColorSpace = rgb;
                    // The axis is the rectangle's diagonal, so the start colour sits at (x, y) and
                    // the end colour at the opposite corner.
                    const float coords[4] = {static_cast<float>(x), static_cast<float>(y),
                                             static_cast<float>(x + rw), static_cast<float>(y + rh)};
                    std::memcpy(p.Coords, coords, sizeof coords);
                    p.Function = fn;
                    p.Extend[0] = p.Extend[1] = true;
                    if (kq_shading_A_init(&psh, &p, w.mem) < 0) std::abort();
                } else {
                    kq_shading_R_params_t p;
                    kq_shading_R_params_init(&p);
                    p.ColorSpace = rgb;
                    const float cx = x + rw / 2.0f, cy = y + rh / 2.0f;
                    // Two circles about the centre, the inner one of radius 0, the outer one half
                    // the longer side.
                    const float coords[6] = {cx, cy, 0, cx, cy, static_cast<float>(std::max(rw, rh)) / 2};
                    std::memcpy(p.Coords, coords, sizeof coords);
                    p.Function = fn;
                    // Needed because the corners lie outside the outer circle. For k = 1 the
                    // rectangle is 237 x 153, the radius 118.5 and a corner about 141 from the
                    // centre, so without the outer extension the corners would stay unpainted.
                    p.Extend[0] = p.Extend[1] = true;
                    if (kq_shading_R_init(&psh, &p, w.mem) < 0) std::abort();
                }
                kq_pattern2_template_t ptemp;
                kq_pattern2_init(&ptemp);
                ptemp.Shading = psh;
                kq_client_color cc{};
                if (kq_make_pattern(&cc, &ptemp, &identity, w.pgs, w.mem) < 0) std::abort();
                kx_device_color dc{};
                // Turns the pattern in cc into a device colour, which is what fill() takes. The
                // pattern has to stay alive until that fill is done.
                kq_pattern2_remap_color(&cc, nullptr, &dc, w.pgs, w.d, 0);
                w.fill(dc, x, y, rw, rh);
                // Released from the user down to what it uses: the pattern's reference first, then
                // the shading, then the function the shading was built on.
                kq_pattern_reference(&cc, -1);
                kq_shading_free(psh, w.mem);
                kq_function_free(fn, true, w.mem);
            }
            if (kq_output_page(w.pgs, 1, 1) < 0) std::abort();
        }
        // Has to come before the end of this block, where w releases the heap that the colour
        // space was allocated from.
        rc_decrement_cs(rgb, "bench");
    }
    pdfb_shaded_ours_size = pdfb_size(file);
    state.counters["bytes"] = static_cast<double>(pdfb_shaded_ours_size);
}
BENCHMARK(BM_pdfwrite_shaded)->Unit(benchmark::kMillisecond);

#ifdef CORVANE_HAVE_CAIRO
// A cairo PDF surface in 720-dpi pixels, y upwards as the device's.
cairo_t* pdfb_cairo_page(cairo_surface_t** psurf, const std::string& file) {
    *psurf = cairo_pdf_surface_create(file.c_str(), 612, 792);
    cairo_pdf_surface_restrict_to_version(*psurf, CAIRO_PDF_VERSION_1_4);
    // The caller gets both the context and, through psurf, the surface, and has to release them:
    // destroy the context, finish the surface to complete the file, then destroy the surface.
    cairo_t* cr = cairo_create(*psurf);
    cairo_translate(cr, 0, 792);
    cairo_scale(cr, 0.1, -0.1);
    return cr;
}

void BM_pdfwrite_tiled_cairo(benchmark::State& state) {
    auto& bits = pdfb_tile_bits();
    const std::string file = pdfb_dir() + "/tiled_cairo.pdf";
    for (auto _ : state) {
        std::vector<cairo_pattern_t*> patterns;
        std::vector<cairo_surface_t*> images;
        for (int i = 0; i < pdfb_tiles; ++i) {
            cairo_surface_t* img = cairo_image_surface_create(CAIRO_FORMAT_RGB24, pdfb_tile_size, pdfb_tile_size);
            cairo_surface_flush(img);
            unsigned char* data = cairo_image_surface_get_data(img);
            const int stride = cairo_image_surface_get_stride(img);
            for (int y = 0; y < pdfb_tile_size; ++y)
                for (int x = 0; x < pdfb_tile_size; ++x) {
                    const std::uint8_t* p = &bits[i][(y * pdfb_tile_size + x) * 3];
                    // An RGB24 pixel is a native 32-bit word with red in bits 16 to 23 and the top
                    // byte unused, so (80, 195, 0) becomes 0x0050C300.
                    reinterpret_cast<std::uint32_t*>(data + y * stride)[x] =
                        (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
                }
            cairo_surface_mark_dirty(img);
            cairo_pattern_t* pat = cairo_pattern_create_for_surface(img);
            // Repeats the image from the origin of user space, where one image pixel covers one
            // unit, so the tiles have the same 1.6-point period as on the pdfwrite side.
            cairo_pattern_set_extend(pat, CAIRO_EXTEND_REPEAT);
            // Asks for no smoothing between the tile's pixels.
            cairo_pattern_set_filter(pat, CAIRO_FILTER_NEAREST);
            patterns.push_back(pat);
            images.push_back(img);
        }
        cairo_surface_t* surf = nullptr;
        cairo_t* cr = pdfb_cairo_page(&surf, file);
        for (int page = 0; page < pdfb_fill_pages; ++page) {
            for (int k = 0; k < pdfb_fills_a_page; ++k) {
                int x, y, rw, rh;
                pdfb_fill_rect(page, k, &x, &y, &rw, &rh);
                cairo_set_source(cr, patterns[(page + k) % pdfb_tiles]);
                cairo_rectangle(cr, x, y, rw, rh);
                cairo_fill(cr);
            }
            cairo_show_page(cr);
        }
        cairo_destroy(cr);
        cairo_surface_finish(surf);
        cairo_surface_destroy(surf);
        for (cairo_pattern_t* p : patterns) cairo_pattern_destroy(p);
        for (cairo_surface_t* s : images) cairo_surface_destroy(s);
    }
    pdfb_tiled_cairo_size = pdfb_size(file);
    state.counters["bytes"] = static_cast<double>(pdfb_tiled_cairo_size);
}
BENCHMARK(BM_pdfwrite_tiled_cairo)->Unit(benchmark::kMillisecond);

void BM_pdfwrite_shaded_cairo(benchmark::State& state) {
    const std::string file = pdfb_dir() + "/shaded_cairo.pdf";
    for (auto _ : state) {
        cairo_surface_t* surf = nullptr;
        cairo_t* cr = pdfb_cairo_page(&surf, file);
        for (int page = 0; page < pdfb_fill_pages; ++page) {
            for (int k = 0; k < pdfb_fills_a_page; ++k) {
                int x, y, rw, rh;
                pdfb_fill_rect(page, k, &x, &y, &rw, &rh);
                float c0[3], c1[3];
                pdfb_shade_colors(k, c0, c1);
                cairo_pattern_t* pat;
                if (k % 2 == 0) {
                    pat = cairo_pattern_create_linear(x, y, x + rw, y + rh);
                } else {
                    const double cx = x + rw / 2.0, cy = y + rh / 2.0;
                    pat = cairo_pattern_create_radial(cx, cy, 0, cx, cy, std::max(rw, rh) / 2.0);
                }
                cairo_pattern_add_color_stop_rgb(pat, 0, c0[0], c0[1], c0[2]);
                cairo_pattern_add_color_stop_rgb(pat, 1, c1[0], c1[1], c1[2]);
                // Continues the end colours beyond the gradient, the counterpart of the two Extend
                // flags in BM_pdfwrite_shaded.
                cairo_pattern_set_extend(pat, CAIRO_EXTEND_PAD);
                cairo_set_source(cr, pat);
                cairo_rectangle(cr, x, y, rw, rh);
                cairo_fill(cr);
                // The context holds its own reference to its source, so the pattern can be
                // released right after the fill.
                cairo_pattern_destroy(pat);
            }
            cairo_show_page(cr);
        }
        cairo_destroy(cr);
        cairo_surface_finish(surf);
        cairo_surface_destroy(surf);
    }
    pdfb_shaded_cairo_size = pdfb_size(file);
    state.counters["bytes"] = static_cast<double>(pdfb_shaded_cairo_size);
}
BENCHMARK(BM_pdfwrite_shaded_cairo)->Unit(benchmark::kMillisecond);
#endif

// ---- Text in a TrueType font -----------------------------------------------------------

constexpr const char* pdfb_tt_file = "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf";
constexpr int pdfb_tt_pages = 100, pdfb_tt_lines = 30, pdfb_tt_cols = 50;
constexpr double pdfb_tt_size = 10;

// Reads the font once and keeps it for the whole process. If the file can't be opened the result
// is empty, which the two TrueType benchmarks take as the sign to skip.
const std::vector<std::uint8_t>& pdfb_tt_bytes() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> b;
        if (std::FILE* f = std::fopen(pdfb_tt_file, "rb")) {
            // An int, so that a 0xFF byte in the font is not mistaken for EOF.
            int c;
            while ((c = std::fgetc(f)) != EOF) b.push_back(static_cast<std::uint8_t>(c));
            std::fclose(f);
        }
        return b;
    }();
    return bytes;
}

// A line of upper-case letters, chosen by a fixed sequence.
std::string pdfb_tt_line(int page, int line) {
    std::string s(pdfb_tt_cols, 'A');
    for (int col = 0; col < pdfb_tt_cols; ++col)
        s[col] = static_cast<char>('A' + (page * 31 + line * 7 + col * 13) % 26);
    return s;
}

// In LiberationSans the letters A to Z are glyphs 36 to 61.
constexpr int pdfb_tt_first_glyph = 36;

// Gives the font code a view into the font bytes without copying them, so the vector behind
// proc_data has to outlive the font. A range outside the file returns a negative code and leaves
// *pdata alone.
int pdfb_tt_string(kq_font_type42* f, std::uint64_t offset, std::uint32_t length, const std::uint8_t** pdata) {
    const auto* b = static_cast<const std::vector<std::uint8_t>*>(f->proc_data);
    // Testing the offset first keeps the subtraction from wrapping, and comparing with the
    // remainder avoids an overflowing offset + length. In a file of 100 bytes, offset 90 allows a
    // length of up to 10.
    if (offset > b->size() || length > b->size() - offset) return -15;
    *pdata = b->data() + offset;
    return 0;
}

long pdfb_tt_ours_size = 0, pdfb_tt_cairo_size = 0;

void BM_pdfwrite_truetype(benchmark::State& state) {
    // Returns before anything is written, so the size stays 0 and main leaves out the size line
    // for this pair.
    if (pdfb_tt_bytes().empty()) {
        state.SkipWithError("LiberationSans not installed");
        return;
    }
    const std::string file = pdfb_dir() + "/truetype.pdf";
    for (auto _ : state) {
        kq_malloc_memory_t* mem = kq_malloc_init();
        kq_iodev_init(mem);
        kx_device* d = nullptr;
        if (kq_copydevice(&d, &kq_pdfwrite_device, mem) < 0) std::abort();
        auto* pdev = static_cast<kx_device_pdf*>(d);
        std::snprintf(pdev->output_file_name, sizeof pdev->output_file_name, "%s", file.c_str());
        kq_state* pgs = kq_state_alloc(mem);
        if (!pgs || kq_setdevice_no_erase(pgs, d) < 0) std::abort();
        kq_font_dir* dir = kq_font_dir_alloc2(mem, mem);
        auto* tt = static_cast<kq_font_type42*>(static_cast<kq_font*>(
            kq_font_base_alloc(mem, &st_kq_font_type42, &kq_font_procs_default, dir, "bench font")));
        if (!dir || !tt) std::abort();
        tt->FontType = ft_TrueType;
        std::snprintf(reinterpret_cast<char*>(tt->font_name.chars), sizeof tt->font_name.chars, "LiberationSans");
        // The length of "LiberationSans" without a terminator. It has to follow any change of the
        // name above.
        tt->font_name.size = 14;
        tt->key_name = tt->font_name;
        // The base font is one unit in size, and kq_scalefont below brings it to 10 points.
        tt->FontMatrix = {1, 0, 0, 1, 0, 0};
        // Points at the vector itself, not at its data, because pdfb_tt_string casts it back to a
        // vector to learn the size. Both this and string_proc are set before kq_type42_font_init,
        // as they are the font's way to its bytes.
        tt->proc_data = const_cast<std::vector<std::uint8_t>*>(&pdfb_tt_bytes());
        tt->string_proc = pdfb_tt_string;
        if (kq_type42_font_init(tt, 0) < 0) std::abort();
        // Replaces the encoding after the font has been initialised. Letters map straight to glyph
        // numbers counted from kq_min_glyph_index: 'C' gives kq_min_glyph_index + 38. Other
        // characters have no glyph.
        tt->procs.encode_char = [](kq_font*, kq_char c, kq_glyph_space_t) -> kq_glyph {
            return c >= 'A' && c <= 'Z' ? kq_min_glyph_index + (c - 'A' + pdfb_tt_first_glyph) : kq_no_glyph;
        };
        // The reverse of encode_char: glyph kq_min_glyph_index + 38 is named "C". The name points
        // into a static array, so it stays valid after the call, and its size of 1 marks off the
        // single letter. Glyphs outside the 26 get a negative code.
        tt->procs.glyph_name = [](kq_font*, kq_glyph g, kq_const_string_name* s) -> int {
            static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
            const kq_glyph first = kq_min_glyph_index + pdfb_tt_first_glyph;
            if (g < first || g >= first + 26) return -21;
            s->data = reinterpret_cast<const std::uint8_t*>(letters + (g - first));
            s->size = 1;
            return 0;
        };
        kq_font* sized = nullptr;
        if (kq_scalefont(dir, tt, pdfb_tt_size, pdfb_tt_size, &sized) < 0 || kq_setfont(pgs, sized) < 0)
            std::abort();
        for (int page = 0; page < pdfb_tt_pages; ++page) {
            for (int line = 0; line < pdfb_tt_lines; ++line) {
                const std::string s = pdfb_tt_line(page, line);
                // The baseline in points from the bottom, from 750 on the first line down to 54 on
                // the last.
                kq_moveto(pgs, 36, 750 - line * 24);
                kq_text_enum_t* pte = nullptr;
                // Only a result of 0 from kq_text_process counts as a finished line. A positive
                // code aborts like an error, since there is nothing here to carry on a partly
                // processed text.
                if (kq_show_begin(pgs, reinterpret_cast<const std::uint8_t*>(s.data()),
                                  static_cast<std::uint32_t>(s.size()), mem, &pte) < 0 ||
                    kq_text_process(pte) != 0)
                    std::abort();
                kq_text_release(pte, "pdfwrite bench");
            }
            if (kq_output_page(pgs, 1, 1) < 0) std::abort();
        }
        kq_state_free_chain(pgs);
        if (kq_closedevice(d) < 0) std::abort();
        rc_decrement(d, "pdfwrite bench");
        // The fonts are freed after the device has been closed: first the scaled font, then the
        // font it was made from, then the directory both belong to.
        kq_free_object(mem, sized, "bench font");
        kq_free_object(mem, tt, "bench font");
        kq_font_dir_free(dir);
        kq_iodev_finit(mem);
        kq_malloc_release(mem);
    }
    pdfb_tt_ours_size = pdfb_size(file);
    state.counters["bytes"] = static_cast<double>(pdfb_tt_ours_size);
    state.counters["pages/s"] = benchmark::Counter(static_cast<double>(pdfb_tt_pages) * state.iterations(),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_pdfwrite_truetype)->Unit(benchmark::kMillisecond);

#ifdef CORVANE_HAVE_CAIRO
void BM_pdfwrite_truetype_cairo(benchmark::State& state) {
    if (pdfb_tt_bytes().empty()) {
        state.SkipWithError("LiberationSans not installed");
        return;
    }
    const std::string file = pdfb_dir() + "/truetype_cairo.pdf";
    for (auto _ : state) {
        FT_Library lib = nullptr;
        FT_Face face = nullptr;
        // FreeType reads from the caller's buffer and does not copy it, so the bytes have to
        // outlive the face. The static vector does.
        if (FT_Init_FreeType(&lib) != 0 ||
            FT_New_Memory_Face(lib, pdfb_tt_bytes().data(), static_cast<FT_Long>(pdfb_tt_bytes().size()), 0,
                               &face) != 0)
            std::abort();
        cairo_font_face_t* ff = cairo_ft_font_face_create_for_ft_face(face, 0);
        cairo_surface_t* surf = cairo_pdf_surface_create(file.c_str(), 612, 792);
        cairo_pdf_surface_restrict_to_version(surf, CAIRO_PDF_VERSION_1_4);
        cairo_t* cr = cairo_create(surf);
        cairo_set_font_face(cr, ff);
        cairo_set_font_size(cr, pdfb_tt_size);
        std::vector<cairo_glyph_t> glyphs(pdfb_tt_cols);
        for (int page = 0; page < pdfb_tt_pages; ++page) {
            for (int line = 0; line < pdfb_tt_lines; ++line) {
                const std::string s = pdfb_tt_line(page, line);
                double x = 36;
                for (int col = 0; col < pdfb_tt_cols; ++col) {
                    // Cairo takes the font's own glyph numbers, so kq_min_glyph_index is not added
                    // here: 'C' is plainly 38.
                    glyphs[col].index = static_cast<unsigned long>(s[col] - 'A' + pdfb_tt_first_glyph);
                    glyphs[col].x = x;
                    // The axis is not flipped in this benchmark, so y counts down from the top: 42
                    // is 792 - 750, the first baseline of the pdfwrite version.
                    glyphs[col].y = 42 + line * 24;
                    cairo_text_extents_t e;
                    // cairo_show_glyphs takes a position for each glyph, so the advances are
                    // measured and added up here. This is part of cairo's time.
                    cairo_glyph_extents(cr, &glyphs[col], 1, &e);
                    x += e.x_advance;
                }
                cairo_show_glyphs(cr, glyphs.data(), pdfb_tt_cols);
            }
            cairo_show_page(cr);
        }
        cairo_destroy(cr);
        cairo_surface_finish(surf);
        cairo_surface_destroy(surf);
        cairo_font_face_destroy(ff);
        // The cairo font face was made from this FreeType face, so it is given up first, and the
        // library goes last.
        FT_Done_Face(face);
        FT_Done_FreeType(lib);
    }
    pdfb_tt_cairo_size = pdfb_size(file);
    state.counters["bytes"] = static_cast<double>(pdfb_tt_cairo_size);
    state.counters["pages/s"] = benchmark::Counter(static_cast<double>(pdfb_tt_pages) * state.iterations(),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_pdfwrite_truetype_cairo)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

int main(int argc, char** argv) {
    // Takes the library's own options out of argv. A filter given there can leave benchmarks
    // unrun, and their size globals then stay 0.
    benchmark::Initialize(&argc, argv);
    corvane::bench::ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Benchmarks are looked up by their registered names, so renaming a function means changing
    // the string here too. The peer comes first, giving cairo's time over ours.
    reporter.print_ratio("200 vector pages to PDF", "BM_pdfwrite_cairo", "BM_pdfwrite",
                         "time cairo / ours (above 1: ours faster)");
    // Besides leaving out unrun pairs, this test keeps the division from meeting a zero or the -1
    // of pdfb_size.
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
    reporter.print_ratio("100 TrueType text pages to PDF", "BM_pdfwrite_truetype_cairo", "BM_pdfwrite_truetype",
                         "time cairo / ours (above 1: ours faster)");
    if (pdfb_tt_ours_size > 0 && pdfb_tt_cairo_size > 0)
        std::printf("100 TrueType text pages to PDF: size ours / cairo = %.3f (%ld / %ld bytes)\n",
                    static_cast<double>(pdfb_tt_ours_size) / pdfb_tt_cairo_size, pdfb_tt_ours_size,
                    pdfb_tt_cairo_size);
    // Copies the four sizes when it is initialised, so it has to stay after
    // RunSpecifiedBenchmarks. Declared earlier, it would hold zeros and no size line would be
    // printed.
    const struct {
        const char* what;
        const char* peer;
        const char* ours;
        long ours_size, cairo_size;
    } fills[] = {
        {"100 tiled-pattern pages to PDF", "BM_pdfwrite_tiled_cairo", "BM_pdfwrite_tiled",
         pdfb_tiled_ours_size, pdfb_tiled_cairo_size},
        {"100 shaded pages to PDF", "BM_pdfwrite_shaded_cairo", "BM_pdfwrite_shaded",
         pdfb_shaded_ours_size, pdfb_shaded_cairo_size},
    };
    for (const auto& f : fills) {
        reporter.print_ratio(f.what, f.peer, f.ours, "time cairo / ours (above 1: ours faster)");
        if (f.ours_size > 0 && f.cairo_size > 0)
            std::printf("%s: size ours / cairo = %.3f (%ld / %ld bytes)\n", f.what,
                        static_cast<double>(f.ours_size) / f.cairo_size, f.ours_size, f.cairo_size);
    }
    // Comes after the last use of the output files. If no benchmark asked for the directory, this
    // call creates it and it is removed at once.
    std::system(("rm -rf '" + pdfb_dir() + "'").c_str());
    benchmark::Shutdown();
    return 0;
}
