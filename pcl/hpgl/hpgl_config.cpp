// HP-GL/2 configuration commands (IN, DF, IP, IR, IW, SC, RO, PS, PG, BP,
// CO, EC, RP), the picture frame and plot size set from PCL, and entering
// and leaving HP-GL/2 mode.
#include "pcl/hpgl/hpgl_config.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/geom/matrix.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "pcl/hpgl/hpgl_commands.h"
#include "pcl/hpgl/hpgl_coords.h"
#include "pcl/hpgl/hpgl_draw.h"
#include "pcl/hpgl/hpgl_font.h"
#include "pcl/hpgl/hpgl_label.h"
#include "pcl/hpgl/hpgl_lineattrs.h"
#include "pcl/hpgl/hpgl_parse.h"
#include "pcl/pcl_cid.h"
#include "pcl/pcl_cursor.h"
#include "pcl/pcl_interp.h"
#include "pcl/pcl_page.h"
#include "pcl/pcl_parser.h"
#include "pcl/pcl_state.h"
#include "pcl/pcl_xfm.h"
#include "pl/pjl_interp.h"

namespace corvane {

namespace {

// Keeps the HP-GL/2 coordinate set-up (picture frame, P1/P2, window, scaling, rotation) in pcs->g
// and switches the parser in and out of HP-GL/2. IP, SC and RO draw the pending path under the old
// mapping, store the new values and set the CTM again; SC and RO also carry the pen through device
// space so that it stays put on the page. Resets and frame changes run the command procedures
// themselves through this helper, where an empty list asks for a command's defaults and {0} passes
// one number.
int run_internal(hpgl_command_proc_t proc, pcl_state_t* pcs, std::initializer_list<int> ints)
{
    // A separate argument state leaves the caller's own one untouched, which matters when the
    // caller is itself a command, as with BP running IN.
    hpgl_parser_state_t args{};
    hpgl_args_setup(&args);
    for (int v : ints)
        hpgl_args_add_int(&args, v);
    return proc(&args, pcs);
}

// The same for real arguments. {0.0, 0.0} is two arguments, not none, so PU and PA see a
// coordinate pair.
int run_internal_reals(hpgl_command_proc_t proc, pcl_state_t* pcs, std::initializer_list<double> reals)
{
    hpgl_parser_state_t args{};
    hpgl_args_setup(&args);
    for (double v : reals)
        hpgl_args_add_real(&args, v);
    return proc(&args, pcs);
}

// The pen position (current units) as a device point under the user-unit CTM.
int pen_to_device(pcl_state_t* pcs, double x, double y, kq_point* dev)
{
    // The graphics state may still hold the PCL or plotter-unit CTM, so the user-unit one is set
    // before each conversion.
    int code = hpgl_set_ctm(pcs);
    if (code < 0)
        return code;
    return kq_transform(pcs->pgs, x, y, dev);
}

// A device point back into current units under the (new) user-unit CTM.
int device_to_units(pcl_state_t* pcs, const kq_point* dev, double* x, double* y)
{
    // Must run after the new scaling or rotation has been stored, since the CTM is built again
    // here; before that it would only give back the old numbers.
    int code = hpgl_set_ctm(pcs);
    if (code < 0)
        return code;
    kq_point p;
    code = kq_itransform(pcs->pgs, dev->x, dev->y, &p);
    if (code < 0)
        return code;
    *x = p.x;
    *y = p.y;
    return 0;
}

}  // namespace

// ---- Picture frame ---------------------------------------------------------------

int hpgl_picture_frame_coords(pcl_state_t* pcs, int box[4])
{
    const hpgl_state_t& g = pcs->g;
    kq_state* pgs = pcs->pgs;
    // The frame is kept in PCL page units. Its corners go to device space under the PCL CTM and
    // come back through the inverse of the plotter-unit CTM, so the order of the two CTM calls
    // matters.
    int code = pcl_set_ctm(pcs, false);
    if (code < 0)
        return code;
    kq_point d0, d1;
    const double ax = g.picture_frame.anchor_x, ay = g.picture_frame.anchor_y;
    if ((code = kq_transform(pgs, ax, ay, &d0)) < 0 ||
        (code = kq_transform(pgs, ax + g.picture_frame.width, ay + g.picture_frame.height, &d1)) < 0)
        return code;
    if ((code = hpgl_set_plu_ctm(pcs)) < 0)
        return code;
    kq_point p0{}, p1{};
    // A collapsed frame has no inverse: the box is then empty at the origin.
    if (kq_itransform(pgs, d0.x, d0.y, &p0) < 0 || kq_itransform(pgs, d1.x, d1.y, &p1) < 0)
        p0 = p1 = kq_point{0, 0};
    // Rounds halves upwards, so 2.5 gives 3 and -2.5 gives -2. The bounds are -2^30 and 2^30 - 1,
    // so the difference of two box edges is at most 2147483647 and still fits an int.
    auto round = [](double v) {
        v = std::floor(v + 0.5);
        return static_cast<int>(std::clamp(v, -1073741824.0, 1073741823.0));
    };
    // The y axes may run in opposite directions and the page may be turned, so the corners are
    // sorted: box is always xmin, ymin, xmax, ymax.
    box[0] = round(std::min(p0.x, p1.x));
    box[1] = round(std::min(p0.y, p1.y));
    box[2] = round(std::max(p0.x, p1.x));
    box[3] = round(std::max(p0.y, p1.y));
    // Leaves the user-unit CTM in place, whatever the two steps above had set.
    return hpgl_set_ctm(pcs);
}

// Brings everything that depends on the frame back to its default: P1/P2 to the frame corners, the
// window off, and an empty polygon buffer by entering and leaving polygon mode.
int pcl_set_picture_frame_side_effects(pcl_state_t* pcs)
{
    int code;
    if ((code = run_internal(hpgl_IP, pcs, {})) < 0 || (code = run_internal(hpgl_IW, pcs, {})) < 0 ||
        (code = run_internal(hpgl_PM, pcs, {0})) < 0 || (code = run_internal(hpgl_PM, pcs, {2})) < 0)
        return code;
    return 0;
}

int pcl_horiz_pic_frame_size_decipoints(pcl_args_t* args, pcl_state_t* pcs)
{
    // Decipoints to centipoints: 720 becomes 7200, one inch. The cast drops fractions, so anything
    // smaller than 0.1 decipoint counts as 0 and selects the page width.
    int size = static_cast<int>(std::clamp(double_value(args) * 10.0, -2147483647.0, 2147483647.0));
    if (size == 0)
        size = static_cast<int>(pcs->xfm_state.lp_size_x);
    // Setting the same size again must not reset P1/P2 and the window, so it ends here.
    if (size == pcs->g.picture_frame.width)
        return 0;
    pcs->g.picture_frame.width = size;
    return pcl_set_picture_frame_side_effects(pcs);
}

int pcl_vert_pic_frame_size_decipoints(pcl_args_t* args, pcl_state_t* pcs)
{
    int size = static_cast<int>(std::clamp(double_value(args) * 10.0, -2147483647.0, 2147483647.0));
    if (size == 0) {
        size = static_cast<int>(pcs->xfm_state.lp_size_y);
        // Outside RTL the default height is one inch (7200 centipoints) less than the logical
        // page: 79200 gives 72000.
        if (pcs->personality != rtl)
            size -= 7200;
    }
    if (size == pcs->g.picture_frame.height)
        return 0;
    pcs->g.picture_frame.height = size;
    return pcl_set_picture_frame_side_effects(pcs);
}

int pcl_set_pic_frame_anchor_point(pcl_args_t* args, pcl_state_t* pcs)
{
    // Only the value 0 sets the anchor; other values are ignored.
    if (int_value(args) != 0)
        return 0;
    kq_point lp;
    // The cursor is kept in print direction coordinates, while the frame anchor is in logical page
    // coordinates, so a turned print direction has to be undone first.
    int code = kq_point_transform(pcs->cap_x, pcs->cap_y, &pcs->xfm_state.pd2lp_mtx, &lp);
    if (code < 0)
        return code;
    const int x = static_cast<int>(std::clamp(lp.x, -2147483648.0, 2147483647.0));
    const int y = static_cast<int>(std::clamp(lp.y, -2147483648.0, 2147483647.0));
    if (x == pcs->g.picture_frame.anchor_x && y == pcs->g.picture_frame.anchor_y)
        return 0;
    pcs->g.picture_frame.anchor_x = x;
    pcs->g.picture_frame.anchor_y = y;
    return pcl_set_picture_frame_side_effects(pcs);
}

namespace {

// Takes inches: 8.5 gives 61200 centipoints. Unlike the picture frame sizes, an unchanged value
// still runs the side effects.
int plot_size(pcl_args_t* args, pcl_state_t* pcs, bool horizontal)
{
    hpgl_state_t& g = pcs->g;
    // The size is kept as a float; 2147483520 is the largest float below
    // 2^31, so the conversion to int that follows cannot overflow (a bound
    // of 2147483647 would round up to 2^31 as a float).
    const float v = static_cast<float>(std::clamp(double_value(args) * 7200.0, -2147483520.0, 2147483520.0));
    const int size = static_cast<int>(v);
    // References pick the pair of fields for one axis, so the code below serves both.
    int& specified = horizontal ? g.plot_size_horizontal_specified : g.plot_size_vertical_specified;
    int& plot = horizontal ? g.plot_width : g.plot_height;
    // Zero, or a value that truncates to zero, withdraws the plot size: the flag is cleared and
    // the frame's present size is used.
    if (size == 0) {
        specified = 0;
        plot = horizontal ? g.picture_frame.width : g.picture_frame.height;
    } else {
        specified = 1;
        plot = size;
    }
    return pcl_set_picture_frame_side_effects(pcs);
}

}  // namespace

int pcl_hpgl_plot_horiz_size(pcl_args_t* args, pcl_state_t* pcs) { return plot_size(args, pcs, true); }
int pcl_hpgl_plot_vert_size(pcl_args_t* args, pcl_state_t* pcs) { return plot_size(args, pcs, false); }

// ---- Entering and leaving HP-GL/2 ------------------------------------------------------

int hpgl_parse_hook(void* data, pcl_state_t* pcs, pl_read_window_t* cursor)
{
    // The data pointer is the parser state stored in pcs->parse_data beside this hook. The two
    // fields are set and cleared together.
    return hpgl_process(static_cast<hpgl_parser_state_t*>(data), pcs, cursor);
}

// Negative values all count as -1 and values above 3 are ignored. Only 1 moves the pen to the PCL
// cursor; the other accepted values keep the last HP-GL/2 pen position.
int rtl_enter_hpgl_mode(pcl_args_t* args, pcl_state_t* pcs)
{
    int value = int_value(args);
    if (value < 0)
        value = -1;
    else if (value > 3)
        return 0;
    auto* pcli = static_cast<pcl_interp_instance_t*>(pcs->client_data);
    // Without a parser state there is nothing to hand the data to, so PCL mode simply goes on.
    if (!pcli || !pcli->pst.hpgl_parser_state)
        return 0;
    int code = hpgl_clear_current_path(pcs);
    if (code < 0)
        return code;
    pcs->parse_other = hpgl_parse_hook;
    pcs->parse_data = pcli->pst.hpgl_parser_state;
    if (value == 1) {
        // The cursor is given in PCL units and becomes the pen position; the carriage return
        // position is then updated to start from that point.
        const kq_point pt{static_cast<double>(pcs->cap_x), static_cast<double>(pcs->cap_y)};
        if ((code = hpgl_add_pcl_point_to_path(pcs, &pt)) < 0)
            return code;
        hpgl_update_carriage_return_pos(pcs);
    }
    code = hpgl_set_ctm(pcs);
    return code < 0 ? code : 0;
}

// Returns 1 when the pen position became the cursor, 0 when the cursor was left alone and a
// negative code on failure. pcl_enter_pcl_mode relies on the 1.
int rtl_enter_pcl_mode(pcl_args_t* args, pcl_state_t* pcs)
{
    int result = 0;
    // Odd values take over the pen position. Comparing with the hook makes sure HP-GL/2 was really
    // active; otherwise the cursor stays where it is.
    if (pcs->parse_other == hpgl_parse_hook && (int_value(args) & 1)) {
        int code = hpgl_set_ctm(pcs);
        if (code < 0)
            return code;
        kq_point pen, dev, pd;
        hpgl_get_current_position(pcs, &pen);
        // Pen to device under the user-unit CTM, then device to PCL units under the PCL CTM. The
        // first transform must come before pcl_set_ctm replaces the CTM it needs.
        if ((code = kq_transform(pcs->pgs, pen.x, pen.y, &dev)) < 0 || (code = pcl_set_ctm(pcs, true)) < 0 ||
            (code = kq_itransform(pcs->pgs, dev.x, dev.y, &pd)) < 0)
            return code;
        // std::round takes halves away from zero, so -2.5 becomes -3. The clamp keeps the cast to
        // a 32-bit integer defined.
        pcs->cap_x = static_cast<std::int32_t>(std::clamp(std::round(pd.x), -1073741824.0, 1073741823.0));
        pcs->cap_y = static_cast<std::int32_t>(std::clamp(std::round(pd.y), -1073741824.0, 1073741823.0));
        result = 1;
    }
    pcs->parse_other = nullptr;
    pcs->parse_data = nullptr;
    return result;
}

int pcl_enter_pcl_mode(pcl_args_t* args, pcl_state_t* pcs)
{
    // The pending path is drawn while HP-GL/2 is still in force, before the CTM and the parser
    // hook change.
    int code = hpgl_draw_current_path(pcs, hpgl_rm_vector);
    if (code < 0)
        return code;
    code = rtl_enter_pcl_mode(args, pcs);
    // The pen position became the cursor: an underline goes on from there.
    if (code == 1 && pcs->underline_enabled) {
        pcs->underline_start_x = pcs->cap_x;
        pcs->underline_start_y = pcs->cap_y;
    }
    // The 1 from rtl_enter_pcl_mode is for use in here only; callers see 0 for success.
    return code < 0 ? code : 0;
}

// Leaves HP-GL/2 without an explicit command, so the cursor is not moved. The hook is removed
// first, so PCL parsing is restored even if the drawing fails.
int pcl_implicit_gl2_finish(pcl_state_t* pcs)
{
    pcs->parse_other = nullptr;
    pcs->parse_data = nullptr;
    return hpgl_draw_current_path(pcs, hpgl_rm_vector);
}

// pgls may be null. With draw false the pending path is left undrawn.
int hpgl_end_job(pcl_state_t* pcs, hpgl_parser_state_t* pgls, bool draw)
{
    hpgl_state_t& g = pcs->g;
    if (pgls) {
        // A PE cut off by the end of the job has changed relative_coords for its own use, so the
        // saved value is put back. The command pointer has to be looked at before the parser is
        // initialised again.
        if (pgls->command == &hpgl_PE_def)
            g.relative_coords = g.saved_relative_coords;
        hpgl_process_init(pgls);
        hpgl_args_setup(pgls);
    }
    // Both are released even when HP-GL/2 is not active, as they can outlast the mode.
    hpgl_destroy_label_buffer(pcs);
    hpgl_drop_raster_fill(pcs);
    if (!pcs->parse_other)
        return 0;
    if (draw)
        return pcl_implicit_gl2_finish(pcs);
    pcs->parse_other = nullptr;
    pcs->parse_data = nullptr;
    return 0;
}

// ---- Resets ------------------------------------------------------------------------------

int hpgl_reset_overlay(pcl_state_t* pcs)
{
    hpgl_state_t& g = pcs->g;
    // Most results in this function are ignored; only failures while converting the pen or running
    // PM end it early.
    run_internal(hpgl_AC, pcs, {});
    hpgl_select_font_pri_alt(pcs, 0);
    run_internal(hpgl_AD, pcs, {});
    run_internal(hpgl_SD, pcs, {});
    run_internal(hpgl_CF, pcs, {});
    run_internal(hpgl_DI, pcs, {1, 0});
    g.label_terminator = 3;   // ETX
    g.print_terminator = 0;
    run_internal(hpgl_DV, pcs, {});
    run_internal(hpgl_ES, pcs, {});
    g.label_double_byte = 0;
    g.label_mode_bit1 = 0;
    run_internal(hpgl_LM, pcs, {});
    run_internal(hpgl_LO, pcs, {1});
    if (g.scaling_type != -1 && pcs->pgs) {
        // The pen keeps its place on the page.
        kq_matrix m;
        // The matrix has to describe the old units, so it is computed before scaling_type becomes
        // -1 (no scaling). From then on the position counts in plotter units.
        int code = hpgl_compute_user_units_to_plu_ctm(pcs, &m);
        if (code < 0)
            return code;
        kq_point p;
        if ((code = kq_point_transform(g.pos_x, g.pos_y, &m, &p)) < 0)
            return code;
        g.pos_x = p.x;
        g.pos_y = p.y;
        g.scaling_type = -1;
        if ((code = hpgl_set_ctm(pcs)) < 0)
            return code;
    }
    g.fill_rule = 0;
    int code;
    // Entering and leaving polygon mode empties the polygon buffer.
    if ((code = run_internal(hpgl_PM, pcs, {0})) < 0 || (code = run_internal(hpgl_PM, pcs, {2})) < 0)
        return code;
    g.bitmap_fonts_allowed = 0;
    run_internal(hpgl_SI, pcs, {});
    run_internal(hpgl_SL, pcs, {});
    g.symbol_mode = 0;
    run_internal(hpgl_SS, pcs, {});
    run_internal(hpgl_TR, pcs, {1});
    run_internal(hpgl_TD, pcs, {});
    run_internal(hpgl_MC, pcs, {});
    return 0;
}

// Adds fill, window and line defaults to the overlay reset. Rotation and P1/P2 are left to
// hpgl_IN_implicit, which sets them before and after calling this.
int hpgl_DF(hpgl_parser_state_t*, pcl_state_t* pcs)
{
    int code = hpgl_reset_overlay(pcs);
    if (code < 0)
        return code;
    run_internal(hpgl_FT, pcs, {});
    if ((code = run_internal(hpgl_IW, pcs, {})) < 0)
        return code;
    hpgl_set_line_attribute_defaults(pcs);
    run_internal(hpgl_LA, pcs, {});
    hpgl_set_line_pattern_defaults(pcs);
    if ((code = run_internal(hpgl_RF, pcs, {})) < 0)
        return code;
    run_internal(hpgl_SV, pcs, {0});
    run_internal(hpgl_UL, pcs, {});
    run_internal(hpgl_SB, pcs, {});
    return 0;
}

int hpgl_IN_implicit(pcl_state_t* pcs)
{
    // Cleared before DF, so that every CTM set up during the reset is already without rotation.
    pcs->g.rotation = 0;
    int code = hpgl_DF(nullptr, pcs);
    if (code < 0)
        return code;
    // PS may start a new logical page, so it runs before IP takes P1/P2 from the frame. Called
    // without arguments it has an effect only when the PJL size override is on.
    if (pcs->personality == rtl && (code = run_internal(hpgl_PS, pcs, {})) < 0)
        return code;
    if ((code = run_internal(hpgl_IP, pcs, {})) < 0)
        return code;
    run_internal(hpgl_WU, pcs, {});
    // PU lifts the pen but follows the current absolute or relative mode; PA then selects absolute
    // mode and puts the pen at the origin.
    if ((code = run_internal_reals(hpgl_PU, pcs, {0.0, 0.0})) < 0 ||
        (code = run_internal_reals(hpgl_PA, pcs, {0.0, 0.0})) < 0)
        return code;
    // Drops what the two moves above left in the path.
    return hpgl_clear_current_path(pcs);
}

// ---- Configuration commands ---------------------------------------------------------------

int hpgl_IN(hpgl_parser_state_t*, pcl_state_t* pcs)
{
    if (!pcs->pgs)
        return 0;
    int code = hpgl_IN_implicit(pcs);
    // The colour reset runs only if the state reset succeeded; code keeps whichever failure came
    // first.
    if (code >= 0)
        code = pcl_cid_IN(pcs);
    run_internal(hpgl_CR, pcs, {});
    run_internal(hpgl_WU, pcs, {});
    return code;
}

int hpgl_IP(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    hpgl_state_t& g = pcs->g;
    int32_t p[4];
    int n = 0;
    while (n < 4 && hpgl_arg_int(pcs->memory, pgls, &p[n]))
        ++n;
    // Half a point is no point: the whole command is ignored.
    if (n == 1 || n == 3)
        return 0;
    if (!pcs->pgs)
        return 0;
    // Lines already collected belong to the old P1/P2 and must be drawn before these move.
    int code = hpgl_draw_current_path(pcs, hpgl_rm_vector);
    if (code < 0)
        return code;
    int box[4];
    if ((code = hpgl_picture_frame_coords(pcs, box)) < 0)
        return code;
    if (n == 0) {
        g.p1_x = box[0], g.p1_y = box[1];
        g.p2_x = box[2], g.p2_y = box[3];
    } else if (n == 2) {
        // P2 follows P1 at the same distance, so it is moved while P1 still has its old value.
        // With P1 (0,0) and P2 (1000,800), new numbers 100,50 give P2 (1100,850).
        g.p2_x += p[0] - g.p1_x;
        g.p2_y += p[1] - g.p1_y;
        g.p1_x = p[0], g.p1_y = p[1];
    } else {
        g.p1_x = p[0], g.p1_y = p[1];
        g.p2_x = p[2], g.p2_y = p[3];
    }
    // Scaling divides by the distance from P1 to P2, so it must not be zero on either axis: 500
    // and 500 become 500 and 501.
    if (g.p2_x == g.p1_x)
        g.p2_x = g.p1_x + 1;
    if (g.p2_y == g.p1_y)
        g.p2_y = g.p1_y + 1;
    return hpgl_set_ctm(pcs);
}

// Percentages of the picture frame. In a frame from (0,0) to (10000,8000), 25,50 gives P1
// (2500,4000); with two numbers IP then moves P2 along.
int hpgl_IR(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    double r[4] = {0, 0, 0, 0};
    int n = 0;
    while (n < 4 && hpgl_arg_c_real(pcs->memory, pgls, &r[n]))
        ++n;
    if (n == 1 || n == 3 || !pcs->pgs)
        return 0;
    int box[4];
    int code = hpgl_picture_frame_coords(pcs, box);
    if (code < 0)
        return code;
    // Computed in double and clamped before the cast, so large percentages cannot overflow the
    // integer.
    auto at = [](double lo, double hi, double pct) {
        return static_cast<int32_t>(std::clamp(std::trunc(lo + (hi - lo) * pct / 100.0), -2147483647.0, 2147483647.0));
    };
    hpgl_parser_state_t args{};
    hpgl_args_setup(&args);
    hpgl_args_add_int(&args, at(box[0], box[2], r[0]));
    hpgl_args_add_int(&args, at(box[1], box[3], r[1]));
    if (n == 4) {
        hpgl_args_add_int(&args, at(box[0], box[2], r[2]));
        hpgl_args_add_int(&args, at(box[1], box[3], r[3]));
    }
    return hpgl_IP(&args, pcs);
}

// Takes no numbers or four; any other count is ignored and the old window stays.
int hpgl_IW(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    hpgl_state_t& g = pcs->g;
    double w[4];
    int n = 0;
    while (n < 4 && hpgl_arg_units(pcs->memory, pgls, &w[n]))
        ++n;
    if (n != 0 && n != 4)
        return 0;
    if (pcs->pgs) {
        // The old window still applies to what has been collected so far, so that is drawn first.
        int code = hpgl_draw_current_path(pcs, hpgl_rm_vector);
        if (code < 0)
            return code;
    }
    if (n == 0) {
        g.window_active = 0;
        g.window_in_plu = 0;
    } else {
        g.window_xmin = w[0], g.window_ymin = w[1], g.window_xmax = w[2], g.window_ymax = w[3];
        g.window_active = 1;
    }
    return 0;
}

int hpgl_SC(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    hpgl_state_t& g = pcs->g;
    if (!pcs->pgs)
        return 0;
    // 1. Where the pen and the anchor corner are on the page.
    kq_point pen_dev, anchor_dev;
    int code;
    // The anchor corner can use kq_transform directly because pen_to_device has just set the
    // user-unit CTM.
    if ((code = pen_to_device(pcs, g.pos_x, g.pos_y, &pen_dev)) < 0 ||
        (code = kq_transform(pcs->pgs, g.anchor_corner_x, g.anchor_corner_y, &anchor_dev)) < 0)
        return code;
    // 2. The numbers.
    double v[4];
    int n = 0;
    while (n < 4 && hpgl_arg_c_real(pcs->memory, pgls, &v[n]))
        ++n;
    int type = -1;
    // New values are gathered in locals and stored only once all of them are accepted, so a
    // rejected command leaves the old scaling intact.
    double xmin = g.scaling_params.xmin, ymin = g.scaling_params.ymin;
    double xmax = g.scaling_params.xmax, ymax = g.scaling_params.ymax;
    double fx = g.factor_x, fy = g.factor_y;
    float left = g.left, bottom = g.bottom;
    if (n == 0) {
        // Scaling off: a window given in user units is kept in plotter units.
        if (!g.window_in_plu) {
            // Uses the old scaling, which is still stored at this point.
            kq_matrix m;
            if ((code = hpgl_compute_user_units_to_plu_ctm(pcs, &m)) < 0)
                return code;
            kq_point a, b;
            if (kq_point_transform(g.window_xmin, g.window_ymin, &m, &a) >= 0 &&
                kq_point_transform(g.window_xmax, g.window_ymax, &m, &b) >= 0) {
                // Scaling may mirror an axis, so the corners are sorted again after the transform.
                g.window_xmin = std::min(a.x, b.x), g.window_ymin = std::min(a.y, b.y);
                g.window_xmax = std::max(a.x, b.x), g.window_ymax = std::max(a.y, b.y);
            }
            // Keeps a second SC without numbers from converting the same window twice.
            g.window_in_plu = 1;
        }
    } else if (n != 4) {
        return 0;
    } else {
        type = 0;
        // The type is optional; when it is missing, type stays 0.
        hpgl_arg_c_int(pcs->memory, pgls, &type);
        switch (type) {
        case 0:
        case 1:
            // The numbers come as xmin, xmax, ymin, ymax. An empty range would mean dividing by
            // zero.
            if (v[0] == v[1] || v[2] == v[3])
                return 0;
            xmin = v[0], xmax = v[1], ymin = v[2], ymax = v[3];
            if (type == 1) {
                double l = 50.0, b = 50.0;
                // Left and bottom are percentages, 50 each by default. If left is given, bottom is
                // required, and either one outside 0 to 100 makes the command ignored.
                if (hpgl_arg_c_real(pcs->memory, pgls, &l)) {
                    if (l < 0 || l > 100 || !hpgl_arg_c_real(pcs->memory, pgls, &b) || b < 0 || b > 100)
                        return 0;
                }
                left = static_cast<float>(l), bottom = static_cast<float>(b);
            }
            break;
        case 2:
            // Here the second and fourth numbers are factors per unit, not maxima, and zero would
            // give a CTM without an inverse.
            if (v[1] == 0 || v[3] == 0)
                return 0;
            xmin = v[0], fx = v[1], ymin = v[2], fy = v[3];
            break;
        default:
            return 0;
        }
    }
    // 4. Store and bring the pen and the anchor corner back onto their places.
    if ((code = hpgl_draw_current_path(pcs, hpgl_rm_vector)) < 0)
        return code;
    g.scaling_params.xmin = xmin, g.scaling_params.ymin = ymin;
    g.scaling_params.xmax = xmax, g.scaling_params.ymax = ymax;
    g.factor_x = fx, g.factor_y = fy;
    g.left = left, g.bottom = bottom;
    g.scaling_type = type;
    // With P1 (0,0), P2 (1000,1000) and no rotation, a pen at (500,500) plotter units reads (5,5)
    // after SC 0,10,0,10: same place, new numbers.
    if ((code = device_to_units(pcs, &pen_dev, &g.pos_x, &g.pos_y)) < 0 ||
        (code = device_to_units(pcs, &anchor_dev, &g.anchor_corner_x, &g.anchor_corner_y)) < 0)
        return code;
    hpgl_update_carriage_return_pos(pcs);
    return 0;
}

int hpgl_RO(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    hpgl_state_t& g = pcs->g;
    if (!pcs->pgs)
        return 0;
    kq_point pen_dev;
    // Taken before the rotation changes, as the pen keeps its place on the page and only its
    // coordinates change.
    int code = pen_to_device(pcs, g.pos_x, g.pos_y, &pen_dev);
    if (code < 0)
        return code;
    int angle = 0;
    // Without a number the angle stays 0, which turns rotation off. Only multiples of 90 from 0 to
    // 270 are accepted.
    hpgl_arg_c_int(pcs->memory, pgls, &angle);
    if (angle != 0 && angle != 90 && angle != 180 && angle != 270)
        return 0;
    if (angle == g.rotation)
        return 0;
    if ((code = hpgl_draw_current_path(pcs, hpgl_rm_vector)) < 0)
        return code;
    g.rotation = angle;
    if ((code = device_to_units(pcs, &pen_dev, &g.pos_x, &g.pos_y)) < 0)
        return code;
    hpgl_update_carriage_return_pos(pcs);
    return 0;
}

namespace {

// BP's phase: a kind 1 has been read and its quoted name is being skipped.
constexpr int bp_name = 1;        // looking for the opening quote
// A separate bit added to bp_name: inside the quotes the phase is 3, so BP's test for bp_name
// still holds when a cut name is resumed.
constexpr int bp_in_name = 2;     // inside the quotes

// Skips the name after a kind 1: spaces, then a quoted string (an ESC ends
// it unread).  1 when done, 0 when the buffer ended first (the phase says
// where).
int bp_skip_name(hpgl_parser_state_t* pgls)
{
    for (;;) {
        const int c = hpgl_raw_peek(pgls);
        if (c == hpgl_raw_end)
            return 0;
        // The argument data is over, so there is no name left to skip; unlike the end of the
        // buffer, this does not ask for more.
        if (c == hpgl_raw_no_input)
            return 1;
        if (pgls->phase & bp_in_name) {
            if (c == 0x1b)
                return 1;
            hpgl_raw_take(pgls);
            if (c == '"')
                return 1;
            continue;
        }
        if (c == ' ') {
            hpgl_raw_take(pgls);
            continue;
        }
        if (c != '"')
            return 1;   // no name
        hpgl_raw_take(pgls);
        pgls->phase |= bp_in_name;
    }
}

}  // namespace

// For a name such as "Job" the phase goes from 1 to 3 at the opening quote, the letters are taken
// one by one, and the closing quote brings it back to 0.
int hpgl_BP(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    // Kind/value pairs; their values have no effect here.  The list is
    // bounded by the parser's argument list like every other.
    for (;;) {
        if (pgls->phase & bp_name) {
            if (!bp_skip_name(pgls))
                return hpgl_cut_code;
            pgls->phase = 0;
            // Cleared together with the phase so that the pairs after the name are still read.
            pgls->done = false;
            hpgl_args_reset_group(pgls);
            continue;
        }
        int32_t kind;
        if (!hpgl_arg_int(pcs->memory, pgls, &kind))
            break;
        if (kind == 1) {
            pgls->phase = bp_name;
            continue;
        }
        int32_t value;
        if (!hpgl_arg_int(pcs->memory, pgls, &value))
            break;
        hpgl_args_reset_group(pgls);
    }
    // Beginning a plot initialises HP-GL/2, whether or not pairs were given.
    return run_internal(hpgl_IN, pcs, {});
}

namespace {
// CO relies on a fresh command starting with phase 0, so co_start has to be 0.
constexpr int co_start = 0, co_quoted = 1, co_unquoted = 2;
}

// Takes characters raw, one at a time, and keeps its state in pgls->phase, so a comment may be
// split over several buffers.
int hpgl_CO(hpgl_parser_state_t* pgls, pcl_state_t*)
{
    for (;;) {
        const int ch = hpgl_raw_peek(pgls);
        if (ch < 0)
            return ch == hpgl_raw_end ? hpgl_cut_code : 0;
        hpgl_raw_take(pgls);
        switch (pgls->phase) {
        case co_start:
            if (ch == ' ')
                break;
            // The first character that is not a space decides the form. In "a;b" with quotes the
            // semicolon is part of the comment; without quotes it ends it.
            pgls->phase = ch == '"' ? co_quoted : co_unquoted;
            if (ch == ';')
                return 0;   // an empty comment
            break;
        case co_quoted:
            if (ch == '"' || ch == '\\')
                return 0;
            break;
        case co_unquoted:
            if (ch == ';')
                return 0;
            break;
        default:
            errprintf_nomem("HPGL CO automata is in an unknown state\n");
            return 0;
        }
    }
}

int hpgl_EC(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    // The arguments have no effect but are still read, so that they are not left over for the
    // parser.
    while (hpgl_arg(pcs->memory, pgls)) {
    }
    return 0;
}
int hpgl_RP(hpgl_parser_state_t* pgls, pcl_state_t* pcs) { return hpgl_EC(pgls, pcs); }

int hpgl_PG(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    // The command is registered for both modes, so this test is what limits it to RTL.
    if (pcs->personality != rtl)
        return 0;
    int code = hpgl_draw_current_path(pcs, hpgl_rm_vector);
    if (code < 0)
        return code;
    const bool param = hpgl_arg(pcs->memory, pgls) != nullptr;
    // The flag is read after the path has been drawn, since drawing may put the first marks on the
    // page. Any argument ejects even an empty page.
    if (pcs->have_page || param)
        return pcl_do_FF(pcs);
    return 0;
}

int hpgl_PS(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    // The size cannot change once the page has marks on it.
    if (pcs->personality != rtl || pcs->have_page)
        return 0;
    double length = 0, width = 0;
    const char* override_on = pcs->pjls ? pjl_proc_get_envvar(pcs->pjls, "plotsizeoverride") : nullptr;
    // With the override on, the sizes come from the PJL variables and the command's own numbers
    // are not read; a missing variable counts as 0 and so gives no page.
    if (override_on && pjl_proc_compare(pcs->pjls, override_on, "on") == 0) {
        const char* v1 = pjl_proc_get_envvar(pcs->pjls, "plotsize1");
        const char* v2 = pjl_proc_get_envvar(pcs->pjls, "plotsize2");
        length = v1 ? pjl_proc_vartof(pcs->pjls, v1) : 0;
        width = v2 ? pjl_proc_vartof(pcs->pjls, v2) : 0;
    } else {
        if (!hpgl_arg_c_real(pcs->memory, pgls, &length))
            return 0;
        // One number alone asks for a square page.
        if (!hpgl_arg_c_real(pcs->memory, pgls, &width))
            width = length;
    }
    // Plotter units to centipoints. A size that gives no page, or one beyond
    // what the page code can hold, is ignored.
    const double height_cp = std::trunc(length * 7.086614173228346);
    // The factor is 7200/1016, centipoints per plotter unit: 10000 units give 70866.14, truncated
    // to 70866.
    const double width_cp = std::trunc(width * 7.086614173228346);
    // Written as a negated test so that a NaN, which fails every comparison, is rejected too.
    if (!(height_cp >= 1 && width_cp >= 1 && height_cp <= hpgl_max_plot_size_cp && width_cp <= hpgl_max_plot_size_cp))
        return 0;
    // Width goes first, then height: the command's first number, the length, becomes the page
    // height.
    pcs->plot_size_paper = {static_cast<std::int32_t>(width_cp), static_cast<std::int32_t>(height_cp), 0, 0};
    return new_logical_page(pcs, 0, &pcs->plot_size_paper, false, false);
}

}  // namespace corvane
