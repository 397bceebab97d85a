// Separation, DeviceN and DevicePixel spaces: installation on CMYK and RGB
// devices, the bytes their fills leave in memory devices (against lcms2
// where the colour goes through an ICC alternate), tint-transform functions,
// attribute spaces, overprint set-up and the band-list form.
#include <gtest/gtest.h>
#include <lcms2.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <string>
#include <vector>

#include "base/color/cmap_procs.h"
#include "base/color/cspace_devn.h"
#include "base/color/dc_pure.h"
#include "base/color/icc_cspace.h"
#include "base/color/icc_link_cache.h"
#include "base/color/icc_manager.h"
#include "base/color/cie.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/device/device_mgmt.h"
#include "base/device/mem_device.h"
#include "base/shading/function.h"
#include "base/shading/function_test_support.h"
#include "base/state/gstate.h"
#include "base/state/paint_ops.h"
#include "base/state/state_color.h"
#include "base/stream/file_stream.h"
#include "base/stream/iodev.h"
#include "base/stream/stream.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

// Colorant names are indices into this table.
const char* const devn_test_names[] = {"Cyan", "Orange", "Magenta", "Black", "Yellow"};
// The values index devn_test_names. Yellow, index 4, has no enumerator, so the one test that needs
// it writes the number out.
enum : kq_separation_name { devn_cyan = 0, devn_orange = 1, devn_magenta = 2, devn_black = 3 };

// Stands in for the name procedure a client gives a space. The string handed back is static
// storage and the length leaves out the terminator, so "Cyan" gives 4. For an index of 5 or more,
// neither output is written.
int devn_test_colorname(kq_memory_t*, kq_separation_name name, const std::uint8_t** str, std::uint32_t* len) {
    if (name >= std::size(devn_test_names)) return kq_error_rangecheck;
    *str = reinterpret_cast<const std::uint8_t*>(devn_test_names[name]);
    *len = static_cast<std::uint32_t>(std::strlen(devn_test_names[name]));
    return 0;
}

// Reads a whole profile from the %rom% device, so a test can hand lcms2 the raw bytes. It relies
// on the kq_iodev_init call in SetUp, and an empty vector means the file could not be opened.
std::vector<std::uint8_t> devn_rom_profile(kq_memory_t* mem, const char* name) {
    std::vector<std::uint8_t> out;
    const std::string path = std::string("%rom%iccprofiles/") + name;
    stream* s = sfopen(path.c_str(), "rb", mem);
    if (!s) return out;
    std::uint8_t buf[4096];
    // The count from sfread decides how much is appended, so a short last block adds just its own
    // bytes, and a count of 0 ends the loop.
    std::size_t n;
    while ((n = sfread(buf, 1, sizeof buf, s)) > 0) out.insert(out.end(), buf, buf + n);
    sfclose(s);
    return out;
}

// lcms2 on its own, with the flags the link cache uses.
std::vector<int> devn_lcms_reference(const std::vector<std::uint8_t>& src, const std::vector<std::uint8_t>& dst,
                                     cmsUInt32Number in_format, cmsUInt32Number out_format,
                                     const std::vector<float>& in, int out_n) {
    // Both profiles are opened from memory, so src and dst must outlive the transform. The callers
    // pass temporaries, which last until the call returns.
    cmsHPROFILE s = cmsOpenProfileFromMem(src.data(), cmsUInt32Number(src.size()));
    cmsHPROFILE d = cmsOpenProfileFromMem(dst.data(), cmsUInt32Number(dst.size()));
    cmsHTRANSFORM xf = cmsCreateTransform(s, in_format, d, out_format, INTENT_RELATIVE_COLORIMETRIC,
                                          cmsFLAGS_HIGHRESPRECALC | cmsFLAGS_BLACKPOINTCOMPENSATION);
    // Room for four channels each way, enough for the CMYK and RGB formats used here; neither
    // in.size() nor out_n may exceed 4.
    std::uint16_t in16[4] = {}, out16[4] = {};
    // Scales 0..1 to the full 16-bit range and rounds to nearest: 0.5 becomes 32767.5 + 0.5 =
    // 32768.
    for (std::size_t i = 0; i < in.size(); ++i) in16[i] = std::uint16_t(in[i] * 65535.0f + 0.5f);
    cmsDoTransform(xf, in16, out16, 1);
    cmsDeleteTransform(xf);
    cmsCloseProfile(s);
    cmsCloseProfile(d);
    std::vector<int> out;
    // 65535 / 257 is exactly 255, so dividing by 257 takes 16-bit values to bytes. The division
    // truncates: 32768 / 257 gives 127, which is one reason the comparisons allow a difference of
    // 1.
    for (int i = 0; i < out_n; ++i) out.push_back(out16[i] / 257);
    return out;
}

// An exponential function of `inputs` inputs (only the first is used:
// c0 + x (c1 - c0)); for more inputs an arrayed function of such pieces.
kq_function_t* devn_linear_fn(kq_memory_t* mem, const std::vector<float>& c0, const std::vector<float>& c1) {
    // There is one input, and the number of outputs comes from c0, so c1 must have the same
    // length. The caller owns the result and frees it, parameters included, with kq_function_free
    // once no space uses it.
    kq_function_ElIn_params_t p{};
    p.m = 1;
    p.n = static_cast<int>(c0.size());
    p.Domain = testing::fnt_array<float>(mem, {0.0f, 1.0f});
    p.C0 = testing::fnt_array<float>(mem, c0);
    p.C1 = testing::fnt_array<float>(mem, c1);
    // An exponent of 1 makes the interpolation a straight line: with c0 = 0 and c1 = 0.5, a tint
    // of 1 gives 0.5 and a tint of 0.5 gives 0.25.
    p.N = 1.0f;
    kq_function_t* f = nullptr;
    // When the init call fails there is no function to own the three arrays, so they are released
    // here.
    if (kq_function_ElIn_init(&f, &p, mem) < 0) kq_function_ElIn_free_params(&p, mem);
    return f;
}

