// PCL XL paths parsed and painted: a job of 100,000 filled shapes
// (rectangles, ellipses and closed Bezier curves, 600 units per inch) fed
// to the PCL XL interpreter in 8192-byte windows as the driver reads it,
// beside the same fills made directly through the library on the same
// graphics state (the interpreter's overhead), and beside cairo filling
// them on an A1 surface of the same page (300 dpi letter, no
// antialiasing).  Prints peer time / our time for both; the interpreter's
// overhead over the direct calls should stay within 25 %.  Both sides'
// ink is counted first.  PXL_BENCH_KIND=0, 1 or 2 makes every shape a
// rectangle, an ellipse or a Bezier; PXL_BENCH_DUMP=<file> writes the job
// as a file the program can print instead of timing it.
#include <benchmark/benchmark.h>

#include "bench/bench_support.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/device/device_mgmt.h"
#include "base/device/mem_device.h"
#include "base/memory/chunk.h"
#include "base/memory/heap.h"
#include "base/path/arc.h"
#include "base/path/path_construct.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/state/paint_ops.h"
#include "base/stream/iodev.h"
#include "pclxl/pxl_interp.h"
#include "pclxl/testing/pxl_job.h"

#ifdef CORVANE_HAVE_CAIRO
#include <cairo.h>
#endif

namespace corvane {
namespace {

constexpr int shape_count = 100000;
constexpr int dpi = 300, width = 2550, height = 3300;

struct shape {
    int kind;            // 0 rectangle, 1 ellipse, 2 Bezier
    int v[8];            // box, or start point and three curve points (the last two close it)
};

std::vector<shape> make_shapes() {
    std::vector<shape> s;
    std::uint32_t seed = 2024;
    auto rnd = [&seed](int n) {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<int>((seed >> 8) % static_cast<std::uint32_t>(n));
    };
    for (int i = 0; i < shape_count; ++i) {
        const int x = rnd(4800), y = rnd(6300), w = 10 + rnd(200), h = 10 + rnd(200);
        const char* only = std::getenv("PXL_BENCH_KIND");
        shape sh{only ? std::atoi(only) : i % 3, {x, y, x + w, y + h, 0, 0, 0, 0}};
        if (sh.kind == 2) {
            sh.v[2] = x + w;
            sh.v[3] = y - h / 2 < 0 ? 0 : y - h / 2;
            sh.v[4] = x + w;
            sh.v[5] = y + h;
            sh.v[6] = x;
            sh.v[7] = y + h;
        }
        s.push_back(sh);
    }
    return s;
}

std::vector<std::uint8_t> shapes_job(const std::vector<shape>& shapes) {
    testing::pxl_job j;
    for (const shape& s : shapes) {
        if (s.kind == 0) {
            j.box(pxt_uint16_box, {double(s.v[0]), double(s.v[1]), double(s.v[2]), double(s.v[3])});
            j.attr(pxaBoundingBox).op(pxtRectangle);
        } else if (s.kind == 1) {
            j.box(pxt_uint16_box, {double(s.v[0]), double(s.v[1]), double(s.v[2]), double(s.v[3])});
            j.attr(pxaBoundingBox).op(pxtEllipse);
        } else {
            j.op(pxtNewPath).ssp(static_cast<std::int16_t>(s.v[0]), static_cast<std::int16_t>(s.v[1]));
            j.attr(pxaPoint).op(pxtSetCursor);
            j.ssp(static_cast<std::int16_t>(s.v[2]), static_cast<std::int16_t>(s.v[3])).attr(pxaControlPoint1);
            j.ssp(static_cast<std::int16_t>(s.v[4]), static_cast<std::int16_t>(s.v[5])).attr(pxaControlPoint2);
            j.ssp(static_cast<std::int16_t>(s.v[6]), static_cast<std::int16_t>(s.v[7])).attr(pxaEndPoint);
            j.op(pxtBezierPath).op(pxtCloseSubPath).op(pxtPaintPath);
        }
    }
    return j.data();
}

struct interpreter {
    kq_malloc_memory_t* heap = kq_malloc_init();
    kq_memory_t* mem = nullptr;
    pl_interp_t* interp = nullptr;
    pl_interp_instance_t* inst = nullptr;
    pxl_interp_instance_t* pxli = nullptr;
    kx_device_memory* md = nullptr;

