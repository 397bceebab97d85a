// Job control.
#include "pcl/pcl_job.h"

#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/device/device_mgmt.h"
#include "base/state/gstate.h"
#include "pcl/hpgl/hpgl_config.h"
#include "pcl/pcl_cursor.h"
#include "pcl/pcl_interp.h"
#include "pcl/pcl_modules.h"
#include "pcl/pcl_page.h"
#include "pl/pjl_interp.h"

namespace corvane {

namespace {

// Units per inch that ESC&u#D can select.
constexpr int uom_values[26] = {96,  100, 120, 144, 150, 160, 180, 200,  225,  240,  288,  300,  360,
                                400, 450, 480, 600, 720, 800, 900, 1200, 1440, 1800, 2400, 3600, 7200};

int pcl_printer_reset(pcl_args_t*, pcl_state_t* pcs) { return pcl_do_printer_reset(pcs); }

// The reset runs first, so a marked page is out before kq_error_InterpreterExit tells the caller
// to leave the language. A failing reset returns its own code instead, and any value but -12345 is
// ignored.
int pcl_exit_language(pcl_args_t* args, pcl_state_t* pcs)
{
    if (int_value(args) != -12345)
        return 0;
    const int code = pcl_do_printer_reset(pcs);
    return code < 0 ? code : kq_error_InterpreterExit;
}

int pcl_number_of_copies(pcl_args_t* args, pcl_state_t* pcs)
{
    const int copies = int_value(args);
    // Zero and negative counts leave both the state and the device parameter as they were.
    if (copies <= 0)
        return 0;
    pcs->num_copies = copies;
    return put_param1_int(pcs, "NumCopies", copies);
}

int pcl_simplex_duplex_print(pcl_args_t* args, pcl_state_t* pcs)
{
    // An unknown mode changes nothing, not even the page.
    const std::uint32_t mode = uint_value(args);
    if (mode > 2)
        return 0;
    // The marked page must go out before the fields below change, so that it still belongs to the
    // old mode.
    int code = pcl_end_page_if_marked(pcs);
    if (code < 0)
        return code;
    pcl_home_cursor(pcs);
    switch (mode) {
    case 0:
        // Simplex leaves bind_short_edge alone; its old value is still sent to the device below.
        pcs->duplex = false;
        break;
    case 1:
        pcs->duplex = true;
        pcs->bind_short_edge = false;
        break;
    case 2:
        pcs->duplex = true;
        pcs->bind_short_edge = true;
        break;
    default:
        return 0;
    }
    code = put_param1_bool(pcs, "Duplex", pcs->duplex);
    // A result of 1 from either parameter asks for the device to be set again. It is remembered
    // here so that this happens once, after both values are in place.
    bool reopen = false;
    // A device that does not know Duplex ends the command without an error, and BindShortEdge is
    // not tried.
    if (code == 1)
        reopen = true;
    else if (code == kq_error_undefined)
        return 0;
    else if (code < 0)
        return code;
    code = put_param1_bool(pcs, "BindShortEdge", pcs->bind_short_edge);
    if (code == 1 || (reopen && (code == 0 || code == kq_error_undefined)))
        return kq_setdevice_no_erase(pcs->pgs, pcs->pgs->device);
    if (code < 0 && code != kq_error_undefined)
        return code;
    return 0;
}

// Unlike the duplex command, this one ends a marked page whatever its argument: side 3 still ends
// the page but sends no FirstSide. The result of sending FirstSide is dropped; only a failed page
// end is reported.
int pcl_duplex_page_side_select(pcl_args_t* args, pcl_state_t* pcs)
{
    const int code = pcl_end_page_if_marked(pcs);
    if (code >= 0)
        pcl_home_cursor(pcs);
    const std::uint32_t side = uint_value(args);
    if ((side == 1 || side == 2) && pcs->duplex)
        put_param1_bool(pcs, "FirstSide", side == 1);
    return code < 0 ? code : 0;
}

int pcl_job_separation(pcl_args_t*, pcl_state_t*) { return 0; }

int pcl_output_bin_selection(pcl_args_t* args, pcl_state_t* pcs)
{
    const std::uint32_t bin = uint_value(args);
    if (bin < 1 || bin > 2)
        return 0;
    return put_param1_int(pcs, "OutputBin", static_cast<int>(bin));
}

int pcl_set_unit_of_measure(pcl_args_t* args, pcl_state_t* pcs)
{
    pcs->uom_cp = pcl_unit_of_measure_cp(int_value(args));
    return 0;
}

// The type is a bit mask. Initial and printer resets reload copies, duplex and binding from the
// PJL variables, while an overlay reset touches only the unit of measure.
void pcjob_do_reset(pcl_state_t* pcs, int type)
{
    if (type & (pcl_reset_initial | pcl_reset_printer)) {
        const char* copies = pcl_pjl_var(pcs, "copies");
        // A missing variable gives one copy, and so does a value that converts to zero or less.
        const int n = copies ? pjl_proc_vartoi(pcs->pjls, copies) : 1;
        pcs->num_copies = n > 0 ? n : 1;
        const char* duplex = pcl_pjl_var(pcs, "duplex");
        pcs->duplex = duplex && pjl_proc_compare(pcs->pjls, duplex, "off") != 0;
        const char* binding = pcl_pjl_var(pcs, "binding");
        pcs->bind_short_edge = binding && pjl_proc_compare(pcs->pjls, binding, "longedge") != 0;
    }
    if (type & (pcl_reset_initial | pcl_reset_printer | pcl_reset_overlay)) {
        int units = 300;
        // RTL takes its unit from the device resolution, so 600 dpi gives 7200 / 600 = 12
        // centipoints. Without a device the default of 300 stays, giving 24.
        if (pcs->personality == rtl && pcs->pgs && pcs->pgs->device)
            units = static_cast<int>(pcs->pgs->device->HWResolution[0]);
        pcs->uom_cp = pcl_unit_of_measure_cp(units);
    }
}

// Each row ties a sequence to its procedure: ESC&l3X calls pcl_number_of_copies with 3. A group of
// 0 means that the sequence has no group character.
const pcl_command_row_t pcjob_rows[] = {
    {pcl_row_escape, 0, 0, 'E', {pcl_printer_reset, 0x80}},
    {pcl_row_class, '%', 0, 'X', {pcl_exit_language, 0x87}},
    {pcl_row_class, '&', 'l', 'X', {pcl_number_of_copies, 0x02}},
    {pcl_row_class, '&', 'l', 'S', {pcl_simplex_duplex_print, 0x0A}},
    {pcl_row_class, '&', 'a', 'G', {pcl_duplex_page_side_select, 0x0A}},
    {pcl_row_class, '&', 'l', 'T', {pcl_job_separation, 0x05}},
    {pcl_row_class, '&', 'l', 'G', {pcl_output_bin_selection, 0x05}},
    {pcl_row_class, '&', 'u', 'D', {pcl_set_unit_of_measure, 0x05}},
};

int pcjob_do_registration(pcl_parser_state_t* pst, kq_memory_t*) { return pcl_register_rows(pcjob_rows, pst); }

}  // namespace

// Works in centipoints, 7200 to the inch. Requests outside the table are clamped to 75 or 1, exact
// divisors of 7200 are used directly, and the rest go to the nearer table entry by relative
// distance.
int pcl_unit_of_measure_cp(int v)
{
    if (v <= 96)
        return 75;
    if (v > 7199)
        return 1;
    if (7200 % v == 0)
        return 7200 / v;
    // Here v lies between 97 and 7199, so entry 0 is below it and the last entry above it. The
    // loop therefore stops inside the table and i - 1 is valid.
    int i = 1;
    while (uom_values[i] < v)
        ++i;
    const int b = uom_values[i];
    const int c = uom_values[i - 1];
    // For 250 the neighbours are 240 and 288: 10/240 is about 0.04 and 38/288 about 0.13, so 240
    // wins and the result is 30. A tie also takes the lower entry.
    const float below = static_cast<float>(v - c) / static_cast<float>(c);
    const float above = static_cast<float>(b - v) / static_cast<float>(b);
    return 7200 / (below > above ? b : c);
}

// The order matters: the open picture is finished first so that its ink belongs to the page, then
// the page ends, and only then is the state reset. An error at one step skips the later ones.
// Inside a macro nothing happens at all.
int pcl_do_printer_reset(pcl_state_t* pcs)
{
    if (pcs->macro_level != 0)
        return 0;
    // An HP-GL/2 picture still open is finished: its path drawn, the mode left.
    if (pcs->parse_other) {
        const int code = pcl_implicit_gl2_finish(pcs);
        if (code < 0)
            return code;
    }
    // The page is ended only while the top-level hook is installed; under another hook only the
    // state is reset.
    if (pcs->end_page == pcl_end_page_top) {
        const int code = pcl_end_page_if_marked(pcs);
        if (code < 0)
            return code;
        // This tests duplex before the reset, because pcjob_do_reset reloads that field from the
        // PJL variables.
        if (pcs->duplex)
            put_param1_bool(pcs, "FirstSide", true);
    }
    return pcl_do_resets(pcs, pcl_reset_printer);
}

const pcl_init_t pcjob_init = {pcjob_do_registration, pcjob_do_reset, nullptr};

}  // namespace corvane
