// Soft fonts in a whole interpreter: headers and characters downloaded
// through the parser, printed, controlled, named by strings, kept across
// macro calls and resets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pcl/pcl_font.h"
#include "pcl/pcl_macros.h"
#include "pcl/pcl_sfont.h"
#include "pcl/testing/pcl_text_fixture.h"

namespace corvane::testing {
namespace {

void put16(std::string& s, std::size_t at, unsigned v)
{
    s[at] = static_cast<char>((v >> 8) & 0xFF);
    s[at + 1] = static_cast<char>(v & 0xFF);
}

// A bitmap font header: 64 bytes, format 0, 8-bit bound to 8U, fixed pitch.
std::string bitmap_header(unsigned pitch_qd = 120, unsigned height_qd = 200, int format = 0)
{
    std::string h(64, '\0');
    put16(h, 0, 64);
    h[2] = static_cast<char>(format);
    h[3] = 1;                       // font type: 8-bit
    h[13] = 0;                      // fixed spacing
    put16(h, 14, 8 * 32 + 'U' - 64);
    put16(h, 16, pitch_qd);
    put16(h, 18, height_qd);
    h[24] = static_cast<char>(-3);  // stroke weight
    h[25] = 0x34;
    h[26] = 0x12;                   // typeface 0x1234
    return h;
}

// A bitmap character download: descriptor + data.
std::string bitmap_char(int cls, int left, int top, unsigned width, unsigned height, const std::string& bits)
{
    std::string c(16, '\0');
    c[0] = 4;
    c[2] = 14;
    c[3] = static_cast<char>(cls);
    put16(c, 6, static_cast<unsigned>(left) & 0xFFFF);
    put16(c, 8, static_cast<unsigned>(top) & 0xFFFF);
    put16(c, 10, width);
    put16(c, 12, height);
    put16(c, 14, 120);
    return c + bits;
}

std::string cmd(const std::string& head, const std::string& data)
{
    return head + std::to_string(data.size()) + "W" + data;
}
std::string header_cmd(const std::string& h) { return cmd("\033)s", h); }
std::string char_cmd(int code, const std::string& c) { return "\033*c" + std::to_string(code) + "E" + cmd("\033(s", c); }
std::string alnum(int op, const std::string& s) { return cmd("\033&n", std::string(1, static_cast<char>(op)) + s); }

// 'A': 16 x 16, a frame with a diagonal.
std::string glyph_a_rows()
{
    std::string r;
    for (int y = 0; y < 16; ++y) {
        unsigned v = (y == 0 || y == 15) ? 0xFFFF : 0x8001u | (0x8000u >> y);
        r += static_cast<char>(v >> 8);
        r += static_cast<char>(v & 0xFF);
    }
    return r;
}
// 'B', compressed: 8 wide, 6 high.  Row 0 repeated twice: 3 white, 5 black
// (0x1F); row 3: 0 white, 8 black (0xFF); row 4 repeated once: 8 white.
const std::string glyph_b_runs = std::string("\x02\x03\x05", 3) + std::string("\x00\x00\x08", 3) + std::string("\x01\x08", 2);
const std::uint8_t glyph_b_rows[6] = {0x1F, 0x1F, 0x1F, 0xFF, 0x00, 0x00};

class pcl_sfont_test : public pcl_text_fixture {
protected:
    pl_font_t* soft(const std::string& key)
    {
        void* v = nullptr;
        if (!pl_dict_lookup(&pcs->soft_fonts, key.data(), static_cast<std::uint32_t>(key.size()), &v, false, nullptr))
            return nullptr;
        return static_cast<pl_font_t*>(v);
    }
    pl_font_t* soft(int id)
    {
        const char k[2] = {static_cast<char>(id >> 8), static_cast<char>(id & 0xFF)};
        return soft(std::string(k, 2));
    }
    const pl_font_glyph_t* glyph(pl_font_t* f, int code)
    {
        const pl_font_glyph_t* g = pl_font_lookup_glyph(f, static_cast<kq_glyph>(code));
        return g && g->data ? g : nullptr;
    }
    int call(int (*proc)(pcl_args_t*, pcl_state_t*), const std::string& data)
    {
        std::vector<std::uint8_t> bytes(data.begin(), data.end());
        pcl_args_t a{};
        a.value.type = pcv_int;
        a.value.i = static_cast<std::uint32_t>(bytes.size());
        a.data = bytes.empty() ? nullptr : bytes.data();
        return proc(&a, pcs);
    }
    // The ABBA font under id 5.
    void download_ab()
    {
        ASSERT_EQ(run("\033*c5D" + header_cmd(bitmap_header()) +
                      char_cmd('A', bitmap_char(1, 0, 16, 16, 16, glyph_a_rows())) +
                      char_cmd('B', bitmap_char(2, 0, 6, 8, 6, glyph_b_runs))),
                  0);
    }
};

TEST_F(pcl_sfont_test, bitmap_header_attributes_and_glyphs)
{
    download_ab();
    pl_font_t* f = soft(5);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->storage, pcl_storage_temporary);
    EXPECT_EQ(f->scaling_technology, plfst_bitmap);
    EXPECT_EQ(f->resolution.x, 300u);
    EXPECT_DOUBLE_EQ(f->params.pitch.cp, 720);
    EXPECT_DOUBLE_EQ(f->params.pitch.per_inch_x100, 1000);
    EXPECT_EQ(f->params.height_4ths, 48u);
    EXPECT_EQ(f->params.symbol_set, 277u);
    EXPECT_FALSE(f->params.proportional_spacing);
    EXPECT_EQ(f->params.stroke_weight, -3);
    EXPECT_EQ(f->params.typeface_family, 0x1234u);
    ASSERT_NE(f->pfont, nullptr);
    EXPECT_EQ(f->pfont->dir, pcs->font_dir);

