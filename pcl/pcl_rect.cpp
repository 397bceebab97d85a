// Rectangle fill and the print model.
#include "pcl/pcl_rect.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "base/core/errors.h"
#include "base/path/path_construct.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "pcl/pcl_pattern.h"
#include "pcl/pcl_state.h"
#include "pcl/pcl_text.h"
#include "pcl/pcl_xfm.h"

namespace corvane {

namespace {

// Drops the sign and the fraction and stops at INT32_MAX. The decipoint commands multiply by 10
// first, so -72.5 decipoints becomes -725 and is stored as 725 centipoints.
std::int32_t clamp_cp(double v)
{
    v = std::fabs(v);
    return v >= static_cast<double>(INT32_MAX) ? INT32_MAX : static_cast<std::int32_t>(v);
}

// |value| in PCL units as centipoints, clamped to the int range.
std::int32_t units_to_cp(const pcl_args_t* args, const pcl_state_t* pcs)
{
    // Widening to 64 bits before taking the magnitude matters for the most negative int, whose
    // magnitude does not fit in 32 bits. With uom_cp at 24, a count of 150 gives 3600 centipoints.
    const std::int64_t v = std::llabs(static_cast<std::int64_t>(int_value(args)));
    const std::int64_t cp = v * static_cast<std::int64_t>(pcs->uom_cp);
    return cp > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(cp);
}

// [lo, hi) of a device extent starting at corner c.
void extent(double c, double d, double* lo, double* hi)
{
    // The sign of d tells on which side of the corner the extent lies, and a fraction is rounded
    // away from the corner. From c = 100, d = 10.2 gives [100, 111) and d = -10.2 gives [89, 100);
    // d = 0 gives an empty range.
    if (d >= 0) {
        *lo = c;
        *hi = c + std::ceil(d);
    } else {
        *lo = c + std::floor(d);
        *hi = c;
    }
}

}  // namespace

int pcl_horiz_rect_size_units(pcl_args_t* args, pcl_state_t* pcs)
{
    pcs->rectangle_width = units_to_cp(args, pcs);
    return 0;
}

int pcl_vert_rect_size_units(pcl_args_t* args, pcl_state_t* pcs)
{
    pcs->rectangle_height = units_to_cp(args, pcs);
    return 0;
}

int pcl_horiz_rect_size_decipoints(pcl_args_t* args, pcl_state_t* pcs)
{
    pcs->rectangle_width = clamp_cp(double_value(args) * 10.0);
    return 0;
}

int pcl_vert_rect_size_decipoints(pcl_args_t* args, pcl_state_t* pcs)
{
    pcs->rectangle_height = clamp_cp(double_value(args) * 10.0);
    return 0;
}

int pcl_fill_rect_area(pcl_args_t* args, pcl_state_t* pcs)
{
    // kind and id travel as a pair. The current-pattern case replaces both with the stored
    // selection, while a cross-hatch or user pattern that cannot be found ends the command without
    // drawing and without an error.
    int kind = int_value(args);
    int id = pcs->current_pattern_id;
    switch (kind) {
    case pcl_pattern_solid_frgrnd:
    case pcl_pattern_solid_white:
    case pcl_pattern_shading:
        break;
    case pcl_pattern_cross_hatch:
        if (!pcl_pattern_get_cross(pcs, id))
            return 0;
        break;
    case pcl_pattern_user_defined:
        if (!pcl_pattern_get_pcl_uptrn(pcs, id))
            return 0;
        break;
    case pcl_pattern_current_pattern:
        kind = pcs->pattern_type;
        id = pcs->pattern_id;
        break;
    default:
        return 0;
    }
    int code = pcl_set_drawing_color(pcs, kind, id, false);
    if (code < 0 || (code = pcl_set_graphics_state(pcs)) < 0)
        return code;

    // The rectangle from the cursor, cut at the page edges.
    const double x = pcs->cap_x, y = pcs->cap_y;
    double w = pcs->rectangle_width, h = pcs->rectangle_height;
    // With the cursor already beyond the edge the difference is negative, and the max turns it
    // into a width of 0, which is dropped as empty further down.
    if (x + w > pcs->xfm_state.pd_size_x)
        w = std::max(0.0, pcs->xfm_state.pd_size_x - x);
    if (y + h > pcs->xfm_state.pd_size_y)
        h = std::max(0.0, pcs->xfm_state.pd_size_y - y);
    const kq_matrix& m = pcs->xfm_state.pd2dev_mtx;
    kq_point corner, d;
    // The corner goes through the full matrix, the size through the distance transform, which
    // leaves out the translation. The corner is rounded to the nearest pixel before the extents
    // are built, so both sides start from a whole pixel.
    kq_point_transform(x, y, &m, &corner);
    kq_distance_transform(w, h, &m, &d);
    corner.x = std::floor(corner.x + 0.5);
    corner.y = std::floor(corner.y + 0.5);
    kq_rect r;
    extent(corner.x, d.x, &r.p.x, &r.q.x);
    extent(corner.y, d.y, &r.p.y, &r.q.y);
    // Placement mode 1 takes one pixel off the side away from the cursor. The transformed (1, 1)
    // shows which way each device axis runs: [100, 110) becomes [100, 109), or [91, 110) if x runs
    // backwards. A side one pixel long becomes empty.
    if (pcs->pp_mode == 1 && d.x != 0 && d.y != 0) {
        kq_point v;
        kq_distance_transform(1, 1, &m, &v);
        if (v.x < 0)
            r.p.x += 1;
        else
            r.q.x -= 1;
        if (v.y < 0)
            r.p.y += 1;
        else
            r.q.y -= 1;
    }
    if (r.q.x <= r.p.x || r.q.y <= r.p.y)
        return 0;
    // r is already in device pixels, so the fill runs under the identity matrix. The page matrix
    // is put back even when the fill fails, and the fill's error takes precedence.
    const kq_matrix ident{1, 0, 0, 1, 0, 0};
    if ((code = kq_setmatrix(pcs->pgs, &ident)) < 0)
        return code;
    code = kq_rectfill(pcs->pgs, &r, 1);
    pcs->have_page = true;
    const int code2 = kq_setmatrix(pcs->pgs, &m);
    return code < 0 ? code : code2;
}

int pcl_logical_operation(pcl_args_t* args, pcl_state_t* pcs)
{
    const std::uint32_t rop = uint_value(args);
    if (pcs->raster_state.graphics_mode || rop > 255)
        return 0;
    // The underline is handled while the old logical_op is still in place. The new operation is
    // stored even if that step fails.
    const int code = pcs->underline_enabled ? pcl_do_underline(pcs) : 0;
    pcs->logical_op = static_cast<int>(rop);
    return code < 0 ? code : 0;
}

int pcl_pixel_placement(pcl_args_t* args, pcl_state_t* pcs)
{
    const std::uint32_t v = uint_value(args);
    if (!pcs->raster_state.graphics_mode && v <= 1)
        pcs->pp_mode = static_cast<int>(v);
    return 0;
}

void pcrect_do_reset(pcl_state_t* pcs, int type)
{
    if (type & (pcl_reset_initial | pcl_reset_printer | pcl_reset_overlay))
        pcs->rectangle_width = pcs->rectangle_height = 0;
}

void pccprint_do_reset(pcl_state_t* pcs, int type)
{
    if (type & (pcl_reset_initial | pcl_reset_printer | pcl_reset_overlay)) {
        // Numbering the cases as T = 4, S = 2, D = 1, 252 has bits 2 to 7 set, which is T or S.
        pcs->logical_op = 252;
        pcs->pp_mode = 0;
    }
}

}  // namespace corvane
