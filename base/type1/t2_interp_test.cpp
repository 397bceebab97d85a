// The Type 2 charstring interpreter: widths, stems and masks, moves, flex,
// subroutine biases, seac, arithmetic, malformed charstrings, and unhinted
// outlines of a small compact font against FreeType.
#include <gmock/gmock.h>

#include <algorithm>
#include <utility>

#include "base/type1/cff_test_support.h"
#include "base/type1/t1_interp_test_support.h"

#ifdef CORVANE_HAVE_FREETYPE
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#endif

namespace corvane::testing {
namespace {

// Type 2 operators for the assembler.
struct t2 {
    cs_asm a;
    // The methods append bytes and return the object, so a charstring reads left to right as it is
    // executed, operands before their operator.
    t2& n(int v) {
        a.n(v);
        return *this;
    }
    t2& ns(std::initializer_list<int> vs) {
        for (int v : vs) a.n(v);
        return *this;
    }
    t2& op(int o) {
        a.op(o);
        return *this;
    }
    t2& esc(int e) {
        a.esc(e);
        return *this;
    }
    // Puts bytes in unencoded. It is needed for mask bytes after op(19) or op(20), and for number
    // forms written out by hand.
    t2& raw(std::initializer_list<std::uint8_t> b) {
        a.raw(b);
        return *this;
    }
    cs_bytes b() const { return a.b; }
};

// Sets up a font whose widths and biases make expectations easy to work out: no width operand
// gives 500, a width operand w gives 100 + w, and subroutine i is called with the operand i - 107.
class Type2Interp : public type1_font_fixture {
protected:
    void SetUp() override {
        type1_font_fixture::SetUp();
        font->FontType = ft_encrypted2;
        // With -1 the charstrings are read as plain bytes, with no decryption and no leading bytes
        // to skip.
        font->data.lenIV = -1;
        font->data.interpret = kq_type2_interpret_proc;
        font->data.subroutine_bias = 107;
        font->data.global_subroutine_bias = 107;
        // Widths in the font data are `fixed`, so whole units are multiplied by 256. The expected
        // advances below follow the same rule.
        font->data.defaultWidthX = 500 * 256;
        font->data.nominalWidthX = 100 * 256;
    }
    static auto type2_call() {
        // Drops the value pointer by calling the two-argument interpreter directly, so the tests
        // do not go through kq_type2_interpret_proc.
        return [](kq_type1_state* s, const kq_glyph_data_t* g) { return kq_type2_interpret(s, g); };
    }
    // Runs a whole charstring with the fixture's state st, which the tests inspect afterwards for
    // the advance and the stem count. The empty lambda makes no change to the state before the
    // run.
    int run2(const cs_bytes& plain, path* out, const kq_matrix_fixed& ctm = unit_ctm()) {
        return run_glyph(type2_call(), plain, out, true, ctm, [](kq_type1_state&) {});
    }
    // The last point of the path (after a run).
    static kq_fixed_point last_point(const path* p) {
        // Starts and closing segments are passed over; a path with nothing drawn gives (0, 0).
        kq_fixed_point pt{0, 0};
        for (const seg_rec& s : segments_of(p)) {
            if (s.type == s_line || s.type == s_curve) pt = s.pt;
        }
        return pt;
    }
    static int count_type(const path* p, int type) {
        int c = 0;
        for (const seg_rec& s : segments_of(p)) c += s.type == type;
        return c;
    }
};

// Each row names the first stack-clearing operator and its operand count. In "odd hstem" 40 is the
// width, so the advance is 100 + 40 = 140 and 10 20 is left as one stem. In "rmoveto 4" the count
// is even: 0 40 is a vertical stem and the advance is the default 500. In "rmoveto 5" the -20
// below them gives 80.
TEST_F(Type2Interp, WidthComesWithAnOddFirstOperatorOrFromDefaultWidthX) {
    struct Case {
        const char* what;
        cs_bytes plain;
        fixed advance;
        int stems;
        kq_fixed_point start;
    } cases[] = {
        {"odd hstem", t2().ns({40, 10, 20}).op(1).ns({5, 6}).op(21).n(10).op(6).op(14).b(), 140 * 256, 1, {5 * 256, 6 * 256}},
        {"even hstem", t2().ns({10, 20}).op(1).ns({5, 6}).op(21).n(10).op(6).op(14).b(), 500 * 256, 1, {5 * 256, 6 * 256}},
        {"rmoveto 3", t2().ns({30, 5, 6}).op(21).n(10).op(6).op(14).b(), 130 * 256, 0, {5 * 256, 6 * 256}},
        {"rmoveto 4", t2().ns({0, 40, 5, 6}).op(21).n(10).op(6).op(14).b(), 500 * 256, 1, {5 * 256, 6 * 256}},
        {"rmoveto 5", t2().ns({-20, 0, 40, 5, 6}).op(21).n(10).op(6).op(14).b(), 80 * 256, 1, {5 * 256, 6 * 256}},
        {"hmoveto 2", t2().ns({50, 7}).op(22).n(10).op(7).op(14).b(), 150 * 256, 0, {7 * 256, 0}},
        {"vmoveto 1", t2().ns({7}).op(4).n(10).op(6).op(14).b(), 500 * 256, 0, {0, 7 * 256}},
        {"endchar 1", t2().n(60).op(14).b(), 160 * 256, 0, {0, 0}},
        {"endchar 0", t2().op(14).b(), 500 * 256, 0, {0, 0}},
    };
    for (const Case& c : cases) {
        path* out = new_path();
        ASSERT_EQ(run2(c.plain, out), 0) << c.what;
        EXPECT_EQ(st.advance_x, c.advance) << c.what;
        EXPECT_EQ(st.stem_count, c.stems) << c.what;
        const std::vector<seg_rec> s = segments_of(out);
        // The two endchar rows are at most two bytes long and draw nothing, so they have no
        // starting point to compare.
        if (!s.empty() && c.plain.size() > 3) {
            EXPECT_EQ(s[0].pt.x, c.start.x) << c.what;
            EXPECT_EQ(s[0].pt.y, c.start.y) << c.what;
        }
    }
    // The first call stops at the width; the stems come on the second.
    const cs_bytes odd = t2().ns({40, 10, 20}).op(1).op(14).b();
    // Drives the interpreter by hand, because the usual run repeats the calls until the glyph is
    // done and would hide the state between them.
    kq_type1_interp_init(&st, nullptr, new_path(), nullptr, nullptr, true, 0, font);
    kq_glyph_data_t gd;
    kq_glyph_data_from_string(&gd, odd.data(), static_cast<std::uint32_t>(odd.size()), nullptr);
    ASSERT_EQ(kq_type2_interpret(&st, &gd), 1);
    EXPECT_EQ(st.stem_count, 0);
    // Three operands were pushed and the width 40 was taken off, so 10 and 20 wait for the second
    // call. The stem count is still 0 because hstem has not run yet.
    EXPECT_EQ(st.saved_operand_count, 2);
    // A null glyph means continue. The operator byte was put back, so hstem runs now and adds its
    // one stem.
    EXPECT_EQ(kq_type2_interpret(&st, nullptr), 0);
    EXPECT_EQ(st.stem_count, 1);
}

TEST_F(Type2Interp, HintMasksReadOneByteForEveryEightStems) {
    // 2 hstems + 1 vstem: one mask byte (0xe0); a second would eat the 5.
    path* out = new_path();
    ASSERT_EQ(run2(t2().ns({0, 10, 20, 10}).op(18).ns({0, 10}).op(23).op(19).raw({0xe0}).ns({5, 6}).op(21).n(10)
                       .op(6).op(14).b(),
                   out),
              0);
    // Both stem operators count towards the mask: 2 + 1 = 3 stems, and (3 + 7) / 8 = 1 byte.
    EXPECT_EQ(st.stem_count, 3);
    EXPECT_EQ(segments_of(out)[0].pt.x, 5 * 256);
    // 9 stems (the last pair given to hintmask itself): two mask bytes.
    path* nine = new_path();
    // Four horizontal stems, four vertical ones and the pair 5 10 before the mask make 9, and (9 +
    // 7) / 8 = 2 bytes. Leaving out that last pair would still give the right length only for
    // eight stems. A third byte would consume the 5 and leave rmoveto with one operand, which
    // fails.
    ASSERT_EQ(run2(t2().ns({0, 10, 5, 10, 5, 10, 5, 10}).op(18).ns({0, 10, 5, 10, 5, 10, 5, 10}).op(23).ns({5, 10})
                       .op(19).raw({0xff, 0x80}).ns({5, 6}).op(21).n(10).op(6).op(14).b(),
                   nine),
              0);
    EXPECT_EQ(st.stem_count, 9);
    EXPECT_EQ(segments_of(nine)[0].pt.x, 5 * 256);
    // cntrmask reads its bytes too.
    path* cntr = new_path();
    ASSERT_EQ(run2(t2().ns({0, 10}).op(1).op(20).raw({0x80}).ns({5, 6}).op(21).n(10).op(6).op(14).b(), cntr), 0);
    EXPECT_EQ(segments_of(cntr)[0].pt.x, 5 * 256);
}

// The expected ends are in glyph units from (0, 0), and can be summed from the operands. In
// "rcurveline" the curve reaches (20, 20) and the line adds (5, 5). In "vhcurveto 9" the first
// curve ends at (20, 20); the second starts horizontally, and its extra 3 takes the end to (43,
// 40).
TEST_F(Type2Interp, CurveOperatorsInAllForms) {
    struct Case {
        const char* what;
        cs_bytes ops;
        int curves, lines;
        kq_fixed_point end;
    } cases[] = {
        {"rrcurveto x2", t2().ns({10, 0, 10, 10, 0, 10, 0, 10, -10, 10, -10, 0}).op(8).b(), 2, 0, {0, 40}},
        {"rcurveline", t2().ns({10, 0, 10, 10, 0, 10, 5, 5}).op(24).b(), 1, 1, {25, 25}},
        {"rlinecurve", t2().ns({5, 0, 5, 0, 10, 0, 10, 10, 0, 10}).op(25).b(), 1, 2, {30, 20}},
        {"vvcurveto odd", t2().ns({3, 10, 10, 10, 10}).op(26).b(), 1, 0, {13, 30}},
        {"vvcurveto x2", t2().ns({10, 10, 10, 10, 10, 10, 10, 10}).op(26).b(), 2, 0, {20, 60}},
        {"hhcurveto odd", t2().ns({3, 10, 10, 10, 10}).op(27).b(), 1, 0, {30, 13}},
        {"hvcurveto 4", t2().ns({10, 10, 10, 10}).op(31).b(), 1, 0, {20, 20}},
        {"hvcurveto 5", t2().ns({10, 10, 10, 10, 7}).op(31).b(), 1, 0, {27, 20}},
        {"hvcurveto 8", t2().ns({10, 10, 10, 10, 10, 10, 10, 10}).op(31).b(), 2, 0, {40, 40}},
        {"vhcurveto 5", t2().ns({10, 10, 10, 10, 7}).op(30).b(), 1, 0, {20, 27}},
        {"vhcurveto 9", t2().ns({10, 10, 10, 10, 10, 10, 10, 10, 3}).op(30).b(), 2, 0, {43, 40}},
        {"hlineto 3", t2().ns({10, 20, 30}).op(6).b(), 0, 3, {40, 20}},
        {"vlineto 2", t2().ns({10, 20}).op(7).b(), 0, 2, {20, 10}},
        {"rlineto 2", t2().ns({10, 20, 1, 2}).op(5).b(), 0, 2, {11, 22}},
    };
    for (const Case& c : cases) {
        // The move to (0, 0) settles the width with an even operand count and opens the contour,
        // so the operator under test starts from a known point.
        cs_bytes plain = t2().ns({0, 0}).op(21).b();
        plain.insert(plain.end(), c.ops.begin(), c.ops.end());
        // 14 is the endchar byte, added straight to the buffer.
        plain.push_back(14);
        path* out = new_path();
        ASSERT_EQ(run2(plain, out), 0) << c.what;
        EXPECT_EQ(count_type(out, s_curve), c.curves) << c.what;
        EXPECT_EQ(count_type(out, s_line), c.lines) << c.what;
        const std::vector<seg_rec> s = segments_of(out);
        // The last drawn point before the closing segment.
        kq_fixed_point end{0, 0};
        for (const seg_rec& r : s) {
            if (r.type == s_curve || r.type == s_line) end = r.pt;
        }
        EXPECT_EQ(end.x, c.end.x * 256) << c.what;
        EXPECT_EQ(end.y, c.end.y * 256) << c.what;
    }
}

TEST_F(Type2Interp, FlexBelowItsDepthBecomesALine) {
    // Scale 0.01: 20 units of depth are 0.2 pixels, 100 units 1 pixel.
    const kq_matrix_fixed small = unit_ctm(0.01f, 0.01f);
    // Builds the same shape for four operators: a flex of six 100-unit steps in x whose joint lies
    // `depth` units off the base line. Only operator 35 carries its own limit, 50 hundredths of a
    // pixel; the others have half a pixel built in, so one pair of depths serves all four.
    auto flex = [](int depth, int op) {
        t2 t;
        t.ns({0, 0}).op(21);
        if (op == 35) t.ns({100, depth, 100, 0, 100, 0, 100, 0, 100, 0, 100, -depth, 50});
        if (op == 34) t.ns({100, 100, depth, 100, 100, 100, 100});
        if (op == 36) t.ns({100, depth, 100, 0, 100, 100, 100, -depth, 100});
        if (op == 37) t.ns({100, depth, 100, 0, 100, 0, 100, 0, 100, -depth, 100});
        return t.esc(op).op(14).b();
    };
    for (int op : {34, 35, 36, 37}) {
        path* flat = new_path();
        ASSERT_EQ(run2(flex(20, op), flat, small), 0) << op;
        // A depth of 20 units is 0.2 pixels, below the limit, and both curves collapse into one
        // line. At 100 units the depth is a full pixel and the two curves stay.
        EXPECT_EQ(count_type(flat, s_curve), 0) << op;
        path* deep = new_path();
        ASSERT_EQ(run2(flex(100, op), deep, small), 0) << op;
        EXPECT_EQ(count_type(deep, s_curve), 2) << op;
    }
}

TEST_F(Type2Interp, SubroutineBiasesAndMissingSubroutines) {
    font->data.subroutine_bias = 107;
    // Subroutine i draws a horizontal line of i + 1 units, so the end point tells which ones ran.
    for (int i = 0; i < 100; ++i) subrs.push_back(t2().n(i + 1).n(0).op(5).op(11).b());
    path* out = new_path();
    // With a bias of 107, -107 selects subroutine 0 and -8 selects 99, the first and last of the
    // hundred. Their lines are 1 and 100 long.
    ASSERT_EQ(run2(t2().ns({0, 0}).op(21).n(-107).op(10).n(-8).op(10).op(14).b(), out), 0);
    EXPECT_EQ(last_point(out).x, (1 + 100) * 256);
    subrs.clear();
    // Local and global biases are separate fields, and only the local one changes here; the global
    // call further down still uses 107.
    font->data.subroutine_bias = 1131;
    for (int i = 0; i < 1300; ++i) subrs.push_back(t2().n(i % 100).n(0).op(5).op(11).b());
    gsubrs.push_back(t2().n(0).n(7).op(5).op(11).b());
    path* big = new_path();
    // -1131 selects subroutine 0 and 168 selects 1299, the last one, whose line is 1299 % 100 = 99
    // long. The global call -107 selects entry 0, which moves up by 7.
    ASSERT_EQ(run2(t2().ns({0, 0}).op(21).n(-1131).op(10).n(168).op(10).n(-107).op(29).op(14).b(), big), 0);
    EXPECT_EQ(last_point(big).x, (0 + 99) * 256);
    EXPECT_EQ(last_point(big).y, 7 * 256);
    // A missing subroutine: the index stays and the byte after the call is skipped.
    path* missing = new_path();
    // Index 50 + 107 = 157 is beyond the one global subroutine. The raw 2 would be an invalid
    // operator if it were executed, so success shows that it was skipped. The 50 left on the stack
    // pairs with 20 to form the line's end point.
    ASSERT_EQ(run2(t2().ns({0, 0}).op(21).n(50).op(29).raw({2}).n(20).op(5).op(14).b(), missing), 0);
    EXPECT_EQ(last_point(missing).x, 50 * 256);
    EXPECT_EQ(last_point(missing).y, 20 * 256);
}

TEST_F(Type2Interp, EndcharWithFourOperandsDrawsBaseAndAccent) {
    // The glyph A has a width of its own, 500 + 100 = 600. The advance of 500 expected below shows
    // that the base character's width does not replace that of the composite.
    add_glyph("A", t2().n(500).ns({0, 0}).op(21).n(100).op(6).n(100).op(7).op(14).b());
    add_glyph("acute", t2().ns({0, 0}).op(21).n(20).op(6).n(20).op(7).op(14).b());
    path* out = new_path();
    // The operands are the accent's offset (300, 400) and the codes 65 and 194, which are A and
    // acute in the standard encoding.
    ASSERT_EQ(run2(t2().ns({300, 400, 65, 194}).op(14).b(), out), 0);
    int starts = 0;
    bool accent_at = false;
    for (const seg_rec& s : segments_of(out)) {
        if (s.type == s_start) {
            starts++;
            // The acute starts at its own origin, so a contour starting exactly at (300, 400)
            // proves that the offset was applied.
            accent_at |= s.pt.x == 300 * 256 && s.pt.y == 400 * 256;
        }
    }
    EXPECT_GE(starts, 2);
    EXPECT_TRUE(accent_at) << ::testing::PrintToString(segments_of(out));
    EXPECT_EQ(st.advance_x, 500 * 256);   // defaultWidthX: four operands carry no width
    // With a width: five operands.
    path* wide = new_path();
    // The fifth operand lies at the bottom and is taken off as the width, 100 + 20 = 120; the
    // remaining four are read as before.
    ASSERT_EQ(run2(t2().ns({20, 300, 400, 65, 194}).op(14).b(), wide), 0);
    EXPECT_EQ(st.advance_x, 120 * 256);
}

// Each expression leaves its result on the stack, and the appended 0 rlineto turns it into the x
// of a horizontal line. In "index 1", 7 9 1 becomes 7 9 7 and two adds give 23. In "index -1" the
// 9 is copied, 9 - 9 is 0, and adding 7 gives 7.
TEST_F(Type2Interp, ArithmeticAndStackOperators) {
    struct Case {
        const char* what;
        cs_bytes expr;   // leaves one value: the line's dx
        double dx;
    } cases[] = {
        {"add", t2().ns({3, 4}).esc(10).b(), 7},
        {"sub", t2().ns({3, 4}).esc(11).b(), -1},
        {"mul", t2().ns({5, 4}).n(2).esc(12).esc(24).b(), 10},
        {"div", t2().ns({10, 4}).esc(12).b(), 2.5},
        {"neg", t2().n(4).esc(14).b(), -4},
        {"abs", t2().n(-4).esc(9).b(), 4},
        {"sqrt", t2().n(16).esc(26).b(), 4},
        {"sqrt negative", t2().n(-16).esc(26).b(), -16},
        {"and", t2().ns({3, 0}).esc(3).b(), 0},
        {"or", t2().ns({3, 0}).esc(4).b(), 1},
        {"not", t2().n(0).esc(5).b(), 1},
        {"eq", t2().ns({3, 3}).esc(15).b(), 1},
        {"ifelse true", t2().ns({1, 2, 5, 4}).esc(22).b(), 2},
        {"ifelse false", t2().ns({1, 2, 4, 5}).esc(22).b(), 1},
        {"dup", t2().n(3).esc(27).esc(10).b(), 6},
        {"exch", t2().ns({3, 10}).esc(28).esc(11).b(), 7},
        {"drop", t2().ns({3, 10}).esc(18).b(), 3},
        {"index 1", t2().ns({7, 9, 1}).esc(29).esc(10).esc(10).b(), 23},
        {"index -1", t2().ns({7, 9, -1}).esc(29).esc(11).esc(10).b(), 7},
        {"roll", t2().ns({1, 2, 3, 3, 1}).esc(30).esc(18).esc(18).b(), 3},
        {"roll -1", t2().ns({1, 2, 3, 3, -1}).esc(30).esc(18).esc(18).b(), 2},
        {"put get", t2().ns({42, 5}).esc(20).n(5).esc(21).b(), 42},
        {"load", t2().ns({0, 0, 2}).esc(13).n(1).esc(21).b(), 0.25},
        {"store load", t2().ns({3, 2}).esc(20).ns({0, 1, 2, 1}).esc(8).ns({0, 0, 2}).esc(13).n(1).esc(21).b(), 3},
        {"unknown escape", t2().n(6).esc(40).b(), 6},
    };
    font->data.WeightVector.count = 2;
    // Two weights that differ, and that `fixed` represents exactly, let the load row show that
    // element 1 was read: 0.25 is 64 / 256.
    font->data.WeightVector.values[0] = 0.75f;
    font->data.WeightVector.values[1] = 0.25f;
    for (const Case& c : cases) {
        cs_bytes plain = t2().ns({0, 0}).op(21).b();
        plain.insert(plain.end(), c.expr.begin(), c.expr.end());
        // This tail supplies the dy of 0, draws the line and ends the glyph.
        const cs_bytes tail = t2().n(0).op(5).op(14).b();
        plain.insert(plain.end(), tail.begin(), tail.end());
        path* out = new_path();
        // The "store load" row writes 3 into the font's weights, which outlive the run, so the
        // value is put back before each row to keep the rows independent of their order.
        font->data.WeightVector.values[1] = 0.25f;
        ASSERT_EQ(run2(plain, out), 0) << c.what;
        EXPECT_EQ(last_point(out).x, static_cast<fixed>(c.dx * 256)) << c.what;
    }
    // random: in (0, 1], from the state's seed, the same on every run.
    path* r1 = new_path();
    ASSERT_EQ(run2(t2().ns({0, 0}).op(21).esc(23).n(0).op(5).op(14).b(), r1), 0);
    const fixed first = last_point(r1).x;
    EXPECT_GT(first, 0);
    // 256 is 1.0 in `fixed`, the top of the range, which is included.
    EXPECT_LE(first, 256);
    path* r2 = new_path();
    ASSERT_EQ(run2(t2().ns({0, 0}).op(21).esc(23).n(0).op(5).op(14).b(), r2), 0);
    EXPECT_EQ(last_point(r2).x, first);
}

TEST_F(Type2Interp, MalformedCharstringsFailWithinTheirArrays) {
    subrs.push_back(t2().n(-107).op(10).op(11).b());   // calls itself
    // Subroutines 1 to 10 each call the next one twenty times, which would come to 20 to the power
    // of 10 runs of subroutine 11. The run has to be cut short with an error rather than finish
    // that work.
    for (int i = 1; i <= 10; ++i) {
        t2 t;
        for (int k = 0; k < 20; ++k) t.n(i + 1 - 107).op(10);
        subrs.push_back(t.op(11).b());
    }
    subrs.push_back(t2().ns({1, 0}).op(5).op(11).b());
    t2 many;
    for (int i = 0; i < 49; ++i) many.n(i);
    t2 stems;
    // Each hstem takes 40 operands, or 20 stems, an even count with no width. Nine of them reach
    // 180, and the tenth would make 200, over the limit of 192, so it is refused before its stems
    // are added.
    for (int k = 0; k < 10; ++k) {   // 200 stems: more than a mask can hold
        for (int i = 0; i < 40; ++i) stems.n(1);
        stems.op(1);
    }
    // Each row goes just outside one rule and names the code expected. "index deep" asks for
    // element 5 below the top with two values present, "roll count" rolls five of two, "load
    // beyond" reaches past the transient array, and "mask cut" has one stem but no mask byte.
    // Division by zero is the one row with kq_error_rangecheck.
    struct Case {
        const char* what;
        cs_bytes plain;
        int code;
    } cases[] = {
        {"49 operands", many.b(), kq_error_invalidfont},
        {"put 32", t2().ns({0, 0}).op(21).ns({1, 32}).esc(20).op(14).b(), kq_error_invalidfont},
        {"put -1", t2().ns({0, 0}).op(21).ns({1, -1}).esc(20).op(14).b(), kq_error_invalidfont},
        {"get 40", t2().ns({0, 0}).op(21).n(40).esc(21).op(14).b(), kq_error_invalidfont},
        {"index deep", t2().ns({0, 0}).op(21).ns({1, 2, 5}).esc(29).op(14).b(), kq_error_invalidfont},
        {"roll count", t2().ns({0, 0}).op(21).ns({1, 2, 5, 1}).esc(30).op(14).b(), kq_error_invalidfont},
        {"roll negative", t2().ns({0, 0}).op(21).ns({1, 2, -1, 1}).esc(30).op(14).b(), kq_error_invalidfont},
        {"load beyond", t2().ns({0, 0}).op(21).ns({0, 30, 4}).esc(13).op(14).b(), kq_error_invalidfont},
        {"store registry 1", t2().ns({0, 0}).op(21).ns({1, 0, 0, 1}).esc(8).op(14).b(), kq_error_invalidfont},
        {"too many stems", stems.op(14).b(), kq_error_invalidfont},
        {"recursion", t2().ns({0, 0}).op(21).n(-107).op(10).op(14).b(), kq_error_invalidfont},
        {"call tree", t2().ns({0, 0}).op(21).n(-106).op(10).op(14).b(), kq_error_invalidfont},
        {"return at top", t2().ns({0, 0}).op(21).op(11).b(), kq_error_invalidfont},
        {"no endchar", t2().ns({0, 0}).op(21).n(5).op(6).b(), kq_error_invalidfont},
        {"operator 2", t2().ns({0, 0}).op(21).op(2).b(), kq_error_invalidfont},
        {"operator 9", t2().ns({0, 0}).op(21).op(9).b(), kq_error_invalidfont},
        {"mask cut", t2().ns({0, 10}).op(1).op(19).b(), kq_error_invalidfont},
        {"shortint cut", t2().raw({28, 1}).b(), kq_error_invalidfont},
        {"div by 0", t2().ns({0, 0}).op(21).ns({1, 0}).esc(12).op(14).b(), kq_error_rangecheck},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run2(c.plain, new_path()), c.code) << c.what;
    }
}

// Calls the outline procedure directly, so its own loop has to resume after the width step.
TEST_F(Type2Interp, GlyphOutlineProcedure) {
    const kq_glyph g = add_glyph("square", t2().n(50).ns({10, 20}).op(21).n(100).op(6).n(100).op(7).n(-100).op(6)
                                              .op(14).b());
    path* out = new_path();
    double sbw[4] = {0, 0, 0, 0};
    const kq_matrix m{2, 0, 0, 2, 0, 0};
    ASSERT_EQ(kq_type1_glyph_outline(font, 0, g, &m, out, sbw), 0);
    // The reported width is in glyph units: 100 + 50 = 150, not doubled by the matrix, although
    // the path below is.
    EXPECT_EQ(sbw[2], 150);
    const std::vector<seg_rec> s = segments_of(out);
    ASSERT_GE(s.size(), 2u);
    // The start (10, 20) becomes (20, 40) at scale 2, and the first side of 100 units ends at x =
    // 2 * (10 + 100) = 220.
    EXPECT_POINT(s[0].pt, 20 * 256, 40 * 256);
    EXPECT_POINT(s[1].pt, 220 * 256, 40 * 256);
    // The font has no glyph 99, and the error of the glyph lookup is passed through unchanged.
    EXPECT_EQ(kq_type1_glyph_outline(font, 0, 99, &m, new_path(), sbw), kq_error_undefined);
}

#ifdef CORVANE_HAVE_FREETYPE

struct t2ft_point {
    long x, y;
    bool on;
    // The on flag takes part in the comparison, so a control point cannot stand in for an end
    // point at the same place.
    bool operator==(const t2ft_point& o) const { return x == o.x && y == o.y && on == o.on; }
};
// Lets a failed comparison print the contours as coordinates, with control points marked off.
std::ostream& operator<<(std::ostream& os, const t2ft_point& p) {
    return os << "(" << p.x << "," << p.y << (p.on ? "" : " off") << ")";
}
using t2ft_contours = std::vector<std::vector<t2ft_point>>;

// Closing points dropped, empty contours dropped, contours in a fixed order
// (an accented character's pieces may come in either order).
void t2ft_normalize(t2ft_contours& cs) {
    t2ft_contours kept;
    for (auto& c : cs) {
        // A contour may or may not repeat its first point at the end, depending on how it was
        // closed. Dropping the repeat makes both forms equal.
        if (c.size() > 1 && c.back() == c.front()) c.pop_back();
        if (c.size() > 1) kept.push_back(c);
    }
    // Contours are ordered by their first point, x before y. The order of points inside a contour
    // is kept, so direction and starting point still have to match.
    std::sort(kept.begin(), kept.end(), [](const std::vector<t2ft_point>& a, const std::vector<t2ft_point>& b) {
        return std::make_pair(a.front().x, a.front().y) < std::make_pair(b.front().x, b.front().y);
    });
    cs = kept;
}

// Feeds the same charstrings to the interpreter here and, packed into a compact font file, to
// FreeType, then compares outlines and advances glyph by glyph. The glyphs between them use the
// width forms, stems and a mask, curve forms, flexes, both kinds of subroutine, an accented
// character and the long number forms.
TEST_F(Type2Interp, UnhintedOutlinesAndAdvancesEqualFreeType) {
    cff_builder cff;
    cff.defaultWidthX = 500;
    cff.nominalWidthX = 100;
    font->data.subroutine_bias = 107;
    font->data.global_subroutine_bias = 107;
    // A glyph is added to both fonts in one step, so its index is the same in each. The comparison
    // loop relies on this when it loads glyph g from the file and takes its name from the fixture.
    auto glyph = [&](const std::string& name, const cs_bytes& b) {
        cff.glyphs.emplace_back(name, b);
        add_glyph(name, b);
    };
    auto subr = [&](const cs_bytes& b) {
        cff.subrs.push_back(b);
        subrs.push_back(b);
    };
    auto gsubr = [&](const cs_bytes& b) {
        cff.gsubrs.push_back(b);
        gsubrs.push_back(b);
    };
    subr(t2().ns({100, 0}).op(5).ns({0, 100}).op(5).op(11).b());
    gsubr(t2().ns({30, 40, 50, 60, 70, 80}).op(8).op(11).b());
    glyph(".notdef", t2().op(14).b());
    glyph("space", t2().n(150).op(14).b());
    glyph("A", t2().n(500).ns({0, 50, 650, 50}).op(1).ns({20, 0}).op(21).ns({280, 700, 280, -700}).op(5).ns({-180, 200})
                   .op(21).ns({100, 0, -50, 125}).op(5).op(14).b());
    glyph("acute", t2().ns({60, 550}).op(21).ns({120, 150}).op(5).ns({20, 10, 30, -10, 10, -30}).op(8).op(14).b());
    // 520 is a width, giving 620, and the other four operands build the glyph from A and acute,
    // which must therefore exist under these names.
    glyph("Aacute", t2().n(520).ns({200, 100, 65, 194}).op(14).b());
    // One horizontal and two vertical stems precede the mask, so it is one byte long.
    glyph("B", t2().ns({0, 60}).op(1).ns({0, 80, 400, 80}).op(3).op(19).raw({0xe0}).ns({50, 0}).op(21)
                   .ns({300, 150, 0, 120, 150}).op(31).ns({150, -120, 0, -150}).op(30).n(-300).op(6).op(14).b());
    glyph("C", t2().n(40).ns({300, 0}).op(21).ns({150, 250, 100, 250, 350}).op(27).ns({250, -100, 350, -250})
                   .op(30).ns({-150, -300, -100, -350}).op(31).ns({-250, 150, -350, 300}).op(30).op(14).b());
    glyph("D", t2().ns({0, 0}).op(21).ns({100, 200, 300}).op(6).ns({10, 50, 60, 70}).op(26).ns({5, 100, 50, 60, 70})
                   .op(27).op(14).b());
    glyph("E", t2().ns({10, 10}).op(21).ns({10, 0, 10, 10, 0, 10, 50, 0}).op(24).ns({0, 30, 20, 0, 10, 0, 10, 10, 0, 10})
                   .op(25).op(14).b());
    glyph("F", t2().ns({0, 0}).op(21).n(-107).op(10).n(-107).op(29).ns({100, 120, 100, 0, 100, 0, 100, 0, 100, 0, 100,
                                                                          -120, 50})
                   .esc(35).op(14).b());
    // At unit scale the flex depths of 20, 50 and 30 units are far above half a pixel, so the
    // curves are kept and can be compared point by point.
    glyph("G", t2().ns({0, 0}).op(21).ns({100, 20, 100, 0, 100, 0, 100, 0, 100, -20, 100}).esc(37)
                   .ns({100, 100, 50, 100, 100, 100, 100}).esc(34).ns({100, 30, 100, 0, 100, 100, 100, -30, 100})
                   .esc(36).op(14).b());
    // Written as raw bytes to fix the encoding: 28 0x07 0xd0 is 2000, and 255 0 100 0 0 is 100 in
    // 16.16 form.
    glyph("H", t2().ns({0, 0}).op(21).raw({28, 0x07, 0xd0}).n(0).op(5).raw({255, 0, 100, 0, 0}).n(300).op(5)
                   .op(14).b());
    glyph("I", t2().ns({0, 0}).op(21).ns({100, 20, 30}).op(7).ns({10, 20, 30, 40, 50, 60, 70, 80, 90}).op(30)
                   .op(14).b());

    const cs_bytes file = cff.build();
    FT_Library lib = nullptr;
    ASSERT_EQ(FT_Init_FreeType(&lib), 0);
    FT_Face face = nullptr;
    ASSERT_EQ(FT_New_Memory_Face(lib, file.data(), static_cast<FT_Long>(file.size()), 0, &face), 0);
    ASSERT_EQ(face->num_glyphs, static_cast<FT_Long>(cff.glyphs.size()));
    for (std::size_t g = 0; g < names.size(); ++g) {
        const std::string& name = names[g];
        // Unscaled and unhinted loading gives FreeType's coordinates in font units, which match
        // this font's glyph units directly.
        ASSERT_EQ(FT_Load_Glyph(face, static_cast<FT_UInt>(g), FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING), 0) << name;
        const FT_Outline& o = face->glyph->outline;
        t2ft_contours theirs;
        int first = 0;
        for (int c = 0; c < o.n_contours; ++c) {
            std::vector<t2ft_point> contour;
            // FreeType stores the index of each contour's last point, so the bound is inclusive
            // and the next contour begins one further on.
            for (int i = first; i <= o.contours[c]; ++i)
                contour.push_back({o.points[i].x, o.points[i].y, FT_CURVE_TAG(o.tags[i]) == FT_CURVE_TAG_ON});
            first = o.contours[c] + 1;
            theirs.push_back(contour);
        }
        t2ft_normalize(theirs);
        path* out = new_path();
        ASSERT_EQ(run2(cff.glyphs[g].second, out), 0) << name;
        t2ft_contours ours;
        for (const seg_rec& s : segments_of(out)) {
            // The coordinates are sums of whole units, so the division by 256 loses nothing.
            const auto u = [](fixed v) { return static_cast<long>(v / 256); };
            if (s.type == s_start) ours.push_back({{u(s.pt.x), u(s.pt.y), true}});
            if (s.type == s_line) ours.back().push_back({u(s.pt.x), u(s.pt.y), true});
            if (s.type == s_curve) {
                // A curve is listed as two control points and its end point, the order in which
                // FreeType lays out cubic segments.
                ours.back().push_back({u(s.p1.x), u(s.p1.y), false});
                ours.back().push_back({u(s.p2.x), u(s.p2.y), false});
                ours.back().push_back({u(s.pt.x), u(s.pt.y), true});
            }
        }
        t2ft_normalize(ours);
        EXPECT_EQ(ours, theirs) << name;
        // The state holds the advance in `fixed`, and FreeType reports it in font units under this
        // load mode.
        EXPECT_EQ(st.advance_x / 256, face->glyph->metrics.horiAdvance) << name;
    }
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
}

#endif  // CORVANE_HAVE_FREETYPE

}  // namespace
}  // namespace corvane::testing
