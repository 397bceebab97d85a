// Tests of copied Type 1 and Type 2 fonts: the hashed glyph table, adding
// glyphs (twice, with pieces, under the options), encodings, names in byte
// order, extension glyphs, subroutines, outlines equal to the source's
// (Type 1 and Type 2 charstrings), the copy written by the Type 1 writer and
// read back by FreeType, the sharing decision, and a copied glyph drawn on
// a page exactly as its source.
#include "base/fontwrite/copied_font.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/core/errors.h"
#include "base/font/font_test_support.h"
#include "base/font/known_encodings.h"
#include "base/font/show.h"
#include "base/font/show_wrappers.h"
#include "base/font/text.h"
#include "base/fontwrite/psf_type1.h"
#include "base/fontwrite/psf_type1_test_support.h"
#include "base/path/path_construct.h"
#include "base/state/coord_ops.h"
#include "base/state/imager_state.h"
#include "base/state/paint_ops.h"

#ifdef CORVANE_HAVE_FREETYPE
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#endif

namespace corvane {
namespace {

using testing::cs_asm;
using testing::cs_bytes;
using testing::seg_rec;

// Owns what the tests build on top of the base fixture's source font: copies made through copy_of
// and, in the page test, a font directory. Tests hold bare pointers and free nothing themselves.
class CopiedType1 : public testing::psf_type1_font_fixture {
protected:
    std::vector<kq_font*> copies;
    // Stays null unless a test draws through the character cache; TearDown uses it to decide
    // whether the source font has to be detached too.
    kq_font_dir* dir = nullptr;

    // The order matters: copies leave the character caches and are freed first, then the source
    // font is purged and loses its dir pointer, and then the directory itself goes. The base
    // fixture runs last, since it set up the source font and the memory used here.
    void TearDown() override {
        for (kq_font* c : copies) {
            // Purged before the free, so that no cached character is left referring to a font that
            // is gone.
            kq_purge_font_from_char_caches_completely(c);
            kq_free_object(env.mem(), c, "test copy");
        }
        copies.clear();
        if (dir) {
            kq_purge_font_from_char_caches_completely(font);
            // Cleared before the directory is freed, so the source font does not carry a dangling
            // pointer into the base tear-down.
            font->dir = nullptr;
            kq_font_dir_free(dir);
        }
        psf_type1_font_fixture::TearDown();
    }
    // A copy of the fixture's font (freed at tear-down); *pcode gets the result.
    kq_font* copy_of(kq_font* src, int max_reserved = -1, int* pcode = nullptr) {
        // Starts as null, and a font that comes back is recorded whatever the result code says, so
        // tear-down frees it even when a test stops early.
        kq_font* c = nullptr;
        const int code = kq_copy_font(src, &src->FontMatrix, env.mem(), &c, max_reserved);
        if (pcode) *pcode = code;
        if (c) copies.push_back(c);
        return c;
    }
    kq_copied_font_data_t* data_of(kq_font* c) { return kq_copied_font_data(c); }
    // Copies by name from the fixture's own font. Results are 0 for a glyph newly stored, 1 for
    // one already there with the same bytes, and a negative error otherwise.
    int copy(kq_font* c, const std::string& name, int options = 0) {
        return kq_copy_glyph_options(font, glyph_of(name), c, options);
    }
    // Walks the font with the enumerate_glyph protocol: index starts at 0, the procedure advances
    // it, and an index of 0 after a call marks the end. The glyph g is therefore looked at only
    // after that check.
    std::vector<std::string> enumerated_names(kq_font* c) {
        std::vector<std::string> out;
        int index = 0;
        // The bound turns an enumeration that never returns to index 0 into a finite, failing list
        // instead of a hang.
        for (int n = 0; n < 10000; ++n) {
            kq_glyph g;
            EXPECT_EQ(c->procs.enumerate_glyph(c, &index, GLYPH_SPACE_NAME, &g), 0);
            if (index == 0) break;
            kq_const_string_name s{nullptr, 0};
            EXPECT_EQ(c->procs.glyph_name(c, g, &s), 0);
            out.emplace_back(reinterpret_cast<const char*>(s.data), s.size);
        }
        return out;
    }
    // A glyph_name procedure that fails for one glyph (-25).
    static inline int failing_name_glyph = -1;
    // Fails for the glyph stored in failing_name_glyph and passes the others on to the fixture's
    // procedure. That variable is static and outlives a test, so a test that sets it has to put it
    // back to -1.
    static int failing_glyph_name(kq_font* f, kq_glyph glyph, kq_const_string_name* pstr) {
        if (static_cast<int>(glyph) == failing_name_glyph) return kq_error_vmerror;
        return glyph_name_proc(f, glyph, pstr);
    }
    // A font of `count` small glyphs named g0, g1, ...
    void add_plain_glyphs(int count) {
        // The width 100 + i gives glyphs of one call different charstrings. Numbering starts again
        // at g0 on each call.
        for (int i = 0; i < count; ++i) glyph("g" + std::to_string(i), cs_asm().hsbw(0, 100 + i).endchar());
    }
};

// With a reservation of -1 the table is sized from the source's glyph count; a positive
// reservation replaces that count. So 1000 glyphs give 2053 slots, but with a reservation of 100
// they give 521, and with 500 they give 769.
TEST_F(CopiedType1, TableSizeFollowsTheGlyphCountAndReservation) {
    struct row {
        int glyphs, reserve;
        std::uint32_t slots;
    };
    // The three sizes expected here are primes, so a probe step smaller than the table reaches
    // every slot before it repeats.
    for (const row r : {row{10, -1, 521}, row{200, -1, 521}, row{300, -1, 521}, row{400, -1, 769},
                        row{1000, -1, 2053}, row{1000, 100, 521}, row{1000, 500, 769}}) {
        SCOPED_TRACE(std::to_string(r.glyphs) + " glyphs, reserve " + std::to_string(r.reserve));
        // The rows share one source font that keeps growing, so this adds just the difference.
        // Counts must not fall from row to row; the last two rows add nothing to the 1000 glyphs
        // already there.
        add_plain_glyphs(r.glyphs - static_cast<int>(names.size()));
        int code = 1;
        kq_font* c = copy_of(font, r.reserve, &code);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(code, 0);
        EXPECT_EQ(data_of(c)->glyphs_size, r.slots);
        EXPECT_EQ(data_of(c)->num_glyphs, 0u);   // no .notdef in these fonts
        EXPECT_EQ(copied_get_notdef(c), kq_no_glyph);
    }
}

TEST_F(CopiedType1, NamedGlyphsProbeTheHashedTable) {
    add_plain_glyphs(200);
    kq_font* c = copy_of(font);
    ASSERT_NE(c, nullptr);
    kq_copied_font_data_t* cf = data_of(c);
    ASSERT_EQ(cf->glyphs_size, 521u);
    // Glyph 1000 starts at 1000 mod 521 = 479 and steps by 2 * 1 + 1 = 3
    // past slots whose names belong to other glyphs.
    kq_const_string_name other{nullptr, 0};
    ASSERT_EQ(kq_c_glyph_name(kq_c_known_encode('A', ENCODING_INDEX_STANDARD), &other), 0);
    std::vector<std::uint32_t> seen;
    // Each round asks for glyph 1000 and then marks the returned slot as belonging to glyph 7,
    // which pushes the next round one step further: 479, 482, 485.
    for (int taken = 0; taken < 3; ++taken) {
        kq_copied_glyph_t* slot = nullptr;
        ASSERT_EQ(named_glyph_slot_hashed(cf, 1000, &slot), 0);
        const auto at = static_cast<std::uint32_t>(slot - cf->glyphs);
        seen.push_back(at);
        cf->names[at] = {7, {other.data, other.size}};   // a compiled-in name: nothing to free
    }
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{479, 482, 485}));
    // A slot holding the glyph itself fits at once.
    cf->names[479].glyph = 1000;
    kq_copied_glyph_t* slot = nullptr;
    ASSERT_EQ(named_glyph_slot_hashed(cf, 1000, &slot), 0);
    EXPECT_EQ(slot - cf->glyphs, 479);
    // The entries were written by hand and num_glyphs never counted them, so they go back to empty
    // before tear-down frees the copy.
    for (std::uint32_t at : seen) cf->names[at] = {kq_no_glyph, {nullptr, 0}};
}

