// Glyph fills row by row: every path gets, bit for bit, the pixels of the
// band scan, whether the rows fill it or hand it on; the rows do fill
// plain glyph-like shapes, the margins of thin parts, the rows without a
// centre that the band scan widens or leaves empty, pieces meeting on a
// row and the rows the scan joins.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "base/device/mem_device.h"
#include "base/device/mem_spans.h"
#include "base/fill/fill_path.h"
#include "base/fill/fill_scan.h"
#include "base/fill/fill_test_support.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using namespace fill_testing;

constexpr fixed px1 = 256;   // one pixel

// A 1-bit memory device, the target the row fill paints.
struct rows_target {
    kx_device_memory md{};
    rows_target(kq_memory_t* mem, int width, int height) {
        kq_make_mem_mono_device(&md, mem, nullptr);
        md.width = width;
        md.height = height;
        md.bitmap_allocator = mem;
        EXPECT_GE(md.procs.open_device(&md), 0);
        clear();
    }
    ~rows_target() { md.procs.close_device(&md); }
    void clear() {
        for (int y = 0; y < md.height; ++y) std::memset(md.line_ptrs[y], 0, md.raster);
    }
    std::vector<std::uint8_t> bits() const {
        std::vector<std::uint8_t> out;
        for (int y = 0; y < md.height; ++y) out.insert(out.end(), md.line_ptrs[y], md.line_ptrs[y] + md.raster);
        return out;
    }
};

// Switches the row fill on or off for a scope.
struct rows_switch {
    bool saved;
    explicit rows_switch(bool on) : saved(fill_glyph_rows_enabled) { fill_glyph_rows_enabled = on; }
    ~rows_switch() { fill_glyph_rows_enabled = saved; }
};

// One segment of a test row_outline: a line, or a curve with two control points.
struct outline_step {
    kq_fixed_point p;
    bool curve = false;
    kq_fixed_point c1{}, c2{};
};
using row_outline = std::vector<std::vector<outline_step>>;   // contours; each starts at its first point

int row_outline_to_path(path* p, const row_outline& o, bool close = true) {
    for (const auto& c : o) {
        int code = kx_path_add_point(p, c[0].p.x, c[0].p.y);
        for (std::size_t i = 1; code >= 0 && i < c.size(); ++i)
            code = c[i].curve ? kx_path_add_curve(p, c[i].c1.x, c[i].c1.y, c[i].c2.x, c[i].c2.y, c[i].p.x, c[i].p.y)
                              : kx_path_add_line(p, c[i].p.x, c[i].p.y);
        if (code >= 0 && close) code = kx_path_close_subpath(p);
        if (code < 0) return code;
    }
    return 0;
}

row_outline from_polygon(const polygon& poly) {
    row_outline o;
    for (const contour& c : poly) {
        std::vector<outline_step> s;
        for (const kq_fixed_point& q : c) s.push_back({q});
        o.push_back(s);
    }
    return o;
}

// A ring (or disc) of four quarter curves round (cx, cy), radii in pixels,
// the inner contour turning the other way.
row_outline ring_of_curves(double cx, double cy, double r_out, double r_in) {
    auto circle = [&](double r, bool reverse) {
        auto pt = [&](double x, double y) { return kq_fixed_point{fixed((cx + x) * px1), fixed((cy + y) * px1)}; };
        const double k = 0.5523 * r;   // control distance of a quarter circle
        const double sgn = reverse ? -1 : 1;
        // Angles 0, 90, 180, 270 degrees (or back), as cosine and sine.
        const double cs[5][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}, {1, 0}};
        std::vector<outline_step> c{{pt(r, 0)}};
        for (int i = 0; i < 4; ++i) {
            const double ca = cs[i][0], sa = cs[i][1] * sgn, cb = cs[i + 1][0], sb = cs[i + 1][1] * sgn;
            // The tangent at angle t, in the direction of travel: (-sin t, cos t) times sgn.
            c.push_back({pt(r * cb, r * sb), true, pt(r * ca - k * sa * sgn, r * sa + k * ca * sgn),
                         pt(r * cb + k * sb * sgn, r * sb - k * cb * sgn)});
        }
        return c;
    };
    row_outline o{circle(r_out, false)};
    if (r_in > 0) o.push_back(circle(r_in, true));
    return o;
}

