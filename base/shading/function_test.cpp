// Exponential, stitching and arrayed-output functions; the shared routines;
// the serialised form.
#include "base/shading/function.h"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "base/param/c_param_list.h"
#include "base/shading/function_test_support.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using testing::fnt_array;
using testing::fnt_exponential;
using testing::fnt_form_reader;
using testing::fnt_serialize;

// Adds only access to the allocator and a one-value evaluator; each test builds its own functions
// and frees them itself.
class FunctionTest : public testing::env_fixture {
protected:
    kq_memory_t* mem() { return env.mem(); }
    // `x` is a copy whose address serves as the one-element input array. This suits functions of
    // one input and at most 16 outputs, of which only the first is returned.
    float eval1(const kq_function_t* f, float x) {
        float out[16] = {};
        EXPECT_EQ(kq_function_evaluate(f, &x, out), 0);
        return out[0];
    }
};

// ---- Exponential interpolation -----------------------------------------------------------

struct ElIn_case {
    const char* what;
    int n;
    // Whether the arrays are supplied at all; when they are, every C0 entry is 0.25 and every C1
    // entry 0.75.
    bool c0, c1;
    float N, d0, d1;
    int code;
};

// x^N must be defined over the whole Domain: a fractional N has no real value for negative x, and
// a negative N divides by zero at 0. So N -1 is refused on [0 1] but accepted on [0.5 1], and N 2
// is accepted over negative inputs.
TEST_F(FunctionTest, ExponentialCreationChecks) {
    const ElIn_case cases[] = {
        {"x^N with one output and no C0, C1", 1, false, false, 2, 0, 1, 0},
        {"two outputs without C1", 2, true, false, 1, 0, 1, kq_error_rangecheck},
        {"two outputs with both", 2, true, true, 1, 0, 1, 0},
        {"N 0.5 over a negative Domain", 1, false, false, 0.5f, -1, 1, kq_error_rangecheck},
        {"N -1 over a Domain holding 0", 1, false, false, -1, 0, 1, kq_error_rangecheck},
        {"N -1 over [0.5 1]", 1, false, false, -1, 0.5f, 1, 0},
        {"N 2 over a negative Domain", 1, false, false, 2, -1, 1, 0},
        {"Domain min above max", 1, false, false, 1, 1, 0, kq_error_rangecheck},
    };
    for (const ElIn_case& c : cases) {
        SCOPED_TRACE(c.what);
        kq_function_ElIn_params_t p{};
        p.m = 1;
        p.n = c.n;
        p.Domain = fnt_array<float>(mem(), {c.d0, c.d1});
        // Null stands for an array that was not given. One output can do without both; two outputs
        // are refused when C1 is missing.
        p.C0 = c.c0 ? fnt_array<float>(mem(), std::vector<float>(static_cast<std::size_t>(c.n), 0.25f)) : nullptr;
        p.C1 = c.c1 ? fnt_array<float>(mem(), std::vector<float>(static_cast<std::size_t>(c.n), 0.75f)) : nullptr;
        p.N = c.N;
        // Not null to begin with, so the check after a refusal proves that the constructor cleared
        // it.
        kq_function_t* f = reinterpret_cast<kq_function_t*>(1);
        EXPECT_EQ(kq_function_ElIn_init(&f, &p, mem()), c.code);
        if (c.code < 0) {
            EXPECT_EQ(f, nullptr);
            // A refused constructor leaves the arrays with the caller. In the other branch they
            // belong to the function and are released with it.
            kq_function_ElIn_free_params(&p, mem());
        } else {
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(f->head.FunctionType, 2);
            kq_function_free(f, true, mem());
        }
    }
}

