// Tests of copied TrueType and CIDFontType 2 fonts: glyphs by index with
// their pieces, the metrics area (vertical values negated), names and the
// .notdef fallback, the hinting tables that decide sharing, the CID map,
// and a resident font whose copy keeps drawing the same outlines after the
// source is gone, written by the TrueType writer and read back by FreeType.
#include "base/fontwrite/copied_font.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/core/errors.h"
#include "base/font/cid_font.h"
#include "base/fontwrite/psf_test_support.h"
#include "base/fontwrite/psf_truetype.h"
#include "base/path/path_test_support.h"
#include "base/stream/stream.h"

#ifdef CORVANE_HAVE_FREETYPE
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#endif

namespace corvane {
namespace {

using psf_testing::bytes;
using tt_testing::font_builder;

// Fixture for the tests below. It keeps the copies and CID fonts that a test makes, so a test that
// stops at a failed ASSERT still has them released in TearDown.
class CopiedTrueType : public psf_testing::type42_fixture {
protected:
    std::vector<kq_font*> copies;
    std::vector<kq_font*> cid_fonts;
    // Stays null unless a test allocates a directory; TearDown takes its extra steps only when it
    // is set.
    kq_font_dir* dir = nullptr;

    // Order matters: copies are purged from the character caches before their memory goes, and the
    // CID fonts follow. The base fixture's TearDown runs last, because fonts_ is still walked
    // here.
    void TearDown() override {
        for (kq_font* c : copies) {
            kq_purge_font_from_char_caches_completely(c);
            kq_free_object(env.mem(), c, "test copy");
        }
        copies.clear();
        for (kq_font* f : cid_fonts) kq_free_object(env.mem(), f, "test cid font");
        cid_fonts.clear();
        if (dir) {
            for (kq_font* f : fonts_) {
                kq_purge_font_from_char_caches_completely(f);
                // Clears the pointer before the directory is freed, so that the base TearDown does
                // not meet fonts that point into released memory.
                f->dir = nullptr;
            }
            kq_font_dir_free(dir);
        }
        psf_testing::type42_fixture::TearDown();
    }
    // Copies src with its own FontMatrix and registers the result for TearDown. Returns null if no
    // copy was made; the return code goes to pcode when the caller wants it, so a test can check
    // both.
    kq_font* copy_of(kq_font* src, int* pcode = nullptr) {
        kq_font* c = nullptr;
        const int code = kq_copy_font(src, &src->FontMatrix, env.mem(), &c, -1);
        if (pcode) *pcode = code;
        if (c) copies.push_back(c);
        return c;
    }
    static kq_copied_font_data_t* data_of(kq_font* c) { return kq_copied_font_data(c); }
    // Returns the outline as a byte vector of its own, taken before the glyph data is freed, so
    // results from two fonts can be compared later. A failed call is reported with the glyph index
    // but does not stop the test.
    static bytes outline_of(kq_font_type42* f, std::uint32_t gi) {
        kq_glyph_data_t gd;
        EXPECT_EQ(f->get_outline(f, gi, &gd), 0) << gi;
        bytes out(gd.bits.data, gd.bits.data + gd.bits.size);
        kq_glyph_data_free(&gd, "test");
        return out;
    }
    // Seven glyphs at 2048 units: 0-5 simple (3 empty), 6 a composite of 1
    // and 2; glyph 2 has a negative side bearing; every vertical advance is
    // one em.
    static font_builder seven_glyphs() {
        // The arguments vary with the glyph index so that a mixed-up glyph or metrics entry shows
        // in a comparison. Glyph 2, for example, gets advance 520 and side bearing -10, and its
        // vertical entry is 2048 and 102.
        font_builder b;
        b.units_per_em = 2048;
        for (int i = 0; i < 6; ++i) {
            // An empty glyph has no bytes at all, yet still gets a metrics entry below, so the
            // metrics stay aligned with the glyph indices.
            if (i == 3) b.glyphs.push_back(bytes{});
            else b.glyphs.push_back(tt_testing::simple_glyph(10 * i, 0, 100 + 10 * i, 700, 7 + i));
            b.hmetrics.push_back({500 + 10 * i, i == 2 ? -10 : 10 * i});
        }
        b.glyphs.push_back(tt_testing::composite_glyph({{1, 0}, {2, 0}}));
        b.hmetrics.push_back({800, 5});
        bytes vhea(36, 0);
        // Offset 34 of vhea holds the number of full vertical metrics. With 7, each glyph has its
        // own advance and bearing pair in vmtx.
        tt_testing::set16(vhea, 34, 7);
        bytes vmtx;
        for (int i = 0; i < 7; ++i) {
            tt_testing::put16(vmtx, 2048);
            tt_testing::put16(vmtx, static_cast<std::uint32_t>(100 + i));
        }
        b.tables["vhea"] = vhea;
        b.tables["vmtx"] = vmtx;
        return b;
    }
};

// Asks for composite glyph 6 alone and then checks what came with it: outlines, metrics in both
// writing modes, the stored bytes, the bounds and the enumeration.
TEST_F(CopiedTrueType, GlyphsByIndexBringTheirPiecesAndMetrics) {
    kq_font_type42* f = make_font(seven_glyphs().build());
    ASSERT_NE(f, nullptr);
    int code = 1;
    kq_font* c = copy_of(f, &code);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(code, 0);
    kq_copied_font_data_t* cf = data_of(c);
    // The glyph table has a slot for each of the seven source glyphs from the start, while
    // num_glyphs counts the filled ones and begins at 0.
    ASSERT_EQ(cf->glyphs_size, 7u);
    EXPECT_EQ(cf->num_glyphs, 0u);
    auto* c42 = static_cast<kq_font_type42*>(c);

    EXPECT_EQ(kq_copy_glyph_options(f, kq_min_glyph_index + 6, c, COPY_GLYPH_BY_INDEX), 0);
    EXPECT_EQ(cf->num_glyphs, 3u);   // the composite and its two pieces
    // A result of 1 means the glyph was already present, as opposed to 0 for one newly copied.
    // Later tests rely on the same distinction.
    EXPECT_EQ(kq_copy_glyph_options(f, kq_min_glyph_index + 6, c, COPY_GLYPH_BY_INDEX), 1);
    // The source has indices 0 to 6, so 7 is the first one outside it.
    EXPECT_EQ(kq_copy_glyph_options(f, kq_min_glyph_index + 7, c, COPY_GLYPH_BY_INDEX), kq_error_rangecheck);
    for (std::uint32_t gi : {1u, 2u, 6u}) {
        SCOPED_TRACE(gi);
        EXPECT_EQ(outline_of(c42, gi), outline_of(f, gi));
        // Mode 0 reads the horizontal metrics and mode 1 the vertical ones.
        for (int mode = 0; mode < 2; ++mode) {
            float a[8] = {}, b[8] = {};
            ASSERT_EQ(f->get_metrics(f, gi, mode, a), 0);
            ASSERT_EQ(c42->get_metrics(c42, gi, mode, b), 0);
            for (int k = 0; k < 4; ++k) EXPECT_EQ(a[k], b[k]) << "mode " << mode << " entry " << k;
        }
    }
    // The metrics area: horizontal entries, then vertical ones, negated
    // back to positive units (one em down is stored as 2048).
    const std::uint8_t* area = cf->data + cf->data_size - 8 * 7;
    // The area is the last 56 bytes of the data: 7 horizontal entries of 4 bytes, then 7 vertical
    // ones. Glyph 2 starts at byte 8; 0x0208 is 520, and 0xfff6 as a signed 16-bit value is -10.
    EXPECT_EQ(bytes(area + 4 * 2, area + 4 * 2 + 4), (bytes{0x02, 0x08, 0xff, 0xf6}));   // 520, -10
    // The vertical half starts at byte 28, so glyph 2 is at 36: 0x0800 is 2048 and the last byte
    // is 102.
    EXPECT_EQ(bytes(area + 28 + 4 * 2, area + 28 + 4 * 2 + 4), (bytes{0x08, 0x00, 0x00, 102}));
    float v[8] = {};
    ASSERT_EQ(c42->get_metrics(c42, 2, 1, v), 0);
    // The stored advance of 2048 over 2048 units per em is read back as -1, so the sign lost in
    // storage is restored on reading.
    EXPECT_EQ(v[3], -1.0f);
    // Glyphs not copied: empty outline, no metrics; past the table: -15.
    EXPECT_TRUE(outline_of(c42, 4).empty());
    float sbw[8];
    EXPECT_EQ(c42->get_metrics(c42, 4, 0, sbw), kq_error_undefined);
    kq_glyph_data_t gd;
    EXPECT_EQ(c42->get_outline(c42, 7, &gd), kq_error_rangecheck);
    // The copy's string procedure serves its own file, within bounds.
    const std::uint8_t* p = nullptr;
    EXPECT_EQ(c42->string_proc(c42, 0, 4, &p), 0);
    // Starts on the last byte and asks for two, so the request runs one byte past the end.
    EXPECT_EQ(c42->string_proc(c42, cf->data_size - 1, 2, &p), kq_error_rangecheck);
    // Enumeration gives the copied glyphs only.
    std::vector<kq_glyph> seen;
    // The index is the enumeration's cursor: it starts at 0, and coming back as 0 marks the end,
    // which is why the loop tests it as well as the return code.
    int index = 0;
    kq_glyph g;
    while (c->procs.enumerate_glyph(c, &index, GLYPH_SPACE_INDEX, &g) == 0 && index != 0) seen.push_back(g);
    // Pieces 1 and 2 are listed although only 6 was requested, and the order is by glyph index,
    // not by order of copying.
    EXPECT_EQ(seen, (std::vector<kq_glyph>{kq_min_glyph_index + 1, kq_min_glyph_index + 2, kq_min_glyph_index + 6}));
}

// Names of a Type 42 font with glyph names: 5 ".notdef" (at an index the
// font lacks), 7 "A" and 9 "Aalt" (both glyph 1), 11 "B" (missing too).
int cfk_glyph_name(kq_font*, kq_glyph glyph, kq_const_string_name* pstr) {
    // The map is static because the caller receives a pointer into its strings, which must stay
    // valid after the return.
    static const std::map<kq_glyph, std::string> names = {{5, ".notdef"}, {7, "A"}, {9, "Aalt"}, {11, "B"}};
    const auto it = names.find(glyph);
    if (it == names.end()) return kq_error_undefined;
    *pstr = {reinterpret_cast<const std::uint8_t*>(it->second.data()), static_cast<std::uint32_t>(it->second.size())};
    return 0;
}
// Stands in for the source's lookup. Index 99 lies beyond the seven glyphs, so glyphs 5 and 11
// have names but no outline in the font.
std::uint32_t cfk_glyph_index(kq_font_type42*, kq_glyph glyph) {
    switch (glyph) {
        case 7:
        case 9: return 1;
        default: return 99;
    }
}

// Installs the two procedures above on the source before copying, then follows names, glyph
// indices and encodings through the copy.
TEST_F(CopiedTrueType, NamedGlyphsAndTheNotdefFallback) {
    kq_font_type42* f = make_font(seven_glyphs().build());
    ASSERT_NE(f, nullptr);
    f->procs.glyph_name = cfk_glyph_name;
    f->get_glyph_index = cfk_glyph_index;
    kq_font* c = copy_of(f);
    ASSERT_NE(c, nullptr);
    auto* c42 = static_cast<kq_font_type42*>(c);
    kq_copied_font_data_t* cf = data_of(c);

    // ".notdef" at a missing index is copied from glyph 0.
    EXPECT_EQ(kq_copy_glyph(f, 5, c), 0);
    EXPECT_EQ(outline_of(c42, 0), outline_of(f, 0));
    // The copy maps .notdef to 0, where the source's lookup still answers 99.
    EXPECT_EQ(c42->get_glyph_index(c42, 5), 0u);
    // "B" at a missing index is not.
    EXPECT_EQ(kq_copy_glyph(f, 11, c), kq_error_invalidfont);
    // Two names of one glyph: the second is present already and kept as an extra name.
    EXPECT_EQ(kq_copy_glyph(f, 7, c), 0);
    EXPECT_EQ(kq_copy_glyph(f, 9, c), 1);
    // Three names are held but just two outlines, at indices 0 and 1: "A" and "Aalt" share index
    // 1.
    EXPECT_EQ(cf->num_glyphs, 2u);
    for (const auto& [glyph, name] : std::map<kq_glyph, std::string>{{5, ".notdef"}, {7, "A"}, {9, "Aalt"}}) {
        kq_const_string_name s{nullptr, 0};
        ASSERT_EQ(c->procs.glyph_name(c, glyph, &s), 0) << name;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.data), s.size), name);
        EXPECT_EQ(c42->get_glyph_index(c42, glyph), glyph == 5 ? 0u : 1u) << name;
    }
    kq_const_string_name s{nullptr, 0};
    // The refused copy of "B" left no name behind, although the source can name glyph 11.
    EXPECT_EQ(c->procs.glyph_name(c, 11, &s), kq_error_rangecheck);
    // Codes map to names, or in glyph-index space to the glyph's index.
    EXPECT_EQ(kq_copied_font_add_encoding(c, 65, 7), 0);
    // An encoding entry needs a glyph the copy holds. Code 66 therefore stays unmapped, which the
    // last check of this test sees as kq_no_glyph.
    EXPECT_EQ(kq_copied_font_add_encoding(c, 66, 11), kq_error_rangecheck);
    EXPECT_EQ(c->procs.encode_char(c, 65, GLYPH_SPACE_NAME), 7u);
    // Code 65 leads to glyph 7, which is at index 1, so the index space gives kq_min_glyph_index +
    // 1 where the name space gives 7.
    EXPECT_EQ(c->procs.encode_char(c, 65, GLYPH_SPACE_INDEX), kq_min_glyph_index + 1);
    EXPECT_EQ(c->procs.encode_char(c, 66, GLYPH_SPACE_INDEX), kq_no_glyph);
}

