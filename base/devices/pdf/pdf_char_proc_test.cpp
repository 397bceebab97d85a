// Tests of the bitmap Type 3 fonts: which code a new bitmap glyph takes and
// when a new font is started; the lookup of a glyph's code; glyph
// procedures (their objects, their owners and how they are shown).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/core/errors.h"
#include "base/devices/pdf/pdf_test_support.h"
#include "base/devices/pdf/pdf_text.h"
#include "base/devices/pdf/pdf_text_encode.h"
#include "base/font/font.h"

namespace corvane {
namespace {

using testing::pdf_device_fixture;
using testing::pdft_have;
using testing::pdft_run;
using testing::pdft_slurp;

// Fixture for the allocation of codes alone. It sets up no text in progress, because the tests
// call assign_char_code directly with the width, a flag for byte text and the text's first byte.
class PdfBitmapFonts : public pdf_device_fixture {
protected:
    void SetUp() override {
        pdf_device_fixture::SetUp();
        open_device(path("b.pdf"));
    }
};

// Checks glyph text, where the third argument is false: codes come out as 0, 1, 2 and so on in one
// font, and the call after code 255 has to start another font at 0.
TEST_F(PdfBitmapFonts, GlyphTextTakesCodesInTurnAndTheTwoHundredFiftySeventhStartsAFont) {
    pdf_bitmap_fonts_t* pbfs = pdev->text->bitmap_fonts;
    // -1 stands for no code taken yet, which is why the first glyph gets code 0.
    EXPECT_EQ(pbfs->max_embedded_code, -1);
    pdf_font_resource_t* first = nullptr;
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(assign_char_code(pdev, 7.123456, false, 0), i);
        // The pointer is read after the first call, since that call provides the open font; each
        // later turn must leave the same font open.
        if (i == 0) first = pbfs->open_font;
        ASSERT_EQ(pbfs->open_font, first) << i;
    }
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->u.simple.FirstChar, 0);
    EXPECT_EQ(first->u.simple.LastChar, 255);
    EXPECT_EQ(first->u.simple.s.type3.bitmap_font, 1);
    EXPECT_DOUBLE_EQ(first->Widths[200], 7.12);   // three significant digits
    EXPECT_NE(pbfs->bitmap_encoding_id, 0);
    // Kept before the second font starts, so that the comparison below shows both fonts using the
    // same encoding object.
    const std::int64_t encoding = pbfs->bitmap_encoding_id;
    EXPECT_EQ(assign_char_code(pdev, 1, false, 0), 0);
    EXPECT_NE(pbfs->open_font, first);
    EXPECT_EQ(pbfs->bitmap_encoding_id, encoding) << "one shared encoding";
    // The mark stays at 255, the highest code of the full font; code 0 in the new font does not
    // lower it.
    EXPECT_EQ(pbfs->max_embedded_code, 255);
}

// Checks byte text, where the first byte is the preferred code. 'A' (65) is free the first time;
// the next two requests for it fall back to 0 and 1, and 'C' (67) is free again.
TEST_F(PdfBitmapFonts, ByteTextTakesTheFirstByteOrTheLowestFreeCode) {
    pdf_bitmap_fonts_t* pbfs = pdev->text->bitmap_fonts;
    EXPECT_EQ(assign_char_code(pdev, 1, true, 'A'), 'A');
    EXPECT_EQ(assign_char_code(pdev, 1, true, 'A'), 0) << "A is taken";
    EXPECT_EQ(assign_char_code(pdev, 1, true, 'A'), 1);
    EXPECT_EQ(assign_char_code(pdev, 1, true, 'C'), 'C');
    // The fallback to code 0 stretched the range downwards, although the first code taken was 65.
    EXPECT_EQ(pbfs->open_font->u.simple.FirstChar, 0);
    EXPECT_EQ(pbfs->open_font->u.simple.LastChar, 'C');
    EXPECT_EQ(pbfs->max_embedded_code, 'C');
    // Glyph text continues after the highest code.
    EXPECT_EQ(assign_char_code(pdev, 1, false, 0), 'D');
    // At level 1.2 each page gets fresh fonts; above it the font stays open.
    pdf_font_resource_t* open = pbfs->open_font;
    ASSERT_EQ(pdf_close_text_page(pdev), 0);
    // 'Z' (90) is still free in the font left open by the page end, so this result alone would not
    // tell the two fonts apart; the pointer comparison does.
    EXPECT_EQ(assign_char_code(pdev, 1, true, 'Z'), 'Z');
    EXPECT_EQ(pbfs->open_font, open);
    pdev->CompatibilityLevel = 1.2;
    ASSERT_EQ(pdf_close_text_page(pdev), 0);
    // The earlier font already holds 'Z' and would have given its lowest free code, 2. Getting 'Z'
    // again needs a font in which it is free.
    EXPECT_EQ(assign_char_code(pdev, 1, true, 'Z'), 'Z');
    EXPECT_NE(pbfs->open_font, open);
}

