// The transparency compositor device: context, buffers, the group and mask
// stacks and the colour-model stack.
//
// Ownership: the context owns its current mask element and every buffer on
// its stack; each buffer owns its saved_mask element (a group takes the
// context's element when it is pushed and hands it back when popped; a mask
// buffer holds an element of its own sharing the current mask).  An element
// holds one reference to its counted mask holder and owns the elements saved
// below it by push of the transparency state.
#include "base/transparency/pdf14_device.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/color/cmm_lcms.h"
#include "base/color/color_remap.h"
#include "base/color/icc_link_cache.h"
#include "base/color/icc_manager.h"
#include "base/core/errors.h"
#include "base/core/lib_ctx.h"
#include "base/transparency/pdf14_color.h"

namespace corvane {

// Type descriptors that the allocations below hand to kq_alloc_struct_object. Each one is built
// from a single struct type, so an allocation has to pass the descriptor of the type it asks for.
const kq_struct_type_t st_pdf14_clr = kq_make_struct_type<pdf14_clr>("pdf14_clr");
const kq_struct_type_t st_pdf14_rcmask = kq_make_struct_type<pdf_rcmask>("pdf_rcmask");
const kq_struct_type_t st_pdf14_mask = kq_make_struct_type<pdf_mask>("pdf_mask");
const kq_struct_type_t st_pdf14_buf = kq_make_struct_type<pdf14_buf>("pdf14_buf");
const kq_struct_type_t st_pdf14_ctx = kq_make_struct_type<pdf14_ctx>("pdf14_ctx");
const kq_struct_type_t st_pdf14_smaskcolor = kq_make_struct_type<pdf14_smaskcolor>("pdf14_smaskcolor");
const kq_struct_type_t st_pdf14_device = kq_make_struct_type<pdf14_device>("pdf14_device");

namespace {

// The cast is unchecked, so a device that reaches these procedures must really be a pdf14_device.
pdf14_device* p14(kx_device* dev) { return static_cast<pdf14_device*>(dev); }

// Tagging counts as off when there is no memory or no library context. The answer decides whether
// the base buffer gets a tag plane and whether a group's colour depth includes 8 extra bits.
bool object_tagging_on(const kq_memory_t* memory) {
    const kq_lib_ctx* lc = memory ? kq_lib_ctx_get_interp_instance(memory) : nullptr;
    return lc && lc->kq_object_tag != 0;
}

// Planes lie one after another, plane_stride bytes apart, so k must be below buf->planes and
// buf->data must not be null. Both factors are widened before the multiplication because the
// offset of a late plane in a large buffer can exceed an int.
std::uint8_t* plane_at(const pdf14_buf* buf, int k) {
    return buf->data + static_cast<std::size_t>(k) * static_cast<std::size_t>(buf->plane_stride);
}

// Offset of device pixel (x, y) inside a plane of buf.
std::size_t pixel_offset(const pdf14_buf* buf, int x, int y) {
    return static_cast<std::size_t>(y - buf->rect.p.y) * static_cast<std::size_t>(buf->row_stride) +
           static_cast<std::size_t>(x - buf->rect.p.x);
}

// The result is inverted when the rectangles do not meet: x spans 0..10 and 20..30 give p.x 20 and
// q.x 10. Callers test it with rect_empty before they take a width from it or loop over it.
kq_int_rect intersect(const kq_int_rect& a, const kq_int_rect& b) {
    kq_int_rect r;
    r.p.x = std::max(a.p.x, b.p.x);
    r.p.y = std::max(a.p.y, b.p.y);
    r.q.x = std::min(a.q.x, b.q.x);
    r.q.y = std::min(a.q.y, b.q.y);
    return r;
}

bool rect_empty(const kq_int_rect& r) { return r.p.x >= r.q.x || r.p.y >= r.q.y; }

// The planes of a buffer that follow the colour planes and alpha.
int shape_plane(const pdf14_buf* b) { return b->channels; }
// The planes run colours, alpha, shape, group alpha, tags; channels counts the colours plus alpha,
// and absent planes leave no gap. An RGB buffer with every extra has channels 4 and planes 7, so
// shape is plane 4, group alpha 5 and tags 6; without shape, group alpha moves to 4. An index is
// meaningful only if the matching has_ flag is set.
int group_alpha_plane(const pdf14_buf* b) { return b->channels + b->has_shape; }
int tag_plane(const pdf14_buf* b) { return b->planes - 1; }

// Each buffer gets a parent_color record when it is created, so a non-null record does not show
// that a model is saved in it. The two procedure pointers show that:
// pdf14_update_device_color_procs fills them and pdf14_restore_device_color_procs clears them.
bool clr_in_use(const pdf14_clr* clr) {
    return clr && (clr->get_color_mapping_procs || clr->get_color_comp_index);
}

std::uint64_t profile_hash(kqicc_profile* p) { return kqicc_profile_hash(p); }

// A colour model a group can switch the device to.
struct pdf14_model {
    // Counts colorants without alpha, so a buffer holding this model has one channel more.
    int num_components;
    int additive;
    dev_proc_get_color_mapping_procs mapping;
    dev_proc_get_color_comp_index comp_index;
    const pdf14_nonseparable_blending_procs_t* blend;
    const pdf14_procs_t* pixel;
};

// The pixel procedure records come from the colour-mapping and output code
// when it is linked; their addresses are none otherwise.
pdf14_model model_gray() {
    return {1, 1, kx_default_DevGray_get_color_mapping_procs, kx_default_DevGray_get_color_comp_index,
            &gray_blending_procs, &gray_pdf14_procs};
}
pdf14_model model_rgb() {
    return {3, 1, kx_default_DevRGB_get_color_mapping_procs, kx_default_DevRGB_get_color_comp_index,
            &rgb_blending_procs, &rgb_pdf14_procs};
}
// The CMYK+spot form maps colours with spots cleared and looks colorant
// names up in its spot parameters (adding separations).
pdf14_model model_cmyk(bool spot) {
    if (spot)
        return {4, 0, pdf14_cmykspot_get_color_mapping_procs, pdf14_cmykspot_get_color_comp_index,
                &cmyk_blending_procs, &cmykspot_pdf14_procs};
    return {4, 0, kx_default_DevCMYK_get_color_mapping_procs, kx_default_DevCMYK_get_color_comp_index,
            &cmyk_blending_procs, &cmyk_pdf14_procs};
}

// A null pis is accepted and nothing happens. A null selector is stored, but kx_set_cmap_procs is
// then not run.
void set_selector_from_device(kq_imager_state* pis, kx_device* dev, kx_get_cmap_procs_proc selector) {
    if (!pis) return;
    pis->get_cmap_procs = selector;
    if (selector) kx_set_cmap_procs(pis, dev);
}

// Fills the whole of plane k (padding included) with value.
void fill_plane_rect(pdf14_buf* buf, int k, std::uint8_t value) {
    if (!buf->data) return;
    std::memset(plane_at(buf, k), value, static_cast<std::size_t>(buf->plane_stride));
}

}  // namespace

// ---- Buffers ------------------------------------------------------------------------

pdf14_buf* pdf14_buf_new(const kq_int_rect* rect, bool has_tags, bool has_group_alpha, bool has_shape, bool idle,
                         int n_chan, kq_memory_t* memory) {
    // An inverted width becomes 0. The height is not clamped, because a height below 1 is caught
    // where the pixel storage is allocated.
    const int width = std::max(rect->q.x - rect->p.x, 0);
    const int height = rect->q.y - rect->p.y;
    // Rows are padded to a multiple of 4 bytes: a width of 5 gives (5 + 3) & ~3 = 8. Code walking
    // the rows must therefore step by row_stride and not by the width.
    const int row_stride = (width + 3) & ~3;
    const int planes = n_chan + (has_shape ? 1 : 0) + (has_group_alpha ? 1 : 0) + (has_tags ? 1 : 0);
    // The size is worked out in double because the integer product could wrap before the test. The
    // limit is what the 32-bit allocation count below can hold: 30000 x 30000 pixels in 4 planes
    // (3.6e9 bytes) passes, while 5 planes (4.5e9) are refused. Callers report the null result as
    // a memory error.
    if (static_cast<double>(row_stride) * static_cast<double>(height) * static_cast<double>(planes) > 4294967295.0)
        return nullptr;
    auto* buf = kq_alloc_struct_object<pdf14_buf>(memory, &st_pdf14_buf, "pdf14_buf_new");
    if (!buf) return nullptr;
    *buf = pdf14_buf{};
    buf->memory = memory;
    buf->has_tags = has_tags;
    buf->has_group_alpha = has_group_alpha;
    buf->has_shape = has_shape;
    buf->rect = *rect;
    buf->channels = n_chan;
    buf->planes = planes;
    buf->row_stride = row_stride;
    buf->idle = idle;
    // The record belongs to the buffer and starts empty. It later holds the device's colour model
    // from before a group or mask was begun on top of this buffer.
    buf->parent_color = kq_alloc_struct_object<pdf14_clr>(memory, &st_pdf14_clr, "pdf14_buf_new");
    if (!buf->parent_color) {
        kq_free_object(memory, buf, "pdf14_buf_new");
        return nullptr;
    }
    *buf->parent_color = pdf14_clr{};
    buf->parent_color->memory = memory;
    // An empty rectangle still yields a valid buffer, with data left null. It can be pushed and
    // popped like any other, which keeps begin and end calls paired, but code touching pixels has
    // to test data first.
    if (height >= 1 && row_stride > 0) {
        buf->plane_stride = row_stride * height;
        const double bytes = static_cast<double>(buf->plane_stride) * planes;
        buf->data = static_cast<std::uint8_t*>(
            kq_alloc_bytes(memory, static_cast<std::uint32_t>(bytes), "pdf14_buf_new"));
        if (!buf->data) {
            kq_free_object(memory, buf->parent_color, "pdf14_buf_new");
            kq_free_object(memory, buf, "pdf14_buf_new");
            return nullptr;
        }
        // Only group alpha and tags get a starting value here. The colour, alpha and shape planes
        // hold whatever the allocator returned until the caller fills them.
        if (has_group_alpha) fill_plane_rect(buf, group_alpha_plane(buf), 0);
        if (has_tags) fill_plane_rect(buf, tag_plane(buf), 0x10);
    }
    // The dirty rectangle starts inverted, with its corners swapped, so rect_empty holds for it.
    // The first merge by minimum and maximum then replaces it with the merged area: for a buffer
    // 0..100, dirty x starts as 100..0, and merging 20..30 gives 20..30.
    buf->dirty.p = rect->q;
    buf->dirty.q = rect->p;
    return buf;
}

// Frees what the buffer owns and accepts null. It does not follow buf->saved, so the caller must
// take the buffer off the stack first or the buffers beneath it are lost.
void pdf14_buf_free(pdf14_buf* buf) {
    if (!buf) return;
    kq_memory_t* memory = buf->memory;
    // Frees the whole chain of elements, but a mask buffer behind them goes only when its holder
    // loses its last reference, since other elements may share it.
    pdf14_mask_element_free(buf->saved_mask, "pdf14_buf_free");
    if (buf->transfer_table) kq_free_object(memory, buf->transfer_table, "pdf14_buf_free");
    if (buf->data) kq_free_object(memory, buf->data, "pdf14_buf_free");
    if (pdf14_clr* clr = buf->parent_color) {
        // The record has a profile only while an ICC model is saved in it; the reference it took
        // then is given back here if no restore has claimed it.
        rc_decrement(clr->icc_profile, "pdf14_buf_free");
        kq_free_object(memory, clr, "pdf14_buf_free");
    }
    kq_free_object(memory, buf, "pdf14_buf_free");
}

// ---- Mask elements -------------------------------------------------------------------

void rc_pdf14_maskbuf_free(kq_memory_t* memory, void* object, const char* cname) {
    auto* rcmask = static_cast<pdf_rcmask*>(object);
    pdf14_buf_free(rcmask->mask_buf);
    kq_free_object(memory, rcmask, cname);
}

namespace {

// An element sharing an existing holder (one more reference); none on failure.
pdf_mask* mask_element_share(kq_memory_t* memory, pdf_rcmask* rc_mask, const char* cname) {
    auto* mask = kq_alloc_struct_object<pdf_mask>(memory, &st_pdf14_mask, cname);
    if (!mask) return nullptr;
    mask->rc_mask = rc_mask;
    mask->previous = nullptr;
    mask->memory = memory;
    rc_increment(rc_mask);
    return mask;
}

}  // namespace

// Makes an element with a fresh, empty holder. The holder's count of 1 is the element's own
// reference, so freeing the element without sharing it also frees the holder. A null mask_buf
// means that no mask applies.
pdf_mask* pdf14_mask_element_new(kq_memory_t* memory) {
    auto* mask = kq_alloc_struct_object<pdf_mask>(memory, &st_pdf14_mask, "pdf14_mask_element_new");
    if (!mask) return nullptr;
    auto* rcmask = kq_alloc_struct_object<pdf_rcmask>(memory, &st_pdf14_rcmask, "pdf14_maskbuf_new");
    if (!rcmask) {
        kq_free_object(memory, mask, "pdf14_mask_element_new");
        return nullptr;
    }
    rcmask->mask_buf = nullptr;
    rcmask->memory = memory;
    rc_init_free(rcmask, memory, 1, rc_pdf14_maskbuf_free);
    mask->rc_mask = rcmask;
    mask->previous = nullptr;
    mask->memory = memory;
    return mask;
}

// Frees the element and everything reachable through previous. To drop one element and keep those
// saved below it, previous must be set to null first, as pdf14_pop_transparency_state does.
void pdf14_mask_element_free(pdf_mask* mask, const char* cname) {
    while (mask) {
        // Read before the element is freed, because the link lives inside it.
        pdf_mask* previous = mask->previous;
        rc_decrement(mask->rc_mask, cname);
        kq_free_object(mask->memory, mask, cname);
        mask = previous;
    }
}

// ---- Context -----------------------------------------------------------------------------

int pdf14_open(kx_device* dev) {
    pdf14_device* pdev = p14(dev);
    kq_memory_t* memory = dev->memory;
    // Opening again starts a new context; the old one is not kept.
    pdf14_close(dev);
    auto* ctx = kq_alloc_struct_object<pdf14_ctx>(memory, &st_pdf14_ctx, "pdf14_ctx_new");
    if (!ctx) return kq_error_vmerror;
    *ctx = pdf14_ctx{};
    ctx->memory = memory;
    ctx->rect.p = {0, 0};
    ctx->rect.q = {dev->width, dev->height};
    const int n = dev->color_info.num_components;
    // One channel more than the device has colorants, for alpha. The tag plane is decided here for
    // the whole stack: a group gets one only if the buffer below it has one, and mask buffers get
    // none.
    pdf14_buf* base = pdf14_buf_new(&ctx->rect, object_tagging_on(memory), false, false, false, n + 1, memory);
    if (!base) {
        kq_free_object(memory, ctx, "pdf14_ctx_new");
        return kq_error_vmerror;
    }
    // Clears every plane but the tags, which come last and must keep the value 0x10 that
    // pdf14_buf_new gave them.
    if (base->data)
        std::memset(base->data, 0,
                    static_cast<std::size_t>(base->plane_stride) *
                        static_cast<std::size_t>(base->planes - (base->has_tags ? 1 : 0)));
    ctx->mask_stack = pdf14_mask_element_new(memory);
    if (!ctx->mask_stack) {
        pdf14_buf_free(base);
        kq_free_object(memory, ctx, "pdf14_ctx_new");
        return kq_error_vmerror;
    }
    ctx->stack = base;
    // Any polarity other than subtractive counts as additive. The flag follows the current model:
    // entering a group or mask changes it and leaving restores it.
    ctx->additive = dev->color_info.polarity != kx_cinfo_polarity_subtractive;
    ctx->n_chan = n;
    ctx->mask_depth = 0;
    pdev->ctx = ctx;
    return 0;
}

// Can be called on a device without a context. The mask elements and then every buffer still on
// the stack are freed, including groups and masks that were begun but not ended.
int pdf14_close(kx_device* dev) {
    pdf14_device* pdev = p14(dev);
    pdf14_ctx* ctx = pdev->ctx;
    if (!ctx) return 0;
    pdf14_mask_element_free(ctx->mask_stack, "pdf14_ctx_free");
    ctx->mask_stack = nullptr;
    while (pdf14_buf* buf = ctx->stack) {
        // The next buffer is read and made the top before this one is freed, since the link is a
        // field of the freed buffer.
        ctx->stack = buf->saved;
        pdf14_buf_free(buf);
    }
    kq_free_object(ctx->memory, ctx, "pdf14_ctx_free");
    pdev->ctx = nullptr;
    return 0;
}

// ---- Groups ----------------------------------------------------------------------------------

int compute_group_device_int_rect(pdf14_device* pdev, kq_int_rect* rect, const kq_rect* pbbox,
                                  const kq_imager_state* pis) {
    kq_rect dev_bbox;
    const int code = kq_bbox_transform(pbbox, &pis->ctm, &dev_bbox);
    if (code < 0) return code;
    const kq_int_rect& page = pdev->ctx->rect;
    // Clamp in floating point first, so that far-off boxes convert safely.
    auto clampd = [](double v, int lo, int hi) {
        if (!(v >= lo)) return static_cast<double>(lo);   // also NaN
        return v > hi ? static_cast<double>(hi) : v;
    };
    rect->p.x = static_cast<int>(clampd(std::floor(dev_bbox.p.x), page.p.x, page.q.x));
    rect->p.y = static_cast<int>(clampd(std::floor(dev_bbox.p.y), page.p.y, page.q.y));
    rect->q.x = static_cast<int>(clampd(std::ceil(dev_bbox.q.x), page.p.x, page.q.x));
    rect->q.y = static_cast<int>(clampd(std::ceil(dev_bbox.q.y), page.p.y, page.q.y));
    // The two corners are clamped separately, so the far one can end up before the near one, for
    // instance when it was NaN and fell back to the page's low edge. Pulling it up gives a width
    // or height of 0 instead of a negative one.
    if (rect->q.x < rect->p.x) rect->q.x = rect->p.x;
    if (rect->q.y < rect->p.y) rect->q.y = rect->p.y;
    return 0;
}

void pdf14_preserve_backdrop(pdf14_buf* buf, const pdf14_buf* tos) {
    if (!buf->data || !tos->data) return;
    const kq_int_rect area = intersect(buf->rect, tos->rect);
    if (rect_empty(area)) return;
    const std::size_t width = static_cast<std::size_t>(area.q.x - area.p.x);
    auto copy_plane = [&](int to, int from) {
        // Each side computes its own offset and steps by its own stride, because the two buffers
        // may start at different pixels and have different row widths.
        std::uint8_t* d = plane_at(buf, to) + pixel_offset(buf, area.p.x, area.p.y);
        const std::uint8_t* s = plane_at(tos, from) + pixel_offset(tos, area.p.x, area.p.y);
        for (int y = area.p.y; y < area.q.y; ++y) {
            std::memcpy(d, s, width);
            d += buf->row_stride;
            s += tos->row_stride;
        }
    };
    // Alpha is left out of the loop and copied separately because its index depends on the channel
    // count. With 4 channels in buf and 5 in tos, colours is 3: planes 0 to 2 match up, and alpha
    // goes from plane 4 to plane 3.
    const int colours = std::min(buf->channels, tos->channels) - 1;
    for (int k = 0; k < colours; ++k) copy_plane(k, k);
    copy_plane(buf->channels - 1, tos->channels - 1);
    if (buf->has_shape && tos->has_shape) copy_plane(shape_plane(buf), shape_plane(tos));
    // The shape plane of a buffer whose backdrop has none was cleared with
    // the rest.  Tags are carried only between buffers that both have them,
    // each at its own position.
    if (buf->has_tags && tos->has_tags) copy_plane(tag_plane(buf), tag_plane(tos));
}

// Puts a new buffer on the stack and moves the context's whole chain of mask elements into it, so
// the group starts with no mask of its own. Pop later applies that mask to the finished group. If
// the buffer cannot be made, the context is unchanged. The numcomps argument excludes alpha.
int pdf14_push_transparency_group(pdf14_ctx* ctx, const kq_int_rect* rect, bool isolated, bool knockout,
                                  std::uint8_t alpha, std::uint8_t shape, int blend_mode, bool idle,
                                  unsigned mask_id, int numcomps) {
    pdf14_buf* tos = ctx->stack;
    // A knockout group is handled as isolated, so it gets neither a group alpha plane nor a copy
    // of the backdrop.
    if (knockout) isolated = true;
    // Shape is tracked once a knockout group is below, and from there on in each group nested
    // above it. Compositing into a knockout parent uses the shape of the group being added.
    const bool has_shape = tos && (tos->has_shape || tos->knockout);
    pdf14_buf* buf = pdf14_buf_new(rect, tos && tos->has_tags, !isolated, has_shape, idle, numcomps + 1,
                                   ctx->memory);
    if (!buf) return kq_error_vmerror;
    buf->isolated = isolated;
    buf->knockout = knockout;
    buf->alpha = alpha;
    buf->shape = shape;
    buf->blend_mode = blend_mode;
    buf->mask_id = mask_id;
    buf->saved_mask = ctx->mask_stack;
    ctx->mask_stack = nullptr;
    buf->saved = tos;
    ctx->stack = buf;
    // An idle group keeps its place on the stack, but its pixels stay unset because pop does not
    // composite it.
    if (!buf->data || idle) return 0;
    // Colours, alpha and shape start transparent; a non-isolated group then
    // takes its parent's pixels over the overlap.
    for (int k = 0; k < buf->channels + buf->has_shape; ++k) fill_plane_rect(buf, k, 0);
    if (!isolated && tos) pdf14_preserve_backdrop(buf, tos);
    return 0;
}

// Blends tos into nos over x0..x1 and y0..y1, ends excluded. The area must lie inside both buffers
// and inside the mask when that has pixels, since no offset is checked here. Both buffers must
// already use the same colour model. n_chan includes alpha, and n_chan - 1 may not exceed
// art_max_components, the limit of the pixel arrays.
void pdf14_compose_group(pdf14_buf* tos, pdf14_buf* nos, const pdf14_buf* maskbuf, int x0, int x1, int y0, int y1,
                         int n_chan, bool additive, const pdf14_nonseparable_blending_procs_t* pblend_procs) {
    // An untouched group adds nothing to its parent's marked area.
    if (!rect_empty(tos->dirty)) {
        nos->dirty.p.x = std::min(nos->dirty.p.x, tos->dirty.p.x);
        nos->dirty.p.y = std::min(nos->dirty.p.y, tos->dirty.p.y);
        nos->dirty.q.x = std::max(nos->dirty.q.x, tos->dirty.q.x);
        nos->dirty.q.y = std::max(nos->dirty.q.y, tos->dirty.q.y);
    }
    const int n = n_chan - 1;
    int alpha = tos->alpha;
    const std::uint8_t* mask_plane = nullptr;
    const std::uint8_t* tt = maskbuf ? maskbuf->transfer_table : nullptr;
    // The mask acts through its transfer table. With pixels, each mask byte is looked up
    // separately in the loop; without pixels, the mask has one value everywhere, so its alpha is
    // looked up once and folded into the group's alpha.
    if (maskbuf && tt) {
        if (maskbuf->data)
            mask_plane = maskbuf->data;
        else
            alpha = mul8(alpha, tt[maskbuf->alpha]);
    }
    const int tos_alpha = tos->channels - 1, nos_alpha = nos->channels - 1;
    std::uint8_t tos_pixel[art_max_components + 1], nos_pixel[art_max_components + 1];
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            const std::size_t ti = pixel_offset(tos, x, y), ni = pixel_offset(nos, x, y);
            for (int i = 0; i < n; ++i) {
                const std::uint8_t t = plane_at(tos, i)[ti], b = plane_at(nos, i)[ni];
                // The blend functions are given additive values, so subtractive colours are
                // complemented on the way in and again on the way out: a stored 200 is blended as
                // 55, and a result of 55 is stored as 200. Alpha, at index n, is not complemented.
                tos_pixel[i] = additive ? t : static_cast<std::uint8_t>(255 - t);
                nos_pixel[i] = additive ? b : static_cast<std::uint8_t>(255 - b);
            }
            tos_pixel[n] = plane_at(tos, tos_alpha)[ti];
            nos_pixel[n] = plane_at(nos, nos_alpha)[ni];
            const int pix_alpha = mask_plane ? mul8(alpha, tt[mask_plane[pixel_offset(maskbuf, x, y)]]) : alpha;
            // A group without a shape plane counts as full shape, 255, at every pixel, and one
            // without tags as 0x10.
            const std::uint8_t tos_shape = tos->has_shape ? plane_at(tos, shape_plane(tos))[ti] : 255;
            const std::uint8_t tos_tag = tos->has_tags ? plane_at(tos, tag_plane(tos))[ti] : 0x10;
            std::uint8_t* nos_shape = nos->has_shape ? plane_at(nos, shape_plane(nos)) + ni : nullptr;
            std::uint8_t* nos_tag = nos->has_tags ? plane_at(nos, tag_plane(nos)) + ni : nullptr;
            std::uint8_t* nos_alpha_g = nos->has_group_alpha ? plane_at(nos, group_alpha_plane(nos)) + ni : nullptr;
            // The parent's knockout flag decides here, not the group's own: the elements of a
            // knockout group replace one another instead of accumulating.
            if (nos->knockout) {
                art_pdf_composite_knockout_isolated_8(nos_pixel, nos_shape, nos_tag, tos_pixel, n, tos_shape, tos_tag,
                                                      pix_alpha, tos->shape);
            } else if (tos->isolated) {
                art_pdf_composite_group_8(nos_pixel, nos_alpha_g, tos_pixel, n, pix_alpha, tos->blend_mode,
                                          pblend_procs);
            } else {
                // A non-isolated group began with a copy of its parent's pixels. Its group alpha,
                // which started at 0, is passed along with the colours so that the backdrop is not
                // counted a second time.
                const int tos_alpha_g = tos->has_group_alpha ? plane_at(tos, group_alpha_plane(tos))[ti] : 255;
                art_pdf_recomposite_group_8(nos_pixel, nos_alpha_g, tos_pixel, tos_alpha_g, n, pix_alpha,
                                            tos->blend_mode, pblend_procs);
                if (nos_tag) {
                    // A fully opaque pixel replaces the parent's tag. A partly transparent one
                    // adds its bits and drops 0x10: parent 0x10 with group 0x04 gives 0x04, and
                    // 0x01 with 0x04 gives 0x05. The parent's tag stays when the pixel is
                    // invisible or the group's tag is 0x10.
                    if (pix_alpha == 255) {
                        *nos_tag = tos_tag;
                    } else if (pix_alpha != 0 && tos_tag != 0x10) {
                        *nos_tag = static_cast<std::uint8_t>((*nos_tag | tos_tag) & ~0x10);
                    }
                }
            }
            // Shape is combined whichever blend branch ran, so a knockout group further down the
            // stack sees everything that was painted.
            if (nos_shape) *nos_shape = art_pdf_union_mul_8(*nos_shape, tos_shape, tos->shape);
            for (int i = 0; i < n; ++i)
                plane_at(nos, i)[ni] = additive ? nos_pixel[i] : static_cast<std::uint8_t>(255 - nos_pixel[i]);
            plane_at(nos, nos_alpha)[ni] = nos_pixel[n];
        }
    }
}

