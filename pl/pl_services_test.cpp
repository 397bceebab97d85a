// Graphics services shared by the interpreters.
#include "pl/pl_services.h"

#include <gtest/gtest.h>

#include "base/color/dc_pure.h"
#include "base/color/icc_manager_cspace.h"
#include "base/device/device_mgmt.h"
#include "base/device/device_mgmt_test_support.h"
#include "base/image/image_types.h"
#include "base/state/gstate.h"
#include "base/state/state_color.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

// What the device's begin_typed_image was given.
struct begin_record {
    int calls;
    const kq_matrix* pmat;
    const kq_image_common_t* pic;
    const kq_int_rect* prect;
    const kx_device_color* pdcolor;
    bool color_was_set;
    kq_memory_t* memory;
};
begin_record g_begin;
int g_enum_token;

int recording_begin_typed_image(kx_device*, const kq_imager_state*, const kq_matrix* pmat,
                                const kq_image_common_t* pic, const kq_int_rect* prect,
                                const kx_device_color* pdcolor, const clip_path*,
                                kq_memory_t* memory, kx_image_enum_common_t** pinfo) {
    g_begin = {g_begin.calls + 1, pmat, pic, prect, pdcolor, color_is_set(pdcolor), memory};
    *pinfo = reinterpret_cast<kx_image_enum_common_t*>(&g_enum_token);
    return 0;
}

class pl_services : public testing::env_fixture {
protected:
    void SetUp() override {
        g_begin = {};
        pgs = kq_state_alloc(env.mem());
        ASSERT_NE(pgs, nullptr);
    }
    void TearDown() override {
        kq_state_free_chain(pgs);
        if (dev != nullptr)
            kx_device_retain(dev, false);
        env_fixture::TearDown();
    }
    // Installs an RGB test device whose begin_typed_image records its call.
    void use_recording_device() {
        testing::test_raster_device proto = testing::make_test_raster_proto("rgb", 8, 8, 72, 24, true);
        proto.procs.begin_typed_image = recording_begin_typed_image;
        ASSERT_EQ(kq_copydevice(&dev, &proto, env.mem()), 0);
        ASSERT_EQ(kq_setdevice(pgs, dev), 0);
    }
    kq_state* pgs = nullptr;
    kx_device* dev = nullptr;
};

TEST_F(pl_services, srgb_is_a_new_device_rgb_space) {
    EXPECT_TRUE(pl_device_does_color_conversion());
    kq_color_space* a = nullptr;
    kq_color_space* b = nullptr;
    ASSERT_EQ(pl_cspace_init_SRGB(&a, pgs), 0);
    ASSERT_EQ(pl_cspace_init_SRGB(&b, pgs), 0);
    ASSERT_NE(a, nullptr);
    EXPECT_NE(a, b);   // each call makes its own space
    EXPECT_EQ(a->type, &kq_color_space_type_DeviceRGB);
    EXPECT_EQ(kq_color_space_num_components(a), 3);
    rc_decrement(a, "test");
    rc_decrement(b, "test");
}

TEST_F(pl_services, srgb_colour_is_set_as_device_rgb) {
    ASSERT_EQ(pl_setSRGBcolor(pgs, 0.25f, 0.5f, 1.5f), 0);
    EXPECT_EQ(kq_currentcolorspace(pgs)->type, &kq_color_space_type_DeviceRGB);
    const kq_client_color* pcc = kq_currentcolor(pgs);
    EXPECT_FLOAT_EQ(pcc->paint.values[0], 0.25f);
    EXPECT_FLOAT_EQ(pcc->paint.values[1], 0.5f);
    EXPECT_FLOAT_EQ(pcc->paint.values[2], 1.0f);   // clamped by the space
}

TEST_F(pl_services, begin_image_remaps_an_unset_colour_for_masks_and_combined_images) {
    use_recording_device();
    struct { const char* what; bool mask; bool combine; bool remapped; } cases[] = {
        {"mask", true, false, true},
        {"combined with the colour", false, true, true},
        {"plain image", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(pl_setSRGBcolor(pgs, 1.0f, 0.0f, 0.0f), 0);   // leaves the device colour unset
        ASSERT_FALSE(color_is_set(pgs->color[0].device_color));
        kq_image1_t image;
        if (c.mask)
            kq_image_t_init_mask_adjust(&image, true, false);
        else
            kq_image_t_init(&image, kq_currentcolorspace(pgs));
        image.combine_with_color = c.combine ? 1 : 0;
        kx_image_enum_common_t* info = nullptr;
        const int before = g_begin.calls;
        ASSERT_EQ(pl_begin_image(pgs, &image, &info), 0);
        EXPECT_EQ(g_begin.calls, before + 1);
        EXPECT_EQ(info, reinterpret_cast<kx_image_enum_common_t*>(&g_enum_token));
        EXPECT_EQ(g_begin.color_was_set, c.remapped);
        EXPECT_EQ(g_begin.pdcolor, pgs->color[0].device_color);
        EXPECT_EQ(g_begin.pic, &image);
        EXPECT_EQ(g_begin.prect, nullptr);
        EXPECT_EQ(g_begin.pmat, nullptr);
        EXPECT_EQ(g_begin.memory, pgs->memory);
        if (c.remapped) {
            // Red on the 24-bit RGB device.
            ASSERT_TRUE(color_is_pure(pgs->color[0].device_color));
            EXPECT_EQ(pgs->color[0].device_color->colors.pure.color, 0xFF0000u);
        }
    }
}

}  // namespace
}  // namespace corvane
