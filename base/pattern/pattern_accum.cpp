// The pattern accumulator device and tile loading.
#include "base/pattern/pattern_accum.h"

#include <cstring>

#include "base/clist/clist_device.h"
#include "base/clist/clist_halftone.h"
#include "base/clist/clist_read.h"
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

// Only the fill, copy and read-back entries are the accumulator's own. The mask is updated in
// those fill and copy procedures alone, so whatever a default does must end in one of them for the
// tile to know it was painted. Entries left unset here stay null until kx_pattern_accum_alloc
// fills them in.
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

// The prototype has size 0 by 0 and a one-bit gray colour model as placeholders;
// pattern_accum_open replaces both from the tile extent and the target. Only the base part is
// assigned, so the accumulator's own fields keep their zero values.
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
    // Null is accepted, so callers can pass a mask that was never made. Closing comes before
    // giving up the retained reference because the latter may free the device.
    if (!mdev) return;
    kq_closedevice(mdev);
    kx_device_retain(mdev, false);
}

}  // namespace

const kx_device_pattern_accum kq_pattern_accum_device = make_accum_prototype();

namespace {

// ---- The band-list accumulator ----------------------------------------------------------

constexpr std::uint32_t pattern_clist_buffer_size = 32768;

// A tile band list is never rendered into a band buffer: its band is played
// straight onto the device a fill paints.
int dummy_create_buf_device(kx_device** pbdev, kx_device* target, int, const kx_render_plane_t*,
                            kq_memory_t* mem, kx_band_complexity_t*) {
    // The memory device takes the target's depth, and a depth without a memory device is a range
    // error. It is built in the device object that *pbdev already points to; nothing is allocated
    // here.
    const kx_device_memory* proto = kdev_mem_device_for_bits(target->color_info.depth);
    if (!proto) return kq_error_rangecheck;
    kq_make_mem_device(static_cast<kx_device_memory*>(*pbdev), proto, mem, 0, target);
    return 0;
}
int dummy_size_buf_device(kx_device_buf_space_t* space, const kx_device*, const kx_render_plane_t*, int) {
    *space = kx_device_buf_space_t{};
    return 0;
}
int dummy_setup_buf_device(kx_device*, std::uint8_t*, int, std::uint8_t**, int, int, int) { return 0; }
void dummy_destroy_buf_device(kx_device*) {}
int dummy_free_up_bandlist_memory(kx_device*, bool) { return 0; }

// Starts from the ordinary band-list procedures and replaces two. The distinct open_device is also
// the mark by which kx_device_is_pattern_clist recognises these devices, so it must not be set to
// clist_open directly.
kx_device_procs pattern_clist_procs() {
    kx_device_procs p = kq_clist_device_procs;
    p.open_device = pattern_clist_open_device;
    p.get_clipping_box = kx_default_get_clipping_box;
    return p;
}

// Makes an unopened band-list device for one tile, or returns null with nothing left allocated.
// The caller still has to open it, and kx_pattern_clist_free is what releases it.
kx_device* pattern_clist_alloc(kq_memory_t* mem, kq_memory_t* storage_memory, kq_pattern1_instance_t* pinst,
                               kx_device* target, const char* cname) {
    // The command buffer and the band list use the non-collected allocator when there is one,
    // while the device object itself comes from mem. The same allocator is stored in
    // bandlist_memory so that freeing finds it again.
    kq_memory_t* bl_mem = storage_memory->non_gc_memory ? storage_memory->non_gc_memory : storage_memory;
    auto* cdev = static_cast<kx_device_clist*>(kq_alloc_struct(mem, &st_device_clist, cname));
    if (!cdev) return nullptr;
    auto* data = static_cast<std::uint8_t*>(kq_alloc_bytes(bl_mem, pattern_clist_buffer_size, cname));
    if (!data) {
        kq_free_object(mem, cdev, cname);
        return nullptr;
    }
    // Set only once both allocations have succeeded. The mark stays on the instance, so a later
    // load skips the size test in kx_pattern_accum_alloc and does not fall back to memory on size
    // alone.
    pinst->as_band_list = 1;
    std::memset(static_cast<void*>(cdev), 0, sizeof *cdev);
    // Built on the first call, so it does not depend on when the procedure table it copies is
    // initialised.
    static const kx_device_procs procs = pattern_clist_procs();
    // This assignment overwrites the whole base device, so the type, allocator, reference count,
    // size and colour fields have to be set after it.
    static_cast<kx_device&>(*cdev) =
        kx_make_prototype(sizeof(kx_device_clist), "pattern-clist", 0, 0, 72, 72, target->color_info, procs);
    cdev->struct_type = &st_device_clist;
    cdev->memory = mem;
    cdev->retained = 1;
    // The count starts at one and matches the retained flag set above: the device begins with a
    // single reference of its own.
    rc_init(static_cast<kx_device*>(cdev), mem, 1);
    cdev->is_open = 0;
    cdev->color_info = target->color_info;
    cdev->cached_colors = target->cached_colors;
    cdev->LeadingEdge = target->LeadingEdge;
    cdev->HWResolution[0] = target->HWResolution[0];
    cdev->HWResolution[1] = target->HWResolution[1];
    cdev->UseCIEColor = target->UseCIEColor;
    cdev->LockSafetyParams = 1;
    kx_device_copy_color_params(cdev, target);
    cdev->width = pinst->tile_extent.x;
    cdev->height = pinst->tile_extent.y;
    cdev->icc_table = nullptr;
    cdev->icc_cache_cl = nullptr;
    // The field must be null before the setter runs, so that it finds no previous target to let go
    // of.
    cdev->target = nullptr;
    kx_device_set_target(cdev, target);
    clist_init_io_procs(cdev, true);
    cdev->data = data;
    cdev->data_size = pattern_clist_buffer_size;
    cdev->buf_procs = {dummy_create_buf_device, dummy_size_buf_device, dummy_setup_buf_device,
                       dummy_destroy_buf_device};
    // The band gets the tile's own width and height, so a 600 by 400 tile is described as 600 by
    // 400 and not by the page's size.
    cdev->band_params = {pinst->tile_extent.x, pinst->tile_extent.y, 0};
    cdev->do_not_open_or_close_bandfiles = 0;
    cdev->bandlist_memory = bl_mem;
    cdev->free_up_bandlist_memory = dummy_free_up_bandlist_memory;
    cdev->disable_mask = 0;
    cdev->page_uses_transparency = 0;
    cdev->ymin = cdev->ymax = -1;
    cdev->pinst = pinst;
    return cdev;
}

}  // namespace

