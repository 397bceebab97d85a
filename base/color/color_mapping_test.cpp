// Colour mapping from client colour to device colour, transfer maps, the
// colour setters, the Indexed space and the colour-index cache.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "base/color/cmap_procs.h"
#include "base/color/color_index_cache.h"
#include "base/color/color_remap.h"
#include "base/color/dc_pure.h"
#include "base/color/indexed_cspace.h"
#include "base/color/transfer_map.h"
#include "base/clip/clip_ops.h"
#include "base/clip/clip_path.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/device/device_color_defaults.h"
#include "base/device/device_mgmt.h"
#include "base/device/mem_device.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/state/paint_ops.h"
#include "base/path/path_construct.h"
#include "base/state/state_color.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using testing::env_fixture;

// The colour values the last encode_color call received.
std::vector<int> g_encoded;
// Each call replaces the whole vector, so only the last encoding is seen: if a refused colour is
// encoded again by the halftone renderer, that later call is the one recorded. The vector's size
// is the device's component count, which lets a test check how many components were passed.
kx_color_index record_encode(kx_device* dev, const kx_color_value cv[]) {
    g_encoded.assign(cv, cv + dev->color_info.num_components);
    return kx_default_encode_color(dev, cv);
}
// Refuses every colour that is not all 0 or all 65535 per component.
kx_color_index extremes_only_encode(kx_device* dev, const kx_color_value cv[]) {
    // Returning kx_no_color_index is how an encoder refuses. encode_pure then reports false and
    // the caller goes on to the halftone renderer, which must come up with component levels that
    // pass this test.
    for (int i = 0; i < dev->color_info.num_components; ++i)
        if (cv[i] != 0 && cv[i] != 65535) return kx_no_color_index;
    return kx_default_encode_color(dev, cv);
}
// No level at all can be encoded on such a device, so the halftone renderer has nothing to fall
// back on and must fail as well.
kx_color_index refuse_encode(kx_device*, const kx_color_value[]) { return kx_no_color_index; }

// Builds a device by value, with linear packing and the default procedures filled in around the
// ones given. The tests vary the component count, the polarity, the highest level and the encoder.
kx_device make_device(int comps, int polarity, std::uint32_t max, dev_proc_encode_color encode,
                      dev_proc_get_color_mapping_procs model,
                      dev_proc_get_color_comp_index names = nullptr) {
    // Finds the least number of bits that holds max: 1 gives 1 bit, 30 and 31 both give 5 and 255
    // gives 8. Depth is this times the component count, so three components with max 255 make 24
    // bits.
    int bits = 1;
    while ((1u << bits) - 1 < max) ++bits;
    kx_device d = kx_make_prototype(
        sizeof(kx_device), "map", 10, 10, 72, 72,
        kx_make_color_info(comps, comps, polarity, comps * bits, comps == 1 ? 0 : comps == 4 ? 3 : kx_cinfo_no_gray_index,
                           max, max, max + 1, max + 1, "test"),
        {.get_color_mapping_procs = model, .get_color_comp_index = names, .encode_color = encode,
         .decode_color = kx_default_decode_color});
    // The masks and shifts have to be set before any colour is encoded, since the default encoder
    // packs the components by them.
    set_linear_color_bits_mask_shift(&d);
    kx_device_fill_in_procs(&d);
    return d;
}

// Gives each test a fresh graphics state in the fixture's memory, with remap_on as a short way to
// map its current colour on a device that was never installed in the state.
class MappingTest : public env_fixture {
protected:
    void SetUp() override {
        pgs = kq_state_alloc(env.mem());
        ASSERT_NE(pgs, nullptr);
    }
    void TearDown() override {
        // TearDown also runs when the assertion in SetUp has failed, hence the null test. The
        // state goes before the base class takes down the environment whose memory it was
        // allocated from.
        if (pgs) kq_state_free_chain(pgs);
        env_fixture::TearDown();
    }
    // Remaps the current colour on dev into a scratch device colour.
    kx_device_color remap_on(kx_device* dev) {
        kx_device_color dc{};
        color_set_null(&dc);
        // The remap procedures take their mapping set from the state, so it must be chosen for dev
        // first; otherwise the set would be the one left by an earlier device.
        pgs->cmap_procs = kx_default_get_cmap_procs(pgs, dev);
        const kq_color_space* pcs = pgs->color[0].color_space;
        // Calls the space's own procedure rather than kx_remap_color, which would use the state's
        // device and device colour. A rendering failure is therefore not seen in this result,
        // since only kx_remap_color collects it.
        EXPECT_EQ(pcs->type->remap_color(pgs->color[0].client_color, pcs, &dc, pgs, dev, 0), 0);
        return dc;
    }
    kq_state* pgs = nullptr;
};