namespace {

// Rewrites tos's colour planes from its colour model (group_n colours,
// profile src) into its parent's (parent_n colours, profile dst).  0 or -25.
int convert_group_colors(pdf14_buf* tos, int parent_n, kqicc_profile* src, kqicc_profile* dst,
                         kq_imager_state* pis, kx_device* dev, kq_memory_t* memory) {
    const int group_n = tos->channels - 1;
    // Every plane after the colours, alpha included, is carried over unchanged. For an RGB group
    // with tags (planes 5, extra 2) going to a gray parent, the result has planes 3 and channels
    // 2.
    const int extra = tos->planes - group_n;
    const std::size_t plane = static_cast<std::size_t>(tos->plane_stride);
    const int width = tos->rect.q.x - tos->rect.p.x, height = tos->rect.q.y - tos->rect.p.y;
    // A profile conversion needs both profiles and the imager state. Otherwise, or if no link can
    // be made, the generic conversion at the end does the work.
    if (src && dst && pis) {
        const kqicc_rendering_param params{0, 4, 0};
        kqiccmanage_link* link = kqicc_get_link_profile(pis, dev, src, dst, &params, memory, 0);
        if (link) {
            int code = 0;
            if (!link->is_identity) {
                kqicc_bufferdesc in, out;
                kqicc_init_buffer(&in, group_n, 1, false, false, true, tos->plane_stride, tos->row_stride, height,
                                  width);
                kqicc_init_buffer(&out, parent_n, 1, false, false, true, tos->plane_stride, tos->row_stride, height,
                                  width);
                // Equal colour counts leave the layout as it is, so the colours are converted in
                // place. Different counts move alpha and the planes after it, which takes a new
                // allocation.
                if (parent_n == group_n) {
                    code = kqcms_transform_color_buffer(link->cmm_link, &in, &out, tos->data, tos->data);
                } else {
                    auto* data = static_cast<std::uint8_t*>(kq_alloc_bytes(
                        memory, static_cast<std::uint32_t>(plane * static_cast<std::size_t>(parent_n + extra)),
                        "pdf14_pop_transparency_group"));
                    if (!data) {
                        kqicc_release_link(link);
                        return kq_error_vmerror;
                    }
                    code = kqcms_transform_color_buffer(link->cmm_link, &in, &out, tos->data, data);
                    // The planes after the colours move from index group_n to parent_n. This copy
                    // has to come before the old data is freed.
                    std::memcpy(data + plane * static_cast<std::size_t>(parent_n),
                                tos->data + plane * static_cast<std::size_t>(group_n),
                                plane * static_cast<std::size_t>(extra));
                    kq_free_object(memory, tos->data, "pdf14_pop_transparency_group");
                    tos->data = data;
                }
            }
            kqicc_release_link(link);
            // The link is released before this early return, so a failed transform does not leak
            // it. The channel counts are left unchanged, and the caller discards the buffer
            // without compositing it.
            if (code < 0) return code;
            tos->channels = parent_n + 1;
            tos->planes = parent_n + extra;
            return 0;
        }
        // No link: the generic conversion below.
    }
    auto* data = static_cast<std::uint8_t*>(
        kq_alloc_bytes(memory, static_cast<std::uint32_t>(plane * static_cast<std::size_t>(parent_n + extra)),
                       "pdf14_pop_transparency_group"));
    if (!data) return kq_error_vmerror;
    kq_transform_color_buffer_generic(tos->data, tos->row_stride, tos->plane_stride, group_n, tos->rect, data,
                                      parent_n, extra);
    kq_free_object(memory, tos->data, "pdf14_pop_transparency_group");
    tos->data = data;
    tos->channels = parent_n + 1;
    tos->planes = parent_n + extra;
    return 0;
}

}  // namespace

