// Completion of the colour procedures, the separability test and the
// linear component layout.
#include "base/device/device_color_defaults.h"

#include <bit>

#include "base/color/cmap_procs.h"
#include "base/color/color_encode.h"

namespace corvane {
namespace {

// The probes by which decoding checks that a device's colour mapping is
// (close to) the identity, and the tolerance: greater than -327, at most 326.
constexpr frac k_probe[4] = {8190, 10920, 24570, 4095};

// The difference is taken in int, so both bounds admit whole numbers from -326 to 326. A probe of
// 8190 therefore accepts 7864 to 8516.
bool within_tolerance(frac got, frac want) {
    const int d = got - want;
    return d > -327 && d <= 326;
}

// Runs one colour through the device's own map_rgb and compares the result channel by channel. It
// calls get_color_mapping_procs, so that slot must be filled first. The three probes lie further
// apart than the tolerance, so a mapping that swaps two channels fails as well.
bool rgb_mapping_is_identity(kx_device* dev) {
    const kx_cm_color_map_procs* cm = dev->procs.get_color_mapping_procs(dev);
    if (!cm || !cm->map_rgb) return false;
    frac out[KX_DEVICE_COLOR_MAX_COMPONENTS] = {};
    cm->map_rgb(dev, nullptr, k_probe[0], k_probe[1], k_probe[2], out);
    for (int i = 0; i < 3; ++i)
        if (!within_tolerance(out[i], k_probe[i])) return false;
    return true;
}

// Same test for four components. The fourth probe differs from the other three, so a mapping that
// moves part of the colour into or out of the last component is not taken for the identity.
bool cmyk_mapping_is_identity(kx_device* dev) {
    const kx_cm_color_map_procs* cm = dev->procs.get_color_mapping_procs(dev);
    if (!cm || !cm->map_cmyk) return false;
    frac out[KX_DEVICE_COLOR_MAX_COMPONENTS] = {};
    cm->map_cmyk(dev, k_probe[0], k_probe[1], k_probe[2], k_probe[3], out);
    for (int i = 0; i < 4; ++i)
        if (!within_tolerance(out[i], k_probe[i])) return false;
    return true;
}

// For 0 the subtraction wraps to all ones and the AND gives 0, so 0 passes; a power of two shares
// no bit with its predecessor.
bool is_zero_or_power_of_2(std::uint32_t v) { return (v & (v - 1)) == 0; }

// Rounds down: 256 gives 8, 255 gives 7. Zero is answered with 0.
int ilog2(std::uint32_t v) { return v ? 31 - std::countl_zero(v) : 0; }

}  // namespace

// A polarity the class declared is kept; the argument replaces the unknown value and nothing else.
void set_cinfo_polarity(kx_device* dev, int polarity) {
    if (dev->color_info.polarity == kx_cinfo_polarity_unknown) dev->color_info.polarity = polarity;
}

// Completes the slots in dependency order: the encoders, then the mapping, then decode_color,
// whose choice calls the mapping. An empty map_rgb_color or map_cmyk_color tells step 1 that the
// class has no such encoder, so neither may be given a default before this runs.
void kx_device_fill_in_color_procs(kx_device* dev) {
    kx_device_procs& p = dev->procs;
    kx_device_color_info& ci = dev->color_info;
    const int n = ci.num_components;
    const bool sep_lin_at_start = ci.separable_and_linear == kx_cinfo_sep_lin;

    // 1. encode_color from what the class supplied.
    if (!p.encode_color) {
        if (n == 1 && p.map_rgb_color) {
            set_cinfo_polarity(dev, kx_cinfo_polarity_additive);
            p.encode_color = kx_backwards_compatible_gray_encode;
        } else if (n == 1 && ci.depth != 0) {
            set_cinfo_polarity(dev, kx_cinfo_polarity_additive);
            ci.separable_and_linear = kx_cinfo_sep_lin;
            // The fast encoder is chosen when the gray range fills the whole pixel: depth 8 with
            // max_gray 255 qualifies, depth 8 with max_gray 15 takes the general one.
            p.encode_color = ci.max_gray == (std::uint32_t{1} << ci.depth) - 1
                                 ? kx_default_gray_fast_encode
                                 : kx_default_gray_encode;
        } else if (n == 3 && p.map_rgb_color) {
            set_cinfo_polarity(dev, kx_cinfo_polarity_additive);
            p.encode_color = p.map_rgb_color;
        } else if (n == 4 && p.map_cmyk_color) {
            set_cinfo_polarity(dev, kx_cinfo_polarity_subtractive);
            p.encode_color = p.map_cmyk_color;
        } else if (sep_lin_at_start) {
            p.encode_color = kx_default_encode_color;
        }
    }
    // Whatever encode_color now is, the legacy entry of the same model
    // answers the same.
    if (p.encode_color) {
        // This replaces even a map_rgb_color or map_cmyk_color the class supplied beside its own
        // encode_color.
        if (n == 3) p.map_rgb_color = p.encode_color;
        if (n == 4) p.map_cmyk_color = p.encode_color;
    }

    // 2. Whatever is still empty among the encoders.
    const bool sep_lin = ci.separable_and_linear == kx_cinfo_sep_lin;
    // The flag is read again because the gray branch above may have just set it; such a device
    // then gets kx_default_encode_color in its empty legacy slots.
    const dev_proc_encode_color fallback = sep_lin ? kx_default_encode_color : kx_error_encode_color;
    // A slot still empty here matched no branch of step 1, so the flag is not kx_cinfo_sep_lin and
    // encode_color becomes the error encoder.
    if (!p.encode_color) p.encode_color = fallback;
    if (!p.map_cmyk_color) p.map_cmyk_color = fallback;
    if (!p.map_rgb_color) p.map_rgb_color = fallback;

    // 3. Colour-model mapping and component names.
    switch (n) {
    case 1:
        // Step 1 settles an unknown polarity just where encode_color was empty. A class that
        // supplied encode_color and left the polarity unknown gets the error mapping here.
        if (!p.get_color_mapping_procs)
            p.get_color_mapping_procs = ci.polarity == kx_cinfo_polarity_additive
                                            ? kx_default_DevGray_get_color_mapping_procs
                                            : kx_error_get_color_mapping_procs;
        if (!p.get_color_comp_index) p.get_color_comp_index = kx_default_DevGray_get_color_comp_index;
        break;
    case 3:
        // Unlike the gray and CMYK cases, the component names are tied to the mapping: RGB names
        // are given along with the RGB mapping, not to a class that brought its own.
        if (!p.get_color_mapping_procs) {
            if (ci.polarity == kx_cinfo_polarity_additive) {
                p.get_color_mapping_procs = kx_default_DevRGB_get_color_mapping_procs;
                if (!p.get_color_comp_index)
                    p.get_color_comp_index = kx_default_DevRGB_get_color_comp_index;
            } else {
                p.get_color_mapping_procs = kx_error_get_color_mapping_procs;
                if (!p.get_color_comp_index) p.get_color_comp_index = kx_error_get_color_comp_index;
            }
        }
        break;
    case 4:
        if (!p.get_color_mapping_procs)
            p.get_color_mapping_procs = kx_default_DevCMYK_get_color_mapping_procs;
        if (!p.get_color_comp_index) p.get_color_comp_index = kx_default_DevCMYK_get_color_comp_index;
        break;
    default:
        if (!p.get_color_mapping_procs) {
            p.get_color_mapping_procs = kx_error_get_color_mapping_procs;
            if (!p.get_color_comp_index) p.get_color_comp_index = kx_error_get_color_comp_index;
        }
        break;
    }
    // A class that supplied its mapping but no component index still gets
    // an answer: "unknown" for every name.
    if (!p.get_color_comp_index) p.get_color_comp_index = kx_error_get_color_comp_index;

    // 4. decode_color (map_color_rgb was filled before the colour step).
    if (!p.decode_color) {
        // Tried before the separable case, so an additive RGB device with a near-identity mapping
        // decodes through map_color_rgb even when its fields could be unpacked directly.
        if (n == 3 && ci.polarity == kx_cinfo_polarity_additive && rgb_mapping_is_identity(dev)) {
            p.decode_color = p.map_color_rgb;
        } else if (ci.separable_and_linear == kx_cinfo_sep_lin) {
            p.decode_color = kx_default_decode_color;
        } else if (n == 1) {
            // Reached when the layout is not known to be separable. Any polarity other than
            // additive, unknown included, takes the subtractive decoder.
            p.decode_color = ci.gray_index != 0 ? kx_error_decode_color
                             : ci.polarity == kx_cinfo_polarity_additive
                                 ? kx_default_1_add_decode_color
                                 : kx_default_1_sub_decode_color;
        } else if (n == 4 && ci.polarity == kx_cinfo_polarity_subtractive &&
                   cmyk_mapping_is_identity(dev)) {
            p.decode_color = p.map_color_rgb == cmyk_1bit_map_color_rgb
                                 ? kx_1bit_cmyk_decode_color
                                 : kx_default_cmyk_decode_color;
        } else {
            p.decode_color = kx_error_decode_color;
        }
    }

    // 5. Overprint mode where it is plainly not CMYK.
    if (ci.opmode == -1 &&
        (n < 4 || ci.polarity == kx_cinfo_polarity_additive || ci.gray_index == kx_cinfo_no_gray_index))
        ci.opmode = 0;
}

// Finds the layout by experiment: it encodes each component alone at full value, then all the
// others without it, and reads shift, width and mask from the resulting bits. Every early return
// before the flag is set leaves color_info untouched, so the state stays unknown. encode_color
// must already be in place.
void check_device_separable(kx_device* dev) {
    kx_device_color_info& ci = dev->color_info;
    const dev_proc_encode_color encode = dev->procs.encode_color;
    if (ci.separable_and_linear != kx_cinfo_unknown_sep_lin || !encode) return;
    const int n = ci.num_components;
    if (n < 0 || n > KX_DEVICE_COLOR_MAX_COMPONENTS) return;
    // With no gray component gray_index is 255, which is never below n, so the gray levels go
    // unchecked. Otherwise they must cover the range exactly, as 256 does for max_gray 255.
    if (ci.gray_index < n && (ci.dither_grays == 0 || ci.dither_grays != ci.max_gray + 1)) return;
    if ((n > 1 || ci.gray_index != 0) &&
        (ci.dither_colors == 0 || ci.dither_colors != ci.max_color + 1))
        return;
    if (!is_zero_or_power_of_2(ci.dither_grays) || !is_zero_or_power_of_2(ci.dither_colors)) return;

    kx_color_value cv[KX_DEVICE_COLOR_MAX_COMPONENTS] = {};
    // Zero in every component must give pixel 0, or the bits seen below could not be credited to a
    // single component.
    if (encode(dev, cv) != 0) return;
    if (n == 0) {
        ci.separable_and_linear = kx_cinfo_sep_lin;
        return;
    }

    std::uint8_t shift[KX_DEVICE_COLOR_MAX_COMPONENTS], bits[KX_DEVICE_COLOR_MAX_COMPONENTS];
    kx_color_index mask[KX_DEVICE_COLOR_MAX_COMPONENTS];
    kx_color_index seen = 0;
    for (int i = 0; i < n; ++i) {
        // The previous round left nearly all entries at full value, so they are cleared again.
        for (int j = 0; j < n; ++j) cv[j] = 0;
        cv[i] = kx_max_color_value;
        const kx_color_index alone = encode(dev, cv);
        // A component must own at least one bit and share none with those before it. Rejecting 0
        // also keeps the shift below in range, since countr_zero of 0 is the full width.
        if (alone == 0 || (alone & seen) != 0) return;
        // The set bits must form one contiguous run.
        const int low = std::countr_zero(alone);
        const kx_color_index run = alone >> low;
        // Adding 1 to an unbroken run carries past its top: 3 & 4 is 0, while the gapped 5 & 6 is
        // 4 and fails.
        if ((run & (run + 1)) != 0) return;
        for (int j = 0; j < n; ++j) cv[j] = kx_max_color_value;
        cv[i] = 0;
        // The other components at full value must not carry into this one's bits.
        if ((encode(dev, cv) & alone) != 0) return;
        // Results stay in local arrays until every component has passed. A pixel of 0xff0000 gives
        // shift 16, 8 bits and mask 0xff0000.
        shift[i] = static_cast<std::uint8_t>(low);
        bits[i] = static_cast<std::uint8_t>(std::popcount(alone));
        mask[i] = alone;
        seen |= alone;
    }
    ci.separable_and_linear = kx_cinfo_sep_lin;
    for (int i = 0; i < n; ++i) {
        ci.comp_shift[i] = shift[i];
        ci.comp_bits[i] = bits[i];
        ci.comp_mask[i] = mask[i];
    }
    if (ci.dither_grays != 1) {
        for (int i = 0; i < n; ++i) {
            // The first component with as many levels as dither_grays becomes gray_index, 8 bits
            // matching 256; without a match the old index stays.
            if (bits[i] < 32 && (std::uint64_t{1} << bits[i]) == ci.dither_grays) {
                ci.gray_index = static_cast<std::uint8_t>(i);
                break;
            }
        }
    }
}

// Computes the layout from the declared ranges without calling the encoder, and leaves
// separable_and_linear as it is. Three components with maximum 255 get shifts 16, 8 and 0.
void set_linear_color_bits_mask_shift(kx_device* dev) {
    kx_device_color_info& ci = dev->color_info;
    const int n = ci.num_components;
    if (n <= 0 || n > KX_DEVICE_COLOR_MAX_COMPONENTS) return;
    auto width = [&ci](int i) {
        return ilog2((i == ci.gray_index ? ci.max_gray : ci.max_color) + 1);
    };
    ci.comp_shift[n - 1] = 0;
    // Runs backwards because each shift is the next component's shift plus this same next
    // position's place in the pixel, the last component sitting at bit 0.
    for (int i = n - 2; i >= 0; --i)
        ci.comp_shift[i] = static_cast<std::uint8_t>(ci.comp_shift[i + 1] + width(i));
    for (int i = 0; i < n; ++i) {
        const int w = width(i);
        ci.comp_bits[i] = static_cast<std::uint8_t>(w);
        const kx_color_index field = w >= 64 ? ~kx_color_index{0} : (kx_color_index{1} << w) - 1;
        // A component that starts at bit 64 or above lies outside the pixel index and gets an
        // empty mask, which also avoids an oversized shift.
        ci.comp_mask[i] = ci.comp_shift[i] < 64 ? field << ci.comp_shift[i] : 0;
    }
}

// Takes the first channel as the gray value, which relies on map_color_rgb giving equal channels
// for a gray device.
int kx_default_1_add_decode_color(kx_device* dev, kx_color_index color, kx_color_value out[]) {
    kx_color_value rgb[3];
    const int code = dev->procs.map_color_rgb(dev, color, rgb);
    out[0] = rgb[0];
    return code;
}

// As the additive decoder, but inverted: a first channel at full value decodes to 0.
int kx_default_1_sub_decode_color(kx_device* dev, kx_color_index color, kx_color_value out[]) {
    kx_color_value rgb[3];
    const int code = dev->procs.map_color_rgb(dev, color, rgb);
    out[0] = static_cast<kx_color_value>(kx_max_color_value - rgb[0]);
    return code;
}

// The four low bits are the components, first one highest: pixel 9 sets the first and the fourth
// to full value and the others to 0.
int kx_1bit_cmyk_decode_color(kx_device*, kx_color_index color, kx_color_value out[]) {
    out[0] = (color & 8) ? kx_max_color_value : 0;
    out[1] = (color & 4) ? kx_max_color_value : 0;
    out[2] = (color & 2) ? kx_max_color_value : 0;
    out[3] = (color & 1) ? kx_max_color_value : 0;
    return 0;
}

int kx_default_cmyk_decode_color(kx_device* dev, kx_color_index color, kx_color_value out[]) {
    // Tested on each call because check_device_separable may set the flag after this decoder was
    // installed.
    if (dev->color_info.separable_and_linear == kx_cinfo_sep_lin)
        return kx_default_decode_color(dev, color, out);
    kx_color_value rgb[3];
    const int code = dev->procs.map_color_rgb(dev, color, rgb);
    const kx_color_value c = static_cast<kx_color_value>(kx_max_color_value - rgb[0]);
    const kx_color_value m = static_cast<kx_color_value>(kx_max_color_value - rgb[1]);
    const kx_color_value y = static_cast<kx_color_value>(kx_max_color_value - rgb[2]);
    // The smallest of the three complements moves into the fourth component. Complements 50, 80
    // and 60 give k 50 and the output 0, 30, 10, 50, so at least one of the first three is 0.
    kx_color_value k = c < m ? c : m;
    if (y < k) k = y;
    out[0] = static_cast<kx_color_value>(c - k);
    out[1] = static_cast<kx_color_value>(m - k);
    out[2] = static_cast<kx_color_value>(y - k);
    out[3] = k;
    return code;
}

}  // namespace corvane