// Each row changes one thing against the base font and asks whether its glyph 1 may go into the
// existing copy. A result of 1 allows sharing and 0 refuses it.
TEST_F(CopiedTrueType, EqualNamesWithOtherHintingTablesAreNotShared) {
    const bytes cvt{0, 1, 0, 2}, fpgm{0xb0, 1, 0x2c, 0}, prep{0xb0, 0};
    // Builds a variant of the seven-glyph font. A null fp leaves the fpgm table out altogether,
    // which is a different case from an empty one.
    auto build = [&](const bytes& cv, const bytes* fp, const bytes& pr, int upem) {
        font_builder b = seven_glyphs();
        b.units_per_em = upem;
        b.tables["cvt "] = cv;
        if (fp) b.tables["fpgm"] = *fp;
        b.tables["prep"] = pr;
        return b.build();
    };
    kq_font_type42* base = make_font(build(cvt, &fpgm, prep, 2048));
    ASSERT_NE(base, nullptr);
    kq_font* c = copy_of(base);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(kq_copy_glyph_options(base, kq_min_glyph_index + 1, c, COPY_GLYPH_BY_INDEX), 0);
    kq_glyph list[1] = {kq_min_glyph_index + 1};
    struct row {
        const char* what;
        bytes cvt;
        bool has_fpgm;
        bytes prep;
        int upem;
        int hinting;
        int result;
    };
    // The longer cvt begins with the same four bytes as the base, so a comparison limited to the
    // common length would wrongly accept it. The two rows with another prep differ just in the
    // hinting flag: 1 gives a refusal, 0 gives acceptance.
    for (const row& r : {row{"the same tables", cvt, true, prep, 2048, 1, 1},
                         row{"another cvt", {0, 1, 0, 3}, true, prep, 2048, 1, 0},
                         row{"a longer cvt", {0, 1, 0, 2, 0, 0}, true, prep, 2048, 1, 0},
                         row{"no fpgm", cvt, false, prep, 2048, 1, 0},
                         row{"another prep", cvt, true, {0xb0, 1}, 2048, 1, 0},
                         row{"another prep, hinting not asked", cvt, true, {0xb0, 1}, 2048, 0, 1},
                         row{"other units per em", cvt, true, prep, 1000, 1, 0}}) {
        kq_font_type42* other = make_font(build(r.cvt, r.has_fpgm ? &fpgm : nullptr, r.prep, r.upem));
        ASSERT_NE(other, nullptr) << r.what;
        EXPECT_EQ(kq_copied_can_copy_glyphs(c, other, list, 1, sizeof(kq_glyph), r.hinting), r.result) << r.what;
    }
    // Glyphs the copy lacks count as new while the copy has room for them.
    kq_font_type42* same = make_font(build(cvt, &fpgm, prep, 2048));
    ASSERT_NE(same, nullptr);
    kq_glyph two[2] = {kq_min_glyph_index + 1, kq_min_glyph_index + 3};
    // Glyph 1 is present and equal and glyph 3 has not been copied; a glyph not yet held is no
    // conflict, so the answer is 1.
    EXPECT_EQ(kq_copied_can_copy_glyphs(c, same, two, 2, sizeof(kq_glyph), 1), 1);
    // A glyph of other bytes is not shared either.
    font_builder b = seven_glyphs();
    // The three hinting tables must equal those of the base font here; otherwise the refusal could
    // come from them and not from the glyph bytes.
    b.tables["cvt "] = cvt;
    b.tables["fpgm"] = fpgm;
    b.tables["prep"] = prep;
    // Glyph 1 normally starts at 10; one unit of difference in the first argument is enough to
    // change its bytes.
    b.glyphs[1] = tt_testing::simple_glyph(11, 0, 110, 700, 8);
    kq_font_type42* changed = make_font(b.build());
    ASSERT_NE(changed, nullptr);
    EXPECT_EQ(kq_copied_can_copy_glyphs(c, changed, list, 1, sizeof(kq_glyph), 1), 0);
}

