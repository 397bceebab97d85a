// Compressed colour indices: the seeded layouts, shared solid values, sub
// levels, colours that cannot be encoded, row unpacking and encoding from
// several threads at once.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "base/color/devn_compress.h"
#include "base/core/diag.h"
#include "base/device/device_mgmt.h"
#include "base/devices/spot/spot_devices.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

// Checks compressed colour indices by encoding colours on a fresh copy of the DeviceN prototype
// and comparing the decoded values, the tree and the dump with worked-out results. encode() sets
// the device's component count from the vector it is given, and decode() sizes its result by that
// count, so a decode belongs after an encode of the same width. The layout tree lives in the
// device's parameters and grows across the encodes of one test, while SetUp gives the next test a
// new device. The threaded test bypasses encode() because that helper writes to the shared device.
struct compress_fixture : testing::env_fixture {
    kx_device* dev = nullptr;
    void SetUp() override {
        kx_device* d = nullptr;
        ASSERT_EQ(kq_copydevice(&d, &devicen_device_prototype, env.mem()), 0);
        dev = d;
    }
    void TearDown() override {
        rc_decrement(dev, "test");   // frees the list with the device (leak check)
        env_fixture::TearDown();
    }
    kx_devn_params& params() { return static_cast<kq_spotcmyk_device*>(dev)->devn_params; }
    kx_color_index encode(const std::vector<kx_color_value>& v) {
        dev->color_info.num_components = static_cast<int>(v.size());
        return devn_encode_compressed_color(dev, v.data(), &params());
    }
    std::vector<int> decode(kx_color_index index) {
        // Prefilled with 7 so that a component the decoder fails to write shows up as 7 instead of
        // passing for a decoded 0.
        std::vector<kx_color_value> out(static_cast<std::size_t>(dev->color_info.num_components), 7);
        EXPECT_EQ(devn_decode_compressed_color(dev, index, out.data(), &params()), 0);
        return std::vector<int>(out.begin(), out.end());
    }
};

TEST(CompressedColourTables, FactorsSpreadEachFieldWidthOverSixteenBits) {
    for (int n = 0; n < 15; ++n) {
        const int b = num_comp_bits[n];
        const std::int64_t top = (std::int64_t{comp_bit_factor[n]} * ((1 << b) - 1)) >> 8;
        EXPECT_EQ(top, 65535) << n;
        // For an 8-bit field the factor is 16777215 / 255 = 65793, and the largest field value
        // gives 65793 * 255 >> 8 = 65535. Changing a width without its factor breaks the
        // full-scale result.
        EXPECT_EQ(comp_bit_factor[n], ((1 << 24) - 1) / ((1 << b) - 1)) << n;
    }
    // Fifteen fields get no bits at all, which fits the colour of fifteen separate values further
    // down that comes back as not encoded.
    EXPECT_EQ(num_comp_bits[15], 0);
}

TEST_F(compress_fixture, SeededLayoutsCarryColoursOfSevenComponents) {
    std::vector<kx_color_value> v(11, 0);
    const kx_color_value first[7] = {0x1234, 0x0100, 0xff00, 0x8000, 0x4321, 0x0fff, 0xabcd};
    for (int i = 0; i < 7; ++i) v[std::size_t(i)] = first[i];
    v[9] = 0x00ff;   // below 256: counts as 0
    const kx_color_index index = encode(v);
    EXPECT_EQ(index >> 56, 255u);
    // Component i of this layout sits in byte i counted from the low end and keeps only its high
    // byte: 0x1234 is stored as 0x12.
    for (int i = 0; i < 7; ++i) EXPECT_EQ((index >> (8 * i)) & 0xff, kx_color_index(first[i] >> 8)) << i;
    EXPECT_EQ((index >> 56) & 0xff, 255u);
    const std::vector<int> back = decode(index);
    // The stored byte is spread over 16 bits, not shifted back: 0x12 gives 65793 * 18 >> 8 = 4626,
    // which is 0x1212 and not the original 0x1234.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(back[std::size_t(i)], (65793 * (first[i] >> 8)) >> 8) << i;
    for (int i = 7; i < 11; ++i) EXPECT_EQ(back[std::size_t(i)], 0) << i;
    const compressed_color_list* root = params().color_list;
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->level, 7);
    EXPECT_EQ(root->first_map, 254);
    EXPECT_EQ(root->sub_level_count, 0);

    // Components 4 to 10 land in the second seeded layout.
    std::vector<kx_color_value> w(11, 0);
    for (int i = 4; i < 11; ++i) w[std::size_t(i)] = 0x2000;
    EXPECT_EQ(encode(w) >> 56, 254u);
    EXPECT_EQ(params().color_list->first_map, 254);   // nothing added

    // Seven components at 65280 (not solid) pack as all ones: -3, not -1.
    std::vector<kx_color_value> ones(11, 0);
    for (int i = 0; i < 7; ++i) ones[std::size_t(i)] = 65280;
    // Seven fields of 0xff under path byte 255 would set all 64 bits, the value reserved for no
    // colour. The alias clears bit 1, so the field of component 0 holds 0xfd instead of 0xff;
    // clearing bit 0 instead would give -2, the mark for not encoded.
    const kx_color_index all = encode(ones);
    EXPECT_EQ(all, kx_compressed_all_ones_alias);
    EXPECT_EQ(all, ~kx_color_index{0} - 2);
}