class GlyphRowsTest : public fill_fixture {
protected:
    // The band scan's pixels, the pixels of a fill with the rows allowed,
    // and, for the rows alone, whether they filled the path and what they
    // painted.
    struct result {
        std::vector<std::uint8_t> scan, fill, rows;
        int rows_code;
    };
    result run(const row_outline& o, int rule, int width = 48, int height = 48, bool close = true) {
        result r;
        rows_target t(env.mem(), width, height);
        path p;
        kx_path_init_local(&p, env.mem());
        EXPECT_EQ(row_outline_to_path(&p, o, close), 0);
        const kx_fill_params params = fill_params(rule, -1, -1, 0.2f);
        {
            rows_switch off(false);
            EXPECT_EQ(kx_general_fill_path(&t.md, &pis, &p, &params, &black, nullptr), 0);
            r.scan = t.bits();
        }
        t.clear();
        {
            rows_switch on(true);
            EXPECT_EQ(kx_general_fill_path(&t.md, &pis, &p, &params, &black, nullptr), 0);
            r.fill = t.bits();
        }
        // The rows alone, set up as the fill sets them up.
        t.clear();
        fill_setup fo{};
        fo.fixed_flat = float2fixed(params.flatness);
        fo.rule = rule;
        fo.spans = mem_row_spans_for(&t.md, 1);
        kq_fixed_rect box{};
        EXPECT_EQ(kx_path_bbox(&p, &box), 0);
        r.rows_code = fill_glyph_by_rows(&p, &fo, box);
        r.rows = t.bits();
        kx_path_free(&p, "test");
        return r;
    }
    // The checks every path passes: the fill gives the scan's pixels, and
    // the rows either give them too or paint only pixels the scan paints.
    void check(const result& r, const char* what) {
        EXPECT_EQ(r.fill, r.scan) << what;
        ASSERT_TRUE(r.rows_code == 0 || r.rows_code == 1) << what;
        if (r.rows_code == 0) {
            EXPECT_EQ(r.rows, r.scan) << what;
        } else {
            for (std::size_t i = 0; i < r.rows.size(); ++i)
                ASSERT_EQ(r.rows[i] & ~r.scan[i], 0) << what << ": a pixel the scan leaves, byte " << i;
        }
    }
};

TEST_F(GlyphRowsTest, PlainShapesAreFilledByRowsWithTheScansPixels) {
    // Shapes whose pixels are just the centres inside: the rows fill them.
    const struct {
        const char* what;
        row_outline o;
        int rule;
    } cases[] = {
        {"box with edges between centres", from_polygon({{{3 * px1 + 40, 4 * px1 + 90}, {30 * px1 + 17, 4 * px1 + 90},
                                                          {30 * px1 + 17, 20 * px1 + 200}, {3 * px1 + 40, 20 * px1 + 200}}}),
         kx_rule_winding_number},
        {"box with edges on centre rows and columns", from_polygon({{{5 * px1 + 128, 6 * px1 + 128}, {25 * px1 + 128, 6 * px1 + 128},
                                                                      {25 * px1 + 128, 26 * px1 + 128}, {5 * px1 + 128, 26 * px1 + 128}}}),
         kx_rule_even_odd},
        {"slanted stroke three pixels wide", from_polygon({{{4 * px1 + 11, 3 * px1 + 7}, {8 * px1 + 60, 3 * px1 + 7},
                                                            {30 * px1 + 99, 40 * px1 + 3}, {26 * px1 + 50, 40 * px1 + 3}}}),
         kx_rule_winding_number},
        // The bottom point lies just under a row centre: that row's span
        // holds no centre, and the scan leaves it empty too.
        {"shield on its point", from_polygon({{{12 * px1 + 100, 9 * px1 + 120}, {20 * px1 + 26, 17 * px1 + 77},
                                               {20 * px1 + 26, 30 * px1 + 50}, {4 * px1 + 154, 30 * px1 + 50},
                                               {4 * px1 + 154, 17 * px1 + 205}}}),
         kx_rule_winding_number},
        {"ring of curves, even-odd", ring_of_curves(22.45, 19.85, 12.6, 6.3), kx_rule_even_odd},
        {"disc", ring_of_curves(24.1, 23.9, 17.35, 0), kx_rule_winding_number},
    };
    for (const auto& c : cases) {
        const result r = run(c.o, c.rule);
        check(r, c.what);
        EXPECT_EQ(r.rows_code, 0) << c.what << ": not filled by rows";
    }
}

