// The generic conversion of a planar 8-bit colour buffer between gray, RGB
// and CMYK by fixed formulas, used when no colour link is at hand.
#include <algorithm>
#include <cstring>

#include "base/transparency/blend.h"

namespace corvane {

namespace {

// A single-precision luminosity v: 0 at or below 0, 255 at or above 1,
// else the integer part of v * 255.
std::uint8_t unit_float_to_byte(float v) {
    // Both ends are clamped before the cast, because converting a float whose integer part does
    // not fit std::uint8_t is undefined. In between, the product is truncated, not rounded: 0.5
    // gives 127.5 and so 127.
    if (v <= 0) return 0;
    if (v >= 1) return 255;
    return static_cast<std::uint8_t>(v * 255.0);
}

}  // namespace

void rgb_to_cmyk(const std::uint8_t* in, std::uint8_t* out) {
    out[0] = static_cast<std::uint8_t>(255 - in[0]);
    out[1] = static_cast<std::uint8_t>(255 - in[1]);
    out[2] = static_cast<std::uint8_t>(255 - in[2]);
    out[3] = static_cast<std::uint8_t>(255 - std::max({in[0], in[1], in[2]}));
}

void rgb_to_gray(const std::uint8_t* in, std::uint8_t* out) {
    // The weights add up to 1, so s stays on the 0 .. 255 scale, and the next line divides by 255
    // to reach the unit range. Pure red (255, 0, 0) gives s = 76.5, then 0.3, and a gray of 76.
    const auto s = static_cast<float>(0.3 * in[0] + 0.59 * in[1] + 0.11 * in[2]);
    out[0] = unit_float_to_byte(static_cast<float>(s * 0.00392156862745098));
}

void cmyk_to_rgb(const std::uint8_t* in, std::uint8_t* out) {
    // Black is added to the ink before the complement, and the sum is held to 255 so that it
    // cannot wrap when narrowed. With c = 200 and k = 100 the sum 300 becomes 255 and red is 0;
    // with c = 50 red is 105.
    for (int i = 0; i < 3; ++i) out[i] = static_cast<std::uint8_t>(255 - std::min(255, in[i] + in[3]));
}

void cmyk_to_gray(const std::uint8_t* in, std::uint8_t* out) {
    // The weighted sum is at most 255 and is multiplied by 255 - k, so s reaches 65025 for no ink.
    // The factor below is 1 / 65025, which undoes both scales in one step.
    const auto s = static_cast<float>((0.3 * (255 - in[0]) + 0.59 * (255 - in[1]) + 0.11 * (255 - in[2])) *
                                      (255 - in[3]));
    out[0] = unit_float_to_byte(static_cast<float>(s * 1.5378700499807768e-05));
}

void gray_to_cmyk(const std::uint8_t* in, std::uint8_t* out) {
    out[0] = out[1] = out[2] = 0;
    // The gray level goes to black alone: 200 becomes k = 55.
    out[3] = static_cast<std::uint8_t>(255 - in[0]);
}

void gray_to_rgb(const std::uint8_t* in, std::uint8_t* out) { out[0] = out[1] = out[2] = in[0]; }

void kq_transform_color_buffer_generic(const std::uint8_t* inputbuf, int row_stride, int plane_stride,
                                       int num_comp, const kq_int_rect& rect, std::uint8_t* outputbuf,
                                       int num_comp_out, int num_noncolor_planes) {
    using converter = void (*)(const std::uint8_t*, std::uint8_t*);
    // Stays null when the input has neither 1, 3 nor 4 components, or has 4 and the output more
    // than four. The planes are then copied instead of converted.
    converter convert = nullptr;
    if (num_comp == 1) convert = num_comp_out == 3 ? gray_to_rgb : gray_to_cmyk;
    if (num_comp == 3) convert = num_comp_out == 1 ? rgb_to_gray : rgb_to_cmyk;
    if (num_comp == 4 && num_comp_out <= 4) convert = num_comp_out == 1 ? cmyk_to_gray : cmyk_to_rgb;
    const std::size_t plane = static_cast<std::size_t>(plane_stride);
    if (!convert) {
        // The colour planes both buffers have are copied, the output's others
        // cleared; then the non-colour planes.
        const int shared = std::min(num_comp, num_comp_out);
        // Whole planes are copied here, whatever rect says, and memcpy requires that the two
        // buffers do not overlap.
        std::memcpy(outputbuf, inputbuf, plane * static_cast<std::size_t>(std::max(shared, 0)));
        if (num_comp_out > shared)
            std::memset(outputbuf + plane * static_cast<std::size_t>(shared), 0,
                        plane * static_cast<std::size_t>(num_comp_out - shared));
        if (num_noncolor_planes > 0)
            std::memcpy(outputbuf + plane * static_cast<std::size_t>(num_comp_out),
                        inputbuf + plane * static_cast<std::size_t>(num_comp),
                        plane * static_cast<std::size_t>(num_noncolor_planes));
        return;
    }
    // Just the size of rect is used: its top left pixel is at offset 0 of both buffers. An empty
    // rect runs neither loop.
    const int width = rect.q.x - rect.p.x, height = rect.q.y - rect.p.y;
    const int out_count = std::min(num_comp_out, 4);
    for (int y = 0; y < height; ++y) {
        const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(row_stride);
        for (int x = 0; x < width; ++x) {
            const std::size_t at = row + static_cast<std::size_t>(x);
            // Without an alpha plane every pixel counts as painted.
            const bool painted = num_noncolor_planes <= 0 || inputbuf[at + plane * static_cast<std::size_t>(num_comp)] != 0;
            // Where the first non-colour plane is 0, the output's colour bytes are left as they
            // were, while the loop below still copies that pixel's non-colour planes.
            if (painted) {
                std::uint8_t in[4], out[4];
                for (int k = 0; k < num_comp; ++k) in[k] = inputbuf[at + plane * static_cast<std::size_t>(k)];
                convert(in, out);
                for (int k = 0; k < out_count; ++k) outputbuf[at + plane * static_cast<std::size_t>(k)] = out[k];
            }
            for (int j = 0; j < num_noncolor_planes; ++j)
                outputbuf[at + plane * static_cast<std::size_t>(num_comp_out + j)] =
                    inputbuf[at + plane * static_cast<std::size_t>(num_comp + j)];
        }
    }
}

}  // namespace corvane
