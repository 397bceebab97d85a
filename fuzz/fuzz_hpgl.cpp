// The HP-GL/2 parser with every mnemonic registered, fed in buffer pieces
// of fuzzed sizes under a fuzzed personality, polygon mode and lost mode.
// Every call must use up its buffer or stop just before an ESC (which the
// harness then steps over); the calls the commands see must be the same as
// with the whole input in one buffer.
//
// Input: a mode byte (personality in bits 0-1, polygon mode bit 2, lost mode
// bit 3), 8 shape bytes (the piece sizes, 1-256, used in turn), the plot.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "pcl/hpgl/hpgl_commands.h"
#include "pcl/pcl_state.h"
#include "pcl/testing/hpgl_stand_ins.h"

using namespace corvane;
using namespace corvane::fuzz;
using namespace corvane::testing;

namespace {

std::string calls;

void record(const char* mnemonic, const hpgl_parser_state_t* pgls) {
    calls += mnemonic;
    for (int i = 0; i < pgls->arg_count; ++i) {
        char buf[48];
        const hpgl_argument_t& a = pgls->args[i];
        if (a.is_real)
            std::snprintf(buf, sizeof buf, " %.17g", a.v.r);
        else
            std::snprintf(buf, sizeof buf, " %d", a.v.i);
        calls += buf;
    }
    calls += ';';
}


// Runs the plot in pieces of the given sizes (none: one buffer); the calls seen.
std::string run(pcl_state_t* pcs, const std::uint8_t* data, std::size_t size, const std::uint8_t* shape) {
    hpgl_parser_state_t* pgls = nullptr;
    if (hpgl_init_command_index(&pgls, pcs->memory) < 0) fuzz_fail("hpgl", "no parser state");
    // The commands are recording stand-ins, so that the target stays on the
    // parser.
    for (const hpgl_command_list_t* list : hpgl_stand_in_lists)
        if (hpgl_define_commands(list, pgls) != 0) fuzz_fail("hpgl", "registration failed");
    if (pgls->num_definitions != 73) fuzz_fail("hpgl", "not 73 definitions");
    calls.clear();
    std::size_t at = 0;
    int turn = 0;
    while (at < size) {
        const std::size_t len = shape ? std::min<std::size_t>(size - at, shape[turn++ % 8] + 1u) : size - at;
        // A copy of exactly the piece, so reads past it are caught.
        const std::vector<std::uint8_t> piece(data + at, data + at + len);
        at += len;
        pl_read_window_t w;
        pl_read_window_set(&w, piece.data(), static_cast<std::uint32_t>(piece.size()));
        for (;;) {
            const std::uint8_t* before = w.ptr;
            const int code = hpgl_process(pgls, pcs, &w);
            if (code < 0) fuzz_fail("hpgl", "a command failed");
            if (w.ptr < before || w.ptr > w.limit) fuzz_fail("hpgl", "the cursor left the window");
            if (code == 1) {
                if (w.ptr == w.limit || w.ptr[1] != 0x1b) fuzz_fail("hpgl", "stopped, but not before an ESC");
                ++w.ptr;
                calls += "ESC;";
                continue;
            }
            if (code != 0) fuzz_fail("hpgl", "unexpected result");
            if (w.ptr != w.limit) fuzz_fail("hpgl", "returned 0 with bytes left");
            break;
        }
    }
    hpgl_free_command_index(pgls, pcs->memory);
    return calls;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (std::size_t{1} << 16)) return 0;
    input_reader in(data, size);
    const std::uint8_t mode = in.byte();
    const bytes shape = in.take(8);
    if (shape.size() < 8) return 0;
    {
        fuzz_env env;
        pcl_state_t pcs{};
        pcs.memory = env.mem();
        pcs.personality = (mode & 3) % 3;
        pcs.g.polygon_mode = (mode >> 2) & 1;
        pcs.g.lost_mode = (mode >> 3) & 1;
        hpgl_stand_in_report = record;
        const std::string whole = run(&pcs, in.rest(), in.rest_size(), nullptr);
        const std::string cut = run(&pcs, in.rest(), in.rest_size(), shape.data());
        hpgl_stand_in_report = nullptr;
        if (whole != cut) fuzz_fail("hpgl", "buffer cuts changed the calls");
        env.finish("hpgl");
    }
    return 0;
}
