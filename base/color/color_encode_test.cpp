// Tests of the colour encoding formulas, the default mappings and the pure
// device colour.
#include "base/color/color_encode.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/color/cmap_procs.h"
#include "base/color/dc_pure.h"
#include "base/device/device.h"
#include "base/device/device_color_defaults.h"

namespace corvane {
namespace {

// Pins the colour formulas to values worked out by hand, then checks the default colour mappings
// and the way pure colours are painted. Each test builds its devices through this helper and
// passes them straight to the function under test or to an entry of a procedure table. The
// painting tests install callbacks that store what they receive in one shared recorder, so it has
// to be cleared before each batch of calls whose results are compared.
kx_device device_with(const kx_device_color_info& ci, const kx_device_procs& procs = {}) {
    return kx_make_prototype(sizeof(kx_device), "enc", 10, 10, 72, 72, ci, procs);
}

TEST(ColorEncode, GrayFormulas) {
    kx_device d = device_with(kx_make_color_info(1, 1, 1, 8, 0, 255, 0, 256, 1, "DeviceGray"));
    // Full red separates the weights: 30 percent of 65535 rounds to 19661, which is level 77 of
    // 255.
    const kx_color_value red[3] = {65535, 0, 0};
    EXPECT_EQ(kx_default_gray_map_rgb_color(&d, red), 77u);
    const kx_color_value white[3] = {65535, 65535, 65535};
    EXPECT_EQ(kx_default_gray_map_rgb_color(&d, white), 255u);
    kx_color_value rgb[3];
    // 51 is a fifth of 255, so the widened value is exactly 65535 / 5 = 13107.
    kx_default_gray_map_color_rgb(&d, 51, rgb);
    EXPECT_EQ(rgb[0], 13107);
    EXPECT_EQ(rgb[2], 13107);
    const kx_color_value g[1] = {0x8000};
    EXPECT_EQ(kx_default_gray_fast_encode(&d, g), 0x80u);
    // One hundred levels are no power of two, so the result must come from the multiplying formula
    // rather than from a shift.
    d.color_info.max_gray = 99;
    EXPECT_EQ(kx_default_gray_encode(&d, g), 50u);
    const kx_color_value full[1] = {65535};
    EXPECT_EQ(kx_default_gray_encode(&d, full), 99u);
}

TEST(ColorEncode, WhiteBlack) {
    kx_device d = device_with(kx_color_info_gray(1));
    // The two values sit on either side of the threshold, which is the top bit of the component.
    const kx_color_value dark[1] = {0x7fff}, light[1] = {0x8000};
    EXPECT_EQ(kx_default_w_b_map_rgb_color(&d, dark), 0u);
    EXPECT_EQ(kx_default_w_b_map_rgb_color(&d, light), 1u);
    kx_color_value rgb[3];
    kx_default_w_b_map_color_rgb(&d, 0, rgb);
    EXPECT_EQ(rgb[0], 0);
    kx_default_w_b_map_color_rgb(&d, 1, rgb);
    EXPECT_EQ(rgb[1], 65535);
    // Filled in with map_rgb_color: the gray encoder passes through it.
    kx_device e = device_with(kx_color_info_gray(1), {.map_rgb_color = kx_default_w_b_map_rgb_color});
    kx_device_fill_in_procs(&e);
    EXPECT_EQ(e.procs.encode_color(&e, light), 1u);
    kx_color_value out[KX_DEVICE_COLOR_MAX_COMPONENTS];
    ASSERT_EQ(e.procs.decode_color(&e, 1, out), 0);
    EXPECT_EQ(out[0], 65535);
}

// Widening of a b-bit field to 16 bits.
TEST(ColorEncode, GenericDecodeWidens) {
    // Each case runs both ways: field must decode to want, and want must encode back to field.
    struct Case { int bits; kx_color_index field; kx_color_value want; };
    const Case cases[] = {
        {1, 1, 65535}, {2, 3, 65535}, {2, 1, 21845}, {4, 15, 65535}, {4, 8, 34952},
        {5, 31, 65535}, {5, 16, 33825}, {8, 255, 65535}, {8, 0x80, 0x8080}, {16, 0x1234, 0x1234},
    };
    for (const Case& c : cases) {
        kx_device d = device_with(kx_make_color_info(1, 1, 1, c.bits, 0, 0, 0, 0, 0, "DeviceGray"));
        d.color_info.comp_bits[0] = static_cast<std::uint8_t>(c.bits);
        // A shift of 3 leaves room for foreign bits below the field, so a decoder that forgot the
        // mask or the shift would fail.
        d.color_info.comp_shift[0] = 3;
        d.color_info.comp_mask[0] = ((kx_color_index{1} << c.bits) - 1) << 3;
        kx_color_value out[KX_DEVICE_COLOR_MAX_COMPONENTS];
        // The three low bits are set on purpose and must not affect the decoded value.
        ASSERT_EQ(kx_default_decode_color(&d, c.field << 3 | 0x7, out), 0);
        EXPECT_EQ(out[0], c.want) << c.bits << " bits, field " << c.field;
        const kx_color_value v[1] = {c.want};
        // The encoder leaves those low bits clear. For 5 bits, 33825 >> 11 is 16 again.
        EXPECT_EQ(kx_default_encode_color(&d, v), c.field << 3) << c.bits << " bits";
    }
}

TEST(ColorEncode, RgbPacking) {
    kx_device d = device_with(kx_make_color_info(3, 3, 1, 24, 255, 255, 255, 256, 256, "DeviceRGB"));
    // Low bytes differ from zero to show that packing truncates: 0x12ff keeps 0x12 and is not
    // rounded up to 0x13.
    const kx_color_value cv[3] = {0x12ff, 0x3400, 0xfe01};
    EXPECT_EQ(kx_default_rgb_map_rgb_color(&d, cv), 0x1234feu);
    kx_color_value rgb[3];
    kx_default_rgb_map_color_rgb(&d, 0x1234fe, rgb);
    // The low byte 0xff of the input is gone; decoding repeats 0x12 instead.
    EXPECT_EQ(rgb[0], 0x1212);
    EXPECT_EQ(rgb[2], 0xfefe);
    d.color_info.depth = 12;  // 4 bits per component
    // With 4 bits per field just the top hex digit of each component survives: 1, 3 and f.
    EXPECT_EQ(kx_default_rgb_map_rgb_color(&d, cv), 0x13fu);
    kx_default_rgb_map_color_rgb(&d, 0x13f, rgb);
    EXPECT_EQ(rgb[0], 0x1111);
    EXPECT_EQ(rgb[1], 0x3333);
    EXPECT_EQ(rgb[2], 0xffff);
}

TEST(ColorEncode, Cmyk) {
    kx_device d = device_with(kx_make_color_info(4, 4, 0, 4, 3, 1, 1, 2, 2, "DeviceCMYK"));
    // 0x8000 and 0x7fff check the threshold from both sides; cyan and yellow set bits 3 and 1,
    // which makes 0xa.
    const kx_color_value c_and_y[4] = {0x8000, 0x7fff, 0xffff, 0};
    EXPECT_EQ(cmyk_1bit_map_cmyk_color(&d, c_and_y), 0xau);
    kx_color_value rgb[3];
    cmyk_1bit_map_color_rgb(&d, 0xa, rgb);
    EXPECT_EQ(rgb[0], 0);
    EXPECT_EQ(rgb[1], 65535);
    EXPECT_EQ(rgb[2], 0);
    cmyk_1bit_map_color_rgb(&d, 0x1, rgb);  // black wins
    EXPECT_EQ(rgb[1], 0);
    kx_color_value out[KX_DEVICE_COLOR_MAX_COMPONENTS];
    // Index 0x5 has the magenta and black bits set. Decoding to CMYK reports both inks, whereas
    // the RGB route would return plain black.
    kx_1bit_cmyk_decode_color(&d, 0x5, out);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 65535);
    EXPECT_EQ(out[3], 65535);

