// The Type 1 charstring interpreter: side bearings, numbers, OtherSubrs,
// seac, flex, malformed charstrings, seac pieces and glyph_info.
#include <gmock/gmock.h>

#include "base/type1/t1_interp_test_support.h"

namespace corvane::testing {
namespace {

using ::testing::HasSubstr;

// Assembles small charstrings by hand, runs them through the Type 1 interpreter and checks the
// return code, the metrics left in `st` and the path drawn. The inherited run1 and run_glyph
// encrypt or pass on the bytes, set up the state and call the interpreter until it stops asking to
// be continued. Glyphs and subroutines live in the fixture and are numbered by order of addition,
// so that order matters wherever a charstring or a check uses an index. Expected coordinates are
// fixed values with 8 fraction bits, hence the factors of 256.
class Type1Interp : public type1_font_fixture {
protected:
    // The flex and hint-replacement subroutines every Type 1 font carries.
    void standard_subrs() {
        // Subr 0 ends a flex. The caller leaves three operands (flex height, x, y) on the stack;
        // OtherSubr 0 takes them, and the two pops feed the end point to setcurrentpoint.
        add_subr(cs_asm().n(3).n(0).esc(16).esc(17).esc(17).esc(33).op(11).b);
        // Subr 1 opens a flex through OtherSubr 1, without arguments.
        add_subr(cs_asm().n(0).n(1).esc(16).op(11).b);
        // Subr 2 follows each rmoveto inside a flex and records the point reached.
        add_subr(cs_asm().n(0).n(2).esc(16).op(11).b);
        // Subr 3 only returns. It also fills the fourth slot, so the next add_subr after this
        // method becomes subr 4.
        add_subr(cs_asm().op(11).b);
    }
    // Only three sides are written; closepath supplies the fourth. x and y count from the side
    // bearing point, so the contour starts at sbx + x.
    static cs_bytes square(int sbx, int wx, int x, int y, int size) {
        return cs_asm().hsbw(sbx, wx).rmoveto(x, y).hlineto(size).vlineto(size).hlineto(-size).closepath().endchar().b;
    }
    // hsbw 0 600, then seac with asb 0, adx 300, ady 400, base 65 (A) and accent 194 (acute). seac
    // ends the glyph itself, so there is no endchar.
    static cs_bytes glyphs_plain_aacute() {
        return cs_asm().n(0).n(600).op(13).n(0).n(300).n(400).n(65).n(194).esc(6).b;
    }
    int contour_count(const path* p) {
        int count = 0;
        const std::vector<seg_rec> s = segments_of(p);
        for (std::size_t i = 0; i < s.size(); ++i) {
            // A start counts only when something is drawn after it, so a lone or trailing moveto
            // adds no contour.
            if (s[i].type == s_start && i + 1 < s.size() && s[i + 1].type != s_start) count++;
        }
        return count;
    }
};

TEST_F(Type1Interp, EndcharBeforeAnySideBearingGivesZeroMetricsAndDrawsOnce) {
    path* out = new_path();
    const cs_bytes cs = cs_encrypt(cs_asm().rmoveto(100, 0).rlineto(0, 100).rlineto(100, 0).closepath().endchar().b, 4);
    // No imager is given here; it is put into the state by hand before the first interpret call.
    kq_type1_interp_init(&st, nullptr, out, nullptr, nullptr, true, 0, font);
    imager = kx_imager_state_template();
    imager.ctm = unit_ctm();
    st.imager = &imager;
    kq_glyph_data_t gd;
    kq_glyph_data_from_string(&gd, cs.data(), static_cast<std::uint32_t>(cs.size()), nullptr);
    int v = 0;
    // The first call stops with 1 once the metrics are known, here at endchar because no hsbw or
    // sbw came earlier.
    ASSERT_EQ(kq_type1_interpret(&st, &gd, &v), 1);
    // Starting from ones shows that the zeros checked below were really written.
    double sbw[4] = {1, 1, 1, 1};
    type1_cis_get_metrics(&st, sbw);
    EXPECT_EQ(sbw[0], 0);
    EXPECT_EQ(sbw[1], 0);
    EXPECT_EQ(sbw[2], 0);
    EXPECT_EQ(sbw[3], 0);
    // Null glyph data continues the same glyph. The outline was already walked once before the
    // metrics stop, so a single contour below proves that it was not added twice.
    ASSERT_EQ(kq_type1_interpret(&st, nullptr, &v), 0);
    EXPECT_EQ(contour_count(out), 1);
    const std::vector<seg_rec> s = segments_of(out);
    ASSERT_GE(s.size(), 3u);
    EXPECT_POINT(s[0].pt, 100 * 256, 0);
    EXPECT_POINT(s[1].pt, 100 * 256, 100 * 256);
    // Enough points to grow the hinter's arrays before the restart (the
    // fixture's leak check sees what the restart would drop), and an
    // OtherSubr before the side bearing.
    cs_asm many;
    many.rmoveto(0, 0);
    // The x steps alternate between -1 and 3, so the points keep changing direction while y rises
    // by 2 each time.
    for (int i = 0; i < 150; ++i) many.rlineto(i % 2 ? 3 : -1, 2);
    ASSERT_EQ(run1(many.closepath().endchar().b, new_path()), 0);
    cs_asm late;
    late.rmoveto(0, 0);
    for (int i = 0; i < 150; ++i) late.rlineto(i % 2 ? 3 : -1, 2);
    // The OtherSubr takes no arguments and stands before hsbw. It must reach the client once, even
    // though the side bearing turns up only after 150 lines.
    ASSERT_EQ(run1(late.n(0).n(25).esc(16).hsbw(0, 100).endchar().b, new_path()), 0);
    EXPECT_EQ(othersubrs.size(), 1u);
}

TEST_F(Type1Interp, PresetSideBearingAndWidthWinAndShiftSetcurrentpoint) {
    path* out = new_path();
    // With the preset side bearing 50 the moveto lands on 50 + 10 = 60 and the first line ends at
    // (60, 50). setcurrentpoint then gives (100 + 30, 200), and the last line ends 10 higher.
    const cs_bytes plain = cs_asm().hsbw(20, 500).rmoveto(10, 0).rlineto(0, 50).n(100).n(200).esc(33).rlineto(0, 10)
                               .closepath().endchar().b;
    // Presets are in character units, while the state fields checked below are fixed.
    const kq_point lsb{50, 0}, width{700, 0};
    ASSERT_EQ(run_glyph(type1_call(), cs_encrypt(plain, 4), out, true, unit_ctm(),
                        [&](kq_type1_state& s) {
                            kq_type1_set_lsb(&s, &lsb);
                            kq_type1_set_width(&s, &width);
                        }),
              0);
    EXPECT_EQ(st.side_bearing_x, 50 * 256);
    EXPECT_EQ(st.advance_x, 700 * 256);
    // The shift is the preset minus the charstring's own side bearing: 50 - 20 = 30.
    EXPECT_EQ(st.lsb_shift_x, 30 * 256);
    const std::vector<seg_rec> s = segments_of(out);
    ASSERT_GE(s.size(), 3u);
    EXPECT_POINT(s[0].pt, 60 * 256, 0);             // the preset side bearing is the origin
    EXPECT_POINT(s[1].pt, 60 * 256, 50 * 256);
    EXPECT_POINT(s[2].pt, 130 * 256, 210 * 256);    // setcurrentpoint 100 200 shifted by 30
    // Without presets the charstring's own values hold.
    path* plain_out = new_path();
    ASSERT_EQ(run1(plain, plain_out), 0);
    EXPECT_EQ(st.side_bearing_x, 20 * 256);
    EXPECT_EQ(st.advance_x, 500 * 256);
    EXPECT_POINT(segments_of(plain_out)[0].pt, 30 * 256, 0);
}

TEST_F(Type1Interp, LargeNumbersNeedAFollowingDivision) {
    // A fixed holds integers below 2^31 / 256 = 8388608. 10000000 is beyond that and is acceptable
    // only as the dividend of a div whose quotient fits: by 1000 it gives 10000, by 1 it is still
    // too large. 100000 fits and needs no division.
    struct Case {
        cs_bytes plain;
        int code;
        fixed advance;
    } cases[] = {
        {cs_asm().n(0).big(10000000).n(1000).esc(12).op(13).endchar().b, 0, 10000 * 256},
        {cs_asm().n(0).big(-10000000).n(1000).esc(12).op(13).endchar().b, 0, -10000 * 256},
        {cs_asm().n(0).big(100000).op(13).endchar().b, 0, 100000 * 256},
        {cs_asm().n(0).n(1000).n(8).esc(12).op(13).endchar().b, 0, 125 * 256},   // plain div
        {cs_asm().n(0).big(10000000).op(13).endchar().b, kq_error_rangecheck, 0},
        {cs_asm().n(0).big(10000000).n(1000).op(13).endchar().b, kq_error_rangecheck, 0},
        {cs_asm().n(0).big(10000000).n(1).esc(12).op(13).endchar().b, kq_error_rangecheck, 0},   // too large
        {cs_asm().n(0).big(10000000).b, kq_error_rangecheck, 0},                                 // cut short
        {cs_asm().n(0).n(5).n(0).esc(12).op(13).endchar().b, kq_error_rangecheck, 0},           // div by 0
    };
    for (const Case& c : cases) {
        path* out = new_path();
        EXPECT_EQ(run1(c.plain, out), c.code) << ::testing::PrintToString(c.plain);
        // Failing cases carry 0 as a filler for the advance, so it is compared only after success.
        if (c.code == 0) {
            EXPECT_EQ(st.advance_x, c.advance);
        }
    }
}

TEST_F(Type1Interp, OtherSubrThreeAndOnePopLeaveTheStackAsItWas) {
    path* out = new_path();
    // 77 1 3 callothersubr pop: 77 stays on the stack and becomes the side bearing.
    ASSERT_EQ(run1(cs_asm().n(77).n(1).n(3).esc(16).esc(17).n(500).op(13).endchar().b, out), 0);
    EXPECT_EQ(st.side_bearing_x, 77 * 256);
    EXPECT_EQ(st.advance_x, 500 * 256);
    // OtherSubr 3 is handled inside the interpreter: the client sees neither the call nor the
    // argument.
    EXPECT_TRUE(othersubrs.empty());
    EXPECT_TRUE(pushed.empty());
    // Hint replacement as fonts write it: the popped number is called.
    standard_subrs();
    // standard_subrs took numbers 0 to 3, so this is the 4 that the charstring below passes
    // through OtherSubr 3 and pop to callsubr.
    add_subr(cs_asm().n(0).n(30).op(3).op(11).b);   // subr 4: a vstem
    ASSERT_EQ(run1(cs_asm().hsbw(0, 500).n(4).n(1).n(3).esc(16).esc(17).op(10).rmoveto(0, 0).rlineto(10, 0)
                       .closepath().endchar().b,
                   new_path()),
              0);
}

TEST_F(Type1Interp, OtherSubrsOfTheClientGetTheirArgumentsAndReturnThem) {
    path* out = new_path();
    // 7 (kept) 11 22 2 20 callothersubr pop pop: the client gets 11 22, the
    // pops return 22 then 11; the interpreter resumes with 7 saved below.
    ASSERT_EQ(run1(cs_asm().n(7).n(11).n(22).n(2).n(20).esc(16).esc(17).esc(17).op(13).endchar().b, out), 0);
    // The interpreter returned 2 with the number 20, and type1_call recorded it. The following
    // call had null glyph data and went on from the saved operands.
    ASSERT_EQ(othersubrs.size(), 1u);
    EXPECT_EQ(othersubrs[0], 20);
    // hsbw took the top two values: 22 popped first, then 11 -> sbx 22, wx 11.
    EXPECT_EQ(st.side_bearing_x, 22 * 256);
    EXPECT_EQ(st.advance_x, 11 * 256);
    // More arguments than values below the count -> -10.
    EXPECT_EQ(run1(cs_asm().n(1).n(5).n(20).esc(16).b, new_path()), kq_error_invalidfont);
    // A negative count is refused too, before it can be used as a length.
    EXPECT_EQ(run1(cs_asm().n(1).n(-1).n(20).esc(16).b, new_path()), kq_error_invalidfont);
}

TEST_F(Type1Interp, FlexThroughOtherSubrsMakesOneCurvePair) {
    standard_subrs();
    path* out = new_path();
    cs_asm a;
    // The flex starts from the current point (100, 100).
    a.hsbw(0, 600).rmoveto(100, 100).callsubr(1);
    // Reference point then six flex points (relative moves), then the end.
    const int pts[7][2] = {{200, 0}, {-150, 0}, {50, 20}, {100, 0}, {100, 0}, {50, -20}, {50, 0}};
    // The first move gives the reference point (300, 100). The other six are relative to it and to
    // each other: (150, 100), (200, 120), (300, 120), (400, 120), (450, 100), (500, 100). The
    // third and the sixth of these end the two curves.
    for (const auto& p : pts) a.rmoveto(p[0], p[1]).callsubr(2);
    // The operands are the flex height 50 and the absolute end point (500, 100), which must agree
    // with the last flex point.
    a.n(50).n(500).n(100).callsubr(0).rlineto(0, 100).closepath().endchar();
    ASSERT_EQ(run1(a.b, out), 0);
    int curves = 0, lines = 0;
    for (const seg_rec& s : segments_of(out)) {
        curves += s.type == s_curve;
        lines += s.type == s_line;
    }
    EXPECT_EQ(curves, 2);
    const std::vector<seg_rec> s = segments_of(out);
    ASSERT_GE(s.size(), 3u);
    EXPECT_EQ(s[1].type, s_curve);
    EXPECT_POINT(s[1].pt, 300 * 256, 120 * 256);
    EXPECT_POINT(s[2].pt, 500 * 256, 100 * 256);
    // The rlineto after the flex is there at least; the count is open upwards because closing the
    // path may add a line.
    EXPECT_GE(lines, 1);
    // A flex point outside a flex is malformed.
    EXPECT_EQ(run1(cs_asm().hsbw(0, 600).rmoveto(1, 1).callsubr(2).endchar().b, new_path()), kq_error_invalidfont);
}

TEST_F(Type1Interp, SeacDrawsBaseAndAccentOrWarnsOnceAboutAMissingAccent) {
    add_glyph("A", square(0, 600, 0, 0, 100));
    add_glyph("Aacute", glyphs_plain_aacute());
    path* out = new_path();
    // Only the base exists at this point. The missing accent costs a warning, not an error, so the
    // run still ends with 0 and one contour.
    ASSERT_EQ(run1(glyphs_plain_aacute(), out), 0);
    EXPECT_EQ(contour_count(out), 1);
    EXPECT_THAT(env.err(), HasSubstr("The font 'TestType1' misses the glyph 'acute' . Continue skipping the glyph."));
    const std::string err = env.take_err();
    // The first and last occurrence coincide, so the message was printed once although the glyph
    // takes several interpreter calls.
    EXPECT_EQ(err.find("misses the glyph"), err.rfind("misses the glyph"));
    // The width is that of the composite's own hsbw.
    EXPECT_EQ(st.advance_x, 600 * 256);

    // Its width 300 and side bearing 20 differ from the composite's values, so a mix-up would
    // show.
    add_glyph("acute", square(20, 300, 0, 0, 50));
    path* both = new_path();
    ASSERT_EQ(run1(glyphs_plain_aacute(), both), 0);
    EXPECT_EQ(contour_count(both), 2);
    EXPECT_TRUE(env.err().empty());
    const std::vector<seg_rec> s = segments_of(both);
    // The accent's contour starts at (adx + its own side bearing, ady) with
    // asb = 0: 300 + 20 - 0.
    bool found = false;
    for (const seg_rec& r : s) found |= r.type == s_start && r.pt.x == 320 * 256 && r.pt.y == 400 * 256;
    EXPECT_TRUE(found) << ::testing::PrintToString(s);
    // A missing base character is the font's error, with bchar in the value.
    int value = 0;
    kq_type1_interp_init(&st, nullptr, new_path(), nullptr, nullptr, true, 0, font);
    // Character 66 is B, which the font does not have.
    const cs_bytes bad = cs_encrypt(cs_asm().n(0).n(600).op(13).n(0).n(300).n(400).n(66).n(194).esc(6).b, 4);
    kq_glyph_data_t gd;
    kq_glyph_data_from_string(&gd, bad.data(), static_cast<std::uint32_t>(bad.size()), nullptr);
    // The hsbw stop comes first, so the missing base shows up only in the second call.
    ASSERT_EQ(kq_type1_interpret(&st, &gd, &value), 1);
    EXPECT_EQ(kq_type1_interpret(&st, nullptr, &value), kq_error_undefined);
    EXPECT_EQ(value, 66);
    // run_glyph is not used here, so the state has to be released by hand after the error.
    kq_type1_state_release(&st);
    // A piece that is itself accented would start the glyph over and over.
    add_glyph("A", glyphs_plain_aacute());
    EXPECT_EQ(run1(glyphs_plain_aacute(), new_path()), kq_error_invalidfont);
}

TEST_F(Type1Interp, MalformedCharstringsFailWithinTheirArrays) {
    // subr 0 calls itself; subr 1 calls subr 2 twenty times, and so on: an
    // exponential tree that only the byte budget stops.
    add_subr(cs_asm().callsubr(0).op(11).b);
    for (int i = 1; i <= 10; ++i) {
        cs_asm a;
        for (int k = 0; k < 20; ++k) a.callsubr(i + 1);
        // The depth stays small (subr 1 down to subr 11), but running it all would enter subr 11
        // 20^10 times, about 10^13. A depth limit alone would not help.
        add_subr(a.op(11).b);
    }
    add_subr(cs_asm().rlineto(1, 0).op(11).b);   // 11
    cs_asm deep_stack;
    deep_stack.hsbw(0, 0);
    // 49 numbers follow with no operator between them to clear the stack.
    for (int i = 0; i < 49; ++i) deep_stack.n(i);
    struct Case {
        const char* what;
        cs_bytes plain;
        int code;
    } cases[] = {
        {"recursion", cs_asm().hsbw(0, 0).callsubr(0).endchar().b, kq_error_invalidfont},
        {"call tree", cs_asm().hsbw(0, 0).rmoveto(0, 0).callsubr(1).endchar().b, kq_error_invalidfont},
        {"49 operands", deep_stack.endchar().b, kq_error_invalidfont},
        {"subr index", cs_asm().hsbw(0, 0).callsubr(40).endchar().b, kq_error_invalidfont},
        {"negative subr", cs_asm().hsbw(0, 0).callsubr(-1).endchar().b, kq_error_invalidfont},
        {"return at top", cs_asm().hsbw(0, 0).op(11).b, kq_error_invalidfont},
        {"no endchar", cs_asm().hsbw(0, 0).rmoveto(1, 1).b, kq_error_invalidfont},
        {"operator 2", cs_asm().hsbw(0, 0).op(2).b, kq_error_invalidfont},
        {"escape 3", cs_asm().hsbw(0, 0).esc(3).b, kq_error_invalidfont},
        {"escape cut", cs_asm().hsbw(0, 0).op(12).b, kq_error_invalidfont},
        {"flex end short", cs_asm().hsbw(0, 0).n(1).n(0).esc(16).b, kq_error_invalidfont},
        {"othersubr short", cs_asm().hsbw(0, 0).n(3).esc(16).b, kq_error_invalidfont},
        {"rlineto short", cs_asm().hsbw(0, 0).n(3).op(5).b, kq_error_invalidfont},
        {"hsbw short", cs_asm().n(3).op(13).b, kq_error_invalidfont},
        {"blend count", cs_asm().hsbw(0, 0).n(1).n(2).n(3).n(16).esc(16).b, kq_error_invalidfont},
        {"blend beyond stack", cs_asm().hsbw(0, 0).n(1).n(9).n(14).esc(16).b, kq_error_invalidfont},
        {"pop without value", cs_asm().hsbw(0, 0).esc(17).b, kq_error_rangecheck},
    };
    // The last case expects rangecheck instead of invalidfont; that is also what the fixture's
    // pop_value_proc returns when nothing was pushed.
    for (const Case& c : cases) {
        EXPECT_EQ(run1(c.plain, new_path()), c.code) << c.what;
    }
    // A charstring shorter than lenIV.
    path* out = new_path();
    // run1 would put four lead bytes in front, so the two raw bytes go directly to run_glyph. They
    // are fewer than the font's lenIV of 4.
    EXPECT_EQ(run_glyph(type1_call(), cs_bytes{1, 2}, out, true, unit_ctm(), [](kq_type1_state&) {}),
              kq_error_invalidfont);
    // Continuing without a saved position.
    kq_type1_interp_init(&st, nullptr, new_path(), nullptr, nullptr, true, 0, font);
    int v;
    // No glyph was ever given to this state, so there is no call entry with a position to resume
    // from.
    EXPECT_EQ(kq_type1_interpret(&st, nullptr, &v), kq_error_invalidfont);
    kq_type1_state_release(&st);
}

TEST_F(Type1Interp, BlendMixesMastersByTheWeightVector) {
    // The four arguments over two masters make two results, which is why two pops follow. The
    // deltas are relative to the first master, so its own weight 0.75 does not enter the sum.
    font->data.WeightVector.count = 2;
    font->data.WeightVector.values[0] = 0.75f;
    font->data.WeightVector.values[1] = 0.25f;
    // Two values over two masters: bases 100, 200; deltas 40, -80.
    // 100 + 40 * 0.25 = 110, 200 - 80 * 0.25 = 180 -> hsbw 110 180.
    path* out = new_path();
    ASSERT_EQ(run1(cs_asm().n(100).n(200).n(40).n(-80).n(4).n(15).esc(16).esc(17).esc(17).op(13).endchar().b, out),
              0);
    EXPECT_EQ(st.side_bearing_x, 110 * 256);
    EXPECT_EQ(st.advance_x, 180 * 256);
}

TEST_F(Type1Interp, UnencryptedCharstringsAndSbw) {
    // This must precede run1, which encrypts according to lenIV: a negative value means neither
    // lead bytes nor encryption.
    font->data.lenIV = -1;
    path* out = new_path();
    // sbw takes both side bearings and then both widths, so the path begins at (5, 6) and not on
    // the baseline.
    ASSERT_EQ(run1(cs_asm().n(5).n(6).n(700).n(30).esc(7).rmoveto(0, 0).rlineto(10, 0).closepath().endchar().b, out),
              0);
    EXPECT_EQ(st.side_bearing_x, 5 * 256);
    EXPECT_EQ(st.side_bearing_y, 6 * 256);
    EXPECT_EQ(st.advance_y, 30 * 256);
    EXPECT_POINT(segments_of(out)[0].pt, 5 * 256, 6 * 256);
}

TEST_F(Type1Interp, HintedStemLandsOnWholePixels) {
    // 300 dpi, 12 points: 50 pixels per 1000 units; y grows downwards.
    const float s = 50.0f / 1000;
    path* out = new_path();
    // The stem hint 103 137 covers x from 103 to 240, the same edges the outline draws. Unhinted
    // they fall on 5.15 and 12 pixels.
    const cs_bytes plain = cs_asm().hsbw(0, 600).n(103).n(137).op(3).rmoveto(103, 0).hlineto(137).vlineto(700)
                               .hlineto(-137).closepath().endchar().b;
    // outline_only is false here, which lets the hinter move the stem; the second run below sets
    // it to true for comparison.
    ASSERT_EQ(run_glyph(type1_call(), cs_encrypt(plain, 4), out, false, unit_ctm(s, -s), [](kq_type1_state&) {}), 0);
    std::vector<fixed> xs;
    for (const seg_rec& r : segments_of(out)) {
        // Starts and line ends lie on the stem's edges, so they are the points that alignment must
        // have moved.
        if (r.type != s_curve) xs.push_back(r.pt.x);
    }
    ASSERT_GE(xs.size(), 4u);
    for (fixed x : xs) EXPECT_EQ(x % 256, 0) << x;
    // Unhinted, the stem's left edge lies at 5.15 pixels.
    path* raw = new_path();
    ASSERT_EQ(run_glyph(type1_call(), cs_encrypt(plain, 4), raw, true, unit_ctm(s, -s), [](kq_type1_state&) {}), 0);
    // 5.15 * 256 is about 1318, which is 38 past the whole pixel at 1280.
    EXPECT_NE(segments_of(raw)[0].pt.x % 256, 0);
}

TEST_F(Type1Interp, PieceCodesAndGlyphInfo) {
    // The glyph values are 0 for A and 1 for acute; the checks on `pieces` below rely on this
    // order.
    add_glyph("A", square(10, 600, 0, 0, 100));
    add_glyph("acute", square(20, 300, 0, 0, 50));
    const kq_glyph aacute = add_glyph("Aacute", glyphs_plain_aacute());
    standard_subrs();
    add_subr(cs_asm().n(0).n(300).n(400).n(65).n(194).esc(6).b);   // subr 4: a seac
    // OtherSubr 3 and stems are stepped over; the seac is found in a subroutine.
    const kq_glyph via_subr = add_glyph("Aring", cs_asm().hsbw(0, 610).n(1).n(3).esc(16).n(0).n(10).op(1)
                                                     .callsubr(4).b);
    kq_char codes[2] = {0, 0};
    kq_glyph_data_t gd;
    ASSERT_EQ(glyph_data_proc(font, aacute, &gd), 0);
    EXPECT_EQ(kq_type1_piece_codes(font, &gd, codes), 1);
    EXPECT_EQ(codes[0], 65u);
    EXPECT_EQ(codes[1], 194u);
    ASSERT_EQ(glyph_data_proc(font, via_subr, &gd), 0);
    // Cleared so that the codes found for the previous glyph cannot satisfy the next check.
    codes[0] = codes[1] = 0;
    EXPECT_EQ(kq_type1_piece_codes(font, &gd, codes), 1);
    EXPECT_EQ(codes[1], 194u);
    ASSERT_EQ(glyph_data_proc(font, 0, &gd), 0);
    // A glyph without a seac has no pieces, which is 0 and not an error.
    EXPECT_EQ(kq_type1_piece_codes(font, &gd, codes), 0);

    // 99 is no glyph of this font, so the checks show that both slots were filled. The array
    // belongs to the caller and is handed over through info.pieces.
    kq_glyph pieces[2] = {99, 99};
    kq_glyph_info_t info{};
    info.pieces = pieces;
    ASSERT_EQ(kq_type1_glyph_info(font, aacute, nullptr, GLYPH_INFO_WIDTH0 | GLYPH_INFO_PIECES | GLYPH_INFO_NUM_PIECES,
                                  &info),
              0);
    EXPECT_EQ(info.num_pieces, 2);
    EXPECT_EQ(pieces[0], 0u);
    EXPECT_EQ(pieces[1], 1u);
    // The width comes in character units: 600, not 0.6, although FontMatrix scales by 0.001.
    EXPECT_EQ(info.width[0].x, 600);
    EXPECT_EQ(info.members & (GLYPH_INFO_WIDTH0 | GLYPH_INFO_PIECES | GLYPH_INFO_NUM_PIECES),
              GLYPH_INFO_WIDTH0 | GLYPH_INFO_PIECES | GLYPH_INFO_NUM_PIECES);
    info = {};
    ASSERT_EQ(kq_type1_glyph_info(font, 1, nullptr, GLYPH_INFO_WIDTH1, &info), 0);
    // Glyph 1 is acute, with width 300 and side bearing 20. For writing mode 1 the answer goes
    // into slot 1 of `width`, and `v` holds the side bearing.
    EXPECT_EQ(info.width[1].x, 300);
    EXPECT_EQ(info.v.x, 20);
    EXPECT_TRUE(info.members & GLYPH_INFO_WIDTH1);
    // A glyph that needs a client OtherSubr cannot give its width.
    const kq_glyph needs = add_glyph("B", cs_asm().n(0).n(25).esc(16).hsbw(0, 500).endchar().b);
    info = {};
    EXPECT_EQ(kq_type1_glyph_info(font, needs, nullptr, GLYPH_INFO_WIDTH0, &info), kq_error_rangecheck);
}

TEST_F(Type1Interp, ParentFont) {
    // With no parent set, a font is its own parent.
    EXPECT_EQ(kq_font_parent(font), font);
    kq_font_base other{};
    font->data.parent = &other;
    EXPECT_EQ(kq_font_parent(font), &other);
    // The parent field is still set, but for another font type it must not be consulted.
    font->FontType = ft_TrueType;
    EXPECT_EQ(kq_font_parent(font), font);
}

}  // namespace
}  // namespace corvane::testing
