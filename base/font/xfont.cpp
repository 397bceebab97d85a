// The code maps between the standard and the ISO Latin-1 encodings that
// platform fonts use when the font asks in one encoding and the platform
// font holds the other.  They are computed from the compiled-in encodings,
// so they can never disagree with them.
#include "base/font/xfont.h"

#include <cstring>

#include "base/font/known_encodings.h"

namespace corvane {

namespace {

bool xfont_map_is_notdef(kq_glyph glyph) {
    kq_const_string_name name{};
    if (kq_c_glyph_name(glyph, &name) < 0) return true;
    return name.size == 7 && std::memcmp(name.data, ".notdef", 7) == 0;
}

// For each code of `from`, the lowest code of `to` with the same glyph name.
kq_code_map_256 xfont_make_code_map(int from, int to) {
    kq_code_map_256 map{};
    for (int c = 0; c < 256; ++c) {
        const kq_glyph g = kq_c_known_encode(static_cast<kq_char>(c), from);
        if (g == kq_no_glyph || xfont_map_is_notdef(g)) continue;
        for (int d = 1; d < 256; ++d) {
            if (kq_c_known_encode(static_cast<kq_char>(d), to) == g) {
                map.code[c] = static_cast<std::uint8_t>(d);
                break;
            }
        }
    }
    return map;
}

}  // namespace

// The encoding tables are constant-initialised, so they are ready before
// these dynamic initialisers run.
const kq_code_map_256 kq_map_std_to_iso =
    xfont_make_code_map(ENCODING_INDEX_STANDARD, ENCODING_INDEX_ISOLATIN1);
const kq_code_map_256 kq_map_iso_to_std =
    xfont_make_code_map(ENCODING_INDEX_ISOLATIN1, ENCODING_INDEX_STANDARD);

}  // namespace corvane
