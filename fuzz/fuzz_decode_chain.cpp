// Decoding filters in chains of two to four over hostile data.
//
// Input: a count byte, then for each stage a decoder byte and 8 parameter
// bytes, then 8 shape bytes, then the data.  The first stage reads the data.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"

using namespace corvane;
using namespace corvane::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    input_reader in(data, size);
    const int count = 2 + in.byte() % 3;
    struct stage_spec {
        int kind;
        bytes params;
    };
    std::vector<stage_spec> specs;
    for (int i = 0; i < count; ++i) {
        const int kind = in.byte() % decoder_kind_count;
        specs.push_back({kind, in.take(8)});
    }
    const bytes shape_bytes = in.take(8);
    const bytes body(in.rest(), in.rest() + in.rest_size());
    input_reader shape(shape_bytes.data(), shape_bytes.size());
    {
        fuzz_env env;
        std::vector<stream_state*> states;
        bool made = true;
        for (const stage_spec& s : specs) {
            input_reader params(s.params.data(), s.params.size());
            stream_state* st = decoder_kinds[s.kind].make(env.mem(), params);
            if (!st) {
                made = false;
                break;
            }
            states.push_back(st);
        }
        if (made) {
            int status = 0;
            read_chain(env.mem(), states, body, shape, std::size_t{8} << 20, &status);
        } else {
            for (stream_state* st : states) free_state(env.mem(), st);
        }
        env.finish("decode_chain");
    }
    return 0;
}
