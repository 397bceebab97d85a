// Colour spaces (installation, counts, generic slots, overprint set-up),
// device colours (band-list form, filling memory devices), and the colour
// conversions between gray, RGB and CMYK.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "base/color/cmap_procs.h"
#include "base/color/color_encode.h"
#include "base/color/dc_pure.h"
#include "base/color/icc_manager.h"
#include "base/color/icc_manager_cspace.h"
#include "base/color/transfer_map.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/device/device_color_defaults.h"
#include "base/device/mem_device.h"
#include "base/pattern/pattern.h"
#include "base/pattern/pattern1.h"
#include "base/pattern/pattern_cache.h"
#include "base/state/gstate.h"
#include "base/state/state_color.h"
#include "base/stream/iodev.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using testing::env_fixture;

// ---- Colour spaces ------------------------------------------------------------------

class ColorSpaceTest : public env_fixture {
protected:
    // Runs before each test. A failed ASSERT here ends set-up and skips the test body, but gtest
    // still calls TearDown, which therefore has to cope with a null pgs.
    void SetUp() override {
        // The default profiles come from "%rom%iccprofiles/".
        ASSERT_EQ(kq_iodev_init(env.mem()), 0);
        pgs = kq_state_alloc(env.mem());
        ASSERT_NE(pgs, nullptr);
    }
    // Undoes SetUp in reverse order: the state goes while the I/O devices and the base class's
    // memory still exist. The null check also serves a test that has freed the chain itself and
    // cleared pgs.
    void TearDown() override {
        if (pgs) kq_state_free_chain(pgs);
        kq_iodev_finit(env.mem());
        env_fixture::TearDown();
    }
    kq_state* pgs = nullptr;
};

// A new space reports a device index, and installing it turns the same object into an ICC space in
// place: the index changes, while the id and the component count still tell gray, RGB and CMYK
// apart.
TEST_F(ColorSpaceTest, DeviceSpacesInstallAsIccWithTheDefaultProfile) {
    // The profile is a pointer to member, so each case reads the manager's field at the time of
    // the check, after installation, and not when the table is built.
    struct Case {
        kq_color_space* (*make)(kq_memory_t*);
        std::uint64_t id;
        int comps;
        kqicc_profile* kqicc_manager::*profile;
    };
    const Case cases[] = {
        {kq_cspace_new_DeviceRGB, 3, 3, &kqicc_manager::rgb_default},
        {kq_cspace_new_DeviceCMYK, 4, 4, &kqicc_manager::cmyk_default},
        {kq_cspace_new_DeviceGray, 1, 1, &kqicc_manager::gray_default},
    };
    for (const Case& c : cases) {
        kq_color_space* pcs = c.make(env.mem());
        ASSERT_NE(pcs, nullptr);
        // Checked before installation, while the device index still shows: id 1 gives 0, id 3
        // gives 1 and id 4 gives 2.
        EXPECT_EQ(kq_color_space_get_index(pcs), static_cast<int>(c.id == 1 ? 0 : c.id == 3 ? 1 : 2));
        ASSERT_EQ(kq_setcolorspace(pgs, pcs), 0);
        // The checks below go through cur and not pcs, because for gray the state may hold a
        // different object from the one just made.
        kq_color_space* cur = kq_currentcolorspace(pgs);
        if (c.id != 1) {
            EXPECT_EQ(cur, pcs);   // gray was current already: kept
        }
        EXPECT_EQ(kq_color_space_get_index(cur), kq_color_space_index_ICC);
        EXPECT_TRUE(kq_color_space_is_ICC(cur));
        EXPECT_TRUE(kq_color_space_is_CIE(cur));
        EXPECT_FALSE(kq_color_space_is_PSCIE(cur));
        EXPECT_EQ(cur->id, c.id);
        // Asserted first so that two null pointers cannot pass the equality check that follows.
        ASSERT_NE(pgs->icc_manager->*c.profile, nullptr);
        EXPECT_EQ(cur->icc_profile, pgs->icc_manager->*c.profile);
        EXPECT_EQ(kq_color_space_num_components(cur), c.comps);
        // Gives up the reference from creation. For RGB and CMYK the state still holds its own, so
        // the space lives on until the next round replaces it.
        rc_decrement_only_cs(pcs, "test");
    }
}

// The rule under test is that a profile's count moves in step with that of the space holding it.
// The checks compare the two counts instead of fixed numbers, so they hold however many references
// a saved level takes.
TEST_F(ColorSpaceTest, ReinstallKeepsTypeAndProfileAndCountsBalance) {
    // Measured with the state already allocated. The state is freed before the second reading, so
    // that one may come out lower and is checked as an upper bound.
    const std::int64_t before = env.heap_used();
    kq_color_space* pcs = kq_cspace_new_DeviceRGB(env.mem());
    ASSERT_NE(pcs, nullptr);
    ASSERT_EQ(kq_setcolorspace(pgs, pcs), 0);
    kqicc_profile* profile = pcs->icc_profile;
    ASSERT_NE(profile, nullptr);
    // The manager's own count plus one per reference to the space (ours and
    // the state's).
    EXPECT_EQ(profile->rc.ref_count, 1 + pcs->rc.ref_count);
    const kq_color_space_type* type = pcs->type;
    // Calls the install procedure directly on a space that is already installed. It must change
    // nothing: taking the profile again without a new reference to the space would break the count
    // check below.
    EXPECT_EQ(kx_install_DeviceRGB(pcs, pgs), 0);
    EXPECT_EQ(pcs->type, type);
    EXPECT_EQ(pcs->icc_profile, profile);
    EXPECT_EQ(profile->rc.ref_count, 1 + pcs->rc.ref_count);
    // gsave / grestore move both counts together.
    ASSERT_EQ(kq_gsave(pgs), 0);
    EXPECT_EQ(profile->rc.ref_count, 1 + pcs->rc.ref_count);
    ASSERT_EQ(kq_grestore(pgs), 0);
    EXPECT_EQ(profile->rc.ref_count, 1 + pcs->rc.ref_count);
    // Both helpers accept a null space, so a caller need not test for one first.
    rc_increment_cs(nullptr);
    rc_decrement_cs(nullptr, "test");
    // The space survives this because the state still refers to it, which is why its count can be
    // read on the next line.
    rc_decrement_only_cs(pcs, "test");
    EXPECT_EQ(profile->rc.ref_count, 1 + pcs->rc.ref_count);
    // Back to gray: the RGB space goes, the profile stays with the manager.
    // (The level below, re-saved by the bottom grestore, still holds it.)
    ASSERT_EQ(kq_setgray(pgs, 0.5), 0);
    EXPECT_EQ(profile->rc.ref_count, 1 + pcs->rc.ref_count);
    // The one reference left belongs to the saved level below. Without it pcs would be gone and
    // these two reads would touch freed memory.
    EXPECT_EQ(pcs->rc.ref_count, 1);
    // Freed here and not in TearDown so that the heap can be measured afterwards; clearing pgs
    // keeps TearDown from freeing the chain a second time.
    kq_state_free_chain(pgs);
    pgs = nullptr;
    EXPECT_LE(env.heap_used(), before);
}

