// Tests of the transparency operators: parameter storage and clamping, the
// actions each operator sends (collected by a recording device), the pattern
// check, and the transparency layers.
#include "base/transparency/trans_ops.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/state/gstate.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

// What the recording device saw: one entry per record.
struct trans_ops_recording {
    std::vector<kq_pdf14trans_params_t> sent;
    // The default of -1 matches none of the actions these tests send, so nothing fails unless a
    // test sets it.
    int fail_action = -1;   // answer -99 to this action
};
// The compositor procedure has no client argument, so it reaches the running test's recording
// through this pointer. SetUp sets it and TearDown clears it.
trans_ops_recording* g_trans_ops_rec = nullptr;

int trans_ops_record_compositor(kx_device* dev, kx_device** pcdev, const kq_composite_t* pcte, kq_imager_state*,
                                kq_memory_t*, kx_device*) {
    EXPECT_TRUE(kq_is_pdf14trans_compositor(pcte));
    const auto& p = static_cast<const kq_pdf14trans_t*>(pcte)->params;
    // The parameters are copied because send_pdf14trans drops its reference to the record as soon
    // as this procedure returns.
    g_trans_ops_rec->sent.push_back(p);
    *pcdev = dev;
    // The record is stored before the failure is answered, so a refused action still shows up in
    // the list that the tests compare.
    return p.action == g_trans_ops_rec->fail_action ? -99 : 0;
}

// Gives each test a fresh state whose device has its compositor procedure replaced by the
// recorder. The procedure returns the same device, so no new device gets installed between
// operators.
struct TransOps : testing::env_fixture {
    kq_state* pgs = nullptr;
    trans_ops_recording rec;
    void SetUp() override {
        testing::env_fixture::SetUp();
        pgs = kq_state_alloc(env.mem());
        ASSERT_NE(pgs, nullptr);
        ASSERT_NE(pgs->device, nullptr);
        pgs->device->procs.create_compositor = trans_ops_record_compositor;
        g_trans_ops_rec = &rec;
    }
    void TearDown() override {
        g_trans_ops_rec = nullptr;
        // The state is freed before the base fixture tears down the environment whose memory it
        // was allocated from.
        kq_state_free_chain(pgs);
        testing::env_fixture::TearDown();
    }
    std::vector<int> actions() const {
        std::vector<int> a;
        for (const auto& p : rec.sent) a.push_back(p.action);
        return a;
    }
};

TEST_F(TransOps, ParametersAreStoredAndClamped) {
    struct blend_case {
        int mode, code, stored;
    };
    // Mode 1 is stored before each case, so a refused mode must read back as 1. That is why the
    // last two rows expect 1 beside their error code.
    const blend_case blends[] = {{16, 0, 0}, {15, 0, 15}, {1, 0, 1}, {17, kq_error_rangecheck, 1}, {-1, kq_error_rangecheck, 1}};
    ASSERT_EQ(kq_setblendmode(pgs, 1), 0);
    for (const blend_case& c : blends) {
        EXPECT_EQ(kq_setblendmode(pgs, c.mode), c.code) << c.mode;
        if (c.code == 0) {
            EXPECT_EQ(kq_currentblendmode(pgs), c.stored) << c.mode;
            ASSERT_EQ(kq_setblendmode(pgs, 1), 0);
        } else {
            EXPECT_EQ(kq_currentblendmode(pgs), 1) << c.mode;   // unchanged
        }
    }
    struct alpha_case {
        double in;
        float out;
    };
    // These values are exact in binary floating point, so plain equality is enough after the
    // conversion from double to float.
    const alpha_case alphas[] = {{1.5, 1.0f}, {-0.25, 0.0f}, {0.5, 0.5f}, {0.0, 0.0f}, {1.0, 1.0f}};
    for (const alpha_case& c : alphas) {
        kq_setopacityalpha(pgs, c.in);
        kq_setshapealpha(pgs, c.in);
        EXPECT_EQ(kq_currentopacityalpha(pgs), c.out) << c.in;
        EXPECT_EQ(kq_currentshapealpha(pgs), c.out) << c.in;
    }
    kq_settextknockout(pgs, true);
    EXPECT_TRUE(kq_currenttextknockout(pgs));
    kq_settextknockout(pgs, false);
    EXPECT_FALSE(kq_currenttextknockout(pgs));
    EXPECT_TRUE(rec.sent.empty());   // parameters send nothing
}