TEST_F(CopiedType1, CopyingGlyphsTwiceAndUnderOptions) {
    build_test_font();
    int code = 1;
    kq_font* c = copy_of(font, -1, &code);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(code, 0);   // the .notdef came along
    kq_copied_font_data_t* cf = data_of(c);
    EXPECT_EQ(cf->num_glyphs, 1u);
    EXPECT_EQ(copied_get_notdef(c), glyph_of(".notdef"));

    EXPECT_EQ(copy(c, "A"), 0);
    EXPECT_EQ(cf->num_glyphs, 2u);
    EXPECT_EQ(copy(c, "A"), 1);
    EXPECT_EQ(cf->num_glyphs, 2u);
    // NO_OLD refuses a glyph that is present even when its bytes match, and NO_NEW refuses one
    // that is absent. Neither call may change the count.
    EXPECT_EQ(copy(c, "A", COPY_GLYPH_NO_OLD), kq_error_invalidaccess);
    EXPECT_EQ(copy(c, "B", COPY_GLYPH_NO_NEW), kq_error_undefined);
    EXPECT_EQ(cf->num_glyphs, 2u);
    // An accented glyph brings its missing piece (acute; A is there).
    EXPECT_EQ(copy(c, "Aacute"), 0);
    // The count was 2 (.notdef and A); Aacute and its piece acute make 4. The result 1 for acute
    // on the next line shows that the piece is an ordinary stored glyph.
    EXPECT_EQ(cf->num_glyphs, 4u);
    EXPECT_EQ(copy(c, "acute"), 1);
    // Other bytes under the same glyph: refused.
    glyphs["A"] = testing::cs_encrypt(cs_asm().hsbw(20, 610).endchar().b, font->data.lenIV);
    // The same call gave 1 while the bytes matched. A copy never swaps the outline of a stored
    // glyph, since text already using it would change.
    EXPECT_EQ(copy(c, "A"), kq_error_invalidaccess);
    // Glyphs the source lacks, and targets that are not copies.
    EXPECT_EQ(kq_copy_glyph(font, 5000, c), kq_error_undefined);
    // The source font is passed as its own target here; it carries no copied-font data, which
    // gives rangecheck.
    EXPECT_EQ(kq_copy_glyph(font, glyph_of("B"), font), kq_error_rangecheck);
    EXPECT_EQ(cf->num_glyphs, 4u);
    // The copy answers glyph data and names from its own bytes.
    kq_glyph_data_t gd;
    auto* c1 = static_cast<kq_font_type1*>(c);
    ASSERT_EQ(c1->data.procs.glyph_data(c1, glyph_of("acute"), &gd), 0);
    // The comparison is with the source's stored form of the charstring, leading lenIV bytes
    // included, as the copy keeps the bytes without decoding them.
    EXPECT_EQ(cs_bytes(gd.bits.data, gd.bits.data + gd.bits.size), glyphs["acute"]);
    kq_glyph_data_free(&gd, "test");
    // B exists in the source but was not copied, so this shows that the copy does not fall back on
    // the source.
    EXPECT_EQ(c1->data.procs.glyph_data(c1, glyph_of("B"), &gd), kq_error_undefined);
}

