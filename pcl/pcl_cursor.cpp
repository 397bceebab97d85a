// Cursor positioning.
#include "pcl/pcl_cursor.h"

#include "pcl/pcl_state.h"

namespace corvane {

int pcl_do_CR(pcl_state_t* pcs)
{
    pcs->cap_x = pcs->margins.left;
    return 0;
}

int pcl_do_LF(pcl_state_t* pcs)
{
    pcs->cap_y += pcs->vmi_cp;
    return 0;
}

}  // namespace corvane
