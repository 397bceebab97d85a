// The fill engine's state: limits, component ranges, the colour stack, when
// linear colour is forbidden, the piece choice, and colour conversion.
#include "base/shading/patch_fill.h"

#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "base/color/cmap_procs.h"
#include "base/color/color_encode.h"
#include "base/color/color_remap.h"
#include "base/color/dc_pure.h"
#include "base/device/device.h"
#include "base/device/device_color_defaults.h"
#include "base/shading/function_test_support.h"
#include "base/state/gstate.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

// A device of comps components of max + 1 levels at the given resolution.
kx_device pft_device(int comps, std::uint32_t max, float dpi, bool sep_lin) {
    // Finds the smallest bit count whose all-ones value reaches max: 255 gives 8, and 1 leaves
    // bits at 1.
    int bits = 1;
    while ((1u << bits) - 1 < max) ++bits;
    // Any count other than 1 or 3 falls through to the CMYK model.
    dev_proc_get_color_mapping_procs model = comps == 1   ? kx_default_DevGray_get_color_mapping_procs
                                             : comps == 3 ? kx_default_DevRGB_get_color_mapping_procs
                                                          : kx_default_DevCMYK_get_color_mapping_procs;
    // The depth is comps * bits, so 24 for 8-bit RGB and 4 for one-bit CMYK. The gray index is
    // component 0 for gray and component 3 for CMYK; RGB has none.
    kx_device d = kx_make_prototype(
        sizeof(kx_device), "pft", 10, 10, dpi, dpi,
        kx_make_color_info(comps, comps, comps == 4 ? kx_cinfo_polarity_subtractive : kx_cinfo_polarity_additive,
                           comps * bits, comps == 1 ? 0 : comps == 4 ? 3 : kx_cinfo_no_gray_index, max, max, max + 1,
                           max + 1, "pft"),
        {.get_color_mapping_procs = model, .encode_color = kx_default_encode_color,
         .decode_color = kx_default_decode_color});
    // Works out where the components lie in a colour index; DeviceColoursEqualTheColourMapping
    // reads comp_shift to take an index apart again.
    set_linear_color_bits_mask_shift(&d);
    kx_device_fill_in_procs(&d);
    // Assigned last, so the value the test asked for stands whatever the two calls above left in
    // the field.
    d.color_info.separable_and_linear = sep_lin ? kx_cinfo_sep_lin : kx_cinfo_unknown_sep_lin;
    return d;
}

// Restricts to [-2, 3] and [0, 0.5]: component ranges wider and narrower than 1.
void pft_restrict_odd(kq_client_color* pcc, const kq_color_space*) {
    // The clamps are 5, 0.5 and 1 wide, which is what ComponentRangesAreAtLeastOne measures.
    pcc->paint.values[0] = std::clamp(pcc->paint.values[0], -2.0f, 3.0f);
    pcc->paint.values[1] = std::clamp(pcc->paint.values[1], 0.0f, 0.5f);
    pcc->paint.values[2] = std::clamp(pcc->paint.values[2], 0.0f, 1.0f);
}

