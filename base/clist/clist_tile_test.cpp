// The band-list tile cache: stored tile sizes, slot selection commands,
// probe chains, eviction, bitmap operands with and without compression, and
// the colour-map commands.
#include "base/clist/clist_tile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/devices/printer.h"
#include "base/color/transfer_map.h"
#include "base/stream/iodev.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using tile_bytes = std::vector<std::uint8_t>;

// Page procedure for the prototype below; returning 0 reports success without output, so the tests
// can use a printer device and look only at its band lists.
int tiletest_print_nothing(kx_device_printer*, std::FILE*) { return 0; }
// The page is 5100 x 6600 pixels, which at 600 dpi is 8.5 x 11 inches, with one bit of gray per
// pixel. It is a const prototype, and SetUp opens a copy of it for each test.
const kx_device_printer k_tiletest_letter = kx_make_prn_prototype(
    sizeof(kx_device_printer), "tiletest", 5100, 6600, 600, 600,
    kx_make_color_info(1, 1, kx_cinfo_polarity_subtractive, 1, 0, 1, 0, 2, 0, "DeviceGray"), prn_std_procs,
    prn_default_page_procs(tiletest_print_nothing));

// Joins the command bytes of a list into one run. The bytes of each node start right after its
// cmd_prefix and are cp->size long, so the result does not depend on how commands were split over
// nodes, and its size can serve as a position in the command stream.
tile_bytes tiletest_list(const cmd_list& list) {
    tile_bytes out;
    for (const cmd_prefix* cp = list.head; cp; cp = cp->next) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(cp + 1);
        out.insert(out.end(), p, p + cp->size);
    }
    return out;
}

// A band list of a 600-dpi letter page (2 bands, tile mask 2047).
class ClistTile : public testing::env_fixture {
protected:
    // The order matters: the seam is installed and banding forced before the device is opened,
    // because opening is what sets up the band list. Each step is an ASSERT, so a failure ends
    // setup early and dev may still be null.
    void SetUp() override {
        ASSERT_EQ(kq_iodev_init(env.mem()), 0);
        kx_prn_banding_seam = {nullptr, clist_open_band_list};
        kx_device* d = nullptr;
        ASSERT_EQ(kq_copydevice(&d, &k_tiletest_letter, env.mem()), 0);
        dev = prn_dev(d);
        dev->space_params.banding_type = kx_banding_always;
        // A successful open returns 1 here, not 0.
        ASSERT_EQ(kq_opendevice(dev), 1);
        cdev = clist_dev(dev);
        // Tests pick ids by this mask: ids below 2048 are their own table index, and ids 2048
        // apart collide. With another mask the expected slot numbers would be wrong, so setup
        // stops here.
        ASSERT_EQ(cdev->tile_hash_mask, 2047);
    }
    // Undoes SetUp in reverse. The null check covers a setup that failed before the copy was made.
    // The band list is closed before its device, and everything allocated from env.mem() goes
    // before the base fixture is torn down.
    void TearDown() override {
        if (dev) {
            clist_close(dev);
            kq_closedevice(dev);
            rc_decrement(static_cast<kx_device*>(dev), "test");
        }
        kx_prn_banding_seam = {nullptr, nullptr};
        kq_iodev_finit(env.mem());
        env_fixture::TearDown();
    }
    // A 1-bit tile of w x h with the given id, its rows from `rows`.
    kx_strip_bitmap tile(std::uint64_t id, int w, int h, const std::uint8_t* rows, std::uint32_t raster) {
        // The descriptor only points at the caller's rows, which must stay alive until the tile
        // has been used. The repetition size equals the full size, so the tile holds one
        // repetition, and the shift stays 0 from the value initialization.
        kx_strip_bitmap t{};
        t.data = const_cast<std::uint8_t*>(rows);
        t.raster = raster;
        t.size = {w, h};
        t.id = id;
        t.rep_width = static_cast<std::uint16_t>(w);
        t.rep_height = static_cast<std::uint16_t>(h);
        return t;
    }
    band_state* band(int b) { return &cdev->writer.states[b]; }

