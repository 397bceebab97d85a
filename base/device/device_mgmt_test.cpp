#include "base/device/device_mgmt.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/color/icc_manager.h"
#include "base/core/errors.h"
#include "base/core/lib_seams.h"
#include "base/device/device_mgmt_test_support.h"
#include "base/device/null_device.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using testing::as_raster;
using testing::env_fixture;
using testing::make_test_raster_proto;

const testing::test_raster_device k_proto = make_test_raster_proto("testraster", 16, 4, 72, 1);

using DeviceMgmt = env_fixture;

TEST_F(DeviceMgmt, CopyIsRetainedClosedAndFreedWithItsLastReference) {
    kx_device* dev = nullptr;
    ASSERT_EQ(kq_copydevice(&dev, &k_proto, env.mem()), 0);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->memory, env.mem());
    EXPECT_EQ(dev->rc.ref_count, 1);
    EXPECT_EQ(dev->retained, 1);
    EXPECT_EQ(dev->is_open, 0);
    EXPECT_STREQ(kq_devicename(dev), "testraster");
    // The descriptor covers the whole derived record.
    ASSERT_NE(dev->struct_type, nullptr);
    EXPECT_EQ(dev->struct_type->ssize, sizeof(testing::test_raster_device));

    // Open, then drop the owner's reference: freeing closes the device and
    // releases what it allocated.
    EXPECT_EQ(kq_opendevice(dev), 1);
    EXPECT_EQ(kq_opendevice(dev), 0);
    EXPECT_EQ(as_raster(dev)->opens, 1);
    rc_increment(dev);  // a second holder, as a graphics state would be
    kx_device_retain(dev, false);
    EXPECT_EQ(dev->rc.ref_count, 1);
    EXPECT_EQ(dev->is_open, 1);
    rc_decrement(dev, "test");
    EXPECT_EQ(env.leaked_bytes(), 0);
}

TEST_F(DeviceMgmt, OnlyPrototypesMayBeCopied) {
    kx_device* dev = nullptr;
    ASSERT_EQ(kq_copydevice(&dev, &k_proto, env.mem()), 0);
    kx_device* second = reinterpret_cast<kx_device*>(0x1);
    EXPECT_EQ(kq_copydevice(&second, dev, env.mem()), kq_error_rangecheck);
    EXPECT_EQ(second, nullptr);
    kx_device_retain(dev, false);
}

TEST_F(DeviceMgmt, KeepOpenCopiesTheOpenStateOfThePrototype) {
    testing::test_raster_device open_proto = k_proto;
    open_proto.is_open = 1;
    kx_device* a = nullptr;
    kx_device* b = nullptr;
    ASSERT_EQ(kq_copydevice2(&a, &open_proto, true, env.mem()), 0);
    ASSERT_EQ(kq_copydevice2(&b, &open_proto, false, env.mem()), 0);
    EXPECT_EQ(a->is_open, 1);
    EXPECT_EQ(b->is_open, 0);
    a->is_open = 0;  // it never allocated its page; nothing to close
    kx_device_retain(a, false);
    kx_device_retain(b, false);
}

TEST_F(DeviceMgmt, FailedOpenLeavesTheDeviceClosedAndClosingRunsOnlyWhenOpen) {
    kx_device* dev = nullptr;
    ASSERT_EQ(kq_copydevice(&dev, &k_proto, env.mem()), 0);
    as_raster(dev)->open_result = kq_error_ioerror;
    EXPECT_EQ(kq_opendevice(dev), kq_error_ioerror);
    EXPECT_EQ(dev->is_open, 0);
    EXPECT_EQ(kq_closedevice(dev), 0);
    EXPECT_EQ(as_raster(dev)->closes, 0);

    as_raster(dev)->open_result = 0;
    EXPECT_EQ(kq_opendevice(dev), 1);
    EXPECT_EQ(kq_closedevice(dev), 0);
    EXPECT_EQ(as_raster(dev)->closes, 1);
    EXPECT_EQ(dev->is_open, 0);
    EXPECT_EQ(kq_closedevice(dev), 0);
    EXPECT_EQ(as_raster(dev)->closes, 1);
    kx_device_retain(dev, false);
}

TEST_F(DeviceMgmt, ADescriptorMadeForTheCopyIsFreedWithIt) {
    // A prototype whose descriptor is of the base record's size gets a
    // descriptor of its own, released when the device is freed.
    testing::test_raster_device proto = k_proto;
    proto.struct_type = &st_device;
    kx_device* dev = nullptr;
    ASSERT_EQ(kq_copydevice(&dev, &proto, env.mem()), 0);
    EXPECT_NE(dev->struct_type, &st_device);
    EXPECT_EQ(dev->struct_type_is_dynamic, 1);
    EXPECT_EQ(dev->struct_type->ssize, sizeof(testing::test_raster_device));
    kx_device_retain(dev, false);
    EXPECT_EQ(env.leaked_bytes(), 0);
}

