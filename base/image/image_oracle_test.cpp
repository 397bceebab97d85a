// The image renderers against independent implementations: the Mitchell
// enlargement against pixman's separable convolution with its cubic
// (Mitchell-Netravali) kernel, colour rows through a converting link against
// lcms2's own transform of the same pixels and profiles, and the reduction
// for 1-bit devices keeping the darkest pixel of each cell.
#include <gtest/gtest.h>

#include <lcms2.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/color/cmap_procs.h"
#include "base/color/color_encode.h"
#include "base/color/dc_pure.h"
#include "base/color/icc_manager_cspace.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/device/mem_device.h"
#include "base/image/image_enum.h"
#include "base/image/image_render.h"
#include "base/image/image_scale.h"
#include "base/image/image_test_support.h"
#include "base/state/gstate.h"
#include "base/stream/file_stream.h"
#include "base/stream/iodev.h"
#include "base/stream/stream.h"
#include "base/testing/test_env.h"

#ifdef CORVANE_HAVE_PIXMAN
#include <pixman.h>
#endif

namespace corvane {
namespace {

// A linear congruential generator, so a given seed yields the same bytes on every run and a
// failing comparison can be repeated. The arithmetic is unsigned and wraps without undefined
// behaviour.
std::vector<std::uint8_t> oracle_random(std::size_t n, unsigned seed) {
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) {
        seed = seed * 1103515245u + 12345u;
        // Bits 16 to 23 are taken because the low bits of such a generator cycle quickly: with an
        // odd multiplier and an odd increment, bit 0 merely alternates.
        b = static_cast<std::uint8_t>(seed >> 16);
    }
    return v;
}

// Holds the I/O device setup and the graphics state that the tests draw with, and the two ways
// they reach the code under test: scale() drives the scaling filter directly, while draw() goes
// through the whole image enumerator. TearDown undoes SetUp in reverse, freeing the state before
// the I/O devices and the base environment last.
struct ImageOracle : testing::env_fixture {
    kq_state* pgs = nullptr;
    void SetUp() override {
        ASSERT_EQ(kq_iodev_init(env.mem()), 0);
        pgs = kq_state_alloc(env.mem());
        ASSERT_NE(pgs, nullptr);
    }
    void TearDown() override {
        // TearDown also runs after a failed assertion in SetUp, so the state may still be null
        // here.
        if (pgs) kq_state_free_chain(pgs);
        kq_iodev_finit(env.mem());
        env_fixture::TearDown();
    }
    kq_memory_t* mem() { return env.mem(); }

    // Runs the scaling filter over the whole input at once; 8-bit output.
    std::vector<std::uint8_t> scale(const kx_image_scale_params& p, const std::vector<std::uint8_t>& input) {
        // The filter is driven by hand through its template. The parameters are copied in after
        // set_defaults, which could otherwise overwrite them, and before init.
        const stream_template* t = &s_IScale_template;
        stream_state* st = s_alloc_state(mem(), t->stype, "oracle scale state");
        // ASSERT macros need a function returning void, so the check is an EXPECT followed by an
        // explicit return.
        EXPECT_NE(st, nullptr);
        if (!st) return {};
        s_init_state(st, t, mem());
        t->set_defaults(st);
        *kx_scale_params_of(st) = p;
        EXPECT_EQ(t->init(st), 0);
        std::vector<std::uint8_t> out;
        std::vector<std::uint8_t> window(4096);
        std::size_t off = 0;
        // The bound turns a filter that neither advances nor finishes into a wrong result instead
        // of an endless loop.
        for (int guard = 0; guard < 100000; ++guard) {
            const bool last = true;
            // A stream cursor's ptr rests on the byte before the next one and its limit on the
            // last byte. With 100 input bytes and off at 40, ptr is at index 39 and limit at 99,
            // which leaves 60 bytes to read.
            stream_cursor_read r{input.data() + off - 1, input.data() + input.size() - 1};
            stream_cursor_write w{window.data() - 1, window.data() + window.size() - 1};
            const int status = t->process(st, &r, &w, last);
            // The distance ptr moved is the number of bytes consumed; input the filter left over
            // is offered again in the next round.
            off += static_cast<std::size_t>(r.ptr - (input.data() + off - 1));
            out.insert(out.end(), window.data(), w.ptr + 1);
            // Any negative status ends the loop, without a message of its own; the caller notices
            // lost output by the size of the result. A zero status ends it only when the input is
            // used up and this round wrote nothing, since the filter may still hold rows to
            // deliver after its last read.
            if (status < 0 || (status == 0 && r.ptr == r.limit && w.ptr == window.data() - 1)) break;
        }
        t->release(st);
        kq_free_object(mem(), st, "oracle scale state");
        return out;
    }

