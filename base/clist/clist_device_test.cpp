// The band-list device: band geometry, bands, the files of an empty page and
// of a page with an ICC profile, profiles read back, the cropping stack, raw
// access, the page header and the printer's band-list entry point.
#include "base/clist/clist_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/clist/clist_memfile.h"
#include "base/color/icc_manager.h"
#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/devices/printer.h"
#include "base/stream/iodev.h"
#include "base/testing/test_env.h"
#include "base/testing/refusing_memory.h"

namespace corvane {
namespace {

// Printing succeeds without touching the file, so the tests concern the band list alone and
// produce no page output.
int clistdev_print_nothing(kx_device_printer*, std::FILE*) { return 0; }

// Both axes get the same resolution. The tile geometry is computed from the resolution as well as
// from the buffer, so a prototype's dpi matters here as much as its width and height.
constexpr kx_device_printer clistdev_proto(const char* name, int width, int height, float dpi,
                                           const kx_device_color_info& ci) {
    return kx_make_prn_prototype(sizeof(kx_device_printer), name, width, height, dpi, dpi, ci, prn_std_procs,
                                 prn_default_page_procs(clistdev_print_nothing));
}
const kx_device_color_info clistdev_mono =
    kx_make_color_info(1, 1, kx_cinfo_polarity_subtractive, 1, 0, 1, 0, 2, 0, "DeviceGray");
const kx_device_color_info clistdev_rgb = kx_make_color_info(3, 3, kx_cinfo_polarity_additive, 24,
                                                             kx_cinfo_no_gray_index, 255, 255, 256, 256, "DeviceRGB");

// Letter paper, 8.5 by 11 inches: 5100 x 6600 at 600 dpi and 2550 x 3300 at 300 dpi. The last
// prototype has just 100 lines, so its bands and file bytes can be counted by hand.
const kx_device_printer k_clistdev_letter = clistdev_proto("clistletter", 5100, 6600, 600, clistdev_mono);
const kx_device_printer k_clistdev_rgb300 = clistdev_proto("clistrgb", 2550, 3300, 300, clistdev_rgb);
const kx_device_printer k_clistdev_mono300 = clistdev_proto("clistmono", 2550, 3300, 300, clistdev_mono);
const kx_device_printer k_clistdev_small = clistdev_proto("clistsmall", 200, 100, 72, clistdev_mono);

// Sizes with which the printer opened band lists, and their results.
std::vector<std::pair<std::uint32_t, int>> g_clistdev_opens;
// Stands in the printer's band-list seam, forwards to the real entry point and notes the size and
// the result. The printer may try several sizes during one open, and this log is how a test sees
// the attempts that failed.
int clistdev_logged_open(kx_device_printer* pdev, std::uint8_t* buffer, std::uint32_t size,
                         const prn_space_params* space) {
    const int code = clist_open_band_list(pdev, buffer, size, space);
    g_clistdev_opens.emplace_back(size, code);
    return code;
}

// Holds one printer at a time. The usual order is make, then changes to the device's space
// parameters, then open, because opening derives the geometry from those parameters; a test that
// needs a second printer calls close before make.
class ClistDevice : public testing::env_fixture {
protected:
    void SetUp() override {
        ASSERT_EQ(kq_iodev_init(env.mem()), 0);
        g_clistdev_opens.clear();
        // The seam is global, so it is set for each test here and cleared in TearDown; otherwise
        // later printers in the same program would still open through this log.
        kx_prn_banding_seam = {nullptr, clistdev_logged_open};
        // The refusing allocator is merely prepared here. It takes part once a test stores it in
        // the printer's buffer_memory, and it then writes the requested sizes to `sizes`.
        testing::refusing_memory_init(&refusing, env.mem(), &sizes);
    }
    // The device is closed first, while the seam, the io devices and the environment's memory it
    // was made from still exist; the base fixture goes last.
    void TearDown() override {
        close();
        kx_prn_banding_seam = {nullptr, nullptr};
        kq_iodev_finit(env.mem());
        env_fixture::TearDown();
    }
    // A printer made from `proto` that bands whatever its size.
    kx_device_printer* make(const kx_device_printer& proto) {
        kx_device* d = nullptr;
        EXPECT_EQ(kq_copydevice(&d, &proto, env.mem()), 0);
        dev = prn_dev(d);
        // Set after the copy, so the shared prototype stays unchanged. Without it a small page
        // could be kept as a plain bitmap and no band list would open.
        dev->space_params.banding_type = kx_banding_always;
        return dev;
    }
    // A successful open of these printers gives 1, not 0, which is why the tests compare with 1.
    int open() { return kq_opendevice(dev); }
    // The same object seen as a band-list device, not a second device. The band-list members mean
    // something after a band list has been opened over the printer.
    kx_device_clist* cdev() { return clist_dev(dev); }
    void close() {
        if (!dev) return;
        // The band list closes its files before the printer frees its buffer.
        if (prn_is_banded(dev)) clist_close(dev);
        // Reached for banded and unbanded printers alike; a banded one has already closed its band
        // files by now.
        kq_closedevice(dev);
        // Gives up the fixture's reference. Clearing `dev` afterwards makes another close
        // harmless, such as the one in TearDown after a test has closed its printer itself.
        rc_decrement(static_cast<kx_device*>(dev), "test");
        dev = nullptr;
    }
    // Reads a whole band file, 1 for the command file and 0 for the block file. A negative size is
    // an error code: it fails the test and is then treated as an empty file, so no vector is made
    // with a huge length.
    std::vector<std::uint8_t> file_bytes(int which) {
        const std::int64_t n = clist_data_size(cdev(), which);
        EXPECT_GE(n, 0);
        std::vector<std::uint8_t> out(static_cast<std::size_t>(n > 0 ? n : 0));
        if (n > 0) {
            EXPECT_EQ(clist_get_data(cdev(), which, 0, out.data(), n), n);
        }
        return out;
    }
    // Decodes the block file as an array of fixed-size records, in the order they were written.
    // The division would drop an incomplete record at the end.
    std::vector<band_block_record> records() {
        const std::vector<std::uint8_t> b = file_bytes(0);
        std::vector<band_block_record> out(b.size() / band_block_record_size);
        for (std::size_t i = 0; i < out.size(); ++i) cmd_get_block_record(&b[i * band_block_record_size], &out[i]);
        return out;
    }

