// The layer every TIFF file device uses, over libtiff: compression names,
// the tags of each page, the libtiff handle on the device's output file,
// the parameters shared by the TIFF devices, the row loop that writes a
// page and a page-output procedure that opens the file positionable.
//
// Every page is one TIFF directory (one image) in the same file, so a job
// of several pages gives a multi-page TIFF file.  libtiff needs to seek and
// read back its own file: standard output and pipes are refused (-12).
//
// libtiff's warnings and errors go to the device's error output through a
// handler given to each handle, never to libtiff's default printer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <type_traits>

#include <tiffio.h>

#include "base/devices/fax/fax_device.h"
#include "base/devices/printer.h"
#include "base/param/param_list.h"

namespace corvane {

// ---- Records ------------------------------------------------------------------------------

// Gray, scaled and colour TIFF devices.
struct tiff_printer : kx_device_printer {
    bool BigEndian;                 // false
    std::uint16_t Compression;      // TIFF compression value, 1
    std::int64_t MaxStripSize;      // 1048576
    std::int64_t DownScaleFactor;   // 1
    std::int64_t AdjustWidth;       // 0
    std::int64_t MinFeatureSize;    // 1
    TIFF* tif;                      // none until the first page
};
static_assert(std::is_trivially_copyable_v<tiff_printer>);

// Bilevel TIFF devices: the fax fields first.
struct tfax_printer : fax_printer {
    std::int64_t MaxStripSize;      // 1048576
    int FillOrder;                  // 1 or 2
    bool BigEndian;                 // false
    std::uint16_t Compression;
    TIFF* tif;
};
static_assert(std::is_trivially_copyable_v<tfax_printer>);

inline constexpr std::int64_t tiff_default_strip_size = 1048576;

// ---- Compression names --------------------------------------------------------------------

struct tiff_compression_name {
    std::uint16_t id;
    const char* str;
};
// none 1, crle 2, g3 3, g4 4, lzw 5, pack 32773; ended by a null name.
extern const tiff_compression_name compression_strings[];

// The value whose name is exactly `name`; -21 when none.
int tiff_compression_id(std::uint16_t* value, const kq_param_string* name);
// The name of a value; -21 when none.
int tiff_compression_param_string(kq_param_string* str, std::uint16_t value);
// False for the fax compressions (2, 3, 4) unless depth is 1.
bool tiff_compression_allowed(std::uint16_t value, int depth);

// ---- Dating and naming the output -------------------------------------------------------------

// What the writer puts into DateTime and Software.  `local_time` fills the
// broken-down local time (default: the system clock); `software`, when set,
// replaces the product name and revision.  Tests fix both.
struct tiff_writer_stamp {
    void (*local_time)(std::tm* out);
    const char* software;
};
extern tiff_writer_stamp tiff_stamp;

// ---- The handle ------------------------------------------------------------------------------------

// A libtiff handle writing to the file's descriptor ("wb" big-endian, "wl"
// little-endian), named `name`; none when the file has no descriptor or
// libtiff refuses.  Errors go to `dev`'s error output.
TIFF* tiff_from_filep(const kx_device* dev, const char* name, std::FILE* file, bool big_endian);

// Opens the output file for a TIFF device: standard output and pipes give
// -12 with a message; otherwise the printer base's positionable open.
int tiff_open_output_file(kx_device* dev);

// ---- Tags -------------------------------------------------------------------------------------------

// Size, orientation, resolution, Software, DateTime, NewSubfileType and
// PageNumber of the page.  0.
int tiff_set_fields_for_printer(kx_device_printer* pdev, TIFF* tif, int factor, int adjust_width);
// Compression and RowsPerStrip.  0, or -15 when libtiff refuses a tag.
int tiff_set_compression(kx_device_printer* pdev, TIFF* tif, unsigned compression,
                         std::int64_t max_strip_size);
int tfax_set_fields(tfax_printer* tdev);
// TIFFCheckpointDirectory, then PageNumber again: libtiff's checkpoint of a
// big-endian file leaves the tag's two values byte-swapped in memory, and
// the directory written at the end of the page would carry them so.
void tiff_checkpoint_directory(kx_device_printer* pdev, TIFF* tif);

// ---- Pages ----------------------------------------------------------------------------------------

// Opens the handle when the output file is new (-9 when it cannot be),
// then the page's fields.
int kdev_tiff_begin_page(tiff_printer* tdev, std::FILE* file);
int tfax_begin_page(tfax_printer* tdev, std::FILE* file);
// Writes the page's rows (through the minimum-feature filter when the
// device has 1-bit samples and min_feature_size is above 1) and ends the
// page's directory.  Pages with a fax compression (2, 3, 4) are coded strip
// by strip with our CCITT encoder, from the rows where the page memory
// holds them, and stored as raw strips: the bytes libtiff's coder would
// make, following Group3Options and FillOrder.  0, -25, a row-reading
// error, or -12 when libtiff fails.
int tiff_print_page(kx_device_printer* pdev, TIFF* tif, int min_feature_size);
// The page for a null output name (empty or "nul:"): its rows are rendered
// and dropped.  libtiff cannot write to the system's null device (it checks
// every seek), so no handle is made.  0 or a row-reading error.
int tiff_discard_page(kx_device_printer* pdev);
int tiff_output_page(kx_device* dev, int num_copies, int flush);

// ---- Device procedures --------------------------------------------------------------------------------

int tfax_open(kx_device* dev);
int tfax_close(kx_device* dev);
int tfax_get_params(kx_device* dev, kq_param_list* plist);
int tfax_put_params(kx_device* dev, kq_param_list* plist);
int tiff_open(kx_device* dev);
int tiff_close(kx_device* dev);
int tiff_get_params(kx_device* dev, kq_param_list* plist);
int tiff_get_params_downscale(kx_device* dev, kq_param_list* plist);
int tiff_put_params(kx_device* dev, kq_param_list* plist);
int tiff_put_params_downscale(kx_device* dev, kq_param_list* plist);

// ---- Bilevel devices (tiff_bilevel.cpp) -----------------------------------------------------------------

extern const tfax_printer kq_tiffcrle_device;
extern const tfax_printer kq_tiffg3_device;
extern const tfax_printer kq_tiffg32d_device;
extern const tfax_printer kq_tiffg4_device;
extern const tfax_printer kq_tifflzw_device;
extern const tfax_printer kq_tiffpack_device;

int tiffcrle_print_page(kx_device_printer* pdev, std::FILE* file);
int tiffg3_print_page(kx_device_printer* pdev, std::FILE* file);
int tiffg32d_print_page(kx_device_printer* pdev, std::FILE* file);
int tiffg4_print_page(kx_device_printer* pdev, std::FILE* file);
int tifflzw_print_page(kx_device_printer* pdev, std::FILE* file);
int tiffpack_print_page(kx_device_printer* pdev, std::FILE* file);

// ---- Gray, scaled and colour devices (tiff_contone.cpp) ------------------------------------

// "tiffgray" 8-bit gray; "tiffscaled" 8-bit gray at 600 dpi written 1-bit,
// reduced by DownScaleFactor with error diffusion; "tiff12nc" RGB with 4
// bits per sample (24 in memory); "tiff24nc" and "tiff48nc" RGB with 8 and
// 16 bits; "tiff32nc" and "tiff64nc" CMYK with 8 and 16 bits.
extern const tiff_printer kq_tiffgray_device;
extern const tiff_printer kq_tiffscaled_device;
extern const tiff_printer kq_tiff12nc_device;
extern const tiff_printer kq_tiff24nc_device;
extern const tiff_printer kq_tiff48nc_device;
extern const tiff_printer kq_tiff32nc_device;
extern const tiff_printer kq_tiff64nc_device;

// The largest position a classic TIFF file can hold (its offsets are 32
// bits).
inline constexpr std::uint64_t tiff_largest_file_position = 0xffffffffu;
// -15 when `height` rows of `row_bytes` do not fit between the file's
// current end and the largest position; 0 otherwise.  In 64 bits.
int tiff_check_page_size(std::uint64_t row_bytes, std::uint64_t height, std::uint64_t position);

// BitsPerSample, PhotometricInterpretation 1 (black is zero), FillOrder 1,
// SamplesPerPixel 1, then the compression.
int tiff_set_gray_fields(kx_device_printer* pdev, TIFF* tif, int bits, unsigned compression,
                         std::int64_t max_strip_size);
// The same with PhotometricInterpretation 5 (CMYK) and 4 samples.
int tiff_set_cmyk_fields(kx_device_printer* pdev, TIFF* tif, int bits, unsigned compression,
                         std::int64_t max_strip_size);
// PhotometricInterpretation 2 (RGB), FillOrder 1, 3 samples, then the
// device's Compression and MaxStripSize (BitsPerSample is set by the caller).
int tiff_set_rgb_fields(tiff_printer* tdev);

// Averages factor x factor blocks of the 8-bit page and writes them 1-bit
// (1 = white) with serpentine error diffusion; the output is padded with
// white or cut to a fax width when adjust_width is set; with
// min_feature_size 2 or more every black pixel starts a 2 x 2 block.
int tiff_downscale_and_print_page(kx_device_printer* pdev, TIFF* tif, int factor,
                                  int min_feature_size, int adjust_width);

int tiffgray_print_page(kx_device_printer* pdev, std::FILE* file);
int tiffscaled_print_page(kx_device_printer* pdev, std::FILE* file);
int tiffcmyk_print_page(kx_device_printer* pdev, std::FILE* file);
int tiff_rgb_print_page(kx_device_printer* pdev, std::FILE* file);
int tiff12_print_page(kx_device_printer* pdev, std::FILE* file);

}  // namespace corvane
