// Blend and composite arithmetic: exact cases, every (source, backdrop)
// pair of the separable modes and random colours of the non-separable ones
// against the blend formulas in double precision, the compositing
// functions' alpha edge cases, soft masks, and the generic buffer
// conversion.
#include "base/transparency/blend.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/test_env.h"

namespace corvane {
namespace {

// Sends one backdrop byte and one source byte through the 8-bit blend as a pixel of one component.
// The result byte starts uninitialised, so the blend must write it in every mode, including modes
// it doesn't know.
int blend8(int mode, int b, int s) {
    std::uint8_t d, bb = static_cast<std::uint8_t>(b), ss = static_cast<std::uint8_t>(s);
    art_blend_pixel_8(&d, &bb, &ss, 1, mode, &custom_blending_procs);
    return d;
}

// The table sits on the points where a formula would divide by zero or change branch. ColorDodge
// with source 255 gives 0 for backdrop 0 but 255 for backdrop 1; ColorBurn with source 0 gives 255
// for backdrop 255 but 0 for 254.
TEST(BlendTest, ExactCases) {
    const struct {
        int mode, b, s, expect;
    } cases[] = {
        {BLEND_MODE_Multiply, 255, 255, 255}, {BLEND_MODE_Multiply, 128, 128, 64},  {BLEND_MODE_Screen, 0, 0, 0},
        {BLEND_MODE_ColorDodge, 0, 255, 0},   {BLEND_MODE_ColorDodge, 1, 255, 255}, {BLEND_MODE_ColorBurn, 255, 0, 255},
        {BLEND_MODE_ColorBurn, 254, 0, 0},    {BLEND_MODE_ColorBurn, 0, 0, 0},      {BLEND_MODE_SoftLight, 128, 127, 128},
        {BLEND_MODE_SoftLight, 128, 255, 181}, {BLEND_MODE_Normal, 10, 200, 200},   {BLEND_MODE_CompatibleOverprint, 10, 200, 200},
        {BLEND_MODE_Difference, 10, 200, 190}, {BLEND_MODE_Darken, 10, 200, 10},    {BLEND_MODE_Lighten, 10, 200, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        EXPECT_EQ(blend8(c.mode, c.b, c.s), c.expect) << "b " << c.b << " s " << c.s;
    }
    // The generated table's known entries and the transcribed one's ends.
    EXPECT_EQ(art_blend_sq_diff_8[1], 256u);
    // The entry is x(255 - x) / 255 scaled by 65536 / 255. For x = 127 that is 63.749 * 257.004 =
    // 16383.7, stored as 16384. The product is the same for x and 255 - x, which is why entries 1
    // and 254 agree.
    EXPECT_EQ(art_blend_sq_diff_8[127], 16384u);
    EXPECT_EQ(art_blend_sq_diff_8[254], 256u);
    // This is the step behind the SoftLight case 128 under 255 above: sqrt(128 / 255) * 255 is
    // 180.7, which is 53 levels above 128 and gives 181. A backdrop of 255 is its own square root,
    // so its correction is 0.
    EXPECT_EQ(art_blend_soft_light_8[128], 53);
    EXPECT_EQ(art_blend_soft_light_8[255], 0);

    // Luminosity of white over gray: white, without overflow.
    const std::uint8_t gray[3] = {128, 128, 128}, white[3] = {255, 255, 255};
    std::uint8_t out[3];
    // The luminosity gap is 255 - 128 = 127, and adding it to 128 lands exactly on 255. One level
    // more would wrap to 0 when stored in a byte.
    art_blend_pixel_8(out, gray, white, 3, BLEND_MODE_Luminosity, &rgb_blending_procs);
    EXPECT_EQ(out[0], 255);
    EXPECT_EQ(out[1], 255);
    EXPECT_EQ(out[2], 255);
}

// The blend functions of the modes in double precision (b, s in 0..1).
double pdf_blend(int mode, double b, double s) {
    // Doubles the source and splits it at one half: the dark half multiplies the backdrop by 2s,
    // the light half screens it with 2s - 1. Both give b at s = 0.5, so the curve has no jump
    // there.
    auto hard = [](double b, double s) { return s <= 0.5 ? b * 2 * s : b + (2 * s - 1) - b * (2 * s - 1); };
    switch (mode) {
        case BLEND_MODE_Multiply: return b * s;
        case BLEND_MODE_Screen: return b + s - b * s;
        // Overlay is HardLight with the operands exchanged, so here the backdrop decides between
        // multiply and screen.
        case BLEND_MODE_Overlay: return hard(s, b);
        case BLEND_MODE_Darken: return std::min(b, s);
        case BLEND_MODE_Lighten: return std::max(b, s);
        case BLEND_MODE_ColorDodge:
            // The backdrop test has to come before the source test: with b = 0 and s = 1 the
            // answer is 0, not 1. Returning early for s >= 1 also keeps 1 - s from being a zero
            // divisor.
            if (b == 0) return 0;
            return s >= 1 ? 1 : std::min(1.0, b / (1 - s));
        case BLEND_MODE_ColorBurn:
            // Mirrors ColorDodge: a full backdrop stays 1 even under a source of 0. The exact
            // comparison with 1 works because the callers pass quotients such as 255 / 255.0,
            // which are exactly 1.
            if (b == 1) return 1;
            return s <= 0 ? 0 : 1 - std::min(1.0, (1 - b) / s);
        case BLEND_MODE_HardLight: return hard(b, s);
        case BLEND_MODE_SoftLight: {
            if (s <= 0.5) return b - (1 - 2 * s) * b * (1 - b);
            // The polynomial replaces the square root for dark backdrops, where the root is too
            // steep. The two meet at b = 0.25: ((4 - 12) * 0.25 + 4) * 0.25 = 0.5 = sqrt(0.25).
            const double d = b <= 0.25 ? ((16 * b - 12) * b + 4) * b : std::sqrt(b);
            return b + (2 * s - 1) * (d - b);
        }
        case BLEND_MODE_Difference: return std::fabs(b - s);
        case BLEND_MODE_Exclusion: return b + s - 2 * b * s;
        // Normal and the overprint mode would land here. The sweeps in these tests stay within
        // modes 1 to 11, which each have a case above.
        default: return s;
    }
}

TEST(BlendTest, SeparableModesFollowTheFormulasForEveryPair) {
    // Relies on the enumerators from Multiply to SoftLight being consecutive and all separable; a
    // mode inserted between them is swept too and needs its own case in pdf_blend.
    for (int mode = BLEND_MODE_Multiply; mode <= BLEND_MODE_SoftLight; ++mode) {
        SCOPED_TRACE(mode);
        const int tolerance = mode == BLEND_MODE_SoftLight ? 2 : 1;
        int worst = 0, wb = 0, ws = 0;
        for (int b = 0; b < 256; ++b)
            for (int s = 0; s < 256; ++s) {
                const double want = 255 * pdf_blend(mode, b / 255.0, s / 255.0);
                // Measures the error in whole levels beyond ordinary rounding: up to 0.5 counts as
                // 0, up to 1.5 as 1. An error of 1.2 gives ceil(0.7) = 1.
                const int d = static_cast<int>(std::ceil(std::fabs(blend8(mode, b, s) - want) - 0.5));
                // Records the first pair that reaches the worst error, so that one expectation per
                // mode can name it instead of 65536 separate ones.
                if (d > worst) worst = d, wb = b, ws = s;
            }
        EXPECT_LE(worst, tolerance) << "at b " << wb << " s " << ws;
    }
}

// The non-separable modes in double precision (PDF weights).
struct rgbd {
    // Red, green and blue, nominally 0 to 1. Between the shift in nsd_set_lum and the end of
    // nsd_clip a component may lie outside that range.
    double c[3];
};
// The luminosity weights of the integer helpers (77, 151, 28) / 256.
double nsd_lum(const rgbd& x) { return (77 * x.c[0] + 151 * x.c[1] + 28 * x.c[2]) / 256; }
// Pulls an out-of-range colour toward its own luminosity, so the luminosity survives the clipping,
// which cutting each component separately would not ensure. The extremes are taken once, before
// either step: inputs in 0..1 have a spread of at most 1 and a shift keeps the spread, so one
// colour does not need both steps.
rgbd nsd_clip(rgbd x) {
    const double l = nsd_lum(x);
    const double n = std::min({x.c[0], x.c[1], x.c[2]}), m = std::max({x.c[0], x.c[1], x.c[2]});
    if (n < 0)
        for (double& v : x.c) v = l + (v - l) * l / (l - n);
    if (m > 1)
        for (double& v : x.c) v = l + (v - l) * (1 - l) / (m - l);
    return x;
}
// The weights sum to 1, so adding d to every component moves the luminosity by exactly d. Pure red
// has luminosity 77 / 256 = 0.30; raised to 0.5 it becomes about (1.2, 0.2, 0.2), and clipping
// then gives about (1, 0.28, 0.28), still of luminosity 0.5.
rgbd nsd_set_lum(rgbd x, double l) {
    const double d = l - nsd_lum(x);
    for (double& v : x.c) v += d;
    return nsd_clip(x);
}
double nsd_sat(const rgbd& x) { return std::max({x.c[0], x.c[1], x.c[2]}) - std::min({x.c[0], x.c[1], x.c[2]}); }
// Stretches the colour so that its smallest component is 0 and its largest is s, keeping the
// proportions between: (0.2, 0.4, 0.6) with s = 0.8 gives (0, 0.4, 0.8). A gray has no spread to
// divide by and becomes black; the later luminosity step makes it gray again.
rgbd nsd_set_sat(rgbd x, double s) {
    const double n = std::min({x.c[0], x.c[1], x.c[2]}), m = std::max({x.c[0], x.c[1], x.c[2]});
    for (double& v : x.c) v = m > n ? (v - n) * s / (m - n) : 0;
    return x;
}
// Saturation has to be set before luminosity, because nsd_set_sat moves the smallest component to
// 0 and so changes the luminosity. The default branch serves Luminosity, the one remaining mode of
// the sweep.
rgbd nsd_blend(int mode, const rgbd& b, const rgbd& s) {
    switch (mode) {
        case BLEND_MODE_Hue: return nsd_set_lum(nsd_set_sat(s, nsd_sat(b)), nsd_lum(b));
        case BLEND_MODE_Saturation: return nsd_set_lum(nsd_set_sat(b, nsd_sat(s)), nsd_lum(b));
        case BLEND_MODE_Color: return nsd_set_lum(s, nsd_lum(b));
        default: return nsd_set_lum(b, nsd_lum(s));
    }
}

// The saturation step scales colour differences around a luminosity
// rounded to a whole level, so its error grows with the ratio of the two
// saturations: within 2 levels plus half that ratio.
double nsd_allowance(int mode, const rgbd& b, const rgbd& s) {
    if (mode != BLEND_MODE_Hue && mode != BLEND_MODE_Saturation) return 2;
    const double sb = nsd_sat(b), ss = nsd_sat(s);
    // A gray on either side has no ratio to form, and testing for it first avoids a division by
    // zero.
    if (sb == 0 || ss == 0) return 2;
    // With saturations 0.8 and 0.1 the ratio is 8, so the allowance is 2 + 0.5 * 8 = 6 levels.
    return 2 + 0.5 * std::max(sb / ss, ss / sb);
}

TEST(BlendTest, NonSeparableModesFollowTheFormulas) {
    // The seed makes runs repeatable with one standard library. The distribution's algorithm is
    // left to the library, so the printed counts may differ between platforms.
    std::mt19937 rng(141);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int mode = BLEND_MODE_Luminosity; mode <= BLEND_MODE_Color; ++mode) {
        SCOPED_TRACE(mode);
        int worst = 0, over = 0;
        for (int i = 0; i < 10000; ++i) {
            std::uint8_t b[3], s[3], out[3];
            rgbd bd, sd;
            for (int k = 0; k < 3; ++k) {
                b[k] = static_cast<std::uint8_t>(byte(rng));
                s[k] = static_cast<std::uint8_t>(byte(rng));
                bd.c[k] = b[k] / 255.0;
                sd.c[k] = s[k] / 255.0;
            }
            art_blend_pixel_8(out, b, s, 3, mode, &rgb_blending_procs);
            const rgbd want = nsd_blend(mode, bd, sd);
            const double allowed = nsd_allowance(mode, bd, sd);
            for (int k = 0; k < 3; ++k) {
                const double d = std::fabs(out[k] - 255 * want.c[k]);
                worst = std::max(worst, static_cast<int>(std::ceil(d - 0.5)));
                // The extra half level covers rounding the result to a byte. This count decides
                // the test, while the worst error is only reported. Each mode has 10000 colours of
                // three components, so the limit of 30 is one value in a thousand.
                if (d > allowed + 0.5) ++over;
            }
        }
        // The clipping steps rescale around a rounded luminosity too: a few
        // colours (well under one in a thousand) stray further.
        EXPECT_LE(over, 30) << "worst " << worst;
        std::printf("mode %d: %d of 30000 values beyond the allowance, worst %d\n", mode, over, worst);
    }
}

TEST(BlendTest, CustomAndCmykHelpers) {
    // CMYK: the fourth component from the source (luminosity) or the
    // backdrop (saturation); custom: the average is the luminosity.
    const std::uint8_t b[4] = {100, 150, 200, 10}, s[4] = {20, 40, 60, 250};
    std::uint8_t out[4];
    art_blend_luminosity_cmyk_8(4, out, b, s);
    EXPECT_EQ(out[3], 250);
    art_blend_saturation_cmyk_8(4, out, b, s);
    EXPECT_EQ(out[3], 10);
    std::uint8_t custom[4];
    // The backdrop averages 115 and the source 92.5. A plain shift by -22.5 would take the
    // component 10 to -12.5, so the result has to be brought back into range without moving its
    // average by more than a level.
    art_blend_luminosity_custom_8(4, custom, b, s);
    int sum_out = 0, sum_s = 0;
    for (int i = 0; i < 4; ++i) sum_out += custom[i], sum_s += s[i];
    EXPECT_NEAR(sum_out / 4.0, sum_s / 4.0, 1.0);
    const std::uint8_t flat[3] = {90, 90, 90};
    // A flat backdrop has no differences to scale, so its level must come through whatever the
    // source's saturation. The single component below is the same case: one value has no spread.
    art_blend_saturation_custom_8(3, out, flat, s);
    EXPECT_EQ(out[0], 90);
    art_blend_saturation_custom_8(1, out, b, s);
    EXPECT_EQ(out[0], 100);
}

TEST(BlendTest, AlphaEdgeCasesOfTheCompositingFunctions) {
    const std::uint8_t backdrop[4] = {10, 20, 30, 200};
    const std::uint8_t clear_src[4] = {200, 100, 50, 0};
    // Compares the alpha byte along with the three colours.
    auto unchanged = [&](const std::uint8_t* d) { return std::memcmp(d, backdrop, 4) == 0; };
    for (int mode = 0; mode <= BLEND_MODE_CompatibleOverprint; ++mode) {
        SCOPED_TRACE(mode);
        std::uint8_t d[4];
        std::memcpy(d, backdrop, 4);
        art_pdf_composite_pixel_alpha_8(d, clear_src, 3, mode, &rgb_blending_procs);
        EXPECT_TRUE(unchanged(d));
        // An arbitrary starting value: a clear source must not add to the gathered group alpha, so
        // 7 has to survive both group calls. The pixel is not reset between the calls either, so
        // each one starts from what the previous one left.
        std::uint8_t ag = 7;
        art_pdf_composite_group_8(d, &ag, clear_src, 3, 128, mode, &rgb_blending_procs);
        EXPECT_TRUE(unchanged(d));
        EXPECT_EQ(ag, 7);
        art_pdf_recomposite_group_8(d, &ag, clear_src, 0, 3, 255, mode, &rgb_blending_procs);
        EXPECT_TRUE(unchanged(d));
        EXPECT_EQ(ag, 7);
        // Backdrop alpha 0: the source is copied whatever the mode.
        const std::uint8_t src[4] = {200, 100, 50, 99};
        // The leftover colours 1, 2, 3 under alpha 0 must not show in the result. With source
        // alpha 99 the result alpha is 99 and the source share (99 * 65536 + 49) / 99 = 65536, the
        // whole of the source.
        std::uint8_t empty[4] = {1, 2, 3, 0};
        art_pdf_composite_pixel_alpha_8(empty, src, 3, mode, &rgb_blending_procs);
        EXPECT_EQ(std::memcmp(empty, src, 4), 0);
    }
    std::uint8_t d[4];
    std::memcpy(d, backdrop, 4);
    std::uint8_t shape = 33, tag = 1;
    art_pdf_knockoutisolated_group_8(d, clear_src, 3);
    // The two knockout calls order their arguments differently: here the tag 4 precedes the
    // component count 3, while the isolated form takes the count, then the shape, then the tag.
    art_pdf_composite_knockout_simple_8(d, &shape, &tag, clear_src, 4, 3, 255);
    art_pdf_composite_knockout_isolated_8(d, &shape, &tag, clear_src, 3, 0, 4, 255, 255);
    EXPECT_TRUE(unchanged(d));
    EXPECT_EQ(shape, 33);
    EXPECT_EQ(tag, 1);

    // Normal source-over of an opaque and a half-transparent source.
    const std::uint8_t opaque[4] = {250, 0, 128, 255};
    art_pdf_composite_pixel_alpha_8(d, opaque, 3, BLEND_MODE_Normal, &rgb_blending_procs);
    EXPECT_EQ(std::memcmp(d, opaque, 4), 0);
    std::uint8_t half_dst[2] = {0, 255};
    const std::uint8_t half_src[2] = {255, 128};
    // The result alpha is 255 and the source share (128 * 65536 + 127) / 255 = 32897, just over
    // half of 65536. Moving 0 toward 255 by that share gives 128.
    art_pdf_composite_pixel_alpha_8(half_dst, half_src, 1, BLEND_MODE_Normal, &gray_blending_procs);
    EXPECT_EQ(half_dst[0], 128);
    EXPECT_EQ(half_dst[1], 255);

    // Knockout of a full shape: source colours, the opacity, full shape; a
    // partial shape mixes and gathers shape; tags merge without bit 0x10.
    std::uint8_t k[4] = {0, 0, 0, 255};
    const std::uint8_t mark[4] = {255, 255, 255, 255};
    shape = 0;
    // Knockout replaces what was there: the old alpha 255 gives way to the opacity 100 rather than
    // being united with it. The null tag pointer stands for a buffer without tags.
    art_pdf_composite_knockout_simple_8(k, &shape, nullptr, mark, 0, 3, 100);
    EXPECT_EQ(k[0], 255);
    EXPECT_EQ(k[3], 100);
    EXPECT_EQ(shape, 255);
    std::uint8_t k2[4] = {0, 0, 0, 255};
    std::uint8_t shape2 = 0, tag2 = 0x12;
    // A shape of 128 puts white about halfway over black, hence the loose bounds around 128. For
    // the tag, 0x12 without bit 0x10 is 0x02, and merging 0x01 gives 0x03.
    art_pdf_composite_knockout_isolated_8(k2, &shape2, &tag2, mark, 3, 128, 0x01, 255, 255);
    EXPECT_GT(k2[0], 100);
    EXPECT_LT(k2[0], 160);
    EXPECT_EQ(k2[3], 255);
    EXPECT_EQ(shape2, 128);
    EXPECT_EQ(tag2, 0x03);
    // The union is 255 - 127 * 127 / 255 = 255 - 63 = 192. In the next call the source shape 255
    // is first scaled by the mask 128, and a union with 0 leaves that 128 as it is.
    EXPECT_EQ(art_pdf_union_8(128, 128), 192);
    EXPECT_EQ(art_pdf_union_mul_8(0, 255, 128), 128);

    // Uncompositing a group drawn over a backdrop gives back its colour.
    const std::uint8_t bg[2] = {100, 255};
    std::uint8_t over[2] = {100, 255};
    const std::uint8_t group_px[2] = {200, 128};
    art_pdf_composite_pixel_alpha_8(over, group_px, 1, BLEND_MODE_Normal, &gray_blending_procs);
    std::uint8_t back[2];
    // Compositing 200 at alpha 128 over 100 stored 150, losing a fraction. Taking the backdrop out
    // again roughly doubles such a loss, because the group covers only about half, hence the
    // tolerance of 2.
    art_pdf_uncomposite_group_8(back, bg, over, 128, 1);
    EXPECT_NEAR(back[0], 200, 2);
    EXPECT_EQ(back[1], 128);
}

TEST(BlendTest, SixteenBitModes) {
    auto b16 = [](int mode, int b, int s) {
        std::uint16_t d, bb = static_cast<std::uint16_t>(b), ss = static_cast<std::uint16_t>(s);
        art_blend_pixel(&d, &bb, &ss, 1, mode);
        return static_cast<int>(d);
    };
    EXPECT_EQ(b16(BLEND_MODE_Multiply, 65535, 65535), 65535);
    // 32768 * 32768 / 65535 is 16384.25, so the rounded result is 16384.
    EXPECT_EQ(b16(BLEND_MODE_Multiply, 32768, 32768), 16384);
    EXPECT_EQ(b16(BLEND_MODE_Screen, 0, 0), 0);
    EXPECT_EQ(b16(BLEND_MODE_ColorDodge, 0, 65535), 0);
    EXPECT_EQ(b16(BLEND_MODE_ColorBurn, 65535, 0), 65535);
    // Against the formulas, sampled.
    for (int mode = BLEND_MODE_Multiply; mode <= BLEND_MODE_Overlay; ++mode)
        for (int b = 0; b < 65536; b += 771)
            for (int s = 0; s < 65536; s += 1285) {
                // The steps 771 and 1285 divide 65535 into 85 and 51 parts, so the samples include
                // both ends of the range, where the dodge and burn formulas take their special
                // branches.
                const double want = 65535 * pdf_blend(mode, b / 65535.0, s / 65535.0);
                EXPECT_NEAR(b16(mode, b, s), want, 1.5) << mode << " " << b << " " << s;
            }
    // SoftLight and the non-separable modes are reported and copy the source.
    testing::test_env env;
    EXPECT_EQ(b16(BLEND_MODE_SoftLight, 100, 4000), 4000);
    EXPECT_EQ(b16(BLEND_MODE_Hue, 100, 4000), 4000);
    // 17 is one past the last enumerator; it has to be handled like the known modes that have no
    // 16-bit form.
    EXPECT_EQ(b16(17, 100, 4000), 4000);
    const std::string err = env.take_err();
    EXPECT_NE(err.find("art_blend_pixel: blend mode 11 not implemented\n"), std::string::npos) << err;
    EXPECT_NE(err.find("art_blend_pixel: blend mode 17 not implemented\n"), std::string::npos) << err;
    EXPECT_EQ(blend8(20, 1, 2), 2);
    EXPECT_NE(env.take_err().find("art_blend_pixel_8: blend mode 20 not implemented\n"), std::string::npos);
}

TEST(BlendTest, CompositingInAnUnknownModeReportsThatMode) {
    // The source blends as itself: the result is Normal's.
    const std::uint8_t src[4] = {200, 100, 50, 128};
    std::uint8_t normal[4] = {10, 20, 30, 200};
    art_pdf_composite_pixel_alpha_8(normal, src, 3, BLEND_MODE_Normal, &rgb_blending_procs);
    // One value below the enumeration and two above it, since the mode arrives as a plain int.
    for (const int mode : {-3, 17, 20}) {
        SCOPED_TRACE(mode);
        testing::test_env env;
        // The row holds the same pixel twice, so both positions can be compared with the single
        // Normal result.
        std::uint8_t by_pixel[4] = {10, 20, 30, 200}, by_row[8] = {10, 20, 30, 200, 10, 20, 30, 200};
        std::uint8_t row_src[8];
        std::memcpy(row_src, src, 4);
        std::memcpy(row_src + 4, src, 4);
        art_pdf_composite_pixel_alpha_8(by_pixel, src, 3, mode, &rgb_blending_procs);
        art_pdf_composite_row_alpha_8(by_row, row_src, 3, 2, mode, &rgb_blending_procs);
        EXPECT_EQ(std::memcmp(by_pixel, normal, 4), 0);
        EXPECT_EQ(std::memcmp(by_row, normal, 4), 0);
        EXPECT_EQ(std::memcmp(by_row + 4, normal, 4), 0);
        // The message must carry the mode that was passed in, even though the pixels come out as
        // Normal's.
        const std::string want = "art_blend_pixel_8: blend mode " + std::to_string(mode) + " not implemented\n";
        const std::string err = env.take_err();
        EXPECT_NE(err.find(want), std::string::npos) << err;
    }
}

TEST(BlendTest, SoftMasks) {
    // Two rows of four pixels, planes 16 bytes apart, rows 8 apart.
    std::vector<std::uint8_t> buf(64, 0);
    const std::uint8_t gray[4] = {200, 200, 200, 200}, alpha[4] = {0, 255, 128, 1};
    std::memcpy(&buf[0], gray, 4);
    std::memcpy(&buf[16], alpha, 4);
    // Each gray is scaled by its alpha over 255 and rounded: 200 * 128 / 255 = 100.4 gives 100,
    // and 200 * 1 / 255 = 0.8 gives 1.
    smask_blend(buf.data(), 4, 1, 8, 16);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[1], 200);
    EXPECT_EQ(buf[2], 100);
    EXPECT_EQ(buf[3], 1);

