// Copies of the PDL TrueType fonts, as the PDF writer makes them: a copy
// answers glyph metrics in both writing modes as its source does, so that
// glyphs it holds already are found the same when shown again, also in
// writing mode 1 by a font without vertical metrics.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/font/char_cache.h"
#include "base/font/cid_font.h"
#include "base/font/cmap.h"
#include "base/fontwrite/copied_font.h"
#include "base/stream/iodev.h"
#include "base/testing/test_env.h"
#include "base/truetype/type42.h"
#include "pl/pl_dict.h"
#include "pl/pl_font.h"
#include "pl/pl_resident_fonts.h"

namespace corvane {
namespace {

class pdl_font_copies : public testing::env_fixture {
protected:
    void SetUp() override {
        ASSERT_EQ(kq_iodev_init(env.mem()), 0);
        dir = kq_font_dir_alloc2(env.mem(), env.mem());
        ASSERT_NE(dir, nullptr);
        pl_dict_init(&dict, env.mem(), pl_free_font);
        ASSERT_EQ(pl_load_built_in_fonts("%rom%ttfonts/", env.mem(), &dict, dir, 1, true), 1);
        std::uint8_t key[pl_resident_xl_key_size];
        const std::uint32_t size = pl_resident_font_key(0, true, key);
        void* value = nullptr;
        ASSERT_TRUE(pl_dict_lookup(&dict, key, size, &value, false, nullptr));
        ASSERT_EQ(pl_load_resident_font_data_from_file(env.mem(), static_cast<pl_font_t*>(value)), 0);
        kq_font* f = static_cast<pl_font_t*>(value)->pfont;
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(f->FontType, ft_TrueType);
        tt = static_cast<kq_font_type42*>(f);
    }
    void TearDown() override {
        for (kq_font* c : copies) {
            kq_purge_font_from_char_caches_completely(c);
            kq_free_object(env.mem(), c, "test copy");
        }
        for (kq_font_cid2* c : cids) {
            kq_purge_font_from_char_caches_completely(c);
            kq_free_object(env.mem(), c, "test");
        }
        pl_dict_release(&dict);
        if (dir) kq_font_dir_free(dir);
        kq_iodev_finit(env.mem());
        env_fixture::TearDown();
    }

    // The glyph index of a Unicode character, from the font's own cmap.
    std::uint32_t glyph_index(std::uint32_t unicode) {
        kq_cmap_t* cmap = nullptr;
        EXPECT_EQ(kq_cmap_from_type42_cmap(&cmap, tt, 0, env.mem()), 0);
        if (!cmap) return 0;
        const std::uint8_t s[2] = {static_cast<std::uint8_t>(unicode >> 8), static_cast<std::uint8_t>(unicode)};
        const kq_const_string str{s, 2};
        std::uint32_t index = 0, fidx = 0;
        kq_char chr = 0;
        kq_glyph glyph = kq_no_glyph;
        EXPECT_EQ(kq_cmap_decode_next(cmap, &str, &index, &fidx, &chr, &glyph), 0);
        kq_cmap_free(cmap);
        return static_cast<std::uint32_t>(glyph - kq_min_cid_glyph);
    }

    kq_font_dir* dir = nullptr;
    pl_dict_t dict{};
    kq_font_type42* tt = nullptr;
    std::vector<kq_font*> copies;
    std::vector<kq_font_cid2*> cids;
};

// The resident font has no vertical metrics.  For the font itself and its
// CIDFontType 2 forms in both writing modes: a glyph copied into the copy
// has the same widths and vertical vector there in each writing mode, and
// the copy takes it again (the PDF writer reuses its font resource).
TEST_F(pdl_font_copies, CopiesAnswerMetricsAsTheirSourceInBothWritingModes) {
    ASSERT_EQ(tt->metrics[1].length, 0u);
    const std::uint32_t gids[] = {glyph_index('A'), glyph_index('g'), glyph_index(0xc5)};   // a composite last
    for (std::uint32_t gid : gids) ASSERT_NE(gid, 0u);
    struct row {
        const char* what;
        int cid_wmode;   // -1: the TrueType font itself
    };
    for (const row r : {row{"TrueType", -1}, row{"CIDFontType 2, WMode 0", 0}, row{"CIDFontType 2, WMode 1", 1}}) {
        SCOPED_TRACE(r.what);
        kq_font* src = tt;
        kq_glyph base = kq_min_glyph_index;
        if (r.cid_wmode >= 0) {
            kq_font_cid2* cid = nullptr;
            ASSERT_EQ(kq_font_cid2_from_type42(&cid, tt, r.cid_wmode, env.mem()), 0);
            cids.push_back(cid);
            src = cid;
            base = kq_min_cid_glyph;   // identity CID map: CID = glyph index
        }
        kq_font* copy = nullptr;
        ASSERT_GE(kq_copy_font(src, &src->FontMatrix, env.mem(), &copy, -1), 0);
        copies.push_back(copy);
        for (std::uint32_t gid : gids) {
            SCOPED_TRACE(gid);
            kq_glyph glyph = base + gid;
            const int options = r.cid_wmode < 0 ? COPY_GLYPH_BY_INDEX : 0;
            ASSERT_EQ(kq_copy_glyph_options(src, glyph, copy, options), 0);
            const kq_matrix identity{1, 0, 0, 1, 0, 0};
            const int members = GLYPH_INFO_WIDTH0 | GLYPH_INFO_WIDTH1 | GLYPH_INFO_VVECTOR1;
            kq_glyph_info_t a{}, b{};
            ASSERT_GE(src->procs.glyph_info(src, glyph, &identity, members, &a), 0);
            ASSERT_GE(copy->procs.glyph_info(copy, glyph, &identity, members, &b), 0);
            EXPECT_EQ(a.members & members, b.members & members);
            for (int m = 0; m < 2; ++m) {
                EXPECT_FLOAT_EQ(a.width[m].x, b.width[m].x) << "width " << m;
                EXPECT_FLOAT_EQ(a.width[m].y, b.width[m].y) << "width " << m;
            }
            EXPECT_FLOAT_EQ(a.v.x, b.v.x);
            EXPECT_FLOAT_EQ(a.v.y, b.v.y);
            // Shown again: the copy holds it already and takes it.
            EXPECT_EQ(kq_copied_can_copy_glyphs(copy, src, &glyph, 1, sizeof(kq_glyph), 1), 1);
        }
    }
}

}  // namespace
}  // namespace corvane
