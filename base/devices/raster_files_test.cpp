// Tests of the raster file devices: raw bitmaps (parameters and the rows
// written), PCX (the run-length coder, and files read back by netpbm's
// pcxtoppm) and PNG (pngcheck, pngtopnm and libpng's reader as oracles).
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/devices/file_device_fixture.h"
#include "base/devices/pcx/pcx_device.h"
#include "base/devices/png/png_device.h"
#include "base/devices/raw/bit_device.h"
#include "base/param/c_param_list.h"
#include "base/param/param_list.h"
#include "base/stream/iodev.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using testing::run;
using testing::slurp;

// The pixel data of a binary PNM image (P4, P5 or P6 with maxval 255).
std::string pnm_pixels(const std::string& pnm, int* w = nullptr, int* h = nullptr) {
    std::istringstream in(pnm);
    std::string magic;
    int width = 0, height = 0, maxval = 1;
    in >> magic >> width >> height;
    if (magic != "P4") in >> maxval;
    in.get();
    if (w) *w = width;
    if (h) *h = height;
    return pnm.substr(static_cast<std::size_t>(in.tellg()));
}

struct png_chunk {
    std::string type;
    std::string data;
};
// The chunks of every PNG stream in a file, one list per stream.
std::vector<std::vector<png_chunk>> png_streams(const std::string& file) {
    std::vector<std::vector<png_chunk>> streams;
    std::size_t pos = 0;
    const auto be32 = [&](std::size_t p) {
        return static_cast<std::uint32_t>(static_cast<std::uint8_t>(file[p])) << 24 |
               static_cast<std::uint32_t>(static_cast<std::uint8_t>(file[p + 1])) << 16 |
               static_cast<std::uint32_t>(static_cast<std::uint8_t>(file[p + 2])) << 8 |
               static_cast<std::uint8_t>(file[p + 3]);
    };
    while (pos + 8 <= file.size() && file.compare(pos + 1, 3, "PNG") == 0) {
        pos += 8;
        streams.emplace_back();
        for (;;) {
            if (pos + 12 > file.size()) return streams;
            const std::uint32_t len = be32(pos);
            png_chunk c{file.substr(pos + 4, 4), file.substr(pos + 8, len)};
            pos += 12 + len;
            streams.back().push_back(c);
            if (c.type == "IEND") break;
        }
    }
    return streams;
}

using RasterFiles = testing::file_device_fixture;

// ---- Raw bitmaps ------------------------------------------------------------------------------

TEST_F(RasterFiles, BitValuesSetTheDepth) {
    make(kq_bitrgb_device, path("x.raw"));
    EXPECT_EQ(dev->color_info.depth, 4);
    EXPECT_EQ(plist(env.mem()).i("GrayValues", 256).put(dev), 0);
    EXPECT_EQ(dev->color_info.depth, 24);
    EXPECT_EQ(dev->color_info.max_color, 255u);
    EXPECT_EQ(plist(env.mem()).i("RedValues", 65536).put(dev), 0);
    EXPECT_EQ(dev->color_info.depth, 48);
    const kx_device_color_info before = dev->color_info;
    EXPECT_EQ(plist(env.mem()).i("GrayValues", 3).i("FirstLine", 4).put(dev),
              kq_error_rangecheck);
    EXPECT_EQ(std::memcmp(&before, &dev->color_info, sizeof before), 0);
    EXPECT_EQ(static_cast<bit_printer*>(dev)->FirstLine, 0);

    // The gray and CMYK layouts.
    make(kq_bitcmyk_device, path("c.raw"));
    EXPECT_EQ(plist(env.mem()).i("GrayValues", 256).put(dev), 0);
    EXPECT_EQ(dev->color_info.depth, 32);
    EXPECT_EQ(dev->procs.map_cmyk_color, cmyk_8bit_map_cmyk_color);
    make(kq_bit_device, path("g.raw"));
    EXPECT_EQ(plist(env.mem()).i("GrayValues", 16).put(dev), 0);
    EXPECT_EQ(dev->color_info.depth, 4);
}