    const pl_font_glyph_t* a = glyph(f, 'A');
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->data_size, 16u + 32u);
    EXPECT_EQ(std::memcmp(a->data + 16, glyph_a_rows().data(), 32), 0);
    const pl_font_glyph_t* b = glyph(f, 'B');
    ASSERT_NE(b, nullptr) << "compressed character stored";
    ASSERT_EQ(b->data_size, 16u + 6u);
    EXPECT_EQ(b->data[3], 2) << "descriptor copied unchanged";
    EXPECT_EQ(std::memcmp(b->data + 16, glyph_b_rows, 6), 0) << "stored uncompressed";
}

TEST_F(pcl_sfont_test, abba_prints_the_downloaded_bits_at_the_font_pitch)
{
    download_ab();
    ASSERT_EQ(run("\033(5X"), 0);
    ASSERT_EQ(pcl_recompute_font(pcs, false), 0);
    ASSERT_EQ(pcs->font, soft(5));
    const std::int32_t x0 = pcs->cap_x, y0 = pcs->cap_y;
    ASSERT_EQ(run("ABBA"), 0);
    EXPECT_EQ(pcs->cap_x - x0, 4 * 720) << "720-centipoint advances";

    int px, py;
    dev_of(x0, y0, &px, &py);
    // Find the top-left ink of the first glyph near the cursor.
    int ix = -1, iy = -1;
    for (int y = py - 20; y <= py + 2 && ix < 0; ++y)
        for (int x = px - 2; x <= px + 20; ++x)
            if (ink(x, y)) {
                ix = x;
                iy = y;
                break;
            }
    ASSERT_GE(ix, 0) << "the first glyph is drawn";
    EXPECT_NEAR(ix, px, 1);
    EXPECT_NEAR(iy, py - 16, 1);
    auto a_bit = [](int x, int y) {
        const std::string r = glyph_a_rows();
        const unsigned v = (static_cast<std::uint8_t>(r[2 * y]) << 8) | static_cast<std::uint8_t>(r[2 * y + 1]);
        return ((v >> (15 - x)) & 1) != 0;
    };
    auto b_bit = [](int x, int y) { return ((glyph_b_rows[y] >> (7 - x)) & 1) != 0; };
    const char* text = "ABBA";
    for (int k = 0; k < 4; ++k) {
        const int gx = ix + 30 * k;   // 720 centipoints at 300 dpi
        const bool is_a = text[k] == 'A';
        const int top = is_a ? iy : iy + 10;   // B's top offset is 6, A's 16
        const int w = is_a ? 16 : 8, h = is_a ? 16 : 6;
        int wrong = 0;
        for (int y = -2; y < h + 2; ++y)
            for (int x = -2; x < 28; ++x) {
                const bool in = x >= 0 && y >= 0 && x < w && y < h;
                const bool want = in && (is_a ? a_bit(x, y) : b_bit(x, y));
                wrong += ink(gx + x, top + y) != want;
            }
        EXPECT_EQ(wrong, 0) << "glyph " << k << " (" << text[k] << ")";
    }
}

TEST_F(pcl_sfont_test, header_pitch_and_resolution_rules)
{
    // Format 20 at 600 dpi, pitch 240 quarter dots and the fraction byte 2.
    std::string h = bitmap_header(240, 400, 20);
    h[40] = 2;
    h.resize(68);
    put16(h, 64, 600);
    put16(h, 66, 600);
    ASSERT_EQ(run("\033*c1D" + header_cmd(h)), 0);
    pl_font_t* f = soft(1);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->resolution.x, 600u);
    EXPECT_DOUBLE_EQ(f->params.pitch.cp, ((240 * 256 + 2) / 1024.0) / 600 * 7200);
    EXPECT_EQ(f->params.height_4ths, 48u);

    // Short format-0 header: fields past the data read as 0.
    ASSERT_EQ(run("\033*c2D" + header_cmd(bitmap_header().substr(0, 17))), 0);
    f = soft(2);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->header_size, 17u);
    EXPECT_EQ(f->params.pitch.cp, 0) << "pitch low byte beyond the data";
    EXPECT_EQ(f->params.pitch.per_inch_x100, 0);
    EXPECT_EQ(f->params.height_4ths, 0u);

    // Intellifont: pitch in design units of 8782 per em.
    std::string hi = bitmap_header(4391, 0, 10);
    ASSERT_EQ(run("\033*c3D" + header_cmd(hi)), 0);
    f = soft(3);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->scaling_technology, plfst_Intellifont);
    EXPECT_DOUBLE_EQ(f->params.pitch.cp, 500);
    EXPECT_EQ(f->params.height_4ths, 0u);
}

