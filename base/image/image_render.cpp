// The renderer classes, tried in order by every ImageType 1 begin; the
// first that accepts the image renders it.
#include "base/image/image_render.h"

namespace corvane {

const kx_image_class_proc kx_image_class_table[kx_image_class_table_count] = {
    kq_image_class_0_interpolate,   // interpolating
    kq_image_class_1_simple,   // simple 1-bit
    kq_image_class_2_fracs,   // 12- and 16-bit
    kq_image_class_3_mono,   // monochrome
    kq_image_class_4_color,   // colour
};

}  // namespace corvane
