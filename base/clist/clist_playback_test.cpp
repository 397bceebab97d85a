// Band-list playback: pages recorded on a band list and played band by band
// equal the same calls drawn on a full-page memory device; the reader's
// state rules (tile colours, end of stream, setup mode); invalid commands and
// stream values that would leave the reader's buffers.
#include "base/clist/clist_playback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/clist/clist_draw.h"
#include "base/clist/clist_image.h"
#include "base/clist/clist_tile.h"
#include "base/color/dc_pure.h"
#include "base/color/icc_manager_cspace.h"
#include "base/color/indexed_cspace.h"
#include "base/color/overprint.h"
#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/device/mem_device.h"
#include "base/devices/printer.h"
#include "base/image/image_types.h"
#include "base/memory/chunk.h"
#include "base/memory/heap.h"
#include "base/param/c_param_list.h"
#include "base/param/param_list.h"
#include "base/state/coord_ops.h"
#include "base/state/imager_state.h"
#include "base/stream/iodev.h"
#include "base/stream/stream.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using pb_bytes = std::vector<std::uint8_t>;

int pbtest_print_nothing(kx_device_printer*, std::FILE*) { return 0; }
const kx_device_printer k_pbtest_mono = kx_make_prn_prototype(
    sizeof(kx_device_printer), "pbtestmono", 800, 1200, 100, 100,
    kx_make_color_info(1, 1, kx_cinfo_polarity_subtractive, 1, 0, 1, 0, 2, 0, "DeviceGray"), prn_std_procs,
    prn_default_page_procs(pbtest_print_nothing));
const kx_device_printer k_pbtest_rgb = kx_make_prn_prototype(
    sizeof(kx_device_printer), "pbtestrgb", 400, 1200, 100, 100,
    kx_make_color_info(3, 3, kx_cinfo_polarity_additive, 24, kx_cinfo_no_gray_index, 255, 255, 256, 256, "DeviceRGB"),
    prn_std_procs, prn_default_page_procs(pbtest_print_nothing));

constexpr int pbtest_band_height = 256;

class ClistPlayback : public testing::env_fixture {
protected:
    void SetUp() override {
        ASSERT_EQ(kq_iodev_init(env.mem()), 0);
        kx_prn_banding_seam = {nullptr, clist_open_band_list};
    }
    void TearDown() override {
        for (kx_device_memory* md : mems) {
            kq_closedevice(md);
            rc_decrement(static_cast<kx_device*>(md), "test");
        }
        if (dev) {
            clist_close(dev);
            kq_closedevice(dev);
            rc_decrement(static_cast<kx_device*>(dev), "test");
        }
        kx_prn_banding_seam = {nullptr, nullptr};
        kq_iodev_finit(env.mem());
        env_fixture::TearDown();
    }
    void open(const kx_device_printer& proto, std::int64_t buffer_space = 0) {
        kx_device* d = nullptr;
        ASSERT_EQ(kq_copydevice(&d, &proto, env.mem()), 0);
        dev = prn_dev(d);
        dev->space_params.banding_type = kx_banding_always;
        dev->space_params.BandHeight = pbtest_band_height;
        if (buffer_space) dev->space_params.BufferSpace = buffer_space;
        ASSERT_EQ(kq_opendevice(dev), 1);
        cdev = clist_dev(dev);
    }
    // A cleared memory device of the page's depth.
    kx_device_memory* memdev(int width, int height) {
        kx_device_memory* md = nullptr;
        EXPECT_EQ(kq_make_mem_device_with_copydevice(&md, mem_devices[dev->color_info.depth], env.mem(), -1, nullptr),
                  0);
        if (!md) return nullptr;
        md->width = width;
        md->height = height;
        md->bitmap_allocator = env.mem();
        EXPECT_EQ(kq_opendevice(md), 1);
        for (int y = 0; y < height; ++y) std::memset(md->line_ptrs[y], 0, md->raster);
        mems.push_back(md);
        return md;
    }
    // The bytes band b reads: every run whose bands contain it, in order.
    pb_bytes band_stream(int b) {
        pb_bytes out;
        const std::int64_t end = cdev->page_info.bfile_end_pos;
        std::vector<band_block_record> records;
        for (std::int64_t pos = 0; pos + band_block_record_size <= end; pos += band_block_record_size) {
            std::uint8_t bytes[band_block_record_size];
            EXPECT_EQ(clist_get_data(cdev, 0, pos, bytes, band_block_record_size), band_block_record_size);
            band_block_record r{};
            cmd_get_block_record(bytes, &r);
            records.push_back(r);
        }
        for (std::size_t i = 0; i + 1 < records.size(); ++i) {
            const band_block_record& r = records[i];
            if (b < r.band_min || b > r.band_max) continue;
            const std::int64_t len = records[i + 1].position - r.position;
            const std::size_t at = out.size();
            out.resize(at + static_cast<std::size_t>(len));
            EXPECT_EQ(clist_get_data(cdev, 1, r.position, out.data() + at, len), len);
        }
        return out;
    }
    int play(const pb_bytes& bytes, int action, kx_device* target, int y0) {
        stream s;
        s_init(&s, env.mem());
        sread_string(&s, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        return clist_playback_band(action, cdev, &s, target, 0, y0, env.mem());
    }
    // Plays the band at y0 into a band device and compares it with the full
    // page's rows.
    void expect_band_equal(const kx_device_memory* full, int y0) {
        SCOPED_TRACE("band at y0 = " + std::to_string(y0));
        kx_device_memory* band_dev = memdev(dev->width, pbtest_band_height);
        ASSERT_NE(band_dev, nullptr);
        ASSERT_EQ(play(band_stream(y0 / pbtest_band_height), playback_action_render, band_dev, y0), 0);
        const int rows = std::min(pbtest_band_height, dev->height - y0);
        const std::size_t row_bytes = (static_cast<std::size_t>(dev->width) * dev->color_info.depth + 7) / 8;
        int differing = 0;
        for (int y = 0; y < rows; ++y) {
            if (std::memcmp(band_dev->line_ptrs[y], full->line_ptrs[y0 + y], row_bytes) != 0) {
                if (++differing <= 3) ADD_FAILURE() << "row " << y0 + y << " differs";
            }
        }
        EXPECT_EQ(differing, 0);
    }

    kx_device_printer* dev = nullptr;
    kx_device_clist* cdev = nullptr;
    std::vector<kx_device_memory*> mems;
};

// ---- Recorded = drawn ----------------------------------------------------------------

struct pbtest_case {
    const char* name;
    bool rgb;
    void (*draw)(kx_device* d);
};

std::uint8_t g_pbtest_noise[64 * 64 * 3];
const std::uint8_t g_pbtest_tile[8] = {0x81, 0x42, 0x24, 0x18, 0x3c, 0x24, 0x42, 0xff};

kx_strip_bitmap pbtest_tile(kx_bitmap_id id) {
    kx_strip_bitmap t{};
    t.data = const_cast<std::uint8_t*>(g_pbtest_tile);
    t.raster = 1;
    t.size = {8, 8};
    t.rep_width = t.rep_height = 8;
    t.id = id;
    return t;
}

// Drawing near the top of the page and near row 1024, some across bands.
void pbtest_fills(kx_device* d) {
    for (int base : {0, 1020}) {
        d->procs.fill_rectangle(d, 10, base + 5, 30, 7, 1);
        d->procs.fill_rectangle(d, 40, base + 5, 30, 7, 1);     // tiny form
        d->procs.fill_rectangle(d, 45, base + 8, 100, 2, 0);    // short form
        d->procs.fill_rectangle(d, 700, base + 3, 90, 300, 1); // full form, across bands
        d->procs.fill_rectangle(d, -5, base + 20, 20, 4, 1);   // clipped
    }
}
void pbtest_copies(kx_device* d) {
    // Runs compress (CCITT with an id, run-length without), noise does not.
    static std::uint8_t runs[32 * 40];
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 32; ++x) runs[y * 32 + x] = static_cast<std::uint8_t>(((x / 4 + y / 5) & 1) ? 0xff : 0x00);
    for (int base : {0, 1022}) {
        d->procs.copy_mono(d, g_pbtest_noise, 3, 8, kx_no_bitmap_id, 20, base + 2, 50, 20, 0, 1);
        d->procs.copy_mono(d, runs, 0, 32, 777 + base, 100, base + 1, 256, 40, 0, 1);
        d->procs.copy_mono(d, runs, 5, 32, kx_no_bitmap_id, 400, base + 4, 200, 30, kx_no_color_index, 1);
        d->procs.copy_mono(d, g_pbtest_noise, 0, 8, kx_no_bitmap_id, 600, base - 3, 60, 10, 1, 0);
    }
}
void pbtest_tiles(kx_device* d) {
    const kx_strip_bitmap t = pbtest_tile(4242);
    const kx_strip_bitmap u = pbtest_tile(0);   // no id: drawn by the default
    for (int base : {0, 1000}) {
        d->procs.strip_tile_rectangle(d, &t, 30, base + 10, 200, 60, 0, 1, 0, 0);
        d->procs.strip_tile_rectangle(d, &t, 300, base + 20, 100, 50, 1, 0, 3, 5);
        d->procs.strip_tile_rectangle(d, &u, 500, base + 15, 70, 40, 0, 1, 2, 1);
        d->procs.strip_tile_rectangle(d, &t, 600, base + 5, 90, 300, kx_no_color_index, 1, 0, 0);
    }
}
void pbtest_rops(kx_device* d) {
    const kx_strip_bitmap t = pbtest_tile(5151);
    const kx_color_index one[2] = {1, 1};
    const kx_color_index zero_one[2] = {0, 1};
    for (int base : {0, 1010}) {
        d->procs.fill_rectangle(d, 0, base, 800, 40, 1);
        // Constant source with a texture: a fill under the raster operation.
        d->procs.strip_copy_rop(d, nullptr, 0, 0, kx_no_bitmap_id, one, &t, zero_one, 20, base + 5, 200, 30, 1, 2,
                                0x5a);
        // A source bitmap with two colours.
        d->procs.strip_copy_rop(d, g_pbtest_noise, 2, 8, kx_no_bitmap_id, zero_one, nullptr, nullptr, 300,
                                base + 3, 60, 25, 0, 0, 0x88);
        d->procs.fill_rectangle(d, 400, base + 2, 50, 10, 1);   // the operation switched off again
    }
}
void pbtest_color(kx_device* d) {
    for (int base : {0, 1020}) {
        d->procs.fill_rectangle(d, 5, base + 4, 100, 20, 0xff0000);
        d->procs.fill_rectangle(d, 5, base + 30, 100, 20, 0xff0010);   // a delta colour
        d->procs.copy_color(d, g_pbtest_noise, 1, 48, kx_no_bitmap_id, 120, base + 2, 15, 30);
        d->procs.copy_mono(d, g_pbtest_noise, 0, 8, kx_no_bitmap_id, 200, base + 1, 64, 12, 0x00ff00, 0x0000ff);
        const kx_strip_bitmap t = pbtest_tile(909);
        d->procs.strip_tile_rectangle(d, &t, 250, base + 10, 100, 40, 0x102030, 0xa0b0c0, 1, 1);
        if (d->procs.copy_alpha)
            d->procs.copy_alpha(d, g_pbtest_noise, 0, 8, kx_no_bitmap_id, 300, base + 20, 16, 16, 0x00ffff, 4);
    }
}