// Holds one graphics state and three colour spaces for a test. start() builds a fill state on top
// of them, and the test must end that state with term_patch_fill_state before TearDown gives the
// spaces back.
class PatchFillTest : public testing::env_fixture {
protected:
    void SetUp() override {
        pgs = kq_state_alloc(env.mem());
        ASSERT_NE(pgs, nullptr);
        spaces[0] = kq_cspace_new_DeviceGray(env.mem());
        spaces[1] = kq_cspace_new_DeviceRGB(env.mem());
        spaces[2] = kq_cspace_new_DeviceCMYK(env.mem());
    }
    // Everything taken from env.mem() is given back before the base fixture's own TearDown runs.
    void TearDown() override {
        for (kq_color_space* s : spaces) rc_decrement_cs(s, "test");
        kq_state_free_chain(pgs);
        env_fixture::TearDown();
    }
    // The indices follow the order in which SetUp creates the spaces: gray, RGB, CMYK.
    kq_color_space* space_for(int comps) { return spaces[comps == 1 ? 0 : comps == 3 ? 1 : 2]; }
    // A state for a shading fill in the space on the device.
    int start(patch_fill_state* pfs, kx_device* dev, const kq_color_space* pcs,
              const kq_function_t* function = nullptr) {
        *pfs = patch_fill_state{};
        // The function, the head of the state and rect must all be in place before
        // init_patch_fill_state, which completes the rest from them. With no function, vertex
        // colours are components rather than parameters.
        pfs->function = function;
        // Chosen again for each state, because tests run several devices through the same pgs and
        // the mapping procedures depend on the device.
        pgs->cmap_procs = kx_default_get_cmap_procs(pgs, dev);
        pfs->device = dev;
        pfs->imager_state = pgs;
        pfs->color_space = pcs;
        pfs->num_components = kq_color_space_num_components(pcs);
        pfs->color_device = dev;
        // Ten by ten pixels at 256 fixed units to the pixel, the same size as the test device.
        pfs->rect = kq_fixed_rect{{0, 0}, {10 * 256, 10 * 256}};
        return init_patch_fill_state(pfs);
    }
    kq_state* pgs = nullptr;
    kq_color_space* spaces[3] = {};
};

TEST_F(PatchFillTest, SubdivisionLimitSmoothnessAndFlatness) {
    // The limit is 1/72 inch in fixed units, cut to a whole number: 300 dpi gives 300 / 72 * 256 =
    // 1066.67, so 1066. At 36 dpi that is 128, half a pixel; an ordinary fill raises it to the
    // full pixel of 256, while band-list playback keeps 128.
    const struct {
        float dpi;
        bool clist;
        fixed limit;
    } cases[] = {
        {72, false, 256}, {36, false, 256}, {300, false, 1066}, {600, false, 2133}, {36, true, 128}, {600, true, 2133},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dpi);
        kx_device dev = pft_device(3, 255, c.dpi, true);
        patch_fill_state fs{};
        if (c.clist) {
            ASSERT_EQ(kx_init_patch_fill_state_for_clist(&dev, &fs, env.mem()), 0);
            EXPECT_EQ(fs.smoothness, 0);
            EXPECT_TRUE(fs.linear);
            EXPECT_TRUE(fs.monotonic);
            // Playback colours are frac31 numbers held as floats, so a component spans 2^31
            // instead of 1, and dividing a difference by this range brings it back to the scale of
            // 0 to 1.
            EXPECT_FLOAT_EQ(fs.component_range.paint.values[2], 2147483648.0f);
        } else {
            ASSERT_EQ(start(&fs, &dev, spaces[1]), 0);
        }
        EXPECT_EQ(fs.subdivision_limit, c.limit);
        // 2^21 fixed units are 8192 pixels.
        EXPECT_EQ(fs.small_coord_limit, fixed{1} << 21);
        EXPECT_EQ(fs.wedge_capacity, 9216);
        EXPECT_EQ(fs.color_stack_step, 32);   // 16 + 4 * 3, rounded to 8
        EXPECT_FALSE(term_patch_fill_state(&fs));
    }
    kx_device dev = pft_device(3, 255, 72, true);
    // One step of a 255-level device, about 0.0039, is the floor: 0 and 0.001 are raised to it and
    // 0.5 is kept.
    for (float s : {0.0f, 0.001f, 0.5f}) {
        pgs->smoothness = s;
        // Flatness is given in pixels, so 1.5 becomes 1.5 * 256 = 384 fixed units.
        pgs->flatness = 1.5f;
        patch_fill_state fs{};
        ASSERT_EQ(start(&fs, &dev, spaces[1]), 0);
        EXPECT_DOUBLE_EQ(fs.smoothness, std::max(static_cast<double>(s), 1.0 / 255)) << s;
        EXPECT_EQ(fs.flatness_fixed, 384);
        term_patch_fill_state(&fs);
    }
}

