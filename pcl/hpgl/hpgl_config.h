// HP-GL/2 configuration: the picture frame and plot size set from PCL,
// entering and leaving HP-GL/2 mode, the resets built from configuration
// commands, and the polygon helpers shared with the rectangle and wedge
// commands.
#pragma once

#include "pl/pl_cursor.h"

namespace corvane {

struct pcl_state_t;
struct pcl_args_t;
struct hpgl_parser_state_t;

// The picture frame in plotter units: x0, y0, x1, y1 (x0 <= x1, y0 <= y1).
// The user-unit CTM is installed again before returning.
int hpgl_picture_frame_coords(pcl_state_t* pcs, int box[4]);
// IP, IW, PM0 and PM2 run after the frame or plot size changed.
int pcl_set_picture_frame_side_effects(pcl_state_t* pcs);
int hpgl_reset_overlay(pcl_state_t* pcs);
int hpgl_IN_implicit(pcl_state_t* pcs);
// Leaves HP-GL/2 mode and draws what is left of the current path.
int pcl_implicit_gl2_finish(pcl_state_t* pcs);
// The end of a job: a command cut by the end of the input (a label, a
// comment, an encoded polyline, a raster fill ...) is dropped with what it
// holds, and HP-GL/2 mode is left (the path drawn first when `draw`), so
// that nothing of the job carries into the next one.
int hpgl_end_job(pcl_state_t* pcs, hpgl_parser_state_t* pgls, bool draw);

// The HP-GL/2 hook the PCL parser calls while HP-GL/2 mode is on.
int hpgl_parse_hook(void* data, pcl_state_t* pcs, pl_read_window_t* cursor);

// The largest page side (centipoints) an RTL plot size (PS) may ask for.
inline constexpr double hpgl_max_plot_size_cp = 536870912.0;

// PCL commands of the picture frame and of HP-GL/2 mode.
int pcl_horiz_pic_frame_size_decipoints(pcl_args_t* args, pcl_state_t* pcs);
int pcl_vert_pic_frame_size_decipoints(pcl_args_t* args, pcl_state_t* pcs);
int pcl_set_pic_frame_anchor_point(pcl_args_t* args, pcl_state_t* pcs);
int pcl_hpgl_plot_horiz_size(pcl_args_t* args, pcl_state_t* pcs);
int pcl_hpgl_plot_vert_size(pcl_args_t* args, pcl_state_t* pcs);
int rtl_enter_hpgl_mode(pcl_args_t* args, pcl_state_t* pcs);

// Polygons.
int hpgl_close_subpolygon(pcl_state_t* pcs);
int hpgl_clear_polygon_buffer(hpgl_parser_state_t* pgls, pcl_state_t* pcs);

}  // namespace corvane