TEST_F(RasterFiles, ForceMonoClosesOnlyOnAChange) {
    make(kq_bitcmyk_device, path("m.raw"));
    ASSERT_EQ(kq_opendevice(dev), 1);
    EXPECT_EQ(plist(env.mem()).i("ForceMono", 1).put(dev), 0);
    EXPECT_EQ(dev->is_open, 0);   // the layout changed
    EXPECT_EQ(dev->color_info.num_components, 1);
    ASSERT_EQ(kq_opendevice(dev), 1);
    EXPECT_EQ(plist(env.mem()).i("ForceMono", 1).put(dev), 0);
    EXPECT_EQ(dev->is_open, 1);
    EXPECT_EQ(plist(env.mem()).i("ForceMono", 2).put(dev), kq_error_rangecheck);

    kq_c_param_list out;
    kq_c_param_list_write(&out, env.mem());
    ASSERT_EQ(dev->procs.get_params(dev, &out), 0);
    kq_c_param_list_read(&out);
    int fm = -1, comps = 0;
    EXPECT_EQ(param_read_int(&out, "ForceMono", &fm), 0);
    EXPECT_EQ(fm, 1);
    // The colour model is reported with its natural components.
    kq_param_string pcm{};
    EXPECT_EQ(param_read_name(&out, "ProcessColorModel", &pcm) == 0 ||
                  param_read_string(&out, "ProcessColorModel", &pcm) == 0,
              true);
    (void)comps;
    kq_c_param_list_release(&out);
}

// Rows are written from FirstLine to LastLine, downwards when LastLine is
// smaller; the null file gets no rows.
TEST_F(RasterFiles, FirstAndLastLine) {
    make(kq_bitrgb_device, path("rows.raw"));
    ASSERT_EQ(plist(env.mem()).i("GrayValues", 256).put(dev), 0);
    ASSERT_EQ(put_size(8, 16), 0);
    ASSERT_EQ(kq_opendevice(dev), 1);
    for (int y = 0; y < 16; ++y) ASSERT_EQ(dev->procs.fill_rectangle(dev, 0, y, 8, 1, rgb(y, 1, 2)), 0);
    ASSERT_EQ(plist(env.mem()).i("FirstLine", 10).i("LastLine", 5).put(dev), 0);
    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
    std::fflush(dev->file);
    const std::string raw = slurp(path("rows.raw"));
    ASSERT_EQ(raw.size(), 6u * 24);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(static_cast<int>(raw[i * 24]), 10 - i);
        EXPECT_EQ(static_cast<int>(raw[i * 24 + 23]), 2);
    }
    // Negative lines count from 0; both 0 means every row.
    ASSERT_EQ(plist(env.mem()).i("FirstLine", -3).i("LastLine", -1).put(dev), 0);
    EXPECT_EQ(static_cast<bit_printer*>(dev)->FirstLine, 0);

    // "nul" (here in a scratch directory) and "/dev/null": no rows.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    make(kq_bitrgb_device, "nul");
    ASSERT_EQ(kq_opendevice(dev), 1);
    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
    kq_closedevice(dev);
    EXPECT_EQ(slurp(path("nul")).size(), 0u);
    make(kq_bitrgbtags_device, "nul");
    ASSERT_EQ(put_size(5, 3), 0);
    ASSERT_EQ(kq_opendevice(dev), 1);
    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
    kq_closedevice(dev);
    EXPECT_EQ(slurp(path("nul")), "P6\n5 3\n255\n");
    ASSERT_EQ(chdir(cwd), 0);
    make(kq_bitrgb_device, "/dev/null");
    ASSERT_EQ(kq_opendevice(dev), 1);
    EXPECT_EQ(dev->procs.output_page(dev, 1, 1), 0);
}

