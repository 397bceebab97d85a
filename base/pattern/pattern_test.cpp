// Tests of the Pattern colour space, tiling-pattern instantiation, pixmap
// patterns and the band-list form of pattern colours.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "base/color/indexed_cspace.h"
#include "base/core/errors.h"
#include "base/core/imath.h"
#include "base/image/image_client.h"
#include "base/path/path_construct.h"
#include "base/pattern/pattern_test_support.h"
#include "base/stream/stream.h"

namespace corvane {
namespace {

using pattern_testing::bits1;
using pattern_testing::mem_dev;
using pattern_testing::state_on;

class PatternTest : public testing::env_fixture {
protected:
    void SetUp() override { ASSERT_EQ(kq_iodev_init(env.mem()), 0); }
    void TearDown() override {
        kq_iodev_finit(env.mem());
        testing::env_fixture::TearDown();
    }
};

// A PaintProc that fills the cell's BBox with the state's colour.
int fill_bbox_proc(const kq_client_color* pcc, kq_state* pgs) {
    const kq_pattern1_template_t* t = kq_getpattern(pcc);
    return kq_rectfill(pgs, &t->BBox, 1);
}

kq_pattern1_template_t cell(double w, double h, float xstep, float ystep, int paint_type = 1) {
    kq_pattern1_template_t t{};
    kq_pattern1_init(&t);
    t.PaintType = paint_type;
    t.TilingType = 1;
    t.BBox = kq_rect{{0, 0}, {w, h}};
    t.XStep = xstep;
    t.YStep = ystep;
    t.PaintProc = fill_bbox_proc;
    return t;
}

// ---- The colour space ------------------------------------------------------------------

TEST_F(PatternTest, PatternSpaceNestingCountsAndSerialForm) {
    mem_dev dev(env.mem(), 8, 64, 64);
    state_on s(env.mem(), dev.md);
    ASSERT_EQ(kq_setrgbcolor(s.pgs, 1, 0, 0), 0);
    ASSERT_EQ(kq_setpatternspace(s.pgs), 0);
    ASSERT_EQ(kq_setpatternspace(s.pgs), 0);
    const kq_color_space* pcs = kq_currentcolorspace(s.pgs);
    EXPECT_EQ(kq_color_space_get_index(pcs), kq_color_space_index_Pattern);
    ASSERT_NE(pcs->base_space, nullptr);
    EXPECT_NE(kq_color_space_get_index(pcs->base_space), kq_color_space_index_Pattern);
    EXPECT_EQ(kq_color_space_num_components(pcs), -4);   // over RGB
    EXPECT_FALSE(color_is_set(kq_currentdevicecolor(s.pgs)));

    kq_color_space* bare = nullptr;
    ASSERT_EQ(kq_cspace_build_Pattern1(&bare, nullptr, env.mem()), 0);
    EXPECT_EQ(kq_color_space_num_components(bare), -1);
    kq_color_space* nested = nullptr;
    EXPECT_EQ(kq_cspace_build_Pattern1(&nested, bare, env.mem()), kq_error_rangecheck);

    std::uint8_t buf[64];
    stream st;
    s_init(&st, env.mem());
    swrite_string(&st, buf, sizeof buf);
    ASSERT_EQ(bare->type->serialize(bare, &st), 0);
    EXPECT_EQ(stell(&st), 8);
    std::int32_t words[2];
    std::memcpy(words, buf, 8);
    EXPECT_EQ(words[0], 11);
    EXPECT_EQ(words[1], 0);
    rc_decrement_cs(bare, "test");
}

TEST_F(PatternTest, SetPatternSpaceInsideACachedGlyphIsRefused) {
    mem_dev dev(env.mem(), 8, 16, 16);
    state_on s(env.mem(), dev.md);
    const kq_color_space* before = kq_currentcolorspace(s.pgs);
    s.pgs->in_cachedevice = 2;
    EXPECT_EQ(kq_setpatternspace(s.pgs), kq_error_undefined);
    EXPECT_EQ(kq_currentcolorspace(s.pgs), before);
    s.pgs->in_cachedevice = 0;
}

TEST_F(PatternTest, NullPatternColourAndLastReference) {
    mem_dev dev(env.mem(), 8, 32, 32);
    state_on s(env.mem(), dev.md);
    ASSERT_EQ(kq_setpatternspace(s.pgs), 0);
    // An empty reference remaps to the null pattern colour, which paints nothing.
    kx_device_color dc{};
    kq_client_color cc{};
    ASSERT_EQ(kx_remap_Pattern(&cc, kq_currentcolorspace(s.pgs), &dc, s.pgs, dev.md, 0), 0);
    EXPECT_EQ(dc.type, &kx_dc_pattern);
    EXPECT_EQ(dc.colors.pattern.p_tile, nullptr);
    dev.fill(77);
    EXPECT_EQ(dc.type->fill_rectangle(&dc, 0, 0, 32, 32, dev.md, lop_default, nullptr), 0);
    EXPECT_EQ(dev.get(5, 5), 77u);

    // The last reference frees the instance and its state (the fixture
    // checks that nothing leaks).
    const kq_pattern1_template_t t = cell(4, 4, 4, 4);
    kq_matrix id;
    kq_make_identity(&id);
    ASSERT_EQ(kq_makepattern(&cc, &t, &id, s.pgs, nullptr), 0);
    ASSERT_NE(cc.pattern, nullptr);
    kq_pattern_reference(&cc, 1);
    kq_pattern_reference(&cc, -1);
    EXPECT_NE(cc.pattern, nullptr);
    kq_pattern_reference(&cc, -1);
    EXPECT_EQ(cc.pattern, nullptr);
}

TEST_F(PatternTest, SelectingAPatternCountsItsReferences) {
    mem_dev dev(env.mem(), 8, 32, 32);
    state_on s(env.mem(), dev.md);
    kq_client_color cc{};
    const kq_pattern1_template_t t = cell(4, 4, 4, 4);
    kq_matrix id;
    kq_make_identity(&id);
    ASSERT_EQ(kq_makepattern(&cc, &t, &id, s.pgs, nullptr), 0);
    ASSERT_EQ(kq_setpattern(s.pgs, &cc), 0);
    EXPECT_EQ(cc.pattern->rc.ref_count, 2);
    ASSERT_EQ(kq_gsave(s.pgs), 0);
    EXPECT_EQ(cc.pattern->rc.ref_count, 3);
    ASSERT_EQ(kq_grestore(s.pgs), 0);
    // Popping back to the bottom saves the level again: two levels hold it.
    EXPECT_EQ(cc.pattern->rc.ref_count, 3);
    ASSERT_EQ(kq_grestore_only(s.pgs), 0);
    EXPECT_EQ(cc.pattern->rc.ref_count, 2);
    kq_pattern_reference(&cc, -1);   // the maker's reference; the state keeps one
    ASSERT_EQ(kq_setgray(s.pgs, 0), 0);   // drops the state's: freed (no leak)
}

// Selecting the state's own Pattern space again starts from its initial
// colour, the null pattern: the pattern the state held loses its count.
TEST_F(PatternTest, SettingTheSamePatternSpaceAgainDropsTheColoursPattern) {
    mem_dev dev(env.mem(), 8, 32, 32);
    state_on s(env.mem(), dev.md);
    kq_client_color cc{};
    const kq_pattern1_template_t t = cell(4, 4, 4, 4);
    kq_matrix id;
    kq_make_identity(&id);
    ASSERT_EQ(kq_makepattern(&cc, &t, &id, s.pgs, nullptr), 0);
    ASSERT_EQ(kq_setpattern(s.pgs, &cc), 0);
    ASSERT_EQ(cc.pattern->rc.ref_count, 2);
    kq_color_space* pcs = kq_currentcolorspace(s.pgs);
    ASSERT_EQ(kq_setcolorspace(s.pgs, pcs), 0);
    EXPECT_EQ(kq_currentcolorspace(s.pgs), pcs);
    EXPECT_EQ(kq_currentcolor(s.pgs)->pattern, nullptr);
    EXPECT_EQ(cc.pattern->rc.ref_count, 1);
    kq_pattern_reference(&cc, -1);   // the last reference: freed (no leak)
    EXPECT_EQ(cc.pattern, nullptr);
}

// ---- Instantiation geometry ----------------------------------------------------------------

struct geometry_case {
    const char* name;
    double bw, bh;        // BBox from (bx, by)
    double bx, by;
    float xstep, ystep;
    kq_matrix m;          // pattern matrix
    int code;             // expected result
    int ext_x, ext_y;     // expected tile size (-1: not checked)
};

TEST_F(PatternTest, InstanceGeometryTable) {
    const kq_matrix I{1, 0, 0, 1, 0, 0};
    const geometry_case cases[] = {
        {"sub-pixel cell", 0.3, 0.3, 0, 0, 0.3f, 0.3f, I, 0, 1, 1},
        {"zero width", 0, 5, 0, 0, 4, 4, I, 0, 0, 5},
        {"larger than the page", 300, 300, 0, 0, 300, 300, I, 0, 100, 80},
        {"no copy on the page", 300, 300, 200, 200, 1000, 1000, I, 0, 1, 1},
        {"singular step", 1, 1, 0, 0, 1e-4f, 1e-4f, I, kq_error_rangecheck, -1, -1},
        {"zero step, huge cell", 300, 300, 0, 0, 0, 300, I, kq_error_rangecheck, -1, -1},
        {"tiny step, huge cell", 300, 300, 0, 0, 0.01f, 0.01f, I, 0, 100, 80},
    };
    mem_dev dev(env.mem(), 8, 100, 80);
    state_on s(env.mem(), dev.md);
    for (const geometry_case& c : cases) {
        SCOPED_TRACE(c.name);
        kq_pattern1_template_t t = cell(c.bw, c.bh, c.xstep, c.ystep);
        t.BBox = kq_rect{{c.bx, c.by}, {c.bx + c.bw, c.by + c.bh}};
        kq_client_color cc{};
        const int code = kq_makepattern(&cc, &t, &c.m, s.pgs, nullptr);
        ASSERT_EQ(code, c.code);
        if (code < 0) {
            EXPECT_EQ(cc.pattern, nullptr);
            continue;
        }
        const auto* inst = static_cast<const kq_pattern1_instance_t*>(cc.pattern);
        if (c.ext_x >= 0) {
            EXPECT_EQ(inst->tile_extent.x, c.ext_x);
            EXPECT_EQ(inst->tile_extent.y, c.ext_y);
        }
        if (inst->tile_extent.x == 0) {
            const kq_matrix& st = inst->step_matrix;
            EXPECT_EQ(st.xx, 1);
            EXPECT_EQ(st.yy, 1);
            EXPECT_EQ(st.xy, 0);
            EXPECT_EQ(inst->tile_box.q.x, 0);
            EXPECT_EQ(inst->tile_box.q.y, 0);
        }
        kq_pattern_reference(&cc, -1);
    }
}

TEST_F(PatternTest, StepRoundingAndRotation) {
    mem_dev dev(env.mem(), 8, 200, 200);
    state_on s(env.mem(), dev.md);
    kq_client_color cc{};
    // A step within half a pixel of the tile becomes the tile: simple.
    kq_pattern1_template_t t = cell(10, 10, 10.3f, 9.8f);
    const kq_matrix I{1, 0, 0, 1, 0, 0};
    ASSERT_EQ(kq_makepattern(&cc, &t, &I, s.pgs, nullptr), 0);
    auto* inst = static_cast<const kq_pattern1_instance_t*>(cc.pattern);
    EXPECT_TRUE(inst->simple_step);
    EXPECT_EQ(inst->step_matrix.xx, 10);
    EXPECT_EQ(inst->step_matrix.yy, 10);
    kq_pattern_reference(&cc, -1);
    // A gap of a pixel or more is not simple.
    t = cell(8, 8, 11, 11);
    ASSERT_EQ(kq_makepattern(&cc, &t, &I, s.pgs, nullptr), 0);
    inst = static_cast<const kq_pattern1_instance_t*>(cc.pattern);
    EXPECT_FALSE(inst->simple_step);
    EXPECT_EQ(inst->tile_extent.x, 8);
    kq_pattern_reference(&cc, -1);
    // A 90-degree matrix swaps the step rows: the diagonal stays positive.
    t = cell(6, 4, 6, 4);
    const kq_matrix rot{0, 1, -1, 0, 50, 50};
    ASSERT_EQ(kq_makepattern(&cc, &t, &rot, s.pgs, nullptr), 0);
    inst = static_cast<const kq_pattern1_instance_t*>(cc.pattern);
    EXPECT_GT(inst->step_matrix.xx, 0);
    EXPECT_GT(inst->step_matrix.yy, 0);
    EXPECT_EQ(std::fabs(inst->step_matrix.xx), 4);
    EXPECT_EQ(std::fabs(inst->step_matrix.yy), 6);
    EXPECT_EQ(inst->tile_extent.x, 4);
    EXPECT_EQ(inst->tile_extent.y, 6);
    EXPECT_TRUE(inst->tiles_overlap);   // a rotated CTM
    kq_pattern_reference(&cc, -1);
    // A PaintType other than 1 or 2.
    t = cell(4, 4, 4, 4, 3);
    EXPECT_EQ(kq_makepattern(&cc, &t, &I, s.pgs, nullptr), kq_error_rangecheck);
    EXPECT_EQ(cc.pattern, nullptr);
}

// ---- Pixmap patterns ------------------------------------------------------------------------

// Runs the instance's PaintProc on the device (background 77) through a copy
// of the instance's state, as the accumulator does.
void paint_cell(kq_client_color* cc, mem_dev& dev) {
    auto* inst = static_cast<kq_pattern1_instance_t*>(cc->pattern);
    kq_state* copy = kq_gstate(inst->saved);
    ASSERT_NE(copy, nullptr);
    dev.fill(77);
    ASSERT_GE(inst->pattern_template.PaintProc(cc, copy), 0);
    kq_state_free_chain(copy);
}

TEST_F(PatternTest, PixmapPatternsPaintTheirBits) {
    mem_dev dev(env.mem(), 8, 16, 16);
    state_on s(env.mem(), dev.md);
    const bits1 b({"1100", "0110", "0011", "1001"});
    const kq_matrix I{1, 0, 0, 1, 0, 0};
    struct pixmap_case {
        std::uint32_t white_index;
        bool mask;
        int paint_type;
        int needs_mask;
        std::uint32_t zero_pixel;   // what the 0 bits leave
    } cases[] = {
        {0, false, 1, 1, 77},    // 0 bits transparent
        {2, false, 1, 0, 255},   // 0 bits white, no mask needed
        {0, true, 2, 1, 77},     // uncoloured: only the 1 bits, in the current colour
    };
    for (const pixmap_case& c : cases) {
        SCOPED_TRACE(c.white_index * 10 + c.mask);
        kq_client_color cc{};
        ASSERT_EQ(kq_makepixmappattern(&cc, &b.bm, c.mask, &I, kq_no_uid, nullptr, c.white_index,
                                       s.pgs, nullptr),
                  0);
        auto* inst = static_cast<kq_pattern1_instance_t*>(cc.pattern);
        EXPECT_EQ(inst->pattern_template.PaintType, c.paint_type);
        EXPECT_EQ(inst->needs_mask, c.needs_mask);
        EXPECT_TRUE(inst->simple_step);
        EXPECT_EQ(inst->tile_extent.x, 4);
        paint_cell(&cc, dev);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                EXPECT_EQ(dev.get(x, y), b.at(x, y) ? 0u : c.zero_pixel) << x << "," << y;
        EXPECT_EQ(dev.get(5, 5), 77u);   // clipped to the tile
        kq_pattern_reference(&cc, -1);
    }
}

TEST_F(PatternTest, PixmapRulesAndIndexedWhiteIndex) {
    mem_dev dev(env.mem(), 8, 16, 16);
    state_on s(env.mem(), dev.md);
    const kq_matrix I{1, 0, 0, 1, 0, 0};
    // 2-bit Indexed pixmap: 4 entries of gray.
    std::uint8_t* pal = kq_alloc_string(env.mem(), 4, "test");
    pal[0] = 0, pal[1] = 85, pal[2] = 170, pal[3] = 255;
    kq_color_space* gray = kq_cspace_new_DeviceGray(env.mem());
    kq_color_space* indexed = nullptr;
    ASSERT_EQ(kq_cspace_build_Indexed(&indexed, gray, 4, pal, 4, env.mem()), 0);
    rc_decrement_cs(gray, "test");
    std::uint8_t data[8 * 2] = {0x1b, 0, 0, 0, 0, 0, 0, 0, 0xe4, 0, 0, 0, 0, 0, 0, 0};   // 0123 / 3210
    kq_depth_bitmap bm{data, 8, {4, 2}, 0, 2, 1};
    kq_client_color cc{};
    ASSERT_EQ(kq_makepixmappattern(&cc, &bm, false, &I, kq_no_uid, indexed, 4, s.pgs, nullptr), 0);
    auto* inst = static_cast<kq_pattern1_instance_t*>(cc.pattern);
    EXPECT_EQ(inst->needs_mask, 0);   // no sample can equal 4
    paint_cell(&cc, dev);
    const std::uint32_t want[2][4] = {{0, 85, 170, 255}, {255, 170, 85, 0}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(dev.get(x, y), want[y][x]) << x << "," << y;
    kq_pattern_reference(&cc, -1);
    // White index 1 of the same pixmap: samples equal to 1 are transparent.
    ASSERT_EQ(kq_makepixmappattern(&cc, &bm, false, &I, kq_no_uid, indexed, 1, s.pgs, nullptr), 0);
    EXPECT_EQ(static_cast<kq_pattern1_instance_t*>(cc.pattern)->needs_mask, 1);
    paint_cell(&cc, dev);
    EXPECT_EQ(dev.get(1, 0), 77u);
    EXPECT_EQ(dev.get(2, 1), 77u);
    EXPECT_EQ(dev.get(2, 0), 170u);
    kq_pattern_reference(&cc, -1);
    // The rules: a mask must be 1 bit, a space must be Indexed, one component.
    EXPECT_EQ(kq_makepixmappattern(&cc, &bm, true, &I, kq_no_uid, nullptr, 0, s.pgs, nullptr),
              kq_error_rangecheck);
    kq_color_space* rgb = kq_cspace_new_DeviceRGB(env.mem());
    bm.pix_depth = 1;
    EXPECT_EQ(kq_makepixmappattern(&cc, &bm, false, &I, kq_no_uid, rgb, 0, s.pgs, nullptr),
              kq_error_rangecheck);
    bm.num_comps = 3;
    EXPECT_EQ(kq_makepixmappattern(&cc, &bm, false, &I, kq_no_uid, nullptr, 0, s.pgs, nullptr),
              kq_error_rangecheck);
    EXPECT_EQ(cc.pattern, nullptr);
    rc_decrement_cs(rgb, "test");
    rc_decrement_cs(indexed, "test");
}

// ---- Band-list form -------------------------------------------------------------------------

// A cache entry holding an 8-bit 13x5 tile (with a 1-bit mask when asked).
kx_color_tile* make_tile(kq_imager_state* pis, kx_bitmap_id id, bool with_mask) {
    EXPECT_EQ(ensure_pattern_cache(pis), 0);
    kx_color_tile* t = nullptr;
    EXPECT_EQ(kx_pattern_cache_get_entry(pis, id, &t), 0);
    kq_memory_t* mem = pis->pattern_cache->memory;
    t->depth = 8;
    t->tiling_type = 1;
    t->step_matrix = kq_matrix{13, 0, 0, 5, 2.5f, -3};
    t->bbox = kq_rect{{0, 0}, {1, 1}};
    t->is_simple = 1;
    t->tbits = kx_strip_bitmap{};
    t->tbits.raster = 16;
    t->tbits.size = {13, 5};
    t->tbits.rep_width = 13;
    t->tbits.rep_height = 5;
    t->tbits.id = 4242;
    t->tbits.data = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, 16 * 5, "test"));
    for (int i = 0; i < 80; ++i) t->tbits.data[i] = static_cast<std::uint8_t>(i * 7 + 3);
    t->tmask = kx_strip_bitmap{};
    if (with_mask) {
        t->tmask.raster = 8;
        t->tmask.size = {13, 5};
        t->tmask.rep_width = 13;
        t->tmask.rep_height = 5;
        t->tmask.id = id;
        t->tmask.data = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, 8 * 5, "test"));
        for (int i = 0; i < 40; ++i) t->tmask.data[i] = static_cast<std::uint8_t>(0x5a ^ i);
    }
    return t;
}

