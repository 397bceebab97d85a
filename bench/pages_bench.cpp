// Whole PCL raster jobs through the corvane program, timed beside netpbm's
// pnmtopng encoding the same page raster:
//   - a letter page at 600 dpi sent as one raster with PackBits rows
//     (ESC*b2M) to pbmraw;
//   - a letter page at 300 dpi to png16m (24 bits per pixel).
// Our side is the whole run (process start, PJL and PCL parsing,
// decompression, rendering, writing the file); the peer side is pnmtopng
// reading the finished page as PNM and writing a PNG.  Before timing, both
// outputs are decoded and must hold the same pixels.
//
// The program looks for corvane beside the bench folder of its build
// (build/bench/corvane) unless CORVANE is set.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "bench/bench_support.h"

namespace {

std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

int run(const std::string& command)
{
    return std::system(command.c_str());
}

// The pixel data of a PNM file: everything after the header's maxval line
// (or the size line of a PBM); comments skipped.
std::string pnm_pixels(const std::string& pnm)
{
    std::size_t pos = 0;
    int fields = pnm.compare(0, 2, "P4") == 0 ? 3 : 4;
    while (fields > 0 && pos < pnm.size()) {
        while (pos < pnm.size() && std::isspace(static_cast<unsigned char>(pnm[pos])))
            ++pos;
        if (pnm[pos] == '#') {
            pos = pnm.find('\n', pos);
            continue;
        }
        while (pos < pnm.size() && !std::isspace(static_cast<unsigned char>(pnm[pos])))
            ++pos;
        --fields;
    }
    return pnm.substr(pos + 1);
}

std::string packbits(const std::string& r)
{
    std::string out;
    std::size_t i = 0;
    while (i < r.size()) {
        std::size_t n = 1;
        while (i + n < r.size() && r[i + n] == r[i] && n < 128)
            ++n;
        if (n >= 2) {
            out += static_cast<char>(257 - n);
            out += r[i];
            i += n;
            continue;
        }
        std::size_t j = i;
        while (j < r.size() && j - i < 128 && !(j + 2 < r.size() && r[j] == r[j + 1] && r[j] == r[j + 2]))
            ++j;
        out += static_cast<char>(j - i - 1);
        out += r.substr(i, j - i);
        i = j;
    }
    return out;
}

// A page-filling raster at `res` dpi (8 x 10.5 in): bands of runs, text-like
// noise and blank stretches, PackBits rows, inside a PJL job.
std::string page_job(int res)
{
    const int w = 8 * res, h = res * 21 / 2;
    std::mt19937 rng(7);
    std::string job = "\033%-12345X@PJL ENTER LANGUAGE = PCL\r\n\033E\033*p0x0Y\033*t" + std::to_string(res) +
                      "R\033*r" + std::to_string(w) + "S\033*b2M\033*r1A";
    std::string row(static_cast<std::size_t>(w / 8), '\0');
    for (int y = 0; y < h; ++y) {
        const int band = (y / (res / 4)) % 4;
        for (std::size_t b = 0; b < row.size(); ++b) {
            if (band == 0)
                row[b] = 0;
            else if (band == 1)
                row[b] = static_cast<char>(((b / 16 + y / 8) % 2) ? 0xff : 0);
            else if (band == 2)
                row[b] = static_cast<char>(rng() % 5 == 0 ? rng() : 0);
            else
                row[b] = static_cast<char>((b % 40) < 25 && (y % 12) < 9 ? rng() & rng() : 0);
        }
        const std::string d = packbits(row);
        job += "\033*b" + std::to_string(d.size()) + "W" + d;
    }
    job += "\033*rB\f\033E\033%-12345X";
    return job;
}

std::string corvane_program()
{
    if (const char* env = std::getenv("CORVANE"))
        return env;
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return "corvane";
    std::string path(self, static_cast<std::size_t>(n));
    path = path.substr(0, path.rfind('/'));   // .../bench
    return path.substr(0, path.rfind('/')) + "/corvane";
}

}  // namespace

int main()
{
    const std::string corvane = corvane_program();
    if (access(corvane.c_str(), X_OK) != 0) {
        std::printf("pages_bench: %s not found (build the corvane target, or set CORVANE)\n", corvane.c_str());
        return 0;
    }
    char tmpl[] = "/tmp/corvane_pages_bench_XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    const std::string dir = tmpl;
    struct bench_case {
        const char* what;
        int res;
        const char* device;
        const char* pnm_device;   // the same page as PNM, for the peer
        const char* ext;
    };
    const bench_case cases[] = {
        {"600-dpi mode-2 letter page to pbmraw", 600, "pbmraw", "pbmraw", "pbm"},
        {"300-dpi letter page to png16m", 300, "png16m", "ppmraw", "png"},
    };
    int status = 0;
    for (const bench_case& c : cases) {
        const std::string job = dir + "/job" + std::to_string(c.res) + ".pcl";
        std::ofstream(job, std::ios::binary) << page_job(c.res);
        const std::string common = corvane + " -dNOPAUSE -r" + std::to_string(c.res) + " ";
        const std::string ours_out = dir + "/ours." + c.ext, page = dir + "/page.pnm", peer_out = dir + "/peer.png";
        const std::string ours = common + "-sDEVICE=" + c.device + " -sOutputFile=" + ours_out + " " + job;
        // -force: the PNG keeps the PNM layout (RGB stays RGB, as ours).
        const std::string peer = "pnmtopng -force " + page + " > " + peer_out + " 2>/dev/null";
        // The page as PNM once, then both outputs decoded and compared.
        if (run(common + "-sDEVICE=" + c.pnm_device + " -sOutputFile=" + page + " " + job) != 0 || run(ours) != 0 ||
            run(peer) != 0) {
            std::printf("%s: a run failed\n", c.what);
            status = 1;
            continue;
        }
        const std::string ours_pixels =
            std::string(c.ext) == "png"
                ? (run("pngtopnm " + ours_out + " > " + dir + "/ours_decoded.pnm 2>/dev/null"),
                   pnm_pixels(slurp(dir + "/ours_decoded.pnm")))
                : pnm_pixels(slurp(ours_out));
        run("pngtopnm " + peer_out + " > " + dir + "/peer_decoded.pnm 2>/dev/null");
        const std::string peer_pixels = pnm_pixels(slurp(dir + "/peer_decoded.pnm"));
        if (ours_pixels.empty() || ours_pixels != peer_pixels) {
            std::printf("%s: outputs differ (%zu and %zu pixel bytes)\n", c.what, ours_pixels.size(),
                        peer_pixels.size());
            status = 1;
            continue;
        }
        std::printf("%s: outputs agree (%zu pixel bytes)\n", c.what, ours_pixels.size());
        corvane::bench::side_by_side(c.what, [&] { run(ours); }, [&] { run(peer); }, 5);
    }
    run("rm -rf " + dir);
    return status;
}
