// Tests of the memory raster devices: raster sizes of every depth, chunky
// and planar size formulas and their overflow, line pointers over caller
// bitmaps, construction (cached colours, palettes, targets), palette colour
// mapping and bit retrieval.
#include "base/device/mem_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/device/mem_device_bits.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using testing::env_fixture;

// Devices in these tests are mostly plain records on the stack. The record is trivially copyable,
// so going out of scope frees nothing: a test that opens a device successfully must also call
// mem_close on it, while refused opens need no close.
class MemDevice : public env_fixture {
protected:
    // A memory device of a prototype, allocating its bitmap from the test heap.
    void make(kx_device_memory* dev, const kx_device_memory* proto, int w, int h) {
        // The record arrives uninitialised, so construction has to come first. Width, height and
        // allocator must then be in place before mem_open, which takes the raster, the block size
        // and the source of the memory from them.
        kq_make_mem_device(dev, proto, env.mem(), -1, nullptr);
        dev->width = w;
        dev->height = h;
        dev->bitmap_allocator = env.mem();
    }
};

TEST_F(MemDevice, EveryDepthOpensWithPaddedRaster) {
    const int depths[] = {1, 2, 4, 8, 16, 24, 32, 40, 48, 56, 64};
    // Width 0 gives an empty raster, 1 gives nearly all padding at low depths, and 65 at depth 1
    // just spills into a second 64-bit group.
    const int widths[] = {0, 1, 65, 100};
    for (int depth : depths) {
        const kx_device_memory* proto = kdev_mem_device_for_bits(depth);
        ASSERT_NE(proto, nullptr) << depth;
        for (int w : widths) {
            kx_device_memory dev;
            make(&dev, proto, w, 3);
            ASSERT_EQ(mem_open(&dev), 0) << depth << " " << w;
            // Adding 63 before the division rounds the bits up to whole 64-bit groups of 8 bytes.
            // For 100 pixels of 24 bits, (2400 + 63) / 64 is 38, so a line takes 304 bytes
            // although its pixels fill only 300. For width 0 the result is 0.
            const std::uint32_t expect = static_cast<std::uint32_t>((w * depth + 63) / 64 * 8);
            EXPECT_EQ(dev.raster, expect) << depth << " " << w;
            // At width 0 the lines are 0 bytes apart, so the three pointers coincide and the
            // memset below writes nothing.
            for (int y = 0; y < 3; ++y) EXPECT_EQ(dev.line_ptrs[y], dev.bitmap + y * expect);
            // The whole bitmap is writable (the sanitizer catches an overrun).
            std::memset(dev.bitmap, 0x5a, expect * 3);
            EXPECT_EQ(mem_close(&dev), 0);
            EXPECT_EQ(dev.bitmap, nullptr);
        }
    }
    // Spot values from the layout rule.
    EXPECT_EQ(kdev_mem_plane_raster(1, 1), 8u);
    EXPECT_EQ(kdev_mem_plane_raster(65, 1), 16u);
    EXPECT_EQ(kdev_mem_plane_raster(0, 24), 0u);
}

TEST_F(MemDevice, PrototypeTablesAndNames) {
    for (int depth = 0; depth <= 64; ++depth) {
        const kx_device_memory* p = kdev_mem_device_for_bits(depth);
        // The second half of the test admits 24, 32, 40, 48, 56 and 64. Depth 16 is listed
        // separately because the multiples of 8 are accepted only from 24 up.
        const bool has = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16 ||
                         (depth >= 24 && depth % 8 == 0);
        EXPECT_EQ(p != nullptr, has) << depth;
        if (p) {
            EXPECT_EQ(p->color_info.depth, depth);
            EXPECT_EQ(std::string(p->name), "image" + std::to_string(depth));
        }
    }
    // The table has entries for 0 to 64, so the lookup must check the depth before indexing; 65
    // would read past the end.
    EXPECT_EQ(kdev_mem_device_for_bits(65), nullptr);
    // The word table is not a mirror of the plain one: depth 16 has no word twin, and depth 1
    // yields the ordinary mono device rather than image1w. Callers must therefore handle a null
    // result even for a depth that the plain lookup accepts.
    EXPECT_EQ(kdev_mem_word_device_for_bits(16), nullptr);
    EXPECT_EQ(kdev_mem_word_device_for_bits(1), &mem_mono_device);
    EXPECT_STREQ(kdev_mem_word_device_for_bits(4)->name, "image4w");
    EXPECT_EQ(kdev_mem_word_device_for_bits(4)->color_info.num_components, 3);
    EXPECT_EQ(mem_mapped4_device.color_info.polarity, kx_cinfo_polarity_subtractive);
}

