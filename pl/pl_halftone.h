// Installing an interpreter's threshold-array halftone (PCL's ordered
// dither, PCL XL's dither matrices) on devices with few levels.
#pragma once

#include <cstdint>

#include "base/color/transfer_map.h"

namespace corvane {

struct kq_state;

// On a device whose largest component value is above 30 (max_color with
// more than one component or no gray component, else max_gray) nothing is
// done and 0 returned.  Otherwise: the transfer procedure is set, a
// width x height threshold halftone over the bytes (size of them) with no
// transfer of its own is installed (its error returned), and the screen
// phase of every colour selection becomes (phase_x, phase_y).
int pl_set_pcl_halftone(kq_state* pgs, kq_mapping_proc transfer, int width, int height, const std::uint8_t* thresholds,
                        std::uint32_t size, int phase_x, int phase_y);

}  // namespace corvane
