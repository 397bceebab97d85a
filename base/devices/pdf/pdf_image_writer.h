// Sampled images of the PDF writer: the image writer (one image as an image
// XObject or an inline image, with up to four encodings of its samples),
// the bitmap procedures built on it (copy_mono, copy_color, fill_mask,
// strip_tile_rectangle) and the image enumerators (begin_typed_image,
// pattern_manage).
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/devices/pdf/cos.h"
#include "base/devices/pdf/pdf_colorspace.h"
#include "base/devices/pdf/pdf_device.h"
#include "base/image/image_types.h"

namespace corvane {

struct kx_strip_bitmap;
struct kq_pattern_instance;

// An image XObject: the resource, the declared size and the rows written.
struct pdf_x_object_t : pdf_resource_t {
    int width;
    int height;
    int data_height;
};
static_assert(std::is_trivially_copyable_v<pdf_x_object_t>);
extern const kq_struct_type_t st_pdf_x_object;   // "pdf_x_object_t"

// The key and value names of an image dictionary in one notation: the
// colour-space names, the filter names, then the image keys.
struct pdf_image_names_t {
    pdf_color_space_names_t color_spaces;
    pdf_filter_names_t filter_names;
    const char* BitsPerComponent;
    const char* ColorSpace;
    const char* Decode;
    const char* Height;
    const char* ImageMask;
    const char* Interpolate;
    const char* Width;
};
// "/DeviceCMYK" ... "/Width": image XObjects.
extern const pdf_image_names_t pdf_image_names_full;
// "/CMYK" ... "/W": inline images ("/I" is both Indexed and Interpolate).
extern const pdf_image_names_t pdf_image_names_short;

inline constexpr int pdf_image_writer_max_binary = 4;

// The writer of one image.  binary[0] the main encoding, [1] an alternate,
// [2] the compression chooser, [3] a further image on the same writer (a
// colour-key mask).
struct pdf_image_writer {
    psdf_binary_writer binary[pdf_image_writer_max_binary];
    int alt_writer_count;            // binary writers in use, 1 to 4
    const pdf_image_names_t* pin;
    pdf_resource_t* pres;            // the pdf_x_object_t receiving the image; none inline
    int height;                      // declared height
    cos_stream_t* data;              // encoded bytes and the image dictionary
    const char* end_string;          // after "EI" of an inline image
    cos_dict_t* named;               // the pending named image, or none
    pdf_resource_t* pres_mask;       // a second image of the writer (its mask)
};
static_assert(std::is_trivially_copyable_v<pdf_image_writer>);
extern const kq_struct_type_t st_pdf_image_writer;   // "pdf_image_writer"

// ---- The image writer (pdf_image_writer.cpp) --------------------------------------------

void pdf_image_writer_init(pdf_image_writer* piw);
int pdf_begin_write_image(kx_device_pdf* pdev, pdf_image_writer* piw, std::uint64_t id, int w,
                          int h, cos_dict_t* named, bool in_line);
int pdf_make_alt_stream(kx_device_pdf* pdev, psdf_binary_writer* pbw);
int pdf_begin_image_data(kx_device_pdf* pdev, pdf_image_writer* piw, const kq_pixel_image_t* pim,
                         const cos_value_t* pcsvalue, int alt_writer_index);
int pdf_put_image_values(cos_dict_t* pcd, kx_device_pdf* pdev, const kq_pixel_image_t* pim,
                         const pdf_image_names_t* pin, const cos_value_t* pcsvalue);
int pdf_put_image_filters(cos_dict_t* pcd, kx_device_pdf* pdev, const psdf_binary_writer* pbw,
                          const pdf_image_names_t* pin);
int pdf_copy_color_bits(stream* s, const std::uint8_t* base, int sourcex, int raster, int w, int h,
                        int bytes_per_pixel);
int pdf_copy_mask_bits(stream* s, const std::uint8_t* base, int sourcex, int raster, int w, int h,
                       std::uint8_t invert);
// Chooses between binary[0] and binary[1] when the sizes or the chooser
// decide (always at the end); 0, or -12.
int pdf_choose_compression(pdf_image_writer* piw, bool end);
// Pads DCT and PNG-predictor encodings of an image cut short with rows of
// 0x80 up to the declared height.
int pdf_complete_image_data(kx_device_pdf* pdev, pdf_image_writer* piw, int data_h, int width,
                            int bits_per_pixel);
int pdf_end_image_binary(kx_device_pdf* pdev, pdf_image_writer* piw, int data_h);
// 0: an XObject is ready in piw->pres; 1: an inline image was written.
int pdf_end_write_image(kx_device_pdf* pdev, pdf_image_writer* piw);
// Drops everything a writer has begun (chains, streams, resources).
void pdf_image_writer_abort(kx_device_pdf* pdev, pdf_image_writer* piw);
// Closes a binary writer's chain down to the streams file; -12 when a
// filter fails to close.
int pdf_image_close_binary(kx_device_pdf* pdev, psdf_binary_writer* pbw);

void pdf_make_bitmap_matrix(kq_matrix* pmat, int x, int y, int w, int h, int h_actual);
void pdf_make_bitmap_image(kq_image1_t* pim, int x, int y, int w, int h);
void pdf_put_image_matrix(kx_device_pdf* pdev, const kq_matrix* pmat, double yscale);
int pdf_do_image_by_id(kx_device_pdf* pdev, double scale, const kq_matrix* pimat,
                       bool in_contents, std::int64_t id);
int pdf_do_image(kx_device_pdf* pdev, const pdf_resource_t* pres, const kq_matrix* pimat,
                 bool in_contents);

// ---- Bitmaps (pdf_bitmap.cpp) -------------------------------------------------------------

int kdev_pdf_copy_mono(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                       kx_bitmap_id id, int x, int y, int w, int h, kx_color_index zero,
                       kx_color_index one);
int kdev_pdf_copy_color(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                        kx_bitmap_id id, int x, int y, int w, int h);
int kdev_pdf_fill_mask(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                       kx_bitmap_id id, int x, int y, int w, int h, const kx_device_color* pdcolor,
                       int depth, kq_logical_operation lop, const clip_path* pcpath);
int kdev_pdf_strip_tile_rectangle(kx_device* dev, const kx_strip_bitmap* tiles, int x, int y,
                                  int w, int h, kx_color_index color0, kx_color_index color1,
                                  int px, int py);
int pdf_copy_mono(kx_device_pdf* pdev, const std::uint8_t* base, int sourcex, int raster,
                  kx_bitmap_id id, int x, int y, int w, int h, kx_color_index zero,
                  kx_color_index one, const clip_path* pcpath);
// 0: an XObject is ready in the writer; 1: an inline image was written.
int pdf_copy_mask_data(kx_device_pdf* pdev, const std::uint8_t* base, int sourcex, int raster,
                       kx_bitmap_id id, int x, int y, int w, int h, kq_image1_t* pim,
                       pdf_image_writer* piw, int for_pattern);
int pdf_copy_color_data(kx_device_pdf* pdev, const std::uint8_t* base, int sourcex, int raster,
                        kx_bitmap_id id, int x, int y, int w, int h, kq_image1_t* pim,
                        pdf_image_writer* piw, int for_pattern);
int set_image_color(kx_device_pdf* pdev, kx_color_index c);

}  // namespace corvane
