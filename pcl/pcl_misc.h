// Display-functions mode (ESC Y / ESC Z), end-of-line wrap (ESC&s#C) and
// the commands that carry no effect of their own here: negative motion
// (ESC&a#N) and AppleTalk configuration (ESC&b#W), which only hands its
// key and value to the state's hook when one is installed.
#pragma once

#include "pcl/pcl_parser.h"

namespace corvane {

int pcl_enable_display_functions(pcl_args_t* args, pcl_state_t* pcs);    // ESC Y
int pcl_disable_display_functions(pcl_args_t* args, pcl_state_t* pcs);   // ESC Z
int pcl_end_of_line_wrap(pcl_args_t* args, pcl_state_t* pcs);            // ESC&s#C
int pcl_negative_motion(pcl_args_t* args, pcl_state_t* pcs);             // ESC&a#N
int pcl_appletalk_configuration(pcl_args_t* args, pcl_state_t* pcs);     // ESC&b#W

// Resets: wrap and display functions off; the AppleTalk hook, when one is
// installed, told of the new job.
void pcmisc_do_reset(pcl_state_t* pcs, int type);
void rtmisc_do_reset(pcl_state_t* pcs, int type);

}  // namespace corvane
