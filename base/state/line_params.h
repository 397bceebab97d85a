// Line parameters: width, caps, joins, miter limit, dots and the dash
// pattern with its precomputed start state.  They live in the imager state
// and are read by the stroker.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/geom/matrix.h"
#include "base/memory/memory.h"

namespace corvane {

enum kq_line_cap : int {
    kq_cap_butt = 0,
    kq_cap_round = 1,
    kq_cap_square = 2,
    kq_cap_triangle = 3,
};

enum kq_line_join : int {
    kq_join_miter = 0,
    kq_join_round = 1,
    kq_join_bevel = 2,
    kq_join_none = 3,       // caps both segments
    kq_join_triangle = 4,
    kq_join_curve_follows_line = -1,   // curve join only: use the line join
};

struct kx_dash_params {
    float* pattern;               // elements, owned by the state's memory; none for no dash
    std::uint32_t pattern_size;   // element count
    float offset;
    int adapt;                    // dash-adapt flag
    float pattern_length;         // sum of the elements
    int start_ink_on;             // drawing starts inside a dash
    int start_index;              // element index at the start
    float start_distance_left;    // distance left in that element
};

struct line_params {
    float half_width;             // half the line width, user units
    int start_cap, end_cap, dash_cap;
    int join;
    int curve_join;               // -1: the line join
    float miter_limit;            // at least 1
    float miter_check;            // precomputed miter test value
    float dot_length;
    int dot_length_absolute;      // dot length in device pixels
    kq_matrix dot_orientation;    // CTM captured by kq_setdotorientation
    kx_dash_params dash_params;
};
static_assert(std::is_trivially_copyable_v<line_params>);
extern const kq_struct_type_t st_line_params;   // "line_params"

// Initial values: zero width, butt caps, miter join, curve join -1, miter
// limit 10, no dot, identity dot orientation, no dash.
line_params kx_line_params_initial();

// -15 when m < 1 (NaN is accepted); else stores m and its miter check.
int kx_set_miter_limit(line_params* plp, double m);
// -15 when length < 0; else stores both.
int kx_set_dot_length(line_params* plp, double length, int absolute);
// Sets the dash pattern and its start state.  With a memory the element
// storage is (re)allocated there and the elements copied; without one the
// caller has placed storage in dash->pattern already.  -15 for a negative
// element or a zero-length non-empty pattern, -25 when storage cannot be
// allocated (the dash is then unchanged).
int kx_set_dash(kx_dash_params* dash, const float* pattern, std::uint32_t count, double offset,
                kq_memory_t* memory);

}  // namespace corvane
