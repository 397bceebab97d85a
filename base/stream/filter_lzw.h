// LZW compression and decompression: variable-length codes of 9 to 12 bits,
// most significant bit first, Clear-table code 256 and end-of-data code 257,
// with the EarlyChange parameter.  The decoder also reads the GIF flavour
// (other initial code lengths, least-significant-bit-first packing, data in
// counted blocks).
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/stream/stream.h"

namespace corvane {

struct lzw_encode_table;
struct lzw_decode;

struct stream_LZW_state : stream_state {
    // Parameters.
    std::int32_t initial_code_length;   // bits of the literal symbols (8)
    std::int32_t low_bit_first;         // codes packed least significant bit first (decoder)
    std::int32_t block_data;            // data in counted blocks (decoder)
    std::int32_t early_change;          // 1: the code length grows one code early
    // Bit buffer.
    std::uint32_t bit_buffer;           // bits not yet emitted or consumed
    std::int32_t bit_count;             // decoder: valid bits; encoder: free bits of the byte being built
    std::int32_t block_left;            // bytes left in the current block
    void* codes;                        // the code table (lzw_encode_table or lzw_decode[4097])
    std::int32_t next_code;
    std::int32_t code_bits;
    std::int32_t last_code;             // the previous code, or the no-code value
    std::uint32_t last_len;             // length of the string of last_code
    // Decoder continuation: a string whose output did not fit.
    std::int32_t pending_code;          // -1 when none
    std::int32_t pending_len;
    std::int32_t pending_left;
    std::int32_t clear_pending;         // encoder: the Clear code is still to be written
};
static_assert(std::is_trivially_copyable_v<stream_LZW_state>);

// Encoder table: the strings and a hash of them.
inline constexpr int lzw_encode_max = 4095;
inline constexpr int lzw_hash_size = 5118;
struct lzw_encode_entry {
    std::uint8_t last_byte;        // last byte of the string
    std::uint16_t prefix_code;     // code of the string without that byte
};
struct lzw_encode_table {
    lzw_encode_entry encode[lzw_encode_max];
    std::uint16_t hashed[lzw_hash_size];   // codes; 257 marks an empty slot
};
// Decoder table entry (4097 of them).  Besides the prefix chain, each entry
// keeps the last 4 bytes of its string and the codes of the string without
// its last 2, 3 and 4 bytes, so that a string is written 4 bytes a step.
struct lzw_decode {
    std::uint8_t last_byte;
    std::uint8_t first_byte;       // first byte of the string (no walk of the prefix chain)
    std::uint16_t length;          // bytes of the string; 0 for the Clear and end codes
    std::uint16_t prefix_code;     // the string without its last byte
    std::uint16_t up2_code;        // without its last 2 bytes (strings longer than 2)
    std::uint16_t up3_code;        // without its last 3 bytes (strings longer than 3)
    std::uint16_t up4_code;        // without its last 4 bytes (strings longer than 4)
    std::uint32_t tail;            // the string's last 4 bytes (fewer: all), the last one lowest
};
inline constexpr int lzw_decode_entries = 4097;

extern const kq_struct_type_t st_LZW_state;     // "LZWDecode state"
extern const kq_struct_type_t st_lzwe_table;    // "lzw_encode_table"
extern const kq_struct_type_t st_lzw_decode;    // "lzw_decode"
extern const stream_template s_LZWE_template;
extern const stream_template s_LZWD_template;

void s_LZW_set_defaults(stream_state* st);
void s_LZW_release(stream_state* st);
int s_LZWE_init(stream_state* st);
int s_LZWE_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool last);
int s_LZWD_init(stream_state* st);
int s_LZWD_reset(stream_state* st);
int s_LZWD_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool last);

}  // namespace corvane