    kx_device_printer* dev = nullptr;
    // Another view of the device in dev, so TearDown releases dev alone.
    kx_device_clist* cdev = nullptr;
    // Eight rows of one byte each when used as an 8 x 8 tile at raster 1; the remaining bytes are
    // zero and are not part of such a tile.
    std::uint8_t pattern[64] = {0x81, 0x42, 0x24, 0x18, 0x18, 0x24, 0x42, 0x81};
};

// Checks how far a small tile is replicated before it is stored. For 64 x 2 at 1 bit, 256 / 64
// gives 4 across and a 32-byte raster; 256 bytes hold 8 such rows, hence 4 down. For 300 x 2, the
// row rounds up to 320 bits or 40 bytes, 256 / 40 gives 6 whole rows, hence 3 down.
TEST(ClistTileSize, StoredSizes) {
    kx_device_clist c{};
    // Only the area size is set on this otherwise zeroed device. At 1 MB it is far above the
    // largest stored tile in the table, which takes 256 bytes.
    c.chunk.size = 1 << 20;
    struct row {
        int w, h, depth, shift;
        int size_x, size_y;
        std::uint32_t raster;
    };
    const row rows[] = {
        {8, 8, 1, 0, 256, 8, 32},    // 32 repetitions across, one down
        {64, 2, 1, 0, 256, 8, 32},   // 4 each way
        {8, 2, 1, 3, 256, 2, 32},    // a shifted tile is never repeated down
        {8, 8, 8, 0, 32, 8, 32},     // 256 bits at 8 bits a pixel
        {1, 1, 1, 0, 128, 4, 16},    // 256 repetitions halved below 256; 4 down
        {300, 2, 1, 0, 300, 6, 40},  // wider than 256 bits: one across, 3 down in 256 bytes
    };
    for (const row& r : rows) {
        kx_strip_bitmap t{}, n{};
        t.rep_width = static_cast<std::uint16_t>(r.w);
        t.rep_height = static_cast<std::uint16_t>(r.h);
        t.size = {r.w, r.h};
        t.rep_shift = static_cast<std::uint16_t>(r.shift);
        clist_new_tile_params(&n, &t, r.depth, &c);
        EXPECT_EQ(n.size.x, r.size_x) << r.w << "x" << r.h;
        EXPECT_EQ(n.size.y, r.size_y) << r.w << "x" << r.h;
        EXPECT_EQ(n.raster, r.raster) << r.w << "x" << r.h;
    }
}

// Checks which rows may be stored without their padding. A width of 100 bits needs 13 bytes but
// has a 16-byte raster, so ten plain rows take 9 * 16 + 13 = 157 bytes. With no rows the total is
// 0, while the row length is still reported as 13.
TEST(ClistTileSize, BitmapBytes) {
    struct row {
        std::uint32_t width_bits, height;
        int mask;
        std::uint32_t bytes, width_bytes;
    };
    const row rows[] = {
        {40, 10, 0, 50, 5},               // short rows of at most 6 bytes
        {100, 10, 0, 9 * 16 + 13, 16},    // full raster, the last row short
        {100, 1, 0, 13, 13},              // one row
        {100, 10, 0x200, 130, 13},        // replicated: short rows
        {100, 10, 0x2, 160, 16},          // compressible: full raster throughout
        {100, 0, 0, 0, 13},
    };
    for (const row& r : rows) {
        std::uint32_t wb = 0, raster = 0;
        EXPECT_EQ(clist_bitmap_bytes(r.width_bits, r.height, r.mask, &wb, &raster), r.bytes) << r.width_bits;
        EXPECT_EQ(wb, r.width_bytes) << r.width_bits;
        // The full raster is reported even where short rows are stored. It rounds up to whole
        // 64-bit words: 100 bits give (100 + 63) / 64 = 2 words, or 16 bytes.
        EXPECT_EQ(raster, ((r.width_bits + 63) / 64) * 8);
    }
}

