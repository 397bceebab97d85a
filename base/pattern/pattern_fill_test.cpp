// Tests of tile loading, the pattern cache, the tiling fills and the mask
// and tile clippers, each checked against a per-pixel model of the tiling.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "base/core/errors.h"
#include "base/core/imath.h"
#include "base/device/rop_procs.h"
#include "base/path/path_construct.h"
#include "base/pattern/mask_clip.h"
#include "base/pattern/pattern_accum.h"
#include "base/pattern/pattern_test_support.h"
#include "base/state/paint_ops.h"

namespace corvane {
namespace {

using pattern_testing::bits1;
using pattern_testing::mem_dev;
using pattern_testing::noise_rows;
using pattern_testing::state_on;

class PatternFill : public testing::env_fixture {
protected:
    void SetUp() override { ASSERT_EQ(kq_iodev_init(env.mem()), 0); }
    void TearDown() override {
        kq_iodev_finit(env.mem());
        testing::env_fixture::TearDown();
    }
};

// Calls of the device's strip_tile_rectangle, counted on the way through.
struct strip_calls {
    int count = 0;
    int phase_x = -1, phase_y = -1;
};
strip_calls* g_strip = nullptr;
dev_proc_strip_tile_rectangle g_strip_next = nullptr;
int counting_strip_tile(kx_device* dev, const kx_strip_bitmap* tiles, int x, int y, int w, int h,
                        kx_color_index c0, kx_color_index c1, int px, int py) {
    if (g_strip) ++g_strip->count, g_strip->phase_x = px, g_strip->phase_y = py;
    return g_strip_next(dev, tiles, x, y, w, h, c0, c1, px, py);
}

// Selects the pattern colour on the state and loads it: the device colour.
kx_device_color* select_and_load(kq_state* pgs, kq_client_color* cc) {
    EXPECT_EQ(kq_setpattern(pgs, cc), 0);
    EXPECT_EQ(paint_remap_color(pgs), 0);
    kx_device_color* pdc = pgs->color[0].device_color;
    EXPECT_EQ(pdc->type->load(pdc, pgs, pgs->device, 0), 0);
    return pdc;
}

// Compares every pixel of the device with the model.
void expect_pixels(const mem_dev& dev, const std::function<std::uint32_t(int, int)>& model) {
    int bad = 0;
    for (int y = 0; y < dev.md->height; ++y)
        for (int x = 0; x < dev.md->width; ++x)
            if (dev.get(x, y) != model(x, y) && ++bad <= 5)
                ADD_FAILURE() << "pixel " << x << "," << y << ": " << dev.get(x, y) << " want "
                              << model(x, y);
    EXPECT_EQ(bad, 0);
}

TEST_F(PatternFill, SimpleColouredTileIsOneStripTileCall) {
    mem_dev dev(env.mem(), 8, 600, 400);
    state_on s(env.mem(), dev.md);
    const bits1 b(noise_rows(8, 8, 7));
    const kq_matrix at{1, 0, 0, 1, 3.3f, 5.6f};
    kq_client_color cc{};
    ASSERT_EQ(kq_makepixmappattern(&cc, &b.bm, false, &at, kq_no_uid, nullptr, 2, s.pgs, nullptr), 0);
    kx_device_color* pdc = select_and_load(s.pgs, &cc);
    ASSERT_EQ(pdc->type, &kx_dc_pattern);
    const kx_color_tile* t = pdc->colors.pattern.p_tile;
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->is_simple);
    EXPECT_EQ(pdc->mask.m_tile, nullptr);   // every pixel painted: no mask kept
    strip_calls calls;
    g_strip = &calls;
    g_strip_next = dev.md->procs.strip_tile_rectangle;
    dev.md->procs.strip_tile_rectangle = counting_strip_tile;
    dev.fill(77);
    ASSERT_EQ(pdc->type->fill_rectangle(pdc, 0, 0, 600, 400, dev.md, lop_default, nullptr), 0);
    dev.md->procs.strip_tile_rectangle = g_strip_next;
    g_strip = nullptr;
    EXPECT_EQ(calls.count, 1);
    const int tx = static_cast<int>(t->step_matrix.tx);
    EXPECT_EQ(tx, 3);
    EXPECT_EQ(calls.phase_x, imod(-static_cast<int>(std::floor(tx - pdc->phase.x + 0.5)), 8));
    EXPECT_EQ(t->step_matrix.ty, 6);
    auto model = [&](int x, int y) -> std::uint32_t {
        // The cell's corner (3.3, 5.6) snaps to the nearest pixel (3, 6).
        return b.at(imod(x - 3, 8), imod(y - 6, 8)) ? 0 : 255;
    };
    expect_pixels(dev, model);
    // The same through the painting operators.
    dev.fill(77);
    const kq_rect all{{0, 0}, {600, 400}};
    ASSERT_EQ(kq_rectfill(s.pgs, &all, 1), 0);
    expect_pixels(dev, model);
    kq_pattern_reference(&cc, -1);
}

TEST_F(PatternFill, TransparentPixelsOfAColouredTileGoThroughItsMask) {
    mem_dev dev(env.mem(), 8, 70, 50);
    state_on s(env.mem(), dev.md);
    const bits1 b(noise_rows(8, 5, 11));
    const kq_matrix at{1, 0, 0, 1, 1, 2};
    kq_client_color cc{};
    ASSERT_EQ(kq_makepixmappattern(&cc, &b.bm, false, &at, kq_no_uid, nullptr, 0, s.pgs, nullptr), 0);
    kx_device_color* pdc = select_and_load(s.pgs, &cc);
    ASSERT_NE(pdc->mask.m_tile, nullptr);
    dev.fill(77);
    ASSERT_EQ(pdc->type->fill_rectangle(pdc, 3, 4, 60, 40, dev.md, lop_default, nullptr), 0);
    expect_pixels(dev, [&](int x, int y) -> std::uint32_t {
        if (x < 3 || y < 4 || x >= 63 || y >= 44) return 77;
        return b.at(imod(x - 1, 8), imod(y - 2, 5)) ? 0 : 77;
    });
    kq_pattern_reference(&cc, -1);
}

TEST_F(PatternFill, UncolouredPatternPaintsOnlyItsOnesInTheColour) {
    mem_dev dev(env.mem(), 24, 600, 400);
    state_on s(env.mem(), dev.md);
    // The device's red, as a plain fill paints it.
    ASSERT_EQ(kq_setrgbcolor(s.pgs, 1, 0, 0), 0);
    const kq_rect px{{0, 0}, {1, 1}};
    ASSERT_EQ(kq_rectfill(s.pgs, &px, 1), 0);
    const std::uint32_t red = dev.get(0, 0);
    ASSERT_NE(red, 0xffffffu);
    dev.fill(0xffffff);
    const bits1 b(noise_rows(8, 8, 3));
    const kq_matrix at{1, 0, 0, 1, 0, 0};
    ASSERT_EQ(kq_setpatternspace(s.pgs), 0);
    kq_client_color cc{};
    cc.paint.values[0] = 1;
    ASSERT_EQ(kq_makepixmappattern(&cc, &b.bm, true, &at, kq_no_uid, nullptr, 0, s.pgs, nullptr), 0);
    kx_device_color* pdc = select_and_load(s.pgs, &cc);
    EXPECT_EQ(pdc->type, &kx_dc_pure_masked);
    ASSERT_NE(pdc->mask.m_tile, nullptr);
    const kq_rect all{{0, 0}, {600, 400}};
    ASSERT_EQ(kq_rectfill(s.pgs, &all, 1), 0);
    expect_pixels(dev, [&](int x, int y) -> std::uint32_t {
        return b.at(x % 8, y % 8) ? red : 0xffffffu;
    });
    kq_pattern_reference(&cc, -1);
}

TEST_F(PatternFill, UncolouredMaskTiledInThinRectangles) {
    // Thin lines fill many small rectangles, some off the device: each
    // paints the mask's ones at the pattern's offset phase, as one big fill.
    mem_dev dev(env.mem(), 8, 90, 60);
    state_on s(env.mem(), dev.md);
    const bits1 b(noise_rows(8, 8, 29));
    const kq_matrix at{1, 0, 0, 1, 3.3f, 5.6f};
    ASSERT_EQ(kq_setpatternspace(s.pgs), 0);
    kq_client_color cc{};
    cc.paint.values[0] = 0;
    ASSERT_EQ(kq_makepixmappattern(&cc, &b.bm, true, &at, kq_no_uid, nullptr, 0, s.pgs, nullptr), 0);
    kx_device_color* pdc = select_and_load(s.pgs, &cc);
    ASSERT_EQ(pdc->type, &kx_dc_pure_masked);
    ASSERT_NE(pdc->mask.m_tile, nullptr);
    ASSERT_TRUE(pdc->mask.m_tile->is_simple);
    auto painted = [&](int x, int y) { return b.at(imod(x - 3, 8), imod(y - 6, 8)); };
    dev.fill(200);
    std::vector<std::uint8_t> covered(90 * 60, 0);
    for (int i = 0; i < 300; ++i) {
        const int x = (i * 37) % 100 - 5, y = (i * 11) % 66 - 3;
        const int w = i % 3 == 0 ? 1 : 1 + (i * 7) % 23, h = i % 3 == 0 ? 1 + (i * 5) % 9 : 1;
        ASSERT_EQ(pdc->type->fill_rectangle(pdc, x, y, w, h, dev.md, lop_default, nullptr), 0);
        for (int yy = std::max(y, 0); yy < std::min(y + h, 60); ++yy)
            for (int xx = std::max(x, 0); xx < std::min(x + w, 90); ++xx) covered[yy * 90 + xx] = 1;
    }
    expect_pixels(dev, [&](int x, int y) -> std::uint32_t {
        return covered[y * 90 + x] && painted(x, y) ? 0 : 200;
    });
    kq_pattern_reference(&cc, -1);
}

// A PaintProc that fills the cell's BBox with the state's colour.
int fill_bbox_proc(const kq_client_color* pcc, kq_state* pgs) {
    const kq_pattern1_template_t* t = kq_getpattern(pcc);
    return kq_rectfill(pgs, &t->BBox, 1);
}

TEST_F(PatternFill, GappedStepPaintsNothingInTheGaps) {
    mem_dev dev(env.mem(), 8, 100, 90);
    state_on s(env.mem(), dev.md);
    ASSERT_EQ(kq_setgray(s.pgs, 0), 0);
    kq_pattern1_template_t t{};
    kq_pattern1_init(&t);
    t.PaintType = 1;
    t.TilingType = 1;
    t.BBox = kq_rect{{0, 0}, {4, 4}};
    t.XStep = t.YStep = 8;
    t.PaintProc = fill_bbox_proc;
    const kq_matrix at{1, 0, 0, 1, 0, 0};
    kq_client_color cc{};
    ASSERT_EQ(kq_makepattern(&cc, &t, &at, s.pgs, nullptr), 0);
    kx_device_color* pdc = select_and_load(s.pgs, &cc);
    ASSERT_FALSE(pdc->colors.pattern.p_tile->is_simple);
    dev.fill(77);
    ASSERT_EQ(pdc->type->fill_rectangle(pdc, 0, 0, 100, 90, dev.md, lop_default, nullptr), 0);
    expect_pixels(dev, [](int x, int y) -> std::uint32_t { return x % 8 < 4 && y % 8 < 4 ? 0 : 77; });
    kq_pattern_reference(&cc, -1);
}

// The device value of gray 0.2, read back from a pixel painted with it.
std::uint32_t gray_on(mem_dev& dev, kq_state* pgs) {
    const kq_rect px{{0, 0}, {1, 1}};
    EXPECT_EQ(kq_setgray(pgs, 0.2), 0);
    EXPECT_EQ(kq_rectfill(pgs, &px, 1), 0);
    return dev.get(0, 0);
}

// A 4 x 3 cell repeated every 8 x 5: gaps between the copies.
kq_pattern1_template_t gapped_cell(int paint_type, kq_pattern_paint_proc proc) {
    kq_pattern1_template_t t{};
    kq_pattern1_init(&t);
    t.PaintType = paint_type;
    t.TilingType = 1;
    t.BBox = kq_rect{{0, 0}, {4, 3}};
    t.XStep = 8;
    t.YStep = 5;
    t.PaintProc = proc;
    return t;
}

// Paints the left half of the cell's box, leaving the other half unpainted.
int gray_left_half_proc(const kq_client_color* pcc, kq_state* pgs) {
    const kq_rect& b = kq_getpattern(pcc)->BBox;
    const kq_rect left{b.p, {(b.p.x + b.q.x) / 2, b.q.y}};
    const int code = kq_setgray(pgs, 0.2);
    return code < 0 ? code : kq_rectfill(pgs, &left, 1);
}

// A raster operation other than a plain copy combines the tile with the page
// only where the tile was painted: its unpainted pixels leave the page alone,
// whatever the tile's bits hold there.
TEST_F(PatternFill, ColouredTileUnderARopTouchesOnlyItsPaintedPixels) {
    mem_dev dev(env.mem(), 8, 100, 90);
    state_on s(env.mem(), dev.md);
    std::uint32_t gray = 0;
    ASSERT_NO_FATAL_FAILURE(gray = gray_on(dev, s.pgs));
    const kq_pattern1_template_t t = gapped_cell(1, gray_left_half_proc);
    const kq_matrix at{1, 0, 0, 1, 1, 2};
    kq_client_color cc{};
    ASSERT_EQ(kq_makepattern(&cc, &t, &at, s.pgs, nullptr), 0);
    kx_device_color* pdc = select_and_load(s.pgs, &cc);
    ASSERT_FALSE(pdc->colors.pattern.p_tile->is_simple);
    ASSERT_NE(pdc->mask.m_tile, nullptr);
    dev.fill(77);
    // Page XOR tile, with no source.
    const kq_logical_operation lop = rop3_D ^ rop3_T;
    ASSERT_EQ(pdc->type->fill_rectangle(pdc, 3, 0, 90, 85, dev.md, lop, nullptr), 0);
    expect_pixels(dev, [&](int x, int y) -> std::uint32_t {
        if (x < 3 || x >= 93 || y >= 85) return 77;
        return imod(x - 1, 8) < 2 && imod(y - 2, 5) < 3 ? (gray ^ 77u) : 77;
    });
    kq_pattern_reference(&cc, -1);
}

TEST_F(PatternFill, UncolouredGappedStepPaintsOnlyItsCopies) {
    mem_dev dev(env.mem(), 8, 100, 90);
    state_on s(env.mem(), dev.md);
    std::uint32_t gray = 0;
    ASSERT_NO_FATAL_FAILURE(gray = gray_on(dev, s.pgs));
    const kq_pattern1_template_t t = gapped_cell(2, fill_bbox_proc);
    const kq_matrix at{1, 0, 0, 1, 1, 2};
    ASSERT_EQ(kq_setpatternspace(s.pgs), 0);
    kq_client_color cc{};
    cc.paint.values[0] = 0.2f;
    ASSERT_EQ(kq_makepattern(&cc, &t, &at, s.pgs, nullptr), 0);
    kx_device_color* pdc = select_and_load(s.pgs, &cc);
    ASSERT_EQ(pdc->type, &kx_dc_pure_masked);
    // The cell paints its whole tile, yet the mask stays: the step has gaps.
    ASSERT_NE(pdc->mask.m_tile, nullptr);
    dev.fill(77);
    ASSERT_EQ(pdc->type->fill_rectangle(pdc, 3, 0, 90, 85, dev.md, lop_default, nullptr), 0);
    expect_pixels(dev, [&](int x, int y) -> std::uint32_t {
        if (x < 3 || x >= 93 || y >= 85) return 77;
        return imod(x - 1, 8) < 4 && imod(y - 2, 5) < 3 ? gray : 77;
    });
    kq_pattern_reference(&cc, -1);
}

TEST_F(PatternFill, CopiesCutAtTheLeftAndTopUseTheirOffsets) {
    mem_dev dev(env.mem(), 8, 220, 160);
    state_on s(env.mem(), dev.md);
    const bits1 b(noise_rows(8, 8, 29));
    pixmap_info info{};
    info.bitmap = b.bm;
    info.white_index = 2;
    kq_pattern1_template_t t{};
    kq_pattern1_init(&t);
    t.PaintType = 1;
    t.TilingType = 1;
    t.BBox = kq_rect{{0, 0}, {8, 8}};
    t.XStep = t.YStep = 11;
    t.PaintProc = image_PaintProc;
    t.client_data = &info;
    const kq_matrix at{1, 0, 0, 1, 2, 3};
    kq_client_color cc{};
    ASSERT_EQ(kq_makepattern(&cc, &t, &at, s.pgs, nullptr), 0);
    kx_device_color* pdc = select_and_load(s.pgs, &cc);
    ASSERT_FALSE(pdc->colors.pattern.p_tile->is_simple);
    for (const kq_logical_operation lop : {lop_default, kq_logical_operation{0xa0}}) {
        SCOPED_TRACE(lop);
        dev.fill(77);
        ASSERT_EQ(pdc->type->fill_rectangle(pdc, 5, 7, 195, 143, dev.md, lop, nullptr), 0);
        expect_pixels(dev, [&](int x, int y) -> std::uint32_t {
            if (x < 5 || y < 7 || x >= 200 || y >= 150) return 77;
            const int u = imod(x - 2, 11), v = imod(y - 3, 11);
            if (u >= 8 || v >= 8) return 77;
            // 0xa0 is T & D: the tile's white leaves the background.
            if (lop == 0xa0) return b.at(u, v) ? 0 : 77;
            return b.at(u, v) ? 0 : 255;
        });
    }
    kq_pattern_reference(&cc, -1);
}

// A device whose y axis points up sees the pattern through a matrix that
// flips it, a turned page through a turned one: the same tile placed at the
// mirrored or turned reference point must give the same page flipped or
// turned, pixel for pixel, whether the tile is simple or
// stepped copy by copy, coloured (with or without a mask) or a mask.  The
// scaled cases are 300-dpi tiles on 72- and 200-dpi pages: cells of
// fractional size, whose tile is a row larger than the rounded step (24 x
// 17 at 72 dpi steps 6 x 4 over a 6 x 5 tile), so that the copies overlap.
// (Half scale is left out: there every pixel centre falls on a boundary
// between two source rows, and the image's tie rule is not symmetric.)
TEST_F(PatternFill, FlippedOrTurnedPatternMatrixGivesTheSamePageFlippedOrTurned) {
    struct flip_case {
        int w, h;
        float scale;
        int white_index;   // 2: every pixel painted; 0: the 0 bits transparent
        bool mask;
    };
    const flip_case cases[] = {
        {8, 8, 1, 2, false},       {13, 20, 1, 0, false},     {16, 16, 1, 0, true},
        {24, 17, 0.24f, 0, false}, {24, 17, 0.24f, 2, false}, {20, 13, 0.24f, 0, true},
        {24, 17, 2, 0, false},     {110, 90, 0.24f, 0, false}, {110, 90, 0.24f, 2, false},
        {13, 20, 2.0f / 3, 0, false}, {20, 13, 2.0f / 3, 0, true},
    };
    // Turned pages: 1 flips y, 2 turns half round, 3 a quarter turn (the
    // page is square so that every turn fits it).
    const int N = 89, rx = 11, ry = 7;
    for (const flip_case& c : cases) {
        const bits1 b(noise_rows(c.w, c.h, 41));
        std::vector<std::uint32_t> page[4];
        for (int turn = 0; turn < 4; ++turn) {
            SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " scale " << c.scale << " white "
                                            << c.white_index << (c.mask ? " mask" : "") << " turn " << turn);
            const float k = c.scale, n = float(N);
            const kq_matrix turned[4] = {{k, 0, 0, k, float(rx), float(ry)},
                                         {k, 0, 0, -k, float(rx), n - ry},
                                         {-k, 0, 0, -k, n - rx, n - ry},
                                         {0, k, -k, 0, n - ry, float(rx)}};
            mem_dev dev(env.mem(), 8, N, N);
            state_on s(env.mem(), dev.md);
            kq_client_color cc{};
            if (c.mask) {
                ASSERT_EQ(kq_setpatternspace(s.pgs), 0);
                cc.paint.values[0] = 0.2f;
            }
            ASSERT_EQ(kq_makepixmappattern(&cc, &b.bm, c.mask, &turned[turn], kq_no_uid, nullptr,
                                           static_cast<std::uint32_t>(c.white_index), s.pgs, nullptr),
                      0);
            select_and_load(s.pgs, &cc);
            dev.fill(77);
            const kq_rect all{{0, 0}, {n, n}};
            ASSERT_EQ(kq_rectfill(s.pgs, &all, 1), 0);
            // Read back in the upright page's order.
            for (int y = 0; y < N; ++y)
                for (int x = 0; x < N; ++x) {
                    const int at[4][2] = {{x, y}, {x, N - 1 - y}, {N - 1 - x, N - 1 - y}, {N - 1 - y, x}};
                    page[turn].push_back(dev.get(at[turn][0], at[turn][1]));
                }
            kq_pattern_reference(&cc, -1);
            if (turn == 0) {
                // The page is not blank (the fixture would show nothing).
                EXPECT_NE(std::count(page[0].begin(), page[0].end(), 77u), std::ptrdiff_t{N} * N);
                continue;
            }
            int bad = 0;
            for (int y = 0; y < N; ++y)
                for (int x = 0; x < N; ++x)
                    if (page[0][y * N + x] != page[turn][y * N + x] && ++bad <= 3)
                        ADD_FAILURE() << "upright pixel " << x << "," << y << ": " << page[0][y * N + x]
                                      << " upright, " << page[turn][y * N + x] << " turned";
            EXPECT_EQ(bad, 0);
        }
    }
}

