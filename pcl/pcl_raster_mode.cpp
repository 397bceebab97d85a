// Raster graphics parameters and mode.  Every parameter command but the
// compression method is ignored while raster graphics mode is on.
#include "pcl/pcl_raster_mode.h"

#include <cmath>

#include "pcl/pcl_parser.h"
#include "pcl/pcl_rast_decomp.h"
#include "pcl/pcl_state.h"

namespace corvane {

int pcl_end_graphics_mode(pcl_state_t* pcs)
{
    pcs->raster_state.graphics_mode = false;
    return 0;
}

int pcl_raster_resolution_for(bool given, int value)
{
    int d = 8;
    if (given && value > 0) {
        d = 600 / value;
        if (d == 0)
            d = 1;
        else if (d > 8)
            d = 8;
        else if (d == 7)
            d = 6;
        else if (d == 5)
            d = 4;
    }
    return 600 / d;
}

int set_graphics_resolution(pcl_args_t* args, pcl_state_t* pcs)
{
    if (!pcs->raster_state.graphics_mode)
        pcs->raster_state.resolution = pcl_raster_resolution_for(arg_is_present(args), int_value(args));
    return 0;
}

int set_graphics_presentation_mode(pcl_args_t* args, pcl_state_t* pcs)
{
    if (pcs->raster_state.graphics_mode)
        return 0;
    const int v = int_value(args);
    if (v == 3)
        pcs->raster_state.pres_mode_3 = true;
    else if (v == 0)
        pcs->raster_state.pres_mode_3 = false;
    return 0;
}

int set_src_raster_width(pcl_args_t* args, pcl_state_t* pcs)
{
    if (!pcs->raster_state.graphics_mode) {
        pcs->raster_state.src_width = uint_value(args);
        pcs->raster_state.src_width_set = true;
    }
    return 0;
}

int set_src_raster_height(pcl_args_t* args, pcl_state_t* pcs)
{
    if (!pcs->raster_state.graphics_mode) {
        pcs->raster_state.src_height = uint_value(args);
        pcs->raster_state.src_height_set = true;
    }
    return 0;
}

namespace {

// Decipoints to centipoints; false when no value was given.
bool dest_size(pcl_args_t* args, std::uint32_t* pcp)
{
    if (!arg_is_present(args))
        return false;
    const double cp = std::fabs(double_value(args)) * 10.0;
    *pcp = cp >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(cp);
    return *pcp != 0;
}

}  // namespace

int set_dest_raster_width(pcl_args_t* args, pcl_state_t* pcs)
{
    auto& rs = pcs->raster_state;
    if (!rs.graphics_mode)
        rs.dest_width_set = dest_size(args, &rs.dest_width_cp);
    return 0;
}

int set_dest_raster_height(pcl_args_t* args, pcl_state_t* pcs)
{
    auto& rs = pcs->raster_state;
    if (!rs.graphics_mode)
        rs.dest_height_set = dest_size(args, &rs.dest_height_cp);
    return 0;
}

int set_compression_method(pcl_args_t* args, pcl_state_t* pcs)
{
    const int v = int_value(args);
    if (v == 5 || (v >= 0 && v <= 9 && pcl_decomp_proc_for(v) != nullptr))
        pcs->raster_state.compression_mode = v;
    return 0;
}

int start_graphics_mode(pcl_args_t* args, pcl_state_t* pcs)
{
    auto& rs = pcs->raster_state;
    if (rs.graphics_mode)
        return 0;
    const int v = int_value(args);
    rs.scale_raster = v < 4 && (v & 2) != 0;
    const int odd = (pcs->xfm_state.lp_orient + pcs->xfm_state.print_dir) & 1;
    rs.gmargin_cp = (rs.pres_mode_3 && odd) ? 1200 : 0;
    rs.graphics_mode = true;
    return 0;
}

int end_graphics_mode_B(pcl_args_t*, pcl_state_t* pcs)
{
    return pcs->raster_state.graphics_mode ? pcl_end_graphics_mode(pcs) : 0;
}

int end_graphics_mode_C(pcl_args_t*, pcl_state_t* pcs)
{
    int code = 0;
    if (pcs->raster_state.graphics_mode)
        code = pcl_end_graphics_mode(pcs);
    pcs->raster_state.gmargin_cp = 0;
    pcs->raster_state.compression_mode = 0;
    return code;
}

int set_line_path(pcl_args_t* args, pcl_state_t* pcs)
{
    if (pcs->raster_state.graphics_mode)
        return 0;
    const int v = int_value(args);
    if (v == 0)
        pcs->raster_state.y_advance = 1;
    else if (v == 1)
        pcs->raster_state.y_advance = -1;
    return 0;
}

void gmode_do_reset(pcl_state_t* pcs, int type)
{
    auto& rs = pcs->raster_state;
    if (type & (pcl_reset_initial | pcl_reset_printer | pcl_reset_overlay)) {
        rs.gmargin_cp = 0;
        rs.resolution = 75;
        rs.pres_mode_3 = true;
        rs.scale_raster = false;
        rs.src_width_set = rs.src_height_set = false;
        rs.dest_width_set = rs.dest_height_set = false;
        rs.graphics_mode = false;
        rs.compression_mode = 0;
        rs.y_advance = 1;
    } else if ((type & pcl_reset_permanent) && rs.graphics_mode) {
        pcl_end_graphics_mode(pcs);
    }
}

}  // namespace corvane