TEST_F(GlyphRowsTest, ShapesTheScanGivesMorePixelsArePaintedByRows) {
    // Each of these gets pixels from the scan that hold no centre inside,
    // and the rows paint them themselves: the margins of a thin part
    // between two rows of centres, and the pixel of a row whose span holds
    // no centre.
    const struct {
        const char* what;
        row_outline o;
    } cases[] = {
        {"hairline between two centre rows", from_polygon({{{2 * px1, 10 * px1 + 150}, {30 * px1, 10 * px1 + 150},
                                                            {30 * px1, 10 * px1 + 200}, {2 * px1, 10 * px1 + 200}}})},
        {"dot smaller than a pixel", from_polygon({{{7 * px1 + 80, 7 * px1 + 140}, {7 * px1 + 180, 7 * px1 + 140},
                                                    {7 * px1 + 180, 7 * px1 + 230}, {7 * px1 + 80, 7 * px1 + 230}}})},
        {"stem narrower than a pixel between column centres",
         from_polygon({{{10 * px1 + 140, 4 * px1}, {10 * px1 + 230, 4 * px1}, {10 * px1 + 230, 20 * px1}, {10 * px1 + 140, 20 * px1}}})},
        {"thin slanted stroke", from_polygon({{{3 * px1, 3 * px1}, {3 * px1 + 60, 3 * px1}, {36 * px1 + 60, 11 * px1}, {36 * px1, 11 * px1}}})},
        {"ring thinner than a pixel", ring_of_curves(20.5, 20.5, 12.2, 11.9)},
    };
    for (const auto& c : cases) {
        const result r = run(c.o, kx_rule_winding_number);
        check(r, c.what);
        EXPECT_EQ(r.rows_code, 0) << c.what;
        EXPECT_NE(r.scan, std::vector<std::uint8_t>(r.scan.size(), 0)) << c.what << ": the scan painted nothing";
    }
}

