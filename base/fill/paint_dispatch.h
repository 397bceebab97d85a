// Between the painting operators and the device: gathering what a device's
// fill_path and stroke_path take (the clip in effect, the rule, the fill
// adjust, the flatness) and calling the procedure of the state's device.
#pragma once

#include <type_traits>

#include "base/clip/fill_params.h"
#include "base/geom/fixed.h"

namespace corvane {

struct kq_state;
struct path;
struct kx_device_color;

// What a stroke hands to a device's stroke_path.
struct kx_stroke_params {
    float flatness;    // device pixels
    int traditional;   // stroke with the traditional (non-accurate) method
};
static_assert(std::is_trivially_copyable_v<kx_stroke_params>);

// 1 while the state draws an outline font's glyph into the character
// cache, where fills and strokes flatten curves exactly.
int caching_an_outline_font(const kq_state* pgs);

// Fills the path with the colour on the state's device.
int kx_fill_path(path* ppath, const kx_device_color* pdevc, kq_state* pgs, int rule,
                 fixed adjust_x, fixed adjust_y);
// Strokes the path with the state's colour on its device.
int kx_stroke_fill(path* ppath, kq_state* pgs);

}  // namespace corvane
