// Whole jobs that delete or replace something while the state still uses it:
// a pattern named by another id with the same key, a macro deleting itself
// while it plays, a font or symbol set deleted inside a called macro or an
// overlay, a symbol set downloaded again while selected.  Freed objects
// must never be read again: the sanitizer build (whose chunk allocator marks
// freed space) reports any such read, and the pages must show what the job
// asked for.
#include <gtest/gtest.h>

#include <string>

#include "pcl/pcl_state.h"
#include "pcl/testing/pcl_text_fixture.h"
#include "pl/pl_dict.h"

namespace corvane::testing {
namespace {

std::string be16(unsigned v) { return {static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)}; }
std::string data_cmd(const std::string& head, const std::string& data)
{
    return head + std::to_string(data.size()) + "W" + data;
}
std::string alnum(int op, const std::string& s)
{
    return data_cmd("\033&n", std::string(1, static_cast<char>(op)) + s);
}
// A 16 × 16 all-black user pattern under id.
std::string black_pattern(long id)
{
    const std::string h = std::string{0, 0, 1, 0} + be16(16) + be16(16) + std::string(32, '\xFF');
    return "\033*c" + std::to_string(id) + "G" + data_cmd("\033*c", h);
}
// A bitmap font (64-byte header, fixed pitch, bound to 8U) with one 16 × 16
// character 'A', a frame.
std::string bitmap_font(int id)
{
    std::string h(64, '\0');
    h.replace(0, 2, be16(64));
    h[3] = 1;
    h.replace(14, 2, be16(8 * 32 + 'U' - 64));
    h.replace(16, 2, be16(120));
    h.replace(18, 2, be16(200));
    std::string c(16, '\0');
    c[0] = 4;
    c[2] = 14;
    c[3] = 1;
    c.replace(8, 2, be16(16));
    c.replace(10, 2, be16(16));
    c.replace(12, 2, be16(16));
    c.replace(14, 2, be16(72));
    for (int y = 0; y < 16; ++y)
        c += (y == 0 || y == 15) ? be16(0xFFFF) : be16(0x8001);
    return "\033*c" + std::to_string(id) + "D" + data_cmd("\033)s", h) + "\033*c65E" + data_cmd("\033(s", c);
}
// A Unicode-valued symbol set 3Q (id 113) over codes 32-127, each mapped to
// itself.
std::string symbol_set_3q()
{
    std::string h(18, '\0');
    h.replace(0, 2, be16(18));
    h.replace(2, 2, be16(113));
    h[4] = 3;
    h[5] = 1;
    h.replace(6, 2, be16(32));
    h.replace(8, 2, be16(127));
    h[17] = 1;
    for (unsigned c = 32; c <= 127; ++c)
        h += be16(c);
    return "\033*c113R" + data_cmd("\033(f", h);
}

class pcl_lifetime_test : public pcl_text_fixture {
protected:
    // Ink in a band of rows of the page (device pixels).
    long band_ink(int y0, int y1) const { return ink_in(0, y0, page_w, y1); }
    bool macro_stored(const std::string& key)
    {
        void* v = nullptr;
        return pl_dict_lookup(&pcs->macro_dict, key.data(), static_cast<std::uint32_t>(key.size()), &v, false,
                              nullptr) != 0;
    }
};

// Ids equal in their low 16 bits name one pattern, in the dictionary and in
// its lookup cache alike: deleting through one id deletes what the others
// name, and a later fill with any of them draws nothing.
TEST_F(pcl_lifetime_test, PatternIdsSharingAKeyShareTheCacheToo)
{
    struct {
        long define, other, use;
    } const cases[] = {
        {7, 65543, 7}, {-7, -65543, -7}, {65543, 7, 65543}, {-65543, 65529, -7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.define) + " " + std::to_string(c.other));
        clear_page();
        ASSERT_EQ(run("\033E\033*p0x0Y" + black_pattern(c.define) + "\033*c100a100b4P"), 0);
        const long first = band_ink(0, 400);
        EXPECT_GE(first, 100 * 100);
        // Deleted through the other id, straight after a fill that left the
        // pattern in the lookup cache.
        ASSERT_EQ(run("\033*c" + std::to_string(c.other) + "G\033*c2Q"), 0);
        ASSERT_EQ(run("\033*p0x600Y\033*c" + std::to_string(c.use) + "G\033*c100a100b4P"), 0);
        EXPECT_EQ(band_ink(500, 900), 0);
        // Defined again, the other id fills with it.
        ASSERT_EQ(run(black_pattern(c.define) + "\033*c" + std::to_string(c.other) + "G\033*p0x1200Y\033*c100a100b4P"), 0);
        EXPECT_EQ(band_ink(1100, 1500), first);
    }
}

