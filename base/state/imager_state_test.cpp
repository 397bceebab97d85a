// Imager state lifetime (every count balanced) and the line-parameter operators.
#include "base/state/imager_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "base/core/errors.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

// Exercises an imager state from initialisation to release, checking reference counts as states
// are copied, assigned and released, then the line-parameter setters and the dash start state. The
// fixture builds one state, st, on the environment's heap, and each test works on that state. A
// test that makes further states must release them itself before it ends. TearDown frees the dash
// pattern, then releases the state, and the base class checks the heap last, so a lost or doubled
// reference shows up even where no count is compared.
class ImagerState : public testing::env_fixture {
protected:
    void SetUp() override {
        st = kx_imager_state_template();
        // A fatal failure here makes gtest skip the test body, but TearDown still runs.
        ASSERT_EQ(kq_imager_state_initialize(&st, env.mem()), 0);
    }
    void TearDown() override {
        // A count of zero takes the branch of kx_set_dash that frees the held pattern and clears
        // the pointer, so a test may end with a dash still set. It needs env.mem(), hence its
        // place before the base TearDown.
        kx_set_dash(&st.line_params.dash_params, nullptr, 0, 0, env.mem());
        kq_imager_state_release(&st);
        env_fixture::TearDown();
    }
    kq_imager_state st;
};

TEST_F(ImagerState, InitialValues) {
    EXPECT_EQ(st.is_graphics_state, 1);
    EXPECT_EQ(st.memory, env.mem());
    EXPECT_EQ(st.ctm.xx, 1.0f);
    EXPECT_EQ(st.ctm.yy, -1.0f);
    EXPECT_EQ(st.ctm.translation_fixed_valid, 0);
    EXPECT_EQ(st.log_op, 252u);
    EXPECT_EQ(st.alpha, 65535);
    EXPECT_EQ(st.fill_adjust.x, 128);
    EXPECT_EQ(st.rendering_intent, 1);
    EXPECT_EQ(st.line_params.miter_limit, 10.0f);
    // The check value is 2 * sqrt(m*m - 1) / (m*m - 2); for the limit 10 that is 2 * sqrt(99) /
    // 98, about 0.20306.
    EXPECT_NEAR(st.line_params.miter_check, 0.20306, 1e-5);
    EXPECT_EQ(st.line_params.curve_join, -1);
    EXPECT_EQ(st.line_params.dash_params.start_ink_on, 1);
    ASSERT_NE(st.transfer.gray.map, nullptr);
    EXPECT_EQ(st.transfer.gray.map->rc.ref_count, 1);
    EXPECT_EQ(st.transfer.gray.map->proc, kq_identity_transfer);
    EXPECT_EQ(st.transfer.red.map, nullptr);
    // These entries alias the gray map without being counted: its count is still 1 above, although
    // several pointers lead to it.
    for (kx_transfer_map* e : st.effective_transfer) EXPECT_EQ(e, st.transfer.gray.map);
    ASSERT_NE(st.device_rgb_space, nullptr);
    EXPECT_EQ(st.device_rgb_space->id, 3u);
    EXPECT_EQ(kq_color_space_num_components(st.device_cmyk_space), 4);
    EXPECT_EQ(st.device_cmyk_space->id, 4u);
    EXPECT_NE(st.icc_manager, nullptr);
    EXPECT_NE(st.icc_link_cache, nullptr);
    EXPECT_NE(st.icc_profile_cache, nullptr);
    // Each state's gray map gets its own identifier.
    kq_imager_state other = kx_imager_state_template();
    ASSERT_EQ(kq_imager_state_initialize(&other, env.mem()), 0);
    EXPECT_NE(other.transfer.gray.map->id, st.transfer.gray.map->id);
    // The fixture releases only st, so this local state would otherwise fail the leak check.
    kq_imager_state_release(&other);
}