// Checks rounding and clamping to 0..32760, then the choice between the two sets. 0.5 times 32760
// is 16380, and 1.1 and -0.1 stop at the ends.
TEST(ColorMapping, UnitFracAndTheChoiceOfMappingSet) {
    EXPECT_EQ(kx_unit_frac(0.5f), 16380);
    EXPECT_EQ(kx_unit_frac(1.0f), 32760);
    EXPECT_EQ(kx_unit_frac(1.1f), 32760);
    EXPECT_EQ(kx_unit_frac(-0.1f), 0);
    struct Case {
        int comps;
        std::uint32_t max;
        const kx_color_map_procs* want;
    };
    // The rows straddle the limit: a highest level of 30 still halftones while 31 maps directly,
    // with one component as with three.
    const Case cases[] = {
        {1, 1, &cmap_few}, {1, 30, &cmap_few}, {1, 31, &cmap_many}, {3, 30, &cmap_few},
        {3, 31, &cmap_many}, {3, 255, &cmap_many}, {4, 1, &cmap_few},
    };
    for (const Case& c : cases) {
        kx_device d = make_device(c.comps, kx_cinfo_polarity_additive, c.max, kx_default_encode_color,
                                  c.comps == 1 ? kx_default_DevGray_get_color_mapping_procs
                                               : kx_default_DevRGB_get_color_mapping_procs);
        // The default chooser looks only at the device, so a null state will do here. Sets are
        // compared by address.
        EXPECT_EQ(kx_default_get_cmap_procs(nullptr, &d), c.want) << c.comps << " " << c.max;
    }
    EXPECT_TRUE(cmap_few.is_halftoned(nullptr, nullptr));
    // cmap_procs_default is a copy of cmap_many with an address of its own, so it is judged by its
    // behaviour and not by comparing pointers.
    EXPECT_FALSE(cmap_procs_default.is_halftoned(nullptr, nullptr));
}

TEST_F(MappingTest, GrayOnAnRgbDeviceEncodesItsLevelInEveryComponent) {
    kx_device rgb = make_device(3, kx_cinfo_polarity_additive, 255, record_encode,
                                kx_default_DevRGB_get_color_mapping_procs);
    ASSERT_EQ(kq_setgray(pgs, 0.5), 0);
    g_encoded.clear();
    const kx_device_color dc = remap_on(&rgb);
    EXPECT_TRUE(color_is_pure(&dc));
    // The level 0.5 becomes the fraction 16380, which widens to 32767 of 65535. The encoder keeps
    // the top eight bits, 127, hence 0x7f in each byte below.
    EXPECT_EQ(g_encoded, (std::vector<int>{32767, 32767, 32767}));
    EXPECT_EQ(dc.colors.pure.color, 0x7f7f7fu);
    EXPECT_TRUE(dc.client_color_valid);
    // The remap also leaves the client colour it started from in the device colour, unchanged by
    // the conversion.
    EXPECT_EQ(dc.client_color.paint.values[0], 0.5f);
}