TEST_F(compress_fixture, SharedSolidValueAndSubLevels) {
    const std::vector<kx_color_value> v(20, 0x8000);
    const kx_color_index index = encode(v);
    // Path bytes 0, 0, 255: two sub-levels down, slot 255 of level 5.
    EXPECT_EQ(index >> 56, 0u);
    EXPECT_EQ((index >> 48) & 0xff, 0u);
    EXPECT_EQ((index >> 40) & 0xff, 255u);
    const colorant_map* map = find_bit_map(index, params().color_list);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->shared_solid, 1);
    // Four components with fields of their own plus one field shared by the other sixteen make
    // five. Three path bytes leave 64 - 24 = 40 bits, which is five fields of 8 bits.
    EXPECT_EQ(map->packed_count, 5);
    EXPECT_EQ(map->comp_count, 20);
    EXPECT_EQ(map->solid_set, 0xffff0u);   // components 0 to 3 were made packed ones
    for (int c : decode(index)) EXPECT_EQ(c, 0x8080);
    // The same colour again finds the layout added for it.
    EXPECT_EQ(encode(v), index);
    const compressed_color_list* root = params().color_list;
    EXPECT_EQ(root->sub_level_count, 1);
    EXPECT_EQ(root->slots[0].sub_level->level, 6);
    EXPECT_EQ(root->slots[0].sub_level->slots[0].sub_level->first_map, 255);

    // Small colours are widened to five packed fields.
    std::vector<kx_color_value> small(12, 0);
    small[10] = 0xffff;   // one solid colorant (not in a seeded layout)
    small[11] = 0x4000;
    const kx_color_index s = encode(small);
    EXPECT_NE(s, kx_compressed_not_encoded);
    const colorant_map* sm = find_bit_map(s, params().color_list);
    EXPECT_EQ(sm->packed_count, 5);
    // Widening turned the solid colorant into an ordinary packed one, so its 65535 now comes from
    // a field of all ones and no longer from the layout.
    EXPECT_EQ(sm->solid_set, 0u);
    const std::vector<int> back = decode(s);
    EXPECT_EQ(back[10], 65535);
    EXPECT_EQ(back[11], (65793 * 0x40) >> 8);
    EXPECT_EQ(back[0], 0);
}

TEST_F(compress_fixture, ColoursThatCannotBeEncoded) {
    std::vector<kx_color_value> v(15);
    // Gives 0x1100, 0x2100 up to 0xf100: fifteen different high bytes, none below 256 and none at
    // 65535, so no component can be dropped, made solid or shared.
    for (int i = 0; i < 15; ++i) v[std::size_t(i)] = static_cast<kx_color_value>((i + 1) * 0x1000 + 0x100);
    EXPECT_EQ(encode(v), kx_compressed_not_encoded);
    for (int c : decode(kx_compressed_not_encoded)) EXPECT_EQ(c, 65535);
}