// A two-input tint transform for DeviceN [Cyan Orange] into CMYK:
// (c, o) -> (c, o / 2, o, 0).
int devn_cyan_orange_to_cmyk(const float* in, float* out, const kq_imager_state*, const void*) {
    // Tints (0.5, 1.0) give (0.5, 0.5, 1.0, 0), or about 127, 127, 255, 0 as device bytes.
    out[0] = in[0];
    out[1] = in[1] * 0.5f;
    out[2] = in[1];
    out[3] = 0.0f;
    return 0;
}
// The same into RGB.
int devn_cyan_orange_to_rgb(const float* in, float* out, const kq_imager_state*, const void*) {
    // Each component is one minus the ink of the CMYK version, so (0.5, 1.0) gives (0.5, 0.5, 0)
    // and (0.25, 0.5) gives (0.75, 0.75, 0.5).
    out[0] = 1.0f - in[0];
    out[1] = 1.0f - in[1] * 0.5f;
    out[2] = 1.0f - in[1];
    return 0;
}

// Holds a graphics state with an ICC manager and at most one memory device. A test first calls
// use_device, then builds a space with separation or cyan_orange, and passes it to fill, which
// returns the bytes of the first pixel. The test keeps its own reference to the space and must
// drop it before TearDown.
struct devn_space_fixture : testing::env_fixture {
    kq_state* pgs = nullptr;
    kx_device_memory* mdev = nullptr;

    // The I/O devices come up before the ICC manager, so that %rom% names can be opened by the
    // time profiles are wanted.
    void SetUp() override {
        ASSERT_EQ(kq_iodev_init(env.mem()), 0);
        pgs = kq_state_alloc(env.mem());
        ASSERT_NE(pgs, nullptr);
        ASSERT_EQ(kqicc_init_iccmanager(pgs), 0) << env.err();
    }
    // Undoes SetUp in reverse. The state is moved to the null device before the fixture gives up
    // its hold on mdev, so the state does not keep pointing at a released device. The base
    // TearDown runs last because everything here was allocated from env.mem().
    void TearDown() override {
        if (mdev) {
            EXPECT_EQ(kq_nulldevice(pgs), 0);
            kx_device_retain(mdev, false);
        }
        if (pgs) kq_state_free_chain(pgs);
        kq_iodev_finit(env.mem());
        env_fixture::TearDown();
    }
    // A 2 x 1 memory device: 32-bit CMYK (with the CMYK colorant names) or
    // 24-bit RGB, installed in the state with its output profile.
    void use_device(int comps) {
        // A test may change devices midway, so the old one is taken out of the state before its
        // hold is dropped. Clearing mdev keeps TearDown from releasing it a second time if a later
        // assertion stops this function.
        if (mdev) {
            ASSERT_EQ(kq_nulldevice(pgs), 0);
            kx_device_retain(mdev, false);
            mdev = nullptr;
        }
        ASSERT_EQ(kq_make_mem_device_with_copydevice(&mdev, mem_devices[comps == 4 ? 32 : 24], env.mem(), -1,
                                                     nullptr),
                  0);
        if (comps == 4) {
            // The stock 32-bit device is turned into a CMYK one: four subtractive components of 8
            // bits each. The replaced component-index procedure is what lets Cyan, Magenta and
            // Black be found by name while Orange is not, and this decides between direct painting
            // and the alternate.
            mdev->color_info =
                kx_make_color_info(4, 4, kx_cinfo_polarity_subtractive, 32, 3, 255, 255, 256, 256, "DeviceCMYK");
            mdev->procs.encode_color = cmyk_8bit_map_cmyk_color;
            mdev->procs.get_color_mapping_procs = kx_default_DevCMYK_get_color_mapping_procs;
            mdev->procs.get_color_comp_index = kx_default_DevCMYK_get_color_comp_index;
        }
        // The size and the bitmap allocator have to be in place before kq_setdevice, since pixel
        // reads the rows through line_ptrs afterwards.
        mdev->width = 2;
        mdev->height = 1;
        mdev->bitmap_allocator = env.mem();
        ASSERT_EQ(kq_setdevice(pgs, mdev), 0) << env.err();
        ASSERT_EQ(kqicc_init_device_profile(pgs, mdev), 0) << env.err();
    }
    // Returns the bytes of the leftmost pixel of row 0, in memory order: four for the 32-bit
    // device, three for the 24-bit one. It reads the bitmap directly, so a device must have been
    // installed with use_device.
    std::vector<int> pixel() const {
        const int n = mdev->color_info.depth / 8;
        return std::vector<int>(mdev->line_ptrs[0], mdev->line_ptrs[0] + n);
    }
    // Sets the space and the colour and fills the page; the first pixel.
    std::vector<int> fill(kq_color_space* pcs, std::vector<float> values) {
        // The space goes in first, because kq_setcolor takes its values as a colour of the current
        // space. Setting the space also fills the component map that the tests inspect after this
        // call.
        EXPECT_EQ(kq_setcolorspace(pgs, pcs), 0) << env.err();
        kq_client_color cc{};
        for (std::size_t i = 0; i < values.size(); ++i) cc.paint.values[i] = values[i];
        EXPECT_EQ(kq_setcolor(pgs, &cc), 0);
        EXPECT_EQ(kq_fillpage(pgs), 0) << env.err();
        return pixel();
    }
    // Uses up the caller's reference to alt: the new space counts its own, so a freshly made
    // alternate can be passed inline. A test that needs alt afterwards must increment it first, as
    // LabAndCieAlternates does. The map gets no tint transform here, so a space that will paint
    // through its alternate needs one set before it is filled.
    kq_color_space* separation(kq_separation_name name, int kind, kq_color_space* alt) {
        kq_color_space* pcs = nullptr;
        EXPECT_EQ(kq_cspace_new_Separation(&pcs, alt, env.mem()), 0);
        rc_decrement_cs(alt, "test");
        pcs->params.separation.sep_name = name;
        pcs->params.separation.sep_type = kind;
        pcs->params.separation.get_colorname_string = devn_test_colorname;
        return pcs;
    }
    // Takes over the reference to alt in the same way as separation. Tests that want other
    // colorants overwrite names[] before the space is installed, because installation is when the
    // names are matched to the device.
    kq_color_space* cyan_orange(kq_color_space* alt, kq_tint_transform_proc transform) {
        kq_color_space* pcs = nullptr;
        EXPECT_EQ(kq_cspace_new_DeviceN(&pcs, 2, alt, env.mem()), 0);
        rc_decrement_cs(alt, "test");
        pcs->params.device_n.names[0] = devn_cyan;
        pcs->params.device_n.names[1] = devn_orange;
        pcs->params.device_n.get_colorname_string = devn_test_colorname;
        pcs->params.device_n.map->tint_transform = transform;
        return pcs;
    }
};

