// The colour-model tables and the conversions between gray, RGB and CMYK.
#include "base/color/cmap_procs.h"

#include <cstring>

#include "base/core/diag.h"
#include "base/core/lib_ctx.h"
#include "base/color/transfer_map.h"
#include "base/device/device.h"
#include "base/state/imager_state.h"

namespace corvane {
namespace {

// Takes an int because the sums and differences of two fracs can leave the range of a frac before
// they are clamped.
frac clamp_frac(int v) { return static_cast<frac>(v < 0 ? 0 : v > frac_1 ? frac_1 : v); }

// The lengths must agree before any bytes are compared, so name needs no terminating zero and a
// prefix such as "Re" does not match "Red". A negative size matches nothing; without that test the
// cast would turn it into a huge length.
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

// Weak, so a strong definition elsewhere in the program replaces it at link time. Without one the
// mode is off and the conversions below take their plain subtractive branches.
__attribute__((weak)) int kq_currentcpsimode(const kq_memory_t*) { return 0; }

// The weights add up to 100 and the 50 rounds to nearest, so equal components v give (100v + 50) /
// 100 = v and a neutral colour keeps its exact value.
frac color_rgb_to_gray(frac r, frac g, frac b, const kq_imager_state*) {
    return static_cast<frac>((r * 30 + g * 59 + b * 11 + 50) / 100);
}

// Weights the three inks as if they were RGB, then takes that and the black away from white,
// stopping at 0. With c = m = y = 0.25 and k = 0.5 the gray is 0.5 - 0.25 = 0.25.
frac color_cmyk_to_gray(frac c, frac m, frac y, frac k, const kq_imager_state* pis) {
    const int g = color_rgb_to_gray(c, m, y, pis);
    const int n = frac_1 - k;
    return static_cast<frac>(g <= n ? n - g : 0);
}

void color_cmyk_to_rgb(frac c, frac m, frac y, frac k, const kq_imager_state*, frac rgb[3],
                       const kq_memory_t* memory) {
    const frac in[3] = {c, m, y};
    // No black and full black are handled first because their results are exact in both modes and
    // need no product or clamping.
    if (k == 0) {
        for (int i = 0; i < 3; ++i) rgb[i] = static_cast<frac>(frac_1 - in[i]);
        return;
    }
    if (k == frac_1) {
        rgb[0] = rgb[1] = rgb[2] = 0;
        return;
    }
    const int not_k = frac_1 - k;
    // In this mode the ink and the black multiply: c = 0.5 with k = 0.5 leaves 0.5 * 0.5 = 0.25 of
    // red. The subtraction further down gives 0 for the same colour.
    if (kq_currentcpsimode(memory)) {
        for (int i = 0; i < 3; ++i) {
            const std::uint32_t p = static_cast<std::uint32_t>(frac_1 - in[i]) * static_cast<std::uint32_t>(not_k);
            // The shifts stand in for a division: p / 2^15 plus a correction of p / 2^27 is about
            // p / 32760, which brings the product of two fracs back to the scale of one.
            rgb[i] = static_cast<frac>(((p >> 3) + (p >> 15) + 1) >> 12);
        }
        return;
    }
    for (int i = 0; i < 3; ++i) rgb[i] = static_cast<frac>(in[i] > not_k ? 0 : not_k - in[i]);
}

void color_rgb_to_cmyk(frac r, frac g, frac b, const kq_imager_state* pis, frac cmyk[4],
                       const kq_memory_t* memory) {
    int c = frac_1 - r, m = frac_1 - g, y = frac_1 - b;
    // The common part of the three inks, which is the amount that black could replace.
    const int k = c < m ? (c < y ? c : y) : (m < y ? m : y);
    int bg, ucr;
    // With a state, a missing map counts as 0, so no black is added or no colour is removed.
    // Without a state, the full common part moves to black.
    if (pis) {
        bg = pis->black_generation ? kx_map_color_frac(pis->black_generation, static_cast<frac>(k)) : 0;
        ucr = pis->undercolor_removal ? kx_map_color_frac(pis->undercolor_removal, static_cast<frac>(k)) : 0;
    } else {
        bg = ucr = k;
    }
    // Full removal leaves no colour. Handling it here also keeps a in the branch below from being
    // zero when it is used as a divisor.
    if (ucr == frac_1) {
        c = m = y = 0;
    } else if (ucr != 0) {
        if (kq_currentcpsimode(memory)) {
            const float a = static_cast<float>(frac_1 - ucr) / frac_1;
            const frac in[3] = {r, g, b};
            int* out[3] = {&c, &m, &y};
            for (int i = 0; i < 3; ++i) {
                // Divides by what remains after removal instead of subtracting. With ucr = 0.5 and
                // r = 0.25, cyan is 1 - 0.25 / 0.5 = 0.5, where plain subtraction gives 0.75 - 0.5
                // = 0.25. Components brighter than a go negative and are cut to 0.
                const float v = frac_1 - in[i] / a;
                *out[i] = v < 0 ? 0 : v >= frac_1 ? frac_1 : static_cast<int>(v);
            }
        } else {
            c = clamp_frac(c - ucr);
            m = clamp_frac(m - ucr);
            y = clamp_frac(y - ucr);
        }
    }
    cmyk[0] = static_cast<frac>(c);
    cmyk[1] = static_cast<frac>(m);
    cmyk[2] = static_cast<frac>(y);
    cmyk[3] = static_cast<frac>(bg);
}

void rgb_cs_to_gray_cm(kx_device*, const kq_imager_state* pis, frac r, frac g, frac b, frac out[]) {
    out[0] = color_rgb_to_gray(r, g, b, pis);
}

void cmyk_cs_to_gray_cm(kx_device*, frac c, frac m, frac y, frac k, frac out[]) {
    out[0] = color_cmyk_to_gray(c, m, y, k, nullptr);
}

void gray_cs_to_rgb_cm(kx_device*, frac gray, frac out[]) { out[0] = out[1] = out[2] = gray; }

// A null device passes null memory on to the mode query. The result is written straight into out,
// which needs room for three components.
void cmyk_cs_to_rgb_cm(kx_device* dev, frac c, frac m, frac y, frac k, frac out[]) {
    color_cmyk_to_rgb(c, m, y, k, nullptr, out, dev ? dev->memory : nullptr);
}

// Neutral colours use black ink only, and the value is inverted because ink darkens where gray
// lightens.
void gray_cs_to_cmyk_cm(kx_device*, frac gray, frac out[]) {
    out[0] = out[1] = out[2] = 0;
    out[3] = static_cast<frac>(frac_1 - gray);
}

void rgb_cs_to_cmyk_cm(kx_device* dev, const kq_imager_state* pis, frac r, frac g, frac b, frac out[]) {
    if (pis) {
        color_rgb_to_cmyk(r, g, b, pis, out, dev ? dev->memory : nullptr);
        return;
    }
    // Without a state, the whole common part goes to black by exact integer steps. RGB (0.75, 0.5,
    // 0.25) gives inks (0.25, 0.5, 0.75) with k = 0.25, so the result is (0, 0.25, 0.5, 0.25).
    const int c = frac_1 - r, m = frac_1 - g, y = frac_1 - b;
    int k = c < m ? c : m;
    if (y < k) k = y;
    out[0] = static_cast<frac>(c - k);
    out[1] = static_cast<frac>(m - k);
    out[2] = static_cast<frac>(y - k);
    out[3] = static_cast<frac>(k);
}

// The fourth component carries the gray value itself, not an amount of ink, so it is not inverted
// as in the CMYK case.
void gray_cs_to_rgbk_cm(kx_device*, frac gray, frac out[]) {
    out[0] = out[1] = out[2] = 0;
    out[3] = gray;
}

void rgb_cs_to_rgbk_cm(kx_device*, const kq_imager_state*, frac r, frac g, frac b, frac out[]) {
    // Only an exact neutral goes to the fourth component. In every other colour that component is
    // 0, so the two groups are never mixed.
    if (r == g && g == b) {
        out[0] = out[1] = out[2] = 0;
        out[3] = r;
    } else {
        out[0] = r;
        out[1] = g;
        out[2] = b;
        out[3] = 0;
    }
}

void cmyk_cs_to_rgbk_cm(kx_device* dev, frac c, frac m, frac y, frac k, frac out[]) {
    // Black ink alone is a neutral, so its complement goes directly to the fourth component and
    // skips the rounding of the RGB conversion.
    if (c == 0 && m == 0 && y == 0) {
        out[0] = out[1] = out[2] = 0;
        out[3] = static_cast<frac>(frac_1 - k);
        return;
    }
    frac rgb[3];
    color_cmyk_to_rgb(c, m, y, k, nullptr, rgb, dev ? dev->memory : nullptr);
    rgb_cs_to_rgbk_cm(dev, nullptr, rgb[0], rgb[1], rgb[2], out);
}

// These tables are constant and last for the whole program, so the pointers returned by the
// functions below stay valid and must not be freed.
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

const kx_cm_color_map_procs DeviceRGBK_procs = {
    .map_gray = gray_cs_to_rgbk_cm,
    .map_rgb = rgb_cs_to_rgbk_cm,
    .map_cmyk = cmyk_cs_to_rgbk_cm,
};

const kx_cm_color_map_procs* kx_default_DevRGBK_get_color_mapping_procs(const kx_device*) {
    return &DeviceRGBK_procs;
}

const kx_cm_color_map_procs* kx_default_DevGray_get_color_mapping_procs(const kx_device*) {
    return &DeviceGray_procs;
}
const kx_cm_color_map_procs* kx_default_DevRGB_get_color_mapping_procs(const kx_device*) {
    return &DeviceRGB_procs;
}
const kx_cm_color_map_procs* kx_default_DevCMYK_get_color_mapping_procs(const kx_device*) {
    return &DeviceCMYK_procs;
}

// Reports the problem and still returns a usable table, chosen by the number of components. Counts
// other than 1 and 3 get the CMYK table, which writes four values. The device itself must not be
// null.
const kx_cm_color_map_procs* kx_error_get_color_mapping_procs(const kx_device* dev) {
    // A prototype has no memory: use the process-wide error output then.
    const char* name = dev->name ? dev->name : "";
    if (dev->memory) {
        emprintf_program_ident(dev->memory, kq_program_name(), kq_revision_number());
        errprintf(dev->memory, "No get_color_mapping_procs proc defined for device '%s'\n", name);
    } else {
        eprintf_program_ident(kq_program_name(), kq_revision_number());
        errprintf_nomem("No get_color_mapping_procs proc defined for device '%s'\n", name);
    }
    switch (dev->color_info.num_components) {
    case 1: return &DeviceGray_procs;
    case 3: return &DeviceRGB_procs;
    default: return &DeviceCMYK_procs;
    }
}

// Both spellings map to component 0. As in the other lookups here, -1 means that the name is not a
// component, and case matters.
int kx_default_DevGray_get_color_comp_index(kx_device*, const char* name, int size, int) {
    return name_is(name, size, "Gray") || name_is(name, size, "Grey") ? 0 : -1;
}

int kx_default_DevRGB_get_color_comp_index(kx_device*, const char* name, int size, int) {
    if (name_is(name, size, "Red")) return 0;
    if (name_is(name, size, "Green")) return 1;
    if (name_is(name, size, "Blue")) return 2;
    return -1;
}

// The indexes match the positions in out[] that the CMYK conversions write, so the two have to
// change together.
int kx_default_DevCMYK_get_color_comp_index(kx_device*, const char* name, int size, int) {
    if (name_is(name, size, "Cyan")) return 0;
    if (name_is(name, size, "Magenta")) return 1;
    if (name_is(name, size, "Yellow")) return 2;
    if (name_is(name, size, "Black")) return 3;
    return -1;
}

int kx_default_DevRGBK_get_color_comp_index(kx_device*, const char* name, int size, int) {
    if (name_is(name, size, "Red")) return 0;
    if (name_is(name, size, "Green")) return 1;
    if (name_is(name, size, "Blue")) return 2;
    if (name_is(name, size, "Black")) return 3;
    return -1;
}

// Gives "not found" for every name, so callers need no null check for a device without named
// components.
int kx_error_get_color_comp_index(kx_device*, const char*, int, int) { return -1; }

}  // namespace corvane
