// Tests of the bounding-box device: the two printed lines, the transparent
// colour and WhiteIsOpaque, clipped masks, fillpage, parameters, and
// forwarding to a target.
#include "base/device/bbox_device.h"

#include "base/color/icc_manager_cspace.h"
#include "base/image/image_types.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/clip/clip_path.h"
#include "base/color/dc_pure.h"
#include "base/core/errors.h"
#include "base/device/default_bitmap_test_device.h"
#include "base/device/device_mgmt.h"
#include "base/param/c_param_list.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using testing::env_fixture;

// Gives each test its own heap copy of the prototype device, opened and standing alone, so the box
// and parameters one test leaves behind cannot reach the next. Tests draw by calling the device
// procedures directly and read the result from the two printed lines.
class BBox : public env_fixture {
protected:
    kx_device_bbox* dev = nullptr;
    void SetUp() override {
        env_fixture::SetUp();
        kx_device* d = nullptr;
        ASSERT_EQ(kq_copydevice(&d, &kq_bbox_device, env.mem()), 0);
        dev = static_cast<kx_device_bbox*>(d);
        // 72 dpi so that device pixels are default user-space units.
        dev->HWResolution[0] = dev->HWResolution[1] = 72;
        ASSERT_GE(kq_opendevice(dev), 0);
        // Drops whatever opening printed, so a test starts with empty output.
        env.clear_output();
    }
    void TearDown() override {
        // Closing comes first because the device must still exist for it; the decrement then gives
        // up the reference taken by the copy.
        kq_closedevice(dev);
        rc_decrement(static_cast<kx_device*>(dev), "test");
        env_fixture::TearDown();
    }
    // Outputs a page and returns only what that page printed to the error stream, since older
    // output is cleared first. The accumulated box survives the call, so a later page still covers
    // earlier marks.
    std::string page() {
        env.clear_output();
        EXPECT_GE(dev->procs.output_page(dev, 1, 0), 0);
        return env.take_err();
    }
    // Runs a parameter list through its whole cycle: opened for writing, filled by the callback,
    // switched to reading, then handed to the device. The code is kept until the list is released,
    // so a refused parameter leaks nothing and the test can still check the error.
    int put_params(const std::function<void(kq_c_param_list*)>& fill) {
        kq_c_param_list list{};
        kq_c_param_list_write(&list, env.mem());
        fill(&list);
        kq_c_param_list_read(&list);
        const int code = dev->procs.put_params(dev, &list);
        kq_c_param_list_release(&list);
        return code;
    }
};

TEST_F(BBox, EmptyPagePrintsZeros) {
    EXPECT_EQ(page(),
              "%%BoundingBox: 0 0 0 0\n"
              "%%HiResBoundingBox: 0.000000 0.000000 0.000000 0.000000\n");
}

TEST_F(BBox, MarksGrowTheBoxAndWhiteDoesNot) {
    EXPECT_EQ(dev->procs.fill_rectangle(dev, 10, 20, 20, 20, 0), 0);
    // If white counted here, the box would become 0 0 200 200.
    EXPECT_EQ(dev->procs.fill_rectangle(dev, 0, 0, 200, 200, 255), 0);   // white
    EXPECT_EQ(page(),
              "%%BoundingBox: 10 20 30 40\n"
              "%%HiResBoundingBox: 10.000000 20.000000 30.000000 40.000000\n");
    // Fractional marks: floor and ceiling in the first line.
    const kx_device_color black = testing::pure_color(0);
    // Coordinates are fixed point with 256 units to a pixel: x runs from 5.5 to 50.25, so the
    // integer line rounds outwards to 5 and 51.
    EXPECT_EQ(dev->procs.draw_thin_line(dev, 5 * 256 + 128, 3 * 256, 50 * 256 + 64, 45 * 256,
                                        &black, lop_default, 0, 0),
              0);
    EXPECT_EQ(page(),
              "%%BoundingBox: 5 3 51 45\n"
              "%%HiResBoundingBox: 5.500000 3.000000 50.250000 45.000000\n");
    // After fillpage the box is empty again.
    EXPECT_EQ(dev->procs.fillpage(dev, nullptr, &black), 0);
    // The first 24 characters are the whole first line, its newline and the next line's first
    // percent sign.
    EXPECT_EQ(page().substr(0, 24), "%%BoundingBox: 0 0 0 0\n%");
}