// A colour fill combined with a constant texture colour and no texture
// bitmap (how a foreground colour reaches the page under a raster
// operation), and the same with a source bitmap.
void pbtest_texture_colors(kx_device* d) {
    const kx_color_index red[2] = {0xff0000, 0xff0000};
    const kx_color_index blue[2] = {0x0000ff, 0x0000ff};
    const kx_color_index blue_white[2] = {0x0000ff, 0xffffff};
    for (int base : {0, 1020}) {
        d->procs.fill_rectangle(d, 0, base, 400, 40, 0x808080);
        d->procs.strip_copy_rop(d, nullptr, 0, 0, kx_no_bitmap_id, blue, nullptr, red, 10, base + 5, 100, 20, 0, 0,
                                252);
        d->procs.strip_copy_rop(d, g_pbtest_noise, 0, 8, kx_no_bitmap_id, blue_white, nullptr, red, 150, base + 3,
                                60, 25, 0, 0, 0xc0);
        d->procs.fill_rectangle(d, 250, base + 2, 50, 10, 0x00ff00);   // the operation switched off again
    }
}

const pbtest_case k_pbtest_cases[] = {
    {"fills", false, pbtest_fills}, {"copies", false, pbtest_copies}, {"tiles", false, pbtest_tiles},
    {"rops", false, pbtest_rops},   {"color", true, pbtest_color},    {"texture colours", true, pbtest_texture_colors},
};

TEST_F(ClistPlayback, RecordedBandsEqualThePageDrawnDirectly) {
    std::mt19937 rng(11);
    for (auto& b : g_pbtest_noise) b = static_cast<std::uint8_t>(rng());
    for (const pbtest_case& c : k_pbtest_cases) {
        SCOPED_TRACE(c.name);
        open(c.rgb ? k_pbtest_rgb : k_pbtest_mono);
        kx_device_memory* full = memdev(dev->width, dev->height);
        ASSERT_NE(full, nullptr);
        c.draw(full);
        c.draw(dev);
        ASSERT_EQ(cdev->permanent_error, 0);
        ASSERT_EQ(clist_end_page(cdev), 0);
        expect_band_equal(full, 0);
        expect_band_equal(full, 1024);
        TearDown();
        dev = nullptr;
        mems.clear();
        SetUp();
    }
}

// Colour tiles are stored repeated across (to at most 256 bits) but sent
// once: the reader lays the sent rows at the stored raster and repeats them.
// At 8 bits an 8-pixel row is sent as 8 bytes, the sent part's own raster.
const kx_device_printer k_pbtest_gray8 = kx_make_prn_prototype(
    sizeof(kx_device_printer), "pbtestgray8", 400, 1200, 100, 100,
    kx_make_color_info(1, 1, kx_cinfo_polarity_additive, 8, 0, 255, 0, 256, 0, "DeviceGray"), prn_std_procs,
    prn_default_page_procs(pbtest_print_nothing));

TEST_F(ClistPlayback, ColourTilesRepeatedAcrossEqualThePage) {
    std::uint8_t gray_tile[8 * 8];
    for (int i = 0; i < 64; ++i) gray_tile[i] = static_cast<std::uint8_t>(i * 37 + 11);
    for (const int width : {8, 3}) {
        SCOPED_TRACE("tile width " + std::to_string(width));
        open(k_pbtest_gray8);
        kx_strip_bitmap t{};
        t.data = gray_tile;
        t.raster = 8;
        t.size = {width, 8};
        t.rep_width = static_cast<std::uint16_t>(width);
        t.rep_height = 8;
        t.id = 6100 + static_cast<kx_bitmap_id>(width);
        kx_device_memory* full = memdev(dev->width, dev->height);
        ASSERT_NE(full, nullptr);
        for (kx_device* d : {static_cast<kx_device*>(full), static_cast<kx_device*>(dev)}) {
            for (int base : {0, 1000}) {
                d->procs.strip_tile_rectangle(d, &t, 10, base + 3, 150, 60, kx_no_color_index, kx_no_color_index, 0,
                                              0);
                d->procs.strip_tile_rectangle(d, &t, 200, base + 30, 90, 100, kx_no_color_index, kx_no_color_index,
                                              3, 5);
            }
        }
        ASSERT_EQ(cdev->permanent_error, 0);
        ASSERT_EQ(clist_end_page(cdev), 0);
        expect_band_equal(full, 0);
        expect_band_equal(full, 1024);
        TearDown();
        dev = nullptr;
        mems.clear();
        SetUp();
    }
}

// ---- Reader state ------------------------------------------------------------------------

