// Tests of the word-oriented memory devices: every drawing operation must
// leave the same pixels as on the byte-oriented twin once the bytes of each
// 32-bit word are put back in order, and reading bits back must see the
// pixels in byte order.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "base/core/errors.h"
#include "base/color/dc_pure.h"
#include "base/device/get_bits.h"
#include "base/image/image_types.h"
#include "base/device/mem_device.h"
#include "base/device/mem_device_bits.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

// Runs the same random drawing calls on two memory devices holding the same pixels, one storing
// bytes in order and one storing each 32-bit word reversed, and compares the bitmaps after undoing
// the reversal. The fixture owns both devices and the random generator. A test opens the pair at
// one depth, loops over calls with a comparison after each, and closes the pair before opening the
// next depth. Pixels are not reset between iterations, so each call draws over the results of the
// earlier ones. The word-swapping helper is tested apart, on a plain array with no device.
constexpr kx_color_index none = kx_no_color_index;
// At 24, 40, 48 and 56 bits a pixel can straddle two words: the second 24-bit pixel covers bytes 3
// to 5, so its bytes land in two separately reversed groups.
constexpr int word_depths[] = {1, 2, 4, 8, 24, 32, 40, 48, 56, 64};

// Depth 64 needs its own case because shifting a 64-bit value by 64 is undefined. Depth 8 gives (1
// << 8) - 1 = 255.
kx_color_index depth_mask(int depth) {
    return depth == 64 ? ~kx_color_index{0} : (kx_color_index{1} << depth) - 1;
}

// The one-bit word device is a separate object; the other depths index the table directly, so a
// depth must have an entry there.
const kx_device_memory* word_proto(int depth) {
    return depth == 1 ? &mem_mono_word_device : mem_word_devices[depth];
}

// The raster counts row padding as well as pixels, so filling and comparing cover the padding too.
// The byte-swapping index stays inside a row only while this is a multiple of four.
std::uint32_t line_bytes(const kx_device_memory& md) { return md.raster; }

// A byte-oriented device and its word-oriented twin with the same pixels.
struct twin_fixture : corvane::testing::env_fixture {
    kx_device_memory bdev{}, wdev{};
    int depth = 0, W = 0, H = 0;
    // The fixed seed makes a failure repeatable. GoogleTest builds a new fixture for each test, so
    // each one starts from the same point in the sequence.
    std::mt19937_64 rng{77};
    // Set only once both devices are open, and cleared by close(), which makes a second close()
    // harmless.
    bool opened = false;

    // Returns void because the ASSERT macros can only be used in functions that return nothing.
    // Size and allocator are set before open_device, and line_ptrs is read only after it.
    void open(int d, int w, int h) {
        depth = d, W = w, H = h;
        kq_make_mem_device(&bdev, mem_devices[d], env.mem(), -1, nullptr);
        kq_make_mem_device(&wdev, word_proto(d), env.mem(), -1, nullptr);
        for (kx_device_memory* m : {&bdev, &wdev}) {
            m->width = w;
            m->height = h;
            m->bitmap_allocator = env.mem();
            ASSERT_EQ(m->procs.open_device(m), 0);
        }
        opened = true;
        for (int y = 0; y < h; ++y) {
            std::uint8_t* b = bdev.line_ptrs[y];
            std::uint8_t* wl = wdev.line_ptrs[y];
            for (std::uint32_t i = 0; i < line_bytes(bdev); ++i) b[i] = static_cast<std::uint8_t>(rng());
            // The index reverses bytes within a group of four: 0 maps to 3, and 5 maps to 4 + 3 -
            // 1 = 6. The mapping is its own inverse, so same() can use the same expression to read
            // back.
            for (std::uint32_t i = 0; i < line_bytes(bdev); ++i) wl[i] = b[(i & ~3u) + 3 - (i & 3)];
        }
    }
    void close() {
        if (!opened) return;
        bdev.procs.close_device(&bdev);
        wdev.procs.close_device(&wdev);
        opened = false;
    }
    // Covers a test that left early on a failed ASSERT or ended with the pair open. The devices
    // must close before the base class tears down, since their bitmaps use the allocator of env.
    void TearDown() override {
        close();
        env_fixture::TearDown();
    }
    // The word device, read with its words reversed, equals the byte device.
    ::testing::AssertionResult same() {
        // Stops at the first differing byte and names its row and its offset in byte order, not
        // its position in the word bitmap.
        for (int y = 0; y < H; ++y) {
            const std::uint8_t* b = bdev.line_ptrs[y];
            const std::uint8_t* wl = wdev.line_ptrs[y];
            for (std::uint32_t i = 0; i < line_bytes(bdev); ++i)
                if (wl[(i & ~3u) + 3 - (i & 3)] != b[i])
                    return ::testing::AssertionFailure()
                           << "depth " << depth << " row " << y << " byte " << i << ": word "
                           << int(wl[(i & ~3u) + 3 - (i & 3)]) << ", byte " << int(b[i]);
        }
        return ::testing::AssertionSuccess();
    }
    kx_color_index random_color() { return rng() & depth_mask(depth); }
    // x runs from -8 to W + 7 and y from -2 to H + 1, while w and h start at 0. The rectangles
    // thus include empty ones, ones cut by an edge and ones wholly outside, and the devices have
    // to clip them.
    void random_rect(int& x, int& y, int& w, int& h) {
        x = static_cast<int>(rng() % (W + 16)) - 8;
        y = static_cast<int>(rng() % (H + 4)) - 2;
        w = static_cast<int>(rng() % (W + 4));
        h = static_cast<int>(rng() % (H + 2));
    }
};