// The ids are small enough to be their own slot indexes. After the loop all three tiles are cached
// and known to band 0, so later changes need only a selection command.
TEST_F(ClistTile, SelectingSlotsWritesIndexCommands) {
    for (std::uint64_t id : {298u, 300u, 2u}) {
        kx_strip_bitmap t = tile(id, 8, 8, pattern, 1);
        ASSERT_EQ(clist_change_tile(cdev, band(0), &t, 1), 0);
    }
    EXPECT_EQ(band(0)->tile_index, 2u);
    const std::size_t before = tiletest_list(band(0)->list).size();
    // Returns only the bytes that this one selection appended, by cutting the list at its earlier
    // length.
    auto select = [&](std::uint64_t id) {
        kx_strip_bitmap t = tile(id, 8, 8, pattern, 1);
        const std::size_t at = tiletest_list(band(0)->list).size();
        EXPECT_EQ(clist_change_tile(cdev, band(0), &t, 1), 0);
        const tile_bytes all = tiletest_list(band(0)->list);
        return tile_bytes(all.begin() + static_cast<std::ptrdiff_t>(at), all.end());
    };
    // Slot 300 is too far from slot 2 for the one-byte form, so the index itself is written: 300
    // is 0x12c, its high part 1 in the first byte and 0x2c in the second. The one-byte forms below
    // carry the distance from the current slot, centred on 0xb8: going from 300 to 298 is 0xb8 - 2
    // = 0xb6, and back is 0xb8 + 2 = 0xba.
    EXPECT_EQ(select(300), (tile_bytes{0xc1, 0x2c}));   // after slot 2
    EXPECT_EQ(select(298), (tile_bytes{0xb6}));
    EXPECT_EQ(select(300), (tile_bytes{0xba}));         // after slot 298
    EXPECT_EQ(select(300), tile_bytes{});               // already selected
    EXPECT_EQ(cdev->bits.block_count, 3u);
    // The four selections add 2 + 1 + 1 + 0 bytes.
    EXPECT_EQ(tiletest_list(band(0)->list).size(), before + 4);
}

TEST_F(ClistTile, ASecondBandGetsTheBitsWithoutACopy) {
    kx_strip_bitmap t = tile(77, 8, 8, pattern, 1);
    ASSERT_EQ(clist_change_tile(cdev, band(0), &t, 1), 0);
    const tile_bytes b0 = tiletest_list(band(0)->list);
    tile_loc loc{};
    // The slot is looked up between the two calls. The pointer can still be used after the second
    // call, since that call finds the tile cached and adds no block.
    ASSERT_EQ(clist_find_bits(cdev, 77, &loc), 1);
    const std::uint32_t offset = ts_offset(cdev, loc.tile);
    ASSERT_EQ(clist_change_tile(cdev, band(1), &t, 1), 0);
    const tile_bytes b1 = tiletest_list(band(1)->list);
    EXPECT_EQ(cdev->bits.block_count, 1u);
    EXPECT_EQ(loc.tile->num_bands, 2);
    EXPECT_EQ(b0, b1);
    // tile_size (1 bit, 8 x 8, 32 across), then tile_bits with slot 77 at its offset.
    ASSERT_GE(b1.size(), 6u);
    EXPECT_EQ(b1[0], band_op_tile_size);
    cmd_tile_size ts{};
    // Parsing starts after the opcode byte and is bounded by the end of the list. The returned
    // pointer is where the next command begins, which is how the bits command is located below.
    const std::uint8_t* p = cmd_get_tile_size(b1.data() + 1, b1.data() + b1.size(), false, &ts);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(ts.depth, 1);
    EXPECT_EQ(ts.rep_width, 8u);
    EXPECT_EQ(ts.x_reps, 32u);
    EXPECT_EQ(ts.y_reps, 1u);
    ASSERT_EQ(*p, band_op_tile_bits);
    cmd_bits_header h{};
    const std::uint8_t* bits = cmd_get_tile_bits(p + 1, b1.data() + b1.size(), &h);
    ASSERT_NE(bits, nullptr);
    EXPECT_EQ(h.slot_index, 77u);
    EXPECT_EQ(h.slot_offset, offset);
    // One repetition, replicated by the reader: short rows.
    EXPECT_EQ(tile_bytes(bits, b1.data() + b1.size()), tile_bytes(pattern, pattern + 8));
    // A band that already has the parameters gets only the bits.
    kx_strip_bitmap u = tile(78, 8, 8, pattern, 1);
    ASSERT_EQ(clist_change_tile(cdev, band(1), &u, 1), 0);
    const tile_bytes more = tiletest_list(band(1)->list);
    // The first new byte is already the bits opcode, so no second tile-size command was written
    // for a tile of the same shape.
    EXPECT_EQ(more[b1.size()], band_op_tile_bits);
}

