// Blend modes, compositing, knockout and shape operations, soft-mask
// conversions.  All arithmetic is integer; products that can exceed 32 bits
// are formed in 64 bits, and right shifts of negative values round toward
// minus infinity.
#include "base/transparency/blend.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "base/color/cmm_lcms.h"
#include "base/color/icc_link_cache.h"
#include "base/core/diag.h"
#include "base/core/errors.h"

namespace corvane {

namespace {

// x(1 - x) for a backdrop byte x in 0-255, with x(255 - x)/255 scaled by 65536/255. Soft light
// multiplies an entry by a factor of 0-255 and shifts right by 16, which lands back on the byte
// scale. For x = 128 the entry is 16384, and a factor of 255 gives 64 after rounding.
constexpr std::uint32_t sq_diff_entry(int x) {
    const double v = (x - x * static_cast<double>(x) / 255) * 65536 / 255 + 0.5;
    return static_cast<std::uint32_t>(v);   // v >= 0.5: truncation is the floor
}

// The struct is there because a function cannot return a bare array. Being constexpr, the whole
// table is worked out by the compiler, and no floating point runs when pixels are blended.
constexpr auto make_sq_diff() {
    struct table {
        std::uint32_t v[256];
    } t{};
    for (int x = 0; x < 256; ++x) t.v[x] = sq_diff_entry(x);
    return t;
}

constexpr auto sq_diff_table = make_sq_diff();
// These pin the rounding of the first entries, the equal pair at the middle and the zero at the
// end. A changed formula or rounding stops the build instead of shifting soft-light output by a
// step.
static_assert(sq_diff_table.v[1] == 256 && sq_diff_table.v[2] == 510 && sq_diff_table.v[3] == 762);
static_assert(sq_diff_table.v[127] == 16384 && sq_diff_table.v[128] == 16384 && sq_diff_table.v[255] == 0);

// y + ((c - y) * scale + 0x8000) >> 16.
inline int rescale(std::int64_t c, std::int64_t y, std::int64_t scale) { return static_cast<int>(y + (((c - y) * scale + 0x8000) >> 16)); }

// One bit test for both directions, valid only for v in -256 to 511: there bit 8 is set for 256 to
// 511 and, in two's complement, for -256 to -1. A value such as 512 would pass as in range, so
// callers must keep sums within one byte range of 0-255.
bool out_of_byte(int v) { return (v & 0x100) != 0; }

// Takes the caller's file and line so that the message points at the blend function that met the
// mode, not at this helper. It only reports; the caller still has to produce a pixel.
void report_mode(const char* file, int line, const char* who, int blend_mode) {
    lprintf_file_and_line(file, line);
    errprintf_nomem("%s: blend mode %d not implemented\n", who, blend_mode);
}

}  // namespace

// The exported plain array, filled from the constexpr table eight entries at a time. Its
// initialisers are constants, so it can be read even during static initialisation elsewhere.
const std::uint32_t art_blend_sq_diff_8[256] = {
#define SQ8(i) sq_diff_table.v[i], sq_diff_table.v[i + 1], sq_diff_table.v[i + 2], sq_diff_table.v[i + 3], \
               sq_diff_table.v[i + 4], sq_diff_table.v[i + 5], sq_diff_table.v[i + 6], sq_diff_table.v[i + 7]
    SQ8(0),   SQ8(8),   SQ8(16),  SQ8(24),  SQ8(32),  SQ8(40),  SQ8(48),  SQ8(56),
    SQ8(64),  SQ8(72),  SQ8(80),  SQ8(88),  SQ8(96),  SQ8(104), SQ8(112), SQ8(120),
    SQ8(128), SQ8(136), SQ8(144), SQ8(152), SQ8(160), SQ8(168), SQ8(176), SQ8(184),
    SQ8(192), SQ8(200), SQ8(208), SQ8(216), SQ8(224), SQ8(232), SQ8(240), SQ8(248),
#undef SQ8
};

// Indexed by the backdrop byte; blend_one scales an entry by (2s - 255)/255 and adds it to the
// backdrop for sources of 128 and up. Both end entries are 0, so a backdrop of 0 or 255 is left
// alone by that branch.
const std::uint8_t art_blend_soft_light_8[256] = {
    0,  3,  6,  9,  11, 14, 16, 19, 21, 23, 26, 28, 30, 32, 33, 35,
    37, 39, 40, 42, 43, 45, 46, 47, 48, 49, 51, 52, 53, 53, 54, 55,
    56, 57, 57, 58, 58, 59, 60, 60, 60, 61, 61, 62, 62, 62, 62, 63,
    63, 63, 63, 63, 63, 63, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64,
    64, 64, 64, 64, 64, 64, 64, 64, 63, 63, 63, 63, 63, 63, 63, 63,
    63, 63, 63, 62, 62, 62, 62, 62, 62, 62, 61, 61, 61, 61, 61, 61,
    60, 60, 60, 60, 60, 59, 59, 59, 59, 59, 58, 58, 58, 58, 57, 57,
    57, 57, 56, 56, 56, 56, 55, 55, 55, 55, 54, 54, 54, 54, 53, 53,
    53, 52, 52, 52, 51, 51, 51, 51, 50, 50, 50, 49, 49, 49, 48, 48,
    48, 47, 47, 47, 46, 46, 46, 45, 45, 45, 44, 44, 43, 43, 43, 42,
    42, 42, 41, 41, 40, 40, 40, 39, 39, 39, 38, 38, 37, 37, 37, 36,
    36, 35, 35, 35, 34, 34, 33, 33, 33, 32, 32, 31, 31, 31, 30, 30,
    29, 29, 28, 28, 28, 27, 27, 26, 26, 25, 25, 25, 24, 24, 23, 23,
    22, 22, 21, 21, 21, 20, 20, 19, 19, 18, 18, 17, 17, 16, 16, 15,
    15, 15, 14, 14, 13, 13, 12, 12, 11, 11, 10, 10, 9,  9,  8,  8,
    7,  7,  6,  6,  5,  5,  4,  4,  3,  3,  2,  2,  1,  1,  0,  0,
};

// ---- Non-separable helpers ---------------------------------------------------------------

void art_blend_luminosity_rgb_8(int, std::uint8_t* dst, const std::uint8_t* backdrop, const std::uint8_t* src) {
    // Gives the backdrop the luminosity of the source by adding one offset to all three colours,
    // which keeps their differences. All inputs are read into locals before dst is written, so dst
    // may be the same pixel as either input.
    const int bR = backdrop[0], bG = backdrop[1], bB = backdrop[2];
    const int sR = src[0], sG = src[1], sB = src[2];
    // The weights 77, 151 and 28 add up to 256, so the shift by 8 is the division and 128 rounds
    // it. d stays within -255 to 255, which keeps the sums below inside the range out_of_byte can
    // judge.
    const int d = ((sR - bR) * 77 + (sG - bG) * 151 + (sB - bB) * 28 + 128) >> 8;
    int r = bR + d, g = bG + d, b = bB + d;
    // When a sum leaves the byte range, the colours are pulled toward the source luminosity y by
    // one factor, so the luminosity holds while saturation drops. Backdrop (255, 0, 0) with source
    // (200, 200, 200) gives d = 123 and (378, 123, 123); y = 200 and scale 20249 bring that to
    // (255, 176, 176).
    if (out_of_byte(r) || out_of_byte(g) || out_of_byte(b)) {
        const int y = (sR * 77 + sG * 151 + sB * 28 + 128) >> 8;
        std::int64_t scale;
        // The sign of d tells which end was crossed: a positive offset can only pass 255, any
        // other only 0. The divisor is therefore never zero, since the maximum is above 255 >= y
        // here and the minimum is below 0 <= y in the other branch.
        if (d > 0) {
            scale = (static_cast<std::int64_t>(255 - y) << 16) / (std::max({r, g, b}) - y);
        } else {
            scale = (static_cast<std::int64_t>(y) << 16) / (y - std::min({r, g, b}));
        }
        r = rescale(r, y, scale);
        g = rescale(g, y, scale);
        b = rescale(b, y, scale);
    }
    dst[0] = static_cast<std::uint8_t>(r);
    dst[1] = static_cast<std::uint8_t>(g);
    dst[2] = static_cast<std::uint8_t>(b);
}

namespace {

// Brings results that left 0-255 back toward y by one common scale.
void saturation_rescale(int* r, int n, int y) {
    // Needs y in 0-255 and values within -256 to 511, the limits of out_of_byte. Values that all
    // fit are left untouched.
    bool out = false;
    for (int i = 0; i < n; ++i) out = out || out_of_byte(r[i]);
    if (!out) return;
    const int mn = *std::min_element(r, r + n), mx = *std::max_element(r, r + n);
    // Unlike an added offset, a stretch about y can cross both ends at once, so each end gets its
    // own 16.16 factor, with 0x10000 (1.0) for an end that was not crossed. The smaller factor
    // satisfies both.
    const std::int64_t scalemin = mn < 0 ? (static_cast<std::int64_t>(y) << 16) / (y - mn) : 0x10000;
    const std::int64_t scalemax = mx > 255 ? (static_cast<std::int64_t>(255 - y) << 16) / (mx - y) : 0x10000;
    const std::int64_t scale = std::min(scalemin, scalemax);
    for (int i = 0; i < n; ++i) r[i] = rescale(r[i], y, scale);
}

}  // namespace

// Stretches the backdrop's colours about its own luminosity y until their spread, maximum minus
// minimum, equals that of the source, then pulls overshoot back with saturation_rescale. The
// source matters only through its spread.
void art_blend_saturation_rgb_8(int, std::uint8_t* dst, const std::uint8_t* backdrop, const std::uint8_t* src) {
    const int minb = std::min({backdrop[0], backdrop[1], backdrop[2]});
    const int maxb = std::max({backdrop[0], backdrop[1], backdrop[2]});
    // A grey backdrop has no hue to stretch, and its zero spread would be the divisor of scale
    // below.
    if (minb == maxb) {
        dst[0] = dst[1] = dst[2] = backdrop[1];
        return;
    }
    const int mins = std::min({src[0], src[1], src[2]}), maxs = std::max({src[0], src[1], src[2]});
    // A 16.16 ratio of the two spreads. y lies between minb and maxb, so no colour moves further
    // than 255 from y, and the results stay within the range saturation_rescale can test.
    const std::int64_t scale = (static_cast<std::int64_t>(maxs - mins) << 16) / (maxb - minb);
    const int y = (backdrop[0] * 77 + backdrop[1] * 151 + backdrop[2] * 28 + 128) >> 8;
    int r[3];
    // Backdrop (0, 1, 0) with a source spread of 255 has y = 1 and becomes (-254, 1, -254).
    // saturation_rescale then finds scale 257 and returns it to (0, 1, 0). The int array is needed
    // to hold such values in between.
    for (int i = 0; i < 3; ++i) r[i] = rescale(backdrop[i], y, scale);
    saturation_rescale(r, 3, y);
    for (int i = 0; i < 3; ++i) dst[i] = static_cast<std::uint8_t>(r[i]);
}

// The first three components go through the RGB arithmetic, and the rest are taken from src, whose
// luminosity is wanted. Needs n of at least 3.
void art_blend_luminosity_cmyk_8(int n, std::uint8_t* dst, const std::uint8_t* backdrop, const std::uint8_t* src) {
    art_blend_luminosity_rgb_8(3, dst, backdrop, src);
    for (int i = 3; i < n; ++i) dst[i] = src[i];
}

// Here the components past the third come from the backdrop, since only its saturation is being
// changed. Together with the luminosity function this makes Hue and Color keep the real backdrop's
// extra components, because art_blend_pixel_8 swaps the arguments for those modes.
void art_blend_saturation_cmyk_8(int n, std::uint8_t* dst, const std::uint8_t* backdrop, const std::uint8_t* src) {
    art_blend_saturation_rgb_8(3, dst, backdrop, src);
    for (int i = 3; i < n; ++i) dst[i] = backdrop[i];
}

void art_blend_luminosity_custom_8(int n, std::uint8_t* dst, const std::uint8_t* backdrop,
                                   const std::uint8_t* src) {
    // The same offset-and-pull-back method as the RGB form, but for any colour count from 1 to
    // art_max_components, with the plain mean of the components standing in for luminosity. With n
    // = 1 the offset is s - b, so the result is the source itself.
    int sum_diff = 0, sum_src = 0;
    for (int i = 0; i < n; ++i) {
        sum_diff += src[i] - backdrop[i];
        sum_src += src[i];
    }
    const int d = (sum_diff + n / 2) / n;
    int r[art_max_components];
    bool out = false;
    for (int i = 0; i < n; ++i) {
        r[i] = backdrop[i] + d;
        out = out || out_of_byte(r[i]);
    }
    // As in the RGB form, the sign of d names the end that was crossed and keeps the divisor above
    // zero.
    if (out) {
        const int y = (sum_src + n / 2) / n;
        std::int64_t scale;
        if (d > 0) {
            scale = (static_cast<std::int64_t>(255 - y) << 16) / (*std::max_element(r, r + n) - y);
        } else {
            scale = (static_cast<std::int64_t>(y) << 16) / (y - *std::min_element(r, r + n));
        }
        for (int i = 0; i < n; ++i) r[i] = rescale(r[i], y, scale);
    }
    for (int i = 0; i < n; ++i) dst[i] = static_cast<std::uint8_t>(r[i]);
}

void art_blend_saturation_custom_8(int n, std::uint8_t* dst, const std::uint8_t* backdrop,
                                   const std::uint8_t* src) {
    // A single component has no spread, so there is no saturation to change and the backdrop
    // stands.
    if (n == 1) {
        dst[0] = backdrop[0];
        return;
    }
    const int minb = *std::min_element(backdrop, backdrop + n), maxb = *std::max_element(backdrop, backdrop + n);
    // Equal components would make the divisor of scale zero. They are all the same value here, so
    // any one of them is the answer.
    if (minb == maxb) {
        for (int i = 0; i < n; ++i) dst[i] = backdrop[n - 1];
        return;
    }
    const int mins = *std::min_element(src, src + n), maxs = *std::max_element(src, src + n);
    const std::int64_t scale = (static_cast<std::int64_t>(maxs - mins) << 16) / (maxb - minb);
    int sum = 0;
    for (int i = 0; i < n; ++i) sum += backdrop[i];
    // The rounded mean lies between minb and maxb, which bounds the stretched values just as the
    // weighted luminosity does in the RGB form.
    const int y = (sum + n / 2) / n;
    int r[art_max_components];
    for (int i = 0; i < n; ++i) r[i] = rescale(backdrop[i], y, scale);
    saturation_rescale(r, n, y);
    for (int i = 0; i < n; ++i) dst[i] = static_cast<std::uint8_t>(r[i]);
}

const pdf14_nonseparable_blending_procs_t rgb_blending_procs = {art_blend_luminosity_rgb_8,
                                                                art_blend_saturation_rgb_8};
const pdf14_nonseparable_blending_procs_t cmyk_blending_procs = {art_blend_luminosity_cmyk_8,
                                                                 art_blend_saturation_cmyk_8};
// Gray shares the unweighted functions with custom colour. For one component they reduce to the
// source for luminosity and the backdrop for saturation.
const pdf14_nonseparable_blending_procs_t gray_blending_procs = {art_blend_luminosity_custom_8,
                                                                 art_blend_saturation_custom_8};
const pdf14_nonseparable_blending_procs_t custom_blending_procs = {art_blend_luminosity_custom_8,
                                                                   art_blend_saturation_custom_8};

// ---- Blending ---------------------------------------------------------------------------

namespace {

// One colour of a separable mode, b the backdrop and s the source, both 0-255. It is inline so
// that composite_blended, which passes a constant mode, can have the switch resolved at compile
// time.
inline int blend_one(int mode, int b, int s) {
    switch (mode) {
        case BLEND_MODE_Multiply:
            return mul8(s, b);
        case BLEND_MODE_Screen:
            return 255 - mul8(255 - s, 255 - b);
        case BLEND_MODE_Difference:
            return std::abs(b - s);
        case BLEND_MODE_Darken:
            return std::min(b, s);
        case BLEND_MODE_Lighten:
            return std::max(b, s);
        case BLEND_MODE_ColorDodge:
            // Rounded 255b / (255 - s), formed with doubled terms so that the half is exact: b =
            // 50 and s = 155 give 25600 / 200 = 128. The test on b also keeps s = 255 away from
            // the division, since b < 0 cannot hold.
            if (b == 0) return 0;
            if (b < 255 - s) return (510 * b + (255 - s)) / (2 * (255 - s));
            return 255;
        case BLEND_MODE_ColorBurn:
            // The test for a white backdrop must come first: with b = 255 and s = 0 the next line
            // would answer 0. That next line also catches every s = 0 before the division by 2s.
            if (b == 255) return 255;
            if (255 - b >= s) return 0;
            return 255 - (510 * (255 - b) + s) / (2 * s);
        case BLEND_MODE_Exclusion: {
            // The sum equals 255(b + s) - 2bs. Adding 128 and then folding in t >> 8 divides by
            // 255 with rounding, without a division; the same step closes the other modes below.
            const int t = (255 - b) * s + (255 - s) * b + 128;
            return (t + (t >> 8)) >> 8;
        }
        case BLEND_MODE_HardLight:
        case BLEND_MODE_Overlay: {
            // Overlay is hard light with the roles exchanged: the formula is symmetric in b and s,
            // and only the value that picks the half differs.
            const int test = mode == BLEND_MODE_HardLight ? s : b;
            int t = test >= 128 ? 65025 - 2 * (255 - b) * (255 - s) : 2 * b * s;
            t += 128;
            return (t + (t >> 8)) >> 8;
        }
        case BLEND_MODE_SoftLight:
            // Sources below 128 darken and the others lighten. The factor is 1 on both sides of
            // the switch (255 - 254 at s = 127, 256 - 255 at s = 128), so there is no jump between
            // the two formulas.
            if (s < 128) {
                return b - static_cast<int>(((255 - 2 * s) * static_cast<std::int64_t>(art_blend_sq_diff_8[b]) +
                                             0x8000) >> 16);
            } else {
                const int t = (2 * s - 255) * art_blend_soft_light_8[b] + 128;
                return b + ((t + (t >> 8)) >> 8);
            }
        default:
            return s;
    }
}

}  // namespace

void art_blend_pixel_8(std::uint8_t* dst, const std::uint8_t* backdrop, const std::uint8_t* src, int n,
                       int blend_mode, const pdf14_nonseparable_blending_procs_t* procs) {
    // Writes only the n blended colours; alpha is left to the compositing functions. procs is used
    // only by the four non-separable modes, which must get the table that fits the colour space.
    switch (blend_mode) {
        case BLEND_MODE_Normal:
        case BLEND_MODE_CompatibleOverprint:
            std::memcpy(dst, src, static_cast<std::size_t>(n));
            return;
        case BLEND_MODE_Luminosity:
            procs->blend_luminosity(n, dst, backdrop, src);
            return;
        case BLEND_MODE_Hue: {
            // Two steps: the source colour is given the backdrop's luminosity, then the backdrop's
            // saturation, so only its hue survives. The buffer keeps src and backdrop unchanged
            // until the second step has read them.
            std::uint8_t tmp[art_max_components];
            procs->blend_luminosity(n, tmp, src, backdrop);
            procs->blend_saturation(n, dst, tmp, backdrop);
            return;
        }
        case BLEND_MODE_Saturation:
            procs->blend_saturation(n, dst, backdrop, src);
            return;
        case BLEND_MODE_Color:
            // The arguments are swapped on purpose: the source supplies hue and saturation, and
            // the backdrop supplies the luminosity.
            procs->blend_luminosity(n, dst, src, backdrop);
            return;
        default:
            break;
    }
    // An unknown mode is reported and then treated as Normal, so dst always ends up with defined
    // colours.
    if (blend_mode < 0 || blend_mode > BLEND_MODE_CompatibleOverprint) {
        report_mode(KQ_SOURCE_FILE, __LINE__, "art_blend_pixel_8", blend_mode);
        std::memcpy(dst, src, static_cast<std::size_t>(n));
        return;
    }
    for (int i = 0; i < n; ++i) dst[i] = static_cast<std::uint8_t>(blend_one(blend_mode, backdrop[i], src[i]));
}

namespace {

// Rounded a * b / 65535, the 16-bit counterpart of the divide-by-255 step. 65535 * 65535 does not
// fit in a signed 32-bit integer, hence the 64-bit type; it comes back as exactly 65535.
inline std::int64_t mul16(std::int64_t a, std::int64_t b) {
    const std::int64_t t = a * b + 0x8000;
    return (t + (t >> 16)) >> 16;
}

// Follows blend_one case by case with 65535 for 255 and 0x8000 for 128, including the order of the
// tests that guard the divisions. Soft light has no case here.
std::int64_t blend_one_16(int mode, std::int64_t b, std::int64_t s) {
    switch (mode) {
        case BLEND_MODE_Multiply:
            return mul16(s, b);
        case BLEND_MODE_Screen:
            return 65535 - mul16(65535 - s, 65535 - b);
        case BLEND_MODE_Difference:
            return std::llabs(b - s);
        case BLEND_MODE_Darken:
            return std::min(b, s);
        case BLEND_MODE_Lighten:
            return std::max(b, s);
        case BLEND_MODE_ColorDodge:
            // 0x1fffe is 2 * 65535, the doubled numerator that makes the division round to
            // nearest.
            if (b == 0) return 0;
            if (b < 65535 - s) return (0x1fffe * b + (65535 - s)) / (2 * (65535 - s));
            return 65535;
        case BLEND_MODE_ColorBurn:
            if (b == 65535) return 65535;
            if (65535 - b >= s) return 0;
            return 65535 - (0x1fffe * (65535 - b) + s) / (2 * s);
        case BLEND_MODE_Exclusion: {
            const std::int64_t t = (65535 - b) * s + (65535 - s) * b + 0x8000;
            return (t + (t >> 16)) >> 16;
        }
        case BLEND_MODE_HardLight:
        case BLEND_MODE_Overlay: {
            const std::int64_t test = mode == BLEND_MODE_HardLight ? s : b;
            std::int64_t t = test >= 0x8000 ? std::int64_t{65535} * 65535 - 2 * (65535 - b) * (65535 - s) : 2 * b * s;
            t += 0x8000;
            return (t + (t >> 16)) >> 16;
        }
        default:
            return s;
    }
}

}  // namespace

void art_blend_pixel(std::uint16_t* dst, const std::uint16_t* backdrop, const std::uint16_t* src, int n,
                     int blend_mode) {
    if (blend_mode == BLEND_MODE_Normal || blend_mode == BLEND_MODE_CompatibleOverprint) {
        std::memcpy(dst, src, sizeof(std::uint16_t) * static_cast<std::size_t>(n));
        return;
    }
    // Accepts just the run of modes from Multiply to Overlay, which relies on their order in the
    // enumeration. A mode outside it is reported and the source copied, so callers still get a
    // usable pixel.
    if (blend_mode < BLEND_MODE_Multiply || blend_mode > BLEND_MODE_Overlay) {
        report_mode(KQ_SOURCE_FILE, __LINE__, "art_blend_pixel", blend_mode);
        std::memcpy(dst, src, sizeof(std::uint16_t) * static_cast<std::size_t>(n));
        return;
    }
    for (int i = 0; i < n; ++i) dst[i] = static_cast<std::uint16_t>(blend_one_16(blend_mode, backdrop[i], src[i]));
}

// ---- Compositing ------------------------------------------------------------------------

namespace {

// Rows of N colours and alpha per pixel, Multiply or Normal: the pixel
// function's arithmetic with the pixel size known.
template <int N, bool Multiply>
void composite_row_core(std::uint8_t* __restrict dst, const std::uint8_t* __restrict src, int width) {
    // Each pixel is N colours followed by one alpha byte. The two rows must not overlap, as
    // __restrict promises the compiler.
    constexpr int P = N + 1;
    for (int i = 0; i < width; ++i) art_detail::composite_separable<Multiply, true>(dst + i * P, src + i * P, N);
}

// The same for RGB pixels (four bytes) held as little-endian words.
template <bool Multiply>
[[gnu::always_inline]] inline void composite_row_rgb_words(std::uint8_t* __restrict dst,
                                                           const std::uint8_t* __restrict src, int width) {
    for (int i = 0; i < width; ++i) {
        // memcpy moves the four bytes to and from words without demanding alignment or breaking
        // aliasing rules. Read as little-endian, the first colour is the low byte and alpha the
        // top one, so this form must not run on a big-endian machine.
        std::uint32_t sw, dw;
        std::memcpy(&sw, src + 4 * i, 4);
        std::memcpy(&dw, dst + 4 * i, 4);
        const std::uint32_t out = art_detail::composite_separable_rgb<Multiply>(sw, dw);
        std::memcpy(dst + 4 * i, &out, 4);
    }
}

// The word loops built for the wider vector units too; the one to run is
// chosen once, by what the processor has.
using rgb_row_fn = void (*)(std::uint8_t*, const std::uint8_t*, int);
// Both entries are set together, so the Normal and Multiply loops in use are from the same
// instruction set level.
struct rgb_row_fns {
    rgb_row_fn normal, multiply;
};

void composite_row_rgb_normal(std::uint8_t* dst, const std::uint8_t* src, int width) {
    composite_row_rgb_words<false>(dst, src, width);
}
void composite_row_rgb_multiply(std::uint8_t* dst, const std::uint8_t* src, int width) {
    composite_row_rgb_words<true>(dst, src, width);
}

#if defined(__x86_64__) && defined(__GNUC__)
#if defined(__clang__)
// Clang is given the features by name, GCC an architecture level plus a wish for 512-bit vectors.
// Functions with this mark may only be called after the processor check in pick_rgb_rows, or they
// can stop the program with an illegal instruction.
#define KQ_ROW_WIDE __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512cd,avx2,bmi2,fma")))
#else
#define KQ_ROW_WIDE __attribute__((target("arch=x86-64-v4,prefer-vector-width=512")))
#endif
#define KQ_ROW_AVX2 __attribute__((target("avx2")))

// The body is the shared word loop. Since that is forced inline, it is compiled again here under
// this function's target and can be vectorised with the wider registers.
KQ_ROW_WIDE void composite_row_rgb_normal_wide(std::uint8_t* dst, const std::uint8_t* src, int width) {
    composite_row_rgb_words<false>(dst, src, width);
}
KQ_ROW_WIDE void composite_row_rgb_multiply_wide(std::uint8_t* dst, const std::uint8_t* src, int width) {
    composite_row_rgb_words<true>(dst, src, width);
}
KQ_ROW_AVX2 void composite_row_rgb_normal_avx2(std::uint8_t* dst, const std::uint8_t* src, int width) {
    composite_row_rgb_words<false>(dst, src, width);
}
KQ_ROW_AVX2 void composite_row_rgb_multiply_avx2(std::uint8_t* dst, const std::uint8_t* src, int width) {
    composite_row_rgb_words<true>(dst, src, width);
}

rgb_row_fns pick_rgb_rows() {
    // Fills the data that __builtin_cpu_supports reads, so the checks hold even if this runs
    // before the runtime's own constructors.
    __builtin_cpu_init();
    // Widest set first, since a processor with AVX-512 would also pass the AVX2 test. All five
    // parts are checked because the wide loops may use instructions from each.
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
        __builtin_cpu_supports("avx512cd")) {
        return {composite_row_rgb_normal_wide, composite_row_rgb_multiply_wide};
    }
    if (__builtin_cpu_supports("avx2")) return {composite_row_rgb_normal_avx2, composite_row_rgb_multiply_avx2};
    return {composite_row_rgb_normal, composite_row_rgb_multiply};
}
#else
rgb_row_fns pick_rgb_rows() { return {composite_row_rgb_normal, composite_row_rgb_multiply}; }
#endif

const rgb_row_fns& rgb_rows() {
    // A function-local static is set up on the first call, once, and safely when several threads
    // arrive together. After that a row costs only an indirect call.
    static const rgb_row_fns fns = pick_rgb_rows();
    return fns;
}

// Returns true when the row has been dealt with, even if nothing had to be written. False means
// that the mode is neither Normal-like nor Multiply, and dst has not been touched.
template <int N>
bool composite_row_fast(std::uint8_t* dst, const std::uint8_t* src, int width, int blend_mode) {
    const bool normal = art_detail::composites_as_normal(blend_mode);
    if (!normal && blend_mode != BLEND_MODE_Multiply) return false;
    constexpr int P = N + 1;
    // Whole rows of alpha 0 leave dst; opaque Normal rows are copied.
    bool clear = true, opaque = true;
    // The scan ends as soon as the row is known to be neither fully clear nor fully opaque, so
    // mixed rows usually leave it early.
    for (int i = 0; i < width && (clear || opaque); ++i) {
        clear = clear && src[i * P + N] == 0;
        opaque = opaque && src[i * P + N] == 255;
    }
    if (clear) return true;
    // An opaque source hides the destination only in Normal. Multiply still depends on the colours
    // underneath, so its opaque rows go through the loops.
    if (opaque && normal) {
        std::memcpy(dst, src, static_cast<std::size_t>(width) * P);
        return true;
    }
    const bool multiply = !normal;
    // On a big-endian machine three-colour rows fall through to the byte-based loop below, as the
    // word form depends on where alpha sits.
    if constexpr (N == 3 && std::endian::native == std::endian::little) {
        const rgb_row_fns& fns = rgb_rows();
        (multiply ? fns.multiply : fns.normal)(dst, src, width);
        return true;
    }
    if (multiply) {
        composite_row_core<N, true>(dst, src, width);
    } else {
        composite_row_core<N, false>(dst, src, width);
    }
    return true;
}

}  // namespace