TEST_F(devn_space_fixture, SeparationKindsOnCmykAndRgbDevices) {
    // (tint 1 - 0.4) -> CMYK through a function: (t, 0, 0, 0).
    struct row {
        int comps;
        int kind;
        float tint;
        std::vector<int> want;   // the pixel; empty: through the alternate (checked below)
        int use_alt;
    };
    // Direct painting truncates when it scales to bytes: a tint of 0.5 is 127.5 and gives 127. For
    // kind all on RGB, a tint of 0.25 gives 1 - 0.25 = 0.75, or 191.25, hence 191.
    const row rows[] = {
        {4, kq_separation_type_named, 1.0f, {255, 0, 0, 0}, 0},   // Cyan paints component 0 only
        {4, kq_separation_type_named, 0.5f, {127, 0, 0, 0}, 0},
        {4, kq_separation_type_all, 0.5f, {127, 127, 127, 127}, 0},
        {3, kq_separation_type_all, 0.25f, {191, 191, 191}, 0},   // RGB: 1 - tint in all three
        {3, kq_separation_type_named, 0.6f, {}, 1},                // RGB: through the alternate
    };
    for (const row& r : rows) {
        use_device(r.comps);
        kq_color_space* pcs = separation(devn_cyan, r.kind, kq_cspace_new_DeviceCMYK(env.mem()));
        // Maps tint t to CMYK (t, 0, 0, 0). For the rows painted directly it has no part in the
        // expected pixel; the last row depends on it.
        kq_function_t* fn = devn_linear_fn(env.mem(), {0, 0, 0, 0}, {1, 0, 0, 0});
        ASSERT_EQ(kq_cspace_set_sepr_function(pcs, fn), 0);
        const std::vector<int> got = fill(pcs, {r.tint});
        EXPECT_EQ(pgs->component_map.use_alt_cspace, r.use_alt) << r.comps << " kind " << r.kind;
        EXPECT_EQ(pgs->component_map.num_colorants, r.comps);
        EXPECT_EQ(pgs->component_map.cspace_id, pcs->id);
        if (!r.want.empty()) {
            EXPECT_EQ(got, r.want) << r.comps << " kind " << r.kind << " tint " << r.tint;
        } else {
            // Repeats the path through the alternate by hand: the function's output for this tint
            // goes from the default CMYK profile to the default RGB one.
            const std::vector<int> want =
                devn_lcms_reference(devn_rom_profile(env.mem(), "default_cmyk.icc"),
                                    devn_rom_profile(env.mem(), "default_rgb.icc"), TYPE_CMYK_16, TYPE_RGB_16,
                                    {r.tint, 0, 0, 0}, 3);
            ASSERT_EQ(got.size(), 3u);
            for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], 1) << "component " << i;
            EXPECT_LT(got[0], 200);   // cyan ink takes red away
        }
        // The remapped device colour keeps the tint as its client colour.
        EXPECT_TRUE(pgs->color[0].device_color->client_color_valid);
        // Exact equality holds because the client colour must keep the tint as given, not a value
        // converted to device components and back.
        EXPECT_EQ(pgs->color[0].device_color->client_color.paint.values[0], r.tint);
        ASSERT_EQ(kq_setgray(pgs, 1.0), 0);   // drop the space before its function
        rc_decrement_cs(pcs, "test");
        kq_function_free(fn, true, env.mem());
    }
}

TEST_F(devn_space_fixture, SeparationOfKindNoneIsNullButKeepsItsTint) {
    use_device(4);
    kq_color_space* pcs = separation(devn_cyan, kq_separation_type_none, kq_cspace_new_DeviceCMYK(env.mem()));
    // Captured before the fill, so the comparison does not depend on what a new bitmap holds.
    const std::vector<int> before = pixel();
    EXPECT_EQ(fill(pcs, {0.7f}), before);   // nothing painted
    const kx_device_color* dc = pgs->color[0].device_color;
    // The device colour is null, which is why the page stays untouched, yet the tint must still be
    // readable from it. No tint transform was set, so reaching for the alternate would not work
    // here.
    EXPECT_TRUE(color_is_null(dc));
    EXPECT_TRUE(dc->client_color_valid);
    EXPECT_EQ(dc->client_color.paint.values[0], 0.7f);
    ASSERT_EQ(kq_setgray(pgs, 1.0), 0);
    rc_decrement_cs(pcs, "test");
}

