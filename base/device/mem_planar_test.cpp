// Tests of the planar memory devices: plane validation, the printer plane
// layouts, drawing compared with a chunky device of the same depth,
// merging planes (including partial bytes) and bit retrieval.
#include "base/device/mem_planar.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/core/errors.h"
#include "base/device/get_bits.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using testing::env_fixture;

// Builds memory devices on the test environment's allocator, gives them planes, draws on them and
// checks the result in two ways: through a single plane's bytes, found in the line table, and
// through the whole page retrieved as merged chunky pixels. The comparison test runs one operation
// on a planar and a chunky device and compares the retrieved pixels, so it needs no expected
// values of its own. The order is fixed: size and allocator, then planes, then open, draw and
// close.
class Planar : public env_fixture {
protected:
    // Leaves the device closed and without planes. Tests that only look at the plane layout never
    // open it and so have nothing to close.
    void make(kx_device_memory* dev, const kx_device_memory* proto, int w, int h) {
        kq_make_mem_device(dev, proto, env.mem(), -1, nullptr);
        dev->width = w;
        dev->height = h;
        dev->bitmap_allocator = env.mem();
    }
    // A planar device of `proto`'s depth with the given planes, opened.
    void make_planar(kx_device_memory* dev, const kx_device_memory* proto, int w, int h,
                     std::vector<kx_render_plane_t> planes) {
        make(dev, proto, w, h);
        // The planes must be set before opening, since the line table filled by the open has one
        // entry per row of every plane.
        ASSERT_EQ(kdev_mem_set_planar(dev, static_cast<int>(planes.size()), planes.data()), 0);
        ASSERT_EQ(dev->procs.open_device(dev), 0);
    }
    // The whole device read back as chunky pixels.
    std::vector<std::uint8_t> chunky(kx_device_memory* dev) {
        // Uses the full colour depth, not a plane's, because the copy receives whole merged
        // pixels. The same raster sizes the buffer and goes into p.raster, so the two must stay
        // equal.
        const std::uint32_t raster = kdev_mem_plane_raster(dev->width, dev->color_info.depth);
        std::vector<std::uint8_t> out(static_cast<std::size_t>(raster) * dev->height);
        kx_get_bits_params p{};
        p.options = GETBITS_COLORS_NATIVE | GETBITS_ALPHA_NONE | GETBITS_PACKING_CHUNKY |
                    GETBITS_RETURN_COPY | GETBITS_OFFSET_0 | GETBITS_RASTER_SPECIFIED |
                    GETBITS_ALIGN_STANDARD;
        p.raster = raster;
        p.data[0] = out.data();
        kq_int_rect r{{0, 0}, {dev->width, dev->height}};
        // EXPECT rather than ASSERT, as gtest's ASSERT macros only work in functions returning
        // void.
        EXPECT_EQ(dev->procs.get_bits_rectangle(dev, &r, &p, nullptr), 0);
        return out;
    }
    std::uint8_t* plane_line(kx_device_memory* dev, int plane, int y) {
        // The table holds all rows of plane 0, then all rows of plane 1, and so on. With 3 rows,
        // row 1 of plane 2 is entry 2 * 3 + 1 = 7.
        return dev->line_ptrs[plane * dev->height + y];
    }
};

// The initialisers are depth, shift and index. With these planes colour 0x0a0b0c puts 0x0a in
// plane 0, 0x0b in plane 1 and 0x0c in plane 2.
const std::vector<kx_render_plane_t> rgb_planes = {{8, 16, 0}, {8, 8, 1}, {8, 0, 2}};
const std::vector<kx_render_plane_t> cmyk_planes = {{8, 24, 0}, {8, 16, 1}, {8, 8, 2}, {8, 0, 3}};

