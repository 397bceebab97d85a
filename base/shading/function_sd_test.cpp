// Sampled functions: sample fetching at every width, both interpolations,
// the monotonicity analysis, data sources and the serialised form.
#include <algorithm>
#include <cmath>
#include <list>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "base/param/c_param_list.h"
#include "base/shading/function.h"
#include "base/shading/function_test_support.h"
#include "base/stream/stream.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using testing::fnt_array;
using testing::fnt_form_reader;
using testing::fnt_serialize;

// Packs sample values of `bits` bits each, most significant bit first.
std::vector<std::uint8_t> sdt_pack(const std::vector<std::uint32_t>& values, int bits) {
    // The bit total is rounded up to whole bytes: ten 1-bit values take 10 bits and so 2 bytes.
    // The bytes start at zero because the loop below only sets bits, and the padding after the
    // last value stays zero.
    std::vector<std::uint8_t> out((values.size() * static_cast<std::size_t>(bits) + 7) / 8, 0);
    std::size_t bit = 0;
    for (std::uint32_t v : values) {
        // `bit` runs on from one value to the next with no alignment between them, so 0xABC and
        // 0x123 at 12 bits become AB C1 23.
        for (int b = bits - 1; b >= 0; --b, ++bit)
            if ((v >> b) & 1) out[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
    }
    return out;
}

// A data source over bytes whose requests are counted: a function keeps its
// own copy of the record, so the counts live apart from it.
struct sdt_tracking {
    // One past the furthest byte asked for, taken as start + length: 3 bytes at offset 3 give 6.
    std::uint64_t furthest;
    int requests;
};
// Shared by every tracking source, since the access function is a plain function with no fixture
// to reach. make() clears it, so a test must check the counts of one function before it makes the
// next.
sdt_tracking sdt_track;
// Records the request before passing it on, so a request that the byte source refuses still raises
// `furthest`.
int sdt_tracking_access(const kq_data_source_t* psrc, std::uint64_t start, std::uint32_t length,
                        std::uint8_t* buffer, const std::uint8_t** ptr) {
    sdt_track.furthest = std::max(sdt_track.furthest, start + length);
    ++sdt_track.requests;
    return data_source_access_bytes(psrc, start, length, buffer, ptr);
}

// The defaults describe a whole function: one input on [0 1], one output, two 8-bit samples,
// linear. The order of the fields matters, because the round-trip table fills this struct by
// position.
struct sdt_spec {
    int m = 1;
    int n = 1;
    std::vector<float> domain{0, 1};
    std::vector<float> range{};
    std::vector<float> encode{};
    std::vector<float> decode{};
    std::vector<int> size{2};
    int order = 1;
    int bits = 8;
};

// Tests build functions with make(), evaluate them with eval() and free them themselves; only the
// sample bytes belong to the fixture.
class SampledFunctionTest : public testing::env_fixture {
protected:
    kq_memory_t* mem() { return env.mem(); }

    // Makes a function over `data` (kept by the fixture); the code of the constructor.
    int make(const sdt_spec& s, const std::vector<std::uint8_t>& data, kq_function_t** f, bool tracking = true) {
        // The bytes are copied first because the data source is given a pointer to them, and
        // callers often pass a temporary. A list does not move its elements when it grows, so
        // earlier functions keep valid pointers while later ones are made.
        data_.push_back(data);
        kq_function_Sd_params_t p{};
        p.m = s.m;
        p.n = s.n;
        // These arrays go with the function once the constructor succeeds, and kq_function_free
        // releases them. After a refusal they are still the caller's, hence the free_params call
        // below.
        p.Domain = fnt_array<float>(mem(), s.domain);
        p.Range = fnt_array<float>(mem(), s.range);
        p.Encode = fnt_array<float>(mem(), s.encode);
        p.Decode = fnt_array<float>(mem(), s.decode);
        p.Size = fnt_array<int>(mem(), s.size);
        p.Order = s.order;
        p.BitsPerSample = s.bits;
        data_source_init_bytes(&p.DataSource, data_.back().data(), static_cast<std::uint32_t>(data_.back().size()));
        // Swapped in after the source is set up and before the constructor copies the record, so
        // that the function's own copy carries the counting access.
        if (tracking) p.DataSource.access = sdt_tracking_access;
        // Cleared before the constructor runs, so reads made while building the function count
        // too.
        sdt_track = {};
        const int code = kq_function_Sd_init(f, &p, mem());
        if (code < 0) kq_function_Sd_free_params(&p, mem());
        return code;
    }
    std::vector<float> eval(const kq_function_t* f, std::vector<float> in) {
        // -999 lies outside the values the tests expect, so an output left unwritten shows up.
        // `in` must hold one value for each input.
        std::vector<float> out(static_cast<std::size_t>(f->params.n), -999);
        // EXPECT rather than ASSERT, because ASSERT needs a function that returns void; after a
        // failure the caller still gets n values.
        EXPECT_EQ(kq_function_evaluate(f, in.data(), out.data()), 0);
        return out;
    }

    std::list<std::vector<std::uint8_t>> data_;   // every function's samples, kept to the end
};

// Each row strays from a plain function in one respect, so a refusal can be tied to its cause. The
// rows with 16 inputs and with Order 0 mark what is still accepted.
TEST_F(SampledFunctionTest, CreationChecks) {
    const struct {
        const char* what;
        int m, n, order, bits, size;
        int code;
    } cases[] = {
        {"Order 2", 1, 1, 2, 8, 2, kq_error_rangecheck},
        {"Order 0 means 1", 1, 1, 0, 8, 2, 0},
        {"17 inputs", 17, 1, 1, 8, 1, kq_error_limitcheck},
        {"16 inputs", 16, 1, 1, 8, 1, 0},
        {"17 outputs", 1, 17, 1, 8, 2, kq_error_limitcheck},
        {"BitsPerSample 3", 1, 1, 1, 3, 2, kq_error_rangecheck},
        {"Size 0", 1, 1, 1, 8, 0, kq_error_rangecheck},
        {"no outputs", 1, 0, 1, 8, 2, kq_error_rangecheck},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sdt_spec s;
        s.m = c.m;
        s.n = c.n;
        s.order = c.order;
        s.bits = c.bits;
        s.domain.clear();
        for (int i = 0; i < c.m; ++i) s.domain.insert(s.domain.end(), {0, 1});
        // The 16-input row uses Size 1 so that the grid holds a single sample; Size 2 would need
        // 2^16 = 65536 samples, far more than the 64 bytes given.
        s.size.assign(static_cast<std::size_t>(c.m), c.size);
        // Not null to begin with, so the null check after a refusal proves that the constructor
        // itself cleared it.
        kq_function_t* f = reinterpret_cast<kq_function_t*>(1);
        EXPECT_EQ(make(s, std::vector<std::uint8_t>(64), &f, false), c.code);
        if (c.code < 0) {
            EXPECT_EQ(f, nullptr);
            continue;
        }
        ASSERT_NE(f, nullptr);
        // Order 0 must have been replaced by 1 when the parameters were stored; the other accepted
        // rows pass 1 already.
        EXPECT_EQ(reinterpret_cast<kq_function_Sd_t*>(f)->params.Order, 1);
        kq_function_free(f, true, mem());
    }
}

TEST_F(SampledFunctionTest, LinearTwoSamples) {
    sdt_spec s;
    s.decode = {0, 1};
    s.range = {0, 1};
    kq_function_t* f = nullptr;
    // Bytes 0 and 255 decode to 0 and 1, so the function is y = x on [0 1].
    ASSERT_EQ(make(s, {0, 255}, &f), 0);
    EXPECT_FLOAT_EQ(eval(f, {0.5f})[0], 0.5f);
    EXPECT_FLOAT_EQ(eval(f, {0.25f})[0], 0.25f);
    // The top of the Domain has fraction 0: no sample past the grid is read.
    EXPECT_FLOAT_EQ(eval(f, {1})[0], 1);
    // 7 is clamped to the top of the Domain and gives the same as 1.
    EXPECT_FLOAT_EQ(eval(f, {7})[0], 1);
    // There are two one-byte samples, so a request for a third would end at 3. The check has to
    // come before the next make() clears the count.
    EXPECT_LE(sdt_track.furthest, 2u);
    kq_function_free(f, true, mem());

    // Encode [1 0] reverses the samples.
    s.encode = {1, 0};
    ASSERT_EQ(make(s, {0, 255}, &f), 0);
    EXPECT_FLOAT_EQ(eval(f, {0})[0], 1);
    EXPECT_FLOAT_EQ(eval(f, {1})[0], 0);
    // 0.75 maps to grid position 1 + 0.75 * (0 - 1) = 0.25, a quarter of the way from sample 0 to
    // sample 1.
    EXPECT_FLOAT_EQ(eval(f, {0.75f})[0], 0.25f);
    kq_function_free(f, true, mem());
}

TEST_F(SampledFunctionTest, ZeroWidthDomainReadsCellZero) {
    sdt_spec s;
    s.domain = {0.5f, 0.5f};
    s.size = {3};
    // At 8 bits, Decode [0 255] turns a byte into its own value, so 40 identifies the first
    // sample.
    s.decode = {0, 255};
    for (int order : {1, 3}) {
        s.order = order;
        kq_function_t* f = nullptr;
        // Mapping an input to the grid divides by the width of the Domain, which is 0 here. Both
        // interpolations must settle on position 0 instead.
        ASSERT_EQ(make(s, {40, 80, 120}, &f), 0);
        EXPECT_FLOAT_EQ(eval(f, {0.5f})[0], 40) << "Order " << order;
        EXPECT_FLOAT_EQ(eval(f, {3})[0], 40) << "Order " << order;
        // NaN compares false with every bound, so an ordinary clamp need not catch it; it must
        // still end at a real sample.
        EXPECT_FLOAT_EQ(eval(f, {std::nanf("")})[0], 40) << "Order " << order;
        kq_function_free(f, true, mem());
    }
}

TEST_F(SampledFunctionTest, EveryBitsPerSample) {
    for (int bits : {1, 2, 4, 8, 12, 16, 24, 32}) {
        SCOPED_TRACE(bits);
        // Shifting a 32-bit value by 32 is undefined, so the widest case is spelled out.
        const std::uint32_t top = bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
        // Two outputs at five points, so samples start at every bit phase.
        std::vector<std::uint32_t> v;
        // i * 7 % 10 visits 0 7 4 1 8 5 2 9 6 3, so the values jump about and include both 0 and
        // top. The product is formed in 64 bits because 9 * 0xFFFFFFFF does not fit in 32.
        for (int i = 0; i < 10; ++i) v.push_back(static_cast<std::uint32_t>((static_cast<std::uint64_t>(top) * (i * 7 % 10)) / 9));
        sdt_spec s;
        s.n = 2;
        s.size = {5};
        // Five points over [0 4] put an integer input right on a sample, so nothing is
        // interpolated.
        s.domain = {0, 4};
        s.bits = bits;
        s.decode = {0, 1, 0, 1};
        kq_function_t* f = nullptr;
        ASSERT_EQ(make(s, sdt_pack(v, bits), &f), 0);
        kq_function_info_t info{};
        kq_function_get_info(f, &info);
        // Ten samples of 12 bits make 120 bits, which is 15 bytes; at 1 bit, 10 bits round up to 2
        // bytes.
        EXPECT_EQ(info.data_size, (10u * static_cast<unsigned>(bits) + 7) / 8);
        for (int point = 0; point < 5; ++point) {
            const std::vector<float> out = eval(f, {static_cast<float>(point)});
            // The outputs of a point lie side by side: point 3, output 1 is value 2 * 3 + 1 = 7.
            // Decode [0 1] makes the result that value divided by top.
            for (int k = 0; k < 2; ++k)
                EXPECT_NEAR(out[static_cast<std::size_t>(k)], static_cast<double>(v[static_cast<std::size_t>(2 * point + k)]) / top, 1e-6)
                    << "point " << point << " output " << k;
        }
        EXPECT_LE(sdt_track.furthest, info.data_size);
        kq_function_free(f, true, mem());
    }
}

TEST_F(SampledFunctionTest, TwelveBitsTwoOutputsReadThreeBytesPerPoint) {
    sdt_spec s;
    s.n = 2;
    s.bits = 12;
    // Decode spans the full 12-bit range, so the outputs are the raw sample values.
    s.decode = {0, 4095, 0, 4095};
    kq_function_t* f = nullptr;
    ASSERT_EQ(make(s, sdt_pack({0xABC, 0x123, 0x456, 0xFED}, 12), &f), 0);
    // Cleared again so that only the read at input 1 counts. Point 1 starts at bit 24, which is
    // byte 3, and its two samples take 24 bits.
    sdt_track.furthest = 0;
    std::vector<float> out = eval(f, {1});
    EXPECT_FLOAT_EQ(out[0], 0x456);
    EXPECT_FLOAT_EQ(out[1], 0xFED);
    EXPECT_EQ(sdt_track.furthest, 6u);   // bytes 3 to 5
    out = eval(f, {0});
    EXPECT_FLOAT_EQ(out[0], 0xABC);
    EXPECT_FLOAT_EQ(out[1], 0x123);
    kq_function_free(f, true, mem());
}

TEST_F(SampledFunctionTest, CubicOverTwoSamplesIsLinear) {
    sdt_spec s;
    s.decode = {0, 1};
    s.range = {0, 1};
    kq_function_t* lin = nullptr;
    kq_function_t* cub = nullptr;
    ASSERT_EQ(make(s, {30, 220}, &lin), 0);
    s.order = 3;
    ASSERT_EQ(make(s, {30, 220}, &cub), 0);
    // 0.0625 is exact in binary, so x reaches 1.0 exactly and the loop covers 17 points with both
    // ends included.
    for (float x = 0; x <= 1.0f; x += 0.0625f) EXPECT_NEAR(eval(cub, {x})[0], eval(lin, {x})[0], 1e-6) << x;
    kq_function_free(cub, true, mem());
    kq_function_free(lin, true, mem());
}

TEST_F(SampledFunctionTest, CubicPassesThroughEverySample) {
    const std::vector<std::uint8_t> samples = {0, 200, 50, 255};
    sdt_spec s;
    s.order = 3;
    s.size = {4};
    s.domain = {0, 3};
    s.decode = {0, 255};
    // Without Range the clamp is the Decode range.
    kq_function_t* f = nullptr;
    ASSERT_EQ(make(s, samples, &f), 0);
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(eval(f, {static_cast<float>(i)})[0], samples[static_cast<std::size_t>(i)]);
    const float between = eval(f, {1.5f})[0];
    // The bounds are the two neighbouring samples, so the test asks for a sensible value without
    // fixing the cubic's weights.
    EXPECT_GT(between, 50);
    EXPECT_LT(between, 200);
    kq_function_free(f, true, mem());

    // Two inputs: the patch passes through the grid nodes too.
    sdt_spec t;
    t.m = 2;
    t.order = 3;
    t.size = {3, 3};
    t.domain = {0, 2, 0, 2};
    t.decode = {0, 255};
    t.range = {0, 255};
    const std::vector<std::uint8_t> grid = {10, 90, 30, 200, 5, 140, 60, 250, 0};
    ASSERT_EQ(make(t, grid, &f), 0);
    // The first input varies fastest in the data: node (2, 1) is grid[3 * 1 + 2] = 140.
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x)
            EXPECT_FLOAT_EQ(eval(f, {static_cast<float>(x), static_cast<float>(y)})[0], grid[static_cast<std::size_t>(3 * y + x)])
                << x << "," << y;
    kq_function_free(f, true, mem());
}

