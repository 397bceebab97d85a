// The TrueType bytecode interpreter: runs the font program, the
// control-value program and glyph programs over an execution context.
//
// These programs come with fonts that jobs download, so every operand is
// checked: points, contours, zones, storage, control values, functions and
// stack elements out of range end the run with an error, jumps stay inside
// the code, and each run has an instruction budget so that loops, backward
// jumps and deep calls end.  Projections are supported along the axes only:
// a program that projects along any other direction is abandoned at once
// with code 32 (a private exception that never leaves RunIns; no object
// with a destructor is alive across it).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "base/truetype/ttf_objects.h"

namespace corvane {

namespace {

using EXC = TExecution_Context;
using Long = std::int64_t;

// Thrown only by the unsupported projection; caught in RunIns.
struct tt_abort {
    // Carries the TT_Err code of the abandoned run. RunIns stores it in exc->error and returns it,
    // so a caller sees it just as it would see an error set by a handler.
    int code;
};

// Every run may execute at least this many instructions, and more in
// proportion to its own code and to the definitions it calls.
// No run executes more than the ceiling, however much code it reaches.
constexpr Long kBudgetFloor = 1000000;
// A program of 1,000 bytes starts with 1,000,000 + 256,000 = 1,256,000 instructions. A definition
// of 100 bytes adds 25,600 more at its first call in the run and nothing at later calls.
constexpr Long kBudgetPerByte = 256;
// Limits executed plus remaining instructions together. From 58,594 bytes of code on, the starting
// budget is already at this value and calls can no longer raise it.
constexpr Long kBudgetCeiling = 16000000;

// Both values are compared in 64 bits, so a stack value of 2^32 + 5 is refused instead of being
// cut to index 5. Handlers therefore test first and narrow to 32 bits afterwards. With n = 0 every
// index is refused.
bool BOUNDS(Long x, Long n) { return x < 0 || x >= n; }

// Saturates where the stack arithmetic wraps: a coordinate pushed past the 32-bit maximum stays
// there rather than reappearing at the far negative end.
F26Dot6 clamp26(Long v) {
    if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    return static_cast<F26Dot6>(v);
}

// Wrapping 64-bit arithmetic (stack values are the program's business).
Long wrap_add(Long a, Long b) { return static_cast<Long>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b)); }
Long wrap_sub(Long a, Long b) { return static_cast<Long>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)); }
// The most negative value has no positive counterpart and comes back unchanged, as the subtraction
// is done unsigned.
Long wrap_neg(Long a) { return static_cast<Long>(0 - static_cast<std::uint64_t>(a)); }
// Keeps the low 32 bits and reads them as signed, so 0x80000000 becomes -2147483648. MUL and DIV
// pass their results through it.
Long to32(Long v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v))); }
Long labs64(Long v) { return v < 0 ? wrap_neg(v) : v; }

// ---- Rounding ----------------------------------------------------------------------

Long with_sign(Long d, Long m) {
    // A magnitude driven below zero by a negative compensation stops at zero, so rounding cannot
    // turn a distance around: d = 10 with c = -20 gives 0, not -10. Zero counts as positive.
    if (m < 0) m = 0;
    return d >= 0 ? m : -m;
}
// |d| + c, kept far from wrapping.
Long mag(Long d, Long c) {
    // The most negative value is replaced before it could be negated, which would overflow. The
    // cap at 2^56 then leaves room for the compensation, the threshold and the constants that the
    // rounding functions add.
    const Long a = d >= 0 ? d : d == std::numeric_limits<Long>::min() ? std::numeric_limits<Long>::max() : -d;
    return (a > (Long{1} << 56) ? (Long{1} << 56) : a) + c;
}

// The rounding functions share one scheme: work on the magnitude plus compensation, then restore
// the sign. Positive and negative distances are thus treated alike, which masking a negative
// number directly would not do.
Long Round_None(EXC*, Long d, Long c) { return with_sign(d, mag(d, c)); }
// Units are 1/64 pixel. 40 becomes 72 and then 64, and -40 becomes -64; 31 becomes 63 and then 0.
Long Round_To_Grid(EXC*, Long d, Long c) { return with_sign(d, (mag(d, c) + 32) & -64); }
// Goes down to a whole pixel and adds half of one: 70 gives 64 + 32 = 96. The result has a
// magnitude of at least 32, even for a distance of 0.
Long Round_To_Half_Grid(EXC*, Long d, Long c) { return with_sign(d, (mag(d, c) & -64) + 32); }
Long Round_Down_To_Grid(EXC*, Long d, Long c) { return with_sign(d, mag(d, c) & -64); }
Long Round_Up_To_Grid(EXC*, Long d, Long c) { return with_sign(d, (mag(d, c) + 63) & -64); }
// The grid here is half a pixel, 32 units: 70 + 16 = 86 is masked to 64, while 85 + 16 = 101 gives
// 96.
Long Round_To_Double_Grid(EXC*, Long d, Long c) { return with_sign(d, (mag(d, c) + 16) & -32); }
Long Round_Super(EXC* exc, Long d, Long c) {
    // The phase is taken off before rounding and put back after it, which shifts the grid by that
    // amount. The threshold can be negative, so v may fall below zero; the rounded part is then 0
    // and the phase alone remains. The mask works because SROUND sets periods of 32, 64 or 128,
    // all powers of two.
    const Long v = mag(d, c) + exc->threshold - exc->phase;
    return with_sign(d, (v < 0 ? 0 : (v & -exc->period)) + exc->phase);
}
// Same steps as Round_Super, but with a division in place of the mask: the periods set by S45ROUND
// are 22, 45 and 90, which are not powers of two.
Long Round_Super_45(EXC* exc, Long d, Long c) {
    const Long v = mag(d, c) + exc->threshold - exc->phase;
    return with_sign(d, (v < 0 ? 0 : (v / exc->period) * exc->period) + exc->phase);
}

// Turns a round_state number into the function that the handlers call through exc->func_round. The
// handlers that change the state call it at once, and RunIns calls it at the start of a run for
// the state already in GS.
void Compute_Round(EXC* exc, Long round_state) {
    switch (round_state) {
        case 0: exc->func_round = Round_To_Half_Grid; break;
        case 1: exc->func_round = Round_To_Grid; break;
        case 2: exc->func_round = Round_To_Double_Grid; break;
        case 3: exc->func_round = Round_Down_To_Grid; break;
        case 4: exc->func_round = Round_Up_To_Grid; break;
        case 5: exc->func_round = Round_None; break;
        case 6: exc->func_round = Round_Super; break;
        case 7: exc->func_round = Round_Super_45; break;
        default: break;   // keeps the previous one
    }
    // Covers a state outside 0 to 7 when no function was chosen before; without it the first
    // rounding instruction would call through a null pointer.
    if (!exc->func_round) exc->func_round = Round_To_Grid;
}

// Splits the selector into period (bits 6-7), phase (bits 4-5) and threshold (bits 0-3). With
// GridPeriod 0x4000 and selector 0x48 this gives period 64, phase 0 and threshold 32, so 40 rounds
// to (40 + 32) & -64 = 64, as with rounding to the grid.
void SetSuperRound(EXC* exc, Long GridPeriod, Long selector) {
    switch (selector & 0xC0) {
        case 0x00: exc->period = GridPeriod / 2; break;
        case 0x40: exc->period = GridPeriod; break;
        case 0x80: exc->period = GridPeriod * 2; break;
        default: exc->period = GridPeriod; break;   // reserved
    }
    switch (selector & 0x30) {
        case 0x00: exc->phase = 0; break;
        case 0x10: exc->phase = exc->period / 4; break;
        case 0x20: exc->phase = exc->period / 2; break;
        default: exc->phase = exc->period * 3 / 4; break;
    }
    // A zero field means the largest threshold below the period, which rounds up. Other values
    // count eighths of the period from -3 to 11, so fields 1 to 3 give a negative threshold.
    if ((selector & 0x0F) == 0) exc->threshold = exc->period - 1;
    else exc->threshold = ((selector & 0x0F) - 4) * exc->period / 8;
    // Phase and threshold were derived from the period at 256 times the final scale to keep their
    // fractions. The three are scaled down together here, once nothing more depends on the finer
    // value.
    exc->period /= 256;
    exc->phase /= 256;
    exc->threshold /= 256;
    // Round_Super_45 divides by the period, so it must not be zero.
    if (exc->period <= 0) exc->period = 1;
}

// ---- Projections and moves ------------------------------------------------------------

Long Project_x(EXC*, Long dx, Long) { return dx; }
Long Project_y(EXC*, Long, Long dy) { return dy; }
// Choosing this function is harmless; the exception comes when a program first measures a distance
// with it. A program may therefore set a diagonal vector and replace it again without being
// abandoned.
Long Project_unsupported(EXC*, Long, Long) { throw tt_abort{TT_Err_Unsupported_Projection}; }

Long Project(EXC* exc, Long dx, Long dy) { return exc->func_project(exc, dx, dy); }
Long Dual_Project(EXC* exc, Long dx, Long dy) { return exc->func_dualproj(exc, dx, dy); }

// These flags tell IUP which points a program has placed on each axis. A move that leaves them out
// would let IUP recompute the point from its neighbours.
void touch_x(TGlyph_Zone* z, std::int32_t p) { z->touch[p] |= TT_Flag_Touched_X; }
void touch_y(TGlyph_Zone* z, std::int32_t p) { z->touch[p] |= TT_Flag_Touched_Y; }

// The general move. The distance is measured along the projection vector but the point travels
// along the freedom vector, so each component is divided by F_dot_P, the cosine between them
// scaled to 0x40000000. Only axes with a nonzero freedom component are changed and marked as
// touched.
void Direct_Move(EXC* exc, TGlyph_Zone* zone, std::int32_t point, Long distance) {
    if (exc->GS.freeVector.x != 0) {
        zone->cur_x[point] = clamp26(zone->cur_x[point] +
                                     MulDiv_Round64(distance, Long{exc->GS.freeVector.x} * 0x10000, exc->F_dot_P));
        touch_x(zone, point);
    }
    if (exc->GS.freeVector.y != 0) {
        zone->cur_y[point] = clamp26(zone->cur_y[point] +
                                     MulDiv_Round64(distance, Long{exc->GS.freeVector.y} * 0x10000, exc->F_dot_P));
        touch_y(zone, point);
    }
}
// Shortcut for freedom and projection both along +x, where the division in Direct_Move would give
// the distance back unchanged.
void Direct_Move_X(EXC*, TGlyph_Zone* zone, std::int32_t point, Long distance) {
    zone->cur_x[point] = clamp26(zone->cur_x[point] + distance);
    touch_x(zone, point);
}
void Direct_Move_Y(EXC*, TGlyph_Zone* zone, std::int32_t point, Long distance) {
    zone->cur_y[point] = clamp26(zone->cur_y[point] + distance);
    touch_y(zone, point);
}

// Compares with +0x4000 exactly, so a vector pointing down an axis, with -0x4000, gets the
// unsupported projection as well.
TProject_Function axis_projection(const TT_UnitVector& v) {
    if (v.x == 0x4000) return Project_x;
    if (v.y == 0x4000) return Project_y;
    return Project_unsupported;
}

// Everything derived from the three vectors is rebuilt here, so each change of a vector has to be
// followed by this call. Otherwise measuring and moving would go on along the old directions.
void Compute_Funcs(EXC* exc) {
    const TT_UnitVector& F = exc->GS.freeVector;
    const TT_UnitVector& P = exc->GS.projVector;
    if (F.x == 0x4000) exc->F_dot_P = Long{P.x} * 0x10000;
    else if (F.y == 0x4000) exc->F_dot_P = Long{P.y} * 0x10000;
    else exc->F_dot_P = (Long{F.x} * P.x + Long{F.y} * P.y) * 4;
    exc->func_project = axis_projection(P);
    exc->func_dualproj = axis_projection(exc->GS.dualVector);
    exc->func_freeProj = axis_projection(F);
    exc->func_move = Direct_Move;
    // 0x40000000 stands for a cosine of one, 0x4000 * 0x10000. With the freedom vector on an axis
    // this means that the projection vector lies on the same axis, and the short moves apply.
    if (exc->F_dot_P == 0x40000000) {
        if (F.x == 0x4000) exc->func_move = Direct_Move_X;
        else if (F.y == 0x4000) exc->func_move = Direct_Move_Y;
    }
    // Nearly perpendicular vectors would make Direct_Move divide by zero or throw points very far.
    // Below 1/16 the cosine is replaced by one, so the distance is applied along the freedom
    // vector as it stands. This comes after the choice of func_move, which needs the real value.
    if (labs64(exc->F_dot_P) < 0x4000000) exc->F_dot_P = 0x40000000;
    // Zero marks the cached ratio as unknown. It depends on the projection vector, so
    // Current_Ratio has to compute it again.
    exc->metrics.ratio = 0;
}

