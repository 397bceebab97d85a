// What the benchmarks of whole runs share: programs run as processes of
// their own with their peak resident size measured, PBM and PGM pages read
// back as ink, two pages' ink compared, and the 100,000-vector HP-GL/2 plot.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace corvane::bench {

// Runs a program with its output discarded; its exit status, and its peak
// resident size in KiB.
inline int run_measured(const std::vector<std::string>& args, long* peak_kib)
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

// A page as ink: 1 where a PBM pixel is black or a PGM pixel darker than
// middle grey.
struct bits {
    int width = 0, height = 0;
    std::vector<std::uint8_t> v;   // 1 = ink
    bool at(int x, int y) const { return x >= 0 && y >= 0 && x < width && y < height && v[std::size_t(y) * width + x]; }
};

// Reads a raw PBM (P4) or 8-bit PGM (P5) page.
inline bool read_page(const std::string& file, bits* out)
{
    std::ifstream in(file, std::ios::binary);
    std::string magic, comment;
    int maxval = 1;
    auto skip = [&in, &comment] {
        in >> std::ws;
        while (in.peek() == '#')
            std::getline(in, comment), in >> std::ws;
    };
    in >> magic;
    skip();
    in >> out->width;
    skip();
    in >> out->height;
    if (magic == "P5") {
        skip();
        in >> maxval;
    }
    in.get();
    if ((magic != "P4" && !(magic == "P5" && maxval == 255)) || out->width <= 0 || out->height <= 0)
        return false;
    const bool mono = magic == "P4";
    const std::size_t row = mono ? std::size_t(out->width + 7) / 8 : std::size_t(out->width);
    std::vector<std::uint8_t> data(row * std::size_t(out->height));
    in.read(reinterpret_cast<char*>(data.data()), std::streamsize(data.size()));
    out->v.assign(std::size_t(out->width) * out->height, 0);
    for (int y = 0; y < out->height; ++y)
        for (int x = 0; x < out->width; ++x)
            out->v[std::size_t(y) * out->width + x] =
                mono ? (data[y * row + x / 8] >> (7 - x % 8)) & 1 : data[y * row + x] < 128;
    return bool(in);
}

// The page in cells of `factor` x `factor` pixels, a cell inked when any of
// its pixels is: words that sit a few pixels apart on two pages still meet.
inline bits downsampled(const bits& p, int factor)
{
    if (factor <= 1)
        return p;
    bits out;
    out.width = (p.width + factor - 1) / factor;
    out.height = (p.height + factor - 1) / factor;
    out.v.assign(std::size_t(out.width) * out.height, 0);
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            if (p.v[std::size_t(y) * p.width + x])
                out.v[std::size_t(y / factor) * out.width + x / factor] = 1;
    return out;
}

// Ink of `a` with no ink of `b` within `reach` pixels (b shifted by dx, dy).
inline long unmatched(const bits& a, const bits& b, int dx, int dy, int reach = 2)
{
    long n = 0;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
            if (!a.at(x, y))
                continue;
            bool found = false;
            for (int j = -reach; j <= reach && !found; ++j)
                for (int i = -reach; i <= reach && !found; ++i)
                    found = b.at(x + dx + i, y + dy + j);
            n += !found;
        }
    return n;
}

// How two pages' ink compares: the amounts, the ink centroids, and the ink
// of each with none of the other near it once the centroids are aligned.
struct ink_comparison {
    long ink[2] = {0, 0};
    long unmatched[2] = {0, 0};
    int dx = 0, dy = 0;   // peer centroid less ours, rounded
    // Both pages have ink and each has less than `fraction` of its ink away
    // from the other's.
    bool agree(double fraction) const
    {
        return ink[0] > 0 && ink[1] > 0 && unmatched[0] < fraction * double(ink[0]) &&
               unmatched[1] < fraction * double(ink[1]);
    }
    void print(const char* what) const
    {
        std::printf("%s: ink ours %ld px, peer %ld px; centroids %d,%d px apart; ours not near peer ink %ld, peer "
                    "not near ours %ld\n",
                    what, ink[0], ink[1], dx, dy, unmatched[0], unmatched[1]);
    }
};

inline ink_comparison compare_ink(const bits& ours, const bits& peer, int reach = 2)
{
    ink_comparison c;
    double centre[2][2] = {{0, 0}, {0, 0}};
    for (int k = 0; k < 2; ++k) {
        const bits& p = k ? peer : ours;
        for (int y = 0; y < p.height; ++y)
            for (int x = 0; x < p.width; ++x)
                if (p.at(x, y))
                    centre[k][0] += x, centre[k][1] += y, ++c.ink[k];
        if (c.ink[k])
            centre[k][0] /= double(c.ink[k]), centre[k][1] /= double(c.ink[k]);
    }
    c.dx = int(std::lround(centre[1][0] - centre[0][0]));
    c.dy = int(std::lround(centre[1][1] - centre[0][1]));
    c.unmatched[0] = unmatched(ours, peer, c.dx, c.dy, reach);
    c.unmatched[1] = unmatched(peer, ours, -c.dx, -c.dy, reach);
    return c;
}

// 100,000 random PD vectors of up to 1/8 inch, wandering inside the picture
// frame, 100 pairs to a command (no IN, SP or closing PU).
inline std::string hpgl_random_plot()
{
    std::mt19937 rng(100000);
    std::uniform_real_distribution<double> step(-120, 120);
    constexpr int count = 100000;
    std::string text = "PU4000,5000;PD";
    double x = 4000, y = 5000;
    for (int i = 0; i < count; ++i) {
        x = std::clamp(x + step(rng), 200.0, 7800.0);
        y = std::clamp(y + step(rng), 200.0, 9800.0);
        text += std::to_string(int(x)) + "," + std::to_string(int(y)) +
                (i + 1 == count ? ";" : (i + 1) % 100 == 0 ? ";PD" : ",");
    }
    return text;
}

}  // namespace corvane::bench