TEST_F(MemDevice, PlanarAndOverflowSizes) {
    kx_device_memory dev;
    make(&dev, &mem_mapped8_device, 10, 7);
    dev.plane_count = 3;
    // The shifts come out as 16, 8 and 0, so component 0 sits highest in the chunky index.
    for (int i = 0; i < 3; ++i) dev.planes[i] = {8, 8 * (2 - i), i};
    std::uint64_t size = 0;
    ASSERT_EQ(kdev_mem_bits_size(&dev, 10, 7, &size), 0);
    // Each plane is padded on its own: 10 pixels of 8 bits are 80 bits, rounded up to 128, or 16
    // bytes. Three planes of 7 lines take 336 bytes. Padding the 240 bits of all three components
    // together would give 32 bytes a line instead of 48.
    EXPECT_EQ(size, 3u * 16 * 7);
    EXPECT_EQ(kdev_mem_line_ptrs_size(&dev, 10, 7), 3u * 8 * 7);
    ASSERT_EQ(kdev_mem_data_size(&dev, 10, 7, &size), 0);
    // The 21 line pointers add 168 bytes to the 336 of the bitmap, 504 in all.
    EXPECT_EQ(size, 3u * 16 * 7 + 3u * 8 * 7);
    // A planar device cannot be opened as a chunky one.
    EXPECT_EQ(mem_open(&dev), kq_error_rangecheck);
    // A negative plane count has no planes.
    dev.plane_count = -1;
    ASSERT_EQ(kdev_mem_bits_size(&dev, 10, 7, &size), 0);
    EXPECT_EQ(size, 0u);

    kx_device_memory deep;
    make(&deep, &mem_true64_device, 0x7fffffff, 0x7fffffff);
    ASSERT_EQ(kdev_mem_bits_size(&deep, 0x7fffffff, 0, &size), 0);   // height 0: no test
    EXPECT_EQ(size, 0u);
    // 2^31 pixels of 64 bits is 2^34 bytes a line: more than a 32-bit raster.
    EXPECT_EQ(kdev_mem_bits_size(&deep, 0x7fffffff, 1, &size), kq_error_vmerror);
    kx_device_memory wide;
    make(&wide, &mem_true32_device, 0x10000000, 0x7fffffff);
    // 2^30 bytes a line times 2^31 lines fits 64 bits, the line pointers too,
    // but the block exceeds 32 bits.
    EXPECT_EQ(kdev_mem_open_scan_lines(&wide, 0), kq_error_limitcheck);
    // The refusal leaves no bitmap behind, so there is nothing to close.
    EXPECT_EQ(wide.bitmap, nullptr);
}

TEST_F(MemDevice, MaxHeightIsTheLargestThatFits) {
    kx_device_memory dev;
    make(&dev, &mem_true24_device, 100, 0);
    // A line of 100 pixels costs 304 bytes plus its 8-byte pointer, 312 in all. So 311 bytes hold
    // no line and 312 hold exactly one, 5000 hold 16 (4992 bytes) and 1000000 hold 3205 (999960
    // bytes).
    for (std::uint64_t space : {0ull, 311ull, 312ull, 5000ull, 1000000ull}) {
        const int h = kdev_mem_max_height(&dev, 100, space, false);
        std::uint64_t size = 0;
        ASSERT_EQ(kdev_mem_data_size(&dev, 100, h, &size), 0);
        EXPECT_LE(size, space);
        // Testing one line more as well catches a result that is too small; the check at h alone
        // would accept 0 for any space.
        ASSERT_EQ(kdev_mem_data_size(&dev, 100, h + 1, &size), 0);
        EXPECT_GT(size, space) << space;
    }
    // With transparency each line also counts 120 more bits a pixel.
    EXPECT_EQ(kdev_mem_max_height(&dev, 100, 100 * 2000, true), 100 * 2000 / (1800 + 8));
}