namespace {

// src over dst in one blend mode known here (Mode -1: blend_mode, known
// only at run time): the separable modes blend each colour on the way (the
// mode's arithmetic picked at compile time), the others (and modes out of
// range, which are reported) through art_blend_pixel_8 into a buffer first.
template <int Mode>
void composite_blended(std::uint8_t* dst, const std::uint8_t* src, int n, int blend_mode,
                       const pdf14_nonseparable_blending_procs_t* procs) {
    // A clear source leaves dst as it is. Past this test the source alpha is above zero.
    const int a_s = src[n];
    if (a_s == 0) return;
    const int a_b = dst[n];
    // With nothing underneath there is no colour to blend with, so the source pixel is taken
    // whole, alpha included, whatever the mode.
    if (a_b == 0) {
        std::memcpy(dst, src, static_cast<std::size_t>(n) + 1);
        return;
    }
    const int a_r = art_detail::result_alpha(a_s, a_b);
    const int share = art_composite_src_scale(a_s, a_r);
    // Each colour depends only on its own backdrop value here, so dst can be overwritten as the
    // loop goes. The test counts on the separable modes being contiguous from Multiply to
    // SoftLight.
    if constexpr (Mode >= BLEND_MODE_Multiply && Mode <= BLEND_MODE_SoftLight) {
        (void)procs, (void)blend_mode;
        for (int i = 0; i < n; ++i) {
            const int c_b = dst[i], c_s = src[i];
            dst[i] = static_cast<std::uint8_t>(
                art_detail::over(c_b, art_detail::mix_blend(c_s, blend_one(Mode, c_b, c_s), a_b), share));
        }
    } else {
        // Non-separable modes need all backdrop colours at once, so the blend is finished in a
        // buffer before any colour of dst changes.
        std::uint8_t blend[art_max_components];
        art_blend_pixel_8(blend, dst, src, n, Mode >= 0 ? Mode : blend_mode, procs);
        for (int i = 0; i < n; ++i)
            dst[i] = static_cast<std::uint8_t>(
                art_detail::over(dst[i], art_detail::mix_blend(src[i], blend[i], a_b), share));
    }
    dst[n] = static_cast<std::uint8_t>(a_r);
}

using composite_blended_fn = void (*)(std::uint8_t*, const std::uint8_t*, int, int,
                                      const pdf14_nonseparable_blending_procs_t*);

// The function of a blend mode; a mode out of range goes to the run-time
// form (and is reported by art_blend_pixel_8).
composite_blended_fn composite_blended_for(int blend_mode) {
    // Indexed by the mode's number: entry i must be composite_blended<i>, and there must be an
    // entry for each value up to BLEND_MODE_CompatibleOverprint, since the range test below is the
    // only guard on the index.
    static constexpr composite_blended_fn fns[] = {
        composite_blended<0>,  composite_blended<1>,  composite_blended<2>,  composite_blended<3>,
        composite_blended<4>,  composite_blended<5>,  composite_blended<6>,  composite_blended<7>,
        composite_blended<8>,  composite_blended<9>,  composite_blended<10>, composite_blended<11>,
        composite_blended<12>, composite_blended<13>, composite_blended<14>, composite_blended<15>,
        composite_blended<16>,
    };
    if (blend_mode < 0 || blend_mode > BLEND_MODE_CompatibleOverprint) return composite_blended<-1>;
    return fns[blend_mode];
}

}  // namespace

