// Replays inputs through a fuzz target's harness with the normal compiler:
// every file of each folder given (and every file given by name).  The first
// folder (the seeds) must hold at least one input; a missing later folder
// (no saved findings yet) is skipped.  A finding aborts, as under the fuzzer.
// With CORVANE_REPLAY_TIMES set, each input's name is printed before it runs
// and its size and run time in milliseconds after, to find slow inputs.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fs = std::filesystem;

static int replay_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", p.c_str());
        return 1;
    }
    const std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A distinct copy of exactly the input's size, so overreads are caught.
    std::vector<std::uint8_t> copy(data.begin(), data.end());
    static const bool timed = std::getenv("CORVANE_REPLAY_TIMES") != nullptr;
    if (!timed) {
        LLVMFuzzerTestOneInput(copy.empty() ? nullptr : copy.data(), copy.size());
        return 0;
    }
    std::fprintf(stderr, "run %s\n", p.c_str());
    const auto start = std::chrono::steady_clock::now();
    LLVMFuzzerTestOneInput(copy.empty() ? nullptr : copy.data(), copy.size());
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    std::fprintf(stderr, "time %.3f %zu %s\n", took.count(), copy.size(), p.c_str());
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s seed-folder [folder-or-file...]\n", argv[0]);
        return 2;
    }
    std::size_t count = 0;
    for (int a = 1; a < argc; ++a) {
        const fs::path p = argv[a];
        std::vector<fs::path> files;
        if (fs::is_directory(p)) {
            for (const auto& e : fs::directory_iterator(p))
                if (e.is_regular_file()) files.push_back(e.path());
            std::sort(files.begin(), files.end());
        } else if (fs::is_regular_file(p)) {
            files.push_back(p);
        }
        if (a == 1 && files.empty()) {
            std::fprintf(stderr, "no seed inputs in %s\n", p.c_str());
            return 1;
        }
        for (const fs::path& f : files) {
            if (replay_file(f) != 0) return 1;
            ++count;
        }
    }
    std::printf("replayed %zu inputs\n", count);
    return 0;
}
