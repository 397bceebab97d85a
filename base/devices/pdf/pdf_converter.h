// The masked-image converter: a private raster the writer draws into when
// a drawing cannot be written as PDF at the chosen level (a masked image
// below 1.3, a shading below 1.3), later written as an image clipped by the
// painted area: the coverage paths recorded through fill_path, or the
// painted pixels recorded in a 1-bit mask, turned into rectangle clips (or,
// with PatternImagemask, into an image mask painted with a pattern whose
// cell is the raster).
#pragma once

#include <cstdint>

#include "base/device/mem_device.h"
#include "base/devices/pdf/pdf_device.h"

namespace corvane {

struct kq_pattern_instance;
struct kq_imager_state;
struct kx_fill_params;
struct kx_device_color;

struct pdf_lcvd_t {
    kx_device_memory mdev;            // the raster, writer depth, w x h (first)
    kx_device_memory* mask;           // 1-bit painted-pixel record, or none
    kx_device_pdf* pdev;              // the writer that owns the converter
    dev_proc_fill_rectangle std_fill_rectangle;
    dev_proc_close_device std_close_device;
    dev_proc_get_clipping_box std_get_clipping_box;
    dev_proc_copy_color std_copy_color;
    bool mask_is_empty;               // no pixel coverage pending in the mask
    bool path_is_empty;               // no coverage path pending in the output
    bool mask_is_clean;               // the mask bitmap is all zero
    bool write_matrix;                // m is still to be written before the image
    bool has_background;              // the whole raster is written, no clip
    kq_matrix m;                      // raster -> writer space
    kq_point path_offset;             // subtracted from coverage paths
    // The raster's position in writer pixels: drawing at (x, y) lands on
    // raster pixel (x - mapped_x, y - mapped_y).
    int mapped_x, mapped_y;
};
extern const kq_struct_type_t st_pdf_lcvd_t;   // "pdf_lcvd_t"

// The converter keeps its whole raster in memory: a raster (with its mask)
// above this many bytes is refused with -25 before anything is allocated.
inline constexpr std::uint64_t pdf_converter_max_bytes = std::uint64_t{256} << 20;

// Makes a converter in *pcvd (allocated from `memory` when *pcvd is none)
// over the raster of w x h writer pixels at (x, y); 0 or a negative code.
int pdf_setup_masked_image_converter(kx_device_pdf* pdev, kq_memory_t* memory,
                                     const kq_matrix* m, pdf_lcvd_t** pcvd, bool need_mask,
                                     int x, int y, int w, int h, bool write_on_close);
// Closes the raster and the mask, and frees the mask.
void pdf_remove_masked_image_converter(kx_device_pdf* pdev, pdf_lcvd_t* cvd, bool need_mask);
// Writes what the converter holds.
int pdf_dump_converted_image(kx_device_pdf* pdev, pdf_lcvd_t* cvd);
// Writes the whole raster as one image (after the matrix when given).
int write_image(kx_device_pdf* pdev, kx_device_memory* raster, const kq_matrix* m);
// The edge count of a mask row from column x0, stopping (at *x1) before a
// run would start once the count reached limit - 1.
void max_subimage_width(int width, const std::uint8_t* row, int x0, std::int64_t limit, int* x1,
                        std::int64_t* count);

// Installed procedures.
int lcvd_fill_rectangle_shifted(kx_device* dev, int x, int y, int w, int h, kx_color_index color);
int lcvd_fill_rectangle_shifted2(kx_device* dev, int x, int y, int w, int h,
                                 kx_color_index color);
// Pixels copied while the mask records coverage are painted ones too.
int lcvd_copy_color_shifted(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                            kx_bitmap_id id, int x, int y, int w, int h);
int lcvd_get_clipping_box_shifted_from_mdev(kx_device* dev, kq_fixed_rect* pbox);
int lcvd_pattern_manage(kx_device* dev, kx_bitmap_id id, kq_pattern_instance* pinst, int query);
int lcvd_handle_fill_path_as_shading_coverage(kx_device* dev, const kq_imager_state* pis,
                                              path* ppath, const kx_fill_params* params,
                                              const kx_device_color* pdcolor,
                                              const clip_path* pcpath);
int lcvd_close_device_with_writing(kx_device* dev);

}  // namespace corvane