    kx_device_printer* dev = nullptr;
    testing::refusing_memory refusing{};
    std::vector<std::uint32_t> sizes;
};

TEST_F(ClistDevice, GeometryOfTheDefaultBuffer) {
    // 600 dpi letter, 1 bit, BufferSpace 4000000.
    make(k_clistdev_letter);
    ASSERT_EQ(open(), 1);
    ASSERT_TRUE(prn_is_banded(dev));
    // The bitmap cache, including its table, gets a fifth of the 4000000-byte buffer.
    EXPECT_EQ(cdev()->page_info.tile_cache_size, 800000u);
    EXPECT_EQ(cdev()->tile_hash_mask, 2047);
    // Three quarters of the 2048 slots: 2047 - 2047 / 4 = 2047 - 511 = 1536.
    EXPECT_EQ(cdev()->tile_max_count, 1536);
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(cdev()->tile_table), dev->buf);
    // The table lies at the very start of the buffer and takes 2048 slots of 8 bytes, 16384 in
    // all. The cache's chunk begins right behind it and ends where the 800000 bytes end.
    EXPECT_EQ(cdev()->chunk.data, dev->buf + 16384);
    EXPECT_EQ(cdev()->chunk.size, 800000u - 16384);
    EXPECT_EQ(cdev()->page_info.band_params.BandWidth, 5100);
    // The bands take what the tile cache leaves: 3200000 / (640 + 8) lines.
    EXPECT_EQ(cdev()->page_info.band_params.BandHeight, 3200000 / 648);
    EXPECT_EQ(cdev()->nbands, 2);
    // A negative ymin marks the writer role, which a freshly opened band list must be in.
    EXPECT_EQ(cdev()->ymin, -1);
    EXPECT_EQ(cdev()->tile_band_mask_size, 8u);   // ((2 + 63) >> 3) & ~7
    // The memory prototype of a 1-bit band has no alpha copying.
    EXPECT_TRUE(cdev()->disable_mask & clist_disable_copy_alpha);
    EXPECT_EQ(dev->procs.get_band, clist_get_band);
    EXPECT_EQ(dev->procs.close_device, kdev_prn_close);   // the printer's, put back

