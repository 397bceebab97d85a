// A PCL XL job through the job driver's own entry with the PCL XL
// interpreter alone (its resident fonts, real pages) on a device that
// draws nothing: the stream header, the parser across the driver's
// buffers, sessions, pages, media, the graphics state and paths must end
// without a crash, leak, unbounded allocation or endless loop whatever the
// bytes.
//
// Input: the job's bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_pl.h"
#include "fuzz/fuzz_support.h"
#include "pclxl/pxl_interp.h"

using namespace corvane;
using namespace corvane::fuzz;

namespace {

const pl_interp_procs_t* const pxl_languages[] = {&pxl_implementation, nullptr};
const kx_device pxl_device = make_quiet_device("fuzzpxl", 300);
const kx_device* const pxl_devices[] = {&pxl_device, nullptr};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (std::size_t{1} << 18)) return 0;
    run_job_in_sandbox("pxl", data, size, pxl_languages, pxl_devices);
    return 0;
}
