// Wrapper devices over the X11 display device, on a private virtual server
// of depth 24: colour indexes of every layout reach the window as the
// layout's RGB, colour rows go to the target in chunks of the conversion
// buffer, and rows read back become the wrapper's indexes again.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>
#include <vector>

#include "base/device/device_mgmt.h"
#include "base/devices/x11/x11_device.h"
#include "base/devices/x11/x11_wrap.h"
#include "base/param/c_param_list.h"
#include "base/param/param_list.h"
#include "base/testing/test_env.h"
#include "base/testing/xvfb_fixture.h"

namespace corvane {
namespace {

class X11Wrap : public testing::xvfb_fixture {
protected:
    // 150 dpi: a letter page of 1275 x 1650 pixels (wide enough for long rows).
    const char* screen_spec() const override { return "2000x2000x24"; }
    std::vector<std::string> server_args() const override { return {"-dpi", "150"}; }
    void TearDown() override {
        close_wrapper();
        EXPECT_EQ(env.leaked_bytes(), 0) << "wrapper and target are freed";
        testing::xvfb_fixture::TearDown();
    }
    // Copies and opens a wrapper; its target is then open on the server.
    int open_wrapper(const kx_device_X_wrapper& proto) {
        close_wrapper();
        kx_device* dev = nullptr;
        if (kq_copydevice(&dev, &proto, env.mem()) < 0) return -100;
        wdev = static_cast<kx_device_X_wrapper*>(dev);
        return kq_opendevice(dev);
    }
    void close_wrapper() {
        if (!wdev) return;
        kq_closedevice(wdev);
        kx_device_retain(wdev, false);
        wdev = nullptr;
    }
    kx_device_X* target() const { return x11_dev(wdev->target); }
    kx_color_index target_rgb(kx_color_value r, kx_color_value g, kx_color_value b) const {
        const kx_color_value cv[3] = {r, g, b};
        return target()->procs.map_rgb_color(target(), cv);
    }
    // One window pixel, after a sync.
    unsigned long window_pixel(int x, int y) {
        x_sync(target());
        XImage* im = XGetImage(target()->dpy, target()->win, x, y, 1, 1, AllPlanes, ZPixmap);
        if (!im) return ~0ul;
        const unsigned long v = XGetPixel(im, 0, 0);
        XDestroyImage(im);
        return v;
    }
    testing::test_env env;
    kx_device_X_wrapper* wdev = nullptr;
};

struct x11_wrap_color_case {
    const kx_device_X_wrapper* proto;
    kx_color_index index;
    kx_color_value r, g, b;   // the layout's RGB of the index
    long pixel;                // the 24-bit pixel, or -1 when it depends on the server's rounding
};

TEST_F(X11Wrap, ColourIndexesOfEveryLayoutReachTheWindow) {
    const x11_wrap_color_case cases[] = {
        {&kq_x11cmyk_device, 0b1000, 0, 65535, 65535, 0x00FFFF},
        {&kq_x11cmyk_device, 0b0001, 0, 0, 0, 0x000000},
        {&kq_x11cmyk_device, 0b1111, 0, 0, 0, 0x000000},
        {&kq_x11cmyk_device, 0b0110, 65535, 0, 0, 0xFF0000},
        {&kq_x11cmyk_device, 0b0000, 65535, 65535, 65535, 0xFFFFFF},
        // Two bits each: C 1, M 0, Y 2, K 0 of 3.
        {&kq_x11cmyk2_device, 0b01001000, 2 * 21845, 65535, 21845, -1},
        // Eight bits each: C 0x10, M 0x20, Y 0x30, K 0x40.
        {&kq_x11cmyk8_device, 0x10203040, 175 * 257, 159 * 257, 143 * 257, 0xAF9F8F},
        // Green 31 in bits 11-15, blue 0 in 6-10, red 21 of 63 in 0-5.
        {&kq_x11rg16x_device, 31u << 11 | 21, 21845, 65535, 0, 0x55FF00},
        {&kq_x11rg16x_device, 31u << 6, 0, 0, 65535, 0x0000FF},
        // Green 2047 in bits 21-31, blue 0 in 11-20, red 0 in 0-10; then blue alone.
        {&kq_x11rg32x_device, 2047u << 21, 0, 65535, 0, 0x00FF00},
        {&kq_x11rg32x_device, 1023u << 11 | 2047, 65535, 0, 65535, 0xFF00FF},
        {&kq_x11gray2_device, 1, 21845, 21845, 21845, 0x555555},
        {&kq_x11gray2_device, 2, 43690, 43690, 43690, 0xAAAAAA},
        {&kq_x11gray2_device, 3, 65535, 65535, 65535, 0xFFFFFF},
        {&kq_x11gray4_device, 5, 21845, 21845, 21845, 0x555555},
        {&kq_x11gray4_device, 0, 0, 0, 0, 0x000000},
    };
    int x = 0;
    for (const x11_wrap_color_case& c : cases) {
        SCOPED_TRACE(std::string(c.proto->name) + " index " + std::to_string(c.index));
        if (!wdev || std::strcmp(wdev->name, c.proto->name) != 0) {
            ASSERT_EQ(open_wrapper(*c.proto), 1);
            x = 0;
        }
        kx_color_value rgb[3] = {1, 2, 3};
        EXPECT_EQ(wdev->alt_map_color(wdev, c.index, rgb), -1);
        EXPECT_EQ(rgb[0], c.r);
        EXPECT_EQ(rgb[1], c.g);
        EXPECT_EQ(rgb[2], c.b);
        ASSERT_EQ(wdev->procs.fill_rectangle(wdev, x, 10, 5, 5, c.index), 0);
        const unsigned long shown = window_pixel(x + 2, 12);
        EXPECT_EQ(shown, target_rgb(c.r, c.g, c.b));
        if (c.pixel >= 0) {
            EXPECT_EQ(shown, static_cast<unsigned long>(c.pixel));
        }
        x += 10;
    }
}

TEST_F(X11Wrap, MonoIndexesAreTheForegroundAndBackground) {
    ASSERT_EQ(open_wrapper(kq_x11mono_device), 1);
    EXPECT_EQ(wdev->width, target()->width) << "the page is the window's";
    EXPECT_EQ(wdev->HWResolution[0], target()->HWResolution[0]);
    ASSERT_EQ(wdev->procs.fill_rectangle(wdev, 0, 0, 20, 20, 1), 0);
    ASSERT_EQ(wdev->procs.fill_rectangle(wdev, 20, 0, 20, 20, 0), 0);
    EXPECT_EQ(window_pixel(5, 5), target()->res.foreground);
    EXPECT_EQ(window_pixel(25, 5), target()->res.background);
    EXPECT_EQ(window_pixel(5, 5), 0x000000ul);
    EXPECT_EQ(window_pixel(25, 5), 0xFFFFFFul);
    // Both indexes are cached after the first use; the no-colour index stays itself.
    EXPECT_EQ(wdev->color_cache[1], target()->res.foreground);
    EXPECT_EQ(wdev->color_cache[0], target()->res.background);
    EXPECT_EQ(x_alt_map_color(wdev, kx_no_color_index), kx_no_color_index);
    // A glyph with index 1 over a transparent zero.
    const std::uint8_t glyph[2] = {0xF0, 0x0F};
    ASSERT_EQ(wdev->procs.copy_mono(wdev, glyph, 0, 1, kx_no_bitmap_id, 40, 0, 8, 2,
                                    kx_no_color_index, 1),
              0);
    EXPECT_EQ(window_pixel(41, 0), 0x000000ul);
    EXPECT_EQ(window_pixel(41, 1), 0xFFFFFFul);
    EXPECT_EQ(window_pixel(46, 1), 0x000000ul);
}

// Pieces the target was handed by copy_color.
struct x11_wrap_piece {
    int x, y, w, h, raster;
};
std::vector<x11_wrap_piece>* x11_wrap_pieces = nullptr;

int x11_wrap_recording_copy_color(kx_device* dev, const std::uint8_t* base, int sourcex,
                                  int raster, kx_bitmap_id id, int x, int y, int w, int h) {
    x11_wrap_pieces->push_back({x, y, w, h, raster});
    return x_copy_color(dev, base, sourcex, raster, id, x, y, w, h);
}

TEST_F(X11Wrap, ColourRowsGoToTheTargetInChunks) {
    ASSERT_EQ(open_wrapper(kq_x11gray4_device), 1);
    ASSERT_GE(wdev->width, 1000);
    std::vector<x11_wrap_piece> pieces;
    x11_wrap_pieces = &pieces;
    target()->procs.copy_color = x11_wrap_recording_copy_color;
    // Two rows of 1000 4-bit pixels, from pixel 1 of the source.
    const int raster = 502;
    std::vector<std::uint8_t> src(2 * raster);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 37 + 5);
    ASSERT_EQ(wdev->procs.copy_color(wdev, src.data(), 1, raster, kx_no_bitmap_id, 0, 40, 1000, 2),
              0);
    ASSERT_EQ(pieces.size(), 14u) << "6 pieces of 160 and one of 40 per row";
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const int w = i % 7 == 6 ? 40 : 160;
        EXPECT_EQ(pieces[i].w, w);
        EXPECT_EQ(pieces[i].h, 1);
        EXPECT_EQ(pieces[i].raster, w * 3);
        EXPECT_EQ(pieces[i].x, static_cast<int>(i % 7) * 160);
        EXPECT_EQ(pieces[i].y, 40 + static_cast<int>(i / 7));
    }
    // The window holds each source pixel's gray.
    x_sync(target());
    XImage* im = XGetImage(target()->dpy, target()->win, 0, 40, 1000, 2, AllPlanes, ZPixmap);
    ASSERT_NE(im, nullptr);
    int bad = 0;
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 1000; ++x) {
            const int bit = (x + 1) * 4;
            const int v = src[y * raster + bit / 8] >> (4 - bit % 8) & 15;
            const auto g = static_cast<kx_color_value>(v * 65535 / 15);
            if (XGetPixel(im, x, y) != target_rgb(g, g, g)) ++bad;
        }
    XDestroyImage(im);
    EXPECT_EQ(bad, 0);

    // Short rows: whole rows at once, 16 rows of 10 pixels per piece.
    pieces.clear();
    ASSERT_EQ(wdev->procs.copy_color(wdev, src.data(), 0, 5, kx_no_bitmap_id, 0, 100, 10, 40), 0);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].h, 16);
    EXPECT_EQ(pieces[1].y, 116);
    EXPECT_EQ(pieces[2].h, 8);
    EXPECT_EQ(pieces[2].raster, 30);
    // Clipped at the page's left edge: the source moves along.
    pieces.clear();
    ASSERT_EQ(wdev->procs.copy_color(wdev, src.data(), 0, raster, kx_no_bitmap_id, -4, 200, 20, 1),
              0);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].x, 0);
    EXPECT_EQ(pieces[0].w, 16);
    x11_wrap_pieces = nullptr;
}

