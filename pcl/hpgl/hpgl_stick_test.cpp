// Stick and arc fonts: the glyph tables walked entry by entry, encoding
// through the Roman-8 map, widths, and glyphs built by the show machinery
// onto a memory page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/core/errors.h"
#include "base/font/font_test_support.h"
#include "base/font/text.h"
#include "base/path/path.h"
#include "base/path/path_enum.h"
#include "base/path/path_construct.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/state/imager_state.h"
#include "pcl/hpgl/hpgl_font.h"
#include "pcl/hpgl/hpgl_stick.h"
#include "pcl/pcl_state.h"
#include "pcl/testing/pcl_fixture.h"
#include "pl/pl_font.h"

namespace corvane {
namespace {

struct font_tables {
    const char* name;
    const std::int16_t* offsets;
    const std::int16_t* data;
    int size;
    bool stick;
};
const font_tables fonts[] = {
    {"stick", stick_font_offsets, stick_font_data, stick_font_data_size, true},
    {"arc", arc_font_offsets, arc_font_data, arc_font_data_size, false},
};

bool printable_roman8(int c) { return (c >= 32 && c <= 127) || (c >= 160 && c <= 255); }

// Every glyph: starts with a move, holds only the font's operations with
// their full operands, stays inside the cell and ends exactly at the next
// glyph's start.  The spaces and codes 128-159 are empty; every other
// printable Roman-8 code has strokes.
TEST(HpglStickTables, EveryEntryWalksExactlyInsideTheCell) {
    for (const font_tables& f : fonts) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(f.offsets[0], 0);
        EXPECT_EQ(f.offsets[224], f.size);
        for (int c = 32; c <= 255; ++c) {
            SCOPED_TRACE(c);
            const int start = f.offsets[c - 32], end = f.offsets[c - 31];
            ASSERT_LE(start, end);
            const bool empty = !printable_roman8(c) || c == 32 || c == 160;
            EXPECT_EQ(start == end, empty);
            int i = start;
            bool first = true;
            while (i < end) {
                const int op = f.data[i];
                if (first) {
                    EXPECT_EQ(op, hpgl_stick_op_move);
                }
                first = false;
                int n;
                if (op == hpgl_stick_op_move || op == hpgl_stick_op_line) {
                    n = 3;
                } else if (op == hpgl_stick_op_curve && !f.stick) {
                    n = 7;
                } else {
                    ADD_FAILURE() << "operation " << op << " at entry " << i;
                    break;
                }
                ASSERT_LE(i + n, end) << "operands run past the glyph";
                for (int k = i + 1; k < i + n; k += 2) {
                    EXPECT_GE(f.data[k], 0);
                    EXPECT_LE(f.data[k], 1024);
                    EXPECT_GE(f.data[k + 1], -352);
                    EXPECT_LE(f.data[k + 1], 1408);
                }
                i += n;
            }
            EXPECT_EQ(i, end);
        }
    }
    // Arc advances: positive, and no glyph's ink reaches past its advance.
    for (int c = 32; c <= 255; ++c) {
        if (!printable_roman8(c)) continue;
        EXPECT_GT(arc_font_widths[c - 32], 0) << c;
        int right = 0;
        for (int i = arc_font_offsets[c - 32]; i < arc_font_offsets[c - 31];) {
            const int n = arc_font_data[i] == hpgl_stick_op_curve ? 7 : 3;
            for (int k = i + 1; k < i + n; k += 2) right = std::max(right, int{arc_font_data[k]});
            i += n;
        }
        EXPECT_LE(right, arc_font_widths[c - 32]) << c;
    }
}

// The three glyphs that are fixed exactly.
TEST(HpglStickTables, FixedGlyphsAreKeptExactly) {
    auto glyph = [](const font_tables& f, int c) {
        return std::vector<int>(f.data + f.offsets[c - 32], f.data + f.offsets[c - 31]);
    };
    EXPECT_EQ(glyph(fonts[0], 'A'), (std::vector<int>{1, 672, 0, 2, 352, 992, 2, 0, 0, 1, 96, 256, 2, 577, 256}));
    EXPECT_EQ(glyph(fonts[0], '-'), (std::vector<int>{1, 672, 480, 2, 0, 480}));
    EXPECT_EQ(glyph(fonts[1], 'O'), (std::vector<int>{1, 0, 512,                          //
                                                      3, 0, 256, 128, -20, 321, -20,     //
                                                      3, 514, -20, 662, 256, 662, 512,   //
                                                      3, 662, 768, 514, 1044, 319, 1044,  //
                                                      3, 128, 1044, 0, 768, 0, 512}));
}

TEST(HpglStickEncode, UnicodeValuesBecomeRoman8Codes) {
    const struct {
        kq_char value;
        kq_glyph code;
    } cases[] = {
        {0x0020, 32},  {0x0041, 65},  {0x007E, 126}, {0x00A0, 160}, {0x00C0, 161},
        {0x20A4, 175}, {0x00FF, 239}, {0x25A0, 252}, {0x00B1, 254},
        {0x2190, 0xFFFF},   // an arrow: not in Roman-8
        {0x0410, 0xFFFF},   // Cyrillic A
        {0xFFFF, 0xFFFF},   // the map's own "no character"
        {0x10041, 0xFFFF},  // beyond 16 bits
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hpgl_stick_arc_encode_char(nullptr, c.value, GLYPH_SPACE_INDEX), c.code) << std::hex << c.value;
    }
}