TEST_F(ColorSpaceTest, GenericSlots) {
    kq_client_color cc{};
    const float in[4] = {-0.2f, 0.5f, 1.7f, 1.0f};
    std::memcpy(cc.paint.values, in, sizeof in);
    // Clamps each of the four values to 0..1: -0.2 becomes 0, 1.7 becomes 1, and 0.5 and 1 stay.
    // The procedure works without a colour space.
    kx_restrict01_paint_4(&cc, nullptr);
    EXPECT_EQ(cc.paint.values[0], 0.0f);
    EXPECT_EQ(cc.paint.values[1], 0.5f);
    EXPECT_EQ(cc.paint.values[2], 1.0f);
    EXPECT_EQ(cc.paint.values[3], 1.0f);
    // NaN is not clamped but comes through as it is, so code that receives restricted values
    // cannot take the range for granted.
    cc.paint.values[0] = std::numeric_limits<float>::quiet_NaN();
    kx_restrict01_paint_1(&cc, nullptr);
    EXPECT_TRUE(std::isnan(cc.paint.values[0]));
    // The four-component start value is 0, 0, 0, 1, which is black in CMYK, whereas the
    // three-component one below is all zero.
    kx_init_paint_4(&cc, nullptr);
    EXPECT_EQ((std::vector<float>(cc.paint.values, cc.paint.values + 4)), (std::vector<float>{0, 0, 0, 1}));
    // Index 2 is already 0 at this point, so a nonzero value goes in first; otherwise the check
    // after the three-component call would pass even if that call did nothing.
    cc.paint.values[2] = 0.7f;
    kx_init_paint_3(&cc, nullptr);
    EXPECT_EQ(cc.paint.values[2], 0.0f);
    // These slots stand for operations a space does not offer. They return the error, or a null
    // space, without using their arguments, hence the null pointers.
    EXPECT_EQ(kx_no_concretize_color(&cc, nullptr, nullptr, nullptr, nullptr), kq_error_rangecheck);
    EXPECT_EQ(kx_cspace_no_linear(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr),
              kq_error_rangecheck);
    EXPECT_EQ(kx_no_concrete_space(nullptr, nullptr), nullptr);
    kq_color_space* pcs = kq_cspace_alloc(env.mem(), &kq_color_space_type_DeviceGray);
    kq_color_space* pcs2 = kq_cspace_alloc(env.mem(), &kq_color_space_type_DeviceGray);
    ASSERT_NE(pcs, nullptr);
    ASSERT_NE(pcs2, nullptr);
    // Two spaces of the same type still get separate ids, so an id from plain allocation
    // identifies the object and not its kind.
    EXPECT_NE(pcs->id, pcs2->id);
    EXPECT_GT(pcs->id, 4u);
    // A base space is released with the space that holds it.
    pcs->base_space = pcs2;
    // Only the holder is released. The single reference to pcs2 passed to pcs with the assignment
    // above, so releasing pcs2 as well would be one decrement too many.
    rc_decrement_cs(pcs, "test");
}

// A CMYK device whose colour model and names are the given ones.
kx_device cmyk_device(const kx_cm_color_map_procs* (*model)(const kx_device*),
                      int (*names)(kx_device*, const char*, int, int), int comps = 4) {
    // Depth follows the component count at 8 bits each: 32 for four, 24 for three. Polarity and
    // the DeviceCMYK name stay the same even for three, so the mapping, the component names and
    // the count are what set the test devices apart.
    kx_device d = kx_make_prototype(sizeof(kx_device), "cmyk", 10, 10, 72, 72,
                                    kx_make_color_info(comps, comps, kx_cinfo_polarity_subtractive,
                                                       comps * 8, 3, 255, 255, 256, 256,
                                                       "DeviceCMYK"),
                                    {.map_color_rgb = cmyk_8bit_map_color_rgb,
                                     .map_cmyk_color = cmyk_8bit_map_cmyk_color,
                                     .get_color_mapping_procs = model,
                                     .get_color_comp_index = names});
    kx_device_fill_in_procs(&d);
    // Marks the overprint mode as not yet determined. The check of the colour model turns it into
    // 1 on success and leaves -1 on failure, which is how the test below tells that a device was
    // left alone.
    d.color_info.opmode = -1;
    return d;
}