TEST_F(twin_fixture, FillsMatchTheByteDevice) {
    for (int d : word_depths) {
        // A width of 83 ends rows off a word boundary: at depth 24 it takes 249 bytes, which is 62
        // words and one byte.
        open(d, 83, 5);
        for (int iter = 0; iter < 150; ++iter) {
            int x, y, w, h;
            random_rect(x, y, w, h);
            kx_color_index c = random_color();
            // Masking keeps the pattern within the depth: 0x5a5a5a at 24 bits, 0xa at 4 bits and
            // plain 0 at 1 bit.
            if (iter % 4 == 0) c = depth_mask(d) & 0x5a5a5a5a5a5a5a5aull;   // equal bytes
            ASSERT_EQ(bdev.procs.fill_rectangle(&bdev, x, y, w, h, c), 0);
            ASSERT_EQ(wdev.procs.fill_rectangle(&wdev, x, y, w, h, c), 0);
            ASSERT_TRUE(same()) << "fill " << x << "," << y << " " << w << "x" << h;
        }
        close();
    }
}

TEST_F(twin_fixture, MonoCopiesMatchTheByteDevice) {
    std::vector<std::uint8_t> src(14 * 8);
    for (int d : word_depths) {
        open(d, 90, 6);
        for (int iter = 0; iter < 180; ++iter) {
            for (auto& b : src) b = static_cast<std::uint8_t>(rng());
            int x, y, w, h;
            random_rect(x, y, w, h);
            // A source row holds 112 bits and data_x is at most 6, so a width of up to 105 reads
            // no further than bit 111.
            w = std::min(w, 14 * 8 - 7);
            h = std::min(h, 8);
            const int data_x = static_cast<int>(rng() % 7);
            const kx_color_index choice[3] = {none, random_color(), random_color()};
            // The two indexes step through all nine pairs every nine iterations, including both
            // colours transparent and both the same.
            const kx_color_index zero = choice[iter % 3], one = choice[(iter / 3) % 3];
            const int bcode =
                bdev.procs.copy_mono(&bdev, src.data(), data_x, 14, 0, x, y, w, h, zero, one);
            const int wcode =
                wdev.procs.copy_mono(&wdev, src.data(), data_x, 14, 0, x, y, w, h, zero, one);
            // The codes are compared with each other, not with 0, so the word device must also
            // report what the byte device reports.
            ASSERT_EQ(wcode, bcode) << "depth " << d;
            ASSERT_TRUE(same()) << "copy_mono " << x << "," << y << " " << w << "x" << h
                                << " colours " << iter % 3 << "," << (iter / 3) % 3;
        }
        close();
    }
}