TEST_F(PatchFillTest, ComponentRangesAreAtLeastOne) {
    // A copy of the RGB type with one procedure replaced. The space allocated with it is released
    // at the end of the test, while odd_type is still in scope.
    kq_color_space_type odd_type = kq_color_space_type_DeviceRGB;
    odd_type.restrict_color = pft_restrict_odd;
    kq_color_space* odd = kq_cspace_alloc(env.mem(), &odd_type);
    ASSERT_NE(odd, nullptr);
    kx_device dev = pft_device(3, 1, 72, false);   // halftoned: no cache for this space
    patch_fill_state fs{};
    ASSERT_EQ(start(&fs, &dev, odd), 0);
    // From -2 to 3.
    EXPECT_FLOAT_EQ(fs.component_range.paint.values[0], 5);
    EXPECT_FLOAT_EQ(fs.component_range.paint.values[1], 1);   // 0.5 wide, divides by 1
    EXPECT_FLOAT_EQ(fs.component_range.paint.values[2], 1);
    term_patch_fill_state(&fs);
    rc_decrement_cs(odd, "test");
}

TEST_F(PatchFillTest, ColourStackReservesAndReleasesInOrder) {
    kx_device dev = pft_device(3, 255, 72, true);
    patch_fill_state fs{};
    ASSERT_EQ(start(&fs, &dev, spaces[1]), 0);
    std::vector<patch_color*> c(200);
    // Takes 199 of the 200 slots, so that exactly one is left for the steps below.
    std::uint8_t* outer = reserve_colors(&fs, c.data(), 199);
    ASSERT_NE(outer, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(c[1]) - reinterpret_cast<std::uint8_t*>(c[0]), fs.color_stack_step);
    std::uint8_t* const top = fs.color_stack_top;
    // One slot is left: two do not fit.
    patch_color* two[2] = {c[0], c[0]};
    // Both entries start out non-null, so the cleared two[0] shows that the call reported its
    // failure there too. The top stays where it was, so a failed reservation needs no release.
    EXPECT_EQ(reserve_colors(&fs, two, 2), nullptr);
    EXPECT_EQ(two[0], nullptr);
    EXPECT_EQ(fs.color_stack_top, top);
    patch_color* one[1] = {};
    // The last slot must still be usable: the stack is full when its top equals the limit, not one
    // slot earlier.
    std::uint8_t* inner = reserve_colors(&fs, one, 1);
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(fs.color_stack_top, fs.color_stack_limit);
    // Innermost first, since each saved top is the position from before its own reservation.
    release_colors(&fs, inner);
    release_colors(&fs, outer);
    EXPECT_FALSE(term_patch_fill_state(&fs));
    // A fill that returns with slots still reserved.
    ASSERT_EQ(start(&fs, &dev, spaces[1]), 0);
    ASSERT_NE(reserve_colors(&fs, one, 1), nullptr);
    EXPECT_TRUE(term_patch_fill_state(&fs));
}

// Piece operations that count what the choice asked for.
struct pft_counts {
    // linear_answer is what pft_fill_linear returns; 1 tells patch_choose that the device took the
    // piece and nothing more is to be done.
    int linear = 0, constant = 0, split = 0;
    int linear_answer = 1;
};
// The hooks are plain functions, so they reach the counters through this pointer. It must point to
// live counts before patch_choose runs, and the tests clear it when they finish.
pft_counts* pft_current = nullptr;
int pft_fill_linear(patch_fill_state*, void*) {
    ++pft_current->linear;
    return pft_current->linear_answer;
}
int pft_fill_constant(patch_fill_state*, void*) {
    ++pft_current->constant;
    return 0;
}
// Does not divide the piece or recurse, so the count is the number of times patch_choose itself
// decided to split.
int pft_split(patch_fill_state*, void*) {
    ++pft_current->split;
    return 0;
}
const patch_piece_ops pft_ops = {pft_fill_linear, pft_fill_constant, pft_split};

