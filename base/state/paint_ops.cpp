// Painting operators: fill, eofill, stroke, strokepath, fillpage and
// erasepage, with anti-aliasing through an alpha buffer.
#include "base/state/paint_ops.h"

#include <algorithm>
#include <cmath>

#include "base/clip/clip_path.h"
#include "base/color/cmap_procs.h"
#include "base/color/color_remap.h"
#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/core/imath.h"
#include "base/core/lib_ctx.h"
#include "base/device/alpha_buffer.h"
#include "base/device/device_mgmt.h"
#include "base/device/null_device.h"
#include "base/fill/paint_dispatch.h"
#include "base/path/path.h"
#include "base/path/path_construct.h"
#include "base/path/path_util.h"
#include "base/state/gstate.h"

namespace corvane {

namespace {

// Source position of this module in diagnostics.
const char* const paint_source = "base/kxpaint";
constexpr int fillpage_fault_line = 1;

// Nominal bytes of an alpha buffer's bitmap.
constexpr int abuf_nominal_size = 2000;

kx_device_color* current_device_color(kq_state* pgs) { return pgs->color[0].device_color; }

// A device that draws nothing.
bool is_null_device(const kx_device* dev) {
    return dev->procs.fill_rectangle == null_fill_rectangle;
}

// ---- The alpha buffer ----------------------------------------------------------------

struct abuf_use {
    kx_device_memory* mdev;   // the buffer, or none
    int log2;                 // oversampling of both axes
};

// Scales the clip paths and (when asked) the current path by 2^l in both
// axes; lists and segments shared between them are scaled once.
void scale_paths(kq_state* pgs, int l, bool do_path) {
    clip_path* clip = pgs->clip_path;
    clip_path* view = pgs->view_clip;
    clip_path* eff = pgs->effective_clip_path;
    auto same_segments = [](const clip_path* a, const clip_path* b) {
        return a && b && a->path.segment_list && a->path.segment_list == b->path.segment_list;
    };
    if (clip) kx_cpath_scale_exp2_shared(clip, l, l, false, false);
    if (view && view != clip) {
        const bool list_shared = clip && view->rect_list == clip->rect_list;
        const bool segs_shared = view->path_valid && same_segments(view, clip);
        kx_cpath_scale_exp2_shared(view, l, l, list_shared, segs_shared);
    }
    if (eff && eff != clip && eff != view) {
        const bool list_shared = (view && eff->rect_list == view->rect_list) ||
                                 (clip && eff->rect_list == clip->rect_list);
        const bool segs_shared =
            eff->path_valid && (same_segments(eff, clip) || same_segments(eff, view));
        kx_cpath_scale_exp2_shared(eff, l, l, list_shared, segs_shared);
    }
    if (do_path) {
        path* ppath = pgs->path;
        const path_segments* segs = ppath->segment_list;
        const bool shared = segs && ((clip && segs == clip->path.segment_list) ||
                                     (view && segs == view->path.segment_list) ||
                                     (eff && segs == eff->path.segment_list));
        kx_path_scale_exp2_shared(ppath, l, l, shared);
    }
}

// Sets up an alpha buffer covering the path's horizontal extent grown by
// extra_x.  1 when one is in place, 0 when drawing goes on without one.
int alpha_buffer_init(kq_state* pgs, fixed extra_x, fixed, int alpha_bits, abuf_use* use) {
    use->mdev = nullptr;
    use->log2 = 0;
    const int log2 = ilog2(alpha_bits);
    kq_fixed_rect bbox;
    if (kx_path_bbox(pgs->path, &bbox) < 0) return 0;   // nothing to cover
    // The points are scaled in place (and clamped where they would leave
    // the fixed range): segments shared with a saved level or a clip are
    // copied first, so that only this level's path changes.
    const path_segments* segs = pgs->path->segment_list;
    if (segs && segs->rc.ref_count > 1) {
        const int code = kx_path_unshare(pgs->path);
        if (code < 0) return code;
    }
    const std::int64_t x0 = fixed2int_var(fixed_floor(
                                static_cast<fixed>(std::max<std::int64_t>(
                                    std::int64_t{bbox.p.x} - extra_x, min_fixed)))) - 1;
    const std::int64_t x1 = fixed2int_var_ceiling(static_cast<fixed>(std::min<std::int64_t>(
                                std::int64_t{bbox.q.x} + extra_x, max_fixed))) + 1;
    const std::int64_t width = (x1 - x0) << log2;
    const std::int64_t origin = x0 * (std::int64_t{1} << log2);
    if (width > 0x7fffffff || origin < INT32_MIN || origin > INT32_MAX) return 0;
    const std::int64_t raster = ((width + 63) / 64) * 8;
    int band_height = static_cast<int>((abuf_nominal_size / (raster << log2)) << log2);
    if (band_height == 0) band_height = 1 << log2;

    kq_memory_t* mem = pgs->memory;
    auto* mdev = static_cast<kx_device_memory*>(
        kq_alloc_struct(mem, &st_device_memory, "alpha_buffer_init"));
    if (!mdev) return 0;
    kq_make_mem_abuf_device(mdev, mem, pgs->device, log2, log2, alpha_bits,
                            static_cast<int>(origin));
    mdev->width = static_cast<int>(width);
    mdev->height = band_height;
    mdev->bitmap_allocator = mem;
    if (kq_opendevice(mdev) < 0) {
        kq_free_object(mem, mdev, "alpha_buffer_init");
        return 0;
    }
    // The buffer becomes the state's device; the state's reference to the
    // real device stays with the buffer's target.
    rc_increment(static_cast<kx_device*>(mdev));
    pgs->device = mdev;
    scale_paths(pgs, log2, true);
    use->mdev = mdev;
    use->log2 = log2;
    return 1;
}

// Flushes and closes the buffer, scales the paths back and puts the real
// device back.
int alpha_buffer_release(kq_state* pgs, abuf_use* use) {
    kx_device_memory* mdev = use->mdev;
    int code = mdev->procs.close_device(mdev);
    if (code < 0) mem_close(mdev);   // the bitmap is freed all the same
    mdev->is_open = 0;
    // The paths go back to device scale whatever the flush did: a state left
    // oversampled would misplace everything drawn after the error.  The
    // current path is scaled back too, even when it is about to be cleared.
    scale_paths(pgs, -use->log2, true);
    pgs->device = mdev->target;
    rc_decrement(static_cast<kx_device*>(mdev), "alpha_buffer_release");
    use->mdev = nullptr;
    return code;
}

// Load the device colour after the remap; a failure is returned.
int load_color(kq_state* pgs) {
    kx_device_color* pdc = current_device_color(pgs);
    return pdc->type->load(pdc, pgs, pgs->device, 0);
}

// Object tag for a fill or stroke: 8 for colour devices, 2 for gray ones.
int drawing_tag(const kx_device* dev) {
    return dev->color_info.num_components > 1 ||
                   dev->color_info.gray_index == kx_cinfo_no_gray_index
               ? 8
               : 2;
}

// Steps shared by fill and stroke after the char-path and null-device
// tests: tag, remap and load.  > 0 when the path is to be cleared and
// nothing drawn.
int prepare_drawing(kq_state* pgs) {
    paint_set_object_tag(pgs, drawing_tag(pgs->device));
    int code = paint_remap_color(pgs);
    if (code != 0) return code;
    return load_color(pgs);
}

int fill_with_rule(kq_state* pgs, int rule) {
    // The stroke-adjustment corners are only good between strokes.
    pgs->device->stroke_adjust_memory.stored = 0;
    if (pgs->in_charpath) {
        if (!pgs->show_gstate) return kq_error_unregistered;
        return kx_path_add_char_path(pgs->show_gstate->path, pgs->path, pgs->in_charpath);
    }
    if (is_null_device(pgs->device)) return kq_newpath(pgs);
    int code = prepare_drawing(pgs);
    if (code > 0) {
        kq_newpath(pgs);
        return code;
    }
    if (code < 0) return code;
    kx_device_color* pdc = current_device_color(pgs);
    const int abits = alpha_buffer_bits(pgs);
    if (color_is_pure(pdc) && abits > 1) {
        abuf_use use{};
        const int acode = alpha_buffer_init(pgs, pgs->fill_adjust.x, pgs->fill_adjust.y, abits, &use);
        if (acode < 0) return acode;
        code = kx_fill_path(pgs->path, pdc, pgs, rule, pgs->fill_adjust.x, pgs->fill_adjust.y);
        if (use.mdev) {
            const int rcode = alpha_buffer_release(pgs, &use);
            if (code >= 0 && rcode < 0) code = rcode;
        }
    } else {
        code = kx_fill_path(pgs->path, pdc, pgs, rule, pgs->fill_adjust.x, pgs->fill_adjust.y);
    }
    if (code < 0) return code;
    kq_newpath(pgs);
    return code;
}

// Multiplies the dash pattern and its start state by f.
void scale_dash(line_params* plp, float f) {
    kx_dash_params& d = plp->dash_params;
    for (std::uint32_t i = 0; i < d.pattern_size; ++i) d.pattern[i] *= f;
    d.offset *= f;
    d.pattern_length *= f;
    d.start_distance_left *= f;
    if (plp->dot_length_absolute) plp->dot_length *= f;
}

// An anti-aliased stroke: the outline at the oversampled width, filled.
// 1 when done, 0 when no buffer could be had (drawn plainly then).
int stroke_through_alpha_buffer(kq_state* pgs, int abits, int* pcode) {
    const float scale = static_cast<float>(1 << (abits / 2));
    const float new_width = scale * 2 * pgs->line_params.half_width;
    const kq_matrix_fixed& m = pgs->ctm;
    const float xx = std::fabs(m.xx), xy = std::fabs(m.xy), yx = std::fabs(m.yx), yy = std::fabs(m.yy);
    const float extent = new_width * std::max(xx + yy, xy + yx) * 0.5f;
    const double ef = static_cast<double>(extent) * fixed_scale;
    fixed extra = ef >= 2147483647.0 ? max_fixed : static_cast<fixed>(ef);
    extra = std::max(extra, fixed_1);
    abuf_use use{};
    const fixed ex = static_cast<fixed>(std::min<std::int64_t>(std::int64_t{pgs->fill_adjust.x} + extra, max_fixed));
    const fixed ey = static_cast<fixed>(std::min<std::int64_t>(std::int64_t{pgs->fill_adjust.y} + extra, max_fixed));
    const int acode = alpha_buffer_init(pgs, ex, ey, abits, &use);
    if (acode < 0) {
        *pcode = acode;
        return 1;
    }
    if (!use.mdev) return 0;
    const float old_half_width = pgs->line_params.half_width;
    const float old_flat = pgs->flatness;
    pgs->line_params.half_width = new_width / 2;
    scale_dash(&pgs->line_params, scale);
    pgs->flatness = old_flat * scale;
    path spath;
    int code = kx_path_init_local(&spath, pgs->path->memory);
    if (code >= 0) code = kx_stroke_add(pgs->path, &spath, pgs, false);
    pgs->line_params.half_width = old_half_width;
    scale_dash(&pgs->line_params, 1 / scale);
    if (code >= 0)
        code = kx_fill_path(&spath, current_device_color(pgs), pgs, kx_rule_winding_number,
                               pgs->fill_adjust.x, pgs->fill_adjust.y);
    pgs->flatness = old_flat;
    kx_path_free(&spath, "kq_stroke");
    const int rcode = alpha_buffer_release(pgs, &use);
    if (code >= 0 && rcode < 0) code = rcode;
    *pcode = code;
    return 1;
}

int strokepath_with(kq_state* pgs, bool traditional) {
    path spath;
    int code = kx_path_init_local(&spath, pgs->path->memory);
    if (code < 0) return code;
    if ((code = kx_stroke_add(pgs->path, &spath, pgs, traditional)) < 0) {
        kx_path_free(&spath, "kq_strokepath");
        return code;
    }
    pgs->device->stroke_adjust_memory.stored = 0;
    if ((code = kx_path_assign_free(pgs->path, &spath)) < 0) return code;
    pgs->current_point = {fixed2double(pgs->path->position.x), fixed2double(pgs->path->position.y)};
    return 0;
}

}  // namespace

// ---- Shared helpers --------------------------------------------------------------

int alpha_buffer_bits(kq_state* pgs) {
    kx_device* dev = pgs->device;
    if (kq_device_is_abuf(dev)) return 0;
    // Drawing into the character cache asks for text anti-aliasing.
    const int kind = pgs->in_cachedevice > 1 ? 0 : 1;
    return dev->procs.get_alpha_bits(dev, kind);
}

void paint_set_object_tag(kq_state* pgs, int tag) {
    kq_lib_ctx* ctx = kq_lib_ctx_get_interp_instance(pgs->memory);
    if (ctx && ctx->kq_object_tag != 0) {
        pgs->object_tag = tag;
        ctx->kq_object_tag = tag;
    }
}

int paint_remap_color(kq_state* pgs) {
    if (color_is_set(current_device_color(pgs))) return 0;
    return kx_remap_color(pgs);
}

// ---- The operators -----------------------------------------------------------------

int kq_fill(kq_state* pgs) { return fill_with_rule(pgs, kx_rule_winding_number); }

int kq_eofill(kq_state* pgs) { return fill_with_rule(pgs, kx_rule_even_odd); }

int kq_stroke(kq_state* pgs) {
    int code;
    if (pgs->in_charpath) {
        if (!pgs->show_gstate) return kq_error_unregistered;
        if (pgs->in_charpath == 3 && (code = kq_strokepath(pgs)) < 0) return code;
        // The stroke goes into the char path, as a fill does: nothing is
        // painted.
        return kx_path_add_char_path(pgs->show_gstate->path, pgs->path, pgs->in_charpath);
    }
    if (is_null_device(pgs->device)) return kq_newpath(pgs);
    code = prepare_drawing(pgs);
    if (code > 0) {
        kq_newpath(pgs);
        return code;
    }
    if (code < 0) return code;
    const int abits = alpha_buffer_bits(pgs);
    bool done = false;
    if (color_is_pure(current_device_color(pgs)) && abits > 1)
        done = stroke_through_alpha_buffer(pgs, abits, &code) != 0;
    if (!done) code = kx_stroke_fill(pgs->path, pgs);
    if (code < 0) return code;
    kq_newpath(pgs);
    return code;
}

int kq_strokepath(kq_state* pgs) { return strokepath_with(pgs, true); }

int kq_strokepath2(kq_state* pgs) { return strokepath_with(pgs, false); }

int kq_fillpage(kq_state* pgs) {
    kx_device* dev = pgs->device;
    const auto procs = dev->procs.get_color_mapping_procs;
    if (!procs || procs == kx_error_get_color_mapping_procs) {
        // A fixed position in the prefix: the message stays the same as this
        // file changes.
        emprintf_fault(dev->memory ? dev->memory : pgs->memory, paint_source, fillpage_fault_line,
                       "\n   *** Error: No get_color_mapping_procs for device: %s\n", dev->name);
        return kq_error_Fatal;
    }
    paint_set_object_tag(pgs, 8);
    int code = paint_remap_color(pgs);
    if (code != 0) return code;
    if ((code = dev->procs.fillpage(dev, pgs, current_device_color(pgs))) < 0) return code;
    return dev->procs.sync_output(dev);
}

int kq_erasepage(kq_state* pgs) {
    int code = kq_gsave(pgs);
    if (code < 0) return code;
    code = kq_setgray(pgs, 1.0);
    if (code >= 0) code = kq_fillpage(pgs);
    // Only the level saved above is dropped: a plain grestore landing on the
    // bottom of a chain would save a fresh level and leave one more behind.
    const int rcode = kq_grestore_only(pgs);
    return code < 0 ? code : (rcode < 0 ? rcode : 0);
}

}  // namespace corvane
