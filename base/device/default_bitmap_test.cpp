// Tests of the default bitmap procedures on a device that has nothing but
// fill_rectangle (and get_bits for the alpha blend).
#include "base/device/default_bitmap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/device/default_bitmap_test_device.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using testing::make_rec_device;
using testing::rec_device;
using testing::rect_call;
using testing::rect_recorder;

constexpr kx_color_index none = kx_no_color_index;
constexpr kx_color_index unpainted = rect_recorder::unpainted;

// Reads bits most significant first, on its own and not through the code under test, so the
// expected values do not depend on read_pixel.
int bit_at(const std::uint8_t* row, int i) { return (row[i >> 3] >> (7 - (i & 7))) & 1; }

struct bitmap_fixture : corvane::testing::env_fixture {
    rect_recorder rec;
    rec_device dev;
    // Replaces the whole device, so a test that overrides a procedure must do so after this call.
    // It may be called again within a test to change the size or depth.
    void make(int w, int h, int depth = 8, int ncomp = 1) {
        rec.reset(w, h);
        dev = make_rec_device(&rec, w, h, depth, ncomp);
        // The alpha blend takes its row buffers from this memory and returns kq_error_vmerror when
        // it gets none.
        dev.memory = env.mem();
    }
};

// A 1-bit tile of `w` x `h` with a pattern that tells every position apart.
std::vector<std::uint8_t> make_tile(int w, int h, int raster, unsigned seed) {
    // Sized by raster, so the padding bits after column w are filled as well. The same seed gives
    // the same bytes on each run.
    std::vector<std::uint8_t> t(static_cast<std::size_t>(raster) * h);
    for (auto& b : t) {
        seed = seed * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short periods, so a higher byte of the
        // state is used.
        b = static_cast<std::uint8_t>(seed >> 16);
    }
    (void)w;
    return t;
}

TEST_F(bitmap_fixture, StripTileShowsTileColumnOfDevicePixel) {
    make(40, 30);
    // A width of 7 puts the second repetition across a byte boundary, so pieces start at odd bit
    // positions.
    const int rw = 7, rh = 5;
    auto data = make_tile(rw * 2, rh, 2, 99);  // stored: two repetitions side by side
    // The stored rows repeat with the period of the tile.
    for (int r = 0; r < rh; ++r)
        for (int c = 0; c < rw; ++c) {
            std::uint8_t* row = data.data() + r * 2;
            const int b = bit_at(row, c);
            const int p = c + rw;
            // Clears the target bit and then sets it from column c: for c = 1 the target is column
            // 8, the top bit of byte 1.
            row[p >> 3] = static_cast<std::uint8_t>((row[p >> 3] & ~(0x80 >> (p & 7))) |
                                                    (b << (7 - (p & 7))));
        }
    struct {
        int x, y, w, h, phase_x, phase_y, rep_shift;
    } cases[] = {
        {3, 2, 30, 20, 0, 0, 0},
        {-5, -3, 23, 17, 4, 9, 0},   // negative corner: drawn from 0 with the size shortened
        {0, 0, 40, 30, 2, 1, 3},     // each repetition row shifted by 3
    };
    for (const auto& c : cases) {
        rec.reset(40, 30);
        // Both shifts get the same value because the stored tile is a single repetition high, so a
        // band and a repetition row are the same thing.
        const kx_strip_bitmap strip{data.data(), 2, {rw * 2, rh}, 77, rw, rh,
                                    static_cast<std::uint16_t>(c.rep_shift),
                                    static_cast<std::uint16_t>(c.rep_shift)};
        ASSERT_EQ(dev.procs.strip_tile_rectangle(&dev, &strip, c.x, c.y, c.w, c.h, 10, 20,
                                                 c.phase_x, c.phase_y),
                  0);
        // Looks at the whole device, not just the rectangle, so a stray pixel outside it fails as
        // well.
        for (int y = 0; y < 30; ++y)
            for (int x = 0; x < 40; ++x) {
                const bool inside = x >= std::max(c.x, 0) && x < c.x + c.w &&
                                    y >= std::max(c.y, 0) && y < c.y + c.h;
                if (!inside) {
                    ASSERT_EQ(rec.at(x, y), unpainted) << x << "," << y;
                    continue;
                }
                // The expected column depends on the device pixel alone, not on the rectangle's
                // corner. In the third case pixel (0, 4) has reps = (4 + 1) / 5 = 1, column (0 + 2
                // + 3) % 7 = 5 and row 0.
                const int reps = (y + c.phase_y) / rh;
                const int col = (x + c.phase_x + reps * c.rep_shift) % rw;
                const int row = (y + c.phase_y) % rh;
                ASSERT_EQ(rec.at(x, y), bit_at(data.data() + row * 2, col) ? 20u : 10u)
                    << x << "," << y << " case " << c.x;
            }
    }
    // A zero repetition size is refused before anything is drawn.
    rec.reset(40, 30);
    const kx_strip_bitmap bad{data.data(), 2, {rw, rh}, 0, rw, 0, 0, 0};
    EXPECT_EQ(kx_default_strip_tile_rectangle(&dev, &bad, 0, 0, 10, 10, 0, 1, 0, 0), -28);
    EXPECT_TRUE(rec.calls.empty());
}

