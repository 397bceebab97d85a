// Painting the HP-GL/2 current path: line type, pen width, ends and joins,
// clipping, colour and raster operation, then a stroke, a fill, a hatch or
// a character outline by render mode.  The path accumulates until something
// ends a run of connected drawing; hpgl_draw_current_path is the single
// point where it reaches the page.
#pragma once

#include "base/geom/matrix.h"

namespace corvane {

struct pcl_state_t;

// Render modes.
enum hpgl_render_mode : int {
    hpgl_rm_vector = 0,             // stroke (closed first when the pen is back at the start)
    hpgl_rm_vector_no_close = 1,    // polygon edge: stroke without the closing check
    hpgl_rm_character = 2,          // label characters
    hpgl_rm_polygon = 3,            // fill with the fill type
    hpgl_rm_clip_and_fill_polygon = 4,   // hatch lines inside a fill (no clipping of their own)
    hpgl_rm_hatch_fill = 5,         // fill with hatching in the current line type
};

// 5 for the hatching fill types 3 and 4, else 3.
int hpgl_get_poly_render_mode(const pcl_state_t* pcs);

// Paints and consumes the current path.  0 or a negative code.
int hpgl_draw_current_path(pcl_state_t* pcs, int render_mode);
// Sets colour or pattern and the raster operation for the mode: 0, 1 when
// the fill type or mode is impossible (a message, nothing set), or an error.
int hpgl_set_drawing_color(pcl_state_t* pcs, int render_mode);
// Fills the current path with hatch lines (fill types 3 and 4).
int hpgl_polyfill_using_current_line_type(pcl_state_t* pcs, int render_mode);
// One line in current units, drawn at once with render mode 4 (the CTM is
// set unless the mode is 2).  Moves the pen to (x2, y2).
int hpgl_draw_vector_absolute(pcl_state_t* pcs, int render_mode, double x1, double y1, double x2, double y2);

// The selected pen reduced into the palette's pen range.
int hpgl_get_selected_pen(const pcl_state_t* pcs);
// Length of one line-type pattern in plotter units.
double hpgl_get_line_pattern_length(const pcl_state_t* pcs);
// min(sx, sy) of the plot-size scaling; 0 (with a message) for a zero frame
// or plot size.
double hpgl_width_scale(const pcl_state_t* pcs);
// The anchor corner moved by whole steps to at or below the box's lower-left
// corner (and no more than one step below it).
void hpgl_get_adjusted_corner(const kq_rect* box, const kq_point* anchor, kq_point* corner, double x_step,
                              double y_step);
// Pixel placement 1 (grid intersection, PP1): the path moves by one device
// pixel towards the default matrix's image of (-1, -1).  Nothing for 0.
int hpgl_set_special_pixel_placement(pcl_state_t* pcs);
// Pattern offset 0.5 on odd hatch lines, 0 on even ones.
void hpgl_alternate_line_pattern_offset(pcl_state_t* pcs, int n);

// ---- Pens -------------------------------------------------------------------------
// The pens are the entries of the current PCL palette: their number, their
// widths in plotter units (set by PW) and colours (set by PC).
inline constexpr int hpgl_max_pens = 256;
inline constexpr float hpgl_default_pen_width = 14.0f;   // 0.35 mm
int hpgl_number_of_pens(const pcl_state_t* pcs);
float hpgl_get_pen_width(const pcl_state_t* pcs, int pen);
// The solid colour of a pen (a white pen paints through the empty pattern).
int hpgl_set_pen_color(pcl_state_t* pcs, int pen);

}  // namespace corvane
