// Tests of the printer base: a small PBM writer prints through the page
// output sequence (copies, per-page files, buffered pages, write errors),
// and the scan-line access reads back what was drawn.
#include "base/devices/printer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/color/color_encode.h"
#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/device/mem_planar.h"
#include "base/param/c_param_list.h"
#include "base/param/param_list.h"
#include "base/stream/iodev.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

// What the test driver saw.
struct print_log {
    int pages = 0;
    std::vector<std::int64_t> page_counts;   // PageCount at each print_page
    int buffer_page_result = -1;
    int buffered = 0;
};
print_log g_log;

// A raw PBM writer: the header, then every line as get_bits returns it.
int pbm_print_page(kx_device_printer* pdev, std::FILE* file) {
    g_log.pages++;
    g_log.page_counts.push_back(pdev->PageCount);
    std::fprintf(file, "P4\n%d %d\n", pdev->width, pdev->height);
    std::vector<std::uint8_t> line(kx_device_raster(pdev, true));
    const std::uint32_t n = kx_device_raster(pdev, false);
    for (int y = 0; y < pdev->height; ++y) {
        const int code = kdev_prn_get_bits(pdev, y, line.data(), nullptr);
        if (code < 0) return code;
        std::fwrite(line.data(), 1, n, file);
    }
    return 0;
}

int test_buffer_page(kx_device_printer*, std::FILE*, int) {
    if (g_log.buffer_page_result >= 0) g_log.buffered++;
    return g_log.buffer_page_result;
}

prn_page_procs test_page_procs() {
    prn_page_procs p = prn_default_page_procs(pbm_print_page);
    p.buffer_page = test_buffer_page;
    return p;
}

const kx_device_printer k_pbm = kx_make_prn_prototype(
    sizeof(kx_device_printer), "pbmtest", 100, 20, 72, 72,
    kx_make_color_info(1, 1, kx_cinfo_polarity_subtractive, 1, 0, 1, 0, 2, 0, "DeviceGray"),
    prn_std_procs, test_page_procs());

bool g_use_planar = false;

kx_device_procs rgb_procs() {
    kx_device_procs p = prn_std_procs;
    p.open_device = [](kx_device* dev) { return kdev_prn_open_planar(dev, g_use_planar); };
    p.map_rgb_color = kx_default_rgb_map_rgb_color;
    p.map_color_rgb = kx_default_rgb_map_color_rgb;
    return p;
}
const kx_device_printer k_rgb = kx_make_prn_prototype(
    sizeof(kx_device_printer), "rgbtest", 40, 6, 72, 72,
    kx_make_color_info(3, 3, kx_cinfo_polarity_additive, 24, kx_cinfo_no_gray_index, 255, 255,
                       256, 256, "DeviceRGB"),
    rgb_procs(), test_page_procs());

const kx_device_printer k_cmyk = kx_make_prn_prototype(
    sizeof(kx_device_printer), "cmyktest", 10, 4, 72, 72,
    kx_make_color_info(4, 4, kx_cinfo_polarity_subtractive, 32, 3, 255, 255, 256, 256,
                       "DeviceCMYK"),
    prn_std_procs, test_page_procs());

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f) std::fclose(f);
    return f != nullptr;
}

class Printer : public testing::env_fixture {
protected:
    void SetUp() override {
        g_log = print_log{};
        ASSERT_EQ(kq_iodev_init(env.mem()), 0);
        char tmpl[] = "/tmp/corvane_prn_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        if (dev) {
            kq_closedevice(dev);
            rc_decrement(static_cast<kx_device*>(dev), "test");
        }
        kq_iodev_finit(env.mem());
        std::system(("rm -rf " + dir).c_str());
        env_fixture::TearDown();
    }
    kx_device_printer* make(const kx_device_printer& proto, const std::string& file = "") {
        kx_device* d = nullptr;
        EXPECT_EQ(kq_copydevice(&d, &proto, env.mem()), 0);
        dev = prn_dev(d);
        std::snprintf(dev->fname, sizeof dev->fname, "%s", file.c_str());
        return dev;
    }
    std::string path(const char* name) const { return dir + "/" + name; }

    std::string dir;
    kx_device_printer* dev = nullptr;
};

