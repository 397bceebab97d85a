// Compiled-in glyph names and the known encodings.
//
// Every standard glyph name has a compact glyph value: the names are kept
// concatenated, grouped by length (1 to 19) and sorted within each group,
// and a name's value is 0x7fff0000 + (its byte offset within its group) * 32
// + its length.  Eleven encodings map codes to those values (the tables
// hold the low 16 bits) and, through reverse tables of the codes sorted by
// value, back.  The tables are generated (known_encodings_data.cpp) by
// tools/known_encodings.py from tools/known_encodings.txt.
#pragma once

#include <cstdint>

#include "base/font/font.h"

namespace corvane {

inline constexpr int kq_c_known_encoding_max_length = 19;
inline constexpr int kq_c_known_encoding_total_chars = 5483;
inline constexpr int kq_c_known_encoding_name_count = 799;
inline constexpr int kq_c_known_encoding_count = 11;
inline constexpr kq_glyph kq_c_min_std_encoding_glyph = 0x7fff0000u;

// Indices of the encodings.
enum : int {
    ENCODING_INDEX_STANDARD = 0,
    ENCODING_INDEX_ISOLATIN1 = 1,
    ENCODING_INDEX_SYMBOL = 2,
    ENCODING_INDEX_DINGBATS = 3,
    ENCODING_INDEX_WINANSI = 4,
    ENCODING_INDEX_MACROMAN = 5,
    ENCODING_INDEX_MACEXPERT = 6,
    ENCODING_INDEX_MACGLYPH = 7,
    ENCODING_INDEX_ALOGLYPH = 8,
    ENCODING_INDEX_ALXGLYPH = 9,
    ENCODING_INDEX_CFFSTRINGS = 10,
};

extern const char kq_c_known_encoding_chars[kq_c_known_encoding_total_chars + 1];
extern const std::uint16_t kq_c_known_encoding_offsets[kq_c_known_encoding_max_length + 2];
extern const std::uint16_t* const kq_c_known_encodings[kq_c_known_encoding_count];
extern const std::uint16_t kq_c_known_encoding_lengths[kq_c_known_encoding_count];
extern const std::uint16_t* const kq_c_known_encodings_reverse[kq_c_known_encoding_count];
extern const std::uint16_t kq_c_known_encoding_reverse_lengths[kq_c_known_encoding_count];

// The glyph of code chr in encoding ei, or kq_no_glyph.
kq_glyph kq_c_known_encode(kq_char chr, int ei);
// The (a) code of glyph in encoding ei, or kq_no_char.
kq_char kq_c_decode(kq_glyph glyph, int ei);
// The name of a compiled-in glyph: 0, or -15 when the value names none.
int kq_c_glyph_name(kq_glyph glyph, kq_const_string_name* pstr);
// True when the characters lie inside the compiled-in names.
bool kq_is_c_glyph_name(const std::uint8_t* str);
// The compiled-in glyph of a name, or kq_no_glyph.
kq_glyph kq_c_name_glyph(const std::uint8_t* str, std::uint32_t len);

}  // namespace corvane
