// The sample spot-colour devices: colour indices, the PCX helpers, and whole
// pages whose raw rows and PCX files are read back (the PCX files by netpbm's
// pcxtoppm) against the page the device held.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/color/cspace_devn.h"
#include "base/color/icc_manager.h"
#include "base/core/errors.h"
#include "base/state/gstate.h"
#include "base/state/paint_ops.h"
#include "base/state/state_color.h"
#include "base/devices/file_device_fixture.h"
#include "base/devices/pcx/pcx_device.h"
#include "base/devices/spot/spot_devices.h"

namespace corvane {
namespace {

using testing::ppm_pixels;
using testing::run;
using testing::slurp;

// Makes a device from one of the two prototypes, sets its parameters, paints it and compares what
// it writes with the pixels it held. A page test runs in a fixed order: make, put, kq_opendevice,
// paint, plane, output_page, then the files. The expected values come from plane, read off the
// device before the page goes out, so they do not depend on the writer being tested. Other tests
// call the encoder, the packing and run-length helpers, or the PCX converter directly, without
// opening a device.
class SpotDevices : public testing::file_device_fixture {
protected:
    // Puts separation names, integers and the page size in one list.
    int put(const std::vector<std::string>& key_names, const std::vector<std::string>& names,
            std::vector<std::pair<const char*, int>> ints, int w, int h) {
        // All the names are pushed before `a` takes s.data(), since a growing vector moves its
        // elements. The entries point into the caller's strings, which stay alive until p.put
        // below returns.
        plist p(env.mem());
        std::vector<kq_param_string> s;
        for (const std::string& n : names)
            s.push_back({reinterpret_cast<const std::uint8_t*>(n.data()), std::uint32_t(n.size()), 0});
        const kq_param_string_array a{s.data(), std::uint32_t(s.size()), 0};
        for (const std::string& key : key_names) param_write_name_array(&p.l, key.c_str(), &a);
        for (auto& [k, v] : ints) p.i(k, v);
        // Page sizes are in points, 72 to the inch, so at 72 dpi a PageSize of w by h gives a page
        // of exactly w by h pixels.
        p.floats("HWResolution", 72, 72).floats("PageSize", float(w), float(h));
        return p.put(dev);
    }
    // The downcast holds because the devices made in these tests come from the two prototypes,
    // which share one struct type.
    kx_devn_params& params() { return static_cast<kq_spotcmyk_device*>(static_cast<kx_device*>(dev))->devn_params; }
    // The field of `bits` bits at `shift` of pixel x in row y, as the device holds it.
    std::vector<std::vector<int>> plane(int shift, int bits) {
        std::vector<std::vector<int>> out;
        std::vector<std::uint8_t> line(kx_device_raster(dev, true));
        const int depth = dev->color_info.depth;
        for (int y = 0; y < dev->height; ++y) {
            // EXPECT, not ASSERT: a fatal gtest assertion needs a function returning void, and
            // this one returns the rows.
            EXPECT_EQ(kdev_prn_get_bits(dev, y, line.data(), nullptr), 0);
            std::vector<int> row;
            for (int x = 0; x < dev->width; ++x) {
                std::uint64_t pix = 0;
                if (depth < 8) {
                    // Pixels narrower than a byte are packed from the high bits down. At depth 4,
                    // pixel 0 is shifted right by 4 and pixel 1 by 0. The depth must divide 8, or
                    // a pixel would straddle two bytes.
                    pix = (line[std::size_t(x * depth / 8)] >> (8 - depth - (x * depth) % 8)) & ((1u << depth) - 1);
                } else {
                    // Wider pixels are whole bytes, most significant first, gathered in 64 bits so
                    // that depths up to 64 fit.
                    for (int j = 0; j < depth / 8; ++j) pix = (pix << 8) | line[std::size_t(x * depth / 8 + j)];
                }
                row.push_back(int((pix >> shift) & ((1u << bits) - 1)));
            }
            out.push_back(row);
        }
        return out;
    }
    // pcxtoppm's pixels of a file, as RGB triples per pixel.
    std::string read_pcx(const std::string& file, int* w, int* h) {
        auto [status, ppm] = run("pcxtoppm " + file + " 2>/dev/null");
        EXPECT_EQ(status, 0) << file;
        return ppm_pixels(ppm, w, h);
    }
    // A page with rectangles of several colour indices over index 0.
    void paint(int w, int h) {
        const int depth = dev->color_info.depth;
        // The mask keeps each index within the pixel depth. Depth 64 is a case of its own because
        // shifting a 64-bit value by 64 is undefined.
        const kx_color_index top = depth >= 64 ? ~kx_color_index{0} : (kx_color_index{1} << depth) - 1;
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_EQ(dev->procs.fill_rectangle(dev, 0, 0, w, h, 0), 0);
        // Each rectangle starts two pixels right of and one row below the last and is one pixel
        // wider, so later ones overwrite part of earlier ones. Rectangles may run past the page:
        // on a 21-pixel row the last covers x from 12 to 21, so the device has to clip it.
        for (int i = 0; i < 7; ++i)
            ASSERT_EQ(dev->procs.fill_rectangle(dev, 2 * i, i, 4 + i, 3, (kx_color_index(i) * 0x2b + 0x35) & top), 0);
    }
};

TEST_F(SpotDevices, ColourIndicesAndDepths) {
    make(spotcmyk_device_prototype, path("c"));
    const kx_color_value cv[4] = {65535, 0, 0, 65535};
    // The first component takes the highest bit: full cyan and black with no magenta or yellow
    // give 1001 in binary, which is 9.
    EXPECT_EQ(dev->procs.encode_color(dev, cv), 9u);
    // Starting at 1 shows that decode_color really writes the zeros.
    kx_color_value back[4] = {1, 1, 1, 1};
    ASSERT_EQ(dev->procs.decode_color(dev, 9, back), 0);
    // A set bit comes back as the top bit of the 16-bit value alone, 32768, and is not spread out
    // to 65535.
    EXPECT_EQ(std::vector<int>(back, back + 4), (std::vector<int>{32768, 0, 0, 32768}));
    EXPECT_EQ(dev->procs.get_color_comp_index(dev, "Cyan", 4, 0), 0);

    make(devicen_device_prototype, path("d"));
    const kx_color_value cv8[4] = {0x1234, 0xff00, 0x00ff, 0x8080};
    // Each component keeps its high byte and is cut, not rounded: 0x1234 gives 0x12, and 0x00ff
    // gives 0 although it is nearly 0x0100.
    EXPECT_EQ(dev->procs.encode_color(dev, cv8), 0x12ff0080u);
    ASSERT_EQ(dev->procs.decode_color(dev, 0x12ff0080u, back), 0);
    EXPECT_EQ(std::vector<int>(back, back + 4), (std::vector<int>{0x1200, 0xff00, 0, 0x8000}));
    // Eight components of 8 bits all at full strength would be all ones: -2.
    dev->color_info.num_components = 8;
    const kx_color_value full[8] = {65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535};
    EXPECT_EQ(dev->procs.encode_color(dev, full), ~kx_color_index{0} - 1);

    struct depth_row {
        int k, b, depth;
    } rows[] = {{3, 5, 16}, {6, 4, 24}, {1, 1, 1}, {4, 1, 4}, {4, 8, 32}, {1, 3, 0}, {5, 8, 40}, {6, 1, 8}, {0, 8, 0}};
    // The depth is the bits needed, rounded up to a size pixels can have: 3 components of 5 bits
    // need 15 and get 16, and 6 of 1 bit get 8. One component of 3 bits gets 0, meaning no depth;
    // PcxConversionFailures relies on that case.
    for (const depth_row& r : rows) EXPECT_EQ(bpc_to_depth(r.k, r.b), r.depth) << r.k << " " << r.b;
}

TEST_F(SpotDevices, RunLengthCodingAndRepacking) {
    auto coded = [](std::vector<std::uint8_t> in) {
        std::FILE* f = std::tmpfile();
        devn_pcx_write_rle(in.data(), in.data() + in.size(), 1, f);
        std::rewind(f);
        std::vector<int> out;
        // c is an int so that a coded byte of 255 stays distinct from EOF.
        for (int c; (c = std::fgetc(f)) != EOF;) out.push_back(c);
        std::fclose(f);
        return out;
    };
    // A run is coded as 192 plus its length, then the byte, and is cut at 15: sixteen fives become
    // 207, 5 and a single 5 left over, which needs no count.
    EXPECT_EQ(coded(std::vector<std::uint8_t>(16, 5)), (std::vector<int>{207, 5, 5}));
    // A byte of 192 or more would read as a count, so even a single one is written as a run of
    // one, 193.
    EXPECT_EQ(coded({200}), (std::vector<int>{193, 200}));
    // Seventeen splits into 15 and 2, hence 207 and then 194.
    EXPECT_EQ(coded(std::vector<std::uint8_t>(17, 200)), (std::vector<int>{207, 200, 194, 200}));
    EXPECT_EQ(coded({1, 2, 2}), (std::vector<int>{1, 194, 2}));

    // 8-bit pixels, the 4-bit field at shift 2 and the 1-bit field at 0.
    const std::uint8_t src[3] = {0b00111101, 0b00000010, 0b00110100};
    // The non-zero fill makes bits that repack_data fails to clear show up in the checks.
    std::uint8_t out[8] = {0xee, 0xee, 0xee, 0xee};
    // The three fields are 1111, 0000 and 1101. Packed from the high end they take 12 bits, so two
    // bytes are written: 0xf0 and 0xd0.
    EXPECT_EQ(repack_data(src, out, 8, 2, 4, 3), 2);
    EXPECT_EQ(out[0], 0xf0);
    EXPECT_EQ(out[1], 0xd0);   // the partial byte's low bits cleared
    EXPECT_EQ(repack_data(src, out, 8, 0, 1, 3), 1);
    EXPECT_EQ(out[0], 0b10000000);
    // 4-bit source pixels into bytes; 16-bit pixels into 8-bit fields.
    const std::uint8_t src4[2] = {0x9f, 0x30};
    // A field wider than the source pixel is filled up with zeros on the left, so nibble 9 becomes
    // byte 9. The count of 3 leaves the fourth nibble unread.
    EXPECT_EQ(repack_data(src4, out, 4, 0, 8, 3), 3);
    EXPECT_EQ(std::vector<int>(out, out + 3), (std::vector<int>{9, 15, 3}));
    const std::uint8_t src16[4] = {0x12, 0x34, 0xab, 0xcd};
    EXPECT_EQ(repack_data(src16, out, 16, 8, 8, 2), 2);
    EXPECT_EQ(std::vector<int>(out, out + 2), (std::vector<int>{0x12, 0xab}));
}

TEST_F(SpotDevices, ProcessPartAndTwoSeparationsBecomeThreePcxFiles) {
    const std::string out = path("page");
    make(spotcmyk_device_prototype, out);
    ASSERT_EQ(put({"SeparationColorNames"}, {"Spot1", "Spot2"}, {{"PageSpotColors", 0}}, 21, 9), 0);
    EXPECT_EQ(dev->color_info.num_components, 6);
    EXPECT_EQ(dev->color_info.depth, 8);   // six 1-bit components need a byte
    ASSERT_EQ(kq_opendevice(dev), 1);
    paint(21, 9);
    // With six components in a byte, the process colours sit in bits 5 to 2, Spot1 in bit 1 and
    // Spot2 in bit 0. Bits 7 and 6, which paint can also set, belong to no component and are
    // masked off here.
    const auto process = plane(2, 4);
    const auto spot0 = plane(1, 1);
    const auto spot1 = plane(0, 1);
    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);