TEST_F(pcl_sfont_test, rejected_headers)
{
    ASSERT_EQ(run("\033*c7D" + header_cmd(bitmap_header())), 0);
    pl_font_t* before = soft(7);
    ASSERT_NE(before, nullptr);
    // Unknown format: nothing happens, the old font stays.
    ASSERT_EQ(run(header_cmd(bitmap_header(120, 200, 5))), 0);
    EXPECT_EQ(soft(7), before);
    // Short header of another format than 0.
    ASSERT_EQ(run(header_cmd(bitmap_header(120, 200, 20).substr(0, 40))), 0);
    EXPECT_EQ(soft(7), before);
    // Format 20 with x resolution 0: the old font was deleted, none made.
    std::string h = bitmap_header(120, 200, 20);
    h.resize(68);
    put16(h, 66, 300);
    ASSERT_EQ(run(header_cmd(h)), 0);
    EXPECT_EQ(soft(7), nullptr);
    // TrueType with a bad checksum: reported, ignored.
    std::string t = bitmap_header(1229, 0, 15);
    t.resize(80);
    t[70] = 1;
    t[79] = 5;
    ASSERT_EQ(run("\033*c8D" + header_cmd(t)), 0);
    EXPECT_EQ(soft(8), nullptr);
    // Checksum right, but no segments: the scan fails (-10).
    t[79] = static_cast<char>(256 - 1);
    t[78] = 0;
    EXPECT_EQ(call(pcl_font_header, t), -10);
    EXPECT_EQ(soft(8), nullptr);
}

TEST_F(pcl_sfont_test, bad_characters_are_ignored)
{
    ASSERT_EQ(run("\033*c5D" + header_cmd(bitmap_header())), 0);
    pl_font_t* f = soft(5);
    ASSERT_NE(f, nullptr);
    const std::string row8(8, '\xFF');
    struct {
        const char* what;
        std::string data;
    } cases[] = {
        {"width 0", bitmap_char(1, 0, 8, 0, 8, row8)},
        {"top offset 20000", bitmap_char(1, 0, 20000, 8, 8, row8)},
        {"left offset -16385", bitmap_char(1, -16385, 8, 8, 8, row8)},
        {"height 16385", bitmap_char(1, 0, 8, 8, 16385, row8)},
        {"width x height too large", bitmap_char(1, 0, 8, 16384, 600, row8)},
        {"class 3 for a bitmap", bitmap_char(3, 0, 8, 8, 8, row8)},
        {"compressed run past the width", bitmap_char(2, 0, 8, 8, 8, std::string("\x00\x04\x05", 3))},
        {"descriptor size above the count", std::string("\x04\x00\x20\x01", 4) + std::string(8, '\0')},
        {"Intellifont into a bitmap font", std::string("\x0A\x00\x02\x04\x00\x00\x00\x00", 8) + std::string(2, '\0')},
        {"three bytes", std::string("\x04\x00\x00", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(char_cmd('Q', c.data)), 0) << c.what;
        EXPECT_EQ(glyph(f, 'Q'), nullptr) << c.what;
    }
    // Boundary values are taken.
    EXPECT_EQ(run(char_cmd('R', bitmap_char(1, -16384, 16384, 8, 1, "\x81"))), 0);
    EXPECT_NE(glyph(f, 'R'), nullptr);
}

TEST_F(pcl_sfont_test, continuation_blocks_fill_the_pending_character_only)
{
    ASSERT_EQ(run("\033*c5D" + header_cmd(bitmap_header())), 0);
    pl_font_t* f = soft(5);
    ASSERT_NE(f, nullptr);
    // 8 x 4: first block with 2 rows, then a block with 2 rows and 5 bytes too many.
    ASSERT_EQ(run(char_cmd('C', bitmap_char(1, 0, 4, 8, 4, "\x11\x22"))), 0);
    const pl_font_glyph_t* g = glyph(f, 'C');
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->data_size, 18u) << "only what arrived is stored";
    // (Byte 2 of every block is checked as a descriptor size: it is 3 here.)
    ASSERT_EQ(run(cmd("\033(s", std::string("\x04\x01", 2) + "\x03\x44" + "XXXXX")), 0);
    g = glyph(f, 'C');
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(g->data) + 16, 4), "\x11\x22\x03\x44");
    EXPECT_EQ(pcs->soft_font_count, 20u) << "the surplus is not stored";

    // A continuation whose character was removed in between is dropped.
    ASSERT_EQ(run(char_cmd('D', bitmap_char(1, 0, 4, 8, 4, "\x11"))), 0);
    ASSERT_EQ(run("\033*c3F"), 0);
    EXPECT_EQ(glyph(f, 'D'), nullptr);
    EXPECT_EQ(run(cmd("\033(s", std::string("\x04\x01", 2) + "\x55\x66\x77")), 0);
    // Another kind of continuation: 105 with a message.
    ASSERT_EQ(run(char_cmd('E', bitmap_char(1, 0, 4, 8, 4, "\x11"))), 0);
    EXPECT_EQ(call(pcl_character_data, std::string("\x0A\x01\x02\x03\x00", 5)), 105);
}

