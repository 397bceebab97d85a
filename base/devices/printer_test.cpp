// Tests of the printer base: a small PBM writer prints through the page
// output sequence (copies, per-page files, buffered pages, write errors),
// and the scan-line access reads back what was drawn.
#include "base/devices/printer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/color/color_encode.h"
#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/device/mem_planar.h"
#include "base/param/c_param_list.h"
#include "base/param/param_list.h"
#include "base/stream/iodev.h"
#include "base/testing/test_env.h"
#include "base/testing/refusing_memory.h"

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
    // The buffer holds whatever its memory held: erased first, as a job does.
    ASSERT_EQ(dev->procs.fill_rectangle(dev, 0, 0, dev->width, dev->height, 0), 0);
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

// A null output name (empty, or "nul:" with anything after the colon)
// prints the page into the null device: output_page succeeds, the driver
// runs and no file is made.  "nul" without the colon is a file name.
TEST_F(Printer, NullOutputNamesPrintIntoNothing) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    for (const char* name : {"", "nul:", "nul:x", "nul"}) {
        SCOPED_TRACE(name);
        g_log = print_log{};
        make(k_pbm, name);
        ASSERT_EQ(kq_opendevice(dev), 1);
        EXPECT_EQ(dev->procs.output_page(dev, 2, 1), 0);
        EXPECT_EQ(g_log.pages, 2);
        EXPECT_EQ(dev->PageCount, 2);
        ASSERT_NE(dev->file, nullptr);
        EXPECT_EQ(kq_closedevice(dev), 0);
        EXPECT_EQ(dev->file, nullptr);
        // OpenOutputFile and a later page work the same way.
        dev->OpenOutputFile = true;
        ASSERT_EQ(kq_opendevice(dev), 1);
        EXPECT_EQ(dev->procs.output_page(dev, 1, 1), 0);
        EXPECT_EQ(kq_closedevice(dev), 0);
        rc_decrement(static_cast<kx_device*>(dev), "test");
        dev = nullptr;
    }
    ASSERT_EQ(chdir(cwd), 0);
    // Only "nul" was made ("nul:" made a file and "" failed with -22 before).
    EXPECT_TRUE(exists(path("nul")));
    EXPECT_FALSE(exists(path("nul:")));
    EXPECT_FALSE(exists(path("nul:x")));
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
    // Page memory holds whatever was there before: the page is painted
    // whole first, so that the pixels left of the rectangle are known.
    ASSERT_EQ(dev->procs.fill_rectangle(dev, 0, 0, dev->width, dev->height, 0xa0b0c0), 0);
    ASSERT_EQ(dev->procs.fill_rectangle(dev, 2, 1, 5, 2, 0x102030), 0);
    std::uint8_t line[120];
    ASSERT_EQ(kdev_prn_get_bits(dev, 2, line, nullptr), 0);
    EXPECT_EQ(line[6], 0x10);
    EXPECT_EQ(line[7], 0x20);
    EXPECT_EQ(line[8], 0x30);
    EXPECT_EQ(line[20], 0x30);   // the rectangle's last pixel
    EXPECT_EQ(line[3], 0xa0);
    EXPECT_EQ(line[4], 0xb0);
    EXPECT_EQ(line[5], 0xc0);
    EXPECT_EQ(line[21], 0xa0);   // right of it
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

// ---- Parameters and the banding decision ------------------------------------------

// Keys signalled as failing by put_params.
std::vector<std::pair<std::string, int>> g_signalled;
int record_signal(kq_param_list*, const char* key, int code) {
    g_signalled.emplace_back(key, code);
    return code;
}