    // The raw rows: 4-bit process pixels in the output file, one bit per
    // pixel in "<name>s0" and "<name>s1".
    const std::string raw = slurp(out);
    // 21 pixels of 4 bits are 84 bits, so a row takes 11 bytes; at 1 bit per pixel, as in the
    // separations below, it takes 3.
    ASSERT_EQ(raw.size(), 9u * 11);
    // Byte 1 of row 3 holds pixels 2 and 3, with pixel 2 in the high half.
    EXPECT_EQ((static_cast<std::uint8_t>(raw[11 * 3 + 1]) >> 4) & 0xf, process[3][2]);
    EXPECT_EQ(slurp(out + "s0").size(), 9u * 3);
    EXPECT_EQ(slurp(out + "s1").size(), 9u * 3);
    EXPECT_EQ(slurp(out + "s2"), "");

    int w = 0, h = 0;
    const std::string cmyk = read_pcx(out + ".pcx", &w, &h);
    ASSERT_EQ(w, 21);
    ASSERT_EQ(h, 9);
    ASSERT_EQ(cmyk.size(), 21u * 9 * 3);
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 21; ++x) {
            const std::size_t at = std::size_t(3 * (y * 21 + x));
            // The 4-bit process value is itself the palette index, and each palette entry is three
            // bytes.
            const std::uint8_t* want = pcx_cmyk_palette + 3 * process[std::size_t(y)][std::size_t(x)];
            EXPECT_EQ(std::string(cmyk, at, 3), std::string(reinterpret_cast<const char*>(want), 3))
                << x << "," << y;
        }
    // Separations: palette entry 0 black, entry 1 white.
    for (int s = 0; s < 2; ++s) {
        const auto& want = s == 0 ? spot0 : spot1;
        const std::string sep = read_pcx(out + "s" + std::to_string(s) + ".pcx", &w, &h);
        ASSERT_EQ(sep.size(), 21u * 9 * 3) << s;
        // Counts the set pixels, because a separation left blank in both the device and the file
        // would match without proving anything.
        int ink = 0;
        for (int y = 0; y < 9; ++y)
            for (int x = 0; x < 21; ++x) {
                const int v = static_cast<std::uint8_t>(sep[std::size_t(3 * (y * 21 + x))]);
                EXPECT_EQ(v, want[std::size_t(y)][std::size_t(x)] ? 255 : 0) << s << " " << x << "," << y;
                ink += want[std::size_t(y)][std::size_t(x)];
            }
        EXPECT_GT(ink, 0) << s;   // the page really uses the separation
    }
}

