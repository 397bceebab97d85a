// The default colour-model mappings.  Conversions between models here do not
// consult a graphics state: CMYK from RGB takes full black generation and
// undercolour removal, gray from RGB the 30/59/11 luminance weights.
#include "base/color/cmap_procs.h"

#include <cstring>

#include "base/core/diag.h"
#include "base/core/lib_ctx.h"
#include "base/device/device.h"

namespace corvane {
namespace {

frac clamp_frac(int v) { return static_cast<frac>(v < 0 ? 0 : v > frac_1 ? frac_1 : v); }

frac luminance(frac r, frac g, frac b) {
    return static_cast<frac>((r * 30 + g * 59 + b * 11 + 50) / 100);
}

bool name_is(const char* name, int size, const char* want) {
    const std::size_t n = std::strlen(want);
    return size >= 0 && static_cast<std::size_t>(size) == n && std::memcmp(name, want, n) == 0;
}

}  // namespace

void gray_cs_to_gray_cm(kx_device*, frac gray, frac out[]) { out[0] = gray; }

void rgb_cs_to_rgb_cm(kx_device*, const kq_imager_state*, frac r, frac g, frac b, frac out[]) {
    out[0] = r;
    out[1] = g;
    out[2] = b;
}

void cmyk_cs_to_cmyk_cm(kx_device*, frac c, frac m, frac y, frac k, frac out[]) {
    out[0] = c;
    out[1] = m;
    out[2] = y;
    out[3] = k;
}

void rgb_cs_to_gray_cm(kx_device*, const kq_imager_state*, frac r, frac g, frac b, frac out[]) {
    out[0] = luminance(r, g, b);
}

void cmyk_cs_to_gray_cm(kx_device*, frac c, frac m, frac y, frac k, frac out[]) {
    out[0] = clamp_frac(frac_1 - (luminance(c, m, y) + k));
}

void gray_cs_to_rgb_cm(kx_device*, frac gray, frac out[]) { out[0] = out[1] = out[2] = gray; }

void cmyk_cs_to_rgb_cm(kx_device*, frac c, frac m, frac y, frac k, frac out[]) {
    out[0] = clamp_frac(frac_1 - (c + k));
    out[1] = clamp_frac(frac_1 - (m + k));
    out[2] = clamp_frac(frac_1 - (y + k));
}

void gray_cs_to_cmyk_cm(kx_device*, frac gray, frac out[]) {
    out[0] = out[1] = out[2] = 0;
    out[3] = static_cast<frac>(frac_1 - gray);
}

void rgb_cs_to_cmyk_cm(kx_device*, const kq_imager_state*, frac r, frac g, frac b, frac out[]) {
    const int c = frac_1 - r, m = frac_1 - g, y = frac_1 - b;
    int k = c < m ? c : m;
    if (y < k) k = y;
    out[0] = static_cast<frac>(c - k);
    out[1] = static_cast<frac>(m - k);
    out[2] = static_cast<frac>(y - k);
    out[3] = static_cast<frac>(k);
}

const kx_cm_color_map_procs DeviceGray_procs = {
    .map_gray = gray_cs_to_gray_cm,
    .map_rgb = rgb_cs_to_gray_cm,
    .map_cmyk = cmyk_cs_to_gray_cm,
};
const kx_cm_color_map_procs DeviceRGB_procs = {
    .map_gray = gray_cs_to_rgb_cm,
    .map_rgb = rgb_cs_to_rgb_cm,
    .map_cmyk = cmyk_cs_to_rgb_cm,
};
const kx_cm_color_map_procs DeviceCMYK_procs = {
    .map_gray = gray_cs_to_cmyk_cm,
    .map_rgb = rgb_cs_to_cmyk_cm,
    .map_cmyk = cmyk_cs_to_cmyk_cm,
};

const kx_cm_color_map_procs* kx_default_DevGray_get_color_mapping_procs(const kx_device*) {
    return &DeviceGray_procs;
}
const kx_cm_color_map_procs* kx_default_DevRGB_get_color_mapping_procs(const kx_device*) {
    return &DeviceRGB_procs;
}
const kx_cm_color_map_procs* kx_default_DevCMYK_get_color_mapping_procs(const kx_device*) {
    return &DeviceCMYK_procs;
}

const kx_cm_color_map_procs* kx_error_get_color_mapping_procs(const kx_device* dev) {
    emprintf_program_ident(dev->memory, kq_program_name(), kq_revision_number());
    errprintf(dev->memory, "No get_color_mapping_procs proc defined for device '%s'\n",
              dev->name ? dev->name : "");
    switch (dev->color_info.num_components) {
    case 1: return &DeviceGray_procs;
    case 3: return &DeviceRGB_procs;
    default: return &DeviceCMYK_procs;
    }
}

int kx_default_DevGray_get_color_comp_index(kx_device*, const char* name, int size, int) {
    return name_is(name, size, "Gray") || name_is(name, size, "Grey") ? 0 : -1;
}

int kx_default_DevRGB_get_color_comp_index(kx_device*, const char* name, int size, int) {
    if (name_is(name, size, "Red")) return 0;
    if (name_is(name, size, "Green")) return 1;
    if (name_is(name, size, "Blue")) return 2;
    return -1;
}

int kx_default_DevCMYK_get_color_comp_index(kx_device*, const char* name, int size, int) {
    if (name_is(name, size, "Cyan")) return 0;
    if (name_is(name, size, "Magenta")) return 1;
    if (name_is(name, size, "Yellow")) return 2;
    if (name_is(name, size, "Black")) return 3;
    return -1;
}

int kx_error_get_color_comp_index(kx_device*, const char*, int, int) { return -1; }

}  // namespace corvane