TEST_F(MemDevice, SetupHeightRules) {
    kx_device_memory dev;
    make(&dev, &mem_mapped8_device, 16, 4);
    // The set-up height must lie between 0 and the device height, here 4. A value outside that
    // range is refused before a bitmap is attached to the device.
    EXPECT_EQ(kdev_mem_open_scan_lines(&dev, -1), kq_error_rangecheck);
    EXPECT_EQ(kdev_mem_open_scan_lines(&dev, 5), kq_error_rangecheck);
    EXPECT_EQ(dev.bitmap, nullptr);
    // Height 0 allocates everything and sets no line pointer.
    ASSERT_EQ(kdev_mem_open_scan_lines(&dev, 0), 0);
    ASSERT_NE(dev.bitmap, nullptr);
    EXPECT_EQ(dev.bitmap_is_external, 0);
    // The bitmap and its pointers share one block, with the pointers right behind the 4 lines of
    // 16 bytes. They must not be freed separately, and a write past the last line would corrupt
    // them.
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(dev.line_ptrs), dev.bitmap + 4 * 16);
    mem_close(&dev);
}

TEST_F(MemDevice, CallerBitmapAndLinePointers) {
    kx_device_memory dev;
    make(&dev, &mem_true24_device, 10, 3);   // 32 bytes a line
    dev.bitmap_allocator = nullptr;
    std::vector<std::uint8_t> bits(3 * 32);
    std::uint8_t* ptrs[3] = {};
    // A raster smaller than the layout needs would let lines overrun the bitmap.
    EXPECT_EQ(kdev_mem_set_line_ptrs(&dev, bits.data(), 30, ptrs, 3), kq_error_rangecheck);
    EXPECT_EQ(ptrs[0], nullptr);
    ASSERT_EQ(kdev_mem_set_line_ptrs(&dev, bits.data(), 32, ptrs, 3), 0);
    EXPECT_EQ(ptrs[2], bits.data() + 64);
    EXPECT_EQ(dev.raster, 32u);

    // Client block: bitmap followed by room for the line pointers, and a
    // separately allocated line-pointer array.
    kx_device_memory dev2;
    make(&dev2, &mem_true24_device, 10, 3);
    dev2.bitmap_allocator = nullptr;
    dev2.line_ptrs_allocator = env.mem();
    // With no bitmap allocator the device takes the bitmap it is given, so this must be set before
    // mem_open. Only the pointer array comes from the heap; mem_close drops that array, while the
    // bits stay with the vector.
    dev2.bitmap = bits.data();
    ASSERT_EQ(mem_open(&dev2), 0);
    EXPECT_EQ(dev2.line_ptrs_are_external, 0);
    EXPECT_EQ(dev2.line_ptrs[1], bits.data() + 32);
    mem_close(&dev2);
    EXPECT_EQ(dev2.line_ptrs, nullptr);

    // A planar device handed a bitmap needs a common plane depth.
    kx_device_memory planar;
    make(&planar, &mem_true24_device, 10, 3);
    planar.plane_count = 3;
    for (int i = 0; i < 3; ++i) planar.planes[i] = {8, 8 * (2 - i), i};
    std::vector<std::uint8_t> pbits(3 * 16 * 3);
    std::uint8_t* pptrs[9] = {};
    // The three planes do share a depth of 8, but the function goes by common_plane_depth, which
    // is still 0 here. Filling in planes alone is not enough.
    EXPECT_EQ(kdev_mem_set_line_ptrs(&planar, pbits.data(), 16, pptrs, 3), kq_error_rangecheck);
    planar.common_plane_depth = 8;
    ASSERT_EQ(kdev_mem_set_line_ptrs(&planar, pbits.data(), 16, pptrs, 3), 0);
    EXPECT_EQ(pptrs[3], pbits.data() + 48);   // plane 1 starts after plane 0's 3 lines
    EXPECT_EQ(pptrs[8], pbits.data() + 2 * 48 + 32);
}