// Without C0 and C1 the function is plain x^N, here x * x on [0 2].
TEST_F(FunctionTest, ExponentialEvaluatesClampsAndScales) {
    kq_function_ElIn_params_t p{};
    p.m = 1;
    p.n = 1;
    p.Domain = fnt_array<float>(mem(), {0, 2});
    p.N = 2;
    kq_function_t* f = nullptr;
    ASSERT_EQ(kq_function_ElIn_init(&f, &p, mem()), 0);
    EXPECT_FLOAT_EQ(eval1(f, 0.5f), 0.25f);
    EXPECT_FLOAT_EQ(eval1(f, 1.5f), 2.25f);
    EXPECT_FLOAT_EQ(eval1(f, -3), 0);    // clamped to the Domain
    EXPECT_FLOAT_EQ(eval1(f, 9), 4);

    // The scaled copy materialises C0 and C1 and maps the outputs.
    const kq_range_t r{10, 20};
    kq_function_t* s = nullptr;
    // The range says where 0 and 1 go and does not clamp: at 1.5 the original gives 2.25, so the
    // copy gives 10 + 2.25 * 10 = 32.5, well past 20.
    ASSERT_EQ(kq_function_make_scaled(f, &s, &r, mem()), 0);
    EXPECT_FLOAT_EQ(eval1(s, 0.5f), 12.5f);
    EXPECT_FLOAT_EQ(eval1(s, 1.5f), 32.5f);

    // Starts with bits set, so the test sees the call clear them.
    std::uint32_t mask = 7;
    const float lo = 0.5f, hi = 1, far = 5, farther = 6;
    EXPECT_EQ(kq_function_is_monotonic(f, &lo, &hi, &mask), 1);
    EXPECT_EQ(mask, 0u);
    // The interval [5 6] lies wholly above the Domain. Evaluation would clamp such inputs, but the
    // monotonicity check answers with an error.
    EXPECT_EQ(kq_function_is_monotonic(f, &far, &farther, &mask), kq_error_rangecheck);
    kq_function_free(s, true, mem());
    kq_function_free(f, true, mem());

    // A Range clamps every output.
    kq_function_ElIn_params_t q{};
    q.m = 1;
    q.n = 2;
    q.Domain = fnt_array<float>(mem(), {0.5f, 1});
    q.Range = fnt_array<float>(mem(), {0, 1, -1, 1});
    q.C0 = fnt_array<float>(mem(), {0, 0});
    q.C1 = fnt_array<float>(mem(), {1, -1});
    // At x = 0.5 the power is 1 / 0.5 = 2, so the outputs are 2 and -2 before the Range is
    // applied. The Domain starts at 0.5 because one holding 0 is refused for this N.
    q.N = -1;
    ASSERT_EQ(kq_function_ElIn_init(&f, &q, mem()), 0);
    float x = 0.5f, out[2];
    ASSERT_EQ(kq_function_evaluate(f, &x, out), 0);
    EXPECT_FLOAT_EQ(out[0], 1);    // 2, clamped
    EXPECT_FLOAT_EQ(out[1], -1);   // -2, clamped
    kq_function_free(f, true, mem());
}

// ---- Stitching ---------------------------------------------------------------------

// Two pieces over [0 2] stitched at 1: x on [0 1], then 10 + 10x.
kq_function_t* fnt_two_pieces(kq_memory_t* mem, float c0b = 10, float c1b = 20) {
    // c0b and c1b are the second piece's values at its start and end, so passing 20 and 10 makes
    // it fall. n is left at 0 and comes from the sub-functions. On a refusal the parameters are
    // freed here and the caller, who must check, gets null.
    kq_function_1ItSg_params_t p{};
    p.m = 1;
    p.Domain = fnt_array<float>(mem, {0, 2});
    p.k = 2;
    kq_function_t** fns = nullptr;
    alloc_function_array(2, &fns, mem);
    // N 1 makes each piece a straight line from its first value to its second.
    fns[0] = fnt_exponential(mem, 0, 1, 1);
    fns[1] = fnt_exponential(mem, c0b, c1b, 1);
    p.Functions = fns;
    // Two pieces need one bound and two Encode pairs. Encode stretches each subdomain to [0 1]:
    // 1.5 is halfway through [1 2], becomes 0.5 and gives 10 + 10 * 0.5 = 15.
    p.Bounds = fnt_array<float>(mem, {1});
    p.Encode = fnt_array<float>(mem, {0, 1, 0, 1});
    kq_function_t* f = nullptr;
    if (kq_function_1ItSg_init(&f, &p, mem) < 0) kq_function_1ItSg_free_params(&p, mem);
    return f;
}