// Needed for its address, which is compared with the device's open procedure; the test does not
// open a device through it.
int tiletest_pattern_open(kx_device*) { return 0; }

// A band list that records a pattern tile names each tile in its tile-size
// command and announces the size again for every new tile.
TEST_F(ClistTile, PatternTileListsCarryTheTileId) {
    // Restores the global on every way out, including the early return of a failed ASSERT, so that
    // later tests do not see the pattern procedure.
    struct seam_guard {
        dev_proc_open_device saved = clist_pattern_open_procedure;
        ~seam_guard() { clist_pattern_open_procedure = saved; }
    } guard;
    clist_pattern_open_procedure = tiletest_pattern_open;
    EXPECT_FALSE(clist_holds_pattern_tile(cdev));   // the printer's band list is not one
    const dev_proc_open_device own_open = cdev->procs.open_device;
    // The device is already open, so swapping the procedure changes only how the band list is
    // classified.
    cdev->procs.open_device = tiletest_pattern_open;
    ASSERT_TRUE(clist_holds_pattern_tile(cdev));
    kx_strip_bitmap t = tile(0x1234, 8, 8, pattern, 1);
    kx_strip_bitmap u = tile(0x1235, 8, 8, pattern, 1);
    const int t_code = clist_change_tile(cdev, band(0), &t, 1);
    // The length after the first tile is the position at which the second tile's commands start,
    // used below as the second place to look for a tile-size command.
    const std::size_t first_size = tiletest_list(band(0)->list).size();
    const int u_code = clist_change_tile(cdev, band(0), &u, 1);
    // Put back before the return codes are asserted: a failed ASSERT leaves the test at once, and
    // TearDown should then close the device with its own procedures.
    cdev->procs.open_device = own_open;
    ASSERT_EQ(t_code, 0);
    ASSERT_EQ(u_code, 0);
    const tile_bytes b = tiletest_list(band(0)->list);
    for (const auto& [at, id] : {std::pair<std::size_t, std::uint32_t>{0, 0x1234}, {first_size, 0x1235}}) {
        ASSERT_LT(at, b.size());
        EXPECT_EQ(b[at], band_op_tile_size) << "at " << at;
        cmd_tile_size ts{};
        const std::uint8_t* p = cmd_get_tile_size(b.data() + at + 1, b.data() + b.size(), true, &ts);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(ts.id, id);
        EXPECT_EQ(ts.rep_width, 8u);
        EXPECT_EQ(ts.rep_height, 8u);
        EXPECT_EQ(*p, band_op_tile_bits);
    }
}

