// The PCL XL writer: a 100,000-vector HP-GL/2 plot (the random walk of
// hpgl_bench) drawn by the PCL interpreter onto the "pxlmono" device, one
// page of PCL XL written to a file per round; beside it cairo's PDF surface
// writing the same polyline, stroked with the same pen, one page per round.
// A second pair times the writer alone: the same polyline stroked through
// the library's path calls on "pxlmono", against the same cairo work.
// peer time / our time is printed (above 1: ours is faster).
#include "bench/bench_support.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "base/device/device_mgmt.h"
#include "base/devices/pclxl/pclxl_device.h"
#include "base/memory/chunk.h"
#include "base/memory/heap.h"
#include "base/path/path_construct.h"
#include "base/state/gstate.h"
#include "base/state/paint_ops.h"
#include "base/stream/iodev.h"
#include "pcl/hpgl/hpgl_commands.h"
#include "pcl/hpgl/hpgl_coords.h"
#include "pcl/hpgl/hpgl_draw.h"
#include "pcl/pcl_interp.h"
#include "pcl/pcl_modules.h"
#include "pcl/pcl_state.h"
#include "pl/pl_interp.h"

#ifdef CORVANE_HAVE_CAIRO
#include <cairo-pdf.h>
#include <cairo.h>
#endif

namespace corvane {
namespace {

// Plotter units (1016 per inch) to points, y down from the top of a letter
// page as the PCL picture frame places them.
constexpr double pu_to_pt = 72.0 / 1016.0;

struct writer_setup {
    kq_malloc_memory_t* heap = kq_malloc_init();
    kq_memory_t* mem = nullptr;
    kx_device* dev = nullptr;

    explicit writer_setup(const std::string& file) {
        if (!heap || kq_memory_chunk_wrap(&mem, heap) < 0 || kq_iodev_init(mem) < 0) std::abort();
        if (kq_copydevice(&dev, &kq_pxlmono_device, mem) < 0) std::abort();
        auto* px = static_cast<kx_device_pclxl*>(dev);
        std::snprintf(px->output_file_name, sizeof px->output_file_name, "%s", file.c_str());
        if (kq_opendevice(dev) < 0) std::abort();
    }
    ~writer_setup() {
        kq_closedevice(dev);
        rc_decrement(dev, "pxl_writer_bench");
        kq_iodev_finit(mem);
        kq_memory_chunk_release(mem);
        kq_malloc_release(heap);
    }
    // Ends the page: it is written to the file.
    void output_page() {
        if (dev->procs.output_page(dev, 1, 1) < 0) std::abort();
    }
};

// The HP-GL/2 interpreter of a PCL instance drawing on the writer.
struct plotter {
    writer_setup& w;
    pl_interp_t* interp = nullptr;
    pl_interp_instance_t* inst = nullptr;
    pcl_state_t* pcs = nullptr;
    hpgl_parser_state_t* pgls = nullptr;

