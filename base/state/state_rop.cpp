// Logical-operation operators on the graphics state.
#include "base/state/state_rop.h"

#include "base/core/errors.h"
#include "base/state/gstate.h"

namespace corvane {

namespace {
// The state draws into the character cache.
bool in_char_cache(const kq_state* pgs) { return pgs->in_cachedevice > 1; }
}  // namespace

// Only the low byte of code is taken, so 0x166 stores 0x66, and the bits of log_op above it, which
// include the transparency flags, stay as they were. An in_cachedevice of 0 or 1 passes the check;
// from 2 on the call fails before the word is touched.
int kq_setrasterop(kq_state* pgs, int code) {
    if (in_char_cache(pgs)) return kq_error_undefined;
    pgs->log_op = (pgs->log_op & ~0xffu) | (static_cast<kq_logical_operation>(code) & 0xff);
    return 0;
}
int kq_currentrasterop(const kq_state* pgs) { return static_cast<int>(pgs->log_op & 0xff); }

int kq_setsourcetransparent(kq_state* pgs, bool transparent) {
    if (in_char_cache(pgs)) return kq_error_undefined;
    pgs->log_op = transparent ? pgs->log_op | lop_S_transparent : pgs->log_op & ~lop_S_transparent;
    return 0;
}
bool kq_currentsourcetransparent(const kq_state* pgs) {
    return (pgs->log_op & lop_S_transparent) != 0;
}

int kq_settexturetransparent(kq_state* pgs, bool transparent) {
    if (in_char_cache(pgs)) return kq_error_undefined;
    pgs->log_op = transparent ? pgs->log_op | lop_T_transparent : pgs->log_op & ~lop_T_transparent;
    return 0;
}
bool kq_currenttexturetransparent(const kq_state* pgs) {
    return (pgs->log_op & lop_T_transparent) != 0;
}

// Replaces the code and both transparency flags in one step. Since it skips the cache check, a
// word read with kq_current_logical_op can be put back even while a character is being cached.
int kq_set_logical_op(kq_state* pgs, kq_logical_operation lop) {
    pgs->log_op = lop;
    return 0;
}
kq_logical_operation kq_current_logical_op(const kq_state* pgs) { return pgs->log_op; }

}  // namespace corvane
