// The PCL XL stream parser with its real tag, operator and attribute
// tables and the recording operator stand-ins, fed a stream cut into
// buffers of fuzzed sizes, each buffer what the last call left unread
// followed by new bytes, as the job driver's window keeps it (an exact copy,
// so a read past it is caught).  The operator calls, their attributes and the
// embedded data they take, the final result and where the cursor stopped
// must equal those of the whole stream in one buffer; the cursor must stay
// inside each buffer and leave at most px_max_unread_size bytes unread
// unless an error stopped it.
//
// Input: a flags byte (bit 0 big-endian data; bit 1 start inside a session
// with the data source open, as the interpreter's implicit session does),
// 8 shape bytes (the piece sizes, 1-256, used in turn), the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "pclxl/pxl_parser.h"
#include "pclxl/testing/pxl_recorder.h"

using namespace corvane;
using namespace corvane::fuzz;
using namespace corvane::testing;

namespace {

struct outcome {
    int code = 0;
    std::size_t consumed = 0;
    std::vector<px_call> calls;
};

outcome run(kq_memory_t* mem, std::uint8_t flags, const std::uint8_t* data, std::size_t size,
            const std::uint8_t* shape) {
    px_parser_state_t* st = px_process_alloc(mem);
    if (!st) fuzz_fail("pxl_parser", "no parser");
    px_process_init(st, (flags & 1) != 0);
    px_state_t pxs{};
    pxs.memory = mem;
    if (flags & 2) {
        st->macro_state = ptsInSession;
        pxs.data_source_open = true;
        pxs.data_source_big_endian = (flags & 1) != 0;
    }
    outcome out;
    {
        px_recorder rec;
        std::size_t at = 0;
        int turn = 0;
        std::vector<std::uint8_t> unread;
        while (at < size) {
            const std::size_t len = shape ? std::min<std::size_t>(size - at, shape[turn++ % 8] + 1u) : size - at;
            // What the last call left unread, then new bytes: an exact copy.
            std::vector<std::uint8_t> buffer;
            buffer.reserve(unread.size() + len);
            buffer.insert(buffer.end(), unread.begin(), unread.end());
            buffer.insert(buffer.end(), data + at, data + at + len);
            at += len;
            pl_read_window_t w;
            pl_read_window_set(&w, buffer.data(), static_cast<std::uint32_t>(buffer.size()));
            const pl_read_window_t before = w;
            out.code = px_process(st, &pxs, &w);
            if (w.ptr < before.ptr || w.ptr > w.limit) fuzz_fail("pxl_parser", "the cursor left the buffer");
            const std::size_t left = pl_read_window_avail(&w);
            if (out.code == 0 && left > static_cast<std::size_t>(px_max_unread_size))
                fuzz_fail("pxl_parser", "returned 0 with more than the unread limit left");
            if (st->stack_count < 0 || st->stack_count >= px_max_stack) fuzz_fail("pxl_parser", "value stack");
            unread.assign(w.ptr + 1, w.ptr + 1 + left);
            out.consumed = at - left;
            if (out.code != 0) break;
        }
        out.calls = rec.calls;
    }
    px_process_release(st);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (std::size_t{1} << 18)) return 0;
    input_reader in(data, size);
    const std::uint8_t flags = in.byte();
    const bytes shape = in.take(8);
    if (shape.size() < 8) return 0;
    {
        fuzz_env env;
        const outcome whole = run(env.mem(), flags, in.rest(), in.rest_size(), nullptr);
        const outcome cut = run(env.mem(), flags, in.rest(), in.rest_size(), shape.data());
        if (whole.code != cut.code)
            fuzz_fail("pxl_parser", "buffer cuts changed the result: " + std::to_string(whole.code) + " and " +
                                        std::to_string(cut.code));
        if (whole.calls != cut.calls) fuzz_fail("pxl_parser", "buffer cuts changed the operator calls");
        // The cursors agree wherever the stream stopped: at the end of the
        // language, before the failing tag (where the flush after an error
        // begins), or before what the input left undecided.
        if (whole.consumed != cut.consumed)
            fuzz_fail("pxl_parser", "buffer cuts moved the cursor: " + std::to_string(whole.consumed) + " and " +
                                        std::to_string(cut.consumed));
        env.finish("pxl_parser");
    }
    return 0;
}
