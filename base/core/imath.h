// Integer arithmetic helpers: modulus with a non-negative result, greatest
// common divisor, modular division, integer log2, and the fixed-point
// multiply-then-divide used by coordinate code.
#pragma once

#include <cstdint>

namespace corvane {

// The 24.8 device coordinate.  The fixed-point module proper lives with the
// matrices; base/core cannot include it, so the alias is repeated here (an
// alias of the same type may be declared any number of times).
using fixed = std::int32_t;

// a mod b in [0, b) for b >= 1; 0 when b < 1.
int imod(int a, int b);
// Greatest common divisor of |a| and |b| (Euclid); igcd(0, 0) == 0.
int igcd(int a, int b);
// x with a * x == b (mod m), from the extended Euclidean algorithm; when b is
// not a multiple of gcd(a, m) there is no such x and the value is meaningless.
// 0 when m < 1.
int idivmod(int a, int b, int m);
// floor(log2(n)) for n >= 1; 0 for n <= 1.
int ilog2(int n);

// floor(a * b / c), computed exactly.  A quotient outside the range of fixed
// saturates to the nearest end of it; c == 0 gives the end of the range on
// the product's side (0 for a zero product).
fixed fixed_mult_quo(fixed a, fixed b, fixed c);

} // namespace corvane
