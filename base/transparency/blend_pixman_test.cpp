// The blend modes against pixman's PDF blend operators, an independent
// implementation: 256 x 256 images of every backdrop level against every
// source level (two channels) and a third channel mixing them, opaque and
// half-transparent, compared premultiplied.
#include <gtest/gtest.h>

#if defined(CORVANE_HAVE_PIXMAN)

#include <pixman.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/transparency/blend.h"

namespace corvane {
namespace {

constexpr int bpt_size = 256;

struct bpt_pixel {
    std::uint8_t c[3];
    std::uint8_t a;
};

bpt_pixel bpt_backdrop(int x, int y, int alpha) {
    return {{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), static_cast<std::uint8_t>((x * 7 + y) & 0xff)},
            static_cast<std::uint8_t>(alpha)};
}
bpt_pixel bpt_source(int x, int y, int alpha) {
    return {{static_cast<std::uint8_t>(y), static_cast<std::uint8_t>(x), static_cast<std::uint8_t>((y * 5 + x * 3) & 0xff)},
            static_cast<std::uint8_t>(alpha)};
}

std::uint32_t bpt_premultiplied(const bpt_pixel& p) {
    auto pm = [&](int c) { return static_cast<std::uint32_t>((c * p.a + 127) / 255); };
    return std::uint32_t{p.a} << 24 | pm(p.c[0]) << 16 | pm(p.c[1]) << 8 | pm(p.c[2]);
}

int bpt_sat(const std::uint8_t* c) { return std::max({c[0], c[1], c[2]}) - std::min({c[0], c[1], c[2]}); }

// The pixels of the image where a mode's premultiplied result differs from
// pixman's by more than the tolerance.  Hue and Saturation scale colour
// differences around a luminosity rounded to a whole level, so their
// allowance grows by half the ratio of the two saturations.
int bpt_worst(int mode, pixman_op_t op, int alpha_b, int alpha_s, int tolerance) {
    std::vector<std::uint32_t> dst(bpt_size * bpt_size), src(bpt_size * bpt_size);
    for (int y = 0; y < bpt_size; ++y)
        for (int x = 0; x < bpt_size; ++x) {
            dst[y * bpt_size + x] = bpt_premultiplied(bpt_backdrop(x, y, alpha_b));
            src[y * bpt_size + x] = bpt_premultiplied(bpt_source(x, y, alpha_s));
        }
    pixman_image_t* d = pixman_image_create_bits(PIXMAN_a8r8g8b8, bpt_size, bpt_size, dst.data(), bpt_size * 4);
    pixman_image_t* s = pixman_image_create_bits(PIXMAN_a8r8g8b8, bpt_size, bpt_size, src.data(), bpt_size * 4);
    pixman_image_composite32(op, s, nullptr, d, 0, 0, 0, 0, 0, 0, bpt_size, bpt_size);
    pixman_image_unref(s);
    pixman_image_unref(d);
    int worst = 0;
    for (int y = 0; y < bpt_size; ++y)
        for (int x = 0; x < bpt_size; ++x) {
            // Ours works on colours that are not premultiplied: those pixman
            // holds, brought back.
            const std::uint32_t bp = bpt_premultiplied(bpt_backdrop(x, y, alpha_b));
            const std::uint32_t sp = bpt_premultiplied(bpt_source(x, y, alpha_s));
            std::uint8_t ours[4], src_px[4];
            for (int k = 0; k < 3; ++k) {
                const int shift = 16 - 8 * k;
                ours[k] = static_cast<std::uint8_t>(std::min(255u, (((bp >> shift) & 0xff) * 255 + alpha_b / 2) / alpha_b));
                src_px[k] = static_cast<std::uint8_t>(std::min(255u, (((sp >> shift) & 0xff) * 255 + alpha_s / 2) / alpha_s));
            }
            ours[3] = static_cast<std::uint8_t>(alpha_b);
            src_px[3] = static_cast<std::uint8_t>(alpha_s);
            double allowed = tolerance;
            if (mode == BLEND_MODE_Hue || mode == BLEND_MODE_Saturation) {
                const double sb = bpt_sat(ours), ss = bpt_sat(src_px);
                if (sb > 0 && ss > 0) allowed += 0.5 * std::max(sb / ss, ss / sb);
            }
            art_pdf_composite_pixel_alpha_8(ours, src_px, 3, mode, &rgb_blending_procs);
            const std::uint32_t theirs = dst[y * bpt_size + x];
            bool bad = std::abs(static_cast<int>(theirs >> 24) - ours[3]) > tolerance;
            for (int k = 0; k < 3; ++k) {
                const int pm = (ours[k] * ours[3] + 127) / 255;
                const int t = static_cast<int>((theirs >> (16 - 8 * k)) & 0xff);
                bad = bad || std::abs(pm - t) > allowed;
            }
            if (bad) ++worst;
        }
    return worst;
}

TEST(BlendPixmanTest, ModesAgreeWithPixman) {
    const struct {
        int mode;
        pixman_op_t op;
        int tolerance;
    } modes[] = {
        {BLEND_MODE_Normal, PIXMAN_OP_OVER, 2},
        {BLEND_MODE_Multiply, PIXMAN_OP_MULTIPLY, 2},
        {BLEND_MODE_Screen, PIXMAN_OP_SCREEN, 2},
        {BLEND_MODE_Overlay, PIXMAN_OP_OVERLAY, 2},
        {BLEND_MODE_Darken, PIXMAN_OP_DARKEN, 2},
        {BLEND_MODE_Lighten, PIXMAN_OP_LIGHTEN, 2},
        {BLEND_MODE_ColorDodge, PIXMAN_OP_COLOR_DODGE, 2},
        {BLEND_MODE_ColorBurn, PIXMAN_OP_COLOR_BURN, 2},
        {BLEND_MODE_HardLight, PIXMAN_OP_HARD_LIGHT, 2},
        {BLEND_MODE_SoftLight, PIXMAN_OP_SOFT_LIGHT, 2},
        {BLEND_MODE_Difference, PIXMAN_OP_DIFFERENCE, 2},
        {BLEND_MODE_Exclusion, PIXMAN_OP_EXCLUSION, 2},
        {BLEND_MODE_Hue, PIXMAN_OP_HSL_HUE, 4},
        {BLEND_MODE_Saturation, PIXMAN_OP_HSL_SATURATION, 4},
        {BLEND_MODE_Color, PIXMAN_OP_HSL_COLOR, 4},
        {BLEND_MODE_Luminosity, PIXMAN_OP_HSL_LUMINOSITY, 4},
    };
    for (const auto& m : modes) {
        SCOPED_TRACE(m.mode);
        // Separable modes: every pixel; the non-separable ones: all but a few
        // hundredths of the 65536 pixels (their clipping steps rescale
        // around rounded luminosities).
        const int allowed = m.tolerance == 2 ? 0 : 65536 / 200;
        const int counts[3] = {bpt_worst(m.mode, m.op, 255, 255, m.tolerance),
                               bpt_worst(m.mode, m.op, 128, 128, m.tolerance),
                               bpt_worst(m.mode, m.op, 255, 128, m.tolerance)};
        EXPECT_LE(counts[0], allowed) << "opaque";
        EXPECT_LE(counts[1], allowed) << "half transparent";
        EXPECT_LE(counts[2], allowed) << "half-transparent source";
        if (m.tolerance != 2)
            std::printf("mode %d: pixels beyond the allowance %d %d %d\n", m.mode, counts[0], counts[1], counts[2]);
    }
}

}  // namespace
}  // namespace corvane

#endif
