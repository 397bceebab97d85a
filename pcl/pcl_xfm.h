// Drawing set-up shared by every PCL drawing command: the drawing colour, the
// page transformations installed in the graphics state, the small matrix
// helpers of the page transformations, and the pattern reference point.
#pragma once

#include "base/geom/fixed.h"
#include "base/geom/matrix.h"
#include "pcl/pcl_parser.h"

namespace corvane {

struct pcl_state_t;
struct pcl_pattern_t;

// Kinds of drawing colour (the PCL pattern types).
enum pcl_pattern_source_t : int {
    pcl_pattern_solid_frgrnd = 0,
    pcl_pattern_solid_white = 1,
    pcl_pattern_shading = 2,
    pcl_pattern_cross_hatch = 3,
    pcl_pattern_user_defined = 4,
    pcl_pattern_current_pattern = 5,
    pcl_pattern_pen = 6,
};

using pcl_pattern_set_proc_t = int (*)(pcl_state_t* pcs, int id, bool for_image);
// The set procedure of a kind, none when the kind has none.
pcl_pattern_set_proc_t pcl_pattern_get_proc_PCL(int kind);
// The HP-GL/2 pattern sources, called with (state, value, pen): by fill
// type (1, 2, 10, 11, 21, 22) and by screened-vector type (0, 1, 2, 21,
// 22); none for other types.
using pcl_gl_pattern_set_proc_t = int (*)(pcl_state_t* pcs, int value, int pen);
pcl_gl_pattern_set_proc_t pcl_pattern_get_proc_FT(int fill_type);
pcl_gl_pattern_set_proc_t pcl_pattern_get_proc_SV(int screen_type);


// Installs the colour or pattern for the next drawing operation.
int pcl_set_drawing_color(pcl_state_t* pcs, int kind, int id, bool for_image);
// CTM = print-direction-to-device (true) or logical-page-to-device.
int pcl_set_ctm(pcl_state_t* pcs, bool use_pd);
// pcl_set_ctm(pcs, true) and initclip.
int pcl_set_graphics_state(pcl_state_t* pcs);

// Quarter-turn rotation moved so that a width × height rectangle stays in
// the positive quadrant.
void pcl_make_rotation(int rot, double width, double height, kq_matrix* pmat);
// Inverts a diagonal or anti-diagonal matrix.
void pcl_invert_mtx(const kq_matrix* pmat, kq_matrix* pinv);
// Both corners of the rectangle through the matrix, ordered low, high.
kq_rect* pcl_transform_rect(const kq_rect* prect, kq_rect* pout, const kq_matrix* pmat);

// ESC*p#R.
int set_pat_ref_pt(pcl_args_t* args, pcl_state_t* pcs);
void pcl_xfm_reset_pcl_pat_ref_pt(pcl_state_t* pcs);
void pcl_xfm_pcl_set_pat_ref_pt(pcl_state_t* pcs);
// The HP-GL/2 reference point: the anchor corner (AC) through the current
// CTM; the orientation follows the HP-GL/2 rotation and the logical page.
void pcl_xfm_gl_set_pat_ref_pt(pcl_state_t* pcs);
// The matrix a pattern tile is rendered with; records the reference point
// and orientation in the pattern.
void pcl_xfm_get_pat_xfm(const pcl_state_t* pcs, pcl_pattern_t* pptrn, kq_matrix* pmat);

}  // namespace corvane
