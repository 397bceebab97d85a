// A small clipping device the fill paints through when its path reaches
// outside a clip path: every rectangle (and every RasterOp rectangle) is cut
// to the clip's rectangle list and passed to the target.  It lives on the
// fill's stack and is never counted or freed.
#pragma once

#include "base/device/device.h"

namespace corvane {

struct clip_path;

struct kx_fill_clip_device : kx_device {
    kx_device* target;
    const clip_path* pcpath;
};

// Makes cdev a clipper over target (its geometry, colour description and
// max_fill_band copied from the target).
void kx_make_fill_clip_device(kx_fill_clip_device* cdev, kx_device* target,
                              const clip_path* pcpath);

}  // namespace corvane