pb_bytes pbtest_color_cmd(std::uint8_t set_op, kx_color_index c) {
    std::uint8_t out[cmd_max_color_size];
    const int n = cmd_encode_color(out, set_op, static_cast<std::uint8_t>(set_op == band_op_color0 ? 0x0c : 0x0d), c,
                                   kx_no_color_index, 1);
    return pb_bytes(out, out + n);
}
// The full form of a fill (values below 128).
pb_bytes pbtest_fill_cmd(int x, int y, int w, int h) {
    return pb_bytes{band_op_fill_rect, static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
                    static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(h)};
}
pb_bytes operator+(pb_bytes a, const pb_bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(ClistPlayback, TileColorsAndTheStreamEnd) {
    open(k_pbtest_mono);
    kx_device_memory* band_dev = memdev(dev->width, pbtest_band_height);
    // Colour 1 = 1; a tile colour command; then colour 1 stays 1 for the
    // fill, and the next colour command sets it to 0 again.  No end byte.
    const pb_bytes stream_bytes = pbtest_color_cmd(band_op_color1, 1) + pb_bytes{band_op_tile_color} +
                                  pbtest_color_cmd(band_op_color1, 0) + pb_bytes{band_op_fill_rect} +
                                  pb_bytes{8, 0, 8, 1} + pbtest_color_cmd(band_op_color1, 0) +
                                  pbtest_fill_cmd(0, 0, 8, 1);
    ASSERT_EQ(play(stream_bytes, playback_action_render, band_dev, 0), 0);
    EXPECT_EQ(band_dev->line_ptrs[0][1], 0xff);   // x 8..15: colour 1 was still 1
    EXPECT_EQ(band_dev->line_ptrs[0][0], 0x00);   // then colour 1 became 0
}

int g_pbtest_put_params_calls = 0;
int pbtest_put_params(kx_device*, kq_param_list*) {
    ++g_pbtest_put_params_calls;
    return 0;
}

TEST_F(ClistPlayback, SetupModeStopsAtDeviceParameters) {
    open(k_pbtest_mono);
    // A parameter list as the writer sends it, then an invalid command.
    kq_c_param_list list;
    kq_c_param_list_write(&list, env.mem());
    const int value = 7;
    ASSERT_EQ(param_write_int(&list, "Test", &value), 0);
    kq_c_param_list_read(&list);
    clist_reset_states(&cdev->writer);
    ASSERT_EQ(cmd_put_params(&cdev->writer, &list), 0);
    kq_c_param_list_release(&list);
    pb_bytes bytes;
    for (const cmd_prefix* cp = cdev->writer.band_range_list.head; cp; cp = cp->next) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(cp + 1);
        bytes.insert(bytes.end(), p, p + cp->size);
    }
    clist_reset_states(&cdev->writer);
    bytes.push_back(0x09);
    const dev_proc_put_params own = dev->procs.put_params;
    dev->procs.put_params = pbtest_put_params;
    g_pbtest_put_params_calls = 0;
    const int setup = play(bytes, playback_action_setup, nullptr, 0);
    const int setup_calls = g_pbtest_put_params_calls;
    kx_device_memory* band_dev = memdev(dev->width, pbtest_band_height);
    const int render = play(bytes, playback_action_render, band_dev, 0);
    dev->procs.put_params = own;
    EXPECT_EQ(setup, 0);
    EXPECT_EQ(setup_calls, 1);
    EXPECT_EQ(render, kq_error_Fatal);   // rendering goes on to the invalid byte
    EXPECT_EQ(g_pbtest_put_params_calls, 2);
    env.clear_output();
}

// ---- Invalid and unsafe streams --------------------------------------------------------------

TEST_F(ClistPlayback, InvalidCommandsAndUnsafeValuesAreRefused) {
    open(k_pbtest_mono);
    kx_device_memory* band_dev = memdev(dev->width, pbtest_band_height);
    const std::uint32_t mask = static_cast<std::uint32_t>(cdev->tile_hash_mask);
    const std::uint32_t area = cdev->chunk.size;
    auto tile_bits = [&](std::uint32_t index, std::uint32_t offset) {
        std::uint8_t out[32];
        const int n = cmd_encode_bits(out, cmd_bits_header{1, 0, 8, 8, index, offset});
        return pb_bytes(out, out + n) + pb_bytes(8, 0x5a);
    };
    auto fill_adjust = [](std::int32_t x, std::int32_t y) {
        std::uint8_t out[1 + 8] = {band_op_fill_adjust};   // two 32-bit values
        return pb_bytes(out, cmd_put_fill_adjust(x, y, out + 1));
    };
    struct {
        const char* name;
        pb_bytes bytes;
        int code;
    } const cases[] = {
        {"invalid byte", pbtest_fill_cmd(1, 1, 2, 2) + pb_bytes{0x09}, kq_error_Fatal},
        {"fill adjust of half a pixel, then a fill", fill_adjust(128, 0) + pbtest_fill_cmd(1, 1, 2, 2), 0},
        {"fill adjust past half a pixel", fill_adjust(129, 0), kq_error_rangecheck},
        {"fill adjust far past the fixed range", fill_adjust(0, 1751673042), kq_error_rangecheck},
        {"negative fill adjust", fill_adjust(-1, 0), kq_error_rangecheck},
        {"slot index past the table", tile_bits(mask + 1, 0), kq_error_rangecheck},
        {"slot past the tile area", tile_bits(1, (area - 40) & ~7u), kq_error_rangecheck},
        {"slot offset out of alignment", tile_bits(1, 12), kq_error_rangecheck},
        {"slot offset far past the area", tile_bits(1, 0xfffffff0u), kq_error_rangecheck},
        {"map of an unknown kind", pb_bytes{band_op_misc, 0x97, 0}, kq_error_rangecheck},
        {"tile index never stored", pb_bytes{band_op_tile_index, 5}, kq_error_rangecheck},
        {"tile rectangle without a tile", pbtest_fill_cmd(1, 1, 2, 2) + pb_bytes{0x60, 1, 1, 2, 2}, kq_error_rangecheck},
        {"copy larger than the scratch buffer", pb_bytes{band_op_copy_mono, 0, 0, 0x80, 0x02, 0x81, 0x01},
         kq_error_rangecheck},
        {"copy of no width and 2^32 - 1 rows", pb_bytes{band_op_copy_mono, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0x0f},
         kq_error_rangecheck},
        {"parameters longer than any command", pb_bytes{band_op_extended, band_ext_put_params, 0, 0, 0, 0x61},
         kq_error_rangecheck},
        {"device halftone without its reader", pb_bytes{band_op_misc, 0xc0, 4}, kq_error_rangecheck},
        {"a line with no point before it", pb_bytes{band_op_rlineto, 0xc0, 1, 0xc0, 1}, kq_error_nocurrentpoint},
    };
    for (const auto& c : cases) {
        env.clear_output();
        EXPECT_EQ(play(c.bytes, playback_action_render, band_dev, 0), c.code) << c.name;
    }
    // The message of an invalid byte, with the valid part of the buffer.
    env.clear_output();
    ASSERT_EQ(play(pb_bytes{0x30, 1, 2, 3, 4, 0x09}, playback_action_render, band_dev, 512), kq_error_Fatal);
    EXPECT_NE(env.err().find("Bad op 09 band y0 = 512 file pos 6 buf pos 5/6\n"), std::string::npos) << env.err();
    EXPECT_NE(env.err().find("   0: 30 01 02 03 04 09\n"), std::string::npos) << env.err();
    env.clear_output();
}

