// The scan converter's entry: kx_general_fill_path decides, before any
// scanning, which box the fill is clipped to, how far spans grow by the fill
// adjust, whether the trapezoid or the scan-line algorithm runs, and which
// path is scanned (the path itself, or a flattened copy); then it builds the
// pending lines and runs the scan.  Everything the fill allocates is freed,
// and the temporary closes it linked into the path are taken out again,
// before it returns.
#include <algorithm>
#include <cstring>
#include <limits>

#include "base/clip/clip_path.h"
#include "base/color/dc_pure.h"
#include "base/core/errors.h"
#include "base/clip/clip_device.h"
#include "base/fill/fill_path.h"
#include "base/fill/fill_scan.h"
#include "base/fill/spot_analyzer.h"
#include "base/path/path_util.h"
#include "base/state/imager_state.h"

namespace corvane {

const kq_struct_type_t st_section = kq_make_struct_type<section>("section");
const kq_struct_type_t st_margin = kq_make_struct_type<margin>("margin");

namespace {

inline bool lop_is_idempotent(kq_logical_operation lop) {
    // Not idempotent: some texture and source for which destination 0 gives
    // 1 and destination 1 gives 0.
    return ((~lop & (lop << 1)) & 0xaa) == 0 && (lop & 0x400) == 0;
}

}  // namespace

void init_fill_scan_state(fill_scan_state* ll, kq_memory_t* memory) {
    ll->memory = memory;
    ll->active_area = nullptr;
    ll->next_active = ll->local_active;
    ll->limit = ll->local_active + max_local_active;
    ll->close_count = 0;
    ll->y_list = ll->y_line = nullptr;
    std::memset(&ll->x_head, 0, sizeof ll->x_head);
    ll->h_list0 = ll->h_list1 = nullptr;
    ll->margin_set0 = margin_set{};
    ll->margin_set1 = margin_set{};
    ll->free_margin_list = nullptr;
    ll->windings = nullptr;
    ll->local_margin_alloc_count = 0;
    ll->main_dir = 0;
    ll->y_break = max_fixed;
    ll->contour_count = 0;
    ll->order_steps = 0;
}

std::uint64_t* fill_order_steps_tally = nullptr;

namespace {

// A path made only of axis-aligned rectangles all turning the same way
// covers, under the nonzero rule, exactly the union of its rectangles, and
// a pixel centre lies in the union when it lies in one of them.  When the
// rectangles' pixels do not overlap either, each is painted as a rectangle
// of the pixels whose centres it holds: the pixels the scan would paint,
// each once.  Worth it for many rectangles (a form's boxes, a table's
// cells); 1 when the path is not such a path (nothing painted).
struct pixel_box {
    int x0, y0, x1, y1;
};

inline pixel_box pixel_box_of(const kq_fixed_rect& r) {
    return {fill_pixround(r.p.x), fill_pixround(r.p.y), fill_pixround(r.q.x), fill_pixround(r.q.y)};
}
inline bool holds_pixels(const pixel_box& b) { return b.x1 > b.x0 && b.y1 > b.y0; }
// The sweep's order: by top, then by left side.
inline bool comes_before(const pixel_box& a, const pixel_box& b) {
    return a.y0 != b.y0 ? a.y0 < b.y0 : a.x0 < b.x0;
}

int fill_boxes(const path* ppath, const kx_device_color* pdevc, kx_device* dev,
               kq_logical_operation lop, kq_memory_t* mem) {
    int turn = 0;
    std::uint32_t n = 0;
    // Whether the boxes already come in the sweep's order (a form or a
    // table drawn top to bottom): then the path is walked again instead of
    // keeping the boxes.
    bool in_order = true;
    pixel_box last{0, std::numeric_limits<int>::min(), 0, 0};
    for (const subpath *sp = kx_path_first_subpath(ppath), *next = nullptr; sp; sp = next) {
        kq_fixed_rect r;
        if (kx_subpath_is_rectangular(sp, &r, &next) == prt_none) return 1;
        const segment* s1 = sp->next;
        const segment* s2 = s1->next;
        const __int128 cross =
            static_cast<__int128>(std::int64_t{s1->point.x} - sp->point.x) *
                (std::int64_t{s2->point.y} - s1->point.y) -
            static_cast<__int128>(std::int64_t{s1->point.y} - sp->point.y) *
                (std::int64_t{s2->point.x} - s1->point.x);
        if (cross == 0) continue;   // no area
        const int t = cross > 0 ? 1 : -1;
        if (turn == 0) turn = t;
        else if (t != turn) return 1;
        ++n;
        const pixel_box b = pixel_box_of(r);
        if (holds_pixels(b)) {
            in_order = in_order && comes_before(last, b);
            last = b;
        }
    }
    if (n == 0) return 1;
    // Otherwise the boxes are kept and sorted.
    pixel_box* boxes = nullptr;
    std::uint32_t count = 0;
    if (!in_order) {
        boxes = static_cast<pixel_box*>(kq_alloc_byte_array(mem, n, sizeof(pixel_box), "fill boxes"));
        if (!boxes) return 1;
        for (const subpath *sp = kx_path_first_subpath(ppath), *next = nullptr; sp; sp = next) {
            kq_fixed_rect r;
            kx_subpath_is_rectangular(sp, &r, &next);
            const pixel_box b = pixel_box_of(r);
            if (holds_pixels(b) && count < n) boxes[count++] = b;
        }
        std::sort(boxes, boxes + count, comes_before);
    }
    // Calls f with each box in the sweep's order until it returns false;
    // false when it did.
    auto each_box = [&](auto&& f) {
        if (boxes) {
            for (std::uint32_t k = 0; k < count; ++k)
                if (!f(boxes[k])) return false;
            return true;
        }
        for (const subpath *sp = kx_path_first_subpath(ppath), *next = nullptr; sp; sp = next) {
            kq_fixed_rect r;
            kx_subpath_is_rectangular(sp, &r, &next);
            const pixel_box b = pixel_box_of(r);
            if (holds_pixels(b) && !f(b)) return false;
        }
        return true;
    };
    // Each box meets the ones still open below its top, which lie side by
    // side in x order: it must fit between two.  The open boxes are held
    // locally, then in storage doubling up to max_open boxes.
    constexpr std::uint32_t max_open = 4096;
    pixel_box local_open[64];
    pixel_box* open_boxes = local_open;
    std::uint32_t room = 64, open = 0;
    int min_y1 = std::numeric_limits<int>::max();
    const bool disjoint = each_box([&](const pixel_box& b) {
        if (b.y0 >= min_y1) {
            std::uint32_t kept = 0;
            min_y1 = std::numeric_limits<int>::max();
            for (std::uint32_t a = 0; a < open; ++a) {
                if (open_boxes[a].y1 <= b.y0) continue;
                open_boxes[kept++] = open_boxes[a];
                min_y1 = std::min(min_y1, open_boxes[a].y1);
            }
            open = kept;
        }
        const std::uint32_t at = static_cast<std::uint32_t>(
            std::lower_bound(open_boxes, open_boxes + open, b.x0,
                             [](const pixel_box& a, int x) { return a.x0 < x; }) -
            open_boxes);
        if ((at > 0 && open_boxes[at - 1].x1 > b.x0) || (at < open && open_boxes[at].x0 < b.x1))
            return false;
        if (open == room) {
            if (room == max_open) return false;
            const std::uint32_t grown = std::min(room * 2, max_open);
            auto* more = static_cast<pixel_box*>(
                kq_alloc_byte_array(mem, grown, sizeof(pixel_box), "fill boxes"));
            if (!more) return false;
            std::memcpy(more, open_boxes, open * sizeof *more);
            if (open_boxes != local_open) kq_free_object(mem, open_boxes, "fill boxes");
            open_boxes = more;
            room = grown;
        }
        std::memmove(open_boxes + at + 1, open_boxes + at, (open - at) * sizeof *open_boxes);
        open_boxes[at] = b;
        ++open;
        min_y1 = std::min(min_y1, b.y1);
        return true;
    });
    if (open_boxes != local_open) kq_free_object(mem, open_boxes, "fill boxes");
    int code = disjoint ? 0 : 1;
    if (code == 0)
        each_box([&](const pixel_box& b) {
            code = pdevc->type->fill_rectangle(pdevc, b.x0, b.y0, b.x1 - b.x0, b.y1 - b.y0, dev, lop,
                                               nullptr);
            if (code > 0) code = 0;
            return code == 0;
        });
    if (boxes) kq_free_object(mem, boxes, "fill boxes");
    return code;
}

void free_active_lines(fill_scan_state* ll) {
    active_line* alp = ll->active_area;
    while (alp) {
        active_line* next = alp->alloc_next;
        kq_free_object(ll->memory, alp, "active line");
        alp = next;
    }
    ll->active_area = nullptr;
}

}  // namespace

int kx_general_fill_path(kx_device* pdev, const kq_imager_state* pis, path* ppath,
                         const kx_fill_params* params, const kx_device_color* pdevc,
                         const clip_path* pcpath) {
    if (!kx_path_first_subpath(ppath)) return 0;   // nothing to fill
    const bool is_character = params->adjust.x == -1;
    kq_fixed_rect ibox;
    int code = kx_path_bbox(ppath, &ibox);
    if (code < 0) return code;
    const kq_fixed_point adjust = is_character ? kq_fixed_point{0, 0} : params->adjust;
    // Glyph outlines under 500 pixels each way are pseudo-rasterized, except
    // on the spot analyzer, which takes every trapezoid as it is.
    const int spot_analysis = kx_device_is_spot_analyzer(pdev) ? 1 : 0;
    const bool pseudo_rasterize =
        is_character && !spot_analysis &&
        std::int64_t{ibox.q.y} - ibox.p.y <= 127999 && std::int64_t{ibox.q.x} - ibox.p.x <= 127999;

    fill_setup fo;
    fill_scan_state ll;
    init_fill_scan_state(&ll, ppath->memory);
    ll.bbox_left = static_cast<int>((std::int64_t{ibox.p.x} - adjust.x - 1) >> 8);
    ll.bbox_width =
        static_cast<int>(((std::int64_t{ibox.q.x} + 255 + adjust.x) >> 8) - ll.bbox_left);

    // The box the fill is clipped to.
    kx_device* dev = pdev;
    kq_fixed_rect bbox;
    if (pcpath)
        kx_cpath_inner_box(pcpath, &bbox);
    else
        pdev->procs.get_clipping_box(pdev, &bbox);
    kx_device_clip cdev;
    const bool clipped = !(ibox.p.x >= bbox.p.x && ibox.p.y >= bbox.p.y && ibox.q.x <= bbox.q.x &&
                           ibox.q.y <= bbox.q.y);
    if (clipped) {
        if (pcpath) kx_cpath_outer_box(pcpath, &bbox);
        if (ibox.p.x < bbox.p.x) ibox.p.x = bbox.p.x;
        if (ibox.p.y < bbox.p.y) ibox.p.y = bbox.p.y;
        if (ibox.q.x > bbox.q.x) ibox.q.x = bbox.q.x;
        if (ibox.q.y > bbox.q.y) ibox.q.y = bbox.q.y;
        if (std::int64_t{ibox.p.x} - adjust.x >= std::int64_t{ibox.q.x} + adjust.x ||
            std::int64_t{ibox.p.y} - adjust.y >= std::int64_t{ibox.q.y} + adjust.y)
            return 0;
        if (pcpath && !spot_analysis) {   // the analyzer itself takes the trapezoids
            kx_make_clip_device_on_stack(&cdev, pcpath, pdev);
            cdev.max_fill_band = pdev->max_fill_band;
            dev = &cdev;
        }
    }

    // How far spans grow: half a pixel is 127/256 on the low side, 128/256
    // on the high side, so that a centre exactly half-way is taken once.
    if (adjust.x == fixed_half) {
        fo.adjust_left = fixed_half - 1;
        fo.adjust_right = fixed_half;
    } else {
        fo.adjust_left = fo.adjust_right = adjust.x;
    }
    if (adjust.y == fixed_half) {
        fo.adjust_below = fixed_half - 1;
        fo.adjust_above = fixed_half;
    } else {
        fo.adjust_below = fo.adjust_above = adjust.y;
    }

    const kq_fixed_rect grown{{static_cast<fixed>(ibox.p.x - adjust.x), static_cast<fixed>(ibox.p.y - adjust.y)},
                              {static_cast<fixed>(ibox.q.x + adjust.x), static_cast<fixed>(ibox.q.y + adjust.y)}};
    fo.pseudo_rasterize = pseudo_rasterize;
    fo.y_min = ibox.p.y;
    fo.y_max = ibox.q.y;
    fo.pdevc = pdevc;
    fo.lop = pis->log_op;
    fo.paint_direct = color_is_pure(pdevc) && (pis->log_op & 0x233) == 0x30;
    // A flatness that has no fixed value (NaN, negative, beyond the range)
    // is held to what the conversion can take; NaN as the smallest the
    // state allows.
    const float pf = params->flatness;
    const float flatness = pf != pf ? 0.2f : pf < 0 ? 0.0f : pf > 8388607.0f ? 8388607.0f : pf;
    fo.fixed_flat = float2fixed(flatness);
    fo.dev = dev;
    fo.pbox = &grown;
    fo.spot_analysis = spot_analysis;
    fo.rule = params->rule;
    fo.rect_proc = fo.paint_direct ? dev->procs.fill_rectangle : nullptr;
    fo.trap_proc = dev->procs.fill_trapezoid;
    fo.rows_for_traps = fo.paint_direct && fo.trap_proc == &kx_default_fill_trapezoid;
    if (fo.paint_direct) fo.spans = mem_row_spans_for(dev, pdevc->colors.pure.color);
    ll.fo = &fo;

    // The algorithm.
    const bool any_adjust =
        (fo.adjust_left | fo.adjust_right | fo.adjust_below | fo.adjust_above) != 0;
    // Boxes are painted as rectangles: many of them (a form's cells), or a
    // path of one (a box drawn on its own, where both rules agree) on a
    // device that takes rectangles of any height.
    const bool one = ppath->subpath_count == 1 && dev->max_fill_band == 0;
    if (!is_character && !spot_analysis && !any_adjust && (fo.rule == kx_rule_winding_number || one) &&
        lop_is_idempotent(fo.lop) && (ppath->subpath_count >= 16 || one)) {
        code = fill_boxes(ppath, pdevc, dev, fo.lop, ppath->memory);
        if (code != 1) return code;
    }
    if (!pseudo_rasterize && kx_path_has_curves(ppath) && flatness < 1.0f) {
        fo.by_trapezoids = spot_analysis;
    } else if (spot_analysis) {
        fo.by_trapezoids = 1;
    } else if (!lop_is_idempotent(fo.lop)) {
        kq_fixed_rect r;
        if (kx_path_is_rectangular(ppath, &r)) {
            // One rectangle: painted at once, so no pixel is touched twice.
            const int x0 = fill_pixround(std::int64_t{r.p.x} - fo.adjust_left);
            const int y0 = fill_pixround(std::int64_t{r.p.y} - fo.adjust_below);
            const int x1 = fill_pixround(std::int64_t{r.q.x} + fo.adjust_right);
            const int y1 = fill_pixround(std::int64_t{r.q.y} + fo.adjust_above);
            return pdevc->type->fill_rectangle(pdevc, x0, y0, x1 - x0, y1 - y0, dev, fo.lop,
                                               nullptr);
        }
        fo.by_trapezoids = !any_adjust;
    } else {
        fo.by_trapezoids = 1;
    }

    // The path to scan: the path itself, or a copy with its curves flattened
    // (and, for many subpaths, touching contours merged).
    path ffpath;
    kx_path_init_local_shared(&ffpath, nullptr, ppath->memory);
    path* pfpath = ppath;
    bool own_copy = false;
    // Paths of many subpaths with curves are flattened into a copy whose
    // touching contours are merged; without curves the path itself is
    // scanned whatever its size (a copy would paint the same pixels).
    const bool has_curves = kx_path_has_curves(ppath);
    const bool big = has_curves && ppath->subpath_count > 50;
    // Lines spanning 2^31 fixed units or more are walked in several steps,
    // which the contour scan does not follow: such paths are scanned from a
    // copy in which every step (the implicit closes too) is short.
    // No step between two points of the path is longer than the box of its
    // points, control points too, is wide or high (the path keeps the box:
    // asked again, it answers at once; ibox was cut to the clip).
    kq_fixed_rect path_box;
    if ((code = kx_path_bbox(ppath, &path_box)) < 0) return code;
    const std::int64_t extent = std::max(std::int64_t{path_box.q.x} - path_box.p.x,
                                         std::int64_t{path_box.q.y} - path_box.p.y);
    const bool long_steps =
        extent > max_fixed && (kx_path_has_long_segments(ppath) || kx_path_has_long_closes(ppath));
    if ((!has_curves || spot_analysis) && !long_steps) {
        pfpath = ppath;
    } else if (has_curves && !big && !long_steps &&
               (kx_curves_within_surely_walkable(extent, fo.fixed_flat) ||
                kx_path__check_curves(ppath, pco_check_curves, fo.fixed_flat))) {
        pfpath = ppath;
    } else {
        // Curves wholly outside the clipped box (with a margin beyond the
        // fill's adjustment) need not be flattened: a line paints the same.
        auto widen = [](std::int64_t v) {
            return static_cast<fixed>(std::clamp<std::int64_t>(v, min_fixed, max_fixed));
        };
        const std::int64_t mx = std::int64_t{adjust.x} + 2 * fixed_1, my = std::int64_t{adjust.y} + 2 * fixed_1;
        const kq_fixed_rect keep{{widen(ibox.p.x - mx), widen(ibox.p.y - my)},
                                 {widen(ibox.q.x + mx), widen(ibox.q.y + my)}};
        code = kx_path_copy_reducing(ppath, &ffpath, fo.fixed_flat, nullptr,
                                     pco_check_curves | pco_short_closes, clipped ? &keep : nullptr);
        if (code >= 0 && big) code = kx_path_merge_contacting_contours(&ffpath);
        if (code < 0) {
            kx_path_free(&ffpath, "kx_general_fill_path");
            return code;
        }
        pfpath = &ffpath;
        own_copy = true;
    }

    // A glyph on a plain memory device: row by row when that paints the
    // same pixels.
    if (pseudo_rasterize && fo.by_trapezoids && fo.paint_direct && fo.spans && !clipped && dev == pdev &&
        pdev->max_fill_band == 0 && !own_copy && fill_glyph_rows_enabled) {
        code = fill_glyph_by_rows(pfpath, &fo, ibox);
        if (code != 1) return code;
    }

    section* sections = nullptr;
    code = add_y_list(pfpath, &ll);
    if (code >= 0) {
        if (ll.bbox_width <= max_local_sections) {
            ll.margin_set0.sect = ll.local_section0;
            ll.margin_set1.sect = ll.local_section1;
        } else if (pseudo_rasterize) {
            sections = static_cast<section*>(kq_alloc_struct_array(
                ll.memory, static_cast<std::uint32_t>(ll.bbox_width) * 2, &st_section,
                "kx_general_fill_path"));
            if (!sections) {
                code = kq_note_error(kq_error_vmerror);
            } else {
                ll.margin_set0.sect = sections;
                ll.margin_set1.sect = sections + ll.bbox_width;
            }
        }
        if (code >= 0 && pseudo_rasterize) init_margin_sets(&ll, ll.margin_set0.sect, ll.margin_set1.sect);
    }
    // Smart winding is used only in a compatibility mode that nothing in
    // this library switches on, so ll.windings stays none.
    if (code >= 0) {
        const fixed band_mask =
            pdev->max_fill_band != 0 ? -static_cast<fixed>(pdev->max_fill_band * 256) : min_fixed;
        code = fo.by_trapezoids ? spot_into_trapezoids(&ll, band_mask)
                                : spot_into_scan_lines(&ll, band_mask);
    }

    if (fill_order_steps_tally) *fill_order_steps_tally += ll.order_steps;
    // Clean-up, on every path once the pending lines were begun.
    if (sections) kq_free_object(ll.memory, sections, "kx_general_fill_path");
    unclose_path(pfpath, ll.close_count);
    free_active_lines(&ll);
    free_all_margins(&ll);
    if (own_copy) kx_path_free(&ffpath, "kx_general_fill_path");
    return code;
}

}  // namespace corvane
