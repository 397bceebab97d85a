// Image records, image types and the common image enumerator.
//
// Every sampled image is described by a record whose first field points to
// its type: a static class that begins the image on a device, reports its
// source size, and writes and reads the record in the band list's compact
// form.  Every device enumerator begins with kx_image_enum_common_t, whose
// procedure table is how the client side feeds rows and ends the image.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/geom/fixed.h"
#include "base/geom/matrix.h"
#include "base/memory/memory.h"

namespace corvane {

struct kx_device;
struct kq_imager_state;
struct kx_device_color;
struct clip_path;
struct kq_color_space;
struct stream;

// How sample data is arranged.
enum kq_image_format_t : int {
    kq_image_format_chunky = 0,            // all components of a pixel together
    kq_image_format_component_planar = 1,  // one plane per component
    kq_image_format_bit_planar = 2,        // one plane per bit
};

// At most 14 colour components and one alpha or mask component.
inline constexpr int kq_image_max_components = 15;
inline constexpr int kq_image_max_planes = 15;

struct kq_image_common_t;
struct kq_image1_t;
struct kx_image_enum_common_t;

// An image type.  The band list names a type by its position in
// kx_image_type_table, not by its index.
struct kq_image_type_record {
    const kq_struct_type_t* stype;
    int (*begin_typed_image)(kx_device* dev, const kq_imager_state* pis, const kq_matrix* pmat,
                             const kq_image_common_t* pic, const kq_int_rect* prect,
                             const kx_device_color* pdcolor, const clip_path* pcpath,
                             kq_memory_t* memory, kx_image_enum_common_t** pinfo);
    int (*source_size)(const kq_imager_state* pis, const kq_image_common_t* pic,
                       kq_int_point* psize);
    // Writes the record; gives back the colour space, which the caller writes.
    int (*sput)(const kq_image_common_t* pic, stream* s, kq_color_space** ppcs);
    // Reads a record into caller storage; the colour space comes from the caller.
    int (*sget)(kq_image_common_t* pic, stream* s, kq_color_space* pcs);
    void (*release)(kq_image_common_t* pic, kq_memory_t* memory);
    int index;  // the ImageType
};

struct kq_image_common_t {
    const kq_image_type_record* type;
    kq_matrix ImageMatrix;   // user space to image space
};

struct kq_data_image_t : kq_image_common_t {
    std::int32_t Width, Height;
    std::int32_t BitsPerComponent;
    float Decode[2 * kq_image_max_components];
    std::int32_t Interpolate;
};

struct kq_pixel_image_t : kq_data_image_t {
    std::int32_t format;               // kq_image_format_t
    std::int32_t combine_with_color;   // combined with the current colour through the RasterOp
    kq_color_space* ColorSpace;
};

struct kq_image1_t : kq_pixel_image_t {
    std::int32_t ImageMask;
    std::int32_t adjust;   // widen mask strokes by a quarter pixel
    std::int32_t Alpha;    // 0: no alpha sample
};

static_assert(std::is_trivially_copyable_v<kq_image1_t>);

extern const kq_struct_type_t st_kq_image_common;   // "kq_image_common_t"
extern const kq_struct_type_t st_kq_data_image;     // "kq_data_image_t"
extern const kq_struct_type_t st_kq_pixel_image;    // "kq_data_image_t"
extern const kq_struct_type_t st_kq_image1;         // "kq_image1_t"

extern const kq_image_type_record kq_image_type_1;
extern const kq_image_type_record kq_image_type_mask1;

// The types the band list can name, by position.
inline constexpr int kx_image_type_table_count = 5;
extern const kq_image_type_record* const kx_image_type_table[kx_image_type_table_count];

// One plane of a data call.
struct kx_image_plane {
    const std::uint8_t* data;   // first byte of the plane's rows, or none (absent plane)
    std::int32_t data_x;        // first sample to use
    std::uint32_t raster;       // bytes from one row to the next
};

struct kx_image_procs_table {
    // 0: more data wanted, 1: image complete, < 0 error.
    int (*plane_data)(kx_image_enum_common_t* info, const kx_image_plane* planes, int height,
                      int* rows_used);
    int (*end_image)(kx_image_enum_common_t* info, int draw_last);
    int (*flush)(kx_image_enum_common_t* info);                            // may be none
    int (*planes_wanted)(const kx_image_enum_common_t* info, std::uint8_t* wanted);  // may be none
};

struct kx_image_enum_common_t {
    const kq_image_type_record* type_record;
    const kx_image_procs_table* procedures;
    kx_device* device;
    kq_memory_t* memory;
    std::uint64_t id;
    std::int32_t skip_data;
    std::int32_t plane_count;
    std::int32_t plane_bits[kq_image_max_planes];
    std::int32_t plane_samples[kq_image_max_planes];
};
extern const kq_struct_type_t st_kx_image_enum_common;

// ---- Record initialisers ----------------------------------------------------

void kq_image_common_t_init(kq_image_common_t* pic);
// n >= 0: the first n Decode pairs become [0 1]; n < 0: the first -n become [1 0].
void kq_data_image_t_init(kq_data_image_t* pim, int n);
void kq_pixel_image_t_init(kq_pixel_image_t* pim, kq_color_space* pcs);
void kq_image_t_init_adjust(kq_image1_t* pim, kq_color_space* pcs, bool adjust);
inline void kq_image_t_init(kq_image1_t* pim, kq_color_space* pcs) {
    kq_image_t_init_adjust(pim, pcs, true);
}
void kq_image_t_init_mask_adjust(kq_image1_t* pim, bool write_1s, bool adjust);

bool kx_image_matrix_is_default(const kq_data_image_t* pid);
void kx_image_matrix_set_default(kq_data_image_t* pid);

// ---- Type procedures -----------------------------------------------------------

int kx_data_image_source_size(const kq_imager_state* pis, const kq_image_common_t* pic,
                              kq_int_point* psize);
void kx_image_default_release(kq_image_common_t* pic, kq_memory_t* memory);
int kx_image_no_sput(const kq_image_common_t* pic, stream* s, kq_color_space** ppcs);
int kx_image_no_sget(kq_image_common_t* pic, stream* s, kq_color_space* pcs);
int kx_begin_image1(kx_device* dev, const kq_imager_state* pis, const kq_matrix* pmat,
                    const kq_image_common_t* pic, const kq_int_rect* prect,
                    const kx_device_color* pdcolor, const clip_path* pcpath, kq_memory_t* memory,
                    kx_image_enum_common_t** pinfo);

// Band-list forms of ImageType 1 and of image masks.
int sput_variable_uint(stream* s, std::uint32_t value);
int sget_variable_uint(stream* s, std::uint32_t* pvalue);
int kx_pixel_image_sput(const kq_pixel_image_t* pim, stream* s, kq_color_space** ppcs,
                        std::uint32_t extra);
// The extra value (>= 0) or -12.
int kx_pixel_image_sget(kq_pixel_image_t* pim, stream* s, kq_color_space* pcs);
int kx_image1_sput(const kq_image_common_t* pic, stream* s, kq_color_space** ppcs);
int kx_image1_sget(kq_image_common_t* pic, stream* s, kq_color_space* pcs);
int kx_image1_mask_sput(const kq_image_common_t* pic, stream* s, kq_color_space** ppcs);
int kx_image1_mask_sget(kq_image_common_t* pic, stream* s, kq_color_space* pcs);

// ---- The common enumerator ---------------------------------------------------

int kx_image_enum_common_init(kx_image_enum_common_t* info, const kq_data_image_t* pic,
                              const kx_image_procs_table* procs, kx_device* dev,
                              int num_components, int format);
void kx_image_free_enum(kx_image_enum_common_t** ppinfo);
int kx_image_plane_data_rows(kx_image_enum_common_t* info, const kx_image_plane* planes,
                             int height, int* rows_used);
int kx_image_plane_data(kx_image_enum_common_t* info, const kx_image_plane* planes, int height);
int kx_image_data(kx_image_enum_common_t* info, const std::uint8_t** plane_data, int data_x,
                  std::uint32_t raster, int height);
int kx_image_flush(kx_image_enum_common_t* info);
int kx_image_end(kx_image_enum_common_t* info, int draw_last);
int kx_image_planes_wanted(const kx_image_enum_common_t* info, std::uint8_t* wanted);
int kx_no_plane_data(kx_image_enum_common_t* info, const kx_image_plane* planes, int height,
                     int* rows_used);
int kx_ignore_end_image(kx_image_enum_common_t* info, int draw_last);

}  // namespace corvane
