// Text printing: character codes, printability, advances, the layout of a
// run (margin stops, wrap, backspace centring) over a recording font, the
// text commands and the underline, run through a real interpreter instance
// drawing into a 300-dpi 1-bit letter page in memory (1 = ink).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/core/unique_id.h"
#include "base/font/font.h"
#include "pcl/pcl_cursor.h"
#include "pcl/pcl_font.h"
#include "pcl/pcl_interp.h"
#include "pcl/pcl_state.h"
#include "pcl/pcl_text.h"
#include "pcl/testing/pcl_text_fixture.h"
#include "pl/pl_font.h"

namespace corvane::testing {
namespace {

using pcl_text_test = pcl_text_fixture;

// ---- Codes, printability, advances -----------------------------------------------------

TEST(pcl_text_codes, ParsingMethodsSplitCodes)
{
    struct Case {
        const pcl_text_parsing_method_t* tpm;
        std::string bytes;
        std::vector<std::uint32_t> codes;
    };
    const Case cases[] = {
        {&pcl_tpm_0, "\x82\xa0", {0x82, 0xa0}},
        {&pcl_tpm_31, "\x82\xa0", {0x82a0}},
        {&pcl_tpm_31, "A\x82", {0x41, 0x82}},           // a lone trailing lead is one byte
        {&pcl_tpm_31, "\xa0\x82", {0xa0, 0x82}},         // 0xa0 leads nothing under 31
        {&pcl_tpm_31, "\xe0\x41\xfd\x41", {0xe041, 0xfd, 0x41}},
        {&pcl_tpm_21, "\x21\x22\x20", {0x2122, 0x20}},
        {&pcl_tpm_38, "\x7f\x80\x41", {0x7f, 0x8041}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        std::vector<std::uint32_t> got;
        std::uint32_t pos = 0;
        const auto* p = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
        while (pos < c.bytes.size())
            got.push_back(pcl_text_next_code(c.tpm, p, static_cast<std::uint32_t>(c.bytes.size()), &pos));
        EXPECT_EQ(got, c.codes);
    }
}

TEST(pcl_text_codes, PrintabilityBySetType)
{
    struct Case {
        int type;
        std::uint32_t code;
        bool printable;
    };
    const Case cases[] = {
        {0, 0x85, false}, {1, 0x85, false}, {2, 0x85, true},  {0, 0x0a, false}, {1, 0x0a, false},
        {2, 0x0a, false}, {1, 0x41, true},  {1, 0xa0, true},  {1, 0x9f, false}, {2, 0x01, true},
        {2, 0x00, false}, {2, 0x07, false}, {2, 0x0f, false}, {2, 0x10, true},  {2, 0x1b, false},
        {3, 0x82a0, true}, {11, 0x1b, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pcl_text_code_is_printable(c.type, c.code), c.printable) << c.type << " " << c.code;
}

TEST(pcl_text_codes, ProportionalAdvancesRoundToUnits)
{
    // 12 points at 300 units per inch: 0.5 em is 600 centipoints.
    EXPECT_EQ(pcl_text_proportional_width(0.5, 1200, 24, true), 600);
    // TrueType rounds the scale to units first: 1211 / 24 → 50 units.
    EXPECT_EQ(pcl_text_proportional_width(0.5, 1211, 24, true), 600);
    EXPECT_EQ(pcl_text_proportional_width(0.5, 1230, 24, true), 612 + 12);   // 51.25 → 51 units, 612 → 624
    // Other fonts scale first and round the advance: 605 → 600, 613 → 624.
    EXPECT_EQ(pcl_text_proportional_width(0.5, 1210, 24, false), 600);
    EXPECT_EQ(pcl_text_proportional_width(0.5, 1226, 24, false), 624);
    // Bitmap widths in dots at 24 centipoints per dot stay whole.
    EXPECT_EQ(pcl_text_proportional_width(31, 24, 24, false), 744);
    // 600 units per inch.
    EXPECT_DOUBLE_EQ(pcl_text_proportional_width(0.3, 1000, 12, false), 300);
}

// ---- Laying out runs over a recording font ------------------------------------------

// Every code is as wide as its entry in `widths` (default 720); 'n' is
// non-printable, 's' space-like; a code equal to `fail` fails to draw.
struct rec_font {
    struct drawn {
        std::uint32_t code;
        double x, y;
        bool operator==(const drawn&) const = default;
    };
    std::vector<drawn> draws;
    double widths[256] = {};
    std::uint32_t fail = 0xffffffff;
    int ends = 0;

    rec_font()
    {
        for (double& w : widths)
            w = 720;
    }
    static int measure(void* data, pcl_state_t*, bool literal, pcl_text_char_t* c)
    {
        auto* f = static_cast<rec_font*>(data);
        const bool printable = literal || c->code != 'n';
        c->draw = printable && c->code != 's';
        c->width = printable ? f->widths[c->code & 0xff] : 0;
        return 0;
    }
    static int draw(void* data, pcl_state_t*, const pcl_text_char_t* c, double x, double y)
    {
        auto* f = static_cast<rec_font*>(data);
        if (c->code == f->fail)
            return -15;
        f->draws.push_back({c->code, x, y});
        return 0;
    }
    static int end_char(void* data, pcl_state_t*)
    {
        ++static_cast<rec_font*>(data)->ends;
        return 0;
    }
    int show(pcl_state_t* pcs, const std::string& s, bool literal = false)
    {
        static const pcl_text_font_procs_t procs = {measure, draw, end_char, nullptr};
        return pcl_show_run(pcs, reinterpret_cast<const std::uint8_t*>(s.data()),
                            static_cast<std::uint32_t>(s.size()), literal, &procs, this);
    }
};
using drawn = rec_font::drawn;

TEST_F(pcl_text_test, WrapOffStopsAtTheRightMargin)
{
    pcs->end_of_line_wrap = false;
    pcs->margins.right = 7200;
    pcs->cap_x = 5800;
    const double y = pcs->cap_y;
    rec_font f;
    // The character that crosses the margin prints; the run stops on it.
    ASSERT_EQ(f.show(pcs, "ABC"), 0);
    EXPECT_EQ(f.draws, (std::vector<drawn>{{'A', 5800, y}, {'B', 6520, y}}));
    EXPECT_EQ(pcs->cap_x, 7200);
    EXPECT_EQ(pcs->last_width, 720);
    // The next run prints nothing from the margin.
    f.draws.clear();
    ASSERT_EQ(f.show(pcs, "D"), 0);
    EXPECT_TRUE(f.draws.empty());
    EXPECT_EQ(pcs->cap_x, 7200);
    // Starting right of the margin, text runs on to the page edge.
    const double p = pcs->xfm_state.pd_size_x;
    pcs->cap_x = static_cast<std::int32_t>(p) - 1000;
    ASSERT_EQ(f.show(pcs, "EFG"), 0);
    EXPECT_EQ(f.draws, (std::vector<drawn>{{'E', p - 1000, y}, {'F', p - 280, y}}));
    EXPECT_EQ(pcs->cap_x, static_cast<std::int32_t>(p));
    // Non-printable and space-like codes: no mark; space-like advances.
    f.draws.clear();
    pcs->cap_x = 1000;
    ASSERT_EQ(f.show(pcs, "nsA"), 0);
    EXPECT_EQ(f.draws, (std::vector<drawn>{{'A', 1720, y}}));
    EXPECT_EQ(pcs->cap_x, 2440);
}

TEST_F(pcl_text_test, WrapOnMovesToTheNextLine)
{
    pcs->end_of_line_wrap = true;
    pcs->margins.left = 300;
    pcs->margins.right = 7200;
    pcs->cap_x = 6000;
    const double y = pcs->cap_y;
    const double next = y + pcs->vmi_cp;
    ASSERT_GT(pcs->vmi_cp, 0);
    rec_font f;
    ASSERT_EQ(f.show(pcs, "ABC"), 0);
    // B would end at 7440, beyond the margin: it starts the next line.
    EXPECT_EQ(f.draws, (std::vector<drawn>{{'A', 6000, y}, {'B', 300, next}, {'C', 1020, next}}));
    EXPECT_EQ(pcs->cap_x, 1740);
    EXPECT_EQ(pcs->cap_y, next);
}

TEST_F(pcl_text_test, BackspaceCentresTheNextCharacter)
{
    pcs->end_of_line_wrap = false;
    pcs->margins.left = 0;
    pcs->margins.right = 7200;
    pcs->cap_x = 1000;
    const double y = pcs->cap_y;
    rec_font f;
    f.widths['i'] = 240;
    ASSERT_EQ(f.show(pcs, "W"), 0);
    // BS moves back by the last width and flags the next character.
    ASSERT_EQ(run("\b"), 0);
    EXPECT_EQ(pcs->cap_x, 1000);
    EXPECT_TRUE(pcs->last_was_backspace);
    ASSERT_EQ(f.show(pcs, "ix"), 0);
    // i is centred over W; the cursor is back where it was, x follows.
    EXPECT_EQ(f.draws, (std::vector<drawn>{{'W', 1000, y}, {'i', 1240, y}, {'x', 1720, y}}));
    EXPECT_EQ(pcs->cap_x, 2440);
    EXPECT_FALSE(pcs->last_was_backspace);
}

TEST_F(pcl_text_test, AFailingCharacterStopsTheRun)
{
    pcs->margins.right = 7200;
    pcs->cap_x = 1000;
    rec_font f;
    f.fail = 'C';
    f.widths['B'] = 300;
    EXPECT_EQ(f.show(pcs, "ABCD"), -15);
    EXPECT_EQ(f.draws.size(), 2u);
    // The cursor keeps the position before C; every character handled was ended.
    EXPECT_EQ(pcs->cap_x, 2020);
    EXPECT_EQ(f.ends, 3);
}

// ---- Commands and underline ---------------------------------------------------------------

TEST_F(pcl_text_test, CommandsAndReset)
{
    ASSERT_EQ(run("\033&t31P"), 0);
    EXPECT_EQ(pcs->text_parsing_method, &pcl_tpm_31);
    ASSERT_EQ(run("\033&t5P\033&t22P"), 0);
    EXPECT_EQ(pcs->text_parsing_method, &pcl_tpm_31);
    ASSERT_EQ(run("\033&t38P"), 0);
    EXPECT_EQ(pcs->text_parsing_method, &pcl_tpm_38);
    ASSERT_EQ(run("\033&t1P"), 0);
    EXPECT_EQ(pcs->text_parsing_method, &pcl_tpm_0);
    ASSERT_EQ(run("\033&c-1T"), 0);
    EXPECT_EQ(pcs->text_path, -1);
    ASSERT_EQ(run("\033&c2T\033&c-2T"), 0);
    EXPECT_EQ(pcs->text_path, -1);

    // Underline modes.
    ASSERT_EQ(run("\033&d2D\033&d-1D\033&d32768D"), 0);
    EXPECT_FALSE(pcs->underline_enabled);
    ASSERT_EQ(run("\033&d0D"), 0);
    EXPECT_TRUE(pcs->underline_enabled);
    EXPECT_FALSE(pcs->underline_floating);
    EXPECT_EQ(pcs->underline_position, 120.0f);
    // Already on: a floating request leaves the fixed underline fixed.
    ASSERT_EQ(run("\033&d3D"), 0);
    EXPECT_FALSE(pcs->underline_floating);
    EXPECT_EQ(pcs->underline_position, 120.0f);
    ASSERT_EQ(run("\033&d@\033&d3D"), 0);
    EXPECT_TRUE(pcs->underline_floating);
    EXPECT_EQ(pcs->underline_position, 0.0f);

    // A printer reset puts everything back.
    pcs->last_width = 100;
    pcs->last_was_backspace = true;
    ASSERT_EQ(run("\033&t31P\033&c1T\033E"), 0);
    EXPECT_FALSE(pcs->underline_enabled);
    EXPECT_EQ(pcs->text_parsing_method, &pcl_tpm_0);
    EXPECT_EQ(pcs->text_path, 0);
    EXPECT_EQ(pcs->last_width, 720.0f);
    EXPECT_FALSE(pcs->last_was_backspace);
}

// Transparent print data reaches the printer literally, control codes and
// all; control codes 0 and 1 print themselves.
TEST_F(pcl_text_test, TransparentDataIsLiteral)
{
    pcl_text_observer = pcl_rec_text;
    ASSERT_EQ(run("\033&p4Xa\n\033b\033&p0X"), 0);
    EXPECT_EQ(pcl_text_log(), "{a\n\033b}");
    pcl_text_log().clear();
    ASSERT_EQ(run(std::string("\x01", 1)), 0);
    EXPECT_EQ(pcl_text_log(), "\x01");
    pcl_text_observer = nullptr;
}

// The underline is a 72-centipoint line 120 below the start (fixed), drawn
// when it ends, when the cursor moves left and when it moves down.
TEST_F(pcl_text_test, UnderlineDrawsWhereTheCursorWent)
{
    // 300 dots = 7200 centipoints from the left, 100 dots down.
    ASSERT_EQ(run("\033*p300x100Y\033&d0D\033*p600X"), 0);
    EXPECT_EQ(ink_in(0, 0, page_w, page_h), 0);   // nothing yet: moving right keeps it pending
    const double y0 = pcs->cap_y;
    ASSERT_EQ(run("\033&d@"), 0);
    int x0, x1, yl, unused;
    dev_of(300 * 24, y0 + 120, &x0, &yl);
    dev_of(600 * 24, y0, &x1, &unused);
    // Three dots thick, centred on the line, from x0 to x1.
    EXPECT_EQ(ink_in(x0 + 1, yl - 1, x1 - 1, yl + 2), (x1 - x0 - 2) * 3);
    EXPECT_EQ(ink_in(x0 - 40, yl - 10, x1 + 40, yl + 10), ink_in(x0, yl - 2, x1, yl + 2));
    EXPECT_EQ(ink_in(x0, yl - 10, x1, yl - 2) + ink_in(x0, yl + 3, x1, yl + 10), 0);
    EXPECT_FALSE(pcs->underline_enabled);

    // Moving left draws the stretch so far and restarts at the new place.
    clear_page();
    ASSERT_EQ(run("\033&d1D\033*p900X\033*p100X"), 0);
    int x2;
    dev_of(900 * 24, y0, &x2, &unused);
    EXPECT_GT(ink_in(x1 + 1, yl - 1, x2 - 1, yl + 2), (x2 - x1 - 2) * 3 - 1);
    EXPECT_EQ(ink_in(0, yl - 1, x1 - 2, yl + 2), 0);
    EXPECT_EQ(pcs->underline_start_x, 100 * 24);
    // A line feed ends the line's stretch too.
    clear_page();
    ASSERT_EQ(run("\033*p400X\n"), 0);
    int x3;
    dev_of(100 * 24, y0, &x3, &unused);
    EXPECT_GT(ink_in(x3 + 1, yl - 1, x1 - 1, yl + 2), 0);
    EXPECT_EQ(pcs->underline_start_y, pcs->cap_y);
    ASSERT_EQ(run("\033&d@"), 0);
}

// Commands that change the page, the colour or the drawing mode end the
// pending stretch first: it is drawn as it stood (black here, even when the
// command selects white) and restarts at the cursor.  Values a command
// ignores leave it pending.
TEST_F(pcl_text_test, CommandsEndThePendingUnderline)
{
    struct Case {
        const char* command;
        bool ends;
    };
    const Case cases[] = {
        {"\033*v1T", true},   {"\033*v0T", true},     {"\033*v9T", false},  {"\033*v1N", true},
        {"\033*v0O", true},   {"\033*v2O", false},    {"\033*l252O", true}, {"\033*l300O", false},
        {"\033*p0R", true},   {"\033*p5R", false},    {"\033&a90P", true},  {"\033&a0P", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.command + 1)));
        ASSERT_EQ(run("\033E\033*p300x100Y\033&d0D\033*p600X"), 0);
        clear_page();
        const double y0 = pcs->cap_y;
        int x0, x1, yl, unused;
        dev_of(300 * 24, y0 + 120, &x0, &yl);
        dev_of(600 * 24, y0, &x1, &unused);
        ASSERT_EQ(run(c.command), 0);
        if (c.ends) {
            EXPECT_EQ(ink_in(x0 + 1, yl - 1, x1 - 1, yl + 2), (x1 - x0 - 2) * 3);
            EXPECT_EQ(pcs->underline_start_x, pcs->cap_x);
            EXPECT_EQ(pcs->underline_start_y, pcs->cap_y);
            EXPECT_TRUE(pcs->underline_enabled);
        } else {
            EXPECT_EQ(ink_in(0, 0, page_w, page_h), 0);
            EXPECT_EQ(pcs->underline_start_x, 300 * 24);
        }
    }
    ASSERT_EQ(run("\033*v0T\033&d@"), 0);
}

// The stretch belongs to the page it was made on: any end of the page
// (here a paper-source change, which ends a marked page) draws it before
// the page goes out, and it restarts on the next page at the cursor.  A new
// page size stops underlining; a left margin moves the start right.
int pages_out = 0;

TEST_F(pcl_text_test, PageEndDrawsThePendingUnderline)
{
    ASSERT_EQ(run("\033*p300x100Y\033&d0D\033*p600X"), 0);
    int x0, x1, yl, unused;
    dev_of(300 * 24, pcs->cap_y + 120, &x0, &yl);
    dev_of(600 * 24, pcs->cap_y, &x1, &unused);
    // A page-end hook other than the printer's own does not erase the page,
    // so the page stays as it went out.
    pages_out = 0;
    pcs->end_page = [](pcl_state_t*, int, int) {
        ++pages_out;
        return 0;
    };
    ASSERT_FALSE(pcs->have_page);
    ASSERT_EQ(run("\033&l1H"), 0);   // ends the page only if it is marked
    EXPECT_EQ(pages_out, 1);
    EXPECT_EQ(ink_in(x0 + 1, yl - 1, x1 - 1, yl + 2), (x1 - x0 - 2) * 3);
    EXPECT_FALSE(pcs->have_page);
    EXPECT_TRUE(pcs->underline_enabled);
    EXPECT_EQ(pcs->underline_start_x, pcs->cap_x);
    EXPECT_EQ(pcs->underline_start_y, pcs->cap_y);
    // Nothing pending on an unmarked page: no page goes out.
    ASSERT_EQ(run("\033&l1H"), 0);
    EXPECT_EQ(pages_out, 1);
    pcs->end_page = pcl_end_page_top;

    // Left margin: a start left of the new margin moves onto it.
    ASSERT_EQ(run("\033&k10H\033*p100X\033&d0D\033&a20L"), 0);   // HMI 10/120 inch = 600 cp
    EXPECT_EQ(pcs->underline_start_x, 20 * 600);
    ASSERT_EQ(run("\033&a5L"), 0);
    EXPECT_EQ(pcs->underline_start_x, 20 * 600);
    // A new page size stops underlining.
    ASSERT_EQ(run("\033&l2A"), 0);
    EXPECT_FALSE(pcs->underline_enabled);
}

// ---- Printing with the resident fonts --------------------------------------------------

int print(pcl_state_t* pcs, const std::string& s, bool literal = false)
{
    return pcl_text(reinterpret_cast<const std::uint8_t*>(s.data()), static_cast<std::uint32_t>(s.size()), pcs,
                    literal);
}

// Which codes print follows the symbol set's type: Roman-8 (an 8-bit set)
// prints neither 0x85 nor 0x0A; PC-8 (type 2) prints 0x85 but not 0x0A.
// Transparent print data prints 0x0A as a character (no line feed).
TEST_F(pcl_text_test, PrintabilityFollowsTheSymbolSet)
{
    ASSERT_EQ(run("\033E\033(8U\033*p0x0Y"), 0);
    ASSERT_EQ(pcl_updated_hmi(pcs), 720);
    EXPECT_EQ(print(pcs, "\x85\n"), 0);
    EXPECT_EQ(pcs->cap_x, 0);
    EXPECT_EQ(ink_in(0, 0, page_w, page_h), 0);
    ASSERT_EQ(run("\033(10U"), 0);
    EXPECT_EQ(print(pcs, "\x85"), 0);
    EXPECT_EQ(pcs->cap_x, 720);
    EXPECT_GT(ink_in(0, 0, page_w, page_h), 0);
    EXPECT_EQ(print(pcs, "\n"), 0);
    EXPECT_EQ(pcs->cap_x, 720);
    const std::int32_t y = pcs->cap_y;
    ASSERT_EQ(run("\033&p1X\n"), 0);
    EXPECT_EQ(pcs->cap_x, 1440);
    EXPECT_EQ(pcs->cap_y, y);
}

// Fixed pitch advances by the HMI; proportional characters by their own
// width rounded to PCL units; the text lands on the baseline at the cursor.
TEST_F(pcl_text_test, AdvancesAndPlacement)
{
    ASSERT_EQ(run("\033E\033*p300x300YHi"), 0);
    EXPECT_EQ(pcs->cap_x, 300 * 24 + 2 * 720);
    // Ink right of the cursor's start and above the baseline, none below the
    // descender line or left of the start.
    int x0, y0;
    dev_of(300 * 24, pcs->cap_y, &x0, &y0);
    EXPECT_GT(ink_in(x0, y0 - 40, x0 + 60, y0), 200);
    EXPECT_EQ(ink_in(x0 - 30, y0 - 60, x0 - 1, y0 + 20), 0);
    EXPECT_EQ(ink_in(x0, y0 + 1, x0 + 60, y0 + 30), 0);
    // Proportional at 300 units per inch: every advance is whole units.
    ASSERT_EQ(run("\033*p300x600Y\033(s1p12V"), 0);
    std::int32_t x = pcs->cap_x;
    for (char c : std::string("Wil")) {
        ASSERT_EQ(print(pcs, std::string(1, c)), 0);
        EXPECT_EQ((pcs->cap_x - x) % 24, 0) << c;
        EXPECT_GT(pcs->cap_x - x, 0) << c;
        x = pcs->cap_x;
    }
    // A space in a resident proportional font moves by the HMI, which comes
    // from the font's pitch: bold serif (a row whose pitch the table leaves
    // to the font file) at 12 points moves about a quarter em (300).
    ASSERT_EQ(run("\033(s1p12v0s3b4101T"), 0);
    x = pcs->cap_x;
    ASSERT_EQ(print(pcs, " "), 0);
    EXPECT_EQ(pcs->cap_x - x, pcl_updated_hmi(pcs));
    EXPECT_GT(pcs->cap_x - x, 200);
    EXPECT_LT(pcs->cap_x - x, 400);
}

// Measured widths stay with their font: the same letters printed in the
// serif, the sans and the fixed-pitch resident fonts, and in the serif
// again, advance by each font's own widths whatever was measured before
// ('i' is narrower in the sans than in the serif; the fixed-pitch font
// moves by its pitch).
TEST_F(pcl_text_test, ResidentFontWidthsStayWithTheirFont)
{
    const std::string letters = "Wil";
    auto advances = [&](const std::string& select) {
        std::vector<std::int32_t> out;
        EXPECT_EQ(run("\033*p300x600Y" + select), 0);
        for (char c : letters) {
            const std::int32_t x = pcs->cap_x;
            EXPECT_EQ(print(pcs, std::string(1, c)), 0);
            out.push_back(pcs->cap_x - x);
        }
        return out;
    };
    ASSERT_EQ(run("\033E"), 0);
    const auto serif = advances("\033(s1p12v0s0b4101T");
    const auto sans = advances("\033(s1p12v0s0b4148T");
    const auto fixed = advances("\033(s0p10h0s0b4099T");
    const auto serif_again = advances("\033(s1p12v0s0b4101T");
    EXPECT_EQ(serif_again, serif);
    EXPECT_LT(sans[1], serif[1]);
    EXPECT_EQ(fixed, std::vector<std::int32_t>(3, 720));
    for (std::size_t i = 0; i < letters.size(); ++i) {
        EXPECT_GT(serif[i], 0) << letters[i];
        EXPECT_GT(sans[i], 0) << letters[i];
    }
}

// A floating underline sits a fifth of the font's size below the baseline
// (240 centipoints at 12 points); a fixed one 120.
TEST_F(pcl_text_test, FloatingUnderlineFollowsTheFont)
{
    ASSERT_EQ(run("\033E\033(s1p12V\033&d3DHello"), 0);
    EXPECT_EQ(pcs->underline_position, 240.0f);
    ASSERT_EQ(run("\033(s6V lower"), 0);
    EXPECT_EQ(pcs->underline_position, 240.0f);   // the deepest font of the stretch wins
    ASSERT_EQ(run("\033&d@\033&d0DHello"), 0);
    EXPECT_EQ(pcs->underline_position, 120.0f);
}

// A font scaled to 0 prints nothing and does not move: no division by zero,
// no singular matrix.
TEST_F(pcl_text_test, ZeroSizeFontPrintsNothing)
{
    ASSERT_EQ(run("\033E\033*p300x300Y\033(s1p0VHello"), 0);
    EXPECT_EQ(pcs->cap_x, 300 * 24);
    EXPECT_EQ(ink_in(0, 0, page_w, page_h), 0);
    ASSERT_EQ(run("\033(s12VA"), 0);
    EXPECT_GT(pcs->cap_x, 300 * 24);
}

// An opaque source gives a scalable character a white background box: on
// black, the box around the glyph turns white; a transparent source leaves
// the black.
TEST_F(pcl_text_test, OpaqueTextPaintsItsBackground)
{
    ASSERT_EQ(run("\033E\033*p300x300Y\033*c400a200b0P"), 0);
    int x0, y0;
    dev_of(300 * 24, 300 * 24 + pcs->margins.top, &x0, &y0);
    const long full = ink_in(x0, y0, x0 + 400, y0 + 200);
    ASSERT_EQ(full, 400L * 200);
    ASSERT_EQ(run("\033*p320x400YH"), 0);
    EXPECT_EQ(ink_in(x0, y0, x0 + 400, y0 + 200), full);
    ASSERT_EQ(run("\033*v1N\033*p360x400YH"), 0);
    const long after = ink_in(x0, y0, x0 + 400, y0 + 200);
    EXPECT_LT(after, full - 200);
    // The glyph itself stays black: its stems are ink inside the box.
    int gx, gy;
    dev_of(360 * 24, 400 * 24 + pcs->margins.top, &gx, &gy);
    EXPECT_GT(ink_in(gx, gy - 30, gx + 30, gy), 100);
    EXPECT_LT(ink_in(gx, gy - 30, gx + 30, gy), 30 * 30);
}

// A downloaded-style bitmap font with identifier 1: 300 dpi, fixed pitch,
// bound to Roman-8.  'A' is a 16 x 20 cell inked in its left 8 columns; 'B'
// claims 200 rows but holds 20.
void add_bitmap_font(pcl_state_t* pcs)
{
    kq_memory_t* mem = pcs->memory;
    kq_font_base* pfont =
        kq_font_base_alloc(mem, &st_kq_font_base, &kq_font_procs_default, pcs->font_dir, "test bitmap font");
    ASSERT_NE(pfont, nullptr);
    pl_font_t* f = pl_alloc_font(mem, "test bitmap font");
    ASSERT_NE(f, nullptr);
    f->storage = pcl_storage_temporary;
    f->scaling_technology = plfst_bitmap;
    f->font_type = 1;
    f->resolution = {300, 300};
    f->params.symbol_set = 277;
    f->params.proportional_spacing = false;
    pl_fp_set_pitch_cp(&f->params, 720);
    f->params.height_4ths = 48;
    ASSERT_EQ(pl_fill_in_font(pfont, f, pcs->font_dir, mem, "test bitmap"), 0);
    pl_fill_in_bitmap_font(pfont, kq_next_ids(mem, 1));
    ASSERT_EQ(pl_font_alloc_glyph_table(f, 4, mem, "test bitmap font"), 0);
    for (const auto& [code, height] : {std::pair{'A', 20}, std::pair{'B', 200}}) {
        const std::uint32_t size = 16 + 2 * 20;
        auto* d = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, size, "test bitmap char"));
        ASSERT_NE(d, nullptr);
        const std::uint8_t head[16] = {4, 0, 14, 1, 0, 0, 0, 0, 0, 20, 0, 16, 0, static_cast<std::uint8_t>(height), 0, 64};
        std::memcpy(d, head, 16);
        for (int r = 0; r < 20; ++r) {
            d[16 + 2 * r] = 0xff;
            d[17 + 2 * r] = 0x00;
        }
        ASSERT_EQ(pl_font_add_glyph(f, static_cast<kq_glyph>(code), d, size), 0);
    }
    ASSERT_EQ(kq_definefont(pcs->font_dir, pfont), 0);
    const std::uint8_t key[2] = {0, 1};
    ASSERT_GE(pl_dict_put(&pcs->soft_fonts, key, 2, f), 0);
}

