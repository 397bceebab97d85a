// Portable anymap devices: each page written as a PBM, PGM or PPM image
// (plain "P1"-"P3" or raw "P4"-"P6"), a PAM image ("P7"), a CMYK page shown
// as PPM, one PBM/PGM image per colorant, or a Plan 9 bitmap.
//
//   "pbmraw", "pgmraw", "ppmraw"     listed
//   pbm, pgm, ppm                     plain forms
//   pgnm, pgnmraw, pnm, pnmraw        the smallest of PBM/PGM/PPM that holds the page
//   pkm, pkmraw                       CMYK shown as PPM
//   pksm, pksmraw                     one PBM (or PGM) image per colorant
//   pam, pamcmyk32                    CMYK as PAM
//   plan9bm                           Plan 9 bitmap
//
// The optimising devices note while drawing whether the page used gray or
// colour (uses_color: 0 black and white, 1 gray, 2 or more colour) and
// start again from black and white after each page.
#pragma once

#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "base/devices/printer.h"

namespace corvane {

struct kq_image_common_t;

inline constexpr int kx_pnm_comment_size = 71;   // up to 70 characters

struct pbm_printer : kx_device_printer {
    char magic;                       // '1' .. '9'
    char comment[kx_pnm_comment_size];  // empty: the generated-by line
    std::uint8_t is_raw;
    std::uint8_t optimize;
    std::uint8_t uses_color;
    bool UsePlanarBuffer;
    dev_proc_copy_alpha save_copy_alpha;
    dev_proc_begin_typed_image save_begin_typed_image;
};
static_assert(std::is_trivially_copyable_v<pbm_printer>);

extern const pbm_printer kq_pbm_device;
extern const pbm_printer kq_pbmraw_device;
extern const pbm_printer kq_pgm_device;
extern const pbm_printer kq_pgmraw_device;
extern const pbm_printer kq_pgnm_device;
extern const pbm_printer kq_pgnmraw_device;
extern const pbm_printer kq_ppm_device;
extern const pbm_printer kq_ppmraw_device;
extern const pbm_printer kq_pnm_device;
extern const pbm_printer kq_pnmraw_device;
extern const pbm_printer kq_pkm_device;
extern const pbm_printer kq_pkmraw_device;
extern const pbm_printer kq_pksm_device;
extern const pbm_printer kq_pksmraw_device;
extern const pbm_printer kq_pamcmyk32_device;
extern const pbm_printer kq_pam_device;
extern const pbm_printer kq_plan9bm_device;

// ---- Device procedures ---------------------------------------------------------------

int ppm_open(kx_device* dev);
void ppm_set_dev_procs(kx_device* dev);
int ppm_output_page(kx_device* dev, int num_copies, int flush);
int ppm_put_params(kx_device* dev, kq_param_list* plist);
int ppm_get_params(kx_device* dev, kq_param_list* plist);

kx_color_index pgm_map_rgb_color(kx_device* dev, const kx_color_value cv[]);
int pgm_map_color_rgb(kx_device* dev, kx_color_index color, kx_color_value rgb[3]);
kx_color_index ppm_map_rgb_color(kx_device* dev, const kx_color_value cv[]);
int ppm_map_color_rgb(kx_device* dev, kx_color_index color, kx_color_value rgb[3]);
kx_color_index pkm_map_cmyk_color(kx_device* dev, const kx_color_value cv[]);
int pkm_map_color_rgb(kx_device* dev, kx_color_index color, kx_color_value rgb[3]);

int pnm_copy_alpha(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                   kx_bitmap_id id, int x, int y, int w, int h, kx_color_index color, int depth);
int pnm_begin_typed_image(kx_device* dev, const kq_imager_state* pis, const kq_matrix* pmat,
                          const kq_image_common_t* pic, const kq_int_rect* prect,
                          const kx_device_color* pdcolor, const clip_path* pcpath,
                          kq_memory_t* memory, kx_image_enum_common_t** pinfo);
// What an image tells of the page's colours: 0 nothing, 1 gray, 2 colour.
int pnm_image_color_use(const kq_image_common_t* pic);

// ---- Pages -------------------------------------------------------------------------------

int pbm_print_page(kx_device_printer* pdev, std::FILE* file);
int pgm_print_page(kx_device_printer* pdev, std::FILE* file);
int ppm_print_page(kx_device_printer* pdev, std::FILE* file);
int pkm_print_page(kx_device_printer* pdev, std::FILE* file);
int psm_print_page(kx_device_printer* pdev, std::FILE* file);
int pam_print_page(kx_device_printer* pdev, std::FILE* file);

// A row procedure: one row of `depth`-bit pixels; negative on an error.
using pnm_row_proc = int (*)(pbm_printer* bdev, std::uint8_t* data, int depth, std::FILE* file);
int pbm_print_page_loop(pbm_printer* bdev, char magic, std::FILE* file, pnm_row_proc row_proc);

}  // namespace corvane
