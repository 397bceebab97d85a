// MD5 message digests and the two digest filters: one that turns everything
// written into a 16-byte digest, and a pass-through that digests what it
// passes on.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/stream/stream.h"

namespace corvane {

struct kq_md5_state {
    std::uint32_t length_bits[2];   // bits digested, low word first
    std::uint32_t words[4];         // chaining words
    std::uint8_t block[64];         // the partial block
};
static_assert(std::is_trivially_copyable_v<kq_md5_state>);

void kq_md5_init(kq_md5_state* pms);
void kq_md5_append(kq_md5_state* pms, const std::uint8_t* data, std::int64_t count);
void kq_md5_finish(kq_md5_state* pms, std::uint8_t digest[16]);

struct stream_MD5E_state : stream_state {
    kq_md5_state md5;
};
static_assert(std::is_trivially_copyable_v<stream_MD5E_state>);

extern const kq_struct_type_t st_MD5E_state;   // "MD5Encode state"
extern const stream_template s_MD5E_template;
extern const stream_template s_MD5C_template;

int s_MD5E_init(stream_state* st);
int s_MD5E_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool last);
int s_MD5C_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool last);

// A write stream whose buffer is `digest` (at least 16 bytes): everything
// written is digested, and closing the stream leaves the 16-byte digest at
// the start of the buffer.  None on allocation failure.  The caller closes it
// with sclose and frees the record from `memory`.
stream* s_MD5E_make_stream(kq_memory_t* memory, std::uint8_t* digest, std::uint32_t length);
// A pass-through write stream in front of `target` that digests what passes;
// closing it closes the target too.  None on allocation failure.  Close and
// free it with s_close_filters(&s, target), which also frees its buffer.
stream* s_MD5C_make_stream(kq_memory_t* memory, stream* target);
// The digest of what has passed so far (digesting may go on): stores
// min(length, 16) bytes, folding the rest in by XOR when length is below 16,
// and returns the count stored; 0 when `s` is not a pass-through digest stream.
int s_MD5C_get_digest(stream* s, std::uint8_t* buf, int length);

}  // namespace corvane