TEST_F(TransOps, OperatorsSendTheirActions) {
    kq_trans_group_params_t gp;
    kq_trans_group_params_init(&gp);
    gp.isolated = 1;
    kq_setopacityalpha(pgs, 0.5);
    kq_setblendmode(pgs, 2);
    const pdf14_rect box{0, 0, 10, 10};
    EXPECT_EQ(kq_begin_transparency_group(pgs, &gp, &box), 0);
    ASSERT_EQ(rec.sent.size(), 1u);
    EXPECT_EQ(rec.sent[0].action, PDF14_BEGIN_TRANS_GROUP);
    EXPECT_EQ(rec.sent[0].group_color, PDF14_GROUP_INHERIT);
    EXPECT_EQ(rec.sent[0].opacity, 0.5f);
    EXPECT_EQ(rec.sent[0].blend_mode, 2);
    EXPECT_EQ(rec.sent[0].isolated, 1);
    EXPECT_EQ(kq_end_transparency_group(pgs), 0);

    // Push/pop state do nothing before a soft mask has been ended.
    EXPECT_EQ(kq_push_transparency_state(pgs), 0);
    EXPECT_EQ(kq_pop_transparency_state(pgs), 0);
    // Actions 2 and 3 are the group's begin and end. The push and pop above returned 0 but left no
    // entry.
    EXPECT_EQ(actions(), (std::vector<int>{2, 3}));

    kq_trans_mask_params_t mp;
    kq_trans_mask_params_init(&mp, 1);
    EXPECT_EQ(kq_begin_transparency_mask(pgs, &mp, &box, 0), 0);
    EXPECT_EQ(kq_end_transparency_mask(pgs, 1), 0);
    EXPECT_EQ(kq_push_transparency_state(pgs), 0);
    EXPECT_EQ(kq_pop_transparency_state(pgs), 0);
    EXPECT_EQ(kq_push_pdf14trans_device(pgs), 0);
    EXPECT_EQ(kq_pop_pdf14trans_device(pgs), 0);
    // After the group, the mask begin sends 9 then 4 and the mask end sends 10 then 5. That end
    // also raises the soft mask flag, so this time the state push and pop appear as 7 and 8. The
    // device push and pop, 0 and 1, do not depend on the flag.
    EXPECT_EQ(actions(), (std::vector<int>{2, 3, 9, 4, 10, 5, 7, 8, 0, 1}));
    // Index 3 is the mask begin: two group records and the colour push come before it. The
    // reference stays valid because nothing more is sent in this test.
    const kq_pdf14trans_params_t& mask = rec.sent[3];
    EXPECT_EQ(mask.mask_subtype, 1);
    EXPECT_EQ(mask.transfer_is_identity, 1);
    // The identity must survive the trip through i/255 and back: rounding to nearest is what
    // returns each entry to exactly i, where truncation could lose one.
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(mask.transfer_table[i], i);
    }
    EXPECT_EQ(rec.sent[5].channel_selector, 1);
}

// Falls as its input rises, so a table filled in the wrong direction or bypassing the callback
// would be noticed.
int trans_ops_invert_transfer(double in, void*, float* out) {
    *out = static_cast<float>(1.0 - in);
    return 0;
}

TEST_F(TransOps, MaskTransferTableAndFailuresStopTheSecondAction) {
    kq_trans_mask_params_t mp;
    kq_trans_mask_params_init(&mp, 0);
    mp.transfer = trans_ops_invert_transfer;
    mp.background_count = 2;
    mp.background[0] = 0.25f;
    mp.background[1] = 0.75f;
    const pdf14_rect box{0, 0, 1, 1};
    ASSERT_EQ(kq_begin_transparency_mask(pgs, &mp, &box, 1), 0);
    ASSERT_EQ(rec.sent.size(), 2u);
    const kq_pdf14trans_params_t& m = rec.sent[1];
    EXPECT_EQ(m.transfer_is_identity, 0);
    EXPECT_EQ(m.transfer_table[0], 255);
    EXPECT_EQ(m.transfer_table[255], 0);
    // 1 - 100/255 is 155/255, which scales back to 155.
    EXPECT_EQ(m.transfer_table[100], 155);
    EXPECT_EQ(m.background_count, 2);
    EXPECT_EQ(m.background[1], 0.75f);
    EXPECT_EQ(m.mask_is_image, 1);

    rec.sent.clear();
    rec.fail_action = PDF14_PUSH_SMASK_COLOR;
    EXPECT_EQ(kq_begin_transparency_mask(pgs, &mp, &box, 0), -99);
    rec.fail_action = PDF14_POP_SMASK_COLOR;
    EXPECT_EQ(kq_end_transparency_mask(pgs, 0), -99);
    // Each operator stopped at its first record: 9 without the mask begin 4, and 10 without the
    // mask end 5.
    EXPECT_EQ(actions(), (std::vector<int>{9, 10}));
}

TEST_F(TransOps, LayersAndThePatternCheck) {
    EXPECT_EQ(kq_current_transparency_type(pgs), 0);
    EXPECT_EQ(kq_discard_transparency_layer(pgs), kq_error_rangecheck);
    // Built by hand because no operator here pushes a layer. The discard below frees it, so the
    // test must not.
    auto* layer = static_cast<kx_transparency_state*>(
        kq_alloc_bytes(env.mem(), sizeof(kx_transparency_state), "test layer"));
    ASSERT_NE(layer, nullptr);
    layer->saved = nullptr;
    layer->type = 2;
    pgs->transparency_stack = layer;
    EXPECT_EQ(kq_current_transparency_type(pgs), 2);
    EXPECT_EQ(kq_discard_transparency_layer(pgs), 0);
    EXPECT_EQ(kq_current_transparency_type(pgs), 0);

    // On a pattern band-list device operators are ignored.
    const char* saved_name = pgs->device->name;
    // The pattern check compares device names, so renaming the device is enough to make it look
    // like a pattern band list.
    pgs->device->name = "pattern-clist";
    kq_trans_group_params_t gp;
    kq_trans_group_params_init(&gp);
    const pdf14_rect box{0, 0, 1, 1};
    EXPECT_EQ(kq_begin_transparency_group(pgs, &gp, &box), 0);
    EXPECT_EQ(kq_end_transparency_group(pgs), 0);
    EXPECT_TRUE(rec.sent.empty());
    // An imager-state end group skips the check.
    EXPECT_EQ(kq_end_transparency_group(pgs, false), 0);
    // Just the unchecked end was sent; the begin and the checked end before it returned 0 in
    // silence.
    EXPECT_EQ(actions(), (std::vector<int>{3}));
    // The recording device is still the state's own, so its real name goes back before TearDown
    // releases it.
    pgs->device->name = saved_name;
}

}  // namespace
}  // namespace corvane
