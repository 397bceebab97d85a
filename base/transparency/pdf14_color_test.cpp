// Colour packing of the transparency compositor: index layouts, unpacking,
// the direct mapping sets, the CMYK+spot colorant lookup and the spot-colour
// parameters written by one compositor and read by the output device.
#include "base/transparency/pdf14_color.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/color/cspace_devn.h"
#include "base/color/dc_pure.h"
#include "base/core/errors.h"
#include "base/core/unique_id.h"
#include "base/param/c_param_list.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

// Resets the whole device before setting it up, so anything it still owned must be freed by the
// caller first. The mapping procedures are picked by count alone: three components get RGB, one
// gets gray, and every other count, such as 6, 8 or 64, gets CMYK.
void p14col_make(pdf14_device* dev, kq_memory_t* mem, int n, bool additive) {
    *dev = pdf14_device{};
    dev->memory = mem;
    dev->color_info.num_components = n;
    dev->color_info.max_components = n;
    dev->color_info.polarity = additive ? kx_cinfo_polarity_additive : kx_cinfo_polarity_subtractive;
    dev->procs.encode_color = pdf14_encode_color;
    dev->procs.decode_color = pdf14_decode_color;
    if (n == 3)
        dev->procs.get_color_mapping_procs = kx_default_DevRGB_get_color_mapping_procs;
    else if (n == 1)
        dev->procs.get_color_mapping_procs = kx_default_DevGray_get_color_mapping_procs;
    else
        dev->procs.get_color_mapping_procs = kx_default_DevCMYK_get_color_mapping_procs;
    // The colorant lookup tries these names itself, and their count decides where spots begin:
    // with four process colorants the first spot is component 4. They are set for additive devices
    // too.
    dev->spot_params.process_names = DeviceCMYKComponents;
    dev->spot_params.process_count = 4;
}

using Pdf14Color = testing::env_fixture;

TEST_F(Pdf14Color, IndexLayoutsAndUnpacking) {
    pdf14_device dev;
    p14col_make(&dev, env.mem(), 3, true);
    const kx_color_value rgb[3] = {65535, 0, 32768};
    // Only the high byte of each value goes into the index: 32768 is 0x8000 and leaves 0x80 in the
    // lowest byte.
    const kx_color_index index = pdf14_encode_color(&dev, rgb);
    EXPECT_EQ(index, 0xFF0080u);
    kx_color_value back[3];
    ASSERT_EQ(pdf14_decode_color(&dev, index, back), 0);
    // Decoding multiplies each byte by 257, so the ends of the range come back exactly, but 0x80
    // returns as 128 * 257 = 32896 and not as the 32768 that went in.
    EXPECT_EQ(back[0], 65535);
    EXPECT_EQ(back[1], 0);
    EXPECT_EQ(back[2], 32896);
    std::uint8_t out[8];
    pdf14_unpack_additive(3, index, &dev, out);
    EXPECT_EQ(out[0], 0xFF);
    EXPECT_EQ(out[1], 0x00);
    EXPECT_EQ(out[2], 0x80);

    // Eight full components would be the no-colour index.
    p14col_make(&dev, env.mem(), 8, false);
    kx_color_value full[8];
    for (auto& v : full) v = 65535;
    EXPECT_EQ(pdf14_encode_color(&dev, full), ~kx_color_index{1});
    // The high byte 0xFE in the lowest component gives the very index that the full colour was
    // moved to, so these two colours can't be told apart after encoding.
    full[7] = 0xFE00;
    EXPECT_EQ(pdf14_encode_color(&dev, full), ~kx_color_index{1});   // genuinely FF..FE

    // Subtractive unpacking complements the inks.
    pdf14_unpack_subtractive(4, 0xFF, &dev, out);
    EXPECT_EQ(std::vector<int>(out, out + 4), (std::vector<int>{255, 255, 255, 0}));
}

