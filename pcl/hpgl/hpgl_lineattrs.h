// HP-GL/2 line and fill attributes (LT, UL, LA, SP, PW, WU, FT, SV, RF, AC,
// MC, PP, SM, TR) and pen colours (PC, NP, CR): what the painting of the
// current path uses.  The command procedures are declared in
// hpgl_commands.h; these are the defaults the resets set.
#pragma once

namespace corvane {

struct pcl_state_t;

// The default line patterns of types 1-8, as fractions of the pattern
// length, alternately dash and gap (the adaptive ones start and end with a
// half dash).
struct hpgl_default_pattern_t {
    int count;
    double gap[9];
};
extern const hpgl_default_pattern_t hpgl_fixed_pats[8];
extern const hpgl_default_pattern_t hpgl_adaptive_pats[8];

// Line end 1, join 1, miter limit 5.
void hpgl_set_line_attribute_defaults(pcl_state_t* pcs);
// Relative pattern length 4 (percent of the P1-P2 diagonal), solid, line
// type 0, offset 0 and both pattern tables from the defaults; the record
// LT99 restores is kept.
void hpgl_set_line_pattern_defaults(pcl_state_t* pcs);
// Removes every raster-fill pattern and its mask (1, -1, 2, -2, ... 8, -8).
int hpgl_default_all_fill_patterns(pcl_state_t* pcs);
// Frees the pixels of a raster fill whose RF was cut by the end of a job.
void hpgl_drop_raster_fill(pcl_state_t* pcs);

// Largest raster-fill pattern side.
inline constexpr int hpgl_max_raster_fill_side = 255;

}  // namespace corvane
