// Tests of the device record: fill-in of the procedure table, colour
// completion and separability, initial matrices and the simple defaults.
#include "base/device/device.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/color/cmap_procs.h"
#include "base/color/dc_pure.h"
#include "base/device/compositor.h"
#include "base/device/device_color_defaults.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

// Exercises device records built in memory, with no driver or output behind them. Most tests
// follow one path: make_device builds a record from a colour description and a partial procedure
// table, kx_device_fill_in_procs completes it, and the test then compares slot pointers or calls
// the procedures and checks their results. The stub procedures mainly serve as recognisable
// addresses. The separability tests instead feed small encoders to the checker and look at the
// masks, shifts and verdict left in color_info.
int test_fill_rectangle(kx_device*, int, int, int, int, kx_color_index) { return 0; }
int own_image_data(kx_device*, kx_image_enum_common_t*, const std::uint8_t**, int, std::uint32_t,
                   int) {
    return 0;
}
// Like own_image_data, this is never called. It only provides an address that differs from the
// default, so that a replaced slot can be told from a kept one.
int own_end_image(kx_device*, kx_image_enum_common_t*, int) { return 0; }
int own_get_alpha_bits(kx_device*, int) { return 4; }
int own_put_image(kx_device*, const std::uint8_t**, int, int, int, int, int, int, int, int, int) {
    return 0;
}

// Every record is 100 by 50 pixels at 72 by 72 resolution unless a test changes the fields
// afterwards; the clipping-box and raster figures further down depend on that size. The record is
// returned by value, so each test can alter its own freely.
kx_device make_device(const kx_device_color_info& ci, const kx_device_procs& procs) {
    return kx_make_prototype(sizeof(kx_device), "test", 100, 50, 72, 72, ci, procs);
}

using slot = void (*)();
// Views the table as an array so that a loop can reach slots by number. This matches the names
// only because the header asserts that the table is nothing but equally sized pointers in a fixed
// order. The result points into d and is used here just for comparison with null.
const slot* slots(const kx_device& d) { return reinterpret_cast<const slot*>(&d.procs); }

TEST(DeviceFillIn, SlotRules) {
    kx_device d = make_device(kx_color_info_gray(1), {
        .image_data = own_image_data,        // image_data: replaced
        .end_image = own_end_image,          // end_image: replaced
        .put_image = own_put_image,          // put_image: kept
    });
    // The stub would answer 4, but fill-in overwrites this slot as well, so the value is never
    // seen.
    d.procs.get_alpha_bits = own_get_alpha_bits;
    kx_device_fill_in_procs(&d);
    EXPECT_EQ(d.procs.fill_rectangle, nullptr);
    EXPECT_EQ(d.procs.image_data, kx_default_image_data);
    EXPECT_EQ(d.procs.end_image, kx_default_end_image);
    EXPECT_EQ(d.procs.get_alpha_bits, kx_default_get_alpha_bits);
    EXPECT_EQ(d.procs.put_image, own_put_image);
    // Every slot is set except fill_rectangle and the transparency slots.
    for (int i = 0; i < kx_device_proc_count; ++i) {
        // Index 7 is fill_rectangle, 44 to 48 are the group, mask and discard slots, and 62 and 63
        // push and pop the transparency state. That leaves 57 of the 65 slots which must not be
        // null. Slot 7 is skipped in the second branch because it was checked by name above.
        const bool may_be_empty = i == 7 || (i >= 44 && i <= 48) || i == 62 || i == 63;
        if (!may_be_empty) {
            EXPECT_NE(slots(d)[i], nullptr) << "slot " << i;
        } else if (i != 7) {
            EXPECT_EQ(slots(d)[i], nullptr) << "slot " << i;
        }
    }
    EXPECT_EQ(d.procs.open_device, kx_default_open_device);
    EXPECT_EQ(d.procs.map_color_rgb, kx_default_w_b_map_color_rgb);
    EXPECT_EQ(d.procs.create_compositor, kx_default_create_compositor);
    EXPECT_EQ(d.procs.fillpage, kx_default_fillpage);
}

TEST(DeviceFillIn, AdoptsPrototypeTableOnce) {
    // Static because the record stores only a pointer to this table, which therefore has to stay
    // alive until it is adopted.
    static const kx_device_procs table = {.fill_rectangle = test_fill_rectangle};
    kx_device d = make_device(kx_color_info_gray(1), {});
    d.prototype_procs = &table;
    // Pointing at a prototype table changes nothing by itself; the slots are copied only when
    // kx_device_set_procs runs, which also clears the pointer so that the copy happens once.
    EXPECT_EQ(d.procs.fill_rectangle, nullptr);
    kx_device_set_procs(&d);
    EXPECT_EQ(d.procs.fill_rectangle, test_fill_rectangle);
    EXPECT_EQ(d.prototype_procs, nullptr);
    // A later change survives further adoption calls.
    d.procs.fill_rectangle = nullptr;
    kx_device_fill_in_procs(&d);
    EXPECT_EQ(d.procs.fill_rectangle, nullptr);
}