// With 255 as the highest level the device gets the direct set, so halftoning is reached here only
// through the encoder's refusal.
TEST_F(MappingTest, RefusedColoursAreHalftonedEvenOnADirectDevice) {
    kx_device rgb = make_device(3, kx_cinfo_polarity_additive, 255, extremes_only_encode,
                                kx_default_DevRGB_get_color_mapping_procs);
    rgb.color_info.dither_colors = 2;   // the renderer's levels are 0 and full
    ASSERT_EQ(kq_setrgbcolor(pgs, 0.9, 0.2, 0.6), 0);
    const kx_device_color dc = remap_on(&rgb);
    EXPECT_EQ(pgs->cmap_procs, &cmap_many);
    // The renderer put each component on a level the device has.
    ASSERT_TRUE(color_is_pure(&dc));
    // 0.9 and 0.6 end at full level and 0.2 at zero. As no component is left between two levels,
    // the result is one pure colour and not a pattern.
    EXPECT_EQ(dc.colors.pure.color, 0xff00ffu);
}

// The mapping procedures return nothing, so this follows the error from the renderer through
// render_error to the result of kx_remap_color.
TEST_F(MappingTest, RenderFailureReachesTheCaller) {
    kx_device none = make_device(3, kx_cinfo_polarity_additive, 255, refuse_encode,
                                 kx_default_DevRGB_get_color_mapping_procs);
    rc_init(&none, nullptr, 2);
    // The device is a local object put into the state by hand, without kq_setdevice. The old
    // pointer must be put back before TearDown frees the state.
    kx_device* saved = pgs->device;
    pgs->device = &none;
    ASSERT_EQ(kq_setgray(pgs, 0.3), 0);
    EXPECT_EQ(kx_remap_color(pgs), kq_error_rangecheck);
    pgs->device = saved;
}

// Both have the signature of a mapping procedure and ignore the map argument. invert stays within
// 0 to 1; minus_two is below any minimum used here, so it shows the clamp.
float invert(double v, const kx_transfer_map*) { return static_cast<float>(1 - v); }
float minus_two(double, const kx_transfer_map*) { return -2.0f; }

TEST(TransferMaps, SamplingAndLookup) {
    kx_transfer_map m{};
    m.proc = kq_identity_transfer;
    load_transfer_map(nullptr, &m, 0.0f);
    EXPECT_EQ(m.values[0], 0);
    // Entry 128 of 255 stands for 128/255, and 128 * 32760 / 255 is 16444.2, stored as 16444.
    EXPECT_EQ(m.values[128], 16444);
    EXPECT_EQ(m.values[255], 32760);
    kx_transfer_map id{};
    kx_set_identity_transfer(&id);
    EXPECT_EQ(id.values[128], 16444);
    EXPECT_EQ(id.values[255], 32760);
    // 16380 falls halfway between entries 127 and 128, so the lookup has to interpolate; taking
    // entry 128 alone would give 16444.
    EXPECT_EQ(kx_color_frac_map(16380, id.values), 16380);
    EXPECT_EQ(kx_color_frac_map(32760, id.values), id.values[255]);
    EXPECT_EQ(kx_color_frac_map(0, id.values), 0);
    EXPECT_FLOAT_EQ(kq_mapped_transfer(1.0, &id), 1.0f);
    // Unlike the fraction lookup, this one answers with a single sample: 0.5 takes entry 128,
    // about 0.502, and does not return exactly 0.5.
    EXPECT_FLOAT_EQ(kq_mapped_transfer(0.5, &id), 16444.0f / 32760);
    kx_transfer_map ucr{};
    ucr.proc = minus_two;
    load_transfer_map(nullptr, &ucr, -1.0f);
    // The value -2 is first held at the minimum of -1. The floor is -32759 and not -32760 because
    // half a unit is added before the cast: -32759.5 loses its fraction towards zero.
    EXPECT_EQ(ucr.values[0], -32759);
    EXPECT_EQ(ucr.values[200], -32759);
}

// NaN fails every ordered comparison, so a clamp made only of tests such as v < minimum would let
// it through to the integer cast.
float not_a_number(double, const kx_transfer_map*) { return std::nanf(""); }
float plus_infinity(double, const kx_transfer_map*) { return HUGE_VALF; }
float minus_infinity(double, const kx_transfer_map*) { return -HUGE_VALF; }

