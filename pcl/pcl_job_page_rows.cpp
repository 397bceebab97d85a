// The command rows of job control, page control and cursor positioning.
// Their procedures are built with those modules; until then they accept
// their arguments and change nothing.
#include "pcl/pcl_modules.h"

namespace corvane {
namespace {

// Every expansion has the signature that the rows expect and returns 0, which the parser takes as
// success. The unnamed parameters avoid unused-argument warnings.
#define PCL_PENDING(name) \
    int name(pcl_args_t*, pcl_state_t*) { return 0; }

// One procedure for each row of the three tables below, in the same order. A new row needs its
// procedure defined here first, above the #undef.
PCL_PENDING(pcl_printer_reset)
PCL_PENDING(pcl_exit_language)
PCL_PENDING(pcl_number_of_copies)
PCL_PENDING(pcl_simplex_duplex_print)
PCL_PENDING(pcl_duplex_page_side_select)
PCL_PENDING(pcl_job_separation)
PCL_PENDING(pcl_output_bin_selection)
PCL_PENDING(pcl_set_unit_of_measure)
PCL_PENDING(set_page_size)
PCL_PENDING(set_paper_source)
PCL_PENDING(set_left_offset_registration)
PCL_PENDING(set_top_offset_registration)
PCL_PENDING(set_logical_page_orientation)
PCL_PENDING(set_print_direction)
PCL_PENDING(set_left_margin)
PCL_PENDING(set_right_margin)
PCL_PENDING(set_top_margin)
PCL_PENDING(set_text_length)
PCL_PENDING(set_perforation_skip)
PCL_PENDING(pcl_media_type)
PCL_PENDING(set_logical_page)
PCL_PENDING(clear_horizontal_margins)
PCL_PENDING(pcl_print_quality)
PCL_PENDING(set_horiz_motion_index)
PCL_PENDING(set_vert_motion_index)
PCL_PENDING(set_line_spacing)
PCL_PENDING(set_line_termination)
PCL_PENDING(horiz_cursor_pos_columns)
PCL_PENDING(horiz_cursor_pos_decipoints)
PCL_PENDING(vert_cursor_pos_rows)
PCL_PENDING(vert_cursor_pos_decipoints)
PCL_PENDING(push_pop_cursor)
PCL_PENDING(horiz_cursor_pos_units)
PCL_PENDING(vert_cursor_pos_units)
PCL_PENDING(cmd_CR)
PCL_PENDING(cmd_BS)
PCL_PENDING(cmd_HT)
PCL_PENDING(half_line_feed)
PCL_PENDING(cmd_LF)
PCL_PENDING(cmd_FF)

#undef PCL_PENDING

constexpr pcl_command_row_t C(char code, pcl_command_proc_t proc, std::uint16_t actions)
{
    // A control code is matched by its own value, so class and group stay 0: the carriage return
    // row holds 0x0d in the command place.
    return {pcl_row_control, 0, 0, code, {proc, actions}};
}
// Builds the row of a two-character sequence such as ESC 9, which has neither class nor group.
// Like its neighbours it is constexpr, so the tables are filled without code running at startup.
constexpr pcl_command_row_t E(char c, pcl_command_proc_t proc, std::uint16_t actions)
{
    return {pcl_row_escape, 0, 0, c, {proc, actions}};
}
// Builds the row of a sequence with a class and an optional group: '&', 'l', 'X' stands for
// ESC&l#X, and a group of 0 is used for ESC%#X.
constexpr pcl_command_row_t K(char cls, char group, char command, pcl_command_proc_t proc, std::uint16_t actions)
{
    return {pcl_row_class, cls, group, command, {proc, actions}};
}

// These keys and action values equal those of the table of the same name in pcl_job.cpp, so a
// change to one belongs in the other too.
const pcl_command_row_t pcjob_rows[] = {
    E('E', pcl_printer_reset, 0x80),
    K('%', 0, 'X', pcl_exit_language, 0x87),
    K('&', 'l', 'X', pcl_number_of_copies, 0x02),
    K('&', 'l', 'S', pcl_simplex_duplex_print, 0x0A),
    K('&', 'a', 'G', pcl_duplex_page_side_select, 0x0A),
    K('&', 'l', 'T', pcl_job_separation, 0x05),
    K('&', 'l', 'G', pcl_output_bin_selection, 0x05),
    K('&', 'u', 'D', pcl_set_unit_of_measure, 0x05),
};
// The class rows here share the action value 0x0B except ESC&a#W, which has 0x1D; the plain escape
// ESC 9 has 0x00.
const pcl_command_row_t pcpage_rows[] = {
    K('&', 'l', 'A', set_page_size, 0x0B),
    K('&', 'l', 'H', set_paper_source, 0x0B),
    K('&', 'l', 'U', set_left_offset_registration, 0x0B),
    K('&', 'l', 'Z', set_top_offset_registration, 0x0B),
    K('&', 'l', 'O', set_logical_page_orientation, 0x0B),
    K('&', 'a', 'P', set_print_direction, 0x0B),
    K('&', 'a', 'L', set_left_margin, 0x0B),
    K('&', 'a', 'M', set_right_margin, 0x0B),
    K('&', 'l', 'E', set_top_margin, 0x0B),
    K('&', 'l', 'F', set_text_length, 0x0B),
    K('&', 'l', 'L', set_perforation_skip, 0x0B),
    K('&', 'l', 'M', pcl_media_type, 0x0B),
    K('&', 'a', 'W', set_logical_page, 0x1D),
    E('9', clear_horizontal_margins, 0x00),
    K('*', 'o', 'Q', pcl_print_quality, 0x0B),
};
// A command letter means something only together with its class and group: C under &l sets the
// vertical motion index, while C under &a moves the cursor by columns. This table mixes all three
// kinds of row.
const pcl_command_row_t pcursor_rows[] = {
    K('&', 'k', 'H', set_horiz_motion_index, 0x03),
    K('&', 'l', 'C', set_vert_motion_index, 0x0B),
    K('&', 'l', 'D', set_line_spacing, 0x0B),
    K('&', 'k', 'G', set_line_termination, 0x0B),
    K('&', 'a', 'C', horiz_cursor_pos_columns, 0x0F),
    K('&', 'a', 'H', horiz_cursor_pos_decipoints, 0x0F),
    K('&', 'a', 'R', vert_cursor_pos_rows, 0x03),
    K('&', 'a', 'V', vert_cursor_pos_decipoints, 0x0F),
    K('&', 'f', 'S', push_pop_cursor, 0x0B),
    K('*', 'p', 'X', horiz_cursor_pos_units, 0x8F),
    K('*', 'p', 'Y', vert_cursor_pos_units, 0x8F),
    C(0x0d, cmd_CR, 0x00),
    C(0x08, cmd_BS, 0x00),
    C(0x09, cmd_HT, 0x00),
    E('=', half_line_feed, 0x00),
    C(0x0a, cmd_LF, 0x00),
    C(0x0c, cmd_FF, 0x00),
};

// The table is a template argument by reference, so each instance is a separate plain function
// that fits the registration slot. The array type also keeps its length, which matters because the
// tables have no end marker.
template <const auto& Rows>
int register_rows(pcl_parser_state_t* pst, kq_memory_t*)
{
    return pcl_register_rows(Rows, pst);
}
// Shared by the three records below: whatever the reset type, the state is left untouched, as
// these procedures never change it.
void nothing_to_reset(pcl_state_t*, int) {}

}  // namespace

// The record holds the registration function, the reset function and an empty third slot.
// Registration returns the code of pcl_register_rows, so a refused row is reported to the caller.
const pcl_init_t pcjob_init = {register_rows<pcjob_rows>, nothing_to_reset, nullptr};
const pcl_init_t pcpage_init = {register_rows<pcpage_rows>, nothing_to_reset, nullptr};
const pcl_init_t pcursor_init = {register_rows<pcursor_rows>, nothing_to_reset, nullptr};

}  // namespace corvane
