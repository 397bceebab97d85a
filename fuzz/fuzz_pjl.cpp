// A job through the job driver's own entry (pl_main_run), as the program
// reads it: PJL first, then the stand-in languages.  The PJL volumes are
// rooted in a folder tree of the harness, checked after every run: nothing
// may be written outside them.
//
// Input: the job's bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_pl.h"

using namespace corvane;
using namespace corvane::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (std::size_t{1} << 20)) return 0;
    run_job_in_sandbox("pjl", data, size, stand_in_languages, stand_in_devices);
    return 0;
}