void art_pdf_composite_row_alpha_8(std::uint8_t* dst, const std::uint8_t* src, int n, int width, int blend_mode,
                                   const pdf14_nonseparable_blending_procs_t* procs) {
    // Tries the whole-row paths for 1, 3 and 4 colours first. Other colour counts in Normal or
    // Multiply go pixel by pixel, and the remaining modes use a function looked up once for the
    // row.
    if (width <= 0) return;
    bool done = false;
    switch (n) {
        case 1:
            done = composite_row_fast<1>(dst, src, width, blend_mode);
            break;
        case 3:
            done = composite_row_fast<3>(dst, src, width, blend_mode);
            break;
        case 4:
            done = composite_row_fast<4>(dst, src, width, blend_mode);
            break;
        default:
            break;
    }
    if (done) return;
    // Pixels are interleaved, with alpha after the n colours.
    const std::size_t step = static_cast<std::size_t>(n) + 1;
    if (art_detail::composites_as_normal(blend_mode) || blend_mode == BLEND_MODE_Multiply) {
        for (int i = 0; i < width; ++i)
            art_pdf_composite_pixel_alpha_8(dst + i * step, src + i * step, n, blend_mode, procs);
        return;
    }
    const composite_blended_fn composite = composite_blended_for(blend_mode);
    for (int i = 0; i < width; ++i) composite(dst + i * step, src + i * step, n, blend_mode, procs);
}