kx_device_color_info rgb24() {
    return kx_make_color_info(3, 3, kx_cinfo_polarity_unknown, 24, 255, 255, 255, 256, 256,
                              "DeviceRGB");
}
// Builds a CMYK description with black, component 3, as the gray one. The level counts are max +
// 1, so cmyk(32, 255) has 256 levels per component and cmyk(4, 1) has 2.
kx_device_color_info cmyk(int depth, std::uint32_t max) {
    return kx_make_color_info(4, 4, kx_cinfo_polarity_unknown, depth, 3, max, max, max + 1,
                              max + 1, "DeviceCMYK");
}

// The colour completion for the common kinds of prototype; filling in a
// second time must change nothing.
TEST(DeviceFillIn, ColourCompletion) {
    // The first three fields are the input; the rest is what the record must hold after fill-in.
    struct Case {
        const char* what;
        kx_device_color_info ci;
        kx_device_procs procs;
        dev_proc_encode_color encode;
        dev_proc_decode_color decode;
        int sep_lin;
        int polarity;
        dev_proc_get_color_mapping_procs mapping;
    };
    kx_device_color_info sub_gray = kx_color_info_gray(1);
    sub_gray.polarity = kx_cinfo_polarity_subtractive;
    // Only the two gray rows that supply no procedure expect separable_and_linear to be 1; a
    // device with its own mapping procedure gets -1. Two levels select the fast gray encoder,
    // while 100 levels, not a power of 2, select the general one.
    const Case cases[] = {
        {"gray, nothing supplied", kx_color_info_gray(1), {}, kx_default_gray_fast_encode,
         kx_default_decode_color, 1, kx_cinfo_polarity_additive,
         kx_default_DevGray_get_color_mapping_procs},
        {"gray, map_rgb_color", kx_color_info_gray(1),
         {.map_rgb_color = kx_default_w_b_map_rgb_color}, kx_backwards_compatible_gray_encode,
         kx_default_1_add_decode_color, -1, kx_cinfo_polarity_additive,
         kx_default_DevGray_get_color_mapping_procs},
        {"subtractive gray, map_rgb_color", sub_gray,
         {.map_rgb_color = kx_default_w_b_map_rgb_color}, kx_backwards_compatible_gray_encode,
         kx_default_1_sub_decode_color, -1, kx_cinfo_polarity_subtractive,
         kx_error_get_color_mapping_procs},
        {"gray 8 bits, 100 levels", kx_make_color_info(1, 1, -1, 8, 0, 99, 0, 100, 1, "DeviceGray"),
         {}, kx_default_gray_encode, kx_default_decode_color, 1, kx_cinfo_polarity_additive,
         kx_default_DevGray_get_color_mapping_procs},
        {"rgb24, legacy procs", rgb24(),
         {.map_rgb_color = kx_default_rgb_map_rgb_color,
          .map_color_rgb = kx_default_rgb_map_color_rgb},
         kx_default_rgb_map_rgb_color, kx_default_rgb_map_color_rgb, -1,
         kx_cinfo_polarity_additive, kx_default_DevRGB_get_color_mapping_procs},
        {"cmyk 8 bits", cmyk(32, 255),
         {.map_color_rgb = cmyk_8bit_map_color_rgb, .map_cmyk_color = cmyk_8bit_map_cmyk_color},
         cmyk_8bit_map_cmyk_color, kx_default_cmyk_decode_color, -1,
         kx_cinfo_polarity_subtractive, kx_default_DevCMYK_get_color_mapping_procs},
        {"cmyk 1 bit", cmyk(4, 1),
         {.map_color_rgb = cmyk_1bit_map_color_rgb, .map_cmyk_color = cmyk_1bit_map_cmyk_color},
         cmyk_1bit_map_cmyk_color, kx_1bit_cmyk_decode_color, -1, kx_cinfo_polarity_subtractive,
         kx_default_DevCMYK_get_color_mapping_procs},
        {"two components, nothing supplied",
         kx_make_color_info(2, 2, -1, 8, 255, 0, 15, 0, 16, "DeviceN"), {},
         kx_error_encode_color, kx_error_decode_color, -1, kx_cinfo_polarity_unknown,
         kx_error_get_color_mapping_procs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kx_device d = make_device(c.ci, c.procs);
        kx_device_fill_in_procs(&d);
        EXPECT_EQ(d.procs.encode_color, c.encode);
        EXPECT_EQ(d.procs.decode_color, c.decode);
        EXPECT_EQ(d.color_info.separable_and_linear, c.sep_lin);
        EXPECT_EQ(d.color_info.polarity, c.polarity);
        EXPECT_EQ(d.procs.get_color_mapping_procs, c.mapping);
        EXPECT_NE(d.procs.get_color_comp_index, nullptr);
        if (c.ci.num_components == 3) {
            EXPECT_EQ(d.procs.map_rgb_color, d.procs.encode_color);
        }
        if (c.ci.num_components == 4) {
            EXPECT_EQ(d.procs.map_cmyk_color, d.procs.encode_color);
        }
        // opmode: settled to 0 unless the device is a CMYK one with black.
        EXPECT_EQ(d.color_info.opmode, c.ci.num_components == 4 ? -1 : 0);
        // Comparing the raw bytes of the whole record covers every field, including those the
        // checks above do not name.
        const kx_device once = d;
        kx_device_fill_in_procs(&d);
        EXPECT_EQ(std::memcmp(&once, &d, sizeof d), 0) << "second fill-in changed the record";
    }
}

TEST(DeviceFillIn, GenericGrayDecodeRoundTrips) {
    kx_device d = make_device(kx_color_info_gray(4), {});
    kx_device_fill_in_procs(&d);
    for (kx_color_index i = 0; i < 16; ++i) {
        kx_color_value v[KX_DEVICE_COLOR_MAX_COMPONENTS];
        ASSERT_EQ(d.procs.decode_color(&d, i, v), 0);
        // The decoder repeats the 4 bits across 16, so index 5 gives 0x5555 and 15 gives 0xffff.
        // That makes both ends of the range exact and lets the encoder recover the same index.
        EXPECT_EQ(v[0], i * 0x1111);
        EXPECT_EQ(d.procs.encode_color(&d, v), i);
    }
}

// Encoders for the separability test.
kx_color_index enc_nonzero_black(kx_device*, const kx_color_value cv[]) {
    return 1 | (cv[0] >> 15) << 1;
}
// The first component covers bits 2 to 5 (0x3c) and the second bits 0 to 3 (0x0f), so both claim
// bits 2 and 3.
kx_color_index enc_overlap(kx_device*, const kx_color_value cv[]) {
    return static_cast<kx_color_index>(cv[0] >> 12u) << 2 | (cv[1] >> 12u);  // 4-bit fields overlapping
}
// The first component sets bits 0 and 2 (value 5) and the second bit 1 (value 2). Nothing
// overlaps, but the first field has a hole that a single shift and width cannot describe.
kx_color_index enc_split_field(kx_device*, const kx_color_value cv[]) {
    return (cv[0] >> 15) | (cv[0] >> 15) << 2 | static_cast<kx_color_index>(cv[1] >> 15u) << 1;
}

TEST(DeviceSeparable, DecidesExamples) {
    // CMYK, 8 bits per component: separable; black is not the gray index
    // any more, the first component of 8 bits is.
    kx_device d = make_device(cmyk(32, 255), {.map_cmyk_color = cmyk_8bit_map_cmyk_color});
    kx_device_fill_in_procs(&d);
    // Has to follow fill-in here, because the prototype names only map_cmyk_color and the checker
    // works on encode_color.
    check_device_separable(&d);
    EXPECT_EQ(d.color_info.separable_and_linear, 1);
    EXPECT_EQ(d.color_info.gray_index, 0);
    const int shifts[4] = {24, 16, 8, 0};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(d.color_info.comp_shift[i], shifts[i]);
        EXPECT_EQ(d.color_info.comp_bits[i], 8);
        EXPECT_EQ(d.color_info.comp_mask[i], kx_color_index{0xff} << shifts[i]);
    }
    // Once separable, the generic decoder inverts the device's encoder.
    const kx_color_value cv[4] = {0x1200, 0x3400, 0xff00, 0};
    kx_color_value back[KX_DEVICE_COLOR_MAX_COMPONENTS];
    // The four values pack to index 0x1234ff00. Decoding repeats each byte, so 0x1200 returns as
    // 0x1212 and 0xff00 as 0xffff; only the upper byte of a component survives.
    ASSERT_EQ(kx_default_decode_color(&d, d.procs.encode_color(&d, cv), back), 0);
    EXPECT_EQ(back[0], 0x1212);
    EXPECT_EQ(back[2], 0xffff);
    EXPECT_EQ(back[3], 0);

    struct Bad {
        const char* what;
        kx_device_color_info ci;
        dev_proc_encode_color encode;
    };
    // Each row breaks a different condition. The encoder goes straight into encode_color because
    // these records skip fill-in.
    const Bad bad[] = {
        {"zero colour is not index 0", kx_make_color_info(1, 1, 1, 2, 0, 1, 0, 2, 1, "DeviceGray"),
         enc_nonzero_black},
        {"overlapping masks", kx_make_color_info(2, 2, 1, 8, 255, 0, 15, 0, 16, "DeviceN"),
         enc_overlap},
        {"component bits not contiguous",
         kx_make_color_info(2, 2, 1, 3, 255, 0, 1, 0, 2, "DeviceN"), enc_split_field},
        {"levels not a power of 2", kx_make_color_info(1, 1, 1, 8, 0, 99, 0, 100, 1, "DeviceGray"),
         kx_default_gray_encode},
    };
    for (const Bad& b : bad) {
        kx_device x = make_device(b.ci, {.encode_color = b.encode});
        check_device_separable(&x);
        EXPECT_EQ(x.color_info.separable_and_linear, -1) << b.what;
    }
}

