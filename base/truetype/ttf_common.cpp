// Fixed-point arithmetic and big-endian reads of the TrueType layer.
#include "base/truetype/ttf_common.h"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace corvane {

namespace {

// |a·b| for 64-bit a and b, saturated so that the rounding sum cannot wrap.
unsigned __int128 abs_product(std::int64_t a, std::int64_t b) {
    const unsigned __int128 ua = a < 0 ? static_cast<unsigned __int128>(-static_cast<__int128>(a)) : a;
    const unsigned __int128 ub = b < 0 ? static_cast<unsigned __int128>(-static_cast<__int128>(b)) : b;
    return ua * ub;
}

}  // namespace

// Rounds the magnitude to nearest and puts the sign on last, so halves go away from zero: −5·1/2
// is (5 + 1)/2 = 3, then −3. A zero c returns before the division, with the sign of a·b. The cap
// of 2^62 − 1 keeps both the cast and the final negation in range.
std::int64_t MulDiv_Round64_wide(std::int64_t a, std::int64_t b, std::int64_t c) {
    const bool negative = ((a < 0) != (b < 0)) != (c < 0);
    if (c == 0) return negative ? std::numeric_limits<std::int64_t>::min() / 2 : std::numeric_limits<std::int64_t>::max() / 2;
    const unsigned __int128 uc = c < 0 ? static_cast<unsigned __int128>(-static_cast<__int128>(c)) : c;
    unsigned __int128 q = (abs_product(a, b) + uc / 2) / uc;
    const unsigned __int128 cap = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max() / 2);
    if (q > cap) q = cap;
    const std::int64_t r = static_cast<std::int64_t>(q);
    return negative ? -r : r;
}

std::int32_t Sqrt64(std::int64_t x) {
    if (x <= 0) return 0;
    if (x == 1) return 1;
    // Starting value about 2^((n-1)/2) for a value of n bits, always at or
    // above the root, so Newton's iteration decreases to ⌊√x⌋.
    int n = 0;
    for (std::uint64_t v = static_cast<std::uint64_t>(x); v; v >>= 1) ++n;
    // For x = 10, n is 4 and r starts at 4; the steps give 3, then 3 again, which ends the loop.
    std::uint64_t r = std::uint64_t{1} << ((n + 1) / 2);
    // At 63 bits the shift gives 2^32, whose square would wrap in the r * r test below; 2^32 − 1
    // squared still fits.
    if (r > 0xFFFFFFFFull) r = 0xFFFFFFFFull;
    const std::uint64_t ux = static_cast<std::uint64_t>(x);
    for (;;) {
        const std::uint64_t next = (r + ux / r) / 2;
        if (next >= r) break;
        r = next;
    }
    while (r * r > ux) --r;
    // The root of a 63-bit value can reach about 3.04·10^9, beyond the signed result.
    return static_cast<std::int32_t>(r > 0x7FFFFFFFull ? 0x7FFFFFFFull : r);
}

std::int32_t floatToF26Dot6(double x) {
    const double v = x * 64 + 0.5;
    // Both tests are negated so that a NaN is caught here and gives the minimum: casting it, or a
    // value out of range, is undefined.
    if (!(v > -2147483648.0)) return std::numeric_limits<std::int32_t>::min();
    if (!(v < 2147483647.0)) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v);
}

std::int32_t floatToF16Dot16(double x) {
    const double v = x * 65536 + 0.5;
    if (!(v > -2147483648.0)) return std::numeric_limits<std::int32_t>::min();
    if (!(v < 2147483647.0)) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v);
}

std::uint8_t ttfReader__Byte(ttfReader* r) {
    std::uint8_t b = 0;
    r->Read(r, &b, 1);
    return b;
}
std::int8_t ttfReader__SignedByte(ttfReader* r) { return static_cast<std::int8_t>(ttfReader__Byte(r)); }
std::uint16_t ttfReader__UShort(ttfReader* r) {
    std::uint8_t b[2] = {0, 0};
    r->Read(r, b, 2);
    return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}
std::int16_t ttfReader__Short(ttfReader* r) { return static_cast<std::int16_t>(ttfReader__UShort(r)); }
std::uint32_t ttfReader__UInt(ttfReader* r) {
    std::uint8_t b[4] = {0, 0, 0, 0};
    r->Read(r, b, 4);
    // Each byte is widened to unsigned first: a top byte of 0x80 or more shifted by 24 would not
    // fit an int.
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}
std::int32_t ttfReader__Int(ttfReader* r) { return static_cast<std::int32_t>(ttfReader__UInt(r)); }

}  // namespace corvane