// All of A, B and C have home 10 and are pushed on by steps of 413 to entries 10, 423 and 836. The
// next entry on that path, 1249, is E's own home. Removing B leaves a hole at 423 where a search
// for C stops, so C has to go as well or its block would stay in the cache with no way to reach
// it. E is found without passing the hole and stays.
TEST_F(ClistTile, DeletingInAProbeChainFreesWhatCannotBeFound) {
    const std::uint64_t step = 2048;   // mask + 1: same home slot
    const std::uint64_t h = 10;
    // Goes straight to the cache without selecting the tile in a band, so the test controls the
    // order in which table entries are filled.
    auto add = [&](std::uint64_t id) {
        kx_strip_bitmap t = tile(id, 8, 8, pattern, 1);
        kx_strip_bitmap n{};
        clist_new_tile_params(&n, &t, 1, cdev);
        return clist_add_tile(cdev, &n, 1, 1);
    };
    ASSERT_EQ(add(h + 3 * 413), 0);   // E, at its own home
    ASSERT_EQ(add(h), 0);             // A
    ASSERT_EQ(add(h + step), 0);      // B at h + 413
    ASSERT_EQ(add(h + 2 * step), 0);  // C at h + 826
    tile_loc loc{};
    ASSERT_EQ(clist_find_bits(cdev, h + step, &loc), 1);
    EXPECT_EQ(loc.index, h + 413);
    ASSERT_EQ(clist_find_bits(cdev, h + 2 * step, &loc), 1);
    EXPECT_EQ(loc.index, h + 826);
    // Looked up again because loc was last filled with C's slot.
    ASSERT_EQ(clist_find_bits(cdev, h + step, &loc), 1);
    clist_delete_tile(cdev, loc.tile);
    EXPECT_EQ(clist_find_bits(cdev, h, &loc), 1);
    EXPECT_EQ(clist_find_bits(cdev, h + step, &loc), 0);
    EXPECT_EQ(clist_find_bits(cdev, h + 2 * step, &loc), 0);   // unreachable: freed
    EXPECT_EQ(cdev->tile_table[h + 826], 0u);
    EXPECT_EQ(clist_find_bits(cdev, h + 3 * 413, &loc), 1);   // still found from its home
    // Four tiles were added; B was deleted and C freed with it, which leaves A and E.
    EXPECT_EQ(cdev->bits.block_count, 2u);
}

// A tile that cannot fit the tile area is refused before anything is copied.
TEST_F(ClistTile, TilesLargerThanTheAreaAreRefused) {
    std::vector<std::uint8_t> rows(32 * 8, 0xa5);
    kx_strip_bitmap t = tile(9, 256, 8, rows.data(), 32);
    t.raster = 32;
    t.size.y = 100000;   // 3.2 MB of bits in a 784 kB area
    EXPECT_EQ(clist_add_tile(cdev, &t, 32, 1), kq_error_limitcheck);
    t.size.y = 8;
    t.raster = 16;       // rows longer than the raster given
    EXPECT_EQ(clist_add_tile(cdev, &t, 32, 1), kq_error_limitcheck);
    // Neither refusal may leave a block behind or an entry in the table.
    EXPECT_EQ(cdev->bits.block_count, 0u);
    tile_loc loc{};
    EXPECT_EQ(clist_find_bits(cdev, 9, &loc), 0);
    // The limits of the check: the whole area fits exactly, the same length 8 bytes further on
    // does not, and a start beyond the end is refused even for zero bytes.
    EXPECT_TRUE(clist_tile_area_holds(cdev, 0, cdev->chunk.size));
    EXPECT_FALSE(clist_tile_area_holds(cdev, 8, cdev->chunk.size));
    EXPECT_FALSE(clist_tile_area_holds(cdev, cdev->chunk.size + 1, 0));
}

