// Pieces shared by the Type 1 and Type 2 charstring interpreters.
#pragma once

#include <cstdint>

#include "base/core/errors.h"
#include "base/font/type1_cipher.h"
#include "base/type1/t1_interp.h"

namespace corvane::type1_detail {

// A read position in one charstring.
struct cs_cursor {
    const std::uint8_t* p;
    const std::uint8_t* end;
    std::uint16_t key;
    bool encrypted;
};

// The next plain byte; -10 past the end or when the glyph's byte budget is spent.
inline int cs_next(kq_type1_state* pcis, cs_cursor& c, int* out) {
    if (c.p >= c.end || pcis->bytes_left == 0) return kq_error_invalidfont;
    pcis->bytes_left--;
    const std::uint8_t b = *c.p++;
    *out = c.encrypted ? kq_type1_decrypt_byte(b, &c.key) : b;
    return 0;
}

inline int fixed_to_int(fixed f) { return f >> 8; }   // floor

inline bool encrypted(const kq_type1_state* pcis) { return pcis->font->data.lenIV >= 0; }
// Points the entry at its charstring's first byte after the lenIV bytes (-10
// when the charstring is shorter than lenIV).
int begin_entry(kq_type1_state* pcis, kq_type1_call_entry* e);
// A cursor at the current call entry's saved position (-10 when the entry
// has none or it lies outside its charstring), and the cursor's position
// saved back into the entry.
inline int resume_entry(kq_type1_state* pcis, cs_cursor* c) {
    if (pcis->call_depth < 1 || pcis->call_depth > kq_type1_max_calls) return kq_error_invalidfont;
    const kq_type1_call_entry& e = pcis->call_stack[pcis->call_depth - 1];
    const std::uint8_t* data = e.code.bits.data;
    if (e.position == nullptr || data == nullptr || e.position < data || e.position > data + e.code.bits.size)
        return kq_error_invalidfont;
    c->p = e.position;
    c->end = data + e.code.bits.size;
    c->key = e.key;
    c->encrypted = encrypted(pcis);
    return 0;
}
inline void save_position(kq_type1_state* pcis, const cs_cursor& c) {
    kq_type1_call_entry& e = pcis->call_stack[pcis->call_depth - 1];
    e.position = c.p;
    e.key = c.key;
}
// callsubr: the subroutine numbered by the top operand (plus the font's
// bias) becomes the current entry and *c moves into it; the operand is
// taken off.  -10 for a missing operand, a call too deep or a bad number.
int call_subr(kq_type1_state* pcis, const fixed* cs, int* n, cs_cursor* c);
// return: back to the caller's entry (-10 at the outermost one).
int return_from_subr(kq_type1_state* pcis, cs_cursor* c, const char* cname);
// The start of interpretation: hinter reset or mapping and font data.
int setup(kq_type1_state* pcis, int FontType);
// The start of an interpreter call: setup, the operands saved by the last
// call (in cs, their count in *n), the glyph's charstring as the current
// entry when pgd is given, and *c at the current entry's position.  0 or the
// error.
int start_interpretation(kq_type1_state* pcis, int FontType, const kq_glyph_data_t* pgd, fixed* cs, int* n,
                         cs_cursor* c);
// endglyph, then the imager's current point from the path.
int finish_glyph(kq_type1_state* pcis);

}  // namespace corvane::type1_detail