TEST_F(Planar, ValidationRefusesBadPlanes) {
    struct bad {
        const char* what;
        std::vector<kx_render_plane_t> planes;
        int count;
    };
    // The last two cases separate two rules on a 24-bit device. Fields at bits 16-23 and 12-19
    // share bits 16-19 although their depths add up to only 16; fields at bits 0-15 and 16-31 are
    // disjoint but add up to 32.
    const bad cases[] = {
        {"no planes", {{8, 0, 0}}, 0},
        {"too many", {{1, 0, 0}}, 65},
        {"negative shift", {{8, -1, 0}}, 1},
        {"depth without a device", {{3, 0, 0}}, 1},
        {"depth above 16", {{24, 0, 0}}, 1},
        {"overlap", {{8, 16, 0}, {8, 12, 1}}, 2},
        {"more than the colour depth", {{16, 0, 0}, {16, 16, 1}}, 2},
    };
    for (const bad& b : cases) {
        kx_device_memory dev;
        make(&dev, &mem_true24_device, 4, 4);
        std::vector<kx_render_plane_t> planes = b.planes;
        // Pads the array with copies of its first plane, so that a count of 65 still describes
        // real elements. A count of 0 keeps the one plane.
        planes.resize(std::max<std::size_t>(planes.size(), b.count), planes[0]);
        EXPECT_EQ(kdev_mem_set_planar(&dev, b.count, planes.data()), kq_error_rangecheck)
            << b.what;
        // A refused call must leave the device chunky, not half converted.
        EXPECT_EQ(dev.plane_count, 0) << b.what;
    }
    kx_device_memory dev;
    make(&dev, &mem_true24_device, 4, 4);
    const kx_render_plane_t mixed[] = {{16, 8, 0}, {8, 0, 1}};
    EXPECT_EQ(kdev_mem_set_planar(&dev, 2, mixed), 0);
    // Depths 16 and 8 differ, so there is no common depth and the field is 0.
    EXPECT_EQ(dev.common_plane_depth, 0);
    // Planes can be set again on an unopened device; the new set replaces the old one and the
    // common depth follows it.
    EXPECT_EQ(kdev_mem_set_planar(&dev, 3, rgb_planes.data()), 0);
    EXPECT_EQ(dev.common_plane_depth, 8);
    // Opening a device that has no planes through the planar open.
    kx_device_memory chunky_dev;
    make(&chunky_dev, &mem_true24_device, 4, 4);
    EXPECT_EQ(mem_planar_open(&chunky_dev), kq_error_rangecheck);
}

TEST_F(Planar, PrinterPlaneLayouts) {
    struct layout {
        int ncomp, depth, result;
        std::vector<int> shifts;
        int plane_depth;
    };
    // The shift of plane i is (components - 1 - i) * plane depth: for 4 planes of 8 bits, 24, 16,
    // 8 and 0. The one-component case fails on its count, since only 3 or 4 are accepted.
    const layout cases[] = {
        {3, 24, 0, {16, 8, 0}, 8},
        {4, 32, 0, {24, 16, 8, 0}, 8},
        {4, 4, 0, {3, 2, 1, 0}, 1},
        {3, 16, kq_error_rangecheck, {}, 0},   // 16 / 3 rounds up to 8: 24 bits do not fit
        {1, 8, kq_error_rangecheck, {}, 0},
    };
    for (const layout& c : cases) {
        kx_device target{};
        target.color_info.num_components = c.ncomp;
        target.color_info.depth = static_cast<std::uint8_t>(c.depth);
        target.width = 100;
        kx_device_memory dev;
        make(&dev, kdev_mem_device_for_bits(c.depth), 100, 2);
        EXPECT_EQ(kdev_prn_set_planar(&dev, &target), c.result) << c.ncomp << "/" << c.depth;
        if (c.result < 0) continue;
        ASSERT_EQ(dev.plane_count, c.ncomp);
        for (int i = 0; i < c.ncomp; ++i) {
            EXPECT_EQ(dev.planes[i].shift, c.shifts[i]);
            EXPECT_EQ(dev.planes[i].depth, c.plane_depth);
        }
        kx_device_buf_space_t space{};
        EXPECT_EQ(kdev_prn_size_buf_planar(&space, &target, nullptr, 10), 0);
        // The raster is that of one plane, while the two totals below cover all planes. For 3
        // components and 10 rows the line table takes 3 * 8 * 10 = 240 bytes, at 8 bytes per
        // pointer.
        EXPECT_EQ(space.raster, kdev_mem_plane_raster(100, c.plane_depth));
        EXPECT_EQ(space.line_ptrs, static_cast<std::uint64_t>(c.ncomp) * 8 * 10);
        EXPECT_EQ(space.bits, static_cast<std::uint64_t>(c.ncomp) * space.raster * 10);
    }
}

