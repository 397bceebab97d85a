// Path segments.  Every segment is a record starting with the common header
// `segment`, carved from its path's storage blocks; all segments of all
// subpaths of a path form one doubly linked chain, each subpath start
// following the last segment of the previous subpath.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/geom/fixed.h"
#include "base/memory/memory.h"

namespace corvane {

enum segment_type : std::int16_t {
    s_start = 0,        // subpath start
    s_line = 1,
    s_line_close = 2,   // closing line
    s_curve = 3,
    s_dash = 4,
};

// Segment notes (bits).
using segment_notes = std::uint16_t;
enum : segment_notes {
    sn_none = 0,
    sn_not_first = 1,   // continues the same source segment as its predecessor
    sn_from_arc = 2,    // curve made as a circular arc
    sn_dash_head = 4,   // the stroker puts a dash cap at the start
    sn_dash_tail = 8,   // ... and at the end
    // A closing line a fill linked in to close an open subpath for its own
    // duration; never on a close the path procedures make.
    sn_fill_close = 16,
    // A curve, or a half of one, that a flattening copy for a dashed stroke
    // left whole because it lies beyond the box its dashes can show in.  It
    // stands for the lines it flattens to at 2^k steps (halved as a
    // flattening halves it), k held in the notes from sn_far_k_shift up; the
    // dasher walks those lines one at a time for the pattern's phase.
    sn_far_curve = 32,
};
inline constexpr int sn_far_k_shift = 8;
inline constexpr segment_notes sn_far_k_mask = 0x3f << sn_far_k_shift;

struct segment {
    segment* prev;      // none for the first segment of the path
    segment* next;      // none for the last
    std::int16_t type;  // segment_type
    segment_notes notes;
    kq_fixed_point point;   // end point (for a subpath start: the start point)
};

struct subpath;

struct line : segment {};

struct line_close : segment {
    subpath* closed_subpath;   // point equals its start point
};

struct curve : segment {
    kq_fixed_point p1, p2;     // control points
};

struct dash : segment {
    kq_fixed_point tangent;    // stroke direction at point
};

struct subpath : segment {
    segment* last_segment;     // the start itself while empty
    std::int32_t curve_count;
    std::uint8_t closed;       // 1 once a closing line was added
};

static_assert(std::is_trivially_copyable_v<subpath>);
static_assert(std::is_trivially_copyable_v<curve>);

extern const kq_struct_type_t st_segment;      // "segment"
extern const kq_struct_type_t st_subpath;      // "subpath"
extern const kq_struct_type_t st_line;         // "line"
extern const kq_struct_type_t st_line_close;   // "close"
extern const kq_struct_type_t st_curve;        // "curve"
extern const kq_struct_type_t st_dash;         // "dash"

}  // namespace corvane
