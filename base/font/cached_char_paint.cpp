// Painting a cached character at the current point: straight to the device
// with copy_mono or copy_alpha (through a clipping device when the glyph
// crosses the clip's inner box), through the device's own fill_mask, or as
// a mask image when neither can be used.
#include <cstring>

#include "base/clip/clip_device.h"
#include "base/clip/clip_ops.h"
#include "base/clip/clip_path.h"
#include "base/color/color_remap.h"
#include "base/color/dc_pure.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/font/char_cache.h"
#include "base/font/show.h"
#include "base/font/xfont.h"
#include "base/device/mem_device.h"
#include "base/image/image_enum.h"
#include "base/image/image_types.h"
#include "base/path/path.h"
#include "base/state/gstate.h"

namespace corvane {

// Turns a cached glyph and the path's current point into pixels on the target device.
// kx_image_cached_char first places the glyph against the inner and outer boxes, then makes sure
// the colour is set, and only then picks a route. The device font comes first, then copying or the
// device's masked fill, and last image_char; several failures fall through to a later route. Alpha
// bits reach the one-bit routes through compress_alpha_bits, whose buffer the caller must free
// with the same memory.
std::uint8_t* compress_alpha_bits(const cached_char* cc, kq_memory_t* mem) {
    const int depth = cc_depth(cc) == 3 ? 2 : cc_depth(cc);
    const int w = cc->width, h = cc->height;
    const std::uint32_t nraster = static_cast<std::uint32_t>(((static_cast<std::uint64_t>(w) + 63) / 64) * 8);
    const std::uint64_t size = static_cast<std::uint64_t>(nraster) * static_cast<std::uint32_t>(h);
    if (size > 0x7fffffffu) return nullptr;
    // An empty glyph still asks for 8 bytes, so a null pointer here can only mean that the
    // allocation failed.
    auto* out = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, size ? static_cast<std::uint32_t>(size) : 8,
                                                          "compress_alpha_bits"));
    if (!out) return nullptr;
    std::memset(out, 0, size);
    const std::uint8_t* bits = cc_const_bits(cc);
    const int high = 1 << (depth - 1);
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* row = bits + static_cast<std::size_t>(y) * cc->raster;
        std::uint8_t* orow = out + static_cast<std::size_t>(y) * nraster;
        for (int x = 0; x < w; ++x) {
            const int bit = x * depth;
            // At depth 2 or 4 no sample crosses a byte. With depth 2 and x = 5, bit is 10, so the
            // sample lies in byte 1 and is shifted down by 4. Values 2 and 3 contain the high bit
            // and become set pixels; 0 and 1 are dropped.
            const int v = (row[bit >> 3] >> (8 - depth - (bit & 7))) & ((1 << depth) - 1);
            if (v & high) orow[x >> 3] |= static_cast<std::uint8_t>(0x80 >> (x & 7));
        }
    }
    return out;
}

namespace {

// Paints 1-bit rows as a mask image on dev through pcpath.
int image_char(kq_state* pgs, kx_device* dev, const clip_path* pcpath, const kx_device_color* pdevc,
               const std::uint8_t* bits, std::uint32_t raster, int x, int y, int w, int h) {
    kq_image1_t image;
    kq_image_t_init_mask_adjust(&image, true, false);
    image.Width = w;
    image.Height = h;
    // The image matrix leads from device space back to image space, so under the identity matrix
    // device pixel (x, y) is sample (0, 0).
    kq_make_translation(-x, -y, &image.ImageMatrix);
    kq_matrix identity;
    kq_make_identity(&identity);
    kx_image_enum_common_t* info = nullptr;
    int code = dev->procs.begin_typed_image(dev, pgs, &identity, &image, nullptr, pdevc, pcpath,
                                            pgs->memory, &info);
    if (code < 0) return code == kq_error_vmerror ? 1 : code;
    if (!info) return 0;
    int first_error = 0;
    for (int row = 0; row < h; ++row) {
        const std::uint8_t* plane = bits + static_cast<std::size_t>(row) * raster;
        code = kx_image_data(info, &plane, 0, raster, 1);
        if (code < 0) {
            first_error = code;
            break;
        }
    }
    // The enumerator is ended even after a failed row, since begin_typed_image opened it; the
    // row's error then takes precedence over the one from ending.
    code = kx_image_end(info, 1);
    return first_error < 0 ? first_error : (code < 0 ? code : 0);
}

}  // namespace