TEST_F(BBox, WhiteIsOpaqueCountsWhite) {
    EXPECT_EQ(put_params([](kq_c_param_list* l) {
                  const bool t = true;
                  param_write_bool(l, "WhiteIsOpaque", &t);
              }),
              0);
    EXPECT_EQ(dev->white_is_opaque, 1);
    EXPECT_EQ(dev->procs.fill_rectangle(dev, 1, 2, 3, 4, 255), 0);
    // Counting this one-pixel copy at (100, 100) would stretch the box to 101 101.
    EXPECT_EQ(dev->procs.copy_mono(dev, nullptr, 0, 8, 0, 100, 100, 1, 1, kx_no_color_index,
                                   kx_no_color_index),
              0);   // no colour at all: nothing
    // The last two arguments of the fill are width and height, so the corner is 1+3, 2+4.
    EXPECT_EQ(page().substr(0, 23), "%%BoundingBox: 1 2 4 6\n");
}

TEST_F(BBox, PageBoundingBoxRoundTripsAndIsChecked) {
    EXPECT_EQ(put_params([](kq_c_param_list* l) {
                  const float v[4] = {1, 2, 3, 4};
                  param_write_float_values(l, "PageBoundingBox", v, 4, 0);
              }),
              0);
    kq_c_param_list out{};
    kq_c_param_list_write(&out, env.mem());
    ASSERT_GE(dev->procs.get_params(dev, &out), 0);
    kq_c_param_list_read(&out);
    kq_param_float_array arr{};
    ASSERT_EQ(param_read_float_array(&out, "PageBoundingBox", &arr), 0);
    ASSERT_EQ(arr.size, 4u);
    EXPECT_EQ(arr.data[0], 1.0f);
    EXPECT_EQ(arr.data[1], 2.0f);
    EXPECT_EQ(arr.data[2], 3.0f);
    EXPECT_EQ(arr.data[3], 4.0f);
    // Starts true so that only a value really read from the list can make it false.
    bool wio = true;
    EXPECT_EQ(param_read_bool(&out, "WhiteIsOpaque", &wio), 0);
    EXPECT_FALSE(wio);
    kq_c_param_list_release(&out);
    // Three values: refused, the box unchanged.
    EXPECT_EQ(put_params([](kq_c_param_list* l) {
                  const float v[3] = {9, 9, 9};
                  param_write_float_values(l, "PageBoundingBox", v, 3, 0);
              }),
              kq_error_rangecheck);
    // The four values accepted earlier have become the box that is printed; none of the refused 9s
    // got in.
    EXPECT_EQ(page().substr(0, 23), "%%BoundingBox: 1 2 3 4\n");
}

TEST_F(BBox, ClippedMaskCountsOnlyItsVisiblePart) {
    clip_path cp;
    ASSERT_EQ(kx_cpath_init_local(&cp, env.mem()), 0);
    kq_fixed_rect clip{{5 * 256, 6 * 256}, {8 * 256, 9 * 256}};
    ASSERT_EQ(kx_cpath_from_rectangle(&cp, &clip), 0);
    std::uint8_t mask[8 * 20];
    for (auto& m : mask) m = 0xff;
    const kx_device_color black = testing::pure_color(0);
    // All 20 x 20 mask bits are set, so without the clip path the box would be 0 0 20 20.
    EXPECT_GE(dev->procs.fill_mask(dev, mask, 0, 8, kx_no_bitmap_id, 0, 0, 20, 20, &black, 1,
                                   lop_default, &cp),
              0);
    EXPECT_EQ(page().substr(0, 23), "%%BoundingBox: 5 6 8 9\n");
    kx_cpath_free(&cp, "test");
}

