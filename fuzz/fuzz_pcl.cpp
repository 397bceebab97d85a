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

int fill_nothing(kx_device*, int, int, int, int, kx_color_index) { return 0; }
int output_nothing(kx_device*, int, int) { return 0; }

kx_device make_device()
{
    kx_device_procs procs{};
    procs.fill_rectangle = fill_nothing;
    procs.output_page = output_nothing;
    return kx_make_prototype(static_cast<std::int32_t>(sizeof(kx_device)), "fuzzpcl", 612, 792, 72, 72,
                             kx_color_info_gray(1), procs);
}
const kx_device pcl_device = make_device();
const kx_device* const pcl_devices[] = {&pcl_device, nullptr};
const pl_interp_procs_t* const pcl_languages[] = {&pcl_implementation, nullptr};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (std::size_t{1} << 20)) return 0;
    run_job_in_sandbox("pcl", data, size, pcl_languages, pcl_devices);
    return 0;
}