    // Luminosity of RGB with alpha: pixels of alpha 0 stay 0.
    std::vector<std::uint8_t> rgba(4 * 16, 0), mask(16, 0);
    const std::uint8_t px[4][4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {200, 100, 50, 0}, {255, 255, 255, 9}};
    for (int i = 0; i < 4; ++i)
        for (int p = 0; p < 4; ++p) rgba[static_cast<std::size_t>(p) * 16 + i] = px[i][p];
    // The channel count 4 includes alpha, and subtype 2 is neither of the two copying subtypes, so
    // the luminosity is computed. Alpha only decides whether a pixel counts and does not scale it:
    // white with alpha 9 still gives 255.
    smask_luminosity_mapping(1, 4, 4, 8, 16, rgba.data(), mask.data(), true, 2);
    EXPECT_EQ(mask[0], 76);
    EXPECT_EQ(mask[1], 150);
    EXPECT_EQ(mask[2], 0);
    EXPECT_EQ(mask[3], 255);
    // Subtractive: CMYK of K 128 alone.
    std::vector<std::uint8_t> cmyka(5 * 16, 0), mask2(16, 0);
    // With planes 16 bytes apart this is K and the next is alpha, which must not be 0 or the pixel
    // would be skipped. K alone at 128 leaves a luminosity of 255 - 128 = 127.
    cmyka[3 * 16] = 128;
    cmyka[4 * 16] = 255;
    smask_luminosity_mapping(1, 1, 5, 8, 16, cmyka.data(), mask2.data(), false, 2);
    EXPECT_EQ(mask2[0], 127);
    // Subtype 0 copies the alpha plane.
    smask_luminosity_mapping(1, 4, 4, 8, 16, rgba.data(), mask.data(), true, 0);
    EXPECT_EQ(mask[3], 9);
    std::vector<std::uint8_t> copy(16, 0);
    // Column 3 of the source plane holds 255, so a 0 there in the copy shows that the column was
    // left out.
    smask_copy(2, 3, 8, rgba.data(), copy.data());
    EXPECT_EQ(copy[0], 255);
    EXPECT_EQ(copy[3], 0) << "only the given columns are copied";
    // Without a colour link there is nothing to convert through.
    EXPECT_EQ(smask_icc(1, 4, 4, 8, 16, rgba.data(), mask.data(), nullptr), -28);
}

// ---- Generic buffer conversion ---------------------------------------------------------------

// A planar buffer of one row of `n` pixels: planes of 8 bytes.
constexpr int cbt_plane = 8;
// The filler 0xee makes bytes that the conversion leaves alone recognisable afterwards.
std::vector<std::uint8_t> cbt_buffer(int planes) { return std::vector<std::uint8_t>(cbt_plane * planes, 0xee); }

TEST(ColorBufferTest, ConversionTable) {
    const kq_int_rect one{{0, 0}, {1, 1}};
    // Converts a single pixel whose component count picks the source space. The values go to the
    // first byte of each plane, followed by an alpha plane of 255, because a pixel of alpha 0
    // would not be converted. The alpha must arrive behind the output colours.
    auto convert = [&](std::vector<int> in, int out_count) {
        const int n = static_cast<int>(in.size());
        std::vector<std::uint8_t> src = cbt_buffer(n + 1), dst = cbt_buffer(out_count + 1);
        for (int k = 0; k < n; ++k) src[k * cbt_plane] = static_cast<std::uint8_t>(in[k]);
        src[n * cbt_plane] = 255;
        kq_transform_color_buffer_generic(src.data(), cbt_plane, cbt_plane, n, one, dst.data(), out_count, 1);
        std::vector<int> out;
        for (int k = 0; k < out_count; ++k) out.push_back(dst[k * cbt_plane]);
        EXPECT_EQ(dst[out_count * cbt_plane], 255);
        return out;
    };
    for (int g = 0; g < 256; ++g) {
        const std::vector<int> rgb = convert({g}, 3);
        // Every gray level has to survive the trip through RGB and back without drifting by a
        // level.
        ASSERT_EQ(convert(rgb, 1), std::vector<int>{g}) << g;
    }
    const struct {
        std::vector<int> in;
        int out_count;
        std::vector<int> expect;
    } cases[] = {
        {{255, 0, 0}, 1, {76}},           {{0, 255, 0}, 1, {150}},
        {{200, 100, 50}, 1, {124}},       {{0, 0, 0, 128}, 1, {127}},
        {{0, 0, 0, 128}, 3, {127, 127, 127}}, {{200, 0, 0, 100}, 3, {0, 155, 155}},
        {{255, 255, 255}, 4, {0, 0, 0, 0}}, {{10, 20, 30}, 4, {245, 235, 225, 225}},
        {{77}, 4, {0, 0, 0, 178}},
    };
    // Converting to RGB adds K to each ink and stops at full ink: C 200 with K 100 gives red 0,
    // while the other two are 255 - 100 = 155. Converting to CMYK, K is the smallest complement
    // and is not taken out of the inks: 10, 20, 30 gives 245, 235, 225 and K 225.
    for (const auto& c : cases) EXPECT_EQ(convert(c.in, c.out_count), c.expect);
}

TEST(ColorBufferTest, AlphaZeroAndPlaneCopies) {
    // Two pixels of RGB + alpha + tag; the second has alpha 0.
    std::vector<std::uint8_t> src = cbt_buffer(5), dst = cbt_buffer(6);
    // One line per plane, one column per pixel: three colours, then alpha, then tag.
    const std::uint8_t rgb_a[5][2] = {{10, 200}, {20, 100}, {30, 50}, {255, 0}, {7, 9}};
    for (int p = 0; p < 5; ++p)
        for (int x = 0; x < 2; ++x) src[p * cbt_plane + x] = rgb_a[p][x];
    // Going from three to four colour planes moves alpha from plane 3 to 4 and the tag from plane
    // 4 to 5. Both are copied for the clear pixel too, although its colours are left alone.
    kq_transform_color_buffer_generic(src.data(), cbt_plane, cbt_plane, 3, kq_int_rect{{0, 0}, {2, 1}}, dst.data(), 4,
                                      2);
    EXPECT_EQ(dst[0], 245);
    EXPECT_EQ(dst[3 * cbt_plane], 225);
    EXPECT_EQ(dst[1], 0xee) << "a pixel of alpha 0 is not converted";
    EXPECT_EQ(dst[4 * cbt_plane + 1], 0);
    EXPECT_EQ(dst[5 * cbt_plane + 1], 9);
    EXPECT_EQ(dst[5 * cbt_plane], 7);

    // CMYK into six components: the process planes and the non-colour
    // planes are copied, the other colour planes cleared.
    std::vector<std::uint8_t> cmyk = cbt_buffer(5), six = cbt_buffer(7);
    // The planes hold 1, 11, 21, 31 and 41, so a plane copied to the wrong place shows. The last
    // is the alpha, which ends up behind six colour planes.
    for (int p = 0; p < 5; ++p) cmyk[p * cbt_plane] = static_cast<std::uint8_t>(p * 10 + 1);
    kq_transform_color_buffer_generic(cmyk.data(), cbt_plane, cbt_plane, 4, kq_int_rect{{0, 0}, {1, 1}}, six.data(), 6, 1);
    for (int p = 0; p < 4; ++p) EXPECT_EQ(six[p * cbt_plane], p * 10 + 1);
    EXPECT_EQ(six[4 * cbt_plane], 0);
    EXPECT_EQ(six[5 * cbt_plane], 0);
    EXPECT_EQ(six[6 * cbt_plane], 41);

    // Two components into one: neither buffer is read or written past its
    // planes (sized exactly here, so the sanitizers see any overrun).
    std::vector<std::uint8_t> two(3 * cbt_plane, 5), one(2 * cbt_plane, 0xee);
    // Two components are none of gray, RGB or CMYK, so no converter applies: one colour plane is
    // carried over and the alpha follows it directly in plane 1.
    kq_transform_color_buffer_generic(two.data(), cbt_plane, cbt_plane, 2, kq_int_rect{{0, 0}, {1, 1}}, one.data(), 1, 1);
    EXPECT_EQ(one[0], 5);
    EXPECT_EQ(one[cbt_plane], 5);
}

}  // namespace
}  // namespace corvane