TEST(HpglStickWidths, StickIsFixedArcComesFromTheTable) {
    for (kq_glyph c : {kq_glyph{32}, kq_glyph{65}, kq_glyph{140}, kq_glyph{255}, kq_glyph{0xFFFF}}) {
        EXPECT_EQ(hpgl_stick_arc_width(c, true), 1024) << c;
    }
    EXPECT_EQ(hpgl_stick_arc_width('O', false), arc_font_widths['O' - 32]);
    EXPECT_EQ(hpgl_stick_arc_width(200, false), arc_font_widths[200 - 32]);
    // Codes 128-159 and anything outside the table have the fixed width.
    for (kq_glyph c : {kq_glyph{128}, kq_glyph{140}, kq_glyph{159}, kq_glyph{31}, kq_glyph{256}, kq_glyph{0xFFFF}}) {
        EXPECT_EQ(hpgl_stick_arc_width(c, false), hpgl_arc_missing_width) << c;
    }
    // Proportional: a narrow and a wide letter differ.
    EXPECT_LT(arc_font_widths['i' - 32], arc_font_widths['W' - 32]);
}

// The glyph procedures on a graphics state over a memory page.
class HpglStickGlyphs : public testing::env_fixture {
protected:
    kq_font_dir* dir = nullptr;
    pl_font_t* plfont = nullptr;
    kq_font_base* font = nullptr;
    font_testing::mem_page page;
    static constexpr int W = 400, H = 200;

