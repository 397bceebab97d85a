// Type 1 to Type 2 charstring conversion.
#include "base/fontwrite/psf_t1_to_t2.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/stream/stream.h"
#include "base/type1/t1_interp.h"
#include "base/type1/t1_interp_internal.h"

namespace corvane {

using namespace type1_detail;

namespace {

// Operators as the reader reports them: Type 1 codes, escapes as 32 + n.
enum : int {
    cs1_hstem = 1,
    cs1_vstem = 3,
    cs1_vmoveto = 4,
    cs1_rlineto = 5,
    cs1_hlineto = 6,
    cs1_vlineto = 7,
    cs1_rrcurveto = 8,
    cs1_closepath = 9,
    cs1_callsubr = 10,
    cs1_return = 11,
    cs1_escape = 12,
    cs1_hsbw = 13,
    cs1_endchar = 14,
    cs1_reserved15 = 15,
    cs1_rmoveto = 21,
    cs1_hmoveto = 22,
    cs1_vhcurveto = 30,
    cs1_hvcurveto = 31,
    cs1_dotsection = 32 + 0,
    cs1_vstem3 = 32 + 1,
    cs1_hstem3 = 32 + 2,
    cs1_seac = 32 + 6,
    cs1_sbw = 32 + 7,
    cs1_div = 32 + 12,
    cs1_reserved_esc15 = 32 + 15,
    cs1_callothersubr = 32 + 16,
    cs1_pop = 32 + 17,
    cs1_setcurrentpoint = 32 + 33,
};

// Operators written, escapes as 32 + n.
enum : int {
    // Negative, so it can't collide with an operator code; type2_put_op is not called with it
    // because put_pending tests for it first.
    cs2_none = -1,
    cs2_hstem = 1,
    cs2_vstem = 3,
    cs2_vmoveto = 4,
    cs2_rlineto = 5,
    cs2_hlineto = 6,
    cs2_vlineto = 7,
    cs2_rrcurveto = 8,
    cs2_endchar = 14,
    cs2_hstemhm = 18,
    cs2_hintmask = 19,
    cs2_rmoveto = 21,
    cs2_hmoveto = 22,
    cs2_vstemhm = 23,
    cs2_rcurveline = 24,
    cs2_rlinecurve = 25,
    cs2_vvcurveto = 26,
    cs2_hhcurveto = 27,
    cs2_vhcurveto = 30,
    cs2_hvcurveto = 31,
    cs2_add = 32 + 10,
    cs2_mul = 32 + 24,
    cs2_flex = 32 + 35,
};

// Stems per direction.  Horizontal stems are numbered first, so a mask
// holds both directions: 192 bits.
constexpr int max_stem_hints = 96;
// One bit for each stem of both directions: 2 * 96 / 8 = 24 bytes.
constexpr int hint_mask_bytes = 2 * max_stem_hints / 8;
// Operands a Type 2 operator may take.
constexpr int type2_max_operands = 48;

// Edges are absolute, so the same stem gives the same pair wherever it is declared. The index is
// not valid during the first pass, as later insertions still move entries;
// psf_convert_type1_to_type2 numbers the hints once both tables are complete.
struct stem_hint {
    fixed v0, v1;   // low and high edge, side bearing included
    int index;      // the hint's number in the masks
};

// Sorted by low edge, then high edge, without duplicates.
// Only the first `count` hints are set.
struct stem_hint_table {
    int count = 0;
    stem_hint hints[max_stem_hints];
};

// Stem 0 is the top bit of byte 0, the bit order hintmask expects. The full size is kept here, and
// type2_put_hintmask writes just the leading bytes that the glyph's stem count needs.
struct hint_mask {
    std::uint8_t bits[hint_mask_bytes];
};

// Adds the stem (pass 1, no mask), or marks it active (pass 2).  -13 when
// the table is full: the stem is not recorded.
int type1_stem1(stem_hint_table* table, const fixed* pv, fixed sb, hint_mask* active) {
    // The sums are formed in 64 bits so that extreme operands can't overflow a signed fixed. With
    // a side bearing of 10, the operands 20 30 become the edges 30 and 60.
    const fixed v0 = static_cast<fixed>(std::int64_t{pv[0]} + sb);
    const fixed v1 = static_cast<fixed>(std::int64_t{v0} + pv[1]);
    // Finds the first entry not below the new stem, which is either its duplicate or the place
    // where it must be inserted to keep the order.
    int i = 0;
    while (i < table->count && (table->hints[i].v0 < v0 || (table->hints[i].v0 == v0 && table->hints[i].v1 < v1)))
        ++i;
    if (i < table->count && table->hints[i].v0 == v0 && table->hints[i].v1 == v1) {
        if (active != nullptr) {
            // Index 10 sets bit 0x80 >> 2 = 0x20 of byte 1.
            const int index = table->hints[i].index;
            active->bits[index >> 3] |= static_cast<std::uint8_t>(0x80 >> (index & 7));
        }
        return 0;
    }
    if (active != nullptr) return 0;   // a stem the first pass could not keep
    if (table->count == max_stem_hints) return kq_error_limitcheck;
    // The count was checked against the limit just above, so moving the tail up by one entry stays
    // inside the array.
    std::memmove(&table->hints[i + 1], &table->hints[i], sizeof(stem_hint) * static_cast<std::size_t>(table->count - i));
    table->hints[i] = {v0, v1, 0};
    table->count++;
    return 0;
}

// hstem3 / vstem3: three stems.
int type1_stem3(stem_hint_table* table, const fixed* pv, fixed sb, hint_mask* active) {
    // A stem that does not fit doesn't stop the loop: a later one of the three may already be in
    // the table. The failure is still returned, so that the caller can note that stems were
    // dropped.
    int code = 0;
    for (int i = 0; i < 3; ++i) {
        const int c = type1_stem1(table, pv + 2 * i, sb, active);
        if (c < 0) code = c;
    }
    return code;
}

// Codes from 32 up are escapes and take two bytes: cs2_flex, 32 + 35, is written as 12 35.
void type2_put_op(stream* s, int op) {
    if (op >= 32) {
        sputc(s, 12);
        sputc(s, static_cast<std::uint8_t>(op - 32));
    } else {
        sputc(s, static_cast<std::uint8_t>(op));
    }
}

// High byte first. A negative value comes out in two's complement, as the form introduced by 28
// needs.
void sputc2(stream* s, int v) {
    sputc(s, static_cast<std::uint8_t>(v >> 8));
    sputc(s, static_cast<std::uint8_t>(v));
}

// The stems of a table as (low - previous high, high - low) pairs, `op`
// ending each run; a run is cut before it would exceed the operand limit
// (each operator counts from 0 again).  `depth` is what is already written.
void type2_put_stems(stream* s, const stem_hint_table* table, int op, int depth) {
    // Stems 30..60 and 100..120 are written as 30 30 40 20. The callers pass a table with at least
    // one stem, since the operator at the end is written whatever the count.
    fixed prev = 0;
    for (int i = 0; i < table->count; ++i) {
        // Starting from depth 0 a run holds 24 stems. With the width already written it holds 23,
        // because 1 + 2 * 23 = 47 leaves no room for another pair.
        if (depth + 2 > type2_max_operands) {
            type2_put_op(s, op);
            depth = 0;
            prev = 0;
        }
        const stem_hint& h = table->hints[i];
        type2_put_fixed(s, static_cast<fixed>(std::int64_t{h.v0} - prev));
        type2_put_fixed(s, static_cast<fixed>(std::int64_t{h.v1} - h.v0));
        prev = h.v1;
        depth += 2;
    }
    type2_put_op(s, op);
}

void type2_put_hintmask(stream* s, const hint_mask& mask, int size) {
    type2_put_op(s, cs2_hintmask);
    for (int i = 0; i < size; ++i) sputc(s, mask.bits[i]);
}

// The last font warned about dropped stems: one warning per font.
thread_local const kq_font* dropped_stems_font = nullptr;
// Compared together with the pointer, because a new font can be allocated at the address of one
// that was freed.
thread_local std::uint64_t dropped_stems_font_id = 0;

void warn_dropped_stems(kq_font_type1* pfont) {
    if (dropped_stems_font == pfont && dropped_stems_font_id == pfont->id) return;
    dropped_stems_font = pfont;
    dropped_stems_font_id = pfont->id;
    // The name is handled as a counted string: at most 47 characters are copied, which leaves room
    // in the buffer for the terminator that the format needs.
    const std::uint32_t len = std::min<std::uint32_t>(pfont->font_name.size, 47);
    char name[48];
    std::memcpy(name, pfont->font_name.chars, len);
    name[len] = 0;
    errprintf(pfont->memory, "The font '%s' has more than %d stem hints in a glyph; the rest are dropped.\n", name,
              max_stem_hints);
}

}  // namespace

// ---- Numbers ----------------------------------------------------------------------------

namespace {

// The forms that need more than one number: kept out of line, so that the
// short forms inline where numbers are written.
[[gnu::noinline]] void type2_put_large_int(stream* s, int v) {
    // Splits v into (v >> 10) * 1024 + (v & 1023): 100000 becomes 97 * 1024 + 672. The shift
    // rounds down, so negative values work too: -40000 is -40 * 1024 + 960. Integer parts coming
    // from type2_put_fixed give a quotient within -8192..8191, which fits the short forms.
    type2_put_int(s, v >> 10);
    type2_put_int(s, 1024);
    type2_put_op(s, cs2_mul);
    type2_put_int(s, v & 1023);
    type2_put_op(s, cs2_add);
}

// The fraction must not be 0 here. It is below one unit, so type2_put_fixed writes it in its
// five-byte form and does not come back to this function.
[[gnu::noinline]] void type2_put_large_fixed(stream* s, int ipart, fixed fpart) {
    type2_put_int(s, ipart);
    type2_put_fixed(s, fpart);
    type2_put_op(s, cs2_add);
}

}  // namespace

// Picks the shortest form for the value: one byte up to 107 either way, two up to 1131, three for
// the rest of the 16-bit range, and an expression beyond that. 200 leaves w = 92 and is written as
// 247 92; -200 is written as 251 92.
void type2_put_int(stream* s, int v) {
    if (v >= -107 && v <= 107) {
        sputc(s, static_cast<std::uint8_t>(v + 139));
    } else if (v >= 108 && v <= 1131) {
        const int w = v - 108;
        sputc(s, static_cast<std::uint8_t>((w >> 8) + 247));
        sputc(s, static_cast<std::uint8_t>(w));
    } else if (v >= -1131 && v <= -108) {
        const int w = -v - 108;
        sputc(s, static_cast<std::uint8_t>((w >> 8) + 251));
        sputc(s, static_cast<std::uint8_t>(w));
    } else if (v >= -32768 && v <= 32767) {
        sputc(s, 28);
        sputc2(s, v);
    } else {
        type2_put_large_int(s, v);
    }
}

// Values are fixed with 8 fraction bits. Whole numbers go out as integers, which are shorter than
// the five-byte form for every value that has a direct integer encoding.
void type2_put_fixed(stream* s, fixed v) {
    // Rounding down keeps the fraction in 0..255 for negative values as well: -0.5 is -1 +
    // 128/256, so the integer part plus the fraction is the value again in the large form.
    const int ipart = v >> 8;   // floor
    const fixed fpart = v & 0xff;
    if (fpart == 0) {
        type2_put_int(s, ipart);
    } else if (ipart < -32768 || ipart > 32767) {
        type2_put_large_fixed(s, ipart, fpart);
    } else {
        // Moves from 8 to 16 fraction bits, the layout that follows byte 255. 1.5 is 0x180 and
        // becomes 0x00018000. The shift is done unsigned because v may be negative.
        const std::uint32_t u = static_cast<std::uint32_t>(v) << 8;
        sputc(s, 255);
        sputc(s, static_cast<std::uint8_t>(u >> 24));
        sputc(s, static_cast<std::uint8_t>(u >> 16));
        sputc(s, static_cast<std::uint8_t>(u >> 8));
        sputc(s, static_cast<std::uint8_t>(u));
    }
}

// ---- The reader ---------------------------------------------------------------------------

int type1_next_init(kq_type1_state* pcis, const kq_glyph_data_t* pgd, kq_font_type1* pfont) {
    kq_type1_interp_init(pcis, nullptr, nullptr, nullptr, nullptr, true, 0, pfont);
    return type1_next_restart(pcis, pgd);
}

// Puts the reader back at the start of a charstring without a full init, so the second pass can
// reuse the state. Entry 0 of the call stack is the glyph's own charstring. The byte budget is
// refilled for each pass and bounds the total read, however often subroutines are called.
int type1_next_restart(kq_type1_state* pcis, const kq_glyph_data_t* pgd) {
    pcis->saved_operand_count = 0;
    pcis->pops_to_skip = 0;
    pcis->bytes_left = kq_type1_byte_budget;
    pcis->call_depth = 1;
    pcis->call_stack[0].code = *pgd;
    return begin_entry(pcis, &pcis->call_stack[0]);
}

// Runs the charstring up to the next operator the conversion must act on and returns its code, or
// a negative error. Its operands are in saved_operands, counted by saved_operand_count. Numbers,
// subroutine calls, div, pop and blends are dealt with here. The caller must lower the count for
// what it used, because whatever is left stays under the operands read next.
int type1_next(kq_type1_state* pcis) {
    fixed* cs = pcis->saved_operands;
    cs_cursor c{};
    int code = resume_entry(pcis, &c);
    if (code < 0) return code;
    // The cursor, the byte budget and the operand count live in locals (the
    // decryption key stays in a register from byte to byte); they go back
    // into the cursor and the state around the calls that take them.
    const std::uint8_t* p = c.p;
    const std::uint8_t* end = c.end;
    std::uint16_t key = c.key;
    const bool enc = c.encrypted;
    std::uint32_t left = pcis->bytes_left;
    int n = pcis->saved_operand_count;
    const auto next = [&](int* out) {
        // Running out of bytes is reported to the caller, which turns it into an invalidfont
        // error: a charstring has to end with an operator, not by stopping.
        if (p >= end || left == 0) return false;
        --left;
        const std::uint8_t b = *p++;
        *out = enc ? kq_type1_decrypt_byte(b, &key) : b;
        return true;
    };
    // Must run before a call that takes the cursor or the state, with load after it; otherwise the
    // callee works on an old position, or its changes are lost.
    const auto store = [&] {
        c.p = p;
        c.key = key;
        pcis->bytes_left = left;
        pcis->saved_operand_count = n;
    };
    // The byte budget is not read back, so the local count simply carries on across the call.
    const auto load = [&] {
        p = c.p;
        end = c.end;
        key = c.key;
        n = pcis->saved_operand_count;
    };
    // Saves the position just after the operator, which is where resume_entry picks up on the next
    // call.
    const auto report = [&](int op) {
        store();
        save_position(pcis, c);
        return op;
    };
    for (;;) {
        int b;
        if (!next(&b)) return kq_error_invalidfont;
        if (b >= 32) {
            std::int64_t v;
            if (b <= 246) {
                v = b - 139;
            } else if (b <= 254) {
                int w;
                if (!next(&w)) return kq_error_invalidfont;
                // 247 92 reads as 200 and 251 92 as -200, the inverse of what type2_put_int
                // writes.
                v = b <= 250 ? (b - 247) * 256 + w + 108 : -(b - 251) * 256 - w - 108;
            } else {
                std::uint32_t u = 0;
                for (int i = 0; i < 4; ++i) {
                    int w;
                    if (!next(&w)) return kq_error_invalidfont;
                    u = (u << 8) | static_cast<std::uint32_t>(w);
                }
                const auto large = static_cast<std::int32_t>(u);
                // The bounds are what a fixed can hold once scaled by 256: 0x7fffff gives
                // 0x7fffff00, and -0x800000 gives exactly the lowest 32-bit value.
                if (large > 0x7fffff || large < -0x800000) {
                    // Only as the dividend of a following div.
                    fixed q;
                    store();
                    if ((code = kq_type1_check_float(&c.key, c.encrypted, &c.p, c.end, &q, large)) < 0) return code;
                    load();
                    if (n >= kq_type1_max_operands) return kq_error_invalidfont;
                    cs[n++] = q;
                    continue;
                }
                v = large;
            }
            // Checked before each push, so a long run of numbers fails with an error and does not
            // write past the operand array.
            if (n >= kq_type1_max_operands) return kq_error_invalidfont;
            cs[n++] = static_cast<fixed>(v * 256);
            continue;
        }
        switch (b) {
            case cs1_callsubr:
                store();
                if ((code = call_subr(pcis, cs, &pcis->saved_operand_count, &c)) < 0) return code;
                load();
                continue;
            case cs1_return:
                store();
                if ((code = return_from_subr(pcis, &c, "type1_next")) < 0) return code;
                load();
                continue;
            case cs1_reserved15:
                // The reserved operator only clears the operands; reading goes on and the caller
                // does not see it.
                n = 0;
                continue;
            case cs1_hstem:
            case cs1_vstem:
            case cs1_vmoveto:
            case cs1_rlineto:
            case cs1_hlineto:
            case cs1_vlineto:
            case cs1_rrcurveto:
            case cs1_closepath:
            case cs1_hsbw:
            case cs1_endchar:
            case cs1_rmoveto:
            case cs1_hmoveto:
            case cs1_vhcurveto:
            case cs1_hvcurveto:
                return report(b);
            case cs1_escape:
                break;
            default:
                return kq_error_invalidfont;
        }
        int e;
        if (!next(&e)) return kq_error_invalidfont;
        switch (32 + e) {
            case cs1_div: {
                if (n < 2) return kq_error_invalidfont;
                if (cs[n - 1] == 0) return kq_error_rangecheck;
                // Both operands carry the factor 256, so it cancels in the quotient and is put
                // back: 3 / 2 is 768 / 512 * 256 = 384, that is 1.5. The range test comes before
                // the cast because converting a double that does not fit is undefined.
                const double q = static_cast<double>(cs[n - 2]) / cs[n - 1] * 256;
                if (!(std::fabs(q) < 2147483647.0)) return kq_error_rangecheck;
                cs[n - 2] = static_cast<fixed>(q);
                --n;
                continue;
            }
            case cs1_reserved_esc15:
                n = 0;
                continue;
            case cs1_callothersubr: {
                // The number of the routine and its argument count are on top of the stack. This
                // test is what lets collect_hints and othersubr read cs[n - 1] and cs[n - 2]
                // without testing again.
                if (n < 2) return kq_error_invalidfont;
                const int num = fixed_to_int(cs[n - 1]);
                // The multiple master blends are computed in the reader, so both passes just see
                // blended operands. The table gives the number of results by routine: 17 yields 4.
                // The call returns how many operands to drop, or an error.
                if (num >= 14 && num <= 18) {
                    static const int results[] = {1, 2, 3, 4, 6};
                    const int pops = kq_type1_blend(pcis, cs, cs + n - 1, results[num - 14]);
                    if (pops < 0) return pops;
                    n -= pops;
                    continue;
                }
                // These routines hand values back through pop: two after a flex, one after a hint
                // replacement. The conversion leaves those values on the stack, so a pop has
                // nothing to move and is merely counted off.
                if (num == 0) pcis->pops_to_skip = 2;
                else if (num == 3) pcis->pops_to_skip = 1;
                return report(cs1_callothersubr);
            }
            case cs1_pop:
                // A pop with no result waiting is an error, so pops can't outnumber what the
                // routines announced.
                if (pcis->pops_to_skip <= 0) return kq_error_rangecheck;
                pcis->pops_to_skip--;
                continue;
            default:
                return report(32 + e);
        }
    }
}

// ---- The conversion --------------------------------------------------------------------------

namespace {

// Converts one glyph in two passes over its charstring, sharing the reader's state. collect_hints
// fills the stem tables, since Type 2 wants the stems declared before the outline; write then
// produces the output. Operands are written at once but their operator is held back as pending, so
// that a following segment can still join it. Anything else written to the stream must therefore
// close the pending operator first.
struct t1_to_t2 {
    stream* s = nullptr;
    kq_font_type1* font = nullptr;
    kq_type1_state* cis = nullptr;
    stem_hint_table hstems, vstems;
    bool replace_hints = false;
    bool stems_dropped = false;