TEST_F(MemDevice, CachedColoursAndPalettes) {
    struct row {
        const kx_device_memory* proto;
        kx_color_index black, white;
    } rows[] = {
        {&mem_mono_device, 1, 0},
        {&mem_mapped8_device, 0, 0xff},
        {&mem_true24_device, 0, 0xffffff},
        {&mem_true32_device, 0xff, 0},   // CMYK: black is K alone, white no ink
        {&mem_true56_device, 0, 0xffffffffffffffull},
        {&mem_true64_device, 0, ~0ull >> 1},   // all ones would be "no colour"
    };
    for (const row& r : rows) {
        kx_device_memory dev;
        kq_make_mem_device(&dev, r.proto, env.mem(), 0, nullptr);
        // Without a target, black and white follow from the prototype's own colour encoding; a
        // target would supply its own values instead, as TargetIsCountedAndGivesColours shows.
        EXPECT_EQ(dev.cached_colors.black, r.black) << r.proto->name;
        EXPECT_EQ(dev.cached_colors.white, r.white) << r.proto->name;
        EXPECT_EQ(dev.band_first_row, 0);
        EXPECT_EQ(dev.struct_type, &st_device_memory);
        EXPECT_NE(dev.procs.encode_color, nullptr);   // filled in
    }
    kx_device_memory mono;
    kq_make_mem_mono_device(&mono, env.mem(), nullptr);
    EXPECT_EQ(mono.palette.data, mem_mono_b_w_palette);   // 1 means black
    EXPECT_EQ(mono.procs.get_page_device(&mono), nullptr);
    // Not inverted means that pixel 0 is black and 1 is white, the opposite of the palette the
    // mono constructor installs.
    kdev_mem_mono_set_inverted(&mono, false);
    EXPECT_EQ(mono.palette.data, mem_mono_w_b_palette);

    kx_device_memory page;
    kq_make_mem_device(&page, &mem_true24_device, env.mem(), 1, nullptr);
    EXPECT_EQ(page.procs.get_page_device(&page), &page);
}

TEST_F(MemDevice, IdentifiedByThinLineProcedure) {
    kx_device_memory dev;
    kq_make_mem_device(&dev, &mem_mono_device, env.mem(), 0, nullptr);
    EXPECT_EQ(kq_device_is_memory(&dev), 1);
    // Identity rests on the procedure pointer alone. Both procedures draw the same line, yet after
    // this swap the device no longer counts as a memory device, so code that replaces
    // draw_thin_line on one changes how it is recognised.
    dev.procs.draw_thin_line = kx_default_draw_thin_line;
    EXPECT_EQ(kq_device_is_memory(&dev), 0);

    kx_device_memory* word = nullptr;
    ASSERT_EQ(kq_make_mem_device_with_copydevice(&word, &mem_true40_word_device, env.mem(), 0,
                                                 nullptr),
              0);
    EXPECT_EQ(kq_device_is_memory(word), 1);
    EXPECT_EQ(word->rc.ref_count, 1);
    // The copying constructor hands over the record with one reference, which the caller must
    // drop; the stack records elsewhere in these tests are not released this way.
    rc_decrement(static_cast<kx_device*>(word), "test");

    kx_device_memory* none = nullptr;
    // The record itself has to come from the allocator, so a null one is an error here, whereas
    // kq_make_mem_device only fills a record the caller already has.
    EXPECT_EQ(kq_make_mem_device_with_copydevice(&none, &mem_true24_device, nullptr, 0, nullptr),
              kq_error_unknownerror);
    EXPECT_EQ(kq_make_mem_mono_device_with_copydevice(&none, nullptr, nullptr),
              kq_error_unknownerror);
}

TEST_F(MemDevice, TargetIsCountedAndGivesColours) {
    // A 24-bit target owned by the test; the memory device holds one more
    // reference until it is freed.
    kx_device_memory* target = nullptr;
    ASSERT_EQ(kq_make_mem_device_with_copydevice(&target, &mem_true24_device, env.mem(), 1,
                                                 nullptr),
              0);
    // A 24-bit device would compute 0 and 0xffffff itself. The odd values prove that the buffer
    // took its colours from the target; they must be set before the buffer is made, since
    // construction reads them.
    target->cached_colors = {7, 9};
    kx_device_memory* buf = nullptr;
    ASSERT_EQ(kq_make_mem_device_with_copydevice(&buf, &mem_true24_device, env.mem(), 0, target),
              0);
    EXPECT_EQ(target->rc.ref_count, 2);
    EXPECT_EQ(buf->cached_colors.black, 7u);
    EXPECT_EQ(buf->cached_colors.white, 9u);
    // Page-device questions go to the target; encodings through it.
    EXPECT_EQ(buf->procs.get_page_device(buf), target);
    const kx_color_value red[3] = {0xffff, 0, 0};
    EXPECT_EQ(buf->procs.map_rgb_color(buf, red), 0xff0000u);
    // Freeing the buffer gives back its reference and the target's count falls from 2 to 1. The
    // test's own reference then goes last.
    rc_decrement(static_cast<kx_device*>(buf), "test");
    EXPECT_EQ(target->rc.ref_count, 1);
    rc_decrement(static_cast<kx_device*>(target), "test");
}

