// Drawing PDL characters through the text machinery on a 1-bit memory
// device: bitmap characters exactly as their bytes say, at their advance,
// in the four orientations, emboldened; Intellifont contours and compounds;
// replaced characters purged from the cache.
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/font/font.h"
#include "base/font/font_test_support.h"
#include "base/font/show.h"
#include "base/font/text.h"
#include "base/path/path_construct.h"
#include "base/state/gstate.h"
#include "base/testing/test_env.h"
#include "pl/pl_font.h"
#include "pl/pl_font_internal.h"
#include "pl/pl_font_test_support.h"

namespace corvane {
namespace {

using namespace pl_font_testing;
using pixel_set = std::set<std::pair<int, int>>;

class pl_font_draw : public testing::env_fixture {
protected:
    kq_font_dir* dir = nullptr;
    font_testing::mem_page page;
    std::vector<pl_font_t*> fonts;
    kq_memory_t* mem() { return env.mem(); }

    void SetUp() override {
        dir = kq_font_dir_alloc2(mem(), mem());
        ASSERT_NE(dir, nullptr);
        page.make(mem(), 160, 120, 1);
        page.dev->HWResolution[0] = page.dev->HWResolution[1] = 300;
        page.set_color(1);
        ASSERT_EQ(kq_setfilladjust(page.pgs, 0, 0), 0);
    }
    void TearDown() override {
        page.release();
        for (pl_font_t* f : fonts)
            pl_free_font(mem(), f, "test font");
        kq_font_dir_free(dir);
        testing::env_fixture::TearDown();
    }
    pl_font_t* keep(pl_font_t* f) {
        fonts.push_back(f);
        return f;
    }
    int show(pl_font_t* f, const char* s, double x, double y) {
        EXPECT_EQ(kq_setfont(page.pgs, f->pfont), 0);
        EXPECT_EQ(kq_moveto(page.pgs, x, y), 0);
        kq_text_params_t t{};
        t.operation = 0x20401;
        t.data.bytes = reinterpret_cast<const std::uint8_t*>(s);
        t.size = static_cast<std::uint32_t>(std::strlen(s));
        kq_text_enum_t* pte = nullptr;
        int code = kq_text_begin(page.pgs, &t, mem(), &pte);
        if (code < 0)
            return code;
        for (int guard = 0; guard < 100; ++guard) {
            code = kq_text_process(pte);
            if (code != 2)
                break;
        }
        kq_text_release(pte, "test");
        return code;
    }
    pixel_set drawn() const {
        pixel_set s;
        for (int y = 0; y < page.height; ++y)
            for (int x = 0; x < page.width; ++x)
                if (page.pixel(x, y))
                    s.insert({x, y});
        return s;
    }
    void clear() { std::memset(page.dev->bitmap, 0, static_cast<std::size_t>(page.dev->raster) * page.height); }
    kq_point current_point() {
        kq_point p{};
        EXPECT_EQ(kq_currentpoint(page.pgs, &p), 0);
        return p;
    }
};

// The pixels a character's rows put at an origin: column u of row v lands
// at (x + left + u, y - top + v).
pixel_set bitmap_pixels(const std::vector<const char*>& rows, int left, int top, int x, int y) {
    pixel_set s;
    for (int v = 0; v < static_cast<int>(rows.size()); ++v)
        for (int u = 0; rows[v][u]; ++u)
            if (rows[v][u] == '#')
                s.insert({x + left + u, y - top + v});
    return s;
}

const std::vector<const char*> glyph_A = {
    "..##..",
    ".#..#.",
    "#....#",
    "######",
    "#....#",
    "#.....",
    "##...#",
};
const std::vector<const char*> glyph_B = {
    "#####....#",
    "#...##..#.",
    "#####.##..",
};

TEST_F(pl_font_draw, bitmap_characters_draw_their_bytes_at_their_advance) {
    pl_font_t* prop = keep(make_bitmap_font(mem(), dir, true));
    ASSERT_EQ(add_char(prop, 'A', pcl_bitmap_char(1, 5, glyph_A, 4 * 9)), 0);
    ASSERT_EQ(add_char(prop, 'B', pcl_bitmap_char(-2, 3, glyph_B, 4 * 12)), 0);
    ASSERT_EQ(show(prop, "ABA", 20, 40), 0);
    pixel_set want = bitmap_pixels(glyph_A, 1, 5, 20, 40);
    for (const pixel_set& more : {bitmap_pixels(glyph_B, -2, 3, 29, 40), bitmap_pixels(glyph_A, 1, 5, 41, 40)})
        want.insert(more.begin(), more.end());
    EXPECT_EQ(drawn(), want);
    EXPECT_DOUBLE_EQ(current_point().x, 20 + 9 + 12 + 9);
    EXPECT_EQ(dir->char_cache.table_count, 2u);   // upright characters are cached

    // A fixed-pitch font advances by left offset + width.
    clear();
    pl_font_t* fixed = keep(make_bitmap_font(mem(), dir, false));
    ASSERT_EQ(add_char(fixed, 'A', pcl_bitmap_char(1, 5, glyph_A, 4 * 9)), 0);
    ASSERT_EQ(show(fixed, "AA", 20, 40), 0);
    want = bitmap_pixels(glyph_A, 1, 5, 20, 40);
    const pixel_set second = bitmap_pixels(glyph_A, 1, 5, 27, 40);
    want.insert(second.begin(), second.end());
    EXPECT_EQ(drawn(), want);
    EXPECT_DOUBLE_EQ(current_point().x, 34);
    kq_point w{};
    float m[4];
    ASSERT_EQ(pl_font_char_width(fixed, nullptr, 'A', &w), 0);
    EXPECT_EQ(w.x, 7.0);
    ASSERT_EQ(pl_font_char_metrics(fixed, nullptr, 'A', m), 0);
    EXPECT_EQ(m[0], 1.0f);
    EXPECT_EQ(m[2], 7.0f);
    EXPECT_EQ(pl_font_char_width(fixed, nullptr, 'Z', &w), 1);
}

TEST_F(pl_font_draw, pcl_xl_characters_draw_with_width_zero) {
    pl_font_t* f = keep(make_bitmap_font(mem(), dir, true));
    ASSERT_EQ(add_char(f, 'A', pxl_bitmap_char(2, 4, glyph_A)), 0);
    kq_point w{1, 1};
    ASSERT_EQ(pl_font_char_width(f, nullptr, 'A', &w), 0);
    EXPECT_EQ(w.x, 0.0);
    EXPECT_EQ(w.y, 0.0);
    ASSERT_EQ(show(f, "A", 30, 30), 0);
    EXPECT_EQ(drawn(), bitmap_pixels(glyph_A, 2, 4, 30, 30));
    EXPECT_DOUBLE_EQ(current_point().x, 30);
}

TEST_F(pl_font_draw, the_four_orientations_turn_the_character_by_quarter_turns) {
    const int ox = 80, oy = 60;
    pixel_set upright;
    for (int o = 0; o < 4; ++o) {
        SCOPED_TRACE(o);
        clear();
        pl_font_t* f = keep(make_bitmap_font(mem(), dir, true));
        f->orientation = o;
        ASSERT_EQ(add_char(f, 'B', pcl_bitmap_char(3, 7, glyph_B, 4 * 12)), 0);
        ASSERT_EQ(show(f, "B", ox, oy), 0);
        const pixel_set got = drawn();
        if (o == 0) {
            upright = got;
            EXPECT_EQ(got, bitmap_pixels(glyph_B, 3, 7, ox, oy));
            continue;
        }
        // Each quarter turn maps the cell at (x, y) from the origin to the
        // cell at (-y - 1, x).
        pixel_set want;
        for (auto [x, y] : upright) {
            int dx = x - ox, dy = y - oy;
            for (int k = 0; k < o; ++k) {
                const int t = dx;
                dx = -dy - 1;
                dy = t;
            }
            want.insert({ox + dx, oy + dy});
        }
        EXPECT_EQ(got, want);
        EXPECT_DOUBLE_EQ(current_point().x, ox + 12);
    }
}

TEST_F(pl_font_draw, emboldening_dilates_up_and_right) {
    // 40 rows: a one-pixel diagonal and a block.
    std::vector<std::string> rows_s(40, std::string(20, '.'));
    for (int i = 0; i < 20; ++i)
        rows_s[static_cast<std::size_t>(i)][static_cast<std::size_t>(i)] = '#';
    for (int y = 30; y < 34; ++y)
        for (int x = 3; x < 6; ++x)
            rows_s[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] = '#';
    std::vector<const char*> rows;
    for (auto& r : rows_s)
        rows.push_back(r.c_str());
    pl_font_t* f = keep(make_bitmap_font(mem(), dir, true));
    ASSERT_EQ(add_char(f, 'X', pcl_bitmap_char(0, 40, rows, 4 * 30)), 0);
    f->bold_fraction = 0.05f;   // bold = (0.05 x 40 x 2 + 0.5) = 4 pixels
    ASSERT_EQ(show(f, "X", 50, 90), 0);
    const pixel_set plain = bitmap_pixels(rows, 0, 40, 50, 90);
    pixel_set want;
    for (auto [x, y] : plain)
        for (int dx = 0; dx <= 4; ++dx)
            for (int dy = 0; dy <= 4; ++dy)
                want.insert({x + dx, y - dy});
    const pixel_set got = drawn();
    EXPECT_EQ(got, want);
    // The ink box grows by 4 rows and 4 columns.
    auto box = [](const pixel_set& s) {
        int x0 = 1 << 20, y0 = 1 << 20, x1 = -1, y1 = -1;
        for (auto [x, y] : s) {
            x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
        }
        return std::array<int, 2>{x1 - x0 + 1, y1 - y0 + 1};
    };
    EXPECT_EQ(box(got)[0], box(plain)[0] + 4);
    EXPECT_EQ(box(got)[1], box(plain)[1] + 4);
    EXPECT_DOUBLE_EQ(current_point().x, 50 + 30);
    EXPECT_EQ(dir->char_cache.table_count, 0u);   // emboldened characters are not cached
}

TEST_F(pl_font_draw, emboldening_matches_the_dilation_for_any_weight) {
    // A speckled 30-row character at weights below, at and above its
    // height, and at ones whose blocks of rows end on its last row or just
    // past it: each emboldened pixel set is the plain one dilated right and
    // up, pixel by pixel.
    const int h = 30, w = 25;
    std::vector<std::string> rows_s(h, std::string(w, '.'));
    unsigned seed = 12345;
    for (auto& r : rows_s)
        for (char& c : r) {
            seed = seed * 1103515245u + 12345u;
            c = (seed >> 16) % 11 == 0 ? '#' : '.';
        }
    rows_s[h - 1][w - 1] = '#';
    std::vector<const char*> rows;
    for (auto& r : rows_s)
        rows.push_back(r.c_str());
    const pixel_set plain = bitmap_pixels(rows, 0, h, 20, 100);
    for (int bold : {1, 2, 3, 4, 5, 9, 14, 29, 30, 31, 44}) {
        SCOPED_TRACE(bold);
        clear();
        pl_font_t* f = keep(make_bitmap_font(mem(), dir, true));
        ASSERT_EQ(add_char(f, 'S', pcl_bitmap_char(0, h, rows, 4 * 30)), 0);
        f->bold_fraction = static_cast<float>(bold) / (2 * h);
        ASSERT_EQ(show(f, "S", 20, 100), 0);
        pixel_set want;
        for (auto [x, y] : plain)
            for (int dx = 0; dx <= bold; ++dx)
                for (int dy = 0; dy <= bold; ++dy)
                    want.insert({x + dx, y - dy});
        EXPECT_EQ(drawn(), want);
    }
}

TEST_F(pl_font_draw, emboldening_work_is_bounded) {
    pl_font_t* f = keep(make_bitmap_font(mem(), dir, true));
    f->bold_fraction = 0.1f;
    // No columns: nothing to embolden, whatever the height says.
    std::vector<const char*> empty_rows(20000, "");
    ASSERT_EQ(add_char(f, 'E', pcl_bitmap_char(0, 5, empty_rows, 8)), 0);
    EXPECT_EQ(show(f, "E", 10, 10), 0);
    EXPECT_TRUE(drawn().empty());
    // One column of 30000 rows: 6000 bold rows would merge without bound.
    std::vector<const char*> tall(30000, "#");
    ASSERT_EQ(add_char(f, 'T', pcl_bitmap_char(0, 5, tall, 8)), 0);
    EXPECT_EQ(show(f, "T", 10, 10), kq_error_limitcheck);
}

// A widened row against the rule bit by bit: widths and bolds that cross
// byte and 64-bit word boundaries, shifts of whole words, bolds wider than
// the row, and source padding bits set (they must not spread).
TEST(pl_font_bold, widened_rows_follow_the_bit_rule) {
    const std::pair<int, int> cases[] = {{1, 1},    {7, 3},    {9, 8},     {63, 1},   {64, 64},
                                         {100, 65}, {200, 130}, {13, 200}, {130, 127}, {640, 300}};
    std::uint32_t seed = 12345;
    const auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    for (const auto& [width, bold] : cases) {
        SCOPED_TRACE(::testing::Message() << "width " << width << ", bold " << bold);
        const std::uint32_t src_bytes = static_cast<std::uint32_t>(width + 7) / 8 + 1;   // one byte of padding
        const std::uint32_t raster = bold_line_raster(width, bold);
        for (int trial = 0; trial < 8; ++trial) {
            std::vector<std::uint8_t> src(src_bytes);
            // Sparse ink (each bit one in 16), and every padding bit set.
            for (int x = 0; x < 8 * static_cast<int>(src_bytes); ++x)
                if (x >= width || (next() >> 16) % 16 == 0) src[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
            const auto bit = [&](int x) { return x >= 0 && x < width && (src[x / 8] >> (7 - x % 8) & 1); };
            std::vector<std::uint8_t> out(raster, 0xaa);
            const bool ink = widen_row(out.data(), raster, src.data(), src_bytes, width, bold);
            bool any = false;
            for (int x = 0; x < 8 * static_cast<int>(raster); ++x) {
                bool want = false;
                for (int k = 0; k <= bold && !want; ++k) want = bit(x - k);
                any = any || bit(x);
                ASSERT_EQ(out[x / 8] >> (7 - x % 8) & 1, want ? 1 : 0) << "bit " << x;
            }
            EXPECT_EQ(ink, any);
        }
    }
}

TEST_F(pl_font_draw, replacing_a_character_purges_its_cached_bitmap) {
    pl_font_t* f = keep(make_bitmap_font(mem(), dir, true));
    ASSERT_EQ(add_char(f, 'A', pcl_bitmap_char(0, 7, glyph_A, 4 * 8)), 0);
    ASSERT_EQ(show(f, "A", 10, 20), 0);
    ASSERT_EQ(dir->char_cache.table_count, 1u);
    clear();
    ASSERT_EQ(add_char(f, 'A', pcl_bitmap_char(0, 3, glyph_B, 4 * 8)), 0);
    EXPECT_EQ(dir->char_cache.table_count, 0u);
    ASSERT_EQ(show(f, "A", 10, 20), 0);
    EXPECT_EQ(drawn(), bitmap_pixels(glyph_B, 0, 3, 10, 20));
    // Removing it purges it too and then nothing is drawn.
    clear();
    EXPECT_EQ(pl_font_remove_glyph(f, 'A'), 1);
    EXPECT_EQ(dir->char_cache.table_count, 0u);
    ASSERT_EQ(show(f, "A", 10, 20), 0);
    EXPECT_TRUE(drawn().empty());
}

// A TrueType font of two glyphs, the second a square from 0.1 to 0.6 em
// mapped to 'A'.
tt_testing::font_builder square_font() {
    tt_testing::font_builder fb;
    fb.glyphs = {{}, square_glyph(100, 100, 600, 600)};
    fb.hmetrics = {{500, 0}, {700, 100}};
    bytes cmap;
    put16(cmap, 0);
    put16(cmap, 1);
    put16(cmap, 3);   // platform 3, encoding 1, subtable at 12
    put16(cmap, 1);
    put32(cmap, 12);
    for (int v : {6, 0, 0, int{'A'}, 1, 1})   // format 6: 'A' -> glyph 1
        put16(cmap, static_cast<std::uint32_t>(v));
    fb.tables["cmap"] = cmap;
    bytes maxp;   // version 1.0, as the interpreter needs
    put32(maxp, 0x00010000);
    for (int v : {2, 64, 8, 64, 8, 2, 4, 16, 16, 4, 64, 256, 4, 2})
        put16(maxp, static_cast<std::uint32_t>(v));
    fb.tables["maxp"] = maxp;
    return fb;
}

// A resident TrueType font whose 'A' is a square from 0.1 to 0.6 em, drawn
// at 100 pixels per em.  The outline comes from the TrueType bridge: without
// it the test is skipped.
TEST_F(pl_font_draw, truetype_characters_draw_their_outline_plain_and_emboldened) {
    tt_testing::font_builder fb = square_font();
    const bytes file = fb.build();
    for (float bold : {0.0f, 0.05f}) {
        SCOPED_TRACE(bold);
        clear();
        pl_font_t* f = keep(make_resident_tt_font(mem(), dir, file));
        f->pfont->FontMatrix = {100, 0, 0, 100, 0, 0};
        f->pfont->orig_FontMatrix = f->pfont->FontMatrix;
        f->bold_fraction = bold;
        kq_point w{};
        ASSERT_EQ(pl_font_char_width(f, nullptr, 'A', &w), 0);
        EXPECT_FLOAT_EQ(static_cast<float>(w.x), 0.7f);
        const std::uint32_t cached_before = dir->char_cache.table_count;
        const int code = show(f, "A", 20, 30);
        // Only the first, plain, glyph may find the bridge missing: every
        // later -21 is a failure.
        if (code == kq_error_undefined && bold == 0)
            GTEST_SKIP() << "no TrueType outlines without the interpreter bridge";
        ASSERT_EQ(code, 0);
        EXPECT_NEAR(current_point().x, 90, 1.0 / 256);
        const pixel_set got = drawn();
        pixel_set want;
        const int b = bold == 0 ? 0 : 10;   // (0.05 x 100 x 2 + 0.5)
        for (int y = 40; y < 90 + b; ++y)
            for (int x = 30; x < 80 + b; ++x)
                want.insert({x, y});
        // The font matrix keeps y pointing down the page here; emboldening
        // widens the square toward higher x and y.
        EXPECT_EQ(got, want);
        EXPECT_EQ(dir->char_cache.table_count, cached_before + (bold == 0 ? 1u : 0u));   // bold: not cached
    }
    // The same glyph downloaded: the global tables in "GT", no cmap, the
    // outline from the downloaded character.
    std::map<std::string, bytes> tables;
    fb.tables.erase("cmap");
    fb.build_tables(tables);
    tables.erase("glyf");
    tables.erase("loca");
    clear();
    pl_font_t* d = keep(make_downloaded_tt_font(mem(), dir, tt_testing::font_builder::sfnt(tables, 0)));
    d->pfont->FontMatrix = {100, 0, 0, 100, 0, 0};
    d->pfont->orig_FontMatrix = d->pfont->FontMatrix;
    ASSERT_EQ(add_char(d, 'A', pxl_tt_char(1, square_glyph(100, 100, 600, 600))), 0);
    ASSERT_EQ(show(d, "A", 20, 30), 0);
    pixel_set want;
    for (int y = 40; y < 90; ++y)
        for (int x = 30; x < 80; ++x)
            want.insert({x, y});
    EXPECT_EQ(drawn(), want);
    EXPECT_NEAR(current_point().x, 90, 1.0 / 256);
}

// A downloaded TrueType font whose 'A' (glyph 2) is a composite of glyph 1,
// downloaded under 'q': replacing, removing or adding glyph 1 after 'A' was
// cached redraws 'A' from the part as it is now.
TEST_F(pl_font_draw, a_composite_truetype_glyph_follows_its_component_once_cached) {
    tt_testing::font_builder fb = square_font();
    fb.tables.erase("cmap");
    fb.hmetrics.push_back({700, 100});
    tt_testing::set16(fb.tables["maxp"], 4, 3);
    std::map<std::string, bytes> tables;
    fb.build_tables(tables);
    tables.erase("glyf");
    tables.erase("loca");
    const bytes gt = tt_testing::font_builder::sfnt(tables, 0);
    bytes composite;
    put16(composite, 0xffff);   // -1 contours: composite; a box for either part
    for (int v : {100, 100, 800, 800})
        put16(composite, static_cast<std::uint32_t>(v));
    put16(composite, 0x0003);   // word arguments, x and y offsets; the last component
    put16(composite, 1);
    put16(composite, 0);
    put16(composite, 0);
    const bytes small_part = square_glyph(100, 100, 600, 600);
    const bytes big_part = square_glyph(100, 100, 800, 800);
    const auto box = [](int x0, int y0, int x1, int y1) {
        pixel_set s;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                s.insert({x, y});
        return s;
    };
    enum class change { replaced, removed, added };
    for (const change ch : {change::replaced, change::removed, change::added}) {
        SCOPED_TRACE(ch == change::replaced ? "component replaced"
                     : ch == change::removed ? "component removed"
                                             : "component added after the composite was drawn without it");
        pl_font_t* d = keep(make_downloaded_tt_font(mem(), dir, gt));
        d->pfont->FontMatrix = {100, 0, 0, 100, 0, 0};
        d->pfont->orig_FontMatrix = d->pfont->FontMatrix;
        if (ch != change::added) {
            ASSERT_EQ(add_char(d, 'q', pxl_tt_char(1, small_part)), 0);
        }
        ASSERT_EQ(add_char(d, 'A', pxl_tt_char(2, composite)), 0);
        clear();
        const std::uint32_t cached_before = dir->char_cache.table_count;
        const int code = show(d, "A", 20, 30);
        if (code == kq_error_undefined)
            GTEST_SKIP() << "no TrueType outlines without the interpreter bridge";
        ASSERT_EQ(code, 0);
        ASSERT_EQ(drawn(), ch == change::added ? pixel_set{} : box(30, 40, 80, 90));
        ASSERT_GT(dir->char_cache.table_count, cached_before);   // the composite is cached
        switch (ch) {
        case change::replaced:
            ASSERT_EQ(add_char(d, 'q', pxl_tt_char(1, big_part)), 0);
            break;
        case change::removed:
            ASSERT_EQ(pl_font_remove_glyph(d, 'q'), 1);
            break;
        case change::added:
            ASSERT_EQ(add_char(d, 'q', pxl_tt_char(1, small_part)), 0);
            break;
        }
        clear();
        ASSERT_EQ(show(d, "A", 20, 30), 0);
        EXPECT_EQ(drawn(), ch == change::replaced ? box(30, 40, 100, 110)
                           : ch == change::removed ? pixel_set{}
                                                   : box(30, 40, 80, 90));
    }
}

// A font whose box is six em wide (600 pixels here, far over the cache's
// per-glyph limit) still has its small glyphs cached: each is cached in its
// own box, and paints the pixels it paints uncached.
TEST_F(pl_font_draw, truetype_glyphs_are_cached_in_their_own_box) {
    tt_testing::font_builder fb = square_font();
    fb.head_box[0] = fb.head_box[1] = -3000;
    fb.head_box[2] = fb.head_box[3] = 3000;
    pl_font_t* f = keep(make_resident_tt_font(mem(), dir, fb.build()));
    f->pfont->FontMatrix = {100, 0, 0, 100, 0, 0};
    f->pfont->orig_FontMatrix = f->pfont->FontMatrix;
    const int code = show(f, "AA", 20.4, 30);
    if (code == kq_error_undefined)
        GTEST_SKIP() << "no TrueType outlines without the interpreter bridge";
    ASSERT_EQ(code, 0);
    EXPECT_EQ(dir->char_cache.table_count, 1u);
    // The first square is drawn into the cache and painted from it, the
    // second painted from the cache: both where the outline says.
    pixel_set want;
    for (int y = 40; y < 90; ++y)
        for (int x = 30; x < 80; ++x) {
            want.insert({x, y});
            want.insert({x + 70, y});
        }
    EXPECT_EQ(drawn(), want);
}

// An emboldened glyph of a font whose box is twenty em a side (2000 pixels
// here) is drawn only where its ink can reach the page, and paints what it
// paints whole: the square of 'A' widened by 10 pixels, on the page, off
// each of its edges, and off the left and top edges by so much that only
// the widening crosses them.  Turned a quarter, it paints what the same
// glyph of a font with a small box paints.
TEST_F(pl_font_draw, emboldened_truetype_glyphs_of_a_huge_font_box_paint_what_reaches_the_page) {
    tt_testing::font_builder fb = square_font();
    const bytes small_file = fb.build();
    fb.head_box[0] = fb.head_box[1] = -10000;
    fb.head_box[2] = fb.head_box[3] = 10000;
    const bytes huge_file = fb.build();
    auto make = [&](const bytes& file) {
        pl_font_t* f = keep(make_resident_tt_font(mem(), dir, file));
        f->pfont->FontMatrix = {100, 0, 0, 100, 0, 0};
        f->pfont->orig_FontMatrix = f->pfont->FontMatrix;
        f->bold_fraction = 0.05f;   // (0.05 x 100 x 2 + 0.5) = 10 pixels
        return f;
    };
    pl_font_t* huge = make(huge_file);
    const struct {
        int x, y;
    } origins[] = {{20, 30}, {-40, 30}, {20, -40}, {130, 30}, {20, 90}, {-65, 30}, {20, -65}, {-65, -65}, {-71, 30}};
    for (const auto& o : origins) {
        SCOPED_TRACE(std::to_string(o.x) + ", " + std::to_string(o.y));
        clear();
        const int code = show(huge, "A", o.x, o.y);
        if (code == kq_error_undefined)
            GTEST_SKIP() << "no TrueType outlines without the interpreter bridge";
        ASSERT_EQ(code, 0);
        pixel_set want;
        for (int y = std::max(o.y + 10, 0); y < std::min(o.y + 70, page.height); ++y)
            for (int x = std::max(o.x + 10, 0); x < std::min(o.x + 70, page.width); ++x)
                want.insert({x, y});
        EXPECT_EQ(drawn(), want);
    }
    ASSERT_EQ(kq_rotate(page.pgs, 90), 0);
    pixel_set turned[2];
    for (int k = 0; k < 2; ++k) {
        clear();
        ASSERT_EQ(show(k == 0 ? make(small_file) : huge, "A", 20, -100), 0);
        turned[k] = drawn();
    }
    EXPECT_EQ(turned[0].size(), 60u * 60u);   // the 50-pixel square widened by 10
    EXPECT_EQ(turned[1], turned[0]);
}

// Intellifont characters in design units drawn at 1/100 pixel per unit.
class pl_font_intelli_draw : public pl_font_draw {
protected:
    pl_font_t* make() {
        pl_font_t* f = keep(make_intelli_font(mem(), dir));
        f->pfont->FontMatrix = {0.01, 0, 0, 0.01, 0, 0};
        f->pfont->orig_FontMatrix = f->pfont->FontMatrix;
        return f;
    }
    static pixel_set box_pixels(int x0, int y0, int x1, int y1) {
        pixel_set s;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                s.insert({x, y});
        return s;
    }
};

TEST_F(pl_font_intelli_draw, a_square_contour_fills_its_box) {
    pl_font_t* f = make();
    const int box[4] = {1000, 1000, 3000, 3000};
    ASSERT_EQ(add_char(f, 'S', intelli_contour_char({square(1000, 1000, 3000, 3000)}, box, 4391)), 0);
    ASSERT_EQ(show(f, "S", 5, 5), 0);
    EXPECT_EQ(drawn(), box_pixels(15, 15, 35, 35));
    kq_point w{};
    ASSERT_EQ(pl_font_char_width(f, nullptr, 'S', &w), 0);
    EXPECT_DOUBLE_EQ(w.x, 0.5);
    float m[4];
    ASSERT_EQ(pl_font_char_metrics(f, nullptr, 'S', m), 0);
    EXPECT_FLOAT_EQ(m[0], 1000.0f / 8782.0f);
    EXPECT_FLOAT_EQ(m[2], 0.5f);
    EXPECT_NEAR(current_point().x, 5 + 43.91, 1.0 / 256);   // the cached width is in 1/256 pixel
}

TEST_F(pl_font_intelli_draw, a_two_part_compound_draws_both_parts) {
    pl_font_t* f = make();
    const int box[4] = {0, 0, 5000, 5000};
    ASSERT_EQ(add_char(f, 'q', intelli_contour_char({square(0, 0, 1000, 1000)}, box, 1000)), 0);
    ASSERT_EQ(add_char(f, 'C', intelli_compound_char(5000, {{'q', 1000, 1000}, {'q', 3000, 1000}})), 0);
    ASSERT_EQ(show(f, "C", 20, 30), 0);
    pixel_set want = box_pixels(30, 40, 40, 50);
    const pixel_set second = box_pixels(50, 40, 60, 50);
    want.insert(second.begin(), second.end());
    EXPECT_EQ(drawn(), want);
    kq_point w{};
    ASSERT_EQ(pl_font_char_width(f, nullptr, 'C', &w), 0);
    EXPECT_DOUBLE_EQ(w.x, 5000 / 8782.0);
    float m[4] = {9, 9, 9, 9};
    ASSERT_EQ(pl_font_char_metrics(f, nullptr, 'C', m), 0);
    EXPECT_EQ(m[2], 0.0f);
    EXPECT_NE(env.err().find("warning compound intellifont metrics not supported"), std::string::npos);
}

// A compound's cached bitmap is made of its parts as they were: a part
// replaced or removed after the compound was drawn must not leave the
// compound showing the old part.
TEST_F(pl_font_intelli_draw, a_compound_follows_its_parts_once_cached) {
    const int box[4] = {0, 0, 5000, 5000};
    const bytes small_part = intelli_contour_char({square(0, 0, 1000, 1000)}, box, 1000);
    const bytes big_part = intelli_contour_char({square(0, 0, 2000, 2000)}, box, 1000);
    const bytes compound = intelli_compound_char(5000, {{'q', 1000, 1000}});
    const pixel_set small_drawn = box_pixels(30, 40, 40, 50);
    const pixel_set big_drawn = box_pixels(30, 40, 50, 60);
    const struct {
        const char* what;
        const bytes* after;    // the part after the compound is cached (none: removed)
        const pixel_set* want;
    } cases[] = {
        {"part replaced", &big_part, &big_drawn},
        {"part removed", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pl_font_t* f = make();
        ASSERT_EQ(add_char(f, 'q', small_part), 0);
        ASSERT_EQ(add_char(f, 'C', compound), 0);
        clear();
        const std::uint32_t cached_before = dir->char_cache.table_count;
        ASSERT_EQ(show(f, "C", 20, 30), 0);
        ASSERT_GT(dir->char_cache.table_count, cached_before);   // the compound is cached
        ASSERT_EQ(drawn(), small_drawn);
        if (c.after) {
            ASSERT_EQ(add_char(f, 'q', *c.after), 0);
        } else {
            ASSERT_EQ(pl_font_remove_glyph(f, 'q'), 1);
        }
        clear();
        ASSERT_EQ(show(f, "C", 20, 30), 0);
        EXPECT_EQ(drawn(), c.want ? *c.want : pixel_set{});
    }
}

TEST_F(pl_font_intelli_draw, contours_and_compounds_that_go_wrong) {
    pl_font_t* f = make();
    const int box[4] = {0, 0, 5000, 5000};
    ASSERT_EQ(add_char(f, 'E', intelli_contour_char({}, box, 100)), 0);
    EXPECT_EQ(pl_intelli_show_char(page.pgs, f, 'E'), -1);
    EXPECT_EQ(pl_intelli_show_char(page.pgs, f, 'M'), 0);   // absent
    // A compound naming itself stops with an error rather than recursing forever.
    ASSERT_EQ(add_char(f, 'R', intelli_compound_char(100, {{'R', 10, 10}})), 0);
    EXPECT_EQ(pl_intelli_show_char(page.pgs, f, 'R'), -10);
    // A contour table offset past the character's bytes.
    bytes bad = intelli_contour_char({square(0, 0, 10, 10)}, box, 100);
    tt_testing::set16(bad, 10, 0x7000);
    ASSERT_EQ(add_char(f, 'B', bad), 0);
    EXPECT_EQ(pl_intelli_show_char(page.pgs, f, 'B'), -10);
    kq_newpath(page.pgs);
    // Points outside the character's box are dropped.
    clear();
    const int small[4] = {1000, 1000, 2000, 2000};
    ASSERT_EQ(add_char(f, 'O', intelli_contour_char({square(1000, 1000, 2000, 2000),
                                                     square(3000, 3000, 4000, 4000)}, small, 100)), 0);
    ASSERT_EQ(show(f, "O", 0, 0), 0);
    EXPECT_EQ(drawn(), box_pixels(10, 10, 20, 20));
}

}  // namespace
}  // namespace corvane