TEST_F(pcl_sfont_test, font_control_values)
{
    for (int id : {1, 2, 3})
        ASSERT_EQ(run("\033*c" + std::to_string(id) + "D" + header_cmd(bitmap_header()) +
                      char_cmd('A', bitmap_char(1, 0, 1, 8, 1, "\xF0"))),
                  0);
    // 5: permanent, with a PJL font number; 4 back to temporary and 5 again.
    ASSERT_EQ(run("\033*c1D\033*c5F"), 0);
    EXPECT_EQ(soft(1)->storage, pcl_storage_permanent);
    ASSERT_EQ(run("\033*c2D\033*c5F\033*c4F"), 0);
    EXPECT_EQ(soft(2)->storage, pcl_storage_temporary);
    // 3: the character of the current code goes.
    ASSERT_EQ(run("\033*c3D\033*c65E\033*c3F"), 0);
    EXPECT_EQ(glyph(soft(3), 'A'), nullptr);
    // 6: the current font copied under the current key.
    ASSERT_EQ(run("\033(1X"), 0);
    ASSERT_EQ(pcl_recompute_font(pcs, false), 0);
    ASSERT_EQ(run("\033*c9D\033*c6F"), 0);
    ASSERT_NE(soft(9), nullptr);
    EXPECT_NE(soft(9), soft(1)) << "an independent clone";
    EXPECT_EQ(soft(9)->storage, pcl_storage_temporary);
    ASSERT_NE(glyph(soft(9), 'A'), nullptr);
    EXPECT_NE(glyph(soft(9), 'A')->data, glyph(soft(1), 'A')->data);
    // 2 with an unknown id only decaches.
    ASSERT_EQ(pcl_recompute_font(pcs, false), 0);
    ASSERT_NE(pcs->font_selection[0].font, nullptr);
    const int fonts = pl_dict_length(&pcs->soft_fonts, false);
    ASSERT_EQ(run("\033*c77D\033*c2F"), 0);
    EXPECT_EQ(pl_dict_length(&pcs->soft_fonts, false), fonts);
    EXPECT_EQ(pcs->font_selection[0].font, nullptr);
    EXPECT_EQ(pcs->font, nullptr);
    // 2 with a known id deletes it; 1 the temporaries; 0 everything.
    ASSERT_EQ(run("\033*c3D\033*c2F"), 0);
    EXPECT_EQ(soft(3), nullptr);
    ASSERT_EQ(run("\033*c1F"), 0);
    EXPECT_EQ(soft(2), nullptr);
    EXPECT_EQ(soft(9), nullptr);
    EXPECT_NE(soft(1), nullptr) << "permanent stays";
    ASSERT_EQ(run("\033*c0F"), 0);
    EXPECT_EQ(pl_dict_length(&pcs->soft_fonts, false), 0);
    // Above 6: nothing.
    ASSERT_EQ(run("\033*c4D" + header_cmd(bitmap_header()) + "\033*c7F"), 0);
    EXPECT_NE(soft(4), nullptr);
}

TEST_F(pcl_sfont_test, printer_reset_keeps_permanent_fonts_only)
{
    ASSERT_EQ(run("\033*c1D" + header_cmd(bitmap_header()) + "\033*c5F\033*c2D" + header_cmd(bitmap_header()) +
                  alnum(0, "named") + header_cmd(bitmap_header())),
              0);
    EXPECT_NE(soft("named"), nullptr);
    ASSERT_EQ(run("\033E"), 0);
    EXPECT_NE(soft(1), nullptr);
    EXPECT_EQ(soft(2), nullptr);
    EXPECT_EQ(soft("named"), nullptr);
    EXPECT_EQ(pcs->alpha_font_id, nullptr);
    EXPECT_TRUE(pcs->font_id_type_numeric);
    EXPECT_EQ(pcs->font_id, 0u);
}

TEST_F(pcl_sfont_test, alphanumeric_font_ids)
{
    // 0: the string becomes the font key.
    ASSERT_EQ(run(alnum(0, "Letters") + header_cmd(bitmap_header()) + char_cmd('A', bitmap_char(1, 0, 1, 8, 1, "\xF0"))), 0);
    pl_font_t* f = soft("Letters");
    ASSERT_NE(f, nullptr);
    EXPECT_NE(glyph(f, 'A'), nullptr);
    // 1: the current key (numeric 12 now) becomes a synonym.
    ASSERT_EQ(run("\033*c12D" + alnum(1, "Letters")), 0);
    EXPECT_EQ(soft(12), f);
    // 2: the primary request takes the font's attributes.
    ASSERT_EQ(run("\033(0N"), 0);
    ASSERT_EQ(run(alnum(2, "Letters")), 0);
    EXPECT_EQ(pcs->font_selection[0].params.symbol_set, 277u);
    EXPECT_EQ(pcs->font_selection[0].params.height_4ths, 48u);
    EXPECT_EQ(pcs->font_selection[0].params.typeface_family, 0x1234u);
    ASSERT_EQ(pcl_recompute_font(pcs, false), 0);
    EXPECT_EQ(pcs->font, f);
    // 2 and 3 with an unknown name: 1, nothing changed.
    const pcl_font_selection_t before = pcs->font_selection[1];
    EXPECT_EQ(call(pcl_alphanumeric_id_data, std::string("\x03") + "Nope"), 1);
    EXPECT_EQ(call(pcl_alphanumeric_id_data, std::string("\x02") + "Nope"), 1);
    EXPECT_EQ(std::memcmp(&before, &pcs->font_selection[1], sizeof before), 0);
    EXPECT_EQ(pcs->font, f);
    // 20: deletes the font of the string id (with its synonyms).
    ASSERT_EQ(run(alnum(0, "Letters") + alnum(20, "")), 0);
    EXPECT_EQ(soft("Letters"), nullptr);
    EXPECT_EQ(soft(12), nullptr);
    // Too long (512 bytes of string) and empty commands: nothing.
    ASSERT_EQ(run(alnum(0, std::string(512, 'x'))), 0);
    EXPECT_EQ(pcs->alpha_font_id_size, 7u);
    EXPECT_EQ(call(pcl_alphanumeric_id_data, ""), 0);
}

