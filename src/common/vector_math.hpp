// Branch-free log, cos and exp for batches of doubles, for loops that the compiler turns
// into vector code. The C library's functions are called one value at a time and cannot be
// vectorised; in the Monte Carlo simulation they are most of the run time.
//
// Accuracy: each agrees with the C library's function to within a few units in the last
// place (relative error below 1e-15 on the domains stated here; tests/cpp/test_monte_carlo
// checks 1e-14 on millions of inputs and the boundaries). Results are NOT bit-identical to
// the C library's, so nothing that promises bit-for-bit equality with a libm computation may
// use them. They use only +, -, *, / and integer operations on the bit patterns, no fused
// multiply-add (the build turns contraction off), so they give the same bits on every
// x86-64 machine, vectorised or not.
//
// Method: reduce the argument exactly (Cody-Waite: the constant split so that k * hi is
// exact), then a truncated Taylor series evaluated by Horner's rule on the reduced range,
// with enough terms that the truncation error is far below a unit in the last place.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace quillon::common::vmath {

namespace detail {

// Adding and subtracting 1.5 * 2^52 rounds a double of magnitude below 2^51 to the nearest
// integer (ties to even) without a call, and leaves that integer in the low mantissa bits.
inline constexpr double kRoundMagic = 0x1.8p52;

// a where the mask is all ones, b where it is zero: a select the vectoriser takes (it leaves
// a conditional expression on doubles as a branch).
inline double select_bits(std::uint64_t mask, double a, double b) {
  return std::bit_cast<double>((std::bit_cast<std::uint64_t>(a) & mask) |
                               (std::bit_cast<std::uint64_t>(b) & ~mask));
}

inline std::int64_t low_bits_integer(double rounded_plus_magic) {
  return static_cast<std::int64_t>(std::bit_cast<std::uint64_t>(rounded_plus_magic) -
                                   std::bit_cast<std::uint64_t>(kRoundMagic));
}

}  // namespace detail

// Natural logarithm of a positive, finite, normal x (zero, subnormals, negatives, infinities
// and NaN are outside the domain: the caller clamps or filters them).
//
// x = m * 2^e with m in [sqrt(1/2), sqrt(2)); log(m) = 2 atanh(s) with s = (m - 1)/(m + 1),
// |s| <= 0.1716, so s^2 <= 0.0295 and the series 2(s + s^3/3 + ... + s^21/21) leaves a
// relative error below 1e-17. m - 1 is exact, so values of x near 1 keep full relative
// accuracy.
inline double log_positive(double x) {
  // Adding 2^52 minus sqrt(2)'s mantissa field carries into the exponent exactly when the
  // mantissa is >= sqrt(2), so the field read afterwards is the exponent that puts m into
  // [sqrt(1/2), sqrt(2)), with integer additions and shifts only (they vectorise).
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
  const std::uint64_t exponent_field = ((bits + 0x00095F619980C433ULL) >> 52) & 0x7FF;
  const double m = std::bit_cast<double>(bits - (exponent_field << 52) + (1023ULL << 52));
  // The exponent as a double without an int-to-double conversion (none vectorises on the
  // baseline instruction set): 2^52 + field, minus 2^52, then minus the bias.
  const double e =
      std::bit_cast<double>(0x4330000000000000ULL | exponent_field) - 0x1.0p52 - 1023.0;
  const double f = m - 1.0;
  const double s = f / (2.0 + f);
  const double s2 = s * s;
  double p = 1.0 / 21.0;
  p = p * s2 + 1.0 / 19.0;
  p = p * s2 + 1.0 / 17.0;
  p = p * s2 + 1.0 / 15.0;
  p = p * s2 + 1.0 / 13.0;
  p = p * s2 + 1.0 / 11.0;
  p = p * s2 + 1.0 / 9.0;
  p = p * s2 + 1.0 / 7.0;
  p = p * s2 + 1.0 / 5.0;
  p = p * s2 + 1.0 / 3.0;
  // log(m) = 2s + 2s * s^2 * p, the small part added last.
  const double two_s = 2.0 * s;
  const double log_m = two_s + two_s * (s2 * p);
  // ln 2 split so that e * ln2_hi is exact for |e| < 2^11.
  constexpr double ln2_hi = 0x1.62e42fefa38p-1;
  constexpr double ln2_lo = 0x1.ef35793c7673p-45;
  return e * ln2_hi + (log_m + e * ln2_lo);
}