TEST_F(PatchFillTest, LinearColourOnlyWhereTheDeviceTakesIt) {
    // Linear colour is forbidden in two separate ways here: by too few levels, although the model
    // is separable and linear, and by an unknown model, although there are 256 levels.
    const struct {
        const char* what;
        int comps;
        std::uint32_t max;
        bool sep_lin;
        bool forbidden;
    } cases[] = {
        {"8-bit RGB, separable and linear", 3, 255, true, false},
        {"halftoned CMYK", 4, 1, true, true},
        {"8-bit RGB of an unknown colour model", 3, 255, false, true},
        {"8-bit gray", 1, 255, true, false},
    };
    // Above 1/255, so the 8-bit devices use it unchanged.
    pgs->smoothness = 0.02f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kx_device dev = pft_device(c.comps, c.max, 72, c.sep_lin);
        patch_fill_state fs{};
        ASSERT_EQ(start(&fs, &dev, space_for(c.comps)), 0);
        EXPECT_EQ(fs.linear_forbidden, c.forbidden);
        EXPECT_EQ(fs.color_cache != nullptr, !c.forbidden);
        patch_color* col[3] = {};
        std::uint8_t* saved = reserve_colors(&fs, col, 3);
        ASSERT_NE(saved, nullptr);
        // Four floats are enough for CMYK, the largest space in the table.
        const std::vector<float> a(4, 0.0f), b(4, 1.0f), mid(4, 0.5f);
        patch_set_color(&fs, col[0], a.data());
        patch_set_color(&fs, col[1], b.data());
        patch_set_color(&fs, col[2], mid.data());
        pft_counts counts;
        pft_current = &counts;
        patch_piece piece{};
        // Pixels 1 to 8, wholly inside rect. The extent is the side, 2048 - 256 = 1792, well over
        // the limit of 256 at 72 dpi, so size does not decide this piece.
        piece.box = kq_fixed_rect{{256, 256}, {2048, 2048}};
        piece.extent = 1792;
        piece.corners[0] = col[0];
        piece.corners[1] = col[1];
        piece.corners[2] = col[2];
        ASSERT_EQ(patch_choose(&fs, &piece, &pft_ops), 0);
        if (c.forbidden) {
            EXPECT_EQ(counts.linear, 0);
            EXPECT_EQ(counts.split, 1);   // the corners differ by more than smoothness
        } else {
            EXPECT_EQ(counts.linear, 1);
            EXPECT_EQ(counts.split, 0);
        }
        // Corners of one colour: a single colour on a forbidden device.
        counts = pft_counts{};
        piece.corners[1] = col[0];
        piece.corners[2] = nullptr;
        ASSERT_EQ(patch_choose(&fs, &piece, &pft_ops), 0);
        // The device's linear fill comes before the one-colour test in the choice, so where it is
        // allowed even a piece of a single colour goes to it.
        EXPECT_EQ(counts.linear, c.forbidden ? 0 : 1);
        EXPECT_EQ(counts.constant, c.forbidden ? 1 : 0);
        // Below the subdivision limit, and outside rect.
        counts = pft_counts{};
        // Under the limit of 256, so the piece gets one colour on all four devices, including
        // those that take linear colour.
        piece.extent = 100;
        ASSERT_EQ(patch_choose(&fs, &piece, &pft_ops), 0);
        EXPECT_EQ(counts.constant, 1);
        // The box starts at x = 5120, beyond rect's right edge at 2560. The counts are not reset,
        // so a constant count still at 1 shows that the clipped piece reached no fill.
        piece.box = kq_fixed_rect{{20 * 256, 0}, {30 * 256, 256}};
        ASSERT_EQ(patch_choose(&fs, &piece, &pft_ops), 0);
        EXPECT_EQ(counts.constant, 1);
        // The choice sets these flags while it works on a piece; they must be back at their
        // starting values for the next one.
        EXPECT_FALSE(fs.inside_rect);
        EXPECT_FALSE(fs.linear);
        release_colors(&fs, saved);
        EXPECT_FALSE(term_patch_fill_state(&fs));
    }
    pft_current = nullptr;
}