// Walks pdf_find_glyph through its answers in order of preference: the code that already holds the
// glyph, the first empty code inside the range, the code after LastChar, and -1.
TEST_F(PdfBitmapFonts, FindGlyphOwnElementFirstEmptyNextCodeOrNone) {
    pdf_font_resource_t* t3 = nullptr;
    ASSERT_EQ(pdf_font_type3_alloc(pdev, &t3, nullptr), 0);
    EXPECT_EQ(pdf_find_glyph(t3, 5), 0) << "empty range";
    pdf_encoding_element_t enc[256];
    for (auto& e : enc) e = pdf_encoding_element_t{kq_no_glyph, {nullptr, 0}, false};
    t3->u.simple.Encoding = enc;
    t3->u.simple.FirstChar = 10;
    t3->u.simple.LastChar = 12;
    // Codes 10 to 12 are now full. Glyph 101 is found at 11, while the unknown glyph 7 has no gap
    // to fill and gets 12 + 1 = 13.
    enc[10].glyph = 100;
    enc[11].glyph = 101;
    enc[12].glyph = 102;
    EXPECT_EQ(pdf_find_glyph(t3, 101), 11) << "own element";
    EXPECT_EQ(pdf_find_glyph(t3, 7), 13) << "LastChar + 1";
    // With a gap at 11, the gap is preferred to extending the range to 13.
    enc[11].glyph = kq_no_glyph;
    EXPECT_EQ(pdf_find_glyph(t3, 7), 11) << "first empty";
    enc[11].glyph = 101;
    t3->u.simple.LastChar = 255;
    // Fills 10 to 255, so there is no gap and LastChar + 1 would be 256, which is no byte. Codes 0
    // to 9 are still empty, yet the answer is -1: codes below FirstChar are not offered.
    for (int c = 13; c < 256; ++c) enc[c].glyph = static_cast<kq_glyph>(1000 + c);
    EXPECT_EQ(pdf_find_glyph(t3, 7), -1) << "none";
    // The array lives on this test's stack while the resource stays with the device, so the
    // pointer is removed before the array goes away.
    t3->u.simple.Encoding = nullptr;
    pdf_font_resource_t* other = nullptr;
    ASSERT_EQ(pdf_font_type3_alloc(pdev, &other, nullptr), 0);
    other->FontType = ft_composite;
    EXPECT_EQ(pdf_find_glyph(other, 7), -1) << "not a Type 3 resource";
    // Puts the Type 3 type back before tear-down handles the resource.
    other->FontType = ft_user_defined;
}

// ---- Glyph procedures ----------------------------------------------------------------------

