// The TrueType bridge: the reader over a Type 42 font, and glyph outlines in
// the four grid-fit modes with the warnings of the TrueType layer.
#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include <cstring>
#include <filesystem>

#include "base/truetype/ttf_bridge_test_support.h"
#include "base/fill/spot_analyzer.h"
#include "base/truetype/ttf_test_support.h"
#include "base/type1/t1_hinter.h"

namespace corvane {
namespace {

using namespace bridge_testing;
using ::testing::HasSubstr;

// ---- Reader -----------------------------------------------------------------------

// A string procedure that hands out at most 3 bytes at a time.
int piecewise_string_proc(kq_font_type42* f, std::uint64_t offset, std::uint32_t length, const std::uint8_t** pdata) {
    const auto* b = static_cast<const tt_testing::bytes*>(f->proc_data);
    if (offset > b->size() || length > b->size() - offset) return kq_error_rangecheck;
    *pdata = b->data() + offset;
    return length > 3 ? 3 : 0;
}

ttf_testing::synth_font square_font() {
    ttf_testing::synth_font sf;
    sf.glyphs.push_back(ttf_testing::simple_glyph({}));
    sf.glyphs.push_back(ttf_testing::simple_glyph(
        {{{100, 0, true}, {100, 700, true}, {530, 700, true}, {530, 0, true}}}));
    return sf;
}

class BridgeReader : public testing::env_fixture {
protected:
    t42_font f;
    kx_ttfReader* r = nullptr;
    void SetUp() override {
        ASSERT_EQ(f.make(env.mem(), square_font().build()), 0);
        r = kx_ttfReader__create(env.mem());
        ASSERT_NE(r, nullptr);
        kx_ttfReader__set_font(r, f.font);
    }
    void TearDown() override {
        kx_ttfReader__destroy(r);
        f.release();
        testing::env_fixture::TearDown();
    }
};

TEST_F(BridgeReader, GlyphReadsPastTheEndGiveZerosUntilReset) {
    const std::uint8_t* p = nullptr;
    int size = 0;
    ASSERT_TRUE(r->LoadGlyph(r, 1, &p, &size));
    ASSERT_GT(size, 10);
    EXPECT_FALSE(r->LoadGlyph(r, 1, &p, &size));   // one glyph at a time
    EXPECT_EQ(ttfReader__Short(r), 1);              // one contour
    EXPECT_EQ(r->Tell(r), 2);
    EXPECT_FALSE(r->Eof(r));
    r->Seek(r, size - 1);
    std::uint8_t buf[4] = {1, 2, 3, 4};
    r->Read(r, buf, 4);
    EXPECT_EQ(r->Error(r), kq_error_invalidfont);
    EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + 4), std::vector<std::uint8_t>(4, 0));
    r->Seek(r, 0);
    std::memset(buf, 7, sizeof buf);
    r->Read(r, buf, 2);   // sticky: still zeros
    EXPECT_EQ(buf[1], 0);
    r->ReleaseGlyph(r, 1);
    kx_ttfReader__Reset(r);
    EXPECT_EQ(r->Error(r), 0);
    EXPECT_TRUE(r->LoadGlyph(r, 1, &p, &size));
    r->ReleaseGlyph(r, 1);
}

TEST_F(BridgeReader, FontDataComesPieceByPieceAndErrorsStick) {
    f.font->string_proc = piecewise_string_proc;
    std::uint8_t buf[12];
    r->Seek(r, 0);
    r->Read(r, buf, 12);
    EXPECT_EQ(r->Error(r), 0);
    EXPECT_EQ(0, std::memcmp(buf, f.data.data(), 12));
    EXPECT_EQ(r->Tell(r), 12);
    EXPECT_FALSE(r->Eof(r));   // never in font-data mode
    r->Seek(r, static_cast<std::int32_t>(f.data.size()) - 2);
    r->Read(r, buf, 4);
    EXPECT_EQ(r->Error(r), kq_error_rangecheck);
    EXPECT_EQ(buf[0], 0);
}

TEST_F(BridgeReader, MetricsAreRoundedFontUnits) {
    std::int16_t sb = 0;
    std::uint16_t adv = 0;
    ASSERT_EQ(r->get_metrics(r, 1, false, &sb, &adv), 0);
    EXPECT_EQ(sb, 100);
    EXPECT_EQ(adv, 500);
    EXPECT_LT(r->get_metrics(r, 1, true, &sb, &adv), 0);   // no vertical metrics
}