// A parameter list being filled, then read by put_params with every
// signalled key recorded.
struct put_list {
    explicit put_list(kq_memory_t* mem) { kq_c_param_list_write(&list, mem); }
    ~put_list() { kq_c_param_list_release(&list); }
    put_list& b(const char* k, bool v) { param_write_bool(&list, k, &v); return *this; }
    put_list& i(const char* k, int v) { param_write_int(&list, k, &v); return *this; }
    put_list& l(const char* k, std::int64_t v) { param_write_long(&list, k, &v); return *this; }
    put_list& null(const char* k) { param_write_null(&list, k); return *this; }
    put_list& str(const char* k, const char* v) {
        const kq_param_string ps = {reinterpret_cast<const std::uint8_t*>(v),
                                    static_cast<std::uint32_t>(std::strlen(v)), 0};
        param_write_string(&list, k, &ps);
        return *this;
    }
    put_list& floats(const char* k, float a, float c) {
        const float v[2] = {a, c};
        param_write_float_values(&list, k, v, 2, 0);
        return *this;
    }
    int put(kx_device* dev) {
        kq_c_param_list_read(&list);
        procs = *list.procs;
        procs.signal_error = record_signal;
        list.procs = &procs;
        g_signalled.clear();
        return kdev_prn_put_params(dev, &list);
    }
    kq_c_param_list list;
    kq_param_list_procs procs{};
};

// The banding decision as seen through the seam, and a band list that
// opens only in a buffer of at least `band_list_needs` bytes.
struct seam_log {
    std::vector<bool> roads;
    std::vector<std::uint32_t> opens;
    std::uint32_t band_list_needs = 0;
};
seam_log g_seam;
void seam_road(kx_device_printer*, bool banded, std::uint64_t) { g_seam.roads.push_back(banded); }
int seam_open(kx_device_printer*, std::uint8_t*, std::uint32_t size, const prn_space_params*) {
    g_seam.opens.push_back(size);
    return size >= g_seam.band_list_needs ? 0 : kq_error_rangecheck;
}

const kx_device_printer k_big = kx_make_prn_prototype(
    sizeof(kx_device_printer), "bigtest", 5100, 6600, 600, 600,
    kx_make_color_info(1, 1, kx_cinfo_polarity_subtractive, 1, 0, 1, 0, 2, 0, "DeviceGray"),
    prn_std_procs, test_page_procs());

class PrinterParams : public Printer {
protected:
    void SetUp() override {
        Printer::SetUp();
        g_seam = seam_log{};
        kx_prn_banding_seam = {seam_road, nullptr};
        testing::refusing_memory_init(&refusing, env.mem(), &sizes);
    }
    void TearDown() override {
        kx_prn_banding_seam = {nullptr, nullptr};
        Printer::TearDown();
    }
    testing::refusing_memory refusing{};
    std::vector<std::uint32_t> sizes;
};

TEST_F(PrinterParams, RoundTripInOrder) {
    make(k_pbm);
    dev->Duplex_set = 1;
    put_list in(env.mem());
    in.l("MaxBitmap", 20000000).l("BufferSpace", 5000000).i("BandWidth", 100)
        .i("BandHeight", 50).l("BandBufferSpace", 3000000).i("NumRenderingThreads", 2)
        .b("OpenOutputFile", true).b("ReopenPerPage", true).b("PageUsesTransparency", true)
        .b("Duplex", true).str("OutputFile", "out%d.pbm");
    ASSERT_EQ(in.put(dev), 0);

    kq_c_param_list out;
    kq_c_param_list_write(&out, env.mem());
    ASSERT_EQ(kdev_prn_get_params(dev, &out), 0);
    kq_c_param_list_read(&out);
    const std::vector<std::string> mine = {
        "MaxBitmap",      "BufferSpace",    "BandWidth",          "BandHeight",
        "BandBufferSpace", "NumRenderingThreads", "OpenOutputFile", "ReopenPerPage",
        "PageUsesTransparency", "Duplex", "OutputFile"};
    std::vector<std::string> order;   // enumeration gives the newest first
    kq_param_enumerator_t e;
    param_init_enumerator(&e);
    kq_param_key_t key;
    while (out.procs->next_key(&out, &e, &key) == 0) {
        const std::string k(reinterpret_cast<const char*>(key.data), key.size);
        if (std::find(mine.begin(), mine.end(), k) != mine.end()) order.insert(order.begin(), k);
    }
    EXPECT_EQ(order, mine);

    // Everything written is accepted back by another device unchanged.
    kx_device_printer* first = dev;
    kx_device* d2 = nullptr;
    ASSERT_EQ(kq_copydevice(&d2, &k_pbm, env.mem()), 0);
    kx_device_printer* second = prn_dev(d2);
    second->Duplex_set = 0;
    ASSERT_EQ(kdev_prn_put_params(second, &out), 0);
    EXPECT_TRUE(prn_space_params_equal(second->space_params, first->space_params));
    EXPECT_EQ(second->num_render_threads_requested, 2);
    EXPECT_TRUE(second->OpenOutputFile && second->ReopenPerPage && second->PageUsesTransparency);
    EXPECT_EQ(second->Duplex_set, 1);
    EXPECT_TRUE(second->Duplex);
    EXPECT_STREQ(second->fname, "out%d.pbm");
    kq_c_param_list_release(&out);
    rc_decrement(d2, "test");
}