TEST_F(X11Wrap, RowsReadBackAsTheWrappersIndexes) {
    ASSERT_EQ(open_wrapper(kq_x11cmyk_device), 1);
    const int width = wdev->width;
    const std::size_t bytes = static_cast<std::size_t>(width + 1) / 2;
    std::vector<std::uint8_t> row(bytes, 0xAB);
    std::uint8_t* data = nullptr;
    // A fresh page is white: index 0 everywhere.
    ASSERT_EQ(wdev->procs.get_bits(wdev, 5, row.data(), &data), 0);
    EXPECT_EQ(data, row.data());
    int nonzero = 0;
    for (int x = 0; x < width; ++x) {
        if ((row[static_cast<std::size_t>(x) / 2] >> (x % 2 ? 0 : 4) & 15) != 0) ++nonzero;
    }
    EXPECT_EQ(nonzero, 0);
    if (width % 2 == 1) {
        EXPECT_EQ(row.back() & 15, 0xB) << "the low bits after the last pixel are kept";
    }
    // Each of the 16 indexes drawn reads back as the first index of the same RGB.
    for (int i = 0; i < 16; ++i) ASSERT_EQ(wdev->procs.fill_rectangle(wdev, i * 4, 30, 4, 1, i), 0);
    ASSERT_EQ(wdev->procs.get_bits(wdev, 30, row.data(), &data), 0);
    for (int i = 0; i < 16; ++i) {
        kx_color_value rgb[3];
        x_cmyk_alt_map_color(wdev, static_cast<kx_color_index>(i), rgb);
        int first = 0;
        for (;; ++first) {
            kx_color_value other[3];
            x_cmyk_alt_map_color(wdev, static_cast<kx_color_index>(first), other);
            if (std::memcmp(rgb, other, sizeof rgb) == 0) break;
        }
        for (int x = i * 4; x < i * 4 + 4; ++x) {
            EXPECT_EQ(row[static_cast<std::size_t>(x) / 2] >> (x % 2 ? 0 : 4) & 15, first)
                << "index " << i << " at " << x;
        }
    }
}

