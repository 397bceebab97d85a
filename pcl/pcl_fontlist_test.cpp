// The font list page, seen through the text it prints: each piece of text
// with the cursor position it was printed at and the font request then in
// force.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/state/coord_ops.h"
#include "pcl/pcl_font.h"
#include "pcl/pcl_fontlist.h"
#include "pcl/testing/pcl_instance_fixture.h"
#include "pl/pl_symbol_map.h"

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

// A number without a resident font (the shipped table leaves some
// unassigned) has no line; the page goes on with the next number and ends
// with its printer reset.
TEST_F(pcl_fontlist_test, NumbersWithoutAFontAreSkipped)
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

    // The numbers the page should list: every one a font still carries.
    std::vector<int> numbers;
    for (int i = 0; i < 90; ++i)
        if (pl_lookup_font_by_pjl_number(&pcs->built_in_fonts, i))
            numbers.push_back(i);
    ASSERT_LT(numbers.size(), 90u);
    ASSERT_GE(run("\033E\033A"), 0) << env.err();
    const std::vector<printed_t>& p = printed();
    ASSERT_EQ(p.size(), 3 + 3 * numbers.size());
    for (std::size_t i = 0; i < numbers.size(); ++i)
        EXPECT_EQ(p[5 + 3 * i].text, std::to_string(numbers[i]));
    EXPECT_EQ(p[5 + 3 * 4].text, "4");
    EXPECT_EQ(p[5 + 3 * 5].text, "6");
    EXPECT_EQ(env.err().find("font is null"), std::string::npos) << env.err();
    // The closing printer reset ran: the request is the default font again.
    EXPECT_EQ(pcs->font_selection[0].params.typeface_family, 4099u);
    EXPECT_EQ(pcs->font_selection[0].params.height_4ths, 48u);
}

// The page as it prints: every listed font gives one line with ink in its
// sample, its selection command and its number, under the two title lines,
// over as many pages as it takes, without an error.
struct page_lines_t {
    int sample_end = 0, number_start = 0;   // device x of the columns
    std::vector<std::vector<bool>> lines;    // per line: ink in sample, command, number
    kx_device_memory* md = nullptr;
};

int scan_page(pl_interp_instance_t*, void* closure)
{
    auto* pl = static_cast<page_lines_t*>(closure);
    kx_device_memory* md = pl->md;
    auto ink = [md](int x, int y) { return (md->line_ptrs[y][x >> 3] >> (7 - (x & 7))) & 1; };
    int y = 0;
    while (y < md->height) {
        bool any = false;
        for (int x = 0; x < md->width && !any; ++x)
            any = ink(x, y);
        if (!any) {
            ++y;
            continue;
        }
        // A line: rows with ink, allowing gaps of a few rows.
        std::vector<bool> parts(3, false);
        int gap = 0;
        for (; y < md->height && gap < 12; ++y) {
            bool row = false;
            for (int x = 0; x < md->width; ++x)
                if (ink(x, y)) {
                    row = true;
                    parts[x < pl->sample_end ? 0 : x < pl->number_start ? 1 : 2] = true;
                }
            gap = row ? 0 : gap + 1;
        }
        pl->lines.push_back(parts);
    }
    return 0;
}

TEST_F(pcl_fontlist_test, ThePagePrintsALineForEveryNumberedFont)
{
    pcl_text_observer = nullptr;
    // Each listed font's line; its sample stays blank only when its symbol
    // set's table gives no letter a code (the sets whose contents are not
    // known here).
    std::vector<std::vector<bool>> want;
    for (int i = 0; i < 90; ++i)
        if (const pl_font_t* f = pl_lookup_font_by_pjl_number(&pcs->built_in_fonts, i)) {
            const pl_symbol_map_t* m = pl_find_built_in_symbol_map(f->params.symbol_set);
            bool letters = !m;
            for (std::uint32_t c = 'A'; m && c <= 'Z'; ++c)
                letters = letters || pl_map_symbol(m, c, true, false, false) != pl_no_character;
            want.push_back({letters, true, true});
        }
    const std::size_t listed = want.size();
    ASSERT_EQ(listed, 90u) << "every resident font has a number";
    page_lines_t lines;
    lines.md = md;
    kq_point a, b;
    kq_point_transform(28800, 0, &pcs->xfm_state.pd2dev_mtx, &a);
    kq_point_transform(54000, 0, &pcs->xfm_state.pd2dev_mtx, &b);
    lines.sample_end = static_cast<int>(a.x);
    lines.number_start = static_cast<int>(b.x);
    ASSERT_EQ(pl_set_pre_page_action(inst, scan_page, &lines), 0);
    ASSERT_GE(run("\033E\033A\033E"), 0) << env.err();
    EXPECT_EQ(env.err().find("failed"), std::string::npos) << env.err();
    ASSERT_EQ(lines.lines.size(), 2u + listed);
    EXPECT_EQ(lines.lines[0], (std::vector<bool>{true, true, false})) << "PCL Font List, across the middle";
    EXPECT_EQ(lines.lines[1], (std::vector<bool>{true, true, false})) << "Sample, Font Selection Command";
    int blank_samples = 0;
    for (std::size_t i = 2; i < lines.lines.size(); ++i) {
        EXPECT_EQ(lines.lines[i], want[i - 2]) << "line " << i;
        blank_samples += !want[i - 2][0];
    }
    EXPECT_LT(blank_samples, 10);
}

}  // namespace
}  // namespace corvane::testing
