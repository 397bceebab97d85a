// The id counter of the PCL colour objects.
#include "pcl/pcl_color.h"

#include <limits>

#include "pcl/pcl_state.h"

namespace corvane {

std::uint64_t pcl_next_id(pcl_state_t* pcs)
{
    if (pcs->next_id == 0)
        pcs->next_id = 0x1000000;
    else if (pcs->next_id == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        pcs->next_id = 0x8000000000000000ull;
    return pcs->next_id++;
}

}  // namespace corvane