// The length of a vector, for the stretched control values.
Long Norm(Long x, Long y) {
    // The squares are summed in 128 bits because two squares of 64-bit values do not fit in 64. A
    // sum beyond the input range of Sqrt64 gives the largest 32-bit value.
    const unsigned __int128 s = static_cast<unsigned __int128>(static_cast<__int128>(x) * x) +
                                static_cast<unsigned __int128>(static_cast<__int128>(y) * y);
    if (s > static_cast<unsigned __int128>(std::numeric_limits<Long>::max())) return std::numeric_limits<std::int32_t>::max();
    return Sqrt64(static_cast<Long>(s));
}

// Normalises (Vx, Vy) to length 0x4000.  False when the sum of squares
// overflows; a zero vector leaves *R unchanged.
bool Normalize(Long Vx, Long Vy, TT_UnitVector* R) {
    // Two coincident points give a zero vector. It counts as success and keeps the previous
    // direction, so callers do not take it for an overflow.
    if (Vx == 0 && Vy == 0) return true;
    // Small vectors are enlarged first so that the integer square root keeps enough digits. For
    // (64, 0) the length is taken of (16384, 0), which gives x = 0x4000 exactly.
    if (labs64(Vx) < 0x10000 && labs64(Vy) < 0x10000) {
        Vx *= 256;
        Vy *= 256;
    }
    const __int128 s = static_cast<__int128>(Vx) * Vx + static_cast<__int128>(Vy) * Vy;
    // Returning false leaves *R untouched; callers then either fall back to the x axis or end the
    // run with an error.
    if (s > static_cast<__int128>(std::numeric_limits<Long>::max()) || s < 0) return false;
    const Long len = Sqrt64(static_cast<Long>(s));
    if (len <= 0) return true;
    Long x = MulDiv_Round64(Vx, 0x4000, len);
    Long y = MulDiv_Round64(Vy, 0x4000, len);
    // Bring x² + y² into (0x0FFFFFFF, 0x10003FFF] by single units.
    for (int guard = 0; guard < 64; guard++) {
        // Rounding each component by itself can leave the length slightly off. The larger
        // component is adjusted because one unit there changes the direction least. The guard ends
        // the loop even if no step lands in the range.
        const Long w = x * x + y * y;
        if (w > 0x0FFFFFFF && w <= 0x10003FFF) break;
        Long& big = labs64(x) >= labs64(y) ? x : y;
        if (w <= 0x0FFFFFFF) big += big >= 0 ? 1 : -1;
        else big -= big >= 0 ? 1 : -1;
    }
    // The correction may step past one; 0x4000 is both the largest length wanted and the exact
    // value that axis_projection looks for.
    if (x > 0x4000) x = 0x4000;
    if (x < -0x4000) x = -0x4000;
    if (y > 0x4000) y = 0x4000;
    if (y < -0x4000) y = -0x4000;
    R->x = static_cast<F2Dot14>(x);
    R->y = static_cast<F2Dot14>(y);
    return true;
}

// ---- Control values and sizes ---------------------------------------------------------------

F16Dot16 Current_Ratio(EXC* exc) {
    // Computed on first use after a vector change and then kept, since it is needed for each
    // access to a stretched control value and each size query. Along an axis it is the ratio of
    // that axis; in between, the length of the scaled projection vector.
    if (!exc->metrics.ratio) {
        const TT_UnitVector& P = exc->GS.projVector;
        if (P.y == 0) exc->metrics.ratio = exc->metrics.x_ratio;
        else if (P.x == 0) exc->metrics.ratio = exc->metrics.y_ratio;
        else {
            const Long x = MulDiv_Round64(exc->metrics.x_ratio, P.x, 0x4000);
            const Long y = MulDiv_Round64(exc->metrics.y_ratio, P.y, 0x4000);
            exc->metrics.ratio = static_cast<F16Dot16>(Norm(x, y));
        }
        // A ratio of zero would look like an empty cache and would also be a divisor of zero in
        // Write_CVT_Stretched.
        if (!exc->metrics.ratio) exc->metrics.ratio = 1;
    }
    return exc->metrics.ratio;
}

// The size along the projection vector, so with unequal x and y sizes the answer changes when a
// program turns that vector. MPPEM reports it and the delta instructions compare it with their own
// sizes.
Long Current_Ppem(EXC* exc) { return ttMulDiv(exc->metrics.ppem, Current_Ratio(exc), 0x10000); }

Long Read_CVT(EXC* exc, std::int32_t i) { return exc->cvt[i]; }
void Write_CVT(EXC* exc, std::int32_t i, Long v) { exc->cvt[i] = v; }
void Move_CVT(EXC* exc, std::int32_t i, Long v) { exc->cvt[i] = wrap_add(exc->cvt[i], v); }
// With different sizes in x and y the table holds values for one common scale. Reading multiplies
// by the ratio of the current direction and writing divides by it, so a value written and read
// along one direction comes back apart from rounding.
Long Read_CVT_Stretched(EXC* exc, std::int32_t i) { return MulDiv_Round64(exc->cvt[i], Current_Ratio(exc), 0x10000); }
void Write_CVT_Stretched(EXC* exc, std::int32_t i, Long v) {
    exc->cvt[i] = MulDiv_Round64(v, 0x10000, Current_Ratio(exc));
}
void Move_CVT_Stretched(EXC* exc, std::int32_t i, Long v) {
    exc->cvt[i] = wrap_add(exc->cvt[i], MulDiv_Round64(v, 0x10000, Current_Ratio(exc)));
}

// ---- Code ------------------------------------------------------------------------------

// Bytes of each instruction; 0 for NPUSHB and NPUSHW, whose count follows
// the opcode.
struct instruction_lengths {
    std::uint8_t n[256];
    constexpr instruction_lengths() : n{} {
        for (int op = 0; op < 256; op++) {
            // The push instructions carry data in the code. PUSHB 0xB0 takes an opcode and one
            // byte, 2 in all, up to 9 for 0xB7; PUSHW takes two bytes per value, from 3 for 0xB8
            // to 17 for 0xBF.
            if (op == 0x40 || op == 0x41) n[op] = 0;
            else if (op >= 0xB0 && op <= 0xB7) n[op] = static_cast<std::uint8_t>(2 + (op - 0xB0));
            else if (op >= 0xB8 && op <= 0xBF) n[op] = static_cast<std::uint8_t>(3 + 2 * (op - 0xB8));
            else n[op] = 1;
        }
    }
};
constexpr instruction_lengths kLength;

// Opcode and length of the instruction at ip of `size` bytes of code;
// false when it does not fit.
inline bool Calc_Length_At(EXC* exc, const std::uint8_t* code, std::int32_t size, std::int32_t ip) {
    if (ip < 0 || ip >= size) return false;
    const std::uint8_t op = code[ip];
    // Opcode and length are left in the context for the handlers and the skipping functions. The
    // opcode is stored even when the instruction turns out not to fit.
    exc->opcode = op;
    std::int32_t length = kLength.n[op];
    if (length == 0) {
        // The count byte itself must lie inside the code before it is read. With a count of 3,
        // NPUSHB is 5 bytes long and NPUSHW 8.
        if (ip + 1 >= size) return false;
        const std::int32_t n = code[ip + 1];
        length = op == 0x40 ? 2 + n : 2 + 2 * n;
    }
    exc->length = length;
    // Since the whole instruction is known to fit, the push handlers can read their data without
    // checking the code size again.
    return ip + length <= size;
}
// Of the instruction at IP.
inline bool Calc_Length(EXC* exc) { return Calc_Length_At(exc, exc->code, exc->codeSize, exc->IP); }

// Moves to the next instruction while skipping; false past the end.
bool SkipCode(EXC* exc) {
    // Steps by whole instructions, so a data byte of a push that happens to equal ENDF or EIF is
    // not taken for one. Reaching the end is an error here because the callers are looking for a
    // closing instruction.
    exc->IP += exc->length;
    if (exc->IP < exc->codeSize && Calc_Length(exc)) return true;
    exc->error = TT_Err_Code_Overflow;
    return false;
}

bool Ins_Goto_CodeRange(EXC* exc, int range, std::int32_t ip) {
    const int code = Goto_CodeRange(exc, range, ip);
    if (code) exc->error = code;
    return code == 0;
}

// Skips a definition's body up to its ENDF (left as the current instruction).
void skip_FDEF(EXC* exc) {
    // Leaves IP on ENDF and not behind it. FDEF and IDEF compute the size of the body from that,
    // and the dispatch loop then steps over ENDF by its length.
    while (SkipCode(exc)) {
        switch (exc->opcode) {
            case 0x89:   // IDEF
            case 0x2C:   // FDEF
                exc->error = TT_Err_Nested_DEFS;
                return;
            case 0x2D:   // ENDF
                return;
            default: break;
        }
    }
}

// A jump by `offset` from the current instruction.
void do_jump(EXC* exc, Long offset) {
    const Long target = exc->IP + offset;
    // The end of the code itself is a valid target: the run then finishes normally, provided that
    // no call is pending.
    if (target < 0 || target > exc->codeSize) {
        exc->error = TT_Err_Code_Overflow;
        return;
    }
    exc->IP = static_cast<std::int32_t>(target);
    // Tells the dispatch loop to take IP as it stands; otherwise it would add the length of the
    // jump instruction to the target.
    exc->step_ins = false;
    // Landing just past an ENDF lands on it.
    if (exc->IP > 0 && (exc->IP >= exc->codeSize || exc->code[exc->IP] != 0x2D) && exc->code[exc->IP - 1] == 0x2D)
        exc->IP--;
}

// ---- Zones ----------------------------------------------------------------------------

bool select_zone(EXC* exc, Long n, TGlyph_Zone* out) {
    // The zone register becomes a copy of the descriptor while its coordinate arrays stay those of
    // the zone itself. Moves through zp0, zp1 or zp2 are therefore seen by IUP, and SHC and SHZ
    // can recognise the same zone by comparing cur_x.
    if (n == 0) *out = exc->twilight;
    else if (n == 1) *out = exc->pts;
    else {
        exc->error = TT_Err_Invalid_Reference;
        return false;
    }
    return true;
}

// Takes a displacement already split into x and y, so it does not go through func_move. SHC and
// SHZ pass touch as false, which leaves the moved points open to a later IUP.
void Move_Zp2_Point(EXC* exc, std::int32_t point, Long dx, Long dy, bool touch) {
    TGlyph_Zone* z = &exc->zp2;
    if (exc->GS.freeVector.x != 0) {
        z->cur_x[point] = clamp26(z->cur_x[point] + dx);
        if (touch) touch_x(z, point);
    }
    if (exc->GS.freeVector.y != 0) {
        z->cur_y[point] = clamp26(z->cur_y[point] + dy);
        if (touch) touch_y(z, point);
    }
}

// The displacement of the reference point (rp1 in zp0 or rp2 in zp1) along
// the freedom vector; false when the reference point is out of its zone.
bool Compute_Point_Displacement(EXC* exc, Long* x, Long* y, const TGlyph_Zone** pzone, std::int32_t* refp) {
    Long p;
    const TGlyph_Zone* zone;
    // Odd opcodes of SHP, SHC and SHZ use rp1 in zp0, even ones rp2 in zp1.
    if (exc->opcode & 1) {
        zone = &exc->zp0;
        p = exc->GS.rp1;
    } else {
        zone = &exc->zp1;
        p = exc->GS.rp2;
    }
    *pzone = zone;
    // No error is set, so the three callers do nothing and the run goes on.
    if (BOUNDS(p, zone->n_points)) return false;
    *refp = static_cast<std::int32_t>(p);
    // How far the reference point has moved from its original place, first as one distance along
    // the projection vector, then split along the freedom vector. With both along x and a point
    // moved from 100 to 110, the result is x = 10 and y = 0.
    const Long d = Project(exc, Long{zone->cur_x[p]} - zone->org_x[p], Long{zone->cur_y[p]} - zone->org_y[p]);
    *x = MulDiv_Round64(d, Long{exc->GS.freeVector.x} * 0x10000, exc->F_dot_P);
    *y = MulDiv_Round64(d, Long{exc->GS.freeVector.y} * 0x10000, exc->F_dot_P);
    return true;
}

// ---- Handlers --------------------------------------------------------------------------------

using Handler = void (*)(EXC* exc, Long* args);

// The handlers share one convention. args points at the first operand, with later operands above
// it; results are written from args[0] up. The dispatch loop has already checked the stack for the
// counts in its table and stores the new top afterwards.
#define INS(name) void Ins_##name(EXC* exc, Long* args)
#define UNUSED_ARGS (void)args
#define UNUSED_EXC (void)exc

