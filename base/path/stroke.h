// Stroking: the area a pen of the current line width covers when it is
// moved along a path, with caps at open ends, joins between segments,
// dashes and dots.
//
// One engine serves both uses: painting the stroke on a device (the default
// stroke_path of every device) and writing its outline into another path
// (the stroke-to-path operators).  The walk in stroke.cpp describes every
// segment as a line piece and hands it, with its successor, to one of three
// line procedures (stroke_line.cpp) which emit parallelograms, triangles,
// thin lines or closed polygons.  Cap and join geometry is in
// stroke_join.cpp, pixel-grid adjustment of pieces in stroke_adjust.cpp.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/device/device.h"
#include "base/fill/paint_dispatch.h"   // kx_stroke_params
#include "base/geom/fixed.h"
#include "base/geom/matrix.h"
#include "base/path/path.h"

namespace corvane {

struct clip_path;
struct kq_imager_state;
struct kx_device_color;
struct line_params;

// One end of a line piece.
struct piece_end {
    kq_fixed_point p;           // the end point
    kq_fixed_point corner1;     // the pen's two corners at p
    kq_fixed_point corner2;
    kq_fixed_point cap_delta;   // p to the tip of a square cap: half width, along the piece
};

// A nondegenerate segment as the stroker sees it.  At the start corner1 =
// p + width, corner2 = p - width; at the end corner1 = p - width, corner2 =
// p + width (see compute_caps), so corner1 of the start and corner2 of the
// end lie on the same side.
struct line_piece {
    piece_end start;
    piece_end end;
    kq_fixed_point width;    // half-width vector across the piece, device space
    kq_fixed_point vector;   // end minus start
    int thin;                // drawn as a thin line
};
static_assert(std::is_trivially_copyable_v<line_piece>);

// Per-vertex note flags handed to the line procedures.
enum : int {
    nf_all_from_arc = 1,    // the piece, its predecessor and its successor belong to one curve
    nf_some_from_arc = 2,   // the join touches a curve
    nf_dash_head = 4,       // the piece starts a dash: dash cap at its start
    nf_dash_tail = 8,       // the piece ends a dash: dash cap at its end
};

// A line procedure: emits piece plp joined to nplp (or capped when nplp is
// none).  first is 0 when the piece starts an open run (it gets the start
// cap).  ppath receives polygons (or the outline), rpath the reverse side
// of the two-sided outline method.
using stroke_line_proc = int (*)(path* ppath, path* rpath, bool ensure_closed, int first,
                                 line_piece* plp, line_piece* nplp, const kx_device_color* pdevc,
                                 kx_device* dev, const kq_imager_state* pis,
                                 const kx_stroke_params* params, const kq_fixed_rect* pbbox,
                                 int uniform, int join, bool reflected, int flags);

// ---- The stroke --------------------------------------------------------------

// The dashes a stroke holds at once: a dashed stroke is stroked as its
// dashes are made, this many subpaths at a time (about a third of a
// megabyte of them), so that a stroke of millions of dashes holds no more.
inline constexpr std::int32_t kx_stroke_dash_batch = 4096;

// A raster operation that reads the destination paints the whole stroke's
// outline in one fill, so that where pieces overlap a pixel is changed once.
// A dashed stroke holds at most this many dashes' outlines for that fill
// (some tens of megabytes): past it, the outline held so far is painted and
// the rest starts afresh, so only dashes that overlap across such a cut,
// in strokes of tens of thousands of dashes, change a pixel twice.
inline constexpr std::int32_t kx_stroke_dash_union_most = 32768;

// Strokes ppath.  Without to_path the stroke is painted on dev in pdevc,
// clipped to pcpath when given; with to_path its outline is appended there
// (pdevc and pcpath are then none).  0 or the first error.
int kx_stroke_path_only(path* ppath, path* to_path, kx_device* dev, const kq_imager_state* pis,
                        const kx_stroke_params* params, const kx_device_color* pdevc,
                        const clip_path* pcpath);

// Whether the pen's half width in device space fits a fixed: a stroke with
// a wider pen is refused (limitcheck) before anything is done.
bool kx_stroke_pen_fits(const kq_imager_state* pis);

// Whether the dash expansion of a stroke of ppath (flattened at `flatness`
// as the stroke flattens it) surely stays within the dasher's bounds: at
// most max_elements pattern elements and twice as many segments walked,
// whatever part of the stroke shows.  An upper bound from the path's
// segment count and length in user space, the lines its curves flatten to
// counted generously: false may be said of a stroke the dasher takes, true
// never of one it refuses.  True when the stroke draws no dashes.  A stroke
// of ppath walks within kx_dash_element_bound(ppath), as its max_elements.
bool kx_stroke_dashes_surely_bounded(const kq_imager_state* pis, const path* ppath, float flatness,
                                     std::int64_t max_elements);

// The box outside which no piece of a dashed stroke painted on dev through
// the clip box `clip` can show: the box grown by the farthest a piece
// reaches from its segment (pen, joins, caps, dots, fill adjustment, stroke
// adjustment's rounding).  False when the stroke draws no dashes (no
// pattern, or one too fine for the device) or the box is beyond reckoning.
bool kx_stroke_dash_visible_box(kx_device* dev, const kq_imager_state* pis, const kq_fixed_rect& clip,
                                kq_fixed_rect* out);

// How far the stroke of ppath reaches beyond the path's box in x and y
// (fixed, in *ppt): 0 when that is exactly half the line width, 1 when it is
// an upper bound, -13 when it does not fit the fixed range.
int kx_stroke_path_expansion(const kq_imager_state* pis, const path* ppath, kq_fixed_point* ppt);

// How many half widths a join can reach from its vertex: the miter limit
// for miter joins, 2 for triangle joins, 1 otherwise.
float join_expansion_factor(const kq_imager_state* pis, int join);

// The three line procedures.
int stroke_fill(path* ppath, path* rpath, bool ensure_closed, int first, line_piece* plp,
                line_piece* nplp, const kx_device_color* pdevc, kx_device* dev,
                const kq_imager_state* pis, const kx_stroke_params* params,
                const kq_fixed_rect* pbbox, int uniform, int join, bool reflected, int flags);
int stroke_add_fast(path* ppath, path* rpath, bool ensure_closed, int first, line_piece* plp,
                    line_piece* nplp, const kx_device_color* pdevc, kx_device* dev,
                    const kq_imager_state* pis, const kx_stroke_params* params,
                    const kq_fixed_rect* pbbox, int uniform, int join, bool reflected, int flags);
int stroke_add_compat(path* ppath, path* rpath, bool ensure_closed, int first, line_piece* plp,
                      line_piece* nplp, const kx_device_color* pdevc, kx_device* dev,
                      const kq_imager_state* pis, const kx_stroke_params* params,
                      const kq_fixed_rect* pbbox, int uniform, int join, bool reflected,
                      int flags);

// Whether painting twice gives the same result as painting once under lop
// (a pixel that the operation turns on is never turned off again).
bool kx_lop_is_idempotent(kq_logical_operation lop);

}  // namespace corvane
