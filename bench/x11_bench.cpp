// The X11 display device drawing into a window of a private virtual X
// server (Xvfb), side by side with cairo's Xlib surface drawing the same
// marks into a window of the same size on the same server: 10,000 filled
// rectangles, and 5,000 glyph-sized bitmaps in one colour with the other
// transparent.  Each round ends with the server having drawn everything
// (XSync), so both sides pay for the requests and the server's work.
// Prints peer time / our time (above 1: ours is faster).
//
// The screen is wide enough for the two windows side by side: a window
// covered by another one takes no pixels, and the server then skips the
// work of every mark drawn in it.
#define CORVANE_XVFB_NO_GTEST
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/device/device_mgmt.h"
#include "base/devices/x11/x11_device.h"
#include "base/memory/heap.h"
#include "base/testing/xvfb_fixture.h"
#include "bench/bench_support.h"

#ifdef CORVANE_HAVE_CAIRO
#include <cairo-xlib.h>
#include <cairo.h>
#endif

namespace corvane {
namespace {

constexpr int rect_count = 10000, glyph_count = 5000;

struct x11_rect {
    int x, y, w, h;
    unsigned rgb;
};

// Rectangles of many sizes and colours spread over the page.
std::vector<x11_rect> x11_bench_rects(int width, int height) {
    std::vector<x11_rect> out;
    unsigned seed = 12345;
    auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xFFFF; };
    for (int i = 0; i < rect_count; ++i) {
        const int w = 1 + static_cast<int>(next() % 60), h = 1 + static_cast<int>(next() % 40);
        out.push_back({static_cast<int>(next() % static_cast<unsigned>(width - w)),
                       static_cast<int>(next() % static_cast<unsigned>(height - h)), w, h,
                       (next() & 0xFF) << 16 | (next() & 0xFF) << 8 | (next() & 0xFF)});
    }
    return out;
}

// A 16 x 20 glyph, raster 2 bytes, and its positions (text lines).
const std::uint8_t x11_bench_glyph[40] = {
    0x07, 0xE0, 0x1F, 0xF8, 0x3C, 0x3C, 0x70, 0x0E, 0x60, 0x06, 0xE0, 0x07, 0xC0, 0x03,
    0xC0, 0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xC0, 0x03, 0xC0, 0x03, 0xC0, 0x03, 0xC0, 0x03,
    0xC0, 0x03, 0xC0, 0x03, 0xC0, 0x03, 0xC0, 0x03, 0x00, 0x00, 0x00, 0x00};

struct x11_bench_device {
    kq_malloc_memory_t* heap = nullptr;
    kx_device_X* xdev = nullptr;
    bool open() {
        heap = kq_malloc_init();
        kx_device* dev = nullptr;
        if (!heap || kq_copydevice(&dev, &kq_x11_device, heap) < 0) return false;
        xdev = x11_dev(dev);
        return kq_opendevice(dev) >= 0;
    }
    ~x11_bench_device() {
        if (xdev) {
            kq_closedevice(xdev);
            kx_device_retain(xdev, false);
        }
        if (heap) kq_malloc_release(heap);
    }
    kx_color_index color(unsigned rgb) {
        const kx_color_value cv[3] = {static_cast<kx_color_value>((rgb >> 16 & 0xFF) * 257),
                                      static_cast<kx_color_value>((rgb >> 8 & 0xFF) * 257),
                                      static_cast<kx_color_value>((rgb & 0xFF) * 257)};
        return xdev->procs.map_rgb_color(xdev, cv);
    }
};

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
    using namespace corvane;
    benchmark::Initialize(&argc, argv);
    testing::xvfb_server server;
    const std::string error = server.start("1600x1024x24");
    if (!error.empty()) {
        std::printf("x11_bench: %s\n", error.c_str());
        return 0;
    }
    setenv("DISPLAY", server.display().c_str(), 1);
    x11_bench_device dev;
    if (!dev.open()) {
        std::printf("x11_bench: the device did not open\n");
        return 1;
    }
    kx_device_X* x = dev.xdev;
    const int width = x->width, height = x->height;
    const auto rects = x11_bench_rects(width, height);
    std::vector<kx_color_index> pixels;
    for (const x11_rect& r : rects) pixels.push_back(dev.color(r.rgb));
    const kx_color_index ink = dev.color(0x102080);