TEST_F(PatchFillTest, AFunctionThatTurnsIsNotMonotonic) {
    kx_device dev = pft_device(1, 255, 72, true);
    // gray = 1 - |2t - 1| as two pieces.
    kq_function_1ItSg_params_t p{};
    p.m = 1;
    p.Domain = testing::fnt_array<float>(env.mem(), {0, 1});
    p.k = 2;
    kq_function_t** fns = nullptr;
    ASSERT_EQ(alloc_function_array(2, &fns, env.mem()), 0);
    // The first piece rises from 0 to 1 and the second falls from 1 to 0, both with exponent 1, so
    // they are straight lines.
    fns[0] = testing::fnt_exponential(env.mem(), 0, 1, 1);
    fns[1] = testing::fnt_exponential(env.mem(), 1, 0, 1);
    p.Functions = fns;
    p.Bounds = testing::fnt_array<float>(env.mem(), {0.5f});
    // Maps each half of the domain onto the full 0 to 1 of its piece: t = 0.25 enters the first
    // piece as 0.5.
    p.Encode = testing::fnt_array<float>(env.mem(), {0, 1, 0, 1});
    kq_function_t* f = nullptr;
    ASSERT_EQ(kq_function_1ItSg_init(&f, &p, env.mem()), 0);
    pgs->smoothness = 0.02f;
    patch_fill_state fs{};
    ASSERT_EQ(start(&fs, &dev, spaces[0], f), 0);
    EXPECT_FALSE(fs.monotonic);
    patch_color c0{}, c1{}, m{};
    const float t0 = 0, t1 = 1, tq = 0.25f;
    // With a function the vertex colour is the parameter, one float here; the components are not
    // there until patch_resolve_color has evaluated the function.
    patch_set_color(&fs, &c0, &t0);
    patch_set_color(&fs, &c1, &t1);
    ASSERT_EQ(patch_resolve_color(&c0, &fs), 0);
    ASSERT_EQ(patch_resolve_color(&c1, &fs), 0);
    // Both ends have gray 0 although the gray climbs to 1 between them, so comparing the two
    // colours could not reveal the turn; the function itself has to be asked.
    EXPECT_EQ(is_color_monotonic(&fs, &c0, &c1), 0);
    patch_set_color(&fs, &m, &tq);
    ASSERT_EQ(patch_resolve_color(&m, &fs), 0);
    EXPECT_FLOAT_EQ(m.cc.paint.values[0], 0.5f);
    // From 0 to 0.25 stays within the rising piece.
    EXPECT_EQ(is_color_monotonic(&fs, &c0, &m), 1);
    // Interpolation evaluates the function at the interpolated parameter.
    patch_color half{};
    // The midpoint is t = 0.5, where the gray is 1; blending the two end results, both 0, would
    // have given 0.
    ASSERT_EQ(patch_interpolate_color(&half, &c0, &c1, &fs, 0.5), 0);
    EXPECT_FLOAT_EQ(half.t[0], 0.5f);
    EXPECT_FLOAT_EQ(half.cc.paint.values[0], 1);
    // The rise from 0 to 0.25 is linear; the turn is not, and is split.
    EXPECT_EQ(is_color_linear(&fs, &c0, &m, nullptr), 1);
    // At the samples 0.3 and 0.7 the gray is 0.6, while a straight line between the ends would
    // stay at 0; the gap is far above the smoothness of 0.02.
    EXPECT_EQ(is_color_linear(&fs, &c0, &c1, nullptr), 0);
    pft_counts counts;
    pft_current = &counts;
    patch_piece piece{};
    piece.box = kq_fixed_rect{{256, 256}, {2048, 2048}};
    piece.extent = 1792;
    piece.corners[0] = &c0;
    piece.corners[1] = &c1;
    ASSERT_EQ(patch_choose(&fs, &piece, &pft_ops), 0);
    // This device takes linear colour, but a piece whose colour is not monotonic is not offered to
    // it. Nor is it painted in one colour, although its two corners have the same gray.
    EXPECT_EQ(counts.linear, 0);
    EXPECT_EQ(counts.split, 1);
    EXPECT_FALSE(fs.monotonic);
    // divide_bar halves the bar and its colour.
    fill_vertex v0{{0, 0}, &c0}, v1{{1001, -7}, &m}, out{};
    patch_color oc{};
    ASSERT_EQ(divide_bar(&fs, &v0, &v1, 2, &out, &oc), 0);
    // Halves are cut towards zero: 1001 / 2 gives 500 and -7 / 2 gives -3, not -4.
    EXPECT_EQ(out.p.x, 500);
    EXPECT_EQ(out.p.y, -3);
    // Halfway between t = 0 and t = 0.25; the function doubles it to a gray of 0.25.
    EXPECT_FLOAT_EQ(oc.t[0], 0.125f);
    EXPECT_FLOAT_EQ(oc.cc.paint.values[0], 0.25f);
    // The state holds a pointer to the function, so it is ended before the function is freed.
    term_patch_fill_state(&fs);
    kq_function_free(f, true, env.mem());
    pft_current = nullptr;
}

