// The source share without a division (both forms exact for every pair of
// alphas) and the row form of source-over compositing against the pixel
// function, byte for byte, on every pair of alphas and on random rows.
#include "base/transparency/blend.h"

#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(BlendRowTest, SourceShareIsTheExactQuotientForEveryPair) {
    int wrong = 0, wrong_f = 0;
    for (int a_r = 1; a_r < 256; ++a_r) {
        for (int a_s = 0; a_s < 256; ++a_s) {
            const std::uint32_t want = ((static_cast<std::uint32_t>(a_s) << 16) + (a_r >> 1)) / a_r;
            wrong += art_composite_src_scale(a_s, a_r) != static_cast<int>(want);
            wrong_f += art_composite_src_scale_f(a_s, a_r) != static_cast<int>(want);
        }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(wrong_f, 0);
    EXPECT_EQ(art_composite_src_scale_f(0, 0), 0);
    EXPECT_EQ(art_composite_src_scale(255, 255), 65536);
}

// `width` pixels of n colours and alpha.
struct blrow_pixels {
    int n, width;
    std::vector<std::uint8_t> bytes;
    blrow_pixels(int n_, int width_) : n(n_), width(width_), bytes(static_cast<std::size_t>(width_) * (n_ + 1)) {}
    std::uint8_t* at(int i) { return bytes.data() + static_cast<std::size_t>(i) * (n + 1); }
};

// Composites src over a copy of dst row-wise and pixel-wise; the number of
// bytes that differ.
int blrow_mismatches(const blrow_pixels& dst, const blrow_pixels& src, int mode) {
    const pdf14_nonseparable_blending_procs_t* procs = dst.n == 3 ? &rgb_blending_procs
                                                       : dst.n == 4 ? &cmyk_blending_procs
                                                                    : &custom_blending_procs;
    blrow_pixels by_row = dst, by_pixel = dst;
    blrow_pixels s = src;
    art_pdf_composite_row_alpha_8(by_row.bytes.data(), s.bytes.data(), dst.n, dst.width, mode, procs);
    for (int i = 0; i < dst.width; ++i) art_pdf_composite_pixel_alpha_8(by_pixel.at(i), s.at(i), dst.n, mode, procs);
    int differ = 0;
    for (std::size_t k = 0; k < by_row.bytes.size(); ++k) differ += by_row.bytes[k] != by_pixel.bytes[k];
    return differ;
}

TEST(BlendRowTest, EveryPairOfAlphasAsThePixelFunction) {
    std::mt19937 rng(183);
    for (const int n : {1, 3, 4}) {
        blrow_pixels dst(n, 65536), src(n, 65536);
        for (int i = 0; i < 65536; ++i) {
            for (int k = 0; k < n; ++k) {
                dst.at(i)[k] = static_cast<std::uint8_t>(rng());
                src.at(i)[k] = static_cast<std::uint8_t>(rng());
            }
            dst.at(i)[n] = static_cast<std::uint8_t>(i & 255);
            src.at(i)[n] = static_cast<std::uint8_t>(i >> 8);
        }
        for (const int mode : {BLEND_MODE_Normal, BLEND_MODE_Multiply, BLEND_MODE_Screen}) {
            SCOPED_TRACE(testing::Message() << "n " << n << " mode " << mode);
            EXPECT_EQ(blrow_mismatches(dst, src, mode), 0);
        }
    }
}

TEST(BlendRowTest, RandomRowsInEveryModeAsThePixelFunction) {
    std::mt19937 rng(7);
    // Alphas mostly 0, 255 or random; rows entirely clear or opaque take the
    // shortcuts; odd widths leave tails after the vector loops.
    auto alpha = [&](int kind) -> std::uint8_t {
        const unsigned r = rng() % 4;
        if (kind == 1) return 0;
        if (kind == 2) return 255;
        return r == 0 ? 0 : r == 1 ? 255 : static_cast<std::uint8_t>(rng());
    };
    for (const int n : {1, 2, 3, 4, 5}) {
        for (const int width : {0, 1, 3, 17, 64, 301}) {
            for (int kind = 0; kind < 3; ++kind) {
                blrow_pixels dst(n, width), src(n, width);
                for (int i = 0; i < width; ++i) {
                    for (int k = 0; k < n; ++k) {
                        dst.at(i)[k] = static_cast<std::uint8_t>(rng());
                        src.at(i)[k] = static_cast<std::uint8_t>(rng());
                    }
                    dst.at(i)[n] = alpha(0);
                    src.at(i)[n] = alpha(kind);
                }
                for (int mode = 0; mode <= BLEND_MODE_CompatibleOverprint; ++mode) {
                    SCOPED_TRACE(testing::Message() << "n " << n << " width " << width << " kind " << kind << " mode "
                                                    << mode);
                    EXPECT_EQ(blrow_mismatches(dst, src, mode), 0);
                }
            }
        }
    }
}

}  // namespace
}  // namespace corvane
