// Graphics services shared by the interpreters.
#include "pl/pl_services.h"

#include <gtest/gtest.h>

#include "base/color/icc_manager_cspace.h"
#include "base/state/gstate.h"
#include "base/state/state_color.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

// Runs the sRGB services against a graphics state that SetUp allocates from the fixture's memory
// and TearDown frees. One test creates two spaces and releases both; the other sets a colour and
// reads it back from the state.
class pl_services : public testing::env_fixture {
protected:
    void SetUp() override { pgs = kq_state_alloc(env.mem()); ASSERT_NE(pgs, nullptr); }
    void TearDown() override {
        // Freed before the base TearDown runs, since the state was allocated from env's memory.
        kq_state_free_chain(pgs);
        env_fixture::TearDown();
    }
    kq_state* pgs = nullptr;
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
    // The test holds one reference to each space, so each needs its own release.
    rc_decrement(a, "test");
    rc_decrement(b, "test");
}

TEST_F(pl_services, srgb_colour_is_set_as_device_rgb) {
    // 1.5 is out of range, yet the call still returns 0.
    ASSERT_EQ(pl_setSRGBcolor(pgs, 0.25f, 0.5f, 1.5f), 0);
    EXPECT_EQ(kq_currentcolorspace(pgs)->type, &kq_color_space_type_DeviceRGB);
    const kq_client_color* pcc = kq_currentcolor(pgs);
    EXPECT_FLOAT_EQ(pcc->paint.values[0], 0.25f);
    EXPECT_FLOAT_EQ(pcc->paint.values[1], 0.5f);
    EXPECT_FLOAT_EQ(pcc->paint.values[2], 1.0f);   // clamped by the space
}

}  // namespace
}  // namespace corvane