// An encoding entry may be repeated and a glyph may have several codes, but a code keeps its first
// glyph, and the glyph must have been copied before it is encoded.
TEST_F(CopiedType1, EncodingEntriesAndTheirErrors) {
    build_test_font();
    kq_font* c = copy_of(font);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(copy(c, "A"), 0);
    ASSERT_EQ(copy(c, "acute"), 0);
    const kq_glyph A = glyph_of("A");
    struct row {
        const char* what;
        kq_char code;
        kq_glyph glyph;
        int result;
    };
    // The rows run in order on one copy and depend on each other: the first sets code 65 to A,
    // which the repeated entry and the entry taken by another glyph both need.
    for (const row r : {row{"new entry", 65, A, 0}, row{"same entry again", 65, A, 0},
                        row{"second code of a glyph", 66, A, 0}, row{"glyph not copied", 67, glyph_of("B"), kq_error_undefined},
                        row{"entry taken by another glyph", 65, glyph_of("acute"), kq_error_invalidaccess},
                        row{"code past 255", 256, A, kq_error_rangecheck},
                        row{"not a name glyph", 68, kq_min_cid_glyph + 1, kq_error_rangecheck}}) {
        EXPECT_EQ(kq_copied_font_add_encoding(c, r.code, r.glyph), r.result) << r.what;
    }
    EXPECT_EQ(c->procs.encode_char(c, 65, GLYPH_SPACE_NAME), A);
    EXPECT_EQ(c->procs.encode_char(c, 66, GLYPH_SPACE_NAME), A);
    // The refused entry for B must have left code 67 empty. Code 300, past the table, likewise
    // reads as no glyph and not as an error.
    EXPECT_EQ(c->procs.encode_char(c, 67, GLYPH_SPACE_NAME), kq_no_glyph);
    EXPECT_EQ(c->procs.encode_char(c, 300, GLYPH_SPACE_NAME), kq_no_glyph);
    EXPECT_EQ(kq_copied_font_add_encoding(font, 65, A), kq_error_rangecheck);
    ASSERT_EQ(copied_order_font(c), 0);
    // Glyph A is present and code 70 is free, so the refusal comes from the ordering alone: once
    // ordered, a copy takes no more encoding entries.
    EXPECT_EQ(kq_copied_font_add_encoding(c, 70, A), kq_error_unregistered);
}

// The name is fetched from the source in the course of the copy. If that fails, the error is
// passed on and the slot must not stay half filled, or a later copy would find the glyph "present"
// without a name.
TEST_F(CopiedType1, AFailedNameLeavesTheSlotEmpty) {
    build_test_font();
    kq_font* c = copy_of(font);
    ASSERT_NE(c, nullptr);
    kq_copied_font_data_t* cf = data_of(c);
    const std::uint32_t before = cf->num_glyphs;
    font->procs.glyph_name = failing_glyph_name;
    failing_name_glyph = static_cast<int>(glyph_of("B"));
    EXPECT_EQ(copy(c, "B"), kq_error_vmerror);
    EXPECT_EQ(cf->num_glyphs, before);
    kq_copied_glyph_t* slot = nullptr;
    EXPECT_EQ(copied_glyph_slot(cf, glyph_of("B"), &slot), kq_error_undefined);
    // Copied again once the name is there: a fresh glyph, not "present".
    failing_name_glyph = -1;
    EXPECT_EQ(copy(c, "B"), 0);
    EXPECT_EQ(cf->num_glyphs, before + 1);
}

TEST_F(CopiedType1, OrderedCopiesEnumerateNamesInByteOrder) {
    build_test_font();
    kq_font* c = copy_of(font);
    ASSERT_NE(c, nullptr);
    // A result of 1 is accepted as well as 0: Agrave has already brought A in as its piece by the
    // time A itself is copied.
    for (const char* n : {"grave", "B", "Agrave", "acute", "cedilla", "A"}) ASSERT_GE(copy(c, n), 0) << n;
    // Byte order puts the period (0x2E) before capitals and capitals before small letters, so B
    // comes before acute; a name that is a prefix of another comes first, as A before Agrave.
    const std::vector<std::string> sorted = {".notdef", "A", "Agrave", "B", "acute", "cedilla", "grave"};
    std::vector<std::string> before = enumerated_names(c);
    // Compared as sets, because before ordering the sequence depends on where the glyphs fell in
    // the hashed table.
    EXPECT_EQ(std::set<std::string>(before.begin(), before.end()), std::set<std::string>(sorted.begin(), sorted.end()));
    ASSERT_EQ(copied_order_font(c), 0);
    EXPECT_EQ(enumerated_names(c), sorted);
    // Nothing may be added to an ordered copy.
    EXPECT_EQ(copy(c, "C"), kq_error_unregistered);
    // Ordering needs a copied font; the source font gets the same error as an addition to an
    // ordered copy.
    EXPECT_EQ(copied_order_font(font), kq_error_unregistered);
}

// A name made of a base, the marker ~KQ~ and a suffix is folded back into its base name. If the
// base glyph is there with the same outline the extension glyph disappears; if there is no such
// glyph it takes over the base name.
TEST_F(CopiedType1, ExtensionGlyphsMergeOrTakeTheBaseName) {
    const cs_bytes a = cs_asm().hsbw(0, 500).rmoveto(10, 10).rlineto(100, 0).closepath().endchar().b;
    glyph(".notdef", cs_asm().hsbw(0, 500).endchar());
    glyph("a", cs_asm().hsbw(0, 500).rmoveto(10, 10).rlineto(100, 0).closepath().endchar());
    add_glyph("a~KQ~1", a);                                               // same as a: vanishes
    glyph("b~KQ~1", cs_asm().hsbw(0, 400).rmoveto(0, 0).rlineto(50, 50).closepath().endchar());   // no b
    glyph("c~KQ~", cs_asm().hsbw(0, 300).endchar());                       // nothing after the marker
    glyph("zq~KQ~12", cs_asm().hsbw(0, 350).endchar());                    // a base name of no standard glyph
    kq_font* c = copy_of(font);
    ASSERT_NE(c, nullptr);
    for (const char* n : {"a", "a~KQ~1", "b~KQ~1", "c~KQ~", "zq~KQ~12"}) ASSERT_EQ(copy(c, n), 0) << n;
    // Dropped before the ordering, so that the order is built from the final names.
    EXPECT_EQ(copied_drop_extension_glyphs(c), 0);
    ASSERT_EQ(copied_order_font(c), 0);
    // Five of the six stored glyphs remain: a~KQ~1 merged into a, b~KQ~1 became b, zq~KQ~12 became
    // zq, and c~KQ~ kept its name because no suffix follows the marker.
    EXPECT_EQ(enumerated_names(c), (std::vector<std::string>{".notdef", "a", "b", "c~KQ~", "zq"}));
}