int pdf14_pop_transparency_group(kq_imager_state* pis, pdf14_ctx* ctx,
                                 const pdf14_nonseparable_blending_procs_t* pblend_procs, int curr_num_color_comp,
                                 kqicc_profile* curr_icc_profile, kx_device* dev) {
    pdf14_buf* tos = ctx->stack;
    pdf14_buf* nos = tos ? tos->saved : nullptr;
    // The base buffer has nothing below it and cannot be popped.
    if (!nos) return kq_error_rangecheck;
    const pdf14_buf* maskbuf =
        tos->saved_mask && tos->saved_mask->rc_mask ? tos->saved_mask->rc_mask->mask_buf : nullptr;
    // The mask current inside the group goes; the one in force when the
    // group began is current again.
    pdf14_mask_element_free(ctx->mask_stack, "pdf14_pop_transparency_group");
    ctx->mask_stack = tos->saved_mask;
    tos->saved_mask = nullptr;
    int code = 0;
    // Idle groups and groups without pixels skip the compositing but still leave the stack below.
    if (!tos->idle && tos->data) {
        kq_int_rect area = intersect(tos->rect, nos->rect);
        // A mask with pixels limits the result to its own rectangle, and compose relies on this
        // when it indexes the mask. A mask without pixels applies everywhere and does not narrow
        // the area.
        if (maskbuf && maskbuf->data) area = intersect(area, maskbuf->rect);
        if (!rect_empty(area)) {
            const pdf14_clr* parent = nos->parent_color;
            // The parent's count is meaningful only when a model was saved in its record, which
            // the mapping procedure shows. An unused record holds 0 and would otherwise look like
            // a difference.
            const bool count_differs =
                parent->num_components != curr_num_color_comp && parent->get_color_mapping_procs;
            const bool profile_differs =
                parent->icc_profile &&
                (!curr_icc_profile || profile_hash(parent->icc_profile) != profile_hash(curr_icc_profile));
            // Also compares the buffers themselves, because compose reads both with the same plane
            // numbering whatever the saved records say.
            const bool colours_differ = tos->channels != nos->channels;
            if (count_differs || profile_differs || colours_differ) {
                code = convert_group_colors(tos, nos->channels - 1, curr_icc_profile, parent->icc_profile, pis, dev,
                                            ctx->memory);
                if (code >= 0) {
                    // The context still describes the group's model at this point; the caller
                    // restores the parent's after the pop. The converted pixels are in the
                    // parent's model, so its saved polarity and blend procedures are used if it
                    // has them.
                    const bool additive = clr_in_use(parent) ? parent->additive != 0 : ctx->additive != 0;
                    const auto* procs = clr_in_use(parent) && parent->blend_procs ? parent->blend_procs : pblend_procs;
                    pdf14_compose_group(tos, nos, maskbuf, area.p.x, area.q.x, area.p.y, area.q.y, nos->channels,
                                        additive, procs);
                }
            } else {
                pdf14_compose_group(tos, nos, maskbuf, area.p.x, area.q.x, area.p.y, area.q.y, nos->channels,
                                    ctx->additive != 0, pblend_procs);
            }
        }
    }
    // Reached after a failed conversion too: the group's pixels are lost, but the stack and the
    // masks stay matched to the begin and end calls.
    ctx->stack = nos;
    pdf14_buf_free(tos);
    return code;
}

