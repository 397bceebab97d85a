// The RC4 stream cipher.
#include "base/stream/filter_rc4.h"

#include <algorithm>
#include <utility>

#include "base/core/errors.h"

namespace corvane {

// Enciphers bytes by XOR with a keystream drawn from the permutation S and the indices x and y.
// s_arcfour_set_key has to fill these before any data arrives, as the template has no init to do
// it. The filter and the in-place routine share arcfour_run, so both advance the same state, and a
// message may be split over calls at any byte.
const kq_struct_type_t st_arcfour_state = kq_make_struct_type<stream_arcfour_state>("Arcfour filter state");

const stream_template s_arcfour_template = {
    &st_arcfour_state,   // stype
    nullptr,             // init
    s_arcfour_process,   // process
    1,                   // min_in_size
    1,                   // min_out_size
    nullptr,             // release
    nullptr,             // set_defaults
    nullptr,             // reinit
};

int s_arcfour_set_key(stream_arcfour_state* state, const std::uint8_t* key, int key_length) {
    if (key_length < 1) return kq_error_rangecheck;
    for (int i = 0; i < 256; ++i) state->S[i] = static_cast<std::uint8_t>(i);
    unsigned j = 0;
    for (int i = 0; i < 256; ++i) {
        // The key repeats to cover all 256 steps: with a 3-byte key, step 3 uses key[0] again.
        j = (j + state->S[i] + key[i % key_length]) & 255;
        std::swap(state->S[i], state->S[j]);
    }
    state->x = state->y = 0;
    return 0;
}

// Runs the cipher over n bytes from `in` to `out` (which may be the same).
static inline void arcfour_run(stream_arcfour_state* state, const std::uint8_t* in, std::uint8_t* out,
                               std::size_t n) {
    unsigned x = static_cast<unsigned>(state->x), y = static_cast<unsigned>(state->y);
    std::uint8_t* S = state->S;
    for (std::size_t i = 0; i < n; ++i) {
        x = (x + 1) & 255;
        y = (y + S[x]) & 255;
        std::swap(S[x], S[y]);
        // in[i] is read before out[i] is written, which is what lets both point at the same
        // buffer.
        out[i] = static_cast<std::uint8_t>(in[i] ^ S[(S[x] + S[y]) & 255]);
    }
    state->x = static_cast<std::int32_t>(x);
    state->y = static_cast<std::int32_t>(y);
}

int s_arcfour_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool last) {
    auto* state = static_cast<stream_arcfour_state*>(st);
    const std::ptrdiff_t in = pr->limit - pr->ptr;
    const std::ptrdiff_t n = std::min(in, pw->limit - pw->ptr);
    arcfour_run(state, pr->ptr + 1, pw->ptr + 1, static_cast<std::size_t>(n));
    pr->ptr += n;
    pw->ptr += n;
    // Input is left over only when the output filled first, so 1 asks for more room.
    if (n < in) return 1;
    return last ? status_eod : 0;
}

void s_arcfour_process_buffer(stream_arcfour_state* state, std::uint8_t* buf, std::uint32_t length) {
    arcfour_run(state, buf, buf, length);
}

}  // namespace corvane