TEST_F(Pdf14Color, TagByteSitsAboveComponentZero) {
    pdf14_device dev;
    p14col_make(&dev, env.mem(), 3, true);
    // Tagging has to be on before the tag is read and the colour is encoded.
    kq_enable_object_tagging(env.mem());
    const int tag = kq_current_object_tag(env.mem());
    // A zero tag would make both layouts give the same number, and the check of the tag byte would
    // prove nothing.
    ASSERT_NE(tag, 0);
    const kx_color_value rgb[3] = {0x1200, 0x3400, 0x5600};
    // Three components fill 24 bits, so the tag starts at bit 24. The plain encoder, called next
    // with the same tag in force, must leave it out.
    EXPECT_EQ(pdf14_encode_color_tag(&dev, rgb), (static_cast<kx_color_index>(tag & 0xff) << 24) | 0x123456u);
    EXPECT_EQ(pdf14_encode_color(&dev, rgb), 0x123456u);
}

TEST_F(Pdf14Color, MappingSetsEncodeWithoutHalftone) {
    pdf14_device dev;
    p14col_make(&dev, env.mem(), 3, true);
    kq_imager_state pis = kx_imager_state_template();
    pis.memory = env.mem();
    kx_device_color dc{};

    // Separation "All" at full tint on an additive model: no light at all.
    pis.component_map.sep_type = kq_separation_type_all;
    // On an additive device the tint of "All" is turned round before encoding, so full tint gives
    // 0 in each component and zero tint gives white.
    pdf14_cmap_many.map_separation(frac_1, &dc, &pis, &dev, 0);
    ASSERT_TRUE(color_is_pure(&dc));
    EXPECT_EQ(dc.colors.pure.color, 0u);
    pdf14_cmap_many.map_separation(0, &dc, &pis, &dev, 0);
    EXPECT_EQ(dc.colors.pure.color, 0xFFFFFFu);

    // A named separation and DeviceN through the component map; unmapped
    // inputs are dropped, components nobody maps stay 0.
    pis.component_map.sep_type = kq_separation_type_named;
    // Input 0 goes to component 1, the middle byte of the index. Unlike "All", a named separation
    // is not inverted, although the device is additive.
    pis.component_map.color_map[0] = 1;
    pdf14_cmap_many.map_separation(frac_1, &dc, &pis, &dev, 0);
    EXPECT_EQ(dc.colors.pure.color, 0x00FF00u);
    pis.component_map.num_components = 3;
    pis.component_map.color_map[0] = 2;
    // The negative entry drops input 1. Input 0 goes to component 2, the lowest byte, as FF, and
    // input 2 goes to component 0 as half tint, 7F. Component 1 has no source left and stays 0,
    // which gives 7F00FF.
    pis.component_map.color_map[1] = -1;
    pis.component_map.color_map[2] = 0;
    const frac inputs[3] = {frac_1, frac_1, frac_1 / 2};
    pdf14_cmap_many.map_devicen(inputs, &dc, &pis, &dev, 0);
    EXPECT_EQ(dc.colors.pure.color, 0x7F00FFu);

    // RGB and its alpha form; the transparency device takes precedence.
    pdf14_device other;
    p14col_make(&other, env.mem(), 1, true);
    pdf14_cmap_many.map_rgb(frac_1, 0, frac_1, &dc, &pis, &dev, 0);
    EXPECT_EQ(dc.colors.pure.color, 0xFF00FFu);
    // Alpha scales the components before they are encoded: white at half alpha becomes 7F in each
    // byte, and the index itself holds no alpha.
    pdf14_cmap_many.map_rgb_alpha(frac_1, frac_1, frac_1, frac_1 / 2, &dc, &pis, &dev, 0);
    EXPECT_EQ(dc.colors.pure.color, 0x7F7F7Fu);
    // From here on colours are encoded for the one-component device even though dev is still
    // passed: white gives the single byte FF, where dev would give FFFFFF. Mapping checks meant
    // for dev must come before this assignment.
    pis.transparency_device = &other;
    pdf14_cmap_many.map_rgb(frac_1, frac_1, frac_1, &dc, &pis, &dev, 0);
    EXPECT_EQ(dc.colors.pure.color, 0xFFu);
    EXPECT_FALSE(pdf14_cmap_many.is_halftoned(&pis, &dev));
    EXPECT_EQ(pdf14_get_cmap_procs(&pis, &dev), &pdf14_cmap_many);
    EXPECT_EQ(pdf14_get_cmap_procs_group(&pis, &dev), &pdf14_cmap_many_group);
}