    clist_tile_geometry g{};
    // The same inputs given to the geometry function directly must yield the table found in the
    // opened device.
    ASSERT_EQ(clist_compute_tile_geometry(800000, 600, 600, &g), 0);
    EXPECT_EQ(g.estimate, 458);
    EXPECT_EQ(g.mask, 2047);
    EXPECT_EQ(g.table_bytes, 16384u);
    EXPECT_EQ(g.tile_limit, 1536);
}

// Slots are 8 bytes, so the table bytes are (mask + 1) * 8, for instance 4096 * 8 = 32768. In the
// 2000-byte row 256 slots would need 2048 bytes, so 128 are used; in the 1024-byte row 128 slots
// would fill the whole space, so 64 remain.
TEST_F(ClistDevice, TileGeometryTable) {
    struct row {
        std::uint32_t bits;
        float dpi;
        int estimate, mask;
        std::uint32_t table;
    };
    const row rows[] = {
        {800000, 600, 458, 2047, 16384},
        {600000, 300, 132, 4095, 32768},   // many small tiles: capped at 4096 entries
        {3000, 600, 458, 255, 2048},       // few tiles: at least 256 entries
        {2000, 600, 458, 127, 1024},       // the table must leave room: halved
        {1024, 72, 30, 63, 512},
    };
    for (const row& r : rows) {
        clist_tile_geometry g{};
        ASSERT_EQ(clist_compute_tile_geometry(r.bits, r.dpi, r.dpi, &g), 0) << r.bits;
        EXPECT_EQ(g.estimate, r.estimate) << r.bits;
        EXPECT_EQ(g.mask, r.mask) << r.bits;
        EXPECT_EQ(g.table_bytes, r.table) << r.bits;
        // The division rounds down: for a mask of 255 the limit is 255 - 63 = 192, which is three
        // quarters of 256 slots.
        EXPECT_EQ(g.tile_limit, r.mask - r.mask / 4) << r.bits;
    }
    clist_tile_geometry g{};
    // 32 bytes hold four slots at most, below the smallest table accepted.
    EXPECT_EQ(clist_compute_tile_geometry(32, 600, 600, &g), kq_error_rangecheck);
}

// Both printers have the same page size, resolution and buffer space, so the smaller cache comes
// from the 24-bit depth: 600000 is three quarters of 800000.
TEST_F(ClistDevice, DeepTargetsGetThreeQuartersOfTheTileSpace) {
    make(k_clistdev_mono300);
    ASSERT_EQ(open(), 1);
    EXPECT_EQ(cdev()->page_info.tile_cache_size, 800000u);
    close();
    make(k_clistdev_rgb300);
    ASSERT_EQ(open(), 1);
    EXPECT_EQ(cdev()->page_info.tile_cache_size, 600000u);
    // Agrees with the 600000-byte, 300 dpi row of the geometry table above.
    EXPECT_EQ(cdev()->tile_hash_mask, 4095);
    EXPECT_EQ(cdev()->writer.depth, 24);
    EXPECT_EQ(cdev()->target_num_components, 3);
    EXPECT_EQ(cdev()->clist_color_info.max_color, 255u);
    EXPECT_EQ(cdev()->mask_id_count, 0u);
}

// Calls the entry point directly, so the printer does not answer the failure by doubling the
// buffer and the failed state can be examined.
TEST_F(ClistDevice, BandStatesThatDoNotFitAreAPermanentError) {
    make(k_clistdev_letter);
    kx_device_printer* pdev = dev;
    // Opening a band list replaces the device's procedures. They are saved here because the
    // printer's own open, which would look after them, is bypassed.
    const kx_device_procs printer_procs = dev->procs;
    std::vector<std::uint8_t> small(100000), big(4000000);
    prn_space_params space = pdev->space_params;
    // 100000 bytes over 6600 bands leave about 15 bytes a band, even before the tile cache takes
    // its share.
    space.BandHeight = 1;   // 6600 bands: their states need far more than the buffer
    EXPECT_EQ(clist_open_band_list(pdev, small.data(), static_cast<std::uint32_t>(small.size()), &space),
              kq_error_rangecheck);
    EXPECT_EQ(cdev()->permanent_error, kq_error_rangecheck);
    // A failed open must leave no band file behind, although the device has already been turned
    // into a band list.
    EXPECT_EQ(cdev()->page_info.cfile, nullptr);
    // Unusable until opened again: the page header fails with it.
    cdev()->disable_mask |= clist_disable_pass_thru_params;
    EXPECT_EQ(clist_put_current_params(cdev()), kq_error_rangecheck);
    EXPECT_EQ(clist_emit_page_header(pdev), kq_error_rangecheck);

    // Zero asks for no particular height, so the bands are sized from the buffer. Opening the same
    // device again must also clear the error kept from the failed attempt.
    space.BandHeight = 0;
    ASSERT_EQ(clist_open_band_list(pdev, big.data(), static_cast<std::uint32_t>(big.size()), &space), 0);
    EXPECT_EQ(cdev()->permanent_error, 0);
    EXPECT_NE(cdev()->page_info.cfile, nullptr);
    // The band list must be closed inside the test: `big` is destroyed when the body ends, before
    // TearDown runs, and the device still points into it.
    clist_close(pdev);
    EXPECT_EQ(cdev()->page_info.cfile, nullptr);
    dev->procs = printer_procs;   // not opened through the printer
}

TEST_F(ClistDevice, BandsOfAShortLastBand) {
    make(k_clistdev_small);
    dev->space_params.BandHeight = 64;
    ASSERT_EQ(open(), 1);
    EXPECT_EQ(cdev()->nbands, 2);
    struct row {
        int y, start, lines;
    };
    for (const row& r : {row{99, 64, 36}, row{0, 0, 64}, row{63, 0, 64}, row{64, 64, 36}, row{-5, 0, 64},
                         row{500, 64, 36}}) {
        int start = -1;
        EXPECT_EQ(clist_get_band(dev, r.y, &start), r.lines) << r.y;
        EXPECT_EQ(start, r.start) << r.y;
    }
}

// 100 lines in bands of 16 give seven bands, the last with four lines. Parameters are not written
// in the page header here, so the end bytes are the whole command file.
TEST_F(ClistDevice, AnEmptyPageIsOneRecordAndEndBytePerBand) {
    make(k_clistdev_small);
    dev->space_params.BandHeight = 16;   // 7 bands
    ASSERT_EQ(open(), 1);
    ASSERT_EQ(cdev()->nbands, 7);
    ASSERT_EQ(clist_end_page(cdev()), 0);

    const std::vector<std::uint8_t> cmds = file_bytes(1);
    EXPECT_EQ(cmds, std::vector<std::uint8_t>(7, band_op_end_page));
    const std::vector<band_block_record> recs = records();
    ASSERT_EQ(recs.size(), 8u);   // no ICC table record
    for (int b = 0; b < 7; ++b) {
        EXPECT_EQ(recs[b].band_min, b);
        EXPECT_EQ(recs[b].band_max, b);
        // Each earlier band contributed one byte, so band b starts at offset b.
        EXPECT_EQ(recs[b].position, b);
    }
    // The closing record belongs to no band. Its position is the length of the command file, which
    // bounds the last band's commands.
    EXPECT_EQ(recs[7].band_min, -1);
    EXPECT_EQ(recs[7].band_max, -1);
    EXPECT_EQ(recs[7].position, 7);
    EXPECT_EQ(cdev()->page_info.bfile_end_pos, 8 * band_block_record_size);
    EXPECT_EQ(clist_read_icctable(cdev()), 0);

    // The next page starts from empty files.
    ASSERT_EQ(clist_finish_page(dev, true), 0);
    EXPECT_EQ(clist_data_size(cdev(), 1), 0);
    EXPECT_EQ(clist_data_size(cdev(), 0), 0);
    EXPECT_EQ(cdev()->page_info.bfile_end_pos, 0);
    // Ending the second page without drawing must give the same eight records, which shows that
    // finishing the first page left the writer ready for use.
    ASSERT_EQ(clist_end_page(cdev()), 0);
    EXPECT_EQ(clist_data_size(cdev(), 0), 8 * band_block_record_size);
}

TEST_F(ClistDevice, APageWithOneProfileEndsWithItsTable) {
    make(k_clistdev_small);
    ASSERT_EQ(open(), 1);
    const int nbands = cdev()->nbands;
    // The test owns this first reference; the counts checked below include it.
    kqicc_profile* profile = kqicc_get_profile_handle_file("default_gray.icc", 16, env.mem());
    ASSERT_NE(profile, nullptr);
    const std::uint64_t hash = kqicc_profile_hash(profile);
    // An independent copy of the profile's data, to compare with the bytes in the command file and
    // with the profile read back.
    const std::vector<std::uint8_t> data(profile->data, profile->data + profile->data_size);

    ASSERT_EQ(clist_icc_addentry(cdev(), hash, profile), 0);
    ASSERT_EQ(clist_icc_addentry(cdev(), hash, profile), 0);   // once per hash
    EXPECT_EQ(cdev()->icc_table->tablesize, 1);
    EXPECT_EQ(clist_icc_searchtable(cdev(), hash), 1);
    EXPECT_EQ(clist_icc_searchtable(cdev(), hash + 1), 0);
    // One reference for the test and one for the table: adding the same hash twice must not count
    // the profile twice, or it would never be freed.
    EXPECT_EQ(profile->rc.ref_count, 2);
    ASSERT_EQ(clist_end_page(cdev()), 0);
    EXPECT_EQ(cdev()->icc_table, nullptr);
    EXPECT_EQ(profile->rc.ref_count, 1);   // the table let go

    // Per band a record and 0x0b, then the profile, then the table.
    const std::vector<std::uint8_t> cmds = file_bytes(1);
    const std::vector<band_block_record> recs = records();
    // One record per band, one for the ICC table and the closing one.
    ASSERT_EQ(recs.size(), static_cast<std::size_t>(nbands + 2));
    const band_block_record& table_rec = recs[nbands];
    // The table is filed under band number nbands, one past the last real band, so playing back
    // the bands 0 to nbands - 1 does not meet it.
    EXPECT_EQ(table_rec.band_min, nbands);
    EXPECT_EQ(table_rec.band_max, nbands);
    // The bands wrote one end byte each, so the profile starts at offset nbands and the table
    // follows directly after the profile.
    const std::int64_t profile_at = nbands;
    const std::int64_t profile_size = 216 + static_cast<std::int64_t>(data.size());
    EXPECT_EQ(table_rec.position, profile_at + profile_size);
    // The table is a 4-byte count followed by one 24-byte entry, and nothing comes after it.
    ASSERT_EQ(cmds.size(), static_cast<std::size_t>(table_rec.position + 4 + 24));
    EXPECT_EQ(cmd_get_icc_table_count(&cmds[table_rec.position], cmds.data() + cmds.size()), 1);
    cmd_icc_table_entry e{};
    cmd_get_icc_table_entry(&cmds[table_rec.position], 0, &e);
    EXPECT_EQ(e.hash, hash);
    EXPECT_EQ(e.position, profile_at);
    EXPECT_EQ(e.size, profile_size);
    EXPECT_EQ(std::memcmp(&cmds[profile_at + 216], data.data(), data.size()), 0);
    EXPECT_EQ(recs.back().band_min, -1);
    EXPECT_EQ(recs.back().position, static_cast<std::int64_t>(cmds.size()));

    // Read back: the header first, the data when a handle is asked for.
    cdev()->ymin = 0;   // reading
    // The writer's table was freed at page end, so the profile has to be found through the table
    // stored in the band files. That needs the device in the reader role, which a ymin of 0 gives
    // it.
    kqicc_profile* back = kqicc_read_serial_icc(dev, hash);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->data, nullptr);
    EXPECT_EQ(back->hash, hash);
    EXPECT_EQ(back->data_size, profile->data_size);
    EXPECT_EQ(back->channels_in, profile->channels_in);
    EXPECT_EQ(back->data_space, profile->data_space);
    EXPECT_NE(kqicc_profile_cmm_handle(back), nullptr);
    ASSERT_NE(back->data, nullptr);
    EXPECT_EQ(std::memcmp(back->data, data.data(), data.size()), 0);
    EXPECT_EQ(kqicc_read_serial_icc(dev, hash ^ 1), nullptr);
    // The odd starting value shows that a failed search really sets the size to 0 and does not
    // leave it alone.
    std::int64_t size = -5;
    EXPECT_EQ(kqicc_search_icc_table(cdev()->icc_table, hash ^ 1, &size), -1);
    EXPECT_EQ(size, 0);
    rc_decrement(back, "test");
    rc_decrement(profile, "test");
    // Besides freeing the table, this puts the device back in the writer role, undoing the ymin
    // set by hand above.
    ASSERT_EQ(clist_finish_page(dev, true), 0);   // frees the table read back
    EXPECT_EQ(cdev()->icc_table, nullptr);
    EXPECT_EQ(cdev()->ymin, -1);
}

