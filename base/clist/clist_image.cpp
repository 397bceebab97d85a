// Masks and images in the band list: a mask's bitmap cached once, then
// named per band; an image's record and only the rows each band needs.
#include "base/clist/clist_image.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/clip/clip_path.h"
#include "base/clist/clist_halftone.h"
#include "base/clist/clist_state.h"
#include "base/clist/clist_tile.h"
#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/core/unique_id.h"
#include "base/color/icc_manager.h"
#include "base/color/icc_manager_cspace.h"
#include "base/color/indexed_cspace.h"
#include "base/device/device.h"
#include "base/device/rop_procs.h"
#include "base/image/image4.h"
#include "base/image/image_types.h"
#include "base/pattern/pattern_dc.h"
#include "base/state/imager_state.h"
#include "base/stream/stream.h"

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

// ---- Images ----------------------------------------------------------------------------

namespace {

// The longest begin-image record: the type's position and its parameters.
constexpr int clist_image_record_max = 257;

struct clist_image_enum : kx_image_enum_common_t {
    union {
        kq_image1_t i1;
        kq_image4_t i4;
    } image;                                // the caller's record
    kx_device_color dcolor;
    kq_int_rect rect;                       // the part drawn, in samples
    // The caller's state as the image began: other drawing between its
    // rows changes the caller's state and the writer's, and a band the
    // image reaches later must still get the image's own.
    struct {
        kq_matrix_fixed ctm;
        kq_logical_operation log_op;
        int overprint, overprint_mode, blend_mode, text_knockout;
        float opacity_alpha, shape_alpha;
        std::uint16_t alpha;
    } state;
    // The clip as the image began, its own copy sharing the caller's
    // rectangles: the caller may change its clip in place, or free it,
    // before the image's last row, and every band draws the image through
    // the clip it began with, as the page does.
    clip_path* pcpath;
    int format;
    kq_int_point support;                   // extra samples around a band's part
    int bits_per_plane;
    kq_matrix matrix;                       // image space to device space
    bool uses_color;
    std::uint8_t cs_flags;                  // colour-space record: base << 4 | 8 Indexed
    std::uint64_t cs_id;
    const kq_color_space* pcs;              // none for masks
    int ymin, ymax;                         // device rows the image may touch
    std::uint64_t color_bits;
    bool slow_rop;
    std::uint8_t record[clist_image_record_max];
    int record_length;
    int y;                                  // next row to be given
    int width, height;                      // of the whole image
    bool is_mask;
};

const kq_struct_type_t st_clist_image_enum = kq_make_struct_type<clist_image_enum>("clist_image_enum");

int clist_image_plane_data(kx_image_enum_common_t* info, const kx_image_plane* planes, int height, int* rows_used);
int clist_image_end_image(kx_image_enum_common_t* info, int draw_last);

const kx_image_procs_table clist_image_enum_procs = {clist_image_plane_data, clist_image_end_image, nullptr,
                                                     nullptr};

// Frees the enumerator and its copy of the clip.
void clist_image_free(kx_image_enum_common_t** pinfo) {
    auto* e = static_cast<clist_image_enum*>(*pinfo);
    if (e && e->pcpath) kx_cpath_free(e->pcpath, "clist_image_free(clip)");
    kx_image_free_enum(pinfo);
}

bool matrix_is_axis_aligned(const kq_matrix& m) { return (m.xy == 0 && m.yx == 0) || (m.xx == 0 && m.yy == 0); }

// Whether the image matrix lets the image be recorded: not shrunk below a
// device pixel per sample, not nearly singular, and either axis-aligned or
// close enough to it (skew ratio outside 0.2 .. 5).
bool matrix_is_bandable(const kq_matrix& m, bool rect_only) {
    constexpr double unit = 0.99999f;   // 0.9999899864196777
    if (rect_only) return matrix_is_axis_aligned(m);
    const double xx = m.xx, xy = m.xy, yx = m.yx, yy = m.yy;
    if (std::fabs(xx * yy - xy * yx) < 0.001) return false;
    if (xy == 0 && yx == 0) return std::fabs(xx) >= unit && std::fabs(yy) >= unit;
    if (xx == 0 && yy == 0) return std::fabs(xy) >= unit && std::fabs(yx) >= unit;
    if (xx * xx + xy * xy < unit || yx * yx + yy * yy < unit) return false;
    const double ratio = (std::fabs(xx) + std::fabs(yy)) / (std::fabs(xy) + std::fabs(yx));
    return ratio < 0.2 || ratio > 5;
}

// The device box of the samples rect grown by support, rounded outwards.
kq_int_rect image_device_box(const clist_image_enum* e) {
    const kq_rect src{{static_cast<double>(e->rect.p.x - e->support.x), static_cast<double>(e->rect.p.y - e->support.y)},
                      {static_cast<double>(e->rect.q.x + e->support.x), static_cast<double>(e->rect.q.y + e->support.y)}};
    kq_rect dev{};
    kq_bbox_transform(&src, &e->matrix, &dev);
    return kq_int_rect{{static_cast<int>(std::floor(std::max(dev.p.x, -1e9))), static_cast<int>(std::floor(std::max(dev.p.y, -1e9)))},
                       {static_cast<int>(std::ceil(std::min(dev.q.x, 1e9))), static_cast<int>(std::ceil(std::min(dev.q.y, 1e9)))}};
}

void box_merge_point(kq_int_rect* box, double x, double y) {
    const int fx = static_cast<int>(std::floor(x)), cx = static_cast<int>(std::ceil(x));
    const int fy = static_cast<int>(std::floor(y)), cy = static_cast<int>(std::ceil(y));
    if (fx < box->p.x) box->p.x = fx;
    if (cx > box->q.x) box->q.x = cx;
    if (fy < box->p.y) box->p.y = fy;
    if (cy > box->q.y) box->q.y = cy;
}

// The colour-space record of an image's space: false when the band list
// cannot carry the space.  An ICC-based space (the base, for Indexed) is
// named by its profile's hash, component count and Lab flag.
bool image_color_space_record(const kq_color_space* pcs, std::uint8_t* flags, cmd_color_space_record* r) {
    *r = cmd_color_space_record{};
    const kq_color_space* base = pcs;
    const bool indexed = kq_color_space_get_index(pcs) == kq_color_space_index_Indexed;
    if (indexed) base = kq_cspace_base_space(pcs);
    if (!base) return false;
    const int base_index = kq_color_space_get_index(base);
    const bool device_space = base_index == kq_color_space_index_DeviceGray ||
                              base_index == kq_color_space_index_DeviceRGB ||
                              base_index == kq_color_space_index_DeviceCMYK;
    // A device space goes as itself (the reader's new device space carries
    // the same default profile); a space built on a profile goes by hash.
    if (!device_space && base->icc_profile) {
        kqicc_profile* profile = base->icc_profile;
        r->base = cmd_cspace_icc;
        r->icc_hash = kqicc_profile_hash(profile);
        r->icc_components = profile->channels_in;
        r->icc_is_lab = profile->lab_flag;
        r->base_components = profile->channels_in;
        if (r->base_components < 1 || r->base_components > 4) return false;
    } else {
        switch (kq_color_space_get_index(base)) {
            case kq_color_space_index_DeviceGray: r->base = cmd_cspace_gray; r->base_components = 1; break;
            case kq_color_space_index_DeviceRGB: r->base = cmd_cspace_rgb; r->base_components = 3; break;
            case kq_color_space_index_DeviceCMYK: r->base = cmd_cspace_cmyk; r->base_components = 4; break;
            default: return false;
        }
    }
    if (indexed) {
        const kq_indexed_params& ip = pcs->params.indexed;
        if (ip.hival < 0 || ip.hival > 4095) return false;
        const auto count = static_cast<std::uint32_t>((ip.hival + 1) * r->base_components);
        if (ip.use_proc) {
            const kq_indexed_map* map = ip.lookup.map;
            if (!map || !map->values || map->num_values < count) return false;
            r->use_proc = true;
            r->lookup = reinterpret_cast<const std::uint8_t*>(map->values);
        } else {
            if (!ip.lookup.table || ip.table_size < count) return false;
            r->lookup = ip.lookup.table;
        }
        r->indexed = true;
        r->hival = static_cast<std::uint32_t>(ip.hival);
    }
    *flags = static_cast<std::uint8_t>(r->base << 4 | (indexed ? 8 : 0) | (r->use_proc ? 4 : 0));
    return true;
}

// The items of the writer's state an image needs that differ from it: the
// copy takes them and their known bits are returned.
std::uint32_t clist_image_unknowns(kx_device_clist* cdev, const clist_image_enum* e) {
    kq_imager_state& c = cdev->imager_state;
    const auto* pis = &e->state;
    std::uint32_t unknown = 0;
    const kq_matrix_fixed& m = pis->ctm;
    if (c.ctm.xx != m.xx || c.ctm.xy != m.xy || c.ctm.yx != m.yx || c.ctm.yy != m.yy || c.ctm.tx != m.tx ||
        c.ctm.ty != m.ty) {
        c.ctm = m;
        unknown |= known_ctm;
    }
    if (e->pcs && (cdev->color_space_id != e->cs_id || cdev->color_space_flags != e->cs_flags)) {
        cdev->color_space_id = e->cs_id;
        cdev->color_space_flags = e->cs_flags;
        unknown |= known_image;
    }
    if (cmd_check_clip_path(cdev, e->pcpath)) unknown |= known_clip;
    return unknown | cmd_check_compositing_known(c, *pis);
}

int put_color_space(kx_device_clist* cdev, band_state* pcls, const clist_image_enum* e) {
    cmd_color_space_record r{};
    std::uint8_t flags = 0;
    if (!image_color_space_record(e->pcs, &flags, &r)) return kq_error_unregistered;
    const std::uint32_t size = 1 + cmd_size_color_space(r);
    std::uint8_t* dp = cmd_put_op(&cdev->writer, pcls, size);
    if (!dp) return cdev->writer.error_code;
    *dp = band_op_color_space;
    const int n = cmd_encode_color_space(dp + 1, r);
    if (n < 0) return n;
    return cmd_check_written(dp, dp + 1 + n, size);
}

// The end command in every band that began the image.
int write_image_end_all(kx_device_clist* cdev, clist_image_enum* e) {
    const int bh = cdev->page_info.band_params.BandHeight;
    int first_error = 0;
    for (int b = std::max(e->ymin, 0) / bh; b < cdev->nbands && b * bh < e->ymax; ++b) {
        band_state* pcls = &cdev->writer.states[b];
        if (!(pcls->known & known_image)) continue;
        std::uint8_t* dp = cmd_put_op(&cdev->writer, pcls, 2);
        if (!dp && cdev->writer.error_is_retryable) {
            ++cdev->writer.ignore_lo_mem_warnings;
            dp = cmd_put_op(&cdev->writer, pcls, 2);
            --cdev->writer.ignore_lo_mem_warnings;
        }
        if (!dp) {
            if (first_error == 0) first_error = cdev->writer.error_code < 0 ? cdev->writer.error_code : kq_error_vmerror;
            continue;
        }
        dp[0] = band_op_image_data;
        dp[1] = 0;
        pcls->known &= ~known_image;
    }
    return first_error;
}

// Begins the image in a band that has not got it: state, colour space,
// clipping, raster operation, colour, then the begin command.
int begin_in_band(kx_device_clist* cdev, clist_image_enum* e, band_state* pcls, const kq_int_rect& entire, int walk) {
    // Drawing between the image's rows may have left the writer's state on
    // its own values: the image's come back (and every band that knew the
    // others learns them again).
    if (const std::uint32_t moved = clist_image_unknowns(cdev, e) & ~known_image) cmd_clear_known(cdev, moved);
    int code = cmd_write_unknown(cdev, pcls, e->pcpath ? known_for_image : known_for_image & ~known_clip);
    if (code < 0) return code;
    if (e->pcs && (code = put_color_space(cdev, pcls, e)) < 0) return code;
    if (e->pcpath && pcls->clip_state == 0) code = cmd_put_enable_clip(&cdev->writer, pcls, 1);
    if (!e->pcpath && pcls->clip_state == 1) code = cmd_put_enable_clip(&cdev->writer, pcls, 0);
    if (code < 0) return code;
    if ((code = cmd_update_lop(&cdev->writer, pcls, e->state.log_op)) < 0) return code;
    if (e->uses_color && (code = cmd_put_drawing_color(cdev, pcls, &e->dcolor, walk)) < 0) return code;
    const bool whole = entire.p.x == 0 && entire.p.y == 0 && entire.q.x == e->width && entire.q.y == e->height;
    std::uint8_t insets[4 * cmd_max_w_size];
    std::uint8_t* ip = insets;
    if (!whole) {
        const cmd_image_rect r{static_cast<std::uint32_t>(entire.p.x), static_cast<std::uint32_t>(entire.p.y),
                               static_cast<std::uint32_t>(e->width - entire.q.x),
                               static_cast<std::uint32_t>(e->height - entire.q.y)};
        ip = cmd_put_image_rect(r, insets);
    }
    const auto size = static_cast<std::uint32_t>(1 + e->record_length + (ip - insets));
    std::uint8_t* dp = cmd_put_op(&cdev->writer, pcls, size);
    if (!dp) return cdev->writer.error_code;
    dp[0] = whole ? band_op_image : band_op_image_rect;
    std::memcpy(dp + 1, e->record, static_cast<std::size_t>(e->record_length));
    std::memcpy(dp + 1 + e->record_length, insets, static_cast<std::size_t>(ip - insets));
    pcls->known |= known_image;
    return 0;
}

}  // namespace

