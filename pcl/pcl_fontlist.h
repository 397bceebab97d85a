// The font list page (ESC A): one line for every downloaded font and then
// for every resident font by PJL font number, each with a sample of the
// alphabet in the font, the escape sequence that selects it and its PJL
// font number.  The page is printed through the ordinary text, cursor and
// font-request operations, between two printer resets.
#pragma once

#include "pcl/pcl_parser.h"

namespace corvane {

struct pcl_state_t;
struct pl_font_t;

int pcl_print_font_page(pcl_args_t* args, pcl_state_t* pcs);   // ESC A
// Prints the line of one font; -1 (traced) without a font.
int process_font(pcl_state_t* pcs, pl_font_t* font);

}  // namespace corvane
