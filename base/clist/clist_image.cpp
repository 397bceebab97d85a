// Masks in the band list: the bitmap cached once, then named per band.
#include "base/clist/clist_image.h"

#include <algorithm>
#include <cstring>

#include "base/clip/clip_path.h"
#include "base/clist/clist_state.h"
#include "base/clist/clist_tile.h"
#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/device/device.h"

namespace corvane {

namespace {

// The band walk over rows [y, y + height): band(pcls, band_y, rows) records
// one band and returns 0 or an error.  A failing band is retried after a
// memory release; when none helps and the call is not nested, the partial
// page is flushed and the band recorded again, once.
template <class Band>
int clist_image_walk(kx_device_clist* cdev, int y, int height, Band&& band) {
    const int band_height = cdev->page_info.band_params.BandHeight;
    if (band_height <= 0) return kq_error_unregistered;
    const std::int64_t end = std::int64_t{y} + height;
    for (std::int64_t yy = y; yy < end;) {
        const std::int64_t b = yy / band_height;
        if (b >= cdev->nbands) return kq_error_rangecheck;
        const int rows = static_cast<int>(std::min((b + 1) * band_height, end) - yy);
        band_state* pcls = &cdev->writer.states[b];
        bool released_nothing = false, flushed = false;
        for (;;) {
            const int code = band(pcls, static_cast<int>(yy), rows);
            if (code >= 0) break;
            if (code == kq_error_unregistered) return code;
            const int recovered = clist_VMerror_recover(cdev, code);
            if (recovered > 0 || (recovered == 0 && !released_nothing)) {
                released_nothing = recovered == 0;
                continue;
            }
            const int failure = recovered < 0 ? recovered : code;
            if (!cdev->writer.error_is_retryable || cdev->driver_call_nesting != 0 || flushed) return failure;
            const int flush_code = clist_VMerror_recover_flush(cdev, failure);
            if (flush_code < 0) return flush_code;
            flushed = true;
            released_nothing = false;
        }
        yy += rows;
    }
    return 0;
}

// The band's current tile is the bitmap `id` and its slot still holds it.
bool mask_is_current(const kx_device_clist* cdev, const band_state* pcls, kx_bitmap_id id) {
    if (pcls->tile_id != id || pcls->tile_index > static_cast<std::uint32_t>(cdev->tile_hash_mask)) return false;
    const std::uint64_t entry = cdev->tile_table[pcls->tile_index];
    if (!entry) return false;
    const auto* slot = reinterpret_cast<const tile_slot*>(cdev->data + entry);
    return slot->id == id;
}

// With the source taken as `s` (0 or 1): the operation reduced to the
// texture alone is slow.
bool mask_rop_is_slow(kx_device* dev, kq_logical_operation lop, const kx_device_color* pdcolor) {
    const kq_logical_operation with_0 = cmd_lop_no_source(lop);
    const kq_logical_operation c = lop & 0xff;
    const kq_logical_operation with_1 =
        (lop & 0x100) ? (lop & ~0xffu) | 0xaa : (lop & ~0xffu) | (c & 0xcc) | ((c >> 2) & 0x33);
    return cmd_slow_rop(dev, with_0, pdcolor) || cmd_slow_rop(dev, with_1, pdcolor);
}

}  // namespace

bool check_rect_for_trivial_clip(const clip_path* pcpath, int x0, int y0, int x1, int y1) {
    if (!pcpath) return true;
    if (kx_cpath_includes_rectangle(pcpath, int2fixed(x0), int2fixed(y0), int2fixed(x1), int2fixed(y1))) return true;
    kq_fixed_rect inner{};
    if (kx_cpath_inner_box(pcpath, &inner) != 1) return false;   // not one rectangle
    // One rectangle that meets the drawing clips it like the band's edges do.
    return inner.p.x < int2fixed(x1) && inner.q.x > int2fixed(x0) && inner.p.y < int2fixed(y1) &&
           inner.q.y > int2fixed(y0);
}

int cmd_put_set_data_x(kx_device_clist* cdev, band_state* pcls, int data_x) {
    if (data_x < 0) return kq_error_rangecheck;
    cmd_misc_op m{};
    m.kind = band_misc_data_x;
    m.data_x = static_cast<std::uint32_t>(data_x);
    std::uint8_t bytes[1 + 1 + cmd_max_w_size];
    bytes[0] = band_op_misc;
    const int n = cmd_encode_misc(bytes + 1, m);
    if (n < 0) return n;
    std::uint8_t* dp = cmd_put_op(&cdev->writer, pcls, static_cast<std::uint32_t>(1 + n));
    if (!dp) return cdev->writer.error_code;
    std::memcpy(dp, bytes, static_cast<std::size_t>(1 + n));
    return 0;
}

int clist_fill_mask(kx_device* dev, const std::uint8_t* data, int data_x, int raster, kx_bitmap_id id, int x, int y,
                    int width, int height, const kx_device_color* pdcolor, int depth, kq_logical_operation lop,
                    const clip_path* pcpath) {
    kx_device_clist* cdev = clist_dev(dev);
    const bool slow = mask_rop_is_slow(dev, lop, pdcolor);
    if (depth > 1 && (cdev->disable_mask & clist_disable_copy_alpha)) return kq_error_unknownerror;
    // Clipped to the page and the cropping range; the mask's own origin is
    // kept for the command (the reader clips as the band's edges do).
    const std::uint8_t* cdata = data;
    int cdata_x = data_x, cx = x, cy = y, cw = width, ch = height;
    kx_bitmap_id cid = id;
    if (cx < 0) {
        cdata_x -= cx;
        cw += cx;
        cx = 0;
    }
    if (cy < cdev->cropping_min) {
        cdata += static_cast<std::ptrdiff_t>(cdev->cropping_min - cy) * raster;
        ch -= cdev->cropping_min - cy;
        cy = cdev->cropping_min;
        cid = kx_no_bitmap_id;
    }
    cw = static_cast<int>(std::min<std::int64_t>(cw, std::int64_t{cdev->width} - cx));
    ch = static_cast<int>(std::min<std::int64_t>(ch, std::int64_t{cdev->cropping_max} - cy));
    if (cw <= 0 || ch <= 0) return 0;

    // The cached bitmap is the mask as given, from its first whole byte: a
    // data_x of 8 or more skips whole bytes and keeps data_x below 8.
    const int skip_bytes = depth == 1 ? data_x / 8 : 0;
    const int tile_data_x = data_x - skip_bytes * 8;
    const std::int64_t tile_width = std::int64_t{tile_data_x} + width;
    const bool complex_clip = !(cdev->disable_mask & clist_disable_complex_clip);
    const bool recordable =
        (complex_clip || check_rect_for_trivial_clip(pcpath, cx, cy, cx + cw, cy + ch)) && !kq_debug_c('`') &&
        cid != kx_no_bitmap_id && lop == lop_default && depth == 1 && data_x >= 0 && x >= 0 &&
        tile_width <= 0xffff && height <= 0xffff;
    if (!recordable)
        return kx_default_fill_mask(dev, cdata, cdata_x, raster, cid, cx, cy, cw, ch, pdcolor, depth, lop, pcpath);

    if (cmd_check_clip_path(cdev, pcpath)) cmd_clear_known(cdev, known_clip);
    if (cdev->permanent_error < 0) return cdev->permanent_error;
    const int walk = (cy + ch - 1) / cdev->page_info.band_params.BandHeight -
                     cy / cdev->page_info.band_params.BandHeight + 1;
    kx_strip_bitmap tiles{};
    tiles.data = const_cast<std::uint8_t*>(data) + skip_bytes;
    tiles.raster = static_cast<std::uint32_t>(raster);
    tiles.size = {static_cast<int>(tile_width), height};
    tiles.rep_width = static_cast<std::uint16_t>(tile_width);
    tiles.rep_height = static_cast<std::uint16_t>(height);
    tiles.id = id;
    bool to_default = false;
    const int code = clist_image_walk(cdev, cy, ch, [&](band_state* pcls, int, int) -> int {
        int c = cmd_update_lop(&cdev->writer, pcls, lop_default);
        if (c < 0) return c;
        if (pcpath && !(pcls->known & known_clip)) {
            if ((c = cmd_write_unknown(cdev, pcls, known_clip)) < 0) return c;
        }
        if (pcpath && pcls->clip_state == 0) c = cmd_put_enable_clip(&cdev->writer, pcls, 1);
        if (!pcpath && pcls->clip_state == 1) c = cmd_put_enable_clip(&cdev->writer, pcls, 0);
        if (c < 0) return c;
        if ((c = cmd_put_drawing_color(cdev, pcls, pdcolor, walk)) < 0) return c;
        pcls->colors_used.slow_rop |= slow;
        pcls->complexity.rop_flag |= slow;
        if (color_is_pure(pdcolor)) {
            const kx_color_index ci = pdcolor->colors.pure.color;
            pcls->colors_used.color_bits |= ci;
            if (ci != 0 && ci != 0xffffff) pcls->complexity.color_flag = 1;
        } else {
            pcls->colors_used.color_bits |= cmd_drawing_colors_used(cdev, pdcolor);
            pcls->complexity.color_flag = 1;
        }
        if (!mask_is_current(cdev, pcls, id)) {
            c = clist_change_bits(cdev, pcls, &tiles, 1);
            if (c < 0) {
                if (c == kq_error_vmerror && cdev->writer.error_is_retryable) return c;
                to_default = true;
                return kq_error_unregistered;
            }
        }
        if (tile_data_x != 0 && (c = cmd_put_set_data_x(cdev, pcls, tile_data_x)) < 0) return c;
        cmd_copy_header h{};
        h.op = band_op_copy_mono;
        h.use_tile = true;
        h.mask_fill = true;
        h.x = x;
        h.y = y;
        std::uint8_t bytes[1 + 2 * cmd_max_w_size];
        const int n = cmd_encode_copy(bytes, h);
        if (n < 0) return n;
        std::uint8_t* dp = cmd_put_op(&cdev->writer, pcls, static_cast<std::uint32_t>(n));
        if (!dp) return cdev->writer.error_code;
        std::memcpy(dp, bytes, static_cast<std::size_t>(n));
        // The reader takes the copy's rectangle as the base of the next
        // relative rectangle: the mask's origin and the cached size.
        pcls->rect = cmd_rect{x, y, static_cast<std::int32_t>(tile_width), height};
        return 0;
    });
    if (to_default)
        return kx_default_fill_mask(dev, cdata, cdata_x, raster, cid, cx, cy, cw, ch, pdcolor, depth, lop, pcpath);
    return code;
}

}  // namespace corvane