    explicit plotter(writer_setup& setup) : w(setup) {
        if (pl_allocate_interp(&interp, &pcl_implementation, w.mem) < 0 ||
            pl_allocate_interp_instance(&inst, interp, w.mem) < 0 || pl_set_device(inst, w.dev) < 0)
            std::abort();
        pcs = pcl_get_gstate(inst);
        if (hpgl_init_command_index(&pgls, w.mem) < 0) std::abort();
        for (const hpgl_command_list_t* list : {pgconfig_commands, pgvector_commands, pgpoly_commands,
                                                pglfill_commands, pgchar_commands, pglabel_commands,
                                                pgcolor_commands})
            hpgl_define_commands(list, pgls);
        pcs->g.line_type.is_solid = 1;
    }
    ~plotter() {
        hpgl_free_command_index(pgls, w.mem);
        pl_remove_device(inst);
        pl_deallocate_interp_instance(inst);
        pl_deallocate_interp(interp);
    }
    int plot(const std::string& text) {
        pl_read_window_t win;
        pl_read_window_set(&win, reinterpret_cast<const std::uint8_t*>(text.data()),
                           static_cast<std::uint32_t>(text.size()));
        hpgl_process_init(pgls);
        int code = hpgl_clear_current_path(pcs);
        while (code >= 0 && pl_read_window_avail(&win) > 0 && !pgls->command) code = hpgl_process(pgls, pcs, &win);
        if (code >= 0) code = hpgl_draw_current_path(pcs, hpgl_rm_vector);
        return code;
    }
};

long file_size(const std::string& name) {
    struct stat st {};
    return ::stat(name.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

#ifdef CORVANE_HAVE_CAIRO
// cairo writing the polyline (points in points, y down) as one PDF page.
void cairo_pdf_page(const std::string& file, const std::vector<double>& pts, double pen_pt) {
    cairo_surface_t* s = cairo_pdf_surface_create(file.c_str(), 612, 792);
    cairo_t* cr = cairo_create(s);
    cairo_set_line_width(cr, pen_pt);
    cairo_move_to(cr, pts[0], pts[1]);
    for (std::size_t i = 2; i + 1 < pts.size(); i += 2) cairo_line_to(cr, pts[i], pts[i + 1]);
    cairo_stroke(cr);
    cairo_show_page(cr);
    cairo_destroy(cr);
    cairo_surface_finish(s);
    cairo_surface_destroy(s);
}
#endif

}  // namespace
}  // namespace corvane

int main() {
    using namespace corvane;
    // 100,000 vectors of up to 1/8 inch, wandering inside the picture frame.
    std::mt19937 rng(100000);
    std::uniform_real_distribution<double> step(-120, 120);
    constexpr int count = 100000;
    std::string text = "IN;SP1;PU4000,5000;PD";
    double x = 4000, y = 5000;
    std::vector<double> pts = {x * pu_to_pt, 792 - y * pu_to_pt};
    for (int i = 0; i < count; ++i) {
        x = std::clamp(x + step(rng), 200.0, 7800.0);
        y = std::clamp(y + step(rng), 200.0, 9800.0);
        text += std::to_string(int(x)) + "," + std::to_string(int(y)) +
                (i + 1 == count ? ";" : (i + 1) % 100 == 0 ? ";PD" : ",");
        pts.push_back(int(x) * pu_to_pt);
        pts.push_back(792 - int(y) * pu_to_pt);
    }
    text += "PU;";
    char tmpl[] = "/tmp/corvane_pxl_writer_bench_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    const std::string ours_file = dir + "/plot.pxl", peer_file = dir + "/plot.pdf";
    const double pen_pt = 0.35 / 25.4 * 72;   // the default 0.35 mm pen
    int status = 0;
    {
        writer_setup w(ours_file);
        plotter p(w);
        // One page first: it must draw, and its size is reported.
        if (p.plot(text) < 0) {
            std::printf("our plot failed\n");
            return 1;
        }
        w.output_page();
        const long one_page = file_size(ours_file);
        auto ours = [&] {
            if (p.plot(text) < 0) std::abort();
            w.output_page();
        };
#ifdef CORVANE_HAVE_CAIRO
        bench::side_by_side("100,000 HP-GL/2 vectors: pxlmono vs cairo PDF", ours,
                            [&] { cairo_pdf_page(peer_file, pts, pen_pt); }, 7);
        std::printf("file sizes: ours %ld bytes per page, cairo %ld bytes\n", one_page, file_size(peer_file));
#else
        bench::side_by_side("100,000 HP-GL/2 vectors: pxlmono (no cairo)", ours, [] {}, 7);
        (void)one_page;
#endif
    }
    {
        // The writer alone: the polyline stroked through the library.
        writer_setup w(ours_file);
        kq_state* pgs = kq_state_alloc(w.mem);
        if (!pgs || kq_setdevice(pgs, w.dev) < 0 || kq_initgraphics(pgs) < 0) std::abort();
        auto ours = [&] {
            // Device space of the default matrix is y-up points.
            kq_newpath(pgs);
            kq_setlinewidth(pgs, pen_pt);
            kq_moveto(pgs, pts[0], 792 - pts[1]);
            for (std::size_t i = 2; i + 1 < pts.size(); i += 2) kq_lineto(pgs, pts[i], 792 - pts[i + 1]);
            if (kq_stroke(pgs) < 0) std::abort();
            w.output_page();
        };
#ifdef CORVANE_HAVE_CAIRO
        bench::side_by_side("100,000-segment polyline: writer vs cairo PDF", ours,
                            [&] { cairo_pdf_page(peer_file, pts, pen_pt); }, 7);
#else
        bench::side_by_side("100,000-segment polyline: writer (no cairo)", ours, [] {}, 7);
#endif
        kq_state_free(pgs);
    }
    std::remove(ours_file.c_str());
    std::remove(peer_file.c_str());
    ::rmdir(dir.c_str());
    return status;
}
