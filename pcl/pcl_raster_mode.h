// Raster graphics mode as other commands see it: commands that are not
// allowed inside it end it first.
#pragma once

namespace corvane {

struct pcl_state_t;

// Ends raster graphics mode.  0 or a negative error.
int pcl_end_graphics_mode(pcl_state_t* pcs);

}  // namespace corvane
