// Splitting cubic curves at their turning points, so that each piece runs
// monotonically in x and in y.  The fill engine scans monotonic pieces
// without looking back, and the flattening copy keeps curves this way when
// no flattening is asked.
#pragma once

#include "base/geom/fixed.h"
#include "base/path/path.h"
#include "base/path/segment.h"

namespace corvane {

// Parameters in (0, 1) where one coordinate of the curve q0..q3 turns (its
// derivative changes sign), in increasing order.  Returns their count: 0, 1
// or 2.
int kx_curve_monotonic_points(fixed q0, fixed q1, fixed q2, fixed q3, double pst[2]);

// Appends the curve, which starts at the path's position, as pieces that are
// monotonic in both coordinates.  The first piece carries the curve's notes,
// the others the notes with sn_not_first.
int kx_curve_monotonize(path* ppath, const curve* pc);

}  // namespace corvane
