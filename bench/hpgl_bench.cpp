// HP-GL/2 vectors: 100,000 random PD vectors parsed, built into one path and
// stroked onto a 300-dpi letter 1-bit page, the page then written as a raw
// PBM: with the default 0.35 mm pen, with a dashed line type, and with a
// 0.7 mm pen with round ends and joins.  The peer is hp2xx plotting the same
// HP-GL into a PBM at 300 dpi, true size (its 0.3 mm pen for the first, the
// plot's PW for the others).  The two pages are compared after aligning their
// ink centroids; peer time / our time is printed.
#include "bench/bench_support.h"

#include <cmath>
#include <cstdio>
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

constexpr int w = 2550, h = 3300;   // letter at 300 dpi

struct bits {
    int width = 0, height = 0;
    std::vector<std::uint8_t> v;   // 1 = ink
    bool at(int x, int y) const { return x >= 0 && y >= 0 && x < width && y < height && v[std::size_t(y) * width + x]; }
};

bool read_pbm(const std::string& file, bits* out)
{
    std::ifstream in(file, std::ios::binary);
    std::string magic, comment;
    in >> magic >> std::ws;
    while (in.peek() == '#')
        std::getline(in, comment), in >> std::ws;
    in >> out->width >> std::ws;
    while (in.peek() == '#')
        std::getline(in, comment), in >> std::ws;
    in >> out->height;
    in.get();
    if (magic != "P4" || out->width <= 0 || out->height <= 0)
        return false;
    const int row = (out->width + 7) / 8;
    std::vector<std::uint8_t> data(std::size_t(row) * out->height);
    in.read(reinterpret_cast<char*>(data.data()), std::streamsize(data.size()));
    out->v.assign(std::size_t(out->width) * out->height, 0);
    for (int y = 0; y < out->height; ++y)
        for (int x = 0; x < out->width; ++x)
            out->v[std::size_t(y) * out->width + x] = (data[std::size_t(y) * row + x / 8] >> (7 - x % 8)) & 1;
    return bool(in);
}

// Ink of `a` with no ink of `b` within two pixels (b shifted by dx, dy).
long unmatched(const bits& a, const bits& b, int dx, int dy)
{
    long n = 0;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
            if (!a.at(x, y))
                continue;
            bool found = false;
            for (int j = -2; j <= 2 && !found; ++j)
                for (int i = -2; i <= 2 && !found; ++i)
                    found = b.at(x + dx + i, y + dy + j);
            n += !found;
        }
    return n;
}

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

// Runs a program with its output discarded; its exit status, and its peak
// resident size in KiB.
int run_measured(const std::vector<std::string>& args, long* peak_kib)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        const int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0)
            dup2(null_fd, 1), dup2(null_fd, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int wstatus = 0;
    struct rusage ru {};
    if (wait4(pid, &wstatus, 0, &ru) != pid)
        return -1;
    *peak_kib = ru.ru_maxrss;
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

// A peak resident size is a high-water mark that a child inherits from the
// process it was forked from (it survives exec), so the programs are started
// by a small helper forked before the benchmark allocates anything.
struct spawner {
    int to = -1, from = -1;
    pid_t pid = -1;

    bool start()
    {
        int down[2], up[2];
        if (pipe(down) != 0 || pipe(up) != 0)
            return false;
        pid = fork();
        if (pid < 0)
            return false;
        if (pid == 0) {
            close(down[1]), close(up[0]);
            for (;;) {
                std::uint32_t size = 0;
                if (read(down[0], &size, sizeof size) != sizeof size)
                    _exit(0);
                std::string packed(size, '\0');
                if (read(down[0], packed.data(), size) != static_cast<ssize_t>(size))
                    _exit(1);
                std::vector<std::string> args;
                for (std::size_t p = 0, q; (q = packed.find('\0', p)) != std::string::npos; p = q + 1)
                    args.push_back(packed.substr(p, q - p));
                long kib = 0;
                const long result[2] = {run_measured(args, &kib), kib};
                if (write(up[1], result, sizeof result) != sizeof result)
                    _exit(1);
            }
        }
        close(down[0]), close(up[1]);
        to = down[1], from = up[0];
        return true;
    }
    // Runs a program through the helper: its exit status and peak size.
    int run(const std::vector<std::string>& args, long* peak_kib)
    {
        std::string packed;
        for (const std::string& a : args)
            packed += a + '\0';
        const auto size = static_cast<std::uint32_t>(packed.size());
        long result[2] = {-1, 0};
        if (write(to, &size, sizeof size) != sizeof size ||
            write(to, packed.data(), size) != static_cast<ssize_t>(size) ||
            read(from, result, sizeof result) != sizeof result)
            return -1;
        *peak_kib = result[1];
        return static_cast<int>(result[0]);
    }
    ~spawner()
    {
        if (pid > 0) {
            close(to), close(from);
            waitpid(pid, nullptr, 0);
        }
    }
};

}  // namespace
}  // namespace corvane

int main(int argc, char** argv)
{
    using namespace corvane;
    spawner helper;
    const bool have_helper = helper.start();
    // The program beside this benchmark's folder (build/bench/corvane), or $CORVANE.
    std::string program = std::getenv("CORVANE") ? std::getenv("CORVANE") : "";
    if (program.empty() && argc > 0) {
        std::string self = argv[0];
        const std::size_t slash = self.rfind('/');
        program = (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/../corvane";
    }
    // 100,000 vectors of up to 1/8 inch, wandering inside the picture frame.
    std::mt19937 rng(100000);
    std::uniform_real_distribution<double> step(-120, 120);
    constexpr int count = 100000;
    std::string text = "PU4000,5000;PD";
    double x = 4000, y = 5000;
    for (int i = 0; i < count; ++i) {
        x = std::clamp(x + step(rng), 200.0, 7800.0);
        y = std::clamp(y + step(rng), 200.0, 9800.0);
        // 100 pairs to a command.
        text += std::to_string(int(x)) + "," + std::to_string(int(y)) +
                (i + 1 == count ? ";" : (i + 1) % 100 == 0 ? ";PD" : ",");
    }

    char tmpl[] = "/tmp/corvane_hpgl_bench_XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    const std::string dir = tmpl, in = dir + "/plot.hpgl", ours_pbm = dir + "/ours.pbm", peer_pbm = dir + "/peer.pbm";
    interpreter it;
    int status = 0;
    const bool have_peer = std::system("command -v hp2xx >/dev/null 2>&1") == 0;

    struct variant {
        const char* title;
        const char* attributes;   // run after IN on both sides; none: the default pen, hp2xx's 0.3 mm
    };
    const variant variants[] = {
        {"100,000 PD vectors, 300-dpi 1-bit page", nullptr},
        {"100,000 PD vectors, LT2,4.1,1 dashes", "LT2,4.1,1;"},
        {"100,000 PD vectors, 0.7 mm pen, round ends and joins", "PW0.7;LA1,4,2,4;"},
    };
    for (const variant& v : variants) {
        const std::string ours_text = v.attributes ? std::string("IN;SP1;") + v.attributes + text : text;
        {
            std::ofstream f(in, std::ios::binary);
            f << "IN;SP1;" << (v.attributes ? v.attributes : "") << text << "PU;";
        }
        const std::string cmd = std::string("hp2xx -q -m pbm -d 300 -t ") + (v.attributes ? "" : "-p 3 ") + "-f " +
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
        if (!read_pbm(peer_pbm, &theirs)) {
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
        if (ours_status != 0 || peer_status != 0 || !read_pbm(ours_pbm, &ours) || !read_pbm(peer_pbm, &theirs)) {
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
