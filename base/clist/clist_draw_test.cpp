// The band-list drawing procedures: the bytes they record per band, the
// splitting of large bitmaps, tiles that cannot be cached, linear colours
// outside the cropping range, the page rectangle, colour usage per band and
// the memory-recovery road.
#include "base/clist/clist_draw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "base/clist/clist_playback.h"
#include "base/clist/clist_tile.h"
#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/device/linear_color_fill.h"
#include "base/devices/printer.h"
#include "base/stream/iodev.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using draw_bytes = std::vector<std::uint8_t>;

int drawtest_print_nothing(kx_device_printer*, std::FILE*) { return 0; }
const kx_device_printer k_drawtest_mono = kx_make_prn_prototype(
    sizeof(kx_device_printer), "drawtestmono", 800, 1200, 100, 100,
    kx_make_color_info(1, 1, kx_cinfo_polarity_subtractive, 1, 0, 1, 0, 2, 0, "DeviceGray"), prn_std_procs,
    prn_default_page_procs(drawtest_print_nothing));
const kx_device_printer k_drawtest_rgb = kx_make_prn_prototype(
    sizeof(kx_device_printer), "drawtestrgb", 1600, 1024, 100, 100,
    kx_make_color_info(3, 3, kx_cinfo_polarity_additive, 24, kx_cinfo_no_gray_index, 255, 255, 256, 256, "DeviceRGB"),
    prn_std_procs, prn_default_page_procs(drawtest_print_nothing));

draw_bytes drawtest_list(const cmd_list& list) {
    draw_bytes out;
    for (const cmd_prefix* cp = list.head; cp; cp = cp->next) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(cp + 1);
        out.insert(out.end(), p, p + cp->size);
    }
    return out;
}

// A printer banded in bands of 256 rows.
class ClistDraw : public testing::env_fixture {
protected:
    void SetUp() override {
        ASSERT_EQ(kq_iodev_init(env.mem()), 0);
        kx_prn_banding_seam = {nullptr, clist_open_band_list};
    }
    void TearDown() override {
        close();
        kx_prn_banding_seam = {nullptr, nullptr};
        kq_iodev_finit(env.mem());
        env_fixture::TearDown();
    }
    void open(const kx_device_printer& proto) {
        kx_device* d = nullptr;
        ASSERT_EQ(kq_copydevice(&d, &proto, env.mem()), 0);
        dev = prn_dev(d);
        dev->space_params.banding_type = kx_banding_always;
        dev->space_params.BandHeight = 256;
        ASSERT_EQ(kq_opendevice(dev), 1);
        cdev = clist_dev(dev);
        ASSERT_EQ(cdev->page_info.band_params.BandHeight, 256);
    }
    void close() {
        if (!dev) return;
        clist_close(dev);
        kq_closedevice(dev);
        rc_decrement(static_cast<kx_device*>(dev), "test");
        dev = nullptr;
    }
    band_state* band(int b) { return &cdev->writer.states[b]; }
    draw_bytes list(int b) { return drawtest_list(band(b)->list); }

    kx_device_printer* dev = nullptr;
    kx_device_clist* cdev = nullptr;
};

TEST_F(ClistDraw, RectangleForms) {
    open(k_drawtest_mono);
    ASSERT_EQ(clist_fill_rectangle(dev, 10, 10, 20, 5, 1), 0);
    const std::size_t first = list(0).size();
    // Shifted right by its own width in the same rows: one byte.
    ASSERT_EQ(clist_fill_rectangle(dev, 30, 10, 20, 5, 1), 0);
    draw_bytes b = list(0);
    ASSERT_EQ(b.size(), first + 1);
    EXPECT_EQ(b.back(), 0x5c);
    // dy = dh = -2 with dx too large for the short form: the full form.
    ASSERT_EQ(clist_fill_rectangle(dev, 530, 8, 20, 3, 1), 0);
    b = list(0);
    const draw_bytes full = {0x30, 0x92, 0x04, 0x08, 0x14, 0x03};
    ASSERT_GE(b.size(), full.size());
    EXPECT_EQ(draw_bytes(b.end() - static_cast<std::ptrdiff_t>(full.size()), b.end()), full);
    // A fill above the cropping range is cut to it.
    cdev->cropping_min = 100;
    ASSERT_EQ(clist_fill_rectangle(dev, 0, 90, 8, 20, 1), 0);
    EXPECT_EQ(band(0)->rect, (cmd_rect{0, 100, 8, 10}));
    cdev->cropping_min = 0;
    // A fill across two bands goes to each with its rows.
    ASSERT_EQ(clist_fill_rectangle(dev, 4, 250, 8, 20, 1), 0);
    EXPECT_EQ(band(0)->rect, (cmd_rect{4, 250, 8, 6}));
    EXPECT_EQ(band(1)->rect, (cmd_rect{4, 256, 8, 14}));
}