TEST_F(Planar, FillSplitsTheColourByPlane) {
    kx_device_memory dev;
    make_planar(&dev, &mem_true32_device, 10, 3, cmyk_planes);
    ASSERT_EQ(dev.procs.fill_rectangle(&dev, 2, 1, 5, 1, 0x11223344), 0);
    const std::uint8_t expect[4] = {0x11, 0x22, 0x33, 0x44};
    for (int p = 0; p < 4; ++p) {
        // Width 5 from x = 2 covers pixels 2 to 6, so these two checks look at both ends of the
        // filled run.
        EXPECT_EQ(plane_line(&dev, p, 1)[2], expect[p]) << p;
        EXPECT_EQ(plane_line(&dev, p, 1)[6], expect[p]) << p;
    }
    const std::vector<std::uint8_t> px = chunky(&dev);
    const std::uint32_t raster = kdev_mem_plane_raster(10, 32);
    // Row 1, pixel 2 at 4 bytes per pixel is byte raster + 8. Plane 0 comes first because its
    // field is the most significant.
    EXPECT_EQ(0, std::memcmp(&px[raster + 8], expect, 4));
    EXPECT_EQ(dev.color_info.depth, 32);   // restored after drawing
    EXPECT_EQ(dev.procs.close_device(&dev), 0);
}

// Every drawing operation of a planar device leaves the same chunky pixels
// as the chunky device of the same depth.
TEST_F(Planar, DrawingMatchesTheChunkyDevice) {
    const int W = 900, H = 6;   // wide enough for several copy passes
    // Rows are 16 bytes, or 128 mask bits, which covers the widest use below: 120 pixels from bit
    // 0, or 100 from bit 3.
    std::vector<std::uint8_t> mask(16 * H, 0);
    for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = static_cast<std::uint8_t>(i * 37 + 11);
    std::vector<std::uint8_t> colour(static_cast<std::size_t>(W) * 3 * H);
    for (std::size_t i = 0; i < colour.size(); ++i) colour[i] = static_cast<std::uint8_t>(i * 7 + i / 5);
    std::uint8_t tile_bits[8 * 4];
    for (int i = 0; i < 32; ++i) tile_bits[i] = static_cast<std::uint8_t>(0xa5 ^ (i * 13));
    kx_strip_bitmap tile{tile_bits, 8, {16, 4}, kx_no_bitmap_id, 16, 4, 0, 0};

    using op = void (*)(kx_device*, const std::uint8_t*, const std::uint8_t*, kx_strip_bitmap*);
    struct named {
        const char* what;
        op run;
    };
    const named ops[] = {
        {"fill", [](kx_device* d, const std::uint8_t*, const std::uint8_t*, kx_strip_bitmap*) {
             EXPECT_EQ(d->procs.fill_rectangle(d, 3, 1, 400, 4, 0x80c0ff), 0);
         }},
        {"copy_mono differing only in blue",
         [](kx_device* d, const std::uint8_t* m, const std::uint8_t*, kx_strip_bitmap*) {
             // Planes 0 and 1 get equal values for both colours (0x10 and 0x20), so the mask must
             // make no difference there; only plane 2 sees 0x30 against 0xf0.
             EXPECT_EQ(d->procs.copy_mono(d, m, 3, 16, kx_no_bitmap_id, 5, 0, 100, 6, 0x102030,
                                          0x1020f0),
                       0);
         }},
        {"copy_mono transparent zero",
         [](kx_device* d, const std::uint8_t* m, const std::uint8_t*, kx_strip_bitmap*) {
             // A non-zero background makes the pixels left alone by the transparent colour visible
             // in the comparison.
             EXPECT_EQ(d->procs.fill_rectangle(d, 0, 0, 200, 6, 0x445566), 0);
             // The "no colour" index must reach every plane as such; a field cut out of it would
             // be painted as an ordinary value.
             EXPECT_EQ(d->procs.copy_mono(d, m, 0, 16, kx_no_bitmap_id, 7, 1, 120, 5,
                                          kx_no_color_index, 0xff0001),
                       0);
         }},
        {"copy_color",
         [](kx_device* d, const std::uint8_t*, const std::uint8_t* c, kx_strip_bitmap*) {
             // Starts outside the device, so the left and top are clipped: source column 5, row 1
             // lands on pixel (0, 0), and the last five columns and the bottom row stay zero.
             EXPECT_EQ(d->procs.copy_color(d, c, 0, 900 * 3, kx_no_bitmap_id, -5, -1, 900, 6), 0);
         }},
        {"strip tile",
         [](kx_device* d, const std::uint8_t*, const std::uint8_t*, kx_strip_bitmap* t) {
             // Here only plane 1 differs between the colours (0x00 against 0xff), and the phase
             // shifts the tile in both directions.
             EXPECT_EQ(d->procs.strip_tile_rectangle(d, t, 1, 0, 300, 6, 0x000010, 0x00ff10, 3,
                                                     1),
                       0);
         }},
    };
    for (const named& o : ops) {
        kx_device_memory ref, planar;
        make(&ref, &mem_true24_device, W, H);
        ASSERT_EQ(mem_open(&ref), 0);
        // Both devices are cleared because the comparison also covers pixels the operation does
        // not touch.
        std::memset(ref.bitmap, 0, static_cast<std::size_t>(ref.raster) * H);
        make_planar(&planar, &mem_true24_device, W, H, rgb_planes);
        for (int p = 0; p < 3; ++p)
            for (int y = 0; y < H; ++y) std::memset(plane_line(&planar, p, y), 0, W);
        o.run(&ref, mask.data(), colour.data(), &tile);
        o.run(&planar, mask.data(), colour.data(), &tile);
        EXPECT_EQ(chunky(&ref), chunky(&planar)) << o.what;
        EXPECT_EQ(mem_close(&ref), 0);
        EXPECT_EQ(mem_close(&planar), 0);
    }
}