// A wrapper with its own address; that address, not the behaviour, tells a tile band list from a
// page band list.
int pattern_clist_open_device(kx_device* dev) { return clist_open(dev); }

bool kx_device_is_pattern_clist(const kx_device* dev) {
    return dev && dev->procs.open_device == pattern_clist_open_device;
}

// Tears down a tile band list whether or not it was opened, and accepts null. What hangs off the
// device goes first and the device object last, since every earlier step still reads its fields.
void kx_pattern_clist_free(kx_device* dev, const char* cname) {
    if (!dev) return;
    auto* cdev = clist_dev(dev);
    // Read up front because the ICC table and the command buffer both have to go back to the
    // allocator they came from, not to the device's own.
    kq_memory_t* bl_mem = cdev->bandlist_memory;
    cdev->do_not_open_or_close_bandfiles = 0;
    clist_close_page_info(&cdev->page_info);
    clist_icc_freetable(cdev->icc_table, bl_mem);
    cdev->icc_table = nullptr;
    rc_decrement(cdev->icc_cache_cl, cname);
    cdev->icc_cache_cl = nullptr;
    clist_release_kept_halftone(cdev);
    kx_clist_reader_free_band_complexity_array(cdev);
    while (cdev->cropping_stack) clist_writer_pop_cropping(cdev);
    if (cdev->data) kq_free_object(bl_mem, cdev->data, cname);
    cdev->data = nullptr;
    // Gives back the reference to the target taken in pattern_clist_alloc.
    kx_device_set_target(cdev, nullptr);
    rc_decrement(cdev->icc_profile, cname);
    cdev->icc_profile = nullptr;
    cdev->is_open = 0;
    kq_free_object(cdev->memory, cdev, cname);
}

