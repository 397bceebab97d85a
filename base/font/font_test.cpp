// Font records and directory: derived fonts and their limit, composite
// fonts, recursive purges, .notdef tests, the default font_info's fixed-pitch
// test, glyph data and the glyph-data cache.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/core/errors.h"
#include "base/font/font.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

// Widths by glyph index; glyph 0 is ".notdef" when notdef is set.
struct width_table {
    // A glyph is used directly as an index here, so glyph 1 in {500, 600} is 600 wide.
    std::vector<double> widths;
    bool notdef = true;
};

// The cast trusts client_data, so a test must point it at a live width_table before it calls a
// procedure that reads the table.
width_table* table_of(kq_font* f) { return static_cast<width_table*>(f->client_data); }

// Walks the glyphs in index order. *pindex holds the next glyph to visit and goes back to 0 at the
// end, where *pglyph is left untouched. With three widths a caller starting at 0 sees 1, 2, 3 and
// then 0.
int tbl_enumerate(kq_font* font, int* pindex, kq_glyph_space_t, kq_glyph* pglyph) {
    const auto& w = table_of(font)->widths;
    if (*pindex < 0 || static_cast<std::size_t>(*pindex) >= w.size()) {
        *pindex = 0;
        return 0;
    }
    *pglyph = static_cast<kq_glyph>(*pindex);
    // Stepping past the glyph before returning keeps *pindex nonzero for a delivered glyph, even
    // glyph 0, so 0 can mean the end.
    ++*pindex;
    return 0;
}
// Answers from the table without applying the matrix or checking the glyph, which must therefore
// be below the table's size.
int tbl_glyph_info(kq_font* font, kq_glyph glyph, const kq_matrix*, int members, kq_glyph_info_t* info) {
    info->width[0] = {table_of(font)->widths[glyph], 0};
    // Only the width bit is passed back, so other members a caller asked for show up as not
    // supplied.
    info->members = members & GLYPH_INFO_WIDTH0;
    return 0;
}
int tbl_glyph_name(kq_font* font, kq_glyph glyph, kq_const_string_name* name) {
    // The name record carries a bare pointer, so the bytes are static to outlive the call. The
    // sizes 7 and 1 leave out the terminating zero.
    static const std::uint8_t notdef[] = ".notdef";
    static const std::uint8_t other[] = "g";
    if (glyph == 0 && table_of(font)->notdef) *name = {notdef, 7};
    else *name = {other, 1};
    return 0;
}

// Gives each test its own directory and helpers for base fonts. Purging unlinks fonts and
// free_font gives back their memory, so a test that defines a font purges it before freeing it.
class FontTest : public testing::env_fixture {
protected:
    kq_font_dir* dir = nullptr;
    void SetUp() override {
        // The limit of 3 derived fonts is small enough for a test to overflow it with a few
        // kq_scalefont calls.
        dir = kq_font_dir_alloc2_limits(env.mem(), env.mem(), 3, 500000, 200, 5000, 2500);
        ASSERT_NE(dir, nullptr);
    }
    void TearDown() override {
        // The directory was allocated from env.mem(), so it is freed before the base fixture is
        // torn down.
        kq_font_dir_free(dir);
        testing::env_fixture::TearDown();
    }
    kq_font_base* make(int font_type = 1) {
        kq_font_procs procs = kq_font_procs_default;
        // kq_base_make_font replaces the default make_font so that kq_scalefont can derive fonts
        // from this one.
        procs.make_font = kq_base_make_font;
        kq_font_base* f = kq_font_base_alloc(env.mem(), &st_kq_font_base, &procs, dir, "test font");
        EXPECT_NE(f, nullptr);
        f->FontType = font_type;
        // With an identity FontMatrix the scale factor shows up unchanged in a derived font:
        // scaling by 10 gives xx = 10.
        kq_make_identity(&f->FontMatrix);
        return f;
    }
    void free_font(kq_font* f) { kq_free_object(env.mem(), f, "test font"); }
};

