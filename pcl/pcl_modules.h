// The module records of the PCL5 interpreter, in the order of
// `pcl_init_table`, and the row tables their registrations are made of.
#pragma once

#include <cstddef>

#include "pcl/pcl_state.h"

namespace corvane {

// One registration row: a control code, a two-character escape or a
// parameterised sequence (class character, group character or 0, final).
enum : std::uint8_t {
    pcl_row_control = 0,
    pcl_row_escape = 1,
    pcl_row_class = 2,
};
struct pcl_command_row_t {
    std::uint8_t kind;
    char cls;
    char group;
    char command;
    pcl_command_definition_t definition;
};
// Registers every row in order; the first failure is returned.
int pcl_register_rows(const pcl_command_row_t* rows, std::size_t count, pcl_parser_state_t* pst);
template <std::size_t N>
int pcl_register_rows(const pcl_command_row_t (&rows)[N], pcl_parser_state_t* pst)
{
    return pcl_register_rows(rows, N, pst);
}

extern const pcl_init_t pcparse_init;
extern const pcl_init_t rtmisc_init;
extern const pcl_init_t rtraster_init;
extern const pcl_init_t pcjob_init;
extern const pcl_init_t pcpage_init;
extern const pcl_init_t pcsymbol_init;
extern const pcl_init_t pcfont_init;
extern const pcl_init_t pctext_init;
extern const pcl_init_t pcsfont_init;
extern const pcl_init_t pcmacros_init;
extern const pcl_init_t pcrect_init;
extern const pcl_init_t pcstatus_init;
extern const pcl_init_t pcmisc_init;
extern const pcl_init_t pcursor_init;
extern const pcl_init_t pcl_cid_init;
extern const pcl_init_t pcl_color_init;
extern const pcl_init_t pcl_udither_init;
extern const pcl_init_t pcl_frgrnd_init;
extern const pcl_init_t pcl_lookup_tbl_init;
extern const pcl_init_t pcl_palette_init;
extern const pcl_init_t pcl_pattern_init;
extern const pcl_init_t pcl_xfm_init;
extern const pcl_init_t pcl_upattern_init;
extern const pcl_init_t rtgmode_init;
extern const pcl_init_t pccprint_init;
extern const pcl_init_t pginit_init;
extern const pcl_init_t pgframe_init;
extern const pcl_init_t pgconfig_init;
extern const pcl_init_t pgvector_init;
extern const pcl_init_t pgpoly_init;
extern const pcl_init_t pglfill_init;
extern const pcl_init_t pgchar_init;
extern const pcl_init_t pglabel_init;
extern const pcl_init_t pgcolor_init;
extern const pcl_init_t fontpg_init;

// The two definitions of ESC %#A: HP-GL/2's picture-frame module registers
// after the RTL module, so its definition is the one in force.
int rtl_enter_pcl_mode(pcl_args_t* args, pcl_state_t* pcs);
int pcl_enter_pcl_mode(pcl_args_t* args, pcl_state_t* pcs);

}  // namespace corvane