TEST_F(GlyphRowsTest, RowsWithoutCentresMeetingPiecesAndJoinsArePaintedByRows) {
    // A row whose span holds no centre gets the pixel on the side of the
    // span's middle, or stays empty next to a point where its two sides
    // meet when the scan's band holding the row starts or ends there; a
    // part whose sides cross no column centre is a rectangle to the scan,
    // whose first row decides for all.  Pieces meeting on a row centre are
    // ordered by how they lean, and two rows of a band that do not touch
    // are joined.  The rows paint all of these themselves.
    const fixed c11 = 11 * px1;   // a column boundary; centres at c11 - 128 and c11 + 128
    // A narrow triangle whose sides cross no column centre.
    auto spike = [](fixed x_tip, fixed y_tip, fixed x0, fixed x1, fixed y_base) {
        return from_polygon({{{x_tip, y_tip}, {x1, y_base}, {x0, y_base}}});
    };
    // A V whose sides cross column centres, its point at (x, y), flat on top.
    auto vee = [](fixed x, fixed y) {
        return contour{{x, y}, {16 * px1, 12 * px1}, {8 * px1, 12 * px1}};
    };
    // Two sides crossing at (32 px, 1380), between 1340 and the centre 1408.
    const contour bow_tie = {{30 * px1, 1124}, {34 * px1, 1636}, {34 * px1, 1124}, {30 * px1, 1636}};
    // A thin stroke rising by 8 rows over 33 columns: a row holds no centre
    // and the next lies four columns on.
    auto stroke = [](bool rightwards) {
        const fixed a = rightwards ? 3 * px1 : 36 * px1, b = rightwards ? 36 * px1 : 3 * px1;
        return contour{{a, 3 * px1}, {a + 60, 3 * px1}, {b + 60, 11 * px1}, {b, 11 * px1}};
    };
    // Triangles meeting on the centre row 3200: one's point on the other's side.
    const polygon touching = {{{4 * px1, 4 * px1}, {20 * px1, 4 * px1}, {12 * px1, 20 * px1}},
                              {{4032, 3200}, {30 * px1, 10 * px1}, {30 * px1, 16 * px1}}};
    const struct {
        const char* what;
        row_outline o;
    } cases[] = {
        {"spike in one column, point just under a centre",
         spike(c11 + 200, 5 * px1 + 60, c11 + 150, c11 + 250, 9 * px1 + 50)},
        {"spike in one column, point far under a centre",
         spike(c11 + 200, 5 * px1 + 200, c11 + 150, c11 + 250, 9 * px1 + 50)},
        {"spike in one column, point just over a centre, base in the row below",
         spike(c11 + 200, 6 * px1 + 170, c11 + 150, c11 + 250, 5 * px1 + 200)},
        {"spike in one column, point just over a centre, base rows below",
         spike(c11 + 200, 6 * px1 + 170, c11 + 150, c11 + 250, 2 * px1 + 200)},
        // The bottoms' middle lies a unit right of the column boundary.
        {"sliver in one column",
         from_polygon({{{c11, 3 * px1 + 10}, {c11 + 2, 3 * px1 + 10}, {c11 + 24, 9 * px1}, {c11 - 16, 9 * px1}}})},
        {"V, point just under a centre", from_polygon({vee(12 * px1 + 200, 1340)})},
        {"V, point just under a centre, two sides crossing in between",
         from_polygon({vee(12 * px1 + 200, 1340), bow_tie})},
        {"V, point on a centre", from_polygon({vee(12 * px1 + 200, 5 * px1 + 128)})},
        {"triangles meeting on a centre row", from_polygon(touching)},
        {"thin stroke to the right", from_polygon({stroke(true)})},
        {"thin stroke to the left", from_polygon({stroke(false)})},
        // A box whose ends lie between the stroke's rows cuts the bands there.
        {"thin stroke beside a box", from_polygon({stroke(true), {{40 * px1, 7 * px1 + 50}, {44 * px1, 7 * px1 + 50},
                                                                   {44 * px1, 9 * px1}, {40 * px1, 9 * px1}}})},
        // Their margins are found by replaying the scan's bands, which it
        // cuts where the strokes' sides cross.
        {"thin strokes crossing", from_polygon({stroke(true), stroke(false)})},
    };
    for (const auto& c : cases)
        for (int rule : {kx_rule_winding_number, kx_rule_even_odd}) {
            const result r = run(c.o, rule);
            check(r, c.what);
            EXPECT_EQ(r.rows_code, 0) << c.what;
        }
}

