// Tests of the real widths of glyphs when a CID font changes its metrics
// through its own procedure: the writer asks such fonts whether they have
// one, hands the question back to the text processor (answer 3), and takes
// the values it comes back with.
#include <gtest/gtest.h>

#include "base/core/errors.h"
#include "base/devices/pdf/pdf_test_support.h"
#include "base/devices/pdf/pdf_text_encode.h"
#include "base/font/font.h"

namespace corvane {
namespace {

// What the probe font's glyph information does.
struct gw_probe {
    bool has_metrics_proc = false;   // the font has a metrics procedure
    bool tells_unasked = false;      // ... and says so even when not asked
    int asked = 0;                   // the members asked last
};
gw_probe gw;

// Glyph 5: advance 0.6 (mode 0) or -1 (mode 1) in text space, for a font
// whose glyph space is text space.
int gw_glyph_info(kq_font*, kq_glyph glyph, const kq_matrix*, int members, kq_glyph_info_t* info) {
    gw.asked = members;
    if (glyph != 5) return kq_error_undefined;
    info->members = members & (GLYPH_INFO_WIDTH0 | GLYPH_INFO_WIDTH1);
    info->width[0] = {0.6, 0};
    info->width[1] = {0, -1};
    if (gw.has_metrics_proc && ((members & GLYPH_INFO_CDEVPROC) || gw.tells_unasked))
        info->members |= GLYPH_INFO_CDEVPROC;
    return 0;
}

class PdfGlyphWidths : public testing::pdf_device_fixture {
protected:
    void SetUp() override {
        pdf_device_fixture::SetUp();
        open_device(path("w.pdf"));
        kq_font_procs procs = kq_font_procs_default;
        procs.glyph_info = gw_glyph_info;
        font = kq_font_base_alloc(env.mem(), &st_kq_font_base, &procs, nullptr, "probe font");
        ASSERT_NE(font, nullptr);
        font->FontMatrix = {1, 0, 0, 1, 0, 0};
        ASSERT_EQ(pdf_font_type3_alloc(pdev, &res, nullptr), 0);
    }
    void TearDown() override {
        close_device();
        if (font) kq_free_object(env.mem(), font, "probe font");
        pdf_device_fixture::TearDown();
    }
    kq_font_base* font = nullptr;
    pdf_font_resource_t* res = nullptr;
};

TEST_F(PdfGlyphWidths, AMetricsProcedureOfACidFontIsHandedBackAndItsValuesUsed) {
    // Values as the procedure gives them: w0x w0y llx lly urx ury w1x w1y vx vy.
    static const double values[10] = {250, 5, 0, 0, 0, 0, 0, -900, 300, 880};
    struct {
        const char* what;
        int type;
        bool has_proc, tells_unasked;
        int wmode;
        const double* values;
        int answer;
        double w;
        kq_point xy, v;
    } rows[] = {
        {"a CID font without one", ft_CID_TrueType, false, false, 0, nullptr, 0, 600, {600, 0}, {0, 0}},
        {"a CID font with one", ft_CID_TrueType, true, false, 0, nullptr, 3, 0, {0, 0}, {0, 0}},
        {"its values, horizontal", ft_CID_TrueType, true, false, 0, values, 0, 250, {250, 5}, {0, 0}},
        {"its values, vertical", ft_CID_TrueType, true, false, 1, values, 0, -900, {0, -900}, {300, 880}},
        {"a simple font is not asked", ft_TrueType, true, false, 0, nullptr, 0, 600, {600, 0}, {0, 0}},
        {"a simple font telling unasked", ft_TrueType, true, true, 0, nullptr, kq_error_rangecheck, 0, {0, 0}, {0, 0}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        gw = {r.has_proc, r.tells_unasked, 0};
        font->FontType = r.type;
        pdf_glyph_widths_t widths{};
        EXPECT_EQ(pdf_glyph_widths(res, r.wmode, 5, font, &widths, r.values), r.answer);
        const bool cid = r.type == ft_CID_TrueType;
        if (!r.values) {
            EXPECT_EQ((gw.asked & GLYPH_INFO_CDEVPROC) != 0, cid) << "only CID fonts are asked";
        }
        if (r.answer != 0) continue;
        EXPECT_DOUBLE_EQ(widths.Width.w, r.wmode ? -1000 : 600) << "the stated width comes from the font";
        EXPECT_DOUBLE_EQ(widths.real_width.w, r.w);
        EXPECT_DOUBLE_EQ(widths.real_width.xy.x, r.xy.x);
        EXPECT_DOUBLE_EQ(widths.real_width.xy.y, r.xy.y);
        EXPECT_DOUBLE_EQ(widths.real_width.v.x, r.v.x);
        EXPECT_DOUBLE_EQ(widths.real_width.v.y, r.v.y);
    }
}

}  // namespace
}  // namespace corvane
