// Tiling fills: the fill_rectangle operations of the pattern colours.  A
// simple tile (step equal to the tile, axis-aligned) goes to the device's
// own tiling in one call; any other tile is stepped copy by copy, each
// copy clipped to the rectangle.  Uncoloured tiles paint their base colour
// through the tile's mask with the tile clipper.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/clip/clip_device.h"
#include "base/clip/clip_path.h"
#include "base/clist/clist_device.h"
#include "base/clist/clist_playback.h"
#include "base/clist/clist_read.h"
#include "base/color/icc_manager.h"
#include "base/core/errors.h"
#include "base/core/imath.h"
#include "base/device/device.h"
#include "base/pattern/mask_clip.h"
#include "base/pattern/pattern_dc.h"

namespace corvane {

namespace {

using i64 = std::int64_t;
using fill_rect_proc = int (*)(const kx_device_color* pdc, int x, int y, int w, int h,
                               kx_device* dev, kq_logical_operation lop,
                               const kx_rop_source* source);

// Truncation toward zero of the single-precision value, minus 1 for
// negative values that are not whole; held to the int range.
int fastfloor(double v) {
    const float f = static_cast<float>(v);
    if (!(f > -2147483520.0f)) return INT32_MIN;   // also NaN
    if (!(f < 2147483520.0f)) return INT32_MAX;
    int i = static_cast<int>(f);
    if (f < 0 && static_cast<float>(i) != f) --i;
    return i;
}

// The phase (0 .. rep - 1) at which a tile whose copy starts at `origin`
// (its pixel nearest) is read: the negated start modulo the repetition,
// taken in 64 bits so that an origin at the end of the int range (or not a
// number, held there by fastfloor) does not overflow.
int tile_phase(double origin, int rep) {
    if (rep < 1) return 0;
    const i64 m = -i64{fastfloor(static_cast<float>(origin) + 0.5)} % rep;
    return static_cast<int>(m < 0 ? m + rep : m);
}

int clamp_int(double v) {
    if (!(v > -2147483648.0)) return INT32_MIN;
    if (!(v < 2147483647.0)) return INT32_MAX;
    return static_cast<int>(v);
}

// The texture alone paints: RasterOp bits 0 and 1 clear, 4 and 5 set, the
// texture not transparent.
bool lop_is_texture_copy(kq_logical_operation lop) { return (lop & 0x233) == 0x30; }

struct tile_fill_state {
    const kx_device_color* pdevc;
    int x0, y0, w0, h0;
    kq_logical_operation lop;
    const kx_rop_source* source;
    kx_device_mask_clip cdev;       // the tile clipper of masked tiles
    kx_device* pcdev;               // the clipper, or the device filled
    const kx_strip_bitmap* tmask;
    kq_int_point phase;
    fill_rect_proc fill_rectangle;  // the base colour's fill (masked kinds)
    kx_device_color base;           // the masked colour typed as its base kind
    const kx_rop_source* rop_source;
    kx_rop_source rop_no_source;
    kx_device* orig_dev;
    int xoff, yoff;
    const kx_color_tile* ptile;
    kx_pattern_trans* fill_trans;   // transparent tiles
};

int tile_fill_init(tile_fill_state* st, const kx_device_color* pdevc, kx_device* dev,
                   bool set_mask_phase) {
    const kx_color_tile* m_tile = pdevc->mask.m_tile;
    st->pdevc = pdevc;
    if (!m_tile) {
        st->pcdev = dev;
        st->phase = pdevc->phase;
        return 0;
    }
    st->pcdev = &st->cdev;
    st->tmask = &m_tile->tmask;
    st->phase = kq_int_point{pdevc->mask.m_phase.x, pdevc->mask.m_phase.y};
    int px = 0, py = 0;
    if (set_mask_phase && m_tile->is_simple) {
        px = tile_phase(m_tile->step_matrix.tx - st->phase.x, st->tmask->rep_width);
        py = tile_phase(m_tile->step_matrix.ty - st->phase.y, st->tmask->rep_height);
    }
    return tile_clip_initialize(&st->cdev, st->tmask, dev, px, py, nullptr);
}

using copy_proc = int (*)(tile_fill_state* st, int x, int y, int w, int h);

int tile_by_steps(tile_fill_state* st, int x0, int y0, int w0, int h0, const kx_color_tile* ptile,
                  const kx_strip_bitmap* tbits, copy_proc fill_proc) {
    const i64 x1 = i64{x0} + w0, y1 = i64{y0} + h0;
    st->x0 = x0, st->y0 = y0, st->w0 = w0, st->h0 = h0;
    kq_matrix step = ptile->step_matrix;
    step.tx = static_cast<float>(step.tx - st->phase.x);
    step.ty = static_cast<float>(step.ty - st->phase.y);
    const kq_rect rect{{static_cast<double>(x0), static_cast<double>(y0)},
                       {static_cast<double>(x1), static_cast<double>(y1)}};
    kq_rect r;
    int code = kq_bbox_transform_inverse(&rect, &step, &r);
    if (code < 0) return code;
    const kq_rect& b = ptile->bbox;
    double i0 = std::floor(r.p.x - std::max(b.p.x, 0.0) - 1e-6);
    double j0 = std::floor(r.p.y - std::max(b.p.y, 0.0) - 1e-6);
    double i1 = std::ceil(r.q.x - std::min(b.q.x, 0.0) + 1e-6);
    double j1 = std::ceil(r.q.y - std::min(b.q.y, 0.0) + 1e-6);
    if (!ptile->is_simple) {
        const double bw = b.q.x - b.p.x, bh = b.q.y - b.p.y;
        i0 -= bw, j0 -= bh, i1 += bw, j1 += bh;
    }
    // A lattice so fine that more copies than pixels would be visited can
    // only come from a broken tile.
    const double copies = (i1 - i0) * (j1 - j0);
    if (!(copies >= 0) || copies > 4.0 * (static_cast<double>(w0) * h0 + 1) + 1e6)
        return kq_error_limitcheck;
    const int ib = clamp_int(i0), ie = clamp_int(i1), jb = clamp_int(j0), je = clamp_int(j1);
    // A tile a little larger than its step overlaps the next copy on the
    // side away from the pattern's origin, and that copy is painted after
    // it: copies go away from the origin, backwards where the tile lies
    // before it (a cell flipped on a device whose y axis points up).
    const bool i_back = b.q.x <= 0 && b.p.x < 0, j_back = b.q.y <= 0 && b.p.y < 0;
    for (int ii = ib; ii < ie; ++ii) {
        const int i = i_back ? ie - 1 - (ii - ib) : ii;
        for (int jj = jb; jj < je; ++jj) {
            const int j = j_back ? je - 1 - (jj - jb) : jj;
            // Each copy goes to the pixel nearest its corner, as a simple
            // tile's phase does: a corner a rounding error below a whole
            // pixel (a box snapped below the origin, on a device whose y
            // axis points up) must not slip a row.
            i64 x = fastfloor(static_cast<float>(i * double{step.xx} + j * double{step.yx} + step.tx) + 0.5);
            i64 y = fastfloor(static_cast<float>(i * double{step.xy} + j * double{step.yy} + step.ty) + 0.5);
            i64 w = tbits->size.x, h = tbits->size.y;
            int xoff = 0, yoff = 0;
            if (x < x0) xoff = static_cast<int>(std::min<i64>(x0 - x, INT32_MAX)), w -= x0 - x, x = x0;
            if (y < y0) yoff = static_cast<int>(std::min<i64>(y0 - y, INT32_MAX)), h -= y0 - y, y = y0;
            if (x + w > x1) w = x1 - x;
            if (y + h > y1) h = y1 - y;
            if (w <= 0 || h <= 0) continue;
            if (st->pcdev == &st->cdev)
                tile_clip_set_phase(&st->cdev, imod(static_cast<int>(xoff - x), st->tmask->rep_width),
                                    imod(static_cast<int>(yoff - y), st->tmask->rep_height));
            st->xoff = xoff;
            st->yoff = yoff;
            code = fill_proc(st, static_cast<int>(x), static_cast<int>(y), static_cast<int>(w),
                             static_cast<int>(h));
            if (code < 0) return code;
        }
    }
    return 0;
}

int tile_colored_fill(tile_fill_state* st, int x, int y, int w, int h) {
    const kx_strip_bitmap* bits = &st->ptile->tbits;
    const bool full = w == st->w0 && h == st->h0;
    if (!st->source && lop_is_texture_copy(st->lop)) {
        kx_device* dev = st->pcdev;
        return dev->procs.copy_color(dev, bits->data + std::size_t{bits->raster} * st->yoff, st->xoff,
                                     static_cast<int>(bits->raster), full ? bits->id : kx_no_bitmap_id,
                                     x, y, w, h);
    }
    kx_strip_bitmap tile{};
    tile.data = bits->data;
    tile.raster = bits->raster;
    tile.size.x = bits->rep_width;
    tile.size.y = bits->rep_height;
    tile.rep_width = bits->rep_width;
    tile.rep_height = bits->rep_height;
    tile.id = bits->id;
    const kx_rop_source* s = st->rop_source;
    kx_device* dev = st->pcdev;
    return dev->procs.strip_copy_rop(
        dev, s->sdata ? s->sdata + i64{y - st->y0} * s->sraster : nullptr, s->sourcex + (x - st->x0),
        s->sraster, full ? s->id : kx_no_bitmap_id, s->use_scolors ? s->scolors : nullptr, &tile,
        nullptr, x, y, w, h, imod(st->xoff - x, tile.rep_width), imod(st->yoff - y, tile.rep_height),
        st->lop);
}

int tile_masked_fill(tile_fill_state* st, int x, int y, int w, int h) {
    if (!st->source)
        return st->fill_rectangle(&st->base, x, y, w, h, st->pcdev, st->lop, nullptr);
    kx_rop_source step_source = *st->source;
    if (step_source.sdata) step_source.sdata += i64{y - st->y0} * step_source.sraster;
    step_source.sourcex += x - st->x0;
    if (w != st->w0 || h != st->h0) step_source.id = kx_no_bitmap_id;
    return st->fill_rectangle(&st->base, x, y, w, h, st->pcdev, st->lop, &step_source);
}

// One copy of a band-list tile: band 0 of the tile's band list played onto
// the device filled, shifted so that tile pixel (xoff, yoff) lands on (x,
// y), through a clipping device that keeps the copy inside its rectangle.
int tile_pattern_clist(tile_fill_state* st, int x, int y, int w, int h) {
    kx_device_clist* cdev = clist_dev(st->ptile->cdev);
    kx_clist_page_info& info = cdev->page_info;
    if (!info.io_procs || !info.cfile || !info.bfile) return kq_error_ioerror;
    cdev->ymin = cdev->ymax = 0;
    info.io_procs->rewind(info.cfile, false, info.cfname);
    info.io_procs->rewind(info.bfile, false, info.bfname);
    int code = 0;
    if (!cdev->icc_table && (code = clist_read_icctable(cdev)) < 0) return code;
    if (!cdev->icc_cache_cl) {
        cdev->icc_cache_cl = kqicc_cache_new(cdev->bandlist_memory);
        if (!cdev->icc_cache_cl) return kq_error_vmerror;
    }
    clip_path rect_clip;
    if ((code = kx_cpath_init_local(&rect_clip, st->orig_dev->memory)) < 0) return code;
    kq_fixed_rect box{{int2fixed(x), int2fixed(y)}, {int2fixed(x + w), int2fixed(y + h)}};
    code = kx_cpath_from_rectangle(&rect_clip, &box);
    if (code >= 0) {
        kx_device_clip clipper;
        kx_make_clip_device_on_stack(&clipper, &rect_clip, st->orig_dev);
        // Playback cuts what it draws to its target's size and encodes
        // colours for it: the device's own.
        clipper.width = st->orig_dev->width;
        clipper.height = st->orig_dev->height;
        clipper.color_info = st->orig_dev->color_info;
        clipper.cached_colors = st->orig_dev->cached_colors;
        // The clipper lives in this frame: a device that wraps it for a
        // while (a raster-op work device) must not free it when it lets go.
        rc_increment(static_cast<kx_device*>(&clipper));
        code = clist_playback_file_bands(playback_action_render, cdev, &info, &clipper, 0, 0, st->xoff - x,
                                         st->yoff - y);
    }
    kx_cpath_free(&rect_clip, "tile_pattern_clist");
    return code;
}

int trans_copy(tile_fill_state* st, int x, int y, int w, int h) {
    const kx_pattern_trans* t = st->ptile->ttrans;
    const kx_trans_tile_proc render = t->image_render ? t->image_render : tile_rect_trans_simple;
    return render(x, y, x + w, y + h, imod(st->xoff - x, t->width), imod(st->yoff - y, t->height),
                  st->ptile, st->fill_trans);
}

// The masked fill through a tile clipper (16 KB, set up per call): kept out
// of masked_fill_rect so that its fast path does not carry the frame.
[[gnu::noinline]] int masked_fill_through_clipper(const kx_device_color* pdevc, int x, int y, int w,
                                                  int h, kx_device* dev, kq_logical_operation lop,
                                                  const kx_rop_source* source,
                                                  const kx_device_color_type* base_type) {
    tile_fill_state st;
    int code = tile_fill_init(&st, pdevc, dev, true);
    if (code < 0) return code;
    st.base = *pdevc;
    st.base.type = base_type;
    const kx_color_tile* ptile = pdevc->mask.m_tile;
    if (!ptile || ptile->is_simple)
        return base_type->fill_rectangle(&st.base, x, y, w, h, st.pcdev, lop, source);
    st.lop = lop;
    st.source = source;
    st.fill_rectangle = base_type->fill_rectangle;
    st.ptile = ptile;
    return tile_by_steps(&st, x, y, w, h, ptile, &ptile->tmask, tile_masked_fill);
}

int masked_fill_rect(const kx_device_color* pdevc, int x, int y, int w, int h, kx_device* dev,
                     kq_logical_operation lop, const kx_rop_source* source,
                     const kx_device_color_type* base_type) {
    if (!base_type || !base_type->fill_rectangle) return kq_error_unregistered;
    const kx_color_tile* m_tile = pdevc->mask.m_tile;
    if (m_tile && m_tile->is_simple && base_type == kx_dc_type_pure && !source &&
        lop_is_texture_copy(lop)) {
        // A pure colour through a simple mask is the mask tiled in that
        // colour: what the tile clipper would ask of the device, without
        // setting one up for every rectangle (thin lines fill many).
        const kx_strip_bitmap* tmask = &m_tile->tmask;
        if (tmask->rep_width == 0 || tmask->rep_height == 0) return kq_error_rangecheck;
        const kq_int_point phase{pdevc->mask.m_phase.x, pdevc->mask.m_phase.y};
        const int px = tile_phase(m_tile->step_matrix.tx - phase.x, tmask->rep_width);
        const int py = tile_phase(m_tile->step_matrix.ty - phase.y, tmask->rep_height);
        return dev->procs.strip_tile_rectangle(dev, tmask, x, y, w, h, kx_no_color_index,
                                               pdevc->colors.pure.color, px, py);
    }
    return masked_fill_through_clipper(pdevc, x, y, w, h, dev, lop, source, base_type);
}

}  // namespace

int kx_dc_pattern_fill_rectangle(const kx_device_color* pdevc, int x, int y, int w, int h,
                                 kx_device* dev, kq_logical_operation lop,
                                 const kx_rop_source* source) {
    const kx_color_tile* ptile = pdevc->colors.pattern.p_tile;
    if (!ptile) return 0;   // the null pattern colour paints nothing
    tile_fill_state st;
    st.rop_source = source;
    if (!source) kx_set_rop_no_source(&st.rop_source, &st.rop_no_source, dev);
    st.source = source;
    int code = tile_fill_init(&st, pdevc, dev, false);
    if (code < 0) return code;
    if (ptile->cdev) {
        // A band-list tile is stepped copy by copy, each played back from
        // the band list (a single page, all planes).
        kx_device_clist* cdev = clist_dev(ptile->cdev);
        cdev->render_plane.depth = 0;
        cdev->render_plane.shift = 0;
        cdev->render_plane.index = -1;
        cdev->pages = nullptr;
        cdev->num_pages = 1;
        st.lop = lop;
        st.orig_dev = dev;
        st.ptile = ptile;
        kx_strip_bitmap size = ptile->tbits;
        size.size.x = cdev->width;
        size.size.y = cdev->height;
        return tile_by_steps(&st, x, y, w, h, ptile, &size, tile_pattern_clist);
    }
    const kx_strip_bitmap* bits = &ptile->tbits;
    if (!bits->data || bits->rep_width == 0 || bits->rep_height == 0) return 0;
    if (ptile->is_simple) {
        const int px = tile_phase(ptile->step_matrix.tx - st.phase.x, bits->rep_width);
        const int py = tile_phase(ptile->step_matrix.ty - st.phase.y, bits->rep_height);
        kx_device* d = st.pcdev;
        if (d != dev) tile_clip_set_phase(&st.cdev, px, py);
        if (!source && lop_is_texture_copy(lop)) {
            // A narrow tile of whole bytes per pixel is first laid side by
            // side into a wider one, so that the device copies long runs.
            const int bpp = ptile->depth / 8;
            const int tw = bits->rep_width, th = bits->rep_height;
            alignas(8) std::uint8_t wide[8192];
            if (ptile->depth % 8 == 0 && bpp > 0 && tw < 128 && w > 2 * tw &&
                bits->size.x == tw && bits->size.y == th) {
                const int k = 256 / tw;
                const std::uint32_t raster = static_cast<std::uint32_t>(k * tw * bpp + 7) & ~7u;
                if (k > 1 && std::uint64_t{raster} * th <= sizeof wide) {
                    for (int r = 0; r < th; ++r)
                        for (int c = 0; c < k; ++c)
                            std::memcpy(wide + std::size_t{raster} * r + std::size_t(c) * tw * bpp,
                                        bits->data + std::size_t{bits->raster} * r,
                                        std::size_t(tw) * bpp);
                    kx_strip_bitmap wbits = *bits;
                    wbits.data = wide;
                    wbits.raster = raster;
                    wbits.size.x = k * tw;
                    wbits.rep_width = static_cast<std::uint16_t>(k * tw);
                    wbits.id = kx_no_bitmap_id;
                    return d->procs.strip_tile_rectangle(d, &wbits, x, y, w, h, kx_no_color_index,
                                                         kx_no_color_index, imod(px, k * tw), py);
                }
            }
            return d->procs.strip_tile_rectangle(d, bits, x, y, w, h, kx_no_color_index,
                                                 kx_no_color_index, px, py);
        }
        const kx_rop_source* s = st.rop_source;
        return d->procs.strip_copy_rop(d, s->sdata, s->sourcex, s->sraster, s->id,
                                       s->use_scolors ? s->scolors : nullptr, bits, nullptr, x, y,
                                       w, h, px, py, lop);
    }
    st.lop = lop;
    st.orig_dev = dev;
    st.ptile = ptile;
    return tile_by_steps(&st, x, y, w, h, ptile, bits, tile_colored_fill);
}

int kx_dc_pure_masked_fill_rect(const kx_device_color* pdevc, int x, int y, int w, int h,
                                kx_device* dev, kq_logical_operation lop,
                                const kx_rop_source* source) {
    return masked_fill_rect(pdevc, x, y, w, h, dev, lop, source, kx_dc_type_pure);
}

int kx_dc_binary_masked_fill_rect(const kx_device_color* pdevc, int x, int y, int w, int h,
                                  kx_device* dev, kq_logical_operation lop,
                                  const kx_rop_source* source) {
    return masked_fill_rect(pdevc, x, y, w, h, dev, lop, source, &kx_dc_type_data_ht_binary);
}

int kx_dc_colored_masked_fill_rect(const kx_device_color* pdevc, int x, int y, int w, int h,
                                   kx_device* dev, kq_logical_operation lop,
                                   const kx_rop_source* source) {
    return masked_fill_rect(pdevc, x, y, w, h, dev, lop, source, &kx_dc_type_data_ht_colored);
}

// ---- Transparent tiles --------------------------------------------------------------------

int kx_dc_pat_trans_fill_rectangle(const kx_device_color* pdevc, int x, int y, int w, int h,
                                   kx_device*, kq_logical_operation, const kx_rop_source*) {
    kx_color_tile* ptile = pdevc->colors.pattern.p_tile;
    if (!ptile || !ptile->ttrans) return 0;
    return kx_trans_pattern_fill_rect(x, y, x + w, y + h, ptile, ptile->ttrans->fill_trans_buffer,
                                      pdevc->phase);
}

int tile_rect_trans_simple(int xmin, int ymin, int xmax, int ymax, int px, int py,
                           const kx_color_tile* ptile, kx_pattern_trans* fill) {
    const kx_pattern_trans* t = ptile->ttrans;
    const int w = xmax - xmin, h = ymax - ymin;
    if (w <= 0 || h <= 0) return 0;
    const int tw = t->width, th = t->height;
    if (tw <= 0 || th <= 0 || !fill || !fill->transbytes || !t->transbytes)
        return kq_error_rangecheck;
    // The rectangle must lie inside the fill buffer.
    if (xmin < fill->rect.px || ymin < fill->rect.py || xmax > fill->rect.qx ||
        ymax > fill->rect.qy)
        return kq_error_rangecheck;
    const int left = imod(xmin + px, tw), row0 = imod(ymin + py, th);
    const int first = std::min(left + w, tw) - left;
    const int whole = static_cast<int>(std::floor(static_cast<float>(w - first) / static_cast<float>(tw)));
    const int last = w - whole * tw - first;
    const i64 start = i64{ymin - fill->rect.py} * fill->rowstride + (xmin - fill->rect.px);
    for (int plane = 0; plane < fill->n_chan; ++plane) {
        std::uint8_t* dst = fill->transbytes + start + i64{plane} * fill->planestride;
        for (int r = 0; r < h; ++r, dst += fill->rowstride) {
            const std::uint8_t* src =
                t->transbytes + i64{plane} * t->planestride + i64{(row0 + r) % th} * t->rowstride;
            std::uint8_t* d = dst;
            std::memcpy(d, src + left, static_cast<std::size_t>(first));
            d += first;
            for (int k = 0; k < whole; ++k, d += tw) std::memcpy(d, src, static_cast<std::size_t>(tw));
            if (last > 0) std::memcpy(d, src, static_cast<std::size_t>(last));
        }
    }
    if (fill->has_shape) {
        std::uint8_t* dst = fill->transbytes + start + i64{fill->n_chan} * fill->planestride;
        for (int r = 0; r < h; ++r, dst += fill->rowstride) std::memset(dst, 255, static_cast<std::size_t>(w));
    }
    return 0;
}

int tile_rect_trans_blend(int, int, int, int, int, int, const kx_color_tile*, kx_pattern_trans*) {
    // Blending needs the transparency compositor's pixel compositing.
    return kq_error_unregistered;
}

int kx_trans_pattern_fill_rect(int xmin, int ymin, int xmax, int ymax, kx_color_tile* ptile,
                               kx_pattern_trans* fill, kq_int_point phase) {
    if (!ptile) return 0;
    xmin = std::max(xmin, 0);
    ymin = std::max(ymin, 0);
    if (ptile->cdev) return kq_error_unregistered;
    const kx_pattern_trans* t = ptile->ttrans;
    if (!t || t->width <= 0 || t->height <= 0) return kq_error_rangecheck;
    if (ptile->is_simple) {
        const int px = tile_phase(ptile->step_matrix.tx - phase.x, t->width);
        const int py = tile_phase(ptile->step_matrix.ty - phase.y, t->height);
        const int code = tile_rect_trans_simple(xmin, ymin, xmax, ymax, px, py, ptile, fill);
        return code < 0 ? code : 0;
    }
    if (xmax <= xmin || ymax <= ymin) return 0;
    tile_fill_state st;
    st.pcdev = nullptr;
    st.phase = phase;
    st.ptile = ptile;
    st.fill_trans = fill;
    kx_strip_bitmap size{};
    size.size.x = t->width;
    size.size.y = t->height;
    return tile_by_steps(&st, xmin, ymin, xmax - xmin, ymax - ymin, ptile, &size, trans_copy);
}

}  // namespace corvane