TEST_F(GlyphRowsTest, RandomSliversAndSpikesGiveTheScansPixels) {
    // Parts thinner than a pixel at any slope, spikes, and shapes that
    // touch or nearly touch along a side, some of their points on or a
    // unit from centres and boundaries, under both rules: most rows hold
    // no centre, and neighbouring spans meet.
    std::mt19937 gen(20261219);
    auto at = [&](int whole) {
        const std::uint32_t v = gen();
        const fixed base = static_cast<fixed>((v >> 8) % static_cast<std::uint32_t>(whole)) * px1;
        static constexpr fixed near[] = {0, 1, 127, 128, 129, 255};
        return base + ((v & 3) == 0 ? near[(v >> 2) % 6] : static_cast<fixed>((v >> 2) & 255));
    };
    auto small = [&](int most) { return static_cast<fixed>(gen() % static_cast<std::uint32_t>(2 * most + 1)) - most; };
    int by_rows = 0;
    for (int n = 0; n < 800; ++n) {
        polygon poly;
        const int parts = 1 + static_cast<int>(gen() % 3);
        for (int k = 0; k < parts; ++k) {
            const kq_fixed_point a{2 * px1 + at(20), 2 * px1 + at(20)};
            const kq_fixed_point b{2 * px1 + at(20), 2 * px1 + at(20)};
            switch (gen() % 3) {
                case 0:   // a sliver: a stroke from a to b under a pixel wide
                {
                    const fixed w = 1 + static_cast<fixed>(gen() % 200);
                    poly.push_back({a, {a.x + w, a.y + small(40)}, {b.x + w, b.y + small(40)}, b});
                    break;
                }
                case 1:   // a spike from a to near b
                    poly.push_back({a, b, {b.x + small(300), b.y + small(60)}});
                    break;
                default:   // a shape along the side of the last one, touching it or a unit off
                    if (!poly.empty()) {
                        const contour& last = poly.back();
                        const fixed off = static_cast<fixed>(gen() % 2);
                        poly.push_back({{last[1].x + off, last[1].y}, {last[0].x + off, last[0].y}, {a.x, a.y}});
                    } else {
                        poly.push_back({a, b, {a.x, b.y}});
                    }
                    break;
            }
        }
        const int rule = gen() % 2 ? kx_rule_winding_number : kx_rule_even_odd;
        const result r = run(from_polygon(poly), rule, 26, 26);
        check(r, "sliver");
        by_rows += r.rows_code == 0 ? 1 : 0;
    }
    // Many were filled by rows (parts sharing a side, whose pieces lie on
    // one line, are handed on).
    EXPECT_GT(by_rows, 300);
}

TEST_F(GlyphRowsTest, RandomCrossingThinStrokesGiveTheScansPixels) {
    // Thin strokes at shallow slopes, with horizontal ends, crossing each
    // other: their margins come from bands the scan cuts where the strokes'
    // sides cross, at heights on, near and between centre lines.
    // Three whose margins rest on the exact height where two sides cross.
    const polygon three = {{{896, 4224}, {930, 4224}, {5527, 2122}, {5493, 2122}},
                           {{1428, 4319}, {5887, 2298}, {5887, 2342}, {1428, 4363}},
                           {{897, 1329}, {4643, 3493}, {4643, 3560}, {897, 1396}}};
    for (int rule : {kx_rule_winding_number, kx_rule_even_odd}) {
        const result r = run(from_polygon(three), rule, 26, 26);
        check(r, "three crossing strokes");
        EXPECT_EQ(r.rows_code, 0);
    }
    std::mt19937 gen(20261220);
    auto at = [&](int whole) {
        const std::uint32_t v = gen();
        const fixed base = static_cast<fixed>((v >> 8) % static_cast<std::uint32_t>(whole)) * px1;
        static constexpr fixed near[] = {0, 1, 127, 128, 129, 255};
        return base + ((v & 3) == 0 ? near[(v >> 2) % 6] : static_cast<fixed>((v >> 2) & 255));
    };
    int by_rows = 0;
    for (int n = 0; n < 400; ++n) {
        polygon poly;
        const int strokes = 2 + static_cast<int>(gen() % 2);
        for (int k = 0; k < strokes; ++k) {
            const fixed x0 = px1 + at(6), x1 = 18 * px1 + at(6);
            fixed y0 = 3 * px1 + at(14), y1 = 3 * px1 + at(14);
            if (gen() % 2) std::swap(y0, y1);
            const fixed w = 20 + static_cast<fixed>(gen() % 200), h = 20 + static_cast<fixed>(gen() % 120);
            if (gen() % 2)   // ends cut across, or upright
                poly.push_back({{x0, y0}, {x0 + w, y0}, {x1 + w, y1}, {x1, y1}});
            else
                poly.push_back({{x0, y0}, {x1, y1}, {x1, y1 + h}, {x0, y0 + h}});
        }
        const int rule = gen() % 2 ? kx_rule_winding_number : kx_rule_even_odd;
        const result r = run(from_polygon(poly), rule, 26, 26);
        check(r, "crossing strokes");
        by_rows += r.rows_code == 0 ? 1 : 0;
    }
    EXPECT_GT(by_rows, 300);
}