// ESC&n21W inside the macro it deletes (executed or called): playback goes
// on to the end of the macro, which is then gone.
TEST_F(pcl_lifetime_test, AMacroDeletingItselfPlaysToItsEnd)
{
    ASSERT_EQ(run("\033E\033*p0x100YABCD"), 0);
    const long plain = band_ink(0, 300);
    ASSERT_GT(plain, 0);
    for (const char* how : {"\033&f2X", "\033&f3X"}) {
        SCOPED_TRACE(how);
        clear_page();
        ASSERT_EQ(run("\033E" + alnum(4, "m") + "\033&f0X\033*p0x100YAB" + alnum(21, "") + "CD\033&f1X" + how), 0);
        EXPECT_EQ(band_ink(0, 300), plain);
        EXPECT_FALSE(macro_stored("m"));
    }
}

// An overlay reached through a synonym (ESC&n5W) that deletes its own
// string id at the page end: the overlay finishes, and the page after it
// prints without one.
TEST_F(pcl_lifetime_test, AnOverlayDeletingItselfThroughASynonymFinishes)
{
    ASSERT_EQ(run("\033E" + alnum(4, "x") + "\033&f0X\033*p0x100YOv" + alnum(4, "x") + alnum(21, "") +
                  "er\033&f1X\033&f9Y" + alnum(5, "x") + "\033&f4Xpage\f"),
              0);
    EXPECT_FALSE(macro_stored("x"));
    EXPECT_FALSE(macro_stored(be16(9)));
    EXPECT_EQ(run("page\f"), 0);
}

// A soft font deleted inside a called macro or an overlay is not selected
// after the state is restored: the next characters print from a font that
// exists.
TEST_F(pcl_lifetime_test, AFontDeletedInsideACallOrOverlayIsDeselected)
{
    const std::string del_font = "\033*c7d2F";
    const std::string jobs[] = {
        // Called macro.
        "\033E" + bitmap_font(7) + "\033(7XA\033&f3Y\033&f0X" + del_font + "\033&f1X\033&f3XAA",
        // Overlay: the font goes at the first page end.
        "\033E" + bitmap_font(7) + "\033(7XA\033&f3Y\033&f0X" + del_font + "\033&f1X\033&f4X\fAA\f",
    };
    for (const std::string& job : jobs) {
        clear_page();
        ASSERT_EQ(run(job), 0);
        void* v = nullptr;
        EXPECT_FALSE(pl_dict_lookup(&pcs->soft_fonts, be16(7).data(), 2, &v, false, nullptr));
        // The font chosen for the text is a resident one.
        ASSERT_NE(pcs->font, nullptr);
        bool resident = false;
        pl_dict_enum_t e;
        pl_dict_enum_begin(&pcs->built_in_fonts, &e);
        const std::uint8_t* key;
        std::uint32_t size;
        while (pl_dict_enum_next(&e, &key, &size, &v))
            resident = resident || v == pcs->font;
        EXPECT_TRUE(resident);
    }
}

