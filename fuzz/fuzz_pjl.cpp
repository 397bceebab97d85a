// A job through the job driver's own entry (pl_main_run), as the program
// reads it: PJL first, then the stand-in languages.  The PJL volumes are
// rooted in a folder tree of the harness, checked after every run: nothing
// may be written outside them.
//
// Input: the job's bytes.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "base/core/diag.h"
#include "fuzz/fuzz_pl.h"
#include "fuzz/fuzz_support.h"
#include "pl/pl_main.h"

using namespace corvane;
using namespace corvane::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (std::size_t{1} << 20)) return 0;
    const std::string job = pjl_sandbox() + "/in-job";
    {
        std::ofstream out(job, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!out) fuzz_fail("pjl", "cannot write the job file");
    }
    {
        fuzz_env env;
        kq_debug_clear_all();
        std::vector<std::string> args = {"corvane", "-dNOPAUSE", job};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const pl_main_setup_t setup = {stand_in_languages, stand_in_devices, env.mem()};
        pl_main_run(static_cast<int>(args.size()), argv.data(), &setup);
        check_and_clear_sandbox("pjl");
        env.finish("pjl");
    }
    return 0;
}