class PdfGlyphProcs : public pdf_device_fixture {
protected:
    void SetUp() override {
        pdf_device_fixture::SetUp();
        open_device(path("g.pdf"), [](kx_device_pdf* d) {
            d->compute_document_digest = 0;
            // Glyph data stays plain text in the asides file, so the tests can search it for
            // literal bytes.
            d->params.CompressPages = 0;
        });
        // A one-character text in progress: its byte gives the glyph's code.
        text_op.text.operation = TEXT_FROM_CHARS | TEXT_DO_DRAW;
        // text_op points at the member text_char, so a test picks the code of the next glyph by
        // assigning text_char before calling make_glyph.
        text_op.text.data.chars = &text_char;
        text_op.text.size = 1;
        pdev->pte = &text_op;
    }
    void TearDown() override {
        // The device merely borrows text_op, a member of this fixture, so the pointer is cleared
        // before the base class tears the device down.
        if (pdev) pdev->pte = nullptr;
        pdf_device_fixture::TearDown();
    }
    std::string asides() {
        // Bytes still in the stream's buffer would be missing from the file, which is read here by
        // its name.
        sflush(pdev->asides_file.strm);
        return pdft_slurp(pdev->asides_file.file_name);
    }
    // A glyph procedure holding `body`, with its id and placement; the result of its end.
    int make_glyph(std::uint64_t id, const std::string& body, pdf_char_proc_t** ppcp,
                   int w = 10, int h = 12, int y_offset = -3, int x_offset = 2) {
        // Filled in by the begin call and handed back to the end call, so both must use the same
        // variable.
        std::int64_t pos = 0;
        const int code = pdf_begin_char_proc(pdev, w, h, 0, y_offset, x_offset, id, ppcp, &pos);
        EXPECT_EQ(code, 0);
        if (code < 0) return code;
        // Noted before the procedure is ended, because an end that fails drops the procedure and
        // *ppcp must not be read afterwards.
        last_id = pdf_resource_id(&(*ppcp)->common);
        std::uint32_t n = 0;
        // Between begin and end the device's output stream is that of the glyph procedure, so the
        // body is written there as it stands.
        sputs(pdev->output_stream, reinterpret_cast<const std::uint8_t*>(body.data()),
              static_cast<std::uint32_t>(body.size()), &n);
        return pdf_end_char_proc(pdev, &pos);
    }
    // Counts a font's ownership records along char_next. The same records are also linked by
    // font_next, which joins the owners of one procedure.
    int owners(const pdf_font_resource_t* font) {
        int n = 0;
        for (auto* o = font->u.simple.s.type3.char_procs; o; o = o->char_next) ++n;
        return n;
    }

    kq_char text_char = 'A';
    kq_text_enum_t text_op{};
    std::int64_t last_id = 0;   // object number of the last procedure begun
};

TEST_F(PdfGlyphProcs, AGlyphProcedureIsAnObjectOfItsOwnWithItsLengthFilledIn) {
    pdev->char_width = 20;
    pdf_char_proc_t* pcp = nullptr;
    ASSERT_EQ(make_glyph(777, "20 0 2 -9 12 3 d1\n", &pcp), 0);
    const std::int64_t n = pdf_resource_id(&pcp->common);
    // The length is known only when the data has ended, so the dictionary keeps six places for it:
    // here "18" and four spaces, for the 18 bytes of the body including its newline.
    EXPECT_NE(asides().find(std::to_string(n) +
                            " 0 obj\n<</Length 18    >>stream\n20 0 2 -9 12 3 d1\nendstream\nendobj\n"),
              std::string::npos)
        << asides();
    // Found again by the bitmap's id; placed by its offsets.
    EXPECT_EQ(reinterpret_cast<pdf_char_proc_t*>(pdf_find_resource_by_kq_id(pdev, rt_char_proc, 777)),
              pcp);
    EXPECT_EQ(pdf_charproc_x_offset(pcp), 2);
    EXPECT_EQ(pdf_charproc_y_offset(pcp), -3);
    // The text's character is the code in the open bitmap font.
    pdf_font_resource_t* font = pdev->text->bitmap_fonts->open_font;
    ASSERT_NE(pcp->owner_fonts, nullptr);
    EXPECT_EQ(pcp->owner_fonts->font, font);
    EXPECT_EQ(pcp->owner_fonts->char_code, kq_char{'A'});
    EXPECT_EQ(font->u.simple.s.type3.char_procs, pcp->owner_fonts);
    EXPECT_DOUBLE_EQ(font->Widths[int{'A'}], 20);
    // The font's box holds the glyph's d1 box [2 -9 12 3] (and the origin it started from).
    const kq_rect& fbox = font->u.simple.s.type3.FontBBox;
    // The box follows from the placement: x runs from offset 2 to 2 + 10 = 12, and y from 3 - 12 =
    // -9 to 3, the negated offset -3. The left edge is 0 rather than 2 because the origin is
    // included.
    EXPECT_DOUBLE_EQ(fbox.p.x, 0);
    EXPECT_DOUBLE_EQ(fbox.p.y, -9);
    EXPECT_DOUBLE_EQ(fbox.q.x, 12);
    EXPECT_DOUBLE_EQ(fbox.q.y, 3);
    EXPECT_EQ(font->u.simple.s.type3.max_y_offset, 15);
    // Under PDF/A a newline separates the data from "endstream".
    pdev->PDFA = 1;
    text_char = 'B';
    ASSERT_EQ(make_glyph(778, "x", &pcp), 0);
    // The length stays 1: the newline added before "endstream" is not counted. One digit and five
    // spaces again fill the six places.
    EXPECT_NE(asides().find("<</Length 1     >>stream\nx\nendstream\n"), std::string::npos);
}

