// Conversion of one Type 1 charstring into one plain Type 2 charstring, for
// embedding Type 1 fonts in compact (CFF) form.
//
// Subroutine calls are expanded in line and multiple-master blends done on
// the spot.  The stem hints are collected in a first pass, so that every
// glyph declares all its stems at the start and hint replacement and dot
// sections become hint masks; the second pass writes the path, merging runs
// of Type 1 operators into the denser Type 2 ones (rlineto runs,
// rcurveline, rlinecurve, hh/vv/hv/vh curves), the flex subroutines into the
// flex operator and seac into endchar with four operands.  The side bearing
// is folded into the first move; a glyph width of 0 is not written.
#pragma once

#include <cstdint>

#include "base/font/font.h"
#include "base/geom/fixed.h"

namespace corvane {

struct stream;
struct kq_font_type1;
struct kq_type1_state;

// The charstring reader.  type1_next_init starts at the glyph's charstring
// (after its lenIV bytes); each type1_next returns the next operator the
// converter must see (Type 1 codes below 32, escaped codes as 32 + n) with
// its operands on the state's operand stack (saved_operands), or an error:
// -10 for an undefined code, a charstring that runs out, a full operand
// stack, or subroutines nested deeper than the interpreter's call stack;
// -15 for an unexpected pop.  Subroutine data errors are passed up.
int type1_next_init(kq_type1_state* pcis, const kq_glyph_data_t* pgd, kq_font_type1* pfont);
// Back at the start of the glyph's charstring for another pass over a state
// that type1_next_init set up (and kq_type1_state_release let go of).
int type1_next_restart(kq_type1_state* pcis, const kq_glyph_data_t* pgd);
int type1_next(kq_type1_state* pcis);

// Type 2 numbers: an integer in its shortest form (beyond 16 bits as
// (v >> 10) 1024 mul (v & 1023) add), a 24.8 fixed value as an integer when
// it has no fraction, else as a 16.16 number (255 and four bytes).
void type2_put_int(stream* s, int v);
void type2_put_fixed(stream* s, fixed v);

// Writes the Type 2 form of the glyph's Type 1 charstring.  0, or -10 / -15
// for a malformed charstring (output already written stays), or -25.
int psf_convert_type1_to_type2(stream* s, const kq_glyph_data_t* pgd, kq_font_type1* pfont);

}  // namespace corvane