TEST_F(FunctionTest, StitchingPicksTheSubdomain) {
    kq_function_t* f = fnt_two_pieces(mem());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->params.n, 1);   // from the sub-functions
    // The first piece ends at 1 and the second starts at 10, so the value at the bound tells which
    // of them was used.
    const struct {
        float x, y;
    } cases[] = {
        {1, 1},       // at the bound: the lower subdomain, at its top
        {-5, 0},      // below the Domain: sub-function 0 at Encode[0]
        {0.25f, 0.25f},
        {1.5f, 15},
        {7, 20},      // above: the last one at its top
    };
    for (const auto& c : cases) EXPECT_FLOAT_EQ(eval1(f, c.x), c.y) << "x " << c.x;

    kq_function_info_t info{};
    kq_function_get_info(f, &info);
    EXPECT_EQ(info.num_Functions, 2);
    // A stitching function has no samples of its own, only sub-functions.
    EXPECT_EQ(info.DataSource, nullptr);

    const kq_range_t r{0, 0.5f};
    kq_function_t* s = nullptr;
    // The range applies to the stitched output: 15 becomes 0 + 15 * 0.5 = 7.5.
    ASSERT_EQ(kq_function_make_scaled(f, &s, &r, mem()), 0);
    EXPECT_FLOAT_EQ(eval1(s, 1.5f), 7.5f);
    kq_function_free(s, true, mem());
    kq_function_free(f, true, mem());
}

TEST_F(FunctionTest, StitchingZeroWidthSubdomainMapsToItsFirstEncode) {
    kq_function_1ItSg_params_t p{};
    p.m = 1;
    p.Domain = fnt_array<float>(mem(), {0, 2});
    p.k = 2;
    kq_function_t** fns = nullptr;
    ASSERT_EQ(alloc_function_array(2, &fns, mem()), 0);
    fns[0] = fnt_exponential(mem(), 0, 1, 1);
    fns[1] = fnt_exponential(mem(), 0, 1, 1);
    p.Functions = fns;
    p.Bounds = fnt_array<float>(mem(), {0});   // subdomain 0 is [0 0]
    p.Encode = fnt_array<float>(mem(), {0.25f, 0.75f, 0, 1});
    kq_function_t* f = nullptr;
    ASSERT_EQ(kq_function_1ItSg_init(&f, &p, mem()), 0);
    // Subdomain 0 has no width to divide by, so its input takes the first Encode value, 0.25, and
    // the identity piece returns it. -1 is clamped to 0 and gives the same, while 1 is halfway
    // through [0 2] and gives 0.5.
    EXPECT_FLOAT_EQ(eval1(f, 0), 0.25f);
    EXPECT_FLOAT_EQ(eval1(f, -1), 0.25f);
    EXPECT_FLOAT_EQ(eval1(f, 1), 0.5f);
    kq_function_free(f, true, mem());
}

