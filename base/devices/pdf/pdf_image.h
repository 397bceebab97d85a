// The PDF writer's image enumerators (pdf_image.cpp): begin_typed_image
// and the enumerator that receives an image's rows.
#pragma once

#include <cstdint>

#include "base/devices/pdf/pdf_gstate.h"
#include "base/devices/pdf/pdf_image_writer.h"
#include "base/image/image3.h"

namespace corvane {

// What an image is begun for.
enum : int {
    pdf_image_context_ordinary = 0,
    pdf_image_context_mask = 1,   // the mask of a masked image: kept, not painted
    pdf_image_context_data = 2,   // the data of a masked image
};

// The writer's image enumerator.
struct pdf_image_enum : kx_image_enum_common_t {
    int width;            // columns a row
    int bits_per_pixel;   // of one plane
    int rows_left;
    pdf_image_writer writer;
    kq_matrix mat;        // maps the unit square onto the page
    // An image mask's own colour, taken at its begin and written again
    // before it is painted: another mask begun before this one ends may
    // have set the content stream's colour since.
    pdf_kept_color fill_color;
};
extern const kq_struct_type_t st_pdf_image_enum;   // "pdf_image_enum"

extern const kx_image_procs_table pdf_image_enum_procs;          // paints at the end
extern const kx_image_procs_table pdf_image_object_enum_procs;   // keeps it as a mask
// Below 1.3: paints a masked image's data through a one-cell pattern.
extern const kx_image_procs_table pdf_image_object_enum_procs2;
// The library draws the image into a masked-image converter.
extern const kx_image_procs_table pdf_image_cvd_enum_procs;

int pdf_image_end_image_object2(kx_image_enum_common_t* info, int draw_last);
// Writes the converter's raster, ends the library's image and frees the
// converter.
int pdf_image_end_image_cvd(kx_image_enum_common_t* info, int draw_last);

// Masked images: the devices the library draws masks and data on.
int pdf_mid_begin_typed_image(kx_device* dev, const kq_imager_state* pis, const kq_matrix* pmat,
                              const kq_image_common_t* pic, const kq_int_rect* prect,
                              const kx_device_color* pdcolor, const clip_path* pcpath,
                              kq_memory_t* mem, kx_image_enum_common_t** pinfo);
// A null device whose target is `target`.
int pdf_make_mxd(kx_device** pmxdev, kx_device* target, kq_memory_t* mem);
int pdf_image3_make_mid(kx_device** pmidev, kx_device* dev, int width, int height,
                        kq_memory_t* mem);
int pdf_image3_make_mcde(kx_device* dev, const kq_imager_state* pis, const kq_matrix* pmat,
                         const kq_image_common_t* pic, const kq_int_rect* prect,
                         const kx_device_color* pdcolor, const clip_path* pcpath, kq_memory_t* mem,
                         kx_image_enum_common_t** pinfo, kx_device** pmcdev, kx_device* midev,
                         kx_image_enum_common_t* pminfo, const kq_int_point* origin);
int pdf_image3x_make_mid(kx_device** pmidev, kx_device* dev, int width, int height, int depth,
                         kq_memory_t* mem);
int pdf_image3x_make_mcde(kx_device* dev, const kq_imager_state* pis, const kq_matrix* pmat,
                          const kq_image_common_t* pic, const kq_int_rect* prect,
                          const kx_device_color* pdcolor, const clip_path* pcpath,
                          kq_memory_t* mem, kx_image_enum_common_t** pinfo, kx_device** pmcdev,
                          kx_device* midev[2], kx_image_enum_common_t* pminfo[2],
                          const kq_int_point origin[2], const kq_image3x_t* pim);

int kdev_pdf_begin_typed_image(kx_device* dev, const kq_imager_state* pis, const kq_matrix* pmat,
                               const kq_image_common_t* pic, const kq_int_rect* prect,
                               const kx_device_color* pdcolor, const clip_path* pcpath,
                               kq_memory_t* mem, kx_image_enum_common_t** pinfo);
// 0 with *pinfo set when the image is written as a PDF image, else the
// result of the library's default begin.
int pdf_begin_typed_image(kx_device_pdf* pdev, const kq_imager_state* pis, const kq_matrix* pmat,
                          const kq_image_common_t* pic, const kq_int_rect* prect,
                          const kx_device_color* pdcolor, const clip_path* pcpath,
                          kq_memory_t* mem, kx_image_enum_common_t** pinfo, int context);
int pdf_image_plane_data(kx_image_enum_common_t* info, const kx_image_plane* planes, int height,
                         int* rows_used);
// Ends the image: mode 1 paints it, 0 keeps it as the next image's mask.
int pdf_image_end_image_data(pdf_image_enum* pie, bool draw_last, int mode);
int pdf_end_and_do_image(kx_device_pdf* pdev, pdf_image_writer* piw, const kq_matrix* mat,
                         std::uint64_t id, int mode);
int pdf_begin_image_data_decoded(kx_device_pdf* pdev, int num_components,
                                 const kq_range_t* pranges, int i, kq_pixel_image_t* pi,
                                 const cos_value_t* cs_value, pdf_image_enum* pie);
// Interleaves `nbytes` bytes of each plane from `offset` into chunky
// samples; 0, or -1 for an unsupported sample size.
int image_flip_planes(std::uint8_t* buffer, const std::uint8_t** planes, int offset, int nbytes,
                      int num_planes, int bits_per_sample);
// Whether the image's space is of the kind, or Indexed over one.
bool check_image_color_space(const kq_pixel_image_t* pim, int kind);

// Whether an image combined by the raster operation with a pattern must be
// drawn by the library into rasters: the operation does not read the
// destination and images with masks are written at this level.
bool pdf_image_needs_rop_raster(const kx_device_pdf* pdev, const kq_imager_state* pis,
                                const kx_device_color* pdcolor, bool combine_with_color);
// Begins such an image: 0 with the enumerator, 1 when the rasters cannot
// be made for it (too large, off the page), or a negative code.
int pdf_begin_image_rop_raster(kx_device_pdf* pdev, const kq_imager_state* pis,
                               const kq_matrix* pmat, const kq_image_common_t* pic,
                               const kq_int_rect* prect, const kx_device_color* pdcolor,
                               const clip_path* pcpath, kq_memory_t* mem,
                               kx_image_enum_common_t** pinfo);

}  // namespace corvane
