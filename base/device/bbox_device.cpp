// The bounding-box device.
//
// Every drawing procedure passes the operation to the target (when there is
// one) and then widens the box by the area the operation can mark.  Paths,
// strokes and masks that a clip path cuts are drawn again through this
// device without its target, so that only their visible parts reach the box
// through the rectangle procedures.
#include "base/device/bbox_device.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "base/clip/clip_device.h"
#include "base/clip/clip_path.h"
#include "base/clip/fill_params.h"
#include "base/color/color_encode.h"
#include "base/color/dc_pure.h"
#include "base/font/text.h"
#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/font/text_seam.h"
#include "base/geom/matrix.h"
#include "base/param/param_list.h"
#include "base/path/path.h"
#include "base/path/stroke.h"
#include "base/state/imager_state.h"

namespace corvane {
namespace {

// The ends of the 32-bit fixed range, with 256 units to a pixel. They serve as the limits that
// arithmetic saturates at and, swapped, as the corners of an empty box.
constexpr fixed fixed_max = INT32_MAX, fixed_min = INT32_MIN;

// The cast is unchecked, so a device that carries the procedures below must really be a
// kx_device_bbox.
inline kx_device_bbox* bdev_of(kx_device* dev) { return static_cast<kx_device_bbox*>(dev); }

// Converts whole pixels to fixed and saturates instead of wrapping: 3 gives 768, while 8388608
// would give 2147483648 and is held at 2147483647. The argument is 64 bits wide so that callers
// can add a position and a size without overflow.
inline fixed int_to_fixed(std::int64_t v) {
    return static_cast<fixed>(std::clamp<std::int64_t>(v * 256, fixed_min, fixed_max));
}

// ---- Box procedures -------------------------------------------------------------

void bbox_default_init_box(void* data) {
    kx_device_bbox* b = static_cast<kx_device_bbox*>(data);
    // The empty box is inside out, with the lower corner at the maximum and the upper at the
    // minimum. The first rectangle added then replaces both corners through min and max, with no
    // separate flag for emptiness.
    b->bbox = {{fixed_max, fixed_max}, {fixed_min, fixed_min}};
}
void bbox_default_get_box(const void* data, kq_fixed_rect* pbox) {
    *pbox = static_cast<const kx_device_bbox*>(data)->bbox;
}
// Widens the box to the union with the rectangle. The corners are not sorted here, so (x0, y0) has
// to be the lower one.
void bbox_default_add_rect(void* data, fixed x0, fixed y0, fixed x1, fixed y1) {
    kq_fixed_rect& r = static_cast<kx_device_bbox*>(data)->bbox;
    r.p.x = std::min(r.p.x, x0);
    r.p.y = std::min(r.p.y, y0);
    r.q.x = std::max(r.q.x, x1);
    r.q.y = std::max(r.q.y, y1);
}
// True when the rectangle lies inside the box, shared edges included. An empty box contains no
// properly ordered rectangle, so the shortcut in bbox_fill_path cannot trigger before something
// has been added.
bool bbox_default_in_rect(const void* data, const kq_fixed_rect* pbox) {
    const kq_fixed_rect& r = static_cast<const kx_device_bbox*>(data)->bbox;
    return pbox->p.x >= r.p.x && pbox->p.y >= r.p.y && pbox->q.x <= r.q.x && pbox->q.y <= r.q.y;
}

// The forwarding set is used by the device that bbox_create_compositor makes. Its data is the
// parent bounding-box device, and the call goes on through the parent's own procedures, so a chain
// of such devices ends in the box of the one with the default set.
void bbox_forward_init_box(void* data) {
    kx_device_bbox* b = static_cast<kx_device_bbox*>(data);
    b->box_procs.init_box(b->box_proc_data);
}
void bbox_forward_get_box(const void* data, kq_fixed_rect* pbox) {
    const kx_device_bbox* b = static_cast<const kx_device_bbox*>(data);
    b->box_procs.get_box(b->box_proc_data, pbox);
}
void bbox_forward_add_rect(void* data, fixed x0, fixed y0, fixed x1, fixed y1) {
    kx_device_bbox* b = static_cast<kx_device_bbox*>(data);
    b->box_procs.add_rect(b->box_proc_data, x0, y0, x1, y1);
}
bool bbox_forward_in_rect(const void* data, const kq_fixed_rect* pbox) {
    const kx_device_bbox* b = static_cast<const kx_device_bbox*>(data);
    return b->box_procs.in_rect(b->box_proc_data, pbox);
}

// Box updates go through the procedure table rather than straight to b->bbox, because on a
// compositor's device the box that counts belongs to the parent.
inline void add_rect(kx_device_bbox* b, fixed x0, fixed y0, fixed x1, fixed y1) {
    b->box_procs.add_rect(b->box_proc_data, x0, y0, x1, y1);
}
// A rectangle of whole pixels; empty ones add nothing.
inline void add_pixels(kx_device_bbox* b, int x, int y, int w, int h) {
    if (w <= 0 || h <= 0) return;
    // The far edges are summed in 64 bits before conversion, so x + w cannot overflow int. Pixels
    // 10 to 14 (x = 10, w = 5) give the fixed range 2560 to 3840.
    add_rect(b, int_to_fixed(x), int_to_fixed(y), int_to_fixed(std::int64_t{x} + w),
             int_to_fixed(std::int64_t{y} + h));
}
// The box of some points.
void add_points(kx_device_bbox* b, const kq_fixed_point* pts, int n) {
    // Starts from the first point, so n must be at least 1. The points may come in any order,
    // since add_rect is given their sorted extremes.
    fixed x0 = pts[0].x, y0 = pts[0].y, x1 = x0, y1 = y0;
    for (int i = 1; i < n; ++i) {
        x0 = std::min(x0, pts[i].x), x1 = std::max(x1, pts[i].x);
        y0 = std::min(y0, pts[i].y), y1 = std::max(y1, pts[i].y);
    }
    add_rect(b, x0, y0, x1, y1);
}

// Drawing in the transparent colour leaves no mark worth boxing. A null colour or one that is not
// pure counts as visible. When white is opaque, transparent is kx_no_color_index, so pure white
// widens the box too.
inline bool is_transparent(const kx_device_bbox* b, const kx_device_color* pdcolor) {
    return pdcolor && color_is_pure(pdcolor) && pdcolor->colors.pure.color == b->transparent;
}

// Runs `draw` with the target taken away, so that only the box grows.
template <class F>
int without_target(kx_device_bbox* b, F draw) {
    // The pointer is swapped directly, without kx_device_set_target, so reference counts stay
    // untouched and the target remains alive. The drawing procedures here take a null target to
    // mean that nothing is forwarded, and draw must return normally for the pointer to be put
    // back.
    kx_device* saved = b->target;
    b->target = nullptr;
    const int code = draw();
    b->target = saved;
    return code;
}

// Saturating addition, so a box that already reaches the end of the fixed range stays there when
// it is widened instead of wrapping to the other side.
inline fixed sum(fixed a, fixed b) {
    return static_cast<fixed>(std::clamp<std::int64_t>(std::int64_t{a} + b, fixed_min, fixed_max));
}

// x of an edge's line at y, with an exact multiply-divide.
fixed edge_x_at_y(const kq_fixed_edge& e, fixed y) {
    const std::int64_t dy = std::int64_t{e.end.y} - e.start.y;
    // A horizontal edge has no single x for a given y, and dividing by dy would fail, so its start
    // is used.
    if (dy == 0) return e.start.x;
    // Both differences can need 33 bits, so their product may not fit in 64. For an edge from (0,
    // 0) to (256, 512) and y = 256 the result is 256 * 256 / 512 = 128, half a pixel.
    const __int128 num = static_cast<__int128>(std::int64_t{e.end.x} - e.start.x) *
                         (std::int64_t{y} - e.start.y);
    return static_cast<fixed>(std::clamp<std::int64_t>(
        e.start.x + static_cast<std::int64_t>(num / dy), fixed_min, fixed_max));
}

// Maps equal red, green and blue through the device's own colour procedure, or answers 0 when it
// has none. bbox_copy_params uses it for black and white.
kx_color_index map_gray(kx_device* dev, kx_color_value v) {
    const kx_color_value cv[3] = {v, v, v};
    return dev->procs.map_rgb_color ? dev->procs.map_rgb_color(dev, cv) : 0;
}

// ---- Device procedures ----------------------------------------------------------------

int bbox_open_device(kx_device* dev) {
    kx_device_bbox* b = bdev_of(dev);
    // A copy of the prototype still has a null box_proc_data and comes here with free_standing
    // set, so its box procedures are tied to the device itself now. Devices prepared by
    // kx_device_bbox_init have the flag cleared and keep what they were given.
    if (b->free_standing) {
        kx_device_forward_fill_in_procs(b);
        b->box_procs = box_procs_default;
        b->box_proc_data = b;
    }
    // Just a device that owns its box starts with an empty one. On a compositor's device the reset
    // would go to the parent and wipe out the marks collected so far.
    if (b->box_procs.init_box == box_procs_default.init_box) b->box_procs.init_box(b->box_proc_data);
    int code = 0;
    if (b->target && b->forward_open_close) {
        code = kq_opendevice(b->target);
        // A positive answer from the target is not an error and is reduced to 0.
        if (code > 0) code = 0;
    }
    // Comes after the target is opened, so that parameters settled by opening are the ones copied,
    // and black, white and transparent are mapped from them.
    bbox_copy_params(b, true);
    return code;
}

int bbox_close_device(kx_device* dev) {
    kx_device_bbox* b = bdev_of(dev);
    int code = 0;
    // The target is closed along with this device just when forward_open_close asks for it.
    // Otherwise whoever opened the target closes it.
    if (b->target && b->forward_open_close) code = kq_closedevice(b->target);
    // Box procedures other than the default mark a device made by bbox_create_compositor. Such a
    // device is gone after this call when it has a memory manager, so its pointer must not be used
    // again and the result is kept in a local variable.
    if (b->box_procs.init_box != box_procs_default.init_box) {
        // A device made for a compositor frees itself.
        dev->is_open = 0;
        // Read before the free, which ends the life of the object that holds it.
        kq_memory_t* mem = dev->memory;
        if (mem) kq_free_object(mem, dev, "bbox_close_device(composite)");
    }
    return code;
}

int bbox_output_page(kx_device* dev, int num_copies, int flush) {
    kx_device_bbox* b = bdev_of(dev);
    // The box is printed for a free-standing device alone. A device set up around a target by
    // kx_device_bbox_init just passes the page on, and its client asks for the box itself.
    if (b->free_standing) {
        kq_rect r;
        kx_device_bbox_bbox(b, &r);
        // Converting a double outside the range of int is undefined, so such values, NaN among
        // them, become INT_MIN.
        const auto to_int = [](double v) {
            return v >= static_cast<double>(INT_MIN) && v <= static_cast<double>(INT_MAX)
                       ? static_cast<int>(v)
                       : INT_MIN;
        };
        dprintf_file_and_line("base/kdevbbox", 381);
        // The integer box is rounded outwards so that it still encloses the marks: 10.2 to 20.1 is
        // printed as 10 and 21, while the HiRes line below keeps the fractions.
        errprintf(dev->memory, "%%%%BoundingBox: %d %d %d %d\n", to_int(std::floor(r.p.x)),
                  to_int(std::floor(r.p.y)), to_int(std::ceil(r.q.x)), to_int(std::ceil(r.q.y)));
        dprintf_file_and_line("base/kdevbbox", 383);
        errprintf(dev->memory, "%%%%HiResBoundingBox: %f %f %f %f\n", r.p.x, r.p.y, r.q.x, r.q.y);
    }
    return kx_forward_output_page(dev, num_copies, flush);
}

int bbox_fill_rectangle(kx_device* dev, int x, int y, int w, int h, kx_color_index color) {
    kx_device_bbox* b = bdev_of(dev);
    kx_device* t = b->target;
    // The target draws first and its result is what the caller gets. The box grows even if the
    // target reports an error, and a missing target counts as success.
    const int code = t ? t->procs.fill_rectangle(t, x, y, w, h, color) : 0;
    // The transparent colour, normally white, is passed to the target but adds nothing, so erasing
    // with it does not widen the box.
    if (color != b->transparent) add_pixels(b, x, y, w, h);
    return code;
}

int bbox_copy_mono(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                   kx_bitmap_id id, int x, int y, int w, int h, kx_color_index zero,
                   kx_color_index one) {
    kx_device_bbox* b = bdev_of(dev);
    kx_device* t = b->target;
    const int code =
        t ? t->procs.copy_mono(t, data, data_x, raster, id, x, y, w, h, zero, one) : 0;
    // A bitmap colour leaves a mark when it is neither "do not paint" nor transparent. If one of
    // the two colours does, the whole rectangle is added without looking at the bits.
    const auto counts = [b](kx_color_index c) {
        return c != kx_no_color_index && c != b->transparent;
    };
    if (counts(zero) || counts(one)) add_pixels(b, x, y, w, h);
    return code;
}

int bbox_copy_color(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                    kx_bitmap_id id, int x, int y, int w, int h) {
    kx_device_bbox* b = bdev_of(dev);
    kx_device* t = b->target;
    const int code = t ? t->procs.copy_color(t, data, data_x, raster, id, x, y, w, h) : 0;
    // The pixels are not examined, so a bitmap made up of the transparent colour still adds its
    // full rectangle.
    add_pixels(b, x, y, w, h);
    return code;
}

int bbox_copy_alpha(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                    kx_bitmap_id id, int x, int y, int w, int h, kx_color_index color, int depth) {
    kx_device_bbox* b = bdev_of(dev);
    kx_device* t = b->target;
    const int code =
        t ? t->procs.copy_alpha(t, data, data_x, raster, id, x, y, w, h, color, depth) : 0;
    // The rectangle is added whatever the samples are, so places with zero coverage count as well.
    add_pixels(b, x, y, w, h);
    return code;
}

int bbox_strip_tile_rectangle(kx_device* dev, const kx_strip_bitmap* tiles, int x, int y, int w,
                              int h, kx_color_index color0, kx_color_index color1, int phase_x,
                              int phase_y) {
    kx_device_bbox* b = bdev_of(dev);
    kx_device* t = b->target;
    const int code = t ? t->procs.strip_tile_rectangle(t, tiles, x, y, w, h, color0, color1,
                                                       phase_x, phase_y)
                       : 0;
    // Neither the tile nor its two colours are consulted. The box takes the full area being tiled.
    add_pixels(b, x, y, w, h);
    return code;
}

int bbox_strip_copy_rop(kx_device* dev, const std::uint8_t* sdata, int sourcex,
                        std::uint32_t sraster, kx_bitmap_id id, const kx_color_index* scolors,
                        const kx_strip_bitmap* textures, const kx_color_index* tcolors, int x,
                        int y, int w, int h, int phase_x, int phase_y, kq_logical_operation lop) {
    kx_device_bbox* b = bdev_of(dev);
    kx_device* t = b->target;
    const int code = t ? t->procs.strip_copy_rop(t, sdata, sourcex, sraster, id, scolors, textures,
                                                 tcolors, x, y, w, h, phase_x, phase_y, lop)
                       : 0;
    // What a raster operation changes depends on source, texture and destination together, so the
    // whole rectangle is taken as marked.
    add_pixels(b, x, y, w, h);
    return code;
}

int bbox_fill_trapezoid(kx_device* dev, const kq_fixed_edge* left, const kq_fixed_edge* right,
                        fixed ybot, fixed ytop, int swap_axes, const kx_device_color* pdcolor,
                        kq_logical_operation lop) {
    kx_device_bbox* b = bdev_of(dev);
    kx_device* t = b->target;
    const int code =
        t ? t->procs.fill_trapezoid(t, left, right, ybot, ytop, swap_axes, pdcolor, lop) : 0;
    if (!is_transparent(b, pdcolor)) {
        // The edges may run past the band being filled, so their x is worked out at ybot and ytop
        // instead of using their end points. These four corners bound the trapezoid.
        kq_fixed_point pts[4] = {{edge_x_at_y(*left, ybot), ybot},
                                 {edge_x_at_y(*left, ytop), ytop},
                                 {edge_x_at_y(*right, ybot), ybot},
                                 {edge_x_at_y(*right, ytop), ytop}};
        // With swap_axes the edges are given with x and y exchanged, so the corners are computed
        // in that form first and then turned back to device order.
        if (swap_axes)
            for (auto& p : pts) std::swap(p.x, p.y);
        add_points(b, pts, 4);
    }
    return code;
}

int bbox_fill_parallelogram(kx_device* dev, fixed px, fixed py, fixed ax, fixed ay, fixed bx,
                            fixed by, const kx_device_color* pdcolor, kq_logical_operation lop) {
    kx_device_bbox* b = bdev_of(dev);
    kx_device* t = b->target;
    const int code =
        t ? t->procs.fill_parallelogram(t, px, py, ax, ay, bx, by, pdcolor, lop) : 0;
    if (!is_transparent(b, pdcolor)) {
        // The vectors a and b are relative to p and may point in negative directions, so all four
        // corners are needed. With p = (10, 10), a = (5, 0) and b = (0, -5) the box runs from (10,
        // 5) to (15, 10).
        const kq_fixed_point pts[4] = {{px, py},
                                       {sum(px, ax), sum(py, ay)},
                                       {sum(px, bx), sum(py, by)},
                                       {sum(sum(px, ax), bx), sum(sum(py, ay), by)}};
        add_points(b, pts, 4);
    }
    return code;
}

int bbox_fill_triangle(kx_device* dev, fixed px, fixed py, fixed ax, fixed ay, fixed bx, fixed by,
                       const kx_device_color* pdcolor, kq_logical_operation lop) {
    kx_device_bbox* b = bdev_of(dev);
    kx_device* t = b->target;
    const int code = t ? t->procs.fill_triangle(t, px, py, ax, ay, bx, by, pdcolor, lop) : 0;
    if (!is_transparent(b, pdcolor)) {
        // The corners are p, p + a and p + b; add_points sorts out which are the extremes.
        const kq_fixed_point pts[3] = {{px, py}, {sum(px, ax), sum(py, ay)},
                                       {sum(px, bx), sum(py, by)}};
        add_points(b, pts, 3);
    }
    return code;
}

int bbox_draw_thin_line(kx_device* dev, fixed fx0, fixed fy0, fixed fx1, fixed fy1,
                        const kx_device_color* pdcolor, kq_logical_operation lop, fixed adjust_x,
                        fixed adjust_y) {
    kx_device_bbox* b = bdev_of(dev);
    kx_device* t = b->target;
    const int code =
        t ? t->procs.draw_thin_line(t, fx0, fy0, fx1, fy1, pdcolor, lop, adjust_x, adjust_y) : 0;
    if (!is_transparent(b, pdcolor)) {
        // The box takes the two end points alone. The adjustments go to the target but do not
        // widen the area.
        const kq_fixed_point pts[2] = {{fx0, fy0}, {fx1, fy1}};
        add_points(b, pts, 2);
    }
    return code;
}

int bbox_fill_mask(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                   kx_bitmap_id id, int x, int y, int w, int h, const kx_device_color* pdcolor,
                   int depth, kq_logical_operation lop, const clip_path* pcpath) {
    kx_device_bbox* b = bdev_of(dev);
    kx_device* t = b->target;
    const int code = t ? t->procs.fill_mask(t, data, data_x, raster, id, x, y, w, h, pdcolor,
                                            depth, lop, pcpath)
                       : 0;
    // Without a clip path, or with one that holds the whole rectangle, the rectangle can be added
    // directly, which saves the second drawing.
    if (!pcpath || kx_cpath_includes_rectangle(pcpath, int_to_fixed(x), int_to_fixed(y),
                                               int_to_fixed(std::int64_t{x} + w),
                                               int_to_fixed(std::int64_t{y} + h))) {
        add_pixels(b, x, y, w, h);
        return code;
    }
    // Only the visible parts count: draw the mask again into the box alone.
    const int c2 = without_target(b, [&] {
        return kx_default_fill_mask(dev, data, data_x, raster, id, x, y, w, h, pdcolor, depth,
                                    lop, pcpath);
    });
    // An error from the target takes precedence over one from the second drawing. If neither
    // failed, the target's own result is returned.
    return code < 0 ? code : c2 < 0 ? c2 : code;
}

// Adds the box, or when a clip path cuts it repaints `draw_again` into the
// box alone in pure black.
template <class F>
int add_clipped(kx_device_bbox* b, const kq_fixed_rect& box, const clip_path* pcpath,
                F draw_again) {
    // When the clip path contains the whole box nothing is cut away, so adding the box is exact
    // enough and draw_again does not run.
    if (!pcpath ||
        kx_cpath_includes_rectangle(pcpath, box.p.x, box.p.y, box.q.x, box.q.y)) {
        add_rect(b, box.p.x, box.p.y, box.q.x, box.q.y);
        return 0;
    }
    // A pure colour is used whatever the caller's was, since this pass serves to find the visible
    // area and its colour does not reach the target.
    kx_device_color black{};
    set_nonclient_dev_color(&black, b->black);
    return without_target(b, [&] { return draw_again(&black); });
}

int bbox_stroke_path(kx_device* dev, const kq_imager_state* pis, path* ppath,
                     const kx_stroke_params* params, const kx_device_color* pdcolor,
                     const clip_path* pcpath) {
    kx_device_bbox* b = bdev_of(dev);
    kx_device* t = b->target;
    const int code = t ? t->procs.stroke_path(t, pis, ppath, params, pdcolor, pcpath) : 0;
    // If the target failed, or the colour is transparent, the box stays as it was.
    if (code < 0 || is_transparent(b, pdcolor)) return code;
    kq_fixed_rect box;
    kq_fixed_point expand;
    if (kx_path_bbox(ppath, &box) < 0) return code;   // nothing to stroke
    // The expansion is how far the stroke can reach beyond the path on each axis. A path spanning
    // 100 to 200 with an expansion of 3 gives 97 to 203, and sum() keeps the result in range.
    if (kx_stroke_path_expansion(pis, ppath, &expand) >= 0) {
        box.p.x = sum(box.p.x, -expand.x), box.p.y = sum(box.p.y, -expand.y);
        box.q.x = sum(box.q.x, expand.x), box.q.y = sum(box.q.y, expand.y);
    } else {
        // The outline of the stroke, or failing that everything.
        path outline;
        // Stays false if the path cannot be set up, the stroke outline cannot be built or the
        // outline has no box. The box is then the whole fixed range, which is too large but cannot
        // miss a mark.
        bool got = false;
        if (kx_path_init_local(&outline, dev->memory) >= 0) {
            got = kx_stroke_path_only(ppath, &outline, dev, pis, params, nullptr, nullptr) >= 0 &&
                  kx_path_bbox(&outline, &box) >= 0;
            // Freed after a successful initialisation whether or not the outline was built.
            kx_path_free(&outline, "bbox_stroke_path");
        }
        if (!got) box = {{fixed_min, fixed_min}, {fixed_max, fixed_max}};
    }
    // If the clip path cuts the box, the default stroking code draws on this device and its output
    // returns through the procedures above, with the target detached.
    const int c2 = add_clipped(b, box, pcpath, [&](const kx_device_color* black) {
        return kx_default_stroke_path(dev, pis, ppath, params, black, pcpath);
    });
    return c2 < 0 ? c2 : code;
}

int bbox_fill_path(kx_device* dev, const kq_imager_state* pis, path* ppath,
                   const kx_fill_params* params, const kx_device_color* pdcolor,
                   const clip_path* pcpath) {
    kx_device_bbox* b = bdev_of(dev);
    kx_device* t = b->target;
    // A fill adjustment thickens the shape, so the box has to grow by it. Missing parameters and
    // adjustments that are not positive count as 0.
    const fixed ax = params && params->adjust.x > 0 ? params->adjust.x : 0;
    const fixed ay = params && params->adjust.y > 0 ? params->adjust.y : 0;
    if (!ppath) {
        // Filling the clip region itself.
        if (!pcpath) return 0;
        kq_fixed_rect ibox;
        kx_cpath_inner_box(pcpath, &ibox);
        add_rect(b, sum(ibox.p.x, -ax), sum(ibox.p.y, -ay), sum(ibox.q.x, ax), sum(ibox.q.y, ay));
        return 0;
    }
    kq_fixed_rect box;
    // These fills cannot widen the box: the colour is transparent, or the path is void or has no
    // box. The target still gets the call, as it may have to paint.
    if (is_transparent(b, pdcolor) || kx_path_is_void(ppath) || kx_path_bbox(ppath, &box) < 0)
        return t ? t->procs.fill_path(t, pis, ppath, params, pdcolor, pcpath) : 0;
    box = {{sum(box.p.x, -ax), sum(box.p.y, -ay)}, {sum(box.q.x, ax), sum(box.q.y, ay)}};
    // If the box already holds the adjusted area, clipping can only make the marks smaller, so the
    // box work is skipped.
    if (b->box_procs.in_rect(b->box_proc_data, &box))
        return t ? t->procs.fill_path(t, pis, ppath, params, pdcolor, pcpath) : 0;
    // The target would use the default filling code anyway, so it is run once on this device with
    // the target attached. The pieces it produces pass through the procedures above, which paint
    // the target and widen the box together.
    if (t && t->procs.fill_path == kx_default_fill_path)
        return kx_default_fill_path(dev, pis, ppath, params, pdcolor, pcpath);
    // A target with its own fill procedure is called once for the real painting. What follows
    // concerns the box and does not paint the target again.
    const int code = t ? t->procs.fill_path(t, pis, ppath, params, pdcolor, pcpath) : 0;
    if (code < 0) return code;
    const int c2 = add_clipped(b, box, pcpath, [&](const kx_device_color* black) {
        return kx_default_fill_path(dev, pis, ppath, params, black, pcpath);
    });
    return c2 < 0 ? c2 : code;
}

int bbox_fillpage(kx_device* dev, kq_imager_state* pis, const kx_device_color* pdcolor) {
    kx_device_bbox* b = bdev_of(dev);
    // Filling the page covers what was drawn before, so the box starts again from empty, whatever
    // the fill colour.
    b->box_procs.init_box(b->box_proc_data);
    kx_device* t = b->target;
    return t ? t->procs.fillpage(t, pis, pdcolor) : 0;
}

int bbox_text_begin(kx_device* dev, kq_imager_state* pis, const kq_text_params_t* text,
                    kq_font* font, path* ppath, const kx_device_color* pdcolor,
                    const clip_path* pcpath, kq_memory_t* memory, kq_text_enum_t** ppte) {
    // Text is shown through this device so that its marks reach the box:
    // cached glyphs are painted on it rather than straight on the target.
    const int code = kx_default_text_begin(dev, pis, text, font, ppath, pdcolor, pcpath, memory, ppte);
    if (code < 0) return code;
    kx_device_bbox* b = bdev_of(dev);
    kq_text_enum_t* pte = *ppte;
    if (b->target && pte && pte->imaging_device != dev) {
        // The new device is counted before the old one is released, and the pointer is replaced
        // last, so the enumerator holds a counted reference throughout.
        rc_increment(dev);
        rc_decrement(pte->imaging_device, "bbox_text_begin");
        pte->imaging_device = dev;
    }
    return code;
}

// ---- Images ---------------------------------------------------------------------

// An image begun on the target, whose rows' device area is added to the box
// as they pass.
struct bbox_image_enum : kx_image_enum_common_t {
    kq_matrix matrix;                  // image space to device space
    // Kept as a pointer and read again for the rows that follow, so the clip path must outlive the
    // enumerator.
    const clip_path* pcpath;
    // The enumerator that does the real work, begun on the target or, without one, by the default
    // code on this device. bbox_image_end_image ends it.
    kx_image_enum_common_t* target_info;
    int x0, x1;                        // source columns
    int y, height;                     // next source row and the last
    int params_are_const;              // the target wants every plane on every call
};
const kq_struct_type_t st_bbox_image_enum = kq_make_struct_type<bbox_image_enum>("bbox_image_enum");

// The caller sees this enumerator, not the target's, so the plane layout the target expects is
// mirrored here.
void bbox_image_copy_target_info(bbox_image_enum* pbe) {
    const kx_image_enum_common_t* t = pbe->target_info;
    pbe->plane_count = t->plane_count;
    std::copy(t->plane_bits, t->plane_bits + kq_image_max_planes, pbe->plane_bits);
    std::copy(t->plane_samples, t->plane_samples + kq_image_max_planes, pbe->plane_samples);
}

int bbox_image_plane_data(kx_image_enum_common_t* info, const kx_image_plane* planes, int height,
                          int* rows_used) {
    auto* pbe = static_cast<bbox_image_enum*>(info);
    kx_device_bbox* b = bdev_of(info->device);
    const int code = kx_image_plane_data_rows(pbe->target_info, planes, height, rows_used);
    // The layout may change from call to call, so it is copied again after the rows are passed on,
    // unless the target's wants are constant. It is also left alone when the answer is 1.
    if (code != 1 && !pbe->params_are_const) bbox_image_copy_target_info(pbe);
    const int y0 = pbe->y;
    // The box grows by the rows the target consumed, which may be fewer than were offered, and not
    // past the last row. With y = 10, 8 rows used and a limit of 15, the band is rows 10 to 14.
    const int y1 = static_cast<int>(std::min<std::int64_t>(std::int64_t{y0} + *rows_used,
                                                           pbe->height));
    pbe->y = y1;
    if (y1 <= y0) return code;
    // The rows' parallelogram in device space.
    kq_point p, a, c;
    const kq_matrix& m = pbe->matrix;
    if (kq_point_transform(pbe->x0, y0, &m, &p) < 0) return code;
    // a is the step across the source columns and c the step down the rows used, both in device
    // space. A scale of 2 with 100 columns and 5 rows gives a = (200, 0) and c = (0, 10). Rotation
    // or skew makes the band a true parallelogram.
    a = {(pbe->x1 - pbe->x0) * static_cast<double>(m.xx), (pbe->x1 - pbe->x0) * static_cast<double>(m.xy)};
    c = {(y1 - y0) * static_cast<double>(m.yx), (y1 - y0) * static_cast<double>(m.yy)};
    // Clamped before the conversion, because casting a double that does not fit is undefined. The
    // limits lie just inside the 32-bit range.
    auto fx = [](double v) { return static_cast<fixed>(std::clamp(v * 256.0, -2.0e9, 2.0e9)); };
    const kq_fixed_point pts[4] = {{fx(p.x), fx(p.y)},
                                   {fx(p.x + a.x), fx(p.y + a.y)},
                                   {fx(p.x + c.x), fx(p.y + c.y)},
                                   {fx(p.x + a.x + c.x), fx(p.y + a.y + c.y)}};
    kq_fixed_rect box{{pts[0].x, pts[0].y}, {pts[0].x, pts[0].y}};
    for (const kq_fixed_point& q : pts) {
        box.p.x = std::min(box.p.x, q.x), box.p.y = std::min(box.p.y, q.y);
        box.q.x = std::max(box.q.x, q.x), box.q.y = std::max(box.q.y, q.y);
    }
    // For a rotated image the upright box is larger than the band itself. When the clip path cuts
    // that box, the band is drawn as a shape, so that just its visible part is counted.
    const int c2 = add_clipped(b, box, pbe->pcpath, [&](const kx_device_color* black) {
        kx_device_clip cdev;
        // The clip device sits on this device, so pieces that survive clipping come back to the
        // rectangle procedures here while the target is detached.
        kx_make_clip_device_on_stack(&cdev, pbe->pcpath, info->device);
        const fixed ax = pts[1].x - pts[0].x, ay = pts[1].y - pts[0].y;
        const fixed bx = pts[2].x - pts[0].x, by = pts[2].y - pts[0].y;
        // Two triangles make up the parallelogram: one from corner 0 along a and b, the other from
        // the opposite corner 3 along the reversed vectors.
        int r = kx_default_fill_triangle(&cdev, pts[0].x, pts[0].y, ax, ay, bx, by, black, 252);
        if (r >= 0)
            r = kx_default_fill_triangle(&cdev, pts[3].x, pts[3].y, -ax, -ay, -bx, -by, black,
                                         252);
        return r;
    });
    return c2 < 0 ? c2 : code;
}

int bbox_image_end_image(kx_image_enum_common_t* info, int draw_last) {
    auto* pbe = static_cast<bbox_image_enum*>(info);
    // The target's enumerator is ended first and its result saved. The memory of this one is then
    // released even if that failed, so info must not be used afterwards.
    const int code = pbe->target_info ? kx_image_end(pbe->target_info, draw_last) : 0;
    kq_free_object(pbe->memory, pbe, "bbox_end_image");
    return code;
}

int bbox_image_flush(kx_image_enum_common_t* info) {
    auto* pbe = static_cast<bbox_image_enum*>(info);
    return pbe->target_info ? kx_image_flush(pbe->target_info) : 0;
}

int bbox_image_planes_wanted(const kx_image_enum_common_t* info, std::uint8_t* wanted) {
    const auto* pbe = static_cast<const bbox_image_enum*>(info);
    return kx_image_planes_wanted(pbe->target_info, wanted);
}

const kx_image_procs_table bbox_image_enum_procs = {
    bbox_image_plane_data,      // plane_data
    bbox_image_end_image,       // end_image
    bbox_image_flush,           // flush
    bbox_image_planes_wanted,   // planes_wanted
};

int bbox_begin_typed_image(kx_device* dev, const kq_imager_state* pis, const kq_matrix* pmat,
                           const kq_image_common_t* pic, const kq_int_rect* prect,
                           const kx_device_color* pdcolor, const clip_path* pcpath,
                           kq_memory_t* memory, kx_image_enum_common_t** pinfo) {
    kx_device* t = bdev_of(dev)->target;
    kq_matrix dmat;
    // An explicit matrix wins over the one in the imager state. With neither, the image cannot be
    // placed and the call is refused.
    if (pmat)
        dmat = *pmat;
    else if (pis)
        dmat = pis->ctm;
    else
        return kq_error_rangecheck;
    kq_matrix inv, mat;
    // ImageMatrix maps user space to image space, so its inverse followed by the device matrix
    // takes samples to pixels. An ImageMatrix scaling by 100 under a device scale of 200 gives 2
    // pixels per sample. Both steps come before the allocation, so a failure here has nothing to
    // free.
    int code = kq_matrix_invert(&pic->ImageMatrix, &inv);
    if (code < 0) return code;
    if ((code = kq_matrix_multiply(&inv, &dmat, &mat)) < 0) return code;
    auto* pbe = kq_alloc_struct_object<bbox_image_enum>(memory, &st_bbox_image_enum,
                                                        "bbox_image_begin");
    if (!pbe) return kq_error_vmerror;
    pbe->memory = memory;
    pbe->matrix = mat;
    pbe->pcpath = pcpath;
    // A subrectangle gives the columns and rows directly, with height holding the end row rather
    // than a count. Otherwise the full source size is used, starting from 0.
    if (prect) {
        pbe->x0 = prect->p.x, pbe->x1 = prect->q.x;
        pbe->y = prect->p.y, pbe->height = prect->q.y;
    } else {
        kq_int_point size{};
        if ((code = pic->type->source_size(pis, pic, &size)) < 0) {
            kq_free_object(memory, pbe, "bbox_image_begin");
            return code;
        }
        pbe->x0 = 0, pbe->x1 = size.x;
        pbe->y = 0, pbe->height = size.y;
    }
    // The target is given the original matrix and clip path; the combined matrix serves the box
    // alone. Without a target the default code draws the image on this device.
    code = t ? t->procs.begin_typed_image(t, pis, pmat, pic, prect, pdcolor, pcpath, memory,
                                          &pbe->target_info)
             : kx_default_begin_typed_image(dev, pis, pmat, pic, prect, pdcolor, pcpath, memory,
                                            &pbe->target_info);
    if (code < 0) {
        kq_free_object(memory, pbe, "bbox_image_begin");
        return code;
    }
    pbe->type_record = pic->type;
    pbe->procedures = &bbox_image_enum_procs;
    pbe->device = dev;
    // The caller gets the target enumerator's id, its plane layout and its answer about wanted
    // planes, so it can supply data as if it were talking to the target directly.
    pbe->id = pbe->target_info->id;
    pbe->skip_data = 0;
    bbox_image_copy_target_info(pbe);
    std::uint8_t wanted[kq_image_max_planes];
    pbe->params_are_const = kx_image_planes_wanted(pbe->target_info, wanted);
    *pinfo = pbe;
    return 0;
}

int bbox_create_compositor(kx_device* dev, kx_device** pcdev, const kq_composite_t* pcte,
                           kq_imager_state* pis, kq_memory_t* memory, kx_device* cdev) {
    kx_device_bbox* b = bdev_of(dev);
    kx_device* t = b->target;
    *pcdev = dev;
    // pcdev already points at this device, so with no target the caller simply goes on drawing
    // here.
    if (!t) return 0;
    kx_device* temp = nullptr;
    const int code = t->procs.create_compositor(t, &temp, pcte, pis, memory, cdev);
    // If the target answers with itself, no compositing layer is needed and this device still fits
    // in front of it. An error is passed on as it is.
    if (code < 0 || temp == t) return code < 0 ? code : 0;
    auto* nb = static_cast<kx_device_bbox*>(
        kq_alloc_struct(memory, &st_device_bbox, "bbox_create_compositor"));
    if (!nb) {
        // The compositor was created but cannot be wrapped, so it is closed before the error is
        // returned.
        kq_closedevice(temp);
        return kq_error_vmerror;
    }
    kx_device_bbox_init(nb, t, memory);
    // The new device is first set up against the original target and then pointed at the
    // compositor, so drawing goes through the compositing layer.
    kx_device_set_target(nb, temp);
    // Marks made through the compositor belong in the box of the original device. Hence the
    // forwarding set, with b as its data; b must stay alive as long as the new device does. The
    // same setting tells bbox_close_device to free the object.
    nb->box_procs = box_procs_forward;
    nb->box_proc_data = b;
    *pcdev = nb;
    return 0;
}

int bbox_get_params(kx_device* dev, kq_param_list* plist) {
    kx_device_bbox* b = bdev_of(dev);
    int code = kx_forward_get_params(dev, plist);
    if (code < 0) return code;
    kq_fixed_rect box = b->bbox;
    // box_proc_data is null in a copy of the prototype that has not been opened, and then the
    // device's own box is used. Otherwise the procedures find the right box, be it this device's
    // or the parent's.
    if (b->box_proc_data) b->box_procs.get_box(b->box_proc_data, &box);
    // Reported in device pixels, 256 fixed units each. An empty box is written as it stands, with
    // its lower corner near 8388608 and its upper corner near -8388608.
    const float values[4] = {static_cast<float>(box.p.x / 256.0), static_cast<float>(box.p.y / 256.0),
                             static_cast<float>(box.q.x / 256.0), static_cast<float>(box.q.y / 256.0)};
    const kq_param_float_array arr{values, 4, 0};
    code = param_write_float_array(plist, "PageBoundingBox", &arr);
    if (code < 0) return code;
    const bool wio = b->white_is_opaque != 0;
    return param_write_bool(plist, "WhiteIsOpaque", &wio);
}

// Both parameters are read and checked first, then the list goes to the forwarding code, and the
// box and the white setting change just when nothing failed. If several steps fail, the first
// error found here is the one returned.
int bbox_put_params(kx_device* dev, kq_param_list* plist) {
    kx_device_bbox* b = bdev_of(dev);
    int ecode = 0;
    kq_param_float_array arr{};
    bool have_box = false;
    int code = param_read_float_array(plist, "PageBoundingBox", &arr);
    if (code == 0) {
        // A box needs exactly four numbers: the lower corner, then the upper.
        if (arr.size != 4) {
            ecode = kq_error_rangecheck;
            param_signal_error(plist, "PageBoundingBox", ecode);
        } else {
            have_box = true;
        }
    } else if (code < 0) {
        ecode = code;
        param_signal_error(plist, "PageBoundingBox", ecode);
    }
    // Starts from the current setting, so a list without the key leaves it unchanged.
    bool wio = b->white_is_opaque != 0;
    code = param_read_bool(plist, "WhiteIsOpaque", &wio);
    if (code < 0) {
        if (ecode >= 0) ecode = code;
        param_signal_error(plist, "WhiteIsOpaque", code);
    }
    code = kx_forward_put_params(dev, plist);
    if (ecode >= 0 && code >= 0) {
        if (have_box) {
            float v[4];
            for (int i = 0; i < 4; ++i) v[i] = arr.data[i];
            const auto fx = [](float f) {
                const double d = std::clamp(static_cast<double>(f) * 256.0,
                                            static_cast<double>(fixed_min),
                                            static_cast<double>(fixed_max));
                return static_cast<fixed>(d);
            };
            // The given box replaces the old one. Without the reset, add_rect would merge the two
            // and the box could not be made smaller.
            b->box_procs.init_box(b->box_proc_data);
            add_rect(b, fx(v[0]), fx(v[1]), fx(v[2]), fx(v[3]));
        }
        b->white_is_opaque = wio ? 1 : 0;
    }
    // Colours are mapped again just on an open device. For a closed one a new WhiteIsOpaque takes
    // effect on transparent when bbox_open_device runs.
    bbox_copy_params(b, dev->is_open != 0);
    return ecode < 0 ? ecode : code;
}

void bbox_finalize(kx_device* dev) { kx_device_forward_finalize(dev); }

// Tells the collector which pointers the device holds, one per index, and ends the list with a
// null answer.
kq_ptr_type_t bbox_enum_ptrs(const kq_memory_t*, const void* object, std::uint32_t, int index,
                             enum_ptr_t* out, const kq_struct_type_t*, kq_gc_state_t*) {
    const auto* b = static_cast<const kx_device_bbox*>(static_cast<const kx_device*>(object));
    switch (index) {
    case 0:
        out->ptr = b->target;
        out->size = 0;
        return &ptr_struct_procs;
    case 1:
        // On an ordinary device the data is the device itself, which needs no tracing from here.
        // On a compositor's device it is the parent, which has to be kept alive.
        out->ptr = b->box_proc_data == b ? nullptr : b->box_proc_data;
        out->size = 0;
        return &ptr_struct_procs;
    default:
        return nullptr;
    }
}

constexpr kx_device_bbox make_bbox_prototype() {
    kx_device_bbox d{};
    kx_device_color_info ci = kx_color_info_gray(8);
    // The page is made about as large as fixed coordinates allow: 8387607 * 256 = 2147227392, just
    // below 2147483647.
    static_cast<kx_device&>(d) = kx_make_prototype(
        sizeof(kx_device_bbox), "bbox", 8387607, 8387607, 4000, 4000, ci,
        {
            .open_device = bbox_open_device,                      // open_device
            .get_initial_matrix = kx_upright_get_initial_matrix,  // get_initial_matrix
            .output_page = bbox_output_page,                      // output_page
            .close_device = bbox_close_device,                    // close_device
            .map_rgb_color = kx_default_gray_map_rgb_color,       // map_rgb_color
            .map_color_rgb = kx_default_gray_map_color_rgb,       // map_color_rgb
            .fill_rectangle = bbox_fill_rectangle,                // fill_rectangle
            .copy_mono = bbox_copy_mono,                          // copy_mono
            .copy_color = bbox_copy_color,                        // copy_color
            .get_params = bbox_get_params,                        // get_params
            .put_params = bbox_put_params,                        // put_params
            .map_rgb_alpha_color = kx_default_map_rgb_alpha_color,  // map_rgb_alpha_color
            .get_page_device = kx_page_device_get_page_device,    // get_page_device
            .copy_alpha = bbox_copy_alpha,                        // copy_alpha
            .fill_path = bbox_fill_path,                          // fill_path
            .stroke_path = bbox_stroke_path,                      // stroke_path
            .fill_mask = bbox_fill_mask,                          // fill_mask
            .fill_trapezoid = bbox_fill_trapezoid,                // fill_trapezoid
            .fill_parallelogram = bbox_fill_parallelogram,        // fill_parallelogram
            .fill_triangle = bbox_fill_triangle,                  // fill_triangle
            .draw_thin_line = bbox_draw_thin_line,                // draw_thin_line
            .begin_image = kx_default_begin_image,                // begin_image
            .strip_tile_rectangle = bbox_strip_tile_rectangle,    // strip_tile_rectangle
            .strip_copy_rop = bbox_strip_copy_rop,                // strip_copy_rop
            .begin_typed_image = bbox_begin_typed_image,          // begin_typed_image
            .create_compositor = bbox_create_compositor,          // create_compositor
            .text_begin = bbox_text_begin,                        // text_begin
            .fillpage = bbox_fillpage,                            // fillpage
        });
    // The same size in points: 8387607 pixels * 72 / 4000 dpi is about 150976.92.
    d.MediaSize[0] = d.MediaSize[1] = 150976.92f;
    d.free_standing = 1;
    // These have to be the same functions as in box_procs_default, because opening and closing
    // compare init_box to tell an ordinary device from a compositor's. box_proc_data stays null,
    // since the address of a later copy is not known here.
    d.box_procs = {bbox_default_init_box, bbox_default_get_box, bbox_default_add_rect,
                   bbox_default_in_rect};
    d.bbox = {{fixed_max, fixed_max}, {fixed_min, fixed_min}};
    // No index is known before colours are mapped on opening. Until then transparent matches no
    // real colour, so drawing in white would count.
    d.black = d.transparent = kx_no_color_index;
    d.white = kx_no_color_index;
    return d;
}

}  // namespace

const kx_device_bbox_procs_t box_procs_default = {bbox_default_init_box, bbox_default_get_box,
                                                  bbox_default_add_rect, bbox_default_in_rect};
const kx_device_bbox_procs_t box_procs_forward = {bbox_forward_init_box, bbox_forward_get_box,
                                                  bbox_forward_add_rect, bbox_forward_in_rect};

const kq_struct_type_t st_device_bbox = kq_make_struct_type_procs(
    sizeof(kx_device_bbox), "kx_device_bbox", bbox_enum_ptrs, kq_no_struct_reloc_ptrs,
    kx_device_finalize);

const kx_device_bbox kq_bbox_device = make_bbox_prototype();

// The target's parameters are copied before the colours are mapped, since the mapping may depend
// on them. With opaque white, transparent becomes kx_no_color_index, which ordinary drawing
// colours do not equal.
void bbox_copy_params(kx_device_bbox* dev, bool remap_colors) {
    if (dev->target) kx_device_copy_params(dev, dev->target);
    if (remap_colors) {
        dev->black = map_gray(dev, 0);
        dev->white = map_gray(dev, kx_max_color_value);
        dev->transparent = dev->white_is_opaque ? kx_no_color_index : dev->white;
    }
}

// Prepares a bounding-box device in memory the caller provides, in front of a target or alone. It
// takes the target's memory manager when there is one, and the memory argument otherwise.
void kx_device_bbox_init(kx_device_bbox* dev, kx_device* target, kq_memory_t* memory) {
    kx_device_init(dev, &kq_bbox_device, target ? target->memory : memory, true);
    dev->struct_type = &st_device_bbox;
    // Cleared so that kx_device_set_target below starts from no previous target.
    dev->target = nullptr;
    kx_device_set_procs(dev);
    // Colour indices are handed to the target unchanged, so mapping and encoding must be the
    // target's own. Otherwise the same index could mean different colours on the two devices.
    if (target) {
        kx_device_forward_fill_in_procs(dev);
        kx_device_procs& p = dev->procs;
        p.get_initial_matrix = kx_forward_get_initial_matrix;
        p.map_rgb_color = kx_forward_map_rgb_color;
        p.map_color_rgb = kx_forward_map_color_rgb;
        p.map_cmyk_color = kx_forward_map_cmyk_color;
        p.map_rgb_alpha_color = kx_forward_map_rgb_alpha_color;
        p.get_color_mapping_procs = kx_forward_get_color_mapping_procs;
        p.get_color_comp_index = kx_forward_get_color_comp_index;
        p.encode_color = kx_forward_encode_color;
        p.decode_color = kx_forward_decode_color;
        p.pattern_manage = kx_forward_pattern_manage;
        p.fill_rectangle_hl_color = kx_forward_fill_rectangle_hl_color;
        p.include_color_space = kx_forward_include_color_space;
        p.update_spot_equivalent_colors = kx_forward_update_spot_equivalent_colors;
        p.get_page_device = kx_forward_get_page_device;
        p.ret_devn_params = kx_forward_ret_devn_params;
        kx_device_set_target(dev, target);
    } else {
        // Without a target there is nothing to ask, so the prototype's gray mapping stays and
        // empty slots are filled with defaults.
        kx_device_fill_in_procs(dev);
        kx_device_forward_fill_in_procs(dev);
    }
    dev->finalize = bbox_finalize;
    dev->box_procs = box_procs_default;
    dev->box_proc_data = dev;
    // Just the parameters are taken over here. Black, white and transparent wait for opening, when
    // the target may be opened as well.
    bbox_copy_params(dev, false);
    // The prototype sets this flag. Clearing it keeps opening from resetting the box procedures
    // and output_page from printing the box.
    dev->free_standing = 0;
}

void kx_device_bbox_fwd_open_close(kx_device_bbox* dev, bool forward_open_close) {
    dev->forward_open_close = forward_open_close ? 1 : 0;
}

void kx_device_bbox_set_white_opaque(kx_device_bbox* dev, bool white_is_opaque) {
    dev->white_is_opaque = white_is_opaque ? 1 : 0;
    // Updated at once, so the setting applies to the next drawing even on an open device.
    // dev->white must already be mapped for the second case to be useful.
    dev->transparent = white_is_opaque ? kx_no_color_index : dev->white;
}

void kx_device_bbox_use_colors_of(kx_device_bbox* dev, kx_device* like) {
    dev->color_info = like->color_info;
    dev->cached_colors = like->cached_colors;
    // Colours mapped on this device (by the default image code drawing
    // here) then agree with its colour information.  A slot the other
    // device leaves empty keeps this device's own procedure.
    kx_device_procs& p = dev->procs;
    const kx_device_procs& q = like->procs;
    // Copies a procedure just when the other device has one, so a filled slot here is not replaced
    // by null.
    const auto take = [](auto& to, auto from) {
        if (from) to = from;
    };
    take(p.map_rgb_color, q.map_rgb_color);
    take(p.map_color_rgb, q.map_color_rgb);
    take(p.map_cmyk_color, q.map_cmyk_color);
    take(p.map_rgb_alpha_color, q.map_rgb_alpha_color);
    take(p.get_color_mapping_procs, q.get_color_mapping_procs);
    take(p.get_color_comp_index, q.get_color_comp_index);
    take(p.encode_color, q.encode_color);
    take(p.decode_color, q.decode_color);
    // Black and white come from the other device, and transparent is derived again so that it
    // matches the new white. Opening this device later maps them afresh through the procedures
    // taken above.
    dev->black = kx_device_black(like);
    dev->white = kx_device_white(like);
    dev->transparent = dev->white_is_opaque ? kx_no_color_index : dev->white;
}

void kx_device_bbox_bbox(kx_device_bbox* dev, kq_rect* pbbox) {
    kq_fixed_rect box;
    dev->box_procs.get_box(dev->box_proc_data, &box);
    // An untouched box is inside out, and its huge corners would mean nothing to a caller, so it
    // is reported as all zeros. A box of zero width or height is not treated as empty.
    if (box.q.x < box.p.x || box.q.y < box.p.y) {
        *pbbox = {{0, 0}, {0, 0}};
        return;
    }
    const kq_rect dbox{{box.p.x / 256.0, box.p.y / 256.0}, {box.q.x / 256.0, box.q.y / 256.0}};
    kq_matrix mat;
    // The box is kept in pixels, and the inverse of the initial matrix takes it to default user
    // space. At 300 dpi, for example, 600 pixels come out as 144 points.
    kq_deviceinitialmatrix(dev, &mat);
    // If the matrix cannot be inverted the caller still gets an answer, in pixels.
    if (kq_bbox_transform_inverse(&dbox, &mat, pbbox) < 0) *pbbox = dbox;
}

// Drops the reference to the target. The drawing procedures above accept a null target and then
// just widen the box.
void kx_device_bbox_release(kx_device_bbox* dev) { kx_device_set_target(dev, nullptr); }

}  // namespace corvane