// cos(x) for 0 <= x <= 2*pi + 1 (the argument of a Box-Muller draw, 2*pi*u).
//
// x = k * pi/2 + r with |r| <= pi/4 + tiny: pi/2 is split in three (33 + 33 + 53 bits), so
// the first two products are exact and r keeps its relative accuracy even for the x closest
// to an odd multiple of pi/2, where cos(x) is tiny.
inline double cos_turn(double x) {
  constexpr double two_over_pi = 0x1.45f306dc9c883p-1;
  constexpr double p1 = 0x1.921fb544p+0;
  constexpr double p2 = 0x1.0b4611a6p-34;
  constexpr double p3 = 0x1.3198a2e037073p-69;
  const double t = x * two_over_pi + detail::kRoundMagic;
  const double k = t - detail::kRoundMagic;
  const std::int64_t quadrant = detail::low_bits_integer(t);
  const double r = ((x - k * p1) - k * p2) - k * p3;
  const double r2 = r * r;
  // sin(r) = r (1 - r^2/3! + ... + r^16/17!); omitted term below 1e-19 relative.
  double ps = 1.0 / 355687428096000.0;  // 1/17!
  ps = ps * -r2 + 1.0 / 1307674368000.0;
  ps = ps * -r2 + 1.0 / 6227020800.0;
  ps = ps * -r2 + 1.0 / 39916800.0;
  ps = ps * -r2 + 1.0 / 362880.0;
  ps = ps * -r2 + 1.0 / 5040.0;
  ps = ps * -r2 + 1.0 / 120.0;
  ps = ps * -r2 + 1.0 / 6.0;
  const double sin_r = r - r * (r2 * ps);
  // cos(r) = 1 - r^2/2! + ... + r^18/18!; omitted term below 1e-20.
  double pc = 1.0 / 6402373705728000.0;  // 1/18!
  pc = pc * -r2 + 1.0 / 20922789888000.0;
  pc = pc * -r2 + 1.0 / 87178291200.0;
  pc = pc * -r2 + 1.0 / 479001600.0;
  pc = pc * -r2 + 1.0 / 3628800.0;
  pc = pc * -r2 + 1.0 / 40320.0;
  pc = pc * -r2 + 1.0 / 720.0;
  pc = pc * -r2 + 1.0 / 24.0;
  pc = pc * -r2 + 0.5;
  const double cos_r = 1.0 - r2 * pc;
  // Quadrant 0: cos r, 1: -sin r, 2: -cos r, 3: sin r.
  const double v =
      detail::select_bits(0 - static_cast<std::uint64_t>(quadrant & 1), sin_r, cos_r);
  const std::uint64_t sign = static_cast<std::uint64_t>((quadrant + 1) & 2) << 62;
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(v) ^ sign);
}

// Largest |x| the branch-free exp takes; beyond it (and for NaN) the C library's exp.
inline constexpr double kExpFastLimit = 700.0;

// exp(x) for |x| <= kExpFastLimit: x = k ln2 + r, |r| <= ln2/2, Taylor to r^13/13!
// (omitted term below 1e-17 relative), scaled by 2^k built from its bits.
inline double exp_reduced(double x) {
  constexpr double inv_ln2 = 0x1.71547652b82fep+0;
  constexpr double ln2_hi = 0x1.62e42fefa38p-1;
  constexpr double ln2_lo = 0x1.ef35793c7673p-45;
  const double t = x * inv_ln2 + detail::kRoundMagic;
  const double k = t - detail::kRoundMagic;
  const std::int64_t ki = detail::low_bits_integer(t);
  const double r = (x - k * ln2_hi) - k * ln2_lo;
  double p = 1.0 / 6227020800.0;  // 1/13!
  p = p * r + 1.0 / 479001600.0;
  p = p * r + 1.0 / 39916800.0;
  p = p * r + 1.0 / 3628800.0;
  p = p * r + 1.0 / 362880.0;
  p = p * r + 1.0 / 40320.0;
  p = p * r + 1.0 / 5040.0;
  p = p * r + 1.0 / 720.0;
  p = p * r + 1.0 / 120.0;
  p = p * r + 1.0 / 24.0;
  p = p * r + 1.0 / 6.0;
  p = p * r + 0.5;
  const double er = 1.0 + (r + r * (r * p));
  const double scale = std::bit_cast<double>(static_cast<std::uint64_t>(ki + 1023) << 52);
  return er * scale;
}

// out[i] = exp(x[i]) for any x; out must not overlap x (out-of-range lanes reread x).
inline void exp_batch(const double* x, double* out, std::size_t n) {
  // Clamped into the fast range first (NaN too; those lanes are redone at the end). Fused
  // with the next loop, the clamp keeps the compiler from vectorising either.
  for (std::size_t i = 0; i < n; ++i) {
    const double xi = x[i] < kExpFastLimit ? x[i] : kExpFastLimit;
    out[i] = xi > -kExpFastLimit ? xi : -kExpFastLimit;
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = exp_reduced(out[i]);
  for (std::size_t i = 0; i < n; ++i) {
    if (!(std::fabs(x[i]) <= kExpFastLimit)) out[i] = std::exp(x[i]);
  }
}

}  // namespace quillon::common::vmath
