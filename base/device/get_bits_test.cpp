/*
 * Exercises reading pixels back from a device, both through its get_bits and get_bits_rectangle
 * procedures and by calling kx_get_bits_copy and kx_get_bits_return_pointer directly. Each test
 * opens a device from a prototype through the fixture, then either plants known pixels or supplies
 * its own samples, and compares the bytes and option bits that come back. The params structure
 * carries the request in and the answer out: a successful call narrows the options to what was
 * delivered. Tests therefore set options and data pointers again before they reuse one.
 */
#include "base/device/get_bits.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/color/color_encode.h"
#include "base/core/errors.h"
#include "base/device/device_mgmt_test_support.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using testing::as_raster;
using testing::make_test_raster_proto;
using testing::trd_put_pixel;

// Leaves out GETBITS_RETURN_POINTER, so a request with these options has to be answered in the
// caller's buffer, and data[0] must be set first.
constexpr std::uint64_t k_native_copy =
    GETBITS_COLORS_NATIVE | GETBITS_ALPHA_NONE | GETBITS_PACKING_CHUNKY | GETBITS_RETURN_COPY |
    GETBITS_ALIGN_STANDARD | GETBITS_OFFSET_0 | GETBITS_RASTER_STANDARD;

// The stored format of the test device: native chunky rows.
kx_get_bits_params stored_native() {
    kx_get_bits_params s{};
    // Both return methods are listed, so the same description can be handed to the pointer routine
    // and to the copy routine.
    s.options = GETBITS_COLORS_NATIVE | GETBITS_ALPHA_NONE | GETBITS_PACKING_CHUNKY |
                GETBITS_RETURN_COPY | GETBITS_RETURN_POINTER | GETBITS_ALIGN_STANDARD |
                GETBITS_OFFSET_0 | GETBITS_RASTER_STANDARD;
    return s;
}

// A get_bits_rectangle as a memory device answers it: a pointer when that
// will do, else a copy of its rows.
int rows_get_bits_rectangle(kx_device* dev, const kq_int_rect* r, kx_get_bits_params* params,
                            kq_int_rect**) {
    const std::uint32_t raster = kx_device_raster(dev, true);
    // Only the row goes into base; the column is passed on separately as x, because a pixel
    // narrower than a byte may not start on a byte boundary.
    std::uint8_t* base = as_raster(dev)->bits + static_cast<std::size_t>(r->p.y) * raster;
    const kx_get_bits_params stored = stored_native();
    // A nonzero result is a refusal, not a failure to report: the same params then go to the copy
    // below.
    if (kx_get_bits_return_pointer(dev, r->p.x, r->q.y - r->p.y, params, &stored, base) == 0)
        return 0;
    return kx_get_bits_copy(dev, r->p.x, r->q.x - r->p.x, r->q.y - r->p.y, params, &stored, base,
                            raster);
}

// Keeps every device a test opens and drops them together, so the pointers from open() are
// borrowed and a test must not release them itself.
class GetBits : public testing::env_fixture {
protected:
    void TearDown() override {
        // The devices were made with the memory of env, so they have to go before the base class
        // tears the environment down.
        for (kx_device* d : devices) kx_device_retain(d, false);
        env_fixture::TearDown();
    }
    // An open copy of the prototype.
    kx_device* open(const testing::test_raster_device& proto) {
        // EXPECT is used here because the ASSERT macros return without a value and cannot stand in
        // a function that returns a pointer.
        kx_device* dev = nullptr;
        EXPECT_EQ(kq_copydevice(&dev, &proto, env.mem()), 0);
        EXPECT_EQ(kq_opendevice(dev), 1);
        devices.push_back(dev);
        return dev;
    }
    std::vector<kx_device*> devices;
};

