// Whole documents whose fonts are written at close: a TrueType subset, a
// Type 3 bitmap font with glyph procedures and a CID TrueType font under a
// Type 0 font, each with a ToUnicode map; the file must pass qpdf's check
// and poppler must list the fonts as embedded with Unicode maps and find the
// text shown.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "base/devices/pdf/pdf_font_write_test_support.h"

namespace corvane {
namespace {

// Builds one page that shows three differently made fonts, closes the document and judges the file
// in two stages. The font dictionaries are first cut out by object number and matched as text;
// then qpdf and poppler read the same file as outside witnesses. Object numbers are collected
// while the resources are still open, and after the close the test works on those numbers, the
// file's bytes and the tools' output. The tool stage comes last, so a machine without the tools
// still runs the text checks.
class PdfFontWriteDoc : public testing::pdf_font_write_doc_fixture {};

TEST_F(PdfFontWriteDoc, EveryKindPassesTheCheckersWithItsText) {
    begin("kinds.pdf");
    kq_font_type42* tt = liberation();
    if (!tt) GTEST_SKIP() << "the resident font files are not installed";
    pdf_font_resource_t* simple = truetype_resource(tt, "Hello", false);
    ASSERT_NE(simple, nullptr);
    pdf_font_resource_t* bitmap = bitmap_resource("Hi");
    ASSERT_NE(bitmap, nullptr);
    std::string cids;
    pdf_font_resource_t* type0 = cid_truetype_resource(tt, "World", &cids);
    ASSERT_NE(type0, nullptr);
    show(simple, "240", "(Hello)", 6000);
    show(bitmap, "240", "(Hi)", 5000);
    show(type0, "240", "<" + cids + ">", 4000);
    end_page();
    const std::int64_t simple_id = pdf_font_id(simple), bitmap_id = pdf_font_id(bitmap), type0_id = pdf_font_id(type0);
    const std::int64_t cid_id = pdf_font_id(type0->u.type0.DescendantFont);
    const std::string pdf = close_and_read();

    const std::string s = object_text(pdf, simple_id);
    // The code range comes from the text: in "Hello" the lowest code is H (72) and the highest is
    // o (111).
    EXPECT_TRUE(std::regex_search(s, std::regex("^<</BaseFont/[A-Z]{6}\\+LiberationSans/FontDescriptor \\d+ 0 R/ToUnicode \\d+ 0 R/Type/Font\n"
                                                "/FirstChar 72/LastChar 111/Widths\\[")))
        << s;
    EXPECT_NE(s.find("/Subtype/TrueType>>"), std::string::npos) << s;
    EXPECT_EQ(s.find("/Encoding"), std::string::npos) << s;
    const std::string b = object_text(pdf, bitmap_id);
    // For "Hi" the range is 72 to 105. The widths start on the same line because 72 is not a
    // multiple of 16, and the 0 after 0.6 belongs to code 73, which the text does not use.
    EXPECT_TRUE(std::regex_search(b, std::regex("^<</ToUnicode \\d+ 0 R/Type/Font\n/Encoding \\d+ 0 R/CharProcs <</a105 \\d+ 0 R\n"
                                                "/a72 \\d+ 0 R\n>>/FontMatrix\\[1 0 0 1 0 0\\]/FontBBox\\[0 0 1000 1000\\]"
                                                "/FirstChar 72/LastChar 105/Widths\\[ 0.6 0")))
        << b;
    EXPECT_NE(b.find("/Subtype/Type3>>"), std::string::npos) << b;
    const std::string t = object_text(pdf, type0_id);
    EXPECT_TRUE(std::regex_search(t, std::regex("^<</BaseFont/[A-Z]{6}\\+LiberationSans-Identity-H/ToUnicode \\d+ 0 R/Type/Font\n"
                                                "/Encoding /Identity-H/DescendantFonts\\[" + std::to_string(cid_id) +
                                                " 0 R\\]/Subtype/Type0>>")))
        << t;
    const std::string c = object_text(pdf, cid_id);
    EXPECT_NE(c.find("/CIDToGIDMap /Identity\n"), std::string::npos) << c;
    EXPECT_NE(c.find("/Subtype/CIDFontType2>>"), std::string::npos) << c;
    // The shared encoding of the bitmap fonts: codes 0 to the highest.
    EXPECT_NE(pdf.find("<</Type/Encoding/Differences[0\n/a0/a1/a2"), std::string::npos);
    // The list stops at a105 because i, code 105, is the highest code shown in a bitmap font here.
    EXPECT_NE(pdf.find("/a104/a105\n] >>\n"), std::string::npos);

    if (!testing::pdft_have("qpdf") || !testing::pdft_have("pdffonts") || !testing::pdft_have("pdftotext"))
        GTEST_SKIP() << "qpdf or poppler-utils missing";
    const auto check = testing::pdft_run("qpdf --check '" + file + "'");
    EXPECT_EQ(check.first, 0) << check.second;
    EXPECT_EQ(check.second.find("WARNING"), std::string::npos) << check.second;
    const std::string fonts = fonts_listing();
    // name, type, encoding, emb, sub, uni
    EXPECT_TRUE(std::regex_search(fonts, std::regex("\n[A-Z]{6}\\+LiberationSans +TrueType +\\S+ +yes +yes +yes ")))
        << fonts;
    // A Type 3 font has no BaseFont, so the listing shows [none] and no subset prefix, while the
    // Unicode column must still say yes.
    EXPECT_TRUE(std::regex_search(fonts, std::regex("\n\\[none\\] +Type 3 +\\S+ +yes +no +yes "))) << fonts;
    EXPECT_TRUE(std::regex_search(
        fonts, std::regex("\n[A-Z]{6}\\+LiberationSans-Identity-H +CID TrueType +Identity-H +yes +yes +yes ")))
        << fonts;
    const std::string text = text_of();
    // The words come back from codes and CIDs through the fonts, so a wrong ToUnicode entry can
    // lose a word even when the dictionaries match.
    for (const char* word : {"Hello", "Hi", "World"}) EXPECT_NE(text.find(word), std::string::npos) << word << "\n" << text;
}

}  // namespace
}  // namespace corvane