// Subroutines: 0 and 2 exist, 1 is missing (undefined), 3 ends the list.
int cft_gap_subrs(kq_font_type1*, int index, bool global, kq_glyph_data_t* pgd) {
    // Static, so that the bytes handed out through pgd remain valid after the return.
    static const std::uint8_t s0[] = {1, 2, 3}, s2[] = {4, 5};
    // The two errors mean different things to whoever walks the list: rangecheck ends it, while
    // undefined marks a gap with more subroutines behind it.
    if (global || index < 0 || index >= 3) return kq_error_rangecheck;
    if (index == 1) return kq_error_undefined;
    if (index == 0) kq_glyph_data_from_string(pgd, s0, sizeof s0, nullptr);
    else kq_glyph_data_from_string(pgd, s2, sizeof s2, nullptr);
    return 0;
}

TEST_F(CopiedType1, SubroutinesAndTooShortCharstrings) {
    build_test_font();
    // Installed before the copy is made, since the copy takes its own set of the source's
    // subroutines at that moment.
    font->data.procs.subr_data = cft_gap_subrs;
    add_glyph("short", {});    // lenIV bytes only
    kq_font* c = copy_of(font);
    ASSERT_NE(c, nullptr);
    auto* c1 = static_cast<kq_font_type1*>(c);
    struct row {
        int index;
        bool global;
        int result;
        cs_bytes bytes;
    };
    // The missing subroutine 1 reads back as present but empty, with result 0. It has to keep its
    // place: charstrings call subroutines by number, so closing the gap would turn subroutine 2
    // into 1.
    for (const row& r : {row{0, false, 0, {1, 2, 3}}, row{1, false, 0, {}}, row{2, false, 0, {4, 5}},
                         row{3, false, kq_error_rangecheck, {}}, row{-1, false, kq_error_rangecheck, {}},
                         row{0, true, kq_error_rangecheck, {}}}) {
        kq_glyph_data_t gd;
        EXPECT_EQ(c1->data.procs.subr_data(c1, r.index, r.global, &gd), r.result) << r.index;
        if (r.result == 0) {
            EXPECT_EQ(cs_bytes(gd.bits.data, gd.bits.data + gd.bits.size), r.bytes) << r.index;
        }
        kq_glyph_data_free(&gd, "test");
    }
    // A charstring no longer than lenIV cannot be drawn.
    ASSERT_EQ(copy(c, "short"), 0);
    path* p = new_path();
    double sbw[4];
    // Storing such a glyph succeeded; the charstring is judged when it is interpreted, and there
    // it gives invalidfont.
    EXPECT_EQ(c->procs.glyph_outline(c, 0, glyph_of("short"), nullptr, p, sbw), kq_error_invalidfont);
    // The OtherSubr procedures of a copy are not there.
    fixed v = 0;
    EXPECT_EQ(c1->data.procs.pop_value(c1, &v), kq_error_unregistered);
}

// Outlines of every glyph through the copy equal the source's.
void cft_compare_outlines(testing::psf_type1_font_fixture* t, kq_font* src, kq_font* c,
                          const std::vector<std::string>& names, path* (*fresh)(testing::psf_type1_font_fixture*),
                          kq_glyph (*glyph_of)(testing::psf_type1_font_fixture*, const std::string&)) {
    // Counts glyphs that really produced segments, so that two fonts that both draw nothing cannot
    // pass as equal.
    int drawn = 0;
    const kq_matrix m{0.5f, 0, 0, 0.5f, 10, 20};
    for (const std::string& n : names) {
        const kq_glyph g = glyph_of(t, n);
        path* a = fresh(t);
        path* b = fresh(t);
        double sa[4] = {}, sb[4] = {};
        const int ca = src->procs.glyph_outline(src, 0, g, &m, a, sa);
        const int cb = c->procs.glyph_outline(c, 0, g, &m, b, sb);
        EXPECT_EQ(ca, cb) << n;
        // The same error from both fonts counts as agreement, but the paths and widths then have
        // no meaning and are not compared.
        if (ca < 0) continue;
        EXPECT_EQ(testing::segments_of(a), testing::segments_of(b)) << n;
        for (int k = 0; k < 4; ++k) EXPECT_EQ(sa[k], sb[k]) << n;
        drawn += testing::segments_of(a).empty() ? 0 : 1;
    }
    // More than half of the names must have drawn something. With the four Type 2 glyphs, 4 / 2 =
    // 2, so all three glyphs other than the empty .notdef must draw.
    EXPECT_GT(drawn, static_cast<int>(names.size()) / 2);
}

// Supplies new_path and glyph_of as plain function pointers for cft_compare_outlines, which a
// capturing lambda could not be. The casts hold because the tests that pass these functions run on
// this very class.
class CopiedType1Outlines : public CopiedType1 {
protected:
    static path* fresh(testing::psf_type1_font_fixture* t) { return static_cast<CopiedType1Outlines*>(t)->new_path(); }
    static kq_glyph find(testing::psf_type1_font_fixture* t, const std::string& n) {
        return static_cast<CopiedType1Outlines*>(t)->glyph_of(n);
    }
};

TEST_F(CopiedType1Outlines, Type1GlyphsDrawAsTheSource) {
    build_test_font();
    kq_font* c = copy_of(font);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(kq_copy_font_complete(font, c), 0);
    // Equal to the number of source names, so the .notdef that came along when the copy was made
    // is not counted twice.
    EXPECT_EQ(data_of(c)->num_glyphs, names.size());
    // No encoding entry was added by hand; the complete copy brings the source's encoding along
    // with the glyphs.
    EXPECT_EQ(c->procs.encode_char(c, 'A', GLYPH_SPACE_NAME), glyph_of("A"));
    EXPECT_EQ(static_cast<kq_font_base*>(c)->encoding_index, 0);
    cft_compare_outlines(this, font, c, names, fresh, find);
}