TEST_F(devn_space_fixture, UnknownSeparationOnCmykAndBlackNamedOnCmyk) {
    use_device(4);
    // "Orange" is unknown to a CMYK device: through the alternate (identity link).
    kq_color_space* pcs = separation(devn_orange, kq_separation_type_named, kq_cspace_new_DeviceCMYK(env.mem()));
    // At full tint this gives (0, 0.5, 1, 0), so the expected bytes are 0, 127, 255, 0. The
    // tolerance of 1 covers the rounding of the ICC link.
    kq_function_t* fn = devn_linear_fn(env.mem(), {0, 0, 0, 0}, {0, 0.5f, 1, 0});
    ASSERT_EQ(kq_cspace_set_sepr_function(pcs, fn), 0);
    const std::vector<int> got = fill(pcs, {1.0f});
    EXPECT_EQ(pgs->component_map.use_alt_cspace, 1);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_NEAR(got[0], 0, 1);
    EXPECT_NEAR(got[1], 127, 1);
    EXPECT_NEAR(got[2], 255, 1);
    EXPECT_NEAR(got[3], 0, 1);
    ASSERT_EQ(kq_setgray(pgs, 1.0), 0);
    rc_decrement_cs(pcs, "test");
    kq_function_free(fn, true, env.mem());

    pcs = separation(devn_black, kq_separation_type_named, kq_cspace_new_DeviceCMYK(env.mem()));
    // No tint transform is set on this space, since Black is a colorant of the device and the tint
    // goes straight to it: 0.5 gives 127 in the fourth byte.
    EXPECT_EQ(fill(pcs, {0.5f}), (std::vector<int>{0, 0, 0, 127}));
    // color_map goes from the index of the space's colorant to the device component: colorant 0,
    // Black, lands on component 3.
    EXPECT_EQ(pgs->component_map.color_map[0], 3);
    ASSERT_EQ(kq_setgray(pgs, 1.0), 0);
    rc_decrement_cs(pcs, "test");
}

TEST_F(devn_space_fixture, DeviceNOnCmykAndRgbDevices) {
    use_device(4);
    // Cyan and Magenta are both CMYK colorants: painted directly.
    kq_color_space* pcs = cyan_orange(kq_cspace_new_DeviceCMYK(env.mem()), devn_cyan_orange_to_cmyk);
    // Renamed before the fill installs the space, so both colorants are found on the device.
    pcs->params.device_n.names[1] = devn_magenta;
    // The transform would have given 127, 127, 255, 0 for these tints. Getting 127, 255, 0, 0
    // shows that it was bypassed.
    EXPECT_EQ(fill(pcs, {0.5f, 1.0f}), (std::vector<int>{127, 255, 0, 0}));
    EXPECT_EQ(pgs->component_map.use_alt_cspace, 0);
    EXPECT_EQ(pgs->component_map.sep_type, kq_separation_type_named);
    // Setting gray drops the state's references to the space, so the decrement that follows
    // releases the last one. The other tests end their spaces the same way.
    ASSERT_EQ(kq_setgray(pgs, 1.0), 0);
    rc_decrement_cs(pcs, "test");

    // [Cyan Orange]: Orange is missing, so the alternate paints, yet the Cyan
    // entry of the map is filled.  CMYK alternate on a CMYK device: the
    // identity link.
    pcs = cyan_orange(kq_cspace_new_DeviceCMYK(env.mem()), devn_cyan_orange_to_cmyk);
    std::vector<int> got = fill(pcs, {0.5f, 1.0f});
    EXPECT_EQ(pgs->component_map.use_alt_cspace, 1);
    EXPECT_EQ(pgs->component_map.color_map[0], 0);
    EXPECT_EQ(pcs->params.device_n.use_alt_cspace, 1);
    // The transform turns (0.5, 1.0) into (0.5, 0.5, 1, 0), and 0.5 becomes 127 in a byte.
    const std::vector<int> want_cmyk = {127, 127, 255, 0};
    ASSERT_EQ(got.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], want_cmyk[i], 1) << "component " << i;
    ASSERT_EQ(kq_setgray(pgs, 1.0), 0);
    rc_decrement_cs(pcs, "test");

    // An RGB alternate on the CMYK device: against lcms2.
    pcs = cyan_orange(kq_cspace_new_DeviceRGB(env.mem()), devn_cyan_orange_to_rgb);
    got = fill(pcs, {0.5f, 1.0f});
    // The input is what devn_cyan_orange_to_rgb gives for (0.5, 1.0): red 1 - 0.5, green 1 - 0.5
    // and blue 1 - 1.
    std::vector<int> want = devn_lcms_reference(devn_rom_profile(env.mem(), "default_rgb.icc"),
                                                devn_rom_profile(env.mem(), "default_cmyk.icc"), TYPE_RGB_16,
                                                TYPE_CMYK_16, {0.5f, 0.5f, 0.0f}, 4);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], want[i], 1) << "component " << i;
    ASSERT_EQ(kq_setgray(pgs, 1.0), 0);
    rc_decrement_cs(pcs, "test");

    // On an RGB device every DeviceN space goes through its alternate.
    use_device(3);
    pcs = cyan_orange(kq_cspace_new_DeviceRGB(env.mem()), devn_cyan_orange_to_rgb);
    got = fill(pcs, {0.25f, 0.5f});
    EXPECT_EQ(pgs->component_map.use_alt_cspace, 1);
    ASSERT_EQ(got.size(), 3u);
    // The transform gives (0.75, 0.75, 0.5), and since alternate and device are both RGB the
    // values come through almost unchanged: 191, 191, 127.
    EXPECT_NEAR(got[0], 191, 1);
    EXPECT_NEAR(got[1], 191, 1);
    EXPECT_NEAR(got[2], 127, 1);
    ASSERT_EQ(kq_setgray(pgs, 1.0), 0);
    rc_decrement_cs(pcs, "test");
}