TEST_F(pcl_sfont_test, alphanumeric_macro_ids)
{
    // 4: a string macro id; the macro is defined and runs under it.
    ASSERT_EQ(run(alnum(4, "mac") + "\033&f0X\033&a+30H\033&f1X"), 0);
    const std::uint8_t* key;
    std::uint32_t size;
    pcl_current_macro_key(pcs, &key, &size);
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(key), size), "mac");
    // 5: a numeric id names the same macro.
    ASSERT_EQ(run("\033&f3Y" + alnum(5, "mac")), 0);
    std::int32_t x = pcs->cap_x;
    ASSERT_EQ(run(alnum(4, "mac") + "\033&f2X"), 0);
    const std::int32_t step = pcs->cap_x - x;
    ASSERT_GT(step, 0);
    x = pcs->cap_x;
    ASSERT_EQ(run("\033&f3Y\033&f2X"), 0);
    EXPECT_EQ(pcs->cap_x - x, step) << "executed by its numeric alias";
    x = pcs->cap_x;
    // 5 with a name that is no macro and no file, or is a path: nothing.
    ASSERT_EQ(run("\033&f4Y" + alnum(5, "nothing") + alnum(5, "../x") + alnum(5, std::string("a\0b", 3))), 0);
    ASSERT_EQ(run("\033&f2X"), 0);
    EXPECT_EQ(pcs->cap_x, x) << "id 4 names nothing";
    // 21: removes the macro of the string id with its aliases.
    ASSERT_EQ(run(alnum(4, "mac") + alnum(21, "") + "\033&f3Y\033&f2X"), 0);
    EXPECT_EQ(pcs->cap_x, x) << "the alias went with the macro";
}

TEST_F(pcl_sfont_test, fonts_and_string_ids_made_inside_a_called_macro)
{
    // A called macro downloads a font, renames the font and the macro ids;
    // after the call the font is there and nothing leaks or dangles.
    const std::string body = alnum(0, "inner") + header_cmd(bitmap_header()) +
                             char_cmd('A', bitmap_char(1, 0, 1, 8, 1, "\xF0")) + alnum(4, "other") +
                             "\033*c33D" + header_cmd(bitmap_header());
    ASSERT_EQ(run(alnum(0, "outer") + alnum(4, "m") + "\033&f0X" + body + "\033&f1X"), 0);
    ASSERT_EQ(run(alnum(4, "m") + "\033&f3X"), 0);
    ASSERT_NE(soft("inner"), nullptr) << "downloaded inside the call, kept";
    EXPECT_NE(glyph(soft("inner"), 'A'), nullptr);
    EXPECT_NE(soft(33), nullptr);
    ASSERT_NE(pcs->alpha_font_id, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(pcs->alpha_font_id), pcs->alpha_font_id_size), "inner");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(pcs->alpha_macro_id), pcs->alpha_macro_id_size), "other");
    // The same body as an overlay at every page end: its strings go with it.
    ASSERT_EQ(run(alnum(4, "m") + "\033&f4X" + "x\f"), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(pcs->alpha_macro_id), pcs->alpha_macro_id_size), "m");
    EXPECT_NE(soft("inner"), nullptr);
}

TEST_F(pcl_sfont_test, operation_100_ends_a_marked_page_and_homes)
{
    ASSERT_EQ(run("\033&a500h500V|"), 0);
    EXPECT_TRUE(pcs->have_page);
    ASSERT_EQ(run(alnum(100, "")), 0);
    EXPECT_FALSE(pcs->have_page);
    EXPECT_EQ(pcs->cap_x, pcs->margins.left);
    ASSERT_EQ(run("\033&a500h500V"), 0);
    ASSERT_EQ(run(alnum(100, "")), 0);
    EXPECT_EQ(pcs->cap_x, pcs->margins.left) << "the cursor goes home on an unmarked page too";
}

}  // namespace
}  // namespace corvane::testing

// ---- TrueType -------------------------------------------------------------------------