TEST_F(CopiedType1Outlines, Type2GlyphsDrawAsTheSource) {
    font->FontType = ft_encrypted2;
    // A lenIV of -1 stands for charstrings stored without encryption and without leading bytes, so
    // the copy must not skip any.
    font->data.lenIV = -1;
    font->data.interpret = kq_type2_interpret_proc;
    // The bias is added to the operand of a subroutine call: the glyphs below push -107, and -107
    // + 107 = 0 picks subroutine 0, local with operator 10 and global with operator 29.
    font->data.subroutine_bias = 107;
    font->data.global_subroutine_bias = 107;
    // Widths are fixed-point numbers with 8 fraction bits, hence the factor 256. A glyph without a
    // width operand, such as arch, is 500 wide; square has an extra first operand of 100 before
    // its move and gets 400 + 100 = 500.
    font->data.defaultWidthX = 500 * 256;
    font->data.nominalWidthX = 400 * 256;
    subr(cs_asm().n(100).n(0).n(0).n(100).op(5).op(11));                 // local 0: two lines
    gsubrs.push_back(cs_asm().n(50).n(50).n(50).n(0).n(50).n(-50).op(8).op(11).b);   // global 0: a curve
    glyph(".notdef", cs_asm().endchar());
    // Moves to (10, 10), lets local subroutine 0 draw to (110, 10) and (110, 110), then goes left
    // to (10, 110); the end of the glyph closes the square.
    glyph("square", cs_asm().n(100).n(10).n(10).op(21).n(-107).op(10).n(-100).n(0).op(5).endchar());
    // Starts at (50, 50); the global subroutine's curve ends at (200, 50), and the line back by
    // 150 returns to the start.
    glyph("arch", cs_asm().n(50).n(50).op(21).n(-107).op(29).n(-150).n(0).op(5).endchar());
    glyph("stems", cs_asm().n(0).n(40).n(300).n(40).op(1).n(20).n(20).op(21).n(200).op(6).n(300).op(7).endchar());
    kq_font* c = copy_of(font);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(kq_copy_font_complete(font, c), 0);
    EXPECT_EQ(data_of(c)->num_glyphs, 4u);
    EXPECT_EQ(data_of(c)->global_subrs.count, 1u);
    cft_compare_outlines(this, font, c, names, fresh, find);
}

// Each check changes one property of the source, asks, and puts it back, so a 0 can be traced to
// that property.
TEST_F(CopiedType1, SharingNeedsTheSameNamesHintingAndGlyphs) {
    build_test_font();
    kq_font* c = copy_of(font);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(copy(c, "A"), 0);
    ASSERT_EQ(copy(c, "Aacute"), 0);
    struct code_glyph {
        kq_char code;
        kq_glyph glyph;
    };
    // The list is passed as a pointer to the first glyph field plus a stride, so the callee steps
    // over the codes between glyphs. One call below writes the stride as a plain 16, which this
    // keeps true.
    static_assert(sizeof(code_glyph) == 16);
    code_glyph used[2] = {{65, glyph_of("A")}, {201, glyph_of("Aacute")}};
    code_glyph with_new[2] = {{65, glyph_of("A")}, {66, glyph_of("B")}};
    auto ask = [&](code_glyph* list, int hinting) {
        return kq_copied_can_copy_glyphs(c, font, &list[0].glyph, 2, sizeof(code_glyph), hinting);
    };
    EXPECT_EQ(kq_copied_can_copy_glyphs(c, c, &used[0].glyph, 2, 16, 1), 1);
    EXPECT_EQ(ask(used, 1), 1);
    EXPECT_EQ(ask(with_new, 1), 1);   // B is new and there is room for it

    const float blue_scale = font->data.BlueScale;
    font->data.BlueScale = 0.05f;
    EXPECT_EQ(ask(used, 1), 0) << "hinting differs";
    // With hinting left out of the question, the changed BlueScale no longer stands in the way.
    EXPECT_EQ(ask(used, 0), 1) << "hinting not asked";
    font->data.BlueScale = blue_scale;

    const cs_bytes subr5 = subrs[5];
    subrs[5] = testing::cs_encrypt(cs_asm().rlineto(100, 0).rlineto(0, 101).op(11).b, font->data.lenIV);
    EXPECT_EQ(ask(used, 1), 0) << "subroutines differ";
    subrs[5] = subr5;

    const cs_bytes acute = glyphs["acute"];
    // The list holds A and Aacute but not acute; the changed outline is found because the check
    // follows Aacute to its pieces.
    glyphs["acute"] = testing::cs_encrypt(cs_asm().hsbw(60, 300).rmoveto(0, 550).rlineto(121, 150).closepath().endchar().b,
                                          font->data.lenIV);
    EXPECT_EQ(ask(used, 1), 0) << "a piece of a composite glyph differs";
    glyphs["acute"] = acute;

    font->font_name.chars[0] = 'X';
    EXPECT_EQ(ask(used, 1), 0) << "another font name";
    font->font_name.chars[0] = 'T';
    // Back to 1 with everything restored, which confirms that the refusals above came from their
    // own change and not from a leftover.
    EXPECT_EQ(ask(used, 1), 1);
    font->WMode = 1;
    EXPECT_EQ(ask(used, 1), 0) << "another writing mode";
    font->WMode = 0;
}

#ifdef CORVANE_HAVE_FREETYPE

struct cft_pt {
    long x, y;
    bool on;
    // Needed so that whole glyph maps can be compared with one EXPECT_EQ; all three fields count,
    // so a control point never equals a curve point.
    bool operator==(const cft_pt& o) const { return x == o.x && y == o.y && on == o.on; }
};

// Every glyph FreeType reads from a program: name -> points and advance.
std::map<std::string, std::pair<std::vector<cft_pt>, long>> cft_freetype_glyphs(const std::string& program) {
    std::map<std::string, std::pair<std::vector<cft_pt>, long>> out;
    FT_Library lib = nullptr;
    EXPECT_EQ(FT_Init_FreeType(&lib), 0);
    FT_Face face = nullptr;
    // FreeType reads from the caller's buffer and keeps no copy, so the program string must live
    // until the face is closed.
    const FT_Error err = FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte*>(program.data()),
                                            static_cast<FT_Long>(program.size()), 0, &face);
    EXPECT_EQ(err, 0);
    if (err == 0) {
        for (FT_Long i = 0; i < face->num_glyphs; ++i) {
            char name[64] = {0};
            EXPECT_EQ(FT_Get_Glyph_Name(face, static_cast<FT_UInt>(i), name, sizeof name), 0);
            // Unscaled loading needs no font size and gives whole font units, so outlines can be
            // compared exactly, without rounding or grid fitting.
            EXPECT_EQ(FT_Load_Glyph(face, static_cast<FT_UInt>(i), FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING), 0) << name;
            const FT_Outline& o = face->glyph->outline;
            std::vector<cft_pt> pts;
            for (int k = 0; k < o.n_points; ++k)
                pts.push_back({o.points[k].x, o.points[k].y, FT_CURVE_TAG(o.tags[k]) == FT_CURVE_TAG_ON});
            out[name] = {pts, face->glyph->metrics.horiAdvance};
        }
        FT_Done_Face(face);
    }
    FT_Done_FreeType(lib);
    return out;
}