bool same_bitmap(const kx_strip_bitmap& a, const kx_strip_bitmap& b, std::uint32_t bytes) {
    return a.raster == b.raster && a.size.x == b.size.x && a.size.y == b.size.y && a.id == b.id &&
           a.rep_width == b.rep_width && a.rep_height == b.rep_height &&
           (bytes == 0 || std::memcmp(a.data, b.data, bytes) == 0);
}

TEST_F(PatternTest, BandListFormSizesAndRoundTrip) {
    mem_dev dev(env.mem(), 8, 16, 16);
    state_on writer(env.mem(), dev.md);
    state_on reader(env.mem(), dev.md);

    // The null colour writes nothing and reads back from nothing.
    kx_device_color null_dc{};
    kx_set_null_pattern_color(&null_dc);
    std::uint32_t size = 0;
    EXPECT_EQ(kx_dc_pattern_write(&null_dc, nullptr, dev.md, 0, nullptr, &size), 0);
    EXPECT_EQ(size, 0u);
    kx_device_color back{};
    EXPECT_EQ(kx_dc_pattern_read(&back, reader.pgs, nullptr, dev.md, 0, nullptr, 0, env.mem()), 0);
    EXPECT_EQ(back.type, &kx_dc_pattern);
    EXPECT_EQ(back.colors.pattern.p_tile, nullptr);

    for (bool with_mask : {false, true}) {
        SCOPED_TRACE(with_mask);
        kx_color_tile* t = make_tile(writer.pgs, 77, with_mask);
        kx_device_color dc{};
        dc.type = &kx_dc_pattern;
        dc.colors.pattern.p_tile = t;
        dc.mask.id = 77;
        ASSERT_EQ(kx_dc_pattern_write(&dc, nullptr, dev.md, 0, nullptr, &size), 0);
        const std::uint32_t expect = 88 + 16 * 5 + 40 + (with_mask ? 40 + 8 * 5 : 0);
        ASSERT_EQ(size, expect);
        std::vector<std::uint8_t> form(size);
        std::uint32_t n = size;
        ASSERT_EQ(kx_dc_pattern_write(&dc, nullptr, dev.md, 0, form.data(), &n), 0);
        EXPECT_EQ(n, size);
        // A header piece that cannot hold the header.
        std::uint32_t small = 50;
        EXPECT_EQ(kx_dc_pattern_write(&dc, nullptr, dev.md, 0, form.data(), &small),
                  kq_error_unregistered);

        // Read back with the first piece the header plus k bytes, then one
        // byte at a time.
        for (std::uint32_t k : {0u, 1u, 39u, 40u, 41u, 120u}) {
            if (88 + k > size) continue;
            SCOPED_TRACE(k);
            kx_device_color rd{};
            int code = kx_dc_pattern_read(&rd, reader.pgs, nullptr, dev.md, 0, form.data(), 88 + k,
                                          env.mem());
            ASSERT_EQ(code, static_cast<int>(88 + k));
            for (std::uint32_t off = 88 + k; off < size; ++off)
                ASSERT_EQ(kx_dc_pattern_read(&rd, reader.pgs, nullptr, dev.md, off, &form[off], 1,
                                             env.mem()),
                          1);
            const kx_color_tile* r = rd.colors.pattern.p_tile;
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(rd.mask.id, 77u);
            EXPECT_EQ(r->id, 77u);
            EXPECT_EQ(r->depth, 8);
            EXPECT_EQ(r->is_simple, 1);
            EXPECT_EQ(std::memcmp(&r->step_matrix, &t->step_matrix, sizeof(kq_matrix)), 0);
            EXPECT_TRUE(same_bitmap(r->tbits, t->tbits, 80));
            EXPECT_EQ(r->tmask.data != nullptr, with_mask);
            if (with_mask) {
                EXPECT_TRUE(same_bitmap(r->tmask, t->tmask, 40));
            }
        }

        // Written again to a band that holds the tile: nothing (1).
        kx_device_color_saved saved{};
        kx_dc_pattern_save_dc(&dc, &saved);
        saved.colors.pattern.id = kq_dc_get_pattern_id(&dc);
        n = size;
        EXPECT_EQ(kx_dc_pattern_write(&dc, &saved, dev.md, 0, form.data(), &n), 1);
        // The short form: the id alone.
        std::uint8_t id8[8];
        n = 8;
        ASSERT_EQ(kx_dc_pattern_write(&dc, nullptr, dev.md, 0, id8, &n), 0);
        kx_device_color rd{};
        EXPECT_EQ(kx_dc_pattern_read(&rd, reader.pgs, nullptr, dev.md, 0, id8, 8, env.mem()), 8);
        EXPECT_EQ(rd.mask.id, 77u);
        EXPECT_EQ(rd.colors.pattern.p_tile, nullptr);
    }
}

