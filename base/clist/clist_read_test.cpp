// The band-list reader: lines rendered band by band on demand, the band held
// in the buffer reused, get_bits over several bands answered piece by piece,
// saved pages printed together, and banded printers' parameters.
#include "base/clist/clist_read.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/device/get_bits.h"
#include "base/devices/printer.h"
#include "base/param/c_param_list.h"
#include "base/stream/iodev.h"
#include "base/testing/refusing_memory.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

std::vector<std::vector<std::uint8_t>> g_rdtest_printed;
int rdtest_print_lines(kx_device_printer* pdev, std::FILE*) {
    const std::uint32_t raster = kx_device_raster(pdev, false);
    std::vector<std::uint8_t> line(raster);
    for (int y = 0; y < pdev->height; ++y) {
        const int code = kdev_prn_get_bits(pdev, y, line.data(), nullptr);
        if (code < 0) return code;
        g_rdtest_printed.push_back(line);
    }
    return 0;
}

// 80 x 100 pixels at 10 dpi: 10 bytes a line.
const kx_device_printer k_rdtest_mono = kx_make_prn_prototype(
    sizeof(kx_device_printer), "rdmono", 80, 100, 10, 10,
    kx_make_color_info(1, 1, kx_cinfo_polarity_subtractive, 1, 0, 1, 0, 2, 0, "DeviceGray"), prn_std_procs,
    prn_default_page_procs(rdtest_print_lines));
const kx_device_printer k_rdtest_longname = kx_make_prn_prototype(
    sizeof(kx_device_printer), "rdlongname", 80, 100, 10, 10,
    kx_make_color_info(1, 1, kx_cinfo_polarity_subtractive, 1, 0, 1, 0, 2, 0, "DeviceGray"), prn_std_procs,
    prn_default_page_procs(rdtest_print_lines));

class ClistRead : public testing::env_fixture {
protected:
    void SetUp() override {
        ASSERT_EQ(kq_iodev_init(env.mem()), 0);
        g_rdtest_printed.clear();
    }
    void TearDown() override {
        if (bdev) cdev->buf_procs.destroy_buf_device(bdev);
        if (dev) {
            kq_closedevice(dev);
            rc_decrement(static_cast<kx_device*>(dev), "test");
        }
        kq_iodev_finit(env.mem());
        env_fixture::TearDown();
    }
    void open(const kx_device_printer& proto, int band_height) {
        kx_device* d = nullptr;
        ASSERT_EQ(kq_copydevice(&d, &proto, env.mem()), 0);
        dev = prn_dev(d);
        dev->space_params.banding_type = kx_banding_always;
        dev->space_params.BandHeight = band_height;
        std::strcpy(dev->fname, "nul:");
        ASSERT_EQ(kq_opendevice(dev), 1);
        ASSERT_TRUE(prn_is_banded(dev));
        cdev = clist_dev(dev);
    }
    // Each line y gets a fill of y + 1 pixels from the left.
    void draw_staircase() {
        erase();
        for (int y = 0; y < dev->height; ++y) ASSERT_EQ(dev->procs.fill_rectangle(dev, 0, y, (y % 80) + 1, 1, 1), 0);
    }
    // Pages start erased, as the interpreters erase them.
    void erase() { ASSERT_EQ(dev->procs.fill_rectangle(dev, 0, 0, dev->width, dev->height, 0), 0); }
    static std::vector<std::uint8_t> staircase_line(int y) {
        std::vector<std::uint8_t> line(10, 0);
        const int n = (y % 80) + 1;
        for (int x = 0; x < n; ++x) line[static_cast<std::size_t>(x / 8)] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
        return line;
    }
    void make_band_device() {
        ASSERT_EQ(clist_close_writer_and_init_reader(cdev), 0);
        ASSERT_EQ(cdev->buf_procs.create_buf_device(&bdev, dev, 0, nullptr, env.mem(), nullptr), 0);
    }
    kx_device_printer* dev = nullptr;
    kx_device_clist* cdev = nullptr;
    kx_device* bdev = nullptr;
};

