// What a fill hands to a device's fill_path and what clipping to a path
// reads: the fill rule, the fill adjustment and the flatness.
#pragma once

#include <type_traits>

#include "base/geom/fixed.h"

namespace corvane {

enum kx_fill_rule : int {
    kx_rule_winding_number = -1,   // nonzero winding
    kx_rule_even_odd = 1,
};

struct kx_fill_params {
    int rule;               // kx_fill_rule
    // Fill adjustment in fixed per axis, 0 to 128 (half a pixel).  An adjust
    // x of -1 marks the fill of a glyph outline, which is not widened.
    kq_fixed_point adjust;
    float flatness;         // device pixels
};
static_assert(std::is_trivially_copyable_v<kx_fill_params>);

}  // namespace corvane
