// The TrueType outliner, font opening and interpreter objects on small
// synthetic fonts, and the fixed-point helpers.
#include <gtest/gtest.h>

#include <cmath>

#include "base/truetype/ttf_test_support.h"

namespace corvane {
namespace {

using namespace ttf_testing;

const FloatMatrix kUnits{1000, 0, 0, 1000, 0, 0};   // design grid → font units (upem 1000)

std::vector<synth_point> square(int x0, int y0, int x1, int y1) {
    return {{x0, y0, true}, {x0, y1, true}, {x1, y1, true}, {x1, y0, true}};
}

TEST(TrueTypeArithmetic, RoundingAndRoots) {
    struct { std::int32_t a, b, c, muldiv, muldiv_round; } cases[] = {
        {7, 1, 2, 3, 4},         // half rounds away from zero
        {-7, 1, 2, -3, -4},
        {7, -1, 2, -3, -4},
        {7, 1, -2, -3, -4},
        {5, 1, 3, 1, 2},
        {-5, 1, 3, -1, -2},
        {0x40000000, 4, 8, 0x20000000, 0x20000000},   // 64-bit product
        {7, 1, 4, 1, 2},         // power-of-two divisors (a shift) round and truncate alike
        {-9, 1, 8, -1, -1},
        {12, 1, -8, -1, -2},
        {0x7FFFFFFF, 2, 1, 0x7FFFFFFF, 0x7FFFFFFF},   // saturated
        {INT32_MIN, 1, 1, INT32_MIN, INT32_MIN},
        {INT32_MIN, -1, 1, 0x7FFFFFFF, 0x7FFFFFFF},
    };
    for (auto& c : cases) {
        EXPECT_EQ(ttMulDiv(c.a, c.b, c.c), c.muldiv) << c.a << "*" << c.b << "/" << c.c;
        EXPECT_EQ(MulDiv_Round(c.a, c.b, c.c), c.muldiv_round) << c.a << "*" << c.b << "/" << c.c;
    }
    EXPECT_EQ(MulDiv_Round(5, 1, 0), 0x7FFFFFFF) << "a zero divisor saturates instead of trapping";
    // The 64-bit form on both sides of 32-bit operands, and its ±2^62 bounds.
    struct { std::int64_t a, b, c, q; } wide[] = {
        {0x7FFFFFFF, 0x7FFFFFFF, 1, 4611686014132420609ll},
        {0x80000000ll, 3, 2, 3221225472ll},
        {-(1ll << 40), 1ll << 30, 1ll << 20, -(1ll << 50)},
        {3, 5, -4, -4},
        {INT64_MIN, 1, 1, -4611686018427387903ll},
        {5, 1, 0, 4611686018427387903ll},
        {-5, 1, 0, -4611686018427387904ll},
    };
    for (auto& w : wide) EXPECT_EQ(MulDiv_Round64(w.a, w.b, w.c), w.q) << w.a << "*" << w.b << "/" << w.c;
    struct { std::int64_t x; std::int32_t root; } roots[] = {
        {-4, 0}, {0, 0}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {99, 9}, {100, 10},
        {0x3FFFFFFFll * 0x3FFFFFFFll, 0x3FFFFFFF}, {0x7FFFFFFFFFFFFFFFll, 0x7FFFFFFF}};
    for (auto& r : roots) EXPECT_EQ(Sqrt64(r.x), r.root) << r.x;
    EXPECT_EQ(floatToF26Dot6(1.5), 96);
    EXPECT_EQ(floatToF16Dot16(-0.5), -32767);   // (int)(-32768 + 0.5) truncates toward zero
    EXPECT_EQ(floatToF26Dot6(1e30), 0x7FFFFFFF);
}

TEST(TrueTypeOutline, SimpleGlyphLinesAndQuadratics) {
    synth_font sf;
    // Glyph 0: a square; glyph 1: all points off-curve; glyph 2: a two-point contour then a triangle.
    sf.glyphs.push_back(simple_glyph({square(100, 0, 500, 700)}));
    sf.glyphs.push_back(simple_glyph({{{0, 0, false}, {0, 400, false}, {400, 400, false}, {400, 0, false}}}));
    sf.glyphs.push_back(simple_glyph({{{0, 0, true}, {10, 10, true}}, {{0, 0, true}, {100, 0, true}, {0, 100, true}}}));
    open_font f(sf.build());
    ASSERT_EQ(f.open_result, 0);

    recording_export sq;
    ASSERT_EQ(f.outline(0, &sq, kUnits), 0);
    ASSERT_EQ(sq.ops.size(), 6u);   // M L L L L Z: start at the last point, back to it
    EXPECT_EQ(sq.ops[0].kind, 'M');
    EXPECT_DOUBLE_EQ(sq.ops[0].p[0].x, 500);
    EXPECT_DOUBLE_EQ(sq.ops[0].p[0].y, 0);
    EXPECT_DOUBLE_EQ(sq.ops[1].p[0].x, 100);
    EXPECT_DOUBLE_EQ(sq.ops[4].p[0].x, 500);
    EXPECT_DOUBLE_EQ(sq.ops[4].p[0].y, 0);
    EXPECT_EQ(sq.ops[5].kind, 'Z');
    EXPECT_DOUBLE_EQ(sq.width.x, 500);

    recording_export off;
    ASSERT_EQ(f.outline(1, &off, kUnits), 0);
    ASSERT_FALSE(off.ops.empty());
    EXPECT_DOUBLE_EQ(off.ops[0].p[0].x, 200) << "starts at the midpoint of the first and last points";
    EXPECT_DOUBLE_EQ(off.ops[0].p[0].y, 0);
    ASSERT_EQ(off.ops.size(), 6u);   // M, four curves, Z
    for (int i = 1; i <= 4; i++) EXPECT_EQ(off.ops[i].kind, 'C');
    // The first curve: (200,0) → (0,200) around the control (0,0).
    EXPECT_NEAR(off.ops[1].p[0].x, 200.0 / 3, 1.0 / 64);
    EXPECT_NEAR(off.ops[1].p[2].y, 200, 1e-9);

    recording_export two;
    ASSERT_EQ(f.outline(2, &two, kUnits), 0);
    ASSERT_FALSE(two.ops.empty());
    int moves = 0;
    for (auto& op : two.ops) moves += op.kind == 'M';
    EXPECT_EQ(moves, 1) << "a two-point contour draws nothing";
    EXPECT_DOUBLE_EQ(two.ops[0].p[0].x, 0);
    EXPECT_DOUBLE_EQ(two.ops[0].p[0].y, 100);
}

TEST(TrueTypeOutline, FlagRepeatPastTheLastPointStaysInBounds) {
    byte_writer w;
    w.s16(1), w.s16(0), w.s16(0), w.s16(50), w.s16(50);
    w.u16(2);          // one contour of three points
    w.u16(0);          // no instructions
    w.u8(0x09), w.u8(200);   // on-curve, repeated 200 times
    for (int v : {0, 50, 0}) w.s16(v);
    for (int v : {0, 0, 50}) w.s16(v);
    synth_font sf;
    sf.glyphs.push_back(w.b);
    open_font f(sf.build());
    ASSERT_EQ(f.open_result, 0);
    recording_export exp;
    ASSERT_EQ(f.outline(0, &exp, kUnits), 0);
    EXPECT_EQ(f.last_shape.pointCount, 3);
    ASSERT_EQ(exp.ops.size(), 5u);
    EXPECT_DOUBLE_EQ(exp.ops[2].p[0].x, 50);
}

TEST(TrueTypeOutline, CompositesOffsetsPointMatchingAndScale) {
    synth_font sf;
    sf.glyphs.push_back(simple_glyph({square(0, 0, 100, 100)}));                 // 0
    sf.glyphs.push_back(simple_glyph({square(10, 20, 30, 40)}));                 // 1
    sf.glyphs.push_back(composite_glyph({{0, 200, 0, true}, {1, 0, 0, false}}, 200, 0, 300, 100));     // 2
    sf.glyphs.push_back(composite_glyph({{0, 0, 0, true, 0.5}}, 0, 0, 50, 50));  // 3
    open_font f(sf.build());
    ASSERT_EQ(f.open_result, 0);

    recording_export exp;
    ASSERT_EQ(f.outline(2, &exp, kUnits), 0);
    EXPECT_TRUE(f.last_shape.bCompositeGlyph);
    EXPECT_EQ(f.last_shape.pointCount, 8);
    EXPECT_EQ(f.last_shape.contourCount, 2);
    // Component 0 moved by (200, 0); component 1's first point (10, 20)
    // matched onto the glyph's first point (200, 0): a shift of (190, -20).
    ASSERT_EQ(exp.ops.size(), 12u);
    EXPECT_DOUBLE_EQ(exp.ops[0].p[0].x, 300);
    EXPECT_DOUBLE_EQ(exp.ops[0].p[0].y, 0);
    EXPECT_DOUBLE_EQ(exp.ops[6].p[0].x, 220);   // last point (30, 20) + (190, -20)
    EXPECT_DOUBLE_EQ(exp.ops[6].p[0].y, 0);
    EXPECT_DOUBLE_EQ(exp.ops[7].p[0].x, 200);   // first point lands on (200, 0)
    EXPECT_DOUBLE_EQ(exp.ops[7].p[0].y, 0);

    recording_export half;
    ASSERT_EQ(f.outline(3, &half, kUnits), 0);
    ASSERT_EQ(half.ops.size(), 6u);
    EXPECT_DOUBLE_EQ(half.ops[2].p[0].x, 0);
    EXPECT_DOUBLE_EQ(half.ops[2].p[0].y, 50);
    EXPECT_DOUBLE_EQ(half.ops[3].p[0].x, 50);
}

TEST(TrueTypeOutline, BadCompositesAreRefused) {
    synth_font sf;
    sf.glyphs.push_back(simple_glyph({square(0, 0, 100, 100)}));
    std::vector<synth_component> eleven(11, synth_component{0, 0, 0, true});
    sf.glyphs.push_back(composite_glyph(eleven, 0, 0, 100, 100));                  // 1: one over the limit of 10
    sf.glyphs.push_back(composite_glyph({{2, 0, 0, true}}, 0, 0, 100, 100));        // 2: refers to itself
    sf.glyphs.push_back(composite_glyph({{0, 0, 0, true}, {0, 9, 0, false}}, 0, 0, 100, 100));   // 3: bad point
    std::vector<synth_component> ten(10, synth_component{0, 0, 0, true});
    sf.glyphs.push_back(composite_glyph(ten, 0, 0, 100, 100));                      // 4: exactly the limit
    sf.maxComponentElements = 4;    // the font takes at least 10
    sf.maxCompositeContours = 10;
    open_font f(sf.build());
    ASSERT_EQ(f.open_result, 0);
    EXPECT_EQ(f.font.nMaxComponents, 10);
    struct { int glyph, result; } cases[] = {{1, fMemoryError}, {2, fBadFontData}, {3, fBadFontData}, {4, 0}};
    for (auto& c : cases) {
        recording_export exp;
        EXPECT_EQ(f.outline(c.glyph, &exp, kUnits), c.result) << "glyph " << c.glyph;
    }
}

// Glyph k is made of glyph k + 1 twice, down to an empty glyph: a few
// hundred bytes that would load 2^depth glyphs.  One outline loads at most
// 4,096 components; past that the glyph is bad font data.
TEST(TrueTypeOutline, ComponentLoadsAreBoundedPerOutline) {
    constexpr int chain = 31;
    synth_font sf;
    for (int k = 0; k < chain; k++)
        sf.glyphs.push_back(composite_glyph({{k + 1, 0, 0, true}, {k + 1, 0, 0, true}}, 0, 0, 0, 0));
    sf.glyphs.push_back({});
    sf.maxComponentElements = 64;
    open_font f(sf.build());
    ASSERT_EQ(f.open_result, 0);
    // Depth 11 loads 2^12 - 2 components, depth 12 twice as many.
    struct { int depth, result; } cases[] = {{1, 0}, {11, 0}, {12, fBadFontData}, {chain, fBadFontData}};
    for (auto& c : cases) {
        recording_export exp;
        EXPECT_EQ(f.outline(chain - c.depth, &exp, kUnits), c.result) << "depth " << c.depth;
    }
}

// A font program of a megabyte defines a small function that loops for
// ever; every glyph program calls it.  A glyph's budget is its own code and
// the functions it calls, not the whole font program, and once a glyph
// program has spent its budget the font's glyph programs are not run again
// at this size.
TEST(TrueTypeOutline, AGlyphProgramPaysForWhatItCalls) {
    synth_font sf;
    byte_writer fpgm;
    fpgm.u8(0xB0), fpgm.u8(0), fpgm.u8(0x2C);                  // PUSHB 0, FDEF
    fpgm.u8(0xB8), fpgm.s16(-3), fpgm.u8(0x1C), fpgm.u8(0x2D);  // PUSHW -3, JMPR (back to the PUSHW), ENDF
    fpgm.u8(0xB0), fpgm.u8(1), fpgm.u8(0x2C);                  // PUSHB 1, FDEF: a megabyte of body
    for (int i = 0; i < (1 << 20); i++) fpgm.u8(0x20);         // DUP
    fpgm.u8(0x2D);
    sf.fpgm = fpgm.b;
    const std::vector<std::uint8_t> call0 = {0xB0, 0, 0x2B};  // PUSHB 0, CALL
    for (int g = 0; g < 2; g++) sf.glyphs.push_back(simple_glyph({square(0, 0, 100, 100)}, call0));
    open_font f(sf.build(), false, 12);
    ASSERT_EQ(f.open_result, 0);
    recording_export first, second;
    EXPECT_EQ(f.outline(0, &first, FloatMatrix{1, 0, 0, 1, 0, 0}), fBadInstructionRun);
    EXPECT_EQ(f.font.exec->error, TT_Err_Execution_Too_Long);
    const std::int64_t spent = f.font.exec->executed;
    EXPECT_GT(spent, 1000000) << "at least the floor of every run";
    EXPECT_LT(spent, 1100000) << "the floor and the glyph's own few bytes, not 256 per byte of the font program";
    const std::uint32_t runs = f.font.exec->run_serial;
    EXPECT_EQ(f.outline(1, &second, FloatMatrix{1, 0, 0, 1, 0, 0}), fBadInstructionRun);
    EXPECT_EQ(f.font.exec->run_serial, runs) << "the second glyph's program is not run";
    EXPECT_FALSE(first.ops.empty());
    EXPECT_FALSE(second.ops.empty()) << "both glyphs are drawn as they are";
}

TEST(TrueTypeOutline, BadSimpleGlyphsAndMissingData) {
    synth_font sf;
    byte_writer dec;   // end points not increasing
    dec.s16(2), dec.s16(0), dec.s16(0), dec.s16(10), dec.s16(10), dec.u16(3), dec.u16(2), dec.u16(0);
    sf.glyphs.push_back(dec.b);
    byte_writer neg;   // numberOfContours −2
    neg.s16(-2), neg.s16(0), neg.s16(0), neg.s16(0), neg.s16(0);
    sf.glyphs.push_back(neg.b);
    sf.glyphs.push_back({});   // empty glyph
    auto big = simple_glyph({square(0, 0, 10, 10), square(0, 0, 10, 10), square(0, 0, 10, 10)});
    sf.glyphs.push_back(big);  // 3 contours over maxContours 2
    auto trunc = simple_glyph({square(0, 0, 10, 10)});
    trunc.resize(trunc.size() - 3);   // points cut short
    sf.glyphs.push_back(trunc);
    sf.maxContours = sf.maxCompositeContours = 2;
    open_font f(sf.build());
    ASSERT_EQ(f.open_result, 0);
    struct { int glyph, result; } cases[] = {
        {0, fBadFontData}, {1, fBadFontData}, {2, 0}, {3, fBadFontData}, {4, fBadFontData},
        {99, 0}};   // a glyph the reader cannot find reads as empty
    for (auto& c : cases) {
        recording_export exp;
        EXPECT_EQ(f.outline(c.glyph, &exp, kUnits), c.result) << "glyph " << c.glyph;
    }
}

// A square's glyph is 34 bytes: header 10, end point 2, instruction count 2,
// flags 4, x and y 8 each (long deltas).  Cut anywhere after the header it
// is bad font data, and the short read is the reader's error, as for any
// read through it (the sizes kept are multiples of 4: no padding follows).
TEST(TrueTypeOutline, AGlyphCutShortAnywhereIsTheReadersError) {
    for (int size : {32, 28, 24, 20, 16, 12}) {   // into y, x, the flags, the instruction count
        synth_font sf;
        auto g = simple_glyph({square(0, 0, 10, 10)});
        ASSERT_EQ(g.size(), 34u);
        g.resize(static_cast<std::size_t>(size));
        sf.glyphs.push_back(g);
        sf.glyphs.push_back(simple_glyph({square(0, 0, 10, 10)}));
        open_font f(sf.build());
        ASSERT_EQ(f.open_result, 0);
        recording_export exp;
        EXPECT_EQ(f.outline(0, &exp, kUnits), fBadFontData) << size << " bytes";
        EXPECT_NE(f.reader.error, 0) << size << " bytes";
        // The error is the cut glyph's: the whole glyph after it still reads.
        recording_export next;
        EXPECT_EQ(f.outline(1, &next, kUnits), 0) << size << " bytes";
        EXPECT_EQ(f.reader.error, 0) << size << " bytes";
    }
}

TEST(TrueTypeOpen, SignaturesCollectionsAndSizes) {
    synth_font sf;
    sf.glyphs.push_back(simple_glyph({square(0, 0, 10, 10)}));
    const std::vector<std::uint8_t> font = sf.build();
    auto with_head = [&](const char* sig) {
        std::vector<std::uint8_t> v = font;
        std::memcpy(v.data(), sig, 4);
        return v;
    };
    auto with_table_at = [&](const char* tag, std::uint32_t off) {
        std::vector<std::uint8_t> v = font;
        const unsigned n = (v[4] << 8) | v[5];
        for (unsigned i = 0; i < n; i++) {
            std::uint8_t* e = v.data() + 12 + 16 * i;
            if (std::memcmp(e, tag, 4) != 0) continue;
            e[8] = off >> 24, e[9] = off >> 16, e[10] = off >> 8, e[11] = off;
            return v;
        }
        ADD_FAILURE() << "no table " << tag;
        return v;
    };
    auto ttc = [&](std::uint32_t version, std::uint32_t count) {
        byte_writer w;
        w.bytes({'t', 't', 'c', 'f'});
        w.u32(version), w.u32(count), w.u32(16);
        std::vector<std::uint8_t> v = w.b;
        // The subfont's table offsets are relative to the whole file: move them by 16.
        std::vector<std::uint8_t> body = font;
        const unsigned n = (body[4] << 8) | body[5];
        for (unsigned i = 0; i < n; i++) {
            std::uint8_t* e = body.data() + 12 + 16 * i + 8;
            const std::uint32_t off = ((e[0] << 24) | (e[1] << 16) | (e[2] << 8) | e[3]) + 16;
            e[0] = off >> 24, e[1] = off >> 16, e[2] = off >> 8, e[3] = off;
        }
        v.insert(v.end(), body.begin(), body.end());
        return v;
    };
    struct { const char* name; std::vector<std::uint8_t> bytes; int result; } cases[] = {
        {"plain", font, 0},
        {"true", with_head("true"), 0},
        {"OTTO", with_head("OTTO"), fUnimplemented},
        {"collection", ttc(0x00010000, 1), 0},
        {"collection v2", ttc(0x00020000, 1), 0},
        {"collection v3", ttc(0x00030000, 1), fUnimplemented},
        {"empty collection", ttc(0x00010000, 0), fBadFontData},
        // Table offsets of 2 GB and more, or just under: the header's
        // fields lie past what can be read.
        {"head at 2^31 - 1", with_table_at("head", 0x7FFFFFFF), fBadFontData},
        {"maxp at 2^31 - 8", with_table_at("maxp", 0x7FFFFFF8), fBadFontData},
        {"hhea at 2^31", with_table_at("hhea", 0x80000000), fBadFontData},
        {"head at 2^32 - 8", with_table_at("head", 0xFFFFFFF8), fBadFontData},
    };
    for (auto& c : cases) {
        open_font f(c.bytes);
        EXPECT_EQ(f.open_result, c.result) << c.name;
    }
    // A subfont index past the collection.
    heap_ttf_memory mem;
    ttfInterpreter* tti = nullptr;
    ASSERT_EQ(ttfInterpreter__obtain(&mem, &tti), 0);
    const std::vector<std::uint8_t> coll = ttc(0x00010000, 1);
    ttfByteReader r;
    ttfByteReader__init(&r, coll.data(), coll.size(), 0);
    ttfFont font1;
    ttfFont__init(&font1, &mem, nullptr, nullptr, nullptr);
    EXPECT_EQ(ttfFont__Open(tti, &font1, &r, 1, true, 12, 12), fTableNotFound);
    ttfFont__finit(&font1);
    ttfInterpreter__release(&tti);
    EXPECT_EQ(tti, nullptr);
}

TEST(TrueTypeObjects, InstanceLimitsAndSizes) {
    synth_font sf;
    sf.glyphs.push_back(simple_glyph({square(0, 0, 10, 10)}));
    sf.maxFunctionDefs = 10;
    sf.maxInstructionDefs = 300;
    sf.cvt = {100, -100};
    sf.units_per_em = 1000;
    {
        open_font f(sf.build(), false, 12);
        ASSERT_EQ(f.open_result, 0);
        TInstance* ins = f.font.inst;
        EXPECT_EQ(ins->numFDefs, 50);
        EXPECT_EQ(ins->numIDefs, 255);
        EXPECT_EQ(ins->metrics.x_ppem, 12);
        EXPECT_TRUE(ins->valid);

        // 12 × 24 pixels per em: the control values scale by the larger axis.
        ASSERT_EQ(TT_Set_Instance_CharSizes(ins, 12 * 64, 24 * 64), 0);
        EXPECT_EQ(ins->metrics.x_ratio, 0x8000);
        EXPECT_EQ(ins->metrics.y_ratio, 0x10000);
        EXPECT_EQ(ins->metrics.ppem, 24);
        EXPECT_EQ(ins->cvt[0], MulDiv_Round(100, 24 * 64, 1000));
        EXPECT_EQ(ins->cvt[1], -154);

        // A size of 0 becomes one pixel per em.
        ASSERT_EQ(TT_Set_Instance_CharSizes(ins, 0, 0), 0);
        EXPECT_EQ(ins->metrics.x_ppem, 1);
        EXPECT_EQ(ins->metrics.y_ppem, 1);
        EXPECT_EQ(TT_Set_Instance_CharSizes(nullptr, 64, 64), TT_Err_Invalid_Instance_Handle);

        // Without the integer-ppem flag 10.6 pixels stay 10 whole pixels per em.
        ASSERT_EQ(TT_Set_Instance_CharSizes(ins, floatToF26Dot6(10.6), floatToF26Dot6(10.6)), 0);
        EXPECT_EQ(ins->metrics.x_ppem, 10);
    }
    sf.head_flags = 8;   // integer pixels per em
    {
        open_font f(sf.build(), false, 10.4f);
        ASSERT_EQ(f.open_result, 0);
        EXPECT_EQ(f.font.inst->metrics.x_ppem, 10);
        ASSERT_EQ(TT_Set_Instance_CharSizes(f.font.inst, floatToF26Dot6(10.6), floatToF26Dot6(10.6)), 0);
        EXPECT_EQ(f.font.inst->metrics.x_ppem, 11);
    }
    // On the design grid the size is unitsPerEm whatever the scales; a
    // unitsPerEm of 0 counts as 1024 in every scaling.
    {
        open_font f(sf.build(), true, 3);
        EXPECT_EQ(f.font.inst->metrics.x_ppem, 1000);
        EXPECT_TRUE(f.font.design_grid);
    }
    sf.units_per_em = 0;
    {
        open_font f(sf.build(), false, 12);
        ASSERT_EQ(f.open_result, 0);
        EXPECT_EQ(f.font.inst->metrics.x_scale2, 1024);
        recording_export exp;
        EXPECT_EQ(f.outline(0, &exp, FloatMatrix{1, 0, 0, 1, 0, 0}), 0);
        open_font g(sf.build(), true, 12);
        EXPECT_EQ(g.font.inst->metrics.x_ppem, 1024);
    }
}

TEST(TrueTypeObjects, SharedContextGrowsAndKeepsTheTwilightZone) {
    heap_ttf_memory mem;
    ttfInterpreter* tti = nullptr;
    ASSERT_EQ(ttfInterpreter__obtain(&mem, &tti), 0);
    synth_font a;
    a.glyphs.push_back(simple_glyph({square(0, 0, 10, 10)}));
    a.maxTwilightPoints = 20;
    a.maxStackElements = 500;
    synth_font b = a;
    b.maxTwilightPoints = 0;
    b.maxStackElements = 10;
    b.maxPoints = b.maxCompositePoints = 300;
    {
        open_font fa(a.build(), true, 12, tti);
        ASSERT_EQ(fa.open_result, 0);
        open_font fb(b.build(), true, 12, tti);
        ASSERT_EQ(fb.open_result, 0);
        EXPECT_EQ(tti->exec->twilight_capacity, 20);
        EXPECT_EQ(tti->exec->twilight.n_points, 0) << "the font running counts only its own twilight points";
        EXPECT_EQ(tti->exec->stackSize, 532);
        EXPECT_EQ(tti->exec->n_points, 302);
        EXPECT_EQ(tti->exec->lock, 2);
        EXPECT_EQ(tti->lock, 3);
    }
    EXPECT_EQ(tti->exec->lock, 0);
    EXPECT_EQ(tti->exec->stack, nullptr) << "the last user frees the arrays";
    ttfInterpreter__release(&tti);
}

// Fonts of one interpreter share its execution context, whose zones are
// replaced when a larger font opens and freed when the last font closes.  A
// control-value program must see its own font's zones whatever ran before:
// point 0 of the glyph zone (empty while the control-value program runs) or
// of a twilight zone the font does not have is out of range, and the program
// fails the same way after another font's glyph program ran, with that font
// still open or closed (its zones freed).
TEST(TrueTypeObjects, ProgramsNeverSeeAnEarlierFontsZones) {
    synth_font earlier;
    earlier.glyphs.push_back(simple_glyph({square(0, 0, 500, 700)}, {0xB0, 0x00, 0x21}));   // PUSHB 0, POP
    earlier.maxTwilightPoints = 20;
    earlier.maxPoints = 100;   // larger than the later fonts: its zones are the ones made
    const std::vector<std::uint8_t> earlier_bytes = earlier.build();
    synth_font glyph_zone_reader;
    glyph_zone_reader.glyphs.push_back(simple_glyph({square(0, 0, 10, 10)}));
    glyph_zone_reader.prep = {0xB0, 0x00, 0x46, 0x21};   // PUSHB 0, GC[cur], POP
    synth_font twilight_reader = glyph_zone_reader;
    twilight_reader.maxTwilightPoints = 0;
    twilight_reader.prep = {0xB1, 0x00, 0x00, 0x15, 0x46, 0x21};   // PUSHB 0 0, SZP2, GC[cur], POP
    const FloatMatrix m{12, 0, 0, 12, 0, 0};
    for (const synth_font* later : {&glyph_zone_reader, &twilight_reader}) {
        const std::vector<std::uint8_t> later_bytes = later->build();
        int alone = -1;
        {
            open_font f(later_bytes, false, 12);
            alone = f.open_result;
        }
        EXPECT_EQ(alone, fBadInstructionRun) << "the point read is out of range";
        heap_ttf_memory mem;
        ttfInterpreter* tti = nullptr;
        ASSERT_EQ(ttfInterpreter__obtain(&mem, &tti), 0);
        {
            open_font e(earlier_bytes, false, 12, tti);
            ASSERT_EQ(e.open_result, 0);
            recording_export exp;
            ASSERT_EQ(e.outline(0, &exp, m), 0);
            open_font f(later_bytes, false, 12, tti);
            EXPECT_EQ(f.open_result, alone) << "with the earlier font open";
        }
        {
            {
                open_font e(earlier_bytes, false, 12, tti);
                ASSERT_EQ(e.open_result, 0);
                recording_export exp;
                ASSERT_EQ(e.outline(0, &exp, m), 0);
            }
            ASSERT_EQ(tti->exec->lock, 0) << "the earlier font's zones are freed";
            open_font f(later_bytes, false, 12, tti);
            EXPECT_EQ(f.open_result, alone) << "after the earlier font closed";
        }
        ttfInterpreter__release(&tti);
    }
}

TEST(TrueTypeObjects, CodeRanges) {
    TExecution_Context exec{};
    const std::uint8_t code[3] = {0, 1, 2};
    EXPECT_EQ(Set_CodeRange(&exec, 0, code, 3), TT_Err_Bad_Argument);
    EXPECT_EQ(Set_CodeRange(&exec, 4, code, 3), TT_Err_Bad_Argument);
    EXPECT_EQ(Goto_CodeRange(&exec, 2, 0), TT_Err_Invalid_CodeRange);
    ASSERT_EQ(Set_CodeRange(&exec, 2, code, 3), 0);
    EXPECT_EQ(Goto_CodeRange(&exec, 2, 4), TT_Err_Code_Overflow);
    ASSERT_EQ(Goto_CodeRange(&exec, 2, 3), 0);
    EXPECT_EQ(exec.codeSize, 3);
    EXPECT_EQ(exec.curRange, 2);
    EXPECT_EQ(Get_CodeRange(&exec, 2)->Base, code);
    EXPECT_EQ(Get_CodeRange(&exec, 0), nullptr);
    ASSERT_EQ(Clear_CodeRange(&exec, 2), 0);
    EXPECT_EQ(Goto_CodeRange(&exec, 2, 0), TT_Err_Invalid_CodeRange);
}

}  // namespace
}  // namespace corvane