TEST_F(ImagerState, CopyAndReleaseBalanceCounts) {
    // Members the colour code would set are counted too.
    st.halftone = kq_alloc_struct_object<kq_halftone>(env.mem(), &st_halftone, "test");
    // The initial count of 1 stands for the reference st holds, so nothing is incremented when the
    // pointer is stored.
    rc_init(st.halftone, env.mem(), 1);
    auto* dht = kq_alloc_struct_object<kx_device_halftone>(env.mem(), &st_device_halftone, "test");
    rc_init(dht, env.mem(), 1);
    ASSERT_EQ(kx_ht_alloc_threshold_order(&dht->order, 4, 4, 256, env.mem()), 0);
    dht->components = kq_alloc_struct_array_object<kx_ht_order_component>(env.mem(), 2, &st_ht_order_component, "test");
    dht->num_comp = 2;
    // The order's storage is now reachable from two places, yet must be freed once; component 1
    // below gets an order of its own.
    dht->components[0].corder = dht->order;   // shares the default order
    ASSERT_EQ(kx_ht_alloc_threshold_order(&dht->components[1].corder, 2, 2, 256, env.mem()), 0);
    st.device_halftone = dht;

    kq_imager_state* copy = kq_imager_state_copy(&st, env.mem());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(st.icc_manager->rc.ref_count, 1);   // a plain copy counts nothing
    // Copying takes two steps: the bytes first, then this call to count the new owner. Releasing
    // the copy without it would drop references that belong to st.
    kq_imager_state_copied(copy);
    EXPECT_EQ(st.icc_manager->rc.ref_count, 2);
    EXPECT_EQ(st.transfer.gray.map->rc.ref_count, 2);
    EXPECT_EQ(st.device_halftone->rc.ref_count, 2);
    EXPECT_EQ(st.halftone->rc.ref_count, 2);
    kq_imager_state_release(copy);
    // Release clears the pointer but leaves the record itself allocated, so it can be read here
    // and has to be freed separately.
    EXPECT_EQ(copy->icc_manager, nullptr);
    kq_free_object(env.mem(), copy, "test");
    EXPECT_EQ(st.device_halftone->rc.ref_count, 1);
    EXPECT_NE(st.device_halftone->order.bit_data, nullptr);   // still owned by st
    // The fixture's release then frees the last owner's orders and records;
    // the leak check in TearDown proves the heap returns to its start.
}

TEST_F(ImagerState, PreAssignMovesReferences) {
    kq_imager_state other = kx_imager_state_template();
    ASSERT_EQ(kq_imager_state_initialize(&other, env.mem()), 0);
    kq_imager_state shared = st;   // a second owner of st's members
    kq_imager_state_copied(&shared);
    // This must come before the assignment, which overwrites the pointers needed to release
    // other's old members. The assignment then adds no counts: st, shared and other make 3.
    kq_imager_state_pre_assign(&other, &shared);   // other's own members are freed
    other = shared;
    EXPECT_EQ(st.icc_manager->rc.ref_count, 3);
    kq_imager_state_release(&other);
    kq_imager_state_release(&shared);
    EXPECT_EQ(st.icc_manager->rc.ref_count, 1);
    EXPECT_EQ(st.transfer.gray.map->rc.ref_count, 1);
}

