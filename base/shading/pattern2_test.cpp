// Shading patterns: the device colour painted into a clip accumulator, the
// Background through an ordinary instance and through the clip-region fill,
// which shadings may overlap themselves, a BBox beyond the fixed range, when
// two shading colours are equal, and a mask painted with a shading.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/clip/clip_accum.h"
#include "base/clip/clip_path.h"
#include "base/device/device_mgmt.h"
#include "base/device/mem_device.h"
#include "base/image/image_enum.h"
#include "base/shading/function_test_support.h"
#include "base/shading/pattern2.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/state/imager_state.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

constexpr int p2t_size = 32;
constexpr std::uint8_t p2t_blank = 0x5a;

class Pattern2Test : public testing::env_fixture {
public:
    void SetUp() override {
        ASSERT_EQ(kq_make_mem_device_with_copydevice(&dev, mem_devices[24], env.mem(), 0, nullptr), 0);
        dev->width = dev->height = p2t_size;
        dev->bitmap_allocator = env.mem();
        ASSERT_GE(kq_opendevice(dev), 0);
        for (int y = 0; y < p2t_size; ++y) std::memset(dev->line_ptrs[y], p2t_blank, dev->raster);
        pgs = kq_state_alloc(env.mem());
        ASSERT_NE(pgs, nullptr);
        kq_setdevice_no_erase(pgs, dev);
        const kq_matrix identity{1, 0, 0, 1, 0, 0};
        ASSERT_EQ(kq_setmatrix(pgs, &identity), 0);
        rgb = kq_cspace_new_DeviceRGB(env.mem());
        kq_function_ElIn_params_t p{};
        p.m = 1;
        p.n = 3;
        p.Domain = testing::fnt_array<float>(env.mem(), {0, 1});
        p.C0 = testing::fnt_array<float>(env.mem(), {1, 0, 0});
        p.C1 = testing::fnt_array<float>(env.mem(), {0, 1, 0});
        p.N = 1;
        ASSERT_EQ(kq_function_ElIn_init(&fn, &p, env.mem()), 0);
        background.paint.values[0] = 0;
        background.paint.values[1] = 0;
        background.paint.values[2] = 1;
    }
    void TearDown() override {
        for (kq_shading_t* psh : shadings) kq_shading_free(psh, env.mem());
        kq_function_free(fn, true, env.mem());
        rc_decrement_cs(rgb, "test");
        kq_state_free_chain(pgs);
        rc_decrement(dev, "test");
        env_fixture::TearDown();
    }
    // Red to green along x over [8, 24], no Extend.
    kq_shading_t* axial(bool with_background, bool with_function = true) {
        kq_shading_A_params_t p;
        kq_shading_A_params_init(&p);
        p.ColorSpace = rgb;
        p.Coords[0] = 8;
        p.Coords[1] = 0;
        p.Coords[2] = 24;
        p.Coords[3] = 0;
        p.Function = with_function ? fn : nullptr;
        if (with_background) p.Background = &background;
        kq_shading_t* psh = nullptr;
        EXPECT_EQ(kq_shading_A_init(&psh, &p, env.mem()), 0);
        if (psh) shadings.push_back(psh);
        return psh;
    }
    // A new instance of a template over the shading, as a device colour.
    kx_device_color colour(kq_client_color* cc, const kq_shading_t* psh) {
        kq_pattern2_template_t ptemp;
        kq_pattern2_init(&ptemp);
        ptemp.Shading = psh;
        const kq_matrix identity{1, 0, 0, 1, 0, 0};
        EXPECT_EQ(kq_make_pattern(cc, &ptemp, &identity, pgs, env.mem()), 0);
        kx_device_color dc{};
        EXPECT_EQ(kq_pattern2_remap_color(cc, nullptr, &dc, pgs, dev, 0), 0);
        return dc;
    }
    const std::uint8_t* px(int x, int y) const { return dev->line_ptrs[y] + 3 * x; }

    kx_device_memory* dev = nullptr;
    kq_state* pgs = nullptr;
    kq_color_space* rgb = nullptr;
    kq_function_t* fn = nullptr;
    kq_client_color background{};
    std::vector<kq_shading_t*> shadings;
};

TEST_F(Pattern2Test, ClipAccumulatorTakesTheAreaWithoutPaintingTheShading) {
    // Painting this shading would fail (it has no Function): the accumulator
    // must take the rectangle without asking for it.
    kq_client_color cc{};
    const kx_device_color dc = colour(&cc, axial(false, false));
    ASSERT_TRUE(kx_dc_is_pattern2_color(&dc));
    kx_device_cpath_accum accum{};
    kx_cpath_accum_begin(&accum, env.mem());
    const kq_fixed_rect cbox{{0, 0}, {int2fixed(64), int2fixed(64)}};
    kx_cpath_accum_set_cbox(&accum, &cbox);
    EXPECT_EQ(dc.type->fill_rectangle(&dc, 3, 4, 5, 6, &accum, kq_lop_default, nullptr), 0);
    EXPECT_EQ(accum.bbox.p.x, 3);
    EXPECT_EQ(accum.bbox.p.y, 4);
    EXPECT_EQ(accum.bbox.q.x, 8);
    EXPECT_EQ(accum.bbox.q.y, 10);
    kx_cpath_accum_discard(&accum);
    // On the page the same colour does try to paint it.
    EXPECT_EQ(dc.type->fill_rectangle(&dc, 0, 0, p2t_size, p2t_size, dev, kq_lop_default, nullptr),
              kq_error_rangecheck);
    kq_pattern_reference(&cc, -1);
}