TEST_F(RasterFiles, TagsAndPutImage) {
    make(kq_bitrgbtags_device, path("t.ppm"));
    ASSERT_EQ(put_size(6, 4), 0);
    ASSERT_EQ(kq_opendevice(dev), 1);
    ASSERT_EQ(dev->procs.fill_rectangle(dev, 0, 0, 6, 4, rgb(255, 255, 255)), 0);
    // Planes of a 4 x 3 block placed at (-2, -1): only its on-page part lands.
    std::uint8_t r[12], g[12], b[12], t[12];
    for (int i = 0; i < 12; ++i) r[i] = i, g[i] = 100 + i, b[i] = 200 + i, t[i] = 7;
    const std::uint8_t* planes[4] = {r, g, b, t};
    EXPECT_EQ(bit_put_image(dev, planes, 3, -2, -1, 4, 3, 4, 12, -1, 3), 3);
    EXPECT_EQ(bit_put_image(dev, planes, 3, 0, 0, 4, 3, 4, 12, 3, 3), 0);   // alpha plane 3: not taken
    EXPECT_EQ(bit_put_image(dev, planes, 4, 0, 0, 4, 3, 4, 12, -1, 3), -1);
    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
    std::fflush(dev->file);
    const std::string f = slurp(path("t.ppm"));
    const std::string hdr = "P6\n6 4\n255\n";
    ASSERT_EQ(f.substr(0, hdr.size()), hdr);
    const auto px = [&](int x, int y, int c) {
        return static_cast<std::uint8_t>(f[hdr.size() + (y * 6 + x) * 4 + c]);
    };
    // Source pixel (2, 1) = index 6 lands on page (0, 0).
    EXPECT_EQ(px(0, 0, 0), 7);
    EXPECT_EQ(px(0, 0, 1), 6);
    EXPECT_EQ(px(0, 0, 2), 106);
    EXPECT_EQ(px(1, 1, 3), 211);
    EXPECT_EQ(px(2, 0, 1), 255);   // outside the block
}

// A wide block (whole groups of 16 pixels and a tail) placed partly off
// the left edge lands pixel for pixel, tag first, nothing written past the
// block's last column.
TEST_F(RasterFiles, PutImageInterleavesWideRows) {
    const int page_w = 44, page_h = 2, block_w = 41, stride = 48, shift = 3;
    make(kq_bitrgbtags_device, path("wide.ppm"));
    ASSERT_EQ(put_size(page_w, page_h), 0);
    ASSERT_EQ(kq_opendevice(dev), 1);
    ASSERT_EQ(dev->procs.fill_rectangle(dev, 0, 0, page_w, page_h, rgb(255, 255, 255)), 0);
    std::vector<std::uint8_t> data(static_cast<std::size_t>(4 * stride * page_h));
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 13);
    const std::uint8_t* planes[4];
    for (int k = 0; k < 4; ++k) planes[k] = data.data() + static_cast<std::size_t>(k * stride * page_h);
    EXPECT_EQ(bit_put_image(dev, planes, 3, -shift, 0, block_w, page_h, stride, stride * page_h, 0, 3), page_h);
    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
    std::fflush(dev->file);
    const std::string f = slurp(path("wide.ppm"));
    const std::string hdr = "P6\n44 2\n255\n";
    ASSERT_EQ(f.substr(0, hdr.size()), hdr);
    ASSERT_EQ(f.size(), hdr.size() + static_cast<std::size_t>(4 * page_w * page_h));
    const int order[4] = {3, 0, 1, 2};   // tag, R, G, B
    const auto byte_at = [&](int x, int y, int c) {
        return static_cast<int>(static_cast<std::uint8_t>(f[hdr.size() + static_cast<std::size_t>((y * page_w + x) * 4 + c)]));
    };
    const int fill_tag = byte_at(page_w - 1, 0, 0);   // the white fill's own tag
    for (int y = 0; y < page_h; ++y)
        for (int x = 0; x < page_w; ++x)
            for (int c = 0; c < 4; ++c) {
                const int got = byte_at(x, y, c);
                const int want = x < block_w - shift ? planes[order[c]][y * stride + x + shift] : c == 0 ? fill_tag : 255;
                ASSERT_EQ(got, want) << x << "," << y << " byte " << c;
            }
}