// A rectangle far larger than the band is cut to the band before it is
// drawn: the tile rectangle below would otherwise walk 2^31 x 2^31 pixels.
TEST_F(ClistPlayback, RectanglesAreCutToTheBand) {
    open(k_pbtest_mono);
    kx_device_memory* band_dev = memdev(dev->width, pbtest_band_height);
    std::uint8_t hdr[32];
    int n = cmd_encode_bits(hdr, cmd_bits_header{1, 0, 8, 1, 3, 0});
    pb_bytes bytes = pbtest_color_cmd(band_op_color0, 0) + pbtest_color_cmd(band_op_color1, 1) +
                     pb_bytes(hdr, hdr + n) + pb_bytes{0xaa};
    std::uint8_t rect[24];
    n = cmd_encode_rect(rect, band_op_tile_rect, cmd_rect{}, cmd_rect{-1000000000, -1000000000, 2000000000, 2000000000});
    bytes = bytes + pb_bytes(rect, rect + n);
    ASSERT_EQ(play(bytes, playback_action_render, band_dev, 0), 0);
    EXPECT_EQ(band_dev->line_ptrs[0][0], 0xaa);
    EXPECT_EQ(band_dev->line_ptrs[pbtest_band_height - 1][99], 0xaa);
}

TEST_F(ClistPlayback, TilesAndMasksAreStoredAndSelected) {
    open(k_pbtest_mono);
    kx_device_memory* band_dev = memdev(dev->width, pbtest_band_height);
    // A mask in slot 3, a tile in slot 9 (8 x 8, 4 across), selected in turn.
    std::uint8_t hdr[32];
    pb_bytes bytes = pbtest_color_cmd(band_op_color0, 0) + pbtest_color_cmd(band_op_color1, 1);
    int n = cmd_encode_bits(hdr, cmd_bits_header{1, 0, 8, 2, 3, 0});
    bytes = bytes + pb_bytes(hdr, hdr + n) + pb_bytes{0xf0, 0x0f};
    cmd_tile_size ts{1, false, 0, 8, 8, 4, 1, 0};
    std::uint8_t tsb[32];
    n = cmd_encode_tile_size(tsb, ts);
    bytes = bytes + pb_bytes{band_op_tile_size} + pb_bytes(tsb, tsb + n);
    n = cmd_encode_tile_bits(hdr, cmd_bits_header{0, 0, 0, 0, 9, 512});
    bytes = bytes + pb_bytes(hdr, hdr + n) + pb_bytes(g_pbtest_tile, g_pbtest_tile + 8);
    std::uint8_t rect[24];
    n = cmd_encode_rect(rect, band_op_tile_rect, cmd_rect{}, cmd_rect{0, 0, 64, 8});
    bytes = bytes + pb_bytes(rect, rect + n);
    bytes = bytes + pb_bytes{static_cast<std::uint8_t>(band_op_tile_index_delta + 8 - 6)};   // back to slot 3
    n = cmd_encode_rect(rect, band_op_tile_rect, cmd_rect{0, 0, 64, 8}, cmd_rect{0, 10, 16, 4});
    bytes = bytes + pb_bytes(rect, rect + n) + pb_bytes{band_op_end_page};
    ASSERT_EQ(play(bytes, playback_action_render, band_dev, 0), 0);
    for (int y = 0; y < 8; ++y)
        for (int k = 0; k < 8; ++k) EXPECT_EQ(band_dev->line_ptrs[y][k], g_pbtest_tile[y]) << y << "," << k;
    for (int y = 10; y < 14; ++y) {
        EXPECT_EQ(band_dev->line_ptrs[y][0], (y % 2 == 0) ? 0xf0 : 0x0f) << y;
        EXPECT_EQ(band_dev->line_ptrs[y][1], (y % 2 == 0) ? 0xf0 : 0x0f) << y;
    }
}


// A texture too large for the tile cache is cut into one-row tiles.
TEST_F(ClistPlayback, TexturesLargerThanTheCacheAreCutIntoRows) {
    kx_device* d = nullptr;
    ASSERT_EQ(kq_copydevice(&d, &k_pbtest_mono, env.mem()), 0);
    dev = prn_dev(d);
    dev->space_params.banding_type = kx_banding_always;
    dev->space_params.BandHeight = pbtest_band_height;
    dev->space_params.BufferSpace = 120000;
    ASSERT_EQ(kq_opendevice(dev), 1);
    cdev = clist_dev(dev);
    // 1-bit rows of 2048 pixels: 256 bytes a row, more rows than the area holds.
    const int rows = static_cast<int>(cdev->chunk.size / 256) + 8;
    std::vector<std::uint8_t> big(static_cast<std::size_t>(rows) * 256);
    std::mt19937 rng(5);
    for (auto& b : big) b = static_cast<std::uint8_t>(rng());
    kx_strip_bitmap t{};
    t.data = big.data();
    t.raster = 256;
    t.size = {2048, rows};
    t.rep_width = 2048;
    t.rep_height = static_cast<std::uint16_t>(rows);
    t.id = 31337;
    const kx_color_index one[2] = {1, 1}, zero_one[2] = {0, 1};
    kx_device_memory* full = memdev(dev->width, dev->height);
    for (kx_device* target : {static_cast<kx_device*>(full), static_cast<kx_device*>(dev)}) {
        // Phases that put the rectangle inside one repetition, and across two.
        EXPECT_EQ(target->procs.strip_copy_rop(target, nullptr, 0, 0, kx_no_bitmap_id, one, &t, zero_one, 10, 1010,
                                               300, 40, 100, 7, 0x5a),
                  0);
        EXPECT_EQ(target->procs.strip_copy_rop(target, nullptr, 0, 0, kx_no_bitmap_id, one, &t, zero_one, 500, 1020,
                                               250, 30, 1400, 3, 0x3c),
                  0);
    }
    EXPECT_EQ(cdev->driver_call_nesting, 0);
    ASSERT_EQ(clist_end_page(cdev), 0);
    expect_band_equal(full, 1024);
    // The rows above 1024 went to band 3.
    expect_band_equal(full, 768);
}

TEST_F(ClistPlayback, AlphaCopiesNeedADeviceThatCopiesAlpha) {
    open(k_pbtest_rgb);
    const std::uint8_t bits[32] = {};
    cdev->disable_mask |= clist_disable_copy_alpha;
    EXPECT_EQ(clist_copy_alpha(dev, bits, 0, 8, kx_no_bitmap_id, 0, 0, 4, 4, 0xff0000, 4), kq_error_unknownerror);
    // One-bit alpha is a mask, which every device can draw.
    EXPECT_EQ(clist_copy_alpha(dev, bits, 0, 8, kx_no_bitmap_id, 0, 0, 4, 4, 0xff0000, 1), 0);
}

// A halftone of several segments is installed once, after the last.
std::vector<std::uint8_t> g_pbtest_installed;
int g_pbtest_installs = 0;
int pbtest_install(kq_imager_state*, kx_device*, const std::uint8_t* data, std::uint32_t size, kq_memory_t*) {
    ++g_pbtest_installs;
    g_pbtest_installed.assign(data, data + size);
    return 0;
}

TEST_F(ClistPlayback, HalftonesArriveInSegments) {
    open(k_pbtest_mono);
    struct hook_guard {
        clist_playback_hooks saved = clist_playback_hook_table;
        ~hook_guard() { clist_playback_hook_table = saved; }
    } guard;
    clist_playback_hook_table.install_halftone = pbtest_install;
    kx_device_memory* band_dev = memdev(dev->width, pbtest_band_height);
    auto halftone = [](std::uint32_t total, std::uint32_t seg) {
        pb_bytes ht(total);
        for (std::uint32_t i = 0; i < total; ++i) ht[i] = static_cast<std::uint8_t>(i * 7 + 3);
        std::uint8_t hdr[16];
        pb_bytes out(hdr, hdr + cmd_encode_halftone_size(hdr, total));
        for (std::uint32_t at = 0; at < total; at += seg) {
            const std::uint32_t n = std::min(seg, total - at);
            out = out + pb_bytes(hdr, hdr + cmd_encode_halftone_segment_header(hdr, n));
            out.insert(out.end(), ht.begin() + at, ht.begin() + at + n);
            if (at == 0) out = out + pbtest_fill_cmd(1, 1, 1, 1);   // other commands between segments
        }
        return std::make_pair(out, ht);
    };
    for (const auto& [total, seg] : {std::pair<std::uint32_t, std::uint32_t>{10000, 4064}, {300, 300}}) {
        g_pbtest_installs = 0;
        g_pbtest_installed.clear();
        const auto [bytes, ht] = halftone(total, seg);
        ASSERT_EQ(play(bytes, playback_action_render, band_dev, 0), 0) << total;
        EXPECT_EQ(g_pbtest_installs, 1) << total;
        EXPECT_EQ(g_pbtest_installed, ht) << total;
    }
    // More than announced, or one short segment without a buffer: -1.
    auto two = halftone(5000, 4064).first;
    two[2] = 0x84;   // announces 4100, sends 5000
    two[3] = 0x20;
    EXPECT_EQ(play(two, playback_action_render, band_dev, 0), kq_error_unknownerror);
    auto not_whole = halftone(5000, 4064).first;
    not_whole[2] = 0xe8;   // announces 1000: one segment, which is not it
    not_whole[3] = 0x07;
    EXPECT_EQ(play(not_whole, playback_action_render, band_dev, 0), kq_error_unknownerror);
    auto short_one = halftone(300, 300).first;
    short_one[2] = 200;   // announces 200, sends 300
    EXPECT_EQ(play(short_one, playback_action_render, band_dev, 0), kq_error_unknownerror);
    // Without a reader of halftones the halftone is refused.
    clist_playback_hook_table.install_halftone = nullptr;
    EXPECT_EQ(play(halftone(300, 300).first, playback_action_render, band_dev, 0), kq_error_rangecheck);
}

