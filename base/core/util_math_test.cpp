/*
 * Checks the degree-based trigonometry, the segment crossing and the traced square root. The first
 * half needs only the functions themselves and compares results exactly where the code promises
 * it. The second half creates a test environment, because it also compares the text that errors
 * and traces write. Debug flags are switched on just around the calls that need them.
 */
#include "base/core/util_math.h"

#include <gtest/gtest.h>

#include <cmath>

namespace corvane {
namespace {

TEST(DegreeTrig, ExactAtRightAngles)
{
    // Negative angles exercise the wrap into 0 to 3: -90 gives quotient -1, which becomes quadrant
    // 3, with sine -1 and cosine 0.
    struct {
        double angle, s, c;
    } cases[] = {
        {0, 0, 1},    {90, 1, 0},   {180, 0, -1},  {270, -1, 0},   {360, 0, 1},
        {-90, -1, 0}, {-180, 0, -1}, {-270, 1, 0}, {450, 1, 0},    {-3600, 0, 1},
        {9e18, 0, 1}, // 1e17 quadrants: a multiple of 4
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.angle);
        EXPECT_EQ(kq_sin_degrees(c.angle), c.s);
        EXPECT_EQ(kq_cos_degrees(c.angle), c.c);
        kq_sincos_t sc;
        kq_sincos_degrees(c.angle, &sc);
        EXPECT_EQ(sc.sin, c.s);
        EXPECT_EQ(sc.cos, c.c);
        EXPECT_EQ(sc.orthogonal, 1);
    }
}

TEST(DegreeTrig, OtherAnglesUseTheLibrary)
{
    for (double a : {30.0, 45.0, -60.0, 89.999, 1e-9}) {
        // The same constant and the same multiplication as in the code under test, so the results
        // can be compared with EXPECT_EQ instead of a tolerance.
        double r = a * 0.017453292519943295;
        EXPECT_EQ(kq_sin_degrees(a), std::sin(r));
        EXPECT_EQ(kq_cos_degrees(a), std::cos(r));
        kq_sincos_t sc;
        kq_sincos_degrees(a, &sc);
        EXPECT_EQ(sc.orthogonal, 0);
        EXPECT_EQ(sc.sin, std::sin(r));
    }
    // A quotient that is not finite has no exact quadrant, so it goes to the library, which
    // returns NaN for both inputs.
    EXPECT_TRUE(std::isnan(kq_sin_degrees(NAN)));
    EXPECT_TRUE(std::isnan(kq_cos_degrees(INFINITY)));
}

TEST(SmallBars, Crossings)
{
    fixed y = -1;
    int inexact = -1;
    // An X: (0,0)-(256,256) against (0,256)-(256,0) cross at y 128, exactly.
    EXPECT_EQ(kx_intersect_small_bars(0, 0, 256, 256, 0, 256, 256, 0, &y, &inexact), 1);
    // Here v is -131072 and w is -16777216; after both signs are flipped, w / v is 128 with no
    // remainder.
    EXPECT_EQ(y, 128);
    EXPECT_EQ(inexact, 0);
    // A crossing at y 100/3 above q0: floored and marked inexact.
    EXPECT_EQ(kx_intersect_small_bars(0, 0, 0, 100, -1, 0, 2, 100, &y, &inexact), 1);
    // With v = 300 and w = 10000 the floor is 33, and 300 * 33 = 9900 falls short of w, which sets
    // the inexact flag.
    EXPECT_EQ(y, 33);
    EXPECT_EQ(inexact, 1);
    // Same side, parallel, and degenerate segments do not cross.
    EXPECT_EQ(kx_intersect_small_bars(0, 0, 256, 256, 10, 0, 300, 20, &y, &inexact), 0);
    EXPECT_EQ(kx_intersect_small_bars(0, 0, 256, 256, 10, 0, 266, 256, &y, &inexact), 0);
    // The first bar has no length, so the call returns before any side test.
    EXPECT_EQ(kx_intersect_small_bars(0, 0, 0, 0, 0, 256, 256, 0, &y, &inexact), 0);
    // The bars share the end (256,256), and a shared end is rejected even though they touch there.
    EXPECT_EQ(kx_intersect_small_bars(0, 0, 256, 256, 256, 256, 0, 300, &y, &inexact), 0);
    // The crossing must lie strictly inside the first bar's height.
    EXPECT_EQ(kx_intersect_small_bars(0, 0, 256, 256, 300, 0, 600, 600, &y, &inexact), 0);
    // An end of the second bar on the first: that end is the crossing.
    y = -1;
    EXPECT_EQ(kx_intersect_small_bars(0, 0, 256, 256, 64, 64, 0, 200, &y, &inexact), 1);
    // The end (64,64) gives a zero cross product, so its own y is returned without any division.
    EXPECT_EQ(y, 64);
    EXPECT_EQ(inexact, 0);
}

} // namespace
} // namespace corvane

#include "base/core/diag.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

TEST(DegreeTrig, Atan2Degrees)
{
    struct {
        double y, x, want;
    } cases[] = {{0, 1, 0}, {0, -1, 180}, {1, 0, 90}, {-1, 0, 270}, {1, 1, 45}, {-1, -1, 225}};
    for (const auto &c : cases) {
        // Starts outside [0, 360), so a result that was never written fails the range check.
        double a = -1;
        EXPECT_EQ(kq_atan2_degrees(c.y, c.x, &a), 0);
        EXPECT_NEAR(a, c.want, 1e-12) << c.y << "," << c.x;
        EXPECT_GE(a, 0);
        EXPECT_LT(a, 360);
    }
    testing::test_env env;
    kq_debug_set_flags("#", true);
    double a = 123;
    EXPECT_EQ(kq_atan2_degrees(0, 0, &a), kq_error_undefinedresult);
    kq_debug_set_flags("#", false);
    // The error path returns before storing, so the caller's value survives.
    EXPECT_EQ(a, 123);
    EXPECT_NE(env.err().find("base/kqmisc(944): Returning error -23."), std::string::npos)
        << env.err();
}

TEST(DegreeTrig, SqrtTraceFlag)
{
    testing::test_env env;
    EXPECT_EQ(kq_sqrt(16, "here.cpp", 12), 4);
    EXPECT_EQ(env.err(), "");
    kq_debug_set_flags("~", true);
    EXPECT_EQ(kq_sqrt(2.25, "here.cpp", 12), 1.5);
    kq_debug_set_flags("~", false);
    // Comparing the whole text also proves that the first call, made with the flag off, traced
    // nothing.
    EXPECT_EQ(env.err(), "[~]sqrt(2.25) at here.cpp:12\n");
}

} // namespace
} // namespace corvane