TEST(ColorSpaceOverprint, ProcessComponentsOfTheColourModel) {
    kx_device cmyk = cmyk_device(kx_default_DevCMYK_get_color_mapping_procs,
                                 kx_default_DevCMYK_get_color_comp_index);
    // Bit i of the mask stands for component i, so four process components give 0xf. Besides
    // returning the mask the call stores its findings in the device, which is why each case uses a
    // device of its own.
    EXPECT_EQ(check_cmyk_color_model_comps(&cmyk), 0xfu);
    EXPECT_EQ(cmyk.color_info.opmode, 1);
    EXPECT_EQ(cmyk.color_info.process_comps, 0xfu);
    EXPECT_EQ(cmyk.color_info.black_component, 3);
    // A model that spreads cyan into more than one component fails and
    // leaves the device as it was.
    kx_device spread = cmyk_device(kx_default_DevRGBK_get_color_mapping_procs,
                                   kx_default_DevCMYK_get_color_comp_index);
    EXPECT_EQ(check_cmyk_color_model_comps(&spread), 0u);
    EXPECT_EQ(spread.color_info.opmode, -1);
    // Unknown names, or fewer than four components.
    kx_device rgbk = cmyk_device(kx_default_DevRGBK_get_color_mapping_procs,
                                 kx_default_DevRGBK_get_color_comp_index);
    // The mapping spreads colours as in the case before, and here the names fail too: the RGBK
    // lookup answers -1 for "Cyan".
    EXPECT_EQ(check_cmyk_color_model_comps(&rgbk), 0u);
    kx_device rgb = cmyk_device(kx_default_DevRGB_get_color_mapping_procs,
                                kx_default_DevRGB_get_color_comp_index, 3);
    EXPECT_EQ(check_cmyk_color_model_comps(&rgb), 0u);
}

TEST_F(ColorSpaceTest, OverprintParameters) {
    kx_device cmyk = cmyk_device(kx_default_DevCMYK_get_color_mapping_procs,
                                 kx_default_DevCMYK_get_color_comp_index);
    // The device lives on the stack and must not be freed through its count. Starting at 2 leaves
    // one reference beyond the state's use of it, so a balanced release cannot reach zero.
    rc_init(&cmyk, nullptr, 2);
    // The state's own device is kept aside and put back at the end, because the local devices are
    // gone by the time TearDown frees the state.
    kx_device* saved = pgs->device;
    pgs->device = &cmyk;
    kq_color_space* pcs = kq_cspace_new_DeviceCMYK(env.mem());
    kq_overprint_params_t p;
    // Overprint off: nothing retained, mode 0.
    ASSERT_EQ(kx_DeviceCMYK_overprint_params(pcs, pgs, &p), 0);
    EXPECT_EQ(p.retain_any_comps, 0);
    EXPECT_EQ(pgs->effective_overprint_mode, 0);
    // Overprint on, mode 0: spots retained.
    pgs->overprint = 1;
    ASSERT_EQ(kx_DeviceCMYK_overprint_params(pcs, pgs, &p), 0);
    EXPECT_EQ(p.retain_any_comps, 1);
    EXPECT_EQ(p.retain_spot_comps, 1);
    // Mode 1: the process components the current colour marks (C and K).
    pgs->overprint_mode = 1;
    kx_color_value cv[4] = {65535, 0, 0, 30000};
    // The mask is taken from the device colour and not from a client colour, so the test stores an
    // encoded one directly. 30000 is still nonzero after encoding and K counts as marked.
    set_nonclient_dev_color(pgs->color[0].device_color, cmyk.procs.encode_color(&cmyk, cv));
    ASSERT_EQ(kx_DeviceCMYK_overprint_params(pcs, pgs, &p), 0);
    EXPECT_EQ(p.retain_any_comps, 1);
    EXPECT_EQ(p.retain_spot_comps, 0);
    // C is bit 0 and K is bit 3: 1 + 8 = 9. M and Y are 0 in the colour and drop out of the full
    // mask 0xf.
    EXPECT_EQ(p.drawn_comps, 0x9u);
    EXPECT_EQ(pgs->effective_overprint_mode, 1);
    // An unset colour does not narrow the mask.
    color_set_null(pgs->color[0].device_color);
    ASSERT_EQ(kx_DeviceCMYK_overprint_params(pcs, pgs, &p), 0);
    EXPECT_EQ(p.drawn_comps, 0xfu);
    // Three components: the spot set-up even in mode 1.
    kx_device rgb = cmyk_device(kx_default_DevRGB_get_color_mapping_procs,
                                kx_default_DevRGB_get_color_comp_index, 3);
    pgs->device = &rgb;
    ASSERT_EQ(kx_DeviceCMYK_overprint_params(pcs, pgs, &p), 0);
    EXPECT_EQ(p.retain_spot_comps, 1);
    // The requested mode is still 1 here. Only the effective one falls back to 0, since the device
    // has no four process components to select from.
    EXPECT_EQ(pgs->effective_overprint_mode, 0);
    pgs->device = saved;
    rc_decrement_cs(pcs, "test");
}

// Reports success and draws nothing: the test looks at the overprint mode, not at the contents of
// the pattern cell.
int nothing_painted(const kq_client_color*, kq_state*) { return 0; }

