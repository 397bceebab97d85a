// The band-list writer's drawing procedures.
#include "base/clist/clist_draw.h"

#include <algorithm>
#include <cstring>

#include "base/clist/clist_state.h"
#include "base/clist/clist_tile.h"
#include "base/core/errors.h"
#include "base/core/unique_id.h"
#include "base/device/device.h"
#include "base/device/linear_color_fill.h"
#include "base/device/rop_procs.h"

namespace corvane {

namespace {

// ---- Shared rules ----------------------------------------------------------------

kx_color_index depth_mask(int depth) {
    // Shifting a 64-bit value by 64 is undefined in C++, so depths of 64 and up take the all-ones
    // branch. Below that, depth 24 gives (1 << 24) - 1 = 0xffffff.
    return depth >= 64 ? ~kx_color_index{0} : (kx_color_index{1} << depth) - 1;
}
kx_color_index clist_all_ones(const kx_device_clist* cdev) { return depth_mask(cdev->clist_color_info.depth); }

// Plain colours leave the band's complexity.color_flag unset when drawn. The test compares against
// 0xffffff whatever the device depth, so at depth 32 the all-ones value 0xffffffff does not count
// as plain.
bool color_is_plain(kx_color_index c) { return c == 0 || c == 0xffffff; }

// Fill clipping: to the device width and the cropping range.
bool clip_fill(const kx_device_clist* cdev, int* x, int* y, int* width, int* height) {
    // The arithmetic runs in 64 bits so that a far-off position plus a large size cannot overflow
    // int. The caller's variables are written back on success alone; after a false return they
    // still hold the unclipped values.
    std::int64_t x0 = *x, y0 = *y, w = *width, h = *height;
    // Moving the origin to 0 shortens the width by the same amount: x = -3 with width 10 becomes x
    // = 0 with width 7.
    if (x0 < 0) {
        w += x0;
        x0 = 0;
    }
    w = std::min<std::int64_t>(w, std::int64_t{cdev->width} - x0);
    if (y0 < cdev->cropping_min) {
        h -= cdev->cropping_min - y0;
        y0 = cdev->cropping_min;
    }
    h = std::min<std::int64_t>(h, std::int64_t{cdev->cropping_max} - y0);
    // Covers both an empty request and one lying wholly outside. The callers treat it as success
    // with nothing to draw and return 0 before they look at permanent_error.
    if (w <= 0 || h <= 0) return false;
    *x = static_cast<int>(x0);
    *y = static_cast<int>(y0);
    *width = static_cast<int>(w);
    *height = static_cast<int>(h);
    return true;
}

// Copy clipping: the source moves with the destination; rows between ymin
// and ymax.
bool clip_copy(const kx_device_clist* cdev, const std::uint8_t** data, int* data_x, int raster, int* x, int* y,
               int* width, int* height, int ymin, int ymax, kx_bitmap_id* id) {
    std::int64_t x0 = *x, y0 = *y, w = *width, h = *height;
    // Pixels cut off on the left are skipped in the source through data_x, while the data pointer
    // stays put. With x = -3 and data_x = 2 the copy starts at source pixel 5 and destination
    // column 0.
    if (x0 < 0) {
        *data_x = static_cast<int>(*data_x - x0);
        w += x0;
        x0 = 0;
    }
    // Rows cut off at the top advance the data pointer by whole rasters. The bitmap then no longer
    // starts at the row its id stands for, so a caller that passes an id gets it cleared. The data
    // may be null, as in a RasterOp without source bits.
    if (y0 < ymin) {
        if (*data) *data += static_cast<std::ptrdiff_t>(ymin - y0) * raster;
        h -= ymin - y0;
        y0 = ymin;
        if (id) *id = kx_no_bitmap_id;
    }
    w = std::min<std::int64_t>(w, std::int64_t{cdev->width} - x0);
    h = std::min<std::int64_t>(h, std::int64_t{ymax} - y0);
    if (w <= 0 || h <= 0) return false;
    *x = static_cast<int>(x0);
    *y = static_cast<int>(y0);
    *width = static_cast<int>(w);
    *height = static_cast<int>(h);
    return true;
}

// The band walk over rows [y, y + height).  `band(pcls, band_y, rows)`
// records the drawing's part in one band and returns the rows it recorded
// (at least 1) or an error.  A failing band is retried after a memory
// release; when none helps and the call is not nested, the partial page is
// flushed and the band recorded again.
template <class Band>
int walk_bands(kx_device_clist* cdev, int y, int height, Band&& band) {
    // The walk needs y >= 0, because the division below truncates towards zero; the callers ensure
    // it by clipping. With BandHeight 100, rows 250 to 349 are recorded as 50 rows in band 2 and
    // 50 rows in band 3.
    const int band_height = cdev->page_info.band_params.BandHeight;
    if (band_height <= 0) return kq_error_unregistered;
    const std::int64_t end = std::int64_t{y} + height;
    std::int64_t yy = y;
    while (yy < end) {
        const std::int64_t b = yy / band_height;
        if (b >= cdev->nbands) return kq_error_rangecheck;
        const std::int64_t band_end = (b + 1) * band_height;
        const int rows = static_cast<int>(std::min(band_end, end) - yy);
        band_state* pcls = &cdev->writer.states[b];
        bool released_nothing = false, flushed = false;
        int code;
        // Each turn calls the callback afresh with the same rows, so the callback must read the
        // band's state anew and tolerate being run again after a partial failure. Commands whose
        // effect is already noted in the band state are then skipped by its comparisons.
        for (;;) {
            code = band(pcls, static_cast<int>(yy), rows);
            if (code > 0) break;
            if (code == 0) return kq_error_unregistered;   // no progress
            const int recovered = clist_VMerror_recover(cdev, code);
            // A release that freed nothing twice running cannot help a third time.
            if (recovered > 0 || (recovered == 0 && !released_nothing)) {
                released_nothing = recovered == 0;
                continue;
            }
            // An error from the release itself takes precedence over the drawing error. Within a
            // nested call the failure is returned instead of flushing, so the outermost walk,
            // which knows the whole operation, makes the flush and records its band again.
            const int failure = recovered < 0 ? recovered : code;
            // The band fails: unless nested, the partial page is flushed
            // and the band recorded again, once.
            if (!cdev->writer.error_is_retryable || cdev->driver_call_nesting != 0 || flushed) return failure;
            const int flush_code = clist_VMerror_recover_flush(cdev, failure);
            if (flush_code < 0) return flush_code;
            flushed = true;
            released_nothing = false;
        }
        // A callback may record fewer rows than it was offered. The next turn then computes the
        // same band again and offers the remainder, which is how copy_bits splits a bitmap that is
        // too tall for one command.
        yy += code;
    }
    return 0;
}

// Reserves n bytes in the band's command list and fills them. A null result from cmd_put_op means
// failure, with the reason in writer.error_code, and nothing is copied.
int put_bytes(kx_device_clist* cdev, band_state* pcls, const std::uint8_t* bytes, std::uint32_t n) {
    std::uint8_t* dp = cmd_put_op(&cdev->writer, pcls, n);
    if (!dp) return cdev->writer.error_code;
    std::memcpy(dp, bytes, n);
    return 0;
}

// Only state 1 leads to a command: 0 is already off, and -1 marks a drawing call made from inside
// clist_strip_copy_rop, whose operation has to stay on for that call.
int lop_off(kx_device_clist* cdev, band_state* pcls) {
    return pcls->lop_state == 1 ? cmd_put_enable_lop(&cdev->writer, pcls, 0) : 0;
}

// Table entries are byte offsets from cdev->data, with 0 meaning an empty entry. The bound check
// keeps an index beyond the table's mask from being read.
tile_slot* slot_at_index(const kx_device_clist* cdev, std::uint32_t index) {
    if (index > static_cast<std::uint32_t>(cdev->tile_hash_mask)) return nullptr;
    const std::uint64_t entry = cdev->tile_table[index];
    return entry ? reinterpret_cast<tile_slot*>(cdev->data + entry) : nullptr;
}

// The band's current tile is this bitmap and its slot still holds it.
bool tile_is_current(const kx_device_clist* cdev, const band_state* pcls, kx_bitmap_id id) {
    if (pcls->tile_id != id) return false;
    // Matching the remembered id is not enough, since the slot at that index may since have been
    // emptied or given to another bitmap. Both must agree before the tile is used without sending
    // it again.
    const tile_slot* slot = slot_at_index(cdev, pcls->tile_index);
    return slot && slot->id == id;
}

// ---- Bitmap copies ------------------------------------------------------------------

enum class copy_kind { mono, color, alpha };

// Common path of the three copy procedures. Per band it brings the modes and colours up to date,
// then writes a header followed by the bitmap's rows. Mono uses both colours, alpha uses color1,
// and colour copies use neither. When a piece does not fit in one command, it is halved by rows
// first and then by columns.
int copy_bits(kx_device* dev, copy_kind kind, const std::uint8_t* data, int data_x, int raster, kx_bitmap_id id,
              int x, int y, int width, int height, kx_color_index color0, kx_color_index color1, int depth) {
    kx_device_clist* cdev = clist_dev(dev);
    // Clips to the full device height, not to the cropping range that clip_fill uses. A copy made
    // for clist_strip_copy_rop has already been cropped there.
    if (!clip_copy(cdev, &data, &data_x, raster, &x, &y, &width, &height, 0, cdev->height, nullptr)) return 0;
    if (cdev->permanent_error < 0) return cdev->permanent_error;
    if (depth <= 0 || data_x < 0) return kq_error_rangecheck;
    // The source start is split into a whole byte and a remaining pixel offset dx. At depth 1,
    // data_x = 13 gives byte 1 and dx = 5; at depth 8 each pixel starts a byte and dx is 0.
    const std::uint64_t first_bit = std::uint64_t(data_x) * static_cast<std::uint32_t>(depth);
    const std::uint8_t* row0 = data + (first_bit >> 3);
    const int dx = static_cast<int>((first_bit & 7) / static_cast<std::uint32_t>(depth));
    // The rows are sent from the byte boundary, so the recorded width includes the dx leading
    // pixels. The prefix command carrying dx tells the reader about them.
    const std::int64_t w1 = std::int64_t{width} + dx;
    // Sizes in 64 bits: a row too wide for 32 bits is split, never wrapped.
    const std::uint64_t row_bits = static_cast<std::uint64_t>(w1) * static_cast<std::uint32_t>(depth);
    // CFE is offered for mono bitmaps with an id alone; a mono bitmap without one, and colour and
    // alpha data, get run-length compression at most.
    const int compression_mask =
        kind == copy_kind::mono && id != kx_no_bitmap_id ? decompress_rle | decompress_cfe : decompress_rle;
    const kx_color_index all = clist_all_ones(cdev);
    const int y_start = y;
    // Colour use is noted before anything is written. These are OR operations, so running the
    // callback again for a retry or for the rest of a band leaves the result the same.
    return walk_bands(cdev, y, height, [&](band_state* pcls, int by, int rows) -> int {
        switch (kind) {
            case copy_kind::mono:
                if (color0 != kx_no_color_index) pcls->colors_used.color_bits |= color0;
                if (color1 != kx_no_color_index) pcls->colors_used.color_bits |= color1;
                // kx_no_color_index marks a transparent side of the bitmap. It is tested first so
                // that it neither adds bits nor counts as a colour that is not plain.
                if ((color0 != kx_no_color_index && !color_is_plain(color0)) ||
                    (color1 != kx_no_color_index && !color_is_plain(color1)))
                    pcls->complexity.color_flag = 1;
                break;
            case copy_kind::color:
                pcls->colors_used.color_bits |= all;
                pcls->complexity.color_flag = 1;
                break;
            case copy_kind::alpha:
                pcls->colors_used.color_bits |= color1;
                break;
        }
        int code = lop_off(cdev, pcls);
        if (code >= 0 && pcls->clip_state == 1) code = cmd_put_enable_clip(&cdev->writer, pcls, 0);
        if (code >= 0 && kind == copy_kind::mono) {
            // Colours are sent only when they differ from what the band already has. The address
            // of the band's own entry is passed along so that cmd_put_color can keep it in step.
            if (color0 != pcls->colors[0])
                code = cmd_put_color(&cdev->writer, pcls, &clist_select_color0, color0, &pcls->colors[0]);
            if (code >= 0 && color1 != pcls->colors[1])
                code = cmd_put_color(&cdev->writer, pcls, &clist_select_color1, color1, &pcls->colors[1]);
        }
        if (code >= 0 && kind == copy_kind::alpha && color1 != pcls->colors[1])
            code = cmd_put_color(&cdev->writer, pcls, &clist_select_color1, color1, &pcls->colors[1]);
        // Colour and alpha copies share one opcode, band_op_copy_color_alpha, and this mode
        // decides which is meant. The flag changes after the mode command has been stored, so a
        // failed write is attempted again on the retry.
        if (code >= 0 && kind == copy_kind::color && pcls->copy_alpha_mode) {
            const std::uint8_t op = band_op_copy_color;
            code = put_bytes(cdev, pcls, &op, 1);
            if (code >= 0) pcls->copy_alpha_mode = 0;
        }
        if (code >= 0 && kind == copy_kind::alpha && !pcls->copy_alpha_mode) {
            const std::uint8_t op = band_op_copy_alpha;
            code = put_bytes(cdev, pcls, &op, 1);
            if (code >= 0) pcls->copy_alpha_mode = 1;
        }
        if (code < 0) return code;

        // The walk offers rows by device position, so the source row is found from the distance to
        // the first clipped row. This also holds when the same band is entered again for its
        // remaining rows.
        const std::uint8_t* row = row0 + static_cast<std::ptrdiff_t>(by - y_start) * raster;
        int n = rows;
        std::uint8_t* dp = nullptr;
        std::uint32_t size = 0, op_size = 0;
        for (;;) {
            const cmd_rect r{x, by, static_cast<std::int32_t>(std::min<std::int64_t>(w1, 0x7fffffff)), n};
            // Header bytes to reserve in front of the bits: the opcode, one more byte for the
            // depth of an alpha copy, two for the dx prefix, and the four rectangle values. The
            // encoding below must fill exactly this many.
            op_size =
                static_cast<std::uint32_t>((kind == copy_kind::alpha ? 2 : 1) + (dx ? 2 : 0) + cmd_size_rect(r));
            // A row of more than 0xffffffff bits cannot be passed in the 32-bit parameter. It is
            // treated like data too large for a command and so goes through the same splitting.
            code = row_bits > 0xffffffffu
                       ? kq_error_limitcheck
                       : cmd_put_bits(cdev, pcls, row, static_cast<std::uint32_t>(row_bits), static_cast<std::uint32_t>(n),
                                      static_cast<std::uint32_t>(raster), op_size, compression_mask, &dp, &size);
            if (code != kq_error_limitcheck) break;
            // Halves the rows until the piece fits, for example 40, 20, 10. Returning 10 makes the
            // walk offer the other 30 rows of the band next, and they are tried from their full
            // count again.
            if (n >= 2) {
                n /= 2;
                continue;
            }
            // One row still too large: two nested copies of its halves.
            if (width < 2) return kq_error_limitcheck;
            // The halves start from row, which already points past the whole bytes, so their data
            // offsets are dx and dx + half. A width of 7 splits into 3 and 4. Each half may split
            // again, down to a single pixel.
            const int half = width / 2;
            // The raised nesting count stops the inner walks from flushing the page while this
            // band is half recorded. It is lowered on every path before returning, and a failure
            // goes to the outer walk.
            ++cdev->driver_call_nesting;
            code = copy_bits(dev, kind, row, dx, raster, kx_no_bitmap_id, x, by, half, 1, color0, color1, depth);
            if (code >= 0)
                code = copy_bits(dev, kind, row, dx + half, raster, kx_no_bitmap_id, x + half, by, width - half, 1,
                                 color0, color1, depth);
            --cdev->driver_call_nesting;
            return code < 0 ? code : 1;
        }
        if (code < 0) return code;
        std::uint8_t* p = dp;
        if (dx) {
            *p++ = band_op_misc;
            *p++ = static_cast<std::uint8_t>(band_misc_data_x | dx);
        }
        // A non-negative code is the compression method that cmd_put_bits settled on, and dp is
        // the space it reserved for the header. The dx prefix has to come first, as it applies to
        // the copy that follows.
        cmd_copy_header h{};
        h.op = kind == copy_kind::mono ? band_op_copy_mono : band_op_copy_color_alpha;
        h.compression = code;
        h.alpha = kind == copy_kind::alpha;
        h.alpha_depth = depth;
        h.x = x;
        h.y = by;
        h.width = static_cast<std::uint32_t>(w1);
        h.height = static_cast<std::uint32_t>(n);
        const int hn = cmd_encode_copy(p, h);
        if (hn < 0) return hn;
        // The bits lie directly behind the reserved header space. A header of another length would
        // make the reader start the bitmap at the wrong byte, so a mismatch is reported as an
        // error.
        if (p + hn - dp != static_cast<std::ptrdiff_t>(op_size)) return kq_error_rangecheck;
        // Later rectangles in this band are encoded against this one, so it must hold what the
        // command carried: the widened width w1 and the n rows actually written.
        pcls->rect = cmd_rect{x, by, static_cast<std::int32_t>(w1), n};
        return n;
    });
}

// ---- Trapezoid rows ---------------------------------------------------------------

int fixed_floor_px(fixed v) { return static_cast<int>(v >> 8); }
// Fixed values have 8 fraction bits. 384 is 1.5 pixels, so the floor is 1 and the ceiling is (384
// + 255) >> 8 = 2, while an exact 256 gives 1 for both. The sum is made in 64 bits so that values
// near the maximum do not overflow.
int fixed_ceil_px(fixed v) { return static_cast<int>((std::int64_t{v} + 255) >> 8); }

// Writes a linear-colour trapezoid or triangle to every band it covers.
int put_linear_color(kx_device_clist* cdev, cmd_trapezoid& t) {
    // With swapped axes the shape's x coordinates run along the device's y, so the rows to walk
    // come from x values. The clip bounds are picked by the same rule.
    const bool swap = (t.options & cmd_trap_swap_axes) != 0;
    int y0, y1;
    // A triangle carries no ybot and ytop; its extent is that of its three corners, narrowed to
    // the clip box before rounding outward to whole pixels.
    if (t.options & cmd_trap_triangle) {
        const auto coord = [&](std::int32_t px, std::int32_t py) { return swap ? px : py; };
        const std::int32_t a = coord(t.left_start_x, t.left_start_y);
        const std::int32_t b = coord(t.left_end_x, t.left_end_y);
        const std::int32_t c = coord(t.right_start_x, t.right_start_y);
        const std::int32_t lo = std::max(std::min({a, b, c}), swap ? t.clip_px : t.clip_py);
        const std::int32_t hi = std::min(std::max({a, b, c}), swap ? t.clip_qx : t.clip_qy);
        y0 = fixed_floor_px(lo);
        y1 = fixed_ceil_px(hi);
    } else if (!swap) {
        y0 = fixed_floor_px(t.ybot);
        y1 = fixed_ceil_px(t.ytop);
    } else {
        y0 = fixed_floor_px(std::min(t.left_start_x, t.left_end_x));
        y1 = fixed_ceil_px(std::max(t.right_start_x, t.right_end_x));
    }
    y0 = std::max(y0, cdev->cropping_min);
    y1 = std::min(y1, cdev->cropping_max);
    // Success is reported as 1, also when no row is left to draw. The 0 that walk_bands returns is
    // turned into 1 below for the same reason.
    if (y1 <= y0) return 1;
    if (cdev->permanent_error < 0) return cdev->permanent_error;
    // Every band covered gets the complete, uncut shape, so the callback ignores the row position
    // and claims all offered rows. All colour bits are marked as used, since the blend between the
    // corners can produce many values.
    const int code = walk_bands(cdev, y0, y1 - y0, [&](band_state* pcls, int, int rows) -> int {
        pcls->colors_used.color_bits |= clist_all_ones(cdev);
        pcls->complexity.color_flag = 1;
        const int c = cmd_write_trapezoid_cmd(cdev, pcls, t);
        return c < 0 ? c : rows;
    });
    return code < 0 ? code : 1;
}

// Null colour pointers are allowed and leave their mask bit clear. With c1 null and the other
// three given, color_mask is 1 + 4 + 8 = 13. The component loop is also bounded by the size of the
// colour arrays.
void set_linear_colors(cmd_trapezoid& t, const kx_device_clist* cdev, const frac31* const* colors, int count) {
    t.num_components = cdev->clist_color_info.num_components;
    t.color_mask = 0;
    for (int k = 0; k < count; ++k) {
        if (!colors[k]) continue;
        t.color_mask |= 1u << k;
        for (int i = 0; i < t.num_components && i < KX_DEVICE_COLOR_MAX_COMPONENTS; ++i)
            t.colors[k][i] = colors[k][i];
    }
}

// The clip box is in the same, possibly swapped, coordinates as the shape. The default box
// therefore exchanges the device's width and height when the axes are swapped.
void set_linear_clip(cmd_trapezoid& t, const kx_device_clist* cdev, const kx_linear_fill_attrs* fa) {
    if (fa->clip) {
        t.clip_px = fa->clip->p.x;
        t.clip_py = fa->clip->p.y;
        t.clip_qx = fa->clip->q.x;
        t.clip_qy = fa->clip->q.y;
    } else {
        const fixed w = int2fixed(cdev->width), h = int2fixed(cdev->height);
        t.clip_px = t.clip_py = 0;
        t.clip_qx = fa->swap_axes ? h : w;
        t.clip_qy = fa->swap_axes ? w : h;
    }
}

}  // namespace

// ---- Commands -----------------------------------------------------------------------

int cmd_size_rect(const cmd_rect& r) {
    // Length of the four values written in full, not relative to the band's last rectangle.
    // copy_bits reserves its header with this sum and rejects an encoding of a different length.
    return cmd_size_w(static_cast<std::uint32_t>(r.x)) + cmd_size_w(static_cast<std::uint32_t>(r.y)) +
           cmd_size_w(static_cast<std::uint32_t>(r.width)) + cmd_size_w(static_cast<std::uint32_t>(r.height));
}

// Encodes the rectangle relative to the band's previous one, pcls->rect, so the two must stay in
// step with what has been stored. The local buffer has room for the opcode and four values of
// maximum length.
int cmd_write_rect_cmd(kx_device_clist* cdev, band_state* pcls, std::uint8_t op, int x, int y, int width,
                       int height) {
    const cmd_rect r{x, y, width, height};
    std::uint8_t bytes[1 + 4 * cmd_max_w_size];
    const int n = cmd_encode_rect(bytes, op, pcls->rect, r);
    if (n < 0) return n;
    const int code = put_bytes(cdev, pcls, bytes, static_cast<std::uint32_t>(n));
    // The band's rectangle changes only with a command the reader will see.
    if (code >= 0) pcls->rect = r;
    return code;
}

// Unlike cmd_write_rect_cmd this takes no band. Afterwards every band's remembered rectangle is
// reset to zero, so the next rectangle in any band is encoded against an empty one.
int cmd_write_page_rect_cmd(kx_device_clist* cdev, std::uint8_t op) {
    std::uint8_t bytes[1 + 4 * cmd_max_w_size];
    const int n = cmd_encode_fillpage(bytes, op);
    if (n < 0) return n;
    std::uint8_t* dp = cmd_put_all_op(&cdev->writer, static_cast<std::uint32_t>(n));
    if (!dp) return cdev->writer.error_code;
    std::memcpy(dp, bytes, static_cast<std::size_t>(n));
    for (int b = 0; b < cdev->nbands; ++b) cdev->writer.states[b].rect = cmd_rect{};
    return 0;
}

// The size is computed before writing because the space has to be reserved in one piece. The
// pointer returned by the encoder is then checked against that size, the leading opcode byte
// included.
int cmd_write_trapezoid_cmd(kx_device_clist* cdev, band_state* pcls, const cmd_trapezoid& t) {
    const int size = 1 + cmd_size_trapezoid(t);
    std::uint8_t* dp = cmd_put_op(&cdev->writer, pcls, static_cast<std::uint32_t>(size));
    if (!dp) return cdev->writer.error_code;
    *dp = band_op_fill_trapezoid;
    return cmd_check_written(dp, cmd_put_trapezoid(t, dp + 1), static_cast<std::uint32_t>(size));
}

// ---- Rectangles ------------------------------------------------------------------------

int clist_fill_rectangle(kx_device* dev, int x, int y, int width, int height, kx_color_index color) {
    kx_device_clist* cdev = clist_dev(dev);
    if (!clip_fill(cdev, &x, &y, &width, &height)) return 0;
    if (cdev->permanent_error < 0) return cdev->permanent_error;
    // The fill colour is kept as the band's colors[1], shared with mono and alpha copies, so a run
    // of fills in one colour stores that colour once per band. Switching the operation off first
    // keeps an earlier RasterOp from applying to this fill.
    return walk_bands(cdev, y, height, [&](band_state* pcls, int by, int rows) -> int {
        pcls->colors_used.color_bits |= color;
        if (!color_is_plain(color)) pcls->complexity.color_flag = 1;
        int code = lop_off(cdev, pcls);
        if (code >= 0 && color != pcls->colors[1])
            code = cmd_put_color(&cdev->writer, pcls, &clist_select_color1, color, &pcls->colors[1]);
        if (code >= 0) code = cmd_write_rect_cmd(cdev, pcls, band_op_fill_rect, x, by, width, rows);
        return code < 0 ? code : rows;
    });
}

int clist_copy_mono(kx_device* dev, const std::uint8_t* data, int data_x, int raster, kx_bitmap_id id, int x,
                    int y, int width, int height, kx_color_index color0, kx_color_index color1) {
    return copy_bits(dev, copy_kind::mono, data, data_x, raster, id, x, y, width, height, color0, color1, 1);
}

int clist_copy_color(kx_device* dev, const std::uint8_t* data, int data_x, int raster, kx_bitmap_id id, int x,
                     int y, int width, int height) {
    const int depth = clist_dev(dev)->clist_color_info.depth;
    return copy_bits(dev, copy_kind::color, data, data_x, raster, id, x, y, width, height, kx_no_color_index,
                     kx_no_color_index, depth);
}

int clist_copy_alpha(kx_device* dev, const std::uint8_t* data, int data_x, int raster, kx_bitmap_id id, int x,
                     int y, int width, int height, kx_color_index color, int depth) {
    // The disable bit applies to depths above 1; a 1-bit alpha copy is recorded even when it is
    // set.
    if (depth > 1 && (clist_dev(dev)->disable_mask & clist_disable_copy_alpha)) return kq_error_unknownerror;
    return copy_bits(dev, copy_kind::alpha, data, data_x, raster, id, x, y, width, height, kx_no_color_index, color,
                     depth);
}

int clist_strip_tile_rectangle(kx_device* dev, const kx_strip_bitmap* tiles, int x, int y, int width, int height,
                               kx_color_index color0, kx_color_index color1, int phase_x, int phase_y) {
    kx_device_clist* cdev = clist_dev(dev);
    // Two transparent colours mean that the tile holds its own pixel colours, so it has the device
    // depth and any colour bit may occur. Otherwise it is a 1-bit mask painted with color0 and
    // color1.
    const bool colored_tile = color0 == kx_no_color_index && color1 == kx_no_color_index;
    kx_color_index used = 0;
    int depth = 1;
    if (colored_tile) {
        used = clist_all_ones(cdev);
        depth = cdev->clist_color_info.depth;
    } else {
        if (color0 != kx_no_color_index) used |= color0;
        if (color1 != kx_no_color_index) used |= color1;
    }
    const bool complex = (color0 != kx_no_color_index && !color_is_plain(color0)) ||
                         (color1 != kx_no_color_index && !color_is_plain(color1));
    if (!clip_fill(cdev, &x, &y, &width, &height)) return 0;
    if (cdev->permanent_error < 0) return cdev->permanent_error;
    return walk_bands(cdev, y, height, [&](band_state* pcls, int by, int rows) -> int {
        pcls->colors_used.color_bits |= used;
        if (complex) pcls->complexity.color_flag = 1;
        int code = lop_off(cdev, pcls);
        if (code < 0) return code;
        // A tile without an id cannot be looked up in the cache, so it goes straight to the
        // default procedure.
        bool current = tiles->id != kx_no_bitmap_id && tile_is_current(cdev, pcls, tiles->id);
        if (!current && tiles->id != kx_no_bitmap_id) {
            code = clist_change_tile(cdev, pcls, tiles, depth);
            // Memory errors go to the band's retry; a tile that cannot be
            // cached is drawn by the default procedure.
            if (code == kq_error_vmerror) return code;
            current = code >= 0;
        }
        if (current) {
            // The tile must be in place before its colours and phase are set, and all three before
            // the rectangle that uses them. The phase is sent only when it differs from the
            // band's.
            code = cmd_set_tile_colors(&cdev->writer, pcls, color0, color1);
            if (code >= 0 && (phase_x != pcls->tile_phase.x || phase_y != pcls->tile_phase.y))
                code = cmd_set_tile_phase(&cdev->writer, pcls, phase_x, phase_y);
            if (code >= 0) code = cmd_write_rect_cmd(cdev, pcls, band_op_tile_rect, x, by, width, rows);
        } else {
            code = kx_default_strip_tile_rectangle(dev, tiles, x, by, width, rows, color0, color1, phase_x, phase_y);
        }
        return code < 0 ? code : rows;
    });
}

// ---- RasterOp ----------------------------------------------------------------------------

int clist_strip_copy_rop(kx_device* dev, const std::uint8_t* sdata, int sourcex, std::uint32_t sraster,
                         kx_bitmap_id id, const kx_color_index* scolors, const kx_strip_bitmap* textures,
                         const kx_color_index* tcolors, int x, int y, int width, int height, int phase_x,
                         int phase_y, kq_logical_operation lop) {
    kx_device_clist* cdev = clist_dev(dev);
    const int rop = static_cast<int>(lop & 0xff);
    const kx_color_index all = clist_all_ones(cdev);
    // Without source data or colours the source is a constant 0.
    const kx_color_index zero_colors[2] = {0, 0};
    if (!sdata && !scolors) scolors = zero_colors;
    const kx_color_index S = scolors ? (scolors[0] | scolors[1]) : all;
    const kx_color_index T = tcolors ? (tcolors[0] | tcolors[1]) : (textures ? all : 0);
    int color_rop = rop;
    // With four or more components the operation used for the colour estimate is inverted and its
    // bits reversed, which gives its dual. For 0xfc, source OR texture, the inverse 0x03 reversed
    // is 0xc0, source AND texture. The copy operation 0xcc maps to itself. The lop sent to the
    // band is unchanged.
    if (cdev->clist_color_info.num_components >= 4) {
        const unsigned inv = static_cast<unsigned>(rop ^ 0xff);
        unsigned rev = 0;
        for (int i = 0; i < 8; ++i) rev |= ((inv >> i) & 1u) << (7 - i);
        color_rop = static_cast<int>(rev);
    }
    // Two equal source colours make the bitmap irrelevant, so the operation becomes a rectangle
    // fill and no source position has to be adjusted.
    const bool constant_source = scolors && scolors[0] == scolors[1];
    if (constant_source) {
        if (!clip_fill(cdev, &x, &y, &width, &height)) return 0;
    } else if (!clip_copy(cdev, &sdata, &sourcex, static_cast<int>(sraster), &x, &y, &width, &height,
                          cdev->cropping_min, cdev->cropping_max, &id)) {
        return 0;
    }
    if (cdev->permanent_error < 0) return cdev->permanent_error;
    // Constant 0, constant 1, plain source and plain texture are the operations that need no
    // combining of inputs; all others mark the band as slow.
    const bool slow = rop != 0 && rop != 0xff && rop != 0xcc && rop != 0xf0;
    // A texture given only by a constant colour (no bitmap) is recorded as
    // that colour.
    const bool constant_texture = tcolors && tcolors[0] == tcolors[1];
    const bool uses_texture = rop3_uses_T(rop) && (textures || constant_texture);
    kx_strip_bitmap tex{};
    if (textures) {
        // The cache finds tiles by id, so a texture without one gets a fresh id in a local copy
        // and the caller's texture is untouched. Doing this before the walk gives all bands and
        // retries the same id.
        tex = *textures;
        if (tex.id == kx_no_bitmap_id) tex.id = kq_next_ids(cdev->memory, 1);
    }
    const int tex_depth = tcolors ? 1 : cdev->clist_color_info.depth;
    const int ry = y;
    return walk_bands(cdev, y, height, [&](band_state* pcls, int by, int rows) -> int {
        const std::uint8_t* row = sdata ? sdata + static_cast<std::ptrdiff_t>(by - ry) * sraster : nullptr;
        pcls->colors_used.color_bits |= rop_proc_table[static_cast<std::size_t>(color_rop)](
                                            pcls->colors_used.color_bits, S, T) & all;
        pcls->colors_used.slow_rop |= slow;
        pcls->complexity.rop_flag |= slow;
        int code = 0;
        if (uses_texture) {
            if (constant_texture) {
                code = cmd_set_tile_colors(&cdev->writer, pcls, tcolors[0], tcolors[1]);
            } else {
                if (!tile_is_current(cdev, pcls, tex.id)) {
                    code = clist_change_tile(cdev, pcls, &tex, tex_depth);
                    if (code == kq_error_limitcheck) {
                        // Too large for the cache: one nested call per row
                        // with a one-row tile cut from the texture.
                        if (tex.rep_height <= 1 || tex.shift != 0 || tex.rep_shift != 0) return code;
                        // One id per distinct texture row is enough. With rep_height 4 and 10
                        // rows, rows 0, 4 and 8 use the same texture row and the same id, so a
                        // cached line can be used again.
                        const int count = std::min<int>(tex.rep_height, rows);
                        const std::uint64_t first_id = kq_next_ids(cdev->memory, static_cast<std::uint32_t>(count));
                        const int rw = tex.rep_width ? tex.rep_width : 1;
                        // Column of the texture that falls on x. The second modulo brings a
                        // negative remainder, from a negative phase, back into 0 to rw - 1.
                        const int n0 = static_cast<int>(((std::int64_t{phase_x} + x) % rw + rw) % rw);
                        kx_strip_bitmap line = tex;
                        std::uint32_t offset = 0;
                        int line_phase_x = phase_x;
                        // When the rectangle does not wrap around the tile, only the needed slice
                        // is cut, from a byte boundary. With rw 64, depth 1, phase 49, x 100 and
                        // width 40, n0 is 21, so offset is 2 bytes, skipped 16 and w2 45. The new
                        // phase is 40, and (40 + 100) % 45 = 5 is the wanted column in the slice.
                        if (n0 + width <= rw) {
                            offset = static_cast<std::uint32_t>(n0 * tex_depth / 8);
                            const int skipped = static_cast<int>(offset * 8 / static_cast<std::uint32_t>(tex_depth));
                            const int w2 = n0 + width - skipped;
                            line.rep_width = static_cast<std::uint16_t>(w2);
                            line.size.x = w2;
                            line.raster = static_cast<std::uint32_t>((tex_depth * w2 + 7) / 8);
                            line.shift = line.rep_shift = 0;
                            line_phase_x = ((n0 + w2 - x % w2 - skipped) % w2 + w2) % w2;
                        }
                        line.rep_height = 1;
                        line.size.y = 1;
                        // The one-row tiles cannot be cut further: if one is still too large, the
                        // nested call returns the error through the rep_height check above. The
                        // phase in y is 0 because a single row repeats onto itself.
                        ++cdev->driver_call_nesting;
                        code = 0;
                        for (int i = 0; i < rows && code >= 0; ++i) {
                            const int trow = static_cast<int>(((std::int64_t{phase_y} + by + i) % tex.rep_height +
                                                               tex.rep_height) % tex.rep_height);
                            line.data = tex.data + std::uint64_t(trow) * tex.raster + offset;
                            line.id = first_id + static_cast<std::uint64_t>(i % tex.rep_height);
                            code = clist_strip_copy_rop(dev, row ? row + static_cast<std::ptrdiff_t>(i) * sraster : nullptr,
                                                        sourcex, sraster, kx_no_bitmap_id,
                                                        scolors == zero_colors ? nullptr : scolors, &line, tcolors, x,
                                                        by + i, width, 1, line_phase_x, 0, lop);
                        }
                        --cdev->driver_call_nesting;
                        return code < 0 ? code : rows;
                    }
                    if (code < 0) return code;
                }
                // The phase matters only in a direction the tile repeats in.
                if ((tex.rep_width > 1 && phase_x != pcls->tile_phase.x) ||
                    (tex.rep_height > 1 && phase_y != pcls->tile_phase.y))
                    code = cmd_set_tile_phase(&cdev->writer, pcls, phase_x, phase_y);
                if (code >= 0)
                    code = tcolors ? cmd_set_tile_colors(&cdev->writer, pcls, tcolors[0], tcolors[1])
                                   : cmd_set_tile_colors(&cdev->writer, pcls, kx_no_color_index, kx_no_color_index);
            }
            if (code < 0) return code;
        }
        if (pcls->lop != lop) code = cmd_set_lop(&cdev->writer, pcls, lop);
        // The operation is sent before it is enabled, and both steps are skipped when the band
        // already has them. They must come before the nested drawing call, which supplies the
        // source and the rectangle.
        if (code >= 0 && pcls->lop_state == 0) code = cmd_put_enable_lop(&cdev->writer, pcls, 1);
        if (code < 0) return code;
        // lop_state -1 keeps the drawing procedures from switching it off.
        pcls->lop_state = -1;
        ++cdev->driver_call_nesting;
        if (constant_source)
            code = clist_fill_rectangle(dev, x, by, width, rows, scolors[0]);
        else if (scolors)
            code = clist_copy_mono(dev, row, sourcex, static_cast<int>(sraster), kx_no_bitmap_id, x, by, width, rows,
                                   scolors[0], scolors[1]);
        else
            code = clist_copy_color(dev, row, sourcex, static_cast<int>(sraster), id, x, by, width, rows);
        --cdev->driver_call_nesting;
        // Set back on failure too. State 1 records that the operation is still on, so a following
        // RasterOp can use it as it stands and the next ordinary fill or copy switches it off
        // through lop_off.
        pcls->lop_state = 1;
        return code < 0 ? code : rows;
    });
}

// ---- Linear colours ------------------------------------------------------------------------

int clist_fill_linear_color_trapezoid(kx_device* dev, const kx_linear_fill_attrs* fa, const kq_fixed_point* p0,
                                      const kq_fixed_point* p1, const kq_fixed_point* p2,
                                      const kq_fixed_point* p3, const frac31* c0, const frac31* c1,
                                      const frac31* c2, const frac31* c3) {
    kx_device_clist* cdev = clist_dev(dev);
    // p0 and p1 form the left edge, p2 and p3 the right one, and the colours follow the same
    // order. Bit k of color_mask therefore belongs to point k.
    cmd_trapezoid t{};
    t.left_start_x = p0->x;
    t.left_start_y = p0->y;
    t.left_end_x = p1->x;
    t.left_end_y = p1->y;
    t.right_start_x = p2->x;
    t.right_start_y = p2->y;
    t.right_end_x = p3->x;
    t.right_end_y = p3->y;
    t.options = (fa->swap_axes ? cmd_trap_swap_axes : 0) | cmd_trap_linear_color;
    t.ybot = fa->ystart;
    t.ytop = fa->yend;
    set_linear_clip(t, cdev, fa);
    const frac31* colors[4] = {c0, c1, c2, c3};
    set_linear_colors(t, cdev, colors, 4);
    return put_linear_color(cdev, t);
}

int clist_fill_linear_color_triangle(kx_device* dev, const kx_linear_fill_attrs* fa, const kq_fixed_point* p0,
                                     const kq_fixed_point* p1, const kq_fixed_point* p2, const frac31* c0,
                                     const frac31* c1, const frac31* c2) {
    kx_device_clist* cdev = clist_dev(dev);
    // The third corner takes the place of the right edge's start. The right end, ybot and ytop
    // stay zero from the initialisation; put_linear_color relies on the triangle option to take
    // the rows from the corners.
    cmd_trapezoid t{};
    t.left_start_x = p0->x;
    t.left_start_y = p0->y;
    t.left_end_x = p1->x;
    t.left_end_y = p1->y;
    t.right_start_x = p2->x;
    t.right_start_y = p2->y;
    t.options = (fa->swap_axes ? cmd_trap_swap_axes : 0) | cmd_trap_linear_color | cmd_trap_triangle;
    set_linear_clip(t, cdev, fa);
    const frac31* colors[3] = {c0, c1, c2};
    set_linear_colors(t, cdev, colors, 3);
    return put_linear_color(cdev, t);
}

// ---- Trapezoids and the page ------------------------------------------------------------

int clist_fill_trapezoid(kx_device* dev, const kq_fixed_edge* left, const kq_fixed_edge* right, fixed ybot,
                         fixed ytop, int swap_axes, const kx_device_color* pdcolor, kq_logical_operation lop) {
    kx_device_clist* cdev = clist_dev(dev);
    cmd_trapezoid t{};
    t.left_start_x = left->start.x;
    t.left_start_y = left->start.y;
    t.left_end_x = left->end.x;
    t.left_end_y = left->end.y;
    t.right_start_x = right->start.x;
    t.right_start_y = right->start.y;
    t.right_end_x = right->end.x;
    t.right_end_y = right->end.y;
    t.options = swap_axes ? cmd_trap_swap_axes : 0;
    t.ybot = ybot;
    t.ytop = ytop;
    int y0, y1;
    // As with linear colours, swapped axes make the edges' x values the device rows, running from
    // the lowest left coordinate to the highest right one.
    if (!swap_axes) {
        y0 = fixed_floor_px(ybot);
        y1 = fixed_ceil_px(ytop);
    } else {
        y0 = fixed_floor_px(std::min(left->start.x, left->end.x));
        y1 = fixed_ceil_px(std::max(right->start.x, right->end.x));
    }
    y0 = std::max(y0, cdev->cropping_min);
    y1 = std::min(y1, cdev->cropping_max);
    if (y1 <= y0) return 0;
    if (cdev->permanent_error < 0) return cdev->permanent_error;
    const int bh = cdev->page_info.band_params.BandHeight;
    // Number of bands the shape touches, handed to cmd_put_drawing_color. With band height 100 and
    // rows 250 to 349 it is 3 - 2 + 1 = 2. A missing band height gives 0, and walk_bands then
    // reports the error.
    const int walk = bh > 0 ? (y1 - 1) / bh - y0 / bh + 1 : 0;
    bool abandoned = false;
    const int code = walk_bands(cdev, y0, y1 - y0, [&](band_state* pcls, int, int rows) -> int {
        // Once the colour has been refused, the remaining bands are passed over by claiming their
        // rows, so the walk ends normally and the default procedure runs once, after it.
        if (abandoned) return rows;
        int c = cmd_put_drawing_color(cdev, pcls, pdcolor, walk);
        if (c == kq_error_unregistered) return c;
        if (c < 0 && c != kq_error_vmerror) {
            // A colour the band list cannot carry: the whole trapezoid is
            // drawn by the default procedure instead.
            abandoned = true;
            return rows;
        }
        // Memory errors from the colour skip both writes and reach walk_bands, which releases
        // memory and runs the band again. The order is colour, operation, shape, as the shape is
        // drawn with what was set before it.
        if (c >= 0) c = cmd_update_lop(&cdev->writer, pcls, lop);
        if (c >= 0) c = cmd_write_trapezoid_cmd(cdev, pcls, t);
        return c < 0 ? c : rows;
    });
    if (abandoned) return kx_default_fill_trapezoid(dev, left, right, ybot, ytop, swap_axes, pdcolor, lop);
    return code;
}

int clist_fillpage(kx_device* dev, kq_imager_state* pis, const kx_device_color* pdcolor) {
    kx_device_clist* cdev = clist_dev(dev);
    if (cdev->permanent_error < 0) return cdev->permanent_error;
    band_state* pcls = &cdev->writer.states[0];
    bool released_nothing = false;
    // The page fill does not go through walk_bands, so it has its own retry loop. Each turn begins
    // again with the colour, and it never flushes the page.
    for (;;) {
        int code = cmd_put_drawing_color(cdev, pcls, pdcolor, 0);
        if (code < 0 && code != kq_error_unregistered && code != kq_error_vmerror)
            return kx_default_fillpage(dev, pis, pdcolor);   // a colour the band list cannot carry
        if (code >= 0) code = cmd_write_page_rect_cmd(cdev, band_op_fill_rect);
        if (code >= 0) {
            // The page's colour reaches every band.
            const std::uint64_t used = cmd_drawing_colors_used(cdev, pdcolor);
            // The pure test comes first because colors.pure is meaningful for a pure colour alone.
            // Any other kind of colour sets the flag in all bands.
            const bool plain = color_is_pure(pdcolor) && color_is_plain(pdcolor->colors.pure.color);
            for (int b = 0; b < cdev->nbands; ++b) {
                band_state& s = cdev->writer.states[b];
                s.colors_used.color_bits |= used;
                if (!plain) s.complexity.color_flag = 1;
            }
            return 0;
        }
        // Retried while a memory release helps (not twice in a row for nothing).
        const int recovered = clist_VMerror_recover(cdev, code);
        if (recovered < 0 || (recovered == 0 && released_nothing)) return recovered < 0 ? recovered : code;
        released_nothing = recovered == 0;
    }
}

int clist_pattern_manage(kx_device* dev, kx_bitmap_id id, kq_pattern_instance* pinst, int query) {
    // These two queries are answered with yes here; other requests are passed on to the default
    // with their arguments unchanged.
    if (query == clist_pattern_query_shfill_doesnt_need_path || query == clist_pattern_query_handles_clip_path)
        return 1;
    return kx_default_pattern_manage(dev, id, pinst, query);
}

}  // namespace corvane