TEST_F(Pattern2Test, BackgroundOnlyThroughAnOrdinaryInstance) {
    kq_shading_t* psh = axial(true);
    ASSERT_NE(psh, nullptr);
    // Through an ordinary instance: blue left and right of the axis.
    kq_client_color cc{};
    const kx_device_color dc = colour(&cc, psh);
    EXPECT_TRUE(kx_dc_pattern2_has_background(&dc));
    ASSERT_EQ(dc.type->fill_rectangle(&dc, 0, 0, p2t_size, p2t_size, dev, kq_lop_default, nullptr), 0);
    EXPECT_EQ(px(2, 5)[2], 255);
    EXPECT_EQ(px(29, 5)[2], 255);
    EXPECT_EQ(px(16, 5)[2], 0);   // the shading over it
    EXPECT_NEAR(px(16, 5)[0], 120, 4);
    kq_pattern_reference(&cc, -1);
    // Filling the clip region: the Background stays off.
    for (int y = 0; y < p2t_size; ++y) std::memset(dev->line_ptrs[y], p2t_blank, dev->raster);
    kq_fixed_rect page{{0, 0}, {int2fixed(p2t_size), int2fixed(p2t_size)}};
    ASSERT_EQ(kx_cpath_from_rectangle(pgs->clip_path, &page), 0);
    ASSERT_EQ(kq_shfill(pgs, psh), 0);
    EXPECT_EQ(px(2, 5)[2], p2t_blank);
    EXPECT_EQ(px(29, 5)[2], p2t_blank);
    EXPECT_EQ(px(16, 5)[2], 0);
    EXPECT_NEAR(px(16, 5)[1], 135, 4);
    // A colour marked as a clip-region fill reports no Background either.
    kq_client_color marked{};
    const kx_device_color dm = colour(&marked, psh);
    ASSERT_EQ(kq_pattern2_set_shfill(&marked), 0);
    EXPECT_FALSE(kx_dc_pattern2_has_background(&dm));
    kq_pattern_reference(&marked, -1);
    kq_client_color plain{};
    EXPECT_EQ(kq_pattern2_set_shfill(&plain), kq_error_unregistered);
}

TEST_F(Pattern2Test, OverlapAndEquality) {
    // Only radial, Coons and tensor shadings may paint a point twice.
    for (int type = 1; type <= 7; ++type) {
        kq_shading_t sh{};
        sh.head.type = type;
        sh.params.ColorSpace = rgb;
        kq_client_color cc{};
        const kx_device_color dc = colour(&cc, &sh);
        EXPECT_EQ(kx_dc_pattern2_can_overlap(&dc), type == 3 || type == 6 || type == 7) << type;
        kq_pattern_reference(&cc, -1);
    }
    kx_device_color pure{};
    pure.type = kx_dc_type_pure;
    EXPECT_FALSE(kx_dc_pattern2_can_overlap(&pure));
    EXPECT_FALSE(kx_dc_is_pattern2_color(&pure));

    kq_shading_t* psh = axial(false);
    kq_client_color a{}, b{};
    const kx_device_color da = colour(&a, psh), db = colour(&b, psh);
    kx_device_color da2{};
    ASSERT_EQ(kq_pattern2_remap_color(&a, nullptr, &da2, pgs, dev, 0), 0);
    EXPECT_TRUE(da.type->equal(&da, &da2));
    EXPECT_FALSE(da.type->equal(&da, &db));
    EXPECT_FALSE(da.type->equal(&da, &pure));
    kq_pattern_reference(&a, -1);
    kq_pattern_reference(&b, -1);
}