TEST_F(BridgeReader, MetricsOfTheGlyphHeldAreTheFontsOwn) {
    // While the reader holds a glyph, its metrics are those the font's
    // procedure gives, whether that is the default one or its own, and the
    // glyph stays where the reader was in it.
    struct own {
        static int get_metrics(kq_font_type42*, std::uint32_t, int, float sbw[8]) {
            sbw[0] = 0.25f, sbw[1] = 0, sbw[2] = 0.75f, sbw[3] = 0;
            return 0;
        }
    };
    const struct {
        const char* what;
        int (*proc)(kq_font_type42*, std::uint32_t, int, float*);
        std::int16_t sb;
        std::uint16_t adv;
    } cases[] = {{"default", kq_type42_default_get_metrics, 100, 500}, {"own", own::get_metrics, 250, 750}};
    for (const auto& c : cases) {
        f.font->get_metrics = c.proc;
        const std::uint8_t* p = nullptr;
        int size = 0;
        std::int16_t sb = 0;
        std::uint16_t adv = 0;
        for (int held : {0, 1}) {
            if (held) {
                ASSERT_TRUE(r->LoadGlyph(r, 1, &p, &size)) << c.what;
                r->Seek(r, 4);
            }
            ASSERT_EQ(r->get_metrics(r, 1, false, &sb, &adv), 0) << c.what;
            EXPECT_EQ(sb, c.sb) << c.what << (held ? ", glyph held" : "");
            EXPECT_EQ(adv, c.adv) << c.what << (held ? ", glyph held" : "");
        }
        EXPECT_EQ(r->Tell(r), 4) << c.what;
        EXPECT_EQ(r->Error(r), 0) << c.what;
        r->ReleaseGlyph(r, 1);
    }
    f.font->get_metrics = kq_type42_default_get_metrics;
}

// ---- Outlines and modes --------------------------------------------------------------

std::vector<seg_rec> segments_of_ops(const std::vector<ttf_testing::path_op>& ops) {
    std::vector<seg_rec> out;
    fixed sx = 0, sy = 0;
    auto fx = [](double v) { return static_cast<fixed>(v * 256); };
    for (const auto& op : ops) {
        switch (op.kind) {
            case 'M':
                sx = fx(op.p[0].x), sy = fx(op.p[0].y);
                out.push_back({s_start, {sx, sy, 0, 0, 0, 0}});
                break;
            case 'L': out.push_back({s_line, {fx(op.p[0].x), fx(op.p[0].y), 0, 0, 0, 0}}); break;
            case 'C':
                out.push_back({s_curve, {fx(op.p[2].x), fx(op.p[2].y), fx(op.p[0].x), fx(op.p[0].y), fx(op.p[1].x),
                                         fx(op.p[1].y)}});
                break;
            case 'Z': out.push_back({s_line_close, {sx, sy, 0, 0, 0, 0}}); break;
        }
    }
    return out;
}

class BridgeModes : public testing::env_fixture {
protected:
    // A new grid-fit mode, with the font's pairs opened again for it.
    static void set_mode(t42_font& f, int mode) {
        ASSERT_EQ(kq_purge_font_from_char_caches_completely(f.font), 0);
        ASSERT_EQ(kq_setgridfittt(f.dir, mode), 0);
    }
    const char* sans = "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf";
    std::vector<seg_rec> outline(t42_font& f, int gi, double ppem, bool design_grid = false, int* code = nullptr,
                                 double tx = 0, double ty = 0) {
        path p;
        kx_path_init_local(&p, env.mem());
        const kq_matrix m{static_cast<float>(ppem), 0, 0, static_cast<float>(ppem), static_cast<float>(tx),
                          static_cast<float>(ty)};
        const int c = f.outline(gi, m, &p, design_grid);
        if (code) *code = c;
        else EXPECT_EQ(c, 0) << "glyph " << gi;
        auto segs = segments_of(&p);
        kx_path_free(&p, "test");
        return segs;
    }
    // The glyph index of a character through 'cmap' (FreeType is not needed:
    // Liberation's format 4 subtable is searched here).
    static int glyph_of(const std::vector<std::uint8_t>& d, int ch) {
        auto u16 = [&](std::size_t o) { return (d[o] << 8) | d[o + 1]; };
        auto u32 = [&](std::size_t o) { return (static_cast<std::size_t>(u16(o)) << 16) | static_cast<std::size_t>(u16(o + 2)); };
        const int n = u16(4);
        std::size_t cmap = 0;
        for (int i = 0; i < n; ++i)
            if (std::memcmp(&d[12 + 16 * i], "cmap", 4) == 0) cmap = u32(12 + 16 * i + 8);
        const int nsub = u16(cmap + 2);
        for (int i = 0; i < nsub; ++i) {
            const std::size_t st = cmap + u32(cmap + 4 + 8 * i + 4);
            if (u16(cmap + 4 + 8 * i) != 3 || u16(cmap + 4 + 8 * i + 2) != 1 || u16(st) != 4) continue;
            const int segx2 = u16(st + 6);
            const std::size_t ends = st + 14, starts = ends + segx2 + 2, deltas = starts + segx2,
                              ranges = deltas + segx2;
            for (int s = 0; s < segx2 / 2; ++s) {
                if (ch > u16(ends + 2 * s) || ch < u16(starts + 2 * s)) continue;
                const int ro = u16(ranges + 2 * s);
                if (ro == 0) return (ch + u16(deltas + 2 * s)) & 0xffff;
                const int g = u16(ranges + 2 * s + ro + 2 * (ch - u16(starts + 2 * s)));
                return g ? (g + u16(deltas + 2 * s)) & 0xffff : 0;
            }
        }
        return 0;
    }
};