TEST_F(ClistRead, LinesComeFromTheBandHeldInTheBuffer) {
    open(k_rdtest_mono, 16);
    draw_staircase();
    make_band_device();
    auto* mdev = static_cast<kx_device_memory*>(bdev);
    int my = -1;
    EXPECT_EQ(clist_rasterize_lines(dev, dev->height, 5, bdev, nullptr, &my), 0);
    EXPECT_EQ(clist_rasterize_lines(dev, -1, 5, bdev, nullptr, &my), kq_error_rangecheck);
    ASSERT_EQ(clist_rasterize_lines(dev, 0, 10, bdev, nullptr, &my), 10);
    EXPECT_EQ(my, 0);
    for (int y = 0; y < 10; ++y) {
        EXPECT_EQ(std::vector<std::uint8_t>(mdev->line_ptrs[y], mdev->line_ptrs[y] + 10), staircase_line(y)) << y;
    }
    // Mark line 6 in the buffer: a band rendered again would lose the mark.
    mdev->line_ptrs[6][9] = 0x5a;
    ASSERT_EQ(clist_rasterize_lines(dev, 5, 16, bdev, nullptr, &my), 11);
    EXPECT_EQ(mdev->line_ptrs[1][9], 0x5a);   // line 6, the buffer now starting at line 5
    EXPECT_EQ(mdev->line_ptrs[0][0], staircase_line(5)[0]);
    // The caller asks again from line 16: band 1 is rendered.
    ASSERT_EQ(clist_rasterize_lines(dev, 16, 10, bdev, nullptr, &my), 10);
    EXPECT_EQ(std::vector<std::uint8_t>(mdev->line_ptrs[3], mdev->line_ptrs[3] + 10), staircase_line(19));
    // The last band is short: 100 = 6 x 16 + 4.
    EXPECT_EQ(clist_rasterize_lines(dev, 97, 10, bdev, nullptr, &my), 3);
}

TEST_F(ClistRead, GetBitsAcrossBandsIsAnsweredInPieces) {
    open(k_rdtest_mono, 16);
    draw_staircase();
    // Lines 16..63: three bands, into the caller's buffer at their rows.
    std::vector<std::uint8_t> buffer(48 * 10, 0xee);
    std::uint8_t* actual = nullptr;
    std::uint32_t actual_raster = 0;
    ASSERT_GE(kdev_prn_get_lines(dev, 16, 48, buffer.data(), 10, &actual, &actual_raster, nullptr), 0);
    ASSERT_EQ(actual, buffer.data());
    ASSERT_EQ(actual_raster, 10u);
    for (int i = 0; i < 48; ++i) {
        EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin() + i * 10, buffer.begin() + i * 10 + 10),
                  staircase_line(16 + i))
            << "line " << 16 + i;
    }
    // Outside the page and empty.
    kq_int_rect outside = {{0, 90}, {80, 101}};
    kx_get_bits_params params{};
    params.options = GETBITS_COLORS_NATIVE | GETBITS_PACKING_CHUNKY | GETBITS_RETURN_COPY;
    params.data[0] = buffer.data();
    EXPECT_EQ(dev->procs.get_bits_rectangle(dev, &outside, &params, nullptr), kq_error_rangecheck);
    kq_int_rect empty = {{0, 20}, {80, 20}};
    EXPECT_EQ(dev->procs.get_bits_rectangle(dev, &empty, &params, nullptr), 0);
}

