// Constant bit tables indexed by the bitmap primitives, the memory devices,
// the alpha reduction and the pixel-format converters.
//
// Bitmaps put pixel 0 in the most significant bit of the first byte.  The
// fill and copy routines work on "chunks": four (or two) consecutive bitmap
// bytes loaded as one little-endian word, so the chunk masks below keep their
// bytes in that order: bit position p of a chunk (counted in bitmap order)
// is word bit 8 * (p / 8) + 7 - p % 8.
#pragma once

#include <array>
#include <cstdint>

namespace corvane {

using mono_fill_chunk = std::uint32_t;  // four bitmap bytes, little-endian
using mono_copy_chunk = std::uint16_t;  // two bitmap bytes, little-endian

// Entry i selects bit positions i..31 of a 32-bit chunk (0: all, 32: none).
extern const std::array<mono_fill_chunk, 33> mono_fill_masks;
// Entry i selects bit positions i..15 of a 16-bit chunk (0: all, 16: none).
extern const std::array<mono_copy_chunk, 17> mono_copy_masks;

extern const std::array<std::uint8_t, 256> byte_reverse_bits;
extern const std::array<std::uint8_t, 9> byte_right_mask;   // 2^n - 1
extern const std::array<std::uint8_t, 256> byte_count_bits;

// byte_bit_run_length_n[b]: starting at bit n counted from the most
// significant bit, the length of the run of 1 bits of b (0 when bit n is
// clear), plus 8 when the run reaches the least significant bit.
extern const std::array<std::uint8_t, 256> byte_bit_run_length_0;
extern const std::array<std::uint8_t, 256> byte_bit_run_length_1;
extern const std::array<std::uint8_t, 256> byte_bit_run_length_2;
extern const std::array<std::uint8_t, 256> byte_bit_run_length_3;
extern const std::array<std::uint8_t, 256> byte_bit_run_length_4;
extern const std::array<std::uint8_t, 256> byte_bit_run_length_5;
extern const std::array<std::uint8_t, 256> byte_bit_run_length_6;
extern const std::array<std::uint8_t, 256> byte_bit_run_length_7;
// The eight tables above, by start bit.
extern const std::uint8_t* const byte_bit_run_length[8];

// Reorders a byte holding bits a c e g b d f h (most significant first) into
// a b c d e f g h: gathers every second bit of two nibbles back into order.
extern const std::array<std::uint8_t, 256> byte_acegbdfh_to_abcdefgh;

extern const std::array<std::uint8_t, 16> half_byte_1s;     // 1 bits in a nibble

// For a 5-bit value whose lowest (highest) bit is set: the number of further
// consecutive 1 bits above (below) it; 0 when that bit is clear.
extern const std::array<std::uint8_t, 32> bits5_trailing_1s;
extern const std::array<std::uint8_t, 32> bits5_leading_1s;

// Alpha reduction tables: a count of set samples (0 .. 2^(lx + ly)) to an
// alpha value.  Indexed by log2(alpha bits) * 4 + (log2 x + log2 y); an
// entry without a table has a null pointer.
struct bits_compress_table {
    const std::uint8_t* alpha;  // count -> alpha, or null
    int max_count;              // number of samples in a cell (entries - 1)
};
extern const std::array<bits_compress_table, 13> compress_tables;

// Kept beside the tables; does nothing.
void kqbittab_dummy();

}  // namespace corvane