TEST_F(FontTest, DirectoryDefaults) {
    kq_font_dir* d = kq_font_dir_alloc2(env.mem(), env.mem());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->max_scaled, 50);
    EXPECT_EQ(d->char_cache.max_bits, 500000u);
    EXPECT_EQ(d->pair_cache.max_pairs, 200);
    // 8191 is 8192 - 1, a mask that keeps the low 13 bits of a hash as the table index.
    EXPECT_EQ(d->char_cache.table_mask, 8191u);
    EXPECT_EQ(d->char_cache.upper, 2500u);
    EXPECT_EQ(d->char_cache.lower, 250u);
    EXPECT_EQ(d->hash_seed, 42u);
    EXPECT_EQ(d->grid_fit_mode, 2);
    EXPECT_EQ(d->mark_glyph, cc_no_mark_glyph);
    // A negative lower limit is accepted and stored as 0, which matters because the value is read
    // back unsigned.
    kq_setcachelower(d, -5);
    EXPECT_EQ(kq_currentcachelower(d), 0u);
    std::uint32_t st[7];
    kq_cachestatus(d, st);
    // Slots 1, 3 and 6 of the status array report the same figures as max_bits, max_pairs and
    // upper above.
    EXPECT_EQ(st[1], 500000u);
    EXPECT_EQ(st[3], 200u);
    EXPECT_EQ(st[6], 2500u);
    kq_font_dir_free(d);
}

TEST_F(FontTest, MakefontSharesAndLimitsDerivedFonts) {
    kq_font_base* f = make();
    ASSERT_EQ(kq_definefont(dir, f), 0);
    EXPECT_EQ(dir->orig, f);
    kq_font *a = nullptr, *b = nullptr;
    // A result of 1 means a new font was made; 0 means an existing derived font with the same
    // matrix was handed back, as the second call shows.
    ASSERT_EQ(kq_scalefont(dir, f, 10, 10, &a), 1);
    ASSERT_EQ(kq_scalefont(dir, f, 10, 10, &b), 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->id, f->id);   // a derived font keeps the id it was made from
    EXPECT_EQ(a->base, f);
    EXPECT_FLOAT_EQ(a->FontMatrix.xx, 10);
    // Three more: the limit is 3, so the oldest (a) leaves the list.
    kq_font* more[3];
    for (int i = 0; i < 3; ++i) ASSERT_EQ(kq_scalefont(dir, f, 20 + i, 20 + i, &more[i]), 1);
    EXPECT_EQ(dir->scaled_count, 3);
    for (kq_font* s = dir->scaled; s; s = s->next) EXPECT_NE(s, a);
    // New derived fonts go to the head of the list, so the one made last, at scale 22, comes first
    // and the oldest sits at the tail.
    EXPECT_EQ(dir->scaled, more[2]);
    // a is unlinked but not freed: a new makefont with its matrix makes a new font.
    kq_font* again = nullptr;
    // The list is already full at 3, so this font in turn pushes out more[0], the oldest one left.
    ASSERT_EQ(kq_scalefont(dir, f, 10, 10, &again), 1);
    EXPECT_NE(again, a);
    free_font(a);
    // Purging the base font also unlinks the fonts derived from it, which empties both lists, but
    // it frees none of them. The test still owns every pointer and frees them below.
    ASSERT_EQ(kq_purge_font(f), 0);
    EXPECT_EQ(dir->scaled, nullptr);
    EXPECT_EQ(dir->orig, nullptr);
    for (kq_font* m : more) free_font(m);
    free_font(again);
    free_font(f);
}

TEST_F(FontTest, CompositeMakefontIsNeverShared) {
    kq_font_base* f = make(ft_composite);
    ASSERT_EQ(kq_definefont(dir, f), 0);
    kq_font *a = nullptr, *b = nullptr;
    // Both calls return 1 although the matrix is the same, because a derived composite font is not
    // looked up among the existing ones.
    ASSERT_EQ(kq_scalefont(dir, f, 2, 2, &a), 1);
    ASSERT_EQ(kq_scalefont(dir, f, 2, 2, &b), 1);
    EXPECT_NE(a, b);
    // Neither font entered the scaled list or its count, so the pointers a and b are what the test
    // has to free them by.
    EXPECT_EQ(dir->scaled, nullptr);
    EXPECT_EQ(dir->scaled_count, 0);
    free_font(a);
    free_font(b);
    ASSERT_EQ(kq_purge_font(f), 0);
    free_font(f);
}

