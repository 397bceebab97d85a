// Text in the built-in symbol sets taken from the PostScript encodings:
// a job selects the set and prints codes above 0x7F, and the characters the
// text path asks the resident font for are the ones the set's table gives.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pcl/pcl_state.h"
#include "pcl/testing/pcl_text_fixture.h"
#include "pl/pl_dict.h"
#include "pl/pl_font.h"

namespace corvane::testing {
namespace {

// The codes asked of any resident font, in order.
std::vector<std::uint32_t>* g_asked = nullptr;
std::map<const pl_font_t*, pl_font_char_width_proc_t>* g_width_procs = nullptr;

int recording_char_width(const pl_font_t* plfont, kq_state* pgs, kq_char char_code, kq_point* pwidth)
{
    if (g_asked)
        g_asked->push_back(static_cast<std::uint32_t>(char_code));
    return (*g_width_procs)[plfont](plfont, pgs, char_code, pwidth);
}

class pcl_symbol_set_text_test : public pcl_text_fixture {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(pcl_text_fixture::SetUp());
        // Every resident font reports the codes it is asked to measure, which
        // the text path does for each character before drawing it.
        pl_dict_enum_t e;
        pl_dict_enum_begin(&pcs->built_in_fonts, &e);
        const std::uint8_t* key;
        std::uint32_t key_size;
        void* value;
        while (pl_dict_enum_next(&e, &key, &key_size, &value)) {
            auto* font = static_cast<pl_font_t*>(value);
            if (!font->char_width || font->char_width == recording_char_width)
                continue;
            procs[font] = font->char_width;
            font->char_width = recording_char_width;
        }
        ASSERT_FALSE(procs.empty()) << "resident fonts loaded";
        g_width_procs = &procs;
        g_asked = &asked;
    }
    void TearDown() override
    {
        g_asked = nullptr;
        for (auto& [font, proc] : procs)
            const_cast<pl_font_t*>(font)->char_width = proc;
        g_width_procs = nullptr;
        pcl_text_fixture::TearDown();
    }
    std::map<const pl_font_t*, pl_font_char_width_proc_t> procs;
    std::vector<std::uint32_t> asked;
};

TEST_F(pcl_symbol_set_text_test, PostScriptSetsPrintTheirTablesCharacters)
{
    struct Case {
        const char* set;
        const char* font;   // the font request, after the symbol set
        std::vector<std::pair<std::uint8_t, std::uint32_t>> codes;   // code, Unicode asked for
    };
    const Case cases[] = {
        // PS Text in the default font: inverted exclamation, fi ligature, L
        // with stroke, sharp s, em dash.
        {"10J", "", {{0xA1, 0x00A1}, {0xAE, 0xFB01}, {0xE8, 0x0141}, {0xFB, 0x00DF}, {0xD0, 0x2014}}},
        // Symbol in the Symbol font: plus-minus, circled plus, infinity,
        // square root, n-ary sum.
        {"19M", "\033(s1p12v0s0b16686T",
         {{0xB1, 0x00B1}, {0xC5, 0x2295}, {0xA5, 0x221E}, {0xD6, 0x221A}, {0xE5, 0x2211}}},
        // ITC Zapf Dingbats in its font: club suit, circled digit one,
        // rightwards arrow, a heavy arrow.
        {"14L", "\033(s1p12v0s0b45101T", {{0xA8, 0x2663}, {0xAC, 0x2460}, {0xD5, 0x2192}, {0xF1, 0x27B1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set);
        clear_page();
        ASSERT_EQ(run(std::string("\033E\033(") + c.set + c.font + "\033*p300x300Y"), 0);
        int x, y;
        dev_of(pcs->cap_x, pcs->cap_y, &x, &y);
        // The rows of the line: from well above the baseline to below it.
        const auto line_ink = [&] { return ink_in(0, y - 80, page_w, y + 30); };
        for (const auto& [code, unicode] : c.codes) {
            asked.clear();
            const long before = line_ink();
            ASSERT_EQ(run(std::string(1, static_cast<char>(code))), 0) << int(code);
            ASSERT_FALSE(asked.empty()) << "code " << std::hex << int(code) << " asked for nothing";
            EXPECT_EQ(asked.front(), unicode) << "code " << std::hex << int(code);
            EXPECT_GT(line_ink(), before) << "code " << std::hex << int(code) << " left no ink";
        }
    }
}

}  // namespace
}  // namespace corvane::testing