void art_pdf_composite_pixel_blended_8(std::uint8_t* dst, const std::uint8_t* src, int n, int blend_mode,
                                       const pdf14_nonseparable_blending_procs_t* procs) {
    // Looks the function up for each pixel; a row of the same mode is cheaper through
    // art_pdf_composite_row_alpha_8, which does it once.
    composite_blended_for(blend_mode)(dst, src, n, blend_mode, procs);
}

void art_pdf_composite_group_8(std::uint8_t* dst, std::uint8_t* dst_alpha_g, const std::uint8_t* src, int n,
                               int alpha, int blend_mode, const pdf14_nonseparable_blending_procs_t* procs) {
    // Composites one pixel of a finished group onto dst, its alpha first reduced by the group's
    // own alpha. A clear source changes neither dst nor dst_alpha_g.
    int src_alpha = src[n];
    if (src_alpha == 0) return;
    std::uint8_t tmp[art_max_components + 1];
    const std::uint8_t* s = src;
    // src is read-only, so the reduced alpha needs a copy of the pixel. At 255 the source is used
    // directly.
    if (alpha != 255) {
        src_alpha = mul8(src_alpha, alpha);
        std::memcpy(tmp, src, static_cast<std::size_t>(n));
        tmp[n] = static_cast<std::uint8_t>(src_alpha);
        s = tmp;
    }
    art_pdf_composite_pixel_alpha_8(dst, s, n, blend_mode, procs);
    // dst_alpha_g may be null. When given, it takes in the reduced alpha, the same one that was
    // composited.
    if (dst_alpha_g) *dst_alpha_g = static_cast<std::uint8_t>(union8(*dst_alpha_g, src_alpha));
}

