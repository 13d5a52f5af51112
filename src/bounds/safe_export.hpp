// The safe export of one bound: ineq_red's float32 result made a float64
// bound that no point of the model lies beyond, written as the shortest
// decimal that the proof allows (dornvex_models.analysis.safe_bounds).
//
// For one side of one variable (direction -1: the lower bound, +1: the
// upper one), from ineq_red's float32 result `raw`, the float32 bound it
// took `given`, the model's own float64 bound `file` and the bound that the
// sound propagation proved `proved`:
//
//  * raw equal to given (NaN equal to NaN): the file's bound as it stands;
//  * else raw moved `ulps` float32 ulps outward, moved further out to
//    `proved` where that lies beyond, never beyond `file`; then the shortest
//    decimal between it and the tightest bound the proof allows (`proved`,
//    its outward 5e-324 read as 0 unless the file has it, or `file` where
//    that is tighter).
//
// The minima and maxima are NumPy's fmin and fmax (a NaN operand gives the
// other one; of two equal values the second), so that the result is that
// of the NumPy transcription in the tests bit for bit.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "bounds/shortest_decimal.hpp"

namespace Dornvex {
namespace core {
namespace safe_export {

// numpy.fmin and numpy.fmax of two float64 values.
inline double np_fmin(double a, double b) { return a < b || std::isnan(b) ? a : b; }
inline double np_fmax(double a, double b) { return a > b || std::isnan(b) ? a : b; }

// The float32 value x moved `ulps` times by nextafter toward direction * inf
// (NaN stays NaN, inf toward inf stays), as float64.
inline double outward_float32(float x, int ulps, int direction) {
  const float toward = direction < 0 ? -std::numeric_limits<float>::infinity()
                                     : std::numeric_limits<float>::infinity();
  const auto steps = static_cast<std::uint32_t>(ulps > 0 ? ulps : 0);
  constexpr std::uint32_t kInfinityBits = 0x7f800000u;
  std::uint32_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  const std::uint32_t magnitude = bits & 0x7fffffffu;
  const bool away = (x > 0.0f) == (toward > 0.0f);
  if (x != 0.0f && magnitude < kInfinityBits &&
      (away ? magnitude + steps <= kInfinityBits : magnitude > steps)) {
    // all steps on one side of 0, at most up to inf: the bits in one go
    bits = away ? bits + steps : bits - steps;
    std::memcpy(&x, &bits, sizeof bits);
    return static_cast<double>(x);
  }
  for (int k = 0; k < ulps; ++k) {
    if (std::isnan(x) || x == toward) {
      x = std::nextafter(x, toward);  // NaN as the library gives it; inf stays
    } else if (x == 0.0f) {
      x = std::copysign(std::numeric_limits<float>::denorm_min(), toward);
    } else {
      // away from 0 adds one to the magnitude's bits, toward 0 takes one off
      std::memcpy(&bits, &x, sizeof bits);
      bits = (x > 0.0f) == (toward > 0.0f) ? bits + 1 : bits - 1;
      std::memcpy(&x, &bits, sizeof bits);
    }
  }
  return static_cast<double>(x);
}

// One exported bound.  `pending`: the shortest decimal between `value` (the
// safe bound) and `tight` did not fit the integer arithmetic, and the
// caller computes it in decimal arithmetic.
struct Exported {
  double value = 0.0;
  double tight = 0.0;
  bool widened_by_proof = false;  // the proof moved the bound beyond the float32 margin
  bool pending = false;
};

inline Exported export_bound(float raw, float given, double file, double proved, int ulps,
                             int direction) {
  Exported out;
  const bool same = raw == given || (std::isnan(raw) && std::isnan(given));
  const double widened = outward_float32(raw, ulps, direction);
  // the proof's 0: its outward step from 0 (a constant, not a product: an
  // operation on a subnormal is slow)
  const double tiny = direction < 0 ? -std::numeric_limits<double>::denorm_min()
                                    : std::numeric_limits<double>::denorm_min();
  const bool zero = proved == tiny && proved != file;
  const double proved_at_zero = zero ? 0.0 : proved;
  double safe;
  if (direction < 0) {
    safe = np_fmin(widened, proved);
    out.widened_by_proof = !same && safe < widened;
    safe = np_fmax(safe, file);
    out.tight = np_fmax(proved_at_zero, file);
  } else {
    safe = np_fmax(widened, proved);
    out.widened_by_proof = !same && safe > widened;
    safe = np_fmin(safe, file);
    out.tight = np_fmin(proved_at_zero, file);
  }
  out.value = same ? file : safe;
  if (!same && std::isfinite(out.value) && out.value != out.tight) {
    double shortest = 0.0;
    if (shortest_decimal::between(out.value, out.tight, direction, &shortest))
      out.value = shortest;
    else
      out.pending = true;
  }
  return out;
}

}  // namespace safe_export
}  // namespace core
}  // namespace Dornvex