TEST_F(GetBits, GetBitsGoesThroughTheRectangleReaderAndNeverLoops) {
    // A device with only a rectangle reader answers get_bits.
    testing::test_raster_device proto = make_test_raster_proto("rect", 16, 2, 72, 1);
    // The procedures are changed on the prototype before open(), whose result is then checked to
    // have the default in the empty entry.
    proto.procs.get_bits = nullptr;
    proto.procs.get_bits_rectangle = rows_get_bits_rectangle;
    kx_device* dev = open(proto);
    EXPECT_EQ(dev->procs.get_bits, kx_default_get_bits);
    trd_put_pixel(dev, 0, 1, 1);
    trd_put_pixel(dev, 9, 1, 1);
    // Filled with a pattern so that a byte the call fails to write would show. Pixel 0 is the top
    // bit of byte 0 (0x80); pixel 9 is the second bit of byte 1 (0x40).
    std::uint8_t row[2] = {0xaa, 0xaa};
    EXPECT_EQ(dev->procs.get_bits(dev, 1, row, nullptr), 0);
    EXPECT_EQ(row[0], 0x80);
    EXPECT_EQ(row[1], 0x40);
    // With somewhere to store a pointer, the call may answer without copying; the null passed
    // above forced the row into the buffer.
    std::uint8_t* actual = nullptr;
    EXPECT_EQ(dev->procs.get_bits(dev, 1, row, &actual), 0);
    // The 16 one-bit pixels need 2 bytes, but rows are 8 bytes apart, so row 1 starts at byte 8.
    EXPECT_EQ(actual, as_raster(dev)->bits + 8);  // a pointer into row 1
    EXPECT_EQ(dev->procs.get_bits, kx_default_get_bits);  // restored

    // With neither, each default falls back on the other once and refuses.
    proto.procs.get_bits_rectangle = nullptr;
    // get_bits is still null in the prototype from above, so this second device has neither
    // reader. The first one stays in the fixture's list until TearDown.
    dev = open(proto);
    EXPECT_EQ(dev->procs.get_bits(dev, 0, row, nullptr), kq_error_unknownerror);
    // Checked after the error as well: a fallback that alters the table while it runs must put
    // both entries back before it returns.
    EXPECT_EQ(dev->procs.get_bits, kx_default_get_bits);
    EXPECT_EQ(dev->procs.get_bits_rectangle, kx_default_get_bits_rectangle);
}

TEST_F(GetBits, OneNativeRowReadsStraightIntoTheCallersBuffer) {
    kx_device* dev = open(make_test_raster_proto("g8", 5, 3, 72, 8));
    for (int x = 0; x < 5; ++x) trd_put_pixel(dev, x, 2, static_cast<kx_color_index>(10 * x));
    std::uint8_t buf[8] = {};
    kx_get_bits_params p{};
    p.options = k_native_copy;
    p.data[0] = buf;
    const kq_int_rect whole = {{0, 2}, {5, 3}};
    ASSERT_EQ(dev->procs.get_bits_rectangle(dev, &whole, &p, nullptr), 0);
    // The same address proves that the row was read with no buffer in between.
    EXPECT_EQ(as_raster(dev)->last_get_bits_data, buf);
    EXPECT_EQ(p.data[0], buf);
    EXPECT_EQ(p.options & GETBITS_RETURN_ALL, GETBITS_RETURN_COPY);
    EXPECT_EQ(buf[4], 40);

    // A part of the row goes through a buffer of its own.
    std::uint8_t part[2] = {};
    // The previous call wrote its answer into p, so the request is stated afresh.
    p.options = k_native_copy;
    p.data[0] = part;
    const kq_int_rect middle = {{2, 2}, {4, 3}};
    ASSERT_EQ(dev->procs.get_bits_rectangle(dev, &middle, &p, nullptr), 0);
    // A full row is 5 bytes and part holds 2, so reading the row straight into it would overrun.
    EXPECT_NE(as_raster(dev)->last_get_bits_data, part);
    EXPECT_EQ(part[0], 20);
    EXPECT_EQ(part[1], 30);

    // Ends at x = 6 on a device 5 wide: the rectangle is refused, not clipped.
    const kq_int_rect outside = {{3, 2}, {6, 3}};
    EXPECT_EQ(dev->procs.get_bits_rectangle(dev, &outside, &p, nullptr), kq_error_rangecheck);
}