    void SetUp() override {
        dir = kq_font_dir_alloc2(env.mem(), env.mem());
        ASSERT_NE(dir, nullptr);
        page.make(env.mem(), W, H, 1);
        page.set_color(1);
    }
    void TearDown() override {
        page.release();
        if (plfont) pl_free_font(env.mem(), plfont, "stick test font");   // with its library font
        kq_font_dir_free(dir);
        testing::env_fixture::TearDown();
    }
    // A library font made as the label code makes one: a base font bound
    // to a PDL font record, then turned into the stick or arc font.
    void make_font(bool stick) {
        plfont = pl_alloc_font(env.mem(), "stick test font");
        ASSERT_NE(plfont, nullptr);
        font = kq_font_base_alloc(env.mem(), &st_kq_font_base, &kq_font_procs_default, dir, "stick/arc font");
        ASSERT_NE(font, nullptr);
        ASSERT_EQ(pl_fill_in_font(font, plfont, dir, env.mem(), "stick/arc font"), 0);
        if (stick)
            hpgl_fill_in_stick_font(font, 4242);
        else
            hpgl_fill_in_arc_font(font, 4242);
        ASSERT_EQ(kq_setfont(page.pgs, font), 0);
    }
    // Shows `s` with an em of `em` pixels, baseline at (x, y), y up; returns
    // the current point after the show.
    kq_point show(const char* s, double em, double x, double y) {
        const kq_matrix m{static_cast<float>(em), 0, 0, static_cast<float>(-em), static_cast<float>(x), static_cast<float>(y)};
        EXPECT_EQ(kq_setmatrix(page.pgs, &m), 0);
        EXPECT_EQ(kq_moveto(page.pgs, 0, 0), 0);
        kq_text_enum_t* pte = nullptr;
        EXPECT_EQ(kq_show_begin(page.pgs, reinterpret_cast<const std::uint8_t*>(s),
                                static_cast<std::uint32_t>(std::strlen(s)), env.mem(), &pte),
                  0);
        kq_point end{0, 0};
        if (pte == nullptr) return end;
        EXPECT_EQ(kq_text_process(pte), 0);
        kq_text_release(pte, "stick test");
        const kq_matrix id{1, 0, 0, 1, 0, 0};
        kq_setmatrix(page.pgs, &id);
        EXPECT_EQ(kq_currentpoint(page.pgs, &end), 0);
        return end;
    }
    long ink() const {
        long n = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) n += page.pixel(x, y);
        return n;
    }
    // Runs of ink along row y between x0 and x1.
    int runs(int y, int x0, int x1) const {
        int n = 0;
        for (int x = x0; x < x1; ++x)
            if (page.pixel(x, y) && (x == x0 || !page.pixel(x - 1, y))) ++n;
        return n;
    }
};

// The library font's settings and the PDL font procedures it is given.
TEST_F(HpglStickGlyphs, FilledInFontsCarryTheirProceduresAndMetrics) {
    for (bool stick : {true, false}) {
        SCOPED_TRACE(stick ? "stick" : "arc");
        make_font(stick);
        EXPECT_EQ(font->FontType, ft_user_defined);
        EXPECT_EQ(font->PaintType, 1);
        EXPECT_EQ(font->BitmapWidths + font->ExactSize + font->InBetweenSize + font->TransformedChar, 0);
        EXPECT_EQ(font->FontMatrix.xx, 1);
        EXPECT_EQ(font->FontMatrix.yy, 1);
        EXPECT_FLOAT_EQ(font->FontBBox.p.y, -0.333);
        EXPECT_FLOAT_EQ(font->FontBBox.q.x, 0.667);
        EXPECT_EQ(font->UID.id, 4242);
        EXPECT_EQ(font->UID.xvalues, nullptr);
        EXPECT_EQ(font->encoding_index, 1);
        EXPECT_EQ(font->nearest_encoding_index, 1);
        EXPECT_EQ(font->procs.encode_char(font, 0x00C0, GLYPH_SPACE_INDEX), 161u);
        EXPECT_EQ(font->procs.build_char, stick ? &hpgl_stick_build_char : &hpgl_arc_build_char);

        kq_point w;
        float m[4] = {9, 9, 9, 9};
        // 'O' and 'i': the stick font gives the raw 1024, the arc font ems.
        for (kq_char c : {kq_char{'O'}, kq_char{'i'}, kq_char{0x00E9}}) {
            const kq_glyph code = hpgl_stick_arc_encode_char(font, c, GLYPH_SPACE_INDEX);
            const double want = stick ? 1024.0 : arc_font_widths[code - 32] / 1024.0 * 0.667;
            EXPECT_EQ(pl_font_char_width(plfont, page.pgs, c, &w), 0);
            EXPECT_DOUBLE_EQ(w.x, want) << c;
            EXPECT_EQ(w.y, 0);
            EXPECT_EQ(pl_font_char_metrics(plfont, page.pgs, c, m), 0);
            EXPECT_EQ(m[0], 0);
            EXPECT_EQ(m[1], 0);
            EXPECT_FLOAT_EQ(m[2], static_cast<float>(want));
            EXPECT_EQ(m[3], 0);
        }
        // An arrow is not in Roman-8: missing.
        EXPECT_EQ(pl_font_char_width(plfont, page.pgs, 0x2190, &w), 1);
        EXPECT_EQ(pl_font_char_metrics(plfont, page.pgs, 0x2190, m), 1);
        kq_setfont(page.pgs, nullptr);
        pl_free_font(env.mem(), plfont, "stick test font");
        plfont = nullptr;
        font = nullptr;
    }
}

