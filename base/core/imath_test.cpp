#include "base/core/imath.h"

#include <gtest/gtest.h>

#include <climits>
#include <random>

namespace corvane {
namespace {

TEST(IMath, Imod)
{
    struct {
        int a, b, want;
    } cases[] = {
        {7, 3, 1},  {-7, 3, 2},  {-6, 3, 0}, {0, 5, 0},         {6, 0, 0},
        {6, -4, 0}, {5, 1, 0},   {-1, 7, 6}, {INT_MIN, 3, 1},   {INT_MIN, INT_MAX, INT_MAX - 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(imod(c.a, c.b), c.want) << c.a << " mod " << c.b;
}

TEST(IMath, Igcd)
{
    struct {
        int a, b, want;
    } cases[] = {
        {0, 0, 0}, {12, 18, 6}, {-12, 18, 6}, {12, -18, 6}, {0, 7, 7}, {7, 0, 7}, {17, 5, 1},
        {INT_MIN, 6, 2},
    };
    for (const auto &c : cases)
        EXPECT_EQ(igcd(c.a, c.b), c.want) << c.a << ", " << c.b;
}

// idivmod is checked by its defining property rather than by fixed answers.
TEST(IMath, IdivmodSolvesTheCongruence)
{
    for (int m = 1; m <= 40; ++m) {
        for (int a = -45; a <= 45; ++a) {
            for (int b = -10; b <= 10; ++b) {
                int g = igcd(a, m);
                if (g == 0 || b % g != 0)
                    continue;
                int x = idivmod(a, b, m);
                ASSERT_GE(x, 0);
                ASSERT_LT(x, m);
                ASSERT_EQ(imod(static_cast<int>((static_cast<long long>(a) * x - b) % m), m), 0)
                    << "a=" << a << " b=" << b << " m=" << m << " x=" << x;
            }
        }
    }
    EXPECT_EQ(idivmod(3, 1, 7), 5);
    EXPECT_EQ(idivmod(3, 1, 0), 0);
}

TEST(IMath, Ilog2)
{
    struct {
        int n, want;
    } cases[] = {{-5, 0}, {0, 0}, {1, 0}, {2, 1}, {3, 1}, {15, 3}, {16, 4}, {17, 4},
                 {255, 7}, {256, 8}, {0x40000000, 30}, {INT_MAX, 30}};
    for (const auto &c : cases)
        EXPECT_EQ(ilog2(c.n), c.want) << c.n;
}

// Exact floor of a*b/c in 128 bits, saturated to 32 bits.
fixed reference_mult_quo(fixed a, fixed b, fixed c)
{
    __int128 p = static_cast<__int128>(a) * b;
    __int128 q = p / c;
    if (p % c != 0 && ((p < 0) != (c < 0)))
        --q;
    if (q > INT_MAX)
        return INT_MAX;
    if (q < INT_MIN)
        return INT_MIN;
    return static_cast<fixed>(q);
}

TEST(IMath, FixedMultQuoFloors)
{
    struct {
        fixed a, b, c, want;
    } cases[] = {
        {-1, 1, 2, -1},           // floor, not truncation
        {1, 1, 2, 0},
        {-3, 3, -2, 4},           // negative divisor: floor(4.5)
        {256, 256, 256, 256},
        {2097152, 2097152, 4096, 1073741824},
        {INT_MAX, INT_MAX, INT_MAX, INT_MAX},
        {INT_MIN, INT_MAX, INT_MAX, INT_MIN},
        {INT_MAX, INT_MAX, 1, INT_MAX},  // saturates
        {INT_MIN, INT_MAX, 1, INT_MIN},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fixed_mult_quo(c.a, c.b, c.c), c.want) << c.a << "*" << c.b << "/" << c.c;
}

// Products of 2^42 and more, where a double loses the low bits, and quotients
// a hair below a whole number, where rounding could cross it.
TEST(IMath, FixedMultQuoMatchesExactReferenceNearOverflow)
{
    std::mt19937 rng(1234);
    std::uniform_int_distribution<fixed> big(2097152, INT_MAX);
    std::uniform_int_distribution<fixed> any(INT_MIN, INT_MAX);
    for (int i = 0; i < 20000; ++i) {
        fixed a = (i & 1) ? big(rng) : -big(rng);
        fixed b = (i & 2) ? big(rng) : any(rng);
        fixed c = any(rng);
        if (c == 0)
            continue;
        ASSERT_EQ(fixed_mult_quo(a, b, c), reference_mult_quo(a, b, c))
            << a << "*" << b << "/" << c;
        // a*b = n*c - 1 style neighbours: the exact quotient's floor steps here.
        __int128 p = static_cast<__int128>(a) * b;
        fixed cc = static_cast<fixed>(p % 1000003 + 2000000);
        ASSERT_EQ(fixed_mult_quo(a, b, cc), reference_mult_quo(a, b, cc));
    }
    // Just below a whole quotient: 3 * (c*q - 1) / c with the product past 2^53.
    fixed c = 1 << 30;
    fixed a = 3, b = c - 1;
    EXPECT_EQ(fixed_mult_quo(a, b, c), 2);
    fixed a2 = INT_MAX, b2 = INT_MAX - 2, c2 = INT_MAX - 1;
    EXPECT_EQ(fixed_mult_quo(a2, b2, c2), reference_mult_quo(a2, b2, c2));
}

TEST(IMath, FixedMultQuoZeroDivisorSaturates)
{
    EXPECT_EQ(fixed_mult_quo(5, 7, 0), INT_MAX);
    EXPECT_EQ(fixed_mult_quo(-5, 7, 0), INT_MIN);
    EXPECT_EQ(fixed_mult_quo(0, 7, 0), 0);
}

} // namespace
} // namespace corvane