namespace corvane::testing {
namespace {

const char* const mono_file = "/usr/share/fonts/truetype/liberation2/LiberationMono-Regular.ttf";

std::uint32_t be16(const std::string& f, std::size_t at)
{
    return (static_cast<std::uint8_t>(f[at]) << 8) | static_cast<std::uint8_t>(f[at + 1]);
}
std::uint32_t be32(const std::string& f, std::size_t at) { return (be16(f, at) << 16) | be16(f, at + 2); }

bool find_table(const std::string& f, const char* tag, std::uint32_t* off, std::uint32_t* len)
{
    const std::uint32_t count = be16(f, 4);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t rec = 12 + 16 * i;
        if (f.compare(rec, 4, tag) == 0) {
            *off = be32(f, rec + 8);
            *len = be32(f, rec + 12);
            return *off + static_cast<std::uint64_t>(*len) <= f.size();
        }
    }
    return false;
}

// The global tables of a font file as a download carries them: the file
// less its character map and its glyphs (a download's characters bring
// their own glyphs and codes).
std::string global_tables(const std::string& f)
{
    const std::uint32_t count = be16(f, 4);
    std::vector<std::size_t> keep;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t rec = 12 + 16 * i;
        if (f.compare(rec, 4, "cmap") != 0 && f.compare(rec, 4, "glyf") != 0 && f.compare(rec, 4, "loca") != 0)
            keep.push_back(rec);
    }
    std::string out = f.substr(0, 12);
    put16(out, 4, static_cast<unsigned>(keep.size()));
    std::string dir, data;
    const std::size_t start = 12 + 16 * keep.size();
    for (std::size_t rec : keep) {
        const std::uint32_t off = be32(f, rec + 8), len = be32(f, rec + 12);
        const std::uint32_t at = static_cast<std::uint32_t>(start + data.size());
        dir += f.substr(rec, 8);
        for (int k = 24; k >= 0; k -= 8)
            dir += static_cast<char>((at >> k) & 0xFF);
        dir += f.substr(rec + 12, 4);
        data += f.substr(off, len);
        data.resize((data.size() + 3) & ~std::size_t{3}, '\0');
    }
    return out + dir + data;
}

// A format-16 download made from a font file: its global tables as the "GT"
// segment, fixed pitch of 1229 design units; by default bound to 8U (font
// type 1).  An unbound font (type 10 or 11) takes its character complement
// from a "CC" segment when one is given.
std::string truetype_header(const std::string& file, int font_type = 1, const std::string& complement = {})
{
    std::string h(80, '\0');
    put16(h, 0, 80);
    h[2] = 16;
    h[3] = static_cast<char>(font_type);
    put16(h, 14, 277);
    put16(h, 16, 1229);
    h[25] = 0x33;
    h[70] = 1;
    if (!complement.empty())
        h += std::string("CC\0\0\0", 5) + static_cast<char>(complement.size()) + complement;
    const std::string gt = global_tables(file);
    std::string seg = "GT";
    seg += std::string(4, '\0');
    const auto n = static_cast<std::uint32_t>(gt.size());
    seg[2] = static_cast<char>(n >> 24);
    seg[3] = static_cast<char>(n >> 16);
    seg[4] = static_cast<char>(n >> 8);
    seg[5] = static_cast<char>(n);
    h += seg + gt + std::string("\xFF\xFF\0\0\0\0", 6) + std::string(2, '\0');
    unsigned sum = 0;
    for (std::size_t i = 64; i < h.size(); ++i)
        sum += static_cast<std::uint8_t>(h[i]);
    h.back() = static_cast<char>((256 - (sum & 0xFF)) & 0xFF);
    return h;
}

// The character download of the glyph that the file maps `code` to.
std::string truetype_char(const std::string& f, std::uint32_t code)
{
    std::uint32_t cmap, cmap_len, head, head_len, loca, loca_len, glyf, glyf_len;
    if (!find_table(f, "cmap", &cmap, &cmap_len) || !find_table(f, "head", &head, &head_len) ||
        !find_table(f, "loca", &loca, &loca_len) || !find_table(f, "glyf", &glyf, &glyf_len))
        return {};
    std::uint32_t gi = 0;
    const std::uint32_t subtables = be16(f, cmap + 2);
    for (std::uint32_t i = 0; i < subtables && gi == 0; ++i) {
        const std::size_t rec = cmap + 4 + 8 * i;
        if (be16(f, rec) != 3 || be16(f, rec + 2) != 1)
            continue;
        const std::uint32_t sub = cmap + be32(f, rec + 4);
        const auto* p = reinterpret_cast<const std::uint8_t*>(f.data()) + sub;
        if (pl_cmap_lookup(code, p, cmap + cmap_len - sub, &gi) < 0)
            gi = 0;
    }
    if (gi == 0)
        return {};
    const bool long_loca = be16(f, head + 50) != 0;
    const std::uint32_t g0 = long_loca ? be32(f, loca + 4 * gi) : 2 * be16(f, loca + 2 * gi);
    const std::uint32_t g1 = long_loca ? be32(f, loca + 4 * gi + 4) : 2 * be16(f, loca + 2 * gi + 2);
    std::string c("\x0F\x00\x02\x0F", 4);
    std::string d(4, '\0');
    put16(d, 0, g1 - g0 + 4);
    put16(d, 2, gi);
    return c + d + f.substr(glyf + g0, g1 - g0);
}

