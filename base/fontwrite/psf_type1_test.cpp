// The Type 1 font writer: the clear text byte for byte, the Private part
// decrypted with our own cipher and read back, the option bits, the section
// lengths, and the written fonts loaded by FreeType as an independent
// oracle (hexadecimal single-file form and segmented binary form made from
// the lengths, whole font and subset): every glyph's unhinted outline and
// advance equal what our Type 1 interpreter draws from the source font.
// Also the Type 1 glyph-data pair of the writer services.
#include "base/fontwrite/psf_type1.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/core/unique_id.h"
#include "base/fontwrite/psf_enum.h"
#include "base/fontwrite/psf_type1_test_support.h"

#ifdef CORVANE_HAVE_FREETYPE
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#endif

namespace corvane::testing {
namespace {

// The three parts of a written font: clear text, the decrypted Private part
// (lead-in bytes dropped) and the trailer.
struct t1w_parts {
    std::string clear, priv, trailer;
};

// Pairs hex digits into bytes, with hi at -1 while no first digit is waiting: "4a" gives 4 * 16 +
// 10 = 74. Line breaks and other characters are skipped, even between the two digits of a byte.
std::string t1w_unhex(const std::string& hex) {
    std::string out;
    int hi = -1;
    for (char ch : hex) {
        int v;
        if (ch >= '0' && ch <= '9') v = ch - '0';
        else if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
        else continue;
        if (hi < 0) {
            hi = v;
        } else {
            out += static_cast<char>(hi * 16 + v);
            hi = -1;
        }
    }
    return out;
}

// Cuts the font by the reported lengths alone, so a wrong length shows up as damaged text in one
// of the parts. It suits only fonts written with the eexec option, since the middle part is always
// decrypted.
t1w_parts t1w_split(const std::string& font, const int lengths[3], bool hex) {
    t1w_parts p;
    p.clear = font.substr(0, static_cast<std::size_t>(lengths[0]));
    std::string enc = font.substr(static_cast<std::size_t>(lengths[0]), static_cast<std::size_t>(lengths[1]));
    if (hex) enc = t1w_unhex(enc);
    std::vector<std::uint8_t> plain(enc.size());
    std::uint16_t key = crypt_eexec_seed;
    kq_type1_decrypt(plain.data(), reinterpret_cast<const std::uint8_t*>(enc.data()),
                     static_cast<std::uint32_t>(enc.size()), &key);
    // The lead-in bytes are dropped after decryption and not before, because the key for each byte
    // depends on the encrypted bytes ahead of it.
    if (plain.size() >= 4) p.priv.assign(plain.begin() + 4, plain.end());
    p.trailer = font.substr(static_cast<std::size_t>(lengths[0]) + static_cast<std::size_t>(lengths[1]));
    return p;
}

// The charstrings of a Private part: name -> the bytes after "-| ", whose
// stated count is checked against the " |-" that must follow them.
std::map<std::string, std::string> t1w_charstrings(const std::string& priv) {
    std::map<std::string, std::string> out;
    std::size_t at = priv.find("/CharStrings");
    // Each entry starts on a new line with a slash. The search resumes after the counted data, so
    // a "\n/" that happens to occur inside a charstring is not taken for an entry, and the text
    // after the last entry has no line starting with a slash.
    while ((at = priv.find("\n/", at)) != std::string::npos) {
        const std::size_t name_end = priv.find(' ', at + 2);
        const std::string name = priv.substr(at + 2, name_end - at - 2);
        const std::size_t count_end = priv.find(' ', name_end + 1);
        const std::size_t count = std::stoul(priv.substr(name_end + 1, count_end - name_end - 1));
        EXPECT_EQ(priv.substr(count_end, 4), " -| ") << name;
        const std::size_t data = count_end + 4;
        EXPECT_EQ(priv.substr(data + count, 4), " |-\n") << name << ": the stated count is the length";
        out[name] = priv.substr(data, count);
        at = data + count;
    }
    return out;
}

class Type1Writer : public psf_type1_font_fixture {
protected:
    void SetUp() override {
        psf_type1_font_fixture::SetUp();
        // The default value, so that no /BlueFuzz entry appears in the Private text compared
        // below.
        font->data.BlueFuzz = 1;
    }
    // A null subset writes the whole font, which differs from an empty list. The result holds the
    // return code, the bytes and the three lengths.
    written write(int options, const std::vector<kq_glyph>* subset = nullptr,
                  const kq_const_string* alt = nullptr) {
        return write_to_memory([&](stream* s, int* lengths) {
            return psf_write_type1_font(s, font, options, subset ? subset->data() : nullptr,
                                        subset ? static_cast<std::uint32_t>(subset->size()) : 0, alt, lengths);
        });
    }
    // A font of three glyphs and two subroutines.
    void small_font() {
        // Operator 11 is the Type 1 return. Subroutine 0 draws a line and returns, four bytes
        // before encryption; subroutine 1 only returns, one byte.
        subr(cs_asm().rlineto(100, 0).op(11));
        subr(cs_asm().op(11));
        glyph(".notdef", cs_asm().hsbw(0, 500).endchar());
        // Calls subroutine 0 for its first line, so the glyph depends on the subroutines keeping
        // their indexes.
        glyph("A", cs_asm().hsbw(20, 600).rmoveto(0, 0).callsubr(0).rlineto(0, 100).closepath().endchar());
        glyph("space", cs_asm().hsbw(0, 250).endchar());
    }
};

TEST_F(Type1Writer, ClearTextAndPrivatePartByteForByte) {
    small_font();
    // The parentheses have to come out escaped inside the string.
    full_name = "Test Type (One)";
    font->UID.id = 4000123;
    font->data.BlueValues.count = 4;
    const float blues[4] = {-10, 0, 700, 710};
    std::memcpy(font->data.BlueValues.values, blues, sizeof blues);
    font->data.StdHW.count = 1;
    font->data.StdHW.values[0] = 50;
    // WITH_LENIV changes nothing here, since it acts only on a negative lenIV. The expected
    // Private text accordingly has no /lenIV entry.
    const written w = write(WRITE_TYPE1_EEXEC | WRITE_TYPE1_EEXEC_PAD | WRITE_TYPE1_WITH_LENIV);
    ASSERT_EQ(w.code, 0);
    const t1w_parts p = t1w_split(w.bytes, w.lengths, false);
    EXPECT_EQ(p.clear,
              "%!FontType1-1.0: TestType1\n"
              "11 dict begin\n"
              "/FontInfo 5 dict dup begin\n"
              "/FullName (Test Type \\(One\\)) def\n"
              "end readonly def\n"
              "/FontName /TestType1 def\n"
              "/Encoding StandardEncoding def\n"
              "/FontMatrix [0.001 0 0 0.001 0 0] readonly def\n"
              "/UniqueID 4000123 def\n"
              "/FontBBox {-100 -300 2200 1000} readonly def\n"
              "/FontType 1 def\n"
              "/PaintType 0 def\n"
              "/StrokeWidth 0 def\n"
              "currentdict end\n"
              "currentfile eexec\n");
    std::string expect =
        "dup /Private 17 dict dup begin\n"
        "/-|{string currentfile exch readstring pop}executeonly def\n"
        "/|-{noaccess def}executeonly def\n"
        "/|{noaccess put}executeonly def\n"
        "/BlueValues[-10 0 700 710 ] def\n"
        "/StdHW[50 ] def\n"
        "/UniqueID 4000123 def\n"
        "/MinFeature{16 16} def\n"
        "/password 5839 def\n"
        "/Subrs 2 array\n";
    // The subroutines are expected exactly as the fixture holds them, because this font's
    // charstrings are copied and not encrypted again.
    for (std::size_t i = 0; i < subrs.size(); ++i)
        expect += "dup " + std::to_string(i) + " " + std::to_string(subrs[i].size()) + " -| " +
                  std::string(subrs[i].begin(), subrs[i].end()) + " |\n";
    expect += "|-\n2 index /CharStrings 3 dict dup begin\n";
    // The entries are expected in glyph order, which is the order in which small_font added the
    // names.
    for (const std::string& name : names)
        expect += "/" + name + " " + std::to_string(glyphs[name].size()) + " -| " +
                  std::string(glyphs[name].begin(), glyphs[name].end()) + " |-\n";
    expect += "end\nend\nreadonly put\nnoaccess put\n"
              "dup/FontName get exch definefont pop\n"
              "mark currentfile closefile\n";
    EXPECT_EQ(p.priv, expect);
    std::string trailer;
    for (int i = 0; i < 8; ++i) trailer += "\n" + std::string(64, '0');
    EXPECT_EQ(p.trailer, trailer + "\ncleartomark\n");
    // Eight lines of 65 bytes and the 13 bytes of "\ncleartomark\n".
    EXPECT_EQ(w.lengths[2], 533);
    // The three lengths have to cover the output with no gap and no overlap.
    EXPECT_EQ(static_cast<std::size_t>(w.lengths[0] + w.lengths[1] + w.lengths[2]), w.bytes.size());
}

TEST_F(Type1Writer, EncodingForms) {
    build_test_font();
    struct row {
        int encoding_index, options;
        bool array;
        const char* named;
    };
    // Index 0 is written by name whatever the options, index 1 by name only with the POSTSCRIPT
    // bit, and any other index as an array even with that bit.
    const row rows[] = {
        {0, 0, false, "/Encoding StandardEncoding def\n"},
        {0, WRITE_TYPE1_POSTSCRIPT, false, "/Encoding StandardEncoding def\n"},
        {1, WRITE_TYPE1_POSTSCRIPT, false, "/Encoding ISOLatin1Encoding def\n"},
        {1, 0, true, nullptr},
        {5, WRITE_TYPE1_POSTSCRIPT, true, nullptr},
    };
    for (const row& r : rows) {
        font->encoding_index = r.encoding_index;
        const written w = write(r.options);
        ASSERT_EQ(w.code, 0);
        // No row asks for eexec, so the first length has to be the whole output.
        EXPECT_EQ(w.lengths[1], 0);
        EXPECT_EQ(static_cast<std::size_t>(w.lengths[0]), w.bytes.size());
        if (!r.array) {
            EXPECT_NE(w.bytes.find(r.named), std::string::npos) << r.encoding_index;
            continue;
        }
        // Every named code of the known encoding whose glyph the font has,
        // and nothing else.
        std::string expect = "/Encoding 256 array\n0 1 255 {1 index exch /.notdef put} for\n";
        for (int ch = 0; ch < 256; ++ch) {
            const kq_glyph g = encode_char_proc(font, static_cast<kq_char>(ch), GLYPH_SPACE_NAME);
            // These codes are covered by the fill loop at the head of the array and must not get a
            // line of their own.
            if (g == kq_no_glyph || names[g] == ".notdef") continue;
            expect += "dup " + std::to_string(ch) + " /" + names[g] + " put\n";
        }
        expect += "readonly def\n";
        EXPECT_NE(w.bytes.find(expect), std::string::npos) << r.encoding_index;
        // Checks the expectation itself: if the fixture's encoding yielded no codes, the
        // comparison above would pass with an array that is nearly empty.
        EXPECT_NE(expect.find("dup 65 /A put\n"), std::string::npos);
    }
    // A subset leaves out the codes of the glyphs it does not hold.
    font->encoding_index = 1;
    const std::vector<kq_glyph> subset = {glyph_of("B")};
    const written w = write(0, &subset);
    ASSERT_EQ(w.code, 0);
    // The match runs from the end of the fill loop to "readonly", so code 66 has to be the only
    // one written.
    EXPECT_NE(w.bytes.find("for\ndup 66 /B put\nreadonly def\n"), std::string::npos);
}

TEST_F(Type1Writer, LenIVAndCharstringEncryption) {
    struct row {
        int lenIV, options;
        const char* entry;   // nullptr: none
        bool encrypted;      // charstrings as the font holds them, or encrypted here
    };
    // The first row shows that the option leaves a font with lenIV 4 alone. The other two take the
    // same unencrypted font with and without the option.
    const row rows[] = {
        {4, WRITE_TYPE1_EEXEC | WRITE_TYPE1_WITH_LENIV, nullptr, false},
        {-1, WRITE_TYPE1_EEXEC | WRITE_TYPE1_WITH_LENIV, "/lenIV 0 def\n", true},
        {-1, WRITE_TYPE1_EEXEC, "/lenIV -1 def\n", false},
    };
    for (const row& r : rows) {
        // The fixture adds to these lists, so without clearing them each row would also carry the
        // glyphs of the rows before it.
        glyphs.clear();
        names.clear();
        subrs.clear();
        plain_glyphs.clear();
        plain_subrs.clear();
        // Set before the font is built, because the fixture stores its charstrings in the form
        // that lenIV calls for.
        font->data.lenIV = r.lenIV;
        build_test_font();
        const written w = write(r.options);
        ASSERT_EQ(w.code, 0);
        const t1w_parts p = t1w_split(w.bytes, w.lengths, false);
        if (r.entry != nullptr) {
            EXPECT_NE(p.priv.find(r.entry), std::string::npos) << r.lenIV;
        } else {
            EXPECT_EQ(p.priv.find("/lenIV"), std::string::npos);
        }
        const std::map<std::string, std::string> cs = t1w_charstrings(p.priv);
        // Together with the lookup of every name below, equal counts mean that no glyph is missing
        // and none is extra.
        ASSERT_EQ(cs.size(), plain_glyphs.size());
        for (const auto& [name, plain] : plain_glyphs) {
            const std::string& got = cs.at(name);
            const cs_bytes& held = glyphs[name];
            if (!r.encrypted) {
                EXPECT_EQ(got, std::string(held.begin(), held.end())) << name;
                continue;
            }
            // No lead-in bytes: the count is the plain length and the bytes
            // decrypt from the charstring key to the plain charstring.
            ASSERT_EQ(got.size(), plain.size()) << name;
            std::vector<std::uint8_t> back(got.size());
            std::uint16_t key = crypt_charstring_seed;
            kq_type1_decrypt(back.data(), reinterpret_cast<const std::uint8_t*>(got.data()),
                             static_cast<std::uint32_t>(got.size()), &key);
            EXPECT_EQ(back, plain) << name;
            // Decrypting correctly is not enough: the written bytes must also differ from the
            // plain ones, or the encryption could have been left out on both sides.
            EXPECT_NE(got, std::string(plain.begin(), plain.end())) << name;
        }
    }
}

TEST_F(Type1Writer, SubroutinesKeepTheirIndexes) {
    small_font();
    // The subroutine that only returns moves from index 1 to index 2. Glyph A calls index 0 and is
    // not affected.
    subrs.insert(subrs.begin() + 1, cs_bytes{});   // 1 is empty
    const written w = write(WRITE_TYPE1_EEXEC);
    ASSERT_EQ(w.code, 0);
    const t1w_parts p = t1w_split(w.bytes, w.lengths, false);
    // The array is sized for all three. The 8 is four lead-in bytes plus the four bytes of the
    // line subroutine; the 5 further down is four plus the single return.
    EXPECT_NE(p.priv.find("/Subrs 3 array\ndup 0 8 -| "), std::string::npos);
    EXPECT_EQ(p.priv.find("dup 1 "), std::string::npos);
    EXPECT_NE(p.priv.find(" |\ndup 2 5 -| "), std::string::npos);
    EXPECT_EQ(w.lengths[2], 0);
    // Neither the PAD nor the MARK bit is set, so there is no mark before "currentfile" and no
    // trailer.
    EXPECT_NE(p.priv.find("\ncurrentfile closefile\n"), std::string::npos);
    EXPECT_EQ(p.priv.find("mark"), std::string::npos);
}

TEST_F(Type1Writer, HexSectionHoldsTheSameBytes) {
    small_font();
    // PAD and MARK both put "mark " before "currentfile closefile", so the two Private texts can
    // be compared as equal although the options differ.
    const written bin = write(WRITE_TYPE1_EEXEC | WRITE_TYPE1_EEXEC_PAD);
    const written hex = write(WRITE_TYPE1_EEXEC | WRITE_TYPE1_ASCIIHEX | WRITE_TYPE1_EEXEC_MARK);
    ASSERT_EQ(bin.code, 0);
    ASSERT_EQ(hex.code, 0);
    // There is no trailer in this form, so everything after the clear text is the hex section.
    const std::string section = hex.bytes.substr(static_cast<std::size_t>(hex.lengths[0]));
    // The allowed set has no >, so an end-of-data mark from the hex encoder would fail here.
    EXPECT_EQ(section.find_first_not_of("0123456789abcdef\n"), std::string::npos);
    EXPECT_EQ(static_cast<int>(section.size()), hex.lengths[1]);
    EXPECT_EQ(t1w_split(hex.bytes, hex.lengths, true).priv, t1w_split(bin.bytes, bin.lengths, false).priv);
    EXPECT_EQ(hex.lengths[2], 0);
}

TEST_F(Type1Writer, NamesAndUniqueIds) {
    small_font();
    const char spaced[] = "Test Font";
    // The copy includes the terminating zero, while the size of 9 set next leaves it out.
    std::memcpy(font->font_name.chars, spaced, sizeof spaced);
    font->font_name.size = 9;
    written w = write(0);
    ASSERT_EQ(w.code, 0);
    EXPECT_EQ(w.bytes.find("%!FontType1-1.0: (Test Font)\n"), 0u);
    EXPECT_NE(w.bytes.find("/FontName (Test Font) cvn def\n"), std::string::npos);
    const std::uint8_t alt_chars[] = {'A', 'l', 't'};
    const kq_const_string alt{alt_chars, 3};
    // The font still has its name with a blank, so a plain /Alt shows that the alternative
    // replaces it and is judged on its own characters.
    w = write(0, nullptr, &alt);
    EXPECT_NE(w.bytes.find("/FontName /Alt def\n"), std::string::npos);

    struct row {
        std::int64_t id;
        const char* expect;   // nullptr: neither entry
    };
    std::int64_t xvalues[3] = {1, 2, 3};
    // 16777215 is the largest plain id. The next value gets no entry at all, and -3 stands for an
    // extended id of three values.
    const row rows[] = {
        {0, "/UniqueID 0 def\n"},
        {(1 << 24) - 1, "/UniqueID 16777215 def\n"},
        {1 << 24, nullptr},
        {-3, "/XUID [1 2 3 ] readonly def\n"},
    };
    for (const row& r : rows) {
        font->UID.id = r.id;
        font->UID.xvalues = r.id < 0 ? xvalues : nullptr;
        w = write(WRITE_TYPE1_EEXEC);
        ASSERT_EQ(w.code, 0);
        // The id is written twice, once in the clear text and once in Private, so the Private copy
        // can only be searched after decryption.
        const t1w_parts p = t1w_split(w.bytes, w.lengths, false);
        if (r.expect == nullptr) {
            EXPECT_EQ(w.bytes.find("UniqueID"), std::string::npos);
            EXPECT_EQ(p.priv.find("UniqueID"), std::string::npos);
            EXPECT_EQ(p.priv.find("XUID"), std::string::npos);
        } else {
            EXPECT_NE(p.clear.find(r.expect), std::string::npos) << r.id;
            EXPECT_NE(p.priv.find(r.expect), std::string::npos) << r.id;
        }
    }
    // The values are a local array, so the font must not keep the pointer after the test body
    // ends.
    font->UID.xvalues = nullptr;
}

TEST_F(Type1Writer, FontInfoStringsAreEscapedText) {
    small_font();
    // One string with parentheses, a byte above 127 and a trailing backslash, which would escape
    // the closing parenthesis if it were written as it is.
    copyright = std::string("(c) \xe9 2026\\");
    family_name = "Test";
    full_name = "Test Regular";
    const written w = write(WRITE_TYPE1_EEXEC | WRITE_TYPE1_EEXEC_PAD);
    ASSERT_EQ(w.code, 0);
    // Only the clear part is examined, since the encrypted section is binary and would fail the
    // check on 8-bit bytes.
    const std::string clear = w.bytes.substr(0, static_cast<std::size_t>(w.lengths[0]));
    EXPECT_NE(clear.find("/FontInfo 5 dict dup begin\n/Copyright (\\(c\\) "), std::string::npos) << clear;
    EXPECT_NE(clear.find("\n/FamilyName (Test) def\n/FullName (Test Regular) def\nend readonly def\n"),
              std::string::npos);
    // Read as unsigned char: as a signed char a byte such as 0xe9 would be negative and pass the
    // test.
    for (unsigned char ch : clear) EXPECT_LT(ch, 128) << "no raw 8-bit bytes in the clear text";
}

TEST_F(Type1Writer, FontsWithoutUsableGlyphsAreRefused) {
    glyph(".notdef", cs_asm().op(0));   // broken before its width
    EXPECT_EQ(write(WRITE_TYPE1_EEXEC).code, kq_error_invalidfont);
    // One readable glyph is enough for the whole font, even while .notdef stays broken. A subset
    // holding only the broken glyph is refused again.
    glyph("A", cs_asm().hsbw(0, 500).endchar());
    EXPECT_EQ(write(WRITE_TYPE1_EEXEC).code, 0);
    const std::vector<kq_glyph> broken_only = {glyph_of(".notdef")};
    EXPECT_EQ(write(WRITE_TYPE1_EEXEC, &broken_only).code, kq_error_invalidfont);
}

// ---- The Type 1 glyph-data pair --------------------------------------------------------

TEST_F(Type1Writer, Type1GlyphDataAndOutlineGlyphs) {
    build_test_font();
    kq_glyph_data_t gd;
    kq_font* out = nullptr;
    ASSERT_EQ(psf_type1_glyph_data(font, glyph_of("A"), &gd, &out), 0);
    EXPECT_EQ(out, static_cast<kq_font*>(font));
    EXPECT_EQ(cs_bytes(gd.bits.data, gd.bits.data + gd.bits.size), glyphs["A"]);
    // 999 lies beyond the glyphs of the fixture, so the lookup has to fail.
    EXPECT_EQ(psf_type1_glyph_data(font, 999, &gd, &out), kq_error_undefined);

    // The whole font: no subset, the .notdef found.
    psf_outline_glyphs_t all{};
    ASSERT_EQ(psf_get_type1_glyphs(&all, font, nullptr, 0), 0);
    // A null list is how the writer knows that there is no subset; its encoding loop then filters
    // nothing.
    EXPECT_EQ(all.subset_glyphs, nullptr);
    EXPECT_EQ(all.notdef, glyph_of(".notdef"));
    // A subset grows by the pieces of its accented characters and the .notdef.
    std::vector<kq_glyph> storage(16);
    psf_outline_glyphs_t sub{};
    sub.subset_data = storage.data();
    sub.subset_capacity = 16;
    // Given out of order on purpose, since the resulting list has to be sorted.
    const kq_glyph list[] = {glyph_of("Ccedilla"), glyph_of("B"), glyph_of("Aacute")};
    ASSERT_EQ(psf_get_type1_glyphs(&sub, font, list, 3), 0);
    std::set<std::string> got;
    for (std::uint32_t i = 0; i < sub.subset_size; ++i) got.insert(names[sub.subset_glyphs[i]]);
    // Ccedilla brings C and cedilla, Aacute brings A and acute, and with B and the .notdef that
    // makes eight.
    EXPECT_EQ(got, (std::set<std::string>{".notdef", "A", "Aacute", "B", "C", "Ccedilla", "acute", "cedilla"}));
    // The writer looks glyphs up in this list with psf_sorted_glyphs_include, which depends on the
    // order.
    EXPECT_TRUE(std::is_sorted(sub.subset_glyphs, sub.subset_glyphs + sub.subset_size));
}

// ---- FreeType reads what we write --------------------------------------------------------

#ifdef CORVANE_HAVE_FREETYPE

struct t1w_pt {
    // Coordinates in whole font units; on is false for the control points of a curve.
    long x, y;
    bool on;
    bool operator==(const t1w_pt& o) const { return x == o.x && y == o.y && on == o.on; }
};
// Lets a failed comparison print its points, with "off" after control points.
std::ostream& operator<<(std::ostream& os, const t1w_pt& p) {
    return os << "(" << p.x << "," << p.y << (p.on ? "" : " off") << ")";
}
using t1w_contour = std::vector<t1w_pt>;

// Brings both outlines to one form, since one side may repeat the start point at the end of a
// contour and the other may not. (0,0) (100,0) (0,100) (0,0) becomes three points. Contours left
// with a single point, such as a bare move, are dropped.
void t1w_drop_closing(std::vector<t1w_contour>& cs) {
    std::vector<t1w_contour> kept;
    for (t1w_contour& c : cs) {
        if (c.size() > 1 && c.back() == c.front()) c.pop_back();
        if (c.size() > 1) kept.push_back(c);
    }
    cs = kept;
}

std::vector<t1w_contour> t1w_ours(const path* p) {
    std::vector<t1w_contour> out;
    // Path coordinates carry eight fraction bits, so 25600 is 100 units. The division drops any
    // fraction.
    const auto unit = [](fixed v) { return static_cast<long>(v / 256); };
    for (const seg_rec& s : segments_of(p)) {
        // A start opens a new contour and the other segments extend the last one, so a path has to
        // begin with a start. Closing segments add no point.
        if (s.type == s_start) out.push_back({{unit(s.pt.x), unit(s.pt.y), true}});
        else if (s.type == s_line) out.back().push_back({unit(s.pt.x), unit(s.pt.y), true});
        else if (s.type == s_curve) {
            // A curve becomes two control points and an end point, the way a FreeType outline
            // holds a cubic curve.
            out.back().push_back({unit(s.p1.x), unit(s.p1.y), false});
            out.back().push_back({unit(s.p2.x), unit(s.p2.y), false});
            out.back().push_back({unit(s.pt.x), unit(s.pt.y), true});
        }
    }
    t1w_drop_closing(out);
    return out;
}

// The segmented binary form: ASCII, binary and ASCII segments, then the end.
std::string t1w_pfb(const std::string& font, const int lengths[3]) {
    std::string out;
    std::size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        const auto n = static_cast<std::uint32_t>(lengths[i]);
        out += '\x80';
        out += static_cast<char>(i == 1 ? 2 : 1);
        // The segment length is four bytes, lowest first: a trailer of 533, or 0x215, is stored as
        // 15 02 00 00.
        for (int b = 0; b < 4; ++b) out += static_cast<char>((n >> (8 * b)) & 0xff);
        out += font.substr(at, n);
        at += n;
    }
    return out + "\x80\x03";
}

class Type1WriterFreeType : public Type1Writer {
protected:
    // Loads the program and compares every glyph FreeType holds with our
    // interpreter's drawing of the source; returns the glyph names compared.
    std::set<std::string> compare(const std::string& program) {
        std::set<std::string> seen;
        FT_Library lib = nullptr;
        EXPECT_EQ(FT_Init_FreeType(&lib), 0);
        FT_Face face = nullptr;
        // FreeType reads from this memory without copying it, so program has to outlive the face.
        const FT_Error err = FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte*>(program.data()),
                                                static_cast<FT_Long>(program.size()), 0, &face);
        EXPECT_EQ(err, 0);
        // Leaves by hand, because the ASSERT macros need a function that returns void. Without a
        // face there is nothing to compare.
        if (err != 0) {
            FT_Done_FreeType(lib);
            return seen;
        }
        for (FT_Long i = 0; i < face->num_glyphs; ++i) {
            char name[64] = {0};
            EXPECT_EQ(FT_Get_Glyph_Name(face, static_cast<FT_UInt>(i), name, sizeof name), 0);
            seen.insert(name);
            // Unscaled and unhinted, so the points are in font units and can be compared with ours
            // exactly.
            EXPECT_EQ(FT_Load_Glyph(face, static_cast<FT_UInt>(i), FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING), 0) << name;
            // The outline belongs to the face's one glyph slot and is overwritten by the next
            // load, so it is compared before the loop goes on.
            const FT_Outline& o = face->glyph->outline;
            std::vector<t1w_contour> theirs;
            int first = 0;
            for (int c = 0; c < o.n_contours; ++c) {
                t1w_contour contour;
                // FreeType stores the index of the last point of each contour, that point
                // included: ends 3 and 7 mean points 0 to 3 and 4 to 7.
                for (int k = first; k <= o.contours[c]; ++k)
                    contour.push_back({o.points[k].x, o.points[k].y, FT_CURVE_TAG(o.tags[k]) == FT_CURVE_TAG_ON});
                first = o.contours[c] + 1;
                theirs.push_back(contour);
            }
            t1w_drop_closing(theirs);
            // Matched by name, because the glyph order in the loaded font need not be that of the
            // source.
            const kq_glyph g = glyph_of(name);
            if (g == kq_no_glyph) {
                ADD_FAILURE() << "unknown glyph " << name;
                continue;
            }
            path* ours = new_path();
            // Runs the source font's charstring and not the written one, so an error in the
            // writing cannot cancel itself out.
            EXPECT_EQ(run_glyph(type1_call(), glyphs[name], ours, true, unit_ctm(), [](kq_type1_state&) {}), 0)
                << name;
            EXPECT_EQ(t1w_ours(ours), theirs) << name;
            // The advance is left in the interpreter state by the run just above, with the same
            // eight fraction bits as the path.
            EXPECT_EQ(st.advance_x / 256, face->glyph->metrics.horiAdvance) << name;
        }
        FT_Done_Face(face);
        FT_Done_FreeType(lib);
        return seen;
    }
    std::set<std::string> all_names() const { return std::set<std::string>(names.begin(), names.end()); }
};

