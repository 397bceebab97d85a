// PCL 5 colour raster drivers for the Colour LaserJet 5 family.
//
//   "cljet5pr"  3 bits a pixel (cyan, magenta, yellow), three planes a row
//               in mode 2; a portrait page is rendered in the printer's
//               landscape raster order                               listed
//   "cljet5"    the same, never turned: sizes that need it are refused
//   "cljet5c"   24-bit RGB, direct by pixel, rows in mode 3          listed
//
// cljet5pr and cljet5 accept only Letter, Executive and A4 (either way
// round) and 75, 100, 150 or 300 dpi, the same in both directions.
#pragma once

#include <cstdio>
#include <type_traits>

#include "base/devices/printer.h"

namespace corvane {

struct clj_printer : kx_device_printer {
    bool rotated;   // a portrait request printed in the landscape raster
};
static_assert(std::is_trivially_copyable_v<clj_printer>);

// A paper the printer takes: long edge first, with the printable area's
// offset, all in points.
struct clj_paper_size {
    int tag;                 // PCL paper code
    float width, height;
    float offset_x, offset_y;
};
inline constexpr int clj_paper_size_count = 3;
extern const clj_paper_size clj_paper_sizes[clj_paper_size_count];

extern const clj_printer kq_cljet5pr_device;
extern const clj_printer kq_cljet5_device;
extern const kx_device_printer kq_cljet5c_device;

// The row that matches a size in points within 5 points, unturned or
// turned (*rotated tells which; rotated may be none); none when no row does.
const clj_paper_size* clj_get_paper_size(const float size[2], bool* rotated);

// The page size a put_params list is setting: 1 and the size, 0 when it
// sets none, -15 for an unsupported "HWResolution".
int clj_media_size(const kx_device* dev, float size[2], kq_param_list* plist);

int clj_put_params(kx_device* dev, kq_param_list* plist);
int clj_pr_put_params(kx_device* dev, kq_param_list* plist);
int clj_get_params(kx_device* dev, kq_param_list* plist);
int clj_pr_get_params(kx_device* dev, kq_param_list* plist);
int clj_get_initial_matrix(kx_device* dev, kq_matrix* pmat);

int clj_print_page(kx_device_printer* pdev, std::FILE* file);
int cljc_print_page(kx_device_printer* pdev, std::FILE* file);

}  // namespace corvane
