// Tests of the plane-extraction device: a CMYK 32-bit target and an 8-bit
// memory plane device holding component 1 (bits 16-23).
#include "base/device/plane_extract.h"

#include "base/color/icc_manager_cspace.h"
#include "base/image/image_types.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/color/dc_pure.h"
#include "base/core/errors.h"
#include "base/device/buf_device.h"
#include "base/device/device_mgmt.h"
#include "base/device/get_bits.h"
#include "base/clip/fill_params.h"
#include "base/path/path.h"
#include "base/state/imager_state.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using testing::env_fixture;

int g_copy_mono_calls = 0;
int g_fill_path_calls = 0;
kx_color_index g_fill_path_color = 0;
int g_get_bits_calls = 0;
std::uint8_t* g_get_bits_into = nullptr;

int counting_copy_mono(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                       kx_bitmap_id id, int x, int y, int w, int h, kx_color_index c0,
                       kx_color_index c1) {
    ++g_copy_mono_calls;
    return mem_mapped8_copy_mono(dev, data, data_x, raster, id, x, y, w, h, c0, c1);
}
int recording_fill_path(kx_device*, const kq_imager_state*, path*, const kx_fill_params*,
                        const kx_device_color* pdcolor, const clip_path*) {
    ++g_fill_path_calls;
    g_fill_path_color = pdcolor->colors.pure.color;
    return 0;
}
int counting_get_bits(kx_device* dev, const kq_int_rect* r, kx_get_bits_params* p,
                      kq_int_rect** u) {
    ++g_get_bits_calls;
    g_get_bits_into = p->data[0];
    return mem_get_bits_rectangle(dev, r, p, u);
}

class PlaneExtract : public env_fixture {
protected:
    static constexpr int W = 16, H = 4;
    kx_device_memory target{}, plane{};
    kx_device_plane_extract edev{};
    const kx_render_plane_t rp{8, 16, 1};

    void SetUp() override {
        env_fixture::SetUp();
        kq_make_mem_device(&target, &mem_true32_device, env.mem(), -1, nullptr);
        target.color_info = kx_make_color_info(4, 4, kx_cinfo_polarity_subtractive, 32, 3, 255,
                                               255, 256, 256, "DeviceCMYK");
        target.cached_colors.white = 0;
        target.width = W;
        target.height = H;
        kq_make_mem_device(&plane, &mem_mapped8_device, env.mem(), -1, nullptr);
        plane.width = W;
        plane.height = H;
        plane.bitmap_allocator = env.mem();
        plane.cached_colors.white = 0;   // no ink
        ASSERT_EQ(mem_open(&plane), 0);
        // The test holds its own reference to both devices in its storage.
        target.rc.ref_count = 1;
        plane.rc.ref_count = 1;
        g_copy_mono_calls = g_fill_path_calls = g_get_bits_calls = 0;
    }
    void TearDown() override {
        if (edev.plane_device) kx_device_free_local(&edev);
        mem_close(&plane);
        env_fixture::TearDown();
    }
    void init(bool clear) {
        edev.memory = env.mem();
        ASSERT_EQ(plane_device_init(&edev, &target, &plane, &rp, clear), 0);
    }
    std::uint8_t at(int x, int y) { return plane.line_ptrs[y][x]; }
};

TEST_F(PlaneExtract, RefusesAShallowPlaneDevice) {
    const kx_render_plane_t deep{16, 16, 1};
    edev.memory = env.mem();
    EXPECT_EQ(plane_device_init(&edev, &target, &plane, &deep, true), kq_error_rangecheck);
}