void art_pdf_recomposite_group_8(std::uint8_t* dst, std::uint8_t* dst_alpha_g, const std::uint8_t* src,
                                 int src_alpha_g, int n, int alpha, int blend_mode,
                                 const pdf14_nonseparable_blending_procs_t* procs) {
    // For a group whose colours already include the backdrop. The backdrop's share is taken out of
    // src first, so that it does not count twice, and the bare group colour is then composited
    // onto dst. dst must still hold the pixel the group began with.
    if (src_alpha_g == 0) return;
    // In Normal at full alpha, taking the backdrop out and putting it back would only return src,
    // so src is the result as it stands.
    if (blend_mode == BLEND_MODE_Normal && alpha == 255) {
        std::memcpy(dst, src, static_cast<std::size_t>(n) + 1);
        if (dst_alpha_g) *dst_alpha_g = static_cast<std::uint8_t>(union8(*dst_alpha_g, src_alpha_g));
        return;
    }
    std::uint8_t tmp[art_max_components + 1];
    const int a_dst = dst[n];
    // In both cases the correction factor below would be 0: 255 * a_dst / 255 - a_dst, or 0 - 0.
    if (src_alpha_g == 255 || a_dst == 0) {
        std::memcpy(tmp, src, static_cast<std::size_t>(n));
    } else {
        // Rounded 255 * a_dst / src_alpha_g, less a_dst: how far to push the colour away from the
        // backdrop. With a_dst = 255, src_alpha_g = 128, src 150 and dst 100 the factor is 508 -
        // 255 = 253, and the colour becomes 200, which at half alpha over 100 gives 150 again.
        const int scale = (510 * a_dst + src_alpha_g) / (2 * src_alpha_g) - a_dst;
        for (int i = 0; i < n; ++i) {
            const int t = (src[i] - dst[i]) * scale + 128;
            // The push can overshoot the byte range, so the result is clamped before it is
            // narrowed.
            tmp[i] = static_cast<std::uint8_t>(std::clamp(src[i] + ((t + (t >> 8)) >> 8), 0, 255));
        }
    }
    const int tmp_alpha = mul8(src_alpha_g, alpha);
    tmp[n] = static_cast<std::uint8_t>(tmp_alpha);
    if (dst_alpha_g) *dst_alpha_g = static_cast<std::uint8_t>(union8(*dst_alpha_g, tmp_alpha));
    // Comes last because it overwrites dst, whose old colours and alpha the correction above
    // reads.
    art_pdf_composite_pixel_alpha_8(dst, tmp, n, blend_mode, procs);
}

