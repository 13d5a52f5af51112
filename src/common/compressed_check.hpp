// Checks of the arrays of a compressed sparse matrix before an analysis reads
// them in place.
//
// A compressed matrix is given by its outer starts (indptr: outer + 1
// non-decreasing entries from 0, the last being the number of stored
// entries), its inner indices (one per stored entry, within [0, inner)) and
// its values (one per stored entry).  For compressed rows the outer
// dimension is the rows and the inner indices are columns; for compressed
// columns the other way round.  The checks are named and separate from
// building anything, so that every front-end runs the same ones in the same
// order, and each throws std::invalid_argument with a message that names the
// array and the fault.  Unsorted or repeated indices and stored zeros are
// valid: the analyses define what they mean.
//
// Index arrays may have any integer type; a value is compared as int64, an
// unsigned value beyond int64 as the largest int64 (out of every range).
// The sweeps are branch-free and look for the position of a fault only when
// there is one.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "common/index.hpp"

namespace Dornvex {
namespace detail {

// The names a message uses for the two dimensions of a layout.
struct CompressedLayout {
  const char* outer;  // the dimension indptr runs over, plural: "rows"
  const char* inner;  // what an index names, singular: "column"
};
inline constexpr CompressedLayout kCompressedRows{"rows", "column"};
inline constexpr CompressedLayout kCompressedColumns{"columns", "row"};

template <typename T>
std::int64_t as_int64(T v) {
  if (std::is_unsigned<T>::value &&
      static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(INT64_MAX))
    return INT64_MAX;
  return static_cast<std::int64_t>(v);
}

// indptr: outer + 1 entries, the first 0, non-decreasing, the last (the
// number of stored entries) within 32-bit signed integers.  Returns that
// number.
template <typename T>
std::int64_t check_outer_starts(const T* indptr, std::int64_t length, std::int64_t outer,
                                const CompressedLayout& layout) {
  if (length != outer + 1)
    throw std::invalid_argument("indptr must have " + std::to_string(outer + 1) + " entries (" +
                                layout.outer + " + 1), got " + std::to_string(length));
  if (as_int64(indptr[0]) != 0)
    throw std::invalid_argument("indptr must start at 0, got " + std::to_string(indptr[0]));
  bool decreasing = false;
  for (std::int64_t k = 1; k <= outer; ++k) decreasing |= indptr[k] < indptr[k - 1];
  if (decreasing) {
    for (std::int64_t k = 1; k <= outer; ++k) {
      if (indptr[k] < indptr[k - 1])
        throw std::invalid_argument("indptr must be non-decreasing: indptr[" + std::to_string(k) +
                                    "] = " + std::to_string(indptr[k]) + " < indptr[" +
                                    std::to_string(k - 1) + "] = " + std::to_string(indptr[k - 1]));
    }
  }
  if (as_int64(indptr[outer]) > kIndexMax)
    throw std::invalid_argument("the number of stored entries, " + std::to_string(indptr[outer]) +
                                ", does not fit in 32-bit signed indices");
  return as_int64(indptr[outer]);
}

// indices and data hold at least one entry per stored entry.
inline void check_stored_lengths(std::int64_t stored, std::int64_t indices_length,
                                 std::int64_t data_length) {
  if (indices_length < stored)
    throw std::invalid_argument("indices holds " + std::to_string(indices_length) +
                                " entries but indptr[-1] = " + std::to_string(stored));
  if (data_length < stored)
    throw std::invalid_argument("data holds " + std::to_string(data_length) +
                                " entries but indptr[-1] = " + std::to_string(stored));
}

// The first `stored` indices lie within [0, inner).
template <typename T>
void check_inner_indices(const T* indices, std::int64_t stored, std::int64_t inner,
                         const CompressedLayout& layout) {
  if (stored == 0) return;
  // The smallest and largest index in four independent lanes (one running
  // minimum would be one long chain of dependent steps).
  T low = indices[0], high = low;
  T lows[4] = {low, low, low, low}, highs[4] = {low, low, low, low};
  std::int64_t k = 0;
  for (; k + 4 <= stored; k += 4) {
    for (int lane = 0; lane < 4; ++lane) {
      const T v = indices[k + lane];
      lows[lane] = v < lows[lane] ? v : lows[lane];
      highs[lane] = v > highs[lane] ? v : highs[lane];
    }
  }
  for (; k < stored; ++k) {
    low = indices[k] < low ? indices[k] : low;
    high = indices[k] > high ? indices[k] : high;
  }
  for (int lane = 0; lane < 4; ++lane) {
    low = lows[lane] < low ? lows[lane] : low;
    high = highs[lane] > high ? highs[lane] : high;
  }
  if (as_int64(low) >= 0 && as_int64(high) < inner) return;
  for (std::int64_t at = 0; at < stored; ++at) {
    const std::int64_t v = as_int64(indices[at]);
    if (v < 0 || v >= inner)
      throw std::invalid_argument(
          std::string(layout.inner) + " index " + std::to_string(indices[at]) + " at position " +
          std::to_string(at) + " is outside [0, " + std::to_string(inner) + ")");
  }
}

// All checks of a compressed matrix with `outer` x `inner` dimensions, in
// order: the outer starts, the lengths of indices and data, the range of the
// indices.  Returns the number of stored entries.
template <typename Outer, typename Inner>
std::int64_t check_compressed(std::int64_t outer, std::int64_t inner, const Outer* indptr,
                              std::int64_t indptr_length, const Inner* indices,
                              std::int64_t indices_length, std::int64_t data_length,
                              const CompressedLayout& layout) {
  const std::int64_t stored = check_outer_starts(indptr, indptr_length, outer, layout);
  check_stored_lengths(stored, indices_length, data_length);
  check_inner_indices(indices, stored, inner, layout);
  return stored;
}

}  // namespace detail
}  // namespace Dornvex