TEST_F(PlaneExtract, WhiteIsSkippedUntilTheFirstMark) {
    init(true);
    EXPECT_EQ(edev.has_marks, 0);
    EXPECT_EQ(at(0, 0), 0);
    plane.line_ptrs[1][1] = 0x77;   // would be overwritten by a white fill
    // White, and colours whose component 1 is white, are skipped.
    EXPECT_EQ(edev.procs.fill_rectangle(&edev, 0, 0, W, H, 0), 0);
    EXPECT_EQ(edev.procs.fill_rectangle(&edev, 0, 0, W, H, 0xff00ffff), 0);
    EXPECT_EQ(edev.procs.copy_mono(&edev, nullptr, 0, 8, 0, 0, 0, 4, 4, 0x0000ff00,
                                   kx_no_color_index),
              0);
    EXPECT_EQ(at(1, 1), 0x77);
    EXPECT_EQ(edev.has_marks, 0);
    // The first mark: every colour index reduces to its second byte.
    EXPECT_EQ(edev.procs.fill_rectangle(&edev, 0, 0, 2, 2, 0xaabbccdd), 0);
    EXPECT_EQ(edev.has_marks, 1);
    EXPECT_EQ(at(1, 1), 0xbb);
    // Later white fills are drawn.
    EXPECT_EQ(edev.procs.fill_rectangle(&edev, 0, 0, 1, 1, 0), 0);
    EXPECT_EQ(at(0, 0), 0);
    EXPECT_EQ(at(1, 0), 0xbb);
}

TEST_F(PlaneExtract, CopyMonoWithOneReducedColourIsAFill) {
    init(false);
    plane.procs.copy_mono = counting_copy_mono;
    const std::uint8_t mask[4 * 8] = {0xa0, 0, 0, 0, 0, 0, 0, 0, 0x50};
    EXPECT_EQ(edev.procs.copy_mono(&edev, mask, 0, 8, 0, 0, 0, 4, 2, 0x00220000, 0xff2200ff), 0);
    EXPECT_EQ(g_copy_mono_calls, 0);
    EXPECT_EQ(at(3, 1), 0x22);
    EXPECT_EQ(edev.procs.copy_mono(&edev, mask, 0, 8, 0, 0, 0, 4, 2, 0x00220000, 0x00330000), 0);
    EXPECT_EQ(g_copy_mono_calls, 1);
    EXPECT_EQ(at(0, 0), 0x33);
    EXPECT_EQ(at(1, 0), 0x22);
    EXPECT_EQ(at(1, 1), 0x33);
}

// 32-bit pixels whose component 1 is 16 * i + j.
void fill_pixels(std::uint8_t* data, int w, int h, int raster) {
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) {
            std::uint8_t* p = data + j * raster + i * 4;
            p[0] = 0xee, p[1] = static_cast<std::uint8_t>(16 * i + j), p[2] = 0x11, p[3] = 0x99;
        }
}

TEST_F(PlaneExtract, ColourDataAndColourTilesAreExtracted) {
    init(true);
    alignas(8) std::uint8_t src[4 * 32];
    fill_pixels(src, 8, 4, 32);
    EXPECT_EQ(edev.procs.copy_color(&edev, src, 1, 32, 0, 10, -1, 8, 4), 0);
    EXPECT_EQ(edev.has_marks, 1);
    EXPECT_EQ(at(10, 0), 16 * 1 + 1);
    EXPECT_EQ(at(15, 2), 16 * 6 + 3);
    EXPECT_EQ(at(9, 0), 0);

    // A 2 x 2 colour tile painted with colours none.
    alignas(8) std::uint8_t tile_bits[2 * 8];
    fill_pixels(tile_bits, 2, 2, 8);
    kx_strip_bitmap tile{tile_bits, 8, {2, 2}, 0, 2, 2, 0, 0};
    EXPECT_EQ(edev.procs.strip_tile_rectangle(&edev, &tile, 0, 0, 6, 4, kx_no_color_index,
                                              kx_no_color_index, 0, 0),
              0);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x) EXPECT_EQ(at(x, y), 16 * (x % 2) + (y % 2)) << x << "," << y;
}

