// Graphics-state operators for the logical operation: the RasterOp code
// and the source and texture transparency flags kept in the imager state.
// The setting operators refuse (-21) while the state draws into the
// character cache, where glyphs must be drawn as plain masks.
#pragma once

#include "base/device/device_types.h"

namespace corvane {

struct kq_state;

int kq_setrasterop(kq_state* pgs, int code);                // bits 0-7, flags kept
int kq_currentrasterop(const kq_state* pgs);
int kq_setsourcetransparent(kq_state* pgs, bool transparent);
bool kq_currentsourcetransparent(const kq_state* pgs);
int kq_settexturetransparent(kq_state* pgs, bool transparent);
bool kq_currenttexturetransparent(const kq_state* pgs);
// The whole word, no cache check.
int kq_set_logical_op(kq_state* pgs, kq_logical_operation lop);
kq_logical_operation kq_current_logical_op(const kq_state* pgs);

}  // namespace corvane