// ---- PCX ---------------------------------------------------------------------------------------

std::vector<std::uint8_t> rle(const std::vector<std::uint8_t>& in, int step = 1) {
    std::FILE* f = std::tmpfile();
    pcx_write_rle(in.data(), in.data() + in.size(), step, f);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(std::ftell(f)));
    std::rewind(f);
    const std::size_t n = std::fread(out.data(), 1, out.size(), f);
    out.resize(n);
    std::fclose(f);
    return out;
}

TEST(PcxRle, Codes) {
    using v = std::vector<std::uint8_t>;
    EXPECT_EQ(rle(v(20, 0x00)), (v{0xcf, 0x00, 0xc5, 0x00}));
    EXPECT_EQ(rle(v{0xc5}), (v{0xc1, 0xc5}));
    EXPECT_EQ(rle(v(16, 0x41)), (v{0xcf, 0x41, 0x41}));
    EXPECT_EQ(rle(v(15, 0x41)), (v{0xcf, 0x41}));
    EXPECT_EQ(rle(v{1, 2, 2, 3}), (v{1, 0xc2, 2, 3}));
    // Step 3 takes every third byte.
    EXPECT_EQ(rle(v{5, 0, 0, 5, 0, 0, 9, 0, 0}, 3), (v{0xc2, 5, 9}));
}

// pcxtoppm reads back what the page holds, pixel for pixel.
TEST_F(RasterFiles, PcxFilesReadBackByNetpbm) {
    struct pcx_case {
        const kx_device_printer* proto;
        const char* file;
        const std::uint8_t* palette;   // the header's, or none: the device's colours
    };
    for (const pcx_case& c : {pcx_case{&kq_pcxmono_device, "m.pcx", nullptr},
                              pcx_case{&kq_pcxgray_device, "g.pcx", nullptr},
                              pcx_case{&kq_pcxcmyk_device, "c.pcx", pcx_cmyk_palette},
                              pcx_case{&kq_pcx16_device, "e.pcx", pcx_ega_palette},
                              pcx_case{&kq_pcx256_device, "p.pcx", nullptr},
                              pcx_case{&kq_pcx24b_device, "t.pcx", nullptr}}) {
        SCOPED_TRACE(c.file);
        make(*c.proto, path(c.file));
        ASSERT_EQ(put_size(37, 11), 0);   // an odd width: odd row bytes for pcxmono
        ASSERT_EQ(kq_opendevice(dev), 1);
        const int depth = dev->color_info.depth;
        const kx_color_index top = (kx_color_index{1} << depth) - 1;
        ASSERT_EQ(dev->procs.fill_rectangle(dev, 0, 0, 37, 11, 0), 0);
        for (int i = 0; i < 9; ++i)
            ASSERT_EQ(dev->procs.fill_rectangle(dev, 3 * i, i, 5 + i, 3,
                                                (static_cast<kx_color_index>(i) * 37 + 5) & top),
                      0);
        // The page as the device holds it, as RGB.
        std::string expect;
        std::vector<std::uint8_t> line(kx_device_raster(dev, true));
        for (int y = 0; y < 11; ++y) {
            ASSERT_EQ(kdev_prn_get_bits(dev, y, line.data(), nullptr), 0);
            for (int x = 0; x < 37; ++x) {
                const int bit = x * depth;
                kx_color_index pix = 0;
                if (depth == 24)
                    pix = kx_color_index{line[3 * x]} << 16 | line[3 * x + 1] << 8 | line[3 * x + 2];
                else
                    pix = (line[bit / 8] >> (8 - depth - bit % 8)) & top;
                if (c.palette) {
                    expect.append(reinterpret_cast<const char*>(c.palette + 3 * pix), 3);
                } else {
                    kx_color_value rgb[3];
                    dev->procs.map_color_rgb(dev, pix, rgb);
                    for (kx_color_value v : rgb) expect.push_back(static_cast<char>(v >> 8));
                }
            }
        }
        ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
        kq_closedevice(dev);
        const std::string pcx = slurp(path(c.file));
        ASSERT_GE(pcx.size(), 128u);
        EXPECT_EQ(static_cast<std::uint8_t>(pcx[0]), 10);
        EXPECT_EQ(static_cast<std::uint8_t>(pcx[8]), 36);    // x2
        EXPECT_EQ(static_cast<std::uint8_t>(pcx[10]), 10);   // y2
        auto [status, ppm] = run("pcxtoppm " + path(c.file) + " 2>/dev/null");
        ASSERT_EQ(status, 0);
        int w = 0, h = 0;
        const std::string pixels = pnm_pixels(ppm, &w, &h);
        EXPECT_EQ(w, 37);
        EXPECT_EQ(h, 11);
        EXPECT_EQ(pixels.size(), expect.size());
        EXPECT_EQ(pixels == expect, true);
    }
    // pcxmono's odd 5-byte rows are made even by repeating the last byte:
    // a white row (1 = white) codes as C4 FF, C2 F8.
    make(kq_pcxmono_device, path("w.pcx"));
    ASSERT_EQ(put_size(37, 2), 0);
    ASSERT_EQ(kq_opendevice(dev), 1);
    ASSERT_EQ(dev->procs.fill_rectangle(dev, 0, 0, 37, 2, 1), 0);
    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
    kq_closedevice(dev);
    const std::string w = slurp(path("w.pcx"));
    EXPECT_EQ(w.substr(66, 2), std::string("\x06\x00", 2));   // bytes per line
    EXPECT_EQ(w.substr(128), std::string("\xc4\xff\xc2\xf8\xc4\xff\xc2\xf8", 8));
    // The header's 16-bit fields cannot describe a wider page.
    make(kq_pcxmono_device, path("wide.pcx"));
    ASSERT_EQ(put_size(70000, 1), 0);
    ASSERT_EQ(kq_opendevice(dev), 1);
    EXPECT_EQ(dev->procs.output_page(dev, 1, 1), kq_error_limitcheck);
}