// An opaque bitmap character paints the 0 bits of its cell white and its 1
// bits black; a character whose rows are not all stored has the missing rows
// 0 (white).
TEST_F(pcl_text_test, OpaqueBitmapCharacterBackground)
{
    ASSERT_EQ(run("\033E\033(8U"), 0);
    add_bitmap_font(pcs);
    ASSERT_EQ(run("\033(1X\033*p300x300Y\033*c400a200b0P\033*v1N\033*p320x400Y"), 0);
    ASSERT_GE(pcl_recompute_font(pcs, false), 0);
    ASSERT_EQ(pcs->font->scaling_technology, plfst_bitmap);
    int cx, cy;
    dev_of(pcs->cap_x, pcs->cap_y, &cx, &cy);
    int x0, y0;
    dev_of(300 * 24, 300 * 24 + pcs->margins.top, &x0, &y0);
    const long before = ink_in(x0, y0, x0 + 400, y0 + 200);
    ASSERT_EQ(before, 400L * 200);
    ASSERT_EQ(print(pcs, "A"), 0);
    EXPECT_EQ(pcs->cap_x, 320 * 24 + 720);
    // The cell: top 20 rows above the baseline, 16 columns from the origin.
    EXPECT_EQ(ink_in(cx, cy - 20, cx + 8, cy), 8 * 20);
    EXPECT_EQ(ink_in(cx + 8, cy - 20, cx + 16, cy), 0);
    EXPECT_EQ(ink_in(x0, y0, x0 + 400, y0 + 200), before - 8 * 20);
    // 'B' holds 20 of its 200 rows: the rows it does not hold are 0, so
    // its cell below them turns white down to the rectangle's end.
    int bx, by;
    dev_of(pcs->cap_x, pcs->cap_y, &bx, &by);
    ASSERT_EQ(print(pcs, "B"), 0);
    EXPECT_EQ(ink_in(bx, by - 20, bx + 8, by), 8 * 20);
    EXPECT_EQ(ink_in(bx + 8, by - 20, bx + 16, by), 0);
    EXPECT_EQ(ink_in(bx, by, bx + 16, y0 + 200), 0);
    EXPECT_EQ(ink_in(x0, y0, x0 + 400, y0 + 200), before - 8 * 20 - 8 * 20 - 16 * (y0 + 200 - by));
}

}  // namespace
}  // namespace corvane::testing