// Chooses between a raster in memory and a band list, and returns the device unopened. Null stands
// for a tile out of range or too large as well as for failed allocation; kx_pattern_load reports
// all of these as a VM error.
kx_device* kx_pattern_accum_alloc(kq_memory_t* mem, kq_memory_t* storage_memory,
                                  kq_pattern1_instance_t* pinst, const char* cname) {
    kx_device* target = pinst->saved->device;
    const int w = pinst->tile_extent.x, h = pinst->tile_extent.y;
    // Strip tiles describe their repetition in 16 bits.
    if (w < 0 || h < 0 || w > 0xffff || h > 0xffff) return nullptr;
    const int paint_type = pinst->pattern_template.PaintType;
    // An uncoloured tile stores only its shape, so it is measured at one bit per pixel whatever
    // the target's depth.
    const int depth = paint_type == 2 ? 1 : target->color_info.depth;
    // Rows are rounded up to whole bytes: at depth 1 a width of 10 gives (10 + 7) / 8 = 2 bytes,
    // and at depth 24 a width of 100 gives 300, so 50 rows take 15000. The 64-bit arithmetic keeps
    // wide, deep tiles from overflowing.
    const std::uint64_t raster = (std::uint64_t{static_cast<std::uint32_t>(depth)} * w + 7) / 8;
    const std::uint64_t size = raster * static_cast<std::uint64_t>(h);
    const std::int64_t limit =
        target->MaxPatternBitmap > 0 ? target->MaxPatternBitmap : kx_pattern_bitmap_default_limit;
    // Three independent rules can each choose memory: the target asks for it, the tile is strictly
    // below the limit and not already marked as a band list, or the tile is of a kind a band list
    // is not used for. A tile of exactly the limit fails the size rule.
    bool in_memory = false;
    if (!pinst->saved->client_pattern_streams &&
        target->procs.pattern_manage(target, kx_no_bitmap_id, pinst, 0) == 1)
        in_memory = true;
    if (static_cast<std::int64_t>(std::min<std::uint64_t>(size, INT64_MAX)) < limit && !pinst->as_band_list)
        in_memory = true;
    // This rule overrides an earlier band-list mark, so only coloured tiles without transparency
    // ever become band lists.
    if (paint_type != 1 || pinst->pattern_template.uses_transparency) in_memory = true;
    kx_device* made;
    if (in_memory) {
        // An uncoloured tile's mask beyond the hard cap is not drawn.
        if (size > kx_pattern_tile_hard_cap) return nullptr;
        auto* padev = static_cast<kx_device_pattern_accum*>(
            kq_alloc_struct(mem, &st_device_pattern_accum, cname));
        if (!padev) return nullptr;
        // Clears a mark left by an earlier load, so that the instance agrees with the device made
        // now.
        pinst->as_band_list = 0;
        kx_device_init(padev, &kq_pattern_accum_device, mem, true);
        padev->instance = pinst;
        // The rasters opened later come from this allocator, whereas the accumulator object comes
        // from mem.
        padev->bitmap_memory = storage_memory;
        padev->target = nullptr;
        padev->bits = padev->mask = nullptr;
        padev->trans_record = nullptr;
        made = padev;
    } else {
        made = pattern_clist_alloc(mem, storage_memory, pinst, target, cname);
        if (!made) return nullptr;
    }
    // The target's profile, counted once (the band list took it with its
    // target already).
    if (made->icc_profile != target->icc_profile) {
        // The old profile is released before the new one is stored and counted. The comparison
        // above keeps a profile that is already shared from being counted twice.
        rc_decrement(made->icc_profile, cname);
        made->icc_profile = target->icc_profile;
        rc_increment(made->icc_profile);
    }
    check_device_separable(made);
    kx_device_forward_fill_in_procs(static_cast<kx_device_forward*>(made));
    return made;
}

// Builds the rasters when the device is opened, not when it is allocated, so the caller can still
// change the target in between. A coloured tile gets colour bits, a tile with needs_mask gets a
// mask, and a tile can have both.
int pattern_accum_open(kx_device* dev) {
    auto* padev = static_cast<kx_device_pattern_accum*>(dev);
    const kq_pattern1_instance_t* pinst = padev->instance;
    // A target set by the caller wins; otherwise the device of the state saved with the pattern
    // supplies resolution and colour model.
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
        // Zero means not painted. The drawing procedures only ever write ones, so a fresh raster
        // has to be cleared first.
        for (int y = 0; y < h; ++y) std::memset(mask->line_ptrs[y], 0, mask->raster);
    }
    // Colour bits exist only for coloured tiles without transparency. In the other cases bits
    // stays null, and the drawing procedures take that as the sign to leave the target alone.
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
                // A device that did not open is only released, not closed, and the pointer is
                // cleared so that nothing uses it afterwards.
                kx_device_retain(bits, false);
                bits = nullptr;
            }
        }
        // The mask may already be open at this point and must go too. A range error, such as an
        // unsupported depth, is passed on; other failures are reported as a VM error.
        if (code < 0) {
            drop_mem_device(mask);
            return code == kq_error_rangecheck ? code : kq_error_vmerror;
        }
        // The bits device becomes the target; the accumulator's reference
        // is the only one left.
        kx_device_set_target(padev, bits);
        kx_device_retain(bits, false);
    } else if (!padev->target) {
        // Without colour bits the target remains a real device, used for its properties and not
        // for painting.
        kx_device_set_target(padev, target);
    }
    padev->mask = mask;
    padev->bits = bits;
    // An open accumulator holds a reference to itself, which pattern_accum_close gives back.
    kx_device_retain(padev, true);
    return 0;
}