// A device colour that is not pure (as a pattern is): it paints its
// rectangles with a fixed full-colour index through the device.
int patterned_fill_rectangle(const kx_device_color*, int x, int y, int w, int h, kx_device* dev,
                             kq_logical_operation, const kx_rop_source*) {
    return dev->procs.fill_rectangle(dev, x, y, w, h, 0x00990000);
}
const kx_device_color_type patterned_type = {.fill_rectangle = patterned_fill_rectangle};

TEST_F(PlaneExtract, UnreducibleColoursFallBackToTheDefaults) {
    init(true);
    plane.procs.fill_path = recording_fill_path;
    kq_imager_state pis = kx_imager_state_template();
    pis.log_op = lop_default;
    const kx_fill_params params{kx_rule_winding_number, {0, 0}, 1.0f};
    path p;
    ASSERT_EQ(kx_path_init_local(&p, env.mem()), 0);
    ASSERT_GE(kx_path_add_rectangle(&p, 2 * 256, 1 * 256, 5 * 256, 3 * 256), 0);
    // A pure colour goes to the plane device's fill_path, reduced.
    kx_device_color pure{};
    set_nonclient_dev_color(&pure, 0x00450000);
    EXPECT_EQ(edev.procs.fill_path(&edev, &pis, &p, &params, &pure, nullptr), 0);
    EXPECT_EQ(g_fill_path_calls, 1);
    EXPECT_EQ(g_fill_path_color, 0x45u);
    // Another kind of colour is filled by the default on the extraction
    // device, whose rectangles reach the plane reduced.
    kx_device_color other{};
    other.type = &patterned_type;
    kx_device_color reduced{};
    kq_logical_operation lop = lop_default;
    EXPECT_EQ(reduce_drawing_color(&reduced, &edev, &other, &lop), 2);
    EXPECT_GE(edev.procs.fill_path(&edev, &pis, &p, &params, &other, nullptr), 0);
    EXPECT_EQ(g_fill_path_calls, 1);
    EXPECT_EQ(at(2, 1), 0x99);
    EXPECT_EQ(at(4, 2), 0x99);
    EXPECT_EQ(at(5, 2), 0);
    EXPECT_EQ(at(1, 1), 0);
    kx_path_free(&p, "test");
}