// A global, because a device procedure is a plain function pointer and cannot capture a local; it
// is cleared before each use.
std::vector<kx_bitmap_id> seen_ids;
int id_recording_copy_mono(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                           kx_bitmap_id id, int x, int y, int w, int h, kx_color_index c0,
                           kx_color_index c1) {
    seen_ids.push_back(id);
    // Still draws through the default, so the override changes nothing but the recording.
    return kx_default_copy_mono(dev, data, data_x, raster, id, x, y, w, h, c0, c1);
}

TEST_F(bitmap_fixture, StripTilePassesIdOnlyForWholeTiles) {
    make(64, 64);
    dev.procs.copy_mono = id_recording_copy_mono;
    std::vector<std::uint8_t> data(8 * 4, 0x5a);
    const kx_strip_bitmap strip{data.data(), 1, {8, 4}, 4242, 8, 4, 0, 0};
    seen_ids.clear();
    // Phase 0 and width 16 give two uncut tiles of 8 columns, and both carry the id.
    ASSERT_EQ(kx_default_strip_tile_rectangle(&dev, &strip, 0, 0, 16, 4, 0, 1, 0, 0), 0);
    EXPECT_EQ(seen_ids, (std::vector<kx_bitmap_id>{4242, 4242}));
    seen_ids.clear();
    // Phase 3 starts in column 3, so the pieces are 5, 8 and 3 pixels wide and only the middle one
    // is a whole tile.
    ASSERT_EQ(kx_default_strip_tile_rectangle(&dev, &strip, 0, 0, 16, 4, 0, 1, 3, 0), 0);
    EXPECT_EQ(seen_ids, (std::vector<kx_bitmap_id>{0, 4242, 0}));
}

int own_tile_calls = 0;
int own_tile_rectangle(kx_device* dev, const kx_tile_bitmap* tile, int x, int y, int w, int h,
                       kx_color_index c0, kx_color_index c1, int px, int py) {
    ++own_tile_calls;
    // Falls back to the strip procedure: must not come back here.
    EXPECT_EQ(dev->procs.tile_rectangle, kx_default_tile_rectangle);
    // Turns the tile back into an unshifted strip, the form that would be handed to the device's
    // tiler again if the slot still held this function.
    const kx_strip_bitmap strip{tile->data, tile->raster, {tile->size.x, tile->size.y},
                                tile->id,   tile->rep_width, tile->rep_height, 0, 0};
    return dev->procs.strip_tile_rectangle(dev, &strip, x, y, w, h, c0, c1, px, py);
}

