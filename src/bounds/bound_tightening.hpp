// Bound tightening through a sparse constraint matrix, on views: the core of
// Dornvex::ineq_red and of both Python modules' ineq_red.
#pragma once

#include <functional>
#include <vector>

#include "common/sparse_rows.hpp"
#include "dornvex/analyses.hpp"

namespace Dornvex {
namespace core {

// The lower and upper bounds of `variables` variables, as two columns of
// column-major storage (or any other two arrays).
struct BoundColumns {
  float* lower;
  float* upper;
  detail::Index variables;
};

// A vector of constraint bounds given by its stored entries; an entry that
// is not stored reads 0.
struct SparseBounds {
  detail::RowView<float> stored{nullptr, nullptr, 0};
  // How the stored entries make the vector.  false: as they stand, read
  // with the vector's lookup (the last stored entry first, then a
  // lower-bound search), like an Eigen vector.  true: inserted in ascending
  // index order, entries of equal index in their stored order, into a
  // vector then read that way (how a SciPy column becomes an Eigen vector).
  bool inserted_in_order = false;
};

// The arguments of the bound tightening.  Their sizes are known at once;
// their entries are read through lower(), upper() and constraints(), in
// this order, once the sizes have been checked, so that a front-end whose
// arrays are checked as they are read reports a size mismatch first.
struct SparseTighteningInput {
  // Column-major, bound_rows x bound_columns; columns 0 and 1 are tightened.
  float* bounds = nullptr;
  detail::Index bound_rows = 0;
  detail::Index bound_columns = 0;
  detail::Index constraint_rows = 0;
  detail::Index constraint_columns = 0;
  detail::Index lower_length = 0;
  detail::Index upper_length = 0;
  std::function<SparseBounds()> lower;
  std::function<SparseBounds()> upper;
  std::function<detail::FloatCsr()> constraints;
};

// What the passes work on: the bound columns, the constraint matrix and the
// constraint bounds lo and hi, one per constraint.
struct SparseSystem {
  BoundColumns bounds;
  detail::FloatCsr constraints;
  std::vector<float> lo;
  std::vector<float> hi;
};

// Checks that the sizes fit (std::invalid_argument naming the mismatch) and
// reads the arguments.
SparseSystem read_sparse_system(const SparseTighteningInput& input);

// Tightens the bounds in place.  They are written only when the passes have
// finished, so a stopped call leaves them as they were.  When `passes` is
// given it receives the number of passes that ran.
void bound_tightening(const SparseTighteningInput& input, const StopCallback& stop,
                      int* passes = nullptr);

}  // namespace core
}  // namespace Dornvex
