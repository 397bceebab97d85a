// The command line: the argument reader with its @-files and the option
// parser of the job driver, with PJL for "-J" and the stand-in device list
// for "-sDEVICE=".  Input files named on the line are not opened.
//
// Input: the contents of an argument file, a 0xFF byte, then the arguments
// separated by NUL bytes.  An argument "@" names the argument file; inside
// it, "@in-args" names it again (argument files are opened only in the
// harness's folder).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/core/diag.h"
#include "base/core/lib_ctx.h"
#include "base/device/device_mgmt.h"
#include "base/stream/iodev.h"
#include "fuzz/fuzz_pl.h"
#include "fuzz/fuzz_support.h"
#include "pl/pjl_interp.h"
#include "pl/pl_main.h"

using namespace corvane;
using namespace corvane::fuzz;

namespace {

// Only names without a folder that begin "in-" open, inside the sandbox.
std::FILE* sandbox_fopen(const char* name, void*) {
    if (!name || std::strchr(name, '/') || std::strncmp(name, "in-", 3) != 0) return nullptr;
    return std::fopen((pjl_sandbox() + "/" + name).c_str(), "r");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (std::size_t{1} << 16)) return 0;
    const std::uint8_t* split = static_cast<const std::uint8_t*>(std::memchr(data, 0xFF, size));
    const std::size_t file_len = split ? static_cast<std::size_t>(split - data) : 0;
    {
        std::ofstream out(pjl_sandbox() + "/in-args", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(file_len));
    }
    std::vector<std::string> args = {"corvane"};
    const std::size_t from = split ? file_len + 1 : 0;
    std::string cur;
    for (std::size_t i = from; i <= size; ++i) {
        if (i == size || data[i] == 0) {
            if (!cur.empty() || i < size) args.push_back(cur == "@" ? "@in-args" : cur);
            cur.clear();
        } else {
            cur.push_back(static_cast<char>(data[i]));
        }
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    {
        fuzz_env env;
        kq_memory_t* mem = env.mem();
        kq_debug_clear_all();
        if (kq_iodev_init(mem) < 0) fuzz_fail("cmdline", "cannot set up the I/O devices");
        pl_main_instance_t inst;
        pl_main_init_instance(&inst, mem);
        inst.device_list = stand_in_devices;
        kq_c_param_list params{};
        kq_c_param_list_write(&params, mem);
        kq_param_list_set_persist_keys(&params, 0);
        pl_interp_t* pjl_interp = nullptr;
        pl_interp_instance_t* pjl = nullptr;
        if (pl_allocate_interp(&pjl_interp, &pjl_implementation, mem) < 0 ||
            pl_allocate_interp_instance(&pjl, pjl_interp, mem) < 0 || pl_init_job(pjl) < 0)
            fuzz_fail("cmdline", "cannot set up PJL");
        arg_list list;
        arg_init(&list, argv.data(), static_cast<int>(args.size()), sandbox_fopen, nullptr);
        // One round of options per file name, as the driver reads them.
        for (int round = 0; round < 64; ++round) {
            const char* filename = nullptr;
            const int code = pl_main_process_options(&inst, &list, &params, pjl, stand_in_languages, &filename);
            if (code < 0 || !filename) break;
        }
        arg_finit(&list);
        if (inst.device) {
            if (inst.device_root_registered) kq_unregister_root(mem, &inst.device_root, "pl_top_create_device");
            kx_device_retain(inst.device, false);
            inst.device = nullptr;
        }
        pl_dnit_job(pjl);
        pl_deallocate_interp_instance(pjl);
        pl_deallocate_interp(pjl_interp);
        kq_c_param_list_release(&params);
        kq_iodev_finit(mem);
        check_and_clear_sandbox("cmdline");
        env.finish("cmdline");
    }
    return 0;
}
