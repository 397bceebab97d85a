// A shading fill reaching the band list: the default fill asks back for the
// clip alone, which narrows the cropping range; the range is whole again when
// the fill returns, and the shading reaches the bands it covers.
#include <gtest/gtest.h>

#include "base/clist/clist_draw.h"
#include "base/clist/clist_path.h"
#include "base/clist/clist_state.h"
#include "base/clip/fill_params.h"
#include "base/device/device_mgmt.h"
#include "base/devices/printer.h"
#include "base/path/path.h"
#include "base/shading/function_test_support.h"
#include "base/shading/pattern2.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/stream/iodev.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

// Fills a rectangle with a red-to-blue axial shading through the band-list device, then checks
// that the cropping range is what it was before and that commands reached the right bands. The 200
// x 300 page is cut into bands of 32 rows, so row y belongs to band y / 32. The test calls
// clist_fill_path directly and reads the writer's band lists without ending the page, which is why
// the print procedure has nothing to do. Teardown must release everything, since the test ends by
// demanding zero leaked bytes.
int csf_print_nothing(kx_device_printer*, std::FILE*) { return 0; }
const kx_device_printer k_csf_rgb = kx_make_prn_prototype(
    sizeof(kx_device_printer), "csfrgb", 200, 300, 72, 72,
    kx_make_color_info(3, 3, kx_cinfo_polarity_additive, 24, kx_cinfo_no_gray_index, 255, 255, 256, 256, "DeviceRGB"),
    prn_std_procs, prn_default_page_procs(csf_print_nothing));

TEST(ClistShadingFill, TheCroppingRangeComesBackAfterAShading) {
    testing::test_env env;
    ASSERT_EQ(kq_iodev_init(env.mem()), 0);
    // The seam is global: it has to be in place before kq_opendevice for the printer to open as a
    // band list, and it is cleared at the end so that later tests do not inherit it.
    kx_prn_banding_seam = {nullptr, clist_open_band_list};
    kx_device* d = nullptr;
    ASSERT_EQ(kq_copydevice(&d, &k_csf_rgb, env.mem()), 0);
    kx_device_printer* dev = prn_dev(d);
    dev->space_params.banding_type = kx_banding_always;
    dev->space_params.BandHeight = 32;
    ASSERT_EQ(kq_opendevice(dev), 1);
    kx_device_clist* cdev = clist_dev(dev);
    dev->procs.fill_path = clist_fill_path;   // paths travel as paths
    kq_state* pgs = kq_state_alloc(env.mem());
    ASSERT_NE(pgs, nullptr);
    kq_setdevice_no_erase(pgs, dev);
    const kq_matrix identity{1, 0, 0, 1, 0, 0};
    ASSERT_EQ(kq_setmatrix(pgs, &identity), 0);
    kq_color_space* rgb = kq_cspace_new_DeviceRGB(env.mem());
    kq_function_ElIn_params_t fp{};
    fp.m = 1;
    fp.n = 3;
    fp.Domain = testing::fnt_array<float>(env.mem(), {0, 1});
    fp.C0 = testing::fnt_array<float>(env.mem(), {1, 0, 0});
    fp.C1 = testing::fnt_array<float>(env.mem(), {0, 0, 1});
    // An exponent of 1 makes the interpolation linear: an input of 0.5 gives the colour (0.5, 0,
    // 0.5).
    fp.N = 1;
    kq_function_t* fn = nullptr;
    ASSERT_EQ(kq_function_ElIn_init(&fn, &fp, env.mem()), 0);
    kq_shading_A_params_t sp;
    kq_shading_A_params_init(&sp);
    sp.ColorSpace = rgb;
    // The axis runs from x = 20 to x = 180 and the rectangle only from 30 to 170, so the whole
    // fill lies between the ends and needs no extension.
    sp.Coords[0] = 20;
    sp.Coords[1] = 0;
    sp.Coords[2] = 180;
    sp.Coords[3] = 0;
    sp.Function = fn;
    kq_shading_t* psh = nullptr;
    ASSERT_EQ(kq_shading_A_init(&psh, &sp, env.mem()), 0);
    kq_pattern2_template_t ptemp;
    kq_pattern2_init(&ptemp);
    ptemp.Shading = psh;
    kq_client_color cc{};
    ASSERT_EQ(kq_make_pattern(&cc, &ptemp, &identity, pgs, env.mem()), 0);
    kx_device_color dc{};
    ASSERT_EQ(kq_pattern2_remap_color(&cc, nullptr, &dc, pgs, dev, 0), 0);
    ASSERT_TRUE(kx_dc_is_pattern2_color(&dc));

    // A rectangle over rows 40 .. 100 (bands 1 to 3).
    path pth;
    ASSERT_EQ(kx_path_init_local(&pth, env.mem()), 0);
    for (auto [x, y] : {std::pair{30, 40}, {170, 40}, {170, 100}, {30, 100}}) {
        const int code = x == 30 && y == 40 ? kx_path_add_point(&pth, int2fixed(x), int2fixed(y))
                                            : kx_path_add_line(&pth, int2fixed(x), int2fixed(y));
        ASSERT_EQ(code, 0);
    }
    ASSERT_EQ(kx_path_close_subpath(&pth), 0);
    const int min_before = cdev->cropping_min, max_before = cdev->cropping_max;
    // The rectangle must lie strictly inside the range; otherwise a range left narrowed to rows 40
    // .. 100 could equal the saved values and go unnoticed.
    ASSERT_LT(min_before, 40);
    ASSERT_GT(max_before, 100);
    kx_fill_params params{kx_rule_winding_number, {0, 0}, 0.5f};
    EXPECT_EQ(clist_fill_path(dev, pgs, &pth, &params, &dc, nullptr), 0);
    EXPECT_EQ(cdev->cropping_min, min_before);
    EXPECT_EQ(cdev->cropping_max, max_before);
    // The shading went to the bands of the rectangle and no further.
    EXPECT_TRUE(cdev->writer.states[0].list.head == nullptr);
    // Bands 1 and 2 hold rows 32 .. 95. Nothing was erased or drawn earlier, so a command here
    // comes from the shading.
    EXPECT_FALSE(cdev->writer.states[1].list.head == nullptr);
    EXPECT_FALSE(cdev->writer.states[2].list.head == nullptr);
    EXPECT_TRUE(cdev->writer.states[4].list.head == nullptr);

    // Users go before what they use: the pattern before its shading, the shading before its
    // function and colour space.
    kx_path_free(&pth, "test");
    kq_pattern_reference(&cc, -1);
    kq_shading_free(psh, env.mem());
    kq_function_free(fn, true, env.mem());
    rc_decrement_cs(rgb, "test");
    kq_state_free_chain(pgs);
    clist_close(dev);
    kq_closedevice(dev);
    rc_decrement(static_cast<kx_device*>(dev), "test");
    kx_prn_banding_seam = {nullptr, nullptr};
    kq_iodev_finit(env.mem());
    EXPECT_EQ(env.leaked_bytes(), 0);
}

}  // namespace
}  // namespace corvane
