// The bytecode interpreter on small programs run over a glyph zone.
#include <gtest/gtest.h>

#include "base/truetype/ttf_test_support.h"

namespace corvane {
namespace {

using namespace ttf_testing;

std::vector<synth_point> square(int x0, int y0, int x1, int y1) {
    return {{x0, y0, true}, {x0, y1, true}, {x1, y1, true}, {x1, y0, true}};
}

synth_font base_font() {
    synth_font sf;
    sf.glyphs.push_back(simple_glyph({square(0, 0, 100, 100)}));
    sf.cvt = {10, 20, 30};
    return sf;
}

struct run_result {
    int code;
    std::vector<std::int64_t> stack;
    std::vector<F26Dot6> x, y;
    std::vector<std::uint8_t> touch;
    std::int64_t period, phase, threshold;
};

// Runs `prog` as a glyph program over four points (0,0) (100,0) (100,100) (0,100) in 26.6.
run_result run_program(open_font& f, const std::vector<std::uint8_t>& prog) {
    TExecution_Context* exec = f.font.exec;
    Context_Load(exec, f.font.inst);
    exec->GS = f.font.inst->GS;
    TGlyph_Zone& z = exec->pts;
    const F26Dot6 xs[4] = {0, 100, 100, 0}, ys[4] = {0, 0, 100, 100};
    for (int i = 0; i < 4; i++) {
        z.org_x[i] = z.cur_x[i] = xs[i];
        z.org_y[i] = z.cur_y[i] = ys[i];
        z.touch[i] = TT_Flag_On_Curve;
    }
    z.n_points = 4;
    z.n_contours = 1;
    z.contours[0] = 3;
    // The program in storage of exactly its size, so reads past it are caught.
    std::vector<std::uint8_t> code(prog);
    Set_CodeRange(exec, TT_CodeRange_Glyph, code.empty() ? nullptr : code.data(), static_cast<std::int32_t>(code.size()));
    run_result r;
    r.code = Context_Run(exec, false);
    r.stack.assign(exec->stack, exec->stack + exec->top);
    r.x.assign(z.cur_x, z.cur_x + 4);
    r.y.assign(z.cur_y, z.cur_y + 4);
    r.touch.assign(z.touch, z.touch + 4);
    r.period = exec->period, r.phase = exec->phase, r.threshold = exec->threshold;
    Clear_CodeRange(exec, TT_CodeRange_Glyph);
    Context_Save(exec, f.font.inst);
    return r;
}

TEST(TrueTypeInterpreter, ProgramsAndTheirResults) {
    open_font f(base_font().build(), false, 12);
    ASSERT_EQ(f.open_result, 0);
    const std::int64_t cvt0 = f.font.inst->cvt[0];
    ASSERT_EQ(cvt0, 8);   // 10 units at 12 pixels per em of 1000, rounded
    struct {
        const char* name;
        std::vector<std::uint8_t> prog;
        int code;
        std::vector<std::int64_t> stack;
    } cases[] = {
        {"diagonal projection then MDAP", {0xB9, 0x2D, 0x41, 0x2D, 0x41, 0x0A, 0xB0, 0x01, 0x2F}, 32, {}},
        {"PUSHB[2] as the last byte", {0xB2}, TT_Err_Code_Overflow, {}},
        {"NPUSHB running past the end", {0x40, 0x05, 0x01}, TT_Err_Code_Overflow, {}},
        {"NPUSHB count as the last byte", {0x40}, TT_Err_Code_Overflow, {}},
        // FDEF 0 { PUSHB 3; JMPR (one past the ENDF); POP } ENDF; CALL 0; PUSHB 42
        {"JMPR one past an ENDF lands on it",
         {0xB0, 0x00, 0x2C, 0xB0, 0x03, 0x1C, 0x21, 0x2D, 0xB0, 0x00, 0x2B, 0xB0, 42}, 0, {42}},
        {"CINDEX 0 pushes 0", {0xB1, 5, 0, 0x25}, 0, {5, 0}},
        {"CINDEX 2 copies", {0xB2, 1, 2, 2, 0x25}, 0, {1, 2, 1}},
        {"CINDEX past the depth", {0xB1, 5, 2, 0x25}, TT_Err_Invalid_Reference, {}},
        {"MINDEX 0 only removes its argument", {0xB1, 5, 0, 0x26}, 0, {5}},
        {"MINDEX 2 moves", {0xB2, 1, 2, 2, 0x26}, 0, {2, 1}},
        {"RCVT at the count reads entry 0", {0xB0, 3, 0x45}, 0, {cvt0}},
        {"RCVT 2", {0xB0, 2, 0x45}, 0, {f.font.inst->cvt[2]}},
        {"IDEF makes 0x28 callable", {0xB0, 0x28, 0x89, 0xB0, 7, 0x2D, 0x28, 0x28}, 0, {7, 7}},
        {"0x28 without a definition", {0x28}, TT_Err_Invalid_Opcode, {}},
        {"IDEF of 256", {0xB8, 0x01, 0x00, 0x89, 0x2D}, TT_Err_Too_Many_Ins, {}},
        {"SROUND 0x38 then ROUND 10", {0xB0, 0x38, 0x76, 0xB0, 10, 0x68}, 0, {24}},
        {"DIV by zero", {0xB1, 1, 0, 0x62}, TT_Err_Divide_By_Zero, {}},
        {"MUL 64 by 96", {0xB1, 64, 96, 0x63}, 0, {96}},
        {"DIV 96 by 64", {0xB1, 96, 64, 0x62}, 0, {96}},
        {"IF false ELSE", {0xB0, 0, 0x58, 0xB0, 1, 0x1B, 0xB0, 2, 0x59}, 0, {2}},
        {"IF true ELSE", {0xB0, 1, 0x58, 0xB0, 1, 0x1B, 0xB0, 2, 0x59}, 0, {1}},
        {"IF without EIF", {0xB0, 0, 0x58, 0xB0, 1}, TT_Err_Code_Overflow, {}},
        {"POP of nothing", {0x21}, TT_Err_Too_Few_Arguments, {}},
        {"ENDF outside a function", {0x2D}, TT_Err_ENDF_In_Exec_Stream, {}},
        {"DEBUG", {0xB0, 0, 0x4F}, TT_Err_Debug_OpCode, {}},
        {"FDEF inside a definition", {0xB0, 0, 0x2C, 0xB0, 1, 0x2C, 0x2D, 0x2D}, TT_Err_Nested_DEFS, {}},
        {"FDEF past the definitions", {0xB0, 60, 0x2C, 0x2D}, TT_Err_Invalid_Reference, {}},
        {"CALL of an undefined function", {0xB0, 3, 0x2B}, TT_Err_Invalid_Reference, {}},
        {"calls without end", {0xB0, 0, 0x2C, 0xB0, 0, 0x2B, 0x2D, 0xB0, 0, 0x2B}, TT_Err_Stack_Overflow, {}},
        {"LOOPCALL three times", {0xB0, 0, 0x2C, 0xB0, 1, 0x2D, 0xB1, 3, 0, 0x2A}, 0, {1, 1, 1}},
        {"LOOPCALL zero times", {0xB0, 0, 0x2C, 0xB0, 1, 0x2D, 0xB1, 0, 0, 0x2A}, 0, {}},
        {"JMPR backwards forever", {0xB8, 0xFF, 0xFD, 0x1C}, TT_Err_Execution_Too_Long, {}},
        {"JMPR before the code", {0xB8, 0xFF, 0x00, 0x1C}, TT_Err_Code_Overflow, {}},
        {"JMPR past the code", {0xB0, 50, 0x1C}, TT_Err_Code_Overflow, {}},
        {"WS past the storage", {0xB1, 16, 1, 0x42}, TT_Err_Invalid_Reference, {}},
        {"WS then RS", {0xB1, 3, 9, 0x42, 0xB0, 3, 0x43}, 0, {9}},
        {"WCVTP past the table", {0xB1, 3, 1, 0x44}, TT_Err_Invalid_Reference, {}},
        {"MDAP of a point past the zone", {0xB0, 4, 0x2F}, TT_Err_Invalid_Reference, {}},
        {"SZP0 of zone 2", {0xB0, 2, 0x13}, TT_Err_Invalid_Reference, {}},
        {"MPPEM", {0x4B}, 0, {12}},
        {"GETINFO version", {0xB0, 1, 0x88}, 0, {3}},
        {"GETINFO other", {0xB0, 2, 0x88}, 0, {0}},
        {"ROLL", {0xB2, 1, 2, 3, 0x8A}, 0, {2, 3, 1}},
        {"FLOOR and CEILING", {0xB1, 100, 100, 0x66, 0x23, 0x67}, 0, {64, 128}},
        {"NEG, ABS", {0xB0, 5, 0x65, 0x20, 0x64}, 0, {-5, 5}},
        {"SHPIX with too few points", {0xB0, 64, 0x38}, TT_Err_Invalid_Reference, {}},
        {"FLIPPT with too few points", {0x80}, TT_Err_Too_Few_Arguments, {}},
        {"DELTAP1 pair missing", {0xB1, 1, 2, 0x5D}, TT_Err_Too_Few_Arguments, {}},
        {"INSTCTRL selector 4", {0xB1, 1, 4, 0x8E}, TT_Err_Invalid_Reference, {}},
        {"SPVTL of coincident points keeps the vector", {0xB1, 0, 0, 0x06, 0xB0, 1, 0x2F}, 0, {}},
    };
    for (auto& c : cases) {
        open_font fresh(base_font().build(), false, 12);   // no definitions left by another case
        const run_result r = run_program(fresh, c.prog);
        EXPECT_EQ(r.code, c.code) << c.name;
        if (c.code == 0) { EXPECT_EQ(r.stack, c.stack) << c.name; }
    }
}

TEST(TrueTypeInterpreter, MovesAlongTheFreedomVector) {
    open_font f(base_font().build(), false, 12);
    ASSERT_EQ(f.open_result, 0);
    // A diagonal freedom vector with the x projection: MDAP[1] of point 1
    // (100, 0) rounds x to 128 and moves y by as much.
    run_result r = run_program(f, {0xB9, 0x2D, 0x41, 0x2D, 0x41, 0x0B, 0xB0, 0x01, 0x2F});
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(r.x[1], 128);
    EXPECT_EQ(r.y[1], 28);
    EXPECT_EQ(r.touch[1] & TT_Flag_Touched_Both, TT_Flag_Touched_Both);

    // SVTCA[y]; MDAP[1] of point 3 (0, 100) → y 128; IUP[y] shifts the
    // untouched points of the contour with it.
    r = run_program(f, {0x00, 0xB0, 0x03, 0x2F, 0x30});
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(r.y[3], 128);
    EXPECT_EQ(r.y[0], 28);
    EXPECT_EQ(r.y[2], 128);

    // MIRP point 2 from rp0 = 1 at control value 1 along x... with
    // projection x: 20 units at 12 ppem (15.36 → 15, rounded to grid 0), min distance 64.
    r = run_program(f, {0xB0, 0x01, 0x10, 0xB1, 0x02, 0x01, 0xEC});
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(r.x[2], 100 + 64);

    // SROUND's phase is three quarters of the period whatever the period.
    for (std::uint8_t selector : {0x38, 0x78, 0xB8}) {
        r = run_program(f, {0xB0, selector, 0x76});
        ASSERT_EQ(r.code, 0);
        EXPECT_EQ(r.phase * 4, r.period * 3) << int{selector};
    }
    // ALIGNPTS brings points 0 and 1 to their middle along x.
    r = run_program(f, {0xB1, 0x00, 0x01, 0x27});
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(r.x[0], 50);
    EXPECT_EQ(r.x[1], 50);
    // IP of point 3 between rp1 = 0 and rp2 = 2 after point 2 moved by 64 along x: 0 stays.
    r = run_program(f, {0xB1, 0x00, 0x02, 0x11, 0x12, 0xB0, 0x03, 0x39});
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(r.x[3], 0);
}

TEST(TrueTypeInterpreter, FailingControlValueProgramRunsAgainAtTheNextSize) {
    synth_font sf = base_font();
    // MPPEM 12 EQ IF DEBUG EIF: fails at 12 pixels per em only.
    sf.prep = {0x4B, 0xB0, 12, 0x54, 0x58, 0xB0, 0, 0x4F, 0x59};
    open_font f(sf.build(), false, 12);
    EXPECT_EQ(f.open_result, fBadInstructionRun);
    EXPECT_FALSE(f.font.inst->valid);
    EXPECT_EQ(TT_Set_Instance_CharSizes(f.font.inst, 20 * 64, 20 * 64), 0);
    EXPECT_TRUE(f.font.inst->valid);
    EXPECT_EQ(TT_Set_Instance_CharSizes(f.font.inst, 12 * 64, 12 * 64), TT_Err_Debug_OpCode);
    EXPECT_FALSE(f.font.inst->valid);

    // A glyph program that fails leaves the unhinted points (9); one that
    // projects diagonally gives 8.
    synth_font g = base_font();
    g.glyphs.push_back(simple_glyph({square(0, 0, 100, 100)}, {0xB0, 0, 0x4F}));
    g.glyphs.push_back(simple_glyph({square(0, 0, 100, 100)}, {0xB9, 0x2D, 0x41, 0x2D, 0x41, 0x0A, 0xB0, 1, 0x2F}));
    open_font h(g.build(), true);
    ASSERT_EQ(h.open_result, 0);
    recording_export e1, e2;
    EXPECT_EQ(h.outline(1, &e1, FloatMatrix{1000, 0, 0, 1000, 0, 0}), fBadInstructionRun);
    EXPECT_EQ(h.outline(2, &e2, FloatMatrix{1000, 0, 0, 1000, 0, 0}), fPatented);
    ASSERT_EQ(e1.ops.size(), 6u);
    EXPECT_DOUBLE_EQ(e1.ops[1].p[0].x, 0);
    EXPECT_DOUBLE_EQ(e1.ops[2].p[0].y, 100);

    // A font program that projects diagonally (GC[0] of a twilight point)
    // makes opening report 7; in the control-value program it reports 8.
    synth_font d = base_font();
    d.fpgm = {0xB9, 0x2D, 0x41, 0x2D, 0x41, 0x0A, 0xB0, 0, 0x15, 0xB0, 0, 0x46};
    open_font df(d.build(), false, 12);
    EXPECT_EQ(df.open_result, fBadFontData);
    synth_font p = base_font();
    p.prep = d.fpgm;
    open_font pf(p.build(), false, 12);
    EXPECT_EQ(pf.open_result, fPatented);
}

}  // namespace
}  // namespace corvane