// The end of a page reports what went wrong and keeps it.
TEST_F(ClistDevice, EndPageErrorsAreReportedAndKept) {
    make(k_clistdev_small);
    ASSERT_EQ(open(), 1);
    // Takes the band files away from an open page, so the final flush has nowhere to write.
    clist_close_output_file(dev);
    EXPECT_EQ(clist_end_page(cdev()), kq_error_ioerror);
    EXPECT_EQ(cdev()->permanent_error, kq_error_ioerror);
    // With this bit set the page header has parameters to write, so it must run into the kept
    // error.
    cdev()->disable_mask |= clist_disable_pass_thru_params;
    EXPECT_EQ(clist_emit_page_header(dev), kq_error_ioerror);
}

// Ranges are half open, in page lines, and start as the whole page, 0 to 100. A push narrows the
// current range and a pop restores the one before it; popping an empty stack is an error and not a
// silent no-op.
TEST_F(ClistDevice, CroppingStack) {
    make(k_clistdev_small);
    ASSERT_EQ(open(), 1);
    kx_device_clist* c = cdev();
    EXPECT_EQ(c->cropping_min, 0);
    EXPECT_EQ(c->cropping_max, 100);
    EXPECT_EQ(clist_writer_pop_cropping(c), kq_error_unregistered);
    EXPECT_EQ(clist_writer_check_empty_cropping_stack(c), 0);
    ASSERT_EQ(clist_writer_push_cropping(c, 10, 50), 0);
    EXPECT_EQ(c->cropping_min, 10);
    EXPECT_EQ(c->cropping_max, 60);
    ASSERT_EQ(clist_writer_push_cropping(c, 40, 100), 0);
    EXPECT_EQ(c->cropping_min, 40);
    EXPECT_EQ(c->cropping_max, 60);
    // Lifting the cropping also takes a level on the stack and needs a pop of its own.
    ASSERT_EQ(clist_writer_push_no_cropping(c), 0);
    EXPECT_EQ(c->cropping_level, 3);
    EXPECT_EQ(clist_writer_check_empty_cropping_stack(c), kq_error_unregistered);
    // The first pop undoes the uncropped level and the second the 40 to 60 range, which brings
    // back 10 to 60.
    EXPECT_EQ(clist_writer_pop_cropping(c), 0);
    EXPECT_EQ(clist_writer_pop_cropping(c), 0);
    EXPECT_EQ(c->cropping_min, 10);
    EXPECT_EQ(c->cropping_max, 60);
    EXPECT_EQ(clist_writer_pop_cropping(c), 0);
    EXPECT_EQ(c->cropping_max, 100);
    EXPECT_EQ(c->cropping_level, 0);
    EXPECT_EQ(clist_writer_pop_cropping(c), kq_error_unregistered);
    // A stack left at close is freed with it.
    ASSERT_EQ(clist_writer_push_cropping(c, 1, 2), 0);
}

