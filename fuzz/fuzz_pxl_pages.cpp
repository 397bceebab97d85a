// A PCL XL job through the real PCL XL interpreter (with its PJL client and
// the resident fonts) drawing a 1-bit letter page in memory, run twice on
// fresh instances: once read in whole windows as the job driver reads a
// file, and once cut into pieces of fuzzed sizes (1 byte up to the driver's
// whole window), so that every operator's attributes and embedded data
// (font headers, characters, images, raster patterns, streams) arrive
// split at any byte.  Both runs must print the same pages (compared by
// digest), meet the same errors and end the same way; a window that fills
// up without the interpreter consuming a byte (the driver would loop for
// ever) is a finding, as are sanitizer reports, leaks and unbounded
// allocations.
//
// Input: 8 shape bytes (the piece sizes, used in turn: below 128 one to 128
// bytes, above in steps of 64 up to 8192), then the job.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "pcl/testing/pcl_page_runner.h"
#include "pclxl/pxl_interp.h"

using namespace corvane;
using namespace corvane::fuzz;
using namespace corvane::testing;

namespace {

constexpr int pxl_pages_dpi = 72;

std::size_t pxl_pages_piece(std::uint8_t b)
{
    return b < 128 ? std::size_t{b} + 1 : std::size_t(b - 127) * 64;
}

std::string pxl_pages_run(kq_memory_t* mem, const std::uint8_t* job, std::size_t size, const bytes* shape)
{
    pcl_page_runner runner;
    if (runner.open(mem, pxl_pages_dpi, true, true, &pxl_implementation) < 0)
        fuzz_fail("pxl_pages", "the instance did not open");
    std::size_t turn = 0;
    const std::string summary = runner.run(job, size, [&] {
        return shape ? pxl_pages_piece((*shape)[turn++ % shape->size()]) : pl_main_buffer_size;
    });
    runner.close();
    return summary;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > (std::size_t{1} << 17))
        return 0;
    input_reader in(data, size);
    const bytes shape = in.take(8);
    if (shape.size() < 8)
        return 0;
    {
        fuzz_env env;
        const std::string whole = pxl_pages_run(env.mem(), in.rest(), in.rest_size(), nullptr);
        const std::string cut = pxl_pages_run(env.mem(), in.rest(), in.rest_size(), &shape);
        if (whole.find("stalled") != std::string::npos || cut.find("stalled") != std::string::npos)
            fuzz_fail("pxl_pages", "a full window made no progress: " + whole + " / " + cut);
        if (whole != cut)
            fuzz_fail("pxl_pages", "buffer cuts changed the pages: " + whole + " / " + cut);
        env.finish("pxl_pages");
    }
    return 0;
}