TEST_F(CopiedType1, WrittenCopyReadsBackAsTheSourceSubset) {
    build_test_font();
    kq_font* c = copy_of(font);
    ASSERT_NE(c, nullptr);
    // Demanding 0 fixes the order of the names: C stands before Ccedilla, because as a piece
    // already brought in it would give 1.
    for (const char* n : {"Aacute", "B", "C", "Ccedilla", "G"}) ASSERT_EQ(copy(c, n), 0) << n;
    ASSERT_EQ(copied_order_font(c), 0);
    ASSERT_EQ(copied_drop_extension_glyphs(c), 0);
    const int options = WRITE_TYPE1_EEXEC | WRITE_TYPE1_ASCIIHEX | WRITE_TYPE1_EEXEC_PAD;
    // No subset is passed for the copy, so the writer puts out what the copy holds; the source
    // below needs the list to reach the same glyphs.
    const written from_copy = write_to_memory([&](stream* s, int lengths[3]) {
        return psf_write_type1_font(s, static_cast<kq_font_type1*>(c), options, nullptr, 0, nullptr, lengths);
    });
    ASSERT_EQ(from_copy.code, 0);
    const std::vector<kq_glyph> subset = {glyph_of("Aacute"), glyph_of("B"), glyph_of("C"), glyph_of("Ccedilla"),
                                          glyph_of("G")};
    const written from_source = write_to_memory([&](stream* s, int lengths[3]) {
        return psf_write_type1_font(s, font, options, subset.data(), static_cast<std::uint32_t>(subset.size()), nullptr,
                                    lengths);
    });
    ASSERT_EQ(from_source.code, 0);
    const auto ours = cft_freetype_glyphs(from_copy.bytes);
    const auto theirs = cft_freetype_glyphs(from_source.bytes);
    std::set<std::string> got;
    for (const auto& [n, g] : ours) got.insert(n);
    // Five glyphs were asked for and nine are in the font: .notdef and the pieces A, acute and
    // cedilla come in addition, both through the copy and through the writer's own subsetting.
    EXPECT_EQ(got, (std::set<std::string>{".notdef", "A", "Aacute", "B", "C", "Ccedilla", "G", "acute", "cedilla"}));
    EXPECT_EQ(ours, theirs);
}

#endif  // CORVANE_HAVE_FREETYPE

// A build_char for the source that draws as a copy does: the glyph's
// outline at the current transformation, in a cache device of its box.
int cft_source_build_char(kq_text_enum_t* pte, kq_state* pgs, kq_font* font, kq_char chr, kq_glyph) {
    const kq_glyph glyph = font->procs.encode_char(font, chr, GLYPH_SPACE_NAME);
    int code = kq_moveto(pgs, 0, 0);
    kq_glyph_info_t info{};
    // Asked for without a matrix, so the width and box are in character space, the space in which
    // the cache device takes them.
    if (code >= 0) code = font->procs.glyph_info(font, glyph, nullptr, GLYPH_INFO_WIDTH0 | GLYPH_INFO_BBOX, &info);
    if (code < 0) return code;
    // Order of the PostScript setcachedevice operands: x and y width, then the lower left and
    // upper right corners of the box.
    const double wbox[6] = {info.width[0].x, info.width[0].y, info.bbox.p.x, info.bbox.p.y, info.bbox.q.x, info.bbox.q.y};
    code = kq_setcachedevice_double(pte, pgs, wbox);
    kq_matrix ctm;
    // Read after the cache device is set, so that the outline is placed by whatever matrix that
    // call leaves in force.
    if (code >= 0) code = kq_currentmatrix(pgs, &ctm);
    double sbw[4];
    if (code >= 0) code = font->procs.glyph_outline(font, 0, glyph, &ctm, pgs->path, sbw);
    return code < 0 ? code : kq_fill(pgs);
}

TEST_F(CopiedType1, CopiedGlyphDrawsOnAPageAsTheSource) {
    build_test_font();
    dir = kq_font_dir_alloc2(env.mem(), env.mem());
    ASSERT_NE(dir, nullptr);
    font->dir = dir;
    font->procs.build_char = cft_source_build_char;
    kq_font* c = copy_of(font);
    ASSERT_NE(c, nullptr);
    const std::string text = "ACB";
    for (char ch : text) {
        ASSERT_EQ(kq_copy_glyph(font, glyph_of(std::string(1, ch)), c), 0);
        // The glyph has to be copied first; an encoding entry for a glyph the copy lacks is
        // refused as undefined.
        ASSERT_EQ(kq_copied_font_add_encoding(c, static_cast<kq_char>(ch), glyph_of(std::string(1, ch))), 0);
    }
    // A failed ASSERT leaves just this lambda and may leave the pixel list empty; the ink check
    // further down then catches it, even if both draws stop early.
    auto draw = [&](kq_font* f, std::vector<unsigned>* pixels) {
        font_testing::mem_page page;
        page.make(env.mem(), 220, 100, 1);
        page.set_color(1);
        // One text unit is 100 pixels and y is flipped, as rows count downward: the origin lies at
        // (10, 80), and a point 0.7 high lands on row 80 - 70 = 10.
        const kq_matrix m{100, 0, 0, -100, 10, 80};
        ASSERT_EQ(kq_setmatrix(page.pgs, &m), 0);
        ASSERT_EQ(kq_setfont(page.pgs, f), 0);
        ASSERT_EQ(kq_moveto(page.pgs, 0, 0), 0);
        kq_show_enum e;
        ASSERT_EQ(kq_show_n_init(&e, page.pgs, reinterpret_cast<const std::uint8_t*>(text.data()),
                                 static_cast<std::uint32_t>(text.size())),
                  0);
        int code;
        // Results 1 and 2 hand control back to the caller between steps; nothing has to be done
        // here, so the loop just goes on until 0 or an error.
        while ((code = kq_show_next(&e)) == 1 || code == 2) {
        }
        EXPECT_EQ(code, 0);
        kq_show_enum_release(&e, nullptr);
        for (int y = 0; y < page.height; ++y)
            for (int x = 0; x < page.width; ++x) pixels->push_back(page.pixel(x, y));
        page.release();
    };
    std::vector<unsigned> from_source, from_copy;
    draw(font, &from_source);
    draw(c, &from_copy);
    long ink = 0;
    for (unsigned v : from_source) ink += v;
    // Keeps two blank pages from passing as equal.
    EXPECT_GT(ink, 1000);
    EXPECT_EQ(from_source, from_copy);
}