// A write must start exactly at the end of the file. With 5 bytes present, offset 3 would
// overwrite and offset 6 would leave a gap; both are refused and the size stays 5.
TEST_F(ClistDevice, RawAccessAppendsOnly) {
    make(k_clistdev_small);
    ASSERT_EQ(open(), 1);
    const std::uint8_t bytes[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(clist_data_size(cdev(), 1), 0);
    EXPECT_EQ(clist_put_data(cdev(), 1, 0, bytes, 5), 5);
    EXPECT_EQ(clist_put_data(cdev(), 1, 3, bytes, 5), kq_error_unregistered);
    EXPECT_EQ(clist_put_data(cdev(), 1, 6, bytes, 5), kq_error_unregistered);
    EXPECT_EQ(clist_data_size(cdev(), 1), 5);
    EXPECT_EQ(clist_put_data(cdev(), 1, 5, bytes, 2), 2);
    std::uint8_t out[10] = {};
    // The file holds 7 bytes, so a read of 10 from offset 3 returns the 4 that exist. The short
    // count is not an error, while a start beyond the end, as at offset 8 below, is.
    EXPECT_EQ(clist_get_data(cdev(), 1, 3, out, 10), 4);
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + 4), (std::vector<std::uint8_t>{4, 5, 1, 2}));
    EXPECT_EQ(clist_get_data(cdev(), 1, 8, out, 1), kq_error_unregistered);
    EXPECT_EQ(clist_data_size(cdev(), 0), 0);
}

