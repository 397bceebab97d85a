// Unhinted Type 1 outlines against FreeType as an independent oracle: a
// small font written by the test (clear text, eexec part encrypted with our
// own cipher) is loaded by FreeType unscaled and unhinted, and every glyph's
// points and advance equal what our interpreter draws, accented characters
// included.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "base/type1/t1_interp_test_support.h"

#ifdef CORVANE_HAVE_FREETYPE
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

namespace corvane::testing {
namespace {

// Coordinates are whole font units, so the two outlines are compared exactly. `on` is false for
// the control points of a curve.
struct t1ft_point {
    long x, y;
    bool on;
    bool operator==(const t1ft_point& o) const { return x == o.x && y == o.y && on == o.on; }
};
using t1ft_contour = std::vector<t1ft_point>;

// Lets a failed EXPECT_EQ on contours print readable points; only control points carry a mark.
std::ostream& operator<<(std::ostream& os, const t1ft_point& p) {
    return os << "(" << p.x << "," << p.y << (p.on ? "" : " off") << ")";
}

// Drops a closing point equal to the contour's first.
void t1ft_normalize(std::vector<t1ft_contour>& cs) {
    for (t1ft_contour& c : cs) {
        // One renderer may repeat the start point at the end of a contour where the other leaves
        // it out, so both sides pass through here. At most one point goes, and a single-point
        // contour is kept because its first and last points are the same one.
        if (c.size() > 1 && c.back() == c.front()) c.pop_back();
    }
}

// The points of our path, in font units (the path is in 1/256 units).
std::vector<t1ft_contour> t1ft_points_of(const path* p) {
    std::vector<t1ft_contour> out;
    for (const seg_rec& s : segments_of(p)) {
        // Division drops any fraction, toward zero. The test glyphs land on whole units, for
        // example 25600 / 256 = 100.
        const auto unit = [](fixed v) { return static_cast<long>(v / 256); };
        switch (s.type) {
            // A start segment opens a contour. The line and curve cases append to out.back(), so
            // they need one before them.
            case s_start:
                out.push_back({{unit(s.pt.x), unit(s.pt.y), true}});
                break;
            case s_line:
                out.back().push_back({unit(s.pt.x), unit(s.pt.y), true});
                break;
            // A cubic gives two control points and then its end point, the same order in which
            // FreeType lists it.
            case s_curve:
                out.back().push_back({unit(s.p1.x), unit(s.p1.y), false});
                out.back().push_back({unit(s.p2.x), unit(s.p2.y), false});
                out.back().push_back({unit(s.pt.x), unit(s.pt.y), true});
                break;
            default:
                break;
        }
    }
    std::vector<t1ft_contour> kept;
    for (t1ft_contour& c : out) {
        // A moveto with nothing drawn after it leaves a lone point, which is dropped here. This
        // runs before normalizing, which can itself shorten a contour to one point.
        if (c.size() > 1) kept.push_back(std::move(c));
    }
    t1ft_normalize(kept);
    return kept;
}

std::string t1ft_hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    char buf[3];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Two digits and the terminating NUL fill buf exactly. A line break follows each 32 bytes,
        // giving lines of 64 digits.
        std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
        out += buf;
        if (i % 32 == 31) out += '\n';
    }
    return out + "\n";
}

// Every charstring is stored twice: unencrypted here, for the font program FreeType parses, and in
// the fixture's own font, for our interpreter. Adding glyphs and subroutines only through glyph()
// and subr() keeps the two fonts the same.
class Type1FreeType : public type1_font_fixture {
protected:
    std::vector<std::pair<std::string, cs_bytes>> plain_glyphs;
    std::vector<cs_bytes> plain_subrs;

    void glyph(const std::string& name, const cs_asm& a) {
        plain_glyphs.emplace_back(name, a.b);
        add_glyph(name, a.b);
    }
    void subr(const cs_asm& a) {
        plain_subrs.push_back(a.b);
        add_subr(a.b);
    }