// ---- CIDFontType 0 ---------------------------------------------------------------------------

// A CIDFontType 0 font over the fixture's glyphs: CID n draws glyph
// n mod (glyph count) of the test font with subfont n mod (subfont count).
class CopiedCid0 : public CopiedType1 {
protected:
    kq_font_cid0* cid = nullptr;
    // The CIDFont's FDArray points into this vector's storage, so it must not grow once
    // make_cid_font has finished.
    std::vector<kq_font_type1*> subfonts;   // [0] is the fixture's font

    // Copies go before the fonts they were made from, and the subfont loop starts at 1 because
    // entry 0 belongs to the base fixture. Everything is emptied or set to null, so a second run
    // does no harm; the FDBytes test calls this by hand after each row.
    void TearDown() override {
        for (kq_font* c : copies) kq_free_object(env.mem(), c, "test copy");
        copies.clear();
        for (std::size_t i = 1; i < subfonts.size(); ++i) kq_free_object(env.mem(), subfonts[i], "test subfont");
        subfonts.clear();
        if (cid) kq_free_object(env.mem(), cid, "cid0 test font");
        cid = nullptr;
        CopiedType1::TearDown();
    }
    static int cid_glyph_data(kq_font_base* f, kq_glyph glyph, kq_glyph_data_t* pgd, int* pfidx) {
        auto* c = static_cast<kq_font_cid0*>(static_cast<kq_font*>(f));
        auto* t = static_cast<CopiedCid0*>(c->cidata.proc_data);
        // The lower bound is tested first, so the subtraction cannot wrap around for a glyph that
        // is not a CID.
        if (glyph < kq_min_cid_glyph || glyph - kq_min_cid_glyph >= static_cast<kq_glyph>(c->cidata.CIDCount))
            return kq_error_rangecheck;
        const kq_glyph n = glyph - kq_min_cid_glyph;
        const cs_bytes& b = t->glyphs[t->names[n % t->names.size()]];
        kq_glyph_data_from_string(pgd, b.data(), static_cast<std::uint32_t>(b.size()), nullptr);
        *pfidx = static_cast<int>(n % t->subfonts.size());
        return 0;
    }
    void make_cid_font(int subfont_count, int cid_count) {
        build_test_font();
        subfonts.push_back(font);
        for (int i = 1; i < subfont_count; ++i) {
            auto* s = static_cast<kq_font_type1*>(static_cast<kq_font*>(
                kq_font_base_alloc(env.mem(), &st_kq_font_type1, &font->procs, nullptr, "test subfont")));
            ASSERT_NE(s, nullptr);
            s->FontType = font->FontType;
            s->FontMatrix = font->FontMatrix;
            s->client_data = font->client_data;
            s->font_name = font->font_name;
            // The subfonts share the first one's glyphs and subroutines. A CID thus draws the same
            // outline whichever subfont it names, and the index is what tells the subfonts apart.
            s->data = font->data;
            subfonts.push_back(s);
        }
        cid = static_cast<kq_font_cid0*>(static_cast<kq_font*>(
            kq_font_base_alloc(env.mem(), &st_kq_font_cid0, &kq_font_procs_default, nullptr, "cid0 test font")));
        ASSERT_NE(cid, nullptr);
        cid->FontType = ft_CID_encrypted;
        // The right edge is odd on purpose of the vertical width checks, where half of 901 shows
        // how the result is rounded.
        cid->FontBBox = {{-100, -300}, {901, 800}};
        cid->cidata.CIDCount = cid_count;
        cid->cidata.FDArray = subfonts.data();
        cid->cidata.FDArray_size = static_cast<std::uint32_t>(subfonts.size());
        cid->cidata.glyph_data = cid_glyph_data;
        cid->cidata.proc_data = this;
        // Static, because the CIDFont keeps pointers to these bytes after this function returns.
        static const std::uint8_t registry[] = {'T', 'e', 's', 't'}, ordering[] = {'C', 'F'};
        cid->cidata.CIDSystemInfo = {{registry, 4}, {ordering, 2}, 3};
    }
};