TEST_F(Type1WriterFreeType, HexProgramOfTheWholeFontAndASubset) {
    build_test_font();
    // In hexadecimal the program is text from end to end and loads as one file, without segment
    // headers.
    const written w = write(WRITE_TYPE1_EEXEC | WRITE_TYPE1_ASCIIHEX | WRITE_TYPE1_EEXEC_PAD);
    ASSERT_EQ(w.code, 0);
    // The returned names have to equal the full set, so a glyph lost on the way fails here even
    // though the loop never saw it.
    EXPECT_EQ(compare(w.bytes), all_names());

    // Aacute adds A and acute, Ccedilla adds C and cedilla, and with the .notdef the five glyphs
    // become ten.
    const std::vector<kq_glyph> subset = {glyph_of("Aacute"), glyph_of("B"), glyph_of("F"), glyph_of("K"),
                                          glyph_of("Ccedilla")};
    const written ws = write(WRITE_TYPE1_EEXEC | WRITE_TYPE1_ASCIIHEX | WRITE_TYPE1_EEXEC_PAD, &subset);
    ASSERT_EQ(ws.code, 0);
    EXPECT_EQ(compare(ws.bytes), (std::set<std::string>{".notdef", "A", "Aacute", "B", "C", "Ccedilla", "F", "K",
                                                       "acute", "cedilla"}));
}

