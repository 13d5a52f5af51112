// The shortest decimal between two float64 bounds, as dornvex_models writes
// an exported bound: the decimal with the fewest significant digits from
// `tight` to `loose`, the one nearest `tight` among them.
//
// For exponents from top = floor(log10(max(|low|, |high|))) down to top - 17,
// the exact binary value of `tight` is rounded to a multiple of 10^exponent,
// first to nearest (ties to even), then toward `loose`; the first of these
// whose float64 (rounded to nearest) lies in [low, high] is the result, 0 for
// -0.  This is the decimal arithmetic of Python's Decimal.quantize and
// float(Decimal), done here in 128-bit integers where the numbers fit;
// where they do not (a bound beyond about 2^70, or one of many binary digits
// below about 10^-31), the result is not computed and the caller falls back
// to the decimal arithmetic.  A quick test in float64 skips the exponents at
// which no multiple can lie between the two.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <limits>

namespace Dornvex {
namespace core {
namespace shortest_decimal {

__extension__ typedef unsigned __int128 Wide;  // GCC and Clang

enum class Rounding { kHalfEven, kFloor, kCeiling };

// 5^p for p <= 55 (the largest below 2^128).
inline Wide power_of_five(int p) {
  struct Table {
    Wide power[56];
    Table() {
      power[0] = 1;
      for (int i = 1; i < 56; ++i) power[i] = power[i - 1] * 5;
    }
  };
  static const Table table;
  return table.power[p];
}

inline int bit_length(Wide x) {
  const auto high = static_cast<std::uint64_t>(x >> 64);
  const auto low = static_cast<std::uint64_t>(x);
  if (high != 0) return 128 - __builtin_clzll(high);
  return low != 0 ? 64 - __builtin_clzll(low) : 0;
}

// A multiple of 10^exponent: sign * magnitude * 10^exponent.
struct Multiple {
  bool negative = false;
  std::uint64_t magnitude = 0;
};

// |t| = mantissa * 2^shift rounded to a multiple of 10^exponent (magnitude:
// the count of them), with `mode` applied to the magnitude; false where the
// numbers do not fit in 128 bits.
inline bool round_magnitude(std::uint64_t mantissa, int shift, int exponent, Rounding mode,
                            std::uint64_t* magnitude) {
  Wide quotient = 0;
  Wide remainder = 0;  // of the division, against `divisor`
  Wide divisor = 1;
  if (exponent <= 0) {
    // |t| * 10^-exponent = mantissa * 5^p * 2^(shift + p), p = -exponent
    const int p = -exponent;
    if (p > 55) return false;
    const Wide five = power_of_five(p);
    if (bit_length(static_cast<Wide>(mantissa)) + bit_length(five) > 126) return false;
    const Wide scaled = static_cast<Wide>(mantissa) * five;  // < 2^126
    const int twos = shift + p;
    if (twos >= 0) {
      if (bit_length(scaled) + twos > 64) return false;
      quotient = scaled << twos;
    } else {
      const int r = -twos;
      if (r >= 127) {  // scaled < 2^126: below half of 2^r
        quotient = 0;
        remainder = scaled;
        divisor = Wide(1) << 127;
      } else {
        divisor = Wide(1) << r;
        quotient = scaled >> r;
        remainder = scaled & (divisor - 1);
      }
    }
  } else {
    // |t| / 10^exponent = mantissa * 2^(shift - exponent) / 5^exponent
    if (exponent > 27) return false;
    const Wide five = power_of_five(exponent);  // < 2^63
    Wide numerator = mantissa;
    divisor = five;
    const int twos = shift - exponent;
    if (twos >= 0) {
      if (bit_length(numerator) + twos > 127) return false;
      numerator <<= twos;
    } else {
      if (bit_length(divisor) + (-twos) > 126) return false;
      divisor <<= -twos;
    }
    quotient = numerator / divisor;
    remainder = numerator % divisor;
  }
  if (quotient >> 63 != 0) return false;
  bool up = false;
  switch (mode) {
    case Rounding::kHalfEven: {
      const Wide twice = remainder << 1;  // remainder < divisor < 2^127
      up = twice > divisor || (twice == divisor && (quotient & 1) != 0);
      break;
    }
    case Rounding::kCeiling:
      up = remainder != 0;
      break;
    case Rounding::kFloor:
      up = false;
      break;
  }
  *magnitude = static_cast<std::uint64_t>(quotient + (up ? 1 : 0));
  return true;
}

constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The float64 nearest sign * magnitude * 10^exponent.
inline double nearest_double(bool negative, std::uint64_t magnitude, int exponent) {
  double value;
  if (magnitude < (std::uint64_t(1) << 53) && exponent >= -22 && exponent <= 22) {
    // both exact: one correctly rounded operation
    const double m = static_cast<double>(magnitude);
    value = exponent >= 0 ? m * kExactPowers[exponent] : m / kExactPowers[-exponent];
  } else {
    char text[48];
    std::snprintf(text, sizeof text, "%llue%d", static_cast<unsigned long long>(magnitude),
                  exponent);
    value = std::strtod(text, nullptr);  // correctly rounded
  }
  return negative ? -value : value;
}

// Whether no multiple of 10^exponent has its float64 in [low, high]: a
// quick test in float64 that errs toward false, the interval widened by
// far more than the rounding errors of the test (at most 2^-51 relative:
// 10^exponent within an ulp, one product or quotient) and of the float64
// of a multiple (half an ulp); for normal numbers only.
inline bool no_multiple_within(double low, double high, int exponent) {
  if (exponent < -300 || exponent > 300 || std::fmin(std::fabs(low), std::fabs(high)) < 1e-290)
    return false;
  double x_low, x_high;
  if (exponent >= -22 && exponent <= 22) {
    x_low = exponent >= 0 ? low / kExactPowers[exponent] : low * kExactPowers[-exponent];
    x_high = exponent >= 0 ? high / kExactPowers[exponent] : high * kExactPowers[-exponent];
  } else {
    const double scale = std::pow(10.0, -exponent);
    x_low = low * scale;
    x_high = high * scale;
  }
  if (!(std::isfinite(x_low) && std::isfinite(x_high))) return false;
  const double slack = (std::fabs(x_low) + std::fabs(x_high)) * 0x1p-46;
  return std::ceil(x_low - slack) > x_high + slack;
}

// shortest_between(loose, tight, direction) of dornvex_models.analysis.safe_bounds
// into *out; false where the numbers do not fit (nothing written).
inline bool between(double loose, double tight, int direction, double* out) {
  const double low = direction < 0 ? loose : tight;
  const double high = direction < 0 ? tight : loose;
  if (!(std::isfinite(low) && std::isfinite(high)) || !(low < high)) {
    *out = std::isfinite(tight) && low <= high ? tight : loose;
    return true;
  }
  if (low <= 0.0 && 0.0 <= high) {
    *out = 0.0;
    return true;
  }
  int binary_exponent = 0;
  const double fraction = std::frexp(std::fabs(tight), &binary_exponent);
  // |tight| = mantissa * 2^shift, mantissa < 2^53
  auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  int shift = binary_exponent - 53;
  const int zeros = __builtin_ctzll(mantissa);  // the fewest bits: room for powers of 5
  mantissa >>= zeros;
  shift += zeros;
  const bool negative = std::signbit(tight);
  const int top =
      static_cast<int>(std::floor(std::log10(std::fmax(std::fabs(low), std::fabs(high)))));
  // toward loose: down for a lower bound, up for an upper one; on the
  // magnitude of a negative tight the two exchange
  const bool down = direction < 0;
  const Rounding toward_loose = down != negative ? Rounding::kFloor : Rounding::kCeiling;
  // A multiple of 10^e is one of 10^(e - 1) as well: where none lies in
  // [low, high] at the exponent just above the width's, none does at any
  // exponent above it either.
  int start = top;
  // (above_width: about the exponent just above the width's; the test
  // decides the skip)
  const int above_width = static_cast<int>(std::floor((std::ilogb(high - low) + 1) * 0.30103)) + 1;
  if (above_width < top && no_multiple_within(low, high, above_width)) start = above_width - 1;
  for (int exponent = start; exponent > top - 18; --exponent) {
    if (no_multiple_within(low, high, exponent)) continue;  // neither candidate would do
    for (Rounding mode : {Rounding::kHalfEven, toward_loose}) {
      std::uint64_t magnitude = 0;
      if (!round_magnitude(mantissa, shift, exponent, mode, &magnitude)) return false;
      const double value = nearest_double(negative, magnitude, exponent);
      if (low <= value && value <= high) {
        *out = value + 0.0;
        return true;
      }
    }
  }
  *out = tight;
  return true;
}

}  // namespace shortest_decimal
}  // namespace core
}  // namespace Dornvex
