// PNG predictors against a plain whole-row reference, the documented row
// layouts, and the parameter checks.
#include <cstdlib>

#include <gtest/gtest.h>

#include "base/core/errors.h"
#include "base/stream/filter_png_pred.h"
#include "base/stream/filter_test_support.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using testing::bytes;

struct png_params {
    int colors, bpc, columns, predictor;
};

std::function<void(stream_state*)> setup(png_params p) {
    return [p](stream_state* st) {
        auto* ss = static_cast<stream_PNGP_state*>(st);
        ss->Colors = p.colors;
        ss->BitsPerComponent = p.bpc;
        ss->Columns = p.columns;
        ss->Predictor = p.predictor;
    };
}

// The PNG row filters over whole rows, written straight from their
// definitions.
bytes reference_encode(const bytes& in, png_params p) {
    const std::size_t row = (std::size_t(p.colors) * p.bpc * p.columns + 7) / 8;
    const std::size_t bpp = (std::size_t(p.colors) * p.bpc + 7) / 8;
    const int filter = p.predictor == 15 ? 1 : p.predictor - 10;
    bytes out, prev(row, 0);
    for (std::size_t r = 0; r * row < in.size(); ++r) {
        const std::uint8_t* cur = in.data() + r * row;
        out.push_back(static_cast<std::uint8_t>(filter));
        for (std::size_t i = 0; i < row; ++i) {
            const int a = i >= bpp ? cur[i - bpp] : 0, b = prev[i], c = i >= bpp ? prev[i - bpp] : 0;
            int pred = 0;
            switch (filter) {
            case 1: pred = a; break;
            case 2: pred = b; break;
            case 3: pred = (a + b) / 2; break;
            case 4: {
                const int pp = a + b - c, pa = std::abs(pp - a), pb = std::abs(pp - b), pc = std::abs(pp - c);
                pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
                break;
            }
            }
            out.push_back(static_cast<std::uint8_t>(cur[i] - pred));
        }
        prev.assign(cur, cur + row);
    }
    return out;
}

class PngPredictor : public corvane::testing::env_fixture {};

TEST_F(PngPredictor, MatchesTheReferenceForEveryFilterAndShape) {
    std::uint32_t seed = 31;
    for (int predictor = 10; predictor <= 15; ++predictor) {
        for (png_params p : {png_params{1, 8, 1, 0}, png_params{3, 8, 2, 0}, png_params{1, 1, 10, 0},
                             png_params{2, 4, 5, 0}, png_params{4, 16, 3, 0}, png_params{5, 2, 7, 0}}) {
            p.predictor = predictor;
            const std::size_t row = (std::size_t(p.colors) * p.bpc * p.columns + 7) / 8;
            const bytes in = testing::random_bytes(row * 9, seed++);
            const bytes expect = reference_encode(in, p);
            for (std::size_t step : {std::size_t{1}, std::size_t{5}, in.size()}) {
                testing::filter_state fs(env.mem(), &s_PNGPE_template);
                setup(p)(fs.get());
                ASSERT_EQ(fs.init(), 0);
                EXPECT_EQ(testing::drive(fs.get(), in, step, 3, false).out, expect)
                    << "predictor " << predictor << " colors " << p.colors << " bits " << p.bpc;
            }
            // The decoder reads whatever filter bytes the rows carry.
            EXPECT_EQ(testing::run_filter(env.mem(), &s_PNGPD_template, setup(p), expect, true).out, in);
        }
    }
}

TEST_F(PngPredictor, RowLayouts) {
    // Three 8-bit colours, two columns: a 6-byte row after its filter byte;
    // Sub takes the byte 3 to the left.
    const bytes row = {10, 20, 30, 15, 25, 35};
    EXPECT_EQ(testing::run_filter(env.mem(), &s_PNGPE_template, setup({3, 8, 2, 11}), row, false).out,
              (bytes{1, 10, 20, 30, 5, 5, 5}));
    testing::filter_state fs(env.mem(), &s_PNGPE_template);
    setup({1, 1, 10, 15})(fs.get());
    ASSERT_EQ(fs.init(), 0);
    EXPECT_EQ(fs.as<stream_PNGP_state>()->row_bytes, 2u);
    EXPECT_EQ(fs.as<stream_PNGP_state>()->pixel_bytes, 1u);
    EXPECT_EQ(fs.as<stream_PNGP_state>()->tail_mask, 0x3f);
    // Predictor 15 marks every row Sub.
    const bytes out = testing::drive(fs.get(), testing::random_bytes(8, 1), 3, 1, false).out;
    ASSERT_EQ(out.size(), 12u);
    for (std::size_t i = 0; i < out.size(); i += 3) EXPECT_EQ(out[i], 1);
}