TEST_F(devn_space_fixture, DevicePixelDepthsValuesAndMasks) {
    kq_color_space* pcs = nullptr;
    // A refused depth must leave the caller's pointer alone, so pcs is still null after every
    // round.
    for (int depth : {0, 3, 5, 12, 33}) {
        EXPECT_EQ(kq_cspace_new_DevicePixel(env.mem(), &pcs, depth), kq_error_rangecheck) << depth;
        EXPECT_EQ(pcs, nullptr);
    }
    ASSERT_EQ(kq_cspace_new_DevicePixel(env.mem(), &pcs, 24), 0);
    EXPECT_EQ(pcs->params.pixel.depth, 24);
    rc_decrement_cs(pcs, "test");

    // With a depth of 8 the range is 0 to 2^8 - 1, so 300 is clamped to 255 and -4 to 0.
    ASSERT_EQ(kq_cspace_new_DevicePixel(env.mem(), &pcs, 8), 0);
    kq_client_color cc{};
    cc.paint.values[0] = 300.0f;
    kx_restrict_DevicePixel(&cc, pcs);
    EXPECT_EQ(cc.paint.values[0], 255.0f);
    cc.paint.values[0] = -4.0f;
    kx_restrict_DevicePixel(&cc, pcs);
    EXPECT_EQ(cc.paint.values[0], 0.0f);
    rc_decrement_cs(pcs, "test");

    // Values pass the 16-bit slot unchanged up to 65535 and are masked to
    // the device's depth, 32 included; larger values are refused.
    kx_device_memory dev32{};
    // This device is never installed in the state: the remap takes its device as an argument and
    // needs just its colour depth, so no bitmap is set up.
    kq_make_mem_device(&dev32, mem_devices[32], env.mem(), -1, nullptr);
    ASSERT_EQ(kq_cspace_new_DevicePixel(env.mem(), &pcs, 32), 0);
    struct value_row {
        float value;
        int code;
        kx_color_index want;
    } rows[] = {{200.0f, 0, 200}, {40000.0f, 0, 40000}, {65535.0f, 0, 65535}, {70000.0f, kq_error_rangecheck, 0}};
    for (const value_row& r : rows) {
        cc.paint.values[0] = r.value;
        kx_device_color dc{};
        EXPECT_EQ(kx_default_remap_color(&cc, pcs, &dc, pgs, &dev32, 0), r.code) << r.value;
        // The colour is looked at only on success, because a refused value leaves nothing
        // meaningful in dc.
        if (r.code == 0) {
            EXPECT_TRUE(color_is_pure(&dc));
            EXPECT_EQ(dc.colors.pure.color, r.want);
        }
    }
    kx_device_memory dev8{};
    kq_make_mem_device(&dev8, mem_devices[8], env.mem(), -1, nullptr);
    cc.paint.values[0] = 300.0f;   // not restricted here: masked by the device
    kx_device_color dc{};
    ASSERT_EQ(kx_default_remap_color(&cc, pcs, &dc, pgs, &dev8, 0), 0);
    // 300 - 256 = 44. Masking keeps the low 8 bits, whereas kx_restrict_DevicePixel above clamped
    // the same value to 255.
    EXPECT_EQ(dc.colors.pure.color, 300u & 0xff);
    rc_decrement_cs(pcs, "test");
}

TEST_F(devn_space_fixture, ConstructionRefusesUnsuitableAlternatesAndFunctions) {
    kq_color_space* pcs = nullptr;
    EXPECT_EQ(kq_cspace_new_Separation(&pcs, nullptr, env.mem()), kq_error_rangecheck);
    kq_color_space* pixel = nullptr;
    ASSERT_EQ(kq_cspace_new_DevicePixel(env.mem(), &pixel, 8), 0);
    // A raw pixel space cannot serve as an alternate. The refusal must also leave pcs null, with
    // no half-built space behind it.
    EXPECT_EQ(kq_cspace_new_DeviceN(&pcs, 2, pixel, env.mem()), kq_error_rangecheck);
    EXPECT_EQ(pcs, nullptr);
    rc_decrement_cs(pixel, "test");

    // One alternate serves both spaces. Each counts its own reference, so the local one can be
    // dropped as soon as both exist.
    kq_color_space* cmyk = kq_cspace_new_DeviceCMYK(env.mem());
    ASSERT_EQ(kq_cspace_new_DeviceN(&pcs, 2, cmyk, env.mem()), 0);
    kq_color_space* sep = nullptr;
    ASSERT_EQ(kq_cspace_new_Separation(&sep, cmyk, env.mem()), 0);
    rc_decrement_cs(cmyk, "test");
    EXPECT_EQ(kq_color_space_num_components(pcs), 2);
    kq_client_color cc{};
    // The initial colour of a DeviceN space is full tint, 1.0, in every component.
    pcs->type->init_color(&cc, pcs);
    EXPECT_EQ(cc.paint.values[0], 1.0f);
    EXPECT_EQ(cc.paint.values[1], 1.0f);

    // Both functions take one input. That suits the Separation but not the two-component DeviceN
    // space, and only the one with four outputs fits the CMYK alternate.
    kq_function_t* one_to_four = devn_linear_fn(env.mem(), {0, 0, 0, 0}, {1, 1, 1, 1});
    kq_function_t* one_to_three = devn_linear_fn(env.mem(), {0, 0, 0}, {1, 1, 1});
    // Wrong number of inputs (DeviceN of 2) or outputs (alternate of 4).
    EXPECT_EQ(kq_cspace_set_devn_function(pcs, one_to_four), kq_error_rangecheck);
    EXPECT_EQ(kq_cspace_set_sepr_function(sep, one_to_three), kq_error_rangecheck);
    EXPECT_EQ(kq_cspace_set_sepr_function(pcs, one_to_four), kq_error_rangecheck);   // not a Separation
    // The refused calls must not have left a function behind in the map.
    EXPECT_EQ(kq_cspace_get_sepr_function(sep), nullptr);
    ASSERT_EQ(kq_cspace_set_sepr_function(sep, one_to_four), 0);
    EXPECT_EQ(kq_cspace_get_sepr_function(sep), one_to_four);
    // The getter checks the kind of the space, so a Separation gives nothing here even though its
    // transform is a function.
    EXPECT_EQ(kq_cspace_get_devn_function(sep), nullptr);
    // The function is the map's transform: a tint of 0.25 gives 0.25 four times.
    float out[4] = {};
    const float in = 0.25f;
    const kq_device_n_map* map = sep->params.separation.map;
    // Calls the transform as the colour code would, passing the map's own data pointer. With c0 =
    // 0, c1 = 1 and an exponent of 1 the output equals the input exactly.
    ASSERT_EQ(map->tint_transform(&in, out, pgs, map->tint_transform_data), 0);
    EXPECT_EQ(out[3], 0.25f);

    // The maps refer to a function without owning it, so the spaces go first and the functions are
    // freed by the test.
    rc_decrement_cs(sep, "test");
    rc_decrement_cs(pcs, "test");
    kq_function_free(one_to_four, true, env.mem());
    kq_function_free(one_to_three, true, env.mem());
}

