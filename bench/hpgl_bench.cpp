// HP-GL/2 vectors: 100,000 random PD vectors parsed, built into one path and
// stroked onto a 300-dpi letter 1-bit page, the page then written as a raw
// PBM: with the default 0.35 mm pen, with a dashed line type, and with a
// 0.7 mm pen with round ends and joins.  The peer is hp2xx plotting the same
// HP-GL into a PBM at 300 dpi, true size (its 0.3 mm pen for the first, the
// plot's PW for the others).  hp2xx ends every dash round, and a 0.35 mm pen
// always ends lines butt, so the dashed plot uses a 0.5 mm pen with round
// ends: both sides then draw the same dashes.  The two pages are compared
// after aligning their ink centroids; peer time / our time is printed.
// Hatch fills follow: many small hatched rectangles and one large one,
// timed beside hp2xx hatching the same plot.
#include "bench/bench_support.h"
#include "bench/whole_job.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/device/device_mgmt.h"
#include "base/memory/chunk.h"
#include "base/memory/heap.h"
#include "base/stream/iodev.h"
#include "pcl/hpgl/hpgl_commands.h"
#include "pcl/hpgl/hpgl_coords.h"
#include "pcl/hpgl/hpgl_draw.h"
#include "pcl/pcl_interp.h"
#include "pcl/pcl_modules.h"
#include "pcl/pcl_state.h"
#include "pl/pl_interp.h"

namespace corvane {
namespace {

using bench::bits;
using bench::read_page;
using bench::unmatched;

constexpr int w = 2550, h = 3300;   // letter at 300 dpi

struct interpreter {
    kq_malloc_memory_t* heap = kq_malloc_init();
    kq_memory_t* mem = nullptr;
    pl_interp_t* interp = nullptr;
    pl_interp_instance_t* inst = nullptr;
    kx_device_memory* md = nullptr;
    pcl_state_t* pcs = nullptr;
    hpgl_parser_state_t* pgls = nullptr;

    interpreter()
    {
        if (!heap || kq_memory_chunk_wrap(&mem, heap) < 0)
            std::abort();
        if (kq_iodev_init(mem) < 0 || pl_allocate_interp(&interp, &pcl_implementation, mem) < 0 ||
            pl_allocate_interp_instance(&inst, interp, mem) < 0 ||
            kq_make_mem_device_with_copydevice(&md, mem_devices[1], mem, 1, nullptr) < 0)
            std::abort();
        md->width = w;
        md->height = h;
        md->HWResolution[0] = md->HWResolution[1] = md->MarginsHWResolution[0] = md->MarginsHWResolution[1] = 300;
        md->MediaSize[0] = 612;
        md->MediaSize[1] = 792;
        md->bitmap_allocator = mem;
        md->initial_matrix = {300.0f / 72, 0, 0, -300.0f / 72, 0, float(h)};
        kx_device_retain(md, true);
        if (kq_opendevice(md) < 0 || pl_set_device(inst, md) < 0)
            std::abort();
        pcs = pcl_get_gstate(inst);
        if (hpgl_init_command_index(&pgls, mem) < 0)
            std::abort();
        for (const hpgl_command_list_t* list : {pgconfig_commands, pgvector_commands, pgpoly_commands,
                                                pglfill_commands, pgchar_commands, pglabel_commands,
                                                pgcolor_commands})
            hpgl_define_commands(list, pgls);
        pcs->g.line_type.is_solid = 1;
    }
    ~interpreter()
    {
        hpgl_free_command_index(pgls, mem);
        pl_remove_device(inst);
        pl_deallocate_interp_instance(inst);
        pl_deallocate_interp(interp);
        kx_device_retain(md, false);
        kq_iodev_finit(mem);
        kq_memory_chunk_release(mem);
        kq_malloc_release(heap);
    }