// A procedure that gives no number maps to the least value, as one below
// it does; infinities go to the ends.
TEST(TransferMaps, NonFiniteValuesGoToTheEnds) {
    const struct {
        kq_mapping_proc proc;
        float minimum;
        frac want;
    } cases[] = {
        {not_a_number, 0.0f, 0},          {not_a_number, -1.0f, -32759},
        {plus_infinity, 0.0f, 32760},     {plus_infinity, -1.0f, 32760},
        {minus_infinity, 0.0f, 0},        {minus_infinity, -1.0f, -32759},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.minimum << " " << c.want);
        kx_transfer_map m{};
        m.proc = c.proc;
        load_transfer_map(nullptr, &m, c.minimum);
        // The procedures ignore their argument, so the first and last samples must agree; checking
        // both shows that neither end of the table is treated differently.
        EXPECT_EQ(m.values[0], c.want);
        EXPECT_EQ(m.values[255], c.want);
    }
}

// Gray on such a device touches only the black component's transfer, while RGB takes the transfer
// in all four. The two halves of the test differ only in the colour set.
TEST_F(MappingTest, InvertingTransferOnCmykInOverprintModeOneChangesBlackOnly) {
    kx_device cmyk = make_device(4, kx_cinfo_polarity_subtractive, 255, record_encode,
                                 kx_default_DevCMYK_get_color_mapping_procs,
                                 kx_default_DevCMYK_get_color_comp_index);
    // -1 stands for undecided. The first gray remap has the colour model examined and stores the
    // answer, which is why 1 is expected after remap_on.
    cmyk.color_info.opmode = -1;
    ASSERT_EQ(kq_settransfer(pgs, invert), 0);
    ASSERT_EQ(kq_setgray(pgs, 0.25), 0);
    g_encoded.clear();
    remap_on(&cmyk);
    EXPECT_EQ(cmyk.color_info.opmode, 1);
    ASSERT_EQ(g_encoded.size(), 4u);
    // These show that the transfer was left out: applied to no ink on a subtractive device, it
    // would give 1 - invert(1 - 0) = 1, which is full ink.
    EXPECT_EQ(g_encoded[0], 0);
    EXPECT_EQ(g_encoded[1], 0);
    EXPECT_EQ(g_encoded[2], 0);
    // Black 0.75 inverted: 0.25 of ink.
    EXPECT_NEAR(g_encoded[3], 16383, 40);
    // RGB through the same transfer: every component inverted.
    ASSERT_EQ(kq_setrgbcolor(pgs, 1, 1, 1), 0);
    g_encoded.clear();
    remap_on(&cmyk);
    // White needs no ink, so all four components start at 0, and each then becomes 1 - invert(1) =
    // 1, that is 65535.
    EXPECT_EQ(g_encoded, (std::vector<int>{65535, 65535, 65535, 65535}));
}

