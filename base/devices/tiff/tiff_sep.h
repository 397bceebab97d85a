// The separation TIFF devices:
//
//   "tiffsep"   one 8-bit gray TIFF file per colorant beside the output
//               ("<out>.Cyan.tif", "<out>.s0.tif", ...; LZW by default) and
//               an uncompressed 8-bit CMYK composite in the output file, in
//               which spot colours show through their CMYK equivalents
//   "tiffsep1"  one 1-bit TIFF file per colorant ("<out>(Cyan).tif",
//               "<out>(Spot Red).tif"; G4 by default), made by thresholding
//               each component against the halftone in force; the output
//               file itself is removed
//
// Both hold every pixel as a 64-bit compressed colour index of up to 64
// components: the four process colorants and the spot colours the job
// names.  Neither stands in the device list; they are made from their
// prototypes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "base/color/devn_params.h"
#include "base/devices/tiff/tiff_common.h"

namespace corvane {

// One threshold array (bytes, width x height) of a tiffsep1 component.
struct tiffsep_threshold_array {
    std::uint8_t* dstart;
    int width;
    int height;
};

// The composite handle is the TIFF printer's `tif`; BigEndian, Compression
// and MaxStripSize are its fields too.
struct tiffsep_device : tiff_printer {
    std::FILE* sep_file[kx_max_separations];
    TIFF* tiff[kx_max_separations];
    kx_devn_params devn_params;
    equivalent_cmyk_color_params equiv_cmyk_colors;
    tiffsep_threshold_array thresholds[kx_max_separations];
    dev_proc_fill_path fill_path;   // the fill sep1_fill_path stands in front of
};
static_assert(std::is_trivially_copyable_v<tiffsep_device>);
extern const kq_struct_type_t st_tiffsep_device;   // "tiffsep_device"

extern const tiffsep_device kq_tiffsep_device;    // "tiffsep"
extern const tiffsep_device kq_tiffsep1_device;   // "tiffsep1"

// Size of every separation file name buffer.
inline constexpr int tiffsep_name_size = 260;

int tiffsep_prn_open(kx_device* pdev);
int tiffsep1_prn_open(kx_device* pdev);
int tiffsep_prn_close(kx_device* pdev);
int tiffsep1_prn_close(kx_device* pdev);
int tiffsep_get_params(kx_device* pdev, kq_param_list* plist);
int tiffsep_put_params(kx_device* pdev, kq_param_list* plist);
int tiffsep1_put_params(kx_device* pdev, kq_param_list* plist);
int tiffsep_decode_color(kx_device* dev, kx_color_index color, kx_color_value* out);
int tiffsep_update_spot_equivalent_colors(kx_device* dev, const kq_state* pgs);
int tiffsep_print_page(kx_device_printer* pdev, std::FILE* file);
int tiffsep1_print_page(kx_device_printer* pdev, std::FILE* file);
int sep1_fill_path(kx_device* dev, const kq_imager_state* pis, path* ppath, const kx_fill_params* params,
                   const kx_device_color* pdcolor, const clip_path* pcpath);
extern const kx_cm_color_map_procs tiffsep_cm_procs;

// The file name of separation `sep_num` (a device component) in buffer:
// OutputFile without a final ".tif" (any case), then "." and the colorant
// ("Cyan", or "s<n>" for spot n) and ".tif", or with use_name "(" and the
// colorant's name ")" ".tif".  Characters of a spot name that could reach
// outside the file name ('/', '\', ':', '%', control characters, a leading
// '.') become '_'.  -15 when the name does not fit `size`.
int create_separation_file_name(tiffsep_device* pdev, char* buffer, int size, int sep_num, bool use_name);

// The number of separation files a page writes.
int number_output_separations(const tiffsep_device* pdev);

}  // namespace corvane
