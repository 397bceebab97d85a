// Drawing of the X11 display device: the update region's rules (no server
// needed), and drawing on virtual servers of depth 24 and 16, directly and
// through the page buffer, compared pixel for pixel with the same calls on
// a memory device of the same depth.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>
#include <vector>

#include "base/device/device_mgmt.h"
#include "base/device/get_bits.h"
#include "base/device/mem_device.h"
#include "base/devices/x11/x11_device.h"
#include "base/testing/test_env.h"
#include "base/testing/xvfb_fixture.h"

namespace corvane {
namespace {

// ---- Update region ---------------------------------------------------------------

struct x11_region_rig {
    x11_region_rig() {
        std::memset(static_cast<void*>(&xdev), 0, sizeof xdev);
        xdev.width = 1000;
        xdev.height = 1000;
        xdev.MaxBufferedTotal = 100000;
        xdev.MaxBufferedArea = 100000;
        xdev.MaxBufferedCount = 2147483647;
        update_init(&xdev);
    }
    kx_device_X xdev;
};

TEST(X11UpdateRegion, MergesSmallAndCompactRectangles) {
    x11_region_rig r;
    x_update_add(&r.xdev, 0, 0, 10, 10);
    x_update_add(&r.xdev, 10, 0, 10, 10);
    EXPECT_EQ(r.xdev.update.count, 2) << "merged, nothing copied";
    EXPECT_EQ(r.xdev.update.box.xmin, 0);
    EXPECT_EQ(r.xdev.update.box.ymin, 0);
    EXPECT_EQ(r.xdev.update.box.xmax, 20);
    EXPECT_EQ(r.xdev.update.box.ymax, 10);
    EXPECT_EQ(r.xdev.update.total, 200);
}

TEST(X11UpdateRegion, FarRectangleFlushesTheFirst) {
    x11_region_rig r;
    x_update_add(&r.xdev, 0, 0, 100, 100);
    EXPECT_EQ(r.xdev.update.count, 1);
    x_update_add(&r.xdev, 500, 500, 100, 100);
    // The first box went to the screen; the region holds the new one alone.
    EXPECT_EQ(r.xdev.update.count, 1);
    EXPECT_EQ(r.xdev.update.box.xmin, 500);
    EXPECT_EQ(r.xdev.update.box.xmax, 600);
    EXPECT_EQ(r.xdev.update.area, 10000);
    EXPECT_EQ(r.xdev.update.total, 10000);
    // Overlapping the box wastes nothing: merged.
    x_update_add(&r.xdev, 550, 550, 100, 100);
    EXPECT_EQ(r.xdev.update.count, 2);
    EXPECT_EQ(r.xdev.update.box.xmax, 650);
    // 150 x 150 plus a far 20 x 20 would waste most of the union: flushed.
    x_update_add(&r.xdev, 900, 100, 20, 20);
    EXPECT_EQ(r.xdev.update.count, 1);
    EXPECT_EQ(r.xdev.update.box.xmin, 900);
}

TEST(X11UpdateRegion, LimitsForceCopies) {
    x11_region_rig r;
    r.xdev.MaxBufferedCount = 1;
    for (int i = 0; i < 3; ++i) {
        x_update_add(&r.xdev, i * 10, 0, 10, 10);
        EXPECT_EQ(r.xdev.update.count, 1) << "every rectangle is copied at once";
        EXPECT_EQ(r.xdev.update.box.xmin, i * 10);
    }
    x11_region_rig t;
    t.xdev.MaxBufferedTotal = 150;
    x_update_add(&t.xdev, 0, 0, 10, 10);
    x_update_add(&t.xdev, 0, 0, 10, 10);   // total 200 >= 150: flushed
    EXPECT_EQ(t.xdev.update.count, 1);
    EXPECT_EQ(t.xdev.update.total, 100);
}

TEST(X11UpdateRegion, BoxProceduresSpeakFixedPoint) {
    x11_region_rig r;
    kdev_x_box_procs.add_rect(&r.xdev, 10 * 256 + 128, 20 * 256, 30 * 256 + 1, 40 * 256);
    EXPECT_EQ(r.xdev.update.box.xmin, 10);
    EXPECT_EQ(r.xdev.update.box.xmax, 31);
    EXPECT_EQ(r.xdev.update.box.ymax, 40);
    kq_fixed_rect inside{{11 * 256, 21 * 256}, {30 * 256, 39 * 256}};
    kq_fixed_rect outside{{11 * 256, 21 * 256}, {32 * 256, 39 * 256}};
    EXPECT_TRUE(kdev_x_box_procs.in_rect(&r.xdev, &inside));
    EXPECT_FALSE(kdev_x_box_procs.in_rect(&r.xdev, &outside));
    kdev_x_box_procs.init_box(&r.xdev);
    EXPECT_EQ(r.xdev.update.count, 0);
}

// ---- Drawing on a server ---------------------------------------------------------------

// An open "x11" device and a memory device of its depth, side by side.
class x11_draw_pair {
public:
    x11_draw_pair(kq_memory_t* mem, long max_bitmap) {
        kx_device* dev = nullptr;
        if (kq_copydevice(&dev, &kq_x11_device, mem) < 0) return;
        xdev = x11_dev(dev);
        xdev->MaxBitmap = max_bitmap;
        if (kq_opendevice(dev) < 0) return;
        kq_make_mem_device(&md, kdev_mem_device_for_bits(xdev->color_info.depth), mem, -1,
                           nullptr);
        md.width = xdev->width;
        md.height = xdev->height;
        md.bitmap_allocator = mem;
        if (md.procs.open_device(&md) < 0) return;
        md.procs.fill_rectangle(&md, 0, 0, md.width, md.height, xdev->res.background);
        ok = true;
    }
    ~x11_draw_pair() {
        if (md.bitmap) md.procs.close_device(&md);
        if (xdev) {
            kq_closedevice(xdev);
            kx_device_retain(xdev, false);
        }
    }
    kx_color_index rgb(kx_color_value r, kx_color_value g, kx_color_value b) {
        const kx_color_value cv[3] = {r, g, b};
        return kdev_x_map_rgb_color(xdev, cv);
    }
    template <class F>
    void both(F draw) {
        ASSERT_EQ(draw(static_cast<kx_device*>(xdev)), 0);
        ASSERT_EQ(draw(static_cast<kx_device*>(&md)), 0);
    }
    // Pixels of the window, and of the backing pixmap when there is one,
    // that differ from the memory device's, after a sync.
    int differences() {
        x_sync(xdev);
        return unsynced_differences();
    }
    // The same without flushing the device's pending updates.
    int unsynced_differences() {
        XSync(xdev->dpy, False);
        int bad = drawable_differences(xdev->win);
        if (xdev->bpixmap && bad >= 0) {
            const int in_pixmap = drawable_differences(xdev->bpixmap);
            bad = in_pixmap < 0 ? in_pixmap : bad + in_pixmap;
        }
        return bad;
    }
    // Pixels of `d` that differ from the memory device's, outside the
    // update region's box when `skip_pending` is set.
    int drawable_differences(Drawable d, bool skip_pending = false) {
        XImage* im = XGetImage(xdev->dpy, d, 0, 0, static_cast<unsigned>(xdev->width),
                               static_cast<unsigned>(xdev->height), AllPlanes, ZPixmap);
        if (!im) return -1;
        const int bytes = xdev->color_info.depth / 8;
        const auto& box = xdev->update.box;
        int bad = 0;
        for (int y = 0; y < xdev->height; ++y)
            for (int x = 0; x < xdev->width; ++x) {
                if (skip_pending && x >= box.xmin && x < box.xmax && y >= box.ymin &&
                    y < box.ymax)
                    continue;
                const std::uint8_t* p = md.line_ptrs[y] + x * bytes;
                unsigned long v = 0;
                for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
                if (XGetPixel(im, x, y) != v) ++bad;
            }
        XDestroyImage(im);
        return bad;
    }