TEST_F(MappingTest, ColourSettersAndTransferOperators) {
    ASSERT_EQ(kq_setrgbcolor(pgs, 1.5, -0.2, 0.5), 0);
    const kq_color_space* pcs = kq_currentcolorspace(pgs);
    EXPECT_EQ(pcs->id, 3u);
    const float* v = kq_currentcolor(pgs)->paint.values;
    EXPECT_EQ((std::vector<float>(v, v + 3)), (std::vector<float>{1, 0, 0.5f}));
    // A setter stores only the client colour and leaves the device colour unset until a remap
    // fills it in.
    EXPECT_FALSE(color_is_set(kq_currentdevicecolor(pgs)));
    ASSERT_EQ(kq_setcmykcolor(pgs, 0.1, 0.2, 0.3, 2), 0);
    EXPECT_EQ(kq_currentcolor(pgs)->paint.values[3], 1.0f);
    ASSERT_EQ(kq_setnullcolor(pgs), 0);
    EXPECT_EQ(kq_currentcolorspace(pgs)->id, 1u);
    EXPECT_EQ(kq_currentcolor(pgs)->paint.values[0], 0.0f);
    EXPECT_TRUE(color_is_null(kq_currentdevicecolor(pgs)));
    // While this flag is set the colour setters are refused with an error. It is cleared again
    // straight after, as the rest of the test needs them.
    pgs->in_cachedevice = 1;
    EXPECT_EQ(kq_setnullcolor(pgs), kq_error_undefined);
    EXPECT_EQ(kq_setgray(pgs, 1), kq_error_undefined);
    pgs->in_cachedevice = 0;
    // Transfer, black generation and undercolour removal.
    ASSERT_EQ(kq_setblackgeneration(pgs, invert), 0);
    EXPECT_EQ(kq_currentblackgeneration(pgs), invert);
    // The samples are already loaded when the setter returns: entry 0 holds invert(0) = 1, or
    // 32760.
    EXPECT_EQ(pgs->black_generation->values[0], 32760);
    ASSERT_EQ(kq_setundercolorremoval(pgs, minus_two), 0);
    // Undercolour removal may go below zero, so its floor is -1 and not 0 as for a transfer.
    EXPECT_EQ(pgs->undercolor_removal->values[9], -32759);
    ASSERT_EQ(kq_setcolortransfer(pgs, invert, invert, kq_identity_transfer, invert), 0);
    kq_mapping_proc procs[4];
    kq_currentcolortransfer(pgs, procs);
    EXPECT_EQ(procs[2], kq_identity_transfer);
    // The order is red, green, blue, gray, so the identity went to blue. Its last sample is 32760,
    // where invert would have left 0.
    EXPECT_EQ(pgs->transfer.blue.map->values[255], 32760);
    ASSERT_EQ(kq_settransfer(pgs, kq_identity_transfer), 0);
    EXPECT_EQ(pgs->transfer.red.map, nullptr);
    EXPECT_EQ(kq_currenttransfer(pgs), kq_identity_transfer);
    // A saved level shares the map; setting it again makes a new one.
    ASSERT_EQ(kq_gsave(pgs), 0);
    kx_transfer_map* shared = pgs->transfer.gray.map;
    ASSERT_EQ(kq_settransfer(pgs, invert), 0);
    EXPECT_NE(pgs->transfer.gray.map, shared);
    // Remapping reads effective_transfer and not the transfer maps themselves, so the new map has
    // to show up here too or colours would go on using the old one.
    EXPECT_EQ(pgs->effective_transfer[0], pgs->transfer.gray.map);
    ASSERT_EQ(kq_grestore(pgs), 0);
    EXPECT_EQ(pgs->transfer.gray.map, shared);
}

int g_installs = 0;
// Counts the calls and then does the real installation, so the state ends up as it would with the
// plain gray type.
int counting_install(kq_color_space* pcs, kq_state* pgs) {
    ++g_installs;
    return kx_install_DeviceGray(pcs, pgs);
}

TEST_F(MappingTest, TheSameSpaceSetTwiceInstallsOnce) {
    // The type table is a local copy with one procedure changed. The space made from it must be
    // out of use before this function ends.
    kq_color_space_type counted = kq_color_space_type_DeviceGray;
    counted.install_cspace = counting_install;
    // A gray space with its own id so that it differs from the current one.
    kq_color_space* pcs = kq_cspace_alloc(env.mem(), &counted);
    ASSERT_NE(pcs, nullptr);
    g_installs = 0;
    ASSERT_EQ(kq_setcolorspace(pgs, pcs), 0);
    kq_client_color cc{};
    cc.paint.values[0] = 0.7f;
    ASSERT_EQ(kq_setcolor(pgs, &cc), 0);
    // Marks the device colour as set and leaves 0.7 as the client colour, so the checks below can
    // tell that setting the same space again resets both, even though nothing is installed.
    set_nonclient_dev_color(pgs->color[0].device_color, 3);
    ASSERT_EQ(kq_setcolorspace(pgs, pcs), 0);
    EXPECT_EQ(g_installs, 1);
    EXPECT_EQ(kq_currentcolor(pgs)->paint.values[0], 0.0f);
    EXPECT_FALSE(color_is_set(kq_currentdevicecolor(pgs)));
    rc_decrement_only_cs(pcs, "test");
    // Moves the state off the counted space while its local type table is still alive.
    ASSERT_EQ(kq_setgray(pgs, 0), 0);
}