// Clears each field before the last step, because giving up the retained reference can free the
// device. Nothing may touch padev after that call.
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

// Paints the colour into the bits and ones into the mask over the same rectangle. The test of bits
// matters: without them the target is the real device, and drawing there would mark the page.
int pattern_accum_fill_rectangle(kx_device* dev, int x, int y, int w, int h,
                                 kx_color_index color) {
    auto* padev = static_cast<kx_device_pattern_accum*>(dev);
    if (padev->bits) padev->target->procs.fill_rectangle(padev->target, x, y, w, h, color);
    if (padev->mask) return padev->mask->procs.fill_rectangle(padev->mask, x, y, w, h, 1);
    return 0;
}

// Copies a bitmap in two colours, either of which may be absent to mean transparent. The bits get
// the real colours; the mask gets a one wherever a colour was laid down.
int pattern_accum_copy_mono(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                            kx_bitmap_id id, int x, int y, int w, int h, kx_color_index color0,
                            kx_color_index color1) {
    auto* padev = static_cast<kx_device_pattern_accum*>(dev);
    if (color0 == kx_no_color_index && color1 == kx_no_color_index) return 0;
    if (padev->bits)
        padev->target->procs.copy_mono(padev->target, data, data_x, raster, id, x, y, w, h,
                                       color0, color1);
    if (!padev->mask) return 0;
    // The colours are reduced to 1 only after the bits have been painted with them. With color0
    // absent and color1 = 5, the mask copy runs with absent and 1 and marks just the one bits of
    // the source.
    if (color0 != kx_no_color_index) color0 = 1;
    if (color1 != kx_no_color_index) color1 = 1;
    kx_device* m = padev->mask;
    // With both colours present every pixel is painted, so the source pattern no longer matters to
    // the mask.
    if (color0 == 1 && color1 == 1) return m->procs.fill_rectangle(m, x, y, w, h, 1);
    return m->procs.copy_mono(m, data, data_x, raster, id, x, y, w, h, color0, color1);
}