// A CID map of the source: CID 5000 -> cfk_cid5000_glyph, others identity.
int cfk_cid5000_glyph = 2;
// Reads a global for CID 5000 so that a test can change the mapping halfway, after the copy has
// recorded the first one.
int cfk_cid_map(kq_font_cid2* font, kq_glyph glyph) {
    if (glyph == kq_min_cid_glyph + 5000) return cfk_cid5000_glyph;
    return identity_CIDMap_proc(font, glyph);
}

// Uses a source that declares 1000 CIDs but also maps CID 5000, which makes the copy extend its
// map. Afterwards the global mapping is changed to provoke a conflict.
TEST_F(CopiedTrueType, CidTwoMapStartsAtZeroGrowsAndRefusesRemapping) {
    kq_font_type42* f = make_font(seven_glyphs().build());
    ASSERT_NE(f, nullptr);
    kq_font_cid2* cid = nullptr;
    ASSERT_EQ(kq_font_cid2_from_type42(&cid, f, 0, env.mem()), 0);
    cid_fonts.push_back(cid);
    cid->cidata.CIDCount = 1000;
    // Set before the copy is made, because copying already brings in CID 0.
    cid->cidata.CIDMap_proc = cfk_cid_map;
    int code = 1;
    kq_font* c = copy_of(cid, &code);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(code, 0);
    auto* c2 = static_cast<kq_font_cid2*>(c);
    kq_copied_font_data_t* cf = data_of(c);
    // CID 0 is there from the start.
    EXPECT_EQ(cf->num_glyphs, 1u);
    EXPECT_EQ(c2->cidata.CIDCount, 1000);
    EXPECT_EQ(cf->CIDMap[0], 0);
    EXPECT_EQ(c2->cidata.CIDMap_proc(c2, kq_min_cid_glyph + 0), 0);
    // A CID inside the map that has no glyph yet gives -1, while one past the end of the map gives
    // a range error, as checked for 5001 below.
    EXPECT_EQ(c2->cidata.CIDMap_proc(c2, kq_min_cid_glyph + 1), -1);

    EXPECT_EQ(kq_copy_glyph(cid, kq_min_cid_glyph + 5000, c), 0);
    // The count becomes the highest CID plus one: 5000 + 1.
    EXPECT_EQ(c2->cidata.CIDCount, 5001);
    int unmapped = 0;
    // Growth from 1000 to 5001 entries must mark the new slots as unmapped with 0xFFFF. A zero
    // there would read as a mapping to glyph 0. Entries 1000 to 4999 make 4000.
    for (int i = 1000; i < 5000; ++i) unmapped += cf->CIDMap[i] == 0xFFFF;
    EXPECT_EQ(unmapped, 4000);
    EXPECT_EQ(cf->CIDMap[5000], 2);
    EXPECT_EQ(c2->cidata.CIDMap_proc(c2, kq_min_cid_glyph + 5000), 2);
    EXPECT_EQ(c2->get_glyph_index(c2, kq_min_cid_glyph + 5000), 2u);
    EXPECT_EQ(outline_of(c2, 2), outline_of(f, 2));
    EXPECT_EQ(c2->cidata.CIDMap_proc(c2, kq_min_cid_glyph + 5001), kq_error_rangecheck);
    EXPECT_EQ(kq_copy_glyph(cid, kq_min_cid_glyph + 5000, c), 1);

    struct row {
        const char* what;
        kq_glyph glyph;
        int options;
        int result;
    };
    // The copy already holds CID 5000 as glyph 2. From here the source says 4, so copying that CID
    // again is a conflict and not a repeat.
    cfk_cid5000_glyph = 4;
    // CID 2000 is outside the source's 1000 and is not the special case 5000, so the identity map
    // refuses it. The value 65 lies below the CID range, and the last two rows use
    // COPY_GLYPH_BY_INDEX, which expects an index from 0 to 6.
    for (const row& r : {row{"CID remapped to another glyph", kq_min_cid_glyph + 5000, 0, kq_error_invalidaccess},
                         row{"CID above 65535", kq_min_cid_glyph + 70000, 0, kq_error_rangecheck},
                         row{"CID the source cannot map", kq_min_cid_glyph + 2000, 0, kq_error_rangecheck},
                         row{"a name glyph", 65, 0, kq_error_rangecheck},
                         row{"a CID where a glyph index is asked", kq_min_cid_glyph + 1, COPY_GLYPH_BY_INDEX,
                             kq_error_rangecheck},
                         row{"a glyph index past the font", kq_min_glyph_index + 7, COPY_GLYPH_BY_INDEX,
                             kq_error_rangecheck}}) {
        EXPECT_EQ(kq_copy_glyph_options(cid, r.glyph, c, r.options), r.result) << r.what;
    }
    // Puts the global back so that a repeated run in the same process starts from glyph 2 again.
    cfk_cid5000_glyph = 2;
    // None of the refused rows, 70000 included, may have enlarged the map.
    EXPECT_EQ(c2->cidata.CIDCount, 5001) << "no growth for a CID that cannot exist";
    EXPECT_EQ(kq_copied_font_add_encoding(c, 65, kq_min_cid_glyph + 1), kq_error_invalidaccess);
}

