// Outlines of clip regions.
//
// A region computed by scan conversion has only its band-sorted rectangle
// list.  Its outline is traced from the list: the boundary of the union of
// the rectangles, as closed subpaths of horizontal and vertical lines in
// whole pixels.  A trace goes up left sides and down right sides; each side
// is marked in the rectangle's `to_visit` bits once traced, and a scan for
// a side not yet traced starts the next subpath.  A clip whose outline is
// kept is enumerated through that outline instead.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/clip/clip_list.h"
#include "base/geom/fixed.h"
#include "base/path/path.h"
#include "base/path/path_enum.h"

namespace corvane {

struct clip_path;

// to_visit bits.
inline constexpr std::uint8_t visit_left = 1;
inline constexpr std::uint8_t visit_right = 2;

// Where a trace stands.
enum kx_cpath_enum_state : int {
    cpe_scan = 0,    // looking for a side not yet traced
    cpe_left = 1,    // going up a left side
    cpe_right = 2,   // going down a right side
    cpe_close = 3,   // the subpath is complete
    cpe_done = 4,
};

struct kx_cpath_enum {
    kq_path_enum path_enum;       // used for a kept outline only
    int using_path;               // the clip's outline is enumerated directly
    clip_rect* scan_start;        // where the scan for the next subpath resumes
    clip_rect* cursor;            // the rectangle whose side is being traced
    int first_side;               // 1 left, 2 right: where the subpath began
    int state;                    // kx_cpath_enum_state
    int pending_line;             // a lineto waits to be returned
    std::int32_t pending_end[2];  // its end, whole pixels
    int any_rectangle;            // some rectangle was traced
};
static_assert(std::is_trivially_copyable_v<kx_cpath_enum>);

// Sets the enumerator on the clip (marking every non-empty rectangle of the
// list to be visited unless the outline is kept).  0.
int kx_cpath_enum_init(kx_cpath_enum* cenum, const clip_path* pcpath);
// The next element: 1 moveto, 2 lineto, 3 curveto (kept outlines only),
// 4 closepath, 0 at the end, -1 for a corrupted enumerator.  Points are in
// fixed, whole pixels.
int kx_cpath_enum_next(kx_cpath_enum* cenum, kq_fixed_point ppts[3]);
// Traced outlines carry no segment notes.
int kx_cpath_enum_notes(const kx_cpath_enum* cenum);

// Traces the clip's outline from its rectangle list and makes it the clip's
// outline (path_valid becomes 1).  0 or the error of building the path.
int kx_cpath_synthesise_outline(clip_path* pcpath);

}  // namespace corvane
