// Fill contiguity margins: the parts not declared with the rest of the scan
// state (see base/fill/fill_scan.h for the records and the calls the
// pseudo-rasterizing trapezoid loop makes).
#pragma once

#include "base/fill/fill_scan.h"

namespace corvane {

// Adds the column range [first, end) (relative to the box) to the set's
// margins, merging ranges that overlap or touch.  0, -25, or -28 for a range
// outside the box or a fill that is not pseudo-rasterized.
int store_margin(fill_scan_state* ll, margin_set* set, int first, int end);
// Records where an edge (alp, or the horizontal x0..x1 when alp is none)
// crosses the column centres of the set's strip between heights y0 and y1;
// dir tells on which side of the edge the fill lies.  y and yb1 are the band.
int margin_boundary(fill_scan_state* ll, margin_set* set, const active_line* alp, fixed x0,
                    fixed x1, fixed y0, fixed y1, int dir, fixed y, fixed yb1);

}  // namespace corvane