// Tests both sides of the limit set by the six places for the length, then reads the closed file
// with qpdf to see that the dropped glyph left the rest intact.
TEST_F(PdfGlyphProcs, SixDigitLengthsFitAndALongerProcedureIsDroppedCleanly) {
    if (!pdft_have("qpdf")) GTEST_SKIP() << "qpdf missing";
    pdf_char_proc_t* kept = nullptr;
    // 999999 is the largest length that fits. A run of percent signs is one long comment in a
    // content stream, so the body needs no valid operators.
    ASSERT_EQ(make_glyph(1, std::string(999999, '%'), &kept), 0);
    const std::int64_t kept_id = pdf_resource_id(&kept->common);
    pdf_font_resource_t* font = pdev->text->bitmap_fonts->open_font;
    EXPECT_EQ(owners(font), 1);
    text_char = 'B';
    stream* before = pdev->output_stream;
    pdf_char_proc_t* dropped = nullptr;
    // 1000000 needs a seventh digit. The begin call still succeeds; it is the end call that
    // returns the limit error and takes the procedure out again.
    ASSERT_EQ(make_glyph(2, std::string(1000000, '%'), &dropped), kq_error_limitcheck);
    // Taken from the fixture, since the dropped procedure itself is not to be read any more.
    const std::int64_t dropped_id = last_id;
    EXPECT_EQ(pdf_find_resource_by_kq_id(pdev, rt_char_proc, 2), nullptr);
    EXPECT_EQ(owners(font), 1) << "the font keeps only the procedure it can write";
    EXPECT_EQ(font->u.simple.s.type3.char_procs->char_proc, kept);
    EXPECT_EQ(pdev->open_char_proc, nullptr);
    EXPECT_EQ(pdev->output_stream, before);
    // The next glyph is written as usual.
    text_char = 'C';
    pdf_char_proc_t* next = nullptr;
    ASSERT_EQ(make_glyph(3, "0 0 d0\n", &next), 0);
    // The object numbers are collected while the device is open; after closing, the checks work
    // from numbers and the file name.
    const std::int64_t next_id = pdf_resource_id(&next->common);
    ASSERT_EQ(close_device(), 0);
    const std::string file = path("g.pdf");
    const auto check = pdft_run("qpdf --check '" + file + "' 2>&1");
    EXPECT_EQ(check.first, 0) << check.second;
    const auto kept_dict = pdft_run("qpdf --show-object=" + std::to_string(kept_id) + " '" + file + "'");
    EXPECT_NE(kept_dict.second.find("/Length 999999"), std::string::npos) << kept_dict.second;
    const auto dropped_obj =
        pdft_run("qpdf --show-object=" + std::to_string(dropped_id) + " '" + file + "'");
    // qpdf shows an object that the file does not define as null; the first four characters are
    // compared so that a line end after them does not matter.
    EXPECT_EQ(dropped_obj.second.substr(0, 4), "null") << dropped_obj.second;
    const auto next_data = pdft_run("qpdf --show-object=" + std::to_string(next_id) +
                                    " --raw-stream-data '" + file + "'");
    // Reading back the exact body shows that the object written after the dropped one is found at
    // its right place.
    EXPECT_EQ(next_data.second, "0 0 d0\n");
}