bool image_band_box(kx_device* dev, const kx_image_enum_common_t* info, int y, int rows, kq_int_rect* box) {
    const auto* e = static_cast<const clist_image_enum*>(info);
    kq_fixed_rect clip{};
    dev->procs.get_clipping_box(dev, &clip);
    const double bx0 = (std::int64_t{clip.p.x} - 128) / 256.0, bx1 = (std::int64_t{clip.q.x} + 128) / 256.0;
    const double by0 = (std::max<std::int64_t>(clip.p.y, std::int64_t{y} * 256) - 128) / 256.0;
    const double by1 = (std::min<std::int64_t>(clip.q.y, (std::int64_t{y} + rows) * 256) + 128) / 256.0;
    const double rx0 = e->rect.p.x, ry0 = e->rect.p.y, rx1 = e->rect.q.x, ry1 = e->rect.q.y;
    kq_int_rect r{};
    if (matrix_is_axis_aligned(e->matrix)) {
        const kq_rect dbox{{bx0, by0}, {bx1, by1}};
        kq_rect sbox{};
        if (kq_bbox_transform_inverse(&dbox, &e->matrix, &sbox) < 0) return false;
        r.p.x = static_cast<int>(std::floor(std::max(sbox.p.x, rx0)));
        r.p.y = static_cast<int>(std::floor(std::max(sbox.p.y, ry0)));
        r.q.x = static_cast<int>(std::ceil(std::min(sbox.q.x, rx1)));
        r.q.y = static_cast<int>(std::ceil(std::min(sbox.q.y, ry1)));
    } else {
        // The band's corners in image space, the image's corners in the
        // band, and where the band's edges cross the image's.
        r = kq_int_rect{{INT32_MAX, INT32_MAX}, {INT32_MIN, INT32_MIN}};
        const double dc[4][2] = {{bx0, by0}, {bx1, by0}, {bx1, by1}, {bx0, by1}};
        kq_point ic[4];
        for (int i = 0; i < 4; ++i)
            if (kq_point_transform_inverse(dc[i][0], dc[i][1], &e->matrix, &ic[i]) < 0) return false;
        const double sc[4][2] = {{rx0, ry0}, {rx1, ry0}, {rx1, ry1}, {rx0, ry1}};
        for (const auto& c : sc) {
            const double dx = c[0] * e->matrix.xx + c[1] * e->matrix.yx + e->matrix.tx;
            const double dy = c[0] * e->matrix.xy + c[1] * e->matrix.yy + e->matrix.ty;
            if (dx >= bx0 && dx <= bx1 && dy >= by0 && dy <= by1) box_merge_point(&r, c[0], c[1]);
        }
        for (int i = 0; i < 4; ++i) {
            const kq_point a = ic[i], b = ic[(i + 1) % 4];
            if (a.x >= rx0 && a.x <= rx1 && a.y >= ry0 && a.y <= ry1) box_merge_point(&r, a.x, a.y);
            for (const double xe : {rx0, rx1}) {
                if (a.x == b.x) continue;
                const double t = (xe - a.x) / (b.x - a.x);
                if (t < 0 || t > 1) continue;
                const double yv = a.y + t * (b.y - a.y);
                if (yv >= ry0 && yv <= ry1) box_merge_point(&r, xe, yv);
            }
            for (const double ye : {ry0, ry1}) {
                if (a.y == b.y) continue;
                const double t = (ye - a.y) / (b.y - a.y);
                if (t < 0 || t > 1) continue;
                const double xv = a.x + t * (b.x - a.x);
                if (xv >= rx0 && xv <= rx1) box_merge_point(&r, xv, ye);
            }
        }
        if (r.p.x > r.q.x) return false;
    }
    r.p.x = std::max(r.p.x - e->support.x, e->rect.p.x);
    r.p.y = std::max(r.p.y - e->support.y, e->rect.p.y);
    r.q.x = std::min(r.q.x + e->support.x, e->rect.q.x);
    r.q.y = std::min(r.q.y + e->support.y, e->rect.q.y);
    *box = r;
    return r.p.x < r.q.x && r.p.y < r.q.y;
}