// The low opcode bit picks the axis: odd is x, even is y. The dual vector, used for original
// outlines, follows the projection vector so that old and new distances are measured alike.
INS(SVTCA) {
    UNUSED_ARGS;
    const TT_UnitVector v = (exc->opcode & 1) ? TT_UnitVector{0x4000, 0} : TT_UnitVector{0, 0x4000};
    exc->GS.projVector = exc->GS.dualVector = exc->GS.freeVector = v;
    Compute_Funcs(exc);
}
INS(SPVTCA) {
    UNUSED_ARGS;
    const TT_UnitVector v = (exc->opcode & 1) ? TT_UnitVector{0x4000, 0} : TT_UnitVector{0, 0x4000};
    exc->GS.projVector = exc->GS.dualVector = v;
    Compute_Funcs(exc);
}
INS(SFVTCA) {
    UNUSED_ARGS;
    exc->GS.freeVector = (exc->opcode & 1) ? TT_UnitVector{0x4000, 0} : TT_UnitVector{0, 0x4000};
    Compute_Funcs(exc);
}

// The vector of the line from zp2's point args[1] to zp1's point args[0]
// (perpendicular to it for odd opcodes), from current or original positions.
bool line_vector(EXC* exc, Long* args, bool original, Long* A, Long* B) {
    // Each point is checked against its own zone: args[0] belongs to zp1 and args[1] to zp2.
    const Long p2 = args[0], p1 = args[1];
    if (BOUNDS(p2, exc->zp1.n_points) || BOUNDS(p1, exc->zp2.n_points)) {
        exc->error = TT_Err_Invalid_Reference;
        return false;
    }
    const F26Dot6* x1 = original ? exc->zp1.org_x : exc->zp1.cur_x;
    const F26Dot6* y1 = original ? exc->zp1.org_y : exc->zp1.cur_y;
    const F26Dot6* x2 = original ? exc->zp2.org_x : exc->zp2.cur_x;
    const F26Dot6* y2 = original ? exc->zp2.org_y : exc->zp2.cur_y;
    *A = Long{x1[p2]} - x2[p1];
    *B = Long{y1[p2]} - y2[p1];
    // Turns the vector a quarter counterclockwise, (A, B) to (-B, A), so (64, 0) becomes (0, 64).
    if (exc->opcode & 1) {
        const Long C = *B;
        *B = *A;
        *A = -C;
    }
    return true;
}

INS(SPVTL) {
    Long A, B;
    if (!line_vector(exc, args, false, &A, &B)) return;
    // An overflowing vector falls back to the x axis without an error, while two points at the
    // same place keep the earlier vector.
    if (!Normalize(A, B, &exc->GS.projVector)) exc->GS.projVector = TT_UnitVector{0x4000, 0};
    exc->GS.dualVector = exc->GS.projVector;
    Compute_Funcs(exc);
}
INS(SFVTL) {
    Long A, B;
    if (!line_vector(exc, args, false, &A, &B)) return;
    if (!Normalize(A, B, &exc->GS.freeVector)) exc->GS.freeVector = TT_UnitVector{0x4000, 0};
    Compute_Funcs(exc);
}
INS(SDPVTL) {
    Long A, B;
    // The dual vector comes from the original outline and the projection vector from the current
    // one, since the line may have turned while its points were moved. Compute_Funcs waits until
    // both are set.
    if (!line_vector(exc, args, true, &A, &B)) return;
    if (!Normalize(A, B, &exc->GS.dualVector)) {
        exc->error = TT_Err_Divide_By_Zero;
        return;
    }
    if (!line_vector(exc, args, false, &A, &B)) return;
    if (!Normalize(A, B, &exc->GS.projVector)) {
        exc->error = TT_Err_Divide_By_Zero;
        return;
    }
    Compute_Funcs(exc);
}
INS(SPVFS) {
    // The operands need not have unit length; a program that passes (64, 0) gets (0x4000, 0).
    if (!Normalize(args[0], args[1], &exc->GS.projVector)) {
        exc->error = TT_Err_Divide_By_Zero;
        return;
    }
    exc->GS.dualVector = exc->GS.projVector;
    Compute_Funcs(exc);
}
INS(SFVFS) {
    if (!Normalize(args[0], args[1], &exc->GS.freeVector)) {
        exc->error = TT_Err_Divide_By_Zero;
        return;
    }
    Compute_Funcs(exc);
}
INS(GPV) {
    args[0] = exc->GS.projVector.x;
    args[1] = exc->GS.projVector.y;
}
INS(GFV) {
    args[0] = exc->GS.freeVector.x;
    args[1] = exc->GS.freeVector.y;
}
INS(SFVTPV) {
    UNUSED_ARGS;
    exc->GS.freeVector = exc->GS.projVector;
    Compute_Funcs(exc);
}

// Line A runs through args[1] and args[2] in zp1, line B through args[3] and args[4] in zp0, and
// the point in zp2 is put where they cross. The vectors and func_move play no part, so both
// coordinates are set directly.
INS(ISECT) {
    const Long point = args[0], a0 = args[1], a1 = args[2], b0 = args[3], b1 = args[4];
    if (BOUNDS(b0, exc->zp0.n_points) || BOUNDS(b1, exc->zp0.n_points) || BOUNDS(a0, exc->zp1.n_points) ||
        BOUNDS(a1, exc->zp1.n_points) || BOUNDS(point, exc->zp2.n_points)) {
        exc->error = TT_Err_Invalid_Reference;
        return;
    }
    const TGlyph_Zone &z0 = exc->zp0, &z1 = exc->zp1;
    const Long dbx = Long{z0.cur_x[b1]} - z0.cur_x[b0], dby = Long{z0.cur_y[b1]} - z0.cur_y[b0];
    const Long dax = Long{z1.cur_x[a1]} - z1.cur_x[a0], day = Long{z1.cur_y[a1]} - z1.cur_y[a0];
    const Long dx = Long{z0.cur_x[b0]} - z1.cur_x[a0], dy = Long{z0.cur_y[b0]} - z1.cur_y[a0];
    // The cross product of the two directions; val / disc below is the fraction of line A at which
    // B crosses it. For A from (0,0) to (128,0) and B from (64,-64) to (64,64), disc is -256 and
    // val is -128, so the point lands at x = -128 * 128 / -256 = 64, y = 0.
    const Long disc = MulDiv_Round64(dax, -dby, 64) + MulDiv_Round64(day, dbx, 64);
    TGlyph_Zone& z2 = exc->zp2;
    if (labs64(disc) >= 64) {
        const Long val = MulDiv_Round64(dx, -dby, 64) + MulDiv_Round64(dy, dbx, 64);
        z2.cur_x[point] = clamp26(z1.cur_x[a0] + MulDiv_Round64(val, dax, disc));
        z2.cur_y[point] = clamp26(z1.cur_y[a0] + MulDiv_Round64(val, day, disc));
    } else {
        // Nearly parallel lines have no usable crossing, and dividing by so small a disc would
        // throw the point far away. It gets the mean of the four end points instead.
        z2.cur_x[point] = clamp26((Long{z1.cur_x[a0]} + z1.cur_x[a1] + z0.cur_x[b0] + z0.cur_x[b1]) / 4);
        z2.cur_y[point] = clamp26((Long{z1.cur_y[a0]} + z1.cur_y[a1] + z0.cur_y[b0] + z0.cur_y[b1]) / 4);
    }
    z2.touch[point] |= TT_Flag_Touched_Both;
}

// The index is not tested against a zone here, as the zone may still change before it is used.
// Clamping keeps a value out of range invalid: anything negative becomes -1, which BOUNDS refuses
// later.
INS(SRP0) { exc->GS.rp0 = static_cast<std::int32_t>(std::max<Long>(std::min<Long>(args[0], 0x7FFFFFFF), -1)); }
INS(SRP1) { exc->GS.rp1 = static_cast<std::int32_t>(std::max<Long>(std::min<Long>(args[0], 0x7FFFFFFF), -1)); }
INS(SRP2) { exc->GS.rp2 = static_cast<std::int32_t>(std::max<Long>(std::min<Long>(args[0], 0x7FFFFFFF), -1)); }
// gep0 is set only when the zone exists. The handlers read these numbers to recognise the twilight
// zone, number 0, so they have to change together with the zone copies.
INS(SZP0) {
    if (select_zone(exc, args[0], &exc->zp0)) exc->GS.gep0 = static_cast<std::int32_t>(args[0]);
}
INS(SZP1) {
    if (select_zone(exc, args[0], &exc->zp1)) exc->GS.gep1 = static_cast<std::int32_t>(args[0]);
}
INS(SZP2) {
    if (select_zone(exc, args[0], &exc->zp2)) exc->GS.gep2 = static_cast<std::int32_t>(args[0]);
}
INS(SZPS) {
    // A local copy keeps all three registers unchanged when the zone number is invalid.
    TGlyph_Zone z;
    if (!select_zone(exc, args[0], &z)) return;
    exc->zp0 = exc->zp1 = exc->zp2 = z;
    exc->GS.gep0 = exc->GS.gep1 = exc->GS.gep2 = static_cast<std::int32_t>(args[0]);
}
// Any value is accepted. Zero or less makes the next loop instruction handle no points, and
// end_loop then sets the count back to 1.
INS(SLOOP) { exc->GS.loop = args[0]; }
INS(RTG) { UNUSED_ARGS; exc->GS.round_state = 1; Compute_Round(exc, 1); }
INS(RTHG) { UNUSED_ARGS; exc->GS.round_state = 0; Compute_Round(exc, 0); }
INS(RTDG) { UNUSED_ARGS; exc->GS.round_state = 2; Compute_Round(exc, 2); }
INS(RDTG) { UNUSED_ARGS; exc->GS.round_state = 3; Compute_Round(exc, 3); }
INS(RUTG) { UNUSED_ARGS; exc->GS.round_state = 4; Compute_Round(exc, 4); }
INS(ROFF) { UNUSED_ARGS; exc->GS.round_state = 5; Compute_Round(exc, 5); }
INS(SROUND) {
    // In these units 0x4000 is one pixel: divided by 256 it gives the period 64. The parameters
    // must be set along with state 6, as Round_Super reads them from the context on each call.
    SetSuperRound(exc, 0x4000, args[0]);
    exc->GS.round_state = 6;
    Compute_Round(exc, 6);
}
INS(S45ROUND) {
    // 11585 is 0x4000 times the square root of one half, the grid spacing measured along a 45
    // degree line. After scaling down it gives a period of 45.
    SetSuperRound(exc, 11585, args[0]);
    exc->GS.round_state = 7;
    Compute_Round(exc, 7);
}
INS(SMD) { exc->GS.minimum_distance = clamp26(args[0]); }
INS(SCVTCI) { exc->GS.control_value_cutin = clamp26(args[0]); }
INS(SSWCI) { exc->GS.single_width_cutin = clamp26(args[0]); }
INS(SSW) { exc->GS.single_width_value = clamp26(args[0] >> 10); }
INS(FLIPON) { UNUSED_ARGS; exc->GS.auto_flip = true; }
INS(FLIPOFF) { UNUSED_ARGS; exc->GS.auto_flip = false; }
INS(SDB) { exc->GS.delta_base = static_cast<std::int32_t>(std::max<Long>(std::min<Long>(args[0], 0xFFFF), -0xFFFF)); }
INS(SDS) { exc->GS.delta_shift = static_cast<std::int32_t>(std::max<Long>(std::min<Long>(args[0], 0xFFFF), -0xFFFF)); }
INS(INSTCTRL) {
    const Long s = args[1], value = args[0];
    if (s < 0 || s > 3) {
        exc->error = TT_Err_Invalid_Reference;
        return;
    }
    // The selector s doubles as a bit mask: the bits in s are replaced by those of value and the
    // others stay. With s = 2 and value = 2, bit 1 is set and bit 0 is kept.
    exc->GS.instruct_control = static_cast<std::uint8_t>((exc->GS.instruct_control & ~s) | (value & s));
}
INS(SCANCTRL) { exc->GS.scan_control = args[0] != 0; }
INS(SCANTYPE) {
    // Type 3 is stored as 2, and values outside 0 to 5 leave the earlier setting in place without
    // an error.
    if (args[0] >= 0 && args[0] <= 5) exc->GS.scan_type = args[0] == 3 ? 2 : static_cast<std::int32_t>(args[0]);
}
INS(SANGW) { UNUSED_EXC; UNUSED_ARGS; }
INS(AA) { UNUSED_EXC; UNUSED_ARGS; }

