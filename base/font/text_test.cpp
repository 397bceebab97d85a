// Text operations end to end on a memory page with a test font whose
// build procedure declares its box with setcachedevice and fills a
// rectangle: cache hits and builds, the interpreters' operations, widths,
// intervening operations, charpaths, errors and oversampling.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "base/core/errors.h"
#include "base/device/bbox_device.h"
#include "base/font/font_test_support.h"
#include "base/font/show.h"
#include "base/font/text.h"
#include "base/path/path.h"
#include "base/path/path_construct.h"
#include "base/state/paint_ops.h"

namespace corvane {
namespace {

// What the test font's build procedure does, per test.
struct build_plan {
    std::map<kq_glyph, int> builds;   // builds per glyph
    float box[4] = {0, 0, 0.8f, 0.8f};
    double width = 1.0;
    bool use_setcharwidth = false;
    bool set_width_twice = false;
    int second_set_result = 0;
    int set_cache_result = -99;
    kq_rect fill_override{{0, 0}, {0, 0}};
    bool use_override = false;
    bool fill_circle = false;   // a disc of radius 0.4 around (0.5, 0.5), in curves
};
build_plan* g_plan = nullptr;

// Glyph 'A' fills (0.1,0.1)-(0.7,0.7); other glyphs (0.1,0.1)-(0.4,0.7).
kq_rect glyph_rect(kq_glyph g) {
    return g == 'A' ? kq_rect{{0.1, 0.1}, {0.7, 0.7}} : kq_rect{{0.1, 0.1}, {0.4, 0.7}};
}

int test_build_char(kq_text_enum_t* pte, kq_state* pgs, kq_font*, kq_char, kq_glyph glyph) {
    build_plan& p = *g_plan;
    p.builds[glyph]++;
    int code;
    if (p.use_setcharwidth) {
        code = kq_setcharwidth(pte, pgs, p.width, 0);
    } else {
        const float w[6] = {static_cast<float>(p.width), 0, p.box[0], p.box[1], p.box[2], p.box[3]};
        code = kq_setcachedevice_float(pte, pgs, w);
    }
    p.set_cache_result = code;
    if (code < 0) return code;
    if (p.set_width_twice) {
        p.second_set_result = kq_setcharwidth(pte, pgs, p.width, 0);
    }
    if (p.fill_circle) {
        const double k = 0.4 * 0.5523;   // control distance of a quarter circle
        code = kq_moveto(pgs, 0.9, 0.5);
        if (code >= 0) code = kq_curveto(pgs, 0.9, 0.5 + k, 0.5 + k, 0.9, 0.5, 0.9);
        if (code >= 0) code = kq_curveto(pgs, 0.5 - k, 0.9, 0.1, 0.5 + k, 0.1, 0.5);
        if (code >= 0) code = kq_curveto(pgs, 0.1, 0.5 - k, 0.5 - k, 0.1, 0.5, 0.1);
        if (code >= 0) code = kq_curveto(pgs, 0.5 + k, 0.1, 0.9, 0.5 - k, 0.9, 0.5);
        return code < 0 ? code : kq_fill(pgs);
    }
    // Appended and filled as a path, as outline builders do (a fill inside a
    // charpath appends the outline instead).
    const kq_rect r = p.use_override ? p.fill_override : glyph_rect(glyph);
    code = kq_rectappend(pgs, &r, 1);
    return code < 0 ? code : kq_fill(pgs);
}

kq_glyph identity_encode(kq_font*, kq_char chr, kq_glyph_space_t) { return chr; }

class TextTest : public testing::env_fixture {
protected:
    kq_font_dir* dir = nullptr;
    kq_font_base* font = nullptr;
    font_testing::mem_page page;
    build_plan plan;