TEST_F(Pdf14Color, GroupFormsEncodeTheirOwnModelDirectly) {
    // An RGB device whose mapping is not the identity: the group form of
    // RGB bypasses it, the group form of gray does not (1 != 3 components).
    pdf14_device dev;
    p14col_make(&dev, env.mem(), 3, true);
    // Gray mapping on a three-component device makes the two paths tell apart: a direct encoding
    // keeps red as FF0000, while a trip through the mapping procedures cannot.
    dev.procs.get_color_mapping_procs = [](const kx_device*) { return &DeviceGray_procs; };
    kx_device_color dc{};
    // With a null imager state there is no transparency device to prefer, so dev is used. Both the
    // group and the ordinary RGB form have to accept a null state.
    pdf14_cmap_many_group.map_rgb(frac_1, 0, 0, &dc, nullptr, &dev, 0);
    EXPECT_EQ(dc.colors.pure.color, 0xFF0000u);
    pdf14_cmap_many.map_rgb(frac_1, 0, 0, &dc, nullptr, &dev, 0);
    EXPECT_NE(dc.colors.pure.color, 0xFF0000u);   // went through the gray table
    pdf14_device cmyk;
    p14col_make(&cmyk, env.mem(), 4, false);
    // The four inks match the four components and are packed as they are: C 00, M FF, Y 00, K 7F.
    pdf14_cmap_many_group.map_cmyk(0, frac_1, 0, frac_1 / 2, &dc, nullptr, &cmyk, 0);
    EXPECT_EQ(dc.colors.pure.color, 0x00FF007Fu);
}

TEST_F(Pdf14Color, CmykSpotModelClearsSpots) {
    pdf14_device dev;
    p14col_make(&dev, env.mem(), 6, false);
    frac out[6];
    // The filler 99 shows up in the result if a mapping procedure forgets to clear a spot
    // component; with zeros the omission would go unseen. It is renewed before each mapping.
    std::fill(out, out + 6, frac{99});
    pdf14_DeviceCMYKspot_procs.map_gray(&dev, frac_1 / 4, out);
    // Gray becomes black ink only, as frac_1 minus the gray value; the other three inks stay 0.
    EXPECT_EQ(std::vector<int>(out, out + 6), (std::vector<int>{0, 0, 0, frac_1 - frac_1 / 4, 0, 0}));
    std::fill(out, out + 6, frac{99});
    pdf14_DeviceCMYKspot_procs.map_rgb(&dev, nullptr, frac_1, frac_1 / 2, 0, out);
    // The inks are the complements of red, green and blue. Full red makes cyan 0, so the three
    // inks have no common part that could turn into black.
    EXPECT_EQ(std::vector<int>(out, out + 6), (std::vector<int>{0, frac_1 / 2, frac_1, 0, 0, 0}));
    std::fill(out, out + 6, frac{99});
    // Four different values show that the inks are passed on unchanged and in order.
    pdf14_DeviceCMYKspot_procs.map_cmyk(&dev, 1, 2, 3, 4, out);
    EXPECT_EQ(std::vector<int>(out, out + 6), (std::vector<int>{1, 2, 3, 4, 0, 0}));
    EXPECT_EQ(pdf14_cmykspot_get_color_mapping_procs(&dev), &pdf14_DeviceCMYKspot_procs);
}

// A target that knows every name, answering a fixed component.
int p14col_target_answer = 10;
// Ignores its arguments, so an answer equal to the fixed one shows that the target decided, and a
// different one that the compositor did.
int p14col_target_index(kx_device*, const char*, int, int) { return p14col_target_answer; }