TEST_F(ClistDevice, PageHeaderCarriesTheTargetsParameters) {
    make(k_clistdev_small);
    // Set on the printer before opening, because the header of the first page is already written
    // during the open.
    dev->clist_disable_mask = clist_disable_pass_thru_params;
    ASSERT_EQ(open(), 1);
    ASSERT_EQ(clist_end_page(cdev()), 0);
    const std::vector<band_block_record> recs = records();
    ASSERT_GE(recs.size(), 2u);
    // A band-range run first, holding one put_params command.
    EXPECT_EQ(recs[0].band_min, 0);
    EXPECT_EQ(recs[0].band_max, cdev()->nbands - 1);
    const std::vector<std::uint8_t> cmds = file_bytes(1);
    ASSERT_GE(cmds.size(), 6u);
    EXPECT_EQ(cmds[0], band_op_extended);
    EXPECT_EQ(cmds[1], band_ext_put_params);
    std::uint32_t length = 0;
    // The length sits at offset 2, which is not aligned for a 32-bit load, so it is copied out.
    std::memcpy(&length, &cmds[2], 4);
    EXPECT_GT(length, 0u);
    // The command is two opcode bytes, four length bytes and the parameters, so the byte ending
    // the run is at 6 + length and the next record starts at 7 + length.
    EXPECT_EQ(cmds[6 + length], band_op_end_run);
    EXPECT_EQ(recs[1].position, 7 + static_cast<std::int64_t>(length));
}