// The printer opens as a memory device over a full-page buffer and comes
// back with its own procedures when closed.
TEST_F(Printer, FullPageInPlaceAndBack) {
    make(k_pbm, path("a.pbm"));
    ASSERT_EQ(kq_opendevice(dev), 1);
    EXPECT_FALSE(prn_is_banded(dev));
    EXPECT_EQ(dev->procs.fill_rectangle, mem_mono_fill_rectangle);
    EXPECT_EQ(dev->procs.output_page, kdev_prn_output_page);
    EXPECT_EQ(dev->procs.close_device, kdev_prn_close);
    EXPECT_EQ(dev->procs.map_rgb_color, kx_default_b_w_map_rgb_color);
    EXPECT_EQ(dev->orig_procs.open_device, kdev_prn_open);
    EXPECT_EQ(prn_as_memory(dev)->raster, 16u);
    EXPECT_EQ(dev->file, nullptr);   // opened at the first page
    ASSERT_EQ(kq_closedevice(dev), 0);
    EXPECT_EQ(dev->procs.open_device, kdev_prn_open);
    EXPECT_NE(dev->procs.fill_rectangle, mem_mono_fill_rectangle);
    EXPECT_EQ(dev->orig_procs.open_device, nullptr);
    // OpenOutputFile opens the file with the device.
    dev->OpenOutputFile = true;
    ASSERT_EQ(kq_opendevice(dev), 1);
    EXPECT_NE(dev->file, nullptr);
    EXPECT_EQ(kdev_prn_file_is_new(dev), 1);
}

// A printed page is the page drawn: the PBM written holds the rectangle.
TEST_F(Printer, PrintsTheDrawnPage) {
    make(k_pbm, path("page.pbm"));
    ASSERT_EQ(kq_opendevice(dev), 1);
    ASSERT_EQ(dev->procs.fill_rectangle(dev, 8, 2, 16, 3, 1), 0);
    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
    EXPECT_EQ(dev->PageCount, 1);
    ASSERT_NE(dev->file, nullptr);   // the name has no page number: still open
    std::fflush(dev->file);
    const std::string pbm = slurp(path("page.pbm"));
    const std::string header = "P4\n100 20\n";
    ASSERT_EQ(pbm.size(), header.size() + 13u * 20);
    for (int y = 0; y < 20; ++y)
        for (int b = 0; b < 13; ++b) {
            const auto v = static_cast<std::uint8_t>(pbm[header.size() + y * 13 + b]);
            const bool in_rows = y >= 2 && y < 5;
            EXPECT_EQ(v, in_rows && (b == 1 || b == 2) ? 0xff : 0) << y << "," << b;
        }
}

TEST_F(Printer, NoCopiesWithFlushOpensAndPrintsNothing) {
    make(k_pbm, path("none.pbm"));
    ASSERT_EQ(kq_opendevice(dev), 1);
    EXPECT_EQ(dev->procs.output_page(dev, 0, 1), 0);
    EXPECT_EQ(g_log.pages, 0);
    EXPECT_EQ(dev->file, nullptr);
    EXPECT_FALSE(exists(path("none.pbm")));
    EXPECT_EQ(dev->PageCount, 0);
}

TEST_F(Printer, BufferedPageReturnsOneAndKeepsTheFileOpen) {
    make(k_pbm, path("buf%d.pbm"));
    ASSERT_EQ(kq_opendevice(dev), 1);
    g_log.buffer_page_result = 0;
    EXPECT_EQ(dev->procs.output_page(dev, 1, 0), 1);
    EXPECT_EQ(g_log.buffered, 1);
    EXPECT_EQ(g_log.pages, 0);
    EXPECT_NE(dev->file, nullptr);   // not closed per page although "%d"
    EXPECT_EQ(dev->PageCount, 1);
    // A driver that does not keep the page prints it.
    g_log.buffer_page_result = -1;
    EXPECT_EQ(dev->procs.output_page(dev, 1, 0), 0);
    EXPECT_EQ(g_log.pages, 1);
    EXPECT_EQ(dev->file, nullptr);
}

TEST_F(Printer, CopiesGoToTheirOwnFiles) {
    make(k_pbm, path("p%d.pbm"));
    ASSERT_EQ(kq_opendevice(dev), 1);
    dev->PageCount = 4;
    ASSERT_EQ(dev->procs.output_page(dev, 3, 1), 0);
    EXPECT_EQ(g_log.pages, 3);
    EXPECT_EQ(g_log.page_counts, (std::vector<std::int64_t>{4, 5, 4}));
    EXPECT_EQ(dev->PageCount, 7);
    for (const char* f : {"p5.pbm", "p6.pbm", "p7.pbm"})
        EXPECT_EQ(slurp(path(f)).substr(0, 10), "P4\n100 20\n") << f;
    EXPECT_FALSE(exists(path("p8.pbm")));
    EXPECT_EQ(dev->file, nullptr);
}