TEST_F(SampledFunctionTest, BilinearInterpolation) {
    sdt_spec s;
    s.m = 2;
    s.size = {2, 2};
    s.domain = {0, 1, 0, 1};
    s.decode = {0, 255};
    kq_function_t* f = nullptr;
    ASSERT_EQ(make(s, {0, 100, 200, 40}, &f), 0);
    // The middle weighs all four samples equally: (0 + 100 + 200 + 40) / 4 = 85. With the first
    // input at 1 only 100 and 40 count, giving 70.
    EXPECT_FLOAT_EQ(eval(f, {0.5f, 0.5f})[0], 85);
    EXPECT_FLOAT_EQ(eval(f, {1, 0.5f})[0], 70);
    EXPECT_FLOAT_EQ(eval(f, {0.25f, 0})[0], 25);
    kq_function_free(f, true, mem());
}

TEST_F(SampledFunctionTest, Monotonicity) {
    const struct {
        const char* what;
        int order;
        int m;
        std::vector<int> size;
        std::vector<std::uint8_t> data;
        // Opposite corners of the box to examine. They may come in either order, as the "rising"
        // row shows with 1 and 0.
        std::vector<float> lo, hi;
        int result;
        // Bit i is set when the function turns along input i. In the 2 by 3 grid every x pair
        // rises (0 50, 100 150, 0 50), but along y 0 100 0 turns, so the mask is 2.
        std::uint32_t mask;
    } cases[] = {
        {"rise then fall", 1, 1, {3}, {0, 255, 0}, {0}, {1}, 0, 1},
        {"inside one cell", 1, 1, {3}, {0, 255, 0}, {0.1f}, {0.4f}, 1, 0},
        {"rising", 1, 1, {4}, {0, 10, 20, 255}, {1}, {0}, 1, 0},
        {"cubic rise then fall", 3, 1, {3}, {0, 255, 0}, {0}, {1}, 0, 1},
        {"cubic rising", 3, 1, {4}, {0, 60, 150, 255}, {0}, {1}, 1, 0},
        {"cubic dipping between rising samples", 3, 1, {4}, {0, 10, 20, 255}, {0}, {1}, 0, 1},
        {"cubic rising part of a turn", 3, 1, {3}, {0, 255, 0}, {0.05f}, {0.3f}, 1, 0},
        {"bilinear rising along x, turning along y", 1, 2, {2, 3}, {0, 50, 100, 150, 0, 50}, {0, 0}, {1, 1}, 0, 2},
        {"bilinear rising along both", 1, 2, {2, 2}, {0, 50, 100, 150}, {0, 0}, {1, 1}, 1, 0},
        {"lower corner outside the Domain", 1, 1, {3}, {0, 255, 0}, {-1}, {1}, kq_error_rangecheck, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sdt_spec s;
        s.m = c.m;
        // The order changes the answer: samples 0 10 20 255 rise, yet the cubic dips ahead of the
        // steep last step. Comparing neighbouring samples is therefore not enough for Order 3.
        s.order = c.order;
        s.size = c.size;
        s.domain.clear();
        for (int i = 0; i < c.m; ++i) s.domain.insert(s.domain.end(), {0, 1});
        s.decode = {0, 1};
        s.range = {0, 1};
        kq_function_t* f = nullptr;
        ASSERT_EQ(make(s, c.data, &f), 0);
        // 99 is no expected mask, so a mask left unwritten fails the comparison.
        std::uint32_t mask = 99;
        EXPECT_EQ(kq_function_is_monotonic(f, c.lo.data(), c.hi.data(), &mask), c.result);
        if (c.result >= 0) {
            EXPECT_EQ(mask, c.mask);
        }
        kq_function_free(f, true, mem());
    }
}

TEST_F(SampledFunctionTest, MonotonicityOverManyCells) {
    // 2 inputs, 100 x 2 samples rising along both: the box spans 99 cells.
    sdt_spec s;
    s.m = 2;
    s.size = {100, 2};
    s.domain = {0, 1, 0, 1};
    s.decode = {0, 1};
    s.range = {0, 1};
    // The values 2x + y reach at most 199 and fit a byte; a step along x adds 2 and a step along y
    // adds 1.
    std::vector<std::uint8_t> data;
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 100; ++x) data.push_back(static_cast<std::uint8_t>(2 * x + y));
    for (int order : {1, 3}) {
        s.order = order;
        kq_function_t* f = nullptr;
        ASSERT_EQ(make(s, data, &f), 0);
        const float lo[2] = {0, 0}, hi[2] = {1, 1};
        std::uint32_t mask = 99;
        EXPECT_EQ(kq_function_is_monotonic(f, lo, hi, &mask), 1) << "Order " << order;
        EXPECT_EQ(mask, 0u);
        kq_function_free(f, true, mem());
    }
    // A dip in the middle of the row shows along x only.
    data[50] = 0;
    s.order = 1;
    kq_function_t* f = nullptr;
    ASSERT_EQ(make(s, data, &f), 0);
    const float lo[2] = {0, 0}, hi[2] = {1, 1};
    std::uint32_t mask = 0;
    // Entry 50 is x = 50 in the row y = 0. That row falls from 98 to 0 there, while along y the
    // column still rises from 0 to 101, so only bit 0 is set.
    EXPECT_EQ(kq_function_is_monotonic(f, lo, hi, &mask), 0);
    EXPECT_EQ(mask, 1u);
    kq_function_free(f, true, mem());
}