// A rectangle of several rows at an odd start, through the general path,
// against the pixels as stored.
TEST_F(GetBits, RectanglesMatchThePixels) {
    kx_device* dev = open(make_test_raster_proto("g2", 37, 6, 72, 2));
    // Neighbouring pixels differ along both axes, since a step in x adds 3 modulo 4 and a step in
    // y adds 1, so a result displaced by one column or one row cannot match.
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 37; ++x) trd_put_pixel(dev, x, y, static_cast<kx_color_index>((x * 7 + y) & 3));
    // Column 5 starts at bit 10, two bits into a byte, so the copy has to shift even when the
    // output starts at offset 0.
    const kq_int_rect r = {{5, 1}, {30, 5}};
    std::vector<std::uint8_t> out(4 * 8, 0);
    kx_get_bits_params p{};
    p.options = k_native_copy;  // several rows: not the one-row path
    p.data[0] = out.data();
    ASSERT_EQ(dev->procs.get_bits_rectangle(dev, &r, &p, nullptr), 0);
    EXPECT_EQ(p.data[0], out.data());
    EXPECT_EQ(p.raster, 8u);  // 25 pixels of 2 bits, 8-byte aligned
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 25; ++x) {
            const int bit = 2 * x;
            // The leftmost pixel sits in the high bits. For x = 5, bit is 10: byte 1, shifted
            // right by 4.
            const int got = (out[y * 8 + bit / 8] >> (6 - bit % 8)) & 3;
            ASSERT_EQ(got, ((x + 5) * 7 + y + 1) & 3) << x << "," << y;
        }

    // The same pixels at a specified offset of 3 (bits no longer line up).
    std::vector<std::uint8_t> shifted(4 * 9, 0);
    p = {};
    p.options = GETBITS_COLORS_NATIVE | GETBITS_PACKING_CHUNKY | GETBITS_RETURN_COPY |
                GETBITS_ALIGN_ANY | GETBITS_OFFSET_SPECIFIED | GETBITS_RASTER_SPECIFIED;
    // Counted in pixels: output starts at bit 6 of a byte while the source starts at bit 2.
    p.x_offset = 3;
    // Offset and width take (3 + 25) * 2 = 56 bits, or 7 bytes; 9 leaves a gap and puts alternate
    // rows at odd distances from the start.
    p.raster = 9;
    p.data[0] = shifted.data();
    ASSERT_EQ(dev->procs.get_bits_rectangle(dev, &r, &p, nullptr), 0);
    EXPECT_TRUE(p.options & GETBITS_OFFSET_SPECIFIED);
    EXPECT_TRUE(p.options & GETBITS_RASTER_SPECIFIED);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 25; ++x) {
            const int bit = 2 * (x + 3);
            const int got = (shifted[y * 9 + bit / 8] >> (6 - bit % 8)) & 3;
            ASSERT_EQ(got, ((x + 5) * 7 + y + 1) & 3) << x << "," << y;
        }
}

