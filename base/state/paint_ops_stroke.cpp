// The stroke outline of the painting operators: the stroker writing the
// outline of a path's stroke into another path.  Kept apart from
// paint_ops.cpp because the stroker's header and the paint-dispatch header
// each define the stroke parameter record.
#include "base/path/stroke.h"
#include "base/state/gstate.h"
#include "base/state/paint_ops.h"

namespace corvane {

int caching_an_outline_font(const kq_state* pgs);

int paint_stroke_add(path* ppath, path* to_path, kq_state* pgs, bool traditional) {
    kx_stroke_params params{};
    params.flatness = caching_an_outline_font(pgs) ? 0.0f : pgs->flatness;
    params.traditional = traditional ? 1 : 0;
    return kx_stroke_path_only(ppath, to_path, pgs->device, pgs, &params, nullptr, nullptr);
}

}  // namespace corvane
