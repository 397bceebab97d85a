// The PostScript writer beside the PDF writer: one 100-page PCL job (every
// page a block of text in the resident font, filled rectangles, an HP-GL/2
// plot of lines and circles and a strip of raster graphics) run through the
// corvane program into "pswrite" and into "pdfwrite".  Prints pages per
// second of both and their ratio (pswrite / pdfwrite; at least 1 is the
// goal), and the sizes of the two files.
//
// The program looks for corvane beside the bench folder of its build
// (build/bench/corvane) unless CORVANE is set.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "bench/text_page_job.h"

namespace {

using corvane::bench::text_page::corvane_program;

constexpr int psb_pages = 100;

// The job: 100 different pages.
std::string psb_job() {
    std::mt19937 rng(145);
    static const char set[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 .,";
    std::string job = "\033E";
    for (int p = 0; p < psb_pages; ++p) {
        // 30 lines of text at 12 characters per inch.
        job += "\033&l6D\033(s0p12H\033*p0x0Y";
        for (int l = 0; l < 30; ++l) {
            for (int c = 0; c < 80; ++c) job += set[rng() % (sizeof set - 1)];
            job += "\r\n";
        }
        // Rectangles in black and in gray shades.
        for (int r = 0; r < 12; ++r) {
            job += "\033*p" + std::to_string(100 + rng() % 2000) + "x" +
                   std::to_string(1600 + rng() % 1200) + "Y";
            job += "\033*c" + std::to_string(20 + rng() % 300) + "a" + std::to_string(10 + rng() % 100) +
                   "b" + (r % 2 ? "0P" : "20g2P");
        }
        // An HP-GL/2 plot.
        job += "\033%0BIN;SP1;PW0.35;";
        for (int k = 0; k < 20; ++k) {
            job += "PU" + std::to_string(rng() % 7000) + "," + std::to_string(rng() % 5000) + ";PD";
            for (int v = 0; v < 4; ++v) {
                job += std::to_string(rng() % 7000) + "," + std::to_string(rng() % 5000);
                job += v < 3 ? "," : ";";
            }
            job += "CI" + std::to_string(50 + rng() % 400) + ";";
        }
        job += "\033%0A";
        // A raster strip: 64 rows of 600 pixels.
        job += "\033*p300x3000Y\033*t300R\033*r600S\033*r1A";
        for (int row = 0; row < 64; ++row) {
            std::string bytes(75, '\0');
            for (char& b : bytes) b = static_cast<char>(rng() & 0xff);
            job += "\033*b75W" + bytes;
        }
        job += "\033*rB\f";
    }
    return job + "\033E";
}

std::string psb_dir() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/corvane_psbench_XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        return std::string(tmpl);
    }();
    return dir;
}

const std::string& psb_job_file() {
    static const std::string file = [] {
        const std::string f = psb_dir() + "/job.pcl";
        std::ofstream(f, std::ios::binary) << psb_job();
        return f;
    }();
    return file;
}

long psb_size(const std::string& file) {
    struct stat st;
    return stat(file.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

double psb_pages_per_second[2] = {0, 0};

// Runs the job into `device`; the time of the whole run.
void psb_run(benchmark::State& state, const char* device, int slot) {
    const std::string out = psb_dir() + "/out." + device;
    const std::string cmd = "TMPDIR='" + psb_dir() + "' '" + corvane_program() +
                            "' -dNOPAUSE -sDEVICE=" + device + " -sOutputFile='" + out + "' '" +
                            psb_job_file() + "' >/dev/null 2>&1";
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("corvane failed");
            return;
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    // The PostScript file must hold every page.
    if (slot == 0 &&
        corvane::bench::text_page::slurp(out).find("%%Trailer\n%%Pages: " + std::to_string(psb_pages) + "\n") ==
            std::string::npos) {
        state.SkipWithError("the PostScript file does not hold every page");
        return;
    }
    psb_pages_per_second[slot] = psb_pages * static_cast<double>(state.iterations()) / seconds;
    state.counters["pages_per_s"] = psb_pages_per_second[slot];
    state.counters["bytes"] = static_cast<double>(psb_size(out));
}

void BM_job_pswrite(benchmark::State& state) { psb_run(state, "pswrite", 0); }
void BM_job_pdfwrite(benchmark::State& state) { psb_run(state, "pdfwrite", 1); }
BENCHMARK(BM_job_pswrite)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_job_pdfwrite)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (psb_pages_per_second[0] > 0 && psb_pages_per_second[1] > 0) {
        std::printf("pswrite %.1f pages/s, pdfwrite %.1f pages/s: pswrite / pdfwrite = %.2f\n",
                    psb_pages_per_second[0], psb_pages_per_second[1],
                    psb_pages_per_second[0] / psb_pages_per_second[1]);
    }
    std::system(("rm -rf '" + psb_dir() + "'").c_str());
    return 0;
}
