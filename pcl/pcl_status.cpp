// Status readback.  No inquiry command writes a response yet, so the buffer
// is always empty.
#include "pcl/pcl_status.h"

namespace corvane {

std::uint32_t pcl_status_read(std::uint8_t*, std::uint32_t, pcl_state_t*) { return 0; }

}  // namespace corvane