TEST_F(BridgeModes, Mode1RunsTheFontProgramsAtTheDeviceSize) {
    if (!std::filesystem::exists(sans)) GTEST_SKIP() << sans << " is not installed";
    t42_font f;
    ASSERT_EQ(f.make(env.mem(), read_file(sans)), 0);
    set_mode(f, 1);
    ttf_testing::open_font ref(f.data, false, 12);
    ASSERT_EQ(ref.open_result, 0);
    int hinted_differs = 0;
    for (const char ch : std::string("Hamburgefontsiv")) {
        const int gi = glyph_of(f.data, ch);
        ASSERT_GT(gi, 0);
        ttf_testing::recording_export e;
        ASSERT_EQ(ref.outline(gi, &e, FloatMatrix{1, 0, 0, 1, 0, 0}), 0);
        const auto ours = outline(f, gi, 12);
        EXPECT_EQ(ours, segments_of_ops(e.ops)) << ch;
        set_mode(f, 0);
        if (!(outline(f, gi, 12) == ours)) ++hinted_differs;
        set_mode(f, 1);
    }
    EXPECT_GE(hinted_differs, 10);   // the programs move points at 12 pixels per em
    EXPECT_EQ(env.err(), "");
    f.release();
}

TEST_F(BridgeModes, Mode2PutsTheStemsOfAnUprightLOnWholePixels) {
    if (!std::filesystem::exists(sans)) GTEST_SKIP() << sans << " is not installed";
    t42_font f;
    ASSERT_EQ(f.make(env.mem(), read_file(sans)), 0);
    const int l = glyph_of(f.data, 'l');
    ASSERT_GT(l, 0);
    for (const double ppem : {11.0, 13.0, 17.0, 23.0}) {
        SCOPED_TRACE(ppem);
        auto vertical_xs = [](const std::vector<seg_rec>& segs) {
            std::vector<fixed> xs;
            for (std::size_t i = 1; i < segs.size(); ++i)
                if ((segs[i].type == s_line || segs[i].type == s_line_close) && segs[i].v[0] == segs[i - 1].v[0] &&
                    segs[i].v[1] != segs[i - 1].v[1])
                    xs.push_back(segs[i].v[0]);
            return xs;
        };
        set_mode(f, 0);
        const auto plain = vertical_xs(outline(f, l, ppem, false, nullptr, 100, 50));
        set_mode(f, 2);
        const auto fitted = vertical_xs(outline(f, l, ppem, false, nullptr, 100, 50));
        ASSERT_EQ(plain.size(), 2u);
        ASSERT_EQ(fitted.size(), 2u);
        EXPECT_TRUE(plain[0] % 256 != 0 || plain[1] % 256 != 0) << "already on the grid unfitted";
        EXPECT_EQ(fitted[0] % 256, 0) << fitted[0];
        EXPECT_EQ(fitted[1] % 256, 0) << fitted[1];
        // Within a pixel of where the outline has them.
        EXPECT_LE(std::abs(fitted[0] - plain[0]), 256);
        EXPECT_LE(std::abs(fitted[1] - plain[1]), 256);
        EXPECT_GE(std::abs(fitted[1] - fitted[0]), 256);
    }
    f.release();
}