TEST_F(Pdf14Color, SeparationsAreAddedUntilThereIsNoRoom) {
    pdf14_device dev;
    p14col_make(&dev, env.mem(), 64, false);
    kx_device target{};
    target.procs.get_color_comp_index = p14col_target_index;
    dev.target = &target;
    // The default type 1 marks the name as one that may be added as a separation; type 0 only asks
    // the target.
    auto lookup = [&](const std::string& name, int type = 1) {
        return pdf14_cmykspot_get_color_comp_index(&dev, name.c_str(), static_cast<int>(name.size()), type);
    };
    p14col_target_answer = 10;
    EXPECT_EQ(lookup("Spot0", 0), 10);   // no name type: the target's answer, nothing added
    EXPECT_EQ(dev.spot_params.separations.num_separations, 0);
    // Process names are matched before the target's answer counts, so this is 1 and not 10, and no
    // separation is added.
    EXPECT_EQ(lookup("Magenta"), 1);
    for (int k = 0; k < 63; ++k) {
        // Spot k becomes component 4 + k. Spot59 gets 63, the last component; Spot60 to Spot62 are
        // still recorded, which brings the count to 63, but their answer is already 64.
        const int want = 4 + k < 64 ? 4 + k : 64;
        ASSERT_EQ(lookup("Spot" + std::to_string(k)), want) << k;
    }
    EXPECT_EQ(dev.spot_params.separations.num_separations, 63);
    // The order map holds the separation's own number, without the four process components that
    // the returned index includes.
    EXPECT_EQ(dev.spot_params.order_map[40], 40);
    EXPECT_EQ(lookup("Spot5"), 9);                // known
    EXPECT_EQ(lookup("Spot63"), 64);              // no room
    EXPECT_EQ(dev.spot_params.separations.num_separations, 63);
    // Releases the names and sets the count back to 0, which the checks below rely on.
    free_separation_names(kq_memory_stable(env.mem()), &dev.spot_params.separations);

    // The target's refusal and its "not painted" pass through unchanged.
    for (int answer : {-1, 64}) {
        p14col_target_answer = answer;
        EXPECT_EQ(lookup("Other"), answer);
        EXPECT_EQ(dev.spot_params.separations.num_separations, 0);
    }
    // A target whose procedure is this one answers through the saved one.
    target.procs.get_color_comp_index = pdf14_cmykspot_get_color_comp_index;
    // Without the saved procedure the lookup would ask the target through itself. The answer 7
    // also shows that type 0 skips the process names, where Cyan would be 0.
    dev.saved_target_comp_index = p14col_target_index;
    p14col_target_answer = 7;
    EXPECT_EQ(lookup("Cyan", 0), 7);
}

// ---- Spot parameters ------------------------------------------------------------------

struct Pdf14ColorParams : testing::env_fixture {
    pdf14_device dev{};
    kq_c_param_list list{};
    keyname_link_list* keys = nullptr;
    void SetUp() override {
        p14col_make(&dev, env.mem(), 12, false);
        kq_c_param_list_write(&list, env.mem());
    }
    // The list goes before the key names, because it refers to them while it lives. The base class
    // comes last, since the frees above still need its memory.
    void TearDown() override {
        kq_c_param_list_release(&list);
        free_keyname_link_list(env.mem(), keys);
        free_compressed_color_list(kq_memory_stable(env.mem()), dev.spot_params.color_list);
        free_compressed_color_list(kq_memory_stable(env.mem()), dev.spot_params.pdf14_color_list);
        free_separation_names(kq_memory_stable(env.mem()), &dev.spot_params.pdf14_names);
        env_fixture::TearDown();
    }
    // Turns the written list into a readable one and loads it into pdf14_color_list and
    // pdf14_names. The tree in color_list is not replaced, so the two can be compared afterwards.
    // To write again, the list must be released and reopened.
    int read_back() {
        kq_c_param_list_read(&list);
        return pdf14_put_devn_params(&dev, &dev.spot_params, &list);
    }
    std::uint32_t string_size(const char* key) {
        kq_c_param_list_read(&list);
        kq_param_string s{};
        EXPECT_EQ(param_read_string(&list, key, &s), 0);
        return s.size;
    }
};