TEST_F(ImagerState, LineParameterSetters) {
    // The sign is dropped and half the width stored: -3 gives 1.5, which the getter doubles back
    // to 3.
    EXPECT_EQ(kq_setlinewidth(&st, -3), 0);
    EXPECT_EQ(st.line_params.half_width, 1.5f);
    EXPECT_EQ(kq_currentlinewidth(&st), 3.0f);

    struct Case {
        int (*set)(kq_imager_state*, int);
        int value;
        int code;
    } cases[] = {
        {kq_setlinecap, 3, 0},          {kq_setlinecap, 4, kq_error_rangecheck},
        {kq_setlinecap, -1, kq_error_rangecheck},
        {kq_setlinestartcap, 2, 0},     {kq_setlineendcap, 4, kq_error_rangecheck},
        {kq_setlinedashcap, -1, kq_error_rangecheck},
        {kq_setlinejoin, 4, 0},         {kq_setlinejoin, 5, kq_error_rangecheck},
        {kq_setlinejoin, -1, kq_error_rangecheck},
        {kq_setcurvejoin, -1, 0},       {kq_setcurvejoin, -2, kq_error_rangecheck},
        {kq_setcurvejoin, 5, kq_error_rangecheck},
    };
    // The cases run in order on one state, so the checks below see what the last successful setter
    // left behind.
    for (const Case& c : cases) EXPECT_EQ(c.set(&st, c.value), c.code) << c.value;
    // The 3 comes from kq_setlinecap, which writes the start, end and dash caps together; the
    // later start-cap call changed only its own field to 2.
    EXPECT_EQ(st.line_params.end_cap, 3);      // the failed end-cap set changed nothing
    EXPECT_EQ(st.line_params.start_cap, 2);
    EXPECT_EQ(st.line_params.join, 4);
    // The value -1 is valid for a curve join, where it means the line join is followed, but is
    // refused for the line join itself.
    EXPECT_EQ(st.line_params.curve_join, -1);

    // 1.41421 squared is about 1.99999, inside the band around 2 where the formula would divide by
    // almost zero, so the constant is stored.
    EXPECT_EQ(kq_setmiterlimit(&st, 1.41421), 0);
    EXPECT_EQ(st.line_params.miter_check, 1000000.0f);
    EXPECT_EQ(kq_setmiterlimit(&st, 0.5), kq_error_rangecheck);
    EXPECT_EQ(st.line_params.miter_limit, 1.41421f);
    EXPECT_EQ(kq_setmiterlimit(&st, 2), 0);
    EXPECT_FLOAT_EQ(st.line_params.miter_check, static_cast<float>(2 * std::sqrt(3.0) / 2));

    // Infinity passes the length >= 0 test and is caught by the separate finiteness test; -1 and
    // NaN fail the first.
    for (const double bad : {-1.0, std::nan(""), HUGE_VAL})
        EXPECT_EQ(kq_setdotlength(&st, bad, 1), kq_error_rangecheck) << bad;
    EXPECT_EQ(kq_setdotlength(&st, 0.5, 1), 0);
    EXPECT_EQ(kq_currentdotlength_absolute(&st), 1);

    // Flatness is clamped to 0.2 through 100 rather than refused.
    kq_setflat(&st, 0.1);
    EXPECT_EQ(st.flatness, 0.2f);
    kq_setflat(&st, 250);
    EXPECT_EQ(st.flatness, 100.0f);
    kq_setflat(&st, 3);
    EXPECT_EQ(kq_currentflat(&st), 3.0f);

    // At 45 degrees the matrix is neither axis-aligned nor axis-swapping; the next one, with zero
    // xx and yy, swaps the axes and is accepted.
    kq_make_rotation(45, &st.ctm);
    EXPECT_EQ(kq_setdotorientation(&st), kq_error_rangecheck);
    st.ctm = kq_matrix_fixed{{0, 2, 3, 0, 5, 6}, 0, 0, 0};
    EXPECT_EQ(kq_setdotorientation(&st), 0);
    EXPECT_EQ(st.line_params.dot_orientation.yx, 3.0f);
    EXPECT_EQ(st.line_params.dot_orientation.tx, 5.0f);
}