// Changes just the type tag of an otherwise usable font, so the refusal comes from the type. The
// output pointer must stay null on failure.
TEST_F(CopiedTrueType, OnlySupportedFontTypesAreCopied) {
    kq_font_type42* f = make_font(seven_glyphs().build());
    ASSERT_NE(f, nullptr);
    f->FontType = ft_user_defined;
    kq_font* c = nullptr;
    EXPECT_EQ(kq_copy_font(f, &f->FontMatrix, env.mem(), &c, -1), kq_error_rangecheck);
    EXPECT_EQ(c, nullptr);
    // Restored because the fixture still has to release this font.
    f->FontType = ft_TrueType;
}

// ---- A resident font ---------------------------------------------------------------------

bytes cfk_read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Draws a glyph at 1000 units to the em and returns its segments, with the horizontal advance from
// sbw[2] passed out separately. The path starts at the origin, and its segments are taken out
// before it is freed.
std::vector<testing::seg_rec> cfk_outline(kq_font* f, std::uint32_t gi, double* advance, kq_memory_t* mem) {
    path p;
    kx_path_init_local(&p, mem);
    EXPECT_EQ(kx_path_add_point(&p, 0, 0), 0);
    const kq_matrix m{1000, 0, 0, 1000, 0, 0};
    double sbw[4] = {};
    EXPECT_EQ(f->procs.glyph_outline(f, 0, kq_min_glyph_index + gi, &m, &p, sbw), 0) << gi;
    std::vector<testing::seg_rec> out = testing::segments_of(&p);
    kx_path_free(&p, "test");
    *advance = sbw[2];
    return out;
}

