// Tests of the BMP devices: the header fields, and the files read back by
// netpbm's bmptopnm.
#include "base/devices/bmp/bmp_device.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/core/errors.h"
#include "base/devices/file_device_fixture.h"

namespace corvane {
namespace {

// Checks the BMP devices by drawing on them, printing, and examining the finished file. One group
// of checks reads header fields and pixels at fixed offsets with le32_at and le16_at; the other
// has bmptopnm decode the file and compares the result with the drawing. The fixture adds
// page_rgb(), which turns the device's own pixels into the expected RGB, and draw_pattern(), which
// fills a page with coloured rectangles. Both need an open device.
std::uint32_t le32_at(const std::string& f, std::size_t p) {
    std::uint32_t v = 0;
    // The cast matters where char is signed: without it a byte such as 0xff would extend to all
    // ones and spoil the bytes gathered so far.
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(f[p + i]);
    return v;
}
unsigned le16_at(const std::string& f, std::size_t p) {
    return static_cast<std::uint8_t>(f[p]) | static_cast<std::uint8_t>(f[p + 1]) << 8;
}

class BmpDevices : public testing::file_device_fixture {
protected:
    // The page as 8-bit RGB through the device's map_color_rgb.
    std::string page_rgb() {
        const int depth = dev->color_info.depth;
        std::vector<std::uint8_t> line(kx_device_raster(dev, true) + 8);
        std::string out;
        for (int y = 0; y < dev->height; ++y) {
            // The printer may redirect data to its own storage, so pixels are read through data
            // and not line.
            std::uint8_t* data = line.data();
            EXPECT_EQ(kdev_prn_get_bits(dev, y, line.data(), &data), 0);
            for (int x = 0; x < dev->width; ++x) {
                kx_color_index pix = 0;
                if (depth >= 8) {
                    for (int i = 0; i < depth / 8; ++i) pix = pix << 8 | data[x * (depth / 8) + i];
                } else {
                    const int bit = x * depth;
                    // Pixels are packed from the high bits down: at depth 4, x = 1 starts at bit 4
                    // and shifts by 8 - 4 - 4 = 0, the low nibble.
                    pix = (data[bit / 8] >> (8 - depth - bit % 8)) & ((1u << depth) - 1);
                }
                kx_color_value v[3];
                dev->procs.map_color_rgb(dev, pix, v);
                for (int i = 0; i < 3; ++i) out.push_back(static_cast<char>(v[i] >> 8));
            }
        }
        return out;
    }
    void draw_pattern() {
        const int depth = dev->color_info.depth;
        const kx_color_index top = (kx_color_index{1} << depth) - 1;
        ASSERT_EQ(dev->procs.fill_rectangle(dev, 0, 0, dev->width, dev->height, 0), 0);
        // The rectangles step right and down, and the last one, at (24, 8) and 13 x 3, ends
        // exactly at the corner of a 37 x 11 page. The mask keeps each colour within the depth:
        // for i = 0 at depth 1, 5 & 1 = 1.
        for (int i = 0; i < 9; ++i)
            ASSERT_EQ(dev->procs.fill_rectangle(
                          dev, 3 * i, i, 5 + i, 3,
                          (static_cast<kx_color_index>(i) * 0x9e3779b97f4a7c15ull + 5) & top),
                      0);
    }
};

TEST_F(BmpDevices, BmpmonoDefaultPage) {
    make(kq_bmpmono_device, path("m.bmp"));
    ASSERT_EQ(kq_opendevice(dev), 1);
    ASSERT_EQ(dev->procs.fill_rectangle(dev, 0, 0, 612, 792, 0), 0);
    ASSERT_EQ(dev->procs.fill_rectangle(dev, 0, 0, 8, 1, 1), 0);   // top row, black
    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);   // a second page follows the first
    const std::string f = finish(path("m.bmp"));
    // Headers, two palette entries, then rows of 612 bits = 77 bytes, padded to 80.
    const std::size_t one = 54 + 8 + 80 * 792;
    ASSERT_EQ(f.size(), 2 * one);
    EXPECT_EQ(f.substr(0, 2), "BM");
    EXPECT_EQ(le32_at(f, 2), one);
    EXPECT_EQ(le32_at(f, 10), 62u);
    EXPECT_EQ(le32_at(f, 14), 40u);
    EXPECT_EQ(le32_at(f, 18), 612u);
    EXPECT_EQ(le32_at(f, 22), 792u);
    EXPECT_EQ(le16_at(f, 26), 1u);
    EXPECT_EQ(le16_at(f, 28), 1u);
    EXPECT_EQ(le32_at(f, 30), 0u);
    EXPECT_EQ(le32_at(f, 34), 80u * 792);
    EXPECT_EQ(le32_at(f, 38), 2835u);
    EXPECT_EQ(le32_at(f, 42), 2835u);
    EXPECT_EQ(f.substr(54, 8), std::string("\xff\xff\xff\0\0\0\0\0", 8));   // white, black
    // Bottom-up: the page's top row is the file's last; its pad bytes are 0.
    EXPECT_EQ(f.substr(one - 80, 2), std::string("\xff\x00", 2));
    EXPECT_EQ(f.substr(one - 3, 3), std::string(3, '\0'));
    EXPECT_EQ(f.substr(62, 1), std::string(1, '\0'));
    EXPECT_EQ(f.substr(one, 2), "BM");
}

// bmptopnm reads each device's file back as the page.
TEST_F(BmpDevices, FilesReadBackByNetpbm) {
    for (const kx_device_printer* proto : {&kq_bmpmono_device, &kq_bmpgray_device,
                                           &kq_bmp16_device, &kq_bmp256_device,
                                           &kq_bmp16m_device}) {
        SCOPED_TRACE(proto->name);
        const std::string file = path("f.bmp");
        make(*proto, file);
        // Unpadded rows are 5 bytes at 1 bit, 19 at 4, 37 at 8 and 111 at 24, so different pad
        // lengths are met.
        ASSERT_EQ(put_size(37, 11), 0);   // odd widths: every row padded
        ASSERT_EQ(kq_opendevice(dev), 1);
        draw_pattern();
        // Taken from the device rather than the file, so a wrong palette, row order or padding
        // shows up as a difference.
        const std::string expect = page_rgb();
        ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
        finish(file);
        // bmptopnm chooses its output format by the image; ppmtoppm turns whichever it is into PPM
        // for ppm_pixels.
        auto [status, ppm] = testing::run("bmptopnm " + file + " 2>/dev/null | ppmtoppm");
        ASSERT_EQ(status, 0);
        int w = 0, h = 0;
        const std::string pixels = testing::ppm_pixels(ppm, &w, &h);
        EXPECT_EQ(w, 37);
        EXPECT_EQ(h, 11);
        // Compared inside EXPECT_TRUE so that a failure does not print the binary strings.
        EXPECT_TRUE(pixels == expect);
    }
    // A red bmp16m pixel is stored blue, green, red.
    make(kq_bmp16m_device, path("r.bmp"));
    ASSERT_EQ(put_size(1, 1), 0);
    ASSERT_EQ(kq_opendevice(dev), 1);
    const kx_color_value red[3] = {65535, 0, 0};
    ASSERT_EQ(dev->procs.fill_rectangle(dev, 0, 0, 1, 1, dev->procs.map_rgb_color(dev, red)), 0);
    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
    const std::string f = finish(path("r.bmp"));
    // 54 header bytes and one 3-byte pixel padded to 4.
    ASSERT_EQ(f.size(), 58u);
    EXPECT_EQ(f.substr(54), std::string("\x00\x00\xff\x00", 4));
}

// bmpsep8: four 8-bit gray images, cyan, magenta, yellow, black.
TEST_F(BmpDevices, SeparationsInColorantOrder) {
    make(kq_bmpsep8_device, path("s.bmp"));
    ASSERT_EQ(put_size(5, 3), 0);
    ASSERT_EQ(kq_opendevice(dev), 1);
    const kx_color_value cmyk[4] = {0x1010, 0x8080, 0xc0c0, 0xffff};
    ASSERT_EQ(dev->procs.fill_rectangle(dev, 0, 0, 5, 3, 0), 0);
    ASSERT_EQ(dev->procs.fill_rectangle(dev, 1, 0, 1, 1, dev->procs.map_cmyk_color(dev, cmyk)), 0);
    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
    const std::string f = finish(path("s.bmp"));
    // 54 header bytes and 256 * 4 of palette make 1078; the 5-byte rows are padded to 8.
    const std::size_t image = 1078 + 8 * 3;
    ASSERT_EQ(f.size(), 4 * image);
    const std::uint8_t ink[4] = {0x10, 0x80, 0xc0, 0xff};
    for (int p = 0; p < 4; ++p) {
        SCOPED_TRACE(p);
        const std::size_t at = p * image;
        EXPECT_EQ(f.substr(at, 2), "BM");
        EXPECT_EQ(le32_at(f, at + 10), 1078u);
        EXPECT_EQ(le16_at(f, at + 28), 8u);
        // Palette: index 0 white, 255 black.
        EXPECT_EQ(static_cast<std::uint8_t>(f[at + 54]), 0xff);
        EXPECT_EQ(static_cast<std::uint8_t>(f[at + 54 + 4 * 255]), 0x00);
        // The top row is last; pixel 1 holds this colorant's ink.
        EXPECT_EQ(static_cast<std::uint8_t>(f[at + 1078 + 2 * 8 + 1]), ink[p]);
        EXPECT_EQ(static_cast<std::uint8_t>(f[at + 1078 + 2 * 8]), 0);
    }
    auto [status, pgm] = testing::run("bmptopnm " + path("s.bmp") + " 2>/dev/null");
    EXPECT_EQ(status, 0);
    // P5 is raw PGM, which ends in its pixels, top row first. The 5 x 3 image is the last 15
    // bytes, and offset 1 in them is the drawn pixel, here from the cyan image.
    EXPECT_EQ(pgm.substr(0, 2), "P5");
    // More ink is darker: cyan 0x10 reads back as 0xef.
    EXPECT_EQ(static_cast<std::uint8_t>(pgm[pgm.size() - 15 + 1]), 0xef);

    // bmpsep1: 1-bit planes, four images of 4 + 8 + 4 * 3 bytes... read back.
    make(kq_bmpsep1_device, path("s1.bmp"));
    ASSERT_EQ(put_size(37, 3), 0);
    ASSERT_EQ(kq_opendevice(dev), 1);
    ASSERT_EQ(dev->procs.fill_rectangle(dev, 0, 0, 37, 3, 0), 0);
    // 8 is binary 1000: cyan is the top bit of the 4-bit pixel, and the other three planes stay
    // empty.
    ASSERT_EQ(dev->procs.fill_rectangle(dev, 0, 0, 3, 3, 8), 0);   // cyan
    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
    const std::string g = finish(path("s1.bmp"));
    // Each image is 54 + 8 header and palette bytes and three rows of 37 bits, 5 bytes padded to
    // 8.
    EXPECT_EQ(g.size(), 4u * (62 + 8 * 3));
    auto [s1, pbm] = testing::run("bmptopnm " + path("s1.bmp") + " 2>/dev/null | ppmtoppm");
    EXPECT_EQ(s1, 0);
    int w = 0, h = 0;
    const std::string px = testing::ppm_pixels(pbm, &w, &h);
    ASSERT_EQ(px.size(), 3u * 37 * 3);
    EXPECT_EQ(px.substr(0, 9), std::string(9, '\0'));           // cyan: black in its image
    EXPECT_EQ(px.substr(9, 3), std::string(3, '\xff'));
}

// The header's 32-bit sizes cannot describe a huge page.
TEST_F(BmpDevices, OversizedPageIsRefused) {
    make(kq_bmp16m_device, path("big.bmp"));
    std::FILE* f = std::tmpfile();
    // Set straight on the device, which is never opened here, so no page of that size has to be
    // allocated.
    dev->width = 70000;
    dev->height = 70000;
    EXPECT_EQ(write_bmp_header(dev, f), kq_error_limitcheck);
    // The size test comes before the first write, so a refused page leaves the file empty.
    EXPECT_EQ(std::ftell(f), 0);
    std::fclose(f);
    dev->width = 612;
    dev->height = 792;
}

}  // namespace
}  // namespace corvane