// ---- Colour models ----------------------------------------------------------------------------

int pdf14_update_device_color_procs(kx_device* dev, int group_color, std::uint64_t icc_hash, kq_imager_state* pis,
                                    kqicc_profile* iccprofile) {
    pdf14_device* pdev = p14(dev);
    pdf14_ctx* ctx = pdev->ctx;
    // The model is saved in the stack's top buffer, so there has to be one.
    if (!ctx || !ctx->stack) return kq_error_undefined;
    pdf14_model model;
    kqicc_profile* profile = nullptr;
    bool own_reference = false;   // a profile read back from the band list
    switch (group_color) {
    case PDF14_GROUP_GRAY:
        model = model_gray();
        break;
    case PDF14_GROUP_RGB:
    case PDF14_GROUP_RGB2:
        model = model_rgb();
        break;
    case PDF14_GROUP_CMYK:
        // The spot procedures are chosen by the component count of the device before the switch,
        // which is overwritten further down.
        model = model_cmyk(dev->color_info.num_components > 4);
        break;
    case PDF14_GROUP_ICC:
        profile = iccprofile;
        // Without a profile in hand, the hash is used to fetch it from the band list, which
        // requires a clist_device.
        if (!profile) {
            if (!pdev->clist_device) return kq_error_rangecheck;
            profile = kqicc_read_serial_icc(pdev->clist_device, icc_hash);
            if (!profile) return kq_throw(kq_error_unknownerror, "ICC data not found in clist");
            own_reference = true;
        }
        switch (profile->channels_in) {
        case 1:
            model = model_gray();
            break;
        case 3:
            model = model_rgb();
            break;
        case 4:
            model = model_cmyk(false);
            break;
        default:
            // A profile read from the band list belongs to this function until it is installed, so
            // refusing it has to drop that reference.
            if (own_reference) rc_decrement(profile, "pdf14_update_device_color_procs");
            return kq_error_rangecheck;
        }
        break;
    default:
        return kq_error_rangecheck;
    }
    // Save the model in force.
    pdf14_clr* clr = ctx->stack->parent_color;
    kx_device_color_info& ci = dev->color_info;
    clr->get_cmap_procs = pis ? pis->get_cmap_procs : nullptr;
    clr->get_color_mapping_procs = dev->procs.get_color_mapping_procs;
    clr->get_color_comp_index = dev->procs.get_color_comp_index;
    clr->blend_procs = pdev->blend_procs;
    clr->polarity = ci.polarity;
    clr->num_components = ci.num_components;
    clr->additive = ctx->additive;
    clr->pixel_procs = pdev->pixel_procs;
    clr->depth = ci.depth;
    std::memcpy(clr->comp_shift, ci.comp_shift, sizeof clr->comp_shift);
    std::memcpy(clr->comp_bits, ci.comp_bits, sizeof clr->comp_bits);
    clr->max_color = ci.max_color;
    clr->max_gray = ci.max_gray;
    // The old profile is saved only when it is about to be replaced. The record takes its own
    // reference, which keeps the profile alive when the device drops its one below. For other
    // models the record's profile stays null, and restore leaves the device's profile alone.
    if (group_color == PDF14_GROUP_ICC) {
        clr->icc_profile = dev->icc_profile;
        rc_increment(dev->icc_profile);
    }
    // Install the group's.
    dev->procs.get_color_mapping_procs = model.mapping;
    dev->procs.get_color_comp_index = model.comp_index;
    pdev->blend_procs = model.blend;
    pdev->pixel_procs = model.pixel;
    ci.polarity = model.additive ? kx_cinfo_polarity_additive : kx_cinfo_polarity_subtractive;
    ci.num_components = model.num_components;
    // Polarity is kept in the context as well as in the device's colour info, and compositing
    // reads the context's copy, so both must change together.
    ctx->additive = model.additive;
    // Eight bits per component, plus eight when objects are tagged: RGB gives 24, or 32 with tags.
    ci.depth = static_cast<std::uint8_t>(8 * model.num_components + (object_tagging_on(dev->memory) ? 8 : 0));
    std::memset(ci.comp_shift, 0, sizeof ci.comp_shift);
    std::memset(ci.comp_bits, 0, sizeof ci.comp_bits);
    for (int i = 0; i < model.num_components; ++i) {
        ci.comp_bits[i] = 8;
        // The first component takes the highest byte: RGB gets shifts 16, 8, 0 and CMYK 24, 16, 8,
        // 0. Tags add to the depth but do not move these shifts.
        ci.comp_shift[i] = static_cast<std::uint8_t>(8 * (model.num_components - 1 - i));
    }
    ci.max_color = 255;
    ci.max_gray = 255;
    if (group_color == PDF14_GROUP_ICC) {
        // The new reference is taken before the old one is dropped. An inheriting group passes in
        // the device's own profile, which could otherwise reach a count of 0 and be freed just
        // before it is stored again. A profile read from the band list already carries the
        // reference the device will keep.
        if (!own_reference) rc_increment(profile);
        rc_decrement(dev->icc_profile, "pdf14_update_device_color_procs");
        dev->icc_profile = profile;
    }
    // Comes last because kx_set_cmap_procs is given the device, which by now has the new model.
    set_selector_from_device(pis, dev, pdf14_get_cmap_procs_group ? pdf14_get_cmap_procs_group
                                                                  : kx_default_get_cmap_procs);
    return 1;
}

