// eexec encryption of Type 1 font programs.  The encoder enciphers bytes as
// they pass; the decoder takes raw or hexadecimal ciphertext (deciding which
// from the first characters), deciphers it and drops the leading random
// bytes.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/stream/stream.h"

namespace corvane {

struct stream_exE_state : stream_state {
    std::uint16_t key;   // the running key; the client sets the starting key
};
static_assert(std::is_trivially_copyable_v<stream_exE_state>);

struct stream_exD_state : stream_state {
    std::uint16_t key;
    std::int32_t kind;             // 1 raw, 0 hexadecimal, -1 not yet decided
    std::int32_t drop_count;       // deciphered bytes dropped at the start (lenIV)
    void* segment_reader;          // an underlying segment reader, or none
    std::int32_t keep_white;       // leading white space is data
    std::int32_t pending_digit;    // odd hex digit, or -1
    std::int64_t hex_remaining;    // hex characters to read before switching to raw
    std::int32_t drop_left;        // bytes still to drop
    std::int32_t after_white;      // the last hex read stopped at white space
};
static_assert(std::is_trivially_copyable_v<stream_exD_state>);

extern const kq_struct_type_t st_exE_state;   // "eexecEncode state"
extern const kq_struct_type_t st_exD_state;   // "eexecDecode state"
extern const stream_template s_exE_template;
extern const stream_template s_exD_template;

int s_exE_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool last);
void s_exD_set_defaults(stream_state* st);
int s_exD_init(stream_state* st);
int s_exD_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool last);

}  // namespace corvane