void art_pdf_uncomposite_group_8(std::uint8_t* dst, const std::uint8_t* backdrop, const std::uint8_t* src,
                                 int src_alpha_g, int n) {
    // Takes the backdrop out of a group's colour with the same correction as
    // art_pdf_recomposite_group_8, but stores the result instead of compositing it. This write
    // comes before backdrop[n] is read, so dst must not be the backdrop pixel. At zero group alpha
    // the colours of dst are left as they were.
    dst[n] = static_cast<std::uint8_t>(src_alpha_g);
    if (src_alpha_g == 0) return;
    const int a_bg = backdrop[n];
    const int scale = (src_alpha_g + 510 * a_bg) / (2 * src_alpha_g);
    for (int i = 0; i < n; ++i) {
        const int t = (src[i] - backdrop[i]) * (scale - a_bg) + 128;
        dst[i] = static_cast<std::uint8_t>(std::clamp(src[i] + ((t + (t >> 8)) >> 8), 0, 255));
    }
}

void art_pdf_knockoutisolated_group_8(std::uint8_t* dst, const std::uint8_t* src, int n) {
    // Knockout replaces: any source alpha above zero overwrites colours and alpha instead of
    // mixing with what earlier objects left.
    if (src[n] == 0) return;
    std::memcpy(dst, src, static_cast<std::size_t>(n) + 1);
}