TEST_F(SampledFunctionTest, DataSourcesAtTheirEnds) {
    const std::uint8_t bytes[4] = {1, 2, 3, 4};
    std::uint8_t buf[8];
    const std::uint8_t* ptr = nullptr;
    kq_data_source_t src{};
    // A string delivers zeros for bytes past its end.
    data_source_init_string(&src, bytes, 4);
    // The fill shows how far a write went: of 5 bytes asked for at offset 2, two are real and
    // three are zeros, and the sixth must stay 0xEE.
    std::memset(buf, 0xEE, sizeof buf);
    ASSERT_EQ(data_source_access(&src, 2, 5, buf, &ptr), 0);
    ASSERT_EQ(ptr, buf);
    EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + 6), (std::vector<std::uint8_t>{3, 4, 0, 0, 0, 0xEE}));
    ASSERT_EQ(data_source_access(&src, 1, 2, buf, &ptr), 0);
    EXPECT_EQ(ptr, bytes + 1);   // within the string: the bytes themselves
    // With a null ptr no address can be handed back, so the bytes have to be copied into buf.
    ASSERT_EQ(data_source_access(&src, 9, 2, buf, nullptr), 0);
    EXPECT_EQ(buf[0], 0);
    // Bytes and float arrays refuse to read past their end.
    data_source_init_bytes(&src, bytes, 4);
    EXPECT_EQ(data_source_access(&src, 3, 2, buf, &ptr), kq_error_rangecheck);
    EXPECT_EQ(data_source_access(&src, 0, 4, buf, nullptr), 0);
    EXPECT_EQ(buf[3], 4);
    const float floats[2] = {1.5f, 2.5f};
    data_source_init_floats(&src, floats, 2);
    EXPECT_TRUE(data_source_is_array(&src));
    // Offsets and lengths count bytes, not floats: two floats are 8 bytes, so 4 + 4 just fits and
    // 4 + 5 does not.
    EXPECT_EQ(data_source_access(&src, 4, 4, buf, &ptr), 0);
    EXPECT_EQ(data_source_access(&src, 4, 5, buf, &ptr), kq_error_rangecheck);

    // A stream: from its buffer, or positioned and read; short reads fail.
    stream s;
    s_init(&s, mem());
    sread_string(&s, bytes, 4);
    data_source_init_stream(&src, &s);
    EXPECT_TRUE(data_source_is_stream(&src));
    ASSERT_EQ(data_source_access(&src, 1, 3, buf, nullptr), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + 3), (std::vector<std::uint8_t>{2, 3, 4}));
    ASSERT_EQ(data_source_access(&src, 0, 2, buf, &ptr), 0);
    // Read through ptr and not buf, since a stream may answer from its own buffer.
    EXPECT_EQ(ptr[0], 1);
    EXPECT_EQ(ptr[1], 2);
    EXPECT_EQ(data_source_access(&src, 3, 2, buf, nullptr), kq_error_rangecheck);
}

