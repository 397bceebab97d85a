// CIDFontType 0 fonts in the show loop: each glyph is built with its
// subfont's FontMatrix composed with the CID font's (and, under a Type 0
// font, with the parent's), whether the CID font sits under a Type 0 font
// and its subfont changes mid-string, or is shown directly by glyph.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/core/errors.h"
#include "base/font/cid_font.h"
#include "base/font/font_test_support.h"
#include "base/font/show.h"
#include "base/font/text.h"
#include "base/font/type0.h"
#include "base/path/path_construct.h"
#include "base/state/paint_ops.h"
#include "base/type1/t1_interp.h"

namespace corvane {
namespace {

// What one build saw: the glyph and the linear part of the CTM (the
// character matrix the show loop built the glyph with).
struct cid_show_build {
    kq_glyph glyph;
    float xx, xy, yx, yy;
};
std::vector<cid_show_build>* g_cid_show_builds = nullptr;

// Records the build, declares a width of one unit without caching (so that
// every glyph is built) and fills the glyph-space unit square.
int cid_show_build_char(kq_text_enum_t* pte, kq_state* pgs, kq_font*, kq_char, kq_glyph glyph) {
    g_cid_show_builds->push_back({glyph, pgs->ctm.xx, pgs->ctm.xy, pgs->ctm.yx, pgs->ctm.yy});
    int code = kq_setcharwidth(pte, pgs, 1, 0);
    if (code < 0) return code;
    const kq_rect r{{0, 0}, {1, 1}};
    code = kq_rectappend(pgs, &r, 1);
    return code < 0 ? code : kq_fill(pgs);
}

// CID n: subfont n % 2; no glyph data from CID 100 on, nor for CID 0 when
// the font's CIDCount is 1 (a font whose CID 0 has no subfont either).
int cid_show_glyph_data(kq_font_base* font, kq_glyph glyph, kq_glyph_data_t* pgd, int* pfidx) {
    const kq_glyph cid = glyph - kq_min_cid_glyph;
    if (cid >= 100 || (cid == 0 && static_cast<kq_font_cid0*>(font)->cidata.CIDCount == 1))
        return kq_error_rangecheck;
    kq_glyph_data_from_null(pgd);
    *pfidx = static_cast<int>(cid % 2);
    return 0;
}

class cid_show : public testing::env_fixture {
protected:
    kq_font_dir* dir = nullptr;
    font_testing::mem_page page;
    std::vector<cid_show_build> builds;
    kq_font_cid0* cid0 = nullptr;
    kq_font_type1* subs[2] = {nullptr, nullptr};
    kq_font_type0* root = nullptr;
    kq_cmap_t* identity = nullptr;