// Lost writes are reported: a full device fails the flush, the copy loop
// and the close of the file.
TEST_F(Printer, WriteAndCloseErrors) {
    if (!exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    make(k_pbm, "/dev/full");
    ASSERT_EQ(kq_opendevice(dev), 1);
    EXPECT_EQ(dev->procs.output_page(dev, 1, 1), kq_error_ioerror);
    // Between copies the flush fails: PageCount stays where it was.
    const std::int64_t before = dev->PageCount;
    EXPECT_EQ(dev->procs.output_page(dev, 2, 1), kq_error_ioerror);
    EXPECT_EQ(dev->PageCount, before);
    // A close that cannot write the buffered bytes is an error.
    kq_closedevice(dev);
    dev->ReopenPerPage = true;
    ASSERT_EQ(kq_opendevice(dev), 1);
    ASSERT_EQ(kdev_prn_open_printer(dev, true), 0);
    std::fputs("data", dev->file);
    EXPECT_EQ(kdev_prn_close_printer(dev), kq_error_ioerror);
    EXPECT_EQ(dev->file, nullptr);
}

TEST_F(Printer, ScanLines) {
    make(k_pbm);
    ASSERT_EQ(kq_opendevice(dev), 1);
    ASSERT_EQ(dev->procs.fill_rectangle(dev, 0, 0, 100, 20, 1), 0);
    // Dirt after the last pixel of every line.
    kx_device_memory* m = prn_as_memory(dev);
    for (int y = 0; y < 20; ++y) m->line_ptrs[y][12] = 0xff;
    std::uint8_t line[16];
    ASSERT_EQ(kdev_prn_get_bits(dev, 3, line, nullptr), 0);
    EXPECT_EQ(line[11], 0xff);
    EXPECT_EQ(line[12], 0xf0);
    std::uint8_t* actual = nullptr;
    ASSERT_EQ(kdev_prn_get_bits(dev, 4, line, &actual), 0);
    ASSERT_NE(actual, nullptr);
    EXPECT_EQ(actual[12], 0xf0);

    std::uint8_t lines[13 * 3 + 5];
    EXPECT_EQ(kdev_prn_copy_scan_lines(dev, 0, lines, 12), 0);
    EXPECT_EQ(kdev_prn_copy_scan_lines(dev, 0, lines, sizeof lines), 3);
    EXPECT_EQ(lines[12], 0xf0);
    EXPECT_EQ(lines[25], 0xf0);
    EXPECT_EQ(kdev_prn_copy_scan_lines(dev, 19, lines, sizeof lines), 1);

    std::vector<std::uint8_t> block(16 * 4);
    std::uint8_t* data = nullptr;
    std::uint32_t raster = 0;
    for (const auto& [y, h] : std::vector<std::pair<int, int>>{{-1, 2}, {19, 2}, {0, -1}, {0, 21}})
        EXPECT_EQ(kdev_prn_get_lines(dev, y, h, block.data(), 16, &data, &raster, nullptr),
                  kq_error_rangecheck)
            << y << "," << h;
    ASSERT_GE(kdev_prn_get_lines(dev, 16, 4, block.data(), 16, &data, &raster, nullptr), 0);
    ASSERT_NE(data, nullptr);
    EXPECT_GE(raster, 13u);
    EXPECT_EQ(data[0], 0xff);
    EXPECT_EQ(data[3 * raster + 11], 0xff);

    std::uint8_t rows[2 * 13];
    std::memset(rows, 0xff, sizeof rows);
    kdev_prn_clear_trailing_bits(rows, 13, 2, dev);
    EXPECT_EQ(rows[12], 0xf0);
    EXPECT_EQ(rows[25], 0xf0);
    EXPECT_EQ(rows[11], 0xff);

    kx_color_index used = 0;
    int slow = 7, start = -1;
    EXPECT_EQ(kdev_prn_colors_used(dev, 0, 5, &used, &slow, &start), 20);
    EXPECT_EQ(used, 1u);
    EXPECT_EQ(start, 0);
    EXPECT_EQ(slow, 7);

    // No margins: every line prints; a bottom margin of 2 points at 72 dpi
    // (the matrix flips y) takes two lines.
    EXPECT_EQ(kdev_prn_print_scan_lines(dev), 20);
    dev->HWMargins[1] = 2;
    EXPECT_EQ(kdev_prn_print_scan_lines(dev), 18);
}

TEST_F(Printer, RenderPlanes) {
    make(k_cmyk);
    kx_render_plane_t plane{};
    ASSERT_EQ(kx_render_plane_init(&plane, dev, 0), 0);
    EXPECT_EQ(plane.depth, 8);
    EXPECT_EQ(plane.shift, 24);
    EXPECT_EQ(plane.index, 0);
    ASSERT_EQ(kx_render_plane_init(&plane, dev, 3), 0);
    EXPECT_EQ(plane.shift, 0);
    EXPECT_EQ(kx_render_plane_init(&plane, dev, 4), kq_error_rangecheck);
    EXPECT_EQ(kx_render_plane_init(&plane, dev, -1), kq_error_rangecheck);

    // One plane of the page read through get_lines.
    ASSERT_EQ(kq_opendevice(dev), 1);
    ASSERT_EQ(dev->procs.fill_rectangle(dev, 0, 0, 10, 4, 0x11223344), 0);
    ASSERT_EQ(kx_render_plane_init(&plane, dev, 1), 0);
    std::uint8_t buf[16 * 2];
    std::uint8_t* data = nullptr;
    std::uint32_t raster = 0;
    ASSERT_GE(kdev_prn_get_lines(dev, 1, 2, buf, 16, &data, &raster, &plane), 0);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data[0], 0x22);
    EXPECT_EQ(data[raster + 9], 0x22);
}

