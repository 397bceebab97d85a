// Type 42 fonts on synthetic TrueType data: collections, the table limit,
// 'loca' repair and the glyph-length rules, FontBBox repair, metrics in
// both forms and from a component, enumeration, vertical substitution,
// pieces, names and the character flatness.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/core/errors.h"
#include "base/font/truetype_writer_test_support.h"
#include "base/state/gstate.h"
#include "base/testing/test_env.h"
#include "base/truetype/type42.h"

namespace corvane {
namespace {

using tt_testing::bytes;
using tt_testing::font_builder;

class Type42Test : public testing::env_fixture {
protected:
    std::vector<kq_font*> fonts;
    std::vector<bytes*> datas;
    void TearDown() override {
        for (kq_font* f : fonts) kq_free_object(env.mem(), f, "test font");
        for (bytes* b : datas) delete b;
        testing::env_fixture::TearDown();
    }
    kq_font_type42* make(const bytes& data, kq_rect bbox = {{0, 0}, {0, 0}}) {
        auto* f = static_cast<kq_font_type42*>(static_cast<kq_font*>(
            kq_font_base_alloc(env.mem(), &st_kq_font_type42, &kq_font_procs_default, nullptr, "test font")));
        f->FontType = ft_TrueType;
        std::memcpy(f->key_name.chars, "TestFont", 9);
        f->key_name.size = 8;
        f->FontBBox = bbox;
        auto* copy = new bytes(data);
        datas.push_back(copy);
        f->proc_data = copy;
        f->string_proc = tt_testing::bytes_string_proc;
        fonts.push_back(f);
        return f;
    }
    static font_builder basic() {
        font_builder b;
        b.glyphs = {tt_testing::simple_glyph(0, 0, 500, 700), bytes{}, tt_testing::simple_glyph(10, -20, 300, 400)};
        b.hmetrics = {{600, 0}, {250, 0}, {520, 10}};
        return b;
    }
};

TEST_F(Type42Test, CollectionsAndTheTableDirectory) {
    const font_builder b = basic();
    kq_font_type42* f = make(b.collection(2));
    ASSERT_EQ(kq_type42_font_init(f, 1), 0);
    EXPECT_EQ(f->numGlyphs, 3u);
    EXPECT_EQ(kq_type42_font_init(make(b.collection(2)), 2), kq_error_rangecheck);
    env.clear_output();
    EXPECT_EQ(kq_type42_font_init(make(b.collection(1, 0x00030000)), 0), kq_error_invalidfont);
    EXPECT_NE(env.err().find("Unknown TTC header version 00030000 in the font TestFont."), std::string::npos)
        << env.err();
    bytes otto = b.build();
    std::memcpy(otto.data(), "OTTO", 4);
    EXPECT_EQ(kq_type42_font_init(make(otto), 0), kq_error_invalidfont);
    // 40 tables are accepted, 41 are not.
    for (int extra : {34, 35}) {
        font_builder many = basic();
        for (int i = 0; i < extra; ++i) many.tables["x" + std::to_string(100 + i)] = bytes(4, 0);
        const bytes data = many.build();
        EXPECT_EQ(kq_type42_font_init(make(data), 0), extra == 34 ? 0 : kq_error_invalidfont) << 6 + extra;
    }
}

TEST_F(Type42Test, LocaLongerThanNumGlyphsWarnsAndKeepsNumGlyphs) {
    font_builder b = basic();
    b.num_glyphs = 2;   // loca describes 3 glyphs; its last entry is the glyf length
    env.clear_output();
    kq_font_type42* f = make(b.build());
    ASSERT_EQ(kq_type42_font_init(f, 0), 0);
    EXPECT_EQ(f->numGlyphs, 2u);
    EXPECT_EQ(f->trueNumGlyphs, 2u);
    const std::string err = env.err();
    EXPECT_NE(err.find("Warning: 'loca' length 4 is greater than numGlyphs 2 in the font TestFont."),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("Warning", err.find("Warning") + 1), std::string::npos);   // once
    // An entry past numGlyphs that lies inside glyf raises numGlyphs.
    font_builder c = basic();
    c.glyphs.push_back(tt_testing::simple_glyph(0, 0, 1, 1));
    c.hmetrics.push_back({100, 0});
    c.num_glyphs = 2;
    kq_font_type42* g = make(c.build());
    ASSERT_EQ(kq_type42_font_init(g, 0), 0);
    EXPECT_EQ(g->numGlyphs, 3u);
    EXPECT_EQ(g->trueNumGlyphs, 3u);
}

TEST_F(Type42Test, GlyphLengthsFromSortedOffsets) {
    // Decreasing loca: lengths come from the sorted offsets.
    font_builder b = basic();
    b.loca_format = 1;
    b.glyphs = {bytes(40, 1), bytes(30, 2), bytes(20, 3)};
    b.hmetrics = {{1, 0}};
    b.loca_override = {80, 50, 20, 10};   // glyf is 90 bytes
    kq_font_type42* f = make(b.build());
    ASSERT_EQ(kq_type42_font_init(f, 0), 0);
    // Offset order 10, 20, 50, 80, then the end of glyf.
    EXPECT_EQ(f->len_glyphs[0], 10u);
    EXPECT_EQ(f->len_glyphs[1], 30u);
    EXPECT_EQ(f->len_glyphs[2], 30u);
    EXPECT_EQ(f->len_glyphs[3], 0u);
    // Every offset beyond glyf: -10.
    font_builder c = basic();
    c.loca_format = 1;
    c.glyphs = {bytes(8, 0)};
    c.hmetrics = {{1, 0}};
    c.loca_override = {100, 50, 200};
    EXPECT_EQ(kq_type42_font_init(make(c.build()), 0), kq_error_invalidfont);
}

TEST_F(Type42Test, TheTwoThousandByteRule) {
    // One pair out of order; glyph 0's loca-order length is 1500 (kept even
    // though glyph 2 starts 1000 bytes after it), glyph 1's 2500 (replaced).
    font_builder b = basic();
    b.loca_format = 1;
    b.glyphs = {bytes(6000, 0)};
    b.hmetrics = {{1, 0}};
    b.loca_override = {0, 1500, 1000, 3500, 5000};
    kq_font_type42* f = make(b.build());
    ASSERT_EQ(kq_type42_font_init(f, 0), 0);
    EXPECT_EQ(f->len_glyphs[0], 1500u);   // kept: the next glyph in offset order starts at 1000
    EXPECT_EQ(f->len_glyphs[2], 500u);    // loca order gives 2500: the distance to 1500 instead
    EXPECT_EQ(f->len_glyphs[1], 2000u);   // negative in loca order: the distance to 3500
    EXPECT_EQ(f->len_glyphs[3], 1500u);
}

TEST_F(Type42Test, FontBBoxRepair) {
    const font_builder b = basic();
    kq_font_type42* f = make(b.build(), {{-0.6, 0}, {1, 1}});
    ASSERT_EQ(kq_type42_font_init(f, 0), 0);
    EXPECT_FLOAT_EQ(f->FontBBox.p.x, -0.1f);
    EXPECT_FLOAT_EQ(f->FontBBox.p.y, -0.2f);
    EXPECT_FLOAT_EQ(f->FontBBox.q.x, 0.9f);
    EXPECT_FLOAT_EQ(f->FontBBox.q.y, 0.8f);
    kq_font_type42* g = make(b.build(), {{-0.4, -0.2}, {1, 1}});
    ASSERT_EQ(kq_type42_font_init(g, 0), 0);
    EXPECT_EQ(g->FontBBox.p.x, -0.4);
    EXPECT_EQ(g->FontBBox.q.y, 1);
}

TEST_F(Type42Test, MetricsLongShortAndFromAComponent) {
    font_builder b = basic();
    b.glyphs.push_back(tt_testing::composite_glyph({{0, 0}, {2, 0x0200}}));   // uses glyph 2's metrics
    b.hmetrics = {{600, 5}, {250, -7}};
    b.short_lsbs = {33, 44};
    kq_font_type42* f = make(b.build());
    ASSERT_EQ(kq_type42_font_init(f, 0), 0);
    float sbw[8] = {};
    ASSERT_EQ(kq_type42_default_get_metrics(f, 1, 0, sbw), 0);
    EXPECT_FLOAT_EQ(sbw[0], -0.007f);
    EXPECT_FLOAT_EQ(sbw[2], 0.25f);
    ASSERT_EQ(kq_type42_default_get_metrics(f, 2, 0, sbw), 0);   // short form
    EXPECT_FLOAT_EQ(sbw[0], 0.033f);
    EXPECT_FLOAT_EQ(sbw[2], 0.25f);   // the last long advance
    ASSERT_EQ(kq_type42_default_get_metrics(f, 3, 0, sbw), 0);   // USE_MY_METRICS -> glyph 2
    EXPECT_FLOAT_EQ(sbw[0], 0.033f);
    ASSERT_EQ(kq_type42_default_get_metrics(f, 2, 2, sbw), 0);   // box only
    EXPECT_FLOAT_EQ(sbw[4], 0.01f);
    EXPECT_FLOAT_EQ(sbw[5], -0.02f);
    EXPECT_FLOAT_EQ(sbw[6], 0.3f);
    EXPECT_FLOAT_EQ(sbw[7], 0.4f);
    EXPECT_EQ(kq_type42_default_get_metrics(f, 1, 1, sbw), kq_error_rangecheck);   // no vmtx
    EXPECT_EQ(kq_type42_default_get_metrics(f, 4, 0, sbw), kq_error_invalidfont);  // beyond numGlyphs
    // numMetrics 0 and unitsPerEm 0: -15 and no division by zero.
    font_builder z = basic();
    z.hmetrics.clear();
    z.short_lsbs = {1, 2, 3};
    z.units_per_em = 0;
    kq_font_type42* g = make(z.build());
    ASSERT_EQ(kq_type42_font_init(g, 0), 0);
    EXPECT_EQ(g->unitsPerEm, 1024u);
    EXPECT_EQ(kq_type42_default_get_metrics(g, 0, 0, sbw), kq_error_rangecheck);
}

// Components that give their glyph its metrics are followed along a chain,
// never back into it and never deeper than composites nest: a glyph that
// names itself, or a cycle of such glyphs, takes its own metrics entry.
TEST_F(Type42Test, MetricsFromComponentsNeverRunInACircle) {
    font_builder b = basic();
    // 3: itself.  4 -> 5 -> 4.  6 -> 7 -> 2 (a proper chain).  8 .. 8 + 39:
    // each the next, deeper than composites nest.
    b.glyphs.push_back(tt_testing::composite_glyph({{0, 0}, {3, 0x0200}}));
    b.glyphs.push_back(tt_testing::composite_glyph({{5, 0x0200}}));
    b.glyphs.push_back(tt_testing::composite_glyph({{4, 0x0200}}));
    b.glyphs.push_back(tt_testing::composite_glyph({{7, 0x0200}}));
    b.glyphs.push_back(tt_testing::composite_glyph({{2, 0x0200}}));
    const int deep = 40;
    for (int k = 0; k < deep; ++k)
        b.glyphs.push_back(tt_testing::composite_glyph({{static_cast<std::uint32_t>(8 + k + 1), 0x0200}}));
    b.glyphs.push_back(tt_testing::simple_glyph(0, 0, 10, 10));
    b.hmetrics.clear();
    for (int g = 0; g < static_cast<int>(b.glyphs.size()); ++g) b.hmetrics.push_back({100 + g, g});
    kq_font_type42* f = make(b.build());
    ASSERT_EQ(kq_type42_font_init(f, 0), 0);
    // A font whose metrics procedure is the default one, and one whose
    // procedure wraps it (as a PDL font's does): both end.
    struct wrapped {
        static int get_metrics(kq_font_type42* pf, std::uint32_t gi, int mode, float sbw[8]) {
            return kq_type42_default_get_metrics(pf, gi, mode, sbw);
        }
    };
    for (bool wrap : {false, true}) {
        f->get_metrics = wrap ? wrapped::get_metrics : kq_type42_default_get_metrics;
        auto advance = [&](std::uint32_t gi) {
            float sbw[8] = {};
            EXPECT_EQ(kq_type42_get_metrics(f, gi, sbw), 0) << gi;
            return static_cast<int>(std::lround(sbw[2] * 1000));
        };
        EXPECT_EQ(advance(3), 103) << "itself: its own entry";
        EXPECT_EQ(advance(4), 105) << "4 takes 5's metrics; 5 cannot go back to 4";
        EXPECT_EQ(advance(5), 104);
        EXPECT_EQ(advance(6), 102) << "a proper chain is followed to its end";
        // 8 follows the chain as deep as composites nest, then stops at
        // the entry of the glyph reached there.
        const int a = advance(8);
        EXPECT_GT(a, 108);
        EXPECT_LT(a, 108 + deep);
    }
}

TEST_F(Type42Test, EnumerationSkipsEmptyGlyphsAndPiecesAreCounted) {
    font_builder b = basic();
    b.glyphs.push_back(tt_testing::composite_glyph({{0, 0}, {2, 0}}));
    b.hmetrics.push_back({700, 0});
    kq_font_type42* f = make(b.build());
    ASSERT_EQ(kq_type42_font_init(f, 0), 0);
    std::vector<kq_glyph> seen;
    int index = 0;
    kq_glyph g;
    while (f->procs.enumerate_glyph(f, &index, GLYPH_SPACE_INDEX, &g) == 0 && index != 0) seen.push_back(g);
    EXPECT_EQ(seen, (std::vector<kq_glyph>{0xc0000000u, 0xc0000002u, 0xc0000003u}));
    kq_glyph pieces[4] = {};
    kq_glyph_info_t info{};
    info.pieces = pieces;
    ASSERT_EQ(kq_type42_glyph_info(f, 0xc0000003u, nullptr, GLYPH_INFO_WIDTH0 | GLYPH_INFO_NUM_PIECES | GLYPH_INFO_PIECES,
                                   &info),
              0);
    EXPECT_EQ(info.num_pieces, 2);
    EXPECT_EQ(pieces[0], 0xc0000000u);
    EXPECT_EQ(pieces[1], 0xc0000002u);
    EXPECT_FLOAT_EQ(static_cast<float>(info.width[0].x), 0.7f);
    EXPECT_EQ(info.members & 0x19, 0x19);
    EXPECT_EQ(kq_type42_glyph_info(f, kq_no_glyph, nullptr, GLYPH_INFO_WIDTH0, &info), kq_error_undefined);
}

// Component records of each size (word arguments; one, two and four
// scale values) are stepped over exactly, and a record cut short ends the
// list: the pieces counted and the metrics a marked component gives agree,
// and metrics taken from glyph bytes already held are the procedure's.
TEST_F(Type42Test, ComponentRecordsOfEachSizeGivePiecesAndMetrics) {
    auto composite = [](const std::vector<bytes>& records) {
        bytes g;
        tt_testing::put16(g, 0xffff);
        for (int i = 0; i < 4; ++i) tt_testing::put16(g, 0);
        for (const bytes& r : records) g.insert(g.end(), r.begin(), r.end());
        return g;
    };
    auto record = [](std::uint32_t flags, std::uint32_t glyph, std::size_t extra) {
        bytes r;
        tt_testing::put16(r, flags | 0x0002);
        tt_testing::put16(r, glyph);
        r.insert(r.end(), extra, 0);
        return r;
    };
    struct comp_case {
        bytes glyph;
        std::vector<kq_glyph> pieces;
        int advance;   // in thousandths: 520 from glyph 2, else the glyph's own entry
    };
    const comp_case cases[] = {
        {composite({record(0x0021, 0, 4), record(0x0200, 2, 2)}), {0, 2}, 520},       // word arguments
        {composite({record(0x0028, 0, 2 + 2), record(0x0200, 2, 2)}), {0, 2}, 520},   // one scale value
        {composite({record(0x0060, 0, 2 + 4), record(0x0200, 2, 2)}), {0, 2}, 520},   // two
        {composite({record(0x00a0, 0, 2 + 8), record(0x0200, 2, 2)}), {0, 2}, 520},   // four
        {composite({record(0x00a0, 0, 2 + 6)}), {}, 900},                                // cut in the scale
        {composite({record(0x0020, 0, 2), record(0x0201, 2, 2)}), {0}, 900},            // cut in the arguments
        {composite({record(0x0020, 0, 2), record(0x0000, 2, 2)}), {0, 2}, 900},         // none marked
    };
    font_builder b = basic();
    for (const comp_case& c : cases) {
        b.glyphs.push_back(c.glyph);
        b.hmetrics.push_back({900, 0});
    }
    kq_font_type42* f = make(b.build());
    ASSERT_EQ(kq_type42_font_init(f, 0), 0);
    for (std::uint32_t k = 0; k < std::size(cases); ++k) {
        const std::uint32_t gi = 3 + k;
        SCOPED_TRACE(gi);
        kq_glyph pieces[4] = {};
        kq_glyph_info_t info{};
        info.pieces = pieces;
        ASSERT_EQ(kq_type42_glyph_info(f, kq_min_glyph_index + gi, nullptr, GLYPH_INFO_NUM_PIECES | GLYPH_INFO_PIECES, &info), 0);
        ASSERT_EQ(info.num_pieces, static_cast<int>(cases[k].pieces.size()));
        for (std::size_t i = 0; i < cases[k].pieces.size(); ++i) EXPECT_EQ(pieces[i], kq_min_glyph_index + cases[k].pieces[i]);
        kq_glyph_data_t gd;
        ASSERT_EQ(f->get_outline(f, gi, &gd), 0);
        for (int mode : {0, 1, 2}) {
            float by_proc[8] = {}, held[8] = {};
            const int code = kq_type42_default_get_metrics(f, gi, mode, by_proc);
            EXPECT_EQ(kq_type42_metrics_of_glyph(f, gi, mode, gd.bits.data, gd.bits.size, held), code) << mode;
            for (int i = 0; i < 8; ++i) EXPECT_EQ(held[i], by_proc[i]) << mode << " " << i;
            if (mode == 0) {
                EXPECT_EQ(code, 0);
                EXPECT_EQ(std::lround(held[2] * 1000), cases[k].advance);
            }
            if (mode == 1) {
                EXPECT_EQ(code, kq_error_rangecheck) << "no vertical metrics";
            }
        }
        kq_glyph_data_free(&gd, "test");
    }
}

bytes gsub_table(int format) {
    using tt_testing::put16;
    // Header, one lookup of type 1 with one subtable; coverage format 1 of
    // glyphs 2 and 5; substitutes 7 and 9.
    bytes t;
    put16(t, 1);
    put16(t, 0);
    put16(t, 0);   // script list
    put16(t, 0);   // feature list
    put16(t, 10);  // lookup list at 10
    // lookup list
    put16(t, 1);
    put16(t, 4);   // lookup at 10 + 4 = 14
    // lookup
    put16(t, 1);   // type 1
    put16(t, 0);   // flags
    put16(t, 1);   // one subtable
    put16(t, 8);   // subtable at 14 + 8 = 22
    // subtable
    put16(t, static_cast<std::uint32_t>(format));
    put16(t, 10);  // coverage at 22 + 10
    put16(t, 2);   // glyph count
    put16(t, 7);
    put16(t, 9);
    // coverage
    put16(t, 1);
    put16(t, 2);
    put16(t, 2);
    put16(t, 5);
    return t;
}

TEST_F(Type42Test, VerticalSubstitution) {
    for (int format : {1, 2}) {
        font_builder b = basic();
        b.tables["GSUB"] = gsub_table(format);
        kq_font_type42* f = make(b.build());
        ASSERT_EQ(kq_type42_font_init(f, 0), 0);
        ASSERT_NE(f->gsub, nullptr);
        EXPECT_EQ(kq_type42_substitute_glyph_index_vertical(f, 5, 1, 0), format == 1 ? 5u : 9u);
        EXPECT_EQ(kq_type42_substitute_glyph_index_vertical(f, 2, 1, 0), format == 1 ? 2u : 7u);
        EXPECT_EQ(kq_type42_substitute_glyph_index_vertical(f, 3, 1, 0), 3u);
        EXPECT_EQ(kq_type42_substitute_glyph_index_vertical(f, 5, 0, 0), 5u);
    }
    // A GSUB whose offsets run past its end substitutes nothing.
    font_builder b = basic();
    bytes bad = gsub_table(2);
    bad.resize(30);
    b.tables["GSUB"] = bad;
    kq_font_type42* f = make(b.build());
    ASSERT_EQ(kq_type42_font_init(f, 0), 0);
    EXPECT_EQ(kq_type42_substitute_glyph_index_vertical(f, 5, 1, 0), 5u);
}

TEST_F(Type42Test, NamesAndEmbeddingRights) {
    using tt_testing::put16;
    font_builder b = basic();
    bytes name;
    put16(name, 0);
    put16(name, 2);
    put16(name, 6 + 24);
    // platform 3 first, then platform 1: the smaller platform wins.
    const std::string win = "Wide", mac = "Fam";
    for (auto [platform, off, len] : {std::tuple{3u, 0u, 4u}, std::tuple{1u, 4u, 3u}}) {
        put16(name, platform);
        put16(name, 0);
        put16(name, 0);
        put16(name, 1);   // family name
        put16(name, len);
        put16(name, off);
    }
    name.insert(name.end(), win.begin(), win.end());
    name.insert(name.end(), mac.begin(), mac.end());
    b.tables["name"] = name;
    bytes os2(10, 0);
    tt_testing::set16(os2, 8, 8);
    b.tables["OS/2"] = os2;
    kq_font_type42* f = make(b.build());
    ASSERT_EQ(kq_type42_font_init(f, 0), 0);
    kq_font_info_t info{};
    ASSERT_EQ(kq_type42_font_info(f, nullptr, FONT_INFO_FAMILY_NAME | FONT_INFO_FULL_NAME | FONT_INFO_EMBEDDING_RIGHTS,
                                  &info),
              0);
    ASSERT_TRUE(info.members & FONT_INFO_FAMILY_NAME);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.FamilyName.data), info.FamilyName.size), "Fam");
    EXPECT_FALSE(info.members & FONT_INFO_FULL_NAME);
    EXPECT_EQ(info.EmbeddingRights, 8);
}

TEST(CharFlatness, BelowAFifthIsZero) {
    kq_imager_state pis = kx_imager_state_template();
    pis.flatness = 1;
    pis.ctm = {};
    pis.ctm.xx = 190;
    pis.ctm.yy = -400;
    EXPECT_EQ(kq_char_flatness(&pis, 1.0), 0.0);
    pis.ctm.xx = 200;
    EXPECT_NEAR(kq_char_flatness(&pis, 1.0), 0.2, 1e-9);
    pis.ctm.xy = 100;   // a skewed matrix: the smallest nonzero of all four
    pis.ctm.yx = 300;
    EXPECT_EQ(kq_char_flatness(&pis, 1.0), 0.0);
    pis.flatness = 0.1f;
    pis.ctm = {};
    pis.ctm.xx = pis.ctm.yy = 1000;
    EXPECT_EQ(kq_char_flatness(&pis, 1.0), 0.0);   // the state's flatness is smaller
}

}  // namespace
}  // namespace corvane