    // A font program with a hex eexec part.
    std::string font_program() const {
        std::string clear =
            "%!PS-AdobeFont-1.0: TestType1 001.000\n"
            "11 dict begin\n"
            "/FontInfo 2 dict dup begin /FullName (TestType1) readonly def /Weight (Regular) readonly def end "
            "readonly def\n"
            "/FontName /TestType1 def\n"
            "/Encoding StandardEncoding def\n"
            "/PaintType 0 def\n"
            "/FontType 1 def\n"
            "/FontMatrix [0.001 0 0 0.001 0 0] readonly def\n"
            "/FontBBox {-100 -300 2200 1000} readonly def\n"
            "currentdict end\n"
            "currentfile eexec\n";
        // The clear part leaves the font dictionary on the operand stack, and this text builds on
        // it. The lenIV of 4 must match the 4 passed to cs_encrypt below.
        std::string priv =
            "dup /Private 9 dict dup begin\n"
            "/RD {string currentfile exch readstring pop} executeonly def\n"
            "/ND {noaccess def} executeonly def\n"
            "/NP {noaccess put} executeonly def\n"
            "/BlueValues [-10 0 700 710] def\n"
            "/MinFeature {16 16} def\n"
            "/lenIV 4 def\n"
            "/password 5839 def\n";
        priv += "/Subrs " + std::to_string(plain_subrs.size()) + " array\n";
        for (std::size_t i = 0; i < plain_subrs.size(); ++i) {
            const cs_bytes e = cs_encrypt(plain_subrs[i], 4);
            // RD reads exactly the stated number of raw bytes, starting after the single space
            // that follows it, so the length must be that of the encrypted string.
            priv += "dup " + std::to_string(i) + " " + std::to_string(e.size()) + " RD ";
            priv.append(e.begin(), e.end());
            priv += " NP\n";
        }
        // The ND defines Subrs. Below the new entry the stack then holds the font, /Private and
        // its dictionary, so `2 index` fetches the font to receive CharStrings.
        priv += "ND\n2 index /CharStrings " + std::to_string(plain_glyphs.size()) + " dict dup begin\n";
        for (const auto& [name, plain] : plain_glyphs) {
            const cs_bytes e = cs_encrypt(plain, 4);
            priv += "/" + name + " " + std::to_string(e.size()) + " RD ";
            priv.append(e.begin(), e.end());
            priv += " ND\n";
        }
        // The two puts store CharStrings and then Private in the font, undoing the stack in
        // reverse order.
        priv += "end\nend\nreadonly put\nnoaccess put\ndup /FontName get exch definefont pop\n"
                "mark currentfile closefile\n";
        // An eexec reader discards the first four decrypted bytes, so four filler bytes go in
        // front.
        std::vector<std::uint8_t> plain(4, 0);
        plain.insert(plain.end(), priv.begin(), priv.end());
        std::vector<std::uint8_t> enc(plain.size());
        std::uint16_t key = crypt_eexec_seed;
        kq_type1_encrypt(enc.data(), plain.data(), static_cast<std::uint32_t>(plain.size()), &key);
        std::string out = clear + t1ft_hex(enc);
        // The customary trailer of 512 zeros, as 8 lines of 64, ends in cleartomark.
        for (int i = 0; i < 8; ++i) out += std::string(64, '0') + "\n";
        return out + "cleartomark\n";
    }