// ---- The cache ----------------------------------------------------------------------------

// Makes and loads a pixmap pattern whose w x h 8-bit tile (no mask) takes
// (w + 8) * h bytes, under the given tile id.
kq_client_color load_sized(kq_state* pgs, const bits1& b, kx_bitmap_id id) {
    kq_client_color cc{};
    const kq_matrix at{1, 0, 0, 1, 0, 0};
    EXPECT_EQ(kq_makepixmappattern(&cc, &b.bm, false, &at, kq_no_uid, nullptr, 2, pgs, nullptr), 0);
    static_cast<kq_pattern1_instance_t*>(cc.pattern)->tile_id = id;
    kx_device_color dc{};
    dc.client_color = cc;
    dc.client_color_valid = 1;
    dc.type = &kx_dc_pattern;
    dc.mask.id = id;
    EXPECT_EQ(kx_pattern_load(&dc, pgs, pgs->device, 0), 0);
    return cc;
}

bool present(kq_state* pgs, kx_bitmap_id id, kx_device* dev) {
    kx_device_color dc{};
    dc.type = &kx_dc_pattern;
    dc.mask.id = id;
    return kx_pattern_cache_lookup(&dc, pgs, dev, 0);
}

TEST_F(PatternFill, CacheReplacesByIdAndRoundRobin) {
    mem_dev dev(env.mem(), 8, 600, 600);
    state_on s(env.mem(), dev.md);
    const bits1 b40(std::vector<std::string>(200, std::string(192, '1')));   // 40000 bytes
    const bits1 b60(std::vector<std::string>(150, std::string(392, '1')));   // 60000 bytes
    const bits1 b200(std::vector<std::string>(500, std::string(392, '1')));  // 200000 bytes
    const bits1 small(std::vector<std::string>(4, std::string(8, '1')));
    std::vector<kq_client_color> made;
    // Ids equal modulo 50 share a slot.
    made.push_back(load_sized(s.pgs, small, 7));
    made.push_back(load_sized(s.pgs, small, 57));
    EXPECT_FALSE(present(s.pgs, 7, dev.md));
    EXPECT_TRUE(present(s.pgs, 57, dev.md));
    pattern_cache_free_all(s.pgs->pattern_cache);
    kx_pattern_cache* pc = s.pgs->pattern_cache;
    EXPECT_EQ(pc->bits_used, 0u);
    EXPECT_EQ(pc->tiles_used, 0u);

    made.push_back(load_sized(s.pgs, b40, 1));
    made.push_back(load_sized(s.pgs, b40, 2));
    EXPECT_EQ(pc->bits_used, 80000u);
    pc->next = 0;
    made.push_back(load_sized(s.pgs, b60, 10));   // frees the entry after the cursor: id 1
    EXPECT_FALSE(present(s.pgs, 1, dev.md));
    EXPECT_TRUE(present(s.pgs, 2, dev.md));
    EXPECT_TRUE(present(s.pgs, 10, dev.md));
    EXPECT_EQ(pc->next, 1u);
    EXPECT_EQ(pc->bits_used, 100000u);
    made.push_back(load_sized(s.pgs, b60, 11));   // the cursor walks on until nothing is held
    EXPECT_FALSE(present(s.pgs, 2, dev.md));
    EXPECT_FALSE(present(s.pgs, 10, dev.md));
    EXPECT_TRUE(present(s.pgs, 11, dev.md));
    EXPECT_EQ(pc->next, 10u);
    EXPECT_EQ(pc->bits_used, 60000u);
    // A tile larger than the budget still enters.
    pattern_cache_free_all(pc);
    made.push_back(load_sized(s.pgs, b200, 12));
    EXPECT_TRUE(present(s.pgs, 12, dev.md));
    EXPECT_EQ(pc->bits_used, 200000u);
    // A device of another depth misses.
    mem_dev other(env.mem(), 24, 8, 8);
    EXPECT_FALSE(present(s.pgs, 12, other.md));
    for (kq_client_color& cc : made) kq_pattern_reference(&cc, -1);
}