TEST_F(PrinterParams, ChecksSignalEveryKeyAndChangeNothing) {
    make(k_pbm);
    EXPECT_EQ(put_list(env.mem()).l("MaxBitmap", 9999).put(dev), kq_error_rangecheck);
    EXPECT_EQ(g_signalled, (std::vector<std::pair<std::string, int>>{{"MaxBitmap", -15}}));
    EXPECT_EQ(put_list(env.mem()).l("MaxBitmap", 10000).put(dev), 0);
    EXPECT_EQ(dev->space_params.MaxBitmap, 10000);

    EXPECT_EQ(put_list(env.mem())
                  .b("OpenOutputFile", true).l("MaxBitmap", 9999).i("BandHeight", -1)
                  .l("BufferSpace", 50000).str("OutputFile", "x.pbm").put(dev),
              kq_error_rangecheck);
    EXPECT_EQ(g_signalled, (std::vector<std::pair<std::string, int>>{{"MaxBitmap", -15},
                                                                     {"BandHeight", -15}}));
    EXPECT_FALSE(dev->OpenOutputFile);
    EXPECT_EQ(dev->space_params.MaxBitmap, 10000);
    EXPECT_EQ(dev->space_params.BufferSpace, kx_prn_default_buffer_space);
    EXPECT_STREQ(dev->fname, "");

    // Read-only space parameters accept only their current values.
    dev->space_params.params_are_read_only = 1;
    EXPECT_EQ(put_list(env.mem()).l("BufferSpace", 50000).put(dev), kq_error_rangecheck);
    EXPECT_EQ(put_list(env.mem()).l("BufferSpace", kx_prn_default_buffer_space).put(dev), 0);
    dev->space_params.params_are_read_only = 0;

    // A locked device keeps its output file.
    dev->LockSafetyParams = 1;
    EXPECT_EQ(put_list(env.mem()).str("OutputFile", "other.pbm").put(dev),
              kq_error_invalidaccess);
    EXPECT_STREQ(dev->fname, "");
    dev->LockSafetyParams = 0;
    // A job may not name a command.
    EXPECT_EQ(put_list(env.mem()).str("OutputFile", "|cat").put(dev),
              kq_error_invalidfileaccess);
    // The attribute dictionaries are read and ignored.
    put_list dicts(env.mem());
    for (const char* k : {"InputAttributes", "OutputAttributes"}) {
        kq_param_collection c{};
        ASSERT_EQ(dicts.list.procs->begin_xmit_collection(&dicts.list, k, &c,
                                                          kq_param_collection_dict), 0);
        int v = 1;
        param_write_int(c.list, "0", &v);
        dicts.list.procs->end_xmit_collection(&dicts.list, k, &c);
    }
    EXPECT_EQ(dicts.put(dev), 0);
}

TEST_F(PrinterParams, DuplexOnlyWhereTheDeviceHasIt) {
    make(k_pbm);
    const auto has_duplex = [&]() {
        kq_c_param_list out;
        kq_c_param_list_write(&out, env.mem());
        EXPECT_EQ(kdev_prn_get_params(dev, &out), 0);
        kq_c_param_list_read(&out);
        bool b = false;
        int code = param_read_bool(&out, "Duplex", &b);
        if (code == 0) code = b ? 2 : 3;
        else if (code < 0) code = param_read_null(&out, "Duplex") == 0 ? 4 : code;
        kq_c_param_list_release(&out);
        return code;   // 1 absent, 2 true, 3 false, 4 null
    };
    EXPECT_EQ(put_list(env.mem()).b("Duplex", true).put(dev), 0);
    EXPECT_FALSE(dev->Duplex);
    EXPECT_EQ(has_duplex(), 1);
    dev->Duplex_set = 0;
    EXPECT_EQ(has_duplex(), 4);
    EXPECT_EQ(put_list(env.mem()).b("Duplex", true).put(dev), 0);
    EXPECT_EQ(dev->Duplex_set, 1);
    EXPECT_EQ(has_duplex(), 2);
    EXPECT_EQ(put_list(env.mem()).null("Duplex").put(dev), 0);
    EXPECT_EQ(dev->Duplex_set, 0);
    EXPECT_EQ(put_list(env.mem()).i("Duplex", 1).put(dev), kq_error_typecheck);
}