TEST_F(GetBits, StandardColoursFromNativePixels) {
    kx_device* gray = open(make_test_raster_proto("g1", 8, 1, 72, 1));
    trd_put_pixel(gray, 1, 0, 1);  // white; the rest black
    std::uint8_t rgb[3 * 8];
    kx_get_bits_params p{};
    p.options = GETBITS_COLORS_RGB | GETBITS_ALPHA_NONE | GETBITS_DEPTH_8 | GETBITS_PACKING_CHUNKY |
                GETBITS_RETURN_COPY | GETBITS_ALIGN_ANY | GETBITS_OFFSET_0 | GETBITS_RASTER_STANDARD;
    p.data[0] = rgb;
    const kq_int_rect row = {{0, 0}, {2, 1}};
    ASSERT_EQ(gray->procs.get_bits_rectangle(gray, &row, &p, nullptr), 0);
    // Two pixels fill 6 bytes; the rest of rgb was never initialised and must not be compared.
    EXPECT_EQ(std::vector<int>(rgb, rgb + 6), (std::vector<int>{0, 0, 0, 255, 255, 255}));
    EXPECT_EQ(p.options & GETBITS_COLORS_ALL, GETBITS_COLORS_RGB);
    EXPECT_TRUE(p.options & GETBITS_DEPTH_8);

    kx_device* color = open(make_test_raster_proto("rgb", 2, 1, 72, 24, true));
    trd_put_pixel(color, 0, 0, 0xff0000);  // red
    std::uint8_t out[8] = {};
    const kq_int_rect px = {{0, 0}, {1, 1}};
    p.options = GETBITS_COLORS_GRAY | GETBITS_ALPHA_NONE | GETBITS_DEPTH_8 |
                GETBITS_PACKING_CHUNKY | GETBITS_RETURN_COPY | GETBITS_ALIGN_ANY |
                GETBITS_OFFSET_0 | GETBITS_RASTER_STANDARD;
    p.data[0] = out;
    ASSERT_EQ(color->procs.get_bits_rectangle(color, &px, &p, nullptr), 0);
    // The sum is 1966100 / 25600 = 76.8, truncated to 76.
    EXPECT_EQ(out[0], 76);  // (30 x 65535 + 50) / 25600
    p.options = (p.options & ~GETBITS_COLORS_GRAY) | GETBITS_COLORS_CMYK | GETBITS_ALPHA_LAST;
    // Options of one group are alternatives, so leaving ALPHA_NONE set beside ALPHA_LAST would
    // also permit an answer without alpha.
    p.options &= ~GETBITS_ALPHA_NONE;
    p.data[0] = out;
    ASSERT_EQ(color->procs.get_bits_rectangle(color, &px, &p, nullptr), 0);
    // Red becomes no cyan, full magenta and yellow, no black. The stored pixels have no alpha, so
    // the fifth byte comes out opaque.
    EXPECT_EQ(std::vector<int>(out, out + 5), (std::vector<int>{0, 255, 255, 0, 255}));
    EXPECT_EQ(p.options & GETBITS_ALPHA_ALL, GETBITS_ALPHA_LAST);

    // Only standard colours at 4 bits: nothing can deliver that.
    p.options = GETBITS_COLORS_RGB | GETBITS_ALPHA_NONE | GETBITS_DEPTH_4 | GETBITS_PACKING_CHUNKY |
                GETBITS_RETURN_COPY | GETBITS_ALIGN_ANY | GETBITS_OFFSET_0 | GETBITS_RASTER_STANDARD;
    EXPECT_EQ(color->procs.get_bits_rectangle(color, &px, &p, nullptr), kq_error_rangecheck);
}

TEST_F(GetBits, OneBitCmykReadAsRgb) {
    testing::test_raster_device proto = make_test_raster_proto("cmyk1", 4, 1, 72, 4);
    proto.color_info = kx_make_color_info(4, 4, kx_cinfo_polarity_subtractive, 4, 3, 1, 1, 2, 2,
                                          "DeviceCMYK");
    // Both colour maps must agree with the pixel layout used below, where C is 8, M is 4, Y is 2
    // and K is 1.
    proto.procs.map_cmyk_color = cmyk_1bit_map_cmyk_color;
    proto.procs.map_color_rgb = cmyk_1bit_map_color_rgb;
    kx_device* dev = open(proto);
    const kx_color_index pixels[4] = {0x8 /* C */, 0x1 /* K */, 0x6 /* M Y */, 0x0};
    for (int x = 0; x < 4; ++x) trd_put_pixel(dev, x, 0, pixels[x]);
    std::uint8_t out[12] = {};
    kx_get_bits_params p{};
    p.options = GETBITS_COLORS_RGB | GETBITS_ALPHA_NONE | GETBITS_DEPTH_8 | GETBITS_PACKING_CHUNKY |
                GETBITS_RETURN_COPY | GETBITS_ALIGN_ANY | GETBITS_OFFSET_0 | GETBITS_RASTER_STANDARD;
    p.data[0] = out;
    const kq_int_rect row = {{0, 0}, {4, 1}};
    ASSERT_EQ(dev->procs.get_bits_rectangle(dev, &row, &p, nullptr), 0);
    // Cyan, black, red (magenta with yellow) and white, three bytes each.
    EXPECT_EQ(std::vector<int>(out, out + 12),
              (std::vector<int>{0, 255, 255, 0, 0, 0, 255, 0, 0, 255, 255, 255}));
}

