// Lookups in the compiled-in glyph names and known encodings.  Every lookup
// checks its index against the table it reads: a code past an encoding's
// length or a value past the names gives "none".
#include "base/font/known_encodings.h"

#include <cstring>

#include "base/core/errors.h"

namespace corvane {

// Translates between character codes, glyph values and glyph names by reading constant tables.
// Encoding indexes a code straight into its table, while the two inverse lookups, glyph to code
// and name to glyph, are binary searches and so depend on the sort order of the generated data. A
// glyph value itself locates its name: the low five bits give the length and the bits above them
// the offset within that length's group, so fetching a name needs no search.
kq_glyph kq_c_known_encode(kq_char chr, int ei) {
    if (ei < 0 || ei >= kq_c_known_encoding_count) return kq_no_glyph;
    if (chr >= kq_c_known_encoding_lengths[ei]) return kq_no_glyph;
    return kq_c_min_std_encoding_glyph + kq_c_known_encodings[ei][chr];
}

// The reverse table holds codes, not glyph values, so each probe goes through the encoding to get
// the value to compare. When several codes share a glyph, the probe that hits first decides which
// one is returned.
kq_char kq_c_decode(kq_glyph glyph, int ei) {
    if (ei < 0 || ei >= kq_c_known_encoding_count) return kq_no_char;
    const std::uint16_t* encoding = kq_c_known_encodings[ei];
    const std::uint16_t* reverse = kq_c_known_encodings_reverse[ei];
    int lo = 0;
    int hi = kq_c_known_encoding_reverse_lengths[ei] - 1;
    while (lo <= hi) {
        const int mid = (lo + hi) >> 1;
        const std::uint16_t code = reverse[mid];
        const kq_glyph g = kq_c_min_std_encoding_glyph + encoding[code];
        if (g == glyph) return code;
        if (g < glyph) lo = mid + 1;
        else hi = mid - 1;
    }
    return kq_no_char;
}

int kq_c_glyph_name(kq_glyph glyph, kq_const_string_name* pstr) {
    if (glyph < kq_c_min_std_encoding_glyph || glyph >= kq_c_min_std_encoding_glyph + 0x10000)
        return kq_error_rangecheck;
    const std::uint32_t v = static_cast<std::uint32_t>(glyph - kq_c_min_std_encoding_glyph);
    const std::uint32_t len = v & 31;
    const std::uint32_t off = v >> 5;
    // Must come before the offset reads: entry len + 1 exists only for lengths up to the maximum.
    if (len == 0 || len > static_cast<std::uint32_t>(kq_c_known_encoding_max_length)) return kq_error_rangecheck;
    const std::uint32_t start = kq_c_known_encoding_offsets[len] + off;
    if (start + len > kq_c_known_encoding_offsets[len + 1]) return kq_error_rangecheck;
    pstr->data = reinterpret_cast<const std::uint8_t*>(kq_c_known_encoding_chars) + start;
    pstr->size = len;
    return 0;
}

bool kq_is_c_glyph_name(const std::uint8_t* str) {
    const auto* first = reinterpret_cast<const std::uint8_t*>(kq_c_known_encoding_chars);
    // Compare as integers: pointers into different objects are not ordered.
    const auto p = reinterpret_cast<std::uintptr_t>(str);
    const auto b = reinterpret_cast<std::uintptr_t>(first);
    return p >= b && p < b + kq_c_known_encoding_total_chars;
}

kq_glyph kq_c_name_glyph(const std::uint8_t* str, std::uint32_t len) {
    if (len == 0 || len > static_cast<std::uint32_t>(kq_c_known_encoding_max_length)) return kq_no_glyph;
    const std::uint32_t base = kq_c_known_encoding_offsets[len];
    int lo = 0;
    // An empty group gives hi = -1, so the search ends at once.
    int hi = static_cast<int>((kq_c_known_encoding_offsets[len + 1] - base) / len) - 1;
    while (lo <= hi) {
        const int mid = (lo + hi) >> 1;
        const std::uint32_t off = static_cast<std::uint32_t>(mid) * len;
        const int c = std::memcmp(str, kq_c_known_encoding_chars + base + off, len);
        // Packs group offset and length: "B", at offset 1 among the one-letter names, gives 1 * 32
        // + 1 = 33 above the base.
        if (c == 0) return kq_c_min_std_encoding_glyph + off * 32 + len;
        if (c < 0) hi = mid - 1;
        else lo = mid + 1;
    }
    return kq_no_glyph;
}

}  // namespace corvane
