// The module records of the PCL5 interpreter, in the order of
// `pcl_init_table`.
#pragma once

#include "pcl/pcl_state.h"

namespace corvane {

extern const pcl_init_t pcparse_init;

}  // namespace corvane