// A 5100 x 6600 1-bit page (about 4.2 MB) is buffered; with MaxBitmap
// below that the decision is to band (and the page, lacking a band list,
// is buffered whole and still prints).
TEST_F(PrinterParams, BandingDecision) {
    make(k_big, path("big.pbm"));
    ASSERT_EQ(kq_opendevice(dev), 1);
    EXPECT_EQ(g_seam.roads, std::vector<bool>{false});
    kq_closedevice(dev);
    ASSERT_EQ(put_list(env.mem()).l("MaxBitmap", 4000000).put(dev), 0);
    g_seam.roads.clear();
    ASSERT_EQ(kq_opendevice(dev), 1);
    EXPECT_EQ(g_seam.roads, std::vector<bool>{true});
    EXPECT_TRUE(prn_is_banded(dev));
    ASSERT_EQ(dev->procs.fill_rectangle(dev, 5000, 6500, 100, 100, 1), 0);
    EXPECT_EQ(dev->procs.output_page(dev, 1, 1), 0);
    // Banding type 1 bands even a tiny page; type 2 never bands.
    kq_closedevice(dev);
    rc_decrement(static_cast<kx_device*>(dev), "test");
    make(k_pbm);
    dev->space_params.banding_type = kx_banding_always;
    g_seam.roads.clear();
    ASSERT_EQ(kq_opendevice(dev), 1);
    EXPECT_EQ(g_seam.roads, std::vector<bool>{true});
    kq_closedevice(dev);
    dev->space_params.banding_type = kx_banding_never;
    dev->space_params.MaxBitmap = 10000;
    dev->buffer_memory = &refusing;
    refusing.limit = 100;   // the page does not fit and may not band
    EXPECT_EQ(kq_opendevice(dev), kq_error_vmerror);
    EXPECT_EQ(dev->procs.open_device, kdev_prn_open);
    EXPECT_EQ(dev->orig_procs.open_device, nullptr);
}

// The band buffer: halved while memory refuses it (when not fixed), doubled
// while the band list does not fit (unless it was halved).
TEST_F(PrinterParams, BandBufferHalvingAndDoubling) {
    kx_prn_banding_seam.open_band_list = seam_open;
    make(k_big);
    dev->space_params.banding_type = kx_banding_always;
    dev->buffer_memory = &refusing;

    refusing.limit = 19999;
    ASSERT_EQ(kq_opendevice(dev), 1);
    EXPECT_TRUE(prn_is_banded(dev));
    EXPECT_EQ(sizes, (std::vector<std::uint32_t>{4000000, 2000000, 1000000, 500000, 250000,
                                                  125000, 62500, 31250, 15625}));
    EXPECT_EQ(g_seam.opens, std::vector<std::uint32_t>{15625});
    kq_closedevice(dev);

    // Nothing at all: the last size tried is the last one of at least 10000.
    sizes.clear();
    refusing.limit = 0;
    EXPECT_EQ(kq_opendevice(dev), kq_error_vmerror);
    EXPECT_EQ(sizes.back(), 15625u);

    // A fixed size is not halved.
    sizes.clear();
    dev->space_params.BandBufferSpace = 3000000;
    EXPECT_EQ(kq_opendevice(dev), kq_error_vmerror);
    EXPECT_EQ(sizes, std::vector<std::uint32_t>{3000000});
    dev->space_params.BandBufferSpace = 0;

    // Doubling until the band list opens.
    sizes.clear();
    g_seam.opens.clear();
    refusing.limit = ~std::uint64_t{0};
    g_seam.band_list_needs = 16000000;
    ASSERT_EQ(kq_opendevice(dev), 1);
    EXPECT_EQ(g_seam.opens, (std::vector<std::uint32_t>{4000000, 8000000, 16000000}));
    EXPECT_EQ(dev->buffer_space, 16000000);
    kq_closedevice(dev);

    // A halved buffer is never doubled.
    g_seam.opens.clear();
    refusing.limit = 3000000;
    EXPECT_EQ(kq_opendevice(dev), kq_error_rangecheck);
    EXPECT_EQ(g_seam.opens, std::vector<std::uint32_t>{2000000});
    EXPECT_EQ(dev->procs.open_device, kdev_prn_open);
}