TEST_F(bitmap_fixture, StripTileHandsOverToDeviceTilerWithoutRecursion) {
    make(32, 32);
    dev.procs.tile_rectangle = own_tile_rectangle;
    std::vector<std::uint8_t> data(4, 0xf0);
    const kx_strip_bitmap strip{data.data(), 1, {8, 4}, 1, 8, 4, 0, 0};
    own_tile_calls = 0;
    ASSERT_EQ(kx_default_strip_tile_rectangle(&dev, &strip, 0, 0, 8, 1, 3, 4, 0, 0), 0);
    // A second call would mean the strip procedure had come back to the device's tiler.
    EXPECT_EQ(own_tile_calls, 1);
    EXPECT_EQ(dev.procs.tile_rectangle, own_tile_rectangle);  // restored
    // 0xf0 has ones in columns 0 to 3 and zeros after them, so pixel 0 takes the one colour 4 and
    // pixel 7 the zero colour 3.
    EXPECT_EQ(rec.at(0, 0), 4u);
    EXPECT_EQ(rec.at(7, 0), 3u);
}

TEST_F(bitmap_fixture, CopyMonoColourPairsAndClipping) {
    make(16, 8);
    // Two rows of 12 bits.
    const std::uint8_t src[] = {0b10110010, 0b11110000, 0, 0b01001101, 0b00001111, 0};
    struct {
        kx_color_index zero, one;
        int x, y;
    } cases[] = {
        {none, 7, 2, 1}, {5, 7, 2, 1}, {5, none, 2, 1}, {5, 7, -3, -1}, {none, 7, 10, 6},
    };
    // Every case copies 11 pixels from source column 1. At (-3, -1) the first visible pixel is
    // column 4 of the second row; at (10, 6) the width is cut to 16 - 10 = 6.
    for (const auto& c : cases) {
        rec.reset(16, 8);
        ASSERT_EQ(dev.procs.copy_mono(&dev, src, 1, 3, 0, c.x, c.y, 11, 2, c.zero, c.one), 0);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 16; ++x) {
                const int sx = x - c.x + 1, sy = y - c.y;
                kx_color_index expect = unpainted;
                if (x >= c.x && x < c.x + 11 && sy >= 0 && sy < 2) {
                    // A colour of none leaves the expectation at unpainted, so transparent bits
                    // must not be drawn at all.
                    const kx_color_index v = bit_at(src + 3 * sy, sx) ? c.one : c.zero;
                    if (v != none) expect = v;
                }
                ASSERT_EQ(rec.at(x, y), expect) << x << "," << y;
            }
    }
    // Both colours given: the background is one rectangle.
    rec.reset(16, 8);
    ASSERT_EQ(dev.procs.copy_mono(&dev, src, 0, 3, 0, 0, 0, 12, 2, 5, 7), 0);
    EXPECT_EQ(rec.calls[0], (rect_call{0, 0, 12, 2, 5}));
    // No data: reported and refused.
    EXPECT_EQ(kx_default_copy_mono(&dev, nullptr, 0, 1, 0, 0, 0, 1, 1, 0, 1), -1);
    EXPECT_NE(env.err().find("kx_default_copy_mono"), std::string::npos);
}

