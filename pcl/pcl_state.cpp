// The PCL5 state: initial values, the module walk for registrations, resets
// and macro copies, and single device-parameter puts.
#include "pcl/pcl_state.h"

#include <cstring>

#include "base/core/diag.h"
#include "base/core/lib_ctx.h"
#include "base/device/device_mgmt.h"
#include "base/param/c_param_list.h"
#include "pcl/pcl_budget.h"
#include "pcl/pcl_gstate.h"
#include "pcl/hpgl/hpgl_parse.h"
#include "pcl/pcl_modules.h"

namespace corvane {

// Fills in the start values of the PCL state, builds it up through a table of module records, and
// sends single parameters to the device. The registration, reset and copy walks follow the active
// table up to its null entry and skip hooks that are null. Registrations and copies stop at the
// first failure, while a reset runs through the whole table and reports through a field of the
// state. The start values must come before the other steps, because setting them clears the
// record.
const pcl_init_t* const* pcl_active_init_table = pcl_init_table;

// Clears the record before anything else, so whatever a caller stored in it earlier is lost.
// Fields start as zero, null or false unless they are set below.
void pcl_init_state(pcl_state_t* pcs, kq_memory_t* memory)
{
    *pcs = pcl_state_t{};
    pcs->memory = memory;
    pcs->num_copies = 1;
    // An inch has 7200 centipoints, and 7200 / 24 gives 300.
    pcs->uom_cp = 24;   // 300 units per inch
    pcs->perforation_skip = 1;
    pcs->rotate_patterns = 1;
    pcs->source_transparent = 1;
    pcs->pattern_transparent = 1;
    pcs->pcl_pattern_transparent = 1;
    pcs->logical_op = 252;
    pcs->next_id = 8;
    pcs->download_budget = pcl_default_download_budget;
    pcs->last_render_method = 3;
    pcs->text_parsing_method = &pcl_tpm_0;
    // Zero would pass for a computed value, so the cleared record is not enough here.
    pcs->dev_pat_ref_pt[0] = pcs->dev_pat_ref_pt[1] = -1;
    pcs->pat_orient = -1;
    pcl_init_gstate_stk(pcs);
    pcs->have_page = false;
}

int pcl_do_registrations(pcl_state_t* pcs, pcl_parser_state_t* pst)
{
    int code = pcl_init_command_index(pst, pcs);
    if (code < 0)
        return code;
    // An index the parser state already holds is kept, so a repeated call does not build a second
    // one.
    if (!pst->hpgl_parser_state && hpgl_init_command_index(&pst->hpgl_parser_state, pcs->memory) < 0)
        return -1;
    for (const pcl_init_t* const* init = pcl_active_init_table; *init; ++init) {
        if (!(*init)->do_registration)
            continue;
        code = (*init)->do_registration(pst, pcs->memory);
        if (code < 0) {
            eprintf_program_ident(kq_program_name(), kq_revision_number());
            lprintf_file_and_line("pcl/pcommand", 183);
            errprintf_nomem("Error %d during initialization!\n", code);
            return code;
        }
    }
    return 0;
}

int pcl_do_resets(pcl_state_t* pcs, int type)
{
    for (const pcl_init_t* const* init = pcl_active_init_table; *init; ++init)
        if ((*init)->do_reset)
            (*init)->do_reset(pcs, type);
    // A reset that could not set up the default font fails.
    const int code = pcs->font_reset_error;
    // The reset hooks return nothing, so the error travels in this field; clearing it keeps a
    // later reset from reporting it again.
    pcs->font_reset_error = 0;
    return code;
}

int do_copies(pcl_state_t* psaved, pcl_state_t* pcs, int type)
{
    int code = 0;
    // The test of the code ends the walk before the next module runs. A module without a copy hook
    // leaves the earlier result in place.
    for (const pcl_init_t* const* init = pcl_active_init_table; *init && code >= 0; ++init)
        if ((*init)->do_copy)
            code = (*init)->do_copy(psaved, pcs, type);
    return code;
}

// ---- Single device parameters ------------------------------------------------------

int end_param1(kq_param_list* plist, pcl_state_t* pcs)
{
    // The cast holds only for a list built as a kq_c_param_list, as the functions below do.
    auto* list = static_cast<kq_c_param_list*>(plist);
    // The list was filled in write mode and must be switched before the device can read from it.
    kq_c_param_list_read(list);
    const int code = kq_state_putdeviceparams(pcs->pgs, list);
    // The list is released whether or not the device accepted the value, and the device's code is
    // still what the caller gets.
    kq_c_param_list_release(list);
    return code;
}

int put_param1_int(pcl_state_t* pcs, const char* key, int value)
{
    kq_c_param_list list;
    kq_c_param_list_write(&list, pcs->memory);
    param_write_int(&list, key, &value);
    return end_param1(&list, pcs);
}

int put_param1_bool(pcl_state_t* pcs, const char* key, bool value)
{
    kq_c_param_list list;
    kq_c_param_list_write(&list, pcs->memory);
    param_write_bool(&list, key, &value);
    return end_param1(&list, pcs);
}

int put_param1_float(pcl_state_t* pcs, const char* key, float value)
{
    kq_c_param_list list;
    kq_c_param_list_write(&list, pcs->memory);
    param_write_float(&list, key, &value);
    return end_param1(&list, pcs);
}

// Reads exactly two floats from the array.
int put_param1_float_array(pcl_state_t* pcs, const char* key, const float values[2])
{
    kq_c_param_list list;
    kq_c_param_list_write(&list, pcs->memory);
    const kq_param_float_array fa = {values, 2, 0};
    param_write_float_array(&list, key, &fa);
    return end_param1(&list, pcs);
}

// The value must be a terminated string, not null; its length is passed without the terminator.
int put_param1_string(pcl_state_t* pcs, const char* key, const char* value)
{
    kq_c_param_list list;
    kq_c_param_list_write(&list, pcs->memory);
    const kq_param_string s = {reinterpret_cast<const std::uint8_t*>(value),
                               static_cast<std::uint32_t>(std::strlen(value)), 1};
    param_write_string(&list, key, &s);
    return end_param1(&list, pcs);
}

}  // namespace corvane