TEST_F(Pattern2Test, BBoxBeyondTheFixedRangeLeavesTheClip) {
    kq_shading_A_params_t p;
    kq_shading_A_params_init(&p);
    p.ColorSpace = rgb;
    p.Coords[2] = 10;
    p.Function = fn;
    p.have_BBox = true;
    p.BBox = kq_rect{{-1e9, -1e9}, {1e9, 1e9}};
    kq_shading_t* psh = nullptr;
    ASSERT_EQ(kq_shading_A_init(&psh, &p, env.mem()), 0);
    shadings.push_back(psh);
    kq_fixed_rect page{{0, 0}, {int2fixed(p2t_size), int2fixed(p2t_size)}};
    ASSERT_EQ(kx_cpath_from_rectangle(pgs->clip_path, &page), 0);
    kq_client_color cc{};
    const kx_device_color dc = colour(&cc, psh);
    ASSERT_TRUE(kx_dc_pattern2_color_has_bbox(&dc));
    clip_path local;
    const clip_path* pcpath = pgs->clip_path;
    EXPECT_EQ(kx_dc_pattern2_clip_with_bbox(&dc, dev, &local, &pcpath), 0);
    EXPECT_EQ(pcpath, pgs->clip_path);
    EXPECT_EQ(kx_dc_pattern2_clip_with_bbox_simple(&dc, dev, pgs->clip_path), 0);
    kq_fixed_rect unchanged{};
    EXPECT_EQ(kx_cpath_inner_box(pgs->clip_path, &unchanged), 1);
    EXPECT_EQ(unchanged.q.x, int2fixed(p2t_size));

    // A BBox inside the range: the clip becomes the box.
    kq_shading_A_params_init(&p);
    p.ColorSpace = rgb;
    p.Coords[2] = 10;
    p.Function = fn;
    p.have_BBox = true;
    p.BBox = kq_rect{{4, 6}, {20, 12}};
    kq_shading_t* boxed = nullptr;
    ASSERT_EQ(kq_shading_A_init(&boxed, &p, env.mem()), 0);
    shadings.push_back(boxed);
    kq_client_color cb{};
    const kx_device_color db = colour(&cb, boxed);
    kq_fixed_rect fbox{};
    EXPECT_EQ(kx_dc_pattern2_get_bbox(&db, &fbox), 1);
    EXPECT_EQ(fbox.p.x, int2fixed(4));
    EXPECT_EQ(fbox.q.y, int2fixed(12));
    pcpath = pgs->clip_path;
    ASSERT_EQ(kx_dc_pattern2_clip_with_bbox(&db, dev, &local, &pcpath), 0);
    EXPECT_EQ(pcpath, &local);
    kq_fixed_rect inner{};
    EXPECT_EQ(kx_cpath_inner_box(&local, &inner), 1);
    EXPECT_EQ(inner.p.x, int2fixed(4));
    EXPECT_EQ(inner.q.y, int2fixed(12));
    kx_cpath_free(&local, "test");
    kq_pattern_reference(&cc, -1);
    kq_pattern_reference(&cb, -1);
}

TEST_F(Pattern2Test, MaskPaintedWithAShadingKeepsToTheMaskAndTheBBox) {
    // Red to green over x in [8, 24], BBox x in [0, 12]: through a mask
    // covering the top half of the page only x in [8, 12) of that half is
    // painted.
    kq_shading_A_params_t p;
    kq_shading_A_params_init(&p);
    p.ColorSpace = rgb;
    p.Coords[0] = 8;
    p.Coords[2] = 24;
    p.Function = fn;
    p.have_BBox = true;
    p.BBox = kq_rect{{0, 0}, {12, p2t_size}};
    kq_shading_t* psh = nullptr;
    ASSERT_EQ(kq_shading_A_init(&psh, &p, env.mem()), 0);
    shadings.push_back(psh);
    kq_client_color cc{};
    const kx_device_color dc = colour(&cc, psh);

    // The masked fill collects the mask's area first.
    kx_device* cdev = nullptr;
    ASSERT_EQ(kx_image_fill_masked_start(dev, &dc, nullptr, env.mem(), &cdev), 0);
    ASSERT_NE(cdev, static_cast<kx_device*>(dev));
    EXPECT_TRUE(kx_image_is_fill_accumulator(cdev));
    kx_cpath_accum_discard(static_cast<kx_device_cpath_accum*>(cdev));
    kx_device_retain(cdev, false);

    std::vector<std::uint8_t> mask(4 * p2t_size, 0);
    std::fill(mask.begin(), mask.begin() + 4 * (p2t_size / 2), std::uint8_t{0xff});
    ASSERT_EQ(kx_image_fill_masked(dev, mask.data(), 0, 4, kx_no_bitmap_id, 0, 0, p2t_size, p2t_size,
                                   &dc, 1, kq_lop_default, nullptr),
              0);
    // Pixels within a pixel of the axis's start (x = 8) and the BBox's edge
    // (x = 12) may go either way.
    for (int y = 0; y < p2t_size; ++y) {
        for (int x = 0; x < p2t_size; ++x) {
            const std::uint8_t* q = px(x, y);
            if (y < p2t_size / 2 && (x == 9 || x == 10)) {
                EXPECT_EQ(q[2], 0) << x << "," << y;
                EXPECT_NEAR(q[0], 255 - 255 * (x + 0.5 - 8) / 16, 4) << x << "," << y;
            } else if (y >= p2t_size / 2 || x < 7 || x > 12) {
                EXPECT_TRUE(q[0] == p2t_blank && q[1] == p2t_blank && q[2] == p2t_blank)
                    << x << "," << y;
            }
        }
    }
    kq_pattern_reference(&cc, -1);
}

}  // namespace
}  // namespace corvane
