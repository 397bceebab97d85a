// Two sample printer devices with spot colours, showing the DeviceN support
// at work:
//
//   "spotcmyk"  CMYK at 1 bit per component, plus spot colours
//   "devicen"   spot colours only, 8 bits per component
//
// Colorant names seen for the first time become separations; gray, RGB and
// CMYK reach the device through its order map.  Each page is written as raw
// rows: the process part into the output file and each separation into a
// file of its own ("<output>s<n>"); then every one of these is converted to
// a PCX file ("<name>.pcx").  The devices stand in no device list; they are
// made from their prototypes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "base/color/devn_params.h"
#include "base/devices/printer.h"

namespace corvane {

struct kq_spotcmyk_device : kx_device_printer {
    kx_devn_params devn_params;
};
static_assert(std::is_trivially_copyable_v<kq_spotcmyk_device>);
using kq_devicen_device = kq_spotcmyk_device;
extern const kq_struct_type_t st_spotcmyk_device;   // "spotcmyk_device"

extern const kq_spotcmyk_device spotcmyk_device_prototype;   // "spotcmyk"
extern const kq_spotcmyk_device devicen_device_prototype;    // "devicen"

void spotcmyk_device_finalize(kq_memory_t* memory, void* vdev);
int spotcmyk_prn_open(kx_device* pdev);
int spotcmyk_get_params(kx_device* pdev, kq_param_list* plist);
// The DeviceN parameters; a change of the component count also gives the
// device the depth those components need (bpc_to_depth).
int spotcmyk_put_params(kx_device* pdev, kq_param_list* plist);
kx_color_index spotcmyk_encode_color(kx_device* dev, const kx_color_value colors[]);
int spotcmyk_decode_color(kx_device* dev, kx_color_index color, kx_color_value* out);
int spotcmyk_get_color_comp_index(kx_device* dev, const char* pname, int name_size, int component_type);
const kx_cm_color_map_procs* get_spotcmyk_color_mapping_procs(const kx_device* dev);
const kx_cm_color_map_procs* get_devicen_color_mapping_procs(const kx_device* dev);
kx_devn_params* spotcmyk_ret_devn_params(kx_device* dev);
int spotcmyk_print_page(kx_device_printer* pdev, std::FILE* prn_stream);

// ---- Page output ---------------------------------------------------------------------

// Field `bit_width` bits wide at `shift` of each `depth`-bit pixel of
// source, packed into dest; the bytes written.
int repack_data(const std::uint8_t* source, std::uint8_t* dest, int depth, int shift, int bit_width, int npixel);
// Converts the raw rows in file `filename` into "<filename>.pcx": -9 when a
// file cannot be opened, -25, -12 for a short header, -15 for a layout PCX
// cannot hold.
int devn_write_pcx_file(kx_device* pdev, const char* filename, int ncomp, int bpc, int pcmlinelength);
void devn_pcx_write_rle(const std::uint8_t* from, const std::uint8_t* end, int step, std::FILE* file);
int bpc_to_depth(int ncomp, int bpc);

}  // namespace corvane