TEST_F(PdfGlyphProcs, AGlyphShownAgainIsTheSameCodeInOneTextRun) {
    pdev->char_width = 20;
    pdf_char_proc_t* pcp = nullptr;
    ASSERT_EQ(make_glyph(5, "20 0 0 0 10 10 d1\n", &pcp), 0);
    pdf_font_resource_t* font = pcp->owner_fonts->font;
    // Marks the end of what is already written, so that the search below sees only the text of the
    // three glyphs.
    const std::size_t mark = output_so_far().size();
    // Exactly at the advance, then 10 pixels further.
    for (const double tx : {100.0, 120.0, 150.0}) {
        // Only the x position changes. The first two glyphs lie 20 pixels apart, exactly
        // char_width; the third would follow at 140 but stands at 150.
        const kq_matrix imat{1, 0, 0, -1, static_cast<float>(tx), 200};
        ASSERT_EQ(pdf_do_char_image(pdev, pcp, &imat), 0) << tx;
    }
    // Leaving text for stream context forces the buffered run out. The 10 extra pixels appear in
    // TJ as -10000, since TJ counts thousandths and a negative number moves to the right.
    ASSERT_EQ(pdf_open_contents(pdev, PDF_IN_STREAM), 0);
    const std::string out = output_so_far().substr(mark);
    EXPECT_NE(out.find("/" + std::string(font->common.rname) +
                       " 1 Tf\n0.1 0 0 -0.1 10 20 Tm\n[(AA)-10000(A)]TJ\n"),
              std::string::npos)
        << out;
    // The mark for the current page must be set on the font, as its use on this page has to be
    // recorded.
    EXPECT_NE(font->common.where_used & pdev->used_mask, 0u);
    EXPECT_NE(pdev->procsets & Text, 0);
}

TEST_F(PdfGlyphProcs, OwnersAreRecordedOncePerGlyphAndCode) {
    pdf_font_resource_t* t3 = nullptr;
    ASSERT_EQ(pdf_font_type3_alloc(pdev, &t3, nullptr), 0);
    pdf_resource_t* a = nullptr;
    pdf_resource_t* b = nullptr;
    // Bare procedure resources are enough here, with no glyph data begun, because only the
    // ownership records are examined.
    ASSERT_EQ(pdf_alloc_aside(pdev, pdf_resource_chain(pdev, rt_char_proc, 1), &st_pdf_char_proc, &a, -1), 0);
    ASSERT_EQ(pdf_alloc_aside(pdev, pdf_resource_chain(pdev, rt_char_proc, 2), &st_pdf_char_proc, &b, -1), 0);
    auto* pa = reinterpret_cast<pdf_char_proc_t*>(a);
    auto* pb = reinterpret_cast<pdf_char_proc_t*>(b);
    const std::uint8_t name[] = {'d', 'o', 't'};
    const kq_const_string dot{name, 3};
    ASSERT_EQ(pdf_attach_charproc(pdev, t3, pa, 40, 7, &dot), 0);
    // Repeating the identical call succeeds and adds no record.
    ASSERT_EQ(pdf_attach_charproc(pdev, t3, pa, 40, 7, &dot), 0);
    EXPECT_EQ(owners(t3), 1) << "same glyph and code";
    // A different procedure under the same name "dot" gets its own record, flagged as a duplicate;
    // the flag of the older record stays clear.
    ASSERT_EQ(pdf_attach_charproc(pdev, t3, pb, 41, 8, &dot), 0);
    ASSERT_EQ(owners(t3), 2);
    EXPECT_EQ(t3->u.simple.s.type3.char_procs->char_proc, pb) << "newest first";
    EXPECT_TRUE(t3->u.simple.s.type3.char_procs->duplicate_char_name);
    EXPECT_FALSE(pa->owner_fonts->duplicate_char_name);
    // A bitmap font's procedures have no names to clash.
    t3->u.simple.s.type3.bitmap_font = 1;
    // Attaching pa again at code 42 also gives it a second owner record, which the checks of
    // font_next below rely on.
    ASSERT_EQ(pdf_attach_charproc(pdev, t3, pa, 42, 9, &dot), 0);
    EXPECT_FALSE(t3->u.simple.s.type3.char_procs->duplicate_char_name);
    // One procedure, two owners: both in its list.
    ASSERT_NE(pa->owner_fonts, nullptr);
    ASSERT_NE(pa->owner_fonts->font_next, nullptr);
    EXPECT_EQ(pa->owner_fonts->font_next->font_next, nullptr);
}

}  // namespace
}  // namespace corvane

// ---- Glyphs of a Type 3 font drawn in device pixels ------------------------------------------