TEST_F(PngPredictor, DecoderFilterBytesAndReinit) {
    auto r = testing::run_filter(env.mem(), &s_PNGPD_template, setup({1, 8, 2, 10}), bytes{5, 1, 2}, true);
    EXPECT_EQ(r.status, status_error);

    // Up on the first row sees a zero row; after reinit it does again.
    testing::filter_state fs(env.mem(), &s_PNGPD_template);
    setup({1, 8, 2, 10})(fs.get());
    ASSERT_EQ(fs.init(), 0);
    r = testing::drive(fs.get(), bytes{2, 5, 6, 2, 1, 1}, 6, 16, true);
    EXPECT_EQ(r.out, (bytes{5, 6, 6, 7}));
    s_PNGP_reinit(fs.get());
    r = testing::drive(fs.get(), bytes{2, 5, 6}, 3, 16, true);
    EXPECT_EQ(r.out, (bytes{5, 6}));
}

// Parameters come with the data: each one out of range is refused at init
// (a pixel wider than the left-neighbour buffer would overrun it).
TEST_F(PngPredictor, BadParametersAreRefused) {
    const png_params bad[] = {
        {1, 3, 1, 15}, {1, 0, 1, 15}, {1, 32, 1, 15}, {1, 12, 1, 15}, {1, -8, 1, 15},
        {0, 8, 1, 15}, {257, 8, 1, 15}, {256, 32, 1, 15}, {1, 8, 0, 15}, {1, 8, -4, 15},
        {256, 16, 0x7fffffff, 15}, {1, 8, 1, 9}, {1, 8, 1, 16},
    };
    for (const png_params& p : bad) {
        testing::filter_state fs(env.mem(), &s_PNGPE_template);
        setup(p)(fs.get());
        EXPECT_LT(fs.init(), 0) << p.colors << " " << p.bpc << " " << p.columns << " " << p.predictor;
    }
    for (int bpc : {1, 2, 4, 8, 16}) {
        testing::filter_state fs(env.mem(), &s_PNGPD_template);
        setup({256, bpc, 1, 10})(fs.get());
        EXPECT_EQ(fs.init(), 0) << bpc;
    }
}

// The row is bounded: a few parameter bytes cannot ask for a row buffer of
// gigabytes.  Up to the limit the row is taken; one byte more is -15, with
// nothing allocated.
TEST_F(PngPredictor, RowsAreBoundedByTheDocumentedLimit) {
    struct row_case {
        png_params p;
        int want;
    };
    const int max_columns_8bit = static_cast<int>(pngp_max_row_bytes);
    const row_case cases[] = {
        {{256, 8, 8388607, 10}, kq_error_rangecheck},           // 2 GiB of row
        {{1, 8, max_columns_8bit, 10}, 0},                      // exactly the limit
        {{1, 8, max_columns_8bit + 1, 10}, kq_error_rangecheck},
        {{3, 16, 2796203, 15}, kq_error_rangecheck},            // 16 MiB + 2 bytes
        {{1, 1, max_columns_8bit * 8 + 1, 10}, kq_error_rangecheck},
    };
    for (const auto& c : cases) {
        for (const stream_template* t : {&s_PNGPD_template, &s_PNGPE_template}) {
            testing::filter_state fs(env.mem(), t);
            setup(c.p)(fs.get());
            const std::int64_t before = env.heap_used();
            EXPECT_EQ(fs.init(), c.want) << c.p.colors << " " << c.p.bpc << " " << c.p.columns;
            if (c.want < 0) {
                EXPECT_EQ(env.heap_used(), before);
            } else if (t == &s_PNGPD_template) {   // the decoder keeps the previous row
                EXPECT_GT(env.heap_used(), before + static_cast<std::int64_t>(pngp_max_row_bytes) - 1);
            }
        }
    }
}

}  // namespace
}  // namespace corvane