TEST_F(Planar, MergingKeepsBitsOutsideTheRow) {
    // A 4-bit chunky device of two 2-bit planes, merged at odd pixel offsets.
    kx_device_memory dev;
    make_planar(&dev, &mem_mapped4_device, 8, 1, {{2, 2, 0}, {2, 0, 1}});
    plane_line(&dev, 0, 0)[0] = 0x1b;   // plane values 0 1 2 3
    plane_line(&dev, 1, 0)[0] = 0xe4;   // 3 2 1 0
    std::uint8_t out[3] = {0xff, 0xff, 0xff};
    // Source pixel 1 goes to destination pixel 1, the low half of out[0], so the high half must
    // survive.
    ASSERT_EQ(planar_to_chunky(&dev, 1, 0, 3, 1, 1, 3, out), 0);
    // Pixels 1..3 are 0b0110, 0b1001, 0b1100, written at pixel 1.
    EXPECT_EQ(out[0], 0xf6);
    EXPECT_EQ(out[1], 0x9c);
    // Three 4-bit pixels from pixel 1 end exactly at bit 16, so the third byte must not be
    // written.
    EXPECT_EQ(out[2], 0xff);

    // A 1-bit device of one plane, merged at bit 3.
    kx_device_memory mono;
    make_planar(&mono, &mem_mono_device, 16, 1, {{1, 0, 0}});
    plane_line(&mono, 0, 0)[0] = 0x00;
    std::uint8_t bits[2] = {0xe0, 0x0f};
    // Six pixels from bit 3 cover bits 3 to 8, so the row ends one bit into the second byte.
    ASSERT_EQ(planar_to_chunky(&mono, 0, 0, 6, 1, 3, 2, bits), 0);
    EXPECT_EQ(bits[0], 0xe0);   // the first three bits kept, five cleared
    EXPECT_EQ(bits[1], 0x0f);   // the ninth bit cleared, the rest kept
    EXPECT_EQ(mem_close(&dev), 0);
    EXPECT_EQ(mem_close(&mono), 0);
}