// Undoes the last update by reading the record of the buffer now on top, so the group or mask
// buffer must already be off the stack.
void pdf14_restore_device_color_procs(pdf14_device* pdev, kq_imager_state* pis) {
    pdf14_ctx* ctx = pdev->ctx;
    if (!ctx || !ctx->stack) return;
    pdf14_clr* clr = ctx->stack->parent_color;
    // With no saved model the call does nothing. This covers groups on the pdf14cmykspot device,
    // where begin does not switch models, and a second restore of the same record.
    if (!clr_in_use(clr)) return;
    kx_device_color_info& ci = pdev->color_info;
    pdev->procs.get_color_mapping_procs = clr->get_color_mapping_procs;
    pdev->procs.get_color_comp_index = clr->get_color_comp_index;
    pdev->blend_procs = clr->blend_procs;
    pdev->pixel_procs = clr->pixel_procs;
    ci.polarity = clr->polarity;
    ci.num_components = clr->num_components;
    ctx->additive = clr->additive;
    ci.depth = clr->depth;
    std::memcpy(ci.comp_shift, clr->comp_shift, sizeof ci.comp_shift);
    std::memcpy(ci.comp_bits, clr->comp_bits, sizeof ci.comp_bits);
    ci.max_color = clr->max_color;
    ci.max_gray = clr->max_gray;
    if (clr->icc_profile) {
        // The record's reference passes to the device.
        rc_decrement(pdev->icc_profile, "pdf14_restore_device_color_procs");
        pdev->icc_profile = clr->icc_profile;
        clr->icc_profile = nullptr;
    }
    // Run after the procedures and colour info are back, since the selector is set up against the
    // device. The test on the saved selector keeps the current one when the model was saved
    // without an imager state.
    if (pis && clr->get_cmap_procs) set_selector_from_device(pis, pdev, clr->get_cmap_procs);
    // Marks the record as free again, so that clr_in_use no longer reports a saved model.
    clr->get_color_mapping_procs = nullptr;
    clr->get_color_comp_index = nullptr;
    clr->get_cmap_procs = nullptr;
}