// Stack.
INS(DUP) { UNUSED_EXC; args[1] = args[0]; }
INS(POP) { UNUSED_EXC; UNUSED_ARGS; }
// Overrides the new top that the dispatch loop computed, as a fixed pop count cannot express
// emptying the stack.
INS(CLEAR) { UNUSED_ARGS; exc->new_top = 0; }
INS(SWAP) {
    UNUSED_EXC;
    const Long t = args[0];
    args[0] = args[1];
    args[1] = t;
}
// Reads top before the push, so the count does not include itself.
INS(DEPTH) { args[0] = exc->top; }
INS(CINDEX) {
    const Long k = args[0];
    // exc->args is the number of elements left below the popped index, so k = 1 is the element
    // directly under it. An index of 0 gives 0 instead of an error.
    if (k < 0 || k > exc->args) {
        exc->error = TT_Err_Invalid_Reference;
        return;
    }
    args[0] = k == 0 ? 0 : exc->stack[exc->args - k];
}
INS(MINDEX) {
    const Long k = args[0];
    if (k < 0 || k > exc->args) {
        exc->error = TT_Err_Invalid_Reference;
        return;
    }
    if (k == 0) return;
    const std::int32_t from = exc->args - static_cast<std::int32_t>(k);
    const Long v = exc->stack[from];
    // Closes the gap before the chosen element goes on top: with a, b, c below the index and k =
    // 3, the stack becomes b, c, a. For k = 1 nothing is moved.
    std::memmove(&exc->stack[from], &exc->stack[from + 1], sizeof(Long) * static_cast<std::size_t>(k - 1));
    exc->stack[exc->args - 1] = v;
}
INS(ROLL) {
    UNUSED_EXC;
    // Takes the third element from the top to the top: a, b, c becomes b, c, a.
    const Long a = args[2];
    args[2] = args[0];
    args[0] = args[1];
    args[1] = a;
}

// Pushes: copied from the code to the stack through plain pointers (IP
// stays put; the dispatch loop steps over the instruction).
void push_bytes(Long* to, const std::uint8_t* from, std::int32_t n) {
    for (std::int32_t k = 0; k < n; k++) to[k] = from[k];
}
void push_words(Long* to, const std::uint8_t* from, std::int32_t n) {
    // Words are stored high byte first and are signed, so the bytes 0xFF 0xFE push -2. The byte
    // pushes above stay within 0 to 255.
    for (std::int32_t k = 0; k < n; k++) to[k] = static_cast<std::int16_t>((from[2 * k] << 8) | from[2 * k + 1]);
}
INS(NPUSHB) {
    UNUSED_ARGS;
    const std::int32_t n = exc->code[exc->IP + 1];
    // The number of values is known only from the code, so the table lists no pushes and the room
    // on the stack is tested here, before anything is written. The data bytes were already checked
    // with the instruction's length.
    if (exc->top + n > exc->stackSize) {
        exc->error = TT_Err_Stack_Overflow;
        return;
    }
    push_bytes(exc->stack + exc->top, exc->code + exc->IP + 2, n);
    exc->new_top = exc->top + n;
}
INS(NPUSHW) {
    UNUSED_ARGS;
    const std::int32_t n = exc->code[exc->IP + 1];
    if (exc->top + n > exc->stackSize) {
        exc->error = TT_Err_Stack_Overflow;
        return;
    }
    push_words(exc->stack + exc->top, exc->code + exc->IP + 2, n);
    exc->new_top = exc->top + n;
}
// Needs no test of its own: the table gives the exact push count for each of the eight opcodes,
// and the dispatch loop compares it with the stack size.
INS(PUSHB) { push_bytes(args, exc->code + exc->IP + 1, exc->opcode - 0xB0 + 1); }
INS(PUSHW) { push_words(args, exc->code + exc->IP + 1, exc->opcode - 0xB8 + 1); }

// Arithmetic and logic.
INS(LT) { UNUSED_EXC; args[0] = args[0] < args[1]; }
INS(LTEQ) { UNUSED_EXC; args[0] = args[0] <= args[1]; }
INS(GT) { UNUSED_EXC; args[0] = args[0] > args[1]; }
INS(GTEQ) { UNUSED_EXC; args[0] = args[0] >= args[1]; }
INS(EQ) { UNUSED_EXC; args[0] = args[0] == args[1]; }
INS(NEQ) { UNUSED_EXC; args[0] = args[0] != args[1]; }
// Rounds with the current state first and then tests whether the number of whole pixels is odd: 70
// rounds to 64 on the grid, and 64 & 127 is 64. It works for negative values too, as -64 & 127 is
// also 64.
INS(ODD) { args[0] = (exc->func_round(exc, args[0], 0) & 127) == 64; }
INS(EVEN) { args[0] = (exc->func_round(exc, args[0], 0) & 127) == 0; }
INS(AND) { UNUSED_EXC; args[0] = args[0] && args[1]; }
INS(OR) { UNUSED_EXC; args[0] = args[0] || args[1]; }
INS(NOT) { UNUSED_EXC; args[0] = !args[0]; }
INS(ADD) { UNUSED_EXC; args[0] = wrap_add(args[0], args[1]); }
INS(SUB) { UNUSED_EXC; args[0] = wrap_sub(args[0], args[1]); }
INS(DIV) {
    if (args[1] == 0) {
        exc->error = TT_Err_Divide_By_Zero;
        return;
    }
    // Both operands are 26.6 numbers, so the factor 64 restores the scale lost by dividing: 192 /
    // 128, that is 3 / 2, gives 96, or 1.5. MUL divides by 64 for the same reason.
    args[0] = to32(MulDiv_Round64(args[0], 64, args[1]));
}
INS(MUL) { UNUSED_EXC; args[0] = to32(MulDiv_Round64(args[0], args[1], 64)); }
INS(ABS) { UNUSED_EXC; args[0] = labs64(args[0]); }
INS(NEG) { UNUSED_EXC; args[0] = wrap_neg(args[0]); }
INS(FLOOR) { UNUSED_EXC; args[0] &= -64; }
// The next multiple of 64 towards positive infinity: 65 gives 128 and -65 gives -64. FLOOR goes
// the other way, so -1 gives -64.
INS(CEILING) { UNUSED_EXC; args[0] = wrap_add(args[0], 63) & -64; }
INS(MAX) { UNUSED_EXC; if (args[1] > args[0]) args[0] = args[1]; }
INS(MIN) { UNUSED_EXC; if (args[1] < args[0]) args[0] = args[1]; }
// The low two opcode bits choose the engine compensation: 0x68 to 0x6B use entries 0 to 3, and
// NROUND does the same from 0x6C.
INS(ROUND) { args[0] = exc->func_round(exc, args[0], exc->metrics.compensations[exc->opcode - 0x68]); }
INS(NROUND) { args[0] = Round_None(exc, args[0], exc->metrics.compensations[exc->opcode - 0x6C]); }

// Control flow.
INS(IF) {
    // A true condition just goes on into the branch; the ELSE at its end then skips the rest. A
    // false one skips to the matching ELSE or EIF, and the dispatch loop steps over that
    // instruction without running it.
    if (args[0] != 0) return;
    int nIfs = 1;
    bool out = false;
    do {
        if (!SkipCode(exc)) return;
        switch (exc->opcode) {
            case 0x58: nIfs++; break;                      // IF
            // An ELSE counts only at the outer level; one that belongs to a nested IF is passed
            // over, as nIfs is then above 1.
            case 0x1B: out = nIfs == 1; break;             // ELSE
            case 0x59: nIfs--; out = nIfs == 0; break;     // EIF
            default: break;
        }
    } while (!out);
}
INS(ELSE) {
    UNUSED_ARGS;
    // This handler runs when a true branch reaches its end, so the other branch is passed over up
    // to the EIF of the same level.
    int nIfs = 1;
    do {
        if (!SkipCode(exc)) return;
        if (exc->opcode == 0x58) nIfs++;
        else if (exc->opcode == 0x59) nIfs--;
    } while (nIfs != 0);
}
INS(EIF) { UNUSED_EXC; UNUSED_ARGS; }
INS(JMPR) { do_jump(exc, args[0]); }
INS(JROT) {
    // The offset counts from the jump instruction itself. When the condition fails, step_ins stays
    // set and the program simply goes on.
    if (args[1] != 0) do_jump(exc, args[0]);
}
INS(JROF) {
    if (args[1] == 0) do_jump(exc, args[0]);
}

// Definitions and calls.
INS(FDEF) {
    const Long n = args[0];
    // The table size is fixed, so a function number beyond it ends the run. A number that is
    // already in use is redefined.
    if (BOUNDS(n, exc->numFDefs)) {
        exc->error = TT_Err_Invalid_Reference;
        return;
    }
    TDefRecord* rec = &exc->FDefs[n];
    rec->Range = exc->curRange;
    rec->Opc = static_cast<std::int32_t>(n);
    // FDEF is one byte long, so the body starts right behind it. It is recorded together with its
    // code range, since glyph programs call functions that were defined in another range.
    rec->Start = exc->IP + 1;
    rec->Active = true;
    rec->Charged = 0;
    skip_FDEF(exc);
    // IP now stands on ENDF, which counts as part of the body. With FDEF at 10 and ENDF at 20,
    // Start is 11 and Size is 10. The size decides how much the first call adds to the budget.
    rec->Size = exc->IP + 1 - rec->Start;
}
INS(ENDF) {
    UNUSED_ARGS;
    if (exc->callTop <= 0) {
        exc->error = TT_Err_ENDF_In_Exec_Stream;
        return;
    }
    TCallRecord* rec = &exc->callStack[exc->callTop - 1];
    rec->Cur_Count--;
    // Both ways out set IP themselves, either to repeat the body or to go back, so the dispatch
    // loop must not add a length.
    exc->step_ins = false;
    if (rec->Cur_Count > 0) {
        exc->IP = rec->Cur_Restart;
    } else {
        exc->callTop--;
        // The record is removed first, but its fields are still intact for the return. The caller
        // may be in another code range, so the range is restored along with the position.
        Ins_Goto_CodeRange(exc, rec->Caller_Range, rec->Caller_IP);
    }
}

// The first call of a definition in a run adds its body to the budget.
void charge_definition(EXC* exc, TDefRecord* def) {
    // Charged holds the serial of the run that last paid for this definition. A new run changes
    // the serial, so nothing has to be cleared between runs.
    if (def->Charged == exc->run_serial) return;
    def->Charged = exc->run_serial;
    // Bounding the remainder by the ceiling less what has been executed keeps the total of the run
    // at or below the ceiling, however many definitions are called.
    exc->budget = std::min(exc->budget + kBudgetPerByte * std::max<Long>(def->Size, 0),
                           kBudgetCeiling - exc->executed);
}

void call_function(EXC* exc, Long n, Long count) {
    if (BOUNDS(n, exc->numFDefs) || !exc->FDefs[n].Active) {
        exc->error = TT_Err_Invalid_Reference;
        return;
    }
    if (exc->callTop >= exc->callSize) {
        exc->error = TT_Err_Stack_Overflow;
        return;
    }
    // A count of zero or less calls nothing, yet the function number and the call depth have been
    // checked by then. The dispatch loop simply moves on to the next instruction.
    if (count <= 0) return;
    TDefRecord* def = &exc->FDefs[n];
    charge_definition(exc, def);
    TCallRecord* rec = &exc->callStack[exc->callTop];
    rec->Caller_Range = exc->curRange;
    // The return position lies behind the one-byte CALL or LOOPCALL. Cur_Restart lets ENDF repeat
    // the body, so a LOOPCALL uses one call record whatever its count.
    rec->Caller_IP = exc->IP + 1;
    rec->Cur_Count = count;
    rec->Cur_Restart = def->Start;
    exc->callTop++;
    exc->step_ins = false;
    Ins_Goto_CodeRange(exc, def->Range, def->Start);
}
INS(CALL) { call_function(exc, args[0], 1); }
// The function number is on top of the stack and the count below it.
INS(LOOPCALL) { call_function(exc, args[1], args[0]); }

INS(IDEF) {
    const Long n = args[0];
    if (n < 0 || n >= 256) {
        exc->error = TT_Err_Too_Many_Ins;
        return;
    }
    std::int32_t slot = -1;
    // An opcode that was defined before reuses its slot, so running the same definitions again
    // does not fill the table.
    for (std::int32_t i = 0; i < exc->countIDefs; i++)
        if (exc->IDefs[i].Opc == n) slot = i;
    if (slot < 0) {
        if (exc->countIDefs >= exc->numIDefs) {
            exc->error = TT_Err_Too_Many_Ins;
            return;
        }
        slot = exc->countIDefs++;
    }
    TDefRecord* def = &exc->IDefs[slot];
    def->Opc = static_cast<std::int32_t>(n);
    def->Start = exc->IP + 1;
    def->Range = exc->curRange;
    def->Active = true;
    def->Charged = 0;
    // A direct index from opcode to slot, which saves a search each time the opcode is met.
    // call_idef confirms the slot before using it.
    exc->IDefPtr[n] = static_cast<std::uint8_t>(slot);
    skip_FDEF(exc);
    def->Size = exc->IP + 1 - def->Start;
}