TEST_F(GetBits, StandardColoursStoredBecomeDeviceIndices) {
    kx_device* dev = open(make_test_raster_proto("rgb", 2, 1, 72, 24, true));
    const std::uint8_t src[6] = {0x12, 0x34, 0x56, 0xff, 0xff, 0xff};
    // Describes src, not the device's own rows: the conversion here runs from standard samples to
    // the device's pixel values.
    kx_get_bits_params stored{};
    stored.options = GETBITS_COLORS_RGB | GETBITS_ALPHA_NONE | GETBITS_DEPTH_8 |
                     GETBITS_PACKING_CHUNKY | GETBITS_RETURN_COPY;
    std::uint8_t out[8] = {};
    kx_get_bits_params p{};
    p.options = k_native_copy;
    p.data[0] = out;
    ASSERT_EQ(kx_get_bits_copy(dev, 0, 2, 1, &p, &stored, src, 6), 0);
    EXPECT_EQ(std::vector<int>(out, out + 6), (std::vector<int>{0x12, 0x34, 0x56, 255, 255, 255}));
    EXPECT_EQ(p.options & GETBITS_COLORS_ALL, GETBITS_COLORS_NATIVE);

    // Gray samples onto a 1-bit gray device.
    kx_device* mono = open(make_test_raster_proto("g1", 8, 1, 72, 1));
    const std::uint8_t grays[3] = {0, 255, 0};
    stored.options = GETBITS_COLORS_GRAY | GETBITS_ALPHA_NONE | GETBITS_DEPTH_8 |
                     GETBITS_PACKING_CHUNKY | GETBITS_RETURN_COPY;
    // Still holds 0x12 from the colour copy above.
    out[0] = 0;
    p.options = k_native_copy;
    p.data[0] = out;
    ASSERT_EQ(kx_get_bits_copy(mono, 0, 3, 1, &p, &stored, grays, 3), 0);
    // Black, white, black gives the bits 010 at the top of the byte, hence 0x40; the mask drops
    // the five bits beyond the three requested pixels.
    EXPECT_EQ(out[0] & 0xe0, 0x40);
}