    // Writer state.
    int pending = cs2_none;   // operator whose operands are written, or none
    // Is 0 whenever nothing is pending. For the alternating operators it also tells the direction
    // of the next segment.
    int depth = 0;           // operands written for it
    bool first = true;       // no move written yet
    bool need_moveto = true;
    // The active set differs from the last mask written. The mask itself is put off until the next
    // move or drawing operator, so several hint changes in a row cost one mask.
    bool hints_changed = false;
    bool in_dotsection = false;
    hint_mask active{}, saved{};
    int mask_size = 0;
    fixed sbx = 0, sby = 0;
    fixed mx0 = 0, my0 = 0;   // setcurrentpoint before the first move
    bool width_pending = false;
    fixed width = 0;
    // 0 to 6 while points are being collected and 7 once the set is complete, which is what the
    // end of the flex requires.
    int flex_count = 8;       // flex points collected; 8 outside a flex
    fixed flex_points[7][2]{};

    fixed* stack() { return cis->saved_operands; }
    // A reference to the reader's own count: setting it to 0 in a handler is what discards the
    // operands before the next type1_next.
    int& count() { return cis->saved_operand_count; }

    void put_pending() {
        if (pending != cs2_none) type2_put_op(s, pending);
        pending = cs2_none;
        depth = 0;
    }
    // The width must come before the operands of the first operator that clears the stack, be it a
    // stem, mask, move or endchar. Each of those paths calls this, and the flag makes sure it is
    // written once.
    void put_width() {
        if (width_pending) type2_put_fixed(s, width);
        width_pending = false;
    }
    void put_hintmask_if_changed() {
        if (!hints_changed) return;
        put_pending();
        type2_put_hintmask(s, active, mask_size);
        hints_changed = false;
    }
    // Operands appended to the pending operator, which becomes `op`.
    void append(const fixed* v, int k, int op) {
        for (int i = 0; i < k; ++i) type2_put_fixed(s, v[i]);
        // The limit is not tested here; callers check that depth + k stays within 48 before they
        // append.
        depth += k;
        pending = op;
    }
    void start(const fixed* v, int k, int op) {
        put_pending();
        append(v, k, op);
    }
    // A move by (mx, my) as the pending operator.
    void put_move(fixed mx, fixed my) {
        // The old operator and any changed mask must be out before the new operands are written,
        // since operands already in the stream would be taken by the mask operator.
        put_pending();
        put_hintmask_if_changed();
        if (mx == 0) {
            start(&my, 1, cs2_vmoveto);
        } else if (my == 0) {
            start(&mx, 1, cs2_hmoveto);
        } else {
            const fixed v[2] = {mx, my};
            start(v, 2, cs2_rmoveto);
        }
        need_moveto = false;
    }
    // The move a drawing operator needs at the start and after closepath.
    void move_if_needed() {
        // Type 1 may draw right after closepath, from the current point, but a Type 2 subpath has
        // to start with a move. A zero move is written in that case.
        if (!need_moveto) return;
        put_pending();
        fixed mx = 0, my = 0;
        if (first) {
            put_width();
            // Type 2 has no side bearing operator, so the first move, which starts from the
            // origin, carries the side bearing and any point set earlier.
            mx = sbx + mx0;
            my = sby + my0;
            first = false;
        }
        put_move(mx, my);
    }

