// Raw fax devices: each page written as a bare CCITT fax stream (no file
// header), through the CCITTFax encoding filter.
//
//   "faxg3"    Group 3, one-dimensional, an EOL before each row
//   "faxg32d"  Group 3, two-dimensional (K 2 below 100 dpi vertically, else 4)
//   "faxg4"    Group 4
//
// None of them is in the device list.  All are 1 bit (1 = black) at
// 204 x 196 dpi.  "AdjustWidth" 1 snaps widths near the fax widths to 1728
// or 2048 columns; "MinFeatureSize" 2-4 widens thin features (see
// min_feature.h).  The bilevel TIFF devices share the two parameters.
#pragma once

#include <cstdio>
#include <type_traits>

#include "base/devices/printer.h"
#include "base/stream/filter_fax.h"

namespace corvane {

struct fax_printer : kx_device_printer {
    int AdjustWidth;      // 0 or 1
    int MinFeatureSize;   // up to 4; above 1 the filter is on
};
static_assert(std::is_trivially_copyable_v<fax_printer>);

extern const fax_printer kq_faxg3_device;
extern const fax_printer kq_faxg32d_device;
extern const fax_printer kq_faxg4_device;

// "AdjustWidth" (2 or more: -15) and "MinFeatureSize" (above 4: -15), then
// the printer parameters; both are stored only when all succeed.
int kdev_fax_put_params(kx_device* dev, kq_param_list* plist);
int kdev_fax_get_params(kx_device* dev, kq_param_list* plist);

// Encoder defaults, Columns the width (the fax width when `adjust` > 0),
// Rows the height, BlackIs1.
void kdev_fax_init_state_adjust(stream_CFE_state* ss, const kx_device_printer* pdev, int adjust);
void kdev_fax_init_fax_state(stream_CFE_state* ss, const fax_printer* fdev);
void kdev_fax_init_state(stream_CFE_state* ss, const kx_device_printer* pdev);

// Runs rows first_row .. end_row - 1 through the encoding filter (its state
// set up, not yet initialised) into the file; nothing is written when the
// output file is named "nul".  -13 when the filter cannot start, -25 for
// memory, -12 for a filter or write error, or a row-reading error.
int kdev_fax_print_strip(kx_device_printer* pdev, std::FILE* file,
                         const stream_template* temp, stream_state* ss, int columns,
                         int first_row, int end_row);
int kdev_fax_print_page(kx_device_printer* pdev, std::FILE* file, stream_CFE_state* ss);

int faxg3_print_page(kx_device_printer* pdev, std::FILE* file);
int faxg32d_print_page(kx_device_printer* pdev, std::FILE* file);
int faxg4_print_page(kx_device_printer* pdev, std::FILE* file);

int kdev_fax_open(kx_device* dev);

}  // namespace corvane
