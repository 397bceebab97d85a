// HP-GL/2 through the real PCL5 interpreter on a real page: the plot is run
// twice on fresh instances drawing a 1-bit letter page in memory (without
// the resident PCL fonts, whose loading would make each input take seconds;
// labels use the stick and arc fonts), once read
// in whole windows as the job driver reads a file and once cut into pieces
// of fuzzed sizes (1 byte up to the driver's whole window).  Both runs must
// print the same pages (compared by digest), meet the same errors and end
// the same way; a window that fills up without the interpreter consuming a
// byte (the driver would loop for ever) is a finding, as are sanitizer
// reports, leaks and unbounded allocations.
//
// Input: a mode byte (bit 0: the bytes are a plot, wrapped as
// ESC E ESC %0B IN; <plot> ESC %0A ESC E; else they are the whole job), 8
// shape bytes (the piece sizes, used in turn: below 128 one to 128 bytes,
// above in steps of 64 up to 8192), then the plot or job.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "pcl/testing/pcl_page_runner.h"

using namespace corvane;
using namespace corvane::fuzz;
using namespace corvane::testing;

namespace {

constexpr int page_dpi = 36;

std::size_t piece_size(std::uint8_t b)
{
    return b < 128 ? std::size_t{b} + 1 : std::size_t(b - 127) * 64;
}

std::string run(kq_memory_t* mem, const std::string& job, const bytes* shape)
{
    pcl_page_runner runner;
    if (runner.open(mem, page_dpi, true, false) < 0)
        fuzz_fail("hpgl", "the instance did not open");
    std::size_t turn = 0;
    const auto* data = reinterpret_cast<const std::uint8_t*>(job.data());
    const std::string summary = runner.run(data, job.size(), [&] {
        return shape ? piece_size((*shape)[turn++ % shape->size()]) : pl_main_buffer_size;
    });
    runner.close();
    return summary;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > (std::size_t{1} << 16))
        return 0;
    input_reader in(data, size);
    const std::uint8_t mode = in.byte();
    const bytes shape = in.take(8);
    if (shape.size() < 8)
        return 0;
    std::string job(reinterpret_cast<const char*>(in.rest()), in.rest_size());
    if (mode & 1)
        job = "\033E\033%0BIN;" + job + "\033%0A\033E";
    {
        fuzz_env env;
        const std::string whole = run(env.mem(), job, nullptr);
        const std::string cut = run(env.mem(), job, &shape);
        if (whole.find("stalled") != std::string::npos || cut.find("stalled") != std::string::npos)
            fuzz_fail("hpgl", "a full window made no progress: " + whole + " / " + cut);
        if (whole != cut)
            fuzz_fail("hpgl", "buffer cuts changed the pages: " + whole + " / " + cut);
        env.finish("hpgl");
    }
    return 0;
}