TEST_F(FunctionTest, StitchingRefusesBadParameters) {
    // Bounds out of order, a sub-function of two outputs among ones of one,
    // and a bound beyond the Domain.
    for (int variant = 0; variant < 3; ++variant) {
        // Each variant spoils one thing in an otherwise good function of three pieces.
        SCOPED_TRACE(variant);
        kq_function_1ItSg_params_t p{};
        p.m = 1;
        p.Domain = fnt_array<float>(mem(), {0, 2});
        p.k = 3;
        kq_function_t** fns = nullptr;
        ASSERT_EQ(alloc_function_array(3, &fns, mem()), 0);
        for (int i = 0; i < 3; ++i) fns[i] = fnt_exponential(mem(), 0, 1, 1);
        if (variant == 1) {
            // The piece already in the slot is freed before the two-output one takes its place,
            // since nothing would point to it afterwards.
            kq_function_free(fns[2], true, mem());
            kq_function_ElIn_params_t q{};
            q.m = 1;
            q.n = 2;
            q.Domain = fnt_array<float>(mem(), {0, 1});
            q.C0 = fnt_array<float>(mem(), {0, 0});
            q.C1 = fnt_array<float>(mem(), {1, 1});
            q.N = 1;
            ASSERT_EQ(kq_function_ElIn_init(&fns[2], &q, mem()), 0);
        }
        p.Functions = fns;
        // Variant 1 gets good bounds, so only its sub-function can cause the refusal. In variant 2
        // the bound 3 lies above the Domain's top of 2.
        p.Bounds = variant == 0 ? fnt_array<float>(mem(), {1.5f, 0.5f})
                                : (variant == 2 ? fnt_array<float>(mem(), {1, 3}) : fnt_array<float>(mem(), {0.5f, 1}));
        p.Encode = fnt_array<float>(mem(), {0, 1, 0, 1, 0, 1});
        kq_function_t* f = nullptr;
        EXPECT_EQ(kq_function_1ItSg_init(&f, &p, mem()), kq_error_rangecheck);
        EXPECT_EQ(f, nullptr);
        // The refused constructor took nothing over, so this call is what releases the
        // sub-functions and arrays of each round.
        kq_function_1ItSg_free_params(&p, mem());
    }
}

TEST_F(FunctionTest, StitchingMonotonicityAcrossABound) {
    // Rising, then falling: the stitch at 1 is a turn.
    kq_function_t* f = fnt_two_pieces(mem(), 20, 10);
    ASSERT_NE(f, nullptr);
    const struct {
        float lo, hi;
        int result;
        std::uint32_t mask;
    } cases[] = {
        {0.2f, 1.00001f, 0, 1},      // past the bound by more than 1e-6 of the width
        {0.2f, 1.0000005f, 1, 0},    // by less: taken as ending at the bound
        {1.00001f, 0.2f, 0, 1},      // the ends in either order
        {0.2f, 0.9f, 1, 0},
        {1.2f, 1.9f, 1, 0},
        {1, 1, 1, 0},
        {-3, -2, kq_error_rangecheck, 0},
    };
    for (const auto& c : cases) {
        // 99 is no expected mask, so the comparison below needs the call to have written one.
        // After an error the mask is not looked at.
        std::uint32_t mask = 99;
        // A single point counts as monotonic, while an interval wholly below the Domain gives an
        // error and is not clamped.
        EXPECT_EQ(kq_function_is_monotonic(f, &c.lo, &c.hi, &mask), c.result) << c.lo << " " << c.hi;
        if (c.result >= 0) {
            EXPECT_EQ(mask, c.mask) << c.lo << " " << c.hi;
        }
    }
    kq_function_free(f, true, mem());
}

// ---- Arrayed output ---------------------------------------------------------------------

kq_function_t* fnt_arrayed(kq_memory_t* mem) {
    // n is the number of sub-functions, each giving one output. No Domain or Range is set: the
    // constructor works out the Domain itself and leaves Range null.
    kq_function_AdOt_params_t p{};
    p.m = 1;
    p.n = 3;
    kq_function_t** fns = nullptr;
    alloc_function_array(3, &fns, mem);
    // The last two arguments are each sub-function's own Domain; the three differ on purpose and
    // overlap only on [0.2 0.8].
    fns[0] = fnt_exponential(mem, 10, 11, 1, 0, 1);     // 10 + x
    fns[1] = fnt_exponential(mem, 0, 2, 1, 0.2f, 2);    // 2x
    fns[2] = fnt_exponential(mem, 0, -1, 1, -1, 0.8f);  // -x
    p.Functions = fns;
    kq_function_t* f = nullptr;
    if (kq_function_AdOt_init(&f, &p, mem) < 0) kq_function_AdOt_free_params(&p, mem);
    return f;
}

