// Band-list playback of images: the begin commands rebuild the image's
// record (with the colour space the band last received) and begin it on
// the band device, the data commands feed it the rows the band was given,
// and a data command of no rows ends it.
#include <algorithm>
#include <cstring>
#include <new>

#include "base/clist/clist_image.h"
#include "base/clist/clist_playback.h"
#include "base/clip/clip_path.h"
#include "base/color/icc_manager.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/image/image4.h"
#include "base/image/image_enum.h"
#include "base/image/image_types.h"
#include "base/stream/stream.h"

namespace corvane {

struct playback_images {
    kx_image_enum_common_t* penum = nullptr;
    union {
        kq_image1_t i1;
        kq_image4_t i4;
    } image;
    int plane_count = 0;
    int row_samples = 0;   // the width of the rectangle the band draws
    // The open image's clip: it shares the band clip's rectangles, so that a
    // clip region that follows (which rebuilds the band's clip in place)
    // leaves the rectangles the image's clipping device walks as they were.
    clip_path* clip = nullptr;
};

namespace {

// Room for any begin record: the longest the writer makes and its insets.
constexpr std::uint64_t clist_image_begin_bytes = 257 + 4 * cmd_max_w_size;

playback_images* images_of(playback_state* pst) {
    if (pst->images) return pst->images;
    void* raw = kq_alloc_bytes(pst->mem, sizeof(playback_images), "clist_playback_band(images)");
    if (!raw) return nullptr;
    pst->images = ::new (raw) playback_images{};
    return pst->images;
}

int bad_image_op(playback_state* pst, playback_buffer* cbuf, std::uint8_t op, const std::uint8_t* at) {
    return clist_playback_bad_op(pst, cbuf, op, at, kq_error_rangecheck);
}

void drop_image_clip(playback_images* pi) {
    if (pi->clip) kx_cpath_free(pi->clip, "clist_playback_band(image clip)");
    pi->clip = nullptr;
}

// Ends the open image (if any) and frees its clip; the end's result.
int end_open_image(playback_images* pi, bool draw_last) {
    kx_image_enum_common_t* penum = pi->penum;
    pi->penum = nullptr;
    pi->plane_count = 0;
    pi->row_samples = 0;
    const int code = penum ? kx_image_end(penum, draw_last ? 1 : 0) : 0;
    drop_image_clip(pi);
    return code;
}

// An image in a plain device space (one that carries no profile) converts
// with the default profile of its kind when its renderer goes through the
// colour engine, as on the page it was recorded from.  A band's imager
// state starts with an empty profile manager: the default an image needs
// is loaded the first time such an image begins in the band.
int ensure_default_profile(kq_imager_state* pis, const kq_color_space* pcs) {
    kqicc_manager* manager = pis->icc_manager;
    if (!pcs || pcs->icc_profile || !manager) return 0;
    switch (kq_color_space_get_index(pcs)) {
        case kq_color_space_index_DeviceGray:
            return manager->gray_default ? 0 : kqicc_manager_load_default(manager, kqicc_match_default_gray);
        case kq_color_space_index_DeviceRGB:
            return manager->rgb_default ? 0 : kqicc_manager_load_default(manager, kqicc_match_default_rgb);
        case kq_color_space_index_DeviceCMYK:
            return manager->cmyk_default ? 0 : kqicc_manager_load_default(manager, kqicc_match_default_cmyk);
        default: return 0;
    }
}

int read_begin_image(playback_state* pst, playback_images* pi, playback_buffer* cbuf, std::uint8_t op,
                     const std::uint8_t** pptr) {
    const std::uint8_t* p = *pptr;
    int code = 0;
    if (static_cast<std::uint64_t>(cbuf->end - p) < clist_image_begin_bytes && cbuf->end_status >= 0) {
        code = top_up_cbuf(cbuf, &p);
        if (code < 0) return code;
    }
    const std::uint8_t* at = p - 1;
    if (p >= cbuf->end || *p >= kx_image_type_table_count) return bad_image_op(pst, cbuf, op, at);
    const kq_image_type_record* type = kx_image_type_table[*p++];
    if (!type->sget || (type != &kq_image_type_1 && type != &kq_image_type_mask1 && type != &kq_image_type_4))
        return bad_image_op(pst, cbuf, op, at);
    end_open_image(pi, false);
    std::memset(static_cast<void*>(&pi->image), 0, sizeof(pi->image));
    stream s;
    s_init(&s, pst->mem);
    sread_string(&s, p, static_cast<std::uint32_t>(cbuf->end - p));
    code = type->sget(&pi->image.i1, &s, pst->color_space);
    const std::int64_t used = stell(&s);
    if (code < 0 || used < 0 || used > cbuf->end - p) return bad_image_op(pst, cbuf, op, at);
    p += used;
    const kq_pixel_image_t& pim = pi->image.i1;
    kq_int_rect rect{{0, 0}, {pim.Width, pim.Height}};
    if (op == band_op_image_rect) {
        cmd_image_rect r{};
        p = cmd_get_image_rect(p, cbuf->end, &r);
        if (!p) return bad_image_op(pst, cbuf, op, at);
        const std::int64_t x1 = std::int64_t{pim.Width} - r.width_minus_x1;
        const std::int64_t y1 = std::int64_t{pim.Height} - r.height_minus_y1;
        if (r.x0 > x1 || r.y0 > y1 || x1 < 0 || y1 < 0) return bad_image_op(pst, cbuf, op, at);
        rect = kq_int_rect{{static_cast<int>(r.x0), static_cast<int>(r.y0)}, {static_cast<int>(x1), static_cast<int>(y1)}};
    }
    *pptr = p;
    if (!pst->drawing) return 0;
    pst->imager.object_tag = 4;   // image
    const bool mask = type == &kq_image_type_mask1 || (type == &kq_image_type_1 && pi->image.i1.ImageMask);
    if (!mask && (code = ensure_default_profile(&pst->imager, pim.ColorSpace)) < 0) return code;
    kx_device* tdev = pst->tdev;
    // A clip region is recorded as rectangles and paths only: an image
    // inside one would draw on the accumulator, which goes at the region's end.
    if (kx_image_is_fill_accumulator(tdev)) return bad_image_op(pst, cbuf, op, at);
    if (pst->active_clip) {
        pi->clip = kx_cpath_alloc(pst->mem, "clist_playback_band(image clip)");
        if (!pi->clip) return kq_error_vmerror;
        // The active clip is the band's own (the playback's to change).
        if ((code = kx_cpath_assign_preserve(pi->clip, const_cast<clip_path*>(pst->active_clip))) < 0) {
            drop_image_clip(pi);
            return code;
        }
    }
    code = tdev->procs.begin_typed_image(tdev, &pst->imager, nullptr, &pi->image.i1, &rect, &pst->dev_color,
                                         pi->clip, pst->mem, &pi->penum);
    if (code < 0) {
        pi->penum = nullptr;
        drop_image_clip(pi);
        return code;
    }
    pi->plane_count = pi->penum ? pi->penum->plane_count : 0;
    pi->row_samples = rect.q.x - rect.p.x;
    return 0;
}

// The bytes a row of each plane takes: the rectangle's samples from data_x
// on, as the writer stores them.
std::uint64_t plane_row_bytes(const playback_images* pi, int data_x) {
    std::uint64_t bits = 0;
    for (int i = 0; i < pi->plane_count && i < kq_image_max_planes; ++i)
        bits = std::max<std::uint64_t>(bits, static_cast<std::uint32_t>(std::max(pi->penum->plane_bits[i], 0)));
    return (bits * (static_cast<std::uint64_t>(static_cast<std::uint32_t>(data_x)) +
                    static_cast<std::uint32_t>(pi->row_samples)) + 7) / 8;
}

int read_image_data(playback_state* pst, playback_images* pi, playback_buffer* cbuf, std::uint8_t op,
                    const std::uint8_t** pptr) {
    const std::uint8_t* at = *pptr - 1;
    std::uint32_t height = 0, raster = 0;
    const std::uint8_t* p = cmd_get_w(*pptr, cbuf->end, &height);
    if (!p) return bad_image_op(pst, cbuf, op, at);
    const int data_x = pst->data_x;
    pst->data_x = 0;
    if (height == 0) {
        *pptr = p;
        return pst->drawing && pi->penum ? end_open_image(pi, true) : 0;
    }
    p = cmd_get_w(p, cbuf->end, &raster);
    if (!p) return bad_image_op(pst, cbuf, op, at);
    // The planes of an image that did not begin here (setup, or refused)
    // are still read past: one plane unless the image says otherwise.
    const int planes = std::max(pi->plane_count, 1);
    // Rows shorter than the image's rectangle would have the image read past
    // the data (and take a row buffer for bytes that are not there).
    if (pst->drawing && pi->penum && raster < plane_row_bytes(pi, data_x)) return bad_image_op(pst, cbuf, op, at);
    const std::uint64_t total = std::uint64_t{height} * raster * static_cast<std::uint32_t>(planes);
    if (total > (std::uint64_t{1} << 31)) return bad_image_op(pst, cbuf, op, at);
    const std::uint8_t* data = nullptr;
    std::uint8_t* block = nullptr;
    if (static_cast<std::uint64_t>(cbuf->end - p) >= total) {
        data = p;
        p += total;
    } else {
        // The rest comes from the band file.  A damaged record may claim far
        // more than the file holds: the block grows as the bytes arrive.
        const auto want = static_cast<std::uint32_t>(total);
        std::uint32_t room = std::min<std::uint32_t>(want, std::uint32_t{1} << 12), got = 0;
        block = static_cast<std::uint8_t*>(kq_alloc_bytes(pst->mem, room, "clist image_data"));
        if (!block) return kq_error_vmerror;
        for (;;) {
            p = cmd_read_data(cbuf, block + got, room - got, p);
            if (!p) {
                kq_free_object(pst->mem, block, "clist image_data");
                return kq_error_unregistered;
            }
            got = room;
            if (got == want) break;
            const auto bigger = static_cast<std::uint32_t>(std::min<std::uint64_t>(want, std::uint64_t{room} * 4));
            auto* more = static_cast<std::uint8_t*>(kq_alloc_bytes(pst->mem, bigger, "clist image_data"));
            if (!more) {
                kq_free_object(pst->mem, block, "clist image_data");
                return kq_error_vmerror;
            }
            std::memcpy(more, block, got);
            kq_free_object(pst->mem, block, "clist image_data");
            block = more;
            room = bigger;
        }
        data = block;
    }
    *pptr = p;
    int code = 0;
    if (pst->drawing && pi->penum) {
        kx_image_plane pl[kq_image_max_planes];
        for (int i = 0; i < planes && i < kq_image_max_planes; ++i)
            pl[i] = kx_image_plane{data + std::uint64_t{height} * raster * static_cast<std::uint32_t>(i), data_x, raster};
        code = kx_image_plane_data(pi->penum, pl, static_cast<int>(height));
        if (code < 0) end_open_image(pi, false);
    }
    if (block) kq_free_object(pst->mem, block, "clist image_data");
    return code < 0 ? code : 0;
}

}  // namespace

int clist_play_image(playback_state* pst, playback_buffer* cbuf, std::uint8_t op, const std::uint8_t** pptr) {
    playback_images* pi = images_of(pst);
    if (!pi) return kq_error_vmerror;
    switch (op) {
        case band_op_image:
        case band_op_image_rect: return read_begin_image(pst, pi, cbuf, op, pptr);
        case band_op_image_data: return read_image_data(pst, pi, cbuf, op, pptr);
        default: return bad_image_op(pst, cbuf, op, *pptr - 1);   // the per-plane form is never written
    }
}

void clist_playback_image_free(playback_state* pst) {
    playback_images* pi = pst->images;
    if (!pi) return;
    end_open_image(pi, false);
    pi->~playback_images();
    kq_free_object(pst->mem, pi, "clist_playback_band(images)");
    pst->images = nullptr;
}

}  // namespace corvane
