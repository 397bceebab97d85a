// Leaving raster graphics mode.  The raster module (resolution, compression,
// row transfer) extends this; until it exists there is no pending raster to
// finish and leaving the mode only clears the flag.
#include "pcl/pcl_raster_mode.h"

#include "pcl/pcl_state.h"

namespace corvane {

int pcl_end_graphics_mode(pcl_state_t* pcs)
{
    pcs->raster_state.graphics_mode = false;
    return 0;
}

}  // namespace corvane
