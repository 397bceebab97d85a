// Paths in the band list: the segment encoder and the path-painting
// procedures of the band-list writer.
//
// A fill, stroke, polygon or clip path reaches a band as path segment
// commands (0xe0-0xef) followed by one painting command.  cmd_put_path
// writes one path for one band: segments wholly above or below the band's
// rows (with the margins the caller chooses) are dropped, and when the path
// comes back a line to the last dropped point keeps the edge's slope.
// Coordinates are deltas from the previous point; each segment goes out in
// its shortest form, merged into the previous command where a combined
// command exists.
//
// The painting procedures first bring the band's drawing state up to date
// (clist_state.h), then the colour, then the path.  Unlike the rectangle and
// bitmap procedures they do not retry a band after a memory failure: every
// error is returned to the caller.
#pragma once

#include <cstdint>

#include "base/clist/clist_device.h"
#include "base/geom/fixed.h"

namespace corvane {

struct path;
struct kx_fill_params;
struct kx_stroke_params;

// The segment notes a path keeps: none for fills and polygons, "not first"
// for clip paths, all for strokes.
inline constexpr int cmd_keep_notes_none = 0;
inline constexpr int cmd_keep_notes_clip = 1;
inline constexpr int cmd_keep_notes_all = 0xffff;

// Writes `ppath` to the band `pcls` (rows ymin .. ymax in fixed, margins
// included), then the one-byte paint command `op`.  With implicit_close every
// open subpath is closed.  0 or an error; -15 for an element the path
// enumerator cannot report.
int cmd_put_path(kx_device_clist* cdev, band_state* pcls, const path* ppath, fixed ymin, fixed ymax,
                 std::uint8_t op, bool implicit_close, int keep_notes);

// ---- Painting procedures --------------------------------------------------------------

int clist_fill_path(kx_device* dev, const kq_imager_state* pis, path* ppath, const kx_fill_params* params,
                    const kx_device_color* pdcolor, const clip_path* pcpath);
int clist_stroke_path(kx_device* dev, const kq_imager_state* pis, path* ppath, const kx_stroke_params* params,
                      const kx_device_color* pdcolor, const clip_path* pcpath);
// The shape p, p+a, p+a+b, p+b (fixed).
int clist_fill_parallelogram(kx_device* dev, fixed px, fixed py, fixed ax, fixed ay, fixed bx, fixed by,
                             const kx_device_color* pdcolor, kq_logical_operation lop);
// The triangle p, p+a, p+b (fixed).
int clist_fill_triangle(kx_device* dev, fixed px, fixed py, fixed ax, fixed ay, fixed bx, fixed by,
                        const kx_device_color* pdcolor, kq_logical_operation lop);
// Fills the closed polygon p, points[0], ..., points[count - 1] as one
// band_op_polyfill per band; -1 while path banding is switched off.
int clist_put_polyfill(kx_device* dev, fixed px, fixed py, const kq_fixed_point* points, int count,
                       const kx_device_color* pdcolor, kq_logical_operation lop);

}  // namespace corvane
