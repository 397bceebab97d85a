// Tests of the bitmap Type 3 fonts: which code a new bitmap glyph takes and
// when a new font is started; and the lookup of a glyph's code.
#include <gtest/gtest.h>

#include <string>

#include "base/devices/pdf/pdf_test_support.h"
#include "base/devices/pdf/pdf_text.h"

namespace corvane {
namespace {

using testing::pdf_device_fixture;

class PdfBitmapFonts : public pdf_device_fixture {
protected:
    void SetUp() override {
        pdf_device_fixture::SetUp();
        open_device(path("b.pdf"));
    }
};

TEST_F(PdfBitmapFonts, GlyphTextTakesCodesInTurnAndTheTwoHundredFiftySeventhStartsAFont) {
    pdf_bitmap_fonts_t* pbfs = pdev->text->bitmap_fonts;
    EXPECT_EQ(pbfs->max_embedded_code, -1);
    pdf_font_resource_t* first = nullptr;
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(assign_char_code(pdev, 7.123456, false, 0), i);
        if (i == 0) first = pbfs->open_font;
        ASSERT_EQ(pbfs->open_font, first) << i;
    }
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->u.simple.FirstChar, 0);
    EXPECT_EQ(first->u.simple.LastChar, 255);
    EXPECT_EQ(first->u.simple.s.type3.bitmap_font, 1);
    EXPECT_DOUBLE_EQ(first->Widths[200], 7.12);   // three significant digits
    EXPECT_NE(pbfs->bitmap_encoding_id, 0);
    const std::int64_t encoding = pbfs->bitmap_encoding_id;
    EXPECT_EQ(assign_char_code(pdev, 1, false, 0), 0);
    EXPECT_NE(pbfs->open_font, first);
    EXPECT_EQ(pbfs->bitmap_encoding_id, encoding) << "one shared encoding";
    EXPECT_EQ(pbfs->max_embedded_code, 255);
}

TEST_F(PdfBitmapFonts, ByteTextTakesTheFirstByteOrTheLowestFreeCode) {
    pdf_bitmap_fonts_t* pbfs = pdev->text->bitmap_fonts;
    EXPECT_EQ(assign_char_code(pdev, 1, true, 'A'), 'A');
    EXPECT_EQ(assign_char_code(pdev, 1, true, 'A'), 0) << "A is taken";
    EXPECT_EQ(assign_char_code(pdev, 1, true, 'A'), 1);
    EXPECT_EQ(assign_char_code(pdev, 1, true, 'C'), 'C');
    EXPECT_EQ(pbfs->open_font->u.simple.FirstChar, 0);
    EXPECT_EQ(pbfs->open_font->u.simple.LastChar, 'C');
    EXPECT_EQ(pbfs->max_embedded_code, 'C');
    // Glyph text continues after the highest code.
    EXPECT_EQ(assign_char_code(pdev, 1, false, 0), 'D');
    // At level 1.2 each page gets fresh fonts; above it the font stays open.
    pdf_font_resource_t* open = pbfs->open_font;
    ASSERT_EQ(pdf_close_text_page(pdev), 0);
    EXPECT_EQ(assign_char_code(pdev, 1, true, 'Z'), 'Z');
    EXPECT_EQ(pbfs->open_font, open);
    pdev->CompatibilityLevel = 1.2;
    ASSERT_EQ(pdf_close_text_page(pdev), 0);
    EXPECT_EQ(assign_char_code(pdev, 1, true, 'Z'), 'Z');
    EXPECT_NE(pbfs->open_font, open);
}

TEST_F(PdfBitmapFonts, FindGlyphOwnElementFirstEmptyNextCodeOrNone) {
    pdf_font_resource_t* t3 = nullptr;
    ASSERT_EQ(pdf_font_type3_alloc(pdev, &t3, nullptr), 0);
    EXPECT_EQ(pdf_find_glyph(t3, 5), 0) << "empty range";
    pdf_encoding_element_t enc[256];
    for (auto& e : enc) e = pdf_encoding_element_t{kq_no_glyph, {nullptr, 0}, false};
    t3->u.simple.Encoding = enc;
    t3->u.simple.FirstChar = 10;
    t3->u.simple.LastChar = 12;
    enc[10].glyph = 100;
    enc[11].glyph = 101;
    enc[12].glyph = 102;
    EXPECT_EQ(pdf_find_glyph(t3, 101), 11) << "own element";
    EXPECT_EQ(pdf_find_glyph(t3, 7), 13) << "LastChar + 1";
    enc[11].glyph = kq_no_glyph;
    EXPECT_EQ(pdf_find_glyph(t3, 7), 11) << "first empty";
    enc[11].glyph = 101;
    t3->u.simple.LastChar = 255;
    for (int c = 13; c < 256; ++c) enc[c].glyph = static_cast<kq_glyph>(1000 + c);
    EXPECT_EQ(pdf_find_glyph(t3, 7), -1) << "none";
    t3->u.simple.Encoding = nullptr;
    pdf_font_resource_t* other = nullptr;
    ASSERT_EQ(pdf_font_type3_alloc(pdev, &other, nullptr), 0);
    other->FontType = ft_composite;
    EXPECT_EQ(pdf_find_glyph(other, 7), -1) << "not a Type 3 resource";
    other->FontType = ft_user_defined;
}

}  // namespace
}  // namespace corvane
