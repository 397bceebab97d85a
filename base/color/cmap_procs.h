// Colour-model mapping: how a colour given in gray, RGB or CMYK fractions
// becomes one fraction per component of a device's colour model, and the
// defaults that name a device's components.
#pragma once

#include "base/color/color_encode.h"

namespace corvane {

struct kx_device;
struct kq_imager_state;

// Each procedure writes one fraction per device component into out.
struct kx_cm_color_map_procs {
    void (*map_gray)(kx_device* dev, frac gray, frac out[]);
    void (*map_rgb)(kx_device* dev, const kq_imager_state* pis, frac r, frac g, frac b, frac out[]);
    void (*map_cmyk)(kx_device* dev, frac c, frac m, frac y, frac k, frac out[]);
};

// Mappings of any source model onto a gray, RGB or CMYK device.
extern const kx_cm_color_map_procs DeviceGray_procs;
extern const kx_cm_color_map_procs DeviceRGB_procs;
extern const kx_cm_color_map_procs DeviceCMYK_procs;

// The identity mappings (out = the given fractions).
void gray_cs_to_gray_cm(kx_device* dev, frac gray, frac out[]);
void rgb_cs_to_rgb_cm(kx_device* dev, const kq_imager_state* pis, frac r, frac g, frac b, frac out[]);
void cmyk_cs_to_cmyk_cm(kx_device* dev, frac c, frac m, frac y, frac k, frac out[]);
// The conversions between models used by the tables above.
void rgb_cs_to_gray_cm(kx_device* dev, const kq_imager_state* pis, frac r, frac g, frac b, frac out[]);
void cmyk_cs_to_gray_cm(kx_device* dev, frac c, frac m, frac y, frac k, frac out[]);
void gray_cs_to_rgb_cm(kx_device* dev, frac gray, frac out[]);
void cmyk_cs_to_rgb_cm(kx_device* dev, frac c, frac m, frac y, frac k, frac out[]);
void gray_cs_to_cmyk_cm(kx_device* dev, frac gray, frac out[]);
void rgb_cs_to_cmyk_cm(kx_device* dev, const kq_imager_state* pis, frac r, frac g, frac b, frac out[]);

const kx_cm_color_map_procs* kx_default_DevGray_get_color_mapping_procs(const kx_device* dev);
const kx_cm_color_map_procs* kx_default_DevRGB_get_color_mapping_procs(const kx_device* dev);
const kx_cm_color_map_procs* kx_default_DevCMYK_get_color_mapping_procs(const kx_device* dev);
// Complains on the error output, then answers the table for the device's
// component count (gray for 1, RGB for 3, CMYK otherwise).
const kx_cm_color_map_procs* kx_error_get_color_mapping_procs(const kx_device* dev);

// Component index of a colorant name, or -1.
int kx_default_DevGray_get_color_comp_index(kx_device* dev, const char* name, int name_size,
                                            int component_type);
int kx_default_DevRGB_get_color_comp_index(kx_device* dev, const char* name, int name_size,
                                           int component_type);
int kx_default_DevCMYK_get_color_comp_index(kx_device* dev, const char* name, int name_size,
                                            int component_type);
int kx_error_get_color_comp_index(kx_device* dev, const char* name, int name_size,
                                  int component_type);

}  // namespace corvane
