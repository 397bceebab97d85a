// Colour mapping and pixel packing of the transparency compositor: the
// direct colour-mapping sets installed in the imager state while the
// compositor is the current device (no halftone), the packing of colours
// into colour indices and their unpacking into 8-bit additive components
// for marking, the CMYK+spot colour model with its colorant lookup, and the
// device parameters that hand the spot colours met while compositing to
// the output device.
#pragma once

#include <cstdint>

#include "base/color/cmap_procs.h"
#include "base/color/color_remap.h"
#include "base/color/devn_compress.h"
#include "base/color/devn_params.h"
#include "base/param/param_list.h"
#include "base/transparency/pdf14_device.h"

namespace corvane {

// Pixel procedures of the custom colour model (gray, RGB, CMYK and
// CMYK+spot are declared with the device).
extern const pdf14_procs_t custom_pdf14_procs;

// ---- Colour indices ---------------------------------------------------------------------

// One byte per component, component 0 in the highest used byte; the
// all-ones index (no colour) is stored as all ones but the lowest bit.
kx_color_index pdf14_encode_color(kx_device* dev, const kx_color_value colors[]);
// The same with the current object tag one byte above component 0.
kx_color_index pdf14_encode_color_tag(kx_device* dev, const kx_color_value colors[]);
// Each component byte times 257.
int pdf14_decode_color(kx_device* dev, kx_color_index color, kx_color_value out[]);
// The compressed DeviceN encoding with the device's DeviceN parameters
// (ret_devn_params, else the compositor's spot_params).
kx_color_index pdf14_compressed_encode_color(kx_device* dev, const kx_color_value colors[]);
int pdf14_compressed_decode_color(kx_device* dev, kx_color_index color, kx_color_value out[]);

// Unpacking into 8-bit additive components (num_comp of them).
void pdf14_unpack_additive(int num_comp, kx_color_index color, pdf14_device* p14dev, std::uint8_t* out);
void pdf14_unpack_subtractive(int num_comp, kx_color_index color, pdf14_device* p14dev, std::uint8_t* out);
void pdf14_unpack_custom(int num_comp, kx_color_index color, pdf14_device* p14dev, std::uint8_t* out);
void pdf14_unpack_compressed(int num_comp, kx_color_index color, pdf14_device* p14dev, std::uint8_t* out);

// ---- Colour-mapping sets of the imager state ----------------------------------------------

extern const kx_color_map_procs pdf14_cmap_many;
extern const kx_color_map_procs pdf14_cmap_many_group;
const kx_color_map_procs* pdf14_get_cmap_procs(const kq_imager_state* pis, const kx_device* dev);
// pdf14_get_cmap_procs_group is declared with the device.

void pdf14_cmap_gray_direct(frac gray, kx_device_color* pdc, const kq_imager_state* pis, kx_device* dev,
                            int select);
void pdf14_cmap_rgb_direct(frac r, frac g, frac b, kx_device_color* pdc, const kq_imager_state* pis,
                           kx_device* dev, int select);
void pdf14_cmap_cmyk_direct(frac c, frac m, frac y, frac k, kx_device_color* pdc, const kq_imager_state* pis,
                            kx_device* dev, int select);
void pdf14_cmap_rgb_alpha_direct(frac r, frac g, frac b, frac alpha, kx_device_color* pdc,
                                 const kq_imager_state* pis, kx_device* dev, int select);
void pdf14_cmap_separation_direct(frac tint, kx_device_color* pdc, const kq_imager_state* pis, kx_device* dev,
                                  int select);
void pdf14_cmap_devicen_direct(const frac* pcc, kx_device_color* pdc, const kq_imager_state* pis, kx_device* dev,
                               int select);
bool pdf14_cmap_is_halftoned(const kq_imager_state* pis, const kx_device* dev);
void pdf14_cmap_gray_direct_group(frac gray, kx_device_color* pdc, const kq_imager_state* pis, kx_device* dev,
                                  int select);
void pdf14_cmap_rgb_direct_group(frac r, frac g, frac b, kx_device_color* pdc, const kq_imager_state* pis,
                                 kx_device* dev, int select);
void pdf14_cmap_cmyk_direct_group(frac c, frac m, frac y, frac k, kx_device_color* pdc,
                                  const kq_imager_state* pis, kx_device* dev, int select);

// ---- The CMYK+spot colour model ------------------------------------------------------------

void pdf14_gray_cs_to_cmyk_cm(kx_device* dev, frac gray, frac out[]);
void pdf14_rgb_cs_to_cmyk_cm(kx_device* dev, const kq_imager_state* pis, frac r, frac g, frac b, frac out[]);
void pdf14_cmyk_cs_to_cmyk_cm(kx_device* dev, frac c, frac m, frac y, frac k, frac out[]);
extern const kx_cm_color_map_procs pdf14_DeviceCMYKspot_procs;
const kx_cm_color_map_procs* pdf14_cmykspot_get_color_mapping_procs(const kx_device* dev);
// The component of a colorant name; separations the target knows are added
// to spot_params while fewer than 63 are known; 64 when there is no room.
int pdf14_cmykspot_get_color_comp_index(kx_device* dev, const char* pname, int name_size, int component_type);

// ---- Spot-colour parameters ------------------------------------------------------------------

// Key names made while writing a compressed colour list; they must live as
// long as the parameter list that holds them.
struct keyname_link_list {
    keyname_link_list* next;
    char* key_name;
};
// Frees the chain and its names.
void free_keyname_link_list(kq_memory_t* mem, keyname_link_list* list);

// Writes the list under key, then its sub-levels under "key_j"; nothing for
// a missing list.  0 or a negative error.
int get_param_compressed_color_list_elem(kx_device* pdev, kq_param_list* plist,
                                         compressed_color_list** pcomp_list, const char* keyname,
                                         keyname_link_list** pkeyname_list);
// Reads the list written under key into a new tree whose top has the given
// level; an absent key leaves *pcomp_list none.  0 or a negative error.
int put_param_compressed_color_list_elem(kx_device* pdev, kq_param_list* plist,
                                         compressed_color_list** pret_comp_list, const char* keyname,
                                         int num_comps);
// "PDF14NumSpotColors" and "PDF14SpotName_%d" into pdevn_params->pdf14_names.
int put_param_pdf14_spot_names(kx_device* pdev, kx_separations* pseparations, kq_param_list* plist);
// The compressed colour list (into pdf14_color_list), then the spot names.
int pdf14_put_devn_params(kx_device* pdev, kx_devn_params* pdevn_params, kq_param_list* plist);

}  // namespace corvane