    // Draws a w x h image of 8- or 16-bit samples at one device pixel per sample.
    int draw(kx_device* dev, kq_color_space* pcs, int w, int h, const std::vector<std::uint8_t>& data, int bps,
             bool interpolate = false, const kq_matrix& ctm = kq_matrix{1, 0, 0, 1, 0, 0}) {
        kq_image1_t im;
        kq_image_t_init(&im, pcs);
        im.Width = w;
        im.Height = h;
        im.BitsPerComponent = bps;
        im.Interpolate = interpolate;
        // With an identity ImageMatrix the ctm alone places the image: a scale of 0.5 with an
        // offset of 2 puts 16 samples on device pixels 2 to 9.
        im.ImageMatrix = kq_matrix{1, 0, 0, 1, 0, 0};
        kx_image_enum* penum = nullptr;
        int code = kx_image_enum_alloc(&im, nullptr, mem(), &penum);
        if (code < 0) return code;
        kx_device_color black;
        set_nonclient_dev_color(&black, 1);
        code = kx_image_enum_begin(dev, pgs, &ctm, &im, &black, nullptr, mem(), penum);
        if (code < 0) return code;
        // The components are interleaved, so there is a single plane, and the row stride is the
        // data size divided by the height: 64 RGB pixels of 16 bits in one row give 384 bytes.
        const std::uint8_t* planes[1] = {data.data()};
        code = kx_image_data(penum, planes, 0, static_cast<std::uint32_t>(data.size() / static_cast<std::size_t>(h)), h);
        // The enumerator is ended even when the data call failed, and is told which it was. The
        // data call's error then takes precedence over the code from ending.
        const int end = kx_image_end(penum, code >= 0);
        return code < 0 ? code : end;
    }
};

#ifdef CORVANE_HAVE_PIXMAN
// pixman enlarges an x8r8g8b8 image by 3 with the cubic separable convolution.
std::vector<std::array<int, 3>> pixman_enlarge3(const std::vector<std::array<int, 3>>& src, int w, int h) {
    std::vector<std::uint32_t> in(static_cast<std::size_t>(w * h));
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = (static_cast<std::uint32_t>(src[i][0]) << 16) | (static_cast<std::uint32_t>(src[i][1]) << 8) |
                static_cast<std::uint32_t>(src[i][2]);
    const int ow = 3 * w, oh = 3 * h;
    std::vector<std::uint32_t> out(static_cast<std::size_t>(ow * oh));
    // pixman works directly in the two vectors, so they must outlive the images and keep their
    // size until both are released. The stride is in bytes, hence the factor 4.
    pixman_image_t* s = pixman_image_create_bits(PIXMAN_x8r8g8b8, w, h, in.data(), 4 * w);
    pixman_image_t* d = pixman_image_create_bits(PIXMAN_x8r8g8b8, ow, oh, out.data(), 4 * ow);
    pixman_transform_t t;
    // A pixman transform maps destination to source, so enlarging by 3 takes a scale of 1/3: the
    // centre of output pixel 4, at 4.5, reads the source at 1.5, the centre of pixel 1.
    pixman_transform_init_scale(&t, pixman_double_to_fixed(1.0 / 3), pixman_double_to_fixed(1.0 / 3));
    pixman_image_set_transform(s, &t);
    // Beyond the border the nearest edge pixel is repeated; without this, pixman would blend in
    // transparent black there.
    pixman_image_set_repeat(s, PIXMAN_REPEAT_PAD);
    int n = 0;
    // The impulse sample kernels leave the cubic as the only filter in effect. The two sixes are
    // subsample bits, giving 64 filter phases per axis.
    pixman_fixed_t* params = pixman_filter_create_separable_convolution(
        &n, pixman_double_to_fixed(1.0 / 3), pixman_double_to_fixed(1.0 / 3), PIXMAN_KERNEL_CUBIC,
        PIXMAN_KERNEL_CUBIC, PIXMAN_KERNEL_IMPULSE, PIXMAN_KERNEL_IMPULSE, 6, 6);
    // pixman keeps its own copy of the parameters, so the array can be freed at once.
    pixman_image_set_filter(s, PIXMAN_FILTER_SEPARABLE_CONVOLUTION, params, n);
    std::free(params);
    pixman_image_composite32(PIXMAN_OP_SRC, s, nullptr, d, 0, 0, 0, 0, 0, 0, ow, oh);
    pixman_image_unref(s);
    pixman_image_unref(d);
    std::vector<std::array<int, 3>> v;
    for (std::uint32_t px : out)
        v.push_back({static_cast<int>((px >> 16) & 255), static_cast<int>((px >> 8) & 255), static_cast<int>(px & 255)});
    return v;
}

// Enlarges the same random pixels by 3 with the scaling filter and with pixman, once with one
// component and once with three, and compares the results component by component.
TEST_F(ImageOracle, MitchellEnlargementMatchesPixmanCubicConvolution) {
    constexpr int w = 10, h = 8;
    for (const int comps : {1, 3}) {
        SCOPED_TRACE(comps == 1 ? "gray" : "rgb");
        const std::vector<std::uint8_t> input = oracle_random(static_cast<std::size_t>(w * h * comps), 41u + comps);
        kx_image_scale_params p{};
        p.components = comps;
        p.in_bits = 8;
        p.in_max = 255;
        p.in_width = p.full_width_in = w;
        p.in_height = p.full_height_in = h;
        p.out_bits = 8;
        p.out_max = 255;
        p.out_width = p.full_width_out = 3 * w;
        p.out_height = p.full_height_out = 3 * h;
        p.additive = 1;
        const std::vector<std::uint8_t> ours = scale(p, input);
        // Nine output pixels per input pixel: 720 bytes for gray and 2160 for RGB. The comparison
        // below indexes by this size, so a mismatch must stop the test.
        ASSERT_EQ(ours.size(), static_cast<std::size_t>(9 * w * h * comps));
        std::vector<std::array<int, 3>> src;
        for (int i = 0; i < w * h; ++i) {
            const std::uint8_t* q = &input[static_cast<std::size_t>(i * comps)];
            // A gray sample is repeated in all three channels so that one pixman routine serves
            // both cases; only the first channel is compared then.
            src.push_back(comps == 1 ? std::array<int, 3>{q[0], q[0], q[0]} : std::array<int, 3>{q[0], q[1], q[2]});
        }
        const std::vector<std::array<int, 3>> ref = pixman_enlarge3(src, w, h);
        // Two source pixels from each border: the two treat edges differently.
        for (int y = 6; y < 3 * h - 6; ++y)
            for (int x = 6; x < 3 * w - 6; ++x)
                for (int c = 0; c < comps; ++c) {
                    const int got = ours[static_cast<std::size_t>((y * 3 * w + x) * comps + c)];
                    const int want = ref[static_cast<std::size_t>(y * 3 * w + x)][static_cast<std::size_t>(c)];
                    // Two levels of difference are allowed. Enlarging by 3 needs phases at thirds
                    // of a pixel, which pixman's 64 phases can only approximate.
                    EXPECT_LE(std::abs(got - want), 2) << x << "," << y << " component " << c;
                }
    }
}
#endif

// Draws a 16 x 16 gray image at half size on a 1-bit device, so that each 2 x 2 cell becomes one
// pixel, which must be set exactly when the cell holds a black sample.
TEST_F(ImageOracle, HalvingOnAOneBitDeviceKeepsTheDarkestPixelOfEachCell) {
    image_testing::space gray(kq_cspace_new_DeviceGray(mem()));
    constexpr int n = 16;
    // White, with one black pixel at a random place in half of the 2 x 2 cells.
    std::vector<std::uint8_t> data(n * n, 255);
    const std::vector<std::uint8_t> pick = oracle_random(n * n / 4, 9);
    std::vector<bool> dark(n * n / 4);
    for (int cy = 0; cy < n / 2; ++cy)
        for (int cx = 0; cx < n / 2; ++cx) {
            // One random byte decides a cell: bit 4 set leaves it white, otherwise bit 0 picks the
            // row and bit 1 the column of the black sample. For cx 3, cy 1 and r 0x02, that is row
            // 2, column 7, or data[39], and dark[11] is set.
            const std::uint8_t r = pick[static_cast<std::size_t>(cy * n / 2 + cx)];
            if (r & 0x10) continue;
            dark[static_cast<std::size_t>(cy * n / 2 + cx)] = true;
            data[static_cast<std::size_t>((2 * cy + (r & 1)) * n + 2 * cx + ((r >> 1) & 1))] = 0;
        }
    // The 8 x 8 result lands on pixels 2 to 9 of a 12 x 12 page, leaving a margin of two pixels
    // all round.
    image_testing::gray_device d(mem(), 1, 12, 12);
    ASSERT_EQ(draw(&d.md, gray.pcs, n, n, data, 8, true, kq_matrix{0.5f, 0, 0, 0.5f, 2, 2}), 0) << env.err();
    for (int cy = 0; cy < n / 2; ++cy)
        for (int cx = 0; cx < n / 2; ++cx)
            EXPECT_EQ(d.get(2 + cx, 2 + cy), dark[static_cast<std::size_t>(cy * n / 2 + cx)] ? 1 : 0) << cx << "," << cy;
    // These pixels touch the image diagonally at two opposite corners and must stay clear, which
    // shows that it did not spill over there.
    EXPECT_EQ(d.get(1, 1), 0);
    EXPECT_EQ(d.get(10, 10), 0);
    // Gives up the device's reference to the profile; clearing the pointer keeps it from being
    // reached through the device again.
    rc_decrement(d.md.icc_profile, "test");
    d.md.icc_profile = nullptr;
}

// ---- Colour rows against lcms2 ---------------------------------------------------

std::vector<std::uint8_t> oracle_rom_profile(kq_memory_t* mem, const char* name) {
    // Stays empty when the profile cannot be opened; otherwise it grows by up to 4096 bytes per
    // read until a read returns nothing.
    std::vector<std::uint8_t> out;
    const std::string path = std::string("%rom%iccprofiles/") + name;
    stream* s = sfopen(path.c_str(), "rb", mem);
    if (!s) return out;
    std::uint8_t buf[4096];
    std::size_t n;
    while ((n = sfread(buf, 1, sizeof buf, s)) > 0) out.insert(out.end(), buf, buf + n);
    sfclose(s);
    return out;
}

// lcms2 transforms the pixels with the link's intent and flags, 8 or 16
// bits per sample.
std::vector<int> oracle_lcms(const std::vector<std::uint8_t>& src, const std::vector<std::uint8_t>& dst,
                             cmsUInt32Number in_format, cmsUInt32Number out_format, const void* in,
                             int pixels, int out_n, int bytes) {
    cmsHPROFILE s = cmsOpenProfileFromMem(src.data(), static_cast<cmsUInt32Number>(src.size()));
    cmsHPROFILE d = cmsOpenProfileFromMem(dst.data(), static_cast<cmsUInt32Number>(dst.size()));
    // Intent, black point compensation and precalculation all affect the numbers, so they have to
    // change together with the settings of the link under test.
    cmsHTRANSFORM xf = cmsCreateTransform(s, in_format, d, out_format, INTENT_RELATIVE_COLORIMETRIC,
                                          cmsFLAGS_HIGHRESPRECALC | cmsFLAGS_BLACKPOINTCOMPENSATION);
    // Both buffers get the full count of samples, but only the one matching the sample size is
    // written. If no transform could be made, the result keeps its full length and holds zeros.
    std::vector<std::uint8_t> out8(static_cast<std::size_t>(pixels * out_n));
    std::vector<std::uint16_t> out16(static_cast<std::size_t>(pixels * out_n));
    if (xf) {
        cmsDoTransform(xf, in, bytes == 1 ? static_cast<void*>(out8.data()) : static_cast<void*>(out16.data()),
                       static_cast<cmsUInt32Number>(pixels));
        cmsDeleteTransform(xf);
    }
    cmsCloseProfile(s);
    cmsCloseProfile(d);
    std::vector<int> out;
    // 16-bit results are cut to their high byte, not rounded: 0x12FF becomes 0x12.
    for (std::size_t i = 0; i < out8.size(); ++i) out.push_back(bytes == 1 ? out8[i] : out16[i] >> 8);
    return out;
}

// A w x 1 memory page: 24-bit RGB or 32-bit CMYK.
struct oracle_page {
    kx_device_memory md{};
    oracle_page(kq_memory_t* mem, int comps, int w) {
        // The prototype is chosen by bits per pixel. For four components, its colour description
        // and mapping procedures are then replaced with CMYK ones before the device is opened.
        kq_make_mem_device(&md, mem_devices[comps == 4 ? 32 : 24], mem, -1, nullptr);
        if (comps == 4) {
            md.color_info = kx_make_color_info(4, 4, kx_cinfo_polarity_subtractive, 32, 3, 255, 255, 256, 256,
                                               "DeviceCMYK");
            md.procs.encode_color = cmyk_8bit_map_cmyk_color;
            md.procs.get_color_mapping_procs = kx_default_DevCMYK_get_color_mapping_procs;
            md.procs.get_color_comp_index = kx_default_DevCMYK_get_color_comp_index;
        }
        md.width = w;
        md.height = 1;
        md.bitmap_allocator = mem;
        // A constructor cannot use ASSERT macros, so a failed open is recorded but does not stop
        // the test here.
        EXPECT_EQ(md.procs.open_device(&md), 0);
    }
    ~oracle_page() {
        rc_decrement(md.icc_profile, "test");
        md.icc_profile = nullptr;
        md.procs.close_device(&md);
    }
};

// Draws one row of random pixels on a page of the other colour model and compares every byte with
// what lcms2 makes of the same samples and profiles.
TEST_F(ImageOracle, ConvertedColourRowsEqualLcmsTransforms) {
    constexpr int w = 64;
    struct colour_case {
        const char* name;
        int in_comps, out_comps, bps;
        const char *src_profile, *dst_profile;
        cmsUInt32Number in_format, out_format;
    } cases[] = {
        {"rgb on cmyk", 3, 4, 8, "default_rgb.icc", "default_cmyk.icc", TYPE_RGB_8, TYPE_CMYK_8},
        {"cmyk on rgb", 4, 3, 8, "default_cmyk.icc", "default_rgb.icc", TYPE_CMYK_8, TYPE_RGB_8},
        {"16-bit rgb on cmyk", 3, 4, 16, "default_rgb.icc", "default_cmyk.icc", TYPE_RGB_16, TYPE_CMYK_16},
    };
    for (const colour_case& c : cases) {
        SCOPED_TRACE(c.name);
        image_testing::space pcs(c.in_comps == 3 ? kq_cspace_new_DeviceRGB(mem()) : kq_cspace_new_DeviceCMYK(mem()));
        // The seed depends only on the sample size, so both 8-bit cases draw from one sequence:
        // the 256 CMYK bytes begin with the 192 RGB ones.
        const std::vector<std::uint8_t> samples =
            oracle_random(static_cast<std::size_t>(w * c.in_comps * (c.bps / 8)), 77u + static_cast<unsigned>(c.bps));
        // 16-bit samples go to lcms2 in native order.
        std::vector<std::uint16_t> in16;
        // The renderer takes 16-bit samples high byte first, so the bytes 0x12 0x34 become the
        // value 0x1234. For 8-bit cases the condition fails at once and in16 stays empty.
        for (std::size_t i = 0; c.bps == 16 && i < samples.size(); i += 2)
            in16.push_back(static_cast<std::uint16_t>((samples[i] << 8) | samples[i + 1]));
        oracle_page page(mem(), c.out_comps, w);
        ASSERT_EQ(draw(&page.md, pcs.pcs, w, 1, samples, c.bps), 0) << env.err();
        const std::vector<int> want =
            oracle_lcms(oracle_rom_profile(mem(), c.src_profile), oracle_rom_profile(mem(), c.dst_profile),
                        c.in_format, c.out_format,
                        c.bps == 8 ? static_cast<const void*>(samples.data()) : static_cast<const void*>(in16.data()),
                        w, c.out_comps, c.bps / 8);
        ASSERT_EQ(want.size(), static_cast<std::size_t>(w * c.out_comps));
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < c.out_comps; ++k) {
                // The page stores one byte per component in component order, so component 2 of
                // pixel 5 on a CMYK page is byte 22 of the row, the same index as in the lcms2
                // result.
                const int got = page.md.line_ptrs[0][x * c.out_comps + k];
                const int ref = want[static_cast<std::size_t>(x * c.out_comps + k)];
                // lcms2 rounds its 8-bit output; the device encoder truncates 16 bits.
                EXPECT_NEAR(got, ref, c.bps == 16 ? 0 : 1) << "pixel " << x << " component " << k;
            }
    }
}

}  // namespace
}  // namespace corvane