TEST_F(SpotDevices, ReorderedProcessColoursAreAllWrittenAsSeparations) {
    const std::string out = path("order");
    make(spotcmyk_device_prototype, out);
    ASSERT_EQ(put({"SeparationOrder"}, {"Black", "Cyan", "Magenta", "Yellow"}, {}, 10, 4), 0);
    // Black, component 3 of CMYK, now has position 0. The files are numbered by position, so "s0"
    // holds black.
    EXPECT_EQ(params().order_map[3], 0);
    ASSERT_EQ(kq_opendevice(dev), 1);
    paint(10, 4);
    std::vector<std::vector<std::vector<int>>> comps;
    // Position 0 is the highest of the four bits, so position c is found at shift 3 - c.
    for (int c = 0; c < 4; ++c) comps.push_back(plane(3 - c, 1));
    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
    EXPECT_EQ(slurp(out), "");   // nothing in the output file
    for (int c = 0; c < 4; ++c) {
        int w = 0, h = 0;
        const std::string sep = read_pcx(out + "s" + std::to_string(c) + ".pcx", &w, &h);
        ASSERT_EQ(sep.size(), 10u * 4 * 3) << c;
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 10; ++x)
                EXPECT_EQ(static_cast<std::uint8_t>(sep[std::size_t(3 * (y * 10 + x))]),
                          comps[std::size_t(c)][std::size_t(y)][std::size_t(x)] ? 255 : 0)
                    << c << " " << x << "," << y;
    }
}

