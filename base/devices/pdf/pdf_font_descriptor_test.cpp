#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/devices/pdf/pdf_font.h"
#include "base/stream/stream.h"

namespace corvane {
namespace {

pdf_fd_glyph_t fdt_glyph(const char* name, double wx, double llx, double lly, double urx,
                         double ury) {
    pdf_fd_glyph_t g{};
    g.name = name;
    g.name_size = name ? static_cast<std::uint32_t>(std::strlen(name)) : 0;
    g.is_notdef = name != nullptr && std::strcmp(name, ".notdef") == 0;
    g.wx = wx;
    g.box.p.x = llx;
    g.box.p.y = lly;
    g.box.q.x = urx;
    g.box.q.y = ury;
    return g;
}

pdf_font_descriptor_values_t fdt_compute(const std::vector<pdf_fd_glyph_t>& glyphs,
                                         int FontType = ft_encrypted, bool pdfa = false) {
    pdf_fd_input_t in{};
    in.FontType = FontType;
    in.pdfa = pdfa;
    pdf_font_descriptor_values_t v{};
    pdf_compute_descriptor_values(&in, glyphs.data(), static_cast<int>(glyphs.size()), &v);
    return v;
}

// A small Latin font: upright colon and period, capital I, some lowercase.
std::vector<pdf_fd_glyph_t> fdt_latin(double colon_shift) {
    return {
        fdt_glyph(".notdef", 500, 0, 0, 400, 700),
        fdt_glyph("H", 720, 20, 0, 700, 700),
        fdt_glyph("I", 280, 40, 0, 120, 700),
        fdt_glyph("x", 500, 10, 0, 490, 480),
        fdt_glyph("d", 550, 30, -10, 520, 720),
        fdt_glyph("p", 550, 30, -210, 520, 480),
        fdt_glyph("period", 250, 80, 0, 160, 80),
        // the colon's box widens with the lean
        fdt_glyph("colon", 250, 80, 0, 160 + colon_shift, 480),
    };
}

TEST(PdfFontDescriptorValues, ProportionalLatinFont) {
    const auto v = fdt_compute(fdt_latin(0));
    // the period is wider than a quarter of its height: Serif
    EXPECT_EQ(v.Flags, FONT_IS_ADOBE_ROMAN | FONT_IS_SERIF);
    EXPECT_EQ(v.ItalicAngle, 0);
    EXPECT_EQ(v.CapHeight, 700);
    EXPECT_EQ(v.XHeight, 480);
    EXPECT_EQ(v.Ascent, 720);
    EXPECT_EQ(v.Descent, -210);
    EXPECT_EQ(v.StemV, 80);   // the period's width
    EXPECT_EQ(v.MissingWidth, 500);
    EXPECT_EQ(v.MaxWidth, 0);
    EXPECT_EQ(v.FontBBox.p.x, 0);
    EXPECT_EQ(v.FontBBox.p.y, -210);
    EXPECT_EQ(v.FontBBox.q.x, 700);
    EXPECT_EQ(v.FontBBox.q.y, 720);
}

TEST(PdfFontDescriptorValues, ItalicAngleFromTheColon) {
    struct row {
        double shift;
        int lo, hi;
    };
    // Upright and slightly off colons give 0; leaning ones an angle within 3..30.
    const row rows[] = {{0, 0, 0}, {5, 0, 0}, {60, -30, -3}, {400, -30, -3}, {-60, 3, 30}};
    // (a negative shift narrows the colon below the period's width)
    for (const row& r : rows) {
        auto glyphs = fdt_latin(0);
        glyphs.back().box.q.x = 160 + r.shift;
        const auto v = fdt_compute(glyphs);
        EXPECT_GE(v.ItalicAngle, r.lo) << r.shift;
        EXPECT_LE(v.ItalicAngle, r.hi) << r.shift;
        EXPECT_EQ((v.Flags & FONT_IS_ITALIC) != 0, v.ItalicAngle != 0) << r.shift;
    }
}

TEST(PdfFontDescriptorValues, FixedPitchCapitalsAndSymbolic) {
    std::vector<pdf_fd_glyph_t> mono = {fdt_glyph("A", 600, 0, 0, 600, 700),
                                        fdt_glyph("B", 600, 0, 0, 600, 700),
                                        fdt_glyph("a", 600, 0, 0, 600, 500)};
    auto v = fdt_compute(mono);
    EXPECT_TRUE(v.Flags & FONT_IS_FIXED_WIDTH);
    EXPECT_EQ(v.MissingWidth, 600);
    EXPECT_EQ(v.MaxWidth, 600);
    EXPECT_EQ(v.AvgWidth, 600);
    EXPECT_FALSE(v.Flags & FONT_IS_ALL_CAPS);
    // Not for a TrueType font under PDF/A.
    v = fdt_compute(mono, ft_TrueType, true);
    EXPECT_FALSE(v.Flags & FONT_IS_FIXED_WIDTH);
    EXPECT_EQ(v.MaxWidth, 0);
    // One differing width, or a vertical component, makes it proportional.
    auto prop = mono;
    prop[1].wx = 601;
    EXPECT_FALSE(fdt_compute(prop).Flags & FONT_IS_FIXED_WIDTH);
    prop = mono;
    prop[2].wy = 10;
    EXPECT_FALSE(fdt_compute(prop).Flags & FONT_IS_FIXED_WIDTH);

    // Capitals only: AllCap (but not for a PDF/A TrueType font).
    std::vector<pdf_fd_glyph_t> caps = {fdt_glyph("A", 600, 0, 0, 600, 700),
                                        fdt_glyph("B", 650, 0, 0, 600, 700)};
    EXPECT_TRUE(fdt_compute(caps).Flags & FONT_IS_ALL_CAPS);
    EXPECT_FALSE(fdt_compute(caps, ft_TrueType, true).Flags & FONT_IS_ALL_CAPS);

    // A name that is not a known one makes the font symbolic, without Nonsymbolic.
    caps.push_back(fdt_glyph("Aacute2", 600, 0, 0, 600, 700));
    v = fdt_compute(caps);
    EXPECT_TRUE(v.Flags & FONT_IS_SYMBOLIC);
    EXPECT_FALSE(v.Flags & FONT_IS_ADOBE_ROMAN);
    EXPECT_FALSE(v.Flags & FONT_IS_ALL_CAPS);
    EXPECT_EQ(v.CapHeight, 700);   // from Ascent when not set
    // A known name outside StandardEncoding is symbolic too; .notdef is not.
    std::vector<pdf_fd_glyph_t> other = {fdt_glyph(".notdef", 0, 0, 0, 0, 0),
                                         fdt_glyph("Aacute", 600, 0, 0, 600, 900)};
    EXPECT_TRUE(fdt_compute(other).Flags & FONT_IS_SYMBOLIC);
    other.pop_back();
    other.push_back(fdt_glyph("A", 600, 0, 0, 600, 900));
    EXPECT_FALSE(fdt_compute(other).Flags & FONT_IS_SYMBOLIC);
}

TEST(PdfFontDescriptorValues, CidBoxAndStemDefault) {
    pdf_fd_input_t in{};
    in.FontType = ft_CID_TrueType;
    in.has_cid_bbox = true;
    // [0 -0.2 1 0.8] scaled by 1000 for FontType 11
    in.cid_bbox.p.x = 0;
    in.cid_bbox.p.y = -200;
    in.cid_bbox.q.x = 1000;
    in.cid_bbox.q.y = 800;
    const pdf_fd_glyph_t g = fdt_glyph(nullptr, 1000, -50, -900, 2000, 1900);
    pdf_font_descriptor_values_t v{};
    pdf_compute_descriptor_values(&in, &g, 1, &v);
    EXPECT_EQ(v.FontBBox.p.x, 0);
    EXPECT_EQ(v.FontBBox.p.y, -200);
    EXPECT_EQ(v.FontBBox.q.x, 1000);
    EXPECT_EQ(v.FontBBox.q.y, 800);
    EXPECT_EQ(v.Ascent, 800);
    EXPECT_EQ(v.Descent, -200);
    EXPECT_EQ(v.StemV, 150);   // 15 % of the right edge
    EXPECT_FALSE(v.Flags & FONT_IS_SYMBOLIC);   // CIDFonts are not judged by names
}

std::string fdt_items(const pdf_font_descriptor_values_t& v) {
    std::uint8_t buf[512];
    stream s;
    swrite_string(&s, buf, sizeof buf);
    pdf_write_FontDescriptor_items(&s, &v);
    return std::string(reinterpret_cast<char*>(buf), static_cast<std::size_t>(stell(&s)));
}

TEST(PdfFontDescriptorValues, ItemsRequiredThenNonZeroOptional) {
    pdf_font_descriptor_values_t v{};
    v.Flags = 34;
    v.Ascent = 720;
    v.Descent = -210;
    EXPECT_EQ(fdt_items(v),
              "/Flags 34\n/Ascent 720\n/CapHeight 0\n/Descent -210\n/ItalicAngle 0\n/StemV 0\n");
    v.MissingWidth = 500;
    v.XHeight = 480;
    EXPECT_EQ(fdt_items(v), "/Flags 34\n/Ascent 720\n/CapHeight 0\n/Descent -210\n/ItalicAngle 0\n"
                            "/StemV 0\n/MissingWidth 500\n/XHeight 480\n");
}

TEST(PdfFontDescriptorValues, MarkSymbolic) {
    pdf_font_descriptor_t fd{};
    fd.common_values.Flags = FONT_IS_ADOBE_ROMAN | FONT_IS_SERIF;
    EXPECT_EQ(mark_font_descriptor_symbolic(&fd), 1);
    EXPECT_EQ(fd.common_values.Flags, FONT_IS_SYMBOLIC | FONT_IS_SERIF);
    EXPECT_EQ(mark_font_descriptor_symbolic(nullptr), 0);
}

}  // namespace
}  // namespace corvane