#ifdef CORVANE_HAVE_FREETYPE
// A glyph as FreeType sees it, in a form that can be compared: x and y alternating in points, one
// tag for each point, and the last point index of each contour.
struct cfk_glyph {
    std::vector<long> points;
    std::vector<char> tags;
    std::vector<short> ends;
    long advance;
    bool operator==(const cfk_glyph& o) const {
        return points == o.points && tags == o.tags && ends == o.ends && advance == o.advance;
    }
};
// Loads the listed glyphs from a font held in memory. FreeType does not copy the buffer, so file
// must stay alive until the face is closed.
std::map<std::uint32_t, cfk_glyph> cfk_freetype(const bytes& file, const std::vector<std::uint32_t>& indices) {
    std::map<std::uint32_t, cfk_glyph> out;
    FT_Library lib;
    EXPECT_EQ(FT_Init_FreeType(&lib), 0);
    FT_Face face;
    EXPECT_EQ(FT_New_Memory_Face(lib, file.data(), static_cast<FT_Long>(file.size()), 0, &face), 0);
    for (std::uint32_t gi : indices) {
        // Without scaling or hinting the coordinates are whole font units, so they can be compared
        // exactly.
        EXPECT_EQ(FT_Load_Glyph(face, gi, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING), 0) << gi;
        const FT_Outline& o = face->glyph->outline;
        cfk_glyph g;
        for (int k = 0; k < o.n_points; ++k) {
            g.points.push_back(o.points[k].x);
            g.points.push_back(o.points[k].y);
            // Keeps just the part of the tag that says whether a point is on the curve or what
            // kind of control point it is; other flag bits would disturb the comparison.
            g.tags.push_back(static_cast<char>(FT_CURVE_TAG(o.tags[k])));
        }
        g.ends.assign(o.contours, o.contours + o.n_contours);
        g.advance = face->glyph->metrics.horiAdvance;
        out[gi] = g;
    }
    // The face belongs to the library and is closed before it.
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
    return out;
}
#endif

