// Spot screens: the cell search, the order's tile, sampling, the screen
// settings, and screens and colour screens installed in a state.
#include "base/color/ht_screen.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>

#include "base/color/cmap_procs.h"
#include "base/color/ht_install.h"
#include "base/color/ht_set.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/state/gstate.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using testing::env_fixture;

kx_device device_of(int comps) {
    kx_device d = kx_make_prototype(
        sizeof(kx_device), "screen", 100, 100, 600, 600,
        kx_make_color_info(comps, comps, comps == 4 ? kx_cinfo_polarity_subtractive : kx_cinfo_polarity_additive,
                           comps, comps == 4 ? 3 : 0, 1, 1, 2, 2, "t"),
        {.get_color_mapping_procs = comps == 4 ? kx_default_DevCMYK_get_color_mapping_procs
                                               : kx_default_DevGray_get_color_mapping_procs,
         .get_color_comp_index = comps == 4 ? kx_default_DevCMYK_get_color_comp_index
                                            : kx_default_DevGray_get_color_comp_index});
    kx_device_fill_in_procs(&d);
    return d;
}

float round_spot(double x, double y) { return static_cast<float>(1 - (x * x + y * y)); }
float line_spot(double x, double) { return static_cast<float>(x); }

class ScreenTest : public env_fixture {
protected:
    void SetUp() override {
        pgs = kq_state_alloc(env.mem());
        ASSERT_NE(pgs, nullptr);
    }
    void TearDown() override {
        if (pgs) {
            if (saved) pgs->device = saved;
            kq_state_free_chain(pgs);
        }
        kq_setminscreenlevels(env.mem(), 1);
        kq_setaccuratescreens(env.mem(), false);
        env_fixture::TearDown();
    }
    void use(kx_device* d) {
        rc_init(d, nullptr, 2);
        saved = pgs->device;
        pgs->device = d;
    }
    kq_state* pgs = nullptr;
    kx_device* saved = nullptr;
};

TEST_F(ScreenTest, CellSearchAt600DpiAndSixtyLines) {
    kx_device gray = device_of(1);
    use(&gray);
    struct Case {
        float angle;
        int a_x, a_y, b_y, b_negx;
        std::uint64_t area;
        int brick_w, brick_h, shift;
        double freq;
    };
    const Case cases[] = {
        {0, 10, 0, 10, 0, 100, 10, 10, 0, 60.0},
        {45, 7, 7, 7, 7, 98, 14, 7, 7, 60.61},
    };
    for (const Case& c : cases) {
        kq_screen_params sp{60, c.angle, round_spot, 0, 0};
        kx_ht_order o{};
        ASSERT_EQ(kq_screen_order_init_memory(&o, pgs, &sp, false, env.mem()), 0) << c.angle;
        EXPECT_EQ(o.cell.a_x, c.a_x) << c.angle;
        EXPECT_EQ(o.cell.a_y, c.a_y) << c.angle;
        EXPECT_EQ(o.cell.b_y, c.b_y) << c.angle;
        EXPECT_EQ(o.cell.b_negx, c.b_negx) << c.angle;
        EXPECT_EQ(o.cell.a_cells, 1) << c.angle;   // the search ended after one size
        EXPECT_EQ(o.cell.area, c.area) << c.angle;
        EXPECT_EQ(static_cast<int>(o.cell.brick_width), c.brick_w) << c.angle;
        EXPECT_EQ(o.cell.brick_height, c.brick_h) << c.angle;
        EXPECT_EQ(static_cast<int>(o.cell.brick_shift), c.shift) << c.angle;
        EXPECT_NEAR(sp.actual_frequency, c.freq, 0.01) << c.angle;
        EXPECT_NEAR(sp.actual_angle, c.angle, 1e-3) << c.angle;
        // The full tile fits: one brick is sampled, the whole tile allocated.
        EXPECT_EQ(o.width, c.brick_w) << c.angle;
        EXPECT_EQ(o.height, c.brick_h) << c.angle;
        EXPECT_EQ(o.num_levels, c.area) << c.angle;
        EXPECT_EQ(o.full_height, o.cell.unshifted_height) << c.angle;
        kx_ht_order_release(&o, env.mem(), true);
    }
    // A minimum level count above the cell's area tries larger multiples.
    kq_setminscreenlevels(env.mem(), 150);
    kq_screen_params sp{60, 0, round_spot, 0, 0};
    kx_ht_order o{};
    ASSERT_EQ(kq_screen_order_init_memory(&o, pgs, &sp, false, env.mem()), 0);
    EXPECT_EQ(o.cell.a_cells, 2);
    EXPECT_EQ(o.cell.area, 400u);
    kx_ht_order_release(&o, env.mem(), true);
    // A level count no cell can reach ends the search instead of looping.
    kq_setminscreenlevels(env.mem(), 0x7fffffff);
    kx_ht_order big{};
    const int code = kq_screen_order_init_memory(&big, pgs, &sp, false, env.mem());
    if (code == 0) kx_ht_order_release(&big, env.mem(), true);
    kq_setminscreenlevels(env.mem(), 1);
    // Frequencies below 0.1 are refused and leave the screen alone.
    kq_screen_params low{0.09f, 0, round_spot, 7, 7};
    kx_ht_order none{};
    EXPECT_EQ(kq_screen_order_init_memory(&none, pgs, &low, false, env.mem()), kq_error_rangecheck);
    EXPECT_EQ(low.actual_frequency, 7);
    // So are frequencies so high that no cell of at most 32767 cells a side
    // holds a pixel: the number of cells they would need does not even fit an
    // integer for the largest ones.
    for (const float f : {1e7f, 1e30f, 3.3e38f}) {
        kq_screen_params high{f, 0, round_spot, 7, 7};
        kx_ht_order o2{};
        const int c2 = kq_screen_order_init_memory(&o2, pgs, &high, false, env.mem());
        EXPECT_EQ(c2, kq_error_rangecheck) << f;
        EXPECT_EQ(high.actual_frequency, 7) << f;
        if (c2 == 0) kx_ht_order_release(&o2, env.mem(), true);
    }
}