namespace corvane {
namespace {

// A Type 3 font whose resource names glyph 500 "A" at code 'A', and a
// string "xA" shown in it up to the 'A' (the glyph being drawn).
class PdfSourceType3Glyphs : public PdfGlyphProcs {
protected:
    void SetUp() override {
        PdfGlyphProcs::SetUp();
        src = kq_font_base_alloc(env.mem(), &st_kq_font_base, &kq_font_procs_default, nullptr, "t3 font");
        ASSERT_NE(src, nullptr);
        // The type is set before the resource is attached, because the font cache ties a Type 3
        // resource only to a Type 3 font.
        src->FontType = ft_user_defined;
        src->id = 4242;
        // An identity matrix means the glyphs are drawn in device pixels, which lets them go into
        // the font's own resource; the scaled case in the last test shows the contrast.
        src->FontMatrix = {1, 0, 0, 1, 0, 0};
        ASSERT_EQ(pdf_make_font3_resource(pdev, src, &res), 0);
        ASSERT_EQ(pdf_attach_font_resource(pdev, src, res), 0);
        name_glyph('A', 500, "A");
        text_op.text.operation = TEXT_FROM_STRING | TEXT_DO_DRAW;
        text_op.text.data.bytes = text;
        text_op.text.size = 2;
        // The index is already past the glyph being drawn, so index 2 means the byte at position
        // 1, 'A', and not the 'x' before it.
        text_op.index = 2;
        text_op.current_font = src;
    }
    void TearDown() override {
        // The font goes first: its cache element and arrays go with it.
        if (src) kq_free_object(env.mem(), src, "t3 font");
        src = nullptr;
        PdfGlyphProcs::TearDown();
    }
    // The entry keeps the pointer to the name and not a copy, so the name must outlive the
    // resource; the string literals passed here do.
    void name_glyph(int code, kq_glyph g, const char* name) {
        res->u.simple.Encoding[code] =
            pdf_encoding_element_t{g, {reinterpret_cast<const std::uint8_t*>(name),
                                       static_cast<std::uint32_t>(std::strlen(name))}, false};
    }

    const std::uint8_t text[2] = {'x', 'A'};
    kq_font_base* src = nullptr;
    pdf_font_resource_t* res = nullptr;
};

// Follows one glyph into the resource of its source font, shows that a second procedure for the
// same code goes elsewhere, and then reads the written font back with qpdf.
TEST_F(PdfSourceType3Glyphs, AGlyphGoesIntoItsOwnFontAtItsCodeOnlyOnce) {
    pdev->char_width = 12.3456;
    pdf_char_proc_t* pcp = nullptr;
    ASSERT_EQ(make_glyph(900, "12 0 0 0 8 9 d1\n", &pcp, 8, 9, 1, 0), 0);
    ASSERT_NE(pcp->owner_fonts, nullptr);
    const pdf_char_proc_ownership_t* o = pcp->owner_fonts;
    EXPECT_EQ(o->font, res);
    EXPECT_EQ(o->char_code, kq_char{'A'});
    EXPECT_EQ(o->glyph, kq_glyph{500});
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(o->char_name.data), o->char_name.size), "A");
    EXPECT_EQ(res->u.simple.FirstChar, 'A');
    EXPECT_EQ(res->u.simple.LastChar, 'A');
    EXPECT_TRUE(res->u.simple.Encoding[int{'A'}].is_difference);
    // 12.3456 is kept to three significant digits, as in the bitmap fonts.
    EXPECT_DOUBLE_EQ(res->Widths[int{'A'}], 12.3);
    // The source's empty box grows to the glyph's d1 box [0 -10 8 -1].
    const kq_rect& fbox = res->u.simple.s.type3.FontBBox;
    EXPECT_DOUBLE_EQ(fbox.p.x, 0);
    // From the arguments of make_glyph: offset 1 puts the top at -1, and height 9 puts the bottom
    // at -10.
    EXPECT_DOUBLE_EQ(fbox.p.y, -10);
    EXPECT_DOUBLE_EQ(fbox.q.x, 8);
    // 0 rather than the glyph's own -1, because the box starts from the origin and grows outwards.
    EXPECT_DOUBLE_EQ(fbox.q.y, 0);
    EXPECT_EQ(pdev->text->bitmap_fonts->open_font, nullptr) << "no bitmap font was needed";
    // The same glyph at the same code again: the font has it, a bitmap font takes this one.
    pdf_char_proc_t* again = nullptr;
    ASSERT_EQ(make_glyph(901, "x", &again), 0);
    ASSERT_NE(pdev->text->bitmap_fonts->open_font, nullptr);
    EXPECT_EQ(again->owner_fonts->font, pdev->text->bitmap_fonts->open_font);
    EXPECT_EQ(again->owner_fonts->char_code, kq_char{'x'}) << "the text's first byte";