TEST(DeviceSeparable, LinearLayout) {
    kx_device d = make_device(cmyk(32, 255), {});
    // Needs no encoder: the fields are laid out from color_info alone, with the first component in
    // the highest bits.
    set_linear_color_bits_mask_shift(&d);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(d.color_info.comp_shift[i], 24 - 8 * i);
    EXPECT_EQ(d.color_info.comp_mask[0], 0xff000000u);
    // Unequal widths (5, 6, 5 bits, the middle one gray): fields abut.
    kx_device rgb = make_device(kx_make_color_info(3, 3, 1, 16, 1, 63, 31, 64, 32, "DeviceRGB"), {});
    set_linear_color_bits_mask_shift(&rgb);
    // The widths follow from the largest values: 31 needs 5 bits and 63, which applies to the gray
    // component 1, needs 6. The shifts are therefore 11, 5 and 0.
    EXPECT_EQ(rgb.color_info.comp_mask[0], 0xf800u);
    EXPECT_EQ(rgb.color_info.comp_mask[1], 0x07e0u);
    EXPECT_EQ(rgb.color_info.comp_mask[2], 0x001fu);
    EXPECT_EQ(rgb.color_info.comp_bits[1], 6);
}

TEST(DeviceRecord, InitialMatrixPerLeadingEdge) {
    kx_device d = make_device(kx_color_info_gray(1), {});
    d.width = 792;
    d.height = 612;
    d.HWResolution[0] = 144;
    d.HWResolution[1] = 72;
    // The scales are 144 / 72 = 2 across and 72 / 72 = 1 down. As the edge goes from 0 to 3, the
    // origin moves to the corners (0, 612), (792, 612), (792, 0) and (0, 0). For the odd edges the
    // scales sit in xy and yx, because the page is turned by a quarter.
    const kq_matrix want[4] = {
        {2, 0, 0, -1, 0, 612}, {0, -1, -2, 0, 792, 612}, {-2, 0, 0, 1, 792, 0}, {0, 1, 2, 0, 0, 0}};
    for (int edge = 0; edge < 4; ++edge) {
        d.LeadingEdge = edge | LEADINGEDGE_SET_MASK;  // only bits 0-1 count
        kq_matrix m;
        ASSERT_EQ(kx_default_get_initial_matrix(&d, &m), 0);
        // A byte comparison is stricter than ==: in a floating-point field, -0.0 would fail where
        // 0 is wanted.
        EXPECT_EQ(std::memcmp(&m, &want[edge], sizeof m), 0) << "edge " << edge << ": " << m.xx
            << " " << m.xy << " " << m.yx << " " << m.yy << " " << m.tx << " " << m.ty;
    }
    d.HWResolution[0] = 72;
    d.LeadingEdge = 1;
    kq_matrix m;
    kx_default_get_initial_matrix(&d, &m);
    const kq_matrix e1 = {0, -1, -1, 0, 792, 612};
    EXPECT_EQ(std::memcmp(&m, &e1, sizeof m), 0);
}