TEST_F(PatternFill, AccumulatorMarksPaintedPixelsAndTilesOverTheCapAreRefused) {
    mem_dev dev(env.mem(), 8, 64, 64);
    state_on s(env.mem(), dev.md);
    const bits1 b(noise_rows(16, 4, 5));
    const kq_matrix at{1, 0, 0, 1, 0, 0};
    kq_client_color cc{};
    ASSERT_EQ(kq_makepixmappattern(&cc, &b.bm, false, &at, kq_no_uid, nullptr, 0, s.pgs, nullptr), 0);
    auto* inst = static_cast<kq_pattern1_instance_t*>(cc.pattern);
    ASSERT_EQ(ensure_pattern_cache(s.pgs), 0);
    auto* padev = static_cast<kx_device_pattern_accum*>(kx_pattern_accum_alloc(env.mem(), env.mem(), inst, "test"));
    ASSERT_NE(padev, nullptr);
    kx_device_set_target(padev, dev.md);
    ASSERT_GE(kq_opendevice(padev), 0);
    ASSERT_NE(padev->mask, nullptr);
    ASSERT_NE(padev->bits, nullptr);
    const std::uint8_t src[2] = {0xa0, 0x00};   // bits 0 and 2 set
    // One colour none: only the other colour's pixels are marked.
    ASSERT_EQ(padev->procs.copy_mono(padev, src, 0, 2, 0, 0, 0, 4, 1, kx_no_color_index, 9), 0);
    // Both colours: the whole rectangle.
    ASSERT_EQ(padev->procs.copy_mono(padev, src, 0, 2, 0, 0, 1, 4, 1, 3, 9), 0);
    const std::uint8_t* m0 = padev->mask->line_ptrs[0];
    const std::uint8_t* m1 = padev->mask->line_ptrs[1];
    EXPECT_EQ(m0[0] & 0xf0, 0xa0);
    EXPECT_EQ(m1[0] & 0xf0, 0xf0);
    EXPECT_EQ(padev->bits->line_ptrs[1][1], 3);
    rc_increment(static_cast<kx_device*>(padev));
    kq_closedevice(padev);
    rc_decrement(static_cast<kx_device*>(padev), "test");
    kq_pattern_reference(&cc, -1);

    // Beyond the hard cap nothing is accumulated: -25 and nothing drawn.
    kq_pattern1_template_t t{};
    kq_pattern1_init(&t);
    t.PaintType = 2;
    t.BBox = kq_rect{{0, 0}, {8, 8}};
    t.XStep = t.YStep = 8;
    t.PaintProc = fill_bbox_proc;
    ASSERT_EQ(kq_makepattern(&cc, &t, &at, s.pgs, nullptr), 0);
    inst = static_cast<kq_pattern1_instance_t*>(cc.pattern);
    inst->tile_extent = kq_int_point{65535, 65535};   // 512 MiB of mask bits
    kx_device_color dc{};
    dc.client_color = cc;
    dc.client_color_valid = 1;
    dc.type = &kx_dc_pure_masked;
    dc.mask.id = inst->tile_id;
    dev.fill(77);
    EXPECT_EQ(kx_pattern_load(&dc, s.pgs, dev.md, 0), kq_error_vmerror);
    EXPECT_EQ(dev.get(0, 0), 77u);
    kq_pattern_reference(&cc, -1);
}