// Calls the instruction definition of the current opcode; false when none.
bool call_idef(EXC* exc, int full_stack_error) {
    const std::int32_t slot = exc->IDefPtr[exc->opcode];
    // An opcode without a definition may still have a slot number here that belongs to another
    // one, so the number of slots in use and the opcode stored in the slot are compared too.
    if (slot >= exc->countIDefs || !exc->IDefs[slot].Active || exc->IDefs[slot].Opc != exc->opcode) return false;
    if (exc->callTop >= exc->callSize) {
        exc->error = full_stack_error;
        return true;
    }
    TDefRecord* def = &exc->IDefs[slot];
    charge_definition(exc, def);
    TCallRecord* rec = &exc->callStack[exc->callTop];
    rec->Caller_Range = exc->curRange;
    rec->Caller_IP = exc->IP + 1;
    rec->Cur_Count = 1;
    rec->Cur_Restart = def->Start;
    exc->callTop++;
    exc->step_ins = false;
    // An error set before the definition was found would otherwise end the run as soon as control
    // returns to the dispatch loop.
    exc->error = TT_Err_Ok;
    Ins_Goto_CodeRange(exc, def->Range, def->Start);
    return true;
}
INS(UNKNOWN) {
    UNUSED_ARGS;
    if (!call_idef(exc, TT_Err_Stack_Overflow)) exc->error = TT_Err_Invalid_Opcode;
}
INS(DEBUG) {
    UNUSED_ARGS;
    exc->error = TT_Err_Debug_OpCode;
}

// Storage and control values.
INS(WS) {
    // Like the handlers around it, this one checks the index before touching the array; an error
    // ends the run with the stored value unchanged.
    if (BOUNDS(args[0], exc->storeSize)) {
        exc->error = TT_Err_Invalid_Reference;
        return;
    }
    exc->storage[args[0]] = args[1];
}
INS(RS) {
    if (BOUNDS(args[0], exc->storeSize)) {
        exc->error = TT_Err_Invalid_Reference;
        return;
    }
    args[0] = exc->storage[args[0]];
}
INS(WCVTP) {
    if (BOUNDS(args[0], exc->cvtSize)) {
        exc->error = TT_Err_Invalid_Reference;
        return;
    }
    exc->func_write_cvt(exc, static_cast<std::int32_t>(args[0]), args[1]);
}
INS(WCVTF) {
    if (BOUNDS(args[0], exc->cvtSize)) {
        exc->error = TT_Err_Invalid_Reference;
        return;
    }
    // The operand is in font units and is scaled to the current size by scale1 / scale2. It goes
    // straight into the table, without the stretching that WCVTP applies through func_write_cvt.
    exc->cvt[args[0]] = MulDiv_Round64(args[1], exc->metrics.scale1, exc->metrics.scale2);
}
INS(RCVT) {
    // A control value out of range is not an error when read: it yields entry 0, or 0 when the
    // table is empty. Writing out of range does end the run.
    if (BOUNDS(args[0], exc->cvtSize)) args[0] = exc->cvtSize > 0 ? exc->func_read_cvt(exc, 0) : 0;
    else args[0] = exc->func_read_cvt(exc, static_cast<std::int32_t>(args[0]));
}

// Information.
INS(GETINFO) { UNUSED_EXC; args[0] = (args[0] & 1) ? 3 : 0; }
INS(MPPEM) { args[0] = Current_Ppem(exc); }
INS(MPS) { args[0] = exc->metrics.pointSize; }

// Points.
INS(MDAP) {
    const Long point = args[0];
    if (BOUNDS(point, exc->zp0.n_points)) {
        exc->error = TT_Err_Invalid_Reference;
        return;
    }
    Long distance = 0;
    if (exc->opcode & 1) {
        const Long cur = Project(exc, exc->zp0.cur_x[point], exc->zp0.cur_y[point]);
        // With rounding to the grid and no compensation, a point at 70 goes to 64, so the distance
        // is -6.
        distance = exc->func_round(exc, cur, exc->metrics.compensations[0]) - cur;
    }
    // Called even with a distance of 0, as the move marks the point as touched. That is the whole
    // effect of the even opcode, apart from the reference points.
    exc->func_move(exc, &exc->zp0, static_cast<std::int32_t>(point), distance);
    exc->GS.rp0 = exc->GS.rp1 = static_cast<std::int32_t>(point);
}

INS(MIAP) {
    const Long point = args[0], cvtEntry = args[1];
    // An invalid point or control value makes this instruction do nothing, and the run continues
    // with the reference points unchanged.
    if (BOUNDS(point, exc->zp0.n_points) || BOUNDS(cvtEntry, exc->cvtSize)) return;
    Long distance = exc->func_read_cvt(exc, static_cast<std::int32_t>(cvtEntry));
    TGlyph_Zone& z = exc->zp0;
    // Points of the twilight zone have no outline behind them. The control value gives the point
    // its original position along the freedom vector, which later instructions measure from.
    if (exc->GS.gep0 == 0) {
        z.org_x[point] = clamp26(MulDiv_Round64(distance, exc->GS.freeVector.x, 0x4000));
        z.org_y[point] = clamp26(MulDiv_Round64(distance, exc->GS.freeVector.y, 0x4000));
        z.cur_x[point] = z.org_x[point];
        z.cur_y[point] = z.org_y[point];
    }
    const Long org_dist = Project(exc, z.cur_x[point], z.cur_y[point]);
    if (exc->opcode & 1) {
        // Chooses between the control value and the point's own position: beyond the cut-in the
        // point's own is used. With a value of 100, a point at 90 and a cut-in of 68, the value
        // 100 is kept and rounds to 128, so the point moves by 38.
        if (labs64(wrap_sub(distance, org_dist)) > exc->GS.control_value_cutin) distance = org_dist;
        distance = exc->func_round(exc, distance, exc->metrics.compensations[0]);
    }
    exc->func_move(exc, &z, static_cast<std::int32_t>(point), wrap_sub(distance, org_dist));
    exc->GS.rp0 = exc->GS.rp1 = static_cast<std::int32_t>(point);
}

Long min_distance(EXC* exc, Long org_dist, Long distance) {
    // Keeps the side on which the point originally lay: with a minimum of 64, a rounded distance
    // of 0 becomes 64 if the original was positive and -64 if it was negative. Without this a thin
    // stem could vanish.
    const Long md = exc->GS.minimum_distance;
    if (org_dist >= 0) {
        if (distance < md) distance = md;
    } else if (distance > -md) {
        distance = -md;
    }
    return distance;
}

INS(MDRP) {
    const Long point = args[0];
    // Indices out of range are skipped here without an error, whereas MIRP ends the run for them.
    if (BOUNDS(point, exc->zp1.n_points) || BOUNDS(exc->GS.rp0, exc->zp0.n_points)) return;
    const std::int32_t rp0 = exc->GS.rp0;
    // The wanted distance comes from the original outline, through the dual vector. In the low
    // opcode bits, 0-1 choose the compensation, 2 rounds, 3 keeps the minimum distance and 4 moves
    // rp0 on to this point.
    Long org_dist = Dual_Project(exc, Long{exc->zp1.org_x[point]} - exc->zp0.org_x[rp0],
                                 Long{exc->zp1.org_y[point]} - exc->zp0.org_y[rp0]);
    const Long swv = exc->GS.single_width_value;
    if (labs64(org_dist - swv) < exc->GS.single_width_cutin) org_dist = org_dist >= 0 ? swv : -swv;
    const Long comp = exc->metrics.compensations[exc->opcode & 3];
    Long distance = (exc->opcode & 4) ? exc->func_round(exc, org_dist, comp) : Round_None(exc, org_dist, comp);
    if (exc->opcode & 8) distance = min_distance(exc, org_dist, distance);
    // Only the difference between wanted and current distance is applied. With an original
    // distance of 70 rounded to 64 and a current one of 75, the point moves by -11.
    const Long cur = Project(exc, Long{exc->zp1.cur_x[point]} - exc->zp0.cur_x[rp0],
                             Long{exc->zp1.cur_y[point]} - exc->zp0.cur_y[rp0]);
    exc->func_move(exc, &exc->zp1, static_cast<std::int32_t>(point), distance - cur);
    // The local rp0 is the old reference point, so the order of these updates does not matter to
    // rp1 even when rp0 moves on to the new point.
    exc->GS.rp1 = rp0;
    exc->GS.rp2 = static_cast<std::int32_t>(point);
    if (exc->opcode & 16) exc->GS.rp0 = static_cast<std::int32_t>(point);
}

INS(MIRP) {
    const Long point = args[0], cvtEntry = args[1];
    if (BOUNDS(point, exc->zp1.n_points) || BOUNDS(exc->GS.rp0, exc->zp0.n_points) || cvtEntry < -1 ||
        cvtEntry >= exc->cvtSize) {
        exc->error = TT_Err_Invalid_Reference;
        return;
    }
    const std::int32_t rp0 = exc->GS.rp0;
    // An entry of -1 is accepted and means a distance of 0; the test above refuses anything lower.
    Long cvt_dist = cvtEntry == -1 ? 0 : exc->func_read_cvt(exc, static_cast<std::int32_t>(cvtEntry));
    const Long swv = exc->GS.single_width_value;
    if (labs64(cvt_dist - swv) < exc->GS.single_width_cutin) cvt_dist = cvt_dist >= 0 ? swv : -swv;
    TGlyph_Zone &z0 = exc->zp0, &z1 = exc->zp1;
    // As in MIAP, a twilight point gets its position from the control value, here counted from the
    // reference point. It must be done before the distances are measured, since both read these
    // coordinates.
    if (exc->GS.gep1 == 0) {
        z1.org_x[point] = clamp26(z0.org_x[rp0] + MulDiv_Round64(cvt_dist, exc->GS.freeVector.x, 0x4000));
        z1.org_y[point] = clamp26(z0.org_y[rp0] + MulDiv_Round64(cvt_dist, exc->GS.freeVector.y, 0x4000));
        z1.cur_x[point] = z1.org_x[point];
        z1.cur_y[point] = z1.org_y[point];
    }
    const Long org_dist =
        Dual_Project(exc, Long{z1.org_x[point]} - z0.org_x[rp0], Long{z1.org_y[point]} - z0.org_y[rp0]);
    const Long cur_dist = Project(exc, Long{z1.cur_x[point]} - z0.cur_x[rp0], Long{z1.cur_y[point]} - z0.cur_y[rp0]);
    // The exclusive or is negative exactly when the signs differ. One positive control value can
    // thus serve stems measured in either direction; turning it round must come before the cut-in
    // test, which compares the two distances.
    if (exc->GS.auto_flip && ((org_dist ^ cvt_dist) < 0)) cvt_dist = wrap_neg(cvt_dist);
    const Long comp = exc->metrics.compensations[exc->opcode & 3];
    Long distance;
    if (exc->opcode & 4) {
        // The cut-in applies when both points are in the same zone. Otherwise the control value is
        // used as it is, since an original distance between two zones need not describe the
        // outline.
        if (exc->GS.gep0 == exc->GS.gep1 && labs64(wrap_sub(cvt_dist, org_dist)) > exc->GS.control_value_cutin)
            cvt_dist = org_dist;
        distance = exc->func_round(exc, cvt_dist, comp);
    } else {
        distance = Round_None(exc, cvt_dist, comp);
    }
    if (exc->opcode & 8) distance = min_distance(exc, org_dist, distance);
    exc->func_move(exc, &z1, static_cast<std::int32_t>(point), wrap_sub(distance, cur_dist));
    exc->GS.rp1 = rp0;
    exc->GS.rp2 = static_cast<std::int32_t>(point);
    if (exc->opcode & 16) exc->GS.rp0 = static_cast<std::int32_t>(point);
}

INS(MSIRP) {
    const Long point = args[0];
    if (BOUNDS(point, exc->zp1.n_points) || BOUNDS(exc->GS.rp0, exc->zp0.n_points)) {
        exc->error = TT_Err_Invalid_Reference;
        return;
    }
    const std::int32_t rp0 = exc->GS.rp0;
    TGlyph_Zone &z0 = exc->zp0, &z1 = exc->zp1;
    if (exc->GS.gep0 == 0) {
        z1.org_x[point] = z0.org_x[rp0];
        z1.org_y[point] = z0.org_y[rp0];
        z1.cur_x[point] = z1.org_x[point];
        z1.cur_y[point] = z1.org_y[point];
    }
    const Long d = Project(exc, Long{z1.cur_x[point]} - z0.cur_x[rp0], Long{z1.cur_y[point]} - z0.cur_y[rp0]);
    // args[1] is the wanted distance from rp0. The point moves by what is missing from the current
    // one, without rounding, cut-in or minimum.
    exc->func_move(exc, &z1, static_cast<std::int32_t>(point), wrap_sub(args[1], d));
    exc->GS.rp1 = rp0;
    exc->GS.rp2 = static_cast<std::int32_t>(point);
    if (exc->opcode & 1) exc->GS.rp0 = static_cast<std::int32_t>(point);
}

