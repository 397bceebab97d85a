// A PCL5 job through the job driver with the PCL5 interpreter alone and a
// device that draws nothing: the escape-sequence parser, command data
// across buffers, and the job, page and cursor commands must end without a
// crash, leak or endless loop whatever the bytes.
//
// Input: the job's bytes.
#include <cstddef>
#include <cstdint>

#include "base/device/device.h"
#include "fuzz/fuzz_pl.h"
#include "pcl/pcl_interp.h"

using namespace corvane;
using namespace corvane::fuzz;

namespace {

const kx_device pcl_device = make_quiet_device("fuzzpcl", 72);
const kx_device* const pcl_devices[] = {&pcl_device, nullptr};
const pl_interp_procs_t* const pcl_languages[] = {&pcl_implementation, nullptr};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (std::size_t{1} << 20)) return 0;
    run_job_in_sandbox("pcl", data, size, pcl_languages, pcl_devices);
    return 0;
}