TEST_F(MemDevice, MappedColourSearch) {
    kx_device_memory dev;
    kq_make_mem_device(&dev, &mem_mapped8_device, env.mem(), 0, nullptr);
    static const std::uint8_t bw[] = {0, 0, 0, 0xff, 0xff, 0xff};
    dev.palette = {bw, 6};
    // Components have 16 bits and palette entries 8, so the high bytes are compared. 0x7f is 127
    // from black and 128 from white in each of three components; 0x80 turns the two sums round.
    const kx_color_value dark[3] = {0x7f00, 0x7f00, 0x7f00};
    const kx_color_value light[3] = {0x8000, 0x8000, 0x8000};
    EXPECT_EQ(mem_mapped_map_rgb_color(&dev, dark), 0u);    // 381 against 384
    EXPECT_EQ(mem_mapped_map_rgb_color(&dev, light), 1u);

    // Equal distances: the first entry wins.  A gray-only device compares
    // red bytes only.
    static const std::uint8_t pal[] = {0x00, 0xff, 0xff, 0x0a, 0x00, 0x00, 0x0a, 0x00, 0x00};
    dev.palette = {pal, 9};
    // Over all components, entry 0 is 10 away and the others 510. On red alone, entries 1 and 2
    // both match exactly, and the lower index is returned.
    const kx_color_value c[3] = {0x0a00, 0xffff, 0xffff};
    EXPECT_EQ(mem_mapped_map_rgb_color(&dev, c), 0u);
    dev.color_info.num_components = 1;
    EXPECT_EQ(mem_mapped_map_rgb_color(&dev, c), 1u);

    kx_color_value rgb[3];
    ASSERT_EQ(mem_mapped_map_color_rgb(&dev, 1, rgb), 0);
    // The palette byte is repeated in both halves of the 16-bit component, so 0x0a becomes 0x0a0a
    // and 0xff would reach the full 0xffff.
    EXPECT_EQ(rgb[0], 0x0a0a);
    EXPECT_EQ(rgb[1], 0);
    // Past the palette: no entry to read.
    EXPECT_EQ(mem_mapped_map_color_rgb(&dev, 3, rgb), kq_error_rangecheck);
}

class MemGetBits : public MemDevice {
protected:
    // Zeroing the record leaves the other data pointers null and x_offset and raster at 0. The
    // call overwrites options with its answer, so a record has to be rebuilt before it is used for
    // another request.
    kx_get_bits_params request(std::uint64_t options, std::uint8_t* data = nullptr) {
        kx_get_bits_params p{};
        p.options = options;
        p.data[0] = data;
        return p;
    }
};

TEST_F(MemGetBits, RefusalsAndEmptyRectangles) {
    kx_device_memory dev;
    make(&dev, &mem_mono_device, 100, 4);
    ASSERT_EQ(mem_open(&dev), 0);
    kq_int_rect r = {{0, 0}, {100, 1}};
    kx_get_bits_params p = request(0);
    EXPECT_EQ(mem_get_bits_rectangle(&dev, &r, &p, nullptr), kq_error_rangecheck);
    // Even a refused request with no options gets an answer: the set of options the device
    // supports.
    EXPECT_EQ(p.options, 0x77f10011u);
    const std::uint64_t any = mem_get_bits_supported_options;
    struct {
        kq_int_rect r;
        int code;
    } cases[] = {
        {{{0, 0}, {101, 1}}, kq_error_rangecheck},   // one pixel wider than the device
        {{{-1, 0}, {10, 1}}, kq_error_rangecheck},
        {{{0, 3}, {10, 5}}, kq_error_rangecheck},
        {{{5, 0}, {5, 3}}, 0},                        // empty
        {{{5, 2}, {4, 2}}, kq_error_rangecheck},      // negative width
    };
    // The empty rectangle succeeds although no buffer was given. The last case has zero height as
    // well as negative width and still fails, so being empty does not excuse reversed corners.
    for (auto& c : cases) {
        p = request(any);
        EXPECT_EQ(mem_get_bits_rectangle(&dev, &c.r, &p, nullptr), c.code);
    }
    mem_close(&dev);
}