TEST_F(PatternTest, BandListReaderRefusesBadForms) {
    mem_dev dev(env.mem(), 8, 16, 16);
    state_on writer(env.mem(), dev.md);
    state_on reader(env.mem(), dev.md);
    kx_color_tile* t = make_tile(writer.pgs, 5, true);
    kx_device_color dc{};
    dc.type = &kx_dc_pattern;
    dc.colors.pattern.p_tile = t;
    std::uint32_t size = 0;
    ASSERT_EQ(kx_dc_pattern_write(&dc, nullptr, dev.md, 0, nullptr, &size), 0);
    std::vector<std::uint8_t> form(size);
    ASSERT_EQ(kx_dc_pattern_write(&dc, nullptr, dev.md, 0, form.data(), &size), 0);
    kx_device_color rd{};
    // A truncated header.
    EXPECT_EQ(kx_dc_pattern_read(&rd, reader.pgs, nullptr, dev.md, 0, form.data(), 87, env.mem()),
              kq_error_unregistered);
    // A colour record announcing more rows than the colour part holds.
    std::vector<std::uint8_t> bad = form;
    const std::uint32_t rows = 6;
    std::memcpy(&bad[88 + 16], &rows, 4);
    EXPECT_EQ(kx_dc_pattern_read(&rd, reader.pgs, nullptr, dev.md, 0, bad.data(),
                                 static_cast<std::uint32_t>(bad.size()), env.mem()),
              kq_error_rangecheck);
    // Such a record (of a tile without a mask) cut before its last fields,
    // its shifts, and the colour then loaded and filled with: a record is
    // checked as far as it has come, or the fill reads a sixth row that was
    // never allocated.
    {
        kx_color_tile* plain = make_tile(writer.pgs, 6, false);
        kx_device_color pdc{};
        pdc.type = &kx_dc_pattern;
        pdc.colors.pattern.p_tile = plain;
        std::uint32_t psize = 0;
        ASSERT_EQ(kx_dc_pattern_write(&pdc, nullptr, dev.md, 0, nullptr, &psize), 0);
        std::vector<std::uint8_t> pform(psize);
        ASSERT_EQ(kx_dc_pattern_write(&pdc, nullptr, dev.md, 0, pform.data(), &psize), 0);
        std::memcpy(&pform[88 + 16], &rows, 4);
        const std::uint16_t rep_rows = 6;
        std::memcpy(&pform[88 + 34], &rep_rows, 2);
        for (const std::uint32_t cut : {36u, 38u}) {
            SCOPED_TRACE(cut);
            kx_device_color part{};
            const int code = kx_dc_pattern_read(&part, reader.pgs, nullptr, dev.md, 0, pform.data(),
                                                88 + cut, env.mem());
            EXPECT_EQ(code, kq_error_rangecheck);
            if (code < 0) continue;
            ASSERT_EQ(kx_dc_pattern_load(&part, reader.pgs, dev.md, 0), 0);
            EXPECT_EQ(part.type->fill_rectangle(&part, 0, 0, 16, 16, dev.md, kq_lop_default,
                                                nullptr),
                      0);
        }
    }
    // A tile whose origin is not a number or lies far outside the int range
    // still tiles from some phase (the fill computes it without overflow).
    for (const float tx : {std::nanf(""), -3.0e9f, 3.0e9f}) {
        SCOPED_TRACE(tx);
        std::vector<std::uint8_t> far = form;
        std::memcpy(&far[24 + 16], &tx, 4);
        std::memcpy(&far[24 + 20], &tx, 4);
        kx_device_color fd{};
        ASSERT_EQ(kx_dc_pattern_read(&fd, reader.pgs, nullptr, dev.md, 0, far.data(),
                                     static_cast<std::uint32_t>(far.size()), env.mem()),
                  static_cast<int>(far.size()));
        ASSERT_EQ(kx_dc_pattern_load(&fd, reader.pgs, dev.md, 0), 0);
        EXPECT_EQ(fd.type->fill_rectangle(&fd, 0, 0, 16, 16, dev.md, kq_lop_default, nullptr), 0);
    }
    // A mask record wider than its raster.
    bad = form;
    const std::uint32_t wide = 65;
    std::memcpy(&bad[88 + 120 + 12], &wide, 4);
    EXPECT_EQ(kx_dc_pattern_read(&rd, reader.pgs, nullptr, dev.md, 0, bad.data(),
                                 static_cast<std::uint32_t>(bad.size()), env.mem()),
              kq_error_rangecheck);
    // A depth outside 1..64.
    bad = form;
    bad[82] = 0;
    EXPECT_EQ(kx_dc_pattern_read(&rd, reader.pgs, nullptr, dev.md, 0, bad.data(),
                                 static_cast<std::uint32_t>(bad.size()), env.mem()),
              kq_error_rangecheck);
    // Masked colours cannot be written.
    kx_device_color masked = dc;
    masked.type = &kx_dc_pure_masked;
    EXPECT_LT(masked.type->write(&masked, nullptr, dev.md, 0, nullptr, &size), 0);
}

}  // namespace
}  // namespace corvane