TEST_F(ClistTile, BitmapOperandsAndTheirCompression) {
    // Reserves 3 command bytes before the bitmap and returns just the bitmap as stored. The 3
    // bytes are the caller's to fill and are left alone here, so band 1's list can be measured but
    // not parsed. On an error the pointer is not used and the result is empty.
    auto put = [&](const tile_bytes& rows, std::uint32_t width_bits, std::uint32_t height, int mask, int* code) {
        std::uint8_t* dp = nullptr;
        std::uint32_t size = 0;
        *code = cmd_put_bits(cdev, band(1), rows.data(), width_bits, height, (width_bits + 63) / 64 * 8, 3, mask,
                             &dp, &size);
        return *code < 0 ? tile_bytes{} : tile_bytes(dp + 3, dp + size);
    };
    int code = 0;
    // 40 bytes: never compressed, even when it would pay.
    const tile_bytes zeros40(40, 0);
    EXPECT_EQ(put(zeros40, 320, 1, decompress_rle, &code), zeros40);
    EXPECT_EQ(code, 0);
    // Runs of 4 take a little more than half: stored raw.
    tile_bytes runs4(104), runs8(104);
    // 832 bits are 104 bytes, so compression must get down to 52 to be kept. There are 26 runs of
    // 4 in one array and 13 runs of 8 in the other, and the factor 37 gives neighbouring runs
    // different values so that they do not merge.
    for (std::size_t i = 0; i < 104; ++i) {
        runs4[i] = static_cast<std::uint8_t>(i / 4 * 37);
        runs8[i] = static_cast<std::uint8_t>(i / 8 * 37);
    }
    EXPECT_EQ(put(runs4, 832, 1, decompress_rle, &code), runs4);
    EXPECT_EQ(code, 0);
    // Runs of 8 compress to about a quarter, and decode back.
    tile_bytes packed = put(runs8, 832, 1, decompress_rle, &code);
    ASSERT_EQ(code, cmd_compress_rle);
    EXPECT_LE(packed.size(), 52u);
    tile_bytes back(104);
    EXPECT_EQ(cmd_decompress_bitmap(env.mem(), cmd_compress_rle, packed.data(), static_cast<std::uint32_t>(packed.size()),
                                    832, 1, 1, back.data()),
              0);
    EXPECT_EQ(back, runs8);
    // A 1-bit mask of 64 x 64 with a few strokes, through CCITT.
    tile_bytes mask(8 * 64, 0);
    // Each row has one run of 8 set pixels, which moves one byte to the right every 8 rows, from
    // byte 0 in row 0 to byte 7 in row 63.
    for (int y = 0; y < 64; ++y) mask[static_cast<std::size_t>(y) * 8 + static_cast<std::size_t>(y / 8)] = 0xff;
    // Both methods are allowed, and CCITT is the one chosen for this mask.
    packed = put(mask, 64, 64, decompress_cfe | decompress_rle, &code);
    ASSERT_EQ(code, cmd_compress_cfe);
    back.assign(mask.size(), 0);
    EXPECT_EQ(cmd_decompress_bitmap(env.mem(), cmd_compress_cfe, packed.data(), static_cast<std::uint32_t>(packed.size()),
                                    64, 1, 64, back.data()),
              0);
    EXPECT_EQ(back, mask);
    // Uncompressed rows at the full raster, the last at the short width.
    tile_bytes odd(16 * 3);
    // No byte is zero, so the padding bytes 13 to 15 of a row are visible: the first two rows keep
    // them and the last one drops them, for 32 + 13 = 45 bytes.
    for (std::size_t i = 0; i < odd.size(); ++i) odd[i] = static_cast<std::uint8_t>(i * 7 + 1);
    tile_bytes want(odd.begin(), odd.begin() + 32);
    want.insert(want.end(), odd.begin() + 32, odd.begin() + 32 + 13);
    EXPECT_EQ(put(odd, 100, 3, 0, &code), want);
    // Too big for one command: -13, and nothing left reserved.
    const std::size_t listed = tiletest_list(band(1)->list).size();
    const tile_bytes big(8 * 600, 0x55);
    put(big, 64, 600, 0, &code);
    EXPECT_EQ(code, kq_error_limitcheck);
    // The same 4800 bytes, now all zero and with run-length coding allowed, are still refused.
    put(tile_bytes(8 * 600, 0x00), 64, 600, decompress_rle, &code);
    EXPECT_EQ(code, kq_error_limitcheck);
    EXPECT_EQ(tiletest_list(band(1)->list).size(), listed);
}

