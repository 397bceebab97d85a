// Cursor positioning.
//
// Positions are whole centipoints in print-direction space.  Products of
// job values (columns × HMI, rows × VMI, units × unit of measure) are
// formed in 64-bit or double arithmetic and clamped to the page, so no
// value a job can send overflows.
#include "pcl/pcl_cursor.h"

#include <algorithm>
#include <cmath>

#include "base/core/diag.h"
#include "pcl/pcl_font.h"
#include "pcl/pcl_modules.h"
#include "pcl/pcl_page.h"
#include "pcl/pcl_state.h"
#include "pcl/pcl_text.h"
#include "pcl/pcl_xfm.h"
#include "pl/pjl_interp.h"

namespace corvane {

namespace {

std::int64_t pd_height(const pcl_state_t* pcs) { return static_cast<std::int64_t>(pcs->xfm_state.pd_size_y); }
std::int64_t pd_width(const pcl_state_t* pcs) { return static_cast<std::int64_t>(pcs->xfm_state.pd_size_x); }

// Keeps a product of job values inside what a page coordinate can be.
std::int64_t limit(double v)
{
    constexpr double big = 1e12;
    // Written as a negated test so that a NaN also ends here and becomes -1e12; casting a NaN or a
    // value out of range to an integer would be undefined. 1e12 is far beyond any page, yet small
    // enough that adding a cursor position to it stays within 64 bits.
    if (!(v > -big))
        return static_cast<std::int64_t>(-big);
    if (v > big)
        return static_cast<std::int64_t>(big);
    return static_cast<std::int64_t>(v);   // truncated
}

// An explicit sign makes the move relative, so "+0" stays where it is while a plain "0" goes to
// the origin of the axis.
bool is_relative(const pcl_args_t* args) { return (args->value.type & (pcv_neg | pcv_pos)) != 0; }

}  // namespace

// A negative hmi_cp means unknown. It is worked out on first use and stored, so later calls return
// at once until a font request or a reset sets it back to -1.
std::int32_t pcl_updated_hmi(pcl_state_t* pcs)
{
    if (pcs->hmi_cp >= 0)
        return pcs->hmi_cp;
    // An unknown HMI comes from the current font; without one it stays unknown.
    if (pcl_recompute_font(pcs, false) < 0 || !pcs->font)
        return pcs->hmi_cp;
    const pl_font_t* font = pcs->font;
    const pcl_font_selection_t* sel = &pcs->font_selection[pcs->font_selected & 1];
    double w;
    if (!font_is_scalable_selection_wise(font))
        w = font->params.pitch.cp;   // bitmap and line printer fonts: centipoints
    else if (font->params.proportional_spacing)
        w = std::trunc(font->params.pitch.cp / 10 * sel->params.height_4ths * 0.25);
    else
        w = std::trunc(sel->params.pitch.cp);
    // A unit of measure that is not positive counts as 1, which keeps the remainder below from
    // dividing by 0.
    const std::int64_t u = pcs->uom_cp > 0 ? pcs->uom_cp : 1;
    // Rounds the width to the nearest whole unit. With a unit of 24 and a width of 725, half is
    // 737, the remainder is 17 and the HMI becomes 720.
    const std::int64_t half = limit(w) + u / 2;
    const std::int64_t hmi = half - half % u;
    // The lower bound of 0 matters: a negative result would read as unknown on the next call.
    pcs->hmi_cp = static_cast<std::int32_t>(std::clamp<std::int64_t>(hmi, 0, 2147483647));
    return pcs->hmi_cp;
}

void pcl_set_cap_x(pcl_state_t* pcs, std::int64_t x, bool relative, bool use_margins)
{
    const std::int64_t c = pcs->cap_x;
    std::int64_t n = relative ? c + x : x;
    // A margin only stops a move that starts on its inner side and crosses it. A cursor already
    // left of the left margin or right of the right one can keep moving outside, limited only by
    // the page.
    if (use_margins) {
        if (c >= pcs->margins.left && n < pcs->margins.left)
            n = pcs->margins.left;
        else if (c <= pcs->margins.right && n > pcs->margins.right)
            n = pcs->margins.right;
    }
    n = std::clamp<std::int64_t>(n, 0, pd_width(pcs));
    // Moving left ends the underlined stretch: it is drawn and restarts at
    // the new position.
    const bool restart = n < c && pcs->underline_enabled;
    // Must run before cap_x is assigned, while the cursor still holds the right-hand end of the
    // stretch.
    if (restart)
        pcl_do_underline(pcs);
    pcs->cap_x = static_cast<std::int32_t>(n);
    if (restart)
        pcs->underline_start_x = pcs->cap_x;
}

// Absolute positions count from the top margin and relative ones from the current position. Only a
// move that is both relative and by rows may eject pages; others stop at the page height, so for
// them the result is always 0.
int pcl_set_cap_y(pcl_state_t* pcs, std::int64_t y, bool relative, bool use_margins, bool by_row,
                  bool row_command)
{
    const std::int64_t t = pcs->margins.top;
    const std::int64_t h = pd_height(pcs);
    const std::int64_t v = pcs->vmi_cp;
    // The first baseline lies three quarters of a line below the top: with a top margin of 300 and
    // a VMI of 1200, row 0 lands at 300 + 900 = 1200.
    const std::int64_t q = 3 * v / 4;
    std::int64_t c = pcs->cap_y;
    std::int64_t n;
    if (!relative) {
        n = t + y + (by_row ? q : 0);
    } else {
        // Caps a huge relative row count so that the target becomes 2 * h + t + q wherever the
        // move started. Without it a single command could keep the loop below ejecting pages for a
        // very long time.
        if (row_command && y >= 2 * h - c)
            y = (2 * h - c) + t + q;
        n = c + y;
    }
    if (pcs->underline_enabled)
        pcl_do_underline(pcs);
    // With margins the limit is the bottom of the text area, otherwise the bottom of the page.
    const std::int64_t b_limit = use_margins ? t + pcs->margins.length : h;
    if (n < 0)
        n = 0;
    if (n > b_limit) {
        if (!(by_row && relative)) {
            n = std::min(n, h);
        } else {
            // Eject pages until the position fits; every round must move up
            // (a text area smaller than the first line would otherwise eject
            // pages for ever).
            do {
                const int code = pcl_end_page(pcs, pcl_print_always);
                // On failure cap_y keeps its old value, because it is only stored at the end.
                if (code < 0)
                    return code;
                // The overshoot is measured from the limit, or from the cursor if that already
                // stood below the limit. After the first round c is the first line of the new
                // page.
                const std::int64_t left = n - std::max(b_limit, c);
                const std::int64_t first = (use_margins ? t : 0) + q;
                const std::int64_t previous = n;
                c = n = first;
                // Carries the overshoot over in whole lines. With a VMI of 1200 and 3000 left,
                // 2999 - 599 = 2400 is added, giving the third line; up to 1200 left gives the
                // first line.
                if (v != 0 && left > v)
                    n = first + (left - 1) - ((left - 1) % v);
                if (n >= previous) {
                    n = std::min(n, h);
                    break;
                }
            } while (n > b_limit);
        }
    }
    // A negative page height counts as 0, since std::clamp needs its lower bound not to exceed the
    // upper one.
    pcs->cap_y = static_cast<std::int32_t>(std::clamp<std::int64_t>(n, 0, std::max<std::int64_t>(h, 0)));
    // The underline was drawn at the old height above, so the next stretch starts from the new
    // position.
    if (pcs->underline_enabled) {
        pcs->underline_start_x = pcs->cap_x;
        pcs->underline_start_y = pcs->cap_y;
    }
    return 0;
}

int pcl_do_CR(pcl_state_t* pcs)
{
    pcl_set_cap_x(pcs, pcs->margins.left, false, false);
    return 0;
}

int pcl_do_LF(pcl_state_t* pcs)
{
    // The perforation skip setting picks the limit: on, the page is ejected at the end of the text
    // area; off, at the end of the page.
    return pcl_set_cap_y(pcs, pcs->vmi_cp, true, pcs->perforation_skip != 0, true, false);
}

int pcl_do_FF(pcl_state_t* pcs)
{
    // (The page end draws a pending underline.)
    const int code = pcl_end_page(pcs, pcl_print_always);
    if (code < 0)
        return code;
    // Goes to the first baseline of the new page; cap_x is left alone, so any return to the margin
    // is up to the caller.
    return pcl_set_cap_y(pcs, 0, false, false, true, false);
}

void pcl_home_cursor(pcl_state_t* pcs)
{
    pcl_set_cap_x(pcs, pcs->margins.left, false, false);
    // The result can be ignored because an absolute move never ejects a page.
    pcl_set_cap_y(pcs, 0, false, false, true, false);
}

namespace {

int cmd_CR(pcl_args_t*, pcl_state_t* pcs)
{
    int code = pcl_do_CR(pcs);
    // Bit 0 of line_termination makes CR also feed a line; bit 1 makes LF, FF and the half line
    // feed also return to the left margin. A value of 3 does both.
    if (code >= 0 && (pcs->line_termination & 1))
        code = pcl_do_LF(pcs);
    return code;
}

int cmd_LF(pcl_args_t*, pcl_state_t* pcs)
{
    if (pcs->line_termination & 2)
        pcl_do_CR(pcs);
    return pcl_do_LF(pcs);
}

int cmd_FF(pcl_args_t*, pcl_state_t* pcs)
{
    if (pcs->line_termination & 2)
        pcl_do_CR(pcs);
    return pcl_do_FF(pcs);
}

int cmd_HT(pcl_args_t*, pcl_state_t* pcs)
{
    const std::int64_t d = static_cast<std::int64_t>(pcs->cap_x) - pcs->margins.left;
    // From left of the margin a tab goes to the margin itself and not to a tab stop.
    if (d < 0) {
        pcl_set_cap_x(pcs, -d, true, true);
        return 0;
    }
    // Tab stops lie every 8 columns from the left margin. With an HMI of 720 they are 5760 apart,
    // so from 6000 the move is 5760 - 240 = 5520, to 11520; from exactly on a stop it is a full
    // 5760.
    const std::int64_t w = 8 * static_cast<std::int64_t>(pcl_updated_hmi(pcs));
    // An unknown (-1) or zero HMI gives no tab stops, and the remainder below would divide by 0.
    if (w <= 0)
        return 0;
    pcl_set_cap_x(pcs, w - d % w, true, true);
    return 0;
}

int cmd_BS(pcl_args_t*, pcl_state_t* pcs)
{
    // Back by the width of the last printed character; the next character
    // is centred over it.
    pcl_set_cap_x(pcs, -static_cast<std::int64_t>(pcs->last_width), true, true);
    pcs->last_was_backspace = true;
    return 0;
}

int half_line_feed(pcl_args_t*, pcl_state_t* pcs)
{
    if (pcs->line_termination & 2)
        pcl_do_CR(pcs);
    return pcl_set_cap_y(pcs, pcs->vmi_cp / 2, true, pcs->perforation_skip != 0, true, false);
}

int set_line_termination(pcl_args_t* args, pcl_state_t* pcs)
{
    const std::uint32_t v = uint_value(args);
    if (v <= 3)
        pcs->line_termination = static_cast<int>(v);
    return 0;
}

int set_horiz_motion_index(pcl_args_t* args, pcl_state_t* pcs)
{
    // The value is in 1/120 inch, 60 centipoints each, with its sign ignored: 12 gives 720, or ten
    // columns per inch.
    const double hmi = std::fabs(double_value(args)) * 60 + 0.5;
    pcs->hmi_cp = static_cast<std::int32_t>(std::min(hmi, 2147483647.0));
    return 0;
}

int set_vert_motion_index(pcl_args_t* args, pcl_state_t* pcs)
{
    // The value is in 1/48 inch, 150 centipoints each: 8 gives 1200. A line taller than the page
    // is ignored and the old VMI stays.
    const double vmi = std::fabs(double_value(args)) * 7200.0 / 48 + 0.5;
    if (vmi <= static_cast<double>(pd_height(pcs)))
        pcs->vmi_cp = static_cast<std::int32_t>(vmi);
    return 0;
}

int set_line_spacing(pcl_args_t* args, pcl_state_t* pcs)
{
    // Only 0 and the divisors of 48 are accepted: 8 lines per inch gives 900, while 7 changes
    // nothing.
    const std::uint32_t lpi = uint_value(args);
    if (lpi == 0)
        pcs->vmi_cp = 600;
    else if (lpi <= 48 && 48 % lpi == 0)
        pcs->vmi_cp = static_cast<std::int32_t>(1.0 / lpi * 7200);
    return 0;
}

int horiz_cursor_pos_columns(pcl_args_t* args, pcl_state_t* pcs)
{
    // Without a font the HMI is still -1; taking it as 0 keeps the column number from moving the
    // cursor backwards.
    const double hmi = std::max(0, pcl_updated_hmi(pcs));
    pcl_set_cap_x(pcs, limit(static_cast<double>(float_value(args)) * hmi), is_relative(args), false);
    return 0;
}

int horiz_cursor_pos_decipoints(pcl_args_t* args, pcl_state_t* pcs)
{
    pcl_set_cap_x(pcs, limit(static_cast<double>(float_value(args)) * 10), is_relative(args), false);
    return 0;
}

int horiz_cursor_pos_units(pcl_args_t* args, pcl_state_t* pcs)
{
    if (pcs->personality == rtl)
        errprintf(pcs->memory, "Warning: device/resolution dependent units used\n");
    // Fractions of a unit round down before scaling, so -2.5 moves three units left.
    pcl_set_cap_x(pcs, limit(std::floor(double_value(args)) * pcs->uom_cp), is_relative(args), false);
    return 0;
}

int vert_cursor_pos_rows(pcl_args_t* args, pcl_state_t* pcs)
{
    return pcl_set_cap_y(pcs, limit(static_cast<double>(float_value(args)) * pcs->vmi_cp), is_relative(args),
                         false, true, true);
}

int vert_cursor_pos_decipoints(pcl_args_t* args, pcl_state_t* pcs)
{
    return pcl_set_cap_y(pcs, limit(static_cast<double>(float_value(args)) * 10), is_relative(args), false,
                         false, false);
}

int vert_cursor_pos_units(pcl_args_t* args, pcl_state_t* pcs)
{
    if (pcs->personality == rtl)
        errprintf(pcs->memory, "Warning: device/resolution dependent units used\n");
    const std::int64_t base = is_relative(args) ? pcs->cap_y : pcs->margins.top;
    const std::int64_t y = base + limit(std::floor(double_value(args)) * pcs->uom_cp);
    pcs->cap_y = static_cast<std::int32_t>(std::clamp<std::int64_t>(y, 0, std::max<std::int64_t>(pd_height(pcs), 0)));
    return 0;
}

int push_pop_cursor(pcl_args_t* args, pcl_state_t* pcs)
{
    const int op = int_value(args);
    if (op == 0) {
        if (pcs->cursor_stack_level < pcl_cursor_stack_depth) {
            kq_point pt;
            // Positions are stored in logical page space, so a pop after a change of print
            // direction returns to the same point on the page. A push on a full stack and a pop on
            // an empty one do nothing.
            kq_point_transform(pcs->cap_x, pcs->cap_y, &pcs->xfm_state.pd2lp_mtx, &pt);
            pcs->cursor_stack[pcs->cursor_stack_level++] = {pt.x, pt.y};
        }
    } else if (op == 1) {
        if (pcs->cursor_stack_level > 0) {
            const pcl_cursor_stack_entry_t e = pcs->cursor_stack[--pcs->cursor_stack_level];
            kq_matrix lp2pd;
            pcl_invert_mtx(&pcs->xfm_state.pd2lp_mtx, &lp2pd);
            kq_point pt;
            kq_point_transform(e.x, e.y, &lp2pd, &pt);
            pcl_set_cap_x(pcs, static_cast<std::int64_t>(pt.x), false, false);
            // pcl_set_cap_y adds the top margin to an absolute position, so it is taken off first:
            // 5000 with a margin of 300 is passed as 4700.
            pcl_set_cap_y(pcs, static_cast<std::int64_t>(pt.y) - pcs->margins.top, false, false, false, false);
        }
    }
    return 0;
}

void pcursor_do_reset(pcl_state_t* pcs, int type)
{
    if (!(type & (pcl_reset_initial | pcl_reset_printer | pcl_reset_overlay)))
        return;
    pcs->line_termination = 0;
    pcs->hmi_cp = -1;
    const char* formlines = pcl_pjl_var(pcs, "formlines");
    int lines = formlines ? pjl_proc_vartoi(pcs->pjls, formlines) : 60;
    if (lines <= 0)
        lines = 60;   // never divide by 0: the 60-line default
    // The lines share the text area evenly: 72000 over 60 lines gives 1200. This must come before
    // pcl_home_cursor, which uses the VMI to find the first baseline.
    pcs->vmi_cp = pcs->margins.length / lines;
    if (!(type & pcl_reset_overlay))
        pcs->cursor_stack_level = 0;
    if (type & pcl_reset_initial) {
        pcs->cap_x = 0;
        pcs->cap_y = 0;
    }
    pcl_home_cursor(pcs);
}

int pcursor_do_copy(pcl_state_t* psaved, const pcl_state_t* pcs, int type)
{
    // After a macro call or overlay the position, the cursor stack and the page flag go from the
    // running state into the saved one, so cursor moves made inside outlast it.
    if (type & (pcl_copy_after_call | pcl_copy_after_overlay)) {
        psaved->cap_x = pcs->cap_x;
        psaved->cap_y = pcs->cap_y;
        psaved->cursor_stack_level = pcs->cursor_stack_level;
        for (int i = 0; i < pcl_cursor_stack_depth; ++i)
            psaved->cursor_stack[i] = pcs->cursor_stack[i];
        psaved->have_page = pcs->have_page;
    }
    return 0;
}

const pcl_command_row_t pcursor_rows[] = {
    {pcl_row_class, '&', 'k', 'H', {set_horiz_motion_index, 0x03}},
    {pcl_row_class, '&', 'l', 'C', {set_vert_motion_index, 0x0B}},
    {pcl_row_class, '&', 'l', 'D', {set_line_spacing, 0x0B}},
    {pcl_row_class, '&', 'k', 'G', {set_line_termination, 0x0B}},
    {pcl_row_class, '&', 'a', 'C', {horiz_cursor_pos_columns, 0x0F}},
    {pcl_row_class, '&', 'a', 'H', {horiz_cursor_pos_decipoints, 0x0F}},
    {pcl_row_class, '&', 'a', 'R', {vert_cursor_pos_rows, 0x03}},
    {pcl_row_class, '&', 'a', 'V', {vert_cursor_pos_decipoints, 0x0F}},
    {pcl_row_class, '&', 'f', 'S', {push_pop_cursor, 0x0B}},
    {pcl_row_class, '*', 'p', 'X', {horiz_cursor_pos_units, 0x8F}},
    {pcl_row_class, '*', 'p', 'Y', {vert_cursor_pos_units, 0x8F}},
    {pcl_row_control, 0, 0, 0x0d, {cmd_CR, 0x00}},
    {pcl_row_control, 0, 0, 0x08, {cmd_BS, 0x00}},
    {pcl_row_control, 0, 0, 0x09, {cmd_HT, 0x00}},
    {pcl_row_escape, 0, 0, '=', {half_line_feed, 0x00}},
    {pcl_row_control, 0, 0, 0x0a, {cmd_LF, 0x00}},
    {pcl_row_control, 0, 0, 0x0c, {cmd_FF, 0x00}},
};

int pcursor_do_registration(pcl_parser_state_t* pst, kq_memory_t*) { return pcl_register_rows(pcursor_rows, pst); }

}  // namespace

const pcl_init_t pcursor_init = {pcursor_do_registration, pcursor_do_reset, pcursor_do_copy};

}  // namespace corvane
