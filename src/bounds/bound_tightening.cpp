// Bound tightening through a sparse constraint matrix.
//
// The passes are those of sparse_tightening.hpp.  When variable k's bounds
// change, every constraint whose coefficient of k (read with the coefficient
// lookup) is nonzero is flagged again.  Instead of looking k up in every
// row, the constraints of each variable come from the shared column index,
// built once per call from the same lookup; the set of constraints flagged
// is the same, and since flagged constraints are visited in index order, the
// same set of flags means the same run.  A change then costs the number of
// constraints of the variable instead of the number of constraints in the
// system.
//
// The constraint bounds are read once, with the vectors' own lookup, into
// dense arrays.
#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "bounds/sparse_tightening.hpp"
#include "common/column_index.hpp"
#include "core.hpp"

namespace Dornvex {
namespace core {

void check_bound_shapes(Index rows, Index cols, Index constraints, Index variables,
                        Index lower_length, Index upper_length) {
  if (cols < 2)
    throw std::invalid_argument(
        "ineq_red: the bounds matrix needs two columns (lower and upper bound), got " +
        std::to_string(cols));
  if (rows < variables)
    throw std::invalid_argument("ineq_red: the bounds matrix has " + std::to_string(rows) +
                                " rows but the constraint matrix has " + std::to_string(variables) +
                                " columns (one row of bounds per variable)");
  if (lower_length != constraints)
    throw std::invalid_argument("ineq_red: the constraint lower bounds have length " +
                                std::to_string(lower_length) + " but the constraint matrix has " +
                                std::to_string(constraints) + " rows (one bound per constraint)");
  if (upper_length != constraints)
    throw std::invalid_argument("ineq_red: the constraint upper bounds have length " +
                                std::to_string(upper_length) + " but the constraint matrix has " +
                                std::to_string(constraints) + " rows (one bound per constraint)");
}

namespace {

// For stored indices in ascending order (equal indices in their stored
// order), the lookup's lower-bound search finds the first entry of a run of
// equal indices, and the last stored entry wins for its own index: one
// backward sweep and a final write give every entry.
void sweep_sorted(const int* indices, const float* values, Index size, std::vector<float>& out) {
  const Index length = static_cast<Index>(out.size());
  for (Index p = size - 1; p >= 0; --p) {
    const Index j = indices[p];
    if (j >= 0 && j < length) out[static_cast<std::size_t>(j)] = values[p];
  }
  if (size > 0) {
    const Index j = indices[size - 1];
    if (j >= 0 && j < length) out[static_cast<std::size_t>(j)] = values[size - 1];
  }
}

bool ascending(const detail::RowView<float>& stored) {
  for (Index p = 1; p < stored.size; ++p)
    if (!(stored.columns[p - 1] <= stored.columns[p])) return false;
  return true;
}

}  // namespace

std::vector<float> dense_constraint_bounds(const detail::RowView<float>& stored, Index length) {
  std::vector<float> out(static_cast<std::size_t>(length), 0.0f);
  if (ascending(stored)) {
    sweep_sorted(stored.columns, stored.values, stored.size, out);
  } else {
    for (Index j = 0; j < length; ++j)
      out[static_cast<std::size_t>(j)] = stored.lookup(static_cast<int>(j));
  }
  return out;
}

std::vector<float> dense_sorted_constraint_bounds(const detail::RowView<float>& stored,
                                                  Index length) {
  if (ascending(stored)) return dense_constraint_bounds(stored, length);
  std::vector<int> order(static_cast<std::size_t>(stored.size));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return stored.columns[a] < stored.columns[b]; });
  std::vector<int> indices(order.size());
  std::vector<float> values(order.size());
  for (std::size_t p = 0; p < order.size(); ++p) {
    indices[p] = stored.columns[order[p]];
    values[p] = stored.values[order[p]];
  }
  std::vector<float> out(static_cast<std::size_t>(length), 0.0f);
  sweep_sorted(indices.data(), values.data(), stored.size, out);
  return out;
}

void tighten_bounds(const BoundColumns& bounds, const FloatCsr& constraints, const float* lo,
                    const float* hi, const StopCallback& stop, int* passes) {
  detail::StopCheck check(stop);
  const detail::ColumnIndex index(constraints, false, check);
  detail::TighteningCounts counts;
  detail::tighten(
      bounds, constraints, lo, hi,
      [&](int k, detail::Worklist& flags) { index.for_each_row(k, [&](int i) { flags.set(i); }); },
      check, passes ? &counts : nullptr);
  if (passes) *passes = counts.passes;
}

}  // namespace core

BoundsMatrix ineq_red(BoundsMatrix bounds, const ConstraintMatrix& constraints,
                      const ConstraintBounds& lower, const ConstraintBounds& upper,
                      const StopCallback& stop) {
  core::check_bound_shapes(bounds.rows(), bounds.cols(), constraints.rows(), constraints.cols(),
                           lower.size(), upper.size());
  auto stored = [](const ConstraintBounds& v) {
    return detail::RowView<float>{v.innerIndexPtr(), v.valuePtr(), v.nonZeros()};
  };
  const std::vector<float> lo = core::dense_constraint_bounds(stored(lower), constraints.rows());
  const std::vector<float> hi = core::dense_constraint_bounds(stored(upper), constraints.rows());
  core::tighten_bounds(
      core::BoundColumns{bounds.data(), bounds.data() + bounds.rows(), bounds.rows()},
      detail::view_of(constraints), lo.data(), hi.data(), stop);
  return bounds;
}

BoundsMatrix ineq_red(BoundsMatrix bounds, ConstraintMatrix constraints, ConstraintBounds& lower,
                      ConstraintBounds& upper) {
  return ineq_red(std::move(bounds), constraints, lower, upper, StopCallback());
}

}  // namespace Dornvex
