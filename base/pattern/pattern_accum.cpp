// The pattern accumulator device and tile loading.
#include "base/pattern/pattern_accum.h"

#include <cstring>

#include "base/color/dc_pure.h"
#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/device/device_color_defaults.h"
#include "base/device/device_mgmt.h"
#include "base/path/path_construct.h"
#include "base/pattern/pattern_dc.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/state/state_color.h"
#include "base/state/state_rop.h"

namespace corvane {

const kq_struct_type_t st_device_pattern_accum =
    kq_make_struct_type<kx_device_pattern_accum>("pattern accumulator", kx_device_finalize);

namespace {

constexpr kx_device_procs accum_procs() {
    kx_device_procs p{};
    p.open_device = pattern_accum_open;
    p.close_device = pattern_accum_close;
    p.fill_rectangle = pattern_accum_fill_rectangle;
    p.copy_mono = pattern_accum_copy_mono;
    p.copy_color = pattern_accum_copy_color;
    p.get_bits_rectangle = pattern_accum_get_bits_rectangle;
    // The accumulator clips nothing itself: the state's clip limits drawing.
    p.get_clipping_box = kx_get_largest_clipping_box;
    p.tile_rectangle = kx_default_tile_rectangle;
    p.get_bits = kx_default_get_bits;
    p.copy_alpha = kx_default_copy_alpha;
    p.copy_rop = kx_default_copy_rop;
    p.fill_path = kx_default_fill_path;
    p.stroke_path = kx_default_stroke_path;
    p.fill_mask = kx_default_fill_mask;
    p.fill_trapezoid = kx_default_fill_trapezoid;
    p.fill_parallelogram = kx_default_fill_parallelogram;
    p.fill_triangle = kx_default_fill_triangle;
    p.draw_thin_line = kx_default_draw_thin_line;
    p.begin_image = kx_default_begin_image;
    p.image_data = kx_default_image_data;
    p.end_image = kx_default_end_image;
    p.strip_tile_rectangle = kx_default_strip_tile_rectangle;
    p.strip_copy_rop = kx_default_strip_copy_rop;
    p.begin_typed_image = kx_default_begin_typed_image;
    p.create_compositor = kx_default_create_compositor;
    p.finish_copydevice = kx_default_finish_copydevice;
    return p;
}

constexpr kx_device_pattern_accum make_accum_prototype() {
    kx_device_pattern_accum d{};
    static_cast<kx_device&>(d) =
        kx_make_prototype(sizeof(kx_device_pattern_accum), "pattern accumulator", 0, 0, 72, 72,
                          kx_color_info_gray(1), accum_procs());
    d.struct_type = &st_device_pattern_accum;
    return d;
}

// Releases a memory device made here (it may never have been opened).
void drop_mem_device(kx_device_memory* mdev) {
    if (!mdev) return;
    kq_closedevice(mdev);
    kx_device_retain(mdev, false);
}

}  // namespace

const kx_device_pattern_accum kq_pattern_accum_device = make_accum_prototype();

kx_device_pattern_accum* kx_pattern_accum_alloc(kq_memory_t* mem, kq_memory_t* storage_memory,
                                                kq_pattern1_instance_t* pinst, const char* cname) {
    kx_device* target = pinst->saved->device;
    const int w = pinst->tile_extent.x, h = pinst->tile_extent.y;
    // Strip tiles describe their repetition in 16 bits.
    if (w < 0 || h < 0 || w > 0xffff || h > 0xffff) return nullptr;
    const int depth = pinst->pattern_template.PaintType == 2 ? 1 : target->color_info.depth;
    const std::uint64_t raster = (std::uint64_t{static_cast<std::uint32_t>(depth)} * w + 7) / 8;
    const std::uint64_t size = raster * static_cast<std::uint64_t>(h);
    // Without a band list every tile is accumulated in memory; beyond the
    // hard cap nothing is drawn.
    if (size > kx_pattern_tile_hard_cap) return nullptr;
    auto* padev = static_cast<kx_device_pattern_accum*>(
        kq_alloc_struct(mem, &st_device_pattern_accum, cname));
    if (!padev) return nullptr;
    pinst->as_band_list = 0;
    kx_device_init(padev, &kq_pattern_accum_device, mem, true);
    padev->instance = pinst;
    padev->bitmap_memory = storage_memory;
    padev->target = nullptr;
    padev->bits = padev->mask = nullptr;
    padev->trans_record = nullptr;
    padev->icc_profile = target->icc_profile;
    rc_increment(padev->icc_profile);
    check_device_separable(padev);
    kx_device_forward_fill_in_procs(padev);
    return padev;
}

int pattern_accum_open(kx_device* dev) {
    auto* padev = static_cast<kx_device_pattern_accum*>(dev);
    const kq_pattern1_instance_t* pinst = padev->instance;
    kx_device* target = padev->target ? padev->target : pinst->saved->device;
    const int w = pinst->tile_extent.x, h = pinst->tile_extent.y;
    padev->width = w;
    padev->height = h;
    padev->HWResolution[0] = target->HWResolution[0];
    padev->HWResolution[1] = target->HWResolution[1];
    padev->color_info = target->color_info;
    const int paint_type = pinst->pattern_template.PaintType;
    if (pinst->pattern_template.uses_transparency) {
        padev->trans_record = kq_alloc_struct_object<kx_pattern_trans>(
            padev->bitmap_memory, &st_pattern_trans, "pattern_accum_open(trans)");
        if (!padev->trans_record) return kq_error_vmerror;
    }
    kx_device_memory* mask = nullptr;
    int code = 0;
    if (pinst->needs_mask) {
        code = kq_make_mem_mono_device_with_copydevice(&mask, dev->memory, nullptr);
        if (code < 0) return kq_error_vmerror;
        mask->width = w;
        mask->height = h;
        mask->HWResolution[0] = target->HWResolution[0];
        mask->HWResolution[1] = target->HWResolution[1];
        mask->bitmap_allocator = padev->bitmap_memory;
        if ((code = kq_opendevice(mask)) < 0) {
            kx_device_retain(mask, false);
            return code;
        }
        for (int y = 0; y < h; ++y) std::memset(mask->line_ptrs[y], 0, mask->raster);
    }
    kx_device_memory* bits = nullptr;
    if (!pinst->pattern_template.uses_transparency && paint_type == 1) {
        const kx_device_memory* proto = kdev_mem_device_for_bits(padev->color_info.depth);
        if (!proto) code = kq_error_rangecheck;
        if (code >= 0) code = kq_make_mem_device_with_copydevice(&bits, proto, dev->memory, -1, target);
        if (code >= 0) {
            bits->width = w;
            bits->height = h;
            bits->HWResolution[0] = target->HWResolution[0];
            bits->HWResolution[1] = target->HWResolution[1];
            bits->color_info = padev->color_info;
            bits->bitmap_allocator = padev->bitmap_memory;
            if ((code = kq_opendevice(bits)) < 0) {
                kx_device_retain(bits, false);
                bits = nullptr;
            }
        }
        if (code < 0) {
            drop_mem_device(mask);
            return code == kq_error_rangecheck ? code : kq_error_vmerror;
        }
        // The bits device becomes the target; the accumulator's reference
        // is the only one left.
        kx_device_set_target(padev, bits);
        kx_device_retain(bits, false);
    } else if (!padev->target) {
        kx_device_set_target(padev, target);
    }
    padev->mask = mask;
    padev->bits = bits;
    kx_device_retain(padev, true);
    return 0;
}

int pattern_accum_close(kx_device* dev) {
    auto* padev = static_cast<kx_device_pattern_accum*>(dev);
    kx_device_set_target(padev, nullptr);   // the bits device goes with it
    padev->bits = nullptr;
    drop_mem_device(padev->mask);
    padev->mask = nullptr;
    padev->trans_record = nullptr;           // owned by the cache entry now
    kx_device_retain(padev, false);          // may free the accumulator
    return 0;
}

int pattern_accum_fill_rectangle(kx_device* dev, int x, int y, int w, int h,
                                 kx_color_index color) {
    auto* padev = static_cast<kx_device_pattern_accum*>(dev);
    if (padev->bits) padev->target->procs.fill_rectangle(padev->target, x, y, w, h, color);
    if (padev->mask) return padev->mask->procs.fill_rectangle(padev->mask, x, y, w, h, 1);
    return 0;
}

int pattern_accum_copy_mono(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                            kx_bitmap_id id, int x, int y, int w, int h, kx_color_index color0,
                            kx_color_index color1) {
    auto* padev = static_cast<kx_device_pattern_accum*>(dev);
    if (color0 == kx_no_color_index && color1 == kx_no_color_index) return 0;
    if (padev->bits)
        padev->target->procs.copy_mono(padev->target, data, data_x, raster, id, x, y, w, h,
                                       color0, color1);
    if (!padev->mask) return 0;
    if (color0 != kx_no_color_index) color0 = 1;
    if (color1 != kx_no_color_index) color1 = 1;
    kx_device* m = padev->mask;
    if (color0 == 1 && color1 == 1) return m->procs.fill_rectangle(m, x, y, w, h, 1);
    return m->procs.copy_mono(m, data, data_x, raster, id, x, y, w, h, color0, color1);
}

int pattern_accum_copy_color(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                             kx_bitmap_id id, int x, int y, int w, int h) {
    auto* padev = static_cast<kx_device_pattern_accum*>(dev);
    if (padev->bits)
        padev->target->procs.copy_color(padev->target, data, data_x, raster, id, x, y, w, h);
    if (padev->mask) return padev->mask->procs.fill_rectangle(padev->mask, x, y, w, h, 1);
    return 0;
}

int pattern_accum_get_bits_rectangle(kx_device* dev, const kq_int_rect* prect,
                                     kx_get_bits_params* params, kq_int_rect** unread) {
    auto* padev = static_cast<kx_device_pattern_accum*>(dev);
    if (padev->bits)
        return padev->target->procs.get_bits_rectangle(padev->target, prect, params, unread);
    return padev->instance->pattern_template.PaintType == 2 ? 0 : kq_error_Fatal;
}

int kx_erase_colored_pattern(kq_state* pgs) {
    auto* padev = static_cast<kx_device_pattern_accum*>(pgs->device);
    int code = kq_gsave(pgs);
    if (code < 0) return code;
    if ((code = kq_setgray(pgs, 1.0)) < 0) {
        kq_grestore_only(pgs);
        return code;
    }
    kq_set_logical_op(pgs, lop_default);
    // The whole raster in device pixels: a pattern matrix that flips or
    // scales user space would otherwise leave parts of the tile unerased.
    kq_matrix identity;
    kq_make_identity(&identity);
    kq_setmatrix(pgs, &identity);
    const kq_rect rect{{0, 0}, {static_cast<double>(padev->width),
                                static_cast<double>(padev->height)}};
    kx_device_memory* mask = padev->mask;
    padev->mask = nullptr;   // the erase marks only the colour bits
    code = kq_rectfill(pgs, &rect, 1);
    padev->mask = mask;
    if (code < 0) {
        kq_grestore_only(pgs);
        return code;
    }
    return kq_grestore_only(pgs);
}

namespace {

// Frees an accumulator that was never retained.
void free_unopened(kx_device_pattern_accum* padev, const char* cname) {
    kq_free_object(padev->memory, padev, cname);
}

}  // namespace

int kx_pattern_load(kx_device_color* pdc, const kq_imager_state* cpis, kx_device* dev,
                    int select) {
    auto* pis = const_cast<kq_imager_state*>(cpis);
    if (kx_pattern_cache_lookup(pdc, pis, dev, select)) return 0;
    auto* pinst = static_cast<kq_pattern1_instance_t*>(pdc->client_color.pattern);
    if (!pinst || pinst->type != &kq_pattern1_type) return kq_error_undefined;
    // Transparent tiles need the transparency compositor, which this
    // program does not have.
    if (pinst->pattern_template.uses_transparency) return kq_error_unregistered;
    int code = ensure_pattern_cache(pis);
    if (code < 0) return code;
    kx_device_pattern_accum* padev =
        kx_pattern_accum_alloc(pis->memory, pis->pattern_cache->memory, pinst, "kx_pattern_load");
    if (!padev) return kq_error_vmerror;
    kx_device_set_target(padev, dev);
    if ((code = kq_opendevice(padev)) < 0) {
        free_unopened(padev, "kx_pattern_load");
        return code;
    }
    kq_state* saved = kq_gstate(pinst->saved);
    if (!saved) {
        rc_increment(static_cast<kx_device*>(padev));
        kq_closedevice(padev);
        rc_decrement(static_cast<kx_device*>(padev), "kx_pattern_load");
        return kq_error_vmerror;
    }
    if (!saved->pattern_cache) saved->pattern_cache = pis->pattern_cache;
    code = kq_setdevice_no_init(saved, padev);
    if (code >= 0 && pinst->pattern_template.PaintType == 1)
        code = kx_erase_colored_pattern(saved);
    if (code >= 0) code = pinst->pattern_template.PaintProc(&pdc->client_color, saved);
    if (code >= 0) {
        code = kx_pattern_cache_add_entry(pis, padev, nullptr);
        if (code >= 0 && !kx_pattern_cache_lookup(pdc, pis, dev, select)) {
            emprintf_fault(pis->memory, "base/kxpcmap", 1174,
                           "Pattern cache lookup failed after insertion!\n");
            code = kq_error_Fatal;
        }
    }
    kq_closedevice(padev);
    kq_state_free_chain(saved);
    return code;
}

}  // namespace corvane