std::vector<bool> g_clistdev_releases;
// Pretends to release pages and logs the flush argument. The first call after the log is cleared
// returns 1, as if a page were still left, and later calls return 0.
int clistdev_release(kx_device*, bool flush) {
    g_clistdev_releases.push_back(flush);
    return g_clistdev_releases.size() < 2 ? 1 : 0;
}

// Recovery needs three things together: a release procedure, a memory error and a writer state
// marked retryable. If one is missing, the original error comes back unchanged and nothing is
// released.
TEST_F(ClistDevice, MemoryRecoveryOnlyWithAReleaseProcedure) {
    make(k_clistdev_small);
    ASSERT_EQ(open(), 1);
    kx_device_clist* c = cdev();
    g_clistdev_releases.clear();
    c->writer.error_is_retryable = 1;
    EXPECT_EQ(clist_VMerror_recover(c, kq_error_vmerror), kq_error_vmerror);   // none installed
    EXPECT_EQ(clist_VMerror_recover_flush(c, kq_error_vmerror), kq_error_vmerror);
    c->free_up_bandlist_memory = clistdev_release;
    EXPECT_EQ(clist_VMerror_recover(c, kq_error_ioerror), kq_error_ioerror);   // not a memory failure
    c->writer.error_is_retryable = 0;
    EXPECT_EQ(clist_VMerror_recover(c, kq_error_vmerror), kq_error_vmerror);   // not retryable
    EXPECT_TRUE(g_clistdev_releases.empty());
    c->writer.error_is_retryable = 1;
    // The positive result of the release procedure is passed on to the caller.
    EXPECT_EQ(clist_VMerror_recover(c, kq_error_vmerror), 1);   // one page released, reserves set again
    EXPECT_EQ(g_clistdev_releases, std::vector<bool>{false});

    // Flushing: the band files start again, empty.
    const std::uint8_t b = 1;
    // Puts a byte in the command file so that the emptying done by the flushing recovery can be
    // seen.
    ASSERT_EQ(clist_put_data(c, 1, 0, &b, 1), 1);
    EXPECT_EQ(clist_VMerror_recover_flush(c, kq_error_vmerror), 0);
    EXPECT_EQ(g_clistdev_releases, (std::vector<bool>{false, true}));
    EXPECT_EQ(clist_data_size(c, 1), 0);
    EXPECT_EQ(c->permanent_error, 0);
    // The device must not call the test's procedure while it is being closed.
    c->free_up_bandlist_memory = nullptr;
}

