// PCL XL error reports: the report lines (names, hexadecimal codes, the
// operator, positions inside executed streams, bounded lines, warnings),
// the error page drawn with the built-in font against a page the test
// draws itself from the font's table, and the table itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "pclxl/pxl_error.h"
#include "pclxl/pxl_font.h"
#include "pclxl/pxl_operators.h"
#include "pclxl/testing/pxl_instance_fixture.h"
#include "pl/pl_font.h"

namespace corvane {
namespace {

using testing::pxl_job;

// The lines of a whole report, as px_error_message_line gives them.
std::vector<std::string> error_report_lines(int code, const char* subsystem, const px_parser_state_t* st,
                                            const px_state_t* pxs) {
    std::vector<std::string> lines;
    char line[px_error_line_size];
    for (int index = 0; index >= 0 && lines.size() < 100;) {
        index = px_error_message_line(line, index, subsystem, code, st, pxs);
        if (line[0]) lines.emplace_back(line);
    }
    return lines;
}

struct PxlErrorLines : ::testing::Test {
    px_state_t pxs{};
    px_parser_state_t st{};
};

TEST_F(PxlErrorLines, NamesCodesOperatorsAndPositions) {
    EXPECT_STREQ(px_error_names[0], "IllegalOperatorSequence");
    EXPECT_STREQ(px_error_names[errorWarningsReported - errorIllegalOperatorSequence], "WarningsReported");
    EXPECT_STREQ(px_error_names[errorStreamNestingFull + 1000], "StreamNestingFull");
    EXPECT_STREQ(px_operator_names[pxtEndUserDefinedLineCap - 0x40], "pxtEndUserDefinedLineCap");
    EXPECT_STREQ(px_operator_names[pxtPassthrough - 0x40], "Passthrough");

    st.last_operator = pxtEndPage;
    st.operator_count = 7;
    EXPECT_EQ(error_report_lines(errorIllegalOperatorSequence, "KERNEL", &st, &pxs),
              (std::vector<std::string>{"PCL XL error\n", "    Subsystem:  KERNEL\n",
                                        "    Error:      IllegalOperatorSequence\n", "    Operator:   EndPage\n",
                                        "    Position:   7\n"}));
    struct row {
        int code;
        int last_operator;
        long parent, count;
        int index;
        const char* want;
    };
    const row rows[] = {
        {-1, pxtEndPage, 0, 3, 2, "    Error:      Internal error 0xffffffff\n"},
        {-20, pxtEndPage, 0, 3, 2, "    Error:      Internal error 0xffffffec\n"},
        {-944, pxtEndPage, 0, 3, 2, "    Error:      Internal error 0xfffffc50\n"},
        {errorStreamUndefined, pxtExecStream, 0, 3, 2, "    Error:      StreamUndefined\n"},
        {errorIllegalTag, pxtEndUserDefinedLineCap, 0, 3, 3, "    Operator:   pxtEndUserDefinedLineCap\n"},
        {errorIllegalTag, 0x45, 0, 3, 3, "    Operator:   0x45\n"},
        {errorIllegalTag, 0, 0, 0, 3, "    Operator:   0x00\n"},
        {errorIllegalTag, pxtRectangle, 12, 5, 4, "    Position:   12;5\n"},
        {errorIllegalTag, pxtRectangle, 0, 5, 4, "    Position:   5\n"},
    };
    char line[px_error_line_size];
    for (const row& r : rows) {
        SCOPED_TRACE(r.want);
        st.last_operator = r.last_operator;
        st.parent_operator_count = r.parent;
        st.operator_count = r.count;
        EXPECT_EQ(px_error_message_line(line, r.index, "GRAPHICS", r.code, &st, &pxs), r.index + 1);
        EXPECT_STREQ(line, r.want);
    }
    EXPECT_EQ(px_error_message_line(line, 5, "KERNEL", errorIllegalTag, &st, &pxs), -1);
}

TEST_F(PxlErrorLines, StoredErrorLinesAndWarningsAreCutToTheirLines) {
    // A 150-character text stored through the bounded error line keeps 120;
    // the report line keeps 118 characters and its line feed.
    const std::string long_text(150, 'x');
    std::snprintf(pxs.error_line, sizeof pxs.error_line, "%s", long_text.c_str());
    char line[px_error_line_size];
    EXPECT_EQ(px_error_message_line(line, 2, "KERNEL", errorFontUndefined, &st, &pxs), 3);
    EXPECT_EQ(std::string(line), "    Error:      " + std::string(118 - 16, 'x') + "\n");
    std::snprintf(pxs.error_line, sizeof pxs.error_line, "FontUndefined - Blocks");
    EXPECT_EQ(px_error_message_line(line, 2, "KERNEL", errorFontUndefined, &st, &pxs), 3);
    EXPECT_STREQ(line, "    Error:      FontUndefined - Blocks\n");

    // Warnings: one of a kind replaced, the always appended kept twice, a
    // long one cut to 119 characters.
    px_reset_errors(&pxs);
    EXPECT_EQ(pxs.error_line[0], 0);
    EXPECT_EQ(px_record_warning("UndefinedFontNotRemoved - One", false, &pxs), 0);
    EXPECT_EQ(px_record_warning("IllegalOrientation", true, &pxs), 0);
    EXPECT_EQ(px_record_warning("UndefinedFontNotRemoved - Two", false, &pxs), 0);
    EXPECT_EQ(px_record_warning("IllegalOrientation", true, &pxs), 0);
    const std::string w(200, 'w');
    EXPECT_EQ(px_record_warning(w.c_str(), true, &pxs), 0);
    EXPECT_EQ(error_report_lines(errorWarningsReported, "KERNEL", &st, &pxs),
              (std::vector<std::string>{"PCL XL error\n", "    Warning:    IllegalOrientation\n",
                                        "    Warning:    UndefinedFontNotRemoved - Two\n",
                                        "    Warning:    IllegalOrientation\n",
                                        "    Warning:    " + std::string(119 - 16, 'w') + "\n"}));
    // The 500-byte buffer: what no longer fits is dropped with 1.
    const std::string big(px_max_warning_message - pxs.warning_length - 1, 'b');
    EXPECT_EQ(px_record_warning((big + "!").c_str(), true, &pxs), 1);
    EXPECT_EQ(px_record_warning(big.c_str(), true, &pxs), 0);
    EXPECT_EQ(pxs.warning_length, static_cast<std::uint32_t>(px_max_warning_message));
    EXPECT_EQ(px_record_warning("x", true, &pxs), 1);
    // No warnings: the title alone.
    px_reset_errors(&pxs);
    EXPECT_EQ(error_report_lines(errorWarningsReported, "KERNEL", &st, &pxs),
              std::vector<std::string>{"PCL XL error\n"});
}

// ---- The font table -----------------------------------------------------------------

struct error_glyph {
    int left, top, width, height, delta_x;
    const std::uint8_t* bits;
};

std::map<int, error_glyph> error_font_glyphs() {
    std::map<int, error_glyph> glyphs;
    for (const std::uint8_t* p = px_bitmap_font_char_data; *p;) {
        const std::uint8_t* d = p + 1;
        auto s16 = [](const std::uint8_t* q) { return static_cast<int>(static_cast<std::int16_t>(q[0] << 8 | q[1])); };
        error_glyph g{s16(d + 6), s16(d + 8), s16(d + 10), s16(d + 12), s16(d + 14), d + 16};
        glyphs[*p] = g;
        p = d + 16 + (g.width + 7) / 8 * g.height;
    }
    return glyphs;
}

TEST(PxlErrorFont, TableHoldsTheSeventyTwoCharactersInTheirDescriptors) {
    ASSERT_EQ(px_bitmap_font_header_size, 24u);
    const std::uint8_t want_header[24] = {0, 0, 0, 14, 254, 0, 0, 72, 'B', 'R', 0, 0, 0, 4, 0, 150, 0, 150,
                                          0xff, 0xff, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(px_bitmap_font_header, want_header, 24), 0);
    const std::map<int, error_glyph> glyphs = error_font_glyphs();
    std::string codes;
    for (const auto& [code, g] : glyphs) codes += static_cast<char>(code);
    EXPECT_EQ(codes, " \"()-/0123456789:;?ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz");
    for (const std::uint8_t* p = px_bitmap_font_char_data; *p;) {
        SCOPED_TRACE(static_cast<char>(*p));
        const std::uint8_t* d = p + 1;
        EXPECT_EQ(d[0], 4);    // format
        EXPECT_EQ(d[1], 0);    // continuation
        EXPECT_EQ(d[2], 14);   // descriptor size
        EXPECT_EQ(d[3], 1);    // class
        const error_glyph& g = glyphs.at(*p);
        p = d + 16 + (g.width + 7) / 8 * g.height;
    }
    for (const auto& entry : glyphs) {
        const int code = entry.first;
        const error_glyph& g = entry.second;
        SCOPED_TRACE(static_cast<char>(code));
        // The cell: 24 points at 150 dpi is 50 dots an em, Courier advances 0.6 em.
        EXPECT_EQ(g.delta_x, 120);
        if (code == ' ') {
            EXPECT_EQ(g.width * g.height, 0);
            continue;
        }
        ASSERT_GT(g.width, 0);
        ASSERT_GT(g.height, 0);
        // Inside a 50-dot em around the origin, and inked in its first and
        // last rows and columns (the box is tight).
        EXPECT_GE(g.left, 0);
        EXPECT_LE(g.left + g.width, 32);
        EXPECT_LE(g.top, 40);
        EXPECT_GE(g.top - g.height, -12);
        const int raster = (g.width + 7) / 8;
        auto ink = [&](int x, int y) { return (g.bits[y * raster + x / 8] >> (7 - x % 8)) & 1; };
        int first_row = 0, last_row = 0, first_col = 0, last_col = 0;
        for (int x = 0; x < g.width; ++x) first_row += ink(x, 0), last_row += ink(x, g.height - 1);
        for (int y = 0; y < g.height; ++y) first_col += ink(0, y), last_col += ink(g.width - 1, y);
        EXPECT_GT(first_row * last_row * first_col * last_col, 0);
    }
}

// ---- The report and the page --------------------------------------------------------------

// At 360 dpi one dot of the page font (0.2 point) is one device pixel.
class PxlErrorPage : public testing::pxl_instance_fixture {
protected:
    int page_dpi() const override { return 360; }