TEST_F(ClistDraw, CopyMonoCommands) {
    open(k_drawtest_mono);
    const std::uint8_t bits[4] = {0xff, 0x0f, 0xf0, 0x55};
    ASSERT_EQ(clist_copy_mono(dev, bits, 3, 1, kx_no_bitmap_id, 40, 20, 5, 4, 0, 1), 0);
    const draw_bytes b = list(0);
    // Colours 0 and 1, then data_x 3, then the copy of width 5 + 3.
    const draw_bytes tail = {0x06, 0x43, 0x90, 40, 20, 8, 4, 0xff, 0x0f, 0xf0, 0x55};
    ASSERT_GE(b.size(), tail.size());
    EXPECT_EQ(draw_bytes(b.end() - static_cast<std::ptrdiff_t>(tail.size()), b.end()), tail);
    EXPECT_EQ(band(0)->rect, (cmd_rect{40, 20, 8, 4}));
    // A copy starting above the page is cut at row 0 and its data moved down.
    ASSERT_EQ(clist_copy_mono(dev, bits, 0, 1, kx_no_bitmap_id, 40, -2, 8, 4, 0, 1), 0);
    const draw_bytes c = list(0);
    const draw_bytes cut = {0x90, 40, 0, 8, 2, 0xf0, 0x55};
    EXPECT_EQ(draw_bytes(c.end() - static_cast<std::ptrdiff_t>(cut.size()), c.end()), cut);
}

TEST_F(ClistDraw, WideRowsAreSplit) {
    open(k_drawtest_rgb);
    std::mt19937 rng(3);
    // One row of 1400 pixels (4200 bytes) does not fit a command.
    draw_bytes row(1400 * 3);
    for (auto& v : row) v = static_cast<std::uint8_t>(rng());
    ASSERT_EQ(clist_copy_color(dev, row.data(), 0, static_cast<int>(row.size()), kx_no_bitmap_id, 10, 5, 1400, 1), 0);
    EXPECT_EQ(cdev->driver_call_nesting, 0);
    const draw_bytes b = list(0);
    // Find the copies and add their widths.
    std::uint32_t total = 0;
    int copies = 0;
    std::size_t at = 0;
    while (at < b.size()) {
        if ((b[at] & 0xf0) == band_op_copy_color_alpha) {
            cmd_copy_header h{};
            const std::uint8_t* p = cmd_get_copy(b.data() + at + 1, b.data() + b.size(), b[at], false, &h);
            ASSERT_NE(p, nullptr);
            total += h.width;
            ++copies;
            at = static_cast<std::size_t>(p - b.data()) + std::size_t{h.width} * 3;
        } else {
            ++at;
        }
    }
    EXPECT_EQ(copies, 2);
    EXPECT_EQ(total, 1400u);
    // Many rows of 1000 pixels: the rows are halved until they fit.
    draw_bytes rows(1000 * 3 * 6);
    for (auto& v : rows) v = static_cast<std::uint8_t>(rng());
    ASSERT_EQ(clist_copy_color(dev, rows.data(), 0, 3000, kx_no_bitmap_id, 0, 300, 1000, 6), 0);
    const draw_bytes c = list(1);
    int row_sum = 0;
    at = 0;
    while (at < c.size()) {
        if ((c[at] & 0xf0) == band_op_copy_color_alpha) {
            cmd_copy_header h{};
            const std::uint8_t* p = cmd_get_copy(c.data() + at + 1, c.data() + c.size(), c[at], false, &h);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(h.width, 1000u);
            EXPECT_EQ(h.height, 1u);
            row_sum += static_cast<int>(h.height);
            at = static_cast<std::size_t>(p - c.data()) + 3000u * h.height;
        } else {
            ++at;
        }
    }
    EXPECT_EQ(row_sum, 6);
}