TEST_F(FontTest, PurgeIsRecursiveDepthFirst) {
    kq_font_base* f = make();
    kq_font_base* g = make();
    ASSERT_EQ(kq_definefont(dir, f), 0);
    ASSERT_EQ(kq_definefont(dir, g), 0);
    kq_font *a = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_EQ(kq_scalefont(dir, f, 2, 2, &a), 1);
    // Purging finds derived fonts through base, so b must point at f rather than at a to be
    // removed along with f.
    ASSERT_EQ(kq_scalefont(dir, a, 3, 3, &b), 1);   // derived from a derived font: base is f
    ASSERT_EQ(kq_scalefont(dir, g, 2, 2, &c), 1);
    EXPECT_EQ(b->base, f);
    ASSERT_EQ(kq_purge_font(f), 0);
    // Only g and its derived font c remain, which shows that the purge of f took out a and b and
    // relinked the lists around them.
    EXPECT_EQ(dir->orig, g);
    EXPECT_EQ(dir->scaled, c);
    EXPECT_EQ(c->next, nullptr);
    // Purging a font that is in no list reports it and goes on.
    env.clear_output();
    // The purge of f already unlinked a, so this call has nothing to remove, yet it still returns
    // 0.
    EXPECT_EQ(kq_purge_font(a), 0);
    EXPECT_NE(env.err().find("purged font 0x"), std::string::npos);
    EXPECT_NE(env.err().find("not found"), std::string::npos);
    ASSERT_EQ(kq_purge_font(g), 0);
    // The casts give the braced list one element type, since f and g are kq_font_base pointers and
    // the others are kq_font pointers.
    for (kq_font* x : {static_cast<kq_font*>(f), static_cast<kq_font*>(g), a, b, c}) free_font(x);
}

TEST_F(FontTest, NotdefCases) {
    kq_font_base* f = make();
    width_table t{{600, 600}, true};
    f->client_data = &t;
    f->procs.glyph_name = tbl_glyph_name;
    // This is CID 0. The table would name this value "g", so the answer comes from the glyph value
    // and not from glyph_name.
    EXPECT_TRUE(kq_font_glyph_is_notdef(f, 0x80000000u));
    EXPECT_FALSE(kq_font_glyph_is_notdef(f, 0x80000001u));
    // 0x7fffffff is kq_no_glyph, which does not count as .notdef.
    EXPECT_FALSE(kq_font_glyph_is_notdef(f, 0x7fffffffu));
    // Small glyph values are decided by name: the table calls glyph 0 ".notdef" and glyph 1 "g".
    EXPECT_TRUE(kq_font_glyph_is_notdef(f, 0));
    EXPECT_FALSE(kq_font_glyph_is_notdef(f, 1));
    f->procs.glyph_name = kq_no_glyph_name;   // -21: not .notdef
    EXPECT_FALSE(kq_font_glyph_is_notdef(f, 0));
    free_font(f);
}

TEST_F(FontTest, DefaultFontInfoFixedPitch) {
    // Glyph 0 is .notdef in every row. {500, 600} is not fixed, so a .notdef of another width does
    // count, while {0, 600, 600} is fixed, so a zero width is passed over. The 0.5 in the last row
    // is small but not zero and breaks the pitch.
    struct row {
        std::vector<double> widths;
        bool fixed;
    } rows[] = {{{600, 600, 600}, true}, {{500, 600}, false}, {{0, 600, 600}, true}, {{600, 0.5, 600}, false}};
    for (const row& r : rows) {
        kq_font_base* f = make();
        width_table t{r.widths, true};
        f->client_data = &t;
        f->procs.enumerate_glyph = tbl_enumerate;
        f->procs.glyph_info = tbl_glyph_info;
        f->procs.glyph_name = tbl_glyph_name;
        kq_font_info_t info{};
        info.Flags_requested = FONT_IS_FIXED_WIDTH;
        ASSERT_EQ(kq_default_font_info(f, nullptr, FONT_INFO_FLAGS, &info), 0);
        // The returned bit says that the question was answered, so it is set for proportional
        // fonts too; the answer itself is in Flags.
        EXPECT_EQ(info.Flags_returned & FONT_IS_FIXED_WIDTH, 1u);
        EXPECT_EQ((info.Flags & FONT_IS_FIXED_WIDTH) != 0, r.fixed) << r.widths[0] << "," << r.widths[1];
        if (r.fixed) {
            EXPECT_EQ(info.MaxWidth, 600);
            EXPECT_EQ(info.AvgWidth, 600);
            EXPECT_EQ(info.MissingWidth, 600);
            // 0xc02 is 0x800 + 0x400 + 0x2, the bits for MissingWidth, AvgWidth and MaxWidth. They
            // come back although only the flags were requested.
            EXPECT_EQ(info.members & 0xc02, 0xc02);
        }
        free_font(f);
    }
}