    void SetUp() override {
        g_plan = &plan;
        dir = kq_font_dir_alloc2(env.mem(), env.mem());
        ASSERT_NE(dir, nullptr);
        font = make_font(ft_user_defined);
        page.make(env.mem(), 96, 40, 1);
        page.set_color(1);
        ASSERT_EQ(kq_setfilladjust(page.pgs, 0, 0), 0);
        ASSERT_EQ(kq_setfont(page.pgs, font), 0);
    }
    void TearDown() override {
        page.release();
        for (kq_font* f : fonts) kq_free_object(env.mem(), f, "test font");
        kq_font_dir_free(dir);
        g_plan = nullptr;
        testing::env_fixture::TearDown();
    }
    std::vector<kq_font*> fonts;
    kq_font_base* make_font(int font_type) {
        kq_font_procs procs = kq_font_procs_default;
        procs.build_char = test_build_char;
        procs.encode_char = identity_encode;
        kq_font_base* f = kq_font_base_alloc(env.mem(), &st_kq_font_base, &procs, dir, "test font");
        f->FontType = font_type;
        f->FontMatrix = {10, 0, 0, 10, 0, 0};
        f->FontBBox = {{0, 0}, {1, 1}};
        fonts.push_back(f);
        return f;
    }
    // Runs a text operation to the end, collecting the process results.
    int run(kq_text_params_t& t, std::vector<int>* results = nullptr, int caching = 1) {
        kq_text_enum_t* pte = nullptr;
        int code = kq_text_begin(page.pgs, &t, env.mem(), &pte);
        if (code < 0) return code;
        if (caching != 1) static_cast<kq_show_enum*>(pte)->caching = caching;
        for (int guard = 0; guard < 100; ++guard) {
            code = kq_text_process(pte);
            if (results) results->push_back(code);
            if (code != 2) break;
        }
        kq_text_release(pte, "test");
        return code;
    }
    int show(const char* s, std::uint32_t op = 0x20401, int caching = 1, std::vector<int>* results = nullptr) {
        kq_text_params_t t{};
        t.operation = op;
        t.data.bytes = reinterpret_cast<const std::uint8_t*>(s);
        t.size = static_cast<std::uint32_t>(std::strlen(s));
        return run(t, results, caching);
    }
    std::vector<unsigned> pixels() const {
        std::vector<unsigned> v;
        for (int y = 0; y < page.height; ++y)
            for (int x = 0; x < page.width; ++x) v.push_back(page.pixel(x, y));
        return v;
    }
    // The expected page: each glyph's rectangle filled at its origin.
    std::vector<unsigned> expected(const char* s, double x0, double y0, double advance) {
        font_testing::mem_page ref;
        ref.make(env.mem(), page.width, page.height, 1);
        ref.set_color(1);
        kq_setfilladjust(ref.pgs, 0, 0);
        for (const char* c = s; *c; ++c) {
            kq_rect r = glyph_rect(static_cast<kq_glyph>(*c));
            const double ox = x0 + advance * static_cast<double>(c - s);
            kq_rect d{{ox + r.p.x * 10, y0 + r.p.y * 10}, {ox + r.q.x * 10, y0 + r.q.y * 10}};
            EXPECT_EQ(kq_rectfill(ref.pgs, &d, 1), 0);
        }
        std::vector<unsigned> v;
        for (int y = 0; y < ref.height; ++y)
            for (int x = 0; x < ref.width; ++x) v.push_back(ref.pixel(x, y));
        ref.release();
        return v;
    }
    kq_point current_point() {
        kq_point p{};
        EXPECT_EQ(kq_currentpoint(page.pgs, &p), 0);
        return p;
    }
};

TEST_F(TextTest, ShowPaintsFromTheCacheAndBuildsEachGlyphOnce) {
    ASSERT_EQ(kq_moveto(page.pgs, 2, 20), 0);
    ASSERT_EQ(show("ABA"), 0);
    EXPECT_EQ(plan.builds['A'], 1);
    EXPECT_EQ(plan.builds['B'], 1);
    EXPECT_EQ(plan.set_cache_result, 1);   // cached
    const auto want = expected("ABA", 2, 20, 10);
    EXPECT_EQ(pixels(), want);
    EXPECT_NE(std::count(want.begin(), want.end(), 1u), 0);
    EXPECT_DOUBLE_EQ(current_point().x, 32);
    EXPECT_EQ(dir->char_cache.table_count, 2u);

    // Caching -1 (emboldened PCL XL text): three builds, the same pixels.
    std::memset(page.dev->bitmap, 0, static_cast<std::size_t>(page.dev->raster) * page.height);
    kq_font_dir_free(dir);
    dir = kq_font_dir_alloc2(env.mem(), env.mem());
    font->dir = dir;
    font->is_cached = 0;
    plan.builds.clear();
    ASSERT_EQ(kq_moveto(page.pgs, 2, 20), 0);
    ASSERT_EQ(show("ABA", 0x20401, -1), 0);
    EXPECT_EQ(plan.builds['A'], 2);
    EXPECT_EQ(plan.builds['B'], 1);
    EXPECT_EQ(plan.set_cache_result, 0);   // not cached
    EXPECT_EQ(pixels(), want);
    EXPECT_EQ(dir->char_cache.table_count, 0u);
}

TEST_F(TextTest, InterpreterOperationsOneCharacterAtATime) {
    // PCL5: 0x20404 (chars, draw), one character per operation.
    ASSERT_EQ(kq_moveto(page.pgs, 2, 20), 0);
    for (kq_char c : {kq_char{'A'}, kq_char{'B'}, kq_char{'A'}}) {
        kq_text_params_t t{};
        t.operation = 0x20404;
        t.data.chars = &c;
        t.size = 1;
        ASSERT_EQ(run(t), 0);
    }
    EXPECT_EQ(plan.builds['A'], 1);
    EXPECT_EQ(pixels(), expected("ABA", 2, 20, 10));
    // PCL XL: 0x20504 with escapements as replaced widths (x only).
    std::memset(page.dev->bitmap, 0, static_cast<std::size_t>(page.dev->raster) * page.height);
    ASSERT_EQ(kq_moveto(page.pgs, 2, 20), 0);
    const kq_char chars[3] = {'A', 'B', 'A'};
    const float xw[3] = {12, 12, 12};
    kq_text_params_t t{};
    t.operation = 0x20504;
    t.data.chars = chars;
    t.size = 3;
    t.x_widths = xw;
    t.widths_size = 3;
    ASSERT_EQ(run(t), 0);
    EXPECT_EQ(pixels(), expected("ABA", 2, 20, 12));
    EXPECT_DOUBLE_EQ(current_point().x, 38);
    // Too few widths: -15 when the fourth is asked for.
    const kq_char four[4] = {'A', 'A', 'A', 'A'};
    t.data.chars = four;
    t.size = 4;
    EXPECT_EQ(run(t), kq_error_rangecheck);
}

TEST_F(TextTest, CharpathAppendsTheOutlineInsteadOfDrawing) {
    ASSERT_EQ(kq_moveto(page.pgs, 2, 20), 0);
    const kq_char c = 'A';
    kq_text_params_t t{};
    t.operation = 0x22004;   // chars, true charpath
    t.data.chars = &c;
    t.size = 1;
    ASSERT_EQ(run(t), 0);
    for (unsigned v : pixels()) ASSERT_EQ(v, 0u);
    kq_fixed_rect box;
    ASSERT_EQ(kx_path_bbox(page.pgs->path, &box), 0);
    // The glyph's rectangle at its origin (2, 20), then a moveto to the
    // advanced point.
    EXPECT_EQ(box.p.x, 3 * 256);
    EXPECT_EQ(box.p.y, 21 * 256);
    EXPECT_EQ(box.q.x, 9 * 256);
    EXPECT_EQ(box.q.y, 27 * 256);
    EXPECT_EQ(page.pgs->path->subpath_count, 1);
    EXPECT_DOUBLE_EQ(current_point().x, 12);
    EXPECT_EQ(dir->char_cache.table_count, 0u);   // outlines are never cached
}

TEST_F(TextTest, UncacheableType3GlyphIsClippedToItsBox) {
    kq_setcacheupper(dir, 0);   // nothing but empty glyphs fits
    plan.use_override = true;
    plan.fill_override = {{0, 0}, {1, 1}};
    plan.box[2] = plan.box[3] = 0.5f;
    ASSERT_EQ(kq_moveto(page.pgs, 10, 10), 0);
    ASSERT_EQ(show("A"), 0);
    EXPECT_EQ(plan.set_cache_result, 0);
    int painted = 0;
    for (int y = 0; y < page.height; ++y)
        for (int x = 0; x < page.width; ++x)
            if (page.pixel(x, y)) {
                ++painted;
                // The clip is the cache box: the glyph's 5 pixels plus the
                // 3-pixel margin every cached box gets.
                EXPECT_TRUE(x >= 10 && x < 18 && y >= 10 && y < 18) << x << "," << y;
            }
    EXPECT_EQ(painted, 64);
    // A font of another type is drawn unclipped.
    kq_font_base* t1 = make_font(1);
    ASSERT_EQ(kq_setfont(page.pgs, t1), 0);
    ASSERT_EQ(kq_moveto(page.pgs, 40, 10), 0);
    ASSERT_EQ(show("A"), 0);
    int wide = 0;
    for (int y = 0; y < page.height; ++y)
        for (int x = 40; x < page.width; ++x) wide += page.pixel(x, y) ? 1 : 0;
    EXPECT_EQ(wide, 100);
}

TEST_F(TextTest, OutlineGlyphDrawsTheSamePixelsCachedOrNot) {
    // A coarse page flatness: a curved glyph filled with it would be a
    // polygon, and one filled finely in the cache would not.
    ASSERT_EQ(kq_setflat(page.pgs, 3.0), 0);
    plan.fill_circle = true;
    plan.box[2] = plan.box[3] = 1.0f;
    kq_font_base* outline = make_font(1);
    outline->FontMatrix = {36, 0, 0, 36, 0, 0};
    ASSERT_EQ(kq_setfont(page.pgs, outline), 0);
    auto draw = [&](int caching) {
        std::memset(page.dev->bitmap, 0, static_cast<std::size_t>(page.dev->raster) * page.height);
        EXPECT_EQ(kq_moveto(page.pgs, 20.3, 2), 0);
        EXPECT_EQ(show("A", 0x20401, caching), 0);
        return pixels();
    };
    const std::vector<unsigned> cached = draw(1);
    ASSERT_EQ(dir->char_cache.table_count, 1u);
    EXPECT_EQ(plan.set_cache_result, 1);
    kq_purge_font_from_char_caches_forced(outline, true);
    const std::vector<unsigned> direct = draw(0);
    EXPECT_EQ(plan.set_cache_result, 0);
    EXPECT_EQ(dir->char_cache.table_count, 0u);
    int ink = 0;
    for (unsigned v : direct) ink += v ? 1 : 0;
    EXPECT_GT(ink, 600);   // a disc of radius 14.4 pixels: about 651
    EXPECT_LT(ink, 700);
    EXPECT_EQ(cached, direct);
}

TEST_F(TextTest, StringwidthCshowKshowAndRenderMode3) {
    // Empty stringwidth: (0, 0), current point unchanged.
    ASSERT_EQ(kq_moveto(page.pgs, 5, 6), 0);
    kq_text_enum_t* pte = nullptr;
    ASSERT_EQ(kq_stringwidth_begin(page.pgs, nullptr, 0, env.mem(), &pte), 0);
    ASSERT_EQ(kq_text_process(pte), 0);
    kq_point w{1, 1};
    kq_text_total_width(pte, &w);
    EXPECT_EQ(w.x, 0);
    EXPECT_EQ(w.y, 0);
    kq_text_release(pte, "test");
    EXPECT_DOUBLE_EQ(current_point().x, 5);
    // Stringwidth of "AB": 20 across, nothing drawn, point unchanged.
    ASSERT_EQ(kq_stringwidth_begin(page.pgs, reinterpret_cast<const std::uint8_t*>("AB"), 2, env.mem(), &pte), 0);
    ASSERT_EQ(kq_text_process(pte), 0);
    kq_text_total_width(pte, &w);
    EXPECT_DOUBLE_EQ(w.x, 20);
    kq_text_release(pte, "test");
    EXPECT_DOUBLE_EQ(current_point().x, 5);
    for (unsigned v : pixels()) ASSERT_EQ(v, 0u);

    std::vector<int> r;
    ASSERT_EQ(show("ABA", 0x10201, 1, &r), 0);   // cshow
    EXPECT_EQ(r, (std::vector<int>{2, 2, 2, 0}));
    r.clear();
    ASSERT_EQ(show("ABA", 0x30401, 1, &r), 0);   // kshow
    EXPECT_EQ(r, (std::vector<int>{2, 2, 0}));
    EXPECT_DOUBLE_EQ(current_point().x, 35);

    // Text rendering mode 3: 0x60201, the point advances, nothing is marked.
    std::memset(page.dev->bitmap, 0, static_cast<std::size_t>(page.dev->raster) * page.height);
    ASSERT_EQ(kq_settextrenderingmode(page.pgs, 3), 0);
    ASSERT_EQ(kq_moveto(page.pgs, 2, 20), 0);
    ASSERT_EQ(kq_show_begin(page.pgs, reinterpret_cast<const std::uint8_t*>("AB"), 2, env.mem(), &pte), 0);
    EXPECT_EQ(pte->text.operation, 0x60201u);
    ASSERT_EQ(kq_text_process(pte), 0);
    kq_text_release(pte, "test");
    EXPECT_DOUBLE_EQ(current_point().x, 22);
    for (unsigned v : pixels()) ASSERT_EQ(v, 0u);
}

TEST_F(TextTest, BeginErrors) {
    kq_text_enum_t* pte = nullptr;
    // No current point: -14, also for empty text; with one, the empty text ends at once.
    EXPECT_EQ(show(""), kq_error_nocurrentpoint);
    ASSERT_EQ(kq_moveto(page.pgs, 1, 1), 0);
    EXPECT_EQ(show(""), 0);
    // Bad operation bits.
    const std::uint8_t s[2] = {'A', 'A'};
    struct row {
        std::uint32_t op;
        std::uint32_t size;
    } rows[] = {{0x410, 2}, {0x541, 1}, {0x601, 1}, {0x400, 1}, {0x403, 1}};
    for (const row& rw : rows) {
        kq_text_params_t t{};
        t.operation = rw.op;
        t.data.bytes = s;
        t.size = rw.size;
        EXPECT_EQ(kq_text_begin(page.pgs, &t, env.mem(), &pte), kq_error_rangecheck) << std::hex << rw.op;
    }
    // A zero FontMatrix: -23 unless FontType 3.
    font->FontMatrix = {0, 0, 0, 0, 0, 0};
    ASSERT_EQ(kq_show_begin(page.pgs, s, 0, env.mem(), &pte), 0);
    kq_text_release(pte, "test");
    kq_font_base* t1 = make_font(1);
    t1->FontMatrix = {0, 0, 0, 0, 0, 0};
    kq_setfont(page.pgs, t1);
    EXPECT_EQ(kq_show_begin(page.pgs, s, 1, env.mem(), &pte), kq_error_undefinedresult);
    // Paired replaced widths.
    const float w[5] = {1, 2, 3, 4, 5};
    kq_text_params_t t{};
    t.x_widths = t.y_widths = w;
    t.widths_size = 5;
    kq_point p;
    ASSERT_EQ(kq_text_replaced_width(&t, 1, &p), 0);
    EXPECT_EQ(p.x, 3);
    EXPECT_EQ(p.y, 4);
    EXPECT_EQ(kq_text_replaced_width(&t, 2, &p), kq_error_rangecheck);
    // xyshow with too few widths.
    EXPECT_EQ(kq_xyshow_begin(page.pgs, s, 2, w, nullptr, 1, env.mem(), &pte), kq_error_rangecheck);
}

TEST_F(TextTest, MetricsCallsAreCheckedAndWidthIsSetOnce) {
    plan.use_setcharwidth = true;
    plan.set_width_twice = true;
    ASSERT_EQ(kq_moveto(page.pgs, 2, 20), 0);
    ASSERT_EQ(show("A"), 0);
    EXPECT_EQ(plan.set_cache_result, 0);
    EXPECT_EQ(plan.second_set_result, kq_error_undefined);
    EXPECT_EQ(dir->char_cache.table_count, 0u);   // setcharwidth alone never caches
    // Another graphics state: -15.
    kq_text_enum_t* pte = nullptr;
    ASSERT_EQ(kq_show_begin(page.pgs, reinterpret_cast<const std::uint8_t*>("A"), 1, env.mem(), &pte), 0);
    kq_state* other = kq_state_alloc(env.mem());
    EXPECT_EQ(kq_setcharwidth(pte, other, 1, 0), kq_error_rangecheck);
    kq_state_free_chain(other);
    kq_text_release(pte, "test");
}

// Anti-aliased text only (kind 0); graphics stay one-bit.
int four_alpha_bits(kx_device*, int kind) { return kind == 0 ? 4 : 1; }

TEST_F(TextTest, BoxesTooLargeForTheCacheAreDrawnUncached) {
    // 65534 pixels wide: no cache device is made; 65533 passes the size test.
    for (double units : {6553.4, 6553.3}) {
        plan.box[0] = 0;
        plan.box[2] = static_cast<float>(units);
        kq_text_enum_t* pte = nullptr;
        ASSERT_EQ(kq_moveto(page.pgs, 2, 20), 0);
        ASSERT_EQ(kq_show_begin(page.pgs, reinterpret_cast<const std::uint8_t*>("A"), 1, env.mem(), &pte), 0);
        ASSERT_EQ(kq_text_process(pte), 0);
        EXPECT_EQ(plan.set_cache_result, 0);
        EXPECT_EQ(static_cast<kq_show_enum*>(pte)->cache_device != nullptr, units < 6553.35) << units;
        kq_text_release(pte, "test");
    }
    // With oversampling 2 the limit is a quarter: 16384 pixels do not pass.
    page.dev->procs.get_alpha_bits = four_alpha_bits;
    for (double units : {1638.4, 1638.3}) {
        plan.box[2] = static_cast<float>(units);
        kq_text_enum_t* pte = nullptr;
        ASSERT_EQ(kq_moveto(page.pgs, 2, 20), 0);
        ASSERT_EQ(kq_show_begin(page.pgs, reinterpret_cast<const std::uint8_t*>("A"), 1, env.mem(), &pte), 0);
        ASSERT_EQ(kq_text_process(pte), 0);
        EXPECT_EQ(static_cast<kq_show_enum*>(pte)->cache_device != nullptr, units < 1638.35) << units;
        kq_text_release(pte, "test");
    }
}

TEST_F(TextTest, OversamplingExponentsFollowTheGlyphSize) {
    struct row {
        double w, h;    // FontBBox extent in pixels (FontMatrix 10)
        int alpha;
        int x, y;
    } rows[] = {{50, 50, 4, 2, 2}, {50, 50, 2, 1, 1}, {50, 50, 1, 0, 0},
                {100, 20, 4, 1, 2}, {100, 20, 2, 1, 1}, {300, 300, 4, 0, 0}};
    kq_show_enum penum{};
    penum.state = page.pgs;
    penum.is_pure_color = 1;
    penum.text.operation = 0x20401;
    ASSERT_EQ(kq_currentcharmatrix(page.pgs, nullptr, 1), 0);
    for (const row& r : rows) {
        font->FontBBox = {{0, 0}, {r.w / 10, r.h / 10}};
        kq_int_point l{-1, -1};
        ASSERT_EQ(kx_compute_text_oversampling(&penum, font, r.alpha, &l), 0);
        EXPECT_EQ(l.x, r.x) << r.w << "x" << r.h << " alpha " << r.alpha;
        EXPECT_EQ(l.y, r.y) << r.w << "x" << r.h << " alpha " << r.alpha;
    }
    penum.is_pure_color = 0;
    kq_int_point l{-1, -1};
    ASSERT_EQ(kx_compute_text_oversampling(&penum, font, 4, &l), 0);
    EXPECT_EQ(l.x + l.y, 0);
}

TEST_F(TextTest, AntiAliasedTextPaintsThroughCopyAlpha) {
    // A 4-alpha-bit device and a pure colour: glyphs are cached at 2 bits
    // per pixel (log2 2,2 capped to depth 4) and still paint their cells.
    page.dev->procs.get_alpha_bits = four_alpha_bits;
    ASSERT_EQ(kq_moveto(page.pgs, 2, 20), 0);
    ASSERT_EQ(show("AA"), 0);
    EXPECT_EQ(plan.builds['A'], 1);
    EXPECT_EQ(plan.set_cache_result, 1);
    // Fully covered pixels are painted on the 1-bit page (alpha reduced by its top bit).
    EXPECT_EQ(page.pixel(5, 23), 1u);
    EXPECT_EQ(page.pixel(15, 23), 1u);
    EXPECT_EQ(page.pixel(1, 23), 0u);
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

TEST_F(TextTest, BoundingBoxDeviceGrowsByTheGlyphsDrawn) {
    kx_device_bbox b{};
    kx_device_bbox_init(&b, page.dev, env.mem());
    b.rc.ref_count = 1;   // the test's own reference
    ASSERT_GE(kq_opendevice(&b), 0);
    kx_set_device_only(page.pgs, &b);
    ASSERT_EQ(kq_moveto(page.pgs, 2, 20), 0);
    ASSERT_EQ(show("ABA"), 0);
    kq_fixed_rect box;
    b.box_procs.get_box(b.box_proc_data, &box);
    // 'A' at 2 covers x 3..9, 'B' at 12 covers 13..16, 'A' at 22 covers
    // 23..29; y 21..27.  Cached bitmaps are trimmed exactly in rows and to
    // whole bytes in columns, and the box grows by the copied rectangles.
    EXPECT_LE(box.p.x, 3 * 256);
    EXPECT_GT(box.p.x, (3 - 8) * 256);
    EXPECT_EQ(box.p.y, 21 * 256);
    EXPECT_EQ(box.q.x, 29 * 256);
    EXPECT_EQ(box.q.y, 27 * 256);
    EXPECT_EQ(pixels(), expected("ABA", 2, 20, 10));   // the target drew the glyphs
    kx_set_device_only(page.pgs, page.dev);
    kx_device_free_local(&b);
}

}  // namespace
}  // namespace corvane