// A mask needs no tile-size command, so the bits command comes first in the list and carries the
// width and height itself.
TEST_F(ClistTile, MasksAndAllBands) {
    tile_bytes rows(8 * 64, 0);
    for (int y = 0; y < 64; ++y) rows[static_cast<std::size_t>(y) * 8 + 3] = 0x3c;
    kx_strip_bitmap m = tile(500, 64, 64, rows.data(), 8);
    ASSERT_EQ(clist_change_bits(cdev, band(0), &m, 1), 0);
    const tile_bytes b0 = tiletest_list(band(0)->list);
    ASSERT_FALSE(b0.empty());
    cmd_bits_header h{};
    EXPECT_EQ(b0[0], band_op_bits);
    const std::uint8_t* bits = cmd_get_bits(b0.data() + 1, b0.data() + b0.size(), &h);
    ASSERT_NE(bits, nullptr);
    EXPECT_EQ(h.compression, cmd_compress_cfe);
    EXPECT_EQ(h.width, 64u);
    EXPECT_EQ(h.height, 64u);
    EXPECT_EQ(h.slot_index, 500u);
    tile_bytes back(rows.size());
    // The compressed data runs to the end of the list because this is the only command in band 0.
    EXPECT_EQ(cmd_decompress_bitmap(env.mem(), h.compression, bits, static_cast<std::uint32_t>(b0.data() + b0.size() - bits),
                                    64, 1, 64, back.data()),
              0);
    EXPECT_EQ(back, rows);
    // Again in band 0: nothing; to all bands: one range command, then nothing per band.
    ASSERT_EQ(clist_change_bits(cdev, band(0), &m, 1), 0);
    EXPECT_EQ(tiletest_list(band(0)->list), b0);
    // Without a band state the command goes to the list for all bands, and the slot then counts as
    // held by each band. That is why band 1 afterwards needs nothing in its own list.
    ASSERT_EQ(clist_change_bits(cdev, nullptr, &m, 1), 0);
    EXPECT_FALSE(tiletest_list(cdev->writer.band_range_list).empty());
    ASSERT_EQ(clist_change_bits(cdev, band(1), &m, 1), 0);
    EXPECT_TRUE(tiletest_list(band(1)->list).empty());
}

TEST_F(ClistTile, ColourMapCommands) {
    kx_transfer_map* map = kx_transfer_map_new_identity(env.mem(), "test");
    ASSERT_NE(map, nullptr);
    // Stands for an earlier map's id. A call writes only when the map's id differs from the
    // remembered one, and then stores the new id.
    std::uint64_t remembered = 12345;
    ASSERT_EQ(cmd_put_color_map(cdev, band_map_transfer_red, 0, map, &remembered), 0);
    EXPECT_EQ(remembered, map->id);
    ASSERT_EQ(cmd_put_color_map(cdev, band_map_transfer_red, 0, map, &remembered), 0);   // unchanged
    // Without a procedure the map is sent as its table of values. The id must change as well,
    // because the remembered id still equals the old one and the next call would write nothing.
    map->proc = nullptr;   // sampled
    for (int i = 0; i < transfer_map_size; ++i) map->values[i] = static_cast<frac>(i * 3);
    map->id += 1;
    ASSERT_EQ(cmd_put_color_map(cdev, band_map_black_generation, 2, map, &remembered), 0);
    ASSERT_EQ(cmd_put_color_map(cdev, band_map_undercolor_removal, 0, nullptr, &remembered), 0);
    ASSERT_EQ(cmd_put_color_map(cdev, band_map_undercolor_removal, 0, nullptr, &remembered), 0);   // already none
    const tile_bytes all = tiletest_list(cdev->writer.band_range_list);
    // Five calls write three commands: 3 bytes for the identity map, 3 + 512 for the sampled one
    // and 3 for no map. In each command the third byte is the component number, so the sampled
    // values start at 3 + 3 = 6.
    ASSERT_EQ(all.size(), 3u + 515u + 3u);
    EXPECT_EQ(tile_bytes(all.begin(), all.begin() + 3), (tile_bytes{0x06, 0x91, 0x00}));
    EXPECT_EQ(tile_bytes(all.begin() + 3, all.begin() + 5), (tile_bytes{0x06, 0xa5}));
    EXPECT_EQ(all[5], 2);
    EXPECT_EQ(std::memcmp(&all[6], map->values, 512), 0);
    EXPECT_EQ(tile_bytes(all.end() - 3, all.end()), (tile_bytes{0x06, 0x86, 0x00}));
    rc_decrement(map, "test");
}

