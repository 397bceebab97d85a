// PostScript string literals: the encoder writes the body of a literal
// string with its escapes and the closing ')'; the decoder reads one back up
// to its unbalanced ')'.  Also the byte translation filters, which map every
// byte through a 256-entry table.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/stream/stream.h"

namespace corvane {

struct stream_PSSD_state : stream_state {
    std::int32_t literal_backslash;   // backslashes are ordinary characters
    std::int32_t paren_depth;         // open parentheses inside the string
};
static_assert(std::is_trivially_copyable_v<stream_PSSD_state>);

struct stream_BT_state : stream_state {
    std::uint8_t map[256];   // the output byte for each input byte
};
static_assert(std::is_trivially_copyable_v<stream_BT_state>);

extern const kq_struct_type_t st_PSSD_state;   // "PSStringDecode state"
extern const kq_struct_type_t st_BT_state;     // "ByteTranslateEncode/Decode state"
extern const stream_template s_PSSE_template;  // state: the plain header
extern const stream_template s_PSSD_template;
extern const stream_template s_BTE_template;
extern const stream_template s_BTD_template;

int s_PSSE_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool last);
int s_PSSD_init(stream_state* st);
int s_PSSD_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool last);
int s_BT_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool last);

}  // namespace corvane
