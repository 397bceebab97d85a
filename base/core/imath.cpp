// Integer arithmetic helpers (see imath.h).
#include "base/core/imath.h"

#include <cstdint>

namespace corvane {

int imod(int a, int b)
{
    if (b < 1)
        return 0;
    if (a >= 0)
        return a % b;
    // -a overflows for the smallest int, so take the magnitude unsigned.
    std::uint32_t r = (0u - static_cast<std::uint32_t>(a)) % static_cast<std::uint32_t>(b);
    return r == 0 ? 0 : b - static_cast<int>(r);
}

int igcd(int a, int b)
{
    std::uint32_t x = a < 0 ? 0u - static_cast<std::uint32_t>(a) : static_cast<std::uint32_t>(a);
    std::uint32_t y = b < 0 ? 0u - static_cast<std::uint32_t>(b) : static_cast<std::uint32_t>(b);
    while (y != 0) {
        std::uint32_t t = x % y;
        x = y;
        y = t;
    }
    // Only gcd(INT_MIN, 0) or gcd(INT_MIN, INT_MIN), 2^31, does not fit; it
    // wraps to the smallest int.
    return static_cast<int>(x);
}

int idivmod(int a, int b, int m)
{
    if (m < 1)
        return 0;
    // Extended Euclid on (m, a), keeping only the coefficient of a: at the end
    // a * u == g (mod m) with g = gcd(m, a).
    std::int64_t old_r = m, r = a;
    std::int64_t old_u = 0, u = 1;
    while (r != 0) {
        std::int64_t q = old_r / r;
        std::int64_t t = old_r - q * r;
        old_r = r;
        r = t;
        t = old_u - q * u;
        old_u = u;
        u = t;
    }
    std::int64_t g = old_r < 0 ? -old_r : old_r;
    if (g == 0)
        return 0;
    if (old_r < 0)
        old_u = -old_u;
    // b * u / g can exceed 32 bits, so it is reduced modulo m in 64 bits.
    std::int64_t x = static_cast<std::int64_t>(b) * old_u / g;
    std::int64_t rem = x % m;
    return static_cast<int>(rem < 0 ? rem + m : rem);
}

int ilog2(int n)
{
    if (n <= 1)
        return 0;
    // Whole nibbles first, then a table for the leading nibble.
    static const std::uint8_t nibble_log2[16] = {0, 0, 1, 1, 2, 2, 2, 2,
                                                 3, 3, 3, 3, 3, 3, 3, 3};
    std::uint32_t v = static_cast<std::uint32_t>(n);
    int log = 0;
    while (v >= 16) {
        v >>= 4;
        log += 4;
    }
    return log + nibble_log2[v];
}

fixed fixed_mult_quo(fixed a, fixed b, fixed c)
{
    // |a * b| <= 2^62, so the product is exact in 64 bits; dividing it there
    // gives the floor with no rounding step that could cross an integer.
    std::int64_t prod = static_cast<std::int64_t>(a) * b;
    std::int64_t q;
    if (c == 0) {
        q = prod > 0 ? INT64_MAX : prod < 0 ? INT64_MIN : 0;
    } else {
        q = prod / c; // truncates toward zero
        if (prod % c != 0 && ((prod < 0) != (c < 0)))
            --q; // a negative inexact quotient was rounded up: floor it
    }
    if (q > INT32_MAX)
        return INT32_MAX;
    if (q < INT32_MIN)
        return INT32_MIN;
    return static_cast<fixed>(q);
}

} // namespace corvane