// The drawing colour read from its command fills the page on the
// page-filling rectangle.
TEST_F(ClistPlayback, DrawingColorAndPageFill) {
    open(k_pbtest_rgb);
    kx_device_memory* band_dev = memdev(dev->width, pbtest_band_height);
    kx_device_color dc{};
    set_nonclient_dev_color(&dc, 0x3366cc);
    std::uint8_t color[16];
    std::uint32_t size = sizeof color;
    ASSERT_GE(kx_dc_pure_write(&dc, nullptr, band_dev, 0, color, &size), 0);
    std::uint8_t hdr[16];
    const int n = cmd_encode_drawing_color_header(hdr, kx_get_dc_type_index(&dc), 0, size);
    const pb_bytes bytes = pb_bytes(hdr, hdr + n) + pb_bytes(color, color + size) + pb_bytes{0x30, 0, 0, 0, 0};
    ASSERT_EQ(play(bytes, playback_action_render, band_dev, 256), 0);
    for (int y : {0, 100, 255})
        for (int x : {0, 200, 399}) {
            const std::uint8_t* px = band_dev->line_ptrs[y] + 3 * x;
            EXPECT_EQ((px[0] << 16) | (px[1] << 8) | px[2], 0x3366cc) << x << "," << y;
        }
    // A type index without a type is refused.
    const int bad = cmd_encode_drawing_color_header(hdr, 100, 0, 0);
    EXPECT_EQ(play(pb_bytes(hdr, hdr + bad), playback_action_render, band_dev, 0), kq_error_rangecheck);
}

// ---- Image state ------------------------------------------------------------------------

// What an image command would start from: the colour space and the CTM.
struct pbtest_seen {
    int calls = 0;
    int space_index = -1;
    int components = 0;
    float entry1[4] = {};
    kq_matrix ctm{};
    float half_width = 0;
    std::uint32_t dash_size = 0;
    frac gray_map_128 = 0;
    bool black_generation = false;
};
pbtest_seen g_pbtest_seen;
int pbtest_image_hook(playback_state* pst, playback_buffer*, std::uint8_t, const std::uint8_t**) {
    pbtest_seen& s = g_pbtest_seen;
    ++s.calls;
    s.space_index = kq_color_space_get_index(pst->color_space);
    s.components = kq_color_space_num_components(pst->color_space);
    if (s.space_index == kq_color_space_index_Indexed) {
        kq_client_color cc{};
        if (kq_cspace_indexed_lookup(pst->color_space, 1, &cc) >= 0)
            for (int k = 0; k < 4; ++k) s.entry1[k] = cc.paint.values[k];
    }
    s.ctm = pst->imager.ctm;
    s.half_width = pst->imager.line_params.half_width;
    s.dash_size = pst->imager.line_params.dash_params.pattern_size;
    s.gray_map_128 = pst->imager.transfer.gray.map ? pst->imager.transfer.gray.map->values[128] : -1;
    s.black_generation = pst->imager.black_generation != nullptr;
    return 0;
}

TEST_F(ClistPlayback, ColorSpacesAndTheImagerState) {
    open(k_pbtest_mono);
    struct hook_guard {
        clist_playback_hooks saved = clist_playback_hook_table;
        ~hook_guard() { clist_playback_hook_table = saved; }
    } guard;
    clist_playback_hook_table.image = pbtest_image_hook;
    auto space = [](const cmd_color_space_record& r) {
        std::uint8_t out[1200];
        const int n = cmd_encode_color_space(out + 1, r);
        out[0] = band_op_color_space;
        return pb_bytes(out, out + 1 + std::max(n, 0));
    };
    const std::uint8_t rgb_table[6] = {10, 20, 30, 255, 128, 0};
    float cmyk_floats[8] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f};
    std::uint8_t float_bytes[32];
    for (int i = 0; i < 8; ++i) cmd_put_float(cmyk_floats[i], float_bytes + 4 * i);
    auto record = [](std::uint8_t base, bool indexed, bool use_proc, std::int32_t icc_components, int base_components,
                     const std::uint8_t* lookup) {
        cmd_color_space_record r{};
        r.base = base;
        r.indexed = indexed;
        r.use_proc = use_proc;
        r.icc_hash = icc_components ? 0x1234 : 0;
        r.icc_components = icc_components;
        r.hival = indexed ? 1 : 0;
        r.base_components = base_components;
        r.lookup = lookup;
        return r;
    };
    struct space_case {
        const char* name;
        cmd_color_space_record r;
        int index, components;
        float entry1[4];
    };
    const space_case cases[] = {
        {"gray", record(cmd_cspace_gray, false, false, 0, 0, nullptr), kq_color_space_index_DeviceGray, 1, {}},
        {"rgb", record(cmd_cspace_rgb, false, false, 0, 0, nullptr), kq_color_space_index_DeviceRGB, 3, {}},
        {"cmyk", record(cmd_cspace_cmyk, false, false, 0, 0, nullptr), kq_color_space_index_DeviceCMYK, 4, {}},
        {"icc", record(cmd_cspace_icc, false, false, 3, 0, nullptr), kq_color_space_index_ICC, 3, {}},
        {"indexed bytes", record(cmd_cspace_rgb, true, false, 0, 3, rgb_table), kq_color_space_index_Indexed, 1,
         {1.0f, 128 / 255.0f, 0, 0}},
        {"indexed floats", record(cmd_cspace_cmyk, true, true, 0, 4, float_bytes), kq_color_space_index_Indexed, 1,
         {0.5f, 0.6f, 0.7f, 0.8f}},
    };
    kx_device_memory* band_dev = memdev(dev->width, pbtest_band_height);
    for (const auto& c : cases) {
        g_pbtest_seen = pbtest_seen{};
        // A CTM and line parameters, then the space and an image.
        std::uint8_t ctm[1 + cmd_max_ctm_size] = {band_op_ctm};
        const kq_matrix m{2, 0, 0, -2, 100, 1500};
        const std::uint8_t* ctm_end = cmd_put_matrix(&m, ctm + 1);
        cmd_misc2_fields f{};
        f.line_width = -6;
        std::uint8_t misc2[64] = {band_op_misc2};
        std::uint8_t* misc2_end = cmd_put_misc2(band_misc2_line_width, f, misc2 + 1);
        std::uint8_t dash[64] = {band_op_dash};
        cmd_dash dd{};
        dd.count = 2;
        dd.pattern[0] = 3;
        dd.pattern[1] = 4;
        const int dn = cmd_encode_dash(dash + 1, dd);
        const std::uint8_t* ctm_begin = ctm;
        // A sampled gray transfer map, and black generation set then removed.
        cmd_misc_op map{};
        map.kind = band_misc_map;
        map.map_type = band_map_sampled;
        map.map_index = band_map_transfer;
        std::uint8_t values[band_map_sampled_size];
        for (int i = 0; i < 256; ++i) cmd_put_int16(static_cast<std::int16_t>(i * 10), values + 2 * i);
        map.map_data = values;
        std::uint8_t map_cmd[8 + band_map_sampled_size] = {band_op_misc};
        const int mn = cmd_encode_misc(map_cmd + 1, map);
        const pb_bytes bg_set{band_op_misc, 0x80 | (band_map_identity << 4) | band_map_black_generation, 0};
        const pb_bytes bg_none{band_op_misc, 0x80 | (band_map_none << 4) | band_map_black_generation, 0};
        const pb_bytes bytes = pb_bytes(ctm_begin, ctm_end) + pb_bytes(misc2, misc2_end) + pb_bytes(dash, dash + 1 + dn) +
                               pb_bytes(map_cmd, map_cmd + 1 + mn) + bg_set + bg_none + space(c.r) +
                               pb_bytes{band_op_image};
        ASSERT_EQ(play(bytes, playback_action_render, band_dev, 1024), 0) << c.name;
        EXPECT_EQ(g_pbtest_seen.calls, 1) << c.name;
        EXPECT_EQ(g_pbtest_seen.space_index, c.index) << c.name;
        EXPECT_EQ(g_pbtest_seen.components, c.components) << c.name;
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(g_pbtest_seen.entry1[k], c.entry1[k], 1e-6) << c.name << " " << k;
        // The translation less the band's origin.
        EXPECT_EQ(g_pbtest_seen.ctm.tx, 100) << c.name;
        EXPECT_EQ(g_pbtest_seen.ctm.ty, 1500 - 1024) << c.name;
        EXPECT_EQ(g_pbtest_seen.half_width, 3) << c.name;
        EXPECT_EQ(g_pbtest_seen.dash_size, 2u) << c.name;
        EXPECT_EQ(g_pbtest_seen.gray_map_128, 1280) << c.name;
        EXPECT_FALSE(g_pbtest_seen.black_generation) << c.name;
    }
    // An unknown base is an invalid command.
    env.clear_output();
    pb_bytes bad = space(record(cmd_cspace_gray, false, false, 0, 0, nullptr));
    bad[1] = 5 << 4;
    EXPECT_EQ(play(bad, playback_action_render, band_dev, 0), kq_error_Fatal);
    EXPECT_NE(env.err().find("Bad op d4"), std::string::npos);
    env.clear_output();
    // A palette of floats with an entry that is not a number, or infinite,
    // names no colour: the command is refused before an image can use it.
    for (const float odd : {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity()}) {
        std::uint8_t odd_bytes[32];
        std::memcpy(odd_bytes, float_bytes, sizeof odd_bytes);
        cmd_put_float(odd, odd_bytes + 4 * 5);
        const pb_bytes odd_palette = space(record(cmd_cspace_cmyk, true, true, 0, 4, odd_bytes)) + pb_bytes{band_op_image};
        g_pbtest_seen = pbtest_seen{};
        EXPECT_EQ(play(odd_palette, playback_action_render, band_dev, 0), kq_error_Fatal) << odd;
        EXPECT_NE(env.err().find("Bad op d4"), std::string::npos) << odd;
        EXPECT_EQ(g_pbtest_seen.calls, 0) << odd;
        env.clear_output();
    }
}

