// The text page both text benchmarks print, and how they run the program:
// 80 lines of 125 letters and digits (every character a glyph) as a PCL5
// job, read files whole, run commands, and find corvane beside the bench
// folder of its build (build/bench/corvane) unless CORVANE is set.
#pragma once

#include <unistd.h>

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
