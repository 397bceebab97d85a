// The text page both text benchmarks print, and how they run the program:
// 80 lines of 125 letters and digits (every character a glyph) as a PCL5
// job, read files whole, run commands, and find corvane beside the bench
// folder of its build (build/bench/corvane) unless CORVANE is set.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace corvane::bench::text_page {

inline constexpr int lines = 80, columns = 125;

inline std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// A raw PBM (P4) page, and where its ink is.
struct pbm {
    int w = 0, h = 0;
    std::string bits;
};

inline bool read_pbm(const std::string& path, pbm* out)
{
    const std::string s = slurp(path);
    std::istringstream in(s);
    // Header fields, with comment lines skipped.
    auto field = [&in](std::string* t) {
        while (in >> std::ws && in.peek() == '#') {
            std::string comment;
            std::getline(in, comment);
        }
        return static_cast<bool>(in >> *t);
    };
    std::string magic, ws, hs;
    if (!field(&magic) || magic != "P4" || !field(&ws) || !field(&hs))
        return false;
    out->w = std::stoi(ws);
    out->h = std::stoi(hs);
    const std::size_t start = static_cast<std::size_t>(in.tellg()) + 1;
    out->bits = s.substr(start);
    return out->bits.size() >= static_cast<std::size_t>((out->w + 7) / 8) * out->h;
}

struct ink_box {
    long count = 0;
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
};

inline ink_box ink_of(const pbm& p)
{
    ink_box b;
    const int row = (p.w + 7) / 8;
    for (int y = 0; y < p.h; ++y)
        for (int x = 0; x < p.w; ++x)
            if ((static_cast<unsigned char>(p.bits[static_cast<std::size_t>(y) * row + x / 8]) >> (7 - x % 8)) & 1) {
                ++b.count;
                b.x0 = std::min(b.x0, x);
                b.y0 = std::min(b.y0, y);
                b.x1 = std::max(b.x1, x);
                b.y1 = std::max(b.y1, y);
            }
    return b;
}

inline int run(const std::string& command) { return std::system(command.c_str()); }

inline std::string corvane_program()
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

// The text: letters and digits, no spaces, so every character is a glyph.
inline std::vector<std::string> text_lines()
{
    static const char set[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::mt19937 rng(11);
    std::vector<std::string> out;
    for (int l = 0; l < lines; ++l) {
        std::string s;
        for (int c = 0; c < columns; ++c)
            s += set[rng() % (sizeof set - 1)];
        out.push_back(s);
    }
    return out;
}

inline std::string pcl_job(const std::vector<std::string>& text)
{
    // 12 lines per inch, 20 characters per inch of the default font.
    std::string job = "\033E\033&l12D\033(s0p20H";
    for (const std::string& l : text)
        job += l + "\r\n";
    return job + "\f";
}

}  // namespace corvane::bench::text_page
