// The default image procedures of every device: begin_image through
// begin_typed_image, begin_typed_image through the image type, and the
// data and end calls through the enumerator's own procedures.
#include "base/device/default_bitmap.h"
#include "base/device/device.h"
#include "base/image/image_types.h"
#include "base/state/imager_state.h"

namespace corvane {

// Routes an image start between a device's two entry points. The begin_image default hands the
// image to begin_typed_image with a null matrix. The begin_typed_image default sends an image
// whose type starts through kx_begin_image1 back to begin_image when its matrix is the state's
// CTM, so a device needs just one of the two. The swap of dev->procs.begin_image during the first
// call keeps them from calling each other endlessly. Images of another type or matrix go to the
// image type's own procedure.
int kx_default_begin_image(kx_device* dev, const kq_imager_state* pis, const kq_image1_t* pim,
                           kq_image_format_t format, const kq_int_rect* prect,
                           const kx_device_color* pdcolor, const clip_path* pcpath,
                           kq_memory_t* memory, kx_image_enum_common_t** pinfo) {
    // A begin_typed_image that comes back here fails instead of recursing.
    const dev_proc_begin_image save = dev->procs.begin_image;
    dev->procs.begin_image = kx_no_begin_image;
    kq_image1_t copy;
    const kq_image1_t* use = pim;
    if (format != pim->format) {
        copy = *pim;
        copy.format = format;
        use = &copy;
    }
    const int code =
        dev->procs.begin_typed_image(dev, pis, nullptr, use, prect, pdcolor, pcpath, memory, pinfo);
    // Put back on success and failure alike, since the change was made in the device's own table.
    dev->procs.begin_image = save;
    return code;
}

int kx_default_begin_typed_image(kx_device* dev, const kq_imager_state* pis, const kq_matrix* pmat,
                                 const kq_image_common_t* pic, const kq_int_rect* prect,
                                 const kx_device_color* pdcolor, const clip_path* pcpath,
                                 kq_memory_t* memory, kx_image_enum_common_t** pinfo) {
    if (pic->type->begin_typed_image == kx_begin_image1) {
        const kq_matrix* ctm = pis ? &static_cast<const kq_matrix&>(pis->ctm) : nullptr;
        // begin_image takes no matrix, so a pmat that differs from the CTM in one of the six
        // coefficients has to bypass it; a null pmat stands for the CTM.
        const bool ctm_matrix =
            !pmat || (ctm && pmat->xx == ctm->xx && pmat->xy == ctm->xy && pmat->yx == ctm->yx &&
                      pmat->yy == ctm->yy && pmat->tx == ctm->tx && pmat->ty == ctm->ty);
        if (ctm_matrix && dev->procs.begin_image) {
            const auto* pim = static_cast<const kq_image1_t*>(pic);
            const int code = dev->procs.begin_image(
                dev, pis, pim, static_cast<kq_image_format_t>(pim->format), prect, pdcolor,
                pcpath, memory, pinfo);
            // A negative code is not returned: the image type's own procedure gets its turn below.
            if (code >= 0) return code;
        }
    }
    return pic->type->begin_typed_image(dev, pis, pmat, pic, prect, pdcolor, pcpath, memory,
                                        pinfo);
}

int kx_default_image_data(kx_device*, kx_image_enum_common_t* info, const std::uint8_t** planes,
                          int data_x, std::uint32_t raster, int height) {
    return kx_image_data(info, planes, data_x, raster, height);
}

int kx_default_end_image(kx_device*, kx_image_enum_common_t* info, int draw_last) {
    return kx_image_end(info, draw_last);
}

}  // namespace corvane