void art_pdf_composite_knockout_simple_8(std::uint8_t* dst, std::uint8_t* dst_shape, std::uint8_t*,
                                         const std::uint8_t* src, std::uint8_t, int n, int opacity) {
    // The source's last byte is read as shape, meaning how much of the pixel is covered, while
    // opacity arrives separately. The unnamed pointer and byte parameters are not used.
    const int shape = src[n];
    if (shape == 0) return;
    // Full coverage throws away the earlier result, so nothing of dst enters the new pixel.
    if (shape == 255) {
        std::memcpy(dst, src, static_cast<std::size_t>(n));
        dst[n] = static_cast<std::uint8_t>(opacity);
        if (dst_shape) *dst_shape = 255;
        return;
    }
    const int a_b = dst[n];
    // Alpha moves from a_b toward opacity in proportion to shape: it interpolates rather than
    // accumulates, so a knockout can also lower alpha.
    const int t = (opacity - a_b) * shape + 128;
    const int a_r = a_b + ((t + (t >> 8)) >> 8);
    if (a_r != 0) {
        for (int i = 0; i < n; ++i) {
            // The mean of old and new colour, weighted by coverage times alpha, divided by the new
            // alpha; 128 * a_r rounds it. With shape 128, both alphas 255, dst 0 and src 200 the
            // result is 100. The test on a_r keeps the divisor above zero.
            const std::int64_t v = (static_cast<std::int64_t>(255 - shape) * a_b * dst[i] +
                                    static_cast<std::int64_t>(shape) * opacity * src[i] + 128 * a_r) /
                                   (255 * a_r);
            dst[i] = static_cast<std::uint8_t>(v);
        }
    }
    dst[n] = static_cast<std::uint8_t>(a_r);
    if (dst_shape) *dst_shape = static_cast<std::uint8_t>(union8(*dst_shape, shape));
}

void art_pdf_composite_knockout_isolated_8(std::uint8_t* dst, std::uint8_t* dst_shape, std::uint8_t* dst_tag,
                                           const std::uint8_t* src, int n, int shape, std::uint8_t tag,
                                           int alpha_mask, int shape_mask) {
    // Like the simple form, but shape comes as its own argument, src[n] is the source alpha, and
    // each is scaled by its own mask. dst_shape and dst_tag may both be null.
    if (shape == 0) return;
    // The shortcut needs the shape mask at 255 as well, or part of the old pixel would have to
    // remain. The alpha mask can be anything, as it only scales the stored alpha.
    if (shape == 255 && shape_mask == 255) {
        std::memcpy(dst, src, static_cast<std::size_t>(n));
        dst[n] = static_cast<std::uint8_t>(mul8(src[n], alpha_mask));
        if (dst_shape) *dst_shape = 255;
        if (dst_tag) *dst_tag = tag;
        return;
    }
    const int src_shape = mul8(shape, shape_mask);
    const int src_alpha = mul8(src[n], alpha_mask);
    const int a_b = dst[n];
    const int t = src_shape * (src_alpha - a_b) + 128;
    const int a_r = (a_b + ((t + (t >> 8)) >> 8)) & 0xff;
    if (a_r != 0) {
        for (int i = 0; i < n; ++i) {
            const std::int64_t v = (static_cast<std::int64_t>(255 - src_shape) * a_b * dst[i] +
                                    static_cast<std::int64_t>(src_alpha) * src_shape * src[i] + 128 * a_r) /
                                   (255 * a_r);
            dst[i] = static_cast<std::uint8_t>(v);
        }
    }
    dst[n] = static_cast<std::uint8_t>(a_r);
    if (dst_shape) *dst_shape = static_cast<std::uint8_t>(union8(*dst_shape, src_shape));
    // A partly covered pixel belongs to both objects, so their tag bits are joined, with bit 0x10
    // cleared. The full-coverage path above stores the new tag as it is.
    if (dst_tag) *dst_tag = static_cast<std::uint8_t>((*dst_tag | tag) & ~0x10);
}