// With overprint on, a pattern colour takes its overprint set-up from its
// pattern: a coloured pattern turns it off (mode 0, nothing retained), an
// uncoloured one takes its base space's.  The state set up by the colour
// before must not linger.
TEST_F(ColorSpaceTest, PatternColoursSetOverprintThroughTheirPattern) {
    kx_device cmyk = cmyk_device(kx_default_DevCMYK_get_color_mapping_procs,
                                 kx_default_DevCMYK_get_color_comp_index);
    rc_init(&cmyk, nullptr, 2);
    kx_device* saved = pgs->device;
    pgs->device = &cmyk;
    // The order matters: with mode and CMYK colour in place first, switching overprint on yields
    // effective mode 1. That is the leftover state which the first coloured pattern must clear.
    ASSERT_EQ(kq_setoverprintmode(pgs, 1), 0);
    ASSERT_EQ(kq_setcmykcolor(pgs, 1, 0, 0, 0.5), 0);
    kq_setoverprint(pgs, true);
    ASSERT_EQ(pgs->effective_overprint_mode, 1);
    ASSERT_EQ(kq_setpatternspace(pgs), 0);   // over the CMYK space
    const kq_matrix identity{1, 0, 0, 1, 0, 0};
    // The patterns live outside the loops because the steps below select them repeatedly; the
    // references they hold are dropped near the end of the test.
    kq_client_color patterns[2] = {};
    for (int paint_type : {1, 2}) {
        kq_pattern1_template_t t{};
        kq_pattern1_init(&t);
        t.PaintType = paint_type;
        t.TilingType = 1;
        t.BBox = kq_rect{{0, 0}, {4, 4}};
        t.XStep = t.YStep = 4;
        t.PaintProc = nothing_painted;
        kq_client_color& cc = patterns[paint_type - 1];
        cc.paint.values[0] = 1;   // the base colour of the uncoloured one: cyan
        ASSERT_EQ(kq_makepattern(&cc, &t, &identity, pgs, nullptr), 0);
    }
    struct step {
        int pattern;       // index in patterns
        // Coloured, uncoloured, coloured again: both coloured steps follow a state with mode 1,
        // once from the CMYK colour and once from the uncoloured pattern, so a mode that lingers
        // shows up either way.
        int mode_after;    // effective overprint mode once set up
    } const steps[] = {{0, 0}, {1, 1}, {0, 0}};
    for (const step& st : steps) {
        SCOPED_TRACE(st.pattern == 0 ? "coloured pattern" : "uncoloured pattern");
        ASSERT_EQ(kq_setcolor(pgs, &patterns[st.pattern]), 0);
        // Overprint set up again for the pattern colour.
        kq_setoverprint(pgs, false);
        kq_setoverprint(pgs, true);
        EXPECT_EQ(pgs->effective_overprint_mode, st.mode_after);
        // Doing the set-up once more by hand must give the same mode, so it may be repeated
        // without a change of colour.
        EXPECT_EQ(kq_do_set_overprint(pgs), 0);
        EXPECT_EQ(pgs->effective_overprint_mode, st.mode_after);
    }
    // A pattern space without a pattern: the space's own set-up, no error.
    kq_client_color none{};
    ASSERT_EQ(kq_setcolor(pgs, &none), 0);
    EXPECT_EQ(kq_do_set_overprint(pgs), 0);
    // Moves the state to a plain colour before the patterns are released, so that its current
    // colour no longer refers to them.
    ASSERT_EQ(kq_setcmykcolor(pgs, 0, 0, 0, 1), 0);
    for (kq_client_color& cc : patterns) kq_pattern_reference(&cc, -1);
    if (kx_pattern_cache* pc = pgs->pattern_cache) {   // made with the patterns
        // The state lets go of the cache before it is freed, or freeing the state in TearDown
        // would meet a dangling pointer. The test's pattern references have already been dropped
        // by then.
        pgs->pattern_cache = nullptr;
        kx_pattern_cache_free(pc);
    }
    rc_decrement(cmyk.icc_profile, "test");   // given to the device by the colour set-up
    // Overprint on put its compositor device in front of the test device.
    kx_device* top = pgs->device;
    pgs->device = saved;
    // Only a device put in front is released; the test device itself is a local variable and must
    // not be.
    if (top != &cmyk) rc_decrement(top, "test");
}

// ---- Device colours in a band list ------------------------------------------------------

TEST(DeviceColorBandList, ColourIndexBytes) {
    kx_device_color dc{};
    // 2571 is 0x0a0b. Its two low bytes differ, so the expected record also proves the order: most
    // significant byte first, 0x0a before 0x0b, nine bytes in total.
    set_nonclient_dev_color(&dc, 2571);
    std::uint8_t buf[16];
    // Goes in as the room in the buffer and comes back as the number of bytes used, so it has to
    // be set again before each write.
    std::uint32_t size = sizeof buf;
    ASSERT_EQ(dc.type->write(&dc, nullptr, nullptr, 0, buf, &size), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + size),
              (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 0x0a, 0x0b}));
    kx_device_color back{};
    // A successful read returns the number of bytes it consumed, which lets a caller step on to
    // the next item in the band list.
    EXPECT_EQ(kx_dc_type_pure->read(&back, nullptr, nullptr, nullptr, 0, buf, size, nullptr), 9);
    EXPECT_TRUE(color_is_pure(&back));
    EXPECT_EQ(back.colors.pure.color, 2571u);
    EXPECT_TRUE(kx_device_color_equal(&dc, &back));
    // Too small: the size needed comes back.
    size = 4;
    EXPECT_EQ(dc.type->write(&dc, nullptr, nullptr, 0, buf, &size), kq_error_rangecheck);
    EXPECT_EQ(size, 9u);
    // Unchanged from the saved colour: nothing written.
    kx_device_color_saved saved{};
    dc.type->save_dc(&dc, &saved);
    size = 4;
    // An unchanged colour returns 1, not 0. Four bytes could not hold the record, yet there is no
    // error, because nothing has to be written.
    EXPECT_EQ(dc.type->write(&dc, &saved, nullptr, 0, buf, &size), 1);
    EXPECT_EQ(size, 0u);
    // No colour is one byte.
    size = sizeof buf;
    ASSERT_EQ(kx_dc_write_color(kx_no_color_index, nullptr, buf, &size), 0);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(buf[0], 0xff);
    // Starts at 0 so that the value checked below can only come from the read.
    kx_color_index c = 0;
    EXPECT_EQ(kx_dc_read_color(&c, nullptr, buf, 1), 1);
    EXPECT_EQ(c, kx_no_color_index);
    // Truncated records.
    const std::uint8_t eight[8] = {};
    // A first byte of 0 announces a full nine-byte record, so eight bytes are one short. The
    // one-byte form is recognised by its leading 0xff.
    EXPECT_EQ(kx_dc_read_color(&c, nullptr, eight, 8), kq_error_rangecheck);
    EXPECT_EQ(kx_dc_read_color(&c, nullptr, eight, 0), kq_error_rangecheck);
}