TEST_F(SampledFunctionTest, ReadsPastTheBytesFailInsteadOfReadingMemory) {
    sdt_spec s;
    s.size = {4};
    s.decode = {0, 1};
    kq_function_t* f = nullptr;
    // The constructor accepts a source too short for its Size; the shortage shows only when a
    // missing sample is needed.
    ASSERT_EQ(make(s, {0, 255}, &f), 0);   // two of the four samples
    // 0.9 maps to grid position 2.7 and needs samples 2 and 3, which are not there; 0.1 maps to
    // 0.3 and needs samples 0 and 1. The calls are made directly because eval() expects success.
    float x = 0.9f, out = -1;
    EXPECT_EQ(kq_function_evaluate(f, &x, &out), kq_error_rangecheck);
    x = 0.1f;
    EXPECT_EQ(kq_function_evaluate(f, &x, &out), 0);
    kq_function_free(f, true, mem());
}

TEST_F(SampledFunctionTest, ScaledCopyAndParameters) {
    sdt_spec s;
    s.n = 2;
    // The second output decodes backwards, so scaling must keep the direction of each pair.
    s.decode = {0, 1, 1, 0};
    s.range = {0, 1, 0, 1};
    s.order = 3;
    s.size = {3};
    kq_function_t* f = nullptr;
    ASSERT_EQ(make(s, {0, 255, 128, 128, 255, 0}, &f), 0);
    const kq_range_t r[2] = {{10, 20}, {-1, 1}};
    kq_function_t* g = nullptr;
    ASSERT_EQ(kq_function_make_scaled(f, &g, r, mem()), 0);
    for (float x : {0.0f, 0.3f, 0.5f, 0.8f, 1.0f}) {
        const std::vector<float> a = eval(f, {x});
        const std::vector<float> b = eval(g, {x});
        EXPECT_NEAR(b[0], 10 + a[0] * 10, 1e-5) << x;
        EXPECT_NEAR(b[1], -1 + a[1] * 2, 1e-5) << x;
    }
    kq_c_param_list list{};
    kq_c_param_list_write(&list, mem());
    ASSERT_EQ(kq_function_get_params(g, &list), 0);
    // The list is filled in write mode and is switched to reading before the lookups.
    kq_c_param_list_read(&list);
    // `type` starts at -5 because the expected value is 0, which an unwritten zero would match.
    int order = 0, bits = 0, type = -5;
    kq_param_int_array size{};
    kq_param_float_array decode{}, encode{};
    EXPECT_EQ(param_read_int(&list, "FunctionType", &type), 0);
    EXPECT_EQ(type, 0);
    EXPECT_EQ(param_read_int(&list, "Order", &order), 0);
    EXPECT_EQ(order, 3);
    EXPECT_EQ(param_read_int(&list, "BitsPerSample", &bits), 0);
    EXPECT_EQ(bits, 8);
    EXPECT_EQ(param_read_int_array(&list, "Size", &size), 0);
    ASSERT_EQ(size.size, 1u);
    EXPECT_EQ(size.data[0], 3);
    EXPECT_EQ(param_read_float_array(&list, "Decode", &decode), 0);
    ASSERT_EQ(decode.size, 4u);
    // The second Decode pair was [1 0]. Mapped onto [-1 1] it becomes -1 + 1 * 2 = 1 and -1 + 0 *
    // 2 = -1, so the scaling is carried by Decode.
    EXPECT_FLOAT_EQ(decode.data[2], 1);
    EXPECT_FLOAT_EQ(decode.data[3], -1);
    EXPECT_EQ(param_read_float_array(&list, "Encode", &encode), 1);   // absent
    kq_c_param_list_release(&list);
    kq_function_free(g, true, mem());
    kq_function_free(f, true, mem());
}

