// Clearing the X11 display device's page and choosing how it draws.
//
// Without a page buffer the X procedures draw straight into the destination
// drawable.  With MaxBitmap > 0 and a page that fits in it, drawing goes
// through the bounding-box base into an in-memory raster of the screen's
// depth, and the box procedures collect what changed in the update region,
// whose flush copies those pixels to the screen.  The mode is chosen at
// open, and again whenever MaxBitmap or the window size changes.
#include <X11/Xlib.h>

#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/device/mem_device.h"
#include "base/devices/x11/x11_device.h"

namespace corvane {
namespace {

// The procedure slots that differ between direct and buffered drawing.
void take_drawing_procs(kx_device_procs& to, const kx_device_procs& from) {
    to.fill_rectangle = from.fill_rectangle;
    to.copy_mono = from.copy_mono;
    to.copy_color = from.copy_color;
    to.copy_alpha = from.copy_alpha;
    to.fill_path = from.fill_path;
    to.stroke_path = from.stroke_path;
    to.fill_mask = from.fill_mask;
    to.fill_trapezoid = from.fill_trapezoid;
    to.fill_parallelogram = from.fill_parallelogram;
    to.fill_triangle = from.fill_triangle;
    to.draw_thin_line = from.draw_thin_line;
    to.strip_tile_rectangle = from.strip_tile_rectangle;
    to.strip_copy_rop = from.strip_copy_rop;
    to.begin_typed_image = from.begin_typed_image;
    to.create_compositor = from.create_compositor;
    to.text_begin = from.text_begin;
}

// Releases the memory device (its target and ours are plain pointers: the
// X device owns it).
void free_mem_device(kx_device_X* xdev) {
    auto* mdev = static_cast<kx_device_memory*>(xdev->target);
    xdev->target = nullptr;
    if (!mdev) return;
    mdev->target = nullptr;
    mdev->bitmap = nullptr;
    mdev->line_ptrs = nullptr;
    mdev->is_open = 0;
    kq_free_object(xdev->memory, mdev, "memory device");
}

void free_buffer(kx_device_X* xdev) {
    if (xdev->buffer) kq_free_object(xdev->memory, xdev->buffer, "buffer");
    xdev->buffer = nullptr;
    xdev->buffer_size = 0;
}

// Sets up (or keeps) the page buffer; false when the page cannot be buffered.
bool setup_buffer(kx_device_X* xdev) {
    auto* mdev = static_cast<kx_device_memory*>(xdev->target);
    if (!mdev || mdev->color_info.depth != xdev->color_info.depth) {
        const kx_device_memory* proto = kdev_mem_device_for_bits(xdev->color_info.depth);
        if (!proto) return false;
        free_mem_device(xdev);
        mdev = static_cast<kx_device_memory*>(
            kq_alloc_struct(xdev->memory, &st_device_memory, "memory device"));
        if (!mdev) return false;
        kq_make_mem_device(mdev, proto, xdev->memory, 0, nullptr);
        kx_device_fill_in_procs(mdev);
        mdev->width = mdev->height = 0;   // sized below
        mdev->target = xdev;              // colours are the X device's
        xdev->target = mdev;
        xdev->is_buffered = 1;
    }
    std::uint64_t size = 0;
    if (kdev_mem_data_size(mdev, xdev->width, xdev->height, &size) < 0 ||
        size > static_cast<std::uint64_t>(xdev->MaxBitmap) || size > 0xffffffffu)
        return false;
    if (mdev->width != xdev->width || mdev->height != xdev->height || !xdev->buffer) {
        void* block = xdev->buffer
                          ? kq_resize_object(xdev->memory, xdev->buffer,
                                             static_cast<std::uint32_t>(size), "buffer")
                          : kq_alloc_bytes(xdev->memory, static_cast<std::uint32_t>(size), "buffer");
        if (!block) return false;
        xdev->buffer = static_cast<std::uint8_t*>(block);
        xdev->buffer_size = static_cast<long>(size);
        mdev->width = xdev->width;
        mdev->height = xdev->height;
        mdev->color_info = xdev->color_info;
        mdev->bitmap = xdev->buffer;
        mdev->bitmap_allocator = nullptr;
        mdev->line_ptrs_allocator = nullptr;
        mdev->bitmap_is_external = 1;
        if (kdev_mem_open_scan_lines(mdev, mdev->height) < 0) return false;
        mdev->is_open = 1;
    }
    return true;
}

}  // namespace

int kdev_x_clear_window(kx_device_X* xdev) {
    Display* dpy = xdev->dpy;
    if (!xdev->vistrel) {
        if (!xdev->res.useBackingPixmap) {
            if (xdev->bpixmap) XFreePixmap(dpy, xdev->bpixmap);
            xdev->bpixmap = 0;
        } else if (!xdev->bpixmap) {
            // A server short of memory refuses the pixmap: draw without one.
            x_error_alloc_seen = false;
            const XErrorHandler old = XSetErrorHandler(x_catch_alloc);
            xdev->bpixmap = XCreatePixmap(dpy, xdev->win, static_cast<unsigned>(xdev->width),
                                          static_cast<unsigned>(xdev->height),
                                          static_cast<unsigned>(xdev->vinfo->depth));
            XSync(dpy, False);
            if (x_error_alloc_seen) {
                xdev->res.useBackingPixmap = False;
                if (xdev->bpixmap) XFreePixmap(dpy, xdev->bpixmap);
                XSync(dpy, False);
                xdev->bpixmap = 0;
            }
            x_error_alloc_seen = false;
            XSetErrorHandler(old);
        }
    }

    const kx_device_procs* procs;
    if (xdev->MaxBitmap > 0 && setup_buffer(xdev)) {
        // Marks in any colour count: white must reach the screen too.
        xdev->white_is_opaque = 1;
        xdev->transparent = kx_no_color_index;
        const kx_color_value w[3] = {kx_max_color_value, kx_max_color_value, kx_max_color_value};
        const kx_color_value k[3] = {0, 0, 0};
        xdev->white = kdev_x_map_rgb_color(xdev, w);
        xdev->black = kdev_x_map_rgb_color(xdev, k);
        procs = &kq_bbox_device.procs;
    } else {
        free_buffer(xdev);
        if (xdev->is_buffered || xdev->target) {
            free_mem_device(xdev);
            xdev->is_buffered = 0;
        }
        procs = &kq_x11_device.procs;
    }
    if (procs->fill_rectangle != xdev->procs.fill_rectangle) {
        take_drawing_procs(xdev->procs, *procs);
        if (xdev->is_buffered) {
            kx_device_forward_fill_in_procs(xdev);
            xdev->box_procs = kdev_x_box_procs;
            xdev->box_proc_data = xdev;
        } else {
            kx_device_fill_in_procs(xdev);
        }
    }

    if (!(xdev->vistrel > 1)) xdev->dest = xdev->bpixmap ? xdev->bpixmap : xdev->win;
    const unsigned long bg = xdev->res.background;
    XSetForeground(dpy, xdev->gc, bg);
    xdev->fore_color = bg;
    XSetBackground(dpy, xdev->gc, bg);
    xdev->back_color = bg;
    x_set_fill_style(xdev, FillSolid);
    x_set_function(xdev, GXcopy);
    XFillRectangle(dpy, xdev->dest, xdev->gc, 0, 0, static_cast<unsigned>(xdev->width),
                   static_cast<unsigned>(xdev->height));
    if (xdev->bpixmap && !xdev->vistrel) {
        XSetWindowBackgroundPixmap(dpy, xdev->win, xdev->bpixmap);
        if (xdev->dest != xdev->bpixmap)
            XFillRectangle(dpy, xdev->bpixmap, xdev->gc, 0, 0,
                           static_cast<unsigned>(xdev->width), static_cast<unsigned>(xdev->height));
        XClearWindow(dpy, xdev->win);
    }
    if (xdev->is_buffered && xdev->buffer) {
        // The buffer starts as the page's background too.
        const int code = kq_bbox_device.procs.fill_rectangle == xdev->procs.fill_rectangle
                             ? xdev->target->procs.fill_rectangle(xdev->target, 0, 0, xdev->width,
                                                                  xdev->height, bg)
                             : 0;
        if (code < 0) return code;
    }
    xdev->colors_or = xdev->colors_and = bg;
    update_init(xdev);
    return 0;
}

// Frees what the buffering set up (at close).
void kdev_x_free_buffer(kx_device_X* xdev) {
    free_buffer(xdev);
    free_mem_device(xdev);
    xdev->is_buffered = 0;
}

}  // namespace corvane