TEST_F(CopiedCid0, FDBytesFollowTheSubfontCount) {
    struct row {
        int subfonts;
        int fdbytes;
    };
    // The highest index decides the size: 256 subfonts end at index 255, which fits in one byte,
    // and 257 end at 256, which needs two. A single subfont needs no index at all.
    for (const row r : {row{1, 0}, row{2, 1}, row{256, 1}, row{257, 2}, row{300, 2}}) {
        SCOPED_TRACE(std::to_string(r.subfonts) + " subfonts");
        make_cid_font(r.subfonts, 400);
        int code = 1;
        kq_font* c = copy_of(cid, -1, &code);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(code, 0);
        auto* c0 = static_cast<kq_font_cid0*>(c);
        kq_copied_font_data_t* cf = data_of(c);
        EXPECT_EQ(c0->cidata.FDBytes, r.fdbytes);
        EXPECT_EQ(c0->cidata.FDArray_size, static_cast<std::uint32_t>(r.subfonts));
        // One slot for each CID, not a hashed table as for named glyphs.
        EXPECT_EQ(cf->glyphs_size, 400u);
        // CID 0 is there from the start; its bytes carry the subfont index.
        EXPECT_EQ(cf->num_glyphs, 1u);
        EXPECT_EQ(copied_get_notdef(c), kq_min_cid_glyph);
        ASSERT_TRUE(cf->glyphs[0].used & COPIED_GLYPH_USED);
        EXPECT_EQ(cf->glyphs[0].size, glyphs[names[0]].size() + static_cast<std::size_t>(r.fdbytes));
        // The last subfont's glyph, and its index read back.
        const kq_glyph last_cid = r.subfonts == 1 ? 1 : static_cast<kq_glyph>(r.subfonts - 1);
        const kq_glyph last = kq_min_cid_glyph + last_cid;
        ASSERT_EQ(kq_copy_glyph(cid, last, c), 0);
        kq_glyph_data_t gd;
        int fidx = -1;
        ASSERT_EQ(c0->cidata.glyph_data(c0, last, &gd, &fidx), 0);
        EXPECT_EQ(fidx, r.subfonts - 1);
        // The stored index bytes are taken off again, so the caller sees the plain charstring.
        EXPECT_EQ(cs_bytes(gd.bits.data, gd.bits.data + gd.bits.size),
                  glyphs[names[last_cid % names.size()]]);
        EXPECT_EQ(c0->cidata.glyph_data(c0, kq_min_cid_glyph + 399, &gd, &fidx), kq_error_undefined);
        // Every subfont copy reads from the CIDFont's table.
        for (std::uint32_t i = 0; i < c0->cidata.FDArray_size; ++i) {
            EXPECT_EQ(data_of(c0->cidata.FDArray[i])->parent, c);
            EXPECT_EQ(data_of(c0->cidata.FDArray[i])->glyphs, cf->glyphs);
        }
        // Each row needs a fresh font, so the fixture is torn down and set up by hand. The glyph
        // and subroutine lists are emptied as well, or names would grow with each row and shift
        // which glyph a CID draws.
        TearDown();
        names.clear();
        glyphs.clear();
        subrs.clear();
        plain_glyphs.clear();
        plain_subrs.clear();
        SetUp();
    }
}

TEST_F(CopiedCid0, OutlinesComeThroughTheSubfonts) {
    make_cid_font(2, 100);
    kq_font* c = copy_of(cid);
    ASSERT_NE(c, nullptr);
    auto* c0 = static_cast<kq_font_cid0*>(c);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c0->cidata.CIDSystemInfo.Ordering.data),
                          c0->cidata.CIDSystemInfo.Ordering.size),
              "CF");
    // The same text at another address: the copy has its own bytes and does not depend on the
    // source's.
    EXPECT_NE(c0->cidata.CIDSystemInfo.Ordering.data, cid->cidata.CIDSystemInfo.Ordering.data);
    const kq_matrix m{0.5f, 0, 0, 0.5f, 10, 20};
    int drawn = 0;
    for (std::size_t n = 0; n < names.size(); ++n) {
        // Accented characters find their pieces by name, which a CID-keyed font has not.
        if (names[n] == "Aacute" || names[n] == "Agrave" || names[n] == "Ccedilla") continue;
        const kq_glyph g = kq_min_cid_glyph + n;
        // CID 0 came along when the copy was made and gives 1; the others give 0.
        ASSERT_GE(kq_copy_glyph(cid, g, c), 0) << n;
        path* a = new_path();
        path* b = new_path();
        double sa[4] = {}, sb[4] = {};
        // The fixture's font can stand for either subfont, since both share its glyphs, and glyph
        // n there is the one that CID n draws.
        const int ca = font->procs.glyph_outline(font, 0, n, &m, a, sa);
        EXPECT_EQ(c->procs.glyph_outline(c, 0, g, &m, b, sb), ca) << names[n];
        if (ca < 0) continue;
        EXPECT_EQ(testing::segments_of(b), testing::segments_of(a)) << names[n];
        EXPECT_EQ(sb[2], sa[2]) << names[n];
        drawn += testing::segments_of(a).empty() ? 0 : 1;
    }
    EXPECT_GT(drawn, 10);
    // Vertical widths come from the font's box, not the glyph.
    kq_glyph_info_t info{};
    ASSERT_EQ(c->procs.glyph_info(c, kq_min_cid_glyph + 2, nullptr, GLYPH_INFO_WIDTH1, &info), 0);
    EXPECT_EQ(info.members, GLYPH_INFO_WIDTH1);
    // Taken from the right and top edges of the box (901, 800): the advance is -901, the origin's
    // x is half of 901 with the fraction dropped, 450, and its y is 800.
    EXPECT_EQ(info.width[1].y, -901);
    EXPECT_EQ(info.v.x, 450);
    EXPECT_EQ(info.v.y, 800);
    // Widths in writing mode 0 come from the subfont's charstring.
    ASSERT_EQ(c->procs.glyph_info(c, kq_min_cid_glyph + 2, nullptr, GLYPH_INFO_WIDTH0, &info), 0);
    EXPECT_EQ(info.width[0].x, 600);
    // A stored subfont index beyond the FDArray.
    data_of(c)->glyphs[2].used = COPIED_GLYPH_USED;
    // With two subfonts the first stored byte is the index. 7 is past the two entries, and drawing
    // must report that instead of reading beyond the FDArray.
    const_cast<std::uint8_t*>(data_of(c)->glyphs[2].data)[0] = 7;
    EXPECT_EQ(c->procs.glyph_outline(c, 0, kq_min_cid_glyph + 2, &m, new_path(), nullptr), kq_error_unregistered);
}

TEST_F(CopiedCid0, HugeCidCountsAreRefused) {
    make_cid_font(1, 70000);
    // Calls kq_copy_font directly to see the pointer it leaves: on refusal it stays null, so there
    // is nothing for tear-down to free.
    kq_font* c = nullptr;
    EXPECT_EQ(kq_copy_font(cid, &cid->FontMatrix, env.mem(), &c, -1), kq_error_rangecheck);
    EXPECT_EQ(c, nullptr);
}

}  // namespace
}  // namespace corvane