TEST_F(DeviceMgmt, InternalDevicesStartUnreferenced) {
    testing::test_raster_device local;
    kx_device_init(&local, &k_proto, env.mem(), true);
    EXPECT_EQ(local.rc.ref_count, 0);
    EXPECT_EQ(local.retained, 0);
    EXPECT_EQ(local.memory, env.mem());
    EXPECT_EQ(kq_opendevice(&local), 1);
    kx_device_free_local(&local);  // closes it
    EXPECT_EQ(local.is_open, 0);
    EXPECT_EQ(local.closes, 1);
}

// However a device comes to be freed, its own counted reference to its
// colour profile goes with it, and only that one.
TEST_F(DeviceMgmt, FreeingADeviceDropsItsProfileReferenceOnce) {
    enum class release { owner_decrement, unretain, retained_then_decrement, free_object };
    const struct {
        const char* name;
        release how;
    } cases[] = {
        {"owner's rc_decrement while still retained", release::owner_decrement},
        {"kx_device_retain(false)", release::unretain},
        {"second holder, then the owner's rc_decrement", release::retained_then_decrement},
        {"kq_free_object while retained", release::free_object},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kqicc_profile* profile = kqicc_profile_new(nullptr, env.mem(), nullptr, 0);
        ASSERT_NE(profile, nullptr);
        kx_device* dev = nullptr;
        ASSERT_EQ(kq_copydevice(&dev, &k_proto, env.mem()), 0);
        ASSERT_EQ(dev->retained, 1);
        rc_assign(dev->icc_profile, profile, "test");
        EXPECT_EQ(rc_count(profile), 2);
        switch (c.how) {
            case release::owner_decrement:
                rc_decrement(dev, "test");
                break;
            case release::unretain:
                kx_device_retain(dev, false);
                break;
            case release::retained_then_decrement:
                rc_increment(dev);
                rc_decrement(dev, "test");
                EXPECT_EQ(rc_count(profile), 2);  // still held by the live device
                rc_decrement(dev, "test");
                break;
            case release::free_object:
                kq_free_object(env.mem(), dev, "test");
                break;
        }
        EXPECT_EQ(rc_count(profile), 1);
        rc_decrement(profile, "test");
    }
    EXPECT_EQ(env.leaked_bytes(), 0);
}

// A copy made from a prototype that carries a profile takes a reference
// of its own, so freeing the copy leaves the prototype's intact.
TEST_F(DeviceMgmt, ACopyCountsThePrototypesProfile) {
    kqicc_profile* profile = kqicc_profile_new(nullptr, env.mem(), nullptr, 0);
    ASSERT_NE(profile, nullptr);
    testing::test_raster_device proto = k_proto;
    proto.icc_profile = profile;  // the prototype's (the test's) reference
    kx_device* copy = nullptr;
    ASSERT_EQ(kq_copydevice(&copy, &proto, env.mem()), 0);
    EXPECT_EQ(copy->icc_profile, profile);
    EXPECT_EQ(rc_count(profile), 2);
    testing::test_raster_device local;
    kx_device_init(&local, &proto, env.mem(), true);
    EXPECT_EQ(rc_count(profile), 3);
    kx_device_free_local(&local);
    rc_decrement(copy, "test");
    EXPECT_EQ(rc_count(profile), 1);
    rc_decrement(profile, "test");
    EXPECT_EQ(env.leaked_bytes(), 0);
}

