// HP-GL/2 coordinate systems, clipping and path building.
#include "pcl/hpgl/hpgl_coords.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "base/clip/clip_ops.h"
#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/core/util_math.h"
#include "base/path/path.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/path/path_construct.h"
#include "base/state/imager_state.h"
#include "pcl/pcl_state.h"
#include "pcl/pcl_xfm.h"
#include "pcl/hpgl/hpgl_parse.h"
#include "pl/pjl_interp.h"

namespace corvane {

namespace {

// An arc is never cut into more chords than this: a sweep of many turns
// goes round with longer chords instead of growing the path without bound.
constexpr double max_arc_steps = 65536;

// Counts as off when there is no PJL state or the variable is not set, so only an explicit "on"
// makes a wide RTL plot take the rotated axes in hpgl_set_pcl_to_plu_ctm.
bool plotsizerotate_on(const pcl_state_t* pcs)
{
    if (!pcs->pjls)
        return false;
    const char* v = pjl_proc_get_envvar(pcs->pjls, "plotsizerotate");
    return v && pjl_proc_compare(pcs->pjls, v, "on") == 0;
}

// A path holding just a moveto has a valid position and is not empty. The path builders rely on
// this: the CTM and the starting moveto are set up once per path, at its first point.
bool path_is_empty(const kq_state* pgs)
{
    return !(pgs->path->state_flags & psf_position_valid) && kx_path_is_void(pgs->path);
}

}  // namespace

// Puts the frame, plot size, pen and scaling back to values derived from the logical page, so the
// page size and margins must already be set. P1, P2 and the rotation are not touched here.
void hpgl_default_coordinate_system(pcl_state_t* pcs)
{
    hpgl_state_t& g = pcs->g;
    // Plot size and frame start out equal, in centipoints, and with both "specified" flags cleared
    // below the plot-to-frame scale stays 1.
    g.picture_frame.width = g.plot_width = static_cast<int>(pcs->xfm_state.lp_size_x);
    g.picture_frame.height = g.plot_height = static_cast<int>(pcs->xfm_state.lp_size_y);
    if (pcs->personality == rtl) {
        g.picture_frame.anchor_x = g.picture_frame.anchor_y = 0;
    } else {
        // The frame starts one top margin down and loses two from its height, which leaves an
        // equal strip at the bottom: a 79200 page with a 3600 margin gives a 72000 frame.
        g.picture_frame.anchor_x = pcs->margins.left;
        g.picture_frame.anchor_y = pcs->margins.top;
        g.picture_frame.height -= 2 * pcs->margins.top;
        g.plot_height -= 2 * pcs->margins.top;
    }
    g.plot_size_vertical_specified = g.plot_size_horizontal_specified = 0;
    g.pen_state = hpgl_pen_up;
    g.relative_coords = 0;
    g.pos_x = g.pos_y = 0.0;
    g.scaling_type = -1;
    g.window_xmin = g.window_ymin = g.window_xmax = g.window_ymax = 0.0;
}

// ---- Transformations --------------------------------------------------------------

int hpgl_set_pcl_to_plu_ctm(pcl_state_t* pcs)
{
    // Builds the plotter-unit CTM on top of the PCL one in a fixed order: origin and axis
    // directions, rotation, plot-size scale, then snapping the origin. Each step works in the
    // coordinates left by the one before, so they cannot be swapped.
    const hpgl_state_t& g = pcs->g;
    kq_state* pgs = pcs->pgs;
    const double w = g.picture_frame.width;
    const double h = g.picture_frame.height;
    int code = pcl_set_ctm(pcs, false);
    if (code < 0)
        return code;
    // The frame size in plotter units, needed after the scale below, when translations are no
    // longer in centipoints.
    double fw = w * hpgl_cp_to_plu;
    double fh = h * hpgl_cp_to_plu;
    if (pcs->personality != rtl) {
        // PCL's y runs down the page and HP-GL/2's runs up, so the origin goes to the anchor, then
        // down by the frame height to the lower-left corner, and the y scale is negative.
        kq_translate(pgs, g.picture_frame.anchor_x, g.picture_frame.anchor_y);
        kq_translate(pgs, 0.0, h);
        kq_scale(pgs, hpgl_plu_to_cp, -hpgl_plu_to_cp);
    } else if (h < w && !plotsizerotate_on(pcs)) {
        // A frame wider than it is high has its origin at the right edge, with x running leftwards
        // and y down the page.
        kq_translate(pgs, w, 0.0);
        kq_scale(pgs, -hpgl_plu_to_cp, hpgl_plu_to_cp);
    } else {
        // Here x runs down the page and y across it, so the frame's extents along x and y trade
        // places, and the rotation step below must see them swapped.
        kq_rotate(pgs, -90.0);
        std::swap(fw, fh);
        kq_scale(pgs, -hpgl_plu_to_cp, hpgl_plu_to_cp);
    }
    kq_rotate(pgs, g.rotation);
    // Turning the axes swings the frame out of the positive quadrant, and the translation brings
    // it back. After 90 degrees the frame covers 0..fh in x and -fw..0 in y, so moving the origin
    // by -fw in y makes it 0..fw again.
    switch (g.rotation) {
    case 90: kq_translate(pgs, 0.0, -fw); break;
    case 180: kq_translate(pgs, -fw, -fh); break;
    case 270: kq_translate(pgs, -fh, 0.0); break;
    default: break;
    }
    // Scaling type 2 gives fixed plotter units per user unit, so the plot is not stretched to fit
    // the frame.
    if (g.scaling_type != 2) {
        double sx = 1.0, sy = 1.0;
        // A zero size has no ratio. The zero scale avoids the division but leaves a CTM without an
        // inverse, which callers that transform back must expect.
        if (g.picture_frame.width == 0 || g.picture_frame.height == 0 || g.plot_width == 0 || g.plot_height == 0) {
            errprintf_nomem("bad picture frame coordinates\n");
            sx = sy = 0.0;
        } else {
            // The plot is stretched from its stated size to the frame: a 57600 frame with a 28800
            // plot width gives sx = 2. An axis with no stated size keeps 1.
            if (g.plot_size_horizontal_specified)
                sx = w / g.plot_width;
            if (g.plot_size_vertical_specified)
                sy = h / g.plot_height;
        }
        kq_scale(pgs, sx, sy);
    }
    // The origin is moved down to a whole device unit; the scale and rotation terms stay as they
    // are.
    kq_matrix m;
    kq_currentmatrix(pgs, &m);
    m.tx = static_cast<float>(std::floor(m.tx));
    m.ty = static_cast<float>(std::floor(m.ty));
    code = kq_setmatrix(pgs, &m);
    if (code < 0)
        return code;
    return kq_setdotorientation(pgs);
}

int hpgl_set_plu_ctm(pcl_state_t* pcs)
{
    // Any non-negative code becomes 0, so callers need to test only for negative values.
    const int code = hpgl_set_pcl_to_plu_ctm(pcs);
    return code < 0 ? code : 0;
}

int hpgl_compute_user_units_to_plu_ctm(const pcl_state_t* pcs, kq_matrix* out)
{
    const hpgl_state_t& g = pcs->g;
    const double xmin = g.scaling_params.xmin, ymin = g.scaling_params.ymin;
    const double xmax = g.scaling_params.xmax, ymax = g.scaling_params.ymax;
    double p1x = g.p1_x, p1y = g.p1_y;
    double sx, sy;
    // Type -1 means no scaling, so user units are plotter units. Type 2 takes its factors as
    // given, and the others derive them from the P1/P2 box and the user range.
    switch (g.scaling_type) {
    case -1:
        return kq_make_identity(out);
    case 2:
        sx = g.factor_x;
        sy = g.factor_y;
        break;
    default: {
        // Equal limits would divide by zero: such a scaling maps everything
        // to P1 (a zero scale), as no ratio exists.
        const double dx = xmax - xmin, dy = ymax - ymin;
        sx = dx != 0 ? (g.p2_x - g.p1_x) / dx : 0.0;
        sy = dy != 0 ? (g.p2_y - g.p1_y) / dy : 0.0;
        if (g.scaling_type == 1) {
            // Equal scaling on both axes uses the smaller factor and moves P1 by `left` percent of
            // the room left over. With P1 = 0,0, P2 = 4000,2000, both ranges 0..100 and left = 50,
            // sx is 40 and sy 20; the shift is 0.5 * 20 * 100 = 1000 and x covers 1000..3000.
            if (std::fabs(sx) > std::fabs(sy)) {
                const double shift = g.left / 100.0 * (std::fabs(sx) - std::fabs(sy)) * dx;
                // dx carries the sign of the user range, so the sign of sx is needed to make the
                // shift run from P1 towards P2 on mirrored axes as well. The copysign below keeps
                // the mirroring while the size changes.
                p1x += sx >= 0 ? shift : -shift;
                sx = std::copysign(std::fabs(sy), sx);
            } else {
                const double shift = g.bottom / 100.0 * (std::fabs(sy) - std::fabs(sx)) * dy;
                p1y += sy >= 0 ? shift : -shift;
                sy = std::copysign(std::fabs(sx), sy);
            }
        }
        break;
    }
    }
    // translate(P1) . scale(s) . translate(-min): u -> P1 + s (u - min),
    // written out so that the minimum is scaled with the rest (a range
    // given high to low, which mirrors the axis, has a minimum that is not
    // 0 as often as not).
    *out = {static_cast<float>(sx), 0.0f, 0.0f, static_cast<float>(sy), static_cast<float>(p1x - sx * xmin),
            static_cast<float>(p1y - sy * ymin)};
    return 0;
}

int hpgl_set_ctm(pcl_state_t* pcs)
{
    // Plotter units go in first and the user-unit matrix is concatenated onto them, so a point
    // passes from user units to plotter units to device. Without scaling the first matrix is the
    // whole answer.
    int code = hpgl_set_plu_ctm(pcs);
    if (code < 0 || pcs->g.scaling_type == -1)
        return code;
    kq_matrix m;
    hpgl_compute_user_units_to_plu_ctm(pcs, &m);
    code = kq_concat(pcs->pgs, &m);
    if (code < 0)
        return code;
    kq_currentmatrix(pcs->pgs, &m);
    // Rounds to the nearest whole device unit with halves going away from zero: 2.5 becomes 3 and
    // -2.5 becomes -3, where floor(t + 0.5) alone would give -2.
    auto round_away = [](double t) { return t >= 0 ? std::floor(t + 0.5) : std::ceil(t - 0.5); };
    m.tx = static_cast<float>(round_away(m.tx));
    m.ty = static_cast<float>(round_away(m.ty));
    return kq_setmatrix(pcs->pgs, &m);
}

// Clips to the overlap of the picture frame, the IW window when active, and the printable area.
// The caller must have the HP-GL/2 CTM installed, because a window held in user units is
// transformed with the matrix found on entry.
int hpgl_set_clipping_region(pcl_state_t* pcs, int render_mode)
{
    // Render mode 4 leaves the clip region as it is.
    if (render_mode == 4)
        return 0;
    const hpgl_state_t& g = pcs->g;
    kq_state* pgs = pcs->pgs;
    kq_matrix saved, pcl_mtx;
    kq_currentmatrix(pgs, &saved);
    // The frame is kept in PCL centipoints, so its corners need the PCL matrix. That matrix is
    // borrowed for a moment and the caller's is put back.
    int code = pcl_set_ctm(pcs, false);
    if (code < 0)
        return code;
    kq_currentmatrix(pgs, &pcl_mtx);
    kq_setmatrix(pgs, &saved);

    const kq_rect frame = {{double(g.picture_frame.anchor_x), double(g.picture_frame.anchor_y)},
                           {double(g.picture_frame.anchor_x) + g.picture_frame.width,
                            double(g.picture_frame.anchor_y) + g.picture_frame.height}};
    kq_rect box;
    kq_bbox_transform(&frame, &pcl_mtx, &box);
    // One device unit of slack on each side keeps rounding from cutting off lines that lie exactly
    // on the frame edge; the window below gets the same.
    box.p.x -= 1, box.p.y -= 1, box.q.x += 1, box.q.y += 1;

    if (g.window_active) {
        kq_matrix wm;
        // A window whose limits are already in plotter units must not go through the user scaling
        // a second time, so it is transformed with the plotter-unit matrix alone.
        if (g.window_in_plu) {
            code = hpgl_set_plu_ctm(pcs);
            if (code < 0)
                return code;
            kq_currentmatrix(pgs, &wm);
            kq_setmatrix(pgs, &saved);
        } else {
            wm = saved;
        }
        const kq_rect window = {{g.window_xmin, g.window_ymin}, {g.window_xmax, g.window_ymax}};
        kq_rect wbox;
        kq_bbox_transform(&window, &wm, &wbox);
        // The larger of the lower limits and the smaller of the upper ones give the intersection.
        // If the two areas do not meet, the box comes out inverted and is dealt with further down.
        box.p.x = std::max(box.p.x, wbox.p.x - 1);
        box.p.y = std::max(box.p.y, wbox.p.y - 1);
        box.q.x = std::min(box.q.x, wbox.q.x + 1);
        box.q.y = std::min(box.q.y, wbox.q.y + 1);
    }
    // Fixed point, kept inside the device's coordinate range.
    auto to_fixed = [](double v) {
        // Clamping has to precede the cast, since converting a double that does not fit the
        // integer type is undefined in C++.
        v = std::clamp(v, -4194304.0, 4194303.0);
        return static_cast<fixed>(v) * fixed_scale;
    };
    // Lower edges round down and upper edges up, so a partly covered device unit stays inside the
    // clip.
    kq_fixed_rect fr = {{to_fixed(std::floor(box.p.x)), to_fixed(std::floor(box.p.y))},
                        {to_fixed(std::ceil(box.q.x)), to_fixed(std::ceil(box.q.y))}};
    const kq_fixed_rect& pr = pcs->xfm_state.dev_print_rect;
    fr.p.x = std::max(fr.p.x, pr.p.x);
    fr.p.y = std::max(fr.p.y, pr.p.y);
    fr.q.x = std::min(fr.q.x, pr.q.x);
    fr.q.y = std::min(fr.q.y, pr.q.y);
    // An inverted box means the areas do not overlap. It is collapsed to zero width or height:
    // limits 100 and 50 become 100 and 100, so the rectangle passed on never has q below p.
    if (fr.q.x < fr.p.x)
        fr.q.x = fr.p.x;
    if (fr.q.y < fr.p.y)
        fr.q.y = fr.p.y;
    return kx_clip_to_rectangle(pgs, &fr);
}

// ---- Pen position -----------------------------------------------------------------

void hpgl_get_current_position(const pcl_state_t* pcs, kq_point* pt)
{
    pt->x = pcs->g.pos_x;
    pt->y = pcs->g.pos_y;
}

void hpgl_set_current_position(pcl_state_t* pcs, const kq_point* pt)
{
    pcs->g.pos_x = pt->x;
    pcs->g.pos_y = pt->y;
}

void hpgl_update_carriage_return_pos(pcl_state_t* pcs)
{
    pcs->g.carriage_return_x = pcs->g.pos_x;
    pcs->g.carriage_return_y = pcs->g.pos_y;
}

// ---- Path building ----------------------------------------------------------------

int hpgl_add_point_to_path(pcl_state_t* pcs, double x, double y, int op, bool set_ctm)
{
    // Every point of lines, arcs and curve starts comes through here, which keeps the path and the
    // pen position in step. x and y are offsets for the relative operations and coordinates in the
    // current units otherwise.
    hpgl_state_t& g = pcs->g;
    kq_state* pgs = pcs->pgs;
    g.subpolygon_started = 0;
    // The first point opens the path at the pen position, so a draw starts from where the pen
    // stands. The CTM is installed only now: points already in a path were placed with it, and
    // changing it halfway would mix two systems.
    if (path_is_empty(pgs)) {
        if (set_ctm) {
            const int code = hpgl_set_ctm(pcs);
            if (code < 0)
                return code;
        }
        kq_newpath(pgs);
        const int code = kq_moveto(pgs, g.pos_x, g.pos_y);
        // A pen position beyond the coordinate range is no error for the job: lost mode is set and
        // the requested point is still tried.
        if (code == kq_error_limitcheck)
            hpgl_set_lost_mode(pcs, 0);
        else if (code < 0)
            return code;
    }
    int code;
    switch (op) {
    case hpgl_plot_move_absolute: code = kq_moveto(pgs, x, y); break;
    case hpgl_plot_move_relative: code = kq_rmoveto(pgs, x, y); break;
    case hpgl_plot_draw_absolute: code = kq_lineto(pgs, x, y); break;
    default: code = kq_rlineto(pgs, x, y); break;
    }
    // A point that cannot be added leaves the pen position unchanged, and the command stream goes
    // on because 0 is returned.
    if (code < 0) {
        if (code == kq_error_limitcheck)
            hpgl_set_lost_mode(pcs, 0);
        return 0;
    }
    if (op == hpgl_plot_move_relative || op == hpgl_plot_draw_relative) {
        g.pos_x += x;
        g.pos_y += y;
    } else {
        g.pos_x = x;
        g.pos_y = y;
        // An absolute point that was accepted fixes the position anew, so lost mode is updated; a
        // relative step depends on the earlier position and does not do this.
        hpgl_set_lost_mode(pcs, 1);
    }
    return 0;
}

int hpgl_add_bezier_to_path(pcl_state_t* pcs, double x0, double y0, double x1, double y1, double x2, double y2,
                            double x3, double y3, int pen_state)
{
    hpgl_state_t& g = pcs->g;
    // Inside polygon mode a path that has begun already ends at the curve's start, so the point is
    // not added again. Elsewhere, or for an empty path, x0,y0 is placed first.
    if (!g.polygon_mode || path_is_empty(pcs->pgs)) {
        const int op = pen_state == hpgl_pen_down ? hpgl_plot_draw_absolute : hpgl_plot_move_absolute;
        const int code = hpgl_add_point_to_path(pcs, x0, y0, op, true);
        if (code < 0)
            return code;
    }
    if (pen_state == hpgl_pen_down) {
        const int code = kq_curveto(pcs->pgs, x1, y1, x2, y2, x3, y3);
        if (code < 0 && code != kq_error_limitcheck)
            return code;
        if (code == kq_error_limitcheck)
            hpgl_set_lost_mode(pcs, 0);
    }
    // The pen ends at the last control point even when it is up and no curve was added, or when
    // the curve hit the range limit.
    g.pos_x = x3;
    g.pos_y = y3;
    return 0;
}

void hpgl_compute_arc_coords(double radius, double center_x, double center_y, double angle, double* x, double* y)
{
    kq_sincos_t sc;
    kq_sincos_degrees(angle, &sc);
    *x = center_x + radius * sc.cos;
    *y = center_y + radius * sc.sin;
}

int hpgl_add_arc_to_path(pcl_state_t* pcs, double center_x, double center_y, double radius, double start_angle,
                         double sweep_angle, double chord_angle, bool start_moveto, int pen_state, bool set_ctm)
{
    // Infinite or NaN angles would make the chord count meaningless, so such an arc adds nothing
    // and is not an error.
    if (!std::isfinite(sweep_angle) || !std::isfinite(start_angle) || !std::isfinite(chord_angle))
        return 0;
    // Chord angles fold into a half turn with a floor of 5 degrees: 270 becomes 90, 400 becomes
    // 40, and 0 or 360 becomes 5. The floor also keeps the division below away from zero.
    const double chord = std::fmod(chord_angle, 360.0);
    double step;
    if (chord >= 0)
        step = std::max(chord > 180 ? 360 - chord : chord, 5.0);
    else
        step = chord > -5 ? -5.0 : chord;
    // Rounded away from zero; at least one chord (a zero sweep gives two
    // points at the start), at most max_arc_steps.
    double n = sweep_angle / step;
    n = n >= 0 ? std::ceil(n) : std::floor(n);
    n = std::clamp(std::fabs(n), 1.0, max_arc_steps);
    // The sweep is shared equally among the chords so that the last one ends exactly on the arc's
    // end: 92 degrees at 5 give 19 chords of about 4.84. The direction comes from the sweep alone,
    // not from the chord's sign.
    const double increment = std::fabs(sweep_angle / n);
    const double dir = sweep_angle > 0 ? 1.0 : -1.0;
    if (pen_state == hpgl_pen_down)
        pcs->g.have_drawn_in_path = 1;
    const int count = static_cast<int>(n) + 1;
    for (int i = 0; i < count; ++i) {
        double x, y;
        hpgl_compute_arc_coords(radius, center_x, center_y, start_angle + dir * increment * i, &x, &y);
        int op;
        // With the pen down and no start_moveto, the first point is drawn to, which joins the pen
        // position to the arc by a straight line.
        if (i == 0)
            op = (pen_state == hpgl_pen_up || start_moveto) ? hpgl_plot_move_absolute : hpgl_plot_draw_absolute;
        else
            op = pen_state == hpgl_pen_down ? hpgl_plot_draw_absolute : hpgl_plot_move_absolute;
        const int code = hpgl_add_point_to_path(pcs, x, y, op, set_ctm);
        if (code < 0)
            return code;
    }
    // A full turn is closed so that its ends join. The tolerance accepts sweeps a hair under 360,
    // such as 359.99995; the test is signed, so a sweep of -360 is not closed here.
    if (sweep_angle - 360.0 > -0.0001)
        return hpgl_close_current_path(pcs);
    return 0;
}

int hpgl_compute_arc_center(double x1, double y1, double x2, double y2, double x3, double y3, double* cx,
                            double* cy)
{
    // Twice the signed area of the triangle. Near zero the points lie almost on a line and have no
    // usable centre; -1 is returned and cx and cy are not written.
    const double d = (y1 - y3) * (x2 - x1) - (y1 - y2) * (x3 - x1);
    if (std::fabs(d) < 1e-6)
        return -1;
    // The centre lies on the perpendicular through the midpoint of points 1 and 2, and t is how
    // far along it. For (1,0), (0,1), (-1,0) the midpoint is (0.5,0.5) and t is 0.5, which gives
    // (0,0).
    const double mx = (x1 + x2) / 2, my = (y1 + y2) / 2;
    const double t = (((y1 + y3) / 2 - my) * (y1 - y3) - (x3 - x1) * ((x1 + x3) / 2 - mx)) / d;
    *cx = (y1 - y2) * t + mx;
    *cy = (x2 - x1) * t + my;
    return 0;
}

double hpgl_compute_angle(double dx, double dy)
{
    // atan2 gives -pi to pi; negative angles move up one turn, so (0,-1) gives 3*pi/2 and not
    // -pi/2. The result is in radians, while the arc builder takes degrees.
    const double a = std::atan2(dy, dx);
    return a < 0 ? a + 2 * M_PI : a;
}

int hpgl_add_arc_3point_to_path(pcl_state_t* pcs, double start_x, double start_y, double inter_x, double inter_y,
                                double end_x, double end_y, double chord_angle, int pen_state)
{
    // Coinciding and collinear points are sorted out first, since no unique circle passes through
    // them; what remains goes to the centre computation.
    auto eq = [](double a, double b) { return std::fabs(a - b) < hpgl_epsilon; };
    const bool s_i = eq(start_x, inter_x) && eq(start_y, inter_y);
    const bool i_e = eq(inter_x, end_x) && eq(inter_y, end_y);
    const bool s_e = eq(start_x, end_x) && eq(start_y, end_y);
    const int op = pen_state == hpgl_pen_down ? hpgl_plot_draw_absolute : hpgl_plot_move_absolute;
    auto add = [&](double x, double y) { return hpgl_add_point_to_path(pcs, x, y, op, true); };
    if (s_i && i_e)
        return add(start_x, start_y);
    if (s_i || i_e) {
        const int code = add(start_x, start_y);
        return code < 0 ? code : add(end_x, end_y);
    }
    // Start and end coincide, so start and intermediate point are taken as the ends of a diameter:
    // (0,0) and (10,0) give centre (5,0) and radius 5.
    if (s_e) {
        const double cx = (start_x + inter_x) / 2, cy = (start_y + inter_y) / 2;
        const double r = std::hypot(inter_x - start_x, inter_y - start_y) / 2;
        return hpgl_add_arc_to_path(pcs, cx, cy, r, 0.0, 360.0, chord_angle, false, pen_state, true);
    }
    // This cross product is near zero when the three points are on one line, which is then drawn
    // with straight segments.
    if (std::fabs((start_x - inter_x) * (start_y - end_y) - (start_y - inter_y) * (start_x - end_x)) < hpgl_epsilon) {
        int code = add(start_x, start_y);
        if (code >= 0 && !(inter_x <= start_x && inter_x <= end_x && inter_y <= start_y && inter_y <= end_y))
            code = add(inter_x, inter_y);
        return code < 0 ? code : add(end_x, end_y);
    }
    double cx, cy;
    if (hpgl_compute_arc_center(start_x, start_y, inter_x, inter_y, end_x, end_y, &cx, &cy) < 0) {
        // Too close to a line for a centre: the chord through the points.
        int code = add(start_x, start_y);
        if (code >= 0)
            code = add(inter_x, inter_y);
        return code < 0 ? code : add(end_x, end_y);
    }
    const double r = std::hypot(start_x - cx, start_y - cy);
    const double deg = 180.0 / M_PI;
    const double a_s = hpgl_compute_angle(start_x - cx, start_y - cy) * deg;
    const double a_i = hpgl_compute_angle(inter_x - cx, inter_y - cy) * deg;
    const double a_e = hpgl_compute_angle(end_x - cx, end_y - cy) * deg;
    double sweep = a_e - a_s;
    // The three comparisons tell the direction even when the angles wrap past 0. Start 350,
    // intermediate 10, end 30 gives two votes: counterclockwise, with -320 + 360 = 40. Start 10,
    // intermediate 350, end 330 gives one: clockwise, with 320 - 360 = -40.
    const int clockwise_votes = int(a_e > a_i) + int(a_i > a_s) + int(a_s > a_e);
    if (clockwise_votes == 1) {
        if (sweep > 0)
            sweep -= 360;
        if (sweep < 0)
            chord_angle = -chord_angle;
    } else if (sweep < 0) {
        sweep += 360;
    }
    return hpgl_add_arc_to_path(pcs, cx, cy, r, a_s, sweep, chord_angle, false, pen_state, true);
}

int hpgl_add_pcl_point_to_path(pcl_state_t* pcs, const kq_point* pcl_pt)
{
    // Carries a PCL position over to the pen by way of device space: out through the PCL CTM and
    // back through the inverse of the HP-GL/2 one. The old path is dropped first, so the final
    // move starts a new path.
    int code = hpgl_clear_current_path(pcs);
    if (code < 0)
        return code;
    code = pcl_set_ctm(pcs, true);
    if (code < 0)
        return code;
    kq_point dev, user;
    code = kq_transform(pcs->pgs, pcl_pt->x, pcl_pt->y, &dev);
    if (code < 0)
        return code;
    code = hpgl_set_ctm(pcs);
    if (code < 0)
        return code;
    // A CTM without an inverse (zero frame or plot size) leaves the pen where it is.
    if (kq_itransform(pcs->pgs, dev.x, dev.y, &user) < 0)
        return 0;
    return hpgl_add_point_to_path(pcs, user.x, user.y, hpgl_plot_move_absolute, true);
}

// ---- Closing, clearing, the polygon buffer ---------------------------------------

int hpgl_close_path(pcl_state_t* pcs)
{
    kq_state* pgs = pcs->pgs;
    kq_fixed_point start;
    // Closes the subpath only if the pen is back at its start, so an open polyline stays open. The
    // comparison is in device space, which needs the CTM the path was built with still in force.
    if (pgs->path->subpath_count <= 0 || kx_path_subpath_start_point(pgs->path, &start) < 0)
        return 0;
    kq_point dev;
    if (kq_transform(pgs, pcs->g.pos_x, pcs->g.pos_y, &dev) < 0)
        return 0;
    // The stored start is in fixed point and is divided back to device units before the
    // comparison.
    if (std::fabs(dev.x - start.x / double(fixed_scale)) < hpgl_epsilon &&
        std::fabs(dev.y - start.y / double(fixed_scale)) < hpgl_epsilon) {
        const int code = kq_closepath(pgs);
        return code < 0 ? code : 0;
    }
    return 0;
}

int hpgl_close_current_path(pcl_state_t* pcs)
{
    // Closes without looking at the pen position, unlike hpgl_close_path.
    const int code = kq_closepath(pcs->pgs);
    return code < 0 ? code : 0;
}

int hpgl_clear_current_path(pcl_state_t* pcs)
{
    const int code = kq_newpath(pcs->pgs);
    return code < 0 ? code : 0;
}

int hpgl_copy_polygon_buffer_to_current_path(pcl_state_t* pcs)
{
    // Without a polygon buffer the current path stays as it is and the call still succeeds.
    if (!pcs->g.polygon_buffer)
        return 0;
    return kx_path_assign_preserve(pcs->pgs->path, pcs->g.polygon_buffer);
}

int hpgl_copy_current_path_to_polygon_buffer(pcl_state_t* pcs)
{
    // The counterpart of the copy above: the current path replaces what the buffer held, and a
    // missing buffer is again no error.
    if (!pcs->g.polygon_buffer)
        return 0;
    return kx_path_assign_preserve(pcs->g.polygon_buffer, pcs->pgs->path);
}

}  // namespace corvane