// Grid fitting looks up the poles near each stem's edges, and the stems
// sharing an edge, in sorted tables instead of walking every pole of every
// stem and comparing every pair of stems: the outlines are the same as with
// the plain walks, for the glyphs of a real font and for a glyph of many
// bars (where the plain walks are quadratic).
TEST_F(BridgeModes, Mode2IndexedStemWalksGiveThePlainWalksOutlines) {
    struct plain_walks_off {
        ~plain_walks_off() { t1_hinter_plain_walks = false; }
    } reset;
    auto both = [&](t42_font& f, int gi, double ppem, double tx) {
        t1_hinter_plain_walks = true;
        const auto plain = outline(f, gi, ppem, false, nullptr, tx, 0.5);
        t1_hinter_plain_walks = false;
        const auto indexed = outline(f, gi, ppem, false, nullptr, tx, 0.5);
        return std::make_pair(plain, indexed);
    };
    {
        ttf_testing::synth_font sf;
        std::vector<std::vector<ttf_testing::synth_point>> bars;
        for (int k = 0; k < 300; ++k) {
            const int x = 7 * k, top = 700 - (k % 5) * 40;   // bars of a few heights, some sharing edges
            bars.push_back({{x, 0, true}, {x, top, true}, {x + 3, top, true}, {x + 3, 0, true}});
        }
        sf.glyphs.push_back({});
        sf.glyphs.push_back(ttf_testing::simple_glyph(bars));
        sf.maxPoints = sf.maxCompositePoints = 1200;
        sf.maxContours = sf.maxCompositeContours = 300;
        t42_font f;
        ASSERT_EQ(f.make(env.mem(), sf.build(), "Bars"), 0);
        set_mode(f, 2);
        for (const double ppem : {90.0, 143.0, 301.0}) {
            const auto [plain, indexed] = both(f, 1, ppem, 0.3);
            ASSERT_GT(plain.size(), 1200u);
            EXPECT_TRUE(plain == indexed) << ppem;
        }
        f.release();
    }
    if (!std::filesystem::exists(sans)) GTEST_SKIP() << sans << " is not installed";
    t42_font f;
    ASSERT_EQ(f.make(env.mem(), read_file(sans)), 0);
    set_mode(f, 2);
    int glyphs = 0, differ = 0;
    for (int gi = 1; gi < static_cast<int>(f.font->numGlyphs); gi += 7) {
        for (const double ppem : {13.0, 29.0}) {
            const auto [plain, indexed] = both(f, gi, ppem, 0.25 * (gi % 4));
            differ += !(plain == indexed);
            ++glyphs;
        }
    }
    EXPECT_GT(glyphs, 500);
    EXPECT_EQ(differ, 0) << "of " << glyphs;
    f.release();
}

TEST_F(BridgeModes, Mode3FitsOnlyGlyphsWhoseProgramsFail) {
    // Glyph 1 has a program that fails (DEBUG), glyph 2 the same square
    // without one.  At 12.3 pixels per em the square's edges fall between
    // pixels unless fitted.
    ttf_testing::synth_font sf = square_font();
    sf.glyphs[1] = ttf_testing::simple_glyph({{{100, 0, true}, {100, 700, true}, {530, 700, true}, {530, 0, true}}},
                                             {0xB0, 0, 0x4F});
    sf.glyphs.push_back(ttf_testing::simple_glyph({{{100, 0, true}, {100, 700, true}, {530, 700, true}, {530, 0, true}}}));
    t42_font f;
    ASSERT_EQ(f.make(env.mem(), sf.build(), "SquareFont"), 0);
    auto on_grid = [](const std::vector<seg_rec>& segs) {
        for (const auto& s : segs)
            if (s.v[0] % 256 || s.v[1] % 256) return false;
        return !segs.empty();
    };
    set_mode(f, 3);
    EXPECT_TRUE(on_grid(outline(f, 1, 12.3)));    // failed: fitted
    EXPECT_FALSE(on_grid(outline(f, 2, 12.3)));   // ran: as the program left it
    EXPECT_THAT(env.take_err(),
                HasSubstr("Failed to interpret TT instructions for glyph index 1 of font SquareFont."));
    // Mode 1 draws the failed glyph as it is; the warning is not repeated.
    set_mode(f, 1);
    EXPECT_FALSE(on_grid(outline(f, 1, 12.3)));
    set_mode(f, 2);      // mode 2 fits every glyph
    EXPECT_TRUE(on_grid(outline(f, 2, 12.3)));
    EXPECT_EQ(env.err(), "");
    f.release();
}

