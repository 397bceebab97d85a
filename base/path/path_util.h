// Whole-path operations: translating, scaling by powers of two, copying a
// path with its subpaths reversed (the stroker closes outlines with it), and
// merging contours that touch along vertical edges (the fill engine does it
// before scan conversion so that shared edges cancel inside one contour).
#pragma once

#include "base/geom/fixed.h"
#include "base/path/path.h"

namespace corvane {

// Moves every point of the path by (dx, dy); a computed box moves with it.
int kx_path_translate(path* ppath, fixed dx, fixed dy);

// Scales by 2^log2_x and 2^log2_y: up with clamping to the coordinate range
// kept by path construction, down with an arithmetic shift (toward minus
// infinity).
int kx_point_scale_exp2(kq_fixed_point* pt, int log2_scale_x, int log2_scale_y);
int kx_rect_scale_exp2(kq_fixed_rect* pr, int log2_scale_x, int log2_scale_y);
// The box and position always; the segments only when they are not shared
// with another path (segments_shared false).
int kx_path_scale_exp2_shared(path* ppath, int log2_scale_x, int log2_scale_y, bool segments_shared);

// Adds from's subpaths to `to`, last first, each walked backward.  The
// appending form joins an open subpath to what `to` holds with a line where
// the copying form starts it with a moveto.
int kx_path_copy_reversed(const path* from, path* to);
int kx_path_append_reversed(const path* from, path* to);

// Merges subpaths that touch along nearly vertical edges running in opposite
// directions into one subpath; the filled area is unchanged.
int kx_path_merge_contacting_contours(path* ppath);

}  // namespace corvane