int sync_calls = 0;
// The comma expression counts the call and still returns 0, so output_page sees a sync that
// succeeded.
int counting_sync(kx_device*) { return ++sync_calls, 0; }

TEST(DeviceRecord, SimpleDefaults) {
    kx_device d = make_device(kx_color_info_gray(1), {.sync_output = counting_sync});
    d.color_info.anti_alias = {2, 4};
    kx_device_fill_in_procs(&d);
    EXPECT_EQ(d.procs.get_alpha_bits(&d, 0), 2);
    EXPECT_EQ(d.procs.get_alpha_bits(&d, 1), 4);
    // Three copies count as three pages, but sync_output must run only once.
    EXPECT_EQ(d.procs.output_page(&d, 3, 1), 0);
    EXPECT_EQ(d.PageCount, 3);
    EXPECT_EQ(sync_calls, 1);
    kq_fixed_rect box;
    d.procs.get_clipping_box(&d, &box);
    EXPECT_EQ(box.q.x, 100 * 256);
    EXPECT_EQ(box.q.y, 50 * 256);
    // A row of 100 pixels at 1 bit is 12.5 bytes, rounded up to 13; with padding requested it
    // grows to 16.
    EXPECT_EQ(kx_device_raster(&d, false), 13u);
    EXPECT_EQ(kx_device_raster(&d, true), 16u);
    EXPECT_EQ(d.procs.pattern_manage(&d, 0, nullptr, 6), 1);
    EXPECT_EQ(d.procs.pattern_manage(&d, 0, nullptr, 7), 0);
    EXPECT_EQ(d.procs.draw_line(&d, 0, 0, 1, 1, 0), -1);
    EXPECT_EQ(d.procs.fill_rectangle_hl_color(&d, &box, nullptr, nullptr, nullptr), -15);
    EXPECT_EQ(d.page_procs.end_page(&d, 2, nullptr), 0);
    EXPECT_EQ(d.page_procs.end_page(&d, 0, nullptr), 1);
    EXPECT_EQ(d.procs.get_xfont_device(&d), &d);
    const kx_device proto = make_device(kx_color_info_gray(1), {});
    // The same call succeeds for a source without memory and fails once the memory pointer is set,
    // which is the only difference between proto and live.
    EXPECT_EQ(d.procs.finish_copydevice(&d, &proto), 0);
    kx_device live = proto;
    live.memory = reinterpret_cast<kq_memory_t*>(&live);  // any non-null memory
    EXPECT_EQ(d.procs.finish_copydevice(&d, &live), -15);
}