    interpreter() {
        if (!heap || kq_memory_chunk_wrap(&mem, heap) < 0) std::abort();
        if (kq_iodev_init(mem) < 0 || pl_allocate_interp(&interp, &pxl_implementation, mem) < 0 ||
            pl_allocate_interp_instance(&inst, interp, mem) < 0 ||
            kq_make_mem_device_with_copydevice(&md, mem_devices[1], mem, 1, nullptr) < 0)
            std::abort();
        md->width = width;
        md->height = height;
        md->HWResolution[0] = md->HWResolution[1] = md->MarginsHWResolution[0] = md->MarginsHWResolution[1] = dpi;
        md->MediaSize[0] = 612;
        md->MediaSize[1] = 792;
        md->bitmap_allocator = mem;
        md->initial_matrix = {dpi / 72.0f, 0, 0, -dpi / 72.0f, 0, float(height)};
        kx_device_retain(md, true);
        if (kq_opendevice(md) < 0 || pl_set_device(inst, md) < 0 || pl_init_job(inst) < 0) std::abort();
        // A session in inches at 600 units (the resident fonts are not
        // needed), then a letter page; the pen null, so shapes are fills.
        pxli = static_cast<pxl_interp_instance_t*>(inst);
        pxli->process_state = 1;
        px_process_init(pxli->st, false);   // little-endian, as the header ")" would say
        pxli->st->macro_state = ptsInSession;
        pxli->pxs->measure = 0;
        pxli->pxs->units_per_measure[0] = pxli->pxs->units_per_measure[1] = 600;
        testing::pxl_job j;
        j.ub(eDefaultDataSource).attr(pxaSourceType).ub(eBinaryLowByteFirst).attr(pxaDataOrg).op(pxtOpenDataSource);
        j.ub(0).attr(pxaMediaSize).op(pxtBeginPage);
        if (feed(j.data()) != 0) std::abort();
        pxli->pxs->pxgs->pen.type = pxpNull;
    }
    ~interpreter() {
        pl_dnit_job(inst);
        pl_remove_device(inst);
        pl_deallocate_interp_instance(inst);
        pl_deallocate_interp(interp);
        kx_device_retain(md, false);
        kq_iodev_finit(mem);
        kq_memory_chunk_release(mem);
        kq_malloc_release(heap);
    }

    // Feeds the bytes as the driver does: 8192-byte windows, the unread
    // tail moved to the front.
    int feed(const std::vector<std::uint8_t>& job) {
        static std::vector<std::uint8_t> buffer(8192);
        std::size_t pos = 0, have = 0;
        while (pos < job.size() || have) {
            const std::size_t n = std::min(buffer.size() - have, job.size() - pos);
            std::memcpy(buffer.data() + have, job.data() + pos, n);
            pos += n;
            have += n;
            pl_read_window_t w;
            pl_read_window_set(&w, buffer.data(), static_cast<std::uint32_t>(have));
            const int code = pl_process(inst, &w);
            if (code < 0) return code;
            const std::size_t left = pl_read_window_avail(&w);
            std::memmove(buffer.data(), buffer.data() + (have - left), left);
            if (left == have && n == 0) break;
            have = left;
        }
        return 0;
    }