TEST_F(MappingTest, IndexedSpace) {
    kq_color_space* rgb = kq_cspace_new_DeviceRGB(env.mem());
    std::uint8_t* table = kq_alloc_string(env.mem(), 256 * 3, "test");
    ASSERT_NE(table, nullptr);
    std::memset(table, 0, 256 * 3);
    const std::uint8_t first[6] = {0, 0, 0, 255, 128, 0};
    std::memcpy(table, first, 6);
    // Entries 7 and 8 get different reds so that a lookup of 7.6 shows whether the index is cut
    // off or rounded.
    table[7 * 3] = 70;
    table[8 * 3] = 80;
    kq_color_space* idx = nullptr;
    ASSERT_EQ(kq_cspace_build_Indexed(&idx, rgb, 256, table, 256 * 3, env.mem()), 0);
    EXPECT_EQ(kq_cspace_indexed_num_entries(idx), 256);
    EXPECT_EQ(kq_cspace_indexed_num_entries(rgb), 0);
    // This palette is a byte string, so there is no array of floats to hand out.
    EXPECT_EQ(kq_cspace_indexed_value_array(idx), nullptr);
    EXPECT_EQ(indexed_table_size(idx), 768u);
    kq_client_color cc{};
    ASSERT_EQ(kq_cspace_indexed_lookup(idx, 1, &cc), 0);
    EXPECT_FLOAT_EQ(cc.paint.values[0], 1.0f);
    EXPECT_NEAR(cc.paint.values[1], 0.50196f, 1e-5);
    EXPECT_FLOAT_EQ(cc.paint.values[2], 0.0f);
    frac fr[3];
    ASSERT_EQ(kq_cspace_indexed_lookup_frac(idx, 1.0f, fr), 0);
    EXPECT_EQ((std::vector<int>(fr, fr + 3)), (std::vector<int>{32760, 16444, 0}));

    ASSERT_EQ(kq_setcolorspace(pgs, idx), 0);
    struct Case { float in, stored; };
    // Setting the colour limits the index to 0..255 but keeps its fraction; 7.6 is cut to 7 only
    // at lookup.
    for (const Case& c : {Case{300, 255}, Case{-3, 0}, Case{7.6f, 7.6f}}) {
        kq_client_color v{};
        v.paint.values[0] = c.in;
        ASSERT_EQ(kq_setcolor(pgs, &v), 0);
        EXPECT_FLOAT_EQ(kq_currentcolor(pgs)->paint.values[0], c.stored);
    }
    ASSERT_EQ(kq_indexed_limit_and_lookup(kq_currentcolor(pgs), idx, &cc), 0);
    EXPECT_FLOAT_EQ(cc.paint.values[0], 70.0f / 255);   // entry 7
    // Remapped through the base space on an RGB device.
    kx_device rgbdev = make_device(3, kx_cinfo_polarity_additive, 255, kx_default_encode_color,
                                   kx_default_DevRGB_get_color_mapping_procs);
    const kx_device_color dc = remap_on(&rgbdev);
    ASSERT_TRUE(color_is_pure(&dc));
    // Entry 7 has red 70, which is 0x46. The client colour kept beside it is still the index 7.6,
    // not the base colour.
    EXPECT_EQ(dc.colors.pure.color, 0x460000u);
    EXPECT_FLOAT_EQ(dc.client_color.paint.values[0], 7.6f);

    // Over Indexed, or with too little palette, or no base: refused.
    kq_color_space* bad = nullptr;
    EXPECT_EQ(kq_cspace_build_Indexed(&bad, idx, 4, nullptr, 0, env.mem()), kq_error_rangecheck);
    EXPECT_EQ(kq_cspace_build_Indexed(&bad, nullptr, 4, nullptr, 0, env.mem()), kq_error_rangecheck);
    std::uint8_t few[5] = {};
    // Two entries of three components need six bytes, one more than is given.
    EXPECT_EQ(kq_cspace_build_Indexed(&bad, rgb, 2, few, 5, env.mem()), kq_error_rangecheck);
    EXPECT_EQ(kq_cspace_build_Indexed(&bad, rgb, 0, nullptr, 0, env.mem()), kq_error_rangecheck);
    EXPECT_EQ(bad, nullptr);

    // A map palette.
    kq_color_space* mapped = nullptr;
    // A null table with a count above zero asks for a palette of floats, which the caller fills
    // through the value array; here that is 2 * 3 values.
    ASSERT_EQ(kq_cspace_build_Indexed(&mapped, rgb, 2, nullptr, 0, env.mem()), 0);
    float* values = kq_cspace_indexed_value_array(mapped);
    ASSERT_NE(values, nullptr);
    // Entry 1 starts at value 3. Two of its values lie outside 0..1 to show that the byte lookup
    // clamps; 0.5 * 255 = 127.5 is cut to 127.
    values[3] = 1.2f;
    values[4] = -0.1f;
    values[5] = 0.5f;
    std::uint8_t bytes[3];
    ASSERT_EQ(kq_cspace_indexed_lookup_bytes(mapped, 1.0f, bytes), 0);
    EXPECT_EQ((std::vector<int>(bytes, bytes + 3)), (std::vector<int>{255, 0, 127}));
    EXPECT_EQ(kq_cspace_indexed_set_proc(mapped, lookup_indexed_map), 0);
    EXPECT_EQ(kq_cspace_indexed_set_proc(idx, lookup_indexed_map), kq_error_rangecheck);
    ASSERT_EQ(kq_cspace_indexed_lookup(mapped, 1, &cc), 0);
    EXPECT_FLOAT_EQ(cc.paint.values[2], 0.5f);

    // Takes the Indexed space out of the state first. The test then drops its own references, the
    // base space last.
    ASSERT_EQ(kq_setgray(pgs, 0), 0);
    rc_decrement_only_cs(mapped, "test");
    rc_decrement_only_cs(idx, "test");
    rc_decrement_only_cs(rgb, "test");
}

