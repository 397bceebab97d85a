// The default fill_path of devices.  Colours that are expensive to paint
// span by span (shadings, per-component halftones, band-list pattern tiles)
// would be painted once through a clip made from the path; none of those
// colour types exists in this library yet, so every colour goes through the
// general scan converter.
#include "base/fill/fill_path.h"

namespace corvane {

int kx_default_fill_path(kx_device* dev, const kq_imager_state* pis, path* ppath,
                         const kx_fill_params* params, const kx_device_color* pdcolor,
                         const clip_path* pcpath) {
    return kx_general_fill_path(dev, pis, ppath, params, pdcolor, pcpath);
}

}  // namespace corvane