TEST(DeviceColorBandList, KindsTable) {
    kx_device_color dc{};
    set_nonclient_dev_color(&dc, 1);
    // The kinds seen here are 0 for an unset colour, 1 for the null pattern and 2 for a pure
    // colour. A type outside the table gives -1.
    EXPECT_EQ(kx_get_dc_type_index(&dc), 2);
    color_set_null(&dc);
    EXPECT_EQ(kx_get_dc_type_index(&dc), 0);
    color_set_null_pattern(&dc);
    EXPECT_EQ(kx_get_dc_type_index(&dc), 1);
    const kx_device_color_type other{};
    dc.type = &other;
    EXPECT_EQ(kx_get_dc_type_index(&dc), -1);
    EXPECT_EQ(kx_get_dc_type_from_index(2), kx_dc_type_pure);
    // An index past the table or below zero gives a null pointer, which callers have to test for
    // before using the type.
    EXPECT_EQ(kx_get_dc_type_from_index(7), nullptr);
    EXPECT_EQ(kx_get_dc_type_from_index(-1), nullptr);
    // Null reads back as null, none as none, neither consuming bytes.
    kx_device_color r{};
    EXPECT_EQ(kx_dc_type_null->read(&r, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr), 0);
    EXPECT_TRUE(color_is_null(&r));
    // Starts nonzero so that the 0 found afterwards must have been stored by the call.
    std::uint32_t size = 5;
    EXPECT_EQ(kx_dc_type_null->write(&r, nullptr, nullptr, 0, nullptr, &size), 0);
    EXPECT_EQ(size, 0u);
}

// Records fill_rectangle calls.
std::vector<std::vector<int>> g_rects;
// A plain function pointer carries no test data, so the calls go into a global list, which a test
// has to clear before use. Colours are narrowed to int, enough for the small values recorded here.
int record_fill(kx_device*, int x, int y, int w, int h, kx_color_index c) {
    g_rects.push_back({x, y, w, h, static_cast<int>(c)});
    return 0;
}

TEST(DeviceColorFill, UnsetColourAndMaskRuns) {
    kx_device d = kx_make_prototype(sizeof(kx_device), "rec", 10, 10, 72, 72, kx_color_info_gray(8),
                                    {.fill_rectangle = record_fill});
    kx_device_fill_in_procs(&d);
    kx_device_color none{};
    color_set_null(&none);
    g_rects.clear();
    // An empty area succeeds before the missing colour matters, while an area with pixels is a
    // fatal error. The masked fills below follow the same rule, with a width of 0 and then of 1.
    EXPECT_EQ(none.type->fill_rectangle(&none, 0, 0, 0, 5, &d, 252, nullptr), 0);
    EXPECT_EQ(none.type->fill_rectangle(&none, 0, 0, 10, 10, &d, 252, nullptr), kq_error_Fatal);
    EXPECT_EQ(none.type->fill_rectangle(&none, 0, 0, 10, 10, &d, 0x2f0, nullptr),
              kq_error_Fatal);   // texture transparency
    EXPECT_EQ(none.type->fill_masked(&none, nullptr, 0, 1, 0, 0, 0, 0, 1, &d, 252, false), 0);
    EXPECT_EQ(none.type->fill_masked(&none, nullptr, 0, 1, 0, 0, 0, 1, 1, &d, 252, false), kq_error_Fatal);
    // Neither the empty fills nor the failing ones reached the device.
    EXPECT_TRUE(g_rects.empty());

    kx_device_color dc{};
    set_nonclient_dev_color(&dc, 7);
    // The bits are 0000 1111. Placed at x = 20, the set half covers 24 to 27, and with inversion
    // the clear half covers 20 to 23. Each run of equal bits becomes one rectangle, not one per
    // pixel.
    const std::uint8_t mask[1] = {0x0f};
    ASSERT_EQ(kx_dc_default_fill_masked(&dc, mask, 0, 1, 0, 20, 30, 8, 1, &d, 252, false), 0);
    ASSERT_EQ(kx_dc_default_fill_masked(&dc, mask, 0, 1, 0, 20, 30, 8, 1, &d, 252, true), 0);
    EXPECT_EQ(g_rects, (std::vector<std::vector<int>>{{24, 30, 4, 1, 7}, {20, 30, 4, 1, 7}}));
}

TEST(DeviceColorFill, BlackAndWhiteOfAOneBitDevice) {
    // The 1-bit memory device maps white to 0 and black to 1.
    kx_device_memory mono;
    kq_make_mem_device(&mono, &mem_mono_device, nullptr, -1, nullptr);
    kx_device_fill_in_procs(&mono);
    EXPECT_EQ(kx_device_black(&mono), 1u);
    EXPECT_EQ(kx_device_white(&mono), 0u);
    const kx_rop_source* src = nullptr;
    kx_rop_source scratch;
    // Black is pixel value 1 on this device, for which a shared constant exists, so src is pointed
    // at that and not at scratch.
    kx_set_rop_no_source(&src, &scratch, &mono);
    EXPECT_EQ(src, &kx_rop_no_source_1);
    // The queries above leave black and white cached in the device. Dropping them restores the "no
    // colour" mark, so that the next query works them out afresh.
    kx_device_decache_colors(&mono);
    EXPECT_EQ(mono.cached_colors.black, kx_no_color_index);
}

