// The HP-GL/2 state: a block of the PCL state, created, reset, saved and
// restored with it.  Units: centipoints for the picture frame and plot
// size, plotter units (1016 per inch) for P1/P2, current units (user units
// while scaling is on, else plotter units) for the pen position.
#pragma once

#include "pcl/pcl_fontsel.h"
#include "pl/pl_font.h"
#include "pl/pl_symbol_map.h"

namespace corvane {

struct path;

struct hpgl_line_type_t {
    int type;                 // -8 .. 8
    float pattern_offset;     // 0 or 0.5 of the pattern length
    float pattern_length;
    int pattern_length_relative;   // 0 percent of the P1-P2 diagonal, 1 millimetres
    int is_solid;
    double pos_x, pos_y;      // meaningful in the saved copy only
};

struct hpgl_line_pattern_t {
    int count;                // 0-20
    double gap[20];           // segment lengths as fractions of the pattern length
};

struct hpgl_state_t {
    // 1. 0 = lost mode entered (a point fell outside the coordinate range),
    // 1 = cleared.  A plot starts outside lost mode, so the commands that are
    // skipped in lost mode run from the start.
    int lost_mode = 1;
    // 2. Picture frame (centipoints; anchor in logical-page coordinates).
    struct {
        int width, height;
        int anchor_x, anchor_y;
    } picture_frame;
    // 3. Plot size (centipoints); a size not given follows the frame.
    int plot_width, plot_height;
    int plot_size_vertical_specified, plot_size_horizontal_specified;
    // 4. Scaling: -1 off, 0 anisotropic, 1 isotropic, 2 point factor.
    int scaling_type = -1;
    struct {
        double xmin, ymin, xmax, ymax;
    } scaling_params;
    double factor_x, factor_y;
    float left, bottom;       // percent, isotropic placement
    // 5. Input window.
    int window_active;
    int window_in_plu;        // 0 = in the user units current when it was set
    double window_xmin, window_ymin, window_xmax, window_ymax;
    // 6. Rotation in degrees (0, 90, 180, 270).
    int rotation;
    // 7. P1, P2 (plotter units).
    double p1_x, p1_y, p2_x, p2_y;
    // 8.-10. Pen.
    int pen_state;            // 0 up, 2 down
    int relative_coords;      // 0 absolute, 1 relative
    double pos_x, pos_y;      // pen position, current units
    // 11.-13. Polygon mode.
    path* polygon_buffer;     // owned by the instance; follows the running state
    int polygon_pen_state;
    double polygon_pos_x, polygon_pos_y;
    int polygon_mode = 0;
    // 14.-16. Lines.
    hpgl_line_type_t line_type;
    hpgl_line_type_t saved_line_type;
    int line_end, line_join;
    float miter_limit;
    // 17.-19.
    int pen_width_relative;   // 0 metric, 1 relative
    int selected_pen;
    unsigned char symbol_mode;   // 0 off
    // 20. Fill type and its parameters.
    struct {
        int type;             // 1, 2, 3, 4, 10, 11, 21, 22
        float hatch_spacing, hatch_angle;        // type 3
        float crosshatch_spacing, crosshatch_angle;   // type 4
        int shading;          // percent
        int raster_fill_index;   // 1-8
        int use_pen;
        int pattern_type;     // PCL cross-hatch 1-6
        int pattern_id;       // PCL user pattern
    } fill;
    // 21.-22.
    int pe_fraction_bits;     // -26 .. 26
    int fill_rule;            // 0 even-odd, 1 non-zero
    // 23.-24. Line patterns, types 1-8 and -1 to -8.
    hpgl_line_pattern_t fixed_line_type[8];
    hpgl_line_pattern_t adaptive_line_type[8];
    // 25.-26.
    double anchor_corner_x, anchor_corner_y;
    int source_transparent;   // 0 opaque, 1 transparent
    // 27. Screened-vector fill.
    struct {
        int type;             // 0, 1, 2, 21, 22
        int shading;
        int raster_fill_index;
        int use_pen;
        int pattern_type;
        int pattern_id;
    } screen;
    // 28. Raster fill in progress.
    struct {
        int index, width, height;
        unsigned char* data;  // owned while RF runs
        int is_mask;
    } raster_fill;
    // 29. Character and label state.
    // Font requests of labels: 0 standard (SD/SS), 1 alternate (AD/SA).
    pcl_font_selection_t font_selection[2];
    int font_selected;                 // 0 or 1
    pl_font_t* font;                   // the current label font, none = must be ensured
    const pl_symbol_map_t* map;        // its symbol map, or none
    // Stick and arc fonts, [font selected][spacing]: spacing 0 = stick
    // (fixed), 1 = arc (proportional).  Their library fonts are made when a
    // label needs one and freed again.
    pl_font_t stick_font[2][2];
    struct {
        double run, rise;              // direction, length 1
        int relative;                  // 0 DI, 1 DR
    } direction;
    int text_path;                     // 0 right, 1 down, 2 left, 3 up
    int line_feed_direction;           // +1 or -1
    double extra_space_spaces, extra_space_lines;   // ES
    double char_width, char_height;    // SI: plotter units; SR: fractions of P2 - P1
    int char_size_mode;                // 0 from the font, 1 absolute (SI), 2 relative (SR)
    double slant;                      // tangent of the slant angle
    int char_fill_mode;                // CF 0-3
    int char_edge_pen;                 // -1 = the selected pen
    int label_origin;                  // 1-9, 11-19, 21
    int label_terminator;              // a byte value
    int print_terminator;              // the terminator is printed
    int label_row_offset;              // LM row x 256
    int label_double_byte;             // LM bit 0
    int label_mode_bit1;               // LM bit 1
    double label_start_x, label_start_y;
    unsigned char* label_buffer;       // the label being collected
    int label_buffer_size, label_char_count;
    unsigned char label_last_byte, label_prev_byte;
    int label_byte_parity;
    int transparent_data;              // TD
    int bitmap_fonts_allowed;          // SB
    // 30.-33.
    double carriage_return_x, carriage_return_y;
    int saved_relative_coords;   // kept by PE
    int subpolygon_started;
    int have_drawn_in_path;
};

}  // namespace corvane