TEST_F(ClistRead, PagesPrintAndTheNextPageStartsEmpty) {
    open(k_rdtest_mono, 7);
    draw_staircase();
    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
    ASSERT_EQ(g_rdtest_printed.size(), 100u);
    for (int y = 0; y < 100; ++y) {
        EXPECT_EQ(g_rdtest_printed[static_cast<std::size_t>(y)], staircase_line(y)) << y;
    }
    EXPECT_LT(cdev->ymin, 0);   // writing again
    g_rdtest_printed.clear();
    erase();
    ASSERT_EQ(dev->procs.fill_rectangle(dev, 8, 50, 8, 1, 1), 0);
    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
    ASSERT_EQ(g_rdtest_printed.size(), 100u);
    EXPECT_EQ(g_rdtest_printed[50][1], 0xff);
    EXPECT_EQ(g_rdtest_printed[49], std::vector<std::uint8_t>(10, 0));
    // Colours used: only band 50/7 = 7 drew.
    kx_color_index used = 0;
    int slow = 0, start = 0;
    ASSERT_EQ(dev->procs.fill_rectangle(dev, 8, 50, 8, 1, 1), 0);
    EXPECT_GT(kdev_prn_colors_used(dev, 0, 7, &used, &slow, &start), 0);
    EXPECT_EQ(used, 0u);
    EXPECT_GT(kdev_prn_colors_used(dev, 49, 2, &used, &slow, &start), 0);
    EXPECT_EQ(used, 1u);
}

TEST_F(ClistRead, SavedPagesRenderTogetherInOrder) {
    open(k_rdtest_longname, 16);
    saved_band_page page{};
    EXPECT_EQ(kdev_prn_save_page(dev, &page, 1), kq_error_limitcheck);
    kq_closedevice(dev);
    rc_decrement(static_cast<kx_device*>(dev), "test");
    dev = nullptr;

    open(k_rdtest_mono, 16);
    saved_band_page pages[2] = {};
    erase();
    ASSERT_EQ(dev->procs.fill_rectangle(dev, 0, 10, 80, 60, 1), 0);
    ASSERT_EQ(kdev_prn_save_page(dev, &pages[0], 1), 0);
    // The second page clears part of what the first drew: played after it.
    ASSERT_EQ(dev->procs.fill_rectangle(dev, 0, 40, 80, 10, 0), 0);
    ASSERT_EQ(kdev_prn_save_page(dev, &pages[1], 1), 0);
    const placed_band_page placed[2] = {{&pages[0], 0, 0}, {&pages[1], 0, 0}};
    const placed_band_page wrong[1] = {{&pages[0], 0, 5}};
    EXPECT_EQ(kdev_prn_render_pages(dev, wrong, 1), kq_error_rangecheck);
    ASSERT_EQ(kdev_prn_render_pages(dev, placed, 2), 0);
    ASSERT_EQ(g_rdtest_printed.size(), 100u);
    EXPECT_EQ(g_rdtest_printed[9], std::vector<std::uint8_t>(10, 0));
    EXPECT_EQ(g_rdtest_printed[10], std::vector<std::uint8_t>(10, 0xff));
    EXPECT_EQ(g_rdtest_printed[39], std::vector<std::uint8_t>(10, 0xff));
    EXPECT_EQ(g_rdtest_printed[40], std::vector<std::uint8_t>(10, 0));
    EXPECT_EQ(g_rdtest_printed[50], std::vector<std::uint8_t>(10, 0xff));
    EXPECT_EQ(g_rdtest_printed[70], std::vector<std::uint8_t>(10, 0));
}

// 80 x 100 pixels of 24 bits, for plane reads.
const kx_device_printer k_rdtest_rgb = kx_make_prn_prototype(
    sizeof(kx_device_printer), "rdrgb", 80, 100, 10, 10,
    kx_make_color_info(3, 3, kx_cinfo_polarity_additive, 24, kx_cinfo_no_gray_index, 255, 255, 256, 256, "DeviceRGB"),
    prn_std_procs, prn_default_page_procs(rdtest_print_lines));

kx_color_index rdtest_rgb_ink(int y) {
    return (static_cast<kx_color_index>(y * 37 & 0xff) << 16) | (static_cast<kx_color_index>(y * 11 & 0xff) << 8) |
           static_cast<kx_color_index>(y * 5 & 0xff);
}

