// The module table: the order of registration, resets and macro copies, and
// the command rows of the modules whose behaviour is built later (raster
// graphics, fonts and text, soft fonts, macros, rectangles, status readback,
// colour, patterns, print model, HP-GL/2 and the font list page).  Their
// commands are registered with their own definitions and action words so
// that the parser treats every sequence as the finished interpreter will;
// until each module is built its procedures accept their arguments and
// change nothing, and its resets have nothing to reset.
#include "pcl/pcl_modules.h"

#include <initializer_list>
#include <utility>

#include "pcl/hpgl/hpgl_config.h"
#include "pcl/pcl_cid.h"
#include "pcl/pcl_fontlist.h"
#include "pcl/pcl_ht.h"
#include "pcl/pcl_misc.h"
#include "pcl/pcl_palette.h"
#include "pcl/pcl_pattern.h"
#include "pcl/pcl_rect.h"
#include "pcl/pcl_raster_mode.h"
#include "pcl/pcl_status.h"
#include "pcl/pcl_text.h"

namespace corvane {

// Builds the tables that tell the parser which procedure runs for each command, and lists the
// modules that own them. Each row pairs a command with its procedure and action word;
// register_rows turns a row table into a module's registration procedure, which ends in this loop.
// A module's pcl_init_t then joins that registration with its reset and copy procedures, and
// pcl_init_table puts the modules in order. Rows are defined from first to last and the first
// negative code ends the loop and is returned; an empty table gives 0.
int pcl_register_rows(const pcl_command_row_t* rows, std::size_t count, pcl_parser_state_t* pst)
{
    for (std::size_t i = 0; i < count; ++i) {
        // A reference, not a copy: &r.definition below must point into the caller's table, which
        // outlives this loop, and not into a local that dies with each pass.
        const pcl_command_row_t& r = rows[i];
        int code;
        switch (r.kind) {
        case pcl_row_control:
            code = pcl_define_control_command(r.command, &r.definition, pst);
            break;
        case pcl_row_escape:
            code = pcl_define_escape_command(r.command, &r.definition, pst);
            break;
        // Takes class rows, and also a row of an unknown kind, so a new kind needs its own case
        // above or it is registered under its cls and group.
        default:
            code = pcl_define_class_command(r.cls, r.group, r.command, &r.definition, pst);
            break;
        }
        // Rows before the failing one stay defined, as nothing here takes them back. If row 2 of 4
        // fails, row 1 is registered and rows 3 and 4 are not.
        if (code < 0)
            return code;
    }
    return 0;
}

namespace {

// rtmisc and pcmisc live in pcl_misc.cpp; pctext in pcl_text.cpp; pcsfont in
// pcl_sfont.cpp; pcstatus in pcl_status.cpp; pattern and upattern (with
// ESC*o#W) in pcl_pattern.cpp; fontpg in pcl_fontlist.cpp.

[[maybe_unused]] constexpr pcl_command_row_t C(char code, pcl_command_proc_t proc, std::uint16_t actions)
{
    // Class and group are 0 because the control branch of pcl_register_rows passes on just the
    // command byte and the definition.
    return {pcl_row_control, 0, 0, code, {proc, actions}};
}
constexpr pcl_command_row_t E(char c, pcl_command_proc_t proc, std::uint16_t actions)
{
    return {pcl_row_escape, 0, 0, c, {proc, actions}};
}
// A group of 0 is the number, not the character '0': it marks a sequence with no group character,
// such as ESC%#A. With a group, K('&', 's', 'C', ...) stands for ESC&s#C.
constexpr pcl_command_row_t K(char cls, char group, char command, pcl_command_proc_t proc, std::uint16_t actions)
{
    return {pcl_row_class, cls, group, command, {proc, actions}};
}

// ESC%#A is defined here and again in pgframe_rows, with a different procedure. The places of the
// two modules in pcl_init_table decide which definition is made last, so moving either one can
// change what the command does.
const pcl_command_row_t rtmisc_rows[] = {
    K('%', 0, 'B', rtl_enter_hpgl_mode, 0x8F),
    K('%', 0, 'A', rtl_enter_pcl_mode, 0x8F),
    K('&', 'b', 'W', pcl_appletalk_configuration, 0x1D),
    K('&', 'a', 'N', pcl_negative_motion, 0x05),
};
const pcl_command_row_t rtraster_rows[] = {
    K('*', 'b', 'V', transfer_raster_plane, 0xBD),
    K('*', 'b', 'W', transfer_raster_row, 0xBD),
    K('*', 'b', 'Y', raster_y_offset, 0xA3),
    K('*', 'b', 'L', set_line_path, 0x8B),
};
// The symbol-set and font rows live in pcl_symset.cpp and pcl_font.cpp; the
// text rows in pcl_text.cpp.
const pcl_command_row_t pcrect_rows[] = {
    K('*', 'c', 'H', pcl_horiz_rect_size_decipoints, 0x85),
    K('*', 'c', 'A', pcl_horiz_rect_size_units, 0x85),
    K('*', 'c', 'V', pcl_vert_rect_size_decipoints, 0x85),
    K('*', 'c', 'B', pcl_vert_rect_size_units, 0x85),
    K('*', 'c', 'P', pcl_fill_rect_area, 0x8A),
};
const pcl_command_row_t pcstatus_rows[] = {
    K('*', 's', 'T', pcl_set_readback_loc_type, 0x05),
    K('*', 's', 'U', pcl_set_readback_loc_unit, 0x05),
    K('*', 's', 'I', pcl_inquire_readback_entity, 0x05),
    K('*', 's', 'M', pcl_free_space, 0x0F),
    K('&', 'r', 'F', pcl_flush_all_pages, 0x05),
    K('*', 's', 'X', pcl_echo, 0x07),
};
// ESC Y and ESC Z carry no value and their procedures ignore the arguments. The wrap command reads
// its value: 0 turns wrap on, 1 turns it off, and others, such as 2 or -1, leave it as it was.
const pcl_command_row_t pcmisc_rows[] = {
    K('&', 's', 'C', pcl_end_of_line_wrap, 0x05),
    E('Y', pcl_enable_display_functions, 0x40),
    E('Z', pcl_disable_display_functions, 0x40),
};
const pcl_command_row_t pcl_cid_rows[] = {
    K('*', 'v', 'W', pcl_configure_image_data, 0xBD),
    K('*', 'r', 'U', pcl_simple_color_space, 0xA3),
    K('*', 'i', 'W', set_view_illuminant, 0xBD),
};
// The '*', 'v' group is split over four tables: this one, pcl_cid_rows, frgrnd_rows and
// pattern_rows. Check the command letters of all four before adding one.
const pcl_command_row_t pcl_color_rows[] = {
    K('*', 'v', 'A', set_color_comp_1, 0xA7),
    K('*', 'v', 'B', set_color_comp_2, 0xA7),
    K('*', 'v', 'C', set_color_comp_3, 0xA7),
    K('*', 'v', 'I', assign_color_index, 0xAB),
};
const pcl_command_row_t udither_rows[] = {
    K('*', 'm', 'W', download_dither_matrix, 0x3D),
};
const pcl_command_row_t frgrnd_rows[] = {
    K('*', 'v', 'S', set_foreground, 0x23),
};
const pcl_command_row_t lookup_rows[] = {
    K('*', 'l', 'W', set_lookup_tbl, 0x3D),
    K('*', 't', 'I', set_gamma_correction, 0x2A),
};
const pcl_command_row_t palette_rows[] = {
    K('*', 'p', 'P', push_pop_palette, 0x8B),
    K('*', 't', 'J', set_render_algorithm, 0x8B),
    K('&', 'b', 'M', set_print_mode, 0x8B),
    K('&', 'p', 'S', set_sel_palette_id, 0x8B),
    K('&', 'p', 'I', set_ctrl_palette_id, 0x8B),
    K('&', 'p', 'C', palette_control, 0x8B),
};
// ESC*o#W is registered with the pattern commands, although its effect shows in the gamma of the
// palette's halftone components.
const pcl_command_row_t pattern_rows[] = {
    K('*', 'c', 'G', set_pattern_id, 0x8A),
    K('*', 'v', 'N', set_source_transparency_mode, 0x8A),
    K('*', 'v', 'O', set_pattern_transparency_mode, 0x8A),
    K('*', 'v', 'T', select_current_pattern, 0x8A),
    K('*', 'o', 'W', set_driver_configuration, 0x9D),
};
// The '*', 'c' group is shared with pcrect_rows, pattern_rows and pgframe_rows. Their letters do
// not overlap now, and a new one must keep it so.
const pcl_command_row_t upattern_rows[] = {
    K('*', 'c', 'W', download_pcl_pattern, 0x1D),
    K('*', 'c', 'Q', pattern_control, 0x0A),
};
const pcl_command_row_t gmode_rows[] = {
    K('*', 't', 'R', set_graphics_resolution, 0xA3),
    K('*', 'r', 'F', set_graphics_presentation_mode, 0xAB),
    K('*', 'r', 'S', set_src_raster_width, 0xA3),
    K('*', 'r', 'T', set_src_raster_height, 0xA3),
    K('*', 'b', 'M', set_compression_method, 0xAB),
    K('*', 't', 'H', set_dest_raster_width, 0xAB),
    K('*', 't', 'V', set_dest_raster_height, 0xAB),
    K('*', 'r', 'A', start_graphics_mode, 0xA3),
    K('*', 'r', 'B', end_graphics_mode_B, 0xAF),
    K('*', 'r', 'C', end_graphics_mode_C, 0xAF),
};
const pcl_command_row_t pccprint_rows[] = {
    K('*', 'l', 'O', pcl_logical_operation, 0xA7),
    K('*', 'l', 'R', pcl_pixel_placement, 0xAB),
};
const pcl_command_row_t pgframe_rows[] = {
    K('*', 'c', 'X', pcl_horiz_pic_frame_size_decipoints, 0x05),
    K('*', 'c', 'Y', pcl_vert_pic_frame_size_decipoints, 0x05),
    K('*', 'c', 'T', pcl_set_pic_frame_anchor_point, 0x05),
    K('*', 'c', 'K', pcl_hpgl_plot_horiz_size, 0x05),
    K('*', 'c', 'L', pcl_hpgl_plot_vert_size, 0x05),
    K('%', 0, 'A', pcl_enter_pcl_mode, 0x8F),
};
// No clash with the two ESC%#A rows: this is an escape row, defined by its single character
// through a different parser call.
const pcl_command_row_t fontpg_rows[] = {
    E('A', pcl_print_font_page, 0x80),
};

// Rows is a reference to an array, so its type carries the length and no count has to be kept
// beside the table. Each table gives a separate function with the plain signature the init
// structure needs; the memory argument is there for that signature alone.
template <const auto& Rows>
int register_rows(pcl_parser_state_t* pst, kq_memory_t*)
{
    return pcl_register_rows(Rows, pst);
}

// Fills the reset slot with a real procedure, so a caller can invoke it without a null test.
void nothing_to_reset(pcl_state_t*, int) {}

}  // namespace


// The slots are registration, reset and copy. The parser module has no rows to register, so its
// first slot is null; as other modules leave the reset or the copy null, code that walks the table
// must test each pointer before calling it.
const pcl_init_t pcparse_init = {nullptr, pcparse_do_reset, nullptr};
// Its reset reports an empty JOB value to the AppleTalk hook, if one is installed, on initial,
// cold and printer resets, but not on an overlay reset.
const pcl_init_t rtmisc_init = {register_rows<rtmisc_rows>, rtmisc_do_reset, nullptr};
const pcl_init_t rtraster_init = {register_rows<rtraster_rows>, nothing_to_reset, nullptr};
// pcsymbol_init lives in pcl_symset.cpp, pcfont_init in pcl_font.cpp.
// pctext_init lives in pcl_text.cpp.
// pcsfont_init lives in pcl_sfont.cpp.
// pcmacros_init lives in pcl_macros.cpp.
const pcl_init_t pcrect_init = {register_rows<pcrect_rows>, pcrect_do_reset, nullptr};
// One of the three modules defined here with a copy procedure, along with the palette and the user
// pattern modules.
const pcl_init_t pcstatus_init = {register_rows<pcstatus_rows>, pcstatus_do_reset, pcstatus_do_copy};
const pcl_init_t pcmisc_init = {register_rows<pcmisc_rows>, pcmisc_do_reset, nullptr};
const pcl_init_t pcl_cid_init = {register_rows<pcl_cid_rows>, pcl_cid_do_reset, nullptr};
const pcl_init_t pcl_color_init = {register_rows<pcl_color_rows>, color_do_reset, nullptr};
const pcl_init_t pcl_udither_init = {register_rows<udither_rows>, nullptr, nullptr};
const pcl_init_t pcl_frgrnd_init = {register_rows<frgrnd_rows>, frgrnd_do_reset, nullptr};
const pcl_init_t pcl_lookup_tbl_init = {register_rows<lookup_rows>, nullptr, nullptr};
const pcl_init_t pcl_palette_init = {register_rows<palette_rows>, palette_do_reset, palette_do_copy};
const pcl_init_t pcl_pattern_init = {register_rows<pattern_rows>, pattern_do_reset, nullptr};
const pcl_init_t pcl_upattern_init = {register_rows<upattern_rows>, upattern_do_reset, upattern_do_copy};
const pcl_init_t rtgmode_init = {register_rows<gmode_rows>, gmode_do_reset, nullptr};
const pcl_init_t pccprint_init = {register_rows<pccprint_rows>, pccprint_do_reset, nullptr};
const pcl_init_t pgframe_init = {register_rows<pgframe_rows>, nullptr, nullptr};
// The HP-GL/2 modules (pginit, pgconfig ... pgcolor) live in pcl/hpgl/.
const pcl_init_t fontpg_init = {register_rows<fontpg_rows>, nullptr, nullptr};

// Order matters: on a printer reset rtmisc, at 2, calls the AppleTalk hook before pcmisc, at 13,
// turns off wrap and display functions. The final null marks the end for a walker that has no
// count. The entries are addresses, so the table is valid before any dynamic initialization,
// including that of modules defined in other files.
const pcl_init_t* const pcl_init_table[] = {
    &pcparse_init,        // 1
    &rtmisc_init,         // 2
    &rtraster_init,       // 3
    &pcjob_init,          // 4
    &pcpage_init,         // 5
    &pcsymbol_init,       // 6
    &pcfont_init,         // 7
    &pctext_init,         // 8
    &pcsfont_init,        // 9
    &pcmacros_init,       // 10
    &pcrect_init,         // 11
    &pcstatus_init,       // 12
    &pcmisc_init,         // 13
    &pcursor_init,        // 14
    &pcl_cid_init,        // 15
    &pcl_color_init,      // 16
    &pcl_udither_init,    // 17
    &pcl_frgrnd_init,     // 18
    &pcl_lookup_tbl_init, // 19
    &pcl_palette_init,    // 20
    &pcl_pattern_init,    // 21
    &pcl_xfm_init,        // 22
    &pcl_upattern_init,   // 23
    &rtgmode_init,        // 24
    &pccprint_init,       // 25
    &pginit_init,         // 26
    &pgframe_init,        // 27
    &pgconfig_init,       // 28
    &pgvector_init,       // 29
    &pgpoly_init,         // 30
    &pglfill_init,        // 31
    &pgchar_init,         // 32
    &pglabel_init,        // 33
    &pgcolor_init,        // 34
    &fontpg_init,         // 35
    nullptr,
};
// Adding or removing a module must change this 36, which counts the null as well. The check
// catches a lost or extra entry but not two entries swapped.
static_assert(sizeof(pcl_init_table) / sizeof(pcl_init_table[0]) == 36, "35 modules and the end");

}  // namespace corvane
