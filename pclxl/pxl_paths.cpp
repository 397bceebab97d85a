// PCL XL paths and painting: lines and Bezier curves from attributes or
// point lists in embedded data, rectangles, rounded rectangles, arcs,
// chords, pies and ellipses inscribed in a box, and PaintPath with the
// shape operators, which fill with the brush and stroke with the pen.
#include <algorithm>
#include <cmath>

#include "base/color/icc_manager_cspace.h"
#include "base/core/errors.h"
#include "base/geom/matrix.h"
#include "base/memory/memory.h"
#include "base/path/arc.h"
#include "base/path/path.h"
#include "base/path/path_construct.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/state/paint_ops.h"
#include "base/state/state_color.h"
#include "base/state/state_rop.h"
#include "pclxl/pxl_color.h"
#include "pclxl/pxl_operators.h"
#include "pclxl/pxl_state.h"

namespace corvane {

namespace {

constexpr double pi = 3.14159265358979323846;

double coord(const px_value_t* v, int i) { return px_value_real(v, i); }

// ---- Point lists in embedded data --------------------------------------------------

using point_proc_t = int (*)(kq_state* pgs, const double* xy);   // one segment's points

// These four adapters give line and curve calls one signature, so add_points can drive either. A
// line adapter reads p[0] and p[1], a curve adapter p[0] to p[5], so per_segment must be 1 for the
// former and 3 for the latter.
int line_abs(kq_state* pgs, const double* p) { return kq_lineto(pgs, p[0], p[1]); }
int line_rel(kq_state* pgs, const double* p) { return kq_rlineto(pgs, p[0], p[1]); }
int curve_abs(kq_state* pgs, const double* p) { return kq_curveto(pgs, p[0], p[1], p[2], p[3], p[4], p[5]); }
int curve_rel(kq_state* pgs, const double* p) { return kq_rcurveto(pgs, p[0], p[1], p[2], p[3], p[4], p[5]); }

// The default case stands for eSInt16, because add_points refuses any type above it before
// reading. Byte order matters to the 16-bit types alone; little-endian 9C FF reads as -100.
double read_coordinate(const std::uint8_t* p, int type, bool big_endian) {
    switch (type) {
    case eUByte: return p[0];
    case eSByte: return static_cast<std::int8_t>(p[0]);
    case eUInt16: return uint16at(p, big_endian);
    default: return sint16at(p, big_endian);
    }
}

// Takes the whole segments (`per_segment` points) available now; asks for
// more until NumberOfPoints points were taken.
int add_points(px_args_t* par, px_state_t* pxs, const px_value_t* count, const px_value_t* type, int per_segment,
               point_proc_t proc) {
    const int t = type->value.i;
    if (t > eSInt16) return errorIllegalAttributeValue;
    // A point is two coordinates, so it takes 2 bytes in the byte types and 4 in the 16-bit types.
    // The comparison relies on both byte types being numbered below eUInt16.
    const std::uint32_t point_size = t < eUInt16 ? 2 : 4;
    // A unit is the least that can be drawn: 4 bytes for a 16-bit line point, 12 for a 16-bit
    // curve.
    const std::uint32_t unit = point_size * static_cast<std::uint32_t>(per_segment);
    const std::uint32_t total = static_cast<std::uint32_t>(count->value.i) * point_size;
    // The first call reads no points: it marks the phase and asks for the embedded data. A count
    // of zero finishes here, without waiting for data.
    if (par->phase == 0) {
        if (total == 0) return 0;
        par->phase = 1;
        return pxNeedData;
    }
    const int coord_size = static_cast<int>(point_size / 2);
    // A segment cut by the end of a buffer stays unread, since available is then below unit, and
    // the call returns pxNeedData. Position counts the bytes used over all calls, so a resumed
    // call goes on where the last one stopped.
    while (par->source.position < total && par->source.available >= unit) {
        // Six values hold the largest segment, the three points of a curve.
        double xy[6];
        for (int i = 0; i < 2 * per_segment; ++i)
            xy[i] = read_coordinate(par->source.data + i * coord_size, t, pxs->data_source_big_endian);
        const int code = proc(pxs->pgs, xy);
        if (code < 0) return code;
        // The three fields must move together: data and available follow the current buffer,
        // position follows the whole list. An error from proc returns before this, with the
        // segment still unread.
        par->source.data += unit;
        par->source.available -= unit;
        par->source.position += unit;
    }
    return par->source.position < total ? pxNeedData : 0;
}

// A single end point and a point list exclude each other. Only the list form goes through
// add_points and can return pxNeedData; the single point is finished in one call.
int line_path(px_args_t* par, px_state_t* pxs, bool relative) {
    const px_value_t* end = par->pv[0];
    const px_value_t* count = par->pv[1];
    const px_value_t* type = par->pv[2];
    if (end) {
        if (count || type) return errorIllegalAttributeCombination;
        return relative ? kq_rlineto(pxs->pgs, coord(end, 0), coord(end, 1))
                        : kq_lineto(pxs->pgs, coord(end, 0), coord(end, 1));
    }
    if (!count || !type) return errorMissingAttribute;
    return add_points(par, pxs, count, type, 1, relative ? line_rel : line_abs);
}

int bezier_path(px_args_t* par, px_state_t* pxs, bool relative) {
    const px_value_t* count = par->pv[0];
    const px_value_t* type = par->pv[1];
    const px_value_t* cp1 = par->pv[2];
    const px_value_t* cp2 = par->pv[3];
    const px_value_t* end = par->pv[4];
    // All three points are needed for the direct form. An incomplete set falls through and fails
    // below: as a missing attribute without a count and type, as an illegal combination with them.
    if (cp1 && cp2 && end) {
        if (count || type) return errorIllegalAttributeCombination;
        const double p[6] = {coord(cp1, 0), coord(cp1, 1), coord(cp2, 0), coord(cp2, 1), coord(end, 0), coord(end, 1)};
        return relative ? curve_rel(pxs->pgs, p) : curve_abs(pxs->pgs, p);
    }
    if (!count || !type) return errorMissingAttribute;
    if (cp1 || cp2 || end) return errorIllegalAttributeCombination;
    // The total must be a whole number of curves, because add_points consumes three points at a
    // time. Four byte points would be 8 bytes against a unit of 6, so the second curve would run
    // past the list.
    if (count->value.i % 3 != 0) return errorIllegalDataLength;
    return add_points(par, pxs, count, type, 3, relative ? curve_rel : curve_abs);
}

// ---- Arcs ------------------------------------------------------------------------------

struct px_arc_params_t {
    double origin_x, origin_y;   // the box's smaller corner
    double center_x, center_y;
    double radius;
    double ang1, ang2;           // degrees
    kq_matrix save_ctm;
    bool reversed;
};

enum arc_kind { arc_ellipse, arc_with_points };

// 0: a degenerate box, nothing to draw; 1: a circle in user space; 2: the
// CTM was saved and scaled, the arc is a unit circle about (0, 0).
int setup_arc(px_arc_params_t* params, const px_value_t* box, const px_value_t* start, const px_value_t* end,
              px_state_t* pxs) {
    double x1 = coord(box, 0), y1 = coord(box, 1), x2 = coord(box, 2), y2 = coord(box, 3);
    params->center_x = (x1 + x2) / 2;
    params->center_y = (y1 + y2) / 2;
    // The direction of the box has to be noted before the swaps below put its corners in order.
    const bool x_reversed = x1 > x2;
    // Swapping one axis mirrors the shape and turns its sweep around; swapping both is a half turn
    // and keeps it. A box of 100,100,50,50 is therefore not reversed, while 100,50,50,100 is.
    params->reversed = x_reversed != (y1 > y2);
    if (x1 > x2) std::swap(x1, x2);
    if (y1 > y2) std::swap(y1, y2);
    const double rx = (x2 - x1) / 2, ry = (y2 - y1) / 2;
    // The corner is stored before the degenerate returns, because ellipses and chords still move
    // there when nothing is drawn.
    params->origin_x = x1;
    params->origin_y = y1;
    // Without a start point (an ellipse) only a box shrunk to a point is skipped. With one, either
    // radius being zero is enough, as the angle formulas below multiply by both radii.
    if (!start) {
        if (rx == 0 && ry == 0) return 0;
    } else if (rx == 0 || ry == 0) {
        return 0;
    }
    if (start) {
        const double sx = coord(start, 0) - params->center_x, sy = coord(start, 1) - params->center_y;
        const double ex = coord(end, 0) - params->center_x, ey = coord(end, 1) - params->center_y;
        // A point on the centre has no direction, so no angle can be taken from it.
        if ((sx == 0 && sy == 0) || (ex == 0 && ey == 0)) return errorIllegalAttributeValue;
        // This is the angle on the unit circle, atan2(sy / ry, sx / rx), with both arguments
        // multiplied by rx * ry to avoid the divisions. With rx 100, ry 50 and a point at (100,
        // 50) from the centre, both arguments are 5000 and the angle is 45 degrees.
        params->ang1 = std::atan2(sy * rx, sx * ry) * 180 / pi;
        params->ang2 = std::atan2(ey * rx, ex * ry) * 180 / pi;
        if (x_reversed) {
            params->ang1 += 180;
            params->ang2 += 180;
        }
    }
    // A circle can be drawn in the present user space, so the CTM stays untouched and end_arc has
    // nothing to undo.
    if (rx == ry) {
        params->radius = ry;
        return 1;
    }
    kq_currentmatrix(pxs->pgs, &params->save_ctm);
    // Translating before scaling puts the new origin on the box's centre and makes one unit rx
    // wide and ry high, which turns the unit circle into the wanted ellipse.
    int code = kq_translate(pxs->pgs, params->center_x, params->center_y);
    if (code >= 0) code = kq_scale(pxs->pgs, rx, ry);
    // The CTM goes back here because arc_shape returns at once on a negative setup and does not
    // reach end_arc.
    if (code < 0) {
        kq_setmatrix(pxs->pgs, &params->save_ctm);
        return code;
    }
    params->center_x = params->center_y = 0;
    params->radius = 1;
    return 2;
}

// The CTM back after a scaled arc.
int end_arc(px_state_t* pxs, const px_arc_params_t* params, int setup, int code) {
    // Only setup 2 filled save_ctm; for the other results it holds no saved matrix. The drawing
    // code passes through, so the CTM is restored after a failed arc too.
    if (setup == 2) kq_setmatrix(pxs->pgs, &params->save_ctm);
    return code;
}

int arc_shape(px_args_t* par, px_state_t* pxs, char kind) {
    const px_value_t* box = par->pv[0];
    // An ellipse has no start or end, and the null start tells setup_arc to compute no angles.
    const px_value_t* start = kind == 'e' ? nullptr : par->pv[1];
    const px_value_t* end = kind == 'e' ? nullptr : par->pv[2];
    px_arc_params_t params{};
    const int setup = setup_arc(&params, box, start, end, pxs);
    if (setup < 0) return setup;
    kq_state* pgs = pxs->pgs;
    const double cx = params.center_x, cy = params.center_y, r = params.radius;
    int code = 0;
    switch (kind) {
    case 'e':   // ellipse
        if (setup) {
            // Both calls sweep a full 360 degrees from the same point, up from -180 for a reversed
            // box and down from 180 otherwise.
            code = params.reversed ? kq_arc_add(pgs, !params.reversed, false, cx, cy, r, -180, 180)
                                   : kq_arc_add(pgs, !params.reversed, false, cx, cy, r, 180, -180);
            if (code >= 0) code = kq_closepath(pgs);
        }
        // The CTM must be back before the moveto, since origin_x and origin_y are in the caller's
        // user space and not in the scaled one.
        code = end_arc(pxs, &params, setup, code);
        return code < 0 ? code : kq_moveto(pgs, params.origin_x, params.origin_y);
    case 'c':   // chord
        if (setup) {
            // Equal ends mean the whole outline: in an unreversed box, angles 0 and 0 become 360
            // and 0, a full clockwise turn.
            if (params.ang1 == params.ang2) params.ang1 += 360;
            code = kq_arc_add(pgs, !params.reversed, false, cx, cy, r, params.ang1, params.ang2);
            if (code >= 0) code = kq_closepath(pgs);
        }
        code = end_arc(pxs, &params, setup, code);
        return code < 0 ? code : kq_moveto(pgs, params.origin_x, params.origin_y);
    case 'p':   // pie
        // A degenerate pie leaves the current point where it was, unlike a degenerate chord or
        // ellipse, which still moves to the corner.
        if (!setup) return 0;
        if (params.ang1 == params.ang2) params.ang1 += 360;
        code = kq_moveto(pgs, cx, cy);
        // The true argument joins the centre, set by the moveto, to the start of the arc; closing
        // the path then draws the second radius.
        if (code >= 0) code = kq_arc_add(pgs, !params.reversed, true, cx, cy, r, params.ang1, params.ang2);
        if (code >= 0) code = kq_closepath(pgs);
        code = end_arc(pxs, &params, setup, code);
        return code < 0 ? code : kq_moveto(pgs, params.origin_x, params.origin_y);
    default: {   // arc
        if (!setup) return 0;
        const px_value_t* direction = par->pv[3];
        // With no direction, or a nonzero one, the arc runs clockwise in an unreversed box and
        // counterclockwise in a reversed one. Direction 0 swaps the two.
        const bool clockwise = (direction && direction->value.i == 0) == params.reversed;
        if (params.ang1 != params.ang2) {
            code = kq_arc_add(pgs, clockwise, false, cx, cy, r, params.ang1, params.ang2);
        } else {
            // A clockwise sweep runs down to its end, so the start is raised by a turn; a
            // counterclockwise one runs up, so the end is. Unequal ends leave the arc open, but
            // this full turn is closed.
            if (clockwise)
                params.ang1 += 360;
            else
                params.ang2 += 360;
            code = kq_arc_add(pgs, clockwise, false, cx, cy, r, params.ang1, params.ang2);
            if (code >= 0) code = kq_closepath(pgs);
        }
        return end_arc(pxs, &params, setup, code);
    }
    }
}

// ---- Painting ---------------------------------------------------------------------------

// The path and current point, kept across a fill or stroke.
struct saved_path_t {
    // Null when only the current point is kept. Otherwise this structure owns the copy until the
    // last restore_path or the explicit free in paint_path.
    path* copy;
    int point_valid;
    kq_point point, start;
};

int save_path(px_state_t* pxs, saved_path_t* s, bool with_path) {
    kq_state* pgs = pxs->pgs;
    s->point_valid = pgs->current_point_valid;
    s->point = pgs->current_point;
    s->start = pgs->subpath_start;
    s->copy = nullptr;
    // Without a path to keep the call cannot fail, so paint_path may ignore its result in that
    // case.
    if (!with_path) return 0;
    s->copy = kx_path_alloc_shared(pgs->path, pxs->memory, "paint_path(save_path)");
    return s->copy ? 0 : errorInsufficientMemory;
}

// Back to the kept path (kept further unless `last`), or with none kept the
// current point alone.
void restore_path(px_state_t* pxs, saved_path_t* s, bool last) {
    kq_state* pgs = pxs->pgs;
    if (s->copy) {
        // The last restore hands the copy over and clears the pointer; an earlier one leaves it
        // usable, because paint_path needs the path once for the stroke and again for the caller.
        if (last) {
            kx_path_assign_free(pgs->path, s->copy);
            s->copy = nullptr;
        } else {
            kx_path_assign_preserve(pgs->path, s->copy);
        }
        pgs->current_point_valid = s->point_valid;
        pgs->current_point = s->point;
        pgs->subpath_start = s->start;
    } else if (s->point_valid) {
        kq_moveto_aux(pgs, pgs->path, s->point.x, s->point.y);
        pgs->subpath_start = s->start;
    }
}

bool stroke_rop_allowed(int rop) {
    // A code outside this list, such as 102, makes paint_path stroke with 240 instead.
    return rop == 0 || rop == 160 || rop == 170 || rop == 240 || rop == 250 || rop == 255;
}

int paint_path(px_state_t* pxs, bool for_shape) {
    kq_state* pgs = pxs->pgs;
    px_gstate_t* pxgs = pxs->pxgs;
    // A path already used up by a shape operator ends here, so a following PaintPath succeeds and
    // paints nothing.
    if (kx_path_is_void(pgs->path)) return 0;
    const bool null_brush = pxgs->brush.type == pxpNull;
    const bool null_pen = pxgs->pen.type == pxpNull;
    if (null_brush && null_pen) return 0;
    saved_path_t saved{};
    int code;
    if (!null_brush) {
        // The brush is set before anything is saved, so a failure can return without releasing a
        // copy.
        code = px_set_paint(&pxgs->brush, pxs);
        if (code < 0) return code;
        pxs->have_page = true;
        const bool even_odd = pxgs->fill_mode == eEvenOdd;
        // No stroke follows and the path need not survive, so saving the current point is enough
        // and no copy is made.
        if (null_pen && for_shape) {
            save_path(pxs, &saved, false);
            code = even_odd ? kq_eofill(pgs) : kq_fill(pgs);
            restore_path(pxs, &saved, true);
            return code;
        }
        // Even a shape needs the copy here, because the fill uses up the path that the pen has yet
        // to stroke.
        if ((code = save_path(pxs, &saved, true)) < 0) return code;
        code = even_odd ? kq_eofill(pgs) : kq_fill(pgs);
        if (code < 0 || null_pen) {
            restore_path(pxs, &saved, true);
            return code;
        }
        // This puts the path back for the stroke and keeps the copy for the end of the function.
        restore_path(pxs, &saved, false);
    } else if ((code = save_path(pxs, &saved, !for_shape)) < 0) {
        return code;
    }
    // Strokes take only the raster operations that do not need a source.
    const int rop = kq_currentrasterop(pgs);
    // Both settings are read before either changes, so they can be put back whatever the stroke
    // returns.
    const bool texture_transparent = kq_currenttexturetransparent(pgs);
    const bool limit_rop = !stroke_rop_allowed(rop);
    if (limit_rop) {
        kq_setrasterop(pgs, 240);
        kq_settexturetransparent(pgs, false);
    }
    pxs->have_page = true;
    code = px_set_paint(&pxgs->pen, pxs);
    // A failed pen setup skips the stroke but not the steps below, which restore the raster
    // operation, the path and the current point on errors as well.
    if (code >= 0) code = kq_stroke(pgs);
    if (limit_rop) {
        kq_setrasterop(pgs, rop);
        kq_settexturetransparent(pgs, texture_transparent);
    }
    // PaintPath leaves the path as it was; a shape only its current point.
    if (for_shape && saved.copy) {
        // With the copy gone, restore_path takes its other branch and brings back the current
        // point alone.
        kx_path_free(saved.copy, "paint_path(save_path)");
        saved.copy = nullptr;
    }
    restore_path(pxs, &saved, true);
    return code;
}

// The shape starts from an empty path, so earlier segments are not painted with it. An error while
// building it returns before any painting.
int paint_shape(px_args_t* par, px_state_t* pxs, int (*shape)(px_args_t*, px_state_t*)) {
    int code = kq_newpath(pxs->pgs);
    if (code >= 0) code = shape(par, pxs);
    return code < 0 ? code : paint_path(pxs, true);
}

}  // namespace

// ---- Operators ---------------------------------------------------------------------------

int pxNewPath(px_args_t*, px_state_t* pxs) { return kq_newpath(pxs->pgs); }
int pxCloseSubPath(px_args_t*, px_state_t* pxs) { return kq_closepath(pxs->pgs); }
int pxLinePath(px_args_t* par, px_state_t* pxs) { return line_path(par, pxs, false); }
int pxLineRelPath(px_args_t* par, px_state_t* pxs) { return line_path(par, pxs, true); }
int pxBezierPath(px_args_t* par, px_state_t* pxs) { return bezier_path(par, pxs, false); }
int pxBezierRelPath(px_args_t* par, px_state_t* pxs) { return bezier_path(par, pxs, true); }

int pxRectanglePath(px_args_t* par, px_state_t* pxs) {
    kq_state* pgs = pxs->pgs;
    double x1 = coord(par->pv[0], 0), y1 = coord(par->pv[0], 1);
    double x2 = coord(par->pv[0], 2), y2 = coord(par->pv[0], 3);
    // Ordering the corners makes opposite boxes give the same path, starting and, after closepath,
    // ending at the smaller corner.
    if (x1 > x2) std::swap(x1, x2);
    if (y1 > y2) std::swap(y1, y2);
    // Every corner must reach device space before the path changes.
    const double corners[4][2] = {{x1, y1}, {x1, y2}, {x2, y2}, {x2, y1}};
    for (const auto& c : corners) {
        kq_fixed_point fp;
        // Only the result code counts and the converted point is dropped. A corner outside the
        // fixed-point range fails here, while the existing path is still whole.
        const int code = kq_point_transform2fixed(&pgs->ctm, c[0], c[1], &fp);
        if (code < 0) return code;
    }
    int code = kq_moveto(pgs, x1, y1);
    if (code >= 0) code = kq_lineto(pgs, x1, y2);
    if (code >= 0) code = kq_lineto(pgs, x2, y2);
    if (code >= 0) code = kq_lineto(pgs, x2, y1);
    if (code >= 0) code = kq_closepath(pgs);
    return code;
}

int pxRoundRectanglePath(px_args_t* par, px_state_t* pxs) {
    kq_state* pgs = pxs->pgs;
    const double x1 = coord(par->pv[0], 0), y1 = coord(par->pv[0], 1);
    const double x2 = coord(par->pv[0], 2), y2 = coord(par->pv[0], 3);
    double width = x2 - x1;
    const double height = y2 - y1;
    // Unlike pxRectanglePath, this refuses a box whose corners are out of order instead of
    // swapping them.
    if (width < 0 || height < 0) return errorIllegalAttributeValue;
    // The second attribute gives the full width and height of the corner ellipse, so each is
    // halved into a radius. If either is zero, the corners are square.
    const double rx = coord(par->pv[1], 0) / 2, ry = coord(par->pv[1], 1) / 2;
    if (rx == 0 || ry == 0) return pxRectanglePath(par, pxs);
    kq_matrix save;
    kq_currentmatrix(pgs, &save);
    int code = kq_translate(pgs, x1, y1);
    if (code >= 0 && rx != ry) {
        // Stretching x by rx / ry lets circles of radius ry draw the elliptical corners, and the
        // width shrinks by the same factor. With rx 20, ry 10 and width 100, the scale is 2 and
        // the width 50, which still covers 100.
        code = kq_scale(pgs, rx / ry, 1);
        width = width * ry / rx;
    }
    if (code >= 0) code = kq_moveto(pgs, 0, ry);
    // Each arc turns clockwise through a quarter circle, and the straight edges are the lines that
    // join one arc to the next.
    if (code >= 0) code = kq_arcn(pgs, ry, height - ry, ry, 180, 90);
    if (code >= 0) code = kq_arcn(pgs, width - ry, height - ry, ry, 90, 0);
    if (code >= 0) code = kq_arcn(pgs, width - ry, ry, ry, 0, 270);
    if (code >= 0) code = kq_arcn(pgs, ry, ry, ry, 270, 180);
    if (code >= 0) code = kq_closepath(pgs);
    // Here (0, 0) is the box's first corner, which holds only while the translation is in force,
    // so the move comes before the matrix is restored.
    if (code >= 0) code = kq_moveto(pgs, 0, 0);
    kq_setmatrix(pgs, &save);
    return code;
}

int pxArcPath(px_args_t* par, px_state_t* pxs) { return arc_shape(par, pxs, 'a'); }
int pxChordPath(px_args_t* par, px_state_t* pxs) { return arc_shape(par, pxs, 'c'); }
int pxEllipsePath(px_args_t* par, px_state_t* pxs) { return arc_shape(par, pxs, 'e'); }
int pxPiePath(px_args_t* par, px_state_t* pxs) { return arc_shape(par, pxs, 'p'); }

// The path survives this operator, so a second PaintPath paints it again; the shape operators
// below keep just the current point.
int pxPaintPath(px_args_t*, px_state_t* pxs) { return paint_path(pxs, false); }
int pxRectangle(px_args_t* par, px_state_t* pxs) { return paint_shape(par, pxs, pxRectanglePath); }
int pxRoundRectangle(px_args_t* par, px_state_t* pxs) { return paint_shape(par, pxs, pxRoundRectanglePath); }
int pxEllipse(px_args_t* par, px_state_t* pxs) { return paint_shape(par, pxs, pxEllipsePath); }
int pxPie(px_args_t* par, px_state_t* pxs) { return paint_shape(par, pxs, pxPiePath); }
int pxChord(px_args_t* par, px_state_t* pxs) { return paint_shape(par, pxs, pxChordPath); }

}  // namespace corvane