// Compares two trees level by level. Sub-levels fill the slots from 0 up and colorant maps those
// from first_map up, so the slots between them are not compared. A fatal assertion leaves only the
// current call, and the callers above it carry on.
void p14col_expect_same_tree(const compressed_color_list* a, const compressed_color_list* b) {
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->level, b->level);
    ASSERT_EQ(a->sub_level_count, b->sub_level_count);
    ASSERT_EQ(a->first_map, b->first_map);
    for (int s = a->first_map; s < kx_compressed_slots; ++s) {
        const colorant_map& x = a->slots[s].map;
        const colorant_map& y = b->slots[s].map;
        EXPECT_EQ(x.comp_count, y.comp_count) << s;
        EXPECT_EQ(x.packed_count, y.packed_count) << s;
        EXPECT_EQ(x.shared_solid, y.shared_solid) << s;
        EXPECT_EQ(x.colorant_set, y.colorant_set) << s;
        EXPECT_EQ(x.solid_set, y.solid_set) << s;
    }
    for (int j = 0; j < a->sub_level_count; ++j) p14col_expect_same_tree(a->slots[j].sub_level, b->slots[j].sub_level);
}

TEST_F(Pdf14ColorParams, EqualCountLevelSize) {
    compressed_color_list* tree = alloc_compressed_color_list_elem(kq_memory_stable(env.mem()), 7);
    ASSERT_NE(tree, nullptr);
    // Hands the tree to the device, so that TearDown frees it.
    dev.spot_params.color_list = tree;
    // 256 stands for a level with no maps, 250 for six and 3 for 253. At 13 bytes a map after a
    // 4-byte header, the strings take 4, 82 and 3293 bytes.
    for (int f : {256, 250, 3}) {
        SCOPED_TRACE(f);
        for (int s = f; s < 256; ++s) tree->slots[s].map = colorant_map{6, 6, 0, 0x3f, 0};
        tree->first_map = f;
        // Reading the size put the list in read mode, so each round needs a fresh list, which also
        // drops the string of the round before.
        kq_c_param_list_release(&list);
        kq_c_param_list_write(&list, env.mem());
        ASSERT_EQ(get_param_compressed_color_list_elem(&dev, &list, &dev.spot_params.color_list,
                                                       "PDF14CompressedColorList", &keys),
                  0);
        EXPECT_EQ(string_size("PDF14CompressedColorList"), 4u + 13u * static_cast<std::uint32_t>(256 - f));
    }
}

TEST_F(Pdf14ColorParams, CompressedListRoundTripsWithSubLevels) {
    // Colours of few and many colorants grow a tree with sub-levels.
    kx_color_value colors[12];
    for (int pattern = 1; pattern < 40; ++pattern) {
        // Colorants i and i + 6 share a pattern bit, so each pattern uses an even number of them,
        // from 2 to 10. The largest value is 300 * (11 + 39) = 15000, so none becomes solid by
        // accident.
        for (int i = 0; i < 12; ++i) colors[i] = ((pattern >> (i % 6)) & 1) ? static_cast<kx_color_value>(300 * (i + pattern)) : 0;
        // Every third pattern makes one colorant solid, possibly one the pattern had left out.
        if (pattern % 3 == 0) colors[pattern % 12] = 65535;
        const kx_color_index index = pdf14_compressed_encode_color(&dev, colors);
        ASSERT_NE(index, kx_compressed_not_encoded) << pattern;
        // Unpacking for marking gives the complemented high bytes of the
        // decoded colour (absent colorants 255, solids 0).
        kx_color_value back[12];
        ASSERT_EQ(pdf14_compressed_decode_color(&dev, index, back), 0);
        std::uint8_t unpacked[12];
        pdf14_unpack_compressed(12, index, &dev, unpacked);
        for (int i = 0; i < 12; ++i) {
            // The reference is the decoded value, not the input; only the exact ends 0 and 65535
            // are compared with the input below.
            EXPECT_EQ(unpacked[i], 255 - (back[i] >> 8)) << pattern << " " << i;
            if (colors[i] == 0) {
                EXPECT_EQ(unpacked[i], 255) << pattern << " " << i;
            }
            if (colors[i] == 65535) {
                EXPECT_EQ(unpacked[i], 0) << pattern << " " << i;
            }
        }
    }
    const compressed_color_list* written = dev.spot_params.color_list;
    ASSERT_NE(written, nullptr);
    // Without a sub-level the recursive writing, reading and comparing would pass without being
    // run.
    ASSERT_GT(written->sub_level_count, 0);
    ASSERT_EQ(get_param_compressed_color_list_elem(&dev, &list, &dev.spot_params.color_list,
                                                   "PDF14CompressedColorList", &keys),
              0);
    ASSERT_NE(keys, nullptr);
    // Sub-levels are written under the parent key plus an underscore and a number. These built
    // names sit in the chain, because the list still needs them after the writer returns.
    EXPECT_EQ(std::string(keys->key_name).rfind("PDF14CompressedColorList_", 0), 0u);
    ASSERT_EQ(read_back(), 0);
    p14col_expect_same_tree(written, dev.spot_params.pdf14_color_list);

    // An absent list leaves what was read before.
    kq_c_param_list_release(&list);
    kq_c_param_list_write(&list, env.mem());
    // The absent key is no error, and the tree read earlier stays in place.
    ASSERT_EQ(read_back(), 0);
    EXPECT_NE(dev.spot_params.pdf14_color_list, nullptr);
}