    auto our_rects = [&] {
        for (std::size_t i = 0; i < rects.size(); ++i)
            x->procs.fill_rectangle(x, rects[i].x, rects[i].y, rects[i].w, rects[i].h, pixels[i]);
        x->procs.sync_output(x);
    };
    auto our_glyphs = [&] {
        for (int i = 0; i < glyph_count; ++i) {
            const int gx = 4 + (i % 70) * 10 % (width - 20), gy = 4 + (i / 70) * 22 % (height - 24);
            x->procs.copy_mono(x, x11_bench_glyph, 0, 2, kx_no_bitmap_id, gx, gy, 16, 20,
                               kx_no_color_index, ink);
        }
        x->procs.sync_output(x);
    };

#ifdef CORVANE_HAVE_CAIRO
    Display* dpy = XOpenDisplay(nullptr);
    const int scr = DefaultScreen(dpy);
    // Beside the device's window (at the screen's left edge, with its border).
    int our_x = 0, our_y = 0;
    Window child = 0;
    XTranslateCoordinates(x->dpy, x->win, DefaultRootWindow(x->dpy), 0, 0, &our_x, &our_y, &child);
    const Window win = XCreateSimpleWindow(dpy, RootWindow(dpy, scr), our_x + width + 8, 0,
                                           static_cast<unsigned>(width),
                                           static_cast<unsigned>(height), 0, 0,
                                           WhitePixel(dpy, scr));
    XMapWindow(dpy, win);
    XSync(dpy, False);
    if (our_x + 2 * width + 8 > DisplayWidth(dpy, scr)) {
        std::printf("x11_bench: the windows do not fit side by side (width %d)\n", width);
        return 1;
    }
    cairo_surface_t* surface =
        cairo_xlib_surface_create(dpy, win, DefaultVisual(dpy, scr), width, height);
    cairo_t* cr = cairo_create(surface);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo_surface_t* glyph = cairo_image_surface_create(CAIRO_FORMAT_A1, 16, 20);
    {
        cairo_surface_flush(glyph);
        unsigned char* data = cairo_image_surface_get_data(glyph);
        const int stride = cairo_image_surface_get_stride(glyph);
        for (int y = 0; y < 20; ++y)
            for (int b = 0; b < 2; ++b) {
                // A1 surfaces hold the leftmost pixel in the lowest bit here.
                std::uint8_t v = x11_bench_glyph[y * 2 + b], r = 0;
                for (int k = 0; k < 8; ++k) r = static_cast<std::uint8_t>(r | ((v >> k & 1) << (7 - k)));
                data[y * stride + b] = r;
            }
        cairo_surface_mark_dirty(glyph);
    }
    auto peer_rects = [&] {
        for (const x11_rect& r : rects) {
            cairo_set_source_rgb(cr, (r.rgb >> 16 & 0xFF) / 255.0, (r.rgb >> 8 & 0xFF) / 255.0,
                                 (r.rgb & 0xFF) / 255.0);
            cairo_rectangle(cr, r.x, r.y, r.w, r.h);
            cairo_fill(cr);
        }
        cairo_surface_flush(surface);
        XSync(dpy, False);
    };
    auto peer_glyphs = [&] {
        cairo_set_source_rgb(cr, 0x10 / 255.0, 0x20 / 255.0, 0x80 / 255.0);
        for (int i = 0; i < glyph_count; ++i) {
            const int gx = 4 + (i % 70) * 10 % (width - 20), gy = 4 + (i / 70) * 22 % (height - 24);
            cairo_mask_surface(cr, glyph, gx, gy);
        }
        cairo_surface_flush(surface);
        XSync(dpy, False);
    };
    bench::side_by_side("x11: 10,000 rectangles (cairo xlib)", our_rects, peer_rects);
    bench::side_by_side("x11: 5,000 glyph bitmaps (cairo xlib)", our_glyphs, peer_glyphs);
    // The same without the backing pixmap (cairo keeps no copy of the
    // window either): every mark goes to the window once.
    x->res.useBackingPixmap = 0;
    kdev_x_clear_window(x);
    bench::side_by_side("x11, no backing pixmap: 10,000 rectangles", our_rects, peer_rects);
    bench::side_by_side("x11, no backing pixmap: 5,000 glyph bitmaps", our_glyphs, peer_glyphs);
    cairo_surface_destroy(glyph);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    XCloseDisplay(dpy);
#else
    our_rects();
    our_glyphs();
    std::printf("x11_bench: cairo not available\n");
#endif
    benchmark::Shutdown();
    return 0;
}
