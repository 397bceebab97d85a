// The fill's clipping device: rectangles cut to a clip's rectangle list.
#include "base/fill/fill_clip.h"

#include <algorithm>
#include <cstring>

#include "base/clip/clip_path.h"

namespace corvane {

namespace {

// Calls f(x, y, w, h, dx, dy) for every non-empty piece of the rectangle
// inside the clip; dx, dy is how far the piece's corner moved.  The first
// negative result is returned.
template <class F>
int for_each_piece(const kx_fill_clip_device* cdev, int x, int y, int w, int h, F f) {
    if (w <= 0 || h <= 0) return 0;
    const clip_list* list = kx_cpath_list(cdev->pcpath);
    // The far edges are kept in 64 bits because x + w or y + h may exceed the int range.
    const std::int64_t x1 = std::int64_t{x} + w, y1 = std::int64_t{y} + h;
    auto one = [&](const clip_rect* r) -> int {
        // With x = 10, w = 20 and a clip from 14 to 25, the piece starts at 14, is 11 wide and has
        // dx = 4.
        const std::int64_t cx0 = std::max<std::int64_t>(x, r->xmin);
        const std::int64_t cy0 = std::max<std::int64_t>(y, r->ymin);
        const std::int64_t cx1 = std::min<std::int64_t>(x1, r->xmax);
        const std::int64_t cy1 = std::min<std::int64_t>(y1, r->ymax);
        // Edges are half-open, so a piece that only touches the clip's edge is empty and f is not
        // called.
        if (cx0 >= cx1 || cy0 >= cy1) return 0;
        return f(static_cast<int>(cx0), static_cast<int>(cy0), static_cast<int>(cx1 - cx0),
                 static_cast<int>(cy1 - cy0), static_cast<int>(cx0 - x), static_cast<int>(cy0 - y));
    };
    // A list of at most one rectangle keeps it in single, and a count of 0 paints nothing.
    if (list->count <= 1) return list->count == 0 ? 0 : one(&list->single);
    int code = 0;
    // The walk starts after head and stops before tail, so neither end node is used as a clip
    // rectangle.
    for (const clip_rect* r = list->head->next; r && r != list->tail; r = r->next) {
        if (r->ymin >= y1) break;   // rectangles run by increasing y
        code = one(r);
        if (code < 0) return code;
    }
    return code;
}

int fill_clip_fill_rectangle(kx_device* dev, int x, int y, int w, int h, kx_color_index color) {
    auto* cdev = static_cast<kx_fill_clip_device*>(dev);
    kx_device* t = cdev->target;
    // A solid colour looks the same wherever a piece starts, so the corner offsets are ignored.
    return for_each_piece(cdev, x, y, w, h, [&](int px, int py, int pw, int ph, int, int) {
        return t->procs.fill_rectangle(t, px, py, pw, ph, color);
    });
}

int fill_clip_copy_rop(kx_device* dev, const std::uint8_t* sdata, int sourcex,
                       std::uint32_t sraster, kx_bitmap_id id, const kx_color_index* scolors,
                       const kx_tile_bitmap* texture, const kx_color_index* tcolors, int x, int y,
                       int w, int h, int phase_x, int phase_y, kq_logical_operation lop) {
    auto* cdev = static_cast<kx_fill_clip_device*>(dev);
    kx_device* t = cdev->target;
    return for_each_piece(cdev, x, y, w, h, [&](int px, int py, int pw, int ph, int dx, int dy) {
        // The source follows the piece's corner: dy whole rows here, dx through sourcex below. A
        // null source stays null. The phases pass unchanged, since px and py are still device
        // coordinates.
        const std::uint8_t* s = sdata ? sdata + static_cast<std::ptrdiff_t>(dy) * sraster : nullptr;
        return t->procs.copy_rop(t, s, sourcex + dx, sraster, id, scolors, texture, tcolors, px,
                                 py, pw, ph, phase_x, phase_y, lop);
    });
}

}  // namespace

void kx_make_fill_clip_device(kx_fill_clip_device* cdev, kx_device* target,
                              const clip_path* pcpath) {
    // This copy must come first, as it overwrites the whole base part, including the fields set
    // below.
    std::memcpy(static_cast<kx_device*>(cdev), target, sizeof(kx_device));
    cdev->record_size = sizeof(kx_fill_clip_device);
    cdev->name = "fill clipper";
    cdev->struct_type = nullptr;
    cdev->struct_type_is_dynamic = 0;
    cdev->finalize = nullptr;
    cdev->retained = 0;
    cdev->prototype_procs = nullptr;
    // The target's procedures are dropped, so that no drawing call copied from it bypasses the
    // clip. The two clipping ones are set before the rest are filled in.
    cdev->procs = kx_device_procs{};
    cdev->procs.fill_rectangle = fill_clip_fill_rectangle;
    cdev->procs.copy_rop = fill_clip_copy_rop;
    kx_device_fill_in_procs(cdev);
    // Both pointers are borrowed, so target and pcpath must outlive cdev.
    cdev->target = target;
    cdev->pcpath = pcpath;
}

}  // namespace corvane