// ---- Images --------------------------------------------------------------------------

// A mask of 4,000,000 x 40 samples placed so that its last 500 columns fall
// on the page, across the first two bands, recorded with rows whole.  Each
// band gets the image cut to the columns it draws; playing it back takes a
// row buffer for those columns, not for the image's width, and the bands
// equal the page drawn directly.  `rows` gives the recorded image's bytes.
struct pbtest_wide_mask {
    static constexpr int width = 4'000'000, height = 40, raster = width / 8;
    static constexpr float tx = 500.0f - width, ty = 236;
    std::vector<std::uint8_t> rows = std::vector<std::uint8_t>(std::size_t{raster} * height);
    pbtest_wide_mask() {
        for (int y = 0; y < height; ++y)
            for (int x = raster - 70; x < raster; ++x)
                rows[std::size_t{raster} * y + x] = static_cast<std::uint8_t>((x * 13 + y * 7) ^ (y & 4 ? 0xf0 : 0x3c));
    }
    // Begins it on d (the band list or a page), feeds it in pieces, ends it.
    int draw(kx_device* d, bool banded, kq_memory_t* mem, bool* recorded = nullptr) const {
        kq_imager_state pis = clist_imager_state_initial();
        const kq_matrix m{1, 0, 0, 1, tx, ty};
        int code = kq_imager_setmatrix(&pis, &m);
        kq_image1_t im;
        kq_image_t_init_mask_adjust(&im, true, false);
        im.Width = width;
        im.Height = height;
        im.ImageMatrix = kq_matrix{1, 0, 0, 1, 0, 0};
        kx_device_color black;
        color_set_pure(&black, 1);
        kx_image_enum_common_t* info = nullptr;
        if (code >= 0)
            code = banded ? clist_begin_typed_image(d, &pis, nullptr, &im, nullptr, &black, nullptr, mem, &info)
                          : kx_default_begin_typed_image(d, &pis, nullptr, &im, nullptr, &black, nullptr, mem, &info);
        if (recorded) *recorded = code >= 0 && banded && clist_dev(d)->image_enum_id != 0;
        for (int y = 0; code >= 0 && y < height; y += 9) {
            const kx_image_plane plane{rows.data() + std::size_t{raster} * y, 0, raster};
            code = kx_image_plane_data(info, &plane, std::min(9, height - y));
        }
        if (info) {
            const int end = kx_image_end(info, 1);
            code = code < 0 ? code : end;
        }
        return code;
    }
};

TEST_F(ClistPlayback, WideImagesTakeMemoryForTheColumnsABandDraws) {
    open(k_pbtest_mono, 4'000'000);
    const pbtest_wide_mask mask;
    bool recorded = false;
    ASSERT_GE(mask.draw(dev, true, env.mem(), &recorded), 0);
    ASSERT_TRUE(recorded) << "the band list drew the image in place of recording it";
    ASSERT_EQ(clist_end_page(cdev), 0);
    kx_device_memory* full = memdev(dev->width, dev->height);
    ASSERT_NE(full, nullptr);
    ASSERT_GE(mask.draw(full, false, env.mem()), 0);
    int inked = 0;
    for (int y = 236; y < 276; ++y)
        for (int x = 0; x < dev->width / 8; ++x) inked += full->line_ptrs[y][x] != 0;
    EXPECT_GT(inked, 40 * 30);
    kq_malloc_memory_t* heap = env.heap_record();
    for (const int y0 : {0, pbtest_band_height}) {
        const std::int64_t before = heap->used;
        heap->max_used = before;
        expect_band_equal(full, y0);
        // The band's device (25,600 bytes), the reader's buffers and a row
        // buffer of about 500 bytes: far below the image's 4,000,000 samples.
        EXPECT_LT(heap->max_used - before, 512 * 1024) << "band at " << y0;
    }
}

// The bytes of an image's begin command: the image type's index in the
// type table, then the image written by its type (its first byte, the
// control word, replaced by `control` when that is not negative).
pb_bytes pbtest_image_begin(const kq_image1_t& im, kq_memory_t* mem, int control = -1) {
    std::uint8_t record[256];
    stream s;
    s_init(&s, mem);
    swrite_string(&s, record, sizeof record);
    kq_color_space* pcs = nullptr;
    if (im.type->sput(&im, &s, &pcs) < 0) return {};
    if (control >= 0) record[0] = static_cast<std::uint8_t>(control);
    int position = 0;
    while (position < kx_image_type_table_count && kx_image_type_table[position] != im.type) ++position;
    if (position == kx_image_type_table_count) return {};
    pb_bytes bytes{band_op_image, static_cast<std::uint8_t>(position)};
    bytes.insert(bytes.end(), record, record + stell(&s));
    return bytes;
}