int pattern_accum_copy_color(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                             kx_bitmap_id id, int x, int y, int w, int h) {
    auto* padev = static_cast<kx_device_pattern_accum*>(dev);
    if (padev->bits)
        padev->target->procs.copy_color(padev->target, data, data_x, raster, id, x, y, w, h);
    // A colour copy has no transparent pixels, so the whole rectangle counts as painted.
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

// Paints the tile white before the PaintProc runs, inside its own gsave so that colour, matrix and
// logical operation return to what the PaintProc expects. Every exit after the gsave has to
// restore.
int kx_erase_colored_pattern(kq_state* pgs) {
    kx_device* adev = pgs->device;
    // Only the memory accumulator keeps a mask to detach.
    auto* padev = kx_device_is_pattern_clist(adev) ? nullptr : static_cast<kx_device_pattern_accum*>(adev);
    int code = kq_gsave(pgs);
    if (code < 0) return code;
    if ((code = kq_setgray(pgs, 1.0)) < 0) {
        kq_grestore_only(pgs);
        return code;
    }
    // The saved state may carry another raster operation, which would combine the white with the
    // old contents instead of replacing them.
    kq_set_logical_op(pgs, lop_default);
    // The whole raster in device pixels: a pattern matrix that flips or
    // scales user space would otherwise leave parts of the tile unerased.
    kq_matrix identity;
    kq_make_identity(&identity);
    kq_setmatrix(pgs, &identity);
    // Under the identity matrix these are pixels: a 64 by 32 tile is erased from (0, 0) to (64,
    // 32).
    const kq_rect rect{{0, 0}, {static_cast<double>(adev->width),
                                static_cast<double>(adev->height)}};
    kx_device_memory* mask = padev ? padev->mask : nullptr;
    if (padev) padev->mask = nullptr;   // the erase marks only the colour bits
    code = kq_rectfill(pgs, &rect, 1);
    // Put back before the result is checked, so a failed fill does not leave the accumulator
    // without its mask.
    if (padev) padev->mask = mask;
    if (code < 0) {
        kq_grestore_only(pgs);
        return code;
    }
    return kq_grestore_only(pgs);
}

namespace {

// Frees an accumulator whose open failed.
void free_unopened(kx_device* adev, const char* cname) {
    if (kx_device_is_pattern_clist(adev)) {
        kx_pattern_clist_free(adev, cname);
        return;
    }
    // The device never became open and so holds no reference to itself. Its target and profile are
    // let go by hand and the object is freed directly.
    kx_device_set_target(static_cast<kx_device_forward*>(adev), nullptr);
    rc_decrement(adev->icc_profile, cname);
    adev->icc_profile = nullptr;
    kq_free_object(adev->memory, adev, cname);
}

}  // namespace

// Makes sure the tile is in the cache and the colour refers to it. On a miss it makes an
// accumulator, runs the PaintProc on it in a state derived from the pattern's saved one, adds the
// result to the cache and looks it up again.
int kx_pattern_load(kx_device_color* pdc, const kq_imager_state* cpis, kx_device* dev,
                    int select) {
    auto* pis = const_cast<kq_imager_state*>(cpis);
    if (kx_pattern_cache_lookup(pdc, pis, dev, select)) return 0;
    auto* pinst = static_cast<kq_pattern1_instance_t*>(pdc->client_color.pattern);
    if (!pinst || pinst->type != &kq_pattern1_type) return kq_error_undefined;
    // Transparent tiles need the transparency compositor, which this
    // program does not have.
    if (pinst->pattern_template.uses_transparency) return kq_error_unregistered;
    // The cache must exist before the accumulator is made, since its allocator provides the tile's
    // storage.
    int code = ensure_pattern_cache(pis);
    if (code < 0) return code;
    kx_device* adev =
        kx_pattern_accum_alloc(pis->memory, pis->pattern_cache->memory, pinst, "kx_pattern_load");
    if (!adev) return kq_error_vmerror;
    const bool band_list = kx_device_is_pattern_clist(adev);
    // Done before opening, because the open takes the tile's depth and resolution from the target:
    // here the device being painted, not the one saved with the pattern.
    kx_device_set_target(static_cast<kx_device_forward*>(adev), dev);
    if ((code = kq_opendevice(adev)) < 0) {
        free_unopened(adev, "kx_pattern_load");
        return code;
    }
    kq_state* saved = kq_gstate(pinst->saved);
    if (!saved) {
        if (band_list) {
            kq_closedevice(adev);
            kx_pattern_clist_free(adev, "kx_pattern_load");
        } else {
            // The extra reference keeps the accumulator alive while it closes, since closing gives
            // up its own; the decrement afterwards then frees it.
            rc_increment(adev);
            kq_closedevice(adev);
            rc_decrement(adev, "kx_pattern_load");
        }
        return kq_error_vmerror;
    }
    // Lets patterns used inside the PaintProc share the current cache instead of starting another.
    if (!saved->pattern_cache) saved->pattern_cache = pis->pattern_cache;
    // The state holds a reference of the accumulator while it paints.
    code = kq_setdevice_no_init(saved, adev);
    // The erase marks no mask: where a masked tile is not painted, fills
    // leave the page alone.  A band list has no mask: it records only what
    // the PaintProc paints, so it is erased only when the tile has no mask.
    if (code >= 0 && pinst->pattern_template.PaintType == 1 && !(band_list && pinst->needs_mask))
        code = kx_erase_colored_pattern(saved);
    if (code >= 0) code = pinst->pattern_template.PaintProc(&pdc->client_color, saved);
    bool kept = false;
    if (code >= 0) {
        code = kx_pattern_cache_add_entry(pis, adev, nullptr);
        // From here the cache entry owns the band list. This is settled before the lookup below,
        // so even if that fails the device is not freed a second time.
        kept = code >= 0 && band_list;
        if (code >= 0 && !kx_pattern_cache_lookup(pdc, pis, dev, select)) {
            emprintf_fault(pis->memory, "base/kxpcmap", 1174,
                           "Pattern cache lookup failed after insertion!\n");
            code = kq_error_Fatal;
        }
    }
    // The memory accumulator is freed when the state lets go of it; a band
    // list the cache did not take is freed after that.
    kq_closedevice(adev);
    // The state still refers to the device, so it goes before a band list that was not kept is
    // freed.
    kq_state_free_chain(saved);
    if (band_list && !kept) kx_pattern_clist_free(adev, "kx_pattern_load");
    return code;
}

}  // namespace corvane