    void build_font() {
        // The flex and hint-replacement subroutines, then drawing helpers.
        subr(cs_asm().n(3).n(0).esc(16).esc(17).esc(17).esc(33).op(11));
        // Charstrings call subroutines by position, so the order of these calls must not change.
        // This one, number 1, starts a flex; number 2 records one flex point after each rmoveto.
        subr(cs_asm().n(0).n(1).esc(16).op(11));
        subr(cs_asm().n(0).n(2).esc(16).op(11));
        // Number 3 only returns: it is the conventional target when an interpreter declines hint
        // replacement.
        subr(cs_asm().op(11));
        subr(cs_asm().n(40).n(60).op(1).n(300).n(50).op(3).op(11));   // 4: new hints
        subr(cs_asm().rlineto(100, 0).rlineto(0, 100).op(11));         // 5: two lines
        subr(cs_asm().callsubr(5).rlineto(-50, 50).op(11));            // 6: nested

        glyph(".notdef", cs_asm().hsbw(0, 500).endchar());
        glyph("space", cs_asm().hsbw(0, 250).endchar());
        // closepath leaves the current point alone, so the second contour starts from (580,0) and
        // not from (20,0): 580 + 180 gives (760,200).
        glyph("A", cs_asm().hsbw(20, 600).rmoveto(0, 0).rlineto(280, 700).rlineto(280, -700).closepath()
                       .rmoveto(180, 200).rlineto(100, 250).rlineto(100, -250).closepath().endchar());
        glyph("acute", cs_asm().hsbw(60, 300).rmoveto(0, 550).rlineto(120, 150).rrcurveto(20, 10, 30, -10, 10, -30)
                           .closepath().endchar());
        // The seac operands are asb, adx, ady, base code and accent code; 65 is A and 194 acute in
        // the standard encoding. The accent shifts by 20 + 200 - 60 = 160 across and 100 up, so
        // its first point (60,550) lands on (220,650).
        glyph("Aacute", cs_asm().hsbw(20, 600).n(60).n(200).n(100).n(65).n(194).esc(6));
        // Here asb is 10 while grave's own hsbw says 40, so confusing the two would move the
        // accent by 30 units. The shift is 20 + 150 - 10 = 160.
        glyph("Agrave", cs_asm().hsbw(20, 600).n(10).n(150).n(120).n(65).n(193).esc(6));
        glyph("grave", cs_asm().hsbw(40, 300).rmoveto(10, 560).rlineto(100, 140).rlineto(60, -20).closepath()
                           .endchar());
        // The stems are there to show that hints leave an unhinted outline alone. Operator 31
        // starts its curve horizontally and ends it vertically, operator 30 the reverse: (350,0)
        // to (500,270) to (230,420).
        glyph("B", cs_asm().hsbw(50, 620).n(0).n(50).op(1).n(650).n(50).op(1).n(0).n(80).op(3).rmoveto(0, 0)
                       .hlineto(300).n(150).n(0).n(120).n(150).op(31).n(150).n(-120).n(0).n(-150).op(30)
                       .hlineto(-300).closepath().endchar());
        // The four curves return to the start, (340,0), before closepath, so this contour depends
        // on t1ft_normalize.
        glyph("C", cs_asm().hsbw(40, 640).rmoveto(300, 0).rrcurveto(150, 0, 250, 100, 250, 350)
                       .rrcurveto(0, 250, -100, 350, -250, 350).rrcurveto(-150, 0, -300, -100, -300, -350)
                       .rrcurveto(0, -250, 150, -350, 300, -350).closepath().endchar());
        // Uses the three-stem hints and dotsection. Only three sides are drawn; closepath supplies
        // the fourth.
        glyph("D", cs_asm().hsbw(30, 660).n(0).n(40).n(330).n(40).n(660).n(40).esc(2).n(0).n(60).n(250).n(60)
                       .n(500).n(60).esc(1).esc(0).rmoveto(0, 0).hlineto(560).vlineto(700).hlineto(-560)
                       .closepath().endchar());
        // Hint replacement in mid-contour: OtherSubr 3 receives 4, and the pop returns the number
        // of the subroutine to call. Either 4 or 3 leaves the points unchanged, since neither
        // draws.
        glyph("E", cs_asm().hsbw(60, 560).n(0).n(50).op(1).rmoveto(0, 0).hlineto(400).vlineto(50).n(4).n(1).n(3)
                       .esc(16).esc(17).op(10).hlineto(-340).vlineto(600).n(340).op(6).vlineto(50).hlineto(-400)
                       .closepath().endchar());
        cs_asm flex;
        flex.hsbw(0, 700).rmoveto(100, 100).callsubr(1);
        // The first move goes to the flex reference point and the other six are the points of two
        // curves. From (100,100) they run through (300,100), the reference, then (150,100),
        // (200,120), (300,120), (400,120), (450,100) and (500,100).
        const int pts[7][2] = {{200, 0}, {-150, 0}, {50, 20}, {100, 0}, {100, 0}, {50, -20}, {50, 0}};
        for (const auto& p : pts) flex.rmoveto(p[0], p[1]).callsubr(2);
        // Subroutine 0 takes the flex height and the absolute end point, which must equal the sum
        // of the moves above, (500,100).
        flex.n(50).n(500).n(100).callsubr(0).rlineto(0, 300).rlineto(-400, 0).closepath().endchar();
        glyph("F", flex);
        glyph("G", cs_asm().hsbw(10, 400).rmoveto(100, 100).callsubr(6).closepath().rmoveto(200, 0).callsubr(5)
                       .closepath().endchar());
        // Operands made by div: 1000 / 10 = 100 across, then 3000 / 10 = 300 up.
        glyph("H", cs_asm().hsbw(0, 500).rmoveto(50, 0).n(1000).n(10).esc(12).n(0).op(5).n(3000).n(10).esc(12)
                       .op(7).n(-100).op(6).closepath().endchar());
        // 2000 and -1500 lie beyond the two-byte number range of -1131 to 1131, so they need the
        // five-byte form.
        glyph("I", cs_asm().hsbw(0, 2200).rmoveto(0, 0).n(2000).op(6).n(-1500).op(7).hlineto(-2000).closepath()
                       .endchar());
        // sbw sets a vertical side bearing too, so the contour starts at (30,10).
        glyph("J", cs_asm().n(30).n(10).n(700).n(0).esc(7).rmoveto(0, 0).hlineto(300).vlineto(300).closepath()
                       .endchar());
        // Two moves in a row add up, and the first contour starts at (100,200). The later move
        // starts from the last drawn point, (200,300), giving (200,350).
        glyph("K", cs_asm().hsbw(0, 600).n(100).op(22).n(200).op(4).hlineto(100).vlineto(100).closepath()
                       .n(50).op(4).hlineto(100).vlineto(100).closepath().endchar());
        glyph("L", cs_asm().hsbw(0, 600).rmoveto(100, 0).rrcurveto(100, 0, 200, 100, 200, 200)
                       .rrcurveto(0, 100, -100, 200, -200, 200).rrcurveto(-100, -100, -100, -300, 0, -400)
                       .closepath().endchar());
        glyph("cedilla", cs_asm().hsbw(100, 300).rmoveto(0, -200).rlineto(50, 150).rlineto(50, -150).closepath()
                             .endchar());
        glyph("Ccedilla", cs_asm().hsbw(40, 640).n(100).n(200).n(0).n(67).n(203).esc(6));
        // Both quotients, 250 and 250, wait on the stack together for one rlineto.
        glyph("Lslash", cs_asm().hsbw(0, 600).rmoveto(0, 0).n(1000).n(4).esc(12).n(500).n(2).esc(12).op(5)
                            .rlineto(100, -250).closepath().endchar());
    }
};

