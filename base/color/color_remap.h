// Colour mapping: from the current client colour to a device colour.  A
// space's remap procedure hands fractions to the imager state's mapping set
// (`cmap_many` encodes colour indices, `cmap_few` halftones), which maps them
// through the device's colour model and the transfer functions and either
// encodes a pure colour or renders halftone levels.
#pragma once

#include "base/color/color_encode.h"
#include "base/color/icc_manager_cspace.h"

namespace corvane {

struct kx_device;
struct kx_device_color;
struct kq_imager_state;
struct kq_state;

// The mapping set of an imager state: seven operations, each leaving its
// result in the given device colour.  Components are fractions; `select`
// picks the halftone phase (0 fill, 1 source).
struct kx_color_map_procs {
    void (*map_gray)(frac gray, kx_device_color* pdc, const kq_imager_state* pis, kx_device* dev,
                     int select);
    void (*map_rgb)(frac r, frac g, frac b, kx_device_color* pdc, const kq_imager_state* pis,
                    kx_device* dev, int select);
    void (*map_cmyk)(frac c, frac m, frac y, frac k, kx_device_color* pdc,
                     const kq_imager_state* pis, kx_device* dev, int select);
    void (*map_rgb_alpha)(frac r, frac g, frac b, frac alpha, kx_device_color* pdc,
                          const kq_imager_state* pis, kx_device* dev, int select);
    void (*map_separation)(frac tint, kx_device_color* pdc, const kq_imager_state* pis,
                           kx_device* dev, int select);
    void (*map_devicen)(const frac* pcc, kx_device_color* pdc, const kq_imager_state* pis,
                        kx_device* dev, int select);
    bool (*is_halftoned)(const kq_imager_state* pis, const kx_device* dev);
};

extern const kx_color_map_procs cmap_many;   // direct: encodes colour indices
extern const kx_color_map_procs cmap_few;    // halftoned
extern const kx_color_map_procs cmap_procs_default;   // the same as cmap_many

// Float to frac: below 0 gives 0, 1 or more 32760, else int((v + 1/65520) * 32760).
frac kx_unit_frac(float v);

// Remaps the state's current client colour into its current device colour;
// then redoes the overprint set-up when the effective overprint mode is 1.
// 0 or a negative error; a halftone that cannot be rendered is an error
// (the mapping procedures themselves return nothing).
int kx_remap_color(kq_state* pgs);

int kx_default_remap_color(const kq_client_color* pcc, const kq_color_space* pcs,
                           kx_device_color* pdc, const kq_imager_state* pis, kx_device* dev,
                           int select);
int kx_concretize_DeviceGray(const kq_client_color* pcc, const kq_color_space* pcs, frac* pconc,
                             const kq_imager_state* pis, kx_device* dev);
int kx_concretize_DeviceRGB(const kq_client_color* pcc, const kq_color_space* pcs, frac* pconc,
                            const kq_imager_state* pis, kx_device* dev);
int kx_concretize_DeviceCMYK(const kq_client_color* pcc, const kq_color_space* pcs, frac* pconc,
                             const kq_imager_state* pis, kx_device* dev);
int kx_remap_DeviceGray(const kq_client_color* pcc, const kq_color_space* pcs, kx_device_color* pdc,
                        const kq_imager_state* pis, kx_device* dev, int select);
int kx_remap_DeviceRGB(const kq_client_color* pcc, const kq_color_space* pcs, kx_device_color* pdc,
                       const kq_imager_state* pis, kx_device* dev, int select);
int kx_remap_DeviceCMYK(const kq_client_color* pcc, const kq_color_space* pcs, kx_device_color* pdc,
                        const kq_imager_state* pis, kx_device* dev, int select);
int kx_remap_concrete_DGray(const frac* pconc, const kq_color_space* pcs, kx_device_color* pdc,
                            const kq_imager_state* pis, kx_device* dev, int select);
int kx_remap_concrete_DRGB(const frac* pconc, const kq_color_space* pcs, kx_device_color* pdc,
                           const kq_imager_state* pis, kx_device* dev, int select);
int kx_remap_concrete_DCMYK(const frac* pconc, const kq_color_space* pcs, kx_device_color* pdc,
                            const kq_imager_state* pis, kx_device* dev, int select);

// The mapping set the state's hook chooses, and storing it as the current one.
const kx_color_map_procs* kx_get_cmap_procs(const kq_imager_state* pis, const kx_device* dev);
void kx_set_cmap_procs(kq_imager_state* pis, const kx_device* dev);
// cmap_few for devices of at most 31 levels per component, else cmap_many.
const kx_color_map_procs* kx_default_get_cmap_procs(const kq_imager_state* pis, const kx_device* dev);
bool kx_device_halftones(const kx_device* dev);

// Transfer and / or halftoning of colour values already in device
// components (image renderers).
void cmap_transfer_halftone(const kx_color_value* pconc, kx_device_color* pdc,
                            const kq_imager_state* pis, kx_device* dev, bool has_transfer,
                            bool has_halftone, int select);
int kx_device_uses_std_cmap_procs(kx_device* dev, const kq_imager_state* pis);
int devicen_has_cmyk(kx_device* dev);
int devicen_icc_cmyk(frac* pcc, const kq_imager_state* pis, kx_device* dev);

}  // namespace corvane