TEST_F(ClistDraw, UncacheableTilesUseTheDefault) {
    open(k_drawtest_mono);
    const std::uint8_t bits[8] = {0x81, 0x42, 0x24, 0x18, 0x18, 0x24, 0x42, 0x81};
    kx_strip_bitmap t{};
    t.data = const_cast<std::uint8_t*>(bits);
    t.raster = 1;
    t.size = {8, 8};
    t.rep_width = t.rep_height = 8;
    t.id = kx_no_bitmap_id;
    ASSERT_EQ(clist_strip_tile_rectangle(dev, &t, 0, 240, 32, 40, 0, 1, 0, 0), 0);
    // Both bands received the drawing as copies (the default breaks the
    // tile into them), and no tile was cached or selected.
    EXPECT_EQ(cdev->bits.block_count, 0u);
    for (int b = 0; b < 2; ++b) {
        const draw_bytes bytes = list(b);
        EXPECT_FALSE(bytes.empty()) << "band " << b;
        EXPECT_EQ(band(b)->tile_id, 0u) << "band " << b;
        EXPECT_EQ(band(b)->rect.width, 8) << "band " << b;   // a copy of one repetition
    }
    EXPECT_EQ(band(0)->rect.y + band(0)->rect.height, 256);
    EXPECT_EQ(band(1)->rect.y + band(1)->rect.height, 280);
    // With an id the tile is cached, sent and drawn with a tile rectangle.
    t.id = 99;
    const std::size_t before = list(1).size();
    ASSERT_EQ(clist_strip_tile_rectangle(dev, &t, 0, 500, 32, 8, 0, 1, 0, 0), 0);
    const draw_bytes c = list(1);
    EXPECT_EQ(cdev->bits.block_count, 1u);
    EXPECT_EQ(band(1)->tile_id, 99u);
    ASSERT_GT(c.size(), before);
    EXPECT_EQ(c[before], band_op_tile_size);
    EXPECT_EQ(band(1)->rect, (cmd_rect{0, 500, 32, 8}));
}

TEST_F(ClistDraw, LinearColorOutsideTheCropIsTakenAndNotWritten) {
    open(k_drawtest_rgb);
    cdev->cropping_min = 300;
    cdev->cropping_max = 500;
    const frac31 c[3] = {0, 1 << 30, 0x7fffffff};
    const kq_fixed_point p0{int2fixed(10), int2fixed(10)}, p1{int2fixed(50), int2fixed(100)}, p2{int2fixed(90), int2fixed(20)};
    kx_linear_fill_attrs fa{};
    EXPECT_EQ(clist_fill_linear_color_triangle(dev, &fa, &p0, &p1, &p2, c, c, c), 1);
    for (int b = 0; b < cdev->nbands; ++b) EXPECT_TRUE(list(b).empty()) << "band " << b;
    // Inside the crop it is written to the bands it covers.
    const kq_fixed_point q0{int2fixed(10), int2fixed(310)}, q1{int2fixed(50), int2fixed(400)},
        q2{int2fixed(90), int2fixed(320)};
    EXPECT_EQ(clist_fill_linear_color_triangle(dev, &fa, &q0, &q1, &q2, c, c, c), 1);
    const draw_bytes b = list(1);
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(b[0], band_op_fill_trapezoid);
    cmd_trapezoid t{};
    t.num_components = 3;
    ASSERT_NE(cmd_get_trapezoid(b.data() + 1, b.data() + b.size(), &t), nullptr);
    EXPECT_EQ(t.options, cmd_trap_linear_color | cmd_trap_triangle);
    EXPECT_EQ(t.color_mask, 7u);
    EXPECT_EQ(t.colors[2][1], 1 << 30);
    EXPECT_TRUE(list(0).empty());
    EXPECT_TRUE(list(2).empty());
}

