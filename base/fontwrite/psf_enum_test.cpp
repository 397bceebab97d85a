// Tests of the glyph enumerator, sorted glyph lists, subset completion and
// the outline-glyph check.
#include "base/fontwrite/psf_enum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "base/fontwrite/psf_test_support.h"

namespace corvane {
namespace {

using psf_testing::bytes;

std::vector<kq_glyph> psfe_walk(psf_glyph_enumerator& e, int* last = nullptr) {
    std::vector<kq_glyph> out;
    kq_glyph g;
    int code;
    while ((code = psf_enumerate_glyphs_next(&e, &g)) == 0) out.push_back(g);
    if (last) *last = code;
    return out;
}

TEST(PsfEnum, ListRangeAndBitForms) {
    psf_glyph_enumerator e{};
    const kq_glyph list[3] = {7, 0x80000005u, 3};
    psf_enumerate_list_begin(&e, nullptr, list, 0, GLYPH_SPACE_NAME);
    e.size = 0;
    EXPECT_TRUE(psfe_walk(e).empty());
    psf_enumerate_list_begin(&e, nullptr, list, 3, GLYPH_SPACE_NAME);
    EXPECT_EQ(psfe_walk(e), (std::vector<kq_glyph>{7, 0x80000005u, 3}));
    psf_enumerate_glyphs_reset(&e);
    EXPECT_EQ(psfe_walk(e).size(), 3u);
    psf_enumerate_list_begin(&e, nullptr, nullptr, 3, GLYPH_SPACE_NAME);
    EXPECT_EQ(psfe_walk(e), (std::vector<kq_glyph>{0x80000000u, 0x80000001u, 0x80000002u}));
    const std::uint8_t bits[2] = {0x41, 0x80};
    psf_enumerate_bits_begin(&e, nullptr, bits, 8, GLYPH_SPACE_NAME);
    int last = 0;
    EXPECT_EQ(psfe_walk(e, &last), (std::vector<kq_glyph>{0x80000001u, 0x80000007u}));
    EXPECT_EQ(last, 1);
    EXPECT_EQ(e.index, 8u);
    psf_enumerate_bits_begin(&e, nullptr, bits, 9, GLYPH_SPACE_NAME);
    EXPECT_EQ(psfe_walk(e), (std::vector<kq_glyph>{0x80000001u, 0x80000007u, 0x80000008u}));
    psf_enumerate_bits_begin(&e, nullptr, nullptr, 2, GLYPH_SPACE_NAME);   // no bits: the range form
    EXPECT_EQ(psfe_walk(e).size(), 2u);
}

TEST(PsfEnum, SortAndLookUp) {
    kq_glyph g[4] = {5, 3, 5, 1};
    ASSERT_EQ(psf_sort_glyphs(g, 4), 3);
    EXPECT_EQ(g[0], 1u);
    EXPECT_EQ(g[1], 3u);
    EXPECT_EQ(g[2], 5u);
    EXPECT_EQ(psf_sorted_glyphs_index_of(g, 3, 4), -1);
    EXPECT_EQ(psf_sorted_glyphs_index_of(g, 3, 5), 2);
    EXPECT_EQ(psf_sorted_glyphs_index_of(g, 3, 1), 0);
    EXPECT_EQ(psf_sorted_glyphs_index_of(g, 3, 0), -1);
    EXPECT_EQ(psf_sorted_glyphs_index_of(g, 3, 6), -1);
    EXPECT_EQ(psf_sorted_glyphs_index_of(g, 0, 1), -1);
    EXPECT_TRUE(psf_sorted_glyphs_include(g, 3, 3));
    // Unsigned 64-bit order: CIDs and glyph indices after names.
    kq_glyph h[3] = {0xc0000001u, 2, 0x80000000u};
    ASSERT_EQ(psf_sort_glyphs(h, 3), 3);
    EXPECT_EQ(h[0], 2u);
    EXPECT_EQ(h[2], 0xc0000001u);
}

TEST(PsfEnum, SortMergesGlyphsAppendedToAnOrderedList) {
    // An ordered list with glyphs appended (as composite pieces are): the
    // result is the sorted set whatever the appended glyphs are, below,
    // inside or past the ordered ones, equal to them or to each other, and
    // however many they are beside the ordered start.
    using list = std::vector<kq_glyph>;
    const list rows[] = {
        {1, 4, 9, 2},
        {1, 4, 9, 0},
        {1, 4, 9, 12, 10},
        {1, 4, 9, 4, 1, 9},
        {3, 3, 5, 8, 5, 3, 1},
        {2, 6, 7, 8, 9, 10, 7, 1, 11, 6},
        {5, 6, 1, 2, 3, 4},   // more appended than ordered
        {0xc0000005u, 0xc0000007u, 0x80000001u, 0xc0000006u},
    };
    auto expected = [](list l) {
        std::sort(l.begin(), l.end());
        l.erase(std::unique(l.begin(), l.end()), l.end());
        return l;
    };
    for (const list& r : rows) {
        list got = r;
        got.resize(static_cast<std::size_t>(psf_sort_glyphs(got.data(), static_cast<int>(got.size()))));
        EXPECT_EQ(got, expected(r)) << r.size() << " glyphs from " << r[0];
    }
    // Long lists: an ordered start of 0..599 glyphs and up to 600 more,
    // all within one block of 2^16 values (glyph indices of a font, at
    // the bottom and the top of the block), or across two blocks.
    std::uint32_t seed = 7;
    auto next = [&]() { return seed = seed * 1103515245u + 12345u, (seed >> 8) % 2000; };
    for (kq_glyph base : {kq_glyph{0}, kq_min_glyph_index, kq_min_glyph_index + 0xffff - 3 * 599 - 2000,
                          kq_glyph{0x1ff00}}) {
        for (int ordered : {0, 1, 100, 599}) {
            for (int appended : {1, 50, 512, 513, 600}) {
                list l;
                for (int i = 0; i < ordered; ++i) l.push_back(base + 3 * static_cast<kq_glyph>(i));
                for (int i = 0; i < appended; ++i) l.push_back(base + next());
                list got = l;
                got.resize(static_cast<std::size_t>(psf_sort_glyphs(got.data(), static_cast<int>(got.size()))));
                EXPECT_EQ(got, expected(l)) << base << ": " << ordered << " + " << appended;
            }
        }
    }
}

// Fonts whose procedures the test controls.
struct psfe_fake {
    static int broken_from;   // glyphs at or past this have broken charstrings
    static int data(kq_font*, kq_glyph glyph, kq_glyph_data_t* pgd, kq_font** ppfont) {
        if (glyph == 0) return kq_error_undefined;
        static const std::uint8_t cs[2] = {1, 2};
        kq_glyph_data_from_string(pgd, cs, 2, nullptr);
        *ppfont = nullptr;
        return glyph == 99 ? kq_error_ioerror : 0;
    }
    static int info(kq_font*, kq_glyph glyph, const kq_matrix*, int members, kq_glyph_info_t* pinfo) {
        if (static_cast<int>(glyph) >= broken_from) return kq_error_invalidfont;
        pinfo->members = members;
        return 0;
    }
};
int psfe_fake::broken_from = 0;

class PsfEnumFont : public psf_testing::type42_fixture {};

TEST_F(PsfEnumFont, OutlineCheck) {
    kq_font* f = kq_font_alloc(env.mem(), &st_kq_font, &kq_font_procs_default, nullptr, "fake font");
    ASSERT_NE(f, nullptr);
    f->procs.glyph_info = psfe_fake::info;
    psf_glyph_enumerator e{};
    const kq_glyph undefined_only[2] = {0, 0};
    psf_enumerate_list_begin(&e, f, undefined_only, 2, GLYPH_SPACE_NAME);
    EXPECT_EQ(psf_check_outline_glyphs(f, &e, psfe_fake::data), kq_error_invalidfont);
    const kq_glyph mixed[3] = {3, 1, 2};
    psfe_fake::broken_from = 2;   // 2 and 3 broken, 1 good
    psf_enumerate_list_begin(&e, f, mixed, 3, GLYPH_SPACE_NAME);
    EXPECT_EQ(psf_check_outline_glyphs(f, &e, psfe_fake::data), 0);
    psfe_fake::broken_from = 1;   // all broken
    EXPECT_EQ(psf_check_outline_glyphs(f, &e, psfe_fake::data), kq_error_invalidfont);
    const kq_glyph failing[2] = {1, 99};
    psfe_fake::broken_from = 100;
    psf_enumerate_list_begin(&e, f, failing, 2, GLYPH_SPACE_NAME);
    EXPECT_EQ(psf_check_outline_glyphs(f, &e, psfe_fake::data), kq_error_ioerror);
    kq_free_object(env.mem(), f, "fake font");
}

// A TrueType font whose glyphs are named by their indices (glyph 0 is the
// .notdef), as a font with a post table presents them.
int psfe_named_enumerate(kq_font* font, int* pindex, kq_glyph_space_t space, kq_glyph* pglyph) {
    const int code = kq_type42_enumerate_glyph(font, pindex, space, pglyph);
    if (code >= 0 && *pindex != 0) *pglyph -= kq_min_glyph_index;
    return code;
}
int psfe_named_name(kq_font*, kq_glyph glyph, kq_const_string_name* pstr) {
    static const std::uint8_t notdef[] = ".notdef";
    static const std::uint8_t other[] = "other";
    if (glyph == 0) *pstr = {notdef, 7};
    else *pstr = {other, 5};
    return 0;
}
std::uint32_t psfe_named_index(kq_font_type42*, kq_glyph glyph) { return static_cast<std::uint32_t>(glyph); }
int psfe_named_data(kq_font* font, kq_glyph glyph, kq_glyph_data_t* pgd, kq_font** ppfont) {
    auto* f = static_cast<kq_font_type42*>(font);
    *ppfont = font;
    const std::uint32_t gi = glyph >= kq_min_glyph_index ? static_cast<std::uint32_t>(glyph - kq_min_glyph_index)
                                                         : static_cast<std::uint32_t>(glyph);
    const int code = f->get_outline(f, gi, pgd);
    if (code < 0) return code;
    if (pgd->bits.size == 0) {
        kq_glyph_data_free(pgd, "psfe_named_data");
        return kq_error_undefined;
    }
    return 0;
}

TEST_F(PsfEnumFont, SubsetsGetPiecesAndTheNotdef) {
    tt_testing::font_builder b;
    // 0 .notdef, 1 base letter, 2 accent, 3 space (empty), 4 the accented letter.
    b.glyphs = {tt_testing::simple_glyph(0, 0, 400, 600), tt_testing::simple_glyph(0, 0, 500, 500),
                tt_testing::simple_glyph(100, 600, 300, 700), bytes{},
                tt_testing::composite_glyph({{1, 0}, {2, 0}})};
    b.hmetrics = {{500, 0}, {550, 0}, {300, 100}, {250, 0}, {550, 0}};
    kq_font_type42* f = make_font(b.build());
    ASSERT_NE(f, nullptr);
    f->procs.enumerate_glyph = psfe_named_enumerate;
    f->procs.glyph_name = psfe_named_name;
    f->get_glyph_index = psfe_named_index;

    kq_glyph storage[8];
    psf_outline_glyphs_t set{};
    set.subset_data = storage;
    set.subset_capacity = 8;
    const kq_glyph want[1] = {4};
    ASSERT_EQ(psf_get_outline_glyphs(&set, f, want, 1, psfe_named_data), 0);
    EXPECT_EQ(set.notdef, 0u);
    ASSERT_EQ(set.subset_glyphs, storage);
    // The composite, its pieces (as glyph indices) and the .notdef, sorted.
    EXPECT_EQ(std::vector<kq_glyph>(storage, storage + set.subset_size),
              (std::vector<kq_glyph>{0, 4, kq_min_glyph_index + 1, kq_min_glyph_index + 2}));
    // Without a list: the whole font, no subset.
    ASSERT_EQ(psf_get_outline_glyphs(&set, f, nullptr, 0, psfe_named_data), 0);
    EXPECT_EQ(set.subset_glyphs, nullptr);
    EXPECT_EQ(set.subset_size, 0u);
    EXPECT_EQ(set.notdef, 0u);
    // A list longer than the storage; pieces that do not fit.
    const kq_glyph many[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(psf_get_outline_glyphs(&set, f, many, 9, psfe_named_data), kq_error_limitcheck);
    set.subset_capacity = 2;   // room for the composite only (one is kept for the .notdef)
    EXPECT_EQ(psf_get_outline_glyphs(&set, f, want, 1, psfe_named_data), kq_error_rangecheck);
    // A font without a .notdef.
    f->procs.glyph_name = [](kq_font*, kq_glyph, kq_const_string_name* pstr) {
        static const std::uint8_t other[] = "other";
        *pstr = {other, 5};
        return 0;
    };
    set.subset_capacity = 8;
    EXPECT_EQ(psf_get_outline_glyphs(&set, f, want, 1, psfe_named_data), kq_error_rangecheck);
}

TEST_F(PsfEnumFont, PiecesOfPiecesAndTheFontForm) {
    tt_testing::font_builder b;
    // 3 is built of 1 and 2; 4 of 3 and 0.
    b.glyphs = {tt_testing::simple_glyph(0, 0, 400, 600), tt_testing::simple_glyph(0, 0, 500, 500),
                tt_testing::simple_glyph(100, 600, 300, 700), tt_testing::composite_glyph({{1, 0}, {2, 0}}),
                tt_testing::composite_glyph({{3, 0}, {0, 0}})};
    b.hmetrics = {{500, 0}, {550, 0}, {300, 100}, {550, 0}, {600, 0}};
    kq_font_type42* f = make_font(b.build());
    ASSERT_NE(f, nullptr);
    kq_glyph list[8] = {kq_min_glyph_index + 4};
    std::uint32_t count = 1;
    ASSERT_EQ(psf_add_subset_pieces(list, &count, 8, 2, f), 0);
    EXPECT_EQ(count, 5u);   // 4, then 3 and 0, then 1 and 2
    EXPECT_EQ(psf_sort_glyphs(list, static_cast<int>(count)), 5);
    // The font form walks the font's own enumeration and starts again on reset.
    psf_glyph_enumerator e{};
    psf_enumerate_list_begin(&e, f, nullptr, 0, GLYPH_SPACE_INDEX);
    const std::vector<kq_glyph> all = psfe_walk(e);
    EXPECT_EQ(all.size(), 5u);
    psf_enumerate_glyphs_reset(&e);
    EXPECT_EQ(psfe_walk(e), all);
    // Overflow: the composite's two pieces do not fit in a list of 2.
    kq_glyph small[2] = {kq_min_glyph_index + 3};
    count = 1;
    EXPECT_EQ(psf_add_subset_pieces(small, &count, 2, 2, f), kq_error_rangecheck);
}

}  // namespace
}  // namespace corvane