// ---- Clippers -------------------------------------------------------------------------------

// Counts the target's copy_color calls and the rectangles they cover.
struct rect_call {
    int x, y, w, h;
};
std::vector<rect_call>* g_rects = nullptr;
dev_proc_copy_color g_copy_next = nullptr;
int recording_copy_color(kx_device* dev, const std::uint8_t* data, int dx, int raster,
                         kx_bitmap_id id, int x, int y, int w, int h) {
    if (g_rects) g_rects->push_back({x, y, w, h});
    return g_copy_next(dev, data, dx, raster, id, x, y, w, h);
}

// A 1-bit strip bitmap from rows of 0/1 characters.
struct clip_bits {
    bits1 b;
    kx_strip_bitmap sb{};
    explicit clip_bits(const std::vector<std::string>& rows) : b(rows) {
        sb.data = b.data.data();
        sb.raster = b.bm.raster;
        sb.size.x = b.bm.size.x;
        sb.size.y = b.bm.size.y;
        sb.rep_width = static_cast<std::uint16_t>(sb.size.x);
        sb.rep_height = static_cast<std::uint16_t>(sb.size.y);
        sb.id = 99;
    }
};

TEST_F(PatternFill, MaskClipperMergesRunsAndCopiesOnlyThroughTheMask) {
    mem_dev dev(env.mem(), 8, 40, 30);
    std::vector<std::uint8_t> src(40 * 30);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i % 251);
    struct mask_case {
        std::vector<std::string> rows;
        int calls;
    } cases[] = {
        {{"0000000000", "0011111100", "0011111100", "0011111100", "0000000000"}, 1},
        {{"0110011100", "0110011100", "0110011100"}, 6},
    };
    for (const mask_case& c : cases) {
        clip_bits m(c.rows);
        kx_device_mask_clip cdev;
        ASSERT_EQ(kx_mask_clip_initialize(&cdev, &kq_mask_clip_device, &m.sb, dev.md, 4, 6, nullptr), 0);
        cdev.tiles = m.sb;
        std::vector<rect_call> rects;
        g_rects = &rects;
        g_copy_next = dev.md->procs.copy_color;
        dev.md->procs.copy_color = recording_copy_color;
        dev.fill(77);
        ASSERT_EQ(cdev.procs.copy_color(&cdev, src.data(), 0, 40, 0, 0, 0, 40, 30), 0);
        dev.md->procs.copy_color = g_copy_next;
        g_rects = nullptr;
        EXPECT_EQ(static_cast<int>(rects.size()), c.calls);
        for (const rect_call& r : rects) EXPECT_EQ(r.h == 1, c.calls > 1);
        expect_pixels(dev, [&](int x, int y) -> std::uint32_t {
            const int mx = x - 4, my = y - 6;
            const bool in = mx >= 0 && my >= 0 && mx < m.sb.size.x && my < m.sb.size.y &&
                            m.b.at(mx, my);
            return in ? src[std::size_t(y) * 40 + x] : 77;
        });
        // copy_mono: nothing with both colours none; the 1 source bits
        // through the mask in colour 1; both colours: background too.
        const std::uint8_t mono[2] = {0xf0, 0x0f};
        dev.fill(77);
        EXPECT_EQ(cdev.procs.copy_mono(&cdev, mono, 0, 1, 0, 4, 6, 8, 1, kx_no_color_index,
                                       kx_no_color_index), 0);
        EXPECT_EQ(cdev.procs.copy_mono(&cdev, mono, 0, 1, 0, 4, 6, 8, 2, 10, 20), 0);
        expect_pixels(dev, [&](int x, int y) -> std::uint32_t {
            const int mx = x - 4, my = y - 6;
            if (mx < 0 || mx >= 8 || my < 0 || my >= 2 || !m.b.at(mx, my)) return 77;
            return (mono[my] >> (7 - mx)) & 1 ? 20 : 10;
        });
    }
}