std::uint8_t art_pdf_union_8(std::uint8_t a, std::uint8_t b) { return static_cast<std::uint8_t>(union8(a, b)); }

std::uint8_t art_pdf_union_mul_8(std::uint8_t dst_shape, std::uint8_t src_shape, std::uint8_t shape_mask) {
    return static_cast<std::uint8_t>(union8(dst_shape, mul8(src_shape, shape_mask)));
}

// ---- Soft masks -----------------------------------------------------------------------

void smask_blend(std::uint8_t* data, int width, int height, int rowstride, int planestride) {
    // Blends one plane of values over zero, in place, using the plane that follows it as alpha;
    // the result is close to v * a / 255. With v = 200 and a = 128 the signed step is -100,
    // leaving 100. Alpha 255 needs no change, and the alpha plane is not modified.
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = data + static_cast<std::ptrdiff_t>(y) * rowstride;
        for (int x = 0; x < width; ++x) {
            const int a = row[x + planestride];
            if (a == 0) {
                row[x] = 0;
            } else if (a != 255) {
                const int v = row[x];
                const int t = (255 - a) * -v + 128;
                row[x] = static_cast<std::uint8_t>(v + ((t + (t >> 8)) >> 8));
            }
        }
    }
}

void smask_copy(int num_rows, int num_cols, int rowstride, const std::uint8_t* src, std::uint8_t* dst) {
    // Source and destination share one rowstride. Only num_cols bytes are copied in each row, so
    // any padding in dst keeps its contents.
    for (int y = 0; y < num_rows; ++y)
        std::memcpy(dst + static_cast<std::ptrdiff_t>(y) * rowstride, src + static_cast<std::ptrdiff_t>(y) * rowstride,
                    static_cast<std::size_t>(num_cols));
}

namespace {

// A float luminosity v to a byte: 0 at or below 0, 255 at or above 1.
std::uint8_t unit_to_byte(float v) {
    if (v <= 0) return 0;
    if (v >= 1) return 255;
    // Truncates, so 0.5 gives 127. The two tests above keep the conversion within the byte range.
    return static_cast<std::uint8_t>(v * 255.0);
}

}  // namespace

void smask_luminosity_mapping(int num_rows, int num_cols, int n_chan, int rowstride, int planestride,
                              const std::uint8_t* src, std::uint8_t* dst, bool additive, int subtype) {
    // Subtypes 1 and 0 copy one whole plane as the mask, the second and the last one. They move
    // planestride bytes at once, so dst must have room for that many.
    if (subtype == 1) {
        std::memcpy(dst, src + planestride, static_cast<std::size_t>(planestride));
        return;
    }
    if (subtype == 0) {
        std::memcpy(dst, src + static_cast<std::ptrdiff_t>(n_chan - 1) * planestride,
                    static_cast<std::size_t>(planestride));
        return;
    }
    const std::uint8_t* alpha = src + static_cast<std::ptrdiff_t>(n_chan - 1) * planestride;
    for (int y = 0; y < num_rows; ++y)
        for (int x = 0; x < num_cols; ++x) {
            const std::ptrdiff_t i = static_cast<std::ptrdiff_t>(y) * rowstride + x;
            // Pixels with zero alpha are skipped, not cleared, so the caller must have filled dst
            // with the value wanted outside the group.
            if (alpha[i] == 0) continue;
            // Two planes are one gray and its alpha, and the gray is already the luminosity.
            if (n_chan == 2) {
                dst[i] = src[i];
                continue;
            }
            const double c0 = src[i], c1 = src[i + planestride], c2 = src[i + 2 * planestride];
            float v;
            if (additive) {
                // Weighted sum of the three colours brought to 0-1. Colours 100, 200 and 50 give
                // 153.5 / 255, stored as 153.
                v = static_cast<float>(static_cast<float>(0.3 * c0 + 0.59 * c1 + 0.11 * c2) * (1.0 / 255));
            } else {
                const double k = src[i + 3 * planestride];
                // Subtractive colours are inverted first, and the fourth plane darkens the sum as
                // a factor. The product carries 255 twice, hence the division by 65025; full black
                // gives 0 whatever the other inks are.
                v = static_cast<float>(
                    static_cast<float>((0.3 * (255 - c0) + 0.59 * (255 - c1) + 0.11 * (255 - c2)) * (255 - k)) *
                    (1.0 / 65025));
            }
            dst[i] = unit_to_byte(v);
        }
}

int smask_icc(int num_rows, int num_cols, int n_chan, int rowstride, int planestride, const std::uint8_t* src,
              std::uint8_t* dst, kqiccmanage_link* link) {
    kqicc_bufferdesc in, out;
    // The input is described with n_chan - 1 channels, which leaves the alpha plane at the end out
    // of the conversion. The output is a single channel with the same strides and size.
    kqicc_init_buffer(&in, n_chan - 1, 1, false, false, true, planestride, rowstride, num_rows, num_cols);
    kqicc_init_buffer(&out, 1, 1, false, false, true, planestride, rowstride, num_rows, num_cols);
    // A link that is missing, or has no transform behind it, is returned as an error before dst is
    // touched, so the caller must check the result. Otherwise the transform's own status is passed
    // on.
    if (!link || !link->cmm_link) return kq_error_unregistered;
    return kqcms_transform_color_buffer(link->cmm_link, &in, &out, src, dst);
}

}  // namespace corvane
