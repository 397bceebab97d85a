// HP-GL/2 character commands, label font binding and character measures,
// fed as PCL through a real interpreter instance.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pcl/hpgl/hpgl_commands.h"
#include "pcl/hpgl/hpgl_draw.h"
#include "pcl/hpgl/hpgl_font.h"
#include "pcl/pcl_font.h"
#include "pcl/testing/pcl_fixture.h"
#include "pl/pl_dict.h"

namespace corvane::testing {
namespace {

constexpr double plu_per_point = 1016.0 / 72.0;

class hpgl_chars_test : public pcl_rec_instance_fixture {
protected:
    // A downloaded scalable font that font selection can choose.
    pl_font_t* add_soft_font(bool proportional, std::uint32_t style, int id)
    {
        pl_font_t* f = pl_alloc_font(env.mem(), "test font");
        EXPECT_NE(f, nullptr);
        f->storage = pcl_storage_temporary;
        f->scaling_technology = plfst_TrueType;
        f->font_type = 11;
        f->params.proportional_spacing = proportional;
        pl_fp_set_pitch_cp(&f->params, 600);
        f->params.style = style;
        f->params.typeface_family = 48;
        f->params.symbol_set = 277;
        const std::uint8_t comp[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x3F, 0xFF, 0xFE};
        std::memcpy(f->character_complement, comp, 8);
        const std::uint8_t key[2] = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
        EXPECT_GE(pl_dict_put(&pcs->soft_fonts, key, 2, f), 0);
        return f;
    }
    pcl_font_selection_t& standard() { return pcs->g.font_selection[0]; }
};

// ---- Font binding -------------------------------------------------------------------------

TEST_F(hpgl_chars_test, DefaultRequestBindsTheStickFont)
{
    ASSERT_EQ(gl("IN;SD;"), 0);
    const pl_font_params_t& p = standard().params;
    EXPECT_EQ(p.symbol_set, 277u);
    EXPECT_FALSE(p.proportional_spacing);
    EXPECT_DOUBLE_EQ(p.pitch.per_inch_x100, 900);
    EXPECT_EQ(p.height_4ths, 46u);
    EXPECT_EQ(p.typeface_family, 48u);
    ASSERT_EQ(hpgl_ensure_font(pcs), 0);
    const hpgl_state_t& g = pcs->g;
    ASSERT_EQ(g.font, &g.stick_font[0][0]);
    ASSERT_NE(g.font->pfont, nullptr);
    EXPECT_EQ(pl_font_of(g.font->pfont), g.font);
    EXPECT_EQ(g.font->params.typeface_family, 48u);
    EXPECT_NEAR(g.font->params.pitch.per_inch_x100, 1080, 1e-9);
    EXPECT_EQ(g.font->font_type, 11);
    EXPECT_TRUE(hpgl_is_currentfont_stick(pcs));
    // Ensured again: nothing changes.
    kq_font* bound = g.font->pfont;
    ASSERT_EQ(hpgl_ensure_font(pcs), 0);
    EXPECT_EQ(g.font->pfont, bound);
    // 8-point pitch on a 666.67-unit font: 1.5 x 8 points per em; the stick
    // line step is 1.28 em.
    double sx, sy, cell;
    hpgl_current_char_scale(pcs, &sx, &sy);
    EXPECT_NEAR(sx, 1.5 * 8 * plu_per_point, 1e-9);
    EXPECT_NEAR(sy, sx, 1e-9);
    hpgl_get_current_cell_height(pcs, &cell);
    EXPECT_NEAR(cell, sy * 1.28, 1e-9);
    // The proportional request gets the arc font record.
    ASSERT_EQ(gl("SD2,1;"), 0);
    EXPECT_EQ(g.font, nullptr);
    ASSERT_EQ(hpgl_ensure_font(pcs), 0);
    EXPECT_EQ(g.font, &g.stick_font[0][1]);
    EXPECT_FALSE(hpgl_is_currentfont_stick(pcs));
}

TEST_F(hpgl_chars_test, StyledRequestIsScoredAndRtlAlwaysGetsStick)
{
    pl_font_t* italic = add_soft_font(true, 1, 700);
    ASSERT_EQ(gl("IN;SD2,1,4,12,5,1;"), 0);
    ASSERT_EQ(hpgl_ensure_font(pcs), 0);
    const hpgl_state_t& g = pcs->g;
    EXPECT_EQ(g.font, italic);
    EXPECT_EQ(standard().font, italic);
    // 12-point proportional TrueType request: the em is the height.
    double sx, sy, cell;
    hpgl_current_char_scale(pcs, &sx, &sy);
    EXPECT_NEAR(sx, 169.3333, 1e-3);
    EXPECT_NEAR(sy, 169.3333, 1e-3);
    hpgl_get_current_cell_height(pcs, &cell);
    EXPECT_NEAR(cell, 203.2, 1e-9);
    // A PCL font change forgets the HP-GL/2 font as well.
    pcl_decache_font(pcs, 0);
    EXPECT_EQ(g.font, nullptr);
    EXPECT_EQ(standard().font, nullptr);
    // Under RTL the same request binds the arc font.
    pcs->personality = rtl;
    ASSERT_EQ(hpgl_ensure_font(pcs), 0);
    EXPECT_EQ(g.font, &g.stick_font[0][1]);
    EXPECT_NE(g.font->pfont, nullptr);
}

TEST_F(hpgl_chars_test, PrimaryAndAlternateFonts)
{
    ASSERT_EQ(gl("IN;AD2,1;SA;"), 0);
    hpgl_state_t& g = pcs->g;
    EXPECT_EQ(g.font_selected, 1);
    ASSERT_EQ(hpgl_ensure_font(pcs), 0);
    EXPECT_EQ(g.font, &g.stick_font[1][1]);
    // Back to the primary font: the alternate's stick font is freed.
    hpgl_select_font_pri_alt(pcs, 0);
    EXPECT_EQ(g.font_selected, 0);
    EXPECT_EQ(g.font, nullptr);
    EXPECT_EQ(g.stick_font[1][1].pfont, nullptr);
    ASSERT_EQ(hpgl_ensure_font(pcs), 0);
    EXPECT_EQ(g.font, &g.stick_font[0][0]);
    // SA then SS keep the requests' fonts; the freed one is bound again.
    ASSERT_EQ(gl("SA;"), 0);
    EXPECT_EQ(g.font, &g.stick_font[1][1]);
    ASSERT_EQ(hpgl_ensure_font(pcs), 0);
    EXPECT_NE(g.stick_font[1][1].pfont, nullptr);
}

TEST_F(hpgl_chars_test, FontById)
{
    pl_font_t* font = add_soft_font(false, 0, 700);
    ASSERT_EQ(gl("IN;FI700;"), 0);
    EXPECT_EQ(standard().font, font);
    EXPECT_EQ(pcs->g.font, font);   // the standard request is the selected one
    // No such font, or a negative id: nothing changes.
    ASSERT_EQ(gl("FI701;FI-3;"), 0);
    EXPECT_EQ(standard().font, font);
    // FN binds the alternate request without selecting it.
    ASSERT_EQ(gl("FN700;"), 0);
    EXPECT_EQ(pcs->g.font_selection[1].font, font);
    EXPECT_EQ(pcs->g.font_selected, 0);
}

// ---- Measures -------------------------------------------------------------------------------

TEST_F(hpgl_chars_test, SizeAndExtraSpace)
{
    ASSERT_EQ(gl("IN;IP0,0,10000,8000;SR1,2;"), 0);
    ASSERT_EQ(hpgl_ensure_font(pcs), 0);
    double sx, sy, w;
    hpgl_current_char_scale(pcs, &sx, &sy);
    EXPECT_NEAR(sx, 187.5, 1e-9);
    EXPECT_NEAR(sy, 240, 1e-9);
    EXPECT_EQ(hpgl_get_char_width(pcs, 'A', &w), 0);
    EXPECT_NEAR(w, 100, 1e-9);   // 1 % of 10000
    // SI in centimetres.
    ASSERT_EQ(gl("SI0.5,1;"), 0);
    hpgl_current_char_scale(pcs, &sx, &sy);
    EXPECT_NEAR(sx, 200 * 1.5 * 1.25, 1e-9);
    EXPECT_NEAR(sy, 400 * 1.5, 1e-9);
    // Back to the font's size; ES0.5 on the fixed stick font: 1.5 pitches.
    ASSERT_EQ(gl("SI;ES0.5;"), 0);
    EXPECT_EQ(hpgl_get_char_width(pcs, 'A', &w), 0);
    EXPECT_NEAR(w, 1.5 * 8 * plu_per_point, 1e-9);
    // ES lines widen the line step; lines feeding the other way swap the two.
    double cell0, cell1;
    ASSERT_EQ(gl("ES0,1;"), 0);
    hpgl_get_current_cell_height(pcs, &cell0);
    ASSERT_EQ(gl("DV0,1;"), 0);
    hpgl_get_current_cell_height(pcs, &cell1);
    EXPECT_NEAR(cell0, 2 * cell1, 1e-9);
    EXPECT_EQ(hpgl_get_char_width(pcs, 'A', &w), 0);
    EXPECT_NEAR(w, 2 * 8 * plu_per_point, 1e-9);
}

TEST_F(hpgl_chars_test, BadDownloadedSizesNeverDivide)
{
    ASSERT_EQ(gl("IN;SD4,12;"), 0);
    const double by_height = 12 * plu_per_point;
    pl_font_t fake{};
    fake.scaling_technology = plfst_TrueType;
    fake.params.pitch = {0, 0};   // fixed font with no pitch
    standard().font = &fake;
    pcs->g.font = &fake;
    double sx, sy;
    hpgl_current_char_scale(pcs, &sx, &sy);
    EXPECT_NEAR(sx, by_height, 1e-9);
    EXPECT_NEAR(sy, by_height, 1e-9);
    // A bitmap font with no x resolution.
    fake.scaling_technology = plfst_bitmap;
    fake.resolution = {0, 300};
    hpgl_current_char_scale(pcs, &sx, &sy);
    EXPECT_NEAR(sx, by_height, 1e-9);
    fake.resolution = {300, 300};
    hpgl_current_char_scale(pcs, &sx, &sy);
    EXPECT_NEAR(sx, 1016.0 / 300, 1e-9);
    EXPECT_NEAR(sy, -1016.0 / 300, 1e-9);
    standard().font = nullptr;
    pcs->g.font = nullptr;
}

// ---- Commands -------------------------------------------------------------------------------

TEST_F(hpgl_chars_test, FontDefinitionCases)
{
    struct Case {
        const char* plot;
        bool forgets;   // the bound font is forgotten
        std::uint32_t height_4ths;
        double per_inch_x100;
        int weight;
    };
    const Case cases[] = {
        {"SD1,277;", false, 46, 900, 0},          // unchanged set keeps the font
        {"SD4,0.1;", true, 1, 900, 0},            // truncate(0.4) = 0 -> 1
        {"SD3,8000;", true, 46, 720000, 0},       // width 1.0
        {"SD6,9999;", true, 46, 900, 9999},
        {"SD6,8;", false, 46, 900, 0},
        {"SD0,5,2,1;", false, 46, 900, 0},        // ends at kind 0
        {"SD3,0;", false, 46, 900, 0},            // pitch 0 ignored
        {"SD3;", false, 46, 900, 0},              // missing value
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plot);
        ASSERT_EQ(gl("IN;"), 0);
        ASSERT_EQ(hpgl_ensure_font(pcs), 0);
        ASSERT_EQ(gl(c.plot), 0);
        const pl_font_params_t& p = standard().params;
        EXPECT_EQ(standard().font == nullptr, c.forgets);
        EXPECT_EQ(pcs->g.font == nullptr, c.forgets);
        EXPECT_EQ(p.height_4ths, c.height_4ths);
        EXPECT_DOUBLE_EQ(p.pitch.per_inch_x100, c.per_inch_x100);
        EXPECT_EQ(p.stroke_weight, c.weight);
        EXPECT_FALSE(p.proportional_spacing);
        if (c.per_inch_x100 == 720000) {
            EXPECT_DOUBLE_EQ(p.pitch.cp, 1.0);
        }
    }
    // The alternate request is AD's.
    ASSERT_EQ(gl("IN;AD7,4101,1,14;"), 0);
    EXPECT_EQ(pcs->g.font_selection[1].params.typeface_family, 4101u);
    EXPECT_EQ(pcs->g.font_selection[1].params.symbol_set, 14u);
    EXPECT_EQ(standard().params.typeface_family, 48u);
}

TEST_F(hpgl_chars_test, SizeSlantDirectionAndPathCommands)
{
    hpgl_state_t& g = pcs->g;
    ASSERT_EQ(gl("IN;SR0,1;"), 0);
    EXPECT_EQ(g.char_size_mode, 0);
    ASSERT_EQ(gl("SR;"), 0);
    EXPECT_EQ(g.char_size_mode, 2);
    EXPECT_DOUBLE_EQ(g.char_width, 0.0075);
    EXPECT_DOUBLE_EQ(g.char_height, 0.015);
    ASSERT_EQ(gl("SI1;"), 0);   // one number: nothing
    EXPECT_EQ(g.char_size_mode, 2);
    ASSERT_EQ(gl("SL200;"), 0);
    EXPECT_DOUBLE_EQ(g.slant, 114.5887);
    ASSERT_EQ(gl("SL-0.5;"), 0);
    EXPECT_DOUBLE_EQ(g.slant, -0.5);

    ASSERT_EQ(gl("DI0,1;DI0,0;DI1;"), 0);
    EXPECT_DOUBLE_EQ(g.direction.run, 0);
    EXPECT_DOUBLE_EQ(g.direction.rise, 1);
    ASSERT_EQ(gl("DI-1,0;"), 0);
    EXPECT_DOUBLE_EQ(g.direction.run, -1);
    EXPECT_DOUBLE_EQ(g.direction.rise, 0);
    EXPECT_EQ(g.direction.relative, 0);
    ASSERT_EQ(gl("PA300,400;DR3,4;"), 0);
    EXPECT_DOUBLE_EQ(g.direction.run, 0.6);
    EXPECT_DOUBLE_EQ(g.direction.rise, 0.8);
    EXPECT_EQ(g.direction.relative, 1);
    EXPECT_DOUBLE_EQ(g.carriage_return_x, 300);
    EXPECT_DOUBLE_EQ(g.carriage_return_y, 400);

    ASSERT_EQ(gl("DV3,1;DV4;DV0,2;"), 0);
    EXPECT_EQ(g.text_path, 3);
    EXPECT_EQ(g.line_feed_direction, -1);
    ASSERT_EQ(gl("LO21;LO10;LO0;"), 0);
    EXPECT_EQ(g.label_origin, 21);
    ASSERT_EQ(gl("LO;TD1;TD2;"), 0);
    EXPECT_EQ(g.label_origin, 1);
    EXPECT_EQ(g.transparent_data, 1);
    ASSERT_EQ(gl("TD;"), 0);
    EXPECT_EQ(g.transparent_data, 0);
}

TEST_F(hpgl_chars_test, LabelModeAndFill)
{
    hpgl_state_t& g = pcs->g;
    ASSERT_EQ(gl("IN;SM*;"), 0);
    ASSERT_NE(g.symbol_mode, 0);
    ASSERT_EQ(gl("LM1,300;"), 0);
    EXPECT_EQ(g.label_double_byte, 1);
    EXPECT_EQ(g.label_row_offset, 255 * 256);
    EXPECT_EQ(g.symbol_mode, 0);
    // The same mode again leaves symbol mode alone.
    ASSERT_EQ(gl("SM*;LM1;"), 0);
    EXPECT_NE(g.symbol_mode, 0);
    EXPECT_EQ(g.label_row_offset, 0);

    ASSERT_EQ(gl("NP8;"), 0);
    ASSERT_EQ(hpgl_number_of_pens(pcs), 8);
    ASSERT_EQ(gl("CF1,7;"), 0);
    EXPECT_EQ(g.char_fill_mode, 1);
    EXPECT_EQ(g.char_edge_pen, 7);
    EXPECT_EQ(hpgl_get_character_edge_pen(pcs), 7);
    ASSERT_EQ(gl("CF2,8;CF4;"), 0);
    EXPECT_EQ(g.char_fill_mode, 1);
    EXPECT_EQ(g.char_edge_pen, 7);
    ASSERT_EQ(gl("SP3;CF1;"), 0);
    EXPECT_EQ(g.char_edge_pen, -1);
    EXPECT_EQ(hpgl_get_character_edge_pen(pcs), 3);
    ASSERT_EQ(gl("CF;"), 0);
    EXPECT_EQ(g.char_fill_mode, 0);
    EXPECT_EQ(g.char_edge_pen, 0);
}

TEST_F(hpgl_chars_test, Terminator)
{
    hpgl_state_t& g = pcs->g;
    ASSERT_EQ(gl("IN;DT*,0;"), 0);
    EXPECT_EQ(g.label_terminator, '*');
    EXPECT_EQ(g.print_terminator, 1);
    ASSERT_EQ(gl("DT#,2;"), 0);   // bad mode: unchanged
    EXPECT_EQ(g.label_terminator, '*');
    ASSERT_EQ(gl("DT;;"), 0);
    EXPECT_EQ(g.label_terminator, 3);
    EXPECT_EQ(g.print_terminator, 0);
    ASSERT_EQ(gl("DT@;"), 0);     // mode 1 by default
    EXPECT_EQ(g.label_terminator, '@');
    EXPECT_EQ(g.print_terminator, 0);
    // Cut by buffer ends (unconsumed bytes come again with the next
    // buffer, as the job driver does): the terminator survives, and a comma
    // as terminator is a terminator, not a separator.
    ASSERT_EQ(feed("\033%0BDT"), 0);
    ASSERT_EQ(feed(","), 0);   // the byte after it is needed: left unread
    EXPECT_EQ(g.label_terminator, '@');
    ASSERT_EQ(feed(",,"), 0);
    ASSERT_EQ(feed("0;PA5,5;\033%0A"), 0);
    EXPECT_EQ(g.label_terminator, ',');
    EXPECT_EQ(g.print_terminator, 1);
    EXPECT_DOUBLE_EQ(g.pos_x, 5);
    // The overlay reset puts ETX back.
    ASSERT_EQ(gl("DF;"), 0);
    EXPECT_EQ(g.label_terminator, 3);
    EXPECT_EQ(g.print_terminator, 0);
}

TEST_F(hpgl_chars_test, BitmapFontsFlag)
{
    ASSERT_EQ(gl("IN;"), 0);
    ASSERT_EQ(hpgl_ensure_font(pcs), 0);
    ASSERT_EQ(gl("SB1;"), 0);
    EXPECT_EQ(pcs->g.bitmap_fonts_allowed, 1);
    EXPECT_EQ(pcs->g.font, nullptr);
    EXPECT_EQ(standard().font, nullptr);   // a scored request is chosen again
    ASSERT_EQ(gl("SB2;"), 0);
    EXPECT_EQ(pcs->g.bitmap_fonts_allowed, 1);
    ASSERT_EQ(gl("DF;"), 0);
    EXPECT_EQ(pcs->g.bitmap_fonts_allowed, 0);
}

}  // namespace
}  // namespace corvane::testing