TEST_F(bitmap_fixture, CopyColorMergesRunsAtEachDepth) {
    for (int depth : {4, 8, 24}) {
        make(12, 4, depth, depth == 24 ? 3 : 1);
        const int bpp = depth;
        // 36 bytes per row hold 12 pixels at 24 bits; the smaller depths use the same raster and
        // leave the rest zero.
        std::vector<std::uint8_t> src(3 * 12 * 4, 0);
        // Stores a pixel independently of write_pixel: nibbles with the even pixel high, or whole
        // bytes with the most significant first.
        auto put = [&](int row, int i, kx_color_index v) {
            std::uint8_t* r = src.data() + row * 36;
            if (bpp == 4) {
                r[i >> 1] = static_cast<std::uint8_t>((r[i >> 1] & ((i & 1) ? 0xf0 : 0x0f)) |
                                                      (v << ((i & 1) ? 0 : 4)));
            } else {
                for (int k = 0; k < bpp / 8; ++k)
                    r[i * bpp / 8 + k] = static_cast<std::uint8_t>(v >> (8 * (bpp / 8 - 1 - k)));
            }
        };
        const kx_color_index a = depth == 24 ? 0x123456 : 9, b = depth == 24 ? 0xabcdef : 3;
        for (int i = 0; i < 12; ++i) {
            put(0, i, a);                 // a row of one value
            put(1, i, i < 5 ? a : b);     // two runs
            put(2, i, i % 2 ? a : b);     // alternating
        }
        ASSERT_EQ(dev.procs.copy_color(&dev, src.data(), 1, 36, 0, -1, 0, 11, 3), 0);
        // Row 0 in one call, row 1 in two, row 2 a call per pixel; the copy
        // starts at source pixel 2 because x = -1 was clipped.
        int per_row[3] = {};
        // Each fill is one row high, so the calls counted per y are the runs found in that row.
        for (const rect_call& c : rec.calls) per_row[c.y] += 1;
        EXPECT_EQ(per_row[0], 1);
        EXPECT_EQ(per_row[1], 2);
        EXPECT_EQ(per_row[2], 10);
        for (int x = 0; x < 10; ++x) {
            // In the source pixels 2 to 11 that remain, row 1 changes at pixel 5, which is device
            // column 3. Row 2 changes at each pixel, hence its ten calls.
            EXPECT_EQ(rec.at(x, 1), x + 2 < 5 ? a : b) << depth;
            EXPECT_EQ(rec.at(x, 2), (x + 2) % 2 ? a : b) << depth;
        }
        // A width of 11 loses one column on the left, so column 10 lies just past the copy.
        EXPECT_EQ(rec.at(10, 0), unpainted);
    }
}

TEST_F(bitmap_fixture, CopyAlphaBlendsTowardTheColour) {
    make(8, 2);
    // The blend reads the old pixels back, so both halves need known values first: 0 on the left
    // and 255 on the right.
    ASSERT_EQ(dev.procs.fill_rectangle(&dev, 0, 0, 8, 2, 0), 0);
    ASSERT_EQ(dev.procs.fill_rectangle(&dev, 4, 0, 4, 2, 255), 0);
    // 4-bit alpha 15, 0, 8 over black and over white; colour white then black.
    const std::uint8_t a4[] = {0xf0, 0x80, 0xf0, 0x80};
    ASSERT_EQ(dev.procs.copy_alpha(&dev, a4, 0, 4, 0, 0, 0, 4, 1, 255, 4), 0);
    EXPECT_EQ(rec.at(0, 0), 255u);  // 15: the colour
    EXPECT_EQ(rec.at(1, 0), 0u);    // 0: unchanged
    // 8: 0 + 8 * 65535 / 15 = 34952 in 16 bits, 136 as a byte.
    EXPECT_EQ(rec.at(2, 0), 136u);
    ASSERT_EQ(dev.procs.copy_alpha(&dev, a4, 0, 4, 0, 4, 0, 4, 1, 0, 4), 0);
    EXPECT_EQ(rec.at(4, 0), 0u);
    EXPECT_EQ(rec.at(5, 0), 255u);
    // The same sample taken downward: 65535 - 34952 = 30583 in 16 bits, 119 as a byte.
    EXPECT_EQ(rec.at(6, 0), 255u - 136u);
    // 2-bit alpha: a sample of 1 counts 5/15: 85 from either end.
    const std::uint8_t a2[] = {0x40};
    // 0x40 holds the sample 1 in its top two bits, which the blend scales to 5.
    ASSERT_EQ(dev.procs.copy_alpha(&dev, a2, 0, 1, 0, 0, 1, 1, 1, 255, 2), 0);
    ASSERT_EQ(dev.procs.copy_alpha(&dev, a2, 0, 1, 0, 4, 1, 1, 1, 0, 2), 0);
    EXPECT_EQ(rec.at(0, 1), 85u);
    EXPECT_EQ(rec.at(4, 1), 170u);
    // 1-bit alpha is a copy_mono with a transparent zero.
    const std::uint8_t a1[] = {0x80};
    // The second mask bit is zero, so pixel 2 keeps the 0 from the fill above instead of receiving
    // a background.
    ASSERT_EQ(dev.procs.copy_alpha(&dev, a1, 0, 1, 0, 1, 1, 2, 1, 42, 1), 0);
    EXPECT_EQ(rec.at(1, 1), 42u);
    EXPECT_EQ(rec.at(2, 1), 0u);
}

