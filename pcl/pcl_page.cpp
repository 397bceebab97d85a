// Page control.
#include "pcl/pcl_page.h"

#include "base/state/paint_ops.h"
#include "pcl/pcl_interp.h"
#include "pcl/pcl_state.h"

namespace corvane {

bool pcl_page_marked(const pcl_state_t* pcs) { return pcs->have_page; }

int pcl_end_page(pcl_state_t* pcs, pcl_print_condition_t condition)
{
    if (condition == pcl_print_if_marked && !pcs->have_page)
        return 0;
    int code = pcs->end_page(pcs, pcs->num_copies, 1);
    if (code < 0)
        return code;
    if (pcs->end_page == pcl_end_page_top)
        code = kq_erasepage(pcs->pgs);
    pcs->have_page = false;
    return code < 0 ? code : 1;
}

}  // namespace corvane