kx_device* made_over = nullptr;
// Stands in for a compositor class: it notes the device it was given, clears the output and
// returns 7, an unusual value that proves the result is passed through untouched.
int make_over(const kq_composite_t*, kx_device** pcdev, kx_device* dev, kq_imager_state*,
              kq_memory_t*) {
    made_over = dev;
    *pcdev = nullptr;
    return 7;
}

TEST(DeviceRecord, DefaultCreateCompositorAsksTheClass) {
    static const kq_composite_type type = {9, {.create_default_compositor = make_over}};
    kq_composite_t comp{&type, 1, {}};
    kx_device d = make_device(kx_color_info_gray(1), {});
    kx_device_fill_in_procs(&d);
    // Starts out non-null so that the null seen afterwards can only come from make_over.
    kx_device* out = &d;
    EXPECT_EQ(d.procs.create_compositor(&d, &out, &comp, nullptr, nullptr, nullptr), 7);
    EXPECT_EQ(made_over, &d);
    EXPECT_EQ(out, nullptr);
    // The null variant reports 0 and hands back the device itself, while the refusing variant
    // below returns -1.
    EXPECT_EQ(kx_null_create_compositor(&d, &out, &comp, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(out, &d);
    EXPECT_EQ(kx_no_create_compositor(&d, &out, &comp, nullptr, nullptr, nullptr), -1);
}

TEST(DeviceColorMapping, ErrorMappingComplains) {
    testing::test_env env;
    kx_device d = make_device(kx_make_color_info(2, 2, -1, 8, 255, 0, 15, 0, 16, "DeviceN"), {});
    d.name = "twotone";
    kx_device_fill_in_procs(&d);
    // Even the error procedure returns a table, so a caller that ignores the message still has
    // something to work with.
    EXPECT_EQ(d.procs.get_color_mapping_procs(&d), &DeviceCMYK_procs);
    EXPECT_NE(env.err().find("No get_color_mapping_procs proc defined for device 'twotone'\n"),
              std::string::npos) << env.err();
    // A live device writes through its own memory.
    env.clear_output();
    d.memory = env.mem();
    EXPECT_EQ(d.procs.get_color_mapping_procs(&d), &DeviceCMYK_procs);
    EXPECT_NE(env.err().find("for device 'twotone'"), std::string::npos) << env.err();
}

}  // namespace
}  // namespace corvane
