// The tables of downloaded characters and the TrueType character lookup:
// replacing and removing characters, long add/remove runs against a model,
// the character-glyph table, cmap formats, galley substitutes, decoding
// glyphs back to codes, metrics of downloaded glyphs, and reads bounded by
// the stored size.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "base/testing/test_env.h"
#include "pl/pl_font.h"
#include "pl/pl_font_internal.h"
#include "pl/pl_font_test_support.h"

namespace corvane {
namespace {

using namespace pl_font_testing;

// Exercises the glyph and character tables of downloaded fonts, first through add, look-up and
// remove calls and then through the procedures installed on the base font. Bitmap fonts keep a
// character under its code. TrueType fonts go through two tables, from code to glyph index and
// from glyph index to stored bytes, so several tests check both ends after one change. Fonts are
// built in the test's own font directory and handed to keep(), which leaves their release to
// TearDown. The cmap helpers build big-endian tables by hand for the lookup tests.
class pl_font_tables : public testing::env_fixture {
protected:
    kq_font_dir* dir = nullptr;
    std::vector<pl_font_t*> fonts;
    kq_memory_t* mem() { return env.mem(); }
    void SetUp() override {
        dir = kq_font_dir_alloc2(mem(), mem());
        ASSERT_NE(dir, nullptr);
    }
    // Order matters: the fonts were made with dir, so they go before it, and the base fixture goes
    // last because both releases still use mem().
    void TearDown() override {
        for (pl_font_t* f : fonts)
            pl_free_font(mem(), f, "test font");
        kq_font_dir_free(dir);
        testing::env_fixture::TearDown();
    }
    // Returns its argument so that a creation call can be wrapped in place; from then on the
    // fixture owns the font and a test must not free it.
    pl_font_t* keep(pl_font_t* f) {
        fonts.push_back(f);
        return f;
    }
    // The advance is passed in quarter units: v = 3 stores 12 and reads back as a width of 3.0.
    static bytes one_byte_char(std::uint8_t v) { return pcl_bitmap_char(0, 1, {"#"}, 4 * v); }
};

TEST_F(pl_font_tables, adding_again_replaces_and_removing_twice_gives_one_then_zero) {
    pl_font_t* f = keep(make_bitmap_font(mem(), dir, true));
    ASSERT_EQ(add_char(f, 'A', one_byte_char(3)), 0);
    ASSERT_EQ(add_char(f, 'A', one_byte_char(9)), 0);
    // The second add found the same key and replaced its data, so the count stays at 1 and the
    // width below comes from the later character.
    EXPECT_EQ(f->glyphs.used, 1u);
    kq_point w{};
    ASSERT_EQ(pl_font_char_width(f, nullptr, 'A', &w), 0);
    EXPECT_EQ(w.x, 9.0);
    EXPECT_EQ(pl_font_remove_glyph(f, 'A'), 1);
    EXPECT_EQ(pl_font_remove_glyph(f, 'A'), 0);
    EXPECT_EQ(pl_font_remove_glyph(f, 'Z'), 0);
    EXPECT_EQ(f->glyphs.used, 0u);
    // A missing character is reported as 1, not as a negative error code.
    EXPECT_EQ(pl_font_char_width(f, nullptr, 'A', &w), 1);
}

TEST_F(pl_font_tables, permanent_data_stay_when_added_again) {
    pl_font_t* f = keep(make_bitmap_font(mem(), dir, true));
    // The font stores these pointers rather than copies, so the arrays are static and outlive the
    // test body; TearDown frees the font after the locals are gone.
    static std::uint8_t first[20], second[20];
    const bytes a = one_byte_char(3), b = one_byte_char(9);
    std::memcpy(first, a.data(), a.size());
    std::memcpy(second, b.data(), b.size());
    f->data_are_permanent = true;
    ASSERT_EQ(pl_font_add_glyph(f, 'A', first, static_cast<std::uint32_t>(a.size())), 0);
    ASSERT_EQ(pl_font_add_glyph(f, 'A', second, static_cast<std::uint32_t>(b.size())), 0);
    // With permanent data the second add succeeds but changes nothing: the entry still points at
    // the first array.
    EXPECT_EQ(pl_font_lookup_glyph(f, 'A')->data, first);
    EXPECT_EQ(pl_font_remove_glyph(f, 'A'), 1);   // not freed: the data are not the font's
    f->data_are_permanent = false;                 // the test's header is owned
}

TEST_F(pl_font_tables, tables_grow_and_keep_every_character) {
    pl_font_t* f = keep(make_bitmap_font(mem(), dir, true));
    // Multiplying by 7 leaves gaps between the keys (0, 7, 14 up to 2093), so key 1 is certain to
    // be absent for the last check.
    for (int c = 0; c < 300; ++c)
        ASSERT_EQ(add_char(f, static_cast<kq_glyph>(c * 7), one_byte_char(static_cast<std::uint8_t>(c))), 0);
    EXPECT_EQ(f->glyphs.used, 300u);
    EXPECT_GE(f->glyphs.limit, 300u);
    for (int c = 0; c < 300; ++c) {
        kq_point w{};
        ASSERT_EQ(pl_font_char_width(f, nullptr, static_cast<kq_char>(c * 7), &w), 0) << c;
        // The width went through an 8-bit value, so it wraps: c = 255 gives 255, c = 256 gives 0
        // and c = 299 gives 43.
        EXPECT_EQ(w.x, static_cast<double>(static_cast<std::uint8_t>(c)));
    }
    EXPECT_EQ(pl_font_lookup_glyph(f, 1)->data, nullptr);
}

// Always-new keys with old ones removed: deleted entries pile up and would
// fill every slot without the rebuild; the probe must still end and find
// every live key.
TEST_F(pl_font_tables, a_million_add_remove_cycles_never_loop_and_lose_nothing) {
    pl_font_t* f = keep(make_bitmap_font(mem(), dir, true));
    const int live = 6;
    const bytes data = one_byte_char(1);
    for (int k = 0; k < 1000000; ++k) {
        ASSERT_EQ(add_char(f, static_cast<kq_glyph>(k) + 2, data), 0);
        // Removal starts at k = 6, when the add has just made seven entries, and brings the count
        // back to six on each later step.
        if (k >= live) {
            ASSERT_EQ(pl_font_remove_glyph(f, static_cast<kq_glyph>(k - live) + 2), 1) << k;
        }
        // A probe for an absent key ends at a slot that was never used, so at least one must
        // remain after each step.
        ASSERT_GT(f->glyphs.never_used, 0u) << k;
        if (k % 99991 == 0) {
            // The live window is the last six keys, k - 5 to k. The test on j skips the negative
            // values that appear at k = 0, when a single key has been added.
            for (int j = k - live + 1; j <= k; ++j)
                if (j >= 0) {
                    ASSERT_NE(pl_font_lookup_glyph(f, static_cast<kq_glyph>(j) + 2)->data, nullptr) << j;
                }
            // This key lies beyond the highest one added so far (k + 2), so the lookup has to end
            // without a match, the case that would loop in a table with no unused slot.
            ASSERT_EQ(pl_font_lookup_glyph(f, static_cast<kq_glyph>(k) + 1000)->data, nullptr);
        }
    }
    EXPECT_EQ(f->glyphs.used, static_cast<std::uint32_t>(live));
    EXPECT_LE(f->glyphs.limit, 16u);   // the table did not grow without bound
}

TEST_F(pl_font_tables, random_runs_match_a_model_in_both_tables) {
    // 600 glyphs are enough for the highest index used below: code 299 maps to 299 * 2 + 1 = 599.
    bytes gt = gt_tables(600);
    pl_font_t* f = keep(make_downloaded_tt_font(mem(), dir, gt));
    // The fixed seed makes each run repeat the same steps, so a failing step number can be
    // reproduced.
    std::mt19937 rng(7);
    std::map<kq_char, std::uint32_t> model;   // code -> glyph index
    for (int step = 0; step < 200000; ++step) {
        const kq_char code = rng() % 300;
        if (rng() % 2) {
            // Each code has a glyph index of its own. Adding a code again therefore replaces its
            // entries in both tables, and removing it cannot take away another code's glyph.
            const std::uint32_t glyph = static_cast<std::uint32_t>(code * 2 + 1);
            ASSERT_EQ(add_char(f, code, pxl_tt_char(glyph, bytes(8, 0))), 0);
            model[code] = glyph;
        } else {
            // erase returns how many entries it took out, so the font must answer 1 exactly when
            // the model held the code.
            ASSERT_EQ(pl_font_remove_glyph(f, code), model.erase(code) ? 1 : 0) << step;
        }
        ASSERT_GT(f->char_glyphs.never_used, 0u);
        ASSERT_GT(f->glyphs.never_used, 0u);
    }
    EXPECT_EQ(f->char_glyphs.used, model.size());
    // The glyph table must shrink together with the character table; a glyph left behind by a
    // removal would make this count too high.
    EXPECT_EQ(f->glyphs.used, model.size());
    for (kq_char code = 0; code < 300; ++code) {
        const kq_glyph g = f->pfont->procs.encode_char(f->pfont, code, GLYPH_SPACE_INDEX);
        auto it = model.find(code);
        EXPECT_EQ(g, it == model.end() ? kq_no_glyph : it->second) << code;
    }
}

TEST_F(pl_font_tables, truetype_without_cmap_maps_through_downloaded_codes) {
    pl_font_t* f = keep(make_downloaded_tt_font(mem(), dir, gt_tables(10)));
    ASSERT_EQ(add_char(f, 'A', pxl_tt_char(3, bytes(10, 0))), 0);
    ASSERT_EQ(add_char(f, 0x263a, pxl_tt_char(7, bytes(10, 0))), 0);
    kq_font* pfont = f->pfont;
    EXPECT_EQ(pfont->procs.encode_char(pfont, 'A', GLYPH_SPACE_INDEX), 3u);
    EXPECT_EQ(pfont->procs.encode_char(pfont, 0x263a, GLYPH_SPACE_INDEX), 7u);
    // A code that was never downloaded gives the same value that the random test above names
    // kq_no_glyph, not glyph 0.
    EXPECT_EQ(pfont->procs.encode_char(pfont, 'B', GLYPH_SPACE_INDEX), 2147483647u);
    kq_point w{};
    EXPECT_EQ(pl_font_char_width(f, nullptr, 'B', &w), 1);
    EXPECT_EQ(w.x, 0.0);
    // An undownloaded code draws nothing: building its glyph does nothing.
    EXPECT_EQ(pfont->procs.build_char(nullptr, nullptr, pfont, 'B', kq_no_glyph), 0);
    // Widths of downloaded codes come from the font's metrics.
    ASSERT_EQ(pl_font_char_width(f, nullptr, 'A', &w), 0);
    // The character carries no metrics of its own, so the advance depends on its glyph index: 0.53
    // for glyph 3 here, and 0.55 for glyph 5 in the metrics test.
    EXPECT_FLOAT_EQ(static_cast<float>(w.x), 0.53f);
    // Removing a code through the character table frees its glyph.
    EXPECT_EQ(pl_font_remove_glyph(f, 'A'), 1);
    EXPECT_EQ(pl_font_remove_glyph(f, 'A'), 0);
    EXPECT_EQ(pfont->procs.encode_char(pfont, 'A', GLYPH_SPACE_INDEX), 2147483647u);
    // This lookup takes the glyph index 3, not the code 'A', because the glyph table of a TrueType
    // font is keyed by index.
    EXPECT_EQ(pl_font_lookup_glyph(f, 3)->data, nullptr);
}

TEST_F(pl_font_tables, galley_substitutes_replace_missing_characters) {
    bytes gc;
    put16(gc, 0);        // format
    put16(gc, 0xffff);   // default: glyph 0
    put16(gc, 2);        // regions
    // A region is four bytes: the range of the code's high byte, then the range of its low byte.
    // This one covers 0x0061 to 0x007a, and the next one covers 0x2000 to 0x20ff.
    gc.insert(gc.end(), {0x00, 0x00, 'a', 'z'});
    put16(gc, 'A');      // lower case shows the upper-case character
    gc.insert(gc.end(), {0x20, 0x20, 0x00, 0xff});
    put16(gc, 0xffff);
    pl_font_t* f = keep(make_downloaded_tt_font(mem(), dir, gt_tables(10), &gc));
    ASSERT_EQ(add_char(f, 'A', pxl_tt_char(3, bytes(10, 0))), 0);
    ASSERT_EQ(add_char(f, 'q', pxl_tt_char(5, bytes(10, 0))), 0);
    kq_font* pfont = f->pfont;
    // 'q' lies inside the first region too, but a downloaded character wins over its substitute.
    EXPECT_EQ(pfont->procs.encode_char(pfont, 'q', GLYPH_SPACE_INDEX), 5u);      // present
    // 'b' was not downloaded; its region names 'A', which is then looked up as a code and gives
    // glyph 3.
    EXPECT_EQ(pfont->procs.encode_char(pfont, 'b', GLYPH_SPACE_INDEX), 3u);      // region 1
    EXPECT_EQ(pfont->procs.encode_char(pfont, 0x2015, GLYPH_SPACE_INDEX), 0u);   // region 2: 0xFFFF
    EXPECT_EQ(pfont->procs.encode_char(pfont, '!', GLYPH_SPACE_INDEX), 0u);      // the default 0xFFFF
}

// A cmap table with one subtable per (platform, encoding, subtable) given.
bytes cmap_table(const std::vector<std::pair<std::uint32_t, bytes>>& subtables) {
    bytes c;
    put16(c, 0);
    put16(c, static_cast<std::uint32_t>(subtables.size()));
    // Subtable offsets count from the start of the cmap: 4 header bytes plus 8 for each record.
    // With two subtables the first starts at 20, and after a 92-byte cmap4() the second starts at
    // 112.
    std::uint32_t at = 4 + 8 * static_cast<std::uint32_t>(subtables.size());
    for (const auto& [platform, sub] : subtables) {
        put16(c, platform);
        put16(c, 1);
        put32(c, at);
        at += static_cast<std::uint32_t>(sub.size());
    }
    for (const auto& [platform, sub] : subtables)
        c.insert(c.end(), sub.begin(), sub.end());
    return c;
}

// Format 4 with segments {start, end, delta, range offset, glyph array}.
bytes cmap4() {
    bytes s;
    put16(s, 4);
    put16(s, 0);   // length (not read)
    put16(s, 0);
    put16(s, 6);   // 3 segments
    put16(s, 0);
    put16(s, 0);
    put16(s, 0);
    // ends
    put16(s, 0x5a);
    put16(s, 0x7a);
    put16(s, 0xffff);
    put16(s, 0);   // reserved
    // starts
    put16(s, 0x41);
    put16(s, 0x61);
    put16(s, 0xffff);
    // deltas: A-Z -> 1..26 by delta; a-z through the glyph array
    put16(s, static_cast<std::uint16_t>(1 - 0x41));
    // The delta is also added to what the glyph array yields: 0x63 reads entry 2, which holds 32,
    // and becomes glyph 132.
    put16(s, 100);
    // The closing segment holds the single code 0xffff, and adding 1 modulo 65536 maps it to glyph
    // 0.
    put16(s, 1);
    // range offsets: 0, then to the array right after (2 entries from here)
    put16(s, 0);
    // The offset counts from its own position: this word sits at byte 36, so 4 leads to byte 40,
    // where the glyph array begins.
    put16(s, 4);
    put16(s, 0);
    // Entry 1, for code 0x62, is zero. That stands for the missing glyph, so the delta of 100 must
    // not be added to it.
    for (int i = 0; i < 26; ++i)
        put16(s, i == 1 ? 0 : static_cast<std::uint32_t>(30 + i));
    return s;
}

TEST_F(pl_font_tables, cmap_formats_0_4_and_6) {
    bytes f0;
    put16(f0, 0);
    put16(f0, 262);
    put16(f0, 0);
    // The map is reversed so that a lookup returning the code itself would fail: 0x41 (65) gives
    // 190.
    for (int i = 0; i < 256; ++i)
        f0.push_back(static_cast<std::uint8_t>(255 - i));
    bytes f6;
    put16(f6, 6);
    put16(f6, 0);
    put16(f6, 0);
    // First code 0x100 and three entries: codes 0x100 to 0x102 map to glyphs 11 to 13, and 0x103
    // is the first one outside.
    put16(f6, 0x100);
    put16(f6, 3);
    put16(f6, 11);
    put16(f6, 12);
    put16(f6, 13);
    bytes f2;
    put16(f2, 2);
    put16(f2, 10);
    const bytes f4 = cmap4();
    // A result of -21 means the table has no entry for the code, while -10 means the table cannot
    // be used, either for its format or for its length. A code mapped to glyph 0 still counts as
    // found and returns 0.
    struct {
        const char* what;
        const bytes& table;
        std::uint32_t code;
        int result;
        std::uint32_t glyph;
    } cases[] = {
        {"format 0", f0, 0x41, 0, 255 - 0x41},
        {"format 0 past 255", f0, 0x141, -21, 0},
        {"format 4 delta", f4, 0x43, 0, 3},
        {"format 4 glyph array", f4, 0x63, 0, (30 + 2 + 100) & 0xffff},
        {"format 4 array zero stays zero", f4, 0x62, 0, 0},
        {"format 4 gap between segments", f4, 0x5f, -21, 0},
        {"format 4 past the last segment", f4, 0x7b, -21, 0},
        {"format 6", f6, 0x102, 0, 13},
        {"format 6 outside", f6, 0x103, -21, 0},
        {"format 2", f2, 0x41, -10, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::uint32_t g = 0;
        EXPECT_EQ(pl_cmap_lookup(c.code, c.table.data(), static_cast<std::uint32_t>(c.table.size()), &g), c.result);
        // The glyph is compared after a successful lookup alone; these cases require nothing of
        // the output on failure.
        if (c.result == 0) {
            EXPECT_EQ(g, c.glyph);
        }
    }
    // A truncated format 4 table is refused, not read past its end.
    std::uint32_t g = 0;
    // The 40 bytes end just where the glyph array starts. Code 0x63 needs the entry at 40 + 2 * 2
    // = 44, so the lookup must fail.
    EXPECT_EQ(pl_cmap_lookup(0x63, f4.data(), 40, &g), -10);
}

TEST_F(pl_font_tables, a_cmap_prefers_platform_3_and_decodes_per_font) {
    // The platform 1 subtable comes first and also covers 'A' to 'Z', so choosing by position
    // would show: it maps 'B' to 2, while platform 3 maps it to 9.
    const bytes cmap = cmap_table({{1, cmap4()}, {3, [] {
                                                  bytes f6;
                                                  put16(f6, 6);
                                                  put16(f6, 0);
                                                  put16(f6, 0);
                                                  put16(f6, 0x41);
                                                  put16(f6, 2);
                                                  put16(f6, 8);
                                                  put16(f6, 9);
                                                  return f6;
                                              }()}});
    bytes gt = gt_tables(10, &cmap);
    pl_font_t* a = keep(make_downloaded_tt_font(mem(), dir, gt));
    pl_font_t* b = keep(make_downloaded_tt_font(mem(), dir, gt_tables(10)));
    ASSERT_EQ(add_char(b, 'Q', pxl_tt_char(9, bytes(10, 0))), 0);
    ASSERT_EQ(add_char(b, 'R', pxl_tt_char(4, bytes(10, 0))), 0);
    kq_font* fa = a->pfont;
    kq_font* fb = b->pfont;
    EXPECT_EQ(fa->procs.encode_char(fa, 'B', GLYPH_SPACE_INDEX), 9u);   // platform 3's format 6
    // Platform 3 covers just 'A' and 'B'. There is no second try in the platform 1 subtable, which
    // would have given glyph 3.
    EXPECT_EQ(fa->procs.encode_char(fa, 'C', GLYPH_SPACE_INDEX), 2147483647u);
    // Each font decodes its own glyphs, whichever font encoded last.
    EXPECT_EQ(fb->procs.encode_char(fb, 'R', GLYPH_SPACE_INDEX), 4u);
    // Glyph 9 is in both fonts under different codes, 'B' here and 'Q' in the other, so decoding
    // state shared between fonts would give a wrong answer.
    EXPECT_EQ(fa->procs.decode_glyph(fa, 9, -1), static_cast<kq_char>('B'));
    // An index raised by kq_min_glyph_index decodes like the plain index, here 8.
    EXPECT_EQ(fa->procs.decode_glyph(fa, kq_min_glyph_index + 8, -1), static_cast<kq_char>('A'));
    EXPECT_EQ(fb->procs.decode_glyph(fb, 9, -1), static_cast<kq_char>('Q'));
    EXPECT_EQ(fb->procs.decode_glyph(fb, 4, -1), static_cast<kq_char>('R'));
    EXPECT_EQ(fb->procs.decode_glyph(fb, 5, -1), kq_no_char);
    pl_font_t* bm = keep(make_bitmap_font(mem(), dir, true));
    // A bitmap font's glyph is its code, so decoding returns it unchanged even though 'x' was
    // never downloaded.
    EXPECT_EQ(bm->pfont->procs.decode_glyph(bm->pfont, 'x', -1), static_cast<kq_char>('x'));
}

TEST_F(pl_font_tables, downloaded_metrics_and_outlines) {
    pl_font_t* f = keep(make_downloaded_tt_font(mem(), dir, gt_tables(10)));
    auto* pfont = static_cast<kq_font_type42*>(f->pfont);
    // A class 1 character carries its own side bearing and advance in thousandths here: -50
    // becomes -0.05 and 700 becomes 0.7.
    ASSERT_EQ(add_char(f, 'A', pxl_tt_char(3, bytes(12, 0x55), 1, -50, 700)), 0);
    ASSERT_EQ(add_char(f, 'B', pxl_tt_char(4, bytes(6, 0x66), 2, 30, 400)), 0);
    float sbw[8] = {};
    ASSERT_EQ(pl_tt_get_metrics(pfont, 3, 0, sbw), 0);
    EXPECT_FLOAT_EQ(sbw[0], -0.05f);
    EXPECT_FLOAT_EQ(sbw[2], 0.7f);
    // In writing mode 1 the same two values move to the y slots with their signs turned: 0.05 and
    // -0.7.
    ASSERT_EQ(pl_tt_get_metrics(pfont, 3, 1, sbw), 0);
    EXPECT_FLOAT_EQ(sbw[1], 0.05f);
    EXPECT_FLOAT_EQ(sbw[3], -0.7f);
    ASSERT_EQ(pl_tt_get_metrics(pfont, 5, 0, sbw), 0);   // class 0 / absent: the font's hmtx
    EXPECT_FLOAT_EQ(sbw[2], 0.55f);
    float m[4];
    ASSERT_EQ(pl_font_char_metrics(f, nullptr, 'A', m), 0);
    EXPECT_FLOAT_EQ(m[0], -0.05f);
    EXPECT_FLOAT_EQ(m[2], 0.7f);

    kq_glyph_data_t gd{};
    ASSERT_EQ(pl_tt_get_outline(pfont, 3, &gd), 0);
    ASSERT_EQ(gd.bits.size, 12u);
    EXPECT_EQ(gd.bits.data[0], 0x55);
    kq_glyph_data_free(&gd, "test");
    ASSERT_EQ(pl_tt_get_outline(pfont, 4, &gd), 0);
    EXPECT_EQ(gd.bits.size, 6u);
    EXPECT_EQ(gd.bits.data[5], 0x66);
    kq_glyph_data_free(&gd, "test");
    // A size word that claims more than was downloaded: the outline stops at
    // the stored bytes.
    bytes lying = pxl_tt_char(6, bytes(4, 0x77));
    // Byte 2 is the high byte of the size word, so the claimed size is over 32000 bytes while the
    // outline holds 4.
    lying[2] = 0x7f;
    ASSERT_EQ(add_char(f, 'C', lying), 0);
    ASSERT_EQ(pl_tt_get_outline(pfont, 6, &gd), 0);
    EXPECT_EQ(gd.bits.size, 4u);
    kq_glyph_data_free(&gd, "test");
    ASSERT_EQ(pl_tt_get_outline(pfont, 8, &gd), 0);   // absent: empty
    EXPECT_EQ(gd.bits.size, 0u);
    // Character data too short for a glyph index are refused (and freed).
    EXPECT_EQ(add_char(f, 'D', bytes{1, 0, 0}), -10);
}

TEST_F(pl_font_tables, pcl5_form_characters_name_their_glyph_after_the_descriptor) {
    pl_font_t* f = keep(make_downloaded_tt_font(mem(), dir, gt_tables(10)));
    // Format 15, continuation 0, descriptor size 4, class 15, then the size
    // word, the glyph index and the outline.
    bytes c = {15, 0, 4, 15, 0, 0};
    // The size word counts itself and the glyph index, 4 bytes, as well as the 5 outline bytes. It
    // sits at byte 6, which is the descriptor size 4 counted from byte 2.
    put16(c, 4 + 5);
    put16(c, 7);
    c.insert(c.end(), {9, 8, 7, 6, 5});
    ASSERT_EQ(add_char(f, 'P', c), 0);
    EXPECT_EQ(f->pfont->procs.encode_char(f->pfont, 'P', GLYPH_SPACE_INDEX), 7u);
    kq_glyph_data_t gd{};
    ASSERT_EQ(pl_tt_get_outline(static_cast<kq_font_type42*>(f->pfont), 7, &gd), 0);
    ASSERT_EQ(gd.bits.size, 5u);
    EXPECT_EQ(gd.bits.data[0], 9);
    kq_glyph_data_free(&gd, "test");
    // A descriptor size that puts the glyph index past the data.
    EXPECT_EQ(add_char(f, 'Q', bytes{15, 0, 200, 15, 0, 0, 0, 9}), -10);
}

TEST_F(pl_font_tables, composite_metrics_flags_are_cleared) {
    pl_font_t* f = keep(make_downloaded_tt_font(mem(), dir, gt_tables(10)));
    // Flag 0x0200 is TrueType's USE_MY_METRICS, which makes the composite take its metrics from
    // that component. Both components carry it, so the walk has to go beyond the first.
    const bytes glyf = tt_testing::composite_glyph({{1, 0x0200}, {2, 0x0200}});
    ASSERT_EQ(add_char(f, 'A', pxl_tt_char(3, glyf)), 0);
    ASSERT_EQ(pl_font_disable_composite_metrics(f, 'A'), 0);
    const pl_font_glyph_t* g = pl_font_lookup_glyph(f, 3);
    ASSERT_NE(g->data, nullptr);
    const std::uint8_t* outline = g->data + 6;
    // The outline has a 10-byte header and then 6 bytes per component here, so the flag words are
    // at 10 and 16. Bit 0x0200 is 0x02 in the high byte.
    EXPECT_EQ(outline[10] & 0x02, 0);   // first component's flags, high byte
    EXPECT_EQ(outline[10 + 6] & 0x02, 0);
    EXPECT_EQ(outline[11] & 0x20, 0x20);   // MORE_COMPONENTS kept
    pl_font_t* bm = keep(make_bitmap_font(mem(), dir, true));
    // A bitmap font has no components to change and is refused with -1.
    EXPECT_EQ(pl_font_disable_composite_metrics(bm, 'A'), -1);
}

TEST_F(pl_font_tables, clones_copy_exactly_the_stored_bytes) {
    pl_font_t* f = keep(make_bitmap_font(mem(), dir, true));
    // A character whose width and height claim far more rows than it holds.
    bytes lying = pcl_bitmap_char(0, 2, {"##", "##"}, 8);
    lying[10] = 0x7f;
    lying[12] = 0x7f;
    ASSERT_EQ(add_char(f, 'A', lying), 0);
    ASSERT_EQ(add_char(f, 'B', one_byte_char(5)), 0);
    f->params.typeface_family = 4101;
    f->orientation = 2;
    pl_font_t* c = keep(pl_clone_font(f, mem(), "clone"));
    ASSERT_NE(c, nullptr);
    const pl_font_glyph_t* g = pl_font_lookup_glyph(c, 'A');
    ASSERT_NE(g->data, nullptr);
    EXPECT_NE(g->data, pl_font_lookup_glyph(f, 'A')->data);
    ASSERT_EQ(g->data_size, lying.size());
    EXPECT_EQ(std::memcmp(g->data, lying.data(), lying.size()), 0);
    EXPECT_EQ(c->glyphs.used, 2u);
    EXPECT_EQ(c->params.typeface_family, 4101u);
    EXPECT_EQ(c->orientation, 2);
    EXPECT_EQ(c->pfont->FontType, 3);
    // The clone's base font must point back at the clone; a pointer to f would tie it to a font
    // that can be freed separately.
    EXPECT_EQ(c->pfont->client_data, c);
    kq_point w{};
    ASSERT_EQ(pl_font_char_width(c, nullptr, 'B', &w), 0);
    EXPECT_EQ(w.x, 5.0);

    // A downloaded TrueType clone keeps its character table and reads its
    // outlines from its own glyph table.
    pl_font_t* t = keep(make_downloaded_tt_font(mem(), dir, gt_tables(10)));
    ASSERT_EQ(add_char(t, 'A', pxl_tt_char(3, bytes(10, 0x11))), 0);
    pl_font_t* tc = keep(pl_clone_font(t, mem(), "clone"));
    ASSERT_NE(tc, nullptr);
    EXPECT_EQ(tc->pfont->procs.encode_char(tc->pfont, 'A', GLYPH_SPACE_INDEX), 3u);
    kq_glyph_data_t gd{};
    ASSERT_EQ(pl_tt_get_outline(static_cast<kq_font_type42*>(tc->pfont), 3, &gd), 0);
    ASSERT_EQ(gd.bits.size, 10u);
    // Adding 6 skips the header before the outline, so the comparison is between the start of the
    // clone's outline and the start of the source's.
    EXPECT_NE(gd.bits.data, pl_font_lookup_glyph(t, 3)->data + 6);
    kq_glyph_data_free(&gd, "test");
}

}  // namespace
}  // namespace corvane