TEST(BBoxForward, PassesDrawingToTheTargetAndKeepsTheBox) {
    testing::test_env env;
    testing::rect_recorder rec;
    rec.reset(64, 64);
    testing::rec_device target = testing::make_rec_device(&rec, 64, 64);
    // The target is a local object, so this reference keeps its count above zero when the
    // forwarding device lets go of it.
    target.rc.ref_count = 1;   // the test's own reference
    kx_device_bbox b{};
    kx_device_bbox_init(&b, &target, env.mem());
    EXPECT_EQ(b.free_standing, 0);
    ASSERT_GE(kq_opendevice(&b), 0);
    EXPECT_EQ(b.procs.fill_rectangle(&b, 3, 4, 5, 6, 7), 0);
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0], (testing::rect_call{3, 4, 5, 6, 7}));
    kq_fixed_rect box;
    b.box_procs.get_box(b.box_proc_data, &box);
    EXPECT_EQ(box.p.x, 3 * 256);
    // The bottom edge is y plus height, 4 + 6 = 10.
    EXPECT_EQ(box.q.y, 10 * 256);
    // Trapezoids add the box of their four corners.
    const kq_fixed_edge l{{256, 0}, {0, 40 * 256}}, r{{30 * 256, 0}, {50 * 256, 40 * 256}};
    const kx_device_color black = testing::pure_color(0);
    // Only the part between y = 10 and y = 20 is drawn. The right edge goes from x = 30 at y = 0
    // to x = 50 at y = 40, so at y = 20 it has reached 40; using the edge's own ends would give
    // 50. The top stays at 4 from the earlier rectangle.
    EXPECT_GE(b.procs.fill_trapezoid(&b, &l, &r, 10 * 256, 20 * 256, 0, &black, lop_default), 0);
    b.box_procs.get_box(b.box_proc_data, &box);
    EXPECT_EQ(box.q.x, 40 * 256);
    EXPECT_EQ(box.p.y, 4 * 256);
    EXPECT_EQ(box.q.y, 20 * 256);
    kx_device_free_local(&b);
    // Back to the test's own reference: the forwarding device has released its hold on the target.
    EXPECT_EQ(target.rc.ref_count, 1);
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// Images grow the box by their device extent, free-standing and in front
// of a target; the target draws the same pixels as without the box.
TEST_F(BBox, ImagesGrowTheBoxByTheirExtent) {
    kq_color_space* gray = kq_cspace_new_DeviceGray(env.mem());
    kq_image1_t im;
    kq_image_t_init(&im, gray);
    im.Width = 4;
    im.Height = 3;
    im.BitsPerComponent = 8;
    // With an identity image matrix, the matrix given to the begin call alone places the samples,
    // each 2.5 wide and 2 high.
    im.ImageMatrix = kq_matrix{1, 0, 0, 1, 0, 0};
    const std::uint8_t data[12] = {0, 50, 100, 150, 200, 250, 0, 0, 9, 9, 9, 9};
    const kq_matrix m{2.5f, 0, 0, 2, 10, 20};   // 10 x 6 at (10, 20)
    kx_image_enum_common_t* info = nullptr;
    ASSERT_EQ(dev->procs.begin_typed_image(dev, nullptr, &m, &im, nullptr, nullptr, nullptr,
                                           env.mem(), &info),
              0);
    const std::uint8_t* planes[1] = {data};
    // Two of three rows reach y = 20 + 2 * 2 = 24, so the box follows the rows delivered, not the
    // declared height.
    EXPECT_EQ(dev->procs.image_data(dev, info, planes, 0, 4, 2), 0);
    EXPECT_EQ(page(),
              "%%BoundingBox: 10 20 20 24\n"
              "%%HiResBoundingBox: 10.000000 20.000000 20.000000 24.000000\n");
    planes[0] = data + 8;
    // The third row starts 8 bytes in, after two rows of 4. A return of 1 says the image now has
    // all its rows, where the earlier call returned 0.
    EXPECT_EQ(dev->procs.image_data(dev, info, planes, 0, 4, 1), 1);
    EXPECT_EQ(dev->procs.end_image(dev, info, 1), 0);
    // The top is still 20 although this row covers only 24 to 26, because printing the page in
    // between did not empty the box.
    EXPECT_EQ(page(),
              "%%BoundingBox: 10 20 20 26\n"
              "%%HiResBoundingBox: 10.000000 20.000000 20.000000 26.000000\n");
    rc_decrement(gray, "test");
}

}  // namespace
}  // namespace corvane
