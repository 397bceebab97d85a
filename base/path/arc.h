// Circular arcs of the path construction operators.
//
// An arc is cut into pieces of at most a quarter circle, each added as one
// Bezier curve noted as coming from an arc.  Whole quadrants on a CTM that
// keeps circles circular (a uniform scale, possibly with a quarter turn)
// get their control points straight in fixed from one precomputed offset;
// every other piece is built from the tangent intersection with the usual
// 4/3 tan(theta/4) control-point fraction.
#pragma once

#include "base/core/util_math.h"
#include "base/geom/fixed.h"
#include "base/path/path.h"

namespace corvane {

struct kq_state;
struct kq_imager_state;

// State of one arc operation.
struct arc_curve_state {
    path* ppath;
    kq_imager_state* pis;        // CTM and subpath start
    kq_point center;             // user space
    double radius;
    int lead_in;                 // arc_lead_in_*
    int notes;                   // notes of the next piece
    kq_point p0, p3;             // the current piece's ends (user space)
    kq_point tp;                 // where the tangents at p0 and p3 meet
    kq_sincos_t sin_cos;         // of the current angle
    double angle;                // degrees
    int quadrant_mode;           // 0 undecided, 1 quadrants in fixed, -1 not
    fixed quadrant_offset;       // control-point offset of a fast quadrant
};

enum : int {
    arc_lead_in_none = 0,        // the curve only
    arc_lead_in_moveto = 1,      // moveto the start first
    arc_lead_in_lineto = 2,      // lineto the start when there is a current point
};

// Angles whose magnitude exceeds this are first brought near zero by whole
// turns, and a sweep larger than it is refused (-13): otherwise the piece
// loop could run for ever (adding 90 to 1e20 changes nothing).
inline constexpr double kx_arc_angle_limit = 1048576.0;

// The arc of radius r about (xc, yc) from a1 to a2 degrees (counter-
// clockwise unless clockwise), added to ppath in pis's user space.  With
// add_line the start is joined to the current point by a line.  The end
// point in user space goes to *pend (which may be none).
int kq_imager_arc_add(path* ppath, kq_imager_state* pis, bool clockwise, bool add_line,
                      kq_point* pend, double xc, double yc, double r, double a1, double a2);
// The same on a graphics state's current path; on success the current point
// becomes the arc's end.
int kq_arc_add(kq_state* pgs, bool clockwise, bool add_line, double xc, double yc, double r,
               double a1, double a2);
int kq_arc(kq_state* pgs, double xc, double yc, double r, double a1, double a2);
int kq_arcn(kq_state* pgs, double xc, double yc, double r, double a1, double a2);
// The arc of radius r tangent to the lines from the current point to
// (x1, y1) and from there to (x2, y2).  The two tangent points go to
// retxy (x0, y0, x3, y3) when it is given.  -14 without a current point,
// -23 when a leg has length 0.
int kq_arcto(kq_state* pgs, double x1, double y1, double x2, double y2, double r, float retxy[4]);
// The four control points of a quarter of the ellipse with conjugate half
// axes r*a and r*b about the centre, from centre + r*a to centre + r*b.
void make_quadrant_arc(kq_point pts[4], const kq_point* center, const kq_point* a,
                       const kq_point* b, double r);

}  // namespace corvane
