// The clipping device: construction, the walk over the rectangle list, and
// the clipped drawing procedures.
#include "base/clip/clip_device.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "base/clip/clip_path.h"
#include "base/device/compositor.h"
#include "base/device/device_mgmt.h"
#include "base/font/text_seam.h"

namespace corvane {

namespace {

// The offset is that of the first member after the kx_device base, so target has to stay in that
// place in kx_device_clip. A field put before it would make this entry point at the wrong word.
const gc_ptr_element_t clip_ptrs[] = {
    {kq_ptr_kind_struct, static_cast<std::uint16_t>(sizeof(kx_device))},   // target
};
const gc_struct_data_t clip_ptr_data = {1, 0, nullptr, clip_ptrs};

using i64 = std::int64_t;

// The request being clipped, translated, with its far corner.
struct clip_request {
    // The sums are kept in 64 bits because a corner plus the translation plus a width can leave
    // the int range. A piece cut to a list rectangle, whose edges are ints, fits an int again,
    // which is what makes the narrowing casts at the calls valid.
    i64 x, y, xe, ye;
    int w, h;   // as given
};

// Calls piece(xc, yc, xec, yec) for each part of the request inside the
// list, the cursor being where the walk starts; the first negative result
// is returned.
template <class Piece>
int clip_walk(kx_device_clip* rdev, const clip_request& rq, Piece piece) {
    // The walk relies on band order: rectangles sorted by y, those of one band sharing ymin and
    // ymax and running left to right. It finds the first rectangle whose ymax lies beyond y, then
    // goes forward only, cutting each rectangle to the request until a band starts at or below ye.
    const i64 x = rq.x, y = rq.y, xe = rq.xe, ye = rq.ye;
    const i64 w = xe - x;
    clip_rect* const old = rdev->current;
    // The search starts from the cursor, so requests that move slowly down or up the page need few
    // steps. Take A and B in band 0..5, C in band 5..10, the cursor on C and y = 3: the walk goes
    // back past B to A, because stopping at B would lose the part of the request inside A.
    clip_rect* r = old;
    // The first band that can contain y.
    if (y >= r->ymax) {
        r = r->next;
        while (r && y >= r->ymax) r = r->next;
    } else {
        while (r->prev && y < r->prev->ymax) r = r->prev;
    }
    // The request lies in a gap between bands or past the end of the list, so nothing is drawn and
    // the result is 0. For y = 6..8 with bands 0..5 and 10..15, r is the first rectangle of band
    // 10..15 and its ymin of 10 is not below 8.
    if (!r || r->ymin >= ye) {
        // The cursor must never become null, since the next request reads through it at once; past
        // the end it rests on the tail sentinel. A list of at most one rectangle has no sentinels,
        // so there the cursor stays where it is.
        if (rdev->list.count > 1) rdev->current = r ? r : (y >= old->ymax ? rdev->list.tail : rdev->list.head);
        return 0;
    }
    // The cursor is left on the first rectangle of the walk, not the last one reached, so a
    // following request at the same y starts in the right place.
    rdev->current = r;
    // yc and yec bound the rows of the request inside the current band, and band_ymax names that
    // band. A request for rows 3..12 meeting band 0..5 gives yc = 3 and yec = 5.
    i64 yc = std::max<i64>(y, r->ymin);
    i64 band_ymax = r->ymax;
    i64 yec = std::min<i64>(band_ymax, ye);
    for (;;) {
        // A rectangle of the band that lies wholly left or right of the request gives xc >= xec
        // and is passed over without a call.
        const i64 xc = std::max<i64>(x, r->xmin);
        const i64 xec = std::min<i64>(xe, r->xmax);
        if (xc < xec) {
            i64 yend = yec;
            // The piece spans the whole request, so rectangles directly below that also span it
            // can be joined to it. For a request of 0..10 by 0..20 over rectangles 0..10 by 0..5
            // and 0..10 by 5..10, one call for rows 0..10 goes out in place of two. A rectangle
            // reaching past ye is not joined; it gets its own cut piece later.
            if (xec - xc == w) {
                // Full-width pieces stacked below one another go out as one.
                for (clip_rect* n = r->next; n && n->ymin == yend && n->ymax <= ye && n->xmin <= x &&
                                             n->xmax >= xe;
                     n = n->next) {
                    yend = n->ymax;
                    r = n;
                }
                // The walk now stands in the last band that was joined, so band_ymax has to follow
                // it. Otherwise the remaining rectangles of that band would be taken for the start
                // of a new one.
                if (yend != yec) band_ymax = yec = yend;
            }
            const int code = piece(static_cast<int>(xc), static_cast<int>(yc), static_cast<int>(xec),
                                   static_cast<int>(yend));
            // An error ends the walk at once. Pieces already sent to the target stay drawn.
            if (code < 0) return code;
        }
        r = r->next;
        if (!r) return 0;
        // Bands do not overlap in y, so a different ymax is enough to tell that a new band has
        // begun. The rows are worked out again only then, and the walk ends when the new band
        // starts at or below ye.
        if (r->ymax != band_ymax) {
            // The next band.
            yc = r->ymin;
            if (yc >= ye) return 0;
            band_ymax = r->ymax;
            yec = std::min<i64>(band_ymax, ye);
        }
    }
}

// The common entry of the clipped procedures: nothing for an empty request,
// one call when it lies within the cursor's rectangle, else the walk.
template <class Piece>
int clip_enumerate(kx_device_clip* rdev, int x, int y, int w, int h, Piece piece) {
    // A zero or negative size returns before the cursor is read. The piece function gets corners
    // in the target's coordinates, translation included, so a caller that steps through source
    // data must measure from its own translated corner.
    if (w <= 0 || h <= 0) return 0;
    clip_request rq;
    rq.x = i64{x} + rdev->translation.x;
    rq.y = i64{y} + rdev->translation.y;
    rq.xe = rq.x + w;
    rq.ye = rq.y + h;
    rq.w = w;
    rq.h = h;
    // This test reads the cursor but does not move it. A request inside the rectangle the cursor
    // already rests on goes out whole, and only clip_walk changes the position.
    const clip_rect* c = rdev->current;
    if (rq.y >= c->ymin && rq.ye <= c->ymax && rq.x >= c->xmin && rq.xe <= c->xmax)
        return piece(static_cast<int>(rq.x), static_cast<int>(rq.y), static_cast<int>(rq.xe),
                     static_cast<int>(rq.ye));
    return clip_walk(rdev, rq, piece);
}

// The cast is unchecked: dev must really be a kx_device_clip, which holds as long as these
// procedures are installed in that type alone.
inline kx_device_clip* as_clip(kx_device* dev) { return static_cast<kx_device_clip*>(dev); }

// Both the list and the target must be set before this runs, because it reads them. It takes the
// target's size and colour setup, so colour indices can be handed down unchanged.
int clip_open(kx_device* dev) {
    auto* rdev = as_clip(dev);
    kx_device* tdev = rdev->target;
    // The cursor starts at the head sentinel of a linked list or at the inline rectangle. In the
    // second case it points into this very device, so a device copied byte for byte after opening
    // would have a cursor into the old one.
    rdev->current = rdev->list.head ? rdev->list.head : &rdev->list.single;
    rdev->color_info = tdev->color_info;
    rdev->cached_colors.black = tdev->cached_colors.black;
    rdev->cached_colors.white = tdev->cached_colors.white;
    rdev->width = tdev->width;
    rdev->height = tdev->height;
    kx_device_copy_color_procs(rdev, tdev);
    // Opening drops any cached clipping box; the next clip_get_clipping_box works it out afresh.
    rdev->clipping_box_set = 0;
    // This replaces the allocator given to kx_device_init by the target's, in both constructors.
    rdev->memory = tdev->memory;
    return 0;
}

// Fills are the most direct path, so more cases are tried before the walk than in clip_enumerate:
// the cursor's rectangle, then the one after it. A row-by-row fill going down the page often needs
// just that one step.
int clip_fill_rectangle(kx_device* dev, int x, int y, int w, int h, kx_color_index color) {
    auto* rdev = as_clip(dev);
    kx_device* tdev = rdev->target;
    const dev_proc_fill_rectangle fill = tdev->procs.fill_rectangle;
    if (w <= 0 || h <= 0) return 0;
    const i64 x0 = i64{x} + rdev->translation.x, y0 = i64{y} + rdev->translation.y;
    const i64 xe = x0 + w, ye = y0 + h;
    clip_rect* r = rdev->current;
    // Only the rows are tested here. If neither rectangle holds all of them, r is null, the cursor
    // stays put and the general walk takes over from it.
    if (!(y0 >= r->ymin && ye <= r->ymax)) {
        r = r->next;
        if (r && !(y0 >= r->ymin && ye <= r->ymax)) r = nullptr;
    }
    if (r) {
        rdev->current = r;
        if (x0 >= r->xmin && xe <= r->xmax)
            return fill(tdev, static_cast<int>(x0), static_cast<int>(y0), w, h, color);
        // Two rectangles have the same ymax only if they share a band, so looking at both
        // neighbours settles whether this one is alone. If it is not, the request may touch
        // several rectangles and needs the walk.
        const bool alone = (!r->prev || r->prev->ymax != r->ymax) && (!r->next || r->next->ymax != r->ymax);
        if (alone) {
            // The only rectangle of its band: cut the x range to it.
            const i64 xc = std::max<i64>(x0, r->xmin), xec = std::min<i64>(xe, r->xmax);
            // No other rectangle covers these rows, so an empty overlap means nothing at all is
            // visible. With a band rectangle of 0..5, a request of 7..9 ends here, while one of
            // -2..8 is filled as 0..5 at its full height.
            if (xc >= xec) return 0;
            return fill(tdev, static_cast<int>(xc), static_cast<int>(y0), static_cast<int>(xec - xc), h,
                        color);
        }
    }
    const clip_request rq{x0, y0, xe, ye, w, h};
    return clip_walk(rdev, rq, [&](int xc, int yc, int xec, int yec) {
        return fill(tdev, xc, yc, xec - xc, yec - yc, color);
    });
}

// Source data advanced to the piece's first row.
inline const std::uint8_t* advance_rows(const std::uint8_t* data, i64 rows, i64 raster) {
    // With a translated corner at y0 = 10, a piece starting at row 13 and a raster of 4, the data
    // moves on by 12 bytes. Null data is passed on as null instead of being offset.
    return data ? data + rows * raster : nullptr;
}

// A bitmap that fits the cursor's rectangle goes through whole and keeps its id. Cut pieces carry
// kx_no_bitmap_id, because their data no longer starts where the bitmap with that id does.
int clip_copy_mono(kx_device* dev, const std::uint8_t* data, int sourcex, int raster,
                   kx_bitmap_id id, int x, int y, int w, int h, kx_color_index color0,
                   kx_color_index color1) {
    auto* rdev = as_clip(dev);
    kx_device* tdev = rdev->target;
    if (w <= 0 || h <= 0) return 0;
    const i64 x0 = i64{x} + rdev->translation.x, y0 = i64{y} + rdev->translation.y;
    const clip_rect* c = rdev->current;
    if (y0 >= c->ymin && y0 + h <= c->ymax && x0 >= c->xmin && x0 + w <= c->xmax)
        return tdev->procs.copy_mono(tdev, data, sourcex, raster, id, static_cast<int>(x0),
                                     static_cast<int>(y0), w, h, color0, color1);
    const clip_request rq{x0, y0, x0 + w, y0 + h, w, h};
    return clip_walk(rdev, rq, [&](int xc, int yc, int xec, int yec) {
        // Rows are skipped through the data pointer and columns through sourcex. With sourcex = 3,
        // x0 = 10 and a piece starting at xc = 14, the piece reads from column 7.
        return tdev->procs.copy_mono(tdev, advance_rows(data, yc - y0, raster),
                                     static_cast<int>(sourcex + (xc - x0)), raster,
                                     kx_no_bitmap_id, xc, yc, xec - xc, yec - yc, color0, color1);
    });
}

int clip_copy_color(kx_device* dev, const std::uint8_t* data, int sourcex, int raster,
                    kx_bitmap_id, int x, int y, int w, int h) {
    auto* rdev = as_clip(dev);
    kx_device* tdev = rdev->target;
    // The corner is translated here just as clip_enumerate does it; the two must agree, or the
    // pieces would read the wrong part of the source.
    const i64 x0 = i64{x} + rdev->translation.x, y0 = i64{y} + rdev->translation.y;
    return clip_enumerate(rdev, x, y, w, h, [&](int xc, int yc, int xec, int yec) {
        return tdev->procs.copy_color(tdev, advance_rows(data, yc - y0, raster),
                                      static_cast<int>(sourcex + (xc - x0)), raster,
                                      kx_no_bitmap_id, xc, yc, xec - xc, yec - yc);
    });
}

int clip_copy_alpha(kx_device* dev, const std::uint8_t* data, int sourcex, int raster,
                    kx_bitmap_id, int x, int y, int w, int h, kx_color_index color, int depth) {
    auto* rdev = as_clip(dev);
    kx_device* tdev = rdev->target;
    const i64 x0 = i64{x} + rdev->translation.x, y0 = i64{y} + rdev->translation.y;
    return clip_enumerate(rdev, x, y, w, h, [&](int xc, int yc, int xec, int yec) {
        return tdev->procs.copy_alpha(tdev, advance_rows(data, yc - y0, raster),
                                      static_cast<int>(sourcex + (xc - x0)), raster,
                                      kx_no_bitmap_id, xc, yc, xec - xc, yec - yc, color, depth);
    });
}

int clip_fill_mask(kx_device* dev, const std::uint8_t* data, int sourcex, int raster,
                   kx_bitmap_id id, int x, int y, int w, int h, const kx_device_color* pdcolor,
                   int depth, kq_logical_operation lop, const clip_path* pcpath) {
    // A call with a clip path of its own is clipped by that path too.
    if (pcpath)
        return kx_default_fill_mask(dev, data, sourcex, raster, id, x, y, w, h, pdcolor, depth, lop,
                                    pcpath);
    // The target gets a null clip path, since each piece already lies inside the list.
    auto* rdev = as_clip(dev);
    kx_device* tdev = rdev->target;
    const i64 x0 = i64{x} + rdev->translation.x, y0 = i64{y} + rdev->translation.y;
    return clip_enumerate(rdev, x, y, w, h, [&](int xc, int yc, int xec, int yec) {
        return tdev->procs.fill_mask(tdev, advance_rows(data, yc - y0, raster),
                                     static_cast<int>(sourcex + (xc - x0)), raster,
                                     kx_no_bitmap_id, xc, yc, xec - xc, yec - yc, pdcolor, depth,
                                     lop, nullptr);
    });
}

int clip_strip_tile_rectangle(kx_device* dev, const kx_strip_bitmap* tiles, int x, int y, int w,
                              int h, kx_color_index color0, kx_color_index color1, int phase_x,
                              int phase_y) {
    auto* rdev = as_clip(dev);
    kx_device* tdev = rdev->target;
    // No source is advanced here: each piece gets the same tile and the same phases, whatever its
    // corner.
    return clip_enumerate(rdev, x, y, w, h, [&](int xc, int yc, int xec, int yec) {
        return tdev->procs.strip_tile_rectangle(tdev, tiles, xc, yc, xec - xc, yec - yc, color0,
                                                color1, phase_x, phase_y);
    });
}

int clip_strip_copy_rop(kx_device* dev, const std::uint8_t* sdata, int sourcex,
                        std::uint32_t sraster, kx_bitmap_id, const kx_color_index* scolors,
                        const kx_strip_bitmap* textures, const kx_color_index* tcolors, int x,
                        int y, int w, int h, int phase_x, int phase_y, kq_logical_operation lop) {
    auto* rdev = as_clip(dev);
    kx_device* tdev = rdev->target;
    const i64 x0 = i64{x} + rdev->translation.x, y0 = i64{y} + rdev->translation.y;
    return clip_enumerate(rdev, x, y, w, h, [&](int xc, int yc, int xec, int yec) {
        // Only the source moves with the piece; the textures and their phases go down unchanged.
        return tdev->procs.strip_copy_rop(tdev, advance_rows(sdata, yc - y0, sraster),
                                          static_cast<int>(sourcex + (xc - x0)), sraster,
                                          kx_no_bitmap_id, scolors, textures, tcolors, xc, yc,
                                          xec - xc, yec - yc, phase_x, phase_y, lop);
    });
}

// Whole pixels to fixed, held inside the fixed range.
inline fixed pixels_to_fixed(i64 v) {
    return static_cast<fixed>(std::clamp<i64>(v * fixed_scale, min_fixed, max_fixed));
}

// The box is computed once and cached, in this device's own coordinates. A translation or list
// changed after the first call is not seen until clip_open clears the flag, so a caller must set
// the translation before asking.
int clip_get_clipping_box(kx_device* dev, kq_fixed_rect* pbox) {
    auto* rdev = as_clip(dev);
    if (!rdev->clipping_box_set) {
        kx_device* tdev = rdev->target;
        kq_fixed_rect tbox;
        tdev->procs.get_clipping_box(tdev, &tbox);
        // An empty list puts no limit on the box, so the target's box is used as it is.
        if (rdev->list.count != 0) {
            kq_fixed_rect cbox;
            if (rdev->list.count == 1) {
                const clip_rect& s = rdev->list.single;
                cbox = {{pixels_to_fixed(s.xmin), pixels_to_fixed(s.ymin)},
                        {pixels_to_fixed(s.xmax), pixels_to_fixed(s.ymax)}};
            } else {
                // The y ends come from the first and last real rectangles next to the sentinels,
                // which band order makes the extremes. The x ends can lie in any band, so they are
                // read from the xmin and xmax kept in the list header.
                cbox = {{pixels_to_fixed(rdev->list.xmin), pixels_to_fixed(rdev->list.head->next->ymin)},
                        {pixels_to_fixed(rdev->list.xmax), pixels_to_fixed(rdev->list.tail->prev->ymax)}};
            }
            tbox.p.x = std::max(tbox.p.x, cbox.p.x);
            tbox.p.y = std::max(tbox.p.y, cbox.p.y);
            tbox.q.x = std::min(tbox.q.x, cbox.q.x);
            tbox.q.y = std::min(tbox.q.y, cbox.q.y);
        }
        // Drawing adds the translation, so the box is moved the other way: with a translation of
        // 10 pixels, a target box of 0..100 becomes -10..90 here.
        const i64 tx = i64{rdev->translation.x} * fixed_scale, ty = i64{rdev->translation.y} * fixed_scale;
        // The unbounded ends stay unbounded.
        auto move = [](fixed v, i64 t, fixed unbounded) {
            // min_fixed and max_fixed stand for no limit. Shifting one would turn it into an
            // ordinary edge that later tests could no longer recognise.
            if (v == unbounded) return v;
            return static_cast<fixed>(std::clamp<i64>(v - t, min_fixed, max_fixed));
        };
        if (tx != 0 || ty != 0) {
            tbox.p.x = move(tbox.p.x, tx, min_fixed);
            tbox.p.y = move(tbox.p.y, ty, min_fixed);
            tbox.q.x = move(tbox.q.x, tx, max_fixed);
            tbox.q.y = move(tbox.q.y, ty, max_fixed);
        }
        rdev->clipping_box = tbox;
        rdev->clipping_box_set = 1;
    }
    *pbox = rdev->clipping_box;
    return 0;
}

int clip_get_bits_rectangle(kx_device* dev, const kq_int_rect* prect, kx_get_bits_params* params,
                            kq_int_rect** unread) {
    auto* rdev = as_clip(dev);
    kx_device* tdev = rdev->target;
    const int tx = rdev->translation.x, ty = rdev->translation.y;
    kq_int_rect rect = *prect;
    rect.p.x -= tx;
    rect.p.y -= ty;
    rect.q.x -= tx;
    rect.q.y -= ty;
    // Reading is not cut to the clip list. The target is asked for the whole rectangle and its
    // return code is passed back unchanged.
    const int code = tdev->procs.get_bits_rectangle(tdev, &rect, params, unread);
    // A positive code is the number of rectangles in *unread. The loop is skipped for zero, for an
    // error and for a caller that gave no place for the list.
    if (code > 0 && unread && *unread) {
        for (int i = 0; i < code; ++i) {
            kq_int_rect& u = (*unread)[i];
            u.p.x += tx;
            u.p.y += ty;
            u.q.x += tx;
            u.q.y += ty;
        }
    }
    return code;
}

// The drawing procedures defined above cut their requests and go to the target.
// kx_default_fill_path is given this device and ends in its fill_rectangle, so path fills are
// clipped without code here; sending them straight to the target would bypass the list. The
// initializers must stay in the member order of kx_device_procs.
constexpr kx_device_procs clip_procs() {
    return {
        .open_device = clip_open,                                                     // open_device
        .get_initial_matrix = kx_forward_get_initial_matrix,                          // get_initial_matrix
        .sync_output = kx_default_sync_output,                                        // sync_output
        .output_page = kx_default_output_page,                                        // output_page
        .close_device = kx_default_close_device,                                      // close_device
        .map_rgb_color = kx_forward_map_rgb_color,                                    // map_rgb_color
        .map_color_rgb = kx_forward_map_color_rgb,                                    // map_color_rgb
        .fill_rectangle = clip_fill_rectangle,                                        // fill_rectangle
        .tile_rectangle = kx_default_tile_rectangle,                                  // tile_rectangle
        .copy_mono = clip_copy_mono,                                                  // copy_mono
        .copy_color = clip_copy_color,                                                // copy_color
        .draw_line = kx_default_draw_line,                                            // draw_line
        .get_bits = kx_default_get_bits,                                              // get_bits
        .get_params = kx_forward_get_params,                                          // get_params
        .put_params = kx_forward_put_params,                                          // put_params
        .map_cmyk_color = kx_forward_map_cmyk_color,                                  // map_cmyk_color
        .get_xfont_procs = kx_forward_get_xfont_procs,                                // get_xfont_procs
        .get_xfont_device = kx_forward_get_xfont_device,                              // get_xfont_device
        .map_rgb_alpha_color = kx_forward_map_rgb_alpha_color,                        // map_rgb_alpha_color
        .get_page_device = kx_forward_get_page_device,                                // get_page_device
        .get_alpha_bits = kx_default_get_alpha_bits,                                  // get_alpha_bits
        .copy_alpha = clip_copy_alpha,                                                // copy_alpha
        .get_band = kx_forward_get_band,                                              // get_band
        .copy_rop = kx_default_copy_rop,                                              // copy_rop
        .fill_path = kx_default_fill_path,                                            // fill_path
        .stroke_path = kx_default_stroke_path,                                        // stroke_path
        .fill_mask = clip_fill_mask,                                                  // fill_mask
        .fill_trapezoid = kx_default_fill_trapezoid,                                  // fill_trapezoid
        .fill_parallelogram = kx_default_fill_parallelogram,                          // fill_parallelogram
        .fill_triangle = kx_default_fill_triangle,                                    // fill_triangle
        .draw_thin_line = kx_default_draw_thin_line,                                  // draw_thin_line
        .begin_image = kx_default_begin_image,                                        // begin_image
        .image_data = kx_default_image_data,                                          // image_data
        .end_image = kx_default_end_image,                                            // end_image
        .strip_tile_rectangle = clip_strip_tile_rectangle,                            // strip_tile_rectangle
        .strip_copy_rop = clip_strip_copy_rop,                                        // strip_copy_rop
        .get_clipping_box = clip_get_clipping_box,                                    // get_clipping_box
        .begin_typed_image = kx_default_begin_typed_image,                            // begin_typed_image
        .get_bits_rectangle = clip_get_bits_rectangle,                                // get_bits_rectangle
        .map_color_rgb_alpha = kx_forward_map_color_rgb_alpha,                        // map_color_rgb_alpha
        .create_compositor = kx_no_create_compositor,                                 // create_compositor
        .get_hardware_params = kx_forward_get_hardware_params,                        // get_hardware_params
        .text_begin = kx_default_text_begin,                                          // text_begin
        .finish_copydevice = kx_default_finish_copydevice,                            // finish_copydevice
        .get_color_mapping_procs = kx_forward_get_color_mapping_procs,                // get_color_mapping_procs
        .get_color_comp_index = kx_forward_get_color_comp_index,                      // get_color_comp_index
        .encode_color = kx_forward_encode_color,                                      // encode_color
        .decode_color = kx_forward_decode_color,                                      // decode_color
        .pattern_manage = kx_forward_pattern_manage,                                  // pattern_manage
        .fill_rectangle_hl_color = kx_forward_fill_rectangle_hl_color,                // fill_rectangle_hl_color
        .include_color_space = kx_forward_include_color_space,                        // include_color_space
        .fill_linear_color_scanline = kx_default_fill_linear_color_scanline,          // fill_linear_color_scanline
        .fill_linear_color_trapezoid = kx_default_fill_linear_color_trapezoid,        // fill_linear_color_trapezoid
        .fill_linear_color_triangle = kx_default_fill_linear_color_triangle,          // fill_linear_color_triangle
        .update_spot_equivalent_colors = kx_forward_update_spot_equivalent_colors,    // update_spot_equivalent_colors
        .ret_devn_params = kx_forward_ret_devn_params,                                // ret_devn_params
        .fillpage = kx_forward_fillpage,                                              // fillpage
        // The transparency procedures and put_image stay empty.
    };
}

constexpr kx_device_clip make_clip_prototype() {
    kx_device_clip d{};
    // The size and colour info here are only placeholders; clip_open overwrites them with the
    // target's.
    static_cast<kx_device&>(d) = kx_make_prototype(sizeof(kx_device_clip), "clipper", 0, 0, 1, 1,
                                                   kx_color_info_gray(1), clip_procs());
    d.struct_type = &st_device_clip;
    return d;
}

// What both constructors share: the list header, no translation, the
// target's resolution and stroke-adjustment corners.
void init_clip_device(kx_device_clip* dev, const clip_path* pcpath, kx_device* target,
                      kq_memory_t* memory) {
    // This must come first, because it sets the device up from the prototype and the lines below
    // then fill in individual fields.
    kx_device_init(dev, &kq_clip_device, memory, true);
    kx_device_fill_in_procs(dev);
    // Only the header is copied. The linked rectangles still belong to the clip path and no
    // reference is taken, so the path must keep its list alive and unchanged while the device is
    // in use. An inline single rectangle is copied along with the header.
    dev->list = *kx_cpath_list(pcpath);
    dev->translation = kq_int_point{0, 0};
    dev->HWResolution[0] = target->HWResolution[0];
    dev->HWResolution[1] = target->HWResolution[1];
    dev->stroke_adjust_memory = target->stroke_adjust_memory;
    // Each constructor sets the target itself, because one stores a plain pointer and the other
    // goes through kx_device_set_target, which should find no earlier target.
    dev->target = nullptr;
}

}  // namespace

const kq_struct_type_t st_device_clip =
    kq_make_struct_type<kx_device_clip>("kx_device_clip", kx_device_finalize, &clip_ptr_data);

const kx_device_clip kq_clip_device = make_clip_prototype();

// For a device that lives no longer than the caller's frame: the target is stored without being
// counted, so it must outlive the device.
void kx_make_clip_device_on_stack(kx_device_clip* dev, const clip_path* pcpath, kx_device* target) {
    init_clip_device(dev, pcpath, target, nullptr);
    dev->icc_profile = target->icc_profile;   // not counted: the device lives for one call
    dev->target = target;
    clip_open(dev);
    // clip_open is called directly and does not mark the device open itself, so the flag is set
    // here.
    dev->is_open = 1;
}

// For a device that may outlive the call. The caller supplies the storage; the target is attached
// through kx_device_set_target and the device is marked as retained. The rectangles are still
// borrowed from the clip path.
void kx_make_clip_device_in_heap(kx_device_clip* dev, const clip_path* pcpath, kx_device* target,
                                 kq_memory_t* memory) {
    init_clip_device(dev, pcpath, target, memory);
    dev->icc_profile = nullptr;
    // The target has to be in place before clip_open, which reads its size, colours and memory.
    kx_device_set_target(dev, target);
    kx_device_retain(dev, true);
    clip_open(dev);
    dev->is_open = 1;
}

}  // namespace corvane