TEST_F(BridgeModes, DiagonalProjectionWarnsOncePerFontOnlyOffTheDesignGrid) {
    ttf_testing::synth_font sf = square_font();
    sf.glyphs.push_back(ttf_testing::simple_glyph({{{0, 0, true}, {0, 100, true}, {100, 100, true}, {100, 0, true}}},
                                                  {0xB9, 0x2D, 0x41, 0x2D, 0x41, 0x0A, 0xB0, 1, 0x2F}));
    t42_font f;
    ASSERT_EQ(f.make(env.mem(), sf.build(), "DiagonalFont"), 0);
    set_mode(f, 0);
    const auto plain = outline(f, 2, 12);
    EXPECT_EQ(env.err(), "");   // on the design grid: silent
    set_mode(f, 1);
    const auto device = outline(f, 2, 12);   // unhinted: the same outline up to rounding
    ASSERT_EQ(device.size(), plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i)
        for (int k = 0; k < 6; ++k) EXPECT_NEAR(device[i].v[k], plain[i].v[k], 2) << i;
    outline(f, 2, 20);
    const std::string err = env.take_err();
    EXPECT_THAT(err, HasSubstr("Some glyphs of the font DiagonalFont requires a patented True Type interpreter."));
    EXPECT_EQ(err.find("patented"), err.rfind("patented"));   // once
    f.release();
}

TEST_F(BridgeModes, FailingControlValueProgramWarnsOnceAndSwitchesProgramsOff) {
    ttf_testing::synth_font sf = square_font();
    sf.prep = {0xB0, 0, 0x4F};   // DEBUG: fails at every size
    // A glyph program that would move the square's left edge by a pixel.
    sf.glyphs[1] = ttf_testing::simple_glyph({{{100, 0, true}, {100, 700, true}, {530, 700, true}, {530, 0, true}}},
                                             {0xB0, 3, 0xB0, 64, 0x38});   // SHPIX point 3 by 64 along x
    t42_font f;
    ASSERT_EQ(f.make(env.mem(), sf.build(), "BadPrepFont"), 0);
    set_mode(f, 1);
    const auto a = outline(f, 1, 20);
    const auto b = outline(f, 1, 30);
    const std::string err = env.take_err();
    EXPECT_THAT(err, HasSubstr("Failed to interpret TT instructions in font BadPrepFont. Continue ignoring "
                               "instructions of the font."));
    EXPECT_EQ(err.find("Failed"), err.rfind("Failed"));   // once for the font, not per pair
    // Unhinted: the contour starts at its last point, 530 units, where the
    // outline puts it (the program would have moved it a whole pixel).
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    EXPECT_NEAR(a[0].v[0], 530 * 20 * 256 / 1000, 4);
    EXPECT_NEAR(b[0].v[0], 530 * 30 * 256 / 1000, 4);
    f.release();
}

TEST_F(BridgeModes, TinySizesAreFitOnlyWhenNotAskedForTheDesignGrid) {
    ttf_testing::synth_font sf = square_font();
    t42_font f;
    ASSERT_EQ(f.make(env.mem(), sf.build()), 0);
    set_mode(f, 0);
    const auto plain = outline(f, 1, 1.5, true);
    set_mode(f, 2);
    EXPECT_EQ(outline(f, 1, 1.5, true), plain);
    const auto fitted = outline(f, 1, 1.5, false);
    EXPECT_NE(fitted, plain);
    for (const auto& s : fitted) EXPECT_EQ(s.v[0] % 256, 0);
    f.release();
}

TEST_F(BridgeModes, PairsShareTheDirectoryObjectsAndGiveThemBack) {
    t42_font f;
    ASSERT_EQ(f.make(env.mem(), square_font().build()), 0);
    outline(f, 1, 12);
    outline(f, 1, 20);
    ASSERT_NE(f.dir->tt_interpreter, nullptr);
    ASSERT_NE(f.dir->spot_analyzer, nullptr);
    EXPECT_EQ(f.dir->tt_interpreter->lock, 2);
    EXPECT_EQ(f.dir->spot_analyzer->lock, 2);
    EXPECT_EQ(kq_purge_font_from_char_caches_completely(f.font), 0);
    EXPECT_EQ(f.dir->tt_interpreter, nullptr);
    EXPECT_EQ(f.dir->spot_analyzer, nullptr);
    EXPECT_EQ(f.dir->tt_memory, nullptr);
    // An unknown signature while opening: -28.
    t42_font g;
    ASSERT_EQ(g.make(env.mem(), square_font().build()), 0);
    g.data[0] = 'x';
    path p;
    kx_path_init_local(&p, env.mem());
    EXPECT_EQ(g.outline(1, kq_matrix{12, 0, 0, 12, 0, 0}, &p), kq_error_unregistered);
    // The pair is kept without objects: the next use fails the same way.
    EXPECT_EQ(g.outline(1, kq_matrix{12, 0, 0, 12, 0, 0}, &p), kq_error_unregistered);
    EXPECT_EQ(g.dir->tt_interpreter, nullptr);
    kx_path_free(&p, "test");
    g.release();
    f.release();
}

}  // namespace
}  // namespace corvane