TEST_F(FontTest, GlyphDataSubstringAndFree) {
    static const std::uint8_t perm[] = "abcdefgh";
    kq_glyph_data_t gd;
    // A null font marks the bytes as permanent, so freeing the record leaves the static array
    // alone.
    kq_glyph_data_from_string(&gd, perm, 8, nullptr);
    // Offset 9 lies past the 8 bytes and is refused even for an empty piece. In the next call the
    // offset is fine, but 2 + 7 = 9 runs over the end.
    EXPECT_EQ(kq_glyph_data_substring(&gd, 9, 0), kq_error_rangecheck);
    EXPECT_EQ(kq_glyph_data_substring(&gd, 2, 7), kq_error_rangecheck);
    ASSERT_EQ(kq_glyph_data_substring(&gd, 2, 3), 0);
    EXPECT_EQ(std::memcmp(gd.bits.data, "cde", 3), 0);
    kq_glyph_data_free(&gd, "test");
    EXPECT_EQ(gd.bits.data, nullptr);

    kq_font_base* f = make();
    std::uint8_t* s = kq_alloc_string(env.mem(), 6, "test");
    std::memcpy(s, "012345", 6);
    // Passing the font hands the string over to the record, which frees it through font->memory,
    // the same allocator it came from.
    kq_glyph_data_from_string(&gd, s, 6, f);
    ASSERT_EQ(kq_glyph_data_substring(&gd, 1, 4), 0);   // moved down and resized in the font's memory
    EXPECT_EQ(std::memcmp(gd.bits.data, "1234", 4), 0);
    kq_glyph_data_free(&gd, "test");   // frees the string: no leak
    free_font(f);
}

int read_glyph(kq_font*, std::uint32_t glyph_index, void* data, kq_glyph_data_t* pgd) {
    // Counting before the failure test records each call of the reader, so a lookup served from
    // the cache leaves the number unchanged.
    ++*static_cast<int*>(data);
    static std::uint8_t bytes[20000];
    if (glyph_index == 99) return kq_error_invalidfont;
    // The shared static array is passed with a null font, so the cache drops it without trying to
    // free it.
    kq_glyph_data_from_string(pgd, bytes, 20000, nullptr);
    return 0;
}

TEST_F(FontTest, GlyphDataCacheReusesUnlockedElements) {
    kq_font_base* f = make();
    int reads = 0;
    kq_glyph_cache* gc = kq_glyph_cache__alloc(f, read_glyph, &reads);
    ASSERT_NE(gc, nullptr);
    kq_glyph_data_t a, b, c;
    ASSERT_EQ(kq_get_glyph_data_cached(f, gc, 1, &a), 0);
    ASSERT_EQ(kq_get_glyph_data_cached(f, gc, 1, &b), 0);   // found: no read
    EXPECT_EQ(reads, 1);
    // Cached bytes cannot be cut down, even for a range that lies inside the glyph.
    EXPECT_EQ(kq_glyph_data_substring(&b, 0, 1), kq_error_unregistered);
    kq_glyph_data_free(&a, "t");
    kq_glyph_data_free(&b, "t");
    kq_glyph_data_free(&b, "t");   // substring locked once more
    // Two elements of 20000 bytes each now bring the total above 40000. The first read left it
    // below the limit, so this one allocated a new element.
    ASSERT_EQ(kq_get_glyph_data_cached(f, gc, 2, &c), 0);
    const std::uint32_t two = kq_glyph_cache_bytes(gc);
    kq_glyph_data_free(&c, "t");
    // Over 32767 bytes with an unlocked element: reused, the total stays.
    ASSERT_EQ(kq_get_glyph_data_cached(f, gc, 3, &c), 0);
    // Glyph 2's element was unlocked and is taken over: its 20000 bytes and record are subtracted,
    // then the same amount is added for glyph 3.
    EXPECT_EQ(kq_glyph_cache_bytes(gc), two);
    kq_glyph_data_free(&c, "t");
    // The reader's error code reaches the caller unchanged.
    EXPECT_EQ(kq_get_glyph_data_cached(f, gc, 99, &c), kq_error_invalidfont);
    // Freeing the font releases the cache through its notify list.
    free_font(f);
}

}  // namespace
}  // namespace corvane
