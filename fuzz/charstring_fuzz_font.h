// The font record behind the charstring fuzz targets: the glyph, the two
// glyphs seac may name (0 glyph, 1 base, 2 accent), the subroutines (local
// and, when the font keeps them apart, global) and the values the client's
// OtherSubrs hand back, with the procedures the interpreters call.
#pragma once

#include <cstddef>
#include <vector>

#include "base/core/errors.h"
#include "base/type1/t1_interp.h"
#include "fuzz/fuzz_support.h"

namespace corvane::charstring_fuzz {

struct font_data {
    std::vector<fuzz::bytes> glyphs;   // 0 glyph, 1 base, 2 accent
    std::vector<fuzz::bytes> subrs, gsubrs;
    bool separate_globals = false;     // global subroutines from gsubrs
    std::vector<fixed> values;
};

inline font_data* held(kq_font_type1* f) { return static_cast<font_data*>(f->client_data); }

inline int glyph_data(kq_font_type1* f, kq_glyph glyph, kq_glyph_data_t* pgd) {
    font_data* h = held(f);
    if (glyph >= h->glyphs.size()) return kq_error_undefined;
    kq_glyph_data_from_string(pgd, h->glyphs[glyph].data(), static_cast<std::uint32_t>(h->glyphs[glyph].size()),
                              nullptr);
    return 0;
}
inline int subr_data(kq_font_type1* f, int index, bool global, kq_glyph_data_t* pgd) {
    font_data* h = held(f);
    std::vector<fuzz::bytes>& v = global && h->separate_globals ? h->gsubrs : h->subrs;
    if (index < 0 || static_cast<std::size_t>(index) >= v.size()) return kq_error_invalidfont;
    kq_glyph_data_from_string(pgd, v[index].data(), static_cast<std::uint32_t>(v[index].size()), nullptr);
    return 0;
}
inline int seac_data(kq_font_type1* f, int ccode, kq_glyph* pglyph, kq_glyph_data_t* pgd) {
    if (ccode == 0) return kq_error_undefined;
    const kq_glyph g = ccode == 65 ? 1 : 2;
    if (pglyph != nullptr) *pglyph = g;
    return pgd != nullptr ? glyph_data(f, g, pgd) : 0;
}
inline int push_values(void* data, const fixed* values, int count) {
    font_data* h = held(static_cast<kq_font_type1*>(data));
    if (count < 0 || h->values.size() + static_cast<std::size_t>(count) > 4096) return kq_error_rangecheck;
    h->values.insert(h->values.end(), values, values + count);
    return 0;
}
inline int pop_value(void* data, fixed* value) {
    font_data* h = held(static_cast<kq_font_type1*>(data));
    if (h->values.empty()) {
        *value = 0;
        return 0;
    }
    *value = h->values.back();
    h->values.pop_back();
    return 0;
}

}  // namespace corvane::charstring_fuzz