// The buffer device lines are read through is kept from one request to the
// next: every answer must still come from the band and the kind of read
// asked for, whether the band changed, a plane was read in between, or a
// request spans bands.
TEST_F(ClistRead, LinesReadOneByOneFollowBandsAndPlanes) {
    open(k_rdtest_rgb, 16);
    ASSERT_EQ(dev->procs.fill_rectangle(dev, 0, 0, 80, 100, 0xffffff), 0);
    for (int y = 0; y < 100; ++y) ASSERT_EQ(dev->procs.fill_rectangle(dev, 0, y, y % 80 + 1, 1, rdtest_rgb_ink(y)), 0);
    const auto chunky = [](int y) {
        std::vector<std::uint8_t> line(240, 0xff);
        const kx_color_index c = rdtest_rgb_ink(y);
        for (int x = 0; x <= y % 80; ++x) {
            line[static_cast<std::size_t>(x) * 3] = static_cast<std::uint8_t>(c >> 16);
            line[static_cast<std::size_t>(x) * 3 + 1] = static_cast<std::uint8_t>(c >> 8);
            line[static_cast<std::size_t>(x) * 3 + 2] = static_cast<std::uint8_t>(c);
        }
        return line;
    };
    // A plane is rendered into the band buffer over the first lines of the
    // chunky band: the band's first line is read right after it.
    struct step {
        int y, lines;
        bool plane;   // the middle component alone (index 1: green)
    };
    const step steps[] = {
        {20, 1, false}, {21, 1, false}, {17, 1, true},  {16, 1, false}, {40, 1, false}, {5, 1, false},
        {41, 1, false}, {33, 1, true},  {32, 1, false}, {30, 21, false}, {31, 1, false}, {99, 1, false},
    };
    for (const step& st : steps) {
        std::vector<std::uint8_t> buffer(static_cast<std::size_t>(st.lines) * 240, 0xee);
        std::uint8_t* actual = nullptr;
        std::uint32_t actual_raster = 0;
        kx_render_plane_t plane{};
        if (st.plane) {
            ASSERT_EQ(kx_render_plane_init(&plane, dev, 1), 0);
        }
        ASSERT_GE(kdev_prn_get_lines(dev, st.y, st.lines, buffer.data(), 240, &actual, &actual_raster,
                                     st.plane ? &plane : nullptr),
                  0)
            << st.y;
        ASSERT_NE(actual, nullptr);
        for (int i = 0; i < st.lines; ++i) {
            const std::uint8_t* row = actual + static_cast<std::size_t>(i) * actual_raster;
            const std::vector<std::uint8_t> want = chunky(st.y + i);
            if (st.plane) {
                std::vector<std::uint8_t> green(80);
                for (std::size_t x = 0; x < 80; ++x) green[x] = want[x * 3 + 1];
                EXPECT_EQ(std::vector<std::uint8_t>(row, row + 80), green) << "plane, line " << st.y + i;
            } else {
                EXPECT_EQ(std::vector<std::uint8_t>(row, row + 240), want) << "line " << st.y + i;
            }
        }
    }
}

// A banded printer's band list forwards its parameters to the printer
// itself: reading and writing them answers once.
TEST_F(ClistRead, BandedPrinterParameters) {
    kx_device* d = nullptr;
    ASSERT_EQ(kq_copydevice(&d, &k_rdtest_mono, env.mem()), 0);
    dev = prn_dev(d);
    dev->space_params.banding_type = kx_banding_always;
    dev->space_params.BandHeight = 16;
    dev->clist_disable_mask = clist_disable_pass_thru_params;   // parameters in every page
    std::strcpy(dev->fname, "nul:");
    ASSERT_EQ(kq_opendevice(dev), 1);
    cdev = clist_dev(dev);
    kq_c_param_list list;
    kq_c_param_list_write(&list, env.mem());
    EXPECT_GE(dev->procs.get_params(dev, &list), 0);
    kq_c_param_list_read(&list);
    EXPECT_GE(dev->procs.put_params(dev, &list), 0);
    kq_c_param_list_release(&list);
    EXPECT_TRUE(prn_is_banded(dev));
    draw_staircase();
    ASSERT_EQ(clist_close_writer_and_init_reader(cdev), 0);
    EXPECT_EQ(clist_setup_params(dev), 0);   // band 0's parameter list applied
    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);   // played back with its parameters
    ASSERT_EQ(g_rdtest_printed.size(), 100u);
    EXPECT_EQ(g_rdtest_printed[99], staircase_line(99));
}