// ---- Device procedures: groups ----------------------------------------------------------------

int pdf14_begin_transparency_group(kx_device* dev, const kx_transparency_group_params* ptgp, const kq_rect* pbbox,
                                   kq_imager_state* pis, kq_memory_t*) {
    pdf14_device* pdev = p14(dev);
    pdf14_ctx* ctx = pdev->ctx;
    if (!ctx) return kq_error_undefined;
    kq_int_rect rect;
    int code = compute_group_device_int_rect(pdev, &rect, pbbox, pis);
    if (code < 0) return code;
    int group_color = ptgp->group_color;
    kqicc_profile* profile = ptgp->icc_profile;
    std::uint64_t hash = ptgp->icc_hash;
    int count = ptgp->group_color_count;
    if (group_color == PDF14_GROUP_INHERIT) {
        // The parent is measured by its buffer, whose channel count includes alpha, hence the - 1.
        count = ctx->stack ? ctx->stack->channels - 1 : dev->color_info.num_components;
        if (count > 4) {
            group_color = PDF14_GROUP_NCOMP;
            profile = nullptr;
        } else if (dev->icc_profile) {
            group_color = PDF14_GROUP_ICC;
            profile = dev->icc_profile;
            hash = profile_hash(profile);
        } else {
            // A device without a profile keeps its model by component count.
            group_color = count == 1 ? PDF14_GROUP_GRAY : count == 3 ? PDF14_GROUP_RGB : PDF14_GROUP_CMYK;
        }
    }
    switch (group_color) {
    case PDF14_GROUP_GRAY: count = 1; break;
    case PDF14_GROUP_RGB:
    case PDF14_GROUP_RGB2: count = 3; break;
    case PDF14_GROUP_CMYK: count = 4; break;
    case PDF14_GROUP_ICC:
        // A profile of any other component count has no colour model here.
        if (profile) {
            count = profile->channels_in;
            // Refused here, before the device has been touched.
            if (count != 1 && count != 3 && count != 4) return kq_error_rangecheck;
        }
        break;
    default: break;
    }
    bool isolated = ptgp->isolated != 0;
    bool switched = false;
    // This device keeps its own colour model for its groups. Nothing is saved for it, so the
    // restore at the group's end finds an unused record.
    const bool cmykspot = dev->name && std::strcmp(dev->name, "pdf14cmykspot") == 0;
    if (!cmykspot) {
        bool differs;
        if (group_color == PDF14_GROUP_ICC)
            differs = !dev->icc_profile || hash != profile_hash(dev->icc_profile);
        else
            differs = count != dev->color_info.num_components;
        // Pixels in another colour model cannot serve as the group's starting backdrop, so the
        // group is made isolated. The comparison has to come before the switch, which overwrites
        // the device's count and profile.
        if (differs) isolated = true;
        code = pdf14_update_device_color_procs(dev, group_color, hash, pis, profile);
        if (code < 0) return code;
        switched = true;
        count = dev->color_info.num_components;
    } else {
        count = dev->color_info.num_components;
    }
    // Alpha takes in shape as well as opacity, and both are rounded to the nearest byte. With
    // opacity 0.5 and shape 0.5, shape becomes 128, and alpha is 0.25 * 255 = 63.75, which rounds
    // to 64.
    const float product = pis->opacity_alpha * pis->shape_alpha;
    const auto shape = static_cast<std::uint8_t>(std::floor(255.0 * pis->shape_alpha + 0.5));
    const auto alpha = static_cast<std::uint8_t>(std::floor(255.0 * static_cast<double>(product) + 0.5));
    code = pdf14_push_transparency_group(ctx, &rect, isolated, ptgp->knockout != 0, alpha, shape, pis->blend_mode,
                                         ptgp->idle != 0, ptgp->mask_id, count);
    // A failed push leaves the device as it was.
    if (code < 0 && switched) pdf14_restore_device_color_procs(pdev, pis);
    return code;
}

int pdf14_end_transparency_group(kx_device* dev, kq_imager_state* pis) {
    pdf14_device* pdev = p14(dev);
    if (!pdev->ctx) return kq_error_undefined;
    // The pop needs the group's count, profile and blend procedures, which the device still has,
    // so the restore must follow it. The restore runs after a failed pop as well.
    const int code = pdf14_pop_transparency_group(pis, pdev->ctx, pdev->blend_procs, dev->color_info.num_components,
                                                  dev->icc_profile, dev);
    pdf14_restore_device_color_procs(pdev, pis);
    return code;
}