int clist_begin_typed_image(kx_device* dev, const kq_imager_state* pis, const kq_matrix* pmat,
                            const kq_image_common_t* pic, const kq_int_rect* prect, const kx_device_color* pdcolor,
                            const clip_path* pcpath, kq_memory_t* mem, kx_image_enum_common_t** pinfo) {
    kx_device_clist* cdev = clist_dev(dev);
    auto use_default = [&]() {
        return kx_default_begin_typed_image(dev, pis, pmat, pic, prect, pdcolor, pcpath, mem, pinfo);
    };
    const int type = pic->type ? pic->type->index : 0;
    if (kq_debug_c('`') || (type != 1 && type != 4) || pmat || !pis) return use_default();
    const auto* pim = static_cast<const kq_pixel_image_t*>(pic);
    const bool is_mask = type == 1 && static_cast<const kq_image1_t*>(pic)->ImageMask;
    if (type == 1 && static_cast<const kq_image1_t*>(pic)->Alpha) return use_default();
    // With object tags on, a colour image's pixels take the current tag when
    // their colours are mapped; played back, they would take the tag of the
    // page's last drawing (and threads would share it).  Such an image is
    // drawn now, while its own tag is current.
    if (!is_mask && kq_current_object_tag(dev->memory) != 0) return use_default();
    auto* e = static_cast<clist_image_enum*>(kq_alloc_struct(mem, &st_clist_image_enum, "clist_begin_typed_image"));
    if (!e) return kq_error_vmerror;
    std::memset(static_cast<void*>(e), 0, sizeof(*e));
    e->memory = mem;
    auto give_up = [&]() {
        kx_image_enum_common_t* info = e;
        kx_image_free_enum(&info);
        return use_default();
    };
    const kq_color_space* pcs = is_mask ? nullptr : pim->ColorSpace;
    int num_components = 1;
    if (pcs) {
        const bool indexed = kq_color_space_get_index(pcs) == kq_color_space_index_Indexed;
        num_components = indexed ? 1 : kq_color_space_num_components(pcs);
    }
    if (kx_image_enum_common_init(e, pim, &clist_image_enum_procs, dev, num_components, pim->format) < 0)
        return give_up();
    if ((cdev->disable_mask & clist_disable_hl_image) || cdev->image_enum_id != 0) return give_up();
    if (pcs) {
        cmd_color_space_record r{};
        if (!image_color_space_record(pcs, &e->cs_flags, &r)) return give_up();
    }
    for (int i = 1; i < e->plane_count; ++i)
        if (e->plane_bits[i] != e->plane_bits[0]) return give_up();
    // Image space to device space.
    kq_matrix inv{}, mat{};
    const kq_matrix ctm = pis->ctm;
    if (kq_matrix_invert(&pim->ImageMatrix, &inv) < 0 || kq_matrix_multiply(&inv, &ctm, &mat) < 0) return give_up();
    if (!matrix_is_bandable(mat, (cdev->disable_mask & clist_disable_nonrect_hl_image) != 0)) return give_up();
    // The colour.
    const int rop = static_cast<int>(pis->log_op & 0xff);
    // A pattern that paints only where its tile does clips the image under
    // every operation but plain source copy, whether or not the image is
    // combined with it, as direct drawing does (the texture device fills
    // through the tile), so it travels with the image.
    e->uses_color = is_mask || (pim->combine_with_color && rop3_uses_T(rop)) ||
                    ((pis->log_op & 0x3ff) != 204 && kx_dc_pattern_limits_drawing(pdcolor));
    // Only pure colours travel with an image: a band-list pattern tile is
    // not written into another band list (its fills take the default road).
    if (e->uses_color && !color_is_pure(pdcolor)) return give_up();
    e->bits_per_plane = e->plane_bits[0];
    const std::uint64_t bytes_per_row =
        (std::uint64_t{static_cast<std::uint32_t>(e->bits_per_plane)} * static_cast<std::uint32_t>(pim->Width) + 7) / 8 *
        static_cast<std::uint32_t>(e->plane_count);
    if (static_cast<std::uint64_t>(cdev->writer.cend - cdev->writer.cbuf) < std::max<std::uint64_t>(1, bytes_per_row) + 50)
        return give_up();
    e->width = pim->Width;
    e->height = pim->Height;
    e->rect = prect ? *prect : kq_int_rect{{0, 0}, {pim->Width, pim->Height}};
    if (e->rect.p.x < 0 || e->rect.p.y < 0 || e->rect.q.x > pim->Width || e->rect.q.y > pim->Height ||
        e->rect.p.x > e->rect.q.x || e->rect.p.y > e->rect.q.y)
        return give_up();
    e->support = pim->Interpolate ? kq_int_point{9, 9} : kq_int_point{0, 0};
    e->matrix = mat;
    const kq_int_rect dbox = image_device_box(e);
    if ((cdev->disable_mask & clist_disable_complex_clip) &&
        !check_rect_for_trivial_clip(pcpath, dbox.p.x, dbox.p.y, dbox.q.x, dbox.q.y))
        return give_up();
    // The record: the type's position in the table, then its parameters.
    int position = -1;
    for (int i = 0; i < kx_image_type_table_count; ++i)
        if (kx_image_type_table[i] == pic->type) position = i;
    if (position < 0 || !pic->type->sput) return give_up();
    stream s;
    s_init(&s, mem);
    swrite_string(&s, e->record + 1, clist_image_record_max - 1);
    kq_color_space* put_cs = nullptr;
    const int sput = pic->type->sput(pic, &s, &put_cs);
    const std::int64_t written = stell(&s);
    if (sput < 0 || written <= 0 || written >= clist_image_record_max - 1) return give_up();
    e->record[0] = static_cast<std::uint8_t>(position);
    e->record_length = static_cast<int>(1 + written);

    if (type == 4)
        e->image.i4 = *static_cast<const kq_image4_t*>(pic);
    else
        e->image.i1 = *static_cast<const kq_image1_t*>(pic);
    e->dcolor = *pdcolor;
    e->state = {pis->ctm,          pis->log_op,        pis->overprint,   pis->overprint_mode, pis->blend_mode,
                pis->text_knockout, pis->opacity_alpha, pis->shape_alpha, pis->alpha};
    e->format = pim->format;
    e->pcs = pcs;
    e->cs_id = pcs ? pcs->id : 0;
    e->is_mask = is_mask;
    e->color_bits = is_mask ? 0 : ~std::uint64_t{0};
    e->slow_rop = cmd_slow_rop(dev, pis->log_op, e->uses_color ? pdcolor : nullptr);
    e->ymin = static_cast<int>(std::max<double>(0, std::floor(dbox.p.y - 0.51)));
    e->ymax = static_cast<int>(std::min<double>(cdev->height, std::ceil(dbox.q.y + 0.51)));
    e->y = e->rect.p.y;
    if (pcs && (e->cs_flags >> 4) == cmd_cspace_icc) {
        const kq_color_space* base =
            kq_color_space_get_index(pcs) == kq_color_space_index_Indexed ? kq_cspace_base_space(pcs) : pcs;
        const int code = clist_icc_addentry(cdev, kqicc_profile_hash(base->icc_profile), base->icc_profile);
        if (code < 0) return give_up();
    }
    // The band renders a colour image's samples as the page does: through
    // the state's halftone and colour maps, which go to every band first.
    if (!is_mask) {
        const int code = cmd_put_color_mapping(cdev, pis);
        if (code < 0) {
            kx_image_enum_common_t* info = e;
            kx_image_free_enum(&info);
            return code;
        }
    }
    if (pcpath) {
        // A clip in caller storage moves its rectangles into a shared list
        // (the region stays as it is) to be shared; the copy keeps the id.
        e->pcpath = kx_cpath_alloc(mem, "clist_begin_typed_image(clip)");
        const int code = e->pcpath ? kx_cpath_assign_preserve(e->pcpath, const_cast<clip_path*>(pcpath))
                                   : kq_error_vmerror;
        if (code < 0) {
            kx_image_enum_common_t* info = e;
            clist_image_free(&info);
            return code;
        }
    }
    cmd_clear_known(cdev, clist_image_unknowns(cdev, e) | known_image);
    cdev->image_enum_id = e->id;
    *pinfo = e;
    return 0;
}

