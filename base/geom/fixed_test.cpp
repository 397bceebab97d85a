// Conversion and rounding rules of fixed-point coordinates.
#include "base/geom/fixed.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace corvane {
namespace {

// Pins the numeric edges of the fixed-point format, in which one unit is 256 steps held in 32
// bits. Tables of inputs and expected results drive the range check, the conversions and the pixel
// rounding, while single expectations cover the clamp limits and the overflow test. Inputs cluster
// at zero, at exact halves and at both ends of the range, where neighbouring rules give different
// answers.
TEST(Fixed, FitsInFixedBoundaries) {
    struct Case {
        double v;
        bool fits;
    } cases[] = {
        {0.0, true},
        {8388607.99609375, true},   // largest fixed / 256
        {8388608.0, false},         // 2^23 is out
        {-8388608.0, true},         // -2^23 is in
        {-8388608.000001, false},
        {std::numeric_limits<double>::quiet_NaN(), false},
        {std::numeric_limits<double>::infinity(), false},
    };
    // NaN compares false with both bounds, so a check written as "reject if below or above" would
    // let it through.
    for (const Case& c : cases) EXPECT_EQ(fits_in_fixed(c.v), c.fits) << c.v;
}

TEST(Fixed, DoubleToFixedTruncatesAndRounds) {
    struct Case {
        double v;
        fixed truncated, rounded;
    } cases[] = {
        {0.3, 76, 77},               // 76.8
        {-0.3, -76, -77},            // truncation toward zero, rounding via floor
        {1.0 / 512, 0, 1},           // exactly half a step rounds up
        {-1.0 / 512, 0, 0},          // floor(-0.5 + 0.5) = 0
        {-3.0 / 512, -1, -1},        // -1.5 steps: floor(-1.0) = -1
        {-8388608.0, min_fixed, min_fixed},
        {8388607.99609375, max_fixed, max_fixed},
        {8388607.998046875, max_fixed, max_fixed},  // would round to 2^31: held at the top
    };
    for (const Case& c : cases) {
        EXPECT_EQ(float2fixed(c.v), c.truncated) << c.v;
        EXPECT_EQ(float2fixed_rounded(c.v), c.rounded) << c.v;
    }
    // Exact equality is fair here: 76 / 256 has a finite binary form. The 0.3 that truncated to 76
    // does not come back.
    EXPECT_EQ(fixed2double(76), 0.296875);
    EXPECT_EQ(fixed2double(min_fixed), -8388608.0);
    EXPECT_EQ(int2fixed(-3), -768);
}

TEST(Fixed, PixelRoundingRules) {
    struct Case {
        fixed f;
        // pixround yields a whole pixel number, grid a fixed value that is a multiple of 256.
        int floor_, ceiling, pixround;
        fixed grid;
    } cases[] = {
        {0, 0, 0, 0, 0},
        {1, 0, 1, 0, 0},
        {127, 0, 1, 0, 0},
        {128, 0, 1, 0, 256},     // exact half: pixel rounding goes down, grid rounding up
        {129, 0, 1, 1, 256},
        {256, 1, 1, 1, 256},
        {-1, -1, 0, 0, 0},
        {-128, -1, 0, -1, 0},    // (-128 + 127) >> 8 = -1; grid: 0
        {-129, -1, 0, -1, -256},
        {-256, -1, -1, -1, -256},
        {max_fixed, 8388607, 8388608, 8388608, min_fixed},  // grid wraps as 32-bit arithmetic
        {min_fixed, -8388608, -8388608, -8388608, min_fixed},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fixed2int_var(c.f), c.floor_) << c.f;
        EXPECT_EQ(fixed2int_var_ceiling(c.f), c.ceiling) << c.f;
        // Matches (f + 127) >> 8 without 32-bit wrap: max_fixed gives 8388608, not a negative
        // pixel.
        EXPECT_EQ(fixed2int_var_pixround(c.f), c.pixround) << c.f;
        EXPECT_EQ(fixed_pixround(c.f), c.grid) << c.f;
    }
}

TEST(Fixed, ClampValuesAndOverflowTest) {
    // 256000 steps, or 1000 units, below max_fixed.
    EXPECT_EQ(max_fixed_clamped, 0x7ffc17ff);
    // The exact negation of the upper limit, compared as unsigned bits.
    EXPECT_EQ(static_cast<std::uint32_t>(min_fixed_clamped), 0x8003e801u);
    EXPECT_EQ(fixed2double(max_fixed_clamped), 8387607.99609375);
    EXPECT_TRUE(fixed_add_overflows(max_fixed, 1));
    EXPECT_TRUE(fixed_add_overflows(min_fixed, -1));
    // Operands of opposite sign cannot overflow; this sum is -1.
    EXPECT_FALSE(fixed_add_overflows(max_fixed, min_fixed));
    // Landing exactly on max_fixed is still allowed.
    EXPECT_FALSE(fixed_add_overflows(max_fixed - 5, 5));
}

}  // namespace
}  // namespace corvane