    const kx_color_value cv[4] = {0x10ff, 0x2000, 0xff00, 0x4000};
    EXPECT_EQ(cmyk_8bit_map_cmyk_color(&d, cv), 0x1020ff40u);
    cmyk_8bit_map_color_rgb(&d, 0x1020ff40, rgb);
    EXPECT_EQ(rgb[0], (255 - 0x40 - 0x10) * 257);
    EXPECT_EQ(rgb[1], (255 - 0x40 - 0x20) * 257);
    EXPECT_EQ(rgb[2], 0);  // clamped at 0

    // Not separable: CMYK recovered from RGB with full black generation.
    kx_device e = device_with(kx_make_color_info(4, 4, 0, 32, 3, 255, 255, 256, 256, "DeviceCMYK"),
                              {.map_color_rgb = cmyk_8bit_map_color_rgb});
    // The index holds black 0x40 alone, so RGB comes out as 191 * 257 three times. Its complement
    // is 64 * 257 in each ink, and moving that common part to black restores the starting point.
    kx_default_cmyk_decode_color(&e, 0x00000040, out);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[3], 0x40 * 257);
}

TEST(ColorMapping, DefaultTablesAndNames) {
    kx_device d = device_with(kx_color_info_gray(8));
    frac out[4];
    DeviceGray_procs.map_rgb(&d, nullptr, frac_1, 0, 0, out);
    EXPECT_EQ(out[0], (frac_1 * 30 + 50) / 100);
    // Black is subtracted from every channel and magenta from green as well: red is 32760 - 8190 =
    // 24570, green is 32760 - 16380 - 8190 = 8190.
    DeviceRGB_procs.map_cmyk(&d, 0, frac_1 / 2, 0, frac_1 / 4, out);
    EXPECT_EQ(out[0], frac_1 - frac_1 / 4);
    EXPECT_EQ(out[1], frac_1 - frac_1 / 2 - frac_1 / 4);
    // The complements are 0, 16380 and 32760. Their minimum is 0, so there is nothing to move into
    // black.
    DeviceCMYK_procs.map_rgb(&d, nullptr, frac_1, frac_1 / 2, 0, out);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], frac_1 - frac_1 / 2);
    EXPECT_EQ(out[2], frac_1);
    EXPECT_EQ(out[3], 0);
    // Gray is expected to reach the black component as its complement, 24570 for a quarter.
    DeviceCMYK_procs.map_gray(&d, frac_1 / 4, out);
    EXPECT_EQ(out[3], frac_1 - frac_1 / 4);

    EXPECT_EQ(kx_default_DevGray_get_color_comp_index(&d, "Grey", 4, 0), 0);
    EXPECT_EQ(kx_default_DevGray_get_color_comp_index(&d, "Gray1", 4, 0), 0);  // length counts
    EXPECT_EQ(kx_default_DevGray_get_color_comp_index(&d, "Gra", 3, 0), -1);
    EXPECT_EQ(kx_default_DevRGB_get_color_comp_index(&d, "Blue", 4, 0), 2);
    EXPECT_EQ(kx_default_DevCMYK_get_color_comp_index(&d, "Black", 5, 0), 3);
    EXPECT_EQ(kx_default_DevCMYK_get_color_comp_index(&d, "Red", 3, 0), -1);
}