TEST_F(pcl_sfont_test, truetype_download_prints_like_the_resident_font_of_its_file)
{
    std::ifstream in(mono_file, std::ios::binary);
    if (!in)
        GTEST_SKIP() << "no " << mono_file;
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string ch = truetype_char(file, 'A');
    ASSERT_FALSE(ch.empty());
    ASSERT_EQ(run("\033*c7D" + header_cmd(truetype_header(file)) + char_cmd('A', ch)), 0);
    pl_font_t* f = soft(7);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->scaling_technology, plfst_TrueType);
    EXPECT_DOUBLE_EQ(f->params.pitch.cp, 600) << "1229 x 1000 / 2048, truncated";
    EXPECT_DOUBLE_EQ(f->params.pitch.per_inch_x100, 1200);

    // The resident font made from the same file, then the download, 100 pixels apart.
    ASSERT_EQ(run("\033(8U\033(s0p10h0s0b4099T\033&a0h1000V"), 0);
    ASSERT_EQ(pcl_recompute_font(pcs, false), 0);
    ASSERT_NE(pcs->font, f);
    int px, py, qx, qy;
    dev_of(pcs->cap_x, pcs->cap_y, &px, &py);
    ASSERT_EQ(run("A\033(7X\033&a240h1000V"), 0);
    dev_of(pcs->cap_x, pcs->cap_y, &qx, &qy);
    ASSERT_EQ(qx - px, 100);
    ASSERT_EQ(qy, py);
    ASSERT_EQ(run("A"), 0);
    ASSERT_EQ(pcs->font, f);
    long inked = 0, differ = 0;
    for (int y = py - 60; y < py + 20; ++y)
        for (int x = px - 10; x < px + 60; ++x) {
            inked += ink(x, y);
            differ += ink(x, y) != ink(x + 100, y);
        }
    EXPECT_GT(inked, 100);
    EXPECT_EQ(differ, 0);
}

// ---- Text with downloaded fonts ---------------------------------------------------------

