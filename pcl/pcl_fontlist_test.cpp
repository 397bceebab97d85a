// The font list page, seen through the text it prints: each piece of text
// with the cursor position it was printed at and the font request then in
// force.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pcl/pcl_font.h"
#include "pcl/pcl_fontlist.h"
#include "pcl/testing/pcl_instance_fixture.h"

namespace corvane::testing {
namespace {

struct printed_t {
    std::string text;
    std::int32_t x, y;
    pl_font_params_t request;
};
std::vector<printed_t>& printed()
{
    static std::vector<printed_t> p;
    return p;
}
void record_text(pcl_state_t* pcs, const std::uint8_t* str, std::uint32_t size, bool)
{
    printed().push_back({std::string(reinterpret_cast<const char*>(str), size), pcs->cap_x, pcs->cap_y,
                         pcs->font_selection[pcs->font_selected].params});
}

class pcl_fontlist_test : public pcl_instance_fixture {
protected:
    void SetUp() override
    {
        pcl_instance_fixture::SetUp();
        printed().clear();
        pcl_text_observer = record_text;
    }
    // The resident table leaves some PJL numbers unknown; the page expects
    // every number from 0 to 89, so the fonts without one get the missing
    // numbers in row order.
    void number_every_resident_font()
    {
        bool used[90] = {};
        std::vector<pl_font_t*> unnumbered(256, nullptr);
        pl_dict_enum_t e;
        pl_dict_enum_begin(&pcs->built_in_fonts, &e);
        const std::uint8_t* key;
        std::uint32_t key_size;
        void* value;
        while (pl_dict_enum_next(&e, &key, &key_size, &value)) {
            pl_font_t* f = static_cast<pl_font_t*>(value);
            if (f->params.pjl_font_number >= 0 && f->params.pjl_font_number < 90)
                used[f->params.pjl_font_number] = true;
            else
                unnumbered[key[key_size - 1]] = f;
        }
        int next = 0;
        for (pl_font_t* f : unnumbered) {
            if (!f)
                continue;
            while (next < 90 && used[next])
                ++next;
            ASSERT_LT(next, 90);
            f->params.pjl_font_number = next++;
        }
    }
    pl_font_t* add_soft_font(unsigned id)
    {
        pl_font_t* f = pl_alloc_font(env.mem(), "test font");
        EXPECT_NE(f, nullptr);
        f->memory = env.mem();
        // Permanent: the printer reset in front of ESC A deletes temporary
        // soft fonts.
        f->storage = pcl_storage_permanent;
        f->scaling_technology = plfst_TrueType;
        f->font_type = 2;
        f->params.symbol_set = 8 * 32 + 'U' - 64;
        f->params.proportional_spacing = true;
        f->params.height_4ths = 0;
        f->params.style = 0;
        f->params.stroke_weight = 0;
        f->params.typeface_family = 4148;
        f->params.pjl_font_number = 0;
        const std::uint8_t key[2] = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
        EXPECT_EQ(pl_dict_put(&pcs->soft_fonts, key, 2, f), 0);
        return f;
    }
};

const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";

TEST_F(pcl_fontlist_test, TitlesThenEveryResidentFontInPjlNumberOrder)
{
    number_every_resident_font();
    ASSERT_GE(run("\033E\033A"), 0) << env.err();
    ASSERT_EQ(pcs->margins.right, 57600) << "letter, portrait";
    const std::vector<printed_t>& p = printed();
    ASSERT_EQ(p.size(), 3 + 3 * 90u);
    EXPECT_EQ(p[0].text, "PCL Font List");
    EXPECT_EQ(p[0].x, 25200);
    EXPECT_EQ(p[1].text, "Sample");
    EXPECT_EQ(p[1].y, p[0].y + 2 * pcs->vmi_cp) << "two line feeds apart";
    EXPECT_EQ(p[2].text, "Font Selection Command");
    EXPECT_EQ(p[2].x, 28800);
    EXPECT_EQ(p[2].y, p[1].y);
    for (int i = 0; i < 90; ++i) {
        SCOPED_TRACE(i);
        const printed_t& sample = p[3 + 3 * i];
        const printed_t& command = p[4 + 3 * i];
        const printed_t& number = p[5 + 3 * i];
        const pl_font_t* font = pl_lookup_font_by_pjl_number(&pcs->built_in_fonts, i);
        ASSERT_NE(font, nullptr);
        EXPECT_EQ(sample.text, alphabet);
        EXPECT_EQ(sample.x, p[1].x) << "each line starts at the left";
        EXPECT_EQ(sample.request.typeface_family, font->params.typeface_family);
        EXPECT_EQ(sample.request.pitch.cp, 720);
        EXPECT_EQ(sample.request.height_4ths, 48u);
        char want[150];
        std::snprintf(want, sizeof want, "<esc>(%u<esc>(s%dp12v%us%db%uT\n", font->params.symbol_set,
                      font->params.proportional_spacing ? 1 : 0, font->params.style, font->params.stroke_weight,
                      font->params.typeface_family);
        EXPECT_EQ(command.text, want);
        EXPECT_EQ(command.x, 28800);
        EXPECT_EQ(command.request.typeface_family, 4099u) << "printed in the default font";
        EXPECT_EQ(number.text, std::to_string(i));
        EXPECT_EQ(number.x, 54000);
        EXPECT_EQ(number.y, sample.y);
        // Two lines down, or at the top of a new page.
        const std::int32_t prev_y = p[3 * i + 2].y;   // the line before
        EXPECT_TRUE(sample.y == prev_y + 2 * pcs->vmi_cp || sample.y == p[0].y) << sample.y << " after " << prev_y;
    }
}

TEST_F(pcl_fontlist_test, DownloadedFontsComeFirst)
{
    number_every_resident_font();
    add_soft_font(12);
    ASSERT_GE(run("\033E\033A"), 0) << env.err();
    const std::vector<printed_t>& p = printed();
    ASSERT_EQ(p.size(), 3 + 3 * 91u);
    EXPECT_EQ(p[3].text, alphabet);
    EXPECT_EQ(p[3].request.typeface_family, 4148u);
    EXPECT_TRUE(p[3].request.proportional_spacing);
    EXPECT_EQ(p[4].text, "<esc>(277<esc>(s1p12v0s0b4148T\n");
    EXPECT_EQ(p[5].text, "0");
    EXPECT_EQ(p[8].text, "0") << "then the resident font numbered 0";
}

TEST_F(pcl_fontlist_test, AMissingFontNumberEndsThePageWithATrace)
{
    // Take resident font 5 out of the dictionary.
    pl_font_t* five = pl_lookup_font_by_pjl_number(&pcs->built_in_fonts, 5);
    ASSERT_NE(five, nullptr);
    pl_dict_enum_t e;
    pl_dict_enum_begin(&pcs->built_in_fonts, &e);
    const std::uint8_t* key;
    std::uint32_t key_size;
    void* value;
    std::vector<std::uint8_t> k;
    while (pl_dict_enum_next(&e, &key, &key_size, &value))
        if (value == five)
            k.assign(key, key + key_size);
    ASSERT_FALSE(k.empty());
    ASSERT_EQ(pl_dict_undef(&pcs->built_in_fonts, k.data(), static_cast<std::uint32_t>(k.size())), 1);

    EXPECT_EQ(run("\033E\033A"), -1);
    const std::vector<printed_t>& p = printed();
    ASSERT_EQ(p.size(), 3 + 3 * 5u) << "fonts 0 to 4 only";
    EXPECT_EQ(p.back().text, "4");
    const std::string err = env.err();
    EXPECT_NE(err.find("process_font(): font is null"), std::string::npos) << err;
    EXPECT_NE(err.find("pcl_print_font_page(): printing font number 5 failed"), std::string::npos) << err;
    EXPECT_LT(err.find("font is null"), err.find("printing font number 5")) << err;
}

}  // namespace
}  // namespace corvane::testing
