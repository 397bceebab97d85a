// Drawing procedures of the X11 display device and its update region.
//
// Drawing goes to the destination drawable: the backing pixmap when there is
// one, else the window (or a viewer's pixmap).  With a backing pixmap (or a
// page buffer) every drawing adds its rectangle to the update region, which
// collects rectangles while their union stays compact and copies the union
// to the window in one request when it no longer does.  Solid fills into a
// backing pixmap join the union whatever its size (MaxBufferedCount alone
// still bounds how many marks wait): they reach the window with the next
// copy, at the latest when the device syncs or shows its page, so that a run
// of fills writes each pixel once and the window gets them all in one copy.
// The graphics-context state last sent is cached so that only changes are
// sent.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstring>

#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/core/lib_ctx.h"
#include "base/device/get_bits.h"
#include "base/device/mem_device.h"
#include "base/devices/x11/x11_device.h"
#include "base/devices/x11/x11_fonts.h"
#include "base/image/image_types.h"

namespace corvane {
namespace {

// An empty region is an inverted box, with its minimum above its maximum, so the min and max of
// the first union give exactly the first rectangle. The limits also fit the fixed conversion:
// 8388607 * 256 = 2147483392 and -8388608 * 256 = -2147483648 both stay within 32 bits.
constexpr int update_empty_min = 8388607;
constexpr int update_empty_max = -8388608;
constexpr unsigned long x_all_ones = 0xffffffffUL;   // a CARD32 pixel of all ones

// Clips a fill to the page; false when nothing is left.
bool fit_fill(const kx_device* dev, int& x, int& y, int& w, int& h) {
    // The size must shrink before the coordinate is reset: x = -3, w = 10 becomes w = 7, x = 0.
    // Once x is not negative, the right edge is tested as width - x, which avoids forming x + w.
    if (x < 0) w += x, x = 0;
    if (y < 0) h += y, y = 0;
    if (w > dev->width - x) w = dev->width - x;
    if (h > dev->height - y) h = dev->height - y;
    return w > 0 && h > 0;
}

// Clips a copy to the page, moving the source with it.
bool fit_copy(const kx_device* dev, const std::uint8_t*& base, int& sourcex, int raster, int& x,
              int& y, int& w, int& h) {
    // The source offset moves by the same amount as the clipped edge, and must do so before x is
    // zeroed: x = -3 with sourcex = 5 reads from 8. Rows cut off at the top are skipped by
    // advancing base, so y = -2 starts two rasters further on.
    if (x < 0) sourcex -= x, w += x, x = 0;
    if (y < 0) base -= static_cast<long>(y) * raster, h += y, y = 0;
    if (w > dev->width - x) w = dev->width - x;
    if (h > dev->height - y) h = dev->height - y;
    return w > 0 && h > 0;
}

// Points the device's shared XImage at the caller's bits without copying them. The width counts
// the skipped sourcex columns too, because the put requests pass sourcex as an offset into this
// image. The const_cast is there because XImage declares its data pointer non-const.
void set_xy_bitmap(kx_device_X* xdev, const std::uint8_t* base, int sourcex, int raster, int w,
                   int h) {
    XImage& im = xdev->image;
    im.width = sourcex + w;
    im.height = h;
    im.format = XYBitmap;
    im.data = reinterpret_cast<char*>(const_cast<std::uint8_t*>(base));
    im.depth = 1;
    im.bits_per_pixel = 1;
    im.bytes_per_line = raster;
}

// colors_or gathers each bit that some drawn colour has set, and colors_and keeps the bits that
// they all share. x_copy_mono relies on both to tell whether a plain AND or OR can paint a colour,
// so a colour drawn without being noted would make it choose wrongly.
inline void note_color(kx_device_X* xdev, kx_color_index c) {
    xdev->colors_or |= c;
    xdev->colors_and &= c;
}

// Without a backing pixmap the drawing has already gone to its destination, so there is nothing to
// copy later.
inline void add_update(kx_device_X* xdev, int x, int y, int w, int h) {
    if (xdev->bpixmap) x_update_add(xdev, x, y, w, h);
}

// Bits run from the high end of each byte: x = 10 is in byte 1, shifted down by 7 - 2 = 5. The
// caller reduces x and y to the tile size first.
int read_tile_bit(const kx_strip_bitmap* t, int x, int y) {
    const std::uint8_t* row = t->data + static_cast<long>(y) * t->raster;
    return row[x >> 3] >> (7 - (x & 7)) & 1;
}

// ---- Box procedures of the bounding-box base --------------------------------------

void x_bbox_init_box(void* data) { update_init(static_cast<kx_device_X*>(data)); }

// Converts pixels to fixed coordinates, 256 units to a pixel. An empty region comes out still
// inverted, and callers must be ready for that.
void x_bbox_get_box(const void* data, kq_fixed_rect* pbox) {
    const auto* xdev = static_cast<const kx_device_X*>(data);
    pbox->p.x = xdev->update.box.xmin * 256;
    pbox->p.y = xdev->update.box.ymin * 256;
    pbox->q.x = xdev->update.box.xmax * 256;
    pbox->q.y = xdev->update.box.ymax * 256;
}

void x_bbox_add_rect(void* data, fixed x0, fixed y0, fixed x1, fixed y1) {
    auto* xdev = static_cast<kx_device_X*>(data);
    // Pixels touched: from the floors of the low corner to the ceilings of
    // the high one.
    const int x = x0 >> 8, y = y0 >> 8;
    // The sum is widened to 64 bits so that adding 255 cannot overflow near the top of the range.
    // For x0 = 300 and x1 = 520 the floor is 1 and the ceiling 775 >> 8 = 3, which gives two
    // pixels.
    const int xe = static_cast<int>((std::int64_t{x1} + 255) >> 8);
    const int ye = static_cast<int>((std::int64_t{y1} + 255) >> 8);
    // A degenerate rectangle on a pixel boundary adds nothing, but one inside a pixel still
    // counts: x0 = x1 = 300 gives 1 to 2, one pixel wide.
    if (xe > x && ye > y) x_update_add(xdev, x, y, xe - x, ye - y);
}

// Tests whether the rectangle lies wholly in the pending union, with shared edges counting as
// inside. The inverted box of an empty region fails this for any ordinary rectangle.
bool x_bbox_in_rect(const void* data, const kq_fixed_rect* pbox) {
    kq_fixed_rect box;
    x_bbox_get_box(data, &box);
    return pbox->p.x >= box.p.x && pbox->p.y >= box.p.y && pbox->q.x <= box.q.x &&
           pbox->q.y <= box.q.y;
}

}  // namespace

const kx_device_bbox_procs_t kdev_x_box_procs = {x_bbox_init_box, x_bbox_get_box,
                                                 x_bbox_add_rect, x_bbox_in_rect};

// ---- Graphics-context cache --------------------------------------------------------

void x_set_fill_style(kx_device_X* xdev, int style) {
    // The cached value must match what the server's context holds. Code that changes the context
    // directly has to put the old value back, as alt_put_image does with the foreground, or a
    // later call here would skip a change that is needed.
    if (xdev->fill_style == style) return;
    xdev->fill_style = style;
    XSetFillStyle(xdev->dpy, xdev->gc, style);
}

void x_set_function(kx_device_X* xdev, int func) {
    if (xdev->function == func) return;
    xdev->function = func;
    XSetFunction(xdev->dpy, xdev->gc, func);
}

void x_set_fore_color(kx_device_X* xdev, kx_color_index color) {
    // The colour is noted before the early return: a page erase may have restarted the OR and AND
    // since this colour was last sent, and it is about to be drawn again.
    note_color(xdev, color);
    if (xdev->fore_color == color) return;
    xdev->fore_color = static_cast<unsigned long>(color);
    XSetForeground(xdev->dpy, xdev->gc, static_cast<unsigned long>(color));
}

void x_set_back_color(kx_device_X* xdev, kx_color_index color) {
    note_color(xdev, color);
    if (xdev->back_color == color) return;
    xdev->back_color = static_cast<unsigned long>(color);
    XSetBackground(xdev->dpy, xdev->gc, static_cast<unsigned long>(color));
}

// ---- Update region --------------------------------------------------------------------

void update_init(kx_device_X* xdev) {
    xdev->update.box = {update_empty_min, update_empty_min, update_empty_max, update_empty_max};
    xdev->update.area = xdev->update.total = 0;
    xdev->update.count = 0;
}

// Brings the window up to date with the pending union. Queued text is drawn first, even when no
// rectangle waits, because it goes to the drawing destination and must be there before the copy is
// made. With a page buffer the data takes two steps: buffer to destination, then backing pixmap to
// window.
void update_do_flush(kx_device_X* xdev) {
    do_flush_text(xdev);
    if (xdev->update.count == 0) return;
    int xo = xdev->update.box.xmin, yo = xdev->update.box.ymin;
    int w = xdev->update.box.xmax - xo, h = xdev->update.box.ymax - yo;
    // The union may reach beyond the page, so it is clipped before rows are indexed. If nothing is
    // left, the copy is skipped and the region is still emptied below.
    if (fit_fill(xdev, xo, yo, w, h) && xdev->dpy) {
        if (xdev->is_buffered) {
            const auto* mdev = static_cast<const kx_device_memory*>(xdev->target);
            // This return leaves the region as it is, so the marks survive until there is a buffer
            // to read. update_add has a matching case that keeps growing the union meanwhile.
            if (!mdev) return;   // the copy waits for the buffer
            // The row pointer supplies the vertical offset and xo the horizontal one, so source
            // and destination positions are the same.
            x_copy_image(xdev, mdev->line_ptrs[yo], xo, static_cast<int>(mdev->raster), xo, yo,
                         w, h);
        }
        if (xdev->bpixmap) {
            // XCopyArea obeys the context's function. A GXand or GXor left by x_copy_mono would
            // mix the pixmap with the old window contents instead of replacing them.
            x_set_function(xdev, GXcopy);
            XCopyArea(xdev->dpy, xdev->bpixmap, xdev->win, xdev->gc, xo, yo,
                      static_cast<unsigned>(w), static_cast<unsigned>(h), xo, yo);
        }
    }
    update_init(xdev);
}

namespace {

// Adds a rectangle to the update region; `merge` takes it into the union
// whatever the union becomes, below MaxBufferedCount marks.
void update_add(kx_device_X* xdev, int xo, int yo, int w, int h, bool merge) {
    auto& u = xdev->update;
    const int xmin = std::min(u.box.xmin, xo), ymin = std::min(u.box.ymin, yo);
    const int xmax = std::max(u.box.xmax, xo + w), ymax = std::max(u.box.ymax, yo + h);
    // The union's sides are widened to long before they are multiplied for the area.
    const long nw = static_cast<long>(xmax) - xmin, nh = static_cast<long>(ymax) - ymin;
    const long new_area = nw * nh;
    const long added = static_cast<long>(w) * h;
    const long old_area = u.area;
    // Count, area and total already include the new rectangle here, but the box does not. If a
    // flush follows, it therefore copies the old union, and the new rectangle starts the next one.
    ++u.count;
    u.area = new_area;
    u.total += added;
    // A merged fill still raises the area and the total, so a later ordinary rectangle may exceed
    // the limits and cause the flush.
    if (merge && u.count < xdev->MaxBufferedCount) {
        u.box = {xmin, ymin, xmax, ymax};
        return;
    }
    // old_area is the area of the previous union, not a sum of its parts. A 100x100 union plus an
    // adjoining 100x20 strip gives 12000 against a threshold of 9000 and merges. A 10x10 mark that
    // stretches the union to 200x200 gives 10100 against 30000 and does not.
    if (u.count < xdev->MaxBufferedCount && new_area < xdev->MaxBufferedArea &&
        u.total < xdev->MaxBufferedTotal) {
        // Tiny boxes always merge; others while the union wastes less than a
        // quarter of its area.
        if (nw + nh < 70 || (nw < 16 && nh < 16) ||
            old_area + added >= new_area - (new_area >> 2)) {
            u.box = {xmin, ymin, xmax, ymax};
            return;
        }
    }
    // A flush would return without emptying the region while the buffer has no target, and
    // restarting the box would then lose the earlier marks. The union grows past the limits
    // instead.
    if (xdev->is_buffered && !xdev->target) {
        u.box = {xmin, ymin, xmax, ymax};
        return;
    }
    // If the very first rectangle breaks a limit, the box is still the inverted empty one. Its
    // negative size makes the flush copy nothing, and the region then starts from this rectangle.
    update_do_flush(xdev);
    u.box = {xo, yo, xo + w, yo + h};
    u.count = 1;
    u.area = u.total = added;
}

}  // namespace

void x_update_add(kx_device_X* xdev, int xo, int yo, int w, int h) {
    update_add(xdev, xo, yo, w, h, false);
}

// Draws the queued text items with the context's present colour and function. It must run before
// any other drawing changes the context or paints the same place, or the text would come out in
// the wrong colour or the wrong order; the drawing procedures therefore call it before they touch
// the context.
int do_flush_text(kx_device_X* xdev) {
    auto& t = xdev->text;
    if (t.item_count == 0) return 0;
    x11_font_calls_in_use().draw_text(xdev->dpy, xdev->dest, xdev->gc, t.origin_x, t.origin_y,
                                      t.items, t.item_count);
    t.item_count = t.char_count = 0;
    return 0;
}

// ---- Drawing --------------------------------------------------------------------------

int x_fill_rectangle(kx_device* dev, int x, int y, int w, int h, kx_color_index color) {
    kx_device_X* xdev = x11_dev(dev);
    if (!fit_fill(dev, x, y, w, h)) return 0;
    do_flush_text(xdev);
    x_set_fill_style(xdev, FillSolid);
    x_set_fore_color(xdev, color);
    x_set_function(xdev, GXcopy);
    XFillRectangle(xdev->dpy, xdev->dest, xdev->gc, x, y, static_cast<unsigned>(w),
                   static_cast<unsigned>(h));
    // A fill into the backing pixmap waits for the next copy to the window:
    // one copy of the union costs the server less than making every fill a
    // second time in the window.
    if (xdev->bpixmap) update_add(xdev, x, y, w, h, true);
    // A fill that covers the whole page after clipping hides everything drawn before, so the OR
    // and AND restart from this colour alone. After a fill with 0xffffff both hold 0xffffff, and a
    // later one-colour mono copy can use GXand.
    if (x == 0 && y == 0 && w == dev->width && h == dev->height) {
        // A page erased in white or black needs none of its dynamic colours.
        if (color == xdev->res.background || color == xdev->res.foreground)
            kdev_x_free_dynamic_colors(xdev);
        xdev->colors_or = xdev->colors_and = color;
    }
    return 0;
}

// Sends pixels of the device's own depth to the destination and returns a negative code if the
// image cannot be set up. It neither flushes text nor marks the update region; both are left to
// the caller, since update_do_flush uses it too and must not mark the region it is emptying.
int x_copy_image(kx_device_X* xdev, const std::uint8_t* base, int sourcex, int raster, int x,
                 int y, int w, int h) {
    const int depth = xdev->color_info.depth;
    x_set_fill_style(xdev, FillSolid);
    x_set_function(xdev, GXcopy);
    if (w == 1 && h == 1) {
        // One pixel: read it (bytes high first) and draw a point.
        unsigned long pixel = 0;
        if (depth >= 8) {
            const std::uint8_t* p = base + static_cast<long>(sourcex) * (depth >> 3);
            for (int i = 0; i < depth >> 3; ++i) pixel = pixel << 8 | p[i];
        } else {
            // Pixels are packed from the high bits down. At depth 4, sourcex = 3 starts at bit 12:
            // byte 1, shift 8 - 4 - 4 = 0, so the low half of that byte.
            const long bit = static_cast<long>(sourcex) * depth;
            pixel = static_cast<unsigned long>(base[bit >> 3] >> (8 - depth - (bit & 7))) &
                    ((1UL << depth) - 1);
        }
        x_set_fore_color(xdev, pixel);
        XDrawPoint(xdev->dpy, xdev->dest, xdev->gc, x, y);
        return 0;
    }
    XImage& im = xdev->image;
    im.width = sourcex + w;
    im.height = h;
    im.format = ZPixmap;
    im.data = reinterpret_cast<char*>(const_cast<std::uint8_t*>(base));
    // The image depth must match the drawable's, while bits_per_pixel describes how the data is
    // stored; the two can differ, as with 24-bit colour held in 32 bits.
    im.depth = xdev->vinfo->depth;
    im.bits_per_pixel = depth;
    im.bitmap_pad = 8;
    // A zero here lets XInitImage work out the line length from the width and the 8-bit padding.
    // The caller's raster is kept when it is longer than the pixels need: 100 pixels at depth 8
    // with raster 104 compare 800 < 832 and keep 104.
    im.bytes_per_line =
        static_cast<long>(sourcex + w) * im.depth < static_cast<long>(raster) * 8 ? raster : 0;
    int code = 0;
    if (!XInitImage(&im)) {
        emprintf_program_ident(xdev->memory, kq_program_name(), kq_revision_number());
        errprintf(xdev->memory, "XInitImage failed in x_copy_image.\n");
        code = -1;
    } else {
        XPutImage(xdev->dpy, xdev->dest, xdev->gc, &im, sourcex, 0, x, y,
                  static_cast<unsigned>(w), static_cast<unsigned>(h));
        // The image's pixels are not examined.
        xdev->colors_or = static_cast<kx_color_index>(x_all_ones);
        // An OR of all ones with an AND of zero stands for any mixture of colours. x_copy_mono
        // then finds GXand fit only for colour 0 and GXor only for all ones, and uses the stencil
        // for the rest.
        xdev->colors_and = 0;
    }
    // The shared image goes back to its one-bit form and drops its pointer to the rows, which
    // belong to the caller.
    im.depth = 1;
    im.bits_per_pixel = 1;
    im.data = nullptr;
    return code;
}

int x_copy_color(kx_device* dev, const std::uint8_t* base, int sourcex, int raster, kx_bitmap_id,
                 int x, int y, int w, int h) {
    kx_device_X* xdev = x11_dev(dev);
    if (!fit_copy(dev, base, sourcex, raster, x, y, w, h)) return 0;
    do_flush_text(xdev);
    const int code = x_copy_image(xdev, base, sourcex, raster, x, y, w, h);
    // A failed put leaves the update region unmarked.
    if (code < 0) return code;
    add_update(xdev, x, y, w, h);
    return 0;
}

// Paints a one-bit image in one of three ways. Two real colours go out as an opaque copy. With one
// transparent, a single AND or OR request does the work if the colours already on the page allow
// it; otherwise the bits become a clip mask through which the colour is filled.
int x_copy_mono(kx_device* dev, const std::uint8_t* base, int sourcex, int raster, kx_bitmap_id,
                int x, int y, int w, int h, kx_color_index zero, kx_color_index one) {
    kx_device_X* xdev = x11_dev(dev);
    if (!fit_copy(dev, base, sourcex, raster, x, y, w, h)) return 0;
    do_flush_text(xdev);
    set_xy_bitmap(xdev, base, sourcex, raster, w, h);
    x_set_fill_style(xdev, FillSolid);

    int function = GXcopy;
    unsigned long fg = 0, bg = 0;
    bool stencil = false;
    kx_color_index c = 0;
    const bool transparent_one = one == kx_no_color_index;
    if (zero == kx_no_color_index && one == kx_no_color_index) return 0;
    if (zero != kx_no_color_index && one != kx_no_color_index) {
        bg = static_cast<unsigned long>(zero);
        fg = static_cast<unsigned long>(one);
    } else {
        c = transparent_one ? zero : one;
        unsigned long neutral;
        // Each colour drawn so far contains all bits of c, so ANDing with c leaves exactly c, and
        // ANDing with all ones changes nothing. On a page of 0xffffff, c = 0xff0000 gives
        // 0xff0000.
        if ((xdev->colors_and & c) == c) {
            function = GXand;
            neutral = x_all_ones;
        } else if ((xdev->colors_or & ~c) == 0) {
            // Here the page has no bits outside c, so ORing gives exactly c and 0 is neutral:
            // 0x00ff00 on a black page gives 0x00ff00.
            function = GXor;
            neutral = 0;
        } else {
            // With 0xff0000 and 0x0000ff on the page, the AND is 0 and the OR 0xff00ff. For c =
            // 0x00ff00 neither test holds, so no single raster operation would give the right
            // colour everywhere.
            stencil = true;
            neutral = 0;
        }
        // The transparent bit value gets the neutral colour, which leaves the destination as it
        // was.
        fg = transparent_one ? neutral : static_cast<unsigned long>(c);
        bg = transparent_one ? static_cast<unsigned long>(c) : neutral;
    }

    if (stencil) {
        // The stencil pixmap is kept between calls and replaced when a copy needs a longer raster
        // or more rows.
        if (!xdev->cp.pixmap || xdev->cp.raster < raster || xdev->cp.height < h) {
            if (xdev->cp.gc) XFreeGC(xdev->dpy, xdev->cp.gc);
            if (xdev->cp.pixmap) XFreePixmap(xdev->dpy, xdev->cp.pixmap);
            xdev->cp.gc = nullptr;
            // A clip mask must be one bit deep. The width of raster * 8 holds a full source row,
            // and therefore any w after clipping.
            xdev->cp.pixmap = XCreatePixmap(xdev->dpy, xdev->win, static_cast<unsigned>(raster) * 8,
                                            static_cast<unsigned>(h), 1);
            if (!xdev->cp.pixmap) {
                emprintf_fault(xdev->memory, __FILE__, __LINE__,
                               "x_copy_mono: can't allocate pixmap\n");
                return_error(kq_error_vmerror);
            }
            // The stencil needs a context of its own, because a context works only with drawables
            // of the depth it was made for.
            xdev->cp.gc = XCreateGC(xdev->dpy, xdev->cp.pixmap, 0, nullptr);
            if (!xdev->cp.gc) {
                XFreePixmap(xdev->dpy, xdev->cp.pixmap);
                xdev->cp.pixmap = 0;
                emprintf_fault(xdev->memory, __FILE__, __LINE__, "x_copy_mono: can't allocate GC\n");
                return_error(kq_error_vmerror);
            }
            xdev->cp.raster = raster;
            xdev->cp.height = h;
        }
        // The stencil holds 1 where the colour goes.
        XSetBackground(xdev->dpy, xdev->cp.gc, transparent_one ? 1 : 0);
        // One bits are put in the foreground and zero bits in the background, so when the ones are
        // transparent the two values swap and the zeros become the 1s of the mask.
        XSetForeground(xdev->dpy, xdev->cp.gc, transparent_one ? 0 : 1);
        XPutImage(xdev->dpy, xdev->cp.pixmap, xdev->cp.gc, &xdev->image, sourcex, 0, 0, 0,
                  static_cast<unsigned>(w), static_cast<unsigned>(h));
        x_set_fore_color(xdev, c);
        x_set_function(xdev, GXcopy);
        XSetClipMask(xdev->dpy, xdev->gc, xdev->cp.pixmap);
        // The bits were put at the stencil's corner with sourcex already removed, so its origin
        // must be moved to x, y. Old bits beyond w by h do no harm, as the fill covers just that
        // area.
        XSetClipOrigin(xdev->dpy, xdev->gc, x, y);
        XFillRectangle(xdev->dpy, xdev->dest, xdev->gc, x, y, static_cast<unsigned>(w),
                       static_cast<unsigned>(h));
        // The context is shared with the other drawing, which would otherwise stay clipped to this
        // stencil.
        XSetClipMask(xdev->dpy, xdev->gc, None);
        // A stencil over the size limit is given back to the server at once. The zeroed fields
        // make the next stencil copy allocate afresh.
        if (static_cast<long>(raster) * h > xdev->MaxTempPixmap) {
            XFreeGC(xdev->dpy, xdev->cp.gc);
            XFreePixmap(xdev->dpy, xdev->cp.pixmap);
            xdev->cp.gc = nullptr;
            xdev->cp.pixmap = 0;
            xdev->cp.raster = xdev->cp.height = 0;
        }
    } else {
        x_set_function(xdev, function);
        // Only the colours that are drawn enter the OR and AND.
        const kx_color_index or_save = xdev->colors_or, and_save = xdev->colors_and;
        // These calls also note the neutral colour, which is never seen on the page: a 0 would
        // clear the AND and all ones would fill the OR. That is why both were saved, and are
        // rebuilt below from c alone when a raster operation is used.
        x_set_back_color(xdev, bg);
        x_set_fore_color(xdev, fg);
        if (function != GXcopy) {
            xdev->colors_or = or_save | c;
            xdev->colors_and = and_save & c;
        }
        if (xdev->res.useXPutImage && XInitImage(&xdev->image))
            XPutImage(xdev->dpy, xdev->dest, xdev->gc, &xdev->image, sourcex, 0, x, y,
                      static_cast<unsigned>(w), static_cast<unsigned>(h));
        else {
            const int code = alt_put_image(dev, xdev->dpy, xdev->dest, xdev->gc, &xdev->image,
                                           sourcex, 0, x, y, static_cast<unsigned>(w),
                                           static_cast<unsigned>(h));
            if (code < 0) return code;
        }
    }
    xdev->image.data = nullptr;
    add_update(xdev, x, y, w, h);
    return 0;
}

// Draws a one-bit image as filled rectangles, one for each horizontal run of set bits. Colours and
// function are read from the context, so the caller must set them first; apart from the
// foreground, restored at the end, nothing in the context is changed.
int alt_put_image(kx_device* dev, Display* dpy, Drawable win, GC gc, XImage* pi, int sx, int sy,
                  int dx, int dy, unsigned w, unsigned h) {
    XGCValues gcv;
    XGetGCValues(dpy, gc, GCFunction | GCForeground | GCBackground, &gcv);
    const unsigned long fg = gcv.foreground, bg = gcv.background;
    bool invert = false;
    unsigned long draw_color = fg;
    switch (gcv.function) {
    case GXcopy:
        // For an opaque copy the whole area is painted in the background first, and the runs of
        // one bits then go over it.
        XSetForeground(dpy, gc, bg);
        XFillRectangle(dpy, win, gc, dx, dy, w, h);
        break;
    case GXand:
        // 0 bits in the background unless it is neutral (all ones).
        if ((bg & x_all_ones) != x_all_ones) invert = true, draw_color = bg;
        break;
    case GXor:
        // For GXor the neutral colour is 0, so a nonzero background means that the zero bits carry
        // the colour, and the runs are taken from the inverted bits.
        if (bg != 0) invert = true, draw_color = bg;
        break;
    default:
        emprintf_fault(dev->memory, __FILE__, __LINE__, "alt_put_image: unimplemented function.\n");
        return_error(kq_error_rangecheck);
    }
    XSetForeground(dpy, gc, draw_color);
    // Rectangles are sent in batches of up to 40, and the call after the loops sends the
    // remainder.
    XRectangle rects[40];
    int n = 0;
    const auto flush_rects = [&] {
        if (n) XFillRectangles(dpy, win, gc, rects, n);
        n = 0;
    };
    const auto* data = reinterpret_cast<const std::uint8_t*>(pi->data);
    for (unsigned j = 0; j < h; ++j) {
        const std::uint8_t* row = data + static_cast<long>(sy + static_cast<int>(j)) * pi->bytes_per_line;
        unsigned i = 0;
        while (i < w) {
            const auto bit = [&](unsigned k) {
                const int s = sx + static_cast<int>(k);
                const int b = row[s >> 3] >> (7 - (s & 7)) & 1;
                return invert ? !b : b != 0;
            };
            if (!bit(i)) {
                ++i;
                continue;
            }
            // The row 01110010 gives two runs: start 1 with width 3, and start 6 with width 1.
            const unsigned start = i;
            while (i < w && bit(i)) ++i;
            rects[n++] = {static_cast<short>(dx + static_cast<int>(start)),
                          static_cast<short>(dy + static_cast<int>(j)),
                          static_cast<unsigned short>(i - start), 1};
            if (n == 40) flush_rects();
        }
    }
    flush_rects();
    // The device's cached fore_color knows nothing of the direct changes above, so the context
    // must return to the value it had.
    XSetForeground(dpy, gc, fg);
    return 0;
}

int x_strip_tile_rectangle(kx_device* dev, const kx_strip_bitmap* tiles, int x, int y, int w,
                           int h, kx_color_index zero, kx_color_index one, int px, int py) {
    kx_device_X* xdev = x11_dev(dev);
    // The tile pixmap made below holds both colours in every pixel and is laid without phase or
    // shift, so transparent colours, offsets and shifted strips take the default route.
    if (zero == kx_no_color_index || one == kx_no_color_index || px || py || tiles->shift)
        return kx_default_strip_tile_rectangle(dev, tiles, x, y, w, h, zero, one, px, py);
    if (!fit_fill(dev, x, y, w, h)) return 0;
    do_flush_text(xdev);
    const int tw = tiles->rep_width, th = tiles->rep_height;
    // Larger tiles are built once as a server pixmap and repeated by the server; tiles of at most
    // 2 by 2 are drawn point by point.
    if (tw > 2 || th > 2) {
        // The colours are part of the cached pixmap, so the same tile in other colours has to be
        // built again.
        if (xdev->ht.fore_c != one || xdev->ht.back_c != zero) xdev->ht.id = kx_no_bitmap_id;
        // Set even when the pixmap is reused, because the tiled fill puts both colours on the page
        // and they must enter the OR and AND.
        x_set_back_color(xdev, zero);
        x_set_fore_color(xdev, one);
        // A tile without an id cannot be recognised again, so it is rebuilt on each call.
        if (tiles->id != xdev->ht.id || tiles->id == kx_no_bitmap_id) {
            // A pixmap of the same size is refilled rather than replaced.
            if (!xdev->ht.pixmap || tw != xdev->ht.width || th != xdev->ht.height) {
                if (xdev->ht.pixmap) XFreePixmap(xdev->dpy, xdev->ht.pixmap);
                xdev->ht.pixmap = XCreatePixmap(xdev->dpy, xdev->win, static_cast<unsigned>(tw),
                                                static_cast<unsigned>(th),
                                                static_cast<unsigned>(xdev->vinfo->depth));
                if (!xdev->ht.pixmap) {
                    xdev->ht.id = kx_no_bitmap_id;
                    return kx_default_strip_tile_rectangle(dev, tiles, x, y, w, h, zero, one, px,
                                                           py);
                }
                xdev->ht.width = tw;
                xdev->ht.height = th;
            }
            xdev->ht.raster = static_cast<int>(tiles->raster);
            xdev->ht.fore_c = one;
            xdev->ht.back_c = zero;
            xdev->ht.id = tiles->id;
            // The context must not hold the tile pixmap while it changes.
            XSetTile(xdev->dpy, xdev->gc, xdev->ht.no_pixmap);
            set_xy_bitmap(xdev, tiles->data, 0, static_cast<int>(tiles->raster), tw, th);
            x_set_function(xdev, GXcopy);
            if (xdev->res.useXPutImage && XInitImage(&xdev->image))
                XPutImage(xdev->dpy, xdev->ht.pixmap, xdev->gc, &xdev->image, 0, 0, 0, 0,
                          static_cast<unsigned>(tw), static_cast<unsigned>(th));
            else
                alt_put_image(dev, xdev->dpy, xdev->ht.pixmap, xdev->gc, &xdev->image, 0, 0, 0,
                              0, static_cast<unsigned>(tw), static_cast<unsigned>(th));
            xdev->image.data = nullptr;
            // The tile is installed only after a rebuild. A call that finds its id in the cache
            // relies on the context still holding this pixmap.
            XSetTile(xdev->dpy, xdev->gc, xdev->ht.pixmap);
        }
        if (!xdev->res.useXSetTile)
            return kx_default_strip_tile_rectangle(dev, tiles, x, y, w, h, zero, one, px, py);
        x_set_fill_style(xdev, FillTiled);
        x_set_function(xdev, GXcopy);
        XFillRectangle(xdev->dpy, xdev->dest, xdev->gc, x, y, static_cast<unsigned>(w),
                       static_cast<unsigned>(h));
    } else {
        x_set_fill_style(xdev, FillSolid);
        x_set_function(xdev, GXcopy);
        for (int j = y; j < y + h; ++j)
            for (int i = x; i < x + w; ++i) {
                // Taking page coordinates modulo the tile size keeps neighbouring fills in step:
                // with tw = 2, column 5 reads tile column 1. Clipping has already made i and j
                // non-negative.
                x_set_fore_color(xdev, read_tile_bit(tiles, i % tw, j % th) ? one : zero);
                XDrawPoint(xdev->dpy, xdev->dest, xdev->gc, i, j);
            }
    }
    add_update(xdev, x, y, w, h);
    return 0;
}

int x_get_bits_rectangle(kx_device* dev, const kq_int_rect* prect, kx_get_bits_params* params,
                         kq_int_rect** unread) {
    kx_device_X* xdev = x11_dev(dev);
    const int x0 = prect->p.x, y0 = prect->p.y, x1 = prect->q.x, y1 = prect->q.y;
    // Unlike the drawing procedures, reading does not clip: an empty rectangle or one that leaves
    // the page is an error.
    if (x0 < 0 || y0 < 0 || x1 > dev->width || y1 > dev->height || x0 >= x1 || y0 >= y1)
        return_error(kq_error_rangecheck);
    const std::uint64_t options = params->options;
    const bool offset_0 = (options & GETBITS_OFFSET_0) ||
                          ((options & GETBITS_OFFSET_SPECIFIED) && params->x_offset == 0);
    // The direct path serves requests that accept a copy in native chunky pixels at offset 0, with
    // any alignment and raster; others go to the default.
    if (!(options & GETBITS_COLORS_NATIVE) || !(options & GETBITS_PACKING_CHUNKY) ||
        !(options & GETBITS_RETURN_COPY) || !offset_0 || !(options & GETBITS_ALIGN_ALL) ||
        !(options & GETBITS_RASTER_ALL))
        return kx_default_get_bits_rectangle(dev, prect, params, unread);
    const int depth = dev->color_info.depth;
    const int w = x1 - x0;
    const long row_bytes = (static_cast<long>(w) * depth + 7) >> 3;
    const bool specified = (options & GETBITS_RASTER_SPECIFIED) != 0;
    // The standard raster is rounded up to a multiple of 8 bytes: 10 pixels at depth 24 take 30
    // bytes and get 32. A raster given by the caller must hold at least the row itself.
    const long raster = specified ? static_cast<long>(params->raster) : (row_bytes + 7) & ~7L;
    if (raster < row_bytes) return_error(kq_error_rangecheck);

    // What the request covers must be on the screen first.
    const auto& box = xdev->update.box;
    // The edges are compared strictly, so rectangles that merely touch do not overlap, and an
    // empty region's inverted box fails the test. Queued text has no part in this box, so it is
    // flushed in either case.
    if (x0 < box.xmax && x1 > box.xmin && y0 < box.ymax && y1 > box.ymin)
        update_do_flush(xdev);
    else
        do_flush_text(xdev);

    std::uint8_t* out = params->data[0];
    // The area is read in bands of rows to bound the size of each temporary image, with at least
    // one row per band even if that row exceeds the limit.
    int band = static_cast<int>(xdev->MaxTempImage / (row_bytes ? row_bytes : 1));
    if (band < 1) band = 1;
    int code = 0;
    for (int y = y0; y < y1; y += band) {
        const int n = std::min(band, y1 - y);
        XImage* im = XGetImage(xdev->dpy, xdev->dest, x0, y, static_cast<unsigned>(w),
                               static_cast<unsigned>(n), AllPlanes, ZPixmap);
        if (!im) return_error(kq_error_ioerror);
        const bool msb = im->byte_order == MSBFirst;
        for (int j = 0; j < n; ++j) {
            const auto* src = reinterpret_cast<const std::uint8_t*>(im->data) +
                              static_cast<long>(j) * im->bytes_per_line;
            std::uint8_t* dst = out + static_cast<long>(y - y0 + j) * raster;
            // The result is stored high byte first, so rows can be copied whole when the pixel
            // size agrees and pixels either fit in a byte or arrive in that order.
            if (im->bits_per_pixel == depth && (depth <= 8 || msb)) {
                std::memcpy(dst, src, static_cast<std::size_t>(row_bytes));
            } else if (depth == 24 && im->bits_per_pixel == 32) {
                // The 32-bit pixel is assembled in the image's byte order and its top byte
                // dropped: low-first bytes 33 22 11 00 make 0x00112233 and are stored as 11 22 33.
                for (int i = 0; i < w; ++i, src += 4) {
                    const std::uint32_t p =
                        msb ? std::uint32_t{src[0]} << 24 | std::uint32_t{src[1]} << 16 |
                                  std::uint32_t{src[2]} << 8 | src[3]
                            : std::uint32_t{src[3]} << 24 | std::uint32_t{src[2]} << 16 |
                                  std::uint32_t{src[1]} << 8 | src[0];
                    *dst++ = static_cast<std::uint8_t>(p >> 16);
                    *dst++ = static_cast<std::uint8_t>(p >> 8);
                    *dst++ = static_cast<std::uint8_t>(p);
                }
            } else if (depth == 16 && im->bits_per_pixel == 16) {
                for (int i = 0; i < w; ++i, src += 2) {
                    const unsigned p = msb ? unsigned{src[0]} << 8 | src[1] : unsigned{src[1]} << 8 | src[0];
                    *dst++ = static_cast<std::uint8_t>(p >> 8);
                    *dst++ = static_cast<std::uint8_t>(p);
                }
            } else {
                // The error is only recorded here, so that the image is destroyed before the
                // function returns.
                code = kq_error_rangecheck;
            }
        }
        XDestroyImage(im);
        if (code < 0) return_error(code);
    }
    // Tells the caller which of the offered forms was delivered.
    params->options = GETBITS_COLORS_NATIVE | GETBITS_ALPHA_NONE | GETBITS_PACKING_CHUNKY |
                      GETBITS_RETURN_COPY | GETBITS_OFFSET_0 | (options & GETBITS_ALIGN_ALL) |
                      (specified ? GETBITS_RASTER_SPECIFIED : GETBITS_RASTER_STANDARD);
    return 0;
}

int x_begin_typed_image(kx_device* dev, const kq_imager_state* pis, const kq_matrix* pmat,
                        const kq_image_common_t* pic, const kq_int_rect* prect,
                        const kx_device_color* pdcolor, const clip_path* pcpath,
                        kq_memory_t* memory, kx_image_enum_common_t** pinfo) {
    // Pixel copies (ImageType 2) would be served here from the backing
    // pixmap; the library has no such image type, so every image takes the
    // default route.
    do_flush_text(x11_dev(dev));
    // Text queued before the image has been drawn by now, so the image paints over it and not
    // under it.
    return kx_default_begin_typed_image(dev, pis, pmat, pic, prect, pdcolor, pcpath, memory,
                                        pinfo);
}

}  // namespace corvane
