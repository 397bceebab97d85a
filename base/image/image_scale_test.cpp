// Tests of the image scaling filters: kernel weights (slots, edge taps,
// sums, phase), whole images through the resampler in any piece sizes, the
// darkest-pixel down-scaler on additive and subtractive devices, and the
// end of output when input goes on past the image.
#include "base/image/image_scale.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/testing/test_env.h"

namespace corvane {
namespace {

TEST(ImageScaleWeights, SlotsEdgeTapsAndSums) {
    struct weight_case {
        const char* name;
        int in, out;
        const kx_scale_filter_defn* defn;
        int reserved;   // slots per entry
    };
    const weight_case cases[] = {
        {"enlarge 2 to 6", 2, 6, &Mitchell_defn, 5},
        {"reduce 100 to 30", 100, 30, &Interp_defn, 7},
        {"enlarge 7 to 10", 7, 10, &Mitchell_defn, 5},
    };
    for (const weight_case& c : cases) {
        SCOPED_TRACE(c.name);
        const double scale = static_cast<double>(c.out) / c.in;
        std::vector<kx_scale_contrib> contrib(c.out);
        std::vector<float> items(static_cast<std::size_t>(c.out) * 16, -1.0f);
        const double k = 255.0 / 32760.0;
        const int last = kx_scale_calculate_contrib(contrib.data(), items.data(), scale, 0, 0, c.out, c.in, c.out,
                                                    c.in, c.in, 3, k, *c.defn);
        EXPECT_EQ(last, c.in - 1);
        for (int i = 0; i < c.out; ++i) {
            const kx_scale_contrib& e = contrib[i];
            EXPECT_EQ(e.index, i * c.reserved);
            EXPECT_GE(e.n, 1);
            EXPECT_LE(e.n, c.reserved);
            EXPECT_EQ(e.first_pixel % 3, 0);
            double sum = 0;
            for (int j = 0; j < e.n; ++j) sum += items[e.index + j];
            EXPECT_NEAR(sum, k, 1e-6) << i;
        }
    }
    // The contributor counts reserved for reduction.
    EXPECT_EQ(Interp_contrib_pixels(0.3), 8);
    EXPECT_EQ(Mitchell_contrib_pixels(2.0), 5);
    // Enlarging 2 pixels to 6: the first output pixel's taps left of the image
    // pile onto pixel 0, so its weights start at pixel 0.
    std::vector<kx_scale_contrib> contrib(6);
    std::vector<float> items(30);
    kx_scale_calculate_contrib(contrib.data(), items.data(), 3.0, 0, 0, 6, 2, 6, 2, 2, 1, 1.0, Mitchell_defn);
    EXPECT_EQ(contrib[0].first_pixel, 0);
    EXPECT_EQ(contrib[0].n, 2);
    EXPECT_GT(items[0], items[1]);
}

TEST(ImageScaleWeights, SourceOffsetCarriesThePhase) {
    // Rows from 37 of a 100-row image scaled to 250: H = 37 * 250 mod 100 = 50,
    // so the first output row is centred a quarter pixel above the source row.
    kx_scale_contrib e{};
    float w[8] = {};
    kx_scale_calculate_contrib(&e, w, 2.5, 0, 37, 250, 100, 1, 63, 5, 1, 1.0, Mitchell_defn);
    kx_scale_contrib e0{};
    float w0[8] = {};
    kx_scale_calculate_contrib(&e0, w0, 2.5, 0, 0, 250, 100, 1, 63, 5, 1, 1.0, Mitchell_defn);
    bool differ = false;
    for (int i = 0; i < 8; ++i) differ = differ || std::fabs(w[i] - w0[i]) > 1e-6f;
    EXPECT_TRUE(differ);
}

struct ImageScale : testing::env_fixture {
    // Runs a whole image through a filter in pieces of `piece` input bytes
    // with an output window of `room` bytes; the output and the last status.
    std::vector<std::uint8_t> run(const stream_template* t, const kx_image_scale_params& p,
                                  const std::vector<std::uint8_t>& input, std::size_t piece, std::size_t room,
                                  int* last_status) {
        stream_state* st = s_alloc_state(env.mem(), t->stype, "test scale state");
        EXPECT_NE(st, nullptr);
        s_init_state(st, t, env.mem());
        t->set_defaults(st);
        *kx_scale_params_of(st) = p;
        EXPECT_EQ(t->init(st), 0);
        std::vector<std::uint8_t> out;
        std::vector<std::uint8_t> window(room);
        std::size_t off = 0;
        int status = 0;
        for (int guard = 0; guard < 100000; ++guard) {
            const std::size_t n = std::min(piece, input.size() - off);
            const bool last = off + n == input.size();
            stream_cursor_read r{input.data() + off - 1, input.data() + off + n - 1};
            stream_cursor_write w{window.data() - 1, window.data() + room - 1};
            status = t->process(st, &r, &w, last);
            off += static_cast<std::size_t>(r.ptr - (input.data() + off - 1));
            out.insert(out.end(), window.data(), w.ptr + 1);
            if (status < 0) break;
            if (status == 0 && last && r.ptr == r.limit && w.ptr == window.data() - 1) break;
        }
        *last_status = status;
        t->release(st);
        kq_free_object(env.mem(), st, "test scale state");
        return out;
    }
};

kx_image_scale_params params(int nc, int in_w, int in_h, int out_w, int out_h, int in_bits = 8, int out_bits = 16) {
    kx_image_scale_params p{};
    p.components = nc;
    p.in_bits = in_bits;
    p.in_max = in_bits == 8 ? 255 : 32760;
    p.in_width = p.full_width_in = in_w;
    p.in_height = p.full_height_in = in_h;
    p.out_bits = out_bits;
    p.out_max = out_bits == 8 ? 255 : 32760;
    p.out_width = p.full_width_out = out_w;
    p.out_height = p.full_height_out = out_h;
    p.additive = 1;
    return p;
}

std::uint16_t u16(const std::vector<std::uint8_t>& v, std::size_t i) {
    std::uint16_t x;
    std::memcpy(&x, v.data() + 2 * i, 2);
    return x;
}

TEST_F(ImageScale, ConstantImagesStayConstantInAnyPieces) {
    for (const auto& [in_w, in_h, out_w, out_h] :
         {std::array<int, 4>{4, 3, 10, 7}, std::array<int, 4>{9, 8, 4, 3}, std::array<int, 4>{5, 5, 5, 5}}) {
        SCOPED_TRACE(::testing::Message() << in_w << "x" << in_h << " -> " << out_w << "x" << out_h);
        const kx_image_scale_params p = params(3, in_w, in_h, out_w, out_h);
        std::vector<std::uint8_t> input;
        for (int i = 0; i < in_w * in_h; ++i) input.insert(input.end(), {200, 0, 255});
        for (const std::size_t piece : {input.size(), std::size_t{1}, std::size_t{7}}) {
            int status = 0;
            const std::vector<std::uint8_t> out = run(&s_IScale_template, p, input, piece, 6 * out_w, &status);
            EXPECT_EQ(status, -1);
            ASSERT_EQ(out.size(), 6u * out_w * out_h);
            for (std::size_t i = 0; i < out.size() / 2; i += 3) {
                EXPECT_EQ(u16(out, i), 25694) << i;   // 200 / 255 of 32760
                EXPECT_EQ(u16(out, i + 1), 0);
                EXPECT_EQ(u16(out, i + 2), 32760);
            }
        }
    }
}

TEST_F(ImageScale, EnlargedRampsRiseAndSurplusRowsEndTheOutput) {
    const kx_image_scale_params p = params(1, 4, 1, 12, 1);
    int status = 0;
    const std::vector<std::uint8_t> out = run(&s_IScale_template, p, {0, 85, 170, 255}, 4, 24, &status);
    ASSERT_EQ(out.size(), 24u);
    for (int i = 1; i < 12; ++i) EXPECT_GE(u16(out, i), u16(out, i - 1)) << i;
    EXPECT_LT(u16(out, 0), 3000);
    EXPECT_GT(u16(out, 11), 30000);
    // A second row where the image has one: the one output row, then the end.
    EXPECT_EQ(run(&s_IScale_template, p, {0, 85, 170, 255, 1, 2, 3, 4}, 8, 1, &status), out);
    EXPECT_EQ(status, -1);
}

TEST_F(ImageScale, SpecialDownScaleKeepsTheDarkestPixel) {
    struct case_t {
        int additive;
        int want;
    };
    for (const case_t c : {case_t{1, 0}, case_t{0, 255}}) {
        // Rows 0, 255, 0 of one pixel onto one output pixel; 8-bit output.
        kx_image_scale_params p = params(1, 2, 3, 1, 1, 8, 8);
        p.additive = c.additive;
        int status = 0;
        const std::vector<std::uint8_t> out =
            run(&s_ISpecialDownScale_template, p, {0, 255, 255, 255, 0, 0}, 6, 4, &status);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], c.want);
        EXPECT_EQ(status, -1);
    }
    // 16-bit output of 8-bit cells: out_max / 255 per step.
    kx_image_scale_params p = params(1, 4, 2, 2, 1, 8, 16);
    p.additive = 1;
    int status = 0;
    const std::vector<std::uint8_t> out =
        run(&s_ISpecialDownScale_template, p, {255, 100, 7, 255, 90, 255, 255, 200}, 3, 64, &status);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(u16(out, 0), static_cast<int>(32760.0f / 255.0f * 90));
    EXPECT_EQ(u16(out, 1), static_cast<int>(32760.0f / 255.0f * 7));
}

TEST_F(ImageScale, ReplicationRepeatsNearestPixels) {
    const kx_image_scale_params p = params(1, 2, 1, 4, 2, 8, 16);
    int status = 0;
    const std::vector<std::uint8_t> out = run(&s_IIEncode_template, p, {0, 255}, 2, 64, &status);
    ASSERT_EQ(out.size(), 16u);
    const int want[4] = {0, 0, 32760, 32760};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(u16(out, i), want[i % 4]) << i;
}

}  // namespace
}  // namespace corvane