// ---- PNG ---------------------------------------------------------------------------------------

// The pixels of the first PNG in a file, decoded by libpng to `format`.
std::vector<std::uint8_t> png_decode(const std::string& file, png_uint_32 format, int* w,
                                     int* h) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    std::vector<std::uint8_t> px;
    if (!png_image_begin_read_from_file(&img, file.c_str())) return px;
    img.format = format;
    px.resize(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) px.clear();
    *w = static_cast<int>(img.width);
    *h = static_cast<int>(img.height);
    png_image_free(&img);
    return px;
}

TEST_F(RasterFiles, PngPagesCheckAndReadBack) {
    for (const kx_device_printer* proto : {&kq_png16m_device, &kq_pngmono_device}) {
        const std::string file = path(proto == &kq_png16m_device ? "c.png" : "m.png");
        SCOPED_TRACE(file);
        make(*proto, file);
        ASSERT_EQ(put_size(45, 13), 0);
        ASSERT_EQ(kq_opendevice(dev), 1);
        ASSERT_EQ(dev->procs.fill_rectangle(dev, 0, 0, 45, 13, rgb(255, 255, 255)), 0);
        ASSERT_EQ(dev->procs.fill_rectangle(dev, 3, 2, 20, 5, rgb(0, 0, 0)), 0);
        ASSERT_EQ(dev->procs.fill_rectangle(dev, 30, 4, 9, 9, rgb(200, 40, 90)), 0);
        std::string raw;
        std::vector<std::uint8_t> line(kx_device_raster(dev, true));
        for (int y = 0; y < 13; ++y) {
            ASSERT_EQ(kdev_prn_get_bits(dev, y, line.data(), nullptr), 0);
            raw.append(reinterpret_cast<const char*>(line.data()), kx_device_raster(dev, false));
        }
        ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
        kq_closedevice(dev);
        auto [status, report] = run("pngcheck -v " + file + " 2>&1");
        EXPECT_EQ(status, 0) << report;
        auto [pstatus, pnm] = run("pngtopnm " + file + " 2>/dev/null");
        ASSERT_EQ(pstatus, 0);
        EXPECT_EQ(pnm.substr(0, 2), proto == &kq_png16m_device ? "P6" : "P4");
        EXPECT_EQ(pnm_pixels(pnm) == raw, true);
        // A black pixel is stored as 0.
        int w = 0, h = 0;
        const auto gray = png_decode(file, PNG_FORMAT_GRAY, &w, &h);
        ASSERT_EQ(gray.size(), 45u * 13);
        EXPECT_EQ(gray[2 * 45 + 3], 0);
        EXPECT_EQ(gray[0], 255);
    }
}

