// Rectangle fill (ESC*c#A/#B/#H/#V/#P) and the print model (ESC*l#O
// logical operation, ESC*l#R pixel placement).
#pragma once

#include "pcl/pcl_parser.h"

namespace corvane {

struct pcl_state_t;

int pcl_horiz_rect_size_units(pcl_args_t* args, pcl_state_t* pcs);       // ESC*c#A
int pcl_vert_rect_size_units(pcl_args_t* args, pcl_state_t* pcs);        // ESC*c#B
int pcl_horiz_rect_size_decipoints(pcl_args_t* args, pcl_state_t* pcs);  // ESC*c#H
int pcl_vert_rect_size_decipoints(pcl_args_t* args, pcl_state_t* pcs);   // ESC*c#V
int pcl_fill_rect_area(pcl_args_t* args, pcl_state_t* pcs);              // ESC*c#P
int pcl_logical_operation(pcl_args_t* args, pcl_state_t* pcs);           // ESC*l#O
int pcl_pixel_placement(pcl_args_t* args, pcl_state_t* pcs);             // ESC*l#R

void pcrect_do_reset(pcl_state_t* pcs, int type);
void pccprint_do_reset(pcl_state_t* pcs, int type);

}  // namespace corvane