// A data command whose rows are shorter than the columns its band's image
// draws is refused, in place of the image reading past the rows.
TEST_F(ClistPlayback, ImageRowsShorterThanTheImageAreRefused) {
    open(k_pbtest_mono);
    kx_device_memory* band_dev = memdev(dev->width, pbtest_band_height);
    // A 1-bit gray image (the band's colour space starts as DeviceGray).
    kq_color_space* gray = kq_cspace_new_DeviceGray(env.mem());
    kq_image1_t im;
    kq_image_t_init(&im, gray);
    im.Width = 64;
    im.Height = 2;
    im.BitsPerComponent = 1;
    im.ImageMatrix = kq_matrix{1, 0, 0, 1, 0, 0};
    const pb_bytes image = pbtest_image_begin(im, env.mem());
    rc_decrement_cs(gray, "test");
    ASSERT_FALSE(image.empty());
    // Device space is image space: an identity CTM, then the image.
    std::uint8_t ctm[1 + cmd_max_ctm_size] = {band_op_ctm};
    const kq_matrix identity{1, 0, 0, 1, 0, 0};
    pb_bytes begin(ctm, cmd_put_matrix(&identity, ctm + 1));
    begin.insert(begin.end(), image.begin(), image.end());
    // Rows of 64 samples take 8 bytes; with data_x 4, 9.
    struct rows_case {
        std::uint8_t data_x, raster;
        int code;
    } cases[] = {{0, 8, 0}, {0, 7, kq_error_rangecheck}, {4, 9, 0}, {4, 8, kq_error_rangecheck}};
    for (const rows_case& c : cases) {
        SCOPED_TRACE("data_x " + std::to_string(c.data_x) + ", raster " + std::to_string(c.raster));
        pb_bytes bytes = begin;
        if (c.data_x) bytes.insert(bytes.end(), {band_op_misc, static_cast<std::uint8_t>(band_misc_data_x | c.data_x)});
        bytes.insert(bytes.end(), {band_op_image_data, 2, c.raster});
        bytes.insert(bytes.end(), 2u * c.raster, 0x00);   // black
        bytes.insert(bytes.end(), {band_op_image_data, 0});
        for (int y = 0; y < pbtest_band_height; ++y) std::memset(band_dev->line_ptrs[y], 0, band_dev->raster);
        env.clear_output();
        EXPECT_EQ(play(bytes, playback_action_render, band_dev, 0), c.code);
        if (c.code == 0) {
            // Both rows black over the 64 columns.
            EXPECT_EQ(band_dev->line_ptrs[0][7], 0xff);
            EXPECT_EQ(band_dev->line_ptrs[1][0], 0xff);
            EXPECT_EQ(band_dev->line_ptrs[2][0], 0);
        } else {
            EXPECT_NE(env.err().find("Bad op dd"), std::string::npos) << env.err();
        }
    }
    env.clear_output();
}

// An image inside a clip region's accumulation (the writer records regions
// as rectangles and paths only) is refused: begun there, it would draw on the
// accumulator, which the region's end frees, and a 16-bit image converting
// its colours would give the accumulator a profile nothing gives back.
TEST_F(ClistPlayback, ImagesInsideAClipRegionAreRefused) {
    open(k_pbtest_mono);
    kx_device_memory* band_dev = memdev(dev->width, pbtest_band_height);
    kq_color_space* gray = kq_cspace_new_DeviceGray(env.mem());
    // 12 bits, and 16 (written as 12 with the depth field changed: the writer
    // records no 16-bit images, whose colours convert through a profile).
    for (const int bits : {12, 16}) {
        SCOPED_TRACE(bits);
        kq_image1_t im;
        kq_image_t_init(&im, gray);
        im.Width = 4;
        im.Height = 4;
        im.BitsPerComponent = 12;
        im.ImageMatrix = kq_matrix{1, 0, 0, 1, 0, 0};
        const pb_bytes written = pbtest_image_begin(im, env.mem());
        ASSERT_GT(written.size(), 2u);
        const std::uint8_t control = written[2];
        ASSERT_LT(control, 0x80);   // the control word, one byte: depth - 1 in bits 1-4
        pb_bytes bytes{band_op_clip_begin};
        const pb_bytes image = pbtest_image_begin(im, env.mem(), (control & ~0x1e) | ((bits - 1) << 1));
        bytes.insert(bytes.end(), image.begin(), image.end());
        // Played from a memory of its own: every byte it takes must come back.
        kq_memory_t* own = nullptr;
        ASSERT_EQ(kq_memory_chunk_wrap(&own, env.heap()), 0);
        stream in;
        s_init(&in, own);
        sread_string(&in, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        EXPECT_EQ(clist_playback_band(playback_action_render, cdev, &in, band_dev, 0, 0, own), kq_error_rangecheck);
        EXPECT_EQ(static_cast<kq_memory_chunk_t*>(own)->used, 0u);
        kq_memory_chunk_release(own);
    }
    rc_decrement_cs(gray, "test");
}


// An image whose rows stop short when the band ends, begun under a clip of
// two rectangles and an overprint compositor: the band's end frees the image
// (its clipping device, its line or its scaling filter), the compositor's
// device and the clip, in whatever order, without touching what is gone and
// giving back every byte.  Between the image's rows may come a new clip
// region (the band's clip is rebuilt in place: the open image keeps the
// rectangles it began with), the clip switched off, or a compositor again.
// Played from a memory of its own for the count.
TEST_F(ClistPlayback, ImagesLeftOpenUnderAClipAndACompositorAreFreedAtTheBandsEnd) {
    open(k_pbtest_rgb);
    kx_device_memory* band_dev = memdev(dev->width, pbtest_band_height);
    ASSERT_NE(band_dev, nullptr);
    // The compositor: overprint keeping all but the first component.
    const kq_overprint_params_t on{1, 0, 0, 0x1};
    kq_composite_t* pct = nullptr;
    ASSERT_EQ(kq_create_overprint(&pct, &on, env.mem()), 0);
    std::uint8_t rec[16];
    std::uint32_t rsize = sizeof rec;
    ASSERT_EQ(c_overprint_write(pct, rec, &rsize, dev), 0);
    rc_decrement(pct, "test");
    pb_bytes head{band_op_extended, band_ext_compositor, 2};
    head.insert(head.end(), rec, rec + rsize);
    // Identity CTM, then the clip: two rectangles apart.
    std::uint8_t ctm[1 + cmd_max_ctm_size] = {band_op_ctm};
    const kq_matrix identity{1, 0, 0, 1, 0, 0};
    head.insert(head.end(), ctm, cmd_put_matrix(&identity, ctm + 1));
    head.insert(head.end(), {band_op_clip_begin, band_op_fill_rect, 10, 10, 30, 30, band_op_fill_rect, 60, 20, 40, 30,
                             band_op_clip_end});
    kq_color_space* gray = kq_cspace_new_DeviceGray(env.mem());
    struct open_case {
        const char* what;
        int bits;
        bool interpolate;
        kq_matrix matrix;   // user space to image space
    } cases[] = {
        {"1-bit, upright", 1, false, {1, 0, 0, 1, 0, -12}},
        {"1-bit, doubled and quarter-turned", 1, false, {0, 0.5f, 0.5f, 0, 0, -5}},
        {"8-bit, interpolated four times larger", 8, true, {0.25f, 0, 0, 0.25f, 0, -3}},
        {"8-bit, interpolated to a quarter", 8, true, {4, 0, 0, 4, 0, -80}},
    };
    const kq_overprint_params_t off{0, 0, 0, 0};
    ASSERT_EQ(kq_create_overprint(&pct, &off, env.mem()), 0);
    rsize = sizeof rec;
    ASSERT_EQ(c_overprint_write(pct, rec, &rsize, dev), 0);
    rc_decrement(pct, "test");
    pb_bytes comp_off{band_op_extended, band_ext_compositor, 2};
    comp_off.insert(comp_off.end(), rec, rec + rsize);
    const struct {
        const char* what;
        pb_bytes bytes;
    } tails[] = {
        {"nothing", {}},
        {"a new clip", {band_op_clip_begin, band_op_fill_rect, 0, 0, 5, 5, band_op_clip_end}},
        {"the clip off", {band_op_clip_off}},
        {"overprint off", comp_off},
        {"the compositor and the clip again", head},
    };
    for (const auto& [between, tail] : tails) {
        for (const open_case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + "; between the rows: " + between);
            kq_image1_t im;
            kq_image_t_init(&im, gray);
            im.Width = 64;
            im.Height = 16;
            im.BitsPerComponent = c.bits;
            im.Interpolate = c.interpolate;
            im.ImageMatrix = c.matrix;
            const pb_bytes image = pbtest_image_begin(im, env.mem());
            ASSERT_FALSE(image.empty());
            pb_bytes bytes = head;
            bytes.insert(bytes.end(), image.begin(), image.end());
            // Twelve of the sixteen rows, the commands between, two more rows.
            const auto raster = static_cast<std::uint8_t>(64 * c.bits / 8);
            bytes.insert(bytes.end(), {band_op_image_data, 12, raster});
            for (int i = 0; i < 12 * raster; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 37));
            bytes.insert(bytes.end(), tail.begin(), tail.end());
            bytes.insert(bytes.end(), {band_op_image_data, 2, raster});
            for (int i = 0; i < 2 * raster; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 11));
            kq_memory_t* own = nullptr;
            ASSERT_EQ(kq_memory_chunk_wrap(&own, env.heap()), 0);
            stream in;
            s_init(&in, own);
            sread_string(&in, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
            EXPECT_EQ(clist_playback_band(playback_action_render, cdev, &in, band_dev, 0, 0, own), 0) << env.err();
            EXPECT_EQ(static_cast<kq_memory_chunk_t*>(own)->used, 0u);
            kq_memory_chunk_release(own);
            // Something was drawn inside the clip, nothing outside it.
            int inside = 0, outside = 0;
            for (int y = 0; y < 64; ++y)
                for (int x = 0; x < 128; ++x) {
                    const bool in_clip = (x >= 10 && x < 40 && y >= 10 && y < 40) || (x >= 60 && x < 100 && y >= 20 && y < 50);
                    const std::uint8_t* px = band_dev->line_ptrs[y] + 3 * x;
                    const bool painted = px[0] | px[1] | px[2];
                    (in_clip ? inside : outside) += painted;
                }
            EXPECT_GT(inside, 0);
            EXPECT_EQ(outside, 0);
            for (int y = 0; y < pbtest_band_height; ++y) std::memset(band_dev->line_ptrs[y], 0, band_dev->raster);
        }
    }
    rc_decrement_cs(gray, "test");
    env.clear_output();
}