TEST_F(PrinterParams, SizeChangesReallocate) {
    make(k_pbm, path("r%d.pbm"));
    ASSERT_EQ(kq_opendevice(dev), 1);
    // 200 x 30 points at 72 dpi.
    ASSERT_EQ(put_list(env.mem()).floats("PageSize", 200, 30).put(dev), 0);
    EXPECT_EQ(dev->width, 200);
    EXPECT_EQ(dev->height, 30);
    EXPECT_EQ(dev->is_open, 1);
    ASSERT_EQ(dev->procs.fill_rectangle(dev, 0, 0, 200, 30, 1), 0);
    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
    std::string pbm = slurp(path("r1.pbm"));
    ASSERT_EQ(pbm.size(), std::string("P4\n200 30\n").size() + 25u * 30);
    EXPECT_EQ(pbm.substr(0, 10), "P4\n200 30\n");
    EXPECT_EQ(static_cast<std::uint8_t>(pbm.back()), 0xff);

    ASSERT_EQ(put_list(env.mem()).floats("HWResolution", 144, 144).put(dev), 0);
    EXPECT_EQ(dev->width, 400);
    EXPECT_EQ(dev->height, 60);
    ASSERT_EQ(dev->procs.fill_rectangle(dev, 0, 0, 400, 60, 1), 0);
    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
    EXPECT_EQ(slurp(path("r2.pbm")).substr(0, 10), "P4\n400 60\n");

    // Transparency reallocates at the same size; an unchanged put does not.
    g_seam.roads.clear();
    ASSERT_EQ(put_list(env.mem()).b("PageUsesTransparency", true).put(dev), 0);
    EXPECT_EQ(g_seam.roads.size(), 1u);
    ASSERT_EQ(put_list(env.mem()).b("PageUsesTransparency", true).put(dev), 0);
    EXPECT_EQ(g_seam.roads.size(), 1u);
}

// A page memory reallocated by a parameter starts blank, whatever the old
// page held (a resized block keeps its bytes, a new band list renders
// nothing): the driver changes parameters between files with no erase by
// the interpreter after it.
TEST_F(PrinterParams, ReallocatedPageStartsBlank) {
    // 400 x 300 points make a page of 15000 bytes and more: banded under a
    // MaxBitmap of 10000.
    struct realloc_case {
        const char* what;
        void (*before)(put_list&);   // put while closed
        void (*change)(put_list&);   // put while open
        bool banded_before, banded_after;
        int width, height;
    };
    const realloc_case cases[] = {
        {"page size", [](put_list&) {}, [](put_list& l) { l.floats("PageSize", 120, 20); }, false, false, 120, 20},
        {"resolution", [](put_list&) {}, [](put_list& l) { l.floats("HWResolution", 144, 144); }, false, false,
         200, 40},
        {"full page to band list", [](put_list& l) { l.l("MaxBitmap", 10000); },
         [](put_list& l) { l.floats("PageSize", 400, 300); }, false, true, 400, 300},
        {"band list to full page", [](put_list& l) { l.l("MaxBitmap", 10000).floats("PageSize", 400, 300); },
         [](put_list& l) { l.l("MaxBitmap", 100000000); }, true, false, 400, 300},
        {"band list, resolution", [](put_list& l) { l.l("MaxBitmap", 10000).floats("PageSize", 400, 300); },
         [](put_list& l) { l.floats("HWResolution", 90, 90); }, true, true, 500, 375},
    };
    for (const realloc_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string stem = dir + "/b" + std::to_string(&c - cases);
        make(k_pbm, stem + "-%d.pbm");
        put_list before(env.mem());
        c.before(before);
        ASSERT_EQ(before.put(dev), 0);
        ASSERT_EQ(kq_opendevice(dev), 1);
        ASSERT_EQ(prn_is_banded(dev), c.banded_before);
        // A page black to its edges, printed and not erased.
        ASSERT_EQ(dev->procs.fill_rectangle(dev, 0, 0, dev->width, dev->height, 1), 0);
        ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
        put_list change(env.mem());
        c.change(change);
        ASSERT_EQ(change.put(dev), 0);
        ASSERT_EQ(prn_is_banded(dev), c.banded_after);
        ASSERT_EQ(dev->width, c.width);
        ASSERT_EQ(dev->height, c.height);
        ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
        const std::string header = "P4\n" + std::to_string(c.width) + " " + std::to_string(c.height) + "\n";
        const std::string pbm = slurp(stem + "-2.pbm");
        ASSERT_EQ(pbm.substr(0, header.size()), header);
        EXPECT_TRUE(pbm.substr(header.size()) ==
                    std::string(static_cast<std::size_t>((c.width + 7) / 8) * c.height, '\0'));
        kq_closedevice(dev);
        rc_decrement(static_cast<kx_device*>(dev), "test");
        dev = nullptr;
    }
}