namespace {

int clist_image_plane_data(kx_image_enum_common_t* info, const kx_image_plane* planes, int height, int* rows_used) {
    auto* e = static_cast<clist_image_enum*>(info);
    auto* cdev = clist_dev(e->device);
    const int first = e->y;
    *rows_used = 0;
    for (int i = 1; i < e->plane_count; ++i)
        if (planes[i].data_x != planes[0].data_x) return kq_error_rangecheck;
    const int rows = std::min(height, e->rect.q.y - e->y);
    if (rows <= 0) return e->y >= e->rect.q.y ? 1 : 0;
    const kq_rect src{{static_cast<double>(e->rect.p.x - e->support.x), static_cast<double>(e->y - e->support.y)},
                      {static_cast<double>(e->rect.q.x + e->support.x),
                       static_cast<double>(e->y + rows + e->support.y)}};
    kq_rect dev{};
    kq_bbox_transform(&src, &e->matrix, &dev);
    e->y += rows;
    const int bh = cdev->page_info.band_params.BandHeight;
    const int ry0 = std::max(static_cast<int>(std::max(std::floor(dev.p.y), -1e9)) - 2, e->ymin);
    int ry1 = std::min(static_cast<int>(std::min(std::ceil(dev.q.y), 1e9)) + 2, e->ymax);
    int code = 0;
    if (ry0 < ry1 && bh > 0) {
        ry1 = std::min((ry1 + bh - 1) / bh * bh, cdev->height);
        if (cdev->permanent_error < 0) return cdev->permanent_error;
        const int walk = (ry1 - 1) / bh - ry0 / bh + 1;
        const int m = [&] {
            switch (e->bits_per_plane & 7) {
                case 0: return 1;
                case 2: case 6: return 4;
                case 4: return 2;
                default: return 8;
            }
        }();
        for (int by = ry0 / bh * bh; by < ry1 && code >= 0; by += bh) {
            band_state* pcls = &cdev->writer.states[by / bh];
            kq_int_rect ibox{}, entire{};
            const int rows_here = std::min(bh, cdev->height - by);
            if (!image_band_box(cdev, e, by, rows_here, &ibox)) continue;
            const int ey0 = std::max(by, e->ymin), ey1 = std::min(by + rows_here, e->ymax);
            if (ey1 <= ey0 || !image_band_box(cdev, e, ey0, ey1 - ey0, &entire)) continue;
            pcls->colors_used.color_bits |= e->color_bits;
            pcls->colors_used.slow_rop |= e->slow_rop;
            pcls->complexity.rop_flag |= pcls->colors_used.slow_rop;
            pcls->complexity.color_flag = 1;
            if (!(pcls->known & known_image)) {
                if ((code = begin_in_band(cdev, e, pcls, entire, walk)) < 0) break;
            }
            // The rows this band needs, from its first sample on.
            const int iy0 = std::max(ibox.p.y, first), iy1 = std::min(ibox.q.y, e->y);
            if (iy1 <= iy0) continue;
            const std::int64_t skip_samples_total = std::int64_t{planes[0].data_x} + (entire.p.x - e->rect.p.x);
            const std::int64_t skip = skip_samples_total / m * m;
            const int data_x = static_cast<int>(skip_samples_total - skip);
            const std::uint64_t bits = static_cast<std::uint32_t>(e->bits_per_plane);
            const std::uint64_t bytes_per_plane =
                (bits * static_cast<std::uint64_t>(data_x + (entire.q.x - entire.p.x)) + 7) / 8;
            const std::uint64_t row_bytes = std::max<std::uint64_t>(1, bytes_per_plane * static_cast<std::uint32_t>(e->plane_count));
            const int rows_per_cmd = static_cast<int>(std::max<std::uint64_t>(1, 4046 / row_bytes));
            const std::uint64_t byte_offset = bits * static_cast<std::uint64_t>(skip) / 8;
            for (int r0 = iy0; r0 < iy1 && code >= 0; r0 += rows_per_cmd) {
                const int n = std::min(rows_per_cmd, iy1 - r0);
                if (data_x != 0 && (code = cmd_put_set_data_x(cdev, pcls, data_x)) < 0) break;
                std::uint8_t head[1 + 2 * cmd_max_w_size];
                head[0] = band_op_image_data;
                std::uint8_t* hp = cmd_put_w(static_cast<std::uint32_t>(n), head + 1);
                hp = cmd_put_w(static_cast<std::uint32_t>(bytes_per_plane), hp);
                const std::uint64_t size = static_cast<std::uint64_t>(hp - head) +
                                           std::uint64_t{static_cast<std::uint32_t>(n)} * row_bytes;
                if (size > UINT32_MAX / 2) {
                    code = kq_error_limitcheck;
                    break;
                }
                std::uint8_t* dp = cmd_put_op(&cdev->writer, pcls, static_cast<std::uint32_t>(size));
                if (!dp) {
                    code = cdev->writer.error_code < 0 ? cdev->writer.error_code : kq_error_vmerror;
                    break;
                }
                std::memcpy(dp, head, static_cast<std::size_t>(hp - head));
                std::uint8_t* out = dp + (hp - head);
                for (int pl = 0; pl < e->plane_count; ++pl) {
                    const std::uint8_t* row = planes[pl].data + byte_offset +
                                              static_cast<std::uint64_t>(r0 - first) * planes[pl].raster;
                    for (int k = 0; k < n; ++k, row += planes[pl].raster, out += bytes_per_plane)
                        std::memcpy(out, row, static_cast<std::size_t>(bytes_per_plane));
                }
            }
        }
    }
    if (code < 0) return code;
    *rows_used = e->y - first;
    return e->y >= e->rect.q.y ? 1 : 0;
}

int clist_image_end_image(kx_image_enum_common_t* info, int) {
    auto* e = static_cast<clist_image_enum*>(info);
    auto* cdev = clist_dev(e->device);
    ++cdev->driver_call_nesting;
    const int code = write_image_end_all(cdev, e);
    --cdev->driver_call_nesting;
    cdev->image_enum_id = 0;
    clist_image_free(&info);
    return code;
}

}  // namespace

}  // namespace corvane