TEST_F(X11Wrap, ClosingFreesTheTargetAndReopeningMakesANewOne) {
    ASSERT_EQ(open_wrapper(kq_x11cmyk8_device), 1);
    EXPECT_EQ(wdev->procs.map_cmyk_color, x_cmyk_map_cmyk_color);
    const kx_color_value cv[4] = {0x1000, 0x2000, 0x30FF, 0xFFFF};
    EXPECT_EQ(wdev->procs.map_cmyk_color(wdev, cv), 0x102030FFu);
    ASSERT_EQ(kq_closedevice(wdev), 0);
    EXPECT_EQ(wdev->target, nullptr);
    EXPECT_EQ(wdev->color_cache[0], kx_no_color_index);
    ASSERT_EQ(kq_opendevice(wdev), 1);
    ASSERT_NE(wdev->target, nullptr);
    EXPECT_TRUE(wdev->target->is_open);
}

TEST_F(X11Wrap, ParametersAreTheTargetsUnderTheWrappersName) {
    ASSERT_EQ(open_wrapper(kq_x11mono_device), 1);
    const float res = wdev->HWResolution[0];
    const int width = wdev->width;
    // The window's rules decide: a new resolution alone changes nothing, on
    // the target or the wrapper.
    {
        kq_c_param_list l;
        kq_c_param_list_write(&l, env.mem());
        const float r[2] = {300, 300};
        const kq_param_float_array a{r, 2, 0};
        param_write_float_array(&l, "HWResolution", &a);
        // The wrapper's own read-only values are accepted.
        const kq_param_string name{reinterpret_cast<const std::uint8_t*>("x11mono"), 7, 0};
        param_write_string(&l, "Name", &name);
        const int bits = 1;
        param_write_int(&l, "BitsPerPixel", &bits);
        kq_c_param_list_read(&l);
        EXPECT_EQ(wdev->procs.put_params(wdev, &l), 0);
        kq_c_param_list_release(&l);
        EXPECT_EQ(wdev->HWResolution[0], res);
        EXPECT_EQ(target()->HWResolution[0], res);
        EXPECT_EQ(wdev->width, width);
        EXPECT_STREQ(target()->name, "x11");
        EXPECT_EQ(target()->color_info.depth, 24) << "the target keeps its own colours";
    }
    // A new size: the window's, and the wrapper follows it.
    {
        kq_c_param_list l;
        kq_c_param_list_write(&l, env.mem());
        const int size[2] = {500, 600};
        const kq_param_int_array a{size, 2, 0};
        param_write_int_array(&l, "HWSize", &a);
        kq_c_param_list_read(&l);
        EXPECT_EQ(wdev->procs.put_params(wdev, &l), 0);
        kq_c_param_list_release(&l);
        EXPECT_EQ(target()->width, 500);
        EXPECT_EQ(wdev->width, 500);
        EXPECT_EQ(wdev->height, target()->height);
    }
    // get_params answers with the wrapper's name and depth; the target is unchanged after.
    {
        kq_c_param_list out;
        kq_c_param_list_write(&out, env.mem());
        ASSERT_EQ(wdev->procs.get_params(wdev, &out), 0);
        kq_c_param_list_read(&out);
        kq_param_string name{};
        ASSERT_EQ(param_read_string(&out, "Name", &name), 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(name.data), name.size), "x11mono");
        int bits = 0;
        EXPECT_EQ(param_read_int(&out, "BitsPerPixel", &bits), 0);
        EXPECT_EQ(bits, 1);
        kq_c_param_list_release(&out);
        EXPECT_STREQ(target()->name, "x11");
        EXPECT_EQ(target()->color_info.depth, 24);
    }
}

}  // namespace
}  // namespace corvane
