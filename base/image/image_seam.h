// What the device model needs of images: the image record header and its
// type, the data formats and the device image enumerator (all owned by the
// image code; only what device procedures pass on is named here).
#pragma once

#include "base/geom/fixed.h"

namespace corvane {

struct kx_device;
struct kq_imager_state;
struct kq_memory_t;
struct kq_matrix;
struct kx_device_color;
struct clip_path;

// How sample data is arranged.
enum kq_image_format_t : int {
    kq_image_format_chunky = 0,            // all components of a pixel together
    kq_image_format_component_planar = 1,  // one plane per component
    kq_image_format_bit_planar = 2,        // one plane per bit
};

struct kq_image_common_t;
struct kq_image1_t;              // ImageType 1
struct kx_image_enum_common_t;   // a device image enumerator

// An image type: how to begin an image of it and the size of its source.
struct kq_image_type_t {
    int (*begin_typed_image)(kx_device* dev, const kq_imager_state* pis, const kq_matrix* pmat,
                             const kq_image_common_t* pic, const kq_int_rect* prect,
                             const kx_device_color* pdcolor, const clip_path* pcpath,
                             kq_memory_t* memory, kx_image_enum_common_t** pinfo);
    int (*source_size)(const kq_imager_state* pis, const kq_image_common_t* pic,
                       kq_int_point* psize);
    int index;  // the ImageType: 1, 3, 4, ...
};

// Every image record begins with its type.
struct kq_image_common_t {
    const kq_image_type_t* type;
};

}  // namespace corvane