TEST_F(PrinterParams, FailedReallocationKeepsTheOldPage) {
    make(k_pbm, path("k%d.pbm"));
    dev->buffer_memory = &refusing;
    dev->space_params.banding_type = kx_banding_never;
    ASSERT_EQ(kq_opendevice(dev), 1);
    refusing.limit = 100000;
    EXPECT_EQ(put_list(env.mem()).floats("PageSize", 2000, 2000).put(dev), kq_error_vmerror);
    EXPECT_EQ(dev->is_open, 1);
    EXPECT_EQ(dev->width, 100);
    EXPECT_EQ(dev->height, 20);
    EXPECT_EQ(dev->MediaSize[0], 100);   // the size reported is the page's
    ASSERT_EQ(dev->procs.fill_rectangle(dev, 0, 0, 100, 20, 1), 0);
    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
    EXPECT_EQ(slurp(path("k1.pbm")).substr(0, 10), "P4\n100 20\n");

    // When the old settings fail too, the device is closed, not half made.
    refusing.limit = 10;
    EXPECT_EQ(put_list(env.mem()).floats("PageSize", 2000, 2000).put(dev), kq_error_vmerror);
    EXPECT_EQ(dev->is_open, 0);
    EXPECT_EQ(dev->procs.open_device, kdev_prn_open);
    EXPECT_EQ(dev->orig_procs.open_device, nullptr);
}

// Sizes are 64-bit: a page of 2^32 bytes or more is banded and a band
// buffer of 2^32 bytes refused, never allocated at a truncated size.
TEST_F(PrinterParams, HugePagesAreRefused) {
    const kx_device_printer k_huge = kx_make_prn_prototype(
        sizeof(kx_device_printer), "hugetest", 70000, 70000, 600, 600,
        kx_make_color_info(3, 3, kx_cinfo_polarity_additive, 24, kx_cinfo_no_gray_index, 255,
                           255, 256, 256, "DeviceRGB"),
        rgb_procs(), test_page_procs());
    make(k_huge);
    dev->buffer_memory = &refusing;
    dev->space_params.MaxBitmap = std::int64_t{1} << 40;
    // The full page is never asked for: the page is banded.
    ASSERT_EQ(kq_opendevice(dev), 1);
    EXPECT_TRUE(prn_is_banded(dev));
    EXPECT_EQ(sizes, std::vector<std::uint32_t>{4000000});
    kq_closedevice(dev);
    sizes.clear();
    kx_prn_banding_seam.open_band_list = seam_open;
    dev->space_params.BandBufferSpace = std::int64_t{1} << 32;
    dev->space_params.banding_type = kx_banding_always;
    EXPECT_EQ(kq_opendevice(dev), kq_error_vmerror);
    EXPECT_TRUE(sizes.empty());
}

}  // namespace
}  // namespace corvane
