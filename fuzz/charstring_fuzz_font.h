// The font record behind the charstring fuzz targets: the glyph, the two
// glyphs seac may name (0 glyph, 1 base, 2 accent), the subroutines (local
// and, when the font keeps them apart, global) and the values the client's
// OtherSubrs hand back, with the procedures the interpreters call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/core/errors.h"
#include "base/font/type1_cipher.h"
#include "base/path/path.h"
#include "base/state/imager_state.h"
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

// The input's charstrings, each a 2-byte length and its bytes (at most
// 259): the first three are the glyphs, the rest subroutines (with
// separate globals, the odd places local and the even ones global).  With
// encrypt, each is encrypted with the charstring key behind four zero
// bytes, as lenIV 4 reads it.  Missing glyphs are empty.
inline void read_charstrings(fuzz::input_reader& in, bool encrypt, font_data& font) {
    for (int i = 0; in.rest_size() > 0 && i < 259; ++i) {
        fuzz::bytes plain = in.take(in.u16());
        fuzz::bytes cs;
        if (encrypt) {
            fuzz::bytes with_iv(4, 0);
            with_iv.insert(with_iv.end(), plain.begin(), plain.end());
            cs.resize(with_iv.size());
            std::uint16_t key = crypt_charstring_seed;
            kq_type1_encrypt(cs.data(), with_iv.data(), static_cast<std::uint32_t>(with_iv.size()), &key);
        } else {
            cs = plain;
        }
        (i < 3 ? font.glyphs : !font.separate_globals || (i & 1) ? font.subrs : font.gsubrs).push_back(cs);
    }
    while (font.glyphs.size() < 3) font.glyphs.emplace_back();
}

// Begins glyph 0 in st as a client does: scaled (y flipped on flip) with
// the origin at (100, 100), drawing into p; with preset, the side bearing
// and width given first.  Returns the glyph's charstring.
inline kq_glyph_data_t begin_glyph(kq_type1_state* st, kq_imager_state* is, path* p, kq_font_type1* font, float scale,
                                   bool flip, bool outline_only, bool preset) {
    *is = kx_imager_state_template();
    is->ctm = {};
    is->ctm.xx = scale;
    is->ctm.yy = flip ? -scale : scale;
    is->ctm.tx = is->ctm.ty = 100;
    is->ctm.tx_fixed = is->ctm.ty_fixed = 100 * 256;
    is->ctm.translation_fixed_valid = 1;
    kq_type1_interp_init(st, is, p, nullptr, nullptr, outline_only, 0, font);
    if (preset) {
        const kq_point lsb{12.5, 0}, width{600, 0};
        kq_type1_set_lsb(st, &lsb);
        kq_type1_set_width(st, &width);
    }
    kq_glyph_data_t gd;
    glyph_data(font, 0, &gd);
    return gd;
}

}  // namespace corvane::charstring_fuzz