    void SetUp() override {
        g_cid_show_builds = &builds;
        dir = kq_font_dir_alloc2(env.mem(), env.mem());
        ASSERT_NE(dir, nullptr);
        page.make(env.mem(), 96, 40, 1);
        page.set_color(1);
        ASSERT_EQ(kq_setfilladjust(page.pgs, 0, 0), 0);
        const kq_matrix sub_matrices[2] = {{4, 0, 0, 4, 0, 0}, {8, 0, 0, 2, 0, 0}};
        for (int i = 0; i < 2; ++i) {
            subs[i] = static_cast<kq_font_type1*>(static_cast<kq_font*>(kq_font_base_alloc(
                env.mem(), &st_kq_font_type1, &kq_font_procs_default, dir, "cid show test font")));
            ASSERT_NE(subs[i], nullptr);
            subs[i]->FontType = ft_encrypted2;
            subs[i]->FontMatrix = sub_matrices[i];
        }
        kq_font_procs procs = kq_font_procs_default;
        procs.build_char = cid_show_build_char;
        cid0 = static_cast<kq_font_cid0*>(static_cast<kq_font*>(
            kq_font_base_alloc(env.mem(), &st_kq_font_cid0, &procs, dir, "cid show test font")));
        ASSERT_NE(cid0, nullptr);
        cid0->FontType = ft_CID_encrypted;
        cid0->FontMatrix = {0.5f, 0, 0, 0.5f, 0, 0};
        cid0->FontBBox = {{0, 0}, {1, 1}};
        cid0->cidata.CIDCount = 120;
        cid0->cidata.glyph_data = cid_show_glyph_data;
        cid0->cidata.FDArray = subs;
        cid0->cidata.FDArray_size = 2;
    }
    void TearDown() override {
        if (root) {
            kq_cmap_free(const_cast<kq_cmap_t*>(root->CMap));
            kq_free_object(env.mem(), root->Encoding, "test");
            kq_free_object(env.mem(), root->FDepVector, "test");
            kq_free_object(env.mem(), root, "test");
        }
        page.release();
        kq_free_object(env.mem(), cid0, "cid show test font");
        for (kq_font_type1* s : subs) kq_free_object(env.mem(), s, "cid show test font");
        kq_font_dir_free(dir);
        g_cid_show_builds = nullptr;
        testing::env_fixture::TearDown();
    }
    int run(kq_font* font, kq_text_params_t& t) {
        builds.clear();
        EXPECT_EQ(kq_setfont(page.pgs, font), 0);
        EXPECT_EQ(kq_moveto(page.pgs, 10, 20), 0);
        kq_text_enum_t* pte = nullptr;
        int code = kq_text_begin(page.pgs, &t, env.mem(), &pte);
        if (code < 0) return code;
        for (int guard = 0; guard < 100; ++guard) {
            code = kq_text_process(pte);
            if (code != 2) break;
        }
        kq_text_release(pte, "test");
        return code;
    }
    // Inked pixels of the page, then the page cleared.
    int ink() {
        int n = 0;
        for (int y = 0; y < page.height; ++y)
            for (int x = 0; x < page.width; ++x) n += static_cast<int>(page.pixel(x, y));
        std::memset(page.dev->bitmap, 0, static_cast<std::size_t>(page.dev->raster) * page.height);
        return n;
    }
};

void expect_scales(const std::vector<cid_show_build>& got, const std::vector<std::pair<float, float>>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("glyph " + std::to_string(i));
        EXPECT_FLOAT_EQ(got[i].xx, want[i].first);
        EXPECT_FLOAT_EQ(got[i].yy, want[i].second);
        EXPECT_EQ(got[i].xy, 0);
        EXPECT_EQ(got[i].yx, 0);
    }
}

// Under a Type 0 font scaled by 2: CID 5 (subfont 1) is built at
// 8 x 0.5 x 2 by 2 x 0.5 x 2, CID 4 (subfont 0) at 4 x 0.5 x 2 both ways,
// and the change of subfont between neighbouring glyphs is followed.
TEST_F(cid_show, a_composite_font_builds_each_glyph_with_its_subfont_matrix) {
    const kq_matrix scale2{2, 0, 0, 2, 0, 0};
    ASSERT_EQ(kq_font_type0_from_cidfont(&root, cid0, 0, &scale2, env.mem()), 0);
    const std::uint8_t codes[6] = {0, 5, 0, 4, 0, 5};
    kq_text_params_t t{};
    t.operation = TEXT_FROM_STRING | TEXT_DO_DRAW | TEXT_RETURN_WIDTH;
    t.data.bytes = codes;
    t.size = 6;
    ASSERT_EQ(run(root, t), 0);
    expect_scales(builds, {{8, 2}, {4, 4}, {8, 2}});
    EXPECT_EQ(builds[0].glyph, kq_min_cid_glyph + 5);
    // The unit squares on the page: 8 x 2 + 4 x 4 + 8 x 2 pixels.
    EXPECT_EQ(ink(), 16 + 16 + 16);
    // Only the last glyph, alone: one 8 x 2 square.
    t.data.bytes = codes + 4;
    t.size = 2;
    ASSERT_EQ(run(root, t), 0);
    expect_scales(builds, {{8, 2}});
    EXPECT_EQ(ink(), 16);
}

// Shown directly, the CID font takes the subfont of the (first) glyph; a
// glyph without data takes CID 0's subfont; with neither the show cannot
// begin.
TEST_F(cid_show, a_cid_font_shown_by_glyph_takes_the_glyphs_subfont) {
    struct glyph_case {
        kq_glyph glyph;
        float xx, yy;
    };
    const glyph_case cases[] = {
        {kq_min_cid_glyph + 5, 4, 1},     // subfont 1: 8 x 0.5, 2 x 0.5
        {kq_min_cid_glyph + 4, 2, 2},     // subfont 0: 4 x 0.5
        {kq_min_cid_glyph + 101, 2, 2},   // no data: CID 0, subfont 0
    };
    for (const glyph_case& c : cases) {
        SCOPED_TRACE(c.glyph - kq_min_cid_glyph);
        kq_text_params_t t{};
        t.operation = TEXT_FROM_SINGLE_GLYPH | TEXT_DO_DRAW | TEXT_RETURN_WIDTH;
        t.data.d_glyph = c.glyph;
        t.size = 1;
        ASSERT_EQ(run(cid0, t), 0);
        expect_scales(builds, {{c.xx, c.yy}});
    }
    const kq_glyph glyphs[2] = {kq_min_cid_glyph + 7, kq_min_cid_glyph + 9};
    kq_text_params_t t{};
    t.operation = TEXT_FROM_GLYPHS | TEXT_DO_DRAW | TEXT_RETURN_WIDTH;
    t.data.glyphs = glyphs;
    t.size = 2;
    ASSERT_EQ(run(cid0, t), 0);
    expect_scales(builds, {{4, 1}, {4, 1}});

    cid0->cidata.CIDCount = 1;   // now CID 0 has no subfont either
    t.operation = TEXT_FROM_SINGLE_GLYPH | TEXT_DO_DRAW | TEXT_RETURN_WIDTH;
    t.data.d_glyph = kq_min_cid_glyph + 101;
    t.size = 1;
    EXPECT_EQ(run(cid0, t), kq_error_invalidfont);
    EXPECT_TRUE(builds.empty());
    // An FDArray entry that is missing is no subfont.
    cid0->cidata.CIDCount = 120;
    kq_font_type1* kept = subs[1];
    subs[1] = nullptr;
    t.data.d_glyph = kq_min_cid_glyph + 5;
    EXPECT_EQ(run(cid0, t), kq_error_invalidfont);
    subs[1] = kept;
}

}  // namespace
}  // namespace corvane