// A band list opened over a printer answers for the printer's parameters
// with the printer's own procedures (its target is the printer itself).
TEST_F(ClistRead, TheBandListOfAPrinterKeepsItsParameters) {
    kx_device* d = nullptr;
    ASSERT_EQ(kq_copydevice(&d, &k_rdtest_mono, env.mem()), 0);
    dev = prn_dev(d);
    const kx_device_procs saved = dev->procs;
    std::vector<std::uint8_t> buffer(400000);
    prn_space_params space = dev->space_params;
    space.BandHeight = 16;
    ASSERT_EQ(clist_open_band_list(dev, buffer.data(), static_cast<std::uint32_t>(buffer.size()), &space), 0);
    cdev = clist_dev(dev);
    EXPECT_EQ(dev->procs.get_params, saved.get_params);
    EXPECT_EQ(dev->procs.put_params, saved.put_params);
    kq_c_param_list list;
    kq_c_param_list_write(&list, env.mem());
    EXPECT_GE(dev->procs.get_params(dev, &list), 0);
    kq_c_param_list_read(&list);
    EXPECT_GE(dev->procs.put_params(dev, &list), 0);
    kq_c_param_list_release(&list);
    EXPECT_EQ(clist_put_current_params(cdev), 0);
    clist_close(dev);
    dev->procs = saved;
}

// A 600-dpi letter page of 24 bits (100,980,000 bytes whole) prints from
// a band buffer of exactly the default BufferSpace with memory that refuses
// any block larger than half the page.
std::uint64_t g_rdtest_sum = 0;
int rdtest_sum_lines(kx_device_printer* pdev, std::FILE*) {
    std::vector<std::uint8_t> line(kx_device_raster(pdev, false));
    for (int y = 0; y < pdev->height; ++y) {
        std::uint8_t* actual = nullptr;
        const int code = kdev_prn_get_bits(pdev, y, line.data(), &actual);
        if (code < 0) return code;
        // The first pixel of every line, and the pixel at x = y / 2.
        g_rdtest_sum += actual[0] + actual[static_cast<std::size_t>(y / 2) * 3 + 2];
    }
    return 0;
}
const kx_device_printer k_rdtest_letter = kx_make_prn_prototype(
    sizeof(kx_device_printer), "rdletter", 5100, 6600, 600, 600,
    kx_make_color_info(3, 3, kx_cinfo_polarity_additive, 24, kx_cinfo_no_gray_index, 255, 255, 256, 256, "DeviceRGB"),
    prn_std_procs, prn_default_page_procs(rdtest_sum_lines));

TEST_F(ClistRead, ALetterPageOf24BitsPrintsFromTheBandBuffer) {
    std::vector<std::uint32_t> sizes;
    testing::refusing_memory refusing{};
    testing::refusing_memory_init(&refusing, env.mem(), &sizes);
    refusing.limit = 50000000;
    kx_device* d = nullptr;
    ASSERT_EQ(kq_copydevice(&d, &k_rdtest_letter, env.mem()), 0);
    dev = prn_dev(d);
    dev->buffer_memory = &refusing;
    std::strcpy(dev->fname, "nul:");
    ASSERT_EQ(kq_opendevice(dev), 1);
    ASSERT_TRUE(prn_is_banded(dev));
    EXPECT_EQ(dev->buffer_space, 4000000);
    for (std::uint32_t n : sizes) EXPECT_LT(n, 50000000u);
    ASSERT_EQ(dev->procs.fill_rectangle(dev, 0, 0, 5100, 6600, 0xffffff), 0);
    // A diagonal of blue (low byte 0x80) one pixel per two lines.
    for (int y = 0; y < 6600; y += 2) ASSERT_EQ(dev->procs.fill_rectangle(dev, y / 2, y, 1, 2, 0x000080), 0);
    g_rdtest_sum = 0;
    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
    EXPECT_EQ(g_rdtest_sum, 6598u * 0xff + 6600u * 0x80);   // pixel 0 is blue on lines 0 and 1
    for (std::uint32_t n : sizes) EXPECT_LT(n, 50000000u);
    kq_closedevice(dev);
}

}  // namespace
}  // namespace corvane