TEST_F(FunctionTest, ArrayedOutputDomainAndOverlap) {
    kq_function_t* f = fnt_arrayed(mem());
    ASSERT_NE(f, nullptr);
    // The highest of the lower ends 0, 0.2 and -1, and below it the lowest of the upper ends 1, 2
    // and 0.8.
    EXPECT_FLOAT_EQ(f->params.Domain[0], 0.2f);   // the intersection
    EXPECT_FLOAT_EQ(f->params.Domain[1], 0.8f);
    EXPECT_EQ(f->params.Range, nullptr);

    float apart_in = 0.5f, apart[3];
    ASSERT_EQ(kq_function_evaluate(f, &apart_in, apart), 0);
    // The outputs written over the input: every sub-function still sees 0.5.
    float shared[3] = {0.5f, -7, -7};
    // If the first result went straight into shared[0], the second sub-function would read 10.5,
    // clamp it to 2 and give 4 instead of 1.
    ASSERT_EQ(kq_function_evaluate(f, shared, shared), 0);
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(shared[i], apart[i]) << i;
    EXPECT_FLOAT_EQ(apart[0], 10.5f);
    EXPECT_FLOAT_EQ(apart[1], 1.0f);
    EXPECT_FLOAT_EQ(apart[2], -0.5f);

    // Each sub-function is scaled by its own range.
    const kq_range_t r[3] = {{0, 1}, {0, 10}, {5, 6}};
    kq_function_t* s = nullptr;
    // Output i is mapped by r[i]: 10.5 is unchanged by [0 1], 1 becomes 10 under [0 10], and -0.5
    // becomes 5 - 0.5 * 1 = 4.5.
    ASSERT_EQ(kq_function_make_scaled(f, &s, r, mem()), 0);
    float out[3];
    ASSERT_EQ(kq_function_evaluate(s, &apart_in, out), 0);
    EXPECT_FLOAT_EQ(out[0], 10.5f);
    EXPECT_FLOAT_EQ(out[1], 10.0f);
    EXPECT_FLOAT_EQ(out[2], 4.5f);
    kq_function_info_t info{};
    kq_function_get_info(s, &info);
    EXPECT_EQ(info.num_Functions, 3);
    kq_function_free(s, true, mem());
    kq_function_free(f, true, mem());
}

TEST_F(FunctionTest, ArrayedOutputRefusesSubFunctionsOfAnotherShape) {
    kq_function_AdOt_params_t p{};
    p.m = 2;   // the sub-functions take one input: their Domain has 2 values, not 4
    p.n = 1;
    kq_function_t** fns = nullptr;
    ASSERT_EQ(alloc_function_array(1, &fns, mem()), 0);
    fns[0] = fnt_exponential(mem(), 0, 1, 1);
    p.Functions = fns;
    kq_function_t* f = nullptr;
    EXPECT_EQ(kq_function_AdOt_init(&f, &p, mem()), kq_error_rangecheck);
    // The same parameters are offered again, which works because the first refusal left them with
    // the caller. A function of no inputs is refused as well.
    p.m = 0;
    EXPECT_EQ(kq_function_AdOt_init(&f, &p, mem()), kq_error_rangecheck);
    EXPECT_EQ(f, nullptr);
    kq_function_AdOt_free_params(&p, mem());
    kq_function_t** none = nullptr;
    // An empty list of sub-functions is already refused when its array is allocated.
    EXPECT_EQ(alloc_function_array(0, &none, mem()), kq_error_rangecheck);
}

// ---- Parameters and the serialised form ---------------------------------------------------

