// Tests of the resources a Type 3 font's glyph procedures use: for readers
// older than level 1.2, which look for them in the page's resources, a
// page that shows the font also names everything its procedures name.
#include <gtest/gtest.h>

#include "base/core/errors.h"
#include "base/devices/pdf/cos.h"
#include "base/devices/pdf/pdf_test_support.h"
#include "base/devices/pdf/pdf_text.h"
#include "base/devices/pdf/pdf_text_encode.h"

namespace corvane {
namespace {

class PdfCharprocResources : public testing::pdf_device_fixture {
protected:
    void SetUp() override {
        pdf_device_fixture::SetUp();
        open_device(path("r.pdf"));
        ASSERT_NE(pdev->used_mask, 0u);
    }
    // A resource of `rtype` with an object number, used nowhere yet.
    pdf_resource_t* unused(int rtype, std::uint64_t rid) {
        pdf_resource_t* pres = nullptr;
        EXPECT_EQ(pdf_alloc_resource(pdev, rtype, rid, &pres, 0), 0);
        if (pres) pres->where_used = 0;
        return pres;
    }
    // A Type 3 font whose procedures name `names` (key, resource) pairs.
    pdf_font_resource_t* type3_naming(std::initializer_list<std::pair<const char*, pdf_resource_t*>> names) {
        pdf_font_resource_t* font = nullptr;
        EXPECT_EQ(pdf_font_type3_alloc(pdev, &font, nullptr), 0);
        if (!font) return nullptr;
        font->common.where_used = 0;
        cos_dict_t* res = cos_dict_alloc(pdev, "test");
        EXPECT_NE(res, nullptr);
        font->u.simple.s.type3.Resources = res;
        for (const auto& [key, pres] : names) EXPECT_EQ(pdf_add_resource(pdev, res, key, pres), 0);
        return font;
    }
    bool used(const pdf_resource_t* pres) const { return (pres->where_used & pdev->used_mask) != 0; }
};

TEST_F(PdfCharprocResources, BelowLevel12ThePageAlsoUsesWhatTheProceduresName) {
    for (const double level : {1.1, 1.2, 1.4}) {
        SCOPED_TRACE(level);
        pdev->CompatibilityLevel = level;
        pdf_resource_t* gs = unused(rt_ext_gstate, 1);
        pdf_resource_t* xo = unused(rt_xobject, 2);
        pdf_resource_t* cs = unused(rt_color_space, 3);
        pdf_resource_t* idle = unused(rt_pattern, 4);   // named by nothing
        pdf_font_resource_t* font = type3_naming({{"/ExtGState", gs}, {"/XObject", xo}, {"/ColorSpace", cs}});
        ASSERT_NE(font, nullptr);
        ASSERT_EQ(pdf_used_charproc_resources(pdev, font), 0);
        EXPECT_TRUE(used(&font->common));
        const bool old_reader = level < 1.2;
        EXPECT_EQ(used(gs), old_reader);
        EXPECT_EQ(used(xo), old_reader);
        EXPECT_EQ(used(cs), old_reader);
        EXPECT_FALSE(used(idle));
    }
}

TEST_F(PdfCharprocResources, AFontUsedAlreadyIsNotWalkedAndAMissingNameIsAnError) {
    pdev->CompatibilityLevel = 1.1;
    pdf_resource_t* gs = unused(rt_ext_gstate, 1);
    pdf_font_resource_t* font = type3_naming({{"/ExtGState", gs}});
    ASSERT_NE(font, nullptr);
    font->common.where_used = pdev->used_mask;
    ASSERT_EQ(pdf_used_charproc_resources(pdev, font), 0);
    EXPECT_FALSE(used(gs)) << "marked with the font the first time";
    // An XObject entry naming an object that is no XObject.
    pdf_resource_t* pattern = unused(rt_pattern, 5);
    pdf_font_resource_t* broken = type3_naming({{"/XObject", pattern}});
    ASSERT_NE(broken, nullptr);
    EXPECT_EQ(pdf_used_charproc_resources(pdev, broken), kq_error_unregistered);
}

}  // namespace
}  // namespace corvane
