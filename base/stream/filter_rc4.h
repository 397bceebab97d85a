// The RC4 stream cipher (Arcfour), as a filter and as an in-place routine.
// Enciphering and deciphering are the same operation.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/stream/stream.h"

namespace corvane {

struct stream_arcfour_state : stream_state {
    std::int32_t x;
    std::int32_t y;
    std::uint8_t S[256];
};
static_assert(std::is_trivially_copyable_v<stream_arcfour_state>);

extern const kq_struct_type_t st_arcfour_state;   // "Arcfour filter state"
extern const stream_template s_arcfour_template;

// The key schedule; -15 for an empty key.
int s_arcfour_set_key(stream_arcfour_state* state, const std::uint8_t* key, int key_length);
int s_arcfour_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool last);
// Enciphers (or deciphers) `length` bytes in place.
void s_arcfour_process_buffer(stream_arcfour_state* state, std::uint8_t* buf, std::uint32_t length);

}  // namespace corvane
