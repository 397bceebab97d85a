// ImageType 4 colour-key images: drawn by the ImageType 1 enumerator with
// its colour-key bounds loaded; recorded in band lists after the pixel
// image encoding.
#include "base/image/image4.h"

#include "base/color/icc_manager_cspace.h"
#include "base/core/errors.h"
#include "base/image/image_enum.h"

namespace corvane {

// Prepares a colour-key image for the shared enumerator and carries it through the band list.
// kq_image_type_4 ties these functions to the type, and kq_image4_t_init puts that record into a
// new image. Drawing copies the pixel image part, checks the key against the sample depth and
// hands it over as low and high pairs. kx_image4_sput and kx_image4_sget must keep the same order:
// pixel image with the range flag, then the keys.
const kq_struct_type_t st_kq_image4 = kq_make_struct_type<kq_image4_t>("kq_image4_t");

const kq_image_type_record kq_image_type_4 = {
    &st_kq_image4,   kx_begin_image4,   kx_data_image_source_size, kx_image4_sput,
    kx_image4_sget,  kx_image4_release, 4,
};

// color_key is left unset; the caller fills in one value per component, or two when it sets the
// range flag.
void kq_image4_t_init(kq_image4_t* pim, kq_color_space* pcs) {
    kq_pixel_image_t_init(pim, pcs);
    pim->type = &kq_image_type_4;
    pim->color_key_is_range = 0;
}

int kx_begin_image4(kx_device* dev, const kq_imager_state* pis, const kq_matrix* pmat,
                    const kq_image_common_t* pic, const kq_int_rect* prect,
                    const kx_device_color* pdcolor, const clip_path* pcpath, kq_memory_t* memory,
                    kx_image_enum_common_t** pinfo) {
    const auto* pim = static_cast<const kq_image4_t*>(pic);
    // The enumerator works on the ImageType 1 view of the record.
    kq_image1_t im1{};
    static_cast<kq_pixel_image_t&>(im1) = *pim;
    im1.ImageMask = 0;
    im1.adjust = 0;
    im1.Alpha = 0;
    kx_image_enum* penum = nullptr;
    int code = kx_image_enum_alloc(&im1, prect, memory, &penum);
    if (code < 0) return code;
    penum->alpha = 0;
    penum->is_mask = 0;
    penum->adjust = 0;
    int n = pim->ColorSpace ? kq_color_space_num_components(pim->ColorSpace) : 0;
    if (n < 0 || n > kq_image_max_components) n = 0;
    const int bps = pim->BitsPerComponent;
    // The largest sample value: 4 bits give 15, so a key of 16 is refused. Shifting by 32 would be
    // undefined, hence the separate case.
    const std::uint32_t max = bps >= 32 ? 0xffffffffu : (1u << bps) - 1;
    bool active = n > 0;
    for (int c = 0; c < n; ++c) {
        // A single value is treated as a range of one: key 10 becomes 10 to 10.
        const std::uint32_t lo = pim->color_key_is_range ? pim->color_key[2 * c] : pim->color_key[c];
        const std::uint32_t hi =
            pim->color_key_is_range ? pim->color_key[2 * c + 1] : pim->color_key[c];
        if (lo > max || hi > max) {
            // The enumerator has not been begun yet, so it is freed directly and *pinfo stays
            // untouched.
            kq_free_object(memory, penum, "kx_begin_image4");
            return kq_error_rangecheck;
        }
        if (hi < lo) {   // nothing can match: no key
            active = false;
            break;
        }
        penum->color_key.values[2 * c] = lo;
        penum->color_key.values[2 * c + 1] = hi;
    }
    penum->color_key_active = active;
    code = kx_image_enum_begin(dev, pis, pmat, &im1, pdcolor, pcpath, memory, penum);
    if (code >= 0) {
        penum->type_record = &kq_image_type_4;
        *pinfo = penum;
    }
    return code;
}

int kx_image4_sput(const kq_image_common_t* pic, stream* s, kq_color_space** ppcs) {
    const auto* pim = static_cast<const kq_image4_t*>(pic);
    // The range flag travels in the extra bits of the pixel image encoding; kx_image4_sget gets it
    // back as the non-negative result of kx_pixel_image_sget.
    const int code = kx_pixel_image_sput(pim, s, ppcs, pim->color_key_is_range ? 1u : 0u);
    if (code < 0) return code;
    int n = pim->ColorSpace ? kq_color_space_num_components(pim->ColorSpace) : 0;
    if (n < 0 || n > kq_image_max_components) return kq_error_rangecheck;
    const int count = pim->color_key_is_range ? 2 * n : n;
    for (int i = 0; i < count; ++i) sput_variable_uint(s, pim->color_key[i]);
    return 0;
}

int kx_image4_sget(kq_image_common_t* pic, stream* s, kq_color_space* pcs) {
    auto* pim = static_cast<kq_image4_t*>(pic);
    const int extra = kx_pixel_image_sget(pim, s, pcs);
    if (extra < 0) return extra;
    pim->type = &kq_image_type_4;
    pim->color_key_is_range = extra;
    // The key count is not in the stream. It follows from pcs, which must have as many components
    // as the space written, or reading stops at the wrong byte.
    int n = pcs ? kq_color_space_num_components(pcs) : 0;
    if (n < 0 || n > kq_image_max_components) return kq_error_ioerror;
    const int count = extra ? 2 * n : n;
    for (int i = 0; i < count; ++i) {
        const int code = sget_variable_uint(s, &pim->color_key[i]);
        if (code < 0) return code;
    }
    return 0;
}

void kx_image4_release(kq_image_common_t* pic, kq_memory_t* memory) {
    kx_image_default_release(pic, memory);
}

}  // namespace corvane
