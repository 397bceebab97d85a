// HP-GL/2 pen colours: PC, NP and CR pass their values to the current PCL
// palette.  All three do nothing under the monochrome personality.
#include "base/core/errors.h"
#include "pcl/hpgl/hpgl_commands.h"
#include "pcl/hpgl/hpgl_coords.h"
#include "pcl/hpgl/hpgl_draw.h"
#include "pcl/pcl_palette.h"
#include "pcl/pcl_state.h"

namespace corvane {

namespace {

// Without a graphics state there can be no pending path, so the result is then 0, and a colour
// command can go on to change the palette.
int draw_pending(pcl_state_t* pcs)
{
    return pcs->pgs ? hpgl_draw_current_path(pcs, hpgl_rm_vector) : 0;
}

}  // namespace

// The arguments are fully checked before the pending path is drawn, so a refused command leaves
// both path and palette alone. A pen alone resets that pen, a pen with three components sets it,
// and one or two components are refused.
int hpgl_PC(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    if (pcs->personality == pcl5e)
        return 0;
    kq_memory_t* mem = pcs->memory;
    std::int32_t pen;
    double c[3];
    int ncomps = 0;
    const bool have_pen = hpgl_arg_int(mem, pgls, &pen);
    if (have_pen)
        while (ncomps < 3 && hpgl_arg_c_real(mem, pgls, &c[ncomps]))
            ++ncomps;
    const int n = hpgl_number_of_pens(pcs);
    if (have_pen && (pen < 0 || pen >= n || ncomps == 1 || ncomps == 2))
        return 0;
    // Vectors collected so far are drawn first, so that they come out in the colours in force
    // before the change.
    int code = draw_pending(pcs);
    if (code < 0)
        return code;
    // With no arguments, each of the n pens goes back to its default colour.
    if (!have_pen) {
        for (int i = 0; i < n; ++i)
            if ((code = pcl_palette_set_default_color(pcs, i)) < 0)
                return code;
        return 0;
    }
    if (ncomps == 0)
        return pcl_palette_set_default_color(pcs, pen);
    const float comps[3] = {static_cast<float>(c[0]), static_cast<float>(c[1]), static_cast<float>(c[2])};
    return pcl_palette_set_color(pcs, pen, comps);
}

int hpgl_NP(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    if (pcs->personality == pcl5e)
        return 0;
    // The count stays 8 when no number follows; values outside 2 to 32768 are ignored.
    std::int32_t count = 8;
    hpgl_arg_int(pcs->memory, pgls, &count);
    if (count < 2 || count > 32768)
        return 0;
    const int code = draw_pending(pcs);
    return code < 0 ? code : pcl_palette_NP(pcs, count);
}

int hpgl_CR(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    if (pcs->personality == pcl5e)
        return 0;
    // Black red, white red, black green, white green, black blue, white blue.
    double r[6];
    int n = 0;
    while (n < 6 && hpgl_arg_c_real(pcs->memory, pgls, &r[n]))
        ++n;
    if (n == 0)
        return pcl_palette_CR(pcs, 255, 255, 255, 0, 0, 0);
    if (n < 6)
        return 0;
    // The input interleaves black and white, while the palette call takes the white triple first:
    // 0,255,0,255,0,255 is passed as 255,255,255,0,0,0.
    return pcl_palette_CR(pcs, r[1], r[3], r[5], r[0], r[2], r[4]);
}

}  // namespace corvane