TEST_F(SampledFunctionTest, SerialisedFormRoundTrips) {
    const struct {
        const char* what;
        sdt_spec spec;
    } cases[] = {
        {"one input, Order 1, 8 bits", {}},
        {"two inputs, Order 3, 12 bits, three outputs",
         {2, 3, {0, 2, -1, 1}, {0, 1, 0, 1, 0, 1}, {}, {}, {3, 4}, 3, 12}},
        {"two inputs, Order 1, 4 bits, Encode and Decode",
         {2, 1, {0, 1, 0, 1}, {}, {3, 0, 0, 2}, {-1, 2}, {4, 3}, 1, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Outputs times grid points: the second row needs 3 * 3 * 4 = 36 values, 54 bytes at 12
        // bits.
        std::uint64_t count = static_cast<std::uint64_t>(c.spec.n);
        for (int v : c.spec.size) count *= static_cast<std::uint64_t>(v);
        std::vector<std::uint32_t> values;
        // The multiplication scatters the values and the mask cuts each to the sample width. The
        // shift in the mask needs a width below 32; the rows here stop at 12.
        for (std::uint64_t i = 0; i < count; ++i)
            values.push_back(static_cast<std::uint32_t>((i * 2654435761u) >> 7) & ((1u << c.spec.bits) - 1));
        kq_function_t* f = nullptr;
        ASSERT_EQ(make(c.spec, sdt_pack(values, c.spec.bits), &f, false), 0);
        int code = 0;
        const std::vector<std::uint8_t> form = fnt_serialize(f, mem(), &code);
        ASSERT_EQ(code, 0);
        fnt_form_reader reader(mem(), form, c.spec.size);
        kq_function_t* g = reader.read();
        ASSERT_NE(g, nullptr);
        // Bytes left over would mean that writer and reader disagree about the layout, even if the
        // function came out equal.
        EXPECT_TRUE(reader.at_end());
        std::mt19937 rng(7);
        for (int trial = 0; trial < 1000; ++trial) {
            std::vector<float> in;
            for (int i = 0; i < c.spec.m; ++i) {
                // The inputs run 0.2 past each end of the Domain, so clamping is compared as well
                // as interpolation.
                std::uniform_real_distribution<float> u(c.spec.domain[static_cast<std::size_t>(2 * i)] - 0.2f,
                                                        c.spec.domain[static_cast<std::size_t>(2 * i + 1)] + 0.2f);
                in.push_back(u(rng));
            }
            const std::vector<float> a = eval(f, in);
            const std::vector<float> b = eval(g, in);
            // Exact equality, with no tolerance: both functions should compute from the same
            // numbers in the same way.
            ASSERT_EQ(a, b) << "trial " << trial;
        }
        kq_function_free(g, true, mem());
        kq_function_free(f, true, mem());
    }
}

}  // namespace
}  // namespace corvane
