// ineq_red_old on NumPy arrays: the array types, the checks that come with
// them, and the description of the arrays as flat tables.  Header-only: it
// needs pybind11 and a running interpreter, and the analyses it calls need
// neither.
#pragma once

#include <stdexcept>
#include <string>

#include <pybind11/numpy.h>

#include "dornvex/analyses.hpp"

namespace Dornvex {

// Flat arrays of ineq_red_old: C-contiguous, force-cast (flags value 17).
using FloatArray = pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast>;
using IntArray = pybind11::array_t<int, pybind11::array::c_style | pybind11::array::forcecast>;

namespace arrays {

// A two-dimensional C-contiguous array as a flat table (the dimension check
// is the array accessor's own).
template <typename T, int Flags>
FlatTable<const T> table_of(const pybind11::array_t<T, Flags>& a) {
  const auto view = a.template unchecked<2>();
  return FlatTable<const T>{a.data(), view.shape(0), view.shape(1)};
}

}  // namespace arrays

// The arrays as flat tables, after the checks that come with the array
// types, in this order and with the array accessors' own errors: `lower`
// needs a first dimension (pybind11::index_error "invalid axis: 0 (ndim =
// 0)"); `bounds` must have two dimensions and be writeable
// (std::domain_error); the other four tables must have two dimensions; then
// `lower` and `upper` must hold the constraint bounds that `lower`'s first
// dimension announces (std::invalid_argument, with messages that call the
// arrays by `names`).
inline FlatTables flat_tables(FloatArray& bounds, const FloatArray& lower, const FloatArray& upper,
                              const IntArray& columns, const FloatArray& magnitudes,
                              const FloatArray& signs, const IntArray& rows,
                              const FlatTableNames& names = FlatTableNames()) {
  const pybind11::ssize_t count = lower.shape(0);
  auto writable = bounds.mutable_unchecked<2>();
  FlatTables t{FlatTable<float>{bounds.mutable_data(), writable.shape(0), writable.shape(1)},
               lower.data(),
               upper.data(),
               count,
               arrays::table_of(columns),
               arrays::table_of(magnitudes),
               arrays::table_of(signs),
               arrays::table_of(rows)};
  if (lower.size() < count)
    throw std::invalid_argument(std::string("ineq_red_old: ") + names.lower.full + " holds " +
                                std::to_string(lower.size()) +
                                " values, fewer than its first dimension " + std::to_string(count));
  if (upper.size() < count)
    throw std::invalid_argument(std::string("ineq_red_old: ") + names.upper.full + " holds " +
                                std::to_string(upper.size()) + " values, fewer than the " +
                                std::to_string(count) + " of " + names.lower.referred());
  return t;
}

// Bound tightening on flat arrays; tightens `bounds` in place and returns
// it.  The checks of flat_tables() come first, then those of the analysis
// on flat tables.
inline FloatArray ineq_red_old(FloatArray bounds, FloatArray lower, FloatArray upper,
                               IntArray columns, FloatArray magnitudes, FloatArray signs,
                               IntArray rows) {
  ineq_red_old(flat_tables(bounds, lower, upper, columns, magnitudes, signs, rows));
  return bounds;
}

}  // namespace Dornvex
