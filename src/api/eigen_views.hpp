// Views of the Eigen arguments of the native API, as the core entries of the
// analyses take them.
#pragma once

#include "bounds/bound_tightening.hpp"
#include "common/sparse_rows.hpp"
#include "dornvex/analyses.hpp"

namespace Dornvex {
namespace api {

// A row-major matrix, compressed or with room between its rows.
template <typename Scalar>
detail::CsrView<Scalar> view_of(const Eigen::SparseMatrix<Scalar, Eigen::RowMajor, int>& m) {
  return detail::CsrView<Scalar>{
      m.rows(), m.cols(), m.outerIndexPtr(), m.innerNonZeroPtr(), m.innerIndexPtr(), m.valuePtr()};
}

// A vector of constraint bounds: its stored entries as they stand, read
// with the vector's own lookup.
inline core::SparseBounds view_of(const ConstraintBounds& v) {
  return core::SparseBounds{detail::RowView<float>{v.innerIndexPtr(), v.valuePtr(), v.nonZeros()},
                            false};
}

// The arguments of ineq_red, tightening `bounds` in place.
inline core::SparseTighteningInput tightening_input(BoundsMatrix& bounds,
                                                    const ConstraintMatrix& constraints,
                                                    const ConstraintBounds& lower,
                                                    const ConstraintBounds& upper) {
  core::SparseTighteningInput input;
  input.bounds = bounds.data();
  input.bound_rows = bounds.rows();
  input.bound_columns = bounds.cols();
  input.constraint_rows = constraints.rows();
  input.constraint_columns = constraints.cols();
  input.lower_length = lower.size();
  input.upper_length = upper.size();
  input.lower = [&lower] { return view_of(lower); };
  input.upper = [&upper] { return view_of(upper); };
  input.constraints = [&constraints] { return view_of(constraints); };
  return input;
}

}  // namespace api
}  // namespace Dornvex