TEST_F(GlyphRowsTest, OverlapsTiesAndOpenSubpathsGiveTheScansPixels) {
    const struct {
        const char* what;
        row_outline o;
        bool close;
    } cases[] = {
        // A pentagram crosses itself: the rules differ in its middle.
        {"pentagram", from_polygon({{{20 * px1 + 31, 3 * px1 + 77}, {31 * px1 + 5, 36 * px1 + 10}, {3 * px1 + 90, 15 * px1 + 44},
                                     {36 * px1 + 60, 15 * px1 + 44}, {8 * px1 + 200, 36 * px1 + 10}}}),
         true},
        // Two boxes sharing an edge, and two overlapping ones.
        {"boxes sharing an edge", from_polygon({{{4 * px1, 4 * px1}, {12 * px1, 4 * px1}, {12 * px1, 12 * px1}, {4 * px1, 12 * px1}},
                                                {{12 * px1, 4 * px1}, {20 * px1, 4 * px1}, {20 * px1, 12 * px1}, {12 * px1, 12 * px1}}}),
         true},
        {"overlapping boxes", from_polygon({{{4 * px1 + 9, 4 * px1 + 9}, {15 * px1, 4 * px1 + 9}, {15 * px1, 15 * px1}, {4 * px1 + 9, 15 * px1}},
                                            {{9 * px1 + 33, 9 * px1 + 33}, {22 * px1, 9 * px1 + 33}, {22 * px1, 22 * px1}, {9 * px1 + 33, 22 * px1}}}),
         true},
        // Two triangles meeting at a point on a pixel centre.
        {"bow tie through a centre", from_polygon({{{4 * px1, 4 * px1}, {20 * px1, 4 * px1}, {12 * px1 + 128, 12 * px1 + 128}},
                                                   {{12 * px1 + 128, 12 * px1 + 128}, {20 * px1, 21 * px1}, {4 * px1, 21 * px1}}}),
         true},
        // Horizontal edges on and between centre rows, and an open subpath.
        {"steps", from_polygon({{{2 * px1, 2 * px1 + 128}, {10 * px1, 2 * px1 + 128}, {10 * px1, 6 * px1 + 60}, {18 * px1, 6 * px1 + 60},
                                 {18 * px1, 10 * px1 + 128}, {2 * px1, 10 * px1 + 128}}}),
         false},
        {"nothing inside", from_polygon({{{5 * px1 + 10, 5 * px1 + 10}, {5 * px1 + 100, 5 * px1 + 10}, {5 * px1 + 10, 5 * px1 + 100}}}),
         true},
        // Two parts half a unit apart along a steep side, and a small
        // triangle (inside one column) whose ends cut the scan's band round
        // the centre row 2688
        // where the floors of both sides' x agree: the scan takes the sides
        // as one line and paints the two spans as one.  Here a centre lies
        // between the sides at that row...
        {"parts half a unit apart, a centre between",
         from_polygon({{{1788, 2488}, {2588, 2488}, {2788, 2888}, {1988, 2888}},
                       {{2588, 2487}, {3388, 2487}, {3588, 2887}, {2788, 2887}},
                       {{40 * px1 + 140, 2686}, {40 * px1 + 200, 2690}, {40 * px1 + 140, 2690}}}),
         true},
        // ... and here the left part's span holds no centre.
        {"parts half a unit apart, a span without a centre",
         from_polygon({{{2332, 2487}, {2587, 2487}, {2787, 2887}, {2532, 2887}},
                       {{2587, 2486}, {3387, 2486}, {3587, 2886}, {2787, 2886}},
                       {{40 * px1 + 140, 2687}, {40 * px1 + 200, 2689}, {40 * px1 + 140, 2689}}}),
         true},
        // ... and here the right part's.
        {"parts half a unit apart, a span without a centre on the right",
         from_polygon({{{1587, 2488}, {2387, 2488}, {2587, 2888}, {1787, 2888}},
                       {{2387, 2487}, {2587, 2488}, {2787, 2888}, {2587, 2887}},
                       {{40 * px1 + 140, 2686}, {40 * px1 + 200, 2690}, {40 * px1 + 140, 2690}}}),
         true},
        // A ring whose sides lean past column centres near its ends.
        {"ring of curves", ring_of_curves(20.3, 21.7, 14.2, 9.1), true},
    };
    for (const auto& c : cases)
        for (int rule : {kx_rule_winding_number, kx_rule_even_odd}) check(run(c.o, rule, 48, 48, c.close), c.what);
}