std::string read_file(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A complement that has every character collection and says the font is
// indexed by Unicode.
const std::string unicode_complement("\0\0\0\0\0\0\0\xFE", 8);

class pcl_sfont_text_test : public pcl_sfont_test {
protected:
    void SetUp() override
    {
        pcl_sfont_test::SetUp();
        file = read_file(mono_file);
        if (file.empty())
            GTEST_SKIP() << "no " << mono_file;
    }
    // Prints `text` from a fresh cursor position and returns the device
    // position of the start and the advance of one character in pixels.
    void print_at(const std::string& text, int line, int* px, int* py, int* adv)
    {
        ASSERT_EQ(run("\033&a0h" + std::to_string(1000 + 400 * line) + "V"), 0);
        dev_of(pcs->cap_x, pcs->cap_y, px, py);
        ASSERT_EQ(run(text), 0);
        int qx, qy;
        dev_of(pcs->cap_x, pcs->cap_y, &qx, &qy);
        ASSERT_EQ(qy, *py);
        *adv = (qx - *px) / static_cast<int>(text.size());
    }
    // Ink in character cell k of a line printed at (px, py).
    long cell_ink(int px, int py, int adv, int k) { return ink_in(px + k * adv, py - 60, px + (k + 1) * adv, py + 20); }
    // Pixels that differ between cell k at (px, py) and cell j at (qx, qy).
    long cell_diff(int px, int py, int k, int qx, int qy, int j, int adv)
    {
        long n = 0;
        for (int y = -60; y < 20; ++y)
            for (int x = 0; x < adv; ++x)
                n += ink(px + k * adv + x, py + y) != ink(qx + j * adv + x, qy + y);
        return n;
    }
    std::string file;
};

// A character a download lacks is borrowed from the best resident font when
// it is one of the signs and blocks that fonts commonly leave out ('|'
// here), and the character after it comes from the download again; other
// missing characters ('B') are blank and advance one character.
TEST_F(pcl_sfont_text_test, missing_signs_borrow_a_resident_font)
{
    ASSERT_EQ(run("\033*c7D" + header_cmd(truetype_header(file)) + char_cmd('A', truetype_char(file, 'A'))), 0);
    ASSERT_EQ(run("\033(7X"), 0);
    int px, py, adv;
    print_at("A|ABA", 0, &px, &py, &adv);
    ASSERT_EQ(adv, 30) << "720 centipoints at 300 dpi";
    EXPECT_EQ(pcs->font, soft(7));
    EXPECT_GT(cell_ink(px, py, adv, 0), 100);
    EXPECT_GT(cell_ink(px, py, adv, 1), 50);   // the borrowed bar
    EXPECT_EQ(cell_ink(px, py, adv, 3), 0);    // no 'B' anywhere
    EXPECT_EQ(cell_diff(px, py, 0, px, py, 2, adv), 0);
    EXPECT_EQ(cell_diff(px, py, 0, px, py, 4, adv), 0);
}

// A borrowed character that wraps the run onto a new page whose overlay
// deletes the download: the requests put aside while it was borrowed no
// longer name the download, and the rest of the run prints from a font
// that exists.
TEST_F(pcl_sfont_text_test, a_borrowed_character_wrapping_onto_a_page_whose_overlay_deletes_the_font)
{
    ASSERT_EQ(run("\033*c7D" + header_cmd(truetype_header(file)) + char_cmd('A', truetype_char(file, 'A'))), 0);
    ASSERT_EQ(run("\033&f1Y\033&f0X\033*c7d2F\033&f1X\033&f4X\033(7X"), 0);
    const std::uint32_t pages = pcs->page_ends;
    // The bar is the 81st character: borrowed, then wrapped from the last line.
    ASSERT_EQ(run("\033&s0C\033&a59R" + std::string(80, 'A') + "|A"), 0);
    EXPECT_EQ(pcs->page_ends, pages + 1);
    EXPECT_EQ(soft(7), nullptr);
    EXPECT_GT(ink_in(0, 0, page_w, page_h), 50);
}

// Codes the symbol set leaves undefined print the download's character
// 0xFFFF when it has one and are blank (advancing one character)
// otherwise; codes that do not print stay unprinted after such a
// character.
TEST_F(pcl_sfont_text_test, undefined_codes_print_the_fonts_character_ffff)
{
    const std::string header = truetype_header(file, 11, unicode_complement);
    ASSERT_EQ(run("\033*c8D" + header_cmd(header) + char_cmd('A', truetype_char(file, 'A')) +
                  char_cmd(0xFFFF, truetype_char(file, 'B'))),
              0);
    ASSERT_EQ(run("\033*c9D" + header_cmd(header) + char_cmd('A', truetype_char(file, 'A'))), 0);
    // The resident font made from the same file prints the reference 'B'.
    int rx, ry, radv;
    ASSERT_EQ(run("\033(8U\033(s0p10h0s0b4099T"), 0);
    print_at("B", 0, &rx, &ry, &radv);
    ASSERT_GT(cell_ink(rx, ry, radv, 0), 100);

    // ASCII (0U) leaves 0x80-0xFF undefined; 0x85 does not print in it.
    ASSERT_EQ(run("\033(0U\033(8X"), 0);
    int px, py, adv;
    print_at("\xC1\x85" "A", 1, &px, &py, &adv);
    ASSERT_EQ(pcs->font, soft(8));
    EXPECT_EQ(adv * 3, 2 * 30) << "0x85 moves nothing";
    EXPECT_EQ(cell_diff(px, py, 0, rx, ry, 0, 30), 0);
    EXPECT_GT(cell_ink(px, py, 30, 1), 100);

    ASSERT_EQ(run("\033(9X"), 0);
    print_at("\xC1" "A", 2, &px, &py, &adv);
    ASSERT_EQ(pcs->font, soft(9));
    EXPECT_EQ(adv, 30);
    EXPECT_EQ(cell_ink(px, py, adv, 0), 0);
    EXPECT_GT(cell_ink(px, py, adv, 1), 100);
}

// An unbound TrueType download whose "CC" segment marks it as indexed by
// Unicode prints through the Unicode values of the symbol set; an arrow
// (U+2190) that it lacks comes from the best resident font, and the next
// character from the download again.
TEST_F(pcl_sfont_text_test, a_missing_arrow_prints_from_a_resident_font)
{
    // Symbol set 3Q: 'A' is A, 'B' is the left arrow.
    std::string set(18, '\0');
    set[1] = 18;
    put16(set, 2, 3 * 32 + 'Q' - 64);
    set[4] = 3;   // Unicode format
    set[5] = 1;   // 8-bit
    put16(set, 6, 'A');
    put16(set, 8, 'B');
    set[17] = 1;  // the codes are Unicode values
    set += std::string("\0\x41\x21\x90", 4);
    ASSERT_EQ(run("\033*c113R" + cmd("\033(f", set)), 0);

    ASSERT_EQ(run("\033*c8D" + header_cmd(truetype_header(file, 11, unicode_complement)) +
                  char_cmd('A', truetype_char(file, 'A'))),
              0);
    pl_font_t* f = soft(8);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::memcmp(f->character_complement, unicode_complement.data(), 8), 0);
    ASSERT_EQ(run("\033(3Q\033(8X"), 0);
    int px, py, adv;
    print_at("ABA", 0, &px, &py, &adv);
    ASSERT_EQ(adv, 30);
    EXPECT_EQ(pcs->font, f);
    EXPECT_EQ(cell_diff(px, py, 0, px, py, 2, adv), 0);
    // The arrow: ink in its cell, wider than it is high, none below the
    // baseline.
    int x0 = page_w, x1 = -1, y0 = page_h, y1 = -1;
    for (int y = py - 60; y < py + 20; ++y)
        for (int x = px + adv; x < px + 2 * adv; ++x)
            if (ink(x, y)) {
                x0 = std::min(x0, x);
                x1 = std::max(x1, x);
                y0 = std::min(y0, y);
                y1 = std::max(y1, y);
            }
    ASSERT_GE(x1, 0) << "no arrow";
    EXPECT_GT(x1 - x0, 2 * (y1 - y0));
    EXPECT_LT(y1, py);

    // After the borrowed character the run goes on in the font the job
    // selected by its identifier, also when another download with the same
    // attributes (and no 'A') scores as well.
    ASSERT_EQ(run("\033*c9D" + header_cmd(truetype_header(file, 11, unicode_complement))), 0);
    ASSERT_EQ(run("\033(3Q\033(8X"), 0);
    print_at("ABA", 1, &px, &py, &adv);
    EXPECT_EQ(pcs->font, f);
    EXPECT_EQ(cell_diff(px, py, 2, px, py, 0, adv), 0);
    EXPECT_GT(cell_ink(px, py, adv, 2), 100);
}

}  // namespace
}  // namespace corvane::testing
