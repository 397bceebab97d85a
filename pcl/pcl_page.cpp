// Page control and the logical page.
//
// Page space is centipoints with the origin at the top left corner of the
// paper and y downwards; the default matrix of the graphics state maps it to
// the device.  The logical page sits inside the paper (offset from its edge
// and turned by the orientation); print-direction space turns the logical
// page by the print direction.  Cursor positions and margins live in
// print-direction space.
#include "pcl/pcl_page.h"

#include <algorithm>
#include <cmath>

#include "base/core/diag.h"
#include "base/device/device.h"
#include "base/device/device_mgmt.h"
#include "base/path/path.h"
#include "base/path/path_construct.h"
#include "base/path/segment.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/state/paint_ops.h"
#include "pcl/hpgl/hpgl_reset.h"
#include "pcl/pcl_cursor.h"
#include "pcl/pcl_interp.h"
#include "pcl/pcl_macros.h"
#include "pcl/pcl_modules.h"
#include "pcl/pcl_raster_mode.h"
#include "pcl/pcl_text.h"
#include "pcl/pcl_xfm.h"
#include "pl/pjl_interp.h"

namespace corvane {

// Keeps the paper, the logical page and its matrices, the margins and the cursor in step with the
// device, and hands finished pages to the end-page hook. A command that changes the paper or
// orientation first ends a marked page, then runs new_logical_page or new_page_size, which
// rebuilds the matrices in update_xfm_state, resets the margins and homes the cursor, in that
// order. Margin commands work on the resulting print-direction sizes and touch only margins,
// cursor and underline start. have_page is the shared mark that decides whether a conditional page
// end does anything. The interpreter reaches the commands, resets and macro copies through
// pcpage_init at the end.
const pcl_paper_entry_t paper_sizes[pcl_paper_count] = {
    {1, "executive", {52200, 75600, 1800, 1440}},
    {2, "letter", {61200, 79200, 1800, 1440}},
    {3, "legal", {61200, 100800, 1800, 1440}},
    {6, "ledger", {79200, 122400, 1800, 1440}},
    {26, "a4", {59520, 84168, 1704, 1416}},
    {27, "a3", {84168, 119040, 1704, 1416}},
    {80, "monarch", {27888, 54000, 1800, 1440}},
    {81, "com_10", {29688, 68400, 1800, 1440}},
    {90, "dl", {31176, 62352, 1704, 1416}},
    {91, "c5", {45912, 64896, 1704, 1416}},
    {100, "b5", {49872, 70848, 1704, 1416}},
};

namespace {

// Relies on the row order of paper_sizes: index 1 must stay the letter row.
const pcl_paper_size_t* letter_paper() { return &paper_sizes[1].psize; }

// floor(v + 0.5) at and above 0, ceil(v - 0.5) below.
double round_away(double v) { return v >= 0 ? std::floor(v + 0.5) : std::ceil(v - 0.5); }

std::int32_t clamp_cp(double v, double hi)
{
    // Written as a negated test so that a NaN gives 0 as well as zero and negative values. The
    // upper bound is applied before the cast, so a huge product of columns and width cannot
    // overflow the integer.
    if (!(v > 0))
        return 0;
    return static_cast<std::int32_t>(std::min(v, hi));
}

// Depends on update_xfm_state having run for the current paper, orientation and print direction;
// the cast drops a fraction of a centipoint.
std::int32_t pd_height(const pcl_state_t* pcs) { return static_cast<std::int32_t>(pcs->xfm_state.pd_size_y); }
std::int32_t pd_width(const pcl_state_t* pcs) { return static_cast<std::int32_t>(pcs->xfm_state.pd_size_x); }

}  // namespace

// ---- PJL ---------------------------------------------------------------------------

const char* pcl_pjl_var(pcl_state_t* pcs, const char* name)
{
    return pcs->pjls ? pjl_proc_get_envvar(pcs->pjls, name) : nullptr;
}

bool pcl_pjl_is(pcl_state_t* pcs, const char* name, const char* text)
{
    const char* v = pcl_pjl_var(pcs, name);
    return v && pjl_proc_compare(pcs->pjls, v, text) == 0;
}

// ---- Transformations -----------------------------------------------------------------

void update_xfm_state(pcl_state_t* pcs, bool initial)
{
    pcl_xfm_state_t* x = &pcs->xfm_state;
    const pcl_paper_size_t* p = pcs->ppaper ? pcs->ppaper : letter_paper();

    // The cursor and the margin box, in logical-page space meanwhile.
    kq_point cap_lp{};
    kq_rect box_lp{};
    // This must use pd2lp_mtx before it is rebuilt below. The end of the method maps the saved
    // values back through the new matrix, so the cursor and margins keep their place on the
    // logical page when the print direction turns. With initial set, the old matrix, cursor and
    // margins are not read at all.
    if (!initial) {
        kq_point_transform(pcs->cap_x, pcs->cap_y, &x->pd2lp_mtx, &cap_lp);
        const kq_rect box = {{static_cast<double>(pcs->margins.left), static_cast<double>(pcs->margins.top)},
                             {static_cast<double>(pcs->margins.right),
                              static_cast<double>(pcs->margins.top) + pcs->margins.length}};
        pcl_transform_rect(&box, &box_lp, &x->pd2lp_mtx);
    }

    kq_matrix dflt;
    kq_defaultmatrix(pcs->pgs, &dflt);

    // Builds the chain from the inside out: logical page to page space here, then to the device,
    // then print direction on top. The registration offsets are added after the rotation, so they
    // shift along the paper's own axes whatever the orientation.
    pcl_make_rotation(x->lp_orient, p->width, p->height, &x->lp2pg_mtx);
    x->lp2pg_mtx.tx += x->left_offset_cp;
    x->lp2pg_mtx.ty += x->top_offset_cp;
    // The offset is the unprinted strip at each end of the logical page's x axis, and RTL starts
    // from none. Wide A4 takes 720 off it, so in portrait it falls from 1704 to 984 and the page
    // grows from 56112 to 57552 centipoints.
    int offset = 0;
    if (pcs->personality != rtl)
        offset = (x->lp_orient & 1) ? p->offset_landscape : p->offset_portrait;
    if (pcs->wide_a4 && p->width == 59520 && p->height == 84168)
        offset -= 720;
    {
        const kq_matrix m = x->lp2pg_mtx;
        kq_matrix_translate(&m, offset, 0, &x->lp2pg_mtx);
    }
    // An odd orientation lies sideways, so its x size comes from the paper's height. Letter gives
    // 61200 - 2 * 1800 = 57600 by 79200 in portrait, and 79200 - 2 * 1440 = 76320 by 61200 in
    // landscape.
    if (x->lp_orient & 1) {
        x->lp_size_x = p->height - 2.0 * offset;
        x->lp_size_y = p->width;
    } else {
        x->lp_size_x = p->width - 2.0 * offset;
        x->lp_size_y = p->height;
    }

    kq_matrix_multiply(&x->lp2pg_mtx, &dflt, &x->lp2dev_mtx);
    // The origin is snapped to whole device units before pd2dev_mtx is derived from this matrix,
    // so both spaces share the same snapped origin.
    x->lp2dev_mtx.tx = static_cast<float>(round_away(x->lp2dev_mtx.tx));
    x->lp2dev_mtx.ty = static_cast<float>(round_away(x->lp2dev_mtx.ty));
    // Rounded only after lp2dev_mtx was built from it; from here on dflt serves just the printable
    // rectangle.
    dflt.tx = static_cast<float>(round_away(dflt.tx));
    dflt.ty = static_cast<float>(round_away(dflt.ty));

    // Needs the logical page sizes set above. A quarter turn exchanges them for print-direction
    // space, which is what the margins and the cursor are limited by.
    pcl_make_rotation(x->print_dir, x->lp_size_x, x->lp_size_y, &x->pd2lp_mtx);
    kq_matrix_multiply(&x->pd2lp_mtx, &x->lp2dev_mtx, &x->pd2dev_mtx);
    if (x->print_dir & 1) {
        x->pd_size_x = x->lp_size_y;
        x->pd_size_y = x->lp_size_x;
    } else {
        x->pd_size_x = x->lp_size_x;
        x->pd_size_y = x->lp_size_y;
    }

    // The printable area from the device's hardware margins (at least 1/6
    // inch except under RTL).
    double m[4] = {0, 0, 0, 0};
    const kx_device* dev = pcs->pgs ? pcs->pgs->device : nullptr;
    for (int i = 0; i < 4; ++i) {
        m[i] = dev ? dev->HWMargins[i] * 100.0 : 0.0;
        if (pcs->personality != rtl)
            m[i] = std::max(m[i], 1200.0);
    }
    const kq_rect print_pg = {{m[0], m[1]}, {p->width - m[2], p->height - m[3]}};
    kq_rect dev_rect;
    pcl_transform_rect(&print_pg, &dev_rect, &dflt);
    // Each edge is rounded to a whole device unit and then stored with 256 steps per unit, the
    // scale pcl_mark_page_for_current_pos compares with.
    x->dev_print_rect.p.x = static_cast<fixed>(round_away(dev_rect.p.x) * 256);
    x->dev_print_rect.p.y = static_cast<fixed>(round_away(dev_rect.p.y) * 256);
    x->dev_print_rect.q.x = static_cast<fixed>(round_away(dev_rect.q.x) * 256);
    x->dev_print_rect.q.y = static_cast<fixed>(round_away(dev_rect.q.y) * 256);
    kq_matrix pg2lp;
    pcl_invert_mtx(&x->lp2pg_mtx, &pg2lp);
    pcl_transform_rect(&print_pg, &x->lp_print_rect, &pg2lp);

    // If only the paper offsets changed, pd2lp_mtx is the same as before and these values come
    // back unchanged in print-direction space, so the cursor moves on the paper together with the
    // logical page. The length is taken again from the box because a quarter turn exchanges its
    // sides.
    if (!initial) {
        kq_matrix lp2pd;
        pcl_invert_mtx(&x->pd2lp_mtx, &lp2pd);
        kq_point cap;
        kq_point_transform(cap_lp.x, cap_lp.y, &lp2pd, &cap);
        pcs->cap_x = static_cast<std::int32_t>(cap.x);
        pcs->cap_y = static_cast<std::int32_t>(cap.y);
        kq_rect box;
        pcl_transform_rect(&box_lp, &box, &lp2pd);
        pcs->margins.left = static_cast<std::int32_t>(box.p.x);
        pcs->margins.top = static_cast<std::int32_t>(box.p.y);
        pcs->margins.right = static_cast<std::int32_t>(box.q.x);
        pcs->margins.length = static_cast<std::int32_t>(box.q.y - box.p.y);
    }
}

void reset_margins(pcl_state_t* pcs, bool passthrough)
{
    // Letter portrait has h = 79200, which gives a top of 3600 and a length of 75600 - 3600 =
    // 72000. A short page gives up the margins that do not fit: h = 5000 keeps the top but leaves
    // a length of 1400, and h = 3000 starts at 0 with the full 3000. The sizes must be current, so
    // update_xfm_state comes first.
    const std::int32_t h = pd_height(pcs);
    const std::int32_t m = passthrough ? 1200 : 3600;
    pcs->margins.left = 0;
    pcs->margins.right = pd_width(pcs);
    pcs->margins.top = h > m ? m : 0;
    const std::int32_t r = h - pcs->margins.top;
    pcs->margins.length = r > m ? r - m : r;
}

void reset_horizontal_margins(pcl_state_t* pcs)
{
    pcs->margins.left = 0;
    pcs->margins.right = pd_width(pcs);
}

// ---- Paper ---------------------------------------------------------------------------

int new_page_size(pcl_state_t* pcs, const pcl_paper_size_t* psize, bool initial, bool passthrough)
{
    // Taken before ppaper is replaced: the erase test at the end compares them with the new size.
    // Without a paper they are 0, which counts as a change.
    const float old_width = pcs->ppaper ? static_cast<float>(pcs->ppaper->width) : 0.0f;
    const float old_height = pcs->ppaper ? static_cast<float>(pcs->ppaper->height) : 0.0f;
    pcs->old_page_size[0] = old_width;
    pcs->old_page_size[1] = old_height;
    const float size[2] = {static_cast<float>(psize->width * 0.01), static_cast<float>(psize->height * 0.01)};
    int code = put_param1_float_array(pcs, "PageSize", size);
    if (code == 1) {
        // The change closed the device: install it again so that it can draw.
        code = kq_setdevice_no_erase(pcs->pgs, pcs->pgs->device);
    }
    // Starts again from the device's own matrix; building on the previous page's default would
    // apply the flip and the scale twice. The new default turns centipoints with y downwards into
    // points with y upwards: on letter, y = 0 maps to 792 and y = 79200 maps to 0.
    kq_setdefaultmatrix(pcs->pgs, nullptr);
    kq_initmatrix(pcs->pgs);
    kq_matrix mat;
    kq_currentmatrix(pcs->pgs, &mat);
    {
        const kq_matrix m = mat;
        kq_matrix_translate(&m, 0.0, psize->height * 0.01, &mat);
    }
    {
        const kq_matrix m = mat;
        kq_matrix_scale(&m, 0.01, -0.01, &mat);
    }
    kq_setdefaultmatrix(pcs->pgs, &mat);

    // update_xfm_state reads both ppaper and the default matrix, so both must be in place before
    // it runs. The margins and cursor it carries over are then replaced by the defaults for the
    // new page.
    pcs->ppaper = psize;
    pcs->overlay_enabled = false;
    update_xfm_state(pcs, initial);
    reset_margins(pcs, passthrough);
    pcs->underline_enabled = false;
    pcl_home_cursor(pcs);
    pcl_xfm_reset_pcl_pat_ref_pt(pcs);
    if (!initial)
        hpgl_do_reset(pcs, hpgl_reset_page_size);

    // The page is erased here only while this file's top-level hook is in force, and only when the
    // size differs or something was marked. Under another hook the page contents are left to its
    // owner.
    if (pcs->end_page == pcl_end_page_top &&
        (old_width != static_cast<float>(psize->width) || old_height != static_cast<float>(psize->height) ||
         pcs->have_page)) {
        const int erase = kq_erasepage(pcs->pgs);
        pcs->have_page = false;
        if (erase < 0)
            return erase;
    }
    // A failure of the size change or of the device installation is held until here, so the page
    // state is set up completely even when an error is returned.
    return code < 0 ? code : 0;
}

int new_logical_page(pcl_state_t* pcs, int orientation, const pcl_paper_size_t* psize, bool initial,
                     bool passthrough)
{
    // Only the low two bits count, so the orientation stays within 0 to 3. Both values must be set
    // before new_page_size, which builds the matrices from them.
    pcs->xfm_state.lp_orient = orientation & 3;
    pcs->xfm_state.print_dir = 0;
    return new_page_size(pcs, psize, initial, passthrough);
}

int pcl_new_logical_page_for_passthrough(pcl_state_t* pcs, int orientation, const double size[2])
{
    // Points become whole centipoints by rounding, and the match must then be exact. 595.2 by
    // 841.68 gives 59520 by 84168 and finds A4, while 595 by 842 gives 59500 by 84200 and returns
    // -1 with the page unchanged.
    const int w = static_cast<int>(size[0] * 100 + 0.5);
    const int h = static_cast<int>(size[1] * 100 + 0.5);
    for (const pcl_paper_entry_t& e : paper_sizes)
        if (e.psize.width == w && e.psize.height == h) {
            new_logical_page(pcs, orientation, &e.psize, false, true);
            return 0;
        }
    return -1;
}

const pcl_paper_size_t* pcl_get_default_paper(pcl_state_t* pcs)
{
    // Cleared first so that an earlier job's setting does not survive when the paper is absent or
    // unknown. The flag may be set for any table entry, but update_xfm_state applies it to the A4
    // dimensions alone.
    pcs->wide_a4 = false;
    const char* paper = pcl_pjl_var(pcs, "paper");
    if (!paper)
        return letter_paper();
    for (const pcl_paper_entry_t& e : paper_sizes)
        if (pjl_proc_compare(pcs->pjls, paper, e.pname) == 0) {
            pcs->wide_a4 = pcl_pjl_is(pcs, "widea4", "YES");
            return &e.psize;
        }
    errprintf(pcs->memory, "system does not support requested paper setting\n");
    return letter_paper();
}

// ---- End of page and marking ---------------------------------------------------------

bool pcl_page_marked(const pcl_state_t* pcs) { return pcs->have_page; }

int pcl_end_page(pcl_state_t* pcs, pcl_print_condition_t condition)
{
    // So does a raster image still open (the job ended inside raster mode):
    // it ends before the overlay runs, whose reset would otherwise end it
    // behind the state the overlay puts back afterwards.
    if (pcs->raster_state.graphics_mode) {
        const int code = pcl_end_graphics_mode(pcs);
        if (code < 0)
            return code;
    }
    // The underlined stretch belongs to the page that ends.
    if (pcs->underline_enabled) {
        const int code = pcl_do_underline(pcs);
        if (code < 0)
            return code;
    }
    // Raster mode and the underline have been finished by now, even when the page turns out to be
    // unmarked and nothing is handed on.
    if (condition == pcl_print_if_marked && !pcs->have_page)
        return 0;
    if (pcs->overlay_enabled) {
        void* overlay = nullptr;
        // When no macro is stored under the id, the page ends without an overlay and the overlay
        // stays enabled for later pages.
        if (pl_dict_lookup(&pcs->macro_dict, pcs->overlay_macro_id_key, 2, &overlay, true, nullptr)) {
            // Off while it runs, so that a page it ends does not run it again.
            pcs->overlay_enabled = false;
            pcl_execute_macro(static_cast<const std::uint8_t*>(overlay), pcs, pcl_copy_before_overlay,
                              pcl_reset_overlay, pcl_copy_after_overlay);
            pcs->overlay_enabled = true;
        }
    }
    ++pcs->page_ends;
    // On failure the method leaves at once: have_page stays set and the matrices and underline
    // start are not refreshed.
    int code = pcs->end_page(pcs, pcs->num_copies, 1);
    if (code < 0)
        return code;
    // A later page-size command therefore falls back to portrait unless an orientation command
    // comes first. Callers that want the orientation kept must set this flag after ending the
    // page.
    pcs->orientation_set = false;
    if (pcs->end_page == pcl_end_page_top)
        code = kq_erasepage(pcs->pgs);
    pcs->have_page = false;
    if (pcl_pjl_is(pcs, "viewer", "on") && pcs->ppaper)
        new_logical_page(pcs, pcs->xfm_state.lp_orient, pcs->ppaper, false, false);
    update_xfm_state(pcs, false);
    // The line goes on across the page break, starting at the cursor's place on the new page.
    if (pcs->underline_enabled) {
        pcs->underline_start_x = pcs->cap_x;
        pcs->underline_start_y = pcs->cap_y;
    }
    return code < 0 ? code : 1;
}

void pcl_mark_page_for_current_pos(pcl_state_t* pcs)
{
    if (pcs->have_page)
        return;
    kq_point pt, dev;
    if (kq_currentpoint(pcs->pgs, &pt) < 0 || kq_transform(pcs->pgs, pt.x, pt.y, &dev) < 0) {
        errprintf(pcs->memory, "Not expected to fail\n");
        return;
    }
    // The device position is scaled by 256 to match the stored rectangle. The lower bounds belong
    // to the area and the upper bounds do not, so a point exactly on the q edge does not mark the
    // page.
    const kq_fixed_rect& r = pcs->xfm_state.dev_print_rect;
    const double x = dev.x * 256.0;
    const double y = dev.y * 256.0;
    if (x >= r.p.x && x < r.q.x && y >= r.p.y && y < r.q.y)
        pcs->have_page = true;
}

int pcl_mark_page_for_path(pcl_state_t* pcs)
{
    if (pcs->have_page)
        return 1;
    kq_rect box;
    // Only the result code matters here; whether there is ink is decided below from the segment
    // types. A path of moves alone returns this code and leaves the page unmarked.
    const int code = kq_upathbbox(pcs->pgs, &box, false);
    if (code < 0)
        return code;
    // Any line or curve can put ink on the page, a lone horizontal or
    // vertical one too (its box has no area); only moves draw nothing.
    for (const segment* s = kx_path_first_subpath(pcs->pgs->path); s; s = s->next)
        if (s->type != s_start) {
            pcs->have_page = true;
            break;
        }
    return code;
}

// ---- Commands -------------------------------------------------------------------------

namespace {

int set_page_size(pcl_args_t* args, pcl_state_t* pcs)
{
    const int code = pcl_end_page_if_marked(pcs);
    if (code < 0)
        return code;
    // Happens before the code is looked up, so an unknown size still ends a marked page and homes
    // the cursor but keeps the paper.
    pcl_home_cursor(pcs);
    const std::uint32_t tag = uint_value(args);
    // With an orientation already chosen for this page, new_page_size keeps it and the print
    // direction. Otherwise new_logical_page goes back to orientation 0 and direction 0.
    for (const pcl_paper_entry_t& e : paper_sizes)
        if (static_cast<std::uint32_t>(e.code) == tag)
            return pcs->orientation_set ? new_page_size(pcs, &e.psize, false, false)
                                        : new_logical_page(pcs, 0, &e.psize, false, false);
    return 0;
}

int set_paper_source(pcl_args_t* args, pcl_state_t* pcs)
{
    const int code = pcl_end_page_if_marked(pcs);
    if (code < 0)
        return code;
    pcl_home_cursor(pcs);
    const std::uint32_t source = uint_value(args);
    // Sources outside 1 to 6 are not sent to the device, though the page has already been ended
    // and the cursor homed.
    if (source >= 1 && source <= 6) {
        const int put = put_param1_int(pcs, "%MediaSource", static_cast<int>(source));
        return put < 0 ? put : 0;
    }
    return 0;
}

int set_left_offset_registration(pcl_args_t* args, pcl_state_t* pcs)
{
    // The value comes in tenths of a point, so 720 gives 7200 centipoints, one inch. The page is
    // not ended: what is already drawn stays, and later output shifts.
    pcs->xfm_state.left_offset_cp = float_value(args) * 10;
    update_xfm_state(pcs, false);
    return 0;
}

int set_top_offset_registration(pcl_args_t* args, pcl_state_t* pcs)
{
    pcs->xfm_state.top_offset_cp = float_value(args) * 10;
    update_xfm_state(pcs, false);
    return 0;
}

int set_logical_page_orientation(pcl_args_t* args, pcl_state_t* pcs)
{
    const std::uint32_t o = uint_value(args);
    // Ignored while another end-page hook is in force, since that hook's owner controls the page.
    if (o > 3 || pcs->end_page != pcl_end_page_top)
        return 0;
    // Asking for the orientation already in use does not end the page; it only records that it was
    // chosen, so that a later page-size command keeps it.
    if (static_cast<int>(o) == pcs->xfm_state.lp_orient) {
        pcs->orientation_set = true;
        return 0;
    }
    const int code = pcl_end_page_if_marked(pcs);
    if (code >= 0) {
        pcs->hmi_cp = -1;
        pcs->vmi_cp = 1200;
        new_logical_page(pcs, static_cast<int>(o), pcs->ppaper ? pcs->ppaper : letter_paper(), false, false);
        // Must follow the page end above, which clears this flag.
        pcs->orientation_set = true;
    }
    return code < 0 ? code : 0;
}

int set_print_direction(pcl_args_t* args, pcl_state_t* pcs)
{
    const std::uint32_t v = uint_value(args);
    // Only 0, 90, 180 and 270 pass, giving directions 0 to 3; anything else leaves the state
    // alone.
    if (v % 90 != 0 || v > 270)
        return 0;
    const int dir = static_cast<int>(v / 90);
    if (dir == pcs->xfm_state.print_dir) {
        update_xfm_state(pcs, false);
        return 0;
    }
    // The underlined stretch is drawn in the old direction and goes on in
    // the new one from the cursor.
    int code = 0;
    // Has to run before print_dir changes. An error here is returned at the end, but the new
    // direction is still put in force.
    if (pcs->underline_enabled)
        code = pcl_do_underline(pcs);
    pcs->xfm_state.print_dir = dir;
    update_xfm_state(pcs, false);
    if (pcs->underline_enabled) {
        pcs->underline_start_x = pcs->cap_x;
        pcs->underline_start_y = pcs->cap_y;
    }
    return code < 0 ? code : 0;
}

int set_left_margin(pcl_args_t* args, pcl_state_t* pcs)
{
    // The margin is the left edge of the given column: column 10 at a width of 720 gives 7200. A
    // negative column width counts as 0.
    const double lm = static_cast<double>(uint_value(args)) * std::max(0, pcl_updated_hmi(pcs));
    const std::int32_t v = clamp_cp(lm, pd_width(pcs));
    if (pcs->underline_enabled && pcs->underline_start_x < v)
        pcs->underline_start_x = v;
    // A margin at or beyond the right one is refused, which keeps the text area wider than zero. A
    // cursor left outside is moved in to the new margin.
    if (v < pcs->margins.right) {
        pcs->margins.left = v;
        if (pcs->cap_x < v)
            pcl_set_cap_x(pcs, v, false, false);
    }
    return 0;
}

int set_right_margin(pcl_args_t* args, pcl_state_t* pcs)
{
    // One is added because the named column is still inside the margin. At a width of 720, column
    // 79 gives 80 * 720 = 57600, exactly the width of a letter portrait page.
    const double rm = (static_cast<double>(uint_value(args)) + 1.0) * std::max(0, pcl_updated_hmi(pcs));
    const std::int32_t v = clamp_cp(rm, pd_width(pcs));
    if (v > pcs->margins.left) {
        pcs->margins.right = v;
        if (pcs->cap_x > v)
            pcl_set_cap_x(pcs, v, false, false);
    }
    return 0;
}

int set_top_margin(pcl_args_t* args, pcl_state_t* pcs)
{
    const std::int32_t h = pd_height(pcs);
    const double tm = static_cast<double>(uint_value(args)) * pcs->vmi_cp;
    // With no line spacing a line count has no length, and a margin below the page end is refused
    // rather than clamped.
    if (pcs->vmi_cp == 0 || tm > h)
        return 0;
    // Checked before the top margin is overwritten: it asks whether the margins still look as
    // reset_margins left them. Only then, and on an unmarked page, does the cursor follow the
    // margin.
    const bool untouched = pcs->margins.top == (h > 3600 ? 3600 : 0) && pcs->margins.left == 0;
    const std::int32_t top = clamp_cp(tm, h);
    pcs->margins.top = top;
    pcs->margins.length = h - top > 3600 ? h - top - 3600 : h - top;
    if (untouched && !pcs->have_page) {
        // The first baseline sits three quarters of a line below the margin. Six lines at 1200 on
        // letter portrait give a top of 7200, a length of 68400 and a cursor at 7200 + 900 = 8100.
        // The 64-bit sum keeps a large line spacing from overflowing before the clamp.
        const std::int64_t y = static_cast<std::int64_t>(top) + (3 * static_cast<std::int64_t>(pcs->vmi_cp)) / 4;
        pcs->cap_y = static_cast<std::int32_t>(std::clamp<std::int64_t>(y, 0, h));
    }
    return 0;
}

int set_text_length(pcl_args_t* args, pcl_state_t* pcs)
{
    const std::int32_t h = pd_height(pcs);
    double len = static_cast<double>(uint_value(args)) * pcs->vmi_cp;
    // Zero lines, or zero line spacing, asks for the default: the rest of the page less 3600 at
    // the bottom, or the whole rest when that does not fit.
    if (len == 0) {
        len = static_cast<double>(h) - pcs->margins.top - 3600;
        if (len < 0)
            len = static_cast<double>(h) - pcs->margins.top;
    }
    // A length that would run past the page is ignored. With a top of 3600 on letter portrait, 60
    // lines at 1200 reach 75600 and fit within 79200; 64 lines reach 80400 and change nothing.
    if (len < 0 || pcs->margins.top + len > h)
        return 0;
    pcs->margins.length = static_cast<std::int32_t>(len);
    return 0;
}

int set_perforation_skip(pcl_args_t* args, pcl_state_t* pcs)
{
    const std::uint32_t v = uint_value(args);
    if (v <= 1)
        pcs->perforation_skip = static_cast<int>(v);
    return 0;
}

int pcl_media_type(pcl_args_t* args, pcl_state_t* pcs)
{
    if (uint_value(args) > 4)
        return 0;
    const int code = pcl_end_page_if_marked(pcs);
    if (code < 0)
        return code;
    pcl_home_cursor(pcs);
    return 105;
}

int set_logical_page(pcl_args_t*, pcl_state_t*) { return 0; }

int clear_horizontal_margins(pcl_args_t*, pcl_state_t* pcs)
{
    reset_horizontal_margins(pcs);
    return 0;
}

int pcl_print_quality(pcl_args_t* args, pcl_state_t* pcs)
{
    const int q = int_value(args);
    // Values outside -1 to 1 are ignored before the page is touched; the others end a marked page
    // and home the cursor.
    if (q < -1 || q > 1)
        return 0;
    const int code = pcl_end_page_if_marked(pcs);
    if (code < 0)
        return code;
    pcl_home_cursor(pcs);
    return 0;
}

void pcpage_do_reset(pcl_state_t* pcs, int type)
{
    if (pcs->end_page != pcl_end_page_top) {
        // Borrowed by a PCL XL job: keep its page.
        pcs->xfm_state.print_dir = 0;
        pcs->xfm_state.left_offset_cp = pcs->xfm_state.top_offset_cp = 0;
        update_xfm_state(pcs, false);
        // Uses the smaller 1200 margins unless this is a printer reset.
        reset_margins(pcs, !(type & pcl_reset_printer));
        return;
    }
    if (type & (pcl_reset_initial | pcl_reset_printer)) {
        pcs->orientation_set = false;
        // Cleared before new_logical_page, because update_xfm_state adds these offsets to the page
        // matrix.
        pcs->xfm_state.left_offset_cp = pcs->xfm_state.top_offset_cp = 0;
        pcs->perforation_skip = 1;
        const pcl_paper_size_t* paper = pcl_get_default_paper(pcs);
        const char* orientation = pcl_pjl_var(pcs, "orientation");
        // Any PJL orientation other than portrait counts as landscape; without the variable the
        // page is portrait.
        const int o = orientation && pjl_proc_compare(pcs->pjls, orientation, "portrait") != 0 ? 1 : 0;
        new_logical_page(pcs, o, paper, (type & pcl_reset_initial) != 0, false);
    } else if (type & pcl_reset_overlay) {
        // An overlay starts with default margins and perforation skip but keeps the paper,
        // orientation, print direction and offsets of the page it is drawn on.
        pcs->perforation_skip = 1;
        update_xfm_state(pcs, false);
        reset_margins(pcs, false);
        pcl_xfm_reset_pcl_pat_ref_pt(pcs);
    }
}

// The paper a state prints on: the plot size's page lives in the running
// state, whose copy a saved state points to.
pcl_paper_size_t paper_of(const pcl_state_t* ps, const pcl_state_t* running)
{
    // A saved state's pointer may lead to the running state's plot_size_paper, whose contents can
    // have changed since the save. Its own copy then holds the size it was saved with. A state
    // without a paper gives all zeros.
    if (!ps->ppaper)
        return {};
    return ps->ppaper == &running->plot_size_paper ? ps->plot_size_paper : *ps->ppaper;
}

bool same_paper(const pcl_paper_size_t& a, const pcl_paper_size_t& b)
{
    return a.width == b.width && a.height == b.height && a.offset_portrait == b.offset_portrait &&
           a.offset_landscape == b.offset_landscape;
}

// After a macro call or the overlay.  A page size or orientation set inside
// it has already ended the page, put the new size to the device and set up
// the logical page, margins and plot area for it: the state put back keeps
// that page (as the cursor follows the macro), or it would place text and
// plots for a page the device no longer has.  Everything else of the page
// set-up comes back as it was.
int pcpage_do_copy(pcl_state_t* psaved, const pcl_state_t* pcs, int type)
{
    if (!(type & (pcl_copy_after_call | pcl_copy_after_overlay)))
        return 0;
    // Pages ended inside it stay counted.
    psaved->page_ends = pcs->page_ends;
    // Equal pointers do not prove an equal page, as the plot-size paper is changed in place; the
    // dimensions and offsets are compared too. When paper and orientation both match, the saved
    // page set-up stands as it is.
    if (psaved->ppaper == pcs->ppaper && psaved->xfm_state.lp_orient == pcs->xfm_state.lp_orient &&
        same_paper(paper_of(psaved, pcs), paper_of(pcs, pcs)))
        return 0;
    psaved->ppaper = pcs->ppaper;
    psaved->plot_size_paper = pcs->plot_size_paper;
    psaved->orientation_set = pcs->orientation_set;
    psaved->old_page_size[0] = pcs->old_page_size[0];
    psaved->old_page_size[1] = pcs->old_page_size[1];
    // The matrices and margins were computed for the new paper and go over together with it;
    // mixing them with the saved ones would leave sizes and positions that do not belong to the
    // same page.
    psaved->xfm_state = pcs->xfm_state;
    psaved->margins = pcs->margins;
    psaved->underline_enabled = pcs->underline_enabled;
    for (int i = 0; i < 2; ++i) {
        psaved->pcl_pat_ref_pt[i] = pcs->pcl_pat_ref_pt[i];
        psaved->dev_pat_ref_pt[i] = pcs->dev_pat_ref_pt[i];
    }
    psaved->pat_orient = pcs->pat_orient;
    psaved->rotate_patterns = pcs->rotate_patterns;
    // The new page turned the overlay off; the overlay itself is turned on
    // again by the page end that runs it.
    psaved->overlay_enabled = pcs->overlay_enabled;
    // The plot's frame, plot size, scaling points, window and pen were set
    // up for the new page too.
    const hpgl_state_t& g = pcs->g;
    hpgl_state_t& sg = psaved->g;
    sg.picture_frame = g.picture_frame;
    sg.plot_width = g.plot_width;
    sg.plot_height = g.plot_height;
    sg.plot_size_vertical_specified = g.plot_size_vertical_specified;
    sg.plot_size_horizontal_specified = g.plot_size_horizontal_specified;
    sg.scaling_type = g.scaling_type;
    sg.scaling_params = g.scaling_params;
    sg.factor_x = g.factor_x;
    sg.factor_y = g.factor_y;
    sg.left = g.left;
    sg.bottom = g.bottom;
    sg.window_active = g.window_active;
    sg.window_in_plu = g.window_in_plu;
    sg.window_xmin = g.window_xmin;
    sg.window_ymin = g.window_ymin;
    sg.window_xmax = g.window_xmax;
    sg.window_ymax = g.window_ymax;
    sg.p1_x = g.p1_x;
    sg.p1_y = g.p1_y;
    sg.p2_x = g.p2_x;
    sg.p2_y = g.p2_y;
    sg.pen_state = g.pen_state;
    sg.relative_coords = g.relative_coords;
    sg.pos_x = g.pos_x;
    sg.pos_y = g.pos_y;
    // The new page emptied the polygon buffer, and the job's own buffer,
    // which the overlay puts back, goes empty with it.  (A call's buffer
    // follows the running state already.)
    if ((type & pcl_copy_after_overlay) && sg.polygon_buffer && sg.polygon_buffer != g.polygon_buffer)
        kx_path_new(sg.polygon_buffer);
    return 0;
}

// The letters are the class, group and final character, so the first row is ESC & l # A. The row
// for 9 is a plain two-character escape and leaves class and group at 0.
const pcl_command_row_t pcpage_rows[] = {
    {pcl_row_class, '&', 'l', 'A', {set_page_size, 0x0B}},
    {pcl_row_class, '&', 'l', 'H', {set_paper_source, 0x0B}},
    {pcl_row_class, '&', 'l', 'U', {set_left_offset_registration, 0x0B}},
    {pcl_row_class, '&', 'l', 'Z', {set_top_offset_registration, 0x0B}},
    {pcl_row_class, '&', 'l', 'O', {set_logical_page_orientation, 0x0B}},
    {pcl_row_class, '&', 'a', 'P', {set_print_direction, 0x0B}},
    {pcl_row_class, '&', 'a', 'L', {set_left_margin, 0x0B}},
    {pcl_row_class, '&', 'a', 'M', {set_right_margin, 0x0B}},
    {pcl_row_class, '&', 'l', 'E', {set_top_margin, 0x0B}},
    {pcl_row_class, '&', 'l', 'F', {set_text_length, 0x0B}},
    {pcl_row_class, '&', 'l', 'L', {set_perforation_skip, 0x0B}},
    {pcl_row_class, '&', 'l', 'M', {pcl_media_type, 0x0B}},
    {pcl_row_class, '&', 'a', 'W', {set_logical_page, 0x1D}},
    {pcl_row_escape, 0, 0, '9', {clear_horizontal_margins, 0x00}},
    {pcl_row_class, '*', 'o', 'Q', {pcl_print_quality, 0x0B}},
};

// The row count comes from the array's type, so a new row is registered without any other change.
int pcpage_do_registration(pcl_parser_state_t* pst, kq_memory_t*) { return pcl_register_rows(pcpage_rows, pst); }

}  // namespace

const pcl_init_t pcpage_init = {pcpage_do_registration, pcpage_do_reset, pcpage_do_copy};

}  // namespace corvane