TEST_F(ImagerState, DashStartState) {
    struct Case {
        std::vector<float> pattern;
        double offset;
        int ink, index;
        float left;
    } cases[] = {
        {{3, 2}, 4, 0, 1, 1},    // even: r = 4; 3 leaves 1 (gap), 2 leaves -1
        {{2}, 3, 0, 0, 1},       // odd: period 4, r = 3 >= 2: second half, ink off
        {{3, 2}, 0, 1, 0, 3},
        {{3, 2}, 5, 1, 0, 3},    // a whole period
        {{3, 2}, -1, 0, 1, 1},   // negative offsets wrap: r = 4
        {{0, 2}, 0, 1, 0, 0},    // a dot at the start stops the walk
        {{2, 0, 2}, 2, 0, 1, 0}, // exact end of a dash stops at the zero-length gap
    };
    // Successive cases share one state: a changed element count reallocates the pattern storage,
    // an equal count reuses it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        ASSERT_EQ(kq_setdash(&st, c.pattern.data(), c.pattern.size(), c.offset), 0);
        const kx_dash_params& d = st.line_params.dash_params;
        EXPECT_EQ(d.start_ink_on, c.ink);
        EXPECT_EQ(d.start_index, c.index);
        EXPECT_EQ(d.start_distance_left, c.left);
        EXPECT_EQ(d.pattern_size, c.pattern.size());
        EXPECT_NE(d.pattern, c.pattern.data());   // the state has its own copy
        EXPECT_EQ(d.pattern[c.pattern.size() - 1], c.pattern.back());
    }
    // The last pattern sums to 4; the doubled period of an odd pattern, 8 here, serves only to
    // reduce the offset.
    EXPECT_EQ(st.line_params.dash_params.pattern_length, 4.0f);

    const float* held = st.line_params.dash_params.pattern;
    const float zeros[2] = {0, 0}, negative[2] = {1, -1};
    EXPECT_EQ(kq_setdash(&st, zeros, 2, 0), kq_error_rangecheck);
    EXPECT_EQ(kq_setdash(&st, negative, 2, 0), kq_error_rangecheck);
    // Elements and total length are checked before storage is touched, so the same pointer
    // remains.
    EXPECT_EQ(st.line_params.dash_params.pattern, held);   // unchanged
    EXPECT_EQ(kq_currentdash_length(&st), 3u);

    // An empty pattern frees the held one (the fixture's leak check sees it).
    ASSERT_EQ(kq_setdash(&st, nullptr, 0, 0), 0);
    EXPECT_EQ(st.line_params.dash_params.pattern, nullptr);
    // The last case left ink off, so this shows the start state being reset.
    EXPECT_EQ(st.line_params.dash_params.start_ink_on, 1);
}

TEST_F(ImagerState, DashOffsetsFromAJobAreRefusedOrReduced) {
    const float pair[2] = {3.13896108f, 7.35806465f}, odd[3] = {1.5f, 0.25f, 4};
    ASSERT_EQ(kq_setdash(&st, pair, 2, 1), 0);
    const float* held = st.line_params.dash_params.pattern;
    for (double bad : {HUGE_VAL, -HUGE_VAL, std::nan("")}) {
        EXPECT_EQ(kq_setdash(&st, pair, 2, bad), kq_error_rangecheck) << bad;
        // Three elements would replace the two-element storage, so an unchanged pointer also shows
        // that the offset is checked before any allocation.
        EXPECT_EQ(kq_setdash(&st, odd, 3, bad), kq_error_rangecheck) << bad;
        EXPECT_EQ(st.line_params.dash_params.pattern, held);
        EXPECT_EQ(st.line_params.dash_params.offset, 1.0f);
    }
    const float inf_elt[2] = {1, HUGE_VALF};
    EXPECT_EQ(kq_setdash(&st, inf_elt, 2, 0), kq_error_rangecheck);

    // Huge finite offsets come back at once with a phase inside the pattern.
    std::mt19937_64 rng(31);
    // The values reach both ends of the double range. Those beyond 3.0e38 are stored as their
    // phase, the others as given.
    std::vector<double> offsets = {1e35, -1e35, -2.3699071782448423e35, 1e300, -1e300,
                                   1.7976931348623157e308, 4.9e-324};
    for (int i = 0; i < 200; ++i) {
        // The exponent runs from 20 to 1019 and the factor below stays under 2, so each offset
        // remains finite.
        const double mag = std::ldexp(1.0, static_cast<int>(rng() % 1000) + 20);
        offsets.push_back((rng() & 1 ? mag : -mag) * (1 + static_cast<double>(rng() % 1000) / 1000));
    }
    for (double off : offsets) {
        // The even pattern repeats after its length, the odd one after twice its length with ink
        // inverted.
        for (std::uint32_t count : {2u, 3u}) {
            const float* pat = count == 2 ? pair : odd;
            SCOPED_TRACE(off);
            ASSERT_EQ(kq_setdash(&st, pat, count, off), 0);
            const kx_dash_params& d = st.line_params.dash_params;
            // Fatal because the index is used to read pat below.
            ASSERT_LT(d.start_index, static_cast<int>(count));
            // Neither pattern has a zero element, so the walk cannot stop with nothing left; a
            // whole element may remain, hence the inclusive upper bound.
            EXPECT_GT(d.start_distance_left, 0.0f);
            EXPECT_LE(d.start_distance_left, pat[d.start_index]);
            EXPECT_TRUE(std::isfinite(d.offset));
        }
    }
}

}  // namespace
}  // namespace corvane