TEST_F(ClistDraw, PageRectangleGoesToEveryBand) {
    open(k_drawtest_mono);
    ASSERT_EQ(clist_fill_rectangle(dev, 1, 2, 3, 4, 1), 0);
    ASSERT_EQ(cmd_write_page_rect_cmd(cdev, band_op_fill_rect), 0);
    EXPECT_EQ(drawtest_list(cdev->writer.band_range_list), (draw_bytes{0x30, 0, 0, 0, 0}));
    for (int b = 0; b < cdev->nbands; ++b) EXPECT_EQ(band(b)->rect, cmd_rect{}) << "band " << b;
}

TEST_F(ClistDraw, ColorUsagePerBand) {
    open(k_drawtest_rgb);
    const kx_color_index red = 0xff0000;
    ASSERT_EQ(clist_fill_rectangle(dev, 0, 520, 100, 400, red), 0);   // bands 2 and 3
    ASSERT_EQ(clist_fill_rectangle(dev, 0, 10, 100, 10, 0xffffff), 0);
    for (int b = 0; b < cdev->nbands; ++b) {
        const bool red_band = b == 2 || b == 3;
        EXPECT_EQ(band(b)->colors_used.color_bits, red_band ? red : (b == 0 ? 0xffffffu : 0u)) << "band " << b;
        EXPECT_EQ(band(b)->complexity.color_flag != 0, red_band) << "band " << b;
    }
    // A slow raster operation marks its bands.
    const kx_color_index s[2] = {red, red};
    ASSERT_EQ(clist_strip_copy_rop(dev, nullptr, 0, 0, kx_no_bitmap_id, s, nullptr, nullptr, 0, 260, 50, 10, 0, 0,
                                   0x66),
              0);
    EXPECT_EQ(band(1)->colors_used.slow_rop, 1);
    EXPECT_NE(band(1)->complexity.rop_flag, 0);
    EXPECT_EQ(band(0)->colors_used.slow_rop, 0);
    EXPECT_EQ(band(1)->lop_state, 1);
    EXPECT_EQ(band(1)->lop, 0x66u);
}

// A release procedure that frees nothing, counting its calls.
int g_drawtest_releases = 0;
int drawtest_release(kx_device*, bool) {
    ++g_drawtest_releases;
    return 0;
}

TEST_F(ClistDraw, MemoryErrorsFlushAndRedoTheBand) {
    open(k_drawtest_mono);
    g_drawtest_releases = 0;
    cdev->free_up_bandlist_memory = drawtest_release;
    // A bitmap row larger than the whole command buffer cannot be granted:
    // a retryable memory error.  Nested, the error comes back at once.
    cdev->writer.error_is_retryable = 1;
    ++cdev->driver_call_nesting;
    const std::uint8_t bits[4] = {0xaa, 0x55, 0xaa, 0x55};
    const std::uint8_t* saved_cend = cdev->writer.cend;
    cdev->writer.cend = cdev->writer.cbuf + 33;   // a buffer with almost no room
    const int nested = clist_fill_rectangle(dev, 0, 0, 10, 10, 1);
    --cdev->driver_call_nesting;
    EXPECT_EQ(nested, kq_error_vmerror);
    EXPECT_GT(g_drawtest_releases, 0);
    // Not nested: released, flushed, and the band redone in a fresh buffer.
    g_drawtest_releases = 0;
    cdev->writer.cend = cdev->writer.cbuf + 33;
    cdev->writer.error_is_retryable = 1;
    ASSERT_EQ(clist_copy_mono(dev, bits, 0, 1, kx_no_bitmap_id, 3, 3, 8, 4, 0, 1), 0);
    EXPECT_GT(g_drawtest_releases, 0);
    EXPECT_EQ(cdev->writer.cend, saved_cend);
    // The band holds what a run without the failure records.
    const draw_bytes recovered = list(0);
    clist_reset_states(&cdev->writer);
    ASSERT_EQ(clist_copy_mono(dev, bits, 0, 1, kx_no_bitmap_id, 3, 3, 8, 4, 0, 1), 0);
    EXPECT_EQ(list(0), recovered);
}