// A string id that spells a resident font's own key, given to font control
// 6 while another resident font is current: the font under that key is not
// freed, neither when a called macro does it under the caller's font nor
// when the HP-GL/2 label font is the one so named.
TEST_F(pcl_lifetime_test, CopyingAResidentFontUnderAResidentKeyFreesNothing)
{
    const std::string courier = "\033(s0p10h4099T", univers = "\033(s1p4148T";
    struct {
        const char* name;
        std::string before, after;   // around the string id and font control 6
    } const cases[] = {
        {"call", courier + "AB\033&f1Y\033&f0X" + univers + "X", "\033&f1X\033&f3X\033*p0x600YAB"},
        {"label", univers + "X\033%0BIN;SD1,277,2,0,3,10,4,12,5,0,6,0,7,4099;PA100,100;LBAB\003\033%0A",
         "\033%0BPA100,2000;LBAB\003\033%0A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_page();
        ASSERT_EQ(run("\033E" + c.before), 0);
        // Courier, the font about to be named through its key.
        const pl_font_t* named = c.name[0] == 'c' ? pcs->font_selection[0].font : pcs->g.font;
        ASSERT_NE(named, nullptr);
        std::string key;
        pl_dict_enum_t e;
        pl_dict_enum_begin(&pcs->built_in_fonts, &e);
        const std::uint8_t* k;
        std::uint32_t size;
        void* v;
        while (pl_dict_enum_next(&e, &k, &size, &v))
            if (v == named)
                key.assign(reinterpret_cast<const char*>(k), size);
        ASSERT_FALSE(key.empty());
        const long before = band_ink(0, page_h);
        ASSERT_EQ(run(alnum(0, key) + "\033*c6F" + c.after), 0);
        // Still a resident font, and the text after it printed.
        bool resident = false;
        pl_dict_enum_begin(&pcs->built_in_fonts, &e);
        while (pl_dict_enum_next(&e, &k, &size, &v))
            resident = resident || v == named;
        EXPECT_TRUE(resident);
        EXPECT_GT(band_ink(0, page_h), before);
    }
}

// A text run that wraps past the last line ends the page in its middle, and
// the page end runs the overlay: the rest of the run prints with the run's
// own font and colour, not with what the overlay left in the graphics state
// (a font it deleted, white), and a font of the run that the overlay
// deleted is chosen again.
TEST_F(pcl_lifetime_test, ARunWrappingOntoANewPageIsSetUpAgainAfterTheOverlay)
{
    // The 81st character wraps from the last line: the page ends before it.
    const std::string wraps = "\033&s0C\033&a59R" + std::string(84, 'A');
    auto job = [&](const std::string& overlay, const std::string& font) {
        return bitmap_font(7) + "\033&f1Y\033&f0X" + overlay + "\033&f1X\033&f4X" + font + wraps;
    };
    const std::string courier = "\033(s0p10h4099T", soft = "\033(7X";
    auto new_page_ink = [&](const std::string& overlay, const std::string& font) {
        EXPECT_EQ(run("\033E"), 0);
        clear_page();
        const std::uint32_t pages = pcs->page_ends;
        EXPECT_EQ(run(job(overlay, font)), 0);
        EXPECT_EQ(pcs->page_ends, pages + 1);
        return band_ink(0, page_h);
    };
    const long plain = new_page_ink("", courier);
    ASSERT_GT(plain, 0);
    EXPECT_EQ(new_page_ink("\033*v1T" + bitmap_font(8) + "\033(8XA\033*c8d2F", courier), plain);
    // The run's soft font deleted by the overlay: the rest prints from a
    // resident font.
    EXPECT_GT(new_page_ink("\033*c7d2F", soft), 0);
    void* v = nullptr;
    EXPECT_FALSE(pl_dict_lookup(&pcs->soft_fonts, be16(7).data(), 2, &v, false, nullptr));
}

// The font list printed from a macro (no printer reset there) ends pages,
// and each runs the overlay: an overlay deleting the downloaded fonts does
// so while the list is still walking them.  The list goes on with the fonts
// that are left and the resident ones.
TEST_F(pcl_lifetime_test, AFontListWhoseOverlayDeletesTheDownloadsGoesOn)
{
    for (const char* how : {"\033&f2X", "\033&f3X"}) {
        SCOPED_TRACE(how);
        ASSERT_EQ(run("\033E" + bitmap_font(7) + bitmap_font(8) + bitmap_font(9) + "\033&f1Y\033&f0X\033*c0F\033&f1X" +
                      "\033&f4X\033&f2Y\033&f0X\033A\033&f1X\033&a54R"),
                  0);
        const std::uint32_t pages = pcs->page_ends;
        ASSERT_EQ(run(how), 0);
        EXPECT_GT(pcs->page_ends, pages + 1);
        EXPECT_EQ(pl_dict_length(&pcs->soft_fonts, false), 0);
    }
}

// A downloaded symbol set removed inside a called macro is not the map of
// the restored selection.
TEST_F(pcl_lifetime_test, ASymbolSetDeletedInsideACallIsDeselected)
{
    ASSERT_EQ(run("\033E" + symbol_set_3q() + "\033(3Q\033*p0x100YABC"), 0);
    ASSERT_NE(pcs->map, nullptr);
    ASSERT_EQ(run("\033&f3Y\033&f0X\033*c113R\033*c2S\033&f1X\033&f3X\033*p0x600YABC"), 0);
    void* v = nullptr;
    EXPECT_FALSE(pl_dict_lookup(&pcs->soft_symbol_sets, be16(113).data(), 2, &v, false, nullptr));
    EXPECT_GT(band_ink(500, 800), 0);
}

// Downloading again the symbol set in use replaces its map: the text after
// it prints through the new map, as before it.
TEST_F(pcl_lifetime_test, ASymbolSetDownloadedAgainWhileSelectedPrints)
{
    ASSERT_EQ(run("\033E" + symbol_set_3q() + "\033(3Q\033*p0x100YABC"), 0);
    const long before = band_ink(0, 300);
    ASSERT_GT(before, 0);
    ASSERT_EQ(run(symbol_set_3q() + "\033*p0x600YABC"), 0);
    EXPECT_EQ(band_ink(500, 800), before);
}

// A font selected by id stays selected when a called macro or the overlay
// deletes another font after an HP-GL/2 label in the stick font: the label's
// stick font, freed after the label and in no dictionary, once made the
// restore choose every font again, and the text took the other font of the
// same attributes.
TEST_F(pcl_lifetime_test, AFontSelectedByIdStaysWhenAnotherGoesAfterALabel)
{
    const std::string fonts = bitmap_font(1) + bitmap_font(2) + bitmap_font(3);
    const std::string deleting_font_3 = "\033&f5Y\033&f0X\033*c3d2F\033&f1X";
    const std::string label = "\033%0BIN;PA1000,1000;LBA\003\033%0A";
    const struct {
        const char* how;
        std::string run;
    } cases[] = {
        {"call", "\033&f5Y\033&f3XA"},
        {"overlay", "\033&f5Y\033&f4X\fA"},
    };
    for (const auto& c : cases) {
        for (const bool with_label : {false, true}) {
            SCOPED_TRACE(std::string(c.how) + (with_label ? " after a label" : ""));
            clear_page();
            ASSERT_EQ(run("\033E" + fonts + "\033(1X" + (with_label ? label : "") + deleting_font_3 + c.run), 0);
            void* font_1 = nullptr;
            ASSERT_TRUE(pl_dict_lookup(&pcs->soft_fonts, be16(1).data(), 2, &font_1, false, nullptr));
            EXPECT_EQ(pcs->font, font_1);
        }
    }
}

}  // namespace
}  // namespace corvane::testing