TEST_F(Type1WriterFreeType, SegmentedBinaryProgramFromTheLengths) {
    font->data.lenIV = -1;   // plain charstrings, written encrypted under lenIV 0
    build_test_font();
    const int pdf_options = WRITE_TYPE1_EEXEC | WRITE_TYPE1_EEXEC_PAD | WRITE_TYPE1_WITH_LENIV;
    const written w = write(pdf_options);
    ASSERT_EQ(w.code, 0);
    // The segment headers are made from the lengths, so a wrong length would cut the encrypted
    // part in the wrong place and the font would not load or draw correctly.
    EXPECT_EQ(compare(t1w_pfb(w.bytes, w.lengths)), all_names());

    const std::vector<kq_glyph> subset = {glyph_of("Agrave"), glyph_of("D"), glyph_of("E"), glyph_of("G"),
                                          glyph_of("J")};
    const written ws = write(pdf_options, &subset);
    ASSERT_EQ(ws.code, 0);
    // Agrave adds A and grave, and with the .notdef the five glyphs become eight.
    EXPECT_EQ(compare(t1w_pfb(ws.bytes, ws.lengths)),
              (std::set<std::string>{".notdef", "A", "Agrave", "D", "E", "G", "J", "grave"}));
}

#endif  // CORVANE_HAVE_FREETYPE

}  // namespace
}  // namespace corvane::testing
