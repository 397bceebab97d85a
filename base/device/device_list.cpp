// The device-prototype list: the devices the program can be asked for by
// name, in order of preference (the first is the default), ending with none.
// Output drivers are added here as they are built.
#include "base/core/lib_seams.h"
#include "base/device/bbox_device.h"
#include "base/device/device.h"
#include "base/device/null_device.h"
#include "base/devices/bmp/bmp_device.h"
#include "base/devices/jpeg/jpeg_device.h"
#include "base/devices/pcl/clj_device.h"
#include "base/devices/pcl/hp_jet.h"
#include "base/devices/pclxl/pclxl_device.h"
#include "base/devices/pcx/pcx_device.h"
#include "base/devices/pdf/pdf_device.h"
#include "base/devices/png/png_device.h"
#include "base/devices/pnm/pnm_device.h"
#include "base/devices/ps/pswrite.h"
#include "base/devices/raw/bit_device.h"
#include "base/devices/tiff/tiff_common.h"
#include "base/devices/x11/x11_device.h"
#include "base/devices/x11/x11_wrap.h"

namespace corvane {

extern const kx_device* const kx_device_list[] = {
    &kq_x11_device,       // X11 window (the default device)
    &kq_x11alpha_device,  // X11 window, anti-aliased text and graphics
    &kq_nullpage_device,  // discards pages
    &kq_null_device,
    &kq_bbox_device,      // prints each page's bounding box
    &kq_pdfwrite_device,  // PDF
    &kq_ps2write_device,  // PostScript level 2 from the PDF writer
    &kq_pswrite_device,   // PostScript
    &kq_pxlmono_device,   // PCL XL, 8-bit gray
    &kq_pxlcolor_device,  // PCL XL, 24-bit RGB
    &kq_ljet4_device,     // LaserJet 4, PCL raster at 600 dpi
    &kq_djet500_device,   // DeskJet 500, PCL raster at 300 dpi
    &kq_cljet5pr_device,  // Colour LaserJet 5, 3-bit PCL colour raster
    &kq_cljet5c_device,   // Colour LaserJet 5, 24-bit PCL colour raster
    &kq_png16m_device,    // PNG, 24-bit RGB
    &kq_pngmono_device,   // PNG, 1-bit gray
    &kq_pcxmono_device,   // PCX, 1 bit
    &kq_pcxgray_device,   // PCX, 8-bit gray
    &kq_pcxcmyk_device,   // PCX, 4-bit CMYK
    &kq_pbmraw_device,    // PBM, raw
    &kq_pgmraw_device,    // PGM, raw
    &kq_ppmraw_device,    // PPM, raw
    &kq_bmpmono_device,   // BMP, 1 bit
    &kq_bmp16m_device,    // BMP, 24-bit
    &kq_bmpsep8_device,   // BMP, one 8-bit image per colorant
    &kq_bitrgb_device,    // raw rows, RGB
    &kq_bitcmyk_device,   // raw rows, CMYK
    &kq_bitrgbtags_device,  // raw rows, tag and RGB bytes
    &kq_tiffcrle_device,  // TIFF, 1 bit, CCITT modified Huffman
    &kq_tiffg3_device,    // TIFF, 1 bit, CCITT Group 3
    &kq_tiffg32d_device,  // TIFF, 1 bit, CCITT Group 3 two-dimensional
    &kq_tiffg4_device,    // TIFF, 1 bit, CCITT Group 4
    &kq_tifflzw_device,   // TIFF, 1 bit, LZW
    &kq_tiffpack_device,  // TIFF, 1 bit, PackBits
    &kq_tiffgray_device,  // TIFF, 8-bit gray
    &kq_tiffscaled_device,  // TIFF, 1 bit, reduced from 8-bit gray at 600 dpi
    &kq_tiff12nc_device,  // TIFF, 12-bit RGB
    &kq_tiff24nc_device,  // TIFF, 24-bit RGB
    &kq_jpeg_device,      // JPEG, 24-bit RGB
    &kq_x11cmyk_device,   // X11 window, 4-bit CMYK pixels
    &kq_x11mono_device,   // X11 window, 1-bit black and white pixels
    nullptr,
};

}  // namespace corvane
