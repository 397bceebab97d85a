// The label font of HP-GL/2 and the character measures labels are laid out
// with, all in plotter units (1016 per inch).
//
// The label font is the standard (SD/SS) or alternate (AD/SA) request of the
// HP-GL/2 state, bound lazily by `hpgl_ensure_font`: a stick or arc font of
// its own for the stick typefaces (always under RTL), else a PCL font chosen
// by the PCL font scoring.
#pragma once

#include <cstdint>

namespace corvane {

struct pcl_state_t;
struct pl_font_params_t;

// The attributes SD and AD with no parameter set: Roman-8, fixed, 9 cpi,
// 11.5 points, upright, medium, stick typeface.
void hpgl_default_font_params(pl_font_params_t* params);

// Makes the current label font usable (binding it when it is none): 0, -25
// when the stick/arc font cannot be allocated, or the error of PCL font
// selection or of loading a resident font's data.
int hpgl_ensure_font(pcl_state_t* pcs);

// Switches the label font between the standard (0) and alternate (1)
// requests: the stick fonts are freed and the current font forgotten.
void hpgl_select_font_pri_alt(pcl_state_t* pcs, int set);

// Frees the library font of the stick/arc record of the selected request's
// set and spacing and marks it absent (the record itself stays).
void hpgl_free_stick_fonts(pcl_state_t* pcs);
// The same for all four records (at the permanent reset).
void hpgl_free_all_stick_fonts(pcl_state_t* pcs);

bool hpgl_is_currentfont_stick(const pcl_state_t* pcs);

// Points to plotter units for the selected request's font (Intellifont
// fonts take 72.307 points per inch).
double hpgl_points_2_plu(const pcl_state_t* pcs, double points);

// The em size (x, y) the current font is drawn at, plotter units.  The font
// must be ensured.
void hpgl_current_char_scale(const pcl_state_t* pcs, double* sx, double* sy);

// The line step of the current font and text path.  0.
int hpgl_get_current_cell_height(const pcl_state_t* pcs, double* height);

// The advance of character `code` (a code of the label's symbol set): 0,
// or 1 when the font has no such character or the width came from the
// pitch.
int hpgl_get_char_width(const pcl_state_t* pcs, std::uint32_t code, double* width);

// The code the current font is given for a label code.
std::uint32_t hpgl_map_symbol(std::uint32_t code, const pcl_state_t* pcs);

// The CF edge pen, or the selected pen when CF gave none.
int hpgl_get_character_edge_pen(const pcl_state_t* pcs);

}  // namespace corvane