TEST_F(ClistDraw, PageFillsCarryTheirColour) {
    open(k_drawtest_rgb);
    kx_device_color red;
    color_set_pure(&red, 0xff0000);
    kq_imager_state pis = clist_imager_state_initial();
    ASSERT_EQ(dev->procs.fillpage(dev, &pis, &red), 0);
    // The colour, then the page rectangle, once for all bands.
    const draw_bytes once = {band_op_extended, band_ext_drawing_color, 2, 9, 0, 0, 0, 0, 0, 0, 0xff, 0, 0,
                             band_op_fill_rect, 0, 0, 0, 0};
    EXPECT_EQ(drawtest_list(cdev->writer.band_range_list), once);
    for (int b = 0; b < cdev->nbands; ++b) {
        SCOPED_TRACE(b);
        EXPECT_TRUE(list(b).empty());
        EXPECT_EQ(band(b)->rect, (cmd_rect{0, 0, 0, 0}));
        // The band whose state carried the colour counts every colour a
        // drawing colour may produce; the others the page's colour.
        EXPECT_EQ(band(b)->colors_used.color_bits, b == 0 ? 0xffffffu : 0xff0000u);
        EXPECT_NE(band(b)->complexity.color_flag, 0);
    }
    // The same colour again: every band holds it, only the rectangle.
    ASSERT_EQ(dev->procs.fillpage(dev, &pis, &red), 0);
    draw_bytes twice = once;
    twice.insert(twice.end(), {band_op_fill_rect, 0, 0, 0, 0});
    EXPECT_EQ(drawtest_list(cdev->writer.band_range_list), twice);
    // A band drawn afterwards: the page is red from the first to the last line.
    ASSERT_EQ(dev->procs.fill_rectangle(dev, 10, 300, 5, 2, 0x0000ff), 0);
    for (const int y : {0, 255, 300, 1023}) {
        SCOPED_TRACE(y);
        std::vector<std::uint8_t> line(1600 * 3);
        std::uint8_t* data = nullptr;
        ASSERT_GE(kdev_prn_get_lines(dev, y, 1, line.data(), static_cast<std::uint32_t>(line.size()), &data,
                                     nullptr, nullptr),
                  0);
        const std::uint8_t* px = data ? data : line.data();
        EXPECT_EQ(px[0], 0xff);
        EXPECT_EQ(px[1], 0x00);
        EXPECT_EQ(px[3 * 1599], 0xff);
        if (y == 300) {
            EXPECT_EQ(px[3 * 12], 0x00);
            EXPECT_EQ(px[3 * 12 + 2], 0xff);
        }
    }
}