int g_remaps = 0;
int counting_remap(const kq_client_color* pcc, const kq_color_space* pcs, kx_device_color* pdc,
                   const kq_imager_state* pis, kx_device* dev, int select) {
    ++g_remaps;
    return kx_remap_DeviceRGB(pcc, pcs, pdc, pis, dev, select);
}

TEST_F(MappingTest, ColourIndexCacheKeepsAtMost255Colours) {
    kx_device rgbdev = make_device(3, kx_cinfo_polarity_additive, 255, kx_default_encode_color,
                                   kx_default_DevRGB_get_color_mapping_procs);
    kq_color_space_type counted = kq_color_space_type_DeviceRGB;
    counted.remap_color = counting_remap;
    kq_color_space* pcs = kq_cspace_alloc(env.mem(), &counted);
    // The counted remap ends in kx_remap_DeviceRGB, which reads the set from the state, and
    // nothing else here chooses one for this device.
    pgs->cmap_procs = &cmap_many;
    kq_color_index_cache_t* cache = kq_color_index_cache_create(env.mem(), pcs, &rgbdev, pgs, true, &rgbdev);
    ASSERT_NE(cache, nullptr);
    g_remaps = 0;
    // The second component is i / 300 and differs for each i below 300, so no two colours in the
    // loop are equal and each must miss.
    auto colour = [](int i) {
        return std::vector<float>{static_cast<float>(i % 7) / 7, static_cast<float>(i) / 300, 0.25f};
    };
    kx_device_color dc{};
    std::int32_t fr[3];
    for (int i = 0; i < 300; ++i) {
        const std::vector<float> c = colour(i);
        ASSERT_EQ(kq_cached_color_index(cache, c.data(), &dc, fr), 0);
        ASSERT_TRUE(color_is_pure(&dc));
    }
    EXPECT_EQ(g_remaps, 300);
    // Slot 0 is never used, so 256 slots hold 255 colours, and the 45 oldest of the 300 have made
    // room.
    EXPECT_LE(cache->used, 256);
    // Recent colours are found again without remapping (a lookup searches a
    // bucket's head and at most 16 more, so the newest ones are sure to be
    // reached).
    for (int i = 299; i >= 290; --i) {
        const std::vector<float> c = colour(i);
        ASSERT_EQ(kq_cached_color_index(cache, c.data(), &dc, fr), 0);
        // Fractions: the 8-bit component in the top of 31 bits.
        EXPECT_EQ(fr[2], static_cast<std::int32_t>(((dc.colors.pure.color) & 0xff) << 23));
    }
    EXPECT_EQ(g_remaps, 300);
    // An old one is gone and comes back through a remap.
    const std::vector<float> c0 = colour(0);
    // Both outputs may be null when only the caching is wanted. Colour 0 was among those pushed
    // out, hence one more remap.
    ASSERT_EQ(kq_cached_color_index(cache, c0.data(), nullptr, nullptr), 0);
    EXPECT_EQ(g_remaps, 301);
    // The cache holds a pointer to the space, so it goes before the test's reference to the space
    // does.
    kq_color_index_cache_destroy(cache);
    rc_decrement_cs(pcs, "test");
}