// Reads pixels straight from the bitmap lines, so that a fill is checked without relying on
// another device procedure.
class DeviceColorMemFill : public env_fixture {
protected:
    // Reads pixel (x, y) of a chunky memory device.
    static std::uint64_t pixel(const kx_device_memory& m, int x, int y) {
        const int depth = m.color_info.depth;
        const std::uint8_t* line = m.line_ptrs[y];
        std::uint64_t v = 0;
        // Collects the pixel bit by bit, most significant first, and so serves every depth used
        // here. At depth 1, x = 9 is bit 6 of byte 1; at depth 24, x = 1 covers bytes 3 to 5.
        for (int b = 0; b < depth; ++b) {
            const int bit = x * depth + b;
            v = v << 1 | ((line[bit >> 3] >> (7 - (bit & 7))) & 1);
        }
        return v;
    }
};

// Repeats each fill on a plain array of expected pixels and then compares the whole bitmap, so a
// stray pixel outside the filled area fails as well as a missing one inside.
TEST_F(DeviceColorMemFill, PureNullAndNoneFollowAPixelModel) {
    struct Case {
        const kx_device_memory* proto;
        kx_color_index color;
        // White and black are colours, not bit patterns, so their pixels depend on the device: 0
        // and 1 at one bit, all ones and 0 in 24-bit RGB.
        std::uint64_t white, black;   // pixels of RasterOp white and black
    };
    const Case cases[] = {
        {&mem_mono_device, 1, 0, 1},
        {&mem_mapped8_device, 0xa5, 0xff, 0},
        {&mem_true24_device, 0x123456, 0xffffff, 0},
        {&mem_true32_device, 0x89abcdef, 0, 0xff},   // black ink alone
    };
    // An odd width makes one-bit rows end in the middle of a byte, which brings partial bytes into
    // the fills.
    constexpr int W = 13, H = 7;
    for (const Case& c : cases) {
        kx_device_memory m;
        kq_make_mem_device(&m, c.proto, env.mem(), -1, nullptr);
        // Size and bitmap allocator must be set before mem_open, which sets up the bitmap from
        // them.
        m.width = W;
        m.height = H;
        m.bitmap_allocator = env.mem();
        ASSERT_EQ(mem_open(&m), 0) << c.proto->name;
        std::vector<std::uint64_t> model(W * H, 0);
        // Clears the full raster of each row so that the bitmap starts out equal to the all-zero
        // model.
        for (int y = 0; y < H; ++y) std::memset(m.line_ptrs[y], 0, m.raster);
        // A failing ASSERT inside a lambda leaves only the lambda: the failure is recorded, but
        // the test carries on with the next fill.
        auto check = [&](const char* what) {
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x)
                    ASSERT_EQ(pixel(m, x, y), model[y * W + x])
                        << c.proto->name << " " << what << " " << x << "," << y;
        };
        kx_device_color pure{}, null{}, none{};
        set_nonclient_dev_color(&pure, c.color);
        // The two setters differ in effect: the null pattern paints nothing and succeeds, while
        // the unset colour refuses an operation that needs it.
        color_set_null_pattern(&null);
        color_set_null(&none);
        // Starts at (2, 1) with size 5 by 3, hence x from 2 to 6 and y from 1 to 3 in the model.
        ASSERT_EQ(pure.type->fill_rectangle(&pure, 2, 1, 5, 3, &m, 252, nullptr), 0);
        for (int y = 1; y < 4; ++y)
            for (int x = 2; x < 7; ++x) model[y * W + x] = c.color;
        check("rect");
        const std::uint8_t mask[2] = {0xa0, 0x60};   // rows: 1010 0000, 0110 0000
        ASSERT_EQ(pure.type->fill_masked(&pure, mask, 0, 1, 0, 8, 4, 4, 2, &m, 252, false), 0);
        // The first mask row, 1010, sets x = 8 and 10 at y = 4; the second, 0110, sets x = 9 and
        // 10 at y = 5. The low four bits lie beyond the width of 4 and are not used.
        model[4 * W + 8] = model[4 * W + 10] = model[5 * W + 9] = model[5 * W + 10] = c.color;
        check("mask");
        ASSERT_EQ(null.type->fill_rectangle(&null, 0, 0, W, H, &m, 252, nullptr), 0);
        ASSERT_EQ(null.type->fill_masked(&null, mask, 0, 1, 0, 0, 0, 4, 2, &m, 252, false), 0);
        EXPECT_EQ(none.type->fill_rectangle(&none, 0, 0, W, H, &m, 252, nullptr), kq_error_Fatal);
        check("null and none");
        // Operations that ignore the texture: white (0xff), then black (0x00).
        ASSERT_EQ(none.type->fill_rectangle(&none, 0, 5, 3, 2, &m, 0xff, nullptr), 0);
        for (int y = 5; y < 7; ++y)
            for (int x = 0; x < 3; ++x) model[y * W + x] = c.white;
        check("rop ff");
        ASSERT_EQ(none.type->fill_rectangle(&none, 0, 6, 2, 1, &m, 0x00, nullptr), 0);
        // Only two of the three pixels just made white turn black, so the model also shows that x
        // = 2 in this row is left alone.
        model[6 * W + 0] = model[6 * W + 1] = c.black;
        check("rop 00");
        // A fill's source is black whatever its colour: S copies black, NOT S
        // gives white.
        ASSERT_EQ(pure.type->fill_rectangle(&pure, 8, 0, 2, 1, &m, 0xcc, nullptr), 0);
        model[8] = model[9] = c.black;
        ASSERT_EQ(pure.type->fill_rectangle(&pure, 10, 0, 2, 1, &m, 0x33, nullptr), 0);
        model[10] = model[11] = c.white;
        check("rop cc and 33");
        // Under a mask only its 1 bits take the operation, also when the
        // operation gives white wherever the source is black (NOT S).  (The
        // 8-bit mapped device takes such masks through the standard-colour
        // path, which refuses them.)
        if (c.proto != &mem_mapped8_device) {
            ASSERT_EQ(pure.type->fill_masked(&pure, mask, 0, 1, 0, 8, 4, 4, 2, &m, 0x33, false), 0)
                << c.proto->name;
            // The same four pixels as in the first masked fill change from the colour to white.
            // Those under 0 bits keep their values, although the operation on its own would whiten
            // the whole rectangle.
            model[4 * W + 8] = model[4 * W + 10] = model[5 * W + 9] = model[5 * W + 10] = c.white;
            check("masked rop 33");
        }
        EXPECT_EQ(mem_close(&m), 0);
    }
}