TEST(DeviceGeometry, SizesFollowMediaResolutionAndLeadingEdge) {
    testing::test_raster_device d = k_proto;
    kx_device_set_media_size(&d, 612, 792);
    EXPECT_EQ(d.width, 612);
    EXPECT_EQ(d.height, 792);
    kx_device_set_resolution(&d, 300, 150);
    EXPECT_EQ(d.width, 2550);
    EXPECT_EQ(d.height, 1650);
    // An odd leading edge exchanges the media axes.
    d.LeadingEdge = 1;
    kx_device_set_hwsize_from_media(&d);
    EXPECT_EQ(d.width, 3300);
    EXPECT_EQ(d.height, 1275);
    kx_device_set_width_height(&d, 600, 300);
    EXPECT_FLOAT_EQ(d.MediaSize[0], 144);  // height 300 at 150 dpi
    EXPECT_FLOAT_EQ(d.MediaSize[1], 144);  // width 600 at 300 dpi
    // Rounding adds a half and truncates.
    d.LeadingEdge = 0;
    kx_device_set_resolution(&d, 100, 100);
    kx_device_set_media_size(&d, 72.36f, 72.35f);  // 100.5 and 100.486 pixels
    EXPECT_EQ(d.width, 101);
    EXPECT_EQ(d.height, 100);

    const float margins[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    kx_device_set_margins(&d, margins, true);
    EXPECT_FLOAT_EQ(d.HWMargins[0], 18);
    EXPECT_FLOAT_EQ(d.HWMargins[3], 72);
    EXPECT_FLOAT_EQ(d.Margins[0], -0.25f * d.MarginsHWResolution[0]);
    EXPECT_FLOAT_EQ(d.Margins[1], -1.0f * d.MarginsHWResolution[1]);
}

TEST(DeviceGeometry, AdjustResolutionFitsOrFills) {
    testing::test_raster_device d = k_proto;
    kx_device_set_resolution(&d, 100, 100);
    kx_device_set_width_height(&d, 100, 200);
    kx_device_adjust_resolution(&d, 50, 150, true);  // factors 0.5 and 0.75
    EXPECT_FLOAT_EQ(d.HWResolution[0], 50);
    EXPECT_EQ(d.width, 50);
    EXPECT_EQ(d.height, 150);
    kx_device_set_resolution(&d, 100, 100);
    kx_device_set_width_height(&d, 100, 200);
    kx_device_adjust_resolution(&d, 50, 150, false);
    EXPECT_FLOAT_EQ(d.HWResolution[1], 75);
}

TEST(DeviceLookups, EmptyListAndInitialMatrix) {
    EXPECT_EQ(kq_getdevice(-1), nullptr);
    const kx_device* const* list = nullptr;
    const int count = kq_lib_device_list(&list, nullptr);
    EXPECT_EQ(kq_getdevice(count), nullptr);
    if (count > 0) {
        EXPECT_EQ(kq_getdevice(0), list[0]);
        EXPECT_EQ(kq_getdefaultdevice(), list[0]);
    }

    testing::test_raster_device d = k_proto;  // get_initial_matrix empty
    kq_matrix m{};
    EXPECT_EQ(kq_deviceinitialmatrix(&d, &m), 0);
    EXPECT_EQ(d.procs.get_initial_matrix, kx_default_get_initial_matrix);
    EXPECT_FLOAT_EQ(m.yy, -1);
    EXPECT_FLOAT_EQ(m.ty, 4);
}

TEST_F(DeviceMgmt, CopyScanlinesStopsAtTheLastRow) {
    kx_device* dev = nullptr;
    ASSERT_EQ(kq_copydevice(&dev, &k_proto, env.mem()), 0);
    ASSERT_EQ(kq_opendevice(dev), 1);
    dev->procs.fill_rectangle(dev, 0, 2, 8, 2, 1);  // rows 2 and 3: first byte 0xff
    std::vector<std::uint8_t> buf(7, 0xaa);         // 3 rows of 2 bytes fit
    int lines = -1;
    std::uint32_t bytes = 0;
    EXPECT_EQ(kq_copyscanlines(dev, 2, buf.data(), 7, &lines, &bytes), 0);
    EXPECT_EQ(lines, 2);  // row 4 is past the end
    EXPECT_EQ(bytes, 4u);
    EXPECT_EQ(buf[0], 0xff);
    EXPECT_EQ(buf[1], 0x00);
    EXPECT_EQ(buf[2], 0xff);
    EXPECT_EQ(buf[4], 0xaa);
    // An error on any other row is returned.
    EXPECT_EQ(kq_copyscanlines(dev, -1, buf.data(), 7, &lines, &bytes), kq_error_rangecheck);
    kx_device_retain(dev, false);
}

TEST_F(DeviceMgmt, NullDevices) {
    // The list offers the X11 display first (the default), then the
    // page-discarding null device and the null device.
    EXPECT_STREQ(kq_devicename(kq_getdefaultdevice()), "x11");
    EXPECT_EQ(kq_getdevice(2), &kq_nullpage_device);
    EXPECT_STREQ(kq_devicename(kq_getdevice(3)), "null");

    kx_device* page = nullptr;
    ASSERT_EQ(kq_copydevice(&page, &kq_nullpage_device, env.mem()), 0);
    EXPECT_TRUE(kq_is_null_device(page));
    EXPECT_TRUE(kq_is_null_device(&kq_null_device));

    // A null device in caller storage answers colour questions like its
    // target and holds a reference to it until freed.
    kx_device* target = nullptr;
    const testing::test_raster_device rgb = make_test_raster_proto("rgb", 4, 4, 72, 24, true);
    ASSERT_EQ(kq_copydevice(&target, &rgb, env.mem()), 0);
    EXPECT_FALSE(kq_is_null_device(target));
    ASSERT_EQ(kq_opendevice(target), 1);
    kx_device_null local;
    kq_make_null_device(&local, target, env.mem());
    EXPECT_EQ(local.rc.ref_count, 0);
    EXPECT_EQ(local.target, target);
    EXPECT_EQ(target->rc.ref_count, 2);
    EXPECT_EQ(local.color_info.num_components, 3);
    EXPECT_EQ(local.color_info.depth, 24);
    const kx_color_value red[3] = {65535, 0, 0};
    EXPECT_EQ(local.procs.encode_color(&local, red), target->procs.encode_color(target, red));
    kx_device_free_local(&local);
    EXPECT_EQ(target->rc.ref_count, 1);
    kx_device_retain(target, false);
    kx_device_retain(page, false);
}

}  // namespace
}  // namespace corvane