    int collect_hints(const kq_glyph_data_t* pgd);
    int write(const kq_glyph_data_t* pgd);
    int drawing(int op);
    int moveto(int op);
    int othersubr();
};

// First pass: records each stem in absolute coordinates and finds out whether the hints change
// within the glyph. Nothing is written to the stream.
int t1_to_t2::collect_hints(const kq_glyph_data_t* pgd) {
    int code = type1_next_init(cis, pgd, font);
    if (code < 0) return code;
    fixed sb_x = 0, sb_y = 0;
    for (;;) {
        const int op = type1_next(cis);
        if (op < 0) return op;
        fixed* cs = stack();
        int& n = count();
        const auto top = [&](int k) { return cs + n - k; };
        code = 0;
        switch (op) {
            case cs1_hsbw:
                if (n < 2) return kq_error_invalidfont;
                sb_x = top(2)[0];
                sb_y = 0;
                break;
            case cs1_sbw:
                if (n < 4) return kq_error_invalidfont;
                sb_x = top(4)[0];
                sb_y = top(4)[1];
                break;
            case cs1_hstem:
                if (n < 2) return kq_error_invalidfont;
                code = type1_stem1(&hstems, top(2), sb_y, nullptr);
                break;
            case cs1_vstem:
                if (n < 2) return kq_error_invalidfont;
                code = type1_stem1(&vstems, top(2), sb_x, nullptr);
                break;
            case cs1_hstem3:
                if (n < 6) return kq_error_invalidfont;
                code = type1_stem3(&hstems, top(6), sb_y, nullptr);
                break;
            case cs1_vstem3:
                if (n < 6) return kq_error_invalidfont;
                code = type1_stem3(&vstems, top(6), sb_x, nullptr);
                break;
            case cs1_dotsection:
                // A dotsection switches stems off and on again, which Type 2 can only express with
                // masks.
                replace_hints = true;
                break;
            case cs1_callothersubr: {
                const int num = fixed_to_int(cs[n - 1]);
                if (num == 3) replace_hints = true;
                int drop = 2;
                // Routines 12 and 13 take their arguments off the stack, so these go too. For the
                // others just the count and the routine number go, which leaves the subroutine
                // number of a hint replacement for the callsubr that follows.
                if (num == 12 || num == 13) drop += std::max(0, fixed_to_int(cs[n - 2]));
                n -= std::min(n, drop);
                continue;
            }
            case cs1_endchar:
            case cs1_seac:
                n = 0;
                return 0;
            default:
                break;
        }
        // A full table is not an error for the glyph: the pass goes on and the conversion warns
        // about the font afterwards.
        if (code == kq_error_limitcheck) stems_dropped = true;
        n = 0;
    }
}

int t1_to_t2::moveto(int op) {
    fixed* cs = stack();
    int& n = count();
    // The operands needed: two for rmoveto, one for the others. The same number is removed with
    // the routine's operands when the move is a flex point.
    const int k = op == cs1_rmoveto ? 2 : 1;
    if (n < k) return kq_error_invalidfont;
    fixed dx = 0, dy = 0;
    if (op == cs1_rmoveto) {
        dx = cs[n - 2];
        dy = cs[n - 1];
    } else if (op == cs1_hmoveto) {
        dx = cs[n - 1];
    } else {
        dy = cs[n - 1];
    }
    if (flex_count < 8) {
        // A flex point: "0 2 callothersubr" must follow.
        if (flex_count >= 7) return kq_error_rangecheck;
        // Inside a flex a move only records a point; nothing is written until all seven are there.
        flex_points[flex_count][0] = dx;
        flex_points[flex_count][1] = dy;
        const int next = type1_next(cis);
        if (next < 0) return next;
        // cs holds fixed values, so the routine number 2 is stored as 2 * 256. The reader has
        // added the two operands of the call on top of the move's own, hence k + 2.
        if (next != cs1_callothersubr || n < k + 2 || cs[n - 1] != 2 * 256 || cs[n - 2] != 0)
            return kq_error_rangecheck;
        n -= k + 2;
        flex_count++;
        return 0;
    }
    put_pending();
    if (first) {
        put_width();
        dx += sbx + mx0;
        dy += sby + my0;
        first = false;
    }
    put_move(dx, dy);
    n = 0;
    return 0;
}

// Writes a line or curve, joining it to the pending operator where Type 2 has a form for the
// sequence and the operands still fit; otherwise it starts a new operator.
int t1_to_t2::drawing(int op) {
    fixed* cs = stack();
    int& n = count();
    int k = 0;
    switch (op) {
        case cs1_rlineto: k = 2; break;
        case cs1_hlineto:
        case cs1_vlineto: k = 1; break;
        case cs1_rrcurveto: k = 6; break;
        default: k = 4; break;   // vhcurveto, hvcurveto
    }
    if (n < k) return kq_error_invalidfont;
    fixed a[6];
    std::memcpy(a, cs + n - k, sizeof(fixed) * static_cast<std::size_t>(k));
    n = 0;
    // The move comes before the mask test. put_move already writes a changed mask, so the second
    // call matters when the path continues without a move. Either of them closes the pending
    // operator, and the segment then starts afresh.
    move_if_needed();
    put_hintmask_if_changed();
    switch (op) {
        case cs1_rlineto:
            // A line may end a run of curves as rcurveline. No case below extends that operator,
            // so the next segment starts a new one. The limit of 46 leaves room for two more
            // operands.
            if (depth <= 46 && pending == cs2_rlineto) append(a, 2, cs2_rlineto);
            else if (depth <= 46 && pending == cs2_rrcurveto) append(a, 2, cs2_rcurveline);
            else start(a, 2, cs2_rlineto);
            break;
        case cs1_hlineto:
            // One operator covers lines of alternating direction, and the parity of depth gives
            // the direction due next: 10 hlineto, 20 vlineto, 5 hlineto become 10 20 5 hlineto.
            if (depth <= 47 && pending == ((depth & 1) ? cs2_vlineto : cs2_hlineto)) append(a, 1, pending);
            else start(a, 1, cs2_hlineto);
            break;
        case cs1_vlineto:
            if (depth <= 47 && pending == ((depth & 1) ? cs2_hlineto : cs2_vlineto)) append(a, 1, pending);
            else start(a, 1, cs2_vlineto);
            break;
        case cs1_vhcurveto:
            // Each curve of the run takes four operands and flips the starting direction, so bit 2
            // of depth is set after an odd number of curves. An odd depth means that a
            // five-operand curve has closed the run.
            if (depth % 2 == 0 && depth <= 44 && pending == ((depth & 4) ? cs2_hvcurveto : cs2_vhcurveto))
                append(a, 4, pending);
            else start(a, 4, cs2_vhcurveto);
            break;
        case cs1_hvcurveto:
            if (depth % 2 == 0 && depth <= 44 && pending == ((depth & 4) ? cs2_vhcurveto : cs2_hvcurveto))
                append(a, 4, pending);
            else start(a, 4, cs2_hvcurveto);
            break;
        case cs1_rrcurveto: {
            const fixed dx1 = a[0], dy1 = a[1], dx2 = a[2], dy2 = a[3], dx3 = a[4], dy3 = a[5];
            if (pending == cs2_none) {
                // A curve that ends vertically or horizontally saves operands with vvcurveto or
                // hhcurveto. If the start is not in the same direction, its other delta goes in
                // front as an extra operand, which the format allows for the first curve alone.
                if (dx3 == 0) {
                    const fixed v[5] = {dx1, dy1, dx2, dy2, dy3};
                    if (dx1 == 0) start(v + 1, 4, cs2_vvcurveto);
                    else start(v, 5, cs2_vvcurveto);
                } else if (dy3 == 0) {
                    const fixed v[5] = {dy1, dx1, dx2, dy2, dx3};
                    if (dy1 == 0) start(v + 1, 4, cs2_hhcurveto);
                    else start(v, 5, cs2_hhcurveto);
                } else {
                    start(a, 6, cs2_rrcurveto);
                }
                break;
            }
            // 42 leaves room for the six operands of a full curve, the most that any branch here
            // appends.
            if (depth <= 42) {
                if (pending == cs2_hhcurveto && dy1 == 0 && dy3 == 0) {
                    const fixed v[4] = {dx1, dx2, dy2, dx3};
                    append(v, 4, cs2_hhcurveto);
                    break;
                }
                if (pending == cs2_vvcurveto && dx1 == 0 && dx3 == 0) {
                    const fixed v[4] = {dy1, dx2, dy2, dy3};
                    append(v, 4, cs2_vvcurveto);
                    break;
                }
                if ((pending == cs2_vhcurveto || pending == cs2_hvcurveto) && depth % 2 == 0) {
                    // True when the run's next curve starts horizontally. For hvcurveto that holds
                    // at depths 0 and 8, but at 4 the curve must start vertically.
                    const bool horizontal_start = (pending == cs2_hvcurveto) != ((depth & 4) != 0);
                    if (horizontal_start && dy1 == 0) {
                        // The last curve of a run may end in any direction by giving its other end
                        // delta as a fifth operand. The delta that is normally present comes
                        // first, so dy3 precedes dx3 here and the order is reversed in the
                        // vertical case.
                        const fixed v[5] = {dx1, dx2, dy2, dy3, dx3};
                        append(v, 5, pending);
                        break;
                    }
                    if (!horizontal_start && dx1 == 0) {
                        const fixed v[5] = {dy1, dx2, dy2, dx3, dy3};
                        append(v, 5, pending);
                        break;
                    }
                } else if (pending == cs2_rlineto) {
                    // The lines collected so far and this curve become one rlinecurve, which takes
                    // nothing more after the curve.
                    append(a, 6, cs2_rlinecurve);
                    break;
                } else if (pending == cs2_rrcurveto) {
                    append(a, 6, cs2_rrcurveto);
                    break;
                }
            }
            start(a, 6, cs2_rrcurveto);
            break;
        }
        default:
            break;
    }
    return 0;
}

// Handles the routines the reader passes on: the start and end of a flex, hint replacement and the
// counter hints. The reader has made sure that the count and number are present.
int t1_to_t2::othersubr() {
    fixed* cs = stack();
    int& n = count();
    put_pending();
    const int num = fixed_to_int(cs[n - 1]);
    switch (num) {
        case 0: {
            // End of flex: the reference point, six points, then (height, x, y).
            if (flex_count != 7 || n < 5) return kq_error_rangecheck;
            fixed d[13];
            // The first flex point is a reference point that is not on the curve, and the second
            // is relative to it. Their sum is the first control point relative to the start: (50,
            // 0) and (-30, 5) give (20, 5).
            d[0] = flex_points[0][0] + flex_points[1][0];
            d[1] = flex_points[0][1] + flex_points[1][1];
            for (int i = 2; i < 7; ++i) {
                d[2 * i - 2] = flex_points[i][0];
                d[2 * i - 1] = flex_points[i][1];
            }
            // The stack ends with height, x, y, 3, 0, so the height is five from the top. It
            // becomes the last operand of the Type 2 flex.
            d[12] = cs[n - 5];
            move_if_needed();
            put_hintmask_if_changed();
            start(d, 13, cs2_flex);
            flex_count = 8;
            n -= 2;   // x and y stay for the pops
            return 0;
        }
        case 1:
            flex_count = 0;
            n -= 2;
            return 0;
        case 3:
            // Switches off every stem; those declared after this call are marked again by
            // type1_stem1, and the next move or segment writes the resulting mask.
            std::memset(active.bits, 0, sizeof active.bits);
            hints_changed = true;
            n -= 2;   // the subroutine number stays for the pop
            return 0;
        case 12:
        case 13:
            // The counter hints are dropped with their arguments, with nothing written for them.
            // The min keeps the count from going below 0 when the argument count is larger than
            // the stack.
            n -= std::min(n, 2 + std::max(0, fixed_to_int(cs[n - 2])));
            return 0;
        default:
            return kq_error_rangecheck;
    }
}

// Second pass: writes the width and the collected stems when the side bearing operator arrives,
// then translates the rest operator by operator until endchar or seac.
int t1_to_t2::write(const kq_glyph_data_t* pgd) {
    int code = type1_next_restart(cis, pgd);
    if (code < 0) return code;
    for (;;) {
        const int op = type1_next(cis);
        if (op < 0) return op;
        fixed* cs = stack();
        int& n = count();
        const auto top = [&](int k) { return cs + n - k; };
        switch (op) {
            case cs1_hsbw:
            case cs1_sbw: {
                const int k = op == cs1_hsbw ? 2 : 4;
                if (n < k) return kq_error_invalidfont;
                const fixed* a = top(k);
                sbx = a[0];
                sby = op == cs1_hsbw ? 0 : a[1];
                width = op == cs1_hsbw ? a[1] : a[2];
                // A zero width is left out, in which case a Type 2 reader uses the font's default
                // width.
                width_pending = width != 0;
                n = 0;
                if (hstems.count > 0) {
                    put_pending();
                    // Must be read before put_width clears the flag: the width takes one of the
                    // operands allowed to the first stem operator.
                    const int d = width_pending ? 1 : 0;
                    put_width();
                    type2_put_stems(s, &hstems, replace_hints ? cs2_hstemhm : cs2_hstem, d);
                }
                if (vstems.count > 0) {
                    put_pending();
                    const int d = width_pending ? 1 : 0;
                    put_width();
                    type2_put_stems(s, &vstems, replace_hints ? cs2_vstemhm : cs2_vstem, d);
                }
                break;
            }
            case cs1_hstem:
            case cs1_vstem:
            case cs1_hstem3:
            case cs1_vstem3: {
                const int k = op == cs1_hstem || op == cs1_vstem ? 2 : 6;
                if (n < k) return kq_error_invalidfont;
                const bool h = op == cs1_hstem || op == cs1_hstem3;
                // The side bearing is the one the first pass added, so the edges match a table
                // entry exactly. A stem that was dropped is not found and leaves the mask as it
                // is.
                if (k == 2) type1_stem1(h ? &hstems : &vstems, top(2), h ? sby : sbx, &active);
                else type1_stem3(h ? &hstems : &vstems, top(6), h ? sby : sbx, &active);
                n = 0;
                // Without hint changes no mask is written at all, and every declared stem stays in
                // force for the whole glyph.
                if (replace_hints) {
                    put_pending();
                    hints_changed = true;
                }
                break;
            }
            case cs1_dotsection:
                // The operator works as a toggle: the first one saves the active stems and turns
                // them off, the second brings them back.
                if (!in_dotsection) {
                    saved = active;
                    active = {};
                } else {
                    active = saved;
                }
                in_dotsection = !in_dotsection;
                n = 0;
                put_pending();
                hints_changed = true;
                break;
            case cs1_callothersubr:
                if ((code = othersubr()) < 0) return code;
                break;
            case cs1_rmoveto:
            case cs1_hmoveto:
            case cs1_vmoveto:
                if ((code = moveto(op)) < 0) return code;
                break;
            case cs1_rlineto:
            case cs1_hlineto:
            case cs1_vlineto:
            case cs1_rrcurveto:
            case cs1_vhcurveto:
            case cs1_hvcurveto:
                if ((code = drawing(op)) < 0) return code;
                break;
            case cs1_closepath:
                // Nothing is written, because Type 2 closes a subpath by itself at the next move
                // or at endchar.
                need_moveto = true;
                n = 0;
                break;
            case cs1_setcurrentpoint:
                if (n < 2) return kq_error_invalidfont;
                // Before the first move the point is added to the starting position. Later ones,
                // such as the one that ends a flex, are ignored because the path written has
                // already got there.
                if (first) {
                    mx0 = top(2)[0];
                    my0 = top(2)[1];
                }
                n = 0;
                break;
            case cs1_seac: {
                if (n < 5) return kq_error_invalidfont;
                fixed* a = top(5);
                const fixed asb = a[0];
                // Type 2 places the accent from the origin, without its side bearing: with a glyph
                // side bearing of 50, an accent side bearing of 30 and an offset of 120, the
                // result is 140. The side bearing operand is then removed, which leaves the four
                // operands of the endchar form.
                a[1] = static_cast<fixed>(std::int64_t{a[1]} + sbx - asb);
                std::memmove(a, a + 1, sizeof(fixed) * 4);
                --n;
                [[fallthrough]];
            }
            case cs1_endchar:
                put_pending();
                // A glyph with neither stems nor a path, such as a space, gets its width here.
                put_width();
                for (int i = 0; i < n; ++i) type2_put_fixed(s, cs[i]);
                n = 0;
                type2_put_op(s, cs2_endchar);
                return 0;
            default:
                return kq_error_rangecheck;
        }
    }
}

}  // namespace

// Appends the converted charstring to the stream and returns 0 or a negative error. When the
// second pass fails, what it wrote before the error stays in the stream.
int psf_convert_type1_to_type2(stream* s, const kq_glyph_data_t* pgd, kq_font_type1* pfont) {
    kq_memory_t* mem = pfont->memory;
    // The converter and its reader's state in one block, neither cleared
    // beyond what they use: the reader's init clears its state once (the
    // second pass only restarts it), the stem tables are set as they fill.
    struct storage {
        t1_to_t2 conv;
        kq_type1_state cis;
    };
    // The block is freed as plain bytes, with no destructor run, and relies on the allocator for
    // an alignment of at most 8.
    static_assert(std::is_trivially_destructible_v<storage> && alignof(storage) <= 8);
    void* block = kq_alloc_bytes(mem, sizeof(storage), "psf_convert_type1_to_type2");
    if (block == nullptr) return kq_error_vmerror;
    auto* st = static_cast<storage*>(block);
    t1_to_t2* conv = ::new (&st->conv) t1_to_t2;
    kq_type1_state* cis = &st->cis;
    conv->s = s;
    conv->font = pfont;
    conv->cis = cis;
    int code = conv->collect_hints(pgd);
    // Released after each pass, whether it succeeded or not; the second pass sets up its position
    // again through the restart.
    kq_type1_state_release(cis);
    if (code >= 0) {
        if (conv->stems_dropped) warn_dropped_stems(pfont);
        // Numbers follow the order in which the stems will be written, horizontal ones first. With
        // 3 horizontal and 2 vertical stems, the vertical ones are 3 and 4.
        for (int i = 0; i < conv->hstems.count; ++i) conv->hstems.hints[i].index = i;
        for (int i = 0; i < conv->vstems.count; ++i) conv->vstems.hints[i].index = conv->hstems.count + i;
        // Rounded up to whole bytes, so 9 stems need 2. A Type 2 reader works out the same size
        // from the number of stems declared, so the two must agree.
        if (conv->replace_hints) conv->mask_size = (conv->hstems.count + conv->vstems.count + 7) / 8;
        code = conv->write(pgd);
        kq_type1_state_release(cis);
    }
    kq_free_object(mem, block, "psf_convert_type1_to_type2");
    return code;
}

}  // namespace corvane