TEST_F(FunctionTest, GetParamsWritesTheKeys) {
    kq_function_t* f = fnt_two_pieces(mem());
    ASSERT_NE(f, nullptr);
    // Borrowed from f: it is good only until f is freed and must not be freed by itself.
    const kq_function_t* sub = reinterpret_cast<const kq_function_1ItSg_t*>(f)->params.Functions[1];
    // Both functions write a FunctionType key, so each needs a list of its own.
    kq_c_param_list list{}, sub_list{};
    kq_c_param_list_write(&list, mem());
    kq_c_param_list_write(&sub_list, mem());
    ASSERT_EQ(kq_function_get_params(f, &list), 0);
    ASSERT_EQ(kq_function_get_params(sub, &sub_list), 0);
    // Writing has to be finished before the lists are switched over for the lookups.
    kq_c_param_list_read(&list);
    kq_c_param_list_read(&sub_list);
    int type = 0;
    kq_param_float_array domain{}, bounds{}, encode{}, c1{}, range{};
    EXPECT_EQ(param_read_int(&list, "FunctionType", &type), 0);
    EXPECT_EQ(type, 3);
    EXPECT_EQ(param_read_float_array(&list, "Domain", &domain), 0);
    EXPECT_EQ(domain.size, 2u);
    EXPECT_EQ(param_read_float_array(&list, "Bounds", &bounds), 0);
    ASSERT_EQ(bounds.size, 1u);
    EXPECT_FLOAT_EQ(bounds.data[0], 1);
    EXPECT_EQ(param_read_float_array(&list, "Encode", &encode), 0);
    EXPECT_EQ(encode.size, 4u);
    EXPECT_EQ(param_read_float_array(&list, "Range", &range), 1);   // absent
    float N = 0;
    EXPECT_EQ(param_read_int(&sub_list, "FunctionType", &type), 0);
    EXPECT_EQ(type, 2);
    EXPECT_EQ(param_read_float_array(&sub_list, "C1", &c1), 0);
    // 20 is the end value of the second piece, which shows that the list came from Functions[1]
    // and not from Functions[0].
    EXPECT_FLOAT_EQ(c1.data[0], 20);
    EXPECT_EQ(param_read_float(&sub_list, "N", &N), 0);
    EXPECT_FLOAT_EQ(N, 1);
    kq_c_param_list_release(&sub_list);
    kq_c_param_list_release(&list);
    kq_function_free(f, true, mem());
}

TEST_F(FunctionTest, SerialisedRangeIsZerosForUpToFourOutputs) {
    // Neither function is given a Range; 3 and 5 outputs lie on the two sides of the limit.
    for (int n : {3, 5}) {
        SCOPED_TRACE(n);
        kq_function_ElIn_params_t p{};
        p.m = 1;
        p.n = n;
        p.Domain = fnt_array<float>(mem(), {0, 1});
        p.C0 = fnt_array<float>(mem(), std::vector<float>(static_cast<std::size_t>(n), 0.5f));
        p.C1 = fnt_array<float>(mem(), std::vector<float>(static_cast<std::size_t>(n), 1.5f));
        p.N = 1;
        kq_function_t* f = nullptr;
        ASSERT_EQ(kq_function_ElIn_init(&f, &p, mem()), 0);
        int code = 0;
        const std::vector<std::uint8_t> form = fnt_serialize(f, mem(), &code);
        if (n == 3) {
            ASSERT_EQ(code, 0);
            // In order: type, m, two Domain floats, n, six Range floats, three C0 floats, three C1
            // floats and N, 72 bytes together. So n starts at byte 16, Range at 20 and C0 at 44.
            ASSERT_EQ(form.size(), 4u + 4 + 8 + 4 + 24 + 12 + 12 + 4);
            EXPECT_EQ(form[0], 2);   // FunctionType, little-endian
            EXPECT_EQ(form[16], 3);  // n
            // The missing Range takes the same room as a real one, 2 * 3 floats or 24 bytes, all
            // zero.
            for (int i = 20; i < 44; ++i) EXPECT_EQ(form[static_cast<std::size_t>(i)], 0) << i;
            EXPECT_EQ(form[44 + 3], 0x3f);   // C0[0] = 0.5f = 0x3f000000
        } else {
            // With five outputs and no Range, serialising reports an error through `code`.
            EXPECT_EQ(code, kq_error_unregistered);
        }
        kq_function_free(f, true, mem());
    }
}