// "UsePlanarBuffer": a 24-bit page becomes three 8-bit planes; drawing and
// reading back give the chunky pixels.
TEST_F(Printer, PlanarBuffers) {
    make(k_rgb);
    g_use_planar = true;
    ASSERT_EQ(kq_opendevice(dev), 1);
    g_use_planar = false;
    EXPECT_EQ(dev->printer_procs.create_buf_device, kdev_prn_create_buf_planar);
    kx_device_memory* m = prn_as_memory(dev);
    ASSERT_EQ(m->plane_count, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(m->planes[i].depth, 8);
        EXPECT_EQ(m->planes[i].shift, 16 - 8 * i);
    }
    ASSERT_EQ(dev->procs.fill_rectangle(dev, 2, 1, 5, 2, 0x102030), 0);
    std::uint8_t line[120];
    ASSERT_EQ(kdev_prn_get_bits(dev, 2, line, nullptr), 0);
    EXPECT_EQ(line[6], 0x10);
    EXPECT_EQ(line[7], 0x20);
    EXPECT_EQ(line[8], 0x30);
    EXPECT_EQ(line[3], 0x00);
    // A band buffer of the device is planar too.
    kx_device* band = nullptr;
    ASSERT_EQ(dev->printer_procs.create_buf_device(&band, dev, 0, nullptr, env.mem(), nullptr), 0);
    EXPECT_EQ(static_cast<kx_device_memory*>(band)->plane_count, 3);
    kx_device_buf_space_t space{};
    ASSERT_EQ(dev->printer_procs.size_buf_device(&space, dev, nullptr, 4), 0);
    EXPECT_EQ(space.raster, 40u);   // one 8-bit plane of 40 pixels
    ASSERT_EQ(dev->printer_procs.setup_buf_device(band, nullptr, 40, nullptr, 0, 0, 4), 0);
    dev->printer_procs.destroy_buf_device(band);
}

// The key is read only where there are planes to make.
TEST_F(Printer, UsePlanarBufferParameter) {
    const auto put = [&](kx_device_printer* d, bool* flag, auto&& write) {
        kq_c_param_list list;
        kq_c_param_list_write(&list, env.mem());
        write(&list);
        kq_c_param_list_read(&list);
        const int code = kdev_prn_put_params_planar(d, &list, flag);
        kq_c_param_list_release(&list);
        return code;
    };
    const auto as_int = [](kq_c_param_list* l) {
        int v = 1;
        param_write_int(l, "UsePlanarBuffer", &v);
    };
    const auto as_true = [](kq_c_param_list* l) {
        bool v = true;
        param_write_bool(l, "UsePlanarBuffer", &v);
    };
    bool flag = false;
    make(k_pbm);
    EXPECT_GE(put(dev, &flag, as_int), 0);   // not read: no type error
    EXPECT_GE(put(dev, &flag, as_true), 0);
    EXPECT_FALSE(flag);
    rc_decrement(static_cast<kx_device*>(dev), "test");
    make(k_rgb);
    EXPECT_EQ(put(dev, &flag, as_int), kq_error_typecheck);
    EXPECT_FALSE(flag);
    EXPECT_GE(put(dev, &flag, as_true), 0);
    EXPECT_TRUE(flag);

    kq_c_param_list out;
    kq_c_param_list_write(&out, env.mem());
    ASSERT_GE(kdev_prn_get_params_planar(dev, &out, &flag), 0);
    kq_c_param_list_read(&out);
    bool got = false;
    EXPECT_EQ(param_read_bool(&out, "UsePlanarBuffer", &got), 0);
    EXPECT_TRUE(got);
    kq_c_param_list_release(&out);
}

}  // namespace
}  // namespace corvane
