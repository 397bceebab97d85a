// The show machinery: the default text_begin of every device and the
// enumerator it makes.  See show.h.
#include "base/font/show.h"

#include <cmath>
#include <cstring>

#include "base/clip/clip_ops.h"
#include "base/clip/clip_path.h"
#include "base/color/color_remap.h"
#include "base/color/dc_pure.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/device/device_mgmt.h"
#include "base/device/mem_device.h"
#include "base/device/null_device.h"
#include "base/font/char_cache.h"
#include "base/font/cid_font.h"
#include "base/font/type0.h"
#include "base/path/path.h"
#include "base/path/path_construct.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/type1/t1_interp.h"

namespace corvane {

// Runs a text operation glyph by glyph as a resumable state machine. kx_default_text_begin
// prepares the enumerator, and each process call runs its stored continuation. show_proceed paints
// cached glyphs in a loop and passes others to build_glyph, which calls the font's build_char.
// Meanwhile set_cache may redirect drawing into a cache bitmap; show_update then files and paints
// it, and show_move advances the current point. The steps share width_state, cached_glyph and the
// state's save level, measured against penum->level, so their order matters. A positive result
// asks the caller to act and call process again.
const kq_struct_type_t st_kq_show_enum = kq_make_struct_type<kq_show_enum>("kq_show_enum");

namespace {

int continue_show(kq_show_enum* penum);
int continue_show_update(kq_show_enum* penum);
int continue_kshow(kq_show_enum* penum);
int show_proceed(kq_show_enum* penum);

kq_show_enum* show_of(kq_text_enum_t* pte) { return static_cast<kq_show_enum*>(pte); }
const kq_show_enum* show_of(const kq_text_enum_t* pte) { return static_cast<const kq_show_enum*>(pte); }

// Pops the level a text operation saved.  A plain grestore would save
// again at the bottom of the chain, leaving the level count unchanged.
int pop_level(kq_state* pgs) {
    // Positive results are folded to 0 because show_finish passes this value out of the process
    // call, where a positive number would ask the caller to go on.
    const int code = kq_grestore_only(pgs);
    return code < 0 ? code : 0;
}

// Undo the saves an operation made above its own level (error exits).
void restore_to_level(kq_show_enum* penum) {
    kq_state* pgs = penum->state;
    while (pgs->level > penum->level) {
        const int before = pgs->level;
        // Stops when a pop fails or leaves the level where it was; without the second test the
        // loop could spin forever.
        if (pop_level(pgs) < 0 || pgs->level >= before) break;
    }
}

// A depth of -1 means that no font stack is in use, and the font then comes from the graphics
// state. Otherwise item 0 is the root font, whose WMode and next_char_glyph govern the whole text.
kq_font* root_font_of(const kq_show_enum* penum) {
    return penum->font_stack.depth < 0 ? penum->state->font : penum->font_stack.items[0].font;
}
kq_font* innermost_font(const kq_show_enum* penum) {
    return penum->font_stack.depth < 0 ? penum->state->font
                                       : penum->font_stack.items[penum->font_stack.depth].font;
}

// Device colours are worked out on demand, so an unset one is remapped before its type's load
// procedure is called. Any nonzero remap result, not just an error, is returned without loading.
int load_device_color(kq_state* pgs) {
    kx_device_color* pdc = pgs->color[0].device_color;
    if (!color_is_set(pdc)) {
        const int code = kx_remap_color(pgs);
        if (code != 0) return code;
    }
    if (pdc->type->load) return pdc->type->load(pdc, pgs, pgs->device, 0);
    return 0;
}

// The glyph a CIDFontType 0 font shown directly starts with: the single
// glyph, or the first of the glyphs; none for codes.
kq_glyph show_first_glyph(const kq_show_enum* penum) {
    const kq_text_params_t& t = penum->text;
    if (t.operation & TEXT_FROM_SINGLE_GLYPH) return t.data.d_glyph;
    if ((t.operation & TEXT_FROM_GLYPHS) && t.size > 0 && t.data.glyphs) return t.data.glyphs[0];
    return kq_no_glyph;
}

// The FontMatrix of subfont `fidx` of a CIDFontType 0 font (the index is
// inside FDArray); none when the entry is empty.
const kq_matrix* cid0_subfont_matrix(kq_font* font, int fidx) {
    const kq_font_type1* sub = static_cast<kq_font_cid0*>(font)->cidata.FDArray[fidx];
    return sub ? &sub->FontMatrix : nullptr;
}

// Computes the character matrix for the font about to be shown and records that font, the clip
// boxes, the pixel origin and the encoding procedure. It runs at the start, whenever decoding
// selects another descendant font, and after the caller has intervened, because each of these can
// change the font or the matrix.
int show_state_setup(kq_show_enum* penum) {
    kq_state* pgs = penum->state;
    kq_font* pfont;
    int code;
    if (penum->font_stack.depth <= 0) {
        pfont = pgs->font;
        if (pfont->FontType == ft_CID_encrypted) {
            // A CIDFontType 0 font shown directly: the subfont of the text's
            // first glyph (or of CID 0) scales the glyphs.
            int fidx = 0;
            code = kq_cid0_glyph_font_index(pfont, show_first_glyph(penum), &fidx, "show_state_setup");
            if (code < 0) return code;
            const kq_matrix* sub = cid0_subfont_matrix(pfont, fidx);
            if (!sub) return kq_error_invalidfont;
            kq_matrix mat;
            // The subfont's matrix goes first because the outlines are in its coordinates; the
            // font's own matrix then applies to that result. A subfont scale of 0.001 under a font
            // scale of 1 gives 0.001 overall.
            code = kq_matrix_multiply(sub, &pfont->FontMatrix, &mat);
            if (code < 0) return code;
            code = kq_setcharmatrix(pgs, &mat);
            if (code < 0) return code;
        } else {
            code = kq_currentcharmatrix(pgs, nullptr, 1);
            if (code < 0) return code;
        }
    } else {
        const kq_font_stack_item_t& item = penum->font_stack.items[penum->font_stack.depth];
        // Depth is at least 1 in this branch, so the parent entry exists.
        const kq_font_stack_item_t& parent = penum->font_stack.items[penum->font_stack.depth - 1];
        pfont = item.font;
        kq_matrix mat;
        code = kq_matrix_multiply(&pfont->FontMatrix, &parent.font->FontMatrix, &mat);
        if (code < 0) return code;
        if (pfont->FontType == ft_CID_encrypted) {
            // The subfont the decoder chose for the glyph.
            const auto* cid0 = static_cast<const kq_font_cid0*>(pfont);
            // The index is checked here because cid0_subfont_matrix reads FDArray without a check
            // of its own.
            if (item.index < 0 || static_cast<std::uint32_t>(item.index) >= cid0->cidata.FDArray_size)
                return kq_error_invalidfont;
            const kq_matrix* sub = cid0_subfont_matrix(pfont, item.index);
            if (!sub) return kq_error_invalidfont;
            // The product is written to mat, so the operand is copied first; otherwise the
            // multiplication could read elements it had already overwritten.
            const kq_matrix outer = mat;
            code = kq_matrix_multiply(sub, &outer, &mat);
            if (code < 0) return code;
        }
        code = kq_setcharmatrix(pgs, &mat);
        if (code < 0) return code;
    }
    penum->current_font = pfont;
    // With caching at -1 no cached glyph is looked up or placed, so neither the clip boxes nor the
    // pixel origin are needed.
    if (penum->caching == 0 || penum->caching == 1) {
        clip_path* pcpath = nullptr;
        if (kx_effective_clip_path(pgs, &pcpath) >= 0 && pcpath) {
            kq_fixed_rect ib, ob;
            kx_cpath_inner_box(pcpath, &ib);
            kx_cpath_outer_box(pcpath, &ob);
            penum->inner_box = {{ib.p.x >> 8, ib.p.y >> 8},
                                {static_cast<int>((static_cast<std::int64_t>(ib.q.x) + 255) >> 8),
                                 static_cast<int>((static_cast<std::int64_t>(ib.q.y) + 255) >> 8)}};
            // The outer box is rounded outwards: low edges take the floor and high edges the
            // ceiling. With 256 units to the pixel, an edge at 300 becomes 1 as a low edge and
            // (300 + 255) >> 8 = 2 as a high one. The sum is 64-bit so that an edge near the
            // largest fixed value cannot overflow.
            penum->outer_box = {{ob.p.x >> 8, ob.p.y >> 8},
                                {static_cast<int>((static_cast<std::int64_t>(ob.q.x) + 255) >> 8),
                                 static_cast<int>((static_cast<std::int64_t>(ob.q.y) + 255) >> 8)}};
            // A glyph must lie wholly inside the inner box to skip clipping:
            // round the inner box inwards.
            penum->inner_box.p.x = static_cast<int>((static_cast<std::int64_t>(ib.p.x) + 255) >> 8);
            penum->inner_box.p.y = static_cast<int>((static_cast<std::int64_t>(ib.p.y) + 255) >> 8);
            penum->inner_box.q.x = ib.q.x >> 8;
            penum->inner_box.q.y = ib.q.y >> 8;
        }
        const kq_matrix_fixed& ctm = pgs->ctm;
        const kq_matrix_fixed& cm = pgs->char_matrix;
        // The difference between the two translations is the shift, in whole pixels, that the
        // character matrix adds to the CTM. show_proceed adds it when it places the box of a
        // cached glyph.
        if (ctm.translation_fixed_valid && cm.translation_fixed_valid) {
            penum->fixed_origin_x = static_cast<int>((static_cast<std::int64_t>(cm.tx_fixed) - ctm.tx_fixed) >> 8);
            penum->fixed_origin_y = static_cast<int>((static_cast<std::int64_t>(cm.ty_fixed) - ctm.ty_fixed) >> 8);
        } else {
            const double dx = static_cast<double>(cm.tx) - ctm.tx;
            const double dy = static_cast<double>(cm.ty) - ctm.ty;
            // Written as a negated range test so that a NaN, which fails every comparison, is
            // refused too. The casts below would otherwise be undefined for such values.
            if (!(dx >= -1073741824.0 && dx < 1073741824.0 && dy >= -1073741824.0 && dy < 1073741824.0))
                return kq_error_limitcheck;
            penum->fixed_origin_x = static_cast<int>(dx);
            penum->fixed_origin_y = static_cast<int>(dy);
        }
    }
    // Text given as glyphs is already encoded, so the font's own encoding procedure is bypassed
    // for it.
    penum->encode_char = (penum->text.operation & (TEXT_FROM_GLYPHS | TEXT_FROM_SINGLE_GLYPH))
                             ? kq_no_encode_char
                             : pfont->procs.encode_char;
    return 0;
}

// Makes the bitmap device that glyphs are drawn into for the cache. It is made at the first need,
// kept in the enumerator for the glyphs that follow, and given up in kx_show_text_release.
int show_cache_setup(kq_show_enum* penum) {
    kq_state* pgs = penum->state;
    kx_device_memory* dev = nullptr;
    const int code = kq_make_mem_mono_device_with_copydevice(&dev, penum->memory, nullptr);
    if (code < 0 || !dev) return kq_error_vmerror;
    kx_device_fill_in_procs(dev);
    // Code that reads the resolution of the current device while a glyph is drawn into the cache
    // thus finds the page device's values.
    dev->HWResolution[0] = pgs->device->HWResolution[0];
    dev->HWResolution[1] = pgs->device->HWResolution[1];
    penum->cache_device = dev;
    return 0;
}

}  // namespace

// Chooses how many extra samples per pixel, as powers of two, a glyph gets for smoothing. The
// scale is {0, 0} when smoothing does not apply: one alpha bit, a nonzero PaintType, a colour that
// is not pure, outline collection, or an operation that only measures. Small glyphs get more
// samples, and the sum of both scales is kept within alpha_bits.
int kx_compute_text_oversampling(const kq_show_enum* penum, const kq_font* font, int alpha_bits,
                                 kq_int_point* p_log2_scale) {
    *p_log2_scale = {0, 0};
    if (alpha_bits == 1 || font->PaintType != 0 || !penum->is_pure_color) return 0;
    const std::uint32_t op = penum->text.operation;
    if (penum->charpath_mode > 1 || (op & (TEXT_DO_NONE | TEXT_DO_CHARWIDTH))) return 0;
    const kq_uid* uid = kq_font_uid(font);
    if (!uid) return 0;   // no FontBBox
    // This cast relies on the uid test above, which has already turned away fonts without a
    // FontBBox.
    const auto* bf = static_cast<const kq_font_base*>(font);
    kq_fixed_point extent;
    if (kq_distance_transform2fixed(&penum->state->char_matrix, bf->FontBBox.q.x - bf->FontBBox.p.x,
                                    bf->FontBBox.q.y - bf->FontBBox.p.y, &extent) < 0)
        return 0;
    // The limits are one unit below 60 and 200 pixels (15360 / 256 and 51200 / 256). A box under
    // 60 pixels gets 2, that is four samples along the axis, one under 200 gets 1, and larger ones
    // get none. The extent is widened before the sign change because the smallest fixed value has
    // no positive counterpart.
    auto axis = [](fixed d) {
        const std::int64_t a = d < 0 ? -static_cast<std::int64_t>(d) : d;
        return a <= 15359 ? 2 : a <= 51199 ? 1 : 0;
    };
    int x = axis(extent.x), y = axis(extent.y);
    // If one axis is oversampled the other is as well: a very tall, narrow glyph with x = 2 and y
    // = 0 becomes (2, 1).
    if (x == 0 && y != 0) x = 1;
    else if (y == 0 && x != 0) y = 1;
    bool reduce_y = true;
    // Takes from y and x in turn, starting with y, until the sum fits. From (2, 2) with 2 alpha
    // bits, y drops to 1, then x drops to 1, and (1, 1) remains; with 4 alpha bits nothing is
    // taken.
    while (x + y > alpha_bits) {
        if (reduce_y && y > 0) --y;
        else if (x > 0) --x;
        else if (y > 0) --y;
        reduce_y = !reduce_y;
    }
    *p_log2_scale = {x, y};
    return 0;
}

namespace {

// Works out everything besides font, matrix and glyph that tells one cached bitmap from another:
// oversampling, depth and subpixel position. With in_setcachedevice set, the origin recorded
// earlier is kept, since build_glyph has by then emptied the path and there is no current point to
// read.
int compute_glyph_raster_params(kq_show_enum* penum, bool in_setcachedevice, int* alpha_bits, int* depth,
                                kq_int_point* subpix, kq_int_point* log2_scale) {
    kq_state* pgs = penum->state;
    kx_device* dev = pgs->device;
    *alpha_bits = dev->procs.get_alpha_bits ? dev->procs.get_alpha_bits(dev, 0) : 1;
    if (*alpha_bits < 1) *alpha_bits = 1;
    if (!in_setcachedevice) {
        kq_fixed_point pt;
        if (kx_path_current_point(pgs->path, &pt) < 0) {
            // Only an operation that draws nothing may run without a current point; it is measured
            // from the origin.
            if (!(penum->text.operation & TEXT_DO_NONE)) return kq_error_nocurrentpoint;
            pt = {0, 0};
        }
        penum->origin = pt;
    }
    int code = kx_compute_text_oversampling(penum, penum->current_font, *alpha_bits, log2_scale);
    if (code < 0) return code;
    // Without oversampling the bitmap has one bit per sample. Otherwise the depth is the sum of
    // the two scales, capped at the device's alpha bits, so (1, 1) gives 2.
    const int sum = log2_scale->x + log2_scale->y;
    *depth = sum == 0 ? 1 : (sum < *alpha_bits ? sum : *alpha_bits);
    const kq_font_dir* dir = penum->current_font->dir;
    if (dir && dir->align_to_pixels) {
        *subpix = {0, 0};
    } else {
        const int lx = log2_scale->x;
        // Rounds the fraction of the origin to the nearest of 2^lx positions within the pixel.
        // With lx = 2 the step is 64, so a fraction of 100 becomes (100 + 32) & 0xc0 = 128; with
        // lx = 0 the mask is 0. Unsigned arithmetic keeps negative origins well defined. Vertical
        // positions are not distinguished, which lets more glyphs share one bitmap.
        const std::uint32_t v = static_cast<std::uint32_t>(penum->origin.x) + (1u << (7 - lx));
        *subpix = {static_cast<int>(v & ((~0u << (8 - lx)) & 0xffu)), 0};
    }
    return 0;
}

// Records the width of the glyph being built, in device space. It is accepted once per glyph:
// after the first call width_state is no longer sws_none or sws_retry, and a second call fails.
// The result is 1 when the operation draws nothing, 0 when the glyph is to be drawn.
int set_char_width(kq_show_enum* penum, kq_state* pgs, double wx, double wy) {
    if (penum->width_state != sws_none && penum->width_state != sws_retry) return kq_error_undefined;
    int code = kq_distance_transform2fixed(&pgs->ctm, wx, wy, &penum->glyph_width);
    // A width too large for fixed values is kept as floating point instead. That is not possible
    // for a cached glyph, whose entry stores a fixed width, so the error is returned there.
    if (code < 0 && !penum->cached_glyph) {
        kq_point w;
        code = kq_distance_transform(wx, wy, &pgs->ctm, &w);
        if (code < 0) return code;
        penum->glyph_width_float = w;
        penum->glyph_width = {0, 0};
        penum->use_width_float = 1;
    } else if (code < 0) {
        return code;
    } else {
        penum->use_width_float = 0;
        penum->glyph_width_float = {0, 0};
    }
    if (penum->cached_glyph) {
        penum->cached_glyph->glyph_width = penum->glyph_width;
        penum->width_state = sws_cache_width_only;
    } else {
        penum->width_state = sws_no_cache;
    }
    const std::uint32_t op = penum->text.operation;
    if ((op & TEXT_INTERVENE) && (op & TEXT_DO_NONE)) {
        // The glyph procedure may still draw after giving its width, and in this operation its
        // marks must not reach the page.
        code = kq_nulldevice(pgs);
        if (code < 0) return code;
    }
    return (op & TEXT_DO_NONE) ? 1 : 0;
}

// Tries to redirect the drawing of the current glyph into a cache bitmap. A result of 1 means that
// the state now draws into the bitmap, 0 that the glyph goes straight to its destination, and a
// negative value is an error. Most obstacles to caching give 0, so the glyph still appears. The
// width must already be set, because the cache entry copies it.
int set_cache_device(kq_show_enum* penum, kq_state* pgs, double llx, double lly, double urx, double ury) {
    if (pgs->in_cachedevice) return 0;
    const std::uint32_t op = penum->text.operation;
    if ((op & TEXT_INTERVENE) && (op & TEXT_DO_NONE)) {
        const int code = kq_nulldevice(pgs);
        return code < 0 ? code : 0;
    }
    // Set before the checks below, so that their early returns leave the glyph marked as not
    // cached and a repeated call does nothing.
    pgs->in_cachedevice = CACHE_DEVICE_NOT_CACHING;
    if (penum->returned.current_glyph == kq_no_glyph || penum->caching <= 0 || !pgs->char_matrix_valid) return 0;
    kq_fixed_point corners[4];
    const double xs[2] = {llx, urx}, ys[2] = {lly, ury};
    // All four corners are needed because the CTM may rotate or skew the box. Bit 0 of i picks the
    // x and bit 1 the y, so i = 2 is (llx, ury). The box around the transformed corners is taken
    // below.
    for (int i = 0; i < 4; ++i)
        if (kq_distance_transform2fixed(&pgs->ctm, xs[i & 1], ys[i >> 1], &corners[i]) < 0) return 0;
    kq_fixed_point cll = corners[0], cur = corners[0];
    for (const auto& c : corners) {
        cll.x = std::min(cll.x, c.x);
        cll.y = std::min(cll.y, c.y);
        cur.x = std::max(cur.x, c.x);
        cur.y = std::max(cur.y, c.y);
    }
    int alpha_bits, depth;
    kq_int_point subpix, log2_scale;
    int code = compute_glyph_raster_params(penum, true, &alpha_bits, &depth, &subpix, &log2_scale);
    if (code < 0) return code;
    const std::int64_t dx = static_cast<std::int64_t>(cur.x) - cll.x;
    const std::int64_t dy = static_cast<std::int64_t>(cur.y) - cll.y;
    // A glyph this large is drawn directly. This test bounds the sizes before they are padded; the
    // one on iw and ih is exact. At scale 0 a width of exactly 65533 pixels passes here, becomes
    // 65536 with the padding and is turned away there.
    if (dx > ((65533LL * 256) >> log2_scale.x) || dy > ((65533LL * 256) >> log2_scale.y)) return 0;
    if (!penum->cache_device) {
        code = show_cache_setup(penum);
        if (code < 0) return code;
    }
    // The three extra pixels cover the fraction of a pixel that the shift drops and the left
    // margin of one to two pixels that the offset below adds. A width of 1000 units, about 3.9
    // pixels, gives 3 + 3 = 6 pixels before oversampling.
    const std::int64_t iw = ((dx >> 8) + 3) << log2_scale.x;
    const std::int64_t ih = ((dy >> 8) + 3) << log2_scale.y;
    if (iw > 0xffff || ih > 0xffff) return 0;
    const auto iwidth = static_cast<std::uint16_t>(iw);
    const auto iheight = static_cast<std::uint16_t>(ih);
    kq_font_dir* dir = penum->current_font->dir;
    cached_char* cc = nullptr;
    if (dir) {
        code = kx_alloc_char_bits(dir, penum->cache_device, iwidth, iheight, &log2_scale, depth, &cc);
        if (code < 0) return code;
    }
    // No directory or no bitmap from the allocator: the glyph is drawn directly, which is not an
    // error.
    if (!cc) {
        const int ft = penum->current_font->FontType;
        if (ft == ft_user_defined || ft == ft_CID_user_defined) {
            // Drawn directly, but clipped to the glyph's box.
            pgs->in_cachedevice = CACHE_DEVICE_NONE;
            // The glyph origin is the CTM's translation while the glyph is built.
            const kq_matrix_fixed& ctm = pgs->ctm;
            const fixed ox = ctm.translation_fixed_valid ? ctm.tx_fixed : float2fixed(ctm.tx);
            const fixed oy = ctm.translation_fixed_valid ? ctm.ty_fixed : float2fixed(ctm.ty);
            // The corner is rounded down to whole pixels, so the clip box starts on a pixel edge.
            const fixed x0 = fixed_floor(ox + cll.x), y0 = fixed_floor(oy + cll.y);
            path box;
            kx_path_init_local(&box, pgs->memory);
            code = kx_path_add_rectangle(&box, x0, y0, x0 + int2fixed(iwidth), y0 + int2fixed(iheight));
            if (code >= 0) code = kx_cpath_clip(pgs, pgs->clip_path, &box, 1);
            // Freed before the code is tested, so the failing path releases the box too.
            kx_path_free(&box, "set_cache_device");
            if (code < 0) return code;
            pgs->in_cachedevice = CACHE_DEVICE_NONE_AND_CLIP;
        }
        return 0;
    }
    // The offset is the distance from the bitmap's corner to the glyph origin: the negated low
    // edge rounded up to a whole pixel, plus one pixel of margin. A low edge of -300 gives
    // floor(555) = 512, plus 256, that is 768 or 3 pixels, and the edge then lies at 468, inside
    // the bitmap.
    cc->offset.x = fixed_floor(255 - cll.x) + fixed_1;
    cc->offset.y = fixed_floor(255 - cll.y) + fixed_1;
    pgs->in_cachedevice = CACHE_DEVICE_NONE;
    // Saves a second level above the one build_glyph made, so that the bitmap device, clip and
    // colours set below vanish with one pop in show_update. Until cached_glyph is set the
    // enumerator does not hold the entry, so a failure must free it here.
    code = kq_gsave(pgs);
    if (code < 0) {
        kx_free_cached_char(dir, cc);
        return code;
    }
    penum->cached_glyph = cc;
    // The code, writing mode, subpixel position and pair are what kx_lookup_cached_char is later
    // asked for. They must be filled in the same way as show_proceed passes them, with the root
    // font's WMode, or the entry would not be found again.
    cc->code = penum->returned.current_glyph;
    cc->wmode = static_cast<std::uint8_t>(root_font_of(penum)->WMode);
    cc->glyph_width = penum->glyph_width;
    cc->subpixel_origin = subpix;
    cc->pair = penum->pair;
    cc->pair_index = penum->pair ? penum->pair->index : -1;
    kx_set_device_only(pgs, penum->cache_device);
    pgs->default_matrix_set = 0;
    // Puts the glyph origin at the offset inside the bitmap. The translation is in samples, so it
    // is multiplied by the oversampling factor: an offset of 768 with a scale of 1 becomes 1536.
    code = kx_translate_to_fixed(pgs, (cc->offset.x + subpix.x) << log2_scale.x,
                                 (cc->offset.y + subpix.y) << log2_scale.y);
    if (code < 0) return code;
    if (log2_scale.x | log2_scale.y) kx_scale_char_matrix(pgs, 1 << log2_scale.x, 1 << log2_scale.y);
    penum->cache_device->initial_matrix = pgs->ctm;
    penum->oversampling_log2 = log2_scale;
    kq_fixed_rect clip{{0, 0}, {int2fixed(iwidth), int2fixed(iheight)}};
    // Keeps marks beyond the declared box from leaving the bitmap.
    code = kx_clip_to_rectangle(pgs, &clip);
    if (code < 0) return code;
    // The bitmap is a mask, so the glyph is painted with ones whatever the page's colour is; the
    // colour comes in when the mask is painted.
    set_nonclient_dev_color(pgs->color[0].device_color, 1);
    set_nonclient_dev_color(pgs->color[1].device_color, 1);
    // The glyph's mask is drawn plainly; the page's raster operation applies
    // when the cached glyph is painted, not inside the cache.
    pgs->log_op = kq_lop_default;
    // Set after the save, so only the bitmap's level is marked as caching; the level beneath keeps
    // CACHE_DEVICE_NONE.
    pgs->in_cachedevice = CACHE_DEVICE_CACHING;
    penum->width_state = sws_cache;
    return 1;
}

// Advances the current point by the glyph's width. The fixed and the floating width are both added
// without a choice between them, since set_char_width leaves the unused one at zero.
int move_current_point(kq_show_enum* penum) {
    kq_state* pgs = penum->state;
    kq_fixed_point pt;
    int code = kx_path_current_point(pgs->path, &pt);
    if (code < 0) return code;
    std::int64_t x = static_cast<std::int64_t>(pt.x) + penum->glyph_width.x;
    std::int64_t y = static_cast<std::int64_t>(pt.y) + penum->glyph_width.y;
    if (penum->use_width_float) {
        x += static_cast<std::int64_t>(penum->glyph_width_float.x * fixed_scale);
        y += static_cast<std::int64_t>(penum->glyph_width_float.y * fixed_scale);
    }
    // The sums are 64-bit, so a result outside the fixed range is caught here, before the casts
    // could cut it short.
    if (x > max_fixed || x < min_fixed || y > max_fixed || y < min_fixed) return kq_error_limitcheck;
    code = kx_path_add_point(pgs->path, static_cast<fixed>(x), static_cast<fixed>(y));
    if (code < 0) return code;
    // The state keeps a current point of its own beside the path's, and the two must agree after
    // each move.
    return kx_setcurrentpoint_from_path(pgs, pgs->path);
}

// Settles the final width of the glyph just shown and moves past it. It returns 0 to go on with
// the text, or 2 when the caller has to act between glyphs, in which case the next process call
// enters continue_kshow.
int show_move(kq_show_enum* penum) {
    kq_state* pgs = penum->state;
    const std::uint32_t op = penum->text.operation;
    int code;
    if (op & TEXT_REPLACE_WIDTHS) {
        kq_point w;
        // show_proceed raises width_index before it decodes a character, so the first glyph
        // arrives here with 1 and uses entry 0.
        code = kq_text_replaced_width(&penum->text, penum->width_index - 1, &w);
        if (code < 0) return code;
        code = kq_distance_transform2fixed(&pgs->ctm, w.x, w.y, &penum->glyph_width);
        if (code < 0) return code;
    } else {
        double dx = 0, dy = 0;
        // Both additions can apply to one glyph: a space takes the space amount and the amount for
        // all characters.
        if ((op & TEXT_ADD_TO_SPACE_WIDTH) && kx_current_char(penum) == penum->text.space) {
            dx += penum->text.delta_space.x;
            dy += penum->text.delta_space.y;
        }
        if (op & TEXT_ADD_TO_ALL_WIDTHS) {
            dx += penum->text.delta_all.x;
            dy += penum->text.delta_all.y;
        }
        if (dx != 0 || dy != 0) {
            kq_fixed_point d;
            code = kq_distance_transform2fixed(&pgs->ctm, dx, dy, &d);
            if (code < 0) return code;
            penum->glyph_width.x += d.x;
            penum->glyph_width.y += d.y;
        }
    }
    // An operation that intervenes and draws nothing leaves the movement to its caller, so the
    // current point stays put and the caller is called on after the last glyph as well.
    if (!((op & TEXT_INTERVENE) && (op & TEXT_DO_NONE))) {
        code = move_current_point(penum);
        if (code < 0) return code;
        // When the point is moved, the caller acts between glyphs only: after the last one the
        // text simply ends.
        if (!(op & TEXT_INTERVENE) || penum->index >= penum->text.size) return 0;
    }
    penum->continuation = continue_kshow;
    return 2;
}

// Completes a glyph once its procedure has run: files a new bitmap, paints it if the operation
// draws, and pops the levels saved for the glyph. Expects the state as build_glyph and
// set_cache_device left it, and ends with the level back at penum->level.
int show_update(kq_show_enum* penum) {
    kq_state* pgs = penum->state;
    const std::uint32_t op = penum->text.operation;
    int code;
    int state = penum->width_state;
    // A glyph procedure that gave no width counts as having zero width, and nothing is cached for
    // it.
    if (state == sws_none || state == sws_retry) {
        penum->glyph_width = {0, 0};
        penum->glyph_width_float = {0, 0};
        penum->use_width_float = 0;
        state = sws_no_cache;
    }
    cached_char* cc = penum->cached_glyph;
    kq_font_dir* dir = penum->current_font->dir;
    if (state == sws_cache) {
        // Two levels above the base means that the bitmap's level is still saved, one that it has
        // been popped already. Anything else means that the glyph procedure left its saves and
        // restores unbalanced, and the bitmap is dropped.
        if (pgs->level == penum->level + 2) {
            code = pop_level(pgs);
            if (code < 0) return code;
        } else if (pgs->level != penum->level + 1) {
            if (cc && dir) kx_free_cached_char(dir, cc);
            penum->cached_glyph = nullptr;
            return kq_error_invalidfont;
        }
        cached_fm_pair* pair = nullptr;
        // The entry is filed under the scale that its bitmap was really built with, and the pop
        // above has brought back the unscaled character matrix.
        code = kx_lookup_fm_pair(pgs->font, &pgs->char_matrix, &penum->oversampling_log2,
                                 penum->charpath_mode != 0, &pair);
        if (code < 0) return code;
        code = kx_add_cached_char(dir, penum->cache_device, cc, pair, &penum->oversampling_log2);
        if (code < 0) return code;
        // Once filed, the bitmap has served its purpose for operations that only measure or
        // collect outlines; the others go on to paint it.
        state = ((op & (TEXT_DO_NONE | TEXT_DO_CHARWIDTH)) || penum->charpath_mode) ? sws_no_cache
                                                                                    : sws_cache_width_only;
        if (state == sws_no_cache && !cc->linked) {
            kx_free_cached_char(dir, cc);   // no room in the table: not kept
            penum->cached_glyph = nullptr;
        }
    }
    if (state == sws_cache_width_only) {
        // The pop comes before the colour and the painting because both must use the page's
        // device, colour and current point, not those set up for building the glyph.
        code = pop_level(pgs);
        if (code < 0) return code;
        code = load_device_color(pgs);
        if (code < 0) return code;
        code = kx_image_cached_char(penum, cc);
        // An entry that the table did not take belongs to nobody else, so it is freed after this
        // one use; a linked one stays in the cache.
        if (!cc->linked && dir) kx_free_cached_char(dir, cc);
        penum->cached_glyph = nullptr;
        return code < 0 ? code : 0;
    }
    // sws_no_cache
    if (penum->charpath_mode) {
        kq_state* sgs = pgs->show_gstate ? pgs->show_gstate : pgs;
        // Puts the current point of the collecting path back at the glyph's origin. The outline
        // has left it wherever its last segment ended, and the advance must start from the origin.
        code = kx_path_add_point(sgs->path, penum->origin.x, penum->origin.y);
        if (code < 0) return code;
    }
    penum->cached_glyph = nullptr;
    return pop_level(pgs);
}

int show_finish(kq_show_enum* penum) {
    kq_state* pgs = penum->state;
    const std::uint32_t op = penum->text.operation;
    // Charpath outlines were appended to the shared segments, whose current
    // subpath the path reads directly: nothing to take up again.
    if (penum->auto_release) penum->procs->release(penum, "show_finish");
    // The same test as in kx_default_text_begin, so the level popped here is the one saved there.
    // Measuring started at (0, 0), hence the current point is the total width. It is read before
    // the pop because the pop brings back the old path.
    if ((op & 0x60200) == 0x20200) {
        kq_point pt{0, 0};
        const int code = kq_currentpoint(pgs, &pt);
        penum->returned.total_width = pt;
        const int rcode = pop_level(pgs);
        return code < 0 ? code : rcode;
    }
    return 0;
}

// Builds a glyph that the cache could not supply. It saves a level, moves the origin to the
// current point, switches to the character matrix and calls the font's build_char. A positive
// result means that the caller must run more code first; otherwise the glyph is completed and the
// rest of the text shown from here. The error exits in this function bring the level back to
// penum->level.
int build_glyph(kq_show_enum* penum, kq_font* pfont, kq_char chr, kq_glyph glyph) {
    kq_state* pgs = penum->state;
    const std::uint32_t op = penum->text.operation;
    int code = kq_gsave(pgs);
    if (code < 0) return code;
    pgs->font = pfont;
    pgs->in_cachedevice = CACHE_DEVICE_NONE;
    pgs->in_charpath = static_cast<int>(penum->charpath_mode);
    // If the operation began in this very state, the save has just moved the caller's version
    // beneath it, so outlines must go to the saved copy to outlive the pop.
    pgs->show_gstate = penum->show_state == pgs ? pgs->saved : penum->show_state;
    pgs->stroke_adjust = 0;
    // The current point has to be read now: the path is emptied further down.
    kq_fixed_point origin;
    if (kx_path_current_point(pgs->path, &origin) < 0) {
        if (!(op & TEXT_DO_NONE)) {
            restore_to_level(penum);
            return kq_error_nocurrentpoint;
        }
        origin = {0, 0};
    }
    penum->origin = origin;
    code = kq_currentcharmatrix(pgs, nullptr, 1);
    if (code < 0) {
        restore_to_level(penum);
        return code;
    }
    const kq_matrix_fixed old = pgs->ctm;
    const kq_matrix_fixed cm = pgs->char_matrix;
    std::int64_t tx, ty;
    if (old.translation_fixed_valid && cm.translation_fixed_valid) {
        // Replaces the CTM's translation by the current point while keeping the shift that the
        // character matrix adds. With an origin of 2560, a CTM translation of 1000 and a character
        // matrix translation of 1256, the result is 2816, one pixel beyond the origin.
        tx = static_cast<std::int64_t>(origin.x) - old.tx_fixed + cm.tx_fixed;
        ty = static_cast<std::int64_t>(origin.y) - old.ty_fixed + cm.ty_fixed;
    } else {
        const double fx = fixed2double(origin.x) + (static_cast<double>(cm.tx) - old.tx);
        const double fy = fixed2double(origin.y) + (static_cast<double>(cm.ty) - old.ty);
        // The limit of 2^23 pixels is what a 32-bit value with 8 fraction bits can hold; the
        // negated form refuses NaN as well.
        if (!(fx >= -8388608.0 && fx < 8388608.0 && fy >= -8388608.0 && fy < 8388608.0)) {
            restore_to_level(penum);
            return kq_error_limitcheck;
        }
        tx = static_cast<std::int64_t>(fx * fixed_scale);
        ty = static_cast<std::int64_t>(fy * fixed_scale);
    }
    if (tx > max_fixed || tx < min_fixed || ty > max_fixed || ty < min_fixed) {
        restore_to_level(penum);
        return kq_error_limitcheck;
    }
    code = kq_settocharmatrix(pgs);
    if (code >= 0) code = kx_path_new(pgs->path);
    if (code < 0) {
        restore_to_level(penum);
        return code;
    }
    // Outlines keep their exact position; glyphs that are painted are moved to the pixel or sample
    // grid.
    if (penum->charpath_mode == 0) {
        const kq_font_dir* dir = pfont->dir;
        if (dir && dir->align_to_pixels) {
            tx = (tx + fixed_half) & ~std::int64_t{fixed_fraction_bits};
            ty = (ty + fixed_half) & ~std::int64_t{fixed_fraction_bits};
        } else {
            const int lx = penum->oversampling_log2.x, ly = penum->oversampling_log2.y;
            // Rounds to the nearest multiple of 256 >> lx units. With lx = 0, a position of 300
            // becomes (300 + 128) & -256 = 256, a whole pixel.
            tx = (tx + (1 << (7 - lx))) & -(std::int64_t{1} << (8 - lx));
            ty = (ty + (1 << (7 - ly))) & -(std::int64_t{1} << (8 - ly));
        }
    }
    code = kx_translate_to_fixed(pgs, static_cast<fixed>(tx), static_cast<fixed>(ty));
    if (code < 0) {
        restore_to_level(penum);
        return code;
    }
    // These fields are reset before build_char is called, because it may call set_cache, which
    // tests width_state, and because a positive result relies on the continuation being in place.
    penum->width_state = sws_none;
    penum->continuation = continue_show_update;
    penum->oversampling_log2 = {0, 0};
    penum->cached_glyph = nullptr;
    code = pfont->procs.build_char(penum, pgs, pfont, chr, glyph);
    if (code < 0) {
        // The bitmap is freed while the enumerator still points to it; only then are the levels
        // popped.
        if (penum->cached_glyph && pfont->dir) kx_free_cached_char(pfont->dir, penum->cached_glyph);
        penum->cached_glyph = nullptr;
        restore_to_level(penum);
        return code;
    }
    // The glyph is unfinished: its level stays saved, the bitmap device is made ready, and the
    // next process call completes the glyph in continue_show_update.
    if (code > 0) {
        if (!penum->cache_device) {
            code = show_cache_setup(penum);
            if (code < 0) {
                restore_to_level(penum);
                return code;
            }
        }
        return 1;
    }
    code = show_update(penum);
    if (code < 0) {
        restore_to_level(penum);
        return code;
    }
    code = show_move(penum);
    // Nonzero is either an error or the request to let the caller act; both stop the text here.
    if (code) return code;
    return show_proceed(penum);
}

// Shows the remaining text. The inner loop decodes a character, looks for its bitmap and paints
// and advances without saving a level; it breaks out only for a glyph that must be built. The work
// on each glyph runs from decoding through raster parameters and pair to the cache lookup, as each
// step feeds the next.
int show_proceed(kq_show_enum* penum) {
    kq_state* pgs = penum->state;
    const std::uint32_t op = penum->text.operation;
    int code;
    for (;;) {
        kq_font* rfont = root_font_of(penum);
        const int wmode = rfont->WMode;
        auto next_char_glyph = rfont->procs.next_char_glyph;
        if (penum->charpath_mode == 0 && !(op & (TEXT_DO_NONE | TEXT_DO_CHARWIDTH))) {
            code = load_device_color(pgs);
            if (code < 0) return code;
        }
        kq_font* pfont = innermost_font(penum);
        kq_char chr;
        kq_glyph glyph;
        cached_char* cc = nullptr;
        int alpha_bits, depth;
        kq_int_point subpix, log2_scale;
        for (;;) {
            penum->width_index++;
            code = next_char_glyph(penum, &chr, &glyph);
            if (code == 1) {
                // A new descendant font was selected.
                pfont = innermost_font(penum);
                // The character matrix belongs to the previous font, so it is marked stale and set
                // up again. The pair combines font and matrix, so it is dropped and looked up anew
                // below. The character just decoded is then handled as usual.
                if (penum->caching != -1) pgs->char_matrix_valid = 0;
                (void)show_state_setup(penum);
                penum->pair = nullptr;
            } else if (code == 2) {
                return show_finish(penum);
            } else if (code != 0) {
                return code;
            }
            penum->returned.current_char = chr;
            // Text given as glyphs brings its own value; a character code is encoded here, through
            // the procedure that show_state_setup chose.
            if (glyph == kq_no_glyph) glyph = penum->encode_char(pfont, chr, GLYPH_SPACE_NAME);
            penum->returned.current_glyph = glyph;
            if (penum->caching != -1) {
                const kx_device_color* pdc = pgs->color[0].device_color;
                // Oversampling is used for pure colours only, so this must be settled before the
                // raster parameters are computed.
                penum->is_pure_color = color_is_pure(pdc) && (pgs->log_op & 0x233) == 0x30;
            }
            code = compute_glyph_raster_params(penum, false, &alpha_bits, &depth, &subpix, &log2_scale);
            if (code < 0) return code;
            // The pair is kept from glyph to glyph while the font stays the same. Before a lookup
            // the character matrix is brought up to date, since it is part of the key.
            if (!penum->pair) {
                code = kq_currentcharmatrix(pgs, nullptr, 1);
                if (code < 0) return code;
                code = kx_lookup_fm_pair(pfont, &pgs->char_matrix, &log2_scale, penum->charpath_mode != 0,
                                         &penum->pair);
                if (code < 0) return code;
            }
            if (penum->caching == -1 || glyph == kq_no_glyph) break;
            cc = kx_lookup_cached_char(pfont, penum->pair, glyph, wmode, depth, &subpix);
            if (!cc) {
                // Oversampled glyphs, PaintType 2 and text under a composite root font skip the
                // external font lookup and go straight to being built.
                if (log2_scale.x + log2_scale.y > 0 || pfont->ExactSize == 0 || pfont->PaintType == 2 ||
                    rfont->FontType == ft_composite)
                    break;
                const bool may_try = pfont->BitmapWidths != 0 ||
                                     (!(op & (TEXT_DO_NONE | TEXT_DO_CHARWIDTH)) && penum->charpath_mode < 2);
                if (may_try) {
                    code = kx_lookup_xfont_char(pgs, penum->pair, chr, glyph, wmode, &cc);
                    if (code < 0) return code;
                }
                if (!cc) break;
            }
            // A cached glyph.
            if (penum->charpath_mode == 0 && !(op & TEXT_DO_NONE)) {
                code = kx_image_cached_char(penum, cc);
                if (code < 0) return code;
                // A positive result means that the bitmap was not painted, so the glyph is built
                // afresh like one that was not found.
                if (code > 0) {
                    cc = nullptr;
                    break;
                }
            } else if (penum->charpath_mode == 4 || penum->charpath_mode == 5) {
                kq_fixed_point p;
                code = kx_path_current_point(pgs->path, &p);
                if (code < 0) return code;
                // The offset runs from the bitmap's corner to the glyph origin, so subtracting it
                // from the current point gives the corner, rounded to a whole pixel. A point at
                // 2560 with an offset of 768 gives floor(1920) = 1792, pixel 7.
                const fixed x0 = fixed_floor(p.x + fixed_half - cc->offset.x) + int2fixed(penum->fixed_origin_x);
                const fixed y0 = fixed_floor(p.y + fixed_half - cc->offset.y) + int2fixed(penum->fixed_origin_y);
                path box;
                kx_path_init_local(&box, pgs->memory);
                code = kx_path_add_rectangle(&box, x0, y0, x0 + int2fixed(cc->width), y0 + int2fixed(cc->height));
                kq_state* sgs = penum->show_state ? penum->show_state : pgs;
                if (code >= 0) code = kx_path_add_char_path(sgs->path, &box, static_cast<int>(penum->charpath_mode));
                kx_path_free(&box, "show_proceed(box path)");
                // Adding the box may have moved the current point when both paths are the same, so
                // it is put back for the advance below.
                if (code >= 0) code = kx_path_add_point(pgs->path, p.x, p.y);
                if (code < 0) return code;
            }
            penum->glyph_width_float = {0, 0};
            penum->use_width_float = 0;
            // Both branches start from the cached width; the masked operations go through
            // show_move, which can change that width or stop for the caller.
            if (!(op & 0x101c0)) {
                penum->glyph_width = cc->glyph_width;
                code = move_current_point(penum);
            } else {
                penum->glyph_width = cc->glyph_width;
                code = show_move(penum);
            }
            if (code) return code;
            cc = nullptr;
        }
        // build_glyph goes on with the text after its glyph, so its result is the result for the
        // whole remainder.
        code = build_glyph(penum, pfont, chr, glyph);
        return code;
    }
}

int continue_show(kq_show_enum* penum) { return show_proceed(penum); }

// The second half of build_glyph, run when build_char had asked the caller to act first. The
// glyph's level is still saved at this point, so errors must unwind it here.
int continue_show_update(kq_show_enum* penum) {
    int code = show_update(penum);
    if (code < 0) {
        restore_to_level(penum);
        return code;
    }
    code = show_move(penum);
    if (code) return code;
    return show_proceed(penum);
}

// The caller's code may have changed the font or the CTM between two glyphs. The original font is
// put back, and the character matrix and clip boxes are set up again before the text goes on.
int continue_kshow(kq_show_enum* penum) {
    kq_state* pgs = penum->state;
    if (pgs->font != penum->original_font) kq_setfont(pgs, penum->original_font);
    const int code = show_state_setup(penum);
    if (code < 0) return code;
    return show_proceed(penum);
}

}  // namespace

// ---- The enumerator --------------------------------------------------------------------

const kq_text_enum_procs_t default_text_procs = {
    kx_show_text_resync,          // resync
    kx_show_text_process,         // process
    kx_show_text_is_width_only,   // is_width_only
    kx_show_text_current_width,   // current_width
    kx_show_text_set_cache,       // set_cache
    kx_show_text_retry,           // retry
    kx_show_text_release,         // release
};

// Makes an enumerator with one reference, to be freed through rc_free_text_enum. The device
// pointers and the stack depth get their empty values here, so later code can tell what has been
// set up. Returns null when memory runs out.
kq_show_enum* kq_show_enum_alloc(kq_memory_t* mem, kq_state* pgs, const char* cname) {
    auto* penum = kq_alloc_struct_object<kq_show_enum>(mem, &st_kq_show_enum, cname);
    if (!penum) return nullptr;
    rc_init_free(penum, mem, 1, rc_free_text_enum);
    penum->auto_release = 1;
    penum->text.operation = 0;
    penum->dev = nullptr;
    penum->state = pgs;
    penum->show_state = nullptr;
    penum->cache_device = nullptr;
    penum->null_device = nullptr;
    penum->font_stack.depth = -1;
    penum->procs = &default_text_procs;
    return penum;
}

int kx_default_text_begin(kx_device* dev, kq_imager_state* pis, const kq_text_params_t* text,
                          kq_font* font, path* ppath, const kx_device_color* pdcolor,
                          const clip_path* pcpath, kq_memory_t* mem, kq_text_enum_t** ppte) {
    // Cleared first, so a caller that ignores an error finds no stale enumerator.
    if (ppte) *ppte = nullptr;
    if (!pis || !pis->is_graphics_state) return kq_error_Fatal;
    auto* pgs = static_cast<kq_state*>(pis);
    kq_show_enum* penum = kq_show_enum_alloc(mem, pgs, "kx_default_text_begin");
    if (!penum) return kq_error_vmerror;
    int code = kq_text_enum_init(penum, &default_text_procs, dev, pis, text, font, ppath, pdcolor, pcpath, mem);
    if (code < 0) {
        // The enumerator is not yet initialised here, so it is freed as plain memory; later
        // failures go through the regular release.
        kq_free_object(mem, penum, "kx_default_text_begin");
        return code;
    }
    penum->auto_release = 0;
    // The base that every level check in the show functions refers to; restore_to_level does not
    // go below it.
    penum->level = pgs->level;
    const std::uint32_t op = text->operation;
    // The first match wins, so an outline operation takes precedence over a width request. Plain
    // drawing inherits the mode of an enclosing charpath, which makes text shown inside a glyph
    // procedure add to the outer outline instead of painting.
    if (op & TEXT_DO_FALSE_CHARPATH) penum->charpath_mode = 2;
    else if (op & TEXT_DO_TRUE_CHARPATH) penum->charpath_mode = 3;
    else if (op & TEXT_DO_FALSE_CHARBOXPATH) penum->charpath_mode = 4;
    else if (op & TEXT_DO_TRUE_CHARBOXPATH) penum->charpath_mode = 5;
    else if (op & TEXT_DO_CHARWIDTH) penum->charpath_mode = 1;
    else penum->charpath_mode = (op & TEXT_DO_DRAW) ? static_cast<std::uint32_t>(pgs->in_charpath) : 0;
    penum->cached_glyph = nullptr;
    penum->continuation = continue_show;
    // With 1, bitmaps are looked up and new ones made; with 0, used for the box modes 4 and 5,
    // they are looked up only; with -1, used for the outline modes 2 and 3, the cache is bypassed.
    penum->caching = penum->charpath_mode <= 1 ? 1 : penum->charpath_mode <= 3 ? -1 : 0;
    code = show_state_setup(penum);
    if (code < 0) {
        kq_text_release(penum, "kx_default_text_begin");
        return code;
    }
    penum->show_state = ((op & TEXT_DO_DRAW) && pgs->in_charpath) ? pgs->show_gstate : pgs;
    if ((op & 0x60200) == 0x20200) {
        auto* dev_null = kq_alloc_struct_object<kx_device_null>(mem, &st_device_null, "stringwidth(dev_null)");
        if (!dev_null) {
            kq_text_release(penum, "kx_default_text_begin");
            return kq_error_vmerror;
        }
        // Saved before the null device is installed, so that popping this level brings back the
        // real device and path.
        code = kq_gsave(pgs);
        if (code < 0) {
            // The enumerator does not hold the null device yet, so releasing the enumerator alone
            // would not free it.
            kq_free_object(mem, dev_null, "stringwidth(dev_null)");
            kq_text_release(penum, "kx_default_text_begin");
            return code;
        }
        // The new level becomes the base, so an error inside a glyph unwinds to the null device
        // and not past it; show_finish pops this level itself.
        penum->level = pgs->level;
        kq_make_null_device(dev_null, pgs->device, mem);
        rc_init(static_cast<kx_device*>(dev_null), mem, 1);   // the enumerator's reference
        pgs->default_matrix_set = 0;
        penum->null_device = dev_null;
        code = kq_setdevice_no_init(pgs, dev_null);
        // An empty path with its point at (0, 0) makes the current point at the end equal to the
        // sum of the widths.
        if (code >= 0) code = kx_path_new(pgs->path);
        if (code >= 0) code = kx_translate_to_fixed(pgs, 0, 0);
        if (code >= 0) code = kx_path_add_point(pgs->path, 0, 0);
        if (code >= 0) code = kx_setcurrentpoint_from_path(pgs, pgs->path);
        if (code < 0) {
            pop_level(pgs);
            kq_text_release(penum, "kx_default_text_begin");
            return code;
        }
    }
    *ppte = penum;
    return 0;
}

int kx_show_text_resync(kq_text_enum_t* pte, const kq_text_enum_t* pfrom) {
    kq_show_enum* penum = show_of(pte);
    // The exclusive or leaves the bits in which the operations differ. Only the kind of text
    // source may change; a switch from drawing to measuring, for example, is refused because the
    // enumerator was set up for the other.
    if ((pte->text.operation ^ pfrom->text.operation) & ~std::uint32_t{TEXT_FROM_ANY}) return kq_error_rangecheck;
    pte->text = pfrom->text;
    // A new kind of source may need the other encoding procedure, so the choice made in
    // show_state_setup is repeated.
    penum->encode_char = (pte->text.operation & (TEXT_FROM_GLYPHS | TEXT_FROM_SINGLE_GLYPH))
                             ? kq_no_encode_char
                             : (penum->current_font ? penum->current_font->procs.encode_char : kq_no_encode_char);
    return 0;
}

int kx_show_text_process(kq_text_enum_t* pte) {
    kq_show_enum* penum = show_of(pte);
    return penum->continuation(penum);
}

int kx_show_text_is_width_only(const kq_text_enum_t* pte) {
    const kq_show_enum* penum = show_of(pte);
    // Exactly one level above the base is the state that build_glyph sets up; a deeper level means
    // that the bitmap or some nested save is in use.
    if ((pte->text.operation & (TEXT_DO_NONE | TEXT_DO_CHARWIDTH)) || penum->cached_glyph)
        return penum->state->level == penum->level + 1;
    return 0;
}

int kx_show_text_current_width(const kq_text_enum_t* pte, kq_point* pwidth) {
    const kq_show_enum* penum = show_of(pte);
    // Undoes the transformation made by set_char_width, giving the width in user space.
    return kq_idtransform(penum->state, fixed2double(penum->glyph_width.x), fixed2double(penum->glyph_width.y),
                          pwidth);
}

// Called while a glyph is built, to give its metrics. Control 0 takes only a width from pw[0..1],
// and 1 also a box from pw[2..5]. Control 2 adds a second width in pw[6..7] and an origin shift in
// pw[8..9], which count only when the root font writes vertically; otherwise it acts like 1. The
// width is recorded first, since the cache entry copies it.
int kx_show_text_set_cache(kq_text_enum_t* pte, const double* pw, int control) {
    kq_show_enum* penum = show_of(pte);
    kq_state* pgs = penum->state;
    kq_font* root = penum->font_stack.depth < 0 ? penum->current_font : penum->font_stack.items[0].font;
    // An all-zero matrix is refused before any state is touched.
    if (root && root->FontMatrix.xx == 0 && root->FontMatrix.xy == 0 && root->FontMatrix.yx == 0 &&
        root->FontMatrix.yy == 0)
        return kq_error_undefinedresult;
    const std::uint32_t op = penum->text.operation;
    const bool cshow_none = (op & TEXT_INTERVENE) && (op & TEXT_DO_NONE);
    int code;
    switch (control) {
        case 0:
            return set_char_width(penum, pgs, pw[0], pw[1]);
        case 2:
            if (root && root->WMode) {
                kq_fixed_point r, v;
                // r is where the origin goes when it is moved back by the shift, v the same shift
                // as a distance in device space.
                if (kq_point_transform2fixed(&pgs->ctm, -pw[8], -pw[9], &r) < 0 ||
                    kq_distance_transform2fixed(&pgs->ctm, pw[8], pw[9], &v) < 0)
                    return 0;
                // Remembered now because set_char_width overwrites the state, and the retry case
                // below depends on it.
                const int before = penum->width_state;
                code = set_char_width(penum, pgs, pw[6], pw[7]);
                if (code < 0) return code;
                if (cshow_none) return code;
                code = kx_translate_to_fixed(pgs, r.x, r.y);
                if (code < 0) return code;
                code = set_cache_device(penum, pgs, pw[2], pw[3], pw[4], pw[5]);
                if (code < 0) return code;
                if (code == 1) {
                    // Setting up the bitmap replaced the translation, so the shift moves into the
                    // offset. Painting subtracts the offset from the current point, so adding v
                    // places the bitmap back by v.
                    penum->cached_glyph->offset.x += v.x;
                    penum->cached_glyph->offset.y += v.y;
                } else if (before == sws_retry) {
                    kq_fixed_point p;
                    // On a retry the shift is taken out again: the CTM now starts at r, so the
                    // point (pw[8], pw[9]) maps to the earlier origin.
                    if (kq_point_transform2fixed(&pgs->ctm, pw[8], pw[9], &p) < 0) return kq_error_unregistered;
                    const int c = kx_translate_to_fixed(pgs, p.x, p.y);
                    if (c < 0) return c;
                }
                return code;
            }
            [[fallthrough]];
        case 1:
            code = set_char_width(penum, pgs, pw[0], pw[1]);
            if (code < 0) return code;
            if (cshow_none) return code;
            return set_cache_device(penum, pgs, pw[2], pw[3], pw[4], pw[5]);
        default:
            return kq_error_rangecheck;
    }
}

// Prepares the current glyph to be built a second time. A bitmap already begun is freed and its
// saved level popped. The state sws_retry lets set_char_width accept a width again, and the pair
// is dropped so that it is looked up anew.
int kx_show_text_retry(kq_text_enum_t* pte) {
    kq_show_enum* penum = show_of(pte);
    if (penum->cached_glyph) {
        kq_font_dir* dir = penum->current_font ? penum->current_font->dir : nullptr;
        if (dir) kx_free_cached_char(dir, penum->cached_glyph);
        penum->cached_glyph = nullptr;
        (void)pop_level(penum->state);
    }
    penum->width_state = sws_retry;
    penum->oversampling_log2 = {0, 0};
    penum->pair = nullptr;
    return 0;
}

void kx_show_text_release(kq_text_enum_t* pte, const char* cname) {
    kq_show_enum* penum = show_of(pte);
    penum->cached_glyph = nullptr;
    kx_device_memory* cdev = penum->cache_device;
    kx_device_null* ndev = penum->null_device;
    // The fields are cleared before the references are given up, so the enumerator does not point
    // to a device that may just have been freed.
    penum->cache_device = nullptr;
    penum->null_device = nullptr;
    rc_decrement(static_cast<kx_device*>(cdev), cname);
    rc_decrement(static_cast<kx_device*>(ndev), cname);
    kx_default_text_release(pte, cname);
}

std::uint32_t kq_show_in_charpath(const kq_show_enum* penum) { return penum->charpath_mode; }
int kq_incachedevice(const kq_state* pgs) { return pgs->in_cachedevice; }
kq_font* kq_show_current_font(const kq_show_enum* penum) { return innermost_font(penum); }

// Combines the character with the number of the descendant font that it was found in, giving the
// full code that show_move compares with the space character. Without a parent font only the low
// byte counts.
std::uint32_t kx_current_char(const kq_text_enum_t* pte) {
    const kq_char chr = pte->returned.current_char;
    const int depth = pte->font_stack.depth;
    if (depth <= 0) return static_cast<std::uint32_t>(chr & 0xff);
    const kq_font_stack_item_t& parent = pte->font_stack.items[depth - 1];
    const auto fidx = static_cast<std::uint32_t>(parent.index);
    const int fmap_type =
        parent.font->FontType == ft_composite ? static_cast<const kq_font_type0*>(parent.font)->FMapType : 0;
    // These mappings use 7 bits for the character: code 5 in descendant 3 gives 5 + 128 * 3 = 389,
    // while the general rule at the end gives 5 + 256 * 3 = 773.
    if (fmap_type == fmap_1_7 || fmap_type == fmap_9_7) return static_cast<std::uint32_t>((chr & 0xff) + 128u * fidx);
    if (fmap_type == fmap_CMap)
        return static_cast<std::uint32_t>(pte->cmap_char_code ? chr + 256u * fidx : chr);
    return static_cast<std::uint32_t>((chr & 0xff) + 256u * fidx);
}

int kx_default_text_restore_state(kq_text_enum_t* pte) {
    if (pte->text.operation & TEXT_DO_NONE) return 0;
    return pop_level(show_of(pte)->state);
}

// Starts a width measurement that builds no enumerator. On success one level is saved and *ppath
// is that level's own path with its point at (0, 0), so the pointer serves only until the caller
// pops the level.
int kx_hld_stringwidth_begin(kq_imager_state* pis, path** ppath) {
    if (!pis || !pis->is_graphics_state) return kq_error_unregistered;
    auto* pgs = static_cast<kq_state*>(pis);
    int code = kq_gsave(pgs);
    if (code < 0) return code;
    code = kx_path_new(pgs->path);
    if (code < 0) return code;
    *ppath = pgs->path;
    code = kx_translate_to_fixed(pgs, 0, 0);
    if (code < 0) return code;
    return kx_path_add_point(pgs->path, 0, 0);
}

}  // namespace corvane