TEST_F(bitmap_fixture, FillMaskByDepthAndClipPath) {
    make(8, 2);
    const kx_device_color dc = testing::pure_color(6);
    const std::uint8_t m1[] = {0b10100000};
    // At depth 1 the mask goes through the colour's own masked fill, and the zero bit in the
    // middle leaves its pixel unpainted.
    ASSERT_EQ(dev.procs.fill_mask(&dev, m1, 0, 1, 0, 0, 0, 3, 1, &dc, 1, lop_default, nullptr),
              0);
    EXPECT_EQ(rec.at(0, 0), 6u);
    EXPECT_EQ(rec.at(1, 0), unpainted);
    EXPECT_EQ(rec.at(2, 0), 6u);
    const std::uint8_t m4[] = {0xf0};
    // The 4-bit mask blends with what is on the device, so the two pixels are given a known value
    // first.
    ASSERT_EQ(dev.procs.fill_rectangle(&dev, 0, 1, 2, 1, 0), 0);
    ASSERT_EQ(dev.procs.fill_mask(&dev, m4, 0, 1, 0, 0, 1, 2, 1, &dc, 4, lop_default, nullptr),
              0);
    // Samples 15 and 0 are the ends of the scale: the first pixel takes the colour itself, the
    // second keeps its 0.
    EXPECT_EQ(rec.at(0, 1), 6u);
    EXPECT_EQ(rec.at(1, 1), 0u);
}

TEST_F(bitmap_fixture, UnalignedSourceGivesTheSamePixels) {
    make(24, 6);
    alignas(8) std::uint8_t buffer[64];
    // 37 is odd, so the 64 bytes all differ and a row or byte offset that is wrong shows up in the
    // pixels.
    for (int i = 0; i < 64; ++i) buffer[i] = static_cast<std::uint8_t>(i * 37 + 11);
    const int raster = 5;  // not a multiple of 8: copied row by row
    // Three bytes past an 8-byte boundary: the adapter steps back 3 bytes and raises data_x from 2
    // to 26. As raster 5 is below 8, the pointer then stays put and data_x grows by 40 per row.
    const std::uint8_t* src = buffer + 3;
    ASSERT_EQ(kx_copy_mono_unaligned(&dev, src, 2, raster, 9, 1, 0, 20, 5, 1, 2), 0);
    const std::vector<kx_color_index> via_adapter = rec.pix;
    rec.reset(24, 6);
    // The direct copy reads the same source unadjusted and serves as the reference.
    ASSERT_EQ(dev.procs.copy_mono(&dev, src, 2, raster, 9, 1, 0, 20, 5, 1, 2), 0);
    EXPECT_EQ(rec.pix, via_adapter);
}

TEST_F(bitmap_fixture, FillpageFillsTheWholePage) {
    make(5, 3);
    const kx_device_color dc = testing::pure_color(4);
    // A null imager state will do, since the default fillpage does not use it.
    ASSERT_EQ(dev.procs.fillpage(&dev, nullptr, &dc), 0);
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0], (rect_call{0, 0, 5, 3, 4}));
}

}  // namespace
}  // namespace corvane