TEST_F(GlyphRowsTest, OutlinesOfManyPiecesGiveTheScansPixels) {
    // More pieces, or more horizontal pieces, than the walk keeps at hand:
    // its scratch comes from memory.
    polygon disc(1), boxes, hairline;
    for (int i = 0; i < 400; ++i) {
        const double a = 6.283185307179586 * i / 400;
        disc[0].push_back({fixed((24.2 + 20.3 * std::cos(a)) * px1), fixed((23.7 + 20.3 * std::sin(a)) * px1)});
    }
    // 40 boxes, edges between centres: 80 horizontal pieces.
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 5; ++j) {
            const fixed x = (2 + 5 * i) * px1 + 40, y = (3 + 8 * j) * px1 + 90;
            boxes.push_back({{x, y}, {x + 3 * px1, y}, {x + 3 * px1, y + 2 * px1 + 60}, {x, y + 2 * px1 + 60}});
        }
    // ... and a hairline between two centre rows, which the scan widens to
    // a row of pixels (from its horizontal pieces), as the rows do.
    hairline = boxes;
    hairline.push_back({{2 * px1, 45 * px1 + 150}, {30 * px1, 45 * px1 + 150},
                        {30 * px1, 45 * px1 + 200}, {2 * px1, 45 * px1 + 200}});
    // ... and a smaller 400-gon with a thin, nearly flat stroke beside it:
    // every row of the stroke holds a centre, and its margins are found by
    // replaying the scan over all those pieces (with scratch from memory).
    polygon stroke(1);
    for (int i = 0; i < 400; ++i) {
        const double a = 6.283185307179586 * i / 400;
        stroke[0].push_back({fixed((18.3 + 14.2 * std::cos(a)) * px1), fixed((18.1 + 14.2 * std::sin(a)) * px1)});
    }
    stroke.push_back({{33 * px1, 36 * px1 + 10}, {33 * px1 + 120, 36 * px1 + 10}, {46 * px1 + 120, 37 * px1 + 4},
                      {46 * px1, 37 * px1 + 4}});
    const struct {
        const char* what;
        const polygon& poly;
        int code;
    } cases[] = {{"400-gon", disc, 0},
                 {"40 boxes", boxes, 0},
                 {"40 boxes and a hairline", hairline, 0},
                 {"400-gon and a thin stroke", stroke, 0}};
    for (const auto& c : cases)
        for (int rule : {kx_rule_winding_number, kx_rule_even_odd}) {
            const result r = run(from_polygon(c.poly), rule);
            check(r, c.what);
            EXPECT_EQ(r.rows_code, c.code) << c.what;
        }
}

TEST_F(GlyphRowsTest, RandomPolygonsGiveTheScansPixels) {
    // Self-intersecting polygons of a few points in a small box, some
    // points on pixel centres and boundaries, under both rules.
    std::mt19937 gen(20261217);
    auto coord = [&](int span) {
        const std::uint32_t v = gen();
        const fixed whole = static_cast<fixed>((v >> 8) % static_cast<std::uint32_t>(span)) * px1;
        switch (v & 3) {
            case 0: return whole + 128;   // a centre
            case 1: return whole;         // a pixel boundary
            default: return whole + static_cast<fixed>((v >> 2) & 255);
        }
    };
    int by_rows = 0, handed_on = 0;
    for (int n = 0; n < 300; ++n) {
        polygon poly(1 + gen() % 2);
        for (contour& c : poly) {
            c.resize(3 + gen() % 6);
            for (kq_fixed_point& q : c) q = {px1 + coord(20), px1 + coord(20)};
        }
        const int rule = gen() % 2 ? kx_rule_winding_number : kx_rule_even_odd;
        const result r = run(from_polygon(poly), rule, 24, 24);
        check(r, "random polygon");
        (r.rows_code == 0 ? by_rows : handed_on) += 1;
    }
    // Both ways were taken, so both were compared.
    EXPECT_GT(by_rows, 0);
    EXPECT_GT(handed_on, 0);
}