    // 0, or the error that stopped the plot.
    int plot(const std::string& text)
    {
        for (int y = 0; y < h; ++y)
            std::memset(md->line_ptrs[y], 0, md->raster);
        pl_read_window_t win;
        pl_read_window_set(&win, reinterpret_cast<const std::uint8_t*>(text.data()),
                           static_cast<std::uint32_t>(text.size()));
        // A plot that failed before leaves nothing behind.
        hpgl_process_init(pgls);
        int code = hpgl_clear_current_path(pcs);
        while (code >= 0 && pl_read_window_avail(&win) > 0 && !pgls->command)
            code = hpgl_process(pgls, pcs, &win);
        if (code >= 0)
            code = hpgl_draw_current_path(pcs, hpgl_rm_vector);
        if (code >= 0 && pgls->command)
            code = -1;   // cut in the middle of a command: never at the end of this text
        return code;
    }
    void write_pbm(const std::string& file) const
    {
        std::FILE* f = std::fopen(file.c_str(), "wb");
        if (!f)
            std::abort();
        std::fprintf(f, "P4\n%d %d\n", w, h);
        for (int y = 0; y < h; ++y)
            std::fwrite(md->line_ptrs[y], 1, (w + 7) / 8, f);
        std::fclose(f);
    }
    bits page() const
    {
        bits b;
        b.width = w, b.height = h;
        b.v.resize(std::size_t(w) * h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                b.v[std::size_t(y) * w + x] = (md->line_ptrs[y][x >> 3] >> (7 - (x & 7))) & 1;
        return b;
    }
};

}  // namespace
}  // namespace corvane

int main(int argc, char** argv)
{
    using namespace corvane;
    bench::spawner helper;
    const bool have_helper = helper.start();
    // The program beside this benchmark's folder (build/bench/corvane), or $CORVANE.
    std::string program = std::getenv("CORVANE") ? std::getenv("CORVANE") : "";
    if (program.empty() && argc > 0) {
        std::string self = argv[0];
        const std::size_t slash = self.rfind('/');
        program = (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/../corvane";
    }
    // 100,000 vectors of up to 1/8 inch, wandering inside the picture frame.
    const std::string text = bench::hpgl_random_plot();

    char tmpl[] = "/tmp/corvane_hpgl_bench_XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    const std::string dir = tmpl, in = dir + "/plot.hpgl", ours_pbm = dir + "/ours.pbm", peer_pbm = dir + "/peer.pbm";
    interpreter it;
    int status = 0;
    const bool have_peer = std::system("command -v hp2xx >/dev/null 2>&1") == 0;

    struct variant {
        const char* title;
        // Run after IN on both sides.  Unless they set a pen width (PW),
        // hp2xx is given its 0.3 mm pen, the nearest to our default 0.35 mm.
        const char* attributes;
    };
    const variant variants[] = {
        {"100,000 PD vectors, 300-dpi 1-bit page", nullptr},
        {"100,000 PD vectors, LT2,4.1,1 dashes, 0.5 mm pen, round ends", "PW0.5;LT2,4.1,1;LA1,4,2,4;"},
        {"100,000 PD vectors, 0.7 mm pen, round ends and joins", "PW0.7;LA1,4,2,4;"},
    };
    for (const variant& v : variants) {
        const std::string ours_text = v.attributes ? std::string("IN;SP1;") + v.attributes + text : text;
        {
            std::ofstream f(in, std::ios::binary);
            f << "IN;SP1;" << (v.attributes ? v.attributes : "") << text << "PU;";
        }
        const bool sets_width = v.attributes && std::strstr(v.attributes, "PW");
        const std::string cmd = std::string("hp2xx -q -m pbm -d 300 -t ") + (sets_width ? "" : "-p 3 ") + "-f " +
                                peer_pbm + " " + in + " >/dev/null 2>&1";
        // A plot that fails is reported and not timed.
        const int code = it.plot(ours_text);
        if (code < 0) {
            std::printf("%s: our plot failed with %d\n", v.title, code);
            status = 1;
            continue;
        }
        if (!have_peer) {
            const std::string title = std::string(v.title) + " (no hp2xx)";
            bench::side_by_side(title.c_str(), [&] { it.plot(ours_text), it.write_pbm(ours_pbm); }, [] {}, 5);
            continue;
        }
        bench::side_by_side(
            v.title, [&] { it.plot(ours_text), it.write_pbm(ours_pbm); },
            [&] {
                if (std::system(cmd.c_str()) != 0)
                    std::abort();
            },
            5);
        bits theirs;
        const bits ours = it.page();
        if (!read_page(peer_pbm, &theirs)) {
            std::printf("outputs: could not read hp2xx's page\n");
            return 1;
        }
        long ink = 0, peer_ink = 0;
        for (auto b : ours.v)
            ink += b;
        for (auto b : theirs.v)
            peer_ink += b;
        // Aligned by the ink centroids: the miter spikes of sharp turns
        // (hp2xx joins round) move a bounding box but hardly the centroid.
        auto centroid = [](const bits& p, double c[2]) {
            double sx = 0, sy = 0, n = 0;
            for (int y = 0; y < p.height; ++y)
                for (int x = 0; x < p.width; ++x)
                    if (p.at(x, y))
                        sx += x, sy += y, n += 1;
            c[0] = sx / n, c[1] = sy / n;
        };
        double ca[2], cb[2];
        centroid(ours, ca);
        centroid(theirs, cb);
        const int dx = int(std::lround(cb[0] - ca[0])), dy = int(std::lround(cb[1] - ca[1]));
        const long miss_ours = unmatched(ours, theirs, dx, dy);
        const long miss_peer = unmatched(theirs, ours, -dx, -dy);
        // hp2xx's pen is thinner and joins round where ours mitres, its dashes
        // are a little longer, and its page scale differs from 1016 units per
        // inch by a few tenths of a percent, which shifts far vectors by
        // pixels: the pages agree when the ink differs by less than a tenth
        // either way.
        const bool agree = miss_ours < ink / 10 && miss_peer < peer_ink / 10;
        std::printf("outputs: ink ours %ld px, peer %ld px; ours not within 2 px of peer ink %ld, peer not within "
                    "2 px of ours %ld: %s\n",
                    ink, peer_ink, miss_ours, miss_peer, agree ? "agree" : "DIFFER");
        if (!agree)
            status = 1;
    }
    // Hatch fills (FT3 and FT4): 2,000 small rectangles, cross-hatched 0.5 mm
    // apart at 45 degrees, solid and dashed, then a page-sized rectangle
    // hatched 0.1 mm apart.  The small rectangles' lines are short, so what
    // each line costs beyond its pixels shows; the large one is mostly
    // pixels.  hp2xx plots the same; its hatch lines start from another
    // phase and its thinnest pen is wider than our one pixel, so the pages
    // are not compared, only their ink reported.
    {
        std::mt19937 rng(2000);
        std::uniform_int_distribution<int> at_x(200, 7600), at_y(200, 9600), side(40, 400);
        std::string rects;
        for (int i = 0; i < 2000; ++i)
            rects += "PA" + std::to_string(at_x(rng)) + "," + std::to_string(at_y(rng)) + ";RR" +
                     std::to_string(side(rng)) + "," + std::to_string(side(rng)) + ";";
        const variant hatches[] = {
            {"2,000 rectangles, FT4 0.5 mm at 45 degrees", "FT4,20,45;"},
            {"2,000 rectangles, FT4, LT2,1,1 dashes", "LT2,1,1;FT4,20,45;"},
            {"page-sized rectangle, FT3 0.1 mm at 30 degrees", "FT3,4,30;PA200,200;RR7600,9600;"},
        };
        for (const variant& v : hatches) {
            const bool whole_page = std::strstr(v.attributes, "RR7600") != nullptr;
            const std::string plot = std::string("IN;SP1;PW0;") + v.attributes + (whole_page ? "" : rects);
            {
                std::ofstream f(in, std::ios::binary);
                f << plot << "PU;";
            }
            const int code = it.plot(plot);
            if (code < 0) {
                std::printf("%s: our plot failed with %d\n", v.title, code);
                status = 1;
                continue;
            }
            // hp2xx's thinnest pen (0.1 mm) for our one-pixel PW0.
            const std::string cmd = "hp2xx -q -m pbm -d 300 -t -p 1 -f " + peer_pbm + " " + in + " >/dev/null 2>&1";
            const std::string title = std::string(v.title) + (have_peer ? "" : " (no hp2xx)");
            bench::side_by_side(
                title.c_str(), [&] { it.plot(plot), it.write_pbm(ours_pbm); },
                [&] {
                    if (have_peer && std::system(cmd.c_str()) != 0)
                        std::abort();
                },
                5);
            bits theirs;
            if (have_peer && read_page(peer_pbm, &theirs)) {
                long ink = 0, peer_ink = 0;
                for (auto b : it.page().v)
                    ink += b;
                for (auto b : theirs.v)
                    peer_ink += b;
                std::printf("ink: ours %ld px, peer %ld px\n", ink, peer_ink);
            }
        }
    }

    // The same plot wrapped in PCL, through the whole program (job parsing,
    // page set-up, the PCL page written as a raw PBM) against hp2xx on the
    // bare plot, each a process of its own: time ratio and peak memory.
    if (have_peer && have_helper && access(program.c_str(), X_OK) == 0) {
        const std::string job = dir + "/plot.pcl";
        {
            std::ofstream f(job, std::ios::binary);
            f << "\033E\033%0BIN;SP1;" << text << "PU;\033%0A\033E";
            std::ofstream g(in, std::ios::binary);
            g << "IN;SP1;" << text << "PU;";
        }
        const std::vector<std::string> ours_cmd = {program, "-dNOPAUSE", "-sDEVICE=pbmraw", "-r300",
                                                   "-sOutputFile=" + ours_pbm, job};
        const std::vector<std::string> peer_cmd = {"hp2xx", "-q", "-m", "pbm", "-d", "300", "-t", "-p", "3", "-f",
                                                   peer_pbm, in};
        std::remove(ours_pbm.c_str());
        std::remove(peer_pbm.c_str());
        long ours_kib = 0, peer_kib = 0;
        int ours_status = 0, peer_status = 0;
        bench::side_by_side(
            "PCL-wrapped 100,000 vectors, corvane to pbmraw", [&] { ours_status = helper.run(ours_cmd, &ours_kib); },
            [&] { peer_status = helper.run(peer_cmd, &peer_kib); }, 5);
        std::printf("peak memory: ours %ld KiB, peer %ld KiB\n", ours_kib, peer_kib);
        bits ours, theirs;
        if (ours_status != 0 || peer_status != 0 || !read_page(ours_pbm, &ours) || !read_page(peer_pbm, &theirs)) {
            std::printf("through the program: a run failed (ours %d, peer %d)\n", ours_status, peer_status);
            status = 1;
        } else {
            long ink = 0, peer_ink = 0;
            double ca[2] = {0, 0}, cb[2] = {0, 0};
            for (int pass = 0; pass < 2; ++pass) {
                const bits& p = pass ? theirs : ours;
                double* c = pass ? cb : ca;
                long& n = pass ? peer_ink : ink;
                for (int y = 0; y < p.height; ++y)
                    for (int x = 0; x < p.width; ++x)
                        if (p.at(x, y))
                            c[0] += x, c[1] += y, ++n;
                if (n)
                    c[0] /= double(n), c[1] /= double(n);
            }
            const int dx = int(std::lround(cb[0] - ca[0])), dy = int(std::lround(cb[1] - ca[1]));
            const long miss_ours = unmatched(ours, theirs, dx, dy);
            const long miss_peer = unmatched(theirs, ours, -dx, -dy);
            const bool agree = ink > 0 && miss_ours < ink / 10 && miss_peer < peer_ink / 10;
            std::printf("outputs: ink ours %ld px, peer %ld px; ours not within 2 px of peer ink %ld, peer not within "
                        "2 px of ours %ld: %s\n",
                        ink, peer_ink, miss_ours, miss_peer, agree ? "agree" : "DIFFER");
            if (!agree)
                status = 1;
        }
        std::remove(job.c_str());
    } else {
        std::printf("through the program: skipped (no hp2xx, or no program at %s)\n", program.c_str());
    }

    std::remove(in.c_str());
    std::remove(ours_pbm.c_str());
    std::remove(peer_pbm.c_str());
    rmdir(dir.c_str());
    return status;
}
