// The Type 2 charstring interpreter of compact (CFF) fonts, on the Type 1
// interpreter's state and the same hinter.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/core/errors.h"
#include "base/font/type1_cipher.h"
#include "base/path/path.h"
#include "base/state/imager_state.h"
#include "base/type1/t1_interp.h"
#include "base/type1/t1_interp_internal.h"

namespace corvane {

using namespace type1_detail;

namespace {

// The hint-mask buffer holds bits for this many stems.
constexpr int type2_max_stems = 192;

// The values are the operator bytes as they stand in the charstring. Bytes below 32 that have no
// name here (0, 2, 9, 13 and 17) reach the default branch of the interpreter's switch and fail
// with kq_error_invalidfont.
enum : int {
    c2_hstem = 1,
    c2_vstem = 3,
    c2_vmoveto = 4,
    c2_rlineto = 5,
    c2_hlineto = 6,
    c2_vlineto = 7,
    c2_rrcurveto = 8,
    c2_callsubr = 10,
    c2_return = 11,
    c2_escape = 12,
    c2_endchar = 14,
    c2_reserved15 = 15,
    c2_blend = 16,
    c2_hstemhm = 18,
    c2_hintmask = 19,
    c2_cntrmask = 20,
    c2_rmoveto = 21,
    c2_hmoveto = 22,
    c2_vstemhm = 23,
    c2_rcurveline = 24,
    c2_rlinecurve = 25,
    c2_vvcurveto = 26,
    c2_hhcurveto = 27,
    c2_shortint = 28,
    c2_callgsubr = 29,
    c2_vhcurveto = 30,
    c2_hvcurveto = 31,
};

// Operators that can be the first of a charstring to clear the operand stack, and so may find the
// glyph width below their own operands. The interpreter asks this while setup_stage is still
// negative; path operators and subroutine calls do not start the width step.
bool type2_width_operator(int b) {
    switch (b) {
        case c2_hstem:
        case c2_hstemhm:
        case c2_vstem:
        case c2_vstemhm:
        case c2_hintmask:
        case c2_cntrmask:
        case c2_rmoveto:
        case c2_hmoveto:
        case c2_vmoveto:
        case c2_endchar:
            return true;
        default:
            return false;
    }
}

// Tells from the operand count alone whether a width lies at the bottom of the stack. Stems come
// in pairs and rmoveto takes two operands plus optional stem pairs, so an odd count means one
// extra. hmoveto and vmoveto take one operand, so two or more mean a width. endchar takes none or
// four: 1 or 5 operands carry a width, 0 or 4 do not.
bool type2_has_width(int b, int n) {
    switch (b) {
        case c2_hmoveto:
        case c2_vmoveto:
            return n > 1;
        case c2_endchar:
            return n >= 4 ? n > 4 : n >= 1;
        default:
            return (n & 1) != 0;
    }
}

// Passes count / 2 stems to the hinter. Operands alternate between the gap from the previous edge
// and the stem's extent, starting from 0 at each operator: 10 20 30 5 gives a stem at 10 of extent
// 20 and one at 60 (10 + 20 + 30) of extent 5. An odd last operand is ignored. The limit is
// checked before a stem is added, because the mask buffer of hintmask is sized by it.
int type2_stems(kq_type1_state* pcis, const fixed* base, int count, bool vertical) {
    const int pairs = count / 2;
    if (pcis->stem_count + pairs > type2_max_stems) return kq_error_invalidfont;
    // The edges are running sums of the deltas: a sum past the fixed range
    // is refused rather than wrapped.
    std::int64_t pos = 0;
    for (int i = 0; i < pairs; ++i) {
        pos += base[2 * i];
        if (pos < INT32_MIN || pos > INT32_MAX) return kq_error_rangecheck;
        const int code = vertical ? t1_hinter__vstem(&pcis->hinter, static_cast<fixed>(pos), base[2 * i + 1])
                                  : t1_hinter__hstem(&pcis->hinter, static_cast<fixed>(pos), base[2 * i + 1]);
        if (code < 0) return code;
        pos += base[2 * i + 1];
    }
    // The count is the running total over all stem operators of the glyph, horizontal and vertical
    // alike. hintmask and cntrmask derive the number of their mask bytes from it, so a wrong total
    // would make the interpreter read mask bytes as operators.
    pcis->stem_count += pairs;
    return 0;
}

// Distance in device space of a glyph-space vector.
void type2_distance(const kq_type1_state* pcis, double dx, double dy, double* ox, double* oy) {
    // Without an imager there is no matrix to apply, and the flex depth is then measured in glyph
    // units.
    if (pcis->imager == nullptr) {
        *ox = dx;
        *oy = dy;
        return;
    }
    const kq_matrix_fixed& m = pcis->imager->ctm;
    *ox = dx * m.xx + dy * m.yx;
    *oy = dx * m.xy + dy * m.yy;
}

// A flex given as twelve deltas: two curves, or one line when its depth is
// below fd (`fixed` device pixels).
int type2_flex(kq_type1_state* pcis, const fixed d[12], fixed fd) {
    t1_hinter* h = &pcis->hinter;
    // (jx, jy) is the vector from the start to the joint of the two curves and (tx, ty) the one to
    // the end point. The sums are 64 bits wide because six or twelve `fixed` deltas can exceed the
    // 32-bit range.
    const std::int64_t jx = std::int64_t{d[0]} + d[2] + d[4], jy = std::int64_t{d[1]} + d[3] + d[5];
    const std::int64_t tx = jx + d[6] + d[8] + d[10], ty = jy + d[7] + d[9] + d[11];
    double Jx, Jy, Tx, Ty;
    type2_distance(pcis, static_cast<double>(jx), static_cast<double>(jy), &Jx, &Jy);
    type2_distance(pcis, static_cast<double>(tx), static_cast<double>(ty), &Tx, &Ty);
    // The depth is the joint's offset across the main direction of the flex: a flex running mostly
    // along device y is measured in x, any other in y. With a scale of 0.01, a joint 20 units off
    // the line is about 51 in `fixed` pixels, which is below 128 and gives a line; 100 units give
    // 256 and keep the curves.
    const double depth = std::fabs(Ty) > std::fabs(Tx) ? std::fabs(Jx) : std::fabs(Jy);
    if (depth < fd) {
        // The line's end is a sum of six deltas for each axis, so it is checked before it is
        // narrowed to `fixed`. The curve branch passes the deltas on unsummed and has no such
        // check.
        if (tx < INT32_MIN || tx > INT32_MAX || ty < INT32_MIN || ty > INT32_MAX) return kq_error_rangecheck;
        return t1_hinter__rlineto(h, static_cast<fixed>(tx), static_cast<fixed>(ty));
    }
    const int code = t1_hinter__rcurveto(h, d[0], d[1], d[2], d[3], d[4], d[5]);
    if (code < 0) return code;
    return t1_hinter__rcurveto(h, d[6], d[7], d[8], d[9], d[10], d[11]);
}

// Narrows an arithmetic result to `fixed`, holding it at the ends of the range. Converting a
// double outside the range to an integer is undefined in C++, so the clamp has to come before the
// cast.
fixed type2_clamp(double v) {
    // Only a NaN differs from itself. It can arrive here from a WeightVector float, and std::clamp
    // would let it through, so it becomes 0.
    if (!(v == v)) return 0;
    return static_cast<fixed>(std::clamp(v, -2147483648.0, 2147483647.0));
}

}  // namespace

// top points at the last operand, not past it, hence the + 1 in the count; an empty stack is top
// == base - 1.
int type2_vstem(kq_type1_state* pcis, fixed* top, fixed* base) {
    return type2_stems(pcis, base, static_cast<int>(top - base) + 1, true);
}

// The width step of the first call.  `c` stands before the operator byte
// when this returns (the operator runs again on the next call).
namespace {
// Settles the width, hands it to the hinter and the state, then parks the interpreter in front of
// the operator that triggered it. It returns 1, which tells the caller to call again with a null
// glyph; the saved operands, less the width, then meet the same operator a second time.
int type2_sbw_at(kq_type1_state* pcis, fixed* cs, int* pn, cs_cursor& c, bool has_width) {
    kq_font_type1* font = pcis->font;
    fixed wx = font->data.defaultWidthX;
    int n = *pn;
    if (has_width && n > 0) {
        // The operand is a difference from nominalWidthX: with 100 nominal and an operand of 40
        // the width is 140. When the charstring gives no width, defaultWidthX stands unchanged.
        wx = static_cast<fixed>(std::clamp<std::int64_t>(std::int64_t{font->data.nominalWidthX} + cs[0], INT32_MIN,
                                                         INT32_MAX));
        // The width is the bottom operand, so the others move down one place and the operator
        // finds its own operands from cs[0] on.
        std::memmove(cs, cs + 1, sizeof(fixed) * static_cast<std::size_t>(n - 1));
        --n;
    }
    // The hinter's origin and advance are not set again while an accent is pending, that is, while
    // the base character of an accented glyph runs.
    if (pcis->pending_accent < 0) {
        fixed sbx = 0, sby = 0, ax = wx, ay = 0;
        // A side bearing supplied in the state replaces the zero one. It is also kept in
        // lsb_shift_x and lsb_shift_y, which endchar adds to the accent's offset later.
        if (pcis->lsb_given) {
            sbx = pcis->side_bearing_x;
            sby = pcis->side_bearing_y;
            pcis->lsb_shift_x = sbx;
            pcis->lsb_shift_y = sby;
        }
        if (pcis->width_given) {
            ax = pcis->advance_x;
            ay = pcis->advance_y;
        }
        const int code = t1_hinter__sbw(&pcis->hinter, sbx, sby, ax, ay);
        if (code < 0) return code;
    }
    // The state is given the charstring's own width wx, even where a supplied advance went to the
    // hinter above.
    kq_type1_sbw(pcis, 0, 0, wx, 0);
    // Step back over the operator byte.
    c.p--;
    // The key depends on the cipher byte just stepped over, so it is wound back with that byte
    // after c.p has moved. Otherwise the operator would decrypt to another value on the next call.
    if (c.encrypted) c.key = kq_type1_key_back(c.key, *c.p);
    pcis->bytes_left++;
    // The position is saved after the step back, and the byte has been returned to bytes_left, so
    // the next call reads the operator as if for the first time.
    save_position(pcis, c);
    pcis->saved_operand_count = n;
    std::memcpy(pcis->saved_operands, cs, sizeof(fixed) * static_cast<std::size_t>(n));
    // A stage of 0 or more keeps the width test in the main loop from firing again. Without this
    // the resumed call would stop at the same operator once more.
    if (pcis->setup_stage < 0) pcis->setup_stage = 0;
    *pn = n;
    return 1;
}
}  // namespace

// Does the width step for a caller that holds a call entry and operand pointers instead of a
// cursor. As in type2_vstem, top is the last operand. The entry's position must already lie past
// the operator byte.
int type2_sbw(kq_type1_state* pcis, fixed* top, fixed* base, kq_type1_call_entry* entry, bool has_width) {
    // The interpreter's own form works on its cursor; this one on a call entry.
    cs_cursor c{};
    c.p = entry->position;
    c.end = entry->code.bits.data + entry->code.bits.size;
    c.key = entry->key;
    c.encrypted = encrypted(pcis);
    // The width step moves back one byte, so the position has to be beyond the start of the code.
    if (c.p == nullptr || c.p <= entry->code.bits.data) return kq_error_invalidfont;
    int n = static_cast<int>(top - base) + 1;
    return type2_sbw_at(pcis, base, &n, c, has_width);
}

// Adapts the interpreter to the signature used for data.interpret. The value pointer goes unused.
int kq_type2_interpret_proc(kq_type1_state* pcis, const kq_glyph_data_t* pgd, int* /*pvalue*/) {
    return kq_type2_interpret(pcis, pgd);
}

// Runs a charstring until endchar, an error, or the width step. A return of 1 after the width step
// asks for another call with a null pgd, which continues from the state; negative values are
// errors. Operators share one loop, with n as the operand count and code as the last result.
int kq_type2_interpret(kq_type1_state* pcis, const kq_glyph_data_t* pgd) {
    kq_font_type1* font = pcis->font;
    t1_hinter* h = &pcis->hinter;
    // The operand stack is local to one call, so operands that must outlive a return of 1 are
    // copied into saved_operands, and start_interpretation is handed cs and n to fill on entry.
    fixed cs[kq_type1_max_operands];
    int n = 0;
    cs_cursor c{};
    int code = start_interpretation(pcis, 2, pgd, cs, &n, &c);
    if (code < 0) return code;

    // Drops the subroutine entries from the top down and starts again at entry 0 with a fresh
    // cursor. It is used when another glyph takes over, after seac and between base and accent,
    // since endchar may have been met deep inside a subroutine.
    auto restart_first = [&]() {
        for (int i = pcis->call_depth - 1; i >= 1; --i) kq_glyph_data_free(&pcis->call_stack[i].code, "kq_type2_interpret");
        pcis->call_depth = 1;
        int r = begin_entry(pcis, &pcis->call_stack[0]);
        if (r >= 0) r = resume_entry(pcis, &c);
        return r;
    };
    // The one place where the operand stack grows; a full stack gives false, which callers turn
    // into kq_error_invalidfont.
    auto push = [&](std::int64_t v) {
        if (n >= kq_type1_max_operands) return false;
        cs[n++] = static_cast<fixed>(v);
        return true;
    };

    for (;;) {
        int b;
        if ((code = cs_next(pcis, c, &b)) < 0) return code;
        // Bytes from 32 up and the shortint byte start a number. All forms are converted to
        // `fixed`, with 256 standing for 1.
        if (b >= 32 || b == c2_shortint) {
            std::int64_t v;
            int w, x;
            if (b == c2_shortint) {
                if ((code = cs_next(pcis, c, &w)) < 0 || (code = cs_next(pcis, c, &x)) < 0) return code;
                // The cast to 16 bits supplies the sign: bytes 0x07 0xd0 give 2000, and 0xff 0xff
                // give -1.
                v = std::int64_t{static_cast<std::int16_t>((w << 8) | x)} * 256;
            } else if (b <= 246) {
                v = (b - 139) * 256;
            } else if (b <= 254) {
                if ((code = cs_next(pcis, c, &w)) < 0) return code;
                // The two-byte forms continue where the one-byte form ends at 107: 247 followed by
                // 0 is 108 and 250 followed by 255 is 1131, while 251 followed by 0 is -108 and
                // 254 followed by 255 is -1131.
                v = (b <= 250 ? (b - 247) * 256 + w + 108 : -(b - 251) * 256 - w - 108) * 256;
            } else {
                std::uint32_t u = 0;
                for (int i = 0; i < 4; ++i) {
                    if ((code = cs_next(pcis, c, &w)) < 0) return code;
                    u = (u << 8) | static_cast<std::uint32_t>(w);
                }
                v = static_cast<std::int32_t>(u) >> 8;   // 16.16 to `fixed`, toward minus infinity
            }
            if (!push(v)) return kq_error_invalidfont;
            continue;
        }
        // This comes before the switch so that no operand is consumed until the width has been
        // taken off. The operator is not run in this call.
        if (pcis->setup_stage < 0 && type2_width_operator(b))
            return type2_sbw_at(pcis, cs, &n, c, type2_has_width(b, n));

        switch (b) {
            case c2_hstem:
            case c2_hstemhm:
                code = type2_stems(pcis, cs, n, false);
                n = 0;
                break;
            case c2_vstem:
            case c2_vstemhm:
                code = type2_stems(pcis, cs, n, true);
                n = 0;
                break;
            case c2_vmoveto:
                if (n < 1) return kq_error_invalidfont;
                // Moves take their operands from the top of the stack, and clearing n afterwards
                // discards whatever lay below.
                code = t1_hinter__rmoveto(h, 0, cs[n - 1]);
                n = 0;
                break;
            case c2_hmoveto:
                if (n < 1) return kq_error_invalidfont;
                code = t1_hinter__rmoveto(h, cs[n - 1], 0);
                n = 0;
                break;
            case c2_rmoveto:
                if (n < 2) return kq_error_invalidfont;
                // Operands below the move's own two are vertical stems without an operator of
                // their own: 0 40 5 6 declares a stem at 0 of extent 40 and then moves by (5, 6).
                if (n > 2 && (code = type2_stems(pcis, cs, n - 2, true)) < 0) return code;
                code = t1_hinter__rmoveto(h, cs[n - 2], cs[n - 1]);
                n = 0;
                break;
            case c2_rlineto:
                // The loop can test code at the start because cs_next has just left it
                // non-negative. It stops at the first failing segment, and the check after the
                // switch returns that error.
                for (int i = 0; i + 1 < n && code >= 0; i += 2) code = t1_hinter__rlineto(h, cs[i], cs[i + 1]);
                n = 0;
                break;
            case c2_hlineto:
            case c2_vlineto: {
                bool horizontal = b == c2_hlineto;
                // The direction flips with each operand: 10 20 30 hlineto draws (10, 0), (0, 20),
                // (30, 0), and vlineto starts with the vertical one.
                for (int i = 0; i < n && code >= 0; ++i, horizontal = !horizontal)
                    code = horizontal ? t1_hinter__rlineto(h, cs[i], 0) : t1_hinter__rlineto(h, 0, cs[i]);
                n = 0;
                break;
            }
            case c2_rrcurveto:
                for (int i = 0; i + 5 < n && code >= 0; i += 6)
                    code = t1_hinter__rcurveto(h, cs[i], cs[i + 1], cs[i + 2], cs[i + 3], cs[i + 4], cs[i + 5]);
                n = 0;
                break;
            case c2_rcurveline: {
                int i = 0;
                // A curve is drawn only while eight operands remain, which holds back the last two
                // for the line. With 14 operands there are two curves, then a line from the final
                // pair.
                for (; n - i >= 6 + 2 && code >= 0; i += 6)
                    code = t1_hinter__rcurveto(h, cs[i], cs[i + 1], cs[i + 2], cs[i + 3], cs[i + 4], cs[i + 5]);
                if (code >= 0 && n - i >= 2) code = t1_hinter__rlineto(h, cs[i], cs[i + 1]);
                n = 0;
                break;
            }
            case c2_rlinecurve: {
                int i = 0;
                if (n >= 8) {
                    // Lines are drawn until fewer than eight operands remain, which keeps six for
                    // the curve. Ten operands give two lines and one curve; fewer than eight draw
                    // nothing.
                    for (; n - i >= 8 && code >= 0; i += 2) code = t1_hinter__rlineto(h, cs[i], cs[i + 1]);
                    if (code >= 0)
                        code = t1_hinter__rcurveto(h, cs[i], cs[i + 1], cs[i + 2], cs[i + 3], cs[i + 4], cs[i + 5]);
                }
                n = 0;
                break;
            }
            case c2_vvcurveto:
            case c2_hhcurveto: {
                int i = 0;
                fixed first = 0;
                // An odd count puts the cross-direction start delta first. For vvcurveto, 3 10 10
                // 10 10 is the curve (3, 10) (10, 10) (0, 10), which ends at (13, 30).
                if (n & 1) first = cs[i++];
                for (; i + 3 < n && code >= 0; i += 4) {
                    code = b == c2_vvcurveto ? t1_hinter__rcurveto(h, first, cs[i], cs[i + 1], cs[i + 2], 0, cs[i + 3])
                                             : t1_hinter__rcurveto(h, cs[i], first, cs[i + 1], cs[i + 2], cs[i + 3], 0);
                    // The extra delta belongs to the first curve alone; later ones start exactly
                    // along the axis.
                    first = 0;
                }
                n = 0;
                break;
            }
            case c2_vhcurveto:
            case c2_hvcurveto: {
                bool vertical = b == c2_vhcurveto;
                for (int i = 0; i + 3 < n && code >= 0; i += 4, vertical = !vertical) {
                    // Exactly five operands left means this is the last curve, and the fifth bends
                    // its otherwise axis-parallel end. With 10 10 10 10 7 hvcurveto the curve ends
                    // at (27, 20) instead of (20, 20).
                    const fixed last = (n - i == 5) ? cs[i + 4] : 0;
                    code = vertical ? t1_hinter__rcurveto(h, 0, cs[i], cs[i + 1], cs[i + 2], cs[i + 3], last)
                                    : t1_hinter__rcurveto(h, cs[i], 0, cs[i + 1], cs[i + 2], last, cs[i + 3]);
                }
                n = 0;
                break;
            }
            case c2_callsubr:
            case c2_callgsubr: {
                if (n < 1) return kq_error_invalidfont;
                // This bound keeps the slot taken below inside call_stack and ends runaway
                // recursion.
                if (pcis->call_depth >= kq_type1_max_calls) return kq_error_invalidfont;
                const bool global = b == c2_callgsubr;
                // Subroutine numbers are stored less the bias, so that small numbers encode
                // briefly: with a bias of 107, operand -107 is subroutine 0 and -8 is subroutine
                // 99. The index is 64 bits wide so that it can be range-checked before it is
                // narrowed.
                const std::int64_t index = std::int64_t{fixed_to_int(cs[n - 1])} +
                                           (global ? font->data.global_subroutine_bias : font->data.subroutine_bias);
                kq_type1_call_entry& next = pcis->call_stack[pcis->call_depth];
                kq_glyph_data_from_null(&next.code);
                int r = kq_error_invalidfont;
                if (font->data.procs.subr_data != nullptr && index >= INT32_MIN && index <= INT32_MAX)
                    r = font->data.procs.subr_data(font, static_cast<int>(index), global, &next.code);
                if (r < 0) {
                    // A missing subroutine: the call is skipped with the byte after it.
                    int skipped;
                    if ((code = cs_next(pcis, c, &skipped)) < 0) return code;
                    continue;
                }
                // The caller's position has to be saved first, because resume_entry reloads c with
                // the subroutine's position.
                save_position(pcis, c);
                pcis->call_depth++;
                // Only the index leaves the stack. The other operands stay for the subroutine, and
                // what it leaves behind stays for the caller.
                --n;
                if ((code = begin_entry(pcis, &next)) < 0 || (code = resume_entry(pcis, &c)) < 0) return code;
                continue;
            }
            case c2_return:
                // Entry 0 is the glyph itself and has nowhere to return to. Subroutine data is
                // released here, when its entry is popped.
                if (pcis->call_depth <= 1) return kq_error_invalidfont;
                kq_glyph_data_free(&pcis->call_stack[pcis->call_depth - 1].code, "kq_type2_interpret");
                pcis->call_depth--;
                if ((code = resume_entry(pcis, &c)) < 0) return code;
                continue;
            case c2_reserved15:
            case c2_blend:
                n = 0;
                break;
            case c2_hintmask:
            case c2_cntrmask: {
                // Operands still on the stack at a mask are vertical stems whose operator was left
                // out. They must be counted before the mask's length is worked out.
                if (n > 0 && (code = type2_stems(pcis, cs, n, true)) < 0) return code;
                n = 0;
                std::uint8_t mask[(type2_max_stems + 7) / 8];
                // One bit for each stem, rounded up to whole bytes: 3 stems take 1 byte, 9 take 2.
                // type2_stems keeps the total within type2_max_stems, so the bytes fit in mask.
                const int bytes = (pcis->stem_count + 7) / 8;
                for (int i = 0; i < bytes; ++i) {
                    int m;
                    if ((code = cs_next(pcis, c, &m)) < 0) return code;
                    mask[i] = static_cast<std::uint8_t>(m);
                }
                // A counter mask is read to get past its bytes and is then dropped; only a hint
                // mask reaches the hinter.
                if (b == c2_hintmask) code = t1_hinter__hint_mask(h, mask, bytes);
                break;
            }
            case c2_endchar: {
                // The width has already been removed, so four operands here describe an accented
                // character made of two other glyphs. The call stack is unwound first, because
                // kq_type1_seac works on entry 0, from which restart_first then runs.
                if (n >= 4) {
                    for (int i = pcis->call_depth - 1; i >= 1; --i)
                        kq_glyph_data_free(&pcis->call_stack[i].code, "kq_type2_interpret");
                    pcis->call_depth = 1;
                    if ((code = kq_type1_seac(pcis, cs + n - 4, 0, &pcis->call_stack[0])) < 0) return code;
                    n = 0;
                    if ((code = restart_first()) < 0) return code;
                    continue;
                }
                const bool base_of_seac = pcis->pending_accent >= 0;
                if (!base_of_seac) {
                    if ((code = finish_glyph(pcis)) < 0) return code;
                } else {
                    // The base character is drawn: the current point moves to the accent's origin,
                    // its offset plus the side bearing shift kept by the width step, and the
                    // subglyph is closed before kq_type1_endchar decides what follows.
                    if ((code = t1_hinter__setcurrentpoint(h, pcis->seac_adx + pcis->lsb_shift_x,
                                                           pcis->seac_ady + pcis->lsb_shift_y)) < 0 ||
                        (code = t1_hinter__end_subglyph(h)) < 0)
                        return code;
                }
                code = kq_type1_endchar(pcis);
                // A result of 1 means that another glyph, the accent, is to be run. It declares
                // its own stems, so the count starts from 0; a leftover total would lengthen its
                // masks.
                if (code == 1) {
                    pcis->stem_count = 0;
                    n = 0;
                    if ((code = restart_first()) < 0) return code;
                    continue;
                }
                // The accent is missing: the base character alone is the glyph.
                if (code == 0 && base_of_seac && (code = finish_glyph(pcis)) >= 0) code = kq_type1_endchar(pcis);
                return code;
            }
            case c2_escape:
                break;
            default:
                return kq_error_invalidfont;
        }
        if (code < 0) return code;
        if (b != c2_escape) continue;

        int e;
        if ((code = cs_next(pcis, c, &e)) < 0) return code;
        auto need = [&n](int k) { return n >= k; };
        switch (e) {
            case 3:   // and
            case 4:   // or
                if (!need(2)) return kq_error_invalidfont;
                // Truth values are `fixed` numbers, so true is 256, that is 1.
                cs[n - 2] = (e == 3 ? (cs[n - 2] != 0 && cs[n - 1] != 0) : (cs[n - 2] != 0 || cs[n - 1] != 0)) ? 256 : 0;
                --n;
                break;
            case 5:   // not
                if (!need(1)) return kq_error_invalidfont;
                cs[n - 1] = cs[n - 1] == 0 ? 256 : 0;
                break;
            case 8: {   // store
                if (!need(4)) return kq_error_invalidfont;
                const int reg = fixed_to_int(cs[n - 4]), i = fixed_to_int(cs[n - 3]), j = fixed_to_int(cs[n - 2]),
                          count = fixed_to_int(cs[n - 1]);
                auto& wv = font->data.WeightVector;
                // Comparing against 16 - count also refuses an oversized count: a count of 17
                // makes the right side -1, which i, not being negative, exceeds.
                if (reg != 0 || i < 0 || j < 0 || count < 0 || i > 16 - count || j > kq_type1_transient_count - count)
                    return kq_error_invalidfont;
                // The values go into the font's own WeightVector, so they outlast this glyph and
                // are seen by later ones.
                for (int k = 0; k < count; ++k) wv.values[i + k] = static_cast<float>(pcis->transient[j + k] / 256.0);
                n -= 4;
                break;
            }
            case 9:   // abs
                if (!need(1)) return kq_error_invalidfont;
                cs[n - 1] = type2_clamp(std::fabs(static_cast<double>(cs[n - 1])));
                break;
            case 10:   // add
            case 11:   // sub
                if (!need(2)) return kq_error_invalidfont;
                cs[n - 2] = type2_clamp(e == 10 ? static_cast<double>(cs[n - 2]) + cs[n - 1]
                                                : static_cast<double>(cs[n - 2]) - cs[n - 1]);
                --n;
                break;
            case 12:   // div
                if (!need(2)) return kq_error_invalidfont;
                if (cs[n - 1] == 0) return kq_error_rangecheck;
                // The quotient of two `fixed` numbers has lost its scale, so it is multiplied
                // back: 10 / 4 is 2560 / 1024 * 256 = 640, which is 2.5.
                cs[n - 2] = type2_clamp(static_cast<double>(cs[n - 2]) / cs[n - 1] * 256);
                --n;
                break;
            case 13: {   // load
                if (!need(3)) return kq_error_invalidfont;
                const int reg = fixed_to_int(cs[n - 3]), j = fixed_to_int(cs[n - 2]), count = fixed_to_int(cs[n - 1]);
                const auto& wv = font->data.WeightVector;
                if (reg != 0 || j < 0 || count < 0 || count > 16 || j > kq_type1_transient_count - count)
                    return kq_error_invalidfont;
                for (int k = 0; k < count; ++k) pcis->transient[j + k] = type2_clamp(wv.values[k] * 256.0);
                n -= 3;
                break;
            }
            case 14:   // neg
                if (!need(1)) return kq_error_invalidfont;
                cs[n - 1] = type2_clamp(-static_cast<double>(cs[n - 1]));
                break;
            case 15:   // eq
                if (!need(2)) return kq_error_invalidfont;
                cs[n - 2] = cs[n - 2] == cs[n - 1] ? 256 : 0;
                --n;
                break;
            case 18:   // drop
                if (!need(1)) return kq_error_invalidfont;
                --n;
                break;
            case 20: {   // put
                if (!need(2)) return kq_error_invalidfont;
                const int i = fixed_to_int(cs[n - 1]);
                if (i < 0 || i >= kq_type1_transient_count) return kq_error_invalidfont;
                pcis->transient[i] = cs[n - 2];
                n -= 2;
                break;
            }
            case 21: {   // get
                if (!need(1)) return kq_error_invalidfont;
                const int i = fixed_to_int(cs[n - 1]);
                if (i < 0 || i >= kq_type1_transient_count) return kq_error_invalidfont;
                cs[n - 1] = pcis->transient[i];
                break;
            }
            case 22:   // ifelse
                if (!need(4)) return kq_error_invalidfont;
                // Of the four operands s1 s2 v1 v2, s1 stays when v1 <= v2 and s2 replaces it
                // otherwise: 1 2 5 4 leaves 2, and 1 2 4 5 leaves 1.
                if (cs[n - 2] > cs[n - 1]) cs[n - 4] = cs[n - 3];
                n -= 3;
                break;
            case 23: {   // random
                pcis->random_seed = pcis->random_seed * 1103515245u + 12345u;
                // Eight bits of the seed plus 1 give 1 to 256, so the result is above 0 and at
                // most 1.
                if (!push(((pcis->random_seed >> 16) & 0xff) + 1)) return kq_error_invalidfont;
                break;
            }
            case 24:   // mul
                if (!need(2)) return kq_error_invalidfont;
                cs[n - 2] = type2_clamp(cs[n - 2] / 256.0 * cs[n - 1]);
                --n;
                break;
            case 26:   // sqrt
                if (!need(1)) return kq_error_invalidfont;
                // A negative operand is left as it is, with no error.
                if (cs[n - 1] >= 0) cs[n - 1] = type2_clamp(std::sqrt(cs[n - 1] / 256.0) * 256);
                break;
            case 27:   // dup
                if (!need(1)) return kq_error_invalidfont;
                if (!push(cs[n - 1])) return kq_error_invalidfont;
                break;
            case 28:   // exch
                if (!need(2)) return kq_error_invalidfont;
                std::swap(cs[n - 2], cs[n - 1]);
                break;
            case 29: {   // index
                if (!need(2)) return kq_error_invalidfont;
                int i = fixed_to_int(cs[n - 1]);
                // A negative index copies the top element, the same as 0. With 7 9 1 the index is
                // 1 and the result is 7.
                if (i < 0) i = 0;
                if (i > n - 2) return kq_error_invalidfont;
                cs[n - 1] = cs[n - 2 - i];
                break;
            }
            case 30: {   // roll
                if (!need(2)) return kq_error_invalidfont;
                const int count = fixed_to_int(cs[n - 2]), j = fixed_to_int(cs[n - 1]);
                n -= 2;
                if (count < 0 || count > n) return kq_error_invalidfont;
                if (count > 0) {
                    // shift is the roll to the right, brought into 0 to count. For a count of 3
                    // and j of -1 it is 2, so the rotation starts at element 1 and 1 2 3 becomes 2
                    // 3 1; j of 1 gives 3 1 2.
                    const int shift = j >= 0 ? j % count : count - (-(j % count)) % count;
                    fixed* first = cs + n - count;
                    std::rotate(first, first + (count - shift) % count, cs + n);
                }
                break;
            }
            case 34: {   // hflex
                if (!need(7)) return kq_error_invalidfont;
                const fixed* a = cs + n - 7;
                // The start, joint and end share one y: the dy of the first curve is undone by
                // -a[2] in the second. The fixed limit of 128 is half a device pixel.
                const fixed d[12] = {a[0], 0, a[1], a[2], a[3], 0, a[4], 0, a[5], -a[2], a[6], 0};
                code = type2_flex(pcis, d, 128);
                n = 0;
                break;
            }
            case 35: {   // flex
                if (!need(13)) return kq_error_invalidfont;
                const fixed* a = cs + n - 13;
                fixed d[12];
                std::memcpy(d, a, sizeof d);
                // The thirteenth operand is the depth limit in hundredths of a pixel: 50 becomes
                // 12800 / 100 = 128, half a pixel.
                code = type2_flex(pcis, d, a[12] / 100);
                n = 0;
                break;
            }
            case 36: {   // hflex1
                if (!need(9)) return kq_error_invalidfont;
                const fixed* a = cs + n - 9;
                const fixed d[12] = {a[0], a[1], a[2], a[3], a[4], 0, a[5], 0, a[6], a[7], a[8],
                                     -(a[1] + a[3] + a[7])};
                code = type2_flex(pcis, d, 128);
                n = 0;
                break;
            }
            case 37: {   // flex1
                if (!need(11)) return kq_error_invalidfont;
                const fixed* a = cs + n - 11;
                fixed d[12];
                std::memcpy(d, a, sizeof(fixed) * 10);
                const std::int64_t sx = std::int64_t{a[0]} + a[2] + a[4] + a[6] + a[8];
                const std::int64_t sy = std::int64_t{a[1]} + a[3] + a[5] + a[7] + a[9];
                // The single last operand runs along the axis on which the first five deltas went
                // further. The other axis returns to its starting coordinate, so its last delta is
                // the negated sum, clamped because five deltas may exceed `fixed`.
                if (std::llabs(sx) > std::llabs(sy)) {
                    d[10] = a[10];
                    d[11] = static_cast<fixed>(std::clamp<std::int64_t>(-sy, INT32_MIN, INT32_MAX));
                } else {
                    d[10] = static_cast<fixed>(std::clamp<std::int64_t>(-sx, INT32_MIN, INT32_MAX));
                    d[11] = a[10];
                }
                code = type2_flex(pcis, d, 128);
                n = 0;
                break;
            }
            default:
                break;   // ignored, the stack unchanged
        }
        if (code < 0) return code;
    }
}

// ---- Outlines of charstring fonts -------------------------------------------------------

int kq_type1_glyph_outline(kq_font* font, int /*WMode*/, kq_glyph glyph, const kq_matrix* pmat, path* ppath,
                           double sbw[4]) {
    // Draws one glyph into ppath without a client: it fetches the charstring, runs the font's
    // interpreter on a temporary state and releases both. With a non-null sbw it also reports the
    // metrics. Results of 0 or more from the interpreter come back as 0.
    kq_font_type1* pfont = static_cast<kq_font_type1*>(font);
    if (pfont->data.procs.glyph_data == nullptr) return kq_error_invalidfont;
    kq_glyph_data_t gd;
    kq_glyph_data_from_null(&gd);
    int code = pfont->data.procs.glyph_data(pfont, glyph, &gd);
    if (code < 0) return code;
    kq_imager_state is = kx_imager_state_template();
    const kq_matrix identity{1, 0, 0, 1, 0, 0};
    // A null matrix means glyph units. The imager state is a local whose address goes into the
    // interpreter state, so it has to live until the last call.
    kq_matrix_fixed_from_matrix(&is.ctm, pmat != nullptr ? pmat : &identity);
    kq_type1_state* cis =
        kq_alloc_struct_object<kq_type1_state>(font->memory, &st_kq_type1_state, "kq_type1_glyph_outline");
    if (cis == nullptr) {
        kq_glyph_data_free(&gd, "kq_type1_glyph_outline");
        return kq_error_vmerror;
    }
    kq_type1_interp_init(cis, &is, ppath, nullptr, nullptr, true, 0, pfont);
    // The font's own procedure has priority; without one, the FontType picks the Type 2 or Type 1
    // interpreter.
    auto interp = pfont->data.interpret != nullptr ? pfont->data.interpret
                                                   : (font->FontType == ft_encrypted2 ? kq_type2_interpret_proc
                                                                                      : kq_type1_interpret);
    int value = 0;
    code = interp(cis, &gd, &value);
    // The Type 2 width step makes the first call return 1, and a null glyph then continues from
    // the saved position. The glyph data therefore stays allocated until the loop ends, and the
    // counter bounds the number of calls.
    for (int calls = 1; code == 1 && calls < 1000; ++calls) code = interp(cis, nullptr, &value);
    if (code == 2) code = kq_error_rangecheck;   // no client to run the OtherSubr
    if (code >= 0 && sbw != nullptr) type1_cis_get_metrics(cis, sbw);
    if (code < 0) kq_type1_state_release(cis);
    kq_free_object(font->memory, cis, "kq_type1_glyph_outline");
    kq_glyph_data_free(&gd, "kq_type1_glyph_outline");
    return code < 0 ? code : 0;
}

}  // namespace corvane