TEST_F(RasterFiles, PngStreamsAndResolution) {
    // A PNG file holds one page: without a page number in the name the
    // second page is refused and the file keeps one complete image.
    make(kq_pngmono_device, path("two.png"));
    ASSERT_EQ(put_size(10, 4), 0);
    ASSERT_EQ(kq_opendevice(dev), 1);
    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
    EXPECT_EQ(dev->procs.output_page(dev, 1, 1), kq_error_limitcheck);
    kq_closedevice(dev);
    EXPECT_EQ(png_streams(slurp(path("two.png"))).size(), 1u);
    // With one, each page is its own file and stream.
    make(kq_pngmono_device, path("page%d.png"));
    ASSERT_EQ(put_size(10, 4), 0);
    ASSERT_EQ(kq_opendevice(dev), 1);
    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
    kq_closedevice(dev);
    std::vector<std::vector<png_chunk>> streams;
    for (const char* name : {"page1.png", "page2.png"}) {
        const auto one = png_streams(slurp(path(name)));
        ASSERT_EQ(one.size(), 1u) << name;
        streams.push_back(one[0]);
    }
    for (const auto& s : streams) {
        int software = 0;
        std::string phys;
        for (const auto& c : s) {
            if (c.type == "tEXt" && c.data.rfind(std::string("Software\0", 9), 0) == 0) ++software;
            if (c.type == "pHYs") phys = c.data;
        }
        EXPECT_EQ(software, 1);
        ASSERT_EQ(phys.size(), 9u);
        EXPECT_EQ(phys.substr(0, 8), std::string("\0\0\x0b\x12\0\0\x0b\x12", 8));   // 2834
        EXPECT_EQ(phys[8], 1);
    }
    make(kq_png16m_device, path("hi.png"));
    ASSERT_EQ(put_size(30, 30, 300), 0);
    ASSERT_EQ(kq_opendevice(dev), 1);
    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
    kq_closedevice(dev);
    const auto hi = png_streams(slurp(path("hi.png")));
    ASSERT_EQ(hi.size(), 1u);
    for (const auto& c : hi[0]) {
        if (c.type == "pHYs") {
            EXPECT_EQ(c.data.substr(0, 4), std::string("\0\0\x2e\x23", 4));   // 11811
        }
    }
}

TEST_F(RasterFiles, PngAlphaPageIsTransparent) {
    make(kq_pngalpha_device, path("a.png"));
    ASSERT_EQ(put_size(20, 10), 0);
    ASSERT_EQ(kq_opendevice(dev), 1);
    // Erasing the page.
    ASSERT_EQ(dev->procs.fill_rectangle(dev, 0, 0, 20, 10, rgb(255, 255, 255)), 0);
    ASSERT_EQ(dev->procs.fill_rectangle(dev, 2, 2, 4, 4, rgb(255, 0, 0)), 0);
    // Half coverage of blue over the transparent page.
    const std::uint8_t cover[2] = {0x88, 0x88};   // 4-bit alpha 8 for 4 pixels
    ASSERT_EQ(dev->procs.copy_alpha(dev, cover, 0, 2, kx_no_bitmap_id, 10, 5, 4, 1,
                                    rgb(0, 0, 255), 4),
              0);
    ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
    kq_closedevice(dev);
    auto [status, report] = run("pngcheck " + path("a.png") + " 2>&1");
    EXPECT_EQ(status, 0) << report;
    int w = 0, h = 0;
    const auto px = png_decode(path("a.png"), PNG_FORMAT_RGBA, &w, &h);
    ASSERT_EQ(px.size(), 20u * 10 * 4);
    EXPECT_EQ(px[3], 0);                            // unpainted: transparent
    EXPECT_EQ(px[(2 * 20 + 2) * 4 + 3], 255);       // painted: opaque
    EXPECT_EQ(px[(5 * 20 + 10) * 4 + 3], 136);      // blended: 8/15 of opaque
    EXPECT_GT(px[(5 * 20 + 10) * 4 + 2], 200);
}