// A quarter-turned 1-bit image whose rows each reach over 8,000,000 device
// rows, of which the band shows 256: the rows are turned through a line that
// holds the device rows the band shows, not all of them (a line for the
// whole turned row takes about 72 MB).  The band sees the edge between the
// first two samples of each row, at band row 100.
TEST_F(ClistPlayback, TurnedImagesTakeALineForTheRowsTheBandShows) {
    open(k_pbtest_mono);
    kx_device_memory* band_dev = memdev(dev->width, pbtest_band_height);
    ASSERT_NE(band_dev, nullptr);
    kq_color_space* gray = kq_cspace_new_DeviceGray(env.mem());
    kq_image1_t im;
    kq_image_t_init_adjust(&im, gray, false);
    im.Width = 64;
    im.Height = 40;
    im.BitsPerComponent = 1;
    // Image column u at device row 125,000 u - 124,900; image row v at column v.
    im.ImageMatrix = kq_matrix{0, 1, 1.0f / 125000, 0, 124900.0f / 125000, 0};
    const pb_bytes image = pbtest_image_begin(im, env.mem());
    rc_decrement_cs(gray, "test");
    ASSERT_FALSE(image.empty());
    std::uint8_t ctm[1 + cmd_max_ctm_size] = {band_op_ctm};
    const kq_matrix identity{1, 0, 0, 1, 0, 0};
    pb_bytes bytes(ctm, cmd_put_matrix(&identity, ctm + 1));
    bytes.insert(bytes.end(), image.begin(), image.end());
    // Even rows: the first sample white, the rest black; odd rows: the second
    // sample white.
    bytes.insert(bytes.end(), {band_op_image_data, 40, 8});
    for (int r = 0; r < 40; ++r) {
        bytes.push_back(r % 2 ? 0x40 : 0x80);
        bytes.insert(bytes.end(), 7, 0x00);
    }
    bytes.insert(bytes.end(), {band_op_image_data, 0});
    kq_malloc_memory_t* heap = env.heap_record();
    const std::int64_t before = heap->used;
    heap->max_used = before;
    ASSERT_EQ(play(bytes, playback_action_render, band_dev, 0), 0) << env.err();
    // The band device is made already: the reader's buffers and the line.
    EXPECT_LT(heap->max_used - before, 256 * 1024);
    int wrong = 0;
    for (int y = 0; y < pbtest_band_height; ++y)
        for (int x = 0; x < 48; ++x) {
            const bool black = (band_dev->line_ptrs[y][x >> 3] >> (7 - (x & 7))) & 1;
            const bool want = x < 40 && (y < 100 ? x % 2 == 1 : x % 2 == 0);
            if (black != want && ++wrong <= 3) ADD_FAILURE() << "pixel " << x << ", " << y;
        }
    EXPECT_EQ(wrong, 0);
}

// A band list of a few dozen bytes asking for a 2 x 2 gray image interpolated
// to 800,000 x 800,000 device pixels: begun and left without rows, it takes
// next to nothing (its weights and entries come with the first row); given
// its rows, the band's 256 rows are made, 400 pixels wide, and no more (the
// whole output would be 640 billion pixels).
TEST_F(ClistPlayback, HugeInterpolatedImagesCostWhatTheBandShows) {
    open(k_pbtest_rgb);
    kx_device_memory* band_dev = memdev(dev->width, pbtest_band_height);
    ASSERT_NE(band_dev, nullptr);
    kq_color_space* gray = kq_cspace_new_DeviceGray(env.mem());
    kq_image1_t im;
    kq_image_t_init(&im, gray);
    im.Width = 2;
    im.Height = 2;
    im.BitsPerComponent = 8;
    im.Interpolate = true;
    im.ImageMatrix = kq_matrix{1.0f / 400000, 0, 0, 1.0f / 400000, 0, 0};
    const pb_bytes image = pbtest_image_begin(im, env.mem());
    rc_decrement_cs(gray, "test");
    ASSERT_FALSE(image.empty());
    std::uint8_t ctm[1 + cmd_max_ctm_size] = {band_op_ctm};
    const kq_matrix identity{1, 0, 0, 1, 0, 0};
    pb_bytes begun(ctm, cmd_put_matrix(&identity, ctm + 1));
    begun.insert(begun.end(), image.begin(), image.end());
    pb_bytes drawn = begun;
    drawn.insert(drawn.end(), {band_op_image_data, 2, 2, 0x20, 0x60, 0xa0, 0xe0, band_op_image_data, 0});
    kq_malloc_memory_t* heap = env.heap_record();
    for (const pb_bytes* bytes : {&begun, &drawn}) {
        SCOPED_TRACE(bytes == &begun ? "without rows" : "with its rows");
        for (int y = 0; y < pbtest_band_height; ++y) std::memset(band_dev->line_ptrs[y], 0, band_dev->raster);
        const std::int64_t before = heap->used;
        heap->max_used = before;
        ASSERT_EQ(play(*bytes, playback_action_render, band_dev, 0), 0) << env.err();
        EXPECT_LT(heap->max_used - before, 512 * 1024);
        int painted = 0;
        for (int y = 0; y < pbtest_band_height; ++y)
            for (int x = 0; x < 3 * dev->width; ++x) painted += band_dev->line_ptrs[y][x] != 0;
        EXPECT_EQ(painted, bytes == &begun ? 0 : 3 * dev->width * pbtest_band_height);
    }
}
}  // namespace
}  // namespace corvane
