// The RasterOp run engine.
//
// A run applies one raster operation to a row of pixels of depth 1, 2, 4,
// 8 or 24 (any other depth through a slower general procedure), with the
// source S and the texture T each a constant, a bitmap in the pixel format,
// or a 1-bit bitmap choosing between two colours.  The record is filled
// once per operation by rop_get_run_op, which folds away unused operands,
// exchanges S and T to halve the number of cases and picks a procedure
// specialised for the operand kinds; the caller then sets the operands
// and runs it over as many pieces of rows as it likes.
//
// At depths 8 and 24 the transparency flags of the logical operation
// apply: a pixel whose transparent operand is white (all ones) is left.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/device/device_types.h"

namespace corvane {

struct rop_run_op;
using rop_run_proc = void (*)(rop_run_op* op, std::uint8_t* d, int len);

// Operand flags.
enum : int {
    rop_s_constant = 1,
    rop_t_constant = 2,
    rop_s_1bit = 4,
    rop_t_1bit = 8,
};

// One operand: a constant (8-bit byte, 24-bit 0xRRGGBB, else a pixel
// value) or a bitmap with the bit of its first pixel (from the top bit).
union rop_operand {
    std::uint64_t c;
    struct {
        const std::uint8_t* ptr;
        int pos;
    } b;
};

struct rop_run_op {
    rop_run_proc run;            // applies the operation to a run
    rop_run_proc runswap;        // called by rop_run_swapped on the exchanged copy
    rop_operand s;
    rop_operand t;
    int rop;                     // logical operation, low 10 bits
    std::uint8_t depth;          // bits per pixel
    std::uint8_t flags;          // rop_s_constant | ...
    std::uint8_t dpos;           // first destination bit (depths below 8)
    const std::uint8_t* scolors; // two colours of a 1-bit S: 1 or 3 bytes each
    const std::uint8_t* tcolors;
    void (*release)(rop_run_op* op);
    void* opaque;
};
static_assert(std::is_trivially_copyable_v<rop_run_op>);

// Fills the record's operation, depth, flags, procedure and release and
// returns the procedure.  Never returns none: a combination without a
// special procedure gets the general per-pixel one.
rop_run_proc rop_get_run_op(rop_run_op* op, kq_logical_operation lop, int depth, int flags);

inline void rop_run(rop_run_op* op, std::uint8_t* d, int len) { op->run(op, d, len); }
inline void rop_run_subbyte(rop_run_op* op, std::uint8_t* d, int start, int len) {
    op->dpos = static_cast<std::uint8_t>(start);
    op->run(op, d, len);
}
inline void rop_release_run_op(rop_run_op* op) {
    if (op->release) op->release(op);
}

inline void rop_set_s_constant(rop_run_op* op, std::uint64_t c) { op->s.c = c; }
inline void rop_set_s_bitmap(rop_run_op* op, const std::uint8_t* p) {
    op->s.b.ptr = p;
    op->s.b.pos = 0;
}
inline void rop_set_s_bitmap_subbyte(rop_run_op* op, const std::uint8_t* p, int pos) {
    op->s.b.ptr = p;
    op->s.b.pos = pos;
}
inline void rop_set_s_colors(rop_run_op* op, const std::uint8_t* colors) { op->scolors = colors; }
inline void rop_set_t_constant(rop_run_op* op, std::uint64_t c) { op->t.c = c; }
inline void rop_set_t_bitmap(rop_run_op* op, const std::uint8_t* p) {
    op->t.b.ptr = p;
    op->t.b.pos = 0;
}
inline void rop_set_t_bitmap_subbyte(rop_run_op* op, const std::uint8_t* p, int pos) {
    op->t.b.ptr = p;
    op->t.b.pos = pos;
}
inline void rop_set_t_colors(rop_run_op* op, const std::uint8_t* colors) { op->tcolors = colors; }

// The run procedures, by the operand kinds they serve.
void rop_run_swapped(rop_run_op* op, std::uint8_t* d, int len);
void invert_rop_run1(rop_run_op* op, std::uint8_t* d, int len);
void invert_rop_run8(rop_run_op* op, std::uint8_t* d, int len);
void invert_rop_run24(rop_run_op* op, std::uint8_t* d, int len);
void xor_rop_run1_const_s(rop_run_op* op, std::uint8_t* d, int len);
void xor_rop_run8_const_st(rop_run_op* op, std::uint8_t* d, int len);
void xor_rop_run24_const_st(rop_run_op* op, std::uint8_t* d, int len);
void sort_rop_run24_const_st(rop_run_op* op, std::uint8_t* d, int len);
void generic_rop_run1(rop_run_op* op, std::uint8_t* d, int len);
void generic_rop_run1_const_s(rop_run_op* op, std::uint8_t* d, int len);
void generic_rop_run1_const_st(rop_run_op* op, std::uint8_t* d, int len);
void generic_rop_run8(rop_run_op* op, std::uint8_t* d, int len);
void generic_rop_run8_trans_S(rop_run_op* op, std::uint8_t* d, int len);
void generic_rop_run8_trans_T(rop_run_op* op, std::uint8_t* d, int len);
void generic_rop_run8_trans_ST(rop_run_op* op, std::uint8_t* d, int len);
void generic_rop_run8_const_s(rop_run_op* op, std::uint8_t* d, int len);
void generic_rop_run8_const_s_trans(rop_run_op* op, std::uint8_t* d, int len);
void generic_rop_run8_const_st(rop_run_op* op, std::uint8_t* d, int len);
void generic_rop_run8_const_st_trans(rop_run_op* op, std::uint8_t* d, int len);
void generic_rop_run8_1bit(rop_run_op* op, std::uint8_t* d, int len);
void generic_rop_run8_const_s_1bit(rop_run_op* op, std::uint8_t* d, int len);
void generic_rop_run24(rop_run_op* op, std::uint8_t* d, int len);
void generic_rop_run24_trans(rop_run_op* op, std::uint8_t* d, int len);
void generic_rop_run24_const_s(rop_run_op* op, std::uint8_t* d, int len);
void generic_rop_run24_const_s_trans(rop_run_op* op, std::uint8_t* d, int len);
void generic_rop_run24_const_st(rop_run_op* op, std::uint8_t* d, int len);
void generic_rop_run24_const_st_trans(rop_run_op* op, std::uint8_t* d, int len);
void generic_rop_run24_1bit(rop_run_op* op, std::uint8_t* d, int len);
void generic_rop_run24_const_s_1bit(rop_run_op* op, std::uint8_t* d, int len);
// Any depth from 1 to 64 and any operand kinds, one pixel at a time.
void generic_rop_run_any(rop_run_op* op, std::uint8_t* d, int len);

}  // namespace corvane
