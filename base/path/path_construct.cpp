// Path construction operators on a graphics state: points, rectangles,
// boxes, whole-path operators and user-space enumeration.
#include "base/path/path_construct.h"

#include <algorithm>
#include <cmath>

#include "base/clip/clip_ops.h"
#include "base/clip/clip_path.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/geom/matrix.h"
#include "base/path/dash.h"
#include "base/path/flatten.h"
#include "base/path/path_util.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/state/paint_ops.h"

namespace corvane {

namespace {

// The compatibility mode that sorts rectangle corners is never switched on
// in this system.
constexpr bool compatibility_mode = false;

// Beyond these a clamped coordinate takes the clamp value itself.
constexpr double clamp_limit = 8387607.99609375;

fixed clamp_coordinate(double v) {
    if (v > clamp_limit) return max_fixed_clamped;
    if (v < -clamp_limit) return min_fixed_clamped;
    return static_cast<fixed>(std::trunc(v * fixed_scale));
}

}  // namespace

int kx_clamp_point(kq_fixed_point* ppt, double x, double y, bool clamp) {
    // Both coordinates must fit, or neither is rounded. With x at 9000000 and clamping on, a y of
    // 10.3 comes out as 2636 by truncation, where an in-range point would give it 2637. A value
    // such as 8387608.5 still fits and is rounded to 2147227776, above the clamp value. On an
    // error return *ppt is not written.
    if (fits_in_fixed(x) && fits_in_fixed(y)) {
        ppt->x = float2fixed_rounded(x);
        ppt->y = float2fixed_rounded(y);
        return 0;
    }
    // A NaN cannot be clamped to anything meaningful.
    if (!clamp || std::isnan(x) || std::isnan(y)) return kq_error_limitcheck;
    ppt->x = clamp_coordinate(x);
    ppt->y = clamp_coordinate(y);
    return 0;
}

// ---- Points ---------------------------------------------------------------------

int kq_moveto_aux(kq_imager_state* pis, path* ppath, double x, double y) {
    kq_fixed_point pt;
    int code = kx_clamp_point(&pt, x, y, pis->limit_clamp != 0);
    if (code < 0) return code;
    // The path is changed before the state, so a point that the path refuses leaves the current
    // point and subpath start as they were.
    if ((code = kx_path_add_point(ppath, pt.x, pt.y)) < 0) return code;
    // The doubles are kept unrounded. Relative operators add to them, so a long run of small steps
    // does not build up the rounding error of 1/256 pixel units.
    pis->current_point = {x, y};
    pis->subpath_start = {x, y};
    pis->current_point_valid = 1;
    return 0;
}

int kq_moveto(kq_state* pgs, double x, double y) {
    kq_point pt;
    int code = kq_point_transform(x, y, &pgs->ctm, &pt);
    if (code < 0) return code;
    return kq_moveto_aux(pgs, pgs->path, pt.x, pt.y);
}

// The offset goes through the CTM as a distance, without its translation, and is added in device
// space. The validity check comes first because current_point holds no meaningful value without
// it.
int kq_rmoveto(kq_state* pgs, double dx, double dy) {
    if (!pgs->current_point_valid) return kq_error_nocurrentpoint;
    kq_point d;
    int code = kq_distance_transform(dx, dy, &pgs->ctm, &d);
    if (code < 0) return code;
    return kq_moveto_aux(pgs, pgs->path, pgs->current_point.x + d.x, pgs->current_point.y + d.y);
}

namespace {

// Lineto at a device point.
int line_to_device(kq_state* pgs, double x, double y) {
    kq_fixed_point pt;
    int code = kx_clamp_point(&pt, x, y, pgs->limit_clamp != 0);
    if (code < 0) return code;
    // There is no test of current_point_valid on this route. For kq_lineto on an empty path, the
    // no-current-point error comes from this call.
    if ((code = kx_path_add_line_notes(pgs->path, pt.x, pt.y, sn_none)) < 0) return code;
    // A line moves only the current point; subpath_start stays at the last moveto for kq_closepath
    // to return to.
    pgs->current_point = {x, y};
    return 0;
}

// Curveto at three device points.
int curve_to_device(kq_state* pgs, const kq_point d[3]) {
    kq_fixed_point f[3];
    int code;
    // All three points are converted before the path is touched, so a control point out of range
    // cannot leave part of a curve behind.
    for (int i = 0; i < 3; ++i)
        if ((code = kx_clamp_point(&f[i], d[i].x, d[i].y, pgs->limit_clamp != 0)) < 0)
            return code;
    if ((code = kx_path_add_curve_notes(pgs->path, f[0].x, f[0].y, f[1].x, f[1].y, f[2].x,
                                        f[2].y, sn_none)) < 0)
        return code;
    pgs->current_point = d[2];
    return 0;
}

}  // namespace

int kq_lineto(kq_state* pgs, double x, double y) {
    kq_point pt;
    int code = kq_point_transform(x, y, &pgs->ctm, &pt);
    if (code < 0) return code;
    return line_to_device(pgs, pt.x, pt.y);
}

// With a CTM that scales by 2 and moves by (10, 20), a current point of (1, 2) is device (12, 24).
// An offset of (3, 0) becomes (6, 0), the line ends at (18, 24), and kq_currentpoint gives back
// (4, 2).
int kq_rlineto(kq_state* pgs, double dx, double dy) {
    if (!pgs->current_point_valid) return kq_error_nocurrentpoint;
    kq_point d;
    int code = kq_distance_transform(dx, dy, &pgs->ctm, &d);
    if (code < 0) return code;
    return line_to_device(pgs, pgs->current_point.x + d.x, pgs->current_point.y + d.y);
}

int kq_curveto(kq_state* pgs, double x1, double y1, double x2, double y2, double x3, double y3) {
    kq_point d[3];
    int code;
    if ((code = kq_point_transform(x1, y1, &pgs->ctm, &d[0])) < 0 ||
        (code = kq_point_transform(x2, y2, &pgs->ctm, &d[1])) < 0 ||
        (code = kq_point_transform(x3, y3, &pgs->ctm, &d[2])) < 0)
        return code;
    return curve_to_device(pgs, d);
}

int kq_rcurveto(kq_state* pgs, double dx1, double dy1, double dx2, double dy2, double dx3,
                double dy3) {
    if (!pgs->current_point_valid) return kq_error_nocurrentpoint;
    const double dx[3] = {dx1, dx2, dx3}, dy[3] = {dy1, dy2, dy3};
    kq_point d[3];
    for (int i = 0; i < 3; ++i) {
        // Each distance is taken from the current point, not chained.
        int code = kq_distance_transform(dx[i], dy[i], &pgs->ctm, &d[i]);
        if (code < 0) return code;
        // current_point does not change until curve_to_device succeeds, so all three sums use the
        // same base. From (4, 2), offsets (1, 0), (1, 1) and (0, 2) give the points (5, 2), (5, 3)
        // and (4, 4).
        d[i].x += pgs->current_point.x;
        d[i].y += pgs->current_point.y;
    }
    return curve_to_device(pgs, d);
}

int kq_closepath(kq_state* pgs) {
    int code = kx_path_close_subpath_notes(pgs->path, sn_none);
    if (code < 0) return code;
    // The start is restored from the state's own doubles and not from the path's fixed position,
    // which keeps the exact point that the moveto was given.
    pgs->current_point = pgs->subpath_start;
    return code;
}

int kq_newpath(kq_state* pgs) {
    // Only the flag is cleared; the old coordinates stay in the state. Code that needs the point
    // back, as kq_rectclip does, must save the flag along with the coordinates.
    pgs->current_point_valid = 0;
    return kx_path_new(pgs->path);
}

int kq_currentpoint(kq_state* pgs, kq_point* ppt) {
    if (!pgs->current_point_valid) return kq_error_nocurrentpoint;
    // The stored point is in device space and the CTM in force now is used, so changing the matrix
    // after a moveto changes the user coordinates reported here.
    return kq_point_transform_inverse(pgs->current_point.x, pgs->current_point.y, &pgs->ctm, ppt);
}

int kq_upmergepath(kq_state* pgs) {
    kq_state* saved = pgs->saved;
    if (!saved) return 0;   // no older level to merge into
    // Both levels hold their paths in device space, so no transform is needed even when their CTMs
    // differ.
    int code = kx_path_add_path(saved->path, pgs->path);
    if (code < 0) return code;
    // Without a current point at this level, the older level keeps the one it had.
    if (pgs->current_point_valid) {
        saved->current_point = pgs->current_point;
        saved->subpath_start = pgs->subpath_start;
        saved->current_point_valid = 1;
    }
    return code;
}

int kx_setcurrentpoint_from_path(kq_imager_state* pis, const path* ppath) {
    // The value now has the path's fixed precision. subpath_start is not changed, so a caller that
    // will close the subpath through the state must set that too.
    pis->current_point = {fixed2double(ppath->position.x), fixed2double(ppath->position.y)};
    pis->current_point_valid = 1;
    return 0;
}

// ---- Rectangles -------------------------------------------------------------------

int kq_rectappend_compat(kq_state* pgs, const kq_rect* rects, int count, bool clip) {
    for (int i = 0; i < count; ++i) {
        double x0 = rects[i].p.x, y0 = rects[i].p.y;
        double x1 = rects[i].q.x, y1 = rects[i].q.y;
        int code;
        if (compatibility_mode) {
            if (x0 > x1) std::swap(x0, x1);
            if (y0 > y1) std::swap(y0, y1);
            if (clip) {
                if ((code = kq_moveto(pgs, x1, y1)) < 0 || (code = kq_lineto(pgs, x1, y0)) < 0 ||
                    (code = kq_lineto(pgs, x0, y0)) < 0 || (code = kq_lineto(pgs, x0, y1)) < 0 ||
                    (code = kq_closepath(pgs)) < 0)
                    return code;
                continue;
            }
        } else if ((x1 >= x0) != (y1 >= y0)) {
            // Every rectangle turns the same way.
            std::swap(x0, x1);
        }
        // The corners run (x0, y0), (x1, y0), (x1, y1), (x0, y1). For p (0, 0) and q (-10, 10) the
        // x values were exchanged, so drawing starts at (-10, 0); for q (-10, -10) both directions
        // are negative and p stays the start. With one common direction, overlapping rectangles
        // add up under the nonzero winding rule instead of cancelling.
        if ((code = kq_moveto(pgs, x0, y0)) < 0 || (code = kq_lineto(pgs, x1, y0)) < 0 ||
            (code = kq_lineto(pgs, x1, y1)) < 0 || (code = kq_lineto(pgs, x0, y1)) < 0 ||
            (code = kq_closepath(pgs)) < 0)
            return code;
    }
    return 0;
}

int kq_rectappend(kq_state* pgs, const kq_rect* rects, int count) {
    return kq_rectappend_compat(pgs, rects, count, false);
}

namespace {

// Paints the rectangles that the fast route can take as whole-pixel device
// rectangles; returns how many were painted (the rest go through the path
// route) or a negative result when nothing more is to be done.
int rectfill_fast(kq_state* pgs, const kq_rect* rects, int count, int* painted) {
    *painted = 0;
    kx_device* dev = pgs->device;
    kx_device_color* pdc = pgs->color[0].device_color;
    const kq_matrix_fixed& ctm = pgs->ctm;
    // Only a CTM that takes axes to axes keeps rectangles upright on the device. This and the
    // tests below return with *painted at 0, which sends the whole list to the path route.
    if (!(is_xxyy(&ctm) || is_xyyx(&ctm))) return 0;
    clip_path* pcpath = nullptr;
    if (kx_effective_clip_path(pgs, &pcpath) < 0) return 0;
    kq_fixed_rect clip;
    if (!kx_cpath_inner_box(pcpath, &clip)) return 0;   // more than one rectangle
    if (!color_is_pure(pdc)) return 0;
    // The colour is loaded for this device before the loop, since fill_rectangle below paints with
    // it.
    if (pdc->type->load(pdc, pgs, dev, 0) < 0) return 0;
    if (dev->procs.get_alpha_bits(dev, 1) > 1) return 0;
    if (pgs->overprint && pgs->effective_overprint_mode == 1) return 0;

    if ((clip.p.x >= clip.q.x && clip.p.y >= clip.q.y) || count == 0) {
        *painted = count;
        return 0;
    }
    const bool center_of_pixel = pgs->fill_adjust.x == 0 && pgs->fill_adjust.y == 0;
    // Rectangles are taken in order and *painted counts the finished ones from the front. On an
    // early return the caller can go on at rects + *painted without painting any twice.
    for (int i = 0; i < count; ++i) {
        kq_fixed_point a, b;
        if (kq_point_transform2fixed(&ctm, rects[i].p.x, rects[i].p.y, &a) < 0 ||
            kq_point_transform2fixed(&ctm, rects[i].q.x, rects[i].q.y, &b) < 0)
            return 0;
        // The CTM may flip or exchange the axes, so the transformed corners are sorted with min
        // and max before they are cut to the clip box.
        kq_fixed_rect box{{std::max(std::min(a.x, b.x), clip.p.x), std::max(std::min(a.y, b.y), clip.p.y)},
                          {std::min(std::max(a.x, b.x), clip.q.x), std::min(std::max(a.y, b.y), clip.q.y)}};
        // The comparison is strict so that a rectangle with two equal edges, such as (2, 5) to (6,
        // 5), goes on to be widened to a pixel below.
        if (box.p.x > box.q.x || box.p.y > box.q.y) {
            // Wholly outside the clip.
            *painted = i + 1;
            continue;
        }
        int x, y, w, h;
        // With no fill adjustment each edge is rounded to a pixel boundary: 8.2 to 9.1 becomes 8
        // to 9, one pixel wide. Rounding edges and not sizes lets rectangles that share an edge
        // meet without gap or overlap.
        if (center_of_pixel) {
            x = fixed2int_var(fixed_pixround(box.p.x));
            y = fixed2int_var(fixed_pixround(box.p.y));
            w = fixed2int_var(fixed_pixround(box.q.x)) - x;
            h = fixed2int_var(fixed_pixround(box.q.y)) - y;
        } else {
            // With an adjustment, each pixel that the rectangle touches is taken: 8.2 to 9.1
            // becomes 8 to 10, two pixels wide.
            x = fixed2int_var(box.p.x);
            y = fixed2int_var(box.p.y);
            w = fixed2int_var_ceiling(box.q.x) - x;
            h = fixed2int_var_ceiling(box.q.y) - y;
        }
        // A rectangle of no width or height still shows as one pixel; one of
        // no height takes the row above its edge.
        if (w == 0) w = 1;
        // The rectangle (2, 5) to (6, 5) under an identity CTM is painted at x 2, y 4, four pixels
        // wide and one high.
        if (h == 0) {
            h = 1;
            --y;
        }
        // A device failure is not reported; *painted still excludes this rectangle, so the path
        // route tries it again.
        if (pdc->type->fill_rectangle(pdc, x, y, w, h, dev, pgs->log_op, nullptr) < 0) return 0;
        *painted = i + 1;
    }
    return 0;
}

}  // namespace

int kq_rectfill(kq_state* pgs, const kq_rect* rects, int count) {
    if (count < 0) return kq_error_rangecheck;
    paint_set_object_tag(pgs, 8);
    // The colour must be remapped before the fast route, which reads the device colour from the
    // state.
    int code = paint_remap_color(pgs);
    if (code < 0) return code;
    int painted = 0;
    // The return value is not needed, because painted alone tells how much is left.
    rectfill_fast(pgs, rects, count, &painted);
    if (painted >= count) return 0;

    // The path route, for what the fast route could not take.
    const bool saved = !kx_path_is_null(pgs->path);
    // The caller's path must survive the fill, so a non-empty one is put aside with gsave. An
    // empty one needs no save; if the fill then fails, kq_newpath below drops the rectangles
    // already added.
    if (saved) {
        if ((code = kq_gsave(pgs)) < 0) return code;
        if ((code = kq_newpath(pgs)) < 0) {
            kq_grestore(pgs);
            return code;
        }
    }
    code = kq_rectappend(pgs, rects + painted, count - painted);
    if (code >= 0) code = kq_fill(pgs);
    if (saved)
        kq_grestore(pgs);
    else if (code < 0)
        kq_newpath(pgs);
    return code;
}

int kq_rectstroke(kq_state* pgs, const kq_rect* rects, int count, const kq_matrix* pmat) {
    if (count < 0) return kq_error_rangecheck;
    // A matrix forces the save even when the path is empty, because kq_concat changes the CTM and
    // only kq_grestore brings it back.
    const bool saved = pmat || !kx_path_is_null(pgs->path);
    int code;
    if (saved) {
        if ((code = kq_gsave(pgs)) < 0) return code;
        if ((code = kq_newpath(pgs)) < 0) {
            kq_grestore(pgs);
            return code;
        }
    }
    code = kq_rectappend(pgs, rects, count);
    // The rectangles are already in device space by now, so pmat does not move them; it affects
    // only the stroke that follows. Concatenating before kq_rectappend would transform the
    // rectangles as well.
    if (code >= 0 && pmat) code = kq_concat(pgs, pmat);
    if (code >= 0) code = kq_stroke(pgs);
    if (saved)
        kq_grestore(pgs);
    else if (code < 0)
        kq_newpath(pgs);
    return code;
}

int kq_rectclip(kq_state* pgs, const kq_rect* rects, int count) {
    if (count < 0) return kq_error_rangecheck;
    path kept;
    int code = kx_path_init_local(&kept, pgs->path->memory);
    if (code < 0) return code;
    if ((code = kx_path_assign_preserve(&kept, pgs->path)) < 0) {
        kx_path_free(&kept, "kq_rectclip");
        return code;
    }
    // These are copied before kq_newpath clears the flag and the rectangles' movetos overwrite
    // both points.
    const int point_valid = pgs->current_point_valid;
    const kq_point point = pgs->current_point, start = pgs->subpath_start;
    kq_newpath(pgs);
    code = kq_rectappend_compat(pgs, rects, count, true);
    if (code >= 0) {
        code = kq_clip(pgs);
    }
    // After a failure the old path and its current point are put back together, so the two still
    // agree. On success the old path is dropped and the current path ends empty.
    if (code < 0) {
        kx_path_assign_free(pgs->path, &kept);
        pgs->current_point_valid = point_valid;
        pgs->current_point = point;
        pgs->subpath_start = start;
        return code;
    }
    kx_path_free(&kept, "kq_rectclip");
    kq_newpath(pgs);
    return 0;
}

// ---- Boxes ----------------------------------------------------------------------------

int kq_setbbox(kq_state* pgs, double llx, double lly, double urx, double ury) {
    // The condition is written as a negation so that a NaN, which fails every comparison, is
    // rejected too.
    if (!(llx <= urx && lly <= ury)) return kq_error_rangecheck;
    const kq_rect ubox{{llx, lly}, {urx, ury}};
    kq_rect dbox;
    int code = kq_bbox_transform(&ubox, &pgs->ctm, &dbox);
    if (code < 0) return code;
    constexpr double lower = -8388607.98828125, upper = 8388607.98828125;
    if (!(dbox.p.x >= lower && dbox.p.y >= lower && dbox.q.x < upper && dbox.q.y < upper))
        return kq_error_limitcheck;
    // The box is rounded outward and widened by three fixed units on each side, so points on its
    // edge stay inside after their own rounding. Under an identity CTM, edges at 0 and 100 become
    // -3 and 25603.
    kq_fixed_rect box{{static_cast<fixed>(std::floor(dbox.p.x * fixed_scale)) - 3,
                       static_cast<fixed>(std::floor(dbox.p.y * fixed_scale)) - 3},
                      {static_cast<fixed>(std::ceil(dbox.q.x * fixed_scale)) + 3,
                       static_cast<fixed>(std::ceil(dbox.q.y * fixed_scale)) + 3}};
    path* ppath = pgs->path;
    kq_fixed_rect old;
    // An existing box is only ever enlarged, so what it already covered stays covered. A negative
    // result means there is none to merge, and the new box stands alone.
    if (kx_path_bbox_set(ppath, &old) >= 0) {
        box.p.x = std::min(box.p.x, old.p.x);
        box.p.y = std::min(box.p.y, old.p.y);
        box.q.x = std::max(box.q.x, old.q.x);
        box.q.y = std::max(box.q.y, old.q.y);
    }
    ppath->bbox = box;
    ppath->bbox_set = 1;
    return 0;
}

int kq_upathbbox(kq_state* pgs, kq_rect* pbox, bool include_moveto) {
    path* ppath = pgs->path;
    kq_fixed_rect fbox;
    int code = kx_path_bbox_set(ppath, &fbox);
    if (code < 0) return code;
    // The out-of-range flag is masked off so that it cannot hide a trailing moveto. That point
    // starts no segment yet, so it is added to the box by hand.
    if (include_moveto && (ppath->state_flags & ~psf_position_out_of_range) == psf_last_moveto) {
        const kq_fixed_point pt = ppath->position;
        fbox.p.x = std::min(fbox.p.x, pt.x);
        fbox.p.y = std::min(fbox.p.y, pt.y);
        fbox.q.x = std::max(fbox.q.x, pt.x);
        fbox.q.y = std::max(fbox.q.y, pt.y);
    }
    const kq_rect dbox{{fixed2double(fbox.p.x), fixed2double(fbox.p.y)},
                       {fixed2double(fbox.q.x), fixed2double(fbox.q.y)}};
    return kq_bbox_transform_inverse(&dbox, &pgs->ctm, pbox);
}

// ---- Whole-path operators -----------------------------------------------------------------

int kq_reversepath(kq_state* pgs) {
    path rpath;
    int code = kx_path_init_local(&rpath, pgs->path->memory);
    if (code < 0) return code;
    if ((code = kx_path_copy_reversed(pgs->path, &rpath)) < 0) {
        kx_path_free(&rpath, "kq_reversepath");
        return code;
    }
    // The reversed path ends where the old one began, so the state's points are taken from rpath,
    // before it is handed over below.
    if (pgs->current_point_valid) {
        pgs->current_point = {fixed2double(rpath.position.x), fixed2double(rpath.position.y)};
        if (const subpath* sp = kx_path_current_subpath(&rpath))
            pgs->subpath_start = {fixed2double(sp->point.x), fixed2double(sp->point.y)};
    }
    if ((code = kx_path_assign_free(pgs->path, &rpath)) < 0) {
        kx_path_free(&rpath, "kq_reversepath");
        return code;
    }
    return 0;
}

int kq_flattenpath(kq_state* pgs) {
    // A path of lines only is left as it is, which saves the copy. The current point needs no
    // update in either case, because flattening keeps the end points of curves.
    if (!kx_path_has_curves(pgs->path)) return 0;
    path fpath;
    int code = kx_path_init_local(&fpath, pgs->path->memory);
    if (code < 0) return code;
    const fixed flat = float2fixed(pgs->flatness);
    // The result is built in a local path, so a failed copy leaves the current path whole. The
    // local path is freed here only on failure; on success its contents pass to the state.
    if ((code = kx_path_copy_reducing(pgs->path, &fpath, flat, nullptr,
                                      pgs->accurate_curves ? pco_accurate : 0)) < 0 ||
        (code = kx_path_assign_free(pgs->path, &fpath)) < 0) {
        kx_path_free(&fpath, "kq_flattenpath");
        return code;
    }
    return 0;
}

int kq_dashpath(kq_state* pgs) {
    // An empty dash pattern means a solid line, so the path is already right.
    if (kq_currentdash_length(pgs) == 0) return 0;
    // Curves are reduced first so that the dash expansion gets straight lines. If the expansion
    // then fails, the path remains flattened.
    int code = kq_flattenpath(pgs);
    if (code < 0) return code;
    path dpath;
    if ((code = kx_path_init_local(&dpath, pgs->path->memory)) < 0) return code;
    if ((code = kx_path_add_dash_expansion(pgs->path, &dpath, pgs)) < 0 ||
        (code = kx_path_assign_free(pgs->path, &dpath)) < 0) {
        kx_path_free(&dpath, "kq_dashpath");
        return code;
    }
    return 0;
}

// ---- Enumeration in user coordinates ---------------------------------------------------------

int kq_path_enum_copy_init(kq_path_enum* penum, kq_state* pgs, bool copy) {
    kq_memory_t* memory = pgs->memory;
    path* owned = nullptr;
    // Without a copy the enumerator walks the live path, so the caller must not change that path
    // until it is done. Nothing is written to *penum until the copy has succeeded, so a failed
    // call needs no cleanup.
    if (copy) {
        owned = kx_path_alloc(memory, "kq_path_enum_init");
        if (!owned) return kq_error_vmerror;
        int code = kx_path_copy_reducing(pgs->path, owned, max_fixed, nullptr, 0);
        if (code < 0) {
            kx_path_free(owned, "kq_path_enum_init");
            return code;
        }
    }
    kx_path_enum_init(penum, owned ? owned : pgs->path);
    penum->owned_copy = owned;
    penum->memory = memory;
    // The matrix is copied by value, so later changes to the CTM do not affect the points
    // reported.
    penum->matrix = pgs->ctm;
    return 0;
}

int kq_path_enum_next(kq_path_enum* penum, kq_point ppts[3]) {
    kq_fixed_point fpts[3];
    const int code = kx_path_enum_next(penum, fpts);
    // For closepath, the end of the path and errors n stays 0, so ppts is not written and the code
    // is passed through.
    int n = 0;
    if (code == kx_pe_moveto || code == kx_pe_lineto) n = 1;
    if (code == kx_pe_curveto) n = 3;
    for (int i = 0; i < n; ++i) {
        int ecode = kq_point_transform_inverse(fixed2double(fpts[i].x), fixed2double(fpts[i].y),
                                               &penum->matrix, &ppts[i]);
        if (ecode < 0) return ecode;
    }
    return code;
}

void kq_path_enum_cleanup(kq_path_enum* penum) {
    // Clearing the pointer makes a second call do nothing, as does a call for an enumeration made
    // without a copy.
    if (penum->owned_copy) {
        kx_path_free(penum->owned_copy, "kq_path_enum_cleanup");
        penum->owned_copy = nullptr;
    }
}

}  // namespace corvane
