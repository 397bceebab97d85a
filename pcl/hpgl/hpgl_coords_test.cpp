// HP-GL/2 state, resets, the coordinate systems and path building, on a
// real interpreter instance with a recording device.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/clip/clip_path.h"
#include "base/path/path.h"
#include "base/path/path_enum.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "pcl/hpgl/hpgl_commands.h"
#include "pcl/hpgl/hpgl_coords.h"
#include "pcl/hpgl/hpgl_draw.h"
#include "pcl/hpgl/hpgl_lineattrs.h"
#include "pcl/hpgl/hpgl_reset.h"
#include "pcl/pcl_xfm.h"
#include "pcl/testing/hpgl_fixture.h"

namespace corvane::testing {
namespace {

std::string& calls()
{
    static std::string log;
    return log;
}
void record(const char* mnemonic, const hpgl_parser_state_t* pgls)
{
    if (!calls().empty())
        calls() += "; ";
    calls() += mnemonic;
    for (int i = 0; i < pgls->arg_count; ++i)
        calls() += " " + std::to_string(pgls->args[i].v.i);
}

using hpgl_coords_test = hpgl_instance_fixture;

TEST_F(hpgl_coords_test, DefaultsAfterTheInitialReset)
{
    const hpgl_state_t& g = pcs->g;
    EXPECT_EQ(g.lost_mode, 1);
    EXPECT_EQ(g.picture_frame.width, static_cast<int>(pcs->xfm_state.lp_size_x));
    EXPECT_EQ(g.picture_frame.height, static_cast<int>(pcs->xfm_state.lp_size_y) - 2 * pcs->margins.top);
    EXPECT_EQ(g.picture_frame.anchor_x, pcs->margins.left);
    EXPECT_EQ(g.picture_frame.anchor_y, pcs->margins.top);
    EXPECT_EQ(g.scaling_type, -1);
    EXPECT_EQ(g.selected_pen, 1);
    EXPECT_EQ(g.pen_state, hpgl_pen_up);
    ASSERT_NE(g.polygon_buffer, nullptr);
    EXPECT_TRUE(kx_path_is_void(g.polygon_buffer));
}

// A plot that changes nearly everything, then ESC E: every value is back at
// its default (the implicit IN ran, the polygon buffer is empty).
TEST_F(hpgl_coords_test, PrinterResetRestoresThePlotDefaults)
{
    hpgl_state_t& g = pcs->g;
    ASSERT_EQ(feed("\033E\033%0BIP100,100,2000,3000;SC0,10,0,10;IW0,0,5,5;RO90;SP3;PA3,3;PD4,4;LT4,8,1;"
                   "LA1,4,2,3,3,7;WU1;PW2;FT3,50,45;SV1,30;AC5,5;TR0;MC1,136;SM*;PM0;PA6,6;PD7,7;PM1;"
                   "RF1,2,2,1,0,0,1;"),
              0);
    // The plot did change them (and stays in polygon mode).
    ASSERT_EQ(g.scaling_type, 0);
    ASSERT_EQ(g.rotation, 90);
    ASSERT_EQ(g.window_active, 1);
    ASSERT_EQ(g.fill.type, 3);
    ASSERT_EQ(g.line_type.is_solid, 0);
    ASSERT_EQ(g.polygon_mode, 1);
    ASSERT_EQ(g.symbol_mode, '*');
    ASSERT_EQ(pcs->logical_op, 136);
    g.fill_rule = 1;

    ASSERT_EQ(feed("\033E"), 0);
    EXPECT_EQ(pcs->parse_other, nullptr);
    EXPECT_EQ(g.scaling_type, -1);
    EXPECT_EQ(g.rotation, 0);
    EXPECT_NEAR(g.p1_x, 0, 15);
    EXPECT_NEAR(g.p1_y, 0, 15);
    EXPECT_NEAR(g.p2_x, g.picture_frame.width * hpgl_cp_to_plu, 15);
    EXPECT_NEAR(g.p2_y, g.picture_frame.height * hpgl_cp_to_plu, 15);
    EXPECT_EQ(g.window_active, 0);
    EXPECT_EQ(g.pen_state, hpgl_pen_up);
    EXPECT_EQ(g.pos_x, 0);
    EXPECT_EQ(g.pos_y, 0);
    EXPECT_EQ(g.relative_coords, 0);
    EXPECT_EQ(g.selected_pen, 1);
    EXPECT_EQ(g.line_type.is_solid, 1);
    EXPECT_EQ(g.line_type.pattern_length, 4.0f);
    EXPECT_EQ(g.line_type.pattern_length_relative, 0);
    EXPECT_EQ(g.line_type.pattern_offset, 0.0f);
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(g.fixed_line_type[i].count, hpgl_fixed_pats[i].count);
        EXPECT_EQ(g.adaptive_line_type[i].count, hpgl_adaptive_pats[i].count);
        for (int k = 0; k < hpgl_fixed_pats[i].count; ++k)
            EXPECT_EQ(g.fixed_line_type[i].gap[k], hpgl_fixed_pats[i].gap[k]);
    }
    EXPECT_EQ(g.line_end, 1);
    EXPECT_EQ(g.line_join, 1);
    EXPECT_EQ(g.miter_limit, 5.0f);
    EXPECT_EQ(g.pen_width_relative, 0);
    for (int pen : {0, 1})
        EXPECT_EQ(hpgl_get_pen_width(pcs, pen), hpgl_default_pen_width);
    EXPECT_EQ(g.fill.type, 1);
    EXPECT_EQ(g.fill.hatch_spacing, 0.0f);
    EXPECT_EQ(g.fill.hatch_angle, 0.0f);
    EXPECT_EQ(g.fill.shading, 100);
    EXPECT_EQ(g.fill.raster_fill_index, 1);
    EXPECT_EQ(g.fill.use_pen, 0);
    EXPECT_EQ(g.fill.pattern_type, 1);
    EXPECT_EQ(g.fill.pattern_id, 0);
    EXPECT_EQ(g.screen.type, 0);
    EXPECT_EQ(g.fill_rule, 0);
    EXPECT_EQ(g.anchor_corner_x, 0);
    EXPECT_EQ(g.anchor_corner_y, 0);
    EXPECT_EQ(g.source_transparent, 1);
    EXPECT_EQ(pcs->logical_op, 252);
    EXPECT_EQ(g.symbol_mode, 0);
    EXPECT_EQ(g.polygon_mode, 0);
    EXPECT_TRUE(kx_path_is_void(g.polygon_buffer));
}

// The overlay reset puts back what an overlay must not inherit from the
// page's plot, and keeps the frame set-up, the window and the pen.
TEST_F(hpgl_coords_test, OverlayReset)
{
    hpgl_state_t& g = pcs->g;
    ASSERT_EQ(feed("\033E\033%0BIP0,0,1016,1016;SC0,100,0,100;IW10,10,90,90;SP0;PA50,50;AC5,5;TR0;MC1,136;SM*;"
                   "PM0;PA60,60;PD70,70;\033%0A"),
              0);
    ASSERT_EQ(g.polygon_mode, 1);
    g.fill_rule = 1;
    const double p2x = g.p2_x, wxmax = g.window_xmax;
    ASSERT_EQ(g.selected_pen, 0);
    hpgl_do_reset(pcs, pcl_reset_overlay);
    // Scaling off, the pen where it was on the page: user (70,70) is plotter
    // unit 711.2 with P1 at 0 and P2 at 1016 over 0..100.
    EXPECT_EQ(g.scaling_type, -1);
    EXPECT_NEAR(g.pos_x, 711.2, 1e-3);
    EXPECT_NEAR(g.pos_y, 711.2, 1e-3);
    EXPECT_EQ(g.polygon_mode, 0);
    EXPECT_EQ(g.fill_rule, 0);
    EXPECT_EQ(g.anchor_corner_x, 0);
    EXPECT_EQ(g.source_transparent, 1);
    EXPECT_EQ(pcs->logical_op, 252);
    EXPECT_EQ(g.symbol_mode, 0);
    // Untouched.
    EXPECT_EQ(g.p2_x, p2x);
    EXPECT_EQ(g.window_active, 1);
    EXPECT_EQ(g.window_xmax, wxmax);
    EXPECT_EQ(g.selected_pen, 0);
}

// A polygon recorded inside a called macro is still in the buffer after the
// call returns and FP fills it.
TEST_F(hpgl_coords_test, PolygonRecordedInACalledMacro)
{
    hpgl_state_t& g = pcs->g;
    ASSERT_EQ(feed("\033E\033&f5Y\033&f0X\033%0BSC0,10,0,10;PM0;PA1,1;PD9,1,9,9,1,9;PM2;\033%0A\033&f1X"
                   "\033&f3X"),
              0);
    EXPECT_EQ(g.scaling_type, -1);   // the call's other changes are undone
    ASSERT_FALSE(kx_path_is_void(g.polygon_buffer));
    EXPECT_FALSE(pcs->have_page);
    ASSERT_EQ(feed("\033%0BFP;\033%0A"), 0);
    EXPECT_TRUE(pcs->have_page);
}

// PA0,0 is the frame's lower-left corner, 1016 plotter units an inch; RO90
// moves the origin to the lower-right with x up the page.
TEST_F(hpgl_coords_test, PlotterUnitsOnThePage)
{
    const auto& f = pcs->g.picture_frame;
    const kq_point origin = device_of(0, 0);
    const kq_point lower_left = device_of_pcl(f.anchor_x, f.anchor_y + f.height);
    EXPECT_NEAR(origin.x, lower_left.x, 1.0);
    EXPECT_NEAR(origin.y, lower_left.y, 1.0);
    const kq_point inch = device_of(1016, 0);
    const kq_point pcl_inch = device_of_pcl(f.anchor_x + 7200, f.anchor_y + f.height);
    EXPECT_NEAR(inch.x - origin.x, pcl_inch.x - lower_left.x, 1e-3 * std::fabs(pcl_inch.x - lower_left.x));
    EXPECT_NEAR(inch.y, origin.y, 1e-6);
    // y runs up the page.
    EXPECT_LT(device_of(0, 1016).y, origin.y);

    pcs->g.rotation = 90;
    const kq_point o90 = device_of(0, 0);
    const kq_point lower_right = device_of_pcl(f.anchor_x + f.width, f.anchor_y + f.height);
    EXPECT_NEAR(o90.x, lower_right.x, 1.0);
    EXPECT_NEAR(o90.y, lower_right.y, 1.0);
    const kq_point up = device_of(1016, 0);
    EXPECT_NEAR(up.x, o90.x, 1e-3);
    EXPECT_NEAR(o90.y - up.y, pcl_inch.x - lower_left.x, 1.0);
}

TEST_F(hpgl_coords_test, UserUnitScaling)
{
    hpgl_state_t& g = pcs->g;
    g.p1_x = 0, g.p1_y = 0, g.p2_x = 2000, g.p2_y = 1000;
    g.scaling_params = {0, 0, 100, 100};
    struct Case {
        int type;
        float left, bottom;
        double factor;
        kq_point low, high;   // (0,0) and (100,100) in plotter units
    };
    const Case cases[] = {
        {1, 50, 50, 0, {500, 0}, {1500, 1000}},    // isotropic, centred
        {1, 0, 0, 0, {0, 0}, {1000, 1000}},        // isotropic at the left
        {0, 50, 50, 0, {0, 0}, {2000, 1000}},      // anisotropic
        {2, 0, 0, 3, {0, 0}, {300, 300}},          // point factor
        {-1, 0, 0, 0, {0, 0}, {100, 100}},         // off
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        g.scaling_type = c.type, g.left = c.left, g.bottom = c.bottom, g.factor_x = g.factor_y = c.factor;
        kq_matrix m;
        ASSERT_EQ(hpgl_compute_user_units_to_plu_ctm(pcs, &m), 0);
        kq_point lo, hi;
        kq_point_transform(0, 0, &m, &lo);
        kq_point_transform(100, 100, &m, &hi);
        EXPECT_NEAR(lo.x, c.low.x, 1e-6);
        EXPECT_NEAR(lo.y, c.low.y, 1e-6);
        EXPECT_NEAR(hi.x, c.high.x, 1e-6);
        EXPECT_NEAR(hi.y, c.high.y, 1e-6);
    }
    // Equal limits give a zero scale, not a division by zero.
    g.scaling_type = 0;
    g.scaling_params = {5, 5, 5, 5};
    kq_matrix m;
    ASSERT_EQ(hpgl_compute_user_units_to_plu_ctm(pcs, &m), 0);
    EXPECT_EQ(m.xx, 0.0f);
    EXPECT_TRUE(std::isfinite(m.tx));
}

TEST_F(hpgl_coords_test, ArcsChordsAndClosing)
{
    struct Case {
        double sweep, chord;
        std::size_t points;   // arc points (the arc's move replaces the pen's)
        bool closed;
    };
    const Case cases[] = {
        {90, 5, 19, false},   {90, 2, 19, false},   {90, -3, 19, false},
        {320, 200, 3, false}, {360, 5, 73, true},   {359.99995, 5, 73, true},
        {359.9, 5, 73, false}, {-90, 5, 19, false}, {0, 5, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.sweep << " chord " << c.chord);
        hpgl_clear_current_path(pcs);
        pcs->g.pos_x = pcs->g.pos_y = 0;
        ASSERT_EQ(hpgl_add_arc_to_path(pcs, 0, 0, 1000, 0, c.sweep, c.chord, true, hpgl_pen_down, true), 0);
        const std::string e = elements();
        ASSERT_GE(e.size(), 2u);
        // The arc's move, then lines (and a close).
        EXPECT_EQ(e.substr(0, 2), "ML");
        EXPECT_EQ(e.size() - (c.closed ? 1 : 0), c.points) << e;
        EXPECT_EQ(e.back() == 'Z', c.closed) << e;
        EXPECT_EQ(pcs->g.have_drawn_in_path, 1);
    }
    // A sweep of many turns is bounded.
    hpgl_clear_current_path(pcs);
    ASSERT_EQ(hpgl_add_arc_to_path(pcs, 0, 0, 10, 0, 1e12, 5, true, hpgl_pen_up, true), 0);
}

TEST_F(hpgl_coords_test, ThreePointArcs)
{
    struct Case {
        const char* what;
        double sx, sy, ix, iy, ex, ey;
        std::size_t points;   // after the pen's move
        int side;             // sign of y of the middle point: +1 above, -1 below, 0 not checked
    };
    const Case cases[] = {
        {"clockwise", 0, 0, 10, 10, 20, 0, 37, 1},
        {"counter-clockwise", 0, 0, 10, -10, 20, 0, 37, -1},
        {"collinear, intermediate between", 0, 0, 5, 5, 10, 10, 3, 0},
        {"collinear, intermediate below both", 5, 5, 0, 0, 10, 10, 2, 0},
        {"all three equal", 3, 3, 3, 3, 3, 3, 1, 0},
        {"start equals intermediate", 3, 3, 3, 3, 9, 9, 2, 0},
        {"start equals end: full circle", 0, 0, 10, 0, 0, 0, 73, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hpgl_clear_current_path(pcs);
        pcs->g.pos_x = c.sx, pcs->g.pos_y = c.sy;
        ASSERT_EQ(hpgl_add_arc_3point_to_path(pcs, c.sx, c.sy, c.ix, c.iy, c.ex, c.ey, 5, hpgl_pen_down), 0);
        std::vector<kq_point> pts;
        std::string e = elements(&pts);
        if (!e.empty() && e.back() == 'Z') {
            e.pop_back();
            pts.pop_back();
        }
        EXPECT_EQ(e.size() - 1, c.points) << e;
        if (c.side) {
            const kq_point& mid = pts[1 + c.points / 2];
            EXPECT_NEAR(mid.x, 10, 0.2);
            EXPECT_NEAR(mid.y, 10 * c.side, 0.2);
            EXPECT_NEAR(pts.back().x, c.ex, 0.05);
            EXPECT_NEAR(pts.back().y, c.ey, 0.05);
        }
    }
}

TEST_F(hpgl_coords_test, PointsBezierAndPolygonBuffer)
{
    hpgl_state_t& g = pcs->g;
    ASSERT_EQ(hpgl_add_point_to_path(pcs, 100, 100, hpgl_plot_draw_absolute, true), 0);
    ASSERT_EQ(hpgl_add_point_to_path(pcs, 50, -20, hpgl_plot_draw_relative, true), 0);
    EXPECT_DOUBLE_EQ(g.pos_x, 150);
    EXPECT_DOUBLE_EQ(g.pos_y, 80);
    ASSERT_EQ(hpgl_add_bezier_to_path(pcs, 150, 80, 10, 10, 20, 20, 0, 0, hpgl_pen_down), 0);
    EXPECT_EQ(elements(), "MLLLC");
    ASSERT_EQ(hpgl_close_path(pcs), 0);   // the pen is back at the start: closed
    EXPECT_EQ(elements(), "MLLLCZ");
    ASSERT_EQ(hpgl_copy_current_path_to_polygon_buffer(pcs), 0);
    hpgl_clear_current_path(pcs);
    EXPECT_EQ(elements(), "");
    ASSERT_EQ(hpgl_copy_polygon_buffer_to_current_path(pcs), 0);
    EXPECT_EQ(elements(), "MLLLCZ");
    // A pen-up Bezier only moves the pen.
    hpgl_clear_current_path(pcs);
    ASSERT_EQ(hpgl_add_bezier_to_path(pcs, 0, 0, 1, 1, 2, 2, 30, 40, hpgl_pen_up), 0);
    EXPECT_EQ(elements(), "M");
    EXPECT_DOUBLE_EQ(g.pos_x, 30);
    // The PCL cursor position as a pen move.
    hpgl_clear_current_path(pcs);
    const auto& f = g.picture_frame;
    kq_point pcl_pt = {0, 0};
    // The print-direction origin maps to the frame's upper-left corner
    // less its anchor: its plotter y is the frame height plus the top anchor.
    ASSERT_EQ(hpgl_add_pcl_point_to_path(pcs, &pcl_pt), 0);
    EXPECT_NEAR(g.pos_x, -f.anchor_x * hpgl_cp_to_plu, 1.0);
    EXPECT_NEAR(g.pos_y, (f.height + f.anchor_y) * hpgl_cp_to_plu, 1.0);
}

TEST_F(hpgl_coords_test, ResetsAndCopies)
{
    hpgl_state_t& g = pcs->g;
    hpgl_command_observer = record;
    // A printer reset: pen 1 up at (0, 0), empty polygon buffer.
    g.selected_pen = 4, g.pen_state = hpgl_pen_down, g.pos_x = 5, g.pos_y = 6, g.scaling_type = 0;
    ASSERT_EQ(hpgl_add_point_to_path(pcs, 1, 1, hpgl_plot_draw_absolute, true), 0);
    ASSERT_EQ(hpgl_copy_current_path_to_polygon_buffer(pcs), 0);
    ASSERT_FALSE(kx_path_is_void(g.polygon_buffer));
    calls().clear();
    hpgl_do_reset(pcs, pcl_reset_printer);
    EXPECT_EQ(g.selected_pen, 1);
    EXPECT_EQ(g.pen_state, hpgl_pen_up);
    EXPECT_EQ(g.pos_x, 0);
    EXPECT_EQ(g.pos_y, 0);
    EXPECT_EQ(g.scaling_type, -1);
    EXPECT_TRUE(kx_path_is_void(g.polygon_buffer));
    EXPECT_EQ(elements(), "");
    // IN ran: P1/P2 at the frame's corners, no window.
    const auto expect_p1p2_on_frame = [&] {
        // Within a device pixel (14 plotter units at 72 dpi).
        EXPECT_NEAR(g.p1_x, 0, 15);
        EXPECT_NEAR(g.p1_y, 0, 15);
        EXPECT_NEAR(g.p2_x, g.picture_frame.width * hpgl_cp_to_plu, 15);
        EXPECT_NEAR(g.p2_y, g.picture_frame.height * hpgl_cp_to_plu, 15);
        EXPECT_EQ(g.window_active, 0);
        EXPECT_EQ(g.polygon_mode, 0);
    };
    expect_p1p2_on_frame();

    // A page-size change: defaults for the new frame without IN.
    g.scaling_type = 1, g.pen_state = hpgl_pen_down, g.pos_x = 9, g.selected_pen = 3;
    g.picture_frame.width = 1;
    g.p1_x = 123, g.p2_y = 7, g.window_active = 1, g.polygon_mode = 1;
    hpgl_do_reset(pcs, hpgl_reset_page_size);
    expect_p1p2_on_frame();
    EXPECT_EQ(g.scaling_type, -1);
    EXPECT_EQ(g.pen_state, hpgl_pen_up);
    EXPECT_EQ(g.pos_x, 0);
    EXPECT_EQ(g.selected_pen, 3);
    EXPECT_EQ(g.picture_frame.width, static_cast<int>(pcs->xfm_state.lp_size_x));

    // Through the page code: a new paper size runs the same reset.
    g.scaling_type = 1;
    g.p1_x = 123, g.p2_y = 7, g.window_active = 1, g.polygon_mode = 1;
    pcl_args_t a{};
    a.value.type = pcv_int;
    a.value.i = 26;   // A4
    const pcl_command_definition_t* size_cmd = pcl_get_command_definition(
        &static_cast<pcl_interp_instance_t*>(inst)->pst, '&', 'l', 'A');
    ASSERT_NE(size_cmd, nullptr);
    ASSERT_GE(size_cmd->proc(&a, pcs), 0);
    EXPECT_EQ(g.scaling_type, -1);
    expect_p1p2_on_frame();

    EXPECT_EQ(env.take_err().find("PCL reset"), std::string::npos);
    hpgl_do_reset(pcs, hpgl_reset_picture_frame);
    hpgl_do_reset(pcs, hpgl_reset_plot);
    EXPECT_EQ(env.take_err(), "PCL reset picture frame received\nPCL reset plot received\n");

    // The overlay puts the polygon buffer back: the saved state takes a
    // buffer of its own, and the running one goes after the overlay (the
    // restore then copies the saved state over the running one).
    {
        pcl_state_t saved = *pcs;
        EXPECT_EQ(hpgl_do_copy(&saved, pcs, pcl_copy_before_overlay), 0);
        ASSERT_NE(saved.g.polygon_buffer, nullptr);
        EXPECT_NE(saved.g.polygon_buffer, g.polygon_buffer);
        EXPECT_EQ(hpgl_do_copy(&saved, pcs, pcl_copy_after_overlay), 0);
        g.polygon_buffer = saved.g.polygon_buffer;
    }
    // Through a call the buffer follows the running state.
    pcl_state_t saved = *pcs;
    saved.g.polygon_buffer = nullptr;
    EXPECT_EQ(hpgl_do_copy(&saved, pcs, pcl_copy_before_call), 0);
    EXPECT_EQ(saved.g.polygon_buffer, nullptr);
    EXPECT_EQ(hpgl_do_copy(&saved, pcs, pcl_copy_after_call), 0);
    EXPECT_EQ(saved.g.polygon_buffer, g.polygon_buffer);
}

// The clip is the frame widened by a pixel, cut by the input window (also
// widened) and the printable area.
TEST_F(hpgl_coords_test, ClippingRegion)
{
    hpgl_state_t& g = pcs->g;
    const auto& f = g.picture_frame;
    ASSERT_EQ(hpgl_set_ctm(pcs), 0);
    ASSERT_EQ(hpgl_set_clipping_region(pcs, 0), 0);
    kq_fixed_rect box;
    kx_cpath_outer_box(pcs->pgs->clip_path, &box);
    const kq_point a = device_of_pcl(f.anchor_x, f.anchor_y);
    const kq_point b = device_of_pcl(f.anchor_x + f.width, f.anchor_y + f.height);
    const kq_fixed_rect& pr = pcs->xfm_state.dev_print_rect;
    EXPECT_EQ(box.p.x, std::max<fixed>(static_cast<fixed>(std::floor(std::min(a.x, b.x) - 1)) * 256, pr.p.x));
    EXPECT_EQ(box.q.y, std::min<fixed>(static_cast<fixed>(std::ceil(std::max(a.y, b.y) + 1)) * 256, pr.q.y));

    // An input window of one inch square at the origin, in plotter units.
    g.window_active = 1, g.window_in_plu = 1;
    g.window_xmin = 0, g.window_ymin = 0, g.window_xmax = 1016, g.window_ymax = 1016;
    ASSERT_EQ(hpgl_set_ctm(pcs), 0);
    ASSERT_EQ(hpgl_set_clipping_region(pcs, 0), 0);
    kx_cpath_outer_box(pcs->pgs->clip_path, &box);
    const kq_point lo = device_of(0, 0), hi = device_of(1016, 1016);
    EXPECT_NEAR(box.q.x / 256.0, std::ceil(std::max(lo.x, hi.x) + 1), 1.0);
    EXPECT_NEAR(box.p.y / 256.0, std::floor(std::min(lo.y, hi.y) - 1), 1.0);
    // Render mode 4 leaves the clip alone.
    g.window_xmax = 10;
    ASSERT_EQ(hpgl_set_clipping_region(pcs, 4), 0);
    kq_fixed_rect same;
    kx_cpath_outer_box(pcs->pgs->clip_path, &same);
    EXPECT_EQ(same.q.x, box.q.x);
}

// A zero frame or plot size: the message, a zero-scale CTM, and drawing
// that adds nothing wrong and returns no error.
TEST_F(hpgl_coords_test, ZeroFrameOrPlotSize)
{
    for (int which = 0; which < 2; ++which) {
        SCOPED_TRACE(which);
        hpgl_state_t& g = pcs->g;
        hpgl_do_reset(pcs, pcl_reset_printer);
        env.take_err();
        if (which == 0)
            g.picture_frame.width = 0;
        else
            g.plot_height = 0;
        ASSERT_EQ(hpgl_set_ctm(pcs), 0);
        EXPECT_EQ(env.take_err(), "bad picture frame coordinates\n");
        kq_matrix m;
        kq_currentmatrix(pcs->pgs, &m);
        EXPECT_EQ(m.xx, 0.0f);
        EXPECT_EQ(m.yy, 0.0f);
        EXPECT_EQ(m.xy, 0.0f);
        EXPECT_EQ(m.yx, 0.0f);
        hpgl_clear_current_path(pcs);
        EXPECT_EQ(hpgl_add_point_to_path(pcs, 100, 100, hpgl_plot_draw_absolute, true), 0);
        EXPECT_EQ(hpgl_add_arc_to_path(pcs, 0, 0, 50, 0, 360, 5, false, hpgl_pen_down, true), 0);
        const kq_point p = {10, 10};
        EXPECT_EQ(hpgl_add_pcl_point_to_path(pcs, &p), 0);
        EXPECT_EQ(hpgl_close_path(pcs), 0);
        EXPECT_EQ(hpgl_set_clipping_region(pcs, 0), 0);
        env.take_err();
    }
}

}  // namespace
}  // namespace corvane::testing
