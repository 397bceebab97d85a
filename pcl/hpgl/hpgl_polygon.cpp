// HP-GL/2 polygons: polygon mode (PM) and the polygon buffer, filling and
// edging it (FP, EP), rectangles (RA, RR, EA, ER, RQ) and wedges (WG, EW).
#include <cmath>
#include <initializer_list>

#include "base/geom/fixed.h"
#include "base/path/path.h"
#include "base/path/path_construct.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "pcl/hpgl/hpgl_commands.h"
#include "pcl/hpgl/hpgl_config.h"
#include "pcl/hpgl/hpgl_coords.h"
#include "pcl/hpgl/hpgl_draw.h"
#include "pcl/hpgl/hpgl_parse.h"
#include "pcl/pcl_gstate.h"
#include "pcl/pcl_state.h"

namespace corvane {

namespace {

// Runs PM from a prepared argument list, so nothing is read from the caller's input and the same
// entry, exit and restore steps apply as for a PM in the plot.
int run_pm(pcl_state_t* pcs, int mode)
{
    hpgl_parser_state_t args{};
    hpgl_args_setup(&args);
    hpgl_args_add_int(&args, mode);
    return hpgl_PM(&args, pcs);
}

// The caller must have made sure that pgs is not null.
bool has_subpath(const pcl_state_t* pcs) { return pcs->pgs->path->subpath_count > 0; }

}  // namespace

// Ends the current subpolygon while polygon mode stays on. The pen position is transformed and
// compared with the subpath's start in device space: if both axes agree within hpgl_epsilon, the
// path is just closed. Otherwise it is closed if something was drawn, and the pen is moved to the
// start point.
int hpgl_close_subpolygon(pcl_state_t* pcs)
{
    hpgl_state_t& g = pcs->g;
    if (!g.polygon_mode)
        return 0;
    kq_state* pgs = pcs->pgs;
    kq_fixed_point start;
    if (has_subpath(pcs) && kx_path_subpath_start_point(pgs->path, &start) >= 0) {
        // The matrix must be set before pos_x and pos_y are transformed, or the comparison with
        // the path's start would mix coordinate systems.
        int code = hpgl_set_ctm(pcs);
        if (code < 0)
            return code;
        kq_point dev;
        if ((code = kq_transform(pgs, g.pos_x, g.pos_y, &dev)) < 0)
            return code;
        // Path points are fixed-point numbers, so they are scaled down to compare with the
        // floating-point device position.
        const double sx = start.x / double(fixed_scale), sy = start.y / double(fixed_scale);
        if (std::fabs(dev.x - sx) < hpgl_epsilon && std::fabs(dev.y - sy) < hpgl_epsilon) {
            if ((code = kq_closepath(pgs)) < 0)
                return code;
        } else if (g.have_drawn_in_path) {
            if ((code = kq_closepath(pgs)) < 0)
                return code;
            kq_point p;
            // The start is known in device space and has to be converted back for pos_x and pos_y.
            // If the matrix can't be inverted, the old position is kept and no error is returned.
            if (kq_itransform(pgs, sx, sy, &p) >= 0) {
                g.pos_x = p.x;
                g.pos_y = p.y;
                hpgl_update_carriage_return_pos(pcs);
            }
        }
    }
    // Set even when there was no subpath to close.
    g.subpolygon_started = 1;
    return 0;
}

// Entering and at once leaving polygon mode stores an empty polygon. PM 2 puts back the pen state
// and position that PM 0 saved, so the caller's pen is unaffected.
int hpgl_clear_polygon_buffer(hpgl_parser_state_t*, pcl_state_t* pcs)
{
    int code = run_pm(pcs, 0);
    return code < 0 ? code : run_pm(pcs, 2);
}

// Mode 0 starts a polygon, 1 ends a subpolygon and 2 ends the polygon; a missing number counts as
// 0 and other values are ignored. Between 0 and 2 the polygon is gathered in the ordinary current
// path, and it reaches the polygon buffer only at mode 2.
int hpgl_PM(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    hpgl_state_t& g = pcs->g;
    int mode = 0;
    hpgl_arg_c_int(pcs->memory, pgls, &mode);
    if (!pcs->pgs)
        return 0;
    int code;
    switch (mode) {
    case 0:
        // The pending path is drawn first because the current path is about to collect the
        // polygon, and older vectors must not become part of it.
        if ((code = hpgl_draw_current_path(pcs, hpgl_rm_vector)) < 0)
            return code;
        if (g.polygon_buffer)
            kx_path_new(g.polygon_buffer);
        g.polygon_mode = 1;
        // Pen state and position are saved here for mode 2 to restore, so moves made while
        // defining the polygon don't shift later plotting.
        g.polygon_pen_state = g.pen_state;
        g.polygon_pos_x = g.pos_x;
        g.polygon_pos_y = g.pos_y;
        return 0;
    case 1:
        return hpgl_close_subpolygon(pcs);
    case 2:
        if (!g.polygon_mode)
            return 0;
        if (g.pen_state == hpgl_pen_down && g.have_drawn_in_path && has_subpath(pcs) &&
            (code = hpgl_close_current_path(pcs)) < 0)
            return code;
        // The copy has to come before the clear, which would otherwise discard the polygon.
        if ((code = hpgl_copy_current_path_to_polygon_buffer(pcs)) < 0 ||
            (code = hpgl_clear_current_path(pcs)) < 0)
            return code;
        g.polygon_mode = 0;
        g.pen_state = g.polygon_pen_state;
        g.pos_x = g.polygon_pos_x;
        g.pos_y = g.polygon_pos_y;
        return 0;
    default:
        return 0;
    }
}

// The buffer is copied to the current path and filled from there. A method other than 0 or 1 fills
// nothing and empties the polygon buffer.
int hpgl_FP(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    int method = 0;
    hpgl_arg_c_int(pcs->memory, pgls, &method);
    if (!pcs->pgs)
        return 0;
    if (method < 0 || method > 1)
        return hpgl_clear_polygon_buffer(pgls, pcs);
    pcs->g.fill_rule = method != 0 ? 1 : 0;
    int code = hpgl_copy_polygon_buffer_to_current_path(pcs);
    if (code < 0)
        return code;
    return hpgl_draw_current_path(pcs, hpgl_get_poly_render_mode(pcs));
}

int hpgl_EP(hpgl_parser_state_t*, pcl_state_t* pcs)
{
    if (!pcs->pgs)
        return 0;
    // The graphics state is saved around the copy and the drawing, and restored even if one of
    // them fails; an error from the drawing takes precedence over one from the restore.
    int code = pcl_gsave(pcs);
    if (code < 0)
        return code;
    code = hpgl_copy_polygon_buffer_to_current_path(pcs);
    if (code >= 0)
        code = hpgl_draw_current_path(pcs, hpgl_rm_vector_no_close);
    const int rcode = pcl_grestore(pcs);
    return code < 0 ? code : rcode < 0 ? rcode : 0;
}

namespace {

// Builds a rectangle with one corner at the pen position. With use_polygon_mode it ends up in the
// polygon buffer, otherwise it stays in the current path for the caller to draw. A missing or
// out-of-range number empties the buffer and still returns 0 on success, so callers can't tell
// this from a built rectangle by the code.
int rectangle(hpgl_parser_state_t* pgls, pcl_state_t* pcs, bool relative, bool use_polygon_mode)
{
    hpgl_state_t& g = pcs->g;
    double x, y;
    if (!hpgl_arg_units(pcs->memory, pgls, &x) || !hpgl_arg_units(pcs->memory, pgls, &y) ||
        current_units_out_of_range(x) || current_units_out_of_range(y))
        return pcs->pgs ? hpgl_clear_polygon_buffer(pgls, pcs) : 0;
    if (!pcs->pgs)
        return 0;
    // From 100,200 a relative 50,-30 gives the opposite corner 150,170, and the path runs 100,200
    // to 150,200 to 150,170 to 100,170 and closes. The range check above applies to the numbers as
    // given, before this addition.
    const double x0 = g.pos_x, y0 = g.pos_y;
    if (relative)
        x += x0, y += y0;
    int code;
    if (use_polygon_mode && (code = run_pm(pcs, 0)) < 0)
        return code;
    if ((code = hpgl_add_point_to_path(pcs, x0, y0, hpgl_plot_move_absolute, true)) < 0 ||
        (code = hpgl_add_point_to_path(pcs, x, y0, hpgl_plot_draw_absolute, true)) < 0 ||
        (code = hpgl_add_point_to_path(pcs, x, y, hpgl_plot_draw_absolute, true)) < 0 ||
        (code = hpgl_add_point_to_path(pcs, x0, y, hpgl_plot_draw_absolute, true)) < 0 ||
        (code = hpgl_close_current_path(pcs)) < 0)
        return code;
    g.pos_x = x0, g.pos_y = y0;
    if (use_polygon_mode && (code = run_pm(pcs, 2)) < 0)
        return code;
    g.pos_x = x0, g.pos_y = y0;
    return 0;
}

int fill_buffer(pcl_state_t* pcs, int render_mode)
{
    int code = hpgl_copy_polygon_buffer_to_current_path(pcs);
    return code < 0 ? code : hpgl_draw_current_path(pcs, render_mode);
}

// Shared by RA, RR, EA and ER; they differ in how the second corner is read and in the render
// mode.
int rect_then(hpgl_parser_state_t* pgls, pcl_state_t* pcs, bool relative, bool fill)
{
    const bool had_path = pcs->pgs != nullptr;
    int code = rectangle(pgls, pcs, relative, true);
    if (code < 0 || !had_path)
        return code;
    // An argument error empties the buffer, so the drawing below is empty.
    return fill_buffer(pcs, fill ? hpgl_get_poly_render_mode(pcs) : hpgl_rm_vector);
}

// Builds a wedge in the polygon buffer; false when the arguments are not
// acceptable (the buffer is then empty).
int wedge(hpgl_parser_state_t* pgls, pcl_state_t* pcs, bool* built)
{
    hpgl_state_t& g = pcs->g;
    *built = false;
    // The chord angle is optional and stays 5 degrees when missing; radius, start and sweep are
    // required.
    double radius, start, sweep, chord = 5.0;
    if (!hpgl_arg_units(pcs->memory, pgls, &radius) || !hpgl_arg_c_real(pcs->memory, pgls, &start) ||
        !hpgl_arg_c_real(pcs->memory, pgls, &sweep) || sweep < -360 || sweep > 360 ||
        current_units_out_of_range(radius)) {
        return pcs->pgs ? hpgl_clear_polygon_buffer(pgls, pcs) : 0;
    }
    hpgl_arg_c_real(pcs->memory, pgls, &chord);
    if (!pcs->pgs)
        return 0;
    int code = run_pm(pcs, 0);
    if (code < 0)
        return code;
    // The pen position is the wedge's centre, kept because adding points may move it.
    const double cx = g.pos_x, cy = g.pos_y;
    // A sweep this close to a full turn is drawn as a plain circle, without the two radii to the
    // centre.
    if (sweep > 359.9 || sweep < -359.9) {
        // A full circle in whole chords; a chord of 0 or above 360 degrees
        // gives the finest circle rather than a division by zero.
        double n = 0;
        if (chord != 0) {
            // A fraction of 0.06 or more adds a chord, a smaller one is dropped. A chord of 7
            // gives 51.43, so 52 chords; 17.1 gives 21.05, so 21 chords of about 17.14 degrees for
            // a sweep of 360.
            const double k = 360.0 / std::fabs(chord);
            double i;
            const double f = std::modf(k, &i);
            n = f >= 0.06 ? i + 1 : i;
        }
        const double step = n >= 1 ? std::fabs(sweep / n) : 5.0;
        code = hpgl_add_arc_to_path(pcs, cx, cy, radius, start, 360.0, step, true, hpgl_pen_down, true);
    } else {
        double sx, sy, mx, my, ex, ey;
        // The middle point tells the three-point arc which way round to go: start 0 and sweep 90
        // use the points at 0, 45 and 90 degrees, sweep -90 those at 0, -45 and -90.
        hpgl_compute_arc_coords(radius, cx, cy, start, &sx, &sy);
        hpgl_compute_arc_coords(radius, cx, cy, start + sweep / 2, &mx, &my);
        hpgl_compute_arc_coords(radius, cx, cy, start + sweep, &ex, &ey);
        if ((code = hpgl_add_point_to_path(pcs, cx, cy, hpgl_plot_move_absolute, true)) >= 0 &&
            (code = hpgl_add_point_to_path(pcs, sx, sy, hpgl_plot_draw_absolute, true)) >= 0)
            code = hpgl_add_arc_3point_to_path(pcs, sx, sy, mx, my, ex, ey, chord, hpgl_pen_down);
    }
    if (code < 0)
        return code;
    // Closing adds the second radius of a partial wedge, from the arc's end back to the centre,
    // and must precede PM 2, which moves the path into the buffer.
    if ((code = hpgl_close_current_path(pcs)) < 0 || (code = run_pm(pcs, 2)) < 0)
        return code;
    g.pos_x = cx, g.pos_y = cy;
    *built = true;
    return 0;
}

}  // namespace

// The flags are relative, then fill.
int hpgl_RA(hpgl_parser_state_t* pgls, pcl_state_t* pcs) { return rect_then(pgls, pcs, false, true); }
int hpgl_RR(hpgl_parser_state_t* pgls, pcl_state_t* pcs) { return rect_then(pgls, pcs, true, true); }
int hpgl_EA(hpgl_parser_state_t* pgls, pcl_state_t* pcs) { return rect_then(pgls, pcs, false, false); }
int hpgl_ER(hpgl_parser_state_t* pgls, pcl_state_t* pcs) { return rect_then(pgls, pcs, true, false); }

// The rectangle is built directly in the current path, so a valid RQ doesn't replace the polygon
// stored in the buffer.
int hpgl_RQ(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    // Pixel placement is 0 for the time of the command.
    int code = rectangle(pgls, pcs, true, false);
    if (code < 0 || !pcs->pgs)
        return code;
    const int placement = pcs->pp_mode;
    pcs->pp_mode = 0;
    code = hpgl_draw_current_path(pcs, hpgl_get_poly_render_mode(pcs));
    if (code >= 0)
        pcs->pp_mode = placement;
    return code;
}

int hpgl_WG(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    bool built;
    // A result of 0 with built false means refused arguments or no graphics state, and nothing is
    // drawn.
    int code = wedge(pgls, pcs, &built);
    if (code < 0 || !built)
        return code;
    return fill_buffer(pcs, hpgl_get_poly_render_mode(pcs));
}

// Builds the same wedge as WG but strokes its outline with the vector render mode.
int hpgl_EW(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    bool built;
    int code = wedge(pgls, pcs, &built);
    if (code < 0 || !built)
        return code;
    return fill_buffer(pcs, hpgl_rm_vector);
}

}  // namespace corvane