// A device that records the rectangles and RasterOp calls it receives.
struct recorded {
    // One entry per call, holding x, y, width, height and colour in that order.
    std::vector<std::vector<int>> rects;
    int rops = 0;
    kq_logical_operation last_lop = 0;
    kx_color_index last_tcolor = 0;
    kx_color_index last_scolor = 0;
};
// The callbacks receive no context argument, so they need a global to report to.
recorded rec;
int rec_fill(kx_device*, int x, int y, int w, int h, kx_color_index c) {
    rec.rects.push_back({x, y, w, h, static_cast<int>(c)});
    return 0;
}
int rec_rop(kx_device*, const std::uint8_t*, int, std::uint32_t, kx_bitmap_id,
            const kx_color_index* scolors, const kx_tile_bitmap*, const kx_color_index* tcolors,
            int, int, int, int, int, int, kq_logical_operation lop) {
    ++rec.rops;
    // A missing colour array is recorded as kx_no_color_index, which keeps it apart from a real
    // colour 0.
    rec.last_scolor = scolors ? scolors[0] : kx_no_color_index;
    rec.last_lop = lop;
    rec.last_tcolor = tcolors ? tcolors[0] : kx_no_color_index;
    return 0;
}

TEST(DevicePureColor, FillsDirectlyOrThroughRasterOp) {
    kx_device d = device_with(kx_color_info_gray(8), {.fill_rectangle = rec_fill, .copy_rop = rec_rop});
    kx_device_fill_in_procs(&d);
    kx_device_color dc;
    set_nonclient_dev_color(&dc, 9);
    rec = {};
    EXPECT_EQ(dc.type->fill_rectangle(&dc, 1, 2, 3, 4, &d, lop_default, nullptr), 0);
    // This operation must also arrive as a plain rectangle fill, which is why two rectangles and
    // no RasterOp are expected afterwards.
    EXPECT_EQ(dc.type->fill_rectangle(&dc, 1, 2, 3, 4, &d, 0xf0, nullptr), 0);
    ASSERT_EQ(rec.rects.size(), 2u);
    EXPECT_EQ(rec.rects[0], (std::vector<int>{1, 2, 3, 4, 9}));
    EXPECT_EQ(rec.rops, 0);
    EXPECT_EQ(dc.type->fill_rectangle(&dc, 1, 2, 3, 4, &d, 0x66, nullptr), 0);
    // Source transparency alone does not matter without a source; texture
    // transparency does.
    EXPECT_EQ(dc.type->fill_rectangle(&dc, 1, 2, 3, 4, &d, lop_default | lop_S_transparent, nullptr), 0);
    // The 0x66 call accounts for this one; the source-transparent call must not have raised the
    // count.
    EXPECT_EQ(rec.rops, 1);
    EXPECT_EQ(dc.type->fill_rectangle(&dc, 1, 2, 3, 4, &d, lop_default | lop_T_transparent, nullptr), 0);
    EXPECT_EQ(rec.rops, 2);
    EXPECT_EQ(rec.last_tcolor, 9u);
    EXPECT_EQ(rec.last_lop, lop_default | lop_T_transparent);
    // Without a source the device's black is the constant source, as for
    // halftoned and patterned fills.
    EXPECT_EQ(rec.last_scolor, kx_device_black(&d));
    // Checks that black differs from the fill colour, since otherwise the line above could pass
    // with the fill colour used as source.
    EXPECT_NE(rec.last_scolor, 9u);

    kx_device_color none;
    color_set_null(&none);
    EXPECT_FALSE(color_is_set(&none));
    // Painting with a colour that was never set must report an error.
    EXPECT_LT(none.type->fill_rectangle(&none, 0, 0, 1, 1, &d, lop_default, nullptr), 0);
}

