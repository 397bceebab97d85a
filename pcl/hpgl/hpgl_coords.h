// The HP-GL/2 coordinate systems (user units, plotter units, the PCL
// logical page), the clipping to the picture frame and input window, and
// building the current path from points, arcs and Bezier curves while
// keeping the pen position.
#pragma once

#include "base/geom/matrix.h"

namespace corvane {

struct pcl_state_t;

inline constexpr double hpgl_cp_to_plu = 0.1411111111111111;   // 1016 / 7200
inline constexpr double hpgl_plu_to_cp = 7.086614173228346;    // 7200 / 1016
inline constexpr double hpgl_epsilon = 1.0 / 2048;

// Path operations of hpgl_add_point_to_path.
enum hpgl_plot_op : int {
    hpgl_plot_move_absolute = 0,
    hpgl_plot_move_relative = 1,
    hpgl_plot_draw_absolute = 2,
    hpgl_plot_draw_relative = 3,
};
inline constexpr int hpgl_pen_up = 0;
inline constexpr int hpgl_pen_down = 2;

// The picture frame, plot size and pen defaults for the current logical page.
void hpgl_default_coordinate_system(pcl_state_t* pcs);

// CTM for plotter units; hpgl_set_plu_ctm folds positive results to 0.
int hpgl_set_pcl_to_plu_ctm(pcl_state_t* pcs);
int hpgl_set_plu_ctm(pcl_state_t* pcs);
// User units to plotter units for the current scaling.
int hpgl_compute_user_units_to_plu_ctm(const pcl_state_t* pcs, kq_matrix* out);
// CTM for the current units.
int hpgl_set_ctm(pcl_state_t* pcs);
// Clip to the picture frame and the input window (nothing for render mode 4).
int hpgl_set_clipping_region(pcl_state_t* pcs, int render_mode);

void hpgl_get_current_position(const pcl_state_t* pcs, kq_point* pt);
void hpgl_set_current_position(pcl_state_t* pcs, const kq_point* pt);
void hpgl_update_carriage_return_pos(pcl_state_t* pcs);

int hpgl_add_point_to_path(pcl_state_t* pcs, double x, double y, int op, bool set_ctm);
int hpgl_add_bezier_to_path(pcl_state_t* pcs, double x0, double y0, double x1, double y1, double x2, double y2,
                            double x3, double y3, int pen_state);
int hpgl_add_arc_to_path(pcl_state_t* pcs, double center_x, double center_y, double radius, double start_angle,
                         double sweep_angle, double chord_angle, bool start_moveto, int pen_state, bool set_ctm);
int hpgl_add_arc_3point_to_path(pcl_state_t* pcs, double start_x, double start_y, double inter_x, double inter_y,
                                double end_x, double end_y, double chord_angle, int pen_state);
// Moves the pen to a point given in PCL (print-direction) coordinates.
int hpgl_add_pcl_point_to_path(pcl_state_t* pcs, const kq_point* pcl_pt);

int hpgl_close_path(pcl_state_t* pcs);
int hpgl_close_current_path(pcl_state_t* pcs);
int hpgl_clear_current_path(pcl_state_t* pcs);
int hpgl_copy_polygon_buffer_to_current_path(pcl_state_t* pcs);
int hpgl_copy_current_path_to_polygon_buffer(pcl_state_t* pcs);

void hpgl_compute_arc_coords(double radius, double center_x, double center_y, double angle, double* x, double* y);
inline void hpgl_compute_vector_endpoints(double length, double x, double y, double angle, double* ex, double* ey)
{
    hpgl_compute_arc_coords(length, x, y, angle, ex, ey);
}
// -1 when the points are too close to a line.
int hpgl_compute_arc_center(double x1, double y1, double x2, double y2, double x3, double y3, double* cx,
                            double* cy);
// atan2(dy, dx) in radians, 0 to 2 pi.
double hpgl_compute_angle(double dx, double dy);

}  // namespace corvane
