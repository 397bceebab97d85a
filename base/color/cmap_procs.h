// Colour-model mapping: how a colour given in gray, RGB or CMYK fractions
// becomes one fraction per component of a device's colour model (gray, RGB,
// CMYK and RGBK tables), the conversions between the models with black
// generation and undercolour removal, and the defaults that name a device's
// components.
#pragma once

#include "base/color/color_encode.h"
#include "base/memory/memory.h"

namespace corvane {

struct kx_device;
struct kq_imager_state;

// Each procedure writes one fraction per device component into out.
struct kx_cm_color_map_procs {
    void (*map_gray)(kx_device* dev, frac gray, frac out[]);
    void (*map_rgb)(kx_device* dev, const kq_imager_state* pis, frac r, frac g, frac b, frac out[]);
    void (*map_cmyk)(kx_device* dev, frac c, frac m, frac y, frac k, frac out[]);
};

// Mappings of any source model onto a gray, RGB, CMYK or RGBK device (the
// fourth RGBK component is an additive gray level).
extern const kx_cm_color_map_procs DeviceGray_procs;
extern const kx_cm_color_map_procs DeviceRGB_procs;
extern const kx_cm_color_map_procs DeviceCMYK_procs;
extern const kx_cm_color_map_procs DeviceRGBK_procs;

// ---- Conversions (fractions in and out) ---------------------------------------

// (30 r + 59 g + 11 b + 50) / 100.
frac color_rgb_to_gray(frac r, frac g, frac b, const kq_imager_state* pis);
// (1 - k) - gray(c, m, y), at least 0.
frac color_cmyk_to_gray(frac c, frac m, frac y, frac k, const kq_imager_state* pis);
// Normal mode: (1 - k) - x, at least 0; compatibility mode: the product
// (1 - x)(1 - k).  The memory gives the library context's mode.
void color_cmyk_to_rgb(frac c, frac m, frac y, frac k, const kq_imager_state* pis, frac rgb[3],
                       const kq_memory_t* memory);
// C, M, Y = 1 - R, G, B with black generation and undercolour removal from
// the state's maps (an absent map gives 0), or full replacement without a
// state.
void color_rgb_to_cmyk(frac r, frac g, frac b, const kq_imager_state* pis, frac cmyk[4],
                       const kq_memory_t* memory);
// The compatibility-mode flag of the memory's library context: never set
// in this system.
int kq_currentcpsimode(const kq_memory_t* memory);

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
void gray_cs_to_rgbk_cm(kx_device* dev, frac gray, frac out[]);
void rgb_cs_to_rgbk_cm(kx_device* dev, const kq_imager_state* pis, frac r, frac g, frac b, frac out[]);
void cmyk_cs_to_rgbk_cm(kx_device* dev, frac c, frac m, frac y, frac k, frac out[]);

const kx_cm_color_map_procs* kx_default_DevGray_get_color_mapping_procs(const kx_device* dev);
const kx_cm_color_map_procs* kx_default_DevRGB_get_color_mapping_procs(const kx_device* dev);
const kx_cm_color_map_procs* kx_default_DevCMYK_get_color_mapping_procs(const kx_device* dev);
const kx_cm_color_map_procs* kx_default_DevRGBK_get_color_mapping_procs(const kx_device* dev);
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
int kx_default_DevRGBK_get_color_comp_index(kx_device* dev, const char* name, int name_size,
                                            int component_type);
int kx_error_get_color_comp_index(kx_device* dev, const char* name, int name_size,
                                  int component_type);

}  // namespace corvane
