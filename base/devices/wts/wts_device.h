// Printer devices that halftone their contone page with well-tempered
// screens read from screen files, one screen per colorant:
//
//   "wtscmyk"  renders CMYK at 8 bits per colorant and writes four 1-bit PBM
//              (P4) files, one per colorant: the output file (whose name must
//              end in "c.pbm") and its "m", "y" and "k" siblings;
//   "wtsimdi"  renders RGB at 8 bits per component, converts each pixel to
//              CMYK through an ICC link from default_rgb.icc to
//              default_cmyk.icc (with a 4096-entry colour cache), halftones
//              the CMYK and writes a P6 preview of the inks.
//
// Screen files are "wts_plane_<n>" in the current directory, else in the
// system screen folder; each holds one screen in the well-tempered screen's
// buffer form (base/color/wts.h).  Neither device is in the device list.
#pragma once

#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "base/devices/printer.h"

namespace corvane {

struct wts_screen;
struct kqicc_profile;
struct kqcms_link;

// One colorant's screen and its threshold cell: cell_height rows of
// width_padded (cell width + 7) bytes, so that eight thresholds can be read
// from any cell column.
struct wts_cooked_halftone {
    wts_screen* wts;
    int cell_width, cell_height;
    int width_padded;
    std::uint8_t* cell;
};
static_assert(std::is_trivially_copyable_v<wts_cooked_halftone>);

struct wtscmyk_device : kx_device_printer {
    wts_cooked_halftone wcooked[4];
};
static_assert(std::is_trivially_copyable_v<wtscmyk_device>);

struct wtsimdi_cached_color {
    std::int32_t color_key;   // b << 16 | g << 8 | r, -1 empty
    std::uint8_t cmyk[4];
};
inline constexpr int wtsimdi_color_cache_size = 4096;

// The profiles and link of a wtsimdi device.
struct wtsimdi_icc_link {
    kqicc_profile* rgb_profile;
    kqicc_profile* cmyk_profile;
    kqcms_link* link;
};

struct wtsimdi_device : kx_device_printer {
    wts_cooked_halftone wcooked[4];
    wtsimdi_icc_link* icc_link;
    kqcms_link* link;
    wtsimdi_cached_color* color_cache;
    std::int32_t last_color_key;
    std::uint8_t last_cmyk[4];
    std::uint64_t transforms;   // colours sent through the link
};
static_assert(std::is_trivially_copyable_v<wtsimdi_device>);

extern const wtscmyk_device kq_wtscmyk_device;
extern const wtsimdi_device kq_wtsimdi_device;

// The system screen folder (with its trailing '/').  Only a program's own
// code changes it (the tests point it at a folder of their own); nothing
// read from a job does.
const char* wts_screen_folder();
void wts_set_screen_folder(const char* folder);

// Loads the screens of colorants 0 .. count-1 that are not loaded yet.
// 0; -22 when a file opens neither here nor in the system folder ("could
// not open file '<system path>'" traced); -15 for a file that is not a
// screen; -25 when memory runs out.
int wts_init_halftones(kx_device* dev, wts_cooked_halftone* wcooked, int count);
// Frees the screens and cells.
void wts_free_halftones(kx_device* dev, wts_cooked_halftone* wcooked, int count);

// Halftones one row of 8-bit chunky pixels (count bytes a pixel, colorant i
// at byte i) into count planes of (width + 7) / 8 bytes, plane after plane:
// a bit is set (ink) where the value is above the cell's threshold at the
// pixel's screen position (x + x_offset, y + y_offset).
void wts_halftone_line_8(wts_cooked_halftone* wcooked, int y, int width, int count, int x_offset,
                         int y_offset, std::uint8_t* dst, const std::uint8_t* src);

int wtscmyk_print_page(kx_device_printer* pdev, std::FILE* file);

int wtsimdi_open_device(kx_device* dev);
int wtsimdi_close_device(kx_device* dev);
int wtsimdi_print_page(kx_device_printer* pdev, std::FILE* file);
// One RGB row converted to CMYK (through the cache and the link) and
// halftoned into 4 planes at row y; 0 or -25.
int wtsimdi_contone_get_bits(wtsimdi_device* idev, int y, const std::uint8_t* rgb, std::uint8_t* planes);

}  // namespace corvane