// Many more tiles than the limit: old slots are evicted, every new tile is
// cached with its own bits, and the table agrees with the slots.
TEST_F(ClistTile, EvictionKeepsTheTableConsistent) {
    // The fixed seed makes every run take the same steps, so a failing step number can be
    // reproduced.
    std::mt19937 rng(104);
    std::map<std::uint64_t, std::uint8_t> seed_of;   // id -> first pattern byte
    // Walks the whole table and looks each slot up by its id, which catches entries cut off from
    // their probe path as well as wrong back indexes. The first byte of the bits shows whether
    // another block has overwritten them. Equal counts mean that no block lacks an entry. A failed
    // ASSERT leaves only this lambda, and the loop goes on.
    auto check_table = [&]() {
        std::uint32_t entries = 0;
        for (std::uint32_t i = 0; i <= static_cast<std::uint32_t>(cdev->tile_hash_mask); ++i) {
            if (!cdev->tile_table[i]) continue;
            ++entries;
            // Table entries are offsets from cdev->data, with 0 for an empty entry, whereas the
            // offsets in commands are taken from chunk.data.
            auto* slot = reinterpret_cast<tile_slot*>(cdev->data + cdev->tile_table[i]);
            tile_loc loc{};
            ASSERT_EQ(clist_find_bits(cdev, slot->id, &loc), 1);
            ASSERT_EQ(loc.tile, slot);
            ASSERT_EQ(slot->index, i);
            ASSERT_EQ(ts_bits(cdev, slot)[0], seed_of[slot->id]);
        }
        EXPECT_EQ(entries, cdev->bits.block_count);
        EXPECT_LE(static_cast<std::int64_t>(entries), cdev->tile_max_count);
    };
    std::vector<std::uint64_t> ids;
    for (int step = 0; step < 4000; ++step) {
        const int what = static_cast<int>(rng() % 10);
        if (what < 8 || ids.empty()) {
            const std::uint64_t id = (std::uint64_t{rng()} << 8) | static_cast<std::uint64_t>(step & 0xff);
            std::uint8_t rows[8];
            rows[0] = static_cast<std::uint8_t>(rng() | 1);
            for (int i = 1; i < 8; ++i) rows[i] = static_cast<std::uint8_t>(rng());
            seed_of[id] = rows[0];
            const int w = 1 + static_cast<int>(rng() % 8);
            kx_strip_bitmap t = tile(id, w * 8, 8 / w ? 8 / w : 1, rows, 1);
            // These assignments replace the sizes passed above. The tile is 8 pixels wide and 1 to
            // 8 rows high, so at raster 1 it never reaches past the eight bytes of rows.
            t.rep_width = 8;
            t.size.x = 8;
            t.rep_height = static_cast<std::uint16_t>(1 + rng() % 8);
            t.size.y = t.rep_height;
            ASSERT_EQ(clist_change_tile(cdev, band(static_cast<int>(rng() % 2)), &t, 1), 0) << step;
            // Adding a tile may evict others, but the one just added must still be there.
            tile_loc loc{};
            ASSERT_EQ(clist_find_bits(cdev, id, &loc), 1) << step;
            ids.push_back(id);
        } else {
            const std::uint64_t id = ids[rng() % ids.size()];
            tile_loc loc{};
            // The ids list keeps ids that were evicted or deleted earlier, so a picked id may
            // already be gone; in both cases it must not be found afterwards.
            if (clist_find_bits(cdev, id, &loc)) clist_delete_tile(cdev, loc.tile);
            EXPECT_EQ(clist_find_bits(cdev, id, &loc), 0);
        }
        if (step % 97 == 0) check_table();
    }
    check_table();
    EXPECT_EQ(static_cast<std::int64_t>(cdev->bits.block_count) <= cdev->tile_max_count, true);
}

}  // namespace
}  // namespace corvane