TEST_F(MemGetBits, PointerIntoTheBitmap) {
    kx_device_memory dev;
    make(&dev, &mem_mono_device, 200, 4);
    ASSERT_EQ(mem_open(&dev), 0);
    const std::uint64_t ptr_req = GETBITS_COLORS_NATIVE | GETBITS_ALPHA_NONE |
                                  GETBITS_PACKING_CHUNKY | GETBITS_RETURN_POINTER |
                                  GETBITS_ALIGN_STANDARD | GETBITS_OFFSET_0 |
                                  GETBITS_RASTER_STANDARD;
    kq_int_rect r = {{64, 1}, {100, 3}};
    kx_get_bits_params p = request(ptr_req);
    ASSERT_EQ(mem_get_bits_rectangle(&dev, &r, &p, nullptr), 0);
    // Pixel 64 of a 1-bit line starts at byte 8, on a 64-bit boundary, so offset 0 is possible.
    // The pointer leads into the device's own bitmap and is valid only until mem_close.
    EXPECT_EQ(p.data[0], dev.line_ptrs[1] + 8);
    EXPECT_EQ(p.x_offset, 0);
    EXPECT_TRUE(p.options & GETBITS_RETURN_POINTER);
    EXPECT_TRUE(p.options & GETBITS_OFFSET_0);
    // x = 3 cannot be reached by a pointer with offset 0 and no copy allowed.
    r = {{3, 0}, {10, 1}};
    p = request(ptr_req);
    EXPECT_EQ(mem_get_bits_rectangle(&dev, &r, &p, nullptr), kq_error_rangecheck);
    // Any offset: the pointer keeps whole aligned words, the rest is the offset.
    r = {{70, 0}, {80, 1}};
    p = request((ptr_req & ~GETBITS_OFFSET_0) | GETBITS_OFFSET_ANY);
    ASSERT_EQ(mem_get_bits_rectangle(&dev, &r, &p, nullptr), 0);
    EXPECT_EQ(p.data[0], dev.line_ptrs[0] + 8);
    // Pixel 70 is 64 + 6: 8 whole bytes go into the pointer and 6 pixels remain. The returned
    // options name a specified offset in place of any offset, which tells the caller to read
    // x_offset.
    EXPECT_EQ(p.x_offset, 6);
    EXPECT_TRUE(p.options & GETBITS_OFFSET_SPECIFIED);
    mem_close(&dev);
}

TEST_F(MemGetBits, CopiesKeepNeighbouringBits) {
    kx_device_memory dev;
    make(&dev, &mem_mono_device, 64, 2);
    ASSERT_EQ(mem_open(&dev), 0);
    dev.line_ptrs[0][0] = 0xb5;   // 1011 0101
    dev.line_ptrs[1][0] = 0x0f;
    std::uint8_t out[2][8];
    // Filling with ones makes any cleared bit outside the rectangle visible.
    std::memset(out, 0xff, sizeof out);
    kx_get_bits_params p = request(GETBITS_COLORS_NATIVE | GETBITS_PACKING_CHUNKY |
                                       GETBITS_RETURN_COPY | GETBITS_OFFSET_SPECIFIED |
                                       GETBITS_RASTER_SPECIFIED,
                                   &out[0][0]);
    // The five pixels move from bit positions 1 to 5 in the source to 3 to 7 in the output. The
    // copy must shift them by two and mask the first three bits, and it ends exactly at the byte
    // boundary.
    p.x_offset = 3;
    p.raster = 8;
    kq_int_rect r = {{1, 0}, {6, 2}};   // pixels 1..5: 01101 and 00011
    ASSERT_EQ(mem_get_bits_rectangle(&dev, &r, &p, nullptr), 0);
    EXPECT_EQ(out[0][0], 0xed);   // 111 01101
    EXPECT_EQ(out[1][0], 0xe3);   // 111 00011
    EXPECT_EQ(out[0][1], 0xff);
    EXPECT_TRUE(p.options & GETBITS_RETURN_COPY);
    EXPECT_TRUE(p.options & GETBITS_OFFSET_SPECIFIED);
    mem_close(&dev);
}

