// One decoding filter alone over hostile data: FUZZ_DECODER names it (the
// build makes one target per decoder from this file).
//
// Input: 8 shape bytes (buffer sizes, source pieces, read sizes), 8
// parameter bytes (the filter's parameters), then the encoded data.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"

#ifndef FUZZ_DECODER
#error "FUZZ_DECODER names the decoder of this target"
#endif

using namespace corvane;
using namespace corvane::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const int kind = decoder_index(FUZZ_DECODER);
    if (kind < 0) fuzz_fail("unknown decoder", FUZZ_DECODER);
    input_reader in(data, size);
    const bytes shape_bytes = in.take(8);
    const bytes param_bytes = in.take(8);
    const bytes body(in.rest(), in.rest() + in.rest_size());
    input_reader shape(shape_bytes.data(), shape_bytes.size());
    input_reader params(param_bytes.data(), param_bytes.size());
    {
        fuzz_env env;
        stream_state* st = decoder_kinds[kind].make(env.mem(), params);
        if (st) {
            int status = 0;
            read_chain(env.mem(), {st}, body, shape, std::size_t{8} << 20, &status);
        }
        env.finish(FUZZ_DECODER);
    }
    return 0;
}
