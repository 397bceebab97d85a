// Flate compression and decompression through zlib, with or without the
// zlib wrapper.  Every block zlib allocates comes from the stream's memory
// and is recorded, so that release frees everything.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/stream/stream.h"

namespace corvane {

struct zlib_dynamic_state;

struct stream_zlib_state : stream_state {
    std::int32_t window_bits;   // base-2 logarithm of the window (15)
    std::int32_t no_wrapper;    // raw deflate data: no zlib header or checksum
    std::int32_t level;         // compression level; -1 is zlib's default
    std::int32_t method;        // 8: deflate
    std::int32_t mem_level;     // zlib's memory level (8)
    std::int32_t strategy;      // zlib's strategy (0: default)
    zlib_dynamic_state* dynamic;   // the per-use state, or none
};
static_assert(std::is_trivially_copyable_v<stream_zlib_state>);

// One block handed to zlib, on a doubly linked list.
struct zlib_block {
    void* data;
    zlib_block* next;
    zlib_block* prev;
};

extern const kq_struct_type_t st_zlib_state;           // "zlibEncode/Decode state"
extern const kq_struct_type_t st_zlib_block;           // "zlib_block_t"
extern const stream_template s_zlibE_template;
extern const stream_template s_zlibD_template;

// The head of the per-use state's list of blocks zlib holds (none when the
// list is empty or there is no per-use state).
const zlib_block* s_zlib_blocks(const stream_zlib_state* ss);

void s_zlib_set_defaults(stream_state* st);
int s_zlib_alloc_dynamic_state(stream_zlib_state* ss);
void s_zlib_free_dynamic_state(stream_zlib_state* ss);
void* s_zlib_alloc(void* opaque, unsigned items, unsigned size);
void s_zlib_free(void* opaque, void* data);

int s_zlibE_init(stream_state* st);
int s_zlibE_reset(stream_state* st);
void s_zlibE_release(stream_state* st);
int s_zlibE_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool last);
int s_zlibD_init(stream_state* st);
int s_zlibD_reset(stream_state* st);
void s_zlibD_release(stream_state* st);
int s_zlibD_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool last);

// The ten bytes that, at the very start of compressed data, stand for an
// empty stream.
extern const std::uint8_t jaws_empty[10];

}  // namespace corvane