// Loop instructions take their points from below the arguments; fewer
// stack values than the loop count is an invalid reference.
bool loop_points_available(EXC* exc, std::int32_t below) {
    // Tested once before the loop, so stack[args - k] stays at or above index 0 for each k up to
    // the loop count.
    if (exc->GS.loop > below) {
        exc->error = TT_Err_Invalid_Reference;
        return false;
    }
    return true;
}
void end_loop(EXC* exc, std::int32_t below) {
    // Removes the points that were used, which the fixed pop count in the table cannot do. The
    // loop count applies to a single instruction, so it returns to 1.
    exc->new_top = below - static_cast<std::int32_t>(exc->GS.loop > 0 ? exc->GS.loop : 0);
    exc->GS.loop = 1;
}

INS(ALIGNRP) {
    UNUSED_ARGS;
    if (!loop_points_available(exc, exc->args)) return;
    if (BOUNDS(exc->GS.rp0, exc->zp0.n_points)) {
        exc->error = TT_Err_Invalid_Reference;
        return;
    }
    const std::int32_t rp0 = exc->GS.rp0;
    for (Long k = 1; k <= exc->GS.loop; k++) {
        const Long point = exc->stack[exc->args - k];
        if (BOUNDS(point, exc->zp1.n_points)) {
            exc->error = TT_Err_Invalid_Reference;
            return;
        }
        const Long d = Project(exc, Long{exc->zp1.cur_x[point]} - exc->zp0.cur_x[rp0],
                               Long{exc->zp1.cur_y[point]} - exc->zp0.cur_y[rp0]);
        // Moving back by the current distance leaves the point level with rp0 along the projection
        // vector. An invalid point ends the run, but points handled before it have already moved.
        exc->func_move(exc, &exc->zp1, static_cast<std::int32_t>(point), -d);
    }
    end_loop(exc, exc->args);
}

INS(ALIGNPTS) {
    const Long p1 = args[0], p2 = args[1];
    if (BOUNDS(p1, exc->zp1.n_points) || BOUNDS(p2, exc->zp0.n_points)) {
        exc->error = TT_Err_Invalid_Reference;
        return;
    }
    // Each point goes half the way. Division drops the odd unit: points at 10 and 31 are 21 apart,
    // move by 10 each and end at 20 and 21.
    const Long distance = Project(exc, Long{exc->zp0.cur_x[p2]} - exc->zp1.cur_x[p1],
                                  Long{exc->zp0.cur_y[p2]} - exc->zp1.cur_y[p1]) / 2;
    exc->func_move(exc, &exc->zp1, static_cast<std::int32_t>(p1), distance);
    exc->func_move(exc, &exc->zp0, static_cast<std::int32_t>(p2), -distance);
}

INS(UTP) {
    const Long point = args[0];
    if (BOUNDS(point, exc->zp0.n_points)) {
        exc->error = TT_Err_Invalid_Reference;
        return;
    }
    // Clears just the axes along which the freedom vector can move a point; the other flags, the
    // on-curve one included, survive.
    std::uint8_t mask = 0xFF;
    if (exc->GS.freeVector.x != 0) mask &= static_cast<std::uint8_t>(~TT_Flag_Touched_X);
    if (exc->GS.freeVector.y != 0) mask &= static_cast<std::uint8_t>(~TT_Flag_Touched_Y);
    exc->zp0.touch[point] &= mask;
}

INS(SHP) {
    UNUSED_ARGS;
    const TGlyph_Zone* zone;
    std::int32_t refp;
    Long dx, dy;
    if (!loop_points_available(exc, exc->args)) return;
    // The displacement is fixed before the loop, so a reference point that is itself on the list
    // does not change the shift of those after it.
    if (!Compute_Point_Displacement(exc, &dx, &dy, &zone, &refp)) return;
    for (Long k = 1; k <= exc->GS.loop; k++) {
        const Long point = exc->stack[exc->args - k];
        if (BOUNDS(point, exc->zp2.n_points)) {
            exc->error = TT_Err_Invalid_Reference;
            return;
        }
        Move_Zp2_Point(exc, static_cast<std::int32_t>(point), dx, dy, true);
    }
    end_loop(exc, exc->args);
}

INS(SHC) {
    const TGlyph_Zone* zone;
    std::int32_t refp;
    Long dx, dy;
    const Long contour = args[0];
    if (BOUNDS(contour, exc->pts.n_contours)) return;
    if (!Compute_Point_Displacement(exc, &dx, &dy, &zone, &refp)) return;
    // The contour list stores last points, so a contour starts one behind the end of the previous
    // one. With ends 3 and 9, contour 1 covers points 4 to 9.
    const Long start = contour == 0 ? 0 : Long{exc->pts.contours[contour - 1]} + 1;
    const Long limit = exc->pts.contours[contour];
    for (Long i = start; i <= limit; i++) {
        if (BOUNDS(i, exc->zp2.n_points)) break;
        // The reference point has already moved, so shifting it again would double its
        // displacement. It is left out only when its zone is the one being shifted, as the same
        // index in another zone is a different point.
        if (zone->cur_x != exc->zp2.cur_x || i != refp) Move_Zp2_Point(exc, static_cast<std::int32_t>(i), dx, dy, false);
    }
}

INS(SHZ) {
    const TGlyph_Zone* zone;
    std::int32_t refp;
    Long dx, dy;
    if (args[0] != 0 && args[0] != 1) {
        exc->error = TT_Err_Invalid_Reference;
        return;
    }
    if (!Compute_Point_Displacement(exc, &dx, &dy, &zone, &refp)) return;
    // The smaller count keeps the index inside both zones. The operand is checked for being 0 or
    // 1, but the points that move are those of zp2.
    const Long limit = std::min<Long>(zone->n_points, exc->zp2.n_points);
    for (Long i = 0; i < limit; i++)
        if (zone->cur_x != exc->zp2.cur_x || i != refp) Move_Zp2_Point(exc, static_cast<std::int32_t>(i), dx, dy, false);
}

INS(SHPIX) {
    if (!loop_points_available(exc, exc->args)) return;
    // The amount is laid directly along the freedom vector, with no projection: 64 with the vector
    // on x shifts the points by one pixel in x.
    const Long dx = MulDiv_Round64(args[0], exc->GS.freeVector.x, 0x4000);
    const Long dy = MulDiv_Round64(args[0], exc->GS.freeVector.y, 0x4000);
    for (Long k = 1; k <= exc->GS.loop; k++) {
        const Long point = exc->stack[exc->args - k];
        if (BOUNDS(point, exc->zp2.n_points)) {
            exc->error = TT_Err_Invalid_Reference;
            return;
        }
        Move_Zp2_Point(exc, static_cast<std::int32_t>(point), dx, dy, true);
    }
    end_loop(exc, exc->args);
}

INS(IP) {
    UNUSED_ARGS;
    if (!loop_points_available(exc, exc->args)) return;
    const Long rp1 = exc->GS.rp1, rp2 = exc->GS.rp2;
    if (BOUNDS(rp1, exc->zp0.n_points) || BOUNDS(rp2, exc->zp1.n_points)) {
        exc->error = TT_Err_Invalid_Reference;
        return;
    }
    const TGlyph_Zone &z0 = exc->zp0, &z1 = exc->zp1;
    // The four reference positions are read before the loop, so the points are all placed against
    // the same frame, even if a reference point is among them.
    const Long org_a = Dual_Project(exc, z0.org_x[rp1], z0.org_y[rp1]);
    const Long org_b = Dual_Project(exc, z1.org_x[rp2], z1.org_y[rp2]);
    const Long cur_a = Project(exc, z0.cur_x[rp1], z0.cur_y[rp1]);
    const Long cur_b = Project(exc, z1.cur_x[rp2], z1.cur_y[rp2]);
    for (Long k = 1; k <= exc->GS.loop; k++) {
        const Long point = exc->stack[exc->args - k];
        if (BOUNDS(point, exc->zp2.n_points)) {
            exc->error = TT_Err_Invalid_Reference;
            return;
        }
        const Long org_x = Dual_Project(exc, exc->zp2.org_x[point], exc->zp2.org_y[point]);
        const Long cur_x = Project(exc, exc->zp2.cur_x[point], exc->zp2.cur_y[point]);
        Long new_x;
        // Outside the two references a point keeps its original distance to the nearer one;
        // between them it keeps its proportion. With originals 0 and 100 now at 10 and 120, an
        // original 50 goes to 10 + 50 * 110 / 100 = 65. When both originals coincide, the first
        // two cases cover every point, so the division never sees a zero span.
        if ((org_a <= org_b && org_x <= org_a) || (org_a > org_b && org_x >= org_a))
            new_x = cur_a + (org_x - org_a);
        else if ((org_a <= org_b && org_x >= org_b) || (org_a > org_b && org_x <= org_b))
            new_x = cur_b + (org_x - org_b);
        else
            new_x = cur_a + MulDiv_Round64(org_x - org_a, cur_b - cur_a, org_b - org_a);
        exc->func_move(exc, &exc->zp2, static_cast<std::int32_t>(point), new_x - cur_x);
    }
    end_loop(exc, exc->args);
}

// Untouched points between two touched ones, interpolated or shifted.
void iup_interp(F26Dot6* org, F26Dot6* cur, std::int32_t p1, std::int32_t p2, std::int32_t ref1, std::int32_t ref2) {
    // Neighbouring touched points leave an empty range between them, which IUP passes without
    // testing for it.
    if (p1 > p2) return;
    Long org1 = org[ref1], org2 = org[ref2], cur1 = cur[ref1], cur2 = cur[ref2];
    // Swapping the pairs together leaves org1 as the lower one, so the comparisons below need one
    // form only.
    if (org1 > org2) {
        std::swap(org1, org2);
        std::swap(cur1, cur2);
    }
    const Long d1 = cur1 - org1, d2 = cur2 - org2;
    if (d1 == d2) {
        // Both references moved alike: so does every point (between them,
        // x − org1 scaled by a span over the same span is x − org1).
        for (std::int32_t i = p1; i <= p2; i++) cur[i] = clamp26(org[i] + d1);
        return;
    }
    const Long span = org2 - org1, delta = cur2 - cur1;
    for (std::int32_t i = p1; i <= p2; i++) {
        const Long x = org[i];
        // The division is reached only for x strictly between the two, so the span is above zero
        // there. With references 0 and 64 moved to 0 and 96, x = 32 gives 32 * 96 / 64 = 48.
        if (x <= org1) cur[i] = clamp26(x + d1);
        else if (x >= org2) cur[i] = clamp26(x + d2);
        else cur[i] = clamp26(cur1 + MulDiv_Round64(x - org1, delta, span));
    }
}
void iup_shift(F26Dot6* org, F26Dot6* cur, std::int32_t p1, std::int32_t p2, std::int32_t p) {
    // Used for a contour with one touched point. That point already holds its new position and is
    // left out, or it would be shifted twice.
    const Long delta = Long{cur[p]} - org[p];
    if (delta == 0) return;
    for (std::int32_t i = p1; i <= p2; i++)
        if (i != p) cur[i] = clamp26(cur[i] + delta);
}

INS(IUP) {
    UNUSED_ARGS;
    // Works on the glyph zone whatever the zone registers hold. It goes contour by contour along
    // one axis and needs the touch flags left by earlier moves, so it belongs after the
    // instructions that place points.
    TGlyph_Zone& z = exc->pts;
    const bool x_axis = exc->opcode & 1;
    const std::uint8_t mask = x_axis ? TT_Flag_Touched_X : TT_Flag_Touched_Y;
    F26Dot6* org = x_axis ? z.org_x : z.org_y;
    F26Dot6* cur = x_axis ? z.cur_x : z.cur_y;
    std::int32_t point = 0;
    for (std::int32_t c = 0; c < z.n_contours; c++) {
        std::int32_t end_point = z.contours[c];
        const std::int32_t first_point = point;
        if (end_point >= z.n_points) end_point = z.n_points - 1;
        if (end_point < first_point) break;
        while (point <= end_point && !(z.touch[point] & mask)) point++;
        // A contour without a touched point stays as it is.
        if (point <= end_point) {
            const std::int32_t first_touched = point;
            std::int32_t cur_touched = point;
            point++;
            while (point <= end_point) {
                if (z.touch[point] & mask) {
                    iup_interp(org, cur, cur_touched + 1, point - 1, cur_touched, point);
                    cur_touched = point;
                }
                point++;
            }
            if (cur_touched == first_touched) {
                iup_shift(org, cur, first_point, end_point, cur_touched);
            } else {
                // A contour is closed, so the points behind the last touched one and those before
                // the first lie between the same two. With points 0 to 5 and 1 and 4 touched, the
                // loop above does 2 and 3, this call does 5, and the next does 0.
                iup_interp(org, cur, cur_touched + 1, end_point, cur_touched, first_touched);
                if (first_touched > first_point)
                    iup_interp(org, cur, first_point, first_touched - 1, cur_touched, first_touched);
            }
        }
        point = end_point + 1;
    }
}

