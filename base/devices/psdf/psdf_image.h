// The distiller-family image filter chains: before a writer writes the
// samples of an image it builds, through a binary writer, the chain of
// filters those samples pass on their way to the output (depth conversion,
// CMYK to RGB, downsampling, compression), chosen from the image class's
// distiller parameters.  These procedures also change the image record to
// what the receiver of the data will see (BitsPerComponent, Width, Height,
// ImageMatrix, ColorSpace, Decode).
#pragma once

#include <cstdint>

#include "base/devices/psdf/psdf_device.h"
#include "base/image/image_types.h"

namespace corvane {

struct kq_imager_state;

// Builds the chain for one image.  `pctm` none: no downsampling;
// `pis` none: no CMYK conversion and no colour probe.  `lossless` false
// asks for the lossy alternative of a class with AutoFilter (-15 without).
// -15 for a BitsPerComponent other than 1, 2, 4, 8 or 12 and for sizes
// whose rows do not fit an int.
int psdf_setup_image_filters(kx_device_psdf* pdev, psdf_binary_writer* pbw, kq_pixel_image_t* pim,
                             const kq_matrix* pctm, const kq_imager_state* pis, bool lossless);
// The same with a lossless chain forced: no downsampling, no conversion,
// Flate for colour and grey images.
int psdf_setup_lossless_filters(kx_device_psdf* pdev, psdf_binary_writer* pbw, kq_pixel_image_t* pim,
                                bool in_line);
// Starts `pbw` on the device's output stream with only a compression
// chooser in it.
int psdf_setup_compression_chooser(psdf_binary_writer* pbw, kx_device_psdf* pdev, int width, int height,
                                   int depth, int bits_per_sample);
// Adds the converter of image samples to the device's colours and rewrites
// the image's BitsPerComponent and Decode for them.
int psdf_setup_image_colors_filter(psdf_binary_writer* pbw, kx_device_psdf* pdev, kq_pixel_image_t* pim,
                                   const kq_imager_state* pis);
// Adds the filter that turns samples into a 1-bit mask by mask colours
// (low, high pairs per component).
int psdf_setup_image_to_mask_filter(psdf_binary_writer* pbw, kx_device_psdf* pdev, int width, int height,
                                    int depth, int bits_per_sample, const std::uint32_t* MaskColor);
// Whether a CMYK image is converted to RGB on its way out.
bool psdf_is_converting_image_to_RGB(const kx_device_psdf* pdev, const kq_imager_state* pis,
                                     const kq_pixel_image_t* pim);

}  // namespace corvane