TEST_F(SpotDevices, EightBitSeparationsOfTheDeviceNDevice) {
    const std::string out = path("dn");
    make(devicen_device_prototype, out);
    ASSERT_EQ(put({"SeparationColorNames"}, {"Gold", "Silver", "Copper"}, {{"PageSpotColors", 0}}, 13, 5), 0);
    // This device has no process colours, so the three named spots are its only components: 3
    // times 8 bits gives depth 24.
    EXPECT_EQ(dev->color_info.num_components, 3);
    EXPECT_EQ(dev->color_info.depth, 24);
    EXPECT_EQ(dev->procs.get_color_comp_index(dev, "Silver", 6, 1), 1);
    ASSERT_EQ(kq_opendevice(dev), 1);
    paint(13, 5);
    std::vector<std::vector<std::vector<int>>> comps;
    // Gold is in the top byte, shift 16, and Copper in the lowest.
    for (int c = 0; c < 3; ++c) comps.push_back(plane(8 * (2 - c), 8));
    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
    for (int c = 0; c < 3; ++c) {
        int w = 0, h = 0;
        const std::string sep = read_pcx(out + "s" + std::to_string(c) + ".pcx", &w, &h);
        ASSERT_EQ(sep.size(), 13u * 5 * 3) << c;
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 13; ++x)
                EXPECT_EQ(static_cast<std::uint8_t>(sep[std::size_t(3 * (y * 13 + x))]),
                          comps[std::size_t(c)][std::size_t(y)][std::size_t(x)])
                    << c << " " << x << "," << y;
    }
}

