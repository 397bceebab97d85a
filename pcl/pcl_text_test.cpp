// Text printing: character codes, printability, advances, the layout of a
// run (margin stops, wrap, backspace centring) over a recording font, the
// text commands and the underline, run through a real interpreter instance
// drawing into a 300-dpi 1-bit letter page in memory (1 = ink).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/device/mem_device.h"
#include "base/state/gstate.h"
#include "pcl/pcl_state.h"
#include "pcl/pcl_text.h"
#include "pcl/testing/pcl_fixture.h"

namespace corvane::testing {
namespace {

constexpr int page_w = 2550, page_h = 3300;

class pcl_text_test : public pcl_driver_fixture {
protected:
    void SetUp() override
    {
        pcl_driver_fixture::SetUp();
        pcl_active_init_table = pcl_init_table;
        pcl_text_observer = nullptr;
        ASSERT_EQ(pl_allocate_interp(&interp, &pcl_implementation, env.mem()), 0);
        ASSERT_EQ(pl_allocate_interp_instance(&inst, interp, env.mem()), 0);
        ASSERT_EQ(kq_make_mem_device_with_copydevice(&md, mem_devices[1], env.mem(), 1, nullptr), 0);
        md->width = page_w;
        md->height = page_h;
        md->HWResolution[0] = md->HWResolution[1] = 300;
        md->MarginsHWResolution[0] = md->MarginsHWResolution[1] = 300;
        md->MediaSize[0] = 612;
        md->MediaSize[1] = 792;
        md->bitmap_allocator = env.mem();
        md->initial_matrix = {300.0f / 72, 0, 0, -300.0f / 72, 0, float(page_h)};
        kx_device_retain(md, true);
        ASSERT_GE(kq_opendevice(md), 0);
        ASSERT_EQ(pl_set_device(inst, md), 0);
        pcs = pcl_get_gstate(inst);
        ASSERT_EQ(pl_init_job(inst), 0);
        clear_page();
    }
    void TearDown() override
    {
        pl_dnit_job(inst);
        pl_remove_device(inst);
        pl_deallocate_interp_instance(inst);
        pl_deallocate_interp(interp);
        kx_device_retain(md, false);
        pcl_driver_fixture::TearDown();
    }
    void clear_page()
    {
        for (int y = 0; y < page_h; ++y)
            std::memset(md->line_ptrs[y], 0, (page_w + 7) / 8);
    }
    int run(const std::string& s)
    {
        pl_read_window_t w;
        const std::string all = s + "\033*p+0Y";
        pl_read_window_set(&w, reinterpret_cast<const std::uint8_t*>(all.data()), static_cast<std::uint32_t>(all.size()));
        const int code = pl_process(inst, &w);
        EXPECT_EQ(pl_read_window_avail(&w), 0u) << "left unread";
        return code;
    }
    bool ink(int x, int y) const { return (md->line_ptrs[y][x >> 3] >> (7 - (x & 7))) & 1; }
    long ink_in(int x0, int y0, int x1, int y1) const
    {
        long n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                n += ink(x, y);
        return n;
    }
    // The device pixel of a print-direction position in centipoints.
    void dev_of(double x, double y, int* px, int* py) const
    {
        kq_point p;
        kq_point_transform(x, y, &pcs->xfm_state.pd2dev_mtx, &p);
        *px = static_cast<int>(std::floor(p.x + 0.5));
        *py = static_cast<int>(std::floor(p.y + 0.5));
    }

    pl_interp_t* interp = nullptr;
    pl_interp_instance_t* inst = nullptr;
    kx_device_memory* md = nullptr;
    pcl_state_t* pcs = nullptr;
};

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
        static const pcl_text_font_procs_t procs = {measure, draw, end_char};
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

}  // namespace
}  // namespace corvane::testing