int kx_image_cached_char(kq_show_enum* penum, cached_char* cc) {
    kq_state* pgs = penum->state;
    kq_fixed_point pt;
    if (!pgs || !pgs->path || kx_path_current_point(pgs->path, &pt) < 0) return kq_error_nocurrentpoint;
    kx_device* target = penum->imaging_device ? penum->imaging_device : penum->dev;
    if (!target) target = pgs->device;
    // Adding half a pixel before the shift rounds to the nearest pixel: a point at 100.25 with an
    // offset of 20 and no subpixel origin gives 80.75, hence column 80. The sums are 64-bit so
    // that extreme coordinates cannot wrap before the box tests.
    const std::int64_t fx = static_cast<std::int64_t>(pt.x) + fixed_half - cc->offset.x - cc->subpixel_origin.x;
    const std::int64_t fy = static_cast<std::int64_t>(pt.y) + fixed_half - cc->offset.y - cc->subpixel_origin.y;
    const std::int64_t x64 = (fx >> fixed_shift) + penum->fixed_origin_x;
    const std::int64_t y64 = (fy >> fixed_shift) + penum->fixed_origin_y;
    const int w = cc->width, h = cc->height;
    const kq_int_rect& ib = penum->inner_box;
    const kq_int_rect& ob = penum->outer_box;
    kx_device* dev = target;
    kx_device_clip cdev;
    clip_path* pcpath = nullptr;
    int code;
    // A glyph wholly in the inner box needs no clipping. One that misses the outer box is finished
    // without painting, and the rest go through a clip device that lives on this call's stack.
    if (!(x64 >= ib.p.x && y64 >= ib.p.y && x64 + w <= ib.q.x && y64 + h <= ib.q.y)) {
        if (!(x64 < ob.q.x && x64 + w > ob.p.x && y64 < ob.q.y && y64 + h > ob.p.y)) return 0;
        code = kx_effective_clip_path(pgs, &pcpath);
        if (code < 0) return code;
        kx_make_clip_device_on_stack(&cdev, pcpath, target);
        dev = &cdev;
    }
    // Inside the outer box (or the inner one), which lies within the fixed range.
    const int x = static_cast<int>(x64), y = static_cast<int>(y64);
    kx_device_color* pdevc = pgs->color[0].device_color;
    // The colour must be resolved before the routes below ask whether it is pure.
    if (!color_is_set(pdevc)) {
        code = kx_remap_color(pgs);
        if (code != 0) return code;
    }
    const kq_logical_operation lop = pgs->log_op;
    const bool simple_lop = (lop & 0x233) == 0x30;
    if (cc->device_glyph != kx_no_device_glyph && cc->pair && cc->pair->device_font) {
        // A glyph of the pair's device font: drawn by the font itself where
        // it can, else its bits are made through the font once.
        kx_xfont* xf = cc->pair->device_font;
        if (color_is_pure(pdevc) && simple_lop) {
            // The offset was subtracted to find the bitmap's corner; adding it back gives the font
            // the glyph's origin.
            code = xf->procs->render_char(xf, cc->device_glyph, dev, x + (cc->offset.x >> fixed_shift),
                                          y + (cc->offset.y >> fixed_shift), pdevc->colors.pure.color, 0);
            if (code == 0) return 0;
        }
        if (!cc_has_bits(cc)) {
            kq_font_dir* dir = cc->pair->font ? cc->pair->font->dir : nullptr;
            if (!dir) return 1;
            kx_device_memory mdev;
            kq_make_mem_mono_device(&mdev, pgs->memory, nullptr);
            kx_device_fill_in_procs(&mdev);
            code = kx_open_cache_device(&mdev, cc);
            if (code >= 0)
                code = xf->procs->render_char(xf, cc->device_glyph, &mdev, cc->offset.x >> fixed_shift,
                                              cc->offset.y >> fixed_shift, 1, 1);
            // The device may have been opened even though drawing failed, so closing depends on
            // is_open and not on code.
            if (mdev.is_open) {
                if (mdev.procs.close_device) mdev.procs.close_device(&mdev);
                mdev.is_open = 0;
            }
            if (code != 0) return 1;
            const kq_int_point no_oversampling{0, 0};
            kx_add_char_bits(dir, cc, &no_oversampling);
            // Trimming changed the glyph's width, height and offset, so x, y, w and h are stale
            // and placement starts over.
            return kx_image_cached_char(penum, cc);
        }
    }
    if (w == 0 || h == 0) return 0;
    int depth = cc_depth(cc) == 3 ? 2 : cc_depth(cc);
    const std::uint8_t* bits = cc_const_bits(cc);
    std::uint32_t raster = cc->raster;
    std::uint8_t* compressed = nullptr;
    kq_memory_t* mem = pgs->memory;
    auto drop_compressed = [&]() {
        if (compressed) kq_free_object(mem, compressed, "compress_alpha_bits");
        compressed = nullptr;
    };
    // The test looks at target because dev may be the clip device, with a fill_mask of its own.
    if (target->procs.fill_mask == kx_default_fill_mask && simple_lop) {
        if (color_is_pure(pdevc)) {
            const kx_color_index color = pdevc->colors.pure.color;
            if (depth > 1) {
                code = dev->procs.copy_alpha(dev, bits, 0, static_cast<int>(raster), cc->id, x, y, w, h,
                                             color, depth);
                if (code >= 0) return 0;
                // The device refused the alpha bits, so the glyph is reduced to one bit per pixel
                // and copied as mono.
                compressed = compress_alpha_bits(cc, mem);
                if (!compressed) return 1;
                bits = compressed;
                raster = static_cast<std::uint32_t>(((static_cast<std::uint64_t>(w) + 63) / 64) * 8);
            }
            // cc->id names the cached alpha bits, so the reduced copy must go without an id. Zero
            // bits get no colour, which leaves the background as it was.
            code = dev->procs.copy_mono(dev, bits, 0, static_cast<int>(raster),
                                        compressed ? kx_no_bitmap_id : cc->id, x, y, w, h,
                                        kx_no_color_index, color);
            drop_compressed();
            return code < 0 ? code : 0;
        }
    } else {
        penum->glyph_width = cc->glyph_width;
        penum->glyph_width_float = {0, 0};
        clip_path* pcp = pcpath;
        // The masked fill takes target and a clip path instead of dev, so a glyph in the inner box
        // has to fetch the path here.
        code = pcp ? 0 : kx_effective_clip_path(pgs, &pcp);
        if (code >= 0) {
            code = kx_image_fill_masked(target, bits, 0, static_cast<int>(raster), cc->id, x, y, w, h,
                                        pdevc, depth, lop, pcp);
            if (code >= 0) return 0;
        }
    }
    // The image path.
    if (depth > 1) {
        compressed = compress_alpha_bits(cc, mem);
        if (!compressed) return 1;
        bits = compressed;
        raster = static_cast<std::uint32_t>(((static_cast<std::uint64_t>(w) + 63) / 64) * 8);
    }
    // No clip path is passed, since dev already clips whenever the glyph crosses the inner box.
    code = image_char(pgs, dev, nullptr, pdevc, bits, raster, x, y, w, h);
    drop_compressed();
    return code;
}

}  // namespace corvane