INS(GC) {
    const Long point = args[0];
    if (BOUNDS(point, exc->zp2.n_points)) {
        exc->error = TT_Err_Invalid_Reference;
        return;
    }
    // Odd opcodes read the original outline and even ones the current one. MD works the other way
    // round, with odd for the current outline.
    if (exc->opcode & 1) args[0] = Dual_Project(exc, exc->zp2.org_x[point], exc->zp2.org_y[point]);
    else args[0] = Project(exc, exc->zp2.cur_x[point], exc->zp2.cur_y[point]);
}

INS(SCFS) {
    const Long point = args[0];
    if (BOUNDS(point, exc->zp2.n_points)) {
        exc->error = TT_Err_Invalid_Reference;
        return;
    }
    const Long k = Project(exc, exc->zp2.cur_x[point], exc->zp2.cur_y[point]);
    exc->func_move(exc, &exc->zp2, static_cast<std::int32_t>(point), wrap_sub(args[1], k));
    // A twilight point has no outline position of its own, so the new place also becomes its
    // original one.
    if (exc->GS.gep2 == 0) {
        exc->zp2.org_x[point] = exc->zp2.cur_x[point];
        exc->zp2.org_y[point] = exc->zp2.cur_y[point];
    }
}

INS(MD) {
    const Long L = args[0], K = args[1];
    if (BOUNDS(L, exc->zp2.n_points) || BOUNDS(K, exc->zp1.n_points)) {
        exc->error = TT_Err_Invalid_Reference;
        return;
    }
    if (exc->opcode & 1)
        args[0] = Project(exc, Long{exc->zp2.cur_x[L]} - exc->zp1.cur_x[K], Long{exc->zp2.cur_y[L]} - exc->zp1.cur_y[K]);
    else
        args[0] = Dual_Project(exc, Long{exc->zp2.org_x[L]} - exc->zp1.org_x[K],
                               Long{exc->zp2.org_y[L]} - exc->zp1.org_y[K]);
}

INS(FLIPPT) {
    UNUSED_ARGS;
    if (exc->GS.loop > exc->args) {
        exc->error = TT_Err_Too_Few_Arguments;
        return;
    }
    for (Long k = 1; k <= exc->GS.loop; k++) {
        const Long point = exc->stack[exc->args - k];
        if (BOUNDS(point, exc->pts.n_points)) {
            exc->error = TT_Err_Invalid_Reference;
            return;
        }
        // Flips between on and off the curve without moving the point or marking it as touched.
        exc->pts.touch[point] ^= TT_Flag_On_Curve;
    }
    end_loop(exc, exc->args);
}
void flip_range(EXC* exc, Long* args, bool on) {
    // The operands are the lowest and highest point, both included; a range given the wrong way
    // round ends the run.
    const Long K = args[1], L = args[0];
    if (BOUNDS(K, exc->pts.n_points) || BOUNDS(L, exc->pts.n_points) || L > K) {
        exc->error = TT_Err_Invalid_Reference;
        return;
    }
    for (Long i = L; i <= K; i++) {
        if (on) exc->pts.touch[i] |= TT_Flag_On_Curve;
        else exc->pts.touch[i] &= static_cast<std::uint8_t>(~TT_Flag_On_Curve);
    }
}
INS(FLIPRGON) { flip_range(exc, args, true); }
INS(FLIPRGOFF) { flip_range(exc, args, false); }

// DELTAP1-3 and DELTAC1-3: n pairs below the count.
Long delta_step(EXC* exc, Long arg) {
    // The low four bits give a step from -8 to 8 that skips 0, since a move of nothing would waste
    // a code: 7 means -1 and 8 means 1. With a delta_shift of 3 a step is 8 units, so 0 gives -64
    // and 15 gives 64.
    Long b = (arg & 0xF) - 8;
    if (b >= 0) b++;
    // A shift by a negative or too large amount is undefined in C++, so it is held within 0 to 62.
    const Long shift = exc->GS.delta_shift < 0 ? 0 : exc->GS.delta_shift > 62 ? 62 : exc->GS.delta_shift;
    return b * 64 / (Long{1} << shift);
}
Long delta_base_for(EXC* exc) {
    // The size field of an argument has just four bits, so each variant of the instruction covers
    // 16 sizes, following on from those of the one before.
    switch (exc->opcode) {
        case 0x71: case 0x74: return exc->GS.delta_base + 16;
        case 0x72: case 0x75: return exc->GS.delta_base + 32;
        default: return exc->GS.delta_base;
    }
}
// The n (target, argument) pairs below the count, from the top of the stack
// down: `visit` gets each target, whether the pair is for the current size
// and its argument, and returns false to stop.
template <class Visit>
void delta_pairs(EXC* exc, const Long* args, Visit visit) {
    const Long n = args[0];
    // Comparing with half the number of elements avoids doubling an unchecked count.
    if (n < 0 || n > exc->args / 2) {
        exc->error = TT_Err_Too_Few_Arguments;
        return;
    }
    const Long base = delta_base_for(exc);
    const Long ppem = Current_Ppem(exc);
    std::int32_t at = exc->args;
    // Set before the pairs are visited, so all of them leave the stack even when visit stops
    // early.
    exc->new_top = exc->args - static_cast<std::int32_t>(2 * n);
    for (Long k = 0; k < n; k++) {
        const Long target = exc->stack[at - 1];
        const Long arg = exc->stack[at - 2];
        at -= 2;
        // Bits 4-7 of the argument add to the base. With delta_base 9 and DELTAP2, argument 0x35
        // applies at 9 + 16 + 3 = 28 pixels per em and moves by step -3.
        if (!visit(target, base + ((arg & 0xF0) >> 4) == ppem, arg)) return;
    }
}
INS(DELTAP) {
    delta_pairs(exc, args, [exc](Long point, bool this_size, Long arg) {
        // An invalid point drops the remaining pairs but lets the run continue; an invalid control
        // value index in DELTAC ends it.
        if (BOUNDS(point, exc->zp0.n_points)) return false;
        if (this_size)
            exc->func_move(exc, &exc->zp0, static_cast<std::int32_t>(point), delta_step(exc, arg));
        return true;
    });
}
INS(DELTAC) {
    delta_pairs(exc, args, [exc](Long index, bool this_size, Long arg) {
        if (BOUNDS(index, exc->cvtSize)) {
            exc->error = TT_Err_Invalid_Reference;
            return false;
        }
        if (this_size) exc->func_move_cvt(exc, static_cast<std::int32_t>(index), delta_step(exc, arg));
        return true;
    });
}

#undef INS

// ---- Tables -----------------------------------------------------------------------------------

struct TInstruction_Function {
    const char* name;
    Handler p;
};

struct dispatch_table {
    TInstruction_Function f[256];
    // pops and pushes let the dispatch loop check the stack once for all handlers. Where the
    // number depends on data, as for NPUSHB, loops and deltas, the entry counts the fixed part and
    // the handler sets new_top.
    std::uint8_t pops[256];
    std::uint8_t pushes[256];
    char names[256][16];
};

void set(dispatch_table& t, int op, const char* mnemonic, Handler h, int pops, int pushes) {
    // Two leading blanks, blank-padded: 12 characters (11 for 0x90-0xAF, 13 for DeltaCn).
    const int width = (op >= 0x90 && op <= 0xAF) ? 11 : (op >= 0x73 && op <= 0x75) ? 13 : 12;
    std::snprintf(t.names[op], sizeof t.names[op], "  %-*s", width - 2, mnemonic);
    t.f[op] = {t.names[op], h};
    t.pops[op] = static_cast<std::uint8_t>(pops);
    t.pushes[op] = static_cast<std::uint8_t>(pushes);
}

