// Tests of the check that a charpath request repeats the text just
// buffered (so that a following stroke can change the render mode of the
// text already written instead of drawing the outlines again).
#include <gtest/gtest.h>

#include <string>

#include "base/devices/pdf/pdf_text.h"
#include "base/devices/pdf/pdf_text_encode_test_support.h"
#include "base/state/coord_ops.h"

namespace corvane {
namespace {

class PdfCharpathRepeat : public testing::pdf_text_encode_fixture {
protected:
    void TearDown() override {
        finish();
        if (other) kq_free_object(env.mem(), other, "other font");
        other = nullptr;
        testing::pdf_text_encode_fixture::TearDown();
    }
    bool repeats(const std::string& s, kq_font* f, std::uint32_t from = TEXT_FROM_STRING) {
        kq_text_params_t t{};
        t.operation = from | TEXT_DO_TRUE_CHARPATH;
        t.data.bytes = reinterpret_cast<const std::uint8_t*>(s.data());
        t.size = static_cast<std::uint32_t>(s.size());
        return pdf_compare_text_state_for_charpath(pdf_text_state_of(pdev), pdev, pgs, pgs->path, f, &t);
    }
    kq_font_base* other = nullptr;
};

TEST_F(PdfCharpathRepeat, OnlyTheSameBytesFontPointAndSizeRepeat) {
    enum Change { none, larger, type3, flushed };   // made after "AB" is buffered
    struct Case {
        const char* what;
        std::string text;
        Change change;
        bool repeats;
        std::uint32_t from = TEXT_FROM_STRING;
        double dx = 0, dy = 0;   // device pixels between the run's start and the current point
    } cases[] = {
        {"the same text at the same point", "AB", none, true},
        {"a point 0.005 pixels off", "AB", none, true, TEXT_FROM_STRING, 0.005},
        {"a point 0.02 pixels off", "AB", none, false, TEXT_FROM_STRING, 0, 0.02},
        {"other bytes", "AC", none, false},
        {"fewer bytes", "A", none, false},
        {"more bytes", "ABA", none, false},
        {"bytes given as bytes, not a string", "AB", none, true, TEXT_FROM_BYTES},
        {"glyphs", "AB", none, false, TEXT_FROM_GLYPHS},
        {"a larger size", "AB", larger, false},
        {"a font of Type 3", "AB", type3, false},
        {"nothing buffered", "AB", flushed, false},
    };
    const int type = font->FontType;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reopen();
        ASSERT_EQ(kq_moveto(pgs, 72, 700), 0);
        ASSERT_EQ(show("AB"), 0);
        ASSERT_EQ(pdf_text_state_of(pdev)->buffer_count, 2) << "the run is still buffered";
        pdf_text_state_of(pdev)->start.x += c.dx;
        pdf_text_state_of(pdev)->start.y += c.dy;
        switch (c.change) {
        case none: break;
        case larger: ASSERT_EQ(kq_scale(pgs, 2, 2), 0); break;
        case type3: font->FontType = ft_user_defined; break;
        case flushed: written(); break;
        }
        EXPECT_EQ(repeats(c.text, font, c.from), c.repeats);
        font->FontType = type;
    }
}

TEST_F(PdfCharpathRepeat, AnotherFontWithItsOwnResourceDoesNotRepeat) {
    ASSERT_EQ(kq_moveto(pgs, 72, 700), 0);
    ASSERT_EQ(show("AB"), 0);
    EXPECT_TRUE(repeats("AB", font));
    // A font the writer has never seen has no resource.
    other = kq_font_base_alloc(env.mem(), &st_kq_font_base, &font->procs, nullptr, "other font");
    ASSERT_NE(other, nullptr);
    other->FontType = font->FontType;
    other->id = 99991;
    other->FontMatrix = font->FontMatrix;
    EXPECT_FALSE(repeats("AB", other));
    // Attached to a resource other than the one shown.
    pdf_font_resource_t* r = nullptr;
    ASSERT_EQ(pdf_make_font3_resource(pdev, other, &r), 0);
    other->FontType = ft_user_defined;   // the cache ties a Type 3 resource only to a Type 3 font
    ASSERT_EQ(pdf_attach_font_resource(pdev, other, r), 0);
    other->FontType = font->FontType;
    EXPECT_FALSE(repeats("AB", other));
}

}  // namespace
}  // namespace corvane