TEST_F(devn_space_fixture, AttributeSpacesNeedASavedDeviceNSpace) {
    use_device(4);
    EXPECT_EQ(kq_attachattributecolorspace(devn_orange, pgs), kq_error_rangecheck);   // no saved DeviceN
    kq_color_space* devn = cyan_orange(kq_cspace_new_DeviceCMYK(env.mem()), devn_cyan_orange_to_cmyk);
    ASSERT_EQ(kq_setcolorspace(pgs, devn), 0);
    // The save puts the DeviceN space into the saved level, which is where
    // kq_attachattributecolorspace looks for it. The attribute's own space must then be made
    // current in the inner level before the call.
    ASSERT_EQ(kq_gsave(pgs), 0);
    kq_color_space* sep = separation(devn_orange, kq_separation_type_named, kq_cspace_new_DeviceCMYK(env.mem()));
    ASSERT_EQ(kq_setcolorspace(pgs, sep), 0);
    ASSERT_EQ(kq_attachattributecolorspace(devn_orange, pgs), 0);
    // Both entries refer to the same current space under different names. Each call puts its entry
    // at the head of the list, so Cyan comes before Orange.
    ASSERT_EQ(kq_attachattributecolorspace(devn_cyan, pgs), 0);
    kq_color_space* current_devn = pgs->saved->color[0].color_space;
    const kq_device_n_attributes* a = current_devn->params.device_n.colorants;
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->colorant_name, static_cast<kq_separation_name>(devn_cyan));   // the newest first
    ASSERT_NE(a->next, nullptr);
    EXPECT_EQ(a->next->colorant_name, static_cast<kq_separation_name>(devn_orange));
    // This has to be checked before the restore, while the Separation is still the current space.
    // The entry shares that space by a counted reference instead of copying it.
    EXPECT_EQ(a->cspace, pgs->color[0].color_space);
    ASSERT_EQ(kq_grestore(pgs), 0);
    ASSERT_EQ(kq_setgray(pgs, 1.0), 0);
    rc_decrement_cs(sep, "test");
    rc_decrement_cs(devn, "test");   // the entries and their spaces go with the space (leak check)
}

TEST_F(devn_space_fixture, OverprintSetUpOfTheNamedComponents) {
    use_device(4);
    pgs->overprint = 1;
    kq_color_space* sep = separation(devn_black, kq_separation_type_named, kq_cspace_new_DeviceCMYK(env.mem()));
    // The space must be installed before its parameters are asked for, since drawn_comps is built
    // from the component map.
    ASSERT_EQ(kq_setcolorspace(pgs, sep), 0);
    kq_overprint_params_t params{};
    ASSERT_EQ(kx_Separation_overprint_params(sep, pgs, &params), 0);
    EXPECT_EQ(params.retain_any_comps, 1);
    EXPECT_EQ(params.retain_spot_comps, 0);
    // Black is component 3 of the device, so its mask is 1 << 3 = 8. The other three components
    // are retained.
    EXPECT_EQ(params.drawn_comps, 1u << 3);
    // A Separation of kind all draws every component, so there is nothing to retain.
    sep->params.separation.sep_type = kq_separation_type_all;
    ASSERT_EQ(kx_Separation_overprint_params(sep, pgs, &params), 0);
    EXPECT_EQ(params.retain_any_comps, 0);

    kq_color_space* devn = cyan_orange(kq_cspace_new_DeviceCMYK(env.mem()), devn_cyan_orange_to_cmyk);
    devn->params.device_n.names[1] = devn_black;
    ASSERT_EQ(kq_setcolorspace(pgs, devn), 0);
    ASSERT_EQ(kx_DeviceN_overprint_params(devn, pgs, &params), 0);
    EXPECT_EQ(params.retain_any_comps, 1);
    // Cyan is component 0 and Black component 3, giving the mask 1 + 8 = 9.
    EXPECT_EQ(params.drawn_comps, (1u << 0) | (1u << 3));
    EXPECT_EQ(pgs->effective_overprint_mode, 0);
    // Overprint is switched off before the gray space is set, so that the cleanup runs without it.
    pgs->overprint = 0;
    ASSERT_EQ(kq_setgray(pgs, 1.0), 0);
    rc_decrement_cs(sep, "test");
    rc_decrement_cs(devn, "test");
}

TEST_F(devn_space_fixture, BandListFormWritesFunctionsOnly) {
    std::vector<std::uint8_t> buf(4096);
    // Serializes a space into the shared buffer and returns the number of bytes written, with the
    // result code passed out separately so that refusals can be checked too. Each call starts
    // again at the front of buf, so the bytes must be examined before the next call.
    auto written = [&](const kq_color_space* pcs, int* code) {
        stream s;
        s_init(&s, env.mem());
        swrite_string(&s, buf.data(), static_cast<std::uint32_t>(buf.size()));
        *code = pcs->type->serialize(pcs, &s);
        return static_cast<std::size_t>(stell(&s));
    };
    kq_color_space* sep = separation(devn_cyan, kq_separation_type_named, kq_cspace_new_DeviceCMYK(env.mem()));
    // A plain procedure has no form that can be written to the band list, so serialization must
    // report an error even though the transform works for painting.
    sep->params.separation.map->tint_transform = devn_cyan_orange_to_cmyk;   // not a function
    int code = 0;
    written(sep, &code);
    EXPECT_EQ(code, kq_error_unregistered);

    kq_function_t* fn = devn_linear_fn(env.mem(), {0, 0, 0, 0}, {1, 0, 0, 0});
    ASSERT_EQ(kq_cspace_set_sepr_function(sep, fn), 0);
    const std::size_t n = written(sep, &code);
    ASSERT_EQ(code, 0);
    int fcode = 0;
    // The function is serialized on its own to learn its length and bytes, which are then looked
    // for inside the space's output.
    const std::vector<std::uint8_t> fbytes = testing::fnt_serialize(fn, env.mem(), &fcode);
    ASSERT_EQ(fcode, 0);
    // type, name, alternate's type, the function, the kind.
    ASSERT_EQ(n, 4 + 8 + 4 + fbytes.size() + 4);
    // The fields are copied out with memcpy because the 8-byte name starts at offset 4. The layout
    // is type at 0, name at 4, alternate's type at 12, function from 16 and kind in the last 4
    // bytes.
    std::int32_t type = 0, alt_type = 0, kind = 0;
    std::uint64_t name = 0;
    std::memcpy(&type, buf.data(), 4);
    std::memcpy(&name, buf.data() + 4, 8);
    std::memcpy(&alt_type, buf.data() + 12, 4);
    std::memcpy(&kind, buf.data() + n - 4, 4);
    EXPECT_EQ(type, kq_color_space_index_Separation);
    EXPECT_EQ(name, static_cast<std::uint64_t>(devn_cyan));
    EXPECT_EQ(alt_type, kq_color_space_index_DeviceCMYK);
    EXPECT_EQ(kind, kq_separation_type_named);
    EXPECT_EQ(std::vector<std::uint8_t>(buf.begin() + 16, buf.begin() + 16 + long(fbytes.size())), fbytes);
    rc_decrement_cs(sep, "test");
    kq_function_free(fn, true, env.mem());

    kq_color_space* pixel = nullptr;
    ASSERT_EQ(kq_cspace_new_DevicePixel(env.mem(), &pixel, 16), 0);
    // Four bytes for the type and four for the depth.
    ASSERT_EQ(written(pixel, &code), 8u);
    EXPECT_EQ(code, 0);
    std::int32_t depth = 0;
    std::memcpy(&depth, buf.data() + 4, 4);
    EXPECT_EQ(depth, 16);
    rc_decrement_cs(pixel, "test");
}