TEST_F(Type1FreeType, UnhintedOutlinesAndAdvancesEqualFreeType) {
    build_font();
    // FreeType reads the font from this buffer without copying it, so the string must outlive the
    // face.
    const std::string program = font_program();
    FT_Library lib = nullptr;
    ASSERT_EQ(FT_Init_FreeType(&lib), 0);
    FT_Face face = nullptr;
    ASSERT_EQ(FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte*>(program.data()),
                                 static_cast<FT_Long>(program.size()), 0, &face),
              0);
    EXPECT_EQ(face->num_glyphs, static_cast<FT_Long>(plain_glyphs.size()));
    int compared = 0;
    for (std::size_t g = 0; g < names.size(); ++g) {
        const std::string& name = names[g];
        // Glyphs are matched by name because FreeType's order may differ from ours. Index 0 means
        // either .notdef or an unknown name, hence the check below.
        const FT_UInt index = FT_Get_Name_Index(face, const_cast<FT_String*>(name.c_str()));
        ASSERT_TRUE(index != 0 || name == ".notdef") << name;
        ASSERT_EQ(FT_Load_Glyph(face, index, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING), 0) << name;
        const FT_Outline& o = face->glyph->outline;
        std::vector<t1ft_contour> theirs;
        int first = 0;
        for (int c = 0; c < o.n_contours; ++c) {
            t1ft_contour contour;
            // contours[c] is the index of the contour's last point, so the bound is inclusive and
            // the next contour starts one later.
            for (int i = first; i <= o.contours[c]; ++i)
                contour.push_back({o.points[i].x, o.points[i].y, FT_CURVE_TAG(o.tags[i]) == FT_CURVE_TAG_ON});
            first = o.contours[c] + 1;
            theirs.push_back(contour);
        }
        t1ft_normalize(theirs);

        path* out = new_path();
        kq_glyph_data_t gd;
        ASSERT_EQ(glyph_data_proc(font, g, &gd), 0);
        const cs_bytes bytes(gd.bits.data, gd.bits.data + gd.bits.size);
        ASSERT_EQ(run_glyph(type1_call(), bytes, out, true, unit_ctm(), [](kq_type1_state&) {}), 0) << name;
        EXPECT_EQ(t1ft_points_of(out), theirs) << name;
        EXPECT_EQ(st.advance_x / 256, face->glyph->metrics.horiAdvance) << name;
        compared++;
    }
    // Catches a loop that skipped glyphs; update the number when build_font gains or loses one.
    EXPECT_EQ(compared, 21);
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
}

}  // namespace
}  // namespace corvane::testing

#endif  // CORVANE_HAVE_FREETYPE