TEST_F(ScreenTest, LargeTilesBecomeShiftedBricks) {
    kx_device gray = device_of(1);
    use(&gray);
    kq_screen_params sp{5, 30, round_spot, 0, 0};
    kq_screen_enum e{};
    ASSERT_EQ(kx_ht_process_screen_memory(&e, pgs, &sp, false, env.mem()), 0);
    const kx_ht_order& o = e.order;
    const std::uint64_t W = o.cell.brick_width, U = o.cell.unshifted_height;
    ASSERT_GT(W * U * 8, kx_ht_screen_max_bits_size);
    EXPECT_EQ(o.width, W);
    EXPECT_EQ(o.height, static_cast<std::uint32_t>(o.cell.brick_height));
    EXPECT_EQ(o.shift, o.cell.brick_shift);
    EXPECT_NE(o.shift, 0);
    EXPECT_EQ(o.num_bits, o.width * o.height);
    // Every pixel of the brick turns on exactly once.
    std::set<std::pair<int, int>> seen;
    for (std::uint32_t i = 0; i < o.num_bits; ++i) {
        kq_int_point p{};
        o.procs->bit_index(&o, i, &p);
        seen.insert({p.x, p.y});
    }
    EXPECT_EQ(seen.size(), o.num_bits);
    kx_ht_order_release(&e.order, env.mem(), true);
}

TEST_F(ScreenTest, SamplingStoresSpotValuesAndBuildsTheFullTile) {
    kx_device gray = device_of(1);
    use(&gray);
    kq_screen_params sp{60, 45, line_spot, 0, 0};
    kq_screen_enum e{};
    ASSERT_EQ(kq_screen_init_memory(&e, pgs, &sp, false, env.mem()), 0);
    EXPECT_EQ(e.strip, 7);
    kq_point pt{};
    ASSERT_EQ(kq_screen_currentpoint(&e, &pt), 0);
    EXPECT_GE(pt.x, -1);
    EXPECT_LT(pt.x, 1);
    EXPECT_GE(pt.y, -1);
    EXPECT_LT(pt.y, 1);
    // The extreme values: 1 is stored as 4294967294, anything beyond refused.
    EXPECT_EQ(kq_screen_next(&e, 1.0001), kq_error_rangecheck);
    EXPECT_EQ(kq_screen_next(&e, -1.0001), kq_error_rangecheck);
    ASSERT_EQ(kq_screen_next(&e, 1.0), 0);
    EXPECT_EQ(static_cast<kx_ht_bit*>(e.order.bit_data)[0].mask, 4294967294u);
    EXPECT_EQ(e.x, 1);
    // The rest of the cell, then the order.
    int code;
    int samples = 1;
    while ((code = kq_screen_currentpoint(&e, &pt)) == 0) {
        ASSERT_GE(pt.x, -1);
        ASSERT_LT(pt.x, 1);
        ASSERT_EQ(kq_screen_next(&e, line_spot(pt.x, pt.y)), 0);
        ++samples;
    }
    ASSERT_EQ(code, 1);
    EXPECT_EQ(samples, 98);
    // The 14 x 7 brick shifted by 7 was expanded to the 14 x 14 tile: each
    // level turns on one pixel in each brick.
    const kx_ht_order& o = e.order;
    EXPECT_EQ(o.width, 14);
    EXPECT_EQ(o.height, 14);
    EXPECT_EQ(o.shift, 0);
    EXPECT_EQ(o.num_bits, 196u);
    EXPECT_EQ(o.levels[1], 2u);
    EXPECT_EQ(o.levels[97], 194u);
    std::set<int> seen;
    for (std::uint32_t i = 0; i < o.num_bits; ++i) {
        kq_int_point p{};
        o.procs->bit_index(&o, i, &p);
        seen.insert(p.y * 14 + p.x);
    }
    EXPECT_EQ(seen.size(), 196u);
    // The two pixels of a level lie in different bricks, 7 rows and 7
    // columns apart (the brick's shift).
    kq_int_point a{}, b{};
    o.procs->bit_index(&o, 0, &a);
    o.procs->bit_index(&o, 1, &b);
    EXPECT_EQ(std::abs(a.y - b.y), 7);
    EXPECT_EQ((a.x - b.x + 14) % 14, 7);
    kx_ht_order_release(&e.order, env.mem(), true);
    // A spot function that leaves the range stops the sampling and frees the order.
    kq_screen_params bad{60, 0, [](double, double) { return 2.0f; }, 0, 0};
    kq_screen_enum e2{};
    EXPECT_EQ(kx_ht_process_screen_memory(&e2, pgs, &bad, false, env.mem()), kq_error_rangecheck);
}