// A DeviceN space whose colorants a DeviceN profile of the manager holds in
// another order: the profile becomes the alternate and the client colour is
// put into the profile's channel order (a three-cycle here).
int devn_no_transform(const float*, float* out, const kq_imager_state*, const void*) {
    // Gives no ink at all for any tint. If the profile were not used in place of this transform,
    // the fill could not match the strongly coloured reference.
    out[0] = out[1] = out[2] = out[3] = 0.0f;
    return 0;
}

TEST_F(devn_space_fixture, DeviceNProfileReordersTheClientColour) {
    use_device(3);
    ASSERT_EQ(kqicc_set_profile(pgs->icc_manager, "ps_cmyk.icc", 11, kqicc_match_devicen), 0);
    kq_color_space* pcs = nullptr;
    // The gray alternate is made inline, so its only other handle is base_space. The next line
    // drops the creator's reference through it, and must do so before the fill, because
    // installation replaces base_space with the profile's space.
    ASSERT_EQ(kq_cspace_new_DeviceN(&pcs, 4, kq_cspace_new_DeviceGray(env.mem()), env.mem()), 0);
    rc_decrement_cs(pcs->base_space, "test");
    kq_device_n_params& p = pcs->params.device_n;
    p.names[0] = devn_magenta;
    p.names[1] = 4;   // Yellow
    p.names[2] = devn_cyan;
    p.names[3] = devn_black;
    p.get_colorname_string = devn_test_colorname;
    p.map->tint_transform = devn_no_transform;
    // The tints follow the space's order: Magenta 0.2, Yellow 0.5, Cyan 0.9, Black 0. Put into the
    // profile's order of Cyan, Magenta, Yellow, Black they become (0.9, 0.2, 0.5, 0), the input of
    // the reference below.
    const std::vector<int> got = fill(pcs, {0.2f, 0.5f, 0.9f, 0.0f});
    ASSERT_NE(pcs->icc_profile, nullptr);
    EXPECT_EQ(pcs->icc_profile->reorder_needed, 1);
    // Entry i is the profile channel of the space's colorant i: Magenta goes to 1, Yellow to 2,
    // Cyan to 0. Applied the wrong way round, the order would give (0.5, 0.9, 0.2, 0), a mistake
    // that a simple swap of two colorants would not reveal.
    EXPECT_EQ(pcs->icc_profile->colorant_order[0], 1);
    EXPECT_EQ(pcs->icc_profile->colorant_order[1], 2);
    EXPECT_EQ(pcs->icc_profile->colorant_order[2], 0);
    EXPECT_EQ(pcs->base_space->type->index, kq_color_space_index_ICC);   // the profile replaced the gray alternate
    const std::vector<int> want = devn_lcms_reference(devn_rom_profile(env.mem(), "ps_cmyk.icc"),
                                                      devn_rom_profile(env.mem(), "default_rgb.icc"), TYPE_CMYK_16,
                                                      TYPE_RGB_16, {0.9f, 0.2f, 0.5f, 0.0f}, 3);
    ASSERT_EQ(got.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], 1) << "component " << i;

    // A space naming a colorant the profile lacks finds none.
    p.names[3] = devn_orange;
    // All the names must match, so changing one of the four is enough to rule the profile out. The
    // lookup is called directly, without installing the space again.
    EXPECT_EQ(kqicc_finddevicen(pcs, pgs->icc_manager), nullptr);
    ASSERT_EQ(kq_setgray(pgs, 1.0), 0);
    rc_decrement_cs(pcs, "test");
}