// A DeviceN space whose second colorant is new to the device: the device
// adds it as a separation and the fill paints both components directly.
const char* const spot_test_names[] = {"Cyan", "Spot1"};
// The separation name is simply an index into the table, checked before it is used. The string
// handed back is static and its length leaves out the closing NUL.
int spot_test_colorname(kq_memory_t*, kq_separation_name name, const std::uint8_t** str, std::uint32_t* len) {
    if (name > 1) return kq_error_rangecheck;
    *str = reinterpret_cast<const std::uint8_t*>(spot_test_names[name]);
    *len = static_cast<std::uint32_t>(std::strlen(spot_test_names[name]));
    return 0;
}
// Gives no ink for any tint, in the four components of the CMYK alternate space. Had the fill gone
// through that space, the page would lack the Cyan and Spot1 bits checked below.
int spot_test_no_transform(const float*, float* out, const kq_imager_state*, const void*) {
    out[0] = out[1] = out[2] = out[3] = 0.0f;
    return 0;
}

TEST_F(SpotDevices, DeviceNFillAddsItsSpotColourAndPaintsItDirectly) {
    make(spotcmyk_device_prototype, path("fill"));
    // One page spot colour gives a fifth component before any separation has a name; the colour
    // space names it later.
    ASSERT_EQ(put({}, {}, {{"PageSpotColors", 1}}, 3, 2), 0);
    ASSERT_EQ(dev->color_info.num_components, 5);
    kq_state* pgs = kq_state_alloc(env.mem());
    ASSERT_NE(pgs, nullptr);
    ASSERT_EQ(kqicc_init_iccmanager(pgs), 0) << env.err();
    ASSERT_EQ(kq_setdevice(pgs, dev), 0) << env.err();
    kq_color_space* pcs = nullptr;
    ASSERT_EQ(kq_cspace_new_DeviceN(&pcs, 2, kq_cspace_new_DeviceCMYK(env.mem()), env.mem()), 0);
    rc_decrement_cs(pcs->base_space, "test");   // the space holds its own reference
    // The names and both callbacks must be in place before kq_setcolorspace, which has the
    // colorants looked up by name.
    pcs->params.device_n.names[0] = 0;
    pcs->params.device_n.names[1] = 1;
    pcs->params.device_n.get_colorname_string = spot_test_colorname;
    pcs->params.device_n.map->tint_transform = spot_test_no_transform;
    ASSERT_EQ(kq_setcolorspace(pgs, pcs), 0);
    EXPECT_EQ(pgs->component_map.use_alt_cspace, 0);
    // Cyan maps to component 0, and Spot1 to component 4, the first one after CMYK.
    EXPECT_EQ(pgs->component_map.color_map[0], 0);
    EXPECT_EQ(pgs->component_map.color_map[1], 4);
    ASSERT_EQ(params().separations.num_separations, 1);
    kq_client_color cc{};
    cc.paint.values[0] = 1.0f;
    cc.paint.values[1] = 1.0f;
    ASSERT_EQ(kq_setcolor(pgs, &cc), 0);
    ASSERT_EQ(kq_fillpage(pgs), 0) << env.err();
    const auto pixels = plane(0, 5);
    // In the five-bit index cyan is bit 4 and Spot1 bit 0. The pixel read is the last one of the 3
    // by 2 page.
    EXPECT_EQ(pixels[1][2], 0b10001);   // Cyan and Spot1, nothing else
    // Order matters in this clean-up: the state moves to another colour space before the test
    // gives up its reference to pcs, and to the null device before it is freed, as dev belongs to
    // the fixture.
    ASSERT_EQ(kq_setgray(pgs, 1.0), 0);
    rc_decrement_cs(pcs, "test");
    ASSERT_EQ(kq_nulldevice(pgs), 0);
    kq_state_free_chain(pgs);
    // The profile the state gave the device is released by hand, as for
    // every retained device.
    rc_decrement(dev->icc_profile, "test");
    dev->icc_profile = nullptr;
}

