// The clip-list accumulator device and the slow road of clip intersection.
//
// Rectangles are merged into the list as they arrive.  The common cases
// (appending below the last band, widening the last rectangle, growing the
// last band upward) cost no search; a rectangle that comes out of order is
// placed by walking back from the end, splitting the band it meets so that
// every band keeps one ymin and one ymax, and merging it with the
// rectangles of that band it overlaps or touches.
#include "base/clip/clip_accum.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "base/clip/clip_path.h"
#include "base/color/dc_pure.h"
#include "base/core/errors.h"
#include "base/core/unique_id.h"
#include "base/device/device_mgmt.h"
#include "base/fill/fill_path.h"
#include "base/font/text_seam.h"
#include "base/path/path.h"
#include "base/state/imager_state.h"

namespace corvane {

const kq_struct_type_t st_device_cpath_accum =
    kq_make_struct_type<kx_device_cpath_accum>("kx_device_cpath_accum");

namespace {

// The pattern_manage query that asks whether a device accumulates a clip list.
constexpr int pattern_manage_is_cpath_accum = 5;

int accum_pattern_manage(kx_device*, kx_bitmap_id, kq_pattern_instance*, int query) {
    return query == pattern_manage_is_cpath_accum ? 1 : 0;
}

constexpr kx_device_procs accum_procs() {
    return {
        .open_device = accum_open_device,                      // open_device
        .close_device = accum_close,                           // close_device
        .fill_rectangle = accum_fill_rectangle,                // fill_rectangle
        .copy_mono = kx_default_copy_mono,                     // copy_mono
        .fill_path = kx_default_fill_path,                     // fill_path
        .stroke_path = kx_default_stroke_path,                 // stroke_path
        .fill_mask = kx_default_fill_mask,                     // fill_mask
        .fill_trapezoid = kx_default_fill_trapezoid,           // fill_trapezoid
        .fill_parallelogram = kx_default_fill_parallelogram,   // fill_parallelogram
        .fill_triangle = kx_default_fill_triangle,             // fill_triangle
        .draw_thin_line = kx_default_draw_thin_line,           // draw_thin_line
        .begin_image = kx_default_begin_image,                 // begin_image
        .image_data = kx_default_image_data,                   // image_data
        .end_image = kx_default_end_image,                     // end_image
        .get_clipping_box = accum_get_clipping_box,            // get_clipping_box
        .begin_typed_image = kx_default_begin_typed_image,     // begin_typed_image
        .text_begin = kx_default_text_begin,                   // text_begin
        .finish_copydevice = kx_default_finish_copydevice,     // finish_copydevice
        .pattern_manage = accum_pattern_manage,                // pattern_manage
        // The other slots are filled with their defaults when set up.
    };
}

constexpr kx_device_cpath_accum make_accum_prototype() {
    kx_device_cpath_accum d{};
    // One gray component of depth 1: max gray 1, 2 dither grays, 1 dither colour.
    static_cast<kx_device&>(d) = kx_make_prototype(
        sizeof(kx_device_cpath_accum), "clip list accumulator", 0, 0, 1, 1,
        kx_make_color_info(1, 1, kx_cinfo_polarity_additive, 1, 0, 1, 0, 2, 1, "DeviceGray"),
        accum_procs());
    d.cached_colors.black = kx_no_color_index;
    d.cached_colors.white = kx_no_color_index;
    d.struct_type = &st_device_cpath_accum;
    return d;
}

// ---- The list ---------------------------------------------------------------------

inline clip_rect make_rect(int x, int y, int xe, int ye) {
    return clip_rect{nullptr, nullptr, y, ye, x, xe, 0};
}

void insert_after(clip_rect* at, clip_rect* r) {
    r->prev = at;
    r->next = at->next;
    at->next->prev = r;
    at->next = r;
}

void insert_before(clip_rect* at, clip_rect* r) {
    r->next = at;
    r->prev = at->prev;
    at->prev->next = r;
    at->prev = r;
}

void unlink(clip_rect* r) {
    r->prev->next = r->next;
    r->next->prev = r->prev;
    r->next = r->prev = nullptr;
}

clip_rect* alloc_rect(kq_memory_t* memory, const char* cname) {
    return kq_alloc_struct_object<clip_rect>(memory, &st_clip_rect, cname);
}

// A new rectangle (x, y, xe, ye), not yet linked.  The count goes up first;
// the second rectangle turns the list into its linked form, with the old
// single rectangle as the first real one between the sentinels.  On failure
// the list is unchanged and -25 returned.
int new_rect(kx_device_cpath_accum* adev, int x, int y, int xe, int ye, clip_rect** out) {
    clip_list& list = adev->list;
    kq_memory_t* mem = adev->list_memory;
    clip_rect* r = alloc_rect(mem, "accum_alloc_rect");
    if (list.count + 1 == 2) {
        clip_rect* tail = alloc_rect(mem, "accum_alloc_rect(tail)");
        clip_rect* first = alloc_rect(mem, "accum_alloc_rect(single)");
        clip_rect* head = alloc_rect(mem, "accum_alloc_rect(head)");
        if (!r || !tail || !first || !head) {
            for (clip_rect* p : {r, tail, first, head})
                if (p) kq_free_object(mem, p, "accum_alloc_rect");
            return kq_error_vmerror;
        }
        *head = clip_head_rect;
        *first = list.single;
        *tail = clip_tail_rect;
        head->next = first;
        first->prev = head;
        first->next = tail;
        tail->prev = first;
        list.head = head;
        list.tail = tail;
    } else if (!r) {
        return kq_error_vmerror;
    }
    ++list.count;
    *r = make_rect(x, y, xe, ye);
    *out = r;
    return 0;
}

// Frees a rectangle that is not linked (or no longer counted as linked).
void free_rect(kx_device_cpath_accum* adev, clip_rect* r) {
    --adev->list.count;
    if (r != &adev->list.single) kq_free_object(adev->list_memory, r, "accum_free_rect");
}

// A list of at most one rectangle goes back to its inline form.
void return_to_single(kx_device_cpath_accum* adev) {
    clip_list& list = adev->list;
    if (!list.head || list.count > 1) return;
    kq_memory_t* mem = adev->list_memory;
    clip_rect* only = list.head->next;
    if (only != list.tail) {
        list.single = *only;
        list.single.next = list.single.prev = nullptr;
        kq_free_object(mem, only, "accum_free_rect(single)");
    } else {
        const clip_list empty = [] {
            clip_list l;
            kx_clip_list_init(&l);
            return l;
        }();
        list.single = empty.single;
    }
    kq_free_object(mem, list.tail, "accum_free_rect(tail)");
    kq_free_object(mem, list.head, "accum_free_rect(head)");
    list.head = list.tail = nullptr;
}

// Appends a rectangle below the tail sentinel.
int append_rect(kx_device_cpath_accum* adev, int x, int y, int xe, int ye) {
    clip_rect* r;
    int code = new_rect(adev, x, y, xe, ye, &r);
    if (code < 0) return code;
    insert_before(adev->list.tail, r);
    return 0;
}

// Merges the non-empty rectangle [x, xe) x [y, ye) into the list.
int add_rect(kx_device_cpath_accum* adev, int x, int y, int xe, int ye) {
    clip_list& list = adev->list;
    for (;;) {
        if (list.count == 0) {
            list.single = make_rect(x, y, xe, ye);
            list.count = 1;
            return 0;
        }
        clip_rect* r;
        if (list.count == 1) {
            clip_rect& s = list.single;
            if (x == s.xmin && xe == s.xmax && y <= s.ymax && ye >= s.ymin) {
                s.ymin = std::min(s.ymin, y);
                s.ymax = std::max(s.ymax, ye);
                return 0;
            }
            r = &s;
        } else {
            r = list.tail->prev;
        }
        // Below everything so far: grow the last rectangle upward, or append.
        if (y >= r->ymax) {
            if (y == r->ymax && x == r->xmin && xe == r->xmax && (!r->prev || r->prev->ymax != y)) {
                r->ymax = ye;
                return 0;
            }
            return append_rect(adev, x, y, xe, ye);
        }
        // The last band exactly, at or right of its last rectangle.
        if (y == r->ymin && ye == r->ymax && x >= r->xmin) {
            if (x <= r->xmax) {
                r->xmax = std::max(r->xmax, xe);
                return 0;
            }
            return append_rect(adev, x, y, xe, ye);
        }

        // Out of order: place it by walking back from the end.
        clip_rect* n;
        int code = new_rect(adev, x, y, xe, ye, &n);
        if (code < 0) return code;
        r = list.tail->prev;
        while (ye <= r->ymin) r = r->prev;
        int band_ymin = r->ymin;
        const int band_ymax = r->ymax;
        if (ye > band_ymax) {
            if (y >= band_ymax) {
                insert_after(r, n);   // between bands
                return 0;
            }
            // The part above the band becomes a rectangle of its own.
            clip_rect* above;
            if ((code = new_rect(adev, x, band_ymax, xe, ye, &above)) < 0) {
                free_rect(adev, n);
                return code;
            }
            insert_after(r, above);
            n->ymax = ye = band_ymax;
        }
        int new_band_ymax = band_ymax;
        if (ye < band_ymax) {
            // Split the band at ye: its upper parts follow it as a new band.
            for (clip_rect* p = r; p->ymax == band_ymax && p != list.head; p = p->prev) {
                clip_rect* upper;
                if ((code = new_rect(adev, p->xmin, ye, p->xmax, band_ymax, &upper)) < 0) {
                    free_rect(adev, n);
                    return code;
                }
                insert_after(r, upper);
                p->ymax = ye;
            }
            new_band_ymax = ye;
        }
        if (y > band_ymin) {
            // Split the band at y: its lower parts go before it as a new band.
            clip_rect* first = r;
            while (first->prev != list.head && first->prev->ymin == band_ymin &&
                   first->prev->ymax == new_band_ymax)
                first = first->prev;
            clip_rect* stop = r->next;
            for (clip_rect* p = first; p != stop; p = p->next) {
                clip_rect* lower;
                if ((code = new_rect(adev, p->xmin, band_ymin, p->xmax, y, &lower)) < 0) {
                    free_rect(adev, n);
                    return code;
                }
                insert_before(first, lower);
                p->ymin = y;
            }
            band_ymin = y;
        }
        // Merge into the band: walk back from its last rectangle.
        n->ymin = band_ymin;
        clip_rect* p = r;
        while (p != list.head && p->ymin == band_ymin && p->ymax == new_band_ymax) {
            if (n->xmax < p->xmin) {   // entirely right of n: pass it
                p = p->prev;
                continue;
            }
            if (n->xmin > p->xmax) break;   // entirely left of n: n goes after it
            // Overlapping or touching: p absorbs n.
            if (p->xmax < n->xmax) p->xmax = n->xmax;
            const int nx = n->xmin;
            free_rect(adev, n);
            n = nullptr;
            if (nx >= p->xmin) break;
            p->xmin = nx;
            clip_rect* prev = p->prev;
            unlink(p);
            n = p;
            p = prev;
        }
        if (n) insert_after(p, n);
        return_to_single(adev);
        // The part below the band is still to be added.
        if (y >= band_ymin) return 0;
        ye = band_ymin;
    }
}

}  // namespace

const kx_device_cpath_accum kq_cpath_accum_device = make_accum_prototype();

// ---- Device procedures ----------------------------------------------------------------

int accum_open_device(kx_device* dev) {
    auto* adev = static_cast<kx_device_cpath_accum*>(dev);
    kx_clip_list_init(&adev->list);
    adev->bbox = kq_int_rect{{INT_MAX, INT_MAX}, {INT_MIN, INT_MIN}};
    adev->clip_box = kq_int_rect{{INT_MIN, INT_MIN}, {INT_MAX, INT_MAX}};
    return 0;
}

int accum_close(kx_device* dev) {
    auto* adev = static_cast<kx_device_cpath_accum*>(dev);
    adev->list.xmin = adev->bbox.p.x;
    adev->list.xmax = adev->bbox.q.x;
    return 0;
}

int accum_fill_rectangle(kx_device* dev, int x, int y, int w, int h, kx_color_index) {
    auto* adev = static_cast<kx_device_cpath_accum*>(dev);
    // The ends are taken in 64 bits and cut to the clip box, which lies
    // within the int range.
    std::int64_t x0 = x, y0 = y, x1 = std::int64_t{x} + w, y1 = std::int64_t{y} + h;
    const kq_int_rect& cb = adev->clip_box;
    y0 = std::max<std::int64_t>(y0, cb.p.y);
    y1 = std::min<std::int64_t>(y1, cb.q.y);
    x0 = std::max<std::int64_t>(x0, cb.p.x);
    x1 = std::min<std::int64_t>(x1, cb.q.x);
    if (y0 >= y1 || x0 >= x1) return 0;
    const int xi = static_cast<int>(x0), yi = static_cast<int>(y0);
    const int xe = static_cast<int>(x1), ye = static_cast<int>(y1);
    kq_int_rect& bb = adev->bbox;
    bb.p.x = std::min(bb.p.x, xi);
    bb.p.y = std::min(bb.p.y, yi);
    bb.q.x = std::max(bb.q.x, xe);
    bb.q.y = std::max(bb.q.y, ye);
    return add_rect(adev, xi, yi, xe, ye);
}

int accum_get_clipping_box(kx_device* dev, kq_fixed_rect* pbox) {
    const kq_int_rect& cb = static_cast<const kx_device_cpath_accum*>(dev)->clip_box;
    auto to_fixed = [](std::int32_t v) {
        return static_cast<fixed>(std::clamp<std::int64_t>(std::int64_t{v} * fixed_scale, min_fixed, max_fixed));
    };
    *pbox = {{to_fixed(cb.p.x), to_fixed(cb.p.y)}, {to_fixed(cb.q.x), to_fixed(cb.q.y)}};
    return 0;
}

// ---- Beginning and ending ---------------------------------------------------------------

void kx_cpath_accum_begin(kx_device_cpath_accum* padev, kq_memory_t* memory) {
    kx_device_init(padev, &kq_cpath_accum_device, memory, true);
    padev->list_memory = memory;
    padev->memory = memory;
    kq_opendevice(padev);
}

void kx_cpath_accum_set_cbox(kx_device_cpath_accum* padev, const kq_fixed_rect* pbox) {
    padev->clip_box.p.x = fixed2int_var(pbox->p.x);
    padev->clip_box.p.y = fixed2int_var(pbox->p.y);
    padev->clip_box.q.x = fixed2int_var_ceiling(pbox->q.x);
    padev->clip_box.q.y = fixed2int_var_ceiling(pbox->q.y);
}

namespace {

// Whole pixels to fixed, held inside the fixed range.
fixed pixels_to_fixed(std::int32_t v) {
    const std::int64_t f = std::int64_t{v} * fixed_scale;
    return static_cast<fixed>(std::clamp<std::int64_t>(f, min_fixed, max_fixed));
}

}  // namespace

int kx_cpath_accum_end(kx_device_cpath_accum* padev, clip_path* pcpath) {
    int code = kq_closedevice(padev);
    if (code < 0) return code;
    clip_path apath;
    kx_cpath_init_local_shared(&apath, nullptr, padev->list_memory);
    apath.local_list.list = padev->list;
    kx_clip_list_init(&padev->list);   // the rectangles belong to apath now
    kq_fixed_rect box{{0, 0}, {0, 0}};
    if (apath.local_list.list.count != 0) {
        box.p = {pixels_to_fixed(padev->bbox.p.x), pixels_to_fixed(padev->bbox.p.y)};
        box.q = {pixels_to_fixed(padev->bbox.q.x), pixels_to_fixed(padev->bbox.q.y)};
    }
    apath.path.bbox = box;
    apath.path.bbox_set = 1;
    if (apath.local_list.list.count <= 1)
        apath.inner_box = box;
    else
        apath.inner_box = kq_fixed_rect{{0, 0}, {0, 0}};
    kx_cpath_set_outer_box(&apath);
    apath.path_valid = 0;
    apath.id = kq_next_ids(padev->list_memory, 1);
    code = kx_cpath_assign_free(pcpath, &apath);
    if (code < 0) {
        // The clip keeps its region; the accumulated rectangles go.
        kx_cpath_free(&apath, "kx_cpath_accum_end");
        return code;
    }
    return 0;
}

void kx_cpath_accum_discard(kx_device_cpath_accum* padev) {
    kx_clip_list_free(&padev->list, padev->list_memory);
}

// ---- The slow road --------------------------------------------------------------------------

int kx_cpath_intersect_path_slow(clip_path* pcpath, path* ppath, int rule, kq_imager_state* pis,
                                 const kx_fill_params* params) {
    const kq_logical_operation save_lop = pis->log_op;
    kx_device_cpath_accum adev;
    kx_cpath_accum_begin(&adev, pcpath->path.memory);
    // The accumulator lives on this stack and is never freed by count: a
    // reference of its own keeps a device that wraps it for a moment (a
    // raster operation's work device takes one and drops it) from freeing
    // it.  The painting operation below is a plain one, so none should.
    rc_increment(static_cast<kx_device*>(&adev));
    kx_device_color devc;
    set_nonclient_dev_color(&devc, 0);
    pis->log_op = 252;   // destination or source: any lop that paints the source
    kx_fill_params fparams;
    if (params) {
        fparams = *params;
    } else {
        fparams.rule = rule;
        // The adjust is read back as a fraction of a pixel and converted
        // again, which gives the stored values.
        fparams.adjust.x = static_cast<fixed>(fixed2double(pis->fill_adjust.x) * fixed_scale);
        fparams.adjust.y = static_cast<fixed>(fixed2double(pis->fill_adjust.y) * fixed_scale);
        fparams.flatness = pis->flatness;
    }
    int code = adev.procs.fill_path(&adev, pis, ppath, &fparams, &devc, pcpath);
    if (code >= 0)
        code = kx_cpath_accum_end(&adev, pcpath);
    else
        kx_cpath_accum_discard(&adev);
    pis->log_op = save_lop;
    return code;
}

}  // namespace corvane