// A page fill after one band drew in another colour: band 0 still holds the
// page's colour, but the drawn band must get it back, or the fill paints that
// band in the drawing's colour.
TEST_F(ClistDraw, PageFillAfterABandsDrawingResendsItsColour) {
    open(k_drawtest_mono);
    kx_device_color white, black;
    color_set_pure(&white, 0);
    color_set_pure(&black, 1);
    kq_imager_state pis = clist_imager_state_initial();
    ASSERT_EQ(dev->procs.fillpage(dev, &pis, &white), 0);
    // A small black trapezoid in band 2 (rows 600 to 610) only.
    const kq_fixed_edge left{{10 * 256, 600 * 256}, {10 * 256, 610 * 256}};
    const kq_fixed_edge right{{50 * 256, 600 * 256}, {50 * 256, 610 * 256}};
    ASSERT_EQ(clist_fill_trapezoid(dev, &left, &right, 600 * 256, 610 * 256, 0, &black, lop_default), 0);
    ASSERT_FALSE(list(2).empty());
    ASSERT_TRUE(list(0).empty());
    ASSERT_EQ(dev->procs.fillpage(dev, &pis, &white), 0);
    // The colour goes to every band again, ahead of the page rectangle.
    const draw_bytes all = drawtest_list(cdev->writer.band_range_list);
    const draw_bytes tail = {band_op_extended, band_ext_drawing_color, 2, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                             band_op_fill_rect, 0, 0, 0, 0};
    const auto keep = static_cast<std::ptrdiff_t>(std::min(all.size(), tail.size()));
    EXPECT_EQ(draw_bytes(all.end() - keep, all.end()), tail);
    // Played back, the page is white, the trapezoid's rows included.
    for (const int y : {0, 600, 605, 1199}) {
        SCOPED_TRACE(y);
        std::vector<std::uint8_t> line(100);
        std::uint8_t* data = nullptr;
        ASSERT_GE(kdev_prn_get_lines(dev, y, 1, line.data(), static_cast<std::uint32_t>(line.size()), &data,
                                     nullptr, nullptr),
                  0);
        const std::uint8_t* px = data ? data : line.data();
        EXPECT_EQ(std::count(px, px + 100, 0), 100);
    }
}

TEST_F(ClistDraw, TrapezoidsWithTheirColour) {
    open(k_drawtest_mono);
    kx_device_color black;
    color_set_pure(&black, 1);
    const kq_fixed_edge left{{10 * 256, 10 * 256}, {5 * 256, 300 * 256}};
    const kq_fixed_edge right{{50 * 256, 10 * 256}, {60 * 256, 300 * 256}};
    ASSERT_EQ(clist_fill_trapezoid(dev, &left, &right, 10 * 256, 300 * 256 + 17, 0, &black, lop_default), 0);
    // Bands 0 and 1 each get the colour and the whole trapezoid.
    for (int b = 0; b < 2; ++b) {
        SCOPED_TRACE(b);
        const draw_bytes bytes = list(b);
        const draw_bytes color = {band_op_extended, band_ext_drawing_color, 2, 9, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        ASSERT_GT(bytes.size(), color.size() + 1);
        EXPECT_EQ(draw_bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(color.size())), color);
        ASSERT_EQ(bytes[color.size()], band_op_fill_trapezoid);
        cmd_trapezoid t{};
        t.num_components = 1;
        const std::uint8_t* end = bytes.data() + bytes.size();
        ASSERT_EQ(cmd_get_trapezoid(bytes.data() + color.size() + 1, end, &t), end);
        EXPECT_EQ(t.left_start_x, left.start.x);
        EXPECT_EQ(t.left_end_y, left.end.y);
        EXPECT_EQ(t.right_end_x, right.end.x);
        EXPECT_EQ(t.options, 0u);
        EXPECT_EQ(t.ybot, 10 * 256);
        EXPECT_EQ(t.ytop, 300 * 256 + 17);
    }
    EXPECT_TRUE(list(2).empty());
    // Rows outside the cropping range: nothing.
    cdev->cropping_min = 400;
    const std::size_t before = list(0).size();
    EXPECT_EQ(clist_fill_trapezoid(dev, &left, &right, 10 * 256, 300 * 256, 0, &black, lop_default), 0);
    EXPECT_EQ(list(0).size(), before);
    cdev->cropping_min = 0;
    // With swapped axes the rows are the edges' x extent: 600 .. 700 is band 2.
    const kq_fixed_edge sl{{600 * 256, 0}, {610 * 256, 20 * 256}};
    const kq_fixed_edge sr{{690 * 256, 0}, {700 * 256, 20 * 256}};
    ASSERT_EQ(clist_fill_trapezoid(dev, &sl, &sr, 0, 20 * 256, 1, &black, lop_default), 0);
    EXPECT_FALSE(list(2).empty());
    EXPECT_EQ(list(3).size(), 0u);
}

}  // namespace
}  // namespace corvane
