// The HP-GL/2 module of the PCL module table: resets by type and the state
// copy around macro calls and overlays.
#include <initializer_list>

#include "base/core/diag.h"
#include "base/path/path.h"
#include "base/path/path_construct.h"
#include "base/state/gstate.h"
#include "pcl/hpgl/hpgl_commands.h"
#include "pcl/hpgl/hpgl_config.h"
#include "pcl/hpgl/hpgl_coords.h"
#include "pcl/hpgl/hpgl_draw.h"
#include "pcl/hpgl/hpgl_font.h"
#include "pcl/hpgl/hpgl_label.h"
#include "pcl/hpgl/hpgl_reset.h"
#include "pcl/hpgl/hpgl_stick.h"
#include "pcl/pcl_modules.h"
#include "pcl/pcl_state.h"

namespace corvane {

namespace {

const char polygon_buffer_cname[] = "hpgl_do_reset polygon buffer";

// Runs a command internally with the given integer arguments.
int run_internal(hpgl_command_proc_t proc, pcl_state_t* pcs, std::initializer_list<int> ints)
{
    hpgl_parser_state_t args{};
    hpgl_args_setup(&args);
    for (int v : ints)
        hpgl_args_add_int(&args, v);
    return proc(&args, pcs);
}

void empty_polygon_buffer(pcl_state_t* pcs)
{
    if (pcs->g.polygon_buffer)
        kx_path_new(pcs->g.polygon_buffer);
}

void do_reset(pcl_state_t* pcs, int type)
{
    hpgl_state_t& g = pcs->g;
    if (type & (pcl_reset_initial | pcl_reset_cold | pcl_reset_printer)) {
        if (type & (pcl_reset_initial | pcl_reset_cold)) {
            // A second initial reset (a device set again) reuses the buffer.
            if (!g.polygon_buffer)
                g.polygon_buffer = kx_path_alloc(pcs->memory, polygon_buffer_cname);
            else
                empty_polygon_buffer(pcs);
            kq_setlimitclamp(pcs->pgs, true);
        } else {
            empty_polygon_buffer(pcs);
        }
        hpgl_default_coordinate_system(pcs);
        if (pcs->pgs)
            hpgl_clear_current_path(pcs);
        // The stick and arc fonts bound before the reset and a label cut
        // off by the end of a job go (the initial reset finds none).
        hpgl_free_all_stick_fonts(pcs);
        hpgl_destroy_label_buffer(pcs);
        hpgl_initialize_stick_fonts(pcs);
        g.subpolygon_started = 0;
        g.have_drawn_in_path = 0;
        // A raster fill cut off by the end of a job.
        if (g.raster_fill.data)
            kq_free_object(pcs->memory, g.raster_fill.data, "hpgl raster fill");
        g.raster_fill.data = nullptr;
        // The HP-GL/2 part of IN; the PCL colour state keeps its own reset
        // defaults (an explicit IN sets HP-GL/2's).
        if (pcs->pgs)
            hpgl_IN_implicit(pcs);
        g.selected_pen = 1;
    }
    if (type & hpgl_reset_page_size) {
        hpgl_default_coordinate_system(pcs);
        run_internal(hpgl_IW, pcs, {});
        run_internal(hpgl_PM, pcs, {0});
        run_internal(hpgl_PM, pcs, {2});
        empty_polygon_buffer(pcs);
        run_internal(hpgl_IP, pcs, {});
    }
    if (type & hpgl_reset_picture_frame)
        errprintf_nomem("PCL reset picture frame received\n");
    if (type & hpgl_reset_plot)
        errprintf_nomem("PCL reset plot received\n");
    if ((type & pcl_reset_overlay) && pcs->pgs)
        hpgl_reset_overlay(pcs);
    if (type & pcl_reset_permanent) {
        if (g.raster_fill.data)
            kq_free_object(pcs->memory, g.raster_fill.data, "hpgl raster fill");
        g.raster_fill.data = nullptr;
        if (g.polygon_buffer)
            kx_path_free(g.polygon_buffer, polygon_buffer_cname);
        g.polygon_buffer = nullptr;
        hpgl_free_all_stick_fonts(pcs);
        hpgl_destroy_label_buffer(pcs);
    }
}

}  // namespace

void hpgl_do_reset(pcl_state_t* pcs, int type)
{
    do_reset(pcs, type);
}

int hpgl_do_copy(pcl_state_t* psaved, const pcl_state_t* pcs, int type)
{
    // The polygon buffer follows the running state through a call (a
    // polygon a called macro records is filled after it).  The overlay's own
    // reset empties the buffer, so the job's is put back after the overlay:
    // the saved state keeps a copy of its own, sharing the segments, and the
    // overlay's buffer goes after it.  Without memory for the copy the buffer
    // follows the running state there too.
    if ((type & pcl_copy_before_overlay) && pcs->g.polygon_buffer) {
        if (path* own = kx_path_alloc(pcs->memory, polygon_buffer_cname)) {
            if (kx_path_assign_preserve(own, pcs->g.polygon_buffer) >= 0)
                psaved->g.polygon_buffer = own;
            else
                kx_path_free(own, polygon_buffer_cname);
        }
    }
    // The stick and arc fonts own their library fonts and follow the
    // running state: the saved state's records may name fonts freed since.
    if (type & (pcl_copy_after_call | pcl_copy_after_overlay)) {
        if ((type & pcl_copy_after_overlay) && psaved->g.polygon_buffer &&
            psaved->g.polygon_buffer != pcs->g.polygon_buffer) {
            // The running state is about to be overwritten by the saved one.
            if (pcs->g.polygon_buffer)
                kx_path_free(pcs->g.polygon_buffer, polygon_buffer_cname);
        } else {
            // A call's saved state may name a buffer an overlay inside the
            // call has since replaced.
            psaved->g.polygon_buffer = pcs->g.polygon_buffer;
        }
        psaved->g.label_buffer = pcs->g.label_buffer;
        psaved->g.label_buffer_size = pcs->g.label_buffer_size;
        psaved->g.label_char_count = pcs->g.label_char_count;
        for (int s = 0; s < 2; ++s)
            for (int sp = 0; sp < 2; ++sp)
                psaved->g.stick_font[s][sp] = pcs->g.stick_font[s][sp];
    }
    return 0;
}

const pcl_init_t pginit_init = {nullptr, hpgl_do_reset, hpgl_do_copy};

}  // namespace corvane