TEST_F(GlyphRowsTest, ThinPartsWithHorizontalEdgesGiveTheScansPixels) {
    // Shapes like a glyph's thin parts: slanted strokes and bars with
    // horizontal ends, steps, and parts stacked one over the other with
    // gaps between them, whose edges lie on, near and between centre lines.
    // The scan gives a horizontal edge's centres to a strip's margins only
    // when the strip is open as it meets the edge, and on the side the band
    // it meets the edge with makes it; a slanted edge counts on the side the
    // fill lies.  The rows must know when no margin comes of them.
    // A step, and over a gap a stroke whose edges the scan carries down to
    // the step's top (by its own arithmetic, which rounds towards zero
    // there) when it meets that horizontal edge again with the stroke.
    const polygon carried = {{{1191, 1608}, {1839, 1608}, {1839, 1482}, {1583, 1482}, {1583, 769}, {1191, 769}},
                             {{1595, 2055}, {1856, 2055}, {1820, 2283}, {1559, 2283}},
                             {{1504, 3119}, {1686, 3119}, {1722, 2657}, {1540, 2657}}};
    check(run(from_polygon(carried), kx_rule_even_odd, 32, 32), "stroke over a step");
    std::mt19937 gen(20261218);
    auto pick = [&](int whole) {
        const std::uint32_t v = gen();
        const fixed base = static_cast<fixed>((v >> 8) % static_cast<std::uint32_t>(whole)) * px1;
        static constexpr fixed near[] = {0, 1, 127, 128, 129, 255};
        switch (v & 3) {
            case 0: return base + near[(v >> 2) % 6];
            default: return base + static_cast<fixed>((v >> 2) & 255);
        }
    };
    auto length = [&](fixed most) { return 20 + static_cast<fixed>(gen() % static_cast<std::uint32_t>(most)); };
    int by_rows = 0;
    for (int n = 0; n < 600; ++n) {
        polygon poly;
        // Parts one over the other: each starts at or above the last one's top.
        fixed y = px1 + pick(4);
        const int parts = 1 + static_cast<int>(gen() % 3);
        for (int k = 0; k < parts && y < 20 * px1; ++k) {
            const fixed x = 2 * px1 + pick(10), h = length(3 * px1), w = length(2 * px1);
            contour c;
            switch (gen() % 3) {
                case 0: {   // a slanted stroke or bar with horizontal ends
                    const fixed lean = static_cast<fixed>(gen() % (6 * px1)) - 3 * px1;
                    c = {{x, y}, {x + w, y}, {x + w + lean, y + h}, {x + lean, y + h}};
                    break;
                }
                case 1: {   // two steps
                    const fixed h2 = length(2 * px1), w2 = length(3 * px1);
                    c = {{x, y}, {x + w, y}, {x + w, y + h}, {x + w + w2, y + h}, {x + w + w2, y + h + h2}, {x, y + h + h2}};
                    break;
                }
                default: {   // a wedge on a horizontal base
                    c = {{x, y}, {x + w, y}, {x + static_cast<fixed>(gen() % (3 * px1)), y + h}};
                    break;
                }
            }
            if (gen() % 2) std::reverse(c.begin(), c.end());
            y = c[0].y;
            for (const kq_fixed_point& q : c) y = std::max(y, q.y);
            y += static_cast<fixed>(gen() % (2 * px1));   // on, or a gap over, the part below
            poly.push_back(c);
        }
        const int rule = gen() % 2 ? kx_rule_winding_number : kx_rule_even_odd;
        const result r = run(from_polygon(poly), rule, 32, 32);
        check(r, "thin part");
        by_rows += r.rows_code == 0 ? 1 : 0;
    }
    // The rows filled them (almost all; check compared every one).
    EXPECT_GT(by_rows, 500);
}

}  // namespace
}  // namespace corvane