TEST_F(PlaneExtract, BitsOfThisPlaneComeFromThePlaneDevice) {
    init(true);
    plane.procs.get_bits_rectangle = counting_get_bits;
    EXPECT_EQ(edev.procs.fill_rectangle(&edev, 0, 1, W, 1, 0x005a0000), 0);
    kq_int_rect r{{0, 1}, {W, 2}};
    std::uint8_t one[W] = {};
    kx_get_bits_params p{};
    p.options = GETBITS_COLORS_NATIVE | GETBITS_ALPHA_NONE | GETBITS_PACKING_PLANAR |
                GETBITS_SELECT_PLANES | GETBITS_RETURN_COPY | GETBITS_ALIGN_STANDARD |
                GETBITS_OFFSET_0 | GETBITS_RASTER_STANDARD;
    p.data[1] = one;
    ASSERT_EQ(edev.procs.get_bits_rectangle(&edev, &r, &p, nullptr), 0);
    EXPECT_EQ(g_get_bits_calls, 1);
    EXPECT_EQ(p.data[1], one);
    EXPECT_EQ(p.data[0], nullptr);
    EXPECT_TRUE(p.options & GETBITS_PACKING_PLANAR);
    EXPECT_EQ(one[7], 0x5a);

    // This plane and another: not answered by the plane device into the
    // caller's plane buffer (the default may read the plane its own way).
    std::uint8_t two[W] = {};
    g_get_bits_into = nullptr;
    p.options = GETBITS_COLORS_NATIVE | GETBITS_ALPHA_NONE | GETBITS_PACKING_PLANAR |
                GETBITS_SELECT_PLANES | GETBITS_RETURN_COPY | GETBITS_ALIGN_STANDARD |
                GETBITS_OFFSET_0 | GETBITS_RASTER_STANDARD;
    p.data[1] = one;
    p.data[2] = two;
    (void)edev.procs.get_bits_rectangle(&edev, &r, &p, nullptr);
    EXPECT_NE(g_get_bits_into, one);

    // Chunky pixels of the target: the plane's value in its field, the rest 0.
    alignas(8) std::uint8_t px[W * 4] = {};
    std::memset(px, 0xcc, sizeof px);
    p = {};
    p.options = 0x11510011;
    p.data[0] = px;
    ASSERT_EQ(edev.procs.get_bits_rectangle(&edev, &r, &p, nullptr), 0);
    EXPECT_TRUE(p.options & GETBITS_RETURN_COPY);
    for (int i = 0; i < W; ++i) {
        EXPECT_EQ(px[4 * i + 0], 0);
        EXPECT_EQ(px[4 * i + 1], 0x5a);
        EXPECT_EQ(px[4 * i + 2], 0);
        EXPECT_EQ(px[4 * i + 3], 0);
    }
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// A band buffer for one render plane is an extraction device in front of a
// memory device of the plane's depth.
TEST_F(PlaneExtract, BandBufferOfOnePlane) {
    kx_device* buf = nullptr;
    ASSERT_EQ(kx_default_create_buf_device(&buf, &target, 3, &rp, env.mem(), nullptr), 0);
    ASSERT_NE(buf, nullptr);
    EXPECT_STREQ(buf->name, "plane_extract");
    auto* e = static_cast<kx_device_plane_extract*>(buf);
    ASSERT_NE(e->plane_device, nullptr);
    EXPECT_EQ(e->plane_device->color_info.depth, 8);
    EXPECT_EQ(e->plane.shift, 16);
    EXPECT_EQ(static_cast<kx_device_memory*>(e->plane_device)->band_first_row, 3);
    kq_free_object(env.mem(), buf, "test");
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// An image drawn through the extraction device gives the plane of the same
// image drawn on the full target.
TEST_F(PlaneExtract, ImagesGiveThePlaneOfTheFullDrawing) {
    init(false);
    // A mask painted in a colour with ink in every component.
    kq_image1_t im;
    kq_image_t_init_mask_adjust(&im, true, false);
    im.Width = 5 * 8;
    im.Height = 3;
    im.ImageMatrix = kq_matrix{8, 0, 0, 1, 0, 0};
    const std::uint8_t data[15] = {0xa8, 0, 0, 0, 0, 0x50, 0, 0, 0, 0, 0xff, 0, 0, 0, 0};
    kx_device_color ink;
    set_nonclient_dev_color(&ink, 0x11aa2233);
    const kq_matrix at2{2, 0, 0, 1, 3, 0};
    auto draw = [&](kx_device* dev) {
        kx_image_enum_common_t* info = nullptr;
        ASSERT_EQ(dev->procs.begin_typed_image(dev, nullptr, &at2, &im, nullptr, &ink, nullptr,
                                               env.mem(), &info),
                  0);
        const std::uint8_t* planes[1] = {data};
        EXPECT_EQ(dev->procs.image_data(dev, info, planes, 0, 5, 3), 1);
        EXPECT_EQ(dev->procs.end_image(dev, info, 1), 0);
    };
    for (int y = 0; y < H; ++y) std::memset(plane.line_ptrs[y], 0, W);
    draw(&edev);
    target.bitmap_allocator = env.mem();
    ASSERT_EQ(mem_open(&target), 0);
    for (int y = 0; y < H; ++y) std::memset(target.line_ptrs[y], 0, 4 * W);
    draw(&target);
    int marked = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            EXPECT_EQ(at(x, y), target.line_ptrs[y][4 * x + 1]) << x << "," << y;
            marked += at(x, y) != 0;
        }
    EXPECT_GT(marked, 0);
    mem_close(&target);
}

}  // namespace
}  // namespace corvane