// The unlisted PNG layouts: palettes from the device's colours, gray, and
// 16-bit samples in the file's byte order.
TEST_F(RasterFiles, PngOtherLayouts) {
    for (const kx_device_printer* proto :
         {&kq_png16_device, &kq_png256_device, &kq_pnggray_device, &kq_png48_device}) {
        const std::string file = path((std::string(proto->name) + ".png").c_str());
        SCOPED_TRACE(file);
        make(*proto, file);
        ASSERT_EQ(put_size(21, 7), 0);
        ASSERT_EQ(kq_opendevice(dev), 1);
        ASSERT_EQ(dev->procs.fill_rectangle(dev, 0, 0, 21, 7, rgb(255, 255, 255)), 0);
        ASSERT_EQ(dev->procs.fill_rectangle(dev, 2, 1, 9, 4, rgb(255, 0, 0)), 0);
        ASSERT_EQ(dev->procs.fill_rectangle(dev, 12, 3, 7, 4, rgb(0, 51, 204)), 0);
        const int depth = dev->color_info.depth;
        // The page as 16-bit RGB per the device's own colours.
        std::vector<std::uint16_t> expect;
        std::vector<std::uint8_t> line(kx_device_raster(dev, true));
        for (int y = 0; y < 7; ++y) {
            ASSERT_EQ(kdev_prn_get_bits(dev, y, line.data(), nullptr), 0);
            for (int x = 0; x < 21; ++x) {
                kx_color_index pix = 0;
                const int bytes = depth / 8;
                if (depth >= 8)
                    for (int b = 0; b < bytes; ++b) pix = pix << 8 | line[x * bytes + b];
                else
                    pix = (line[x * depth / 8] >> (8 - depth - x * depth % 8)) & ((1u << depth) - 1);
                kx_color_value rgb[3];
                dev->procs.map_color_rgb(dev, pix, rgb);
                for (kx_color_value v : rgb) expect.push_back(depth == 48 ? v : (v >> 8) * 257);
            }
        }
        ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
        kq_closedevice(dev);
        auto [status, report] = run("pngcheck -v " + file + " 2>&1");
        EXPECT_EQ(status, 0) << report;
        auto [pstatus, pnm] = run("pngtopnm " + file + " 2>/dev/null");
        ASSERT_EQ(pstatus, 0);
        // pngtopnm writes gray as P5; samples of 16 bits most significant first.
        std::istringstream in(pnm);
        std::string magic;
        int w = 0, h = 0, maxval = 0;
        in >> magic >> w >> h >> maxval;
        in.get();
        const std::string px = pnm.substr(static_cast<std::size_t>(in.tellg()));
        const int chans = magic == "P5" ? 1 : 3;
        const int sample = maxval > 255 ? 2 : 1;
        ASSERT_EQ(px.size(), static_cast<std::size_t>(21 * 7 * chans * sample));
        std::vector<std::uint16_t> got;
        for (std::size_t i = 0; i < px.size(); i += sample) {
            const unsigned v = sample == 2 ? static_cast<std::uint8_t>(px[i]) << 8 |
                                                 static_cast<std::uint8_t>(px[i + 1])
                                           : static_cast<std::uint8_t>(px[i]) * 257u;
            for (int k = 0; k < (chans == 1 ? 3 : 1); ++k) got.push_back(static_cast<std::uint16_t>(v));
        }
        EXPECT_EQ(got == expect, true);
    }
}

}  // namespace
}  // namespace corvane