// Code 65 draws two legs meeting at the apex and a crossbar: two runs of
// ink across the letter above the crossbar, one solid run along it.
TEST_F(HpglStickGlyphs, StickAIsTwoLinesAndACrossbar) {
    make_font(true);
    ASSERT_EQ(kq_setlinewidth(page.pgs, 2), 0);
    const double em = 240, x0 = 20, base = 180;
    const kq_point end = show("A", em, x0, base);
    const double unit = em * hpgl_stick_em / hpgl_stick_cell;   // pixels per design unit
    EXPECT_NEAR(end.x, x0 + em * hpgl_stick_em, 0.01);
    EXPECT_NEAR(end.y, base, 0.01);
    const int right = static_cast<int>(x0 + 672 * unit) + 3;
    // Above the crossbar (design y 600): the two legs.
    EXPECT_EQ(runs(static_cast<int>(base - 600 * unit), 0, W), 2);
    // Along the crossbar (design y 256): one run from leg to leg.
    const int bar = static_cast<int>(std::lround(base - 256 * unit));
    EXPECT_EQ(runs(bar, 0, W), 1);
    // Nothing beyond the glyph box; the apex reaches the cap height.
    for (int y = 0; y < H; ++y)
        for (int x = right; x < W; ++x) ASSERT_EQ(page.pixel(x, y), 0u) << x << "," << y;
    const int apex_y = static_cast<int>(base - 992 * unit);
    EXPECT_GT(runs(apex_y + 2, 0, W), 0);
    EXPECT_EQ(runs(apex_y - 4, 0, W), 0);
}

// The space strokes nothing and advances 0.667 em; so does a character the
// font lacks (it encodes to no glyph).
TEST_F(HpglStickGlyphs, SpaceAndMissingCodesAdvanceWithoutInk) {
    make_font(true);
    ASSERT_EQ(kq_setlinewidth(page.pgs, 3), 0);
    const double em = 90;
    kq_point end = show(" ", em, 10, 150);
    EXPECT_NEAR(end.x, 10 + em * 0.667, 0.01);
    EXPECT_EQ(ink(), 0);
    // Byte 0x80 is not in Roman-8's Unicode map: no glyph, no ink.
    end = show("\x80", em, 10, 150);
    EXPECT_NEAR(end.x, 10 + em * 0.667, 0.01);
    EXPECT_EQ(ink(), 0);
    // Two characters advance twice.
    end = show("--", em, 10, 150);
    EXPECT_NEAR(end.x, 10 + 2 * em * 0.667, 0.01);
    EXPECT_GT(ink(), 0);
}

// The arc 'O' is a ring: ink around, none inside; its advance is its table width.
TEST_F(HpglStickGlyphs, ArcOIsARingWithItsOwnAdvance) {
    make_font(false);
    ASSERT_EQ(kq_setlinewidth(page.pgs, 2), 0);
    const double em = 240, x0 = 20, base = 180;
    const kq_point end = show("O", em, x0, base);
    const double unit = em * hpgl_stick_em / hpgl_stick_cell;
    EXPECT_NEAR(end.x, x0 + arc_font_widths['O' - 32] * unit, 0.01);
    const int cy = static_cast<int>(base - 512 * unit);
    const int cx = static_cast<int>(x0 + 331 * unit);
    EXPECT_EQ(runs(cy, 0, W), 2);   // left and right sides
    EXPECT_EQ(page.pixel(cx, cy), 0u);
    EXPECT_EQ(page.pixel(cx, static_cast<int>(base + 20 * unit)), 1u);   // the bottom of the bowl
    EXPECT_EQ(page.pixel(cx, static_cast<int>(base - 1044 * unit)), 1u);   // its top
}

