// ImageType 4: a sampled image with a colour key; pixels whose samples all
// fall inside the key are not painted.
#pragma once

#include "base/image/image_types.h"

namespace corvane {

struct kq_image4_t : kq_pixel_image_t {
    std::int32_t color_key_is_range;
    std::uint32_t color_key[2 * kq_image_max_components];   // raw sample values
};
static_assert(std::is_trivially_copyable_v<kq_image4_t>);
extern const kq_struct_type_t st_kq_image4;   // "kq_image4_t"
extern const kq_image_type_record kq_image_type_4;

void kq_image4_t_init(kq_image4_t* pim, kq_color_space* pcs);
int kx_begin_image4(kx_device* dev, const kq_imager_state* pis, const kq_matrix* pmat,
                    const kq_image_common_t* pic, const kq_int_rect* prect,
                    const kx_device_color* pdcolor, const clip_path* pcpath, kq_memory_t* memory,
                    kx_image_enum_common_t** pinfo);
int kx_image4_sput(const kq_image_common_t* pic, stream* s, kq_color_space** ppcs);
int kx_image4_sget(kq_image_common_t* pic, stream* s, kq_color_space* pcs);
void kx_image4_release(kq_image_common_t* pic, kq_memory_t* memory);

}  // namespace corvane