// ---- Device procedures: masks --------------------------------------------------------------------

int pdf14_begin_transparency_mask(kx_device* dev, const kx_transparency_mask_params* ptmp, const kq_rect* pbbox,
                                  kq_imager_state* pis, kq_memory_t*) {
    pdf14_device* pdev = p14(dev);
    pdf14_ctx* ctx = pdev->ctx;
    if (!ctx) return kq_error_undefined;
    // The table is copied because the mask buffer owns it and uses it long after the caller's
    // parameters are done with. Until the buffer takes it over, each error path has to free it.
    auto* transfer = static_cast<std::uint8_t*>(kq_alloc_bytes(ctx->memory, 256, "pdf14_begin_transparency_mask"));
    if (!transfer) return kq_error_vmerror;
    std::memcpy(transfer, ptmp->transfer_table, 256);
    kq_int_rect rect;
    int code = compute_group_device_int_rect(pdev, &rect, pbbox, pis);
    if (code < 0) {
        kq_free_object(ctx->memory, transfer, "pdf14_begin_transparency_mask");
        return code;
    }
    const bool has_background = ptmp->background_count > 0;
    // The background sets the buffer's alpha, which is the value of the whole mask if its
    // rectangle turns out empty. A gray of 0.2 gives 51; without a background it is 255.
    const int bg_alpha = has_background ? static_cast<int>(255 * ptmp->gray_background + 0.5) : 255;
    int group_color = ptmp->group_color;
    if (group_color == PDF14_GROUP_INHERIT) {
        const int n = ctx->stack ? ctx->stack->channels - 1 : dev->color_info.num_components;
        group_color = n == 3 ? PDF14_GROUP_RGB : n == 4 ? PDF14_GROUP_CMYK : n == 1 ? PDF14_GROUP_GRAY
                                                                                   : PDF14_GROUP_NCOMP;
    }
    if (group_color == PDF14_GROUP_ICC && ptmp->icc_profile) {
        const int n = ptmp->icc_profile->channels_in;
        if (n != 1 && n != 3 && n != 4) {
            kq_free_object(ctx->memory, transfer, "pdf14_begin_transparency_mask");
            return kq_error_rangecheck;
        }
    }
    code = pdf14_update_device_color_procs(dev, group_color, ptmp->icc_hash, pis, ptmp->icc_profile);
    if (code < 0) {
        kq_free_object(ctx->memory, transfer, "pdf14_begin_transparency_mask");
        return code;
    }
    const int count = dev->color_info.num_components;
    // No tags, shape or group alpha: a mask ends up as a single plane of values.
    pdf14_buf* buf = pdf14_buf_new(&rect, false, false, false, ptmp->idle != 0, count + 1, ctx->memory);
    pdf_mask* saved = nullptr;
    bool failed = !buf;
    // With no current mask there is nothing to share, and a null saved is then not a failure.
    if (buf && ctx->mask_stack) {
        saved = mask_element_share(ctx->memory, ctx->mask_stack->rc_mask, "pdf14_begin_transparency_mask");
        failed = !saved;
    }
    if (failed) {
        // The buffer does not have the table yet, so freeing both here releases each once. The
        // restore follows because the device has already been switched to the mask's model.
        pdf14_buf_free(buf);
        kq_free_object(ctx->memory, transfer, "pdf14_begin_transparency_mask");
        pdf14_restore_device_color_procs(pdev, pis);
        return kq_error_vmerror;
    }
    // Counted up only once nothing more can fail; pdf14_end_transparency_mask counts it down.
    ctx->mask_depth++;
    buf->alpha = static_cast<std::uint8_t>(std::clamp(bg_alpha, 0, 255));
    buf->isolated = true;
    buf->knockout = false;
    buf->shape = 255;
    buf->blend_mode = BLEND_MODE_Normal;
    buf->transfer_table = transfer;
    buf->mask_id = ptmp->mask_id;
    buf->mask_subtype = ptmp->subtype;
    buf->saved_mask = saved;
    buf->saved = ctx->stack;
    ctx->stack = buf;
    if (buf->data) {
        if (has_background && ptmp->gray_background != 0) {
            fill_plane_rect(buf, 0, static_cast<std::uint8_t>(std::clamp(
                                        static_cast<int>(ptmp->gray_background * 255), 0, 255)));
            for (int k = 1; k < buf->channels; ++k) fill_plane_rect(buf, k, 255);
        } else {
            for (int k = 0; k < buf->channels; ++k) fill_plane_rect(buf, k, 0);
        }
    }
    return 0;
}

namespace {

// Makes `element` (or no mask) the context's current one; the elements
// saved below the current one pass to it.
void replace_current_mask(pdf14_ctx* ctx, pdf_mask* element) {
    pdf_mask* old = ctx->mask_stack;
    pdf_mask* below = old ? old->previous : nullptr;
    if (old) {
        // Unlinked first, because pdf14_mask_element_free frees everything it can reach through
        // previous.
        old->previous = nullptr;
        pdf14_mask_element_free(old, "pdf14_pop_transparency_mask");
    }
    if (element) element->previous = below;
    ctx->mask_stack = element;
}

}  // namespace