// Appending a glyph adds exactly its moves, lines and curves to the path.
TEST_F(HpglStickGlyphs, SegmentsAppendTheGlyphsOperations) {
    const kq_matrix id{1, 0, 0, 1, 0, 0};
    ASSERT_EQ(kq_setmatrix(page.pgs, &id), 0);
    auto count = [&](int c, bool stick, int want[4]) {
        kq_newpath(page.pgs);
        EXPECT_EQ(hpgl_stick_arc_segments(nullptr, page.pgs, c, stick), 0);
        std::memset(want, 0, 4 * sizeof(int));
        kq_path_enum pe;
        kx_path_enum_init(&pe, page.pgs->path);
        kq_fixed_point pts[3];
        for (int op; (op = kx_path_enum_next(&pe, pts)) != 0;) {
            if (op == kx_pe_moveto) ++want[0];
            else if (op == kx_pe_lineto) ++want[1];
            else if (op == kx_pe_curveto) ++want[2];
            else ++want[3];
        }
    };
    int n[4];
    count('A', true, n);
    EXPECT_EQ(n[0], 2);
    EXPECT_EQ(n[1], 3);
    EXPECT_EQ(n[2], 0);
    count('O', false, n);
    EXPECT_EQ(n[0], 1);
    EXPECT_EQ(n[2], 4);
    for (int c : {32, 128, 159, 31, 256}) {
        count(c, true, n);
        EXPECT_EQ(n[0] + n[1] + n[2] + n[3], 0) << c;
        count(c, false, n);
        EXPECT_EQ(n[0] + n[1] + n[2] + n[3], 0) << c;
    }
    kq_newpath(page.pgs);
}

}  // namespace
}  // namespace corvane

namespace corvane::testing {
namespace {

// The HP-GL/2 printer reset leaves all four stick/arc records without a
// library font or data file.
using HpglStickReset = pcl_rec_instance_fixture;

// Both requests bound to a stick and an arc font through the label-font
// binding; the printer reset frees all four library fonts (the memory in use
// falls back to what it was before the binding) and marks them absent.
TEST_F(HpglStickReset, ResetFreesTheFourRecordsAndMarksThemAbsent) {
    for (auto& set : pcs->g.stick_font)
        for (pl_font_t& f : set)
            EXPECT_EQ(f.pfont, nullptr);   // after the initial reset
    // The reset's own allocations settle with a first reset.
    ASSERT_GE(pcl_do_resets(pcs, pcl_reset_printer), 0);
    kq_memory_status_t before;
    kq_memory_status(pcs->memory, &before);
    hpgl_default_font_params(&pcs->g.font_selection[0].params);
    hpgl_default_font_params(&pcs->g.font_selection[1].params);
    for (int set = 0; set < 2; ++set) {
        pcs->g.font_selected = set;
        for (int spacing = 0; spacing < 2; ++spacing) {
            pcs->g.font_selection[set].params.proportional_spacing = spacing == 1;
            pcs->g.font = nullptr;
            ASSERT_EQ(hpgl_ensure_font(pcs), 0);
            EXPECT_EQ(pcs->g.font, &pcs->g.stick_font[set][spacing]);
        }
    }
    int bound = 0;
    for (auto& set : pcs->g.stick_font)
        for (pl_font_t& f : set)
            bound += f.pfont != nullptr;
    EXPECT_EQ(bound, 4);
    kq_memory_status_t with_fonts;
    kq_memory_status(pcs->memory, &with_fonts);
    EXPECT_GT(with_fonts.used, before.used);

    ASSERT_GE(pcl_do_resets(pcs, pcl_reset_printer), 0);
    for (auto& set : pcs->g.stick_font) {
        for (pl_font_t& f : set) {
            EXPECT_EQ(f.pfont, nullptr);
            EXPECT_EQ(f.font_file, nullptr);
        }
    }
    kq_memory_status_t after;
    kq_memory_status(pcs->memory, &after);
    EXPECT_LE(after.used, before.used);
}

}  // namespace
}  // namespace corvane::testing
