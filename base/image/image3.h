// Masked images.  ImageType 3 pairs the pixel data with a 1-bit mask image
// selecting the pixels to paint; ImageType 3x carries up to two soft masks
// of any depth, each with an optional Matte colour.  One outer enumerator
// owns an inner enumerator for each mask (drawn into a memory device over
// the mask's device box) and one for the pixels (drawn on a device made
// over the target with the help of the masks).  Two maker procedures choose
// those devices; the defaults here clip by the 1-bit mask (ImageType 3) or
// track the box only (ImageType 3x).
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/image/image_types.h"

namespace corvane {

// How mask samples arrive.
enum kq_image3_interleave_type_t : int {
    interleave_chunky = 1,           // mask samples before each pixel's colour samples
    interleave_scan_lines = 2,       // mask rows and pixel rows alternate in one stream
    interleave_separate_source = 3,  // the mask is its own plane
};

struct kq_image3_t : kq_pixel_image_t {
    std::int32_t interleave_type;
    kq_data_image_t mask_dict;
};
static_assert(std::is_trivially_copyable_v<kq_image3_t>);

inline constexpr int kq_image3x_matte_components = 14;

struct kq_image3x_mask_t {
    std::int32_t interleave_type;   // 1 chunky, 3 separate source
    float Matte[kq_image3x_matte_components];
    std::int32_t has_matte;
    kq_data_image_t mask_dict;      // BitsPerComponent 0: no such mask
};

struct kq_image3x_t : kq_pixel_image_t {
    kq_image3x_mask_t masks[2];
};
static_assert(std::is_trivially_copyable_v<kq_image3x_t>);

extern const kq_struct_type_t st_kq_image3;    // "kq_image3_t"
extern const kq_struct_type_t st_kq_image3x;   // "kq_image3x_t"
extern const kq_image_type_record kq_image_type_3;
extern const kq_image_type_record kq_image_type_3x;

void kq_image3_t_init(kq_image3_t* pim, kq_color_space* pcs, int interleave_type);
void kq_image3x_t_init(kq_image3x_t* pim, kq_color_space* pcs);
void kq_image3x_mask_init(kq_image3x_mask_t* pimm);

// ---- Makers ------------------------------------------------------------------

// Makes the device a mask is drawn into.
using kx_image3_make_mid_proc_t = int (*)(kx_device** pmidev, kx_device* dev, int width,
                                          int height, kq_memory_t* mem);
// Makes the device the pixels are drawn on and begins the pixel image on it.
using kx_image3_make_mcde_proc_t = int (*)(
    kx_device* dev, const kq_imager_state* pis, const kq_matrix* pmat,
    const kq_image_common_t* pic, const kq_int_rect* prect, const kx_device_color* pdcolor,
    const clip_path* pcpath, kq_memory_t* mem, kx_image_enum_common_t** pinfo,
    kx_device** pmcdev, kx_device* midev, kx_image_enum_common_t* pminfo,
    const kq_int_point* origin);

using kx_image3x_make_mid_proc_t = int (*)(kx_device** pmidev, kx_device* dev, int width,
                                           int height, int depth, kq_memory_t* mem);
using kx_image3x_make_mcde_proc_t = int (*)(
    kx_device* dev, const kq_imager_state* pis, const kq_matrix* pmat,
    const kq_image_common_t* pic, const kq_int_rect* prect, const kx_device_color* pdcolor,
    const clip_path* pcpath, kq_memory_t* mem, kx_image_enum_common_t** pinfo,
    kx_device** pmcdev, kx_device* midev[2], kx_image_enum_common_t* pminfo[2],
    const kq_int_point origin[2], const kq_image3x_t* pim);

int make_mid_default(kx_device** pmidev, kx_device* dev, int width, int height,
                     kq_memory_t* mem);
int make_mcde_default(kx_device* dev, const kq_imager_state* pis, const kq_matrix* pmat,
                      const kq_image_common_t* pic, const kq_int_rect* prect,
                      const kx_device_color* pdcolor, const clip_path* pcpath, kq_memory_t* mem,
                      kx_image_enum_common_t** pinfo, kx_device** pmcdev, kx_device* midev,
                      kx_image_enum_common_t* pminfo, const kq_int_point* origin);
int make_midx_default(kx_device** pmidev, kx_device* dev, int width, int height, int depth,
                      kq_memory_t* mem);
int make_mcdex_default(kx_device* dev, const kq_imager_state* pis, const kq_matrix* pmat,
                       const kq_image_common_t* pic, const kq_int_rect* prect,
                       const kx_device_color* pdcolor, const clip_path* pcpath,
                       kq_memory_t* mem, kx_image_enum_common_t** pinfo, kx_device** pmcdev,
                       kx_device* midev[2], kx_image_enum_common_t* pminfo[2],
                       const kq_int_point origin[2], const kq_image3x_t* pim);

// ---- Begins -----------------------------------------------------------------------

int kx_begin_image3(kx_device* dev, const kq_imager_state* pis, const kq_matrix* pmat,
                    const kq_image_common_t* pic, const kq_int_rect* prect,
                    const kx_device_color* pdcolor, const clip_path* pcpath, kq_memory_t* mem,
                    kx_image_enum_common_t** pinfo);
int kx_begin_image3_generic(kx_device* dev, const kq_imager_state* pis, const kq_matrix* pmat,
                            const kq_image_common_t* pic, const kq_int_rect* prect,
                            const kx_device_color* pdcolor, const clip_path* pcpath,
                            kq_memory_t* mem, kx_image3_make_mid_proc_t make_mid,
                            kx_image3_make_mcde_proc_t make_mcde,
                            kx_image_enum_common_t** pinfo);
int kx_begin_image3x(kx_device* dev, const kq_imager_state* pis, const kq_matrix* pmat,
                     const kq_image_common_t* pic, const kq_int_rect* prect,
                     const kx_device_color* pdcolor, const clip_path* pcpath, kq_memory_t* mem,
                     kx_image_enum_common_t** pinfo);
int kx_begin_image3x_generic(kx_device* dev, const kq_imager_state* pis, const kq_matrix* pmat,
                             const kq_image_common_t* pic, const kq_int_rect* prect,
                             const kx_device_color* pdcolor, const clip_path* pcpath,
                             kq_memory_t* mem, kx_image3x_make_mid_proc_t make_mid,
                             kx_image3x_make_mcde_proc_t make_mcde,
                             kx_image_enum_common_t** pinfo);

// ---- Enumerators ------------------------------------------------------------------

struct kx_image3_enum_t : kx_image_enum_common_t {
    kx_device* mdev;                      // mask device
    kx_device* pcdev;                     // device the pixels are drawn on
    kx_image_enum_common_t* mask_info;
    kx_image_enum_common_t* pixel_info;
    std::int32_t interleave_type;
    std::int32_t component_count;
    std::int32_t sample_bits;
    std::int32_t mask_width, mask_rows, mask_total_rows;
    std::int32_t pixel_width, pixel_rows, pixel_total_rows;
    std::uint8_t* mask_data;              // one-row buffers for chunky data
    std::uint8_t* pixel_data;
    std::int32_t mask_row, pixel_row;     // rows passed so far
    std::int32_t mask_rows_to_skip;       // mask rows drawn before a pixel row failed
};
static_assert(std::is_trivially_copyable_v<kx_image3_enum_t>);
extern const kq_struct_type_t st_image3_enum;   // "kx_image3_enum_t"

struct kx_image3x_channel_state_t {
    kx_image_enum_common_t* info;   // inner enumerator, or none
    kx_device* mdev;                // mask device, or none
    std::int32_t interleave_type;
    std::int32_t width, height;     // the rectangle drawn
    std::int32_t total_rows;        // the channel's Height
    std::int32_t depth;             // bits per sample; 0: no such mask
    std::uint8_t* data;             // one-row buffer for chunky data
    std::int32_t row;
    std::int32_t rows_to_skip;
    kq_color_space* space;          // a mask's DevicePixel space, held while it is drawn
};

struct kx_image3x_enum_t : kx_image_enum_common_t {
    kx_device* pcdev;
    std::int32_t component_count;
    std::int32_t sample_bits;
    kx_image3x_channel_state_t mask[2];
    kx_image3x_channel_state_t pixel;
};
static_assert(std::is_trivially_copyable_v<kx_image3x_enum_t>);
extern const kq_struct_type_t st_image3x_enum;   // "kx_image3x_enum_t"

int kx_image3_plane_data(kx_image_enum_common_t* info, const kx_image_plane* planes, int height,
                         int* rows_used);
int kx_image3_end_image(kx_image_enum_common_t* info, int draw_last);
int kx_image3_flush(kx_image_enum_common_t* info);
int kx_image3_planes_wanted(const kx_image_enum_common_t* info, std::uint8_t* wanted);
int kx_image3x_plane_data(kx_image_enum_common_t* info, const kx_image_plane* planes,
                          int height, int* rows_used);
int kx_image3x_end_image(kx_image_enum_common_t* info, int draw_last);
int kx_image3x_flush(kx_image_enum_common_t* info);
int kx_image3x_planes_wanted(const kx_image_enum_common_t* info, std::uint8_t* wanted);

}  // namespace corvane
