// Path construction operators: how interpreters build and change the
// current path of a graphics state in user space.  Points go through the
// CTM into device space, are converted to fixed under the state's limit
// clamp, and are added to the path; the imager state's floating-point
// current point is kept in step with the path.
//
// Also here: rectangles (append, fill, stroke, clip), the imposed bounding
// box, the path's box in user space, the whole-path operators (reverse,
// flatten, dash) and enumeration of the path in user coordinates.  Circular
// arcs live in arc.h.
//
// Every operator returns 0 or a negative error code.  When an operator
// fails after a transform, neither the path nor the current point has
// changed; multi-segment operators keep the segments added before a failure.
#pragma once

#include "base/geom/fixed.h"
#include "base/path/path.h"
#include "base/path/path_enum.h"

namespace corvane {

struct kq_state;
struct kq_imager_state;
struct kq_matrix;

// Device point (doubles) to fixed under the limit clamp: points inside
// [-2^23, 2^23) pixels are rounded; outside it they give -13 unless clamp
// is set, in which case both coordinates are clamped (truncating) to the
// range that path construction keeps (+-2147227647).
int kx_clamp_point(kq_fixed_point* ppt, double x, double y, bool clamp);

// ---- Points ---------------------------------------------------------------------

int kq_moveto(kq_state* pgs, double x, double y);
int kq_rmoveto(kq_state* pgs, double dx, double dy);
int kq_lineto(kq_state* pgs, double x, double y);
int kq_rlineto(kq_state* pgs, double dx, double dy);
int kq_curveto(kq_state* pgs, double x1, double y1, double x2, double y2, double x3, double y3);
int kq_rcurveto(kq_state* pgs, double dx1, double dy1, double dx2, double dy2, double dx3,
                double dy3);
// Moveto at a device-space point; the current point and subpath start take
// the point as given (before clamping).
int kq_moveto_aux(kq_imager_state* pis, path* ppath, double x, double y);
int kq_closepath(kq_state* pgs);
int kq_newpath(kq_state* pgs);
// The current point in user space; -14 without one.
int kq_currentpoint(kq_state* pgs, kq_point* ppt);
// Appends the current path to the next older saved level's path and gives
// that level this level's current point.
int kq_upmergepath(kq_state* pgs);
// The state's current point becomes the path's position (pixels), valid.
int kx_setcurrentpoint_from_path(kq_imager_state* pis, const path* ppath);

// ---- Rectangles -------------------------------------------------------------------

int kq_rectappend(kq_state* pgs, const kq_rect* rects, int count);
int kq_rectappend_compat(kq_state* pgs, const kq_rect* rects, int count, bool clip);
int kq_rectfill(kq_state* pgs, const kq_rect* rects, int count);
int kq_rectstroke(kq_state* pgs, const kq_rect* rects, int count, const kq_matrix* pmat);
int kq_rectclip(kq_state* pgs, const kq_rect* rects, int count);

// ---- Boxes ----------------------------------------------------------------------------

// Imposes a bounding box (user space) on the path: later points outside it
// give -15.  -15 for an inverted box, -13 for one beyond the fixed range.
int kq_setbbox(kq_state* pgs, double llx, double lly, double urx, double ury);
// The path's box in user space; with include_moveto a trailing moveto counts.
int kq_upathbbox(kq_state* pgs, kq_rect* pbox, bool include_moveto);

// ---- Whole-path operators -----------------------------------------------------------------

int kq_reversepath(kq_state* pgs);
int kq_flattenpath(kq_state* pgs);
int kq_dashpath(kq_state* pgs);

// ---- Enumeration in user coordinates ---------------------------------------------------------

// Enumerates the current path (or, with copy, a flattened heap copy of it),
// reporting points through the inverse of the CTM as it is now.
int kq_path_enum_copy_init(kq_path_enum* penum, kq_state* pgs, bool copy);
// 0 end, 1 moveto, 2 lineto, 3 curveto, 4 closepath, or an error.
int kq_path_enum_next(kq_path_enum* penum, kq_point ppts[3]);
void kq_path_enum_cleanup(kq_path_enum* penum);

}  // namespace corvane