TEST_F(MappingTest, FillsOnAMemoryDeviceGoThroughTheRemap) {
    kx_device_memory* mdev = nullptr;
    ASSERT_EQ(kq_make_mem_device_with_copydevice(&mdev, &mem_true24_device, env.mem(), -1, nullptr), 0);
    mdev->width = 8;
    mdev->height = 4;
    mdev->bitmap_allocator = env.mem();
    ASSERT_EQ(kq_setdevice(pgs, mdev), 0);
    const kq_matrix m{1, 0, 0, 1, 0, 0};
    ASSERT_EQ(kq_setmatrix(pgs, &m), 0);
    // Box coordinates are fixed-point with 256 units to the pixel, so this covers the whole 8 by 4
    // page.
    kq_fixed_rect box{{0, 0}, {8 * 256, 4 * 256}};
    ASSERT_EQ(kx_clip_to_rectangle(pgs, &box), 0);
    // Without fill adjustment the path covers exactly the pixels 1 to 4 across and 1 to 2 down, so
    // the pixel read at column 3 of row 2 is well inside.
    ASSERT_EQ(kq_setfilladjust(pgs, 0, 0), 0);
    ASSERT_EQ(kq_setrgbcolor(pgs, 1, 0.5, 0), 0);
    ASSERT_EQ(kq_moveto(pgs, 1, 1), 0);
    ASSERT_EQ(kq_lineto(pgs, 5, 1), 0);
    ASSERT_EQ(kq_lineto(pgs, 5, 3), 0);
    ASSERT_EQ(kq_lineto(pgs, 1, 3), 0);
    ASSERT_EQ(kq_fill(pgs), 0);
    const std::uint8_t* px = mdev->line_ptrs[2] + 3 * 3;
    EXPECT_EQ((std::vector<int>(px, px + 3)), (std::vector<int>{255, 127, 0}));
    const std::uint8_t* outside = mdev->line_ptrs[0];
    EXPECT_EQ((std::vector<int>(outside, outside + 3)), (std::vector<int>{255, 255, 255}));
    // A null colour marks nothing.
    ASSERT_EQ(kq_setnullcolor(pgs), 0);
    ASSERT_EQ(kq_moveto(pgs, 0, 0), 0);
    ASSERT_EQ(kq_lineto(pgs, 8, 0), 0);
    ASSERT_EQ(kq_lineto(pgs, 8, 4), 0);
    ASSERT_EQ(kq_fill(pgs), 0);
    EXPECT_EQ((std::vector<int>(outside, outside + 3)), (std::vector<int>{255, 255, 255}));
    // The state moves to the null device first, so it no longer draws on mdev when the test gives
    // up its hold on it.
    ASSERT_EQ(kq_nulldevice(pgs), 0);
    kx_device_retain(mdev, false);
}

}  // namespace
}  // namespace corvane