TEST_F(devn_space_fixture, NamedColourDataGoesBeforeTheTintTransform) {
    use_device(3);
    char tmpl[] = "/tmp/corvane_devn_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string file = std::string(tmpl) + "/named.dat";
    {
        // The data names Orange and nothing else, so the second half of the test can use Magenta
        // as a name that is not found.
        std::FILE* f = std::fopen(file.c_str(), "wb");
        std::fputs("1;\r\nOrange,70,40,70;", f);
        std::fclose(f);
    }
    // The file is deleted right after this call, so the data must already have been read into
    // memory by then.
    ASSERT_EQ(kqicc_set_profile(pgs->icc_manager, file.c_str(), int(file.size()), kqicc_match_named_color), 0);
    std::remove(file.c_str());
    rmdir(tmpl);
    kq_color_space* pcs = separation(devn_orange, kq_separation_type_named, kq_cspace_new_DeviceCMYK(env.mem()));
    kq_function_t* fn = devn_linear_fn(env.mem(), {0, 0, 0, 0}, {0, 0, 0, 1});   // black, if it were used
    ASSERT_EQ(kq_cspace_set_sepr_function(pcs, fn), 0);
    const std::vector<int> got = fill(pcs, {1.0f});
    std::uint16_t v[4] = {};
    const kqicc_rendering_param params = kx_icc_color_params(pgs);
    // The reference asks the named-colour lookup directly, with the same tint, device profile and
    // rendering parameters as the fill. The results are 16-bit, so the shift by 8 below brings
    // them down to bytes.
    ASSERT_EQ(kqicc_transform_named_color(1.0f, "Orange", 6, v, pgs, mdev, mdev->icc_profile, &params), 0);
    ASSERT_EQ(got.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], v[i] >> 8, 1) << "component " << i;
    EXPECT_GT(got[0], 150);   // an orange, not the transform's black
    ASSERT_EQ(kq_setgray(pgs, 1.0), 0);
    rc_decrement_cs(pcs, "test");

    // A name the data lacks goes through the tint transform.
    pcs = separation(devn_magenta, kq_separation_type_named, kq_cspace_new_DeviceCMYK(env.mem()));
    // The same function serves a second space, so it is freed only after this one is gone as well.
    ASSERT_EQ(kq_cspace_set_sepr_function(pcs, fn), 0);
    const std::vector<int> black = fill(pcs, {1.0f});
    // The transform gives full black ink, which the ICC conversion to RGB may render as a dark
    // gray, so the check sets a ceiling instead of asking for zero.
    for (int c : black) EXPECT_LT(c, 60);
    ASSERT_EQ(kq_setgray(pgs, 1.0), 0);
    rc_decrement_cs(pcs, "test");
    kq_function_free(fn, true, env.mem());
}

// Lab alternates take L / 100 and (a + 128) / 255, (b + 128) / 255; a
// PostScript CIE alternate converts through its ICC equivalent.  Either way
// the fill equals a fill of the alternate itself with those values.
int devn_to_lab(const float* in, float* out, const kq_imager_state*, const void*) {
    // The outputs are in Lab units: a full tint gives L 60, a 40, b -30. Scaling them for the link
    // is left to the code that paints through the alternate.
    out[0] = 60.0f * in[0];
    out[1] = 40.0f * in[0];
    out[2] = -30.0f * in[0];
    return 0;
}
int devn_to_abc(const float* in, float* out, const kq_imager_state*, const void*) {
    // At full tint this gives (0.3, 0.6, 0.2), exactly the values that the test later fills with
    // directly.
    out[0] = 0.3f * in[0];
    out[1] = 0.6f * in[0];
    out[2] = 0.2f;
    return 0;
}

TEST_F(devn_space_fixture, LabAndCieAlternates) {
    use_device(3);
    ASSERT_NE(pgs->icc_manager->lab_default, nullptr);
    kq_color_space* lab = nullptr;
    ASSERT_EQ(kq_cspace_build_ICC(&lab, nullptr, env.mem()), 0);
    lab->icc_profile = pgs->icc_manager->lab_default;
    // A shared profile: one count for the reference, one for the free procedure.
    kqicc_profile_reference(lab->icc_profile, 2);
    ASSERT_EQ(lab->icc_profile->data_space, kqicc_space_lab);
    // The separation helper drops one reference to its alternate, so one more is taken here to
    // keep lab alive for the direct remap after the Separation is gone.
    rc_increment_cs(lab);
    kq_color_space* pcs = separation(devn_orange, kq_separation_type_named, lab);
    pcs->params.separation.map->tint_transform = devn_to_lab;
    const std::vector<int> got = fill(pcs, {1.0f});
    ASSERT_EQ(kq_setgray(pgs, 1.0), 0);
    rc_decrement_cs(pcs, "test");
    // The Lab space's own remap takes L, a, b in their units.
    kq_client_color cc{};
    cc.paint.values[0] = 60.0f, cc.paint.values[1] = 40.0f, cc.paint.values[2] = -30.0f;
    kx_device_color dc{};
    ASSERT_EQ(kx_remap_ICC(&cc, lab, &dc, pgs, mdev, 0), 0);
    ASSERT_TRUE(color_is_pure(&dc));
    const kx_color_index c = dc.colors.pure.color;
    // Splits the 24-bit pixel into red, green and blue, red in the top byte, to match the byte
    // order that pixel returns.
    const std::vector<int> direct = {int(c >> 16) & 0xff, int(c >> 8) & 0xff, int(c) & 0xff};
    ASSERT_EQ(got.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], direct[i], 1) << "component " << i;
    EXPECT_GT(got[0], got[1] + 40);   // a purple: L 60, a 40, b -30
    rc_decrement_cs(lab, "test");

    kq_color_space* abc = nullptr;
    ASSERT_EQ(kq_cspace_build_CIEABC(&abc, nullptr, env.mem()), 0);
    // As with lab, the extra count keeps abc usable once separation has taken over one reference.
    rc_increment_cs(abc);
    pcs = separation(devn_orange, kq_separation_type_named, abc);
    pcs->params.separation.map->tint_transform = devn_to_abc;
    const std::vector<int> got_abc = fill(pcs, {1.0f});
    // Painting through the alternate must have built the ICC equivalent of the CIE space and
    // stored it on abc itself.
    ASSERT_NE(abc->icc_equivalent, nullptr);
    ASSERT_EQ(kq_setgray(pgs, 1.0), 0);
    rc_decrement_cs(pcs, "test");
    const std::vector<int> direct_abc = fill(abc, {0.3f, 0.6f, 0.2f});
    // No tolerance is needed: both fills send the same three values through the same CIE space, so
    // the bytes must agree exactly.
    EXPECT_EQ(got_abc, direct_abc);
    ASSERT_EQ(kq_setgray(pgs, 1.0), 0);
    rc_decrement_cs(abc, "test");
}

}  // namespace
}  // namespace corvane
