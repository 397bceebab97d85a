// Display-functions mode (ESC Y / ESC Z) and end-of-line wrap.
#pragma once

#include "pcl/pcl_parser.h"

namespace corvane {

int pcl_enable_display_functions(pcl_args_t* args, pcl_state_t* pcs);
int pcl_disable_display_functions(pcl_args_t* args, pcl_state_t* pcs);

}  // namespace corvane
