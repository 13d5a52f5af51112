// The magnitude and the sign of a coefficient, as the constraint properties
// report them.
#pragma once

#include <cstdint>
#include <cstring>

namespace Dornvex {
namespace detail {

// |a| by clearing the sign bit: a NaN stays a NaN (of either sign bit).
inline float magnitude(float a) {
  std::uint32_t bits;
  std::memcpy(&bits, &a, sizeof bits);
  bits &= 0x7fffffffu;
  std::memcpy(&a, &bits, sizeof bits);
  return a;
}

// -1 for a coefficient less than zero, +1 otherwise (NaN included).
inline std::int16_t sign(float a) { return a < 0.0f ? std::int16_t{-1} : std::int16_t{1}; }

}  // namespace detail
}  // namespace Dornvex