TEST_F(compress_fixture, UnpackedRowsEqualPerPixelDecoding) {
    // Without a list, pixels are plain bytes.
    dev->color_info.num_components = 4;
    const std::uint8_t plain[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::uint8_t out[64] = {};
    // Has to run before the first encode, while the device has no list yet. Each input pixel takes
    // four bytes but only three components are asked for, so bytes 4 and 8 are skipped.
    EXPECT_EQ(devn_unpack_row(dev, 3, &params(), 2, plain, out), 0);
    EXPECT_EQ(std::vector<int>(out, out + 6), (std::vector<int>{1, 2, 3, 5, 6, 7}));

    const int n = 20;
    std::vector<std::vector<kx_color_value>> colours = {
        std::vector<kx_color_value>(n, 0x8000),
        std::vector<kx_color_value>(n, 0),
        {0x1200, 0xffff, 0x0300, 0, 0, 0, 0xffff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x7700, 0x9900},
        {0x1234, 0x2345, 0x3456, 0x4567, 0x5678, 0x6789, 0x789a, 0x89ab, 0x9abc, 0xabcd, 0xbcde, 0xcdef,
         0xdef0, 0xef01, 0xf012, 0, 0, 0, 0, 0},   // 15 fields: not encoded
    };
    std::vector<kx_color_index> indices;
    for (const auto& c : colours) indices.push_back(encode(c));
    EXPECT_EQ(indices[3], kx_compressed_not_encoded);
    std::vector<std::uint8_t> row;
    // Indices are laid out in the row with the most significant byte first, whatever the byte
    // order of the host.
    for (kx_color_index ix : indices)
        for (int j = 7; j >= 0; --j) row.push_back(static_cast<std::uint8_t>(ix >> (8 * j)));
    std::vector<std::uint8_t> bytes(indices.size() * n);
    EXPECT_EQ(devn_unpack_row(dev, n, &params(), int(indices.size()), row.data(), bytes.data()), 1);
    for (std::size_t p = 0; p < indices.size(); ++p) {
        const std::vector<int> want = decode(indices[p]);
        for (int c = 0; c < n; ++c) {
            // The two decoders differ for a colour that was not encoded: the single-index decoder
            // gives 65535 everywhere, the row unpacker writes 0.
            const int expect = indices[p] == kx_compressed_not_encoded ? 0 : want[std::size_t(c)] >> 8;
            EXPECT_EQ(bytes[p * n + std::size_t(c)], expect) << "pixel " << p << " component " << c;
        }
    }
}

TEST_F(compress_fixture, ThreadsExtendOneListTogether) {
    // Four threads encode colours of different colorant sets at once; every
    // index then decodes to the colour that made it.
    constexpr int comps = 24, per_thread = 40;
    // Set once before the threads start, since they all read the same device.
    dev->color_info.num_components = comps;
    // The offsets 0, 3 to 15 never meet modulo 24, so each colour has six distinct components. The
    // start position takes 24 values and every thread runs through all of them, so the threads
    // compete to add the same layouts.
    auto colour_of = [](int t, int k) {
        std::vector<kx_color_value> c(comps, 0);
        for (int i = 0; i < 6; ++i) c[std::size_t((t * 5 + k * 7 + i * 3) % comps)] = kx_color_value(0x1100 * (i + 1));
        return c;
    };
    // Sized in advance, and each thread writes only its own run of 40 entries, so the results need
    // no lock.
    std::vector<kx_color_index> got(4 * per_thread);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < per_thread; ++k) {
                const std::vector<kx_color_value> c = colour_of(t, k);
                got[std::size_t(t * per_thread + k)] = devn_encode_compressed_color(dev, c.data(), &params());
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < 4; ++t) {
        for (int k = 0; k < per_thread; ++k) {
            const kx_color_index ix = got[std::size_t(t * per_thread + k)];
            ASSERT_NE(ix, kx_compressed_not_encoded);
            const std::vector<int> back = decode(ix);
            const std::vector<kx_color_value> c = colour_of(t, k);
            for (int i = 0; i < comps; ++i)
                EXPECT_EQ(back[std::size_t(i)], c[std::size_t(i)] == 0 ? 0 : ((c[std::size_t(i)] >> 8) * 65793) >> 8)
                    << t << " " << k << " " << i;
        }
    }
}

TEST_F(compress_fixture, DumpListsLevelsAndMaps) {
    encode(std::vector<kx_color_value>(20, 0x8000));
    // Drops earlier output so that the searches below can match only text from the dump.
    env.clear_output();
    print_compressed_color_list(params().color_list, 20);
    const std::string& err = env.err();
    EXPECT_NE(err.find("List level = 7\n"), std::string::npos) << err;
    EXPECT_NE(err.find("        List level = 5\n"), std::string::npos) << err;
    // Slot 255 of the root: 7 colorants, 7 fields, no shared value, bits 6..0 set.
    EXPECT_NE(err.find("255   7   7 0 0000 00000000 01111111     0000 00000000 00000000 "), std::string::npos) << err;
    print_compressed_color_list(nullptr, 20);   // nothing for no list
}

}  // namespace
}  // namespace corvane
