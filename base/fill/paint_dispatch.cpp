// Paint dispatch: the calls from the painting operators into the device's
// fill_path and stroke_path, and the default fill_path of devices.
//
// The default fill_path would paint colours that are expensive to paint
// span by span (shadings, per-component halftones, band-list pattern tiles)
// once through a clip made from the path; none of those colour types exists
// in this library yet, so every colour goes through the general scan
// converter.
#include "base/fill/paint_dispatch.h"

#include "base/clip/clip_ops.h"
#include "base/clip/clip_path.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/fill/fill_path.h"
#include "base/path/stroke.h"
#include "base/state/gstate.h"

namespace corvane {

namespace {

// The clip in effect for painting: the clip path with the view clip.
int effective_clip(kq_state* pgs, const clip_path** out) {
    clip_path* pcpath = nullptr;
    const int code = kx_effective_clip_path(pgs, &pcpath);
    if (code < 0) return code;
    *out = pcpath;
    return 0;
}

// A glyph of an outline font is flattened as finely in its cache bitmap as
// when it is too large for the cache and drawn on the page directly: a glyph
// draws the same pixels whether it was cached or not.
float painting_flatness(const kq_state* pgs) {
    const bool building_outline_glyph = pgs->in_cachedevice >= 1 && pgs->font != nullptr;
    return building_outline_glyph ? 0.0f : pgs->flatness;
}

}  // namespace

int caching_an_outline_font(const kq_state* pgs) {
    // The font record does not tell its FontType yet, so every font drawn
    // into the cache counts as an outline font.
    return pgs->in_cachedevice > 1 && pgs->font != nullptr;
}

int kx_fill_path(path* ppath, const kx_device_color* pdevc, kq_state* pgs, int rule,
                 fixed adjust_x, fixed adjust_y) {
    const clip_path* pcpath = nullptr;
    const int code = effective_clip(pgs, &pcpath);
    if (code < 0) return code;
    kx_fill_params params{};
    params.rule = rule;
    params.adjust = {adjust_x, adjust_y};
    params.flatness = painting_flatness(pgs);
    kx_device* dev = pgs->device;
    return dev->procs.fill_path(dev, pgs, ppath, &params, pdevc, pcpath);
}

int kx_stroke_fill(path* ppath, kq_state* pgs) {
    const clip_path* pcpath = nullptr;
    const int code = effective_clip(pgs, &pcpath);
    if (code < 0) return code;
    kx_stroke_params params{};
    params.flatness = painting_flatness(pgs);
    params.traditional = 0;
    kx_device* dev = pgs->device;
    return dev->procs.stroke_path(dev, pgs, ppath, &params, pgs->color[0].device_color, pcpath);
}

int kx_stroke_add(path* ppath, path* to_path, kq_state* pgs, bool traditional) {
    kx_stroke_params params{};
    params.flatness = painting_flatness(pgs);
    params.traditional = traditional ? 1 : 0;
    return kx_stroke_path_only(ppath, to_path, pgs->device, pgs, &params, nullptr, nullptr);
}

int kx_imager_stroke_add(path* ppath, path* to_path, kx_device* dev, const kq_imager_state* pis) {
    kx_stroke_params params{};
    params.flatness = pis->flatness;
    params.traditional = 0;
    return kx_stroke_path_only(ppath, to_path, dev, pis, &params, nullptr, nullptr);
}

int kx_default_fill_path(kx_device* dev, const kq_imager_state* pis, path* ppath,
                         const kx_fill_params* params, const kx_device_color* pdcolor,
                         const clip_path* pcpath) {
    return kx_general_fill_path(dev, pis, ppath, params, pdcolor, pcpath);
}

}  // namespace corvane
