// Tiling patterns: instantiation (tile geometry in device pixels), remapping
// of pattern colours and pixmap patterns.
#include "base/pattern/pattern1.h"

#include <cmath>
#include <cstring>

#include "base/clip/clip_ops.h"
#include "base/color/dc_pure.h"
#include "base/core/errors.h"
#include "base/core/unique_id.h"
#include "base/device/device.h"
#include "base/image/image4.h"
#include "base/image/image_client.h"
#include "base/path/path_construct.h"
#include "base/pattern/pattern_dc.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/state/state_color.h"
#include "base/state/state_rop.h"

namespace corvane {

// Turns a tiling template into an instance whose saved state paints one cell into a pixel raster,
// with a step matrix that places copies of that raster on the page. The work starts in
// kq_pattern1_make_pattern, which has the common code copy the state and then lets instantiate
// snap the cell to pixels, derive the steps and set the clip. Remapping a colour later puts the
// instance's tile_id into the device colour and asks kx_pattern_load for the tile. Pixmap patterns
// are built on the same path: they supply a paint procedure that draws a bitmap, and hook the
// instance's free procedure to release their extra record.
const kq_struct_type_t st_pattern1_template =
    kq_make_struct_type<kq_pattern1_template_t>("kq_pattern1_template_t");
const kq_struct_type_t st_pattern1_instance =
    kq_make_struct_type<kq_pattern1_instance_t>("kq_pattern1_instance_t");
const kq_struct_type_t st_pixmap_info = kq_make_struct_type<pixmap_info>("pixmap info. struct");

// kq_getpattern recognizes a tiling instance by comparing its type pointer with the address of
// this record, so a copy of the record would not be recognized.
const kq_pattern_type kq_pattern1_type = {
    .PatternType = 1,
    .uses_base_space = kq_pattern1_uses_base_space,
    .make_pattern = kq_pattern1_make_pattern,
    .get_pattern = kq_pattern1_get_pattern,
    .remap_color = kq_pattern1_remap_color,
    .set_color = kq_pattern1_set_color,
};

// PaintType, TilingType, BBox, the steps and PaintProc are not set here; the caller must fill them
// before making the pattern, as kq_makepixmappattern does.
void kq_pattern1_init(kq_pattern1_template_t* ptemp) {
    kq_pattern_common_init(ptemp, &kq_pattern1_type);
    ptemp->uses_transparency = 0;
}

bool kq_pattern1_uses_base_space(const kq_pattern_template_t* ptemp) {
    return static_cast<const kq_pattern1_template_t*>(ptemp)->PaintType == 2;
}

// The cast is unchecked, which holds because this is reached through the type slot of a tiling
// instance. kq_getpattern is the variant for a colour of unknown pattern type.
const kq_pattern_template_t* kq_pattern1_get_pattern(const kq_pattern_instance_t* pinst) {
    return &static_cast<const kq_pattern1_instance_t*>(pinst)->pattern_template;
}

const kq_pattern1_template_t* kq_getpattern(const kq_client_color* pcc) {
    const kq_pattern_instance* pinst = pcc->pattern;
    if (!pinst || pinst->type != &kq_pattern1_type) return nullptr;
    return &static_cast<const kq_pattern1_instance_t*>(pinst)->pattern_template;
}

namespace {

// Cuts an intermediate result to float precision. Adding or dropping such a cut can move a value
// across a rounding limit below and so change a tile's size or position by a pixel.
inline double single(double v) { return static_cast<float>(v); }

// A device value in fixed point (8 fraction bits), or false when it does
// not fit.
bool to_fixed(double v, fixed* out) {
    // Written as a negated range test so that a NaN is refused too; *out is then left unset.
    if (!(v > -2147483648.0 && v < 2147483647.0)) return false;
    *out = static_cast<fixed>(v);
    return true;
}

// The most lattice copies the page clamp examines; a step so small that
// more copies cross the page limits the tile to the page size instead.
constexpr long kMaxClampCopies = 1L << 20;

// Reduces a cell box larger than the page to the union of the parts of its
// copies that fall on the page, shifted back to the cell.
int clamp_to_page(const kq_pattern1_template_t& t, const kq_matrix& ctm, int W, int H,
                  kq_rect* box) {
    // A singular step or a zero step length would divide by zero below.
    const double det = single(single(t.XStep * ctm.xx) * single(t.YStep * ctm.yy)) -
                       single(single(t.XStep * ctm.xy) * single(t.YStep * ctm.yx));
    // The negated comparison also turns away a NaN determinant.
    if (t.XStep == 0 || t.YStep == 0 || !(std::fabs(det) >= 1e-6)) return kq_error_rangecheck;
    kq_rect page;
    const kq_rect dev_page{{0, 0}, {static_cast<double>(W), static_cast<double>(H)}};
    // The page is taken back into pattern space, where the lattice runs along the axes, to find
    // which copies can touch it.
    int code = kq_bbox_transform_inverse(&dev_page, &ctm, &page);
    if (code < 0) return code;
    kq_point org;
    kq_point_transform(0, 0, &ctm, &org);
    // The union starts inside out, with its low corner at the box's high one, so the first visible
    // part sets it and no visible part leaves it empty.
    double x0 = box->q.x, y0 = box->q.y, x1 = box->p.x, y1 = box->p.y;
    // The first column whose right edge can reach the page: with page.p.x 0, BBox.q.x 20 and XStep
    // 10 this is floor(-20 / 10) = -2, the copy that ends exactly at 0. The 1e15 limit below keeps
    // the index in the range where adding 1 to a double is still exact; far beyond it the loop
    // would stop advancing.
    const double i_start = std::floor((page.p.x - t.BBox.q.x) / t.XStep);
    const double j_start = std::floor((page.p.y - t.BBox.q.y) / t.YStep);
    if (!std::isfinite(i_start) || !std::isfinite(j_start) || std::fabs(i_start) > 1e15 ||
        std::fabs(j_start) > 1e15)
        return kq_error_rangecheck;
    long copies = 0;
    bool capped = false;
    for (double i = i_start;; i += 1) {
        for (double j = j_start;; j += 1) {
            // Counts copies over both loops, so the total work is bounded however small the steps
            // are.
            if (++copies > kMaxClampCopies) {
                capped = true;
                break;
            }
            kq_point pt;
            kq_point_transform(i * t.XStep, j * t.YStep, &ctm, &pt);
            const double dx = pt.x - org.x, dy = pt.y - org.y;
            // The visible part of this copy, expressed in the cell's own place. With a box from 0
            // to 1000, W 600 and dx -500, the left limit becomes 500 and the right stays 1000: the
            // copy shows the cell's pixels 500 to 1000.
            const double cx0 = box->p.x + dx > 0 ? box->p.x : -dx;
            const double cx1 = box->q.x + dx < W ? box->q.x : W - dx;
            const double cy0 = box->p.y + dy > 0 ? box->p.y : -dy;
            const double cy1 = box->q.y + dy < H ? box->q.y : H - dy;
            if (cx1 > cx0 && cy1 > cy0) {
                x0 = std::min(x0, cx0), y0 = std::min(y0, cy0);
                x1 = std::max(x1, cx1), y1 = std::max(y1, cy1);
            }
            // Tested after the copy has been examined, so the first one past the page's far edge
            // is still looked at and none is missed through rounding.
            if (j * t.YStep > page.q.y - t.BBox.p.y) break;
        }
        if (capped || i * t.XStep > page.q.x - t.BBox.p.x) break;
    }
    if (capped) {
        // Too many copies to examine: at most a page-sized tile.
        box->q.x = std::min(box->q.x, box->p.x + W);
        box->q.y = std::min(box->q.y, box->p.y + H);
        return 0;
    }
    // If no copy shows on the page, a one-pixel box stands for the cell, so the rest of the
    // instantiation still has a tile to work with.
    if (x1 > x0 && y1 > y0)
        *box = kq_rect{{x0, y0}, {x1, y1}};
    else
        *box = kq_rect{{0, 0}, {1, 1}};
    return 0;
}

// Works directly on inst->saved, and W and H are the device's size in pixels. An error can leave
// the state half changed, so the caller has to discard the instance. The order matters: snapping
// moves the matrix before the steps are read from it, and the clip is set after the last change to
// the matrix.
int instantiate(kq_pattern1_instance_t* inst, const kq_pattern1_template_t* ptemp, int W, int H) {
    kq_state* saved = inst->saved;
    int code;
    // A coloured cell must not inherit the caller's logical operation. An uncoloured one is drawn
    // in device colour 1, since its real colour comes later, in kq_pattern1_remap_color. Other
    // paint types are refused.
    if (ptemp->PaintType == 1)
        code = kq_set_logical_op(saved, lop_default);
    else if (ptemp->PaintType == 2)
        code = kx_set_device_color_1(saved);
    else
        return kq_error_rangecheck;
    if (code < 0) return code;
    inst->pattern_template = *ptemp;
    const kq_pattern1_template_t& t = inst->pattern_template;

    kq_rect box;
    if ((code = kq_bbox_transform(&t.BBox, &saved->ctm, &box)) < 0) return code;
    // Snap the box's corner to a pixel and the origin with it: the corner
    // on the origin's side, so that a cell flipped by the matrix (a device
    // whose y axis points up) is placed as the upright one is.
    kq_point origin;
    if ((code = kq_point_transform(t.BBox.p.x, t.BBox.p.y, &saved->ctm, &origin)) < 0) return code;
    // BBox.p lands on the box's high side when the matrix flips that axis: a cell 20 high whose
    // lower edge maps to y 100 and upper edge to y 80 has its origin at q.y.
    const bool origin_at_qx = std::fabs(origin.x - box.q.x) < std::fabs(origin.x - box.p.x);
    const bool origin_at_qy = std::fabs(origin.y - box.q.y) < std::fabs(origin.y - box.p.y);
    const double cx = origin_at_qx ? box.q.x : box.p.x, cy = origin_at_qy ? box.q.y : box.p.y;
    // The signed distance to the nearest whole pixel: a corner at 10.25 gives 0.25 and moves down
    // to 10, one at 10.75 gives -0.25 and moves up to 11. Box and matrix shift by the same amount
    // so that they stay in step.
    const double dx = single(cx - std::floor(cx + 0.5));
    const double dy = single(cy - std::floor(cy + 0.5));
    box.p.x -= dx, box.q.x -= dx, box.p.y -= dy, box.q.y -= dy;
    fixed fx, fy;
    // Rounds the translation to the nearest 1/256 pixel; one too large for fixed point is a limit
    // error, not a wrapped value.
    if (!to_fixed(std::floor(single((saved->ctm.tx - dx) * 256) + 0.5), &fx) ||
        !to_fixed(std::floor(single((saved->ctm.ty - dy) * 256) + 0.5), &fy))
        return kq_error_limitcheck;
    if ((code = kx_translate_to_fixed(saved, fx, fy)) < 0) return code;

    // A reference, not a copy: the kq_scale calls below change what it reads, while the step
    // values taken next are not affected.
    const kq_matrix& ctm = saved->ctm;
    float xx = t.XStep * ctm.xx, xy = t.XStep * ctm.xy;
    float yx = t.YStep * ctm.yx, yy = t.YStep * ctm.yy;
    // A quarter turn leaves zeros on the diagonal. With both steps 8 and a matrix of xx 0, xy 1,
    // yx -1, yy 0, the vectors are (0, 8) and (-8, 0); the swap makes them (-8, 0) and (0, 8), and
    // the sign change gives (8, 0). Exchanging or negating step vectors leaves the lattice the
    // same.
    if (xx == 0 || yy == 0) std::swap(xx, yx), std::swap(xy, yy);
    if (xx < 0) xx = -xx, xy = -xy;
    if (yy < 0) yx = -yx, yy = -yy;
    kq_matrix step{xx, xy, yx, yy, ctm.tx, ctm.ty};

    // A cell larger than the page in either direction is cut to what can be seen, which keeps the
    // raster from growing with the cell.
    if (box.q.x - box.p.x > W || box.q.y - box.p.y > H) {
        if ((code = clamp_to_page(t, ctm, W, H, &box)) < 0) return code;
    }
    // Neighbouring copies count as overlapping when the cell is larger than its step, as a cell 10
    // wide with XStep 8 is, and also under any skew or rotation, where the upright pixel boxes of
    // copies can overlap.
    inst->tiles_overlap = single(t.BBox.q.x - t.BBox.p.x) > t.XStep ||
                          single(t.BBox.q.y - t.BBox.p.y) > t.YStep || ctm.xy != 0 ||
                          ctm.yx != 0;
    const double w = single(box.q.x - box.p.x), h = single(box.q.y - box.p.y);
    // Checked before the conversion to int, which is undefined for a value out of range; a NaN
    // fails here as well.
    if (!(w < 2147483647.0 && h < 2147483647.0)) return kq_error_limitcheck;
    const int sx = static_cast<int>(std::ceil(w)), sy = static_cast<int>(std::ceil(h));
    inst->tile_extent = kq_int_point{sx, sy};
    // An empty cell is legal, for instance from a bitmap of zero width. Its step could be
    // singular, so an identity takes its place and the inversion of the step below still succeeds.
    if (sx == 0 || sy == 0) {
        kq_make_identity(&step);
        box = kq_rect{{0, 0}, {0, 0}};
    } else {
        if (std::fabs(single(single(step.xx) * step.yy) - single(single(step.xy) * step.yx)) <
            1e-6)
            return kq_error_rangecheck;
        // Applies when the axes are upright and cell and step differ by less than half a pixel,
        // that is, when the cells are meant to adjoin.
        if (step.xy == 0 && step.yx == 0 && std::fabs(std::fabs(step.xx) - w) < 0.5 &&
            std::fabs(std::fabs(step.yy) - h) < 0.5) {
            // Round the step to the tile so that the device can tile it.
            if (step.xx > 2) {
                // A step of 7.6 becomes 8 and matches a cell 7.6 wide, whose extent is 8; a step
                // of 8.3 also becomes 8, but that cell's extent is 9, so simple_step stays false.
                step.xx = std::floor(step.xx + 0.5f);
                // A cell that fills its pixels exactly is shrunk by 1/256 pixel, so that its far
                // edge stays short of the next pixel: at 8 pixels the factor is 7.99609375 / 8.
                if (w >= sx - 1.0 / 256 && (code = kq_scale(saved, (sx - 1.0 / 256) / sx, 1)) < 0)
                    return code;
            } else {
                // For a step of 2 pixels or less, rounding would distort too much, so the drawing
                // is stretched to the whole extent instead: a step and width of 1.25 give sx 2, a
                // scale of 1.6 and a step of 2.
                if ((code = kq_scale(saved, std::fabs(single(sx / step.xx)), 1)) < 0) return code;
                step.xx = static_cast<float>(sx);
            }
            if (step.yy > 2) {
                step.yy = std::floor(step.yy + 0.5f);
                if (h >= sy - 1.0 / 256 && (code = kq_scale(saved, 1, (sy - 1.0 / 256) / sy)) < 0)
                    return code;
            } else {
                if ((code = kq_scale(saved, 1, std::fabs(single(sy / step.yy)))) < 0) return code;
                step.yy = static_cast<float>(sy);
            }
            // The scales above changed the matrix, so the box is computed again; sx and sy keep
            // their values.
            if ((code = kq_bbox_transform(&t.BBox, &saved->ctm, &box)) < 0) return code;
        }
    }
    // The tile's pixels start at the origin's side: a box whose origin is
    // its top (or right) side grows to whole pixels away from it.
    if (sx > 0 && sy > 0) {
        // A flipped cell from -7.6 to 0 has 8 pixels, so its low side moves to -8 and the side at
        // the origin stays where it was snapped.
        if (origin_at_qx) box.p.x = box.q.x - sx;
        if (origin_at_qy) box.p.y = box.q.y - sy;
    }
    // Has to run while step still carries the matrix's translation, since step.tx and step.ty are
    // replaced further down.
    if ((code = kq_bbox_transform_inverse(&box, &step, &inst->tile_box)) < 0) return code;
    // True when the steps equal the extent in whole pixels and are upright, so copies of the
    // raster meet without gap or overlap.
    inst->simple_step = std::fabs(step.xx) == sx && step.xy == 0 && step.yx == 0 &&
                        std::fabs(step.yy) == sy;
    // Assumes that the cell may leave pixels unpainted; kq_makepixmappattern clears this for a
    // bitmap without a transparent index.
    inst->needs_mask = 1;
    inst->as_band_list = 0;
    // The tile's lower-left device corner becomes pixel (0, 0) of the raster.
    if (!to_fixed(std::floor((saved->ctm.tx - box.p.x) * 256 + 0.5), &fx) ||
        !to_fixed(std::floor((saved->ctm.ty - box.p.y) * 256 + 0.5), &fy))
        return kq_error_limitcheck;
    if ((code = kx_translate_to_fixed(saved, fx, fy)) < 0) return code;
    // From here on the translation is the place on the page of the raster's pixel (0, 0), the
    // counterpart of the shift just applied to the saved matrix.
    step.tx = static_cast<float>(box.p.x);
    step.ty = static_cast<float>(box.p.y);
    inst->step_matrix = step;
    // The product is formed in 64 bits and capped, because an extent of 8388608 pixels times 256
    // is already one more than a 32-bit value holds.
    kq_fixed_rect cbox{{0, 0},
                       {static_cast<fixed>(std::min<std::int64_t>(std::int64_t{sx} * 256, INT32_MAX)),
                        static_cast<fixed>(std::min<std::int64_t>(std::int64_t{sy} * 256, INT32_MAX))}};
    if ((code = kx_clip_to_rectangle(saved, &cbox)) < 0) return code;
    if (!inst->simple_step) {
        // The cell's drawing is also clipped to BBox.
        if ((code = kq_newpath(saved)) < 0 ||
            (code = kq_moveto(saved, t.BBox.p.x, t.BBox.p.y)) < 0 ||
            (code = kq_lineto(saved, t.BBox.q.x, t.BBox.p.y)) < 0 ||
            (code = kq_lineto(saved, t.BBox.q.x, t.BBox.q.y)) < 0 ||
            (code = kq_lineto(saved, t.BBox.p.x, t.BBox.q.y)) < 0 || (code = kq_clip(saved)) < 0)
            return code;
    }
    // Leaves no path behind, neither the BBox outline nor an inherited one, for the paint
    // procedure to add to.
    return kq_newpath(saved);
}

}  // namespace

// Lets the common code build the instance, then fills in the tiling part. After any failure in
// instantiate, pcc->pattern is null.
int kq_pattern1_make_pattern(kq_client_color* pcc, const kq_pattern_template_t* ptemp0,
                             const kq_matrix* pmat, kq_state* pgs, kq_memory_t* mem) {
    const auto* ptemp = static_cast<const kq_pattern1_template_t*>(ptemp0);
    const int W = pgs->device->width, H = pgs->device->height;
    // Resolved here as well as in the common code, because the error path below needs the same
    // allocator to free the instance.
    if (!mem) mem = kq_state_memory(pgs);
    int code = kq_make_pattern_common(pcc, ptemp, pmat, pgs, mem, &st_pattern1_instance);
    if (code < 0) return code;
    auto* inst = static_cast<kq_pattern1_instance_t*>(pcc->pattern);
    code = instantiate(inst, ptemp, W, H);
    // The instance has not been handed out yet, so it is taken apart directly and not through its
    // count.
    if (code < 0) {
        kq_state_free(inst->saved);
        kq_free_object(mem, inst, "kq_makepattern");
        pcc->pattern = nullptr;
        return code;
    }
    // A fresh id for each instance; remapping stores it in the device colour's mask, so two
    // instances of one template do not share a tile by id.
    inst->tile_id = kq_next_ids(mem, 1);
    return 0;
}

int kq_makepattern(kq_client_color* pcc, const kq_pattern1_template_t* ptemp,
                   const kq_matrix* pmat, kq_state* pgs, kq_memory_t* mem) {
    return kq_pattern1_make_pattern(pcc, ptemp, pmat, pgs, mem);
}

// Produces the device colour for a tiling pattern. A coloured pattern starts from an empty tile
// reference; an uncoloured one first remaps its components in the base space and then switches to
// the masked form of whatever type came out.
int kq_pattern1_remap_color(const kq_client_color* pcc, const kq_color_space* pcs,
                            kx_device_color* pdc, const kq_imager_state* pis, kx_device* dev,
                            int select) {
    pdc->client_color = *pcc;
    pdc->client_color_valid = 1;
    if (!pcc->pattern) {
        pdc->mask.id = 0;
        pdc->mask.m_tile = nullptr;
        pdc->colors.pattern.p_tile = nullptr;
        pdc->type = &kx_dc_pattern;
        return 0;
    }
    const auto* inst = static_cast<const kq_pattern1_instance_t*>(pcc->pattern);
    const kx_device_color_type* type;
    if (inst->pattern_template.PaintType == 2) {
        const kq_color_space* pbase = pcs ? pcs->base_space : nullptr;
        if (!pbase) return kq_error_rangecheck;
        const int code = pbase->type->remap_color(pcc, pbase, pdc, pis, dev, select);
        if (code < 0) return code;
        // Each plain type has a masked counterpart that paints through the tile's mask. The
        // halftone types are compared only if their symbols have an address, so a program linked
        // without them still works; a type that matches none is an error.
        if (pdc->type == kx_dc_type_pure)
            type = &kx_dc_pure_masked;
        else if (&kx_dc_type_data_ht_binary && pdc->type == &kx_dc_type_data_ht_binary)
            type = &kx_dc_binary_masked;
        else if (&kx_dc_type_data_ht_colored && pdc->type == &kx_dc_type_data_ht_colored)
            type = &kx_dc_colored_masked;
        else
            return kq_error_unregistered;
    } else {
        pdc->mask.id = 0;
        pdc->mask.m_tile = nullptr;
        pdc->colors.pattern.p_tile = nullptr;
        type = &kx_dc_pattern;
    }
    pdc->type = type;
    // The id is set after the base space's remapping, which writes into the same device colour,
    // and the mask tile is left null for kx_pattern_load.
    pdc->mask.id = inst->tile_id;
    pdc->mask.m_tile = nullptr;
    return kx_pattern_load(pdc, pis, dev, select);
}

// An uncoloured pattern paints in its base space, so that space decides about overprint. A
// coloured one brings its own colours: overprint mode is switched off and no component is
// retained.
int kq_pattern1_set_color(const kq_client_color* pcc, kq_state* pgs) {
    const kq_pattern1_template_t* ptemp = kq_getpattern(pcc);
    if (ptemp && ptemp->PaintType == 2) {
        const kq_color_space* pcs = pgs->color[0].color_space;
        const kq_color_space* pbase = pcs ? pcs->base_space : nullptr;
        return pbase ? pbase->type->set_overprint(pbase, pgs) : 0;
    }
    pgs->effective_overprint_mode = 0;
    kq_overprint_params_t params{};
    params.retain_any_comps = 0;
    return kq_state_update_overprint(pgs, &params);
}

// ---- Pixmap patterns ----------------------------------------------------------------

void free_pixmap_pattern(kq_memory_t* mem, void* vinst, const char* cname) {
    // The info record is fetched through the template before free_proc releases the instance that
    // contains the pointer. The bitmap's pixels are not freed, so they remain the caller's.
    auto* inst = static_cast<kq_pattern1_instance_t*>(vinst);
    auto* ppmap = static_cast<pixmap_info*>(inst->pattern_template.client_data);
    ppmap->free_proc(mem, inst, cname);
    if (ppmap->pcspace) rc_decrement_cs(ppmap->pcspace, cname);
    kq_free_object(mem, ppmap, cname);
}

int kq_makepixmappattern(kq_client_color* pcc, const kq_depth_bitmap* pbitmap, bool mask,
                         const kq_matrix* pmat, std::int64_t id, kq_color_space* pcspace,
                         std::uint32_t white_index, kq_state* pgs, kq_memory_t* mem) {
    // A mask or a bitmap without a space must have 1 bit per pixel, and a space given along with a
    // mask is ignored. Otherwise the samples must be indices into an Indexed space.
    if (mask || !pcspace) {
        if (pbitmap->pix_depth != 1) return kq_error_rangecheck;
        pcspace = nullptr;
    } else if (kq_color_space_get_index(pcspace) != kq_color_space_index_Indexed) {
        return kq_error_rangecheck;
    }
    if (pbitmap->num_comps != 1) return kq_error_rangecheck;
    if (pbitmap->size.x < 0 || pbitmap->size.y < 0 || pbitmap->pix_depth > 8)
        return kq_error_rangecheck;
    if (!mem) mem = kq_state_memory(pgs);
    auto* ppmap = kq_alloc_struct_object<pixmap_info>(mem, &st_pixmap_info, "makepximappattern");
    if (!ppmap) return kq_error_vmerror;
    // Copies the description, not the pixels: the caller's bitmap data must stay valid for as long
    // as the pattern may be painted.
    ppmap->bitmap = *pbitmap;
    ppmap->pcspace = pcspace;
    ppmap->white_index = white_index;

    kq_pattern1_template_t pat{};
    kq_pattern1_init(&pat);
    pat.uid.id = id == kq_no_uid ? static_cast<std::int64_t>(kq_next_ids(mem, 1)) : id;
    pat.uid.xvalues = nullptr;
    pat.PaintType = mask ? 2 : 1;
    pat.TilingType = 1;
    // Cell and steps equal the bitmap's size, so the copies adjoin; a zero size ends as an empty
    // tile in instantiate.
    pat.BBox = kq_rect{{0, 0}, {static_cast<double>(pbitmap->size.x),
                                static_cast<double>(pbitmap->size.y)}};
    pat.XStep = static_cast<float>(pbitmap->size.x);
    pat.YStep = static_cast<float>(pbitmap->size.y);
    pat.PaintProc = mask ? mask_PaintProc : image_PaintProc;
    pat.client_data = ppmap;

    // Pattern space is device space scaled by the given matrix only.
    kq_matrix saved_ctm, identity;
    kq_currentmatrix(pgs, &saved_ctm);
    kq_make_identity(&identity);
    kq_setmatrix(pgs, &identity);
    int code = kq_makepattern(pcc, &pat, pmat ? pmat : &identity, pgs, mem);
    // The info record is freed by hand, since the hook that would release it is not installed yet
    // and the space has not been counted. The caller's matrix is restored on this path as well.
    if (code < 0) {
        kq_free_object(mem, ppmap, "makebitmappattern_xform");
        kq_setmatrix(pgs, &saved_ctm);
        return code;
    }
    auto* inst = static_cast<kq_pattern1_instance_t*>(pcc->pattern);
    // With 8-bit pixels a white_index of 256 or more matches no sample, so every pixel is painted
    // and no mask is needed. image_PaintProc applies the same limit when it chooses between a
    // plain and a colour-keyed image.
    if (!mask && (pbitmap->pix_depth >= 32 ||
                  white_index >= (std::uint32_t{1} << pbitmap->pix_depth)))
        inst->needs_mask = 0;
    if (pcspace) rc_increment_cs(pcspace);
    // The original free procedure is kept and called from free_pixmap_pattern, so the instance is
    // still released in the usual way.
    ppmap->free_proc = inst->rc.free;
    inst->rc.free = free_pixmap_pattern;
    code = kq_setgray(inst->saved, 0.0);
    kq_setmatrix(pgs, &saved_ctm);
    return code < 0 ? code : 0;
}

// Wraps a 1-bit tile as a pixmap. White index 0 with no space means that, when this is not a mask,
// 0 bits stay transparent and 1 bits paint black.
int kq_makebitmappattern_xform(kq_client_color* pcc, const kx_tile_bitmap* ptile, bool mask,
                               const kq_matrix* pmat, std::int64_t id, kq_state* pgs,
                               kq_memory_t* mem) {
    kq_depth_bitmap bitmap{};
    bitmap.data = ptile->data;
    bitmap.raster = ptile->raster;
    bitmap.size.x = ptile->rep_width;
    bitmap.size.y = ptile->rep_height;
    bitmap.id = ptile->id;
    bitmap.pix_depth = 1;
    bitmap.num_comps = 1;
    return kq_makepixmappattern(pcc, &bitmap, mask, pmat, id, nullptr, 0, pgs, mem);
}

namespace {

// Feeds the bitmap's rows to the enumerator and ends the image.
int bitmap_paint(kq_image_enum* pen, const kq_data_image_t* pim, const kq_depth_bitmap* pbitmap,
                 kq_state* pgs) {
    // Bytes that hold one row of samples: 10 pixels of 1 bit need (10 + 7) / 8 = 2. If the raster
    // is the same, all rows go in one call; otherwise each is fed alone so that the padding
    // between rows is skipped.
    const std::uint32_t row =
        static_cast<std::uint32_t>((std::uint64_t{pbitmap->pix_depth} * pim->Width + 7) / 8);
    int code = 0;
    std::uint32_t used = 0;
    if (row == pbitmap->raster) {
        code = kq_image_next(pen, pbitmap->data, row * static_cast<std::uint32_t>(pim->Height),
                             &used);
    } else {
        const std::uint8_t* dp = pbitmap->data;
        for (int n = pim->Height; n > 0 && code >= 0; --n, dp += pbitmap->raster)
            code = kq_image_next(pen, dp, row, &used);
    }
    // Ends and frees the enumerator even after a failed row, so the caller must not free it again.
    // The first error is the one reported.
    const int code1 = kq_image_cleanup_and_free_enum(pen, pgs);
    return code >= 0 && code1 < 0 ? code1 : code;
}

}  // namespace

// Draws the bitmap as an image in the cell's state, inside a save and restore because it changes
// the current colour space.
int image_PaintProc(const kq_client_color* pcc, kq_state* pgs) {
    const kq_pattern1_template_t* ptemp = kq_getpattern(pcc);
    if (!ptemp) return kq_error_undefined;
    const auto* ppmap = static_cast<const pixmap_info*>(ptemp->client_data);
    const kq_depth_bitmap& bm = ppmap->bitmap;
    kq_image_enum* pen = kq_image_enum_alloc(pgs->memory, "image_PaintProc");
    if (!pen) return kq_error_vmerror;
    kq_color_space* pcs = ppmap->pcspace;
    kq_color_space* own_gray = nullptr;
    if (!pcs) {
        pcs = own_gray = kq_cspace_new_DeviceGray(pgs->memory);
        if (!pcs) {
            kq_free_object(pgs->memory, pen, "image_PaintProc");
            return kq_error_vmerror;
        }
    }
    // The image below still reads the space after kq_setcolorspace, which may
    // install a space of its own: our reference to a made-up gray is dropped
    // only when the image is done.
    int code = kq_gsave(pgs);
    if (code >= 0) code = kq_setcolorspace(pgs, pcs);
    if (code < 0) {
        if (own_gray) rc_decrement_only_cs(own_gray, "image_PaintProc");
        kq_free_object(pgs->memory, pen, "image_PaintProc");
        kq_grestore(pgs);
        return code;
    }
    const int bits = bm.pix_depth * bm.num_comps;
    kq_image4_t image{};
    kq_data_image_t* pim;
    kq_image1_t image1{};
    // A key that no sample can equal calls for a plain image; otherwise samples equal to
    // white_index are left out. At 1 bit, index 1 is a key, while 1 << 1 = 2 is not.
    if (bits >= 32 || (ppmap->white_index >> bits) != 0) {
        kq_image_t_init_adjust(&image1, pcs, false);
        pim = &image1;
    } else {
        kq_image4_t_init(&image, pcs);
        image.color_key_is_range = 0;
        image.color_key[0] = ppmap->white_index;
        pim = &image;
    }
    pim->Width = bm.size.x;
    pim->Height = bm.size.y;
    pim->BitsPerComponent = bm.pix_depth;
    // For an Indexed space the range keeps samples as indices, 0 to 255 at 8 bits. For the made-up
    // gray it is reversed, so a 1 bit gives gray 0, which is black.
    if (ppmap->pcspace) {
        pim->Decode[0] = 0;
        pim->Decode[1] = static_cast<float>((1u << bm.pix_depth) - 1);
    } else {
        pim->Decode[0] = 1;
        pim->Decode[1] = 0;
    }
    kx_image_enum_common_t* pie = nullptr;
    code = kq_image_begin_typed(pim, pgs, false, &pie);
    if (code >= 0) code = kq_image_enum_init(pen, pie, pim, pgs);
    // bitmap_paint takes the enumerator over; when the image could not be started, it has to be
    // freed here.
    if (code >= 0) {
        code = bitmap_paint(pen, pim, &bm, pgs);
    } else {
        kq_free_object(pgs->memory, pen, "image_PaintProc");
    }
    const int code1 = kq_grestore(pgs);
    if (own_gray) rc_decrement_only_cs(own_gray, "image_PaintProc");
    return code < 0 ? code : code1;
}

// Paints the bitmap as a mask in the state's current colour, so no colour space is needed here.
int mask_PaintProc(const kq_client_color* pcc, kq_state* pgs) {
    const kq_pattern1_template_t* ptemp = kq_getpattern(pcc);
    if (!ptemp) return kq_error_undefined;
    const auto* ppmap = static_cast<const pixmap_info*>(ptemp->client_data);
    const kq_depth_bitmap& bm = ppmap->bitmap;
    kq_image_enum* pen = kq_image_enum_alloc(pgs->memory, "mask_PaintProc");
    if (!pen) return kq_error_vmerror;
    kq_image1_t image{};
    kq_image_t_init_mask_adjust(&image, true, true);
    image.Width = bm.size.x;
    image.Height = bm.size.y;
    int code = kq_image_init(pen, &image, false, pgs);
    if (code < 0) {
        kq_free_object(pgs->memory, pen, "mask_PaintProc");
        return code;
    }
    // A result of 1 ends the image without feeding any rows; the enumerator still has to be
    // cleaned up.
    if (code == 1) return kq_image_cleanup_and_free_enum(pen, pgs);
    return bitmap_paint(pen, &image, &bm, pgs);
}

}  // namespace corvane