TEST_F(twin_fixture, ColourCopiesMatchTheByteDevice) {
    for (int d : word_depths) {
        open(d, 61, 5);
        // Room for 80 pixels rounded up to bytes, plus one spare byte: 241 at depth 24, so source
        // rows do not all start on a word boundary.
        const int src_raster = (80 * d + 7) / 8 + 1;
        std::vector<std::uint8_t> src(static_cast<std::size_t>(src_raster) * 8);
        for (int iter = 0; iter < 120; ++iter) {
            for (auto& b : src) b = static_cast<std::uint8_t>(rng());
            int x, y, w, h;
            random_rect(x, y, w, h);
            h = std::min(h, 8);
            const int data_x = static_cast<int>(rng() % 9);
            // Keeps data_x + w at 72 or less, inside the 80 pixels of a source row.
            w = std::min(w, 80 - data_x - 8);
            ASSERT_EQ(bdev.procs.copy_color(&bdev, src.data(), data_x, src_raster, 0, x, y, w, h),
                      0);
            ASSERT_EQ(wdev.procs.copy_color(&wdev, src.data(), data_x, src_raster, 0, x, y, w, h),
                      0);
            ASSERT_TRUE(same()) << "copy_color " << x << "," << y << " " << w << "x" << h;
        }
        close();
    }
}

TEST_F(twin_fixture, BitsReadBackInByteOrder) {
    for (int d : {1, 4, 24, 32}) {
        open(d, 70, 4);
        const std::uint64_t copy_req = GETBITS_COLORS_NATIVE | GETBITS_ALPHA_NONE |
                                       GETBITS_PACKING_CHUNKY | GETBITS_RETURN_COPY |
                                       GETBITS_ALIGN_STANDARD | GETBITS_OFFSET_0 |
                                       GETBITS_RASTER_STANDARD;
        // Both buffers start zeroed and are compared whole, so a stray write outside the copied
        // rows would also show as a difference.
        std::vector<std::uint8_t> from_byte(4 * 80 * 8), from_word(4 * 80 * 8);
        // 62 pixels by 3 rows. Starting at x = 5 forces a bit shift at depths 1 and 4, because
        // GETBITS_OFFSET_0 wants the result to begin at bit 0.
        const kq_int_rect r = {{5, 1}, {67, 4}};
        kx_get_bits_params p{};
        p.options = copy_req;
        p.data[0] = from_byte.data();
        ASSERT_EQ(bdev.procs.get_bits_rectangle(&bdev, &r, &p, nullptr), 0);
        p = {};
        p.options = copy_req | GETBITS_RETURN_POINTER;   // a pointer is never given
        p.data[0] = from_word.data();
        ASSERT_EQ(wdev.procs.get_bits_rectangle(&wdev, &r, &p, nullptr), 0);
        EXPECT_EQ(p.data[0], from_word.data());
        EXPECT_TRUE(p.options & GETBITS_RETURN_COPY);
        EXPECT_EQ(from_word, from_byte) << "depth " << d;
        // The bitmap is left in word order.
        EXPECT_TRUE(same());
        // Asked for pointers only: refused, bitmap untouched.
        p = {};
        // Without the copy option the word device has no acceptable way to answer, as its stored
        // bytes are not in the order the caller expects.
        p.options = (copy_req & ~GETBITS_RETURN_COPY) | GETBITS_RETURN_POINTER;
        EXPECT_EQ(wdev.procs.get_bits_rectangle(&wdev, &r, &p, nullptr), kq_error_rangecheck);
        EXPECT_TRUE(same());
        close();
    }
    // Unlike the byte-oriented device, a rectangle past the edge is clipped.
    open(8, 10, 2);
    std::uint8_t out[16] = {};
    kx_get_bits_params p{};
    p.options = GETBITS_COLORS_NATIVE | GETBITS_PACKING_CHUNKY | GETBITS_RETURN_COPY |
                GETBITS_ALIGN_STANDARD | GETBITS_OFFSET_0 | GETBITS_RASTER_STANDARD;
    p.data[0] = out;
    const kq_int_rect wide = {{-2, 1}, {12, 2}};
    ASSERT_EQ(wdev.procs.get_bits_rectangle(&wdev, &wide, &p, nullptr), 0);
    // Columns 0 to 9 survive the clipping, and the first of them lands at out[0], not two bytes in
    // where the unclipped rectangle would put it.
    EXPECT_EQ(std::memcmp(out, bdev.line_ptrs[1], 10), 0);
    p = {};
    EXPECT_EQ(wdev.procs.get_bits_rectangle(&wdev, &wide, &p, nullptr), kq_error_rangecheck);
    // Even a refused request writes back the options the device can serve, which leaves out
    // returning a pointer.
    EXPECT_EQ(p.options, mem_get_bits_supported_options & ~GETBITS_RETURN_POINTER);
}