    kx_device_X* xdev = nullptr;
    kx_device_memory md{};
    bool ok = false;
};

// A 16 x 8 glyph-like bitmap (raster 2).
const std::uint8_t x11_test_glyph[16] = {0x3C, 0x00, 0x66, 0x80, 0xC3, 0xC0, 0xFF, 0xE0,
                                         0xC3, 0x30, 0xC3, 0x18, 0xC3, 0x0C, 0x00, 0x06};

void run_draw_cases(kq_memory_t* mem, long max_bitmap, bool put_image = true) {
    x11_draw_pair p(mem, max_bitmap);
    ASSERT_TRUE(p.ok);
    p.xdev->res.useXPutImage = put_image;
    ASSERT_EQ(p.xdev->is_buffered != 0, max_bitmap > 0);
    kx_device_X* x = p.xdev;
    const kx_color_index black = p.rgb(0, 0, 0), red = p.rgb(0xFFFF, 0, 0),
                         blue = p.rgb(0, 0, 0xFFFF), green = p.rgb(0, 0xFFFF, 0);
    ASSERT_NE(red, kx_no_color_index);
    const bool direct = max_bitmap == 0;
    // Nothing reaches the window before a sync, so that the function a
    // drawing chose is still the context's afterwards.
    x->MaxBufferedArea = x->MaxBufferedTotal = 2147483647;

    // A glyph in black on a fresh white page: black is in every pixel so
    // far (the AND of white), so GXand, no stencil.
    p.both([&](kx_device* d) {
        return d->procs.copy_mono(d, x11_test_glyph, 0, 2, kx_no_bitmap_id, 5, 5, 16, 8,
                                  kx_no_color_index, black);
    });
    if (direct) {
        EXPECT_EQ(x->function, GXand);
        EXPECT_EQ(x->cp.pixmap, 0u);
    }
    // The next colour (red) is in neither: the stencil.
    p.both([&](kx_device* d) {
        return d->procs.copy_mono(d, x11_test_glyph, 3, 2, kx_no_bitmap_id, 30, 5, 13, 8,
                                  kx_no_color_index, red);
    });
    if (direct) {
        EXPECT_NE(x->cp.pixmap, 0u);
    }
    // Zero set, one transparent, through the stencil too.
    p.both([&](kx_device* d) {
        return d->procs.copy_mono(d, x11_test_glyph, 0, 2, kx_no_bitmap_id, 50, 5, 16, 8, blue,
                                  kx_no_color_index);
    });
    // Both colours: GXcopy.
    p.both([&](kx_device* d) {
        return d->procs.copy_mono(d, x11_test_glyph, 1, 2, kx_no_bitmap_id, 70, 5, 15, 8, green,
                                  red);
    });
    p.both([&](kx_device* d) { return d->procs.fill_rectangle(d, 10, 20, 60, 30, red); });
    p.both([&](kx_device* d) { return d->procs.fill_rectangle(d, -5, 60, 20, 10, blue); });
    EXPECT_EQ(p.differences(), 0);

    // A page filled in black: every pixel is black, then a red glyph can be
    // ORed in.
    p.both([&](kx_device* d) { return d->procs.fill_rectangle(d, 0, 0, d->width, d->height, black); });
    p.both([&](kx_device* d) {
        return d->procs.copy_mono(d, x11_test_glyph, 0, 2, kx_no_bitmap_id, 8, 8, 16, 8,
                                  kx_no_color_index, red);
    });
    if (direct) {
        EXPECT_EQ(x->function, GXor);
    }

    // Pixels of the device's depth.
    const int bytes = x->color_info.depth / 8;
    std::vector<std::uint8_t> image(static_cast<std::size_t>(12 * bytes * 7));
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 37 + 11);
    p.both([&](kx_device* d) {
        return d->procs.copy_color(d, image.data(), 2, 12 * bytes, kx_no_bitmap_id, 40, 30, 10, 7);
    });
    p.both([&](kx_device* d) {   // one pixel: a point
        return d->procs.copy_color(d, image.data(), 5, 12 * bytes, kx_no_bitmap_id, 60, 30, 1, 1);
    });