// ---- Conversions ----------------------------------------------------------------------

TEST(ColorConversions, GrayRgbCmyk) {
    // White must stay exactly 32760, so the weights have to add up to one without a rounding loss.
    // Red alone gives 0.3 * 32760 = 9828.
    EXPECT_EQ(color_rgb_to_gray(32760, 32760, 32760, nullptr), 32760);
    EXPECT_EQ(color_rgb_to_gray(32760, 0, 0, nullptr), 9828);
    EXPECT_EQ(color_cmyk_to_gray(0, 0, 0, 32760, nullptr), 0);
    // The ink gray of one half plus black of one half reaches full ink, hence 0. Below, a quarter
    // of black leaves 32760 - 8190 = 24570.
    EXPECT_EQ(color_cmyk_to_gray(16380, 16380, 16380, 16380, nullptr), 0);
    EXPECT_EQ(color_cmyk_to_gray(0, 0, 0, 8190, nullptr), 24570);
    frac rgb[3];
    // Black is added to each ink and the sum taken from 32760: red is 32760 - (8190 + 16380) =
    // 8190, green and blue are 32760 - 16380 = 16380. Multiplying the remainders would give 12285
    // for red.
    color_cmyk_to_rgb(8190, 0, 0, 16380, nullptr, rgb, nullptr);
    EXPECT_EQ(std::vector<int>(rgb, rgb + 3), (std::vector<int>{8190, 16380, 16380}));
    color_cmyk_to_rgb(8190, 100, 0, 0, nullptr, rgb, nullptr);
    EXPECT_EQ(std::vector<int>(rgb, rgb + 3), (std::vector<int>{24570, 32660, 32760}));
    // Ink plus black exceeds 32760 here, and the result stops at 0 instead of going negative.
    color_cmyk_to_rgb(1, 2, 3, 32760, nullptr, rgb, nullptr);
    EXPECT_EQ(std::vector<int>(rgb, rgb + 3), (std::vector<int>{0, 0, 0}));
    frac cmyk[4];
    color_rgb_to_cmyk(0, 0, 0, nullptr, cmyk, nullptr);
    EXPECT_EQ(std::vector<int>(cmyk, cmyk + 4), (std::vector<int>{0, 0, 0, 32760}));
    // Without a state black is the least of the three inks and is taken out of each. The inks are
    // 0, 16380 and 24570, so the least is 0 and nothing moves to black.
    color_rgb_to_cmyk(32760, 16380, 8190, nullptr, cmyk, nullptr);
    EXPECT_EQ(std::vector<int>(cmyk, cmyk + 4), (std::vector<int>{0, 16380, 24570, 0}));
}

TEST(ColorConversions, BlackGenerationAndUndercolourRemovalFromTheState) {
    kq_imager_state is = kx_imager_state_template();
    // No maps: black 0 and no removal.
    frac cmyk[4];
    // The inks are the plain complements: 32760 - 0, 32760 - 8190 and 32760 - 16380.
    color_rgb_to_cmyk(0, 8190, 16380, &is, cmyk, nullptr);
    EXPECT_EQ(std::vector<int>(cmyk, cmyk + 4), (std::vector<int>{32760, 24570, 16380, 0}));
    // Identity black generation, undercolour removal of -8190 everywhere.
    kx_transfer_map bg{}, ucr{};
    kx_set_identity_transfer(&bg);
    // Negative removal adds ink: 24570 becomes 32760 and 16380 becomes 24570, while cyan is
    // already full and stays at 32760. Black is the least ink, 16380, passed through the identity
    // map.
    for (frac& v : ucr.values) v = -8190;
    // The state merely borrows these stack maps, so they have to outlive its use in the
    // conversions below.
    is.black_generation = &bg;
    is.undercolor_removal = &ucr;
    color_rgb_to_cmyk(0, 8190, 16380, &is, cmyk, nullptr);
    EXPECT_EQ(std::vector<int>(cmyk, cmyk + 4), (std::vector<int>{32760, 32760, 24570, 16380}));
    // Full removal clears C, M and Y.
    for (frac& v : ucr.values) v = frac_1;
    color_rgb_to_cmyk(0, 8190, 16380, &is, cmyk, nullptr);
    EXPECT_EQ(std::vector<int>(cmyk, cmyk + 4), (std::vector<int>{0, 0, 0, 16380}));
    // The table with a state uses it; without one, full replacement.
    frac out[4];
    rgb_cs_to_cmyk_cm(nullptr, &is, 0, 8190, 16380, out);
    EXPECT_EQ(out[3], 16380);
    // Full replacement takes the least ink, 16380, out of each: 32760 - 16380 = 16380, 24570 -
    // 16380 = 8190 and 0, with 16380 going to black.
    rgb_cs_to_cmyk_cm(nullptr, nullptr, 0, 8190, 16380, out);
    EXPECT_EQ(std::vector<int>(out, out + 4), (std::vector<int>{16380, 8190, 0, 16380}));
}