TEST_F(PatternFill, TileClipperReadsTheTileAtItsPhase) {
    mem_dev dev(env.mem(), 8, 50, 40);
    clip_bits t(noise_rows(7, 5, 17));
    kx_device_mask_clip cdev;
    ASSERT_EQ(tile_clip_initialize(&cdev, &t.sb, dev.md, 3, 5, nullptr), 0);
    auto on = [&](int x, int y) { return t.b.at((x + 3) % 7, (y + 5) % 5); };
    dev.fill(77);
    ASSERT_EQ(cdev.procs.fill_rectangle(&cdev, 2, 1, 45, 37, 9), 0);
    expect_pixels(dev, [&](int x, int y) -> std::uint32_t {
        return x >= 2 && y >= 1 && x < 47 && y < 38 && on(x, y) ? 9 : 77;
    });
    std::vector<std::uint8_t> src(50 * 40);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 13 % 251);
    dev.fill(77);
    ASSERT_EQ(cdev.procs.copy_color(&cdev, src.data(), 0, 50, 0, 0, 0, 50, 40), 0);
    expect_pixels(dev, [&](int x, int y) -> std::uint32_t {
        return on(x, y) ? src[std::size_t(y) * 50 + x] : 77;
    });
    // copy_mono wider and taller than the tile, the 0 source bits painted.
    std::vector<std::uint8_t> mono(8 * 40);
    for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = static_cast<std::uint8_t>(i * 37 + 5);
    dev.fill(77);
    ASSERT_EQ(cdev.procs.copy_mono(&cdev, mono.data(), 3, 8, 0, 1, 2, 40, 30, 4, kx_no_color_index), 0);
    expect_pixels(dev, [&](int x, int y) -> std::uint32_t {
        if (x < 1 || y < 2 || x >= 41 || y >= 32 || !on(x, y)) return 77;
        const int sx = 3 + x - 1, sy = y - 2;
        return (mono[std::size_t(sy) * 8 + sx / 8] >> (7 - sx % 8)) & 1 ? 77 : 4;
    });
    // Negative coordinates start inside the source.
    dev.fill(77);
    ASSERT_EQ(cdev.procs.copy_color(&cdev, src.data(), 0, 50, 0, -3, -2, 20, 10), 0);
    expect_pixels(dev, [&](int x, int y) -> std::uint32_t {
        if (x >= 17 || y >= 8 || !on(x, y)) return 77;
        return src[std::size_t(y + 2) * 50 + x + 3];
    });
}

TEST_F(PatternFill, ClipperStripMustHoldARow) {
    mem_dev dev(env.mem(), 8, 10, 10);
    std::vector<std::uint8_t> data(16384 * 2, 0xff);
    kx_strip_bitmap wide{};
    wide.data = data.data();
    wide.raster = 16384;
    wide.size = {16384 * 8, 2};
    wide.rep_width = 1;
    wide.rep_height = 2;
    kx_device_mask_clip cdev;
    EXPECT_EQ(tile_clip_initialize(&cdev, &wide, dev.md, 0, 0, nullptr), kq_error_vmerror);
    wide.raster = 16376;
    wide.size.x = 16376 * 8;
    EXPECT_EQ(tile_clip_initialize(&cdev, &wide, dev.md, 0, 0, nullptr), 0);
}

}  // namespace
}  // namespace corvane