    // Tiles of 1 x 1, 2 x 2 and 8 x 8.
    std::uint8_t t1[8] = {0x80}, t2[16] = {0x80, 0, 0, 0, 0, 0, 0, 0, 0x40};
    std::uint8_t t8[64];
    for (int i = 0; i < 8; ++i) t8[i * 8] = static_cast<std::uint8_t>(0x81 << (i & 3) | i);
    const kx_strip_bitmap tiles[3] = {
        {t1, 8, {1, 1}, 101, 1, 1, 0, 0},
        {t2, 8, {2, 2}, 102, 2, 2, 0, 0},
        {t8, 8, {8, 8}, 103, 8, 8, 0, 0},
    };
    int y = 45;
    for (const kx_strip_bitmap& t : tiles) {
        p.both([&](kx_device* d) {
            return d->procs.strip_tile_rectangle(d, &t, 3, y, 37, 9, green, blue, 0, 0);
        });
        y += 12;
    }
    EXPECT_EQ(p.differences(), 0);

    // Read back through the device, in bands of 100 bytes.
    x->MaxTempImage = 100;
    const int w = 50, h = 20;
    const std::uint32_t raster = static_cast<std::uint32_t>(w * bytes);
    std::vector<std::uint8_t> got(static_cast<std::size_t>(raster) * h);
    kx_get_bits_params params{};
    params.options = GETBITS_COLORS_NATIVE | GETBITS_PACKING_CHUNKY | GETBITS_RETURN_COPY |
                     GETBITS_OFFSET_0 | GETBITS_ALIGN_ANY | GETBITS_RASTER_SPECIFIED;
    params.raster = raster;
    params.data[0] = got.data();
    const kq_int_rect rect{{0, 40}, {w, 40 + h}};
    ASSERT_EQ(x->procs.get_bits_rectangle(x, &rect, &params, nullptr), 0);
    EXPECT_EQ(params.options & GETBITS_RASTER_SPECIFIED, GETBITS_RASTER_SPECIFIED);
    int bad = 0;
    for (int j = 0; j < h; ++j)
        if (std::memcmp(got.data() + j * raster, p.md.line_ptrs[40 + j], raster) != 0) ++bad;
    EXPECT_EQ(bad, 0);
    const kq_int_rect outside{{0, 0}, {w, x->height + 1}};
    EXPECT_EQ(x->procs.get_bits_rectangle(x, &outside, &params, nullptr), -15);
}

class X11Draw24 : public testing::xvfb_fixture {
protected:
    const char* screen_spec() const override { return "640x480x24"; }
    testing::test_env env;
};
class X11Draw16 : public testing::xvfb_fixture {
protected:
    const char* screen_spec() const override { return "640x480x16"; }
    testing::test_env env;
};

TEST_F(X11Draw24, DirectEqualsMemoryDevice) { run_draw_cases(env.mem(), 0); }
TEST_F(X11Draw24, BufferedEqualsMemoryDevice) {
    run_draw_cases(env.mem(), 50000000);
    EXPECT_EQ(env.leaked_bytes(), 0) << "buffer and memory device freed at close";
}
TEST_F(X11Draw16, DirectEqualsMemoryDevice) { run_draw_cases(env.mem(), 0); }
TEST_F(X11Draw16, BufferedEqualsMemoryDevice) { run_draw_cases(env.mem(), 50000000); }
// Bitmaps as runs of rectangles instead of XPutImage.
TEST_F(X11Draw24, RectangleFallbackEqualsMemoryDevice) { run_draw_cases(env.mem(), 0, false); }

// With a backing pixmap, fills go to the pixmap alone and only grow the
// update region, whatever the union's size: they reach the window with the
// next copy, made when another mark's rectangle does not merge or when the
// device syncs.
TEST_F(X11Draw24, FillsReachTheWindowWithTheNextCopy) {
    x11_draw_pair p(env.mem(), 0);
    ASSERT_TRUE(p.ok);
    kx_device_X* x = p.xdev;
    ASSERT_NE(x->bpixmap, 0u);
    ASSERT_EQ(x->MaxBufferedArea, 100000);
    const kx_color_index red = p.rgb(0xFFFF, 0, 0), blue = p.rgb(0, 0, 0xFFFF),
                         black = p.rgb(0, 0, 0);
    p.both([&](kx_device* d) { return d->procs.fill_rectangle(d, 10, 10, 40, 30, red); });
    p.both([&](kx_device* d) {
        return d->procs.fill_rectangle(d, -20, 100, d->width + 40, 3, blue);
    });
    p.both([&](kx_device* d) {
        return d->procs.fill_rectangle(d, d->width - 30, d->height - 30, 50, 50, red);
    });
    // Far apart and over MaxBufferedArea together, yet nothing was copied.
    ASSERT_GT(static_cast<long>(x->width) * (x->height - 10), 100000);
    EXPECT_EQ(x->update.count, 3);
    EXPECT_EQ(x->update.box.xmin, 0);
    EXPECT_EQ(x->update.box.xmax, x->width);
    EXPECT_EQ(x->update.box.ymax, x->height);
    XSync(x->dpy, False);
    EXPECT_EQ(p.drawable_differences(x->bpixmap), 0);
    // A glyph cannot join a union that large: the union goes to the window
    // first, and the glyph alone waits.
    p.both([&](kx_device* d) {
        return d->procs.copy_mono(d, x11_test_glyph, 0, 2, kx_no_bitmap_id, 20, 20, 16, 8,
                                  kx_no_color_index, black);
    });
    EXPECT_EQ(x->update.count, 1);
    EXPECT_EQ(x->update.box.xmin, 20);
    EXPECT_EQ(x->update.box.xmax, 36);
    XSync(x->dpy, False);
    EXPECT_EQ(p.drawable_differences(x->win, true), 0) << "the fills are in the window";
    // Fills over and beside the waiting glyph join its update; the sync
    // brings the window level with the pixmap.
    p.both([&](kx_device* d) { return d->procs.fill_rectangle(d, 24, 22, 30, 4, blue); });
    p.both([&](kx_device* d) { return d->procs.fill_rectangle(d, 200, 200, 5, 5, red); });
    EXPECT_EQ(x->update.count, 3);
    EXPECT_EQ(p.differences(), 0);
    EXPECT_EQ(x->update.count, 0);
    // Showing the page copies what waits too.
    p.both([&](kx_device* d) { return d->procs.fill_rectangle(d, 300, 20, 9, 9, blue); });
    EXPECT_EQ(x->update.count, 1);
    ASSERT_EQ(x->procs.output_page(x, 1, 1), 0);
    EXPECT_EQ(x->update.count, 0);
    EXPECT_EQ(p.unsynced_differences(), 0);
    // MaxBufferedCount still bounds how many marks wait: the second fill
    // sends the first to the window.
    x->MaxBufferedCount = 2;
    p.both([&](kx_device* d) { return d->procs.fill_rectangle(d, 40, 60, 20, 20, red); });
    EXPECT_EQ(x->update.count, 1);
    p.both([&](kx_device* d) { return d->procs.fill_rectangle(d, 45, 65, 30, 2, blue); });
    EXPECT_EQ(x->update.count, 1);
    EXPECT_EQ(x->update.box.xmin, 45);
    XSync(x->dpy, False);
    EXPECT_EQ(p.drawable_differences(x->win, true), 0);
}

TEST_F(X11Draw24, PageAboveMaxBitmapDrawsDirectly) {
    x11_draw_pair p(env.mem(), 50000000);
    ASSERT_TRUE(p.ok);
    ASSERT_TRUE(p.xdev->is_buffered);
    const kx_color_index red = p.rgb(0xFFFF, 0, 0);
    p.both([&](kx_device* d) { return d->procs.fill_rectangle(d, 10, 10, 40, 40, red); });
    EXPECT_EQ(p.differences(), 0);
    // Lowering MaxBitmap below the page's buffer switches to direct drawing
    // at the next clear.
    p.xdev->MaxBitmap = 1000;
    // What clearing shows: a fresh page in the background colour.
    ASSERT_EQ(kdev_x_clear_window(p.xdev), 0);
    EXPECT_FALSE(p.xdev->is_buffered);
    EXPECT_EQ(p.xdev->buffer, nullptr);
    EXPECT_EQ(p.xdev->procs.fill_rectangle, &x_fill_rectangle);
    p.md.procs.fill_rectangle(&p.md, 0, 0, p.md.width, p.md.height, p.xdev->res.background);
    p.both([&](kx_device* d) { return d->procs.fill_rectangle(d, 20, 20, 10, 10, red); });
    EXPECT_EQ(p.differences(), 0);
}

}  // namespace
}  // namespace corvane
