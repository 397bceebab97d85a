// Colour encoding and decoding formulas.
#include "base/color/color_encode.h"

#include "base/color/cmap_procs.h"
#include "base/core/errors.h"
#include "base/device/device.h"

namespace corvane {

// Packs 16-bit component values into device colour indices and unpacks them again. The generic
// pair follows the shift, bit count and mask that dev->color_info gives for each component, while
// the gray, RGB, CMYK and palette formulas build in their own layouts. Narrow fields lose their
// low bits when packed, and the matching decoders stretch them back towards the 0..65535 range.
// Several functions do no packing themselves but forward to the device's map_rgb_color or
// map_color_rgb, so those entries must be set before the call. Nothing is remembered between
// calls.
kx_color_index kx_default_encode_color(kx_device* dev, const kx_color_value cv[]) {
    const kx_device_color_info& ci = dev->color_info;
    kx_color_index color = 0;
    for (int i = 0; i < ci.num_components && i < KX_DEVICE_COLOR_MAX_COMPONENTS; ++i) {
        const int bits = ci.comp_bits[i];
        const kx_color_index v = bits <= 16 ? cv[i] >> (16 - bits)
                                            : static_cast<kx_color_index>(cv[i]) << (bits - 16);
        // A shift of 64 or more would be undefined for a 64-bit index, so such a component adds
        // nothing to the result.
        color |= ci.comp_shift[i] < 64 ? v << ci.comp_shift[i] : 0;
    }
    return color;
}

int kx_default_decode_color(kx_device* dev, kx_color_index color, kx_color_value out[]) {
    const kx_device_color_info& ci = dev->color_info;
    for (int i = 0; i < ci.num_components && i < KX_DEVICE_COLOR_MAX_COMPONENTS; ++i) {
        const int bits = ci.comp_bits[i];
        // Zero bits would divide by zero in the widening below, and 64 or more would overflow the
        // shift that builds max.
        if (bits == 0 || bits >= 64) {
            out[i] = 0;
            continue;
        }
        // Widen from `bits` to 16 bits so that the largest field value
        // becomes 65535: c * (65535 / max) plus the top bits of c again.
        const std::uint64_t c = (color & ci.comp_mask[i]) >> ci.comp_shift[i];
        const std::uint64_t max = (std::uint64_t{1} << bits) - 1;
        // For 5 bits, max is 31, 65535 / 31 is 2114 and back is 4: field 31 gives 65534 + 1 =
        // 65535, and field 16 gives 33824 + 1 = 33825. Above 16 bits the quotient is 0 and back is
        // bits - 16, which leaves just the top 16 bits of the field.
        const int back = bits - (16 % bits);
        out[i] = static_cast<kx_color_value>(c * (65535 / max) + (back < 64 ? c >> back : 0));
    }
    return 0;
}

kx_color_index kx_error_encode_color(kx_device*, const kx_color_value[]) {
    return kx_no_color_index;
}

// Zeroes one entry more than the device has components, capped at the component maximum, so the
// caller's array needs room for that extra entry even though the call reports an error.
int kx_error_decode_color(kx_device* dev, kx_color_index, kx_color_value out[]) {
    int n = dev->color_info.num_components + 1;
    if (n > KX_DEVICE_COLOR_MAX_COMPONENTS) n = KX_DEVICE_COLOR_MAX_COMPONENTS;
    for (int i = 0; i < n; ++i) out[i] = 0;
    return kq_error_rangecheck;
}

// Keeps the top depth bits of the gray value, so it fits only linear gray whose levels fill the
// whole depth; at depth 8, 0x8000 becomes 0x80. From depth 16 up the value passes through
// unscaled.
kx_color_index kx_default_gray_fast_encode(kx_device* dev, const kx_color_value cv[]) {
    const int depth = dev->color_info.depth;
    return depth >= 16 ? kx_color_index{cv[0]} : kx_color_index{cv[0]} >> (16 - depth);
}

// Splits the input range into max_gray + 1 equal steps, which also works when the level count is
// no power of two. With max_gray 99, 0x8000 gives 100 * 32768 / 65536 = 50 and 65535 gives 99.
kx_color_index kx_default_gray_encode(kx_device* dev, const kx_color_value cv[]) {
    return (kx_color_index{dev->color_info.max_gray} + 1) * cv[0] / 65536;
}

// Repeats the gray value as red, green and blue, so a device that supplies just map_rgb_color can
// still encode gray.
kx_color_index kx_backwards_compatible_gray_encode(kx_device* dev, const kx_color_value cv[]) {
    const kx_color_value rgb[3] = {cv[0], cv[0], cv[0]};
    return dev->procs.map_rgb_color(dev, rgb);
}

// The weights add up to 100 and both divisions round to nearest. Full red with max_gray 255 gives
// a gray of 19661, then (19661 * 255 + 32767) / 65535 = 77.
kx_color_index kx_default_gray_map_rgb_color(kx_device* dev, const kx_color_value cv[]) {
    const std::uint64_t gray = (30u * cv[0] + 59u * cv[1] + 11u * cv[2] + 50u) / 100u;
    return (gray * dev->color_info.max_gray + 32767) / 65535;
}

int kx_default_gray_map_color_rgb(kx_device* dev, kx_color_index color, kx_color_value rgb[3]) {
    // A max_gray of 0 is replaced by 1 to avoid dividing by zero; an index above the maximum is
    // clamped to 65535 further down.
    const std::uint64_t max = dev->color_info.max_gray ? dev->color_info.max_gray : 1;
    const std::uint64_t v = color * 65535 / max;
    rgb[0] = rgb[1] = rgb[2] = static_cast<kx_color_value>(v > 65535 ? 65535 : v);
    return 0;
}

// ORing the components makes the result white as soon as one of them reaches 0x8000. Only
// num_components entries are read, so a one-component device may pass a one-entry array.
kx_color_index kx_default_w_b_map_rgb_color(kx_device* dev, const kx_color_value cv[]) {
    unsigned all = 0;
    for (int i = 0; i < dev->color_info.num_components && i < KX_DEVICE_COLOR_MAX_COMPONENTS; ++i)
        all |= cv[i];
    return (all & 0x8000) ? 1 : 0;
}

int kx_default_w_b_map_color_rgb(kx_device*, kx_color_index color, kx_color_value rgb[3]) {
    // Relies on the index being 0 or 1: 0 - 1 wraps to all ones, which the cast cuts to 65535.
    rgb[0] = rgb[1] = rgb[2] = static_cast<kx_color_value>(0 - color);
    return 0;
}

kx_color_index kx_default_rgb_map_rgb_color(kx_device* dev, const kx_color_value cv[]) {
    const int depth = dev->color_info.depth;
    if (depth == 24)
        return static_cast<kx_color_index>(cv[0] >> 8u) << 16 | static_cast<kx_color_index>(cv[1] >> 8u) << 8 | (cv[2] >> 8u);
    // Bits left over by the division stay unused at the top: depth 16 gives three 5-bit fields in
    // the low 15 bits. A depth below 3 has no room for a field and encodes as 0.
    const int b = depth / 3;
    if (b == 0) return 0;
    const int drop = b <= 16 ? 16 - b : 0;
    return static_cast<kx_color_index>(cv[0] >> drop) << (2 * b) | static_cast<kx_color_index>(cv[1] >> drop) << b |
           (cv[2] >> drop);
}

int kx_default_rgb_map_color_rgb(kx_device* dev, kx_color_index color, kx_color_value rgb[3]) {
    const int depth = dev->color_info.depth;
    if (depth == 24) {
        // Multiplying by 257 repeats the byte in both halves, so 0x12 becomes 0x1212 and 0xff
        // becomes 0xffff.
        rgb[0] = static_cast<kx_color_value>(((color >> 16) & 0xff) * 257);
        rgb[1] = static_cast<kx_color_value>(((color >> 8) & 0xff) * 257);
        rgb[2] = static_cast<kx_color_value>((color & 0xff) * 257);
        return 0;
    }
    const int b = depth / 3;
    if (b == 0 || b > 16) {
        rgb[0] = rgb[1] = rgb[2] = 0;
        return 0;
    }
    // Scaling by 65535 / max after the multiplication keeps the end points exact; a 4-bit field of
    // 3 gives 3 * 65535 / 15 = 0x3333.
    const std::uint64_t max = (std::uint64_t{1} << b) - 1;
    for (int i = 0; i < 3; ++i)
        rgb[i] = static_cast<kx_color_value>(((color >> ((2 - i) * b)) & max) * 65535 / max);
    return 0;
}

// Takes the top bit of each component, cyan in bit 3 down to black in bit 0: {0x8000, 0x7fff,
// 0xffff, 0} gives binary 1010.
kx_color_index cmyk_1bit_map_cmyk_color(kx_device*, const kx_color_value cv[]) {
    return (cv[0] >> 15) << 3 | (cv[1] >> 15) << 2 | (cv[2] >> 15) << 1 | (cv[3] >> 15);
}

int cmyk_1bit_map_color_rgb(kx_device*, kx_color_index color, kx_color_value rgb[3]) {
    // Black overrides the other three inks, so their bits are not looked at.
    if (color & 1) {
        rgb[0] = rgb[1] = rgb[2] = 0;
        return 0;
    }
    rgb[0] = (color & 8) ? 0 : 65535;
    rgb[1] = (color & 4) ? 0 : 65535;
    rgb[2] = (color & 2) ? 0 : 65535;
    return 0;
}

kx_color_index cmyk_8bit_map_cmyk_color(kx_device*, const kx_color_value cv[]) {
    return static_cast<kx_color_index>(cv[0] >> 8u) << 24 | static_cast<kx_color_index>(cv[1] >> 8u) << 16 |
           static_cast<kx_color_index>(cv[2] >> 8u) << 8 | (cv[3] >> 8u);
}

int cmyk_8bit_map_color_rgb(kx_device*, kx_color_index color, kx_color_value rgb[3]) {
    const int c = static_cast<int>((color >> 24) & 0xff), m = static_cast<int>((color >> 16) & 0xff);
    const int y = static_cast<int>((color >> 8) & 0xff), k = static_cast<int>(color & 0xff);
    auto one = [k](int v) {
        // Ink and black together can exceed 255, hence the clamp. With k = 0x40, an ink of 0x10
        // leaves 175 and an ink of 0xff leaves 0.
        const int r = 255 - k - v;
        return static_cast<kx_color_value>((r < 0 ? 0 : r) * 257);
    };
    rgb[0] = one(c);
    rgb[1] = one(m);
    rgb[2] = one(y);
    return 0;
}

kx_color_index kx_default_map_cmyk_color(kx_device* dev, const kx_color_value cv[]) {
    frac rgb[3];
    color_cmyk_to_rgb(cv2frac(cv[0]), cv2frac(cv[1]), cv2frac(cv[2]), cv2frac(cv[3]), nullptr, rgb,
                      dev->memory);
    const kx_color_value out[3] = {frac2cv(rgb[0]), frac2cv(rgb[1]), frac2cv(rgb[2])};
    return dev->procs.map_rgb_color(dev, out);
}

// Opposite polarity to kx_default_w_b_map_rgb_color: one component at 0x8000 or above is enough
// for index 0, and 1 is returned only when all are darker.
kx_color_index kx_default_b_w_map_rgb_color(kx_device* dev, const kx_color_value cv[]) {
    for (int i = 0; i < dev->color_info.num_components && i < KX_DEVICE_COLOR_MAX_COMPONENTS; ++i)
        if (cv[i] & 0x8000) return 0;
    return 1;
}

int kx_default_b_w_map_color_rgb(kx_device*, kx_color_index color, kx_color_value rgb[3]) {
    rgb[0] = rgb[1] = rgb[2] = color ? 0 : 65535;
    return 0;
}

kx_color_index kx_default_8bit_map_gray_color(kx_device*, const kx_color_value cv[]) {
    return cv[0] >> 8;
}

int kx_default_8bit_map_color_gray(kx_device*, kx_color_index color, kx_color_value gray[1]) {
    gray[0] = static_cast<kx_color_value>((color & 0xff) * 65535 / 255);
    return 0;
}

int cmyk_1bit_map_color_cmyk(kx_device*, kx_color_index color, kx_color_value cmyk[4]) {
    for (int i = 0; i < 4; ++i) cmyk[i] = (color >> (3 - i)) & 1 ? 65535 : 0;
    return 0;
}

int cmyk_8bit_map_color_cmyk(kx_device*, kx_color_index color, kx_color_value cmyk[4]) {
    for (int i = 0; i < 4; ++i) cmyk[i] = static_cast<kx_color_value>(((color >> (8 * (3 - i))) & 0xff) * 257);
    return 0;
}

kx_color_index cmyk_16bit_map_cmyk_color(kx_device*, const kx_color_value cv[]) {
    const kx_color_index c = kx_color_index{cv[0]} << 48 | kx_color_index{cv[1]} << 32 |
                             kx_color_index{cv[2]} << 16 | cv[3];
    // Without this step a legitimate colour could equal the reserved value and be taken for no
    // colour at all.
    return c == kx_no_color_index ? kx_no_color_index - 1 : c;
}

int cmyk_16bit_map_color_cmyk(kx_device*, kx_color_index color, kx_color_value cmyk[4]) {
    // The cast keeps the low 16 bits after each shift, so no mask is needed.
    for (int i = 0; i < 4; ++i) cmyk[i] = static_cast<kx_color_value>(color >> (16 * (3 - i)));
    return 0;
}

kx_color_index kx_default_map_rgb_alpha_color(kx_device* dev, kx_color_value r, kx_color_value g,
                                              kx_color_value b, kx_color_value) {
    const kx_color_value rgb[3] = {r, g, b};
    return dev->procs.map_rgb_color(dev, rgb);
}

int kx_default_map_color_rgb_alpha(kx_device* dev, kx_color_index color, kx_color_value rgba[4]) {
    // The encoder above drops alpha, so the index holds none and the maximum is reported;
    // map_color_rgb then fills the first three entries.
    rgba[3] = kx_max_color_value;
    return dev->procs.map_color_rgb(dev, color, rgba);
}

// ---- PC display palettes --------------------------------------------------------
// 4 bits: black, or one of the bright corners 9..15 (8 + red*4 + green*2 +
// blue, each component on or off).  8 bits: a 6x6x6 colour cube.

kx_color_index pc_4bit_map_rgb_color(kx_device*, const kx_color_value cv[]) {
    const kx_color_index i = (cv[0] >= 0x8000 ? 4 : 0) | (cv[1] >= 0x8000 ? 2 : 0) |
                             (cv[2] >= 0x8000 ? 1 : 0);
    // Adding 8 only to nonzero corners keeps black at 0 and puts white at 7 + 8 = 15.
    return i ? i + 8 : 0;
}

// Looks at the low three bits alone, so 7 and 15 both decode to white.
int pc_4bit_map_color_rgb(kx_device*, kx_color_index color, kx_color_value rgb[3]) {
    rgb[0] = (color & 4) ? 0xffff : 0;
    rgb[1] = (color & 2) ? 0xffff : 0;
    rgb[2] = (color & 1) ? 0xffff : 0;
    return 0;
}

kx_color_index pc_8bit_map_rgb_color(kx_device*, const kx_color_value cv[]) {
    // 10923 = 65536 / 6 rounded up: 0xffff falls in step 5.
    return static_cast<kx_color_index>(cv[0] / 10923) * 36 +
           static_cast<kx_color_index>(cv[1] / 10923) * 6 + cv[2] / 10923;
}

int pc_8bit_map_color_rgb(kx_device*, kx_color_index color, kx_color_value rgb[3]) {
    // Each ramp value falls back into its own step when encoded: 0x9999 / 10923 is 3. A value
    // between steps moves, as 0x8000 lands in step 2 and returns as 0x6666.
    static const kx_color_value ramp[6] = {0, 0x3333, 0x6666, 0x9999, 0xcccc, 0xffff};
    // The cube has 6 * 6 * 6 = 216 entries; a larger index would read past the ramp, so it decodes
    // to black.
    if (color >= 216) {
        rgb[0] = rgb[1] = rgb[2] = 0;
        return 0;
    }
    rgb[0] = ramp[color / 36];
    rgb[1] = ramp[(color / 6) % 6];
    rgb[2] = ramp[color % 6];
    return 0;
}

}  // namespace corvane
