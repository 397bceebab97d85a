// Display-functions mode: while it is on the parser prints every byte
// (control codes and escapes too) until ESC Z.
#include "pcl/pcl_misc.h"

#include "pcl/pcl_state.h"

namespace corvane {

int pcl_enable_display_functions(pcl_args_t*, pcl_state_t* pcs)
{
    pcs->display_functions = true;
    return 0;
}

int pcl_disable_display_functions(pcl_args_t*, pcl_state_t* pcs)
{
    pcs->display_functions = false;
    return 0;
}

}  // namespace corvane