    // Runs a session with the given ErrorReport whose second operator is an
    // EndPage outside a page; the parser's code.
    int run_end_page_outside_a_page(int error_report) {
        pxl_job j;
        j.ub(eInch).attr(pxaMeasure).usp(600, 600).attr(pxaUnitsPerMeasure);
        j.ub(static_cast<std::uint8_t>(error_report)).attr(pxaErrorReport).op(pxtBeginSession);
        j.op(pxtEndPage);
        const std::vector<int> codes = feed(stream(j));
        return codes.back();
    }
    std::set<std::pair<int, int>> page_pixels() const {
        std::set<std::pair<int, int>> s;
        for (int y = 0; y < md->height; ++y) {
            const std::uint8_t* row = md->line_ptrs[y];
            for (int x = 0; x < md->width; ++x)
                if ((row[x >> 3] >> (7 - (x & 7))) & 1) s.insert({x, y});
        }
        return s;
    }
    // The page the report lines make, drawn here from the table: line i's
    // origin at (36, 90 + 16 i) points, each character's dots placed by its
    // offsets, the pen moving by delta x; characters the font lacks move it
    // by `missing_advance` dots.
    static std::set<std::pair<int, int>> model_page(const std::vector<std::string>& lines, int missing_advance) {
        const std::map<int, error_glyph> glyphs = error_font_glyphs();
        std::set<std::pair<int, int>> s;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            int x = 36 * 5;
            const int y = (90 + 16 * static_cast<int>(i)) * 5;
            for (char c : lines[i]) {
                if (c == '\n') break;
                const auto it = glyphs.find(static_cast<std::uint8_t>(c));
                if (it == glyphs.end()) {
                    x += missing_advance;
                    continue;
                }
                const error_glyph& g = it->second;
                const int raster = (g.width + 7) / 8;
                for (int v = 0; v < g.height; ++v)
                    for (int u = 0; u < g.width; ++u)
                        if ((g.bits[v * raster + u / 8] >> (7 - u % 8)) & 1) s.insert({x + g.left + u, y - g.top + v});
                x += g.delta_x / 4;
            }
        }
        return s;
    }
};

const std::vector<std::string> end_page_report = {
    "PCL XL error\n", "    Subsystem:  KERNEL\n", "    Error:      IllegalOperatorSequence\n",
    "    Operator:   EndPage\n", "    Position:   1\n"};

TEST_F(PxlErrorPage, EndPageOutsideAPageReportsOnTheErrorStreamAndOnAPage) {
    ASSERT_EQ(run_end_page_outside_a_page(3), errorIllegalOperatorSequence);
    env.take_err();
    EXPECT_EQ(pl_report_errors(inst, errorIllegalOperatorSequence, 1234, false), errorIllegalOperatorSequence);
    // The EndPage never ran: the position is that of the operators run.
    std::string want;
    for (const std::string& l : end_page_report) want += l;
    EXPECT_EQ(env.take_err(), want + "file position of error = 1234\n");
    EXPECT_EQ(pages, 1);
    const auto got = page_pixels();
    EXPECT_GT(got.size(), 1000u);
    EXPECT_EQ(got, model_page(end_page_report, 0));
}

TEST_F(PxlErrorPage, ErrorReportBitsChooseTheStreamAndThePage) {
    // 0, not forced: nothing; forced: the lines and the position.
    ASSERT_EQ(run_end_page_outside_a_page(0), errorIllegalOperatorSequence);
    env.take_err();
    pl_report_errors(inst, errorIllegalOperatorSequence, 55, false);
    EXPECT_EQ(env.take_err(), "");
    EXPECT_EQ(pages, 0);
    pl_report_errors(inst, errorIllegalOperatorSequence, 55, true);
    std::string want;
    for (const std::string& l : end_page_report) want += l;
    EXPECT_EQ(env.take_err(), want + "file position of error = 55\n");
    EXPECT_EQ(pages, 0);
}

TEST_F(PxlErrorPage, ErrorReportTwoPrintsThePageAndThePositionOnly) {
    ASSERT_EQ(run_end_page_outside_a_page(2), errorIllegalOperatorSequence);
    env.take_err();
    pl_report_errors(inst, errorIllegalOperatorSequence, 9, false);
    EXPECT_EQ(env.take_err(), "file position of error = 9\n");
    EXPECT_EQ(pages, 1);
    EXPECT_EQ(page_pixels(), model_page(end_page_report, 0));
    // A library code is a GRAPHICS error in hexadecimal.
    pl_report_errors(inst, -20, 9, true);
    EXPECT_EQ(env.take_err(),
              "PCL XL error\n    Subsystem:  GRAPHICS\n    Error:      Internal error 0xffffffec\n"
              "    Operator:   EndPage\n    Position:   1\nfile position of error = 9\n");
    EXPECT_EQ(pages, 2);
}

TEST_F(PxlErrorPage, CharactersTheFontLacksLeaveGaps) {
    ASSERT_EQ(run_end_page_outside_a_page(0), errorIllegalOperatorSequence);
    const int y = px_begin_error_page(pxs);
    EXPECT_EQ(y, 90);
    const std::string text = "Gap.here 100% done\nnext";
    EXPECT_EQ(px_error_page_show(text.c_str(), y, pxs), 90 + 32);
    const auto got = page_pixels();
    EXPECT_EQ(got, model_page({"Gap.here 100% done", "next"}, 30));
    // A line longer than the drawing buffer's pieces is drawn whole (the
    // page clips it).
    const std::string long_line(130, 'i');
    px_begin_error_page(pxs);
    EXPECT_EQ(px_error_page_show(long_line.c_str(), 300, pxs), 316);
    std::set<std::pair<int, int>> want;
    for (const auto& [x, yy] : model_page({long_line}, 30))
        if (x < md->width) want.insert({x, yy + (300 - 90) * 5});   // the page ends at 8.5 inches
    const auto long_got = page_pixels();
    EXPECT_EQ(long_got, want);
}

// The error page is black text whatever colour the failed job left in the
// graphics state: a white brush last painted with, or a raster pattern
// whose record has gone since (its tile was dropped from the cache and the
// page drew with the pattern, reading the freed record).
TEST_F(PxlErrorPage, TheErrorPageIsBlackWhateverColourTheJobLeft) {
    auto define_pattern = [](pxl_job& j, const std::vector<std::uint8_t>& rows) {
        j.ub(eDirectPixel).attr(pxaColorMapping).ub(e8Bit).attr(pxaColorDepth);
        j.us(4).attr(pxaSourceWidth).us(4).attr(pxaSourceHeight).usp(8, 8).attr(pxaDestinationSize);
        j.ss(5).attr(pxaPatternDefineID).ub(1).attr(pxaPatternPersistence).op(pxtBeginRastPattern);
        j.us(0).attr(pxaStartLine).us(4).attr(pxaBlockHeight).ub(eNoCompression).attr(pxaCompressMode);
        j.op(pxtReadRastPattern).data(rows).op(pxtEndRastPattern);
    };
    const std::vector<std::pair<const char*, std::function<void(pxl_job&)>>> cases = {
        {"white brush",
         [](pxl_job& j) {
             j.ub(255).attr(pxaGrayLevel).op(pxtSetBrushSource);
             j.box(pxt_uint16_box, {0, 0, 600, 600}).attr(pxaBoundingBox).op(pxtRectangle);
         }},
        {"pattern redefined after it painted",
         [&](pxl_job& j) {
             define_pattern(j, std::vector<std::uint8_t>(16, 0));
             j.ss(5).attr(pxaPatternSelectID).op(pxtSetBrushSource);
             j.box(pxt_uint16_box, {0, 0, 200, 160}).attr(pxaBoundingBox).op(pxtRectangle);
             // A new halftone empties the pattern cache; the brush lets go
             // of the pattern, and its redefinition frees it.
             j.ub(0).attr(pxaDeviceMatrix).op(pxtSetHalftoneMethod);
             j.ub(128).attr(pxaGrayLevel).op(pxtSetBrushSource);
             define_pattern(j, std::vector<std::uint8_t>(16, 255));
         }},
    };
    for (const auto& [what, colour] : cases) {
        pl_dnit_job(inst);
        pl_init_job(inst);
        pxl_job j;
        j.ub(eInch).attr(pxaMeasure).usp(600, 600).attr(pxaUnitsPerMeasure);
        j.ub(eErrorPage).attr(pxaErrorReport).op(pxtBeginSession);
        j.ub(eDefaultDataSource).attr(pxaSourceType).ub(eBinaryLowByteFirst).attr(pxaDataOrg).op(pxtOpenDataSource);
        j.begin_page();
        j.ub(eGray).attr(pxaColorSpace).op(pxtSetColorSpace).ub(0).attr(pxaNullPen).op(pxtSetPenSource);
        colour(j);
        j.op(pxtEndSession);   // not inside a page
        const int code = feed(stream(j)).back();
        ASSERT_EQ(code, errorIllegalOperatorSequence) << what;
        env.take_err();
        pl_report_errors(inst, code, -1, true);
        std::vector<std::string> lines;
        std::istringstream report(env.take_err());
        for (std::string line; std::getline(report, line);) lines.push_back(line + "\n");
        // The last line, the file position, goes to the error stream only.
        ASSERT_EQ(lines.size(), 6u) << what;
        lines.pop_back();
        EXPECT_EQ(lines[3], "    Operator:   EndSession\n") << what;
        EXPECT_EQ(page_pixels(), model_page(lines, 0)) << what;
    }
}

}  // namespace
}  // namespace corvane