// The printer's halving and doubling drive the real band list.
TEST_F(ClistDevice, PrinterHalvingAndDoublingReachTheBandList) {
    make(k_clistdev_letter);
    // Lets the printer decide by size. The page bitmap is far larger than the 10000 bytes allowed,
    // so it bands.
    dev->space_params.banding_type = kx_banding_auto;
    dev->space_params.MaxBitmap = 10000;
    dev->buffer_memory = &refusing;

    // Memory refuses everything above 1 MB: halved to 1000000, and the band
    // list opens there (never doubled after a halving).
    refusing.limit = 1000000;
    ASSERT_EQ(open(), 1);
    EXPECT_EQ(sizes, (std::vector<std::uint32_t>{4000000, 2000000, 1000000}));
    // The two larger sizes failed in the allocator, before any band list was tried; the one open
    // recorded is at the size finally obtained.
    ASSERT_EQ(g_clistdev_opens.size(), 1u);
    EXPECT_EQ(g_clistdev_opens[0], (std::pair<std::uint32_t, int>{1000000, 0}));
    EXPECT_EQ(cdev()->data_size, 1000000u);
    EXPECT_EQ(cdev()->page_info.tile_cache_size, 200000u);
    close();

    // A buffer too small for the band states is doubled until it opens.
    make(k_clistdev_letter);
    dev->space_params.banding_type = kx_banding_auto;
    dev->space_params.MaxBitmap = 10000;
    // This printer is not given the refusing allocator, so memory does not stop the doubling; the
    // band states of 825 bands do not fit 20000 bytes.
    dev->space_params.BufferSpace = 20000;
    dev->space_params.BandHeight = 8;   // 825 bands
    g_clistdev_opens.clear();
    ASSERT_EQ(open(), 1);
    ASSERT_GE(g_clistdev_opens.size(), 2u);
    std::uint32_t expect = 20000;
    // Every attempt but the last must have failed with -15, at 20000, 40000 and so on. After the
    // loop `expect` has been doubled once per failure and so equals the size that opened.
    for (std::size_t i = 0; i + 1 < g_clistdev_opens.size(); ++i, expect *= 2)
        EXPECT_EQ(g_clistdev_opens[i], (std::pair<std::uint32_t, int>{expect, kq_error_rangecheck}));
    EXPECT_EQ(g_clistdev_opens.back(), (std::pair<std::uint32_t, int>{expect, 0}));
    EXPECT_EQ(dev->buffer_space, expect);
    EXPECT_EQ(cdev()->nbands, 825);
    EXPECT_EQ(cdev()->permanent_error, 0);
    // 825 states and the command space fit the last size, not the one before.
    EXPECT_LE(825 * sizeof(band_state) + clist_min_command_space, expect - cdev()->page_info.tile_cache_size);
}

}  // namespace
}  // namespace corvane