    // The same fills through the library.
    void direct(const std::vector<shape>& shapes) {
        kq_state* pgs = pxli->pgs;
        for (const shape& s : shapes) {
            kq_newpath(pgs);
            if (s.kind == 0) {
                kq_moveto(pgs, s.v[0], s.v[1]);
                kq_lineto(pgs, s.v[0], s.v[3]);
                kq_lineto(pgs, s.v[2], s.v[3]);
                kq_lineto(pgs, s.v[2], s.v[1]);
                kq_closepath(pgs);
            } else if (s.kind == 1) {
                kq_matrix save;
                kq_currentmatrix(pgs, &save);
                kq_translate(pgs, (s.v[0] + s.v[2]) / 2.0, (s.v[1] + s.v[3]) / 2.0);
                kq_scale(pgs, (s.v[2] - s.v[0]) / 2.0, (s.v[3] - s.v[1]) / 2.0);
                kq_arc_add(pgs, true, false, 0, 0, 1, 180, -180);
                kq_closepath(pgs);
                kq_setmatrix(pgs, &save);
            } else {
                kq_moveto(pgs, s.v[0], s.v[1]);
                kq_curveto(pgs, s.v[2], s.v[3], s.v[4], s.v[5], s.v[6], s.v[7]);
                kq_closepath(pgs);
            }
            kq_fill(pgs);
        }
    }
};

#ifdef CORVANE_HAVE_CAIRO
void cairo_shapes(cairo_t* cr, const std::vector<shape>& shapes) {
    for (const shape& s : shapes) {
        if (s.kind == 0) {
            cairo_rectangle(cr, s.v[0], s.v[1], s.v[2] - s.v[0], s.v[3] - s.v[1]);
        } else if (s.kind == 1) {
            cairo_save(cr);
            cairo_translate(cr, (s.v[0] + s.v[2]) / 2.0, (s.v[1] + s.v[3]) / 2.0);
            cairo_scale(cr, (s.v[2] - s.v[0]) / 2.0, (s.v[3] - s.v[1]) / 2.0);
            cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
            cairo_restore(cr);
        } else {
            cairo_move_to(cr, s.v[0], s.v[1]);
            cairo_curve_to(cr, s.v[2], s.v[3], s.v[4], s.v[5], s.v[6], s.v[7]);
            cairo_close_path(cr);
        }
        cairo_fill(cr);
    }
}
#endif

void run() {
    const std::vector<shape> shapes = make_shapes();
    const std::vector<std::uint8_t> job = shapes_job(shapes);
    if (const char* dump = std::getenv("PXL_BENCH_DUMP")) {
        // The job as a file the program can print (with a session and page).
        testing::pxl_job head;
        head.begin_session().ub(0).attr(pxaMediaSize).op(pxtBeginPage).ub(0).attr(pxaNullPen).op(pxtSetPenSource);
        std::FILE* f = std::fopen(dump, "wb");
        if (!f) std::abort();
        std::fputs(") HP-PCL XL;2;0\n", f);
        std::fwrite(head.data().data(), 1, head.size(), f);
        std::fwrite(job.data(), 1, job.size(), f);
        std::fputs("\x44\x49\x42", f);
        std::fclose(f);
        return;
    }
    interpreter in;
    std::printf("%d shapes, %zu bytes of PCL XL\n", shape_count, job.size());
    // Both sides must paint the same page.
    auto ink = [&] {
        long n = 0;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) n += (in.md->line_ptrs[y][x >> 3] >> (7 - (x & 7))) & 1;
        return n;
    };
    auto erase = [&] {
        for (int y = 0; y < height; ++y) std::memset(in.md->line_ptrs[y], 0, in.md->raster);
    };
    erase();
    if (in.feed(job) != 0) std::abort();
    const long interpreted = ink();
    erase();
    in.direct(shapes);
    const long direct = ink();
    std::printf("ink: interpreter %ld pixels, direct calls %ld pixels\n", interpreted, direct);
    const double direct_ratio = bench::side_by_side(
        "PCL XL shapes: interpreter vs direct library calls", [&] {
            if (in.feed(job) != 0) std::abort();
        },
        [&] { in.direct(shapes); }, 5);
    std::printf("interpreter overhead over the direct calls: %.1f %% (bar: 25 %%)\n", (1 / direct_ratio - 1) * 100);
#ifdef CORVANE_HAVE_CAIRO
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_A1, width, height);
    cairo_t* cr = cairo_create(surface);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo_scale(cr, 0.5, 0.5);
    bench::side_by_side(
        "PCL XL shapes: interpreter vs cairo", [&] {
            if (in.feed(job) != 0) std::abort();
        },
        [&] { cairo_shapes(cr, shapes); }, 5);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
#else
    std::printf("cairo not available\n");
#endif
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    corvane::run();
    benchmark::Shutdown();
    return 0;
}