TEST_F(MemGetBits, StandardColoursAndSinglePlanes) {
    kx_device_memory dev;
    make(&dev, &mem_mapped8_device, 4, 1);
    static const std::uint8_t pal[] = {0, 0, 0, 255, 0, 0, 255, 255, 255};
    dev.palette = {pal, 9};
    ASSERT_EQ(mem_open(&dev), 0);
    const std::uint8_t px[4] = {0, 1, 2, 1};
    std::memcpy(dev.line_ptrs[0], px, 4);
    std::uint8_t out[16] = {};
    const std::uint64_t base = GETBITS_PACKING_CHUNKY | GETBITS_RETURN_COPY | GETBITS_OFFSET_0 |
                               GETBITS_RASTER_STANDARD | GETBITS_ALIGN_STANDARD | GETBITS_DEPTH_8;
    kx_get_bits_params p = request(base | GETBITS_COLORS_RGB | GETBITS_ALPHA_NONE, out);
    kq_int_rect r = {{0, 0}, {4, 1}};
    ASSERT_EQ(mem_get_bits_rectangle(&dev, &r, &p, nullptr), 0);
    const std::uint8_t rgb[12] = {0, 0, 0, 255, 0, 0, 255, 255, 255, 255, 0, 0};
    EXPECT_EQ(std::memcmp(out, rgb, 12), 0);
    p = request(base | GETBITS_COLORS_GRAY | GETBITS_ALPHA_NONE, out);
    ASSERT_EQ(mem_get_bits_rectangle(&dev, &r, &p, nullptr), 0);
    // Red weighs 30 of 100, which gives 19661 as a rounded 16-bit gray; its high byte is 76. Gray
    // takes one byte per pixel, so out[1] is pixel 1.
    EXPECT_EQ(out[1], 76);   // (30 * 65535 + 50) / 25600
    EXPECT_EQ(out[2], 255);
    // Only 4-bit standard colours: refused.
    p = request((base & ~GETBITS_DEPTH_8) | GETBITS_DEPTH_4 | GETBITS_COLORS_RGB, out);
    EXPECT_EQ(mem_get_bits_rectangle(&dev, &r, &p, nullptr), kq_error_rangecheck);
    mem_close(&dev);

    // One component plane of a 24-bit chunky device; two planes are refused.
    kx_device_memory rgbdev;
    make(&rgbdev, &mem_true24_device, 3, 1);
    ASSERT_EQ(mem_open(&rgbdev), 0);
    const std::uint8_t pix[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    std::memcpy(rgbdev.line_ptrs[0], pix, 9);
    std::uint8_t green[8] = {}, blue[8] = {};
    kx_get_bits_params pp{};
    pp.options = GETBITS_COLORS_NATIVE | GETBITS_PACKING_PLANAR | GETBITS_SELECT_PLANES |
                 GETBITS_RETURN_COPY | GETBITS_ALIGN_STANDARD | GETBITS_OFFSET_0 |
                 GETBITS_RASTER_STANDARD;
    // A non-null data pointer selects its plane. Entry 1 asks for the middle byte of each pixel,
    // giving 2, 5 and 8.
    pp.data[1] = green;
    r = {{0, 0}, {3, 1}};
    ASSERT_EQ(mem_get_bits_rectangle(&rgbdev, &r, &pp, nullptr), 0);
    EXPECT_EQ(green[0], 2);
    EXPECT_EQ(green[1], 5);
    EXPECT_EQ(green[2], 8);
    // The options are set again because the previous call replaced them with its answer; data[1]
    // remains set, so adding data[2] asks for two planes.
    pp.options = GETBITS_COLORS_NATIVE | GETBITS_PACKING_PLANAR | GETBITS_SELECT_PLANES |
                 GETBITS_RETURN_COPY | GETBITS_ALIGN_STANDARD | GETBITS_OFFSET_0 |
                 GETBITS_RASTER_STANDARD;
    pp.data[2] = blue;
    EXPECT_EQ(mem_get_bits_rectangle(&rgbdev, &r, &pp, nullptr), kq_error_rangecheck);
    mem_close(&rgbdev);
}

}  // namespace
}  // namespace corvane