TEST(DevicePureColor, MaskedFillPaintsRuns) {
    kx_device d = device_with(kx_color_info_gray(8), {.fill_rectangle = rec_fill});
    kx_device_color dc;
    set_nonclient_dev_color(&dc, 5);
    const auto fill_masked = kx_dc_default_fill_masked;
    // Two rows of 12 bits starting at bit 2 of each row.
    const std::uint8_t mask[4] = {0x3b, 0x80, 0x00, 0x30};
    rec = {};
    ASSERT_EQ(fill_masked(&dc, mask, 2, 2, 0, 10, 20, 12, 2, &d, lop_default, false), 0);
    // Row 0 bits 2..13: 111011100000 -> runs at 0..2 and 4..6.  Row 1: 000000001100 -> 8..9.
    const std::vector<std::vector<int>> want = {
        {10, 20, 3, 1, 5}, {14, 20, 3, 1, 5}, {18, 21, 2, 1, 5}};
    EXPECT_EQ(rec.rects, want);
    rec = {};
    // Inverting swaps the gaps and the runs of row 0: bit 3 alone, then bits 7 to 11. The last run
    // must stop at the width of 12, although the clear padding bits after it would also count as
    // set.
    ASSERT_EQ(fill_masked(&dc, mask, 2, 2, 0, 10, 20, 12, 1, &d, lop_default, true), 0);
    const std::vector<std::vector<int>> inverted = {{13, 20, 1, 1, 5}, {17, 20, 5, 1, 5}};
    EXPECT_EQ(rec.rects, inverted);
}

}  // namespace
}  // namespace corvane