TEST_F(GetBits, PlanesAndPointers) {
    kx_device* dev = open(make_test_raster_proto("rgb", 4, 1, 72, 24, true));
    // The largest value is 0x4080c0, so no component carries into the next and green is simply
    // 0x20 * (x + 1).
    for (int x = 0; x < 4; ++x) trd_put_pixel(dev, x, 0, 0x102030u * static_cast<unsigned>(x + 1));
    const kx_get_bits_params stored = stored_native();
    std::uint8_t green[8] = {}, blue[8] = {};
    kx_get_bits_params p{};
    p.options = GETBITS_COLORS_NATIVE | GETBITS_PACKING_PLANAR | GETBITS_SELECT_PLANES |
                GETBITS_RETURN_COPY | GETBITS_ALIGN_STANDARD | GETBITS_OFFSET_0 |
                GETBITS_RASTER_STANDARD;
    // Planes are selected by non-null data pointers: data[0] and data[2] are null here, so only
    // the middle component is delivered.
    p.data[1] = green;
    ASSERT_EQ(kx_get_bits_copy(dev, 0, 4, 1, &p, &stored, as_raster(dev)->bits,
                               kx_device_raster(dev, true)),
              0);
    EXPECT_EQ(std::vector<int>(green, green + 4), (std::vector<int>{0x20, 0x40, 0x60, 0x80}));
    p.options = GETBITS_COLORS_NATIVE | GETBITS_PACKING_PLANAR | GETBITS_SELECT_PLANES |
                GETBITS_RETURN_COPY | GETBITS_ALIGN_STANDARD | GETBITS_OFFSET_0 |
                GETBITS_RASTER_STANDARD;
    p.data[1] = green;
    p.data[2] = blue;  // two planes at once
    EXPECT_EQ(kx_get_bits_copy(dev, 0, 4, 1, &p, &stored, as_raster(dev)->bits,
                               kx_device_raster(dev, true)),
              kq_error_rangecheck);

    // Pointers: x = 64 on a 1-bit device moves the pointer by 8 bytes.
    kx_device* mono = open(make_test_raster_proto("g1", 200, 2, 72, 1));
    std::uint8_t* base = as_raster(mono)->bits;
    kx_get_bits_params q{};
    q.options = GETBITS_COLORS_NATIVE | GETBITS_PACKING_CHUNKY | GETBITS_RETURN_POINTER |
                GETBITS_ALIGN_STANDARD | GETBITS_OFFSET_0 | GETBITS_RASTER_STANDARD;
    ASSERT_EQ(kx_get_bits_return_pointer(mono, 64, 2, &q, &stored, base), 0);
    EXPECT_EQ(q.data[0], base + 8);
    EXPECT_TRUE(q.options & GETBITS_OFFSET_0);
    EXPECT_EQ(q.x_offset, 0);
    EXPECT_TRUE(q.options & GETBITS_RETURN_POINTER);
    // Off the alignment, or with a raster it cannot honour, pointers refuse.
    q.options = GETBITS_COLORS_NATIVE | GETBITS_PACKING_CHUNKY | GETBITS_RETURN_POINTER |
                GETBITS_ALIGN_STANDARD | GETBITS_OFFSET_0 | GETBITS_RASTER_STANDARD;
    // Pixel 65 begins one bit into a byte, which no pointer with offset 0 can express. The refusal
    // is -1, the nonzero result on which rows_get_bits_rectangle turns to copying.
    EXPECT_EQ(kx_get_bits_return_pointer(mono, 65, 2, &q, &stored, base), -1);
    q.options = GETBITS_COLORS_NATIVE | GETBITS_PACKING_CHUNKY | GETBITS_RETURN_POINTER |
                GETBITS_ALIGN_ANY | GETBITS_OFFSET_0 | GETBITS_RASTER_SPECIFIED;
    // A pointer exposes the rows at their stored spacing, so with two rows a different raster
    // cannot be met without copying.
    q.raster = 26;
    EXPECT_EQ(kx_get_bits_return_pointer(mono, 8, 2, &q, &stored, base), -1);
    // Only the raster changes; the options are those of the refused request, so the next call also
    // depends on a refusal leaving them usable.
    q.raster = kx_device_raster(mono, true);
    ASSERT_EQ(kx_get_bits_return_pointer(mono, 8, 2, &q, &stored, base), 0);
    EXPECT_EQ(q.data[0], base + 1);  // byte alignment is enough
    // A request that does not accept the stored format.
    q.options = GETBITS_COLORS_RGB | GETBITS_DEPTH_8 | GETBITS_PACKING_CHUNKY |
                GETBITS_RETURN_POINTER | GETBITS_OFFSET_ANY | GETBITS_RASTER_ANY;
    // One row from x = 0 with offset and raster left free: what rules the pointer out is RGB being
    // asked of rows stored as native pixels.
    EXPECT_EQ(kx_get_bits_return_pointer(mono, 0, 1, &q, &stored, base), -1);
}

}  // namespace
}  // namespace corvane