TEST_F(SpotDevices, FourBitPixelsAreWrittenAsFourBitPlanes) {
    // One component of 4 bits: the header says 4 planes of 1 bit with the
    // EGA palette, and pcxtoppm sees each pixel's palette colour.
    make(spotcmyk_device_prototype, path("f"));
    // The device is never opened here, so the page size is set by hand; the converter is not
    // passed one and has only the device to take it from.
    dev->width = 13;
    dev->height = 3;
    const std::string raw = path("nibbles");
    std::vector<int> want;
    {
        std::FILE* f = std::fopen(raw.c_str(), "wb");
        for (int y = 0; y < 3; ++y) {
            // 13 pixels of 4 bits need 6.5 bytes, so the low half of the seventh stays zero.
            std::uint8_t row[7] = {};
            for (int x = 0; x < 13; ++x) {
                const int v = (x * 5 + y * 3) & 0xf;
                want.push_back(v);
                // Even pixels go into the high half. Row 1 starts with the values 3 and 8, so its
                // first byte is 0x38.
                row[x / 2] |= std::uint8_t(x % 2 ? v : v << 4);
            }
            std::fwrite(row, 1, 7, f);
        }
        // The file has to be closed first, as the converter opens it by name and buffered rows
        // might not be on disk yet.
        std::fclose(f);
    }
    ASSERT_EQ(devn_write_pcx_file(dev, raw.c_str(), 1, 4, 7), 0);
    const std::string pcx = slurp(raw + ".pcx");
    // A PCX header is 128 bytes long; stopping here keeps the two header lookups within the
    // string.
    ASSERT_GE(pcx.size(), 128u);
    EXPECT_EQ(pcx[3], 1);    // bits per pixel
    EXPECT_EQ(pcx[65], 4);   // planes
    int w = 0, h = 0;
    const std::string rgb = read_pcx(raw + ".pcx", &w, &h);
    ASSERT_EQ(rgb.size(), 13u * 3 * 3);
    for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(rgb.substr(3 * i, 3), std::string(reinterpret_cast<const char*>(pcx_ega_palette + 3 * want[i]), 3))
            << "pixel " << i;
}

TEST_F(SpotDevices, PcxConversionFailures) {
    make(spotcmyk_device_prototype, path("f"));
    EXPECT_EQ(devn_write_pcx_file(dev, path("missing").c_str(), 1, 1, 2), kq_error_invalidfileaccess);
    std::FILE* f = std::fopen(path("short").c_str(), "wb");
    std::fputs("ab", f);
    std::fclose(f);
    EXPECT_EQ(devn_write_pcx_file(dev, path("short").c_str(), 1, 3, 1), kq_error_rangecheck);   // depth 0
    // The layout is valid this time, but a row of 100 bytes is asked of a file holding two, so the
    // read comes up short.
    EXPECT_EQ(devn_write_pcx_file(dev, path("short").c_str(), 1, 1, 100), kq_error_ioerror);     // rows missing
    EXPECT_EQ(devn_write_pcx_file(dev, (dir + "/no/such/dir").c_str(), 1, 1, 2), kq_error_invalidfileaccess);

    // A page whose separation file cannot be made (a directory holds its name).
    ASSERT_EQ(std::system(("mkdir " + path("xs0")).c_str()), 0);
    make(spotcmyk_device_prototype, path("x"));
    ASSERT_EQ(put({"SeparationColorNames"}, {"Spot1"}, {{"PageSpotColors", 0}}, 4, 2), 0);
    ASSERT_EQ(kq_opendevice(dev), 1);
    // output_page reports this failure as a vmerror, unlike devn_write_pcx_file, which gives
    // invalidfileaccess for a file it cannot open.
    EXPECT_EQ(dev->procs.output_page(dev, 1, 1), kq_error_vmerror);
}

}  // namespace
}  // namespace corvane