dispatch_table make_dispatch() {
    dispatch_table t{};
    // Every opcode first gets the handler for unknown ones, so opcodes not listed below, such as
    // 0x28 or 0x7B, can be given a meaning by IDEF and otherwise end the run.
    for (int op = 0; op < 256; op++) {
        char n[12];
        std::snprintf(n, sizeof n, "INS_$%02X", op);
        set(t, op, n, Ins_UNKNOWN, 0, 0);
    }
    set(t, 0x00, "SVTCA  y", Ins_SVTCA, 0, 0);
    set(t, 0x01, "SVTCA  x", Ins_SVTCA, 0, 0);
    set(t, 0x02, "SPvTCA y", Ins_SPVTCA, 0, 0);
    set(t, 0x03, "SPvTCA x", Ins_SPVTCA, 0, 0);
    set(t, 0x04, "SFvTCA y", Ins_SFVTCA, 0, 0);
    set(t, 0x05, "SFvTCA x", Ins_SFVTCA, 0, 0);
    set(t, 0x06, "SPvTL //", Ins_SPVTL, 2, 0);
    set(t, 0x07, "SPvTL +", Ins_SPVTL, 2, 0);
    set(t, 0x08, "SFvTL //", Ins_SFVTL, 2, 0);
    set(t, 0x09, "SFvTL +", Ins_SFVTL, 2, 0);
    set(t, 0x0A, "SPvFS", Ins_SPVFS, 2, 0);
    set(t, 0x0B, "SFvFS", Ins_SFVFS, 2, 0);
    set(t, 0x0C, "GPV", Ins_GPV, 0, 2);
    set(t, 0x0D, "GFV", Ins_GFV, 0, 2);
    set(t, 0x0E, "SFvTPv", Ins_SFVTPV, 0, 0);
    set(t, 0x0F, "ISECT", Ins_ISECT, 5, 0);
    set(t, 0x10, "SRP0", Ins_SRP0, 1, 0);
    set(t, 0x11, "SRP1", Ins_SRP1, 1, 0);
    set(t, 0x12, "SRP2", Ins_SRP2, 1, 0);
    set(t, 0x13, "SZP0", Ins_SZP0, 1, 0);
    set(t, 0x14, "SZP1", Ins_SZP1, 1, 0);
    set(t, 0x15, "SZP2", Ins_SZP2, 1, 0);
    set(t, 0x16, "SZPS", Ins_SZPS, 1, 0);
    set(t, 0x17, "SLOOP", Ins_SLOOP, 1, 0);
    set(t, 0x18, "RTG", Ins_RTG, 0, 0);
    set(t, 0x19, "RTHG", Ins_RTHG, 0, 0);
    set(t, 0x1A, "SMD", Ins_SMD, 1, 0);
    set(t, 0x1B, "ELSE", Ins_ELSE, 0, 0);
    set(t, 0x1C, "JMPR", Ins_JMPR, 1, 0);
    set(t, 0x1D, "SCvTCi", Ins_SCVTCI, 1, 0);
    set(t, 0x1E, "SSwCi", Ins_SSWCI, 1, 0);
    set(t, 0x1F, "SSW", Ins_SSW, 1, 0);
    set(t, 0x20, "DUP", Ins_DUP, 1, 2);
    set(t, 0x21, "POP", Ins_POP, 1, 0);
    set(t, 0x22, "CLEAR", Ins_CLEAR, 0, 0);
    set(t, 0x23, "SWAP", Ins_SWAP, 2, 2);
    set(t, 0x24, "DEPTH", Ins_DEPTH, 0, 1);
    set(t, 0x25, "CINDEX", Ins_CINDEX, 1, 1);
    set(t, 0x26, "MINDEX", Ins_MINDEX, 1, 0);
    set(t, 0x27, "AlignPTS", Ins_ALIGNPTS, 2, 0);
    set(t, 0x29, "UTP", Ins_UTP, 1, 0);
    set(t, 0x2A, "LOOPCALL", Ins_LOOPCALL, 2, 0);
    set(t, 0x2B, "CALL", Ins_CALL, 1, 0);
    set(t, 0x2C, "FDEF", Ins_FDEF, 1, 0);
    set(t, 0x2D, "ENDF", Ins_ENDF, 0, 0);
    set(t, 0x2E, "MDAP[0]", Ins_MDAP, 1, 0);
    set(t, 0x2F, "MDAP[1]", Ins_MDAP, 1, 0);
    set(t, 0x30, "IUP[0]", Ins_IUP, 0, 0);
    set(t, 0x31, "IUP[1]", Ins_IUP, 0, 0);
    set(t, 0x32, "SHP[0]", Ins_SHP, 0, 0);
    set(t, 0x33, "SHP[1]", Ins_SHP, 0, 0);
    set(t, 0x34, "SHC[0]", Ins_SHC, 1, 0);
    set(t, 0x35, "SHC[1]", Ins_SHC, 1, 0);
    set(t, 0x36, "SHZ[0]", Ins_SHZ, 1, 0);
    set(t, 0x37, "SHZ[1]", Ins_SHZ, 1, 0);
    set(t, 0x38, "SHPIX", Ins_SHPIX, 1, 0);
    set(t, 0x39, "IP", Ins_IP, 0, 0);
    set(t, 0x3A, "MSIRP[0]", Ins_MSIRP, 2, 0);
    set(t, 0x3B, "MSIRP[1]", Ins_MSIRP, 2, 0);
    set(t, 0x3C, "AlignRP", Ins_ALIGNRP, 0, 0);
    set(t, 0x3D, "RTDG", Ins_RTDG, 0, 0);
    set(t, 0x3E, "MIAP[0]", Ins_MIAP, 2, 0);
    set(t, 0x3F, "MIAP[1]", Ins_MIAP, 2, 0);
    set(t, 0x40, "NPushB", Ins_NPUSHB, 0, 0);
    set(t, 0x41, "NPushW", Ins_NPUSHW, 0, 0);
    set(t, 0x42, "WS", Ins_WS, 2, 0);
    set(t, 0x43, "RS", Ins_RS, 1, 1);
    set(t, 0x44, "WCvtP", Ins_WCVTP, 2, 0);
    set(t, 0x45, "RCvt", Ins_RCVT, 1, 1);
    set(t, 0x46, "GC[0]", Ins_GC, 1, 1);
    set(t, 0x47, "GC[1]", Ins_GC, 1, 1);
    set(t, 0x48, "SCFS", Ins_SCFS, 2, 0);
    set(t, 0x49, "MD[0]", Ins_MD, 2, 1);
    set(t, 0x4A, "MD[1]", Ins_MD, 2, 1);
    set(t, 0x4B, "MPPEM", Ins_MPPEM, 0, 1);
    set(t, 0x4C, "MPS", Ins_MPS, 0, 1);
    set(t, 0x4D, "FlipON", Ins_FLIPON, 0, 0);
    set(t, 0x4E, "FlipOFF", Ins_FLIPOFF, 0, 0);
    set(t, 0x4F, "DEBUG", Ins_DEBUG, 1, 0);
    set(t, 0x50, "LT", Ins_LT, 2, 1);
    set(t, 0x51, "LTEQ", Ins_LTEQ, 2, 1);
    set(t, 0x52, "GT", Ins_GT, 2, 1);
    set(t, 0x53, "GTEQ", Ins_GTEQ, 2, 1);
    set(t, 0x54, "EQ", Ins_EQ, 2, 1);
    set(t, 0x55, "NEQ", Ins_NEQ, 2, 1);
    set(t, 0x56, "ODD", Ins_ODD, 1, 1);
    set(t, 0x57, "EVEN", Ins_EVEN, 1, 1);
    set(t, 0x58, "IF", Ins_IF, 1, 0);
    set(t, 0x59, "EIF", Ins_EIF, 0, 0);
    set(t, 0x5A, "AND", Ins_AND, 2, 1);
    set(t, 0x5B, "OR", Ins_OR, 2, 1);
    set(t, 0x5C, "NOT", Ins_NOT, 1, 1);
    set(t, 0x5D, "DeltaP1", Ins_DELTAP, 1, 0);
    set(t, 0x5E, "SDB", Ins_SDB, 1, 0);
    set(t, 0x5F, "SDS", Ins_SDS, 1, 0);
    set(t, 0x60, "ADD", Ins_ADD, 2, 1);
    set(t, 0x61, "SUB", Ins_SUB, 2, 1);
    set(t, 0x62, "DIV", Ins_DIV, 2, 1);
    set(t, 0x63, "MUL", Ins_MUL, 2, 1);
    set(t, 0x64, "ABS", Ins_ABS, 1, 1);
    set(t, 0x65, "NEG", Ins_NEG, 1, 1);
    set(t, 0x66, "FLOOR", Ins_FLOOR, 1, 1);
    set(t, 0x67, "CEILING", Ins_CEILING, 1, 1);
    for (int k = 0; k < 4; k++) {
        char n[12];
        std::snprintf(n, sizeof n, "ROUND[%d]", k);
        set(t, 0x68 + k, n, Ins_ROUND, 1, 1);
        std::snprintf(n, sizeof n, "NROUND[%d]", k);
        set(t, 0x6C + k, n, Ins_NROUND, 1, 1);
    }
    set(t, 0x70, "WCvtF", Ins_WCVTF, 2, 0);
    set(t, 0x71, "DeltaP2", Ins_DELTAP, 1, 0);
    set(t, 0x72, "DeltaP3", Ins_DELTAP, 1, 0);
    set(t, 0x73, "DeltaCn[0]", Ins_DELTAC, 1, 0);
    set(t, 0x74, "DeltaCn[1]", Ins_DELTAC, 1, 0);
    set(t, 0x75, "DeltaCn[2]", Ins_DELTAC, 1, 0);
    set(t, 0x76, "SROUND", Ins_SROUND, 1, 0);
    set(t, 0x77, "S45Round", Ins_S45ROUND, 1, 0);
    set(t, 0x78, "JROT", Ins_JROT, 2, 0);
    set(t, 0x79, "JROF", Ins_JROF, 2, 0);
    set(t, 0x7A, "ROFF", Ins_ROFF, 0, 0);
    set(t, 0x7C, "RUTG", Ins_RUTG, 0, 0);
    set(t, 0x7D, "RDTG", Ins_RDTG, 0, 0);
    set(t, 0x7E, "SANGW", Ins_SANGW, 1, 0);
    set(t, 0x7F, "AA", Ins_AA, 1, 0);
    set(t, 0x80, "FlipPT", Ins_FLIPPT, 0, 0);
    set(t, 0x81, "FlipRgON", Ins_FLIPRGON, 2, 0);
    set(t, 0x82, "FlipRgOFF", Ins_FLIPRGOFF, 2, 0);
    set(t, 0x85, "ScanCTRL", Ins_SCANCTRL, 1, 0);
    set(t, 0x86, "SDPVTL[0]", Ins_SDPVTL, 2, 0);
    set(t, 0x87, "SDPVTL[1]", Ins_SDPVTL, 2, 0);
    set(t, 0x88, "GetINFO", Ins_GETINFO, 1, 1);
    set(t, 0x89, "IDEF", Ins_IDEF, 1, 0);
    set(t, 0x8A, "ROLL", Ins_ROLL, 3, 3);
    set(t, 0x8B, "MAX", Ins_MAX, 2, 1);
    set(t, 0x8C, "MIN", Ins_MIN, 2, 1);
    set(t, 0x8D, "ScanTYPE", Ins_SCANTYPE, 1, 0);
    set(t, 0x8E, "InstCTRL", Ins_INSTCTRL, 2, 0);
    // The push count follows from the opcode: 0xB0 and 0xB8 push one value, 0xB7 and 0xBF eight.
    for (int k = 0; k < 8; k++) {
        char n[12];
        std::snprintf(n, sizeof n, "PushB[%d]", k);
        set(t, 0xB0 + k, n, Ins_PUSHB, 0, k + 1);
        std::snprintf(n, sizeof n, "PushW[%d]", k);
        set(t, 0xB8 + k, n, Ins_PUSHW, 0, k + 1);
    }
    // 32 opcodes share each handler, which reads its options from the low five bits. MIRP pops one
    // value more than MDRP, its control value index.
    for (int k = 0; k < 32; k++) {
        char n[12];
        std::snprintf(n, sizeof n, "MDRP[%02d]", k);
        set(t, 0xC0 + k, n, Ins_MDRP, 1, 0);
        std::snprintf(n, sizeof n, "MIRP[%02d]", k);
        set(t, 0xE0 + k, n, Ins_MIRP, 2, 0);
    }
    return t;
}

const dispatch_table& Instruct_Dispatch() {
    // Built at the first call and then shared. C++ guarantees that initialisation happens once
    // even with several threads.
    static const dispatch_table t = make_dispatch();
    return t;
}


int run_loop(EXC* exc) {
    const dispatch_table& table = Instruct_Dispatch();
    // The error is clear at the top of every round: a handler that sets it
    // ends the run, save for an opcode with an instruction definition,
    // which clears it again.
    exc->error = TT_Err_Ok;
    // The position and the code are kept here as well as in the context,
    // so that the next instruction is found without waiting for the
    // handler's stores: a handler that leaves step_ins set stays in the
    // same code (skipping code may still move IP and length, which is
    // checked); one that clears it may have gone anywhere.
    const std::uint8_t* code = exc->code;
    std::int32_t size = exc->codeSize;
    std::int32_t ip = exc->IP;
    auto reload = [&] {
        code = exc->code;
        size = exc->codeSize;
        ip = exc->IP;
    };
    for (;;) {
        if (ip >= size) {
            // The end of the code: done, unless a call is pending.
            return exc->callTop > 0 ? TT_Err_Code_Overflow : TT_Err_Ok;
        }
        // Counted before the instruction is decoded, so a loop of any kind comes to an end. The
        // executed count goes with it because charge_definition needs it to hold the ceiling.
        if (--exc->budget < 0) return TT_Err_Execution_Too_Long;
        exc->executed++;
        if (!Calc_Length_At(exc, code, size, ip)) return TT_Err_Code_Overflow;
        const std::uint8_t op = exc->opcode;
        const std::int32_t length = exc->length;
        // The operands stay in place and args marks the first of them, which is also where results
        // go. Both limits are tested before the handler runs, so handlers with fixed counts read
        // and write without tests of their own.
        const std::int32_t args = exc->top - table.pops[op];
        exc->args = args;
        if (args < 0) return TT_Err_Too_Few_Arguments;
        const std::int32_t new_top = args + table.pushes[op];
        exc->new_top = new_top;
        if (new_top > exc->stackSize) return TT_Err_Stack_Overflow;
        exc->step_ins = true;
        table.f[op].p(exc, exc->stack + args);
        if (exc->error) [[unlikely]] {
            if (exc->error != TT_Err_Invalid_Opcode) return exc->error;
            // An opcode of no instruction: its instruction definition, if any.
            exc->error = TT_Err_Ok;
            if (!call_idef(exc, TT_Err_Invalid_Reference)) return TT_Err_Invalid_Opcode;
            if (exc->error) return exc->error;
            reload();
            continue;
        }
        // The new top is stored after the error check, so a failing instruction leaves top as it
        // was before. Handlers change new_top, not top.
        exc->top = exc->new_top;
        if (exc->step_ins) [[likely]] {
            // The usual case needs nothing from the context. IF, ELSE, FDEF and IDEF move IP while
            // skipping; the step then starts from where they stopped, using the length found
            // there.
            if (exc->IP == ip && exc->length == length) [[likely]] ip += length;
            else ip = exc->IP + exc->length;
            exc->IP = ip;
        } else {
            reload();
        }
        // With the trap set the run ends after one instruction, with IP already on the next.
        if (exc->instruction_trap) return TT_Err_Ok;
    }
}

}  // namespace

int RunIns(TExecution_Context* exc) {
    exc->metrics.ratio = 0;
    // Equal sizes in both directions make the ratio of no use for control values, so the plain
    // functions avoid a multiplication per access.
    if (exc->metrics.x_ppem == exc->metrics.y_ppem) {
        exc->func_read_cvt = Read_CVT;
        exc->func_write_cvt = Write_CVT;
        exc->func_move_cvt = Move_CVT;
    } else {
        exc->func_read_cvt = Read_CVT_Stretched;
        exc->func_write_cvt = Write_CVT_Stretched;
        exc->func_move_cvt = Move_CVT_Stretched;
    }
    // The context may come with vectors and a rounding state set outside the interpreter. The
    // function pointers are derived again so that they match GS before the first instruction.
    Compute_Funcs(exc);
    Compute_Round(exc, exc->GS.round_state);
    // Round_Super_45 divides by the period, and a state of 7 can be in place before any S45ROUND
    // has run.
    if (exc->period <= 0) exc->period = 64;
    if (!exc->stack || !exc->callStack) return exc->error = TT_Err_Out_Of_Memory;
    // A new run: no definition is paid for yet (0 is never a run's serial).
    if (++exc->run_serial == 0) exc->run_serial = 1;
    exc->budget = std::min(kBudgetFloor + kBudgetPerByte * std::max<Long>(exc->codeSize, 0), kBudgetCeiling);
    exc->executed = 0;
    int code;
    try {
        // The exception of an unsupported projection passes through the handlers and ends here, so
        // both kinds of ending leave through the same error code.
        code = run_loop(exc);
    } catch (const tt_abort& a) {
        code = a.code;
    }
    exc->error = code;
    return code;
}

// The mnemonic of an opcode (for diagnostics).
const char* tt_opcode_name(std::uint8_t opcode) { return Instruct_Dispatch().f[opcode].name; }

}  // namespace corvane
