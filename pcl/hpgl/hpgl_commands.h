// The HP-GL/2 command modules: their mnemonic lists, the module records of
// the PCL module table, and the command procedures (hpgl_ + mnemonic).
//
// Commands whose behaviour is not built yet read all their numbers and
// change nothing; an optional observer sees each such call with the numbers
// it read (the tests use it to follow the parser).
#pragma once

#include "pcl/hpgl/hpgl_parse.h"

namespace corvane {

using hpgl_command_observer_t = void (*)(const char* mnemonic, const hpgl_parser_state_t* pgls);
extern hpgl_command_observer_t hpgl_command_observer;

// The module lists (each ends with an entry whose first letter is 0).
extern const hpgl_command_list_t pgcolor_commands[];
extern const hpgl_command_list_t pgconfig_commands[];
extern const hpgl_command_list_t pgvector_commands[];
extern const hpgl_command_list_t pgpoly_commands[];
extern const hpgl_command_list_t pglfill_commands[];
extern const hpgl_command_list_t pgchar_commands[];
extern const hpgl_command_list_t pglabel_commands[];

}  // namespace corvane
