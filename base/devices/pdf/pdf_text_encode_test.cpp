// Tests of the writer's simple-font text: one "Tj" when the resource's
// widths are the real advances, a "TJ" number where one differs, strings
// outside the clip skipped with their width kept, code 255 never found by
// glyph encoding, ToUnicode values from "uniXXXX" names, and the PDF/A
// policy for glyphs the source font lacks.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/core/errors.h"
#include "base/devices/pdf/pdf_text_encode_test_support.h"
#include "base/font/cmap.h"

namespace corvane {
namespace {

using testing::cs_asm;

class PdfTextEncode : public testing::pdf_text_encode_fixture {
protected:
    // The source font advances "B" by `extra` more units than its charstring says.
    static int widened_glyph_info(kq_font* f, kq_glyph glyph, const kq_matrix* pmat, int members,
                                  kq_glyph_info_t* info) {
        const int code = kq_type1_glyph_info(f, glyph, pmat, members, info);
        auto* t = static_cast<PdfTextEncode*>(me(f));
        if (code >= 0 && glyph == t->glyph_of("B") && (info->members & GLYPH_INFO_WIDTH0))
            info->width[0].x += t->extra;
        return code;
    }
    double extra = 0;
};

TEST_F(PdfTextEncode, WidthsDecideBetweenOneShowAndPositionedCharacters) {
    struct {
        const char* what;
        double extra;     // units added to the source's advance of "B"
        const char* ops;  // the show written for "AB"
    } rows[] = {
        {"real widths equal the Widths", 0, "(AB)Tj\n"},
        {"B advances 40 units more", 40, "[(AB)-40]TJ\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        reopen();
        extra = r.extra;
        font->procs.glyph_info = widened_glyph_info;
        ASSERT_EQ(kq_moveto(pgs, 72, 700), 0);
        ASSERT_EQ(show("AB"), 0);
        const std::string w = written();
        EXPECT_EQ(count_of(w, "Tj"), r.extra == 0 ? 1 : 0) << w;
        EXPECT_EQ(count_of(w, "TJ"), r.extra == 0 ? 0 : 1) << w;
        EXPECT_NE(w.find(r.ops), std::string::npos) << w;
        // The resource states the charstring widths and holds both codes.
        pdf_font_resource_t* res = attached();
        ASSERT_NE(res, nullptr);
        EXPECT_EQ(res->Widths[int{'A'}], 600);
        EXPECT_EQ(res->Widths[int{'B'}], 620);
        EXPECT_EQ(res->u.simple.FirstChar, 'A');
        EXPECT_EQ(res->u.simple.LastChar, 'B');
        EXPECT_TRUE(res->used['A' >> 3] & (0x80 >> ('A' & 7)));
    }
    font->procs.glyph_info = kq_type1_glyph_info;
}

TEST_F(PdfTextEncode, AStringOutsideTheClipWritesNothingButAdvances) {
    ASSERT_EQ(kq_moveto(pgs, -3000, 700), 0);
    pdf_text_enum_t e{};
    ASSERT_EQ(show("AB", TEXT_RETURN_WIDTH, &e), 0);
    const std::string w = written();
    EXPECT_EQ(w.find("Tj"), std::string::npos) << w;
    EXPECT_EQ(w.find("TJ"), std::string::npos) << w;
    EXPECT_EQ(w.find("BT"), std::string::npos) << w;
    EXPECT_EQ(e.index, 2u);
    // 600 + 620 units at 12 points.
    kq_point cp{};
    ASSERT_EQ(kq_currentpoint(pgs, &cp), 0);
    EXPECT_NEAR(cp.x, -3000 + 14.64, 0.01);
    EXPECT_NEAR(cp.y, 700, 0.01);
    EXPECT_NEAR(e.returned.total_width.x, 14.64, 0.01);
    EXPECT_NEAR(e.returned.total_width.y, 0, 0.01);

    // The same string inside the page is shown and advances the same.
    ASSERT_EQ(kq_moveto(pgs, 72, 700), 0);
    ASSERT_EQ(show("AB", TEXT_RETURN_WIDTH, &e), 0);
    EXPECT_NE(written().find("(AB)Tj"), std::string::npos);
    ASSERT_EQ(kq_currentpoint(pgs, &cp), 0);
    EXPECT_NEAR(cp.x, 72 + 14.64, 0.01);
}

TEST_F(PdfTextEncode, GlyphEncodingNeverAnswersCode255) {
    struct {
        int code;
        int result;
    } rows[] = {{0, 0}, {65, 0}, {254, 0}, {255, kq_error_rangecheck}};
    for (const auto& r : rows) {
        custom_encoding = {{r.code, "C"}};
        std::uint8_t buf[1] = {0};
        int len = 0;
        EXPECT_EQ(pdf_encode_glyph(font, glyph_of("C"), buf, 1, &len), r.result) << r.code;
        if (r.result == 0) {
            EXPECT_EQ(buf[0], r.code);
            EXPECT_EQ(len, 1);
        }
    }
    custom_encoding.clear();
}

TEST_F(PdfTextEncode, ToUnicodeFromUniNamesTakesUpperCaseHexOnly) {
    glyph("uni0041", cs_asm().hsbw(0, 500).rmoveto(10, 0).rlineto(100, 0).rlineto(0, 100).closepath().endchar());
    glyph("uni00e9", cs_asm().hsbw(0, 500).rmoveto(10, 0).rlineto(100, 0).rlineto(0, 90).closepath().endchar());
    glyph("uni00E8", cs_asm().hsbw(0, 500).rmoveto(10, 0).rlineto(100, 0).rlineto(0, 80).closepath().endchar());
    custom_encoding = {{'a', "uni0041"}, {'b', "uni00e9"}, {'c', "uni00E8"}, {'d', "A"}};
    ASSERT_EQ(kq_moveto(pgs, 72, 700), 0);
    ASSERT_EQ(show("abcd"), 0);
    pdf_font_resource_t* res = attached();
    ASSERT_NE(res, nullptr);
    ASSERT_NE(res->cmap_ToUnicode, nullptr);
    const auto* table = static_cast<const std::uint8_t*>(res->cmap_ToUnicode->kind_data);
    const auto value = [&](int code) { return (table[2 * code] << 8) | table[2 * code + 1]; };
    EXPECT_EQ(value('a'), 0x41);
    EXPECT_EQ(value('b'), 0);      // lower-case hex: nothing added
    EXPECT_EQ(value('c'), 0xe8);
    EXPECT_EQ(value('d'), 0);      // "A" is no "uni" name and the font decodes nothing
    // Every code still stands in the encoding with its glyph name.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(res->u.simple.Encoding[int{'b'}].str.data),
                          res->u.simple.Encoding[int{'b'}].str.size),
              "uni00e9");
    custom_encoding.clear();
}

// A glyph the font names but has no charstring for.
class PdfTextEncodeMissing : public testing::pdf_text_encode_fixture {
protected:
    static int ghost_name(kq_font* f, kq_glyph glyph, kq_const_string_name* pstr) {
        if (glyph == 999) {
            static const char name[] = "ghost";
            pstr->data = reinterpret_cast<const std::uint8_t*>(name);
            pstr->size = 5;
            return 0;
        }
        return glyph_name_proc(f, glyph, pstr);
    }
};

TEST_F(PdfTextEncodeMissing, PdfaPolicyDecidesOnAMissingGlyph) {
    struct {
        int policy;
        int result;
        const char* message;
        bool pdfa_after;
    } rows[] = {
        {2, kq_error_invalidfont,
         "Requested glyph not present in source font,\n not permitted in PDF/A, aborting conversion\n", true},
        {1, kq_error_unknownerror,
         "Requested glyph not present in source font,\n not permitted in PDF/A, glyph will not be present in output "
         "file\n\n",
         true},
        {0, 0, "Requested glyph not present in source font,\n not permitted in PDF/A, reverting to normal PDF output\n",
         false},
        {7, 0,
         "Requested glyph not present in source font,\n not permitted in PDF/A, unrecognised "
         "PDFACompatibilityLevel,\nreverting to normal PDF output\n",
         false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.policy);
        reopen();
        pdev->PDFA = 1;
        pdev->PDFACompatibilityPolicy = r.policy;
        font->procs.glyph_name = ghost_name;
        env.clear_output();
        ASSERT_EQ(kq_moveto(pgs, 72, 700), 0);
        EXPECT_EQ(show_glyphs({999}), r.result);
        const std::string err = env.take_err();
        EXPECT_NE(err.find(r.message), std::string::npos) << err;
        EXPECT_EQ(pdev->PDFA != 0, r.pdfa_after);
        EXPECT_EQ(pdev->pdfax_abandoned != 0, !r.pdfa_after);
        font->procs.glyph_name = glyph_name_proc;
    }
    // Without PDF/A the glyph is only entered as a difference.
    reopen();
    font->procs.glyph_name = ghost_name;
    env.clear_output();
    ASSERT_EQ(kq_moveto(pgs, 72, 700), 0);
    EXPECT_EQ(show_glyphs({999}), 0);
    EXPECT_EQ(env.take_err().find("Requested glyph"), std::string::npos);
    pdf_font_resource_t* res = attached();
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->u.simple.Encoding[0].glyph, 999u);
    EXPECT_TRUE(res->u.simple.Encoding[0].is_difference);
    font->procs.glyph_name = glyph_name_proc;
}

}  // namespace
}  // namespace corvane
