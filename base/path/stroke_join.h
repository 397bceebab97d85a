// Cap and join geometry of the stroker: cap points, join points with the
// miter test, line intersection, arcs for round caps and joins (built from
// Bezier arcs), and the joining of a two-sided outline.
#pragma once

#include "base/geom/fixed.h"
#include "base/geom/matrix.h"
#include "base/path/path.h"
#include "base/path/stroke.h"

namespace corvane {

// Points of a butt, square or triangle cap at end pe (corner1 first): the
// count (2 or 3), or -28 for a round cap or an unknown value.
int cap_points(int cap, const piece_end* pe, kq_fixed_point* out);

// Points of the join between plp and nplp: the piece's end corner1 first,
// its end corner2 last, 4 points (5 for a triangle join).  pmat is the CTM
// for a non-uniform transform (the miter test then works in user space).
int line_join_points(const line_params* plp_params, const line_piece* plp,
                     const line_piece* nplp, kq_fixed_point* out, const kq_matrix* pmat, int join,
                     bool reflected);

// Miter test: 0 with the miter point in *mpt, 1 when the join falls back to
// a bevel, -28 when both vectors are zero, or the inverse-transform error.
int check_miter(const line_params* plp_params, const line_piece* plp, const line_piece* nplp,
                const kq_matrix* pmat, const kq_fixed_point* outp, const kq_fixed_point* np,
                kq_fixed_point* mpt, bool ccw);

// Intersection of the line through p1 along d1 with the line through p2
// along d2: 0 in front, 1 behind, -1 parallel or out of range.
int line_intersect(const kq_fixed_point* pp1, const kq_fixed_point* pd1,
                   const kq_fixed_point* pp2, const kq_fixed_point* pd2, kq_fixed_point* pi);

// Whether the two pieces' widths turn counter-clockwise.
bool stroke_widths_ccw(const line_piece* plp, const line_piece* nplp);

// Arcs round the end e from the current point (cp, direction cd) to np
// (direction nd).
int do_pie_join(path* ppath, const piece_end* e, kq_fixed_point cp, kq_fixed_point cd,
                kq_fixed_point np, kq_fixed_point nd, bool reflected,
                const kq_fixed_point* width);
int add_pie_cap(path* ppath, const piece_end* e);     // half circle, ends on corner2
int add_round_cap(path* ppath, const piece_end* e);   // full circle, ends on corner2
int add_pie_join(path* ppath, const line_piece* plp, const line_piece* nplp, bool reflected,
                 bool cap);
int add_points(path* ppath, const kq_fixed_point* points, int npoints, bool moveto_first);

// Appends the reversal of rpath to ppath (joined by a line), frees and
// empties rpath, and closes ppath's subpath.  Nothing when rpath is empty.
int kx_join_path_and_reverse(path* ppath, path* rpath);

}  // namespace corvane