// Reduces the finished mask buffer to one plane, makes it the current mask and returns the device
// to the colour model outside the mask. The mask's polarity and profile are read from the context
// and the device, so the restore comes last.
int pdf14_end_transparency_mask(kx_device* dev, kq_imager_state* pis) {
    pdf14_device* pdev = p14(dev);
    pdf14_ctx* ctx = pdev->ctx;
    // The transfer table tells a mask buffer from a group: begin mask sets it and a group push
    // does not. Ending a mask while a group is on top is therefore refused with nothing changed.
    if (!ctx || !ctx->stack || !ctx->stack->transfer_table || !ctx->stack->saved) return kq_error_rangecheck;
    pdf14_buf* tos = ctx->stack;
    // The model outside the mask, saved when the mask began.
    const pdf14_clr* parent = tos->saved->parent_color;
    // Three outcomes: 1 for equal profiles, 0 for different ones, and -1 when either is missing,
    // which includes any mask whose model was not set by a profile.
    int same_profile = -1;
    if (parent->icc_profile && dev->icc_profile)
        same_profile = profile_hash(parent->icc_profile) == profile_hash(dev->icc_profile) ? 1 : 0;
    kq_memory_t* memory = ctx->memory;
    // Everything that can fail is allocated before anything changes.
    std::uint8_t* plane = nullptr;
    if (tos->data) {
        plane = static_cast<std::uint8_t*>(
            kq_alloc_bytes(memory, static_cast<std::uint32_t>(tos->plane_stride), "pdf14_end_transparency_mask"));
        if (!plane) return kq_error_vmerror;
        // The row padding and anything the conversion does not write read as 0.
        std::memset(plane, 0, static_cast<std::size_t>(tos->plane_stride));
    }
    // A mask with no pixels and alpha 255 has no stored values to apply and is dropped. One with
    // no pixels but another alpha is kept as a constant mask, which pdf14_compose_group reads
    // through its table.
    const bool keep = tos->data || tos->alpha != 255;
    pdf_mask* element = nullptr;
    // A dropped mask still needs an element when states are saved below the current one, since
    // that element carries the chain. Its holder stays empty, meaning no mask.
    if (keep || (ctx->mask_stack && ctx->mask_stack->previous)) {
        element = pdf14_mask_element_new(memory);
        if (!element) {
            if (plane) kq_free_object(memory, plane, "pdf14_end_transparency_mask");
            return kq_error_vmerror;
        }
    }
    ctx->mask_depth--;
    // Taking the mask off the stack exposes the record with the saved model, which the restore at
    // the end reads.
    ctx->stack = tos->saved;
    tos->saved = nullptr;
    // The reference the mask took on the mask current when it began.
    pdf14_mask_element_free(tos->saved_mask, "pdf14_pop_transparency_mask(tos->maskbuf->rc_mask)");
    // Cleared because the buffer lives on inside a holder, and freeing it later would free these
    // elements a second time.
    tos->saved_mask = nullptr;
    int code = 0;
    if (tos->data) {
        const int rows = tos->rect.q.y - tos->rect.p.y, cols = tos->rect.q.x - tos->rect.p.x;
        if (tos->mask_subtype == 0) {
            // An alpha mask is the alpha plane, whatever its colour model.
            smask_copy(rows, cols, tos->row_stride, plane_at(tos, tos->channels - 1), plane);
        } else if (same_profile == 1 || tos->channels == 2) {
            // Two channels are one colour plus alpha, so plane 0 already has the mask's value once
            // smask_blend has run over the buffer, and a plain copy is enough.
            smask_blend(tos->data, cols, rows, tos->row_stride, tos->plane_stride);
            smask_copy(rows, cols, tos->row_stride, tos->data, plane);
        } else if (same_profile == -1) {
            smask_luminosity_mapping(rows, cols, tos->channels, tos->row_stride, tos->plane_stride, tos->data, plane,
                                     ctx->additive != 0, 2);
        } else {
            // The mask's colours to luminosity through a link from its profile
            // to gray; the plain mapping when no such link can be had.
            kqicc_profile* gray = pis && pis->icc_manager ? pis->icc_manager->gray_default : nullptr;
            kqiccmanage_link* link = nullptr;
            if (gray) {
                const kqicc_rendering_param params{0, 4, 1};
                link = kqicc_get_link_profile(pis, dev, dev->icc_profile, gray, &params, memory, 0);
            }
            if (link && !link->is_identity && link->cmm_link)
                code = smask_icc(rows, cols, tos->channels, tos->row_stride, tos->plane_stride, tos->data, plane,
                                 link);
            else
                smask_luminosity_mapping(rows, cols, tos->channels, tos->row_stride, tos->plane_stride, tos->data,
                                         plane, ctx->additive != 0, 2);
            if (link) kqicc_release_link(link);
        }
        kq_free_object(memory, tos->data, "pdf14_end_transparency_mask");
        // The buffer now has a single plane, and pdf14_compose_group reads the mask's data
        // directly as that plane. Both counts are set to match.
        tos->data = plane;
        tos->channels = 1;
        tos->planes = 1;
    }
    if (keep) {
        // Ownership passes to the holder. The buffer and its transfer table are freed when the
        // last element sharing it goes.
        element->rc_mask->mask_buf = tos;
    } else {
        pdf14_buf_free(tos);
    }
    replace_current_mask(ctx, element);
    pdf14_restore_device_color_procs(pdev, pis);
    // A failed profile conversion is reported, but by then the mask has been installed and the
    // colour model restored, so the stack remains balanced.
    return code < 0 ? code : 0;
}

// ---- Transparency state ---------------------------------------------------------------------------

int pdf14_push_transparency_state(kx_device* dev, kq_imager_state*) {
    pdf14_ctx* ctx = p14(dev)->ctx;
    if (!ctx || !ctx->mask_stack) return 0;
    pdf_mask* copy = mask_element_share(ctx->memory, ctx->mask_stack->rc_mask, "pdf14_push_transparency_state");
    if (!copy) return kq_error_vmerror;
    copy->previous = ctx->mask_stack->previous;
    ctx->mask_stack->previous = copy;
    return 0;
}

// Drops the current element and makes the one saved below it current, or none if the chain ends
// there. The unlinking keeps the saved elements from being freed with it.
int pdf14_pop_transparency_state(kx_device* dev, kq_imager_state*) {
    pdf14_ctx* ctx = p14(dev)->ctx;
    if (!ctx || !ctx->mask_stack) return 0;
    pdf_mask* old = ctx->mask_stack;
    ctx->mask_stack = old->previous;
    old->previous = nullptr;
    pdf14_mask_element_free(old, "pdf14_pop_transparency_state");
    return 0;
}

// ---- Soft-mask colour -----------------------------------------------------------------------------

int pdf14_increment_smask_color(kq_imager_state* pis, kx_device* dev) {
    pdf14_device* pdev = p14(dev);
    if (pdev->smask_color) {
        pdev->smask_color->ref_count++;
        return 0;
    }
    kqicc_manager* manager = pis ? pis->icc_manager : nullptr;
    if (!manager) return kq_error_unknownerror;
    // The soft-mask set is created on first use. All three of its profiles have to be present,
    // because the three defaults are replaced together.
    if (!manager->softmask_set && kqicc_initialize_iccsmask(manager) < 0) return kq_error_unknownerror;
    kqicc_smask_set* sm = manager->softmask_set;
    if (!sm->smask_gray || !sm->smask_rgb || !sm->smask_cmyk) return kq_error_unknownerror;
    kq_memory_t* memory = dev->memory;
    auto* result = kq_alloc_struct_object<pdf14_smaskcolor>(memory, &st_pdf14_smaskcolor, "pdf14_increment_smask_color");
    if (!result) return kq_error_unknownerror;
    result->profiles = kqicc_new_iccsmask(memory);
    if (!result->profiles) {
        kq_free_object(memory, result, "pdf14_increment_smask_color");
        return kq_error_unknownerror;
    }
    // The defaults' references move into the record; the manager's slots
    // take new references to the soft-mask profiles.
    result->profiles->smask_gray = manager->gray_default;
    result->profiles->smask_rgb = manager->rgb_default;
    result->profiles->smask_cmyk = manager->cmyk_default;
    manager->gray_default = sm->smask_gray;
    manager->rgb_default = sm->smask_rgb;
    manager->cmyk_default = sm->smask_cmyk;
    // The manager now refers to each profile twice, from its set and from a default slot, and the
    // decrement will release the slot's reference.
    rc_increment(sm->smask_gray);
    rc_increment(sm->smask_rgb);
    rc_increment(sm->smask_cmyk);
    result->ref_count = 1;
    pdev->smask_color = result;
    return 0;
}

int pdf14_decrement_smask_color(kq_imager_state* pis, kx_device* dev) {
    pdf14_device* pdev = p14(dev);
    pdf14_smaskcolor* sc = pdev->smask_color;
    if (!sc) return 0;
    // Inner calls stop here; the saved defaults go back when the count reaches 0.
    if (--sc->ref_count > 0) return 0;
    kqicc_manager* manager = pis ? pis->icc_manager : nullptr;
    kqicc_smask_set* saved = sc->profiles;
    if (manager) {
        // Drops the references the slots took to the soft-mask profiles. The saved defaults then
        // move back with the references they already carry, so no increment is needed.
        rc_decrement(manager->gray_default, "pdf14_free_smask_color");
        rc_decrement(manager->rgb_default, "pdf14_free_smask_color");
        rc_decrement(manager->cmyk_default, "pdf14_free_smask_color");
        manager->gray_default = saved->smask_gray;
        manager->rgb_default = saved->smask_rgb;
        manager->cmyk_default = saved->smask_cmyk;
    } else {
        // With no manager to take the defaults back, the references held by the record are
        // released here.
        rc_decrement(saved->smask_gray, "pdf14_free_smask_color");
        rc_decrement(saved->smask_rgb, "pdf14_free_smask_color");
        rc_decrement(saved->smask_cmyk, "pdf14_free_smask_color");
    }
    // Frees the container alone: its three references have been handed on or released above.
    // Clearing the device's pointer afterwards lets the next increment start a new swap.
    kq_free_object(saved->memory, saved, "pdf14_free_smask_color");
    kq_free_object(dev->memory, sc, "pdf14_free_smask_color");
    pdev->smask_color = nullptr;
    return 0;
}

}  // namespace corvane
