// Run-length encoding and decoding filters.
//
// The format: a length byte n of 0-127 is followed by n + 1 literal bytes;
// n of 129-255 is followed by one byte repeated 257 - n times; 128 marks the
// end of the data.  The band list stores bitmaps this way and the PCL XL
// reader and writer use it for run-length images.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/stream/stream.h"

namespace corvane {

struct stream_RLE_state : stream_state {
    std::int32_t write_eod;            // write the end-of-data code at the end (default true)
    std::uint64_t record_length;       // 0 (the default) means unlimited
    std::uint64_t record_remaining;    // bytes left in the current record
    std::int32_t pending_count;        // literal bytes still to copy
};
static_assert(std::is_trivially_copyable_v<stream_RLE_state>);

struct stream_RLD_state : stream_state {
    std::int32_t stop_at_eod;          // code 128 ends the data (default true)
    std::int32_t pending_count;        // bytes still owed to the output
    // -1 while copying a literal, else the byte being repeated; -2 while a
    // repeat waits for its data byte.
    std::int32_t pending_byte;
};
static_assert(std::is_trivially_copyable_v<stream_RLD_state>);

extern const kq_struct_type_t st_RLE_state;   // "RunLengthEncode state"
extern const kq_struct_type_t st_RLD_state;   // "RunLengthDecode state"
extern const stream_template s_RLE_template;
extern const stream_template s_RLD_template;

void s_RLE_set_defaults(stream_state* st);
int s_RLE_init(stream_state* st);
int s_RLE_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool last);
void s_RLD_set_defaults(stream_state* st);
int s_RLD_init(stream_state* st);
int s_RLD_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool last);

}  // namespace corvane
