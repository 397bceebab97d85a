// Placeholder for the bytecode interpreter: runs nothing.
#include "base/truetype/ttf_objects.h"

namespace corvane {

int RunIns(TExecution_Context* exec) {
    exec->error = TT_Err_Ok;
    return TT_Err_Ok;
}

}  // namespace corvane
