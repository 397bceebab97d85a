// Type 1 to Type 2 charstring conversion: the written operators for each
// conversion rule (read back by a small Type 2 tokenizer of the test's own),
// the errors of malformed charstrings, the stem limit, and a round trip:
// every glyph of the test font converted and run through the Type 2
// interpreter draws what the Type 1 interpreter draws from the source.
#include "base/fontwrite/psf_t1_to_t2.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/fontwrite/psf_type1_test_support.h"

namespace corvane::testing {
namespace {

// The Type 2 charstring as text: numbers in decimal (16.16 values with
// their fraction), operators by name, each hint mask as "hintmask" and its
// bytes in hex.
std::string t1t2_tokens(const std::string& cs, int mask_bytes) {
    // Indexed by the operator byte. Codes without a name here print as op and their number, so an
    // unexpected operator shows up in the compared text instead of being skipped.
    static const char* const ops[32] = {
        "op0",     "hstem",   "op2",     "vstem",     "vmoveto",    "rlineto",    "hlineto",   "vlineto",
        "rrcurveto", "op9",   "callsubr", "return",   "escape",     "op13",       "endchar",   "op15",
        "op16",    "op17",    "hstemhm", "hintmask",  "cntrmask",   "rmoveto",    "hmoveto",   "vstemhm",
        "rcurveline", "rlinecurve", "vvcurveto", "hhcurveto", "shortint", "callgsubr", "vhcurveto",
        "hvcurveto"};
    std::ostringstream out;
    const auto* p = reinterpret_cast<const std::uint8_t*>(cs.data());
    const auto* end = p + cs.size();
    bool space = false;
    // Called once before each token, so tokens are parted by a single space with none at either
    // end. The expected strings depend on this.
    const auto sep = [&]() {
        if (space) out << ' ';
        space = true;
    };
    while (p < end) {
        const int b = *p++;
        sep();
        // One-byte integers are centred on 139: byte 32 is -107, 139 is 0 and 246 is 107.
        if (b >= 32 && b <= 246) {
            out << b - 139;
        } else if (b >= 247 && b <= 250 && p < end) {
            // Two-byte positives cover 108 to 1131. The width 500 is held as 248 136: (248 - 247)
            // * 256 + 136 + 108.
            out << (b - 247) * 256 + *p++ + 108;
        } else if (b >= 251 && b <= 254 && p < end) {
            // The mirror of the positive form, covering -108 (251 0) down to -1131 (254 255).
            out << -(b - 251) * 256 - *p++ - 108;
        } else if (b == 28 && end - p >= 2) {
            // The cast to 16 bits restores the sign: ff 38 reads as 65336 and prints as -200.
            out << static_cast<std::int16_t>((p[0] << 8) | p[1]);
            p += 2;
        } else if (b == 255 && end - p >= 4) {
            const auto v = static_cast<std::int32_t>((std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                                     (std::uint32_t{p[2]} << 8) | p[3]);
            p += 4;
            // A 16.16 number prints its fraction: 00 00 80 00 is 32768 / 65536, or 0.5.
            out << v / 65536.0;
        } else if (b == 12 && p < end) {
            const int e = *p++;
            out << (e == 35 ? "flex" : e == 24 ? "mul" : e == 10 ? "add" : "esc" + std::to_string(e));
        } else if (b == 19) {
            out << "hintmask";
            // The mask's length is not stored in the charstring; it follows from the number of
            // stems, one bit each, rounded up to whole bytes. The caller must therefore pass the
            // right count, or mask bytes would be read as numbers and operators.
            for (int i = 0; i < mask_bytes && p < end; ++i) {
                char hex[8];
                std::snprintf(hex, sizeof hex, " %02x", *p++);
                out << hex;
            }
        } else {
            out << ops[b & 31];
        }
    }
    return out.str();
}

// Runs the converter on hand-assembled charstrings. A test builds one with cs_asm, convert() gives
// it the form the font holds and collects the output in memory, and tokens() turns the result into
// text that can be compared.
class T1ToT2 : public psf_type1_font_fixture {
protected:
    // The conversion of a charstring as the font holds it.
    std::string convert(const cs_bytes& plain, int* pcode) {
        // The converter reads charstrings as the font stores them, so the plain bytes are
        // encrypted first, with the lenIV the font has at that moment. The font must still be set
        // up as Type 1 when this is called.
        const cs_bytes held = cs_encrypt(plain, font->data.lenIV);
        const written w = write_to_memory([&](stream* s, int*) {
            kq_glyph_data_t gd;
            kq_glyph_data_from_string(&gd, held.data(), static_cast<std::uint32_t>(held.size()), nullptr);
            return psf_convert_type1_to_type2(s, &gd, font);
        });
        *pcode = w.code;
        return w.bytes;
    }
    // For charstrings expected to convert without error. A failing code is reported but does not
    // stop the test, so the text comparison still shows how far the output got. mask_bytes must
    // match the glyph's stem count; 0 suits glyphs without hint masks.
    std::string tokens(const cs_asm& a, int mask_bytes = 0) {
        int code = 0;
        const std::string out = convert(a.b, &code);
        EXPECT_EQ(code, 0);
        return t1t2_tokens(out, mask_bytes);
    }
};

TEST_F(T1ToT2, EachRuleWritesTheDenserType2Form) {
    struct row {
        const char* what;
        cs_asm in;
        const char* out;
    };
    // Some expected numbers are derived. For seac, the accent offset is 20 + 200 - 60 = 160: the
    // glyph's side bearing plus the given offset, less the accent's side bearing. Vertical stems
    // move by the side bearing, so 10 becomes 20 in the row with side bearing 10. 40000 is split
    // as 39 * 1024 + 64. In the curve closing an alternating run, the last curve ends in neither
    // axis direction, so its extra operand comes last: 5 6 for a final vector of (6, 5).
    const row rows[] = {
        {"width and side bearing go to the first move",
         cs_asm().hsbw(0, 500).rmoveto(100, 100).rlineto(50, 0).closepath().endchar(),
         "500 100 100 rmoveto 50 0 rlineto endchar"},
        {"a zero width is not written", cs_asm().hsbw(0, 0).rmoveto(100, 100).rlineto(50, 0).closepath().endchar(),
         "100 100 rmoveto 50 0 rlineto endchar"},
        {"side bearing added to the move", cs_asm().hsbw(30, 500).rmoveto(70, 100).rlineto(5, 5).endchar(),
         "500 100 100 rmoveto 5 5 rlineto endchar"},
        {"drawing before any move: a move to the side bearing", cs_asm().hsbw(30, 500).rlineto(100, 0).endchar(),
         "500 30 hmoveto 100 0 rlineto endchar"},
        {"sbw side bearing in both directions",
         cs_asm().n(30).n(20).n(500).n(0).esc(7).rlineto(100, 0).endchar(),
         "500 30 20 rmoveto 100 0 rlineto endchar"},
        {"move after closepath", cs_asm().hsbw(0, 0).rmoveto(0, 10).rlineto(1, 2).closepath().rlineto(3, 4).endchar(),
         "10 vmoveto 1 2 rlineto 0 vmoveto 3 4 rlineto endchar"},
        {"two rlineto become one", cs_asm().hsbw(0, 0).rmoveto(5, 5).rlineto(1, 2).rlineto(3, 4).endchar(),
         "5 5 rmoveto 1 2 3 4 rlineto endchar"},
        {"rlineto after rrcurveto: rcurveline",
         cs_asm().hsbw(0, 0).rmoveto(5, 5).rrcurveto(1, 2, 3, 4, 5, 6).rlineto(7, 8).endchar(),
         "5 5 rmoveto 1 2 3 4 5 6 7 8 rcurveline endchar"},
        {"rrcurveto after rlineto: rlinecurve",
         cs_asm().hsbw(0, 0).rmoveto(5, 5).rlineto(7, 8).rrcurveto(1, 2, 3, 4, 5, 6).endchar(),
         "5 5 rmoveto 7 8 1 2 3 4 5 6 rlinecurve endchar"},
        {"rrcurveto runs merge",
         cs_asm().hsbw(0, 0).rmoveto(5, 5).rrcurveto(1, 2, 3, 4, 5, 6).rrcurveto(6, 5, 4, 3, 2, 1).endchar(),
         "5 5 rmoveto 1 2 3 4 5 6 6 5 4 3 2 1 rrcurveto endchar"},
        {"alternating lines", cs_asm().hsbw(0, 0).rmoveto(5, 5).hlineto(10).vlineto(20).hlineto(30).vlineto(40)
                                  .endchar(),
         "5 5 rmoveto 10 20 30 40 hlineto endchar"},
        {"vertical lines then horizontal", cs_asm().hsbw(0, 0).rmoveto(5, 5).vlineto(10).hlineto(20).hlineto(30)
                                               .endchar(),
         "5 5 rmoveto 10 20 vlineto 30 hlineto endchar"},
        {"alternating curves",
         cs_asm().hsbw(0, 0).rmoveto(5, 5).n(1).n(2).n(3).n(4).op(30).n(5).n(6).n(7).n(8).op(31).endchar(),
         "5 5 rmoveto 1 2 3 4 5 6 7 8 vhcurveto endchar"},
        {"a curve closing an alternating run",
         cs_asm().hsbw(0, 0).rmoveto(5, 5).n(1).n(2).n(3).n(4).op(30).rrcurveto(9, 0, 8, 7, 6, 5).endchar(),
         "5 5 rmoveto 1 2 3 4 9 8 7 5 6 vhcurveto endchar"},
        {"seac: endchar with the accent offset by the side bearings",
         cs_asm().hsbw(20, 600).n(60).n(200).n(100).n(65).n(194).esc(6), "600 160 100 65 194 endchar"},
        {"stems without replacement declared once",
         cs_asm().hsbw(10, 500).n(0).n(50).op(1).n(10).n(20).op(3).rmoveto(0, 0).rlineto(5, 5).endchar(),
         "500 0 50 hstem 20 20 vstem 10 hmoveto 5 5 rlineto endchar"},
        {"numbers beyond 16 bits", cs_asm().hsbw(0, 0).rmoveto(0, 0).n(40000).n(0).op(5).endchar(),
         "0 vmoveto 39 1024 mul 64 add 0 rlineto endchar"},
        {"fractions from div", cs_asm().hsbw(0, 0).rmoveto(0, 0).n(1).n(2).esc(12).n(0).op(5).endchar(),
         "0 vmoveto 0.5 0 rlineto endchar"},
    };
    // Every row is checked even after a failure, and the row's description names the one that
    // failed.
    for (const row& r : rows) EXPECT_EQ(tokens(r.in), r.out) << r.what;
}

TEST_F(T1ToT2, HintReplacementBecomesStemHintsAndMasks) {
    // Four empty subroutines take numbers 0 to 3, so the one holding the replacement stems is
    // number 4, the number the glyph below passes.
    subr(cs_asm());
    subr(cs_asm());
    subr(cs_asm());
    subr(cs_asm());
    subr(cs_asm().n(40).n(60).op(1).n(300).n(50).op(3).op(11));
    // The sequence 4 1 3 callothersubr, pop, callsubr is Type 1 hint replacement: other subroutine
    // 3 receives the number 4, pop brings it back, and the call then runs subroutine 4 with the
    // new stems.
    const cs_asm g = cs_asm().hsbw(0, 500).n(0).n(50).op(1).n(10).n(20).op(3).rmoveto(0, 0).rlineto(100, 0)
                         .n(4).n(1).n(3).esc(16).esc(17).op(10).rlineto(0, 100).endchar();
    // Stems are written as the distance from the previous stem's far edge, then the width: 40 - 50
    // = -10 and 300 - 30 = 270. Mask bits follow the declared order (0, 40, 10, 300), so a0 (1010)
    // turns on the first stem of each direction and 50 (0101) the replacements. The mask between
    // the two lines also keeps them from merging into one rlineto.
    EXPECT_EQ(tokens(g, 1),
              "500 0 50 -10 60 hstemhm 10 20 270 50 vstemhm hintmask a0 0 vmoveto 100 0 rlineto "
              "hintmask 50 0 100 rlineto endchar");
    // A dot section drops the active hints and brings them back after it.
    const cs_asm d = cs_asm().hsbw(0, 500).n(0).n(50).op(1).rmoveto(0, 0).esc(0).rlineto(10, 0).esc(0)
                         .rlineto(0, 10).endchar();
    // A lone stem is still declared with hstemhm because masks follow. Mask 80 has its bit set, 00
    // has none, and the second dot section operator restores 80.
    EXPECT_EQ(tokens(d, 1), "500 0 50 hstemhm hintmask 80 0 vmoveto hintmask 00 10 0 rlineto hintmask 80 0 10 "
                            "rlineto endchar");
}

TEST_F(T1ToT2, FlexBecomesOneFlexOperator) {
    build_test_font();
    kq_glyph_data_t gd;
    ASSERT_EQ(glyph_data_proc(font, glyph_of("F"), &gd), 0);
    const written w = write_to_memory([&](stream* s, int*) { return psf_convert_type1_to_type2(s, &gd, font); });
    EXPECT_EQ(w.code, 0);
    // The flex takes 13 operands: six point deltas, which here add up to (400, 0), and the flex
    // depth 50.
    EXPECT_EQ(t1t2_tokens(w.bytes, 0),
              "700 100 100 rmoveto 50 0 50 20 100 0 100 0 50 -20 50 0 50 flex 0 300 -400 0 rlineto endchar");
}

TEST_F(T1ToT2, MalformedCharstringsFailCleanly) {
    subr(cs_asm().callsubr(0).op(11));   // 0 calls itself
    struct row {
        const char* what;
        cs_asm in;
        int code;
    };
    // Forty-nine numbers with no operator between them to clear the stack.
    cs_asm full;
    for (int i = 0; i < 49; ++i) full.n(1);
    // The expected code tells the two groups of errors apart: invalidfont for charstrings that
    // break the reader's rules, rangecheck for operators or subroutines used where they do not
    // fit. In the flex point row, other subroutine 1 opens the flex, but the next move is followed
    // by a line instead of other subroutine 2.
    const row rows[] = {
        {"undefined code 0", cs_asm().hsbw(0, 0).op(0).endchar(), kq_error_invalidfont},
        {"undefined code 2", cs_asm().hsbw(0, 0).op(2).endchar(), kq_error_invalidfont},
        {"undefined code 17", cs_asm().hsbw(0, 0).op(17).endchar(), kq_error_invalidfont},
        {"no endchar", cs_asm().hsbw(0, 500).rmoveto(1, 1), kq_error_invalidfont},
        {"operand stack overflow", full.endchar(), kq_error_invalidfont},
        {"missing operands", cs_asm().hsbw(0, 0).op(5).endchar(), kq_error_invalidfont},
        {"unexpected pop", cs_asm().hsbw(0, 0).esc(17).endchar(), kq_error_rangecheck},
        {"unsupported othersubr", cs_asm().hsbw(0, 0).n(0).n(7).esc(16).endchar(), kq_error_rangecheck},
        {"unknown escape", cs_asm().hsbw(0, 0).esc(20).endchar(), kq_error_rangecheck},
        {"flex point without its othersubr",
         cs_asm().hsbw(0, 0).rmoveto(1, 1).n(0).n(1).esc(16).rmoveto(2, 2).rlineto(3, 3).endchar(),
         kq_error_rangecheck},
        {"flex end without its points", cs_asm().hsbw(0, 0).n(50).n(1).n(1).n(3).n(0).esc(16).endchar(),
         kq_error_rangecheck},
        {"subroutines nested without end", cs_asm().hsbw(0, 0).callsubr(0).endchar(), kq_error_invalidfont},
        {"subroutine past the end", cs_asm().hsbw(0, 0).callsubr(9).endchar(), kq_error_rangecheck},
    };
    for (const row& r : rows) {
        int code = 0;
        // The returned bytes are ignored, since a failed conversion may leave part of its output
        // behind.
        convert(r.in.b, &code);
        EXPECT_EQ(code, r.code) << r.what;
    }
}

TEST_F(T1ToT2, Stem97IsDroppedAndReportedOncePerFont) {
    cs_asm g;
    g.hsbw(0, 0);
    // Stem i spans i * 10 to i * 10 + 5, so each one starts 5 units after the previous one ends.
    for (int i = 0; i < 97; ++i) g.n(i * 10).n(5).op(1);
    g.rmoveto(0, 0).rlineto(1, 1).endchar();
    int code = -1;
    const std::string out = convert(g.b, &code);
    ASSERT_EQ(code, 0);
    // 96 stems as (low - previous high, width) pairs in runs of at most 48
    // operands; each run counts from 0 again.
    std::string e2;
    // The first stem of a run is written by its own position, such as 240 5 for stem 24, and the
    // others as 5 5. The loop adds hstem before stems 24, 48 and 72; the fourth hstem is added in
    // the comparison below.
    for (int i = 0, run = 0; i < 96; ++i, ++run) {
        if (i > 0 && i % 24 == 0) {
            e2 += " hstem";
            run = 0;
        }
        e2 += run == 0 ? (i ? " " : "") + std::to_string(i * 10) + " 5" : " 5 5";
    }
    EXPECT_EQ(t1t2_tokens(out, 0), e2 + " hstem 0 vmoveto 1 1 rlineto endchar");
    const std::string err = env.take_err();
    EXPECT_NE(err.find("TestType1"), std::string::npos) << err;
    // The same font converted again must stay silent, so the report is remembered beyond a single
    // conversion.
    convert(g.b, &code);
    EXPECT_EQ(env.take_err(), "");
}

// ---- Round trip -----------------------------------------------------------------------

struct t1t2_point {
    fixed x, y;
    bool on;
    // Exact comparison with no tolerance: the converted glyph must reach the very same fixed-point
    // coordinates.
    bool operator==(const t1t2_point& o) const { return x == o.x && y == o.y && on == o.on; }
};
// Lets a failed comparison print points in font units (the coordinates have 8 fraction bits)
// instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const t1t2_point& p) {
    return os << "(" << p.x / 256.0 << "," << p.y / 256.0 << (p.on ? "" : " off") << ")";
}
using t1t2_contour = std::vector<t1t2_point>;

// The path's contours as points; a closing point equal to the first is dropped.
std::vector<t1t2_contour> t1t2_contours(const path* p) {
    std::vector<t1t2_contour> out;
    for (const seg_rec& s : segments_of(p)) {
        switch (s.type) {
            case s_start:
                // Lines and curves append to the last contour, so a path must begin each contour
                // with a start segment.
                out.push_back({{s.pt.x, s.pt.y, true}});
                break;
            case s_line:
                out.back().push_back({s.pt.x, s.pt.y, true});
                break;
            case s_curve:
                out.back().push_back({s.p1.x, s.p1.y, false});
                out.back().push_back({s.p2.x, s.p2.y, false});
                out.back().push_back({s.pt.x, s.pt.y, true});
                break;
            default:
                break;
        }
    }
    std::vector<t1t2_contour> kept;
    for (t1t2_contour& c : out) {
        // A source may draw its last line back to the start or leave that to the closing; both
        // then compare equal.
        if (c.size() > 1 && c.back() == c.front()) c.pop_back();
        // Contours left with a single point draw nothing and are dropped, so extra moves on either
        // side do not count as a difference.
        if (c.size() > 1) kept.push_back(c);
    }
    return kept;
}

TEST_F(T1ToT2, ConvertedGlyphsDrawWhatTheirSourcesDraw) {
    build_test_font();
    // The Type 1 outlines and advances.
    std::vector<std::vector<t1t2_contour>> t1_paths;
    std::vector<fixed> t1_advances;
    for (const auto& [name, plain] : plain_glyphs) {
        path* out = new_path();
        ASSERT_EQ(run1(plain, out), 0) << name;
        t1_paths.push_back(t1t2_contours(out));
        // The state holds only the latest run's advance, so it is saved before the next glyph
        // runs.
        t1_advances.push_back(st.advance_x);
    }
    // Every glyph converted; the font then holds the Type 2 charstrings.
    std::map<std::string, cs_bytes> converted;
    // All glyphs are converted before the font is changed below, because convert() encrypts with
    // the font's current lenIV and the converter needs the Type 1 setup.
    for (const auto& [name, plain] : plain_glyphs) {
        int code = -1;
        const std::string out = convert(plain, &code);
        ASSERT_EQ(code, 0) << name;
        converted[name] = cs_bytes(out.begin(), out.end());
    }
    font->FontType = ft_encrypted2;
    // The converted charstrings are plain, with no encryption and no leading bytes to skip.
    font->data.lenIV = -1;
    font->data.interpret = kq_type2_interpret_proc;
    glyphs = converted;
    const auto type2 = [](kq_type1_state* s, const kq_glyph_data_t* g) { return kq_type2_interpret(s, g); };
    // Walks plain_glyphs in the same order as the first loop, so index i picks the matching Type 1
    // outline and advance.
    for (std::size_t i = 0; i < plain_glyphs.size(); ++i) {
        const std::string& name = plain_glyphs[i].first;
        path* out = new_path();
        ASSERT_EQ(run_glyph(type2, converted[name], out, true, unit_ctm(), [](kq_type1_state&) {}), 0) << name;
        EXPECT_EQ(t1t2_contours(out), t1_paths[i]) << name;
        EXPECT_EQ(st.advance_x, t1_advances[i]) << name;
    }
}

}  // namespace
}  // namespace corvane::testing
