// DeviceN support of output devices that paint spot colours (separations)
// beside or instead of the process colours: the record of DeviceN
// parameters a device embeds, colorant-name lookup (adding separations on
// first use), the colour model that places gray, RGB and CMYK through the
// device's order map, the four separation parameters of printer devices and
// the sample colour-rendering dictionary such devices publish.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/color/cmap_procs.h"
#include "base/color/color_encode.h"
#include "base/memory/memory.h"

namespace corvane {

struct kx_device;
struct kq_param_list;
struct kq_imager_state;
struct compressed_color_list;
struct kx_cie_wbsd;
struct kq_cie_render;

inline constexpr int kx_max_separations = 64;
// Standard colorant names a device may declare (room in the order map).
inline constexpr int kx_max_process_names = 64;
// The order-map value of a known colorant that is not painted.
inline constexpr int kx_devn_not_painted = 64;
// Separations a device adds on demand when not limited by its components.
inline constexpr int kx_devn_auto_spot_limit = 58;

// One separation name: a copy of the bytes, owned by the device.
struct devn_separation_name {
    int size;
    std::uint8_t* data;
};
struct kx_separations {
    int num_separations;
    devn_separation_name names[kx_max_separations];
};

// Order map: for each colorant index (the standard names first, then the
// separations) the device component that paints it.
using kx_devn_order_map = int[kx_max_process_names + kx_max_separations];

struct kx_devn_params {
    int bits_per_comp;
    const char* const* process_names;   // none, or a list ending with none
    int process_count;
    int max_separations;                // 0 not set, else 1 .. 64
    int page_spot_colors;               // -1 unset, else 0 .. 58
    kx_separations separations;
    int order_count;                    // names in the last "SeparationOrder", 0 none
    kx_devn_order_map order_map;
    compressed_color_list* color_list;  // compressed colours, none until the first
    compressed_color_list* pdf14_color_list;
    kx_separations pdf14_names;
};
using devn_params = kx_devn_params;
static_assert(std::is_trivially_copyable_v<kx_devn_params>);

// The CMYK equivalents of the separations (filled by the devices that
// print a composite; cleared here whenever a separation changes).
struct equivalent_cmyk_color {
    int known;
    frac c, m, y, k;
};
struct equivalent_cmyk_color_params {
    int all_known;
    equivalent_cmyk_color color[kx_max_separations];
};
using spot_cmyk_equivalents = equivalent_cmyk_color_params;

// "Cyan", "Magenta", "Yellow", "Black" and none.
extern const char* const DeviceCMYKComponents[5];

// The identity order map (entry i = i).
void devn_identity_order_map(kx_devn_order_map& map);

// ---- Colorant names -----------------------------------------------------------------

// The colorant index of the name, or -1 (the name type is not used).
int check_pcm_and_separation_names(const kx_device* dev, const kx_devn_params* pparams, const char* pname,
                                   int name_size, int component_type);
// The device component for a colorant name, 64 for a known colorant that is
// not painted, or -1; may add a separation (name type 1, auto_spot nonzero,
// no order given, room left).
int devn_get_color_comp_index(kx_device* dev, kx_devn_params* pparams,
                              equivalent_cmyk_color_params* pequiv_colors, const char* pname, int name_size,
                              int component_type, int auto_spot_colors);

// ---- Colour model ---------------------------------------------------------------------

void gray_cs_to_devn_cm(kx_device* dev, const int* map, frac gray, frac out[]);
void rgb_cs_to_devn_cm(kx_device* dev, const int* map, const kq_imager_state* pis, frac r, frac g, frac b,
                       frac out[]);
void cmyk_cs_to_devn_cm(kx_device* dev, const int* map, frac c, frac m, frac y, frac k, frac out[]);
// The same with the device's own order map (ret_devn_params).
void gray_cs_to_spotcmyk_cm(kx_device* dev, frac gray, frac out[]);
void rgb_cs_to_spotcmyk_cm(kx_device* dev, const kq_imager_state* pis, frac r, frac g, frac b, frac out[]);
void cmyk_cs_to_spotcmyk_cm(kx_device* dev, frac c, frac m, frac y, frac k, frac out[]);
extern const kx_cm_color_map_procs spotCMYK_procs;

// ---- Parameters --------------------------------------------------------------------------

// "SeparationOrder", "SeparationColorNames", "MaxSeparations",
// "PageSpotColors".  0 or 1 (the code of reading the last key that decides
// it) or a negative error; an error leaves params and the device unchanged.
int devn_put_params(kx_device* pdev, kq_param_list* plist, kx_devn_params* pdevn_params,
                    equivalent_cmyk_color_params* pequiv_colors);
// The put_params of printer devices with DeviceN parameters: any error
// restores everything; a change closes the device.  0 or a negative error.
int devn_printer_put_params(kx_device* pdev, kq_param_list* plist, kx_devn_params* pdevn_params,
                            equivalent_cmyk_color_params* pequiv_colors);
int devn_get_params(kx_device* pdev, kq_param_list* plist, kx_devn_params* pdevn_params,
                    equivalent_cmyk_color_params* pequiv_colors);
// Frees each name and sets the count to 0.
void free_separation_names(kq_memory_t* mem, kx_separations* pseparation);

// ---- The sample colour-rendering dictionary -----------------------------------------------

// Publishes "CRDName", the dictionary under crd_param_name and
// "bitTPQRDefault" (the name under which the dictionary's TransformPQR is
// registered for this device), each when the list asks for it.
int sample_device_crd_get_params(kx_device* pdev, kq_param_list* plist, const char* crd_param_name);
int bit_TransformPQR_proc(int index, float in, const kx_cie_wbsd* pwbsd,
                          const kq_cie_render* pcrd, float* out);
float bit_EncodeLMN_proc(float in, const kq_cie_render* pcrd);
float bit_EncodeABC_proc(float in, const kq_cie_render* pcrd);
frac bit_rt_proc(std::uint8_t in, const kq_cie_render* pcrd);

}  // namespace corvane