TEST_F(PatchFillTest, DeviceColoursEqualTheColourMapping) {
    // A fixed seed, so a failing index names the same colour on the next run.
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(0, 1);
    for (int comps : {1, 3, 4}) {
        SCOPED_TRACE(comps);
        kx_device dev = pft_device(comps, 255, 72, true);
        const kq_color_space* pcs = space_for(comps);
        patch_fill_state fs{};
        ASSERT_EQ(start(&fs, &dev, pcs), 0);
        ASSERT_NE(fs.color_cache, nullptr);
        // All components 0, then all 1, then 100 random colours.
        for (int i = 0; i < 102; ++i) {
            patch_color c{};
            for (int k = 0; k < comps; ++k) c.cc.paint.values[k] = i == 0 ? 0.0f : i == 1 ? 1.0f : u(rng);
            kx_device_color got{}, want{};
            ASSERT_EQ(patch_color_to_device_color(&fs, &c, &got), 0);
            // The expected colour comes from the space's own remap_color, working on a copy so
            // that c reaches patch_color_to_fracs below unchanged.
            kq_client_color cc{};
            cc.paint = c.cc.paint;
            ASSERT_EQ(pcs->type->remap_color(&cc, pcs, &want, pgs, &dev, 0), 0);
            ASSERT_TRUE(color_is_pure(&want));
            ASSERT_TRUE(color_is_pure(&got));
            EXPECT_EQ(got.colors.pure.color, want.colors.pure.color) << i;
            // The fractions: every component's bits at the top of 31.
            std::int32_t fr[4] = {};
            ASSERT_EQ(patch_color_to_fracs(&fs, &c, fr), 0);
            // An 8-bit component lands in bits 23 to 30 with zeros below and the sign bit clear:
            // 0x80 becomes 0x40000000, and 0xff becomes 0x7f800000 rather than the largest frac31.
            for (int k = 0; k < comps; ++k) {
                const int shift = dev.color_info.comp_shift[k];
                EXPECT_EQ(fr[k], static_cast<std::int32_t>(((want.colors.pure.color >> shift) & 0xff) << 23)) << i;
            }
        }
        term_patch_fill_state(&fs);
    }
}

TEST_F(PatchFillTest, BandListConstantColourIsEncodedByTheDevice) {
    kx_device dev = pft_device(3, 255, 72, true);
    patch_fill_state fs{};
    ASSERT_EQ(kx_init_patch_fill_state_for_clist(&dev, &fs, env.mem()), 0);
    patch_color c{};
    // A float cannot hold 2147483647 and rounds it to 2^31, one more than an int32_t can take. The
    // conversion must still end at 0xffff, not at the 0x10000 that a plain shift by 15 would give.
    c.cc.paint.values[0] = 2147483647.0f;   // full
    c.cc.paint.values[1] = 1073741824.0f;   // half
    c.cc.paint.values[2] = 0;
    kx_device_color dc{};
    ASSERT_EQ(patch_color_to_device_color(&fs, &c, &dc), 0);
    ASSERT_TRUE(color_is_pure(&dc));
    // The frac31 values shifted down by 15 bits: 1073741824 is 2^30 and becomes 2^15, or 0x8000.
    const kx_color_value cv[3] = {0xffff, 0x8000, 0};
    EXPECT_EQ(dc.colors.pure.color, dev.procs.encode_color(&dev, cv));
    std::int32_t fr[3];
    ASSERT_EQ(patch_color_to_fracs(&fs, &c, fr), 0);
    // The components are frac31 already, so half comes back as the same number.
    EXPECT_EQ(fr[1], 1073741824);
    EXPECT_FALSE(term_patch_fill_state(&fs));
}

}  // namespace
}  // namespace corvane