TEST(ColorConversions, RgbkModel) {
    frac out[4];
    // Equal components go to the fourth one alone, with their value unchanged. The comparison is
    // exact: a difference of 1, as in the next case, keeps all three and leaves the fourth at 0.
    rgb_cs_to_rgbk_cm(nullptr, nullptr, 100, 100, 100, out);
    EXPECT_EQ(std::vector<int>(out, out + 4), (std::vector<int>{0, 0, 0, 100}));
    rgb_cs_to_rgbk_cm(nullptr, nullptr, 100, 100, 101, out);
    EXPECT_EQ(std::vector<int>(out, out + 4), (std::vector<int>{100, 100, 101, 0}));
    // Black ink alone also takes the fourth component, but as lightness: 32760 - 8190 = 24570.
    // With cyan present the colour goes through RGB instead.
    cmyk_cs_to_rgbk_cm(nullptr, 0, 0, 0, 8190, out);
    EXPECT_EQ(std::vector<int>(out, out + 4), (std::vector<int>{0, 0, 0, 24570}));
    cmyk_cs_to_rgbk_cm(nullptr, 8190, 0, 0, 0, out);
    EXPECT_EQ(std::vector<int>(out, out + 4), (std::vector<int>{24570, 32760, 32760, 0}));
    gray_cs_to_rgbk_cm(nullptr, 5, out);
    EXPECT_EQ(std::vector<int>(out, out + 4), (std::vector<int>{0, 0, 0, 5}));
    kx_device d{};
    EXPECT_EQ(kx_default_DevRGBK_get_color_mapping_procs(&d), &DeviceRGBK_procs);
    // Names are passed with their length and matched by case: "Gray" and "Grey" are both known,
    // "gray" is not. An unknown name gives -1, not an error code.
    EXPECT_EQ(kx_default_DevRGBK_get_color_comp_index(&d, "Black", 5, 0), 3);
    EXPECT_EQ(kx_default_DevRGBK_get_color_comp_index(&d, "Cyan", 4, 0), -1);
    EXPECT_EQ(kx_default_DevGray_get_color_comp_index(&d, "Grey", 4, 0), 0);
    EXPECT_EQ(kx_default_DevGray_get_color_comp_index(&d, "Gray", 4, 0), 0);
    EXPECT_EQ(kx_default_DevGray_get_color_comp_index(&d, "gray", 4, 0), -1);
}

TEST(ColorConversions, EncodingsAndFracs) {
    kx_device d = kx_make_prototype(sizeof(kx_device), "rgb", 10, 10, 72, 72,
                                    kx_make_color_info(3, 3, kx_cinfo_polarity_additive, 24,
                                                       kx_cinfo_no_gray_index, 255, 255, 256, 256,
                                                       "DeviceRGB"),
                                    {});
    // Has to run before encoding and decoding, which use the shifts and masks it derives from the
    // 24-bit depth.
    set_linear_color_bits_mask_shift(&d);
    const kx_color_value cv[3] = {65535, 32768, 0};
    const kx_color_index c = kx_default_encode_color(&d, cv);
    EXPECT_EQ(c, 0xff8000u);
    kx_color_value back[3];
    ASSERT_EQ(kx_default_decode_color(&d, c, back), 0);
    // Each 8-bit component is widened by repeating its byte: 0x80 comes back as 0x8080 = 32896,
    // not the 32768 that went in. Full and zero values return exactly.
    EXPECT_EQ(std::vector<int>(back, back + 3), (std::vector<int>{65535, 32896, 0}));
    const kx_color_value ones[4] = {65535, 65535, 65535, 65535};
    // Four full 16-bit components would set all 64 bits and read as "no colour", so the encoder
    // returns one less, at the cost of the lowest bit of K.
    EXPECT_EQ(cmyk_16bit_map_cmyk_color(&d, ones), kx_no_color_index - 1);
    kx_color_value cmyk[4];
    cmyk_16bit_map_color_cmyk(&d, 0x0001000200030004ull, cmyk);
    EXPECT_EQ(std::vector<int>(cmyk, cmyk + 4), (std::vector<int>{1, 2, 3, 4}));
    // The bits 1001 switch on the first and last component. Each bit widens to 0 or full 65535.
    EXPECT_EQ(cmyk_1bit_map_color_cmyk(&d, 0x9, cmyk), 0);
    EXPECT_EQ(std::vector<int>(cmyk, cmyk + 4), (std::vector<int>{65535, 0, 0, 65535}));
    EXPECT_EQ(kx_default_b_w_map_rgb_color(&d, cv), 0u);
    const kx_color_value dark[3] = {0x7fff, 0, 0x100};
    // Every component here is below 0x8000, which gives 1, the black pixel. The colour above has
    // components at or over that value and gives 0.
    EXPECT_EQ(kx_default_b_w_map_rgb_color(&d, dark), 1u);
    EXPECT_EQ(frac2cv(frac_1), 65535);
    // Half of 65535 is 32767.5 and is cut to 32767. That value converts back to 16380, so this
    // fraction survives the round trip.
    EXPECT_EQ(frac2cv(16380), 32767);
    EXPECT_EQ(cv2frac(65535), frac_1);
    EXPECT_EQ(cv2frac(32767), 16380);
}

}  // namespace
}  // namespace corvane