TEST_F(Planar, RetrievalOfOnePlaneAndItsErrors) {
    kx_device_memory dev;
    make_planar(&dev, &mem_true24_device, 16, 4, rgb_planes);
    ASSERT_EQ(dev.procs.fill_rectangle(&dev, 0, 0, 16, 4, 0x0a0b0c), 0);
    kq_int_rect r{{0, 2}, {16, 3}};

    kx_get_bits_params p{};
    EXPECT_EQ(dev.procs.get_bits_rectangle(&dev, &r, &p, nullptr), kq_error_rangecheck);
    // The options were zero before the call, so even a refused request writes to them; they are
    // set afresh before the next one.
    EXPECT_EQ(p.options, 0x77f10011u);
    p.options = GETBITS_COLORS_NATIVE | GETBITS_PACKING_CHUNKY | GETBITS_RETURN_COPY;
    // With usable options the rectangle itself is at fault: one ends at x = 17 on a 16-pixel
    // device, the other ends left of its start.
    kq_int_rect outside{{0, 2}, {17, 3}}, negative{{4, 2}, {3, 3}};
    EXPECT_EQ(dev.procs.get_bits_rectangle(&dev, &outside, &p, nullptr), kq_error_rangecheck);
    EXPECT_EQ(dev.procs.get_bits_rectangle(&dev, &negative, &p, nullptr), kq_error_rangecheck);

    // Plane 2 alone, as a pointer into its line.
    std::uint8_t dummy = 0;
    p = {};
    p.options = GETBITS_COLORS_NATIVE | GETBITS_ALPHA_NONE | GETBITS_PACKING_PLANAR |
                GETBITS_SELECT_PLANES | GETBITS_RETURN_POINTER | GETBITS_RETURN_COPY |
                GETBITS_ALIGN_STANDARD | GETBITS_OFFSET_0 | GETBITS_RASTER_STANDARD;
    // A non-null entry selects its plane. dummy is only a marker: the call is expected to replace
    // the pointer rather than copy 16 bytes into it.
    p.data[2] = &dummy;
    ASSERT_EQ(dev.procs.get_bits_rectangle(&dev, &r, &p, nullptr), 0);
    // The pointer leads straight into the device's own row 2, so it is good only while the device
    // stays open.
    EXPECT_EQ(p.data[2], plane_line(&dev, 2, 2));
    EXPECT_EQ(p.data[0], nullptr);
    EXPECT_EQ(p.data[1], nullptr);
    EXPECT_TRUE(p.options & GETBITS_RETURN_POINTER);
    EXPECT_TRUE(p.options & GETBITS_PACKING_PLANAR);
    EXPECT_EQ(p.data[2][5], 0x0c);
    EXPECT_EQ(dev.color_info.depth, 24);

    // Standard RGB colours go through the converting passes.
    std::uint8_t rgb[16 * 3 * 4] = {};
    p = {};
    p.options = GETBITS_COLORS_RGB | GETBITS_ALPHA_NONE | GETBITS_DEPTH_8 |
                GETBITS_PACKING_CHUNKY | GETBITS_RETURN_COPY | GETBITS_OFFSET_0 |
                GETBITS_RASTER_STANDARD | GETBITS_ALIGN_ANY;
    p.data[0] = rgb;
    kq_int_rect all{{0, 0}, {16, 4}};
    ASSERT_EQ(dev.procs.get_bits_rectangle(&dev, &all, &p, nullptr), 0);
    EXPECT_EQ(rgb[0], 0x0a);
    EXPECT_EQ(rgb[1], 0x0b);
    EXPECT_EQ(rgb[2], 0x0c);
    // Rows are packed at 48 bytes, so index 144 + 45 is the red byte of pixel 15 in row 3, the
    // last pixel retrieved.
    EXPECT_EQ(rgb[16 * 3 * 3 + 45], 0x0a);
    EXPECT_EQ(mem_close(&dev), 0);
}

}  // namespace
}  // namespace corvane
