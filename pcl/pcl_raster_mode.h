// Raster graphics mode: the parameters set before raster graphics starts
// (resolution, presentation mode, source and destination size, compression,
// line path), the start and end commands, and the mode as other commands see
// it (commands not allowed inside it end it first).
#pragma once

#include <cstdint>

namespace corvane {

struct pcl_args_t;
struct pcl_state_t;
struct kq_rect;
struct kq_matrix;

// Starts raster graphics: start is the ESC*r#A value (0-3) or 100 when raster
// data arrives outside raster mode.  0 with the mode on, 1 when the raster
// would be empty (the mode stays off), or a negative error.
int pcl_enter_graphics_mode(pcl_state_t* pcs, int start);

// A logical-page rectangle in raster space (through the inverse of pmat),
// negative starts moved to 0.
void get_raster_print_rect(const kq_rect* prect, kq_rect* pout, const kq_matrix* pmat);

// Creates the current raster (completing one still current); closes and
// frees it.
int pcl_start_raster(std::uint32_t width, std::uint32_t height, pcl_state_t* pcs);
int pcl_complete_raster(pcl_state_t* pcs);

// ESC*b#V, ESC*b#W, ESC*b#Y.
int transfer_raster_plane(pcl_args_t* args, pcl_state_t* pcs);
int transfer_raster_row(pcl_args_t* args, pcl_state_t* pcs);
int raster_y_offset(pcl_args_t* args, pcl_state_t* pcs);

// Ends raster graphics mode.  0 or a negative error.
int pcl_end_graphics_mode(pcl_state_t* pcs);

// The resolution a raster resolution command selects: 600, 300, 200, 150,
// 100 or 75 dots per inch; `given` false (no value) or a value of 0 gives 75.
int pcl_raster_resolution_for(bool given, int value);

// ESC*t#R, ESC*r#F, ESC*r#S, ESC*r#T, ESC*t#H, ESC*t#V, ESC*b#M, ESC*r#A,
// ESC*rB, ESC*rC, ESC*b#L.
int set_graphics_resolution(pcl_args_t* args, pcl_state_t* pcs);
int set_graphics_presentation_mode(pcl_args_t* args, pcl_state_t* pcs);
int set_src_raster_width(pcl_args_t* args, pcl_state_t* pcs);
int set_src_raster_height(pcl_args_t* args, pcl_state_t* pcs);
int set_dest_raster_width(pcl_args_t* args, pcl_state_t* pcs);
int set_dest_raster_height(pcl_args_t* args, pcl_state_t* pcs);
int set_compression_method(pcl_args_t* args, pcl_state_t* pcs);
int start_graphics_mode(pcl_args_t* args, pcl_state_t* pcs);
int end_graphics_mode_B(pcl_args_t* args, pcl_state_t* pcs);
int end_graphics_mode_C(pcl_args_t* args, pcl_state_t* pcs);
int set_line_path(pcl_args_t* args, pcl_state_t* pcs);

// Reset of the raster graphics parameters (initial, printer and overlay
// resets; the permanent reset ends raster graphics mode).
void gmode_do_reset(pcl_state_t* pcs, int type);

}  // namespace corvane
