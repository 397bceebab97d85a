// Cursor positioning: the current active position (centipoints in
// print-direction space), HMI, VMI, line termination, the cursor stack and
// the moves that eject pages.
#pragma once

#include <cstdint>

namespace corvane {

struct pcl_state_t;

// Horizontal move, within the margins when asked, clamped to the page.
void pcl_set_cap_x(pcl_state_t* pcs, std::int64_t x, bool relative, bool use_margins);
// Vertical move; moves by rows past the bottom eject pages.  0 or the
// end-page error.
int pcl_set_cap_y(pcl_state_t* pcs, std::int64_t y, bool relative, bool use_margins, bool by_row,
                  bool row_command);
int pcl_do_CR(pcl_state_t* pcs);
int pcl_do_LF(pcl_state_t* pcs);
int pcl_do_FF(pcl_state_t* pcs);
void pcl_home_cursor(pcl_state_t* pcs);
// The HMI, from the current font when it is not known (without a font an
// unknown HMI stays unknown and moves by it are 0).
std::int32_t pcl_updated_hmi(pcl_state_t* pcs);

}  // namespace corvane