// Serialises, reads the form back into a new function and compares the two
// on random inputs over (and a little beyond) the Domain.
void fnt_expect_round_trip(kq_memory_t* mem, const kq_function_t* f, std::vector<int> sizes, unsigned seed) {
    // An ASSERT in here returns from this helper only, so the caller still goes on to free f,
    // which stays its own. `sizes` is handed on to the form reader; the kinds tested in this file
    // have no sample grid and pass it empty.
    int code = 0;
    const std::vector<std::uint8_t> form = fnt_serialize(f, mem, &code);
    ASSERT_EQ(code, 0);
    fnt_form_reader reader(mem, form, std::move(sizes));
    kq_function_t* g = reader.read();
    ASSERT_NE(g, nullptr);
    EXPECT_TRUE(reader.at_end());
    EXPECT_EQ(g->head.FunctionType, f->head.FunctionType);
    std::mt19937 rng(seed);
    const int m = f->params.m;
    const int n = f->params.n;
    for (int trial = 0; trial < 1000; ++trial) {
        // Room for 16 inputs and, below, 16 outputs; the functions passed here have one input and
        // at most three outputs.
        float in[16];
        for (int i = 0; i < m; ++i) {
            const float d0 = f->params.Domain[2 * i];
            const float d1 = f->params.Domain[2 * i + 1];
            // A tenth of the width past each end: for [0 3] the inputs run from -0.3 to 3.3, so
            // clamping is compared too.
            std::uniform_real_distribution<float> u(d0 - 0.1f * (d1 - d0), d1 + 0.1f * (d1 - d0));
            in[i] = u(rng);
        }
        float a[16], b[16];
        ASSERT_EQ(kq_function_evaluate(f, in, a), 0);
        ASSERT_EQ(kq_function_evaluate(g, in, b), 0);
        // Exact equality, since the form should carry every float unchanged; the first difference
        // stops the loop.
        for (int k = 0; k < n; ++k) ASSERT_EQ(a[k], b[k]) << "trial " << trial << " output " << k;
    }
    kq_function_free(g, true, mem);
}

TEST_F(FunctionTest, SerialisedFormRoundTripsEveryKind) {
    {
        SCOPED_TRACE("exponential");
        kq_function_ElIn_params_t p{};
        p.m = 1;
        p.n = 2;
        p.Domain = fnt_array<float>(mem(), {0, 3});
        // This Range really clamps: at x = 3 the first output would be far above 5 and the second
        // far below 0, so a Range lost on the way would show.
        p.Range = fnt_array<float>(mem(), {-1, 5, 0, 2});
        p.C0 = fnt_array<float>(mem(), {0.5f, 2});
        p.C1 = fnt_array<float>(mem(), {4, 0});
        p.N = 1.7f;
        kq_function_t* f = nullptr;
        ASSERT_EQ(kq_function_ElIn_init(&f, &p, mem()), 0);
        fnt_expect_round_trip(mem(), f, {}, 1);
        kq_function_free(f, true, mem());
    }
    {
        SCOPED_TRACE("exponential without C0 and C1");
        kq_function_ElIn_params_t p{};
        p.m = 1;
        p.n = 1;
        p.Domain = fnt_array<float>(mem(), {0, 3});
        // N 0.5 is accepted because the Domain starts at 0. Inputs just below 0 are clamped before
        // the power is taken, and the missing C0 and C1 must come back with the same meaning.
        p.N = 0.5f;
        kq_function_t* f = nullptr;
        ASSERT_EQ(kq_function_ElIn_init(&f, &p, mem()), 0);
        fnt_expect_round_trip(mem(), f, {}, 2);
        kq_function_free(f, true, mem());
    }
    {
        SCOPED_TRACE("stitching");
        kq_function_t* f = fnt_two_pieces(mem(), 20, 10);
        ASSERT_NE(f, nullptr);
        // The sub-functions have to be rebuilt along with the outer function. The jump from 1 to
        // 20 at the bound would expose a wrong Bounds value.
        fnt_expect_round_trip(mem(), f, {}, 3);
        kq_function_free(f, true, mem());
    }
    {
        SCOPED_TRACE("arrayed output");
        kq_function_t* f = fnt_arrayed(mem());
        ASSERT_NE(f, nullptr);
        // The Domain compared here is the derived one, [0.2 0.8], so the inputs run from 0.14 to
        // 0.86.
        fnt_expect_round_trip(mem(), f, {}, 4);
        kq_function_free(f, true, mem());
    }
}

}  // namespace
}  // namespace corvane
