// Drawing colour, page transformations and the pattern reference point.
#include "pcl/pcl_xfm.h"

#include <algorithm>
#include <cmath>

#include "base/clip/clip_ops.h"
#include "base/core/errors.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/state/state_color.h"
#include "base/state/state_rop.h"
#include "pcl/pcl_color_base.h"
#include "pcl/pcl_ht.h"
#include "pcl/pcl_modules.h"
#include "pcl/pcl_palette.h"
#include "pcl/pcl_pattern.h"
#include "pcl/pcl_state.h"
#include "pcl/pcl_text.h"

namespace corvane {

namespace {

// Prepares the graphics state for PCL drawing and works out where, and at what turn, pattern tiles
// sit on the device. ESC*p#R stores a reference point in logical-page space; the PCL or HP-GL/2
// setter then leaves whole device pixels and an orientation in pcl_state_t, and
// pcl_xfm_get_pat_xfm builds the tile matrix from those, so a setter has to run first. The quarter
// turns in this table serve both pcl_make_rotation and the tile matrix, where their zero offsets
// leave the reference point in place.
const kq_matrix rot_mtx[4] = {
    {1, 0, 0, 1, 0, 0},
    {0, -1, 1, 0, 0, 0},
    {-1, 0, 0, -1, 0, 0},
    {0, 1, -1, 0, 0, 0},
};

// Snaps a coefficient lying within 0.001 of an integer onto it.
float adjust_param(float v)
{
    // 0.9995 and 1.0004 both become 1, while 0.998 stays as it is.
    const double below = std::floor(v);
    if (v - below < 0.001)
        return static_cast<float>(below);
    const double above = std::ceil(v);
    if (above - v < 0.001)
        return static_cast<float>(above);
    return v;
}

// Halves go up whatever the sign: 2.5 gives 3 and -2.5 gives -2, where std::round would give -3.
double round_half_up(double v) { return std::floor(v + 0.5); }

}  // namespace

int pcl_set_drawing_color(pcl_state_t* pcs, int kind, int id, bool for_image)
{
    pcs->pattern_transparent = pcs->pcl_pattern_transparent;
    const pcl_pattern_set_proc_t proc = pcl_pattern_get_proc_PCL(kind);
    if (!proc)
        return kq_error_rangecheck;
    // A pen ignores the caller's id and for_image. The raster operation and fill adjustment below
    // change only once the colour is installed.
    const int code = kind == pcl_pattern_pen ? proc(pcs, 0, true) : proc(pcs, id, for_image);
    if (code < 0)
        return code;
    kq_setrasterop(pcs->pgs, pcs->logical_op);
    kq_setfilladjust(pcs->pgs, 0, 0);
    return 0;
}

int pcl_set_ctm(pcl_state_t* pcs, bool use_pd)
{
    return kq_setmatrix(pcs->pgs, use_pd ? &pcs->xfm_state.pd2dev_mtx : &pcs->xfm_state.lp2dev_mtx);
}

int pcl_set_graphics_state(pcl_state_t* pcs)
{
    const int code = pcl_set_ctm(pcs, true);
    return code < 0 ? code : kq_initclip(pcs->pgs);
}

void pcl_make_rotation(int rot, double width, double height, kq_matrix* pmat)
{
    *pmat = rot_mtx[rot & 3];
    // A negative sum means the turn sends that axis below zero, so the extent is added back: rot 1
    // with height 200 maps x = 10 to y = 190.
    if (pmat->xx + pmat->yx < 0)
        pmat->tx = static_cast<float>(width);
    if (pmat->xy + pmat->yy < 0)
        pmat->ty = static_cast<float>(height);
}

void pcl_invert_mtx(const kq_matrix* pmat, kq_matrix* pinv)
{
    // A zero xx selects the anti-diagonal form, which needs nonzero xy and yx; the diagonal form
    // needs a nonzero yy.
    const float xx = pmat->xx;
    if (xx != 0.0f) {
        *pinv = {1.0f / xx, 0, 0, 1.0f / pmat->yy, -pmat->tx / xx, -pmat->ty / pmat->yy};
    } else {
        *pinv = {0, 1.0f / pmat->yx, 1.0f / pmat->xy, 0, -pmat->ty / pmat->xy, -pmat->tx / pmat->yx};
    }
}

kq_rect* pcl_transform_rect(const kq_rect* prect, kq_rect* pout, const kq_matrix* pmat)
{
    // Both corners are computed before pout is written, so pout may be prect. Two corners suffice
    // only while the matrix keeps edges parallel to the axes.
    kq_point a, b;
    kq_point_transform(prect->p.x, prect->p.y, pmat, &a);
    kq_point_transform(prect->q.x, prect->q.y, pmat, &b);
    pout->p.x = std::min(a.x, b.x);
    pout->p.y = std::min(a.y, b.y);
    pout->q.x = std::max(a.x, b.x);
    pout->q.y = std::max(a.y, b.y);
    return pout;
}

// ---- Pattern reference point -------------------------------------------------------

int set_pat_ref_pt(pcl_args_t* args, pcl_state_t* pcs)
{
    const std::uint32_t rotate = uint_value(args);
    if (rotate > 1)
        return 0;
    // A failing underline returns here, before the reference point or the rotate flag has changed.
    if (pcs->underline_enabled) {
        const int code = pcl_do_underline(pcs);
        if (code < 0)
            return code;
    }
    kq_point pt;
    kq_point_transform(pcs->cap_x, pcs->cap_y, &pcs->xfm_state.pd2lp_mtx, &pt);
    pcs->pcl_pat_ref_pt[0] = pt.x;
    pcs->pcl_pat_ref_pt[1] = pt.y;
    pcs->rotate_patterns = rotate == 0;
    return 0;
}

void pcl_xfm_reset_pcl_pat_ref_pt(pcl_state_t* pcs)
{
    pcs->pcl_pat_ref_pt[0] = pcs->pcl_pat_ref_pt[1] = 0.0;
    pcs->dev_pat_ref_pt[0] = pcs->dev_pat_ref_pt[1] = -1.0;
    // The setters mask the orientation to 0..3, so -1 cannot come from them.
    pcs->pat_orient = -1;
    pcs->rotate_patterns = 1;
}

void pcl_xfm_pcl_set_pat_ref_pt(pcl_state_t* pcs)
{
    kq_point pt;
    kq_point_transform(pcs->pcl_pat_ref_pt[0], pcs->pcl_pat_ref_pt[1], &pcs->xfm_state.lp2dev_mtx, &pt);
    pcs->dev_pat_ref_pt[0] = round_half_up(pt.x);
    pcs->dev_pat_ref_pt[1] = round_half_up(pt.y);
    // With page orientation 3 and print direction 2 the sum 5 wraps to 1; without rotate_patterns
    // the result stays 3.
    pcs->pat_orient = (pcs->xfm_state.lp_orient + (pcs->rotate_patterns ? pcs->xfm_state.print_dir : 0)) & 3;
}

void pcl_xfm_gl_set_pat_ref_pt(pcl_state_t* pcs)
{
    kq_point pt{0, 0};
    if (pcs->pgs)
        kq_transform(pcs->pgs, pcs->g.anchor_corner_x, pcs->g.anchor_corner_y, &pt);
    pcs->dev_pat_ref_pt[0] = round_half_up(pt.x);
    pcs->dev_pat_ref_pt[1] = round_half_up(pt.y);
    // The rotation is in degrees: 270 on a page of orientation 1 gives 3 + 1, which wraps to 0.
    pcs->pat_orient = (pcs->g.rotation / 90 + pcs->xfm_state.lp_orient) & 3;
}

void pcl_xfm_get_pat_xfm(const pcl_state_t* pcs, pcl_pattern_t* pptrn, kq_matrix* pmat)
{
    // lp2dev_mtx already holds the page's own turn, so only the difference is applied: pattern 0
    // on page 3 gives -3 & 3 = 1.
    const int rot = (pcs->pat_orient - pcs->xfm_state.lp_orient) & 3;
    *pmat = pcs->xfm_state.lp2dev_mtx;
    pmat->tx = static_cast<float>(pcs->dev_pat_ref_pt[0]);
    pmat->ty = static_cast<float>(pcs->dev_pat_ref_pt[1]);
    pptrn->ref_pt[0] = pcs->dev_pat_ref_pt[0];
    pptrn->ref_pt[1] = pcs->dev_pat_ref_pt[1];
    if (rot != 0) {
        const kq_matrix m = *pmat;
        kq_matrix_multiply(&rot_mtx[rot], &m, pmat);
    }
    // A resolution of 0 (possible in downloaded data) stands for the default.
    const int xres = pptrn->ppat_data && pptrn->ppat_data->xres > 0 ? pptrn->ppat_data->xres : 300;
    const int yres = pptrn->ppat_data && pptrn->ppat_data->yres > 0 ? pptrn->ppat_data->yres : 300;
    const kq_matrix m = *pmat;
    // Takes pattern pixels to centipoints, 7200 per inch: 300 dpi gives 24 and 150 dpi gives 48.
    // Snapping follows the scaling so that it acts on device pixels per pattern pixel.
    kq_matrix_scale(&m, static_cast<int>(7200.0 / xres), static_cast<int>(7200.0 / yres), pmat);
    pmat->xx = adjust_param(pmat->xx);
    pmat->xy = adjust_param(pmat->xy);
    pmat->yx = adjust_param(pmat->yx);
    pmat->yy = adjust_param(pmat->yy);
    // Bits 1-2 take the orientation and the other flags survive: flags 1 with orientation 1 become
    // 3.
    pptrn->flags = static_cast<std::uint16_t>((pptrn->flags & ~0x6u) | ((pcs->pat_orient & 3) << 1));
}

namespace {

const pcl_command_row_t xfm_rows[] = {
    {pcl_row_class, '*', 'p', 'R', {set_pat_ref_pt, 0x8B}},
};

int xfm_do_registration(pcl_parser_state_t* pst, kq_memory_t*)
{
    return pcl_register_rows(xfm_rows, pst);
}

}  // namespace

const pcl_init_t pcl_xfm_init = {xfm_do_registration, nullptr, nullptr};

}  // namespace corvane
