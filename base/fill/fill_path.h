// Filling paths: the scan converter every device's default fill_path ends in.
#pragma once

#include "base/clip/fill_params.h"
#include "base/device/device.h"
#include "base/path/path.h"

namespace corvane {

struct clip_path;
struct kq_imager_state;
struct kx_device_color;

// Fills the path on the device with the colour and the imager state's
// raster operation, under the rule, adjust and flatness of params, clipped
// to pcpath when given.  0 or an error; the path is unchanged afterwards.
int kx_general_fill_path(kx_device* pdev, const kq_imager_state* pis, path* ppath,
                         const kx_fill_params* params, const kx_device_color* pdevc,
                         const clip_path* pcpath);

}  // namespace corvane
