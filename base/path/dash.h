// Dash expansion: the dashed form of a (flattened) path, as the stroker
// draws it.  Each dash becomes an open subpath whose pieces carry notes that
// tell the stroker where the dash caps go (sn_dash_head at a dash's start,
// sn_dash_tail at its end); pieces shorter than half a pixel become dash
// segments, which keep the direction for their caps.
#pragma once

#include <cstdint>

#include "base/path/path.h"

namespace corvane {

struct kq_imager_state;

// The pattern elements an expansion may walk whatever its path (the base of
// kx_dash_element_bound); a pattern far finer than the path (or a path made
// huge by a near-singular CTM) gives -13 instead of an unbounded walk.  A
// walk meets at most twice as many segments as its bound on the elements,
// the lines of far curves each counting (see
// kx_path_add_dash_expansion_visible): curves of millions of lines under
// one long dash give -13 too, instead of a walk of minutes.
inline constexpr std::int64_t kx_dash_max_elements = std::int64_t{1} << 22;

// What each line or curve of a path adds to the bound of its expansion
// (kx_dash_element_bound): kx_dash_elements_per_pixel pattern elements for
// each device pixel it spans (its ends' distance along x plus along y, or
// its control polygon's for a curve, in whole pixels, plus one), at most
// kx_dash_elements_per_segment.  A path of many segments may need more
// than kx_dash_max_elements in all while each segment needs little: a plot
// keeps thousands of dashed vectors in one path.  A pattern of a dash and
// a gap one device pixel long (anything finer is drawn solid) puts two
// elements on each pixel of a line along it: such segments get what they
// need, up to 512 cycles each (a line down a letter page at 300 dpi,
// dashed every 8 pixels).  The walk stays proportional to the length drawn
// and to the path's size: a pattern far finer than one long segment still
// meets the bound, and so do many short segments each walking millions of
// elements (a near-singular CTM), which get a few elements each.
inline constexpr std::int64_t kx_dash_elements_per_pixel = 4;
inline constexpr std::int64_t kx_dash_elements_per_segment = std::int64_t{1} << 10;

// The bound on the pattern elements walked in dashing `p`:
// kx_dash_max_elements and the allowance of each of its lines and curves
// (closing lines and subpath starts add nothing).  Lengths are taken from
// the path's device coordinates, so a path moved on the device keeps its
// bound.
std::int64_t kx_dash_element_bound(const path* p);

// Whether a whole period of the dash pattern (two rounds of a pattern with
// an odd count of elements) is shorter than a device pixel, whichever way
// the path runs: the period times the CTM's largest stretch.
// Such dashes cannot be resolved on the device: the stroker draws the line
// solid instead of walking and painting dashes far finer than the raster.
bool kx_dash_below_device_pixel(const kq_imager_state* pis);

// Appends the dashed form of from, with the dash and caps of pis's line
// parameters, to `to`, within kx_dash_element_bound(from).  Without a dash
// pattern it is a plain copy.  Segments are treated as straight: curves
// should have been flattened.
int kx_path_add_dash_expansion(const path* from, path* to, const kq_imager_state* pis);
// The same with a chosen bound on the pattern elements walked (and twice
// that on the segments).
int kx_path_add_dash_expansion_bounded(const path* from, path* to, const kq_imager_state* pis,
                                       std::int64_t max_elements);
// The same for a stroke that shows only inside `visible` (device space,
// already grown by everything a piece can reach beyond its segment: pen,
// joins, caps, dots, adjustment).  Pieces wholly outside it are left out
// with the dash phase kept exact, so a long path mostly off the page costs
// a walk of its pattern, not a piece per dash.  The last piece left out is
// drawn at the end when no drawn piece follows it; the first piece is always
// drawn unless first_may_go (nothing is remembered from an earlier stroke).
// With last_may_go (nothing will be remembered for the next stroke) the last
// piece left out need not be drawn, and segments ending a subpath wholly
// beyond one side of the box are not walked once a piece has been drawn:
// nothing of them can show, whatever the pattern's phase (neither they nor
// their elements count toward the bounds); a closed subpath that is one dash
// all round then leaves pieces out too, drawn from the end of its first piece
// left out round to that piece again (otherwise it is drawn whole and
// closed); and once the rest of a subpath lies wholly beyond one side, even
// partway along a segment, the walk goes no further in it.  Stretches of a
// segment wholly beyond one side are crossed whole cycles of the pattern at
// a time.  Null: the plain expansion.  With steps, the pattern elements
// whose ends the walk placed one by one are counted there: its work.  With
// no `to` nothing is appended: the walk only finds whether it stays within
// its bounds (the same answer as with one), holding none of its pieces.
//
// With a sink, the pieces are handed on as the walk makes them instead of
// all being held in `to`: whenever a dash ends and `to` holds at least
// sink->subpaths subpaths, every one of them finished (nothing is added to
// them later), sink->take gets `to`, uses its subpaths in order and empties
// it (kx_path_new); the walk then goes on in the emptied path.  What is left
// in `to` at the end follows what was taken, so the subpaths taken and then
// those left are exactly, in order, those of the walk without a sink, while
// the memory held stays about sink->subpaths pieces whatever the path.
// A failure of take ends the walk with its code.
struct kx_dash_sink {
    int (*take)(void* data, path* to);
    void* data;
    std::int32_t subpaths;
};
int kx_path_add_dash_expansion_visible(const path* from, path* to, const kq_imager_state* pis,
                                       const kq_fixed_rect* visible, bool first_may_go,
                                       std::int64_t max_elements, bool last_may_go = false,
                                       std::int64_t* steps = nullptr,
                                       const kx_dash_sink* sink = nullptr);

}  // namespace corvane