// Which words a swap touches, with and without `store`.
TEST(MemSwapByteRect, StoreSwapsOnlyPartialEndWords) {
    struct {
        int bit_x, bit_w;
        bool store;
        const char* swapped;   // one mark per word of the row: 's' swapped
    } cases[] = {
        {8, 100, true, "s..s"},    // 8..108: partial first and last word
        {0, 96, true, "...."},     // whole words only
        {0, 100, true, "...s"},
        {8, 40, true, "ss.."},     // 48 bits with the offset: everything touched
        {8, 100, false, "ssss"},
        {33, 1, false, ".s.."},
    };
    // Bits 8 to 108 touch words 0 to 3. With store set, words 1 and 2 will be wholly overwritten,
    // so their old contents need no swap; words 0 and 3 keep some old bits and must be swapped.
    for (const auto& c : cases) {
        std::uint8_t row[2][16];
        for (int r = 0; r < 2; ++r)
            for (int i = 0; i < 16; ++i) row[r][i] = static_cast<std::uint8_t>(16 * r + i);
        mem_swap_byte_rect(&row[0][0], 16, c.bit_x, c.bit_w, 2, c.store);
        for (int r = 0; r < 2; ++r)
            for (int wd = 0; wd < 4; ++wd) {
                // The first byte tells the outcome: word 2 of row 1 starts with 24, or with 27
                // once swapped. Any other value fails the check below.
                const bool swapped = row[r][4 * wd] == 16 * r + 4 * wd + 3;
                const bool kept = row[r][4 * wd] == 16 * r + 4 * wd;
                EXPECT_TRUE(swapped || kept);
                EXPECT_EQ(swapped, c.swapped[wd] == 's')
                    << c.bit_x << "+" << c.bit_w << " store " << c.store << " word " << wd;
            }
    }
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// Images (a mask in a random colour, skewed, and an upright one) draw the
// same pixels on the word-oriented devices as on the byte devices.
TEST_F(twin_fixture, ImagesMatchTheByteDevice) {
    // A row of 37 one-bit samples takes 5 bytes, and there are 9 rows.
    std::vector<std::uint8_t> bits(5 * 9);
    for (int d : word_depths) {
        open(d, 50, 12);
        for (auto& b : bits) b = static_cast<std::uint8_t>(rng());
        kq_image1_t im;
        kq_image_t_init_mask_adjust(&im, true, false);
        im.Width = 37;
        im.Height = 9;
        im.ImageMatrix = kq_matrix{1, 0, 0, 1, 0, 0};
        kx_device_color ink;
        set_nonclient_dev_color(&ink, random_color());
        const std::vector<std::uint8_t> before(bdev.line_ptrs[4], bdev.line_ptrs[4] + bdev.raster);
        // The upright matrix widens 37 samples to 46.25 pixels from x = 3.5, ending at 49.75, just
        // inside the 50-pixel device.
        for (const kq_matrix& m : {kq_matrix{1.25f, 0, 0, 1, 3.5f, 1},
                                   kq_matrix{1, 0.25f, -0.2f, 1, 6, 0}}) {
            for (kx_device_memory* md : {&bdev, &wdev}) {
                kx_image_enum_common_t* info = nullptr;
                ASSERT_EQ(md->procs.begin_typed_image(md, nullptr, &m, &im, nullptr, &ink, nullptr,
                                                      env.mem(), &info),
                          0);
                const std::uint8_t* planes[1] = {bits.data()};
                // All nine rows go in one call, and the result 1 reports that the image has all
                // its data.
                EXPECT_EQ(md->procs.image_data(md, info, planes, 0, 5, 9), 1);
                EXPECT_EQ(md->procs.end_image(md, info, 1), 0);
            }
            ASSERT_TRUE(same()) << "depth " << d;
        }
        // same() would also pass if neither device drew anything, so row 4 must differ from its
        // copy taken before the images.
        EXPECT_NE(before,
                  std::vector<std::uint8_t>(bdev.line_ptrs[4], bdev.line_ptrs[4] + bdev.raster))
            << "the images drew nothing at depth " << d;
        close();
    }
}

}  // namespace
}  // namespace corvane