TEST_F(ScreenTest, SetScreenAndColourScreens) {
    kx_device gray = device_of(1);
    use(&gray);
    kq_screen_params sp{60, 45, round_spot, 0, 0};
    ASSERT_EQ(kq_setscreen(pgs, &sp), 0);
    EXPECT_EQ(pgs->halftone->type, kq_ht_type_screen);
    EXPECT_EQ(kq_currentscreenlevels(pgs), 98);
    kq_screen_params cur{};
    ASSERT_EQ(kq_currentscreen(pgs, &cur), 0);
    EXPECT_NEAR(cur.actual_frequency, 60.61, 0.01);
    EXPECT_EQ(cur.spot_function, round_spot);
    kq_colorscreen_params cs{};
    ASSERT_EQ(kq_currentcolorscreen(pgs, &cs), 0);
    EXPECT_EQ(cs.red.angle, 45);
    EXPECT_EQ(cs.gray.angle, 45);
    // A colour screen on CMYK: red, green, blue and gray screens go to
    // cyan, magenta, yellow and black.
    pgs->device = saved;
    saved = nullptr;
    kx_device cmyk = device_of(4);
    use(&cmyk);
    kq_colorscreen_params four{};
    four.red = {60, 0, round_spot, 0, 0};
    four.green = {30, 0, round_spot, 0, 0};
    four.blue = {20, 0, round_spot, 0, 0};
    four.gray = {60, 45, round_spot, 0, 0};
    ASSERT_EQ(kq_setcolorscreen(pgs, &four), 0);
    const kx_device_halftone* d = pgs->device_halftone;
    ASSERT_EQ(d->num_comp, 4u);
    EXPECT_EQ(d->components[0].corder.cell.area, 100u);    // C: 60 lpi, 0 degrees
    EXPECT_EQ(d->components[1].corder.cell.area, 400u);    // M: 30 lpi
    EXPECT_EQ(d->components[2].corder.cell.area, 900u);    // Y: 20 lpi
    EXPECT_EQ(d->components[3].corder.cell.area, 98u);     // K: 60 lpi, 45 degrees
    EXPECT_EQ(d->lcm_width, 420u);                         // lcm(10, 20, 30, 14)
    ASSERT_EQ(kq_currentcolorscreen(pgs, &cs), 0);
    EXPECT_EQ(cs.green.frequency, 30);
    EXPECT_NEAR(cs.gray.actual_frequency, 60.61, 0.01);
    ASSERT_EQ(kq_currentscreen(pgs, &cur), 0);
    EXPECT_EQ(cur.angle, 45);
    // Other halftones have no screen.
    const std::uint8_t t[1] = {128};
    kq_halftone th{};
    th.type = kq_ht_type_threshold;
    th.params.threshold = {1, 1, {}, {t, 1}, nullptr};
    ASSERT_EQ(kq_sethalftone(pgs, &th), 0);
    EXPECT_EQ(kq_currentscreen(pgs, &cur), kq_error_undefined);
}

TEST_F(ScreenTest, SpotComponentsOfBuiltHalftones) {
    kx_device cmyk = device_of(4);
    use(&cmyk);
    kq_halftone* pht = nullptr;
    ASSERT_EQ(kq_ht_build(&pht, 2, env.mem()), 0);
    ASSERT_EQ(kq_ht_set_spot_comp(pht, 0, 60, 0, round_spot, false, nullptr, nullptr), 0);
    ASSERT_EQ(kq_ht_set_spot_comp(pht, 1, 60, 45, round_spot, false, nullptr, nullptr), 0);
    ASSERT_EQ(kq_ht_install(pgs, pht), 0);
    const kx_device_halftone* d = pgs->device_halftone;
    EXPECT_EQ(d->components[0].corder.num_levels, 100u);
    EXPECT_EQ(d->components[1].corder.num_levels, 98u);
    EXPECT_EQ(d->components[3].corder.num_levels, 100u);   // from the default
    kq_ht_release(pht);
    // A spot halftone through kq_sethalftone.
    kq_halftone spot{};
    spot.type = kq_ht_type_spot;
    spot.params.spot = {{60, 45, round_spot, 0, 0}, 0, nullptr, {}};
    ASSERT_EQ(kq_sethalftone(pgs, &spot), 0);
    EXPECT_EQ(kq_currentscreenlevels(pgs), 98);
    EXPECT_NEAR(pgs->halftone->params.spot.screen.actual_frequency, 60.61, 0.01);
}

}  // namespace
}  // namespace corvane
