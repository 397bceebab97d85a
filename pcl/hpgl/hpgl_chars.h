// Shared pieces of the HP-GL/2 character commands (the commands themselves
// are declared with the others in hpgl_commands.h).
#pragma once

#include "pcl/hpgl/hpgl_parse.h"

namespace corvane {

// Makes request `set` (0 standard, 1 alternate) the label font's request,
// with its font and map (none when not bound yet).
void hpgl_select_font(pcl_state_t* pcs, int set);
// AD (set 1) and SD (set 0).
int hpgl_font_definition(hpgl_parser_state_t* pgls, pcl_state_t* pcs, int set);
// FI (set 0) and FN (set 1).
int hpgl_select_font_by_id(hpgl_parser_state_t* pgls, pcl_state_t* pcs, int set);
// DI (relative 0) and DR (relative 1).
int hpgl_label_direction(hpgl_parser_state_t* pgls, pcl_state_t* pcs, int relative);

}  // namespace corvane
