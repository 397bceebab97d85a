// The module table: the order of registration, resets and macro copies.
#include "pcl/pcl_modules.h"

namespace corvane {

const pcl_init_t pcparse_init = {nullptr, pcparse_do_reset, nullptr};

const pcl_init_t* const pcl_init_table[] = {
    &pcparse_init,
    nullptr,
};

}  // namespace corvane
