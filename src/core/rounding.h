// Rounding as stored formats and answers expect it: halves to even, the way Python's
// round() treats the binary value, unless a caller says otherwise.
#pragma once
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kelo {

// Rounds to `digits` decimals with halves to even on the exact decimal value of `x`
// (like Python's round(x, digits)): 0.125 -> 0.12, 0.375 -> 0.38, 2.675 -> 2.67.
inline double round_half_even(double x, int digits) {
  if (!std::isfinite(x)) return x;
  // printf's correctly rounded conversion rounds the exact binary value half to even,
  // and strtod brings the decimal text back to the nearest double.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, x);
  return std::strtod(buf, nullptr);
}

// Integer rounding with halves to even (round(2.5) == 2).
inline double round_half_even(double x) { return std::nearbyint(x); }

}  // namespace kelo
