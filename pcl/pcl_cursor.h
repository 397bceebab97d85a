// Cursor positioning: carriage return, line feed and the other moves of the
// current active position (centipoints in print-direction space).
#pragma once

namespace corvane {

struct pcl_state_t;

// Back to the left margin.
int pcl_do_CR(pcl_state_t* pcs);
// Down one line (VMI); may eject the page.
int pcl_do_LF(pcl_state_t* pcs);

}  // namespace corvane
