// ASCII text encodings of binary data: ASCII base-85 encoding, and
// hexadecimal encoding and decoding.  The PDF and PostScript writers use
// them for text-safe output; `s_hex_process` is the hexadecimal reader that
// the hexadecimal decoder and the eexec decoder share.
#pragma once

#include <array>
#include <cstdint>
#include <type_traits>

#include "base/stream/stream.h"

namespace corvane {

struct stream_A85E_state : stream_state {
    std::int32_t line_chars;   // characters on the current output line
    std::int32_t prev_char;    // the last character written (LF at start)
};
static_assert(std::is_trivially_copyable_v<stream_A85E_state>);

struct stream_AXE_state : stream_state {
    std::int32_t write_eod;    // write '>' at the end
    std::int32_t line_bytes;   // bytes on the current line (a line break is due at 32)
};
static_assert(std::is_trivially_copyable_v<stream_AXE_state>);

struct stream_AXD_state : stream_state {
    std::int32_t pending_digit;   // a first hex digit waiting for its second, or -1
};
static_assert(std::is_trivially_copyable_v<stream_AXD_state>);

extern const kq_struct_type_t st_A85E_state;   // "ASCII85Encode state"
extern const kq_struct_type_t st_AXE_state;    // "ASCIIHexEncode state"
extern const kq_struct_type_t st_AXD_state;    // "ASCIIHexDecode state"
extern const stream_template s_A85E_template;
extern const stream_template s_AXE_template;
extern const stream_template s_AXD_template;

int s_A85E_init(stream_state* st);
int s_A85E_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool last);
int s_AXE_init(stream_state* st);
int s_AXE_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool last);
int s_AXD_init(stream_state* st);
int s_AXD_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool last);

// Character classes of the system's character table, as the hex reader uses them.
enum : std::uint8_t {
    ctype_other = 0,
    ctype_space = 1,   // NUL, tab, LF, FF, CR, space
    ctype_digit = 2,   // 0-9, A-F, a-f (value in kq_hex_digit_value)
};
extern const std::array<std::uint8_t, 256> kq_hex_ctype;
// Value 0-15 of a hex digit; 0 for other characters.
extern const std::array<std::uint8_t, 256> kq_hex_digit_value;

// How the hex reader treats white space and other characters.
enum hex_syntax : int {
    hex_ignore_garbage = 0,        // skip white space and other characters
    hex_ignore_whitespace = 1,     // skip white space; stop at others with -2
    hex_break_on_whitespace = 2,   // as 1, but once a byte or a digit is held, white space stops it (2)
    hex_break_always = 3,          // white space always stops it (2); others -2
};

// Reads hex digit pairs from the read cursor into bytes.  `*odd_digit` is a
// pending first digit (-1 for none) carried across calls.  Returns 0 when the
// input is used up, 1 when the output is full, 2 when white space stopped it
// (left unread), -2 at a character the syntax refuses (left unread).
int s_hex_process(stream_cursor_read* pr, stream_cursor_write* pw, int* odd_digit, int syntax);

}  // namespace corvane