// Copies many glyphs from an installed font, compares both fonts while the source exists, then
// destroys the source and draws the copy again against the recorded results.
TEST_F(CopiedTrueType, ResidentFontCopyOutlivesItsSource) {
    const char* file = "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf";
    if (!std::filesystem::exists(file)) GTEST_SKIP() << "the resident font files are not installed";
    dir = kq_font_dir_alloc2(env.mem(), env.mem());
    ASSERT_NE(dir, nullptr);
    // The source over bytes of its own, freed in the middle of the test.
    auto source_bytes = std::make_unique<bytes>(cfk_read_file(file));
    // Allocated here and not through make_font, so the test itself has to free it; it does so
    // before the final redraw.
    auto* f = static_cast<kq_font_type42*>(static_cast<kq_font*>(
        kq_font_base_alloc(env.mem(), &st_kq_font_type42, &kq_font_procs_default, dir, "test font")));
    ASSERT_NE(f, nullptr);
    f->FontType = ft_TrueType;
    // Fifteen bytes take the terminating zero along; the size set next counts the 14 characters
    // without it.
    std::memcpy(f->key_name.chars, "LiberationSans", 15);
    f->key_name.size = 14;
    f->font_name = f->key_name;
    // The font keeps a plain pointer to the byte vector and reads through string_proc, so both
    // must be set before the init call, and the vector must outlive the font.
    f->proc_data = source_bytes.get();
    f->string_proc = tt_testing::bytes_string_proc;
    ASSERT_EQ(kq_type42_font_init(f, 0), 0);

    kq_font* c = copy_of(f);
    ASSERT_NE(c, nullptr);
    // Glyphs 0-99 and the first twenty composite glyphs (their pieces come along).
    std::vector<std::uint32_t> asked;
    for (std::uint32_t gi = 0; gi < 100; ++gi) asked.push_back(gi);
    // Scans upward from glyph 100 and stops after twenty composites or at the end of the font.
    for (std::uint32_t gi = 100, n = 0; gi < f->numGlyphs && n < 20; ++gi) {
        const bytes g = outline_of(f, gi);
        // A glyph begins with its contour count as a signed 16-bit number; 0xffff is -1, which
        // marks a composite. The size check also passes over empty glyphs.
        if (g.size() >= 2 && g[0] == 0xff && g[1] == 0xff) {
            asked.push_back(gi);
            ++n;
        }
    }
    for (std::uint32_t gi : asked) ASSERT_EQ(kq_copy_glyph_options(f, kq_min_glyph_index + gi, c, COPY_GLYPH_BY_INDEX), 0) << gi;
    std::vector<std::uint32_t> held;
    // Reads the used flags in the copy's glyph table, so the list includes pieces that were not
    // asked for by index.
    for (std::uint32_t gi = 0; gi < data_of(c)->glyphs_size; ++gi)
        if (data_of(c)->glyphs[gi].used & COPIED_GLYPH_USED) held.push_back(gi);
    EXPECT_GT(held.size(), asked.size()) << "pieces of the composite glyphs were copied";

    // The copy's own outlines equal the source's.
    std::map<std::uint32_t, std::pair<std::vector<testing::seg_rec>, double>> drawn;
    int with_contours = 0;
    for (std::uint32_t gi : held) {
        double a = 0, b = 0;
        const auto from_source = cfk_outline(f, gi, &a, env.mem());
        const auto from_copy = cfk_outline(c, gi, &b, env.mem());
        EXPECT_EQ(from_copy, from_source) << gi;
        EXPECT_EQ(b, a) << gi;
        // Recorded from the source now, since it no longer exists when the copy is drawn again at
        // the end.
        drawn[gi] = {from_source, a};
        with_contours += from_source.empty() ? 0 : 1;
    }
    // Guards the comparison above: two empty outlines are equal too, so a run in which nothing was
    // drawn would otherwise pass.
    EXPECT_GT(with_contours, 80);

#ifdef CORVANE_HAVE_FREETYPE
    // Written by the TrueType writer, the copy reads back in FreeType as the
    // source's own subset does.
    auto write = [&](kq_font_type42* font, bytes* out) {
        // Writes the font twice: first to a stream that just counts positions, to learn the
        // length, then into a buffer of exactly that size. Both passes need the same glyph list
        // and options, or the length would not fit.
        std::vector<kq_glyph> list;
        for (std::uint32_t gi : held) list.push_back(kq_min_glyph_index + gi);
        stream count;
        s_init(&count, env.mem());
        swrite_position_only(&count);
        int code = psf_write_truetype_font(&count, font, WRITE_TRUETYPE_HVMTX, list.data(),
                                           static_cast<std::uint32_t>(list.size()), nullptr);
        // A failed counting pass returns its error before a length is taken from the stream.
        if (code < 0) return code;
        out->assign(static_cast<std::size_t>(stell(&count)), 0);
        stream s;
        s_init(&s, env.mem());
        swrite_string(&s, out->data(), static_cast<std::uint32_t>(out->size()));
        return psf_write_truetype_font(&s, font, WRITE_TRUETYPE_HVMTX, list.data(),
                                       static_cast<std::uint32_t>(list.size()), nullptr);
    };
    bytes written_copy, written_source;
    ASSERT_EQ(write(static_cast<kq_font_type42*>(c), &written_copy), 0);
    ASSERT_EQ(write(f, &written_source), 0);
    // Compares what FreeType reads from the two files, not their bytes, so the files may differ in
    // layout as long as the points, contours and advances agree.
    EXPECT_EQ(cfk_freetype(written_copy, held), cfk_freetype(written_source, held));
#endif

    // The source and its bytes go; the copy still draws the same.
    kq_purge_font_from_char_caches_completely(f);
    // The font goes before its bytes, because its proc_data still points at them.
    kq_free_object(env.mem(), f, "test font");
    source_bytes.reset();
    // An outline or advance that still depended on the source's memory would show up here, as
    // every held glyph is drawn from the copy alone.
    for (const auto& [gi, expected] : drawn) {
        double a = 0;
        EXPECT_EQ(cfk_outline(c, gi, &a, env.mem()), expected.first) << gi;
        EXPECT_EQ(a, expected.second) << gi;
    }
}

}  // namespace
}  // namespace corvane