TEST_F(Pdf14ColorParams, MalformedListsAreRefused) {
    struct bad_case {
        const char* what;
        // The header takes 4 bytes: the number of sub-levels first, and the first map in the last
        // two, low byte first. So 1, 2 means 513, past the 256 slots; 255, 0 promises one 13-byte
        // map, of which 3 bytes follow; and 0, 1 means 256, no maps, but one sub-level whose key
        // was never written.
        std::vector<std::uint8_t> top;
    } cases[] = {
        {"too short", {1}},
        {"first map past the slots", {0, 0, 1, 2}},
        {"entries cut off", {0, 0, 255, 0, 6, 0, 6}},
        {"sub-level named but missing", {1, 0, 0, 1}},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.what);
        kq_c_param_list_release(&list);
        kq_c_param_list_write(&list, env.mem());
        const std::vector<std::uint8_t>& bytes = c.top;
        const kq_param_string s{bytes.data(), static_cast<std::uint32_t>(bytes.size()), 0};
        ASSERT_GE(param_write_string(&list, "PDF14CompressedColorList", &s), 0);
        EXPECT_EQ(read_back(), kq_error_rangecheck);
        // A refused list must not leave a partly built tree behind.
        EXPECT_EQ(dev.spot_params.pdf14_color_list, nullptr);
    }
}

TEST_F(Pdf14ColorParams, SpotNamesRoundTrip) {
    std::vector<std::string> names;
    std::vector<std::string> keynames;
    // All strings are made before the first one is written, because a growing vector may move its
    // strings and so change the addresses handed to the list.
    for (int i = 0; i < 64; ++i) {
        names.push_back("Spot colour " + std::to_string(i));
        keynames.push_back("PDF14SpotName_" + std::to_string(i));
    }
    const int count = 64;
    ASSERT_GE(param_write_int(&list, "PDF14NumSpotColors", &count), 0);
    for (int i = 0; i < 64; ++i) {
        const kq_param_string s{reinterpret_cast<const std::uint8_t*>(names[i].data()),
                                static_cast<std::uint32_t>(names[i].size()), 0};
        ASSERT_GE(param_write_string(&list, keynames[i].c_str(), &s), 0);
    }
    ASSERT_EQ(read_back(), 0);
    const kx_separations& got = dev.spot_params.pdf14_names;
    ASSERT_EQ(got.num_separations, 64);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.names[i].data), got.names[i].size), names[i]);

    // Counts outside 1 .. 64 are refused and change nothing.
    for (int bad : {0, 65, -1}) {
        kq_c_param_list_release(&list);
        kq_c_param_list_write(&list, env.mem());
        ASSERT_GE(param_write_int(&list, "PDF14NumSpotColors", &bad), 0);
        EXPECT_EQ(read_back(), kq_error_rangecheck) << bad;
        // The count is checked before the old names are given up, so the 64 names read earlier
        // survive each refusal.
        EXPECT_EQ(dev.spot_params.pdf14_names.num_separations, 64);
    }
}

}  // namespace
}  // namespace corvane