    // Written: the procedure is named in the font's CharProcs and Differences.
    if (!pdft_have("qpdf")) GTEST_SKIP() << "qpdf missing";
    // Gives the font its object number now, so that it can be read before the device is closed.
    ASSERT_EQ(pdf_assign_font_object_id(pdev, res), 0);
    const std::int64_t font_id = pdf_resource_id(&res->common);
    const std::int64_t proc_id = pdf_resource_id(&pcp->common);
    // Closing must not find a text in progress.
    pdev->pte = nullptr;
    ASSERT_EQ(close_device(), 0);
    const std::string file = path("g.pdf");
    const auto check = pdft_run("qpdf --check '" + file + "'");
    EXPECT_EQ(check.first, 0) << check.second;
    const auto dict = pdft_run("qpdf --show-object=" + std::to_string(font_id) + " '" + file + "'");
    EXPECT_NE(dict.second.find("/CharProcs << /A " + std::to_string(proc_id) + " 0 R >>"), std::string::npos)
        << dict.second;
    for (const char* entry : {"/FirstChar 65 ", "/LastChar 65 ", "/Widths [ 12.3 ]", "/FontMatrix [ 1 0 0 1 0 0 ]"})
        EXPECT_NE(dict.second.find(entry), std::string::npos) << entry << " in " << dict.second;
    const std::size_t at = dict.second.find("/Encoding ");
    ASSERT_NE(at, std::string::npos) << dict.second;
    // 10 is the length of "/Encoding ", so the conversion starts at the object number and stops at
    // the space before "0 R".
    const long enc_id = std::strtol(dict.second.c_str() + at + 10, nullptr, 10);
    const auto enc = pdft_run("qpdf --show-object=" + std::to_string(enc_id) + " '" + file + "'");
    EXPECT_NE(enc.second.find("/Differences [ 65 /A ]"), std::string::npos) << enc.second;
}

// Each case breaks one condition for using the source font's own resource; the glyph must then
// land in a bitmap font while the procedure is still made.
TEST_F(PdfSourceType3Glyphs, OtherGlyphsGoToTheBitmapFonts) {
    enum Change { notdef, no_glyph, scaled, glyph_text, other_type };
    const struct {
        const char* what;
        Change change;
    } cases[] = {
        {"a glyph named .notdef", notdef},
        {"no glyph at the code", no_glyph},
        {"a scaled FontMatrix", scaled},
        {"a text of glyphs", glyph_text},
        {"another font type", other_type},
    };
    // The last glyph is 500, the one the resource knows at 'A', so in that case the kind of text
    // is what differs.
    static const kq_glyph glyphs[2] = {7, 500};
    std::uint64_t id = 1000;
    for (const auto& c : cases) {
        // Every turn first restores the state that fits the source font, so the effect of one case
        // does not leak into the next.
        name_glyph('A', 500, "A");
        src->FontMatrix = {1, 0, 0, 1, 0, 0};
        src->FontType = ft_user_defined;
        text_op.text.operation = TEXT_FROM_STRING | TEXT_DO_DRAW;
        text_op.text.data.bytes = text;
        switch (c.change) {
        case notdef: name_glyph('A', 500, ".notdef"); break;
        case no_glyph: name_glyph('A', kq_no_glyph, "A"); break;
        case scaled: src->FontMatrix = {0.001f, 0, 0, 0.001f, 0, 0}; break;
        case glyph_text:
            text_op.text.operation = TEXT_FROM_GLYPHS | TEXT_DO_DRAW;
            text_op.text.data.glyphs = glyphs;
            break;
        case other_type: src->FontType = ft_encrypted; break;
        }
        pdf_char_proc_t* pcp = nullptr;
        ASSERT_EQ(make_glyph(id++, "x", &pcp), 0) << c.what;
        ASSERT_NE(pcp->owner_fonts, nullptr) << c.what;
        EXPECT_NE(pcp->owner_fonts->font, res) << c.what;
        EXPECT_EQ(pcp->owner_fonts->font->u.simple.s.type3.bitmap_font, 1) << c.what;
    }
    // The last case leaves another type on the font, which has to be undone before tear-down.
    src->FontType = ft_user_defined;
    // None of the five glyphs was entered in the source font's resource.
    EXPECT_EQ(res->u.simple.s.type3.char_procs, nullptr);
}

}  // namespace
}  // namespace corvane
