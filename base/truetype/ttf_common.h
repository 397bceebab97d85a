// The TrueType layer's common ground: its result codes, the three abstract
// records through which it talks to its host (reader, memory, exporter),
// the fixed-point arithmetic shared by the outliner, the objects and the
// bytecode interpreter, and big-endian reads through a reader.
//
// This layer knows nothing of fonts, paths or devices of the graphics
// library: a host supplies a reader over the font bytes, an allocator and a
// consumer for the finished outline.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>

#include "base/memory/memory.h"

namespace corvane {

// Results of opening a font and outlining a glyph.
enum ttfResult : int {
    fNoError = 0,
    fTableNotFound = 1,     // subfont index out of range
    fMemoryError = 3,
    fUnimplemented = 4,     // unknown font signature
    fBadInstruction = 5,
    fBadFontData = 7,
    fPatented = 8,          // needs what this interpreter does not provide, or instructions disabled
    fGlyphLoadError = 6,
    fBadInstructionRun = 9, // an instruction failed
};

// Codes of the execution layer (objects and interpreter).
enum : int {
    TT_Err_Ok = 0,
    TT_Err_Invalid_Instance_Handle = 2,
    TT_Err_Invalid_PPem = 13,
    TT_Err_Unsupported_Projection = 32,   // a projection along a vector that is not an axis
    TT_Err_Out_Of_Memory = 256,
    TT_Err_Invalid_Opcode = 1024,
    TT_Err_Too_Few_Arguments = 1025,
    TT_Err_Stack_Overflow = 1026,
    TT_Err_Code_Overflow = 1027,
    TT_Err_Bad_Argument = 1028,           // bad code range
    TT_Err_Divide_By_Zero = 1029,
    TT_Err_Too_Many_Ins = 1030,           // too many instruction definitions
    TT_Err_Invalid_Reference = 1032,
    TT_Err_Debug_OpCode = 1035,
    TT_Err_ENDF_In_Exec_Stream = 1036,
    TT_Err_Nested_DEFS = 1038,
    TT_Err_Invalid_CodeRange = 1039,
    TT_Err_Execution_Too_Long = 1040,     // the instruction budget of one run is spent
};
inline bool tt_is_instruction_error(int code) { return code >= 1024 && code <= 1040; }

// Limits on the work one glyph may cause.  Composite glyphs nest at most
// ttf_max_composite_depth deep (a component that refers back to a glyph on
// its own chain is bad font data), and one outline loads at most
// ttf_max_component_loads components: a few hundred bytes of components
// that each name the next glyph twice would otherwise load 2^depth glyphs.
// Real composites load a handful (an accented letter two or three); the
// limit is fixed, not taken from 'maxp', whose values the font chooses.
inline constexpr std::int32_t ttf_max_composite_depth = 32;
inline constexpr std::int32_t ttf_max_component_loads = 4096;

using F26Dot6 = std::int32_t;
using F16Dot16 = std::int32_t;
using F2Dot14 = std::int16_t;

// ---- The reader ----------------------------------------------------------
// A host record starts with this one.  Positions are 32-bit.  After
// LoadGlyph the reader reads the glyph's bytes until ReleaseGlyph;
// otherwise it reads the whole font data.  Reads past the end set the
// sticky error and deliver zeros.
struct ttfReader {
    bool (*Eof)(ttfReader* self);
    void (*Read)(ttfReader* self, void* p, int n);
    void (*Seek)(ttfReader* self, std::int32_t pos);
    std::int32_t (*Tell)(ttfReader* self);
    int (*Error)(ttfReader* self);
    bool (*LoadGlyph)(ttfReader* self, int glyph_index, const std::uint8_t** p, int* size);
    void (*ReleaseGlyph)(ttfReader* self, int glyph_index);
    int (*get_metrics)(const ttfReader* self, std::uint32_t glyph_index, bool vertical,
                       std::int16_t* side_bearing, std::uint16_t* advance);
};

// ---- The allocator -------------------------------------------------------
struct ttfMemory {
    void* (*alloc_bytes)(ttfMemory* self, int size, const char* cname);
    void* (*alloc_struct)(ttfMemory* self, const kq_struct_type_t* s, const char* cname);
    void (*free)(ttfMemory* self, void* p, const char* cname);
};

// ---- The outline consumer ------------------------------------------------
struct FloatPoint {
    double x, y;
};
struct ttfExport {
    bool want_points;
    bool want_outline;
    void (*MoveTo)(ttfExport* self, FloatPoint* pt);
    void (*LineTo)(ttfExport* self, FloatPoint* pt);
    void (*CurveTo)(ttfExport* self, FloatPoint* p0, FloatPoint* p1, FloatPoint* p2);
    void (*Close)(ttfExport* self);
    void (*Point)(ttfExport* self, FloatPoint* p, bool on_curve, bool first);
    void (*SetWidth)(ttfExport* self, FloatPoint* p);
    void (*DebugPaint)(ttfExport* self);
};

struct FixMatrix {   // 16.16; x' = a·x + c·y + tx, y' = b·x + d·y + ty
    F16Dot16 a, b, c, d, tx, ty;
};
struct FloatMatrix {
    double xx, xy, yx, yy, tx, ty;
};

// ---- Arithmetic ------------------------------------------------------------
// These run for every point of every glyph: the common cases (operands
// that fit 32 bits, divisors that are powers of two) are inline and stay
// in 64-bit arithmetic; the rest goes to the out-of-line wide forms.

// |v| as an unsigned value (exact for the most negative value too).
inline std::uint64_t tt_abs_u64(std::int64_t v) {
    return v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}
// n / d for d > 0, a shift when d is a power of two.
inline std::uint64_t tt_udiv(std::uint64_t n, std::uint64_t d) {
    return (d & (d - 1)) == 0 ? n >> std::countr_zero(d) : n / d;
}

// a·b/c with a 64-bit product, truncated toward zero; the sign is that of
// a·b·c.  A zero divisor gives the largest magnitude.  Results are
// saturated to 32 bits.
inline std::int32_t ttMulDiv(std::int32_t a, std::int32_t b, std::int32_t c) {
    const bool negative = (a < 0) != (b < 0) ? c >= 0 : c < 0;
    if (c == 0) return negative ? std::numeric_limits<std::int32_t>::min() : std::numeric_limits<std::int32_t>::max();
    // |a·b| ≤ 2^62, so the quotient needs no 128-bit step.
    const std::uint64_t q = tt_udiv(tt_abs_u64(a) * tt_abs_u64(b), tt_abs_u64(c));
    if (q >= 0x80000000ull) return negative ? std::numeric_limits<std::int32_t>::min() : std::numeric_limits<std::int32_t>::max();
    const std::int32_t r = static_cast<std::int32_t>(q);
    return negative ? -r : r;
}

// 64-bit form (the interpreter's stack values are 64-bit): (|a·b| + |c|/2)
// / |c| with the sign of a·b·c, kept within ±2^62; a zero divisor gives
// that largest magnitude.
std::int64_t MulDiv_Round64_wide(std::int64_t a, std::int64_t b, std::int64_t c);
inline std::int64_t MulDiv_Round64(std::int64_t a, std::int64_t b, std::int64_t c) {
    const std::uint64_t ua = tt_abs_u64(a), ub = tt_abs_u64(b);
    if (((ua | ub) >> 31) != 0 || c == 0) return MulDiv_Round64_wide(a, b, c);
    // |a·b| < 2^62 and |c|/2 ≤ 2^62: the sum fits, and the quotient stays
    // below the 2^62 − 1 cap (for |c| = 1 it is |a·b| ≤ (2^31 − 1)²).
    const std::uint64_t uc = tt_abs_u64(c);
    const std::int64_t r = static_cast<std::int64_t>(tt_udiv(ua * ub + uc / 2, uc));
    return ((a < 0) != (b < 0)) != (c < 0) ? -r : r;
}

// (|a·b| + |c|/2) / |c| with the sign of a·b·c, saturated to 32 bits; a
// zero divisor gives the largest magnitude with the sign of a·b.
inline std::int32_t MulDiv_Round(std::int32_t a, std::int32_t b, std::int32_t c) {
    if (c == 0) {
        const bool negative = (a < 0) != (b < 0);
        return negative ? std::numeric_limits<std::int32_t>::min() : std::numeric_limits<std::int32_t>::max();
    }
    // |a·b| ≤ 2^62 and |c|/2 ≤ 2^30: no 128-bit step.
    const std::uint64_t uc = tt_abs_u64(c);
    const std::uint64_t q = tt_udiv(tt_abs_u64(a) * tt_abs_u64(b) + uc / 2, uc);
    const bool negative = ((a < 0) != (b < 0)) != (c < 0);
    if (negative) return q > 0x80000000ull ? std::numeric_limits<std::int32_t>::min() : static_cast<std::int32_t>(0 - q);
    return q > 0x7FFFFFFFull ? std::numeric_limits<std::int32_t>::max() : static_cast<std::int32_t>(q);
}
// ⌊√x⌋ for x ≥ 2, 1 for 1, 0 for x ≤ 0.
std::int32_t Sqrt64(std::int64_t x);

inline std::int32_t AVE(std::int32_t a, std::int32_t b) { return static_cast<std::int32_t>((std::int64_t{a} + b) / 2); }
inline std::int32_t shortToF26Dot6(std::int32_t v) { return v * 64; }
std::int32_t floatToF26Dot6(double x);
std::int32_t floatToF16Dot16(double x);
// Inline: an outline being drawn transforms each of its points.
inline void TransformF26Dot6PointFloat(FloatPoint* out, F26Dot6 x, F26Dot6 y, const FloatMatrix* m) {
    out->x = x * m->xx / 64 + y * m->yx / 64 + m->tx;
    out->y = x * m->xy / 64 + y * m->yy / 64 + m->ty;
}

// ---- Big-endian reads through a reader ---------------------------------------
std::uint8_t ttfReader__Byte(ttfReader* r);
std::int8_t ttfReader__SignedByte(ttfReader* r);
std::int16_t ttfReader__Short(ttfReader* r);
std::uint16_t ttfReader__UShort(ttfReader* r);
std::uint32_t ttfReader__UInt(ttfReader* r);
std::int32_t ttfReader__Int(ttfReader* r);

}  // namespace corvane
